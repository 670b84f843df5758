// Laplacian-pyramid fusion of the network stage's pyramid blend (run = 1): the network's 512 x 512
// tone-compressed luma and the de-gamma'd ISP luma are each split into a 3-level Laplacian
// pyramid, every level is averaged with the Gaussian pyramid of its weight (the first plane for
// the DRC luma, the second for the ISP luma, 1..1024), and the averaged pyramid is collapsed into
// the DRC luma (14 bits). Level 0 has the caller's geometry and stride; level l >= 1 has
// w = (w_{l-1} + 1) / 2, h likewise, and a pitch of w rounded up to 64.
//
// The row steps run 8 x u16 or 4 x i32 per NEON step; each has its scalar formula beside it,
// which the tests hold the vector rows to.
#pragma once
#include <cstdint>

#include "drc/drc_param.h"

constexpr int kPyrLevels = 3;
constexpr int kPyrMaxLevels = 15;
constexpr int kPyrWeightFull = 1024;

struct PyramidHandle {
    int32_t* lapBase;
    uint16_t* weightBase;
    uint32_t lapBytes;
    uint32_t weightBytes;
    uint32_t scratchBytes;
    int32_t* lapLevel[45];
    uint16_t* weightLevel[kPyrMaxLevels];
    void* scratch;
    int nLev;
    // Level geometry (level 0: the caller's).
    int levelWidth[kPyrMaxLevels];
    int levelHeight[kPyrMaxLevels];
    int levelPitch[kPyrMaxLevels];
};

// The weight pair: [0] for the DRC luma, [1] for the ISP luma, height x stride each.
using PyrWeightPlanes = uint16_t* const[2];

// Zeroes the handle, keeps nLev (1..15) and the level geometry, sets the byte sizes. 0, -995, -989.
int CalcMemorySize(PyramidHandle* handle, unsigned width, unsigned height, int stride, int nLev);

// From the ISP thumbnail weightY (14 bits): the DRC weight max(1, P[weightY >> 4]) smoothed, and the
// ISP weight max(1, 1024 - DRC weight). drcY is not read. 0, -995 or -1000.
int CalcWeightPyr(const uint16_t* drcY, const uint16_t* weightY, unsigned width, int height, unsigned stride,
                  PyrWeightPlanes weights, const DrcBlendingParams* params);
// dst = max(1, lut[min(src >> 4, 1023)]) over a 1024-entry table, both planes with stride.
void MapWeightByLut(const uint16_t* src, uint16_t* dst, int width, int height, int stride, const uint16_t* lut);
// The two 1024-entry weight tables of CalcWeightPyr before the pixels (P after its max with L).
void BuildPyrWeightTables(const DrcBlendingParams& params, uint16_t* p, uint16_t* l);

// Overwrites drcY (0..16383); drcY is unchanged on failure. 0, -995, -1000, -989.
int FusionPyramid(uint16_t* drcY, const uint16_t* ispY, int width, int height, int stride, PyrWeightPlanes weights,
                  const DrcBlendingParams* params);

// Adds the weighted Laplacian pyramid of image and the Gaussian pyramid of weight into the handle.
int ConstructPyramid(const uint16_t* image, PyramidHandle* handle, int width, unsigned height, unsigned stride,
                     const uint16_t* weight);

// low: the next level (pitch ((width + 1) / 2 rounded up to 64)); dst, work (two planes): width x
// height at stride.
void Upsample(const uint16_t* low, uint16_t* dst, uint16_t* work, int width, int height, int stride);

// Same-size 5-tap smoothing (1 4 6 4 1 / 16, two- and three-tap at the borders), samples read as
// signed 16-bit, divisions toward zero; width and height at least 4; dst may be src.
void BinomialBlurU16(const uint16_t* src, uint16_t* dst, uint16_t* tmp, unsigned width, int height, int stride);

// The fused luma into drcY through CalcWeightPyr and FusionPyramid. 0, -1000, -999.
int YuvDrcBlending_Pyr(DrcBlendingInfo* info, uint16_t* drcY, uint16_t* ispY, uint16_t* weightY, unsigned width,
                       unsigned height, unsigned stride);

// ---- row steps (vector and scalar forms) ----
void PyrBlurRowU16(const uint16_t* s, uint16_t* out, int width);
void PyrBlurRowU16Scalar(const uint16_t* s, uint16_t* out, int width);
// Interior rows: out = (r0 + 4 r1 + 6 r2 + 4 r3 + r4 + 8) / 16 per sample.
void PyrBlurColumnU16(const uint16_t* const rows[5], uint16_t* out, int width);
void PyrBlurColumnU16Scalar(const uint16_t* const rows[5], uint16_t* out, int width);
// lap += (g - up) x w (int32), wsum += w (u16).
void PyrAccumulateRow(int32_t* lap, uint16_t* wsum, const uint16_t* g, const uint16_t* up, const uint16_t* w,
                      int count);
void PyrAccumulateRowScalar(int32_t* lap, uint16_t* wsum, const uint16_t* g, const uint16_t* up, const uint16_t* w,
                            int count);
