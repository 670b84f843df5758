// Box means with replicated borders on signed and unsigned 16-bit and float planes, and the
// clipped integral-image mean of signed 16-bit planes, as the guided filters use them.
//
// Replicated: coordinates are clamped into the plane, every window holds (2r + 1)^2 samples.
// Clipped: only the samples inside the plane count and the mean divides by their number.
// One stride (in elements) for source and destination; dst may be src (the source is copied
// first, or read completely before the first output is written).
//
// Statuses: 0; -995 bad argument; -1000 no pool block; -989 a checked copy failed.
#pragma once
#include <cstdint>

// (S + v / 2) / v, v = (2r + 1)^2, division truncating toward zero. The replicated members of
// box_filter.h (BoxfilterIterS16, BoxfilterU16) under these names and log lines.
int BoxfilterIterImpl(const int16_t* src, int16_t* dst, int width, int height, int stride, int r);
int BoxfilterIterU16(const uint16_t* src, uint16_t* dst, int width, int height, int stride, int r);

// Truncated clipped mean through the 32-bit integral image built in integral (stride x height
// entries), clamped to -32768..32767. Window sums are exact for any plane (the integral wraps
// modulo 2^32, a window's difference does not). Nothing is written for a bad argument.
void BoxfilterIntegralS16(const int16_t* src, int16_t* dst, int32_t* integral, int width, int height, int stride,
                          int r);

// The integral path when r > 4, integral is given and width x height x maxValue < 2^31;
// otherwise BoxfilterIterImpl. The two differ at the borders and in rounding.
int BoxfilterS16(const int16_t* src, int16_t* dst, int32_t* integral, int width, int height, int stride, int r,
                 int maxValue);

// BoxfilterIterU16; integral and maxValue are not read.
int BoxfilterU16(const uint16_t* src, uint16_t* dst, int32_t* integral, int width, int height, int stride, int r,
                 int maxValue);

// Float sum of the replicated window (column sums first) times 1 / (2r + 1)^2 taken in float.
// Logs an info line on every call; a negative r writes zeros over width x height.
int BoxfilterIterF(const float* src, float* dst, int width, int height, int stride, int r);
