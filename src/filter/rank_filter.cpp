/*
 * Computes small-window order statistics on 8-bit planes, with no state kept between calls. The
 * median runs along the rows into the caller's work plane, then down the columns into dst. The
 * maximum and minimum entries check their arguments and share one brute-force template that needs
 * an untouched source, so the in-place maximum filters into a pool block and copies the rows back.
 */
#include "filter/rank_filter.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "filter/filter_support.h"

namespace {

// Clamps w between the smaller and the larger of u and v: for 9, 2, 5 the inner max gives 5 and
// min(9, 5) keeps it.
inline unsigned char Median3(unsigned char u, unsigned char v, unsigned char w)
{
    return std::min(std::max(u, v), std::max(std::min(u, v), w));
}

// Since r is at least 0, the size tests also refuse empty planes; they guarantee one full window,
// so r = 2 needs 5 x 5 samples.
bool RankArgsValid(const void* src, const void* dst, int width, int height, int stride, int r)
{
    return src != nullptr && dst != nullptr && r >= 0 && stride >= width && width >= 2 * r + 1 &&
           height >= 2 * r + 1;
}

// The window extreme (max or min) of every output whose window lies inside, then the border band.
template <bool kMax>
void RankCore(const unsigned char* src, unsigned char* dst, int width, int height, int stride, int r)
{
    const int64_t s = stride;
    for (int y = r; y < height - r; ++y) {
        for (int x = r; x < width - r; ++x) {
            // The centre lies in its own window, so it is a valid start for either extreme. src
            // must not be dst, or later windows would read results instead of samples.
            unsigned char best = src[y * s + x];
            for (int dy = -r; dy <= r; ++dy) {
                const unsigned char* row = src + (y + dy) * s;
                for (int dx = -r; dx <= r; ++dx) {
                    best = kMax ? std::max(best, row[x + dx]) : std::min(best, row[x + dx]);
                }
            }
            dst[y * s + x] = best;
        }
    }
    if (r == 0) {
        return;
    }
    for (int y = 0; y < height; ++y) {
        // For width 7 and r = 2 the loops above fill columns 2 to 4, so a middle row still needs
        // 0, 1, 5 and 6, and a band row all seven.
        const bool bandRow = y < r || y >= height - r;
        const unsigned char* in = src + y * s;
        unsigned char* out = dst + y * s;
        if (bandRow) {
            std::copy_n(in, width, out);
        } else {
            std::copy_n(in, r, out);
            std::copy_n(in + width - r, r, out + width - r);
        }
    }
}

}  // namespace

int MedianFilter3x3(const unsigned char* src, unsigned char* dst, unsigned char* work, int width, int height,
                    int stride)
{
    if (src == nullptr || dst == nullptr || work == nullptr || width < 1 || height < 1 || stride < width) {
        LOGE("Error:Bad Parameter,please check it\n");
        return -995;
    }
    const int64_t s = stride;
    // work must be separate from src and dst: this pass still needs the unfiltered neighbours, the
    // next one the row medians of three rows.
    for (int y = 0; y < height; ++y) {
        const unsigned char* in = src + y * s;
        unsigned char* out = work + y * s;
        for (int x = 1; x < width - 1; ++x) {
            out[x] = Median3(in[x - 1], in[x], in[x + 1]);
        }
        out[0] = in[0];
        out[width - 1] = in[width - 1];
    }
    // A row copied onto itself (dst == src) is already in place.
    auto copyRow = [&](int y) {
        return src == dst ? EOK : memcpy_s(dst + y * s, static_cast<size_t>(width), src + y * s,
                                           static_cast<size_t>(width));
    };
    if (copyRow(0) != EOK) {
        LOGE("memcpy_s error.");
        return -989;
    }
    // Neighbours come from work alone, which lets dst be src. With one or two rows this loop does
    // not run and the row copies fill dst.
    for (int y = 1; y < height - 1; ++y) {
        const unsigned char* up = work + (y - 1) * s;
        const unsigned char* mid = work + y * s;
        const unsigned char* down = work + (y + 1) * s;
        unsigned char* out = dst + y * s;
        for (int x = 1; x < width - 1; ++x) {
            // Rows 9 9 0, 9 9 0 and 0 0 0 have medians 9, 9, 0 and give 9, though the median of
            // all nine samples is 0.
            out[x] = Median3(up[x], mid[x], down[x]);
        }
        out[0] = src[y * s];
        out[width - 1] = src[y * s + width - 1];
    }
    if (copyRow(height - 1) != EOK) {
        LOGE("memcpy_s error.");
        return -989;
    }
    return 0;
}

int MaxFilter(unsigned char* plane, int width, int height, int stride, int r)
{
    // Allocation and both frees use this one tag, so they stay paired.
    const char* tag = __FUNCTION__;
    if (!RankArgsValid(plane, plane, width, height, stride, r)) {
        LOGE("Error:Bad Parameter,please check it\n");
        return -995;
    }
    const int64_t bytes = static_cast<int64_t>(stride) * height;
    auto* work = static_cast<unsigned char*>(FilterPoolAlloc(bytes, tag));
    if (work == nullptr) {
        std::printf("MALLOC_ERROR: MALLOC failed in %s!\n", tag);
        return -1000;
    }
    RankCore<true>(plane, work, width, height, stride, r);
    // Row by row: the work plane's bytes past the width were never written.
    for (int y = 0; y < height; ++y) {
        if (memcpy_s(plane + y * static_cast<int64_t>(stride), static_cast<size_t>(width),
                     work + y * static_cast<int64_t>(stride), static_cast<size_t>(width)) != EOK) {
            LOGE("memcpy_s error.");
            FreeWithTag(work, tag);
            return -989;
        }
    }
    FreeWithTag(work, tag);
    return 0;
}

void MaxFilterSrcDst(const unsigned char* src, unsigned char* dst, int width, int height, int stride, int r)
{
    // Refused arguments are skipped without a log or status, so the caller cannot tell.
    if (RankArgsValid(src, dst, width, height, stride, r)) {
        RankCore<true>(src, dst, width, height, stride, r);
    }
}

void MinFilterSrcDst(const unsigned char* src, unsigned char* dst, int width, int height, int stride, int r)
{
    if (RankArgsValid(src, dst, width, height, stride, r)) {
        RankCore<false>(src, dst, width, height, stride, r);
    }
}
