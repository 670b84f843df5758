// A 9-tap Gaussian blur of an 8-bit plane weighted by an 8-bit mask of the same size (255 counts
// fully, 0 not at all), normalised by the weights actually used. The row pass scales each tap by
// the mask at its sample (MaskedPixel9U8, MaskedPixelSym5U8 of gaussian.h); the column pass leaves
// out the zero results of the row pass. Each output is (sum of w x v + S / 2) / S over the weights
// w kept (S their sum), 0 when none is kept. Samples beyond the plane mirror about the edge sample
// without repeating it, for the image and the mask alike.
#pragma once
#include <cstdint>

constexpr int kMaskedBlurMinSide = 8;

// Dense planes. kLength 8 or 9 (the same blur); sigma <= 0 takes the kernel's default.
// 0; -995 a missing plane; -999 a plane below 8 x 8 (before allocating) or another kLength
// (after the work plane was allocated and cleared); -1000 no work plane; -989 clearing failed;
// or the status of GetGaussianKernel. dst is written only on success.
int GaussianBlurWithMask(const unsigned char* src, unsigned char* dst, const unsigned char* mask, int width,
                         int height, int kLength, float sigma);

// Both passes: the whole width x height work plane, then dst. The mask shares strideIn with src;
// work is packed; taps: the nine of GetGaussianKernel (taps 0..4 read, used symmetrically).
// Needs at least 8 x 8 (the caller checks).
void GaussianBlurWithMaskCore(const unsigned char* src, unsigned char* dst, unsigned char* work,
                              const unsigned char* mask, int width, int height, int strideIn, int strideOut,
                              const uint16_t* taps);

// The column pass alone, work -> dst; vector false computes every column one at a time.
void MaskedBlurColumnPass(const unsigned char* work, unsigned char* dst, int width, int height, int strideOut,
                          const uint16_t* taps, bool vector);
