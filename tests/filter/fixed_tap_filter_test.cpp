// The fixed-tap smoothers against scalar runs of their formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "filter/fixed_tap_filter.h"
#include "filter_test_util.h"

using namespace filter_test;

namespace {

// ---- references ----

std::vector<float> RefBinomialF32(const std::vector<float>& src, int w, int h, int stride)
{
    // Rows first into a packed w x h plane, then columns, with the operations in one fixed order:
    // the test compares bits, so an algebraically equal rewrite can fail it. Both w and h must be
    // at least 2, since the border formulas read one neighbour inside the plane.
    std::vector<float> t(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        const float* s = &src[static_cast<size_t>(y) * stride];
        float* o = &t[static_cast<size_t>(y) * w];
        // A missing left neighbour counts as s[0] itself, which gives (3 x s[0] + s[1]) / 4. For
        // samples 2 and 6 that is 12 / 4 = 3.
        o[0] = std::fma(s[0], 3.0f, s[1]) * 0.25f;
        for (int x = 1; x < w - 1; ++x) {
            // Weights 1-2-1 over 4, as half the neighbour sum plus the centre, halved: 1, 2, 5
            // gives (6 x 0.5 + 2) x 0.5 = 2.5. The neighbour sum rounds on its own; std::fma then
            // rounds product and addition together.
            o[x] = std::fma(s[x - 1] + s[x + 1], 0.5f, s[x]) * 0.5f;
        }
        o[w - 1] = std::fma(s[w - 1], 3.0f, s[w - 2]) * 0.25f;
    }
    std::vector<float> out(t.size());
    auto at = [&](int x, int y) { return t[static_cast<size_t>(y) * w + x]; };
    for (int x = 0; x < w; ++x) {
        // The same 3-to-1 border weights as in the rows, but built as (first + second) x 0.5 +
        // first. This rounds at other places than the row form, so the two can't be swapped.
        out[x] = std::fma(at(x, 0) + at(x, 1), 0.5f, at(x, 0)) * 0.5f;
        for (int y = 1; y < h - 1; ++y) {
            out[static_cast<size_t>(y) * w + x] = std::fma(at(x, y - 1) + at(x, y + 1), 0.5f, at(x, y)) * 0.5f;
        }
        // The top row mirrored. With h = 2 the loop above runs zero times and both rows are border
        // rows.
        out[static_cast<size_t>(h - 1) * w + x] = std::fma(at(x, h - 1) + at(x, h - 2), 0.5f, at(x, h - 1)) * 0.5f;
    }
    return out;
}

// Mean of two with halves rounded up: Avg(0, 1) = 1. The sum is an int, so 65535 + 65535 + 1
// doesn't wrap as it would in 16 bits.
int Avg(int a, int b)
{
    return (a + b + 1) >> 1;
}

// Row pass, then column pass, each rounding twice per sample through nested Avg calls. The nesting
// is part of the result: 0, 0, 1 gives Avg(0, Avg(0, 1)) = 1, while a single rounding, (0 + 2 x 0
// + 1 + 2) >> 2, gives 0.
std::vector<uint16_t> RefBinomialU16(const std::vector<uint16_t>& src, int w, int h, int stride)
{
    std::vector<uint16_t> t(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Clamping the index repeats the edge sample, so the borders need no branch of their
            // own: x = 0 takes sample 0 as its left neighbour.
            auto s = [&](int i) { return src[static_cast<size_t>(y) * stride + std::min(std::max(i, 0), w - 1)]; };
            t[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(Avg(s(x), Avg(s(x - 1), s(x + 1))));
        }
    }
    std::vector<uint16_t> out(t.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // t is packed, so its row step is w and not stride.
            auto s = [&](int i) { return t[static_cast<size_t>(std::min(std::max(i, 0), h - 1)) * w + x]; };
            out[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(Avg(s(y), Avg(s(y - 1), s(y + 1))));
        }
    }
    return out;
}

// One 7-tap line: the border outputs fold the outside taps onto the mirrored inside ones and
// truncate; the inner ones round.
std::vector<int> RefGauss7Line(const std::vector<int>& s)
{
    // The taps sum to 1000, the divisor below, so a flat line keeps its value.
    const int taps[7] = {70, 131, 191, 216, 191, 131, 70};
    const int n = static_cast<int>(s.size());
    std::vector<int> out(n);
    for (int x = 0; x < n; ++x) {
        // A line of six samples has no output with all seven taps inside: x >= 3 and x <= 2
        // exclude each other, so each output takes the folded path.
        if (x >= 3 && x <= n - 4) {
            int acc = 500;
            for (int k = -3; k <= 3; ++k) {
                acc += taps[k + 3] * s[x + k];
            }
            out[x] = acc / 1000;
            continue;
        }
        // Folding: a tap at offset k outside the line joins the tap at offset -k.
        int weight[7] = {0};
        // At x = 0 the taps at -3, -2, -1 join those at 3, 2, 1, leaving weights 216, 382, 262,
        // 140, which again sum to 1000. The mirrored slot must lie inside the line, which holds
        // from n = 6 on; with n = 5 and x = 2 both offsets -3 and 3 fall outside.
        for (int k = -3; k <= 3; ++k) {
            int i = x + k;
            int slot = (i < 0 || i >= n) ? -k : k;
            weight[slot + 3] += taps[k + 3];
        }
        int acc = 0;
        for (int k = -3; k <= 3; ++k) {
            // Slots outside the line end with weight 0, and skipping them keeps s[x + k] within
            // bounds.
            if (weight[k + 3] != 0) {
                acc += weight[k + 3] * s[x + k];
            }
        }
        // For non-negative sums both forms truncate alike: 1999 gives 999 / 500 = 1 and 1999 /
        // 1000 = 1.
        out[x] = (x == 0 || x == n - 1) ? (acc / 2) / 500 : acc / 1000;
    }
    return out;
}

// Filters the rows, then the columns of that result. The row results are already whole numbers
// when the columns read them, so the pass order matters. As the weights sum to 1000, the outputs
// stay within 0..255 and the final cast loses nothing.
std::vector<unsigned char> RefGauss7(const std::vector<unsigned char>& image, int w, int h)
{
    std::vector<int> t(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        std::vector<int> line(image.begin() + static_cast<ptrdiff_t>(y) * w, image.begin() + static_cast<ptrdiff_t>(y + 1) * w);
        auto out = RefGauss7Line(line);
        std::copy(out.begin(), out.end(), t.begin() + static_cast<ptrdiff_t>(y) * w);
    }
    std::vector<unsigned char> result(image.size());
    for (int x = 0; x < w; ++x) {
        std::vector<int> line(h);
        for (int y = 0; y < h; ++y) {
            line[y] = t[static_cast<size_t>(y) * w + x];
        }
        auto out = RefGauss7Line(line);
        for (int y = 0; y < h; ++y) {
            result[static_cast<size_t>(y) * w + x] = static_cast<unsigned char>(out[y]);
        }
    }
    return result;
}

const int kSizes[][2] = {{2, 2}, {3, 2}, {2, 5}, {5, 3}, {6, 6}, {7, 6}, {6, 9}, {9, 9}, {16, 10}, {21, 21},
                         {22, 23}, {37, 40}, {64, 16}, {131, 19}};

}  // namespace

TEST(BinomialF32, MatchesItsFormulaBitForBit)
{
    std::mt19937 rng(41);
    for (auto [w, h] : kSizes) {
        for (Pattern pattern : kPatterns) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + PatternName(pattern));
            // Three different strides, so using one plane's stride for another shifts samples and
            // breaks the comparison.
            const int srcStride = w + 3;
            const int dstStride = w + 1;
            const int workStride = w + 5;
            auto src = MakePlane<float>(w, h, srcStride, pattern, -3.0f, 7.0f, rng);
            std::vector<float> dst(static_cast<size_t>(dstStride) * h, -1.0f);
            std::vector<float> work(static_cast<size_t>(workStride) * h);
            auto padding = Padding(dst, w, h, dstStride);
            BinomialFilter3x3F32(src.data(), dst.data(), work.data(), w, h, srcStride, dstStride, workStride);
            auto got = Crop(dst, w, h, dstStride);
            auto expected = RefBinomialF32(src, w, h, srcStride);
            // Comparing bytes also tells -0 from +0, which == on floats treats as equal.
            ASSERT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
            ASSERT_EQ(Padding(dst, w, h, dstStride), padding);
        }
    }
    // Subnormal samples: there (left + right) x 0.5 is inexact, so a separate multiply and add
    // would round twice where the fused form rounds once.
    const int w = 21;
    const int h = 4;
    std::vector<float> src(w * h);
    for (float& v : src) {
        // Multiples of the smallest subnormal, 0 to 7 units. With neighbours summing to 3 and a
        // centre of 1, the fused step rounds 2.5 to 2 and ends at 1; a separate multiply rounds
        // 1.5 to 2, adds up to 3 and ends at 2.
        v = std::numeric_limits<float>::denorm_min() * static_cast<float>(std::uniform_int_distribution<int>(0, 7)(rng));
    }
    std::vector<float> dst(src.size());
    std::vector<float> work(src.size());
    BinomialFilter3x3F32(src.data(), dst.data(), work.data(), w, h, w, w, w);
    auto expected = RefBinomialF32(src, w, h, w);
    EXPECT_EQ(std::memcmp(dst.data(), expected.data(), dst.size() * sizeof(float)), 0);
}

TEST(BinomialU16, MatchesItsFormula)
{
    std::mt19937 rng(43);
    for (auto [w, h] : kSizes) {
        for (Pattern pattern : kPatterns) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + PatternName(pattern));
            const int srcStride = w + 2;
            const int dstStride = w + 9;
            auto src = MakePlane<uint16_t>(w, h, srcStride, pattern, 0, 65535, rng);
            std::vector<uint16_t> dst(static_cast<size_t>(dstStride) * h, 3);
            std::vector<uint16_t> work(static_cast<size_t>(w) * h);
            // Taken before the call, when the padding is still all 3, so a write past a row's
            // width shows up below.
            auto padding = Padding(dst, w, h, dstStride);
            BinomialFilter3x3U16(src.data(), dst.data(), work.data(), w, h, srcStride, dstStride, w);
            ASSERT_EQ(Crop(dst, w, h, dstStride), RefBinomialU16(src, w, h, srcStride));
            ASSERT_EQ(Padding(dst, w, h, dstStride), padding);
        }
    }
}

// The row pass turns 4 into 1, 2, 1: Avg(4, 0) = 2 in the middle and Avg(0, Avg(0, 4)) = 1 beside
// it. The column pass rounds each of these to 1 in three rows. Exact weights would give 1, 0.5 and
// 0.25, so this pins the upward rounding.
TEST(BinomialU16, SpikeOfFourBecomesABlockOfOnes)
{
    std::vector<uint16_t> src(7 * 7, 0);
    src[3 * 7 + 3] = 4;
    std::vector<uint16_t> dst(src.size(), 9);
    std::vector<uint16_t> work(src.size());
    BinomialFilter3x3U16(src.data(), dst.data(), work.data(), 7, 7, 7, 7, 7);
    for (int y = 0; y < 7; ++y) {
        for (int x = 0; x < 7; ++x) {
            bool block = std::abs(x - 3) <= 1 && std::abs(y - 3) <= 1;
            EXPECT_EQ(dst[y * 7 + x], block ? 1 : 0) << x << "," << y;
        }
    }
}

TEST(Gaussian7x7, MatchesItsFormula)
{
    std::mt19937 rng(47);
    const int sizes[][2] = {{6, 6}, {7, 6}, {6, 7}, {8, 9}, {21, 12}, {22, 22}, {23, 6}, {38, 41}, {64, 20}, {131, 9}};
    for (auto [w, h] : sizes) {
        for (Pattern pattern : kPatterns) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + PatternName(pattern));
            auto image = MakePlane<unsigned char>(w, h, w, pattern, 0, 255, rng);
            // The filter overwrites image, so the reference has to run first.
            auto expected = RefGauss7(image, w, h);
            std::vector<unsigned char> work(image.size());
            GaussianFilter7x7U8(image.data(), work.data(), w, h);
            ASSERT_EQ(image, expected);
        }
    }
}

// Inner outputs are (1000 v + 500) / 1000 = v and folded ones 1000 v / 1000 = v, so neither 0 nor
// 255 drifts at the borders or inside.
TEST(Gaussian7x7, ConstantPlanesStayConstant)
{
    for (int v : {0, 1, 128, 254, 255}) {
        std::vector<unsigned char> image(30 * 14, static_cast<unsigned char>(v));
        std::vector<unsigned char> work(image.size());
        GaussianFilter7x7U8(image.data(), work.data(), 30, 14);
        EXPECT_EQ(image, std::vector<unsigned char>(30 * 14, static_cast<unsigned char>(v)));
    }
}

TEST(FixedTap, PlanesTooSmallOrMissingAreLeftUnwritten)
{
    std::vector<float> f(64, 1.0f);
    std::vector<float> fd(64, 2.0f);
    std::vector<float> fw(64);
    BinomialFilter3x3F32(f.data(), fd.data(), fw.data(), 1, 8, 8, 8, 8);
    BinomialFilter3x3F32(f.data(), fd.data(), fw.data(), 8, 1, 8, 8, 8);
    BinomialFilter3x3F32(nullptr, fd.data(), fw.data(), 8, 8, 8, 8, 8);
    BinomialFilter3x3F32(f.data(), fd.data(), nullptr, 8, 8, 8, 8, 8);
    // A destination stride of 7 under a width of 8. The single check on fd covers all five calls,
    // since a write by an earlier one would still be there.
    BinomialFilter3x3F32(f.data(), fd.data(), fw.data(), 8, 8, 8, 7, 8);
    EXPECT_EQ(fd, std::vector<float>(64, 2.0f));
    std::vector<uint16_t> u(64, 1);
    std::vector<uint16_t> ud(64, 2);
    std::vector<uint16_t> uw(64);
    BinomialFilter3x3U16(u.data(), ud.data(), uw.data(), 8, 1, 8, 8, 8);
    BinomialFilter3x3U16(u.data(), nullptr, uw.data(), 8, 8, 8, 8, 8);
    BinomialFilter3x3U16(u.data(), ud.data(), uw.data(), 8, 8, 7, 8, 8);
    EXPECT_EQ(ud, std::vector<uint16_t>(64, 2));
    std::vector<unsigned char> g(64, 5);
    std::vector<unsigned char> gw(64);
    // One odd sample makes the plane uneven. A flat plane comes out of the blur unchanged, so a
    // blur that wrongly ran would go unnoticed.
    g[3] = 200;
    auto before = g;
    GaussianFilter7x7U8(g.data(), gw.data(), 5, 12);
    GaussianFilter7x7U8(g.data(), gw.data(), 12, 5);
    GaussianFilter7x7U8(g.data(), nullptr, 8, 8);
    GaussianFilter7x7U8(nullptr, gw.data(), 8, 8);
    EXPECT_EQ(g, before);
}
