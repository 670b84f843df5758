/*
 * Produces body and skin masks for the reference frame by running a segmentation SDK loaded at run
 * time, and hands the 8-bit reference and body mask to the host. StartBodyAndFaceSeg runs
 * AiParsing on a task, or inline when no task starts. For reference index 0 with a face,
 * GetBodyAndFaceSegKYR prepares masks and model, then SegmentWithSdk creates the SDK handle, waits
 * for the offline IPE task, converts, publishes, segments and dumps, and SegDestroy cleans up. For
 * other indexes the reference is only awaited and published. SegGeometry and SegSession carry the
 * shared state between steps.
 */
#include "pipeline/segmentation.h"

#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>

#include "common/device_root.h"
#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "fusion/read_buf_from_file.h"
#include "gpu/rvt_session.h"
#include "pipeline/dispatcher.h"
#include "pipeline/ref_ipe.h"
#include "pipeline/stat_info.h"

namespace {

constexpr const char* kTag = "GetBodyAndFaceSegKYR";
// Passed to the SDK entry point with the three version numbers, so the size always follows the
// SegSdkFunctionsT this code was built with.
constexpr int kSdkTableSize = static_cast<int>(sizeof(SegSdkFunctionsT));
constexpr int kSdkVersion[3] = {2, 0, 52};
constexpr int kSdkLogLevel = 4;
constexpr int32_t kSdkResultKind = 9;
constexpr int kSegShift = 2;  // 10-bit samples to bytes
constexpr const char* kEmptyText = "";

// What one segmentation holds of the SDK.
struct SegSession {
    // Filled by the SDK entry point. The session starts zeroed, so an entry the SDK leaves alone
    // stays null, and callers test each pointer before using it.
    SegSdkFunctionsT table;
    void* handle;
    bool created;  // create_handle succeeded: release_handle is owed
    // Owned pool memory, allocated by GetBodyAndFaceSegKYR and freed by SegDestroy under the same
    // tag. It is filled from the model file only in SegCreateSteps.
    unsigned char* model;
    int64_t modelSize;
};

// Debug switches, each active only at exactly 1. openDump writes the SDK input and both raw masks,
// segInfo writes the time-stamped set with the faces, and inputBufferInfo clears the host's
// buffers before they are filled and writes them to files afterwards.
struct SegSwitches {
    int openDump;
    int segInfo;
    int inputBufferInfo;
};

// The output geometry the rendering has, and the masks that follow it.
struct SegGeometry {
    int width;
    int height;
    int stride;
    int sliceHeight;
    int maskWidth;
    int maskHeight;
};

// The mask size comes from integer division by kSegMaskScale, so a remainder is dropped and an
// output smaller than the scale gives a mask side of 0, which PrepareMask then cannot allocate.
SegGeometry GeometryOf(const StSoftIspParam* record)
{
    const StGeometry& g = record->geometry;
    return SegGeometry{g.outWidth, g.outHeight, g.outStride, g.outSliceHeight, g.outWidth / kSegMaskScale,
                       g.outHeight / kSegMaskScale};
}

// A full-size luma plane plus half as many chroma bytes, without padding: 4000 x 3000 gives
// 12,000,000 + 6,000,000 = 18,000,000. The first factor is widened so that the product is not
// computed in int.
int64_t Seg8BitBytes(const SegGeometry& g)
{
    return static_cast<int64_t>(g.width) * g.height * 3 / 2;
}

// A mask of the request's human-parsing record: allocated when null and recorded with the
// library's own human-parsing buffers (owned), from where it is freed; refused when the held
// buffer is smaller than the mask.
int PrepareMask(HumanMaskImgT* mask, HumanMaskImgT* owned, const SegGeometry& g, StSoftIspParam* record)
{
    const int64_t cells = static_cast<int64_t>(g.maskWidth) * g.maskHeight;
    if (mask->data == nullptr) {
        // The request has lost its mask although the record still owns one. Allocating again would
        // overwrite owned->data, the pointer through which the held buffer is freed, so the call
        // is refused.
        if (owned->data != nullptr) {
            LOGE("humanParInfo mask missing while the library holds %p", static_cast<void*>(owned->data));
            return -995;
        }
        // The allocator takes an int, so an empty or too large mask is not requested. The pointer
        // then stays null and this function still returns 0, which is why the caller must test
        // both mask pointers as well as the result.
        if (cells >= 1 && cells <= INT_MAX) {
            mask->data = static_cast<unsigned char*>(MallocWithTag(static_cast<int>(cells), kTag));
        }
        if (mask->data != nullptr) {
            // Both structures now point at one buffer. The request only uses it, while the
            // record's copy and its flag mark it as the library's to free. A buffer supplied by
            // the request never gets here and so is not recorded as owned.
            owned->data = mask->data;
            record->humanParInfoFlag = 1;
        }
    } else if (mask->width < 0 || mask->height < 0 || static_cast<int64_t>(mask->width) * mask->height < cells) {
        LOGE("humanParInfo mask %p holds %d x %d, the segmentation needs %d x %d", static_cast<void*>(mask->data),
             mask->width, mask->height, g.maskWidth, g.maskHeight);
        return -995;
    }
    // The recorded size becomes the size in use, even when the buffer is larger: a mask given as
    // 1200 x 900 and used as 1000 x 750 is afterwards described as 1000 x 750. A later call with
    // the same structure is checked against that smaller size.
    mask->width = g.maskWidth;
    mask->height = g.maskHeight;
    return 0;
}

// Bytes of the file by opening it and seeking to its end; -1 when it does not open.
long OpenedFileLength(const char* path)
{
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return -1;
    }
    long size = 0;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        // ftell returns -1 on failure, which is raised to 0 here. A negative result therefore
        // means only that the file did not open, while 0 covers an empty file and a failed seek or
        // tell.
        size = std::max(std::ftell(file), 0L);
    }
    std::fclose(file);
    return size;
}

// ---- the SDK ----

int SegCreateSteps(SegSession* s, const std::string& modelPath, const SegGeometry& g, int rotation)
{
    // The steps depend on each other: the library gives the entry point, the entry point fills the
    // table, and the table supplies the calls that choose the model option and create the handle.
    // Any failure returns -999 and leaves s->created false, so SegDestroy frees just the model.
    const std::string libPath = DevicePath(kSegSdkPath);
    void* library = dlopen(libPath.c_str(), RTLD_LAZY);
    if (library == nullptr) {
        LOGE("dlopen dlsym failed path: %s ", libPath.c_str());
        const char* why = dlerror();
        LOGE("%s", why != nullptr ? why : "(no dlerror)");
        return -999;
    }
    auto entry = reinterpret_cast<SegSdkEntryFn>(dlsym(library, kSegSdkEntry));
    if (entry == nullptr) {
        LOGE("dlopen dlsym get _kyr_segbase_sdk_get_funcstions entry failed ");
        return -999;
    }
    int status = entry(&s->table, kSdkTableSize, kSdkVersion[0], kSdkVersion[1], kSdkVersion[2]);
    if (status != 0) {
        LOGE("get_sdk_functions failed!  status = %d ", status);
        return -999;
    }
    // A missing set_log_level counts as a failure through the -1, whereas a missing get_version
    // below only changes the log text.
    status = s->table.set_log_level != nullptr ? s->table.set_log_level(kSdkLogLevel) : -1;
    if (status != 0) {
        LOGE("set_log_level failed!  status = %d ", status);
        return -999;
    }
    const char* version = s->table.get_version != nullptr ? s->table.get_version() : nullptr;
    LOGI("segment get_version = %s ", version != nullptr ? version : "(null)");
    LOGI("model_size = %d ", static_cast<int>(s->modelSize));
    // The narrowing loses nothing, because GetBodyAndFaceSegKYR allocates a model buffer only for
    // lengths up to INT_MAX.
    const int size = static_cast<int>(s->modelSize);
    status = ReadBufFromFile(s->model, size, 1, size, modelPath.c_str(), 0, true);
    if (status != 0) {
        LOGE("read model file %s failed, ret = %d", modelPath.c_str(), status);
        return -999;
    }
    if (s->table.get_model_option == nullptr || s->table.create_handle == nullptr) {
        LOGE("create_handle failed!  status = %d ", -1);
        return -999;
    }
    SegSdkConfigT config = {};
    config.modelData = s->model;
    config.modelSize = s->modelSize;
    config.text0 = kEmptyText;
    config.text1 = kEmptyText;
    // The option is derived from this frame's size and rotation, so the handle made from the
    // config belongs to this geometry. SegProcess must be given the same values.
    config.modelOption = s->table.get_model_option(g.width, g.height, rotation);
    LOGI("config.modelOption = %d", config.modelOption);
    status = s->table.create_handle(&config, &s->handle);
    if (status != 0) {
        LOGE("create_handle failed!  status = %d ", status);
        return -999;
    }
    // Set only after create_handle has succeeded. SegDestroy relies on it to decide whether there
    // is a handle to release.
    s->created = true;
    return 0;
}

int SegCreate(SegSession* s, const std::string& modelPath, const SegGeometry& g, int rotation)
{
    TimedSection section;
    // The section opened here has to be closed on both exits: TimedSectionCloseTrace on failure,
    // TimedSectionEnd on success. SegProcess and SegDestroy keep the same pairing.
    TimedSectionBegin(&section, "_SegCreate");
    const int ret = SegCreateSteps(s, modelPath, g, rotation);
    if (ret != 0) {
        LOGE("SegCreate failed!");
        TimedSectionCloseTrace(&section);
        return ret;
    }
    TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    return 0;
}

// Runs the SDK on the packed 8-bit image. It needs a created handle and two mask buffers of at
// least maskWidth x maskHeight bytes, which PrepareMask and the null test in GetBodyAndFaceSegKYR
// establish beforehand.
int SegProcess(SegSession* s, const unsigned char* yuv8, const SegGeometry& g, int rotation, KovraRunInfoT* runInfo)
{
    TimedSection section;
    TimedSectionBegin(&section, "_SegProcess");
    LOGI("inputYUV: buffer: %p, width: %d, height: %d, stride: %d", static_cast<const void*>(yuv8), g.width,
         g.height, g.width);
    if (g.width == 0 || g.height == 0) {
        LOGE(" KYR-SEG inputYUV.data is %p, inputYUV.width = %d, inputYUV.height = %d ",
             static_cast<const void*>(yuv8), g.width, g.height);
        TimedSectionCloseTrace(&section);
        return kSegFailed;
    }
    HumanParInfoT& hp = runInfo->humanParInfo;
    // One byte per mask cell, so this count is also the byte size reported for both masks; 1000 x
    // 750 gives 750,000.
    const int64_t cells = static_cast<int64_t>(g.maskWidth) * g.maskHeight;
    SegSdkInputT input = {};
    input.height = g.height;
    input.width = g.width;
    input.height2 = g.height;
    input.width2 = g.width;
    input.one = 1;
    input.rotation = rotation;
    input.data = yuv8;
    input.byteSize = Seg8BitBytes(g);
    SegSdkOutputT output = {};
    output.maskHeight = g.maskHeight;
    output.maskWidth = g.maskWidth;
    output.kind = kSdkResultKind;
    output.rotation = rotation;
    // The SDK gets the request's own mask buffers, so its results need no copy afterwards. After a
    // failed call their contents must not be relied on, and segReadyFlag stays 0 to say so.
    output.bodyMask = hp.dstBodyMaskImg.data;
    output.bodyBytes = cells;
    output.skinMask = hp.dstSkinMaskImg.data;
    output.skinBytes = cells;
    int status = 0;
    if (s->table.segment_image == nullptr) {
        LOGE("Error: segment_image is nullptr!");
        status = -1;
    } else {
        status = s->table.segment_image(s->handle, &input, &output, 1);
        if (status != 0) {
            LOGE("segment_image failed!  status = %d ", status);
        }
    }
    if (status != 0) {
        LOGE("SegProcess failed!");
        TimedSectionCloseTrace(&section);
        return -999;
    }
    // GetBodyAndFaceSegKYR cleared this flag before the run. It is raised only once segment_image
    // has returned 0, and a later failure in publishing or dumping does not lower it again.
    runInfo->segReadyFlag = 1;
    hp.faceSegCount = runInfo->faceNum;
    TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    return 0;
}

// Frees the model buffer and, when a handle was made, releases it. -994 when the release or the
// segmentation (ret) failed, else 0.
int SegDestroy(SegSession* s, int ret)
{
    // Reached for every session that has a model buffer, whether or not creation succeeded.
    // Earlier codes are folded into one: a -999 from SegCreate leaves here as -994, so the
    // original value is found only in the log.
    LOGI(" enter KYR_SEG_Destroy ");
    FreeWithTag(s->model, kTag);
    s->model = nullptr;
    int retSec = 0;
    if (s->created) {
        TimedSection section;
        TimedSectionBegin(&section, "_SegDestroy");
        retSec = s->table.release_handle != nullptr ? s->table.release_handle(s->handle) : -1;
        // The flag and handle are cleared before the release status is examined, so a failed
        // release is reported once and not tried again on this session.
        s->created = false;
        s->handle = nullptr;
        if (retSec != 0) {
            LOGE("release_handle failed : status = %d", retSec);
            LOGE("SegDestroy failed!");
            TimedSectionCloseTrace(&section);
            return -994;
        }
        TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    }
    LOGI("retSec = %d, ret = %d", retSec, ret);
    return ret == 0 ? 0 : -994;
}

// ---- the reference frame ----

int AwaitRefOfflineIpe(StSoftIspParam* record)
{
    // The wait has to come before the status is read and before anyone reads imageSegYuv, since
    // the task may still be working on them. With no holder or an empty one there is nothing to
    // wait for and the stored status counts as it is.
    TaskHolder* holder = record->refOfflineIPETask;
    if (holder != nullptr && *holder != nullptr) {
        ORVANE_TIMED_SCOPE("WaitrefOfflineIPETask");
        (*holder)->WaitFinish();
    }
    if (record->refOfflineIPEStatus != 0) {
        LOGE("RefFrameOfflineIPE cale error!");
        return record->refOfflineIPEStatus;
    }
    return 0;
}

// The 8-bit reference: a pool array of width x height x 3 / 2 bytes.
int MakeSeg8Bit(const StSoftIspParam* record, const SegGeometry& g, PoolUniquePtr<unsigned char>* yuv8)
{
    // A size below 1 leaves the pointer null, so an empty geometry ends in the same -999 as a
    // failed allocation.
    const int64_t bytes = Seg8BitBytes(g);
    if (bytes >= 1) {
        *yuv8 = MakeUniquePtr<unsigned char>(static_cast<unsigned long>(bytes));
    }
    if (*yuv8 == nullptr) {
        LOGE("imageSegYuvUptr malloc error!");
        return -999;
    }
    // The conversion reads width samples from each row and finds the chroma at row sliceHeight. A
    // stride below the width or a slice height below the height would make rows or planes overlap,
    // so such a geometry is refused before any read.
    if (record->imageSegYuv == nullptr || g.stride < g.width || g.sliceHeight < g.height) {
        LOGE("imageSegYuv %p does not hold %d x %d at stride %d sliceheight %d",
             static_cast<const void*>(record->imageSegYuv), g.width, g.height, g.stride, g.sliceHeight);
        return -995;
    }
    ConvertSegYuvTo8Bit(record->imageSegYuv, g.width, g.height, g.stride, g.sliceHeight, yuv8->get());
    return 0;
}

// The host's publication record, when the record has dispatch operations (else null, status 0).
int PublicationRecord(const StSoftIspParam* record, const KovraRunInfoT* runInfo, ORVANEDispatcherBufferInfo** info)
{
    *info = nullptr;
    if (record->hasDispatchOps == 0) {
        return 0;
    }
    *info = runInfo->dispatcherBufferInfo;
    // Dispatch operations without a record to publish into are an error. Callers must therefore
    // test both results: status 0 with a null record means that there is nothing to publish.
    if (*info == nullptr) {
        LOGE("dispatcherBufferInfo is nullptr");
        return -995;
    }
    return 0;
}

int PublishRefYuv(const StSoftIspParam* record, const KovraRunInfoT* runInfo, const unsigned char* yuv8,
                  const SegGeometry& g, const SegSwitches& sw)
{
    ORVANEDispatcherBufferInfo* info = nullptr;
    int ret = PublicationRecord(record, runInfo, &info);
    if (ret != 0 || info == nullptr) {
        return ret;
    }
    // The host's buffer must have exactly the frame's size, while its stride and slice height may
    // differ. Its byte count has to cover the padded planes: stride 4096 and slice height 3072
    // need 4096 x 3072 x 3 / 2 = 18,874,368 bytes. The null test comes first in the chain.
    const bool matches = info->refYuv != nullptr && info->refYuvWidth == g.width && info->refYuvHeight == g.height &&
                         static_cast<int64_t>(info->refYuvSize) >=
                             static_cast<int64_t>(info->refYuvStride) * info->refYuvSliceHeight * 3 / 2;
    if (!matches || !RefYuvHoldsFrame(info, g.width, g.height)) {
        LOGE("HUMANDEBUG param error refYuv=%p refYuvWidth=%d refYuvHeight=%d refYuvByteSize=%d yuvIPEWidth=%d "
             "yuvIPEHeight=%d yuvIPEStride=%d",
             static_cast<void*>(info->refYuv), info->refYuvWidth, info->refYuvHeight,
             static_cast<int>(info->refYuvSize), g.width, g.height, g.stride);
        return -995;
    }
    // The copy below writes only the image bytes of each row. With the debug switch on, the
    // padding is zeroed first so that the dumped buffer holds no remains of earlier content;
    // otherwise the padding is left as it was.
    if (sw.inputBufferInfo == 1 && memset_s(info->refYuv, info->refYuvSize, 0, info->refYuvSize) != EOK) {
        LOGE("ref8BitYuv memset_s error!");
        return -999;
    }
    const size_t size = info->refYuvSize;
    const size_t stride = static_cast<size_t>(info->refYuvStride);
    const size_t rowBytes = static_cast<size_t>(g.width);
    // Copies one packed source row to a padded destination row. The limit given to memcpy_s is
    // what remains of the buffer after the row's offset, so a row that does not fit gives an
    // error, which ends both loops.
    auto copyRow = [&](size_t dstRow, size_t srcOffset) {
        const size_t at = dstRow * stride;
        return memcpy_s(info->refYuv + at, size - at, yuv8 + srcOffset, rowBytes);
    };
    int err = EOK;
    for (int y = 0; y < g.height && err == EOK; ++y) {
        err = copyRow(static_cast<size_t>(y), static_cast<size_t>(y) * rowBytes);
    }
    const size_t chroma = static_cast<size_t>(g.width) * static_cast<size_t>(g.height);
    // Chroma has half as many rows, each as wide as luma. It starts right after width x height
    // bytes in the packed source but at the slice height in the destination: with height 3000 and
    // slice height 3072, source row 3000 goes to destination row 3072.
    for (int v = 0; v < g.height / 2 && err == EOK; ++v) {
        err = copyRow(static_cast<size_t>(info->refYuvSliceHeight) + v, chroma + static_cast<size_t>(v) * rowBytes);
    }
    if (err != EOK) {
        LOGE("refYuv memcpy_s error!");
        return -999;
    }
    if (sw.inputBufferInfo == 1) {
        const std::string name = g_dumpDir + "seg_refYuv_w_" + std::to_string(info->refYuvWidth) + "_h_" +
                                 std::to_string(info->refYuvHeight) + "_s_" + std::to_string(info->refYuvStride) +
                                 "_sh_" + std::to_string(info->refYuvSliceHeight) + ".yuv";
        WriteIPEBufToFile(reinterpret_cast<const char*>(info->refYuv), info->refYuvWidth, info->refYuvHeight,
                          info->refYuvStride, info->refYuvSliceHeight, name.c_str(), 0, 1);
    }
    return 0;
}

// Copies the finished body mask into the host's buffer, so it must follow a successful SegProcess.
// The skin mask is not published and stays in the request.
int PublishBodyMask(const StSoftIspParam* record, const KovraRunInfoT* runInfo, const SegGeometry& g,
                    const SegSwitches& sw)
{
    ORVANEDispatcherBufferInfo* info = nullptr;
    int ret = PublicationRecord(record, runInfo, &info);
    if (ret != 0 || info == nullptr) {
        return ret;
    }
    if (!RefBodyMaskHoldsMask(info, g.maskWidth, g.maskHeight)) {
        LOGE("HUMANDEBUG error refBodyMask=%p refBodyMaskWidth=%d refBodyMaskHeight=%d refBodyMaskByteSize=%d "
             "Width=%d Height=%d",
             static_cast<void*>(info->refBodyMask), info->refBodyMaskWidth, info->refBodyMaskHeight,
             static_cast<int>(info->refBodyMaskSize), g.maskWidth, g.maskHeight);
        return kSegFailed;
    }
    if (sw.inputBufferInfo == 1 &&
        memset_s(info->refBodyMask, info->refBodyMaskSize, 0, info->refBodyMaskSize) != EOK) {
        LOGE("refBodyMask memset_s error!");
        return -999;
    }
    const unsigned char* body = runInfo->humanParInfo.dstBodyMaskImg.data;
    const size_t size = info->refBodyMaskSize;
    const size_t stride = static_cast<size_t>(info->refBodyMaskStride);
    const size_t rowBytes = static_cast<size_t>(g.maskWidth);
    // Source rows are packed and destination rows are padded, so they are copied one at a time.
    // With a mask width of 1000 and a stride of 1024, row 2 is read at byte 2000 and written at
    // byte 2048.
    for (int y = 0; y < g.maskHeight; ++y) {
        const size_t at = static_cast<size_t>(y) * stride;
        if (memcpy_s(info->refBodyMask + at, size - at, body + static_cast<size_t>(y) * rowBytes, rowBytes) != EOK) {
            LOGE("refBodyMask memcpy_s error!");
            return -999;
        }
    }
    if (sw.inputBufferInfo == 1) {
        const std::string name = g_dumpDir + "seg_refBodyMask_w_" + std::to_string(g.maskWidth) + "_h_" +
                                 std::to_string(g.maskHeight) + "_s_" + std::to_string(info->refBodyMaskStride) +
                                 ".dat";
        WriteBufToFile(info->refBodyMask, g.maskWidth, g.maskHeight, info->refBodyMaskStride, name.c_str(), 0, 1);
    }
    return 0;
}

// ---- debug dumps ----

void WriteFaceInfo(const std::string& path, const KovraRunInfoT* runInfo, int faces)
{
    FILE* file = std::fopen(path.c_str(), "w+");
    if (file == nullptr) {
        LOGW("fopen %s failed!", path.c_str());
        return;
    }
    const FaceSegInfoT* list = runInfo->humanParInfo.faceSegList;
    // The count goes on the first line, then one line per face in the order left, right, top,
    // bottom. The caller passes 0 faces when the list is null, so the list is then never read.
    std::fprintf(file, "%d\n", faces);
    for (int i = 0; i < faces; ++i) {
        std::fprintf(file, "%d %d %d %d\n", list[i].left, list[i].right, list[i].top, list[i].bottom);
    }
    std::fclose(file);
}

// Creates an empty file or truncates an existing one; a failure is only logged.
void TouchFile(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        LOGW("fopen %s failed!", path.c_str());
        return;
    }
    std::fclose(file);
}

// Declared apart from its definition because GCC accepts the attribute only on a declaration. It
// makes the compiler check the arguments against the format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    char text[512] = {0};
    va_list args;
    va_start(args, format);
    const int length = vsprintf_s(text, sizeof(text), format, args);
    va_end(args);
    // A negative length means that formatting failed, for example on a text longer than the
    // buffer. The result is then an empty string instead of a cut-off name.
    return length >= 0 ? std::string(text) : std::string();
}

// Writes one mask twice, as an image for viewing and as raw bytes. Rows must be packed, as the
// width is also passed as the stride.
void DumpMask(const std::string& stem, const unsigned char* mask, int width, int height)
{
    SaveUint8Ppm((stem + ".ppm").c_str(), mask, width, height, width);
    WriteBufToFile(mask, width, height, width, (stem + ".yuv").c_str(), 0, 1);
}

// Runs after both publications. The results of the file writes are ignored, so a dump that cannot
// be written does not fail the segmentation.
int DumpSegmentation(const StSoftIspParam* record, const KovraRunInfoT* runInfo, const unsigned char* yuv8,
                     const SegGeometry& g, int rotation, const SegSwitches& sw)
{
    const HumanParInfoT& hp = runInfo->humanParInfo;
    const char* dir = g_dumpDir.c_str();
    if (sw.openDump == 1) {
        WriteBufToFile(yuv8, static_cast<int>(Seg8BitBytes(g)), 1, 0,
                       Format("%sseg_input_w_%d_h_%d.yuv", dir, g.width, g.height).c_str(), 0, 1);
        WriteBufToFile(hp.dstBodyMaskImg.data, g.maskWidth, g.maskHeight, g.maskWidth,
                       Format("%sseg_body_size-uint8x%dx%d.dat", dir, g.maskHeight, g.maskWidth).c_str(), 0, 1);
        WriteBufToFile(hp.dstSkinMaskImg.data, g.maskWidth, g.maskHeight, g.maskWidth,
                       Format("%sseg_skin_size-uint8x%dx%d.dat", dir, g.maskHeight, g.maskWidth).c_str(), 0, 1);
    }
    if (sw.segInfo != 1) {
        return 0;
    }
    // One time text is shared by the mask, face and marker files below, so the files of one run
    // can be matched by name. Failing to get it is returned as kSegFailed.
    char time[kMessageTextSize] = {0};
    if (GetTimeString(time) != 0) {
        LOGE("GetTimeString failed");
        return kSegFailed;
    }
    const std::string segName = Format("%skovra_segYUV_w_%d_h_%d_s_%d.yuv", dir, g.width, g.height, g.stride);
    // The samples are 16 bits wide and the writer is given bytes, so width and stride are doubled:
    // 4000 samples at stride 4096 become 8000 bytes at stride 8192. The file name keeps the values
    // in samples.
    WriteIPEBufToFile(reinterpret_cast<const char*>(record->imageSegYuv), g.width * 2, g.height, g.stride * 2,
                      g.sliceHeight, segName.c_str(), 0, 1);
    DumpMask(Format("%sref_img_skin_w_%d_h_%d_%s", dir, g.maskWidth, g.maskHeight, time), hp.dstSkinMaskImg.data,
             g.maskWidth, g.maskHeight);
    DumpMask(Format("%sref_img_human_w_%d_h_%d_%s", dir, g.maskWidth, g.maskHeight, time), hp.dstBodyMaskImg.data,
             g.maskWidth, g.maskHeight);
    // The count is capped at kMaxFaceNum whatever faceNum says, and is 0 without a list, so the
    // loop and WriteFaceInfo stay within the entries.
    const int faces = hp.faceSegList != nullptr ? static_cast<int>(std::min<uint32_t>(runInfo->faceNum, kMaxFaceNum))
                                                : 0;
    for (int i = 0; i < faces; ++i) {
        const FaceSegInfoT& face = hp.faceSegList[i];
        // Right and bottom are exclusive: left 100 and right 180 give a mask 80 wide. Faces
        // without a mask or with an empty or inverted box are skipped, yet the text file still
        // lists them.
        const int w = face.right - face.left;
        const int h = face.bottom - face.top;
        if (face.mask != nullptr && w >= 1 && h >= 1) {
            DumpMask(Format("%sref_semantic_w_%d_h_%d_num_%d_%s", dir, w, h, i, time), face.mask, w, h);
        }
    }
    WriteFaceInfo(Format("%sSP_faceinfo_%03d_%d_%d_%s.txt", dir, rotation, g.width, g.height, time), runInfo, faces);
    TouchFile(Format("%sseg_output_%s.bin", dir, time));
    return 0;
}

SegSwitches ReadSwitches()
{
    SegSwitches sw = {};
    GetIntProperty(&sw.openDump, "vendor.debug.orvane.openDump");
    GetIntProperty(&sw.segInfo, "vendor.debug.kovra.dump.segInfo");
    GetIntProperty(&sw.inputBufferInfo, "vendor.debug.orvane.inputbuffer.info");
    return sw;
}

// Steps 4 to 9 of the segmentation, once the model buffer exists.
int SegmentWithSdk(SegSession* s, StSoftIspParam* record, KovraRunInfoT* runInfo, const SegGeometry& g,
                   int rotation, const SegSwitches& sw)
{
    // Each later step runs only while ret is 0, so the first failure is the one returned. The SDK
    // is set up before the wait, which lets that work overlap an IPE task still running. The
    // reference is published before SegProcess, so it may already be in the host's buffer when the
    // segmentation fails.
    int ret = SegCreate(s, DevicePath(kSegModelPath), g, rotation);
    if (ret == 0) {
        ret = AwaitRefOfflineIpe(record);
    }
    // Declared outside the steps because publishing, segmentation and dumps all read the same
    // conversion; it returns to the pool when the function ends.
    PoolUniquePtr<unsigned char> yuv8;
    if (ret == 0) {
        ret = MakeSeg8Bit(record, g, &yuv8);
    }
    if (ret == 0) {
        ret = PublishRefYuv(record, runInfo, yuv8.get(), g, sw);
    }
    if (ret == 0) {
        ret = SegProcess(s, yuv8.get(), g, rotation, runInfo);
    }
    if (ret == 0) {
        ret = PublishBodyMask(record, runInfo, g, sw);
    }
    if (ret == 0) {
        ret = DumpSegmentation(record, runInfo, yuv8.get(), g, rotation, sw);
    }
    return ret;
}

}  // namespace

// Gives the opposite turn, (360 - r) mod 360, for the quarter turns: 90 becomes 270 and 270
// becomes 90, while 180 stays. Any other value, such as 45, is treated as no rotation.
int SegRotation(uint32_t resRotation)
{
    switch (resRotation) {
        case 90:
            return 270;
        case 180:
            return 180;
        case 270:
            return 90;
        default:
            return 0;
    }
}

bool RefBodyMaskHoldsMask(const ORVANEDispatcherBufferInfo* info, int width, int height)
{
    if (info == nullptr || info->refBodyMask == nullptr || width < 1 || height < 1 ||
        info->refBodyMaskWidth != width || info->refBodyMaskHeight != height || info->refBodyMaskStride < width) {
        return false;
    }
    // The last row needs only its width, not a full stride. A 1000 x 750 mask at stride 1024 needs
    // 749 x 1024 + 1000 = 767,976 bytes, so a buffer without padding after the last row is
    // accepted. The 64-bit type keeps the products from overflowing.
    const int64_t size = info->refBodyMaskSize;
    return size >= static_cast<int64_t>(width) * height &&
           size >= static_cast<int64_t>(height - 1) * info->refBodyMaskStride + width;
}

// Checks nothing itself: the caller must supply width x height x 3 / 2 bytes at dst and a source
// whose stride and slice height, counted in samples and rows, cover the image. MakeSeg8Bit tests
// these conditions first.
void ConvertSegYuvTo8Bit(const uint16_t* segYuv, int width, int height, int stride, int sliceHeight,
                         unsigned char* dst)
{
    auto convertRow = [&](int64_t srcRow, unsigned char* out) {
        const uint16_t* in = segYuv + srcRow * stride;
        for (int x = 0; x < width; ++x) {
            // Drops the two lowest bits, so 1023 becomes 255 and 512 becomes 128. Samples must sit
            // in the low 10 bits: 1024 would shift to 256 and be cut to 0 by the cast.
            out[x] = static_cast<unsigned char>(in[x] >> kSegShift);
        }
    };
    for (int y = 0; y < height; ++y) {
        convertRow(y, dst + static_cast<int64_t>(y) * width);
    }
    unsigned char* chroma = dst + static_cast<int64_t>(width) * height;
    // The source chroma begins at row sliceHeight, below any padding rows, while the output
    // continues directly after its luma. The result has no padding, which is the layout SegProcess
    // describes to the SDK.
    for (int v = 0; v < height / 2; ++v) {
        convertRow(static_cast<int64_t>(sliceHeight) + v, chroma + static_cast<int64_t>(v) * width);
    }
}

// Returns 0 for a null path, a file that does not open and an empty file alike, so the result
// cannot tell these apart.
size_t GetFileLength(const char* path)
{
    if (path == nullptr) {
        return 0;
    }
    const long size = OpenedFileLength(path);
    if (size < 0) {
        std::printf("open file %s failed\n", path);
        return 0;
    }
    return static_cast<size_t>(size);
}

// Until the model buffer exists, failures return directly with -995, -998 or -1000. After that the
// only way out is through SegDestroy, which gives 0 or -994. A new early return placed after the
// allocation would leak the model.
int GetBodyAndFaceSegKYR(StSoftIspParam* record, KovraRunInfoT* runInfo)
{
    LOGI("enter func %s", __FUNCTION__);
    if (record == nullptr || runInfo == nullptr) {
        LOGE("invalid input");
        return -995;
    }
    const SegSwitches sw = ReadSwitches();
    const SegGeometry g = GeometryOf(record);
    LOGI("ImageDataSeg inputYUV.width=%d,height=%d,stride=%d sliceheight=%d", g.width, g.height, g.stride,
         g.sliceHeight);
    const int rotation = SegRotation(runInfo->resRotation);

    HumanParInfoT& hp = runInfo->humanParInfo;
    HumanParInfoT& owned = record->humanParInfo;
    int ret = PrepareMask(&hp.dstBodyMaskImg, &owned.dstBodyMaskImg, g, record);
    if (ret == 0) {
        ret = PrepareMask(&hp.dstSkinMaskImg, &owned.dstSkinMaskImg, g, record);
    }
    // Cleared before the mask test so that each later failure leaves the flag at 0, and a result
    // from an earlier run on the same request is not taken for this one.
    runInfo->segReadyFlag = 0;
    if (ret != 0 || hp.dstBodyMaskImg.data == nullptr || hp.dstSkinMaskImg.data == nullptr) {
        LOGE("buffer in humanParInfo is NULL!, dstBodyMaskImg: %p, dstSkinMaskImg: %p,denseLandmarkList: %p, "
             "sparseLandmarkList: %p, poseList: %p, faceSegList: %p",
             static_cast<void*>(hp.dstBodyMaskImg.data), static_cast<void*>(hp.dstSkinMaskImg.data),
             hp.denseLandmarkList, hp.sparseLandmarkList, hp.poseList, static_cast<void*>(hp.faceSegList));
        return -995;
    }

    const std::string modelPath = DevicePath(kSegModelPath);
    const long length = OpenedFileLength(modelPath.c_str());
    const size_t modelLength = length > 0 ? static_cast<size_t>(length) : 0;
    if (modelLength == 0) {
        std::printf("open file %s failed\n", modelPath.c_str());
        LOGE("KYRsegModelLength= %zu", modelLength);
        return -998;
    }
    SegSession session = {};
    // MallocWithTag takes an int, so a longer file is not allocated and ends in the same -1000 as
    // a failed allocation.
    if (modelLength <= static_cast<size_t>(INT_MAX)) {
        session.model = static_cast<unsigned char*>(MallocWithTag(static_cast<int>(modelLength), kTag));
    }
    if (session.model == nullptr) {
        LOGE("Error: MALLOC modelData failed!");
        return -1000;
    }
    session.modelSize = static_cast<int64_t>(modelLength);
    LOGI("KYRsegModelLength= %zu", modelLength);
    ret = SegmentWithSdk(&session, record, runInfo, g, rotation, sw);
    return SegDestroy(&session, ret);
}

int AiParseBodyAndFaceSeg(KovraRunInfoT* runInfo, StSoftIspParam* record)
{
    LOGI("Enter %s", __FUNCTION__);
    int ret = 0;
    if (runInfo->faceNum >= 1) {
        ret = GetBodyAndFaceSegKYR(record, runInfo);
    }
    // Callers see only kSegFailed; the detailed code is replaced here, after the statistics
    // message has been recorded.
    if (ret != 0) {
        REPORT_STAT_MESSAGE(record->kovraStatInfo.messageText, "ERROR in GetBodyAndFaceSeg!");
        ret = kSegFailed;
    }
    LOGI("Exit %s, ret = %d", __FUNCTION__, ret);
    return ret;
}

int PublishRefFrameWithoutSeg(StSoftIspParam* record, KovraRunInfoT* runInfo)
{
    const SegGeometry g = GeometryOf(record);
    int ret = AwaitRefOfflineIpe(record);
    // The wait comes before the dispatch test, so an IPE error is returned even when there is
    // nobody to publish to. Without dispatch operations the conversion is skipped.
    if (ret != 0 || record->hasDispatchOps == 0) {
        return ret;
    }
    PoolUniquePtr<unsigned char> yuv8;
    ret = MakeSeg8Bit(record, g, &yuv8);
    if (ret == 0) {
        ret = PublishRefYuv(record, runInfo, yuv8.get(), g, ReadSwitches());
    }
    return ret;
}

// Each path calls DispatcherNotify once for the section, with -1 on failure, and stores a status
// whenever the pointer is given. An added early return must do both.
void AiParsing(KovraRunInfoT* runInfo, StSoftIspParam* record, RetStatus* status)
{
    LOGI("Enter %s", __FUNCTION__);
    if (runInfo == nullptr || record == nullptr || status == nullptr) {
        LOGE("AiParsing input param error");
        if (status != nullptr) {
            *status = -995;
        }
        DispatcherNotify(record, kRefYuvSegMaskSection, -1);
        return;
    }
    if (record->hasDispatchOps != 0) {
        const DispatchOpsT& ops = record->dispatchOps;
        LOGI("HUMANDEBUG handle=%p RegisterDispatcherSection=%p NotifyDispatcherSection=%p", ops.handle,
             ops.RegisterDispatcherSection, reinterpret_cast<void*>(ops.NotifyDispatcherSection));
        const ORVANEDispatcherBufferInfo* info = runInfo->dispatcherBufferInfo;
        if (info != nullptr) {
            LOGI("HUMANDEBUG refYuv: %p, byteSize: %d, width: %d, height: %d, stride: %d, sliceHeight: %d",
                 static_cast<void*>(info->refYuv), static_cast<int>(info->refYuvSize), info->refYuvWidth,
                 info->refYuvHeight, info->refYuvStride, info->refYuvSliceHeight);
            LOGI("HUMANDEBUG refBodyMask: %p, byteSize: %d, width: %d, height: %d, stride: %d",
                 static_cast<void*>(info->refBodyMask), static_cast<int>(info->refBodyMaskSize),
                 info->refBodyMaskWidth, info->refBodyMaskHeight, info->refBodyMaskStride);
        }
    }
    const int ref = record->frameOrder.indexRefFrm;
    LOGI("stSoftISPParam->frameOrder.indexRefFrm = %d frameIndex=%d", ref, runInfo->frameIdx);
    int ret = 0;
    // Only index 0 leads to segmentation. With index 3, for example, the masks and segReadyFlag
    // are left alone and just the reference image is published.
    if (ref != 0) {
        // Nothing to segment, but the IPE task left the publication to this task.
        ret = PublishRefFrameWithoutSeg(record, runInfo);
        if (ret != 0) {
            LOGE("publish the reference frame failed, ret = %d", ret);
            ret = kSegFailed;
        }
    } else {
        LOGI("stSoftISPParam->frameOrder.indexRefFrm  enter RunSegInputRaw2Yuv");
        TimedSection section;
        TimedSectionBegin(&section, "AiParseBodyAndFaceSeg");
        ret = AiParseBodyAndFaceSeg(runInfo, record);
        TimedSectionEnd(&section, __FUNCTION__, __LINE__);
        if (ret != 0) {
            LOGE("AiParseBodyAndFaceSeg is faled, ret = %d", ret);
            REPORT_STAT_MESSAGE(record->kovraStatInfo.messageText, "ERROR in GetBodyAndFaceSeg!");
            ret = kSegFailed;
        }
    }
    // The host is notified before the status is stored, so code that reads the status has to wait
    // for the task to finish and not just for this notification.
    DispatcherNotify(record, kRefYuvSegMaskSection, ret == 0 ? 0 : -1);
    *status = ret;
}

void StartBodyAndFaceSeg(StSoftIspParam* record, KovraRunInfoT* infoCopy)
{
    // Reset before the task can start; clearing it after Submit could erase a result the task had
    // already stored.
    RetStatus* status = &record->bodyAndFaceSegStatus;
    *status = 0;
    // The task keeps plain pointers, so the record and infoCopy must stay alive and in place until
    // it has finished.
    auto body = [infoCopy, record, status] { AiParsing(infoCopy, record, status); };
    TaskHolder* holder = record->bodyAndFaceSegTask;
    if (holder != nullptr) {
        *holder = std::shared_ptr<RVT::CTask<void>>(new (std::nothrow) RVT::CTask<void>(GetRvtSession(), body));
        // A null holder content means that the allocation failed, since the nothrow new returns
        // null. Once Submit returns 0 the task owns the work, and running the body here as well
        // would publish and notify twice.
        if (*holder != nullptr && (*holder)->Submit() == 0) {
            return;
        }
        LOGW("bodyAndFaceSegTask not started, run AiParsing here");
        // Drops the task that never started, so that later code does not find it in the holder and
        // wait for it.
        holder->reset();
    }
    // Runs on the calling thread when there is no holder or the task could not start. The status
    // is then final on return, at the price of blocking the caller for the whole segmentation.
    body();
}
