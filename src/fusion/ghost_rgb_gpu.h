// GPU ghost detection of the long-frame path (no caller on the request road): the set-up of the
// two 14-bit three-plane images (the reference and the other frame brought to the reference's
// level) and the kernel chain that is the GPU form of ProcessRGBGhostDetection (ghost_rgb.h):
//
//   clGhostmaskCreateLong(Max)      channel weights R, G, B merged by maximum    -> dstMask
//   clMaxChanel3MeanDownSample      tone-mapped quarter guides (other, reference)
//   clMeanDownSample                quarter mask                                  -> maskDn
//   clGuidedFilterPart1/2           guided filters of maskDn, one per guide
//   clUpSampleMaxChannel            both results up by 4, kept by maximum         -> dstMask
//   clMeanDownSample, clMedianFilter3x3v2, clDilMax*, clBoxfilterU8R<r>, clUpSampleMax
//                                   erode-and-dilate at quarter size (always run) -> dstMask
//   clBoxfilterGhostDetectionMaxR1  3 x 3 box kept by maximum                     -> ghost map
//
// then the ghost fraction. Buffers are pool blocks wrapped whole with their data's byte offset.
#pragma once
#include <CL/cl.h>

#include <cstdint>

#include "common/pic.h"
#include "fusion/dre_types.h"
#include "gpu/opencl_handle.h"

constexpr int kLongGhostBits = 14;

// ---- record-form down-samplers (over the plane forms of resample/stripe_convert.h) ----
// The frame's reference planes into rgbChRef; the other planes, each divided by its gainCurrent
// and clipped to 2^bitWidth - 1 (rgbSLF's bit width), into rgbChWarp. Factor 2 in mode 3.
void MeanDownSampleRgbMt(const StRgbSLFParam* rgbSLF, const StRgbSlfFrame* frame, StGhostDetectParam* gp, int mode);
void DeGainMeanDownSampleRgbMt(const StRgbSLFParam* rgbSLF, const StRgbSlfFrame* frame, StGhostDetectParam* gp,
                               int mode);

// bitWidth 14, blackLevel 0, the ghost map (frame height x stride, stored in the frame record,
// rgbSLF and gp), the two images (halved in mode 3). 0 or -1000 (everything released).
int InitRGBGhostDetectionOpt(StRgbSLFParam* rgbSLF, StRgbSlfFrame* frame, StGhostDetectParam* gp, int mode);

// ProcessRGBGhostDetectionGPU on the record inside rgbSLF, then the images released in every
// case. 0, -989, -990 or -1000.
int RGBGhostDetectionGpu(StRgbSLFParam* rgbSLF, OpenclHandle* cl, int frameType, int frameIndex);

// Work buffers, noise and tone tables, the chain, the buffers freed. Sizes from `size`.
// 0, -989, -990 or -1000; *ghostPercent written only on success.
int ProcessRGBGhostDetectionGPU(StGhostDetectParam* gp, const Pic* size, OpenclHandle* cl, float* ghostPercent,
                                int frameIndex);

// The kernel chain over gp's buffers. 0, -995 (no reference plane), a conversion or launch
// status, -990 (a failed finish, invalidation or release; the fraction is then not written).
int GhostDetectionGpu(StGhostDetectParam* gp, OpenclHandle* cl, float* ghostPercent);

// Grey maximum of radius `radius` from src into dst (quarter-size masks); -30 when src is dst.
int DilMaxGPU(OpenclHandle* cl, cl_mem src, cl_mem dst, int srcOffset, int dstOffset, int width, int height,
              int stride, int radius);

// ---- the GPU view of the record for one run ----
struct GhostClBuffer {
    cl_mem mem;
    int offset;  // bytes of the data into its pool block
};
struct GhostGpuHandle {
    GhostClBuffer clsrcRefR, clsrcRefG, clsrcRefB;
    GhostClBuffer clsrcWarpR, clsrcWarpG, clsrcWarpB;
    GhostClBuffer cllut;
    GhostClBuffer cldstMask;
    GhostClBuffer clGhostMap;
    GhostClBuffer cllightenLut, cllightenLut2;
    GhostClBuffer clgrayImg;
    GhostClBuffer clgrayImgDn, clgrayImgRefDn;
    GhostClBuffer clgrayGFImgDn, clgrayGFImgRefDn;
    GhostClBuffer clmaskDn, clTempMaskDn;
    GhostClBuffer clmeanA, clmeanB;
    int width, height, stride;
    int width4, height4, qStride;
    int lutLast;  // the noise table's last entry, 2^bitWidth - 1
};

// Kernel steps (each returns the launch status).
int MaxChannel3MeanDownSample(GhostGpuHandle* h, int blackLevel, OpenclHandle* cl, bool useReference);
int GhostMeanDownSample(GhostGpuHandle* h, const char* kernelName, OpenclHandle* cl);
int GuidedFilterU8Part1(GhostGpuHandle* h, OpenclHandle* cl, bool useReference);
int GuidedFilterU8Part2(GhostGpuHandle* h, OpenclHandle* cl, bool useReference);
// Radii 1 to 5; any other gives -30.
int BoxfilterU8Gpu(GhostGpuHandle* h, OpenclHandle* cl, int radius);

// ---- CPU pieces kept next to the chain ----
// Separable 3 x 3 median: rows (first and last column copied), then every column over the row
// medians (first and last row copied from src). 0 or -1000.
int medianFilter3x3(const uint8_t* src, uint8_t* dst, int width, int height, int stride);
// values[count / 2] after moving the count / 2 + 1 smallest to the front.
uint8_t MedianOfBytes(uint8_t* values, int count);
