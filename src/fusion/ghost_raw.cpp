/*
 * Finds and blends ghosts between raw Bayer frames on the CPU. ProcessImageForGhost reduces the
 * reference to three smoothed channels in ctx->raw.refGhost; GhostDetectionFov then compares the
 * warped frame with them and raises ctx->raw.ghostMask, and BlendByGhostMask uses that mask to mix
 * planes and add up frames. The order matters, because each step reads what the one before left in
 * ctx->raw. The other functions judge the ghost fractions, gather mask statistics and dump images.
 */
#include "fusion/ghost_raw.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "filter/mask_morphology.h"
#include "fusion/binomial_filter_u16.h"
#include "fusion/ghost_rgb.h"

namespace {

constexpr int kRawBits = 10;
constexpr uint32_t kRawNoiseFloor = 64;
// Q12 gains on sigma, as RawGhostWeight shifts by 12: 1024 is a quarter. The middle channel is a
// mean of two greens and so less noisy; its 723 is close to 1024 / sqrt(2).
constexpr uint32_t kChannelNoiseGain[3] = {1024, 723, 1024};
constexpr int kDefaultLayout = 2;

// Steps from plane 0 and ignores plane[k], so the planes must be contiguous.
uint16_t* PlaneOf(const Pic* pic, int k)
{
    return static_cast<uint16_t*>(pic->plane[0]) + static_cast<size_t>(k) * pic->height * pic->stride;
}

size_t PlaneSamples(const Pic* pic)
{
    return static_cast<size_t>(std::max(pic->height, 0)) * static_cast<size_t>(std::max(pic->stride, 0));
}

void GreenMean(const uint16_t* a, const uint16_t* b, uint16_t* out, size_t n)
{
    // The sum is formed in 32 bits so it cannot wrap, and halves round up: 5 and 8 give 7.
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint16_t>((static_cast<uint32_t>(a[i]) + b[i] + 1) >> 1);
    }
}

}  // namespace

// Each row assigns the four Bayer planes, every index once. An unknown layout returns false and
// leaves out untouched.
bool RawGhostLayout(int layout, RawGhostChannels* out)
{
    static const RawGhostChannels kTable[kRawGhostLayouts] = {
        {2, 0, 3, 1},
        {3, 1, 2, 0},
        {0, 1, 2, 3},
        {1, 0, 3, 2},
    };
    if (layout < 0 || layout >= kRawGhostLayouts) {
        return false;
    }
    *out = kTable[layout];
    return true;
}

// Builds the three-channel reference. An unknown layout falls back to the default here, whereas
// GhostDetection3chSWeight rejects it with -995. refGhost is allocated only while it has no memory
// and is reused after that, so a later frame may not fit it.
int ProcessImageForGhost(StMfnrParam* ctx, const Pic* bayer4, int layout)
{
    RawGhostChannels ch;
    if (!RawGhostLayout(layout, &ch)) {
        RawGhostLayout(kDefaultLayout, &ch);
    }
    Pic* ref = &ctx->raw.refGhost;
    if (ref->plane[0] == nullptr) {
        const int ret = InitPicU16(ref, bayer4->width, bayer4->height, bayer4->stride, 3);
        if (ret != 0) {
            return -1000;
        }
    }
    const size_t n = PlaneSamples(bayer4);
    const size_t room = PlaneSamples(ref) * sizeof(uint16_t);
    // This check also covers GreenMean below, which writes n samples without a bound of its own.
    if (n * sizeof(uint16_t) > room) {
        LOGE("memcpy_s error!");
        return -989;
    }
    if (memcpy_s(PlaneOf(ref, 0), room, PlaneOf(bayer4, ch.ch0), n * sizeof(uint16_t)) != EOK ||
        memcpy_s(PlaneOf(ref, 2), room, PlaneOf(bayer4, ch.ch2), n * sizeof(uint16_t)) != EOK) {
        LOGE("memcpy_s error!");
        return -989;
    }
    GreenMean(PlaneOf(bayer4, ch.ch1a), PlaneOf(bayer4, ch.ch1b), PlaneOf(ref, 1), n);
    const size_t tmpSamples = static_cast<size_t>(std::max(bayer4->width, 1)) * std::max(bayer4->height, 1);
    auto* tmp = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(tmpSamples * 2), __FUNCTION__));
    if (tmp == nullptr) {
        return -1000;
    }
    if (memset_s(tmp, tmpSamples * 2, 0, tmpSamples * 2) != EOK) {
        LOGE("memset_s error!");
        FreeWithTag(tmp, __FUNCTION__);
        return -989;
    }
    // Filters each plane in place. The detection smooths the current frame with the same filter,
    // so both sides of the comparison are equally soft.
    for (int k = 0; k < 3; ++k) {
        BinomialFilter5x5U16(PlaneOf(ref, k), PlaneOf(ref, k), tmp, bayer4->width, bayer4->height, ref->stride,
                             ref->stride);
    }
    FreeWithTag(tmp, __FUNCTION__);
    return 0;
}

// Assembles gp and runs the detection on the prepared reference. The single fields are set after
// the block copy so that it cannot overwrite them. The mask is not cleared here: weights are
// merged into it by maximum, so old content survives unless the caller zeroes it.
int GhostDetectionFov(StRawGhostParam* gp, StMfnrParam* ctx, int layout)
{
    LOGI("%s() IN!\n", __FUNCTION__);
    static_assert(sizeof(ctx->ghostAppendParams) == kGhostParamBlockBytes, "ghost block");
    static_assert(sizeof(ctx->noiseTable) == sizeof(gp->noiseSigma), "noise table");
    if (memcpy_s(gp, kGhostParamBlockBytes, &ctx->ghostAppendParams, kGhostParamBlockBytes) != EOK ||
        memcpy_s(gp->noiseSigma, sizeof(gp->noiseSigma), ctx->noiseTable, sizeof(ctx->noiseTable)) != EOK) {
        LOGE("memcpy_s error!");
        LOGI("InitGhosttDetectionParams Error! ret = %d\n", -989);
        return -989;
    }
    gp->blackLevel = ctx->raw.ghostBlackLevel;
    gp->levelValue = ctx->raw.levelValue[1];
    gp->relevelSwitch = ctx->raw.relevelSwitch;
    const int ret = GhostDetection3chSWeight(&ctx->raw.refGhost, &ctx->raw.warpBayer, ctx->raw.ghostMask, layout, gp);
    if (ret != 0) {
        LOGI("ghost_detection_3ch_s_weight Error! ret = %d\n", ret);
    }
    return ret;
}

// Turns the difference of reference p and smoothed sample s into a weight from 0 to 255. With
// sigma 800, gain 1024, factor 2048, c 256 and darkK 100, sg and thr are both 200. A difference of
// 5 gives d = 640, u = 440, den = 2500 + 3025 and weight 774400 / 5525 = 140; a difference of 1
// gives d = 128, below thr, and weight 0.
uint8_t RawGhostWeight(uint32_t p, uint32_t s, uint32_t gain, uint32_t darkK, const StRawGhostParam* gp)
{
    const uint32_t sigma = InterpLutU16(static_cast<uint16_t>(std::max(p, kRawNoiseFloor)), kRawBits, gp->noiseSigma);
    const uint64_t sg = ((static_cast<uint64_t>(sigma) * gain) >> 12) & 65535u;
    const uint32_t absDiff = p > s ? p - s : s - p;
    // Differences from 256 on saturate at d = 8 * 4095 = 32760.
    const uint64_t d = 8u * std::min<uint64_t>(16u * static_cast<uint64_t>(absDiff), 4095u);
    const uint64_t thr = std::max<uint64_t>((sg * gp->factor) >> 11, darkK);
    const uint64_t u = d > thr ? d - thr : 0;
    const uint64_t big = ((sg * gp->c) >> 8) * sg;
    // The first term is at least 1, so the division is always defined even when sigma is 0, and
    // the quotient stays below 256 however large u grows.
    const uint64_t den = (big > 31 ? big >> 4 : 1) + ((u * u) >> 6);
    const uint64_t weight = ((4 * u * u) / den) & 65535u;
    return static_cast<uint8_t>(std::min<uint64_t>(weight, 255));
}

// Weighs each channel on its own, merges the three into mask, then box-filters the mask and
// measures the ghost share. Both images must agree in width, height and stride, because one offset
// indexes them all. The share is updated only if the filter succeeds.
int GhostDetection3chSWeight(const Pic* ref3, const Pic* cur4, uint8_t* mask, int layout, StRawGhostParam* gp)
{
    LOGI("%s() IN!\n", __FUNCTION__);
    RawGhostChannels ch;
    if (!RawGhostLayout(layout, &ch) || ref3 == nullptr || cur4 == nullptr || mask == nullptr || gp == nullptr ||
        ref3->plane[0] == nullptr || cur4->plane[0] == nullptr || cur4->planeNum < 4 || ref3->width < 3 ||
        ref3->height < 3 || ref3->stride < ref3->width || cur4->width != ref3->width ||
        cur4->height != ref3->height || cur4->stride != ref3->stride) {
        LOGE("Error:Bad Parameter in %s,please check it\n", __FUNCTION__);
        return -995;
    }
    const int w = ref3->width;
    const int h = ref3->height;
    const int stride = ref3->stride;
    const size_t n = PlaneSamples(ref3);
    const char* tag = __FUNCTION__;
    auto* green = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(n * 2), tag));
    auto* map = static_cast<uint8_t*>(MallocWithTag(static_cast<int>(n), tag));
    auto* smooth = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(n * 2), tag));
    auto* tmp = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(static_cast<size_t>(w) * h * 2), tag));
    auto* copy = static_cast<uint8_t*>(MallocWithTag(static_cast<int>(n), tag));
    auto* sums = static_cast<uint16_t*>(MallocWithTag((stride + 8) * 2, tag));
    auto release = [&]() {
        for (void* b : {static_cast<void*>(green), static_cast<void*>(map), static_cast<void*>(smooth),
                        static_cast<void*>(tmp), static_cast<void*>(copy), static_cast<void*>(sums)}) {
            FreeWithTag(b, tag);
        }
    };
    if (green == nullptr || map == nullptr) {
        release();
        return -1000;
    }
    if (smooth == nullptr || tmp == nullptr || copy == nullptr || sums == nullptr) {
        LOGE("%s(),%dline, MALLOC  error!\n", "GhostDetection1chSWeight", __LINE__);
        release();
        return -1000;
    }
    GreenMean(PlaneOf(cur4, ch.ch1a), PlaneOf(cur4, ch.ch1b), green, n);
    const uint16_t* current[3] = {PlaneOf(cur4, ch.ch0), green, PlaneOf(cur4, ch.ch2)};
    const int64_t dark = (static_cast<int64_t>(gp->darkLevelGainRaw) * gp->dark_level + 128) / 256;
    const uint32_t darkK = static_cast<uint32_t>(std::clamp<int64_t>(dark, 0, 65535));
    for (int k = 0; k < 3; ++k) {
        if (memset_s(map, n, 0, n) != EOK) {
            LOGE("memset_s error!");
            release();
            return -989;
        }
        BinomialFilter5x5U16(current[k], smooth, tmp, w, h, cur4->stride, stride);
        const uint16_t* ref = PlaneOf(ref3, k);
        for (int y = 0; y < h; ++y) {
            const size_t o = static_cast<size_t>(y) * stride;
            for (int x = 0; x < w; ++x) {
                map[o + x] = RawGhostWeight(ref[o + x], smooth[o + x], kChannelNoiseGain[k], darkK, gp);
            }
        }
        for (int y = 0; y < h; ++y) {
            const size_t o = static_cast<size_t>(y) * stride;
            for (int x = 0; x < w; ++x) {
                // The strongest channel decides: weights 30, 200 and 90 leave 200 in a cleared
                // mask.
                mask[o + x] = std::max(mask[o + x], map[o + x]);
            }
        }
    }
    const int ret = BoxfilterGhostDetectionUint8(mask, mask, w, h, stride, copy, sums);
    if (ret == 0) {
        CalcGhostPercent(mask, &gp->ghostPercent, w, h, stride);
    }
    release();
    return ret;
}

// Returns 0 as soon as one fraction after the first is below 0.5, else 1003. Entry 0 is not looked
// at: {0, 0.7, 0.4} passes, {0, 0.7, 0.5} does not. A null array or fewer than two entries also
// gives 1003.
int CheckGhostPercent(const float* ghostPercent, int count)
{
    if (ghostPercent != nullptr && count >= 2) {
        for (int i = 1; i < count; ++i) {
            // The fractions may lie in the packed results record.
            float value = 0.0f;
            std::memcpy(&value, ghostPercent + i, sizeof(value));
            if (value < 0.5f) {
                return 0;
            }
        }
    }
    LOGE("The ref frame is too much different with other frames!");
    return 1003;
}

// Mixes a source into the output planes by the mask: 255 takes the source, 0 keeps the output. The
// source is the input frame, or the accumulated planes brought to another level when relevelSwitch
// is set. Planes with a null pointer are skipped.
int BlendByGhostMask(StMfnrParam* ctx)
{
    StMfnrRawPath& raw = ctx->raw;
    const uint8_t* m = raw.ghostMask;
    const size_t n = static_cast<size_t>(std::max(raw.height, 0)) * static_cast<size_t>(std::max(raw.stride, 0));
    const int planes = std::clamp(raw.planeCount, 0, kBayerPlanes);
    const bool relevel = raw.relevelSwitch != 0;
    // A level of 0 or below has no ratio: the unit ratio.
    const float level0 = raw.levelValue[0];
    const float ratioF = level0 > 0.0f ? raw.levelValue[1] * 4096.0f / level0 : 4096.0f;
    const uint64_t ratio = ratioF > 0.0f ? (ratioF < 4294967295.0f ? static_cast<uint64_t>(ratioF) : 4294967295u) : 0;
    const int64_t black = raw.ghostBlackLevel;
    for (int i = 0; i < planes; ++i) {
        uint16_t* out = raw.outputPlanes[i];
        const uint16_t* a = relevel ? raw.accumPlanes[i] : raw.inputPlanes[i];
        if (out == nullptr || a == nullptr || m == nullptr) {
            continue;
        }
        for (size_t j = 0; j < n; ++j) {
            const uint64_t mv = m[j];
            if (relevel) {
                const uint64_t above = static_cast<uint64_t>(std::max<int64_t>(a[j] - black, 0));
                // Scales the part above black by the Q12 ratio and puts black back, with rounding.
                // For black 64, ratio 8192 and a sample of 164: (100 * 8192 + 64 * 4096 + 2048) >>
                // 12 = 264.
                const uint64_t lev = (above * ratio + static_cast<uint64_t>(std::max<int64_t>(black, 0)) * 4096 + 2048) >> 12;
                const float mixed = static_cast<float>(lev * mv + (255 - mv) * out[j] + 128);
                const float v = mixed * 0.003921569f + 0.5f;
                out[j] = static_cast<uint16_t>(std::min(v, 65535.0f));
            } else {
                out[j] = static_cast<uint16_t>((mv * a[j] + (255 - mv) * out[j] + 128) / 255);
            }
        }
    }
    // With relevelSwitch at 1 the accumulated planes are only read; otherwise the blended output
    // is added to them and the frame is counted once, not per plane.
    if (raw.relevelSwitch != 1) {
        const int w = std::max(raw.width, 0);
        for (int i = 0; i < planes; ++i) {
            uint16_t* acc = raw.accumPlanes[i];
            const uint16_t* out = raw.outputPlanes[i];
            if (acc == nullptr || out == nullptr) {
                continue;
            }
            for (int y = 0; y < raw.height; ++y) {
                const size_t o = static_cast<size_t>(y) * raw.stride;
                for (int x = 0; x < w; ++x) {
                    // Sums are kept in 16 bits, which holds 64 frames of 10-bit samples: 64 * 1023
                    // = 65472.
                    acc[o + x] = static_cast<uint16_t>(acc[o + x] + out[o + x]);
                }
            }
        }
        if (raw.accumulatedFrames != nullptr) {
            // The counter may be a field of the packed results record.
            int32_t count = 0;
            std::memcpy(&count, raw.accumulatedFrames, sizeof(count));
            ++count;
            std::memcpy(raw.accumulatedFrames, &count, sizeof(count));
        }
    }
    return 0;
}

// Adds one frame's mask to the running sums; a mask value of 55 adds 55 to sum and 200 * 200 =
// 40000 to sumSq. Only the low byte of flag is tested. The mask is read without a stride, so its
// rows must be packed.
void AccumulateMaskStats(const StMfnrParam* ctx, int width, int height, int32_t* sum, const uint8_t* mask,
                         int32_t* sumSq, int flag)
{
    if (ctx->raw.accumulateMode != 1 || ctx->raw.relevelSwitch != 0 || (flag & 0xFF) != 0 || sum == nullptr ||
        sumSq == nullptr || mask == nullptr) {
        return;
    }
    const size_t n = static_cast<size_t>(std::max(width, 0)) * static_cast<size_t>(std::max(height, 0));
    for (size_t i = 0; i < n; ++i) {
        const int32_t inverse = 255 - mask[i];
        sum[i] += mask[i];
        sumSq[i] += inverse * inverse;
    }
}

void DumpGhostRefImages(const StMfnrParam* ctx, int height, int width, int stride)
{
    const StMfnrRawPath& raw = ctx->raw;
    const std::string& dir = g_dumpDir;
    if (raw.dumpMap != nullptr) {
        WriteBufToFileEnabled(raw.dumpMap, width, height, stride, (dir + "process_image_ref_gray.dat").c_str(), 0);
    }
    if (raw.refGhost.plane[0] != nullptr) {
        for (int k = 0; k < 3; ++k) {
            const std::string path = dir + "ref_gray_ghost_ch" + std::to_string(k) + ".dat";
            WriteBufToFile(PlaneOf(&raw.refGhost, k), width, height, stride, path.c_str(), 0);
        }
    }
    if (raw.dumpGrey.plane[0] != nullptr) {
        for (int k = 0; k < 3; ++k) {
            const std::string path = dir + "ref_gray_ch" + std::to_string(k) + ".dat";
            // These planes hold 8-bit samples, so the step is in bytes; PlaneOf would step twice
            // as far.
            const auto* plane = static_cast<const uint8_t*>(raw.dumpGrey.plane[0]) +
                                static_cast<size_t>(k) * raw.dumpGrey.height * raw.dumpGrey.stride;
            WriteBufToFileEnabled(plane, width, height, stride, path.c_str(), 0);
        }
    }
}

// Writes the warped frame's Bayer planes, numbered by plane and frame, such as ch0[2]. Height
// comes before width in the parameters, the reverse of the writer's order.
void DumpGhostMatchImages(const StMfnrParam* ctx, int height, int width, int stride, int frame)
{
    const Pic& cur = ctx->raw.warpBayer;
    if (cur.plane[0] == nullptr) {
        return;
    }
    const std::string& dir = g_dumpDir;
    for (int k = 0; k < kBayerPlanes; ++k) {
        const std::string path =
            dir + "process_image_match_gray_ch" + std::to_string(k) + "[" + std::to_string(frame) + "].dat";
        WriteBufToFile(PlaneOf(&cur, k), width, height, stride, path.c_str(), 0);
    }
}
