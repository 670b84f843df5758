// Scaling of one-plane and interleaved three-channel images to any size with a 4 x 4 tap filter
// whose weights come from a table of 64 sub-pixel phases in Q12.
//
// A destination sample (x, y) sits at source position ((x + 0.5) s - 0.5, (y + 0.5) t - 0.5),
// computed in Q22 from Q20 scale factors (a negative position is reflected to its absolute
// value) and quantised to eighths of a pixel: the phase entry 8 phaseY + phaseX weighs source
// rows iy - 1 .. iy + 2 and columns ix - 1 .. ix + 2, and the weighted sum is divided by the
// entry's own sum. Borders come from a padded copy of the source, 2 samples on every side,
// reflected about the edge sample without repeating it.
//
// Three typed copies share the names:
//   8-bit   32-bit sums, integer division towards zero, results 0 .. 255, built-in table;
//   16-bit  64-bit sums, integer division towards zero, results 0 .. 65025 (255 x 255), the
//           built-in table, or with mode 1 a Lanczos table of a = 2 built at the call;
//   float   single-precision sums and division, results -1 .. 1, built-in table.
// A division by a zero sum gives 0.
//
// Sources are dense (rows of srcWidth samples, three-channel images interleaved); destination row
// y starts at y x dstStride samples. Statuses: 0; -995 a null plane, a source below 3 x 3 (the
// reflection reads samples 2 and size - 3), a mono dstStride below dstWidth or a colour dstStride
// other than dstWidth (nothing written); -1000 a pool block could not be had; -989 (8-bit) the
// padded copy could not be cleared. A failed call leaves the destination untouched.
#pragma once
#include <cstdint>

constexpr int kLanczosPhaseCount = 64;
constexpr int kLanczosEntryLength = 17;  // w[n][k] row-major (tap row n, tap column k), then the sum

// The built-in table: cubic (Keys) weights of a = -0.8, w[n][k] = trunc(4096 Ky(n) Kx(k)) for the
// fractions phaseY / 8 and phaseX / 8.
extern const int16_t kLanczosCubicTable[kLanczosPhaseCount][kLanczosEntryLength];

// A Lanczos table of parameter a (any a outside (0, 4) builds the table of a = 4).
void BuildLanczosWeightTable(int16_t table[kLanczosPhaseCount][kLanczosEntryLength], float a);

int ImageScaleLanczosFixedMono(const uint8_t* src, int srcWidth, int srcHeight, uint8_t* dst, int dstWidth,
                               int dstHeight, int dstStride);
int ImageScaleLanczosFixedMono(const uint16_t* src, int srcWidth, int srcHeight, uint16_t* dst, int dstWidth,
                               int dstHeight, int dstStride, int mode);
int ImageScaleLanczosFixedMono(const float* src, int srcWidth, int srcHeight, float* dst, int dstWidth,
                               int dstHeight, int dstStride);

// Splits the interleaved source into three planes, scales each as the mono copy does and
// interleaves the results; dstStride must equal dstWidth.
int ImageScaleLanczosFixedColor(const uint8_t* src, int srcWidth, int srcHeight, uint8_t* dst, int dstWidth,
                                int dstHeight, int dstStride);
int ImageScaleLanczosFixedColor(const uint16_t* src, int srcWidth, int srcHeight, uint16_t* dst, int dstWidth,
                                int dstHeight, int dstStride, int mode);
int ImageScaleLanczosFixedColor(const float* src, int srcWidth, int srcHeight, float* dst, int dstWidth,
                                int dstHeight, int dstStride);

// 3 channels: the colour operation, 1: the mono one, any other count: 0 with nothing written.
int LanczosInterp(const uint8_t* src, int srcWidth, int srcHeight, uint8_t* dst, int dstWidth, int dstHeight,
                  int dstStride, int channels);
int LanczosInterp(const uint16_t* src, int srcWidth, int srcHeight, uint16_t* dst, int dstWidth, int dstHeight,
                  int dstStride, int channels, int mode);
int LanczosInterp(const float* src, int srcWidth, int srcHeight, float* dst, int dstWidth, int dstHeight,
                  int dstStride, int channels);
