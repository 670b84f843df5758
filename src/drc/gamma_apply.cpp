/*
 * Turns the sampled 10-bit ISP curve into lookup tables of 2^bits entries and applies them, on the
 * CPU to a plane or in an OpenCL kernel to an NV12 image. The curve is expanded directly to
 * encode; to linearise, it is first inverted at 10 bits and the inverse is expanded. The GPU steps
 * wrap pool blocks as buffers, hand the kernel byte offsets, wait for the queue and then
 * invalidate the output's cache so that the CPU can read it. DeGammaDrc chains both tables, the
 * fused GPU step and a CPU resize.
 */
#include "drc/gamma_apply.h"

#include <CL/cl.h>

#include <algorithm>
#include <cstdint>

#include "common/log.h"
#include "common/mem_pool.h"
#include "drc/drc_cl_wrap.h"
#include "gpu/kernel_launch.h"
#include "gpu/mat.h"
#include "gpu/opencl_handle.h"
#include "resample/resample.h"

namespace {

// Samples and table entries are uint16_t, so 16 bits already gives one entry for each possible
// sample (65536).
constexpr int kMaxTableBits = 16;

bool TableBitsOk(int bits)
{
    return bits >= 0 && bits <= kMaxTableBits;
}

size_t TableEntries(int bits)
{
    return static_cast<size_t>(1) << bits;
}

// A pool buffer over the block that holds pointer, and the byte offset of pointer in it.
cl_int WrapPoolBlock(const void* pointer, cl_mem* mem, int* shift)
{
    // Starts as an error, so a conversion that leaves the status untouched is not taken for
    // success.
    cl_int status = CL_INVALID_VALUE;
    *mem = nullptr;
    *shift = 0;
    void* p = const_cast<void*>(pointer);
    // Writes CPU-side data back before the device reads it. The result is dropped here; the GPU
    // steps flush their inputs again and check it.
    FlushCache(p);
    *shift = static_cast<int>(GetMemShift(p));
    // The buffer begins at the block's base, p - shift, so a kernel must add the byte shift to
    // reach the caller's data.
    ConvertToClmem(GetOpenclHandle(), static_cast<char*>(p) - *shift, 0, mem, &status);
    if (status == CL_SUCCESS && *mem == nullptr) {
        status = CL_INVALID_MEM_OBJECT;
    }
    return status;
}

// Carries on after a failed release and clears each slot, so it accepts a partly filled array, and
// a second call on the same array does nothing.
int ReleaseAll(cl_mem* mems, int count)
{
    int status = 0;
    for (int i = 0; i < count; ++i) {
        if (mems[i] != nullptr && ReleaseMemCl(&mems[i]) != 0) {
            status = -990;
        }
        mems[i] = nullptr;
    }
    return status;
}

// The forward curve keeps this size whatever the caller's bits, which sizes the de-gamma table
// alone.
constexpr int kIspGammaBits = 14;
constexpr size_t kIspGammaEntries = static_cast<size_t>(1) << kIspGammaBits;

// DeGammaDrc's GPU step, fused: YUV2RGBAndDegammaAndRGB2Y's luma, the curve at 14 bits
// (GammaIsp) and the 4 x 4 block mean (MeanDownSampleU16), straight into the quarter plane, so
// the full-size luma never goes through memory. tables: the de-gamma table, then at byte
// gammaByte the 14-bit curve. 0, a conversion status or -990.
int IspLumaQuarterGpu(const uint16_t* ispYuv, uint16_t* quarter, const uint16_t* tables, int height, int stride,
                      int qw, int qh, int qStride, int maxValue, int gammaByte)
{
    OpenclHandle* handle = GetOpenclHandle();
    if (handle == nullptr || handle->cmdQueueGPU == nullptr) {
        LOGE("[GPU]: no OpenCL queue");
        return -995;
    }
    static const char* const kNames[3] = {"ptrClSrc", "ptrClDst", "ptrClTable"};
    const void* pointers[3] = {ispYuv, quarter, tables};
    cl_mem mems[3] = {nullptr, nullptr, nullptr};
    int shifts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const cl_int status = WrapPoolBlock(pointers[i], &mems[i], &shifts[i]);
        if (status != CL_SUCCESS) {
            LOGE("[GPU]: convert %s error. status = %d \n", kNames[i], status);
            ReleaseAll(mems, 3);
            return status;
        }
    }
    if (!FlushCache(const_cast<uint16_t*>(ispYuv)) || !FlushCache(const_cast<uint16_t*>(tables))) {
        LOGE("flushcache fail.");
        ReleaseAll(mems, 3);
        return -990;
    }
    DrcLaunch l = DrcLaunchOf(static_cast<size_t>(qw), static_cast<size_t>(qh));
    // The table buffer is passed twice because one block holds both tables; the last two byte
    // offsets tell them apart. With a 14-bit de-gamma table, gammaByte is 16384 * 2 = 32768.
    int ret = RunKernel(handle, "kernel_isp_luma_quarter", 2, l.global, l.local, false, mems[0], mems[1], mems[2],
                        mems[2], height, stride, maxValue, qw, qh, qStride, shifts[0], shifts[1], shifts[2],
                        shifts[2] + gammaByte);
    if (ret != 0) {
        LOGE("RunKernel function, return error status=%d", ret);
        ReleaseAll(mems, 3);
        return -990;
    }
    ret = clFinish(handle->cmdQueueGPU);
    // The order matters: the kernel must have finished before the CPU's cached lines of the result
    // are dropped. A failed finish skips the invalidation.
    const bool fresh = ret == CL_SUCCESS && InvalidateCache(quarter);
    // ReleaseAll stands first in the condition so that the buffers are released even when the
    // result is not fresh.
    if (ReleaseAll(mems, 3) != 0 || !fresh) {
        LOGE("finish, invalidation or release failed: %d", ret);
        return -990;
    }
    return 0;
}

}  // namespace

// Linear interpolation in integers: position 1023 k / d falls between two curve entries whose
// weights add up to d, and the division by 1024 scales 10-bit values to bits bits. An identity
// curve at 14 bits gives, for k = 8192, p = 511 and weights 7680 and 8703, hence 8380416 / 1024 =
// 8184.
void ExpandGamma10Table(const uint16_t* t, uint16_t* out, int bits)
{
    // With 0 bits d would be 0 and the division below would fail; the table's single entry is 0.
    if (bits <= 0) {
        out[0] = 0;
        return;
    }
    // 64-bit because a weight of up to 65535 times a uint16_t entry can exceed 32 bits.
    const int64_t d = (static_cast<int64_t>(1) << bits) - 1;
    for (int64_t k = 0; k <= d; ++k) {
        const int64_t p = (1023 * k) / d;
        // At k = d, p is 1023; holding m at 1022 keeps t[m + 1] inside the table, and the weight
        // of t[p] becomes 0.
        const int64_t m = std::min<int64_t>(p, 1022);
        const int64_t value = (((m + 1) * d - 1023 * k) * t[p] + (1023 * k - m * d) * t[m + 1]) / 1024;
        out[k] = static_cast<uint16_t>(std::clamp<int64_t>(value, 0, d));
    }
    // Dividing by 1024 leaves the top short of full scale (16367 at 14 bits for a curve ending at
    // 1023), so the last entry is set outright.
    out[d] = static_cast<uint16_t>(d);
}

// For each output level i, finds the segment of l that contains it and interpolates the index. The
// search takes the first j whose successor exceeds i, so l must be non-decreasing.
void BuildInverseGamma10(const uint16_t* l, uint16_t* v)
{
    // Pinned so that black stays black even if l begins with a run of zeros, where the search
    // would end at the run's last index.
    v[0] = 0;
    for (int i = 1; i < kGamma10Size; ++i) {
        int j = 0;
        while (j < kGamma10Size - 1 && l[j + 1] <= i) {
            ++j;
        }
        // Levels at or above the curve's last value have no segment to their right and map to full
        // scale.
        if (j == kGamma10Size - 1) {
            v[i] = 1023;
            continue;
        }
        const int diff = l[j + 1] - l[j];
        // The difference can be 0 or negative when i lies below l[0]; a span of 1 avoids dividing
        // by zero, and the clamp below turns the negative result into 0.
        const int span = diff <= 1 ? 1 : diff;
        const int t = ((i - l[j]) * 1024) / span;
        // Rounds to nearest through the 512. With l[300] = 500, l[301] = 504 and i = 502, t is 512
        // and the value is 300.5, stored as 301.
        const int value = ((1024 - t) * j + t * (j + 1) + 512) / 1024;
        v[i] = static_cast<uint16_t>(std::clamp(value, 0, 1023));
    }
}

// The table needs 2^bits entries. Input and output share one stride, and each sample is read
// before its own position is written, so both may be the same plane; samples past width are left
// alone.
void ApplyTableU16(const uint16_t* table, const uint16_t* in, uint16_t* out, int width, int height, int stride,
                   int bits)
{
    const int last = (1 << bits) - 1;
    for (int y = 0; y < height; ++y) {
        const uint16_t* src = in + static_cast<int64_t>(y) * stride;
        uint16_t* dst = out + static_cast<int64_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            dst[x] = static_cast<uint16_t>(std::min<int>(table[std::min<int>(src[x], last)], last));
        }
    }
}

// The values come from lut alone; gammaDefParam is checked for null but not otherwise read.
int GammaIsp(const GammaDefParam* gammaDefParam, const GammaLut* lut, const uint16_t* input, uint16_t* output,
             int width, int height, int stride, int bits)
{
    if (gammaDefParam == nullptr || input == nullptr || output == nullptr) {
        LOGE("input param is nullptr gammaDefParam=%p input=%p output=%p", static_cast<const void*>(gammaDefParam),
             static_cast<const void*>(input), static_cast<void*>(output));
        return -995;
    }
    // ExpandGamma10Table reads 1024 entries, hence the demand for a 10-bit input side.
    if (lut == nullptr || lut->table == nullptr || lut->inBits != 10 || !TableBitsOk(bits)) {
        LOGE("gamma table refused: lut=%p bits=%d", static_cast<const void*>(lut), bits);
        return -995;
    }
    auto table = MakeUniquePtr<uint16_t>(TableEntries(bits));
    if (table == nullptr) {
        LOGE("malloc failed.");
        return -1000;
    }
    ExpandGamma10Table(lut->table, table.get(), bits);
    ApplyTableU16(table.get(), input, output, width, height, stride, bits);
    return 0;
}

// Linearises a plane: samples the curve at 10 bits, inverts it, expands the inverse to bits bits
// and applies it. Once GammaIspInit succeeds, each exit must call GammaUninit.
int DeGammaIspTagged(const GammaDefParam* def, const uint16_t* in, uint16_t* out, int width, int height, int stride,
                     int bits, const char* tag)
{
    if (in == nullptr || out == nullptr || !TableBitsOk(bits)) {
        LOGE("input param error in=%p out=%p bits=%d", static_cast<const void*>(in), static_cast<void*>(out), bits);
        return -995;
    }
    GammaLut lut = {};
    const int ret = GammaIspInit(def, 10, 10, &lut);
    if (ret < 0) {
        LOGE("GammaIspInit return ret = %d", ret);
        return ret;
    }
    // The size is in bytes, two for each entry; the block must be freed with the same tag.
    auto* table = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(TableEntries(bits) * 2), tag));
    if (table == nullptr) {
        LOGE("malloc failed.");
        GammaUninit(&lut);
        return -1000;
    }
    uint16_t inverse[kGamma10Size];
    BuildInverseGamma10(lut.table, inverse);
    ExpandGamma10Table(inverse, table, bits);
    ApplyTableU16(table, in, out, width, height, stride, bits);
    FreeWithTag(table, tag);
    GammaUninit(&lut);
    return 0;
}

int DeGammaIsp(const GammaDefParam* def, const uint16_t* in, uint16_t* out, int width, int height, int stride,
               int bits)
{
    return DeGammaIspTagged(def, in, out, width, height, stride, bits, "DeGammaIsp");
}

int DeGammaDrc(const GammaDefParam* def, const uint16_t* ispYuv, uint16_t* ispDrcYuvDSDegamma, uint16_t* /*notRead1*/,
               uint16_t* /*notRead2*/, int outWidth, int outHeight, int /*notRead3*/, int width, int height,
               int stride, int bits)
{
    if (def == nullptr || ispYuv == nullptr || ispDrcYuvDSDegamma == nullptr) {
        LOGE("input param is nullptr gammaDefParam=%p ispYuv=%p ispDrcYuvDSDegamma=%p",
             static_cast<const void*>(def), static_cast<const void*>(ispYuv),
             static_cast<void*>(ispDrcYuvDSDegamma));
        return -995;
    }
    const int qw = width / 4;
    const int qh = height / 4;
    // A side below 4 would leave the quarter plane empty. Sides that are not multiples of 4 are
    // cut: width 4003 gives qw = 1000.
    if (qw < 1 || qh < 1 || stride < width || outWidth < 1 || outHeight < 1 || !TableBitsOk(bits)) {
        LOGE("geometry refused: %d x %d stride %d to %d x %d, bits %d", width, height, stride, outWidth, outHeight,
             bits);
        return -995;
    }
    // Pitch rounded up to a multiple of 64 samples: 1000 becomes 1024, and 1024 stays.
    const int qStride = (qw + 63) / 64 * 64;
    // Released by its own destructor on each return, unlike tables and lut, which are freed by
    // hand.
    auto quarter = MakeUniquePtr<uint16_t>(static_cast<unsigned long>(qh) * qStride);
    if (quarter == nullptr) {
        return -1000;
    }
    GammaLut lut = {};
    int ret = GammaIspInit(def, 10, 10, &lut);
    if (ret < 0) {
        LOGE("GammaIspInit return ret = %d", ret);
        return ret;
    }
    const int maxValue = (1 << bits) - 1;
    // One block: the de-gamma table (2^bits entries), then the curve at 14 bits.
    const size_t entries = TableEntries(bits);
    auto* tables =
        static_cast<uint16_t*>(MallocWithTag(static_cast<int>((entries + kIspGammaEntries) * 2), "DeGammaDrc"));
    if (tables == nullptr) {
        LOGE("malloc failed.");
        GammaUninit(&lut);
        return -1000;
    }
    uint16_t inverse[kGamma10Size];
    BuildInverseGamma10(lut.table, inverse);
    ExpandGamma10Table(inverse, tables, bits);
    // Encodes the linear luma again, so this half takes the curve itself, not the inverse.
    ExpandGamma10Table(lut.table, tables + entries, kIspGammaBits);
    {
        ORVANE_TIMED_SCOPE("NV12ToRgb14_degamma_Y");
        ret = IspLumaQuarterGpu(ispYuv, quarter.get(), tables, height, stride, qw, qh, qStride, maxValue,
                                static_cast<int>(entries) * 2);
        if (ret != 0) {
            LOGE("the ISP luma step failed: %d", ret);
        }
    }
    // The quarter plane holds a result only after the GPU step succeeded; otherwise the output is
    // left unwritten and the status is returned after the cleanup.
    if (ret == 0) {
        ORVANE_TIMED_SCOPE("ResizeImage");
        ResizeBilinearU16(quarter.get(), ispDrcYuvDSDegamma, qw, qh, qStride, outWidth, outHeight, outWidth);
    }
    FreeWithTag(tables, "DeGammaDrc");
    GammaUninit(&lut);
    return ret;
}

int YUV2RGBAndDegammaAndRGB2Y(const uint16_t* ispYuv, uint16_t* ispY, const uint16_t* table, int srcWidth,
                              int srcHeight, int srcStride, int dstWidth, int dstHeight, int dstStride,
                              int maxValue)
{
    LOGI("Enter %s", __FUNCTION__);
    OpenclHandle* handle = GetOpenclHandle();
    if (ispY == nullptr || ispYuv == nullptr || table == nullptr || handle == nullptr ||
        handle->cmdQueueGPU == nullptr) {
        LOGE("[GPU]: ResizeImageU16Gpu in is nullptr, return error! \n");
        return -995;
    }
    // Sources under 2 samples a side would give an empty launch. The destination must be at least
    // as large as the source because luma keeps its position.
    if (srcWidth < 2 || srcHeight < 2 || srcStride < srcWidth || dstWidth < srcWidth || dstHeight < srcHeight ||
        dstStride < dstWidth || maxValue < 0) {
        LOGE("geometry refused: src %d x %d (%d), dst %d x %d (%d)", srcWidth, srcHeight, srcStride, dstWidth,
             dstHeight, dstStride);
        return -995;
    }
    ORVANE_TIMED_SCOPE(__FUNCTION__);
    static const char* const kNames[3] = {"ptrClSrc", "ptrClDst", "ptrClTable"};
    const void* pointers[3] = {ispYuv, ispY, table};
    cl_mem mems[3] = {nullptr, nullptr, nullptr};
    int shifts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const cl_int status = WrapPoolBlock(pointers[i], &mems[i], &shifts[i]);
        if (status != CL_SUCCESS) {
            LOGE("[GPU]: convert %s error. status = %d \n", kNames[i], status);
            ReleaseAll(mems, 3);
            return status;
        }
    }
    if (!FlushCache(const_cast<uint16_t*>(ispYuv))) {
        LOGE("inIspYuv flushcache fail.");
        ReleaseAll(mems, 3);
        return -990;
    }
    if (!FlushCache(const_cast<uint16_t*>(table))) {
        LOGE("table flushcache fail.");
        ReleaseAll(mems, 3);
        return -990;
    }
    const int halfW = srcWidth / 2;
    const int halfH = srcHeight / 2;
    // One work item for each 2 x 2 luma block, rounded up so that the 4 x 4 groups divide the
    // range: halfW = 513 launches 516. The true halfW and halfH also go to the kernel.
    size_t global[2] = {static_cast<size_t>((halfW + 3) / 4 * 4), static_cast<size_t>((halfH + 3) / 4 * 4)};
    size_t local[2] = {4, 4};
    LOGI("yuvSrc size=(%d %d %d) yuvDst size=(%d %d %d) globalsize=(%d %d) gx=(%d %d) shift=(%d %d %d)", srcWidth,
         srcHeight, srcStride, dstWidth, dstHeight, dstStride, static_cast<int>(global[0]),
         static_cast<int>(global[1]), halfW, halfH, shifts[0], shifts[1], shifts[2]);
    int ret = RunKernel(handle, "YUV2RGBAndDegammaAndRGB2Y_Kernel", 2, global, local, false, mems[0], mems[1],
                        mems[2], srcWidth, srcHeight, srcStride, dstWidth, dstHeight, dstStride, maxValue, shifts[0],
                        shifts[1], shifts[2], halfW, halfH);
    if (ret != 0) {
        LOGE("RunKernel function, return error status=%d", ret);
        ReleaseAll(mems, 3);
        return -990;
    }
    ret = clFinish(handle->cmdQueueGPU);
    if (ret != CL_SUCCESS) {
        LOGE("ERROR: clFinish failed in %s line %d,error code:%d !\n", __FUNCTION__, __LINE__, ret);
        ReleaseAll(mems, 3);
        return -990;
    }
    // Must follow clFinish, or the CPU could cache luma the kernel has yet to write.
    if (!InvalidateCache(ispY)) {
        LOGE("outIspY InvalidateCache fail.");
        ReleaseAll(mems, 3);
        return -990;
    }
    if (ReleaseAll(mems, 3) != 0) {
        LOGE("ReleaseMemCl function, return error status=%d", -990);
        return -990;
    }
    LOGI("Exit %s", __FUNCTION__);
    return 0;
}
