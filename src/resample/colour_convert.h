// CPU colour-space, chroma-subsampling and bit-depth conversions of planar and semi-planar
// images (RgbToNV1210 of the back end is in rgb_to_nv12.h). None of them checks pointers.
//
// Conventions: width and height are those of the luma plane; rows are dense unless a stride is
// given (in samples); sizes of 0 or less convert nothing. floor9 / floor10 divide by 512 / 1024
// rounding towards minus infinity, trunc10 divides by 1024 rounding towards zero.
//
// Lines: the bit-depth routines, RGB2YUV_U8, Rgb2yuvInit and the chroma routines print
// "RUNNING: <name>" to standard output; RGB2YUV and YUV2RGB log it at info priority.
#pragma once
#include <cstdint>

// Q9 3x3 matrix (512 = 1.0), row-major: output k = m[3k] in0 + m[3k+1] in1 + m[3k+2] in2.
// The offsets o are added to the outputs of the RGB-to-YUV direction only.
struct ColorConvCoefT {
    int32_t m[9];
    int32_t o[3];
};

// Three 16-bit planes: R, G, B or Y, U, V.
struct PlaneTripleT {
    uint16_t* plane[3];
};

void Rgb2yuvInit();

// ---- bit depth, in place over width x height samples per plane; *bitDepth is always written ----
int RAW12TO10BIT(uint16_t* plane, int width, int height, int* bitDepth);  // v >> 2, 10
int RGB8TO10BIT(uint16_t* r, uint16_t* g, uint16_t* b, int width, int height, int* bitDepth);   // v << 2, 10
int RGB10TO8BIT(uint16_t* r, uint16_t* g, uint16_t* b, int width, int height, int* bitDepth);   // min((v+2)>>2, 255), 8

// ---- three planes through a coefficient record ----
// Y = clamp(o0 + floor9(row0 . RGB + 256)); U and V add 128 as well; results 0..255.
int RGB2YUV_U8(const uint8_t* r, const uint8_t* g, const uint8_t* b, uint8_t* y, uint8_t* u, uint8_t* v, int width,
               int height, const ColorConvCoefT* coef);
// With u = U - 128, v = V - 128: channel k = clamp(floor9(row k . (Y, u, v) + 256), 0, 255).
int YUV2RGB_U8(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* r, uint8_t* g, uint8_t* b, int width,
               int height, const ColorConvCoefT* coef);
// 16-bit planes, rows stride samples apart, half = 2^(bitDepth - 1), top = 2^bitDepth - 1. YUV2RGB
// is YUV2RGB_U8 with those; RGB2YUV uses fixed BT.601 weights in single precision and only the
// offsets of the record. A bit depth outside 1 to 16 converts nothing.
int RGB2YUV(const PlaneTripleT* in, PlaneTripleT* out, int width, int height, int stride, int bitDepth,
            const ColorConvCoefT* coef);
int YUV2RGB(const PlaneTripleT* in, PlaneTripleT* out, int width, int height, int stride, int bitDepth,
            const ColorConvCoefT* coef);

// ---- chroma subsampling, in place on the U and V planes (Y is not touched), means (a + b + 1) >> 1 ----
// 4:4:4 rows of width -> 4:2:2 rows of width / 2 (width >= 2).
int YUV444TO422(uint16_t* y, uint16_t* u, uint16_t* v, int width, int height);
int YUV444TO422_U8(uint8_t* y, uint8_t* u, uint8_t* v, int width, int height);
// height rows -> height / 2 rows of width / 2 (width >= 2, height >= 2).
int YUV422TO420(uint16_t* y, uint16_t* u, uint16_t* v, int width, int height);
int YUV422TO420_U8(uint8_t* y, uint8_t* u, uint8_t* v, int width, int height);
// height / 2 rows -> height rows of width / 2: even rows copy, odd rows average their two
// neighbours; rows past the input take its last row (a height of 1 converts nothing). The planes
// must hold the expanded layout.
int YUV420TO422(uint16_t* y, uint16_t* u, uint16_t* v, int width, int height);
int YUV420TO422_U8(uint8_t* y, uint8_t* u, uint8_t* v, int width, int height);
// rows of width / 2 -> rows of width: even columns copy, odd columns average their neighbours;
// columns past the input row take its last sample (a width of 1 converts nothing).
int YUV422TO444(uint16_t* y, uint16_t* u, uint16_t* v, int width, int height);
int YUV422TO444_U8(uint8_t* y, uint8_t* u, uint8_t* v, int width, int height);

// ---- NV12 to RGB, fixed integer weights ----
// The frame (Y plane of height rows, UV plane of height / 2 rows, pitch stride) is copied into a
// pool temporary first, so the output may be the input buffer when it is large enough. The chroma
// of pixel (x, y) is the pair at UV row min(y / 2, height / 2 - 1), U at x & ~1 and V at
// min(x | 1, stride - 1); a height of 1 or a stride below the width converts nothing.
// 8-bit frame to three dense 8-bit planes R, G, B of width x height. 0, -1000, -989.
int NV12ToRgbPlanar(const void* nv12, uint8_t* out, int width, int height, int stride);
// 16-bit frame, 10 significant bits (chroma offset 512), to interleaved RGB with dense rows of
// 3 x width samples. 0, -1000, -989.
int NV12ToRgb10(const void* nv12, uint16_t* out, int width, int height, int stride);
// 14 significant bits (offset 8192); output rows 3 x stride samples apart, samples 3 x width to
// 3 x stride - 1 of each row left untouched. 0, -1000, -989.
int NV12ToRgb14(const void* nv12, uint16_t* out, int width, int height, int stride);
