// Set-up and release of the ghost-detection record: the half-size 14-bit pictures of the
// reference and of the warped frame (no caller on the request road), and the release that every
// ghost-detection path ends with.
#pragma once

#include "common/pic.h"
#include "fusion/dre_types.h"

constexpr int kGhostBits = 14;
constexpr int kGhostMax = 16383;

// Copies the ghost-map pointer, sets bitWidth 14 and blackLevel 0, and fills rgbChRef and
// rgbChWarp (own storage, (width / 2) x (height / 2), stride rounded up to 64) with the 2 x 2
// means of the frame's reference and warped planes at 14 bits. 0, or the allocation's status with
// the record released.
int InitRGBGhostDetection(const StRgbSLFParam* rgbSLF, const StRgbSlfFrame* frame, StGhostDetectParam* ghostParam);

// One plane in place, width x height at the picture's stride: clipped to maxValue after a
// rounded right shift (inBits > outBits) or a left shift (inBits < outBits).
void ConvertPlaneBitsU16(Pic* pic, int plane, int inBits, int outBits, int maxValue);

// Releases both pictures and frees weightAlphaRef and weightBetaRef, clearing them. Safe to call
// twice and on a zeroed record.
void UnInitRGBGhostDetection(StGhostDetectParam* ghostParam);
