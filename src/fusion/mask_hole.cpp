/*
 * Runs two mask stages as OpenCL kernels over host buffers: the host side is flushed, wrapped as
 * cl_mem views, passed to kernels and, for the hole mask, invalidated again for CPU reading. Both
 * stages keep their sizes and views in the one record from GetFusionParams, so a call overwrites
 * the width, height and stride left there by the one before. GetMaskHoleGPU waits for the queue,
 * reads two counters back and releases its views. DilMaxGPU chains a shrink, a maximum and an
 * enlargement through two small buffers, and leaves its views in the record because the kernels
 * may still be running.
 */
#include "fusion/mask_hole.h"

#include <sstream>
#include <string>

#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "fusion/fusion_cl.h"
#include "fusion/fusion_params.h"

namespace {

constexpr const char* kDilTag = "DilMaxGPU";
const size_t kLocal[2] = {16, 16};

// Needs v >= 0 and m > 0. RoundUp(1000, 64) is 1063 / 64 * 64 = 1024, and a value that is already
// a multiple stays as it is.
int RoundUp(int v, int m)
{
    return (v + m - 1) / m * m;
}

// A null view counts as released with status 0, so one release block serves the paths where
// wrapping stopped halfway.
int ReleaseMade(cl_mem* mem)
{
    return *mem != nullptr ? ReleaseMemCl(mem) : 0;
}

}  // namespace

int GetMaskHoleGPU(StFusionEShortParam* paramFusion, int frameCount)
{
    OpenclHandle* handle = GetOpenclHandle();
    // The record is not asked for without a GPU handle. A null p therefore stands for either
    // failure, and the check below covers both.
    DREFusionParams* p = handle != nullptr ? GetFusionParams() : nullptr;
    if (paramFusion == nullptr || p == nullptr || frameCount < 1 || frameCount > 2) {
        LOGE("create param failed!");
        return -994;
    }
    p->width = paramFusion->width;
    p->height = paramFusion->height;
    p->stride = paramFusion->stride;
    uint8_t* maskHole = paramFusion->holeFillParam.maskHole;
    uint8_t* ghosts[2] = {paramFusion->ghostMap[0], paramFusion->ghostMap[1]};
    const int frames = frameCount;
    // The flushes come before any view is made, so their early returns have nothing to release.
    // Without them the GPU could read memory that lacks the CPU's latest writes.
    for (int i = 0; i < frames; ++i) {
        if (!FlushCache(ghosts[i])) {
            LOGE("FlushCache failed!");
            return -994;
        }
    }
    if (!FlushCache(maskHole)) {
        LOGE("FlushCache failed!");
        return -994;
    }
    // One byte size serves the ghost maps and the hole mask. It is taken from the rgbChRef plane,
    // not from the width, height and stride stored in the record: a stride of 2048 and a height of
    // 1500 give 6144000 bytes.
    const size_t bytes = 2 * static_cast<size_t>(paramFusion->rgbChRef.stride) * paramFusion->rgbChRef.height;
    int result = 0;
    bool made = true;
    cl_mem counter = nullptr;
    const char* names[2] = {"param->clGhostMap[0]", "param->clGhostMap[1]"};
    // The first failure ends the loop and skips the later steps through made. Views already
    // wrapped stay in the record until the release block at the end.
    for (int i = 0; i < frames && made; ++i) {
        const cl_int status = WrapFusionBuffer(handle, ghosts[i], bytes, &p->clGhostMap[i], &p->ghostMapOffset[i]);
        if (status != CL_SUCCESS) {
            LOGE("[GPU]:%s(), LINE:%d, convert %s error. status = %d", __FUNCTION__, __LINE__, names[i], status);
            made = false;
        }
    }
    if (made) {
        const cl_int status = WrapFusionBuffer(handle, maskHole, bytes, &p->clMaskHole, &p->maskHoleOffset);
        if (status != CL_SUCCESS) {
            LOGE("[GPU]:%s(), LINE:%d, convert %s error. status = %d", __FUNCTION__, __LINE__, "param->clMaskHole",
                 status);
            made = false;
        }
    }
    if (made) {
        uint32_t zeros[2] = {0, 0};
        cl_int status = CL_SUCCESS;
        // CL_MEM_COPY_HOST_PTR copies the two zeros while the buffer is created, so the counters
        // start at 0 for each call and the local array need not outlive this block.
        counter = clCreateBuffer(handle->context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, sizeof(zeros), zeros,
                                 &status);
        if (status != CL_SUCCESS || counter == nullptr) {
            LOGE("[GPU]:%s(), LINE:%d, create %s error. status = %d", __FUNCTION__, __LINE__, "clHoleSum", status);
            counter = nullptr;
            made = false;
        }
    }
    // A missing view or counter fails the stage at once.
    if (!made) {
        result = -990;
    } else {
        const int w = static_cast<int>(p->width);
        const int h = static_cast<int>(p->height);
        const int s = static_cast<int>(p->stride);
        // One work item column per 16 pixels, with the rest rounded up: a width of 4000 gives 250
        // and 4001 gives 251. The unrounded count is also passed to the kernel next to the padded
        // global size.
        const int groups = (w + 15) / 16;
        const int th = paramFusion->holeFillParam.holeTh;
        std::ostringstream name;
        // The name ends in the frame count, clGetMaskHoleFrame1 or clGetMaskHoleFrame2. The
        // argument lists must follow it: the one-frame kernel gets neither the second ghost map
        // nor its offset, and arguments are set by position.
        name << "clGetMaskHoleFrame" << frameCount;
        const size_t gx = static_cast<size_t>(RoundUp(groups, 2));
        const size_t gy = static_cast<size_t>(RoundUp(h, 8));
        int ret = 0;
        if (frameCount == 2) {
            ret = LaunchFusionKernel(handle, name.str().c_str(), gx, gy, kLocal,
                                     {Arg(p->clGhostMap[0]), Arg(p->clGhostMap[1]), Arg(p->clMaskHole), Arg(counter),
                                      Arg(static_cast<int>(p->ghostMapOffset[0])),
                                      Arg(static_cast<int>(p->ghostMapOffset[1])),
                                      Arg(static_cast<int>(p->maskHoleOffset)), Arg(w), Arg(h), Arg(s), Arg(th),
                                      Arg(groups), Arg(h)});
        } else {
            ret = LaunchFusionKernel(handle, name.str().c_str(), gx, gy, kLocal,
                                     {Arg(p->clGhostMap[0]), Arg(p->clMaskHole), Arg(counter),
                                      Arg(static_cast<int>(p->ghostMapOffset[0])),
                                      Arg(static_cast<int>(p->maskHoleOffset)), Arg(w), Arg(h), Arg(s), Arg(th),
                                      Arg(groups), Arg(h)});
        }
        if (ret != 0) {
            LOGE("run GetMaskHoleGPU failed, error code:%d!\n", ret);
            result = -990;
        }
    }
    // Reached after a failed launch or wrap too, so that no queued command still uses the views
    // when they are released below. It also completes the mask and the counters before the CPU
    // reads them.
    const cl_int finish = clFinish(handle->cmdQueueGPU);
    if (finish != CL_SUCCESS) {
        LOGE("ERROR: clFinish failed,error code:%d !\n", finish);
        result = -990;
    } else {
        // The counts stay 0 when an earlier step failed, so the caller gets zeros and not numbers
        // from a previous call. If clFinish itself fails, numOverExposure and numHole keep their
        // old values.
        uint32_t counts[2] = {0, 0};
        if (result == 0) {
            // A blocking read (CL_TRUE), so counts is filled on return. Index 0 is the number of
            // over-exposed pixels and index 1 the number of holes.
            const cl_int read =
                clEnqueueReadBuffer(handle->cmdQueueGPU, counter, CL_TRUE, 0, sizeof(counts), counts, 0, nullptr,
                                    nullptr);
            if (read != CL_SUCCESS) {
                LOGE("ERROR: clEnqueueReadBuffer failed, error code:%d !\n", read);
                counts[0] = 0;
                counts[1] = 0;
                result = -990;
            }
        }
        paramFusion->numOverExposure = counts[0];
        paramFusion->numHole = counts[1];
    }
    int release = ReleaseMade(&p->clMaskHole);
    // Both slots are visited whatever frameCount was, and a null one is skipped. A failing status
    // is kept while the remaining releases still run; with several failures the last one is
    // logged.
    for (int i = 0; i < 2; ++i) {
        const int status = ReleaseMade(&p->clGhostMap[i]);
        release = status != 0 ? status : release;
    }
    if (counter != nullptr) {
        const cl_int status = clReleaseMemObject(counter);
        release = status != CL_SUCCESS ? status : release;
    }
    if (release != 0) {
        LOGE("ERROR: ReleaseMemCl, error code:%d !\n", release);
        result = -990;
    }
    // Must follow clFinish: invalidating earlier could let the CPU cache lines the kernel has yet
    // to write. A failure here returns -994 even if result already held -990.
    if (!InvalidateCache(maskHole)) {
        LOGE("INvalidateCache failed!");
        return -994;
    }
    SaveUint8Ppm((g_dumpDir + "dre3-7maskHole.ppm222").c_str(), maskHole, static_cast<int>(p->width),
                 static_cast<int>(p->height), static_cast<int>(p->stride));
    return result;
}

int MeanDownSampleDiv4Core(cl_mem src, cl_mem dst, int srcOffset, int dstOffset, int width, int height, int stride,
                           OpenclHandle* handle)
{
    const int widthDn = width / 4;
    const int heightDn = height / 4;
    // The same formula as in DilMaxGPU, which sizes the small buffers with it, so the two must
    // change together. For 4000 x 3000 the small mask is 1000 x 750 with stride 1024, and groups
    // is 250, one item per 4 output pixels.
    const int strideDn = RoundUp(widthDn, 64);
    const int groups = (widthDn + 3) / 4;
    return LaunchFusionKernel(handle, "clMeanDownSampleU8Div4", static_cast<size_t>(groups),
                              static_cast<size_t>(heightDn), kLocal,
                              {Arg(src), Arg(dst), Arg(srcOffset), Arg(dstOffset), Arg(width), Arg(height),
                               Arg(stride), Arg(widthDn), Arg(heightDn), Arg(strideDn), Arg(groups), Arg(heightDn)});
}

int DilMaxU8R10GPU(cl_mem src, cl_mem dst, int srcOffset, int dstOffset, int widthDn, int heightDn, int strideDn,
                   int radius, OpenclHandle* handle)
{
    // One work item per 12 columns and 2 rows of the small mask, rounded up: 1000 x 750 gives 84 x
    // 375 items.
    const int gx = (widthDn + 11) / 12;
    const int gy = (heightDn + 1) / 2;
    return LaunchFusionKernel(handle, "clDilMaxU8R10", static_cast<size_t>(gx), static_cast<size_t>(gy), kLocal,
                              {Arg(src), Arg(dst), Arg(srcOffset), Arg(dstOffset), Arg(widthDn), Arg(heightDn),
                               Arg(strideDn), Arg(radius), Arg(gx), Arg(gy)});
}

int DilMaxGPU(uint8_t* mask, int width, int height, int stride, int radius)
{
    if (mask == nullptr) {
        LOGE("nullptr");
        return -995;
    }
    // The kernel is built for one radius, so any other value is refused. The radius counts pixels
    // of the small mask: 10 there reaches about 40 pixels in the full mask.
    if (radius != kDilMaxRadius) {
        LOGE("invalidate r:%d", radius);
        return -995;
    }
    // At least 4 pixels each way, so that the divisions by 4 below give a small mask of at least 1
    // x 1.
    if (width < 4 || height < 4 || stride < width) {
        LOGE("invalidate size:%d x %d, stride %d", width, height, stride);
        return -995;
    }
    OpenclHandle* handle = GetOpenclHandle();
    if (handle == nullptr) {
        LOGE("pGpuHandle is nullptr");
        return -994;
    }
    DREFusionParams* p = GetFusionParams();
    if (p == nullptr) {
        LOGE("create param failed!");
        return -994;
    }
    const int widthDn = width / 4;
    const int heightDn = height / 4;
    const int strideDn = RoundUp(widthDn, 64);
    p->clMaskUnderExposure.host = mask;
    p->width = static_cast<uint32_t>(width);
    p->height = static_cast<uint32_t>(height);
    p->stride = static_cast<uint32_t>(stride);
    // A second dilation in one fusion replaces the first one's buffers.
    if (p->clDilMaxMaskDn0.host != nullptr || p->clDilMaxMaskDn1.host != nullptr) {
        (void)p->ReleaseDilMaxParams();
    }
    const int dnBytes = strideDn * heightDn;
    void* dn0 = nullptr;
    void* dn1 = nullptr;
    const bool taken = AllocFusionPair(dnBytes, dnBytes, kDilTag, &dn0, &dn1);
    // The slots are written before the result is checked, so even after a failed allocation the
    // record no longer points at the previous pair. Their views start as null and are made further
    // down.
    p->clDilMaxMaskDn0 = {dn0, nullptr, 0};
    p->clDilMaxMaskDn1 = {dn1, nullptr, 0};
    if (!taken) {
        return -1000;
    }
    if (!FlushCache(mask) || !FlushCache(dn0) || !FlushCache(dn1)) {
        LOGE("FlushCache failed!");
        return -994;
    }
    const char* failed = nullptr;
    int status = 0;
    FusionClSlot& under = p->clMaskUnderExposure;
    // The slot can still hold a view from an earlier stage or call. It is released first, since
    // wrapping writes a new handle over it.
    if (under.mem != nullptr) {
        (void)ReleaseMemCl(&under.mem);
    }
    struct Wrap {
        const char* name;
        FusionClSlot* slot;
        size_t bytes;
    };
    const Wrap wraps[] = {{"paramGPU->clMaskUnderExposure", &under, static_cast<size_t>(stride) * height},
                          {"paramGPU->clDilMaxMaskDn0", &p->clDilMaxMaskDn0, static_cast<size_t>(dnBytes)},
                          {"paramGPU->clDilMaxMaskDn1", &p->clDilMaxMaskDn1, static_cast<size_t>(dnBytes)}};
    // The order of the table is the order of wrapping, and the loop ends at the first failure.
    // Views made so far stay in the record, as they do on success.
    for (const Wrap& wrap : wraps) {
        status = WrapFusionBuffer(handle, wrap.slot->host, wrap.bytes, &wrap.slot->mem, &wrap.slot->offset);
        if (status != CL_SUCCESS) {
            LOGE("[GPU]:%s(), LINE:%d, convert %s error. status = %d", __FUNCTION__, __LINE__, wrap.name, status);
            failed = "ConvertToClmem";
            break;
        }
    }
    FusionClSlot& d0 = p->clDilMaxMaskDn0;
    FusionClSlot& d1 = p->clDilMaxMaskDn1;
    if (failed == nullptr) {
        // Each kernel reads what the one before wrote: mask to d0, d0 to d1, d1 back to the mask.
        // Nothing waits between them here, so the chain relies on the queue running them in order.
        status = MeanDownSampleDiv4Core(under.mem, d0.mem, static_cast<int>(under.offset), static_cast<int>(d0.offset),
                                        width, height, stride, handle);
        if (status != 0) {
            LOGE("run MeanDownSampleDiv4Core failed!");
            failed = "MeanDownSampleDiv4Core";
        }
    }
    if (failed == nullptr) {
        status = DilMaxU8R10GPU(d0.mem, d1.mem, static_cast<int>(d0.offset), static_cast<int>(d1.offset), widthDn,
                                heightDn, strideDn, radius, handle);
        if (status != 0) {
            LOGE("run MeanDownSampleDiv4Core failed!");
            failed = "DilMaxU8R10GPU";
        }
    }
    if (failed == nullptr) {
        // The enlarged width comes from the small mask and not from width: 4000 gives 4000, while
        // 4002 gives 1000 small columns and again 4000.
        const int widthUp = 4 * widthDn;
        const int groups = (widthUp + 15) / 16;
        // Rows land at the mask's own stride: a pitch of its own would shear or overrun the mask.
        status = LaunchFusionKernel(handle, "clUpSampleU8X4", static_cast<size_t>(groups),
                                    static_cast<size_t>(heightDn), kLocal,
                                    {Arg(d1.mem), Arg(under.mem), Arg(static_cast<int>(d1.offset)),
                                     Arg(static_cast<int>(under.offset)), Arg(widthDn), Arg(heightDn), Arg(strideDn),
                                     Arg(widthUp), Arg(4 * heightDn), Arg(stride), Arg(groups), Arg(heightDn)});
        if (status != 0) {
            LOGE("run clUpSampleU8X4 failed! status:%d", status);
            failed = "clUpSampleU8X4";
        }
    }
    // Wrapping and kernel failures share the return value -990; the log line carries the step's
    // name and its own status.
    if (failed != nullptr) {
        LOGE("%s return %d", failed, status);
        return -990;
    }
    return 0;
}
