/*
 * Launches the gain-map box mean on the GPU and computes an 8-bit box mean on the CPU. The three
 * GPU entry points differ in the kernel they name and the rows one work item covers; they share a
 * helper that works out the launch size, passes the plane offsets and returns the launch status.
 * The CPU filter stands apart from them and copies its input first, so it can run in place.
 */
#include "drc/boxfilter_gpu.h"

#include <algorithm>

#include "common/log.h"
#include "drc/drc_cl_wrap.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "gpu/kernel_launch.h"

namespace {

// Items of 8 samples of rowsPerItem rows.
int RunBoxKernel(const char* name, int rowsPerItem, ClPlane src, ClPlane dst, OpenclHandle* handle, int width,
                 int height, int stride)
{
    cl_kernel kernel = GetKernelByName(handle, name);
    // Both counts round up so that a partial last group still gets an item: a width of 4001 gives
    // 501 items, and 3001 rows at 4 rows an item give 751.
    const int items = (width + 7) / 8;
    const int itemRows = (height + rowsPerItem - 1) / rowsPerItem;
    DrcLaunch l = DrcLaunchOf(static_cast<size_t>(items), static_cast<size_t>(itemRows));
    const int ret = RunKernel(handle, kernel, 2, l.global, l.local, false, src.mem, dst.mem, width, height, stride,
                              src.offset, dst.offset, items, height);
    if (ret != 0) {
        LOGE("%s launch failed, status = %d", name, ret);
    }
    return ret;
}

}  // namespace

int BoxfilterGpuProcess(ClPlane src, ClPlane dst, OpenclHandle* handle, int width, int height, int stride)
{
    return RunBoxKernel("boxfilter_ushort_r1", 1, src, dst, handle, width, height, stride);
}

int BoxfilterTwiceGpuProcess(ClPlane src, ClPlane dst, OpenclHandle* handle, int width, int height, int stride)
{
    return RunBoxKernel("boxfilter_ushort_r1_twice", 4, src, dst, handle, width, height, stride);
}

int BoxfilterThriceGpuProcess(ClPlane src, ClPlane dst, OpenclHandle* handle, int width, int height, int stride)
{
    return RunBoxKernel("boxfilter_ushort_r1_thrice", 4, src, dst, handle, width, height, stride);
}

int Boxfilter(const unsigned char* src, unsigned char* dst, int width, int height, int stride, int radius)
{
    const size_t bytes = static_cast<size_t>(stride) * static_cast<size_t>(height);
    PoolUniquePtr<unsigned char> copy = MakeUniquePtr<unsigned char>(bytes);
    if (copy == nullptr) {
        LOGE("[HDR+] malloc failed: %s", __FUNCTION__);
        return -1000;
    }
    if (memcpy_s(copy.get(), bytes, src, bytes) != EOK) {
        LOGE("memcpy_s return error, %s \n", __FUNCTION__);
        return -989;
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // With a negative radius the window loops would find no sample and the mean would
            // divide by n = 0.
            if (radius < 0) {
                dst[y * stride + x] = 0;
                continue;
            }
            unsigned sum = 0;
            unsigned n = 0;
            // The window is cut at the image border, so a corner sample with radius 1 averages 4
            // samples, not 9.
            for (int j = std::max(y - radius, 0); j <= std::min(y + radius, height - 1); ++j) {
                for (int i = std::max(x - radius, 0); i <= std::min(x + radius, width - 1); ++i) {
                    sum += copy[static_cast<size_t>(j) * stride + i];
                    ++n;
                }
            }
            dst[y * stride + x] = static_cast<unsigned char>(std::min((sum + n / 2) / n, 255u));
        }
    }
    return 0;
}
