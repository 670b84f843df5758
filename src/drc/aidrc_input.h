// The network input planes on the GPU (GetInputImgForAidrcGPU): from the fused full-size R, G, B
// planes the half-size colours (rData, gData, bData), the half-size luma imgGray (fused with
// max(R, G, B) by a saturation-driven weight when isInputGrayImgYVFusion is 1), imgYD4 (the
// luma at the output bit width), and the quarter-size imgYd16, imgGrayDarkD16 and imgRGBDarkD16
// (B, G, R). Eight kernels on the one queue ("clMeanDownSampleRGB", "clRgb2Luma" or
// "clRgb2lumaLight", "clyvFusionShift" or "clYvFusionShiftLight", "clMeanDownSampleX4MinU16",
// "clMeanDownSampleX4U16"); the CPU computes only the mean saturation and the weight.
#pragma once
#include <CL/cl.h>

#include <cstdint>

#include "drc/drc_param.h"
#include "gpu/opencl_handle.h"

// 0, -1000 (a local plane), -995 (no OpenCL handle), -989 or -990 (any later failure, the
// luma launch included). Frees the colour block and clears rData, gData and bData.
int GetInputImgForAidrcGPU(DrcMem* drcMem, DrcFrameParam* pHdr, ST_FUNC_ENABLE funcEnable, int width, int height,
                           int stride, int bitWidth, int maxValueThDark, int bitWidthDark, TAG_DRC_PARAM* param);

// Enqueue the 2x2 mean of a srcWidth x srcHeight u16 plane (limited to maxValue in the first):
// 0 or the launch status (-30 for a null handle).
int MeanDownSampleX4MinU16(cl_mem src, cl_mem dst, int srcOffset, int dstOffset, int srcWidth, int srcHeight,
                           int srcStride, int dstStride, int maxValue, OpenclHandle* pGpuHandle);
int MeanDownSampleX4U16(cl_mem src, cl_mem dst, int srcOffset, int dstOffset, int srcWidth, int srcHeight,
                        int srcStride, int dstStride, OpenclHandle* pGpuHandle);

// Integer mean of count saturation samples (each below 256), 16 at a time; 0 for no samples.
int SaturationMean(const uint16_t* plane, int width, int height, int stride);
// The luma-fusion weight for a mean saturation: wA at lo, wB at hi, linear between (integer),
// the saturation limited to the range; wA when lo and hi round alike.
int CalcVWeight(int sAvg, float sAvgLow, float sAvgHigh, float vWeightAtLow, float vWeightAtHigh);

// Tests: the launch of this kernel fails with CL_INVALID_KERNEL (null: none).
void SetAidrcInputLaunchFaultForTest(const char* kernelName);
