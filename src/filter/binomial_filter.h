// Fixed binomial blurs with the 5-tap kernel 1 4 6 4 1 / 16, separable, rows first. The two
// outer samples of a line take shortened kernels instead of mirrored samples:
//   position 0: (p0 + p1 + 1) >> 1          position 1: (p0 + 2 p1 + p2 + 2) >> 2
//   inside:     (p(i-2) + 4 p(i-1) + 6 p(i) + 4 p(i+1) + p(i+2) + 8) >> 4
//   and the mirror images at n - 2 and n - 1.
// Nothing allocates or logs; planes below the smallest size are left unwritten.
#pragma once
#include <cstdint>

// The one row/column core of the 8-bit blurs (also behind BinomialFilter5x5U8 of the
// registration): rows of src into work, then every column of work into dst, each pass rounded to
// 8 bits. dst may be src with the same stride; work overlaps neither. Needs width, height >= 4
// and strides of at least the width (the caller checks). vector: inner samples 16 at a time
// (the same results).
void Binomial5x5U8Core(const unsigned char* src, unsigned char* dst, unsigned char* work, int width, int height,
                       int srcStride, int dstStride, int workStride, bool vector);

// The whole plane through the caller's packed width x height work buffer; the bytes past the
// width of dst rows are left alone. Nothing is written below 4 x 4, for a missing plane or a
// stride below the width.
void BinomialFilter5x5U8Stride(const unsigned char* src, unsigned char* dst, unsigned char* buffer, uint32_t width,
                               int32_t height, int32_t strideIn, int32_t strideOut);

// One band of the blur of the rounded mean (src0 + src1 + 1) >> 1 of two 16-bit planes.
struct MeanBinomialFilterBand {
    const uint16_t* src0;
    const uint16_t* src1;  // same geometry and stride as src0
    uint16_t* dst;
    uint16_t* ring;        // five rows of width samples, packed
    int32_t width;
    int32_t rowStart;      // first destination row of the band
    int32_t rowEnd;        // the row after the band's last
    int32_t strideIn;      // samples between source rows, both planes
    int32_t strideOut;     // samples between destination rows
};

// Worker-pool task (record, task index); pins its worker to the large cores. With H(r) the
// horizontally filtered mean row r: ring slot (r - rowStart + 2) mod 5 holds H(r); a task whose
// index is not 0 primes the slots with H(rowStart - 2) .. H(rowStart + 2), task 0 finds them
// filled by its caller. Each row y of the band gets the inner vertical kernel over H(y - 2) ..
// H(y + 2), then H(y + 3) replaces H(y - 2). Rows rowStart - 2 (priming) to rowEnd + 2 are read;
// nothing is written for a missing plane, a width below 4, or a priming band with rowStart < 2.
void MeanBinomialFilter5x5U16Task(void* band, int taskIndex);
// The task's body without the pinning; vector false computes every sample one at a time.
void MeanBinomialFilter5x5U16Band(const MeanBinomialFilterBand* band, int taskIndex, bool vector);
