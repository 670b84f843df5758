// SURF registration of a match frame to a reference frame (an alternative to the KLT road):
// both luma planes are down-sampled, detected and described with the fixed-point SURF, matched
// block by block, duplicate and ambiguous matches removed, a homography fitted with RANSAC and
// refitted on the inliers, checked, and the frame warped. A second road matches multi-scale
// features through the kd-forest. Allocations go through the SURF allocator hooks, which
// RegistrationSurf points at plain heap allocation.
#pragma once
#include <cstdint>

#include "registration/homography_estimation.h"
#include "registration/motion_warp.h"
#include "registration/reg_types.h"
#include "registration/surf_detector.h"
#include "registration/surf_multiscale.h"

struct SurfParams {
    int32_t unused;
    int32_t ransacThreshold;  // px^2, converted to float
    int32_t minInliers;       // least inliers for the refit
    int32_t ransacOn;
};

constexpr SurfParams kSurfDefaultParams = {15, 15, 5, 1};
constexpr float kSurfMatchRatio = 0.45f;
constexpr int kSurfFarDistance = 1073741823;

struct SurfRegRequest {
    YuvPlanes ref;
    YuvPlanes match;
    int32_t width;
    int32_t height;
    int32_t stride;
    int32_t ratio;      // down-sampling ratio; 0 means 4
    int32_t histMatch;  // set: the match frame's grey levels are matched to the reference's
    int32_t direction;  // set: the fit maps the match frame onto the reference
    int32_t chromaFormat;  // 2: three planes, otherwise semi-planar
    const uint8_t* storedFeatures;  // null, or a stored feature block for the monotone-scene test
    const SurfParams* params;  // null: the defaults
    const YuvPlanes* dst;      // null: no warp
    MotionArea* area;
    PointPairSet* pairs;  // caller's arrays of kSurfMaxPoints pairs
    HMatrix* H;
    int32_t refCount;
    int32_t matchCount;
};

// 0, 1003 (too few points or pairs, refused motion), -989, -1000.
int RegistrationSurf(SurfRegRequest* req);

// One match: query (match-image) point, reference point and their distance.
struct SurfPairMatch {
    int32_t matchIdx;
    int32_t refIdx;
    int32_t distance;
};

// Among matches sharing a reference position only the closest stays, and only when
// 0.45^2 x the group's second distance exceeds it; the kept pairs move to the front in order
// (points1, points2 and matches together). Returns the kept count.
int FilterDuplicateMatches(PointPairSet* set, SurfPairMatch* matches);

// Two nearest reference descriptors of every query; keeps query i when ratio^2 x second > best.
// Returns the kept count (matches holds queryCount entries), or -989 / -1000.
int KnnMatch(const int32_t* refDesc, int refCount, const int32_t* queryDesc, int queryCount, float ratio,
             SurfPairMatch* matches);

// Multi-scale road: KnnMatch, ratio filter, then RANSAC (100 iterations, threshold 100) whose
// inliers are left in `set` (arrays of at least queryCount pairs). 0, 1003, -989, -1000.
int FeatureMatcher(const SurfMsOutput* ref, const SurfMsOutput* query, float ratio, PointPairSet* set);

// A stored feature block: int32 point count at byte 0, points (3 int32 each) from byte 128,
// descriptors from byte 19328, the 2048 block counters from byte 428928.
constexpr int kStoredPointsAt = 128;
constexpr int kStoredDescAt = 19328;
constexpr int kStoredCountersAt = 428928;
constexpr int kStoredBlockBytes = kStoredCountersAt + kSurfMaxBlocks;
constexpr int kMonotoneScenePairs = 400;
// A view of the block as a feature set (count cut to 0 .. 1600).
void SurfStoredFeatureView(const uint8_t* block, SurfFeatureSet* set);

// ---- sizes and parameter set-ups ----

// Reference feature block and per-call detector scratch for a w x h frame at ratio r.
int64_t SurfRefBlockBytes(int w, int h, int r);
int64_t SurfScratchBytes(int w, int h, int r);

// Multi-scale parameters by a size value: up to 1600 threshold 50 and ratio 0.65, up to 3200
// 250 and 0.45, up to 204800 250 and 0.40; larger sizes leave both. Always 1 octave, 2 middle
// layers, grid 20.
void SurfMsParamsForSize(int size, SurfMsParams* params, float* ratio);

// Cumulative histogram of a dense plane.
void CumulativeHistogram(const uint8_t* plane, int count, int32_t cumulative[256]);
// Each level of `from` to the level of `to` whose cumulative count is closest (lowest on ties).
void HistogramMatchTable(const int32_t from[256], const int32_t to[256], uint8_t table[256]);

// Moves each match point (points2) to the best of the 25 positions -2..2 around it (rows outer),
// by the sum of absolute differences of the 11 x 11 patches against the reference patch at
// points1 (rounded positions; patches that leave either image are not moved to).
void RefinePointsByPatch(const uint8_t* ref, const uint8_t* match, int w, int h, int stride, PointPairSet* set);

// Patch refinement (refine set) or scaling of both arrays by `scale`, then RANSAC (100
// iterations, the threshold, 0.9995) and with more than 4 inliers the refit into H.
// 0, 1003 ("GETFEATURE_SURF: not enough keypoints!"), or the estimator's failure.
int PointRefine(const uint8_t* ref, const uint8_t* match, int w, int h, int stride, PointPairSet* set, float scale,
                float threshold, int refine, int direction, HMatrix* H);
