// The DRC stages the request driver runs after a successful exposure fusion:
//   KovraDrc      the peak of the fused planes, then KovraSoftDrcModule: the HDR bypass (the
//                 planes raised to 14 bits, interleaved) or the network-driven DRC of
//                 aidrc_driver.h, which leaves the compressed RGB interleaved at 14 bits;
//   KovraRgb2yuv  the RGB to 10-bit NV12 and the 8-bit output through the output back end;
//   YuvDrcBlending (drc_blending.h) the final blend with the reference frame's rendering.
// The stage works on the record's RGB buffer in place and copies its statistics back.
#pragma once
#include <cstdint>

#include "drc/drc_blending.h"
#include "drc/drc_param.h"
#include "pipeline/algo_context.h"

// 0; -1000, -989, -994 (chip SDK off) or a step's status. rgbData, rgbDataDGain: the record's
// two image pointers.
int KovraDrc(KovraRunInfoT* runInfo, StSoftIspParam* record, uint16_t* rgbData, uint16_t* rgbDataDGain);
int KovraSoftDrcModule(KovraRunInfoT* runInfo, StSoftIspParam* record, uint16_t* rgbData, uint16_t* rgbDataDGain);

// The three planes (or the pending wide image in wide mode) shifted to 14 bits, saturated, and
// written interleaved; module name "ISPDRC". 0, -989, -1000 or -995.
int ByPassKovraSoftDrc(StSoftIspParam* record);

// drcMap at the unity gain, then RunKovraRgbDrc. drcMap is freed on every exit except a
// successful one in wide mode (ReCalcWideDrc takes it).
int RunRgbDrc(TAG_DRC_PARAM* tag);

// The gain map re-applied to the wide source image (wide mode); replaces the record's RGB by the
// wide RGB. drcMap is freed on every exit. 0 or -1000.
int ReCalcWideDrc(StSoftIspParam* record, TAG_DRC_PARAM* tag);

// Allocates the 10-bit NV12 result into record->yuv10Result and runs the output back end; frees
// the RGB buffer on success. 0, -1000, -989 or the back end's status.
int KovraRgb2yuv(KovraRunInfoT* runInfo, StSoftIspParam* record, uint16_t* rgbData);

// ---- not on the request road ----
// The result dump of "vendor.debug.kovra.print.moduleResult" ("AiDrc_Result_De.dat").
void DumpAiDrcResult(StSoftIspParam* record);
// A 3x3 Q10 matrix applied in place to interleaved RGB (stride in pixels): each channel
// max(0, row . RGB) >> 10, limited to 2^bits - 1 (bits 0: every sample 0).
void ApplyCcmRgbU16(uint16_t* data, const int32_t* ccm, int width, int height, int stride, int bits);
// A viewable copy of the interleaved result: raised to 16 bits, the raw information's matrix
// (unless already applied), the run info's gamma; written as a PPM. The record is not changed.
// 0, -1000, -989 or the gamma's status.
int ApplyGammaCCMNET(StSoftIspParam* record, KovraRunInfoT* runInfo, const char* name);

// Maximum of 3 x height rows of width samples, stride apart (0 for an empty image).
uint16_t MaxOfPlanesU16(const uint16_t* data, int width, int height, int stride);
