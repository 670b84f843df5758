// The second half of the network stage: from the network's output to the quarter-size gain map
// drcMapDs (and the guide drcGuideD16) that the driver up-samples and applies.
//
// The steps are those of NetOutputToGainMap (gain_map.h). Without a network output (a null
// netOutput or netLuma) it leaves the unity gain in drcMapDs and a zero guide.
#pragma once
#include <cstdint>

#include "drc/drc_param.h"

constexpr int kAidrcNetSize = 512;

// netOutput: the network's output tensor, 512 x 512 floats of one channel in -1..1.
// netLuma: the luma plane of the network input, 512 x 512 u32 samples at pitch 512 (the quarter
//   luma resampled); owned by the caller and alive until this returns.
// width, height, stride: the quarter-size geometry of drcMapDs (stride = width rounded up to 64).
// dump: the stage's dump switch ("vendor.AIDRC.AiDrcOutput.dumpimg" is 1).
// 0, or a negative status (-995 for a missing plane).
int RunAiDrcOutput(const float* netOutput, const uint32_t* netLuma, TAG_DRC_PARAM* tag, DrcMem* drcMem,
                   DrcFrameParam* pHdr, int width, int height, int stride, bool dump);
