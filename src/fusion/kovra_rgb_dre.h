// The exposure fusion of the last frame: the E-short frames fused into the reference RGB.
//
// Not built yet: this stand-in starts no task and marks every request as one whose E-short
// fusion was skipped, so the request takes its path without fusion (no output image).
#pragma once
#include <cstdint>

#include "pipeline/algo_context.h"

// Sets eShortFusionSkipped of record0's statistics and returns 0; rgbData and rgbDataDGain are
// left as they are.
int KovraRgbDRE(KovraRunInfoT* copy0, StSoftIspParam* record0, uint16_t* rgbData, uint16_t* rgbDataDGain);
