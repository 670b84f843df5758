// Value spreading against the formula: a sample becomes value when the window of (x, y), cut
// to the plane, holds a sample equal to value in the original plane; the others keep theirs.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "filter/box_filter.h"
#include "filter_test_util.h"
#include "support/test_support.h"

using namespace filter_test;

namespace {

// Answers each window from four table entries, so the cost per sample does not grow with the
// radius. Matches are counted in the original image and results go to a copy, so spread samples do
// not spread again.
std::vector<unsigned char> RefSpread(const std::vector<unsigned char>& image, int w, int h, int stride, int kw, int kh,
                                     unsigned char value)
{
    // Prefix counts of matches.
    const size_t iw = static_cast<size_t>(w) + 1;
    // The extra row and column of zeros let windows that start at row or column 0 use the same
    // formula as the others.
    std::vector<int> table(iw * (h + 1), 0);
    for (int y = 0; y < h; ++y) {
        int row = 0;
        for (int x = 0; x < w; ++x) {
            row += image[static_cast<size_t>(y) * stride + x] == value ? 1 : 0;
            // Entry (y + 1, x + 1) holds the matches in rows 0 to y and columns 0 to x: the total
            // above plus the running count of this row.
            table[(y + 1) * iw + x + 1] = table[y * iw + x + 1] + row;
        }
    }
    std::vector<unsigned char> out = image;
    for (int y = 0; y < h; ++y) {
        size_t y0 = std::max(0, y - kh);
        // The start is inclusive and the end exclusive, both cut to the plane. The columns work
        // alike: for w = 20, x = 17 and kw = 3, x0 is 14 and x1 is 20.
        size_t y1 = std::min(h - 1, y + kh) + 1;
        for (int x = 0; x < w; ++x) {
            size_t x0 = std::max(0, x - kw);
            size_t x1 = std::min(w - 1, x + kw) + 1;
            // The part left of the window and the part above it are subtracted; their shared
            // corner has then gone twice and is added back once.
            int hits = table[y1 * iw + x1] - table[y1 * iw + x0] - table[y0 * iw + x1] + table[y0 * iw + x0];
            if (hits > 0) {
                out[static_cast<size_t>(y) * stride + x] = value;
            }
        }
    }
    return out;
}

// A plane of 0 and 255 with about one sample in `sparsity` set (the padding too).
std::vector<unsigned char> Mask(int h, int stride, int sparsity, std::mt19937& rng)
{
    std::vector<unsigned char> plane(static_cast<size_t>(stride) * h);
    for (unsigned char& v : plane) {
        v = std::uniform_int_distribution<int>(0, sparsity - 1)(rng) == 0 ? 255 : 0;
    }
    return plane;
}

// Radii, not full sizes: the window spans 2 * kWidth + 1 columns and 2 * kHeight + 1 rows.
struct Radii {
    int kWidth;
    int kHeight;
};

}  // namespace

TEST(Morphology, MatchesTheFormula)
{
    std::mt19937 rng(21);
    const int sizes[][2] = {{1, 1}, {3, 5}, {8, 8}, {9, 17}, {16, 16}, {17, 9}, {33, 40}, {64, 31}, {130, 70}};
    const Radii radii[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 3}, {3, 2}, {7, 7}, {8, 15}, {16, 4}, {31, 20}};
    for (auto [w, h] : sizes) {
        for (Radii k : radii) {
            // A plane smaller than the full window is refused by the function, as a later test
            // checks, so such pairs are left out. For 8 x 8, radii (3, 2) need 7 x 5 and run,
            // while (7, 7) need 15 x 15 and do not.
            if (w < 2 * k.kWidth + 1 || h < 2 * k.kHeight + 1) {
                continue;
            }
            for (int variant = 0; variant < 4; ++variant) {
                const int stride = w + 7;
                SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " k=" + std::to_string(k.kWidth) + "," +
                             std::to_string(k.kHeight) + " variant " + std::to_string(variant));
                std::vector<unsigned char> image;
                unsigned char value = 255;
                switch (variant) {
                case 0:  // dilation of a sparse mask
                    image = Mask(h, stride, 40, rng);
                    break;
                case 1:  // erosion of a dense mask
                    // Spreading 0 through a half-set mask is erosion of the 255 areas, so one
                    // function serves both operations.
                    image = Mask(h, stride, 2, rng);
                    value = 0;
                    break;
                case 2:  // grey plane, spreading one of its levels
                    image = MakePlane<unsigned char>(w, h, stride, Pattern::kRandom, 0, 15, rng);
                    // The levels run from 0 to 15, so 3 has to overwrite both smaller and larger
                    // samples; a plain minimum or maximum would not match.
                    value = 3;
                    break;
                default:  // one spike
                    image = MakePlane<unsigned char>(w, h, stride, Pattern::kSpike, 10, 200, rng);
                    value = 200;
                    break;
                }
                // The function works in place, so the expected plane has to be computed before the
                // call.
                auto expected = RefSpread(image, w, h, stride, k.kWidth, k.kHeight, value);
                ASSERT_EQ(ErosionDilationFunctionOpt(image.data(), w, h, stride, k.kWidth, k.kHeight, value), 0);
                ASSERT_EQ(image, expected);
                ASSERT_EQ(LiveBlocks(), 0u);
            }
        }
    }
}

TEST(Morphology, SpikeBecomesABlockCutAtTheEdges)
{
    const int w = 20;
    const int h = 12;
    std::vector<unsigned char> image(w * h, 9);
    image[1 * w + 17] = 255;
    ASSERT_EQ(ErosionDilationFunctionOpt(image.data(), w, h, w, 3, 2, 255), 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The spike at (17, 1) would reach columns 14 to 20 and rows -1 to 3; the plane cuts
            // that to columns 14 to 19 and rows 0 to 3. The background of 9 must survive
            // elsewhere.
            bool inside = x >= 14 && y <= 3;
            EXPECT_EQ(image[y * w + x], inside ? 255 : 9) << x << "," << y;
        }
    }
}

TEST(Morphology, PlanesWithoutTheValueOrWithRadiusZeroStay)
{
    std::mt19937 rng(2);
    // The upper limit of 254 keeps 255 out of the plane, so the first call has nothing to spread.
    auto image = MakePlane<unsigned char>(40, 30, 40, Pattern::kRandom, 0, 254, rng);
    auto before = image;
    ASSERT_EQ(ErosionDilationFunctionOpt(image.data(), 40, 30, 40, 5, 5, 255), 0);
    EXPECT_EQ(image, before);
    // The value is taken from the plane, so matches do exist, but with radius 0 each window holds
    // just its own sample.
    ASSERT_EQ(ErosionDilationFunctionOpt(image.data(), 40, 30, 40, 0, 0, image[77]), 0);
    EXPECT_EQ(image, before);
}

// Vertical windows above 255 rows: a column of 256 matching samples must still count (an 8-bit
// count wraps to 0 there).
TEST(Morphology, CountsStayExactForTallWindows)
{
    const int w = 3;
    const int h = 257;
    std::vector<unsigned char> image(w * h, 0);
    for (int y = 0; y < 256; ++y) {
        image[y * w] = 255;  // column 0, rows 0 to 255
    }
    auto expected = RefSpread(image, w, h, w, 1, 128, 255);
    ASSERT_EQ(ErosionDilationFunctionOpt(image.data(), w, h, w, 1, 128, 255), 0);
    // At row 128 the window covers rows 0 to 256, so column 0 contributes exactly 256 matches.
    // Column 1 holds none itself and is set only if that count is seen as nonzero.
    EXPECT_EQ(image[128 * w + 1], 255);
    EXPECT_EQ(image, expected);

    std::mt19937 rng(4);
    const int tw = 40;
    const int th = 600;
    auto tall = Mask(th, tw, 2, rng);
    // Radius 255 needs 511 rows and fits in the 600; the next test has 256 refused. Radius 19
    // needs 39 of the 40 columns.
    for (Radii k : {Radii{3, 200}, Radii{19, 255}, Radii{0, 255}}) {
        auto plane = tall;
        auto want = RefSpread(plane, tw, th, tw, k.kWidth, k.kHeight, 255);
        ASSERT_EQ(ErosionDilationFunctionOpt(plane.data(), tw, th, tw, k.kWidth, k.kHeight, 255), 0);
        EXPECT_EQ(plane, want) << k.kWidth << "," << k.kHeight;
    }
}

TEST(Morphology, RefusesRadiiAndPlanesItCannotTake)
{
    std::vector<unsigned char> image(600 * 600, 4);
    struct Case {
        int width;
        int height;
        int stride;
        int kWidth;
        int kHeight;
        const char* line;
    };
    // Radius 256 on the 600 x 600 plane needs 513 rows, which would fit, so that refusal comes
    // from the radius limit and not from the size.
    const Case cases[] = {
        {20, 20, 20, 256, 1, "Unsupport Radius: kWidth[256] kHeight[1]"},
        {600, 600, 600, 1, 256, "Unsupport Radius: kWidth[1] kHeight[256]"},
        {20, 20, 20, -1, 1, "Unsupport Radius: kWidth[-1] kHeight[1]"},
        {20, 20, 20, 1, -3, "Unsupport Radius: kWidth[1] kHeight[-3]"},
        {10, 20, 20, 5, 1, "Unsupport Radius: kWidth[5] kHeight[1]"},  // width 2 kWidth
        {20, 10, 20, 1, 5, "Unsupport Radius: kWidth[1] kHeight[5]"},
        {20, 20, 19, 1, 1, "Error:Bad Parameter,please check it"},  // stride below width
    };
    for (const Case& c : cases) {
        // Clearing the log for each case ties the expected line to this call rather than an
        // earlier one.
        ClearLog();
        EXPECT_EQ(ErosionDilationFunctionOpt(image.data(), c.width, c.height, c.stride, c.kWidth, c.kHeight, 4), -995);
        EXPECT_TRUE(LogContains(c.line)) << c.line;
    }
    EXPECT_EQ(image, std::vector<unsigned char>(600 * 600, 4));
    ClearLog();
    EXPECT_EQ(ErosionDilationFunctionOpt(nullptr, 20, 20, 20, 1, 1, 4), -995);
    EXPECT_TRUE(LogContains("Error:Bad Parameter,please check it"));
    // Width exactly 2 kWidth + 1 is taken.
    std::vector<unsigned char> narrow(11 * 5, 0);
    narrow[0] = 1;
    // 2 * 5 + 1 = 11 equals the width, one more than the refused case of width 10. The 1 in column
    // 0 spreads to columns 0 to 5.
    ASSERT_EQ(ErosionDilationFunctionOpt(narrow.data(), 11, 5, 11, 5, 0, 1), 0);
    for (int x = 0; x < 11; ++x) {
        EXPECT_EQ(narrow[x], x <= 5 ? 1 : 0) << x;
    }
    {
        // The first allocation fails, so the call must return -1000, log its line and, as checked
        // after this scope, leave no block live.
        ScopedAllocFailure fail(0);
        ClearLog();
        EXPECT_EQ(ErosionDilationFunctionOpt(image.data(), 20, 20, 20, 1, 1, 4), -1000);
        EXPECT_TRUE(LogContains("ErosionDilationFunctionOpt safeNew ERROR!!!"));
    }
    EXPECT_EQ(LiveBlocks(), 0u);
}
