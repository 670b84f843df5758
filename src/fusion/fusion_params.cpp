#include "fusion/fusion_params.h"

#include <atomic>
#include <new>

#include "common/log.h"
#include "common/mem_pool.h"
#include "filter/gaussian_gpu.h"
#include "gpu/opencl_handle.h"

namespace {

DREFusionParams* g_dreFusionParams = nullptr;
std::atomic<FusionDrainHook> g_drainHook{nullptr};

// Waits until the queue holds no kernel. The stages leave work queued on the instance's buffers
// and the fusion's host buffers (the under-exposure mask's dilation and blur are never waited
// for): released before that, a block goes back to the pool while a kernel still writes into
// it, over whatever the next owner (this request's next step, another handle) puts there.
void DrainQueue()
{
    if (FusionDrainHook hook = g_drainHook.load()) {
        hook();
    }
    const OpenclHandle* handle = GetOpenclHandle();
    if (handle->cmdQueueGPU == nullptr) {
        return;
    }
    const cl_int status = clFinish(handle->cmdQueueGPU);
    if (status != CL_SUCCESS) {
        LOGE("clFinish before the fusion's release failed, status = %d", status);
    }
}

// Releases a held cl_mem and clears it; the release status (0 when there was nothing to release).
cl_int ReleaseMemCl(cl_mem* mem)
{
    if (*mem == nullptr) {
        return CL_SUCCESS;
    }
    const cl_int status = ReleaseClMem(mem);
    if (status != CL_SUCCESS) {
        LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] [GPU] release mem return error, status = %d\n",
                 "ReleaseMemCl", __LINE__, status);
    }
    *mem = nullptr;
    return status;
}

}  // namespace

int DREFusionParams::ReleaseDilMaxParams()
{
    int result = 0;
    struct {
        FusionClSlot* slot;
        const char* name;
    } const slots[] = {{&clDilMaxMaskDn0, "clDilMaxMaskDn0"}, {&clDilMaxMaskDn1, "clDilMaxMaskDn1"}};
    for (const auto& s : slots) {
        const cl_int status = ReleaseMemCl(&s.slot->mem);
        if (status != CL_SUCCESS) {
            LOGE("Release %s fail:%d.", s.name, status);
            result = -990;
        }
        FreeWithTag(s.slot->host, "ReleaseDilMaxParams");
        s.slot->host = nullptr;
    }
    return result;
}

void DREFusionParams::ReleaseFusionParams()
{
    (void)ReleaseDilMaxParams();
    (void)ClearGaussianBlurParams();
    (void)ReleaseMemCl(&clMaskUnderExposure.mem);
    std::vector<GaussianBlurParams*>().swap(blurList);
}

DREFusionParams* GetFusionParams()
{
    if (g_dreFusionParams == nullptr) {
        // Value-initialised: every member zero, the list empty.
        DREFusionParams* params = new (std::nothrow) DREFusionParams();
        if (params == nullptr) {
            LOGE("Create DREFusionParams fail.");
            return nullptr;
        }
        g_dreFusionParams = params;
    }
    return g_dreFusionParams;
}

void DestroyFusionParams()
{
    if (g_dreFusionParams != nullptr) {
        DrainQueue();
        g_dreFusionParams->ReleaseFusionParams();
        delete g_dreFusionParams;
        g_dreFusionParams = nullptr;
    }
}

std::mutex& GetFusionParamsMutex()
{
    static std::mutex mutex;
    return mutex;
}

void SetFusionDrainHookForTest(FusionDrainHook hook)
{
    g_drainHook = hook;
}

bool FusionParamsExist()
{
    return g_dreFusionParams != nullptr;
}

// ---- blur records ----
GaussianBlurParams* DREFusionParams::CreateGaussianBlurParam(int blurWidth, int blurHeight, int strideIn,
                                                             int strideOut, int kLength, float sigma)
{
    GaussianBlurParams* params = new (std::nothrow) GaussianBlurParams();
    if (params == nullptr) {
        LOGE("new gaussianBlurParams fail.");
        return nullptr;
    }
    params->width = blurWidth;
    params->height = blurHeight;
    params->strideIn = strideIn;
    params->strideOut = strideOut;
    params->kLength = kLength;
    params->sigma = sigma;
    try {
        blurList.push_back(params);
    } catch (const std::bad_alloc&) {
        LOGE("new gaussianBlurParams fail.");
        delete params;
        return nullptr;
    }
    return params;
}

int DREFusionParams::ClearGaussianBlurParams()
{
    for (GaussianBlurParams* params : blurList) {
        (void)ReleaseBlurParams(params);
        delete params;
    }
    blurList.clear();
    return 0;
}
