// Exposure gain estimation: the two-sigma filter, the frame and estimate forms of the E-short
// gain (threshold, mean check of the second frame at the reference scale, acceptance bounds) and
// the long-frame variant.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/mem_pool.h"
#include "fusion/exposure_gain.h"
#include "host/host_memory.h"
#include "host/test_host.h"
#include "support/test_support.h"

namespace {

// ---- ExposureFilter ----

// The filter's deviation formula: v^2 in single precision, the rest in double.
double RawVariance(const std::vector<float>& v)
{
    double sum = 0.0;
    double sumSq = 0.0;
    for (float x : v) {
        sum += x;
        sumSq += static_cast<double>(x * x);
    }
    const double m = sum / v.size();
    return sumSq / v.size() - m * m;
}

std::vector<float> Repeat(std::vector<float> values, const std::vector<int>& counts)
{
    std::vector<float> out;
    for (size_t k = 0; k < values.size(); ++k) {
        out.insert(out.end(), counts[k], values[k]);
    }
    return out;
}

// A near-constant set whose variance comes out below zero.
std::vector<float> NegativeVarianceSet()
{
    for (float v = 0.3f; v < 0.8f; v = std::nextafter(v, 1.0f)) {
        std::vector<float> set = Repeat({v, std::nextafter(v, 1.0f)}, {29, 1});
        if (RawVariance(set) < 0.0) {
            return set;
        }
    }
    return {};
}

struct FilterCase {
    const char* name;
    std::vector<float> samples;
    int status;
    float estimate;  // expected, or the preset when kept
    float tolerance;
};

TEST(ExposureFilter, Cases)
{
    std::vector<float> noisy;
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.5f, 0.005f);
    for (int i = 0; i < 200; ++i) {
        noisy.push_back(noise(random));
    }
    std::vector<float> withOutliers = noisy;
    withOutliers.insert(withOutliers.end(), {5.0f, 4.0f, 0.02f});
    const std::vector<float> negative = NegativeVarianceSet();
    ASSERT_FALSE(negative.empty());
    const float kPreset = 7.0f;
    const FilterCase cases[] = {
        // Constant samples: the deviation is 0; clipping at m +- 0 would keep none.
        {"constant", std::vector<float>(40, 0.5f), 0, 0.5f, 0.0f},
        // 90 % at 0.5 and 10 % at 1.0: the far cluster goes in the first pass.
        {"two clusters", Repeat({0.5f, 1.0f}, {90, 10}), 0, 0.5f, 0.0f},
        {"outliers", withOutliers, 0, 0.5f, 0.002f},
        {"19 samples", std::vector<float>(19, 0.5f), kExposureGainKept, kPreset, 0.0f},
        // 80 % at A and 20 % at B put B exactly on m + 2s (and A on m - 2s the other way round):
        // the bound's samples go, the rest is constant.
        {"upper bound", Repeat({0.5f, 1.0f}, {20, 5}), 0, 0.5f, 0.0f},
        {"lower bound", Repeat({0.5f, 1.0f}, {5, 20}), 0, 1.0f, 0.0f},
        {"variance rounds negative", negative, 0, negative[0], 1e-6f},
    };
    for (const FilterCase& c : cases) {
        std::vector<float> samples = c.samples;
        float estimate = kPreset;
        EXPECT_EQ(ExposureFilter(samples.data(), static_cast<int>(samples.size()), &estimate, 1), c.status) << c.name;
        EXPECT_NEAR(estimate, c.estimate, c.tolerance) << c.name;
    }
}

TEST(ExposureFilter, BoundSamplesSitExactlyOnTheBound)
{
    // The premise of the bound cases: the single-precision bound equals the sample.
    auto mean = [](const std::vector<float>& v) {
        double sum = 0.0;
        for (float x : v) {
            sum += x;
        }
        return sum / v.size();
    };
    const std::vector<float> upper = Repeat({0.5f, 1.0f}, {20, 5});
    EXPECT_EQ(static_cast<float>(mean(upper) + 2 * std::sqrt(RawVariance(upper))), 1.0f);
    const std::vector<float> lower = Repeat({0.5f, 1.0f}, {5, 20});
    EXPECT_EQ(static_cast<float>(mean(lower) - 2 * std::sqrt(RawVariance(lower))), 0.5f);
}

// ---- E-short gain ----

constexpr int kW = 64;
constexpr int kH = 64;
constexpr int kBits = 12;

struct Planes {
    std::vector<uint16_t> data = std::vector<uint16_t>(3 * kW * kH);
    Pic pic = {};
    Planes()
    {
        EXPECT_EQ(InitPicWithMemU16(&pic, data.data(), static_cast<int>(data.size() * 2), kW, kH, kW, 3), 0);
    }
    void Fill(uint16_t v) { std::fill(data.begin(), data.end(), v); }
};

class EShortGainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testhost::ResetMemory());
        SetMemAllocator(testhost::Allocator());
        std::memset(&gain_, 0, sizeof(gain_));
        const float range[2] = {0.4f, 0.9f};
        // Reference 1/50 s, E-short 1/400 s, threshold below the E-short shutter: estimate on.
        ASSERT_EQ(InitEShortFrmExposureGain(&gain_, &gain_, 100, 50, 100, 400, 100, range, 4.0f), 0);
        ASSERT_EQ(gain_.gainCurrent[0], 0.5f);
        gain_.gainDiff = 123.0f;
    }
    void TearDown() override
    {
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        EXPECT_EQ(GetLiveBlockCount(), 0u);
        testhost::ResetHost();
    }
    void SetGain(float g)
    {
        for (float& v : gain_.gainCurrent) {
            v = g;
        }
    }
    int Frame1() { return GetExposureGainEShort(&gain_, nullptr, &ref_.pic, &cur_.pic, kBits, 1); }
    int Frame2() { return GetExposureGainEShort(&gain_, &first_.pic, &ref_.pic, &cur_.pic, kBits, 2); }

    StExposureGain gain_;
    Planes ref_;
    Planes cur_;
    Planes first_;
};

TEST_F(EShortGainTest, NoisyPairGivesItsRatio)
{
    std::mt19937 random(3);
    std::uniform_int_distribution<int> level(200, 4000);
    std::normal_distribution<float> noise(0.0f, 3.0f);
    for (size_t i = 0; i < ref_.data.size(); ++i) {
        const int r = level(random);
        ref_.data[i] = static_cast<uint16_t>(r);
        cur_.data[i] = static_cast<uint16_t>(std::lround(std::max(0.0f, 0.5f * r + noise(random))));
    }
    SetGain(0.4f);
    ASSERT_EQ(Frame1(), 0);
    EXPECT_LT(std::fabs(gain_.gainCurrent[0] / 0.5f - 1.0f), 0.005f) << gain_.gainCurrent[0];
    EXPECT_EQ(gain_.gainCurrent[1], gain_.gainCurrent[0]);
    EXPECT_EQ(gain_.gainCurrent[2], gain_.gainCurrent[0]);
    EXPECT_NEAR(gain_.gainDiff, 0.4f / gain_.gainCurrent[0], 1e-6f);
}

TEST_F(EShortGainTest, FirstFrameEstimatedOnlyForShuttersFasterThanTheThreshold)
{
    ref_.Fill(2000);
    cur_.Fill(900);  // 0.45
    struct {
        int threshold;
        bool estimated;
    } const cases[] = {{399, true}, {400, false}, {401, false}, {6000, false}};
    for (const auto& c : cases) {
        SetGain(0.5f);
        gain_.expoThreshold = c.threshold;
        EXPECT_EQ(Frame1(), 0) << c.threshold;
        EXPECT_EQ(gain_.gainCurrent[0], c.estimated ? 0.45f : 0.5f) << c.threshold;
    }
}

TEST_F(EShortGainTest, AcceptanceBoundsInclusive)
{
    // Frame 1 at gain 0.5; reference 2000 lies inside (1638, 3685).
    ref_.Fill(2000);
    struct {
        uint16_t cur;
        int status;
        float gain;
        float gainDiff;
    } const cases[] = {
        {2000, 0, 1.0f, 0.5f},                      // twice the gain
        {500, 0, 0.25f, 2.0f},                      // half
        {2010, kExposureGainKept, 0.5f, 0.5f / 1.005f},  // 2.01 x
        {490, kExposureGainKept, 0.5f, 0.5f / 0.245f},   // 0.49 x
    };
    for (const auto& c : cases) {
        SetGain(0.5f);
        cur_.Fill(c.cur);
        EXPECT_EQ(Frame1(), c.status) << c.cur;
        EXPECT_EQ(gain_.gainCurrent[0], c.gain) << c.cur;
        EXPECT_FLOAT_EQ(gain_.gainDiff, c.gainDiff) << c.cur;
    }
}

TEST_F(EShortGainTest, EstimateOfZeroKeepsGainAndGainDiff)
{
    ref_.Fill(2000);
    cur_.Fill(0);
    EXPECT_EQ(Frame1(), kExposureGainKept);
    EXPECT_EQ(gain_.gainCurrent[0], 0.5f);
    EXPECT_EQ(gain_.gainDiff, 123.0f) << "no g / 0 reaches the statistics";
}

TEST_F(EShortGainTest, TooFewSamplesKeepTheGain)
{
    ref_.Fill(100);  // below the valid range everywhere
    cur_.Fill(50);
    EXPECT_EQ(Frame1(), 0);
    EXPECT_EQ(gain_.gainCurrent[0], 0.5f);
    EXPECT_EQ(gain_.gainDiff, 1.0f);
    EXPECT_TRUE(LogContains("is low"));
}

TEST_F(EShortGainTest, SecondFrameMeanCheck)
{
    // Frame 1 rewritten at the reference scale by the ghost detection: first 3000 is what the
    // current frame (14 bits, gain 1 here) must match at y x 1024 / 1024.
    first_.Fill(3000);
    ref_.Fill(0);
    struct {
        uint16_t cur;
        bool estimated;
    } const cases[] = {
        {3000, false},  // gainMeanDiff 1
        {2850, true},   // 0.95 in single precision lies just below 0.95
        {2851, false},
        {3150, false},  // 1.05 in single precision lies just below 1.05
        {3151, true},
    };
    for (const auto& c : cases) {
        SetGain(1.0f);
        cur_.Fill(c.cur);
        ClearLog();
        EXPECT_EQ(Frame2(), 0) << c.cur;
        const float expected = c.estimated ? static_cast<float>(c.cur) / 3000.0f : 1.0f;
        EXPECT_EQ(gain_.gainCurrent[0], expected) << c.cur;
        EXPECT_TRUE(LogContains("gainMeanDiff")) << c.cur;
    }
}

TEST_F(EShortGainTest, SecondFrameAtMinusThreeEvBalances)
{
    // The sample's state: gain 0.5, frame 1 at the reference scale, frame 2 at 14 bits.
    SetGain(0.5f);
    first_.Fill(1800);
    cur_.Fill(900);
    EXPECT_EQ(Frame2(), 0);
    EXPECT_EQ(gain_.gainCurrent[0], 0.5f);
    EXPECT_TRUE(LogContains("gainMeanDiff: 1.000000."));
}

TEST_F(EShortGainTest, AllocationFailureGivesMinus1000)
{
    ref_.Fill(2000);
    cur_.Fill(1000);
    testhost::MemoryFaults faults;
    faults.failMallocAfter = 0;
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(Frame1(), -1000);
    EXPECT_TRUE(LogContains("CalcExposureGainCh return Error: -1000"));
    EXPECT_EQ(gain_.gainCurrent[0], 0.5f);
}

// ---- long-frame variant ----

TEST_F(EShortGainTest, LongFrameVariant)
{
    StExposureGain templ = {};
    templ.slRatioTh[0] = 10;
    templ.slRatioTh[1] = 30;
    templ.slWeight[0] = 100;
    templ.slWeight[1] = 300;
    const float range[2] = {0.1f, 0.9f};
    StExposureGain g = {};
    EXPECT_EQ(InitLongFrmExposureGain(&g, &templ, 100, 100, 100, 0, range), -995);
    EXPECT_EQ(InitLongFrmExposureGain(&g, &templ, 0, 100, 100, 50, range), -995);
    // ratio = 40 x 10 / 20 = 20: half way between the two points.
    ASSERT_EQ(InitLongFrmExposureGain(&g, &templ, 100, 40, 200, 20, range), 0);
    EXPECT_EQ(g.weight_fusion_sl, 200);
    EXPECT_EQ(g.gainCurrent[0], 4.0f);
    ASSERT_EQ(InitLongFrmExposureGain(&g, &templ, 100, 10, 100, 20, range), 0);
    EXPECT_EQ(g.weight_fusion_sl, 100);

    // A long frame brighter by 2: estimated, stored only above the fixed exposure cap.
    ref_.Fill(1000);
    cur_.Fill(2000);
    g.gainCurrent[0] = g.gainCurrent[1] = g.gainCurrent[2] = 1.5f;
    EXPECT_EQ(GetExposureGain(&g, &ref_.pic, &cur_.pic, kBits, range, 1), 0);
    EXPECT_EQ(g.gainCurrent[0], 1.5f);
    g.expoShort = 20000.0f;
    EXPECT_EQ(GetExposureGain(&g, &ref_.pic, &cur_.pic, kBits, range, 1), 0);
    EXPECT_EQ(g.gainCurrent[0], 2.0f);
    // Darker than the reference.
    cur_.Fill(500);
    EXPECT_EQ(GetExposureGain(&g, &ref_.pic, &cur_.pic, kBits, range, 1), kExposureGainKept);
    EXPECT_EQ(g.longDarker, 1.0f);
}

}  // namespace
