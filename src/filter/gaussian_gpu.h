// Gaussian blurs of 8-bit planes on the GPU: the two blocking separable blurs (7 and 13 taps) over
// host planes in pool memory, and the long-kernel blur of a plane that is already an OpenCL buffer
// (block-mean reduction, the 7- or 13-tap passes at low resolution, bilinear return), which only
// flushes the queue. Its work buffers live in a caller-owned record released by ReleaseBlurParams
// after the caller's clFinish.
//
// Kernels (filter.cl, resample.cl): "clGaussianR3H", "clGaussianR3V", "clGaussianR6H",
// "clGaussianR6V", "clDownscaleX4Avg", "clMeanDownSample", "clUpscaleX4BilinearU8",
// "clUpscaleX16BilinearU8"; each computes what its CPU twin computes (gaussian_taps.h,
// resample/scale_blocks.h), bit for bit.
#pragma once
#include <CL/cl.h>

#include <cstdint>

// Work buffers of one GaussianBlurStrideGPU call. The caller fills the sizes, kLength and sigma and
// clears the rest; on success the three host buffers and their OpenCL buffers stay here until
// ReleaseBlurParams.
struct GaussianBlurParams {
    unsigned char* pucOrgImgDs;       // reduced source, P x height' bytes (P = width' rounded to 64)
    cl_mem clDownScaleBuffer;         // over pucOrgImgDs's pool block
    int orgImgDsShift;                // byte offset of pucOrgImgDs in that block
    unsigned char* pucBlurImg;        // blurred reduced plane
    cl_mem clDownScaleBlurBuffer;
    int blurImgShift;
    unsigned char* pucBuff;           // between the horizontal and the vertical pass
    cl_mem clmilddleBlurBuffer;
    int buffShift;
    int width;
    int height;
    int strideIn;
    int strideOut;
    int kLength;
    float sigma;                      // at full resolution
};

// Releases the three OpenCL buffers and returns the three host buffers to the pool, clearing their
// fields, then sets kLength and sigma to 0 (sizes, strides and offsets stay). 0, or -990 when a
// buffer release failed (the fields are cleared all the same). A null record holds nothing: 0.
int ReleaseBlurParams(GaussianBlurParams* params);
