// Interleaved 16-bit RGB with 10 significant bits to NV12 in 16-bit words (chroma offset 512),
// with fixed integer weights (Q10). Chroma is sampled, not averaged: each UV row takes the even
// input row, U from the left pixel of a pair and V from the right one.
#pragma once
#include <cstdint>

// RGB rows start 3 x stride samples apart; the NV12 output has height luma rows and height / 2
// UV rows (from stride x height), stride samples apart. 0, or -1000 when the temporary planes
// cannot be allocated (tag "RgbToNV1210"). A width or height below 1 converts nothing.
int RgbToNV1210(const uint16_t* rgb, uint16_t* nv12, int width, int height, int stride);
