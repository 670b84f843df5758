// The model initialisation of the AI DRC, run as a task beside the exposure fusion: the network
// handle loaded through the NPU adapter (chip SDK on) or the GPU model engine, the result in
// aidrcModelInitStatus.
//
// Not built yet: both log "not built" and leave aidrcModelInitStatus 0.
#pragma once

#include "pipeline/algo_context.h"

void AIDRCInitlize(StSoftIspParam* softIsp, KovraRunInfoT* runInfo);
void NQEInitlize(StSoftIspParam* softIsp);
