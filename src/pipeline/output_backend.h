// The output back end: the request's 14-bit linear interleaved RGB becomes the host's 8-bit NV12
// output. The GPU applies the ISP's output gamma (gammaIpe, expanded to 14 bits in and out) and
// converts to 10-bit NV12 (kernel "Rgb2YuvP010GPU", kept in the caller's yuvResult for the
// blending); the host IPE renders that at the output geometry; the high byte of each rendered
// sample goes into the output buffer, which is then flushed to memory.
//
// The two CPU passes run in row bands on the worker pool. Also the CPU variant and the helpers
// that no stage calls.
#pragma once
#include <cstdint>

#include "drc/rgb2yuv_params.h"
#include "pipeline/algo_context.h"

constexpr int kGammaIpeOutBits = 10;
constexpr int kRgbBits = 14;
constexpr int kRgbMaxValue = (1 << kRgbBits) - 1;

// 0; -995 (no output buffer or address, one too small for the output geometry, bad parameters,
// the IPE failed); -1000 (graphic buffers, their IBufs or layouts); -999, -989, -990 or an OpenCL
// status from the GPU step; -994 (IPE cache maintenance); -996 (the output flush failed after the
// output was written). The name is not read.
int Rgb2YuvProcess(Rgb2YuvParams* params, StSoftIspParam* record, KovraRunInfoT* runInfo, const char* name);

// Gamma table from gammaIpe, then GammaAndRgbToYuvP010Gpu into params->yuvResult.
int CallRgbToYuvOfflineGPU(Rgb2YuvParams* params, KovraRunInfoT* runInfo);

// "Rgb2YuvP010GPU" over width x height pixels (global size max(width / 8, 1) x max(height / 2, 1),
// local 16 x 16). maxValue + 1 is the table's size, a power of two from 2^10 to 2^16; the bits
// above 10 are dropped. 0, -990, or the OpenCL status of a failed buffer conversion.
int GammaAndRgbToYuvP010Gpu(uint16_t* rgb, uint16_t* yuv, uint16_t* table, int width, int height, int stride,
                            int maxValue);

// Rows of the back end's two CPU passes: count 10-bit samples moved to the IPE's top bits
// (src << 6), and count rendered samples to their high bytes (src >> 8). Vector steps of 16
// samples, the rest one at a time.
void ShiftRowToIpe(const uint16_t* src, uint16_t* dst, int count);
void HighBytesRow(const uint16_t* src, unsigned char* dst, int count);

// ---- without a caller in the library ----

// CPU variant: gamma on the RGB in place (GammaCorrectIsp, 14 bits), to 10 bits, RgbToNV1210.
// Returns the gamma's status, else that of the conversion.
int CallRgbToYuvOffline(Rgb2YuvParams* params, KovraRunInfoT* runInfo);
// Writes the RGB rows to path, then removes it and the dump directory's "cpipe_result". 0.
int CallRgbToYuvCPipe(Rgb2YuvParams* params, const char* path);
int CallRaw2RgbCPipe();
// 8-bit PPM with the first and third channel swapped; bits from 8 to 16.
void SaveUint16PpmRgb(const char* path, const uint16_t* rgb, int width, int height, int stride, int bits);
