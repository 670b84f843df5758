// Short/long fusion of two images by brightness weights on the CPU, and the two weight ramps it
// takes from a frame pair's exposure gain.
#pragma once
#include <cstdint>

#include "common/pic.h"
#include "fusion/dre_types.h"
#include "fusion/ramp_lut.h"

struct StSlfFusionParam {
    int32_t width;
    int32_t height;
    int32_t stride;
    int32_t slfMode;  // below 2: one image pair, else two
    RampLutPoints slfRampSrc;
    RampLutPoints slfRampDst;
    int32_t slfChannelOn[3];  // plane k is fused only when its switch is 1
};

struct StSlfFusionImages {
    uint16_t* weightSrc;  // height x stride each, made by FusionRgbSlf, freed by the caller
    uint16_t* weightDst;
    Pic dst[2];
    Pic src[2];
};

// dst = (src ws + dst wd + n / 2) / n per pixel of every switched-on plane, the weights taken by
// the ramps from plane 0 of the first pair; n = 0 keeps dst. 0 or -1000.
int FusionRgbSlf(const StSlfFusionParam* param, StSlfFusionImages* images);

// Ramps for FusionRgbSlf from the gain in rgbSLF's exposureGain and the light-level words
// (floats 2 and 3, ints 29 to 32).
void GetSlfWeightPoints(RampLutPoints* dstPoints, RampLutPoints* srcPoints, const StDreParam* config,
                        const StRgbSLFParam* rgbSLF);
