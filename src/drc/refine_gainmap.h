// The network stage's last step: the quarter-size gain map corrected on the GPU against the
// network's own luma (refined luma, optional de-shoot, luma correction), and the grey guide the
// driver up-samples later.
#pragma once
#include <cstdint>

#include "drc/drc_param.h"

// drcY: the network's 512 x 512 tone-mapped luma (pitch 512). width, height, stride: the quarter
// size of DrcMem's planes. Refines drcMem->drcMapDs in place and writes drcMem->drcGuideD16.
// 0 or a negative status.
int RefineGainmapGPU(DrcMem* drcMem, DrcFrameParam* pHdr, uint16_t* drcY, int width, int height, int stride);
