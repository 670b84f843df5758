// Bayer-mosaic helpers: pattern-code tables, in-place re-phasing of a raw plane to BGGR and back,
// bilinear demosaic of a float raw plane (directly, or binned 2 x 2 and up-sampled for the quad
// layouts), the RGB order fix-up, sample conversions between bit depths and normalised floats,
// the split of a one-plane Bayer image into its four colour planes and back, and the unpacking of
// packed 10-bit streams. The raw sample files are in raw_sample_file.h.
//
// Pattern codes (low byte only): 0 GRBG, 1 RGGB, 2 BGGR, 3 GBRG (period 2); 5 to 8 the same with
// 2 x 2 blocks (period 4); 10 to 13 with 4 x 4 blocks (period 8); 4 and 9 have no layout.
//
// Strides count samples for raw planes and pixels for interleaved RGB (three samples a pixel).
// Bit depths must be 1 to 16 (-995, or nothing written by the functions without a result).
#pragma once
#include <cstdint>

#include "common/pic.h"

// Column and row of the blue sample in the pattern's period; outputs untouched (and the
// unsupported-pattern line logged) for codes 4, 9 and above 13.
void GetBChannelOffset(uint8_t code, int* xOffset, int* yOffset);
// 2, 4 or 8; untouched (logged) above 13.
void GetPatternStride(uint8_t code, int* stride);
bool IsQuadBayerPattern(uint8_t code);

// Codes 0 to 3, in place: rows move up by 1 - code / 2 and samples left by code % 2, the freed
// last row and column refilled from the same phase two rows or columns back. RecoverPattern undoes
// it (refilling row 0 and column 0). 0 (code 2 at once); -995 for a null plane, a code above 3 or
// a plane below 3 x 3; -1000; -989.
int ChangePattern2Bggr(uint16_t* raw, uint8_t code, int width, int height, int stride);
int RecoverPattern(uint16_t* raw, uint8_t code, int width, int height, int stride);

// Codes 0 to 3: dense float plane to interleaved float RGB, neighbours mirrored at the borders.
// 0; -995 null planes, code above 3, below 2 x 2; -1000.
int BilinearDemosaic(const float* raw, float* rgb, int width, int height, uint8_t code);
// Codes 0 to 3 demosaic directly; 5 to 8 bin 2 x 2, demosaic with code - 5 and resize back with
// the float Bilinear. -995 for code 4, codes above 8 and, for 5 to 8, odd or zero sizes (all
// before allocating); -1000; or the failing step's status.
int RawToRgb(const float* raw, float* rgb, int width, int height, uint8_t code);
// Swaps the first and third sample of every pixel for codes 0, 2, 5, 7, keeps 1, 3, 6, 8.
// 0; -994 other codes; -989.
int ToRGB(uint16_t* rgb, int width, int height, int stride, uint8_t code);

// v / (2^bits - 1) clamped to 0..1 (dense). 0; -995 null buffer or bad bits.
int RawUint16ToFloat(const uint16_t* src, float* dst, int width, int height, int bits);
// trunc(v (2^bits - 1) + 0.5) clamped to 0..2^bits - 1. 1; 0 null source; -995 bad bits.
int RawFloatToUint16(const float* src, uint16_t* dst, int width, int height, int bits);
// RGB samples x 1 / (2^bits - 1), no clamp; the output dense.
void RgbUint16ToFloat(const uint16_t* src, float* dst, int width, int height, int srcStride, int bits);
// min(trunc(v (2^bits - 1) gain + 0.5), upperLimit), no lower clamp (negative results keep their
// low 16 bits).
void RgbFloatToUint16(const float* src, uint16_t* dst, int width, int height, int srcStride, int dstStride, int bits,
                      int gain, int upperLimit);
// f = trunc(v level + 0.5): low = min(f, level), high = max(f - level, 0) >> shift (dense RGB);
// a shift outside 0 to 31 writes nothing.
void SplitRgbFloatAtLevel(const float* src, uint16_t* low, uint16_t* high, int width, int height, int level,
                          int shift);
// Every sample limited to 2^bits - 1: interleaved RGB rows of 3 x stride, or three planes of
// height x stride one after another.
void ClipRgbToBits(uint16_t* image, int width, int height, int stride, int bits, int interleaved);

// Packed little-endian 10-bit stream (5 units of 16 bits give 8 samples) to 16-bit samples; a
// started group of 5 units writes 8 samples. 0; -995 null buffer; -989.
int Raw10To16(const uint16_t* src, uint16_t* dst, int length);

// Plane k of the four-plane image holds the samples at (2i + (k >> 1), 2j + (k & 1)); both walk
// the four-plane image's width and height.
void SplitBayerU16(const Pic* bayer, Pic* planes);
void MergeBayerU16(const Pic* planes, Pic* bayer);
void MergeBayerU8(const Pic* planes, Pic* bayer);
