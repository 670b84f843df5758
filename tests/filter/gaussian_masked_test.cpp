// The mask-weighted 9-tap Gaussian blur against its two-pass definition, the fixtures of its
// exclusion rules, the refusals and the vector column pass against its scalar form.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "filter/gaussian.h"
#include "filter/gaussian_masked.h"
#include "filter_test_util.h"
#include "support/test_support.h"

using namespace filter_test;

namespace {

using Plane = std::vector<unsigned char>;

// Reflects about the edge sample without repeating it: for n = 8, -1 becomes 1 and 8 becomes 6. It
// reflects once only, so the offset must not exceed n - 1; with four taps to each side, that takes
// n >= 5.
int Mirror(int i, int n)
{
    return i < 0 ? -i : (i > n - 1 ? 2 * (n - 1) - i : i);
}

std::vector<uint16_t> Taps(float sigma)
{
    std::vector<uint16_t> t(9);
    // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns one.
    EXPECT_EQ(GetGaussianKernel(9, t.data(), sigma), 0);
    return t;
}

uint16_t Tap(const std::vector<uint16_t>& t, int d)
{
    // Reads entries 0 to 4 only, with the centre at t[4], and uses the same tap for d and -d.
    return t[4 - std::abs(d)];
}

// Row pass: weights floor(t x mask / 255); column pass: t where the row result is not 0.
Plane RefMasked(const Plane& src, const Plane& mask, int w, int h, float sigma, Plane* rowPass = nullptr)
{
    const auto t = Taps(sigma);
    Plane work(w * h), out(w * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint32_t acc = 0, s = 0;
            for (int d = -4; d <= 4; ++d) {
                const int p = y * w + Mirror(x + d, w);
                // The floor is applied to each tap before summing, so small mask values can lose a
                // tap completely: a tap of 50 gives 25 under mask 128 and 0 under mask 5.
                const uint32_t weight = Tap(t, d) * mask[p] / 255;
                acc += weight * src[p];
                s += weight;
            }
            // Dividing by the weights really used, with half of them added for rounding, keeps
            // excluded pixels from darkening the mean. With no weight left there is nothing to
            // divide by, and the output is 0.
            work[y * w + x] = s == 0 ? 0 : static_cast<unsigned char>((acc + s / 2) / s);
        }
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint32_t acc = 0, s = 0;
            for (int d = -4; d <= 4; ++d) {
                const unsigned char v = work[Mirror(y + d, h) * w + x];
                // The column pass doesn't look at the mask: a 0 in the row result is the only sign
                // of a miss. A row mean that is truly 0 is therefore left out too.
                const uint32_t weight = v != 0 ? Tap(t, d) : 0;
                acc += weight * v;
                s += weight;
            }
            out[y * w + x] = s == 0 ? 0 : static_cast<unsigned char>((acc + s / 2) / s);
        }
    }
    // Hands out the intermediate plane so that a caller can check the work plane of the core as
    // well as the final output.
    if (rowPass != nullptr) {
        *rowPass = work;
    }
    return out;
}

TEST(GaussianBlurWithMaskTest, EqualsItsTwoPassDefinition)
{
    std::mt19937 rng(19);
    struct Size {
        int w, h;
    };
    for (Size z : {Size{8, 8}, Size{9, 13}, Size{17, 8}, Size{40, 23}}) {
        for (float sigma : {0.0f, 1.2f, 3.0f}) {
            const Plane src = MakePlane<unsigned char>(z.w, z.h, z.w, Pattern::kRandom, 0, 255, rng);
            Plane mask = MakePlane<unsigned char>(z.w, z.h, z.w, Pattern::kRandom, 0, 255, rng);
            // The index moves in steps of 3 and so alternates between even and odd: 0 gets 255, 3
            // gets 0, 6 gets 255. The other entries stay random.
            for (size_t i = 0; i < mask.size(); i += 3) {
                mask[i] = static_cast<unsigned char>(i % 2 ? 0 : 255);  // plenty of exact 0 and 255
            }
            Plane dst(z.w * z.h, 7), work(z.w * z.h), rowPass;
            const Plane expected = RefMasked(src, mask, z.w, z.h, sigma, &rowPass);
            ASSERT_EQ(GaussianBlurWithMask(src.data(), dst.data(), mask.data(), z.w, z.h, 9, sigma), 0);
            EXPECT_EQ(dst, expected) << z.w << "x" << z.h << " sigma " << sigma;
            // The core with strides: the mask shares the source stride.
            const int strideIn = z.w + 5, strideOut = z.w + 2;
            // The source padding is 1 and the mask padding 255, so a padding sample taken for a
            // neighbour would carry full weight and change the result. The 0x42 in the output
            // padding reveals writes past the width.
            Plane srcS(strideIn * z.h, 1), maskS(strideIn * z.h, 255), dstS(strideOut * z.h, 0x42);
            for (int y = 0; y < z.h; ++y) {
                std::copy_n(src.begin() + y * z.w, z.w, srcS.begin() + y * strideIn);
                std::copy_n(mask.begin() + y * z.w, z.w, maskS.begin() + y * strideIn);
            }
            const auto taps = Taps(sigma);
            GaussianBlurWithMaskCore(srcS.data(), dstS.data(), work.data(), maskS.data(), z.w, z.h, strideIn,
                                     strideOut, taps.data());
            // The core leaves its packed row pass in work, so each pass is checked separately and
            // a mismatch shows which one is off.
            EXPECT_EQ(work, rowPass);
            EXPECT_EQ(Crop(dstS, z.w, z.h, strideOut), expected);
            EXPECT_EQ(Padding(dstS, z.w, z.h, strideOut), Plane((strideOut - z.w) * z.h, 0x42));
        }
    }
}

// Under mask 255 the weight t x 255 / 255 is t itself. Samples of at least 1 give row means of at
// least 1, so the column pass drops none either. Both passes then divide by the full kernel sum,
// and the result has to match the unmasked blur. A lower bound of 0 would break this.
TEST(GaussianBlurWithMaskTest, FullMaskOverZeroFreeSourceIsThePlainBlur)
{
    std::mt19937 rng(2);
    const int w = 31, h = 19;
    const Plane src = MakePlane<unsigned char>(w, h, w, Pattern::kRandom, 1, 255, rng);
    const Plane mask(w * h, 255);
    Plane dst(w * h), plain(w * h), tmp(w * h);
    ASSERT_EQ(GaussianBlurWithMask(src.data(), dst.data(), mask.data(), w, h, 9, 1.8f), 0);
    ASSERT_EQ(GaussianBlur9x9U8(src.data(), plain.data(), tmp.data(), w, h, w, w, 9, 1.8f), 0);
    EXPECT_EQ(dst, plain);
}

TEST(GaussianBlurWithMaskTest, ExcludedPixelsNeitherDarkenNorBrighten)
{
    const int w = 12, h = 10;
    std::mt19937 rng(5);
    const Plane src = MakePlane<unsigned char>(w, h, w, Pattern::kRandom, 1, 255, rng);
    Plane dst(w * h, 7);
    // Mask 0 and mask 1 everywhere: every tap weight floors to 0.
    for (unsigned char m : {0, 1}) {
        // The destination starts at 7 and the second round starts from zeros, so it is the first
        // round that proves the zeros are written.
        const Plane mask(w * h, m);
        ASSERT_EQ(GaussianBlurWithMask(src.data(), dst.data(), mask.data(), w, h, 8, 1.0f), 0);
        EXPECT_EQ(dst, Plane(w * h, 0)) << int(m);
    }
    // A flat 100 with one masked-out row: the row pass gives 0 there, which the column pass
    // leaves out, so every output stays 100. A dark sample under mask 255 does pull its row down.
    Plane flat(w * h, 100), mask(w * h, 255);
    for (int x = 0; x < w; ++x) {
        // All taps of row 4 lie in that same row, so each of its row sums has weight 0. The rows
        // above and below stay at 100 and alone feed the columns.
        mask[4 * w + x] = 0;
    }
    ASSERT_EQ(GaussianBlurWithMask(flat.data(), dst.data(), mask.data(), w, h, 9, 1.0f), 0);
    EXPECT_EQ(dst, Plane(w * h, 100));
    flat[6 * w + 6] = 0;
    ASSERT_EQ(GaussianBlurWithMask(flat.data(), dst.data(), mask.data(), w, h, 9, 1.0f), 0);
    // The sample at 6, 6 is dark but not excluded: its row mean falls below 100 without reaching
    // 0, so the column pass keeps it and the output drops.
    EXPECT_LT(dst[6 * w + 6], 100);
    EXPECT_EQ(dst, RefMasked(flat, mask, w, h, 1.0f));
}

TEST(GaussianBlurWithMaskTest, LengthsAndSizes)
{
    const int w = 10, h = 9;
    std::mt19937 rng(6);
    const Plane src = MakePlane<unsigned char>(w, h, w, Pattern::kRandom, 0, 255, rng);
    const Plane mask = MakePlane<unsigned char>(w, h, w, Pattern::kRandom, 0, 255, rng);
    Plane eight(w * h), nine(w * h);
    // Length 8 is accepted and has to give the same plane as 9; the lengths on either side, 7 and
    // 10, are refused below.
    ASSERT_EQ(GaussianBlurWithMask(src.data(), eight.data(), mask.data(), w, h, 8, 2.0f), 0);
    ASSERT_EQ(GaussianBlurWithMask(src.data(), nine.data(), mask.data(), w, h, 9, 2.0f), 0);
    EXPECT_EQ(eight, nine);
    const size_t live = LiveBlocks();
    for (int kLength : {7, 10, 0, 11}) {
        Plane dst(w * h, 7);
        ClearLog();
        EXPECT_EQ(GaussianBlurWithMask(src.data(), dst.data(), mask.data(), w, h, kLength, 2.0f), -999);
        EXPECT_TRUE(LogContains("not support parameter in GaussianBlurWithMask"));
        EXPECT_EQ(dst, Plane(w * h, 7));
        // The length is looked at after the work plane: with no memory the allocation fails first.
        ScopedAllocFailure fail(0);
        EXPECT_EQ(GaussianBlurWithMask(src.data(), dst.data(), mask.data(), w, h, kLength, 2.0f), -1000);
    }
    // Below 8 x 8: refused before allocating.
    for (auto [sw, sh] : {std::pair{7, 8}, std::pair{8, 7}, std::pair{1, 1}}) {
        // 64 bytes hold the largest of these planes, 7 x 8 = 56, so the check below also covers
        // the bytes after it.
        Plane dst(64, 7);
        ScopedAllocFailure fail(0);
        EXPECT_EQ(GaussianBlurWithMask(src.data(), dst.data(), mask.data(), sw, sh, 9, 2.0f), -999);
        EXPECT_EQ(dst, Plane(64, 7));
    }
    EXPECT_EQ(LiveBlocks(), live);
    // A missing mask has its own code, -995, distinct from the -999 for sizes and lengths.
    EXPECT_EQ(GaussianBlurWithMask(src.data(), nine.data(), nullptr, w, h, 9, 2.0f), -995);
}

// The blur allocates twice. Granting none fails the first allocation, granting one fails the
// second, and each path logs its own line. The live block count shows that a first block already
// granted is given back.
TEST(GaussianBlurWithMaskTest, EveryAllocationFailureIsReportedAndFreed)
{
    const int w = 16, h = 16;
    const Plane src(w * h, 90), mask(w * h, 200);
    const size_t live = LiveBlocks();
    for (int granted = 0; granted < 2; ++granted) {
        Plane dst(w * h, 7);
        ClearLog();
        {
            // The inner scope ends the forced failure before the log, the output and the block
            // count are checked.
            ScopedAllocFailure fail(granted);
            EXPECT_EQ(GaussianBlurWithMask(src.data(), dst.data(), mask.data(), w, h, 9, 1.0f), -1000);
        }
        EXPECT_TRUE(LogContains(granted == 0 ? "ERROR: GaussianBlurWithMask(), line = "
                                             : "GaussianBlurWithMask error!"));
        EXPECT_EQ(dst, Plane(w * h, 7));
        EXPECT_EQ(LiveBlocks(), live);
    }
}

// The last argument selects the lane code or the scalar loop. The widths lie on, just below and
// just above multiples of 8 and 16, so both whole vectors and leftover columns are compared.
TEST(MaskedBlurColumnPassTest, VectorColumnsEqualTheScalarForm)
{
    std::mt19937 rng(27);
    const auto taps = Taps(1.6f);
    for (int w : {8, 15, 16, 17, 24, 33, 50}) {
        const int h = 11, strideOut = w + 3;
        Plane work = MakePlane<unsigned char>(w, h, w, Pattern::kRandom, 0, 255, rng);
        // The step is 2 or 4 in turn: 0, 2, 6, 8, 12. The misses thus fall unevenly across the
        // plane, and columns differ in which taps they drop.
        for (size_t i = 0; i < work.size(); i += 2 + i % 3) {
            work[i] = 0;
        }
        for (int y = 0; y < h; ++y) {
            work[y * w + w / 2] = 0;  // a column of misses: its outputs are 0
        }
        Plane lanes(strideOut * h, 0x11), scalar(strideOut * h, 0x11);
        MaskedBlurColumnPass(work.data(), lanes.data(), w, h, strideOut, taps.data(), true);
        MaskedBlurColumnPass(work.data(), scalar.data(), w, h, strideOut, taps.data(), false);
        // Whole planes are compared, so the three padding bytes of each row must agree too.
        EXPECT_EQ(lanes, scalar) << w;
        for (int y = 0; y < h; ++y) {
            EXPECT_EQ(lanes[y * strideOut + w / 2], 0);
        }
    }
}

}  // namespace
