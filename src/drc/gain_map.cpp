/*
 * Carries one 512 x 512 plane of 14-bit luma, drcY, through the tone steps in place and ends by
 * turning its ratio to the network's input luma into Q9 gains. NetOutputToGainMap owns drcY and
 * runs the steps as a status chain: the first non-zero status skips the rest, and the plane is
 * freed at a single exit. AidrcDegamma leaves the de-gamma'd ISP plane in the request's blending
 * info, where CallDrcBlending uses and frees it, so these two must run in that order. CalcGainmap
 * then derives the limits, the gains and the resampled map.
 */
#include "drc/gain_map.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "drc/drc_blending.h"
#include "drc/gamma_apply.h"
#include "drc/gtm.h"
#include "drc/pyramid_blend.h"
#include "drc/refine_gainmap.h"
#include "drc/slight_drc.h"

namespace {

// Each bin spans 64 luma codes, so 1024 bins cover 0..65535; brighter samples are counted in the
// last bin.
constexpr int kLumaBins = 1024;
// The three bin tables take 12288 bytes and the weights one byte for each of the 262144 samples,
// so at least 274432 bytes are needed.
constexpr size_t kLimitBlockBytes = 536576;
constexpr int64_t kSkipLimitCount = 249036;   // 95 % of 262144
constexpr int64_t kFloorCount = 13108;        // 5 % of 262144
constexpr uint64_t kFullScaleQ9 = 8388096;    // 16383 x 512

// The blending info's own parameters win over the copy in the tag. AidrcDegamma and
// CallDrcBlending both ask here, so they agree on whether the ISP plane is made and used.
int BlendRun(const TAG_DRC_PARAM& tag)
{
    const DrcBlendingInfo* info = tag.drcBlendingInfo;
    if (info != nullptr && info->drcBlendingParams != nullptr) {
        return info->drcBlendingParams->run;
    }
    return tag.drcBlendingParams.run;
}

// A configured mode counts for nothing unless isVividColor is set. The callers take 1 as the
// 65-point curve, 2 as the square law and any other value as the tag's gammaDefParam.
int VividMode(const TAG_DRC_PARAM& tag)
{
    return tag.isVividColor != 0 ? tag.xmlCfgParams.gammaCfgParams.vivid_gamma_mode : 0;
}

// The vivid curve: the configuration's 65 points (6 input bits, 10 output bits).
GammaDefParam VividGammaDef(TAG_DRC_PARAM* tag)
{
    GammaDefParam def = {};
    // 6 input bits make 64 intervals, and the 65th point closes the last one.
    def.inBits = 6;
    def.outBits = 10;
    def.count = kGammaPoints;
    def.table = tag->xmlCfgParams.gammaCfgParams.params;
    return def;
}

void DumpDegammaResult(const uint16_t* drcY, bool dump)
{
    // This call does not depend on dump; the flag governs the raw file below.
    save_uint16_ppm((g_dumpDir + "drc3-4aidrcdegamma_result.ppm").c_str(), drcY, kNetSide, kNetSide, kNetSide, 14);
    if (dump) {
        WriteBufToFile(drcY, kNetSide * 2, kNetSide, kNetSide * 2, "/data/vendor/camera/img/output/AidrcDegamma_map.dat",
                       0, 1);
    }
}

}  // namespace

void NetOutputToDrcY(const float* netOutput, uint16_t* drcY, int count)
{
    for (int i = 0; i < count; ++i) {
        const float v = netOutput[i] * 0.5f + 0.5f;
        // A NaN fails the comparison and takes the 0 branch, so it never reaches the integer
        // conversion, where it would be undefined. An output of 0 gives 0.5 and then 8191, and 1
        // gives 16383.
        const float c = v > 0.0f ? std::min(v, 1.0f) : 0.0f;
        drcY[i] = static_cast<uint16_t>(static_cast<int>(c * static_cast<float>(kDrcOutMax)));
    }
}

void ApplySquareLaw(uint16_t* drcY, int count)
{
    // The table costs 32 KB of stack but replaces a division for each of the 262144 samples by a
    // lookup.
    uint16_t table[kDrcOutMax + 1];
    for (int i = 0; i <= kDrcOutMax; ++i) {
        const int64_t sq = static_cast<int64_t>(i) * i;
        // Adding half the divisor first rounds to nearest: 90 gives (8100 + 8191) / 16383 = 0, 91
        // gives 1, and 8192 gives 4096.
        table[i] = static_cast<uint16_t>(std::min<int64_t>((sq + kDrcOutMax / 2) / kDrcOutMax, kDrcOutMax));
    }
    for (int i = 0; i < count; ++i) {
        // The limit keeps a sample above 14 bits from reading past the table.
        drcY[i] = table[std::min<int>(drcY[i], kDrcOutMax)];
    }
}

// The geometry is written into the frame's own parameter row, which is also where the results are
// read from after the run. If the run fails, the tag's statistics keep their earlier values.
int CallSlightDrc(TAG_DRC_PARAM* tag, DrcFrameParam* pHdr, uint16_t* drcY)
{
    ORVANE_TIMED_SCOPE("CallSlightDrc");
    SlightDrcParams& row = pHdr->slightDrc;
    row.width = kNetSide;
    row.height = kNetSide;
    row.stride = kNetSide;
    row.bitDepth = kDrcOutBits;
    const int ret = RunSlightDrc(drcY, &row);
    if (ret != 0) {
        LOGI("RunSlightDrc return %d", ret);
        return ret;
    }
    KovraStatInfoT& stat = tag->kovraStatInfo;
    stat.binX = row.binX;
    stat.binY = row.binY;
    stat.binZ = row.binZ;
    stat.s0 = row.s0;
    stat.s1 = row.s1;
    int32_t gains[2 * kSlightDrcDetailGains];
    std::copy_n(row.posDetailGain, kSlightDrcDetailGains, gains);
    std::copy_n(row.negDetailGain, kSlightDrcDetailGains, gains + kSlightDrcDetailGains);
    // The gains go in by byte offset, the positive half first, so detailGains must have room for
    // both halves as 32-bit integers.
    memcpy(reinterpret_cast<unsigned char*>(&stat) + offsetof(KovraStatInfoT, detailGains), gains, sizeof(gains));
    return 0;
}

// Brings the ISP luma to the network's size and range for the blend. When blending is off this
// reduces to the square law of mode 2, and drcY is otherwise untouched.
int AidrcDegamma(TAG_DRC_PARAM* tag, uint16_t* drcY, bool dump)
{
    ORVANE_TIMED_SCOPE("AidrcDegamma");
    const int mode = VividMode(*tag);
    if (mode != 0) {
        LOGI("Is Vivid Color Mode %d!", mode);
    }
    if (mode == 2) {
        ApplySquareLaw(drcY, kNetSamples);
    }
    DrcBlendingInfo* info = tag->drcBlendingInfo;
    // A missing blending info is not an error here, even with run at 1; CallDrcBlending reports
    // that case as -999.
    if (BlendRun(*tag) != 1 || info == nullptr) {
        // Nothing reads the ISP luma without the pyramid blend.
        if (mode == 2) {
            DumpDegammaResult(drcY, dump);
        }
        return 0;
    }
    int ret = 0;
    // A plane left behind by a request that failed before or in the blend is reused rather than
    // replaced, which would leak it.
    if (info->ispDrcYuvDSDegamma == nullptr) {
        info->ispDrcYuvDSDegamma = static_cast<uint16_t*>(MallocWithTag(kNetSamples * 2, "AidrcDegamma"));
    }
    if (info->ispDrcYuvDSDegamma == nullptr) {
        LOGE("malloc fail");
        ret = -1000;
    } else {
        GammaDefParam vivid = VividGammaDef(tag);
        const GammaDefParam* def = mode == 1 ? &vivid : &tag->gammaDefParam;
        ret = DeGammaDrc(def, info->ispYuv, info->ispDrcYuvDSDegamma, drcY, drcY, kNetSide, kNetSide, kNetSide,
                         info->width, info->height, info->stride, kDrcOutBits);
        if (ret != 0) {
            if (mode == 1) {
                LOGI("DeGammaIsp return %d", ret);
            } else {
                LOGE("DeGammaIsp return %d", ret);
            }
        } else {
            DumpDegammaResult(drcY, dump);
        }
        // ispYuv is given up whether or not the conversion succeeded, so another pass needs a new
        // one. When the allocation above fails it stays with the info.
        FreeWithTag(info->ispYuv, "AidrcDegamma");
        info->ispYuv = nullptr;
    }
    return ret;
}

int CallDrcBlending(TAG_DRC_PARAM* tag, uint16_t* drcY)
{
    if (BlendRun(*tag) != 1) {
        return 0;
    }
    ORVANE_TIMED_SCOPE("CallDrcBlending");
    DrcBlendingInfo* info = tag->drcBlendingInfo;
    if (info == nullptr) {
        return -999;
    }
    save_uint16_ppm((g_dumpDir + "blending-ispy.ppm").c_str(), info->ispDrcYuvDSDegamma, kNetSide, kNetSide, kNetSide,
                    14);
    save_uint16_ppm((g_dumpDir + "blending-ispWeighty.ppm").c_str(), info->ispWeightY, kNetSide, kNetSide, kNetSide,
                    14);
    save_uint16_ppm((g_dumpDir + "blending-drc.ppm").c_str(), drcY, kNetSide, kNetSide, kNetSide, 14);
    int ret = 0;
    {
        ORVANE_TIMED_SCOPE("YuvDrcBlending_Pyr");
        ret = YuvDrcBlending_Pyr(info, drcY, info->ispDrcYuvDSDegamma, info->ispWeightY, kNetSide, kNetSide,
                                 kNetSide);
    }
    // On failure both input planes stay attached to the info; they are released just after a
    // successful blend.
    if (ret != 0) {
        LOGE("YuvDrcBlending_Pyr return %d", ret);
        return ret;
    }
    save_uint16_ppm((g_dumpDir + "blending-afterfusion_drc.ppm").c_str(), drcY, kNetSide, kNetSide, kNetSide, 14);
    WriteBufToFile(drcY, kNetSide, kNetSide, kNetSide, (g_dumpDir + "blending-afterfusion_drc.dat").c_str(), 0);
    // This function takes over ispWeightY and the de-gamma'd plane, so both must come from the
    // tagged allocator. Clearing the pointers makes the next AidrcDegamma allocate afresh.
    FreeWithTag(info->ispWeightY, "CallDrcBlending");
    FreeWithTag(info->ispDrcYuvDSDegamma, "CallDrcBlending");
    info->ispWeightY = nullptr;
    info->ispDrcYuvDSDegamma = nullptr;
    return 0;
}

// The gain is a ratio to linear luma, so drcY has to leave the gamma domain after the blend and
// the tone mapping and before CalcGainmap.
int AidrcDegammaBlendingOut(TAG_DRC_PARAM* tag, uint16_t* drcY, bool dump)
{
    ORVANE_TIMED_SCOPE("AidrcDegammaBlendingOut");
    const int mode = VividMode(*tag);
    int ret = 0;
    if (mode == 2) {
        ApplySquareLaw(drcY, kNetSamples);
    } else {
        GammaDefParam vivid = VividGammaDef(tag);
        // def may point at the local vivid, which therefore has to live in this scope until the
        // conversion returns.
        const GammaDefParam* def = mode == 1 ? &vivid : &tag->gammaDefParam;
        ret = DeGammaIsp(def, drcY, drcY, kNetSide, kNetSide, kNetSide, kDrcOutBits);
    }
    if (ret != 0) {
        LOGI("DeGammaIsp return %d", ret);
        return ret;
    }
    DumpDegammaResult(drcY, dump);
    return 0;
}

GainMapLimits GetGainMapLimits(const TAG_DRC_PARAM& tag, DrcFrameParam* pHdr)
{
    GainMapLimits lim = {};
    const double factor = pHdr->gtm.v[kGtmMaxGainFactor];
    // A Q9 gain that keeps the tone is 512 at 14 bits and 128 at 16 bits. With bitWidthDark 16 and
    // a factor of 4 the limit is 512 x 0.25 x 16 = 2048. The cap at 65535 lets every limited gain
    // fit its 16-bit plane.
    const double gain = 512.0 * std::ldexp(1.0, kDrcOutBits - tag.bitWidthDark) * factor * factor;
    lim.maxGain = static_cast<uint32_t>(gain > 0.0 ? std::min(gain, 65535.0) : 0.0);
    lim.maxPlane0 = static_cast<uint32_t>(std::max(tag.maxPlane0, 0));
    lim.knee = static_cast<uint32_t>(0.6 * lim.maxPlane0);
    const DgainFusionProcessParams* dg = pHdr->dgainFusionProcessParams;
    // g is at least 1, and the divisions by it in LimitGainValue rely on that.
    lim.g = dg != nullptr && dg->inDrc == 1 && pHdr->dgain > 1 ? static_cast<uint32_t>(pHdr->dgain) : 1;
    if (pHdr->use_overExpoProt != 0) {
        const int64_t threshold = static_cast<int64_t>(tag.maxValueThDark) * lim.g;
        // The decision is written back to the frame. Once it has become 0 it is not evaluated
        // again, so a later call with the same pHdr keeps the protection off. The product is
        // formed in 64 bits so that a large digital gain cannot overflow it.
        pHdr->use_overExpoProt = static_cast<int64_t>(lim.maxPlane0) >= threshold ? 1 : 0;
    }
    lim.overExpoProt = pHdr->use_overExpoProt;
    return lim;
}

uint32_t NetGainOfSample(uint32_t y, uint32_t d, const GainMapLimits& lim)
{
    // Black has no ratio; 512 is returned without regard to maxGain, and the division below never
    // sees a zero.
    if (y == 0) {
        return 512;
    }
    const uint64_t target = static_cast<uint64_t>(d) * lim.g * 512;
    // The last condition also keeps the unsigned difference maxPlane0 - y from wrapping.
    const bool rollOff = lim.overExpoProt == 1 && y > lim.knee && lim.maxPlane0 >= y;
    if (lim.maxGain < 2) {
        // With a limit this small the quotient shrinks to a yes or no: a limit of 1 gives 1, and a
        // limit of 0 gives 1 just where the quotient would reach 1.
        uint32_t gain = lim.maxGain == 1 ? 1 : (y <= target ? 1 : 0);
        if (rollOff) {
            gain = std::max(std::min(gain, 1u), lim.maxGain);
        }
        return gain;
    }
    // For d = 8192, y = 32768 and g = 1 the quotient is 4194304 / 32768 = 128. The floor of 1
    // keeps a non-black sample from being multiplied by zero.
    uint64_t gain = std::max<uint64_t>(1, std::min<uint64_t>(target / y, lim.maxGain));
    if (rollOff) {
        // t falls from 1 at the knee to 0 at maxPlane0, moving the gain toward the one that puts
        // maxPlane0 exactly at full scale. With maxPlane0 65535 and g = 1 that gain is about
        // 127.99; at y = 52428, t is 0.5 and a gain of 200 becomes 163.
        const float t = static_cast<float>(lim.maxPlane0 - y) /
                        static_cast<float>(std::max<uint32_t>(lim.maxPlane0 - lim.knee, 1));
        const float full = static_cast<float>(kFullScaleQ9 * lim.g) / static_cast<float>(std::max(lim.maxPlane0, 1u));
        const float mixed = t * static_cast<float>(gain) + (1.0f - t) * full;
        gain = static_cast<uint64_t>(std::clamp(mixed, 0.0f, 4.0e9f));
        gain = std::max<uint64_t>(std::min<uint64_t>(gain, lim.maxGain), 1);
    }
    return static_cast<uint32_t>(gain);
}

// Finds a floor from the lowest gains, pulls dark samples up to it, and rebuilds drcY from the
// result. Apart from the failed allocation, the rebuild runs even when no gain was changed.
int LimitGainValue(uint16_t* netGain, const uint32_t* netLuma, uint16_t* drcY, const GainMapLimits& lim,
                   const GainLimitParams& gainLimit, int lightLev, int bitWidthDark)
{
    auto* block = static_cast<unsigned char*>(MallocWithTag(static_cast<int>(kLimitBlockBytes), __FUNCTION__));
    if (block == nullptr) {
        LOGE("MALLOC buffer fail in %s", __FUNCTION__);
        return -1000;
    }
    // Counts, (unused) gain sums and mean gains per bin, then the byte weights.
    auto* counts = reinterpret_cast<int32_t*>(block);
    auto* means = reinterpret_cast<int32_t*>(block) + 2 * kLumaBins;
    uint8_t* weights = block + 3 * kLumaBins * sizeof(int32_t);
    memset(block, 0, 3 * kLumaBins * sizeof(int32_t));
    // Sums of up to 262144 gains of 16 bits need 64 bits.
    uint64_t sums[kLumaBins] = {};
    for (int i = 0; i < kNetSamples; ++i) {
        // Dividing by g first puts the luma back on the scale before digital gain: 40000 at g = 2
        // is 20000 and falls in bin 312.
        const uint32_t bin = std::min<uint32_t>((netLuma[i] / lim.g) >> 6, kLumaBins - 1);
        counts[bin] += 1;
        sums[bin] += netGain[i];
    }
    const float rk = gainLimit.lumaRatio;
    // Converts the luma ratio to a bin count for the actual bit width. At 14 bits 256 bins are in
    // range, so a ratio of 0.1 gives 25.6 and bins 0 to 25 count as dark.
    const float n = rk * static_cast<float>(kLumaBins >> std::clamp(16 - bitWidthDark, 0, 10));
    int64_t darkCount = 0;
    for (int k = 0; n > 0.0f && k < kLumaBins && static_cast<float>(k) < n; ++k) {
        darkCount += counts[k];
    }
    if (darkCount > kSkipLimitCount) {
        LOGI("aidrc don't limit gain value!");
    } else {
        int order[kLumaBins];
        for (int b = 0; b < kLumaBins; ++b) {
            means[b] = counts[b] > 0 ? static_cast<int32_t>(sums[b] / static_cast<uint32_t>(counts[b])) : 0;
            order[b] = b;
        }
        // Bins are ordered by mean gain, not by luma. Empty bins have mean 0 and sort to the
        // front, but they add nothing to the totals.
        std::stable_sort(order, order + kLumaBins, [&](int a, int b) {
            return static_cast<uint32_t>(means[a]) < static_cast<uint32_t>(means[b]);
        });
        int64_t total = 0;
        uint64_t weighted = 0;
        uint32_t floorGain = 0;
        for (int k = 0; k < kLumaBins; ++k) {
            const int b = order[k];
            total += counts[b];
            weighted += static_cast<uint64_t>(static_cast<uint32_t>(means[b])) * static_cast<uint32_t>(counts[b]);
            // Whole bins are taken until 5 % of the samples are in. Two bins of 10000 samples with
            // means 100 and 200 give a floor of 150. The counts add up to 262144, so the threshold
            // is always reached with a non-zero total.
            if (total >= kFloorCount) {
                floorGain = static_cast<uint32_t>(weighted / static_cast<uint64_t>(total));
                break;
            }
        }
        // The strength is 1 below lowLv and falls linearly toward 0 at highLv, where CalcGainmap
        // stops calling this function; halfway between them it is 0.5.
        const float s = lightLev < gainLimit.lowLv
                            ? 1.0f
                            : 1.0f - static_cast<float>(lightLev - gainLimit.lowLv) /
                                         static_cast<float>(std::max(gainLimit.highLv - gainLimit.lowLv, 1));
        const float scale = std::ldexp(1.0f, bitWidthDark) * static_cast<float>(lim.g);
        for (int i = 0; i < kNetSamples; ++i) {
            const float x = static_cast<float>(netLuma[i]) / scale;
            int w = 0;
            if (x > rk + 0.05f) {
                w = 0;
            } else if (x < rk - 0.05f) {
                w = 255;
            } else {
                // The weight ramps over a width of 0.1 around rk, and 2550 is 255 / 0.1, so a
                // sample right at rk gets about 127.
                w = std::clamp(static_cast<int>((rk + 0.05f - x) * 2550.0f), 0, 255);
            }
            weights[i] = static_cast<uint8_t>(w);
            const int64_t z = netGain[i];
            if (z < static_cast<int64_t>(floorGain)) {
                // With z = 100, a floor of 200 and w = 127 the target is 149, and a strength of
                // 0.5 moves the gain to 124. Gains at or above the floor are left alone.
                const uint64_t target = (static_cast<uint64_t>(floorGain) * w + static_cast<uint64_t>(z) * (255 - w)) /
                                        255;
                const float moved = static_cast<float>(z) + (static_cast<float>(target) - static_cast<float>(z)) * s;
                netGain[i] = static_cast<uint16_t>(std::clamp(moved, 0.0f, static_cast<float>(lim.maxGain)));
            }
        }
    }
    FreeWithTag(block, __FUNCTION__);
    for (int i = 0; i < kNetSamples; ++i) {
        // This inverts the gain formula, so drcY agrees with the limited gains when it reaches the
        // refinement: luma 32768 at gain 128 and g = 1 gives 8192. A 32-bit luma times a 16-bit
        // gain needs the 64-bit product.
        const uint64_t v = ((static_cast<uint64_t>(netLuma[i]) * netGain[i]) >> 9) / lim.g;
        drcY[i] = static_cast<uint16_t>(std::min<uint64_t>(v, kDrcOutMax));
    }
    return 0;
}

void ResampleNetGain(const uint16_t* netGain, uint16_t* drcMapDs, int width, int height, int stride)
{
    // The columns' source positions, the same for every row.
    std::vector<int> xs(static_cast<size_t>(width));
    std::vector<float> fxs(static_cast<size_t>(width));
    for (int j = 0; j < width; ++j) {
        const float sx = static_cast<float>(j) * kNetSide / static_cast<float>(width);
        // Stopping at 510 keeps the right neighbour inside the row. For width 1024 the last column
        // lies at 511.5, so x0 is 510 and the fraction is cut to 1, which repeats sample 511. Rows
        // are treated the same way.
        xs[j] = std::min(static_cast<int>(sx), kNetSide - 2);
        fxs[j] = std::min(sx - static_cast<float>(xs[j]), 1.0f);
    }
    for (int i = 0; i < height; ++i) {
        const float sy = static_cast<float>(i) * kNetSide / static_cast<float>(height);
        const int y0 = std::min(static_cast<int>(sy), kNetSide - 2);
        const float fy = std::min(sy - static_cast<float>(y0), 1.0f);
        const uint16_t* r0 = netGain + static_cast<size_t>(y0) * kNetSide;
        const uint16_t* r1 = r0 + kNetSide;
        uint16_t* out = drcMapDs + static_cast<size_t>(i) * stride;
        for (int j = 0; j < width; ++j) {
            const int x0 = xs[j];
            const float fx = fxs[j];
            const float top = r0[x0] + (r0[x0 + 1] - r0[x0]) * fx;
            const float bottom = r1[x0] + (r1[x0 + 1] - r1[x0]) * fx;
            const float v = top + (bottom - top) * fy;
            out[j] = static_cast<uint16_t>(std::clamp(v, 0.0f, 65535.0f));
        }
    }
}

int CalcGainmap(TAG_DRC_PARAM* tag, DrcMem* drcMem, DrcFrameParam* pHdr, const uint32_t* netLuma, uint16_t* drcY,
                int width, int height, int stride)
{
    ORVANE_TIMED_SCOPE("CalcGainmap");
    const GainMapLimits lim = GetGainMapLimits(*tag, pHdr);
    auto netGain = MakeUniquePtr<uint16_t>(kNetSamples);
    if (netGain == nullptr) {
        LOGE("MALLOC temp_drc_map_d16 failed");
        return -1000;
    }
    for (int i = 0; i < kNetSamples; ++i) {
        netGain[i] = static_cast<uint16_t>(NetGainOfSample(netLuma[i], drcY[i], lim));
    }
    const int lightLev = DrcLightLevel(pHdr->iso, pHdr->expoTime);
    // When the limiter is skipped, drcY keeps its tone-mapped values instead of being rebuilt from
    // the gains.
    if (pHdr->gainLimit.skip == 0 && lightLev < pHdr->gainLimit.highLv) {
        ORVANE_TIMED_SCOPE("CallLimitGain");
        const int ret = LimitGainValue(netGain.get(), netLuma, drcY, lim, pHdr->gainLimit, lightLev, tag->bitWidthDark);
        if (ret != 0) {
            LOGE("limitGainValue return error,ret:%d\n", ret);
            LOGE("limitGainValue return error,ret:%d\n", ret);
            return ret;
        }
    }
    ResampleNetGain(netGain.get(), drcMem->drcMapDs, width, height, stride);
    WriteBufToFile(drcMem->drcMapDs, width * 2, height, stride * 2, (g_dumpDir + "drc3-5Calculate_gain_map.raw").c_str(),
                   0, 1);
    return 0;
}

int NetOutputToGainMap(const float* netOutput, const uint32_t* netLuma, TAG_DRC_PARAM* tag, DrcMem* drcMem,
                       DrcFrameParam* pHdr, int width, int height, int stride, bool dump)
{
    if (netOutput == nullptr || netLuma == nullptr || tag == nullptr || drcMem == nullptr || pHdr == nullptr ||
        drcMem->drcMapDs == nullptr || drcMem->drcGuideD16 == nullptr || width < 1 || height < 1 || stride < width) {
        return -995;
    }
    auto* drcY = static_cast<uint16_t*>(MallocWithTag(kNetSamples * 2, "RunAiDrc"));
    if (drcY == nullptr) {
        LOGE("MALLOC drc_y failed");
        return -1000;
    }
    NetOutputToDrcY(netOutput, drcY, kNetSamples);
    if (dump) {
        WriteBufToFile(drcY, kNetSide * 2, kNetSide, kNetSide * 2, (g_dumpDir + "drc2-5Aidrc_net_result.dat").c_str(),
                       0, 1);
    }
    save_uint16_ppm((g_dumpDir + "drc3-0drcY_512x512.ppm").c_str(), drcY, kNetSide, kNetSide, kNetSide, 14);

    int ret = CallSlightDrc(tag, pHdr, drcY);
    if (ret != 0) {
        LOGE("CallSlightDrc return %d", ret);
    }
    // Testing ret before assigning it skips the step after a failure, so the first failing status
    // is the one returned.
    if (ret == 0 && (ret = AidrcDegamma(tag, drcY, dump)) != 0) {
        LOGE("AidrcDegamma return %d", ret);
    }
    if (ret == 0 && (ret = CallDrcBlending(tag, drcY)) != 0) {
        LOGE("CallDrcBlending return %d", ret);
    }
    if (ret == 0 && (ret = GlobalToneMapping(pHdr, drcY, kNetSide, kNetSide, kNetSide)) != 0) {
        LOGE("GlobalToneMapping return %d", ret);
    }
    if (ret == 0 && (ret = AidrcDegammaBlendingOut(tag, drcY, dump)) != 0) {
        LOGE("AidrcDegammaBlendingOut return %d", ret);
    }
    if (ret == 0 && (ret = CalcGainmap(tag, drcMem, pHdr, netLuma, drcY, width, height, stride)) != 0) {
        LOGE("CalcGainmap return %d", ret);
    }
    if (ret == 0) {
        ORVANE_TIMED_SCOPE("RefineGainmap");
        // drcMapDs must already hold CalcGainmap's result. drcY is freed right after this call, so
        // no work that still reads it may be pending on return.
        if ((ret = RefineGainmapGPU(drcMem, pHdr, drcY, width, height, stride)) != 0) {
            LOGE("RefineGainmap return %d", ret);
        }
    }
    FreeWithTag(drcY, "RunAiDrc");
    return ret;
}
