// Global tone mapping of the network's 512 x 512, 14-bit luma: the level below which 1/1024 of
// the (one in 16) counted samples lie, moved by the tuning's black offset, becomes the black
// index; the image goes through a two-segment line from 0 to gtmMinScale % of the index at the
// index, then to 16383 at 16383. The index and gtmDivisor go to the statistics' AI-DRC block.
#pragma once
#include <cstdint>

#include "drc/drc_param.h"

constexpr int kGtmMaxIndex = 13107;  // 80 % of 16384: a higher black index leaves the image alone

// gtmDivisor (GTM word 27) at or below 0 leaves the image unchanged with the index 2147483647.
// Samples above 16383 count and map as 16383. 0, -995, -1000 or -989 (image unchanged).
int GlobalToneMapping(DrcFrameParam* pHdr, uint16_t* image, int width, int height, int stride);

// The black index of an image for the frame's row (the steps up to the statistics).
int32_t GtmBlackIndex(const DrcFrameParam& hdr, const int32_t* hist, int width, int height);

// Not on the request road.
// Inverse of the tone curve F(x) = min(gain(x) x >> 12, 16383), gain(x) from Q12 gains at count
// ascending knot positions (4096 outside them; between two knots five halvings of both
// intervals stand for the line), applied to interleaved RGB (rows 3 stride samples apart) by
// luma: each pixel is scaled by G[luma], G[y] = F^-1(y) 4096 / y, limited to 2^bits - 1 (bits
// 1..16; the luma is taken at 14 bits). In place allowed. 0; -995 for a null image or bits.
int DeGtmIspRgb(const int32_t* gains, const int32_t* knots, int count, const uint16_t* src, uint16_t* dst, int width,
                int height, int stride, int bits);

// Four ints kept together, in order.
struct GtmIntQuad {
    int32_t v[4];
};
GtmIntQuad SetGtmIntQuad(int a, int b, int c, int d);
