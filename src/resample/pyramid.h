// Gaussian and Laplacian pyramids for multi-resolution blending: each set builds the pyramids of
// an image with the 5-tap binomial kernel, accumulates its Laplacian levels weighted by the
// Gaussian pyramid of a weight map, and collapses the normalised accumulation into one image.
//
//   dense set   16-bit images, 32-bit levels in caller-owned dense buffers (row stride = level
//               width), results 0 .. 16383; every filter and expansion takes its own pool scratch;
//   handle set  8-bit images and weights, 16-bit Laplacian levels, 32-bit accumulators kept in a
//               PyramidHandle; level 0 rows are the caller's stride, which must be the width
//               rounded up to 64, higher levels have their width rounded up to 64 as stride;
//               results 0 .. 255.
//
// Level k + 1 is (w_k + 1) / 2 x (h_k + 1) / 2. The filter (rows into a scratch, then columns;
// the destination may be the source), per line of n samples, divisions truncating towards zero:
//   positions 2 .. n - 3   (s[i-2] + 4 s[i-1] + 6 s[i] + 4 s[i+1] + s[i+2] + 8) / 16
//   positions 1, n - 2     (s[i-1] + 2 s[i] + s[i+1] + 2) / 4
//   positions 0, n - 1     (s[0] + s[1] + 1) / 2, (s[n-2] + s[n-1] + 1) / 2
// Lines below 4 samples cannot be filtered: every level that is filtered (all but the last) must
// be at least 4 x 4. Calls that break this, more than kPyramidMaxLevels handle levels or a
// handle stride that is not the padded width are refused with -995 before anything is taken; the
// void filters write nothing for them. Accumulators saturate at the int32 limits and weight sums
// at 65535 (the products are formed in 64 bits); expansions saturate at their sample type.
//
// Statuses: 0; -995 refused; -1000 a pool block could not be had; -989 a checked copy or fill
// failed; a failed expansion passes its status on. Every function returns what it took.
#pragma once
#include <cstdint>

constexpr int kPyramidMaxLevels = 15;
constexpr int kPyramidAccSlots = 45;

// Size of level `level` of a width x height pyramid.
void PyramidLevelSize(int width, int height, int level, int* levelWidth, int* levelHeight);
// Row stride of the handle set's levels: the width rounded up to 64.
constexpr int PyramidPaddedWidth(int width) { return (width + 63) / 64 * 64; }

// ---- dense set ----
// Fills levels 1 .. count - 1 from level 0 (the image).
int ConstructGaussianPyramid(uint16_t** levels, int count, int width, int height);
// Every level: image - expansion of the next Gaussian level, the last level the last Gaussian.
int ConstructLaplacianPyramid(const uint16_t* image, int32_t** levels, int count, int width, int height,
                              int stride);
// Expands a (width + 1) / 2 x (height + 1) / 2 level to width x height: 4 x the samples at even
// rows and columns, zeros between, filtered.
int Upsample(const int32_t* half, int32_t* out, int width, int height);
// Top level accumulator / weight sum (0 where the sum is 0), then per lower level the expansion
// plus that level's quotient; the result clamped to 0 .. 16383.
int ReconstructLaplacianPyramid(int32_t** acc, uint16_t** weightSums, uint16_t* out, int count, int width,
                                int height);
// acc += laplacian x weight, weightSum += weight, level by level.
void AccumulatePyramidS32(int32_t** laplacian, int32_t** acc, uint16_t** weights, uint16_t** weightSums, int count,
                          int width, int height);
void SubtractPlaneS32(int32_t* out, const int32_t* minuend, const int32_t* subtrahend, int width, int height);
// scratch: height x stride samples.
void PyramidFilterS32(const int32_t* src, int32_t* dst, int32_t* scratch, int width, int height, int stride);

// ---- handle set ----
struct PyramidHandle {
    int32_t* acc;          // accumulators of every level, one after another
    uint16_t* weightSum;   // weight sums, likewise
    int32_t accBytes;
    int32_t weightSumBytes;
    int32_t* accLevels[kPyramidAccSlots];  // the first nLev set
    uint16_t* weightSumLevels[kPyramidMaxLevels];
    void* scratch;
    int32_t nLev;
};

int InitPyramidHandle(PyramidHandle* handle, int width, int height, int stride, int nLev);
int UninitPyramidHandle(PyramidHandle* handle);
// Adds the image's Laplacian pyramid weighted by the Gaussian pyramid of the weight map (both
// with rows `stride` apart) to the handle, which must have been made for this size.
int ConstructPyramid(const uint8_t* image, PyramidHandle* handle, int width, int height, int stride,
                     const uint8_t* weight);
int ReconstructLaplacianPyramidU8(int32_t** acc, uint16_t** weightSums, uint8_t* out, int nLev, int width,
                                  int height, int stride);
void AccumulatePyramidS16(int16_t** laplacian, int32_t** acc, uint8_t** weights, uint16_t** weightSums, int count,
                          int width, int height, int stride);
// Levels 1 .. count - 1 from level 0; scratch: 2 x stride x height bytes.
void ConstructGaussianPyramidU8(uint8_t** levels, void* scratch, int count, int width, int height, int stride);
// As Upsample, the half-size level read with its padded stride, out with `stride`; scratch:
// 2 x height x stride samples.
int UpsampleS16(const int16_t* half, int16_t* out, int16_t* scratch, int width, int height, int stride);
void PyramidFilterS16(const int16_t* src, int16_t* dst, int16_t* scratch, int width, int height, int stride);

// ---- 2 x 2 means of dense images ----
// (p + q + r + s + 2) >> 2 and (p + q + r + s) x 0.25 into a dense half-size output: 1, or 0
// with nothing written when the height or width is odd (or a plane is missing).
int PyramidDownSampleU16(const uint16_t* src, uint16_t* dst, int height, int width);
int PyramidDownSampleF32(const float* src, float* dst, int height, int width);
