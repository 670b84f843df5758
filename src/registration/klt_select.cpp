/*
 * Picks corner features block by block from an image. The image is copied, optionally smoothed,
 * and turned into three planes of gradient products, which are box-averaged over the feature
 * window. Up to four bands of block rows are then searched in parallel; each band only reads the
 * averaged planes and writes to its own mask, scores and candidate list. Afterwards the calling
 * thread joins the lists in band order, so the result does not depend on thread timing, and the
 * slots left over are marked empty. The order of the averaging steps matters because they reuse
 * the product planes as output.
 */
#include "registration/klt_select.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/neon.h"
#include "common/securec.h"
#include "common/thread/worker_pool.h"
#include "filter/box_filter.h"
#include "filter/filter_support.h"

namespace {

constexpr int kProductBands = 4;
constexpr int kSearchBands = 4;
constexpr int kCandidateInts = 3;  // x, y, score
constexpr int kWorkPlanes = 4;

// Odd and at least 3.
int FixWindowSide(int v)
{
    // Setting the lowest bit turns an even side into the next odd one, so the window has a centre
    // pixel: 4 becomes 5, 7 stays 7, and 0 becomes 1 and then 3.
    return v < 0 ? 3 : std::max(v | 1, 3);
}

void* PoolAlloc(int64_t bytes, const char* tag)
{
    if (bytes < 1 || bytes > INT_MAX) {
        return nullptr;
    }
    return MallocWithTag(static_cast<int>(bytes), tag);
}

void SetSlot(KLTFeature* f, float x, float y, int32_t val)
{
    f->x = x;
    f->y = y;
    f->val = val;
}

void MarkAllEmpty(KLTFeatureList* features, int from)
{
    // Writes through each slot pointer, so every entry below nFeatures must point to a feature. A
    // list with no slots is left alone.
    for (int i = std::max(from, 0); i < features->nFeatures; ++i) {
        SetSlot(features->feature[i], -1.0f, -1.0f, kKltEmpty);
    }
}

// Blocks of the selection's work memory, all under one tag.
struct SelectWork {
    // All pointers start as null so that ReleaseWork never sees an unset one when ObtainWork
    // succeeds only in part.
    unsigned char* copy = nullptr;
    int32_t* colSums = nullptr;
    int32_t* lists[kSearchBands] = {};
    unsigned char* masks[kSearchBands] = {};
    int16_t* scores[kSearchBands] = {};
};

void ReleaseWork(SelectWork* work, const char* tag)
{
    FreeWithTag(work->copy, tag);
    FreeWithTag(work->colSums, tag);
    for (int k = 0; k < kSearchBands; ++k) {
        FreeWithTag(work->lists[k], tag);
        FreeWithTag(work->masks[k], tag);
        FreeWithTag(work->scores[k], tag);
    }
}

bool ObtainWork(SelectWork* work, int w, int h, int64_t capacity, int bw, int bh, const char* tag)
{
    const int64_t block = static_cast<int64_t>(bw) * bh;
    work->copy = static_cast<unsigned char*>(PoolAlloc(static_cast<int64_t>(w) * (static_cast<int64_t>(h) + 1), tag));
    work->colSums = static_cast<int32_t*>(PoolAlloc(kBoxBandNum * (static_cast<int64_t>(w) + kBoxColSumPad) * 4, tag));
    // A failure does not stop the remaining requests; it only clears `complete`. The caller must
    // therefore call ReleaseWork after a false return as well.
    bool complete = work->copy != nullptr && work->colSums != nullptr;
    for (int k = 0; k < kSearchBands; ++k) {
        // Each band's list has room for the whole grid's candidates, not just a quarter of them.
        // An oversized capacity is refused by PoolAlloc, since the byte count is formed in 64
        // bits.
        work->lists[k] = static_cast<int32_t*>(PoolAlloc(capacity * kCandidateInts * 4, tag));
        work->masks[k] = static_cast<unsigned char*>(PoolAlloc(block, tag));
        work->scores[k] = static_cast<int16_t*>(PoolAlloc(block * 2, tag));
        complete = complete && work->lists[k] != nullptr && work->masks[k] != nullptr && work->scores[k] != nullptr;
    }
    return complete;
}

int ClearRow(int16_t* row, int w)
{
    const size_t bytes = static_cast<size_t>(w) * sizeof(int16_t);
    return memset_s(row, bytes, 0, bytes);
}

// The expression equals 2 * (min(a, c) - |b|), a cheap lower bound for twice the smaller
// eigenvalue of the matrix (a b; b c), with no square root. For a = 900, c = 400, b = 100 it gives
// 1300 - 200 - 500 = 600, which is 2 * (400 - 100). A straight edge along an axis has a or c near
// 0 and so scores low.
int16_t ScoreAt(const SelectBand* band, ptrdiff_t at)
{
    const int a = band->gxx[at];
    const int b = band->gxy[at];
    const int c = band->gyy[at];
    return static_cast<int16_t>(a + c - 2 * std::abs(b) - std::abs(a - c));
}

// Searches one block; returns false once the band's list is full.
bool SearchBlock(SelectBand* band, int x0, int y0)
{
    const int bw = band->blockWidth;
    const int bh = band->blockHeight;
    // Samples are taken on every second pixel at least, on both axes, so coordinates relative to
    // the block origin are multiples of `step`.
    const int step = 2 * std::max(band->sampleSpacing, 1);
    const size_t blockBytes = static_cast<size_t>(bw) * bh;
    // Mask and scores hold one block at a time and are cleared for each. Spacing is therefore kept
    // within a block only: features in neighbouring blocks may be closer than minDistance.
    int err = memset_s(band->mask, blockBytes, 0, blockBytes);
    if (err != EOK) {
        LOGE("Function:%s, memset_s failed, err = %d\n", "CalFeatureCaller", err);
    }
    err = memset_s(band->score, blockBytes * 2, 0, blockBytes * 2);
    if (err != EOK) {
        LOGE("Function:%s, memset_s failed, err = %d\n", "CalFeatureCaller", err);
    }
    const int d = band->minDistance;
    // Each pass adds at most one feature, the best sample still unmasked, so a block gives up to
    // fnumBlock features in order of falling score.
    for (int pass = 0; pass < band->fnumBlock; ++pass) {
        // Starting at the threshold with a strict comparison means a score must exceed
        // minEigenvalue, and among equal scores the first in row order wins.
        int best = band->minEigenvalue;
        int bestX = -1;
        int bestY = -1;
        for (int by = 0; by < bh; by += step) {
            const ptrdiff_t rowAt = static_cast<ptrdiff_t>(y0 + by) * band->width + x0;
            int16_t* scoreRow = band->score + static_cast<ptrdiff_t>(by) * bw;
            const unsigned char* maskRow = band->mask + static_cast<ptrdiff_t>(by) * bw;
            for (int bx = 0; bx < bw; bx += step) {
                int s;
                // The first pass computes the scores and stores them; later passes only reread
                // them and skip masked samples. The mask is still empty in the first pass, so it
                // is not consulted there.
                if (pass == 0) {
                    scoreRow[bx] = ScoreAt(band, rowAt + bx);
                    s = scoreRow[bx];
                } else if (maskRow[bx] != 0) {
                    continue;
                } else {
                    s = scoreRow[bx];
                }
                if (s > best) {
                    best = s;
                    bestX = bx;
                    bestY = by;
                }
            }
        }
        if (bestX < 0) {
            return true;  // the later passes see the same scores
        }
        if (band->found >= band->capacity) {
            return false;
        }
        int32_t* c = band->candidates + static_cast<ptrdiff_t>(band->found) * kCandidateInts;
        c[0] = x0 + bestX;
        c[1] = y0 + bestY;
        c[2] = best;
        band->found += 1;
        // The masked square is half open and clipped to the block. With d = 10 and a pick at
        // column 20, columns 10 to 29 are blocked and column 30 is free again. The sums are 64-bit
        // so that a very large distance cannot overflow.
        const int64_t rowEnd = std::min<int64_t>(static_cast<int64_t>(bestY) + d, bh);
        const int64_t colEnd = std::min<int64_t>(static_cast<int64_t>(bestX) + d, bw);
        for (int64_t my = std::max<int64_t>(static_cast<int64_t>(bestY) - d, 0); my < rowEnd; ++my) {
            for (int64_t mx = std::max<int64_t>(static_cast<int64_t>(bestX) - d, 0); mx < colEnd; ++mx) {
                band->mask[my * bw + mx] = 1;
            }
        }
    }
    return true;
}

void SearchBand(SelectBand* band)
{
    band->found = 0;
    if (band->firstRow > band->lastRow || band->blockWidth < 1 || band->blockHeight < 1) {
        return;
    }
    // Last column at which a block may start, leaving the same margin on the right as on the left.
    // With width 640, margin 20 and blocks of 50 it is 570, and that block ends at 620.
    const int lastColumn = band->width - band->x0 - band->blockWidth;
    // lastRow is the last permitted block origin, not the last pixel row; a block starting there
    // still reaches blockHeight rows down.
    for (int y0 = band->firstRow; y0 <= band->lastRow; y0 += band->blockHeight) {
        for (int x0 = band->x0; x0 <= lastColumn; x0 += band->blockWidth) {
            if (!SearchBlock(band, x0, y0)) {
                return;
            }
        }
    }
}

void CalFeatureInline(void* band, int)
{
    SearchBand(static_cast<SelectBand*>(band));
}

void GradientProducts(const GradientProductTask* task)
{
    const int w = task->width;
    // Each row reads the one above and the one below, so the range must stay within 1 .. height -
    // 2. Bands write only their own rows.
    for (int y = task->firstRow; y < task->endRow; ++y) {
        const ptrdiff_t at = static_cast<ptrdiff_t>(y) * w;
        GradientProductRow(task->image + at - w, task->image + at, task->image + at + w, w, task->gxx + at,
                           task->gxy + at, task->gyy + at);
    }
}

void GradientProductInline(void* task, int)
{
    GradientProducts(static_cast<const GradientProductTask*>(task));
}

inline void ProductScalar(const unsigned char* a, const unsigned char* m, const unsigned char* b, int x, int16_t* gxx,
                          int16_t* gxy, int16_t* gyy)
{
    const int vx = a[x + 1] + b[x + 1] + 2 * (m[x + 1] - m[x - 1]) - a[x - 1] - b[x - 1];
    const int vy = b[x - 1] + b[x + 1] + 2 * (b[x] - a[x]) - a[x - 1] - a[x + 1];
    // The scaled shift is the same as (vx + 2) >> 2, a rounded division by 4, which matches the
    // rounding shift in Products8. A full step gives vx = 1020 and 255 after the division, which
    // is clamped to 127. Without the clamp 255 * 255 = 65025 would not fit int16; with it a
    // product is at most 128 * 128 = 16384.
    const int gx = std::min(std::max((vx * 16384 + 32768) >> 16, -128), 127);
    const int gy = std::min(std::max((vy * 16384 + 32768) >> 16, -128), 127);
    gxx[x] = static_cast<int16_t>(gx * gx);
    gxy[x] = static_cast<int16_t>(gx * gy);
    gyy[x] = static_cast<int16_t>(gy * gy);
}

void ClearEdgeColumns(int width, int16_t* gxx, int16_t* gxy, int16_t* gyy)
{
    if (width < 1) {
        return;
    }
    // The box means also read the edge columns, which the row loops never write, so they are set
    // to 0 here. For a width of 1 both lines clear the same sample.
    gxx[0] = gxy[0] = gyy[0] = 0;
    gxx[width - 1] = gxy[width - 1] = gyy[width - 1] = 0;
}

// 16-bit lanes of the 16 bytes at p.
inline void Widen(const unsigned char* p, int16x8_t* lo, int16x8_t* hi)
{
    const uint8x16_t v = vld1q_u8(p);
    *lo = vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(v)));
    *hi = vreinterpretq_s16_u16(vmovl_u8(vget_high_u8(v)));
}

inline void Products8(int16x8_t vx, int16x8_t vy, int16_t* gxx, int16_t* gxy, int16_t* gyy)
{
    const int16x8_t lo = vdupq_n_s16(-128);
    const int16x8_t hi = vdupq_n_s16(127);
    const int16x8_t gx = vminq_s16(vmaxq_s16(vrshrq_n_s16(vx, 2), lo), hi);  // (v + 2) >> 2
    const int16x8_t gy = vminq_s16(vmaxq_s16(vrshrq_n_s16(vy, 2), lo), hi);
    // vmulq_s16 keeps only the low 16 bits, so the clamp above must come first.
    vst1q_s16(gxx, vmulq_s16(gx, gx));
    vst1q_s16(gxy, vmulq_s16(gx, gy));
    vst1q_s16(gyy, vmulq_s16(gy, gy));
}

}  // namespace

void GradientProductRowScalar(const unsigned char* above, const unsigned char* row, const unsigned char* below,
                              int width, int16_t* gxx, int16_t* gxy, int16_t* gyy)
{
    for (int x = 1; x < width - 1; ++x) {
        ProductScalar(above, row, below, x, gxx, gxy, gyy);
    }
    ClearEdgeColumns(width, gxx, gxy, gyy);
}

void GradientProductRow(const unsigned char* above, const unsigned char* row, const unsigned char* below, int width,
                        int16_t* gxx, int16_t* gxy, int16_t* gyy)
{
    int x = 1;
    // Columns x .. x + 15 read x - 1 .. x + 16.
    for (; x + 16 <= width - 1; x += 16) {
        int16x8_t aL0, aL1, aR0, aR1, mL0, mL1, mR0, mR1, bL0, bL1, bR0, bR1, aC0, aC1, bC0, bC1;
        Widen(above + x - 1, &aL0, &aL1);
        Widen(above + x, &aC0, &aC1);
        Widen(above + x + 1, &aR0, &aR1);
        Widen(row + x - 1, &mL0, &mL1);
        Widen(row + x + 1, &mR0, &mR1);
        Widen(below + x - 1, &bL0, &bL1);
        Widen(below + x, &bC0, &bC1);
        Widen(below + x + 1, &bR0, &bR1);
        const int16x8_t vx0 =
            vsubq_s16(vaddq_s16(vaddq_s16(aR0, bR0), vshlq_n_s16(vsubq_s16(mR0, mL0), 1)), vaddq_s16(aL0, bL0));
        const int16x8_t vx1 =
            vsubq_s16(vaddq_s16(vaddq_s16(aR1, bR1), vshlq_n_s16(vsubq_s16(mR1, mL1), 1)), vaddq_s16(aL1, bL1));
        const int16x8_t vy0 =
            vsubq_s16(vaddq_s16(vaddq_s16(bL0, bR0), vshlq_n_s16(vsubq_s16(bC0, aC0), 1)), vaddq_s16(aL0, aR0));
        const int16x8_t vy1 =
            vsubq_s16(vaddq_s16(vaddq_s16(bL1, bR1), vshlq_n_s16(vsubq_s16(bC1, aC1), 1)), vaddq_s16(aL1, aR1));
        Products8(vx0, vy0, gxx + x, gxy + x, gyy + x);
        Products8(vx1, vy1, gxx + x + 8, gxy + x + 8, gyy + x + 8);
    }
    for (; x < width - 1; ++x) {
        ProductScalar(above, row, below, x, gxx, gxy, gyy);
    }
    ClearEdgeColumns(width, gxx, gxy, gyy);
}

void GradientProductWorker(void* task, int)
{
    (void)SetThreadAffinity(FilterThreadId(), kAffinityBigCores);
    GradientProducts(static_cast<const GradientProductTask*>(task));
}

void SelectFeaturesGradParallel(const unsigned char* image, int width, int height, int16_t* gxx, int16_t* gxy,
                                int16_t* gyy)
{
    // Splits the inner rows into four bands, the last taking the remainder. For height 480, b =
    // 119 and the bands start at rows 1, 120, 239 and 358, the last one ending before 479. Below
    // height 6, b is 0 and the last band does all inner rows. Rows 0 and height - 1 are not
    // written; the caller has to clear them.
    const int b = (height - 2) / 4;
    GradientProductTask tasks[kProductBands];
    void* args[kProductBands];
    for (int k = 0; k < kProductBands; ++k) {
        const int first = 1 + k * b;
        const int end = (k == kProductBands - 1) ? height - 1 : first + b;
        tasks[k] = GradientProductTask{image, width, first, end, gxx, gxy, gyy};
        args[k] = &tasks[k];
    }
    RunFilterBands(GradientProductWorker, GradientProductInline, args, kProductBands);
}

void CalFeatureCaller(void* band, int)
{
    (void)SetThreadAffinity(FilterThreadId(), kAffinityBigCores);
    SearchBand(static_cast<SelectBand*>(band));
}

// Runs a band on the calling thread without touching its affinity.
void CalFeatureBand(SelectBand* band)
{
    SearchBand(band);
}

int KltSelectGoodFeaturesCore(KLTTrackingContext* context, const unsigned char* image, int16_t* imgTmp, int stride,
                              int width, int height, KLTFeatureList* features)
{
    const char* tag = "KltSelectGoodFeaturesCore";
    if (context == nullptr || image == nullptr || imgTmp == nullptr || features == nullptr ||
        (features->nFeatures > 0 && features->feature == nullptr) || width < 1 || height < 1 || stride < width) {
        LOGE("invalid input");
        return -995;
    }
    // The corrected window sides are written back, so the context keeps them even if a later step
    // fails.
    context->windowWidth = FixWindowSide(context->windowWidth);
    context->windowHeight = FixWindowSide(context->windowHeight);
    const int hw = context->windowWidth / 2;
    const int hh = context->windowHeight / 2;
    // The margin is at least half a window, so a feature's window does not cross the image edge
    // even with a small border setting.
    const int x0 = std::max(context->borderX, hw);
    const int y0 = std::max(context->borderY, hh);
    const int w = width;
    const int h = height;

    // A grid without a block (blocks below one pixel, or none fitting the image) selects nothing.
    if (context->divnum_x < 1 || context->divnum_y < 1 || context->fnum_block < 1) {
        MarkAllEmpty(features, 0);
        return 0;
    }
    // The block size comes from the border setting, while the search starts at x0, which may be
    // larger; then fewer than divnum_x blocks fit in a row. With w = 640, borderX = 20 and
    // divnum_x = 12 a block is 600 / 12 = 50 wide.
    const int64_t bw64 = (static_cast<int64_t>(w) - 2 * static_cast<int64_t>(context->borderX)) / context->divnum_x;
    const int64_t bh64 = (static_cast<int64_t>(h) - 2 * static_cast<int64_t>(context->borderY)) / context->divnum_y;
    // At least one block must fit between the margins on both axes. This also keeps the block row
    // count further down from going negative.
    if (bw64 < 1 || bh64 < 1 || static_cast<int64_t>(x0) + bw64 > static_cast<int64_t>(w) - x0 ||
        static_cast<int64_t>(y0) + bh64 > static_cast<int64_t>(h) - y0) {
        MarkAllEmpty(features, 0);
        return 0;
    }
    const int bw = static_cast<int>(bw64);
    const int bh = static_cast<int>(bh64);
    // Above INT_MAX the candidate lists cannot be had anyway.
    const int64_t slots = std::min<int64_t>(
        std::min<int64_t>(static_cast<int64_t>(context->divnum_x) * context->divnum_y, INT_MAX) * context->fnum_block,
        INT_MAX);

    SelectWork work;
    if (!ObtainWork(&work, w, h, slots, bw, bh, tag)) {
        LOGE("MALLOC failed!");
        ReleaseWork(&work, tag);
        return -1000;
    }
    const int capacity = static_cast<int>(slots);
    // The copy drops the row padding and lets the smoothing below work in place without changing
    // the caller's image.
    for (int y = 0; y < h; ++y) {
        int err = memcpy_s(work.copy + static_cast<ptrdiff_t>(y) * w, static_cast<size_t>(w),
                           image + static_cast<ptrdiff_t>(y) * stride, static_cast<size_t>(w));
        if (err != EOK) {
            LOGE("securec function failed, err = %d\n", err);
            ReleaseWork(&work, tag);
            return -989;
        }
    }
    int ret = 0;
    if (context->pre_smooth_rad >= 1) {
        ret = BoxFilteringUint8(work.copy, work.copy, w, h, context->pre_smooth_rad);
        if (ret != 0) {
            LOGE("execv failed!");
            ReleaseWork(&work, tag);
            return ret;
        }
    }

    // imgTmp must hold four planes of w * h int16 samples. The first three receive the xx, xy and
    // yy products, the fourth is spare for the averaging.
    const ptrdiff_t planeSize = static_cast<ptrdiff_t>(w) * h;
    int16_t* planes[kWorkPlanes];
    for (int k = 0; k < kWorkPlanes; ++k) {
        planes[k] = imgTmp + k * planeSize;
    }
    // The product step never writes the first and last row, and imgTmp may hold old data there,
    // which the box means would otherwise pick up.
    for (int k = 0; k < 3; ++k) {
        const int errFirst = ClearRow(planes[k], w);
        const int errLast = errFirst == EOK ? ClearRow(planes[k] + static_cast<ptrdiff_t>(h - 1) * w, w) : errFirst;
        if (errLast != EOK) {
            LOGE("securec function failed, err = %d\n", errLast);
            ReleaseWork(&work, tag);
            return -989;
        }
    }
    SelectFeaturesGradParallel(work.copy, w, h, planes[0], planes[1], planes[2]);
    auto u16 = [](int16_t* p) { return reinterpret_cast<uint16_t*>(p); };
    // Each mean goes into a plane whose contents are no longer needed: xx from 0 to 3, then xy
    // from 1 to 0, then yy from 2 to 1. Any other order would overwrite products not yet averaged.
    // The squares lie in 0 .. 16384 and read the same as unsigned; xy can be negative and needs
    // the signed filter.
    ret = BoxFilteringU16(u16(planes[0]), u16(planes[3]), w, h, hw, work.colSums);
    if (ret == 0) {
        ret = BoxFilteringS16(planes[1], planes[0], w, h, hw, work.colSums);
    }
    if (ret == 0) {
        ret = BoxFilteringU16(u16(planes[2]), u16(planes[1]), w, h, hw, work.colSums);
    }
    if (ret != 0) {
        LOGE("execv failed!");
        ReleaseWork(&work, tag);
        return ret;
    }

    // This figure only decides the split. With h = 480, y0 = 20 and bh = 44 it is 397 / 44 = 9, so
    // there are four parts of 2 * 44 = 88 rows. The last part runs on to the final origin 480 - 20
    // - 44 = 416 and takes four block rows, so all ten are searched.
    const int nBlockRows = static_cast<int>((static_cast<int64_t>(h) + 1 - bh - 2 * static_cast<int64_t>(y0)) / bh);
    const int parts = nBlockRows > 4 ? kSearchBands : 1;
    const int rowsPerPart = (nBlockRows / parts) * bh;
    SelectBand bands[kSearchBands];
    void* args[kSearchBands];
    for (int j = 0; j < parts; ++j) {
        const int first = y0 + j * rowsPerPart;
        // Ending one row before the next band's first origin keeps a block row from being searched
        // twice.
        const int last = (j == parts - 1) ? h - y0 - bh : first + rowsPerPart - 1;
        // The averaged planes are passed as xx, xy, yy, which after the reuse above are planes 3,
        // 0 and 1. Spacing 1 makes the search sample every second pixel.
        bands[j] = SelectBand{y0, x0, bw, bh, h, w, planes[3], planes[0], planes[1], first, last, 1,
                              context->fnum_block, context->min_eigenvalue, context->minFeatureDistance,
                              work.masks[j], work.scores[j], 0, work.lists[j], capacity};
        args[j] = &bands[j];
    }
    RunFilterBands(CalFeatureCaller, CalFeatureInline, args, parts);

    int written = 0;
    // When more candidates exist than slots, those of the later blocks are dropped, whatever their
    // score.
    const int limit = std::min(capacity, features->nFeatures);
    for (int j = 0; j < parts && written < limit; ++j) {
        for (int i = 0; i < bands[j].found && written < limit; ++i) {
            const int32_t* c = bands[j].candidates + static_cast<ptrdiff_t>(i) * kCandidateInts;
            SetSlot(features->feature[written], static_cast<float>(c[0]), static_cast<float>(c[1]), c[2]);
            ++written;
        }
    }
    MarkAllEmpty(features, written);
    ReleaseWork(&work, tag);
    return 0;
}

int KltSelectGoodFeatures(KLTTrackingContext* context, const unsigned char* image, int16_t* imgTmp, int stride,
                          int width, int height, KLTFeatureList* features)
{
    ALGO_LOGD("Entering.");
    int ret = KltSelectGoodFeaturesCore(context, image, imgTmp, stride, width, height, features);
    if (ret != 0) {
        LOGE("ERROR: %s failed in %s line %d,error code:%d !\n", "KltSelectGoodFeaturesCore", __FUNCTION__, __LINE__,
             ret);
    } else {
        // The list is counted only on success, because after -995 it may be null.
        LOGI("%d features detected\n", CountTrackedFeatures(features));
    }
    ALGO_LOGD("Leaving .");
    return ret;
}
