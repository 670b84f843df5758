// The AI-DRC steps the driver runs between its set-up and its end, in this order:
//   GetInputImgForAidrcGPU  the reduced network input from the fused planes
//   RunAiDrc                the network run and the quarter-size gain map (drcMapDs)
//   UpsampleGainMapDe       the gain map at full size with detail enhancement (drcMap)
//   YVFusionAndCorrectDrcLumaGpu  the gain applied, the result interleaved into rgbData
//
// Placeholders until those steps are built. Each logs one line saying it is a placeholder and
// does the least that keeps the image's tone: the input step frees the colour block as the real
// step does; the network step leaves the unity gain (drcMapDs) and a zero guide; the up-sampling
// is a bilinear resize of drcMapDs; the application multiplies on the CPU. So the driver's result
// is the fused image on the 14-bit scale.
#pragma once
#include <memory>

#include "drc/drc_param.h"

class NQEEngine;

// Full-size geometry of the RGB planes.
int UpsampleGainMapDe(DrcFrameParam* pHdr, DrcMem* drcMem, int width, int height, int stride);

// out = min((in x map + 256) >> 9, 16383) per sample of the three planes of de->rgbData, written
// back interleaved (R, G, B per pixel, stride pixels per row) through de->tempData. 0 or -995.
int YVFusionAndCorrectDrcLumaGpu(DeCpuParam* de, const void* dgainFusion);
