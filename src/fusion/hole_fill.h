// The hole-fill record of the E-short fusion and its CPU pieces: set-up from the light-level
// words, release of its two work masks, the copy of the over-exposure mask and grey image it
// starts from, and the count that decides whether the fill runs.
#pragma once

#include "fusion/dre_types.h"

// Words 51..57 into enable..boxFilterR, maxValueTh = 65535, holePixelTh = word 58, the geometry
// as 16-bit values, both masks cleared. Returns 0.
int InitHollFill(StHoleFillParam* holeFill, const StDreParam* dreParam, int width, int height, int stride,
                 int bitWidth);

// Frees maskOverExpo and maskHole (tag "UninitHollFill") and clears them; safe to call twice.
void UninitHollFill(StHoleFillParam* holeFill);

// grayMax = the fusion's grey reference; the over-exposure mask (height x stride bytes) copied
// into maskHole, then maskOverExpo. dreParam is not read. 0 or -989.
int GetGrayInputMaskOverExposure(StFusionEShortParam* paramFusion, const StDreParam* dreParam,
                                 StHoleFillParam* holeFill);

// True when the mask (height rows of width bytes, stride apart) holds at least holePixelTh / 3
// non-zero bytes. A null mask counts none.
bool CheckHoleMaskOpt(const uint8_t* maskHole, int holePixelTh, int width, int height, int stride);
