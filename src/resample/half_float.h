// IEEE-754 half precision held in 16-bit words: conversions to and from single precision.
// FloatToHalf rounds to nearest, ties to even; both keep signed zeros, subnormals, infinities
// and NaN (a NaN stays a quiet NaN with the high bits of its payload).
#pragma once
#include <cstdint>

float HalfToFloat(uint16_t half);
uint16_t FloatToHalf(float value);
