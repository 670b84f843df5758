/*
 * Drives the E-short fusion from the stage record to the fused result. RunRgbDRE releases the long
 * image, checks the frame count and the registration, and calls RunRgbEShortFusion, which prepares
 * the gain and ghost inputs and hands over to RunKovraRgbSLFEshort for buffers, GPU stages and
 * cleanup. Negative results are errors and travel up to the caller; positive ones mean that the
 * fusion is given up, which ends as skipEShortFusion = 1 with a return of 0. The GPU object is
 * shared by the process, so the stages run under a mutex and the object is destroyed before the
 * buffers it may still write.
 */
#include "fusion/eshort_driver.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "fusion/exposure_gain.h"
#include "fusion/fusion_params.h"
#include "fusion/fusion_stages.h"
#include "fusion/hole_fill.h"
#include "pipeline/orvane_api.h"
#include "pipeline/stat_info.h"

namespace {

constexpr int kHoleSceneId = 13;
// Both hole limits from the tuning are multiplied by this share, so a tuned 0.1 acts as 0.02.
constexpr float kHoleRatioShare = 0.2f;
constexpr int kNoiseTableShift = 16;
constexpr int kMaxValueLimit = 65535;
constexpr const char* kUninitTag = "UnInitFusionEShort";

// The message rule of the statistics text, at the priority of the outcome: formatted into a
// zeroed scratch buffer, copied only when it fits; logged with "%s\n" either way.
void ReportFusionMessage(char* text, int priority, const char* func, int line, const char* message)
{
    char scratch[kMessageScratchSize] = {0};
    const int length = sprintf_s(scratch, sizeof(scratch), "%s", message);
    // The length must be strictly below the size to leave room for the terminator; a longer
    // message leaves text untouched and appears only in the log.
    if (text != nullptr && length >= 0 && length < kMessageTextSize) {
        (void)sprintf_s(text, kMessageTextSize, "%s", scratch);
    }
    LogPrint(priority, kLogTag, "[%-22s - %-4d] %s\n", func, line, scratch);
}

// Takes the pointer by reference so that the owner's copy becomes null. FreeFrameBuffers relies on
// this: after a successful fusion it runs a second time in the final cleanup, and must not hand
// the same address back twice.
template <typename T>
void FreeAndClear(T*& pointer, const char* tag)
{
    FreeWithTag(pointer, tag);
    pointer = nullptr;
}

// N-byte multiples of the image as an int allocation size; -1 when it does not fit.
int BufferBytes(const StFusionEShortParam& p, int bytesPerSample)
{
    // Computed in 64 bits because height x stride x 6 can exceed an int. For 3000 rows of stride
    // 4000, three 16-bit planes take 72,000,000 bytes. A zero dimension also gives -1.
    const int64_t bytes = static_cast<int64_t>(p.height) * p.stride * bytesPerSample;
    return bytes > 0 && bytes <= INT_MAX ? static_cast<int>(bytes) : -1;
}

// Null stands for both an unusable size and a failed allocation, so callers test only the pointer.
template <typename T>
T* AllocImage(const StFusionEShortParam& p, int bytesPerSample, const char* tag)
{
    const int bytes = BufferBytes(p, bytesPerSample);
    return bytes > 0 ? static_cast<T*>(MallocWithTag(bytes, tag)) : nullptr;
}

// Fills the geometry and the light-level words, allocates the per-frame and reference buffers
// and builds the plane views. 0, -989 or -1000.
int InitFusionEShort(StFusionEShortParam* p, const StSLParam* eShortParam, const StRgbESLFParam* rgbESLF,
                     const StDreParam* dreParam)
{
    LOGI("Enter %s", __FUNCTION__);
    p->width = rgbESLF->width;
    p->height = rgbESLF->height;
    p->stride = rgbESLF->stride;
    // The clamp keeps the loops over frames, including the one in FreeFrameBuffers, inside the
    // arrays of kSlFrames entries. It is set before the first allocation so that cleanup covers a
    // partly completed setup.
    p->numFrame = static_cast<uint32_t>(std::clamp(eShortParam->numFrame, 0, kSlFrames));
    p->bitWidth = eShortParam->bitWidth;
    p->sceneId = rgbESLF->sceneId;
    const CfgWord* w = dreParam->w;
    // The words are copied as raw bits into float and int arrays, so each destination type has to
    // match the type that DreWord gives for the position.
    if (memcpy_s(p->ghostBlurSigma, sizeof(p->ghostBlurSigma), &w[kDreGhostBlurSigma], 2 * sizeof(CfgWord)) != EOK ||
        memcpy_s(p->ghostBlurLength, sizeof(p->ghostBlurLength), &w[kDreGhostBlurLength], 2 * sizeof(CfgWord)) !=
            EOK ||
        memcpy_s(p->ghostMixWeight, sizeof(p->ghostMixWeight), &w[kDreGhostMixWeight], 3 * sizeof(CfgWord)) != EOK ||
        memcpy_s(p->fusionWeightRamp, sizeof(p->fusionWeightRamp), &w[kDreFusionWeightRamp], 2 * sizeof(CfgWord)) !=
            EOK) {
        LOGE("memcpy fail.");
        return -989;
    }
    p->maskFusionRatio = w[kDreMaskFusionRatio].f;
    if (memcpy_s(p->dGhostParams, sizeof(p->dGhostParams), &w[kDreDGhostParams], sizeof(p->dGhostParams)) != EOK) {
        LOGE("memcpy fail.");
        return -989;
    }
    for (int k = 0; k < kDreSelectWords; ++k) {
        p->selectParams[k] = w[kDreSelectParams + k];
    }
    // Six bytes per sample position: three planes of 16-bit samples.
    const int planesBytes = BufferBytes(*p, 6);
    // Every stage reads these planes: a missing image must stop the fusion here.
    bool missing = eShortParam->refImage == nullptr;
    for (uint32_t i = 0; i < p->numFrame; ++i) {
        missing = missing || eShortParam->images[i] == nullptr;
    }
    // Tested before anything is allocated, for the reference and for all counted frames, including
    // those whose flag will later exclude them.
    if (missing) {
        LOGE("Input nullptr: an image of the fusion is missing");
        return -995;
    }
    for (uint32_t i = 0; i < p->numFrame; ++i) {
        p->ghostMap[i] = AllocImage<uint8_t>(*p, 1, __FUNCTION__);
        p->ghostMapBlur[i] = AllocImage<uint16_t>(*p, 2, __FUNCTION__);
        // Returning here without freeing is fine for the caller: the record was zeroed beforehand,
        // so RunKovraRgbSLFEshort can release what exists and finds null in the slots not reached.
        if (p->ghostMap[i] == nullptr || p->ghostMapBlur[i] == nullptr) {
            LOGE("[SLF] MALLOC failed: %s", __FUNCTION__);
            return -1000;
        }
        const int ret = InitPicWithMemU16(&p->rgbChWarp[i], eShortParam->images[i], planesBytes,
                                          static_cast<int>(p->width), static_cast<int>(p->height),
                                          static_cast<int>(p->stride), 3);
        if (ret != 0) {
            LOGE("%s(),%dline, iMALLOC error!", __FUNCTION__, __LINE__);
            return ret;
        }
    }
    p->grayDataRef = AllocImage<uint16_t>(*p, 2, __FUNCTION__);
    p->weightFusionMask = AllocImage<uint16_t>(*p, 2, __FUNCTION__);
    p->maskUnderExposure = AllocImage<uint8_t>(*p, 1, __FUNCTION__);
    p->maskOverExposure = AllocImage<uint8_t>(*p, 1, __FUNCTION__);
    if (p->grayDataRef == nullptr || p->weightFusionMask == nullptr || p->maskUnderExposure == nullptr ||
        p->maskOverExposure == nullptr) {
        LOGE("MALLOC failed: %s", __FUNCTION__);
        return -1000;
    }
    const int ret = InitPicWithMemU16(&p->rgbChRef, eShortParam->refImage, planesBytes, static_cast<int>(p->width),
                                      static_cast<int>(p->height), static_cast<int>(p->stride), 3);
    if (ret != 0) {
        LOGE("%s(),%dline, iMALLOC error!", __FUNCTION__, __LINE__);
    }
    return ret;
}

// The ghost maps, their blurred weights and the two exposure masks.
void FreeFrameBuffers(StFusionEShortParam* p)
{
    for (uint32_t i = 0; i < p->numFrame; ++i) {
        FreeAndClear(p->ghostMap[i], kUninitTag);
        FreeAndClear(p->ghostMapBlur[i], kUninitTag);
    }
    FreeAndClear(p->maskUnderExposure, kUninitTag);
    FreeAndClear(p->maskOverExposure, kUninitTag);
}

// Each kept frame through the per-frame preparation; *prepared counts the frames done.
int PrepareFrames(StFusionEShortParam* p, StRgbSLFParam* rgbSLF, StSLParam* eShortParam, const StDreParam* dreParam,
                  const FusionStageTable& stages, int* prepared)
{
    StRgbSlfFrame frame = {};
    // Numbers the kept frames from 1 without gaps, while i remains the slot of the buffers. With
    // flags 0, 1 the second frame uses ghostMap[1] but gets number 1, and *prepared ends at 1.
    // With no kept frame *prepared stays at the caller's 0.
    int frameNumber = 1;
    for (uint32_t i = 0; i < p->numFrame; ++i) {
        if (eShortParam->flag[i] != 1) {
            continue;
        }
        // rgbSLF is reused for all frames: the ghost map, its blurred weights and the matrix are
        // switched per frame, while the gray reference and the fusion mask are the same buffers
        // each time.
        rgbSLF->ghostMap = p->ghostMap[i];
        rgbSLF->ghostMapBlur = p->ghostMapBlur[i];
        rgbSLF->grayDataRef = p->grayDataRef;
        rgbSLF->weightFusionMask = p->weightFusionMask;
        if (memcpy_s(&rgbSLF->hMatrix, sizeof(HMatrix), &eShortParam->hMatrix[i], sizeof(HMatrix)) != EOK) {
            return -989;
        }
        const int ret = stages.rgbSLFEShort(rgbSLF, &frame, eShortParam->images[i], dreParam, frameNumber);
        if (ret < 0) {
            LOGE("KOVRA_SLF return error.\n");
            return ret;
        }
        if (ret > 0) {
            LOGW("KOVRA_SLF return warning.\n");
            return ret;
        }
        *prepared = frameNumber;
        ++frameNumber;
    }
    return 0;
}

// The hole masks and the hole-ratio check (only with hole filling on).
int RunHoleStage(StFusionEShortParam* p, StRgbESLFParam* rgbESLF, const StDreParam* dreParam,
                 const FusionStageTable& stages, int prepared)
{
    StHoleFillParam& hole = p->holeFillParam;
    // These two masks are not released in this function, on failure or success; the UninitHollFill
    // call at the end of RunKovraRgbSLFEshort comes after the hole filling that still needs
    // maskHole.
    hole.maskOverExpo = AllocImage<uint8_t>(*p, 1, "RunKovraRgbSLFEshort");
    hole.maskHole = AllocImage<uint8_t>(*p, 1, "RunKovraRgbSLFEshort");
    if (hole.maskOverExpo == nullptr || hole.maskHole == nullptr) {
        LOGE("malloc failed.");
        return -1000;
    }
    const size_t bytes = static_cast<size_t>(p->height) * p->stride;
    if (memset_s(hole.maskOverExpo, bytes, 0, bytes) != EOK) {
        LOGE("memset_s failed.");
        return -989;
    }
    int ret = GetGrayInputMaskOverExposure(p, dreParam, &hole);
    if (ret != 0) {
        LOGE("GetGrayInputMaskOverExposure return error,ret:%d\n", ret);
        return ret;
    }
    {
        ORVANE_TIMED_SCOPE("GetMaskHoleGPU");
        ret = stages.getMaskHoleGPU(p, prepared);
    }
    if (ret < 0) {
        LOGE("GetMaskHoleGPU return error,ret:%d\n", ret);
        return ret;
    }
    // A positive result is passed up unchanged and ends the fusion as a warning, just like the one
    // from CheckHoleRatio.
    if (ret > 0) {
        return ret;
    }
    ORVANE_TIMED_SCOPE("CheckHoleRatio");
    return CheckHoleRatio(p, rgbESLF, dreParam);
}

// (int)(16383 / g + 0.5) within 0..65535, g the smallest gain (the first capped at 10000).
uint32_t FusionMaxValue(const StExposureGain& gain)
{
    // The smallest gain gives the largest quotient, so the maximum covers all three. A smallest
    // gain of 4 gives 4095.75 + 0.5, stored as 4096.
    const float g = std::min({std::min(gain.gainCurrent[0], kFirstGainCap), gain.gainCurrent[1], gain.gainCurrent[2]});
    const double value = static_cast<double>(16383.0f / g) + 0.5;
    // Written as a negated comparison so that NaN gives 0 along with negative values. A gain of 0
    // makes the quotient infinite and is caught by the upper limit below.
    if (!(value > 0.0)) {
        return 0;
    }
    return value >= kMaxValueLimit ? kMaxValueLimit : static_cast<uint32_t>(value);
}

// Steps from the mask stage to the hole filling.
int RunFusionStages(StFusionEShortParam* p, StRgbSLFParam* rgbSLF, StSLParam* eShortParam, StRgbESLFParam* rgbESLF,
                    const StDreParam* dreParam, const FusionStageTable& stages)
{
    int ret = 0;
    {
        ORVANE_TIMED_SCOPE("GetMaskFusionGPU");
        // The second argument is the number of bits between the 14-bit input and the group's
        // depth, 2 for a 12-bit group.
        ret = stages.getMaskFusionGPU(p, kFusionBitsIn - static_cast<int>(p->bitWidth));
    }
    if (ret < 0) {
        LOGE("GetMaskEshortFusion return error.\n");
        return ret;
    }
    int prepared = 0;
    ret = PrepareFrames(p, rgbSLF, eShortParam, dreParam, stages, &prepared);
    if (ret != 0) {
        return ret;
    }
    // A reference to the record inside p, so the masks that RunHoleStage allocates are visible
    // through it further down.
    const StHoleFillParam& hole = p->holeFillParam;
    // The hole check comes before the fusion itself, so that too large a hole share can stop the
    // work while the fusion has not yet run.
    if (hole.enable != 0) {
        ret = RunHoleStage(p, rgbESLF, dreParam, stages, prepared);
        if (ret != 0) {
            return ret;
        }
    }
    {
        ORVANE_TIMED_SCOPE("GetMaskUnderExposure");
        ret = stages.getMaskUnderExposure(p);
    }
    if (ret != 0) {
        LOGE("GetMaskUnderExposure return error,ret:%d\n", ret);
        return ret;
    }
    {
        ORVANE_TIMED_SCOPE("FusionEShort");
        ret = stages.fusionEShortGPU(p);
    }
    if (ret < 0) {
        LOGE("FusionEShort return error,ret:%d.", ret);
        return ret;
    }
    if (ret > 0) {
        LOGW("FusionEShort return warning,ret:%d.", ret);
        return ret;
    }
    // The GPU object first: its release waits for the queue, whose kernels may still write the
    // frame buffers.
    DestroyFusionParams();
    // From here on the ghost maps, their blurred weights and the exposure masks are null, so the
    // hole filling below cannot use them. The gray reference, the fusion mask and the hole masks
    // live on until the final cleanup.
    FreeFrameBuffers(p);
    rgbESLF->exposureGainDiff[0] = rgbSLF->exposureGain.gainDiff;
    rgbESLF->exposureGainDiff[1] = rgbSLF->exposureGain.gainDiffNext;
    // Has to precede the hole filling, which receives this maximum as maxValueTh. The gain
    // differences and the maximum therefore stay written even if the filling then fails.
    eShortParam->maxValue = FusionMaxValue(rgbSLF->exposureGain);

    ORVANE_TIMED_SCOPE("FillFusionHole");
    // The enable test must come first: without it maskHole was never allocated by RunHoleStage.
    if (hole.enable != 0 &&
        CheckHoleMaskOpt(hole.maskHole, hole.holePixelTh, static_cast<int>(p->width), static_cast<int>(p->height),
                         static_cast<int>(p->stride))) {
        p->holeFillParam.maxValueTh = static_cast<int32_t>(eShortParam->maxValue);
        ret = stages.fillFusionHoleGPU(p, &p->holeFillParam);
        if (ret != 0) {
            LOGE("FusionEShort return error,ret:%d\n", ret);
            return ret;
        }
    }
    return 0;
}

// Exposure gain and ghost-detection inputs of the fusion.
int InitRawsrRgbEShort(StRgbSLFParam* rgbSLF, const StRgbESLFParam* rgbESLF)
{
    // Checks the record and the three blocks read below; the images are checked later, in
    // InitFusionEShort.
    if (rgbESLF == nullptr || rgbESLF->appendParams == nullptr || rgbESLF->ghostParamBlock == nullptr ||
        rgbESLF->noiseTable == nullptr) {
        LOGE("Input nullptr:%p, %p", static_cast<const void*>(rgbSLF), static_cast<const void*>(rgbESLF));
        return -995;
    }
    const StSLParam& eShort = rgbESLF->eShortParam;
    const StDreParam& dre = rgbESLF->dreParam;
    rgbSLF->width = rgbESLF->width;
    rgbSLF->height = rgbESLF->height;
    rgbSLF->stride = rgbESLF->stride;
    rgbSLF->refImage = eShort.refImage;
    rgbSLF->bitWidth = static_cast<int32_t>(eShort.bitWidth);
    // A power of two that brings the group's depth up to 14 bits: 12-bit samples give 2^2 = 4.
    rgbSLF->gainScale = std::ldexp(1.0f, kFusionBitsIn - rgbSLF->bitWidth);
    rgbSLF->runLSCRaw2RGB = rgbESLF->runLSCRaw2RGB;
    rgbSLF->sceneId = rgbESLF->sceneId;
    // Copied bytewise into a local record, so the position inside the appended block needs no
    // particular alignment and the block itself stays unchanged.
    StExposureGain gainTemplate;
    if (memcpy_s(&gainTemplate, sizeof(gainTemplate),
                 static_cast<const unsigned char*>(rgbESLF->appendParams) + kExposureGainTemplateOffset,
                 sizeof(gainTemplate)) != EOK) {
        LOGE("memcpy_s fail.");
        return -989;
    }
    const float rangeValid[2] = {dre.w[kDreRangeValid].f, dre.w[kDreRangeValid + 1].f};
    StExposureGain& gain = rgbSLF->exposureGain;
    // The gain is derived from the first E-short frame only; its values serve all frames of the
    // group. The float exposure loses its fraction in the cast.
    int ret = InitEShortFrmExposureGain(&gain, &gainTemplate, static_cast<int>(rgbESLF->isoRef),
                                        static_cast<int>(rgbESLF->expoRef), static_cast<int>(eShort.iso[0]),
                                        static_cast<int>(eShort.expo[0]), dre.w[kDreExpoThreshold].i, rangeValid,
                                        rgbSLF->gainScale);
    if (ret != 0) {
        LOGE("InitEShortFrmExposureGain fail: %d.", ret);
        return ret;
    }
    LOGI("isoLong:%d, expoShort:%d, expoLong:%d, isoShort:%d", gain.isoLong, static_cast<int>(gain.expoShort),
         static_cast<int>(gain.expoLong), gain.isoShort);
    StGhostDetectParam& ghost = rgbSLF->ghostDetectParam;
    // Fills just the fields in front of noiseSigma, a boundary held by the static_assert on
    // StGhostDetectParam. The fields behind it keep the zeros set by RunRgbEShortFusion, apart
    // from the noise table written next.
    if (memcpy_s(&ghost, kGhostParamBlockBytes, rgbESLF->ghostParamBlock, kGhostParamBlockBytes) != EOK) {
        LOGE("memcpy_s fail.");
        return -989;
    }
    // Shifts the table by 16 entries and repeats its last one at the end: entry 0 takes table[16],
    // entry 239 takes table[255], and entries 240 to 255 take table[255] as well.
    for (int k = 0; k < kNoiseSigmaEntries; ++k) {
        ghost.noiseSigma[k] = rgbESLF->noiseTable[std::min(k + kNoiseTableShift, kNoiseSigmaEntries - 1)];
    }
    LOGI("SLF gain_current:%f ; bitWidth : %d", static_cast<double>(gain.gainCurrent[0]), rgbSLF->bitWidth);
    LOGI("SLF rangeValid[0]:%f ; rangeValid[1] : %f", static_cast<double>(gain.rangeValid[0]),
         static_cast<double>(gain.rangeValid[1]));
    return 0;
}

}  // namespace

// Accepts a matrix close to the identity: translation, perspective and scale must each stay within
// their limit, and a value equal to the limit passes. With a scale limit of 0.02, m[0] = 1.03 is
// refused. Elements 1, 3 and 8 are only required to be finite.
bool CheckHMatrix(const HMatrix& h, const StDreParam& dreParam)
{
    const float* m = h.h;
    const float thScale = dreParam.w[kDreThScale].f;
    const float thTranslation = dreParam.w[kDreThTranslation].f;
    const float thPerspective = dreParam.w[kDreThPerspective].f;
    // Needed ahead of the limits because comparisons with NaN are false, so a NaN element would
    // otherwise pass them.
    bool ok = std::all_of(m, m + 9, [](float v) { return std::isfinite(v); });
    ok = ok && !(std::fabs(m[5]) > thTranslation || std::fabs(m[2]) > thTranslation);
    ok = ok && !(std::fabs(m[6]) > thPerspective || std::fabs(m[7]) > thPerspective);
    ok = ok && !(std::fabs(m[0] - 1.0f) > thScale || std::fabs(m[4] - 1.0f) > thScale);
    if (!ok) {
        LOGW("the image registration of short frame index %d is  incorrect ! \n", 0);
    }
    return ok;
}

int CheckHoleRatio(StFusionEShortParam* p, StRgbESLFParam* rgbESLF, const StDreParam* dreParam)
{
    const int holePixelTh = p->holeFillParam.holePixelTh;
    // Fewer holes than holePixelTh count as none, which makes both ratios 0. The sign test guards
    // the cast: a negative threshold would turn into a huge unsigned one.
    const uint32_t numHole =
        holePixelTh > 0 && p->numHole < static_cast<uint32_t>(holePixelTh) ? 0 : p->numHole;
    // Uses width, not stride, so row padding does not dilute the ratio. This divisor and the one
    // below are held at 1 or more to avoid dividing by zero.
    const double pixels = std::max(static_cast<double>(p->width) * p->height, 1.0);
    p->ratioHoleOverExposure =
        static_cast<float>(static_cast<double>(numHole) / std::max<uint32_t>(p->numOverExposure, 1));
    p->ratioHoleImg = static_cast<float>(numHole / pixels);
    LOGI("numHole / numOverExposure: ratio %f. width = %d, height = %d, holePixelTh = %d, numHole = %d, "
         "numOverExposure = %d",
         static_cast<double>(p->ratioHoleOverExposure), p->width, p->height, holePixelTh, numHole, p->numOverExposure);
    float thOver = dreParam->w[kDreThRatioHoleOverExposure].f;
    if (p->sceneId == kHoleSceneId) {
        thOver *= dreParam->w[kDreSceneHoleFactor].f;
    }
    const float thImg = dreParam->w[kDreThRatioHoleImg].f * dreParam->w[kDreHoleImgFactor].f;
    thOver *= kHoleRatioShare;
    const float thImgShare = thImg * kHoleRatioShare;
    LOGI("thRatioHoleOverExposure/5 = %f, thRatioHoleImg/5 = %f", static_cast<double>(thOver),
         static_cast<double>(thImgShare));
    // Stored before the decision, so the caller can read the ratios of a skipped fusion too.
    rgbESLF->ratioHoleOverExposure = p->ratioHoleOverExposure;
    rgbESLF->ratioHoleImg = p->ratioHoleImg;
    if (p->ratioHoleImg > thImgShare || p->ratioHoleOverExposure > thOver) {
        LOGW("numHole/ numOverExposure: ratio %f; ratioHoleImg: %f; skip EShortFusion \n",
             static_cast<double>(p->ratioHoleOverExposure), static_cast<double>(p->ratioHoleImg));
        LOGW("CheckHoleRatio return warning,ret:%d\n", kHoleRatioWarning);
        return kHoleRatioWarning;
    }
    return 0;
}

// Owns the buffers of one fusion. Failures do not return early after the record is zeroed; they
// set status and fall through to the common cleanup, which passes the first nonzero status on.
int RunKovraRgbSLFEshort(StRgbSLFParam* rgbSLF, StSLParam* eShortParam, StRgbESLFParam* rgbESLF,
                         const StDreParam* dreParam)
{
    LOGI("Enter %s", __FUNCTION__);
    StFusionEShortParam paramFusion;
    // The cleanup depends on this: it runs even if setup stopped halfway, and has to find null in
    // what was not allocated.
    if (memset_s(&paramFusion, sizeof(paramFusion), 0, sizeof(paramFusion)) != EOK) {
        return -989;
    }
    const FusionStageTable& stages = GetFusionStages();
    int status = 0;
    {
        ORVANE_TIMED_SCOPE("InitFusionAndHollFill");
        status = InitFusionEShort(&paramFusion, eShortParam, rgbESLF, dreParam);
        if (status != 0) {
            LOGE("InitFusionEShort return error.\n");
        } else {
            status = InitHollFill(&paramFusion.holeFillParam, dreParam, static_cast<int>(paramFusion.width),
                                  static_cast<int>(paramFusion.height), static_cast<int>(paramFusion.stride),
                                  static_cast<int>(paramFusion.bitWidth));
            if (status != 0) {
                LOGE("InitHollFill return error.\n");
            }
        }
    }
    // The GPU object is process-wide: one fusion at a time from its first GPU stage on.
    std::unique_lock<std::mutex> gpuLock(GetFusionParamsMutex(), std::defer_lock);
    if (status == 0) {
        gpuLock.lock();
        status = RunFusionStages(&paramFusion, rgbSLF, eShortParam, rgbESLF, dreParam, stages);
    }
    // The GPU object goes before any buffer of the fusion: its release waits for the kernels the
    // stages left queued (the under-exposure mask's dilation and blur), which write those buffers.
    if (gpuLock.owns_lock()) {
        // RunFusionStages destroys the object itself once the fusion is done; this call also
        // covers its earlier returns. It must happen while the mutex is held, since the next
        // fusion may use the object as soon as it is released.
        DestroyFusionParams();
        gpuLock.unlock();
    }
    UninitHollFill(&paramFusion.holeFillParam);
    FreeFrameBuffers(&paramFusion);
    FreeAndClear(paramFusion.grayDataRef, __FUNCTION__);
    FreeAndClear(paramFusion.weightFusionMask, __FUNCTION__);
    LOGI("Exist %s", __FUNCTION__);
    return status;
}

// Translates results for the stage: an error is returned as it is, a warning becomes
// skipEShortFusion = 1 and a return of 0. Success leaves that flag as it was, so callers learn of
// a skip from the flag, not from the return value.
int RunRgbEShortFusion(StRgbESLFParam* rgbESLF)
{
    LOGI("Enter %s", __FUNCTION__);
    StRgbSLFParam rgbSLF;
    if (memset_s(&rgbSLF, sizeof(rgbSLF), 0, sizeof(rgbSLF)) != EOK) {
        return -989;
    }
    TimedSection total;
    // Opened by hand rather than by scope, so each return after this point has to close it: early
    // ones with TimedSectionCloseTrace, success with TimedSectionEnd.
    TimedSectionBegin(&total, "RunRgbEShortFusion");
    int ret = 0;
    {
        ORVANE_TIMED_SCOPE("InitRawsrRgbEShort");
        ret = InitRawsrRgbEShort(&rgbSLF, rgbESLF);
    }
    if (ret != 0) {
        // The record itself may be the null input that made the preparation fail, hence the test
        // before reading messageText.
        ReportFusionMessage(rgbESLF != nullptr ? rgbESLF->messageText : nullptr, LOG_PRIO_ERROR, __FUNCTION__,
                            __LINE__, "InitRawsrRgbEShort return error.\n");
        LOGE("InitRawsrRgbEShort return error.\n");
        TimedSectionCloseTrace(&total);
        return ret;
    }
    ret = RunKovraRgbSLFEshort(&rgbSLF, &rgbESLF->eShortParam, rgbESLF, &rgbESLF->dreParam);
    if (ret < 0) {
        ReportFusionMessage(rgbESLF->messageText, LOG_PRIO_ERROR, __FUNCTION__, __LINE__,
                            "RunKovraRgbSLFEshort return error.\n");
        TimedSectionCloseTrace(&total);
        return ret;
    }
    if (ret > 0) {
        rgbESLF->skipEShortFusion = 1;
        ReportFusionMessage(rgbESLF->messageText, LOG_PRIO_WARN, __FUNCTION__, __LINE__,
                            "RunKovraRgbSLFEshort return warning.\n");
        LOGW("RunKovraRgbSLFEshort return warning.\n");
        TimedSectionCloseTrace(&total);
        return 0;
    }
    LOGI("Exit %s", __FUNCTION__);
    TimedSectionEnd(&total, __FUNCTION__, __LINE__);
    return 0;
}

int RunRgbDRE(StRgbESLFParam* rgbESLF)
{
    LOGI("Enter %s", __FUNCTION__);
    if (rgbESLF->longImageSlot != nullptr) {
        // Freed through the slot, so the owner's pointer becomes null as well. It happens ahead of
        // the checks, which means the long image is gone even when the fusion is skipped.
        FreeAndClear(*rgbESLF->longImageSlot, __FUNCTION__);
    }
    StSLParam& eShort = rgbESLF->eShortParam;
    LOGI("eShortParam.numFrame: %d \n", eShort.numFrame);
    if (eShort.numFrame != 2) {
        LOGE("rgbESLF->eShortParam.numFrame == %d\n", eShort.numFrame);
        rgbESLF->skipEShortFusion = 1;
        LOGI("Exit %s", __FUNCTION__);
        return 0;
    }
    // Tests the half-size matrix, so the translation limit is in half-size pixels; the frame
    // preparation uses the full-resolution matrices of the group instead.
    if (!CheckHMatrix(rgbESLF->hMatrixEShort12, rgbESLF->dreParam)) {
        rgbESLF->skipEShortFusion = 1;
        LOGW("Warning: failed to run CheckHMatrix.\n");
        LOGI("Exit %s", __FUNCTION__);
        return 0;
    }
    const int ret = RunRgbEShortFusion(rgbESLF);
    if (ret < 0) {
        LOGE("Error: failed to run RunRgbEShortFusion.\n");
        return ret;
    }
    // Reached after a skipped fusion too. If the stages stopped before computing a new maximum,
    // maxValue is still the one the group came with.
    rgbESLF->bitWidthDark = eShort.bitWidth;
    rgbESLF->maxValueThDark = eShort.maxValue;
    LOGI("Exit %s", __FUNCTION__);
    return 0;
}
