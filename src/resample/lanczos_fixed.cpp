/*
 * Resizes images with a 4 x 4 filter whose weights are integers looked up by sub-pixel position.
 * LanczosInterp picks the one-channel or three-channel path; the colour path splits the pixels
 * into planes and sends each through ScaleMono. That routine builds a copy of the source with a
 * reflected border and lets ScalePadded compute the output from it, so the inner loop needs no
 * edge tests. The weights come from the constant table or, in the 16-bit calls with mode 1, from a
 * table built on the caller's stack. Source rows are packed without gaps; only the destination has
 * a stride.
 */
#include "resample/lanczos_fixed.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>

#include "common/mem_pool.h"
#include "common/pic.h"
#include "common/securec.h"
#include "filter/filter_support.h"

// One entry per pair of vertical and horizontal eighths, found at 8 * vertical + horizontal. The
// first 16 numbers are the weights row by row and the last is their sum, which serves as the
// divisor. Rounding makes that sum vary, for instance 4095 in entry 9, so any change to a weight
// must be carried into the last number too.
const int16_t kLanczosCubicTable[kLanczosPhaseCount][kLanczosEntryLength] = {
    {0, 0, 0, 0, 0, 4096, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4096},  // 0
    {0, 0, 0, 0, -313, 3964, 489, -44, 0, 0, 0, 0, 0, 0, 0, 0, 4096},  // 1
    {0, 0, 0, 0, -460, 3609, 1100, -153, 0, 0, 0, 0, 0, 0, 0, 0, 4096},  // 2
    {0, 0, 0, 0, -480, 3088, 1776, -288, 0, 0, 0, 0, 0, 0, 0, 0, 4096},  // 3
    {0, 0, 0, 0, -409, 2457, 2457, -409, 0, 0, 0, 0, 0, 0, 0, 0, 4096},  // 4
    {0, 0, 0, 0, -288, 1776, 3088, -480, 0, 0, 0, 0, 0, 0, 0, 0, 4096},  // 5
    {0, 0, 0, 0, -153, 1100, 3609, -460, 0, 0, 0, 0, 0, 0, 0, 0, 4096},  // 6
    {0, 0, 0, 0, -44, 489, 3964, -313, 0, 0, 0, 0, 0, 0, 0, 0, 4096},  // 7
    {0, -313, 0, 0, 0, 3964, 0, 0, 0, 489, 0, 0, 0, -44, 0, 0, 4096},  // 8
    {24, -303, -37, 3, -303, 3837, 473, -43, -37, 473, 58, -5, 3, -43, -5, 0, 4095},  // 9
    {35, -276, -84, 11, -446, 3493, 1065, -148, -55, 431, 131, -18, 5, -39, -12, 1, 4094},  // 10
    {36, -236, -135, 22, -464, 2989, 1719, -278, -57, 369, 212, -34, 5, -33, -19, 3, 4099},  // 11
    {31, -188, -188, 31, -396, 2378, 2378, -396, -48, 293, 293, -48, 4, -26, -26, 4, 4096},  // 12
    {22, -135, -236, 36, -278, 1719, 2989, -464, -34, 212, 369, -57, 3, -19, -33, 5, 4099},  // 13
    {11, -84, -276, 35, -148, 1065, 3493, -446, -18, 131, 431, -55, 1, -12, -39, 5, 4094},  // 14
    {3, -37, -303, 24, -43, 473, 3837, -303, -5, 58, 473, -37, 0, -5, -43, 3, 4095},  // 15
    {0, -460, 0, 0, 0, 3609, 0, 0, 0, 1100, 0, 0, 0, -153, 0, 0, 4096},  // 16
    {35, -446, -55, 5, -276, 3493, 431, -39, -84, 1065, 131, -12, 11, -148, -18, 1, 4094},  // 17
    {51, -406, -123, 17, -406, 3180, 970, -135, -123, 970, 295, -41, 17, -135, -41, 5, 4095},  // 18
    {54, -347, -199, 32, -423, 2721, 1565, -253, -129, 829, 477, -77, 18, -115, -66, 10, 4097},  // 19
    {46, -276, -276, 46, -360, 2165, 2165, -360, -110, 660, 660, -110, 15, -92, -92, 15, 4096},  // 20
    {32, -199, -347, 54, -253, 1565, 2721, -423, -77, 477, 829, -129, 10, -66, -115, 18, 4097},  // 21
    {17, -123, -406, 51, -135, 970, 3180, -406, -41, 295, 970, -123, 5, -41, -135, 17, 4095},  // 22
    {5, -55, -446, 35, -39, 431, 3493, -276, -12, 131, 1065, -84, 1, -18, -148, 11, 4094},  // 23
    {0, -480, 0, 0, 0, 3088, 0, 0, 0, 1776, 0, 0, 0, -288, 0, 0, 4096},  // 24
    {36, -464, -57, 5, -236, 2989, 369, -33, -135, 1719, 212, -19, 22, -278, -34, 3, 4099},  // 25
    {54, -423, -129, 18, -347, 2721, 829, -115, -199, 1565, 477, -66, 32, -253, -77, 10, 4097},  // 26
    {56, -361, -208, 33, -361, 2328, 1338, -217, -208, 1338, 770, -124, 33, -217, -124, 20, 4096},  // 27
    {48, -288, -288, 48, -308, 1852, 1852, -308, -177, 1065, 1065, -177, 28, -172, -172, 28, 4096},  // 28
    {33, -208, -361, 56, -217, 1338, 2328, -361, -124, 770, 1338, -208, 20, -124, -217, 33, 4096},  // 29
    {18, -129, -423, 54, -115, 829, 2721, -347, -66, 477, 1565, -199, 10, -77, -253, 32, 4097},  // 30
    {5, -57, -464, 36, -33, 369, 2989, -236, -19, 212, 1719, -135, 3, -34, -278, 22, 4099},  // 31
    {0, -409, 0, 0, 0, 2457, 0, 0, 0, 2457, 0, 0, 0, -409, 0, 0, 4096},  // 32
    {31, -396, -48, 4, -188, 2378, 293, -26, -188, 2378, 293, -26, 31, -396, -48, 4, 4096},  // 33
    {46, -360, -110, 15, -276, 2165, 660, -92, -276, 2165, 660, -92, 46, -360, -110, 15, 4096},  // 34
    {48, -308, -177, 28, -288, 1852, 1065, -172, -288, 1852, 1065, -172, 48, -308, -177, 28, 4096},  // 35
    {40, -245, -245, 40, -245, 1474, 1474, -245, -245, 1474, 1474, -245, 40, -245, -245, 40, 4096},  // 36
    {28, -177, -308, 48, -172, 1065, 1852, -288, -172, 1065, 1852, -288, 28, -177, -308, 48, 4096},  // 37
    {15, -110, -360, 46, -92, 660, 2165, -276, -92, 660, 2165, -276, 15, -110, -360, 46, 4096},  // 38
    {4, -48, -396, 31, -26, 293, 2378, -188, -26, 293, 2378, -188, 4, -48, -396, 31, 4096},  // 39
    {0, -288, 0, 0, 0, 1776, 0, 0, 0, 3088, 0, 0, 0, -480, 0, 0, 4096},  // 40
    {22, -278, -34, 3, -135, 1719, 212, -19, -236, 2989, 369, -33, 36, -464, -57, 5, 4099},  // 41
    {32, -253, -77, 10, -199, 1565, 477, -66, -347, 2721, 829, -115, 54, -423, -129, 18, 4097},  // 42
    {33, -217, -124, 20, -208, 1338, 770, -124, -361, 2328, 1338, -217, 56, -361, -208, 33, 4096},  // 43
    {28, -172, -172, 28, -177, 1065, 1065, -177, -308, 1852, 1852, -308, 48, -288, -288, 48, 4096},  // 44
    {20, -124, -217, 33, -124, 770, 1338, -208, -217, 1338, 2328, -361, 33, -208, -361, 56, 4096},  // 45
    {10, -77, -253, 32, -66, 477, 1565, -199, -115, 829, 2721, -347, 18, -129, -423, 54, 4097},  // 46
    {3, -34, -278, 22, -19, 212, 1719, -135, -33, 369, 2989, -236, 5, -57, -464, 36, 4099},  // 47
    {0, -153, 0, 0, 0, 1100, 0, 0, 0, 3609, 0, 0, 0, -460, 0, 0, 4096},  // 48
    {11, -148, -18, 1, -84, 1065, 131, -12, -276, 3493, 431, -39, 35, -446, -55, 5, 4094},  // 49
    {17, -135, -41, 5, -123, 970, 295, -41, -406, 3180, 970, -135, 51, -406, -123, 17, 4095},  // 50
    {18, -115, -66, 10, -129, 829, 477, -77, -423, 2721, 1565, -253, 54, -347, -199, 32, 4097},  // 51
    {15, -92, -92, 15, -110, 660, 660, -110, -360, 2165, 2165, -360, 46, -276, -276, 46, 4096},  // 52
    {10, -66, -115, 18, -77, 477, 829, -129, -253, 1565, 2721, -423, 32, -199, -347, 54, 4097},  // 53
    {5, -41, -135, 17, -41, 295, 970, -123, -135, 970, 3180, -406, 17, -123, -406, 51, 4095},  // 54
    {1, -18, -148, 11, -12, 131, 1065, -84, -39, 431, 3493, -276, 5, -55, -446, 35, 4094},  // 55
    {0, -44, 0, 0, 0, 489, 0, 0, 0, 3964, 0, 0, 0, -313, 0, 0, 4096},  // 56
    {3, -43, -5, 0, -37, 473, 58, -5, -303, 3837, 473, -43, 24, -303, -37, 3, 4095},  // 57
    {5, -39, -12, 1, -55, 431, 131, -18, -446, 3493, 1065, -148, 35, -276, -84, 11, 4094},  // 58
    {5, -33, -19, 3, -57, 369, 212, -34, -464, 2989, 1719, -278, 36, -236, -135, 22, 4099},  // 59
    {4, -26, -26, 4, -48, 293, 293, -48, -396, 2378, 2378, -396, 31, -188, -188, 31, 4096},  // 60
    {3, -19, -33, 5, -34, 212, 369, -57, -278, 1719, 2989, -464, 22, -135, -236, 36, 4099},  // 61
    {1, -12, -39, 5, -18, 131, 431, -55, -148, 1065, 3493, -446, 11, -84, -276, 35, 4094},  // 62
    {0, -5, -43, 3, -5, 58, 473, -37, -43, 473, 3837, -303, 3, -37, -303, 24, 4095},  // 63
};

namespace {

// The taps run from one sample before the source index to two after it. At the last index they
// reach two samples past the edge, which is what the border must cover.
constexpr int kPad = 2;
constexpr int kTaps = 4;
constexpr int kPositionBits = 22;  // source positions in Q22
// Shifting a Q22 fraction right by 19 leaves its top three bits, the phase 0 to 7.
constexpr int kPhaseShift = 19;    // eighths of a pixel
// Half a pixel in Q22, where a whole pixel is 4194304.
constexpr int64_t kHalfSample = int64_t(1) << 21;
// Any other mode value selects the constant table.
constexpr int kModeLanczos = 1;
constexpr float kLanczosA = 2.0f;
constexpr const char* kMonoName = "ImageScaleLanczosFixedMono";
constexpr const char* kColorName = "ImageScaleLanczosFixedColor";

using PhaseTable = int16_t[kLanczosPhaseCount][kLanczosEntryLength];

// Per copy: the sum type, the result range and the division.
template <typename T>
struct Copy;
// 32 bits are enough for any table: 16 products of a 16-bit weight and a sample up to 255 stay
// below 134 million in size.
template <>
struct Copy<uint8_t> {
    using Acc = int32_t;
    // The division truncates towards zero. Dividing by the entry's own sum keeps flat areas exact:
    // sixteen samples of 200 under a sum of 4095 give 819000, which is 200 again, while 4096 would
    // give 199. Negative weights can push the quotient below 0 or above 255, hence the clamp
    // before the narrowing cast.
    static uint8_t Result(Acc sum, int16_t div)
    {
        const Acc q = div == 0 ? 0 : sum / div;
        return static_cast<uint8_t>(std::min<Acc>(std::max<Acc>(q, 0), 255));
    }
};
// Sixteen products of a 16-bit weight and a 16-bit sample can exceed 32 bits, so the sum is 64
// bits wide.
template <>
struct Copy<uint16_t> {
    using Acc = int64_t;
    static uint16_t Result(Acc sum, int16_t div)
    {
        const Acc q = div == 0 ? 0 : sum / div;
        // The ceiling is 65025 and not the type's maximum: a flat image of 65535 comes out as
        // 65025, even at an unchanged size.
        return static_cast<uint16_t>(std::min<Acc>(std::max<Acc>(q, 0), 65025));
    }
};
template <>
struct Copy<float> {
    using Acc = float;
    // Dividing by the integer weight sum brings the result back to the scale of the samples.
    // Values outside -1 to 1 are cut off, so input must already lie in that range to be kept.
    static float Result(Acc sum, int16_t div)
    {
        const float q = div == 0 ? 0.0f : sum / static_cast<float>(div);
        return std::min(std::max(q, -1.0f), 1.0f);
    }
};

// The padded copy: source (x, y) at (x + 2, y + 2), pads reflected about the edge samples.
template <typename T>
void FillPadded(const T* src, int w, int h, T* pad)
{
    // Needs a width and height of at least 3, because the border reads the third sample from each
    // edge; MonoArgsValid ensures that. The edge sample itself is not repeated: a row a b c d
    // becomes c b a b c d c b.
    const int pw = w + 2 * kPad;
    for (int y = 0; y < h; ++y) {
        const T* s = src + static_cast<ptrdiff_t>(y) * w;
        T* p = pad + static_cast<ptrdiff_t>(y + kPad) * pw;
        std::copy(s, s + w, p + kPad);
        p[0] = s[2];
        p[1] = s[1];
        p[w + 2] = s[w - 2];
        p[w + 3] = s[w - 3];
    }
    // The top and bottom borders copy whole padded rows, so this has to follow the loop above: the
    // side borders are then already filled and the corners come out reflected in both directions.
    auto row = [&](int r) { return pad + static_cast<ptrdiff_t>(r) * pw; };
    std::copy(row(kPad + 2), row(kPad + 2) + pw, row(0));
    std::copy(row(kPad + 1), row(kPad + 1) + pw, row(1));
    std::copy(row(kPad + h - 2), row(kPad + h - 2) + pw, row(h + 2));
    std::copy(row(kPad + h - 3), row(kPad + h - 3) + pw, row(h + 3));
}

// Source position of destination index i in Q22, reflected at 0.
inline int64_t SourcePosition(int i, int64_t scale)
{
    // scale is in Q20, and the factor 4i + 2 is i + 0.5 taken to Q22. Halving 8 samples to 4 gives
    // scale 2097152 and position 2097152 for index 0, that is 0.5. Doubling 4 to 8 gives -0.25 for
    // index 0, which is reflected to 0.25.
    const int64_t p = (4 * static_cast<int64_t>(i) + 2) * scale - kHalfSample;
    return p < 0 ? -p : p;
}

// Computes each output sample from the 16 padded samples around its source position. Both
// destination sizes must be at least 1, since they are divisors here; ScaleMono checks that before
// the call. Samples between dstWidth and dstStride are left alone.
template <typename T>
void ScalePadded(const T* pad, int srcWidth, int srcHeight, T* dst, int dstWidth, int dstHeight, int dstStride,
                 const PhaseTable& table)
{
    using Acc = typename Copy<T>::Acc;
    const int pw = srcWidth + 2 * kPad;
    // One in Q20, the format SourcePosition expects for its scale.
    const float unit = 1048576.0f;
    // The ratio is formed in single precision and then truncated. Integer arithmetic here could
    // give a slightly different scale and so shift some phases.
    const int64_t scaleX = static_cast<int64_t>(static_cast<float>(srcWidth) * unit / static_cast<float>(dstWidth));
    const int64_t scaleY = static_cast<int64_t>(static_cast<float>(srcHeight) * unit / static_cast<float>(dstHeight));
    for (int y = 0; y < dstHeight; ++y) {
        const int64_t py = SourcePosition(y, scaleY);
        // The float scale may round up: keep the taps inside the padded copy.
        const int64_t iy = std::min<int64_t>(RightShiftFloor64(py, kPositionBits), srcHeight - 1);
        // Position 2.3 gives row 2 and phase 2, so it is treated as 2.25; the lower 19 bits of the
        // fraction are dropped without rounding.
        const int phaseY = static_cast<int>((py - (iy << kPositionBits)) >> kPhaseShift);
        // Tap row 0 is source row iy - 1, padded row iy + 1.
        const T* top = pad + static_cast<ptrdiff_t>(iy + 1) * pw;
        T* out = dst + static_cast<ptrdiff_t>(y) * dstStride;
        for (int x = 0; x < dstWidth; ++x) {
            const int64_t px = SourcePosition(x, scaleX);
            const int64_t ix = std::min<int64_t>(RightShiftFloor64(px, kPositionBits), srcWidth - 1);
            const int phaseX = static_cast<int>((px - (ix << kPositionBits)) >> kPhaseShift);
            // Phase 4 down and 2 across select entry 34.
            const int16_t* wt = table[8 * phaseY + phaseX];
            // Source column ix - 1 sits in padded column ix + 1, so tap 0 lies one sample before
            // the position, as the table layout assumes.
            const T* s = top + ix + 1;
            Acc sum = 0;
            for (int n = 0; n < kTaps; ++n) {
                const T* r = s + static_cast<ptrdiff_t>(n) * pw;
                for (int k = 0; k < kTaps; ++k) {
                    sum += static_cast<Acc>(wt[n * kTaps + k]) * static_cast<Acc>(r[k]);
                }
            }
            // The seventeenth number of the entry is the divisor for exactly these 16 weights.
            out[x] = Copy<T>::Result(sum, wt[16]);
        }
    }
}

// The minimum of 3 comes from the reflection in FillPadded. The destination sizes are not tested
// against 1 here; both callers treat an empty destination separately, as a success.
bool MonoArgsValid(const void* src, int srcWidth, int srcHeight, const void* dst, int dstWidth, int dstStride)
{
    return src != nullptr && dst != nullptr && srcWidth >= 3 && srcHeight >= 3 && dstStride >= dstWidth;
}

// Each side is widened before the border is added, so neither the sum nor the product is formed in
// int. A 1920 x 1080 plane needs 1924 x 1084 = 2085616 samples.
int64_t PaddedSamples(int w, int h)
{
    return (static_cast<int64_t>(w) + 2 * kPad) * (static_cast<int64_t>(h) + 2 * kPad);
}

// Resizes one plane: check, allocate the padded copy, fill it, scale, release. The padded copy is
// separate from src, and src is not read again once it is filled. The table is passed in, so a
// caller with several planes can build it once.
template <typename T>
int ScaleMono(const T* src, int srcWidth, int srcHeight, T* dst, int dstWidth, int dstHeight, int dstStride,
              const PhaseTable& table)
{
    const char* name = kMonoName;
    if (!MonoArgsValid(src, srcWidth, srcHeight, dst, dstWidth, dstStride)) {
        FILTER_LOGE(name, "invalid input: source %d x %d, destination %d x %d, stride %d", srcWidth, srcHeight,
                    dstWidth, dstHeight, dstStride);
        return -995;
    }
    const int64_t bytes = PaddedSamples(srcWidth, srcHeight) * static_cast<int64_t>(sizeof(T));
    T* pad = static_cast<T*>(FilterPoolAlloc(bytes, name));
    if (pad == nullptr) {
        if (std::is_same<T, uint16_t>::value) {
            FILTER_LOGE(name, "Error: %s() line:%d ,failed to MALLOC.\n", name, __LINE__);
        } else {
            FILTER_LOGE(name, "ERROR: %s(), line = %d, mem malloc error!", name, __LINE__);
        }
        return -1000;
    }
    // Only the 8-bit copy clears the block, so -989 can come only from that copy. The block is
    // already allocated at this point and has to be released on this path too.
    if (std::is_same<T, uint8_t>::value &&
        memset_s(pad, static_cast<size_t>(bytes), 0, static_cast<size_t>(bytes)) != EOK) {
        FILTER_LOGE(name, "memset_s error");
        FreeWithTag(pad, name);
        return -989;
    }
    FillPadded(src, srcWidth, srcHeight, pad);
    // An empty destination still goes through allocation and filling, so it returns -1000 if the
    // memory cannot be had and 0 otherwise.
    if (dstWidth >= 1 && dstHeight >= 1) {
        ScalePadded(pad, srcWidth, srcHeight, dst, dstWidth, dstHeight, dstStride, table);
    }
    FreeWithTag(pad, name);
    return 0;
}

// Returns either the constant table or the caller's own storage, filled on the spot. The storage
// must outlive every use of the returned reference; it is left unwritten when the mode does not
// ask for it.
const PhaseTable& TableFor(int mode, PhaseTable* lanczos)
{
    if (mode != kModeLanczos) {
        return kLanczosCubicTable;
    }
    BuildLanczosWeightTable(*lanczos, kLanczosA);
    return *lanczos;
}

// Splits the pixels into three source planes, scales each one and joins the results. The stride
// must equal the width, because the destination planes and the joined output are both walked as
// one dense run of dstWidth x dstHeight pixels.
template <typename T>
int ScaleColor(const T* src, int srcWidth, int srcHeight, T* dst, int dstWidth, int dstHeight, int dstStride,
               int mode)
{
    const char* name = kColorName;
    if (!MonoArgsValid(src, srcWidth, srcHeight, dst, dstWidth, dstStride) || dstStride != dstWidth) {
        FILTER_LOGE(name, "invalid input: source %d x %d, destination %d x %d, stride %d", srcWidth, srcHeight,
                    dstWidth, dstHeight, dstStride);
        return -995;
    }
    // Unlike the one-channel path, this returns before any memory is requested, so an empty
    // destination cannot fail with -1000.
    if (dstWidth < 1 || dstHeight < 1) {
        return 0;  // nothing to write
    }
    const int64_t srcCount = static_cast<int64_t>(srcWidth) * srcHeight;
    const int64_t dstCount = static_cast<int64_t>(dstWidth) * dstHeight;
    T* srcPlanes[3] = {};
    T* dstPlanes[3] = {};
    bool complete = true;
    // Every block is requested before complete is tested, so a single release covers any mix of
    // successes and failures.
    for (int c = 0; c < 3; ++c) {
        srcPlanes[c] = static_cast<T*>(FilterPoolAlloc(srcCount * static_cast<int64_t>(sizeof(T)), name));
        dstPlanes[c] = static_cast<T*>(FilterPoolAlloc(dstCount * static_cast<int64_t>(sizeof(T)), name));
        complete = complete && srcPlanes[c] != nullptr && dstPlanes[c] != nullptr;
    }
    auto release = [&]() {
        for (int c = 0; c < 3; ++c) {
            FreeWithTag(srcPlanes[c], name);
            FreeWithTag(dstPlanes[c], name);
        }
    };
    if (!complete) {
        if (std::is_same<T, uint8_t>::value) {
            FILTER_LOGE(name, "MALLOC failed.");
        } else {
            FILTER_LOGE(name, "Error: %s() line:%d ,failed to MALLOC.\n", name, __LINE__);
        }
        release();
        return -1000;
    }
    for (int64_t i = 0; i < srcCount; ++i) {
        for (int c = 0; c < 3; ++c) {
            srcPlanes[c][i] = src[3 * i + c];
        }
    }
    // The table is built once, outside the channel loop, and must stay in scope until the last
    // channel is done, since table may refer to it.
    PhaseTable lanczos;
    const PhaseTable& table = TableFor(mode, &lanczos);
    for (int c = 0; c < 3; ++c) {
        const int ret = ScaleMono(srcPlanes[c], srcWidth, srcHeight, dstPlanes[c], dstWidth, dstHeight, dstStride,
                                  table);
        if (ret != 0) {
            FILTER_LOGE(name, "Run image_scale_lanczos_fixed_mono failed.");
            release();
            return ret;
        }
    }
    // dst is touched only here, after all three channels have succeeded; an earlier error leaves
    // it unchanged.
    for (int64_t i = 0; i < dstCount; ++i) {
        for (int c = 0; c < 3; ++c) {
            dst[3 * i + c] = dstPlanes[c][i];
        }
    }
    release();
    return 0;
}

// Chooses the path by channel count. Any count other than 1 or 3 writes nothing and returns 0, so
// that status does not prove that dst was filled. A negative status is logged under the name of
// the step that failed and passed on unchanged.
template <typename T>
int Interp(const T* src, int srcWidth, int srcHeight, T* dst, int dstWidth, int dstHeight, int dstStride,
           int channels, int mode)
{
    const char* name = "LanczosInterp";
    int ret = 0;
    const char* failed = nullptr;
    if (channels == 3) {
        ret = ScaleColor(src, srcWidth, srcHeight, dst, dstWidth, dstHeight, dstStride, mode);
        failed = "image_scale_lanczos_fixed_color";
    } else if (channels == 1) {
        // This storage lives until the end of the branch and so covers the whole ScaleMono call
        // that may read from it.
        PhaseTable lanczos;
        ret = ScaleMono(src, srcWidth, srcHeight, dst, dstWidth, dstHeight, dstStride, TableFor(mode, &lanczos));
        failed = "image_scale_lanczos_fixed_mono";
    }
    if (ret < 0) {
        FILTER_LOGE(name, "ERROR: %s failed in %s line %d,error code:%d !\n", failed, name, __LINE__, ret);
        return ret;
    }
    return 0;
}

// sin(u) / u, with its series near 0.
double Sinc(double u)
{
    // At u = 0 the quotient would be 0 / 0. The series 1 - u^2 / 6 + u^4 / 120 replaces it for
    // small values, where the first term left out is no more than about 2e-16.
    if (u > -0.01 && u < 0.01) {
        const double u2 = u * u;
        return 1.0 + u2 * (static_cast<double>(-1.0f / 6.0f) + u2 / 120.0);
    }
    return std::sin(u) / u;
}

// Weight at distance t, which must not be negative; callers pass absolute values. The cut-off is
// fixed at 4 and does not follow a. With a = 2 that makes no difference here, as the four taps are
// never more than 2 away.
float LanczosWeight(float t, float a)
{
    if (t >= 4.0f) {
        return 0.0f;
    }
    const double u = M_PI * static_cast<double>(t);
    const float w = static_cast<float>(Sinc(u) * Sinc(u / static_cast<double>(a)));
    // At whole distances sin does not come out as exactly 0, so tiny remainders are flushed. A
    // position right on a sample then uses that sample alone.
    return std::fabs(w) < 1.25e-5f ? 0.0f : w;
}

}  // namespace

void BuildLanczosWeightTable(int16_t table[kLanczosPhaseCount][kLanczosEntryLength], float a)
{
    // A value outside the open range 0 to 4, or NaN, is replaced by 4.
    const float lobes = (a > 0.0f && a < 4.0f) ? a : 4.0f;
    for (int v = 0; v < 8; ++v) {
        // Taps sit at 0 to 3 and the position lies between 1 and 2, matching tap 0 at index - 1 in
        // ScalePadded. For v = 4 the position is 1.5 and the distances are 1.5, 0.5, 0.5 and 1.5.
        const float py = 1.0f + static_cast<float>(v) / 8.0f;
        float rowW[kTaps];
        for (int n = 0; n < kTaps; ++n) {
            rowW[n] = LanczosWeight(std::fabs(static_cast<float>(n) - py), lobes);
        }
        for (int h = 0; h < 8; ++h) {
            const float px = 1.0f + static_cast<float>(h) / 8.0f;
            float colW[kTaps];
            for (int k = 0; k < kTaps; ++k) {
                colW[k] = LanczosWeight(std::fabs(static_cast<float>(k) - px), lobes);
            }
            float w[kTaps * kTaps];
            float sum = 0.0f;
            for (int n = 0; n < kTaps; ++n) {
                for (int k = 0; k < kTaps; ++k) {
                    w[n * kTaps + k] = rowW[n] * colW[k];
                    sum += w[n * kTaps + k];
                }
            }
            // The raw weights need not add up to 1, so they are normalised before scaling to 4096.
            // With a = 2, v = 0 and h = 4, the second row becomes -256, 2304, 2304, -256 and all
            // other weights are 0.
            const float inv = 1.0f / sum;
            int16_t* entry = table[8 * v + h];
            int16_t total = 0;
            for (int i = 0; i < kTaps * kTaps; ++i) {
                entry[i] = static_cast<int16_t>(std::lround(w[i] * inv * 4096.0f));
                // Summed after rounding, so the divisor matches the stored integers and not the
                // ideal 4096; flat areas depend on this.
                total = static_cast<int16_t>(total + entry[i]);
            }
            entry[16] = total;
        }
    }
}

int ImageScaleLanczosFixedMono(const uint8_t* src, int srcWidth, int srcHeight, uint8_t* dst, int dstWidth,
                               int dstHeight, int dstStride)
{
    // This overload takes no mode and uses the constant table, as does the float one.
    return ScaleMono(src, srcWidth, srcHeight, dst, dstWidth, dstHeight, dstStride, kLanczosCubicTable);
}

int ImageScaleLanczosFixedMono(const uint16_t* src, int srcWidth, int srcHeight, uint16_t* dst, int dstWidth,
                               int dstHeight, int dstStride, int mode)
{
    // Stack storage for the built table; it is filled only for mode 1 and then rebuilt on every
    // call.
    PhaseTable lanczos;
    return ScaleMono(src, srcWidth, srcHeight, dst, dstWidth, dstHeight, dstStride, TableFor(mode, &lanczos));
}

int ImageScaleLanczosFixedMono(const float* src, int srcWidth, int srcHeight, float* dst, int dstWidth,
                               int dstHeight, int dstStride)
{
    return ScaleMono(src, srcWidth, srcHeight, dst, dstWidth, dstHeight, dstStride, kLanczosCubicTable);
}

int ImageScaleLanczosFixedColor(const uint8_t* src, int srcWidth, int srcHeight, uint8_t* dst, int dstWidth,
                                int dstHeight, int dstStride)
{
    // Mode 0 makes TableFor return the constant table, so the storage inside ScaleColor stays
    // unused.
    return ScaleColor(src, srcWidth, srcHeight, dst, dstWidth, dstHeight, dstStride, 0);
}

int ImageScaleLanczosFixedColor(const uint16_t* src, int srcWidth, int srcHeight, uint16_t* dst, int dstWidth,
                                int dstHeight, int dstStride, int mode)
{
    return ScaleColor(src, srcWidth, srcHeight, dst, dstWidth, dstHeight, dstStride, mode);
}

int ImageScaleLanczosFixedColor(const float* src, int srcWidth, int srcHeight, float* dst, int dstWidth,
                                int dstHeight, int dstStride)
{
    return ScaleColor(src, srcWidth, srcHeight, dst, dstWidth, dstHeight, dstStride, 0);
}

int LanczosInterp(const uint8_t* src, int srcWidth, int srcHeight, uint8_t* dst, int dstWidth, int dstHeight,
                  int dstStride, int channels)
{
    // The 8-bit and float entries pass mode 0; only the 16-bit entry lets its caller choose the
    // weights.
    return Interp(src, srcWidth, srcHeight, dst, dstWidth, dstHeight, dstStride, channels, 0);
}

int LanczosInterp(const uint16_t* src, int srcWidth, int srcHeight, uint16_t* dst, int dstWidth, int dstHeight,
                  int dstStride, int channels, int mode)
{
    return Interp(src, srcWidth, srcHeight, dst, dstWidth, dstHeight, dstStride, channels, mode);
}

int LanczosInterp(const float* src, int srcWidth, int srcHeight, float* dst, int dstWidth, int dstHeight,
                  int dstStride, int channels)
{
    return Interp(src, srcWidth, srcHeight, dst, dstWidth, dstHeight, dstStride, channels, 0);
}
