// The fusion's hole filling on the GPU, with the window means on the CPU.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "common/mem_pool.h"
#include "filter/box_filter.h"
#include "filter/filter_support.h"
#include "fusion/fusion_cl.h"
#include "fusion/hole_fill.h"
#include "gpu/kernel_launch.h"
#include "gpu/mat.h"

namespace {

constexpr const char* kFillTag = "FillFusionHoleGPU";
// Serves only inside the fill, to stop the later steps; FillFusionHoleGPU turns it into -990 like
// other non-zero statuses.
constexpr int kFlushFailed = INT32_MIN;
const size_t kLocal[2] = {16, 16};
// Pixels of a row per work item in the erosion and the box mean: sixteen run on vector lanes
// away from the left and right borders.
constexpr int kPixelsPerItem = 16;
// Two-row groups per work item of the erosion and the box mean (HOLE_ROW_GROUPS in the kernels).
constexpr int kRowGroupsPerItem = 4;
// Most bands of the CPU box mean of the refined mask: one per core (the GPU queue is idle
// meanwhile).

int RoundUp(int v, int m)
{
    // Integer division drops the remainder, so RoundUp(375, 4) is 378 / 4 * 4 = 376 and a multiple
    // of m stays as it is. Needs v >= 0 and m > 0.
    return (v + m - 1) / m * m;
}

int Align64(int v)
{
    return RoundUp(v, 64);
}

// The fill's buffers and their views, in the order they are wrapped.
enum FillMember {
    kChData,
    kRgbRef,
    kGrayMax,
    kWeightFusionMask,
    kMaskRefine,
    kMaskDilation,
    kMaskHoleErosion,
    kMaskOverExpo,
    kMaskHole,
    kBuf1Div8,
    kBuf2Div8,
    kBuf3X1,
    kMean,
    kFillMembers
};

// Indexed by FillMember, like kOwned and the sizes table in FillFusionHoleGPU: a new or moved
// member must change at the same place in all of them.
const char* const kMemberNames[kFillMembers] = {
    "param.clChData",      "param.clRgbRef",          "param.clGrayMax",       "param.clWeightFusionMask",
    "param.clMaskRefine",  "param.clMaskDilation",    "param.clMaskHoleErosion", "param.clMaskOverExpo",
    "param.clMaskHole",    "param.clBuf1Div8",        "param.clBuf2Div8",      "param.clBuf3X1",
    "param.clMean"};

// Which members the fill allocates (the others are the caller's).
constexpr bool kOwned[kFillMembers] = {true,  false, false, false, true, true, true,
                                       false, false, true,  true,  true, true};

// State of one fill, with parallel arrays indexed by FillMember. It has to start zeroed: FreeOwned
// and the release loop take a null entry to mean that nothing is held, and flushed must read false
// until a flush has succeeded.
struct FillHoleGpuParam {
    void* host[kFillMembers];
    size_t bytes[kFillMembers];
    cl_mem mem[kFillMembers];
    // Byte distance from the start of the wrapped buffer to the host data; kernels get it beside
    // each cl_mem.
    uint32_t shift[kFillMembers];
    // Tells the end of the fill whether the reference planes may be invalidated, which is right
    // only once the CPU's copy has been written back.
    bool flushed[kFillMembers];
    int width;
    int height;
    int stride;
    int planes;
    int window;
    int gx;
    int gy;
    int w8;
    int h8;
    int s8;
};

int Shift(const FillHoleGpuParam& param, FillMember m)
{
    return static_cast<int>(param.shift[m]);
}

// Caller-owned members are skipped, and freed entries are nulled. It also serves after a partly
// failed allocation, where some owned entries are still null.
void FreeOwned(FillHoleGpuParam* param)
{
    for (int m = 0; m < kFillMembers; ++m) {
        if (kOwned[m] && param->host[m] != nullptr) {
            FreeWithTag(param->host[m], kFillTag);
            param->host[m] = nullptr;
        }
    }
}

// Flushes of every buffer the GPU reads (the means are written later), then the views.
int FillHoleInit(OpenclHandle* handle, FillHoleGpuParam* param)
{
    for (int m = 0; m < kFillMembers; ++m) {
        if (m != kMean && !FlushCache(param->host[m])) {
            LOGE("FlushCache failed!");
            return kFlushFailed;
        }
        param->flushed[m] = true;
    }
    for (int m = 0; m < kFillMembers; ++m) {
        // A failure here leaves the views made so far in mem; they are released at the end of
        // FillFusionHoleGPU, not here.
        const cl_int status = WrapFusionBuffer(handle, param->host[m], param->bytes[m], &param->mem[m], &param->shift[m]);
        if (status != CL_SUCCESS) {
            LOGE("[GPU]:%s(), LINE:%d, convert %s error. status = %d", __FUNCTION__, __LINE__, kMemberNames[m], status);
            return status;
        }
    }
    return 0;
}

int HoleCreateMask(OpenclHandle* handle, const FillHoleGpuParam& p)
{
    return HoleCreateMaskGPU(p.mem[kMaskHole], p.mem[kMaskOverExpo], p.mem[kMaskDilation], p.mem[kMaskRefine],
                             p.mem[kWeightFusionMask], Shift(p, kMaskHole), Shift(p, kMaskOverExpo),
                             Shift(p, kMaskDilation), Shift(p, kMaskRefine), Shift(p, kWeightFusionMask), p.width,
                             p.height, p.stride, handle);
}

// Turns the raw hole mask into two masks: maskRefine, the soft blend weight, and maskDilation, the
// pixels the means may sample. The mask is eroded, shrunk by 8, dilated, enlarged and
// box-filtered, so small specks go and the rest gets a wide soft edge. Working at 1/8 scale lets a
// small dilation radius cover a large distance.
int RefineMaskGPU(OpenclHandle* handle, FillHoleGpuParam* param, const StHoleFillParam* hole)
{
    FillHoleGpuParam& p = *param;
    LOGI("width = %d, height = %d, stride = %d, erosionR = %d , boxFilterR = %d, shiftMaskHoleErosion = %d, "
         "shiftMaskHole %d",
         p.width, p.height, p.stride, hole->erosionR, hole->boxFilterR, Shift(p, kMaskHoleErosion), Shift(p, kMaskHole));
    int ret = ErosionDilationU8GPU(p.mem[kMaskHole], p.mem[kMaskHoleErosion], Shift(p, kMaskHole),
                                   Shift(p, kMaskHoleErosion), p.width, p.height, p.stride, hole->erosionR, 0, handle);
    if (ret != 0) {
        LOGE("run ErosionDilationU8GPU failed! status:%d", ret);
        return ret;
    }
    ret = MeanDownSampleDiv8GPU(p.mem[kMaskHoleErosion], p.mem[kBuf1Div8], Shift(p, kMaskHoleErosion),
                                Shift(p, kBuf1Div8), p.width, p.height, p.stride, "clMeanDownSampleU8Div8", handle);
    if (ret != 0) {
        LOGE("run MeanDownSampleDiv8GPU failed! status:%d", ret);
        return ret;
    }
    // At 1/8 scale one pixel stands for eight, hence the division; the + 1 keeps the radius at 1
    // or more. boxFilterR 20 gives radius 3. The result must be a radius that has a kernel: 40
    // would give 6, which returns -30 and ends the fill.
    ret = ErosionDilationU8GPU(p.mem[kBuf1Div8], p.mem[kBuf2Div8], Shift(p, kBuf1Div8), Shift(p, kBuf2Div8), p.w8, p.h8,
                               p.s8, hole->boxFilterR / 8 + 1, 1, handle);
    if (ret != 0) {
        LOGE("run ErosionDilationU8GPU failed! status:%d", ret);
        return ret;
    }
    ret = UpSampleGPU(p.mem[kBuf2Div8], p.mem[kMaskDilation], Shift(p, kBuf2Div8), Shift(p, kMaskDilation), p.w8, p.h8,
                      p.s8, p.stride, 8, "clUpSampleU8X8", handle);
    if (ret != 0) {
        LOGE("run UpSampleGPU failed! status:%d", ret);
        return ret;
    }
    // The box mean below runs on the CPU, so the up-sampled mask must be complete in memory before
    // its cache lines are dropped and read again.
    ret = clFinish(handle->cmdQueueGPU);
    if (ret != CL_SUCCESS) {
        LOGE("run clFinish failed! status:%d", ret);
        return ret;
    }
    if (!InvalidateCache(p.host[kMaskDilation]) || !InvalidateCache(p.host[kMaskRefine])) {
        LOGE("INvalidateCache failed!");
        return -994;
    }
    ret = BoxfilterU8Bands(static_cast<const unsigned char*>(p.host[kMaskDilation]),
                           static_cast<unsigned char*>(p.host[kMaskRefine]), p.width, p.height, p.stride,
                           hole->boxFilterR, kFilterMaxBands);
    if (ret != 0) {
        LOGE("run BoxfilterU8 failed! status:%d", ret);
        return ret;
    }
    // Hands both masks back to the GPU: HoleCreateMask reads the CPU's box mean from maskRefine
    // and overwrites maskDilation.
    if (!FlushCache(p.host[kMaskDilation]) || !FlushCache(p.host[kMaskRefine])) {
        LOGE("FlushCache failed!");
        return kFlushFailed;
    }
    // From here maskDilation changes meaning: it no longer holds the enlarged mask but the
    // over-exposed pixels outside the holes, which HoleWindowMeans samples. The original maskHole
    // is used for this, not the eroded one.
    ret = HoleCreateMask(handle, p);
    if (ret != 0) {
        LOGE("run HoleCreateMask failed! status:%d", ret);
    }
    return ret;
}

int FilHoleWindowGPU(OpenclHandle* handle, const FillHoleGpuParam& p)
{
    return FillHoleWindowGPU(p.mem[kRgbRef], p.mem[kMean], p.mem[kMaskHole], p.mem[kChData], Shift(p, kRgbRef),
                             Shift(p, kMean), Shift(p, kMaskHole), Shift(p, kChData), p.width, p.height, p.stride,
                             p.gx, p.gy, p.window, handle);
}

// Smooths the filled planes in chData one after another, each in place. A plane is shrunk into
// buf1Div8, the blurred small image is written over the start of the same plane, and three
// enlargements grow it back to full size there. The commands are only queued; the caller's
// clFinish waits for them.
int FastSurfaceBlurGPU(OpenclHandle* handle, const FillHoleGpuParam& p, const StHoleFillParam* hole, int bitWidth)
{
    const cl_mem ch = p.mem[kChData];
    const cl_mem up = p.mem[kBuf3X1];
    // The guide is the same for each plane, so it is made once. It takes over buf2Div8, whose
    // dilated mask is no longer needed, and nothing in the loop may write to that buffer.
    int ret = MeanDownSampleDiv8GPU(p.mem[kGrayMax], p.mem[kBuf2Div8], Shift(p, kGrayMax), Shift(p, kBuf2Div8), p.width,
                                    p.height, p.stride, "clMeanDownSampleU16Div8", handle);
    if (ret != 0) {
        LOGE("run MeanDownSampleDiv8GPU failed! status:%d", ret);
        return ret;
    }
    // Strides of the intermediate sizes, in samples. For a width of 4000, w8 is 500, a1 and a4 are
    // both 1024, a2 and a3 both 2048. Each step's output stride has to equal the next step's input
    // stride, which holds because the width is a multiple of 8.
    const int a1 = Align64(2 * p.w8);
    const int a4 = Align64(p.width / 4);
    const int a2 = Align64(2 * (p.width / 4));
    const int a3 = Align64(p.width / 2);
    const int thr = GuideBlurThreshold(bitWidth);
    const size_t planeBytes = 2 * static_cast<size_t>(p.height) * p.stride;
    for (int c = 0; c < p.planes; ++c) {
        // The planes share one buffer, so a plane is chosen by its byte offset; samples take two
        // bytes.
        const int d = Shift(p, kChData) + static_cast<int>(c * planeBytes);
        ret = MeanDownSampleDiv8GPU(ch, p.mem[kBuf1Div8], d, Shift(p, kBuf1Div8), p.width, p.height, p.stride,
                                    "clMeanDownSampleU16Div8", handle);
        if (ret != 0) {
            LOGE("run MeanDownSampleDiv8GPU failed! status:%d", ret);
            return ret;
        }
        // The radius is given for full size and divided by 8 for the small image: a surfaceBlurR
        // of 16 blurs with radius 2.
        ret = GuideBlurGPU(p.mem[kBuf1Div8], p.mem[kBuf2Div8], ch, Shift(p, kBuf1Div8), Shift(p, kBuf2Div8), d, p.w8,
                           p.h8, p.s8, hole->surfaceBlurR / 8, thr, handle);
        if (ret != 0) {
            LOGE("run GuideBlurGPU failed! status:%d", ret);
            return ret;
        }
        LOGI("param.shiftChData = %d, ALIGN_STRIDE(wDiv8 * 2) = %d, ALIGN_STRIDE(wDiv4 * 2) = %d , sdiv4 = %d, "
             "sdiv2 =%d, stride = %d ",
             Shift(p, kChData), a1, a2, a4, a3, p.stride);
        // Three x2 steps back to full size, each smoothed by a 3 x 3 mean.
        const struct {
            int w;
            int h;
            int srcStride;
            int dstStride;
        } steps[] = {{p.w8, p.h8, p.s8, a1}, {p.width / 4, p.height / 4, a4, a2}, {p.width / 2, p.height / 2, a3, p.stride}};
        for (const auto& step : steps) {
            // Enlarging goes from ch to the scratch buffer and the 3 x 3 mean brings it back, so
            // no kernel reads and writes the same buffer, and after each step the plane lies at
            // offset d again.
            ret = UpSampleGPU(ch, up, d, Shift(p, kBuf3X1), step.w, step.h, step.srcStride, step.dstStride, 2,
                              "clUpSampleU16X2", handle);
            if (ret != 0) {
                LOGE("run UpSampleGPU failed! status:%d", ret);
                return ret;
            }
            ret = BoxfilterU16GPU(up, ch, Shift(p, kBuf3X1), d, 2 * step.w, 2 * step.h, step.dstStride, handle);
            if (ret != 0) {
                LOGE("run BoxfilterU16GPU failed! status:%d", ret);
                return ret;
            }
        }
    }
    return 0;
}

// One row band of BoxfilterU8Bands.
struct BoxBand {
    // The pointers src and dst are those of the whole plane, while work is this band's own slice
    // of the shared block. Only status is written by the worker.
    const unsigned char* src;
    unsigned char* dst;
    int width;
    int stride;
    int radius;
    int first;  // first row of the band's input
    int begin;  // the band's own rows
    int end;
    int inputRows;
    unsigned char* work;
    int status;
};

// Filters the band with its margin rows into work, then copies out the band's own rows. Bands
// write separate rows of dst, so they need no lock. If the filter fails, the loop condition stops
// the copy and the status is left for BoxfilterU8Bands.
void RunBoxBand(void* arg, int /*index*/)
{
    BoxBand* band = static_cast<BoxBand*>(arg);
    const size_t stride = static_cast<size_t>(band->stride);
    band->status = BoxfilterU8(band->src + band->first * stride, band->work, band->width, band->inputRows,
                               band->stride, band->stride, band->radius);
    // Only the width: the rows' padding stays as the caller left it.
    for (int y = band->begin; band->status == 0 && y < band->end; ++y) {
        // Row 0 of work is plane row first, not begin, so the margin above the band is skipped by
        // y - first.
        std::memcpy(band->dst + y * stride, band->work + (y - band->first) * stride,
                    static_cast<size_t>(band->width));
    }
}

}  // namespace

int GuideBlurThreshold(int bitWidth)
{
    const int maxv = (1 << bitWidth) - 1;
    // Roughly a tenth of the range plus one. For 14 bits, 16383 / 25 is 655 in integers, and 655 x
    // 2.5 + 1 = 1638.5 is cut to 1638. Small depths still get 1: with 4 bits, 15 / 25 is 0.
    return std::min(static_cast<int>(static_cast<float>(maxv / 25) * 2.5f + 1.0f), maxv);
}

int BoxfilterU8Bands(const unsigned char* src, unsigned char* dst, int width, int height, int stride, int radius,
                     int bands)
{
    // A row's clipped mean reads only the rows within radius of it: a band of rows filtered
    // with radius rows of margin each side (fewer at the plane's edges) gives its rows' bytes.
    // Bands keep at least 2 radius + 1 rows of their own, as the clipped filter needs.
    const int rows = 2 * std::max(radius, 0) + 1;
    // Dividing by rows limits the count so that no band gets fewer than that many rows: height 100
    // with radius 8 allows 100 / 17 = 5 bands. The outer max keeps one band for a low plane or a
    // band count below 1.
    const int count = std::max(1, std::min({bands, kFilterMaxBands, height / rows}));
    // In place the bands would read rows another band has written.
    if (count == 1 || radius < 0 || stride < width || src == dst) {
        return BoxfilterU8(src, dst, width, height, stride, stride, radius);
    }
    std::vector<BoxBand> list(count);
    size_t workRows = 0;
    for (int b = 0; b < count; ++b) {
        BoxBand& band = list[b];
        band.src = src;
        band.dst = dst;
        band.width = width;
        band.stride = stride;
        band.radius = radius;
        // Each band ends where the next begins, so the rows are covered once without gaps. With
        // height 100, radius 8 and four bands, band 1 owns rows 25 to 49, reads from row 17 and
        // has 58 - 17 = 41 input rows. The 64-bit product avoids overflow.
        band.begin = static_cast<int>(static_cast<int64_t>(height) * b / count);
        band.end = static_cast<int>(static_cast<int64_t>(height) * (b + 1) / count);
        band.first = std::max(band.begin - radius, 0);
        band.inputRows = std::min(band.end + radius, height) - band.first;
        workRows += static_cast<size_t>(band.inputRows);
    }
    const size_t workBytes = workRows * static_cast<size_t>(stride);
    // MallocWithTag is given an int, so a larger size is treated as a failed allocation instead of
    // being cut by the cast.
    auto* work = workBytes <= INT32_MAX ? static_cast<unsigned char*>(MallocWithTag(static_cast<int>(workBytes), kFillTag))
                                        : nullptr;
    if (work == nullptr) {
        LOGE("MALLOC failed: %s", kFillTag);
        return -1000;
    }
    size_t at = 0;
    std::vector<void*> args(count);
    for (int b = 0; b < count; ++b) {
        list[b].work = work + at;
        // Slices follow each other without overlap, each sized by its own input rows, margins
        // included; together they fill the block exactly.
        at += static_cast<size_t>(list[b].inputRows) * stride;
        args[b] = &list[b];
    }
    // The block is freed and the statuses are read right after this call, so it relies on the
    // bands having finished when it returns.
    RunFilterBands(RunBoxBand, RunBoxBand, args.data(), count);
    FreeWithTag(work, kFillTag);
    // The first failed band in row order gives the result. Other bands may already have written
    // their rows, so dst is not whole after an error.
    for (const BoxBand& band : list) {
        if (band.status != 0) {
            return band.status;
        }
    }
    return 0;
}

// For each plane and window, averages the samples that the mask marks with 255. A result of 0 is
// reserved for a window without such samples, and the window fill then keeps the reference there.
void HoleWindowMeans(const uint16_t* ref, const uint8_t* mask, uint16_t* means, int width, int height, int stride,
                     int planes, int window)
{
    // Rounded up, so a partial window at the right or bottom edge has its own entry: width 4000
    // with window 64 gives 63 columns.
    const int gx = (width + window - 1) / window;
    const int gy = (height + window - 1) / window;
    const size_t plane = static_cast<size_t>(height) * stride;
    for (int ch = 0; ch < planes; ++ch) {
        for (int y0 = 0; y0 < height; y0 += window) {
            for (int x0 = 0; x0 < width; x0 += window) {
                // The last row and column never enter a mean.
                const int yEnd = std::min(y0 + window, height - 1);
                const int xEnd = std::min(x0 + window, width - 1);
                // Thins out large windows, with the step taken from the height and used both ways.
                // A window of 64 rows gives step 3, so 22 rows are read; below 40 rows each one
                // is.
                const int step = yEnd - y0 >= 40 ? (yEnd - y0) / 20 : 1;
                uint64_t sum = 0;
                uint64_t count = 0;
                for (int y = y0; y < yEnd; y += step) {
                    const size_t row = static_cast<size_t>(y) * stride;
                    for (int x = x0; x < xEnd; x += step) {
                        if (mask[row + x] == 255) {
                            ++count;
                            sum += ref[ch * plane + row + x];
                        }
                    }
                }
                // Adding count makes this the truncated mean plus one: 10, 11 and 12 give (33 + 3)
                // / 3 = 12. Black samples therefore give 1 and are not mistaken for an empty
                // window. The limit is needed because 65536 would become 0 in 16 bits and read as
                // empty.
                const uint64_t mean = count > 0 ? std::min<uint64_t>((sum + count) / count, 65535) : 0;
                // Order is plane, then window row, then column. With gx 4 and gy 3, plane 1, row
                // 2, column 3 lands at (2 + 3) x 4 + 3 = 23.
                means[(static_cast<size_t>(y0 / window) + static_cast<size_t>(gy) * ch) * gx + x0 / window] =
                    static_cast<uint16_t>(mean);
            }
        }
    }
}

// The output stride is not a parameter: it is the output width rounded up to 64, so the caller
// must read dst with that stride, as s8 does.
int MeanDownSampleDiv8GPU(cl_mem src, cl_mem dst, int srcShift, int dstShift, int width, int height, int srcStride,
                          const char* kernelName, OpenclHandle* handle)
{
    const int oW = width / 8;
    const int oH = height / 8;
    const int oS = Align64(oW);
    LOGI("outw %d, outh %d, outs %d", oW, oH, oS);
    // One work item per two output pixels: a width of 4000 gives 500 outputs and 250 items. The
    // rounded range may hold more rows than the image, so the true counts are passed as the last
    // two arguments.
    const int groups = (oW + 1) / 2;
    return LaunchFusionKernel(handle, kernelName, static_cast<size_t>(groups), static_cast<size_t>(RoundUp(oH, 4)),
                              kLocal,
                              {Arg(src), Arg(dst), Arg(srcShift), Arg(dstShift), Arg(width), Arg(height),
                               Arg(srcStride), Arg(oW), Arg(oH), Arg(oS), Arg(groups), Arg(oH)});
}

int ErosionDilationU8GPU(cl_mem src, cl_mem dst, int srcShift, int dstShift, int width, int height, int stride,
                         int radius, int mode, OpenclHandle* handle)
{
    LOGI("enter %s", __FUNCTION__);
    static const struct {
        int radius;
        int perItem;
        const char* kernel;
    } kKernels[] = {{1, kPixelsPerItem, "clErosionDilationU8R1"}, {2, kPixelsPerItem, "clErosionDilationU8R2"},
                    {3, kPixelsPerItem, "clErosionDilationU8R3"}, {4, kPixelsPerItem, "clErosionDilationU8R4"},
                    {5, kPixelsPerItem, "clErosionDilationU8R5"}, {8, kPixelsPerItem, "clErosionDilationU8R8"}};
    // The radius must match an entry exactly; 0, 6, 7 and anything above 8 fall through to the
    // error below.
    for (const auto& k : kKernels) {
        if (k.radius != radius) {
            continue;
        }
        const int area = (2 * radius + 1) * (2 * radius + 1);
        // An erosion asks for the whole window and any other mode for a single sample: at radius 2
        // that is 25 against 1.
        const int need = mode == 0 ? area : 1;
        // Items are counted in blocks of 16 pixels by 4 groups of two rows. For 4000 x 3000, gx is
        // 250 and is launched as 252; gy is 1500, which makes 375 items, launched as 376. The
        // kernel gets the unrounded gx and gy.
        const int gx = (width - 1) / k.perItem + 1;
        const int gy = (height + 1) / 2;
        return LaunchFusionKernel(handle, k.kernel, static_cast<size_t>(RoundUp(gx, 4)),
                                  static_cast<size_t>(RoundUp((gy + kRowGroupsPerItem - 1) / kRowGroupsPerItem, 2)),
                                  kLocal,
                                  {Arg(src), Arg(dst), Arg(srcShift), Arg(dstShift), Arg(width), Arg(height),
                                   Arg(stride), Arg(radius), Arg(area), Arg(need), Arg(k.perItem), Arg(mode), Arg(gx),
                                   Arg(gy)});
    }
    LOGE("Invalid Parameter radius:%d", radius);
    return -30;
}

int UpSampleGPU(cl_mem src, cl_mem dst, int srcShift, int dstShift, int width, int height, int srcStride,
                int dstStride, int factor, const char* kernelName, OpenclHandle* handle)
{
    const int oW = factor * width;
    const int oH = factor * height;
    LOGI("outw %d, outh %d, outs %d, widthEqualStride %d", oW, oH, dstStride, 0);
    // Columns are counted on the output, sixteen pixels each, but rows on the source: enlarging a
    // width of 500 by 8 gives 4000 pixels and 250 items, with one item row per source row.
    const int groups = (oW + 15) / 16;
    return LaunchFusionKernel(handle, kernelName, static_cast<size_t>(groups), static_cast<size_t>(RoundUp(height, 2)),
                              kLocal,
                              {Arg(src), Arg(dst), Arg(srcShift), Arg(dstShift), Arg(width), Arg(height),
                               Arg(srcStride), Arg(oW), Arg(oH), Arg(dstStride), Arg(groups), Arg(height)});
}

int BoxfilterU16GPU(cl_mem src, cl_mem dst, int srcShift, int dstShift, int width, int height, int stride,
                    OpenclHandle* handle)
{
    // The same split as in ErosionDilationU8GPU, but with different rounding. For 1000 x 750, gx
    // is 63 and is launched as 64; gy is 375, which makes 94 items, launched as 96.
    const int gx = (width - 1) / kPixelsPerItem + 1;
    const int gy = (height + 1) / 2;
    return LaunchFusionKernel(handle, "clBoxfilterU16R1", static_cast<size_t>(RoundUp(gx, 2)),
                              static_cast<size_t>(RoundUp((gy + kRowGroupsPerItem - 1) / kRowGroupsPerItem, 4)),
                              kLocal,
                              {Arg(src), Arg(dst), Arg(srcShift), Arg(dstShift), Arg(width), Arg(height), Arg(stride),
                               Arg(1), Arg(kPixelsPerItem), Arg(gx), Arg(gy)});
}

int AlphaBlending(cl_mem data, cl_mem ref, cl_mem weight, int dataShift, int refShift, int weightShift, int width,
                  int height, int stride, OpenclHandle* handle)
{
    // Two groups of eight pixels per work item.
    const int groups = (width + 7) / 8;
    // A width of 4000 gives 500 groups and so 250 items a row. The group count, not the item
    // count, is passed on.
    return LaunchFusionKernel(handle, "clAlphaBlending", static_cast<size_t>(RoundUp((groups + 1) / 2, 2)),
                              static_cast<size_t>(RoundUp(height, 4)), kLocal,
                              {Arg(data), Arg(ref), Arg(weight), Arg(dataShift), Arg(refShift), Arg(weightShift),
                               Arg(width), Arg(height), Arg(stride), Arg(groups), Arg(height)});
}

int HoleCreateMaskGPU(cl_mem maskHole, cl_mem maskOverExpo, cl_mem maskDilation, cl_mem maskRefine,
                      cl_mem weightFusionMask, int holeShift, int overShift, int dilationShift, int refineShift,
                      int weightShift, int width, int height, int stride, OpenclHandle* handle)
{
    // One item covers sixteen pixels of a row. In the refined weight, a fusion weight of 512
    // halves the mask: (512 x 255 + 512) >> 10 = 128.
    const int groups = (width + 15) / 16;
    return LaunchFusionKernel(handle, "clHoleCreateMask", static_cast<size_t>(groups),
                              static_cast<size_t>(RoundUp(height, 16)), kLocal,
                              {Arg(maskHole), Arg(maskOverExpo), Arg(maskDilation), Arg(maskRefine),
                               Arg(weightFusionMask), Arg(holeShift), Arg(overShift), Arg(dilationShift),
                               Arg(refineShift), Arg(weightShift), Arg(width), Arg(height), Arg(stride), Arg(groups),
                               Arg(height)});
}

int FillHoleWindowGPU(cl_mem rgbRef, cl_mem mean, cl_mem maskHole, cl_mem chData, int refShift, int meanShift,
                      int holeShift, int chShift, int width, int height, int stride, int gx, int gy, int window,
                      OpenclHandle* handle)
{
    // The kernel works on pixel pairs, so the row must split into whole pairs and a pair must not
    // straddle two windows. FillFusionHoleGPU does not test the window for this: an odd one gets
    // as far as this check and ends the fill there with -990.
    if (width % 2 != 0 || window % 2 != 0) {
        LOGE("Invalid value width:%d windowsize:%d", width, window);
        return -50;
    }
    // Eight pixel pairs per work item.
    size_t global[2] = {static_cast<size_t>(RoundUp((width / 2 + 7) / 8, 2)), static_cast<size_t>(RoundUp(height, 3))};
    size_t local[2] = {kLocal[0], kLocal[1]};
    // The 255 is the mask value that marks a hole. The pair count and the height follow, as the
    // launched range may be larger than both.
    const int ret = RunKernel(handle, "clFillHoleWindow", 2, global, local, false, rgbRef, mean, maskHole, chData,
                              refShift, meanShift, holeShift, chShift, width, height, stride, gx, gy, window, 255,
                              width / 2, height);
    if (ret != 0) {
        LOGE("run clFillHoleWindow failed!, status = %d\n", ret);
    }
    return ret;
}

int GuideBlurGPU(cl_mem src, cl_mem guide, cl_mem dst, int srcShift, int guideShift, int dstShift, int width,
                 int height, int stride, int radius, int thr, OpenclHandle* handle)
{
    // Groups are four pixels wide and two rows high: at 500 x 375 that is 125 x 188 groups, and 32
    // items a row.
    const int gx = (width + 3) / 4;
    const int gy = (height + 1) / 2;
    // Four groups of four pixels per work item.
    return LaunchFusionKernel(handle, "clGuideBlur", static_cast<size_t>((gx + 3) / 4), static_cast<size_t>(RoundUp(gy, 4)),
                              kLocal,
                              {Arg(src), Arg(guide), Arg(dst), Arg(srcShift), Arg(guideShift), Arg(dstShift),
                               Arg(width), Arg(height), Arg(stride), Arg(radius), Arg(thr), Arg(gx), Arg(gy)});
}

// Runs the whole fill in order: allocate, flush and wrap, refine the masks, compute the means on
// the CPU, fill, blur, blend. After the allocation there is no early return: a failed step only
// makes the later ones skip, so control still reaches the wait, the release of the views and the
// frees.
int FillFusionHoleGPU(StFusionEShortParam* paramFusion, StHoleFillParam* holeFill)
{
    OpenclHandle* handle = GetOpenclHandle();
    if (paramFusion == nullptr || holeFill == nullptr || handle == nullptr) {
        LOGE("Invalidate ptr");
        return -995;
    }
    void* ref = paramFusion->rgbChRef.plane[0];
    if (holeFill->maskOverExpo == nullptr || holeFill->maskHole == nullptr || paramFusion->weightFusionMask == nullptr ||
        holeFill->grayMax == nullptr || ref == nullptr) {
        LOGE("Invalidate ptr:%p,%p,%p,%p,%p", static_cast<void*>(holeFill->maskOverExpo),
             static_cast<void*>(holeFill->maskHole), static_cast<void*>(paramFusion->weightFusionMask),
             static_cast<void*>(holeFill->grayMax), ref);
        return -995;
    }
    FillHoleGpuParam p = {};
    p.width = static_cast<int>(paramFusion->width);
    p.height = static_cast<int>(paramFusion->height);
    p.stride = static_cast<int>(paramFusion->stride);
    // Buffers and means are sized for three planes, so more must not be processed.
    p.planes = std::min(paramFusion->rgbChRef.planeNum, 3);
    p.window = holeFill->widowSize;
    // With multiples of 8 the 1/8 image has no remainder, and the x8 and the three x2 enlargements
    // land exactly on the full size.
    if (p.width % 8 != 0 || p.height % 8 != 0 || p.width <= 0 || p.height <= 0) {
        LOGE("Invalidate ptr");
        return -995;
    }
    // A window of 0 would give no windows and a loop that never advances.
    if (p.window < 1) {
        LOGE("Invalid value width:%d windowsize:%d", p.width, p.window);
        return -1000;
    }
    p.gx = (p.width + p.window - 1) / p.window;
    p.gy = (p.height + p.window - 1) / p.window;
    p.w8 = p.width / 8;
    p.h8 = p.height / 8;
    p.s8 = Align64(p.w8);
    const size_t n = static_cast<size_t>(p.height) * p.stride;
    const size_t div8 = 2 * static_cast<size_t>(p.s8) * p.h8;
    // Bytes per member in FillMember order. The 1/8 buffers are sized for 16-bit samples because
    // the blur uses them so; the mask steps, with one byte each, need only half. A 4000 x 3000
    // plane with window 64 has 63 x 47 windows, so the means take 6 x 2961 = 17766 bytes.
    const size_t sizes[kFillMembers] = {2 * n * 3, 6 * n, 2 * n, 2 * n, n, n, n, n, n, div8, div8, 2 * n,
                                        2 * static_cast<size_t>(3) * p.gx * p.gy};
    bool allocated = true;
    // Goes on after a failed allocation; the entries left null are harmless to FreeOwned.
    for (int m = 0; m < kFillMembers; ++m) {
        p.bytes[m] = sizes[m];
        if (kOwned[m]) {
            p.host[m] = sizes[m] <= INT32_MAX ? MallocWithTag(static_cast<int>(sizes[m]), kFillTag) : nullptr;
            allocated = allocated && p.host[m] != nullptr;
        }
    }
    if (!allocated) {
        FreeOwned(&p);
        LOGE("MALLOC failed: %s", kFillTag);
        return -1000;
    }
    p.host[kRgbRef] = ref;
    p.host[kGrayMax] = holeFill->grayMax;
    p.host[kWeightFusionMask] = paramFusion->weightFusionMask;
    p.host[kMaskOverExpo] = holeFill->maskOverExpo;
    p.host[kMaskHole] = holeFill->maskHole;
    LOGI("widowSize %d, maxValueTh %d", holeFill->widowSize, holeFill->maxValueTh);

    int status = FillHoleInit(handle, &p);
    if (status == 0) {
        status = RefineMaskGPU(handle, &p, holeFill);
    }
    if (status != 0) {
        LOGE("run RefineMaskGPU failed! status:%d", status);
    }
    // Kept apart from status so that a cache failure stops the work but can still be told from a
    // failed GPU step in the return value.
    int cacheFailure = 0;
    if (status == 0) {
        // HoleCreateMask is only queued when RefineMaskGPU returns; its maskDilation has to be
        // finished before the CPU samples it.
        status = clFinish(handle->cmdQueueGPU);
        if (status != CL_SUCCESS) {
            LOGE("clFinish failed! status:%d", status);
        }
    }
    // The CPU is about to read both buffers, so lines cached before the GPU ran must be dropped
    // first.
    if (status == 0 && (!InvalidateCache(ref) || !InvalidateCache(p.host[kMaskDilation]))) {
        LOGE("INvalidateCache failed!");
        cacheFailure = -994;
    }
    if (status == 0 && cacheFailure == 0) {
        HoleWindowMeans(static_cast<const uint16_t*>(ref), static_cast<const uint8_t*>(p.host[kMaskDilation]),
                        static_cast<uint16_t*>(p.host[kMean]), p.width, p.height, p.stride, p.planes, p.window);
        // The means are the CPU's: they must reach the window fill.
        if (!FlushCache(p.host[kMean])) {
            LOGE("FlushCache failed!");
            cacheFailure = -994;
        }
    }
    if (status == 0 && cacheFailure == 0) {
        status = FilHoleWindowGPU(handle, p);
        if (status != 0) {
            LOGE("run FilHoleWindowGPU failed! status:%d", status);
        }
        if (status == 0) {
            status = FastSurfaceBlurGPU(handle, p, holeFill, static_cast<int>(paramFusion->bitWidth));
            if (status != 0) {
                LOGE("run FastSurfaceBlurGPU failed! status:%d", status);
            }
        }
        if (status == 0) {
            // Writes the outcome into the caller's reference planes: chData is mixed in by
            // maskRefine, so the blurred fill shows only where that weight is above zero.
            status = AlphaBlending(p.mem[kChData], p.mem[kRgbRef], p.mem[kMaskRefine], Shift(p, kChData),
                                   Shift(p, kRgbRef), Shift(p, kMaskRefine), p.width, p.height, p.stride, handle);
            if (status != 0) {
                LOGE("run AlphaBlending failed! status:%d", status);
            }
        }
    }
    // Waits after failures as well: kernels queued before the failing step may still use the
    // buffers that are released and freed below.
    const cl_int finish = clFinish(handle->cmdQueueGPU);
    if (finish != CL_SUCCESS) {
        LOGE("clFinish failed! status:%d", finish);
        status = finish;
    }
    // The DRC reads the filled planes next. Planes never flushed keep the CPU's copy: the device's
    // would be stale.
    if (p.flushed[kRgbRef] && !InvalidateCache(ref)) {
        LOGE("INvalidateCache failed!");
        cacheFailure = -994;
    }
    // Releases the views of borrowed members too, since only their host memory belongs to the
    // caller. This comes before FreeOwned because the views are wrapped around that memory. A
    // failed release does not stop the loop, so the remaining views are still let go.
    for (int m = 0; m < kFillMembers; ++m) {
        if (p.mem[m] == nullptr) {
            continue;
        }
        const int release = ReleaseMemCl(&p.mem[m]);
        if (release != 0) {
            LOGE("ERROR: ReleaseMemCl failed, error code:%d !\n", release);
            status = release;
        }
    }
    FreeOwned(&p);
    // A GPU failure outranks a cache failure: cacheFailure is returned only when status is 0. The
    // detailed code appears in the log alone.
    if (status != 0) {
        LOGE("%s return %d", __FUNCTION__, status);
        return -990;
    }
    return cacheFailure;
}
