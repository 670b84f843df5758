// The kd-forest road of the SURF registration: nearest-neighbour matching of multi-scale
// features with a ratio test, RANSAC over the kept pairs, and the optional patch refinement of
// match positions before a fit. Allocations go through the SURF allocator hooks.
#pragma once
#include <cstdint>

#include "registration/homography_estimation.h"
#include "registration/reg_types.h"
#include "registration/surf_multiscale.h"
#include "registration/surf_registration.h"

// Two nearest reference descriptors of every query; keeps query i when ratio^2 x second > best.
// Returns the kept count (matches holds queryCount entries), or -989 / -1000.
int KnnMatch(const int32_t* refDesc, int refCount, const int32_t* queryDesc, int queryCount, float ratio,
             SurfPairMatch* matches);

// Multi-scale road: KnnMatch, ratio filter, then RANSAC (100 iterations, threshold 100) whose
// inliers are left in `set` (arrays of at least queryCount pairs). 0, 1003, -989, -1000.
int FeatureMatcher(const SurfMsOutput* ref, const SurfMsOutput* query, float ratio, PointPairSet* set);

// Compares the side x side patch of `ref` around (rx, ry) with the patches of `match` around
// (mx + dx, my + dy), dx and dy in -2..2 (rows outer, columns inner), by the sum of absolute
// differences, and gives the offset of the smallest sum (the first on ties). Offsets whose
// patch leaves either w x h image are skipped. False for an even or non-positive side or when
// no offset fits (the offset is then not written).
bool MatchSquarePatch(const uint8_t* ref, const uint8_t* match, int w, int h, int stride, int side, int rx, int ry,
                      int mx, int my, int* dx, int* dy);

// Moves each match point (points2) to its best 11 x 11 patch offset against the reference
// patch at points1 (rounded positions); points without a fitting offset stay.
void RefinePointsByPatch(const uint8_t* ref, const uint8_t* match, int w, int h, int stride, PointPairSet* set);

// Patch refinement (refine set) or scaling of both arrays by `scale`, then RANSAC (100
// iterations, the threshold, 0.9995) and with more than 4 inliers the refit into H.
// 0, 1003 ("GETFEATURE_SURF: not enough keypoints!"), or the estimator's failure.
int PointRefine(const uint8_t* ref, const uint8_t* match, int w, int h, int stride, PointPairSet* set, float scale,
                float threshold, int refine, int direction, HMatrix* H);
