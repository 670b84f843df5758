/*
 * Records input frames with their run info to files, and feeds a recorded request back in place of
 * live input, each switched on by its own debug property. DumpYuvData writes one frame and one
 * record per call; PushAndDump loads two fixed files at frame 0 and then overwrites the caller's
 * record and input buffer frame by frame. One field table drives the copying in both directions,
 * so record and replay agree on the layout. The loaded data is process-wide, guarded by a mutex,
 * and lives until the last loaded frame, a new load or ReleasePushBackBuffers.
 */
#include "pipeline/run_info_dump.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "common/device_root.h"
#include "common/file_utils.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"

namespace {

constexpr const char* kImgDir = "/data/vendor/camera/img/";
// Property names are case-sensitive and the two differ in the case of one letter, so each must be
// set exactly as spelled here.
constexpr const char* kPrintYuvProperty = "vendor.debug.orvane.print.yuv";
constexpr const char* kPushBackProperty = "vendor.debug.Orvane.pushback.yuv";
constexpr int kNameSize = 256;
// The dump record keeps the EV values in two pieces: ev holds the first kEvHead bytes and evTail
// the rest.
constexpr size_t kEvHead = sizeof(RunInfoDumpRecord::ev);

// Where each recorded field lives in the dump record and in the per-frame record.
struct FieldMap {
    // Offsets are in bytes from the start of each record. The size is that of the dump member and
    // is used for both sides, so a member of the run record must be at least that large.
    size_t dumpOffset;
    size_t runOffset;
    size_t size;
    // Set for a field that is left out when a record is filled but copied when one is restored.
    bool replayOnly;
};
#define ORVANE_FIELD(dumpMember, runMember)                                               \
    FieldMap{offsetof(RunInfoDumpRecord, dumpMember), offsetof(KovraRunInfoT, runMember), \
             sizeof(RunInfoDumpRecord::dumpMember), false}
const FieldMap kFields[] = {
    ORVANE_FIELD(cameraID, cameraID),
    ORVANE_FIELD(frameNum, frameNum),
    ORVANE_FIELD(isoSpeed, isoSpeed),
    ORVANE_FIELD(expoTime, expoTime),
    ORVANE_FIELD(finalSdResult, finalSdResult),
    ORVANE_FIELD(faceNum, faceNum),
    ORVANE_FIELD(face, face),
    ORVANE_FIELD(zoomRatio, zoomRatio),
    ORVANE_FIELD(algoType, algoType),
    ORVANE_FIELD(contrastValue, contrastValue),
    ORVANE_FIELD(isVividColor, isVividColor),
    ORVANE_FIELD(ev, ev),
    FieldMap{offsetof(RunInfoDumpRecord, evTail), offsetof(KovraRunInfoT, ev) + kEvHead,
             sizeof(RunInfoDumpRecord::evTail), false},
    ORVANE_FIELD(resRotation, resRotation),
    ORVANE_FIELD(zoomRect, zoomRect),
    ORVANE_FIELD(faceValues, faceValues),
    ORVANE_FIELD(ipeValue7484, ipeValue7484),
    ORVANE_FIELD(sdType, sdType),
    ORVANE_FIELD(sceneValue, sceneValue),
    ORVANE_FIELD(modeValue, modeValue),
    ORVANE_FIELD(refFrameIndex, refFrameIndex),
    ORVANE_FIELD(yuvWidth, yuvWidth),
    ORVANE_FIELD(yuvHeight, yuvHeight),
    ORVANE_FIELD(yuvStride, yuvStride),
    ORVANE_FIELD(yuvSliceHeight, yuvSliceHeight),
    ORVANE_FIELD(outWidth, outWidth),
    ORVANE_FIELD(outHeight, outHeight),
    ORVANE_FIELD(outStride, outStride),
    ORVANE_FIELD(outSliceHeight, outSliceHeight),
    ORVANE_FIELD(yuvSrcBitwidth, yuvSrcBitwidth),
    ORVANE_FIELD(geometryWord7716, geometryWord7716),
    ORVANE_FIELD(gammaBps, gammaBps),
    ORVANE_FIELD(gammaIpe, gammaIpe),
    ORVANE_FIELD(gtmBps, gtmBps),
    ORVANE_FIELD(luxIndex, luxIndex),
    FieldMap{offsetof(RunInfoDumpRecord, sceneId), offsetof(KovraRunInfoT, sceneId), sizeof(RunInfoDumpRecord::sceneId),
             true},
};
#undef ORVANE_FIELD
// The evTail entry starts in the run record exactly where the ev entry stops, so equal sizes mean
// that the two together cover the array without gap or overlap.
static_assert(kEvHead + sizeof(RunInfoDumpRecord::evTail) == sizeof(KovraRunInfoT::ev), "every EV is recorded");

// The replay buffers, process-wide.
std::mutex g_replayMutex;
// Null while nothing is loaded; replay needs both this and g_yuvBuffer. Functions whose names end
// in Locked touch these variables without locking, so their caller must hold g_replayMutex.
unsigned char* g_runInfoWrBuffer = nullptr;
int64_t g_runInfoWrBytes = 0;
unsigned char* g_yuvBuffer = nullptr;
int64_t g_yuvBytes = 0;
// Fixed at frame 0 from that frame's stride and slice height, and used as the step between frames
// for the whole request.
int64_t g_replayFrameBytes = 0;  // one frame of g_yuvBuffer
int g_replayFrames = 0;          // records and frames loaded

// The raw property value through the platform call, converted with strtoul; length out.
unsigned long ReadSwitch(const char* name, int* length)
{
    char value[PROP_VALUE_MAX_LEN] = {0};
    *length = __system_property_get(name, value);
    // An unset or empty property reads as 0, which both callers treat as off.
    if (*length <= 0) {
        return 0;
    }
    // Base 0 accepts decimal, octal and hexadecimal text, so "1", "01" and "0x1" all switch the
    // feature on; text that does not start with a number gives 0.
    return strtoul(value, nullptr, 0);
}

// One and a half samples per pixel at 2 bytes each make 3 bytes per stride position: 4096 x 3072
// gives 37,748,736. The cast comes first so that the product is formed in 64 bits.
int64_t FrameBytes(const KovraRunInfoT* runInfo)
{
    return static_cast<int64_t>(runInfo->yuvStride) * runInfo->yuvSliceHeight * 3;
}

bool WriteData(const char* path, const char* mode, const void* data, int64_t bytes)
{
    FILE* file = FileOpen(path, mode);
    if (file == nullptr) {
        LOGE("open %s failed", path);
        return false;
    }
    // A short write, as on a full disk, counts as failure, but the bytes already written stay in
    // the file.
    const size_t written = fwrite(data, 1, static_cast<size_t>(bytes), file);
    FileClose(file);
    if (written != static_cast<size_t>(bytes)) {
        LOGE("write %s failed: %zu of %lld bytes", path, written, static_cast<long long>(bytes));
        return false;
    }
    return true;
}

// The frame's 16-bit NV12 into its own file and appended to the request's file.
int WriteYuvData(const StSoftIspParam* record0, const KovraRunInfoT* runInfo, const void* frame, int64_t bytes)
{
    const std::string dir = DevicePath(kImgDir);
    char name[kNameSize] = {0};
    // File names count frames from 1, hence frameIdx + 1. A negative result from sprintf_s means
    // that the name could not be built, and nothing is written under it.
    int err =
        sprintf_s(name, sizeof(name),
                  "%s%s_bufindex_%d_camera_%d_yuv_%d_size_%dx%d_stride_%d_iso_%d_gain_%d_expo_%d_zoom_%.4f.yuv",
                  dir.c_str(), record0->instanceId, runInfo->frameIdx + 1, static_cast<int>(runInfo->cameraID),
                  runInfo->yuvFormat, runInfo->yuvWidth, runInfo->yuvHeight, runInfo->yuvStride, runInfo->isoSpeed,
                  runInfo->isoSpeed, runInfo->expoTime, static_cast<double>(runInfo->zoomRatio));
    if (err < 0) {
        LOGE("sprintf_s fail, err = %d", err);
        return -989;
    }
    LOGI("yuv data name:%s", name);
    // "wb" replaces an older file of the same name, whereas the request's file below is opened for
    // appending and grows by one frame per call. That leaves the frames back to back in call
    // order, the layout the replay indexes.
    bool ok = WriteData(name, "wb", frame, bytes);
    err = sprintf_s(name, sizeof(name), "%s%s.yuv", dir.c_str(), record0->instanceId);
    if (err < 0) {
        LOGE("sprintf_s fail, err = %d", err);
        return -989;
    }
    LOGI("TotalYuv data name:%s", name);
    // The write stands to the left of && ok, so the append still takes place when the frame's own
    // file failed.
    ok = WriteData(name, "ab+", frame, bytes) && ok;
    return ok ? 0 : -989;
}

int WriteRunInfo(const StSoftIspParam* record0, const KovraRunInfoT* runInfo)
{
    LOGI("frame_idx: %d; metaSize: %d\n", runInfo->frameIdx, runInfo->metaSize);
    LOGI("yuvSrcSliceHeight: %d; yuvSrcBitwidth: %d\n", runInfo->yuvSliceHeight, runInfo->yuvSrcBitwidth);
    const std::string dir = DevicePath(kImgDir);
    char frameName[kNameSize] = {0};
    char requestName[kNameSize] = {0};
    // Both names are built before anything is allocated or written, so a name that does not fit
    // leaves no half-finished pair of files.
    if (sprintf_s(frameName, sizeof(frameName), "%s%s_bufindex_%d_run_info.dat", dir.c_str(), record0->instanceId,
                  runInfo->frameIdx + 1) < 0 ||
        sprintf_s(requestName, sizeof(requestName), "%s%s_runinfo.dat", dir.c_str(), record0->instanceId) < 0) {
        LOGE("sprintf_s fail, err = %d", -1);
        return -989;
    }
    LOGW("%s", frameName);
    LOGW("%s", requestName);
    // Zeroed memory gives padding and fields that the fill step skips a defined value in the file.
    RunInfoDumpRecord* record = static_cast<RunInfoDumpRecord*>(calloc(1, sizeof(RunInfoDumpRecord)));
    if (record == nullptr) {
        return -989;
    }
    int ret = FillRunInfoDumpRecord(runInfo, record);
    if (ret == 0) {
        // Both writes are attempted before their results are combined; a failure of the first does
        // not keep the record out of the request's file.
        const bool frameOk = WriteData(frameName, "wb", record, sizeof(*record));
        const bool requestOk = WriteData(requestName, "ab+", record, sizeof(*record));
        ret = frameOk && requestOk ? 0 : -989;
    }
    free(record);
    return ret;
}

// Clears pointers and counts together, so that no count describes memory already released: with
// g_replayFrames at 0, ReplayFrameLocked refuses every index. The caller holds g_replayMutex.
void FreeReplayBuffersLocked()
{
    FreeWithTag(g_runInfoWrBuffer, "PushAndDump");
    FreeWithTag(g_yuvBuffer, "PushAndDump");
    g_runInfoWrBuffer = nullptr;
    g_yuvBuffer = nullptr;
    g_runInfoWrBytes = 0;
    g_yuvBytes = 0;
    g_replayFrameBytes = 0;
    g_replayFrames = 0;
}

// The two replay inputs and their messages.
enum class ReplayFile { kRunInfo, kYuv };

void LogReplayError(ReplayFile kind, int size, int expected)
{
    if (kind == ReplayFile::kRunInfo) {
        LOGE("read dat length error %d %d\n", size, expected);
    } else {
        LOGE("read yuv length error %d %d\n", size, expected);
    }
}

// Without mallocFailed the message stands for both a file that cannot be opened and one that ends
// early.
void LogReplayMessage(ReplayFile kind, bool mallocFailed)
{
    if (kind == ReplayFile::kRunInfo && mallocFailed) {
        LOGE("g_runInfoWrBuffer malloc error\n");
    } else if (kind == ReplayFile::kRunInfo) {
        LOGE("read run_info_wr error!\n");
    } else if (mallocFailed) {
        LOGE("g_yuvBuffer malloc error\n");
    } else {
        LOGE("read raw_buffer error!\n");
    }
}

// Loads a replay file whose size must be `expected`: 0 (loaded, or the file cannot be opened or
// read: *buffer stays null), -995 (wrong size) or -1000.
int LoadReplayFile(ReplayFile kind, const std::string& path, int64_t expected, unsigned char** buffer, int64_t* loaded)
{
    FILE* file = FileOpen(path.c_str(), "rb");
    if (file == nullptr) {
        LogReplayMessage(kind, false);
        return 0;
    }
    const int64_t size = static_cast<int64_t>(GetFileSize(path.c_str()));
    // The size must match exactly, since a file from a request with another frame count or
    // geometry would be cut at the wrong places. The INT_MAX bound protects the casts to int
    // below: at 37,748,736 bytes a frame, 56 frames fit and 57 do not.
    if (size != expected || expected <= 0 || expected > INT_MAX) {
        LogReplayError(kind, static_cast<int>(size), static_cast<int>(expected));
        FileClose(file);
        return -995;
    }
    *buffer = static_cast<unsigned char*>(MallocWithTag(static_cast<int>(expected), "PushAndDump"));
    if (*buffer == nullptr) {
        LogReplayMessage(kind, true);
        FileClose(file);
        return -1000;
    }
    if (kind == ReplayFile::kRunInfo) {
        LOGI("run_info_wr_buffer size is %d\n", static_cast<int>(expected));
    } else {
        LOGI("raw_buffer size is %d\n", static_cast<int>(expected));
    }
    const size_t got = fread(*buffer, 1, static_cast<size_t>(expected), file);
    FileClose(file);
    // A partial read is dropped entirely and reported as 0, which leaves the buffer null and the
    // replay off instead of half filled.
    if (got != static_cast<size_t>(expected)) {
        LogReplayMessage(kind, false);
        FreeWithTag(*buffer, "PushAndDump");
        *buffer = nullptr;
        return 0;
    }
    *loaded = expected;
    return 0;
}

int LoadReplayBuffersLocked(const KovraRunInfoT* runInfo)
{
    // Data of an earlier request goes first, so its buffers are not leaked when the pointers are
    // set again.
    FreeReplayBuffersLocked();
    const int frames = runInfo->frameNum;
    const int64_t frameBytes = FrameBytes(runInfo);
    const std::string datPath = DevicePath(std::string(kImgDir) + "yuv10.dat");
    const std::string yuvPath = DevicePath(std::string(kImgDir) + "yuv10.yuv");
    int ret = LoadReplayFile(ReplayFile::kRunInfo, datPath, static_cast<int64_t>(frames) * kRunInfoDumpRecordSize,
                             &g_runInfoWrBuffer, &g_runInfoWrBytes);
    // A failure at either file may leave the other one loaded; PushAndDump releases whatever is
    // held when the status is not 0.
    if (ret != 0) {
        return ret;
    }
    // frameBytes is 64-bit, so the product with the frame count is as well, and the limit in
    // LoadReplayFile sees the true value.
    ret = LoadReplayFile(ReplayFile::kYuv, yuvPath, frames * frameBytes, &g_yuvBuffer, &g_yuvBytes);
    if (ret != 0) {
        return ret;
    }
    // Set even when a file could not be opened or read. The null buffer, not this count, is what
    // then keeps PushAndDump from replaying.
    g_replayFrames = frames;
    g_replayFrameBytes = frameBytes;
    return 0;
}

// Record and frame frameIdx back into the caller's record and input frame, each copy bounded
// by what was loaded and by the input buffer's size.
void ReplayFrameLocked(KovraRunInfoT* runInfo)
{
    const int index = runInfo->frameIdx;
    // Each file is tested against its own loaded length: index 4 needs five whole records and five
    // whole frames. A frame beyond them is logged and keeps its live input.
    if (index < 0 || index >= g_replayFrames ||
        static_cast<int64_t>(index + 1) * kRunInfoDumpRecordSize > g_runInfoWrBytes ||
        static_cast<int64_t>(index + 1) * g_replayFrameBytes > g_yuvBytes) {
        LOGW("push back frame %d is not in the loaded %d frames", index, g_replayFrames);
        return;
    }
    IBuf* ibuf = runInfo->imageSrcYuv;
    void* frame = (ibuf != nullptr && ibuf->getAddress != nullptr) ? ibuf->getAddress(ibuf) : nullptr;
    const int64_t room = (ibuf != nullptr && ibuf->getSize != nullptr) ? static_cast<int64_t>(ibuf->getSize(ibuf)) : 0;
    const RunInfoDumpRecord* record = reinterpret_cast<const RunInfoDumpRecord*>(
        g_runInfoWrBuffer + static_cast<int64_t>(index) * kRunInfoDumpRecordSize);
    // Overwrites the caller's geometry, stride and slice height included, so the copy below relies
    // on g_replayFrameBytes rather than on a size computed anew from runInfo.
    RestoreRunInfo(record, runInfo);
    // A missing address and a buffer smaller than one loaded frame both end the replay of this
    // frame before a byte of the image is copied.
    if (frame == nullptr || room < g_replayFrameBytes) {
        LOGE("push back frame %d: imageSrcYuv holds %lld of %lld bytes", index, static_cast<long long>(room),
             static_cast<long long>(g_replayFrameBytes));
        return;
    }
    const unsigned char* source = g_yuvBuffer + static_cast<int64_t>(index) * g_replayFrameBytes;
    if (memcpy_s(frame, static_cast<size_t>(room), source, static_cast<size_t>(g_replayFrameBytes)) != EOK) {
        LOGE("vantimo function failed, err = %d\n", -989);
    }
}

}  // namespace

// Copies field by field, because the two records place their members differently, and stops at the
// first failed copy. Fields marked replayOnly keep what the record already held, 0 for the one
// from WriteRunInfo.
int FillRunInfoDumpRecord(const KovraRunInfoT* runInfo, RunInfoDumpRecord* record)
{
    unsigned char* dump = reinterpret_cast<unsigned char*>(record);
    const unsigned char* run = reinterpret_cast<const unsigned char*>(runInfo);
    for (const FieldMap& field : kFields) {
        if (field.replayOnly) {
            continue;
        }
        int err = memcpy_s(dump + field.dumpOffset, field.size, run + field.runOffset, field.size);
        if (err != EOK) {
            LOGE("vantimo function failed, err = %d\n", err);
            LOGE("[HDR+] write_run_info return %d", -989);
            return -989;
        }
    }
    return 0;
}

// The reverse of FillRunInfoDumpRecord, but with the replayOnly fields included and without
// stopping at a failure: the remaining fields are still copied and -989 is returned at the end.
// Members outside the table, such as frameIdx and imageSrcYuv, stay the caller's own.
int RestoreRunInfo(const RunInfoDumpRecord* record, KovraRunInfoT* runInfo)
{
    const unsigned char* dump = reinterpret_cast<const unsigned char*>(record);
    unsigned char* run = reinterpret_cast<unsigned char*>(runInfo);
    int ret = 0;
    for (const FieldMap& field : kFields) {
        int err = memcpy_s(run + field.runOffset, field.size, dump + field.dumpOffset, field.size);
        if (err != EOK) {
            LOGE("vantimo function failed, err = %d\n", err);
            ret = -989;
        }
    }
    return ret;
}

int DumpYuvData(const StSoftIspParam* record0, const KovraRunInfoT* runInfo)
{
    int length = 0;
    const unsigned long value = ReadSwitch(kPrintYuvProperty, &length);
    // Only the value 1 switches the dump on; with it off, the call costs one property read and
    // returns 0.
    if (value != 1 || record0 == nullptr || runInfo == nullptr) {
        return 0;
    }
    LOGI("save org image: length = %d, vendor.debug.orvane.print.yuv = %d.\n", length, static_cast<int>(value));
    const int64_t bytes = FrameBytes(runInfo);
    IBuf* ibuf = runInfo->imageSrcYuv;
    const void* frame = (ibuf != nullptr && ibuf->getAddress != nullptr) ? ibuf->getAddress(ibuf) : nullptr;
    const int64_t size = (ibuf != nullptr && ibuf->getSize != nullptr) ? static_cast<int64_t>(ibuf->getSize(ibuf)) : 0;
    // Tests the buffer against the full padded frame before reading from it, and keeps the byte
    // count within the int passed to MallocWithTag.
    if (frame == nullptr || bytes <= 0 || bytes > INT_MAX || size < bytes) {
        LOGE("Function:%s, imageSrcYuv holds %lld of %lld bytes\n", __FUNCTION__, static_cast<long long>(size),
             static_cast<long long>(bytes));
        return -989;
    }
    void* copy = MallocWithTag(static_cast<int>(bytes), "DumpYuvData");
    // Without memory the dump is skipped and 0 returned, so it does not count as a failure.
    if (copy == nullptr) {
        return 0;
    }
    int err = memcpy_s(copy, static_cast<size_t>(bytes), frame, static_cast<size_t>(bytes));
    if (err != EOK) {
        FreeWithTag(copy, "DumpYuvData");
        LOGE("Function:%s, memcpy_s failed, err = %d\n", __FUNCTION__, err);
        return -989;
    }
    int ret = WriteYuvData(record0, runInfo, copy, bytes);
    if (ret != 0) {
        LOGE("[HDR+] write_raw_data return %d", ret);
    }
    // The record is written even if the image failed. When both fail, the status of the record is
    // the one returned.
    const int recordRet = WriteRunInfo(record0, runInfo);
    if (recordRet != 0) {
        LOGE("[HDR+] write_run_info return %d", recordRet);
        ret = recordRet;
    }
    FreeWithTag(copy, "DumpYuvData");
    return ret;
}

// Called once per frame, with frame 0 first, because only that frame loads the files. A wrong file
// size or failed allocation is returned as a status; files that cannot be opened leave the live
// input in place with 0.
int PushAndDump(const StSoftIspParam* record0, KovraRunInfoT* runInfo)
{
    (void)record0;
    int length = 0;
    const unsigned long value = ReadSwitch(kPushBackProperty, &length);
    LOGI("push back data: length = %d, vendor.debug.Orvane.pushback.yuv = %d\n", length, static_cast<int>(value));
    if (value != 1 || runInfo == nullptr) {
        return 0;
    }
    LOGI("runInfo->frame_idx is %d\n", runInfo->frameIdx);
    // Taken after the switch is tested, so frames do not contend for the lock while replay is off.
    // It is held through load and copy, so the buffers cannot be released in between.
    std::lock_guard<std::mutex> lock(g_replayMutex);
    if (runInfo->frameIdx == 0) {
        int ret = LoadReplayBuffersLocked(runInfo);
        if (ret != 0) {
            FreeReplayBuffersLocked();
            return ret;
        }
    }
    // One file without the other is not replayed: a record and its image have to come from the
    // same recording.
    if (g_runInfoWrBuffer != nullptr && g_yuvBuffer != nullptr) {
        const int loadedFrames = g_replayFrames;
        const int index = runInfo->frameIdx;
        ReplayFrameLocked(runInfo);
        // Frees the buffers with the last loaded frame: of 5 frames, index 4 gives 4 + 1 = 5. A
        // request that stops earlier keeps them until the next load or ReleasePushBackBuffers.
        if (index + 1 == loadedFrames) {
            FreeReplayBuffersLocked();
        }
    }
    return 0;
}

// Takes the same lock as PushAndDump and so waits for a replay copy in progress. Calling it with
// nothing loaded, or twice, leaves the state empty.
void ReleasePushBackBuffers()
{
    std::lock_guard<std::mutex> lock(g_replayMutex);
    FreeReplayBuffersLocked();
}
