// Exposure gain of the E-short frames against the reference: the record's initial value from
// the two frames' exposure settings.
#pragma once

#include "fusion/dre_types.h"

// Copies the template, stores the exposure values, threshold and valid range, and writes
// gain = isoLong x expoShort x scale / (expoLong x isoShort) into all three gainCurrent entries.
// 0, -989 (template copy) or -995 (an ISO or exposure value of 0 or less, which would make the
// gain infinite, zero or negative).
int InitEShortFrmExposureGain(StExposureGain* exposureGain, const StExposureGain* gainTemplate, int isoShort,
                              int expoShort, int isoLong, int expoLong, int expoThreshold, const float rangeValid[2],
                              float scale);
