/*
 * Halves an 8-bit plane in both directions while averaging 3x3 windows. Both public entry points
 * share one driver, which checks the arguments, copies the source for in-place calls and clears
 * the column sums. The row pass then slides a three-row window of column sums down the image two
 * rows at a time, in one run or in three bands with separate sums and output rows. A final pass
 * computes the last output rows through a small full-resolution scratch block, because the sliding
 * window would read past the image there. The two variants differ in vector step count, thread
 * pinning and log wording.
 */
#include "filter/box_ds2.h"

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "filter/box_filter.h"
#include "filter/filter_support.h"
#include "filter/running_sums.h"

namespace {

const char* const kDs2Name = "BoxFilter3x3Ds2U8";

// Whole vector steps of 16 source columns in the row pass.
int MainVectorSteps(int width, int radius)
{
    return (width - 2 * radius) / 16;
}

// Takes one step fewer than MainVectorSteps and leaves those 8 outputs to the scalar loop, which
// rounds the same way. Width 34 gives one step here.
int AltVectorSteps(int width, int radius)
{
    int span = width - 2 * radius;
    return span >= 32 ? span / 16 - 1 : 0;
}

// The two implementations differ only in these points.
struct Ds2Variant {
    bool alt;
    int (*vectorSteps)(int width, int radius);
    // Both tasks go to RunFilterBands; they do the same work and may differ only in whether they
    // pin their thread.
    MultiThreadTaskFunc poolTask;
    MultiThreadTaskFunc inlineTask;
};

const unsigned char* Row(const unsigned char* plane, int width, int y)
{
    return plane + static_cast<int64_t>(y) * width;
}

// cs += rows y + 2 and y + 3, cs -= rows y - 1 and y.
void MoveWindowTwoRows(uint16_t* cs, const unsigned char* src, int width, int y)
{
    // For y = 1 the window moves from rows 0 to 2 to rows 2 to 4: rows 3 and 4 enter, 0 and 1
    // leave. Row y + 3 must exist even after the last centre row, since the move follows each
    // output row.
    const unsigned char* a1 = Row(src, width, y + 2);
    const unsigned char* a2 = Row(src, width, y + 3);
    const unsigned char* b1 = Row(src, width, y - 1);
    const unsigned char* b2 = Row(src, width, y);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        uint8x16_t p1 = vld1q_u8(a1 + x);
        uint8x16_t p2 = vld1q_u8(a2 + x);
        uint8x16_t m1 = vld1q_u8(b1 + x);
        uint8x16_t m2 = vld1q_u8(b2 + x);
        // The difference may be negative and wrap in 16 bits; adding it to the sums wraps back, so
        // the result is exact.
        uint16x8_t dLo = vsubq_u16(vaddl_u8(vget_low_u8(p1), vget_low_u8(p2)), vaddl_u8(vget_low_u8(m1), vget_low_u8(m2)));
        uint16x8_t dHi =
            vsubq_u16(vaddl_u8(vget_high_u8(p1), vget_high_u8(p2)), vaddl_u8(vget_high_u8(m1), vget_high_u8(m2)));
        vst1q_u16(cs + x, vaddq_u16(vld1q_u16(cs + x), dLo));
        vst1q_u16(cs + x + 8, vaddq_u16(vld1q_u16(cs + x + 8), dHi));
    }
    for (; x < width; ++x) {
        cs[x] = static_cast<uint16_t>(cs[x] + a1[x] + a2[x] - b1[x] - b2[x]);
    }
}

void Ds2Rows(const unsigned char* src, unsigned char* dst, int width, int firstRow, int endRow, uint16_t* cs,
             int vectorSteps)
{
    const int outWidth = width / 2;
    DivisionByMultiplier nine;
    // NEON has no integer vector division, so the vector loop divides by 9 with a multiplier and a
    // shift.
    GetDivisionMultiplier(9, &nine.multiplier, &nine.shift);
    const uint16x8_t four = vdupq_n_u16(4);
    for (int y = firstRow; y < endRow; y += 2) {
        unsigned char* out = dst + static_cast<int64_t>((y - 1) / 2) * outWidth;
        int j = 0;
        for (int step = 0; step < vectorSteps; ++step, j += 8) {
            uint16x8x2_t pairs = vld2q_u16(cs + 2 * j);     // cs[2j + 2k], cs[2j + 2k + 1]
            // Loading two entries further on puts the third column of each window in val[0];
            // val[1] is not needed.
            uint16x8x2_t next = vld2q_u16(cs + 2 * j + 2);  // cs[2j + 2k + 2]
            uint16x8_t sum = vaddq_u16(vaddq_u16(pairs.val[0], pairs.val[1]), vaddq_u16(next.val[0], four));
            uint32x4_t lo = DivideLanes(vmovl_u16(vget_low_u16(sum)), nine);
            uint32x4_t hi = DivideLanes(vmovl_u16(vget_high_u16(sum)), nine);
            vst1_u8(out + j, vqmovn_u16(vcombine_u16(vqmovn_u32(lo), vqmovn_u32(hi))));
        }
        // Continues at the j where the vector loop stopped, for windows with all three columns
        // inside the image.
        for (; 2 * j + 1 <= width - 2; ++j) {
            out[j] = static_cast<unsigned char>((cs[2 * j] + cs[2 * j + 1] + cs[2 * j + 2] + 4) / 9);
        }
        // With an even width the last centre is column width - 1, so its window has two columns
        // and six samples. With an odd width the last centre is width - 2 and the loop above has
        // already written it.
        if (width % 2 == 0) {
            out[outWidth - 1] = static_cast<unsigned char>((cs[width - 2] + cs[width - 1] + 3) / 6);
        }
        MoveWindowTwoRows(cs, src, width, y);
    }
}

// The sums must be zero on entry, because the three rows are added to whatever they hold.
void Ds2BandBody(const Ds2BandArgs* a, int vectorSteps)
{
    for (int y = a->firstRow - 1; y <= a->firstRow + 1; ++y) {
        UpdateColSums(a->colSums, Row(a->src, a->width, y), nullptr, a->width);
    }
    Ds2Rows(a->src, a->dst, a->width, a->firstRow, a->endRow, a->colSums, vectorSteps);
}

template <bool kAlt, bool kPin>
void Ds2Task(void* args, int)
{
    const Ds2BandArgs* a = static_cast<const Ds2BandArgs*>(args);
    if (kPin) {
        (void)SetThreadAffinity(FilterThreadId(), kAffinityBigCores);
    }
    Ds2BandBody(a, kAlt ? AltVectorSteps(a->width, a->radius) : MainVectorSteps(a->width, a->radius));
}

// Full-resolution clipped 3x3 means of rows s0 to H - 1 into t, then every second sample of
// the odd rows into the output rows s0 / 2 to H / 2 - 1.
void Ds2BottomRows(const unsigned char* src, unsigned char* dst, unsigned char* t, int s0, int height, int width)
{
    auto at = [src, width](int y, int x) { return static_cast<int>(src[static_cast<int64_t>(y) * width + x]); };
    // The scratch rows start at image row s0, and their windows have three rows; the side columns
    // lose one column and average six samples.
    for (int y = s0; y <= height - 2; ++y) {
        unsigned char* row = t + static_cast<int64_t>(y - s0) * width;
        auto col = [&](int x) { return at(y - 1, x) + at(y, x) + at(y + 1, x); };
        row[0] = static_cast<unsigned char>((col(0) + col(1) + 3) / 6);
        for (int x = 1; x <= width - 2; ++x) {
            row[x] = static_cast<unsigned char>((col(x - 1) + col(x) + col(x + 1) + 4) / 9);
        }
        row[width - 1] = static_cast<unsigned char>((col(width - 2) + col(width - 1) + 3) / 6);
    }
    {
        // The last image row has no row below it, so its windows hold six samples, or four in the
        // corners. An odd height never samples this row for output.
        const int y = height - 1;
        unsigned char* row = t + static_cast<int64_t>(y - s0) * width;
        auto col = [&](int x) { return at(y - 1, x) + at(y, x); };
        row[0] = static_cast<unsigned char>((col(0) + col(1) + 2) >> 2);
        for (int x = 1; x <= width - 2; ++x) {
            row[x] = static_cast<unsigned char>((col(x - 1) + col(x) + col(x + 1) + 3) / 6);
        }
        row[width - 1] = static_cast<unsigned char>((col(width - 2) + col(width - 1) + 2) >> 2);
    }
    if (width < 2) {
        return;
    }
    const int outWidth = width / 2;
    for (int i = s0 / 2; i < height / 2; ++i) {
        // s0 is odd, so the first i maps to scratch row 0: s0 = 7 gives i = 3 and 2 * 3 + 1 - 7 =
        // 0.
        const unsigned char* in = t + static_cast<int64_t>(2 * i + 1 - s0) * width;
        unsigned char* out = dst + static_cast<int64_t>(i) * outWidth;
        for (int j = 0; j < outWidth; ++j) {
            out[j] = in[2 * j + 1];
        }
    }
}

int Ds2Run(const unsigned char* pSrc, unsigned char* pDst, int width, int height, int radius, int sampleRate,
           uint16_t* buffer, const Ds2Variant& v)
{
    const char* name = kDs2Name;
    if (sampleRate != 2) {
        if (v.alt) {
            FILTER_LOGI(name, "sampleRate unequal than 2 is not supportted yet.");
        } else {
            FILTER_LOGI(name, "sample_rate unequal than 2 is not supportted yet.");
        }
        return -995;
    }
    // The window arithmetic holds for radius 1 on images of at least 2 x 4.
    if (radius < 0 || pSrc == nullptr || pDst == nullptr || width < 0 || height < 0 || radius != 1 ||
        width < kDs2MinWidth || height < kDs2MinHeight) {
        FILTER_LOGE(name, "Error:Bad Parameter,please check it\n");
        return -995;
    }
    if (buffer == nullptr) {
        FILTER_LOGE(name, "Error:malloc failed ,size = %u KB", static_cast<unsigned>((static_cast<int64_t>(width) + 8) >> 9));
        return -995;
    }
    const unsigned char* src = pSrc;
    void* copy = nullptr;
    // In place, output row 0 would overwrite source row 0 before the window move subtracts it from
    // the sums, so the passes read a private copy. Only equal pointers are detected; otherwise the
    // planes must not overlap.
    if (pSrc == pDst) {
        FILTER_LOGI(name, "Notation: pSrc == pDst.");
        const int64_t bytes = static_cast<int64_t>(width) * height;
        int err = 0;
        int ret = FilterPrivateCopy(pSrc, bytes, name, &copy, &err);
        if (ret == -1000) {
            FILTER_LOGE(name, "Error:malloc failed, size=%u KB", static_cast<unsigned>(bytes / 1024));
            return -1000;
        }
        if (ret != 0) {
            if (v.alt) {
                FILTER_LOGE(name, "Function:%s,memcpy_s failed, err = %d\n", name, err);
            } else {
                FILTER_LOGE(name, "Function:%s, memcpy_s failed, err = %d\n", name, err);
            }
            return -989;
        }
        src = static_cast<const unsigned char*>(copy);
    }
    const int64_t rowLength = static_cast<int64_t>(width) + 8;
    // Three rows of width + 8 entries, two bytes each; all are cleared even when only the first is
    // used.
    const int64_t bufferBytes = kDs2BandNum * rowLength * 2;
    int err = memset_s(buffer, static_cast<size_t>(bufferBytes), 0, static_cast<size_t>(bufferBytes));
    if (err != EOK) {
        FILTER_LOGE(name, "Function:%s, memset_s failed, err = %d\n", name, err);
        FreeWithTag(copy, name);
        return -989;
    }

    const int r = radius;
    if (width >= kDs2BandMinSide && height >= kDs2BandMinSide) {
        // An even n keeps every band's first row odd. Height 1004 gives 999 / 3 = 333, cut to 332,
        // so the bands start at rows 1, 333 and 665 and end before 332, 664 and 1000. An odd n
        // would start the second band on an even row and shift its centres.
        int n = (height - 2 * r - 3) / 3;
        n -= n % 2;
        const int firsts[kDs2BandNum] = {1, n + 1, 2 * n + 1};
        const int ends[kDs2BandNum] = {n, 2 * n, height - 2 * r - 2};
        Ds2BandArgs args[kDs2BandNum];
        void* argList[kDs2BandNum];
        for (int k = 0; k < kDs2BandNum; ++k) {
            // The records live on this stack frame, so the bands must be finished before it is
            // left. Each band has its own column sums and writes its own output rows.
            args[k] = Ds2BandArgs{src, pDst, width, height, firsts[k], ends[k], r, buffer + k * rowLength};
            argList[k] = &args[k];
        }
        RunFilterBands(v.poolTask, v.inlineTask, argList, kDs2BandNum);
    } else {
        for (int y = 0; y <= 2; ++y) {
            UpdateColSums(buffer, Row(src, width, y), nullptr, width);
        }
        // The end row height - 4 keeps the window move inside the image: the last centre is at
        // most height - 5, so row height - 2 is the furthest read.
        Ds2Rows(src, pDst, width, 1, height - 2 * r - 2, buffer, v.vectorSteps(width, r));
    }

    // First odd row left to the bottom pass. Height 11 gives 7, right after the last centre row 5.
    // Height 10 gives 5, which the row pass has also done, and the bottom pass writes the same
    // values again. Height 4 gives 1, so the bottom pass makes the whole output.
    const int s0 = (height - 2 * r - 3) / 2 * 2 + 1;
    const int64_t tBytes = static_cast<int64_t>(width) * (height - s0);
    unsigned char* t = static_cast<unsigned char*>(FilterPoolAlloc(tBytes, name));
    // The row pass has already run, so a failure here can leave pDst partly written.
    if (t == nullptr) {
        FILTER_LOGE(name, "allocate buffer is failed. size:%lu", static_cast<unsigned long>(tBytes));
        FreeWithTag(copy, name);
        return -1000;
    }
    Ds2BottomRows(src, pDst, t, s0, height, width);
    FreeWithTag(t, name);
    FreeWithTag(copy, name);
    return 0;
}

// The main variant uses one unpinned task for both roles; the alternative pins only in its pool
// task.
const Ds2Variant kMainVariant = {false, MainVectorSteps, Ds2Task<false, false>, Ds2Task<false, false>};
const Ds2Variant kAltVariant = {true, AltVectorSteps, Ds2Task<true, true>, Ds2Task<true, false>};

}  // namespace

// radius only sets the number of vector steps; the window is three rows and columns whatever its
// value. Source rows up to three below the last centre row must exist.
void BoxFilter3x3Ds2U8Rows(const unsigned char* src, unsigned char* dst, int width, int firstRow, int endRow,
                           int radius, uint16_t* colSums)
{
    Ds2Rows(src, dst, width, firstRow, endRow, colSums, MainVectorSteps(width, radius));
}

void BoxFilter3x3Ds2U8Task(void* args, int taskIndex)
{
    Ds2Task<false, false>(args, taskIndex);
}

int BoxFilter3x3Ds2U8(const unsigned char* pSrc, unsigned char* pDst, int width, int height, int radius,
                      int sampleRate, uint16_t* buffer)
{
    return Ds2Run(pSrc, pDst, width, height, radius, sampleRate, buffer, kMainVariant);
}

int BoxFilter3x3Ds2U8Alt(const unsigned char* pSrc, unsigned char* pDst, int width, int height, int radius,
                         int sampleRate, uint16_t* buffer)
{
    return Ds2Run(pSrc, pDst, width, height, radius, sampleRate, buffer, kAltVariant);
}
