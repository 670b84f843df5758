// DRC functions the request road never calls, beside the road's box filter (boxfilter_gpu.h)
// and gamma application (gamma_apply.h); kept so the debug and alternative paths can be
// switched on:
//   GuidedFilterV3     16-bit guided filter over the float GuidedfilterF
//   DeGammaIspRgb      DeGammaIsp on interleaved RGB
//   rgbGamma10yuv      the run's gamma points on 10-bit interleaved RGB, then 10-bit NV12
//   ResizeImageU16Gpu  bilinear resize of a 16-bit plane on the GPU ("kernel_resize_image")
#pragma once
#include <cstdint>

#include "pipeline/gamma_tables.h"

// Source raised to 16 bits (<< (16 - bits)), the guide as it is, eps a fraction of 65535^2;
// dst = the filter + 0.5, 0..65535. 0; -995 (null plane, bits outside 1..16); -1000; -989; or
// the filter's status.
int GuidedFilterV3(uint16_t* dst, const uint16_t* guide, const uint16_t* src, int width, int height, int stride,
                   int radius, int bits, double eps);

// width pixels of three samples a row, rows 3 stride samples apart (in place allowed). 0, a
// negative GammaIspInit status, -995 (null image, bits outside 0..16) or -1000.
int DeGammaIspRgb(const GammaDefParam* def, const uint16_t* in, uint16_t* out, int width, int height, int stride,
                  int bits);

// count gamma points (2^d + 1) at 10 output bits over interleaved RGB of bits bits, then NV12
// (height luma rows, height / 2 chroma rows, stride apart). The GammaCorrectIsp status, or the
// failing set-up's (-1000, -999 for a count that is not 2^d + 1); 10-bit data gives the back
// end's CPU path on the same image.
int rgbGamma10yuv(const int* gammaPoints, int count, const uint16_t* rgb, uint16_t* yuvOut, int width, int height,
                  int stride, int bits);

// Both planes pool blocks. 0; -995 (null plane, no OpenCL, a size below 1, a stride below its
// width), before any buffer exists; a conversion status; -990 (launch, finish, cache, release).
int ResizeImageU16Gpu(const uint16_t* src, uint16_t* dst, int srcWidth, int srcHeight, int srcStride, int dstWidth,
                      int dstHeight, int dstStride);
