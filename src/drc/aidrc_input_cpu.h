// The network input planes on the CPU (GetInputImgForAidrc), not on the request road: the same
// planes and formulas as GetInputImgForAidrcGPU (aidrc_input.h) over the same three full-size
// R, G, B planes, so either can check the other. Beyond the GPU stage it can scale the input by
// the frame's Q8 white-balance gains (funcEnable.bits 1) and, when word 2 of the digital-gain
// fusion parameters is 1, derive the low-gain planes from rgbDataDGain (three planes like
// rgbData):
//   imgYLowDGainD4   half: luma of the low-gain colour means, limited to 2^w - 1 (w = word 0),
//                    mixed with their max(R, G, B) by the frame's vWeight when that is not 0
//   imgYDGainD16     quarter: its 2 x 2 mean
//   imgRGBDGainD16   quarter: the low-gain colours, B, G, R
//   gainMap          half bytes: the high byte of the low-gain max(R, G, B)
//   maskD16          quarter bytes: 2 x 2 mean of gainMap
#pragma once
#include "drc/drc_param.h"

// The record's maxValueThDark limits every step (as on the GPU). vWeight and its statistics word
// are written in the fusion branch only. Frees the colour block and clears rData, gData, bData.
// 0; -1000 (a work plane; nothing is left allocated); -995 for a missing record or plane, a size
// beyond the record's rgbWidth x rgbHeight (the planes' size) or a stride below the width, or a
// low-gain bit width outside 1..16, before anything is written.
int GetInputImgForAidrc(DrcMem* drcMem, DrcFrameParam* pHdr, ST_FUNC_ENABLE funcEnable, int width, int height,
                        int stride, int bitWidth, int maxValueThDark, int bitWidthDark, TAG_DRC_PARAM* param);
