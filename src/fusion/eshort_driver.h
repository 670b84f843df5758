// The E-short fusion driver: decides whether the two E-short frames can be fused into the
// reference and, when they can, runs the fusion stages in order on the reference planes, in
// place. A skip is no error: it sets skipEShortFusion and the request ends without output.
//
// RunRgbDRE checks the frame count and the E-short pair's homography; RunRgbEShortFusion sets up
// the exposure gain and the ghost-detection inputs and reports into the message text;
// RunKovraRgbSLFEshort owns the fusion's host buffers and calls the stages (GetFusionStages()).
#pragma once

#include "fusion/dre_types.h"

constexpr int kHoleRatioWarning = 1004;
constexpr float kFirstGainCap = 10000.0f;

// 0 (fused or skipped) or the fusion's negative status. After a fusion, bitWidthDark and
// maxValueThDark take the E-short group's bit width and maximum; a skip before the fusion keeps
// them.
int RunRgbDRE(StRgbESLFParam* rgbESLF);

// 0 (fused, or given up with skipEShortFusion set and the warning text) or a negative status.
int RunRgbEShortFusion(StRgbESLFParam* rgbESLF);

// 0, a negative status, or a positive warning when the fusion was given up. Every buffer it
// made is released on every path, the fusion's GPU object included.
int RunKovraRgbSLFEshort(StRgbSLFParam* rgbSLF, StSLParam* eShortParam, StRgbESLFParam* rgbESLF,
                         const StDreParam* dreParam);

// True when the half-scale matrix passes the translation (word 33), perspective (word 34) and
// scale (word 32) limits; a value equal to its limit passes, a non-finite element fails.
bool CheckHMatrix(const HMatrix& h, const StDreParam& dreParam);

// From the hole mask's counts: 0, or 1004 when a hole ratio exceeds a fifth of its limit. The
// ratios go to paramFusion and rgbESLF either way.
int CheckHoleRatio(StFusionEShortParam* paramFusion, StRgbESLFParam* rgbESLF, const StDreParam* dreParam);
