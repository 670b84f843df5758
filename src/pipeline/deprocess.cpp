/*
 * Turns frames that went through the ISP back into linear light: the CPU inverts the gamma and the
 * tone curve into two tables, and an OpenCL kernel applies them. CalcDeGammaTable and CalcDeGtmLut
 * must have filled their tables before a conversion, which reads both on the host to compose them
 * into one and also passes them to the kernel. The GPU functions wrap the caller's memory as
 * cl_mem objects, run the kernel, wait for the queue, invalidate the output for the CPU and
 * release the wrappers. They share the OpenCL handle; the conversion also reads an atomic block
 * count.
 */
#include "pipeline/deprocess.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "common/log.h"
#include "common/mem_pool.h"
#include "gpu/kernel_launch.h"
#include "gpu/mat.h"
#include "gpu/opencl_handle.h"

// Repeated levels near the start are legal: a lookup stops at the first segment whose upper level
// reaches the input, so of equal breakpoints the first one decides.
const int32_t g_gtmBreakPoints[kTableSize] = {
    0, 1, 1, 1, 2, 3, 4, 5, 7, 8, 10, 12, 15, 17, 20, 22,
    25, 28, 32, 35, 39, 42, 46, 50, 54, 59, 63, 68, 72, 77, 82, 87,
    92, 98, 103, 109, 115, 120, 126, 133, 139, 145, 152, 158, 165, 172, 179, 186,
    193, 201, 208, 216, 224, 231, 239, 248, 256, 264, 273, 281, 290, 299, 308, 317,
    327, 336, 346, 356, 366, 376, 386, 396, 407, 417, 428, 439, 450, 462, 473, 485,
    496, 508, 520, 533, 545, 558, 571, 584, 597, 610, 624, 638, 652, 666, 680, 695,
    710, 725, 740, 756, 771, 787, 804, 820, 837, 854, 871, 889, 906, 924, 943, 961,
    980, 999, 1019, 1039, 1059, 1079, 1100, 1121, 1142, 1164, 1186, 1208, 1231, 1255, 1278, 1302,
    1326, 1351, 1376, 1402, 1428, 1454, 1481, 1509, 1536, 1565, 1594, 1623, 1653, 1683, 1714, 1745,
    1777, 1810, 1843, 1876, 1911, 1946, 1981, 2017, 2054, 2092, 2130, 2169, 2208, 2249, 2290, 2332,
    2374, 2418, 2462, 2507, 2553, 2600, 2648, 2697, 2746, 2797, 2848, 2901, 2955, 3010, 3065, 3122,
    3180, 3240, 3300, 3362, 3425, 3489, 3555, 3622, 3690, 3760, 3831, 3904, 3978, 4054, 4131, 4210,
    4291, 4373, 4458, 4544, 4632, 4722, 4814, 4907, 5003, 5102, 5202, 5304, 5409, 5516, 5626, 5738,
    5853, 5970, 6090, 6213, 6338, 6467, 6598, 6733, 6871, 7012, 7156, 7304, 7455, 7610, 7769, 7931,
    8098, 8268, 8443, 8622, 8805, 8993, 9186, 9383, 9586, 9793, 10006, 10224, 10448, 10677, 10912, 11154,
    11401, 11655, 11916, 12183, 12458, 12739, 13028, 13325, 13630, 13943, 14264, 14594, 14933, 15281, 15639, 16006,
    16384,
};

namespace {

constexpr int kTopLevel = kDeGtmLutSize - 1;  // 16383
constexpr int kMaxLevel10 = kDeGammaLevels - 1;
constexpr int kUnity = 4096;                   // Q12
// A product of gain and level from here on would give 16383 or more after the Q12 division.
constexpr int kTimesOverflow = kTopLevel * kUnity;
constexpr int kHalvingSteps = 6;

// ---- de-gamma ----

// The ISP's 10-bit forward curve at every 10-bit input.
void ForwardGamma10(const int32_t* gammaBps, uint16_t* forward)
{
    // Each curve step covers four 10-bit inputs, and >> 2 brings its 12-bit values to 10 bits. For
    // k = 6, i = 1 and f = 2, so the result lies halfway between entries 1 and 2.
    for (int k = 0; k < kDeGammaLevels; ++k) {
        const int i = k / 4;
        const int f = k % 4;
        const int lo = gammaBps[i] >> 2;
        // The last step has no right neighbour here, so inputs 1020 to 1023 all get the value of
        // entry 255.
        const int hi = i < 255 ? gammaBps[i + 1] >> 2 : lo;
        const int value = (4 * lo + (hi - lo) * f) / 4;
        forward[k] = static_cast<uint16_t>(std::clamp(value, 0, kMaxLevel10));
    }
}

// Its inverse on the 10-bit scale.
void InverseGamma10(const uint16_t* forward, uint16_t* inverse)
{
    inverse[0] = 0;
    int m = 0;
    // m is kept between the values of l, so the whole inversion takes one pass over the forward
    // curve.
    for (int l = 1; l < kDeGammaLevels; ++l) {
        // The first m with l < forward[m + 1] only moves forward as l grows.
        while (m < kMaxLevel10 && !(l < forward[m + 1])) {
            ++m;
        }
        // l is at or above every forward value after the first, so there is nothing to interpolate
        // towards and the result saturates.
        if (m == kMaxLevel10) {
            inverse[l] = kMaxLevel10;
            continue;
        }
        // Beyond m = 0 the search already ensures a positive difference; the lower bound of 1
        // prevents a division by zero when the curve starts with a fall or a flat step.
        const int d = std::max(forward[m + 1] - forward[m], 1);
        // t is the Q10 position between the two forward values. With 100 and 104 around l = 102, t
        // = 512 and the rounded result is m + 1; for l = 101, t = 256 and it stays m.
        const int t = ((l - forward[m]) * 1024) / d;
        const int value = ((1024 - t) * m + t * (m + 1) + 512) / 1024;
        inverse[l] = static_cast<uint16_t>(std::clamp(value, 0, kMaxLevel10));
    }
}

// ---- inverse tone ----

// The ISP's gain (Q12) at level k of the segment j, found by halving as the ISP does.
int HalvedGain(int k, int j, const int* gains, const int* levels)
{
    // Requires levels[j] < k < levels[j + 1]. yb holds the gain just below the current range,
    // while yl starts one above it, and both have to move together. With levels 100 and 108, gains
    // 4096 and 4160 and k = 102, the first midpoint 104 has gain 4128; the range shrinks to
    // 101..104, whose midpoint is 102, and the result is (4128 + 4096 + 1) / 2 = 4112.
    int xl = levels[j] + 1;
    int xh = levels[j + 1];
    int yb = gains[j];
    int yl = gains[j] + 1;
    int yh = gains[j + 1];
    for (int step = 0; step < kHalvingSteps; ++step) {
        const int xm = (xl + xh) / 2;
        if (k == xm) {
            break;
        }
        const int ym = (yl + yh) / 2;
        if (k > xm) {
            xl = xm + 1;
            yl = ym + 1;
            yb = ym;
        } else {
            xh = xm;
            yh = ym;
        }
    }
    // After a break the range is unchanged, so this recomputes the midpoint that matched. After
    // six steps without a match it is the midpoint of what remains, and k takes the mean gain of
    // the half it falls in.
    const int xm = (xl + xh) / 2;
    const int ym = (yl + yh) / 2;
    if (k == xm) {
        return (yh + yb + 1) / 2;
    }
    return k < xm ? (ym + yb + 1) / 2 : (yh + ym + 1) / 2;
}

int ForwardToneGain(int k, const int* gains, const int* levels)
{
    for (int j = 0; j < kTableSize - 1; ++j) {
        // Passing this test for j > 0 also means k > levels[j], because the previous segment was
        // skipped. The next check can therefore only hold in the first segment.
        if (k > levels[j + 1]) {
            continue;
        }
        if (k <= levels[j]) {
            return gains[j];
        }
        // Only equality is left here. For breakpoints 0, 1, 1, 1, 2 the level 1 takes gains[1],
        // and the later duplicates are never consulted.
        if (k >= levels[j + 1]) {
            return gains[j + 1];
        }
        return HalvedGain(k, j, gains, levels);
    }
    // Levels above the last breakpoint keep their value.
    return kUnity;
}

// ---- GPU conversion ----

struct DeProcessGpuParams {
    // clSrcYuv, clDstRgb, clDstY, clInverseLut, clTable, clGammaTable, then the composed table
    cl_mem mems[7];
    // Byte distance from the start of each wrapped block to the caller's pointer; it stays 0 for
    // tables copied into their own buffer.
    int shifts[7];
};

// Atomic so that it can be changed while a conversion runs; each conversion loads it once.
std::atomic<int> g_blocksPerItem{kDeProcessBlocksPerItem};

// Indexed like mems, for the error log of the wrapping loop; the composed table logs its own name.
const char* const kBufferNames[6] = {"paramGPU->clSrcYuv",     "paramGPU->clDstRgb", "paramGPU->clDstY",
                                     "paramGPU->clInverseLut", "paramGPU->clTable",  "paramGPU->clGammaTable"};

// Accepts a partly filled set, since null entries are skipped. A failed release does not stop the
// loop, and each handle is cleared so that a second call finds nothing to release.
int ReleaseDeProcessBuffers(DeProcessGpuParams* p)
{
    int status = 0;
    for (cl_mem& mem : p->mems) {
        if (mem != nullptr && ReleaseMemCl(&mem) != 0) {
            status = -990;
        }
        mem = nullptr;
    }
    return status;
}

// Wraps the whole tracked block that holds pointer.
cl_int WrapBlock(void* pointer, size_t bytes, cl_mem* mem, int* shift)
{
    cl_int status = CL_INVALID_VALUE;
    *mem = nullptr;
    *shift = 0;
    if (pointer == nullptr) {
        return status;
    }
    FlushCache(pointer);
    *shift = static_cast<int>(GetMemShift(pointer));
    // The wrapper starts at the block's beginning rather than at pointer, so the kernel needs the
    // shift to find the data.
    ConvertToClmem(GetOpenclHandle(), static_cast<char*>(pointer) - *shift, bytes, mem, &status);
    // A null object reported as success becomes an error, so callers need to test only the status.
    if (status == CL_SUCCESS && *mem == nullptr) {
        status = CL_INVALID_MEM_OBJECT;
    }
    return status;
}

// A read-only tracked buffer holding a copy of bytes.
cl_int CopiedTable(const void* data, size_t bytes, cl_mem* mem)
{
    // CL_MEM_COPY_HOST_PTR copies the data while the buffer is created, so the source may be a
    // local variable. The const_cast only satisfies the OpenCL signature.
    cl_int status = CL_SUCCESS;
    *mem = CreatClBuffer(GetOpenclHandle()->context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, bytes,
                         const_cast<void*>(data), &status);
    if (status == CL_SUCCESS && *mem == nullptr) {
        status = CL_INVALID_MEM_OBJECT;
    }
    return status;
}

// Without the brightness normalisation the kernel gets a table of one entry it never reads.
cl_int OneEntryTable(cl_mem* mem)
{
    const unsigned char entry = 0;
    return CopiedTable(&entry, 1, mem);
}

}  // namespace

int CalcDeGammaTable(const int32_t* gammaBps, int bw, uint16_t* deGammaLut)
{
    if (deGammaLut == nullptr) {
        LOGE("CalcDeGammaLut null input\n");
        return -989;
    }
    if (gammaBps == nullptr) {
        LOGE("CalcDeGammaLut null gammaBps\n");
        return -995;
    }
    if (bw < 8 || bw > 16) {
        LOGE("CalcDeGammaLut bitWidth %d not supported\n", bw);
        return -999;
    }
    // Both work tables go back to the pool through their owners on every return path.
    PoolUniquePtr<unsigned short> forward = MakeUniquePtr<unsigned short>(kDeGammaLevels);
    PoolUniquePtr<unsigned short> inverse = MakeUniquePtr<unsigned short>(kDeGammaLevels);
    if (forward == nullptr || inverse == nullptr) {
        LOGE("malloc fail \n");
        return -1000;
    }
    ForwardGamma10(gammaBps, forward.get());
    InverseGamma10(forward.get(), inverse.get());
    const int64_t n = int64_t{1} << bw;
    const int64_t m = n - 1;
    for (int64_t i = 0; i < n; ++i) {
        // Scales i from 0..m to 0..1023 while keeping the remainder exact. For bw = 12 and i =
        // 2048, o = 2095104 and j = 511, with remainder 2559 of 4095.
        const int64_t o = kMaxLevel10 * i;
        const int64_t j = o / m;
        // Keeps jc + 1 inside the table at i = m, where j is 1023.
        const int64_t jc = std::min<int64_t>(j, kMaxLevel10 - 1);
        // The two weights add up to m, so this step interpolates and widens to bw bits at once.
        // Continuing the example with inverse values 100 and 102: (100 x 1536 + 102 x 2559) / 1024
        // = 404.
        const int64_t value = (inverse[j] * (m * (jc + 1) - o) + inverse[jc + 1] * (o - m * jc)) / 1024;
        deGammaLut[i] = static_cast<uint16_t>(std::clamp<int64_t>(value, 0, m));
    }
    // Dividing by 1024 leaves the top entry short, at most 4091 for bw = 12, so full scale is set
    // explicitly.
    deGammaLut[m] = static_cast<uint16_t>(m);
    return 0;
}

int CalcDeGtmLut(const StSoftIspParam* record, uint16_t* deGtmLut)
{
    if (deGtmLut == nullptr || record == nullptr) {
        LOGE("input param is nullptr Param=%p inverseLut=%p", static_cast<const void*>(record),
             static_cast<void*>(deGtmLut));
        return -995;
    }
    PoolUniquePtr<unsigned short> forward = MakeUniquePtr<unsigned short>(kDeGtmLutSize);
    if (forward == nullptr) {
        LOGE("Alloc fail @%s\n", "CalcDeGtmLut");
        return -1000;
    }
    int gains[kTableSize];
    int levels[kTableSize];
    for (int j = 0; j < kTableSize; ++j) {
        // Only the low 16 bits count, which keeps gains and levels non-negative.
        gains[j] = static_cast<uint16_t>(record->gtmBps[j]);
        levels[j] = static_cast<uint16_t>(record->gtmBreakPoints[j]);
    }
    // Output level -> the last input level that the forward curve maps to it (-1: none).
    std::vector<int> inputOf(kDeGtmLutSize, -1);
    uint16_t* s = forward.get();
    for (int k = 1; k < kDeGtmLutSize; ++k) {
        const int gain = ForwardToneGain(k, gains, levels);
        const int64_t times = static_cast<int64_t>(gain) * k;
        // Saturates at the top level: with a gain of 8192 (2.0), level 5000 becomes 10000, while
        // 9000 would become 18000 and is held at 16383.
        s[k] = static_cast<uint16_t>(times >= kTimesOverflow ? kTopLevel : times / kUnity);
        // Inputs are visited in rising order, so on a flat stretch the largest input overwrites
        // the earlier ones.
        inputOf[s[k]] = k;
    }
    s[0] = 0;
    // Both ends are pinned to themselves. The top entry also guarantees that every lower level
    // finds a mapped level above it.
    s[kTopLevel] = kTopLevel;
    inputOf[0] = 0;
    inputOf[kTopLevel] = kTopLevel;

    // The smallest output level above k that the map holds, found by one backward pass.
    std::vector<int> nextKey(kDeGtmLutSize, -1);
    // next is stored before level k itself is considered, which makes the result strictly greater
    // than k.
    for (int k = kTopLevel - 1, next = kTopLevel; k >= 0; --k) {
        nextKey[k] = next;
        if (inputOf[k] >= 0) {
            next = k;
        }
    }
    for (int k = 1; k < kDeGtmLutSize; ++k) {
        deGtmLut[k] = kTopLevel;
        // The top level has no mapped level above it; its entry is set after the loop.
        if (k > kTopLevel - 1) {
            continue;
        }
        // u is at least 1, as only output level 0 is mapped to input 0, so s[u - 1] stays in
        // range.
        const int u = inputOf[nextKey[k]];
        const int a = s[u - 1];
        const int b = s[u];
        const int64_t d = std::max(b - a, 1);
        // Position of k between two neighbouring outputs, in Q10. With a constant gain of 2.0 and
        // k = 1001, u = 501, a = 1000, b = 1002 and t = 512; the input rounds to 501 and the
        // stored gain is 501 x 4096 / 1001 = 2050.
        const int64_t t = ((k - a) * int64_t{1024}) / d;
        const uint16_t interpolated = static_cast<uint16_t>(((1024 - t) * (u - 1) + t * u + 512) / 1024);
        const uint32_t x = std::min<uint32_t>(kTopLevel, interpolated);
        deGtmLut[k] = static_cast<uint16_t>(std::min<uint32_t>(x * kUnity / static_cast<uint32_t>(k), 65535u));
    }
    // Level 0 would divide by zero, and both ends map to themselves, so they get a gain of 1.0.
    deGtmLut[0] = kUnity;
    deGtmLut[kTopLevel] = kUnity;
    return 0;
}

int DeProcessLinear(int encoded, const uint16_t* deGammaLut, const uint16_t* deGtmLut, int maxValue, int gainTo14)
{
    // The gain is looked up on the 14-bit scale but applied on the frame's own scale. With c =
    // 500, gainTo14 = 16 and a gain of 2048 at level 8000, the result is 250. Even 65535 x 65535
    // plus the rounding term fits in 32 unsigned bits.
    const uint32_t c = deGammaLut[encoded];
    const uint32_t level = std::min<uint32_t>(c * static_cast<uint32_t>(gainTo14), kTopLevel);
    const uint32_t linear = (c * deGtmLut[level] + 2048u) >> 12;
    return static_cast<int>(std::min<uint32_t>(linear, static_cast<uint32_t>(maxValue)));
}

void CalcDeProcessLut(const uint16_t* deGammaLut, const uint16_t* deGtmLut, int maxValue, int gainTo14,
                      uint16_t* deProcessLut)
{
    for (int e = 0; e <= maxValue; ++e) {
        deProcessLut[e] = static_cast<uint16_t>(DeProcessLinear(e, deGammaLut, deGtmLut, maxValue, gainTo14));
    }
}

void SetDeProcessBlocksPerItem(int blocks)
{
    g_blocksPerItem.store(blocks >= 1 ? blocks : kDeProcessBlocksPerItem);
}

int DeProcessAndNV12ToRGBAndDownScale2X2GPU(uint16_t* srcYuv, uint16_t* dstRgb, unsigned char* dstGrey,
                                            uint16_t* deGtmLut, uint16_t* deGammaLut, unsigned char* brightnessLut,
                                            int width, int height, int sliceHeight, int stride, int greyStride,
                                            int maxValue, int gainTo14, int blackLevel, int brightnessMax,
                                            int gainValue, int bitWidth, int run)
{
    OpenclHandle* handle = GetOpenclHandle();
    // maxValue must agree with bitWidth because it sizes the tables and bounds the codes.
    // brightnessMax matters only when the normalisation runs.
    const bool geometryOk = width >= 2 && height >= 2 && stride >= width && sliceHeight >= height &&
                            greyStride >= width / 2 && bitWidth >= 8 && bitWidth <= 16 &&
                            maxValue == (1 << bitWidth) - 1 && gainTo14 >= 1 && (run == 0 || brightnessMax >= 0);
    if (handle == nullptr || !geometryOk) {
        LOGE("DeRefFrameGpu invalid param width=%d height=%d slice=%d stride=%d greyStride=%d maxValue=%d bw=%d",
             width, height, sliceHeight, stride, greyStride, maxValue, bitWidth);
        return -990;
    }
    const size_t planeSamples = static_cast<size_t>(stride) * static_cast<size_t>(height);
    void* const pointers[6] = {srcYuv, dstRgb, dstGrey, deGtmLut, deGammaLut, brightnessLut};
    // 16-bit NV12 takes one and a half samples of two bytes per luma position, hence the factor 3;
    // RGB takes three such samples, hence 6.
    const size_t bytes[6] = {static_cast<size_t>(stride) * static_cast<size_t>(sliceHeight) * 3,
                             planeSamples * 6,
                             static_cast<size_t>(height / 2) * static_cast<size_t>(greyStride),
                             kDeGtmLutSize,
                             static_cast<size_t>(maxValue) + 1,
                             static_cast<size_t>(brightnessMax) + 1};

    // [DeProcessFrameGpuInit]
    DeProcessGpuParams param = {};
    for (int i = 0; i < 6; ++i) {
        const bool oneEntry = i == 5 && run == 0;
        const cl_int status = oneEntry ? OneEntryTable(&param.mems[i])
                                       : WrapBlock(pointers[i], bytes[i], &param.mems[i], &param.shifts[i]);
        // param starts zeroed, so the release touches only the buffers created so far.
        if (status != CL_SUCCESS) {
            LOGE("[GPU]: convert %s error. status = %d \n", kBufferNames[i], status);
            LOGE("ERROR: DeRefFrameGpuInit failed ,error code:%d !\n", status);
            ReleaseDeProcessBuffers(&param);
            return -990;
        }
    }
    // The two tables composed once for the frame: the kernel looks each sample up once.
    std::vector<uint16_t> composed(static_cast<size_t>(maxValue) + 1);
    // Must stay after the wrapping loop, which has already rejected null table pointers.
    CalcDeProcessLut(deGammaLut, deGtmLut, maxValue, gainTo14, composed.data());
    const cl_int composedStatus = CopiedTable(composed.data(), composed.size() * sizeof(uint16_t), &param.mems[6]);
    if (composedStatus != CL_SUCCESS) {
        LOGE("[GPU]: convert %s error. status = %d \n", "paramGPU->clLinearLut", composedStatus);
        LOGE("ERROR: DeRefFrameGpuInit failed ,error code:%d !\n", composedStatus);
        ReleaseDeProcessBuffers(&param);
        return -990;
    }

    // [DeProcessFrameGpuProcess]
    int ret = 0;
    // These are the kernel's host-written inputs. The brightness table is left out when it is not
    // used, as it may then be null.
    void* const flushed[4] = {srcYuv, deGtmLut, deGammaLut, run != 0 ? brightnessLut : nullptr};
    for (void* pointer : flushed) {
        if (pointer != nullptr && !FlushCache(pointer)) {
            LOGE("DeRefFrameGpuProcess InvalidateCache fail.");
            ret = -990;
            break;
        }
    }
    if (ret == 0) {
        const int blocksPerItem = g_blocksPerItem.load();
        // Rounds up so that the end of a row is covered: a width of 4004 gives 2002 blocks and, at
        // 8 per item, 251 items, the last with 2 blocks.
        const size_t items = (static_cast<size_t>(width / 2) + blocksPerItem - 1) / blocksPerItem;
        size_t global[2] = {items, static_cast<size_t>(height / 2)};
        size_t local[2] = {512, 1};
        // The arguments are positional and must follow the kernel's parameter order. Any nonzero
        // run is passed as -1.
        ret = RunKernel(handle, "DeProcessFrameKernel", 2, global, local, false, param.mems[0], param.mems[1],
                        param.mems[2], param.mems[3], param.mems[4], param.mems[5], static_cast<unsigned>(width),
                        static_cast<unsigned>(height), static_cast<unsigned>(sliceHeight),
                        static_cast<unsigned>(stride), static_cast<unsigned>(greyStride), maxValue, gainTo14,
                        kTopLevel, blackLevel, brightnessMax, gainValue, bitWidth, run != 0 ? -1 : 0, param.shifts[0],
                        param.shifts[1], param.shifts[2], param.shifts[3], param.shifts[4], param.shifts[5],
                        param.mems[6], 0, blocksPerItem);
        if (ret != 0) {
            // clFinish has to come before the invalidation, or the CPU could read the images
            // before the GPU has written them.
            LOGE("Run DeRefFrameGpuProcess fail.");
        } else if (clFinish(handle->cmdQueueGPU) != CL_SUCCESS) {
            LOGE("DeRefFrameGpuProcess clFinish fail.");
            ret = -990;
        } else if (!InvalidateCache(dstRgb) || !InvalidateCache(dstGrey)) {
            LOGE("DeRefFrameGpuProcess InvalidateCache fail.");
            ret = -990;
        }
    }
    if (ret != 0) {
        LOGE("DeRefFrameGpuProcess fail ret=%d", -990);
        ReleaseDeProcessBuffers(&param);
        return -990;
    }
    // A failed release fails the call even though both images are already written.
    ret = ReleaseDeProcessBuffers(&param);
    if (ret != 0) {
        LOGE("ERROR: DeRefFrameGpuProcess failed,error code:%d !\n", ret);
        return -990;
    }
    return 0;
}

int ShiftRgbRowsGpu(uint16_t* rgb, int width, int height, int stride, int shift)
{
    OpenclHandle* handle = GetOpenclHandle();
    // A shift of 0 is accepted and still runs the kernel, which then only clears the padding.
    if (handle == nullptr || width < 1 || height < 1 || stride < width || shift < 0 || shift > 15) {
        LOGE("ShiftRgbRowsGpu invalid param width=%d height=%d stride=%d shift=%d", width, height, stride, shift);
        return -990;
    }
    const size_t rowSamples = static_cast<size_t>(stride) * 3;
    cl_mem mem = nullptr;
    int memShift = 0;
    cl_int status = WrapBlock(rgb, rowSamples * static_cast<size_t>(height) * 2, &mem, &memShift);
    if (status != CL_SUCCESS) {
        LOGE("[GPU]: convert %s error. status = %d \n", "clRgb", status);
        if (mem != nullptr) {
            ReleaseMemCl(&mem);
        }
        return -990;
    }
    // Each item covers eight samples of a row, padding included, rounded up: a stride of 1001 has
    // 3003 samples and needs 376 items.
    size_t global[2] = {(rowSamples + 7) / 8, static_cast<size_t>(height)};
    size_t local[2] = {64, 1};
    int ret = RunKernel(handle, "ShiftRgbRowsKernel", 2, global, local, false, mem,
                        static_cast<unsigned>(width) * 3u, static_cast<unsigned>(rowSamples),
                        static_cast<unsigned>(height), shift, memShift);
    if (ret != 0) {
        LOGE("Run ShiftRgbRowsKernel fail.");
        ret = -990;
    } else if (clFinish(handle->cmdQueueGPU) != CL_SUCCESS || !InvalidateCache(rgb)) {
        LOGE("ShiftRgbRowsKernel clFinish or InvalidateCache fail.");
        ret = -990;
    }
    // Reached after a failed run as well, so the wrapper is released on that path too.
    if (ReleaseMemCl(&mem) != 0) {
        ret = -990;
    }
    return ret;
}
