/*
 * Shrinks 8-bit planes by block means and enlarges them with fixed bilinear weights, using NEON
 * loops for runs of samples and scalar tails that give the same values. The x2 path builds the
 * first and last output rows with LineX2 and the rest in pairs with RowPairX2. The x4 path writes
 * a two-sample frame first, then fills the inside: PhasesX4 weights two source rows horizontally
 * and the caller blends them vertically. The ACC functions validate their arguments and hand over
 * to the up-scaling cores, which rely on sizes of at least 1. No state is kept between calls.
 */
#include "resample/scale_blocks.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/log.h"
#include "common/neon.h"

namespace {

inline const unsigned char* Row(const unsigned char* plane, int y, int stride)
{
    // The row index is widened before the multiplication, so the offset of a large plane does not
    // overflow int where ptrdiff_t is 64 bits wide.
    return plane + static_cast<ptrdiff_t>(y) * stride;
}

inline unsigned char* Row(unsigned char* plane, int y, int stride)
{
    return plane + static_cast<ptrdiff_t>(y) * stride;
}

// One line of the x2 edge rule: out[0] = in[0], out[2n - 1] = in[n - 1], and between each pair
// (3a + b + 2) >> 2, (a + 3b + 2) >> 2.
void LineX2(const unsigned char* in, unsigned char* out, int n)
{
    // With n = 1 both loops are skipped and the single sample fills both outputs. The input 10, 20
    // becomes 10, 13, 18, 20: (30 + 20 + 2) >> 2 = 13 and (10 + 60 + 2) >> 2 = 18.
    out[0] = in[0];
    int x = 0;
    // Eight pairs need nine input samples, hence the bound n - 1 rather than n: the load at x + 1
    // ends at in[x + 8], which must still be on the line.
    for (; x + 8 <= n - 1; x += 8) {
        uint16x8_t a = vmovl_u8(vld1_u8(in + x));
        uint16x8_t b = vmovl_u8(vld1_u8(in + x + 1));
        uint8x8x2_t pair;
        // The rounding narrow adds 2 before shifting by 2, which matches the scalar tail.
        pair.val[0] = vrshrn_n_u16(vmlaq_n_u16(b, a, 3), 2);
        pair.val[1] = vrshrn_n_u16(vmlaq_n_u16(a, b, 3), 2);
        vst2_u8(out + 2 * x + 1, pair);
    }
    for (; x < n - 1; ++x) {
        unsigned a = in[x];
        unsigned b = in[x + 1];
        out[2 * x + 1] = static_cast<unsigned char>((3 * a + b + 2) >> 2);
        out[2 * x + 2] = static_cast<unsigned char>((a + 3 * b + 2) >> 2);
    }
    out[2 * n - 1] = in[n - 1];
}

// The two output rows between input rows up and lo.
void RowPairX2(const unsigned char* up, const unsigned char* lo, unsigned char* o1, unsigned char* o2, int w)
{
    // The outermost columns have no horizontal neighbour to blend with, so they are mixed only
    // vertically, with the 3:1 weights of LineX2.
    auto edge = [&](int xi, int xo) {
        unsigned a = up[xi];
        unsigned p = lo[xi];
        o1[xo] = static_cast<unsigned char>((3 * a + p + 2) >> 2);
        o2[xo] = static_cast<unsigned char>((a + 3 * p + 2) >> 2);
    };
    edge(0, 0);
    int x = 0;
    for (; x + 8 <= w - 1; x += 8) {
        uint16x8_t a = vmovl_u8(vld1_u8(up + x));
        uint16x8_t b = vmovl_u8(vld1_u8(up + x + 1));
        uint16x8_t p = vmovl_u8(vld1_u8(lo + x));
        uint16x8_t q = vmovl_u8(vld1_u8(lo + x + 1));
        // The 2-D weights are built in two passes without rounding in between: 3 (3a + b) + (3p +
        // q) = 9a + 3b + 3p + q. The largest value is 16 x 255 = 4080, so 16 bits suffice and the
        // final shift by 4 is the only rounding.
        uint16x8_t hu = vmlaq_n_u16(b, a, 3);  // 3a + b
        uint16x8_t gu = vmlaq_n_u16(a, b, 3);  // a + 3b
        uint16x8_t hl = vmlaq_n_u16(q, p, 3);
        uint16x8_t gl = vmlaq_n_u16(p, q, 3);
        uint8x8x2_t top;
        top.val[0] = vrshrn_n_u16(vmlaq_n_u16(hl, hu, 3), 4);
        top.val[1] = vrshrn_n_u16(vmlaq_n_u16(gl, gu, 3), 4);
        vst2_u8(o1 + 2 * x + 1, top);
        uint8x8x2_t bottom;
        bottom.val[0] = vrshrn_n_u16(vmlaq_n_u16(hu, hl, 3), 4);
        bottom.val[1] = vrshrn_n_u16(vmlaq_n_u16(gu, gl, 3), 4);
        vst2_u8(o2 + 2 * x + 1, bottom);
    }
    for (; x < w - 1; ++x) {
        unsigned a = up[x];
        unsigned b = up[x + 1];
        unsigned p = lo[x];
        unsigned q = lo[x + 1];
        o1[2 * x + 1] = static_cast<unsigned char>((9 * a + 3 * b + 3 * p + q + 8) >> 4);
        o1[2 * x + 2] = static_cast<unsigned char>((3 * a + 9 * b + p + 3 * q + 8) >> 4);
        o2[2 * x + 1] = static_cast<unsigned char>((3 * a + b + 9 * p + 3 * q + 8) >> 4);
        o2[2 * x + 2] = static_cast<unsigned char>((a + 3 * b + 3 * p + 9 * q + 8) >> 4);
    }
    // For w = 1 this reads the same source column as the first call and fills output column 1.
    edge(w - 1, 2 * w - 1);
}

// One border line of the x4 rule: out[4k] = in[k], the three positions after it the truncated
// quarter steps towards in[k + 1], and out[4n - 3] = in[n - 1]. Writes positions 0 .. 4n - 3.
void LineX4(const unsigned char* in, ptrdiff_t inStep, int n, unsigned char* out, ptrdiff_t outStep)
{
    // The steps serve both directions: 1 walks along a row, a stride walks down a column. The
    // input 10, 20 gives 10, 12, 15, 17, 20, 20, where 50 / 4 and 70 / 4 lose their fractions.
    // Positions 4n - 2 and 4n - 1 are left to the caller.
    for (int k = 0; k < n; ++k) {
        unsigned p = in[k * inStep];
        out[4 * k * outStep] = static_cast<unsigned char>(p);
        if (k + 1 < n) {
            unsigned q = in[(k + 1) * inStep];
            out[(4 * k + 1) * outStep] = static_cast<unsigned char>((3 * p + q) / 4);
            out[(4 * k + 2) * outStep] = static_cast<unsigned char>((p + q) / 2);
            out[(4 * k + 3) * outStep] = static_cast<unsigned char>((p + 3 * q) / 4);
        }
    }
    out[(4 * n - 3) * outStep] = in[(n - 1) * inStep];
}

// Cells per chunk of the x4 inside: two lines of 4 x kCells 16-bit horizontal phases on the stack.
constexpr int kCells = 256;

// Horizontal phases u a + (8 - u) b, u = 7, 5, 3, 1, of cells x0 .. x0 + n - 1 of one row.
void PhasesX4(const unsigned char* row, int x0, int n, uint16_t* out)
{
    // The four values per cell stay unrounded in eighths (at most 8 x 255 = 2040), so that the
    // vertical pass can round just once. The last cell reads row[x0 + n], which must therefore
    // exist.
    int c = 0;
    for (; c + 8 <= n; c += 8) {
        uint16x8_t a = vmovl_u8(vld1_u8(row + x0 + c));
        uint16x8_t b = vmovl_u8(vld1_u8(row + x0 + c + 1));
        const uint16x8_t p0 = vmlaq_n_u16(vmulq_n_u16(a, 7), b, 1);
        const uint16x8_t p1 = vmlaq_n_u16(vmulq_n_u16(a, 5), b, 3);
        const uint16x8_t p2 = vmlaq_n_u16(vmulq_n_u16(a, 3), b, 5);
        const uint16x8_t p3 = vmlaq_n_u16(a, b, 7);
        // Interleaved by two rounds of zips (an interleaving store is slow where it is emulated).
        const uint16x8_t even0 = vzip1q_u16(p0, p2);
        const uint16x8_t even1 = vzip2q_u16(p0, p2);
        const uint16x8_t odd0 = vzip1q_u16(p1, p3);
        const uint16x8_t odd1 = vzip2q_u16(p1, p3);
        // The second round puts p0, p1, p2, p3 of one cell next to each other, two cells per
        // store, the same layout as the scalar tail writes.
        vst1q_u16(out + 4 * c, vzip1q_u16(even0, odd0));
        vst1q_u16(out + 4 * c + 8, vzip2q_u16(even0, odd0));
        vst1q_u16(out + 4 * c + 16, vzip1q_u16(even1, odd1));
        vst1q_u16(out + 4 * c + 24, vzip2q_u16(even1, odd1));
    }
    for (; c < n; ++c) {
        unsigned a = row[x0 + c];
        unsigned b = row[x0 + c + 1];
        for (int j = 0; j < 4; ++j) {
            unsigned u = 7 - 2 * j;
            out[4 * c + j] = static_cast<uint16_t>(u * a + (8 - u) * b);
        }
    }
}

}  // namespace

void MeanDownSampleX4U8(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                        int dstStride)
{
    if (src == nullptr || dst == nullptr || width < 1 || height < 1) {
        return;
    }
    const int w2 = width / 2;
    const int h2 = height / 2;
    for (int y = 0; y < h2; ++y) {
        const unsigned char* r0 = Row(src, 2 * y, srcStride);
        const unsigned char* r1 = Row(src, 2 * y + 1, srcStride);
        unsigned char* out = Row(dst, y, dstStride);
        int x = 0;
        for (; x + 16 <= w2; x += 16) {
            uint8x16x2_t a = vld2q_u8(r0 + 2 * x);
            uint8x16x2_t b = vld2q_u8(r1 + 2 * x);
            // The rounding average works in bytes, so nothing has to be widened. Rounding twice
            // can exceed a plain mean: 0, 1 over 0, 0 gives 1 and 0, then 1, whereas (1 + 2) >> 2
            // is 0. The scalar tail must nest in the same way to match.
            vst1q_u8(out + x, vrhaddq_u8(vrhaddq_u8(a.val[0], a.val[1]), vrhaddq_u8(b.val[0], b.val[1])));
        }
        for (; x < w2; ++x) {
            unsigned upper = (r0[2 * x] + r0[2 * x + 1] + 1u) >> 1;
            unsigned lower = (r1[2 * x] + r1[2 * x + 1] + 1u) >> 1;
            out[x] = static_cast<unsigned char>((upper + lower + 1) >> 1);
        }
    }
}

void MeanDownSampleX16U8Core(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                             int dstStride)
{
    const int w4 = width / 4;
    const int h4 = height / 4;
    for (int y = 0; y < h4; ++y) {
        const unsigned char* rows[4];
        for (int i = 0; i < 4; ++i) {
            rows[i] = Row(src, 4 * y + i, srcStride);
        }
        unsigned char* out = Row(dst, y, dstStride);
        int x = 0;
        for (; x + 16 <= w4; x += 16) {
            // Pair sums of the four rows per 16 source bytes (at most 2040), then adjacent pairs
            // added: the block sums of outputs 4j .. 4j + 3 (pairwise adds, no de-interleave).
            uint16x8_t pairs[4];
            for (int j = 0; j < 4; ++j) {
                const unsigned char* p = rows[0] + 4 * x + 16 * j;
                uint16x8_t acc = vpaddlq_u8(vld1q_u8(p));
                for (int i = 1; i < 4; ++i) {
                    acc = vaddq_u16(acc, vpaddlq_u8(vld1q_u8(rows[i] + 4 * x + 16 * j)));
                }
                pairs[j] = acc;
            }
            // A block sum is at most 16 x 255 = 4080, so narrowing the 32-bit sums to 16 bits
            // loses nothing.
            const uint16x8_t lo = vcombine_u16(vmovn_u32(vpaddlq_u16(pairs[0])), vmovn_u32(vpaddlq_u16(pairs[1])));
            const uint16x8_t hi = vcombine_u16(vmovn_u32(vpaddlq_u16(pairs[2])), vmovn_u32(vpaddlq_u16(pairs[3])));
            vst1q_u8(out + x, vcombine_u8(vrshrn_n_u16(lo, 4), vrshrn_n_u16(hi, 4)));
        }
        for (; x < w4; ++x) {
            // Starting from 8 gives the same rounding as the narrowing shift by 4 in the vector
            // loop.
            unsigned sum = 8;
            for (int i = 0; i < 4; ++i) {
                const unsigned char* p = rows[i] + 4 * x;
                sum += p[0] + p[1] + p[2] + p[3];
            }
            out[x] = static_cast<unsigned char>(sum >> 4);
        }
    }
}

void UpscaleX4U8BlinearCore(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                            int dstStride)
{
    // Output rows 0 and 2 height - 1 each come from one source row, and the loop fills the rows
    // between them. With height = 1 the loop is empty and both output rows are the same widened
    // line.
    LineX2(src, dst, width);
    for (int y = 0; y + 1 < height; ++y) {
        RowPairX2(Row(src, y, srcStride), Row(src, y + 1, srcStride), Row(dst, 2 * y + 1, dstStride),
                  Row(dst, 2 * y + 2, dstStride), width);
    }
    LineX2(Row(src, height - 1, srcStride), Row(dst, 2 * height - 1, dstStride), width);
}

void UpscaleX16U8BlinearBorderCore(const unsigned char* src, unsigned char* dst, int width, int height,
                                   int srcStride, int dstStride)
{
    const int w = width;
    const int h = height;
    const ptrdiff_t ds = dstStride;
    // Rows and columns 4n - 2 and 4n - 1 of a line are written by the later steps, so each copy
    // below covers only what its line has written so far.
    const int rowSpan = 4 * w - 2;  // columns 0 .. 4w - 3
    const int colSpan = 4 * h - 2;  // rows 0 .. 4h - 3
    // The left columns come first because the top lines then overwrite rows 0 and 1 of them:
    // dst[1] ends up with the horizontal quarter step and dst[ds] with the plain corner sample.
    // Swapping these steps would change the pixels at that corner.
    LineX4(src, srcStride, h, dst, ds);
    for (int r = 0; r < colSpan; ++r) {
        dst[r * ds + 1] = dst[r * ds];
    }
    LineX4(src, 1, w, dst, 1);
    memcpy(dst + ds, dst, static_cast<size_t>(rowSpan));
    unsigned char* last = Row(dst, 4 * h - 2, dstStride);
    LineX4(Row(src, h - 1, srcStride), 1, w, last, 1);
    memcpy(last + ds, last, static_cast<size_t>(rowSpan));
    unsigned char* right = dst + 4 * w - 2;
    // LineX4 ends at row 4h - 3, so the corner loop carries the last source sample down to row 4h
    // - 1. Column 4w - 1 is copied from this one last, once it is complete for all rows.
    LineX4(src + w - 1, srcStride, h, right, ds);
    const unsigned char corner = Row(src, h - 1, srcStride)[w - 1];
    for (int r = 4 * h - 3; r < 4 * h; ++r) {
        right[r * ds] = corner;
    }
    for (int r = 0; r < 4 * h; ++r) {
        right[r * ds + 1] = right[r * ds];
    }
}

void UpscaleX16U8BlinearCore(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                             int dstStride)
{
    // The frame takes two rows and columns per side and the loops below write only rows and
    // columns 2 .. 4n - 3, so the two parts do not overlap.
    UpscaleX16U8BlinearBorderCore(src, dst, width, height, srcStride, dstStride);
    uint16_t upper[4 * kCells];
    uint16_t lower[4 * kCells];
    // A cell lies between two neighbouring samples, so width = 1 gives none and the frame is the
    // whole result.
    const int cells = width - 1;
    for (int y = 0; y + 1 < height; ++y) {
        const unsigned char* r0 = Row(src, y, srcStride);
        const unsigned char* r1 = Row(src, y + 1, srcStride);
        // Chunks keep the phase buffers at a fixed size. Neighbouring chunks share a sample: the
        // first reads samples 0 to 256 and the next starts at 256, so no cell is lost at the seam.
        for (int x0 = 0; x0 < cells; x0 += kCells) {
            const int n = cells - x0 < kCells ? cells - x0 : kCells;
            // The horizontal phases are computed once per source row here and reused for the four
            // output rows below.
            PhasesX4(r0, x0, n, upper);
            PhasesX4(r1, x0, n, lower);
            const int count = 4 * n;
            for (int i = 0; i < 4; ++i) {
                const uint16_t v = static_cast<uint16_t>(7 - 2 * i);
                const uint16_t v8 = static_cast<uint16_t>(8 - v);
                unsigned char* out = Row(dst, 4 * y + 2 + i, dstStride) + 2 + 4 * x0;
                int k = 0;
                for (; k + 8 <= count; k += 8) {
                    // With 10, 20 above 30, 40 the first phases are 7 x 10 + 20 = 90 and 7 x 30 +
                    // 40 = 250; v = 7 gives 630 + 250 = 880, then (880 + 32) >> 6 = 14. The sum
                    // peaks at 8 x 2040 = 16320, so it fits 16 bits.
                    uint16x8_t sum = vmlaq_n_u16(vmulq_n_u16(vld1q_u16(upper + k), v), vld1q_u16(lower + k), v8);
                    vst1_u8(out + k, vrshrn_n_u16(sum, 6));
                }
                for (; k < count; ++k) {
                    out[k] = static_cast<unsigned char>((v * upper[k] + v8 * lower[k] + 32u) >> 6);
                }
            }
        }
    }
}

int UpscaleX4U8BlinearACC(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                          int dstStride)
{
    // The doubled width is formed in 64 bits, so a very large width cannot wrap around in the
    // comparison.
    if (src == nullptr || dst == nullptr || width < 1 || height < 1 || srcStride < 1 || dstStride < 1 ||
        srcStride < width || dstStride < 2 * static_cast<int64_t>(width)) {
        LOGE("input params is invalid. pIn:%p pOut:%p width:%d height:%d strideIn:%d strideOut:%d",
             static_cast<const void*>(src), static_cast<void*>(dst), width, height, srcStride, dstStride);
        return -995;
    }
    UpscaleX4U8BlinearCore(src, dst, width, height, srcStride, dstStride);
    return 0;
}

int UpscaleX16U8BlinearACC(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                           int dstStride)
{
    if (src == nullptr || dst == nullptr || width < 1 || height < 1 || srcStride < 1 || dstStride < 1 ||
        srcStride < width) {
        LOGE("input params is invalid. imgSrc:%p imgDst:%p width:%d height:%d strideIn:%d strideOut:%d",
             static_cast<const void*>(src), static_cast<void*>(dst), width, height, srcStride, dstStride);
        return -995;
    }
    // The output stride has its own log line, which tells a destination that is too narrow from
    // the other bad arguments; the status is the same.
    if (dstStride < 4 * static_cast<int64_t>(width)) {
        LOGE("input params is invalid, strideOut:%d", dstStride);
        return -995;
    }
    UpscaleX16U8BlinearCore(src, dst, width, height, srcStride, dstStride);
    return 0;
}
