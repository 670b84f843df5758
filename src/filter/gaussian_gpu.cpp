/*
 * Blurs 8-bit planes with OpenCL in two ways that share RunPasses, which queues a row kernel and
 * then a column kernel through an intermediate buffer. BlockingBlur, behind both host-plane
 * functions, flushes the CPU cache, wraps the three planes, runs the passes, waits with clFinish
 * and releases its wrappers before it returns. GaussianBlurStrideGPU queues a reduction, the same
 * passes on the small plane and an enlargement, and on success returns while that work may still
 * be running. Its buffers therefore stay in the caller's GaussianBlurParams, and the queue has to
 * be finished before ReleaseBlurParams gives them back.
 */
#include "filter/gaussian_gpu.h"

#include <vector>

#include "common/log.h"
#include "common/mem_pool.h"
#include "filter/filter_support.h"
#include "filter/gaussian.h"
#include "gpu/kernel_launch.h"
#include "gpu/mat.h"
#include "gpu/opencl_handle.h"

namespace {

const char* const kStrideTag = "GaussianBlurStrideGPU";
// Work-items per group of the passes and the x2 and x4 scalings, one row of them.
constexpr size_t kRowGroup = 256;

// Smallest multiple of n not below value, for value >= 0 and n > 0: RoundUp(13, 4) is (13 + 3) / 4
// * 4 = 16.
size_t RoundUp(int64_t value, int64_t n)
{
    return static_cast<size_t>((value + n - 1) / n * n);
}

// Half the sum of the full kernel (taps[0 .. radius - 1] count twice), as the CPU twins round.
int HalfTapSum(const uint16_t* taps, int radius)
{
    // The centre counts once and one side twice, so taps that total 256 give 128, the rounding
    // term of a Q8 sum shifted right by 8.
    uint32_t sum = taps[radius];
    for (int j = 0; j < radius; ++j) {
        sum += 2u * taps[j];
    }
    return static_cast<int>((sum & 0xFFFFu) / 2);
}

// The two passes of a 7- (radius 3) or 13-tap (radius 6) blur: rows in -> mid, then columns
// mid -> out, all planes width x height with one pitch. Each work item makes sixteen outputs of
// one row (vector lanes), the groups one row of items: 2-D tiles walk many rows in short pieces,
// which the CPU device's prefetchers follow badly. Results do not depend on the shapes. Returns
// the failed launch's status or 0.
int RunPasses(OpenclHandle* handle, int radius, cl_mem in, int inShift, cl_mem mid, int midShift, cl_mem out,
              int outShift, int width, int height, int pitch, const uint16_t* taps)
{
    // Radius 3 selects the R3 kernels and any other value the R6 ones, which take seven tap
    // arguments instead of four, so callers must pass 3 or 6.
    const bool r3 = radius == 3;
    constexpr int kPerItem = 16;
    // A partly filled last block still gets its item: width 100 gives (100 + 15) / 16 = 7 blocks,
    // the last with 4 real columns.
    const int blocksX = (width + kPerItem - 1) / kPerItem;
    const int bias = HalfTapSum(taps, radius);
    // OpenCL arguments go by position, so this order has to match the kernel's parameter list:
    // buffers and offsets, sizes, then radius + 1 taps as 16-bit scalars, the bias and the item
    // counts.
    std::vector<KernelArg> args = {MakeKernelArg(in),    MakeKernelArg(mid),    MakeKernelArg(inShift),
                                   MakeKernelArg(midShift), MakeKernelArg(width), MakeKernelArg(height),
                                   MakeKernelArg(pitch), MakeKernelArg(pitch),  MakeKernelArg(radius),
                                   MakeKernelArg(kPerItem)};
    for (int j = 0; j <= radius; ++j) {
        args.push_back(MakeKernelArg(static_cast<unsigned short>(taps[j])));
    }
    args.push_back(MakeKernelArg(bias));
    args.push_back(MakeKernelArg(blocksX));
    args.push_back(MakeKernelArg(height));
    size_t global[2] = {static_cast<size_t>(blocksX), static_cast<size_t>(height)};
    size_t local[2] = {kRowGroup, 1};
    const char* rowKernel = r3 ? "clGaussianR3H" : "clGaussianR6H";
    int ret = RunKernelArgs(handle, rowKernel, 2, global, local, false, args.data(),
                            static_cast<unsigned>(args.size()));
    if (ret != 0) {
        LOGE("run %s failed!", rowKernel);
        return ret;
    }
    // The column kernel reads what the row kernel wrote to mid. Its list has no kPerItem, so every
    // later argument sits one position earlier than in the row list.
    args = {MakeKernelArg(mid),   MakeKernelArg(out),    MakeKernelArg(midShift), MakeKernelArg(outShift),
            MakeKernelArg(width), MakeKernelArg(height), MakeKernelArg(pitch),    MakeKernelArg(pitch),
            MakeKernelArg(radius)};
    for (int j = 0; j <= radius; ++j) {
        args.push_back(MakeKernelArg(static_cast<unsigned short>(taps[j])));
    }
    args.push_back(MakeKernelArg(bias));
    args.push_back(MakeKernelArg(blocksX));
    args.push_back(MakeKernelArg(height));
    size_t colGlobal[2] = {static_cast<size_t>(blocksX), static_cast<size_t>(height)};
    size_t colLocal[2] = {kRowGroup, 1};
    const char* colKernel = r3 ? "clGaussianR3V" : "clGaussianR6V";
    ret = RunKernelArgs(handle, colKernel, 2, colGlobal, colLocal, false, args.data(),
                        static_cast<unsigned>(args.size()));
    // A failure here leaves the row pass queued, which is why the callers finish the queue before
    // they release any buffer.
    if (ret != 0) {
        LOGE("run %s failed!", colKernel);
    }
    return ret;
}

// The buffer over the pool block that holds plane (its offset in *shift).
cl_int WrapPlane(OpenclHandle* handle, const unsigned char* plane, size_t bytes, cl_mem* mem, int* shift)
{
    *shift = static_cast<int>(GetMemShift(plane));
    cl_int status = CL_SUCCESS;
    // The buffer starts where the pool block starts, so the pointer steps back by the plane's
    // offset, and the kernels get that offset as their shift argument.
    char* start = const_cast<char*>(reinterpret_cast<const char*>(plane)) - *shift;
    cl_int ret = ConvertToClmem(handle, start, bytes, mem, &status);
    // Failure can show in the return value, in status or as a null buffer without an error code;
    // all three are folded into one non-zero result, so callers test a single value.
    if (ret == CL_SUCCESS && status != CL_SUCCESS) {
        ret = status;
    }
    if (ret == CL_SUCCESS && *mem == nullptr) {
        ret = CL_INVALID_MEM_OBJECT;
    }
    return ret;
}

// Shared body of the two host-plane blurs. The row pass is the only reader of src and the column
// pass the only writer of dst, so the two may be one plane; buf holds the result in between and
// must be separate from both.
int BlockingBlur(const char* name, int radius, const unsigned char* src, unsigned char* dst, unsigned char* buf,
                 int width, int height, int stride, const uint16_t* taps)
{
    if (src == nullptr || dst == nullptr || buf == nullptr) {
        FILTER_LOGE(name, "input Nullptr buffer:%p,%p,%p.", static_cast<const void*>(src), static_cast<void*>(dst),
                    static_cast<void*>(buf));
        return -995;
    }
    OpenclHandle* handle = GetOpenclHandle();
    if (handle == nullptr) {
        FILTER_LOGE(name, "pGpuHandle is nullptr");
        return -995;
    }
    // The smallest side is 2 x radius, the tap count minus 1: radius 6 refuses a width of 11 and
    // accepts 12.
    if (taps == nullptr || width < 2 * radius || height < 2 * radius || stride < width) {
        FILTER_LOGE(name, "invalid input taps:%p width:%d height:%d stride:%d", static_cast<const void*>(taps), width,
                    height, stride);
        return -995;
    }
    // The CPU side may hold the only copy of src (and of dst's padding, dst being src in place).
    for (const unsigned char* plane : {static_cast<const unsigned char*>(buf), src, static_cast<const unsigned char*>(dst)}) {
        if (!FlushCache(const_cast<unsigned char*>(plane))) {
            FILTER_LOGE(name, "FlushCache failed!");
            return -994;
        }
    }
    // Widened before the multiplication, so that a large plane does not overflow int.
    const size_t bytes = static_cast<size_t>(height) * static_cast<size_t>(stride);
    struct Wrap {
        const unsigned char* plane;
        const char* what;
        cl_mem mem;
        int shift;
    };
    // The order buf, src, dst is relied on by index in the launch and the release below. The
    // holders start out null, so after a failed wrap the later ones are still well defined when
    // they reach ReleaseMemCl.
    Wrap wraps[3] = {{buf, "memTempBuf", nullptr, 0}, {src, "memSrcBuf", nullptr, 0}, {dst, "memDstBuf", nullptr, 0}};
    bool failed = false;
    for (Wrap& w : wraps) {
        cl_int status = WrapPlane(handle, w.plane, bytes, &w.mem, &w.shift);
        if (status != CL_SUCCESS) {
            FILTER_LOGE(name, "[GPU]:%s(), LINE:%d, convert %s error. status = %d", name, __LINE__, w.what, status);
            failed = true;
            break;
        }
    }
    if (!failed) {
        failed = RunPasses(handle, radius, wraps[1].mem, wraps[1].shift, wraps[0].mem, wraps[0].shift,
                           wraps[2].mem, wraps[2].shift, width, height, stride, taps) != 0;
    }
    // Runs after a failure too: the row pass may already be queued when the column launch fails,
    // and the wrappers must not be released under it. Only a completed queue makes it meaningful
    // to invalidate dst.
    cl_int finish = clFinish(handle->cmdQueueGPU);
    if (finish != CL_SUCCESS) {
        FILTER_LOGE(name, "clFinish fail %d ", finish);
        failed = true;
    } else if (!InvalidateCache(dst)) {
        // The CPU would read stale bytes: not a success.
        FILTER_LOGE(name, "INvalidateCache failed!");
        failed = true;
    }
    // An empty holder (never created) is a failed release.
    if (ReleaseMemCl(&wraps[0].mem, &wraps[2].mem, &wraps[1].mem) != 0) {
        failed = true;
    }
    if (failed) {
        FILTER_LOGE(name, "GPU process fail.");
        return -990;
    }
    return 0;
}

// Releases the record after the queue has drained, so that no queued kernel still uses its
// buffers when they go back to the pool.
void FinishAndRelease(OpenclHandle* handle, GaussianBlurParams* p)
{
    clFinish(handle->cmdQueueGPU);
    ReleaseBlurParams(p);
}

// One non-null field of the six is enough, because a failed flush leaves host buffers without
// OpenCL buffers. A new record must therefore have these fields cleared, or stray values would be
// released as buffers.
bool HoldsBuffers(const GaussianBlurParams* p)
{
    return p->pucOrgImgDs != nullptr || p->pucBlurImg != nullptr || p->pucBuff != nullptr ||
           p->clDownScaleBuffer != nullptr || p->clDownScaleBlurBuffer != nullptr || p->clmilddleBlurBuffer != nullptr;
}

// Taps of the passes at the reduced kernel length: 7, 13, or 0 when none fits.
int ReducedTaps(int k)
{
    // With the scales of GaussianBlurStrideGPU, kLength 14, 15 and 28 to 31 lead to 7 taps, and 24
    // to 27 and 48 to 55 to 13. Other lengths are refused: 20 / 2 = 10 and 40 / 4 = 10 both give
    // 0.
    return (k == 6 || k == 7) ? 7 : ((k == 12 || k == 13) ? 13 : 0);
}

}  // namespace

// Does not wait for the queue itself, so the caller must have finished it. A partly filled record
// is accepted.
int ReleaseBlurParams(GaussianBlurParams* params)
{
    if (params == nullptr) {
        return 0;
    }
    // Points at the record's own fields, so that the loop can clear them as it goes.
    struct Pair {
        unsigned char** host;
        cl_mem* mem;
    };
    const Pair pairs[3] = {{&params->pucOrgImgDs, &params->clDownScaleBuffer},
                           {&params->pucBlurImg, &params->clDownScaleBlurBuffer},
                           {&params->pucBuff, &params->clmilddleBlurBuffer}};
    int ret = 0;
    for (const Pair& pair : pairs) {
        // The OpenCL buffer goes first because it lies over the host block freed next. A failed
        // release is remembered in ret, but the loop goes on so that the remaining blocks still
        // return to the pool.
        if (*pair.mem != nullptr && ReleaseMemCl(pair.mem) != 0) {
            LOGE("release fail.");
            ret = -990;
        }
        *pair.mem = nullptr;
        FreeWithTag(*pair.host, "ReleaseBlurParams");
        *pair.host = nullptr;
    }
    // Before the record is used again the caller has to set these anew; a kLength of 0 is refused
    // with -999.
    params->kLength = 0;
    params->sigma = 0;
    return ret;
}

int GaussianBlur7x7U8Opt(const unsigned char* src, unsigned char* dst, unsigned char* buf, int width, int height,
                         int stride, const uint16_t* taps)
{
    // __FUNCTION__ is taken here so that the log names this entry point and not the shared body.
    return BlockingBlur(__FUNCTION__, 3, src, dst, buf, width, height, stride, taps);
}

int GaussianBlur13x13U8Opt(const unsigned char* src, unsigned char* dst, unsigned char* buf, int width, int height,
                           int stride, const uint16_t* taps)
{
    return BlockingBlur(__FUNCTION__, 6, src, dst, buf, width, height, stride, taps);
}

int DownscaleAvgGPU(cl_mem clSrc, cl_mem clDst, int srcOffset, int dstOffset, int width, int height, int strideIn,
                    int scale, OpenclHandle* handle)
{
    if (clSrc == nullptr || clDst == nullptr || handle == nullptr) {
        LOGE("Input nullptr, clSrc:%p, clDst:%p, pGpuHandle:%p.", static_cast<void*>(clSrc), static_cast<void*>(clDst),
             static_cast<void*>(handle));
        return -30;
    }
    // Any scale other than 4 counts as 2.
    const int s = scale == 4 ? 4 : 2;
    const char* kernel = s == 4 ? "clMeanDownSample" : "clDownscaleX4Avg";
    const int outWidth = width / s;
    const int outHeight = height / s;
    // Each item covers 16 source columns, hence 16 / s outputs: outWidth 100 at scale 2 needs (100
    // + 7) / 8 = 13 items, rounded up to 16 in the global size. The unrounded counts go along as
    // the last two arguments.
    const int items = (outWidth + 16 / s - 1) / (16 / s);
    size_t global[2] = {RoundUp(items, 4), RoundUp(outHeight, 16)};
    // Groups along a row: 4 x 16 groups walk sixteen rows in short pieces, which the CPU device's
    // prefetchers follow badly. Results do not depend on the shape.
    size_t local[2] = {kRowGroup, 1};
    int ret = RunKernel(handle, kernel, 2, global, local, false, clSrc, clDst, srcOffset, dstOffset, width, height,
                        strideIn, outWidth, outHeight, ReducedPitch(outWidth), items, outHeight);
    if (ret != 0) {
        LOGE("run %s failed!", kernel);
    }
    return ret;
}

int UpscaleBlinearGPU(cl_mem clSrc, cl_mem clDst, int srcOffset, int dstOffset, int width, int height, int srcPitch,
                      int dstStride, int scale, OpenclHandle* handle)
{
    if (clSrc == nullptr || clDst == nullptr || handle == nullptr) {
        LOGE("Input nullptr, clSrc:%p, clDst:%p, pGpuHandle:%p.", static_cast<void*>(clSrc), static_cast<void*>(clDst),
             static_cast<void*>(handle));
        return -30;
    }
    // Here any scale other than 2 counts as 4, the opposite default to DownscaleAvgGPU, so a
    // caller must pass the same valid scale to both.
    const int s = scale == 2 ? 2 : 4;
    const char* kernel = s == 2 ? "clUpscaleX4BilinearU8" : "clUpscaleX16BilinearU8";
    // Two source columns per item: an odd width's last column needs an item of its own.
    size_t global[2] = {RoundUp((width + 1) / 2, 4), RoundUp(height, 16)};
    size_t local[2] = {kRowGroup, 1};
    int ret = RunKernel(handle, kernel, 2, global, local, false, clSrc, clDst, srcOffset, dstOffset, width, height,
                        srcPitch, s * width, s * height, dstStride, width / 2, height);
    if (ret != 0) {
        LOGE("run %s failed!", kernel);
    }
    return ret;
}

// clSrc is read only by the first launch and clDst written only by the last, so one buffer can
// serve as both, and no kernel that writes clDst is launched when an earlier step fails.
int GaussianBlurStrideGPU(cl_mem clSrc, int srcOffset, cl_mem clDst, int dstOffset, GaussianBlurParams* params)
{
    if (clSrc == nullptr || clDst == nullptr || params == nullptr || srcOffset < 0 || dstOffset < 0) {
        LOGE("invalidate parameter!");
        return -995;
    }
    OpenclHandle* handle = GetOpenclHandle();
    if (handle == nullptr) {
        LOGE("pGpuHandle is nullptr");
        return -995;
    }
    GaussianBlurParams& p = *params;
    if (HoldsBuffers(&p)) {
        // Left over from an earlier call: its kernels may still run.
        const int kLength = p.kLength;
        // ReleaseBlurParams sets kLength and sigma to 0, but they are also this call's input, so
        // they are carried across the release.
        const float sigma = p.sigma;
        FinishAndRelease(handle, &p);
        p.kLength = kLength;
        p.sigma = sigma;
    }
    if (p.kLength < 14) {
        LOGE("invalidate size width:%d height:%d kLength:%d", p.width, p.height, p.kLength);
        return -999;
    }
    // The scale keeps the reduced length near 7 or 13: 27 / 2 = 13, while 28 / 4 = 7.
    const int s = p.kLength <= 27 ? 2 : 4;
    if (p.width % s != 0 || p.height % s != 0) {
        LOGE("invalidate size width:%d height:%d scaleFact:%d", p.width, p.height, s);
        return -999;
    }
    const int w = p.width / s;
    const int h = p.height / s;
    const int k = p.kLength / s;
    const int n = ReducedTaps(k);
    // At the reduced size the passes need N - 1 samples each way (any size when no N fits: that
    // refusal comes below, as it always has).
    const int least = n > 0 ? n - 1 : 1;
    if (w < least || h < least) {
        LOGE("invalidate size width:%d height:%d scaleFact:%d, below %d samples", p.width, p.height, s, least);
        return -999;
    }
    if (p.strideIn < p.width || p.strideOut < p.width) {
        LOGE("invalidate stride strideIn:%d strideOut:%d width:%d", p.strideIn, p.strideOut, p.width);
        return -995;
    }
    // All three work planes share this pitch: a reduced width of 100 gives 128 bytes per row.
    const int pitch = ReducedPitch(w);
    const int64_t bytes = static_cast<int64_t>(pitch) * h;
    p.pucOrgImgDs = nullptr;
    p.pucBlurImg = nullptr;
    unsigned char** hosts[3] = {&p.pucOrgImgDs, &p.pucBlurImg, &p.pucBuff};
    const char* const names[3] = {"pucOrgImgDs", "pucBlurImg", "pucBuff"};
    for (int i = 0; i < 3; ++i) {
        *hosts[i] = static_cast<unsigned char*>(FilterPoolAlloc(bytes, kStrideTag));
        // Hands back the blocks already taken, so that the record is empty again when -1000 is
        // returned.
        if (*hosts[i] == nullptr) {
            for (int j = 0; j < i; ++j) {
                FreeWithTag(*hosts[j], kStrideTag);
                *hosts[j] = nullptr;
            }
            LOGE("%s MALLOC failed!\n", names[i]);
            return -1000;
        }
    }
    // Dirty lines of the new blocks must not be written back over the GPU's results later.
    for (unsigned char* block : {p.pucBuff, p.pucOrgImgDs, p.pucBlurImg}) {
        if (!FlushCache(block)) {
            LOGE("FlushCache failed!");
            return -994;
        }
    }
    struct Wrap {
        unsigned char* host;
        cl_mem* mem;
        int* shift;
        const char* what;
    };
    // The buffers and offsets are written straight into the record, so a release after a partial
    // failure finds exactly what was created.
    const Wrap wraps[3] = {{p.pucBuff, &p.clmilddleBlurBuffer, &p.buffShift, "blurParams.clmilddleBlurBuffer"},
                           {p.pucOrgImgDs, &p.clDownScaleBuffer, &p.orgImgDsShift, "blurParams.clDownScaleBuffer"},
                           {p.pucBlurImg, &p.clDownScaleBlurBuffer, &p.blurImgShift, "blurParams.clDownScaleBlurBuffer"}};
    for (const Wrap& wrap : wraps) {
        cl_int status = WrapPlane(handle, wrap.host, static_cast<size_t>(bytes), wrap.mem, wrap.shift);
        if (status != CL_SUCCESS) {
            LOGE("[GPU]:%s(), LINE:%d, convert %s error. status = %d", __FUNCTION__, __LINE__, wrap.what, status);
            *wrap.mem = nullptr;
            // No kernel of this call has been launched yet, so the record can be released without
            // finishing the queue.
            ReleaseBlurParams(&p);
            LOGE("GPU process fail.");
            return -990;
        }
    }
    if (DownscaleAvgGPU(clSrc, p.clDownScaleBuffer, srcOffset, p.orgImgDsShift, p.width, p.height, p.strideIn, s,
                        handle) != 0) {
        LOGE("run DownscaleX4AvgGPU failed!\n");
        FinishAndRelease(handle, &p);
        return -990;
    }
    // The reduction is already queued at this point, so even this plain refusal has to drain the
    // queue before its buffers go.
    if (n == 0) {
        LOGE("Not support kLength:%d", k);
        FinishAndRelease(handle, &p);
        return -999;
    }
    uint16_t taps[13] = {};
    // Both scales come out at half the sigma: 6 becomes 6 x 1 / 2 = 3 at scale 2 and 6 x 2 / 4 = 3
    // at scale 4. A sigma <= 0 stays so and selects GetGaussianKernel's defaults.
    const float reducedSigma = p.sigma * (s == 2 ? 1.0f : 2.0f) / static_cast<float>(s);
    int ret = GetGaussianKernel(n, taps, reducedSigma);
    if (ret != 0) {
        LOGE("run GetGaussianKernel failed!\n");
        FinishAndRelease(handle, &p);
        return ret;
    }
    // n / 2 turns 7 taps into radius 3 and 13 into radius 6, the two values RunPasses knows.
    if (RunPasses(handle, n / 2, p.clDownScaleBuffer, p.orgImgDsShift, p.clmilddleBlurBuffer, p.buffShift,
                  p.clDownScaleBlurBuffer, p.blurImgShift, w, h, pitch, taps) != 0) {
        LOGE("run %s failed!\n", n == 13 ? "GaussianBlur13x13U8GPU" : "GaussianBlur7x7U8GPU");
        FinishAndRelease(handle, &p);
        return -990;
    }
    if (UpscaleBlinearGPU(p.clDownScaleBlurBuffer, clDst, p.blurImgShift, dstOffset, w, h, pitch, p.strideOut, s,
                          handle) != 0) {
        LOGE("run UpscaleBlinearGPU failed!\n");
        FinishAndRelease(handle, &p);
        return -990;
    }
    // The queued kernels may still use the record's buffers, so they are kept on success.
    return 0;
}
