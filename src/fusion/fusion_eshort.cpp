/*
 * Fuses two warped E-short frames into the reference planes on the GPU. FusionEShortGPU flushes
 * the CPU-written inputs, wraps them as OpenCL views in the DREFusionParams object and queues
 * three steps: a kernel that prepares the selection weight, a blur, and the kernel that works on
 * the reference. The order matters because the steps share the selected weight and under-exposure
 * mask buffers. Afterwards it waits for the queue, invalidates the caches the CPU reads through
 * and releases the views, also when a step has failed.
 */
#include "fusion/fusion_eshort.h"

#include <atomic>
#include <sstream>
#include <string>

#include "common/log.h"
#include "common/mem_pool.h"
#include "filter/gaussian_gpu.h"
#include "fusion/fusion_cl.h"
#include "fusion/fusion_params.h"

namespace {

constexpr const char* kSelectedTag = "FusionEShortGPU";
constexpr int kFusionFrames = 2;
// Work-groups of one row of 256 items (4096 pixels): a group of 16 x 16 items touches 16 rows of
// each of the thirteen images in 64-pixel pieces, which the CPU device's prefetchers do not
// follow; the two kernels then wait on memory about 2.5 times longer. Results do not depend on
// the shape (the launch rounds the global size up, items outside the image write nothing).
constexpr size_t kRowGroup = 256;
// Four-pixel blocks per work item (FUSION_BLOCKS_PER_ITEM in the kernels): a whole item runs on
// sixteen lanes.
constexpr int kBlocksPerItem = 4;

// Next multiple of m for a non-negative v: 250 with m = 16 gives 256, and 256 stays 256.
int RoundUp(int v, int m)
{
    return (v + m - 1) / m * m;
}

// Skips slots that were not wrapped, so the cleanup can run over the whole set after a failure at
// any point.
int ReleaseMade(cl_mem* mem)
{
    return *mem != nullptr ? ReleaseMemCl(mem) : 0;
}

// Optional replacement for the blur between the two kernels; null selects GaussianBlurStrideGPU.
// It is atomic because it is global state that can be set apart from a running fusion.
std::atomic<SelectBlurFn> g_selectBlur{nullptr};

// Appends the frame count to the base name, so "clRunDGhostFrame" becomes "clRunDGhostFrame2".
std::string FrameKernel(const char* base)
{
    std::ostringstream name;
    name << base << kFusionFrames;
    return name.str();
}

// One buffer to wrap. The item owns nothing: mem and offset point at the slots to fill, and name
// appears only in the failure log.
struct WrapItem {
    const char* name;
    void* host;
    size_t bytes;
    cl_mem* mem;
    uint32_t* offset;
};

// Wraps the items in order; false (logged) at the first failure.
bool WrapAll(OpenclHandle* handle, const WrapItem* items, int count)
{
    // Stops at the first failure and leaves the earlier views in their slots; FusionEShortGPU
    // releases them in its cleanup.
    for (int i = 0; i < count; ++i) {
        const WrapItem& it = items[i];
        const cl_int status = WrapFusionBuffer(handle, it.host, it.bytes, it.mem, it.offset);
        if (status != CL_SUCCESS) {
            LOGE("[GPU]:%s(), LINE:%d, convert %s error. status = %d", "FusionEShortGPU", __LINE__, it.name, status);
            return false;
        }
    }
    return true;
}

// Queues the first kernel, which handles the selected weight before the blur. It refuses anything
// but two frames, because its name and argument list are built for exactly two, and a width that
// is not a multiple of 4, because the row is counted in four-pixel blocks.
int GetEShortDGhostDataGPU(OpenclHandle* handle, const DREFusionParams* p, const StFusionEShortParam* f)
{
    const int w = static_cast<int>(p->width);
    const int h = static_cast<int>(p->height);
    if (f->numFrame != kFusionFrames || w % 4 != 0) {
        LOGE("invalidate input width:%d", w);
        return -30;
    }
    const int dLo = f->dGhostParams[3].i;
    const int dHi = f->dGhostParams[4].i;
    const int sLo = f->dGhostParams[5].i;
    const int sHi = f->dGhostParams[6].i;
    // An item covers four blocks, that is 16 pixels. A width of 4000 has 1000 blocks and 250
    // items, rounded up to 256; a width of 4096 gives exactly 256, one full row group.
    const size_t gx = static_cast<size_t>(RoundUp((w / 4 + kBlocksPerItem - 1) / kBlocksPerItem, 16));
    const size_t gy = static_cast<size_t>(RoundUp(h, 16));
    const size_t local[2] = {kRowGroup, 1};
    auto off = [](uint32_t o) { return Arg(static_cast<int>(o)); };
    // Arguments are bound by position: the views, then their byte offsets in the same order, then
    // sizes, strides and limits, so a change here needs the same change in the kernel. The first
    // selection parameter is passed negated as the lower limit, so values 10 and 20 mean -10 to 20
    // with a span of 30. The temporary name string lives until the call returns.
    return LaunchFusionKernel(
        handle, FrameKernel("clGetEShortDGhostDataFrame").c_str(), gx, gy, local,
        {Arg(p->clRgbChWarp[0][0]), Arg(p->clRgbChWarp[0][1]), Arg(p->clRgbChWarp[0][2]), Arg(p->clRgbChWarp[1][0]),
         Arg(p->clRgbChWarp[1][1]), Arg(p->clRgbChWarp[1][2]), Arg(p->clGhostMap[0]), Arg(p->clGhostMap[1]),
         Arg(p->clGhostMapBlur[0]), Arg(p->clGhostMapBlur[1]), Arg(p->clMaskUnderExposure.mem),
         Arg(p->clWeightFusionMask.mem), Arg(p->clSelectedWeight.mem), off(p->warpOffset[0][0]),
         off(p->warpOffset[0][1]), off(p->warpOffset[0][2]), off(p->warpOffset[1][0]), off(p->warpOffset[1][1]),
         off(p->warpOffset[1][2]), off(p->ghostMapOffset[0]), off(p->ghostMapOffset[1]),
         off(p->ghostMapBlurOffset[0]), off(p->ghostMapBlurOffset[1]), off(p->clMaskUnderExposure.offset),
         off(p->clWeightFusionMask.offset), off(p->clSelectedWeight.offset), Arg(w), Arg(h),
         Arg(static_cast<int>(p->warpStride[0])), Arg(static_cast<int>(p->warpStride[1])),
         Arg(static_cast<int>(p->stride)), Arg(dLo), Arg(dHi), Arg(sLo), Arg(sHi), Arg(FusionRangeScale(dHi - dLo)),
         Arg(FusionRangeScale(sLo + sHi)), Arg(-f->selectParams[0].i), Arg(f->selectParams[1].i), Arg(0), Arg(255),
         Arg(FusionRangeScale(f->selectParams[0].i + f->selectParams[1].i)), Arg(8), Arg(w / 4), Arg(h)});
}

// Queues the second kernel with the same item layout as the first. It also binds the reference
// planes, and it binds the selected weight and under-exposure mask that the blur was given, so it
// has to follow the blur.
int RunDGhostGPU(OpenclHandle* handle, const DREFusionParams* p, const StFusionEShortParam* f)
{
    const int w = static_cast<int>(p->width);
    const int h = static_cast<int>(p->height);
    if (w % 4 != 0) {
        LOGE("invalidate input width:%d", w);
        return -30;
    }
    const int lo = f->selectParams[4].i;
    const int hi = f->selectParams[5].i;
    const size_t gx = static_cast<size_t>(RoundUp((w / 4 + kBlocksPerItem - 1) / kBlocksPerItem, 16));
    const size_t gy = static_cast<size_t>(RoundUp(h, 16));
    const size_t local[2] = {kRowGroup, 1};
    auto off = [](uint32_t o) { return Arg(static_cast<int>(o)); };
    return LaunchFusionKernel(
        handle, FrameKernel("clRunDGhostFrame").c_str(), gx, gy, local,
        {Arg(p->clRgbChWarp[0][0]), Arg(p->clRgbChWarp[0][1]), Arg(p->clRgbChWarp[0][2]), Arg(p->clRgbChWarp[1][0]),
         Arg(p->clRgbChWarp[1][1]), Arg(p->clRgbChWarp[1][2]), Arg(p->clRgbChRef[0]), Arg(p->clRgbChRef[1]),
         Arg(p->clRgbChRef[2]), Arg(p->clGhostMap[0]), Arg(p->clGhostMap[1]), Arg(p->clGhostMapBlur[0]),
         Arg(p->clGhostMapBlur[1]), Arg(p->clSelectedWeight.mem), Arg(p->clMaskUnderExposure.mem),
         off(p->warpOffset[0][0]), off(p->warpOffset[0][1]), off(p->warpOffset[0][2]), off(p->warpOffset[1][0]),
         off(p->warpOffset[1][1]), off(p->warpOffset[1][2]), off(p->refOffset[0]), off(p->refOffset[1]),
         off(p->refOffset[2]), off(p->ghostMapOffset[0]), off(p->ghostMapOffset[1]), off(p->ghostMapBlurOffset[0]),
         off(p->ghostMapBlurOffset[1]), off(p->clSelectedWeight.offset), off(p->clMaskUnderExposure.offset), Arg(w),
         Arg(h), Arg(static_cast<int>(p->warpStride[0])), Arg(static_cast<int>(p->warpStride[1])),
         Arg(static_cast<int>(p->stride)), Arg(lo), Arg(hi), Arg(FusionRangeScale(hi - lo)), Arg(8), Arg(w / 4),
         Arg(h)});
}

// Flushes of every CPU-written input; false at the first failure. *refFlushed: the reference
// planes reached the device.
bool FlushInputs(const StFusionEShortParam* f, void* selected, bool* refFlushed)
{
    // The reference comes first on purpose: if its flush fails, *refFlushed stays false, while a
    // later failure leaves it true and the caller still invalidates the reference. Null entries
    // are skipped here, which allows a missing second ghost map.
    void* always[] = {f->rgbChRef.plane[0], f->rgbChWarp[0].plane[0], f->ghostMap[0], f->ghostMap[1],
                      f->weightFusionMask};
    for (void* ptr : always) {
        if (ptr != nullptr && !FlushCache(ptr)) {
            return false;
        }
        *refFlushed = true;
    }
    if (f->numFrame >= 2) {
        void* second[] = {f->rgbChWarp[1].plane[0], f->ghostMapBlur[0], f->ghostMapBlur[1]};
        for (void* ptr : second) {
            if (!FlushCache(ptr)) {
                return false;
            }
        }
        (void)FlushCache(selected);  // written by the GPU only
    }
    return true;
}

}  // namespace

// Passing null restores the default blur.
void SetFusionSelectBlur(SelectBlurFn blur)
{
    g_selectBlur = blur;
}

// Past the early returns there is a single way out: ready and result carry a failure past the
// remaining steps into the common cleanup. A new step should set them rather than return, or views
// and the selected-weight block would leak.
int FusionEShortGPU(StFusionEShortParam* paramFusion)
{
    if (paramFusion == nullptr) {
        return -995;
    }
    OpenclHandle* handle = GetOpenclHandle();
    // A missing OpenCL handle leaves p null as well, so one test covers both.
    DREFusionParams* p = handle != nullptr ? GetFusionParams() : nullptr;
    if (p == nullptr) {
        LOGE("create param failed!");
        return -994;
    }
    StFusionEShortParam* f = paramFusion;
    const int w = static_cast<int>(f->width);
    const int h = static_cast<int>(f->height);
    const int s = static_cast<int>(f->stride);
    // Made before the selected-weight block, so a failed allocation below has to clear these
    // parameters again.
    GaussianBlurParams* blur = p->CreateGaussianBlurParam(w, h, s, s, f->selectParams[2].i, f->selectParams[3].f);
    if (blur == nullptr) {
        LOGE("new gaussianBlurParams fail.");
        return -1000;
    }
    p->clMaskUnderExposure.host = f->maskUnderExposure;
    // Bytes of a map with one byte per pixel, padding included; the fusion mask and the blurred
    // ghost maps take 2 * n. A stride of 4096 and a height of 3072 give 12582912.
    const size_t n = static_cast<size_t>(h) * s;
    void* selected = MallocWithTag(static_cast<int>(n), kSelectedTag);
    if (selected == nullptr) {
        LOGE("Malloc selectedWeight fail.");
        (void)p->ClearGaussianBlurParams();
        return -1000;
    }
    p->clSelectedWeight = {selected, nullptr, 0};
    p->width = static_cast<uint32_t>(w);
    p->height = static_cast<uint32_t>(h);
    p->stride = static_cast<uint32_t>(s);
    p->refStride = static_cast<uint32_t>(f->rgbChRef.stride);
    const bool two = f->numFrame >= 2;
    for (int i = 0; i < (two ? 2 : 1); ++i) {
        p->warpStride[i] = static_cast<uint32_t>(f->rgbChWarp[i].stride);
    }

    int result = 0;
    bool ready = true;
    bool refFlushed = false;
    if (!FlushInputs(f, selected, &refFlushed)) {
        LOGE("FlushCache failed!");
        result = -990;
        ready = false;
    }
    if (ready) {
        // Size of one plane of 16-bit samples, taken from that picture's own stride and not from
        // the mask stride.
        const size_t refBytes = 2 * static_cast<size_t>(f->rgbChRef.stride) * f->rgbChRef.height;
        const size_t warp0 = 2 * static_cast<size_t>(f->rgbChWarp[0].stride) * f->rgbChWarp[0].height;
        const size_t warp1 = 2 * static_cast<size_t>(f->rgbChWarp[1].stride) * f->rgbChWarp[1].height;
        const WrapItem first[] = {
            {"param->clRgbChRef[0]", f->rgbChRef.plane[0], refBytes, &p->clRgbChRef[0], &p->refOffset[0]},
            {"param->clRgbChRef[1]", f->rgbChRef.plane[1], refBytes, &p->clRgbChRef[1], &p->refOffset[1]},
            {"param->clRgbChRef[2]", f->rgbChRef.plane[2], refBytes, &p->clRgbChRef[2], &p->refOffset[2]},
            {"param->clRgbChWarp[0][0]", f->rgbChWarp[0].plane[0], warp0, &p->clRgbChWarp[0][0], &p->warpOffset[0][0]},
            {"param->clRgbChWarp[0][1]", f->rgbChWarp[0].plane[1], warp0, &p->clRgbChWarp[0][1], &p->warpOffset[0][1]},
            {"param->clRgbChWarp[0][2]", f->rgbChWarp[0].plane[2], warp0, &p->clRgbChWarp[0][2], &p->warpOffset[0][2]},
            {"param->clWeightFusionMask", f->weightFusionMask, 2 * n, &p->clWeightFusionMask.mem,
             &p->clWeightFusionMask.offset},
            {"param->clGhostMap[0]", f->ghostMap[0], n, &p->clGhostMap[0], &p->ghostMapOffset[0]},
        };
        const WrapItem second[] = {
            {"param->clRgbChWarp[1][0]", f->rgbChWarp[1].plane[0], warp1, &p->clRgbChWarp[1][0], &p->warpOffset[1][0]},
            {"param->clRgbChWarp[1][1]", f->rgbChWarp[1].plane[1], warp1, &p->clRgbChWarp[1][1], &p->warpOffset[1][1]},
            {"param->clRgbChWarp[1][2]", f->rgbChWarp[1].plane[2], warp1, &p->clRgbChWarp[1][2], &p->warpOffset[1][2]},
            {"param->clGhostMapBlur[0]", f->ghostMapBlur[0], 2 * n, &p->clGhostMapBlur[0], &p->ghostMapBlurOffset[0]},
            {"param->clGhostMapBlur[1]", f->ghostMapBlur[1], 2 * n, &p->clGhostMapBlur[1], &p->ghostMapBlurOffset[1]},
            {"param->clGhostMap[1]", f->ghostMap[1], n, &p->clGhostMap[1], &p->ghostMapOffset[1]},
            {"param->clSelectedWeight", selected, n, &p->clSelectedWeight.mem, &p->clSelectedWeight.offset},
        };
        // The counts must match the array lengths above. The second frame's views are made only
        // for a two-frame request and only after the first set succeeded.
        ready = WrapAll(handle, first, 8) && (!two || WrapAll(handle, second, 7));
        // The dilation stage leaves the under-exposure mask's view; a fusion run without it makes
        // its own.
        if (ready && two && p->clMaskUnderExposure.mem == nullptr) {
            const WrapItem under = {"param->clMaskUnderExposure", f->maskUnderExposure, n,
                                    &p->clMaskUnderExposure.mem, &p->clMaskUnderExposure.offset};
            ready = WrapAll(handle, &under, 1);
        }
        if (!ready) {
            result = -990;
        }
    }
    if (ready) {
        int ret = GetEShortDGhostDataGPU(handle, p, f);
        if (ret != 0) {
            LOGE("run GetEShortDGhostDataGPU failed, error code:%d!\n", ret);
            result = -990;
        }
        if (result == 0) {
            const FusionClSlot& sel = p->clSelectedWeight;
            const FusionClSlot& under = p->clMaskUnderExposure;
            // The blur receives the selected weight and the under-exposure mask, which ties the
            // two kernels together. Its own error code is returned, whereas a kernel launch
            // failure is reported as -990.
            const SelectBlurFn blurFn = g_selectBlur.load() != nullptr ? g_selectBlur.load() : GaussianBlurStrideGPU;
            ret = blurFn(sel.mem, static_cast<int>(sel.offset), under.mem,
                                        static_cast<int>(under.offset), blur);
            if (ret != 0) {
                LOGE("run GaussianBlurStride failed, error code:%d!\n", ret);
                result = ret;
            }
        }
        if (result == 0) {
            ret = RunDGhostGPU(handle, p, f);
            if (ret != 0) {
                LOGE("run RunDGhostGPU failed, error code:%d!\n", ret);
                result = -990;
            }
        }
    }
    // The kernels are launched without waiting, so this makes their results complete before the
    // caches are invalidated and the views released. It also runs after a failure, when earlier
    // steps may still be queued.
    const cl_int finish = clFinish(handle->cmdQueueGPU);
    if (result == 0 && finish != CL_SUCCESS) {
        LOGE("ERROR: clFinish failed,error code:%d !\n", finish);
        result = -990;
    }
    // A failure here replaces any earlier code with -994, unlike the steps that report only while
    // result is still 0.
    if (f->maskUnderExposure != nullptr && !InvalidateCache(f->maskUnderExposure)) {
        LOGE("INvalidateCache failed!");
        result = -994;
    }
    (void)p->ClearGaussianBlurParams();
    // Called on failed runs too, but its status counts only if nothing failed before.
    const int dil = p->ReleaseDilMaxParams();
    if (result == 0 && dil != 0) {
        LOGE("ReleaseDilMaxParams fail:%d.", dil);
        result = dil;
    }
    int release = 0;
    // Carries on after a failed release so the other views are still dropped, and remembers the
    // last non-zero status.
    auto drop = [&release](cl_mem* mem) {
        const int status = ReleaseMade(mem);
        release = status != 0 ? status : release;
    };
    for (int k = 0; k < kRgbPlanes; ++k) {
        drop(&p->clRgbChWarp[0][k]);
        drop(&p->clRgbChRef[k]);
        drop(&p->clRgbChWarp[1][k]);
    }
    drop(&p->clGhostMap[0]);
    drop(&p->clWeightFusionMask.mem);
    drop(&p->clSelectedWeight.mem);
    drop(&p->clGhostMap[1]);
    drop(&p->clGhostMapBlur[0]);
    drop(&p->clGhostMapBlur[1]);
    // Covers the view left by the dilation stage as well as one made above.
    drop(&p->clMaskUnderExposure.mem);
    if (release != 0) {
        LOGE("ERROR: ReleaseMemCl, error code:%d !\n", release);
        if (result == 0) {
            result = -990;
        }
    }
    // The DRC reads the fused planes next. Planes never flushed keep the CPU's copy: the device's
    // would be stale.
    if (refFlushed && !InvalidateCache(f->rgbChRef.plane[0])) {
        LOGE("INvalidateCache failed!");
        result = -994;
    }
    // Freed only now, because the kernels used this memory through a view that had to be released
    // first. Clearing the slot keeps the parameter object from holding a dangling pointer.
    FreeWithTag(selected, kSelectedTag);
    p->clSelectedWeight = {nullptr, nullptr, 0};
    return result;
}
