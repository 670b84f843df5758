/*
 * Wraps CPU planes as OpenCL buffers, runs the kernels that correct the quarter-size gain map and
 * produce the grey guide, then drops the wrappers. RefineGainmapGPU owns the work planes and
 * drives the other functions, which share two records of the same planes: one holds pointers, the
 * other cl_mem handles with offsets. Where the CPU copies a plane between launches, the queue is
 * finished and the cache invalidated first, and the copy is flushed before a kernel reads it. An
 * error skips the remaining kernels but not the release.
 */
#include "drc/refine_gainmap.h"

#include <algorithm>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "drc/deshoot.h"
#include "drc/drc_cl_wrap.h"
#include "gpu/kernel_launch.h"
#include "gpu/mat.h"
#include "gpu/opencl_handle.h"

namespace {

// m must not be zero. With m = 4, 63 gives 66 / 4 * 4 = 64, and 64 stays 64.
size_t RoundUp(size_t v, size_t m)
{
    return (v + m - 1) / m * m;
}

// Bytes including the row padding, since stride is used rather than width; both factors are
// widened first so that the product is not formed in int.
size_t QuarterBytes(const RefineGainMapCpuParam* in)
{
    return static_cast<size_t>(in->height) * static_cast<size_t>(in->stride) * sizeof(uint16_t);
}

}  // namespace

// imgRefine is not tested because it is null whenever de-shoot is off. The handle is tested here
// so that the kernel steps can use its queue without a check of their own.
int CheckRefineGainMapIn(const RefineGainMapCpuParam* in, OpenclHandle* handle)
{
    if (in == nullptr || handle == nullptr || in->imgGrayDark == nullptr || in->drcMapDs == nullptr ||
        in->drcY == nullptr || in->guideDrcY == nullptr || in->drcGray == nullptr || in->resultY == nullptr ||
        in->guideMap == nullptr) {
        return 1;
    }
    return 0;
}

// Stops at the first plane that fails and leaves the earlier ones wrapped in gpu, so the caller
// has to release the record after a failure too. The result can be a raw OpenCL status, which
// RefineGainmapGPU replaces by -990.
int RefineGainMapGpuInit(const RefineGainMapCpuParam* in, RefineGainMapGpuParam* gpu, OpenclHandle* /*handle*/)
{
    // RefineGainMapGpuRelease recognises an unused plane by its null cl_mem, so the record has to
    // be zero before the first wrap.
    const int err = memset_s(gpu, sizeof(*gpu), 0, sizeof(*gpu));
    if (err != EOK) {
        LOGE("memset_s error: %d", static_cast<int>(err));
        return -989;
    }
    const size_t q = QuarterBytes(in);
    // The network luma has a fixed size, 512 x 512 x 2 = 524288 bytes, whatever the quarter
    // geometry is.
    const size_t net = static_cast<size_t>(kRefineNetSize) * kRefineNetSize * sizeof(uint16_t);
    struct Entry {
        const char* name;
        uint16_t* p;
        size_t bytes;
        cl_mem* mem;
        int* off;
    } const entries[] = {
        {"RefineGainMapGpuParam->ptrClImgGrayDark", in->imgGrayDark, q, &gpu->ptrClImgGrayDark, &gpu->offImgGrayDark},
        {"RefineGainMapGpuParam->ptrClDrcMap", in->drcMapDs, q, &gpu->ptrClDrcMap, &gpu->offDrcMap},
        {"RefineGainMapGpuParam->ptrClDrcY", in->drcY, net, &gpu->ptrClDrcY, &gpu->offDrcY},
        {"RefineGainMapGpuParam->ptrClGuideMap", in->guideMap, q, &gpu->ptrClGuideMap, &gpu->offGuideMap},
        {"RefineGainMapGpuParam->ptrClImgRefine", in->imgRefine, q, &gpu->ptrClImgRefine, &gpu->offImgRefine},
        {"RefineGainMapGpuParam->ptrClGuideDrcY", in->guideDrcY, q, &gpu->ptrClGuideDrcY, &gpu->offGuideDrcY},
        {"RefineGainMapGpuParam->ptrClDrcGray", in->drcGray, q, &gpu->ptrClDrcGray, &gpu->offDrcGray},
        {"RefineGainMapGpuParam->ptrClResultY", in->resultY, q, &gpu->ptrClResultY, &gpu->offResultY},
    };
    for (const Entry& e : entries) {
        // The destination is compared as well, so that a null pointer in another entry is not
        // skipped silently.
        if (e.p == nullptr && e.mem == &gpu->ptrClImgRefine) {
            continue;  // de-shoot off
        }
        const cl_int status = WrapDrcPlane(e.name, e.p, e.bytes, e.mem, e.off);
        if (status != CL_SUCCESS) {
            return status;
        }
    }
    return 0;
}

int RefineAidrcResultGpu(const RefineGainMapCpuParam* in, RefineGainMapGpuParam* gpu, OpenclHandle* handle)
{
    // One item per 16 columns, padded to a multiple of the local size 4: width 1000 gives 1015 /
    // 16 = 63 items, launched as 64.
    size_t global[2] = {RoundUp(static_cast<size_t>((in->width + 15) / 16), 4), static_cast<size_t>(in->height)};
    size_t local[2] = {4, 1};
    const int ret = RunKernel(handle, "RefineAidrcResultGpu", 2, global, local, false, gpu->ptrClDrcMap,
                              gpu->ptrClImgGrayDark, gpu->ptrClResultY, in->width, in->height, in->stride,
                              gpu->offDrcMap, gpu->offImgGrayDark, gpu->offResultY);
    if (ret != 0) {
        LOGE("Run RefineAidrcResultGpu fail.");
        return -990;
    }
    // The order matters: invalidating before the kernel has finished could leave the CPU with
    // stale lines of resultY.
    if (clFinish(handle->cmdQueueGPU) != CL_SUCCESS || !InvalidateCache(in->resultY)) {
        LOGE("RefineAidrcResultGpu finish or InvalidateCache fail.");
        return -990;
    }
    return 0;
}

int CorrectDrcLumaGpu(const RefineGainMapCpuParam* in, RefineGainMapGpuParam* gpu, OpenclHandle* handle,
                      unsigned unityShift)
{
    // The gain map as the GPU left it, copied on the CPU: the kernels read the copy only after it
    // is flushed.
    if (clFinish(handle->cmdQueueGPU) != CL_SUCCESS || !InvalidateCache(in->drcMapDs)) {
        LOGE("clFinish or InvalidateCache of drcMapDs fail.");
        return -990;
    }
    const size_t q = QuarterBytes(in);
    // CorrectDrcLuma gets both planes, so this snapshot keeps the uncorrected gains readable while
    // drcMapDs is being rewritten.
    if (memcpy_s(in->guideMap, q, in->drcMapDs, q) != EOK) {
        LOGE("memcpy_s fail");
        return -989;
    }
    if (!FlushCache(in->guideMap)) {
        LOGE("FlushCache of guideMap fail.");
        return -990;
    }
    // One item per 4 columns, not padded because no local size is given. The scale arguments are
    // source over destination: 512 / 1000 = 0.512 for a width of 1000.
    const int items = (in->width + 3) / 4;
    size_t global[2] = {static_cast<size_t>(items), static_cast<size_t>(in->height)};
    int ret = RunKernel(handle, "kernel_resize_image", 2, global, static_cast<size_t*>(nullptr), false,
                        gpu->ptrClDrcY, gpu->ptrClGuideDrcY, in->width, in->height, in->stride, in->netWidth,
                        in->netHeight, in->netStride, static_cast<float>(in->netWidth) / static_cast<float>(in->width),
                        static_cast<float>(in->netHeight) / static_cast<float>(in->height), gpu->offDrcY,
                        gpu->offGuideDrcY, items, in->height);
    if (ret != 0) {
        LOGE("[GPU]: Failed to excute kernel_resize_image, status = %d\n", ret);
        return -990;
    }
    // One item per block of 6 x 2 pixels. For 1000 x 751 that is 167 x 376 items; the launch is
    // padded to 168 columns, so the kernel also receives the unpadded counts as its last two
    // arguments.
    const int items6 = (in->width + 5) / 6;
    const int rows2 = (in->height + 1) / 2;
    size_t global2[2] = {RoundUp(static_cast<size_t>(items6), 4), static_cast<size_t>(rows2)};
    size_t local2[2] = {4, 1};
    ret = RunKernel(handle, "CorrectDrcLuma", 2, global2, local2, false, gpu->ptrClGuideDrcY, gpu->ptrClGuideMap,
                    gpu->ptrClResultY, gpu->ptrClImgGrayDark, gpu->ptrClDrcMap, gpu->ptrClDrcGray, in->width,
                    in->height, in->stride, static_cast<int>(1u << unityShift), gpu->offGuideDrcY, gpu->offGuideMap,
                    gpu->offResultY, gpu->offImgGrayDark, gpu->offDrcMap, gpu->offDrcGray, items6, rows2);
    if (ret != 0) {
        LOGE("Run CorrectDrcLuma fali:%d.", ret);
        return -990;
    }
    // These two planes are the results that outlive the call; the work planes are freed without
    // another CPU read.
    if (clFinish(handle->cmdQueueGPU) != CL_SUCCESS || !InvalidateCachePtr(in->drcMapDs, in->drcGray)) {
        LOGE("CorrectDrcLuma finish or InvalidateCache fail.");
        return -990;
    }
    return 0;
}

// Accepts null and a partly filled record. A failed release does not end the loop, the last error
// is returned, and the handles are cleared either way, so a second call finds nothing to release.
int RefineGainMapGpuRelease(RefineGainMapGpuParam* gpu)
{
    if (gpu == nullptr) {
        return 0;
    }
    int status = 0;
    for (cl_mem* mem : {&gpu->ptrClImgGrayDark, &gpu->ptrClDrcMap, &gpu->ptrClDrcY, &gpu->ptrClGuideMap,
                        &gpu->ptrClImgRefine, &gpu->ptrClGuideDrcY, &gpu->ptrClDrcGray, &gpu->ptrClResultY}) {
        if (*mem != nullptr) {
            const int r = ReleaseMemCl(mem);
            if (r != 0) {
                LOGE("[GPU] release mem return error, status = %d\n", r);
                status = r;
            }
        }
        *mem = nullptr;
    }
    return status;
}

int RefineGainmapGPU(DrcMem* drcMem, DrcFrameParam* pHdr, uint16_t* drcY, int width, int height, int stride)
{
    LOGI("enter into %s \n", __FUNCTION__);
    if (drcMem == nullptr || pHdr == nullptr || drcY == nullptr || width < 1 || height < 1 || stride < width) {
        LOGE("[GPU]: RefineGainmapGpu in is nullptr, return error! \n");
        return -995;
    }
    OpenclHandle* handle = GetOpenclHandle();
    // Samples, not bytes, unlike the q of the functions above.
    const size_t q = static_cast<size_t>(height) * static_cast<size_t>(stride);
    const bool deShoot = pHdr->use_de_shoot != 0;
    // These owners live until the function returns, so the planes outlast the cl_mem wrappers that
    // RefineGainMapGpuRelease drops, on the failing paths too.
    PoolUniquePtr<unsigned short> guideMap = MakeUniquePtr<unsigned short>(q);
    PoolUniquePtr<unsigned short> guideDrcY = MakeUniquePtr<unsigned short>(q);
    PoolUniquePtr<unsigned short> resultY = MakeUniquePtr<unsigned short>(q);
    PoolUniquePtr<unsigned short> refine = deShoot ? MakeUniquePtr<unsigned short>(q) : nullptr;
    if (guideMap == nullptr || guideDrcY == nullptr || resultY == nullptr || (deShoot && refine == nullptr)) {
        LOGE("[HDR+] malloc failed: %s", __FUNCTION__);
        return -1000;
    }
    RefineGainMapCpuParam in = {};
    in.imgGrayDark = drcMem->imgGrayDarkD16;
    in.drcMapDs = drcMem->drcMapDs;
    in.drcY = drcY;
    in.guideMap = guideMap.get();
    in.imgRefine = refine.get();
    in.guideDrcY = guideDrcY.get();
    in.drcGray = reinterpret_cast<uint16_t*>(drcMem->drcGuideD16);
    in.resultY = resultY.get();
    in.netWidth = in.netHeight = in.netStride = kRefineNetSize;
    in.width = width;
    in.height = height;
    in.stride = stride;
    // Catches null planes inside drcMem and a null OpenCL handle, which the first check does not
    // cover.
    if (CheckRefineGainMapIn(&in, handle) != 0) {
        LOGE("[GPU]: RefineGainmapGpu in is nullptr, return error! \n");
        return -995;
    }
    RefineGainMapGpuParam gpu = {};
    int ret = RefineGainMapGpuInit(&in, &gpu, handle);
    if (ret != 0) {
        LOGE("ERROR: RefineGainMapGpuInit failed in %s line %d,error code:%d !\n", __FUNCTION__, __LINE__, ret);
        // No return here: control has to reach the release below for the planes that were wrapped
        // before the failure.
        ret = -990;
    }
    if (ret == 0) {
        ret = RefineAidrcResultGpu(&in, &gpu, handle);
    }
    // Has to sit between its neighbours: resultY is filled by the step before and handed to the
    // correction kernel by the step after.
    if (ret == 0 && deShoot) {
        DeshootParam param;
        InitDeshootParam(&param, kDrcOutBits);
        ret = DeShootGpu(&param, &in, &gpu, handle, kDrcOutBits);
        if (ret != 0) {
            LOGE("DeShoot return error,ret:%d\n", ret);
        }
    }
    if (ret == 0) {
        // A shift of 10 passes 1 << 10 = 1024 to the kernel as unity.
        ret = CorrectDrcLumaGpu(&in, &gpu, handle, 10);
    }
    // A release error is reported only when nothing failed earlier, so the first cause is kept.
    if (RefineGainMapGpuRelease(&gpu) != 0 && ret == 0) {
        ret = -990;
    }
    return ret;
}
