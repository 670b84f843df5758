// The hole-fill record of the E-short fusion and its CPU pieces: set-up from the light-level
// words, release of its two work masks, the copy of the over-exposure mask and grey image it
// starts from, and the count that decides whether the fill runs.
#pragma once

#include <CL/cl.h>

#include "fusion/dre_types.h"

// Words 51..57 into enable..boxFilterR, maxValueTh = 65535, holePixelTh = word 58, the geometry
// as 16-bit values, both masks cleared. Returns 0.
int InitHollFill(StHoleFillParam* holeFill, const StDreParam* dreParam, int width, int height, int stride,
                 int bitWidth);

// Frees maskOverExpo and maskHole (tag "UninitHollFill") and clears them; safe to call twice.
void UninitHollFill(StHoleFillParam* holeFill);

// grayMax = the fusion's grey reference; the over-exposure mask (height x stride bytes) copied
// into maskHole, then maskOverExpo. dreParam is not read. 0 or -989.
int GetGrayInputMaskOverExposure(StFusionEShortParam* paramFusion, const StDreParam* dreParam,
                                 StHoleFillParam* holeFill);

// True when the mask (height rows of width bytes, stride apart) holds at least holePixelTh / 3
// non-zero bytes. A null mask counts none.
bool CheckHoleMaskOpt(const uint8_t* maskHole, int holePixelTh, int width, int height, int stride);

// ---- the fill on the GPU ----
// Every hole pixel takes the mean colour of the usable over-exposed pixels of its window (CPU,
// after a refinement of the hole mask on the GPU), the repainted planes are surface-blurred at
// 1/8 scale under the grey guide and brought back by three x2 steps, and the result is blended
// into the reference planes with the refined mask scaled by the fusion weights.
//
// 0; -995 (null input, W or H not a multiple of 8: nothing allocated); -1000 (widowSize below 1,
// before any allocation, or a work buffer); -994 (a cache invalidation or the means' flush
// failed: the fill stops, the holes stay); -990 (any other GPU step, the wait or a release).
int FillFusionHoleGPU(StFusionEShortParam* paramFusion, StHoleFillParam* holeFill);

struct OpenclHandle;

// The launchers of the fill's kernels; each returns Call's status (-30 for a radius without a
// kernel). Shifts are byte offsets into the buffers.
int MeanDownSampleDiv8GPU(cl_mem src, cl_mem dst, int srcShift, int dstShift, int width, int height, int srcStride,
                          const char* kernelName, OpenclHandle* handle);
// Radius 1 to 5 or 8; mode 0 erodes, any other value dilates.
int ErosionDilationU8GPU(cl_mem src, cl_mem dst, int srcShift, int dstShift, int width, int height, int stride,
                         int radius, int mode, OpenclHandle* handle);
// width, height: the source size.
int UpSampleGPU(cl_mem src, cl_mem dst, int srcShift, int dstShift, int width, int height, int srcStride,
                int dstStride, int factor, const char* kernelName, OpenclHandle* handle);
int BoxfilterU16GPU(cl_mem src, cl_mem dst, int srcShift, int dstShift, int width, int height, int stride,
                    OpenclHandle* handle);
int AlphaBlending(cl_mem data, cl_mem ref, cl_mem weight, int dataShift, int refShift, int weightShift, int width,
                  int height, int stride, OpenclHandle* handle);
// Per pixel: maskDilation = 0 where maskHole is 255, else maskOverExpo; maskRefine =
// min((weight x maskRefine + 512) >> 10, 255).
int HoleCreateMaskGPU(cl_mem maskHole, cl_mem maskOverExpo, cl_mem maskDilation, cl_mem maskRefine,
                      cl_mem weightFusionMask, int holeShift, int overShift, int dilationShift, int refineShift,
                      int weightShift, int width, int height, int stride, OpenclHandle* handle);
// Per pixel and plane: the window's mean where maskHole is 255 and the mean is not 0, else the
// reference. -50 for an odd width or window.
int FillHoleWindowGPU(cl_mem rgbRef, cl_mem mean, cl_mem maskHole, cl_mem chData, int refShift, int meanShift,
                      int holeShift, int chShift, int width, int height, int stride, int gx, int gy, int window,
                      OpenclHandle* handle);
// Surface blur: the rounded mean of the (2 radius + 1)^2 window's samples (coordinates clamped)
// whose guide differs from the centre's by less than thr; radius below 0 copies.
int GuideBlurGPU(cl_mem src, cl_mem guide, cl_mem dst, int srcShift, int guideShift, int dstShift, int width,
                 int height, int stride, int radius, int thr, OpenclHandle* handle);
// The surface blur's guide threshold: min(trunc((maxv / 25) x 2.5 + 1), maxv), maxv = 2^bits - 1.
int GuideBlurThreshold(int bitWidth);
// BoxfilterU8 (clipped border, equal strides) in up to min(`bands`, kFilterMaxBands) row bands
// on the worker pool; the same bytes. Each band filters its rows with radius rows of
// margin into a work block and copies them out. 0, BoxfilterU8's status, or -1000 (the work
// block). In place (src == dst) it is one BoxfilterU8 call.
int BoxfilterU8Bands(const unsigned char* src, unsigned char* dst, int width, int height, int stride, int radius,
                     int bands);
// The CPU window means (step of at most about 20 samples per side): plane ch's gy x gx means
// from the reference samples whose mask byte is 255. means holds planes x gy x gx entries.
void HoleWindowMeans(const uint16_t* ref, const uint8_t* mask, uint16_t* means, int width, int height, int stride,
                     int planes, int window);
