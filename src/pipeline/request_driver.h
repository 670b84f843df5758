// The request driver: one processAlgo call after its entry checks. Every frame goes through the
// front end; the last frame of a request awaits the reference-frame tasks and runs the RGB stages
// (exposure fusion, dynamic-range compression), the output back end and the final blending; every
// request, whatever its outcome, ends through the closing steps (tasks awaited, failure notified,
// statistics written, records released), so the next frame 0 starts a new request.
#pragma once

#include "pipeline/algo_context.h"

// 0 for every frame that is not the last of its request (unless it fails); for the last frame
// the request's status: 0 (the output buffer holds the result), -988 (short-exposure fusion
// skipped, no output) or the failing step's status. A record with algoStatus KOVRA_CLOSED ends
// the request at once with 0.
int RunAlgo(KovraRunInfoT* runInfo, KovraRunInfoT* copy0, KovraRunInfoT* copy1, StSoftIspParam* record0,
            StSoftIspParam* record1);

// A frame 0 while the handle's request still expects frames: that request is abandoned. Its
// reference tasks are awaited and its closing steps run with status -995 (failure notified;
// its statistics stay in the context, no caller record is left to receive them), so the new
// request's set-up frees nothing a task still uses. Nothing happens without an open request.
void CloseAbandonedRequest(KovraRunInfoT* copy0, KovraRunInfoT* copy1, StSoftIspParam* record0,
                           StSoftIspParam* record1);

// The set-up of every new request (frame 0), before any of its checks reports: the statistics
// record is cleared (it keeps only initAlgo's tuning warning), the model-initialisation slot
// drops the last request's task and its status returns to 0, the request timing sum to 0.
void ResetRequestState(StSoftIspParam* record0);

// The last frame's reference RGB raised to the fusion's 14 bits and handed over to the fusion
// input (rgbData, width, height, stride); imageExpRgb freed. 0 or -995 without imagePipleRgb.
int HandOverReferenceRgb(StSoftIspParam* record0);

// ---- task slots ----
// True when the slot's holder exists and holds a task.
bool SlotHoldsTask(const TaskHolder* slot);
// Awaits the slot's task when it holds one, timed under label when label is not null.
// True when a task was awaited.
bool WaitSlotTask(TaskHolder* slot, const char* label);
