// The fusion weight mask on the GPU: the reference planes converted in place from 14 bits to the
// fusion's bit width ("clGetMaskFusionConvertBit"), then in one pass the fusion weight (a ramp
// table over the channel maximum), the grey reference and the over- and under-exposure masks
// ("clGetMaskFusionNew").
#pragma once

#include "fusion/dre_types.h"
#include "fusion/fusion_params.h"
#include "gpu/opencl_handle.h"

// bitShift = 14 - the fusion's bit width. 0, -995, -994, -1000 or -990; every buffer of the
// stage is released whatever the outcome.
int GetMaskFusionGPU(StFusionEShortParam* paramFusion, int bitShift);
// The two kernels over the slots of paramGPU: the first failing launch status, else 0.
int GetMaskFusionCore(DREFusionParams* paramGPU, int bitWidth, int threshold, OpenclHandle* handle, int bitShift);
