/*
 * Smooths a 16-bit plane in two passes: the rows go into a tightly packed temporary plane, then
 * each output row is blended from up to five of its rows. The column step picks its taps by the
 * distance to the top or bottom edge. All strides count samples, not bytes.
 */
#include "fusion/binomial_filter_u16.h"

#include <cstring>

namespace {

// From 4 samples on, the two special samples at each end do not overlap; at 4 they are the whole
// row and no 5-tap sum is formed.
constexpr int kMinSize = 4;

}  // namespace

void BinomialRowU16(const uint16_t* p, uint16_t* t, int width)
{
    t[0] = static_cast<uint16_t>((p[0] + p[1] + 1) >> 1);
    t[1] = static_cast<uint16_t>((p[0] + 3 * p[1] + 2) >> 2);
    for (int x = 2; x <= width - 3; ++x) {
        // The largest sum, 16 * 65535, fits 32 bits and rounds back to 65535. A lone 16 at p[x]
        // gives (96 + 8) >> 4 = 6. t must not be p, because p[x - 2] and p[x - 1] are read after
        // their outputs are written.
        const uint32_t sum = static_cast<uint32_t>(p[x - 2]) + 4u * p[x - 1] + 6u * p[x] + 4u * p[x + 1] + p[x + 2];
        t[x] = static_cast<uint16_t>((sum + 8) >> 4);
    }
    t[width - 2] = static_cast<uint16_t>((p[width - 3] + 3 * p[width - 2] + 2) >> 2);
    t[width - 1] = static_cast<uint16_t>((p[width - 2] + p[width - 1] + 1) >> 1);
}

namespace {

void Pair(const uint16_t* a, const uint16_t* b, uint16_t* out, int width)
{
    for (int x = 0; x < width; ++x) {
        out[x] = static_cast<uint16_t>((a[x] + b[x] + 1) >> 1);
    }
}

void Triple(const uint16_t* a, const uint16_t* b, const uint16_t* c, uint16_t* out, int width)
{
    for (int x = 0; x < width; ++x) {
        out[x] = static_cast<uint16_t>((a[x] + 2 * b[x] + c[x] + 2) >> 2);
    }
}

void FiveTap(const uint16_t* const r[5], uint16_t* out, int width)
{
    for (int x = 0; x < width; ++x) {
        const uint32_t sum =
            static_cast<uint32_t>(r[0][x]) + 4u * r[1][x] + 6u * r[2][x] + 4u * r[3][x] + r[4][x];
        out[x] = static_cast<uint16_t>((sum + 8) >> 4);
    }
}

}  // namespace

void BinomialColumnU16(const uint16_t* const rows[5], uint16_t* out, int width, int y, int height)
{
    // rows[2] is the output row itself. With height 4, rows 0 and 3 use Pair, rows 1 and 2 Triple,
    // and FiveTap is not reached.
    if (y == 0) {
        Pair(rows[2], rows[3], out, width);
    } else if (y == height - 1) {
        Pair(rows[1], rows[2], out, width);
    } else if (y == 1 || y == height - 2) {
        Triple(rows[1], rows[2], rows[3], out, width);
    } else {
        FiveTap(rows, out, width);
    }
}

void BinomialFilter5x5U16(const uint16_t* src, uint16_t* dst, uint16_t* tmp, int width, int height, int srcStride,
                          int dstStride)
{
    if (src == nullptr || dst == nullptr || width < 1 || height < 1) {
        return;
    }
    // Without tmp the plane is also just copied, and the caller gets no sign that smoothing was
    // skipped.
    if (width < kMinSize || height < kMinSize || tmp == nullptr) {
        if (src != dst) {
            for (int y = 0; y < height; ++y) {
                memmove(dst + static_cast<int64_t>(y) * dstStride, src + static_cast<int64_t>(y) * srcStride,
                        static_cast<size_t>(width) * sizeof(uint16_t));
            }
        }
        return;
    }
    // Every source row is read before any destination row is written, so dst may be src.
    for (int y = 0; y < height; ++y) {
        BinomialRowU16(src + static_cast<int64_t>(y) * srcStride, tmp + static_cast<int64_t>(y) * width, width);
    }
    for (int y = 0; y < height; ++y) {
        const uint16_t* rows[5];
        for (int k = 0; k < 5; ++k) {
            const int r = y - 2 + k;
            // Clamping keeps each pointer inside tmp: for y = 0 the slots hold rows 0, 0, 0, 1, 2,
            // of which only the third and fourth are used.
            rows[k] = tmp + static_cast<int64_t>(r < 0 ? 0 : (r >= height ? height - 1 : r)) * width;
        }
        BinomialColumnU16(rows, dst + static_cast<int64_t>(y) * dstStride, width, y, height);
    }
}
