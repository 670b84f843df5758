// Fixed-tap separable smoothers: a horizontal pass from the source into the caller's work
// plane, then a vertical pass into the destination, the border samples by formulas of their
// own. They allocate and log nothing; planes they cannot take are left unwritten.
#pragma once
#include <cstdint>

// [1 2 1] / 4 with the edge sample repeated, in the operation order
// fma(left + right, 0.5, centre) x 0.5 (edges: fma(edge, 3, inner) x 0.25 horizontally).
// Separate planes, strides in elements; width and height at least 2.
void BinomialFilter3x3F32(const float* src, float* dst, float* work, int width, int height, int srcStride,
                          int dstStride, int workStride);
// avg(centre, avg(left, right)) with avg(a, b) = (a + b + 1) >> 1, edges repeated.
void BinomialFilter3x3U16(const uint16_t* src, uint16_t* dst, uint16_t* work, int width, int height, int srcStride,
                          int dstStride, int workStride);
// 7 taps 70, 131, 191, 216, 191, 131, 70 (/ 1000, rounded inside, truncated at the three border
// samples of each side, whose outside taps fold onto the mirrored inside ones). In place on a
// packed plane of at least 6 x 6; work holds width x height bytes.
void GaussianFilter7x7U8(unsigned char* image, unsigned char* work, int width, int height);
