// Hole filling on the CPU and the hole masks of the multi-exposure (MEF) variant on quad-Bayer
// raw frames. The window fill, surface blur, box filter and blending are the CPU statements of
// the GPU hole filling's kernels. The record MefHoleFillParam is made by mef_setup.h.
#pragma once
#include <cstdint>

#include "fusion/dre_types.h"
#include "fusion/mef_setup.h"

struct HoleRect {
    int32_t x0;
    int32_t y0;
    int32_t x1;  // exclusive
    int32_t y1;
};

// Four (x, y) positions of the 2 x 2 Bayer cell: entries 1 and 2 the greens, 0 and 3 the others.
struct BayerChannelPos {
    int32_t x[4];
    int32_t y[4];
};

// Erosion and dilation radius of the one-channel mask, dilation and erosion radius of the
// three-channel mask.
struct MaskOpenRadius {
    int32_t oneChErosion;
    int32_t oneChDilation;
    int32_t threeChDilation;
    int32_t threeChErosion;
};

// Repairs the record's planes where maskHole is 255: 0, -1000, -989 or a failing step's status.
int MefFillFusionHole(MefHoleFillParam* mef);

// Hole pixels of each widowSize window (the last row and column excluded) take the rounded-up
// mean of the window's samples whose validMask byte is 255; windows without samples stay.
void FillHoleWindowCpu(uint16_t* plane, const uint8_t* validMask, HoleRect* lastWindow, int W, int H, int S,
                       const StHoleFillParam* holeFill);

// The surface blur at 1/8 scale brought back by three nearest x2 steps, each box-filtered
// (radius 1, limit 16383). input may be output. 0, -1000 or the box filter's status.
int FastSurfaceBlur(const uint16_t* input, const uint16_t* guide, uint16_t* output, int W, int H, int S, int radius,
                    int bitWidth);
// Rounded mean of the clamped window's samples whose guide differs from the centre's by less
// than min(trunc((maxv / 25) x 2.5 + 1), maxv); a negative radius copies.
void SurfaceBlurU16(const uint16_t* input, const uint16_t* guide, uint16_t* output, int W, int H, int S, int radius,
                    int bitWidth);
// Rounded mean of the window's samples inside the image; a negative radius gives 0. 0, -1000 or
// -989.
int BoxFilterU8Cpu(const uint8_t* src, uint8_t* dst, int W, int H, int S, int radius);

// Two hole masks (three-channel, then one-channel, W x H each) of a pair of short quad-Bayer raw
// frames (W x H) against the reference (a half-size Bayer image): 0, -1000, -989 or an
// opening's status.
int CalcMefHoleMask(const uint16_t* refRaw, const uint16_t* raw1, const uint16_t* raw2, uint8_t* masks, int W, int H,
                    const float* h1, const float* h2, double ratio, const MaskOpenRadius* radius,
                    const BayerChannelPos* pos, int bitWidth);
// Opening of a quarter-size mask into the full-size buffer holding it: erosion at half size,
// nearest x2, dilation on the GPU (radius 1 to 5 or 8). 0, -1000, -989, -990, -994 or the
// erosion's status.
int MaskOpenOperation(uint8_t* mask, int qW, int qH, int hW, int hH, int dilationRadius, int erosionRadius);

// out(i, j) = (the 8 green samples of the raw's 4 x 4 cell (4i, 4j) + 4) >> 3; output packed.
void QuadBayerGreenMean(const uint16_t* raw, uint16_t* out, int rawWidth, int outWidth, int outHeight,
                        const BayerChannelPos* pos);
// Nearest sample through the homography; columns outside [0, W - 1) take W - 1, rows likewise.
void MefWarpNearestU16(const uint16_t* src, uint16_t* dst, int W, int H, const float* h);
// Over-exposure candidates where both warped short frames x ratio stay below the reference's
// green: three-channel where all of the cell is near white, one-channel where only green is.
void MefOverExpMasks(const uint16_t* refBayer, const uint16_t* warped1, const uint16_t* warped2, uint8_t* oneChMask,
                     uint8_t* threeChMask, int qW, int qH, const BayerChannelPos* pos, float ratio, int bitWidth);
