// The short/long CPU fusion: weights from the ramps, plane switches, the second pair, zero weight
// sums and allocation failures; the ramp ends from the exposure gain, with a zero exposure.
#include <gtest/gtest.h>

#include <vector>

#include "common/mem_pool.h"
#include "fusion/slf_fusion.h"
#include "host/test_host.h"
#include "support/test_support.h"

namespace {

constexpr int kW = 5;
constexpr int kH = 3;
constexpr int kS = 8;
// Samples per plane including the padding: 3 x 8 = 24.
constexpr size_t kPlane = static_cast<size_t>(kH) * kS;

// Holds two destination and two source images of three planes each. FusionRgbSlf writes into the
// destinations and leaves its weight planes in images_, to be freed by the test.
class SlfFusionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testhost::ResetMemory(testhost::MemorySettings()));
        SetMemAllocator(testhost::Allocator());
        for (int p = 0; p < 4; ++p) {
            data_[p].assign(3 * kPlane, 0);
            for (size_t i = 0; i < data_[p].size(); ++i) {
                // Destinations count up from 1000 in steps of 1 and sources from 3000 in steps of
                // 2, so a result tells which image and position it came from.
                data_[p][i] = static_cast<uint16_t>(p < 2 ? 1000 + i : 3000 + 2 * i);
            }
        }
        for (int p = 0; p < 2; ++p) {
            // The views point into the vectors' storage, so the vectors must not be resized from
            // here on.
            images_.dst[p] = Wrap(data_[p]);
            images_.src[p] = Wrap(data_[2 + p]);
        }
        param_ = StSlfFusionParam{kW, kH, kS, 1, {}, {}, {1, 1, 1}};
    }
    void TearDown() override
    {
        // The weight planes have to go first, as the check below expects no live block at all.
        FreeWithTag(images_.weightSrc, "test");
        FreeWithTag(images_.weightDst, "test");
        EXPECT_EQ(GetLiveBlockCount(), 0u);
        testhost::ResetHost();
    }
    static Pic Wrap(std::vector<uint16_t>& v)
    {
        // The three planes lie one after another, kPlane samples apart; the fourth pointer is
        // unused.
        Pic pic = {0, {v.data(), v.data() + kPlane, v.data() + 2 * kPlane, nullptr}, kW, kH, kS, 3};
        return pic;
    }
    // Constant weights: a ramp whose every entry is the value.
    static RampLutPoints Flat(uint16_t value) { return RampLutPoints{0, 0, value, value}; }

    std::vector<uint16_t> data_[4];
    StSlfFusionImages images_ = {};
    StSlfFusionParam param_ = {};
};

TEST_F(SlfFusionTest, ZeroWeightsKeepTheDestination)
{
    param_.slfRampSrc = Flat(0);
    param_.slfRampDst = Flat(0);
    const std::vector<uint16_t> before = data_[0];
    ASSERT_EQ(FusionRgbSlf(&param_, &images_), 0);
    // Compares the whole vector, so all three planes and the padding have to be unchanged.
    EXPECT_EQ(data_[0], before);
}

TEST_F(SlfFusionTest, SwitchedPlanesAndPairsAreBlendedOthersKept)
{
    struct Case {
        int mode;
        int on[3];
    };
    const Case cases[] = {{1, {1, 0, 1}}, {2, {0, 1, 0}}};
    for (const Case& c : cases) {
        // Resets the images and the pool for each case, since the previous case has blended into
        // data_.
        SetUp();
        param_.slfMode = c.mode;
        std::copy(c.on, c.on + 3, param_.slfChannelOn);
        param_.slfRampSrc = Flat(1024);
        param_.slfRampDst = Flat(3072);  // dst = (src + 3 dst + 2) / 4
        const std::vector<uint16_t> before[2] = {data_[0], data_[1]};
        ASSERT_EQ(FusionRgbSlf(&param_, &images_), 0);
        for (int p = 0; p < 2; ++p) {
            for (int k = 0; k < 3; ++k) {
                for (int y = 0; y < kH; ++y) {
                    for (int x = 0; x < kS; ++x) {
                        const size_t i = k * kPlane + y * kS + x;
                        const bool fused = c.on[k] == 1 && (p == 0 || c.mode >= 2) && x < kW;
                        // For plane 0 at i = 0 this is (3000 + 3 x 1000 + 2) / 4 = 1500. The
                        // second pair changes only from mode 2 on, and columns 5 to 7 are padding.
                        const int expected = fused ? (data_[2 + p][i] + 3 * before[p][i] + 2) / 4 : before[p][i];
                        ASSERT_EQ(data_[p][i], expected) << "mode " << c.mode << " pair " << p << " plane " << k;
                    }
                }
            }
        }
        TearDown();
        // TearDown has freed the weight planes, and gtest calls it once more after the test.
        // Clearing the pointers keeps that call from freeing them twice.
        images_ = {};
    }
}

TEST_F(SlfFusionTest, FullScaleSamplesAndWeightsDoNotOverflow)
{
    std::fill(data_[0].begin(), data_[0].end(), 65535);
    std::fill(data_[2].begin(), data_[2].end(), 65535);
    param_.slfRampSrc = Flat(65535);
    // One product, 65535 x 65535, still fits 32 unsigned bits, but the sum of two does not, so the
    // blend needs a wider type to return 65535.
    param_.slfRampDst = Flat(65535);
    ASSERT_EQ(FusionRgbSlf(&param_, &images_), 0);
    EXPECT_EQ(data_[0][kS + 1], 65535);
}

TEST_F(SlfFusionTest, WeightsFollowPlaneZeroOfEachImage)
{
    // The two ramps run in opposite directions, so swapped weight planes would be noticed.
    param_.slfRampSrc = RampLutPoints{0, 4000, 0, 1024};
    param_.slfRampDst = RampLutPoints{0, 4000, 1024, 0};
    param_.slfChannelOn[1] = 0;
    param_.slfChannelOn[2] = 0;
    ASSERT_EQ(FusionRgbSlf(&param_, &images_), 0);
    uint16_t table[kRampLutEntries];
    BuildRampLutU16(table, &param_.slfRampSrc);
    EXPECT_EQ(images_.weightSrc[kS + 2], table[data_[2][kS + 2]]);
    BuildRampLutU16(table, &param_.slfRampDst);
    // The fusion has already overwritten data_[0], so the lookup uses the sample's original value,
    // 1000 + 10 = 1010.
    EXPECT_EQ(images_.weightDst[kS + 2], table[1000 + kS + 2]);
}

TEST_F(SlfFusionTest, AllocationFailuresReturnMinus1000AndLeaveNoBlock)
{
    // The value is the number of allocations that succeed before one fails, so each of the first
    // four is made to fail in turn.
    for (int after = 0; after < 4; ++after) {
        testhost::MemoryFaults faults;
        faults.failMallocAfter = after;
        testhost::SetMemoryFaults(faults);
        const int ret = FusionRgbSlf(&param_, &images_);
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        EXPECT_EQ(ret, after < 4 ? -1000 : 0) << after;
        // With 0 or 1 successful allocations neither pointer may remain, even though one weight
        // plane may already have been allocated.
        if (after < 2) {
            EXPECT_EQ(images_.weightSrc, nullptr);
            EXPECT_EQ(images_.weightDst, nullptr);
        }
        FreeWithTag(images_.weightSrc, "test");
        FreeWithTag(images_.weightDst, "test");
        // Prevents the next round and TearDown from freeing the same blocks again.
        images_.weightSrc = images_.weightDst = nullptr;
        EXPECT_EQ(GetLiveBlockCount(), 0u) << after;
    }
}

// Builds the parameters for one short and one long exposure. Twelve bits make the largest sample
// 4095, and a fusion weight of 512 is half of 1024.
StRgbSLFParam GainPair(int isoShort, float expoShort, int isoLong, float expoLong)
{
    StRgbSLFParam p = {};
    p.bitWidth = 12;
    p.exposureGain.isoShort = isoShort;
    p.exposureGain.expoShort = expoShort;
    p.exposureGain.isoLong = isoLong;
    p.exposureGain.expoLong = expoLong;
    p.exposureGain.weight_fusion_sl = 512;
    return p;
}

TEST(SlfWeightPoints, RampEndsFromTheGainAndTheWords)
{
    StDreParam cfg = {};
    cfg.w[2].f = 0.25f;
    cfg.w[3].f = 0.5f;
    cfg.w[29].i = 1024;  // caps at maxValue
    cfg.w[30].i = 1024;
    cfg.w[31].i = 77;
    cfg.w[32].i = 2000;  // taken as 1024
    const StRgbSLFParam p = GainPair(100, 400.0f, 100, 800.0f);  // g = 2 x 4095, capped
    RampLutPoints dst = {};
    RampLutPoints src = {};
    GetSlfWeightPoints(&dst, &src, &cfg, &p);
    EXPECT_EQ(dst.xStart, 4095);  // min(4095, 0.5 x 8190 + 0.5)
    EXPECT_EQ(dst.xEnd, 4095);
    EXPECT_EQ(dst.yStart, 77);
    EXPECT_EQ(dst.yEnd, 1024);
    EXPECT_EQ(src.xStart, 2048);  // 0.25 x 8190 + 0.5 = 2048
    EXPECT_EQ(src.yStart, 512);   // (512 x 1024 + 512) >> 10
    EXPECT_EQ(src.yEnd, 0);
    // i4 below 1024 scales the source weight.
    cfg.w[32].i = 512;
    // Only the source weight moves: (512 x 512 + 512) >> 10 = 256.
    GetSlfWeightPoints(&dst, &src, &cfg, &p);
    EXPECT_EQ(src.yStart, 256);
}

TEST(SlfWeightPoints, ZeroExposureProductTakesGainOne)
{
    StDreParam cfg = {};
    cfg.w[2].f = 0.5f;
    cfg.w[3].f = 0.5f;
    cfg.w[29].i = 1024;
    cfg.w[30].i = 1024;
    cfg.w[32].i = 1024;
    // The first pair has a short product of 0, which would be the divisor of the gain; the second
    // has a long product of 0, which would make the gain itself 0. Both must act like a gain of 1.
    for (const StRgbSLFParam& p : {GainPair(100, 0.0f, 100, 50.0f), GainPair(100, 50.0f, 0, 50.0f)}) {
        RampLutPoints dst = {};
        RampLutPoints src = {};
        GetSlfWeightPoints(&dst, &src, &cfg, &p);
        EXPECT_EQ(dst.xEnd, 4095);
        EXPECT_EQ(dst.xStart, 2048);  // 0.5 x 4095 + 0.5
        EXPECT_EQ(src.xStart, 2048);
    }
}

}  // namespace
