/*
 * Computes a float box mean in two stages: clipped window sums, then a division by the number of
 * samples in each window. BoxFilterF32 checks the arguments, borrows a work plane from the pool
 * and runs BoxSumF32, then NormalizeBoxSumF32, which rescales in place the sums left in dst. The
 * work plane serves twice, first for column prefix sums and then for row prefix sums, so the
 * vertical pass has to be complete before the horizontal one starts.
 */
#include "filter/box_filter_f32.h"

#include <cstdint>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/neon.h"
#include "filter/filter_support.h"

namespace {

// out = a + sign * b over n floats (b null: out = a).
void CombineRows(float* out, const float* a, const float* b, bool subtract, int n)
{
    // x runs on from the lane loop into the scalar tail: 19 floats go as 16 in lanes and 3 singly,
    // and n <= 0 writes nothing.
    int x = 0;
    if (b == nullptr) {
        for (; x + 8 <= n; x += 8) {
            vst1q_f32(out + x, vld1q_f32(a + x));
            vst1q_f32(out + x + 4, vld1q_f32(a + x + 4));
        }
        for (; x < n; ++x) {
            out[x] = a[x];
        }
    } else if (subtract) {
        for (; x + 8 <= n; x += 8) {
            vst1q_f32(out + x, vsubq_f32(vld1q_f32(a + x), vld1q_f32(b + x)));
            vst1q_f32(out + x + 4, vsubq_f32(vld1q_f32(a + x + 4), vld1q_f32(b + x + 4)));
        }
        for (; x < n; ++x) {
            out[x] = a[x] - b[x];
        }
    } else {
        for (; x + 8 <= n; x += 8) {
            vst1q_f32(out + x, vaddq_f32(vld1q_f32(a + x), vld1q_f32(b + x)));
            vst1q_f32(out + x + 4, vaddq_f32(vld1q_f32(a + x + 4), vld1q_f32(b + x + 4)));
        }
        for (; x < n; ++x) {
            out[x] = a[x] + b[x];
        }
    }
}

// out[x] = a - b[x] over n floats.
void SubtractFromScalar(float* out, float a, const float* b, int n)
{
    float32x4_t va = vdupq_n_f32(a);
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        vst1q_f32(out + x, vsubq_f32(va, vld1q_f32(b + x)));
        vst1q_f32(out + x + 4, vsubq_f32(va, vld1q_f32(b + x + 4)));
    }
    for (; x < n; ++x) {
        out[x] = a - b[x];
    }
}

}  // namespace

// Reads src only while building the column prefix sums, before the first write to dst, so the two
// may be one plane. Needs width and height of at least 2r + 1, or the reads at + r leave the
// plane.
void BoxSumF32(const float* src, float* dst, int width, int height, int radius, float* work)
{
    const int r = radius;
    auto row = [width](auto* plane, int y) { return plane + static_cast<int64_t>(y) * width; };
    // Column prefix sums.
    CombineRows(work, src, nullptr, false, width);
    for (int y = 1; y < height; ++y) {
        CombineRows(row(work, y), row(work, y - 1), row(src, y), false, width);
    }
    // Vertical window sums.
    for (int y = 0; y < height; ++y) {
        // Subtracting prefix row y - r - 1 drops everything above the window; the first r + 1 rows
        // have nothing to drop. With height 7 and r 2, row 4 is work[6] - work[1], and row 5, cut
        // at the bottom, is work[6] - work[2], the sum of rows 3 to 6.
        if (y <= r) {
            CombineRows(row(dst, y), row(work, y + r), nullptr, false, width);
        } else if (y <= height - r - 1) {
            CombineRows(row(dst, y), row(work, y + r), row(work, y - r - 1), true, width);
        } else {
            CombineRows(row(dst, y), row(work, height - 1), row(work, y - r - 1), true, width);
        }
    }
    for (int y = 0; y < height; ++y) {
        float* d = row(dst, y);
        float* p = row(work, y);
        // Row prefix sums: a serial chain, kept in its order.
        p[0] = d[0];
        for (int x = 1; x < width; ++x) {
            p[x] = p[x - 1] + d[x];
        }
        // Horizontal window sums.
        for (int x = 0; x <= r; ++x) {
            d[x] = p[x + r];
        }
        int middle = width - 2 * r - 1;  // columns r + 1 to W - r - 1
        if (middle > 0) {
            CombineRows(d + r + 1, p + 2 * r + 1, p, true, middle);
        }
        // Right-hand windows end at the last column, so each is the row total minus one prefix:
        // with width 7 and r 2, d[5] = p[6] - p[2].
        int firstRight = width - r > r + 1 ? width - r : r + 1;
        if (firstRight < width) {
            SubtractFromScalar(d + firstRight, p[width - 1], p + firstRight - r - 1, width - firstRight);
        }
    }
}

void NormalizeBoxSumF32(float* dst, int width, int height, int radius)
{
    const int r = radius;
    const int span = 2 * r + 1;
    const float inner = 1.0f / static_cast<float>(span * span);
    for (int y = 0; y < height; ++y) {
        // Rows left in the window after clipping: with height 7 and r 2 this runs 3, 4, 5, 5, 5,
        // 4, 3.
        int rows = y < r ? r + 1 + y : (y < height - r ? span : r + height - y);
        float* d = dst + static_cast<int64_t>(y) * width;
        float scale = rows == span ? inner : 1.0f / static_cast<float>(rows * span);
        for (int x = 0; x < r && x < width; ++x) {
            d[x] = d[x] / static_cast<float>(rows * (r + 1 + x));
        }
        float32x4_t vs = vdupq_n_f32(scale);
        int x = r;
        for (; x + 8 <= width - r; x += 8) {
            vst1q_f32(d + x, vmulq_f32(vld1q_f32(d + x), vs));
            vst1q_f32(d + x + 4, vmulq_f32(vld1q_f32(d + x + 4), vs));
        }
        for (; x < width - r; ++x) {
            d[x] = d[x] * scale;
        }
        for (x = width - r > r ? width - r : r; x < width; ++x) {
            d[x] = d[x] / static_cast<float>(rows * (r + width - x));
        }
    }
}

int BoxFilterF32(const float* src, float* dst, int width, int height, int radius)
{
    if (src == nullptr || dst == nullptr || radius < 0) {
        return -995;
    }
    // Widened to 64 bits so that 2r + 1 cannot overflow for a large radius.
    if (width < 2 * static_cast<int64_t>(radius) + 1 || height < 2 * static_cast<int64_t>(radius) + 1) {
        return -995;
    }
    const char* name = __FUNCTION__;
    const int64_t bytes = static_cast<int64_t>(width) * height * static_cast<int64_t>(sizeof(float));
    float* work = static_cast<float*>(FilterPoolAlloc(bytes, name));
    if (work == nullptr) {
        LOGE("ERROR: %s(), line = %d, mem malloc error!", name, __LINE__);
        return -1000;
    }
    BoxSumF32(src, dst, width, height, radius, work);
    // Normalising needs only dst, so the pool block goes back first.
    FreeWithTag(work, name);
    NormalizeBoxSumF32(dst, width, height, radius);
    return 0;
}
