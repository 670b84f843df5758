/*
 * Smooths 8- and 16-bit planes with square box means, and spreads one chosen value over
 * rectangular neighbourhoods. The clipped means and the spreading share one scheme: a row of
 * per-column totals covers the vertical window, a horizontal running sum over it yields one output
 * row, and then one source row enters the totals and one leaves. Rows therefore have to be taken
 * in order: top, middle, bottom. The 16-bit clipped members split the middle rows into bands with
 * a totals row per band, while the replicated members re-add clamped columns instead. Output
 * overwrites samples that later rows still subtract, so in-place work reads from a private copy.
 */
#include "filter/box_filter.h"

#include <algorithm>
#include <type_traits>

#include "android/android_platform.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "filter/filter_support.h"
#include "filter/running_sums.h"

namespace {

// Column sums and window sums per sample type: 8-bit planes sum into 16-bit column sums,
// 16-bit planes into 32-bit ones; window sums are 32-bit, signed only for signed planes.
template <typename T>
struct BoxTraits;
// The largest column sum is 255 rows x 255 = 65025 at radius 127, which just fits 16 bits; a
// larger radius limit would need a wider ColSum.
template <>
struct BoxTraits<unsigned char> {
    using ColSum = uint16_t;
    using Acc = uint32_t;
};
// At radius 90 the full window reaches 181 x 181 x 65535 = 2146992135, and half the area (16380)
// still fits below 2^31, the range in which the multiplier is exact.
template <>
struct BoxTraits<uint16_t> {
    using ColSum = int32_t;
    using Acc = uint32_t;
};
// At radius 127 the magnitude is at most 255 x 255 x 32768 = 2130739200, so the signed 32-bit sum
// cannot overflow, even with the rounding half added.
template <>
struct BoxTraits<int16_t> {
    using ColSum = int32_t;
    using Acc = int32_t;
};

// Adds half the count before dividing: a sum of 14 over 9 samples gives (14 + 4) / 9 = 2, and 13
// gives 17 / 9 = 1. The count is cast to Acc so that the division stays signed for signed planes;
// there -14 over 9 gives -10 / 9 = -1.
template <typename Acc>
inline Acc RoundedMean(Acc sum, int count)
{
    return (sum + static_cast<Acc>(count / 2)) / static_cast<Acc>(count);
}

// A non-owning view of one filter call. Strides count elements, not bytes, and src must not be the
// plane being written, because rows above the current one are read again when they leave the
// window.
template <typename T>
struct BoxPlane {
    const T* src;
    int srcStride;
    T* dst;
    int dstStride;
    int width;
    // Read by the bottom rows alone; the bands leave it 0 and carry their own row range.
    int height;
    int radius;
};

template <typename T>
const T* SrcRow(const BoxPlane<T>& p, int y)
{
    // The row is widened before the multiplication, so the offset of a large plane does not
    // overflow int.
    return p.src + static_cast<int64_t>(y) * p.srcStride;
}

template <typename T>
T* DstRow(const BoxPlane<T>& p, int y)
{
    return p.dst + static_cast<int64_t>(y) * p.dstStride;
}

// The size test guarantees that the left edge, interior and right edge of a row never overlap, and
// likewise the top, middle and bottom rows. Strides are not tested here; callers that take them do
// so themselves.
bool BoxArgsValid(const void* src, const void* dst, int width, int height, int radius, int maxRadius)
{
    if (src == nullptr || dst == nullptr || radius < 0 || radius > maxRadius) {
        return false;
    }
    return width >= 2 * radius + 1 && height >= 2 * radius + 1;
}

// The multiplier for the full window, or null when the window is one sample (radius 0).
const DivisionByMultiplier* FullWindowDivider(int radius, DivisionByMultiplier* divider)
{
    unsigned area = static_cast<unsigned>((2 * radius + 1) * (2 * radius + 1));
    // Radius 0 gives area 1, for which no multiplier pair exists; null sends the rows to the plain
    // division by 1.
    if (area < 2) {
        return nullptr;
    }
    GetDivisionMultiplier(area, &divider->multiplier, &divider->shift);
    return divider;
}

// ---- interior samples of a middle row in vector lanes; returns the first column left ----

int BoxInteriorLanes(const uint16_t* cs, unsigned char* out, int x, int end, int r, const DivisionByMultiplier& d,
                     int area, uint32_t* sum)
{
    // Window sums stay below 2^31, so moving the running value to a signed type and back keeps it
    // intact while the steps can be negative.
    int32_t run = static_cast<int32_t>(*sum);
    uint32x4_t half = vdupq_n_u32(static_cast<uint32_t>(area / 2));
    // The last column handled is at most end - 1 = width - r - 1, whose step uses the entering
    // entry cs[width]. That entry is the first of the zero pad.
    for (; x + 8 <= end; x += 8) {
        int32x4_t dLo;
        int32x4_t dHi;
        WindowSteps8(cs, x, r, &dLo, &dHi);
        int32x4_t wLo = RunningWindow4(dLo, &run);
        int32x4_t wHi = RunningWindow4(dHi, &run);
        uint32x4_t qLo = DivideLanes(vaddq_u32(vreinterpretq_u32_s32(wLo), half), d);
        uint32x4_t qHi = DivideLanes(vaddq_u32(vreinterpretq_u32_s32(wHi), half), d);
        // A rounded mean never exceeds the largest sample, so the saturating narrowing to 8 bits
        // does not alter a value.
        vst1_u8(out + x, vqmovn_u16(vcombine_u16(vqmovn_u32(qLo), vqmovn_u32(qHi))));
    }
    *sum = static_cast<uint32_t>(run);
    return x;
}

int BoxInteriorLanes(const int32_t* cs, uint16_t* out, int x, int end, int r, const DivisionByMultiplier& d, int area,
                     uint32_t* sum)
{
    int32_t run = static_cast<int32_t>(*sum);
    uint32x4_t half = vdupq_n_u32(static_cast<uint32_t>(area / 2));
    for (; x + 4 <= end; x += 4) {
        // Lane i is the step from the window of column x + i to the next one. With width 20 and r
        // 2, the block at x = 14 loads cs[17..20], and cs[20] is a pad entry that has to be zero.
        int32x4_t diff = vsubq_s32(vld1q_s32(cs + x + r + 1), vld1q_s32(cs + x - r));
        int32x4_t window = RunningWindow4(diff, &run);
        uint32x4_t q = DivideLanes(vaddq_u32(vreinterpretq_u32_s32(window), half), d);
        vst1_u16(out + x, vqmovn_u32(q));
    }
    *sum = static_cast<uint32_t>(run);
    return x;
}

// Signed planes divide throughout.
int BoxInteriorLanes(const int32_t*, int16_t*, int x, int, int, const DivisionByMultiplier&, int, int32_t*)
{
    // BoxOutputRow picks an overload by its argument types, so signed planes need one too.
    // Returning x with the sum untouched leaves the whole interior to the scalar loop.
    return x;
}

// One output row from the column sums of its `rows` window rows. With a divider the interior
// samples (full windows) take the vector lanes.
template <typename T>
void BoxOutputRow(const typename BoxTraits<T>::ColSum* cs, T* out, int width, int r, int rows,
                  const DivisionByMultiplier* divider)
{
    using Acc = typename BoxTraits<T>::Acc;
    // Starts with the window of column 0, which is cut to columns 0 to r.
    Acc s = 0;
    for (int k = 0; k <= r; ++k) {
        s += static_cast<Acc>(cs[k]);
    }
    int x = 0;
    // The window grows by one column per step. With r 2 and 5 rows the counts are 15 for x = 0 and
    // 20 for x = 1, and afterwards s is the full window of column r.
    for (; x < r; ++x) {
        out[x] = static_cast<T>(RoundedMean(s, (r + 1 + x) * rows));
        s += static_cast<Acc>(cs[x + r + 1]);
    }
    const int end = width - r;
    const int full = (2 * r + 1) * rows;
    // The multiplier was made for (2r + 1)^2 samples, so a divider may be passed only when rows is
    // 2r + 1. The call advances both x and s, and the loop below continues from them.
    if (divider != nullptr) {
        x = BoxInteriorLanes(cs, out, x, end, r, *divider, full, &s);
    }
    for (; x < end; ++x) {
        out[x] = static_cast<T>(RoundedMean(s, full));
        // The last interior column reads the zero entry cs[width], so that step just removes the
        // leaving column. A negative difference cast to an unsigned Acc wraps, and the addition
        // wraps back to the right sum.
        s += static_cast<Acc>(cs[x + r + 1] - cs[x - r]);
    }
    // Columns now only leave. With width 10 and r 2, column 8 averages columns 6 to 9, and width -
    // x + r gives the same 4.
    for (; x < width; ++x) {
        out[x] = static_cast<T>(RoundedMean(s, (width - x + r) * rows));
        s -= static_cast<Acc>(cs[x - r]);
    }
}

// ---- the running-sum scheme ----

template <typename T, typename C>
void BoxAddRows(const BoxPlane<T>& p, C* cs, int first, int last)
{
    // Both ends are included and no row leaves, so cs must hold zeros on entry to end up with
    // exactly these rows.
    for (int y = first; y <= last; ++y) {
        UpdateColSums(cs, SrcRow(p, y), nullptr, p.width);
    }
}

// Rows 0 to r - 1; cs holds the window of row 0 on entry and of row r on return.
template <typename T, typename C>
void BoxTopRows(const BoxPlane<T>& p, C* cs)
{
    const int r = p.radius;
    for (int y = 0; y < r; ++y) {
        // Row y sees rows 0 to y + r, hence y + r + 1 of them. The row is written before the
        // update because cs already holds its window.
        BoxOutputRow(cs, DstRow(p, y), p.width, r, y + r + 1, nullptr);
        UpdateColSums(cs, SrcRow(p, y + r + 1), nullptr, p.width);
    }
}

// Rows [first, end) of the middle rows (full vertical windows).
template <typename T, typename C>
void BoxMiddleRows(const BoxPlane<T>& p, C* cs, int first, int end, const DivisionByMultiplier* divider)
{
    const int r = p.radius;
    // Each pass leaves cs at the window of the next row, so on return it belongs to row `end`.
    // `end` may be at most height - r - 1, as the update after row y reads row y + r + 1.
    for (int y = first; y < end; ++y) {
        BoxOutputRow(cs, DstRow(p, y), p.width, r, 2 * r + 1, divider);
        // Row y - r is read after output rows up to y have been written; this is why the source
        // must be a separate plane.
        UpdateColSums(cs, SrcRow(p, y + r + 1), SrcRow(p, y - r), p.width);
    }
}

// Rows H - r - 1 to H - 1; cs holds the window of row H - r - 1 on entry.
template <typename T, typename C>
void BoxBottomRows(const BoxPlane<T>& p, C* cs)
{
    const int r = p.radius;
    // The first of these rows still has a full window, but no row below it is left to enter, so it
    // cannot go through the middle loop. With height 20 and r 2, rows 17, 18 and 19 see 5, 4 and 3
    // rows.
    for (int y = p.height - r - 1; y < p.height; ++y) {
        BoxOutputRow(cs, DstRow(p, y), p.width, r, p.height - y + r, nullptr);
        if (y + 1 < p.height) {
            UpdateColSums(cs, nullptr, SrcRow(p, y - r), p.width);
        }
    }
}

// cs needs width + kBoxColSumPad zeroed entries on entry. The four calls hand it on from one to
// the next, so their order is fixed; at height 2r + 1 the middle range is empty.
void BoxPassU8(const BoxPlane<unsigned char>& p, uint16_t* cs)
{
    DivisionByMultiplier divider;
    const DivisionByMultiplier* fast = FullWindowDivider(p.radius, &divider);
    BoxAddRows(p, cs, 0, p.radius);
    BoxTopRows(p, cs);
    BoxMiddleRows(p, cs, p.radius, p.height - p.radius - 1, fast);
    BoxBottomRows(p, cs);
}

// Clears the flag after ending the section, so a repeated call does nothing. A surplus end would
// close an enclosing trace section, since these nest.
void CloseTrace(TimedSection* section)
{
    if (section->traceOpen) {
        atrace_end_body();
        section->traceOpen = false;
    }
}

// ---- 16-bit members: bands ----

template <typename T>
void BoxBandBody(const BoxBandArgs* a, int taskIndex, bool strided)
{
    // Height is 0 because the middle rows run by firstRow and endRow. The packed form takes width
    // as stride and ignores the stride fields.
    BoxPlane<T> p{static_cast<const T*>(a->src), strided ? a->srcStride : a->width, static_cast<T*>(a->dst),
                  strided ? a->dstStride : a->width, a->width, 0, a->radius};
    // Band 0 must not add its rows again: the calling thread already left the window of firstRow
    // in its column sums. This relies on the task index being the band's position in the argument
    // list.
    if (taskIndex != 0) {
        BoxAddRows(p, a->colSums, a->firstRow - a->radius, a->firstRow + a->radius);
    }
    DivisionByMultiplier divider;
    // The multiplier is exact for sums from 0 up to 2^31; signed sums may be negative, so those
    // planes get no divider.
    const DivisionByMultiplier* fast = std::is_signed<T>::value ? nullptr : FullWindowDivider(a->radius, &divider);
    BoxMiddleRows(p, a->colSums, a->firstRow, a->endRow, fast);
}

template <typename T, bool kStrided, bool kPin>
void BoxBandTask(void* args, int taskIndex)
{
    // The unpinned instantiation is the one handed over as the inline task, so that it does not
    // change the affinity of the thread it runs on.
    if (kPin) {
        (void)SetThreadAffinity(FilterThreadId(), kAffinityBigCores);
    }
    BoxBandBody<T>(static_cast<const BoxBandArgs*>(args), taskIndex, kStrided);
}

// poolTask and inlineTask must be instantiated for the same T and the same strided setting as this
// call, since the argument records carry untyped pointers.
template <typename T>
int BoxFiltering16(const T* src, T* dst, int width, int height, int srcStride, int dstStride, int radius,
                   int32_t* colSums, bool strided, const char* name, MultiThreadTaskFunc poolTask,
                   MultiThreadTaskFunc inlineTask)
{
    const int maxRadius = std::is_signed<T>::value ? kBoxMaxRadius : kBoxMaxRadiusU16;
    if (!BoxArgsValid(src, dst, width, height, radius, maxRadius) || srcStride < width || dstStride < width) {
        FILTER_LOGE(name, "Error:Bad Parameter,please check it\n");
        return -995;
    }
    void* copy = nullptr;
    // The running sums subtract rows whose output has already been written, and bands read rows
    // that neighbouring bands write, so in-place calls need an unchanging source.
    if (static_cast<const void*>(src) == static_cast<const void*>(dst)) {
        int64_t bytes = static_cast<int64_t>(srcStride) * height * static_cast<int64_t>(sizeof(T));
        int err = 0;
        int ret = FilterPrivateCopy(src, bytes, name, &copy, &err);
        // -1000 is the allocation failure; any other nonzero status is treated as a failed copy
        // and becomes -989.
        if (ret == -1000) {
            FILTER_LOGE(name, "Error:MALLOC failed, size=%u KB", static_cast<unsigned>(bytes / 1024));
            return -1000;
        }
        if (ret != 0) {
            if (strided) {
                FILTER_LOGE(name, "Function:%s, memcpy_s failed, err = %d\n", name, err);
            } else {
                FILTER_LOGE(name, "Function:%s,memcpy_s failed, err = %d\n", name, err);
            }
            return -989;
        }
        src = static_cast<const T*>(copy);
    }
    const int64_t rowLength = static_cast<int64_t>(width) + kBoxColSumPad;
    // One row of width + 8 entries per band: width 100 gives 4 x 108 x 4 = 1728 bytes. The fill
    // supplies both the zero start that BoxAddRows needs and the zero pad read at the right edge.
    const int64_t colSumBytes = kBoxBandNum * rowLength * static_cast<int64_t>(sizeof(int32_t));
    int err = memset_s(colSums, static_cast<size_t>(colSumBytes), 0, static_cast<size_t>(colSumBytes));
    if (err != EOK) {
        FILTER_LOGE(name, "Function:%s, memset_s failed, err = %d\n", name, err);
        FreeWithTag(copy, name);
        return -989;
    }

    const int r = radius;
    BoxPlane<T> plane{src, srcStride, dst, dstStride, width, height, r};
    // Together with the top rows this leaves the window of row r in the first band's sums, exactly
    // where band 0 starts.
    BoxAddRows(plane, colSums, 0, r);
    BoxTopRows(plane, colSums);

    // Rounds down and gives the remainder to the last band. With height 20 and r 2, the 15 middle
    // rows split into [2, 5), [5, 8), [8, 11) and [11, 17). At height 2r + 1 all bands are empty.
    const int bandRows = (height - 2 * r - 1) / kBoxBandNum;
    BoxBandArgs args[kBoxBandNum];
    void* argList[kBoxBandNum];
    for (int k = 0; k < kBoxBandNum; ++k) {
        int first = r + k * bandRows;
        int end = k == kBoxBandNum - 1 ? height - r - 1 : first + bandRows;
        args[k] = BoxBandArgs{src, dst, width, srcStride, dstStride, first, end, r, colSums + k * rowLength};
        argList[k] = &args[k];
    }
    // All bands have to be finished when this returns: args lives on this stack frame, the bottom
    // rows need the last band's sums, and the private copy is freed below.
    RunFilterBands(poolTask, inlineTask, argList, kBoxBandNum);

    // The last band ends at row height - r - 1, so its sums hold that row's window. Even an empty
    // last band builds them, because its task index is not 0.
    BoxBottomRows(plane, colSums + (kBoxBandNum - 1) * rowLength);
    if (copy != nullptr) {
        FreeWithTag(copy, name);
    }
    return 0;
}

// ---- replicated border ----

template <typename T>
int BoxReplicated(const T* src, T* dst, int width, int height, int stride, int radius, int maxRadius,
                  const char* name, BoxReplicatedLines lines = BoxReplicatedLines::kBoxMem)
{
    using Acc = typename BoxTraits<T>::Acc;
    // Coordinates are clamped, so a plane smaller than the window is accepted, unlike in the
    // clipped members.
    if (src == nullptr || dst == nullptr || width < 1 || height < 1 || stride < width || radius < 0 ||
        radius > maxRadius) {
        FILTER_LOGE(name, "Error:Bad Parameter,please check it\n");
        return -995;
    }
    const int span = 2 * radius + 1;
    const int64_t planeBytes = static_cast<int64_t>(stride) * height * static_cast<int64_t>(sizeof(T));
    // Eight bytes per entry is twice what the 32-bit Acc needs. The copy after the ring thus
    // begins at a multiple of 8 from the block's start, which suits its 16-bit samples.
    const int64_t ringBytes = static_cast<int64_t>(span) * 8;
    unsigned char* boxMem = static_cast<unsigned char*>(FilterPoolAlloc(ringBytes + planeBytes, name));
    if (boxMem == nullptr) {
        if (lines == BoxReplicatedLines::kIterBOXmem) {
            FILTER_LOGE(name, " %s malloc BOXmem failed\n", name);
        } else {
            FILTER_LOGE(name, " %s malloc boxMem failed\n", name);
        }
        return -1000;
    }
    Acc* ring = reinterpret_cast<Acc*>(boxMem);
    T* copy = reinterpret_cast<T*>(boxMem + ringBytes);
    // The plane is copied even when src and dst differ, so the loops below read from the copy in
    // every case.
    int err = memcpy_s(copy, static_cast<size_t>(planeBytes), src, static_cast<size_t>(planeBytes));
    if (err != EOK) {
        FreeWithTag(boxMem, name);
        if (lines == BoxReplicatedLines::kBoxMem) {
            FILTER_LOGE(name, "Function:%s, memcpy_s failed, err = %d\n", name, err);
        } else {
            FILTER_LOGE(name, "memcpy_s return error, %s \n", name);
        }
        return -989;
    }

    const int area = span * span;
    // Sized for the largest radius of either sample type: 2 x 127 + 1 = 255 rows.
    int64_t rowOffset[2 * kBoxMaxRadius + 1];
    // Adds the window's rows for one column afresh, using the offsets set for the current y.
    // Columns outside the plane repeat the nearest edge column.
    auto columnSum = [&](int column) {
        int cx = std::min(std::max(column, 0), width - 1);
        Acc sum = 0;
        for (int k = 0; k < span; ++k) {
            sum += static_cast<Acc>(copy[rowOffset[k] + cx]);
        }
        return sum;
    };
    for (int y = 0; y < height; ++y) {
        for (int k = 0; k < span; ++k) {
            // With height 5 and radius 2, row 0 uses rows 0, 0, 0, 1 and 2, so the window always
            // has span rows.
            int row = std::min(std::max(y - radius + k, 0), height - 1);
            rowOffset[k] = static_cast<int64_t>(row) * stride;
        }
        T* out = dst + static_cast<int64_t>(y) * stride;
        Acc s = 0;
        for (int k = 0; k < span; ++k) {
            // Slot k starts with column k - radius, so the ring lists the window of x = 0 from
            // left to right.
            ring[k] = columnSum(k - radius);
            s += ring[k];
        }
        out[0] = static_cast<T>(RoundedMean(s, area));
        for (int x = 1; x < width; ++x) {
            // This slot holds the leaving column x - 1 - radius. With radius 1, x = 4 gives slot
            // 0, filled at x = 1 with column 2, as the window moves from columns 2..4 to 3..5.
            int slot = (x - 1) % span;
            Acc entering = columnSum(x + radius);
            s += entering - ring[slot];
            ring[slot] = entering;
            out[x] = static_cast<T>(RoundedMean(s, area));
        }
    }
    FreeWithTag(boxMem, name);
    return 0;
}

}  // namespace

// ---- value spreading ----

void UpdateMatchCounts(uint16_t* counts, const unsigned char* add, const unsigned char* sub, int width,
                       unsigned char value)
{
    // Matches are turned from all-ones masks into 1, so the two rows can be subtracted as counts.
    // A difference of 0 - 1 becomes 65535 in 16 bits, and adding it lowers the count by one
    // through wraparound.
    const uint8x16_t target = vdupq_n_u8(value);
    const uint8x16_t one = vdupq_n_u8(1);
    const uint8x16_t none = vdupq_n_u8(0);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        uint8x16_t a = add != nullptr ? vandq_u8(vceqq_u8(vld1q_u8(add + x), target), one) : none;
        uint8x16_t b = sub != nullptr ? vandq_u8(vceqq_u8(vld1q_u8(sub + x), target), one) : none;
        vst1q_u16(counts + x, vaddq_u16(vld1q_u16(counts + x), vsubl_u8(vget_low_u8(a), vget_low_u8(b))));
        vst1q_u16(counts + x + 8, vaddq_u16(vld1q_u16(counts + x + 8), vsubl_u8(vget_high_u8(a), vget_high_u8(b))));
    }
    for (; x < width; ++x) {
        int delta = (add != nullptr && add[x] == value ? 1 : 0) - (sub != nullptr && sub[x] == value ? 1 : 0);
        counts[x] = static_cast<uint16_t>(counts[x] + delta);
    }
}

void SpreadRow(unsigned char* out, const unsigned char* in, const uint16_t* counts, int kWidth, unsigned char value,
               int width, bool lanes)
{
    // Window of column x: counts[x - kWidth .. x + kWidth], cut to the row.
    int32_t w = 0;
    // The test against width is needed because kWidth may exceed the row. With width 4 and kWidth
    // 6 the whole row is summed here and the next loop writes all four columns.
    for (int k = 0; k <= kWidth && k < width; ++k) {
        w += counts[k];
    }
    int x = 0;
    for (; x < kWidth && x < width; ++x) {
        out[x] = w != 0 ? value : in[x];
        if (x + kWidth + 1 < width) {
            w += counts[x + kWidth + 1];
        }
    }
    // Entering column x + kWidth + 1 may be width itself: the zero pad after the row.
    const int end = width - kWidth;
    // w carries on through the lanes, so the scalar loop after them can finish the remaining
    // columns from the same state.
    if (lanes) {
        const uint8x8_t target = vdup_n_u8(value);
        for (; x + 8 <= end; x += 8) {
            int32x4_t dLo;
            int32x4_t dHi;
            WindowSteps8(counts, x, kWidth, &dLo, &dHi);
            int32x4_t wLo = RunningWindow4(dLo, &w);
            int32x4_t wHi = RunningWindow4(dHi, &w);
            // Testing a lane against itself gives all ones where the window sum is nonzero.
            // Narrowing keeps all ones or all zeros, so the mask can select between value and the
            // input sample.
            uint16x8_t hit = vcombine_u16(vmovn_u32(vtstq_s32(wLo, wLo)), vmovn_u32(vtstq_s32(wHi, wHi)));
            vst1_u8(out + x, vbsl_u8(vmovn_u16(hit), target, vld1_u8(in + x)));
        }
    }
    for (; x < end; ++x) {
        out[x] = w != 0 ? value : in[x];
        w += counts[x + kWidth + 1] - counts[x - kWidth];
    }
    // Nothing enters any more; the leaving column is removed after its last use, keeping w equal
    // to the cut window.
    for (; x < width; ++x) {
        out[x] = w != 0 ? value : in[x];
        w -= counts[x - kWidth];
    }
}

// Scales 1 / n to 32 + q bits. For n = 9 the shift is 3 and the multiplier 2^35 / 9 rounded up,
// 3817748708; x = 22 then gives 2, like 22 / 9.
void GetDivisionMultiplier(unsigned n, unsigned* multiplier, unsigned* shift)
{
    if (n < 2) {
        *multiplier = 0;
        *shift = 0;
        return;
    }
    unsigned q = 0;
    if (n > 2) {
        unsigned bits = 0;  // ceil(log2 n)
        while ((uint64_t{1} << bits) < n) {
            ++bits;
        }
        // One less than the rounded-up logarithm is the largest shift for which the multiplier
        // still fits 32 bits.
        q = bits - 1;
    }
    uint64_t m = (uint64_t{1} << (32 + q)) / n;
    // A power of two divides exactly and must not be raised. Otherwise rounding up adds less than
    // n / 2^(32 + q) to n times the scaled reciprocal, and for x below 2^31 the total error stays
    // under 1 / n, too small to reach the next integer.
    if ((n & (n - 1)) != 0) {
        ++m;
    }
    *multiplier = static_cast<unsigned>(m);
    *shift = q;
}

// The destination stride comes before the source stride here, the reverse of the 16-bit overloads.
// Both are plain int, so swapped arguments would compile.
int BoxfilterU8(const unsigned char* pSrc, unsigned char* pDst, int width, int height, int dstStride, int srcStride,
                int radius)
{
    const char* name = __FUNCTION__;
    TimedSection timed;
    TimedSectionBegin(&timed, "orvane_BoxfilterU8");
    if (!BoxArgsValid(pSrc, pDst, width, height, radius, kBoxMaxRadius) || srcStride < width || dstStride < width) {
        LOGE("Error:Bad Parameter in %s,please check it\n", name);
        CloseTrace(&timed);
        return -995;
    }
    const int64_t rowLength = static_cast<int64_t>(width) + kBoxColSumPad;
    const int64_t rowBytes = rowLength * 2;
    uint16_t* cs = static_cast<uint16_t*>(FilterPoolAlloc(rowBytes, name));
    if (cs == nullptr) {
        // An entry takes two bytes, so entries >> 9 equals bytes / 1024.
        LOGE("Error:malloc failed in %s,size = %u KB", name, static_cast<unsigned>(rowLength >> 9));
        CloseTrace(&timed);
        return -1000;
    }
    const unsigned char* src = pSrc;
    void* copy = nullptr;
    if (pSrc == pDst) {
        LOGI("Notation %s: pSrc == pDst", name);
        const int64_t bytes = static_cast<int64_t>(height) * srcStride;
        int err = 0;
        int ret = FilterPrivateCopy(pSrc, bytes, name, &copy, &err);
        if (ret == -1000) {
            LOGE("Error:malloc failed in %s, size=%u KB", name, static_cast<unsigned>(bytes / 1024));
            FreeWithTag(cs, name);
            CloseTrace(&timed);
            return -1000;
        }
        if (ret != 0) {
            FreeWithTag(cs, name);
            LOGE("Function:%s, memcpy_s failed, err = %d\n", name, err);
            CloseTrace(&timed);
            return -989;
        }
        src = static_cast<const unsigned char*>(copy);
    }
    // The sums are built by adding rows, and the right edge reads the pad, so the whole block
    // including the pad must be zero first.
    int err = memset_s(cs, static_cast<size_t>(rowBytes), 0, static_cast<size_t>(rowBytes));
    if (err != EOK) {
        LOGE("Function:%s, memset_s failed, err = %d\n", name, err);
        FreeWithTag(cs, name);
        FreeWithTag(copy, name);
        TimedSectionEnd(&timed, name, __LINE__);
        return -989;
    }
    BoxPassU8(BoxPlane<unsigned char>{src, srcStride, pDst, dstStride, width, height, radius}, cs);
    FreeWithTag(cs, name);
    if (copy != nullptr) {
        FreeWithTag(copy, name);
    }
    TimedSectionEnd(&timed, name, __LINE__);
    return 0;
}

// The packed form of the 8-bit mean: width serves as both strides, and no timed section is opened.
int BoxFilteringUint8(const unsigned char* src, unsigned char* dst, int width, int height, int radius)
{
    const char* name = __FUNCTION__;
    if (!BoxArgsValid(src, dst, width, height, radius, kBoxMaxRadius)) {
        LOGE("Error:Bad Parameter,please check it\n");
        return -995;
    }
    const int64_t rowLength = static_cast<int64_t>(width) + kBoxColSumPad;
    const int64_t rowBytes = rowLength * 2;
    uint16_t* cs = static_cast<uint16_t*>(FilterPoolAlloc(rowBytes, name));
    if (cs == nullptr) {
        LOGE("Error:MALLOC failed in %s,size = %u KB", name, static_cast<unsigned>(rowLength >> 9));
        return -1000;
    }
    const unsigned char* in = src;
    void* copy = nullptr;
    if (src == dst) {
        const int64_t bytes = static_cast<int64_t>(width) * height;
        int err = 0;
        int ret = FilterPrivateCopy(src, bytes, name, &copy, &err);
        if (ret == -1000) {
            LOGE("Error:MALLOC failed, size=%u KB", static_cast<unsigned>(bytes / 1024));
            FreeWithTag(cs, name);
            return -1000;
        }
        if (ret != 0) {
            LOGE("Function:%s,memcpy_s failed, err = %d\n", name, err);
            FreeWithTag(cs, name);
            return -989;
        }
        in = static_cast<const unsigned char*>(copy);
    }
    int err = memset_s(cs, static_cast<size_t>(rowBytes), 0, static_cast<size_t>(rowBytes));
    if (err != EOK) {
        LOGE("Function:%s, memset_s failed, err = %d\n", name, err);
        FreeWithTag(cs, name);
        FreeWithTag(copy, name);
        return -989;
    }
    BoxPassU8(BoxPlane<unsigned char>{in, width, dst, width, width, height, radius}, cs);
    FreeWithTag(cs, name);
    if (copy != nullptr) {
        FreeWithTag(copy, name);
    }
    return 0;
}

void BoxFilteringU16Task(void* args, int taskIndex)
{
    BoxBandTask<uint16_t, false, true>(args, taskIndex);
}

void BoxFilteringS16Task(void* args, int taskIndex)
{
    BoxBandTask<int16_t, false, true>(args, taskIndex);
}

void BoxFilteringU16StrideTask(void* args, int taskIndex)
{
    BoxBandTask<uint16_t, true, true>(args, taskIndex);
}

void BoxFilteringS16StrideTask(void* args, int taskIndex)
{
    BoxBandTask<int16_t, true, true>(args, taskIndex);
}

// strided is false, so the bands use width as stride; the inline task is the unpinned twin of the
// pool task.
int BoxFilteringU16(const uint16_t* src, uint16_t* dst, int width, int height, int radius, int32_t* colSums)
{
    return BoxFiltering16(src, dst, width, height, width, width, radius, colSums, false, __FUNCTION__,
                          BoxFilteringU16Task, BoxBandTask<uint16_t, false, false>);
}

int BoxFilteringS16(const int16_t* src, int16_t* dst, int width, int height, int radius, int32_t* colSums)
{
    return BoxFiltering16(src, dst, width, height, width, width, radius, colSums, false, __FUNCTION__,
                          BoxFilteringS16Task, BoxBandTask<int16_t, false, false>);
}

int BoxFilteringU16(const uint16_t* src, uint16_t* dst, int width, int height, int srcStride, int dstStride,
                    int radius, int32_t* colSums)
{
    return BoxFiltering16(src, dst, width, height, srcStride, dstStride, radius, colSums, true, __FUNCTION__,
                          BoxFilteringU16StrideTask, BoxBandTask<uint16_t, true, false>);
}

int BoxFilteringS16(const int16_t* src, int16_t* dst, int width, int height, int srcStride, int dstStride,
                    int radius, int32_t* colSums)
{
    return BoxFiltering16(src, dst, width, height, srcStride, dstStride, radius, colSums, true, __FUNCTION__,
                          BoxFilteringS16StrideTask, BoxBandTask<int16_t, true, false>);
}

int BoxfilterIterS16(const int16_t* src, int16_t* dst, int width, int height, int stride, int radius)
{
    return BoxReplicated(src, dst, width, height, stride, radius, kBoxMaxRadius, __FUNCTION__);
}

int BoxfilterU16(const uint16_t* src, uint16_t* dst, int width, int height, int stride, int radius)
{
    return BoxReplicated(src, dst, width, height, stride, radius, kBoxMaxRadiusU16, __FUNCTION__);
}

int BoxReplicatedS16(const int16_t* src, int16_t* dst, int width, int height, int stride, int radius,
                     const char* name, BoxReplicatedLines lines)
{
    return BoxReplicated(src, dst, width, height, stride, radius, kBoxMaxRadius, name, lines);
}

int BoxReplicatedU16(const uint16_t* src, uint16_t* dst, int width, int height, int stride, int radius,
                     const char* name, BoxReplicatedLines lines)
{
    return BoxReplicated(src, dst, width, height, stride, radius, kBoxMaxRadiusU16, name, lines);
}

// Applies the scalar form of SpreadRow to one row. counts must already hold the vertical window of
// that row, and copy must be the unmodified image.
void ErosionDilationRowOpt(unsigned char* image, const unsigned char* copy, const uint16_t* counts, int kWidth,
                           unsigned char value, int row, int width, int stride)
{
    const int64_t offset = static_cast<int64_t>(row) * stride;
    SpreadRow(image + offset, copy + offset, counts, kWidth, value, width, false);
}

int ErosionDilationFunctionOpt(unsigned char* image, int width, int height, int stride, int kWidth, int kHeight,
                               unsigned char value)
{
    const char* name = __FUNCTION__;
    if (kWidth < 0 || kHeight < 0 || kWidth > 255 || kHeight > 255 || width < 2 * kWidth + 1 ||
        height < 2 * kHeight + 1) {
        LOGE("Unsupport Radius: kWidth[%d] kHeight[%d]", kWidth, kHeight);
        return -995;
    }
    if (image == nullptr || stride < width) {
        LOGE("Error:Bad Parameter,please check it\n");
        return -995;
    }
    const int64_t copyBytes = static_cast<int64_t>(height) * stride;
    // Rounds up to a multiple of 16, for example 100 to 112, so an odd plane size does not leave
    // the counts at an odd offset.
    const int64_t countOffset = (copyBytes + 15) / 16 * 16;  // the counts are 16-bit
    const int64_t countBytes = (static_cast<int64_t>(width) + kBoxColSumPad) * 2;
    // Copy and counts share one block, so a single release covers both on every later exit.
    unsigned char* block = static_cast<unsigned char*>(FilterPoolAlloc(countOffset + countBytes, name));
    if (block == nullptr) {
        LOGE("%s safeNew ERROR!!!", name);
        return -1000;
    }
    // The image is rewritten in place. Matching against the original keeps freshly written values
    // from counting as matches and spreading further with each row.
    int err = memcpy_s(block, static_cast<size_t>(copyBytes), image, static_cast<size_t>(copyBytes));
    if (err != EOK) {
        FreeWithTag(block, name);
        LOGE("Function:%s, memcpy_s failed, err = %d\n", name, err);
        return -989;
    }
    uint16_t* counts = reinterpret_cast<uint16_t*>(block + countOffset);
    err = memset_s(counts, static_cast<size_t>(countBytes), 0, static_cast<size_t>(countBytes));
    if (err != EOK) {
        FreeWithTag(block, name);
        LOGE("Function:%s, memset_s failed, err = %d\n", name, err);
        return -989;
    }
    const unsigned char* copy = block;
    auto row = [stride](const unsigned char* plane, int y) { return plane + static_cast<int64_t>(y) * stride; };

    // Builds the cut window of row 0, rows 0 to kHeight, on zeroed counts.
    for (int y = 0; y <= kHeight; ++y) {
        UpdateMatchCounts(counts, row(copy, y), nullptr, width, value);
    }
    for (int y = 0; y < kHeight; ++y) {
        ErosionDilationRowOpt(image, copy, counts, kWidth, value, y, width, stride);
        UpdateMatchCounts(counts, row(copy, y + kHeight + 1), nullptr, width, value);
    }
    // Stops before row height - kHeight - 1, because the update after a row reads kHeight + 1 rows
    // below it.
    for (int y = kHeight; y < height - kHeight - 1; ++y) {
        SpreadRow(image + static_cast<int64_t>(y) * stride, row(copy, y), counts, kWidth, value, width, true);
        UpdateMatchCounts(counts, row(copy, y + kHeight + 1), row(copy, y - kHeight), width, value);
    }
    for (int y = height - kHeight - 1; y < height; ++y) {
        ErosionDilationRowOpt(image, copy, counts, kWidth, value, y, width, stride);
        // After the last row no window follows, so the counts are left as they are.
        if (y + 1 < height) {
            UpdateMatchCounts(counts, nullptr, row(copy, y - kHeight), width, value);
        }
    }
    FreeWithTag(block, name);
    return 0;
}
