// Gaussian kernels from a length and a sigma, the separable 8-bit blurs that build their own
// kernel, and the per-pixel kernels of the mask-weighted blur.
#pragma once
#include <cstdint>

// ksize taps in Q8 (summing to 256), symmetric, outermost first; taps[ksize / 2] takes the
// rounding correction. sigma <= 0 with ksize 1, 3, 5 or 7 uses the fixed small kernels; other
// sigmas <= 0 become 0.3 x ((ksize - 1) / 2 - 1) + 0.8. Returns 0, -995 (ksize below 1 or
// no taps) or -1000 (no work array, or a kernel so long for its sigma that the correction does
// not fit a signed byte or would make the centre negative); taps are untouched on failure.
int GetGaussianKernel(int ksize, uint16_t* taps, float sigma);

// Separable blurs of fixed length (9, 11, 13) with the kernel GetGaussianKernel gives for sigma:
// rows into the packed work plane tmp, then columns into dst, each pass
// (sum + 128) >> 8 to 8 bits, borders mirrored about the edge sample. kLength is not used.
// Returns 0, the kernel's status, or -995 for a null plane, a stride below the width, or a
// plane narrower or lower than the length minus 1.
int GaussianBlur9x9U8(const unsigned char* src, unsigned char* dst, unsigned char* tmp, int width, int height,
                      int srcStride, int dstStride, int kLength, float sigma);
int GaussianBlur11x11U8(const unsigned char* src, unsigned char* dst, unsigned char* tmp, int width, int height,
                        int srcStride, int dstStride, int kLength, float sigma);
int GaussianBlur13x13U8(const unsigned char* src, unsigned char* dst, unsigned char* tmp, int width, int height,
                        int srcStride, int dstStride, int kLength, float sigma);

// One output pixel of the mask-weighted blur: effWeights[k] = weights[k] x mask[offsets[k]] / 255,
// u = their 16-bit sum, out = (sum of effWeights[k] x image[offsets[k]] + u / 2) / u, or 0 when
// u is 0. Offsets index image and mask alike.
void MaskedPixel9U8(uint16_t effWeights[9], const unsigned char* image, unsigned char* out, const unsigned char* mask,
                    const uint16_t weights[9], const int32_t offsets[9]);
// Half of a symmetric nine-sample neighbourhood: weights[4] (centre) pairs with offsets[0],
// weights[3 - i] with offsets[1 + i]; the four outer weights count twice.
void MaskedPixelSym5U8(uint16_t effWeights[5], const unsigned char* image, unsigned char* out, const unsigned char* mask,
                       const uint16_t weights[5], const int32_t offsets[5]);
