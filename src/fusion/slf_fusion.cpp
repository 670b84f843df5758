/*
 * Blends one or two pairs of three-plane 16-bit pictures into the dst picture of each pair,
 * weighting every pixel by brightness ramps. GetSlfWeightPoints derives the ramp end points from
 * the exposures and the tuning words; FusionRgbSlf expects such points in its parameter. It turns
 * them into two weight maps through lookup tables, then runs Blend on each enabled channel. The
 * maps come from the first pair and must be complete before blending starts, because Blend
 * overwrites the plane they are read from.
 */
#include "fusion/slf_fusion.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "common/log.h"
#include "common/mem_pool.h"

namespace {

// Tabulates the ramp once and then looks up each sample directly, so the table must reach the
// highest sample value in the plane. The padding between width and stride stays unwritten, and
// Blend does not read it.
int GetFusionWeight(uint16_t* weight, const uint16_t* plane0, const RampLutPoints* points, int width, int height,
                    int stride)
{
    auto* table = static_cast<uint16_t*>(MallocWithTag(kRampLutEntries * 2, "GetFusionWeight"));
    if (table == nullptr) {
        LOGE("[SLF] MALLOC failed: %s", __func__);
        return -1000;
    }
    BuildRampLutU16(table, points);
    for (int y = 0; y < height; ++y) {
        const size_t row = static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            weight[row + x] = table[plane0[row + x]];
        }
    }
    FreeWithTag(table, "GetFusionWeight");
    return 0;
}

void Blend(uint16_t* dst, const uint16_t* src, const uint16_t* ws, const uint16_t* wd, int width, int height,
           int stride)
{
    for (int y = 0; y < height; ++y) {
        const size_t row = static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const size_t i = row + x;
            // The weights need not add up to a fixed total, since the sum divides them out. With
            // src 1000 at weight 300 and dst 2000 at 700, (300000 + 1400000 + 500) / 1000 = 1700.
            // Where both weights are 0, dst keeps its value.
            const uint32_t n = static_cast<uint32_t>(ws[i]) + wd[i];
            if (n == 0) {
                continue;
            }
            // Two products of 16-bit values can exceed 32 bits, hence the 64-bit sum. The rounded
            // mean cannot exceed the larger sample, so the cast loses nothing.
            dst[i] = static_cast<uint16_t>((uint64_t{src[i]} * ws[i] + uint64_t{dst[i]} * wd[i] + n / 2) / n);
        }
    }
}

// Saturating float to int (the ramp ends of a hostile gain stay defined).
int ToInt(float v)
{
    // Written as a negated comparison so that NaN lands here too and becomes 0.
    if (!(v > static_cast<float>(INT_MIN))) {
        return v != v ? 0 : INT_MIN;
    }
    // INT_MAX as a float is 2147483648, one more than an int can hold, so equality must saturate
    // as well.
    if (v >= static_cast<float>(INT_MAX)) {
        return INT_MAX;
    }
    return static_cast<int>(v);
}

uint16_t Min16(int64_t a, int b)
{
    return std::min(static_cast<uint16_t>(a), static_cast<uint16_t>(b));
}

}  // namespace

int FusionRgbSlf(const StSlfFusionParam* param, StSlfFusionImages* images)
{
    const int w = param->width;
    const int h = param->height;
    const int s = param->stride;
    const int bytes = 2 * h * s;
    // Both maps are left in images for the caller, who has to free them; they are freed here only
    // if one of the two allocations fails.
    images->weightSrc = static_cast<uint16_t*>(MallocWithTag(bytes, "FusionRgbSlf"));
    images->weightDst = static_cast<uint16_t*>(MallocWithTag(bytes, "FusionRgbSlf"));
    if (images->weightSrc == nullptr || images->weightDst == nullptr) {
        LOGE("[SLF] MALLOC failed: %s \n", __func__);
        // The one that was made would be lost with the failure: return it.
        FreeWithTag(images->weightSrc, "FusionRgbSlf");
        FreeWithTag(images->weightDst, "FusionRgbSlf");
        images->weightSrc = nullptr;
        images->weightDst = nullptr;
        return -1000;
    }
    const auto* dst0 = static_cast<const uint16_t*>(images->dst[0].plane[0]);
    const auto* src0 = static_cast<const uint16_t*>(images->src[0].plane[0]);
    if (GetFusionWeight(images->weightDst, dst0, &param->slfRampDst, w, h, s) != 0 ||
        GetFusionWeight(images->weightSrc, src0, &param->slfRampSrc, w, h, s) != 0) {
        LOGE("ERROR: %s failed in %s line %d,error code:%d !\n", "GetFusionWeight", __func__, __LINE__, -1000);
        return -1000;
    }
    // A second pair reuses the weights of the first, so its pictures must line up with those pixel
    // by pixel.
    const int pairs = param->slfMode >= 2 ? 2 : 1;
    for (int k = 0; k < 3; ++k) {
        if (param->slfChannelOn[k] != 1) {
            continue;
        }
        for (int p = 0; p < pairs; ++p) {
            Blend(static_cast<uint16_t*>(images->dst[p].plane[k]), static_cast<const uint16_t*>(images->src[p].plane[k]),
                  images->weightSrc, images->weightDst, w, h, s);
        }
    }
    return 0;
}

void GetSlfWeightPoints(RampLutPoints* dstPoints, RampLutPoints* srcPoints, const StDreParam* config,
                        const StRgbSLFParam* rgbSLF)
{
    const StExposureGain& gain = rgbSLF->exposureGain;
    // Limits the shift to 0 to 16, so maxValue stays between 0 and 65535; 14 bits give 16383.
    const int bits = std::min(std::max(rgbSLF->bitWidth, 0), 16);
    const int64_t maxValue = (int64_t{1} << bits) - 1;
    const float denominator = static_cast<float>(gain.isoLong) * gain.expoShort;
    // No exposure to compare: gain 1.
    const float g = denominator > 0.0f
                        ? static_cast<float>(maxValue) * static_cast<float>(gain.isoShort) * gain.expoLong / denominator
                        : static_cast<float>(maxValue);
    // For 14 bits, equal ISO values and a long exposure a quarter of the short one, g is 4095.75
    // and t is 4095. A factor f2 of 0.5 then puts the dst start at 2048, unless startCap is lower.
    const float t = std::trunc(g);
    const float f1 = config->w[2].f;
    const float f2 = config->w[3].f;
    const int64_t i1 = config->w[29].i;
    const int64_t i2 = config->w[30].i;
    const int i3 = config->w[31].i;
    const int64_t i4 = std::min<int64_t>(config->w[32].i, 1024);
    // The tuning word is a fraction in 1/1024 of full scale, rounded: 512 with maxValue 16383
    // gives 8192.
    const int64_t startCap = (i1 * maxValue + 512) >> 10;
    const uint16_t xEnd = Min16((i2 * maxValue + 512) >> 10, ToInt(g));
    dstPoints->xStart = Min16(startCap, ToInt(f2 * t + 0.5f));
    dstPoints->xEnd = xEnd;
    dstPoints->yStart = static_cast<uint16_t>(i3);
    dstPoints->yEnd = 1024;
    srcPoints->xStart = Min16(startCap, ToInt(f1 * t + 0.5f));
    srcPoints->xEnd = xEnd;
    // Scales the weight by i4 / 1024 with rounding and caps it at 1024: 512 with i4 = 1024 stays
    // 512. At the shared xEnd this ramp is 0 while the dst ramp is 1024, so Blend keeps dst there.
    const int64_t sum = static_cast<int64_t>(gain.weight_fusion_sl) * i4 + 512;
    srcPoints->yStart = static_cast<uint16_t>(sum >= (int64_t{1} << 20) ? 1024 : sum >> 10);
    srcPoints->yEnd = 0;
}
