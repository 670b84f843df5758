// The network stage of the AI DRC (RunAiDrc): four 512 x 512 planes from the quarter-size luma
// and colours, a skin plane from the body mask, the normalisation maxima, the float input tensor
// packed for the chosen model, the run through the NPU adapter; then the output goes on to
// RunAiDrcOutput (aidrc_output.h) for the quarter-size gain map.
#pragma once
#include <memory>

#include "drc/drc_param.h"

class NQEEngine;

// width, height: a quarter of the RGB size; stride: width rounded up to 64. engine is the GPU
// model engine, used by no branch (the chip SDK runs the network; without it: -999).
int RunAiDrc(const std::shared_ptr<NQEEngine>& engine, TAG_DRC_PARAM* tag, DrcMem* drcMem, DrcFrameParam* pHdr,
             int width, int height, int stride);
