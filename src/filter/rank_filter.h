// Small rank filters of 8-bit planes (rows `stride` bytes apart, unsigned comparisons): the
// separable 3 x 3 median and square maximum and minimum filters of radius r. The maximum and
// minimum filters compute only the outputs whose whole window lies inside the plane and copy
// the border band of width r from the source; the bytes past the width are never written.
#pragma once

// The median of the three row medians of each 3 x 3 window (not the full 3 x 3 median); the
// first and last rows and columns are copied from src. work holds stride x height bytes.
// 0; -995 a missing plane, no rows or columns, or a stride below the width; -989 a failed copy.
int MedianFilter3x3(const unsigned char* src, unsigned char* dst, unsigned char* work, int width, int height,
                    int stride);

// In place through a pool work plane. 0; -995 a missing plane, a stride below the width, r below
// 0 or a plane narrower or lower than 2r + 1 (nothing written); -1000 no work plane; -989 a
// failed copy.
int MaxFilter(unsigned char* plane, int width, int height, int stride, int r);

// From src into a different dst; what MaxFilter refuses is left unwritten.
void MaxFilterSrcDst(const unsigned char* src, unsigned char* dst, int width, int height, int stride, int r);
void MinFilterSrcDst(const unsigned char* src, unsigned char* dst, int width, int height, int stride, int r);
