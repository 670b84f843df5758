// The model initialisation of the AI DRC, run as a task beside the exposure fusion, and its
// pairing tear-down. With the chip SDK (AIDRCInitlize) the network handle is filled for the model
// of the request (vivid colour, else by the reference frame's ISO, with the portrait variant when
// there is a face and a valid body mask) and the model is loaded through the NPU adapter; without
// it (NQEInitlize) one reference to the GPU engine's manager is taken. The result goes to
// aidrcModelInitStatus: 0, -989 (handle texts), -998 (model creation), -1000 (no manager).
#pragma once

#include "drc/drc_types.h"
#include "pipeline/algo_context.h"

void AIDRCInitlize(StSoftIspParam* softIsp, KovraRunInfoT* runInfo);
void NQEInitlize(StSoftIspParam* softIsp);

// Fills the handle's manager, tensors and data pointers and loads handle->modelPath: 0, -994
// (null handle, sizes, manager, empty or missing file), -1000 (tensors or their data), -991
// (open, read, load). A failure destroys what it made.
int SingleInFloatModelCreate(AidrcNNHandle* handle);

// The request's tear-down of what the task made: the handle's adapter objects (chip SDK), or one
// manager reference NQEInitlize took and none has dropped yet. Safe to call again.
void ReleaseAidrcModel(StSoftIspParam* softIsp);
