// Separable resizing of dense one-channel planes and interleaved three-channel images to any
// size: Bicubic (Keys cubic, a = -0.75, four taps) and Bilinear (a triangle of half-width 2, two
// taps) over InterpMono (one plane, any taps and weight) and InterpColor (three channels through
// three planes).
//
// Per output row: a vertical pass over every source column into a one-row buffer, then a
// horizontal pass. Output k lies at source position (k + 0.5) x scale - 0.5 (scale = source size
// / destination size, single precision, accumulated); the taps ceil(pos - taps / 2) onward that
// lie inside the source count, their weights renormalised by their sum (a sum of 1e-6 or less
// gives 0). allowNegative 0 turns results that are not positive into 0.
//
// Typed sets (overloads):   source     destination  row buffer
//   U16                     uint16_t   int16_t      float
//   F32                     float      float        float
//   S16                     int16_t    int16_t      int16_t (truncated)
//   F16 (Bilinear and the two-tap InterpMono only)
//                           HalfFloat  HalfFloat    float
// Integer destinations take the result truncated towards zero, stored as its low 16 bits.
//
// Triangle weight at scale 1: each sample is mixed with the one before it, (a + 2b) / 3; only the
// first row and column come out unchanged.
//
// Status: 0, or -1000 when a buffer cannot be had (a source width below 1 included), the
// destination then untouched. Bicubic and Bilinear with a channel count other than 1 or 3 write
// nothing and return 0.
#pragma once
#include <cstdint>

// A half-precision sample in its 16-bit word.
struct HalfFloat {
    uint16_t bits;
};

using InterpWeightFn = float (*)(float);

// Keys cubic with a = -0.75, single precision, fused multiply-adds innermost first.
float BicubicWeight(float x);
// 2 - |x| up to 2, then 0.
float BilinearWeight(float x);

int Bicubic(const uint16_t* src, int channels, int srcWidth, int srcHeight, int16_t* dst, int dstWidth, int dstHeight,
            int allowNegative);
int Bicubic(const float* src, int channels, int srcWidth, int srcHeight, float* dst, int dstWidth, int dstHeight,
            int allowNegative);
int Bicubic(const int16_t* src, int channels, int srcWidth, int srcHeight, int16_t* dst, int dstWidth, int dstHeight,
            int allowNegative);

int Bilinear(const uint16_t* src, int channels, int srcWidth, int srcHeight, int16_t* dst, int dstWidth,
             int dstHeight, int allowNegative);
int Bilinear(const float* src, int channels, int srcWidth, int srcHeight, float* dst, int dstWidth, int dstHeight,
             int allowNegative);
int Bilinear(const int16_t* src, int channels, int srcWidth, int srcHeight, int16_t* dst, int dstWidth, int dstHeight,
             int allowNegative);
int Bilinear(const HalfFloat* src, int channels, int srcWidth, int srcHeight, HalfFloat* dst, int dstWidth,
             int dstHeight, int allowNegative);

int InterpMono(const uint16_t* src, int srcWidth, int srcHeight, int16_t* dst, int dstWidth, int dstHeight, int taps,
               InterpWeightFn weight, int allowNegative);
int InterpMono(const float* src, int srcWidth, int srcHeight, float* dst, int dstWidth, int dstHeight, int taps,
               InterpWeightFn weight, int allowNegative);
int InterpMono(const int16_t* src, int srcWidth, int srcHeight, int16_t* dst, int dstWidth, int dstHeight, int taps,
               InterpWeightFn weight, int allowNegative);
// Two taps, the triangle weight.
int InterpMono(const HalfFloat* src, int srcWidth, int srcHeight, HalfFloat* dst, int dstWidth, int dstHeight,
               int allowNegative);

int InterpColor(const uint16_t* src, int srcWidth, int srcHeight, int16_t* dst, int dstWidth, int dstHeight, int taps,
                InterpWeightFn weight, int allowNegative);
int InterpColor(const float* src, int srcWidth, int srcHeight, float* dst, int dstWidth, int dstHeight, int taps,
                InterpWeightFn weight, int allowNegative);
int InterpColor(const int16_t* src, int srcWidth, int srcHeight, int16_t* dst, int dstWidth, int dstHeight, int taps,
                InterpWeightFn weight, int allowNegative);
