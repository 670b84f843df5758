// Frame classification by exposure at frame 0: the distinct EVs of the request are sorted into
// the classes normal, E-short, short and long, every frame gets its class and its place in the
// class's index list, and the reference frame is fixed.
#pragma once

#include "pipeline/orvane_api.h"

// The distinct values among ev[0 .. frameNum - 1], in ascending order, into values (at most
// kEvNum); the first ev entry alone when frameNum is below 1. Returns their number.
int CalcStackEV(const KovraRunInfoT* runInfo, int* values);

// Fills frameOrder from frameNum, ev and refFrameIndex: 0, -998 (more than four distinct EVs or
// more frames of one class than its list holds; message text written) or -995 (reference
// beyond frame 1, or more frames than the class array holds).
int GetFrameOrder(const KovraRunInfoT* runInfo, FrameOrderT* frameOrder, char* messageText);
