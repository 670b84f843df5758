/*
 * Smooths planes with fixed symmetric taps in two passes, rows from the source into the caller's
 * work plane, then columns from work into the destination. The [1 2 1] filters use one line kernel
 * for both directions, its neighbour lines being offsets within a row or clamped rows. The 7-tap
 * filter runs in place: it finishes the horizontal pass before overwriting the image, uses folded
 * formulas for the three outputs next to each edge, and takes inner samples 16 at a time with a
 * scalar tail.
 */
#include "filter/fixed_tap_filter.h"

#include <algorithm>
#include <cmath>

#include "common/neon.h"
#include "filter/box_filter.h"
#include "filter/running_sums.h"

namespace {

// acc + a x b with one rounding, as the scalar std::fma. SIMDe fuses only where the host has
// the instruction, so elsewhere the lanes go through std::fma.
float32x4_t FusedMulAdd(float32x4_t acc, float32x4_t a, float b)
{
#if defined(__aarch64__) || defined(__ARM_FEATURE_FMA) || defined(__FMA__)
    return vfmaq_f32(acc, a, vdupq_n_f32(b));
#else
    // Each lane goes through std::fma by way of these arrays; a separate multiply and add would
    // round twice and could differ from the scalar tail in the last bit.
    float va[4];
    float vacc[4];
    vst1q_f32(va, a);
    vst1q_f32(vacc, acc);
    for (int i = 0; i < 4; ++i) {
        vacc[i] = std::fma(va[i], b, vacc[i]);
    }
    return vld1q_f32(vacc);
#endif
}

bool PlanesValid(const void* src, const void* dst, const void* work, int width, int height, int srcStride,
                 int dstStride, int workStride, int minSide)
{
    // Strides may exceed width but not fall below it. minSide lets the callers read a second
    // sample beside each edge without testing for it.
    return src != nullptr && dst != nullptr && work != nullptr && width >= minSide && height >= minSide &&
           srcStride >= width && dstStride >= width && workStride >= width;
}

template <typename T>
T* RowAt(T* plane, int stride, int y)
{
    return plane + static_cast<int64_t>(y) * stride;
}

// ---- [1 2 1] / 4 ----

// out = fma(a + b, 0.5, c) x 0.5 over n samples.
void BinomialLineF32(float* out, const float* a, const float* b, const float* c, int n)
{
    const float32x4_t half = vdupq_n_f32(0.5f);
    int x = 0;
    for (; x + 4 <= n; x += 4) {
        // Expands to a/4 + c/2 + b/4: a = 1, c = 4, b = 3 gives 4 x 0.5 + 4 = 6, then 3. The
        // scalar tail repeats the same operations, so a sample does not depend on which loop
        // produced it.
        float32x4_t sum = vaddq_f32(vld1q_f32(a + x), vld1q_f32(b + x));
        vst1q_f32(out + x, vmulq_f32(FusedMulAdd(vld1q_f32(c + x), sum, 0.5f), half));
    }
    for (; x < n; ++x) {
        out[x] = std::fma(a[x] + b[x], 0.5f, c[x]) * 0.5f;
    }
}

// out = avg(c, avg(a, b)) over n samples.
void BinomialLineU16(uint16_t* out, const uint16_t* a, const uint16_t* b, const uint16_t* c, int n)
{
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        // The rounding halving add keeps the carry bit, so two full-range samples do not overflow
        // their 16-bit lane. Both averages round halves up: a = 0, b = 1, c = 0 gives 1, then 1,
        // where the exact result is 0.25.
        vst1q_u16(out + x, vrhaddq_u16(vld1q_u16(c + x), vrhaddq_u16(vld1q_u16(a + x), vld1q_u16(b + x))));
    }
    for (; x < n; ++x) {
        out[x] = static_cast<uint16_t>((c[x] + ((a[x] + b[x] + 1) >> 1) + 1) >> 1);
    }
}

uint16_t Avg(int a, int b)
{
    return static_cast<uint16_t>((a + b + 1) >> 1);
}

// ---- 7 taps ----

constexpr unsigned kGaussTapSum = 1000;

// Border outputs 0, 1 and 2 of a line, a[k] being the sample k steps in from the edge.
void Gauss7Border(const int a[6], int out[3])
{
    // A tap that would fall outside is added to the one at the same distance on the inner side, so
    // output 1 weighs a[3] with 2 x 131 and a[4] with 2 x 70. Output 0 has all three pairs folded
    // and its weights halved, hence 500. Weights add up to their divisor, so a flat line keeps its
    // value.
    out[0] = (108 * a[0] + 191 * a[1] + 131 * a[2] + 70 * a[3]) / 500;
    out[1] = (191 * (a[0] + a[2]) + 216 * a[1] + 262 * a[3] + 140 * a[4]) / 1000;
    out[2] = (131 * (a[0] + a[4]) + 191 * (a[1] + a[3]) + 216 * a[2] + 140 * a[5]) / 1000;
}

int Gauss7Inner(int m3, int m2, int m1, int c, int p1, int p2, int p3)
{
    // The taps add up to 1000 and the 500 rounds to nearest; at 255 throughout the sum is 255500,
    // which still divides to 255.
    return (70 * (m3 + p3) + 131 * (m2 + p2) + 191 * (m1 + p1) + 216 * c + 500) / 1000;
}

uint16x4_t Gauss7Quad(uint16x4_t pair3, uint16x4_t pair2, uint16x4_t pair1, uint16x4_t centre,
                      const DivisionByMultiplier& d)
{
    // Accumulates in 32 bits because the weighted sum reaches 255000, far past a 16-bit lane. It
    // starts at 500 for the same rounding as Gauss7Inner, and d has to be set up for division by
    // 1000.
    uint32x4_t acc = vdupq_n_u32(kGaussTapSum / 2);
    acc = vmlal_n_u16(acc, pair3, 70);
    acc = vmlal_n_u16(acc, pair2, 131);
    acc = vmlal_n_u16(acc, pair1, 191);
    acc = vmlal_n_u16(acc, centre, 216);
    return vqmovn_u32(DivideLanes(acc, d));
}

uint8x8_t Gauss7Eight(uint8x8_t m3, uint8x8_t m2, uint8x8_t m1, uint8x8_t c, uint8x8_t p1, uint8x8_t p2,
                      uint8x8_t p3, const DivisionByMultiplier& d)
{
    // Samples at equal distance share a tap, so they are added first; a pair is at most 510, and
    // seven products shrink to four.
    uint16x8_t pair3 = vaddl_u8(m3, p3);
    uint16x8_t pair2 = vaddl_u8(m2, p2);
    uint16x8_t pair1 = vaddl_u8(m1, p1);
    uint16x8_t centre = vmovl_u8(c);
    uint16x4_t lo = Gauss7Quad(vget_low_u16(pair3), vget_low_u16(pair2), vget_low_u16(pair1), vget_low_u16(centre), d);
    uint16x4_t hi =
        Gauss7Quad(vget_high_u16(pair3), vget_high_u16(pair2), vget_high_u16(pair1), vget_high_u16(centre), d);
    return vqmovn_u16(vcombine_u16(lo, hi));
}

// 16 inner outputs at x from the seven lines of the taps -3 .. 3.
uint8x16_t Gauss7Sixteen(const unsigned char* const lines[7], int x, const DivisionByMultiplier& d)
{
    uint8x16_t v[7];
    for (int k = 0; k < 7; ++k) {
        v[k] = vld1q_u8(lines[k] + x);
    }
    uint8x8_t lo = Gauss7Eight(vget_low_u8(v[0]), vget_low_u8(v[1]), vget_low_u8(v[2]), vget_low_u8(v[3]),
                               vget_low_u8(v[4]), vget_low_u8(v[5]), vget_low_u8(v[6]), d);
    uint8x8_t hi = Gauss7Eight(vget_high_u8(v[0]), vget_high_u8(v[1]), vget_high_u8(v[2]), vget_high_u8(v[3]),
                               vget_high_u8(v[4]), vget_high_u8(v[5]), vget_high_u8(v[6]), d);
    return vcombine_u8(lo, hi);
}

void Gauss7Row(const unsigned char* s, unsigned char* t, int width, const DivisionByMultiplier& d)
{
    int left[6];
    int right[6];
    for (int k = 0; k < 6; ++k) {
        left[k] = s[k];
        right[k] = s[width - 1 - k];
    }
    int out[3];
    Gauss7Border(left, out);
    for (int k = 0; k < 3; ++k) {
        t[k] = static_cast<unsigned char>(out[k]);
    }
    // Output x reads s[x - 3] .. s[x + 3]: line k starts at s + k, read at x - 3.
    const unsigned char* lines[7] = {s, s + 1, s + 2, s + 3, s + 4, s + 5, s + 6};
    int x = 3;
    // The furthest load ends at s[x + 18], which this bound keeps within the row.
    for (; x + 16 <= width - 3; x += 16) {
        vst1q_u8(t + x, Gauss7Sixteen(lines, x - 3, d));
    }
    for (; x < width - 3; ++x) {
        t[x] = static_cast<unsigned char>(Gauss7Inner(s[x - 3], s[x - 2], s[x - 1], s[x], s[x + 1], s[x + 2], s[x + 3]));
    }
    Gauss7Border(right, out);
    for (int k = 0; k < 3; ++k) {
        t[width - 1 - k] = static_cast<unsigned char>(out[k]);
    }
}

}  // namespace

void BinomialFilter3x3F32(const float* src, float* dst, float* work, int width, int height, int srcStride,
                          int dstStride, int workStride)
{
    if (!PlanesValid(src, dst, work, width, height, srcStride, dstStride, workStride, 2)) {
        return;
    }
    for (int y = 0; y < height; ++y) {
        const float* s = RowAt(src, srcStride, y);
        float* t = RowAt(work, workStride, y);
        // The missing left neighbour is the edge sample itself, so (s0 + 2 s0 + s1) / 4 becomes (3
        // s0 + s1) / 4.
        t[0] = std::fma(s[0], 3.0f, s[1]) * 0.25f;
        BinomialLineF32(t + 1, s, s + 2, s + 1, width - 2);
        t[width - 1] = std::fma(s[width - 1], 3.0f, s[width - 2]) * 0.25f;
    }
    // Vertical: the edge rows repeated, which gives fma(t0 + t1, 0.5, t0) x 0.5 at the top and
    // fma(t(H-1) + t(H-2), 0.5, t(H-1)) x 0.5 at the bottom (the sum commutes exactly).
    for (int y = 0; y < height; ++y) {
        // Clamping repeats the first and last rows. Reading row y + 1 is why all of work is filled
        // before this loop begins.
        const float* up = RowAt(work, workStride, std::max(y - 1, 0));
        const float* down = RowAt(work, workStride, std::min(y + 1, height - 1));
        BinomialLineF32(RowAt(dst, dstStride, y), up, down, RowAt(work, workStride, y), width);
    }
}

void BinomialFilter3x3U16(const uint16_t* src, uint16_t* dst, uint16_t* work, int width, int height, int srcStride,
                          int dstStride, int workStride)
{
    if (!PlanesValid(src, dst, work, width, height, srcStride, dstStride, workStride, 2)) {
        return;
    }
    for (int y = 0; y < height; ++y) {
        const uint16_t* s = RowAt(src, srcStride, y);
        uint16_t* t = RowAt(work, workStride, y);
        // The edge sample stands in for the absent neighbour: samples 10 and 13 give 12, then 11.
        t[0] = Avg(s[0], Avg(s[0], s[1]));
        BinomialLineU16(t + 1, s, s + 2, s + 1, width - 2);
        t[width - 1] = Avg(s[width - 1], Avg(s[width - 2], s[width - 1]));
    }
    for (int y = 0; y < height; ++y) {
        const uint16_t* up = RowAt(work, workStride, std::max(y - 1, 0));
        const uint16_t* down = RowAt(work, workStride, std::min(y + 1, height - 1));
        BinomialLineU16(RowAt(dst, dstStride, y), up, down, RowAt(work, workStride, y), width);
    }
}

void GaussianFilter7x7U8(unsigned char* image, unsigned char* work, int width, int height)
{
    // Border outputs read six samples in from each edge, so six is the smallest side; at exactly
    // six, both borders meet and the inner loops do not run.
    if (image == nullptr || work == nullptr || width < 6 || height < 6) {
        return;
    }
    DivisionByMultiplier d;
    GetDivisionMultiplier(kGaussTapSum, &d.multiplier, &d.shift);
    for (int y = 0; y < height; ++y) {
        Gauss7Row(RowAt(image, width, y), RowAt(work, width, y), width, d);
    }
    // Vertical: border rows column by column, inner rows across the row in lanes.
    for (int x = 0; x < width; ++x) {
        int top[6];
        int bottom[6];
        for (int k = 0; k < 6; ++k) {
            // Columns are read from work alone, so the writes to image below cannot disturb a
            // later column or the inner rows.
            top[k] = RowAt(work, width, k)[x];
            bottom[k] = RowAt(work, width, height - 1 - k)[x];
        }
        int out[3];
        Gauss7Border(top, out);
        for (int k = 0; k < 3; ++k) {
            RowAt(image, width, k)[x] = static_cast<unsigned char>(out[k]);
        }
        Gauss7Border(bottom, out);
        for (int k = 0; k < 3; ++k) {
            RowAt(image, width, height - 1 - k)[x] = static_cast<unsigned char>(out[k]);
        }
    }
    for (int y = 3; y < height - 3; ++y) {
        const unsigned char* lines[7];
        for (int k = 0; k < 7; ++k) {
            lines[k] = RowAt(work, width, y - 3 + k);
        }
        unsigned char* out = RowAt(image, width, y);
        // Taps run across rows here, so each column from 0 on has all seven and needs no side
        // border.
        int x = 0;
        for (; x + 16 <= width; x += 16) {
            vst1q_u8(out + x, Gauss7Sixteen(lines, x, d));
        }
        for (; x < width; ++x) {
            out[x] = static_cast<unsigned char>(Gauss7Inner(lines[0][x], lines[1][x], lines[2][x], lines[3][x],
                                                            lines[4][x], lines[5][x], lines[6][x]));
        }
    }
}
