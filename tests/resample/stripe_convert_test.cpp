// Stripe-parallel conversions: which rows each stripe writes, every driver against a single-pass
// reference, the 14-bit conversion's limits, the stacked planes kept apart at odd heights, the
// de-gain's clip, its refused gains and 64-bit products, and the refused Bayer split.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/thread/worker_pool.h"
#include "resample/stripe_convert.h"
#include "resample_test_util.h"
#include "support/test_support.h"

using namespace resample_test;

namespace {

// gtest runs SetUp before the first test of the program and TearDown after the last, so the
// drivers find their workers started. The registered object belongs to gtest, which deletes it.
class StripeWorkers : public ::testing::Environment {
public:
    // A fatal failure here keeps gtest from running the tests without workers.
    void SetUp() override { ASSERT_EQ(multi_thread_init_opt(), 0); }
    void TearDown() override { multi_thread_deinit_opt(); }
};
::testing::Environment* const g_stripeWorkers = ::testing::AddGlobalTestEnvironment(new StripeWorkers);

// It lies above 16383, the top of the 14-bit range, so a converted sample cannot be mistaken for
// an untouched one.
constexpr uint16_t kSentinel = 0xBEEF;

// Rows of a destination (rowSamples apart) that differ from the sentinel.
std::vector<int> WrittenRows(const std::vector<uint16_t>& d, int rowSamples)
{
    // One differing sample is enough to list a row, and the break keeps it from being listed
    // twice. Rows come out in ascending order and compare directly with the expected lists. A row
    // written entirely with the sentinel value would go unnoticed.
    std::vector<int> rows;
    for (size_t r = 0; r * rowSamples < d.size(); ++r) {
        for (int i = 0; i < rowSamples; ++i) {
            if (d[r * rowSamples + i] != kSentinel) {
                rows.push_back(static_cast<int>(r));
                break;
            }
        }
    }
    return rows;
}

TEST(FloatToQ14, StripesOfSevenRows)
{
    const int w = 5, h = 7, ch = 2, ds = 6;
    // The source is packed, w * ch samples to a row, while the destination has room for ds * ch:
    // 10 and 12 samples here. 0.25 converts to 4096, which differs from the sentinel.
    const std::vector<float> src(static_cast<size_t>(w) * ch * h, 0.25f);
    // Each stripe takes 7 / 4 = 1 row and the last one also takes the remainder. The list is
    // indexed by stripe, so it must have an entry for each of the kStripeTasks.
    const std::vector<std::vector<int>> expected = {{0}, {1}, {2}, {3, 4, 5, 6}};
    for (int t = 0; t < kStripeTasks; ++t) {
        // A fresh destination per stripe shows the rows of that stripe alone.
        std::vector<uint16_t> dst(static_cast<size_t>(ds) * ch * h, kSentinel);
        FloatToQ14Stripe(src.data(), dst.data(), w, h, ds, ch, 1, t);
        EXPECT_EQ(WrittenRows(dst, ds * ch), expected[t]) << "stripe " << t;
    }
}

TEST(FloatToQ14, LimitsAreTakenBeforeTheConversion)
{
    // Casting NaN or an out-of-range float to an integer is undefined in C++, so these inputs have
    // to be dealt with while the value is still a float.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        float v;
        int scale;
        uint16_t expected;
    };
    // Worked values: 0.5 * 16383 + 0.5 = 8192 exactly; 1.0 gives 16383.5 and is limited to 16383;
    // 1e-5 gives about 0.66, which truncates to 0.
    const Case cases[] = {{1.0f, 1, 16383}, {0.5f, 1, 8192}, {2.0f, 1, 16383}, {-0.1f, 1, 0}, {nan, 1, 0},
                          {1e30f, 1, 16383}, {inf, 1, 16383}, {-inf, 1, 0},   {0.25f, 2, 8192}, {0.0f, 1, 0},
                          {1e-5f, 1, 0}, {1.0f, 0, 0}};
    // One sample per call so each case carries its own scale.
    for (const Case& c : cases) {
        uint16_t out = kSentinel;
        const float v = c.v;
        // With a single row the first three stripes are empty and the row belongs to the last,
        // hence index 3.
        FloatToQ14Stripe(&v, &out, 1, 1, 1, 1, c.scale, 3);
        EXPECT_EQ(out, c.expected) << c.v << " x " << c.scale;
    }
}

uint16_t RefQ14(float v, int scale)
{
    // The product is formed from float operands and widened afterwards, so the reference shares
    // the float rounding of the conversion.
    const double f = static_cast<double>(v * static_cast<float>(scale) * 16383.0f + 0.5f);
    // NaN needs its own test: both comparisons with it are false, so std::max and std::min would
    // pass it through to the cast. The cast truncates, which together with the added 0.5 rounds to
    // the nearest value.
    return static_cast<uint16_t>(std::isnan(f) ? 0 : std::min(std::max(f, 0.0), 16383.0));
}

TEST(FloatToQ14, DriverEqualsOnePass)
{
    // Heights 1 and 3 leave some of the stripes empty, 4 gives one row to each, and 9 and 17 leave
    // a remainder for the last.
    for (int h : {1, 3, 4, 9, 17}) {
        const int w = 7, ch = 3, ds = 9;
        std::vector<float> src = RandomSamples<float>(static_cast<size_t>(w) * ch * h, h);
        for (float& v : src) {
            // Spreads the samples beyond both limits: 10 becomes -0.05 and 230 becomes 1.05, so
            // the clip is exercised at either end.
            v = v / 200.0f - 0.1f;
        }
        // The reference starts as a copy of the sentinel-filled destination, so the two spare
        // pixels at the end of each row are compared as well.
        std::vector<uint16_t> dst(static_cast<size_t>(ds) * ch * h, kSentinel), ref = dst;
        for (int r = 0; r < h; ++r) {
            for (int i = 0; i < w * ch; ++i) {
                ref[static_cast<size_t>(r) * ds * ch + i] = RefQ14(src[static_cast<size_t>(r) * w * ch + i], 1);
            }
        }
        FloatToQ14Mt(src.data(), dst.data(), w, h, ds, ch, 1);
        EXPECT_EQ(dst, ref) << h;
    }
}

// planes holds four quarter-size planes one after another, and binned holds one plane with their
// rounded mean.
struct Split {
    std::vector<uint16_t> planes;
    std::vector<uint16_t> binned;
};

Split RefSplit(const std::vector<uint16_t>& src, int w, int h)
{
    // Halving drops an odd last column or row from the outputs, but the source is still stepped by
    // the full width w.
    const int cw = w / 2, chh = h / 2;
    Split s{std::vector<uint16_t>(static_cast<size_t>(4) * cw * chh, kSentinel),
            std::vector<uint16_t>(static_cast<size_t>(cw) * chh, kSentinel)};
    for (int i = 0; i < chh; ++i) {
        for (int j = 0; j < cw; ++j) {
            // The order is upper left, upper right, lower left, lower right, and it decides which
            // plane a sample goes to. The 32-bit type holds the sum of four samples, up to 262140,
            // which 16 bits could not.
            const uint32_t v[4] = {src[(2 * i) * w + 2 * j], src[(2 * i) * w + 2 * j + 1], src[(2 * i + 1) * w + 2 * j],
                                   src[(2 * i + 1) * w + 2 * j + 1]};
            for (int k = 0; k < 4; ++k) {
                // Planes follow each other without padding: for 6 x 10 each has 3 * 5 = 15
                // samples, so plane 2 starts at 30.
                s.planes[static_cast<size_t>(k) * cw * chh + i * cw + j] = static_cast<uint16_t>(v[k]);
            }
            s.binned[i * cw + j] = static_cast<uint16_t>((v[0] + v[1] + v[2] + v[3] + 2) >> 2);
        }
    }
    return s;
}

TEST(BinningSplit, StripesOfTenRowsCoverEveryPairOnce)
{
    const int w = 6, h = 10, cw = 3;
    const std::vector<uint16_t> src = RandomSamples<uint16_t>(static_cast<size_t>(w) * h, 5);
    // Ten rows are five pairs. Stripes are cut in pairs, so no 2 x 2 block is split between two of
    // them: one pair each, and the last stripe takes two.
    const std::vector<std::vector<int>> expected = {{0}, {1}, {2}, {3, 4}};  // binned rows = row pairs
    for (int t = 0; t < kStripeTasks; ++t) {
        std::vector<uint16_t> planes(static_cast<size_t>(4) * cw * (h / 2), kSentinel), binned(cw * (h / 2), kSentinel);
        ClearLog();
        BinningSplitNeonMt(src.data(), planes.data(), binned.data(), w, h, t);
        EXPECT_EQ(WrittenRows(binned, cw), expected[t]) << t;
        EXPECT_TRUE(LogContains("Enter BinningSplitNeonMt, index is " + std::to_string(t)));
    }
}

TEST(BinningSplit, DriverEqualsOnePassAndAnOddEdgeIsNotRead)
{
    // The 4 x 1 source has no row pair, so both outputs are empty, yet the driver must still
    // return 0 and leave the spare samples alone.
    for (const auto& size : {std::pair<int, int>{8, 8}, {9, 7}, {13, 22}, {2, 2}, {4, 1}}) {
        const int w = size.first, h = size.second;
        std::vector<uint16_t> src = RandomSamples<uint16_t>(static_cast<size_t>(w) * h, w * h);
        // Computed before the odd edge is overwritten below, so a driver that used those samples
        // would no longer match.
        const Split ref = RefSplit(src, w, h);
        // An odd last column or row only feeds nothing: change it and the result stays.
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                if (x >= w / 2 * 2 || y >= h / 2 * 2) {
                    src[y * w + x] = 0;
                }
            }
        }
        // One spare sample after each output shows that nothing is written past it.
        Split got{std::vector<uint16_t>(ref.planes.size() + 1, kSentinel),
                  std::vector<uint16_t>(ref.binned.size() + 1, kSentinel)};
        EXPECT_EQ(BinningSplitRaw(src.data(), got.planes.data(), got.binned.data(), w, h), 0);
        EXPECT_EQ(got.planes.back(), kSentinel);
        EXPECT_EQ(got.binned.back(), kSentinel);
        // The spare sample has done its work and is removed so that the sizes match in the
        // comparison.
        got.planes.pop_back();
        got.binned.pop_back();
        EXPECT_EQ(got.planes, ref.planes) << w << "x" << h;
        EXPECT_EQ(got.binned, ref.binned) << w << "x" << h;
    }
}

TEST(BinningSplit, NullOutputsAreRefusedBeforeAnyTask)
{
    const std::vector<uint16_t> src(16, 1);
    std::vector<uint16_t> planes(16, kSentinel), binned(4, kSentinel);
    struct Case {
        const uint16_t* src;
        uint16_t* planes;
        uint16_t* binned;
    };
    // One pointer is null in each case. The stripes log a line on entry, so its absence shows that
    // the refusal came before any of them ran.
    for (const Case& c : {Case{src.data(), planes.data(), nullptr}, Case{src.data(), nullptr, binned.data()},
                          Case{nullptr, planes.data(), binned.data()}}) {
        ClearLog();
        EXPECT_EQ(BinningSplitRaw(c.src, c.planes, c.binned, 4, 4), -995);
        EXPECT_TRUE(LogContains("BinningSplitRaw input buf is NULL!"));
        EXPECT_FALSE(LogContains("Enter BinningSplitNeonMt")) << "no task started";
    }
    EXPECT_EQ(planes, std::vector<uint16_t>(16, kSentinel));
    EXPECT_EQ(binned, std::vector<uint16_t>(4, kSentinel));
}

// ---- stacked colour planes ----

// The reference: per plane, block means into the padded layout; `map` applied to every sample.
template <typename Map>
std::vector<uint16_t> RefPlanes(const std::vector<uint16_t>& src, int w, int h, int ss, int n, Map map,
                                const bool written[3])
{
    // The output row stride comes from StripeRowStride of the reduced width, and the buffer is
    // sized with it, so padding samples are part of the comparison.
    const int ow = w / n, oh = h / n, os = StripeRowStride(ow);
    std::vector<uint16_t> out(static_cast<size_t>(3) * oh * os, kSentinel);
    for (int k = 0; k < 3; ++k) {
        // A skipped plane keeps its sentinel but still occupies its place, so the planes after it
        // do not move.
        if (!written[k]) {
            continue;
        }
        for (int i = 0; i < oh; ++i) {
            for (int j = 0; j < ow; ++j) {
                uint64_t s = 0;
                for (int r = 0; r < n; ++r) {
                    for (int c = 0; c < n; ++c) {
                        // Source planes are h rows apart and output planes oh rows apart. For h =
                        // 5 and n = 2, plane 1 is read from row 5 and written from row 2. The map
                        // acts on each sample before the sum, so a clip inside it comes before the
                        // averaging.
                        s += map(k, src[(static_cast<size_t>(k) * h + i * n + r) * ss + j * n + c]);
                    }
                }
                // Adding half the divisor rounds to the nearest: (s + 2) / 4 for n = 2. For n = 1
                // it reduces to s / 1, a plain copy.
                out[(static_cast<size_t>(k) * oh + i) * os + j] = static_cast<uint16_t>((s + n * n / 2) / (n * n));
            }
        }
    }
    return out;
}

const bool kAll[3] = {true, true, true};

TEST(MeanDownSampleRgb, ModeThreeHalvesOtherModesCopyIntoThePaddedLayout)
{
    for (int mode : {3, 0, 1, 2}) {
        // With mode 3 the 3 x 1 size has no output row, so the buffers are empty and the call has
        // nothing to write.
        for (const auto& size : {std::pair<int, int>{10, 8}, {70, 5}, {9, 13}, {3, 1}}) {
            const int w = size.first, h = size.second, ss = w + 5, n = mode == 3 ? 2 : 1;
            const std::vector<uint16_t> src = RandomSamples<uint16_t>(static_cast<size_t>(3) * h * ss, w + h + mode);
            const auto ref = RefPlanes(src, w, h, ss, n, [](int, uint16_t v) { return v; }, kAll);
            std::vector<uint16_t> dst(ref.size(), kSentinel);
            MeanDownSampleRgbMt(src.data(), dst.data(), w, h, ss, mode);
            EXPECT_EQ(dst, ref) << "mode " << mode << " " << w << "x" << h;
        }
    }
}

TEST(MeanDownSampleRgb, AnOddHeightKeepsThePlanesApart)
{
    const int w = 4, h = 5, ss = 4;
    std::vector<uint16_t> src(static_cast<size_t>(3) * h * ss);
    for (int k = 0; k < 3; ++k) {
        // Constant planes of 100, 200 and 300 make a wrong offset visible. Starting plane 1 at row
        // 4 instead of row 5 would mix it with the last row of plane 0 and give 150.
        std::fill(src.begin() + k * h * ss, src.begin() + (k + 1) * h * ss, static_cast<uint16_t>(100 * (k + 1)));
    }
    const int os = StripeRowStride(2);
    std::vector<uint16_t> dst(static_cast<size_t>(3) * 2 * os, kSentinel);
    MeanDownSampleRgbMt(src.data(), dst.data(), w, h, ss, 3);
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 2; ++j) {
                EXPECT_EQ(dst[(k * 2 + i) * os + j], 100 * (k + 1)) << "plane " << k << " row " << i;
            }
        }
    }
}

TEST(DeGainMeanDownSample, DriverEqualsOnePassWithItsGainsAndClip)
{
    struct Case {
        int mode, bits;
        float gains[3];
    };
    const Case cases[] = {{3, 10, {1.0f, 1.0f, 1.0f}}, {3, 12, {0.5f, 1.7f, 3.1f}}, {0, 14, {1.3f, 0.9f, 2.0f}},
                          {3, 16, {0.25f, 1.0f, 1.0f}}, {3, 20, {0.25f, 1.0f, 1.0f}}};
    for (const Case& c : cases) {
        const int w = 11, h = 9, ss = 12, n = c.mode == 3 ? 2 : 1;
        const std::vector<uint16_t> src = RandomSamples<uint16_t>(static_cast<size_t>(3) * h * ss, c.bits);
        // The shift is evaluated just for depths below 16. A 20-bit limit would not fit the 16-bit
        // output, so 16 and 20 bits share the limit 65535.
        const int64_t upper = c.bits >= 16 ? 65535 : (1 << c.bits) - 1;
        auto map = [&](int k, uint16_t v) {
            // The inverse gain is fixed point with 11 fraction bits, truncated: 0.5 gives 4096 and
            // 1.7 gives 1204. A sample of 1000 at gain 0.5 becomes (1000 * 4096 + 1024) >> 11 =
            // 2000.
            const int64_t g = static_cast<int64_t>(2048.0f / c.gains[k]);
            return static_cast<uint64_t>(std::min<int64_t>((v * g + 1024) >> 11, upper));
        };
        const auto ref = RefPlanes(src, w, h, ss, n, map, kAll);
        std::vector<uint16_t> dst(ref.size(), kSentinel);
        DeGainMeanDownSampleRgbMt(src.data(), dst.data(), w, h, ss, c.mode, c.bits, c.gains[0], c.gains[1],
                                  c.gains[2]);
        EXPECT_EQ(dst, ref) << "bits " << c.bits;
    }
}

TEST(DeGainMeanDownSample, GainOneAtTenBitsClipsBeforeAveraging)
{
    // Each 2 x 2 block: 1000, 1023, 4000, 65535 -> 1000, 1023, 1023, 1023 -> (4069 + 2) / 4.
    const int w = 2, h = 2, ss = 2;
    std::vector<uint16_t> src;
    for (int k = 0; k < 3; ++k) {
        src.insert(src.end(), {1000, 1023, 4000, 65535});
    }
    const int os = StripeRowStride(1);
    std::vector<uint16_t> dst(3 * os, kSentinel);
    // Averaging first would give (71558 + 2) / 4 = 17890 and clip to 1023, whereas clipping first
    // gives 1017, so the expected value tells the two orders apart.
    DeGainMeanDownSampleRgbMt(src.data(), dst.data(), w, h, ss, 3, 10, 1.0f, 1.0f, 1.0f);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(dst[k * os], (1000 + 3 * 1023 + 2) / 4);
    }
}

TEST(DeGainMeanDownSample, UnusableGainsLeaveTheirPlaneAndHugeGainsDoNotWrap)
{
    const int w = 4, h = 4, ss = 4;
    const std::vector<uint16_t> src(static_cast<size_t>(3) * h * ss, 65535);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (float bad : {0.0f, -1.0f, nan, inf, -inf}) {
        // Just the middle plane gets the bad gain, so its neighbours show that refusing one plane
        // neither stops nor shifts the others.
        const bool written[3] = {true, false, true};
        // Gain 1.0 is 2048 in fixed point and returns the sample unchanged, so the map is reduced
        // to the 12-bit clip.
        auto map = [](int, uint16_t v) { return static_cast<uint64_t>(std::min<int>(v, 4095)); };
        const auto ref = RefPlanes(src, w, h, ss, 2, map, written);
        std::vector<uint16_t> dst(ref.size(), kSentinel);
        ClearLog();
        DeGainMeanDownSampleRgbMt(src.data(), dst.data(), w, h, ss, 3, 12, 1.0f, bad, 1.0f);
        EXPECT_EQ(dst, ref) << bad;
        EXPECT_TRUE(LogContains("plane not written")) << bad;
    }
    // 2048 / 1e-4 and 2048 / 1e-30: 65535 x gain passes 32 bits; the results clip at the limit.
    const int os = StripeRowStride(2);
    std::vector<uint16_t> dst(static_cast<size_t>(3) * 2 * os, kSentinel);
    // 2048 / 1e-4 is about 2e7, and times 65535 about 1.3e12. 2048 / 1e-30 is about 2e33, beyond
    // even a 64-bit integer, and must still end at the limit.
    DeGainMeanDownSampleRgbMt(src.data(), dst.data(), w, h, ss, 3, 12, 1e-4f, 1e-30f, 1.0f);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(dst[k * 2 * os], 4095) << k;
    }
    std::vector<uint16_t> plane(os * 2, kSentinel);
    // Calls the plane routine directly, without the float gain step. 65535 * 2^30 is about 7e13,
    // far past 32 bits, and must clip instead of wrapping.
    DeGainMeanDownSamplePlane(src.data(), plane.data(), w, h, ss, 2, 65535, 1 << 30);
    EXPECT_EQ(plane[0], 65535);
}

}  // namespace
