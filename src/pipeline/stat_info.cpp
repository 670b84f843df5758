/*
 * Completes the statistics block of record 0 when a request ends, hands it to the caller and winds
 * the request down. EndProcessAlgo drives this: WriteExifInfo and WriteStatInfo both write into
 * record0->kovraStatInfo, and the block is copied out only when both succeed. Resetting counters,
 * lowering the GPU hint, cleaning up OpenCL and releasing both records then follow even if the
 * statistics failed. ReportStatMessage stands apart: it writes a message into a text that the
 * caller passes in and logs it in any case.
 */
#include "pipeline/stat_info.h"

#include <algorithm>
#include <cstdarg>
#include <mutex>

#include "common/log.h"
#include "common/securec.h"
#include "gpu/opencl_handle.h"

namespace {

constexpr int kPerfHintLow = 2;
// Serves both as the number of samples and as the divisor of the step, so the samples stop short
// of the curve's end; gammaLast supplies that end.
constexpr int kGammaSamples = 16;

// Copies count bytes, OR-ing a failure into *failed.
void Copy(void* dest, size_t destMax, const void* src, size_t count, bool* failed)
{
    if (memcpy_s(dest, destMax, src, count) != EOK) {
        *failed = true;
    }
}

// Keeps an index derived from the host's count inside the table: a count of 0 gives index -1,
// which becomes 0.
int ClampTableIndex(int64_t index)
{
    return static_cast<int>(std::clamp<int64_t>(index, 0, kTableSize - 1));
}

}  // namespace

int ReportStatMessage(const char* func, int line, char* text, const char* format, ...)
{
    char scratch[kMessageScratchSize] = {0};
    va_list args;
    va_start(args, format);
    const int length = vsprintf_s(scratch, sizeof(scratch), format, args);
    va_end(args);
    int copied = -1;
    // The strict comparison leaves room for the terminator: 255 characters are copied, 256 are
    // only logged.
    if (text != nullptr && length >= 0 && length < kMessageTextSize) {
        // The calling thread and the segmentation task both report into the request's text.
        static std::mutex textMutex;
        std::lock_guard<std::mutex> lock(textMutex);
        if (sprintf_s(text, kMessageTextSize, "%s", scratch) >= 0) {
            copied = 0;
        }
    }
    // Logged after the lock is released and from the local scratch buffer, so slow logging doesn't
    // hold up another reporting thread.
    LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] %s\n", func, line, scratch);
    return copied;
}

int WriteExifInfo(StSoftIspParam* record0, int32_t status)
{
    KovraStatInfoT& stat = record0->kovraStatInfo;
    stat.status = status;
    stat.processMode = record0->ProcessMode;
    stat.dreStatValue = record0->dreInput.dreStatValue;
    bool failed = false;
    Copy(&stat.frameOrder, sizeof(stat.frameOrder), &record0->frameOrder, sizeof(record0->frameOrder), &failed);
    // The count of one less than the buffer makes a text that doesn't fit a failure instead of a
    // silent cut. Date and time are those at which this source was compiled.
    if (snprintf_s(stat.version, sizeof(stat.version), sizeof(stat.version) - 1, "%s_%s %s %s", "TAQ_ORVANE_AP",
                   kVersionLine, __DATE__, __TIME__) < 0) {
        LOGE("exif version sprintf_s error!");
        failed = true;
    }
    Copy(stat.bypassCfg, sizeof(stat.bypassCfg), &record0->xmlCfgParams.bypassCfgParams,
         sizeof(record0->xmlCfgParams.bypassCfgParams), &failed);
    return failed ? -989 : 0;
}

// Fields ending in 2 take their values from record 1's statistics, or from copy1 for the zoom
// ratio; the others come from copy0. A failed copy doesn't stop the fields after it from being
// filled, since the flag is looked at once, at the end.
int WriteStatInfo(const KovraRunInfoT* copy0, StSoftIspParam* record0, const KovraRunInfoT* copy1,
                  const StSoftIspParam* record1)
{
    LOGI("Enter: %s", __FUNCTION__);
    KovraStatInfoT& stat = record0->kovraStatInfo;
    const KovraStatInfoT& stat1 = record1->kovraStatInfo;
    bool failed = false;
    stat.segReadyByte = static_cast<uint8_t>(copy0->segReadyFlag & 0xFF);
    Copy(stat.ev, sizeof(stat.ev), copy0->ev, sizeof(copy0->ev), &failed);
    Copy(stat.awbGain, sizeof(stat.awbGain), copy0->awbGain, sizeof(copy0->awbGain), &failed);
    Copy(stat.ccm, sizeof(stat.ccm), copy0->ccm, sizeof(copy0->ccm), &failed);
    stat.faceNum = static_cast<int32_t>(copy0->faceNum);
    // Only the rectangles are limited to kMaxFaceNum; faceNum above keeps the full count and can
    // therefore exceed the number of rectangles stored.
    const int faces = std::min<uint32_t>(copy0->faceNum, kMaxFaceNum);
    for (int i = 0; i < faces; ++i) {
        Copy(&stat.faceRect[i], sizeof(FaceRectT), &copy0->face[i].faceRect, sizeof(FaceRectT), &failed);
    }

    // Sixteen samples of the ISP gamma curve and its last entry, indices kept inside the table
    // (the count is the host's: in 64 bits).
    const int64_t count = copy0->gammaNum;
    // A count of 257 gives step 16: samples at 0, 16, up to 240, and gammaLast at 256. With 16
    // entries or fewer the step is 0 and each sample repeats entry 0.
    const int64_t step = (count - 1) / kGammaSamples;
    for (int k = 0; k < kGammaSamples; ++k) {
        stat.gammaSamples[k] = static_cast<uint16_t>(copy0->gamma[ClampTableIndex(k * step)]);
    }
    stat.gammaLast = static_cast<uint16_t>(copy0->gamma[ClampTableIndex(count - 1)]);

    stat.algoType = static_cast<uint8_t>(copy0->algoType);
    stat.resRotation = static_cast<uint16_t>(copy0->resRotation);
    stat.zoomRatio = copy0->zoomRatio;
    stat.zoomRect = copy0->zoomRect;

    Copy(stat.isoSpeed2, sizeof(stat.isoSpeed2), stat1.isoSpeed, sizeof(stat1.isoSpeed), &failed);
    Copy(stat.expoTime2, sizeof(stat.expoTime2), stat1.expoTime, sizeof(stat1.expoTime), &failed);
    Copy(stat.ev2, sizeof(stat.ev2), stat1.ev, sizeof(stat1.ev), &failed);
    stat.regMergedFrames2 = stat1.regInfo.mergedFrames;
    Copy(stat.trackedCount2, sizeof(stat.trackedCount2), stat1.regInfo.trackedCount, sizeof(stat1.regInfo.trackedCount),
         &failed);
    Copy(stat.inlierCount2, sizeof(stat.inlierCount2), stat1.regInfo.inlierCount, sizeof(stat1.regInfo.inlierCount),
         &failed);
    Copy(stat.outOfFusion2, sizeof(stat.outOfFusion2), stat1.regInfo.outOfFusion, sizeof(stat1.regInfo.outOfFusion),
         &failed);
    stat.zoomRatio2 = copy1->zoomRatio;
    if (failed) {
        LOGE("memcpy_s error!");
        return -989;
    }
    LOGI("Exit: %s", __FUNCTION__);
    return 0;
}

// Null copies or records return before any closing step, so nothing is reset or released in that
// case. A null runInfo is accepted and a null status counts as 0.
int EndProcessAlgo(KovraRunInfoT* runInfo, KovraRunInfoT* copy0, StSoftIspParam* record0, KovraRunInfoT* copy1,
                   StSoftIspParam* record1, const int32_t* status)
{
    LOGI("Enter: %s", __FUNCTION__);
    if (copy0 == nullptr || record0 == nullptr || copy1 == nullptr || record1 == nullptr) {
        return -989;
    }
    int result = 0;
    record0->kovraStatInfo.closeByte = 0;
    LOGI("Enter: %s", "WriteExifInfo");
    const int exif = WriteExifInfo(record0, status != nullptr ? *status : 0);
    // Runs even if WriteExifInfo failed, so that record 0 holds as many values as possible.
    const int stat = WriteStatInfo(copy0, record0, copy1, record1);
    // Stays at -1 when either writer failed, which leads to the error branch below without
    // touching the caller's processTrace.
    int copied = -1;
    if (exif == 0 && stat == 0 && runInfo == nullptr) {
        copied = EOK;  // an abandoned request: no caller record to receive them
    } else if (exif == 0 && stat == 0) {
        copied = memcpy_s(&runInfo->processTrace, sizeof(runInfo->processTrace), &record0->kovraStatInfo,
                          sizeof(record0->kovraStatInfo));
    }
    if (copied == EOK) {
        if (runInfo != nullptr) {
            LOGI("copy kovraStatInfo to  processTrace");
            // Handed over: the next request starts without this one's message.
            (void)memset_s(record0->kovraStatInfo.messageText, kMessageTextSize, 0, kMessageTextSize);
        } else {
            LOGI("kovraStatInfo kept: no caller record");
        }
    } else {
        if (stat != 0) {
            LOGE("WriteStatInfo failed!");
        } else {
            LOGE("memcpy_s or sprintf_s error!");
        }
        LOGE("WriteExifInfo error!");
        result = -989;
    }

    record0->framesDone = 0;
    record0->eShortCount = 0;

    RVT::IOCLInterface* ocl = RVT::GetOCLInterface(GetRvtSession());
    // Bit 0 of the return value marks success. A refused hint only logs a warning and leaves the
    // result as it is.
    if (ocl != nullptr && (ocl->SetPerfHint(kPerfHintLow) & 1) != 0) {
        LOGI("destroyAlgo SetPerfHint LOW success");
    } else {
        LOGW("destroyAlgo SetPerfHint LOW failed");
    }
    if (CleanOpenclResource() != 0) {
        LOGE("CleanOpenclResource failed!");
        // Replaces an earlier -989, so the caller sees only the clean-up failure when both occur.
        result = -994;
    }

    // Reached after statistics or clean-up failures too, so the memory of both records is released
    // whatever the result.
    UninitKovra(record0);
    ImgMemoryFree(&record0->alignArea.mfnr);
    UninitKovra(record1);
    ImgMemoryFree(&record1->alignArea.mfnr);
    LOGI("Exit: %s", __FUNCTION__);
    return result;
}
