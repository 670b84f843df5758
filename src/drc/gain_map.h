// The network stage's second half: from the network output to the quarter-size gain map.
//   1. drcY: the output o in -1..1 as int(clamp(o / 2 + 1 / 2, 0, 1) x 16383), 512 x 512;
//   2. slight DRC on drcY;
//   3. the ISP rendering's gamma-encoded linear luma (only for the pyramid blend, run = 1), and
//      in vivid mode 2 the square law on drcY;
//   4. the pyramid blend of drcY with it (run = 1);
//   5. global tone mapping of drcY;
//   6. drcY de-gamma'd (vivid mode 1: the 65-point vivid curve; 2: the square law);
//   7. the gain drcY / network-input luma in Q9 (D1: 2^(23 - bitWidthDark) keeps the tone) with a
//      highlight roll-off and a limit on how far dark regions may darken, resampled to quarter
//      size into drcMapDs;
//   8. the GPU refinement of drcMapDs against the luma (RefineGainmapGPU).
#pragma once
#include <cstdint>

#include "drc/drc_param.h"

constexpr int kNetSide = 512;
constexpr int kNetSamples = kNetSide * kNetSide;

// netOutput: 512 x 512 floats; netLuma: the network input's luma, 512 x 512 at pitch 512 on the
// fused scale (bitWidthDark bits, may exceed it); width, height, stride: drcMapDs's quarter size.
// 0 or the failing step's status.
int NetOutputToGainMap(const float* netOutput, const uint32_t* netLuma, TAG_DRC_PARAM* tag, DrcMem* drcMem,
                       DrcFrameParam* pHdr, int width, int height, int stride, bool dump);

// Step 1 over count samples (NaN gives 0).
void NetOutputToDrcY(const float* netOutput, uint16_t* drcY, int count);

// The steps the gain map is made of, for callers and tests. Each works on 512 x 512 planes.
int CallSlightDrc(TAG_DRC_PARAM* tag, DrcFrameParam* pHdr, uint16_t* drcY);
int AidrcDegamma(TAG_DRC_PARAM* tag, uint16_t* drcY, bool dump);
int CallDrcBlending(TAG_DRC_PARAM* tag, uint16_t* drcY);
int AidrcDegammaBlendingOut(TAG_DRC_PARAM* tag, uint16_t* drcY, bool dump);

// i -> nearest(i^2 / 16383) limited to 0..16383, in place (vivid mode 2).
void ApplySquareLaw(uint16_t* drcY, int count);

// The gain limits of step 7 for one request.
struct GainMapLimits {
    uint32_t maxGain;   // min(int(512 x 2^(14 - bitWidthDark) x maxGainFactor^2), 65535)
    uint32_t knee;      // 0.6 x maxPlane0
    uint32_t maxPlane0;
    uint32_t g;         // digital gain (1 unless the digital-gain fusion takes part)
    int overExpoProt;   // as evaluated: maxPlane0 >= maxValueThDark x g
};
GainMapLimits GetGainMapLimits(const TAG_DRC_PARAM& tag, DrcFrameParam* pHdr);
// Q9 gain of one sample: Y the input luma, D the tone-mapped 14-bit luma.
uint32_t NetGainOfSample(uint32_t y, uint32_t d, const GainMapLimits& lim);

// netGain from drcY and netLuma, LimitGainValue, then the quarter-size map. 0, -1000.
int CalcGainmap(TAG_DRC_PARAM* tag, DrcMem* drcMem, DrcFrameParam* pHdr, const uint32_t* netLuma, uint16_t* drcY,
                int width, int height, int stride);
// Raises gains below the darkest 5 % mean toward it in dark regions; recomputes drcY from the
// gains. 0 or -1000.
int LimitGainValue(uint16_t* netGain, const uint32_t* netLuma, uint16_t* drcY, const GainMapLimits& lim,
                   const GainLimitParams& gainLimit, int lightLev, int bitWidthDark);
// The 512 x 512 gains bilinearly to width x height (stride apart).
void ResampleNetGain(const uint16_t* netGain, uint16_t* drcMapDs, int width, int height, int stride);
