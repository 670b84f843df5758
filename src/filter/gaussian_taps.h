// Separable Gaussian blurs of 8-bit planes with taps the caller has computed (GetGaussianKernel):
// N = 5, 7, 9, 11 or 13 taps, R = (N - 1) / 2. The rows go into the packed width x height work
// buffer, then the columns from it into dst; each pass stores the low 8 bits of
// (bias + sum of taps[R - |k|] x sample(k)) >> 8 with bias = S / 2, S = 2 x (taps[0] + ... +
// taps[R - 1]) + taps[R] modulo 65536, in 32-bit arithmetic (no clamping). Samples beyond the plane
// are mirrored about the edge sample without repeating it. Only taps[0 .. R] are read.
//
// dst may be src with the same stride; the work buffer must overlap neither. The bytes past the
// width of every dst row are left alone. A null plane or taps, a width or height below N - 1, or a
// stride below the width is refused without writing (logged under the member's name).
#pragma once
#include <cstdint>

void GaussianBlur5x5U8WithKernel(const unsigned char* src, unsigned char* dst, unsigned char* buffer, uint32_t width,
                                 int32_t height, int32_t strideIn, int32_t strideOut, const uint16_t* taps);
void GaussianBlur7x7U8WithKernel(const unsigned char* src, unsigned char* dst, unsigned char* buffer, uint32_t width,
                                 int32_t height, int32_t strideIn, int32_t strideOut, const uint16_t* taps);
void GaussianBlur9x9U8WithKernel(const unsigned char* src, unsigned char* dst, unsigned char* buffer, uint32_t width,
                                 int32_t height, int32_t strideIn, int32_t strideOut, const uint16_t* taps);
void GaussianBlur11x11U8WithKernel(const unsigned char* src, unsigned char* dst, unsigned char* buffer,
                                   uint32_t width, int32_t height, int32_t strideIn, int32_t strideOut,
                                   const uint16_t* taps);
// The 13-tap member: 0, or -995 for what the others refuse ("input Nullptr buffer:%p,%p,%p." for
// a null plane). An overload of the sigma-built GaussianBlur13x13U8 of gaussian.h.
int GaussianBlur13x13U8(const unsigned char* src, unsigned char* dst, unsigned char* buffer, uint32_t width,
                        int32_t height, int32_t strideIn, int32_t strideOut, const uint16_t* taps);

// The one core of the five: radius 2 to 6. useVector false runs every sample through the scalar
// formula (the two must agree). 0, or -995 when refused (nothing written, nothing logged).
int GaussianBlurTapsU8(int radius, const unsigned char* src, unsigned char* dst, unsigned char* buffer,
                       uint32_t width, int32_t height, int32_t strideIn, int32_t strideOut, const uint16_t* taps,
                       bool useVector = true);
