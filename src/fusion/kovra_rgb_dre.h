// The exposure-fusion stage of the last frame (KovraRgbDRE): the reference and E-short RGB
// de-interleaved into planes in place, the registration's homography slots re-indexed by frame,
// the stage's parameter record built (light-level words, the usable E-short frames with their
// ISO, exposure and full-resolution homography, the E-short pair's matrix), the model
// initialisation of the DRC started beside the fusion, the fusion run, its results written into
// the fusion input and the statistics, and the E-short images freed.
//
// The fused image stays in rgbData as three 16-bit planes. A skipped fusion is no failure: the
// stage returns 0 with eShortFusionSkipped set and the request ends without output (-988).
#pragma once
#include <cstdint>

#include "fusion/dre_types.h"
#include "pipeline/algo_context.h"

// 0 (fused or skipped) or the failing step's status (-995 for null records).
int KovraRgbDRE(KovraRunInfoT* runInfo, StSoftIspParam* softIspParam, uint16_t* rgbData, uint16_t* rgbDataDGain);

// ---- steps, for tests ----
// The statistics' homography slots re-indexed by frame: slot f takes registration slot f - 1
// (f = 1..13); slot 0 and the reference's slot cleared; the out-of-fusion bytes untouched.
// 0 or -989.
int UpdateStatInfo(StSoftIspParam* softIsp);

// count frames of the given indices: ISO, exposure and homography (scaled to full resolution) of
// each from the statistics; flag 1 when useRegistration is 1 and the registration kept the frame.
// 0 or -989.
int GetSLParam(StSLParam* param, int count, const int32_t* frameIndex, const StSoftIspParam* softIsp, int bitWidth,
               int useRegistration);

// 1 when the background trace points justify the registration (or there is nothing to check:
// no valid mask or trace set), else 0.
int CheckRegistrationPointTrace(const KovraRunInfoT* runInfo, const StSoftIspParam* softIsp,
                                const StDreParam* dreParam);

// Keeps the frames whose flag is 1, in order, at the front. 0 or -989.
int UpdateEShortParam(StSLParam* param);
