// SURF registration of a match frame to a reference frame (an alternative to the KLT road):
// both luma planes are down-sampled, detected and described with the fixed-point SURF, matched
// block by block, duplicate and ambiguous matches removed, a homography fitted with RANSAC and
// refitted on the inliers, checked, and the frame warped. The kd-forest road for multi-scale
// features is in surf_point_match.h.
//
// Memory of one call: the reference feature block (the caller's, or made for the call) and a
// per-call scratch, both pool blocks of the tag "surf_reg"; the detector's own planes go
// through the SURF allocator hooks, which RegistrationSurf points at plain heap allocation.
// A caller that keeps its reference block between calls (keepRef set) has the reference
// detected once and every later frame matched against it.
#pragma once
#include <cstdint>

#include "registration/homography_estimation.h"
#include "registration/motion_warp.h"
#include "registration/reg_types.h"
#include "registration/surf_block_match.h"
#include "registration/surf_detector.h"
#include "registration/surf_multiscale.h"

struct SurfParams {
    int32_t unused;
    int32_t ransacThreshold;  // px^2, converted to float
    int32_t minInliers;       // least inliers for the refit
    int32_t ransacOn;
};

// Matching parameters: the ratio of the block matcher's best-to-second test, the rest clear.
struct SurfMatchParams {
    float ratio;
    uint8_t reserved[92];
};
static_assert(sizeof(SurfMatchParams) == 96, "SurfMatchParams layout");

constexpr float kSurfMatchRatio = 0.45f;
constexpr int kSurfFarDistance = 1073741823;
constexpr int kMonotoneScenePairs = 400;

struct SurfRegRequest {
    YuvPlanes ref;
    YuvPlanes match;
    // Reference feature block of SurfRefBlockBytes(width, height, ratio) bytes, or null (one
    // is made for the call).
    uint8_t* refBlock;
    int32_t width;
    int32_t height;
    int32_t stride;
    int32_t unused;
    // Set: the features already in refBlock are matched again instead of detecting the
    // reference (only when the block holds features of this frame size and ratio).
    int32_t keepRef;
    int32_t ratio;      // down-sampling ratio; 0 means 4
    int32_t histMatch;  // set: the match frame's grey levels are matched to the reference's
    int32_t direction;  // set: the fit maps the match frame onto the reference
    // Carried for the host; this library's down-samplers take no such argument.
    int32_t downSampleArg;
    int32_t chromaFormat;           // 2: three planes, otherwise semi-planar
    const uint8_t* storedFeatures;  // null, or a stored feature block for the monotone-scene test
    const SurfParams* params;       // null: SurfParamsDefaults
    const YuvPlanes* dst;           // null: no warp
    MotionArea* area;               // may be null
    PointPairSet* pairs;            // null, or caller arrays of kSurfMaxPoints pairs (out)
    HMatrix* H;
    int32_t refCount;
    int32_t matchCount;
    int32_t pairCount;
};

// On success H, the counts and the pair set (the fit's inliers, reference points first in
// either direction) are written, then the area and the warp. 0, 1003 (too few points or pairs,
// refused motion), -989 (invalid request, failed clear or copy), -1000 (no memory), or the
// detector's refusal (-995, a reduced frame of more than 2048 blocks).
int RegistrationSurf(SurfRegRequest* req);

// MotionEstimation of H on the frame, the area written to `area` when given, then with `dst`
// the warp of `src` (AffineTransformYuV420 for chroma format 2, else AffineTransformYuV420Sp).
// 0, or the check's failure (area and dst untouched), or the warp's.
int SurfCheckAndWarp(const HMatrix* H, const YuvPlanes* src, const YuvPlanes* dst, int w, int h, int stride,
                     int chromaFormat, MotionArea* area);

// ---- the steps of one call ----

// One match: query (match-image) point, reference point and their distance.
struct SurfPairMatch {
    int32_t matchIdx;
    int32_t refIdx;
    int32_t distance;
};

// Header of the feature set in a reference block: what the block holds and for which frame.
struct SurfSetHeader {
    int32_t count;
    int32_t width;  // down-sampled image
    int32_t height;
    int32_t ratio;
    int32_t histogramValid;
    int32_t filled;  // kSurfSetFilled once a detection succeeded
    int32_t reserved[2];
};
static_assert(sizeof(SurfSetHeader) == 32, "SurfSetHeader layout");
constexpr int32_t kSurfSetFilled = 0x53524631;

// Byte offsets in the reference feature block: the pair set's two arrays, 16 bytes, then the
// reference feature set, its cumulative histogram and the down-sampled reference image.
constexpr int kRefPoints1At = 0;
constexpr int kRefPoints2At = kRefPoints1At + 8 * kSurfMaxPoints;
constexpr int kRefHeaderAt = kRefPoints2At + 8 * kSurfMaxPoints + 16;
constexpr int kRefSetPointsAt = kRefHeaderAt + 32;
constexpr int kRefSetDescAt = kRefSetPointsAt + 12 * kSurfMaxPoints;
constexpr int kRefSetCountersAt = kRefSetDescAt + 4 * kSurfDescLen * kSurfMaxPoints;
constexpr int kRefHistogramAt = kRefSetCountersAt + kSurfMaxBlocks;
constexpr int kRefImageAt = kRefHistogramAt + 4 * 256;

// Working records of one call; the pointers lead into the block and the scratch.
struct SurfRegWork {
    uint8_t* refBlock;
    uint8_t* scratch;
    int32_t madeBlock;  // the block is released with the scratch
    int32_t ratio;      // the ratio the road uses (1 below 400 px, 2 for unsupported ratios)
    SurfImage refImage;    // down-sampled reference (block)
    SurfImage matchImage;  // down-sampled match frame (scratch)
    SurfSetHeader* header;
    int32_t* refHistogram;  // cumulative, 256 levels
    SurfFeatureSet refSet;    // points and descriptors in the block
    SurfFeatureSet matchSet;  // points and descriptors in the scratch
    PointPairSet pairs;       // the block's two arrays
    SurfMatchList* list;
    SurfPairMatch* matches;
    void* ransacWork;
    SurfMatchParams matchParams;
};

// The ratio the road uses for a request: 0 means 4; 4, 6 and 8 stand, other ratios take the
// 2 x 2 mean; a side below 400 px gives 1.
int SurfEffectiveRatio(int ratio, int w, int h);

// Image records, the reference block (when the request has none) and the scratch, both of the
// tag "surf_reg". 0 or -1000 ("malloc failed\n"); nothing is left allocated on failure.
int RegistrationPrepare(const SurfRegRequest* req, SurfRegWork* work);
// Releases the scratch, and the block when RegistrationPrepare made it.
void RegistrationRelease(SurfRegWork* work);

// The reference side: down-sampling, histogram (with histogram matching on), detection and
// description into the block. 0, 1003 (4 points or fewer), or the detector's failure.
int GetRefFeature(const SurfRegRequest* req, SurfRegWork* work);

// Detection of both frames (the reference only when its block's features are not reused), the
// monotone-scene test against a stored block, and FeatureMatcherBlock into work->pairs and H.
int GetFeatureSurfIvp(const SurfRegRequest* req, const SurfParams* params, SurfRegWork* work, HMatrix* H);

// Block matching of `match` against `ref` on the frame's block grid, pair coordinates in full
// resolution pixels into `pairs` (arrays of kSurfMaxPoints), then with RANSAC on: duplicate
// removal, RANSAC (150 iterations) and the refit into H. 0, 1003, or the estimators' failure.
int FeatureMatcherBlock(const SurfFeatureSet* ref, const SurfFeatureSet* match, const SurfRegWork* work,
                        const SurfParams* params, int w, int h, int direction, PointPairSet* pairs, HMatrix* H);

// Among matches sharing a reference position only the closest stays, and only when
// 0.45^2 x the group's second distance exceeds it; the kept pairs move to the front in order
// (points1, points2 and matches together). Returns the kept count.
int FilterDuplicateMatches(PointPairSet* set, SurfPairMatch* matches);

// A stored feature block: int32 point count at byte 0, points (3 int32 each) from byte 128,
// descriptors from byte 19328, the 2048 block counters from byte 428928.
constexpr int kStoredPointsAt = 128;
constexpr int kStoredDescAt = 19328;
constexpr int kStoredCountersAt = 428928;
constexpr int kStoredBlockBytes = kStoredCountersAt + kSurfMaxBlocks;
// A view of the block as a feature set (count cut to 0 .. 1600).
void SurfStoredFeatureView(const uint8_t* block, SurfFeatureSet* set);

// ---- sizes and parameter set-ups ----

// Reference feature block and per-call scratch for a w x h frame and a request ratio, sized
// with the ratio the road uses (SurfEffectiveRatio).
int64_t SurfRefBlockBytes(int w, int h, int ratio);
int64_t SurfScratchBytes(int w, int h, int ratio);

// 15, 15, 5 and RANSAC on.
void SurfParamsDefaults(SurfParams* params);
// Cleared, with the ratio 0.45. 0 or -989.
int SurfMatchParamsInit(SurfMatchParams* params);

// Multi-scale parameters by a size value: up to 1600 threshold 50 and ratio 0.65, up to 3200
// 250 and 0.45, up to 204800 250 and 0.40; larger sizes leave both. Always 1 octave, 2 middle
// layers, grid 20.
void SurfMsParamsForSize(int size, SurfMsParams* params, float* ratio);

// Cumulative histogram of a dense plane.
void CumulativeHistogram(const uint8_t* plane, int count, int32_t cumulative[256]);
// Each level of `from` to the level of `to` whose cumulative count is closest (lowest on ties).
void HistogramMatchTable(const int32_t from[256], const int32_t to[256], uint8_t table[256]);
