// Block means and fixed bilinear up-scalers of 8-bit planes, the reduction and the return path of
// the long Gaussian blurs (CPU side; the GPU kernels of the same names in resample.cl compute the
// same values).
//
// Strides are in bytes; source and destination must not overlap. The cores check nothing: the
// caller guarantees the sizes. The ACC up-scalers check their arguments and return a status.
#pragma once

// 2x2 mean with nested rounding: for x < width / 2, y < height / 2, with a, b the upper pair and
// p, q the lower pair, dst = (((a + b + 1) >> 1) + ((p + q + 1) >> 1) + 1) >> 1. An odd last
// column or row takes no part; nothing is written for a null plane or a size below 1.
void MeanDownSampleX4U8(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                        int dstStride);

// 4x4 mean (S + 8) >> 4 of the sixteen samples of each block: width / 4 x height / 4 outputs, the
// last partial block columns and rows take no part.
void MeanDownSampleX16U8Core(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                             int dstStride);

// Bilinear x2 per axis of a w x h plane into 2w x 2h (output k at input (k - 0.5) / 2, edges
// clamped): edge lines (3a + b + 2) >> 2, the inside (9a + 3b + 3p + q + 8) >> 4 in its four
// rotations. Needs w, h >= 1.
void UpscaleX4U8BlinearCore(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                            int dstStride);

// The outer two rows and columns on every side of the x4 per axis up-scale (quarter steps from
// the sample positions, truncated, the last sample repeated), written in the fixed order the
// inside relies on. Needs w, h >= 1.
void UpscaleX16U8BlinearBorderCore(const unsigned char* src, unsigned char* dst, int width, int height,
                                   int srcStride, int dstStride);

// Bilinear x4 per axis of a w x h plane into 4w x 4h: the border above, then rows and columns
// 2 .. 4n - 3 at the eighth phases of each source cell, (weighted sum in 64ths + 32) >> 6.
// A source of one row or column gets the border only. Needs w, h >= 1.
void UpscaleX16U8BlinearCore(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                             int dstStride);

// The checked forms: 0, or -995 after a line under their own name for a null plane, a size or
// stride below 1, a source stride below w, or an output stride below 2w (x2) or 4w (x4).
int UpscaleX4U8BlinearACC(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                          int dstStride);
int UpscaleX16U8BlinearACC(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                           int dstStride);
