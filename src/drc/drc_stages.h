// The DRC stages the request driver runs after a successful exposure fusion: the dynamic-range
// compression of the fused RGB planes, the RGB-to-YUV step that writes the 8-bit result, and the
// final YUV blending with the reference frame's IPE rendering. Each returns 0 or a failure status.
//
// Placeholders until the stages are built: each logs that it is not built and fails with -999,
// touching nothing.
#pragma once
#include <cstdint>

#include "pipeline/algo_context.h"

constexpr int kDrcStageNotBuilt = -999;

// Compresses the fused planes at rgbData in place; writes the DRC module name and the blending
// parameters into the record's statistics.
int KovraDrc(KovraRunInfoT* runInfo, StSoftIspParam* record, uint16_t* rgbData, uint16_t* rgbDataDGain);

// Allocates the 10-bit NV12 result into record->yuv10Result and writes the 8-bit NV12 result into
// the host's output buffer through the output back end.
int KovraRgb2yuv(KovraRunInfoT* runInfo, StSoftIspParam* record, uint16_t* rgbData);

// Blends the 10-bit result with imageSegYuv and writes the final 8-bit NV12 into the output buffer.
int YuvDrcBlending(KovraRunInfoT* runInfo, StSoftIspParam* record, uint16_t* yuv10);
