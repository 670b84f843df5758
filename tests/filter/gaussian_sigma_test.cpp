// The sigma-built Gaussian blurs: every kLength against the member it must pick (full size) or
// the reduce-blur-enlarge composition (half and quarter size), sizes at the edges, the refusals
// and the failure paths.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "filter/gaussian.h"
#include "filter/gaussian_sigma.h"
#include "filter_test_util.h"
#include "resample/resample.h"
#include "resample/scale_blocks.h"
#include "support/test_support.h"

using namespace filter_test;

namespace {

using Plane = std::vector<unsigned char>;

// Reflects about the edge sample without repeating it: for n = 6, -2 becomes 2 and 6 becomes 4.
// One reflection is enough only while the offset stays within n - 1.
int Mirror(int i, int n)
{
    return i < 0 ? -i : (i > n - 1 ? 2 * (n - 1) - i : i);
}

// The N-tap member on a dense plane: rows then columns, (bias + sum) >> 8 each.
Plane RefMember(const Plane& src, int w, int h, int taps, float sigma)
{
    std::vector<uint16_t> t(taps);
    EXPECT_EQ(GetGaussianKernel(taps, t.data(), sigma), 0);
    const int r = taps / 2;
    // Only the left half and the centre are read, so the full kernel sum is the centre plus twice
    // the rest. Half of it becomes the rounding bias: a sum of 256 gives 128, which makes the
    // shift by 8 round to nearest.
    uint32_t sum = t[r];
    for (int j = 0; j < r; ++j) {
        sum += 2 * t[j];
    }
    const uint32_t bias = sum / 2;
    auto pass = [&](const Plane& in, bool rows) {
        // Each pass writes a fresh plane, so later samples never read values already blurred in
        // the same pass.
        Plane out(in.size());
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                uint32_t acc = bias;
                for (int d = -r; d <= r; ++d) {
                    const int idx = rows ? y * w + Mirror(x + d, w) : Mirror(y + d, h) * w + x;
                    acc += t[r - std::abs(d)] * in[idx];
                }
                out[y * w + x] = static_cast<unsigned char>(acc >> 8);
            }
        }
        return out;
    };
    // Rows go first, and their results are cut to bytes before the columns read them, so swapping
    // the passes can change the result.
    return pass(pass(src, true), false);
}

// What a kLength must give: (scale, taps).
struct Expect {
    // The length as passed by the caller; taps below is the kernel length actually run, at 1 /
    // scale of the size.
    int kLength;
    int scale;
    int taps;
};

Plane RefBlur(const Plane& src, int w, int h, const Expect& e, float sigma)
{
    if (e.scale == 1) {
        return RefMember(src, w, h, e.taps, sigma);
    }
    // Integer division drops the remainder: a 33 x 27 plane at scale 2 becomes 16 x 13.
    const int lw = w / e.scale, lh = h / e.scale;
    Plane low(lw * lh, 0);
    if (e.scale == 2) {
        MeanDownSampleX4U8(src.data(), low.data(), w, h, w, lw);
    } else {
        MeanDownSampleX16U8(src.data(), low.data(), w, h, w, lw);
    }
    // Sigma is halved at scale 4 as well as at scale 2. A sigma of 0 stays 0.
    const Plane blurred = RefMember(low, lw, lh, e.taps, sigma * 0.5f);
    // Starts at 0 because the enlarged plane covers only lw x scale by lh x scale samples;
    // leftover columns and rows keep this 0.
    Plane out(w * h, 0);
    if (e.scale == 2) {
        UpscaleX4U8Blinear(blurred.data(), out.data(), lw, lh, lw, w);
    } else {
        UpscaleX16U8Blinear(blurred.data(), out.data(), lw, lh, lw, w);
    }
    return out;
}

// The rows follow one rule: divide kLength by the scale, raise an even result to the next odd
// number, and use at least 5. So 16 gives 16 / 2 = 8, then 9 taps, and 40 gives 40 / 4 = 10, then
// 11. The scale changes between 13 and 14 and between 27 and 28.
const Expect kTable[] = {
    {-4, 1, 5}, {0, 1, 5},  {1, 1, 5},  {5, 1, 5},   {6, 1, 7},   {7, 1, 7},   {8, 1, 9},  {9, 1, 9},
    {10, 1, 11}, {12, 1, 13}, {13, 1, 13}, {14, 2, 7}, {15, 2, 7}, {16, 2, 9}, {23, 2, 11}, {27, 2, 13},
    {28, 4, 7},  {31, 4, 7},  {39, 4, 9},  {40, 4, 11}, {55, 4, 13},
};

TEST(GaussianSigmaTest, EveryKLengthPicksItsScaleMemberAndSigma)
{
    std::mt19937 rng(17);
    // Both sides are multiples of 4, so no scale leaves an uncovered strip. At scale 4 the plane
    // is 15 x 13, still large enough for 13 taps.
    const int w = 60, h = 52;
    const Plane src = MakePlane<unsigned char>(w, h, w, Pattern::kRandom, 0, 255, rng);
    for (float sigma : {0.0f, 1.3f, 4.0f}) {
        for (const Expect& e : kTable) {
            Plane dst(w * h, 0x33);
            ASSERT_EQ(GaussianBlurU8(src.data(), dst.data(), w, h, e.kLength, sigma), 0) << e.kLength;
            EXPECT_EQ(dst, RefBlur(src, w, h, e, sigma)) << "kLength " << e.kLength << " sigma " << sigma;
        }
    }
    // An even length takes the next odd kernel.
    Plane six(w * h), seven(w * h), eight(w * h), nine(w * h);
    ASSERT_EQ(GaussianBlurU8(src.data(), six.data(), w, h, 6, 1.5f), 0);
    ASSERT_EQ(GaussianBlurU8(src.data(), seven.data(), w, h, 7, 1.5f), 0);
    ASSERT_EQ(GaussianBlurU8(src.data(), eight.data(), w, h, 8, 1.5f), 0);
    ASSERT_EQ(GaussianBlurU8(src.data(), nine.data(), w, h, 9, 1.5f), 0);
    EXPECT_EQ(six, seven);
    EXPECT_EQ(eight, nine);
    // Shows that the two equalities above mean something: neighbouring odd lengths do give
    // different planes here.
    EXPECT_NE(seven, nine);
}

TEST(GaussianSigmaTest, ConstantPlaneIsUnchangedForEveryAcceptedLength)
{
    // 48 rows are the least that length 55 accepts: at scale 4 they become 12, the minimum for 13
    // taps. Both sides divide by 4, so the whole plane is covered and has to stay at 173.
    const int w = 56, h = 48, stride = 61;
    for (int kLength = -2; kLength <= 55; ++kLength) {
        Plane src(stride * h, 173), dst(stride * h, 9);
        ASSERT_EQ(GaussianBlurStride(src.data(), dst.data(), w, h, stride, kLength, 2.0f), 0) << kLength;
        EXPECT_EQ(Crop(dst, w, h, stride), Plane(w * h, 173)) << kLength;
        EXPECT_EQ(Padding(dst, w, h, stride), Plane((stride - w) * h, 9)) << kLength;
    }
}

TEST(GaussianSigmaTest, StridedEntryEqualsTheDenseBlurAndKeepsThePadding)
{
    std::mt19937 rng(23);
    const int w = 61, h = 53, stride = 66;
    // Lengths 3 and 12 run at full size, 21 at half and 44 at quarter size. The 61 x 53 plane
    // divides by neither 2 nor 4, so the cleared strips have to match the packed blur too.
    for (int kLength : {3, 12, 21, 44}) {
        const Plane src = MakePlane<unsigned char>(w, h, stride, Pattern::kRandom, 0, 255, rng);
        Plane dst = MakePlane<unsigned char>(w, h, stride, Pattern::kRandom, 0, 255, rng);
        const Plane padding = Padding(dst, w, h, stride);
        const Plane dense = Crop(src, w, h, stride);
        Plane expected(w * h);
        ASSERT_EQ(GaussianBlurU8(dense.data(), expected.data(), w, h, kLength, 1.7f), 0);
        ASSERT_EQ(GaussianBlurStride(src.data(), dst.data(), w, h, stride, kLength, 1.7f), 0);
        EXPECT_EQ(Crop(dst, w, h, stride), expected) << kLength;
        EXPECT_EQ(Padding(dst, w, h, stride), padding) << kLength;
    }
}

TEST(GaussianSigmaTest, ReducedSizesKeepTheClearedZeroOutsideTheEnlargedArea)
{
    std::mt19937 rng(31);
    struct Case {
        int w, h, kLength, scale, taps;
    };
    // Odd sizes at scale 2; sizes that are not multiples of 4 at scale 4.
    for (Case c : {Case{33, 27, 20, 2, 11}, Case{29, 30, 14, 2, 7}, Case{46, 43, 40, 4, 11}, Case{51, 49, 28, 4, 7}}) {
        const Plane src = MakePlane<unsigned char>(c.w, c.h, c.w, Pattern::kConstant, 0, 200, rng);
        // The 0x77 fill proves that the zeros outside the covered area are written by the call and
        // aren't left over from the start.
        Plane dst(c.w * c.h, 0x77);
        ASSERT_EQ(GaussianBlurBigKernel(src.data(), dst.data(), c.w, c.h, c.kLength, 2.0f), 0);
        // Rounds down to a multiple of the scale: 33 x 27 at scale 2 covers 32 x 26, and 46 x 43
        // at scale 4 covers 44 x 40.
        const int coveredW = c.w / c.scale * c.scale, coveredH = c.h / c.scale * c.scale;
        for (int y = 0; y < c.h; ++y) {
            for (int x = 0; x < c.w; ++x) {
                const bool covered = x < coveredW && y < coveredH;
                ASSERT_EQ(dst[y * c.w + x], covered ? 200 : 0) << c.w << "x" << c.h << " at " << x << "," << y;
            }
        }
        const Plane random = MakePlane<unsigned char>(c.w, c.h, c.w, Pattern::kRandom, 0, 255, rng);
        ASSERT_EQ(GaussianBlurU8(random.data(), dst.data(), c.w, c.h, c.kLength, 2.0f), 0);
        EXPECT_EQ(dst, RefBlur(random, c.w, c.h, Expect{c.kLength, c.scale, c.taps}, 2.0f));
    }
}

// An N-tap member accepts planes from N - 1 samples each way: 4 x 4 for 5 taps, 6 x 6 for 7. That
// is the least size at which the N / 2 outside taps still mirror to a sample inside, with one to
// spare.
TEST(GaussianSigmaTest, SmallestPlanesOfTheFiveAndSevenTapMembers)
{
    std::mt19937 rng(3);
    for (auto [taps, n] : {std::pair{5, 4}, std::pair{7, 6}}) {
        const Plane src = MakePlane<unsigned char>(n, n, n, Pattern::kRandom, 0, 255, rng);
        Plane dst(n * n), buf(n * n);
        auto member = taps == 5 ? GaussianBlur5x5U8 : GaussianBlur7x7U8;
        ASSERT_EQ(member(src.data(), dst.data(), buf.data(), n, n, n, n, taps, 1.1f), 0);
        EXPECT_EQ(dst, RefMember(src, n, n, taps, 1.1f)) << taps;
        Plane small(src.begin(), src.begin() + (n - 1) * (n - 1)), out((n - 1) * (n - 1), 7);
        // Called directly, a member answers a plane that is too small with -995; the entry points
        // that choose a member answer the same condition with -999.
        EXPECT_EQ(member(small.data(), out.data(), buf.data(), n - 1, n - 1, n - 1, n - 1, taps, 1.1f), -995);
        EXPECT_EQ(out, Plane((n - 1) * (n - 1), 7));
    }
}

TEST(GaussianSigmaTest, RefusalsOfTheDirectCalls)
{
    const int w = 64, h = 64;
    Plane src(w * h, 50), dst(w * h, 7), buf(w * h);
    struct Case {
        const char* what;
        std::function<int()> run;
        const char* line;
    };
    // The lambdas hold the planes by reference, which works because they run inside this test. The
    // lengths sit just past the limits: the small kernel ends at 13, and the big one takes 14 to
    // 55. A null line means that only the return code is checked.
    const std::vector<Case> cases = {
        {"small 14", [&] { return GaussianBlurSmallKernel(src.data(), dst.data(), w, h, 14, 1.0f); },
         "kernel size is out of range!"},
        {"big 13", [&] { return GaussianBlurBigKernel(src.data(), dst.data(), w, h, 13, 1.0f); },
         "kernel size is too small or too large!"},
        {"big 56", [&] { return GaussianBlurBigKernel(src.data(), dst.data(), w, h, 56, 1.0f); },
         "kernel size is too small or too large!"},
        {"5x5 with 6", [&] { return GaussianBlur5x5U8(src.data(), dst.data(), buf.data(), w, h, w, w, 6, 1.0f); },
         "kernel length should be <= 5!"},
        {"NxN 14", [&] { return GaussianBlurNxNU8(src.data(), dst.data(), buf.data(), w, h, w, w, 14, 1.0f); },
         nullptr},
        {"U8 56", [&] { return GaussianBlurU8(src.data(), dst.data(), w, h, 56, 1.0f); },
         "kernel size is too small or too large!"},
    };
    for (const Case& c : cases) {
        ClearLog();
        EXPECT_EQ(c.run(), -999) << c.what;
        if (c.line != nullptr) {
            EXPECT_TRUE(LogContains(c.line)) << c.what;
        }
    }
    // Through the strided entry: the blur's refusal is reported and dst is untouched.
    ClearLog();
    const size_t live = LiveBlocks();
    EXPECT_EQ(GaussianBlurStride(src.data(), dst.data(), w, h, w, 56, 1.0f), -999);
    EXPECT_TRUE(LogContains("kernel size is too small or too large!"));
    EXPECT_TRUE(LogContains("return error,ret:-999"));
    // All the direct calls above that passed dst used this same plane, so the check covers their
    // refusals as well.
    EXPECT_EQ(dst, Plane(w * h, 7));
    EXPECT_EQ(LiveBlocks(), live);
}

TEST(GaussianSigmaTest, PlanesBelowTheMemberMinimumAreRefusedBeforeAllocating)
{
    struct Case {
        int w, h, kLength;
    };
    // Full size: N - 1 either way; reduced: N - 1 at w / s x h / s.
    const Case refused[] = {{11, 40, 12}, {40, 5, 6}, {3, 3, 1}, {23, 40, 27}, {47, 60, 55}, {40, 23, 28}};
    for (Case c : refused) {
        Plane src(c.w * c.h, 50), dst(c.w * c.h, 7);
        ScopedAllocFailure fail(0);  // a refusal after allocating would give -1000
        EXPECT_EQ(GaussianBlurStride(src.data(), dst.data(), c.w, c.h, c.w, c.kLength, 1.0f), -999) << c.kLength;
        EXPECT_EQ(GaussianBlurU8(src.data(), dst.data(), c.w, c.h, c.kLength, 1.0f), -999) << c.kLength;
        // The same split that the general entry makes: lengths above 13 belong to the reduced
        // path.
        auto direct = c.kLength > 13 ? GaussianBlurBigKernel : GaussianBlurSmallKernel;
        EXPECT_EQ(direct(src.data(), dst.data(), c.w, c.h, c.kLength, 1.0f), -999) << c.kLength;
        EXPECT_EQ(dst, Plane(c.w * c.h, 7));
    }
    // The same limits met exactly: 24 / 2 = 12 and 48 / 4 = 12 for 13 taps, 24 / 4 = 6 for 7. The
    // sides are multiples of the scale, so the flat 50 has to fill the whole plane.
    const Case accepted[] = {{12, 12, 12}, {4, 4, 5}, {24, 24, 27}, {48, 48, 55}, {24, 24, 28}};
    for (Case c : accepted) {
        Plane src(c.w * c.h, 50), dst(c.w * c.h, 7);
        EXPECT_EQ(GaussianBlurStride(src.data(), dst.data(), c.w, c.h, c.w, c.kLength, 1.0f), 0) << c.kLength;
        EXPECT_EQ(dst, Plane(c.w * c.h, 50)) << c.kLength;
    }
    Plane p(16, 1);
    EXPECT_EQ(GaussianBlurStride(nullptr, p.data(), 4, 4, 4, 5, 1.0f), -995);
    // A stride of 3 under a width of 4 is refused with the same code as a missing plane.
    EXPECT_EQ(GaussianBlurStride(p.data(), p.data(), 4, 4, 3, 5, 1.0f), -995);
}

TEST(GaussianSigmaTest, EveryAllocationFailureIsReportedAndFreed)
{
    std::mt19937 rng(8);
    const int w = 57, h = 52, stride = 60;
    const Plane src = MakePlane<unsigned char>(w, h, stride, Pattern::kRandom, 0, 255, rng);
    for (int kLength : {5, 9, 20, 50}) {
        const size_t live = LiveBlocks();
        int granted = 0;
        // Grants one more allocation each round until the call succeeds, so each allocation in
        // turn is the one that fails. The final value of granted is the number of allocations a
        // successful call needs.
        for (;; ++granted) {
            Plane dst(stride * h, 7);
            int ret;
            {
                ScopedAllocFailure fail(granted);
                ret = GaussianBlurStride(src.data(), dst.data(), w, h, stride, kLength, 1.5f);
            }
            // Checked before the success test, so the successful run has to return its blocks as
            // well.
            EXPECT_EQ(LiveBlocks(), live) << kLength << " with " << granted;
            if (ret == 0) {
                break;
            }
            EXPECT_EQ(ret, -1000) << kLength << " with " << granted;
            EXPECT_EQ(dst, Plane(stride * h, 7)) << kLength << " with " << granted;
            // Stops the loop if the call never succeeds.
            ASSERT_LT(granted, 20);
        }
        // Two planes, the member's work plane or the three reduced ones, and the kernel's array.
        EXPECT_EQ(granted, kLength > 13 ? 6 : 4) << kLength;
    }
}

}  // namespace
