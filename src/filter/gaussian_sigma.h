// Gaussian blurs of 8-bit planes whose taps are built from sigma (GetGaussianKernel) at each
// call. Kernel lengths up to 13 run at full size with a separable member of 5, 7, 9, 11 or 13
// taps (an even length takes the next odd kernel, 5 or less the 5-tap one); lengths 14..27 run
// on the 2 x 2 mean of the plane, 28..55 on its 4 x 4 mean, both with sigma / 2 and length / s,
// and come back by bilinear up-scaling into a cleared destination: only the top-left
// s (width / s) x s (height / s) is written there, the rest keeps 0.
//
// Every member needs N - 1 samples either way at the size it runs. Planes are dense unless a
// stride is given; work memory comes from the pool, tagged by the allocating function, and is
// returned on every path. Statuses: 0; -995 a missing plane or a stride below the width; -999 no
// member for kLength, or a plane below the member's minimum (checked before allocating); -1000
// no pool block; -989 a checked copy or fill failed. The 9-, 11- and 13-tap members are those of
// gaussian.h.
#pragma once

// Entry for a plane with rows stride apart (src and dst alike): a dense copy is blurred and the
// rows copied back; on failure dst is untouched. The bytes past the width are left alone.
int GaussianBlurStride(const unsigned char* src, unsigned char* dst, int width, int height, int stride, int kLength,
                       float sigma);
// kLength above 13: GaussianBlurBigKernel, else GaussianBlurSmallKernel.
int GaussianBlurU8(const unsigned char* src, unsigned char* dst, int width, int height, int kLength, float sigma);
// Full size, kLength up to 13.
int GaussianBlurSmallKernel(const unsigned char* src, unsigned char* dst, int width, int height, int kLength,
                            float sigma);
// Reduced size, kLength 14..55.
int GaussianBlurBigKernel(const unsigned char* src, unsigned char* dst, int width, int height, int kLength,
                          float sigma);
// The member for kLength (no line when there is none: -999).
int GaussianBlurNxNU8(const unsigned char* src, unsigned char* dst, unsigned char* buf, int width, int height,
                      int strideIn, int strideOut, int kLength, float sigma);
// The 5- and 7-tap members (the 5-tap one refuses kLength above 5 with -999); -995 for a missing
// plane, a stride below the width, or a plane below 4 x 4 (5 taps) or 6 x 6 (7 taps).
int GaussianBlur5x5U8(const unsigned char* src, unsigned char* dst, unsigned char* buf, int width, int height,
                      int strideIn, int strideOut, int kLength, float sigma);
int GaussianBlur7x7U8(const unsigned char* src, unsigned char* dst, unsigned char* buf, int width, int height,
                      int strideIn, int strideOut, int kLength, float sigma);
