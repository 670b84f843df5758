// Iterated (replicated) and integral (clipped) box means of 16-bit and float planes against
// brute-force window sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "filter/box_filter.h"
#include "filter/box_iter.h"
#include "filter_test_util.h"
#include "support/test_support.h"

using namespace filter_test;

namespace {

int Clamp(int v, int lo, int hi)
{
    return std::min(std::max(v, lo), hi);
}

// Rounded mean over the replicated window, division truncating toward zero.
template <typename T>
std::vector<T> RefReplicated(const std::vector<T>& src, int w, int h, int stride, int r)
{
    // Starting from a copy leaves the source's padding in the result. A test whose destination
    // also starts as a copy can then compare whole buffers and check the padding at the same time.
    std::vector<T> out(src);
    // The divisor does not shrink at the borders, since clamping fills the window with repeated
    // edge samples; 64 bits keep the sum and the rounding term from overflowing.
    const int64_t v = static_cast<int64_t>(2 * r + 1) * (2 * r + 1);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int64_t sum = 0;
            for (int dy = -r; dy <= r; ++dy) {
                for (int dx = -r; dx <= r; ++dx) {
                    sum += src[Clamp(y + dy, 0, h - 1) * stride + Clamp(x + dx, 0, w - 1)];
                }
            }
            out[y * stride + x] = static_cast<T>((sum + v / 2) / v);
        }
    }
    return out;
}

// Truncated mean over the clipped window.
std::vector<int16_t> RefClipped(const std::vector<int16_t>& src, int w, int h, int stride, int r)
{
    // Keeps the source's padding, as RefReplicated does.
    std::vector<int16_t> out(src);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int64_t sum = 0;
            int64_t n = 0;
            // The loop bounds do the clipping and n counts what is left: with r = 1, 4 samples in
            // a corner, 6 on an edge and 9 inside, if the plane is at least 3 x 3.
            for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy) {
                for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx) {
                    sum += src[yy * stride + xx];
                    ++n;
                }
            }
            // No n / 2 is added here, unlike the replicated mean: a sum of 90 over 4 samples gives
            // 22, where rounding would give 23.
            out[y * stride + x] = static_cast<int16_t>(sum / n);
        }
    }
    return out;
}

// A single spike at (0, 0) in a zero plane separates the two border rules clearly: replication
// counts it (r + 1)^2 times over a fixed divisor, clipping counts it once over a smaller one.
std::vector<int16_t> CornerPlane(int w, int h, int16_t corner)
{
    std::vector<int16_t> plane(static_cast<size_t>(w) * h, 0);
    plane[0] = corner;
    return plane;
}

TEST(BoxIterTest, ConstantPlaneThroughBothSignedPaths)
{
    // Non-negative: the rounding term pulls a negative mean toward zero.
    for (int16_t value : {int16_t{0}, int16_t{777}, int16_t{32767}}) {
        const int w = 13, h = 9, stride = 16;
        std::vector<int16_t> src(static_cast<size_t>(stride) * h, value);
        std::vector<int16_t> iter(src.size(), 1), integral(src.size(), 1);
        // The integral path gets its work space from the caller, one 32-bit sum for each source
        // sample, padding included.
        std::vector<int32_t> sums(src.size());
        ASSERT_EQ(BoxfilterIterImpl(src.data(), iter.data(), w, h, stride, 1), 0);
        BoxfilterIntegralS16(src.data(), integral.data(), sums.data(), w, h, stride, 1);
        // For v >= 0, (9v + 4) / 9 is v again. A plane of -1 would give (-9 + 4) / 9 = 0 on the
        // iterated path, so it could not be compared with its source.
        EXPECT_EQ(Crop(iter, w, h, stride), Crop(src, w, h, stride)) << value;
        EXPECT_EQ(Crop(integral, w, h, stride), Crop(src, w, h, stride)) << value;
    }
}

TEST(BoxIterTest, CornerSampleIsReplicatedOrClipped)
{
    const int w = 6, h = 5;
    auto src = CornerPlane(w, h, 90);
    std::vector<int16_t> iter(src.size()), integral(src.size());
    std::vector<int32_t> sums(src.size());
    ASSERT_EQ(BoxfilterIterImpl(src.data(), iter.data(), w, h, w, 1), 0);
    BoxfilterIntegralS16(src.data(), integral.data(), sums.data(), w, h, w, 1);
    EXPECT_EQ(iter[0], 40);      // (4 x 90 + 4) / 9
    EXPECT_EQ(integral[0], 22);  // 90 / 4
}

TEST(BoxIterTest, MeansEqualTheirWindowDefinitions)
{
    std::mt19937 rng(11);
    struct Case {
        int w, h, stride, r;
    };
    // The cases include windows wider than the plane (1 x 1 with r = 2, 5 x 19 with r = 6), packed
    // and padded rows, and radius 0, where both means equal the source.
    for (Case c : {Case{1, 1, 1, 2}, Case{7, 3, 9, 1}, Case{17, 11, 20, 3}, Case{5, 19, 5, 6}, Case{33, 8, 40, 0}}) {
        auto src = MakePlane<int16_t>(c.w, c.h, c.stride, Pattern::kRandom, -32768, 32767, rng);
        // Destinations start as copies of the source, so the whole-buffer comparisons below also
        // require the padding to stay as it was.
        std::vector<int16_t> iter(src), integral(src);
        std::vector<int32_t> sums(src.size());
        ASSERT_EQ(BoxfilterIterImpl(src.data(), iter.data(), c.w, c.h, c.stride, c.r), 0);
        BoxfilterIntegralS16(src.data(), integral.data(), sums.data(), c.w, c.h, c.stride, c.r);
        EXPECT_EQ(iter, RefReplicated(src, c.w, c.h, c.stride, c.r)) << c.w << "x" << c.h << " r " << c.r;
        EXPECT_EQ(integral, RefClipped(src, c.w, c.h, c.stride, c.r)) << c.w << "x" << c.h << " r " << c.r;

        auto u16 = MakePlane<uint16_t>(c.w, c.h, c.stride, Pattern::kRandom, 0, 65535, rng);
        std::vector<uint16_t> a(u16), b(u16), inPlace(u16);
        ASSERT_EQ(BoxfilterIterU16(u16.data(), a.data(), c.w, c.h, c.stride, c.r), 0);
        // The last argument differs between these two calls, 16383 and then 0, and neither matches
        // the data's real maximum; the result must be the replicated mean both times. A null sum
        // buffer is accepted.
        ASSERT_EQ(BoxfilterU16(u16.data(), b.data(), nullptr, c.w, c.h, c.stride, c.r, 16383), 0);
        ASSERT_EQ(BoxfilterU16(inPlace.data(), inPlace.data(), nullptr, c.w, c.h, c.stride, c.r, 0), 0);
        const auto expected = RefReplicated(u16, c.w, c.h, c.stride, c.r);
        EXPECT_EQ(a, expected);
        EXPECT_EQ(b, expected);
        EXPECT_EQ(inPlace, expected);
    }
}

TEST(BoxIterTest, IntegralWindowsStayExactWhenThePrefixSumsWrap)
{
    // 256 x 256 x 32767 exceeds 2^31: the prefix sums wrap, every window difference does not.
    const int n = 256;
    std::vector<int16_t> src(static_cast<size_t>(n) * n, 32767);
    // One different sample in the last corner keeps the answer from being constant: its own
    // clipped window gives (8 x 32767 - 32768) / 9 = 25485.
    src[static_cast<size_t>(n) * n - 1] = -32768;
    std::vector<int16_t> dst(src.size());
    std::vector<int32_t> sums(src.size());
    BoxfilterIntegralS16(src.data(), dst.data(), sums.data(), n, n, n, 2);
    EXPECT_EQ(dst, RefClipped(src, n, n, n, 2));
}

// Which path BoxfilterS16 took, told apart on a corner spike.
TEST(BoxIterTest, SignedMemberPicksItsPath)
{
    const int w = 24, h = 20;
    auto src = CornerPlane(w, h, 900);
    const auto iterated5 = RefReplicated(src, w, h, w, 5);
    const auto clipped5 = RefClipped(src, w, h, w, 5);
    // Guards the test itself: if both means agreed, the output could not tell which path ran. At
    // the corner they are (36 x 900 + 60) / 121 = 268 and 900 / 36 = 25.
    ASSERT_NE(iterated5, clipped5);
    std::vector<int32_t> sums(src.size());
    std::vector<int16_t> dst(src.size());
    struct Case {
        int r;
        bool buffer;
        int maxValue;
        bool integral;
    };
    // The integral path needs three things at once: a radius of at least 5, a sum buffer, and
    // width x height x maxValue below 2^31. With 1 << 23 the product is 4026531840, which as a
    // signed 32-bit value would turn negative and seem small; (1 << 22) + 1 gives 2013266400 and
    // still qualifies.
    const Case cases[] = {
        {4, true, 1, false},  {5, true, 1023, true}, {5, false, 1023, false},
        // 24 x 20 x 2^23 is above 2^31; its 32-bit product would wrap below.
        {5, true, 1 << 23, false}, {5, true, (1 << 22) + 1, true}, {9, true, 4095, true},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(BoxfilterS16(src.data(), dst.data(), c.buffer ? sums.data() : nullptr, w, h, w, c.r, c.maxValue), 0);
        EXPECT_EQ(dst, c.integral ? RefClipped(src, w, h, w, c.r) : RefReplicated(src, w, h, w, c.r))
            << "r " << c.r << " maxValue " << c.maxValue;
    }
}

TEST(BoxIterTest, FloatMeanAgainstDoubleReference)
{
    std::mt19937 rng(5);
    const int w = 19, h = 14, stride = 23;
    auto src = MakePlane<float>(w, h, stride, Pattern::kRandom, -3.0f, 1000.0f, rng);
    for (int r : {0, 1, 3, 8}) {
        // The separate destination is filled with -1 so that its padding can be checked after the
        // run; the in-place one has to start as the source.
        std::vector<float> dst(src.size(), -1.0f), inPlace(src);
        ClearLog();
        ASSERT_EQ(BoxfilterIterF(src.data(), dst.data(), w, h, stride, r), 0);
        EXPECT_TRUE(LogContains("BoxfilterIterF  use new boxfilterIterF"));
        ASSERT_EQ(BoxfilterIterF(inPlace.data(), inPlace.data(), w, h, stride, r), 0);
        // Compared exactly, not within a tolerance: running in place must not change the
        // arithmetic.
        EXPECT_EQ(Crop(inPlace, w, h, stride), Crop(dst, w, h, stride));
        const double v = (2.0 * r + 1) * (2.0 * r + 1);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                double sum = 0;
                for (int dy = -r; dy <= r; ++dy) {
                    for (int dx = -r; dx <= r; ++dx) {
                        sum += src[Clamp(y + dy, 0, h - 1) * stride + Clamp(x + dx, 0, w - 1)];
                    }
                }
                const double ref = sum / v;
                // The tolerance is relative for means above 1 and absolute below: a mean of 500
                // may be off by 0.005, one near zero by 0.00001.
                EXPECT_NEAR(dst[y * stride + x], ref, 1e-5 * std::max(1.0, std::fabs(ref))) << x << "," << y;
            }
        }
        EXPECT_EQ(Padding(dst, w, h, stride), std::vector<float>((stride - w) * h, -1.0f));
    }
    // A negative radius is not an error for the float member: it returns 0 and clears the plane,
    // where the 16-bit BoxfilterIterS16 answers -995. Starting from a copy of src shows that the
    // zeros are really written.
    std::vector<float> zeros(src);
    ASSERT_EQ(BoxfilterIterF(src.data(), zeros.data(), w, h, stride, -1), 0);
    EXPECT_EQ(Crop(zeros, w, h, stride), std::vector<float>(w * h, 0.0f));
}

TEST(BoxIterTest, FailuresLogTheirLinesAndLeakNothing)
{
    const int w = 8, h = 6;
    std::vector<int16_t> s16(w * h, 3), d16(w * h, 7);
    std::vector<uint16_t> u16(w * h, 3), e16(w * h, 7);
    std::vector<float> f(w * h, 1.0f), g(w * h, 7.0f);
    // The count is compared with this starting value, not with zero, so blocks held from before do
    // not matter.
    const size_t live = LiveBlocks();
    {
        ScopedAllocFailure fail(0);
        ClearLog();
        // Without a sum buffer the call takes the iterated path, which needs a pool block. The
        // inner function logs its failure, the outer one adds its own line and passes -1000 on.
        EXPECT_EQ(BoxfilterS16(s16.data(), d16.data(), nullptr, w, h, w, 1, 10), -1000);
        EXPECT_TRUE(LogContains("]  BoxfilterIterImpl malloc boxMem failed"));
        EXPECT_TRUE(LogContains("boxfilterIterS16 return error, BoxfilterS16 "));
        ClearLog();
        EXPECT_EQ(BoxfilterU16(u16.data(), e16.data(), nullptr, w, h, w, 1, 10), -1000);
        EXPECT_TRUE(LogContains("]  BoxfilterIterU16 malloc BOXmem failed"));
        EXPECT_TRUE(LogContains("boxfilterIterU16 return error, BoxfilterU16 "));
        ClearLog();
        EXPECT_EQ(BoxfilterIterF(f.data(), g.data(), w, h, w, 1), -1000);
        EXPECT_TRUE(LogContains("BoxfilterIterF  use new boxfilterIterF"));
        EXPECT_TRUE(LogContains(" BoxfilterIterF malloc BOXmem failed"));
    }
    // The replicated members of the other family keep their own lines.
    {
        ScopedAllocFailure fail(0);
        ClearLog();
        EXPECT_EQ(BoxfilterIterS16(s16.data(), d16.data(), w, h, w, 1), -1000);
        EXPECT_TRUE(LogContains("]  BoxfilterIterS16 malloc boxMem failed"));
    }
    // A failed allocation must leave the destinations as they were, still filled with 7.
    EXPECT_EQ(d16, std::vector<int16_t>(w * h, 7));
    EXPECT_EQ(e16, std::vector<uint16_t>(w * h, 7));
    EXPECT_EQ(g, std::vector<float>(w * h, 7.0f));
    EXPECT_EQ(LiveBlocks(), live);
    EXPECT_EQ(BoxfilterIterImpl(nullptr, d16.data(), w, h, w, 1), -995);
    EXPECT_EQ(BoxfilterIterF(f.data(), nullptr, w, h, w, 1), -995);
}

}  // namespace
