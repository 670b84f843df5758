// Gaussian taps against their formula and the listed tables; the sigma-built blurs and the
// masked pixel kernels against scalar references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "filter/gaussian.h"
#include "filter_test_util.h"
#include "support/test_support.h"

using namespace filter_test;

namespace {

// The taps start at 0xFFFF, so one that GetGaussianKernel left unwritten would stand out in the
// comparisons.
std::vector<uint16_t> Kernel(int ksize, float sigma)
{
    std::vector<uint16_t> taps(static_cast<size_t>(ksize), 0xFFFF);
    EXPECT_EQ(GetGaussianKernel(ksize, taps.data(), sigma), 0);
    return taps;
}

// The formula written out: weights (table or exp), normalised in double, quantised as
// trunc(float product + 0.5), the shortfall added to the centre as a signed byte.
std::vector<uint16_t> RefKernel(int ksize, float sigma)
{
    // Rows are picked by ksize / 2, so 1, 3, 5 and 7 taps use rows 0 to 3. The unused tail of a
    // shorter row is zero and is not read.
    static const float kTable[4][7] = {{1.0f},
                                       {0.25f, 0.5f, 0.25f},
                                       {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f},
                                       {0.03125f, 0.109375f, 0.21875f, 0.28125f, 0.21875f, 0.109375f, 0.03125f}};
    std::vector<float> w(ksize);
    // The table needs three things at once: no positive sigma, an odd size and at most 7 taps.
    // Size 4 with sigma 0 therefore goes through exp, and so does size 1 with sigma 2, where the
    // single weight is 1.
    if (sigma <= 0 && ksize % 2 == 1 && ksize <= 7) {
        for (int i = 0; i < ksize; ++i) {
            w[i] = kTable[ksize / 2][i];
        }
    } else {
        // Without a positive sigma one is derived from the size: 9 taps give 0.3 x (4 - 1) + 0.8 =
        // 1.7.
        double s = sigma > 0 ? sigma : 0.3 * ((ksize - 1) * 0.5 - 1) + 0.8;
        for (int i = 0; i < ksize; ++i) {
            double d = i - (ksize - 1) * 0.5;
            // The weight is narrowed to float before it is summed, and again after the division
            // below. The taps are compared exactly, so keeping more precision at either step could
            // shift a value that lies near a rounding boundary.
            w[i] = static_cast<float>(std::exp(-0.5 * d * d / (s * s)));
        }
    }
    double total = 0;
    for (float v : w) {
        total += v;
    }
    std::vector<uint16_t> taps(ksize);
    int sum = 0;
    for (int i = 0; i < ksize; ++i) {
        float normalised = static_cast<float>(w[i] / total);
        taps[i] = static_cast<uint16_t>(std::trunc(static_cast<double>(normalised * 256.0f) + 0.5));
        sum += taps[i];
    }
    if (sum != 256) {
        // For 5 taps at sigma 1 the rounded values are 14, 63, 103, 63, 14, which sum to 257; the
        // shortfall of -1 makes the centre 102. With an even size, ksize / 2 is the right one of
        // the two middle taps, so the correction can break the symmetry.
        taps[ksize / 2] = static_cast<uint16_t>(taps[ksize / 2] + static_cast<int8_t>(256 - sum));
    }
    return taps;
}

// Reflects once around the edge sample, so with n = 10 index -3 reads 3 and 11 reads 7. An index
// further out than one reflection would land outside the plane, which is why the sizes below start
// at length - 1.
int Mirror(int i, int n)
{
    return i < 0 ? -i : (i > n - 1 ? 2 * (n - 1) - i : i);
}

// Returns a packed w x h plane without padding, so callers crop the real output before comparing
// and check its padding separately.
std::vector<unsigned char> RefBlur(const std::vector<unsigned char>& src, int w, int h, int stride, int length,
                                   float sigma)
{
    const int c = length / 2;
    auto taps = RefKernel(length, sigma);
    // Half the centre plus one full side is half the sum of symmetric taps: for 16, 64, 96, 64, 16
    // that is 48 + 80 = 128.
    int rounding = taps[c] / 2;
    for (int j = 0; j < c; ++j) {
        rounding += taps[j];
    }
    // One routine serves both passes. The caller passes a sampler that turns an index along the
    // filtered direction into a pixel, and n is the length of that direction for the mirroring.
    auto blur = [&](auto sample, int i, int n) {
        int acc = rounding;
        for (int k = -c; k <= c; ++k) {
            acc += taps[k + c] * sample(Mirror(i + k, n));
        }
        return static_cast<unsigned char>(acc >> 8);
    };
    std::vector<unsigned char> t(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The whole row pass is finished in t before the columns start, because a column
            // window needs filtered rows below the current one.
            t[static_cast<size_t>(y) * w + x] =
                blur([&](int i) { return src[static_cast<size_t>(y) * stride + i]; }, x, w);
        }
    }
    std::vector<unsigned char> out(t.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            out[static_cast<size_t>(y) * w + x] = blur([&](int i) { return t[static_cast<size_t>(i) * w + x]; }, y, h);
        }
    }
    return out;
}

using BlurFn = int (*)(const unsigned char*, unsigned char*, unsigned char*, int, int, int, int, int, float);
// One blur that builds its own taps from a sigma. The name is the full function name, since it is
// expected at the start of the error line when an allocation fails.
struct Blur {
    const char* name;
    BlurFn run;
    int length;
};
const Blur kBlurs[] = {{"GaussianBlur9x9U8", GaussianBlur9x9U8, 9},
                       {"GaussianBlur11x11U8", GaussianBlur11x11U8, 11},
                       {"GaussianBlur13x13U8", GaussianBlur13x13U8, 13}};

}  // namespace

TEST(GaussianKernel, ListedTables)
{
    EXPECT_EQ(Kernel(1, 0.0f), (std::vector<uint16_t>{256}));
    EXPECT_EQ(Kernel(3, 0.0f), (std::vector<uint16_t>{64, 128, 64}));
    EXPECT_EQ(Kernel(5, 0.0f), (std::vector<uint16_t>{16, 64, 96, 64, 16}));
    EXPECT_EQ(Kernel(7, 0.0f), (std::vector<uint16_t>{8, 28, 56, 72, 56, 28, 8}));
    EXPECT_EQ(Kernel(5, 1.0f), (std::vector<uint16_t>{14, 63, 102, 63, 14}));
    EXPECT_EQ(Kernel(9, 0.0f), (std::vector<uint16_t>{4, 13, 30, 51, 60, 51, 30, 13, 4}));
    // At such a narrow sigma the neighbours weigh about 0.0039 of the centre, which rounds to 1
    // tap in 256, and the outermost pair rounds to 0.
    EXPECT_EQ(Kernel(5, 0.3f), (std::vector<uint16_t>{0, 1, 254, 1, 0}));
    EXPECT_EQ(Kernel(1, 2.0f), (std::vector<uint16_t>{256}));
}

TEST(GaussianKernel, MatchesTheFormulaAndSumsTo256)
{
    // A sigma of -1 takes the same route as 0, while 100 makes the weights nearly equal.
    const float sigmas[] = {-1.0f, 0.0f, 0.1f, 0.3f, 0.5f, 0.8f, 1.0f, 1.5f, 2.0f, 3.0f, 5.0f, 10.0f, 100.0f};
    for (int ksize = 1; ksize <= 31; ++ksize) {
        for (float sigma : sigmas) {
            SCOPED_TRACE("ksize " + std::to_string(ksize) + " sigma " + std::to_string(sigma));
            auto taps = Kernel(ksize, sigma);
            EXPECT_EQ(taps, RefKernel(ksize, sigma));
            int sum = 0;
            for (uint16_t t : taps) {
                sum += t;
            }
            EXPECT_EQ(sum, 256);
            // Even sizes are left out because their correction goes to one of two middle taps.
            if (ksize % 2 == 1) {
                for (int i = 0; i < ksize / 2; ++i) {
                    EXPECT_EQ(taps[i], taps[ksize - 1 - i]);
                }
            }
        }
    }
    // The working memory used to build a kernel has to be released by the time the call returns.
    EXPECT_EQ(LiveBlocks(), 0u);
}

TEST(GaussianKernel, RefusesWhatItCannotBuild)
{
    uint16_t taps[4] = {1, 2, 3, 4};
    EXPECT_EQ(GetGaussianKernel(0, taps, 1.0f), -995);
    EXPECT_EQ(GetGaussianKernel(-3, taps, 1.0f), -995);
    EXPECT_EQ(GetGaussianKernel(3, nullptr, 1.0f), -995);
    {
        // Allocation fails just within this block, so the later calls get memory again.
        ScopedAllocFailure fail(0);
        ClearLog();
        EXPECT_EQ(GetGaussianKernel(3, taps, 1.0f), -1000);
        EXPECT_TRUE(LogContains("cf MALLOC failed!"));
    }
    // The failed calls must leave the caller's array as it was. The fourth entry lies beyond a
    // 3-tap kernel, so it would also show an overrun.
    EXPECT_EQ(taps[0], 1);
    EXPECT_EQ(taps[3], 4);

    // Kernels too long for their sigma: the shortfall would wrap in the signed byte or drive the
    // centre tap below 0 (65492 at 301 taps, all taps 0 from about 600 taps on).
    struct Long {
        int ksize;
        float sigma;
    };
    // With 30 equal weights a tap is 256 / 30 + 0.5, cut to 9; the sum is 270 and the centre would
    // become 9 - 14 = -5. With 601 the taps are cut to 0, and the shortfall of 256 becomes 0 as a
    // signed byte, so the sum would stay 0.
    const Long refused[] = {{30, 1e9f}, {301, 1e9f}, {601, 1e9f}, {1000, 1000.0f}, {1301, 0.0f}, {2001, 0.0f}};
    for (const Long& c : refused) {
        std::vector<uint16_t> longTaps(static_cast<size_t>(c.ksize), 7);
        ClearLog();
        EXPECT_EQ(GetGaussianKernel(c.ksize, longTaps.data(), c.sigma), -1000) << c.ksize;
        EXPECT_TRUE(LogContains("does not fit!")) << c.ksize;
        EXPECT_EQ(std::count(longTaps.begin(), longTaps.end(), 7), c.ksize) << c.ksize;
    }
    // Every kernel that is built sums to 256 exactly.
    for (int ksize = 1; ksize <= 1400; ksize += 13) {
        for (float sigma : {0.0f, 0.8f, 5.0f, 60.0f, 1e6f}) {
            std::vector<uint16_t> built(static_cast<size_t>(ksize));
            if (GetGaussianKernel(ksize, built.data(), sigma) == 0) {
                int sum = 0;
                for (uint16_t tap : built) {
                    sum += tap;
                }
                EXPECT_EQ(sum, 256) << ksize << " " << sigma;
            }
        }
    }
    EXPECT_EQ(LiveBlocks(), 0u);
}

TEST(GaussianBlur, MatchesTheMirroredFormula)
{
    std::mt19937 rng(51);
    for (const Blur& blur : kBlurs) {
        const int minSide = blur.length - 1;
        // The sizes begin at the smallest accepted plane, length - 1 on both sides, where nearly
        // the whole image depends on mirrored samples.
        const int sizes[][2] = {{minSide, minSide}, {minSide + 1, minSide + 3}, {31, 17}, {32, 33}, {47, 25}, {100, 30}};
        for (auto [w, h] : sizes) {
            for (float sigma : {0.0f, 0.7f, 2.0f, 6.0f}) {
                for (Pattern pattern : kPatterns) {
                    SCOPED_TRACE(std::string(blur.name) + " " + std::to_string(w) + "x" + std::to_string(h) +
                                 " sigma " + std::to_string(sigma) + " " + PatternName(pattern));
                    const int srcStride = w + 3;
                    const int dstStride = w + 4;
                    auto src = MakePlane<unsigned char>(w, h, srcStride, pattern, 0, 255, rng);
                    std::vector<unsigned char> dst(static_cast<size_t>(dstStride) * h, 0x5A);
                    std::vector<unsigned char> tmp(static_cast<size_t>(w) * h);
                    // The padding is saved before the call and compared afterwards, which shows
                    // writes past the width that the cropped comparison cannot see.
                    auto padding = Padding(dst, w, h, dstStride);
                    ASSERT_EQ(blur.run(src.data(), dst.data(), tmp.data(), w, h, srcStride, dstStride, 0, sigma), 0);
                    ASSERT_EQ(Crop(dst, w, h, dstStride), RefBlur(src, w, h, srcStride, blur.length, sigma));
                    ASSERT_EQ(Padding(dst, w, h, dstStride), padding);
                    if (pattern == Pattern::kConstant) {
                        ASSERT_EQ(Crop(dst, w, h, dstStride), Crop(src, w, h, srcStride));
                    }
                }
            }
        }
    }
    EXPECT_EQ(LiveBlocks(), 0u);
}

TEST(GaussianBlur, RefusesPlanesItCannotTake)
{
    std::vector<unsigned char> src(40 * 40, 3);
    std::vector<unsigned char> dst(40 * 40, 9);
    std::vector<unsigned char> tmp(40 * 40);
    for (const Blur& blur : kBlurs) {
        // One sample below the minimum: a 9-tap blur needs 8 a side and gets 7.
        const int small = blur.length - 2;
        EXPECT_EQ(blur.run(src.data(), dst.data(), tmp.data(), small, 20, 40, 40, 0, 1.0f), -995);
        EXPECT_EQ(blur.run(src.data(), dst.data(), tmp.data(), 20, small, 40, 40, 0, 1.0f), -995);
        EXPECT_EQ(blur.run(nullptr, dst.data(), tmp.data(), 20, 20, 40, 40, 0, 1.0f), -995);
        EXPECT_EQ(blur.run(src.data(), dst.data(), nullptr, 20, 20, 40, 40, 0, 1.0f), -995);
        EXPECT_EQ(blur.run(src.data(), dst.data(), tmp.data(), 20, 20, 19, 40, 0, 1.0f), -995);
        {
            // Unlike the refusals above, these arguments are valid, so the call gets as far as
            // needing memory and reports -1000.
            ScopedAllocFailure fail(0);
            ClearLog();
            EXPECT_EQ(blur.run(src.data(), dst.data(), tmp.data(), 20, 20, 40, 40, 0, 1.0f), -1000);
            EXPECT_TRUE(LogContains(std::string(blur.name) + " error!"));
        }
    }
    // One check at the end covers the refused calls and the failed allocations of the three blurs,
    // since a write by any of them would remain visible.
    EXPECT_EQ(dst, std::vector<unsigned char>(40 * 40, 9));
}

TEST(MaskedPixel, NineSamples)
{
    std::vector<unsigned char> image = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    const int32_t offsets[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    const uint16_t weights[9] = {16, 32, 16, 32, 64, 32, 16, 32, 16};
    uint16_t eff[9];
    unsigned char out = 1;
    std::vector<unsigned char> mask(9, 0);
    // A zero mask makes the sum of effective weights 0. The output must then be 0, with no
    // division by that sum.
    MaskedPixel9U8(eff, image.data(), &out, mask.data(), weights, offsets);
    EXPECT_EQ(out, 0);
    for (uint16_t e : eff) {
        EXPECT_EQ(e, 0);
    }
    mask.assign(9, 255);
    MaskedPixel9U8(eff, image.data(), &out, mask.data(), weights, offsets);
    int acc = 0;
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(eff[k], weights[k]);
        acc += weights[k] * image[k];
    }
    // The weights sum to 256, so a full mask divides by 256 with 128 for rounding: (12800 + 128) /
    // 256 = 50.
    EXPECT_EQ(out, (acc + 128) / 256);
    // A partial mask: floor(weight x mask / 255).
    mask = {255, 128, 0, 1, 200, 255, 30, 60, 90};
    MaskedPixel9U8(eff, image.data(), &out, mask.data(), weights, offsets);
    int u = 0;
    acc = 0;
    for (int k = 0; k < 9; ++k) {
        int e = weights[k] * mask[k] / 255;
        EXPECT_EQ(eff[k], e);
        u += e;
        acc += e * image[k];
    }
    // The division is by the weight that survived the mask, so masked samples do not darken the
    // result. Here u = 127 and acc = 5980, giving (5980 + 63) / 127 = 47.
    EXPECT_EQ(out, (acc + u / 2) / u);
}

TEST(MaskedPixel, SymmetricFive)
{
    std::vector<unsigned char> image = {100, 10, 20, 30, 40};
    std::vector<unsigned char> mask = {255, 255, 128, 64, 0};
    const int32_t offsets[5] = {0, 1, 2, 3, 4};
    const uint16_t weights[5] = {8, 16, 24, 32, 96};  // weights[4] is the centre
    uint16_t eff[5];
    unsigned char out = 0;
    MaskedPixelSym5U8(eff, image.data(), &out, mask.data(), weights, offsets);
    // weights[4] with offsets[0], weights[3 - i] with offsets[1 + i].
    const int centre = 96 * 255 / 255;
    const int e3 = 32 * 255 / 255;
    const int e2 = 24 * 128 / 255;
    const int e1 = 16 * 64 / 255;
    const int e0 = 8 * 0 / 255;
    EXPECT_EQ(eff[4], centre);
    EXPECT_EQ(eff[3], e3);
    EXPECT_EQ(eff[2], e2);
    EXPECT_EQ(eff[1], e1);
    EXPECT_EQ(eff[0], e0);
    // A side weight counts twice although it has one sample here. The effective weights are 96,
    // 32, 12, 4 and 0, so u = 96 + 2 x 48 = 192 and the output is (9600 + 96 + 2 x 680) / 192 =
    // 57.
    const int u = centre + 2 * (e3 + e2 + e1 + e0);
    EXPECT_EQ(out, (centre * 100 + u / 2 + 2 * (e3 * 10 + e2 * 20 + e1 * 30 + e0 * 40)) / u);
    mask.assign(5, 0);
    MaskedPixelSym5U8(eff, image.data(), &out, mask.data(), weights, offsets);
    EXPECT_EQ(out, 0);
}
