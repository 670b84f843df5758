// The last mix of the HDR result with the reference frame's own IPE rendering.
//   - GetDrcBlendingParams: the request's pyramid-blend parameters (statistics record), chosen
//     and interpolated by light level from the face or no-face row set.
//   - InitDrcBlending / UInitDrcBlending: the 14-bit copy of the rendering and its 512 x 512
//     luma thumbnail for the pyramid blend of the network stage (run = 1 only).
//   - YuvDrcBlending: the final blend. A luma-driven weight (0 keeps the DRC result, 1023 takes
//     the rendering), smoothed, mixes the 10-bit NV12 result with the rendering; the 8-bit NV12
//     goes into the host's output buffer, which is then flushed.
// Light level everywhere: iso x 100 / exposure time of the raw information (0 for time 0).
#pragma once
#include <cstdint>

#include "drc/drc_param.h"

constexpr int kBlendWeightMax = 1023;

// Seven values of the final blend's level row, as the weight curve reads them.
struct DrcBlendRow {
    int blendMode;  // 0 copy, 1 luma, 2 luma and chroma
    int weightLow;
    int weightMid;
    int weightHigh;
    int lumaLow;
    int lumaMid;
    int lumaHigh;
};

int DrcLightLevel(int iso, int expoTime);

void GetDrcBlendingParams(const DrcBlendCfgParams* config, DrcBlendingParams* out, int lightlevel, int faceNum);

// The final blend's row for a light level from block 0's drc_blend table; false when the table
// is empty (the copy path).
bool SelectDrcBlendRow(const DrcSdParams& block, int lightLev, DrcBlendRow* row);

// Weight of the rendering for one 10-bit luma value (before smoothing), lightLev < 4 moving the
// mid knot to lumaHigh / 2 and the high weight to 0.3 x weightMid.
int DrcBlendWeight(const DrcBlendRow& row, int lightLev, int luma);

// D = (D x (1023 - W) + I x W) / 1023 over count samples (NEON rows, exact).
void BlendRowU16(uint16_t* drc, const uint16_t* isp, const uint16_t* weight, int count);
// dst = min(src >> 2, 255): 10-bit samples to 8 bits (NEON rows).
void NarrowRowTo8(const uint16_t* src, unsigned char* dst, int count);

// The 14-bit copy of a 10-bit NV12 (luma, then height / 2 chroma rows from srcSliceHeight, into
// destination row height): samples << 4, limited to 16383. Not on the request road.
void DoImgShiftLOperation(uint16_t* dst, const uint16_t* src, int unused0, int unused1, int srcStride,
                          int srcSliceHeight, int width, int height, int dstStride);

int InitDrcBlending(StSoftIspParam* stSoftISPParam, KovraRunInfoT* runInfo, DrcBlendingInfo* info);
int UInitDrcBlending(StSoftIspParam* stSoftISPParam, KovraRunInfoT* runInfo, DrcBlendingInfo* info);

// ispDrcYuv: the back end's 10-bit NV12 (w x h at the RGB stride, chroma from row h);
// imageSegYuv: the rendering at the output stride, chroma from the output slice height. 0 (also
// for a null image: the back end's output stands); -999 scaled output; -995 geometry below 4 or
// an output buffer that cannot hold the frame; -1000 allocation; -996 output flush failed.
int YuvDrcBlending(KovraRunInfoT* runInfo, StSoftIspParam* stSoftISPParam, uint16_t* ispDrcYuv);
