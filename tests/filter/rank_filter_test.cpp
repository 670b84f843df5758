// The 3 x 3 median of row medians and the square maximum and minimum filters against their
// definitions, with the border bands and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "filter/rank_filter.h"
#include "filter_test_util.h"
#include "support/test_support.h"

using namespace filter_test;

namespace {

// Checks the filters by comparing them with slow references that scan the whole window at each
// pixel. Planes are flat byte vectors addressed as y * s + x, where the stride s may exceed the
// width w. Both references start from a copy of the source and write only where the full window
// fits, so the border they return is the source's own. Fixed planes pin down single results,
// seeded random planes go through the references, and the last test covers refusals and a failed
// allocation.
unsigned char Median3(unsigned char a, unsigned char b, unsigned char c)
{
    unsigned char v[3] = {a, b, c};
    std::sort(v, v + 3);
    return v[1];
}

// Takes the median of each of the three rows, then the median of those three, which can differ
// from the median of all nine pixels. It reads src and writes out, so no result feeds a later
// window. With w or h below 3 the loops do not run and the copy is returned.
std::vector<unsigned char> RefMedian(const std::vector<unsigned char>& src, int w, int h, int s)
{
    std::vector<unsigned char> out(src);
    // Reads columns x - 1 and x + 1, so x must stay within 1..w - 2.
    auto rowMedian = [&](int x, int y) { return Median3(src[y * s + x - 1], src[y * s + x], src[y * s + x + 1]); };
    for (int y = 1; y < h - 1; ++y) {
        for (int x = 1; x < w - 1; ++x) {
            out[y * s + x] = Median3(rowMedian(x, y - 1), rowMedian(x, y), rowMedian(x, y + 1));
        }
    }
    return out;
}

// The window is 2r + 1 pixels on a side, and a band of width r keeps the source values. The copy
// spans whole strides, padding included, which lets a caller compare complete planes. With r = 0
// the result equals the source.
std::vector<unsigned char> RefRank(const std::vector<unsigned char>& src, int w, int h, int s, int r, bool max)
{
    std::vector<unsigned char> out(src);
    for (int y = r; y < h - r; ++y) {
        for (int x = r; x < w - r; ++x) {
            // Starting from the centre pixel suits both maximum and minimum, since it belongs to
            // the window.
            unsigned char best = src[y * s + x];
            for (int dy = -r; dy <= r; ++dy) {
                for (int dx = -r; dx <= r; ++dx) {
                    const unsigned char v = src[(y + dy) * s + x + dx];
                    best = max ? std::max(best, v) : std::min(best, v);
                }
            }
            out[y * s + x] = best;
        }
    }
    return out;
}

TEST(MedianFilter3x3Test, CentreIsTheMedianOfRowMedians)
{
    std::vector<unsigned char> src = {0, 0, 9, 0, 0, 9, 9, 9, 9};
    // The fill value 1 does not occur in src, so a border pixel left unwritten fails the
    // comparison below.
    std::vector<unsigned char> dst(9, 1), work(9);
    ASSERT_EQ(MedianFilter3x3(src.data(), dst.data(), work.data(), 3, 3, 3), 0);
    EXPECT_EQ(dst[4], 0);  // row medians 0, 0, 9 although five of the nine are 9
    // Only the centre may differ; restoring it lets one comparison check the eight border pixels.
    dst[4] = src[4];
    EXPECT_EQ(dst, src);
}

TEST(MedianFilter3x3Test, RemovesAnInteriorSpikeAndKeepsTheBorder)
{
    const int w = 9, h = 7, s = 12;
    std::vector<unsigned char> src(s * h, 50);
    for (int x = 0; x < w; ++x) {
        src[x] = 200;                // bright first row, kept
        src[(h - 1) * s + x] = 10;   // dark last row, kept
    }
    // The row median of 50, 255, 50 is already 50, so the spike is gone before the rows are
    // combined.
    src[3 * s + 4] = 255;
    std::vector<unsigned char> dst(s * h, 77), work(s * h);
    ASSERT_EQ(MedianFilter3x3(src.data(), dst.data(), work.data(), w, h, s), 0);
    EXPECT_EQ(dst[3 * s + 4], 50);
    EXPECT_EQ(Crop(dst, w, h, s), Crop(RefMedian(src, w, h, s), w, h, s));
    EXPECT_EQ(Padding(dst, w, h, s), std::vector<unsigned char>((s - w) * h, 77));
}

TEST(MedianFilter3x3Test, RandomAndNarrowPlanesAndInPlace)
{
    std::mt19937 rng(4);
    struct Size {
        int w, h, s;
    };
    // Sizes with a side below 3 have no interior and must come out as a plain copy; 3 x 3 has
    // exactly one filtered pixel.
    for (Size z : {Size{1, 1, 1}, Size{2, 5, 3}, Size{5, 1, 5}, Size{5, 2, 8}, Size{3, 3, 3}, Size{31, 17, 33}}) {
        auto src = MakePlane<unsigned char>(z.w, z.h, z.s, Pattern::kRandom, 0, 255, rng);
        std::vector<unsigned char> dst(src.size(), 0), work(src.size()), inPlace(src);
        ASSERT_EQ(MedianFilter3x3(src.data(), dst.data(), work.data(), z.w, z.h, z.s), 0);
        const auto expected = Crop(RefMedian(src, z.w, z.h, z.s), z.w, z.h, z.s);
        EXPECT_EQ(Crop(dst, z.w, z.h, z.s), expected) << z.w << "x" << z.h;
        // Source and destination are the same buffer here, so rows already written must not
        // influence later ones. The expected plane comes from the untouched src.
        ASSERT_EQ(MedianFilter3x3(inPlace.data(), inPlace.data(), work.data(), z.w, z.h, z.s), 0);
        EXPECT_EQ(Crop(inPlace, z.w, z.h, z.s), expected) << z.w << "x" << z.h;
    }
    std::vector<unsigned char> a(4, 3), b(4, 3), work(4);
    EXPECT_EQ(MedianFilter3x3(a.data(), b.data(), work.data(), 0, 2, 2), -995);
    EXPECT_EQ(MedianFilter3x3(a.data(), b.data(), work.data(), 2, 0, 2), -995);
    // The size is valid, which leaves the null work buffer as the reason for the refusal.
    EXPECT_EQ(MedianFilter3x3(a.data(), b.data(), nullptr, 2, 2, 2), -995);
}

TEST(MaxFilterTest, ThreeByThreeChangesOnlyTheCentre)
{
    std::vector<unsigned char> plane = {1, 2, 3, 4, 5, 6, 7, 200, 9};
    auto expected = plane;
    expected[4] = 200;
    ASSERT_EQ(MaxFilter(plane.data(), 3, 3, 3, 1), 0);
    EXPECT_EQ(plane, expected);
    ASSERT_EQ(MaxFilter(plane.data(), 3, 3, 3, 0), 0);
    EXPECT_EQ(plane, expected);
}

TEST(MaxFilterTest, MatchesTheWindowMaximumAndKeepsThePadding)
{
    std::mt19937 rng(9);
    const size_t live = LiveBlocks();
    for (int r : {0, 1, 2, 4}) {
        const int w = 19, h = 13, s = 24;
        auto plane = MakePlane<unsigned char>(w, h, s, Pattern::kRandom, 0, 255, rng);
        // Computed before the call, because MaxFilter overwrites plane.
        const auto expected = RefRank(plane, w, h, s, r, true);
        ASSERT_EQ(MaxFilter(plane.data(), w, h, s, r), 0);
        EXPECT_EQ(plane, expected) << "r " << r;  // the padding included
        std::vector<unsigned char> dst(plane.size(), 0);
        auto src = MakePlane<unsigned char>(w, h, s, Pattern::kRandom, 0, 255, rng);
        auto maxOut = dst, minOut = dst;
        MaxFilterSrcDst(src.data(), maxOut.data(), w, h, s, r);
        MinFilterSrcDst(src.data(), minOut.data(), w, h, s, r);
        EXPECT_EQ(Crop(maxOut, w, h, s), Crop(RefRank(src, w, h, s, r, true), w, h, s));
        EXPECT_EQ(Crop(minOut, w, h, s), Crop(RefRank(src, w, h, s, r, false), w, h, s));
        // The two-buffer form leaves the destination's padding as it was, here 0, whereas the
        // reference carries the source's padding. That is why the pixels are compared through
        // Crop.
        EXPECT_EQ(Padding(minOut, w, h, s), Padding(dst, w, h, s));
    }
    EXPECT_EQ(LiveBlocks(), live);
}

TEST(MinFilterTest, SingleZeroSpreadsOverItsBlockInsideTheBand)
{
    const int n = 9;
    std::vector<unsigned char> src(n * n, 100), dst(n * n, 0);
    src[3 * n + 3] = 0;  // the block rows and columns 1..5 reach into the band of width 2
    // The filtered area is 2..6 in each direction, so the zero block 1..5 shows only at 2..5.
    MinFilterSrcDst(src.data(), dst.data(), n, n, n, 2);
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            const bool inBand = x < 2 || y < 2 || x >= n - 2 || y >= n - 2;
            const bool inBlock = x >= 1 && x <= 5 && y >= 1 && y <= 5;
            // The band is tested first: a pixel in row or column 1 can lie in the block too, yet
            // it keeps its source value.
            EXPECT_EQ(dst[y * n + x], inBand ? src[y * n + x] : (inBlock ? 0 : 100)) << x << "," << y;
        }
    }
}

TEST(MaxFilterTest, RefusesWindowsThatLeaveThePlane)
{
    struct Case {
        int w, h, r;
    };
    const size_t live = LiveBlocks();
    // Radius 2 needs 5 pixels each way, so a side of 4 is one short. A 1 x 1 plane fails with
    // radius 1, which needs 3.
    for (Case c : {Case{4, 9, 2}, Case{9, 4, 2}, Case{5, 5, -1}, Case{1, 1, 1}}) {
        std::vector<unsigned char> plane(81, 42), dst(81, 7);
        ClearLog();
        EXPECT_EQ(MaxFilter(plane.data(), c.w, c.h, c.w, c.r), -995) << c.w << "x" << c.h << " r " << c.r;
        // No status is read from these two calls; the refusal shows in dst still holding 7.
        MaxFilterSrcDst(plane.data(), dst.data(), c.w, c.h, c.w, c.r);
        MinFilterSrcDst(plane.data(), dst.data(), c.w, c.h, c.w, c.r);
        EXPECT_EQ(plane, std::vector<unsigned char>(81, 42));
        EXPECT_EQ(dst, std::vector<unsigned char>(81, 7));
    }
    std::vector<unsigned char> plane(25, 1);
    {
        // The inner braces end this object's lifetime before the call at the end, which must
        // succeed. A failed allocation gives -1000, distinct from the -995 for bad arguments.
        ScopedAllocFailure fail(0);
        EXPECT_EQ(MaxFilter(plane.data(), 5, 5, 5, 1), -1000);
    }
    EXPECT_EQ(LiveBlocks(), live);
    EXPECT_EQ(MaxFilter(plane.data(), 5, 5, 5, 2), 0);  // exactly 2r + 1
}

}  // namespace
