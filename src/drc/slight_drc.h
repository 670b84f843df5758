// Slight DRC: a small local tone step on the network's 512 x 512, 14-bit luma. The luma splits
// into a base (edge-preserving smoothing on a bilateral grid of binX x binY x binZ cells) and a
// detail layer; the base goes through a global gain curve (s0 at black, 1.0 at white, slope
// s1 - 1 there; unit 1023) and the detail comes back with a gain chosen by the base level and the
// detail's sign (posDetailGain / negDetailGain, percent, at six levels).
#pragma once
#include <cstdint>

#include "config/xml_cfg_params.h"

// image: params.width x params.height samples of params.bitDepth bits, stride apart; in place.
// 0, -995 (bad geometry or bit depth), -1000, or BilateralGridFilter's status (image unchanged).
int RunSlightDrc(uint16_t* image, SlightDrcParams* params);

// grid: binX, binY, binZ in a row (SlightDrcParams::binX on). Cells and slice corners are limited
// to 0..binX, 0..binY, 0..binZ. Writes base and detail (a signed difference). 0, -995, -1000, -989.
int BilateralGridFilter(const uint16_t* image, uint16_t* base, int16_t* detail, const int* grid, int width,
                        int height, int stride, int bitDepth);

// shape: s0, s1 in a row. Writes 2^bitDepth entries. 0.
int CalcGlobalGain(const uint16_t* image, uint16_t* table, const float* shape, int width, int height, int stride,
                   int bitDepth);

// The defaults from binX on. 0.
int InitSlightDrc(SlightDrcParams* params);
