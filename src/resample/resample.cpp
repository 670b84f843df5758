// Block means, nearest up-sampling and the YUV 4:2:0 half-size mean.
#include "resample/resample.h"

#include <cstring>

#include "common/log.h"
#include "common/neon.h"
#include "resample/scale_blocks.h"

namespace {

// (S + n n / 2) / (n n) over complete n x n blocks.
template <typename T>
void BlockMean(const T* src, T* dst, int width, int height, int srcStride, int dstStride, int n)
{
    // Sizes need no check: a width or height below n gives zero outputs and the loops do not run.
    if (src == nullptr || dst == nullptr || n < 1) {
        return;
    }
    const int outW = width / n;
    const int outH = height / n;
    // The area and sum are 64-bit because large blocks pass 32 bits: n = 300 with samples of 65535
    // sums to 5,898,150,000.
    const uint64_t area = static_cast<uint64_t>(n) * static_cast<uint64_t>(n);
    for (int i = 0; i < outH; ++i) {
        const T* block = src + static_cast<int64_t>(i) * n * srcStride;
        T* out = dst + static_cast<int64_t>(i) * dstStride;
        for (int j = 0; j < outW; ++j) {
            uint64_t sum = 0;
            for (int r = 0; r < n; ++r) {
                const T* row = block + static_cast<int64_t>(r) * srcStride + static_cast<int64_t>(j) * n;
                for (int c = 0; c < n; ++c) {
                    sum += row[c];
                }
            }
            // Adding half the area rounds to nearest with ties upward: for n = 6 a sum of 90, a
            // mean of 2.5, gives 108 / 36 = 3. The result cannot exceed the largest sample, so the
            // cast loses nothing.
            out[j] = static_cast<T>((sum + area / 2) / area);
        }
    }
}

// The road's factor: four outputs (16 source columns of 4 rows) per vector step.
void MeanDownSampleX4x4U16(const uint16_t* src, uint16_t* dst, int width, int height, int srcStride, int dstStride)
{
    const int outW = width / 4;
    const int outH = height / 4;
    for (int i = 0; i < outH; ++i) {
        const uint16_t* rows[4];
        for (int r = 0; r < 4; ++r) {
            rows[r] = src + (static_cast<int64_t>(i) * 4 + r) * srcStride;
        }
        uint16_t* out = dst + static_cast<int64_t>(i) * dstStride;
        int j = 0;
        for (; j + 4 <= outW; j += 4) {
            uint32x4_t lo = vdupq_n_u32(0);
            uint32x4_t hi = vdupq_n_u32(0);
            for (int r = 0; r < 4; ++r) {
                // Each lane gathers two neighbouring columns over the four rows, lo for columns 0
                // to 7 of the step and hi for 8 to 15. Widening to 32 bits while adding keeps the
                // sums from wrapping.
                lo = vpadalq_u16(lo, vld1q_u16(rows[r] + 4 * j));
                hi = vpadalq_u16(hi, vld1q_u16(rows[r] + 4 * j + 8));
            }
            // The pairwise add joins lanes of two columns into sums of four, in output order: lane
            // 0 is columns 0 to 3, lane 3 is columns 12 to 15.
            const uint32x4_t sums = vpaddq_u32(lo, hi);
            // The largest sum, 16 x 65535 = 1,048,560, becomes 65535 after adding 8 and shifting
            // by 4, so narrowing to 16 bits drops no set bits.
            vst1_u16(out + j, vmovn_u32(vshrq_n_u32(vaddq_u32(sums, vdupq_n_u32(8)), 4)));
        }
        // Outputs left over from the groups of four: with outW = 10 the vector loop makes 8 and
        // this one makes 2. The rounding must match the vector step, or the right edge would
        // differ from the rest.
        for (; j < outW; ++j) {
            uint32_t sum = 0;
            for (int r = 0; r < 4; ++r) {
                sum += static_cast<uint32_t>(rows[r][4 * j]) + rows[r][4 * j + 1] + rows[r][4 * j + 2] +
                       rows[r][4 * j + 3];
            }
            out[j] = static_cast<uint16_t>((sum + 8) >> 4);
        }
    }
}

// One destination row of an n-times nearest up-sampling: each sample repeated n times.
template <typename T>
void RepeatRow(const T* in, T* out, int width, int n)
{
    for (int j = 0; j < width; ++j) {
        for (int k = 0; k < n; ++k) {
            out[static_cast<int64_t>(j) * n + k] = in[j];
        }
    }
}

// The first destination row of each block built, the other n - 1 copied from it.
template <typename T, typename RowFunc>
void NearestBlocks(const T* src, T* dst, int width, int height, int srcStride, int dstStride, int n, RowFunc row)
{
    if (src == nullptr || dst == nullptr || width < 1 || height < 1 || n < 1) {
        return;
    }
    // Counts only the samples written, width x n, so padding up to dstStride keeps its contents.
    // For n above 1 dstStride must be at least width x n, because memcpy needs rows that do not
    // overlap.
    const size_t rowBytes = static_cast<size_t>(width) * n * sizeof(T);
    for (int i = 0; i < height; ++i) {
        T* first = dst + static_cast<int64_t>(i) * n * dstStride;
        row(src + static_cast<int64_t>(i) * srcStride, first, width);
        for (int k = 1; k < n; ++k) {
            std::memcpy(first + static_cast<int64_t>(k) * dstStride, first, rowBytes);
        }
    }
}

// Eight source samples to 32 destination samples per vector step.
void RepeatRowX4S16(const int16_t* in, int16_t* out, int width)
{
    int j = 0;
    for (; j + 8 <= width; j += 8) {
        const int16x8_t v = vld1q_s16(in + j);
        // Zipping a vector with itself doubles each sample, a b becoming a a b b; the second zip
        // makes a a a a b b b b. Samples 0 to 3 end up in lo and 4 to 7 in hi.
        const int16x8x2_t pairs = vzipq_s16(v, v);
        const int16x8x2_t lo = vzipq_s16(pairs.val[0], pairs.val[0]);
        const int16x8x2_t hi = vzipq_s16(pairs.val[1], pairs.val[1]);
        int16_t* o = out + 4 * j;
        vst1q_s16(o, lo.val[0]);
        vst1q_s16(o + 8, lo.val[1]);
        vst1q_s16(o + 16, hi.val[0]);
        vst1q_s16(o + 24, hi.val[1]);
    }
    // The tail resumes where the vector loop stopped: for width 13, j is 8, so five samples are
    // repeated from destination index 32.
    RepeatRow(in + j, out + 4 * j, width - j, 4);
}

}  // namespace

// In the names of these fixed 8-bit means the number after X is the block area, not the factor per
// axis: X4, X36 and X64 pass n = 2, 6 and 8.
void MeanDownSampleX4U8Exact(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                             int dstStride)
{
    BlockMean(src, dst, width, height, srcStride, dstStride, 2);
}

void MeanDownSampleX16U8(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                         int dstStride)
{
    MeanDownSampleX16U8Core(src, dst, width, height, srcStride, dstStride);
}

void MeanDownSampleX36U8(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                         int dstStride)
{
    BlockMean(src, dst, width, height, srcStride, dstStride, 6);
}

void MeanDownSampleX64U8(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                         int dstStride)
{
    BlockMean(src, dst, width, height, srcStride, dstStride, 8);
}

void MeanDownSampleByRatioU8(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                             int ratio)
{
    // Destination rows are packed at the output width, so width 100 with ratio 6 gives rows of 16.
    // An unlisted ratio, even 3 or 16, takes the half-size path, and the destination must have
    // room for that.
    switch (ratio) {
    case 4:
        MeanDownSampleX16U8(src, dst, width, height, srcStride, width / 4);
        break;
    case 6:
        MeanDownSampleX36U8(src, dst, width, height, srcStride, width / 6);
        break;
    case 8:
        MeanDownSampleX64U8(src, dst, width, height, srcStride, width / 8);
        break;
    default:
        MeanDownSampleX4U8(src, dst, width, height, srcStride, width / 2);
        break;
    }
}

void MeanDownSampleU16(const uint16_t* src, uint16_t* dst, int width, int height, int srcStride, int dstStride,
                       int n)
{
    // The vector version has no null checks, so null planes fall through to BlockMean, which
    // returns at once. Both paths round alike, as (S + 8) >> 4 equals (S + 16 / 2) / 16.
    if (n == 4 && src != nullptr && dst != nullptr) {
        MeanDownSampleX4x4U16(src, dst, width, height, srcStride, dstStride);
        return;
    }
    BlockMean(src, dst, width, height, srcStride, dstStride, n);
}

void MeanDownSampleU8(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                      int dstStride, int n)
{
    BlockMean(src, dst, width, height, srcStride, dstStride, n);
}

void UpSampleNearestX4U8(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                         int dstStride)
{
    UpSampleNearestU8(src, dst, width, height, srcStride, dstStride, 2);
}

void UpSampleNearestX16S16(const int16_t* src, int16_t* dst, int width, int height, int srcStride, int dstStride)
{
    // RepeatRowX4S16 has the factor 4 built in, so the n passed here must stay 4, or the copied
    // row length and block spacing would no longer match it.
    NearestBlocks(src, dst, width, height, srcStride, dstStride, 4, RepeatRowX4S16);
}

void UpSampleNearestU16(const uint16_t* src, uint16_t* dst, int width, int height, int srcStride, int dstStride,
                        int n)
{
    // NearestBlocks calls the row builder with three arguments, so the factor travels in the
    // capture. An n below 1 returns before the builder runs.
    NearestBlocks(src, dst, width, height, srcStride, dstStride, n,
                  [n](const uint16_t* in, uint16_t* out, int w) { RepeatRow(in, out, w, n); });
}

void UpSampleNearestU8(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                       int dstStride, int n)
{
    NearestBlocks(src, dst, width, height, srcStride, dstStride, n,
                  [n](const unsigned char* in, unsigned char* out, int w) { RepeatRow(in, out, w, n); });
}

int MeanDownYuv2X(const uint16_t* src, uint16_t* dst, int width, int height, int srcStride, int dstStride)
{
    if (src == nullptr || dst == nullptr) {
        LOGE("MeanDownYuv2X null pointer");
        return -989;
    }
    // Tested before the multiple-of-4 rule, so a height of 1, 0 or less counts as success instead
    // of giving -995.
    if (height < 2) {
        return 0;
    }
    // The chroma pass reads UV row t + 1 and groups of four samples: whole groups only.
    if (width % 4 != 0 || height % 4 != 0 || width < 0) {
        LOGE("MeanDownYuv2X size %d x %d not a multiple of 4", width, height);
        return -995;
    }
    auto srcRow = [&](int y) { return src + static_cast<int64_t>(y) * srcStride; };
    auto dstRow = [&](int y) { return dst + static_cast<int64_t>(y) * dstStride; };
    for (int i = 0; i < height / 2; ++i) {
        const uint16_t* a = srcRow(2 * i);
        const uint16_t* b = srcRow(2 * i + 1);
        uint16_t* out = dstRow(i);
        for (int k = 0; k < width / 2; ++k) {
            // Sums are formed in 32 bits, as four 16-bit samples can pass 65535. Samples 10, 11,
            // 12 and 14 give (47 + 2) >> 2 = 12.
            out[k] = static_cast<uint16_t>(
                (static_cast<uint32_t>(a[2 * k]) + a[2 * k + 1] + b[2 * k] + b[2 * k + 1] + 2) >> 2);
        }
    }
    // UV rows are taken in pairs. For height 8, source rows 8 and 9 feed destination row 4, just
    // below the halved luma, and rows 10 and 11 feed row 5.
    for (int t = 0; t < height / 2; t += 2) {
        const uint16_t* a = srcRow(height + t);
        const uint16_t* b = srcRow(height + t + 1);
        uint16_t* out = dstRow(height / 2 + t / 2);
        for (int m = 0; 4 * m < width; ++m) {
            for (int c = 0; c < 2; ++c) {
                // Neighbours of the same channel lie two samples apart, so U and V never mix: for
                // m = 1, U averages columns 4 and 6 into column 2, and V averages columns 5 and 7
                // into column 3.
                const int p = 4 * m + c;
                out[2 * m + c] = static_cast<uint16_t>(
                    (static_cast<uint32_t>(a[p]) + a[p + 2] + b[p] + b[p + 2] + 2) >> 2);
            }
        }
    }
    return 0;
}
