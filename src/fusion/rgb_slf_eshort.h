// Per-frame preparation of an E-short frame and the ghost-map weights: RgbSLFEShort sets up the
// frame's views (InitRgbSlfEShort), warps the frame onto the reference in place, re-estimates its
// exposure gain, detects its ghosts and mixes the 8-bit ghost map with two blurred copies of
// itself into a 16-bit weight (GetMaskMulScale). After all frames GetMaskUnderExposure dilates and
// blurs the under-exposure mask on the GPU, leaving it in the fusion's OpenCL buffer.
#pragma once
#include <cstdint>

#include "fusion/dre_types.h"

// One frame, n = 1 for the first frame processed: 0, a negative status, or a positive one (the
// ghost detection's warning) that the driver passes on. The gain stage's 1004 does not stop it.
int RgbSLFEShort(StRgbSLFParam* rgbSLF, StRgbSlfFrame* frame, uint16_t* eShortPlanes, const StDreParam* dreParam,
                 int frameNumber);
// eShortImage = planes; refPic over the reference, matchPic and warpPic over planes (n = 1 also
// firstEShort). 0 or the status of InitPicWithMemU16, with the views released.
int InitRgbSlfEShort(StRgbSLFParam* rgbSLF, StRgbSlfFrame* frame, uint16_t* eShortPlanes, int frameNumber);
// ghostMapBlur = w7 ghostMap + w8 B + w9 A in 16-bit arithmetic (words 7 to 9), B and A the
// ghost map blurred with length word 5 / sigma word 3 and length word 6 / sigma word 4. The
// right and bottom strips a reduced blur leaves unwritten count as 0. 0, -995, -1000 or the
// blur's status.
int GetMaskMulScale(const StRgbSLFParam* rgbSLF, const StDreParam* dreParam);
// Dilation of maskUnderExposure with radius dGhostParams[0] / 4, then the GPU blur (length
// dGhostParams[1], sigma dGhostParams[2]) in place in clMaskUnderExposure. 0, -994, -995, -1000,
// or the dilation's or the blur's status. Nothing is waited for.
int GetMaskUnderExposure(StFusionEShortParam* paramFusion);

// For s > 0: (v + 2^(s - 1)) >> s; s < 0: min(v << -s, 65535); s = 0 writes nothing.
void ShiftU16Round(const uint16_t* src, uint16_t* dst, int count, int shift);

// The ghost-map mix over width x height at stride (NEON; the scalar form is its formula).
void MixGhostMapU16(const uint8_t* ghost, const uint8_t* blurB, const uint8_t* blurA, uint16_t* out, int width,
                    int height, int stride, const int16_t weights[3]);
void MixGhostMapU16Scalar(const uint8_t* ghost, const uint8_t* blurB, const uint8_t* blurA, uint16_t* out, int width,
                          int height, int stride, const int16_t weights[3]);

// The dilation GetMaskUnderExposure calls; tests put a fake in its place, null restores DilMaxGPU.
using DilMaxFn = int (*)(uint8_t* mask, int width, int height, int stride, int radius);
void SetDilMaxForTest(DilMaxFn dilMax);
