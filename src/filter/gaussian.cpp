/*
 * Builds integer Gaussian taps that sum to 256 and uses them for separable blurs of byte planes;
 * separate helpers compute single pixels under a mask. The three blur entry points share one
 * template, which gets its taps from GetGaussianKernel, blurs rows into the packed tmp plane, then
 * blurs tmp down the columns into dst. The fixed sum lets a shift by 8 replace the division and
 * keeps accumulators within 16 bits. The masked helpers take ready weights and divide by whatever
 * weight the mask leaves.
 */
#include "filter/gaussian.h"

#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/neon.h"
#include "filter/filter_support.h"

namespace {

// Fixed kernels for sigma <= 0, by ksize / 2 (ksize 1, 3, 5, 7).
const float kSmallKernels[4][7] = {
    {1.0f, 0, 0, 0, 0, 0, 0},
    {0.25f, 0.5f, 0.25f, 0, 0, 0, 0},
    {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f, 0, 0},
    {0.03125f, 0.109375f, 0.21875f, 0.28125f, 0.21875f, 0.109375f, 0.03125f},
};

// The blur of half-length C: taps t[0..2C] (t[C] the centre), rounding term R = 128 (half of
// the tap sum). Since the taps sum to 256, every sum stays below 2^16.
template <int C>
struct BlurKernel {
    uint16_t taps[2 * C + 1];
    unsigned rounding;
};

// Output from 2C + 1 samples line[0..2C] (line[C] the centre).
template <int C>
unsigned char BlurSample(const BlurKernel<C>& k, const unsigned char* const* line, int x)
{
    // Taps are symmetric, so only taps[0..C] are read and each outer one serves two samples. The
    // largest sum is 255 x 256 + 128 = 65408, which the shift turns into 255.
    unsigned acc = k.taps[C] * line[C][x] + k.rounding;
    for (int j = 1; j <= C; ++j) {
        acc += k.taps[C - j] * (line[C - j][x] + line[C + j][x]);
    }
    return static_cast<unsigned char>(acc >> 8);
}

// 16 outputs at x in vector lanes, the same sums in 16-bit lanes.
template <int C>
uint8x16_t BlurSixteen(const BlurKernel<C>& k, const unsigned char* const* line, int x)
{
    uint8x16_t centre = vld1q_u8(line[C] + x);
    // The maximum of 65408 fits a 16-bit lane, so no widening is needed and the lanes match
    // BlurSample exactly.
    uint16x8_t lo = vmlaq_n_u16(vdupq_n_u16(static_cast<uint16_t>(k.rounding)), vmovl_u8(vget_low_u8(centre)), k.taps[C]);
    uint16x8_t hi = vmlaq_n_u16(vdupq_n_u16(static_cast<uint16_t>(k.rounding)), vmovl_u8(vget_high_u8(centre)), k.taps[C]);
    for (int j = 1; j <= C; ++j) {
        uint8x16_t a = vld1q_u8(line[C - j] + x);
        uint8x16_t b = vld1q_u8(line[C + j] + x);
        lo = vmlaq_n_u16(lo, vaddl_u8(vget_low_u8(a), vget_low_u8(b)), k.taps[C - j]);
        hi = vmlaq_n_u16(hi, vaddl_u8(vget_high_u8(a), vget_high_u8(b)), k.taps[C - j]);
    }
    return vcombine_u8(vshrn_n_u16(lo, 8), vshrn_n_u16(hi, 8));
}

// Mirror about the edge sample without repeating it.
int Mirror(int i, int n)
{
    // With n = 10, -2 maps to 2 and 11 to 7. Only one reflection is made, so i must stay within n
    // - 1 of the nearer edge; the callers' minimum side of 2C ensures it.
    return i < 0 ? -i : (i > n - 1 ? 2 * (n - 1) - i : i);
}

template <int C>
void BlurRow(const BlurKernel<C>& k, const unsigned char* p, unsigned char* out, int width)
{
    // Line j of output x is p[x + j - C]: inner outputs read the row itself.
    const unsigned char* line[2 * C + 1];
    for (int j = 0; j <= 2 * C; ++j) {
        line[j] = p + j;
    }
    auto border = [&](int x) {
        unsigned acc = k.taps[C] * p[x] + k.rounding;
        for (int j = 1; j <= C; ++j) {
            acc += k.taps[C - j] * (p[Mirror(x - j, width)] + p[Mirror(x + j, width)]);
        }
        return static_cast<unsigned char>(acc >> 8);
    };
    int x = 0;
    for (; x < C; ++x) {
        out[x] = border(x);
    }
    // The last load reaches p[x + C + 15], inside the row under this bound.
    for (; x + 16 <= width - C; x += 16) {
        vst1q_u8(out + x, BlurSixteen(k, line, x - C));
    }
    for (; x < width - C; ++x) {
        out[x] = BlurSample(k, line, x - C);
    }
    for (; x < width; ++x) {
        out[x] = border(x);
    }
}

template <int C>
int GaussianBlurU8(const unsigned char* src, unsigned char* dst, unsigned char* tmp, int width, int height,
                   int srcStride, int dstStride, float sigma, const char* name)
{
    if (src == nullptr || dst == nullptr || tmp == nullptr || width < 2 * C || height < 2 * C ||
        srcStride < width || dstStride < width) {
        FILTER_LOGE(name, "Error:Bad Parameter,please check it\n");
        return -995;
    }
    BlurKernel<C> k;
    int ret = GetGaussianKernel(2 * C + 1, k.taps, sigma);
    if (ret != 0) {
        FILTER_LOGE(name, "%s error!", name);
        return ret;
    }
    // Half the centre plus the taps of one side. Symmetric taps summing to 256 make the centre
    // even, so the halving is exact and this comes to 128.
    k.rounding = k.taps[C] / 2;
    for (int j = 0; j < C; ++j) {
        k.rounding += k.taps[j];
    }
    // tmp is packed whatever the strides are. It is complete before dst is first written and src
    // is not read afterwards, so dst may be src.
    for (int y = 0; y < height; ++y) {
        BlurRow(k, src + static_cast<int64_t>(y) * srcStride, tmp + static_cast<int64_t>(y) * width, width);
    }
    for (int y = 0; y < height; ++y) {
        const unsigned char* line[2 * C + 1];
        for (int j = 0; j <= 2 * C; ++j) {
            line[j] = tmp + static_cast<int64_t>(Mirror(y + j - C, height)) * width;
        }
        unsigned char* out = dst + static_cast<int64_t>(y) * dstStride;
        int x = 0;
        // Border rows go through the scalar loop from column 0; both paths form the same sums, so
        // the split does not affect the output.
        if (y >= C && y < height - C) {
            for (; x + 16 <= width; x += 16) {
                vst1q_u8(out + x, BlurSixteen(k, line, x));
            }
        }
        for (; x < width; ++x) {
            out[x] = BlurSample(k, line, x);
        }
    }
    return 0;
}

bool MaskedArgsValid(const uint16_t* effWeights, const unsigned char* image, const unsigned char* out,
                     const unsigned char* mask, const uint16_t* weights, const int32_t* offsets)
{
    return effWeights != nullptr && image != nullptr && out != nullptr && mask != nullptr && weights != nullptr &&
           offsets != nullptr;
}

// A tap's weight scaled by the mask value (255: the full weight).
uint16_t MaskedWeight(uint16_t weight, unsigned char maskValue)
{
    // Truncates: weight 32 under mask 128 gives 4096 / 255 = 16.
    return static_cast<uint16_t>(static_cast<uint32_t>(weight) * maskValue / 255);
}

}  // namespace

int GetGaussianKernel(int ksize, uint16_t* taps, float sigma)
{
    if (ksize < 1 || taps == nullptr) {
        LOGE("Error:Bad Parameter,please check it\n");
        return -995;
    }
    const char* tag = __FUNCTION__;
    float* w = static_cast<float*>(FilterPoolAlloc(static_cast<int64_t>(ksize) * 4, tag));
    if (w == nullptr) {
        LOGE("cf MALLOC failed!");
        return -1000;
    }
    // An odd size up to 7 without a positive sigma takes table row ksize / 2. Other sizes derive a
    // sigma from their length: 9 gives 0.3 x 3 + 0.8 = 1.7.
    if (sigma <= 0 && ksize % 2 == 1 && ksize <= 7) {
        for (int i = 0; i < ksize; ++i) {
            w[i] = kSmallKernels[ksize / 2][i];
        }
    } else {
        double s = sigma > 0 ? static_cast<double>(sigma) : 0.3 * ((ksize - 1) * 0.5 - 1) + 0.8;
        double centre = (ksize - 1) * 0.5;
        for (int i = 0; i < ksize; ++i) {
            double d = i - centre;
            w[i] = static_cast<float>(std::exp(-0.5 * d * d / (s * s)));
        }
    }
    double total = 0;
    for (int i = 0; i < ksize; ++i) {
        total += w[i];
    }
    for (int i = 0; i < ksize; ++i) {
        w[i] = static_cast<float>(w[i] / total);
    }
    // Quantised into the work array first: a refused kernel leaves the caller's taps untouched.
    int sum = 0;
    for (int i = 0; i < ksize; ++i) {
        // Rounds to the nearest integer, after which the taps may miss 256 slightly. Nine taps at
        // sigma 1.7 become 4, 13, 30, 51, 61, 51, 30, 13, 4, which is 257, so the correction is -1
        // and the centre ends at 60.
        w[i] = static_cast<float>(std::trunc(static_cast<double>(w[i] * 256.0f) + 0.5));
        sum += static_cast<int>(w[i]);
    }
    // The centre takes the shortfall as a signed byte; a long kernel whose shortfall does not fit
    // one, or would drive the centre below 0, cannot sum to 256.
    const int correction = 256 - sum;
    const int centre = static_cast<int>(w[ksize / 2]) + correction;
    if (correction < INT8_MIN || correction > INT8_MAX || centre < 0) {
        LOGE("ksize %d with sigma %f: centre correction %d does not fit!", ksize, static_cast<double>(sigma),
             correction);
        FreeWithTag(w, tag);
        return -1000;
    }
    for (int i = 0; i < ksize; ++i) {
        taps[i] = static_cast<uint16_t>(w[i]);
    }
    // Has to follow the loop, which stored the uncorrected centre.
    taps[ksize / 2] = static_cast<uint16_t>(centre);
    FreeWithTag(w, tag);
    return 0;
}

int GaussianBlur9x9U8(const unsigned char* src, unsigned char* dst, unsigned char* tmp, int width, int height,
                      int srcStride, int dstStride, int, float sigma)
{
    // C = 4 means nine taps and planes of at least 8 x 8. The unnamed int parameter has no effect.
    return GaussianBlurU8<4>(src, dst, tmp, width, height, srcStride, dstStride, sigma, __FUNCTION__);
}

int GaussianBlur11x11U8(const unsigned char* src, unsigned char* dst, unsigned char* tmp, int width, int height,
                        int srcStride, int dstStride, int, float sigma)
{
    return GaussianBlurU8<5>(src, dst, tmp, width, height, srcStride, dstStride, sigma, __FUNCTION__);
}

int GaussianBlur13x13U8(const unsigned char* src, unsigned char* dst, unsigned char* tmp, int width, int height,
                        int srcStride, int dstStride, int, float sigma)
{
    return GaussianBlurU8<6>(src, dst, tmp, width, height, srcStride, dstStride, sigma, __FUNCTION__);
}

void MaskedPixel9U8(uint16_t effWeights[9], const unsigned char* image, unsigned char* out, const unsigned char* mask,
                    const uint16_t weights[9], const int32_t offsets[9])
{
    if (!MaskedArgsValid(effWeights, image, out, mask, weights, offsets)) {
        return;
    }
    // The weights left by the mask act as the divisor, so masked-out neighbours do not darken the
    // result. Effective weights 16 and 16 on samples 100 and 201 give (4816 + 16) / 32 = 151. The
    // output is 0 when u is 0; the effective weights must total less than 65536.
    uint16_t u = 0;
    uint32_t acc = 0;
    for (int k = 0; k < 9; ++k) {
        // One offset addresses both mask and image, so the two need the same row layout and must
        // point at the same pixel.
        uint16_t eff = MaskedWeight(weights[k], mask[offsets[k]]);
        effWeights[k] = eff;
        u = static_cast<uint16_t>(u + eff);
        acc += static_cast<uint32_t>(eff) * image[offsets[k]];
    }
    *out = u == 0 ? 0 : static_cast<unsigned char>((acc + u / 2) / u);
}

void MaskedPixelSym5U8(uint16_t effWeights[5], const unsigned char* image, unsigned char* out, const unsigned char* mask,
                       const uint16_t weights[5], const int32_t offsets[5])
{
    if (!MaskedArgsValid(effWeights, image, out, mask, weights, offsets)) {
        return;
    }
    uint32_t outer = 0;
    uint16_t outerWeight = 0;
    for (int i = 1; i <= 4; ++i) {
        // The centre is offsets[0] but weights[4], so the tables run in opposite directions:
        // offset 1 pairs with weight 3 and offset 4 with weight 0.
        int w = 4 - i;
        uint16_t eff = MaskedWeight(weights[w], mask[offsets[i]]);
        effWeights[w] = eff;
        outerWeight = static_cast<uint16_t>(outerWeight + eff);
        outer += static_cast<uint32_t>(eff) * image[offsets[i]];
    }
    uint16_t centre = MaskedWeight(weights[4], mask[offsets[0]]);
    effWeights[4] = centre;
    // Four outer samples stand for both sides: their weights and products count twice and their
    // mirror images are not read. A centre of 60 and outer weights of 98 total 60 + 196 = 256.
    uint16_t u = static_cast<uint16_t>(centre + 2 * outerWeight);
    if (u == 0) {
        *out = 0;
        return;
    }
    *out = static_cast<unsigned char>((centre * static_cast<uint32_t>(image[offsets[0]]) + u / 2 + 2 * outer) / u);
}
