// Gaussian blur of a strided 8-bit plane for kernel lengths up to 55: short kernels at full size,
// long ones on a 2:1 or 4:1 mean-reduced copy brought back by bilinear up-scaling, so that no pass
// uses more than 13 taps. The 5-, 9- and 11-tap passes run on the CPU (gaussian_taps.h), the 7-
// and 13-tap ones on the GPU (gaussian_gpu.h): at full size src and dst must then lie in pool
// memory.
#pragma once

// kLength below 14 (0 and negatives too): full size with sigma; 14..27: half size, 28..55:
// quarter size, both with sigma / 2; the blur length is kLength / scale, an even one taking the
// next odd kernel (5 or less: 5 taps). At reduced size only the top-left scale x (width / scale)
// by scale x (height / scale) of dst is written. Returns 0; -995 for a null plane or a stride
// below the width; -999 for kLength 56 or more, a plane smaller than the blur needs (N - 1 samples
// either way at the size it runs) or, at full size on the GPU, strideOut != strideIn; -1000 when
// the pool refuses; or the status of GetGaussianKernel or of a GPU blur. Nothing is allocated
// before the checks.
int GaussianBlurStrideOpt(const unsigned char* src, unsigned char* dst, int width, int height, int strideIn,
                          int strideOut, int kLength, float sigma);
