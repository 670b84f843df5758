// 16-bit NV12 (10 significant bits) to interleaved 16-bit RGB on the GPU, the frame and the
// outputs wrapped in place as OpenCL buffers over their pool blocks (every image buffer must be
// pool memory), the kernels launched directly on the handle's queue and awaited.
//
// One work item per 2 x 2 block sharing a chroma pair: (width / 2) x (height / 2) items; the last
// item of a row or column also converts an odd last column or row. RGB follows NV12ToRgb10's
// per-pixel rule (colour_convert.h), rows of 3 x stride (or rgbStride) samples.
//
// Kernels (resample.cl): "clNV12ToRGB10", "clNV12ToRGB10AndY".
#pragma once

// 0; -995 null image or handle; -999 flush of the frame failed or kernel missing; -990 a wrap,
// the arguments, the launch, the finish, the output invalidation or a release failed.
int NV12ToRgb10GPU(const void* nv12, void* rgb, int width, int height, int stride);

// The same RGB at rgbStride, and a half-size Y image of (height / 2) rows, yStride bytes apart:
// with m = (the block's four luma + 2) >> 2, gammaTable[clamp((m x g + 2^shift / 2) >> shift, 0,
// gammaSize)] when flag is non-zero (g = trunc(2^shift x gain)), else min(m >> 2, 255). The
// gamma table (gammaSize + 1 bytes) is flushed with the frame. frameParam and kernelParam reach
// the kernel and are not read. Statuses as above (-995 also for a shift outside 0 to 30).
int NV12ToRgb10AndDownScale2X2YGPU(const void* srcNV12, int width, int height, int stride, int frameParam,
                                   void* dstRGB, int rgbStride, void* dstRGB2Y, float gain, int yStride,
                                   int gammaSize, int kernelParam, const void* gammaTable, int flag, int shift);
