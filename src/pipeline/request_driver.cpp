/*
 * Drives a multi-frame request, one RunAlgo call per frame. Calls before the last run the front
 * end in KovraPrepare and return with the request still open, so counters, buffers and background
 * tasks stay in record0 between calls. The last frame goes on through RunLastFrame: the reference
 * RGB moves into dreInput, then fusion, dynamic-range compression and YUV output work on it.
 * Background tasks sit in slots of record0, and their status fields are read after WaitSlotTask
 * has returned. Success on the last frame, a failure and a closed algorithm all end in
 * CloseRequest, which waits for those tasks before EndProcessAlgo runs.
 */
#include "pipeline/request_driver.h"

#include <sys/time.h>

#include <new>
#include <string>

#include "common/dump.h"
#include "common/log.h"
#include "drc/aidrc_init.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "drc/drc_stages.h"
#include "fusion/kovra_rgb_dre.h"
#include "gpu/npu_engine.h"
#include "gpu/nqe_engine.h"
#include "gpu/rvt_session.h"
#include "pipeline/dispatcher.h"
#include "pipeline/front_end.h"
#include "pipeline/stat_info.h"

namespace {

constexpr int kFusionBits = 14;
constexpr uint32_t kAlgoTypeNoOutput = 3;
// Nonzero, so it travels like an error: RunLastFrame returns before the tear-down task and the
// output, and CloseRequest notifies the host.
constexpr int kSkipStatus = -988;
constexpr const char* kModuleResultProperty = "vendor.debug.kovra.print.moduleResult";

using TaskPtr = std::shared_ptr<RVT::CTask<void>>;

struct timeval Now()
{
    struct timeval t;
    gettimeofday(&t, nullptr);
    return t;
}

int64_t ElapsedUs(const struct timeval& start, const struct timeval& end)
{
    // The microsecond difference may be negative and is evened out by the seconds: from 1 s 900000
    // us to 2 s 100000 us gives 1000000 - 800000 = 200000.
    return (static_cast<int64_t>(end.tv_sec) - start.tv_sec) * 1000000 + (end.tv_usec - start.tv_usec);
}

bool PrintTime()
{
    return GetLogSwitches()->printTime != 0;
}

// Takes the pointer by reference so that the caller's own field becomes null and a second call
// does nothing.
template <typename T>
void FreeAndClear(T*& pointer, const char* tag)
{
    if (pointer != nullptr) {
        FreeWithTag(pointer, tag);
        pointer = nullptr;
    }
}

// The per-frame step: the front end while the request still expects frames.
int KovraPrepare(KovraRunInfoT* runInfo, KovraRunInfoT* copy0, StSoftIspParam* record0)
{
    LOGI("Enter %s\n", __FUNCTION__);
    const struct timeval start = Now();
    if (record0->framesDone >= runInfo->frameNum) {
        // Its index is not above the frames done: a repeated or backward frame, or a frameNum
        // lowered within the request.
        REPORT_STAT_MESSAGE(record0->kovraStatInfo.messageText,
                            "Error: frameIndex %d, %d frames done of frameNum %d, no frame is expected\n",
                            runInfo->frameIdx, record0->framesDone, runInfo->frameNum);
        return -995;
    }
    LOGI("Run ProcessRawFrameByFrame for main.");
    const int ret = ProcessRawFrameByFrame(runInfo, copy0, record0);
    if (ret != 0) {
        LOGE("run ProcessRawFrameByFrame failed, ret = %d", ret);
        return ret;
    }
    // Counted after the front end succeeded; a failed frame leaves both the count and the summed
    // time as they were.
    record0->framesDone += 1;
    const struct timeval end = Now();
    if (PrintTime()) {
        LOGI("[ORVANE_TIME]===KovraPrepare frame index=%d       === cost: %8.2f ms\n", record0->curFrameIdx,
             static_cast<double>(ElapsedMs(start, end)));
    }
    record0->requestPrepareUs += ElapsedUs(start, end);
    return 0;
}

bool IsLastFrame(const KovraRunInfoT* runInfo, const StSoftIspParam* record0)
{
    const int n = runInfo->frameNum < 0 ? 0 : runInfo->frameNum;
    // Either test ends the request. With frameNum 4, frame index 3 does so even if fewer than four
    // frames were counted, and a fourth counted frame does so whatever its index.
    return record0->curFrameIdx == n - 1 || record0->framesDone == n;
}

}  // namespace

// Passes ownership of the reference frame's RGB buffer from imagePipleRgb to dreInput.rgbData,
// after scaling its samples in place to 14 bits. imagePipleRgb ends up null, so a second call
// without a new front-end run returns -995.
int HandOverReferenceRgb(StSoftIspParam* record0)
{
    uint16_t* rgb = record0->imagePipleRgb;
    if (rgb == nullptr) {
        LOGE("imagePipleRgb is NULL at the last frame");
        return -995;
    }
    const StGeometry& g = record0->geometry;
    const int shift = kFusionBits - g.bitWidth;
    // A 10-bit frame gives shift 4, so 1023 becomes 16368. A 14-bit frame gives 0 and is left
    // alone; a bitWidth of 0 would give 14 and is excluded too, as are widths above 14.
    if (shift > 0 && shift < kFusionBits) {
        // Samples are interleaved here, three to a pixel, so width and stride are both multiplied
        // by 3. The padding between inWidth and inStride is not scaled.
        const size_t rowSamples = static_cast<size_t>(g.inWidth) * 3;
        for (int y = 0; y < g.inHeight; ++y) {
            uint16_t* row = rgb + static_cast<size_t>(y) * g.inStride * 3;
            for (size_t x = 0; x < rowSamples; ++x) {
                row[x] = static_cast<uint16_t>(row[x] << shift);
            }
        }
    }
    FreeAndClear(record0->imageExpRgb, "RunAlgo");
    StDreInput& dre = record0->dreInput;
    dre.width = static_cast<uint32_t>(g.inWidth);
    dre.height = static_cast<uint32_t>(g.inHeight);
    dre.stride = static_cast<uint32_t>(g.inStride);
    dre.sliceHeight = g.inSliceHeight;
    // Frees a buffer left from before, unless it is the very one being handed over, which would
    // otherwise be stored after its release.
    if (dre.rgbData != nullptr && dre.rgbData != rgb) {
        FreeWithTag(dre.rgbData, "RunAlgo");
    }
    dre.rgbData = rgb;
    record0->imagePipleRgb = nullptr;
    save_uint16_rgb_ppm((g_dumpDir + "dre1-0inputnormal.ppm").c_str(), rgb, g.inWidth, g.inHeight, g.inStride,
                        kFusionBits, false);
    return 0;
}

namespace {

// Exposure fusion, the model initialisation it started, and the dynamic-range compression.
int KovraProcessInRgb(KovraRunInfoT* copy0, StSoftIspParam* record0)
{
    StDreInput& dre = record0->dreInput;
    TimedSection section;
    TimedSectionBegin(&section, "orvane_dre_time");
    int ret = KovraRgbDRE(copy0, record0, dre.rgbData, dre.rgbDataDGain);
    TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    // Only negative values stop here; a positive result lets the request continue, unlike the
    // KovraDrc check below.
    if (ret < 0) {
        LOGE("KovraRgbDRE process error, ret = %d", ret);
        return ret;
    }
    // The initialisation task may still be running after fusion. Its status has to be read after
    // the wait, and the wait also comes before the skip below, so that path leaves no
    // initialisation running.
    if (SlotHoldsTask(record0->aidrcModelInitTask)) {
        LOGI("waitFinish(NQEInitFunction)");
        WaitSlotTask(record0->aidrcModelInitTask, "_NQE_WaitFinish");
        if (record0->aidrcModelInitStatus != 0) {
            LOGE("NQEInitStatus: %d", record0->aidrcModelInitStatus);
            return record0->aidrcModelInitStatus;
        }
    }
    if (record0->kovraStatInfo.eShortFusionSkipped != 0) {
        LOGI("skip EShort Fusion; return SR raw2yuv result");
        return kSkipStatus;
    }
    const StGeometry& g = record0->geometry;
    if (dre.rgbData != nullptr) {
        // After fusion the buffer is read as three consecutive planes of stride x height samples,
        // no longer interleaved: they start at 0, plane and 2 * plane.
        const size_t plane = static_cast<size_t>(dre.stride) * dre.height;
        save_uint16_rgb_ppm((g_dumpDir + "drc1-1rgbinput.ppm").c_str(), dre.rgbData, dre.rgbData + plane,
                            dre.rgbData + 2 * plane, static_cast<int>(dre.width), static_cast<int>(dre.height),
                            static_cast<int>(dre.stride), kFusionBits);
    }
    // The dump above uses the size dreInput holds after fusion; KovraDrc gets the input geometry
    // again.
    dre.width = static_cast<uint32_t>(g.inWidth);
    dre.height = static_cast<uint32_t>(g.inHeight);
    dre.stride = static_cast<uint32_t>(g.inStride);
    LOGI("ORVANE_CODE_DEBUG run devices KovraDrc");
    TimedSectionBegin(&section, "orvane_drc_time");
    ret = KovraDrc(copy0, record0, dre.rgbData, dre.rgbDataDGain);
    TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    if (ret != 0) {
        LOGE("KovraDrc process error, ret = %d", ret);
    }
    return ret;
}

// Tears the network down beside the output stages once the model initialisation has finished.
void AidrcModelDestroy(StSoftIspParam* record0)
{
    TimedSection section;
    TimedSectionBegin(&section, "__AidrcModelDestroy");
    // False means that no initialisation task was ever in the slot, so there is no model to
    // release.
    if (WaitSlotTask(record0->aidrcModelInitTask, nullptr)) {
        ReleaseAidrcModel(record0);
    }
    TimedSectionEnd(&section, __FUNCTION__, __LINE__);
}

TaskPtr SubmitModelDestroy(StSoftIspParam* record0)
{
    // The task captures the bare record0 pointer, so the record must outlive it; RunLastFrame
    // therefore waits for the task before returning.
    TaskPtr task(new (std::nothrow) RVT::CTask<void>(GetRvtSession(), [record0]() { AidrcModelDestroy(record0); }));
    if (task == nullptr || task->Submit() != 0) {
        // The closing steps tear the network down instead.
        LOGW("aidrcModelDestroyTask not submitted");
    }
    return task;
}

// RGB to YUV into the host's output buffer, then the final blending.
int KovraOutput(KovraRunInfoT* copy0, StSoftIspParam* record0)
{
    TimedSection section;
    TimedSectionBegin(&section, "KovraRgb2yuv");
    int ret = KovraRgb2yuv(copy0, record0, record0->dreInput.rgbData);
    TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    if (ret != 0) {
        LOGE("KovraRgb2yuv process error, ret = %d", ret);
        return ret;
    }
    TimedSectionBegin(&section, "YuvDrcBlending");
    // With run equal to 1 the blending step is skipped and ret keeps the 0 from KovraRgb2yuv.
    if (record0->kovraStatInfo.drcBlendingParams.run == 1) {
        LOGI("Yuv10to8 function move to Rgb2YuvProcess");
    } else {
        ret = YuvDrcBlending(copy0, record0, record0->yuv10Result);
    }
    TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    if (ret != 0) {
        LOGE("KovraDrcBlending process error, ret = %d", ret);
        return ret;
    }
    FreeAndClear(record0->outputWorkBuf, "RunAlgo");
    return 0;
}

// The last frame of a request, after its own front end. *destroyTask receives the tear-down task
// when one was made.
int RunLastFrame(KovraRunInfoT* copy0, StSoftIspParam* record0, TaskPtr* destroyTask)
{
    // Has to come first: KovraProcessInRgb takes its input from dreInput.rgbData, which this call
    // fills.
    int ret = HandOverReferenceRgb(record0);
    if (ret != 0) {
        return ret;
    }
    // The status counts only if the slot held a task; with an empty slot the right-hand test is
    // not evaluated.
    if (WaitSlotTask(record0->refOfflineIPETask, "WaitrefOfflineIPETask2") && record0->refOfflineIPEStatus != 0) {
        LOGE("RefFrameOfflineIPE cale error! %d", record0->refOfflineIPEStatus);
        return record0->refOfflineIPEStatus;
    }
    // A failed segmentation reaches the host through its notification; the request goes on.
    if (copy0->faceNum >= 1 && record0->xmlCfgParams.bypassCfgParams.SemanticSegBypass == 0) {
        WaitSlotTask(record0->bodyAndFaceSegTask, "WaitBodyAndFaceTask");
    }
    // The module-result dump switch of the RGB stages, read once per request.
    int moduleResult = 0;
    (void)GetDebugFlag(&moduleResult, kModuleResultProperty);

    ret = KovraProcessInRgb(copy0, record0);
    if (ret != 0) {
        LOGE("KovraProcessInRgb process error, ret = %d", ret);
        return ret;
    }
    *destroyTask = SubmitModelDestroy(record0);
    // The output stages run while the model is being torn down. For algoType 3 they are left out
    // and ret stays 0.
    if (copy0->algoType != kAlgoTypeNoOutput) {
        ret = KovraOutput(copy0, record0);
    }
    // Waited for even when KovraOutput failed, because the task still uses record0 and
    // CloseRequest may release the same model.
    LOGI("waitFinish(aidrcModelDestroyTask)");
    if (*destroyTask != nullptr) {
        (*destroyTask)->WaitFinish();
    }
    return ret;
}

// The closing steps of every request: tasks awaited, failure notified, statistics written,
// counters reset and the request's buffers released.
int CloseRequest(KovraRunInfoT* runInfo, KovraRunInfoT* copy0, KovraRunInfoT* copy1, StSoftIspParam* record0,
                 StSoftIspParam* record1, int status, const struct timeval& since)
{
    // After an early failure these tasks can still be working on the request's buffers, so they
    // must finish before EndProcessAlgo releases them. Slots already waited on are simply waited
    // on again.
    WaitSlotTask(record0->bodyAndFaceSegTask, nullptr);
    WaitSlotTask(record0->refOfflineIPETask, nullptr);
    if (WaitSlotTask(record0->aidrcModelInitTask, nullptr)) {
        ReleaseAidrcModel(record0);
    }
    if (status != 0) {
        DispatcherNotify(record0, kRefYuvSegMaskSection, -1);
    }
    if (PrintTime()) {
        // Adds the summed front-end time to the time since the given start: 30000 us and 50 ms
        // print as 80 ms.
        const double total = static_cast<double>(record0->requestPrepareUs) / 1000.0 +
                             static_cast<double>(ElapsedMs(since, Now()));
        LOGI("[ORVANE_TIME]===ORVANE_TOTAL_TIME                  === cost: %8.2f ms\n", total);
    }
    // EndProcessAlgo gets a copy, so a change it makes there does not alter the status returned.
    int32_t requestStatus = status;
    const int ret = EndProcessAlgo(runInfo, copy0, record0, copy1, record1, &requestStatus);
    // The first failure wins: a status of -995 is kept whatever EndProcessAlgo returns, and its
    // result is used only when status was 0.
    if (ret != 0 && status == 0) {
        LOGE("EndProcessAlgo return error %s.", record0->kovraStatInfo.messageText);
        status = ret;
    }
    return status;
}

}  // namespace

bool SlotHoldsTask(const TaskHolder* slot)
{
    // A slot can be empty in two ways: the holder itself is missing, or it exists but contains no
    // task.
    return slot != nullptr && *slot != nullptr;
}

// Returns true when a task was there and has finished, false when there was nothing to wait for.
// The task stays in the slot, so later callers can wait again. A null label turns the timing off.
bool WaitSlotTask(TaskHolder* slot, const char* label)
{
    if (!SlotHoldsTask(slot)) {
        return false;
    }
    TimedSection section;
    if (label != nullptr) {
        TimedSectionBegin(&section, label);
    }
    (*slot)->WaitFinish();
    if (label != nullptr) {
        TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    }
    return true;
}

void CloseAbandonedRequest(KovraRunInfoT* copy0, KovraRunInfoT* copy1, StSoftIspParam* record0,
                           StSoftIspParam* record1)
{
    // With no frame counted there is nothing to close: a request whose first frame failed was
    // already closed by RunAlgo.
    if (record0->framesDone < 1) {
        return;
    }
    LOGE("request abandoned after %d of %d frames: closed before the new frame 0", record0->framesDone,
         copy0->frameNum);
    (void)CloseRequest(nullptr, copy0, copy1, record0, record1, -995, Now());
    record0->requestPrepareUs = 0;
}

void ResetRequestState(StSoftIspParam* record0)
{
    // The statistics of the last request; the tuning warning holds for every request.
    (void)memset_s(&record0->kovraStatInfo, sizeof(record0->kovraStatInfo), 0, sizeof(record0->kovraStatInfo));
    // The memset above also wiped messageText, so a standing tuning warning is written again.
    if (record0->tuningWarned != 0) {
        (void)sprintf_s(record0->kovraStatInfo.messageText, sizeof(record0->kovraStatInfo.messageText), "%s",
                        kTuningWarning);
    }
    // The last request's model initialisation has been awaited by its closing steps.
    TaskHolder* slot = record0->aidrcModelInitTask;
    if (SlotHoldsTask(slot)) {
        (*slot)->WaitFinish();
        if (record0->aidrcUseChipSDK == 0) {
            ReleaseAidrcModel(record0);  // only a reference NQEInitlize took
        }
        // Empties the slot so that the new request does not mistake the old task for its own
        // initialisation.
        slot->reset();
    }
    // A leftover nonzero value would make KovraProcessInRgb fail the new request once it had
    // waited for its own task.
    record0->aidrcModelInitStatus = 0;
    record0->requestPrepareUs = 0;
}

int RunAlgo(KovraRunInfoT* runInfo, KovraRunInfoT* copy0, KovraRunInfoT* copy1, StSoftIspParam* record0,
            StSoftIspParam* record1)
{
    LOGI("Enter %s", __FUNCTION__);
    const struct timeval start = Now();
    struct timeval since = start;
    TaskPtr destroyTask;
    int status = 0;
    // A closed algorithm processes no frame; status stays 0 and the request still goes through the
    // closing steps.
    if (runInfo->algoStatus == KOVRA_CLOSED) {
        REPORT_STAT_MESSAGE(record0->kovraStatInfo.messageText, "Waring: algoStatus is KOVRA_CLOSED ,program exit!\n");
    } else {
        status = KovraPrepare(runInfo, copy0, record0);
        if (status != 0) {
            LOGE("run KovraPrepare failed, ret = %d ", status);
        } else if (!IsLastFrame(runInfo, record0)) {
            LOGI("Success to read %dst frame.", record0->curFrameIdx);
            // Leaves without CloseRequest, since the frames already prepared and the tasks already
            // started are needed by the next call.
            return 0;
        } else {
            LOGI("Success to read all frames!");
            if (PrintTime()) {
                LOGI("[ORVANE_TIME]===ORVANE_MFPRE_TIME                 === cost: %8.2f ms\n",
                     static_cast<double>(record0->requestPrepareUs) / 1000.0);
            }
            // Restarted because this frame's preparation is already in requestPrepareUs and would
            // be counted twice in the total. When preparation fails, since stays at the start of
            // the call, as the failed frame's time was not added.
            since = Now();
            status = RunLastFrame(copy0, record0, &destroyTask);
        }
    }
    status = CloseRequest(runInfo, copy0, copy1, record0, record1, status, since);
    LOGI("Exit %s", __FUNCTION__);
    destroyTask.reset();
    record0->requestPrepareUs = 0;
    return status;
}
