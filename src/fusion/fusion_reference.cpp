// The CPU reference of the E-short fusion and the channel combinations.
#include <algorithm>
#include <cstdlib>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/neon.h"
#include "common/securec.h"
#include "filter/gaussian_sigma.h"
#include "fusion/fusion_eshort.h"

namespace {

// Rounds a Q8 value to the nearest integer with halves going away from zero, so both signs behave
// alike: 128 gives 1 and -128 gives -1, where a bare (x + 128) >> 8 would turn -128 into 0.
int64_t Rdiv(int64_t x)
{
    return x >= 0 ? (x + 128) >> 8 : -((-x + 128) >> 8);
}

// Accepts the bounds in either order, since they come straight from parameters; std::clamp is
// undefined when its low bound exceeds its high one.
int64_t ClampEither(int64_t x, int64_t a, int64_t b)
{
    return std::min(std::max(x, std::min(a, b)), std::max(a, b));
}

// The pointer is typed, so the strides added to it count 16-bit samples, not bytes.
const uint16_t* PlaneU16(const Pic& pic, int k)
{
    return static_cast<const uint16_t*>(pic.plane[k]);
}

// ((255 - g) x frame + g x ref + 128) / 255.
inline int GhostFallback(int frame, int ref, int g)
{
    // g = 0 returns the frame's value exactly, because the added 128 is less than the divisor, and
    // g = 255 returns ref exactly.
    return ((255 - g) * frame + g * ref + 128) / 255;
}

}  // namespace

int FusionRangeScale(int range)
{
    // 65280 is 255 x 256. A range of 100 gives 653, and the full difference then maps to Rdiv(100
    // x 653) = 255. Rounding the scale can overshoot on wide ranges: 3000 gives 22, and
    // Rdiv(66000) is 258, so callers limit the result to 255.
    return static_cast<int>(65280.0f / static_cast<float>(std::max(range, 1)) + 0.5f);
}

// Reads maskUnderExposure as a blend factor, so it has to run before BlurMaskSelect overwrites
// that mask. Only the first width bytes of each row are written.
void GetEShortDGhostData(const StFusionEShortParam* p, uint8_t* selected)
{
    const int w = static_cast<int>(p->width);
    const int h = static_cast<int>(p->height);
    const int s = static_cast<int>(p->stride);
    const int dLo = p->dGhostParams[3].i;
    const int dHi = p->dGhostParams[4].i;
    const int sLo = p->dGhostParams[5].i;
    const int sHi = p->dGhostParams[6].i;
    const int selLo = p->selectParams[0].i;
    const int selHi = p->selectParams[1].i;
    const int64_t scaleDiff = FusionRangeScale(dHi - dLo);
    // sLo and selLo are distances below zero: the windows run from -sLo to sHi and from -selLo to
    // selHi, which makes their widths sums, while dLo..dHi is an ordinary interval.
    const int64_t scaleSum = FusionRangeScale(sLo + sHi);
    const int64_t scaleSel = FusionRangeScale(selLo + selHi);
    const Pic& f0 = p->rgbChWarp[0];
    const Pic& f1 = p->rgbChWarp[1];
    for (int y = 0; y < h; ++y) {
        const int m = y * s;
        const uint16_t* a[3];
        const uint16_t* b[3];
        for (int k = 0; k < 3; ++k) {
            a[k] = PlaneU16(f0, k) + static_cast<size_t>(y) * f0.stride;
            b[k] = PlaneU16(f1, k) + static_cast<size_t>(y) * f1.stride;
        }
        for (int x = 0; x < w; ++x) {
            int64_t wt;
            if ((p->ghostMap[0][m + x] | p->ghostMap[1][m + x]) != 0) {
                // A larger ghost value in frame 0 makes d positive and moves the weight towards
                // frame 1.
                const int64_t d = static_cast<int64_t>(p->ghostMapBlur[0][m + x]) - p->ghostMapBlur[1][m + x];
                // With dLo = 10, dHi = 110 and d = 60 this is Rdiv(50 x 653) = 128, about an even
                // mix.
                const int64_t mm = Rdiv((ClampEither(d, dLo, dHi) - dLo) * scaleDiff);
                const int64_t oo = Rdiv((sLo + ClampEither(d, -sLo, sHi)) * scaleSum);
                // Moves from mm towards oo as the mask rises. The mask is used as a Q8 factor, so
                // 255 stops just short of oo: mm = 0 and oo = 255 give 254.
                wt = mm + Rdiv((oo - mm) * p->maskUnderExposure[m + x]);
            } else {
                // Without a ghost the brighter frame wins: a positive sum means frame 1 has the
                // larger channel total and raises the weight.
                const int64_t sum = (static_cast<int64_t>(b[0][x]) + b[1][x] + b[2][x]) -
                                    (static_cast<int64_t>(a[0][x]) + a[1][x] + a[2][x]);
                wt = Rdiv((ClampEither(sum, -selLo, selHi) + selLo) * scaleSel);
            }
            // Limited both ways: a reversed range gives negative weights, which would wrap.
            selected[m + x] = static_cast<uint8_t>(std::clamp<int64_t>(wt, 0, 255));
        }
    }
}

// The destination is the mask that GetEShortDGhostData has just read, so its earlier contents are
// lost here. A negative status is logged at once; a positive one is left for the caller to report.
int BlurMaskSelect(const StFusionEShortParam* p, const uint8_t* selected)
{
    const int w = static_cast<int>(p->width);
    const int h = static_cast<int>(p->height);
    const int s = static_cast<int>(p->stride);
    const int ret = GaussianBlurStride(selected, p->maskUnderExposure, w, h, s, p->selectParams[2].i,
                                       p->selectParams[3].f);
    if (ret < 0) {
        LOGE("GaussianBlurStride return error,ret:%d\n", ret);
    }
    return ret;
}

// Works pixel by pixel in place: selected supplies the sharp weight and receives the mixed one,
// and the reference is both an input and the output. A second run on the same record would
// therefore blend already fused values.
void RunDGhostMix(StFusionEShortParam* p, uint8_t* selected, const uint8_t* blurred)
{
    const int w = static_cast<int>(p->width);
    const int h = static_cast<int>(p->height);
    const int s = static_cast<int>(p->stride);
    const int mixLo = p->selectParams[4].i;
    const int mixHi = p->selectParams[5].i;
    const int64_t scaleMix = FusionRangeScale(mixHi - mixLo);
    const Pic& f0 = p->rgbChWarp[0];
    const Pic& f1 = p->rgbChWarp[1];
    const int refStride = p->rgbChRef.stride;
    for (int y = 0; y < h; ++y) {
        const int m = y * s;
        for (int x = 0; x < w; ++x) {
            const int d = std::abs(static_cast<int>(p->ghostMapBlur[0][m + x]) - p->ghostMapBlur[1][m + x]);
            int64_t span = 0;
            if (mixLo < mixHi) {
                span = d < mixLo ? 0 : std::min(d, mixHi) - mixLo;
            } else {
                // With equal or reversed limits the span is zero or negative, so hw ends at 0 and
                // the blurred weight is used alone.
                span = std::max(std::min(d, mixLo), mixHi) - mixLo;
            }
            // Limited below too: a reversed range gives h <= 0, which would push a outside 0..255.
            const int hw = static_cast<int>(std::clamp<int64_t>(Rdiv(span * scaleMix), 0, 255));
            // hw = 0 keeps the blurred weight and hw = 255 the sharp one. Blurred 100, selected
            // 200 and hw = 51 give (20400 + 10200 + 128) / 255 = 120.
            const int a = ((255 - hw) * blurred[m + x] + hw * selected[m + x] + 128) / 255;
            selected[m + x] = static_cast<uint8_t>(a);
            const int g0 = p->ghostMap[0][m + x];
            const int g1 = p->ghostMap[1][m + x];
            for (int k = 0; k < 3; ++k) {
                uint16_t* ref = static_cast<uint16_t*>(p->rgbChRef.plane[k]) + static_cast<size_t>(y) * refStride;
                // Both fallbacks need the original reference sample, so e0 and e1 must be computed
                // before ref[x] is overwritten.
                const int e0 = GhostFallback(PlaneU16(f0, k)[static_cast<size_t>(y) * f0.stride + x], ref[x], g0);
                const int e1 = GhostFallback(PlaneU16(f1, k)[static_cast<size_t>(y) * f1.stride + x], ref[x], g1);
                // Unlike the two mixes above, this one truncates: a = 128 with e0 = 100 and e1 =
                // 101 gives 25628 / 255 = 100. Adding a rounding term would change the output.
                ref[x] = static_cast<uint16_t>(((255 - a) * e0 + a * e1) / 255);
            }
        }
    }
}

int FusionEShort(StFusionEShortParam* p)
{
    LOGI("Enter %s\n", __FUNCTION__);
    // Planes and ghost maps are not checked here; the caller must have set them.
    if (p == nullptr || p->maskUnderExposure == nullptr) {
        LOGE("Input nullptr");
        return -995;
    }
    const size_t bytes = static_cast<size_t>(p->height) * p->stride;
    auto* selected = static_cast<uint8_t*>(MallocWithTag(static_cast<int>(bytes), "GetEShortDGhostData"));
    if (selected == nullptr) {
        LOGE("MALLOC failed: %s\n", "GetEShortDGhostData");
        LOGE("GetEShortDGhostData return error,ret:%d\n", -1000);
        return -1000;
    }
    // The weight step leaves the bytes between width and stride unwritten; clearing the block
    // gives them a defined value.
    if (memset_s(selected, bytes, 0, bytes) != EOK) {
        FreeWithTag(selected, "GetEShortDGhostData");
        LOGE("GetEShortDGhostData return error,ret:%d\n", -989);
        return -989;
    }
    const int w = static_cast<int>(p->width);
    const int h = static_cast<int>(p->height);
    const int s = static_cast<int>(p->stride);
    // With no second frame there is nothing to select, so the mask stays unchanged and the plane
    // count comes from the reference instead of being fixed at three.
    if (p->numFrame < 2) {
        const Pic& f0 = p->rgbChWarp[0];
        for (int k = 0; k < p->rgbChRef.planeNum; ++k) {
            for (int y = 0; y < h; ++y) {
                uint16_t* ref = static_cast<uint16_t*>(p->rgbChRef.plane[k]) + static_cast<size_t>(y) * p->rgbChRef.stride;
                const uint16_t* f = PlaneU16(f0, k) + static_cast<size_t>(y) * f0.stride;
                for (int x = 0; x < w; ++x) {
                    ref[x] = static_cast<uint16_t>(GhostFallback(f[x], ref[x], p->ghostMap[0][y * s + x]));
                }
            }
        }
        FreeWithTag(selected, "GetEShortDGhostData");
        return 0;
    }
    GetEShortDGhostData(p, selected);
    const int blur = BlurMaskSelect(p, selected);
    // A negative status stops before the mix, leaving the reference planes untouched although the
    // mask may already have been written.
    if (blur < 0) {
        LOGE("BlurMaskSelect return error,ret:%d\n", blur);
        LOGE("GetEShortDGhostData return error,ret:%d\n", blur);
        FreeWithTag(selected, "GetEShortDGhostData");
        return blur;
    }
    RunDGhostMix(p, selected, p->maskUnderExposure);
    FreeWithTag(selected, "GetEShortDGhostData");
    // A positive status does not stop the fusion: the planes are already fused when it is logged
    // and returned.
    if (blur > 0) {
        LOGE("BlurMaskSelect return error,ret:%d\n", blur);
        LOGE("GetEShortDGhostData return error,ret:%d\n", blur);
    }
    return blur;
}

// ---- channel combinations ----

void MaxOfChannelsU16Scalar(const Pic* pic, uint16_t* out, int bits)
{
    const int top = (1 << bits) - 1;
    for (int y = 0; y < pic->height; ++y) {
        const size_t row = static_cast<size_t>(y) * pic->stride;
        for (int x = 0; x < pic->width; ++x) {
            const int v = std::max({PlaneU16(*pic, 0)[row + x], PlaneU16(*pic, 1)[row + x], PlaneU16(*pic, 2)[row + x]});
            out[row + x] = static_cast<uint16_t>(std::min(v, top));
        }
    }
}

void MeanOfChannelsU16Scalar(const Pic* pic, uint16_t* out, int bits)
{
    const int top = (1 << bits) - 1;
    for (int y = 0; y < pic->height; ++y) {
        const size_t row = static_cast<size_t>(y) * pic->stride;
        for (int x = 0; x < pic->width; ++x) {
            // The samples promote to int, so the sum of up to 196605 cannot wrap. The division
            // truncates: 10, 10 and 12 give 10.
            const int v = (PlaneU16(*pic, 0)[row + x] + PlaneU16(*pic, 1)[row + x] + PlaneU16(*pic, 2)[row + x]) / 3;
            out[row + x] = static_cast<uint16_t>(std::min(v, top));
        }
    }
}

void MaxOfChannelsU16(const Pic* pic, uint16_t* out, int bits)
{
    const uint16_t top = static_cast<uint16_t>((1 << bits) - 1);
    const uint16x8_t limit = vdupq_n_u16(top);
    for (int y = 0; y < pic->height; ++y) {
        const size_t row = static_cast<size_t>(y) * pic->stride;
        const uint16_t* p0 = PlaneU16(*pic, 0) + row;
        const uint16_t* p1 = PlaneU16(*pic, 1) + row;
        const uint16_t* p2 = PlaneU16(*pic, 2) + row;
        uint16_t* o = out + row;
        int x = 0;
        // Whole groups of eight only, so no load or store passes the row's width; a width of 19
        // takes two groups here and three pixels in the loop below.
        for (; x + 8 <= pic->width; x += 8) {
            const uint16x8_t v = vmaxq_u16(vmaxq_u16(vld1q_u16(p0 + x), vld1q_u16(p1 + x)), vld1q_u16(p2 + x));
            vst1q_u16(o + x, vminq_u16(v, limit));
        }
        for (; x < pic->width; ++x) {
            o[x] = std::min(std::max({p0[x], p1[x], p2[x]}), top);
        }
    }
}

namespace {

// floor(v / 3) for every 32-bit lane: (v x 0xAAAAAAAB) >> 33.
inline uint32x4_t DivideBy3(uint32x4_t v)
{
    // The constant is (2^33 + 1) / 3. The excess it adds stays below 1/3 for any 32-bit v, too
    // little to reach the next integer.
    const uint32x2_t m = vdup_n_u32(0xAAAAAAABu);
    const uint64x2_t lo = vmull_u32(vget_low_u32(v), m);
    const uint64x2_t hi = vmull_u32(vget_high_u32(v), m);
    // The narrowing shift takes at most 32, so the shift by 33 is split into 1 and 32.
    return vcombine_u32(vshrn_n_u64(vshrq_n_u64(lo, 1), 32), vshrn_n_u64(vshrq_n_u64(hi, 1), 32));
}

}  // namespace

void MeanOfChannelsU16(const Pic* pic, uint16_t* out, int bits)
{
    const uint32_t top = (1u << bits) - 1u;
    const uint32x4_t limit = vdupq_n_u32(top);
    for (int y = 0; y < pic->height; ++y) {
        const size_t row = static_cast<size_t>(y) * pic->stride;
        const uint16_t* p0 = PlaneU16(*pic, 0) + row;
        const uint16_t* p1 = PlaneU16(*pic, 1) + row;
        const uint16_t* p2 = PlaneU16(*pic, 2) + row;
        uint16_t* o = out + row;
        int x = 0;
        for (; x + 8 <= pic->width; x += 8) {
            const uint16x8_t a = vld1q_u16(p0 + x);
            const uint16x8_t b = vld1q_u16(p1 + x);
            const uint16x8_t c = vld1q_u16(p2 + x);
            // Widened to 32 bits before adding, because three 16-bit samples can overflow a 16-bit
            // lane.
            const uint32x4_t sLo = vaddw_u16(vaddl_u16(vget_low_u16(a), vget_low_u16(b)), vget_low_u16(c));
            const uint32x4_t sHi = vaddw_u16(vaddl_u16(vget_high_u16(a), vget_high_u16(b)), vget_high_u16(c));
            const uint32x4_t mLo = vminq_u32(DivideBy3(sLo), limit);
            const uint32x4_t mHi = vminq_u32(DivideBy3(sHi), limit);
            // A mean of 16-bit samples fits in 16 bits, so the narrowing loses nothing.
            vst1q_u16(o + x, vcombine_u16(vmovn_u32(mLo), vmovn_u32(mHi)));
        }
        for (; x < pic->width; ++x) {
            o[x] = static_cast<uint16_t>(std::min<uint32_t>((p0[x] + p1[x] + p2[x]) / 3u, top));
        }
    }
}

// Uses out as its own scratch: the channel combination fills it, then each value is replaced by
// its table entry. If the table cannot be allocated, out is left untouched.
int GetFusionWeightEShort(uint16_t* out, const Pic* ref, const RampLutPoints* points, int width, int height,
                          int stride, int bits, int mode)
{
    auto* table = static_cast<uint16_t*>(MallocWithTag(2 * kRampLutEntries, "GetFusionWeightEShort"));
    if (table == nullptr) {
        LOGE("[SLF] MALLOC failed: %s", "GetFusionWeightEShort");
        return -1000;
    }
    if (mode == 1) {
        MeanOfChannelsU16(ref, out, bits);
    } else {
        MaxOfChannelsU16(ref, out, bits);
    }
    BuildRampLutU16(table, points);
    // The combination covered ref's own size and stride, so width, height and stride must match
    // them or the lookup would index with samples it did not produce. The bits limit must also
    // keep every value below kRampLutEntries.
    for (int y = 0; y < height; ++y) {
        uint16_t* row = out + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            row[x] = table[row[x]];
        }
    }
    FreeWithTag(table, "GetFusionWeightEShort");
    return 0;
}
