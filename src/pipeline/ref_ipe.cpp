/*
 * Runs frames through the host's IPE and renders the reference frame with it. CopyRefSrcYuv places
 * the source in a graphic buffer held by the record; StartRefOfflineIPE then runs
 * RefFrameOfflineIPE as a task, or directly if no task can be started. That function renders the
 * copy, stores 10-bit samples in imageSegYuv and, under some conditions, publishes 8-bit samples
 * to the dispatcher's buffer. The steps share state through the record: the copy, the status and
 * the segmentation image. RunOfflineIPE is the common path for IPE requests and admits one session
 * at a time.
 */
#include "pipeline/ref_ipe.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "gpu/rvt_session.h"
#include "pipeline/dispatcher.h"

namespace {

constexpr int kRequestFlag = 1;
// Byte positions inside one host table entry, read by FillIpeTemplate. They have to follow the
// layout the host uses for its entries.
constexpr int kTemplateByteOffset = 84;
constexpr int kTemplateWordsOffset = 88;
constexpr int kRefYuvShift = 2;  // 10-bit samples to bytes

// The slot parameter points to a member of IBuf that is itself a function pointer, so one helper
// covers the different calls. A missing buffer or an unset slot gives the fallback, and callers
// pick one that fails their next check: a null handle, a size of 0 or false.
template <typename R>
R IbufCall(IBuf* ibuf, R (*IBuf::*slot)(IBuf*), R fallback)
{
    return (ibuf != nullptr && ibuf->*slot != nullptr) ? (ibuf->*slot)(ibuf) : fallback;
}

// Samples from the start of an NV12 buffer to the end of its last row of width samples.
int64_t Nv12Extent(int width, int height, int64_t stride, int64_t sliceHeight)
{
    // Padding after the last row is not counted, since a buffer may end right there. For 1920 x
    // 1080 with stride 2048 and slice height 1088 the last row is 1088 + 540 - 1 = 1627, and the
    // extent is 1627 * 2048 + 1920 = 3334016 samples. A height of 1 has no chroma, and the extent
    // is just the width.
    const int64_t lastRow = height >= 2 ? sliceHeight + height / 2 - 1 : height - 1;
    return lastRow * stride + width;
}

// Clearing the pointer together with the release keeps a later CopyRefSrcYuv from releasing the
// same block again.
void FreeSourceCopy(StSoftIspParam* record)
{
    FreeWithTag(record->srcYuvCopyUptr, "RefFrameOfflineIPE");
    record->srcYuvCopyUptr = nullptr;
}

// The failures that free the source copy and tell the host.
void FailAndNotify(StSoftIspParam* record, RetStatus* status, int value)
{
    *status = value;
    // The notification comes last, when the status is stored and the copy is gone, so its receiver
    // finds the record settled.
    FreeSourceCopy(record);
    DispatcherNotify(record, kRefYuvSegMaskSection, -1);
}

// The part of an IPE request between startIPE and stopIPE.
int ProcessStartedIpe(StSoftIspParam* record, const OfflineIpeParamT* job)
{
    // Looks the buffers up by their CPU addresses through the record's allocator. A missing
    // allocator, function or buffer ends in the same error. This function can return at any stage
    // because RunOfflineIPE stops the session whatever the result is.
    IBuf* (*getIbuf)(void*) = record->memAllocator != nullptr ? record->memAllocator->get_ibuf : nullptr;
    IBuf* input = getIbuf != nullptr ? getIbuf(job->inputBuffer) : nullptr;
    IBuf* output = getIbuf != nullptr ? getIbuf(job->outputBuffer) : nullptr;
    if (input == nullptr || output == nullptr) {
        LOGE("OfflineIPE inputYUVIbuf and outputYUVIbuf is nullptr");
        return -995;
    }
    // The request carries graphic buffer handles, not the CPU addresses held in the job.
    void* inputHandle = IbufCall<void*>(input, &IBuf::getGraphicBuffer, nullptr);
    void* outputHandle = IbufCall<void*>(output, &IBuf::getGraphicBuffer, nullptr);
    if (inputHandle == nullptr || outputHandle == nullptr) {
        LOGE("OfflineIPE YUVGraphicBuf is nullptr");
        return -995;
    }
    OfflineIpeRequestT request = {};
    request.inputYUVGraphicBuf = inputHandle;
    request.inputWidth = job->inputWidth;
    request.inputHeight = job->inputHeight;
    request.inputStride = job->inputStride;
    // The two format words change places on the way from the job to the request, for the input
    // here and for the output below. Code that fills a job has to keep to the job's order.
    request.inputFormat[0] = job->inputFormat[1];
    request.inputFormat[1] = job->inputFormat[0];
    request.outputYUVGraphicBuf = outputHandle;
    request.outWidth = job->outputWidth;
    request.outHeight = job->outputHeight;
    request.outStride = job->outputStride;
    request.outputFormat[0] = job->outputFormat[1];
    request.outputFormat[1] = job->outputFormat[0];
    request.physicalId = job->physicalId;
    request.metedata = job->metadata;
    request.requestFlag = job->requestFlag;
    request.templateByte = job->templateByte;
    // Bytes 88 .. 111: the template words and f1, f2, scene, effect.
    static_assert(offsetof(OfflineIpeRequestT, zero) - offsetof(OfflineIpeRequestT, templateWords) ==
                      kIpeTemplateWordBytes,
                  "template words of the request");
    // The copied bytes run past templateWords into the named fields behind it, so the destination
    // is addressed through the whole request. The copy has to come before the log line, which
    // prints f1, f2, scene and effect.
    unsigned char* requestBytes = reinterpret_cast<unsigned char*>(&request);
    memcpy_s(requestBytes + offsetof(OfflineIpeRequestT, templateWords),
             sizeof(request) - offsetof(OfflineIpeRequestT, templateWords), job->templateWords,
             kIpeTemplateWordBytes);
    LOGI("IPE cameraID= %d, OfflineIPE inputYUVGraphicBuf= %p ,outputYUVGraphicBuf= %p,        inputWidth= %d "
         ",inputHeight= %d , inputStride= %d,outWidth= %d ,outHeight= %d , outStride= %d, IPE-physicalId: %d, "
         "metedata:%p, f1:%d, f2:%d, scene:%d, effect:%d",
         job->cameraId, inputHandle, outputHandle, request.inputWidth, request.inputHeight, request.inputStride,
         request.outWidth, request.outHeight, request.outStride, request.physicalId, request.metedata, request.f1,
         request.f2, request.scene, request.effect);
    // The IPE reads memory, not the CPU's cache.
    if (!IbufCall<bool>(input, &IBuf::flushCache, false)) {
        LOGE("OfflineIPE inputYUVIbuf flushCache fail");
        return -994;
    }
    // Has to stay between the two cache calls: the input must be in memory before the IPE starts,
    // and the output may be invalidated once the IPE has written it.
    if (record->raw2yuvClient->processIPE(&request) != 0) {
        LOGE("processIPE error!!!");
        return -995;
    }
    // The IPE wrote to memory behind the CPU's cache. Without this step the CPU could read older
    // contents of the output buffer.
    if (!IbufCall<bool>(output, &IBuf::invalidateCache, false)) {
        LOGE("OfflineIPE outputYUVIbuf invalidateCache fail");
        return -994;
    }
    return 0;
}

}  // namespace

// Has to succeed before RunOfflineIPE is given the job, since the request takes its template from
// there. The record and the job are dereferenced without a test, so the caller must pass valid
// ones.
int FillIpeTemplate(const StSoftIspParam* record, int entry, OfflineIpeParamT* job)
{
    // The index is held against the count stored in the record and against the table's capacity,
    // so a count larger than the table cannot lead to a read past its end.
    if (entry < 0 || entry >= record->hostTableCount || entry >= kHostTableEntries) {
        LOGE("IPE template entry %d missing: the request's host table holds %d", entry, record->hostTableCount);
        return -995;
    }
    const uint8_t* source = record->hostTable[entry];
    job->templateByte = source[kTemplateByteOffset];
    memcpy_s(job->templateWords, sizeof(job->templateWords), source + kTemplateWordsOffset, kIpeTemplateWordBytes);
    return 0;
}

// Asks the buffer for its real stride and slice height and confirms that a frame of width x height
// fits. The layout is written before the check, so its values may be used only when 0 is returned.
int GetIpeBufferLayout(void* buffer, int width, int height, IpeBufferLayout* layout)
{
    MemAllocatorT* allocator = GetAllocatorGralloc();
    IBuf* ibuf = (buffer != nullptr && allocator != nullptr && allocator->get_ibuf != nullptr)
                     ? allocator->get_ibuf(buffer)
                     : nullptr;
    if (ibuf == nullptr || layout == nullptr) {
        LOGE("get allocatorGralloc ibuf fail");
        return -1000;
    }
    layout->ibuf = ibuf;
    layout->stride = IbufCall<int>(ibuf, &IBuf::getStride, 0);
    layout->sliceHeight = IbufCall<int>(ibuf, &IBuf::getSliceHeight, 0);
    const uint32_t size = IbufCall<uint32_t>(ibuf, &IBuf::getSize, 0u);
    // A getter that is not set yields 0 and fails here as well. The extent counts 16-bit samples
    // and the size counts bytes, hence the factor 2: an extent of 3334016 samples needs 6668032
    // bytes. The comparison is made in 64 bits so that large buffers do not wrap.
    if (width < 1 || height < 1 || layout->stride < width || layout->sliceHeight < height ||
        static_cast<int64_t>(size) < Nv12Extent(width, height, layout->stride, layout->sliceHeight) * 2) {
        LOGE("graphic buffer %p stride %d sliceheight %d size %u does not hold %d x %d", buffer, layout->stride,
             layout->sliceHeight, size, width, height);
        return -1000;
    }
    return 0;
}

// The dispatcher's buffer has one byte per sample, so unlike in GetIpeBufferLayout the extent is
// compared with the size directly. The tests for null and for the geometry come first and
// short-circuit, which keeps the extent from being computed from bad values.
bool RefYuvHoldsFrame(const ORVANEDispatcherBufferInfo* info, int width, int height)
{
    return info != nullptr && info->refYuv != nullptr && width >= 1 && height >= 1 && info->refYuvStride >= width &&
           info->refYuvSliceHeight >= height &&
           static_cast<int64_t>(info->refYuvSize) >=
               Nv12Extent(width, height, info->refYuvStride, info->refYuvSliceHeight);
}

// Brackets one request with startIPE and stopIPE. The job must already hold its template and both
// buffer addresses; its physicalId selects the session that is started and stopped.
int RunOfflineIPE(StSoftIspParam* record, OfflineIpeParamT* job)
{
    TimedSection section;
    TimedSectionBegin(&section, "RunOfflineIPE");
    LOGI("Enter %s", __FUNCTION__);
    if (record == nullptr || job == nullptr || job->outputBuffer == nullptr || job->inputBuffer == nullptr ||
        record->raw2yuvClient == nullptr) {
        LOGE("invalidate input ptr");
        TimedSectionCloseTrace(&section);
        return -995;
    }
    Raw2YuvClient* client = record->raw2yuvClient;
    // The host's IPE holds one session at a time: two handles' requests (a reference rendering
    // on one, a fused frame's conversion on another) would stop each other's session.
    static std::mutex sessionMutex;
    // The mutex is static, so it covers calls made with different records. A failed start returns
    // without stopIPE, and the lock is then released by its destructor.
    std::unique_lock<std::mutex> session(sessionMutex);
    if (client->startIPE(job->physicalId) != 0) {
        LOGE("startIPE Failed for cameraId %d!", job->cameraId);
        TimedSectionCloseTrace(&section);
        return -995;
    }
    const int ret = ProcessStartedIpe(record, job);
    // Runs after a failed request too, otherwise the session would stay open for the next caller.
    // A failed stop is only logged, and the result of the processing decides the return value.
    if (client->stopIPE(job->physicalId) != 0) {
        LOGW("Stop IPE for physicalId %d Failed!", job->physicalId);
    }
    // Released as soon as the session is over, so that another request need not wait for the
    // logging below.
    session.unlock();
    if (ret != 0) {
        TimedSectionCloseTrace(&section);
        return ret;
    }
    LOGI("Exit %s", __FUNCTION__);
    TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    return 0;
}

// Makes the private copy that RefFrameOfflineIPE later hands to the IPE. The record owns it from
// here on, and it has to exist before StartRefOfflineIPE is called.
int CopyRefSrcYuv(StSoftIspParam* record, const KovraRunInfoT* refInfo)
{
    if (record == nullptr || refInfo == nullptr) {
        LOGE("invalidate input ptr");
        return -995;
    }
    const void* const* chain = static_cast<const void* const*>(refInfo->srcFrameChain);
    const void* frame = chain != nullptr ? *chain : nullptr;
    // The first pointer of the chain must be the very image the record calls its source. A
    // different address is refused even if it would be readable, because the geometry used below
    // belongs to the record's image.
    if (frame == nullptr || frame != record->srcYuvData) {
        LOGE("source frame chain %p leads to %p, not to imageSrcYuv %p", refInfo->srcFrameChain, frame,
             static_cast<const void*>(record->srcYuvData));
        return -995;
    }
    const StGeometry& g = record->geometry;
    if (g.inWidth < 1 || g.inHeight < 1 || g.inStride < g.inWidth || g.inSliceHeight < g.inHeight) {
        LOGE("invalid input geometry %d x %d stride %d sliceheight %d", g.inWidth, g.inHeight, g.inStride,
             g.inSliceHeight);
        return -995;
    }
    FreeWithTag(record->srcYuvCopyUptr, "OrvanePreprocess");  // left by a failed request
    // The IPE takes its input through an IBuf and a graphic buffer handle, so the copy has to come
    // from the graphic allocator.
    record->srcYuvCopyUptr = static_cast<uint16_t*>(
        MallocGrallocWithTag(g.inStride, g.inSliceHeight, kIpeGraphicFormat, "OrvanePreprocess"));
    if (record->srcYuvCopyUptr == nullptr) {
        LOGE("srcYuvCopyUptr malloc fail");
        return -1000;
    }
    IpeBufferLayout layout = {};
    if (GetIpeBufferLayout(record->srcYuvCopyUptr, g.inWidth, g.inHeight, &layout) != 0) {
        FreeWithTag(record->srcYuvCopyUptr, "OrvanePreprocess");
        record->srcYuvCopyUptr = nullptr;
        LOGE("srcYuvCopyUptr malloc fail");
        return -1000;
    }
    const uint16_t* src = static_cast<const uint16_t*>(frame);
    uint16_t* dst = record->srcYuvCopyUptr;
    // This is the extent that GetIpeBufferLayout has just compared with the buffer's size, so the
    // room passed to memcpy_s is really there. For the last row of the frame the remaining room is
    // exactly inWidth samples, one full row.
    const size_t bufferSamples = static_cast<size_t>(Nv12Extent(g.inWidth, g.inHeight, layout.stride,
                                                                layout.sliceHeight));
    const size_t rowBytes = static_cast<size_t>(g.inWidth) * sizeof(uint16_t);
    // Source and copy can differ in stride, so rows are copied one by one. Offsets count samples,
    // while memcpy_s wants bytes, hence the sizeof factor.
    auto copyRow = [&](int64_t dstRow, int64_t srcRow) {
        const size_t at = static_cast<size_t>(dstRow * layout.stride);
        return memcpy_s(dst + at, (bufferSamples - at) * sizeof(uint16_t), src + srcRow * g.inStride, rowBytes);
    };
    int err = EOK;
    for (int y = 0; y < g.inHeight && err == EOK; ++y) {
        err = copyRow(y, y);
    }
    for (int v = 0; v < g.inHeight / 2 && err == EOK; ++v) {
        // Chroma starts at a different row on each side. With an input slice height of 1080 and a
        // buffer slice height of 1088, chroma row 2 goes from source row 1082 to row 1090.
        err = copyRow(layout.sliceHeight + v, g.inSliceHeight + v);
    }
    // The loops stop at the first failing row. The partly filled copy stays in the record, and the
    // next call of this function releases it.
    if (err != EOK) {
        LOGE("memcpy_s error!");
        return -989;
    }
    return 0;
}

// A return of 0 may mean that the task was merely submitted; its outcome then appears in
// record->refOfflineIPEStatus. When the work runs on the calling thread, its status is returned
// directly. The face count is taken from infoCopy, the other inputs from callerInfo.
int StartRefOfflineIPE(StSoftIspParam* record, const KovraRunInfoT* callerInfo, const KovraRunInfoT* infoCopy)
{
    if (record == nullptr || callerInfo == nullptr || infoCopy == nullptr) {
        LOGE("invalidate input ptr");
        return -995;
    }
    ORVANEDispatcherBufferInfo* bufferInfo = nullptr;
    // The buffer is demanded only when there is a dispatcher to publish to. Without one it stays
    // null, and RefFrameOfflineIPE does not reach the code that reads it.
    if (record->hasDispatchOps != 0) {
        bufferInfo = callerInfo->dispatcherBufferInfo;
        if (bufferInfo == nullptr) {
            LOGE("dispatchBuffer ptr is nullptr!");
            return -995;
        }
    }
    void* metadata = callerInfo->pInputSettingBuffer;
    const int cameraID = static_cast<int>(callerInfo->cameraID);
    const int faceNum = static_cast<int>(infoCopy->faceNum);
    // The status is cleared before the task is submitted, because the task may write its own value
    // as soon as it starts.
    RetStatus* status = &record->refOfflineIPEStatus;
    *status = 0;
    // Captures by value, because the task can outlive this call. The pointers are copied but not
    // what they point to, so the record, the buffer info and the metadata must stay valid until
    // the task ends.
    auto body = [record, bufferInfo, metadata, cameraID, faceNum, status] {
        RefFrameOfflineIPE(record, bufferInfo, metadata, cameraID, faceNum, status);
    };
    TaskHolder* holder = record->refOfflineIPETask;
    if (holder != nullptr) {
        *holder = std::shared_ptr<RVT::CTask<void>>(new (std::nothrow) RVT::CTask<void>(GetRvtSession(), body));
        // A failed allocation leaves the shared pointer empty, and a refused submission returns
        // nonzero. Both fall through to the direct call below, so the rendering still takes place.
        if (*holder != nullptr && (*holder)->Submit() == 0) {
            return 0;
        }
        LOGW("refOfflineIPETask not started, run RefFrameOfflineIPE here");
        // Drops the task that was not started, so the record does not keep it as if it were
        // running.
        holder->reset();
    }
    body();
    if (*status != 0) {
        LOGE("RefFrameOfflineIPE cale error!");
        return *status;
    }
    return 0;
}

// Reports through status, since a task body has no return value. Success leaves status untouched,
// so the caller must set it to 0 beforehand. A failure up to the end of the IPE run releases the
// copy and notifies the dispatcher with -1.
void RefFrameOfflineIPE(StSoftIspParam* record, ORVANEDispatcherBufferInfo* bufferInfo, void* metadata, int cameraID,
                        int faceNum, RetStatus* status)
{
    if (record == nullptr || status == nullptr) {
        LOGE("invalidate input ptr");
        return;
    }
    const StGeometry& g = record->geometry;
    const int outW = g.outWidth;
    const int outH = g.outHeight;
    const int outStride = g.outStride;
    const int outSlice = g.outSliceHeight;

    // The rendering's graphic buffer.
    PoolUniquePtr<unsigned short> rendering = MakeUniquePtr(outW, outH, kIpeGraphicFormat);
    if (rendering == nullptr) {
        LOGE("outIpeBlendingUptr malloc fail");
        FailAndNotify(record, status, -1000);
        return;
    }

    // The IPE request.
    OfflineIpeParamT job = {};
    job.outputBuffer = rendering.get();
    job.outputFormat[0] = kIpeFormatFirst;
    job.outputFormat[1] = kIpeFormatSecond;
    job.inputBuffer = record->srcYuvCopyUptr;
    job.inputFormat[0] = kIpeFormatFirst;
    job.inputFormat[1] = kIpeFormatSecond;
    job.inputWidth = g.inWidth;
    job.inputHeight = g.inHeight;
    job.inputStride = g.inStride;
    job.outputWidth = outW;
    job.outputHeight = outH;
    job.outputStride = outStride;
    job.physicalId = cameraID;
    job.cameraId = cameraID;
    job.metadata = metadata;
    job.requestFlag = kRequestFlag;
    // The short circuit keeps the IPE from running without a template. Whatever code either call
    // gives, the status becomes -999.
    if (FillIpeTemplate(record, kIpeReferenceTemplate, &job) != 0 || RunOfflineIPE(record, &job) != 0) {
        LOGE("run Offline IPE Failed!");
        FailAndNotify(record, status, -999);
        return;
    }

    // Its layout; the copy stays for the closing steps from here on when a step fails.
    IpeBufferLayout layout = {};
    if (GetIpeBufferLayout(rendering.get(), outW, outH, &layout) != 0) {
        *status = -1000;
        return;
    }
    const int d = layout.stride;
    const int s = layout.sliceHeight;
    LOGI("resultYuv src(%d, %d, %d, %d) dst(%d, %d, %d, %d) tmpSrcYuv(%d,%d)", g.inWidth, g.inHeight, g.inStride,
         g.inSliceHeight, outW, outH, outStride, outSlice, d, s);
    uint16_t* seg = record->imageSegYuv;
    // Rows are written at outStride with chroma starting at outSlice, so values below the frame's
    // size would make rows or planes overlap.
    if (seg == nullptr || outStride < outW || outSlice < outH) {
        LOGE("imageSegYuv %p does not hold %d x %d at stride %d sliceheight %d", static_cast<void*>(seg), outW, outH,
             outStride, outSlice);
        *status = -995;
        return;
    }

    // 10 bits at the top of each rendered sample, at the bottom in imageSegYuv.
    const uint16_t* rendered = rendering.get();
    // Undoes the position the IPE uses: a rendered 65472 becomes 1023. The row numbers are 64-bit,
    // which carries over to the index products.
    auto storeRow = [&](int64_t segRow, int64_t renderRow) {
        for (int x = 0; x < outW; ++x) {
            seg[segRow * outStride + x] = static_cast<uint16_t>(rendered[renderRow * d + x] >> kIpeSampleShift);
        }
    };
    for (int y = 0; y < outH; ++y) {
        storeRow(y, y);
    }
    // The rendering has its chroma at its own slice height s, the segmentation image at outSlice;
    // the two may differ.
    for (int v = 0; v < outH / 2; ++v) {
        storeRow(outSlice + v, s + v);
    }

    // Dump.
    const std::string yuvName = g_dumpDir + "align1-6LiteGamma_useyuv.yuv";
    LOGI("yuvName %s", yuvName.c_str());
    // Ends the dump at the last chroma row, the same extent that was checked against the buffer's
    // size above.
    const size_t renderBytes = static_cast<size_t>(Nv12Extent(outW, outH, d, s)) * sizeof(uint16_t);
    SaveBuffer(rendered, std::min(renderBytes, static_cast<size_t>(s) * d * 3), yuvName.c_str());

    // Publication, unless the segmentation publishes or there is no dispatcher.
    const bool segmentationPublishes = faceNum >= 1 && record->xmlCfgParams.bypassCfgParams.SemanticSegBypass == 0;
    if (!segmentationPublishes && record->hasDispatchOps != 0) {
        const DispatchOpsT& ops = record->dispatchOps;
        LOGI("HUMANDEBUG handle=%p RegisterDispatcherSection=%p NotifyDispatcherSection=%p", ops.handle,
             ops.RegisterDispatcherSection, reinterpret_cast<void*>(ops.NotifyDispatcherSection));
        int inputBufferInfo = 0;
        GetIntProperty(&inputBufferInfo, "vendor.debug.orvane.inputbuffer.info");
        // Stands in for a missing buffer info, so the checks below fail on its null refYuv instead
        // of dereferencing a null pointer.
        const ORVANEDispatcherBufferInfo empty = {};
        const ORVANEDispatcherBufferInfo& info = bufferInfo != nullptr ? *bufferInfo : empty;
        const bool matches = info.refYuv != nullptr && info.refYuvWidth == outW && info.refYuvHeight == outH &&
                             static_cast<int64_t>(info.refYuvSize) >=
                                 static_cast<int64_t>(info.refYuvStride) * info.refYuvSliceHeight * 3 / 2;
        const bool holds = RefYuvHoldsFrame(&info, outW, outH);
        // The two results lead to different codes: -1000 when the address, the dimensions or the
        // total size do not match, and -995 when those match but the stride or slice height cannot
        // hold the rows.
        if (!matches || !holds) {
            LOGE("HUMANDEBUG param error refYuv=%p refYuvWidth=%d refYuvHeight=%d refYuvStride=%d refYuvByteSize=%d "
                 "dstIPEWidth=%d dstIPEHeight=%d dstIPEStride=%d dstIPESliceHeight=%d",
                 static_cast<void*>(info.refYuv), info.refYuvWidth, info.refYuvHeight, info.refYuvStride,
                 static_cast<int>(info.refYuvSize), outW, outH, outStride, outSlice);
            *status = matches ? -995 : -1000;
            DispatcherNotify(record, kRefYuvSegMaskSection, -1);
            return;
        }
        // With the debug property set to 1 the buffer is cleared first, so padding that the row
        // loops skip holds zeros when it is dumped afterwards.
        if (inputBufferInfo == 1 && memset_s(info.refYuv, info.refYuvSize, 0, info.refYuvSize) != EOK) {
            LOGE("ref8BitYuv memset_s error!");
            *status = -994;
            return;
        }
        // Reads the 10-bit samples already stored in seg, so this has to follow the storing loops.
        // The shift turns 1023 into 255 and 512 into 128.
        auto publishRow = [&](int64_t refRow, int64_t segRow) {
            unsigned char* row = info.refYuv + refRow * info.refYuvStride;
            for (int x = 0; x < outW; ++x) {
                row[x] = static_cast<unsigned char>(seg[segRow * outStride + x] >> kRefYuvShift);
            }
        };
        for (int y = 0; y < outH; ++y) {
            publishRow(y, y);
        }
        for (int v = 0; v < outH / 2; ++v) {
            publishRow(info.refYuvSliceHeight + v, outSlice + v);
        }
        // Sent after the last chroma row, because the receiver may read the buffer as soon as it
        // is told.
        DispatcherNotify(record, kRefYuvSegMaskSection, 0);
        if (inputBufferInfo == 1) {
            const std::string name = g_dumpDir + "refYuv_w_" + std::to_string(info.refYuvWidth) + "_h_" +
                                     std::to_string(info.refYuvHeight) + "_s_" + std::to_string(info.refYuvStride) +
                                     "_sh_" + std::to_string(info.refYuvSliceHeight) + ".ppm";
            WriteIPEBufToFile(reinterpret_cast<const char*>(info.refYuv), info.refYuvWidth, info.refYuvHeight,
                              info.refYuvStride, info.refYuvSliceHeight, name.c_str(), 0, 1);
        }
    }

    // The copy is done with.
    FreeSourceCopy(record);
}

// Writes an NV12 image of one byte per sample in two parts, leaving out the unused rows between
// luma and chroma. It does nothing unless the openDump property is nonzero and the lowest bit of
// enable is set.
void WriteIPEBufToFile(const char* data, int rowBytes, int height, int stride, int slice, const char* fileName,
                       int append, int enable)
{
    int openDump = 0;
    GetIntProperty(&openDump, "vendor.debug.orvane.openDump");
    if (openDump == 0 || (enable & 1) == 0) {
        return;
    }
    LOGI("fileName:%s width:%d height:%d stride:%d", fileName != nullptr ? fileName : "(null)", rowBytes, height,
         stride);
    if (data == nullptr) {
        LOGE("buf = %p", static_cast<const void*>(data));
        return;
    }
    if (height < 1) {
        return;
    }
    // The first write follows the caller's choice of append, while the second one has to append,
    // or it would replace the luma. With height 1080 and slice 1088 the file gets rows 0 to 1079
    // and then 540 rows from row 1088 on.
    WriteBufToFile(data, rowBytes, height, stride, fileName, append, 1);
    // A single row has no chroma, so the second part is left out.
    if (height >= 2) {
        WriteBufToFile(data + static_cast<int64_t>(slice) * stride, rowBytes, height / 2, stride, fileName, 1, 1);
    }
}
