/*
 * Reduces the full-size fused planes with a chain of OpenCL kernels: half-size colours, half-size
 * luma, the shifted luma imgYD4, then quarter-size copies of colours and lumas. With fusion on,
 * the chain stops once so that the CPU can average a saturation plane and derive vWeight for the
 * next kernel. Launched kernels may still be running, so the queue has to be finished before a CPU
 * read, a release or a free. One handle structure carries the views through the stages, and a
 * failure skips the stages left but still runs the common clean-up.
 */
#include "drc/aidrc_input.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/neon.h"
#include "common/securec.h"
#include "drc/drc_frame_param.h"
#include "gpu/kernel_launch.h"
#include "gpu/mat.h"

namespace {

constexpr int kLumaWeightR = 153;
constexpr int kLumaWeightG = 301;
constexpr int kLumaWeightB = 58;
constexpr int kCcmWords = 16;  // nine Q10 words, then zeros
// Null in normal running. A kernel name here makes launches of that kernel return
// CL_INVALID_KERNEL without reaching the GPU.
const char* g_faultKernel = nullptr;

size_t Align64(int v)
{
    return (static_cast<size_t>(v) + 63) & ~static_cast<size_t>(63);
}

size_t RoundUp(size_t v, size_t m)
{
    return (v + m - 1) / m * m;
}

int Launch(OpenclHandle* handle, const char* name, const size_t* global, const size_t* local, const KernelArg* args,
           unsigned count)
{
    if (g_faultKernel != nullptr && strcmp(g_faultKernel, name) == 0) {
        return CL_INVALID_KERNEL;
    }
    NDRangeInfo ndr = {2, false, false, nullptr, global, local};
    return Call(handle, name, &ndr, args, count);
}

template <typename... Args>
int LaunchArgs(OpenclHandle* handle, const char* name, const size_t* global, const size_t* local, Args... args)
{
    const KernelArg list[] = {MakeKernelArg(args)...};
    return Launch(handle, name, global, local, list, sizeof...(Args));
}

// One plane of the stage with its OpenCL view.
struct ClPlane {
    void* host;
    cl_mem mem;
    // Bytes from the pool block's start to host. The view begins at the block's start, so kernels
    // get this offset next to the view to find the plane.
    int offset;
};

// Has to be zeroed before use: the clean-up releases whichever views aren't null, and a set-up
// that stops early leaves the later ones untouched.
struct GetInputImgGpuHandle {
    ClPlane rgb, r, g, b, gray, yd4, vLow, sat, rgbD16[3], yd16, grayD16;
    cl_mem clccm;
    int32_t ccm[kCcmWords];
    int width, height, stride, shift8;
    int wr, wg, wb;
    int maxValueThDark;
};

// Halves both dimensions, so the output has a quarter of the samples. One work item stands for
// eight output columns: a 1000 x 750 source gives dw 500, dh 375, items 63 and a global range of
// 64 x 376. The unrounded items and dh go along as the last two arguments. A null maxValue leaves
// that argument out, so it must match the kernel named.
int MeanX4(const char* name, cl_mem src, cl_mem dst, int srcOffset, int dstOffset, int srcWidth, int srcHeight,
           int srcStride, int dstStride, const int* maxValue, OpenclHandle* handle)
{
    if (handle == nullptr) {
        LOGE("Invalidate pGpuHandle");
        return -30;
    }
    const int dw = srcWidth / 2;
    const int dh = srcHeight / 2;
    const int items = (dw + 7) / 8;
    // The global range is rounded to multiples of the 2 x 4 work group, as OpenCL demands for
    // uniform groups. The lower bound of 1 keeps a tiny image from giving an empty range.
    size_t global[2] = {RoundUp(static_cast<size_t>(std::max(items, 1)), 2),
                        RoundUp(static_cast<size_t>(std::max(dh, 1)), 4)};
    size_t local[2] = {2, 4};
    int ret;
    if (g_faultKernel != nullptr && strcmp(g_faultKernel, name) == 0) {
        ret = CL_INVALID_KERNEL;
    } else if (maxValue != nullptr) {
        ret = RunKernel(handle, name, 2, global, local, false, src, dst, srcOffset, dstOffset, srcWidth, srcHeight,
                        srcStride, dw, dh, dstStride, *maxValue, items, dh);
    } else {
        ret = RunKernel(handle, name, 2, global, local, false, src, dst, srcOffset, dstOffset, srcWidth, srcHeight,
                        srcStride, dw, dh, dstStride, items, dh);
    }
    if (ret != 0) {
        LOGE("[GPU]: Failed to excute %s, status = %d\n", name, ret);
    }
    return ret;
}

// The pool view of a plane; flushes the CPU cache first when asked.
int WrapPlane(OpenclHandle* handle, ClPlane* plane, size_t bytes, bool flush, const char* member, bool shortLine)
{
    cl_int status = CL_SUCCESS;
    if (plane->host == nullptr) {
        status = -30;
    } else if (flush && !FlushCache(plane->host)) {
        // Without the flush, dirty CPU cache lines could hide input from the GPU or later
        // overwrite a kernel's output, so the view isn't made.
        status = -38;
    } else {
        plane->offset = static_cast<int>(GetMemShift(plane->host));
        char* base = static_cast<char*>(plane->host) - plane->offset;
        cl_int ret = ConvertToClmem(handle, base, bytes, &plane->mem, &status);
        if (status == CL_SUCCESS && ret != CL_SUCCESS) {
            status = ret;
        }
        if (status == CL_SUCCESS && plane->mem == nullptr) {
            status = CL_INVALID_MEM_OBJECT;
        }
    }
    if (status != CL_SUCCESS) {
        if (shortLine) {
            LOGE("[GPU]: convert %s error. status = %d \n", member, status);
        } else {
            LOGE("[GPU]:%s(), LINE:%d, convert %s error. status = %d", "GetInputImgGpuInit", __LINE__, member, status);
        }
    }
    return status;
}

// Fills the handle from drcMem and makes the views, stopping at the first that fails. It releases
// nothing itself: views already made stay in h, and the caller has to run GetInputImgGpuUninit
// even after a failure.
int GetInputImgGpuInit(GetInputImgGpuHandle* h, DrcMem* drcMem, DrcFrameParam* pHdr, OpenclHandle* handle,
                       uint16_t* sat, uint16_t* vLow, int width, int height, int stride, int bitWidth,
                       int maxValueThDark)
{
    if (drcMem == nullptr || pHdr == nullptr || handle == nullptr) {
        LOGE("INVALID PARAMETER");
        return -995;
    }
    const int hh = height / 2;
    const int qh = height / 4;
    // Two bytes per sample over the padded pitch: for 4000 x 3000 a half plane takes 2 * 2048 *
    // 1500 = 6144000 bytes and a quarter plane 2 * 1024 * 750 = 1536000.
    const size_t halfBytes = 2 * Align64(width / 2) * static_cast<size_t>(hh);
    const size_t quarterBytes = 2 * Align64(width / 4) * static_cast<size_t>(qh);
    h->rgb.host = drcMem->rgbData;
    h->r.host = drcMem->rData;
    h->g.host = drcMem->gData;
    h->b.host = drcMem->bData;
    h->gray.host = drcMem->imgGray;
    h->yd4.host = drcMem->imgYD4;
    h->vLow.host = vLow;
    h->sat.host = sat;
    for (int c = 0; c < 3; ++c) {
        h->rgbD16[c].host = drcMem->imgRGBDarkD16[c];
    }
    h->yd16.host = drcMem->imgYd16;
    h->grayD16.host = drcMem->imgGrayDarkD16;
    h->width = width;
    h->height = height;
    h->stride = stride;
    h->shift8 = bitWidth - 8;
    h->wr = kLumaWeightR;
    h->wg = kLumaWeightG;
    h->wb = kLumaWeightB;
    h->maxValueThDark = maxValueThDark;
    // Refused when pHdr->ccm is larger than the 16 words; words it doesn't fill stay zero from the
    // caller's memset_s.
    if (memcpy_s(h->ccm, sizeof(h->ccm), pHdr->ccm, sizeof(pHdr->ccm)) != EOK) {
        LOGE("memcpy_s failed");
        return -989;
    }
    struct Wrap {
        ClPlane* plane;
        size_t bytes;
        bool flush;
        const char* member;
        bool shortLine;
    };
    // The flush column is false for g and b, which lie in r's block, and for vLow and sat, scratch
    // planes with no input in them. The colour input counts 6 bytes a pixel: three planes of
    // 16-bit samples.
    const Wrap wraps[] = {
        {&h->rgb, 6 * static_cast<size_t>(stride) * static_cast<size_t>(height), true, "handle->clRgbData", true},
        {&h->r, halfBytes, true, "handle->clRData", true},
        {&h->g, halfBytes, false, "handle->clGData", false},
        {&h->b, halfBytes, false, "handle->clBData", false},
        {&h->gray, halfBytes, true, "handle->clImgGray", true},
        {&h->yd4, halfBytes, true, "handle->clImgYD4", true},
        {&h->vLow, halfBytes, false, "handle->clImgVLow", false},
        {&h->sat, halfBytes, false, "handle->clSaturation", false},
        {&h->rgbD16[0], quarterBytes, true, "handle->clImgRGBDarkD16[0]", true},
        {&h->rgbD16[1], quarterBytes, false, "handle->clImgRGBDarkD16[1]", false},
        {&h->rgbD16[2], quarterBytes, false, "handle->clImgRGBDarkD16[2]", false},
        {&h->yd16, quarterBytes, true, "handle->clImgYd16", true},
        {&h->grayD16, quarterBytes, true, "handle->clImgGrayDarkD16", true},
    };
    for (const Wrap& w : wraps) {
        const int status = WrapPlane(handle, w.plane, w.bytes, w.flush, w.member, w.shortLine);
        if (status != CL_SUCCESS) {
            return status;
        }
    }
    cl_int status = CL_SUCCESS;
    // CL_MEM_COPY_HOST_PTR copies the matrix at creation, so later changes to h->ccm don't reach
    // the kernels.
    h->clccm = CreatClBuffer(handle->context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, sizeof(h->ccm), h->ccm,
                             &status);
    if (h->clccm == nullptr || status != CL_SUCCESS) {
        LOGE("[GPU]: clCreateBuffer clccm error. status = %d \n", status);
        return status != CL_SUCCESS ? status : CL_INVALID_MEM_OBJECT;
    }
    return 0;
}

// Finish, invalidate the outputs, release every view: 0 or -990.
int GetInputImgGpuUninit(GetInputImgGpuHandle* h, OpenclHandle* handle)
{
    // Failures are collected and not returned at once, so one bad step can't keep the remaining
    // views from being released.
    bool failed = false;
    if (handle != nullptr) {
        // Comes before the invalidation and the releases: while kernels still run, the CPU could
        // cache unfinished output again, and the caller frees memory they use soon after.
        const cl_int finish = clFinish(handle->cmdQueueGPU);
        if (finish != CL_SUCCESS) {
            LOGE("clFinish return error. finshStatus =%d", finish);
            failed = true;
        }
    }
    // Drops the CPU's cached copies of the outputs, so later CPU reads fetch what the GPU wrote.
    const bool flagCache = InvalidateCache(h->yd4.host) &&
                           InvalidateCachePtr(h->gray.host, h->yd16.host, h->grayD16.host, h->rgbD16[0].host);
    if (!flagCache) {
        LOGE("InvalidateCache error. flagCache =%d", flagCache ? 1 : 0);
        failed = true;
    }
    int uninitStatus = 0;
    if (h->rgb.mem != nullptr) {
        uninitStatus = ReleaseClMem(&h->rgb.mem);
    }
    cl_mem* rest[] = {&h->r.mem, &h->g.mem, &h->b.mem, &h->gray.mem, &h->yd4.mem, &h->vLow.mem, &h->sat.mem,
                      &h->clccm, &h->rgbD16[0].mem, &h->rgbD16[1].mem, &h->rgbD16[2].mem, &h->yd16.mem,
                      &h->grayD16.mem};
    for (cl_mem* mem : rest) {
        // Views never made need no release (a failed set-up stops early).
        if (*mem != nullptr) {
            const int status = ReleaseMemCl(mem);
            if (status != 0) {
                uninitStatus = status;
            }
        }
    }
    if (uninitStatus != 0) {
        LOGE("GetInputImgGpuUninit return error. uninitStatus =%d", uninitStatus);
        failed = true;
    }
    return failed ? -990 : 0;
}

void DumpHalf(const uint16_t* plane, int hw, int hh, int halfStride, const char* name)
{
    WriteBufToFile(plane, 2 * hw, hh, 2 * halfStride, (g_dumpDir + name).c_str(), 0, 1);
}

}  // namespace

void SetAidrcInputLaunchFaultForTest(const char* kernelName)
{
    // The pointer is kept, not the text, so the string has to outlive the runs it should affect;
    // null switches the fault off.
    g_faultKernel = kernelName;
}

// Passes the limit by address, which makes MeanX4 add it to the kernel's arguments. After a return
// of 0, dst may be read by the CPU only once the queue is finished and the cache invalidated.
int MeanDownSampleX4MinU16(cl_mem src, cl_mem dst, int srcOffset, int dstOffset, int srcWidth, int srcHeight,
                           int srcStride, int dstStride, int maxValue, OpenclHandle* pGpuHandle)
{
    return MeanX4("clMeanDownSampleX4MinU16", src, dst, srcOffset, dstOffset, srcWidth, srcHeight, srcStride,
                  dstStride, &maxValue, pGpuHandle);
}

int MeanDownSampleX4U16(cl_mem src, cl_mem dst, int srcOffset, int dstOffset, int srcWidth, int srcHeight,
                        int srcStride, int dstStride, OpenclHandle* pGpuHandle)
{
    return MeanX4("clMeanDownSampleX4U16", src, dst, srcOffset, dstOffset, srcWidth, srcHeight, srcStride,
                  dstStride, nullptr, pGpuHandle);
}

// Integer mean, rounded down, of the first width samples of each row; the padding up to stride is
// left out. A sum of 1000 over 300 samples gives 3. Null or empty input gives 0.
int SaturationMean(const uint16_t* plane, int width, int height, int stride)
{
    if (plane == nullptr || width < 1 || height < 1) {
        return 0;
    }
    uint64_t sum = 0;
    for (int y = 0; y < height; ++y) {
        const uint16_t* row = plane + static_cast<size_t>(y) * stride;
        int x = 0;
        if (width >= 16) {
            // Each lane adds at most 255 a step: 32-bit lanes hold any row.
            uint32x4_t acc = vdupq_n_u32(0);
            for (; x + 16 <= width; x += 16) {
                const uint16x8_t a = vld1q_u16(row + x);
                const uint16x8_t b = vld1q_u16(row + x + 8);
                // a + b is a 16-bit sum, so it needs small samples; the pairwise add then widens
                // it, and each of the four lanes takes in four of the sixteen samples.
                acc = vpadalq_u16(acc, vaddq_u16(a, b));
            }
            sum += vaddvq_u32(acc);
        }
        for (; x < width; ++x) {
            sum += row[x];
        }
    }
    return static_cast<int>(sum / (static_cast<uint64_t>(width) * static_cast<uint64_t>(height)));
}

// Linear interpolation between two points, held flat outside them. With lo 20, hi 60, wA 80 and wB
// 40, an average of 30 gives 40 + (60 - 30) * (80 - 40) / (60 - 20) = 70; an average of 10 is
// raised to 20 and gives 80.
int CalcVWeight(int sAvg, float sAvgLow, float sAvgHigh, float vWeightAtLow, float vWeightAtHigh)
{
    const int lo = static_cast<int>(static_cast<double>(sAvgLow) + 0.5);
    const int hi = static_cast<int>(static_cast<double>(sAvgHigh) + 0.5);
    const int wA = static_cast<int>(static_cast<double>(vWeightAtLow) + 0.5);
    const int wB = static_cast<int>(static_cast<double>(vWeightAtHigh) + 0.5);
    // Equal limits would divide by zero below. The test comes after rounding, so 20.1 and 20.3
    // count as equal too.
    if (hi == lo) {
        return wA;
    }
    // Taking the smaller and the larger of the two keeps the clamp valid when the limits come in
    // falling order.
    const int s = std::min(std::max(sAvg, std::min(lo, hi)), std::max(lo, hi));
    // The product is formed in 64 bits so that large settings can't overflow it.
    return static_cast<int>(wB + static_cast<int64_t>(hi - s) * (wA - wB) / (hi - lo));
}

// Returns 0, -995 without parameters or an OpenCL handle, -1000 for a failed allocation, -989 if
// the handle can't be cleared, and -990 for whatever goes wrong on the GPU side, set-up included.
// The early returns leave drcMem as it was; from the vLow allocation on, control reaches the end,
// where rData is freed on success and failure alike.
int GetInputImgForAidrcGPU(DrcMem* drcMem, DrcFrameParam* pHdr, ST_FUNC_ENABLE /*funcEnable*/, int width,
                           int height, int stride, int bitWidth, int /*maxValueThDark*/, int bitWidthDark,
                           TAG_DRC_PARAM* param)
{
    LOGI("[HDR+] enter %s \n", __FUNCTION__);
    if (param == nullptr || param->aidrcConfig == nullptr) {
        LOGE("INVALID PARAMETER.\n");
        return -995;
    }
    const bool fusion = param->aidrcConfig->isInputGrayImgYVFusion == 1;
    LOGI("support isInputGrayImgYVFusion = %d", param->aidrcConfig->isInputGrayImgYVFusion);
    int dumpFlag = 0;
    GetDebugFlag(&dumpFlag, "vendor.AIDRC.GetInputImg.dumpimg");
    const bool dump = dumpFlag == 1;
    const int hw = width / 2;
    const int hh = height / 2;
    const int halfStride = static_cast<int>(Align64(hw));
    const int qw = width / 4;
    const int qh = height / 4;
    const int qStride = static_cast<int>(Align64(qw));
    const size_t halfSamples = static_cast<size_t>(halfStride) * static_cast<size_t>(hh);

    PoolUniquePtr<uint16_t> sat = MakeUniquePtr<uint16_t>(halfSamples);
    if (sat == nullptr) {
        LOGE("malloc failed! ");
        return -1000;
    }
    OpenclHandle* handle = GetOpenclHandle();
    if (handle == nullptr) {
        LOGE("INVALID PARAMETER.\n");
        return -995;
    }
    GetInputImgGpuHandle h;
    if (memset_s(&h, sizeof(h), 0, sizeof(h)) != EOK) {
        LOGE("memcpy_s failed");
        return -989;
    }
    PoolUniquePtr<uint16_t> vLow = MakeUniquePtr<uint16_t>(halfSamples);
    int ret = 0;
    bool failed = false;
    // No return here: the common end still has to free the rData block.
    if (vLow == nullptr) {
        LOGE("melloc failed\n");
        ret = -1000;
        failed = true;
    }
    const int maxValue = param->maxValueThDark;
    // Direction and distance between the two bit widths: 14 against 12 gives shiftUp 1 and shift
    // 2, 12 against 14 gives 0 and 2.
    const int shiftUp = bitWidth > bitWidthDark ? 1 : 0;
    // A shift of 31 or more empties every sample either way.
    const int shift = std::min(std::abs(bitWidth - bitWidthDark), 31);
    // 14 bits give 16383; a width outside 1 to 16 falls back to the largest 16-bit value.
    const int outMax = bitWidth >= 1 && bitWidth <= 16 ? (1 << bitWidth) - 1 : 65535;
    const int lumaItems = (hw + 3) / 4;
    auto fail = [&](int status) {
        (void)status;
        failed = true;
        ret = -990;
    };
    if (!failed) {
        const int status =
            GetInputImgGpuInit(&h, drcMem, pHdr, handle, sat.get(), vLow.get(), width, height, stride, bitWidth,
                               maxValue);
        if (status != 0) {
            LOGE("GetInputImgGpuInit failed, status = %d", status);
            fail(status);
        }
    }
    if (!failed) {
        const int items = (width + 3) / 4;
        const size_t global[2] = {static_cast<size_t>(items), static_cast<size_t>(hh)};
        const size_t local[2] = {2, 4};
        const int status = LaunchArgs(handle, "clMeanDownSampleRGB", global, local, h.rgb.mem, h.r.mem, h.g.mem,
                                      h.b.mem, h.rgb.offset, h.r.offset, h.g.offset, h.b.offset, width, height,
                                      stride, hw, hh, halfStride, items, hh);
        if (status != 0) {
            LOGE("[GPU]: Failed to excute clMeanDownSampleRGB, status = %d", status);
            LOGE("MeanDownSampleRGBDarkProcess return error. status =%d", status);
            fail(status);
        } else if (dump) {
            // The wait is paid only for a dump, since the CPU then reads rData; in normal runs the
            // next kernel is launched straight behind this one.
            const cl_int finish = clFinish(handle->cmdQueueGPU);
            if (finish != CL_SUCCESS) {
                LOGE("clFinish return error. status =%d", finish);
                fail(finish);
            } else if (!InvalidateCache(drcMem->rData)) {
                LOGE("InvalidateCache error. flagCache =%d", 0);
                fail(-1);
            } else {
                DumpHalf(drcMem->rData, hw, hh, halfStride, "drc1-3get_imgRedD4_data_op.dat");
            }
        }
    }
    if (!failed) {
        const size_t global[2] = {static_cast<size_t>(lumaItems), static_cast<size_t>(hh)};
        int status;
        // The fusion kernel gets the gray, saturation and vLow planes. The light variant gets gray
        // alone, so on that path nothing may read sat or vLow.
        if (fusion) {
            const size_t local[2] = {2, 16};
            status = LaunchArgs(handle, "clRgb2Luma", global, local, h.r.mem, h.g.mem, h.b.mem, h.gray.mem,
                                h.sat.mem, h.vLow.mem, h.clccm, h.r.offset, h.g.offset, h.b.offset, h.gray.offset,
                                h.sat.offset, h.vLow.offset, hw, hh, halfStride, maxValue, h.shift8, h.wr, h.wg,
                                h.wb, lumaItems, hh);
            if (status != 0) {
                LOGE("[GPU]: Failed to excute clRgb2Luma, status = %d\n", status);
            }
        } else {
            status = LaunchArgs(handle, "clRgb2lumaLight", global, static_cast<const size_t*>(nullptr), h.r.mem,
                                h.g.mem, h.b.mem, h.gray.mem, h.clccm, h.r.offset, h.g.offset, h.b.offset,
                                h.gray.offset, hw, hh, halfStride, stride, maxValue, h.shift8, h.wr, h.wg, h.wb,
                                lumaItems, hh);
            if (status != 0) {
                LOGE("[GPU]: Failed to excute clRgb2lumaLight, status = %d", status);
            }
        }
        // Without the luma the network would run on the previous request's planes.
        if (status != 0) {
            fail(status);
        }
    }
    // Without fusion both stay 0, and those zeros are what pHdr and the statistics receive.
    int sAvg = 0;
    int vWeight = 0;
    if (!failed && fusion) {
        // The next kernel takes vWeight as a plain argument, so the CPU must have the finished
        // saturation plane before that launch. This is the one wait in mid-chain that isn't there
        // for a dump.
        const cl_int finish = clFinish(handle->cmdQueueGPU);
        if (finish != CL_SUCCESS) {
            LOGE("clFinish return error. status =%d", finish);
            fail(finish);
        } else if (!InvalidateCache(sat.get())) {
            LOGE("InvalidateCache error. flagCache =%d", 0);
            fail(-1);
        } else {
            const GtmCfgParams& gtm = pHdr->gtm;
            sAvg = SaturationMean(sat.get(), hw, hh, halfStride);
            vWeight = CalcVWeight(sAvg, gtm.v[kGtmSAvgLow], gtm.v[kGtmSAvgHigh], gtm.v[kGtmVWeightAtLow],
                                  gtm.v[kGtmVWeightAtHigh]);
            if (!FlushCache(sat.get())) {
                LOGE("FlushCache error. flagCache =%d", 0);
                fail(-1);
            }
        }
    }
    // vWeight is published only if nothing has failed so far, and before the kernel that uses it
    // is launched. aidrcStatInfo is optional.
    if (!failed) {
        pHdr->vWeight = vWeight;
        if (pHdr->aidrcStatInfo != nullptr) {
            StoreAidrcStatWord(pHdr->aidrcStatInfo, kAidrcStatSAvg, static_cast<int32_t>(sAvg));
            StoreAidrcStatWord(pHdr->aidrcStatInfo, kAidrcStatVWeight, static_cast<int32_t>(vWeight));
        }
        LOGI("sAvg = %d, vWeight = %d", sAvg, vWeight);
        const size_t global[2] = {static_cast<size_t>(lumaItems), static_cast<size_t>(hh)};
        int status;
        if (fusion) {
            const size_t local[2] = {2, 16};
            status = LaunchArgs(handle, "clyvFusionShift", global, local, h.gray.mem, h.vLow.mem, h.yd4.mem,
                                h.gray.offset, h.vLow.offset, h.yd4.offset, hw, hh, halfStride, vWeight, maxValue,
                                shiftUp, shift, outMax, lumaItems, hh);
        } else {
            // Rounded as in MeanX4 to fit the 2 x 4 group: lumaItems 251 and hh 375 become 252 and
            // 376, while the true counts go along as the last arguments.
            const size_t lightGlobal[2] = {RoundUp(static_cast<size_t>(std::max(lumaItems, 1)), 2),
                                           RoundUp(static_cast<size_t>(std::max(hh, 1)), 4)};
            const size_t local[2] = {2, 4};
            status = LaunchArgs(handle, "clYvFusionShiftLight", lightGlobal, local, h.gray.mem, h.yd4.mem,
                                h.gray.offset, h.yd4.offset, hw, hh, halfStride, vWeight, maxValue, shiftUp, shift,
                                outMax, lumaItems, hh);
        }
        if (status != 0) {
            LOGE("[GPU]: Failed to excute clyvFusion, status = %d\n", status);
            LOGE("Rgb2GrayDarkV2GpuProcess return error. status =%d", status);
            fail(status);
        }
    }
    if (!failed && dump) {
        const int rowBytes = 6 * width;
        WriteBufToFile(drcMem->rgbData, rowBytes, height, 6 * stride,
                       (g_dumpDir + "drc1-3get_img_rgb_data_in.dat").c_str(), 0, 1);
        if (drcMem->rgbDataDGain != nullptr) {
            WriteBufToFile(drcMem->rgbDataDGain, rowBytes, height, 6 * stride,
                           (g_dumpDir + "drc1-3get_img_rgbDataDGain_in.dat").c_str(), 0, 1);
        }
        const size_t plane = static_cast<size_t>(stride) * static_cast<size_t>(height);
        SaveUint16RgbPpm((g_dumpDir + "drc1-3rgb_hdr_input.ppm").c_str(), drcMem->rgbData, drcMem->rgbData + plane,
                         drcMem->rgbData + 2 * plane, width, height, stride, 16);
    }
    if (!failed) {
        ScopedTimedSection section("MeanDownSample", __FUNCTION__, __LINE__);
        // Colour planes use the variant with the maxValue limit, the two lumas further down the
        // plain mean. Each loop stops at its first failure.
        const ClPlane* colours[3] = {&h.r, &h.g, &h.b};
        for (int k = 0; k < 3 && !failed; ++k) {
            // imgRGBDarkD16 runs B, G, R.
            const int status =
                MeanDownSampleX4MinU16(colours[k]->mem, h.rgbD16[2 - k].mem, colours[k]->offset,
                                       h.rgbD16[2 - k].offset, hw, hh, halfStride, qStride, maxValue, handle);
            if (status != 0) {
                LOGE("MeanDownSampleX4MinU16 return error. status =%d", status);
                fail(status);
            }
        }
        const ClPlane* froms[2] = {&h.yd4, &h.gray};
        const ClPlane* tos[2] = {&h.yd16, &h.grayD16};
        for (int k = 0; k < 2 && !failed; ++k) {
            const int status = MeanDownSampleX4U16(froms[k]->mem, tos[k]->mem, froms[k]->offset, tos[k]->offset, hw,
                                                   hh, halfStride, qStride, handle);
            if (status != 0) {
                LOGE("MeanDownSampleX4U16 return error. status =%d", status);
                fail(status);
            }
        }
    }
    if (!failed && dump) {
        if (clFinish(handle->cmdQueueGPU) == CL_SUCCESS &&
            InvalidateCachePtr(drcMem->imgYd16, drcMem->imgGrayDarkD16, drcMem->imgYD4)) {
            const struct {
                const uint16_t* plane;
                const char* name;
            } quarters[] = {{drcMem->imgYd16, "drc1-6getimg_img_y_d16_out.yuv"},
                            {drcMem->imgRGBDarkD16[2], "drc1-6getimg_img_blue_d16_out.yuv"},
                            {drcMem->imgRGBDarkD16[1], "drc1-6getimg_img_green_d16_out.yuv"},
                            {drcMem->imgGrayDarkD16, "drc1-6getimg_imgGrayDarkD16_out.yuv"}};
            for (const auto& q : quarters) {
                WriteBufToFile(q.plane, 2 * qw, qh, 2 * qStride, (g_dumpDir + q.name).c_str(), 0, 1);
            }
            if (drcMem->imgYLowDGainD4 != nullptr) {
                DumpHalf(drcMem->imgYLowDGainD4, hw, hh, halfStride, "drc1-6getimg_imgYLowDGainD4_out.yuv");
            }
            DumpHalf(drcMem->imgYD4, hw, hh, halfStride, "drc1-6getimg_img_y_d4_out.yuv");
        }
    }
    // Runs after success and failure alike and waits for the queue, so that kernels are done with
    // the rData block when it is freed below. An earlier error code isn't overwritten.
    if (GetInputImgGpuUninit(&h, handle) != 0 && ret == 0) {
        ret = -990;
    }
    // drcMem can be null here: the set-up rejects it with a status, and control still comes this
    // way.
    if (drcMem != nullptr) {
        if (drcMem->rData != nullptr) {
            // The half-size colours serve only the kernels above, so their block ends its life
            // here. Clearing the three pointers below keeps a later tear-down from freeing it
            // twice.
            FreeWithTag(drcMem->rData, "GetInputImgForAidrcGPU");
        }
        // gData and bData lie in the freed block.
        drcMem->rData = nullptr;
        drcMem->gData = nullptr;
        drcMem->bData = nullptr;
    }
    return ret;
}
