// The AI-DRC steps the driver runs between its set-up and its end, in this order:
//   GetInputImgForAidrcGPU  the reduced network input from the fused planes
//   RunAiDrc                the network run and the quarter-size gain map (drcMapDs)
//   UpsampleGainMapDe       the gain map at full size with detail enhancement (drcMap),
//                           drc/gainmap_upsample.h
//   YVFusionAndCorrectDrcLumaGpu  the gain applied, the result interleaved into rgbData,
//                           drc/drc_apply.h
//
// The first two are placeholders until those steps are built. Each logs one line saying it is a placeholder and
// does the least that keeps the image's tone: the input step frees the colour block as the real
// step does; the network step leaves the unity gain (drcMapDs) and a zero guide.
#pragma once
#include <memory>

#include "drc/drc_param.h"

class NQEEngine;

int GetInputImgForAidrcGPU(DrcMem* drcMem, DrcFrameParam* pHdr, ST_FUNC_ENABLE funcEnable, int width, int height,
                           int stride, int bitWidth, int maxValueThDark, int bitWidthDark, TAG_DRC_PARAM* param);

// width, height: a quarter of the RGB size; stride: width rounded up to 64.
int RunAiDrc(const std::shared_ptr<NQEEngine>& engine, TAG_DRC_PARAM* tag, DrcMem* drcMem, DrcFrameParam* pHdr,
             int width, int height, int stride);

