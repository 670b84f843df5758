// Registration-image preparation: histogram equalisation with its clamps and failures, the 5x5
// binomial smoothing against its formulas (a point's footprint, the borders, constant images)
// and the vector form against the scalar one.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/mem_pool.h"
#include "host/host_memory.h"
#include "pool_fixture.h"
#include "registration/reg_image_prep.h"
#include "support/test_support.h"

namespace {

using RegImagePrep = reg_test::PoolTest;

// All samples are 700, so they share one histogram index: 700, 636 or, with black 1023, 0 after
// clamping. The running count there is already w x h = 30, and 30 x 255 / 30 is 255 whatever the
// black level.
TEST_F(RegImagePrep, ConstantImageMapsToTheTop)
{
    // Two padding bytes per row keep the 0xEE fill, so a write past the width shows up.
    const int w = 6, h = 5, stride = 8;
    for (int black : {0, 64, 1023}) {
        std::vector<uint16_t> src(stride * h, 700);
        std::vector<unsigned char> dst(stride * h, 0xEE);
        ASSERT_EQ(HistEqualization(src.data(), dst.data(), w, h, stride, 1023, black), 0) << black;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < stride; ++x) {
                ASSERT_EQ(dst[y * stride + x], x < w ? 255 : 0xEE) << black << " " << x << "," << y;
            }
        }
    }
}

TEST_F(RegImagePrep, EqualisationCountsClampedIndices)
{
    // maximum 1000, black 100: samples at or below 100 share index 0, those at or above 1000
    // index 900; one sample between.
    const int w = 4, h = 2, stride = 4;
    // Less the black level, 550 becomes 450 and 999 becomes 899, while 4000 and 65535 are held at
    // 900 together with 1000.
    const std::vector<uint16_t> src = {0, 50, 100, 550, 1000, 4000, 65535, 999};
    std::vector<unsigned char> dst(8, 0);
    ASSERT_EQ(HistEqualization(src.data(), dst.data(), w, h, stride, 1000, 100), 0);
    // Running counts: index 0 -> 3, 450 -> 4, 899 -> 5, 900 -> 8; x 255 / 8 truncated.
    const std::vector<unsigned char> expected = {95, 95, 95, 127, 255, 255, 255, 159};
    // Truncation shows in three values: 3 x 255 / 8 = 95.6 gives 95, 4 x 255 / 8 = 127.5 gives 127
    // and 5 x 255 / 8 = 159.4 gives 159.
    EXPECT_EQ(dst, expected);

    // Maximum equal to the black level: every sample is index 0 and maps to 255.
    ASSERT_EQ(HistEqualization(src.data(), dst.data(), w, h, stride, 300, 300), 0);
    // The index range has shrunk to the single value 0, whose count is all 8 samples. The earlier
    // result held 95, 127 and 159, so this also shows that every byte was rewritten.
    EXPECT_EQ(dst, std::vector<unsigned char>(8, 255));

    // Four levels over four samples.
    const std::vector<uint16_t> ramp = {0, 1, 2, 3};
    std::vector<unsigned char> out(4);
    ASSERT_EQ(HistEqualization(ramp.data(), out.data(), 4, 1, 4, 3, 0), 0);
    // The counts 1 to 4 give 63.75, 127.5, 191.25 and 255 before truncation.
    EXPECT_EQ(out, (std::vector<unsigned char>{63, 127, 191, 255}));
}

TEST_F(RegImagePrep, FailuresLeaveTheDestinationAndSkipTheSmoothing)
{
    const int w = 8, h = 8;
    std::vector<uint16_t> src(w * h, 10);
    std::vector<unsigned char> dst(w * h, 7), work(w * h);
    testhost::MemoryFaults faults;
    faults.failMallocAfter = 1;  // the histogram is given, the index image refused
    testhost::SetMemoryFaults(faults);
    // An EXPECT, not an ASSERT: a failure here must not return before the faults are reset below.
    // The fixture's teardown also checks that the histogram, which was allocated, is released on
    // this path.
    EXPECT_EQ(HistEqualizationBlur(src.data(), dst.data(), w, h, w, 1023, 0, work.data()), -1000);
    testhost::SetMemoryFaults(testhost::MemoryFaults());
    // The 7s survive only if neither the equalisation nor the smoothing wrote to the destination.
    EXPECT_EQ(dst, std::vector<unsigned char>(w * h, 7));
    EXPECT_EQ(HistEqualization(nullptr, dst.data(), w, h, w, 1023, 0), -995);
    // A stride one below the width would make rows overlap; it gets the same -995 as a null
    // source, distinct from the -1000 of a refused allocation.
    EXPECT_EQ(HistEqualization(src.data(), dst.data(), w, h, w - 1, 1023, 0), -995);
}

TEST_F(RegImagePrep, EqualisedAndSmoothedInOneCall)
{
    const int w = 12, h = 9, stride = 16;
    std::mt19937 rng(4);
    std::vector<uint16_t> src(stride * h);
    for (uint16_t& v : src) {
        // Samples cover 0 to 1023, the maximum passed below, so some also fall under the black
        // level of 16.
        v = static_cast<uint16_t>(rng() % 1024);
    }
    // Both destinations start at zero because the final comparison covers whole buffers, padding
    // included.
    std::vector<unsigned char> expected(stride * h, 0), work(stride * h), dst(stride * h, 0);
    ASSERT_EQ(HistEqualization(src.data(), expected.data(), w, h, stride, 1023, 16), 0);
    // The reference result is built from the two separate steps, with the smoothing run in place
    // on the equalised image.
    BinomialFilter5x5U8Scalar(expected.data(), expected.data(), work.data(), w, h, stride);
    ASSERT_EQ(HistEqualizationBlur(src.data(), dst.data(), w, h, stride, 1023, 16, work.data()), 0);
    EXPECT_EQ(dst, expected);
}

// ---- smoothing ----

TEST(BinomialFilter5x5, SingleBrightPixelSpreadsToTheBinomialFootprint)
{
    // The centre is more than two pixels from every edge, so only the inner 5-tap rule shapes the
    // footprint and no border rule interferes.
    const int w = 20, h = 18, stride = 24, cx = 9, cy = 8;
    std::vector<unsigned char> src(stride * h, 0), dst(stride * h, 0xEE), work(stride * h);
    src[cy * stride + cx] = 255;
    BinomialFilter5x5U8(src.data(), dst.data(), work.data(), w, h, stride);
    const int taps[5] = {1, 4, 6, 4, 1};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The offset of 2 turns the distance from the centre into a tap index: x = 7 gives 0,
            // x = 9 gives 2 and x = 11 gives 4.
            const int dx = x - cx + 2, dy = y - cy + 2;
            int expected = 0;
            if (dx >= 0 && dx < 5 && dy >= 0 && dy < 5) {
                // Each pass rounds on its own, so the order matters to the exact bytes. At the
                // centre column (255 x 6 + 8) >> 4 = 96; at the outer one (255 + 8) >> 4 = 16.
                const int row = (255 * taps[dx] + 8) >> 4;  // horizontal pass, rounded
                expected = (row * taps[dy] + 8) >> 4;       // vertical pass, rounded
            }
            ASSERT_EQ(dst[y * stride + x], expected) << x << "," << y;
        }
    }
    EXPECT_EQ(dst[cy * stride + cx], 36);  // (96 x 6 + 8) >> 4
    EXPECT_EQ(dst[cy * stride + w], 0xEE) << "padding untouched";
}

TEST(BinomialFilter5x5, BorderRulesAndConstantImages)
{
    // A 4 x 4 image: two left and two right rules per row, the same per column.
    const int n = 4;
    const std::vector<unsigned char> src = {10, 200, 30, 90, 0, 255, 255, 7, 128, 64, 32, 16, 1, 2, 3, 250};
    std::vector<unsigned char> dst(16), work(16);
    BinomialFilter5x5U8(src.data(), dst.data(), work.data(), n, n, n);
    auto h2 = [](int a, int b) { return (a + b + 1) >> 1; };
    auto h3 = [](int a, int b, int c) { return (a + 2 * b + c + 2) >> 2; };
    // Results of the row pass. The column pass below reads only these, never the source, so the
    // rounding happens twice as in the filter.
    int t[16];
    for (int y = 0; y < n; ++y) {
        const unsigned char* p = &src[y * n];
        // The first row 10, 200, 30, 90 becomes 105, 110, 88, 60. The second row starts with h2(0,
        // 255) = 128, so the first output byte is h2(105, 128) = 117.
        t[y * n + 0] = h2(p[0], p[1]);
        t[y * n + 1] = h3(p[0], p[1], p[2]);
        t[y * n + 2] = h3(p[1], p[2], p[3]);
        t[y * n + 3] = h2(p[2], p[3]);
    }
    for (int x = 0; x < n; ++x) {
        EXPECT_EQ(dst[0 * n + x], h2(t[x], t[n + x])) << x;
        EXPECT_EQ(dst[1 * n + x], h3(t[x], t[n + x], t[2 * n + x])) << x;
        EXPECT_EQ(dst[2 * n + x], h3(t[n + x], t[2 * n + x], t[3 * n + x])) << x;
        EXPECT_EQ(dst[3 * n + x], h2(t[2 * n + x], t[3 * n + x])) << x;
    }

    // The weights of each rule add up to its divisor, so a constant must survive both passes; at
    // 255 the inner rule gives (255 x 16 + 8) >> 4 = 255, without overflow into the next value.
    for (int value : {0, 1, 127, 254, 255}) {
        const int w = 37, h = 6;
        std::vector<unsigned char> flat(w * h, static_cast<unsigned char>(value)), out(w * h), scratch(w * h);
        BinomialFilter5x5U8(flat.data(), out.data(), scratch.data(), w, h, w);
        EXPECT_EQ(out, flat) << value;
        BinomialFilter5x5U8(flat.data(), flat.data(), scratch.data(), w, h, w);
        // The in-place call has overwritten flat; out still holds the earlier result, which was
        // checked against the original constant.
        EXPECT_EQ(out, flat) << value << " in place";
    }

    // Below four samples nothing is written.
    std::vector<unsigned char> small(9, 5), smallOut(9, 0xEE), smallWork(9);
    BinomialFilter5x5U8(small.data(), smallOut.data(), smallWork.data(), 3, 3, 3);
    EXPECT_EQ(smallOut, std::vector<unsigned char>(9, 0xEE));
}

TEST(BinomialFilter5x5, VectorFormEqualsTheScalarForm)
{
    std::mt19937 rng(77);
    // Every width from 4 to 41 is tried, so a vector loop meets each possible remainder at the row
    // end, and heights 4 and 5 leave few or no inner rows.
    for (int w = 4; w <= 41; ++w) {
        for (int h : {4, 5, 6, 9}) {
            const int stride = w + 5;
            std::vector<unsigned char> src(stride * h);
            for (unsigned char& v : src) {
                v = static_cast<unsigned char>(rng() & 0xFF);
            }
            // The in-place run below keeps the random padding of src, so the separate outputs must
            // start with the same padding for the whole-buffer comparisons to hold.
            std::vector<unsigned char> scalar = src, vector = src, work(stride * h);  // padding as the source's
            BinomialFilter5x5U8Scalar(src.data(), scalar.data(), work.data(), w, h, stride);
            BinomialFilter5x5U8(src.data(), vector.data(), work.data(), w, h, stride);
            ASSERT_EQ(vector, scalar) << w << "x" << h;
            // This overwrites src, so it has to come after both runs that read it.
            BinomialFilter5x5U8(src.data(), src.data(), work.data(), w, h, stride);
            ASSERT_EQ(src, scalar) << w << "x" << h << " in place";
        }
    }
}

}  // namespace
