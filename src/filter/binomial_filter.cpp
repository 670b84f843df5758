/*
 * Blurs planes in two passes, horizontal first and vertical second. The 8-bit path checks its
 * arguments, then filters every source row into a full work plane before it writes a destination
 * row. The 16-bit path averages two planes, filters the averaged rows into a five-row ring and
 * builds one band of destination rows from it, so each band needs a ring of its own. In both paths
 * a vector loop takes whole blocks and a scalar loop finishes the line with the same rounding.
 */
#include "filter/binomial_filter.h"

#include <cstddef>

#include "common/neon.h"
#include "common/thread/worker_pool.h"
#include "filter/filter_support.h"

namespace {

// With four samples the two left and two right border outputs fill the line exactly and the inner
// loops run zero times.
constexpr int kMinSide = 4;
constexpr int kLanes = 16;

inline unsigned char Tap2(int a, int b)
{
    return static_cast<unsigned char>((a + b + 1) >> 1);
}

// Adding half the divisor rounds to nearest: 10, 20, 31 sum to 81, plus 2 is 83, and 83 >> 2 gives
// 20.
inline unsigned char Tap3(int a, int b, int c)
{
    return static_cast<unsigned char>((a + 2 * b + c + 2) >> 2);
}

// The weights add up to 16, so the cast loses nothing: five samples of 255 give 4080 + 8 = 4088,
// and 4088 >> 4 is 255.
inline unsigned char Tap5(int a, int b, int c, int d, int e)
{
    return static_cast<unsigned char>((a + 4 * b + 6 * c + 4 * d + e + 8) >> 4);
}

// (a + 4 b + 6 c + 4 d + e + 8) >> 4 in 16 lanes.
inline uint8x16_t Tap5Lanes(uint8x16_t a, uint8x16_t b, uint8x16_t c, uint8x16_t d, uint8x16_t e)
{
    const uint8x8_t four = vdup_n_u8(4);
    const uint8x8_t six = vdup_n_u8(6);
    // The weighted sum is at most 16 * 255 = 4080, so 16-bit lanes hold it.
    uint16x8_t lo = vaddl_u8(vget_low_u8(a), vget_low_u8(e));
    lo = vmlal_u8(lo, vget_low_u8(b), four);
    lo = vmlal_u8(lo, vget_low_u8(c), six);
    lo = vmlal_u8(lo, vget_low_u8(d), four);
    uint16x8_t hi = vaddl_u8(vget_high_u8(a), vget_high_u8(e));
    hi = vmlal_u8(hi, vget_high_u8(b), four);
    hi = vmlal_u8(hi, vget_high_u8(c), six);
    hi = vmlal_u8(hi, vget_high_u8(d), four);
    // The narrowing shift adds the 8 itself, which is why the sums carry no rounding term.
    return vcombine_u8(vrshrn_n_u16(lo, 4), vrshrn_n_u16(hi, 4));
}

// Border outputs of a row: the two left and the two right samples.
void RowBorders(const unsigned char* p, unsigned char* out, int w)
{
    out[0] = Tap2(p[0], p[1]);
    out[1] = Tap3(p[0], p[1], p[2]);
    out[w - 2] = Tap3(p[w - 3], p[w - 2], p[w - 1]);
    out[w - 1] = Tap2(p[w - 2], p[w - 1]);
}

void RowPass(const unsigned char* p, unsigned char* out, int w, bool vector)
{
    int x = 2;
    if (vector) {
        // A block at x reads up to p[x + 17], so the bound keeps the last read at w - 1. With w =
        // 20 one block runs at x = 2, writes outputs 2 to 17 and reads up to sample 19.
        for (; x + kLanes <= w - 2; x += kLanes) {
            vst1q_u8(out + x, Tap5Lanes(vld1q_u8(p + x - 2), vld1q_u8(p + x - 1), vld1q_u8(p + x),
                                        vld1q_u8(p + x + 1), vld1q_u8(p + x + 2)));
        }
    }
    for (; x <= w - 3; ++x) {
        out[x] = Tap5(p[x - 2], p[x - 1], p[x], p[x + 1], p[x + 2]);
    }
    RowBorders(p, out, w);
}

// One output row from `taps` (2, 3 or 5) consecutive rows of the work image.
void ColumnRow(const unsigned char* const* t, int taps, unsigned char* out, int w, bool vector)
{
    int x = 0;
    // Only the five-tap kernel has a vector form; the two outer rows at the top and bottom take
    // the scalar loop.
    if (vector && taps == 5) {
        // The neighbours lie above and below here, so blocks may run up to w without the
        // two-sample margin of the row pass.
        for (; x + kLanes <= w; x += kLanes) {
            vst1q_u8(out + x, Tap5Lanes(vld1q_u8(t[0] + x), vld1q_u8(t[1] + x), vld1q_u8(t[2] + x),
                                        vld1q_u8(t[3] + x), vld1q_u8(t[4] + x)));
        }
    }
    for (; x < w; ++x) {
        if (taps == 5) {
            out[x] = Tap5(t[0][x], t[1][x], t[2][x], t[3][x], t[4][x]);
        } else if (taps == 3) {
            out[x] = Tap3(t[0][x], t[1][x], t[2][x]);
        } else {
            out[x] = Tap2(t[0][x], t[1][x]);
        }
    }
}

// ---- 16-bit mean blur ----

inline uint32_t Mean(uint16_t a, uint16_t b)
{
    // The sum needs 17 bits: 65535 + 65535 + 1 = 131071, which the shift brings back to 65535.
    return (static_cast<uint32_t>(a) + b + 1) >> 1;
}

inline uint32_t Tap5U32(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e)
{
    return (a + 4 * b + 6 * c + 4 * d + e + 8) >> 4;
}

// (a + 4 b + 6 c + 4 d + e + 8) >> 4 of eight 16-bit lanes in 32-bit sums.
inline uint16x8_t Tap5LanesU16(uint16x8_t a, uint16x8_t b, uint16x8_t c, uint16x8_t d, uint16x8_t e)
{
    // The weighted sum reaches 16 * 65535 = 1048560, too large for 16-bit lanes.
    uint32x4_t lo = vaddl_u16(vget_low_u16(a), vget_low_u16(e));
    lo = vmlal_n_u16(lo, vget_low_u16(b), 4);
    lo = vmlal_n_u16(lo, vget_low_u16(c), 6);
    lo = vmlal_n_u16(lo, vget_low_u16(d), 4);
    uint32x4_t hi = vaddl_u16(vget_high_u16(a), vget_high_u16(e));
    hi = vmlal_n_u16(hi, vget_high_u16(b), 4);
    hi = vmlal_n_u16(hi, vget_high_u16(c), 6);
    hi = vmlal_n_u16(hi, vget_high_u16(d), 4);
    return vcombine_u16(vrshrn_n_u32(lo, 4), vrshrn_n_u32(hi, 4));
}

// H of one mean row: the row filter of the border table over (a + b + 1) >> 1.
void MeanRowU16(const uint16_t* a, const uint16_t* b, uint16_t* out, int w, bool vector)
{
    auto m = [&](int x) { return Mean(a[x], b[x]); };
    int x = 2;
    if (vector) {
        // The rounding halving add keeps the carry internally, so it equals Mean in each lane.
        auto lanes = [&](int at) { return vrhaddq_u16(vld1q_u16(a + at), vld1q_u16(b + at)); };
        for (; x + 8 <= w - 2; x += 8) {
            vst1q_u16(out + x, Tap5LanesU16(lanes(x - 2), lanes(x - 1), lanes(x), lanes(x + 1), lanes(x + 2)));
        }
    }
    for (; x <= w - 3; ++x) {
        out[x] = static_cast<uint16_t>(Tap5U32(m(x - 2), m(x - 1), m(x), m(x + 1), m(x + 2)));
    }
    out[0] = static_cast<uint16_t>((m(0) + m(1) + 1) >> 1);
    out[1] = static_cast<uint16_t>((m(0) + 2 * m(1) + m(2) + 2) >> 2);
    out[w - 2] = static_cast<uint16_t>((m(w - 3) + 2 * m(w - 2) + m(w - 1) + 2) >> 2);
    out[w - 1] = static_cast<uint16_t>((m(w - 2) + m(w - 1) + 1) >> 1);
}

// There is no shortened kernel here for a plane's outer rows: t must hold five valid rows with the
// centre row at t[2].
void ColumnRowU16(const uint16_t* const* t, uint16_t* out, int w, bool vector)
{
    int x = 0;
    if (vector) {
        for (; x + 8 <= w; x += 8) {
            vst1q_u16(out + x, Tap5LanesU16(vld1q_u16(t[0] + x), vld1q_u16(t[1] + x), vld1q_u16(t[2] + x),
                                            vld1q_u16(t[3] + x), vld1q_u16(t[4] + x)));
        }
    }
    for (; x < w; ++x) {
        out[x] = static_cast<uint16_t>(Tap5U32(t[0][x], t[1][x], t[2][x], t[3][x], t[4][x]));
    }
}

}  // namespace

void Binomial5x5U8Core(const unsigned char* src, unsigned char* dst, unsigned char* work, int w, int h,
                       int srcStride, int dstStride, int workStride, bool vector)
{
    const ptrdiff_t si = srcStride;
    const ptrdiff_t so = dstStride;
    const ptrdiff_t sw = workStride;
    // The vertical pass reads only work, so finishing this loop first is what lets dst overwrite
    // src.
    for (int y = 0; y < h; ++y) {
        RowPass(src + y * si, work + y * sw, w, vector);
    }
    auto row = [&](int y) { return static_cast<const unsigned char*>(work + y * sw); };
    const unsigned char* top0[2] = {row(0), row(1)};
    const unsigned char* top1[3] = {row(0), row(1), row(2)};
    const unsigned char* bottom1[3] = {row(h - 3), row(h - 2), row(h - 1)};
    const unsigned char* bottom0[2] = {row(h - 2), row(h - 1)};
    ColumnRow(top0, 2, dst, w, vector);
    ColumnRow(top1, 3, dst + so, w, vector);
    for (int y = 2; y <= h - 3; ++y) {
        const unsigned char* taps[5] = {row(y - 2), row(y - 1), row(y), row(y + 1), row(y + 2)};
        ColumnRow(taps, 5, dst + y * so, w, vector);
    }
    ColumnRow(bottom1, 3, dst + (h - 2) * so, w, vector);
    ColumnRow(bottom0, 2, dst + (h - 1) * so, w, vector);
}

void BinomialFilter5x5U8Stride(const unsigned char* src, unsigned char* dst, unsigned char* buffer, uint32_t width,
                               int32_t height, int32_t strideIn, int32_t strideOut)
{
    // The strides are compared as signed 64-bit values, so a negative stride is rejected instead
    // of becoming a huge unsigned number. The upper limit on width keeps the cast to int below
    // exact.
    if (src == nullptr || dst == nullptr || buffer == nullptr || width < kMinSide || width > INT32_MAX ||
        height < kMinSide || strideIn < static_cast<int64_t>(width) || strideOut < static_cast<int64_t>(width)) {
        return;
    }
    const int w = static_cast<int>(width);
    Binomial5x5U8Core(src, dst, buffer, w, height, strideIn, strideOut, w, true);
}

void MeanBinomialFilter5x5U16Band(const MeanBinomialFilterBand* band, int taskIndex, bool vector)
{
    // Priming starts at row rowStart - 2, which would lie before the planes for a rowStart below
    // 2. Task 0 does not prime, so it is exempt.
    if (band == nullptr || band->src0 == nullptr || band->src1 == nullptr || band->dst == nullptr ||
        band->ring == nullptr || band->width < kMinSide || band->strideIn < band->width ||
        band->strideOut < band->width || (taskIndex != 0 && band->rowStart < 2)) {
        return;
    }
    const int w = band->width;
    const int first = band->rowStart;
    // With first = 10, rows 8 to 12 sit in slots 0 to 4, and row 13 gives (13 - 10 + 2) % 5 = 0,
    // the slot of row 8.
    auto slot = [&](int row) { return band->ring + static_cast<ptrdiff_t>(((row - first + 2) % 5 + 5) % 5) * w; };
    auto filterRow = [&](int row) {
        const ptrdiff_t at = static_cast<ptrdiff_t>(row) * band->strideIn;
        MeanRowU16(band->src0 + at, band->src1 + at, slot(row), w, vector);
    };
    if (taskIndex != 0) {
        for (int row = first - 2; row <= first + 2; ++row) {
            filterRow(row);
        }
    }
    for (int y = first; y < band->rowEnd; ++y) {
        const uint16_t* rows[5] = {slot(y - 2), slot(y - 1), slot(y), slot(y + 1), slot(y + 2)};
        ColumnRowU16(rows, band->dst + static_cast<ptrdiff_t>(y) * band->strideOut, w, vector);
        // This must follow the column pass, because it overwrites row y - 2, which row y was the
        // last to need. It also runs after the band's final row: with rowEnd = 20 it reads source
        // row 22, so both planes must reach that far.
        filterRow(y + 3);
    }
}

void MeanBinomialFilter5x5U16Task(void* band, int taskIndex)
{
    SetThreadAffinity(FilterThreadId(), kAffinityBigCores);
    MeanBinomialFilter5x5U16Band(static_cast<const MeanBinomialFilterBand*>(band), taskIndex, true);
}
