// Exposure gain of the E-short frames against the reference: the record's initial value from the
// two frames' exposure settings, its re-estimate from the image (a robust mean of per-pixel ratios
// on a sparse grid of the central 80 %, cleaned by two-sigma clipping), and the long-frame
// variant of the same record.
//
// Scales: the reference at bitWidth bits, E-short frames at 14 bits, so the gain of a -3 EV frame
// is 0.5. At the second frame the first E-short frame is already at the reference scale.
#pragma once

#include "common/pic.h"
#include "fusion/dre_types.h"

constexpr int kExposureGainKept = 1004;  // estimate rejected or too few samples: gain unchanged
constexpr int kExposureFilterMinSamples = 20;

// Copies the template, stores the exposure values, threshold and valid range, and writes
// gain = isoLong x expoShort x scale / (expoLong x isoShort) into all three gainCurrent entries.
// 0, -989 (template copy) or -995 (an ISO or exposure value of 0 or less, which would make the
// gain infinite, zero or negative).
int InitEShortFrmExposureGain(StExposureGain* exposureGain, const StExposureGain* gainTemplate, int isoShort,
                              int expoShort, int isoLong, int expoLong, int expoThreshold, const float rangeValid[2],
                              float scale);

// Frame form, after the frame's warp. Frame 1: an image estimate against ref only when
// max(expoShort, expoLong) > expoThreshold. Later frames: the mean ratio of cur to firstEShort
// on every 16th row and column, divided by the mean gain; outside [0.95, 1.05] an estimate
// against firstEShort. 0, 1004 (gain kept) or -1000.
int GetExposureGainEShort(StExposureGain* exposureGain, const Pic* firstEShort, const Pic* ref, const Pic* cur,
                          int bitWidth, int frameIndex);
// Estimate form: ratios cur / base where base lies strictly inside the valid range, every 8th
// row and column of the central 80 %; accepted when gainDiff = old / new lies in [0.5, 2]
// (gainDiff is stored only for a positive estimate). 0, 1004 or -1000.
int GetExposureGainEShort(StExposureGain* exposureGain, const Pic* base, const Pic* cur, int bitWidth,
                          const float rangeValid[2], int frameIndex);
// At most three passes of two-sigma clipping (strict bounds), compacting samples in place; a pass
// whose deviation is below 0.01 ends the filter unclipped. *estimate = mean of what remains.
// 0, or 1004 with *estimate untouched when fewer than 20 samples enter a pass.
int ExposureFilter(float* samples, int count, float* estimate, unsigned frameIndex);

// ---- long-frame variant (no caller on the request road) ----
// Gain without scale and the interpolated fusion weight: 0, -989, or -995 for a zero expoLong or
// isoShort.
int InitLongFrmExposureGain(StExposureGain* exposureGain, const StExposureGain* gainTemplate, int isoShort,
                            int expoShort, int isoLong, int expoLong, const float rangeValid[2]);
// 0, 1004 (long frame darker than the reference, or too few samples) or a negative status.
int GetExposureGain(StExposureGain* exposureGain, const Pic* ref, const Pic* longFrame, int bitWidth,
                    const float range[2], int frameIndex);
// other / ref samples, planes outermost, every step-th row and column of the central 80 %, where
// thresholds[0] < ref < thresholds[1]: 0 with *gain set, 1004 (gain kept) or -1000.
int CalcExposureGain(const Pic* ref, const Pic* other, float* gain, const int thresholds[2], int step,
                     int frameIndex);
