/*
 * Prepares one E-short frame for fusion: warps it, gets its exposure gain, runs ghost detection
 * and mixes the ghost map with two blurred copies of itself. RgbSLFEShort keeps that order because
 * the gain step takes the warped planes and the mix takes the ghost map. Frame 1 also sets
 * firstEShort, which the gain step receives for later frames too, so frame 1 must come first.
 * GetMaskUnderExposure is a separate step that dilates and then blurs the under-exposure mask.
 */
#include "fusion/rgb_slf_eshort.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/neon.h"
#include "common/securec.h"
#include "filter/gaussian_gpu.h"
#include "filter/gaussian_stride.h"
#include "fusion/exposure_gain.h"
#include "fusion/fusion_params.h"
#include "fusion/fusion_stages.h"
#include "fusion/ghost_detect.h"
#include "fusion/mask_hole.h"
#include "fusion/rgb_warp.h"

namespace {

constexpr const char* kSlfDumpProperty = "vendor.Kovra.EShortSlf.dumpimg";
constexpr const char* kMixTag = "GetMaskMulScale";
constexpr int kHalfBlurFrom = 14;     // GaussianBlurStrideOpt: half size from here
constexpr int kQuarterBlurFrom = 28;  // quarter size from here

std::atomic<DilMaxFn> g_dilMax{nullptr};

std::string FramePath(const char* base, int frameNumber, const char* ext)
{
    return g_dumpDir + base + std::to_string(frameNumber) + ext;
}

// The second and third planes are located from plane 0 at multiples of height x stride, so the
// picture's planes must lie back to back.
void SavePlanes(const char* base, int frameNumber, const Pic& pic, int bitWidth)
{
    const auto* p0 = static_cast<const unsigned short*>(pic.plane[0]);
    const size_t planeSamples = static_cast<size_t>(pic.height) * pic.stride;
    const std::string path = FramePath(base, frameNumber, ".ppm");
    SaveUint16RgbPpm(path.c_str(), p0, p0 + planeSamples, p0 + 2 * planeSamples, pic.width, pic.height, pic.stride,
                     bitWidth);
}

// A reduced blur writes only whole blocks: the rest of dst is cleared so the mix reads no stale
// pool memory.
void ClearBeyondReducedBlur(uint8_t* dst, int width, int height, int stride, int kLength)
{
    const int scale = kLength >= kQuarterBlurFrom ? 4 : kLength >= kHalfBlurFrom ? 2 : 1;
    if (scale == 1) {
        return;
    }
    // With width 101, height 50 and length 28 the scale is 4 and whole blocks cover 100 x 48:
    // column 100 is cleared in the first 48 rows, and rows 48 and 49 in full. Padding beyond width
    // is left alone.
    const int coveredW = width / scale * scale;
    const int coveredH = height / scale * scale;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = dst + static_cast<size_t>(y) * stride;
        const int from = y < coveredH ? coveredW : 0;
        std::fill(row + from, row + width, uint8_t{0});
    }
}

}  // namespace

// The weights belong to ghost, blurB and blurA in that order, and the sum is not normalised:
// weights 1, 2, 1 over 255, 100 and 50 give 505. A negative sum wraps, so -1 is stored as 65535.
void MixGhostMapU16Scalar(const uint8_t* ghost, const uint8_t* blurB, const uint8_t* blurA, uint16_t* out, int width,
                          int height, int stride, const int16_t weights[3])
{
    for (int y = 0; y < height; ++y) {
        const size_t row = static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const size_t i = row + x;
            out[i] = static_cast<uint16_t>(weights[0] * ghost[i] + weights[1] * blurB[i] + weights[2] * blurA[i]);
        }
    }
}

void MixGhostMapU16(const uint8_t* ghost, const uint8_t* blurB, const uint8_t* blurA, uint16_t* out, int width,
                    int height, int stride, const int16_t weights[3])
{
    // Products and sums modulo 2^16 equal the scalar formula's truncation to 16 bits.
    const uint16_t w0 = static_cast<uint16_t>(weights[0]);
    const uint16_t w1 = static_cast<uint16_t>(weights[1]);
    const uint16_t w2 = static_cast<uint16_t>(weights[2]);
    for (int y = 0; y < height; ++y) {
        const size_t row = static_cast<size_t>(y) * stride;
        const uint8_t* g = ghost + row;
        const uint8_t* b = blurB + row;
        const uint8_t* a = blurA + row;
        uint16_t* o = out + row;
        int x = 0;
        // Sixteen bytes widen into two vectors of eight 16-bit lanes. The bound keeps loads inside
        // width: a row of 37 takes two blocks and leaves 5 samples to the scalar loop.
        for (; x + 16 <= width; x += 16) {
            const uint8x16_t gv = vld1q_u8(g + x);
            const uint8x16_t bv = vld1q_u8(b + x);
            const uint8x16_t av = vld1q_u8(a + x);
            uint16x8_t lo = vmulq_n_u16(vmovl_u8(vget_low_u8(gv)), w0);
            uint16x8_t hi = vmulq_n_u16(vmovl_u8(vget_high_u8(gv)), w0);
            lo = vmlaq_n_u16(lo, vmovl_u8(vget_low_u8(bv)), w1);
            hi = vmlaq_n_u16(hi, vmovl_u8(vget_high_u8(bv)), w1);
            lo = vmlaq_n_u16(lo, vmovl_u8(vget_low_u8(av)), w2);
            hi = vmlaq_n_u16(hi, vmovl_u8(vget_high_u8(av)), w2);
            vst1q_u16(o + x, lo);
            vst1q_u16(o + x + 8, hi);
        }
        for (; x < width; ++x) {
            o[x] = static_cast<uint16_t>(weights[0] * g[x] + weights[1] * b[x] + weights[2] * a[x]);
        }
    }
}

// A positive shift divides with rounding, a negative one multiplies with saturation, and zero
// writes nothing to dst. Shift 2 turns 1002 into (1002 + 2) >> 2 = 251; shift -1 turns 40000 into
// 65535.
void ShiftU16Round(const uint16_t* src, uint16_t* dst, int count, int shift)
{
    if (shift > 0) {
        const uint32_t half = 1u << (shift - 1);
        for (int i = 0; i < count; ++i) {
            dst[i] = static_cast<uint16_t>((src[i] + half) >> shift);
        }
    } else if (shift < 0) {
        for (int i = 0; i < count; ++i) {
            // The 64-bit value keeps the bits above 16, so the limit applies before the cast could
            // wrap.
            dst[i] = static_cast<uint16_t>(std::min<uint64_t>(static_cast<uint64_t>(src[i]) << -shift, 65535));
        }
    }
}

// The replacement holds for the whole process until the next call; null brings DilMaxGPU back.
void SetDilMaxForTest(DilMaxFn dilMax)
{
    g_dilMax = dilMax;
}

// matchPic and warpPic are both given eShortPlanes as their memory. rgbSLF keeps the pointer as
// well, so the planes must live as long as eShortImage is used.
int InitRgbSlfEShort(StRgbSLFParam* rgbSLF, StRgbSlfFrame* frame, uint16_t* eShortPlanes, int frameNumber)
{
    LOGI("enter %s", __FUNCTION__);
    rgbSLF->eShortImage = eShortPlanes;
    const int w = static_cast<int>(rgbSLF->width);
    const int h = static_cast<int>(rgbSLF->height);
    const int s = static_cast<int>(rgbSLF->stride);
    int dump = 0;
    GetIntProperty(&dump, kSlfDumpProperty);
    if (dump == 1) {
        const std::string path = g_dumpDir + "rgb_slf_long_interlace_" + std::to_string(frameNumber) + ".dat";
        WriteBufToFile(eShortPlanes, 2 * w, 3 * h, 2 * s, path.c_str(), 0, 1);
    }
    // Three planes of 2-byte samples: 3072 rows of stride 4096 need 75497472 bytes. The product is
    // formed in 64 bits, and a size beyond int is passed on as -1 rather than as a truncated
    // number.
    const int64_t bytes = int64_t{6} * h * s;
    const int memBytes = bytes <= INT32_MAX ? static_cast<int>(bytes) : -1;
    int ret = InitPicWithMemU16(&frame->refPic, rgbSLF->refImage, memBytes, w, h, s, 3);
    if (ret == 0) {
        ret = InitPicWithMemU16(&frame->matchPic, eShortPlanes, memBytes, w, h, s, 3);
    }
    if (ret == 0) {
        ret = InitPicWithMemU16(&frame->warpPic, eShortPlanes, memBytes, w, h, s, 3);
    }
    // Set once and handed to the gain step for later frames, so the planes of frame 1 must stay
    // valid while those run.
    if (ret == 0 && frameNumber == 1) {
        ret = InitPicWithMemU16(&rgbSLF->firstEShort, eShortPlanes, memBytes, w, h, s, 3);
    }
    if (ret != 0) {
        LOGE("%s(),%dline, iMALLOC error!", __FUNCTION__, __LINE__);
        DestroyPicU16(&frame->refPic);
        DestroyPicU16(&frame->matchPic);
        DestroyPicU16(&frame->warpPic);
    }
    return ret;
}

// Blurs the ghost map twice, each time with its own length and sigma, and stores the weighted sum
// of the map and both blurs as 16-bit samples in ghostMapBlur. The scratch planes share the map's
// stride, so one index serves all the buffers.
int GetMaskMulScale(const StRgbSLFParam* rgbSLF, const StDreParam* dreParam)
{
    if (rgbSLF == nullptr || dreParam == nullptr || rgbSLF->ghostMap == nullptr || rgbSLF->ghostMapBlur == nullptr) {
        LOGE("Input is nullptr, rgbSLF = %p, paramsEShort = %p", static_cast<const void*>(rgbSLF),
             static_cast<const void*>(dreParam));
        return -995;
    }
    const int w = static_cast<int>(rgbSLF->width);
    const int h = static_cast<int>(rgbSLF->height);
    const int s = static_cast<int>(rgbSLF->stride);
    const int64_t bytes = static_cast<int64_t>(h) * s;
    auto* planeA = bytes > 0 && bytes <= INT32_MAX ? static_cast<uint8_t*>(MallocWithTag(static_cast<int>(bytes), kMixTag))
                                                   : nullptr;
    // planeB is requested once planeA exists, so on failure planeA is the sole block to free. A
    // size of zero or beyond int also ends in -1000.
    auto* planeB = planeA != nullptr ? static_cast<uint8_t*>(MallocWithTag(static_cast<int>(bytes), kMixTag)) : nullptr;
    if (planeA == nullptr || planeB == nullptr) {
        LOGE("MALLOC failed: %s \n", __FUNCTION__);
        FreeWithTag(planeA, kMixTag);
        return -1000;
    }
    const CfgWord* word = dreParam->w;
    // The first length and sigma belong to planeB, the second to planeA, matching the blurB, blurA
    // order of the mix weights.
    const int lengthB = word[kDreGhostBlurLength].i;
    const int lengthA = word[kDreGhostBlurLength + 1].i;
    ClearBeyondReducedBlur(planeB, w, h, s, lengthB);
    ClearBeyondReducedBlur(planeA, w, h, s, lengthA);
    int ret = GaussianBlurStrideOpt(rgbSLF->ghostMap, planeB, w, h, s, s, lengthB, word[kDreGhostBlurSigma].f);
    if (ret == 0) {
        ret = GaussianBlurStrideOpt(rgbSLF->ghostMap, planeA, w, h, s, s, lengthA, word[kDreGhostBlurSigma + 1].f);
    }
    if (ret != 0) {
        LOGE("return error,ret:%d\n", ret);
    } else {
        ORVANE_TIMED_SCOPE("calc_ghostMapBlur");
        // The words are narrowed to 16 bits, so a weight must lie within -32768 to 32767 to keep
        // its value.
        const int16_t weights[3] = {static_cast<int16_t>(word[kDreGhostMixWeight].i),
                                    static_cast<int16_t>(word[kDreGhostMixWeight + 1].i),
                                    static_cast<int16_t>(word[kDreGhostMixWeight + 2].i)};
        MixGhostMapU16(rgbSLF->ghostMap, planeB, planeA, rgbSLF->ghostMapBlur, w, h, s, weights);
    }
    // Reached after a failed blur as well, so both scratch planes are freed either way.
    FreeWithTag(planeA, kMixTag);
    FreeWithTag(planeB, kMixTag);
    return ret;
}

// Dilation comes before the blur, so the blur softens the border of the already widened mask.
int GetMaskUnderExposure(StFusionEShortParam* paramFusion)
{
    if (paramFusion == nullptr || paramFusion->maskUnderExposure == nullptr) {
        LOGE("Input nullptr:%p", static_cast<void*>(paramFusion));
        return -995;
    }
    DREFusionParams* params = GetFusionParams();
    if (params == nullptr) {
        LOGE("create param failed!");
        return -994;
    }
    const int w = static_cast<int>(paramFusion->width);
    const int h = static_cast<int>(paramFusion->height);
    const int s = static_cast<int>(paramFusion->stride);
    const DilMaxFn dilMax = g_dilMax.load() != nullptr ? g_dilMax.load() : DilMaxGPU;
    // The setting is divided by 4 in whole numbers: 20 passes 5, and 3 passes 0.
    int ret = dilMax(paramFusion->maskUnderExposure, w, h, s, paramFusion->dGhostParams[0].i / 4);
    if (ret != 0) {
        LOGE("return error,ret:%d\n", ret);
        return ret;
    }
    GaussianBlurParams* blur =
        params->CreateGaussianBlurParam(w, h, s, s, paramFusion->dGhostParams[1].i, paramFusion->dGhostParams[2].f);
    if (blur == nullptr) {
        LOGE("new gaussianBlurParams fail.");
        return -1000;
    }
    FusionClSlot& mask = params->clMaskUnderExposure;
    // Source and destination are the same memory and offset, so the blur works in place. It
    // reaches the mask through the shared parameter object's slot, not through maskUnderExposure,
    // so both must refer to the same data for the dilation to take part.
    ret = GaussianBlurStrideGPU(mask.mem, static_cast<int>(mask.offset), mask.mem, static_cast<int>(mask.offset), blur);
    if (ret != 0) {
        LOGE("GaussianBlurStride return error,ret:%d\n", ret);
    }
    return ret;
}

// A failing step returns at once, before a later one uses its output, and the pictures set up for
// the frame are not destroyed on those returns. ghostMap and ghostMapBlur must be allocated
// beforehand, since the last step rejects null with -995.
int RgbSLFEShort(StRgbSLFParam* rgbSLF, StRgbSlfFrame* frame, uint16_t* eShortPlanes, const StDreParam* dreParam,
                 int frameNumber)
{
    LOGI("Enter %s\n", __FUNCTION__);
    if (rgbSLF == nullptr || frame == nullptr || eShortPlanes == nullptr || dreParam == nullptr) {
        LOGE("Input nullptr:%p, %p, %p", static_cast<void*>(rgbSLF), static_cast<void*>(frame),
             static_cast<void*>(eShortPlanes));
        return -995;
    }
    LOGI("rgbSLF->rangeValid[0] = %f, rgbSLF->rangeValid[1] = %f",
         static_cast<double>(rgbSLF->exposureGain.rangeValid[0]),
         static_cast<double>(rgbSLF->exposureGain.rangeValid[1]));
    int ret = InitRgbSlfEShort(rgbSLF, frame, eShortPlanes, frameNumber);
    if (ret != 0) {
        LOGE("InitRgbSlf return error,ret:%d\n", ret);
        return ret;
    }
    SavePlanes("dre2-2rgbMatch_222", frameNumber, frame->matchPic, rgbSLF->bitWidth);
    ret = RunRGBWarp(&frame->matchPic, &frame->warpPic, rgbSLF->hMatrix.h, &rgbSLF->warpBlock, frameNumber,
                     rgbSLF->warpFlag);
    if (ret != 0) {
        LOGE("RunRGBWarp return error,ret:%d\n", ret);
        return ret;
    }
    SavePlanes("dre2-3rgbWarp_222", frameNumber, frame->warpPic, rgbSLF->bitWidth);
    {
        ORVANE_TIMED_SCOPE("GetExposureGainEShort");
        ret = GetExposureGainEShort(&rgbSLF->exposureGain, &rgbSLF->firstEShort, &frame->refPic, &frame->warpPic,
                                    rgbSLF->bitWidth, frameNumber);
    }
    // Unlike in the other steps, just a negative value is a failure here; a positive one lets the
    // run go on.
    if (ret < 0) {
        LOGE("GetExposureGainEShort return error,ret:%d\n", ret);
        return ret;
    }
    {
        ORVANE_TIMED_SCOPE("RGBGhostDetectionEShort");
        ret = RGBGhostDetectionEShort(rgbSLF, frame, dreParam, frameNumber);
    }
    if (ret != 0) {
        LOGE("RGBGhostDetectionEShort return error,ret:%d\n", ret);
        return ret;
    }
    {
        ORVANE_TIMED_SCOPE("GetMaskMulScale");
        ret = GetMaskMulScale(rgbSLF, dreParam);
    }
    if (ret != 0) {
        LOGE("GetMaskMulScale return error,ret:%d\n", ret);
    }
    LOGI("Exist %s", __FUNCTION__);
    return ret;
}
