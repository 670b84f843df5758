// KLT homography registration: one frame's homography to the reference frame from tracked
// features.
//
// KltHomographyInit builds the handle once per request: a tracking context sized for the frame
// from the tuning's size groups, its border fitted to the frame, the robust-fit parameters and
// two arrays of N = divnum_x x divnum_y x fnum_block MatchPoint records. KltHomographyProcess
// registers one frame: the first call after set-up selects features on the reference grey image
// and keeps them in refPoints (and the tracker keeps the reference pyramid and gradients it
// builds: a caller that changes the reference image clears refFeaturesReady and the context's
// refPyramidValid), every call tracks them into the frame's grey image, optionally
// weights background points (background priority) or fits the face rectangle too, orders the
// pairs by matchVal / refVal, runs PROSAC, refits on its inliers and then on the inliers of that
// refit (RefitOnInliers). The frame's homography, tracked and inlier counts go into slot
// frameIdx - 1 of StMfnrRegInfo. KltHomographyUninit (mfnr_types.h) releases the arrays and the
// context.
//
// Caller's thread, except the pool tasks inside selection and tracking.
#pragma once
#include <cstdint>

#include "common/pic.h"
#include "config/mfnr_config.h"
#include "registration/homography_estimation.h"
#include "registration/klt_context.h"
#include "registration/mfnr_types.h"

// Per-call parameters.
struct KltFeatureParams {
    int32_t frameIdx;            // frame index in the request; the slot written is frameIdx - 1
    int32_t iso;                 // drives the pre-smoothing radius of the selection
    float weight;                // stored, not read
    uint8_t faceRegistration;    // non-zero: also fit the face rectangle
    uint8_t backgroundPriority;  // non-zero: repeat the points outside the rectangle
};

// Grey-image pixels, bounds included: the subject's rectangle for background priority, the
// face's for face registration.
struct KltSearchRect {
    int32_t xMin;
    int32_t xMax;
    int32_t yMin;
    int32_t yMax;
};

// The last step of every fit on this road. PROSAC keeps the pairs that agree with its best
// four-pair hypothesis, a rough model, within the tuning's threshold: some good pairs fall
// outside it and poorly tracked ones inside, and a refit over them is off by several tenths of
// a pixel at the image corners. So, for at most four rounds and until the pairs kept no longer
// change: the squared distances of all `sorted` pairs under the current model are measured, the
// deviation s of those within the threshold is estimated from their median, the pairs within
// min(threshold, max(16 s^2, 0.01)) are compacted into `set` (room for sorted->count pairs) and
// refitted into model. A round that would keep fewer than max(minPointNum, 4) pairs is not
// taken. masks holds 2 x sorted->count bytes of work, work sorted->count floats. Returns the
// rounds taken.
int RefitOnInliers(const PointPairSet* sorted, float threshold, int minPointNum, unsigned char* masks, float* work,
                   void* scratch, PointPairSet* set, HMatrix* model);

// Built-in size vector when the tuning has no size group.
constexpr int32_t kKltDefaultSizeVector[kKltSizeVectorLength] = {11, 11, 11, 4};

// Fills the handle for a frame of width x height (the full frame, twice the grey images' size).
// The handle's previous content is not read; minPointNum, tracePoints and traceSet are left 0
// for the caller to set. Returns 0, -1000 (no handle, memory refused), -995 (missing tuning or a
// size below 1) or -989 (a clear failed; a failed clear of the context itself does not stop the
// set-up). Every failure after the context was requested releases the handle's contents.
int KltHomographyInit(KltHomographyHandle* handle, const MfnrTcParams* tc, const MfnrSizeParams* sizeParams,
                      const RansacParams* ransac, int width, int height);

// Registers matchImage to refImage (8-bit grey Pics of the same size and stride; workImage holds
// at least four w x h int16 planes). hMatrix comes in initialised and is written only by a
// successful refit; slot frameIdx - 1 of regInfo receives trackedCount, inlierCount and a copy of
// hMatrix. rect is read under background priority or face registration; faceMatrix and
// faceCounts {tracked, inliers} are written only with faceRegistration and may be null
// otherwise. Returns 0, 1003 (too few points, or PROSAC's warning; hMatrix unchanged), -995
// (missing or inconsistent input, frameIdx outside 1..14, no tracker), -1000, -989, -994 or the
// selection's, tracking's or PROSAC's negative status.
int KltHomographyProcess(KltHomographyHandle* handle, const Pic* refImage, const Pic* matchImage, const Pic* workImage,
                         HMatrix* hMatrix, const KltFeatureParams* params, StMfnrRegInfo* regInfo,
                         const KltSearchRect* rect, HMatrix* faceMatrix, int32_t* faceCounts);

// Orders the usable pairs (matchVal above -1) of the n records by matchVal / refVal, PROSAC over
// them, refit on the kept pairs and then RefitOnInliers into hMatrix. *inlierCount receives the
// usable count when it is below handle->minPointNum, the count PROSAC kept when that is below it,
// else the pairs of the final fit. Returns PROSAC's 0 or 1003; 1003 for
// too few pairs before or after PROSAC (n of 0 or less counts as none); -1000, -989, -994
// (refit failed) or PROSAC's negative status.
int GetHomograhpyMatrixByMatchPoints(const KltHomographyHandle* handle, HMatrix* hMatrix, MatchPoint* const* points,
                                     int n, const StRansacParams* params, int32_t* inlierCount);

// Sorts count records of six floats in place by the sixth, ascending, in the fixed quicksort
// order (the middle record as pivot) from which PROSAC draws its samples.
void QuickSortMatchPoints(float* records, int count);

// ---- steps of the registration, exposed for their callers and tests ----

// The size vector for a frame: the first group whose threshold is at most min(width, height),
// else the last group; kKltDefaultSizeVector for a group count below 1.
void GetSizeTCParams(const MfnrSizeParams* sizeParams, int width, int height, int32_t sizeVector[4]);

// Box pre-smoothing radius of the selection: trunc(f x windowWidth) with f = 0 below ISO 101,
// 1 above 1000, else fmaf(iso, 0.0011111111, -0.11111111).
int KltPreSmoothRadius(int iso, int windowWidth);

// Background priority's point set: the tracked records of refPoints[0..n) inside rect (in index
// order) into workPoints, then the tracked records outside it cyclically, multipleBackPoint
// times at most, as far as n records allow. `background` holds n records of scratch. Returns the
// number of workPoints records written.
int CollectBackgroundPriorityPoints(MatchPoint* const* refPoints, int n, const KltSearchRect* rect,
                                    int multipleBackPoint, MatchPoint* background, MatchPoint* const* workPoints);

// ---- debug dumps (nothing calls them; written only when the dump property is set) ----

// Planes 0..3 of a 16-bit Pic to ".../temporal_avg[index]_klt_homography_warp_raw_ppData[k].dat".
void DumpWarpPlanes(const Pic* planes, int index, int rows, int width, int stride);
// A buffer to ".../temporal_avg[index]_ghost_detection_pGhostMap0.dat".
void DumpGhostMap(const void* buffer, int index, int rows, int rowBytes, int strideBytes);
