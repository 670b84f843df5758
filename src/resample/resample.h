// Resolution changes of caller-owned planes: block means by fixed and by any integer factor,
// nearest up-sampling by integer factors, fixed bilinear up-sampling by 2 and 4 per axis,
// bilinear resizing to any size (one plane or interleaved three-channel images) and the 2 x 2
// mean of a 16-bit semi-planar YUV 4:2:0 image.
//
// Conventions: the source comes first, then the destination; strides count samples of the
// plane's own type (pixels for the interleaved three-channel images, whose rows step
// 3 x stride samples); destination and source do not overlap. Sums are integers, interpolation
// single-precision float, results truncated. Block means by n round as (S + n n / 2) / (n n)
// and take complete blocks only: a w x h source gives trunc(w / n) x trunc(h / n) outputs and
// the rest of the source is not read. Nothing allocates except ResizeImageU16 (one pool block,
// tag "ResizeImageU16").
//
// Files: block means and nearest up-sampling in resample.cpp, the fixed bilinear up-samplers in
// upscale_bilinear.cpp, the resizers in resize_bilinear.cpp; the 8-bit 2 x 2 and 4 x 4 means and
// up-scaler cores they share with the long Gaussian blurs in scale_blocks.cpp.
#pragma once
#include <cstdint>

// ---- block means (8-bit unless named) ----
// MeanDownSampleX4U8, the nested-rounding 2 x 2 mean, is declared in scale_blocks.h.
// 2 x 2, (p + q + r + s + 2) >> 2.
void MeanDownSampleX4U8Exact(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                             int dstStride);
// 4 x 4, (S + 8) >> 4.
void MeanDownSampleX16U8(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                         int dstStride);
// 6 x 6, (S + 18) / 36.
void MeanDownSampleX36U8(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                         int dstStride);
// 8 x 8, (S + 32) >> 6.
void MeanDownSampleX64U8(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                         int dstStride);
// n x n; nothing is written for n below 1.
void MeanDownSampleU16(const uint16_t* src, uint16_t* dst, int width, int height, int srcStride, int dstStride,
                       int n);
void MeanDownSampleU8(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                      int dstStride, int n);
// Dense output (rows of as many samples as outputs): ratio 4 the 4 x 4 mean (S + 8) >> 4 with
// rows of width / 4, 6 and 8 the means above with rows of width / 6 and width / 8, any other
// ratio the nested 2 x 2 mean of MeanDownSampleX4U8 with rows of width / 2.
void MeanDownSampleByRatioU8(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                             int ratio);

// ---- nearest up-sampling: each source sample fills an f x f block (nothing for sizes below 1) ----
void UpSampleNearestX4U8(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                         int dstStride);  // f = 2
void UpSampleNearestX16S16(const int16_t* src, int16_t* dst, int width, int height, int srcStride,
                           int dstStride);  // f = 4
void UpSampleNearestU16(const uint16_t* src, uint16_t* dst, int width, int height, int srcStride, int dstStride,
                        int n);
void UpSampleNearestU8(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                       int dstStride, int n);

// ---- fixed bilinear up-sampling, centre-aligned (destination k at source (k + 0.5) / f - 0.5) ----
// By 2 per axis: edge rows and columns from the 1-D rule (3p + q + 2) >> 2, the inside from
// (9p + 3q + 3r + s + 8) >> 4; the float twin weighs 3/4, 1/4 and 9/16, 3/16, 1/16 unrounded.
// The 8-bit forms are the cores of UpscaleX4U8BlinearACC and UpscaleX16U8BlinearACC without
// their argument checks (nothing is written for a null plane or a size below 1).
void UpscaleX4U8Blinear(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                        int dstStride);
void UpscaleX4F32Blinear(const float* src, float* dst, int width, int height, int srcStride, int dstStride);
// By 4 per axis: the outer two rows and columns from the Border member (quarter steps from the
// edge samples, truncated in the 8-bit form, the last sample repeated; where the lines cross,
// the rows overwrite the left columns and the right columns the rows), the inside at the phases
// 1/8 .. 7/8 of each cell, (weights in 64ths + 32) >> 6; a source below 2 rows gets the border only.
void UpscaleX16U8Blinear(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                         int dstStride);
void UpscaleX16F32Blinear(const float* src, float* dst, int width, int height, int srcStride, int dstStride);
void UpscaleX16F32BlinearBorder(const float* src, float* dst, int width, int height, int srcStride,
                                int dstStride);
void UpscaleX16U8BlinearBorder(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                               int dstStride);

// ---- bilinear resizing (any source of at least one sample, any destination size) ----
// fy = i sh (1 / dh), fx = j sw (1 / dw); index trunc(f) limited to size - 2 (and to 0), the next
// index to size - 1 (a source 1 wide or high replicates); fraction f - index capped at 1.
void ResizeBilinearU16(const uint16_t* src, uint16_t* dst, int srcWidth, int srcHeight, int srcStride,
                       int dstWidth, int dstHeight, int dstStride);
// Interleaved three channels, strides in pixels. swap: only 0 (any other value logs an error and
// writes nothing).
void ResizeBilinearRgbU16(const uint16_t* src, uint16_t* dst, int srcWidth, int srcHeight, int srcStride,
                          int dstWidth, int dstHeight, int dstStride, int swap = 0);
// The last destination column and row apart: the last column takes source column
// trunc(sw / dw x (dw - 1)) (at most sw - 1) with vertical interpolation only, the last row the
// last source row with horizontal interpolation only.
void ResizeBilinearU8(const unsigned char* src, unsigned char* dst, int srcWidth, int srcHeight, int srcStride,
                      int dstWidth, int dstHeight, int dstStride);
void ResizeImageU16Plane(const uint16_t* src, uint16_t* dst, int srcWidth, int srcHeight, int srcStride,
                         int dstWidth, int dstHeight, int dstStride);
// One or three interleaved channels, each resized as ResizeImageU16Plane through planes in one
// pool block. 0; -995 another channel count or a null plane (nothing allocated), or a failed
// checked copy;
// -1000 the block could not be had.
int ResizeImageU16(const uint16_t* src, uint16_t* dst, int srcWidth, int srcHeight, int srcStride, int dstWidth,
                   int dstHeight, int dstStride, int channels);

// ---- YUV 4:2:0 ----
// Y plane of height rows, then at row height (same stride) the UV plane of height / 2 rows of
// U,V pairs; the destination the same at half size. 0; -989 a null pointer (logged); width and
// height must be multiples of 4, else -995 (logged); a height below 2 gives 0 with nothing written.
int MeanDownYuv2X(const uint16_t* src, uint16_t* dst, int width, int height, int srcStride, int dstStride);
