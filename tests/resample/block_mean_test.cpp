// Block means, nearest up-sampling and the YUV 4:2:0 half-size mean against their formulas:
// complete blocks only, (S + n n / 2) / (n n), nothing read or written outside.
#include <gtest/gtest.h>

#include <vector>

#include "resample/resample.h"
#include "resample_test_util.h"
#include "support/test_support.h"

using namespace resample_test;

namespace {

// Plain-loop reference for the block means. Cells beyond the complete blocks keep pad, the guard
// value the tests also put in the real output, so one whole-buffer comparison checks both the
// results and the absence of stray writes.
template <typename T>
std::vector<T> RefMean(const std::vector<T>& src, int w, int h, int ss, int ds, int dh, int n, T pad)
{
    std::vector<T> out(static_cast<size_t>(ds) * dh, pad);
    // 64 bits keep the sum exact for the sizes and factors used here, whatever the sample type.
    const uint64_t area = static_cast<uint64_t>(n) * n;
    // Integer division drops the incomplete blocks at the right and bottom: a width of 10 with n =
    // 4 gives 2 columns.
    for (int i = 0; i < h / n; ++i) {
        for (int j = 0; j < w / n; ++j) {
            uint64_t sum = 0;
            for (int r = 0; r < n; ++r) {
                for (int c = 0; c < n; ++c) {
                    sum += src[static_cast<size_t>(i * n + r) * ss + j * n + c];
                }
            }
            // Half the area is added before dividing, so halves round up. With n = 4 a sum of 8
            // gives 16 / 16 = 1, and a sum of 7 gives 15 / 16 = 0.
            out[static_cast<size_t>(i) * ds + j] = static_cast<T>((sum + area / 2) / area);
        }
    }
    return out;
}

// Reference for nearest up-sampling, with pad in the columns past w * n.
template <typename T>
std::vector<T> RefNearest(const std::vector<T>& src, int w, int h, int ss, int ds, int n, T pad)
{
    std::vector<T> out(static_cast<size_t>(ds) * h * n, pad);
    for (int y = 0; y < h * n; ++y) {
        for (int x = 0; x < w * n; ++x) {
            // Dividing the output position by n finds its source sample: with n = 3, columns 0 to
            // 2 read sample 0 and column 3 reads sample 1.
            out[static_cast<size_t>(y) * ds + x] = src[static_cast<size_t>(y / n) * ss + x / n];
        }
    }
    return out;
}

TEST(BlockMean, U16TenByNineByFour)
{
    // Top-left 8 x 8 only; the ninth row and the last two columns hold 65535 and must not count.
    const int w = 10, h = 9, ss = 10;
    // Filled with the largest value, so a single outside sample taken into a block would raise its
    // mean by about 4096.
    std::vector<uint16_t> src(static_cast<size_t>(ss) * h, 65535);
    auto set = [&](int x, int y, uint16_t v) { src[static_cast<size_t>(y) * ss + x] = v; };
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            set(x, y, x < 4 && y < 4 ? 1 : 0);
        }
    }
    set(6, 1, 8);  // block (1, 0): fifteen 0s and one 8
    set(1, 5, 7);  // block (0, 1): fifteen 0s and one 7
    set(5, 6, 9);
    set(7, 7, 23);  // block (1, 1): (9 + 23 + 8) / 16 = 2
    // Two outputs per row in a stride of 3, so the third column is a guard. The first block
    // averages sixteen 1s to 1; its neighbours sum to 8 and 7, just on and just under the rounding
    // point, and give 1 and 0.
    std::vector<uint16_t> dst(3 * 2, 0xABCD);
    MeanDownSampleU16(src.data(), dst.data(), w, h, ss, 3, 4);
    EXPECT_EQ(dst, (std::vector<uint16_t>{1, 1, 0xABCD, 0, 2, 0xABCD}));
}

TEST(BlockMean, AgainstTheFormula)
{
    struct Case {
        int w, h, n;
    };
    // Factor 4 runs four outputs per vector step: widths below, at and past a step with a tail.
    const Case cases[] = {{8, 4, 4}, {15, 7, 4}, {16, 8, 4}, {37, 9, 4}, {70, 13, 4}, {13, 11, 1},
                          {13, 11, 2}, {20, 14, 3}, {23, 19, 5}, {40, 17, 8}, {3, 3, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " n " << c.n);
        // The three extra samples per row are random like the rest, so reading into them would
        // disturb a mean.
        const int ss = c.w + 3;
        // Two spare columns and one spare row in the destination catch writes past the last
        // complete block. The 3 x 3 case with factor 4 has no complete block at all, so its whole
        // output must stay at the guard value.
        const int ds = c.w / c.n + 2;
        const int dh = c.h / c.n + 1;
        std::vector<uint16_t> s16 = RandomSamples<uint16_t>(static_cast<size_t>(ss) * c.h, c.w * 3 + c.n);
        std::vector<unsigned char> s8 = RandomSamples<unsigned char>(static_cast<size_t>(ss) * c.h, c.w + c.n);
        std::vector<uint16_t> d16(static_cast<size_t>(ds) * dh, 0xABCD);
        std::vector<unsigned char> d8(static_cast<size_t>(ds) * dh, 0xA5);
        MeanDownSampleU16(s16.data(), d16.data(), c.w, c.h, ss, ds, c.n);
        MeanDownSampleU8(s8.data(), d8.data(), c.w, c.h, ss, ds, c.n);
        // Compares the full buffers, guards included.
        EXPECT_EQ(d16, RefMean<uint16_t>(s16, c.w, c.h, ss, ds, dh, c.n, 0xABCD));
        EXPECT_EQ(d8, RefMean<unsigned char>(s8, c.w, c.h, ss, ds, dh, c.n, 0xA5));
    }
}

TEST(BlockMean, FactorBelowOneWritesNothing)
{
    std::vector<uint16_t> s16(64, 7);
    std::vector<unsigned char> s8(64, 7);
    std::vector<uint16_t> d16(64, 0xABCD);
    std::vector<unsigned char> d8(64, 0xA5);
    // Zero would divide by zero. -4 has the same square as 4, so a check on the block area alone
    // would let it through; the factor itself has to be tested.
    for (int n : {0, -1, -4}) {
        MeanDownSampleU16(s16.data(), d16.data(), 8, 8, 8, 8, n);
        MeanDownSampleU8(s8.data(), d8.data(), 8, 8, 8, 8, n);
    }
    EXPECT_EQ(d16, std::vector<uint16_t>(64, 0xABCD));
    EXPECT_EQ(d8, std::vector<unsigned char>(64, 0xA5));
}

TEST(BlockMean, FixedFactorsTakeCompleteBlocksOfAnySize)
{
    using Fixed = void (*)(const unsigned char*, unsigned char*, int, int, int, int);
    // The number in each name is the area of the block and n its side: X36U8 averages blocks of 6
    // x 6.
    struct Member {
        const char* name;
        Fixed fn;
        int n;
    };
    const Member members[] = {{"X4U8Exact", MeanDownSampleX4U8Exact, 2},
                              {"X16U8", MeanDownSampleX16U8, 4},
                              {"X36U8", MeanDownSampleX36U8, 6},
                              {"X64U8", MeanDownSampleX64U8, 8}};
    struct Size {
        int w, h;
    };
    for (const Member& m : members) {
        // The odd sizes leave partial blocks for these factors, 48 x 48 divides evenly by all
        // four, 5 x 17 has no complete column for factors 6 and 8, and width 0 must write nothing.
        for (Size s : {Size{13, 11}, Size{29, 23}, Size{5, 17}, Size{0, 8}, Size{48, 48}}) {
            SCOPED_TRACE(testing::Message() << m.name << " " << s.w << "x" << s.h);
            const int ss = s.w + 1;
            // One column and one row more than the complete blocks need, so there is a guard even
            // when the size divides evenly.
            const int ds = s.w / m.n + 1;
            const int dh = s.h / m.n + 1;
            std::vector<unsigned char> src = RandomSamples<unsigned char>(static_cast<size_t>(ss) * s.h, s.w + m.n);
            std::vector<unsigned char> dst(static_cast<size_t>(ds) * dh, 0xA5);
            m.fn(src.data(), dst.data(), s.w, s.h, ss, ds);
            EXPECT_EQ(dst, RefMean<unsigned char>(src, s.w, s.h, ss, ds, dh, m.n, 0xA5));
        }
    }
}

// Dense rows of width / ratio outputs (width / 2 with the nested 2 x 2 mean for other ratios);
// sizes that are not multiples take complete blocks only.
TEST(BlockMean, ByRatioWritesDenseRowsOfCompleteBlocks)
{
    struct Size {
        int w, h;
    };
    // 4, 6 and 8 are true block sides. 2 and 3 stand for the remaining ratios, which both reduce
    // by 2.
    for (int ratio : {4, 6, 8, 2, 3}) {
        for (Size s : {Size{26, 19}, Size{48, 33}, Size{14, 9}}) {
            SCOPED_TRACE(testing::Message() << "ratio " << ratio << " " << s.w << "x" << s.h);
            const int ss = s.w + 4;
            std::vector<unsigned char> src = RandomSamples<unsigned char>(static_cast<size_t>(ss) * s.h, ratio + s.w);
            // Any ratio other than 4, 6 and 8 takes the nested mean. The step is then 2, so ratio
            // 3 gives width / 2 columns, not width / 3.
            const bool nested = ratio != 4 && ratio != 6 && ratio != 8;
            const int n = nested ? 2 : ratio;
            const int ow = s.w / n, oh = s.h / n;
            std::vector<unsigned char> want;
            if (nested) {
                // The extra row at the end is the guard. The rows are dense, so there is no spare
                // column to watch.
                want.assign(static_cast<size_t>(ow) * (oh + 1), 0xA5);
                for (int y = 0; y < oh; ++y) {
                    for (int x = 0; x < ow; ++x) {
                        auto at = [&](int dx, int dy) { return src[static_cast<size_t>(2 * y + dy) * ss + 2 * x + dx]; };
                        // Each pair is rounded up, and then the mean of the two is rounded up
                        // again. Samples 0, 1, 0, 0 give upper 1, lower 0 and a result of 1, where
                        // a single rounding of the four would give (1 + 2) / 4 = 0. RefMean
                        // therefore cannot serve here.
                        const int upper = (at(0, 0) + at(1, 0) + 1) >> 1;
                        const int lower = (at(0, 1) + at(1, 1) + 1) >> 1;
                        want[static_cast<size_t>(y) * ow + x] = static_cast<unsigned char>((upper + lower + 1) >> 1);
                    }
                }
            } else {
                want = RefMean<unsigned char>(src, s.w, s.h, ss, ow, oh + 1, n, 0xA5);
            }
            std::vector<unsigned char> dst(static_cast<size_t>(ow) * (oh + 1), 0xA5);
            // The call takes no destination stride: rows follow one another at the output width. A
            // caller with padded rows cannot use it directly.
            MeanDownSampleByRatioU8(src.data(), dst.data(), s.w, s.h, ss, ratio);
            EXPECT_EQ(dst, want);
        }
    }
}

TEST(NearestUpSampling, X16S16CopiesNegativeValuesIntoBlocks)
{
    struct Size {
        int w, h;
    };
    // Eight samples per vector step: widths below, at and past a step.
    for (Size s : {Size{1, 1}, Size{3, 2}, Size{8, 3}, Size{21, 4}}) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
        const int ss = s.w + 2;
        // Each row has 4 * w written samples followed by five guard samples.
        const int ds = 4 * s.w + 5;
        std::vector<int16_t> src = RandomSamples<int16_t>(static_cast<size_t>(ss) * s.h, s.w);
        // The most negative value would expose widening or sign errors in the copy, whatever the
        // random samples happen to be.
        src[0] = -32768;
        std::vector<int16_t> dst(static_cast<size_t>(ds) * 4 * s.h, 0x5A5A);
        UpSampleNearestX16S16(src.data(), dst.data(), s.w, s.h, ss, ds);
        EXPECT_EQ(dst, RefNearest<int16_t>(src, s.w, s.h, ss, ds, 4, 0x5A5A));
        // Row 3, column 3 is the last sample of the first 4 x 4 block, so the extreme value has to
        // reach the block's far corner.
        EXPECT_EQ(dst[ds * 3 + 3], -32768);
    }
    // An empty width or height must return without writing, even though the pointers and strides
    // are valid.
    std::vector<int16_t> src(16, -5);
    std::vector<int16_t> dst(256, 0x5A5A);
    UpSampleNearestX16S16(src.data(), dst.data(), 0, 4, 4, 16);
    UpSampleNearestX16S16(src.data(), dst.data(), 4, 0, 4, 16);
    EXPECT_EQ(dst, std::vector<int16_t>(256, 0x5A5A));
}

TEST(NearestUpSampling, OtherFactors)
{
    const int w = 7, h = 3, ss = 9;
    std::vector<uint16_t> s16 = RandomSamples<uint16_t>(static_cast<size_t>(ss) * h, 1);
    std::vector<unsigned char> s8 = RandomSamples<unsigned char>(static_cast<size_t>(ss) * h, 2);
    // Factor 1 is a plain copy between two different strides; the other factors each replicate a
    // sample into an n x n block.
    for (int n : {1, 2, 3, 8}) {
        SCOPED_TRACE(n);
        const int ds = n * w + 3;
        std::vector<uint16_t> d16(static_cast<size_t>(ds) * h * n, 0xABCD);
        std::vector<unsigned char> d8(static_cast<size_t>(ds) * h * n, 0xA5);
        UpSampleNearestU16(s16.data(), d16.data(), w, h, ss, ds, n);
        UpSampleNearestU8(s8.data(), d8.data(), w, h, ss, ds, n);
        EXPECT_EQ(d16, RefNearest<uint16_t>(s16, w, h, ss, ds, n, 0xABCD));
        EXPECT_EQ(d8, RefNearest<unsigned char>(s8, w, h, ss, ds, n, 0xA5));
        // X4 names the area, so it corresponds to factor 2. The general result was checked just
        // above, and the two must agree, guard columns included.
        if (n == 2) {
            std::vector<unsigned char> x4(d8.size(), 0xA5);
            UpSampleNearestX4U8(s8.data(), x4.data(), w, h, ss, ds);
            EXPECT_EQ(x4, d8);
        }
    }
}

// ---- MeanDownYuv2X ----

struct Yuv {
    // The stride counts samples, not bytes, and is shared by the luma and UV rows.
    int w, h, stride;
    std::vector<uint16_t> data;  // luma rows, then h / 2 UV rows
    uint16_t& y(int x, int r) { return data[static_cast<size_t>(r) * stride + x]; }
    // UV rows start directly after the h luma rows. x counts single samples: U at even x, V at odd
    // x.
    uint16_t& uv(int x, int r) { return data[static_cast<size_t>(h + r) * stride + x]; }
};

Yuv MakeYuv(int w, int h, int stride, uint16_t fill)
{
    // An odd h rounds the number of UV rows down.
    return Yuv{w, h, stride, std::vector<uint16_t>(static_cast<size_t>(stride) * (h + h / 2), fill)};
}

TEST(MeanDownYuv2X, EightByEightLayout)
{
    Yuv src = MakeYuv(8, 8, 10, 0);
    std::vector<uint16_t> noise = RandomSamples<uint16_t>(src.data.size(), 70);
    for (size_t i = 0; i < noise.size(); ++i) {
        // With 14-bit samples four of them sum to at most 65532, and adding the rounding 2 still
        // fits in 16 bits.
        src.data[i] = noise[i] >> 2;  // 14-bit samples
    }
    // Stride 6 for a width of 4 leaves two guard columns; the checks below look at the first of
    // them.
    Yuv dst = MakeYuv(4, 4, 6, 0xABCD);
    ASSERT_EQ(MeanDownYuv2X(src.data.data(), dst.data.data(), 8, 8, 10, 6), 0);
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) {
            const int sum = src.y(2 * k, 2 * i) + src.y(2 * k + 1, 2 * i) + src.y(2 * k, 2 * i + 1) +
                            src.y(2 * k + 1, 2 * i + 1);
            EXPECT_EQ(dst.y(k, i), (sum + 2) >> 2) << k << "," << i;
        }
        EXPECT_EQ(dst.y(4, i), 0xABCD);
    }
    // Destination row 4 and 5: two UV rows of two U,V pairs each, from UV rows (0, 1) and (2, 3).
    for (int t = 0; t < 2; ++t) {
        for (int m = 0; m < 2; ++m) {
            for (int c = 0; c < 2; ++c) {
                // p and p + 2 hold the same component in neighbouring pairs, so U is never
                // averaged with V. For m = 1 and c = 0, source samples 4 and 6 go to output sample
                // 2.
                const int p = 4 * m + c;
                const int sum = src.uv(p, 2 * t) + src.uv(p + 2, 2 * t) + src.uv(p, 2 * t + 1) +
                                src.uv(p + 2, 2 * t + 1);
                EXPECT_EQ(dst.uv(2 * m + c, t), (sum + 2) >> 2) << "t " << t << " m " << m << " c " << c;
            }
        }
        EXPECT_EQ(dst.uv(4, t), 0xABCD);
    }
}

TEST(MeanDownYuv2X, Refusals)
{
    // These tests have no fixture, so the log is cleared by hand before lines are counted.
    ClearLog();
    Yuv src = MakeYuv(12, 12, 12, 100);
    Yuv dst = MakeYuv(6, 6, 6, 0xABCD);
    // Kept for the last check, which covers all the calls of this test at once.
    const std::vector<uint16_t> untouched = dst.data;
    // A null pointer has its own code, -989, distinct from the -995 returned for sizes.
    EXPECT_EQ(MeanDownYuv2X(nullptr, dst.data.data(), 8, 8, 12, 6), -989);
    EXPECT_EQ(MeanDownYuv2X(src.data.data(), nullptr, 8, 8, 12, 6), -989);
    ASSERT_EQ(LogLines("MeanDownYuv2X null pointer").size(), 2u);
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test for the log prefix.
    EXPECT_EQ(LogLines("MeanDownYuv2X null pointer")[0].text.rfind("[MeanDownYuv2X ", 0), 0u);
    // Height 1 has no pair of rows to average. Both calls return 0 and write nothing, and a width
    // of 10 is accepted here although it is refused at height 8 below.
    EXPECT_EQ(MeanDownYuv2X(src.data.data(), dst.data.data(), 8, 1, 12, 6), 0);
    EXPECT_EQ(MeanDownYuv2X(src.data.data(), dst.data.data(), 10, 1, 12, 6), 0);
    // Sizes that would read past a UV row or past the plane.
    ClearLog();
    // An output UV pair needs two source pairs across and two UV rows down. Width 10 has 5 pairs,
    // height 10 has 5 UV rows and height 6 has 3, so each leaves one without a partner.
    EXPECT_EQ(MeanDownYuv2X(src.data.data(), dst.data.data(), 10, 8, 12, 6), -995);
    EXPECT_EQ(MeanDownYuv2X(src.data.data(), dst.data.data(), 8, 10, 12, 6), -995);
    EXPECT_EQ(MeanDownYuv2X(src.data.data(), dst.data.data(), 8, 6, 12, 6), -995);
    EXPECT_EQ(LogLines("not a multiple of 4").size(), 3u);
    EXPECT_EQ(dst.data, untouched);
}

}  // namespace
