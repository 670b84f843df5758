// The full-size gain map applied to the fused RGB on the GPU, the last step of the AI DRC:
//   kernel_YVFusion        imageY (the Y/V fused luma) and imageDrc (it after the gain)
//   kernel_CorrectDrcLuma  imageDrc pulled toward the x4 guide's local mean beyond a dead band
//   kernel_CalcDrcMap      drcMap rewritten where the luma moved
//   kernel_calc_de_yuv2rgb the gain applied to each plane into tempData (14-bit limit)
//   kernel_calc_rb_change  the result interleaved into rgbData (R, G, B a pixel, stride pixels a row)
#pragma once
#include "drc/drc_param.h"

// 0, -994 (no OpenCL handle), -995 (a missing plane or bad geometry) or -990 (a wrap, a kernel,
// the queue finish, an invalidation of rgbData or drcMap, a release).
int YVFusionAndCorrectDrcLumaGpu(DeCpuParam* de, const void* dgainFusion);
