// The E-short fusion: the two warped E-short frames merged into the reference planes in place.
//
// Per pixel a selected weight (0 = frame 0, 255 = frame 1) is chosen from the blurred ghost maps'
// difference where a ghost map is set, else from the frames' channel sums; the weight is
// Gaussian-blurred, sharp and blurred weights are mixed by how far the ghost maps differ, each
// frame falls back to the reference where its ghost map says so, and the weighted mix of the two
// cleaned frames replaces the reference.
//
// FusionEShortGPU runs it on the GPU ("clGetEShortDGhostDataFrame2", the blur, "clRunDGhostFrame2");
// FusionEShort is its CPU reference, whose two per-pixel steps GetEShortDGhostData and
// RunDGhostMix fix the kernels' arithmetic bit for bit. Both leave the blurred selected weight in
// maskUnderExposure.
#pragma once

#include <CL/cl.h>

#include <cstdint>

#include "common/pic.h"
#include "fusion/dre_types.h"
#include "fusion/ramp_lut.h"

// (int)(65280 / max(range, 1) + 0.5) in single precision: a difference over the range onto 0..255
// in Q8.
int FusionRangeScale(int range);

// 0, -994 (no handle or parameter object, a failed invalidation), -995 (null record), -1000
// (blur record or selected weight), -990 (a flush, wrap, kernel, wait or release), the blur's
// status, or ReleaseDilMaxParams's.
int FusionEShortGPU(StFusionEShortParam* paramFusion);

// The blur of the selected weight (GaussianBlurStrideGPU's form); tests put another in its place,
// null restores it.
struct GaussianBlurParams;
using SelectBlurFn = int (*)(cl_mem src, int srcOffset, cl_mem dst, int dstOffset, GaussianBlurParams* params);
void SetFusionSelectBlur(SelectBlurFn blur);

// ---- CPU reference ----

// 0, -1000, -989 or the blur's status. One frame: the ghost-map mix of frame 0 only.
int FusionEShort(StFusionEShortParam* paramFusion);
// The selected weight of every pixel (stride-pitched, height rows) before its blur.
void GetEShortDGhostData(const StFusionEShortParam* paramFusion, uint8_t* selected);
// The blur of the selected weight into maskUnderExposure (GaussianBlurStride on the CPU).
int BlurMaskSelect(const StFusionEShortParam* paramFusion, const uint8_t* selected);
// With blurred the blurred weight: selected becomes the mixed weight, the reference planes the
// fused frames.
void RunDGhostMix(StFusionEShortParam* paramFusion, uint8_t* selected, const uint8_t* blurred);

// out (at the picture's size and stride) = min(max or mean of the three planes, 2^bits - 1).
void MaxOfChannelsU16(const Pic* pic, uint16_t* out, int bits);
void MeanOfChannelsU16(const Pic* pic, uint16_t* out, int bits);
// The scalar forms the vector code must equal.
void MaxOfChannelsU16Scalar(const Pic* pic, uint16_t* out, int bits);
void MeanOfChannelsU16Scalar(const Pic* pic, uint16_t* out, int bits);

// out = the ramp table of the channel mean (mode 1) or maximum of ref. 0 or -1000.
int GetFusionWeightEShort(uint16_t* out, const Pic* ref, const RampLutPoints* points, int width, int height,
                          int stride, int bits, int mode);
