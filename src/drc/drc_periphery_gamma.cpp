/*
 * Adapters between 16-bit images and the shared gamma, colour conversion and OpenCL routines. The
 * two gamma functions treat interleaved RGB as one plane of triple width, so a single-channel
 * routine serves all three channels; one of them goes on to 10-bit NV12 through a scratch image.
 * The resize wraps the caller's host memory, runs one kernel, waits for it and invalidates the
 * cache for the destination before it returns. Strides count pixels, not bytes.
 */
#include <CL/cl.h>

#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "drc/drc_cl_wrap.h"
#include "drc/drc_periphery.h"
#include "drc/gamma_apply.h"
#include "drc/gamma_correct.h"
#include "gpu/kernel_launch.h"
#include "gpu/mat.h"
#include "gpu/opencl_handle.h"
#include "resample/rgb_to_nv12.h"

namespace {

constexpr int kGammaOutBits = 10;

// A null handle is skipped, so a pair of which only one was wrapped can be passed. A failure on
// the first does not stop the release of the second, and both handles end null either way.
int ReleasePair(cl_mem* a, cl_mem* b)
{
    int status = 0;
    for (cl_mem* m : {a, b}) {
        if (*m != nullptr && ReleaseMemCl(m) != 0) {
            status = -990;
        }
        *m = nullptr;
    }
    return status;
}

}  // namespace

int DeGammaIspRgb(const GammaDefParam* def, const uint16_t* in, uint16_t* out, int width, int height, int stride,
                  int bits)
{
    ORVANE_TIMED_SCOPE("DeGammaIspRgb");
    // The interleaved planes are one plane three times as wide.
    return DeGammaIspTagged(def, in, out, 3 * width, height, 3 * stride, bits, "DeGammaIspRgb");
}

// Gamma writes a scratch image with the input's stride, which RgbToNV1210 then reads. A failed
// gamma step skips the conversion but still reaches the common cleanup, and its status is
// returned.
int rgbGamma10yuv(const int* gammaPoints, int count, const uint16_t* rgb, uint16_t* yuvOut, int width, int height,
                  int stride, int bits)
{
    if (rgb == nullptr || yuvOut == nullptr || width < 1 || height < 1 || stride < width) {
        LOGE("input param error rgb=%p yuv=%p %d x %d stride %d", static_cast<const void*>(rgb),
             static_cast<void*>(yuvOut), width, height, stride);
        return -995;
    }
    // Row padding is counted because the scratch image keeps the stride: 1920 x 1080 with stride
    // 2048 needs 2048 x 1080 x 3 = 6635520 samples, and twice that in bytes.
    const size_t samples = static_cast<size_t>(height) * static_cast<size_t>(stride) * 3;
    auto* work = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(samples * 2), "rgbGamma10yuv"));
    if (work == nullptr) {
        LOGE("malloc failed.");
        return -1000;
    }
    GammaDefParam def = {};
    int ret = GammaDefInitFromRunInfo(reinterpret_cast<const int32_t*>(gammaPoints), count, kGammaOutBits, &def);
    if (ret != 0) {
        LOGE("Run GammaDefInitFromRunInfo failed.");
        FreeWithTag(work, "rgbGamma10yuv");
        return ret;
    }
    ret = GammaCorrectIsp(&def, rgb, work, 3 * width, height, 3 * stride, bits);
    if (ret == 0) {
        save_uint16_rgb_ppm((g_dumpDir + "align1-6refGammanopad.ppm").c_str(), work, width, height, stride,
                            kGammaOutBits, false);
        const int converted = RgbToNV1210(work, yuvOut, width, height, stride);
        if (converted != 0) {
            LOGE("RgbToNV1210 return %d", converted);
            ret = converted;
        }
    }
    FreeWithTag(work, "rgbGamma10yuv");
    GammaDefUninit(&def);
    return ret;
}

int ResizeImageU16Gpu(const uint16_t* src, uint16_t* dst, int srcWidth, int srcHeight, int srcStride, int dstWidth,
                      int dstHeight, int dstStride)
{
    ORVANE_TIMED_SCOPE("ResizeImageU16Gpu");
    LOGI("Enter %s", __FUNCTION__);
    OpenclHandle* handle = GetOpenclHandle();
    if (src == nullptr || dst == nullptr || handle == nullptr || handle->cmdQueueGPU == nullptr) {
        LOGE("[GPU]: ResizeImageU16Gpu in is nullptr, return error! \n");
        return -995;
    }
    // The scales divide by the destination size; the kernel reads the source's last row and column.
    if (dstWidth < 1 || dstHeight < 1 || srcWidth < 1 || srcHeight < 1 || srcStride < srcWidth ||
        dstStride < dstWidth) {
        LOGE("geometry refused: src %d x %d (%d), dst %d x %d (%d)", srcWidth, srcHeight, srcStride, dstWidth,
             dstHeight, dstStride);
        return -995;
    }
    cl_mem clSrc = nullptr;
    cl_mem clDst = nullptr;
    int offSrc = 0;
    int offDst = 0;
    // Sizes are in bytes, two per sample, padding included. Each wrap also yields an offset, which
    // goes to the kernel beside its memory object.
    cl_int status = WrapDrcPlane("ptrClSrc", const_cast<uint16_t*>(src),
                                 2 * static_cast<size_t>(srcHeight) * static_cast<size_t>(srcStride), &clSrc, &offSrc);
    if (status == CL_SUCCESS) {
        status = WrapDrcPlane("ptrClDst", dst, 2 * static_cast<size_t>(dstHeight) * static_cast<size_t>(dstStride),
                              &clDst, &offDst);
    }
    // If the second wrap failed, the first memory object is still held and must be released here.
    // The OpenCL status is passed on unchanged, while later failures become -990.
    if (status != CL_SUCCESS) {
        ReleasePair(&clSrc, &clDst);
        return status;
    }
    // One work item per four destination columns, rounded up so that a remainder is covered: 10
    // columns give (10 + 3) / 4 = 3 items. The kernel also receives the true width.
    const int items = (dstWidth + 3) / 4;
    size_t global[2] = {static_cast<size_t>(items), static_cast<size_t>(dstHeight)};
    int ret = RunKernel(handle, "kernel_resize_image", 2, global, static_cast<size_t*>(nullptr), false, clSrc, clDst,
                        dstWidth, dstHeight, dstStride, srcWidth, srcHeight, srcStride,
                        static_cast<float>(srcWidth) / static_cast<float>(dstWidth),
                        static_cast<float>(srcHeight) / static_cast<float>(dstHeight), offSrc, offDst, items,
                        dstHeight);
    if (ret != 0) {
        LOGE("[GPU]: Failed to excute kernel_resize_image, status = %d\n", ret);
        ReleasePair(&clSrc, &clDst);
        return -990;
    }
    // The kernel is only queued until this returns. The cache invalidation and the release of the
    // memory objects must come after it, or they could overlap with the kernel's writes.
    ret = clFinish(handle->cmdQueueGPU);
    if (ret != CL_SUCCESS) {
        LOGE("ERROR: clFinish failed in %s line %d,error code:%d !\n", __FUNCTION__, __LINE__, ret);
        ReleasePair(&clSrc, &clDst);
        return -990;
    }
    if (!InvalidateCache(dst)) {
        LOGE("dst InvalidateCache fail.");
        ReleasePair(&clSrc, &clDst);
        return -990;
    }
    if (ReleasePair(&clSrc, &clDst) != 0) {
        LOGE("ReleaseMemCl function, return error status=%d", -990);
        return -990;
    }
    LOGI("Exit %s", __FUNCTION__);
    return 0;
}
