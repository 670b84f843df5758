// Bilinear resizers against a double-precision reference written from the position rules, the
// hand-worked small cases of the rules, and the replication of sources 1 wide or 1 high.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "resample/resample.h"
#include "resample_test_util.h"
#include "support/test_support.h"

using namespace resample_test;

namespace {

// Two reference resizers are built here and the library's output is held against them. Tap turns a
// source position into two neighbouring indices and a weight; RefRoad applies it to both axes for
// every sample, while RefEdgesApart treats the last destination row and column by rules of their
// own. Both start from a buffer filled with the padding value, as the tests do with theirs, so one
// comparison covers the samples and the gap between width and stride. ExpectNear allows a
// difference of one, and plain equality is kept for cases where the arithmetic is exact or the two
// results must agree fully.
struct RefTap {
    int i0;
    int i1;
    double t;
};

RefTap Tap(double f, int size)
{
    // Capping at size - 2 keeps the second tap inside the source. For size 1 the cap is -1, which
    // the outer max lifts to 0.
    int i0 = std::max(0, std::min(static_cast<int>(std::floor(f)), size - 2));
    // Past the last sample the weight stops at 1: with size 2 and f 1.5, i0 is 0, i1 is 1 and t is
    // 1, which yields the last sample instead of extrapolating. With size 1 both indices are 0, so
    // the weight has no effect.
    return {i0, std::min(i0 + 1, size - 1), std::min(f - i0, 1.0)};
}

double Clamp(double v, double hi)
{
    // Limiting comes before the callers' cast, since converting a double outside the integer
    // type's range is undefined.
    return std::min(std::max(v, 0.0), hi);
}

// Positions in single precision as the rules form them; the interpolation in double.
float RoadPosition(int index, int srcSize, int dstSize)
{
    // The order of operations matters for rounding: index times source size first, then the
    // reciprocal of the destination size. Index 3 from 2 to 4 gives 6 x 0.25 = 1.5.
    return static_cast<float>(index) * static_cast<float>(srcSize) * (1.0f / static_cast<float>(dstSize));
}

// Every sample by the 2 x 2 rule; C channels per pixel.
template <typename T>
std::vector<T> RefRoad(const std::vector<T>& src, int sw, int sh, int ss, int dw, int dh, int ds, int C,
                       T pad = 0)
{
    // The stride ds counts pixels, not samples, hence the factor C. Columns from dw to ds - 1 are
    // not assigned below and keep the padding, so a resizer that writes past its width fails the
    // comparison.
    std::vector<T> out(static_cast<size_t>(ds) * dh * C, pad);
    for (int i = 0; i < dh; ++i) {
        RefTap y = Tap(RoadPosition(i, sh, dh), sh);
        for (int j = 0; j < dw; ++j) {
            RefTap x = Tap(RoadPosition(j, sw, dw), sw);
            for (int c = 0; c < C; ++c) {
                auto at = [&](int yy, int xx) { return static_cast<double>(src[(static_cast<size_t>(yy) * ss + xx) * C + c]); };
                double top = (1 - x.t) * at(y.i0, x.i0) + x.t * at(y.i0, x.i1);
                double bottom = (1 - x.t) * at(y.i1, x.i0) + x.t * at(y.i1, x.i1);
                // The cast drops the fraction instead of rounding, so 254.9 becomes 254.
                out[(static_cast<size_t>(i) * ds + j) * C + c] =
                    static_cast<T>(Clamp((1 - y.t) * top + y.t * bottom, 65535));
            }
        }
    }
    return out;
}

// The last column and row apart.
template <typename T>
std::vector<T> RefEdgesApart(const std::vector<T>& src, int sw, int sh, int ss, int dw, int dh, int ds, T pad = 0)
{
    const double hi = sizeof(T) == 1 ? 255 : 65535;
    // The column step is one quotient that is later multiplied by the index, unlike RoadPosition,
    // which multiplies first. The two can differ in the last bit, so they are not interchangeable;
    // rows here still use RoadPosition.
    const float sx = static_cast<float>(sw) / static_cast<float>(dw);
    std::vector<T> out(static_cast<size_t>(ds) * dh, pad);
    auto at = [&](int yy, int xx) { return static_cast<double>(src[static_cast<size_t>(yy) * ss + xx]); };
    for (int i = 0; i < dh; ++i) {
        RefTap y = Tap(RoadPosition(i, sh, dh), sh);
        for (int j = 0; j < dw; ++j) {
            RefTap x = Tap(sx * static_cast<float>(j), sw);
            double v;
            // This test comes before the one for the last column, so the bottom right corner is
            // interpolated along the last source row. The vertical position is ignored, and with
            // dh 1 the only row is taken from the bottom of the source.
            if (i == dh - 1) {
                v = (1 - x.t) * at(sh - 1, x.i0) + x.t * at(sh - 1, x.i1);
            } else if (j == dw - 1) {
                // The column is picked by truncation with no horizontal blend: 7 to 6 columns
                // gives 7/6 x 5 = 5.83, so column 5. With dw 1 the position is 0 and the first
                // source column is used.
                int c = std::min(static_cast<int>(sx * static_cast<float>(dw - 1)), sw - 1);
                v = (1 - y.t) * at(y.i0, c) + y.t * at(y.i1, c);
            } else {
                double top = (1 - x.t) * at(y.i0, x.i0) + x.t * at(y.i0, x.i1);
                double bottom = (1 - x.t) * at(y.i1, x.i0) + x.t * at(y.i1, x.i1);
                v = (1 - y.t) * top + y.t * bottom;
            }
            out[static_cast<size_t>(i) * ds + j] = static_cast<T>(Clamp(v, hi));
        }
    }
    return out;
}

// Single-precision interpolation may put a sample a hair across an integer from the reference's.
template <typename T>
void ExpectNear(const std::vector<T>& got, const std::vector<T>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // A fatal assertion in a helper leaves only the helper, so the calling test goes on to its
        // next check.
        ASSERT_LE(std::abs(static_cast<int>(got[i]) - static_cast<int>(want[i])), 1) << "index " << i;
    }
}

constexpr uint16_t kPad16 = 0xABCD;
constexpr unsigned char kPad8 = 0xA5;

TEST(ResizeBilinear, U16TwoByTwoToFourByFour)
{
    // fx = 0, 0.5, 1, 1.5 gives tx = 0, 0.5, 1, 1; rows alike.
    std::vector<uint16_t> src = {10, 30, 50, 90};
    // A stride of 5 for a width of 4 leaves one padding sample per row, which the expected values
    // list as well.
    std::vector<uint16_t> dst(4 * 5, kPad16);
    ResizeBilinearU16(src.data(), dst.data(), 2, 2, 2, 4, 4, 5);
    const std::vector<uint16_t> want = {10, 20, 30, 30, kPad16, 30, 45, 60, 60, kPad16,
                                        50, 70, 90, 90, kPad16, 50, 70, 90, 90, kPad16};
    EXPECT_EQ(dst, want);
    // Checking the reference against the hand-worked values also vouches for the reference that
    // the larger tests depend on. Equality is exact because the weights are 0, 0.5 and 1.
    EXPECT_EQ(dst, RefRoad(src, 2, 2, 2, 4, 4, 5, 1, kPad16));
}

TEST(ResizeBilinear, U8RowOfTwoToFour)
{
    // Columns 0..2 at x = 0 with tx 0, 0.5, 1; the last column of the upper rows is source column
    // trunc(0.5 x 3) = 1, vertically interpolated; the last row is the last source row.
    std::vector<unsigned char> src = {10, 30, 50, 90, 100, 200};
    std::vector<unsigned char> dst(4 * 3, kPad8);
    ResizeBilinearU8(src.data(), dst.data(), 2, 3, 2, 4, 3, 4);
    // fy = 0, 1, 2 -> rows (0, ty 0), (1, ty 0), last row from source row 2.
    const std::vector<unsigned char> want = {10, 20, 30, 30, 50, 70, 90, 90, 100, 150, 200, 200};
    EXPECT_EQ(dst, want);
    EXPECT_EQ(dst, RefEdgesApart(src, 2, 3, 2, 4, 3, 4, kPad8));
}

TEST(ResizeBilinear, U8DestinationsOneWideOrOneHigh)
{
    const int sw = 7, sh = 5, ss = 9;
    std::vector<unsigned char> src = RandomSamples<unsigned char>(static_cast<size_t>(ss) * sh, 3);
    struct Case {
        int dw, dh;
    };
    // For 1 by 1 the only sample lies in both the last row and the last column, and the row rule
    // wins.
    for (Case c : {Case{1, 6}, Case{6, 1}, Case{1, 1}}) {
        SCOPED_TRACE(testing::Message() << c.dw << "x" << c.dh);
        std::vector<unsigned char> dst(static_cast<size_t>(c.dw + 2) * c.dh, kPad8);
        ResizeBilinearU8(src.data(), dst.data(), sw, sh, ss, c.dw, c.dh, c.dw + 2);
        std::vector<unsigned char> want = RefEdgesApart(src, sw, sh, ss, c.dw, c.dh, c.dw + 2, kPad8);
        ExpectNear(dst, want);
        if (c.dh == 1) {
            // The only row is the last source row resampled.
            EXPECT_EQ(dst[0], src[(sh - 1) * ss]);
        } else {
            // One column: source column 0 of every row above the last.
            EXPECT_EQ(dst[0], src[0]);
        }
    }
}

// Sources 1 wide or 1 high replicate instead of reading index -1 (the sanitizers watch).
TEST(ResizeBilinear, NarrowSourcesReplicate)
{
    struct Case {
        int sw, sh, dw, dh;
    };
    for (Case c : {Case{1, 5, 4, 7}, Case{5, 1, 8, 3}, Case{1, 1, 3, 2}, Case{1, 3, 1, 5}}) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh);
        const size_t n = static_cast<size_t>(c.sw) * c.sh;
        std::vector<uint16_t> src16 = RandomSamples<uint16_t>(n, 17);
        std::vector<unsigned char> src8(n);
        for (size_t i = 0; i < n; ++i) {
            // Taking the high byte spreads the 8-bit samples over their whole range.
            src8[i] = static_cast<unsigned char>(src16[i] >> 8);
        }
        std::vector<uint16_t> rgb = RandomSamples<uint16_t>(3 * n, 18);
        const size_t dn = static_cast<size_t>(c.dw) * c.dh;

        std::vector<uint16_t> road(dn);
        ResizeBilinearU16(src16.data(), road.data(), c.sw, c.sh, c.sw, c.dw, c.dh, c.dw);
        ExpectNear(road, RefRoad(src16, c.sw, c.sh, c.sw, c.dw, c.dh, c.dw, 1));
        std::vector<uint16_t> road3(3 * dn);
        ResizeBilinearRgbU16(rgb.data(), road3.data(), c.sw, c.sh, c.sw, c.dw, c.dh, c.dw);
        ExpectNear(road3, RefRoad(rgb, c.sw, c.sh, c.sw, c.dw, c.dh, c.dw, 3));
        std::vector<unsigned char> apart8(dn);
        ResizeBilinearU8(src8.data(), apart8.data(), c.sw, c.sh, c.sw, c.dw, c.dh, c.dw);
        ExpectNear(apart8, RefEdgesApart(src8, c.sw, c.sh, c.sw, c.dw, c.dh, c.dw));
        std::vector<uint16_t> apart16(dn);
        ResizeImageU16Plane(src16.data(), apart16.data(), c.sw, c.sh, c.sw, c.dw, c.dh, c.dw);
        ExpectNear(apart16, RefEdgesApart(src16, c.sw, c.sh, c.sw, c.dw, c.dh, c.dw));
        if (c.sw == 1) {
            // Every row constant along the row.
            for (int i = 0; i < c.dh; ++i) {
                for (int j = 1; j < c.dw; ++j) {
                    // This is stricter than the tolerance above: both taps fall on column 0, so
                    // the horizontal weight must not change the result.
                    EXPECT_EQ(road[i * c.dw + j], road[i * c.dw]);
                }
            }
        }
    }
}

TEST(ResizeBilinear, TruncatesAndClamps)
{
    // sw 2 to dw 20: column 9 sits at fx 0.9 between 254 and 255: 254.9 gives 254.
    std::vector<uint16_t> src16 = {254, 255, 254, 255};
    std::vector<unsigned char> src8 = {254, 255, 254, 255};
    std::vector<uint16_t> d16(20 * 2);
    std::vector<unsigned char> d8(20 * 2);
    ResizeBilinearU16(src16.data(), d16.data(), 2, 2, 2, 20, 2, 20);
    ResizeBilinearU8(src8.data(), d8.data(), 2, 2, 2, 20, 2, 20);
    EXPECT_EQ(d16[9], 254);
    EXPECT_EQ(d8[9], 254);
    // Index 29 is column 9 of the last row, so truncation is checked on the path for that row too.
    EXPECT_EQ(d8[20 + 9], 254);

    // Full-scale planes stay at full scale at every phase (the 16-bit forms within the float
    // rounding of the weights, which may land a hair below 65535).
    std::vector<uint16_t> max16(7 * 5, 65535);
    std::vector<unsigned char> max8(7 * 5, 255);
    std::vector<uint16_t> o16(13 * 11);
    std::vector<uint16_t> o3(3 * 13 * 11);
    std::vector<uint16_t> rgbMax(3 * 7 * 5, 65535);
    std::vector<unsigned char> o8(13 * 11);
    ResizeBilinearU16(max16.data(), o16.data(), 7, 5, 7, 13, 11, 13);
    ResizeBilinearRgbU16(rgbMax.data(), o3.data(), 7, 5, 7, 13, 11, 13);
    ResizeBilinearU8(max8.data(), o8.data(), 7, 5, 7, 13, 11, 13);
    EXPECT_GE(*std::min_element(o16.begin(), o16.end()), 65534);
    EXPECT_GE(*std::min_element(o3.begin(), o3.end()), 65534);
    // No slack is given for 8 bits: a result even slightly under 255 would be truncated to 254 and
    // fail.
    EXPECT_EQ(o8, std::vector<unsigned char>(o8.size(), 255));
}

TEST(ResizeBilinear, RgbChannelsShareOnePosition)
{
    const int sw = 9, sh = 6, ss = 11, dw = 14, dh = 10, ds = 15;
    // The source stride is two pixels wider than the image, and that gap holds random samples, so
    // a resizer that read it would drift from the reference.
    std::vector<uint16_t> rgb = RandomSamples<uint16_t>(3 * static_cast<size_t>(ss) * sh, 21);
    std::vector<uint16_t> dst(3 * static_cast<size_t>(ds) * dh, kPad16);
    ResizeBilinearRgbU16(rgb.data(), dst.data(), sw, sh, ss, dw, dh, ds);
    ExpectNear(dst, RefRoad(rgb, sw, sh, ss, dw, dh, ds, 3, kPad16));
    // Each channel equals the plane resizer on that channel alone.
    for (int k = 0; k < 3; ++k) {
        std::vector<uint16_t> plane(static_cast<size_t>(ss) * sh);
        for (size_t p = 0; p < plane.size(); ++p) {
            plane[p] = rgb[3 * p + k];
        }
        std::vector<uint16_t> one(static_cast<size_t>(ds) * dh);
        ResizeBilinearU16(plane.data(), one.data(), sw, sh, ss, dw, dh, ds);
        for (int i = 0; i < dh; ++i) {
            for (int j = 0; j < dw; ++j) {
                const size_t p = static_cast<size_t>(i) * ds + j;
                // Only the first dw columns are compared, because the padding is kPad16 in dst but
                // 0 in the single plane.
                ASSERT_LE(std::abs(dst[3 * p + k] - one[p]), 1) << "k " << k << " i " << i << " j " << j;
            }
        }
    }
}

TEST(ResizeBilinear, RgbSwapOtherThanZeroWritesNothing)
{
    ClearLog();
    std::vector<uint16_t> rgb = RandomSamples<uint16_t>(3 * 4 * 4, 23);
    std::vector<uint16_t> dst(3 * 8 * 8, kPad16);
    ResizeBilinearRgbU16(rgb.data(), dst.data(), 4, 4, 4, 8, 8, 8, 1);
    EXPECT_EQ(dst, std::vector<uint16_t>(dst.size(), kPad16));
    EXPECT_TRUE(LogContains("swap"));
    ResizeBilinearRgbU16(rgb.data(), dst.data(), 4, 4, 4, 8, 8, 8, 0);
    // Going from 4 to 8 puts positions at multiples of one half, so the weights are 0, 0.5 or 1
    // and the blends are exact in single precision. That is why no tolerance is needed.
    EXPECT_EQ(dst, RefRoad(rgb, 4, 4, 4, 8, 8, 8, 3));
}

TEST(ResizeBilinear, LargerPlanesAgainstTheReference)
{
    struct Case {
        int sw, sh, ss, dw, dh, ds;
    };
    // Up and down, strides above the widths, widths past one position table.
    for (Case c : {Case{300, 17, 305, 517, 31, 520}, Case{517, 31, 520, 300, 17, 301}, Case{40, 30, 40, 512, 512, 512}}) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh);
        std::vector<uint16_t> s16 = RandomSamples<uint16_t>(static_cast<size_t>(c.ss) * c.sh, 31);
        std::vector<unsigned char> s8 = RandomSamples<unsigned char>(static_cast<size_t>(c.ss) * c.sh, 32);
        std::vector<uint16_t> road(static_cast<size_t>(c.ds) * c.dh, kPad16);
        ResizeBilinearU16(s16.data(), road.data(), c.sw, c.sh, c.ss, c.dw, c.dh, c.ds);
        ExpectNear(road, RefRoad(s16, c.sw, c.sh, c.ss, c.dw, c.dh, c.ds, 1, kPad16));
        std::vector<unsigned char> apart(static_cast<size_t>(c.ds) * c.dh, kPad8);
        ResizeBilinearU8(s8.data(), apart.data(), c.sw, c.sh, c.ss, c.dw, c.dh, c.ds);
        ExpectNear(apart, RefEdgesApart(s8, c.sw, c.sh, c.ss, c.dw, c.dh, c.ds, kPad8));
        std::vector<uint16_t> rgb = RandomSamples<uint16_t>(3 * static_cast<size_t>(c.ss) * c.sh, 33);
        std::vector<uint16_t> road3(3 * static_cast<size_t>(c.ds) * c.dh, kPad16);
        ResizeBilinearRgbU16(rgb.data(), road3.data(), c.sw, c.sh, c.ss, c.dw, c.dh, c.ds);
        ExpectNear(road3, RefRoad(rgb, c.sw, c.sh, c.ss, c.dw, c.dh, c.ds, 3, kPad16));
    }
}

TEST(ResizeBilinear, EmptyDestinationWritesNothing)
{
    std::vector<uint16_t> src = RandomSamples<uint16_t>(16, 41);
    std::vector<uint16_t> dst(16, kPad16);
    // Zero width, zero height and a negative width each go to a different resizer. They share one
    // destination, so the single comparison at the end covers all three calls.
    ResizeBilinearU16(src.data(), dst.data(), 4, 4, 4, 0, 4, 4);
    ResizeBilinearRgbU16(src.data(), dst.data(), 2, 2, 2, 4, 0, 4);
    ResizeImageU16Plane(src.data(), dst.data(), 4, 4, 4, -1, 4, 4);
    EXPECT_EQ(dst, std::vector<uint16_t>(16, kPad16));
}

// TearDown demands that no pool block is left, so ResizeImageU16 has to give back its memory after
// success and after failure alike. The tag checks in the tests count on a record free of entries
// from earlier tests.
class ResizeImageU16Test : public ::testing::Test {
protected:
    void SetUp() override { fake_pool::Install(); }
    void TearDown() override { EXPECT_EQ(LiveBlocks(), 0u); }
};

TEST_F(ResizeImageU16Test, ChannelsEqualThePlaneResizer)
{
    const int sw = 13, sh = 9, ss = 16, dw = 21, dh = 14, ds = 24;
    for (int channels : {1, 3}) {
        SCOPED_TRACE(channels);
        std::vector<uint16_t> src = RandomSamples<uint16_t>(static_cast<size_t>(channels) * ss * sh, 50 + channels);
        std::vector<uint16_t> dst(static_cast<size_t>(channels) * ds * dh, kPad16);
        ASSERT_EQ(ResizeImageU16(src.data(), dst.data(), sw, sh, ss, dw, dh, ds, channels), 0);
        for (int k = 0; k < channels; ++k) {
            std::vector<uint16_t> plane(static_cast<size_t>(ss) * sh);
            for (size_t p = 0; p < plane.size(); ++p) {
                plane[p] = src[channels * p + k];
            }
            std::vector<uint16_t> one(static_cast<size_t>(ds) * dh, 0);
            ResizeImageU16Plane(plane.data(), one.data(), sw, sh, ss, dw, dh, ds);
            for (int i = 0; i < dh; ++i) {
                for (int j = 0; j < dw; ++j) {
                    const size_t p = static_cast<size_t>(i) * ds + j;
                    // Equality is exact here, unlike the interleaved comparison above, so each
                    // channel has to match the plane resizer bit for bit.
                    ASSERT_EQ(dst[channels * p + k], one[p]) << "k " << k << " i " << i << " j " << j;
                }
            }
        }
    }
    // Two entries for two calls: the single-channel call uses a pool block just as the
    // three-channel one does.
    EXPECT_EQ(fake_pool::FreeTags(), (std::vector<std::string>{"ResizeImageU16", "ResizeImageU16"}));
}

TEST_F(ResizeImageU16Test, Refusals)
{
    std::vector<uint16_t> src = RandomSamples<uint16_t>(3 * 8 * 8, 60);
    std::vector<uint16_t> dst(3 * 16 * 16, kPad16);
    for (int channels : {0, 2, 4, -1}) {
        EXPECT_EQ(ResizeImageU16(src.data(), dst.data(), 8, 8, 8, 16, 16, 16, channels), -995);
    }
    EXPECT_EQ(ResizeImageU16(nullptr, dst.data(), 8, 8, 8, 16, 16, 16, 3), -995);
    // Bad arguments have to be refused before any memory is requested. This check must stay ahead
    // of the allocation failure below, where the arguments are valid and a request is made.
    EXPECT_TRUE(fake_pool::MallocTags().empty());
    {
        ScopedAllocFailure fail(0);
        // A failed allocation has its own code, -1000, so callers can tell it from the -995 for
        // bad arguments.
        EXPECT_EQ(ResizeImageU16(src.data(), dst.data(), 8, 8, 8, 16, 16, 16, 3), -1000);
    }
    // The destination is still all padding, so the failed allocation also has to be noticed before
    // the first sample is written.
    EXPECT_EQ(dst, std::vector<uint16_t>(dst.size(), kPad16));
}

}  // namespace
