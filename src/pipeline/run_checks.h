// Checks on the host's records before any work is done. They change nothing but the statistics
// message text, except that the run-info checks normalise an integer-identity colour matrix and
// clip the face rectangles of the caller's record in place. Every failure returns -995; a failing
// run-info check formats "Error: frameIndex %d, ..." into the message text by the message rule.
#pragma once
#include <cstdint>

#include "pipeline/orvane_api.h"

// The 16-bit NV12 input frame: stride x slice height x 3/2 samples.
int64_t InputFrameBytes(const KovraRunInfoT* runInfo);
// The 8-bit NV12 output: output stride x output slice height x 3/2 bytes.
int64_t OutputFrameBytes(const KovraRunInfoT* runInfo);

int CheckInitParams(const KovraInitInfoT* initInfo, int size);

// frameIdx must equal framesDone and lie below frameNum, then CheckRunInfo.
int CheckRunParams(KovraRunInfoT* runInfo, int32_t framesDone, char* messageText);

// In order: colour-matrix normalisation, CheckBasicParams, CheckDataPoint, CheckZoomParams,
// CheckBufferParams, CheckISPParams, CheckFaceParams; the first failure wins.
int CheckRunInfo(KovraRunInfoT* runInfo, char* messageText);
int CheckBasicParams(const KovraRunInfoT* runInfo, char* messageText);
int CheckDataPoint(const KovraRunInfoT* runInfo, char* messageText);
int CheckZoomParams(const KovraRunInfoT* runInfo, char* messageText);
// Output geometry and the sizes of the input buffer and, when the host has set it, the output
// buffer (a host may set it by the last frame only).
int CheckBufferParams(const KovraRunInfoT* runInfo, char* messageText);
int CheckISPParams(const KovraRunInfoT* runInfo, char* messageText);
int CheckFaceParams(KovraRunInfoT* runInfo, char* messageText);
// Frame 0, before the faces are mapped: every face of the count (at most kMaxFaceNum) is at
// least one pixel and at most the input in each direction, measured in 64 bits, and meets the
// input.
int CheckFaceRects(const KovraRunInfoT* runInfo, char* messageText);

// Where the output is written: the output buffer is set and holds OutputFrameBytes. 0 or -995.
int CheckOutputBuffer(const KovraRunInfoT* runInfo, char* messageText);

// Without a caller on the request road.
int CheckCCM(const KovraRunInfoT* runInfo, char* messageText);
int CheckBayerPattern(int bayerPattern, int cameraID, int bayerPatternFlag, char* messageText);
