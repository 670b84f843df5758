/*
 * Merges long and E-short exposures into a reference RGB frame, with KovraRgbDRE driving the
 * sequence. The image buffers are first split out of their interleaved layout, then one zeroed
 * parameter record is filled from the frame statistics, the tuning values and the registration
 * matrices. RunRgbDRE works on that record while model initialisation proceeds on a separate task,
 * and its figures are then copied back into the shared StSoftIspParam before the input frames are
 * freed. Steps communicate through that structure and the record, so order matters: matrices are
 * re-indexed before they are read, and unusable E-short frames are dropped only after their image
 * pointers are attached.
 */
#include "fusion/kovra_rgb_dre.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "drc/aidrc_init.h"
#include "fusion/dre_params.h"
#include "fusion/eshort_driver.h"
#include "gpu/rvt_session.h"
#include "resample/deinterlace.h"

namespace {

constexpr int kSceneIdMax = 21;
constexpr int kSceneIdDivisor = 100;
constexpr int kTraceValues = 6;  // x, y, reference score, tracked x, y, residue
constexpr const char* kFreeTag = "FreeDRE";

// ---- de-interleaving ----
RetStatus DeInterlaceImage(uint16_t* image, int width, int height, int stride)
{
    // No second buffer is passed; later steps read the split planes through the same image
    // pointer.
    return DeInterlace(image, nullptr, width, height, stride);
}

using StatusTask = RVT::CTask<RetStatus>;

// A de-interleave on a task of its own; run on the calling thread when no task can be had.
struct DeInterlaceJob {
    // Null means the work already ran on the calling thread and inlineStatus holds its result;
    // otherwise the result must be fetched from the task.
    std::unique_ptr<StatusTask> task;
    RetStatus inlineStatus = 0;
};

void StartDeInterlace(DeInterlaceJob* job, uint16_t* image, int width, int height, int stride)
{
    // The lambda copies the pointer and sizes, so it does not depend on this function's arguments
    // staying alive, but the image buffer itself must outlive the task.
    job->task.reset(new (std::nothrow) StatusTask(
        GetRvtSession(), [image, width, height, stride]() { return DeInterlaceImage(image, width, height, stride); }));
    if (job->task == nullptr || job->task->Submit() != 0) {
        // Dropping the unsubmitted task is what tells WaitDeInterlace to use inlineStatus. Without
        // it, the wait would be on a task that never started.
        job->task.reset();
        job->inlineStatus = DeInterlaceImage(image, width, height, stride);
    }
}

RetStatus WaitDeInterlace(DeInterlaceJob* job, const char* label)
{
    if (job->task == nullptr) {
        return job->inlineStatus;
    }
    TimedSection section;
    TimedSectionBegin(&section, label);
    // GetResult is read only after WaitFinish, since the status does not exist until the task has
    // run.
    job->task->WaitFinish();
    TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    return job->task->GetResult();
}

// Splits the reference and the E-short frames, two on tasks and the rest on the calling thread.
// The jobs live on this stack frame, so both tasks are waited for on each return path, including
// the early one where the reference fails; otherwise a job would be destroyed while its task still
// used the image. Returns 0 only if each split succeeded.
int PreProcessDre(StSoftIspParam* softIsp, uint16_t* rgbData)
{
    ORVANE_TIMED_SCOPE("orvane_PreProcessDre");
    LOGI("Enter %s\n", __FUNCTION__);
    StDreInput& dre = softIsp->dreInput;
    const int width = static_cast<int>(dre.width);
    const int height = static_cast<int>(dre.height);
    const int stride = static_cast<int>(dre.stride);
    DeInterlaceJob task1;
    DeInterlaceJob task2;
    StartDeInterlace(&task1, dre.imageEShortRgb[0], width, height, stride);
    // The reference is split beside both E-short tasks (none waits for another).
    StartDeInterlace(&task2, dre.imageEShortRgb[1], width, height, stride);
    int status = DeInterlaceImage(rgbData, width, height, stride);
    if (status != 0) {
        LOGE("return error,ret:%d", status);
        (void)WaitDeInterlace(&task1, "DeInterEShortTask1");
        (void)WaitDeInterlace(&task2, "DeInterEShortTask2");
        return status;
    }
    // A third kept E-short frame must not reach the fusion interleaved.
    status = DeInterlaceImage(dre.imageEShortRgb[2], width, height, stride);
    if (status != 0) {
        LOGE("return error,ret:%d", status);
    }
    // Both jobs are waited for even if the first one failed. When several splits fail, the last
    // failure seen here is the status returned.
    for (DeInterlaceJob* job : {&task1, &task2}) {
        const RetStatus ret = WaitDeInterlace(job, job == &task1 ? "DeInterEShortTask1" : "DeInterEShortTask2");
        if (ret != 0) {
            LOGE("return error,ret:%d", ret);
            status = ret;
        }
    }
    return status;
}

// ---- parameter record ----
int EShortCount(const StSoftIspParam* softIsp)
{
    // The clamp keeps loops over imageEShortRgb inside its slots. InitESLF and FreeDRE both use
    // it, so the slots attached to the fusion are the same ones released afterwards.
    return std::clamp(softIsp->frameOrder.numEShortFrm, 0, kEShortSlots);
}

// Copies one matrix out of the hMatrix area by byte offset. There is no bounds check, so the
// caller must pass a slot that exists.
HMatrix StatSlot(const StMfnrRegInfo& reg, int slot)
{
    HMatrix h;
    std::memcpy(&h, reinterpret_cast<const unsigned char*>(&reg) + offsetof(StMfnrRegInfo, hMatrix) +
                        static_cast<size_t>(slot) * sizeof(HMatrix),
                sizeof(HMatrix));
    return h;
}

// Whether the E-short frames' registration is used: never with SLFBypass; otherwise only with the
// fusion enabled, word 0 at 1, no HDRBypass and a trusted point trace.
int EShortCheckFlag(const KovraRunInfoT* runInfo, const StSoftIspParam* softIsp, const StDreParam* dreParam)
{
    const BypassCfgParams& bypass = softIsp->xmlCfgParams.bypassCfgParams;
    if (bypass.SLFBypass != 0) {
        return 0;
    }
    if (softIsp->dreInput.eShortFusionEnable == 1 && dreParam->w[kDreRunCheckRegistration].i == 1 &&
        bypass.HDRBypass == 0) {
        return CheckRegistrationPointTrace(runInfo, softIsp, dreParam);
    }
    return 0;
}

// Fills the record in dependency order: matrices are re-indexed first because GetSLParam looks
// them up by frame number, and the default tuning values are loaded before EShortCheckFlag reads
// them and before single words are overridden. The record borrows pointers into softIsp and the
// image buffers and owns none of them. Returns 0 on success and a negative or passed-on error code
// otherwise.
int InitESLF(KovraRunInfoT* runInfo, StSoftIspParam* softIsp, uint16_t* rgbData, StRgbESLFParam* p)
{
    int ret = UpdateStatInfo(softIsp);
    if (ret != 0) {
        return ret;
    }
    const StDreInput& dre = softIsp->dreInput;
    KovraStatInfoT& stat = softIsp->kovraStatInfo;
    const FrameOrderT& order = softIsp->frameOrder;
    // Clamped because it indexes the ISO and exposure arrays directly.
    const int ref = std::clamp(order.indexRefFrm, 0, kMaxFrameNum - 1);
    p->width = dre.width;
    p->height = dre.height;
    p->stride = dre.stride;
    p->isoRef = stat.isoSpeed[ref];
    p->expoRef = stat.expoTime[ref];
    ret = GetDREDefaultParams(&p->dreParam, &softIsp->xmlCfgParams, static_cast<int>(p->isoRef),
                              static_cast<int>(p->expoRef));
    // Only negative values count as failure here; a positive return is accepted.
    if (ret < 0) {
        LOGE("GetParamsDRE fail.");
        return ret;
    }
    const StMfnrOutput& mfnr = softIsp->mfnrOutput;
    p->appendParams = &mfnr.longFusionParams;
    p->ghostParamBlock = &mfnr.ghostAppendParams;
    p->noiseTable = mfnr.noiseTable;
    p->messageText = stat.messageText;
    // The address of the field is stored, not the pointer in it, so if the fusion changes the
    // field, FreeDRE sees the new value.
    p->longImageSlot = &softIsp->dreInput.imageLong;
    p->rgbDataDGain = dre.rgbDataDGain;
    p->dgainFusionCopy[0] = static_cast<uint32_t>(softIsp->dgainFusionProcessParams.dgain);
    p->dgainFusionCopy[1] = static_cast<uint32_t>(softIsp->dgainFusionProcessParams.bitWidth);
    // Integer division drops the last two digits, then the result is limited to the known range:
    // 1234 gives 12, 2500 gives 25 and is cut to 21, and a negative result becomes 0.
    p->sceneId = std::clamp(softIsp->finalSdResult / kSceneIdDivisor, 0, kSceneIdMax);
    const BypassCfgParams& bypass = softIsp->xmlCfgParams.bypassCfgParams;
    LOGI("[DRE] bypassSlf: %d; numLongFrm: %d; runLongFusion: %d;\n", bypass.SLFBypass, order.numLongFrm,
         mfnr.longFusionParams.runLongFusion);

    // With no long frame, or once the long frame is marked released, this is 0 and GetSLParam
    // clears the long frames' flags.
    const int useLongRegistration = order.numLongFrm >= 1 && softIsp->longReleased != 1 ? 1 : 0;
    if (GetSLParam(&p->longParam, order.numLongFrm, order.longFrmIdx, softIsp, kLongBitWidth,
                   useLongRegistration) != 0) {
        LOGE("GetSLParam fail.");
        return -989;
    }
    p->longParam.images[0] = dre.imageLong;
    p->longParam.refImage = rgbData;

    // One decision covers all E-short frames. A 0 makes GetSLParam clear each flag, and
    // UpdateEShortParam then removes each frame, leaving numFrame at 0 so that none is offered to
    // the fusion.
    const int checkFlag = EShortCheckFlag(runInfo, softIsp, &p->dreParam);
    if (GetSLParam(&p->eShortParam, order.numEShortFrm, order.eShortFrmIdx, softIsp, kEShortBitWidth, checkFlag) !=
        0) {
        LOGE("GetSLParam fail.");
        return -989;
    }
    StSLParam& eShort = p->eShortParam;
    eShort.refImage = rgbData;
    // Largest code of the bit width; a width of 10 would give 1023. GetSLParam sets bitWidth even
    // when there are no frames, so the shift has a valid input in that case too.
    eShort.maxValue = (1u << eShort.bitWidth) - 1;
    p->bitWidthDark = dre.bitWidthDark;
    p->maxValueThDark = dre.maxValueThDark;
    // Images are attached by original position, so this must come before UpdateEShortParam, which
    // moves each pointer together with its flag, exposure and matrix. Attached afterwards, images
    // would pair with the wrong frames.
    for (int i = 0; i < EShortCount(softIsp); ++i) {
        eShort.images[i] = dre.imageEShortRgb[i];
    }
    p->runLSCRaw2RGB = softIsp->xmlCfgParams.raw2yuvCfgParams.lscBypass == 0 ? 1 : 0;
    LOGI("rgbESLF->runLSCRaw2RGB:%d, stSoftISPParam->xmlCfgParams.raw2yuvCfgParams.lscBypass:%d", p->runLSCRaw2RGB,
         softIsp->xmlCfgParams.raw2yuvCfgParams.lscBypass);
    // Replaces whatever GetDREDefaultParams loaded for this word, so it has to stay after that
    // call.
    p->dreParam.w[kDreHoleImgFactor].f = 1.0f;
    if (memcpy_s(&p->hMatrixEShort12, sizeof(HMatrix), reinterpret_cast<const unsigned char*>(&stat.regInfo) +
                                                           offsetof(StMfnrRegInfo, hMatrixEShort12),
                 sizeof(HMatrix)) != EOK) {
        LOGE("memcpy_s error!");
        return -989;
    }
    if (UpdateEShortParam(&eShort) != 0) {
        LOGE("UpdateEShortParam fail.");
        return -989;
    }
    // With no detected face the face ghost setting is forced to 0, whatever the tuning values say.
    if (runInfo->faceNum == 0) {
        p->dreParam.w[kDreFaceGhostParam].i = 0;
    }
    return 0;
}

// ---- model initialisation beside the fusion ----
void StartModelInitTask(KovraRunInfoT* runInfo, StSoftIspParam* softIsp)
{
    if (softIsp->xmlCfgParams.bypassCfgParams.HDRBypass != 0) {
        LOGI("lite not Init NQE");
        return;
    }
    // Cleared before the task exists, so a status from an earlier run is not mistaken for this one
    // and the reset cannot overwrite something the task writes.
    softIsp->aidrcModelInitStatus = 0;
    if (softIsp->aidrcModelInitTask == nullptr) {
        LOGE("aidrcModelInitTask is nullptr");
        return;
    }
    // Read once here, so the choice between the two initialisers is fixed at launch even if the
    // field changes before the task runs.
    const bool chipSdk = softIsp->aidrcUseChipSDK != 0;
    TaskHolder task(new (std::nothrow) RVT::CTask<void>(GetRvtSession(), [softIsp, runInfo, chipSdk]() {
        if (chipSdk) {
            AIDRCInitlize(softIsp, runInfo);
        } else {
            NQEInitlize(softIsp);
        }
    }));
    if (task == nullptr) {
        LOGE("MALLOC failed: %s", __FUNCTION__);
        softIsp->aidrcModelInitStatus = -1000;
        return;
    }
    *softIsp->aidrcModelInitTask = task;
    if (task->Submit() != 0) {
        LOGE("aidrcModelInitTask submit failed");
    }
}

// ---- results ----
int OutParamsDRE(StSoftIspParam* softIsp, const StRgbESLFParam* p)
{
    // The dark limits were seeded from dreInput by InitESLF and are written back here with the
    // values they hold after the fusion.
    StDreInput& dre = softIsp->dreInput;
    dre.maxValueThDark = p->maxValueThDark;
    dre.bitWidthDark = p->bitWidthDark;
    LOGI("maxValueThDark :%d; bitWidthDark:%d  \n", dre.maxValueThDark, dre.bitWidthDark);
    KovraStatInfoT& stat = softIsp->kovraStatInfo;
    int status = 0;
    if (memcpy_s(stat.dreLongFusionInfo, sizeof(stat.dreLongFusionInfo), p->longFusionInfo,
                 sizeof(p->longFusionInfo)) != EOK) {
        LOGE("memcpy_s error!");
        // The error is remembered rather than returned at once, so the remaining statistics are
        // still stored before the caller sees the failure.
        status = -989;
    }
    const FrameOrderT& order = softIsp->frameOrder;
    if (order.numLongFrm >= 1) {
        const int f = order.longFrmIdx[0];
        // Only the first long frame receives a verdict, and only if its index fits the per-frame
        // arrays; an invalid index is skipped silently.
        if (f >= 0 && f < kMfnrMaxFrames) {
            stat.regInfo.outOfFusion[f] = p->longOutOfFusion;
            stat.regInfo.ghostPercent[f] = p->longFrameValue;
        }
    }
    // Taken from the record, where frames without a usable registration have been removed, so it
    // can be lower than frameOrder.numEShortFrm.
    stat.dreNumEShortFrm = p->eShortParam.numFrame;
    stat.dreMaxValueThDark = static_cast<int32_t>(p->maxValueThDark);
    stat.dreRunCheckRegistration = p->dreParam.w[kDreRunCheckRegistration].i;
    stat.dreHoleFillEnable = p->dreParam.w[kDreHoleFill].i;
    stat.dreExposureGainDiff[0] = p->exposureGainDiff[0];
    stat.dreExposureGainDiff[1] = p->exposureGainDiff[1];
    stat.eShortFusionSkipped = p->skipEShortFusion;
    stat.dreHoleRatio[0] = p->ratioHoleOverExposure;
    stat.dreHoleRatio[1] = p->ratioHoleImg;
    return status;
}

// Walks the slots of dreInput rather than the compacted record, so E-short frames dropped from the
// fusion are freed as well. Each pointer is nulled to keep later users of dreInput from touching
// freed memory.
void FreeDRE(StSoftIspParam* softIsp)
{
    StDreInput& dre = softIsp->dreInput;
    FreeWithTag(dre.imageLong, kFreeTag);
    dre.imageLong = nullptr;
    for (int i = 0; i < EShortCount(softIsp); ++i) {
        FreeWithTag(dre.imageEShortRgb[i], kFreeTag);
        dre.imageEShortRgb[i] = nullptr;
    }
}

}  // namespace

// Moves each matrix up one slot so that the slot number equals the frame number: the matrix of
// frame 3 arrives in slot 2 and ends in slot 3. The shift is done in place on the shared
// statistics, so a second call on the same data would shift again and misassign them.
int UpdateStatInfo(StSoftIspParam* softIsp)
{
    StMfnrRegInfo& reg = softIsp->kovraStatInfo.regInfo;
    // Source and destination overlap, so reading from a snapshot keeps slot 1 from being
    // overwritten before it is copied to slot 2.
    StMfnrRegInfo copy;
    if (memcpy_s(&copy, sizeof(copy), &reg, sizeof(reg)) != EOK) {
        LOGE("memcpy_s error!");
        return -989;
    }
    unsigned char* slots = reinterpret_cast<unsigned char*>(&reg) + offsetof(StMfnrRegInfo, hMatrix);
    const size_t slotBytes = sizeof(HMatrix);
    // Frame 0 has no predecessor slot to take a matrix from, so it gets zeros. This also covers a
    // reference at index 0, which the later check skips.
    if (memset_s(slots, slotBytes, 0, slotBytes) != EOK) {
        LOGE("memset_s error!");
        return -989;
    }
    for (int f = 1; f < kMfnrMaxFrames; ++f) {
        const HMatrix h = StatSlot(copy, f - 1);
        if (memcpy_s(slots + f * slotBytes, slotBytes, &h, slotBytes) != EOK) {
            LOGE("memcpy_s error!");
            return -989;
        }
    }
    // The reference has no matrix of its own; a frame before it was never registered and stays
    // out of the fusion.
    const int ref = softIsp->frameOrder.indexRefFrm;
    if (ref >= 1 && ref < kMfnrMaxFrames && memset_s(slots + ref * slotBytes, slotBytes, 0, slotBytes) != EOK) {
        LOGE("memset_s error!");
        return -989;
    }
    return 0;
}

// Gathers ISO, exposure, matrix and a use flag for each listed frame. It relies on UpdateStatInfo
// having run, because slots are looked up by frame number. A count below 1 succeeds with only
// numFrame and bitWidth set, and a larger count is cut to kSlFrames.
int GetSLParam(StSLParam* param, int count, const int32_t* frameIndex, const StSoftIspParam* softIsp, int bitWidth,
               int useRegistration)
{
    param->numFrame = count;
    param->bitWidth = static_cast<uint32_t>(bitWidth);
    if (count < 1) {
        return 0;
    }
    const KovraStatInfoT& stat = softIsp->kovraStatInfo;
    const int n = std::min(count, kSlFrames);
    param->numFrame = n;
    for (int i = 0; i < n; ++i) {
        const int f = frameIndex[i];
        if (f < 0 || f >= kMfnrMaxFrames) {
            LOGE("frame index %d is invalid", f);
            // An invalid index costs only this frame: its flag is cleared and the others are still
            // filled in.
            param->flag[i] = 0;
            continue;
        }
        param->iso[i] = stat.isoSpeed[f];
        param->expo[i] = static_cast<float>(stat.expoTime[f]);
        HMatrix h = StatSlot(stat.regInfo, f);
        // Rescales a row-major 3x3 homography to a grid twice as large in both directions:
        // translation terms double and perspective terms halve, while the other terms are
        // unaffected. A shift of 3 pixels becomes 6. The change is made on a copy, so the stored
        // statistics keep their scale.
        h.h[2] *= 2.0f;
        h.h[5] *= 2.0f;
        h.h[6] *= 0.5f;
        h.h[7] *= 0.5f;
        if (memcpy_s(&param->hMatrix[i], sizeof(HMatrix), &h, sizeof(HMatrix)) != EOK) {
            return -989;
        }
        // A frame is usable only if registration is requested and the statistics have not marked
        // it out of fusion.
        param->flag[i] = useRegistration == 1 && stat.regInfo.outOfFusion[f] != 1 ? 1 : 0;
    }
    return 0;
}

// Judges registration by how many feature points on the background, away from people, were lost by
// the tracker. Returns 1 to accept and 0 to reject; when segmentation or trace data is missing it
// accepts, as there is no evidence against the registration.
int CheckRegistrationPointTrace(const KovraRunInfoT* runInfo, const StSoftIspParam* softIsp,
                                const StDreParam* dreParam)
{
    const StTracePointSet& set = softIsp->dreInput.tracePointSet;
    const HumanMaskImgT& mask = runInfo->humanParInfo.dstBodyMaskImg;
    if (runInfo->segReadyFlag != 1 || set.traceValid != 1) {
        return 1;
    }
    // Nothing to locate the points in: no check.
    if (mask.data == nullptr || mask.width <= 0 || mask.height <= 0 || set.halfWidth <= 0 || set.halfHeight <= 0 ||
        set.points == nullptr || set.valuesPerPoint != kTraceValues) {
        return 1;
    }
    // A stride smaller than the width cannot be a row pitch, so rows are then taken as tightly
    // packed.
    const int pitch = mask.stride >= mask.width ? mask.stride : mask.width;
    // Points are in half-size image coordinates and the mask has its own size, so each axis is
    // scaled separately. With a half width of 2000 and a mask width of 500, x = 1000 lands on
    // column 250.
    const float scaleX = static_cast<float>(mask.width) / static_cast<float>(set.halfWidth);
    const float scaleY = static_cast<float>(mask.height) / static_cast<float>(set.halfHeight);
    uint32_t numPointOrg = 0;
    uint32_t numPointTrace = 0;
    uint32_t numPointBackOrg = 0;
    uint32_t numPointBackTrace = 0;
    for (int i = 0; i < std::max(set.pointCount, 0); ++i) {
        const float* point = set.points + static_cast<size_t>(i) * kTraceValues;
        const bool found = point[2] > 0.0f;
        // The tracker's residue, 0 for a perfect match; -1 marks a lost feature.
        const bool traced = found && point[5] >= 0.0f;
        numPointOrg += found ? 1 : 0;
        numPointTrace += traced ? 1 : 0;
        // Adding one half before the cast truncates gives the nearest mask pixel.
        const float fx = point[0] * scaleX + 0.5f;
        const float fy = point[1] * scaleY + 0.5f;
        // NaN would pass through the clamp, and converting it to an integer is undefined. Such a
        // point still counts in the overall totals but not in the background ones.
        if (!std::isfinite(fx) || !std::isfinite(fy)) {
            continue;
        }
        const int col = static_cast<int>(std::clamp(fx, 0.0f, static_cast<float>(mask.width - 1)));
        const int row = static_cast<int>(std::clamp(fy, 0.0f, static_cast<float>(mask.height - 1)));
        // Read as signed, a mask byte of 128 or more is negative, so this tests for the upper half
        // of the range.
        if (static_cast<signed char>(mask.data[static_cast<size_t>(row) * pitch + col]) < 0) {
            continue;  // on the body
        }
        numPointBackOrg += found ? 1 : 0;
        numPointBackTrace += traced ? 1 : 0;
    }
    // The divisor is at least 1, so an empty background gives a ratio of 1 rather than a division
    // by zero; the count test below then sees 0 lost points.
    const float ratioBackFailTrace =
        1.0f - static_cast<float>(numPointBackTrace) / static_cast<float>(std::max<uint32_t>(numPointBackOrg, 1));
    const float ratioTraceBack =
        static_cast<float>(numPointBackTrace) / static_cast<float>(std::max<uint32_t>(numPointTrace, 1));
    // Cannot wrap below zero, because a point counts as traced only if it was also found.
    const uint32_t numPointBackFailTrace = numPointBackOrg - numPointBackTrace;
    // Either limit is enough. With 200 background points and 150 traced, the lost ratio is 0.25
    // and the lost count 50; registration is accepted if 0.25 is within the ratio limit or 50
    // within the count limit. The count limit keeps a few losses among few points from rejecting a
    // frame.
    const int checkRegistration =
        ratioBackFailTrace <= dreParam->w[kDreThRatioBackFailTrace].f ||
                numPointBackFailTrace <= static_cast<uint32_t>(dreParam->w[kDreThNumBackFailTrace].i)
            ? 1
            : 0;
    LOGI("numPointOrg: %d; numPointTrace: %d;\n", numPointOrg, numPointTrace);
    LOGI("checkRegistration: %d; numPointBackOrg: %d; numPointBackFailTrace: %d; ratioBackFailTrace: %f; "
         "ratioTraceBack: %f\n",
         checkRegistration, numPointBackOrg, numPointBackFailTrace, static_cast<double>(ratioBackFailTrace),
         static_cast<double>(ratioTraceBack));
    return checkRegistration;
}

// Packs the frames whose flag is 1 to the front, keeping their order: flags 1, 0, 1 move entry 2
// into entry 1 and set numFrame to 2. Entries past numFrame keep old contents, so readers must
// stop at numFrame.
int UpdateEShortParam(StSLParam* param)
{
    int kept = 0;
    for (int i = 0; i < std::clamp(param->numFrame, 0, kSlFrames); ++i) {
        if (param->flag[i] != 1) {
            continue;
        }
        // kept never exceeds i, so a move only overwrites an entry that has already been examined.
        if (kept != i) {
            param->flag[kept] = param->flag[i];
            param->iso[kept] = param->iso[i];
            param->expo[kept] = param->expo[i];
            param->images[kept] = param->images[i];
            if (memcpy_s(&param->hMatrix[kept], sizeof(HMatrix), &param->hMatrix[i], sizeof(HMatrix)) != EOK) {
                LOGE("memcpy_s error!");
                return -989;
            }
        }
        ++kept;
    }
    param->numFrame = kept;
    return 0;
}

// Returns 0 on success, -995 for a null runInfo or softIspParam, and otherwise the failing step's
// code or -989. The last parameter is unused; the record takes its gain image from dreInput.
int KovraRgbDRE(KovraRunInfoT* runInfo, StSoftIspParam* softIspParam, uint16_t* rgbData, uint16_t* /*rgbDataDGain*/)
{
    LOGI("Enter %s", __FUNCTION__);
    if (runInfo == nullptr || softIspParam == nullptr) {
        LOGE("invalid input");
        return -995;
    }
    StRgbESLFParam eslf;
    StRgbESLFParam* rgbESLF = &eslf;
    // Zeroing gives defined values to fields InitESLF does not set, such as flags of absent
    // frames.
    if (memset_s(rgbESLF, sizeof(StRgbESLFParam), 0, sizeof(StRgbESLFParam)) != EOK) {
        LOGE("memset_s error!");
        return -989;
    }
    int ret = PreProcessDre(softIspParam, rgbData);
    if (ret != 0) {
        LOGE("Error: PreProcessDre failed.");
        return ret;
    }
    ret = InitESLF(runInfo, softIspParam, rgbData, rgbESLF);
    if (ret != 0) {
        LOGE("Error: InitESLF failed.");
        return ret;
    }
    // Started once preparation has succeeded, so a failed setup launches no task, and before the
    // fusion so that both can run at the same time.
    StartModelInitTask(runInfo, softIspParam);
    {
        ORVANE_TIMED_SCOPE("orvane_RunRgbDRE");
        ret = RunRgbDRE(rgbESLF);
    }
    // Only negative codes stop the run; a positive return continues to the result copy.
    if (ret < 0) {
        LOGE("Error: RunRgbDRE or KovraMefHoleFill failed. mode = %d ret:%d\n", softIspParam->ProcessMode, ret);
        return ret;
    }
    ret = OutParamsDRE(softIspParam, rgbESLF);
    if (ret != 0) {
        LOGE("Error: OutParamsDRE failed.ret:%d\n", ret);
        return -989;
    }
    FreeDRE(softIspParam);
    const StDreInput& dre = softIspParam->dreInput;
    DumpModuleResult(rgbData, static_cast<int>(dre.width), static_cast<int>(dre.height), static_cast<int>(dre.stride),
                     "moduleResult", "kovra_module_result_dre");
    LOGI("Exit %s", __FUNCTION__);
    return 0;
}
