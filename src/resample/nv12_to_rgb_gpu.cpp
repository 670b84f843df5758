/*
 * Converts 16-bit NV12 frames to interleaved RGB on the GPU and, in the second entry point, also
 * to a half-size 8-bit Y image. Both entry points take the same path: they check the arguments,
 * let Prepare flush the inputs and fetch the kernel, wrap the images with WrapAll, run and await
 * the kernel with Launch, then invalidate the outputs and release the wraps. The order matters
 * because CPU and GPU work on the same memory: inputs are flushed before the launch and outputs
 * invalidated only after the wait. An array of Wrap entries carries the buffers and offsets from
 * step to step.
 */
#include "resample/nv12_to_rgb_gpu.h"

#include <CL/cl.h>

#include <cstdint>
#include <vector>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/real_to_int.h"
#include "gpu/kernel_launch.h"
#include "gpu/opencl_handle.h"

// __LINE__ expands where the macro is used, so the log names the line of the failing check;
// ##__VA_ARGS__ drops the comma when nothing follows the format.
#define GPU_LOGE(name, fmt, ...) \
    LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] " fmt, name, __LINE__, ##__VA_ARGS__)

namespace {

// An image wrapped over its pool block; the kernel gets the block's buffer and the offset.
struct Wrap {
    const void* image;
    size_t bytes;
    const char* label;
    // Null until WrapAll fills it; ReleaseAll relies on that to tell which entries own a buffer.
    cl_mem mem;
    int shift;
};

size_t SizeOf(int64_t bytes)
{
    // A negative product would turn into a huge size_t, so it becomes 0, as for an empty image.
    return bytes > 0 ? static_cast<size_t>(bytes) : 0;
}

// Wraps in order and stops at the first failure (logged); false then.
bool WrapAll(OpenclHandle* handle, Wrap* wraps, int count, const char* name)
{
    for (int k = 0; k < count; ++k) {
        Wrap& w = wraps[k];
        // For an image 256 bytes into its block, shift is 256 and the buffer starts at image -
        // 256; the kernel needs both values to find the first sample.
        w.shift = static_cast<int>(GetMemShift(w.image));
        char* start = const_cast<char*>(static_cast<const char*>(w.image)) - w.shift;
        cl_int status = CL_SUCCESS;
        cl_int ret = ConvertToClmem(handle, start, w.bytes, &w.mem, &status);
        // The conversion reports both by return value and through status; the return value wins
        // when both fail. A null buffer is a failure even when both say CL_SUCCESS.
        if (ret == CL_SUCCESS) {
            ret = status;
        }
        if (ret != CL_SUCCESS || w.mem == nullptr) {
            GPU_LOGE(name, "[GPU]:%s(), LINE:%d, convert %s error. status = %d", name, __LINE__, w.label, ret);
            return false;
        }
    }
    return true;
}

// Releases every wrapped buffer, each with its own status; false when one failed (logged with
// releaseLine when given).
bool ReleaseAll(Wrap* wraps, int count, const char* name, bool logEach)
{
    bool ok = true;
    for (int k = 0; k < count; ++k) {
        // After WrapAll stopped early the later entries are still null, so the same call cleans up
        // a partly wrapped array.
        if (wraps[k].mem == nullptr) {
            continue;
        }
        cl_int status = CL_SUCCESS;
        CL_RELEASE_MEM(wraps[k].mem, &status);
        wraps[k].mem = nullptr;
        if (status != CL_SUCCESS) {
            if (logEach) {
                GPU_LOGE(name, "CL_RELEASE_MEM error.");
            }
            ok = false;
        }
    }
    return ok;
}

// Arguments, launch over (width / 2) x (height / 2) items and the wait; false after logging.
// No work item (a frame below 2 x 2) launches nothing.
bool Launch(OpenclHandle* handle, cl_kernel kernel, const std::vector<KernelArg>& args, int width, int height,
            const char* name)
{
    cl_int status = SetKernelArgs(kernel, args.data(), static_cast<unsigned>(args.size()));
    if (status != CL_SUCCESS) {
        GPU_LOGE(name, "[GPU]: opencl run Failed! status = %d.", status);
        return false;
    }
    // Halves round down: 1921 x 1081 gives 960 x 540 items. The casts are harmless because the
    // callers have already refused negative sizes.
    size_t global[2] = {static_cast<unsigned>(width) >> 1, static_cast<unsigned>(height) >> 1};
    if (global[0] == 0 || global[1] == 0) {
        return true;
    }
    status = clEnqueueNDRangeKernel(handle->cmdQueueGPU, kernel, 2, nullptr, global, nullptr, 0, nullptr, nullptr);
    if (status != CL_SUCCESS) {
        GPU_LOGE(name, "[GPU]: Failed to enqueue kernel. status = %d\n", status);
        return false;
    }
    // Blocks until the kernel has finished; the outputs may be invalidated and the buffers
    // released only after this.
    status = clFinish(handle->cmdQueueGPU);
    if (status != CL_SUCCESS) {
        GPU_LOGE(name, "%s, Error: clFinish, status=%d\n", name, status);
        return false;
    }
    return true;
}

bool InvalidateOutput(void* image, const char* name)
{
    // Drops the CPU's cached lines of the image, so that later reads see what the kernel wrote to
    // memory.
    if (!InvalidateCache(image)) {
        GPU_LOGE(name, "[GPU]: InvalidateCache fail for %p", image);
        return false;
    }
    return true;
}

// The handle, the flush of what the kernel reads and the kernel (with a reference of our own,
// released by the caller): 0, or the status after logging.
int Prepare(const char* name, const char* kernelName, const void* const* inputs, int inputCount,
            OpenclHandle** handle, cl_kernel* kernel)
{
    *handle = GetOpenclHandle();
    if (*handle == nullptr) {
        GPU_LOGE(name, "clHandle is nullptr");
        return -995;
    }
    // The CPU may still hold the newest input samples in its cache; they must be in memory before
    // the kernel is launched.
    for (int k = 0; k < inputCount; ++k) {
        if (!FlushCache(const_cast<void*>(inputs[k]))) {
            GPU_LOGE(name, "FlushCache failed!");
            return -999;
        }
    }
    *kernel = GetKernelByName(*handle, kernelName);
    // On failure the kernel is left null and no reference is held, so the callers return at once
    // without clReleaseKernel; after a 0 they owe exactly one release.
    if (*kernel == nullptr || clRetainKernel(*kernel) != CL_SUCCESS) {
        GPU_LOGE(name, "kernel %s not found", kernelName);
        *kernel = nullptr;
        return -999;
    }
    return 0;
}

size_t FrameBytes(int stride, int height)
{
    // Luma takes 2 x stride x height bytes and chroma half of that, so 3 x stride x height
    // together. The mask rounds down to whole 16-bit samples: stride 5 and height 3 give 45, then
    // 44.
    return SizeOf((3 * static_cast<int64_t>(stride) * height) & ~int64_t{1});
}

}  // namespace

int NV12ToRgb10GPU(const void* nv12, void* rgb, int width, int height, int stride)
{
    const char* name = __FUNCTION__;
    TimedSection section;
    // The section is open from here on, so every return below has to close it.
    TimedSectionBegin(&section, name);
    if (nv12 == nullptr || rgb == nullptr) {
        GPU_LOGE(name, "Input error nv12:%p rgb:%p", nv12, rgb);
        TimedSectionCloseTrace(&section);
        return -995;
    }
    if (width < 0 || height < 0 || stride < width) {
        GPU_LOGE(name, "Input error width:%d height:%d stride:%d", width, height, stride);
        TimedSectionCloseTrace(&section);
        return -995;
    }
    OpenclHandle* handle = nullptr;
    cl_kernel kernel = nullptr;
    const int ret = Prepare(name, "clNV12ToRGB10", &nv12, 1, &handle, &kernel);
    if (ret != 0) {
        TimedSectionCloseTrace(&section);
        return ret;
    }
    // The RGB image has three 2-byte samples per pixel, hence 6 bytes; its rows use the same
    // stride, in pixels, as the frame. The products are formed in 64 bits.
    Wrap wraps[2] = {{nv12, FrameBytes(stride, height), "clInYuv", nullptr, 0},
                     {rgb, SizeOf(6 * static_cast<int64_t>(stride) * height), "clRgb", nullptr, 0}};
    bool ok = WrapAll(handle, wraps, 2, name);
    if (ok) {
        ok = Launch(handle, kernel,
                    {MakeKernelArg(wraps[0].mem), MakeKernelArg(wraps[1].mem), MakeKernelArg(wraps[0].shift),
                     MakeKernelArg(wraps[1].shift), MakeKernelArg(width), MakeKernelArg(height),
                     MakeKernelArg(stride)},
                    width, height, name);
    }
    // Skipped when the wrap or the launch failed, since there is then no result to make visible.
    ok = ok && InvalidateOutput(rgb, name);
    // A release that fails is a failure too.
    ok = ReleaseAll(wraps, 2, name, false) && ok;
    // Gives back the reference taken in Prepare; both the good and the failed path pass through
    // here.
    clReleaseKernel(kernel);
    if (!ok) {
        GPU_LOGE(name, "Gpu process error.");
        TimedSectionCloseTrace(&section);
        return -990;
    }
    LogPrint(LOG_PRIO_INFO, kLogTag, "[%-22s - %-4d] Exit %s", name, __LINE__, name);
    TimedSectionEnd(&section, name, __LINE__);
    return 0;
}

int NV12ToRgb10AndDownScale2X2YGPU(const void* srcNV12, int width, int height, int stride, int frameParam,
                                   void* dstRGB, int rgbStride, void* dstRGB2Y, float gain, int yStride,
                                   int gammaSize, int kernelParam, const void* gammaTable, int flag, int shift)
{
    const char* name = __FUNCTION__;
    TimedSection section;
    TimedSectionBegin(&section, name);
    if (srcNV12 == nullptr || dstRGB == nullptr || dstRGB2Y == nullptr) {
        GPU_LOGE(name, "Input error srcNV12:%p dstRGB:%p dstRGB2Y:%p", srcNV12, dstRGB, dstRGB2Y);
        TimedSectionCloseTrace(&section);
        return -995;
    }
    // Any non-zero flag reaches the kernel as -1, all bits set, so 1 and 7 act alike.
    flag = flag != 0 ? -1 : 0;
    // The upper limit on shift keeps 1 << shift within a signed int: 1 << 30 still fits.
    if (width < 0 || height < 0 || stride < width || rgbStride < width || yStride < width / 2 || shift < 0 ||
        shift > 30) {
        GPU_LOGE(name, "Input error width:%d height:%d stride:%d rgbStride:%d yStride:%d shift:%d", width, height,
                 stride, rgbStride, yStride, shift);
        TimedSectionCloseTrace(&section);
        return -995;
    }
    OpenclHandle* handle = nullptr;
    cl_kernel kernel = nullptr;
    // The kernel reads the gamma table as well: it must reach the device like the frame.
    const void* inputs[2] = {srcNV12, gammaTable};
    // The gamma table joins the flush only when one is given; the input count of 1 hides the null
    // entry from Prepare.
    const int ret = Prepare(name, "clNV12ToRGB10AndY", inputs, gammaTable != nullptr ? 2 : 1, &handle, &kernel);
    if (ret != 0) {
        TimedSectionCloseTrace(&section);
        return ret;
    }
    // The gain in fixed point with shift fraction bits: shift 8 and gain 1.5 give 384.
    const int fixedGain = RealToInt(static_cast<float>(1 << shift) * gain);
    Wrap wraps[4] = {{srcNV12, FrameBytes(stride, height), "clInYuv", nullptr, 0},
                     {dstRGB, SizeOf(6 * static_cast<int64_t>(rgbStride) * height), "clRgb", nullptr, 0},
                     {dstRGB2Y, SizeOf(static_cast<int64_t>(yStride) * (height / 2)), "clRgb2Y", nullptr, 0},
                     {gammaTable, SizeOf(static_cast<int64_t>(gammaSize) + 1), "clGammaTable", nullptr, 0}};
    bool ok = WrapAll(handle, wraps, 4, name);
    if (ok) {
        // The order is the kernel's parameter order and differs between the groups: the buffers go
        // frame, gamma, RGB, Y, but the offsets go frame, RGB, Y, gamma. Changing one needs the
        // same change in the kernel.
        ok = Launch(handle, kernel,
                    {MakeKernelArg(wraps[0].mem), MakeKernelArg(wraps[3].mem), MakeKernelArg(wraps[1].mem),
                     MakeKernelArg(wraps[2].mem), MakeKernelArg(wraps[0].shift), MakeKernelArg(wraps[1].shift),
                     MakeKernelArg(wraps[2].shift), MakeKernelArg(wraps[3].shift), MakeKernelArg(width),
                     MakeKernelArg(height), MakeKernelArg(stride), MakeKernelArg(frameParam),
                     MakeKernelArg(rgbStride), MakeKernelArg(yStride), MakeKernelArg(gammaSize),
                     MakeKernelArg(kernelParam), MakeKernelArg(fixedGain), MakeKernelArg(flag),
                     MakeKernelArg(shift)},
                    width, height, name);
    }
    // Stops at the first invalidation that fails; the release below still runs because ReleaseAll
    // stands left of the &&.
    ok = ok && InvalidateOutput(dstRGB, name) && InvalidateOutput(dstRGB2Y, name);
    ok = ReleaseAll(wraps, 4, name, true) && ok;
    clReleaseKernel(kernel);
    LogPrint(LOG_PRIO_INFO, kLogTag, "[%-22s - %-4d] Exit %s", name, __LINE__, name);
    TimedSectionEnd(&section, name, __LINE__);
    return ok ? 0 : -990;
}
