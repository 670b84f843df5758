/*
 * Blurs an 8-bit plane with nine taps while leaving out samples the mask excludes. RowPass weights
 * each sample by its mask value and writes normalised rows to a packed work plane;
 * MaskedBlurColumnPass then blurs that plane vertically without looking at the mask again. A 0 in
 * the work plane is the signal between them: the column pass drops such samples and divides by the
 * taps that remain. GaussianBlurWithMask checks the input, owns the work plane and builds the taps
 * for both passes.
 */
#include "filter/gaussian_masked.h"

#include <cstddef>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/neon.h"
#include "common/securec.h"
#include "filter/filter_support.h"
#include "filter/gaussian.h"

namespace {

constexpr int kRadius = 4;
constexpr int kTaps = 2 * kRadius + 1;

// Folds once about the edge sample: for n = 10, -3 becomes 3 and 11 becomes 18 - 11 = 7. With
// offsets up to 4 a side needs at least 5 samples, or the result falls outside the plane.
inline int Mirror(int i, int n)
{
    return i < 0 ? -i : (i > n - 1 ? 2 * (n - 1) - i : i);
}

// out = (acc + S / 2) / S, 0 for S = 0.
inline unsigned char Normalise(uint32_t acc, uint32_t s)
{
    // With kept taps of 100 and a sum of 15050 this gives (15050 + 50) / 100 = 151. A weighted
    // mean of bytes cannot exceed 255, so the cast loses nothing.
    return s == 0 ? 0 : static_cast<unsigned char>((acc + s / 2) / s);
}

// The mask shares strideIn with src, while work is packed at width bytes per row.
void RowPass(const unsigned char* src, unsigned char* work, const unsigned char* mask, int width, int height,
             int strideIn, const uint16_t* taps)
{
    uint16_t nine[kTaps];
    for (int k = 0; k < kTaps; ++k) {
        // Only taps[0..4] are read; the other side is their mirror image, so k = 5 takes taps[3]
        // and k = 8 takes taps[0].
        nine[k] = taps[k <= kRadius ? k : 2 * kRadius - k];
    }
    const uint16_t* five = taps;  // taps[4] the centre
    uint16_t eff[kTaps];
    for (int y = 0; y < height; ++y) {
        const unsigned char* image = src + static_cast<ptrdiff_t>(y) * strideIn;
        const unsigned char* weights = mask + static_cast<ptrdiff_t>(y) * strideIn;
        unsigned char* out = work + static_cast<ptrdiff_t>(y) * width;
        // The edge columns: the centre once, the four mirrored pairs doubled.
        const int32_t left[5] = {0, 1, 2, 3, 4};
        const int32_t right[5] = {width - 1, width - 2, width - 3, width - 4, width - 5};
        // At a border column both sides fold onto the same four samples, so five offsets, centre
        // first, stand for all nine. The right edge reaches width - 5, which must not be negative.
        MaskedPixelSym5U8(eff, image, out, weights, five, left);
        MaskedPixelSym5U8(eff, image, out + width - 1, weights, five, right);
        for (int x = 1; x < width - 1; ++x) {
            int32_t offsets[kTaps];
            for (int k = 0; k < kTaps; ++k) {
                offsets[k] = Mirror(x + k - kRadius, width);
            }
            MaskedPixel9U8(eff, image, out + x, weights, nine, offsets);
        }
    }
}

// One output of the column pass at column x from the nine rows lines[0..8].
inline unsigned char ColumnSample(const unsigned char* const* lines, const uint16_t* taps, int x)
{
    uint32_t acc = 0;
    uint32_t s = 0;
    for (int k = 0; k < kTaps; ++k) {
        const uint32_t v = lines[k][x];
        // A row result of 0 gets no weight, whether the mask or a black pixel caused it, so it
        // does not darken its neighbours.
        const uint32_t t = v != 0 ? taps[k <= kRadius ? k : 2 * kRadius - k] : 0;
        acc += t * v;
        s += t;
    }
    return Normalise(acc, s);
}

// Sixteen columns from x: the kept weights and weighted sums in 16-bit lanes (S <= 256,
// sum <= 255 x 256), then one division per lane whose S is not 0.
void ColumnSixteen(const unsigned char* const* lines, const uint16_t* taps, unsigned char* out, int x)
{
    uint16x8_t sLo = vdupq_n_u16(0);
    uint16x8_t sHi = vdupq_n_u16(0);
    uint16x8_t aLo = vdupq_n_u16(0);
    uint16x8_t aHi = vdupq_n_u16(0);
    for (int k = 0; k < kTaps; ++k) {
        const uint8x16_t v = vld1q_u8(lines[k] + x);
        const uint8x16_t kept = vtstq_u8(v, v);
        const uint16x8_t t = vdupq_n_u16(taps[k <= kRadius ? k : 2 * kRadius - k]);
        // The byte mask is sign-extended to 0xFFFF so that the whole 16-bit tap survives; zero
        // extension would give 0x00FF and turn a tap of 256 into 0. The sums rely on taps
        // totalling at most 256, since 16-bit lanes would wrap where ColumnSample's 32-bit sums do
        // not.
        const uint16x8_t tLo = vandq_u16(t, vreinterpretq_u16_s16(vmovl_s8(vreinterpret_s8_u8(vget_low_u8(kept)))));
        const uint16x8_t tHi = vandq_u16(t, vreinterpretq_u16_s16(vmovl_s8(vreinterpret_s8_u8(vget_high_u8(kept)))));
        sLo = vaddq_u16(sLo, tLo);
        sHi = vaddq_u16(sHi, tHi);
        aLo = vmlaq_u16(aLo, tLo, vmovl_u8(vget_low_u8(v)));
        aHi = vmlaq_u16(aHi, tHi, vmovl_u8(vget_high_u8(v)));
    }
    uint16_t s[16];
    uint16_t a[16];
    vst1q_u16(s, sLo);
    vst1q_u16(s + 8, sHi);
    vst1q_u16(a, aLo);
    vst1q_u16(a + 8, aHi);
    for (int lane = 0; lane < 16; ++lane) {
        out[x + lane] = Normalise(a[lane], s[lane]);
    }
}

}  // namespace

// vector only chooses the route, not the result: with it a width of 40 takes 32 columns in blocks
// of sixteen and the last 8 one by one, and without it all go one by one.
void MaskedBlurColumnPass(const unsigned char* work, unsigned char* dst, int width, int height, int strideOut,
                          const uint16_t* taps, bool vector)
{
    for (int y = 0; y < height; ++y) {
        const unsigned char* lines[kTaps];
        for (int k = 0; k < kTaps; ++k) {
            lines[k] = work + static_cast<ptrdiff_t>(Mirror(y + k - kRadius, height)) * width;
        }
        unsigned char* out = dst + static_cast<ptrdiff_t>(y) * strideOut;
        int x = 0;
        if (vector) {
            for (; x + 16 <= width; x += 16) {
                ColumnSixteen(lines, taps, out, x);
            }
        }
        for (; x < width; ++x) {
            out[x] = ColumnSample(lines, taps, x);
        }
    }
}

void GaussianBlurWithMaskCore(const unsigned char* src, unsigned char* dst, unsigned char* work,
                              const unsigned char* mask, int width, int height, int strideIn, int strideOut,
                              const uint16_t* taps)
{
    // The row pass finishes the whole plane before dst is touched, so dst may be the same plane as
    // src.
    RowPass(src, work, mask, width, height, strideIn, taps);
    MaskedBlurColumnPass(work, dst, width, height, strideOut, taps, true);
}

int GaussianBlurWithMask(const unsigned char* src, unsigned char* dst, const unsigned char* mask, int width,
                         int height, int kLength, float sigma)
{
    const char* tag = __FUNCTION__;
    if (src == nullptr || dst == nullptr || mask == nullptr) {
        LOGE("Error:Bad Parameter,please check it\n");
        return -995;
    }
    if (width < kMaskedBlurMinSide || height < kMaskedBlurMinSide) {
        LOGE("plane %dx%d below %dx%d in %s", width, height, kMaskedBlurMinSide, kMaskedBlurMinSide, tag);
        return -999;
    }
    const int64_t bytes = static_cast<int64_t>(width) * height;
    auto* work = static_cast<unsigned char*>(FilterPoolAlloc(bytes, tag));
    if (work == nullptr) {
        LOGE("ERROR: %s(), line = %d, mem malloc error!", tag, __LINE__);
        return -1000;
    }
    if (memset_s(work, static_cast<size_t>(bytes), 0, static_cast<size_t>(bytes)) != EOK) {
        FreeWithTag(work, tag);
        LOGE("memset_s error");
        return -989;
    }
    // Clearing the lowest bit lets 8 and 9 through, and both run the nine-tap kernel. work is
    // already allocated, so this and every later exit has to free it.
    if ((kLength & ~1) != 8) {
        FreeWithTag(work, tag);
        LOGE("not support parameter in %s", tag);
        return -999;
    }
    uint16_t taps[kTaps] = {};
    int ret = GetGaussianKernel(kTaps, taps, sigma);
    if (ret != 0) {
        FreeWithTag(work, tag);
        LOGE("%s error!", tag);
        return ret;
    }
    // Both strides are width: this entry point takes src, mask and dst as packed planes.
    GaussianBlurWithMaskCore(src, dst, work, mask, width, height, width, width, taps);
    FreeWithTag(work, tag);
    return 0;
}
