/*
 * Mixes two renderings of one picture, both NV12 with 16-bit samples, and writes the mix as 8-bit
 * NV12 into the host's output buffer. A light level from ISO and exposure picks or interpolates a
 * row of settings, which becomes a curve from luma to weight. Weights are read from the isp luma,
 * smoothed and applied to the drc image in place, band by band. Without a row, with mode 0 or
 * after a skipped short fusion, the isp rendering is copied through instead. GetDrcBlendingParams
 * fills a separate parameter set that this path does not read.
 */
#include "drc/drc_blending.h"

#include <algorithm>
#include <cstring>

#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/neon.h"
#include "common/securec.h"
#include "fusion/binomial_filter_u16.h"

namespace {

constexpr int kMinBlendSize = 4;
constexpr int kDarkLightLev = 4;
constexpr int kOutShift = 2;  // 10-bit samples to 8 bits
// Built-in pyramid-blend row (light level first), used when a set has no rows.
constexpr float kDefaultPyrRow[kDrcBlendRowValues] = {0, 0, 50, 100, 0.13f, 0.08f, 1, 0.01f, 199, 199, 1, 30, 70};

template <typename T>
T Clamp(T v, T lo, T hi)
{
    return std::min(std::max(v, lo), hi);
}

void FreeAndClear(uint16_t*& p, const char* tag)
{
    if (p != nullptr) {
        FreeWithTag(p, tag);
        p = nullptr;
    }
}

// Blend rows of block 0 in the order DrcBlendRow names them.
DrcBlendRow RowOf(const DrcBlendLevelParams& p)
{
    // blendPoint: lumaLow, lumaMid, lumaHigh, weightHigh, weightMid, weightLow.
    return {p.blendMode, p.blendPoint[5], p.blendPoint[4], p.blendPoint[3], p.blendPoint[0], p.blendPoint[1],
            p.blendPoint[2]};
}

int Lerp(int prev, int next, float f)
{
    return static_cast<int>(static_cast<float>(next) * f + static_cast<float>(prev) * (1.0f - f));
}

}  // namespace

// ISO 800 at an exposure of 10000 gives 8. The product is formed in 64 bits so that a large ISO
// cannot overflow it, and a zero exposure gives level 0 instead of a division by zero.
int DrcLightLevel(int iso, int expoTime)
{
    return expoTime == 0 ? 0 : static_cast<int>(static_cast<int64_t>(iso) * 100 / expoTime);
}

void GetDrcBlendingParams(const DrcBlendCfgParams* config, DrcBlendingParams* out, int lightlevel, int faceNum)
{
    if (config == nullptr || out == nullptr) {
        LOGE("input param error");
        return;
    }
    out->nLev = config->nLev;
    out->hueYellowLeft = config->hueYellowLeft;
    out->hueYellowRight = config->hueYellowRight;
    out->hueRedLeft = config->hueRedLeft;
    out->hueRedRight = config->hueRedRight;
    LOGI("lightlevel: %d,", lightlevel);
    int set = 0;
    if (faceNum >= 1) {
        set = 1;
        LOGI("faceNum: %d, param_sdIndex: %d", faceNum, set);
    }
    // A set without rows takes the built-in row; more rows than the table holds are not read.
    const int count = std::min(config->levelRowCount[set], kDrcBlendLevelRows);
    const float* rows[kDrcBlendLevelRows] = {};
    for (int r = 0; r < count; ++r) {
        rows[r] = config->levelRows[set][r];
    }
    const int n = count >= 1 ? count : 1;
    if (count < 1) {
        rows[0] = kDefaultPyrRow;
    }
    float v[kDrcBlendRowValues];
    int i = 0;
    // Rows must rise in light level. With levels 10, 50 and 100, a light level of 30 stops at the
    // second row, 5 takes the first row as it is and 120 the last.
    while (i < n && static_cast<int>(rows[i][0]) < lightlevel) {
        ++i;
    }
    if (i == n) {
        std::copy(rows[n - 1], rows[n - 1] + kDrcBlendRowValues, v);
    } else {
        std::copy(rows[i], rows[i] + kDrcBlendRowValues, v);
        if (i > 0) {
            const int prevLevel = static_cast<int>(rows[i - 1][0]);
            const int thisLevel = static_cast<int>(rows[i][0]);
            // The search passed the earlier row and stopped at this one, so prevLevel < lightlevel
            // <= thisLevel and the divisor is at least 1. For 30 between 10 and 50, f is 0.5.
            const float f = static_cast<float>(lightlevel - prevLevel) / static_cast<float>(thisLevel - prevLevel);
            // Starts at 2, so the level and run keep the upper row's values.
            for (int k = 2; k < kDrcBlendRowValues; ++k) {
                v[k] = rows[i][k] * f + rows[i - 1][k] * (1.0f - f);
            }
        }
    }
    auto intOf = [&](int k) { return Clamp(static_cast<int>(v[k]), 0, 255); };
    auto unitOf = [&](int k) { return Clamp(v[k], 0.0f, 1.0f); };
    // run is not clamped, unlike the values after it. The indices here fix the column order of a
    // row: the built-in one gives centres 50 and 100, sigmas 0.13 and 0.08 and saturation bounds
    // 30 and 70.
    out->run = static_cast<int>(v[1]);
    out->centerLite = intOf(2);
    out->centerPelq = intOf(3);
    out->sigmaLite = unitOf(4);
    out->sigmaPelq = unitOf(5);
    out->ratioLite = unitOf(6);
    out->sigmaHueYellow = unitOf(7);
    out->threshPelq = intOf(8);
    out->threshLite = intOf(9);
    out->ratioHue = unitOf(10);
    out->saturationLeft = intOf(11);
    out->saturationRight = intOf(12);
    LOGI("drc blending params: nLev: %d hueYellowLef : %d hueYellowRight : %d hueRedLeft : %d hueRedRight : %d run: "
         "%d centerPelq: %d, centerLite: %d, sigmaPelq: %f, sigmaLite: %f, ratioLite:%f, sigmaHueYellow:%f, "
         "threshPelq: %d, threshLite: %d, ratioHue: %f, saturationLeft: %d, saturationRight: %d, lightlevelCnt: %d",
         out->nLev, out->hueYellowLeft, out->hueYellowRight, out->hueRedLeft, out->hueRedRight, out->run,
         out->centerPelq, out->centerLite, static_cast<double>(out->sigmaPelq), static_cast<double>(out->sigmaLite),
         static_cast<double>(out->ratioLite), static_cast<double>(out->sigmaHueYellow), out->threshPelq,
         out->threshLite, static_cast<double>(out->ratioHue), out->saturationLeft, out->saturationRight, count);
}

// Returns false with row untouched when the block has no rows. Light levels outside the table take
// the first or last row unblended.
bool SelectDrcBlendRow(const DrcSdParams& block, int lightLev, DrcBlendRow* row)
{
    const int count = std::min(block.drcBlendCount, kDrcLevelNum);
    if (count < 1) {
        return false;
    }
    int i = 0;
    while (i < count && block.drcBlendLv[i] < lightLev) {
        ++i;
    }
    if (i == count) {
        *row = RowOf(block.drcBlend[count - 1]);
        return true;
    }
    *row = RowOf(block.drcBlend[i]);
    if (i > 0) {
        const DrcBlendRow prev = RowOf(block.drcBlend[i - 1]);
        const DrcBlendRow next = *row;
        // blendMode is interpolated like the rest and truncated. Between rows of mode 0 and mode 1
        // the result is therefore 0 until the light level reaches the upper row, and between 0 and
        // 2 it becomes 1 from the midpoint.
        const float f = static_cast<float>(lightLev - block.drcBlendLv[i - 1]) /
                        static_cast<float>(block.drcBlendLv[i] - block.drcBlendLv[i - 1]);
        *row = {Lerp(prev.blendMode, next.blendMode, f), Lerp(prev.weightLow, next.weightLow, f),
                Lerp(prev.weightMid, next.weightMid, f),   Lerp(prev.weightHigh, next.weightHigh, f),
                Lerp(prev.lumaLow, next.lumaLow, f),       Lerp(prev.lumaMid, next.lumaMid, f),
                Lerp(prev.lumaHigh, next.lumaHigh, f)};
    }
    return true;
}

namespace {

// Three points of a piecewise-linear curve from luma to the share of the isp rendering, in units
// of 1 / kBlendWeightMax.
struct WeightCurve {
    float low, mid, high;     // knots
    float wLow, wMid, wHigh;  // weights
};

WeightCurve CurveOf(const DrcBlendRow& row, int lightLev)
{
    // In the dark lumaMid and weightHigh are not used: with lumaHigh 800 and weightMid 500 the
    // middle knot is 400 and the high weight 150.
    const bool dark = lightLev < kDarkLightLev;
    return {static_cast<float>(row.lumaLow),
            dark ? static_cast<float>(row.lumaHigh) * 0.5f : static_cast<float>(row.lumaMid),
            static_cast<float>(row.lumaHigh),
            static_cast<float>(row.weightLow),
            static_cast<float>(row.weightMid),
            dark ? static_cast<float>(row.weightMid) * 0.3f : static_cast<float>(row.weightHigh)};
}

int CurveWeight(const WeightCurve& c, float y)
{
    float w;
    if (y < c.low) {
        w = c.wLow;
    } else if (y < c.mid) {
        // Here low <= y < mid, so the divisor is above 0. With knots 100 and 300 and weights 200
        // and 600, y = 200 gives 600 - 100 x 400 / 200 = 400.
        w = c.wMid + (y - c.mid) * (c.wMid - c.wLow) / (c.mid - c.low);
    } else if (y > c.high || c.high <= c.mid) {
        // A high knot at or below the mid one leaves no segment: its weight holds.
        w = c.wHigh;
    } else {
        w = c.wHigh + (y - c.high) * (c.wHigh - c.wMid) / (c.high - c.mid);
    }
    return Clamp(static_cast<int>(w + 0.5f), 0, kBlendWeightMax);
}

}  // namespace

int DrcBlendWeight(const DrcBlendRow& row, int lightLev, int luma)
{
    return CurveWeight(CurveOf(row, lightLev), static_cast<float>(luma));
}

namespace {

// n / 1023 for every n below 2^26 (65535 x 1023 fits): with e = (n + (n >> 10) + (n >> 20)) >> 10,
// an estimate at most one below, (n + e + 1) >> 10 is exact.
inline uint32_t Div1023(uint32_t n)
{
    // n = 5115 gives e = 4 and 5120 >> 10 = 5; n = 5114 gives 5119 >> 10 = 4, so the quotient
    // rounds down as integer division does.
    const uint32_t e = (n + (n >> 10) + (n >> 20)) >> 10;
    return (n + e + 1) >> 10;
}

inline uint16x4_t Div1023Narrow(uint32x4_t n)
{
    const uint32x4_t e = vshrq_n_u32(vaddq_u32(vaddq_u32(n, vshrq_n_u32(n, 10)), vshrq_n_u32(n, 20)), 10);
    return vshrn_n_u32(vaddq_u32(vaddq_u32(n, e), vdupq_n_u32(1)), 10);
}

}  // namespace

// Writes over drc: weight 0 keeps drc and kBlendWeightMax takes isp. For drc 400, isp 800 and a
// weight of 256, the sum 400 x 767 + 800 x 256 = 511600 gives 500.
void BlendRowU16(uint16_t* drc, const uint16_t* isp, const uint16_t* weight, int count)
{
    int x = 0;
    const uint16x8_t full = vdupq_n_u16(kBlendWeightMax);
    for (; x + 8 <= count; x += 8) {
        const uint16x8_t d = vld1q_u16(drc + x);
        const uint16x8_t i = vld1q_u16(isp + x);
        // A larger weight would make the unsigned full - w wrap round.
        const uint16x8_t w = vminq_u16(vld1q_u16(weight + x), full);
        const uint16x8_t k = vsubq_u16(full, w);
        const uint32x4_t lo = vmlal_u16(vmull_u16(vget_low_u16(d), vget_low_u16(k)), vget_low_u16(i), vget_low_u16(w));
        const uint32x4_t hi =
            vmlal_u16(vmull_u16(vget_high_u16(d), vget_high_u16(k)), vget_high_u16(i), vget_high_u16(w));
        vst1q_u16(drc + x, vcombine_u16(Div1023Narrow(lo), Div1023Narrow(hi)));
    }
    for (; x < count; ++x) {
        const uint32_t w = std::min<uint32_t>(weight[x], kBlendWeightMax);
        drc[x] = static_cast<uint16_t>(Div1023(drc[x] * (kBlendWeightMax - w) + isp[x] * w));
    }
}

void NarrowRowTo8(const uint16_t* src, unsigned char* dst, int count)
{
    int x = 0;
    for (; x + 8 <= count; x += 8) {
        // The saturating shift matches the min below: 1023 and 1024 both become 255, and 7 becomes
        // 1 because the low bits are dropped.
        vst1_u8(dst + x, vqshrn_n_u16(vld1q_u16(src + x), kOutShift));
    }
    for (; x < count; ++x) {
        dst[x] = static_cast<unsigned char>(std::min(src[x] >> kOutShift, 255));
    }
}

int UInitDrcBlending(StSoftIspParam* /*stSoftISPParam*/, KovraRunInfoT* /*runInfo*/, DrcBlendingInfo* info)
{
    if (info == nullptr) {
        return 0;
    }
    FreeAndClear(info->ispYuv, "UInitDrcBlending");
    FreeAndClear(info->ispWeightY, "UInitDrcBlending");
    FreeAndClear(info->ispDrcYuvDSDegamma, "UInitDrcBlending");
    return 0;
}

namespace {

// One NV12 image of 16-bit samples: luma rows, chroma rows from chromaRow, pitch samples apart.
struct Nv12View {
    uint16_t* data;
    int64_t pitch;
    int64_t chromaRow;
    uint16_t* Luma(int y) const { return data + y * pitch; }
    uint16_t* Chroma(int v) const { return data + (chromaRow + v) * pitch; }
};

int CopyRendering(const Nv12View& isp, const Nv12View& drc, int w, int h)
{
    // Rows are copied one at a time because the two images may have different pitches. A chroma
    // row also has w samples, as its two components are interleaved.
    const size_t bytes = static_cast<size_t>(w) * sizeof(uint16_t);
    for (int y = 0; y < h; ++y) {
        if (memcpy_s(drc.Luma(y), bytes, isp.Luma(y), bytes) != EOK) {
            return -989;
        }
    }
    for (int v = 0; v < h / 2; ++v) {
        if (memcpy_s(drc.Chroma(v), bytes, isp.Chroma(v), bytes) != EOK) {
            return -989;
        }
    }
    return 0;
}

// The host's 8-bit NV12: luma rows at its stride, chroma from its slice height.
struct Out8View {
    unsigned char* data;
    int64_t pitch;
    int64_t chromaRow;
};

// Output rows y0 .. y1 - 1 and the chroma rows of their pairs (v < h / 2).
void WriteRows8(const Out8View& out, const Nv12View& drc, int w, int h, int y0, int y1)
{
    for (int y = y0; y < y1; ++y) {
        NarrowRowTo8(drc.Luma(y), out.data + y * out.pitch, w);
    }
    // The end is rounded up for an odd last band and h / 2 cuts it off again: with h = 35 the band
    // from 32 writes chroma row 16 and not 17.
    for (int v = y0 / 2; v < (y1 + 1) / 2 && v < h / 2; ++v) {
        NarrowRowTo8(drc.Chroma(v), out.data + (out.chromaRow + v) * out.pitch, w);
    }
}

// Weights, smoothing and blend, a band of rows at a time (the smoothing reads two rows on either
// side of a band): the weights never exist as a full plane.
constexpr int kBandRows = 32;  // even: a band holds whole chroma row pairs

// Weights come from isp, which is not written here, so blending one band cannot disturb the halo
// rows the next one reads, and the outcome does not depend on the band height as long as it is
// even.
int BlendWithRendering(const Nv12View& isp, const Nv12View& drc, const Out8View& out, int w, int h,
                       const DrcBlendRow& row, int lightLev)
{
    const size_t pitch = static_cast<size_t>(w);
    // Rows: the raw weights of one row, the horizontally smoothed rows of a band and its halo,
    // the smoothed band, the chroma weights of one row pair.
    PoolUniquePtr<unsigned short> work = MakeUniquePtr<unsigned short>(pitch * (1 + (kBandRows + 4) + kBandRows + 1));
    if (work == nullptr) {
        LOGE("malloc fail");
        return -1000;
    }
    // The four areas follow one another in the allocation, so its row count must match these
    // offsets: 1 + 36 + 32 + 1 = 70 rows of w samples.
    uint16_t* raw = work.get();
    uint16_t* smoothRows = raw + pitch;
    uint16_t* band = smoothRows + pitch * (kBandRows + 4);
    uint16_t* cw = band + pitch * kBandRows;
    const WeightCurve curve = CurveOf(row, lightLev);
    LOGI("blendParam: %d %d %d %d %d %d %d", row.blendMode, row.weightLow, row.weightMid, row.weightHigh, row.lumaLow,
         row.lumaMid, row.lumaHigh);
    LOGI("blendParam: %f %f %f", static_cast<double>(curve.wLow), static_cast<double>(curve.wMid),
         static_cast<double>(curve.wHigh));
    LOGI("blendParam: %f %f %f", static_cast<double>(curve.low), static_cast<double>(curve.mid),
         static_cast<double>(curve.high));
    LOGI("%s", row.blendMode == 2 ? "fusion YUV channel" : "fusion Y channel");
    // The curve depends on the luma value only: one table (values above 1023 take the branch
    // above lumaHigh, as 1024 does).
    uint16_t table[1024 + 1];
    for (int v = 0; v <= 1024; ++v) {
        table[v] = static_cast<uint16_t>(CurveWeight(curve, static_cast<float>(v)));
    }
    const int pairs = w / 2;
    for (int y0 = 0; y0 < h; y0 += kBandRows) {
        const int y1 = std::min(h, y0 + kBandRows);
        // The halo is cut at the image's edges. For y0 = 32 in an image of 100 rows it spans rows
        // 30 to 65, the 36 rows that smoothRows holds.
        const int first = std::max(0, y0 - 2);
        const int last = std::min(h, y1 + 2);
        for (int r = first; r < last; ++r) {
            const uint16_t* luma = isp.Luma(r);
            for (int x = 0; x < w; ++x) {
                raw[x] = table[std::min<int>(luma[x], 1024)];
            }
            BinomialRowU16(raw, smoothRows + (r - first) * pitch, w);
        }
        for (int y = y0; y < y1; ++y) {
            const uint16_t* rows[5];
            for (int k = 0; k < 5; ++k) {
                // Inside the image the halo supplies all five rows, so the clamp acts only near
                // the top and bottom, where it repeats the edge row and keeps the pointer inside
                // the filled part of smoothRows.
                const int r = std::min(std::max(y - 2 + k, first), last - 1);
                rows[k] = smoothRows + (r - first) * pitch;
            }
            uint16_t* weights = band + (y - y0) * pitch;
            BinomialColumnU16(rows, weights, w, y, h);
            BlendRowU16(drc.Luma(y), isp.Luma(y), weights, w);
        }
        // In other modes chroma keeps the drc values. An unpaired last luma row is left out by y1
        // / 2, so r1 is always a row of this band.
        for (int v = y0 / 2; row.blendMode == 2 && v < y1 / 2 && v < h / 2; ++v) {
            const uint16_t* r0 = band + (2 * v - y0) * pitch;
            const uint16_t* r1 = r0 + pitch;
            for (int u = 0; u < pairs; ++u) {
                const int sum = r0[2 * u] + r0[2 * u + 1] + r1[2 * u] + r1[2 * u + 1];
                // Both components of a pair share one mean weight, so they are mixed in the same
                // proportion: 10, 11, 11 and 12 give 11.
                const uint16_t c = static_cast<uint16_t>(std::min(sum / 4, kBlendWeightMax));
                cw[2 * u] = c;
                cw[2 * u + 1] = c;
            }
            BlendRowU16(drc.Chroma(v), isp.Chroma(v), cw, 2 * pairs);
        }
        WriteRows8(out, drc, w, h, y0, y1);  // while the band is in the cache
    }
    return 0;
}

}  // namespace

// A missing ispDrcYuv or imageSegYuv also returns 0, with nothing written. On the normal path
// ispDrcYuv is overwritten with the blended or copied image in 16-bit samples, alongside the 8-bit
// output.
int YuvDrcBlending(KovraRunInfoT* runInfo, StSoftIspParam* stSoftISPParam, uint16_t* ispDrcYuv)
{
    LOGI("Enter %s", __FUNCTION__);
    if (runInfo == nullptr || stSoftISPParam == nullptr) {
        LOGE("input param error");
        return -995;
    }
    if (runInfo->outWidth != runInfo->yuvWidth || runInfo->outHeight != runInfo->yuvHeight) {
        LOGE("ispDrcYuv of old drcblending not support to ipe scale");
        return -999;
    }
    if (ispDrcYuv == nullptr) {
        LOGE("ispDrcYuv is nullptr");
        return 0;
    }
    StSoftIspParam* record = stSoftISPParam;
    if (record->imageSegYuv == nullptr) {
        LOGE("ispYuv is nullptr");
        return 0;
    }
    const int w = static_cast<int>(record->dreInput.width);
    const int h = static_cast<int>(record->dreInput.height);
    const int s = static_cast<int>(record->dreInput.stride);
    if (w < kMinBlendSize || h < kMinBlendSize || s < w || runInfo->outStride < w || runInfo->outSliceHeight < h ||
        runInfo->outWidth != w || runInfo->outHeight != h) {
        LOGE("blending geometry %d x %d stride %d, output %d x %d stride %d sliceheight %d not supported", w, h, s,
             runInfo->outWidth, runInfo->outHeight, runInfo->outStride, runInfo->outSliceHeight);
        return -995;
    }
    IBuf* out = runInfo->imageOutYuv;
    auto* dst = static_cast<unsigned char*>(out != nullptr && out->getAddress != nullptr ? out->getAddress(out)
                                                                                          : nullptr);
    // One byte a sample: stride 4096, slice height 3072 and h = 3072 need 4096 x 4608 = 18874368
    // bytes.
    const uint64_t outBytes = static_cast<uint64_t>(runInfo->outStride) * (runInfo->outSliceHeight + h / 2);
    if (dst == nullptr || out->getSize == nullptr || out->getSize(out) < outBytes) {
        LOGE("imageOutYuv %p cannot hold the %d x %d output", static_cast<void*>(dst), w, h);
        return -995;
    }
    // The isp image is laid out with the host's output stride and slice height, the drc image with
    // the record's stride and its chroma right after h rows.
    const Nv12View isp = {record->imageSegYuv, runInfo->outStride, runInfo->outSliceHeight};
    const Nv12View drc = {ispDrcYuv, s, h};
    const Out8View out8 = {dst, runInfo->outStride, runInfo->outSliceHeight};
    const int lightLev = DrcLightLevel(record->rawInfo.isoSpeed, record->rawInfo.expoTime);
    DrcBlendRow row = {};
    bool copy = false;
    if (!SelectDrcBlendRow(record->xmlCfgParams.drcCfgParams.sd[0], lightLev, &row)) {
        LOGI("[HDR+] drc blending use default params");
        copy = true;
    } else if (row.blendMode == 0 || record->kovraStatInfo.eShortFusionSkipped != 0) {
        copy = true;
    }
    LOGI("drc blending output h=%d s=%d w=%d slice=%d", h, s, w, record->dreInput.sliceHeight);
    if (copy) {
        LOGI("skip EShort Fusion; return rawnr raw2yuv result");
        if (CopyRendering(isp, drc, w, h) != 0) {
            LOGE("memcpy fail");
            return 0;
        }
        WriteRows8(out8, drc, w, h, 0, h);
    } else {
        LOGI("drc Blending: iso: %d expo: %d lightLev: %d", record->rawInfo.isoSpeed, record->rawInfo.expoTime,
             lightLev);
        const int ret = BlendWithRendering(isp, drc, out8, w, h, row, lightLev);
        if (ret != 0) {
            return ret;
        }
    }
    // The CPU wrote the output: flush it to memory for the host.
    if (out->flushCache == nullptr || !out->flushCache(out)) {
        LOGE("imageOutYuv flushCache error");
        return -996;
    }
    SaveBuffer(dst, static_cast<size_t>(outBytes), (g_dumpDir + "drcblend1-2res.yuv").c_str());
    LOGI("Exit %s", __FUNCTION__);
    return 0;
}
