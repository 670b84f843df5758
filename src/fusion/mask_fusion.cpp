/*
 * Runs two OpenCL kernels on the reference RGB planes to produce the fusion weight mask, the
 * under- and over-exposure masks and the gray image. GetMaskFusionGPU fills the parameter record,
 * builds a ramp table, flushes the CPU caches and wraps the host buffers as OpenCL memory, and
 * GetMaskFusionCore then launches the kernels. Afterwards the GPU is drained, the outputs are
 * invalidated for the CPU and the wraps are released before the table is freed. The first error
 * decides the returned status, but the cleanup still runs once the record is set up.
 */
#include "fusion/mask_fusion.h"

#include "common/log.h"
#include "common/mem_pool.h"
#include "fusion/fusion_cl.h"
#include "fusion/ramp_lut.h"

namespace {

constexpr const char* kTag = "GetMaskFusionGPU";
// Two bytes for each uint16_t entry.
constexpr int kTableBytes = kRampLutEntries * 2;

// A view made by this stage (null when it was never made).
int ReleaseMade(cl_mem* mem, bool first)
{
    // Views are set to null before any wrapping starts, so after an early failure the ones never
    // created are skipped here.
    if (*mem == nullptr) {
        return 0;
    }
    return first ? ReleaseClMem(mem) : ReleaseMemCl(mem);
}

}  // namespace

// Launches the two kernels in order and returns the first non-zero status. It expects buffers that
// are already wrapped and flushed, and leaves waiting for completion to the caller's clFinish.
int GetMaskFusionCore(DREFusionParams* paramGPU, int bitWidth, int threshold, OpenclHandle* handle, int bitShift)
{
    DREFusionParams* p = paramGPU;
    const int w = static_cast<int>(p->width);
    const int h = static_cast<int>(p->height);
    // One work item column covers 16 pixels, rounded up: a width of 4001 needs 251. The true width
    // is passed along as well, so the kernel can know where the image ends.
    const int groups = (w + 15) / 16;
    const size_t local1[2] = {16, 16};
    // The reference planes are this kernel's only buffers, so whatever it converts stays in them.
    // It must come before the mask kernel, which takes the same planes as input.
    int ret = LaunchFusionKernel(
        handle, "clGetMaskFusionConvertBit", static_cast<size_t>(groups), static_cast<size_t>(h), local1,
        {Arg(p->clRgbChRef[0]), Arg(p->clRgbChRef[1]), Arg(p->clRgbChRef[2]), Arg(static_cast<int>(p->refOffset[0])),
         Arg(static_cast<int>(p->refOffset[1])), Arg(static_cast<int>(p->refOffset[2])),
         Arg(static_cast<int>(p->refStride)), Arg(w), Arg(groups), Arg(h), Arg(bitShift)});
    if (ret != 0) {
        LOGE("[GPU]: Failed to excute clGetMaskFusionConvertBit, status = %d\n", ret);
        return ret;
    }
    const size_t local2[2] = {32, 16};
    // The row count is rounded up to the local height of 16, so h = 3000 launches 3008 rows, while
    // the kernel still receives the real h as an argument.
    const int rows = (h + 15) / 16 * 16;
    ret = LaunchFusionKernel(
        handle, "clGetMaskFusionNew", static_cast<size_t>(groups), static_cast<size_t>(rows), local2,
        {Arg(p->clRgbChRef[0]), Arg(p->clRgbChRef[1]), Arg(p->clRgbChRef[2]), Arg(p->clWeightTable.mem),
         Arg(p->clWeightFusionMask.mem), Arg(p->clMaskUnderExposure.mem), Arg(p->clMaskOverExposure.mem),
         Arg(p->clGrayDataRef.mem), Arg(static_cast<int>(p->refOffset[0])), Arg(static_cast<int>(p->refOffset[1])),
         Arg(static_cast<int>(p->refOffset[2])), Arg(static_cast<int>(p->clWeightTable.offset)),
         Arg(static_cast<int>(p->clWeightFusionMask.offset)), Arg(static_cast<int>(p->clMaskUnderExposure.offset)),
         Arg(static_cast<int>(p->clMaskOverExposure.offset)), Arg(static_cast<int>(p->clGrayDataRef.offset)), Arg(w),
         Arg(h), Arg(static_cast<int>(p->stride)), Arg(static_cast<int>(p->refStride)), Arg(bitWidth), Arg(threshold),
         Arg(groups), Arg(h)});
    return ret;
}

// Returns 0, -995 for a null parameter, -994 for a missing handle or a failed flush, -1000 when
// the record or the table can't be had, and -990 when wrapping, running, finishing, invalidating
// or releasing fails.
int GetMaskFusionGPU(StFusionEShortParam* paramFusion, int bitShift)
{
    LOGI("Enter %s", __FUNCTION__);
    if (paramFusion == nullptr) {
        LOGE("nullptr");
        return -995;
    }
    OpenclHandle* handle = GetOpenclHandle();
    if (handle == nullptr) {
        LOGE("pGpuHandle is nullptr");
        return -994;
    }
    const int bitWidth = static_cast<int>(paramFusion->bitWidth);
    const int maxValue = (1 << bitWidth) - 1;
    // The ratio is scaled to the largest sample value and cut to an integer: 10 bits and a ratio
    // of 0.9 give 920 of 1023. The ramp points use the same full scale.
    const int threshold = static_cast<int>(paramFusion->maskFusionRatio * static_cast<float>(maxValue));
    const RampLutPoints points =
        RampFromFractions(paramFusion->fusionWeightRamp[0], paramFusion->fusionWeightRamp[1], maxValue);
    DREFusionParams* p = GetFusionParams();
    if (p == nullptr) {
        LOGE("create param failed!");
        return -1000;
    }
    const Pic& ref = paramFusion->rgbChRef;
    for (int k = 0; k < kRgbPlanes; ++k) {
        p->rgbChRef[k] = static_cast<uint16_t*>(ref.plane[k]);
        // Null marks a view as not made. The cleanup depends on this, because the record outlives
        // the call and could still hold old handles.
        p->clRgbChRef[k] = nullptr;
    }
    p->width = static_cast<uint32_t>(ref.width);
    p->height = static_cast<uint32_t>(ref.height);
    p->refStride = static_cast<uint32_t>(ref.stride);
    p->stride = paramFusion->stride;
    p->clWeightFusionMask = {paramFusion->weightFusionMask, nullptr, 0};
    p->clMaskUnderExposure = {paramFusion->maskUnderExposure, nullptr, 0};
    p->clMaskOverExposure = {paramFusion->maskOverExposure, nullptr, 0};
    p->clGrayDataRef = {paramFusion->grayDataRef, nullptr, 0};
    p->clWeightTable = {nullptr, nullptr, 0};

    int result = 0;
    bool flushed = false;
    auto* table = static_cast<uint16_t*>(MallocWithTag(kTableBytes, kTag));
    p->clWeightTable.host = table;
    if (table == nullptr) {
        LOGE("Malloc fail.");
        result = -1000;
    } else {
        // The table must be filled before the flush below, otherwise the GPU could read stale
        // memory.
        FillRampLutU16(table, &points, kRampLutEntries - 1);
        void* flushes[] = {p->rgbChRef[0], table, p->clWeightFusionMask.host, p->clMaskUnderExposure.host,
                           p->clMaskOverExposure.host, p->clGrayDataRef.host};
        for (void* f : flushes) {
            if (!FlushCache(f)) {
                LOGE("FlushCache failed!");
                result = -994;
                break;
            }
        }
        // Set only when every flush worked; a failure part way leaves it false and so skips the
        // invalidation at the end.
        flushed = result == 0;
    }
    if (result == 0) {
        LOGI("GPU width = %d, heigt = %d, stride = %d", p->width, p->height, p->stride);
        LOGI("paramFusion width = %d, heigt = %d, stride = %d", paramFusion->width, paramFusion->height,
             paramFusion->stride);
        LOGI("paramFusion->rgbChRef width = %d, heigt = %d, stride = %d", ref.width, ref.height, ref.stride);
        // The 16-bit images take two bytes a sample, the two exposure masks one. Stride 4096 with
        // 3000 rows gives 24576000 and 12288000 bytes.
        const size_t wide = static_cast<size_t>(2) * p->stride * ref.height;
        const size_t narrow = static_cast<size_t>(p->stride) * ref.height;
        struct Wrap {
            const char* name;
            void* host;
            size_t bytes;
            cl_mem* mem;
            uint32_t* offset;
        };
        const Wrap wraps[] = {
            {"paramGPU->clGrayDataRef", p->clGrayDataRef.host, wide, &p->clGrayDataRef.mem, &p->clGrayDataRef.offset},
            {"paramGPU->clRgbChRef[0]", p->rgbChRef[0], wide, &p->clRgbChRef[0], &p->refOffset[0]},
            {"paramGPU->clRgbChRef[1]", p->rgbChRef[1], wide, &p->clRgbChRef[1], &p->refOffset[1]},
            {"paramGPU->clRgbChRef[2]", p->rgbChRef[2], wide, &p->clRgbChRef[2], &p->refOffset[2]},
            {"paramGPU->clWeightFusionMask", p->clWeightFusionMask.host, wide, &p->clWeightFusionMask.mem,
             &p->clWeightFusionMask.offset},
            {"paramGPU->clMaskUnderExposure", p->clMaskUnderExposure.host, narrow, &p->clMaskUnderExposure.mem,
             &p->clMaskUnderExposure.offset},
            {"paramGPU->clMaskOverExposure", p->clMaskOverExposure.host, narrow, &p->clMaskOverExposure.mem,
             &p->clMaskOverExposure.offset},
            {"paramGPU->clWeightTable", table, kTableBytes, &p->clWeightTable.mem, &p->clWeightTable.offset},
        };
        for (const Wrap& wrap : wraps) {
            const cl_int status = WrapFusionBuffer(handle, wrap.host, wrap.bytes, wrap.mem, wrap.offset);
            if (status != CL_SUCCESS) {
                LOGE("[GPU]:%s(), LINE:%d, convert %s error. status = %d", __FUNCTION__, __LINE__, wrap.name, status);
                // Stops at the first failure; the views wrapped so far are released below.
                result = -990;
                break;
            }
        }
    }
    if (result == 0) {
        ORVANE_TIMED_SCOPE("GetMaskFusionCore");
        if (GetMaskFusionCore(p, bitWidth, threshold, handle, bitShift) != 0) {
            LOGE("run GetMaskFusionCore failed!");
            result = -990;
        }
    }
    // Runs after failures too: if the second launch failed, the first kernel may still be using
    // the planes, and nothing may be released before it ends. Its own status counts only when no
    // earlier step failed.
    const cl_int finish = clFinish(handle->cmdQueueGPU);
    if (result == 0 && finish != CL_SUCCESS) {
        LOGE("ERROR: clFinish failed,error code:%d !\n", finish);
        result = -990;
    }
    // Without a complete flush the GPU never ran: invalidating would drop the CPU's unflushed data.
    if (flushed) {
        // The ramp table is absent because the CPU doesn't read it again.
        void* outputs[] = {p->rgbChRef[0], p->clWeightFusionMask.host, p->clMaskUnderExposure.host,
                           p->clMaskOverExposure.host, p->clGrayDataRef.host};
        for (void* o : outputs) {
            if (!InvalidateCache(o)) {
                LOGE("INvalidateCache failed!");
                // The loop goes on after a failure so the other outputs are still invalidated, and
                // an earlier error code is kept.
                result = result == 0 ? -990 : result;
            }
        }
    }
    int release = ReleaseMade(&p->clRgbChRef[0], true);
    cl_mem* rest[] = {&p->clRgbChRef[1], &p->clRgbChRef[2], &p->clWeightFusionMask.mem, &p->clMaskOverExposure.mem,
                      &p->clMaskUnderExposure.mem, &p->clWeightTable.mem, &p->clGrayDataRef.mem};
    for (cl_mem* m : rest) {
        const int status = ReleaseMade(m, false);
        // Every view is released even if one fails; the last non-zero status is what gets logged.
        release = status != 0 ? status : release;
    }
    if (result == 0 && release != 0) {
        LOGE("ERROR: ReleaseMemCl, error code:%d !\n", release);
        result = -990;
    }
    if (table != nullptr) {
        // The table is host memory behind a view, so it is freed only after that view is released
        // and the queue has finished.
        FreeWithTag(table, kTag);
    }
    // Clears the pointer to the freed table from the record, which remains in use after this call.
    p->clWeightTable = {nullptr, nullptr, 0};
    return result;
}
