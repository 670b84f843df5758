/*
 * Resamples a three-plane 16-bit picture on the GPU and leaves the result in the memory of the
 * input picture. RunRGBWarp checks its arguments, builds one RGBWarp on the stack, lets Initilize
 * create the buffers and hands it to RunRgbLanczosWarpNoMirror, which queues the copy and the warp
 * and then waits for both. The output picture is used only for the cache invalidation and the
 * debug dumps, so it has to describe the same planes as the input. Each path that has queued work
 * calls clFinish before it returns, because the destructor then releases the buffers that work
 * uses.
 */
#include "fusion/rgb_warp.h"

#include <string>

#include "common/device_root.h"
#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "fusion/read_buf_from_file.h"
#include "gpu/kernel_launch.h"

// The sums in entry 16 differ from row to row, from 4096 in row 0 to 4252 in row 36, so a plain
// shift by 12 would brighten some phases by almost 4 percent. Row 1 (py = 0, px = 1) has only taps
// 4 to 7 set: -246 + 3965 + 406 - 17 = 4108. If a weight is changed, its sum must be changed with
// it.
const int16_t g_lanczosWarpWeights[kLanczosRows][kLanczosRowLength] = {
    {0, 0, 0, 0, 0, 4096, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4096},
    {0, 0, 0, 0, -246, 3965, 406, -17, 0, 0, 0, 0, 0, 0, 0, 0, 4108},
    {0, 0, 0, 0, -347, 3593, 963, -73, 0, 0, 0, 0, 0, 0, 0, 0, 4136},
    {0, 0, 0, 0, -337, 3029, 1632, -161, 0, 0, 0, 0, 0, 0, 0, 0, 4163},
    {0, 0, 0, 0, -260, 2347, 2347, -260, 0, 0, 0, 0, 0, 0, 0, 0, 4174},
    {0, 0, 0, 0, -161, 1632, 3029, -337, 0, 0, 0, 0, 0, 0, 0, 0, 4163},
    {0, 0, 0, 0, -73, 963, 3593, -347, 0, 0, 0, 0, 0, 0, 0, 0, 4136},
    {0, 0, 0, 0, -17, 406, 3965, -246, 0, 0, 0, 0, 0, 0, 0, 0, 4108},
    {0, -246, 0, 0, 0, 3965, 0, 0, 0, 406, 0, 0, 0, -17, 0, 0, 4108},
    {14, -238, -24, 1, -238, 3840, 393, -17, -24, 393, 40, -1, 1, -17, -1, 0, 4122},
    {20, -215, -57, 4, -336, 3479, 933, -71, -34, 356, 95, -7, 1, -15, -4, 0, 4149},
    {20, -182, -98, 9, -326, 2933, 1580, -156, -33, 300, 162, -16, 1, -13, -7, 0, 4174},
    {15, -141, -141, 15, -252, 2273, 2273, -252, -25, 233, 233, -25, 1, -10, -10, 1, 4188},
    {9, -98, -182, 20, -156, 1580, 2933, -326, -16, 162, 300, -33, 0, -7, -13, 1, 4174},
    {4, -57, -215, 20, -71, 933, 3479, -336, -7, 95, 356, -34, 0, -4, -15, 1, 4149},
    {1, -24, -238, 14, -17, 393, 3840, -238, -1, 40, 393, -24, 0, -1, -17, 1, 4122},
    {0, -347, 0, 0, 0, 3593, 0, 0, 0, 963, 0, 0, 0, -73, 0, 0, 4136},
    {20, -336, -34, 1, -215, 3479, 356, -15, -57, 933, 95, -4, 4, -71, -7, 0, 4149},
    {29, -304, -81, 6, -304, 3152, 845, -64, -81, 845, 226, -17, 6, -64, -17, 1, 4178},
    {28, -256, -138, 13, -295, 2658, 1432, -141, -79, 713, 384, -37, 6, -54, -29, 2, 4207},
    {22, -198, -198, 22, -228, 2059, 2059, -228, -61, 552, 552, -61, 4, -42, -42, 4, 4216},
    {13, -138, -256, 28, -141, 1432, 2658, -295, -37, 384, 713, -79, 2, -29, -54, 6, 4207},
    {6, -81, -304, 29, -64, 845, 3152, -304, -17, 226, 845, -81, 1, -17, -64, 6, 4178},
    {1, -34, -336, 20, -15, 356, 3479, -215, -4, 95, 933, -57, 0, -7, -71, 4, 4149},
    {0, -337, 0, 0, 0, 3029, 0, 0, 0, 1632, 0, 0, 0, -161, 0, 0, 4163},
    {20, -326, -33, 1, -182, 2933, 300, -13, -98, 1580, 162, -7, 9, -156, -16, 0, 4174},
    {28, -295, -79, 6, -256, 2658, 713, -54, -138, 1432, 384, -29, 13, -141, -37, 2, 4207},
    {27, -249, -134, 13, -249, 2240, 1207, -119, -134, 1207, 650, -64, 13, -119, -64, 6, 4231},
    {21, -193, -193, 21, -192, 1736, 1736, -192, -103, 935, 935, -103, 10, -92, -92, 10, 4244},
    {13, -134, -249, 27, -119, 1207, 2240, -249, -64, 650, 1207, -134, 6, -64, -119, 13, 4231},
    {6, -79, -295, 28, -54, 713, 2658, -256, -29, 384, 1432, -138, 2, -37, -141, 13, 4207},
    {1, -33, -326, 20, -13, 300, 2933, -182, -7, 162, 1580, -98, 0, -16, -156, 9, 4174},
    {0, -260, 0, 0, 0, 2347, 0, 0, 0, 2347, 0, 0, 0, -260, 0, 0, 4174},
    {15, -252, -25, 1, -141, 2273, 233, -10, -141, 2273, 233, -10, 15, -252, -25, 1, 4188},
    {22, -228, -61, 4, -198, 2059, 552, -42, -198, 2059, 552, -42, 22, -228, -61, 4, 4216},
    {21, -192, -103, 10, -193, 1736, 935, -92, -193, 1736, 935, -92, 21, -192, -103, 10, 4244},
    {16, -149, -149, 16, -149, 1345, 1345, -149, -149, 1345, 1345, -149, 16, -149, -149, 16, 4252},
    {10, -103, -192, 21, -92, 935, 1736, -193, -92, 935, 1736, -193, 10, -103, -192, 21, 4244},
    {4, -61, -228, 22, -42, 552, 2059, -198, -42, 552, 2059, -198, 4, -61, -228, 22, 4216},
    {1, -25, -252, 15, -10, 233, 2273, -141, -10, 233, 2273, -141, 1, -25, -252, 15, 4188},
    {0, -161, 0, 0, 0, 1632, 0, 0, 0, 3029, 0, 0, 0, -337, 0, 0, 4163},
    {9, -156, -16, 0, -98, 1580, 162, -7, -182, 2933, 300, -13, 20, -326, -33, 1, 4174},
    {13, -141, -37, 2, -138, 1432, 384, -29, -256, 2658, 713, -54, 28, -295, -79, 6, 4207},
    {13, -119, -64, 6, -134, 1207, 650, -64, -249, 2240, 1207, -119, 27, -249, -134, 13, 4231},
    {10, -92, -92, 10, -103, 935, 935, -103, -192, 1736, 1736, -192, 21, -193, -193, 21, 4244},
    {6, -64, -119, 13, -64, 650, 1207, -134, -119, 1207, 2240, -249, 13, -134, -249, 27, 4231},
    {2, -37, -141, 13, -29, 384, 1432, -138, -54, 713, 2658, -256, 6, -79, -295, 28, 4207},
    {0, -16, -156, 9, -7, 162, 1580, -98, -13, 300, 2933, -182, 1, -33, -326, 20, 4174},
    {0, -73, 0, 0, 0, 963, 0, 0, 0, 3593, 0, 0, 0, -347, 0, 0, 4136},
    {4, -71, -7, 0, -57, 933, 95, -4, -215, 3479, 356, -15, 20, -336, -34, 1, 4149},
    {6, -64, -17, 1, -81, 845, 226, -17, -304, 3152, 845, -64, 29, -304, -81, 6, 4178},
    {6, -54, -29, 2, -79, 713, 384, -37, -295, 2658, 1432, -141, 28, -256, -138, 13, 4207},
    {4, -42, -42, 4, -61, 552, 552, -61, -228, 2059, 2059, -228, 22, -198, -198, 22, 4216},
    {2, -29, -54, 6, -37, 384, 713, -79, -141, 1432, 2658, -295, 13, -138, -256, 28, 4207},
    {1, -17, -64, 6, -17, 226, 845, -81, -64, 845, 3152, -304, 6, -81, -304, 29, 4178},
    {0, -7, -71, 4, -4, 95, 933, -57, -15, 356, 3479, -215, 1, -34, -336, 20, 4149},
    {0, -17, 0, 0, 0, 406, 0, 0, 0, 3965, 0, 0, 0, -246, 0, 0, 4108},
    {1, -17, -1, 0, -24, 393, 40, -1, -238, 3840, 393, -17, 14, -238, -24, 1, 4122},
    {1, -15, -4, 0, -34, 356, 95, -7, -336, 3479, 933, -71, 20, -215, -57, 4, 4149},
    {1, -13, -7, 0, -33, 300, 162, -16, -326, 2933, 1580, -156, 20, -182, -98, 9, 4174},
    {1, -10, -10, 1, -25, 233, 233, -25, -252, 2273, 2273, -252, 15, -141, -141, 15, 4188},
    {0, -7, -13, 1, -16, 162, 300, -33, -156, 1580, 2933, -326, 9, -98, -182, 20, 4174},
    {0, -4, -15, 1, -7, 95, 356, -34, -71, 933, 3479, -336, 4, -57, -215, 20, 4149},
    {0, -1, -17, 1, -1, 40, 393, -24, -17, 393, 3840, -238, 1, -24, -238, 14, 4122},
};

namespace {

constexpr const char* kDumpProperty = "vendor.Kovra.LongFrmSlf.dumpimg";
constexpr const char* kPushBackProperty = "vendor.debug.kovra.slfpushBackWarp.raw";
constexpr const char* kInputDir = "/data/vendor/camera/img/input/";
constexpr const char* kWarpLabel = "LONG_FRAME_WARP";
constexpr cl_mem_flags kLutFlags = CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR;  // 36
constexpr int kMaxOutputValue = 65535;
constexpr int kTapsPerAxis = 4;

// Joins the parts without adding a separator, so dir must end in a slash. Base "rgbChWarpin",
// plane 2, frame 3 and ".dat" give "rgbChWarpin2_3.dat" behind the directory.
std::string PlaneFile(const std::string& dir, const char* base, int plane, int frameIndex, const char* ext)
{
    return dir + base + std::to_string(plane) + "_" + std::to_string(frameIndex) + ext;
}

// Uses a division instead of a bit mask, so multiple need not be a power of two: 1001 rounded to 6
// gives 1006 / 6 = 167, times 6 = 1002. A multiple of 0 would divide by zero.
size_t RoundUp(size_t value, size_t multiple)
{
    return (value + multiple - 1) / multiple * multiple;
}

}  // namespace

// Keeps the picture and homography pointers without copying what they point to, so these must
// outlive the object. The block is the exception: it is copied, and stays zeroed when the pointer
// is null.
RGBWarp::RGBWarp(const Pic* inputPic, const Pic* outputPic, const float* h, const WarpBlock* block, int index,
                 uint8_t warpFlag)
    : input(inputPic), output(outputPic), homography(h), warpBlock(), frameIndex(index), flag(warpFlag)
{
    if (block != nullptr) {
        warpBlock = *block;
    }
}

RGBWarp::~RGBWarp()
{
    // Still null when Initilize refused the size or got no memory, since the object is destroyed
    // on those paths too.
    if (middleWarpBuffer != nullptr) {
        FreeWithTag(middleWarpBuffer, "~RGBWarp");
        middleWarpBuffer = nullptr;
    }
    (void)ReleaseMemCl(unusedHolder);
    (void)ReleaseMemCl(clMiddleWarpBuffer);
    (void)ReleaseMemCl(clLut);
    (void)ReleaseMemCl(rgbChMatch);
}

// Stops at the first failure and leaves what it has already made to the destructor, so a caller
// only has to drop the object. The methods that queue work need all three buffers, so they may run
// only after a return of 0.
int RGBWarp::Initilize()
{
    // n counts the samples of one plane, and three planes of two bytes each make 6 * n bytes. The
    // product is formed in 64 bits because the allocator call takes an int: 4096 x 3072 needs
    // 75497472 bytes, and the largest n let through is 357913941.
    const int64_t n = static_cast<int64_t>(input->height) * input->stride;
    if (n <= 0 || 6 * n > INT32_MAX) {
        LOGE("Malloc for middleWarpBuffer fail.");
        return -1000;
    }
    // Three planes: one launch warps them all, so each needs its copy.
    middleWarpBuffer = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(6 * n), "Initilize"));
    if (middleWarpBuffer == nullptr) {
        LOGE("Malloc for middleWarpBuffer fail.");
        return -1000;
    }
    if (clMiddleWarpBuffer.CreateClMemObj(reinterpret_cast<char*>(middleWarpBuffer), static_cast<unsigned>(6 * n),
                                          true) != 0) {
        LOGE("Create cl mem obj for middleWarpBuffer fail.");
        return -990;
    }
    // One buffer object spans all three planes from plane[0] on, so planes 1 and 2 must follow it
    // directly at height x stride samples each. The other plane pointers are not consulted.
    if (rgbChMatch.CreateClMemObj(static_cast<char*>(input->plane[0]), static_cast<unsigned>(6 * n), true) != 0) {
        LOGE("Create cl mem obj for rgbChMatch fail.");
        return -990;
    }
    LOGI("clLut.CreateClMem");
    // Copy-host-pointer: the table is only read.
    if (clLut.CreateClMem(const_cast<int16_t*>(&g_lanczosWarpWeights[0][0]), kLanczosTableBytes, kLutFlags) != 0) {
        LOGE("Create cl mem obj for clLut fail.");
        return -990;
    }
    LOGI("clLut.CreateClMem");
    return 0;
}

// Only queues the copy; the caller has to call clFinish before it relies on the result or gives up
// the buffers. A launch error of whatever value comes back as -990, with the original status in
// the log.
int RgbLanczosWarpMemcpyGPU(ClMemObj* src, int srcOffset, ClMemObj* dst, int rowBytes, int rows, int srcPitch,
                            int dstPitch, OpenclHandle* handle)
{
    // A row is moved in pieces of 16 bytes, the last of which may be partly filled. A width of
    // 1000 samples is 2000 bytes and 125 chunks; 1001 samples are 2002 bytes and 126 chunks.
    const int chunks = (rowBytes + 15) / 16;
    // The rounding can add one column of work items, as 125 chunks become 126. The true chunks and
    // rows are therefore passed to the kernel as well, next to rowBytes.
    size_t global[2] = {RoundUp(static_cast<size_t>(chunks), 2), static_cast<size_t>(rows)};
    size_t local[2] = {8, 16};
    const int ret = RunKernel(handle, "clRgbLanczosWarpMemcpy", 2, global, local, false, src->GetMem(), dst->GetMem(),
                              srcOffset, dst->GetShift(), rowBytes, srcPitch, dstPitch, chunks, rows);
    if (ret != 0) {
        LOGE("run clRgbLanczosWarpMemcpy failed:%d!", ret);
        return -990;
    }
    return 0;
}

// Queues the resampling without waiting for it. The frame size comes from the input picture, while
// width and stride are the sample pitches of src and dst, so they may differ from each other.
int RGBWarp::RgbLanczosWarpCH(ClMemObj* src, ClMemObj* dst, int dstOffset, ClMemObj* lut, int width, int stride,
                              OpenclHandle* handle)
{
    if (handle == nullptr) {
        LOGE("Input nullptr:pGpuHandle = %p.", static_cast<void*>(handle));
        return -30;
    }
    const int w = input->width;
    const int h = input->height;
    size_t global[2] = {RoundUp(static_cast<size_t>(w), 8), RoundUp(static_cast<size_t>(h), 6)};
    size_t local[2] = {16, 16};
    const float* m = homography;
    // Eight coefficients are passed, so a ninth matrix element would have no effect and the
    // homography must come scaled to suit that. The last two arguments are the plane distances in
    // samples: for w = 1000, h = 750 and stride 1024 they are 750000 in the packed source and
    // 768000 in the frame.
    const int ret = RunKernel(handle, "clRgbLanczosWarpCh", 2, global, local, false, src->GetMem(), dst->GetMem(),
                              lut->GetMem(), src->GetShift(), dstOffset, lut->GetShift(), w, h, width, stride,
                              kLanczosPhases, m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], kMaxOutputValue,
                              kTapsPerAxis, w, h, w * h, stride * h);
    if (ret != 0) {
        LOGE("run %s failed, status = %d!", "clRgbLanczosWarpCh", ret);
        return -990;
    }
    return 0;
}

// A debugging aid that returns nothing: its failures are logged and the warp goes on. It has to
// run before the warp is queued, since the warp overwrites the planes it shows.
void RGBWarp::DumpLanczosWarpInput()
{
    int enable = 0;
    GetIntProperty(&enable, kDumpProperty);
    if (enable != 1) {
        return;
    }
    OpenclHandle* handle = GetOpenclHandle();
    if (handle == nullptr) {
        LOGE("Input nullptr:pGpuHandle = %p.", static_cast<void*>(handle));
        return;
    }
    // Work queued earlier may still be writing the planes, so the queue is drained before the CPU
    // reads them.
    const cl_int status = clFinish(handle->cmdQueueGPU);
    if (status != CL_SUCCESS) {
        LOGE("ERROR: clFinish failed,error code:%d !\n", status);
    }
    // Drops stale cache lines, so that the dump shows what the GPU wrote and not what the CPU last
    // held.
    if (!InvalidateCache(input->plane[0])) {
        LOGE("INvalidateCache failed!");
    }
    const int w = input->width;
    const int hgt = input->height;
    const int s = input->stride;
    const uint16_t* base = static_cast<const uint16_t*>(input->plane[0]);
    const uint16_t* planes[3];
    for (int k = 0; k < 3; ++k) {
        // Plane k at k x H x S with rows S apart (the picture's own layout).
        planes[k] = base + static_cast<size_t>(k) * hgt * s;
        const std::string path = PlaneFile(g_dumpDir, "rgbChWarpin", k, frameIndex, ".dat");
        WriteBufToFile(planes[k], 2 * w, hgt, 2 * s, path.c_str(), 0, 1);
    }
    const std::string ppm = g_dumpDir + "rgb_warp_" + std::to_string(frameIndex) + ".ppm";
    save_uint16_rgb_ppm(ppm.c_str(), planes[0], planes[1], planes[2], w, hgt, s, 8);
    // The dump has just pulled the unwarped samples into the CPU cache. They are dropped again
    // because the GPU is about to change the memory beneath them.
    if (!InvalidateCache(input->plane[0])) {
        LOGE("INvalidateCache failed!");
    }
}

// Relies on its caller having finished the queue and invalidated the cache, and does neither
// itself. Unlike the input dump, it takes its sizes from the output picture.
void RGBWarp::DumpLanczosWarpOutput()
{
    const int w = output->width;
    const int hgt = output->height;
    const int s = output->stride;
    uint16_t* base = static_cast<uint16_t*>(output->plane[0]);
    uint16_t* planes[3];
    for (int k = 0; k < 3; ++k) {
        planes[k] = base + static_cast<size_t>(k) * hgt * s;
    }
    int pushBack = 0;
    GetIntProperty(&pushBack, kPushBackProperty);
    // The replacement comes before the dump, so with both properties set the dump shows the planes
    // as loaded from the files. The read status is dropped, so an absent file does not fail the
    // warp.
    if (pushBack == 1) {
        for (int k = 0; k < 3; ++k) {
            const std::string path = PlaneFile(DevicePath(kInputDir), "rgbChWarpout", k, frameIndex, ".dat");
            (void)ReadBufFromFile(planes[k], 2 * w, hgt, 2 * s, path.c_str(), 0, true);
        }
    }
    int enable = 0;
    GetIntProperty(&enable, kDumpProperty);
    if (enable == 1) {
        for (int k = 0; k < 3; ++k) {
            const std::string path = PlaneFile(g_dumpDir, "rgbChWarpout", k, frameIndex, ".dat");
            WriteBufToFile(planes[k], 2 * w, hgt, 2 * s, path.c_str(), 0, 1);
        }
        const std::string ppm = g_dumpDir + "rgb_warp_" + std::to_string(frameIndex) + ".ppm";
        save_uint16_rgb_ppm(ppm.c_str(), planes[0], planes[1], planes[2], w, hgt, s, 14);
    }
}

int RunRgbLanczosWarpNoMirror(RGBWarp* warp)
{
    const int w = warp->input->width;
    const int h = warp->input->height;
    const int s = warp->input->stride;
    OpenclHandle* handle = GetOpenclHandle();
    if (handle == nullptr) {
        LOGE("GetOpenCLHandle fail.");
        return -990;
    }
    // Placed ahead of the timed section, so the file writing and the extra clFinish do not count
    // towards the measured time.
    warp->DumpLanczosWarpInput();
    TimedSection section;
    TimedSectionBegin(&section, kWarpLabel);
    // The planes follow each other at H x S, so their rows are one run of 3H rows S apart; the
    // scratch holds them packed (pitch W, plane k at k x H x W).
    int ret = RgbLanczosWarpMemcpyGPU(&warp->rgbChMatch, warp->rgbChMatch.GetShift(), &warp->clMiddleWarpBuffer, 2 * w,
                                      3 * h, 2 * s, 2 * w, handle);
    // Even a failed launch may leave earlier commands in the queue. They are waited for here
    // because returning destroys the scratch and its buffer objects.
    if (ret != 0) {
        const cl_int finish = clFinish(handle->cmdQueueGPU);
        LOGE("MemcpyGPU return error. status =%d, finish status %d \n", ret, finish);
        TimedSectionCloseTrace(&section);
        return -990;
    }
    // Reads from the scratch because a target pixel needs neighbours that an in-place pass might
    // already have replaced. The source pitch is w, matching the packed copy, while the
    // destination keeps the frame's stride s.
    ret = warp->RgbLanczosWarpCH(&warp->clMiddleWarpBuffer, &warp->rgbChMatch, warp->rgbChMatch.GetShift(),
                                 &warp->clLut, w, s, handle);
    if (ret != 0) {
        (void)clFinish(handle->cmdQueueGPU);
        LOGE("RgbLanczosWarp B return error. status =%d \n", ret);
        TimedSectionCloseTrace(&section);
        return -990;
    }
    // The first point at which both launches are known to be done. A failure is only remembered
    // here: the invalidation and the dump still take place, and the last line turns it into -990.
    const cl_int finish = clFinish(handle->cmdQueueGPU);
    if (finish != CL_SUCCESS) {
        LOGE("clFinish return error. status =%d \n", finish);
    }
    // Without this the CPU could go on reading unwarped samples from its cache. A failure returns
    // -994 even if clFinish failed as well, and skips the output dump.
    if (!InvalidateCache(warp->output->plane[0])) {
        LOGE("INvalidateCache failed!");
        TimedSectionCloseTrace(&section);
        return -994;
    }
    TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    warp->DumpLanczosWarpOutput();
    return finish != CL_SUCCESS ? -990 : 0;
}

int RunRGBWarp(const Pic* input, const Pic* output, const float* homography, const WarpBlock* warpBlock,
               int frameIndex, uint8_t flag)
{
    LOGI("enter %s ", __FUNCTION__);
    // The stride check also protects the scratch: it is sized by stride but filled at a pitch of
    // width, which fits only while width does not exceed stride. Planes 1 and 2 and the size of
    // the output are not checked.
    if (input == nullptr || output == nullptr || homography == nullptr || input->plane[0] == nullptr ||
        output->plane[0] == nullptr || input->width < 1 || input->height < 1 || input->stride < input->width) {
        LOGE("Input nullptr or empty picture: input = %p, output = %p, homography = %p",
             static_cast<const void*>(input), static_cast<const void*>(output), static_cast<const void*>(homography));
        return -995;
    }
    // A local object, so its destructor releases the scratch and the OpenCL buffers on each return
    // below, including a failed Initilize.
    RGBWarp rgbWarp(input, output, homography, warpBlock, frameIndex, flag);
    int ret = rgbWarp.Initilize();
    if (ret != 0) {
        LOGE("rgbWarp.Initilize fail.");
        return ret;
    }
    ret = RunRgbLanczosWarpNoMirror(&rgbWarp);
    if (ret != 0) {
        LOGE("rgbWarp.RunRgbLanczosWarpNoMirror fail.");
    }
    return ret;
}
