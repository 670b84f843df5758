// The full-size gain map applied to the fused RGB on the GPU, the last step of the AI DRC:
//   kernel_YVFusion                   imageY (the Y/V fused luma); the rgb planes kept in tempData
//   kernel_CorrectDrcLuma_CalcDrcMap  the gained luma pulled toward the x4 guide's local mean beyond
//                                     a dead band, and the map that gives it, into imageDrc
//   kernel_calc_de_yuv2rgb_rb_change  that map into drcMap; the gain applied to each kept plane
//                                     (14-bit limit), interleaved into rgbData (R, G, B a pixel,
//                                     stride pixels a row)
#pragma once
#include "drc/drc_param.h"

// 0, -994 (no OpenCL handle), -995 (a missing plane or bad geometry) or -990 (a wrap, a kernel,
// the queue finish, an invalidation of rgbData or drcMap, a release).
int YVFusionAndCorrectDrcLumaGpu(DeCpuParam* de, const void* dgainFusion);
