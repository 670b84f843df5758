/*
 * Takes a frame from 14-bit interleaved RGB to the host's 8-bit output, with Rgb2YuvProcess
 * driving the steps in a fixed order. The GPU step fills params->yuvResult with 10-bit samples, a
 * CPU pass lifts them into a graphic buffer, RunOfflineIPE renders that buffer into a second one,
 * and another CPU pass keeps the high bytes. Both CPU passes use one band record and one row
 * numbering, luma rows first and chroma rows after them. Cache maintenance sits at each handover
 * between CPU and device, so the order of the steps matters as much as their content.
 */
#include "pipeline/output_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/neon.h"
#include "common/securec.h"
#include "drc/gamma_correct.h"
#include "filter/filter_support.h"
#include "gpu/kernel_launch.h"
#include "gpu/mat.h"
#include "gpu/opencl_handle.h"
#include "pipeline/gamma_tables.h"
#include "pipeline/ref_ipe.h"
#include "pipeline/run_checks.h"
#include "resample/rgb_to_nv12.h"

namespace {

constexpr int kOutputByteShift = 8;   // the high byte of a rendered sample
constexpr int kRowVector = 16;        // samples per step of the row helpers
constexpr int kYuvBits = 10;
constexpr int kCpuTenBitLimit = 16368;  // 0x3FF0: 14-bit samples at or above it become 1023

// Dereferences p at once, so callers test it for null first. A stride below the width would make
// neighbouring rows overlap, and a zero width or height is refused here, which lets the later row
// arithmetic assume at least one row.
bool ValidParams(const Rgb2YuvParams* p)
{
    return p->width >= 1 && p->height >= 1 && p->stride >= p->width && p->sliceHeight >= p->height &&
           p->yuvResult != nullptr && p->rgbData != nullptr;
}

// The host's output buffer holds the output geometry (an empty one fails at its IPE buffer).
bool OutputHoldsFrame(const KovraRunInfoT* runInfo, char* messageText)
{
    // WriteOutputRows steps by outStride and puts chroma at row outSliceHeight. With a smaller
    // stride rows would overwrite each other, and with a smaller slice height chroma would land on
    // luma.
    if (runInfo->outStride < runInfo->outWidth || runInfo->outSliceHeight < runInfo->outHeight) {
        LOGE("output geometry %d x %d stride %d sliceheight %d not supported", runInfo->outWidth, runInfo->outHeight,
             runInfo->outStride, runInfo->outSliceHeight);
        return false;
    }
    return CheckOutputBuffer(runInfo, messageText) == 0;
}

// The back end's two CPU passes, each over a list of rows: the luma rows, then the chroma rows.
// Memory bound, so the rows are cut into bands run on the worker pool.
enum class BackEndPass { kIpeInput, kOutput };

// One record serves both passes because a band function receives a single void pointer. The fields
// of the other pass stay null. The pointers are borrowed, so what they refer to has to outlive the
// pass.
struct BackEndBand {
    BackEndPass pass;
    const Rgb2YuvParams* params;  // kIpeInput
    const KovraRunInfoT* runInfo; // kOutput
    const IpeBufferLayout* layout;
    uint16_t* input;              // kIpeInput: the IPE input
    const uint16_t* rendered;     // kOutput: the rendering
    unsigned char* out;           // kOutput: the host's output
    int64_t begin;                // rows [begin, end) of the pass's list
    int64_t end;
};

// The 10-bit NV12 result moved to the top bits, at the IPE input buffer's own layout.
void FillIpeInputRows(const BackEndBand& band)
{
    const Rgb2YuvParams* p = band.params;
    const int width = p->width;
    const int64_t stride = p->stride;
    const int64_t inputStride = band.layout->stride;
    const int64_t height = p->height;
    for (int64_t r = band.begin; r < band.end; ++r) {
        // The source keeps its chroma directly after height rows, while the graphic buffer keeps
        // it after its own slice height. With height 1080 and slice height 1088, list row 1080 is
        // read from source row 1080 and stored at buffer row 1088. A chroma row holds interleaved
        // pairs, so it is copied with the same width as a luma row.
        const int64_t inputRow = r < height ? r : band.layout->sliceHeight + (r - height);
        ShiftRowToIpe(p->yuvResult + r * stride, band.input + inputRow * inputStride, width);
    }
}

// The rendering's high bytes at the output's layout (no chroma for a single-row output).
void WriteOutputRows(const BackEndBand& band)
{
    // Locals: stores through the byte pointer could otherwise alias the record.
    const int64_t outStride = band.runInfo->outStride;
    const int width = band.runInfo->outWidth;
    const int64_t height = band.runInfo->outHeight;
    const int64_t outSlice = band.runInfo->outSliceHeight;
    const int64_t renderStride = band.layout->stride;
    const int64_t renderSlice = band.layout->sliceHeight;
    for (int64_t r = band.begin; r < band.end; ++r) {
        const int64_t outRow = r < height ? r : outSlice + (r - height);
        // The rendering and the output have separate slice heights, so a chroma row is mapped
        // twice. With height 1080, outSlice 1088 and renderSlice 1104, list row 1082 reads
        // rendered row 1106 and writes output row 1090.
        const int64_t renderRow = r < height ? r : renderSlice + (r - height);
        HighBytesRow(band.rendered + renderRow * renderStride, band.out + outRow * outStride, width);
    }
}

// The second parameter is there for the signature shared with RunBackEndBandOnWorker; the rows to
// work on come from the record itself.
void RunBackEndBand(void* arg, int)
{
    const auto* band = static_cast<const BackEndBand*>(arg);
    if (band->pass == BackEndPass::kIpeInput) {
        FillIpeInputRows(*band);
    } else {
        WriteOutputRows(*band);
    }
}

// Differs from RunBackEndBand in asking for the big cores first. The answer to that request is
// dropped, so a refusal costs speed at most and the band still runs.
void RunBackEndBandOnWorker(void* arg, int index)
{
    (void)SetThreadAffinity(FilterThreadId(), kAffinityBigCores);
    RunBackEndBand(arg, index);
}

// The pass over rows rows of its list, in kFilterMaxBands bands (one for a small frame).
void RunBackEndPass(BackEndBand whole, int64_t rows)
{
    constexpr int64_t kRowsPerBandAtLeast = 64;
    // The threshold leaves at least 64 rows for each band. Below it the cost of handing out work
    // would weigh more, and the whole list stays in one piece.
    const int count = rows >= kFilterMaxBands * kRowsPerBandAtLeast ? kFilterMaxBands : 1;
    // The records and their pointers live on this stack frame, so the bands have to be finished
    // before this function returns.
    BackEndBand bands[kFilterMaxBands];
    void* args[kFilterMaxBands];
    for (int k = 0; k < count; ++k) {
        bands[k] = whole;
        // The end of one band is computed exactly like the begin of the next, so the bands neither
        // overlap nor leave a gap even when the division has a remainder. With 1621 rows and 4
        // bands the limits are 0, 405, 810, 1215 and 1621.
        bands[k].begin = rows * k / count;
        bands[k].end = rows * (k + 1) / count;
        args[k] = &bands[k];
    }
    // A single band runs on the calling thread, without the pool and without changing the thread's
    // affinity.
    if (count == 1) {
        RunBackEndBand(args[0], 0);
        return;
    }
    RunFilterBands(RunBackEndBandOnWorker, RunBackEndBand, args, count);
}

void FillIpeInput(const Rgb2YuvParams* p, const IpeBufferLayout& layout, uint16_t* input)
{
    BackEndBand whole = {};
    whole.pass = BackEndPass::kIpeInput;
    whole.params = p;
    whole.layout = &layout;
    whole.input = input;
    // Halving rounds down, so height 5 gives 5 luma and 2 chroma rows, and height 1 gives a luma
    // row alone. The cast comes before the addition so that the sum is formed in 64 bits.
    RunBackEndPass(whole, static_cast<int64_t>(p->height) + p->height / 2);
}

void WriteOutput(const KovraRunInfoT* runInfo, const IpeBufferLayout& layout, const uint16_t* rendered,
                 unsigned char* out)
{
    BackEndBand whole = {};
    whole.pass = BackEndPass::kOutput;
    whole.runInfo = runInfo;
    whole.layout = &layout;
    whole.rendered = rendered;
    whole.out = out;
    const int64_t height = runInfo->outHeight;
    // This count has to agree with the row numbering in WriteOutputRows, which treats rows from
    // outHeight on as chroma. An output height of 1080 gives 1620 rows.
    RunBackEndPass(whole, height + (height > 1 ? height / 2 : 0));
}

// NV12 has one and a half samples per luma position and each sample takes two bytes, which makes
// three bytes per position. Stride 1920 and slice height 1088 give 6266880 bytes.
size_t DumpBytes(const IpeBufferLayout& layout)
{
    return static_cast<size_t>(layout.sliceHeight) * static_cast<size_t>(layout.stride) * 3;
}

// Ties a CPU pointer to the OpenCL object made for it. A null mem means there is nothing to
// release, so entries start that way, and shift is the byte distance from the start of the tracked
// block to the pointer.
struct WrappedBuffer {
    const char* name;
    void* pointer;
    size_t bytes;
    cl_mem mem;
    int shift;
};

// Wraps the whole tracked block that holds the pointer.
cl_int WrapBlock(WrappedBuffer* buffer)
{
    cl_int status = CL_INVALID_VALUE;
    if (buffer->pointer == nullptr) {
        return status;
    }
    // Samples the CPU wrote may still sit in its cache; they have to reach memory before the
    // kernel reads the block.
    FlushCache(buffer->pointer);
    // The object starts shift bytes before the pointer, so the kernel must be given the same shift
    // to find the first sample again.
    buffer->shift = static_cast<int>(GetMemShift(buffer->pointer));
    ConvertToClmem(GetOpenclHandle(), static_cast<char*>(buffer->pointer) - buffer->shift, buffer->bytes,
                   &buffer->mem, &status);
    // Success without an object is turned into an error here, so the caller can rely on the status
    // alone.
    if (status == CL_SUCCESS && buffer->mem == nullptr) {
        status = CL_INVALID_MEM_OBJECT;
    }
    return status;
}

// Goes on after a failed release so that the remaining objects are still given back, and reports
// the failure at the end. Entries that were not wrapped are skipped, which lets the caller pass
// the full array after a partial setup.
bool ReleaseWrapped(WrappedBuffer* buffers, int count)
{
    bool ok = true;
    for (int i = 0; i < count; ++i) {
        if (buffers[i].mem != nullptr && ReleaseMemCl(&buffers[i].mem) != 0) {
            ok = false;
        }
        buffers[i].mem = nullptr;
    }
    return ok;
}

// Accepts only maxima of the form 2^n - 1: 16383 gives 14, while 1000 gives -1. Starting at 10
// bits keeps the shift handed to the kernel from going negative.
int BitsOfTableSize(int maxValue)
{
    for (int bits = kYuvBits; bits <= 16; ++bits) {
        if (maxValue == (1 << bits) - 1) {
            return bits;
        }
    }
    return -1;
}

FILE* OpenPrivate(const char* path)
{
    // Mode 0600 limits a newly created dump to its owner, which fopen cannot ask for. An existing
    // file is emptied but keeps the mode it has.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        // Once fdopen succeeds, fclose on the stream closes the descriptor too; when it fails the
        // descriptor still belongs to this function.
        close(fd);
    }
    return file;
}

}  // namespace

// A full-scale sample of 1023 becomes 65472. Bits pushed past bit 15 are lost in the vector path
// and in the scalar path alike, so 1024 would wrap to 0; the input has to stay within 10 bits.
void ShiftRowToIpe(const uint16_t* src, uint16_t* dst, int count)
{
    int x = 0;
    for (; x + kRowVector <= count; x += kRowVector) {
        vst1q_u16(dst + x, vshlq_n_u16(vld1q_u16(src + x), kIpeSampleShift));
        vst1q_u16(dst + x + 8, vshlq_n_u16(vld1q_u16(src + x + 8), kIpeSampleShift));
    }
    // Takes what is left after the vector steps, so nothing beyond count is read or written. A row
    // of 1925 samples has 1920 done in vectors and 5 here.
    for (; x < count; ++x) {
        dst[x] = static_cast<uint16_t>(src[x] << kIpeSampleShift);
    }
}

// The low byte is cut off, not rounded: 65472 becomes 255, and 0x80FF becomes 128 just as 0x8000
// does. The narrowing shift turns two groups of eight samples into one vector of sixteen bytes.
void HighBytesRow(const uint16_t* src, unsigned char* dst, int count)
{
    int x = 0;
    for (; x + kRowVector <= count; x += kRowVector) {
        const uint8x8_t low = vshrn_n_u16(vld1q_u16(src + x), kOutputByteShift);
        const uint8x8_t high = vshrn_n_u16(vld1q_u16(src + x + 8), kOutputByteShift);
        vst1q_u8(dst + x, vcombine_u8(low, high));
    }
    for (; x < count; ++x) {
        dst[x] = static_cast<unsigned char>(src[x] >> kOutputByteShift);
    }
}

// The two graphic buffers belong to pool pointers, so the early returns after their allocation
// give them back. What the GPU wrote to yuvResult stays there even when a later step fails.
int Rgb2YuvProcess(Rgb2YuvParams* params, StSoftIspParam* record, KovraRunInfoT* runInfo, const char* name)
{
    (void)name;
    if (params == nullptr || record == nullptr || runInfo == nullptr) {
        LOGE("invalidate input ptr");
        return -995;
    }
    // The host's output, before any GPU work.
    IBuf* outIbuf = runInfo->imageOutYuv;
    if (outIbuf == nullptr) {
        LOGE("ibuf image Dst Yuv is nullptr");
        return -995;
    }
    // A missing getAddress slot is treated like a null address, so both end in the check below.
    auto* out = static_cast<unsigned char*>(outIbuf->getAddress != nullptr ? outIbuf->getAddress(outIbuf) : nullptr);
    if (out == nullptr) {
        LOGE("pointer image Dst Yuv is nullptr");
        return -995;
    }
    if (!OutputHoldsFrame(runInfo, record->kovraStatInfo.messageText)) {
        return -995;
    }
    if (!ValidParams(params)) {
        LOGE("Rgb2YuvParams %d x %d stride %d sliceheight %d yuv %p rgb %p not supported", params->width,
             params->height, params->stride, params->sliceHeight, static_cast<void*>(params->yuvResult),
             static_cast<void*>(params->rgbData));
        return -995;
    }

    // Gamma and RGB to 10-bit NV12 on the GPU.
    LOGI("bypassHdr = %d, bypassCCM = %d", params->bypassHdr, params->bypassCCM);
    int ret = CallRgbToYuvOfflineGPU(params, runInfo);
    if (ret < 0) {
        LOGE("CallRgbToYuvOfflineGPU failed, ret = %d", ret);
        return ret;
    }

    // The IPE's graphic buffers, requested at the size they are filled with.
    PoolUniquePtr<unsigned short> ipeInput = MakeUniquePtr(params->stride, params->sliceHeight, kIpeGraphicFormat);
    PoolUniquePtr<unsigned short> ipeOutput = MakeUniquePtr(runInfo->outWidth, runInfo->outHeight, kIpeGraphicFormat);
    if (ipeInput == nullptr || ipeOutput == nullptr) {
        LOGE("Error:tmpExpRgb Malloc failed in %s\n", "Rgb2YuvProcess");
        return -1000;
    }
    IpeBufferLayout inLayout = {};
    // The allocator may choose a stride and slice height of its own, so they are read back and
    // checked before the first row is written with them.
    if (GetIpeBufferLayout(ipeInput.get(), params->width, params->height, &inLayout) != 0) {
        return -1000;
    }

    // The IPE's input.
    FillIpeInput(params, inLayout, ipeInput.get());
    SaveBuffer(ipeInput.get(), DumpBytes(inLayout), (g_dumpDir + "drcblend1-2gamma.yuv").c_str());

    // The IPE request.
    OfflineIpeParamT job = {};
    job.outputBuffer = ipeOutput.get();
    job.outputFormat[0] = kIpeFormatFirst;
    job.outputFormat[1] = kIpeFormatSecond;
    job.inputBuffer = ipeInput.get();
    job.inputFormat[0] = kIpeFormatFirst;
    job.inputFormat[1] = kIpeFormatSecond;
    job.inputWidth = params->width;
    job.inputHeight = params->height;
    job.inputStride = params->stride;
    job.outputWidth = runInfo->outWidth;
    job.outputHeight = runInfo->outHeight;
    job.outputStride = runInfo->outStride;
    // RunOfflineIPE uses physicalId to start and stop the session, while cameraId goes into its
    // log messages; both come from the same field here.
    job.physicalId = static_cast<int32_t>(runInfo->cameraID);
    job.cameraId = static_cast<int32_t>(runInfo->cameraID);
    job.metadata = runInfo->pInputSettingBuffer;
    job.requestFlag = 1;
    // The template must be in the job before the run, because the request is built from the job's
    // copy of it. A failed lookup skips the IPE and its code is returned.
    ret = FillIpeTemplate(record, kIpeBackEndTemplate, &job);
    if (ret == 0) {
        ret = RunOfflineIPE(record, &job);
    }
    if (ret != 0) {
        LOGE("run Offline IPE Failed!");
        return ret;
    }

    // The rendering's high bytes into the output.
    IpeBufferLayout outLayout = {};
    if (GetIpeBufferLayout(ipeOutput.get(), runInfo->outWidth, runInfo->outHeight, &outLayout) != 0) {
        return -1000;
    }
    LOGI("resultYuvIpeIbuf sliceheight=%d stride=%d", outLayout.sliceHeight, outLayout.stride);
    WriteOutput(runInfo, outLayout, ipeOutput.get(), out);

    // The CPU wrote the output: flush it to memory for the host.
    if (outIbuf->flushCache == nullptr || !outIbuf->flushCache(outIbuf)) {
        LOGE("imageOutYuv flushCache error\n");
        return -996;
    }

    // Dump.
    const size_t outBytes =
        static_cast<size_t>(runInfo->outSliceHeight) * static_cast<size_t>(runInfo->outStride) * 3 / 2;
    SaveBuffer(out, outBytes, (g_dumpDir + "drcblend1-2res.yuv").c_str());
    return 0;
}

// Builds the gamma in two stages, a definition from gammaIpe and then the lookup table the kernel
// reads. The error exits close the timing trace by hand, and those after the definition is ready
// release it as well, so a new exit has to do the same.
int CallRgbToYuvOfflineGPU(Rgb2YuvParams* params, KovraRunInfoT* runInfo)
{
    TimedSection section;
    TimedSectionBegin(&section, "CallRgbToYuvOfflineGPU");
    LOGI("Enter.");
    if (params == nullptr || runInfo == nullptr) {
        LOGE("invalidate input ptr");
        TimedSectionCloseTrace(&section);
        return -995;
    }
    GammaDefParam def = {};
    int ret = GammaDefInitFromRunInfo(reinterpret_cast<const int32_t*>(runInfo->gammaIpe), kTableSize,
                                      kGammaIpeOutBits, &def);
    if (ret != 0) {
        LOGE("Run GammaDefInitFromRunInfo failed.");
        TimedSectionCloseTrace(&section);
        return ret;
    }
    GammaLut lut;
    // Zeroed first because GammaUninit also runs when GammaIspInit fails, and it must not meet
    // indeterminate fields.
    if (memset_s(&lut, sizeof(lut), 0, sizeof(lut)) != EOK) {
        LOGE("memset_s return error, %s \n", "CallRgbToYuvOfflineGPU");
        GammaDefUninit(&def);
        TimedSectionCloseTrace(&section);
        return -989;
    }
    ret = GammaIspInit(&def, kRgbBits, kRgbBits, &lut);
    if (ret != 0) {
        LOGE("[HDR+] GammaIspInit return %d", ret);
        GammaUninit(&lut);
        GammaDefUninit(&def);
        TimedSectionCloseTrace(&section);
        return -999;
    }
    ret = GammaAndRgbToYuvP010Gpu(params->rgbData, params->yuvResult, lut.table, params->width, params->height,
                                  params->stride, kRgbMaxValue);
    // A successful call has waited for the queue to finish, so the kernel no longer reads the
    // table when it is released here.
    GammaUninit(&lut);
    GammaDefUninit(&def);
    if (ret != 0) {
        LOGE("GammaAndRgbToYuvP010Gpu return error, ret=%d", ret);
        TimedSectionCloseTrace(&section);
        return ret;
    }
    TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    return 0;
}

// Wraps the three buffers, runs the kernel, waits for it and makes the result visible to the CPU.
// The pointers are not tested up front: a null one fails in WrapBlock with CL_INVALID_VALUE, and
// that status is returned.
int GammaAndRgbToYuvP010Gpu(uint16_t* rgb, uint16_t* yuv, uint16_t* table, int width, int height, int stride,
                            int maxValue)
{
    OpenclHandle* handle = GetOpenclHandle();
    const int tableBits = BitsOfTableSize(maxValue);
    if (handle == nullptr || width < 1 || height < 1 || stride < width || tableBits < 0) {
        LOGE("GammaAndRgbToYuvP010Gpu invalid param width=%d height=%d stride=%d maxValue=%d", width, height, stride,
             maxValue);
        return -990;
    }
    const size_t samples = static_cast<size_t>(stride) * static_cast<size_t>(height);
    // RGB takes three 16-bit samples per pixel, hence 6 bytes; NV12 takes one and a half, hence 3.
    // The table has maxValue + 1 entries, so 16383 gives 32768 bytes.
    WrappedBuffer buffers[3] = {
        {"memRgb", rgb, samples * 6, nullptr, 0},
        {"memYuv", yuv, samples * 3, nullptr, 0},
        {"memGammaLut", table, (static_cast<size_t>(maxValue) + 1) * sizeof(uint16_t), nullptr, 0},
    };
    for (WrappedBuffer& buffer : buffers) {
        const cl_int status = WrapBlock(&buffer);
        if (status != CL_SUCCESS) {
            LOGE("[GPU]: convert %s error. status = %d \n", buffer.name, status);
            ReleaseWrapped(buffers, 3);
            return status;
        }
    }
    WrappedBuffer& memRgb = buffers[0];
    WrappedBuffer& memYuv = buffers[1];
    WrappedBuffer& memLut = buffers[2];
    // A frame of 4096 x 3072 gives 512 x 1536 work items. The lower bound keeps a frame narrower
    // than 8 pixels or a single row from producing an empty range.
    size_t global[2] = {static_cast<size_t>(std::max(width >> 3, 1)), static_cast<size_t>(std::max(height >> 1, 1))};
    size_t local[2] = {16, 16};
    // The arguments are positional: the objects go in as YUV, RGB, table, and their shifts follow
    // in that same order. For maxValue 16383 the last argument is 14 - 10 = 4.
    int ret = RunKernel(handle, "Rgb2YuvP010GPU", 2, global, local, false, memYuv.mem, memRgb.mem, memLut.mem, width,
                        height, height, stride, stride, memYuv.shift, memRgb.shift, memLut.shift, maxValue,
                        tableBits - kYuvBits);
    // The order of the chain matters. RunKernel may return before the work is done, so the queue
    // is finished first, and the CPU's cached view of yuv is dropped after that; the other way
    // round, the CPU could still read old samples.
    if (ret != 0) {
        LOGE("Run GammaAndRgbToYuvP010Gpu fail.");
    } else if (clFinish(handle->cmdQueueGPU) != CL_SUCCESS) {
        LOGE("GammaAndRgbToYuvP010Gpu clFinish fail.");
        ret = -990;
    } else if (!InvalidateCache(yuv)) {
        LOGE("GammaAndRgbToYuvP010Gpu InvalidateCache fail.");
        ret = -990;
    }
    // These are copies of the records, so releasing them leaves the old handles in buffers. That
    // array must not be passed to ReleaseWrapped again afterwards.
    WrappedBuffer ordered[3] = {memYuv, memRgb, memLut};
    const bool released = ReleaseWrapped(ordered, 3);
    if (ret != 0) {
        if (!released) {
            LOGE("Run GammaAndRgbToYuvP010Gpu ReleaseMemCl fail.");
        }
        return -990;
    }
    if (!released) {
        LOGE("GammaAndRgbToYuvP010Gpu ReleaseMemCl fail.");
        return -990;
    }
    return 0;
}

// Works in place: on return rgbData holds gamma-corrected 10-bit samples, not the linear input. A
// caller that still needs the linear RGB has to keep its own copy.
int CallRgbToYuvOffline(Rgb2YuvParams* params, KovraRunInfoT* runInfo)
{
    LOGI("Enter.");
    if (params == nullptr || runInfo == nullptr || !ValidParams(params)) {
        LOGE("invalidate input ptr");
        return -995;
    }
    TimedSection section;
    TimedSectionBegin(&section, "CallRgbToYuvOffline");
    GammaDefParam def = {};
    int ret = GammaDefInitFromRunInfo(reinterpret_cast<const int32_t*>(runInfo->gammaIpe), kTableSize,
                                      kGammaIpeOutBits, &def);
    if (ret != 0) {
        LOGE("Run GammaDefInitFromRunInfo failed.");
        TimedSectionCloseTrace(&section);
        return ret;
    }
    uint16_t* rgb = params->rgbData;
    const int rowSamples = params->width * 3;
    // Rows are a stride apart but only width pixels are processed, so the padding is left alone.
    // The 64-bit step keeps y * rowStep from overflowing on large frames.
    const int64_t rowStep = static_cast<int64_t>(params->stride) * 3;
    ret = GammaCorrectIsp(&def, rgb, rgb, rowSamples, params->height, static_cast<int>(rowStep), kRgbBits);
    for (int y = 0; y < params->height; ++y) {
        uint16_t* row = rgb + y * rowStep;
        for (int x = 0; x < rowSamples; ++x) {
            // Dividing by 16 takes 14 bits to 10: 16367 gives 1022 and 16368 gives 1023. The limit
            // matters for samples above 16383, which would otherwise exceed 1023.
            row[x] = static_cast<uint16_t>(row[x] < kCpuTenBitLimit ? row[x] / 16 : 1023);
        }
    }
    save_uint16_rgb_ppm((g_dumpDir + "rgbtoyuv1-2DrcResGamma.ppm").c_str(), rgb, params->width, params->height,
                        params->stride, kYuvBits, false);
    const int converted = RgbToNV1210(rgb, params->yuvResult, params->width, params->height, params->stride);
    GammaDefUninit(&def);
    TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    return ret != 0 ? ret : converted;
}

int CallRgbToYuvCPipe(Rgb2YuvParams* params, const char* path)
{
    LOGI("Enter.");
    if (params == nullptr || path == nullptr) {
        LOGE("invalidate input ptr");
        return -995;
    }
    // Width and stride count pixels of three 16-bit samples, so both are multiplied by 6 to get
    // bytes.
    WriteBufToFile(params->rgbData, params->width * 6, params->height, params->stride * 6, path, 0, 1);
    remove(path);
    remove((g_dumpDir + "cpipe_result").c_str());
    LOGI("Exit.");
    return 0;
}

int CallRaw2RgbCPipe()
{
    LOGI("Enter %s.", __FUNCTION__);
    LOGI("Success to load RGB444.ppm.\n");
    LOGI("Exit: %s.", __FUNCTION__);
    return 0;
}

void SaveUint16PpmRgb(const char* path, const uint16_t* rgb, int width, int height, int stride, int bits)
{
    if (path == nullptr || rgb == nullptr || width < 1 || height < 1 || stride < width || bits < 8 || bits > 16) {
        return;
    }
    FILE* file = OpenPrivate(path);
    if (file == nullptr) {
        return;
    }
    const int64_t bytes = static_cast<int64_t>(width) * height * 3;
    // The allocator takes its size as an int, so a larger image is refused instead of having its
    // size truncated. The file is already open and emptied by then, so this exit leaves it empty.
    auto* pixels = bytes <= INT_MAX ? static_cast<unsigned char*>(MallocWithTag(static_cast<int>(bytes),
                                                                                "SaveUint16PpmRgb"))
                                    : nullptr;
    if (pixels == nullptr) {
        fclose(file);
        return;
    }
    // Brings the declared depth down to 8 bits: 14 bits shift by 6, so 16383 becomes 255.
    const int shift = bits - 8;
    for (int y = 0; y < height; ++y) {
        const uint16_t* row = rgb + static_cast<int64_t>(y) * stride * 3;
        unsigned char* dst = pixels + static_cast<int64_t>(y) * width * 3;
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                // Index 2 - c reverses the three channels. The clamp covers samples above the
                // declared depth: at 10 bits a sample of 2000 shifts to 500 and is stored as 255
                // instead of wrapping.
                dst[3 * x + c] = static_cast<unsigned char>(std::min(row[3 * x + 2 - c] >> shift, 255));
            }
        }
    }
    // A maximum of 255 in a P6 header means one byte per channel, and the rows follow without
    // padding, which is why pixels was packed by width and not by stride.
    fprintf(file, "P6\n%d %d\n255\n", width, height);
    fwrite(pixels, 1, static_cast<size_t>(bytes), file);
    fclose(file);
    FreeWithTag(pixels, "SaveUint16PpmRgb");
}
