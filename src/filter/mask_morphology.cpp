/*
 * Dilation, erosion and grey minimum or maximum on 8-bit planes, plus an interpolating table
 * lookup. Most entry points are thin wrappers that pass their own name, used as log and allocation
 * tag, to DilateMask, ErodeMask, MinMaxFilter or ScaledMinMax. Passes that work in place read from
 * a private copy, since a pixel already changed would otherwise feed its neighbours and the effect
 * would run on across the plane. The reduced variants shrink the plane, filter the small one and
 * enlarge the result. Windows are cut at the border, so nothing outside the plane counts as set or
 * unset.
 */
#include "filter/mask_morphology.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "filter/box_filter.h"
#include "filter/filter_support.h"
#include "resample/resample.h"

namespace {

constexpr int kMaxSpreadRows = 65535;  // the 16-bit column counts hold a whole column
constexpr int kReducedPitch = 64;      // row pitch multiple of the reduced planes

inline const unsigned char* Row(const unsigned char* plane, int stride, int y)
{
    // The product is formed in 64 bits because y x stride can exceed the int range on large
    // planes.
    return plane + static_cast<int64_t>(y) * stride;
}
inline unsigned char* Row(unsigned char* plane, int stride, int y)
{
    return plane + static_cast<int64_t>(y) * stride;
}

// Rounds up to a multiple of 64: 12 gives 64, 65 gives 128, and 0 stays 0.
inline int ReducedPitch(int width)
{
    return (width + kReducedPitch - 1) / kReducedPitch * kReducedPitch;
}

// Zero width or height passes, so callers must cope with an empty plane themselves.
bool PlaneValid(const void* plane, int width, int height, int stride)
{
    return plane != nullptr && width >= 0 && height >= 0 && stride >= width;
}

// Window of (x, y) with radii rx, ry cut to the plane; empty for a negative radius.
struct Window {
    int x0, x1, y0, y1;
};
// Both ends are inclusive: x = 1 with rx = 3 in a width of 10 gives columns 0 to 4. A radius of -1
// gives x0 = x + 1 and x1 = x - 1, so loops over the window do not run.
inline Window ClippedWindow(int x, int y, int rx, int ry, int width, int height)
{
    return Window{std::max(0, x - rx), std::min(width - 1, x + rx), std::max(0, y - ry), std::min(height - 1, y + ry)};
}

// Whether any sample of the window satisfies pred; the scan stops at the first hit.
template <typename Pred>
bool AnyInWindow(const unsigned char* plane, int stride, const Window& w, Pred pred)
{
    for (int y = w.y0; y <= w.y1; ++y) {
        const unsigned char* row = Row(plane, stride, y);
        for (int x = w.x0; x <= w.x1; ++x) {
            if (pred(row[x])) {
                return true;
            }
        }
    }
    return false;
}

// The private copy of an in-place member: 0, or -1000 / -989 after the member's line.
int TakeCopy(const char* name, const unsigned char* plane, int height, int stride, unsigned char** copy,
             const char* allocLine, const char* copyLine)
{
    // The copy covers stride x height bytes, padding included. On success the caller owns it and
    // releases it with FreeWithTag under the same name; on failure *copy keeps its old value.
    void* block = nullptr;
    int err = 0;
    int ret = FilterPrivateCopy(plane, static_cast<int64_t>(stride) * height, name, &block, &err);
    if (ret == -1000) {
        FILTER_LOGE(name, "%s", allocLine);
        return ret;
    }
    if (ret != 0) {
        FILTER_LOGE(name, "%s", copyLine);
        return ret;
    }
    *copy = static_cast<unsigned char*>(block);
    return 0;
}

// An in-place mask pass's checks and private copy: 0, or -995 / -1000 / -989 after the line.
int CheckedMaskCopy(const char* name, const unsigned char* plane, int width, int height, int stride,
                    unsigned char** copy)
{
    if (!PlaneValid(plane, width, height, stride)) {
        FILTER_LOGE(name, "Error:Bad Parameter,please check it\n");
        return -995;
    }
    return TakeCopy(name, plane, height, stride, copy, "Memory Allocating Error!", "Memory Allocating Error!");
}

// Mask dilation in place: keepSet leaves set pixels at their value (else 255); count may be null.
int DilateMask(const char* name, unsigned char* plane, int width, int height, int stride, int rx, int ry,
               bool keepSet, int* count)
{
    // Cleared before the checks, so the caller reads 0 after any failure.
    if (count != nullptr) {
        *count = 0;
    }
    unsigned char* copy = nullptr;
    int ret = CheckedMaskCopy(name, plane, width, height, stride, &copy);
    if (ret != 0) {
        return ret;
    }
    int set = 0;
    for (int y = 0; y < height; ++y) {
        const unsigned char* in = Row(copy, stride, y);
        unsigned char* out = Row(plane, stride, y);
        for (int x = 0; x < width; ++x) {
            // With rx = 1 and ry = 0 a row 0 0 7 0 0 becomes 0 255 7 255 0 under keepSet and 0 255
            // 255 255 0 without it; the count is 3 both ways. A set pixel needs no window scan,
            // and it stays set even for a negative radius.
            if (in[x] != 0) {
                out[x] = keepSet ? in[x] : 255;
            } else {
                const bool hit = AnyInWindow(copy, stride, ClippedWindow(x, y, rx, ry, width, height),
                                             [](unsigned char v) { return v != 0; });
                out[x] = hit ? 255 : 0;
            }
            set += out[x] != 0 ? 1 : 0;
        }
    }
    if (count != nullptr) {
        *count = set;
    }
    FreeWithTag(copy, name);
    return 0;
}

// Only clears pixels and never raises one, so the survivors keep their own grey value. With rx = 1
// and ry = 0 a row 5 5 5 0 5 becomes 5 5 0 0 0. The first pixel stays because the missing
// neighbour outside the plane does not count as zero.
int ErodeMask(const char* name, unsigned char* plane, int width, int height, int stride, int rx, int ry)
{
    unsigned char* copy = nullptr;
    int ret = CheckedMaskCopy(name, plane, width, height, stride, &copy);
    if (ret != 0) {
        return ret;
    }
    for (int y = 0; y < height; ++y) {
        unsigned char* out = Row(plane, stride, y);
        for (int x = 0; x < width; ++x) {
            // Tests the copy, not plane: a pixel cleared a moment ago would otherwise clear its
            // neighbour in turn and wipe out the whole row.
            if (Row(copy, stride, y)[x] != 0 &&
                AnyInWindow(copy, stride, ClippedWindow(x, y, rx, ry, width, height),
                            [](unsigned char v) { return v == 0; })) {
                out[x] = 0;
            }
        }
    }
    FreeWithTag(copy, name);
    return 0;
}

// Grey minimum (takeMax false) or maximum of the square window. Coordinates clamped into the
// plane only repeat edge samples that the window cut to the plane already holds.
int MinMaxFilter(const char* name, const unsigned char* src, unsigned char* dst, int width, int height, int stride,
                 int r, bool takeMax)
{
    if (!PlaneValid(src, width, height, stride) || dst == nullptr) {
        FILTER_LOGE(name, "Error:Bad Parameter,please check it\n");
        return -995;
    }
    const unsigned char* in = src;
    unsigned char* copy = nullptr;
    // Only identical pointers lead to a private copy. Planes that overlap in part are not detected
    // and must not be passed.
    if (src == dst) {
        char allocLine[128];
        (void)snprintf(allocLine, sizeof(allocLine), "MALLOC failed: %s \n", name);
        int ret = TakeCopy(name, src, height, stride, &copy, allocLine, "memcpy_s error!");
        if (ret != 0) {
            return ret;
        }
        in = copy;
    }
    for (int y = 0; y < height; ++y) {
        unsigned char* out = Row(dst, stride, y);
        // A negative radius copies the row unchanged. It needs its own branch because the window
        // would be empty and the starting sample below could lie outside the plane: r = -1 at the
        // last column gives x0 = width.
        if (r < 0) {
            if (in != dst) {
                std::memcpy(out, Row(in, stride, y), static_cast<size_t>(width));
            }
            continue;
        }
        for (int x = 0; x < width; ++x) {
            const Window w = ClippedWindow(x, y, r, r, width, height);
            // Starting from a sample of the window works for minimum and maximum alike. For a
            // single row 9 4 6 and r = 1 the minimum is 4 4 4 and the maximum 9 9 6. The cost is
            // up to (2r + 1)^2 reads per pixel.
            unsigned char m = Row(in, stride, w.y0)[w.x0];
            for (int yy = w.y0; yy <= w.y1; ++yy) {
                const unsigned char* row = Row(in, stride, yy);
                for (int xx = w.x0; xx <= w.x1; ++xx) {
                    m = takeMax ? std::max(m, row[xx]) : std::min(m, row[xx]);
                }
            }
            out[x] = m;
        }
    }
    FreeWithTag(copy, name);
    return 0;
}

// Reduce by scale, filter the reduced plane in place, enlarge into dst.
int ScaledMinMax(const char* name, const unsigned char* src, unsigned char* dst, int width, int height, int stride,
                 int r, int scale, bool takeMax)
{
    // Checked first because scale divides the sizes below.
    if (scale < 1) {
        FILTER_LOGE(name, "invalid scale:%d\n", scale);
        return -995;
    }
    if (!PlaneValid(src, width, height, stride) || dst == nullptr) {
        FILTER_LOGE(name, "Error:Bad Parameter,please check it\n");
        return -995;
    }
    // Rounds down: width 100 at scale 8 gives 12 reduced columns, which cover 96 source columns.
    // If either size is below scale, the reduced plane is empty and the request below is for zero
    // bytes.
    const int w = width / scale;
    const int h = height / scale;
    const int pitch = ReducedPitch(w);
    unsigned char* small = static_cast<unsigned char*>(FilterPoolAlloc(static_cast<int64_t>(pitch) * h, name));
    if (small == nullptr) {
        FILTER_LOGE(name, "Error: Malloc failed in %s\n", name);
        return -1000;
    }
    MeanDownSampleU8(src, small, width, height, stride, pitch, scale);
    // r counts reduced samples, so its reach in the source is about r x scale pixels. Passing
    // small twice makes MinMaxFilter take its private copy.
    int ret = MinMaxFilter(name, small, small, w, h, pitch, r, takeMax);
    if (ret != 0) {
        FILTER_LOGE(name, "return error,ret:%d\n", ret);
        FreeWithTag(small, name);
        return ret;
    }
    // dst is first touched here, after src was read in full and the filter succeeded, so dst may
    // be src and stays unchanged on failure.
    UpSampleNearestU8(small, dst, w, h, pitch, stride, scale);
    FreeWithTag(small, name);
    return 0;
}

}  // namespace

// Keeps one running count per column of pixels equal to value, so moving down a row costs one
// entering and one leaving row however large ry is. SpreadRow then builds each output row from
// those counts. Unlike in the mask passes above, a negative radius acts as 0.
int ErosionDilation(unsigned char* plane, int width, int height, int stride, int rx, int ry, unsigned char value)
{
    const char* name = __FUNCTION__;
    if (!PlaneValid(plane, width, height, stride) || height > kMaxSpreadRows) {
        LOGE("Error:Bad Parameter,please check it\n");
        return -995;
    }
    const int64_t copyBytes = static_cast<int64_t>(stride) * height;
    // One block holds the copy and then the counts. Rounding the offset up to a multiple of 16
    // keeps the counts aligned for 16-bit access: 100 copied bytes put them at 112.
    const int64_t countOffset = (copyBytes + 15) / 16 * 16;  // the counts are 16-bit
    const int64_t countBytes = (static_cast<int64_t>(width) + kBoxColSumPad) * 2;
    // An empty plane is refused as the pool refuses an empty work plane.
    unsigned char* block =
        copyBytes >= 1 ? static_cast<unsigned char*>(FilterPoolAlloc(countOffset + countBytes, name)) : nullptr;
    // An empty plane also ends here and returns -1000, not -995.
    if (block == nullptr) {
        LOGE("malloc memory error!");
        return -1000;
    }
    if (memcpy_s(block, static_cast<size_t>(copyBytes), plane, static_cast<size_t>(copyBytes)) != EOK) {
        FreeWithTag(block, name);
        LOGE("memcpy_s error!");
        return -989;
    }
    uint16_t* counts = reinterpret_cast<uint16_t*>(block + countOffset);
    // The counts are only ever adjusted up and down, so they have to start at zero.
    if (memset_s(counts, static_cast<size_t>(countBytes), 0, static_cast<size_t>(countBytes)) != EOK) {
        FreeWithTag(block, name);
        LOGE("memset_s error!");
        return -989;
    }
    // A window reaching past both edges is the whole row or column.
    const int kx = std::max(0, std::min(rx, width - 1));
    const int ky = std::max(0, std::min(ry, height - 1));
    const unsigned char* copy = block;
    // Loads rows 0 to ky, the window of row 0 after the cut at the top edge. ky is at most height
    // - 1, so these rows exist.
    for (int y = 0; y <= ky; ++y) {
        UpdateMatchCounts(counts, Row(copy, stride, y), nullptr, width, value);
    }
    for (int y = 0; y < height; ++y) {
        SpreadRow(Row(plane, stride, y), Row(copy, stride, y), counts, kx, value, width, true);
        // Moves the window from y - ky .. y + ky down by one, after row y is done. With ky = 1 and
        // height 4, row 0 is followed by row 2 entering, row 1 by row 3 entering and row 0
        // leaving, and row 2 by row 1 leaving. A null row stands for one beyond the plane.
        // Updating before SpreadRow would shift the result by a row.
        const unsigned char* entering = y + ky + 1 < height ? Row(copy, stride, y + ky + 1) : nullptr;
        const unsigned char* leaving = y - ky >= 0 ? Row(copy, stride, y - ky) : nullptr;
        if (entering != nullptr || leaving != nullptr) {
            UpdateMatchCounts(counts, entering, leaving, width, value);
        }
    }
    FreeWithTag(block, name);
    return 0;
}

// Produces a pure 0 or 255 mask, since set pixels are raised to 255 as well.
int DilationSp(unsigned char* plane, int width, int height, int stride, int rx, int ry)
{
    return DilateMask(__FUNCTION__, plane, width, height, stride, rx, ry, false, nullptr);
}

// Keeps the original value of set pixels, so a result can mix grey values with the 255 of added
// ones; count receives the number of nonzero pixels after dilation.
int Dilation(unsigned char* plane, int width, int height, int stride, int rx, int ry, int* count)
{
    return DilateMask(__FUNCTION__, plane, width, height, stride, rx, ry, true, count);
}

// Trades precision for speed by dilating a plane reduced by 8 in both directions, so the result
// has the granularity of 8 x 8 blocks and holds only 0 and 255. A width or height below 8 makes
// the reduced plane empty.
int FastDilation(const unsigned char* src, unsigned char* dst, int width, int height, int stride, int radius)
{
    const char* name = __FUNCTION__;
    if (!PlaneValid(src, width, height, stride) || dst == nullptr) {
        LOGE("Error:Bad Parameter,please check it\n");
        return -995;
    }
    const int w8 = width / 8;
    const int h8 = height / 8;
    const int pitch = ReducedPitch(w8);
    unsigned char* small = static_cast<unsigned char*>(FilterPoolAlloc(static_cast<int64_t>(pitch) * h8, name));
    if (small == nullptr) {
        LOGE("Memory Allocating Error!");
        return -1000;
    }
    MeanDownSampleU8(src, small, width, height, stride, pitch, 8);
    // Converts the radius to reduced pixels and adds one, so the integer division does not shorten
    // the reach: radius 20 gives 3, or 24 source pixels, and radius 0 still gives 1.
    const int r = radius / 8 + 1;
    int ret = DilationSp(small, w8, h8, pitch, r, r);
    // Any nonzero mean counts as set for DilationSp, not just full blocks. If it fails, dst is
    // left unwritten.
    if (ret == 0) {
        UpSampleNearestU8(small, dst, w8, h8, pitch, stride, 8);
    }
    FreeWithTag(small, name);
    return ret;
}

// For packed planes: width doubles as the stride.
int Erosion(unsigned char* plane, int width, int height, int rx, int ry)
{
    return ErodeMask(__FUNCTION__, plane, width, height, width, rx, ry);
}

int ErosionStride(unsigned char* plane, int width, int height, int stride, int rx, int ry)
{
    return ErodeMask(__FUNCTION__, plane, width, height, stride, rx, ry);
}

// Counts the odd samples in the window and sets the pixel to 255 once there are threshold of them,
// so 1 and 255 count while 254 does not. The window is cut at the border but threshold is not
// scaled: with r = 1 a corner sees 4 samples and cannot reach 5. A threshold of 0 or less sets
// every pixel.
int ErosionMicro(unsigned char* src, unsigned char* dst, int width, int height, int stride, int r, int threshold)
{
    const char* name = __FUNCTION__;
    if (!PlaneValid(src, width, height, stride)) {
        LOGE("Error:Bad Parameter,please check it\n");
        return -995;
    }
    const int64_t bytes = static_cast<int64_t>(stride) * height;
    unsigned char* result = static_cast<unsigned char*>(FilterPoolAlloc(bytes, name));
    if (result == nullptr) {
        return -1000;
    }
    // The loop fills only width bytes per row, yet the final copy takes the full stride. Clearing
    // first makes the padding zero instead of leftover pool content, and that zero overwrites the
    // padding of the target.
    if (memset_s(result, static_cast<size_t>(bytes), 0, static_cast<size_t>(bytes)) != EOK) {
        FreeWithTag(result, name);
        LOGE("memset_s error!");
        return -989;
    }
    for (int y = 0; y < height; ++y) {
        unsigned char* out = Row(result, stride, y);
        for (int x = 0; x < width; ++x) {
            const Window w = ClippedWindow(x, y, r, r, width, height);
            int odd = 0;
            for (int yy = w.y0; yy <= w.y1; ++yy) {
                const unsigned char* row = Row(src, stride, yy);
                for (int xx = w.x0; xx <= w.x1; ++xx) {
                    odd += row[xx] & 1;
                }
            }
            out[x] = odd >= threshold ? 255 : 0;
        }
    }
    // A null dst means in place. src can be overwritten now because the windows have all been
    // evaluated into result.
    unsigned char* target = dst != nullptr ? dst : src;
    if (memcpy_s(target, static_cast<size_t>(bytes), result, static_cast<size_t>(bytes)) != EOK) {
        FreeWithTag(result, name);
        LOGE("memcpy_s error!");
        return -989;
    }
    FreeWithTag(result, name);
    return 0;
}

int EroMin(const unsigned char* src, unsigned char* dst, int width, int height, int stride, int r)
{
    return MinMaxFilter(__FUNCTION__, src, dst, width, height, stride, r, false);
}

int DilMax(const unsigned char* src, unsigned char* dst, int width, int height, int stride, int r)
{
    return MinMaxFilter(__FUNCTION__, src, dst, width, height, stride, r, true);
}

// r is measured in reduced samples here, so the same r reaches about scale times as far as in the
// overload without scale.
int EroMin(const unsigned char* src, unsigned char* dst, int width, int height, int stride, int r, int scale)
{
    return ScaledMinMax(__FUNCTION__, src, dst, width, height, stride, r, scale, false);
}

int DilMax(const unsigned char* src, unsigned char* dst, int width, int height, int stride, int r, int scale)
{
    return ScaledMinMax(__FUNCTION__, src, dst, width, height, stride, r, scale, true);
}

// Uses the top 8 bits of a sample as index and the rest as the fraction between two of the 256
// entries. bits is limited to 8..16; at 8 the shift is 0 and the entry is returned as it is.
uint16_t InterpLutU16(uint16_t value, int bits, const uint16_t* table)
{
    const int shift = std::max(8, std::min(bits, 16)) - 8;
    const uint32_t d = (static_cast<uint32_t>(value) >> shift) & 255u;
    // The last entry has no successor, so interpolating would read table[256]. At 10 bits the
    // values 1020 to 1023 therefore all give table[255].
    if (d == 255u) {
        return table[255];
    }
    const int32_t f = static_cast<int32_t>((static_cast<uint32_t>(value) - (d << shift)) & 0xFFFFu);
    // Signed: a falling table stays between its two entries.
    const int32_t step = static_cast<int32_t>(table[d + 1]) - static_cast<int32_t>(table[d]);
    // Adds half a step before the shift to round to nearest. With bits = 10, value 514 gives d =
    // 128 and f = 2; entries 1000 and 1010 give (20 + 2) >> 2 = 5 and so 1005, while 1000 and 990
    // give (-20 + 2) >> 2 = -5 and so 995.
    const int32_t delta = (f * step + ((1 << shift) >> 1)) >> shift;
    return static_cast<uint16_t>(static_cast<int32_t>(table[d]) + delta);
}
