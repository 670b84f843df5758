// Robust homography estimation over point pairs among which some matches are wrong.
// PROSAC (pairs ordered best first, a fixed number of hypotheses) and RANSAC (an iteration count
// that adapts to the inlier ratio) draw 4-pair samples with the multiply-with-carry generator,
// reject samples that lie too close together or nearly on a line, fit each sample with one
// normalised linear solve and keep the inliers of the best hypothesis; RefineHomography then
// fits all kept pairs. Single precision, caller's thread, no global state.
#pragma once
#include <cstdint>

#include "registration/reg_types.h"

// The pairs the estimators work on; the caller owns both arrays of `count` (x, y) floats. The
// estimators move the pairs they keep to the front, in order, and set `count` to their number.
struct PointPairSet {
    float* points1;
    float* points2;  // pair i matches pair i of points1
    int32_t count;
};

struct StRansacParams {
    int32_t maxIters;     // PROSAC: hypotheses run; RANSAC: starting and largest iteration count
    float threshold;      // inlier: squared reprojection error (px^2) at most this
    float confidence;     // RANSAC: drives the adaptive iteration count
    int32_t minDistance;  // PROSAC: smallest squared distance (whole px) between sample points
};
static_assert(sizeof(StRansacParams) == 16, "StRansacParams layout");

constexpr int kProsacScratchBytes = 160;    // solver scratch of a PROSAC run
constexpr int kRansacCloseLimit = 20000;    // RANSAC's squared sample distance limit
constexpr int kSampleRotationFactor = 2;    // 4-pair fits: 162 Jacobi rotations
constexpr int kRefineRotationFactor = 30;   // refits: 2430 rotations

// Bytes of the work block RansacEstimation takes for `count` pairs: two masks and the scratch.
constexpr int RansacWorkBytes(int count) { return 2 * count + 147; }

// ---- estimators ----

// PROSAC over the set: hypothesis h samples among the first min(h + 8, count) pairs, every
// hypothesis restarts the generator, all maxIters run, the best (most inliers, earliest on ties)
// is kept and the set compacted to its inliers. `model` is never written: refit with
// RefineHomography. Returns 0; 1003 when the last hypothesis found no usable sample; -1000 when
// a work block cannot be obtained (also for an empty set or maxIters below 1); -989 when a
// clear fails or the set is unusable. On -1000 and -989 the set is untouched.
int ProsacEstimation(PointPairSet* set, HMatrix* model, const StRansacParams* params);

// RANSAC over all pairs with samples at least ~141 px apart. Writes each improving model into
// `model`, compacts the set by the best inlier mask and sets its count. `work` holds
// RansacWorkBytes(count) bytes (its masks are cleared here). When no hypothesis beats four
// inliers, nothing is kept: count becomes 0 and `model` is left. `iterationsRun` (may be null)
// receives the iterations run. Returns 0; 1003 when a sample selection fails (nothing
// compacted, "Ransac GetSelectionSet failed" on standard output); -989 when a model copy fails
// or an argument is missing.
int RansacEstimation(PointPairSet* set, HMatrix* model, const StRansacParams* params, void* work,
                     int* iterationsRun = nullptr);

// Fits all `count` pairs of the set into `model` (rotation factor 30). Returns 0, also when the
// points are degenerate and `model` keeps its value; -989 for a missing set or model.
int RefineHomography(const PointPairSet* set, HMatrix* model, void* scratch);

// Normalised linear fit of the n pairs: the eigenvector of the smallest eigenvalue of the 9x9
// normal matrix, Jacobi budget 81 x rotationFactor, mapped back and divided by h8. Leaves
// `model` unwritten for degenerate points (a coordinate's total absolute deviation below
// 1.1920929e-7, or n below 1), for a singular model (the unit eigenvector's determinant at most
// 1e-6, as four collinear pairs give), for |h8| below 1e-12 and for a result that is not finite.
// `scratch` holds the solver tables (JacobiScratchBytes(9) = 147 bytes); null uses its own.
void EstimateHomography(const float* points1, const float* points2, int n, HMatrix* model,
                        int rotationFactor, void* scratch);

// One PROSAC hypothesis with index h: selects a sample among the first min(h + 8, count)
// pairs, fits it, writes mask row h (count bytes, 0 or 1) and counts[h]. A failed selection
// leaves both as they were and returns 1003; otherwise 0. `state` is left advanced.
int ProsacHypothesis(const PointPairSet* set, uint64_t* state, int h, int minDistance, unsigned char* mask,
                     uint16_t* counts, void* scratch, float threshold);

// Four (x, y) pairs: 1 when no triple of them is nearly collinear, 0 when degenerate.
int CheckDegenerateSample(const float points[8]);

// Draws four pair indices among the first `range` pairs, at most 100 attempts: distinct, every
// two points1 positions at least `limit` apart (squared, truncated differences), neither point
// set degenerate. True with the indices in `sample`.
bool GetSelectionSet(const PointPairSet* set, uint64_t* state, int range, int limit, int sample[4]);

// ---- building blocks: vector forms and the scalar formulas they reproduce exactly ----
// Sums run in four lanes (pair i in lane i % 4, in pair order) combined as (l0 + l1) + (l2 + l3).

// Means and total absolute deviations of X, Y (points1) and x, y (points2); n above 0.
struct FitMoments {
    float mean[4];
    float dev[4];
};
void ComputeFitMoments(const float* points1, const float* points2, int n, FitMoments* moments);
void ComputeFitMomentsScalar(const float* points1, const float* points2, int n, FitMoments* moments);

// Upper triangle (row-major, stride 9) of the sum over pairs of Lx Lx^T + Ly Ly^T with the
// coordinates normalised as (v - mean) x scale; the lower triangle is left as it was.
void BuildNormalMatrix(const float* points1, const float* points2, int n, const float mean[4],
                       const float scale[4], float M[81]);
void BuildNormalMatrixScalar(const float* points1, const float* points2, int n, const float mean[4],
                             const float scale[4], float M[81]);

// Marks every pair of the set whose squared reprojection error under `model` (h8 taken as 1) is
// at most `threshold`; returns their number and, when errorSum is set, the sum of their errors
// in pair order.
int MarkInliers(const PointPairSet* set, const HMatrix* model, float threshold, unsigned char* mask,
                float* errorSum);
int MarkInliersScalar(const PointPairSet* set, const HMatrix* model, float threshold, unsigned char* mask,
                      float* errorSum);
