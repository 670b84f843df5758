// The 8-bit mask stages on the GPU. GetMaskHoleGPU rewrites the hole mask (the over-exposure mask
// on entry) to 255 where the reference is over-exposed and every frame's ghost map is at or above
// the hole threshold, and counts the over-exposed and the hole pixels. DilMaxGPU widens the
// under-exposure mask: 4 x 4 mean down, 21 x 21 maximum on the small mask, nearest up by 4 back
// into the mask's OpenCL buffer (clMaskUnderExposure), without waiting for the queue.
#pragma once
#include <CL/cl.h>

#include <cstdint>

#include "fusion/dre_types.h"
#include "gpu/opencl_handle.h"

constexpr int kDilMaxRadius = 10;

// frameCount 1 or 2. 0, -990 or -994; numOverExposure and numHole hold the counts.
int GetMaskHoleGPU(StFusionEShortParam* paramFusion, int frameCount);
// mask must be the fusion record's maskUnderExposure. 0, -990, -994, -995 or -1000.
int DilMaxGPU(uint8_t* mask, int width, int height, int stride, int radius);
int MeanDownSampleDiv4Core(cl_mem src, cl_mem dst, int srcOffset, int dstOffset, int width, int height, int stride,
                           OpenclHandle* handle);
int DilMaxU8R10GPU(cl_mem src, cl_mem dst, int srcOffset, int dstOffset, int widthDn, int heightDn, int strideDn,
                   int radius, OpenclHandle* handle);
