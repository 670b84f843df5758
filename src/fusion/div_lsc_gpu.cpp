/*
 * Launches the GPU kernels that process a frame with its gain image and clip the output buffer,
 * and offers debug hooks on the result. The main step checks the output size against the gain
 * image, picks the kernel by pattern code, runs it and then calls the dump step. That step is
 * controlled by two properties and can load the output planes from a file, write them to files, or
 * both.
 */
#include "fusion/div_lsc_gpu.h"

#include <string>

#include "common/device_root.h"
#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "fusion/read_buf_from_file.h"
#include "gpu/kernel_launch.h"
#include "gpu/opencl_handle.h"

namespace {

constexpr int kMaxValue = 16383;
constexpr const char* kPushBackProperty = "vendor.debug.kovra.slfpushBackInter.raw";
constexpr const char* kDumpProperty = "vendor.Kovra.EShortSlf.dumpimg";
constexpr const char* kInputDir = "/data/vendor/camera/img/input/";

// Smallest multiple of m that is not below v: with m = 16, 17 becomes 32 and 16 stays 16. m must
// not be 0.
size_t RoundUp(size_t v, size_t m)
{
    return (v + m - 1) / m * m;
}

// Finish the queue and invalidate plane 0 before the CPU touches the planes.
void SyncOutput(OpenclHandle* handle, void* plane0)
{
    // The wait has to come first: invalidating while kernels still write could let the CPU cache
    // old samples again. Failures are logged only, and the caller goes on.
    const cl_int status = clFinish(handle->cmdQueueGPU);
    if (status != CL_SUCCESS) {
        LOGE("ERROR: clFinish failed,error code:%d !\n", status);
    }
    if (!InvalidateCache(plane0)) {
        LOGE("INvalidateCache failed!");
    }
}

}  // namespace

int DivLscFrameParam::SpecialFrameDivLscCore()
{
    OpenclHandle* handle = GetOpenclHandle();
    if (handle == nullptr) {
        LOGE("Input nullptr:pGpuHandle = %p.", static_cast<void*>(handle));
        return -990;
    }
    const int w = output->width;
    const int h = output->height;
    // Codes 5 to 8 select the quad kernel, whose output is twice the gain image in each direction:
    // a 1000 x 750 gain image needs a 2000 x 1500 output. Any other code needs equal sizes.
    const bool quad = patternCode >= 5 && patternCode <= 8;
    const int factor = quad ? 2 : 1;
    // The gain image must hold whole 2 x 2 cells, or the last cell's gains lie beyond it.
    const bool wholeCells = lscWidth % 2 == 0 && lscHeight % 2 == 0;
    if (w != factor * lscWidth || h != factor * lscHeight || !wholeCells) {
        LOGE("Input error:width:%d, lscWidth:%d.", w, lscWidth);
        return -995;
    }
    const char* kernel = quad ? "clDivLSCAndDeInterlaceQuadLongFrame" : "clDivLSCAndDeInterlaceBayerLongFrame";
    // Each work item covers 4 columns and 2 (Bayer) or 4 (quad) rows; partial blocks count.
    const size_t items = (static_cast<size_t>(w) + 3) / 4;
    const size_t rowsPerItem = quad ? 4 : 2;
    size_t global[2] = {RoundUp(items, 146), RoundUp((static_cast<size_t>(h) + rowsPerItem - 1) / rowsPerItem, 2)};
    size_t local[2] = {16, 16};
    // The arguments after the local size are passed by position, so their order and types must
    // match both kernels, which share this one call.
    const int ret = RunKernel(handle, kernel, 2, global, local, false, clInput.GetMem(), clOutput.GetMem(), w, h,
                              output->stride, static_cast<int>(kernelParam), static_cast<int>(patternCode), kMaxValue,
                              clInput.GetShift(), clOutput.GetShift());
    if (ret != 0) {
        LOGE("run %s failed!", kernel);
        return -990;
    }
    // Debug output cannot fail the frame: the dump step returns nothing, and the result here stays
    // 0.
    DumpDivLscResult();
    return 0;
}

int DivLscFrameParam::ClipValueCore()
{
    OpenclHandle* handle = GetOpenclHandle();
    if (handle == nullptr) {
        LOGE("Input nullptr:pGpuHandle = %p.", static_cast<void*>(handle));
        return -990;
    }
    const int w = output->width;
    const int h = output->height;
    size_t global[1] = {(3 * static_cast<size_t>(w) * h + 15) / 16};
    size_t local[1] = {16};
    // This kernel gets the output buffer but no source buffer. Whatever non-zero status comes back
    // is logged and turned into -990.
    const int ret = RunKernel(handle, "clClipValue", 1, global, local, false, clOutput.GetMem(), clOutput.GetShift(), w,
                              h, output->stride, kMaxValue);
    if (ret != 0) {
        LOGE("run clClipValue failed:%d!", ret);
        return -990;
    }
    return 0;
}

void DivLscFrameParam::DumpDivLscResult()
{
    OpenclHandle* handle = GetOpenclHandle();
    if (handle == nullptr) {
        LOGE("Input nullptr:pGpuHandle = %p.", static_cast<void*>(handle));
        return;
    }
    const int w = output->width;
    const int h = output->height;
    auto* plane0 = static_cast<uint16_t*>(output->plane[0]);
    const std::string index = std::to_string(dumpIndex);
    int pushBack = 0;
    GetIntProperty(&pushBack, kPushBackProperty);
    // Loading comes before dumping, so with both properties at 1 the dump is taken after the file
    // has been read into the planes.
    if (pushBack == 1) {
        SyncOutput(handle, plane0);
        const std::string path = DevicePath(kInputDir) + "rgb_slf_long_deinterlace_" + index + ".dat";
        (void)ReadBufFromFile(plane0, 2 * w, 3 * h, 2 * w, path.c_str(), 0, true);
        if (!InvalidateCache(plane0)) {
            LOGE("INvalidateCache failed!");
        }
    }
    int dump = 0;
    GetIntProperty(&dump, kDumpProperty);
    if (dump == 1) {
        // Needed even after the sync above, since that one runs only when loading is switched on.
        SyncOutput(handle, plane0);
        const std::string path = g_dumpDir + "rgb_slf_long_deinterlace_" + index + ".dat";
        // The three planes are taken as one block with rows w samples apart: 2 * w bytes per row
        // and 3 * h rows, so 4000 x 3000 gives 8000 bytes by 9000 rows.
        WriteBufToFile(plane0, 2 * w, 3 * h, 2 * w, path.c_str(), 0, 1);
        // Counted in samples, because adding it to a uint16_t pointer steps by samples; it reaches
        // the second and third planes only when they follow the first without gaps.
        const size_t area = static_cast<size_t>(w) * h;
        const std::string ppm = g_dumpDir + "rgb_match_" + index + ".ppm";
        save_uint16_rgb_ppm(ppm.c_str(), plane0, plane0 + area, plane0 + 2 * area, w, h, w, 8);
        if (!InvalidateCache(plane0)) {
            LOGE("INvalidateCache failed!");
        }
    }
}
