// The quarter-size gain map (DrcMem.drcMapDs) to the full-size drcMap, guided by the half-size
// greys, with detail enhancement, on the GPU:
//   UpsGainMapMeanDeInit            wraps the planes, creates the lighten and ratio tables
//   LightenGuideGpuProcess          the de-shoot's guide (LightenOf over imgGrayLow), when switched on
//   DetailEnhanceFirstGpuProcess    guided x2 to half size (pretreat, part4, part2)
//   GetAiDrcDarkGPU                 the dark-region gain (HDR form, or NDR with inputNDR)
//   DeShootNewGpu                   (deshoot.h) on the gained grey, when switched on
//   DetailEnhanceAddBackGpuProcess  radius-1 guided detail added back into the half gain
//   DetailEnhanceSecondGpuProcess   x2 to full size, into drcMap
//   five box passes in two launches (boxfilter_gpu.h), then UpsGainMapMeanDeUnit.
// UpsampleGainMapMeanDeGPU drives them; UpsampleGainMapDe is the AI-DRC driver's step.
#pragma once
#include <CL/cl.h>

#include <cstdint>

#include "drc/drc_param.h"

struct OpenclHandle;

constexpr int kLightenLutSize = 16384;
constexpr int kRatioLutSize = 256;
constexpr float kGuidedUpsampleEps = 429.48361f;  // 1e-7 x 65535^2

struct UpsGainMapDeParam {
    uint16_t* imgGray;     // half, the guide (DrcMem.imgYD4)
    uint16_t* lightenLut;  // 16384 entries
    uint16_t* imgGrayLow;  // half, bitWidthDark bits (DrcMem.imgGray)
    uint16_t* drcMapDs;    // quarter gain
    uint16_t* drcMapGray;  // half work planes
    uint16_t* imgGrayTmp;
    uint16_t* u16MeanA;
    uint16_t* u16MeanB;
    float* drcMeanB;
    float* drcMeanA;
    uint16_t* imgDrcStr;   // full size: the box passes' scratch
    uint16_t* reserved[8];
    uint32_t* input;       // half, 4 bytes a sample
    uint16_t* dstBoxFilter;  // full size: drcMap, which the x2 result and the last box pass write
    int stride, width, height;
    int halfStride, halfWidth, halfHeight;
    int quarterStride, quarterWidth, quarterHeight;
    int detailGainInt;
    float detailEps;
    int darkGain;
    int useDeShoot;
    uint16_t* grayTemp;    // half: the lighten table over imgGrayLow (the de-shoot guide)
    uint16_t* refine;      // half work of the de-shoot, or null
    uint16_t* inputNDR;    // half, or null: the HDR form
    uint8_t* gainMap;      // half bytes
};

struct UpsGainMapDeGpuParam {
    cl_mem clImgGray, clLightenLut, clImgGrayLow, clDrcMapDs, clDrcMapGray, clImgGrayTmp, clDrcMeanB, clDrcMeanA,
        clImgDrcStr, clU16MeanA, clU16MeanB, clInput, clGrayTemp, clRefine, clInputNDR, clGainMap, clRatioLut,
        clDstBoxFilter;
    int offImgGray, offImgGrayLow, offDrcMapDs, offDrcMapGray, offImgGrayTmp, offDrcMeanB, offDrcMeanA, offImgDrcStr,
        offU16MeanA, offU16MeanB, offInput, offGrayTemp, offRefine, offInputNDR, offGainMap, offRatioLut,
        offDstBoxFilter;
};

// entry i: 255 below 80, 255 (140 - i) / 60 up to 139, 0 from 140.
void FillRatioLut(uint8_t* table);
// i / max(k + (1 - k) i / 16383, 0.00006), 0..16383, k = upsample_interception.
void FillLightenLut(uint16_t* table, float interception);
// The lighten table over a bitWidthDark-bit sample: index min(v << (14 - bitWidthDark), 16383).
uint16_t LightenOf(const uint16_t* table, uint16_t v, int bitWidthDark);

int UpsGainMapMeanDeInit(UpsGainMapDeParam* param, UpsGainMapDeGpuParam* gpu, OpenclHandle* handle);
// grayTemp = LightenOf(lightenLut, imgGrayLow, bitWidthDark) over the half plane ("kernel_lighten_guide").
int LightenGuideGpuProcess(UpsGainMapDeParam* param, UpsGainMapDeGpuParam* gpu, OpenclHandle* handle,
                           int bitWidthDark);
// drcMapGray = the bilinear x2 of drcMapDs (2 qw x 2 qh), DetailEnhanceFirstGpuProcess's first launch.
int GuidedPretreatGpuProcess(UpsGainMapDeParam* param, UpsGainMapDeGpuParam* gpu, OpenclHandle* handle);
int DetailEnhanceFirstGpuProcess(UpsGainMapDeParam* param, UpsGainMapDeGpuParam* gpu, OpenclHandle* handle);
int GetAiDrcDarkGPU(UpsGainMapDeParam* param, UpsGainMapDeGpuParam* gpu, int darkGain, OpenclHandle* handle);
int DetailEnhanceAddBackGpuProcess(UpsGainMapDeParam* param, UpsGainMapDeGpuParam* gpu, OpenclHandle* handle);
int DetailEnhanceSecondGpuProcess(UpsGainMapDeParam* param, UpsGainMapDeGpuParam* gpu, OpenclHandle* handle);
int UpsGainMapMeanDeUnit(UpsGainMapDeParam* param, UpsGainMapDeGpuParam* gpu);
// The int regularisation of the detail add-back from the float detail strength.
int DetailEpsInt(float detailEps);

// 0, -995 (a missing plane or handle, a size below 4 or a stride below the width), -1000 or -990.
int UpsampleGainMapMeanDeGPU(DrcFrameParam* pHdr, DrcMem* drcMem, int width, int height, int stride,
                             int bitWidthDark);
// UpsampleGainMapMeanDeGPU, then drcMapDs freed and cleared.
int UpsampleGainMapDe(DrcFrameParam* pHdr, DrcMem* drcMem, int width, int height, int stride, int bitWidthDark);
