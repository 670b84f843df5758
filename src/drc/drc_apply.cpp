/*
 * Turns the fused RGB planes and the gain map into the final interleaved RGB by wrapping six host
 * planes as OpenCL buffers and running three kernels over them. Each later kernel depends on what
 * an earlier one left: the luma in imageY, the new map in imageDrc and the rgb copy in tempData.
 * The wrapped buffers sit in the caller's parameter record for the length of one call. Once
 * wrapping has begun, the entry point drains the queue, invalidates the cache of both results and
 * releases the buffers, whichever step fails.
 */
#include "drc/drc_apply.h"

#include <CL/cl.h>

#include "common/log.h"
#include "common/mem_pool.h"
#include "drc/drc_cl_wrap.h"
#include "gpu/kernel_launch.h"
#include "gpu/mat.h"
#include "gpu/opencl_handle.h"

namespace {

// Slots of clMem and clOffset; kDeBuffers is their count and must stay last.
enum DeBuffer { kGuide, kMap, kRgb, kTemp, kImageDrc, kImageY, kDeBuffers };

cl_mem Mem(const DeCpuParam* de, int k)
{
    return static_cast<cl_mem>(de->clMem[k]);
}

// Stops at the first plane that cannot be wrapped and leaves those already wrapped in clMem for
// the caller to release.
int YVFusionAndCorrectDrcLumaGpuInit(DeCpuParam* de)
{
    // Bytes of one 16-bit plane, row padding included: 4096 x 3072 gives 25165824, and the two RGB
    // buffers take three times that.
    const size_t plane = static_cast<size_t>(de->height) * static_cast<size_t>(de->stride) * sizeof(uint16_t);
    struct Entry {
        int k;
        const char* name;
        void* p;
        size_t bytes;
    } const entries[] = {
        {kMap, "deParam->climageDrcStrength", de->drcMap, plane},
        {kRgb, "deParam->clrgbData", de->rgbData, 3 * plane},
        {kImageDrc, "deParam->clImageDrc", de->imageDrc, plane},
        {kImageY, "deParam->clImageY", de->imageY, plane},
        {kGuide, "deParam->clGuideImageDrc", de->guideImageDrc, plane},
        {kTemp, "deParam->clTempData", de->tempData, 3 * plane},
    };
    for (const Entry& e : entries) {
        cl_mem mem = nullptr;
        const cl_int status = WrapDrcPlane(e.name, e.p, e.bytes, &mem, &de->clOffset[e.k]);
        // Stored before the status check so that the caller's release loop sees it.
        de->clMem[e.k] = mem;
        if (status != CL_SUCCESS) {
            return status;
        }
    }
    return 0;
}

// Each item of the application kernels takes 8 samples of a row (the correction: of 4 rows).
constexpr int kApplySpan = 8;

DrcLaunch ApplyLaunchOf(const DeCpuParam* de)
{
    return DrcLaunchOf(static_cast<size_t>((de->width + kApplySpan - 1) / kApplySpan), static_cast<size_t>(de->height));
}

// Three launches: the fused luma (and the rgb planes kept in tempData), the correction with the
// map that gives it (into the imageDrc plane), the map into drcMap with the gained rgb interleaved.
int YVFusionAndCorrectDrcLumaGpuProcess(DeCpuParam* de, OpenclHandle* handle)
{
    const int w = de->width;
    const int h = de->height;
    const int s = de->stride;
    const int items = (w + kApplySpan - 1) / kApplySpan;
    const int* off = de->clOffset;
    DrcLaunch l = ApplyLaunchOf(de);
    // The planes are copied aside here because the last kernel writes its interleaved result over
    // rgbData.
    int ret = RunKernel(handle, "kernel_YVFusion", 2, l.global, l.local, false, Mem(de, kRgb), Mem(de, kTemp),
                        Mem(de, kImageY), w, h, s, off[kRgb], off[kTemp], off[kImageY], de->maxValueThDark,
                        de->vWeight, items, h);
    if (ret != 0) {
        LOGE("[GPU]: Failed to excute kernel_YVFusion, status = %d\n", ret);
        return ret;
    }
    // The correction's items take 4 rows each.
    DrcLaunch c = DrcLaunchOf(static_cast<size_t>(items), static_cast<size_t>((h + 3) / 4));
    // Reads drcMap while it still holds the up-sampled map; DrcResultGpuProcess replaces it later.
    // The kernel is given the full h as well, since 3001 rows make 751 items and the last covers
    // one row.
    ret = RunKernel(handle, "kernel_CorrectDrcLuma_CalcDrcMap", 2, c.global, c.local, false, Mem(de, kGuide),
                    Mem(de, kMap), Mem(de, kImageDrc), Mem(de, kImageY), w, h, s, off[kGuide], off[kMap],
                    off[kImageDrc], off[kImageY], de->maxU16, items, h);
    if (ret != 0) {
        LOGE("[GPU]: Failed to excute kernel_CorrectDrcLuma_CalcDrcMap, status = %d\n", ret);
    }
    return ret;
}

// words must hold four values when given. They go to the log and not to the kernel, so null
// changes nothing in the image.
int DrcResultGpuProcess(DeCpuParam* de, const int32_t* words, OpenclHandle* handle)
{
    LOGI("valueDgainFusion %d %d %d %d %d\n", 1024, 512, words != nullptr ? words[0] : 0,
         words != nullptr ? words[1] : 0, de->dgainShifted);
    LOGI("weightFusion %d %d\n", words != nullptr ? words[2] : 0, words != nullptr ? words[3] : 0);
    const int w = de->width;
    const int h = de->height;
    const int s = de->stride;
    const int items = (w + kApplySpan - 1) / kApplySpan;
    const int* off = de->clOffset;
    DrcLaunch l = ApplyLaunchOf(de);
    const int ret = RunKernel(handle, "kernel_calc_de_yuv2rgb_rb_change", 2, l.global, l.local, false,
                              Mem(de, kImageDrc), Mem(de, kMap), Mem(de, kTemp), Mem(de, kRgb), w, h, s,
                              off[kImageDrc], off[kMap], off[kTemp], off[kRgb], kDrcOutMax, items, h);
    if (ret != 0) {
        LOGE("[GPU]: Failed to excute kernel_calc_de_yuv2rgb_rb_change, status = %d\n", ret);
    }
    return ret;
}

}  // namespace

int YVFusionAndCorrectDrcLumaGpu(DeCpuParam* de, const void* dgainFusion)
{
    LOGI("enter into %s \n", __FUNCTION__);
    OpenclHandle* handle = GetOpenclHandle();
    if (handle == nullptr) {
        LOGE("pGpuHandle is nullptr");
        return -994;
    }
    if (de == nullptr || de->rgbData == nullptr || de->drcMap == nullptr || de->tempData == nullptr ||
        de->imageDrc == nullptr || de->imageY == nullptr || de->guideImageDrc == nullptr || de->width < 1 ||
        de->height < 1 || de->stride < de->width) {
        LOGE("invalid de param");
        return -995;
    }
    // Cleared so that after a partial wrap the release loop skips the slots never filled, instead
    // of releasing handles of an earlier call.
    for (int k = 0; k < kDeBuffers; ++k) {
        de->clMem[k] = nullptr;
        de->clOffset[k] = 0;
    }
    int ret = YVFusionAndCorrectDrcLumaGpuInit(de);
    if (ret != 0) {
        LOGE("YVFusionAndCorrectDrcLumaGpuInit return error. status =%d \n", ret);
    }
    if (ret == 0) {
        ret = YVFusionAndCorrectDrcLumaGpuProcess(de, handle);
        if (ret != 0) {
            LOGE("YVFusionAndCorrectDrcLumaGpuProcess return error. status =%d \n", ret);
        }
    }
    if (ret == 0) {
        ret = DrcResultGpuProcess(de, static_cast<const int32_t*>(dgainFusion), handle);
        if (ret != 0) {
            LOGE("DrcResultGpuProcess return error. status =%d \n", ret);
        }
    }
    // Runs after a failure too: kernels already queued may still be using the buffers, and the CPU
    // can read the results only once they are done.
    const cl_int finish = clFinish(handle->cmdQueueGPU);
    // Stale RGB or gain map must not pass for a result.
    const bool mapFresh = InvalidateCache(de->drcMap);
    if (!mapFresh) {
        LOGE("InvalidateCache return error.\n");
    }
    const bool rgbFresh = InvalidateCache(de->rgbData);
    if (!rgbFresh) {
        LOGE("InvalidateCache of rgbData return error.\n");
    }
    int released = 0;
    for (int k = 0; k < kDeBuffers; ++k) {
        cl_mem mem = Mem(de, k);
        if (mem != nullptr) {
            // A failed release is noted and the loop goes on, so the other buffers are still
            // released.
            const int r = ReleaseMemCl(&mem);
            if (r != 0) {
                LOGE("[GPU]: Failed to ReleaseMemCl, status = %d\n", r);
                released = r;
            }
        }
        de->clMem[k] = nullptr;
    }
    if (released != 0) {
        LOGE("YVFusionAndCorrectDrcLumaGpuUnit return error.\n");
    }
    // One failure in any step makes the call return -990; the step's own status is found in the
    // log.
    return ret == 0 && finish == CL_SUCCESS && rgbFresh && mapFresh && released == 0 ? 0 : -990;
}
