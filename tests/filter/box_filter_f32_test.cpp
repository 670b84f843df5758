// The float box mean: bit-exact against a scalar run of its prefix-sum formula (which fixes
// the order of every single-precision operation), and close to the true clipped mean.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "filter/box_filter_f32.h"
#include "filter_test_util.h"

using namespace filter_test;

namespace {

// Columns first: p holds running sums and d the window sums taken as their differences; then the
// same along each row of d. Single-precision addition depends on its order, so regrouping these
// steps would change the last bits. Needs 2r + 1 <= min(w, h), or y + r runs past the last row.
std::vector<float> RefBoxF32(const std::vector<float>& src, int w, int h, int r)
{
    auto idx = [w](int x, int y) { return static_cast<size_t>(y) * w + x; };
    std::vector<float> p(src.size());
    std::vector<float> d(src.size());
    for (int x = 0; x < w; ++x) {
        p[idx(x, 0)] = src[idx(x, 0)];
        for (int y = 1; y < h; ++y) {
            p[idx(x, y)] = p[idx(x, y - 1)] + src[idx(x, y)];
        }
        for (int y = 0; y < h; ++y) {
            // Row r belongs here: its window starts at row 0, so there is nothing to subtract, and
            // y - r - 1 would be -1.
            if (y <= r) {
                d[idx(x, y)] = p[idx(x, y + r)];
            } else if (y <= h - r - 1) {
                d[idx(x, y)] = p[idx(x, y + r)] - p[idx(x, y - r - 1)];
            } else {
                d[idx(x, y)] = p[idx(x, h - 1)] - p[idx(x, y - r - 1)];
            }
        }
    }
    std::vector<float> out(src.size());
    const int span = 2 * r + 1;
    for (int y = 0; y < h; ++y) {
        // p is reused for the row sums. That is possible because d already holds all that is
        // needed from the column pass.
        p[idx(0, y)] = d[idx(0, y)];
        for (int x = 1; x < w; ++x) {
            p[idx(x, y)] = p[idx(x - 1, y)] + d[idx(x, y)];
        }
        // Counts the rows inside the image. With h = 7 and r = 2 the counts from top to bottom are
        // 3, 4, 5, 5, 5, 4, 3.
        int rows = y < r ? r + 1 + y : (y < h - r ? span : r + h - y);
        float reciprocal = 1.0f / static_cast<float>(rows * span);
        for (int x = 0; x < w; ++x) {
            float sum;
            if (x <= r) {
                sum = p[idx(x + r, y)];
            } else if (x <= w - r - 1) {
                sum = p[idx(x + r, y)] - p[idx(x - r - 1, y)];
            } else {
                sum = p[idx(w - 1, y)] - p[idx(x - r - 1, y)];
            }
            int cols = x < r ? r + 1 + x : (x < w - r ? span : r + w - x);
            // Full-width windows multiply by the row's reciprocal and the clipped ones divide. The
            // two can differ in the last bit, so the choice is part of the formula.
            out[idx(x, y)] = cols == span ? sum * reciprocal : sum / static_cast<float>(rows * cols);
        }
    }
    return out;
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    // Comparing bytes tells 0.0 from -0.0, which == would not. The sizes are compared first so
    // that memcmp stays within both vectors.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

TEST(BoxF32, MatchesItsFormulaBitForBit)
{
    std::mt19937 rng(31);
    const int sizes[][2] = {{1, 1}, {3, 3}, {4, 9}, {9, 4}, {8, 8}, {13, 17}, {16, 16}, {33, 29}, {100, 40}, {257, 7}};
    for (auto [w, h] : sizes) {
        for (int r : {0, 1, 2, 3, 4, 8, 13}) {
            // The window must fit both sides. Radius 13 needs 27 samples, which leaves 33 x 29 and
            // 100 x 40.
            if (2 * r + 1 > std::min(w, h)) {
                continue;
            }
            for (Pattern pattern : kPatterns) {
                for (bool inPlace : {false, true}) {
                    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " r=" + std::to_string(r) + " " +
                                 PatternName(pattern) + (inPlace ? " in place" : ""));
                    auto src = MakePlane<float>(w, h, w, pattern, -100.0f, 1000.0f, rng);
                    auto expected = RefBoxF32(src, w, h, r);
                    std::vector<float> dst = inPlace ? src : std::vector<float>(src.size(), 0.5f);
                    ASSERT_EQ(BoxFilterF32(inPlace ? dst.data() : src.data(), dst.data(), w, h, r), 0);
                    ASSERT_TRUE(SameBits(dst, expected));
                    ASSERT_EQ(LiveBlocks(), 0u);
                    // The direct mean visits up to (2r + 1) x (2r + 1) samples per pixel, so it
                    // runs for the random pattern and small radii; the bit comparison above covers
                    // the rest.
                    if (pattern != Pattern::kRandom || r > 4) {
                        continue;
                    }
                    // Close to the exact clipped mean.
                    for (int y = 0; y < h; ++y) {
                        for (int x = 0; x < w; ++x) {
                            double s = 0;
                            int n = 0;
                            for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy) {
                                for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx) {
                                    s += src[static_cast<size_t>(yy) * w + xx];
                                    ++n;
                                }
                            }
                            // The allowance grows with the height, since rounding errors pile up
                            // in the running column sums and survive the subtraction. For a mean
                            // of 450 and h = 40 it is 0.001 x 451 x 40, about 18.
                            ASSERT_NEAR(dst[static_cast<size_t>(y) * w + x], s / n, 1e-3 * (1 + std::fabs(s / n)) * h);
                        }
                    }
                }
            }
        }
    }
}

TEST(BoxF32, EdgeCases)
{
    // Radius 0 copies; the corner with radius 1 averages its four samples.
    std::vector<float> src = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<float> dst(9);
    ASSERT_EQ(BoxFilterF32(src.data(), dst.data(), 3, 3, 0), 0);
    EXPECT_EQ(dst, src);
    ASSERT_EQ(BoxFilterF32(src.data(), dst.data(), 3, 3, 1), 0);
    EXPECT_FLOAT_EQ(dst[0], (1 + 2 + 4 + 5) / 4.0f);
    EXPECT_FLOAT_EQ(dst[4], 5.0f);
    // A constant plane stays constant (powers of two sum exactly).
    std::vector<float> flat(20 * 11, 0.25f);
    std::vector<float> out(flat.size());
    // Radius 5 needs 11 samples, exactly the height, so this is also the largest radius the plane
    // takes.
    ASSERT_EQ(BoxFilterF32(flat.data(), out.data(), 20, 11, 5), 0);
    for (float v : out) {
        // The sums are exact, but the reciprocal of a count such as 121 is not, so the result is
        // compared with a few units of tolerance in the last place.
        EXPECT_FLOAT_EQ(v, 0.25f);
    }
}

TEST(BoxF32, RefusesWhatItCannotTake)
{
    std::vector<float> src(64, 1.0f);
    std::vector<float> dst(64, 2.0f);
    EXPECT_EQ(BoxFilterF32(nullptr, dst.data(), 8, 8, 1), -995);
    EXPECT_EQ(BoxFilterF32(src.data(), nullptr, 8, 8, 1), -995);
    EXPECT_EQ(BoxFilterF32(src.data(), dst.data(), 8, 8, -1), -995);
    EXPECT_EQ(BoxFilterF32(src.data(), dst.data(), 8, 8, 4), -995);  // width 2r
    // Here the height decides: radius 3 needs 7 rows and there are 6.
    EXPECT_EQ(BoxFilterF32(src.data(), dst.data(), 8, 6, 3), -995);
    // 2r + 1 for this radius is beyond a 32-bit int, and the call must still be refused.
    EXPECT_EQ(BoxFilterF32(src.data(), dst.data(), 8, 8, 0x7fffffff), -995);
    // Has to come before the accepted call below, which writes to dst.
    EXPECT_EQ(dst, std::vector<float>(64, 2.0f));
    EXPECT_EQ(BoxFilterF32(src.data(), dst.data(), 7, 7, 3), 0);  // 2r + 1 is taken
    {
        // The parameters are valid, so -1000 can come only from the first allocation failing.
        ScopedAllocFailure fail(0);
        EXPECT_EQ(BoxFilterF32(src.data(), dst.data(), 8, 8, 1), -1000);
    }
    EXPECT_EQ(LiveBlocks(), 0u);
}
