/*
 * Takes one input frame of a request through set-up, GPU conversion, registration and E-short
 * storage, keeping the state between calls in StSoftIspParam and infoCopy. ProcessRawFrameByFrame
 * is the entry: it checks the caller's record, does the request-wide work at frame 0 and the
 * alignment set-up at the reference frame, then hands over to ProcessInputFrame. Frame 0 has to
 * come first, because later frames rely on the record copy, frame order, geometry and tables it
 * leaves. The conversion writes either imageExpRgb or an E-short entry, and the eShortEntry
 * pointer tells RunRgbEShort which of the two happened.
 */
#include "pipeline/front_end.h"

#include <climits>
#include <cmath>
#include <string>

#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/real_to_int.h"
#include "common/securec.h"
#include "gpu/rvt_session.h"
#include "pipeline/deprocess.h"
#include "pipeline/frame_order.h"
#include "pipeline/ref_ipe.h"
#include "pipeline/run_checks.h"
#include "pipeline/segmentation.h"
#include "pipeline/stat_info.h"
#include "registration/mfnr_align.h"

namespace {

constexpr const char* kPreprocessTag = "OrvanePreprocess";
constexpr const char* kEShortTag = "RunRgbEShort";
constexpr int kPerfHintHigh = 0;
constexpr int kIsoExpoNormalFrames = 6;
constexpr int kFusionBits = 14;
constexpr int kPrintArrayEntry = 33;

// The input frame's registration with the pool, under the handle's record, lasts as long as
// this object.
class InputFrameRegistration {
public:
    InputFrameRegistration(IBuf* ibuf, int frameIdx, const StSoftIspParam* owner) : frameIdx_(frameIdx), owner_(owner)
    {
        AddInputYUVBufToList(ibuf, frameIdx, owner);
    }
    ~InputFrameRegistration() { ReleaseInputYUVBufFromList(frameIdx_, owner_); }
    // A copy would release the same registration a second time, so copying is ruled out.
    InputFrameRegistration(const InputFrameRegistration&) = delete;
    InputFrameRegistration& operator=(const InputFrameRegistration&) = delete;

private:
    // The release finds the buffer by frame index and owner, not by pointer, so both are kept
    // exactly as they were given at registration.
    int frameIdx_;
    const StSoftIspParam* owner_;
};

bool ValidFrameIndex(int frameIdx)
{
    return frameIdx >= 0 && frameIdx < kMaxFrameNum;
}

// An index outside the table reads as kFrameNone, so callers can compare the class without a range
// check of their own.
int FrameClassOf(const StSoftIspParam* softIsp, int frameIdx)
{
    return ValidFrameIndex(frameIdx) ? softIsp->frameOrder.frameClass[frameIdx] : kFrameNone;
}

// gain x n as the kernel's integer gain; a gain that is no number, negative or too large for
// the int gives 0 or INT_MAX instead of an undefined conversion.
int GainValueOf(float gain, int n)
{
    // The product is formed in double, and the comparison is false for NaN as well as for zero and
    // negatives, so RealToInt sees positive values only. Gain 1.5 with n 1024 gives 1536.
    const double value = static_cast<double>(gain) * n;
    return value > 0.0 ? RealToInt(value) : 0;
}

// A later frame must have frame 0's frame count and input geometry: the request's last frame
// and its images are fixed at frame 0.
int CheckSameRequest(const KovraRunInfoT* callerInfo, const KovraRunInfoT* infoCopy, char* messageText)
{
    const KovraRunInfoT& c = *callerInfo;
    const KovraRunInfoT& f = *infoCopy;
    // The last frame is recognised by frameIdx == frameNum - 1 from the caller's record, so a
    // count that changed midway would move the point where SetMnfrOutput runs.
    if (c.frameNum != f.frameNum) {
        REPORT_STAT_MESSAGE(messageText, "Error: frameIndex %d, frameNum %d differs from frame 0's %d\n", c.frameIdx,
                            c.frameNum, f.frameNum);
        return -995;
    }
    // Only the geometry and bit width must match; ISO, exposure time and contrast may differ from
    // frame to frame.
    if (c.yuvWidth == f.yuvWidth && c.yuvHeight == f.yuvHeight && c.yuvStride == f.yuvStride &&
        c.yuvSliceHeight == f.yuvSliceHeight && c.yuvSrcBitwidth == f.yuvSrcBitwidth) {
        return 0;
    }
    REPORT_STAT_MESSAGE(messageText,
                        "Error: frameIndex %d, input %d x %d stride %d slice %d bits %d differs from frame 0 (%d x %d "
                        "stride %d slice %d bits %d)\n",
                        c.frameIdx, c.yuvWidth, c.yuvHeight, c.yuvStride, c.yuvSliceHeight, c.yuvSrcBitwidth,
                        f.yuvWidth, f.yuvHeight, f.yuvStride, f.yuvSliceHeight, f.yuvSrcBitwidth);
    return -995;
}

// Shared by the check of the planned count at frame 0 and the check of the running count in
// RunRgbEShort, so both give the same message and status.
int ReportTooManyEShort(StSoftIspParam* softIsp, int count)
{
    REPORT_STAT_MESSAGE(softIsp->kovraStatInfo.messageText,
                        "Error: FrameOrder return error, %d EShort frames, at most %d are kept.\n", count,
                        kEShortSlots);
    return -998;
}

// Output is to the log only, yet a failure in PrintArray is passed on and ends frame 0.
int PrintKovraParams(const KovraRunInfoT* r)
{
    LOGI("Enter %s\n", __FUNCTION__);
    LOGI("frameNum: %d; algoType : %d; algoStatus : %d;  yuvBitWidth : %d\n ", r->frameNum,
         static_cast<int>(r->algoType), r->algoStatus, r->yuvSrcBitwidth);
    LOGI("yuvWidth :%d,yuvHeight:%d,yuvStride:%d, yuvSliceHeight:%d\n", r->yuvWidth, r->yuvHeight, r->yuvStride,
         r->yuvSliceHeight);
    LOGI("blackLevel: %d %d %d %d\n", r->blackLevel[0], r->blackLevel[1], r->blackLevel[2], r->blackLevel[3]);
    LOGI("ccm \n");
    int ret = PrintArray(r->ccm, 9);
    if (ret != 0) {
        return ret;
    }
    LOGI("awbGain \n");
    // PrintArray takes int32_t values, so the gains are converted into a local array for the log;
    // the record itself is not changed.
    int32_t awbGain[3];
    for (int i = 0; i < 3; ++i) {
        awbGain[i] = static_cast<int32_t>(r->awbGain[i]);
    }
    ret = PrintArray(awbGain, 3);
    if (ret != 0) {
        return ret;
    }
    // The unsigned count is compared before the cast, so a huge faceNum is limited to kMaxFaceNum
    // instead of turning negative.
    const int faces = r->faceNum < static_cast<uint32_t>(kMaxFaceNum) ? static_cast<int>(r->faceNum) : kMaxFaceNum;
    for (int i = 0; i < faces; ++i) {
        const FaceRectT& f = r->face[i].faceRect;
        LOGI("faceRect %d  : left: %d; top: %d; right: %d; bottom: %d \n", i, f.left, f.top, f.right, f.bottom);
    }
    LOGI("zoomRatio: %f, zoomRect:(%d %d %d %d); resRotation : %d\n", static_cast<double>(r->zoomRatio),
         r->zoomRect.x, r->zoomRect.y, r->zoomRect.width, r->zoomRect.height, static_cast<int>(r->resRotation));
    LOGI("ev array \n");
    ret = PrintArray(r->ev, kEvNum);
    if (ret != 0) {
        return ret;
    }
    LOGI("cameraID : %d", static_cast<int>(r->cameraID));
    LOGI("frameIdx : %d", r->frameIdx);
    LOGI("run_info->finalSdResult : %d", r->finalSdResult);
    LOGI("run_info->faceNum : %d", static_cast<int>(r->faceNum));
    LOGI("run_info->contrastValue : %u", static_cast<unsigned>(r->contrastValue));
    LOGI("run_info->pInputSettingBuffer : %p", r->pInputSettingBuffer);
    LOGI("Exit %s", __FUNCTION__);
    return 0;
}

// Frame 0: printing, InitKovra, the alignment images. Negative statuses end the frame.
int InitAtFistFrame(KovraRunInfoT* infoCopy, StSoftIspParam* softIsp)
{
    int ret = PrintKovraParams(infoCopy);
    if (ret != 0) {
        LOGE("PrintKovraParams fail.\n");
        return ret;
    }
    ret = InitKovra(softIsp, &softIsp->rawInfo, infoCopy);
    if (ret != 0) {
        REPORT_STAT_MESSAGE(softIsp->kovraStatInfo.messageText, "Error: failed to initialize kovra. \n");
        // A positive status leaves its message in the statistics, but the set-up goes on.
        if (ret < 0) {
            return ret;
        }
    }
    // The fusion input has room for kEShortSlots E-short frames.
    const int eShortFrames = softIsp->frameOrder.numEShortFrm;
    // Tested before the alignment images are set up and any frame is converted, so an oversized
    // request stops early. With SLFBypass set no E-short entry is ever stored, so the limit does
    // not apply.
    if (softIsp->xmlCfgParams.bypassCfgParams.SLFBypass == 0 && eShortFrames > kEShortSlots) {
        return ReportTooManyEShort(softIsp, eShortFrames);
    }
    ret = KovraMfnrInit(softIsp, infoCopy, kMfnrInitImages);
    if (ret != 0) {
        LOGE("Error: failed to initialize MFNR.\n");
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

void CheckIsoExpo(const StSoftIspParam* softIsp, int frameIdx)
{
    LOGI("Enter %s", __FUNCTION__);
    if (!ValidFrameIndex(frameIdx) || NeedCheckIsoExpo(softIsp->frameOrder.frameClass, frameIdx) == 0) {
        LOGI("CheckIsoExpo is bypass");
        return;
    }
    LOGI("Exit %s", __FUNCTION__);
}

// Frame 0 may also be the reference frame. The two blocks then run one after the other, and the
// frame 0 set-up must come first because the reference step continues from the alignment state it
// made.
int ParamsInitAndCheck(const KovraRunInfoT* callerInfo, KovraRunInfoT* infoCopy, StSoftIspParam* softIsp)
{
    LOGI("Enter %s\n", __FUNCTION__);
    const int frameIdx = callerInfo->frameIdx;
    int ret = 0;
    if (frameIdx == 0) {
        ret = InitAtFistFrame(infoCopy, softIsp);
        if (ret < 0) {
            LOGE("Error:failed to InitAtFistFrame.\n");
            return ret;
        }
    }
    if (frameIdx == softIsp->frameOrder.indexRefFrm) {
        // These replace the values in rawInfo before KovraMfnrInit and UpdateInitKovra run, so
        // both are called with the reference frame's ISO and exposure in the record.
        softIsp->rawInfo.isoSpeed = callerInfo->isoSpeed;
        softIsp->rawInfo.expoTime = callerInfo->expoTime;
        ret = KovraMfnrInit(softIsp, infoCopy, kMfnrInitReference);
        if (ret != 0) {
            LOGE("Error: failed to initialize MFNR.\n");
            // A positive status is a warning: UpdateInitKovra and the ISO check are skipped, and
            // the frame still continues with status 0.
            if (ret < 0) {
                return ret;
            }
            LOGI("Exit %s\n", __FUNCTION__);
            return 0;
        }
        ret = UpdateInitKovra(softIsp);
        if (ret < 0) {
            LOGE("Error:failed to UpdateInitKovra.\n");
            return ret;
        }
    }
    CheckIsoExpo(softIsp, frameIdx);
    LOGI("Exit %s\n", __FUNCTION__);
    return 0;
}

// The reference frame's work after its conversion: source copy, the two tasks, imagePipleRgb.
int StartReferenceWork(const KovraRunInfoT* callerInfo, KovraRunInfoT* infoCopy, StSoftIspParam* softIsp)
{
    int ret = CopyRefSrcYuv(softIsp, callerInfo);
    if (ret != 0) {
        return ret;
    }
    ret = StartRefOfflineIPE(softIsp, callerInfo, infoCopy);
    if (ret != 0) {
        return ret;
    }
    // Segmentation needs at least one face in the record, besides not being bypassed.
    if (softIsp->xmlCfgParams.bypassCfgParams.SemanticSegBypass != 0 || infoCopy->faceNum < 1) {
        LOGI("Bypass AiParsing!");
    } else {
        LOGI("ORVANE_CODE_DEBUG bypassSemanticSeg=%d", 0);
        StartBodyAndFaceSeg(softIsp, infoCopy);
    }
    // Three 16-bit samples per pixel make 6 bytes, counted over the full stride. 4096 x 3072 gives
    // 75497472 bytes; the casts come before the products so that they are not computed in int.
    const size_t bytes = static_cast<size_t>(callerInfo->yuvHeight) * static_cast<size_t>(callerInfo->yuvStride) * 6;
    // Later frames that do not go into an E-short entry overwrite imageExpRgb, so the reference
    // frame's pixels are kept apart in imagePipleRgb.
    if (memcpy_s(softIsp->imagePipleRgb, bytes, softIsp->imageExpRgb, bytes) != EOK) {
        LOGE("memcpy_s error!");
        return -989;
    }
    return 0;
}

// An E-short frame that takes the next imageEShortRgb entry gets that entry now, so that the GPU
// writes the frame's RGB straight into it; null for other frames, and when the entry is not
// allocated (RunRgbEShort then reports it after the registration, as without this step).
uint16_t* TakeEShortEntry(const KovraRunInfoT* callerInfo, StSoftIspParam* softIsp)
{
    // The number of entries already counted is also the index of the next free one.
    const int n = softIsp->eShortCount;
    if (softIsp->xmlCfgParams.bypassCfgParams.SLFBypass != 0 ||
        FrameClassOf(softIsp, callerInfo->frameIdx) != kFrameEShort || n < 0 || n >= kEShortSlots) {
        return nullptr;
    }
    // A reference to the pointer in dreInput, so clearing and allocating below change the record
    // itself.
    uint16_t*& entry = softIsp->dreInput.imageEShortRgb[n];
    LOGI("imageEShortRgb: %p ", static_cast<void*>(entry));
    FreeWithTag(entry, kEShortTag);  // left by a failed request
    // Cleared before the size test, so a refused size leaves null in the record and not a freed
    // pointer.
    entry = nullptr;
    const StGeometry& g = softIsp->geometry;
    const int64_t samples = static_cast<int64_t>(g.inStride) * 3 * g.inHeight;
    // MallocWithTag is given an int, so the byte count must fit one. A stride and height of 20000
    // each need 2400000000 bytes, above INT_MAX, and the entry stays null.
    if (samples >= 1 && samples * 2 <= INT_MAX) {
        entry = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(samples * 2), kEShortTag));
    }
    return entry;
}

// Picks the grey target and the gain by whether this is the reference frame, converts on the GPU,
// and then either widens the E-short entry or starts the reference work. The out parameter is
// written only when an entry is complete.
int OrvanePreprocessSteps(const KovraRunInfoT* callerInfo, KovraRunInfoT* infoCopy, StSoftIspParam* softIsp,
                          uint16_t** eShortEntry)
{
    const int frameIdx = callerInfo->frameIdx;
    const StGeometry& g = softIsp->geometry;
    const int bw = g.bitWidth;
    // With bitWidth 10, n is 1024, maxValue 1023 and gainTo14 16; 1023 x 16 = 16368 stays within
    // the 14-bit maximum of 16383.
    const int n = 1 << bw;
    const int maxValue = n - 1;
    const int gainTo14 = 1 << (kFusionBits - bw);
    // Built once per request; the conversions of all later frames read the same two tables.
    if (frameIdx == 0) {
        const int ret = BuildDeProcessTables(softIsp);
        if (ret != 0) {
            return ret;
        }
    }
    const bool reference = frameIdx == softIsp->frameOrder.indexRefFrm;
    StMfnrParam& mfnr = softIsp->alignArea.mfnr;
    BrightnessNormalizeParams& bn = mfnr.brightnessNormalize;
    // All non-reference frames share greyMatch, so each must be registered before the next one is
    // converted. ProcessInputFrame keeps that order by calling ProcessYuvAlign in the same pass.
    Pic& grey = reference ? mfnr.greyRef : mfnr.greyMatch;
    if (grey.plane[0] == nullptr) {
        LOGE("ppDateImg buffer nullptr!");
        return -989;
    }
    const float gainRef = bn.refGain;
    int gainValue = 0;
    if (reference) {
        gainValue = GainValueOf(gainRef, n);
        LOGI("ref frame gainRef=%f GainValue=%d MaxValue=%d BlackLevel=%d BitWidth=%d Run=%d",
             static_cast<double>(gainRef), gainValue, bn.maxValue, bn.blackLevel, bw, bn.paramsCFG.run);
    } else {
        // This branch serves every non-reference frame, whatever its class. With refRatio 2,
        // refGain 1.5, expoTime 100 and isoSpeed 200 the gain is 2 x 150 / 200 = 1.5. An isoSpeed
        // of 0 gives infinity or NaN, which GainValueOf turns into INT_MAX or 0.
        const float gain = (bn.refRatio * (gainRef * static_cast<float>(callerInfo->expoTime))) /
                           static_cast<float>(callerInfo->isoSpeed);
        bn.frameGain = gain;
        gainValue = GainValueOf(gain, n);
        LOGI("Eshort frame gain=%f GainValue=%d MaxValue=%d BlackLevel=%d BitWidth=%d Run=%d",
             static_cast<double>(gain), gainValue, bn.maxValue, bn.blackLevel, bw, bn.paramsCFG.run);
    }
    uint16_t* const entry = TakeEShortEntry(callerInfo, softIsp);
    // When an entry takes the output, imageExpRgb keeps what an earlier frame wrote there.
    uint16_t* const rgb = entry != nullptr ? entry : softIsp->imageExpRgb;
    int ret = DeProcessAndNV12ToRGBAndDownScale2X2GPU(
        softIsp->srcYuvData, rgb, static_cast<unsigned char*>(grey.plane[0]), softIsp->deGtmLut,
        softIsp->deGammaLut, bn.lut, g.inWidth, g.inHeight, g.inSliceHeight, g.inStride, grey.stride, maxValue,
        gainTo14, bn.blackLevel, bn.maxValue, gainValue, bw, bn.paramsCFG.run);
    if (ret != 0) {
        LOGE("run NV12ToRgb failed, ret = %d ", ret);
        return ret;
    }
    // The dump is taken before the shift below, so its samples still have bitWidth bits.
    const std::string dumpName = g_dumpDir + "align1-1nv12torgb" + std::to_string(frameIdx) + ".ppm";
    save_uint16_rgb_ppm(dumpName.c_str(), rgb, g.inWidth, g.inHeight, g.inStride, bw, false);
    // The GPU wrote samples of bitWidth bits and the fusion wants 14, so 1023 at 10 bits becomes
    // 16368. The pointer is handed out only after the shift succeeded, so RunRgbEShort cannot
    // count an entry that is still in the narrower scale.
    if (entry != nullptr) {
        // Whole rows, padding included, so no sample of the entry is left unwritten.
        ret = ShiftRgbRowsGpu(entry, g.inWidth, g.inHeight, g.inStride, kFusionBits - bw);
        if (ret != 0) {
            LOGE("run ShiftRgbRows failed, ret = %d ", ret);
            return ret;
        }
        *eShortEntry = entry;
    }
    // Has to follow the conversion, because it copies the RGB image just produced.
    if (reference) {
        ret = StartReferenceWork(callerInfo, infoCopy, softIsp);
    }
    return ret;
}

// *eShortEntry: the E-short entry the GPU filled, or null.
int OrvanePreprocess(const KovraRunInfoT* callerInfo, KovraRunInfoT* infoCopy, StSoftIspParam* softIsp,
                     uint16_t** eShortEntry)
{
    // Each path closes the section exactly once: the failure path with TimedSectionCloseTrace, the
    // success path with TimedSectionEnd.
    TimedSection section;
    TimedSectionBegin(&section, __FUNCTION__);
    const int ret = OrvanePreprocessSteps(callerInfo, infoCopy, softIsp, eShortEntry);
    if (ret != 0) {
        TimedSectionCloseTrace(&section);
        return ret;
    }
    TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    return 0;
}

// Entry n holds its frame: the frame's values and the counts.
int CountEShortEntry(const KovraRunInfoT* callerInfo, StSoftIspParam* softIsp, int n)
{
    // The index is the same as in imageEShortRgb, so image, ISO and exposure of a frame stay
    // together. The count rises only once the entry is filled, so after a failure the same index
    // is taken again and its old buffer freed.
    softIsp->rawInfo.eShortIsoSpeed[n] = callerInfo->isoSpeed;
    softIsp->rawInfo.eShortExpoTime[n] = callerInfo->expoTime;
    ++softIsp->eShortCount;
    ++softIsp->eShortCount2;
    return 0;
}

// E-short frames: the frame's RGB at 14 bits as the next imageEShortRgb entry; `filled` is that
// entry when the GPU already wrote it.
int RunRgbEShort(const KovraRunInfoT* callerInfo, StSoftIspParam* softIsp, const uint16_t* filled)
{
    const int frameIdx = callerInfo->frameIdx;
    // The same bypass and class test as in TakeEShortEntry, so both agree on which frames are
    // stored.
    if (softIsp->xmlCfgParams.bypassCfgParams.SLFBypass != 0 || FrameClassOf(softIsp, frameIdx) != kFrameEShort) {
        return 0;
    }
    const int n = softIsp->eShortCount;
    LOGI("Run Raw2RgbSpecialExposureFrm short %d, frame=%d", n, frameIdx);
    // With kEShortSlots entries already counted, this frame would be one too many; n + 1 reports
    // the count with it included.
    if (n < 0 || n >= kEShortSlots) {
        return ReportTooManyEShort(softIsp, n + 1);
    }
    uint16_t*& entry = softIsp->dreInput.imageEShortRgb[n];
    // Matching the pointer proves that the GPU filled this very index, so only the counting is
    // left. Otherwise the entry is made here on the CPU from imageExpRgb.
    if (filled != nullptr && entry == filled) {
        return CountEShortEntry(callerInfo, softIsp, n);
    }
    LOGI("imageEShortRgb: %p ", static_cast<void*>(entry));
    FreeWithTag(entry, kEShortTag);  // left by a failed request
    const StGeometry& g = softIsp->geometry;
    const int64_t rowSamples = static_cast<int64_t>(g.inStride) * 3;
    const int64_t samples = rowSamples * g.inHeight;
    // Assigned on every path, null included, so the pointer freed above does not remain in the
    // record.
    entry = samples >= 1 && samples * 2 <= INT_MAX
                ? static_cast<uint16_t*>(MallocWithTag(static_cast<int>(samples * 2), kEShortTag))
                : nullptr;
    if (entry == nullptr) {
        LOGE("Error: Malloc failed idx %d ", n);
        LOGE("RunRaw2RgbEShort failed.");
        return -1000;
    }
    // Whole rows, padding included, so no sample of the entry is left unwritten.
    const int shift = kFusionBits - g.bitWidth;
    // The fallback does in a loop what the GPU shift does: at bitWidth 12 the shift is 2, and 4095
    // becomes 16380.
    const uint16_t* src = softIsp->imageExpRgb;
    for (int64_t i = 0; i < samples; ++i) {
        entry[i] = static_cast<uint16_t>(src[i] << shift);
    }
    return CountEShortEntry(callerInfo, softIsp, n);
}

// The hint affects speed only, so a missing interface or a refusal is logged and the frame goes
// on. Bit 0 of the returned value marks success.
void SetPerfHintHigh()
{
    RVT::IOCLInterface* ocl = RVT::GetOCLInterface(GetRvtSession());
    if (ocl != nullptr && (ocl->SetPerfHint(kPerfHintHigh) & 1) != 0) {
        LOGI("set ORVANEFreq success");
    } else {
        LOGW("set ORVANEFreq failed");
    }
}

// The frame's statistics and input values (step 7 before the conversion).
int TakeInputFrame(const KovraRunInfoT* callerInfo, StSoftIspParam* softIsp)
{
    const int frameIdx = callerInfo->frameIdx;
    KovraStatInfoT& stat = softIsp->kovraStatInfo;
    // framesDone does not include the current frame yet, hence the 1.
    stat.framesReceived = static_cast<uint8_t>(softIsp->framesDone + 1);
    // The arrays are indexed by frameIdx directly, which relies on CheckRunParams having accepted
    // the index before this step.
    stat.isoSpeed[frameIdx] = static_cast<uint16_t>(callerInfo->isoSpeed);
    stat.expoTime[frameIdx] = static_cast<uint16_t>(callerInfo->expoTime);
    stat.contrastValue[frameIdx] = callerInfo->contrastValue;
    if (frameIdx != 0) {
        // Later frames have frame 0's geometry (checked), and the reference tasks read it now.
        return 0;
    }
    StGeometry& g = softIsp->geometry;
    g.inWidth = callerInfo->yuvWidth;
    g.inHeight = callerInfo->yuvHeight;
    g.inStride = callerInfo->yuvStride;
    g.inSliceHeight = callerInfo->yuvSliceHeight;
    // The count is the size of the source array, so the copy fails with -989 if the statistics
    // array were smaller.
    if (memcpy_s(stat.ev, sizeof(stat.ev), callerInfo->ev, sizeof(callerInfo->ev)) != EOK) {
        LOGE("memcpy_s error!");
        return -989;
    }
    return 0;
}

// Steps 7 to 12, with the input frame registered with the pool.
int ProcessInputFrame(KovraRunInfoT* callerInfo, KovraRunInfoT* infoCopy, StSoftIspParam* softIsp)
{
    // Comes first because at frame 0 it stores the geometry that the conversion reads.
    int ret = TakeInputFrame(callerInfo, softIsp);
    if (ret != 0) {
        return ret;
    }
    // A feature selection of this frame's registration runs beside the GPU conversion.
    StartAlignSelectionAhead(softIsp, callerInfo);
    uint16_t* eShortEntry = nullptr;
    ret = OrvanePreprocess(callerInfo, infoCopy, softIsp, &eShortEntry);
    if (ret < 0) {
        // ProcessYuvAlign will not be reached on this path, so the selection started above must be
        // dropped here.
        DropAlignSelectionAhead(softIsp);
        LOGE("OrvanePreprocess failed, ret = %d", ret);
        return ret;
    }
    // Needs the grey image that the conversion has just written. Negative statuses end the frame,
    // positive ones are only logged.
    ret = ProcessYuvAlign(callerInfo, softIsp);
    if (ret < 0) {
        LOGE("RunKovraMfnr failed, ret = %d", ret);
        return ret;
    }
    if (ret > 0) {
        LOGW("ProcessYuvAlign warning, ret = %d", ret);
    }
    // Placed after the registration so that the results handed over include the last frame.
    if (callerInfo->frameIdx == callerInfo->frameNum - 1) {
        ret = SetMnfrOutput(softIsp);
        if (ret != 0) {
            LOGE("run SetMnfrOutput failed, ret = %d ", ret);
            return ret;
        }
    }
    ret = RunRgbEShort(callerInfo, softIsp, eShortEntry);
    if (ret != 0) {
        return ret;
    }
    LOGI("ORVANE_CODE_DEBUG skip RunRgbLong");
    return 0;
}

}  // namespace

// 0x1234 gives 0x12, which is 18. Any value below 256 shifts to 0 and is returned as 1, so the
// result is never 0.
uint32_t CurContrastOf(uint64_t contrastValue)
{
    const uint64_t value = contrastValue >> 8;
    if (value == 0) {
        return 1;
    }
    // The limit is applied before narrowing: 2^40 >> 8 is 2^32, which a plain cast would turn into
    // 0.
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

int InitBpsGtm(KovraRunInfoT* callerInfo)
{
    callerInfo->gtmBps[kTableSize - 1] = kGtmBpsLastValue;
    // The count is the size of the destination, so g_gtmBreakPoints must be at least that large.
    if (memcpy_s(callerInfo->gtmBreakPoints, sizeof(callerInfo->gtmBreakPoints), g_gtmBreakPoints,
                 sizeof(callerInfo->gtmBreakPoints)) != EOK) {
        LOGE("memcpy_s error!");
        return -989;
    }
    return 0;
}

int PrintArray(const int32_t* values, int count)
{
    if (values == nullptr || count < 0) {
        return -989;
    }
    // Each value is given 33 bytes, while the longest text, "-2147483648 ", needs 13 with its
    // terminator. Three values take 100 bytes. The product is 64-bit so that a large count is
    // refused instead of overflowing.
    const int64_t bytes = static_cast<int64_t>(count) * kPrintArrayEntry + 1;
    char* text = bytes <= INT_MAX ? static_cast<char*>(MallocWithTag(static_cast<int>(bytes), "PrintArray")) : nullptr;
    if (text == nullptr) {
        LogPrint(LOG_PRIO_INFO, kLogTag, "[%-22s - %-4d] Error : MALLOC! in Function:%s ,Line: %u \n", __FUNCTION__,
                 __LINE__, "PrintArray", static_cast<unsigned>(__LINE__));
        return -1000;
    }
    text[0] = '\0';
    char* end = text;
    for (int i = 0; i < count; ++i) {
        const int length = sprintf_s(end, kPrintArrayEntry, "%d ", values[i]);
        if (length < 0) {
            LOGE("sprintf_s error");
            FreeWithTag(text, "PrintArray");
            return -989;
        }
        // The length leaves out the terminator, so the next value overwrites it and the pieces
        // join into one string. With count 0 the string stays empty.
        end += length;
    }
    LOGI("%s \n", text);
    FreeWithTag(text, "PrintArray");
    return 0;
}

int NeedCheckIsoExpo(const int32_t* frameClasses, uint32_t frameIndex)
{
    // The unsigned comparison also rejects a negative int passed as the index, since it converts
    // to a very large value.
    if (frameIndex >= static_cast<uint32_t>(kMaxFrameNum) || frameClasses[frameIndex] != kFrameNormal) {
        return 0;
    }
    if (frameIndex < 1) {
        return 1;
    }
    int normals = 0;
    // Counts the normal frames before this one. If all frames are normal, frame 5 has five before
    // it and gives 1, while frame 6 has six and gives 0.
    for (uint32_t i = 0; i < frameIndex; ++i) {
        normals += frameClasses[i] == kFrameNormal ? 1 : 0;
    }
    return normals < kIsoExpoNormalFrames ? 1 : 0;
}

int BuildDeProcessTables(StSoftIspParam* softIsp)
{
    const int bw = softIsp->geometry.bitWidth;
    if (bw < 1 || bw > 16) {
        LOGE("de gamma failed\n");
        return -999;
    }
    // Both old tables go before anything new is allocated. One pointer is set to null and the
    // other takes the next allocation's result, so no early return leaves a freed pointer in the
    // record.
    FreeWithTag(softIsp->deGammaLut, kPreprocessTag);
    FreeWithTag(softIsp->deGtmLut, kPreprocessTag);
    softIsp->deGtmLut = nullptr;
    // 2 << bw is the byte size of 2^bw 16-bit entries: 2048 bytes for 10 bits.
    softIsp->deGammaLut = static_cast<uint16_t*>(MallocWithTag(2 << bw, kPreprocessTag));
    if (softIsp->deGammaLut == nullptr) {
        LOGE("malloc failed.");
        return -1000;
    }
    int ret = 0;
    {
        ORVANE_TIMED_SCOPE("CalcDeGammaTable");
        ret = CalcDeGammaTable(softIsp->gammaBps, bw, softIsp->deGammaLut);
    }
    // The table is not freed here; it stays owned by the record, where the next build or the
    // request's closing steps release it.
    if (ret != 0) {
        LOGE("de gamma failed\n");
        return ret;
    }
    softIsp->deGtmLut = static_cast<uint16_t*>(MallocWithTag(kDeGtmLutSize * 2, kPreprocessTag));
    if (softIsp->deGtmLut == nullptr) {
        LOGE("malloc failed.");
        return -1000;
    }
    {
        ORVANE_TIMED_SCOPE("CalcDeGtmLut");
        ret = CalcDeGtmLut(softIsp, softIsp->deGtmLut);
    }
    if (ret != 0) {
        LOGE("de gtm failed\n");
        return ret;
    }
    return 0;
}

int SetMnfrOutput(StSoftIspParam* softIsp)
{
    const StMfnrParam& mfnr = softIsp->alignArea.mfnr;
    const StMfnrRegInfo& regInfo = softIsp->kovraStatInfo.regInfo;
    StMfnrOutput& out = softIsp->mfnrOutput;
    out.value = mfnr.heldWord;
    bool failed = false;
    // memcpy_s stands before the || so that every copy still runs after one has failed; a failure,
    // once noted, stays noted.
    auto copy = [&failed](void* dest, size_t destMax, const void* src, size_t count) {
        failed = memcpy_s(dest, destMax, src, count) != EOK || failed;
    };
    // The pair is held swapped: it goes back in its own order.
    copy(&softIsp->dreInput.regPair[0], sizeof(float), &mfnr.heldPair[1], sizeof(float));
    copy(&softIsp->dreInput.regPair[1], sizeof(float), &mfnr.heldPair[0], sizeof(float));
    out.mergedFrames = regInfo.mergedFrames;
    out.flag = mfnr.longOutOfFusion;
    copy(&out.longFusionParams, sizeof(out.longFusionParams), &mfnr.longFusionParams, sizeof(mfnr.longFusionParams));
    copy(out.hMatrix, sizeof(out.hMatrix), regInfo.hMatrix, sizeof(regInfo.hMatrix));
    copy(&out.ghostAppendParams, sizeof(out.ghostAppendParams), &mfnr.ghostAppendParams,
         sizeof(mfnr.ghostAppendParams));
    copy(out.noiseTable, sizeof(out.noiseTable), mfnr.noiseTable, sizeof(mfnr.noiseTable));
    // One status covers all the copies, so after -989 the output may be partly filled.
    if (failed) {
        LOGE("memcpy_s error!");
        return -989;
    }
    return 0;
}

int ProcessRawFrameByFrame(KovraRunInfoT* callerInfo, KovraRunInfoT* infoCopy, StSoftIspParam* softIsp)
{
    LOGI("Enter %s\n", __FUNCTION__);
    if (callerInfo == nullptr || infoCopy == nullptr || softIsp == nullptr) {
        LOGE("invalid input");
        return -995;
    }
    // Points into the record, so the checks below write their error text directly into the
    // request's statistics.
    char* messageText = softIsp->kovraStatInfo.messageText;
    softIsp->curFrameIdx = callerInfo->frameIdx;
    softIsp->curContrast = CurContrastOf(callerInfo->contrastValue);
    // Must precede the frame 0 copy and CopyRunInfoTables, which take these tone values from the
    // caller's record.
    if (InitBpsGtm(callerInfo) != 0) {
        LOGE("Error: InitBpsGtm");
        return -989;
    }
    int ret = CheckRunParams(callerInfo, softIsp->framesDone, messageText);
    // Frame 0 is left out because infoCopy is filled from it only further down.
    if (ret == 0 && callerInfo->frameIdx != 0) {
        ret = CheckSameRequest(callerInfo, infoCopy, messageText);
    }
    if (ret != 0) {
        LOGE("Error: Input parameters of the frame %d is invalid in Function.", callerInfo->frameIdx);
        return ret;
    }
    const int frameIdx = callerInfo->frameIdx;
    if (frameIdx == 0) {
        // Done after the checks, so the record that later frames are compared with has passed
        // them.
        if (memcpy_s(infoCopy, sizeof(KovraRunInfoT), callerInfo, sizeof(KovraRunInfoT)) != EOK) {
            LOGE("memcpy_s error!");
            return -989;
        }
        ret = GetFrameOrder(callerInfo, &softIsp->frameOrder, messageText);
        // Only a negative status ends the frame here, whereas GetAlgoMode below must return
        // exactly 0.
        if (ret < 0) {
            LOGE("Error: GetFrameOrder failed.");
            return ret;
        }
        ret = GetAlgoMode(infoCopy->algoType, infoCopy->cameraID, &softIsp->ProcessMode);
        if (ret != 0) {
            LOGE("run GetAlgoMode failed, ret = %d", ret);
            return ret;
        }
        // BuildDeProcessTables later reads the gamma points from softIsp, so they have to be
        // copied before the conversion step.
        CopyRunInfoTables(softIsp, callerInfo);
    }
    SetPerfHintHigh();
    ret = ParamsInitAndCheck(callerInfo, infoCopy, softIsp);
    if (ret < 0) {
        LOGE("Error: ParamsInitAndCheck failed.");
        return ret;
    }

    IBuf* input = callerInfo->imageSrcYuv;
    // getAddress is a function pointer in the buffer, so it is tested as well as the buffer. The
    // address is fetched anew for each frame.
    softIsp->srcYuvData =
        input != nullptr && input->getAddress != nullptr ? static_cast<uint16_t*>(input->getAddress(input)) : nullptr;
    if (softIsp->srcYuvData == nullptr) {
        LOGE("imageSrcYuv of frame %d has no address", frameIdx);
        return -995;
    }
    ret = 0;
    {
        // The inner block ends the registration before the status is looked at, on success and
        // failure alike.
        InputFrameRegistration registration(input, frameIdx, softIsp);
        ret = ProcessInputFrame(callerInfo, infoCopy, softIsp);
    }
    if (ret != 0) {
        return ret;
    }
    LOGI("Exit %s\n", __FUNCTION__);
    return 0;
}
