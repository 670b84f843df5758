// Guided filters against brute-force references: the float one against a double-precision
// guided filter, the fixed-point ones against their integer formulas in 64-bit arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "filter/guided_filter.h"
#include "filter_test_util.h"
#include "support/test_support.h"

using namespace filter_test;

namespace {

// Rebuilds the expected output of each guided filter by summing every window directly, with no
// running sums, then compares the filters under test with it. The integer references fit a pair of
// coefficients a and b per window, average both over a second window and apply them to the sample,
// keeping the same truncations and narrowings so results can be compared for equality. The float
// reference follows the same two passes in double and is compared within a tolerance. Further
// tests cover refused parameters, failed allocations and the tags under which work memory is
// taken, relying on the fake pool's shared state.
int Clamp(int v, int lo, int hi)
{
    return std::min(std::max(v, lo), hi);
}

// Sum of f over the replicated (2r + 1)^2 window around (x, y).
int64_t WindowSum(int x, int y, int w, int h, int r, const std::function<int64_t(int, int)>& f)
{
    int64_t sum = 0;
    for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
            // Clamping the coordinates repeats edge samples, so the sum has (2r + 1)^2 terms even
            // at a border and callers can divide by a constant. With r = 1 at (0, 0), the corner
            // sample is counted four times.
            sum += f(Clamp(x + dx, 0, w - 1), Clamp(y + dy, 0, h - 1));
        }
    }
    return sum;
}

// The source is centred on zero before the fit and shifted back at the end. Over a flat guide P is
// 0, so a is 0 and b carries the mean. For a flat source of 100 and r = 1, p is -28, m is -252, b
// is -252 * 1024 / 9 / 255 = -112, and (255 * -112) >> 10 = -28 brings back 100.
std::vector<unsigned char> RefGuidedU8(const std::vector<unsigned char>& guide, const std::vector<unsigned char>& src,
                                       int w, int h, int s, int r, float eps)
{
    const int64_t k = static_cast<int64_t>(2 * r + 1) * (2 * r + 1);
    // eps is squared here and truncated to units of 1/16384, so 0.1 gives 163. An eps below 1/128
    // would give 0 and add nothing to Q.
    const int64_t e0 = static_cast<int64_t>(eps * eps * 16384.0f);
    auto I = [&](int x, int y) { return static_cast<int64_t>(guide[y * s + x]); };
    auto p = [&](int x, int y) { return static_cast<int64_t>(src[y * s + x]) - 128; };
    // The coefficient planes are packed with row length w, while guide, src and out use stride s;
    // mixing up the two indexings would read the wrong rows.
    std::vector<int64_t> a(w * h), b(w * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int64_t n = WindowSum(x, y, w, h, r, I);
            const int64_t m = WindowSum(x, y, w, h, r, p);
            const int64_t o = WindowSum(x, y, w, h, r, [&](int u, int v) { return I(u, v) * I(u, v); });
            const int64_t l = WindowSum(x, y, w, h, r, [&](int u, int v) { return I(u, v) * p(u, v); });
            // P is k^2 times the window's covariance of guide and source, and Q is k^2 times the
            // guide's variance. Leaving out the division by k keeps both exact integers.
            int64_t P = k * l - n * m;
            int64_t Q = k * o - n * n;
            if (r == 1) {
                P *= 256;
                Q += (k * k * e0 * 65025) >> 14;
            } else if (r == 2) {
                P *= 32;
                // Shifting before the last multiplication by k is part of the formula. With k = 25
                // and e0 = 163 it gives 16172 * 25 = 404300, whereas shifting the full product
                // would give 404322.
                Q += k * ((k * e0 * 65025) >> 14);
            } else {
                Q += 4 * k * k * e0;
            }
            // Q is 0 when the guide is flat in the window and e0 is 0, which would otherwise
            // divide by zero. The division truncates toward zero and the cast keeps 16 bits.
            const int64_t av = static_cast<int16_t>(Q == 0 ? 0 : P / Q);
            a[y * w + x] = av;
            b[y * w + x] = static_cast<int16_t>((m * 1024 - n * av) / k / 255);
        }
    }
    // Starting from a copy of src leaves the source's bytes in the padding between w and s, so
    // whole buffers can be compared when the filter runs in place.
    std::vector<unsigned char> out(src);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int64_t sa = WindowSum(x, y, w, h, r, [&](int u, int v) { return a[v * w + u]; });
            const int64_t sb = WindowSum(x, y, w, h, r, [&](int u, int v) { return b[v * w + u]; });
            // The shift rounds down, unlike the division by k before it, which truncates toward
            // zero. Replacing one by the other changes negative results.
            const int64_t q = static_cast<int16_t>(((255 * sb + I(x, y) * sa) / k) >> 10);
            out[y * s + x] = static_cast<unsigned char>(Clamp(static_cast<int>(q), -128, 127) + 128);
        }
    }
    return out;
}

// negatives: counts the outputs whose value before clamping is below 0.
std::vector<uint16_t> RefSelfU16(const std::vector<uint16_t>& src, int w, int h, int s, int bits, int r, double eps,
                                 int* negatives = nullptr)
{
    // Statistics are taken on at most 12 bits. At 14 bits samples are shifted right by 2, while at
    // 12 bits or fewer they are used as they are.
    const int m = std::min(bits, 12);
    const int64_t e = (int64_t{1} << m) - 1;
    const int64_t count = static_cast<int64_t>(2 * r + 1) * (2 * r + 1);
    auto v = [&](int x, int y) { return std::min<int64_t>(src[y * s + x] >> (bits - m), e); };
    const float ie = static_cast<float>(count * e);
    // The regularisation is computed in float and then truncated, so the order and precision of
    // these products matter. For 12 bits, r = 1 and eps = 1e-9, ie is 36855 and bigR becomes 1.
    const uint64_t bigR = static_cast<uint64_t>(ie * ie * static_cast<float>(eps));
    // The divisor also undoes the depth reduction. For a flat 14-bit plane of 10000 with r = 1, v
    // is 2500, hs is 22500 and j is 9 << 8 = 2304, so b is 1024 * 22500 / 2304 = 10000, back at
    // full depth.
    const int64_t j = count << (m - bits + 10);
    std::vector<int64_t> a(w * h), b(w * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int64_t hs = WindowSum(x, y, w, h, r, v);
            const int64_t g = WindowSum(x, y, w, h, r, [&](int p, int q) { return v(p, q) * v(p, q); });
            const uint64_t u = static_cast<uint64_t>(count * g - hs * hs);
            // Dividing the denominator by 256 here and multiplying u by 4 below gives a in units
            // of 1/1024. Sums up to 255 use 1, which also avoids a zero divisor.
            const uint64_t d = u + bigR > 255 ? (u + bigR) >> 8 : 1;
            // The truncated d can push a past 1024: u = 510 with bigR = 1 gives d = 1 and a =
            // 2040. It stays below 2048, so the cast loses nothing.
            const int64_t av = static_cast<uint16_t>(4 * u / d);
            a[y * w + x] = av;
            // The arithmetic is signed because b turns negative once a exceeds 1024. Four samples
            // of 6 and five of 0 at 12 bits, with bigR = 1, give hs = 24, u = 720, d = 2, a = 1440
            // and b = -416 * 24 / 9216 = -1.
            b[y * w + x] = static_cast<int16_t>((1024 - av) * hs / j);
        }
    }
    // The box means: rounded over replicated windows below r = 5, else truncated over clipped ones.
    auto mean = [&](const std::vector<int64_t>& plane, int x, int y) -> int64_t {
        if (r < 5) {
            const int64_t sum = WindowSum(x, y, w, h, r, [&](int p, int q) { return plane[q * w + p]; });
            // Division truncates toward zero and sums of b can be negative, so a floor division or
            // a shift would not give the same means.
            return (sum + count / 2) / count;
        }
        int64_t sum = 0, n = 0;
        for (int q = std::max(0, y - r); q <= std::min(h - 1, y + r); ++q) {
            for (int p = std::max(0, x - r); p <= std::min(w - 1, x + r); ++p) {
                sum += plane[q * w + p];
                ++n;
            }
        }
        return sum / n;
    };
    std::vector<uint16_t> out(src);
    const int64_t top = (int64_t{1} << bits) - 1;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The averaged a is applied to the full-depth sample, not to the reduced v, so low
            // bits dropped from the statistics still influence the output.
            const int64_t value = mean(b, x, y) + mean(a, x, y) * src[y * s + x] / 1024;
            if (negatives != nullptr && value < 0) {
                ++*negatives;
            }
            out[y * s + x] = static_cast<uint16_t>(std::min(std::max<int64_t>(value, 0), top));
        }
    }
    return out;
}

// A plane with edges and texture: two flat halves of different levels plus noise.
template <typename T>
std::vector<T> EdgePlane(int w, int h, int s, T lo, T hi, int noise, std::mt19937& rng)
{
    // Padding columns stay 0 because only the first w samples of each row are filled.
    std::vector<T> plane(static_cast<size_t>(s) * h, 0);
    std::uniform_int_distribution<int> jitter(-noise, noise);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int base = x < w / 2 ? lo : hi;
            // Clamping to lo and hi cuts off half of the noise: jitter below lo on the left, or
            // above hi on the right, collapses to the level itself. Each half thus mixes exactly
            // flat samples with textured ones.
            plane[y * s + x] = static_cast<T>(Clamp(base + jitter(rng), lo, hi));
        }
    }
    return plane;
}

// The radii 1, 2 and 5 reach the three regularisation branches of the reference, and a stride of
// 27 for a width of 23 exposes any mix-up of the two.
TEST(GuidedFilterU8Test, EqualsItsIntegerFormulas)
{
    std::mt19937 rng(3);
    const int w = 23, h = 17, s = 27;
    for (int r : {1, 2, 5}) {
        for (float eps : {0.1f, 0.5f, 1.0f}) {
            auto src = EdgePlane<unsigned char>(w, h, s, 20, 230, 40, rng);
            auto guide = EdgePlane<unsigned char>(w, h, s, 0, 255, 90, rng);
            const auto expected = RefGuidedU8(guide, src, w, h, s, r, eps);
            // Copying src gives dst the same padding as inPlace below, so those two buffers can be
            // compared whole.
            std::vector<unsigned char> dst(src);
            ASSERT_EQ(GuidedFilterU8(dst.data(), guide.data(), src.data(), w, h, s, r, eps), 0);
            EXPECT_EQ(Crop(dst, w, h, s), Crop(expected, w, h, s)) << "r " << r << " eps " << eps;
            // In place over the source, and with the guide the source itself.
            std::vector<unsigned char> inPlace(src);
            ASSERT_EQ(GuidedFilterU8(inPlace.data(), guide.data(), inPlace.data(), w, h, s, r, eps), 0);
            EXPECT_EQ(inPlace, dst);
            // The call overwrites self, so the reference needs an unmodified copy. This comparison
            // includes the padding, which must therefore keep its source values.
            std::vector<unsigned char> self(src), selfCopy(src);
            ASSERT_EQ(GuidedFilterU8(self.data(), self.data(), self.data(), w, h, s, r, eps), 0);
            EXPECT_EQ(self, RefGuidedU8(selfCopy, selfCopy, w, h, s, r, eps));
        }
    }
}

// The plane is 14 wide, so radius 6 passes the half-size limit of 7 and must be refused for its
// own sake. The final call shows that 5 is accepted on the same plane.
TEST(GuidedFilterU8Test, RefusesRadiiItCannotHold)
{
    const int w = 14, h = 30;
    std::vector<unsigned char> src(w * h, 100), dst(w * h, 7);
    const size_t live = LiveBlocks();
    for (int r : {-1, 6, 8}) {
        // Clearing the log for each radius makes every refusal produce its own messages instead of
        // matching those of the previous one.
        ClearLog();
        EXPECT_EQ(GuidedFilterU8(dst.data(), src.data(), src.data(), w, h, w, r, 0.1f), -994) << r;
        EXPECT_TRUE(LogContains("params Error!"));
        EXPECT_TRUE(LogContains("CheckParamsGF error!"));
        EXPECT_TRUE(LogContains("guided_filter failed in GuidedFilterU8"));
    }
    // r above height / 2 on a wide plane.
    std::vector<unsigned char> wide(40 * 6, 100), wideDst(40 * 6, 7);
    // Radius 4 is within the fixed limit, so only the height of 6, which allows at most 3, can
    // cause this refusal.
    EXPECT_EQ(GuidedFilterU8(wideDst.data(), wide.data(), wide.data(), 40, 6, 40, 4, 0.1f), -994);
    EXPECT_EQ(GuidedFilterU8(dst.data(), nullptr, src.data(), w, h, w, 1, 0.1f), -994);
    EXPECT_EQ(dst, std::vector<unsigned char>(w * h, 7));
    EXPECT_EQ(wideDst, std::vector<unsigned char>(40 * 6, 7));
    EXPECT_EQ(LiveBlocks(), live);
    EXPECT_EQ(GuidedFilterU8(dst.data(), src.data(), src.data(), w, h, w, 5, 0.1f), 0);  // 5 <= 14 / 2
}

// The depths lie below, at and above the 12-bit cap on the statistics, and the radii fall on both
// sides of the switch at 5 between the two kinds of box mean. Whole buffers are compared, padding
// included.
TEST(GuidedfilterSelfU16Test, EqualsItsIntegerFormulas)
{
    std::mt19937 rng(8);
    const int w = 21, h = 16, s = 24;
    for (int bits : {10, 12, 14}) {
        const int top = (1 << bits) - 1;
        for (int r : {1, 2, 5}) {
            for (double eps : {0.1, 0.5, 1.0}) {
                auto src = EdgePlane<uint16_t>(w, h, s, static_cast<uint16_t>(top / 10), static_cast<uint16_t>(top),
                                               top / 5, rng);
                const auto expected = RefSelfU16(src, w, h, s, bits, r, eps);
                std::vector<uint16_t> dst(src);
                ASSERT_EQ(GuidedfilterSelfU16(dst.data(), src.data(), w, h, s, bits, r, eps), 0);
                EXPECT_EQ(dst, expected) << "bits " << bits << " r " << r << " eps " << eps;
                std::vector<uint16_t> inPlace(src);
                ASSERT_EQ(GuidedfilterSelfU16(inPlace.data(), inPlace.data(), w, h, s, bits, r, eps), 0);
                EXPECT_EQ(inPlace, dst);
            }
        }
    }
}

TEST(GuidedfilterSelfU16Test, DarkFineTextureDoesNotWrapToWhite)
{
    // Small variances with almost no eps give a above 1024 and b below 0: near-black samples
    // have a negative value, which unsigned arithmetic would turn into the largest one.
    std::mt19937 rng(40);
    const int w = 24, h = 24;
    auto src = MakePlane<uint16_t>(w, h, w, Pattern::kRandom, 0, 6, rng);
    int negatives = 0;
    const auto expected = RefSelfU16(src, w, h, w, 12, 1, 1e-9, &negatives);
    // Without this check the test could pass on input that never produces a negative value,
    // proving nothing about wrapping.
    ASSERT_GT(negatives, 0);
    std::vector<uint16_t> dst(src.size());
    ASSERT_EQ(GuidedfilterSelfU16(dst.data(), src.data(), w, h, w, 12, 1, 1e-9), 0);
    EXPECT_EQ(dst, expected);
    // Samples are at most 6, so a wrapped negative, clamped to the 12-bit maximum of 4095, would
    // far exceed this bound.
    EXPECT_LE(*std::max_element(dst.begin(), dst.end()), 16);
}

TEST(GuidedfilterSelfU16Test, RefusesRadiiAndDepthsItCannotHold)
{
    const int w = 20, h = 20;
    std::vector<uint16_t> src(w * h, 1000), dst(w * h, 7);
    // Each pair breaks one limit while the other value is valid. Radius 8 fits half of the
    // 20-sample sides, so it is refused as a radius and not because of the plane's size.
    for (auto [r, bits] : {std::pair{-1, 12}, std::pair{8, 12}, std::pair{1, 16}, std::pair{1, -1}}) {
        EXPECT_EQ(GuidedfilterSelfU16(dst.data(), src.data(), w, h, w, bits, r, 0.1), -995) << r << " " << bits;
    }
    EXPECT_EQ(dst, std::vector<uint16_t>(w * h, 7));
    // Radius 7, the largest, over the integral path; bits 0 gives zeros.
    ASSERT_EQ(GuidedfilterSelfU16(dst.data(), src.data(), w, h, w, 12, 7, 0.1), 0);
    EXPECT_EQ(dst, RefSelfU16(src, w, h, w, 12, 7, 0.1));
    // dst still holds the radius 7 result, which is 1000 everywhere for this flat source, so zeros
    // can only come from this call writing them.
    ASSERT_EQ(GuidedfilterSelfU16(dst.data(), src.data(), w, h, w, 0, 2, 0.1), 0);
    EXPECT_EQ(dst, std::vector<uint16_t>(w * h, 0));
}

// Means are taken first, then a and b per window, then the means of a and b are applied to the
// guide. Here eps is added to the variance as given, not squared as in the 8-bit reference.
std::vector<double> RefGuidedF(const std::vector<float>& guide, const std::vector<float>& src, int w, int h, int s,
                               int r, float eps)
{
    auto box = [&](const std::vector<double>& plane) {
        std::vector<double> out(plane.size());
        const double v = (2.0 * r + 1) * (2.0 * r + 1);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                double sum = 0;
                for (int dy = -r; dy <= r; ++dy) {
                    for (int dx = -r; dx <= r; ++dx) {
                        sum += plane[Clamp(y + dy, 0, h - 1) * s + Clamp(x + dx, 0, w - 1)];
                    }
                }
                out[y * s + x] = sum / v;
            }
        }
        return out;
    };
    const size_t n = src.size();
    std::vector<double> I(n), p(n), Ip(n), II(n);
    for (size_t i = 0; i < n; ++i) {
        I[i] = guide[i];
        p[i] = src[i];
        Ip[i] = I[i] * p[i];
        II[i] = I[i] * I[i];
    }
    auto mI = box(I), mp = box(p), mIp = box(Ip), mII = box(II);
    std::vector<double> a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
        // Rounding can leave the variance of a flat window slightly below 0; the floor keeps the
        // divisor at eps or more. With variance 0.01, eps 0.01 and a source that is half the
        // guide, a is 0.005 / 0.02 = 0.25.
        a[i] = (mIp[i] - mp[i] * mI[i]) / (std::max(mII[i] - mI[i] * mI[i], 0.0) + eps);
        b[i] = mp[i] - a[i] * mI[i];
    }
    auto ma = box(a), mb = box(b);
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = ma[i] * I[i] + mb[i];
    }
    return out;
}

// Guide and source share the edge position but have independent noise, so a is neither 0 nor 1
// throughout. The tolerance covers float rounding against double.
TEST(GuidedfilterFTest, AgreesWithDoublePrecision)
{
    std::mt19937 rng(21);
    const int w = 26, h = 18, s = 26;
    for (int r : {1, 2, 4}) {
        for (float eps : {0.0001f, 0.01f, 0.2f}) {
            std::vector<float> guide(s * h), src(s * h);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const float edge = x < w / 2 ? 0.2f : 0.8f;
                    guide[y * s + x] = edge + RandomValue(rng, -0.1f, 0.1f);
                    src[y * s + x] = 0.5f * edge + RandomValue(rng, -0.2f, 0.2f);
                }
            }
            const auto expected = RefGuidedF(guide, src, w, h, s, r, eps);
            std::vector<float> dst(src.size());
            ASSERT_EQ(GuidedfilterF(dst.data(), guide.data(), src.data(), w, h, s, r, eps), 0);
            for (size_t i = 0; i < dst.size(); ++i) {
                ASSERT_NEAR(dst[i], expected[i], 1e-4) << "r " << r << " eps " << eps << " at " << i;
            }
            std::vector<float> inPlace(src);
            ASSERT_EQ(GuidedfilterF(inPlace.data(), guide.data(), inPlace.data(), w, h, s, r, eps), 0);
            // The in-place run must match exactly, without a tolerance, since any difference means
            // an input was overwritten before its last read.
            EXPECT_EQ(inPlace, dst);
        }
    }
}

// Each allocation refused in turn: the Part's code, dst untouched, nothing left in the pool.
TEST(GuidedFilterFailureTest, EveryAllocationFailureIsReportedAndFreed)
{
    const int w = 16, h = 12;
    std::mt19937 rng(1);
    auto u8 = MakePlane<unsigned char>(w, h, w, Pattern::kRandom, 0, 255, rng);
    auto u16 = MakePlane<uint16_t>(w, h, w, Pattern::kRandom, 0, 4095, rng);
    auto f32 = MakePlane<float>(w, h, w, Pattern::kRandom, 0.0f, 1.0f, rng);
    // Pairs each call with a check on its own destination, so one loop can drive filters of
    // different sample types.
    struct Case {
        const char* name;
        std::function<int()> run;
        std::function<bool()> untouched;
    };
    std::vector<unsigned char> d8(w * h, 7);
    std::vector<uint16_t> d16(w * h, 7);
    std::vector<float> df(w * h, 7.0f);
    const std::vector<Case> cases = {
        {"GuidedFilterU8", [&] { return GuidedFilterU8(d8.data(), u8.data(), u8.data(), w, h, w, 2, 0.1f); },
         [&] { return d8 == std::vector<unsigned char>(w * h, 7); }},
        {"GuidedfilterSelfU16 r 2",
         [&] { return GuidedfilterSelfU16(d16.data(), u16.data(), w, h, w, 12, 2, 0.1); },
         [&] { return d16 == std::vector<uint16_t>(w * h, 7); }},
        {"GuidedfilterSelfU16 r 5",
         [&] { return GuidedfilterSelfU16(d16.data(), u16.data(), w, h, w, 12, 5, 0.1); },
         [&] { return d16 == std::vector<uint16_t>(w * h, 7); }},
        {"GuidedfilterF", [&] { return GuidedfilterF(df.data(), f32.data(), f32.data(), w, h, w, 1, 0.01f); },
         [&] { return df == std::vector<float>(w * h, 7.0f); }},
    };
    for (const Case& c : cases) {
        // The last run of each case succeeds and overwrites its destination, and two cases share
        // d16, so the fill must be restored before every case.
        std::fill(d8.begin(), d8.end(), 7);
        std::fill(d16.begin(), d16.end(), 7);
        std::fill(df.begin(), df.end(), 7.0f);
        const size_t live = LiveBlocks();
        int granted = 0;
        for (;; ++granted) {
            int ret;
            {
                // The inner braces end the failure injection before the checks below run.
                ScopedAllocFailure fail(granted);
                ret = c.run();
            }
            EXPECT_EQ(LiveBlocks(), live) << c.name << " with " << granted << " allocations";
            // The first success ends the search, after the block count has been checked for that
            // run as well. granted then tells how many allocations had to be allowed.
            if (ret == 0) {
                break;
            }
            EXPECT_EQ(ret, -1000) << c.name << " with " << granted << " allocations";
            EXPECT_TRUE(c.untouched()) << c.name << " with " << granted << " allocations";
            // Bounds the otherwise endless loop if a filter keeps failing.
            ASSERT_LT(granted, 30) << c.name;
        }
        // At least two runs must have failed; a first run that succeeded would mean no refusal was
        // exercised.
        EXPECT_GE(granted, 2) << c.name;
    }
}

TEST(GuidedFilterFailureTest, WorkMemoryIsTaggedByTheStepThatTakesIt)
{
    const int w = 12, h = 10;
    std::vector<unsigned char> u8(w * h, 90), d8(w * h);
    std::vector<uint16_t> u16(w * h, 900), d16(w * h);
    std::vector<float> f(w * h, 0.5f), df(w * h);
    auto tagsOf = [](const std::function<int()>& run) {
        // The tag list is shared and keeps growing across calls, so only entries past this
        // position belong to the run.
        const size_t before = fake_pool::MallocTags().size();
        // This has to be an EXPECT: a failing ASSERT returns without a value, which does not
        // compile in a lambda that returns a vector.
        EXPECT_EQ(run(), 0);
        // Held in one object so that begin and end refer to the same container.
        const auto all = fake_pool::MallocTags();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    };
    using Tags = std::vector<std::string>;
    EXPECT_EQ(tagsOf([&] { return GuidedFilterU8(d8.data(), u8.data(), u8.data(), w, h, w, 1, 0.1f); }),
              (Tags{"GuidedFilterU8", "GuidedFilterU8", "GfMemCore2Mfnr", "GfMemCore2Mfnr", "GfMemCore2Mfnr"}));
    EXPECT_EQ(tagsOf([&] { return GuidedfilterSelfU16(d16.data(), u16.data(), w, h, w, 12, 1, 0.1); }),
              (Tags{"GuidedfilterSelfU16", "GuidedfilterSelfU16", "GuidedfilterSelfU16", "GfCoreSelfU16",
                    "BoxfilterIterImpl", "BoxfilterIterImpl"}));
    // The float filter's tags are counted by name, so their order is left open, unlike the exact
    // sequences required above.
    const Tags floatTags = tagsOf([&] { return GuidedfilterF(df.data(), f.data(), f.data(), w, h, w, 1, 0.1f); });
    EXPECT_EQ(std::count(floatTags.begin(), floatTags.end(), "GuidedfilterF"), 2);
    EXPECT_EQ(std::count(floatTags.begin(), floatTags.end(), "GuidedFilterCoreF"), 5);
    EXPECT_EQ(std::count(floatTags.begin(), floatTags.end(), "BoxfilterIterF"), 6);
}

}  // namespace
