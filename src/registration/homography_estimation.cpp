/*
 * Fits a homography that maps points1 onto points2 and separates the pairs that agree with it. The
 * fit normalises both point sets, sums a 9 x 9 normal matrix, takes the eigenvector of its
 * smallest eigenvalue and undoes the normalisation. Both estimators draw four-pair samples, fit
 * them, mark inliers and finally compact the set in place, so set->count changes. The PROSAC form
 * keeps one mask row per hypothesis and leaves the model to a later refit; the RANSAC form swaps
 * two masks and writes the model whenever it improves. Vector and scalar forms share a four-lane
 * summation order.
 */
#include "registration/homography_estimation.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/neon.h"
#include "common/real_to_int.h"
#include "common/securec.h"
#include "registration/jacobi_eigen.h"
#include "registration/mwc_random.h"

namespace {

// Complete samples tried by GetSelectionSet before it gives up; a rejected draw costs one attempt.
constexpr int kSelectionAttempts = 100;
constexpr int kProsacMaxPairs = 65535;           // inlier counts are 16-bit
// A summed absolute deviation below this means that a coordinate is practically constant, and n /
// deviation would blow up as a scale.
constexpr float kDegenerateDeviation = 1.1920929e-7f;
// Smallest |H[8]| by which the fitted matrix may still be divided.
constexpr float kMinH8 = 1e-12f;
constexpr double kMinDeterminant = 1e-6;         // of the unit-norm normalised model
constexpr int kNormalTerms = 45;                 // upper triangle of 9 x 9

// Squared distance of two points1 positions below the limit, from truncated differences.
bool Close(const float* points1, int a, int b, int limit)
{
    // Truncation makes the test slightly coarser than the real distance: with limit 100,
    // differences of 6.9 and 7.9 count as 6 and 7, and 36 + 49 = 85 is close, while 6 and 8 give
    // exactly 100 and are not. The squares need 64 bits because a difference above 46340 overflows
    // an int when squared.
    int64_t dx = RealToInt(points1[2 * a] - points1[2 * b]);
    int64_t dy = RealToInt(points1[2 * a + 1] - points1[2 * b + 1]);
    uint64_t d2 = static_cast<uint64_t>(dx * dx) + static_cast<uint64_t>(dy * dy);
    // The limit is a squared distance; zero or a negative value turns the test off.
    return limit > 0 && d2 < static_cast<uint64_t>(limit);
}

// Copies the four sampled points into one contiguous x, y list, the layout that both
// CheckDegenerateSample and FitHomography read.
void Gather(const float* points, const int sample[4], float out[8])
{
    for (int j = 0; j < 4; ++j) {
        out[2 * j] = points[2 * sample[j]];
        out[2 * j + 1] = points[2 * sample[j] + 1];
    }
}

// Fixed pairwise order of the final sum. Float addition is not associative, so scalar and vector
// forms both have to end here to round alike.
inline float CombineLanes(const float lane[4])
{
    return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

// ---- scalar lane updates, shared by the scalar forms and the vector tails ----

inline void AddCoordinates(const float* p1, const float* p2, int i, float lanes[4][4])
{
    // Pair i belongs to lane i mod 4, the lane a four-wide vector loop would put it in; pair 5
    // goes to lane 1.
    int lane = i & 3;
    lanes[0][lane] += p1[2 * i];
    lanes[1][lane] += p1[2 * i + 1];
    lanes[2][lane] += p2[2 * i];
    lanes[3][lane] += p2[2 * i + 1];
}

// Second pass over the pairs: the means must be final before it starts.
inline void AddDeviations(const float* p1, const float* p2, int i, const float mean[4], float lanes[4][4])
{
    int lane = i & 3;
    lanes[0][lane] += std::fabs(p1[2 * i] - mean[0]);
    lanes[1][lane] += std::fabs(p1[2 * i + 1] - mean[1]);
    lanes[2][lane] += std::fabs(p2[2 * i] - mean[2]);
    lanes[3][lane] += std::fabs(p2[2 * i + 1] - mean[3]);
}

// Adds one pair's share of the normal matrix. With X, Y from points1 and x, y from points2, both
// normalised, a perfect homography h (row-major) satisfies lx . h = 0 and ly . h = 0; these are
// the projection equations multiplied by the denominator, which keeps them linear in h.
inline void AddNormalTerms(const float* p1, const float* p2, int i, const float mean[4], const float scale[4],
                           float lanes[kNormalTerms][4])
{
    float X = (p1[2 * i] - mean[0]) * scale[0];
    float Y = (p1[2 * i + 1] - mean[1]) * scale[1];
    float x = (p2[2 * i] - mean[2]) * scale[2];
    float y = (p2[2 * i + 1] - mean[3]) * scale[3];
    const float lx[9] = {X, Y, 1.0f, 0.0f, 0.0f, 0.0f, -(x * X), -(x * Y), -x};
    const float ly[9] = {0.0f, 0.0f, 0.0f, X, Y, 1.0f, -(y * X), -(y * Y), -y};
    int lane = i & 3;
    int e = 0;
    // The matrix is symmetric, so the upper triangle is enough: 9 + 8 + ... + 1 = 45 terms. The
    // running index e ties this order to the loops of StoreNormalMatrix and BuildNormalMatrix; all
    // three must change together.
    for (int a = 0; a < 9; ++a) {
        for (int b = a; b < 9; ++b) {
            lanes[e++][lane] += lx[a] * lx[b] + ly[a] * ly[b];
        }
    }
}

// Squared distance between the projected points1 position and its points2 partner. The ninth
// coefficient is taken as 1, which holds for models from FitHomography because it divides by H[8].
inline float ReprojectionError(const float* h, float X, float Y, float x, float y)
{
    float w = 1.0f / (h[6] * X + h[7] * Y + 1.0f);
    float ex = w * (h[0] * X + h[1] * Y + h[2]) - x;
    float ey = w * (h[3] * X + h[4] * Y + h[5]) - y;
    return ex * ex + ey * ey;
}

// Lane-wise 1 / d, exactly as the scalar division (not the reciprocal estimate).
inline float32x4_t Reciprocal(float32x4_t d)
{
#if defined(__aarch64__)
    return vdivq_f32(vdupq_n_f32(1.0f), d);
#else
    // 32-bit NEON has no vector division, so the lanes are divided one by one.
    float lanes[4];
    vst1q_f32(lanes, d);
    for (float& v : lanes) {
        v = 1.0f / v;
    }
    return vld1q_f32(lanes);
#endif
}

inline void Tally(float error, float threshold, unsigned char* mask, int* good, float* sum)
{
    // The threshold is compared with a squared distance: 9 accepts an offset of up to 3. A NaN
    // error, possible when the projection denominator is zero, compares false and makes the pair
    // an outlier, so it cannot spoil the sum.
    bool inlier = error <= threshold;
    *mask = inlier ? 1 : 0;
    if (inlier) {
        ++*good;
        *sum += error;
    }
}

// Needs n above zero; FitHomography refuses smaller counts before the moments are computed.
void StoreMeans(int n, float sums[4][4], FitMoments* moments)
{
    float inv = 1.0f / static_cast<float>(n);
    for (int c = 0; c < 4; ++c) {
        moments->mean[c] = CombineLanes(sums[c]) * inv;
    }
}

// Stores plain sums, not averages; FitHomography brings in the division by n when it forms the
// scales.
void StoreDeviations(float devs[4][4], FitMoments* moments)
{
    for (int c = 0; c < 4; ++c) {
        moments->dev[c] = CombineLanes(devs[c]);
    }
}

// Fills the diagonal and the part above it. Entries below the diagonal keep what the caller put
// there, which is zero in FitHomography.
void StoreNormalMatrix(float lanes[kNormalTerms][4], float M[81])
{
    int e = 0;
    for (int a = 0; a < 9; ++a) {
        for (int b = a; b < 9; ++b) {
            M[a * 9 + b] = CombineLanes(lanes[e++]);
        }
    }
}

double Determinant3(const float* A)
{
    // Widened to double before multiplying, since the differences of products could lose their
    // leading digits in float when the matrix is nearly singular.
    const double a[9] = {A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7], A[8]};
    return a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
           a[2] * (a[3] * a[7] - a[4] * a[6]);
}

// Row-major C = A x B. C must not overlap A or B, because it is written while both are still being
// read.
void Multiply3(const float* A, const float* B, float* C)
{
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            C[3 * i + j] = A[3 * i] * B[j] + A[3 * i + 1] * B[3 + j] + A[3 * i + 2] * B[6 + j];
        }
    }
}

// The linear fit; false when the model is left unwritten.
bool FitHomography(const float* points1, const float* points2, int n, HMatrix* model, int rotationFactor,
                   void* scratch)
{
    if (n < 1 || points1 == nullptr || points2 == nullptr || model == nullptr) {
        return false;
    }
    FitMoments moments;
    ComputeFitMoments(points1, points2, n, &moments);
    // A constant coordinate, such as points on a vertical line, cannot be scaled; the model stays
    // untouched.
    for (int c = 0; c < 4; ++c) {
        if (std::fabs(moments.dev[c]) < kDegenerateDeviation) {
            return false;
        }
    }
    // Scales each coordinate to a mean absolute deviation of 1, which keeps the matrix terms
    // comparable in size. For values 0, 2, 4, 6 the mean is 3 and the deviations sum to 3 + 1 + 1
    // + 3 = 8, so the scale is 4 / 8 = 0.5 and the values become -1.5, -0.5, 0.5, 1.5.
    float scale[4];
    for (int c = 0; c < 4; ++c) {
        scale[c] = static_cast<float>(n) / moments.dev[c];
    }

    float M[81] = {};
    BuildNormalMatrix(points1, points2, n, moments.mean, scale, M);
    float W[9];
    float V[81] = {};
    // Start state of the eigenvalue iteration: W holds the diagonal of M and V the identity.
    for (int k = 0; k < 9; ++k) {
        W[k] = M[k * 9 + k];
        V[k * 9 + k] = 1.0f;
    }
    // Stack fallback for callers without a scratch block; the estimators pass their own.
    unsigned char ownScratch[JacobiScratchBytes(9)];
    JacobiPivots pivots = JacobiPivotsIn(scratch != nullptr ? scratch : ownScratch, 9);
    InitJacobiPivots(M, 9, &pivots, 9);
    // The rotation budget is 81 times the factor, capped at INT_MAX so that a large factor cannot
    // overflow.
    int budget = rotationFactor > INT_MAX / 81 ? INT_MAX : 81 * rotationFactor;
    JacobiEigen(M, 9, W, V, 9, &pivots, 9, budget);

    // Descending eigenvalues; the last row of V is the eigenvector of the smallest.
    for (int k = 0; k < 8; ++k) {
        // Selection sort in which an eigenvalue and its row of V move together. Eight passes
        // suffice, as the ninth place is then left with the smallest.
        int best = k;
        for (int j = k + 1; j < 9; ++j) {
            if (W[j] > W[best]) {
                best = j;
            }
        }
        if (best != k) {
            std::swap(W[k], W[best]);
            std::swap_ranges(V + k * 9, V + k * 9 + 9, V + best * 9);
        }
    }

    // The unit vector h that minimises the summed squares of the linear equations, read as a 3 x 3
    // matrix between normalised coordinates.
    const float* H0 = V + 8 * 9;
    // A singular model maps the plane onto a line (four collinear pairs give one): refused like a
    // failed fit. H0 is a unit vector in normalised coordinates, so its determinant needs no scale.
    if (!(std::fabs(Determinant3(H0)) > kMinDeterminant)) {
        return false;
    }
    // T1 takes a points1 position to (value - mean) x scale, and T2inv takes a normalised points2
    // position back to value / scale + mean. H = T2inv x H0 x T1 therefore works on the original
    // coordinates.
    const float T1[9] = {scale[0], 0.0f, -moments.mean[0] * scale[0], 0.0f, scale[1], -moments.mean[1] * scale[1],
                         0.0f, 0.0f, 1.0f};
    const float T2inv[9] = {1.0f / scale[2], 0.0f, moments.mean[2], 0.0f, 1.0f / scale[3], moments.mean[3],
                            0.0f, 0.0f, 1.0f};
    float H0T1[9];
    float H[9];
    Multiply3(H0, T1, H0T1);
    Multiply3(T2inv, H0T1, H);

    // Written as a negated comparison so that a NaN is refused as well.
    if (!(std::fabs(H[8]) >= kMinH8)) {
        return false;
    }
    float r = 1.0f / H[8];
    // Built in a local copy first: a division that overflows leaves the caller's model unchanged
    // instead of half written.
    HMatrix fitted;
    for (int i = 0; i < 9; ++i) {
        fitted.h[i] = H[i] * r;
        if (!std::isfinite(fitted.h[i])) {
            return false;
        }
    }
    *model = fitted;
    return true;
}

// Moves the marked pairs to the front in order; returns their number.
int CompactPairs(PointPairSet* set, const unsigned char* mask)
{
    // set->count is left alone here; the estimators assign the returned number.
    int kept = 0;
    for (int i = 0; i < set->count; ++i) {
        if (mask[i] == 0) {
            continue;
        }
        // kept never exceeds i, so the copy cannot overwrite a pair that has not been read yet. A
        // mask of 0, 1, 1 moves pair 1 to place 0 and pair 2 to place 1 and returns 2.
        if (kept != i) {
            set->points1[2 * kept] = set->points1[2 * i];
            set->points1[2 * kept + 1] = set->points1[2 * i + 1];
            set->points2[2 * kept] = set->points2[2 * i];
            set->points2[2 * kept + 1] = set->points2[2 * i + 1];
        }
        ++kept;
    }
    return kept;
}

// A pool block of `bytes`; sizes beyond an int are refused like any other.
void* PoolBlock(int64_t bytes, const char* tag)
{
    if (bytes > INT_MAX) {
        return nullptr;
    }
    // The lower clamp keeps a very negative size negative; a plain narrowing cast could turn it
    // into a positive one.
    return MallocWithTag(bytes < INT_MIN ? INT_MIN : static_cast<int>(bytes), tag);
}

// Adaptive iteration count for 4-pair models; false when every pair is an inlier (stop now).
bool UpdateIterations(int count, int good, float confidence, int* niters)
{
    // ep is the outlier share and q the inlier share, so q^4 is the chance that four draws are all
    // inliers. With 50 of 100 pairs good, q = 0.5 and denom = 1 - 0.0625 = 0.9375.
    float ep = static_cast<float>(count - good) / static_cast<float>(count);
    ep = std::min(std::max(ep, 0.0f), 1.0f);
    float q = 1.0f - ep;
    float denom = static_cast<float>(1.0 - std::pow(static_cast<double>(q), 4.0));
    if (static_cast<double>(denom) < DBL_MIN) {
        return false;
    }
    // The accepted risk of never drawing an all-inlier sample, held at or above FLT_MIN so that
    // the logarithm stays finite.
    float rest = 1.0f - confidence;
    rest = rest < 0.0f ? 0.0f : (rest > 1.0f ? 1.0f : rest);
    float num = std::log(rest < FLT_MIN ? FLT_MIN : rest);
    float ld = std::log(denom);
    // The count is replaced only if the new one is smaller, tested without dividing. Confidence
    // 0.99 and denom 0.9375 give -4.605 / -0.0645 = 71.4, so 2000 iterations drop to 71. With very
    // few inliers denom rounds to 1, its logarithm is 0 and the count stays.
    if (ld < 0.0f && static_cast<float>(*niters) * -ld > -num) {
        *niters = static_cast<int>(std::trunc(static_cast<double>(num / ld) + 0.5));
    }
    return true;
}

// Null arrays are accepted for an empty set, where no point is read.
bool PointsMissing(const PointPairSet* set)
{
    return set->count > 0 && (set->points1 == nullptr || set->points2 == nullptr);
}

}  // namespace

// ---- building blocks ----

void ComputeFitMomentsScalar(const float* points1, const float* points2, int n, FitMoments* moments)
{
    float sums[4][4] = {};
    float devs[4][4] = {};
    for (int i = 0; i < n; ++i) {
        AddCoordinates(points1, points2, i, sums);
    }
    StoreMeans(n, sums, moments);
    for (int i = 0; i < n; ++i) {
        AddDeviations(points1, points2, i, moments->mean, devs);
    }
    StoreDeviations(devs, moments);
}

// Vector form of the two passes. Pairs beyond the last full group of four go through the scalar
// helpers into the same lanes: with n = 10 the loop covers 0 to 7, and pairs 8 and 9 join lanes 0
// and 1.
void ComputeFitMoments(const float* points1, const float* points2, int n, FitMoments* moments)
{
    float sums[4][4] = {};
    float devs[4][4] = {};
    const int n4 = n & ~3;
    float32x4_t acc[4] = {vdupq_n_f32(0.0f), vdupq_n_f32(0.0f), vdupq_n_f32(0.0f), vdupq_n_f32(0.0f)};
    for (int i = 0; i < n4; i += 4) {
        float32x4x2_t a = vld2q_f32(points1 + 2 * i);
        float32x4x2_t b = vld2q_f32(points2 + 2 * i);
        acc[0] = vaddq_f32(acc[0], a.val[0]);
        acc[1] = vaddq_f32(acc[1], a.val[1]);
        acc[2] = vaddq_f32(acc[2], b.val[0]);
        acc[3] = vaddq_f32(acc[3], b.val[1]);
    }
    // The accumulators must be stored before the tail runs, because the tail adds to these lanes.
    for (int c = 0; c < 4; ++c) {
        vst1q_f32(sums[c], acc[c]);
    }
    for (int i = n4; i < n; ++i) {
        AddCoordinates(points1, points2, i, sums);
    }
    StoreMeans(n, sums, moments);

    float32x4_t mean[4];
    for (int c = 0; c < 4; ++c) {
        mean[c] = vdupq_n_f32(moments->mean[c]);
        acc[c] = vdupq_n_f32(0.0f);
    }
    for (int i = 0; i < n4; i += 4) {
        float32x4x2_t a = vld2q_f32(points1 + 2 * i);
        float32x4x2_t b = vld2q_f32(points2 + 2 * i);
        acc[0] = vaddq_f32(acc[0], vabsq_f32(vsubq_f32(a.val[0], mean[0])));
        acc[1] = vaddq_f32(acc[1], vabsq_f32(vsubq_f32(a.val[1], mean[1])));
        acc[2] = vaddq_f32(acc[2], vabsq_f32(vsubq_f32(b.val[0], mean[2])));
        acc[3] = vaddq_f32(acc[3], vabsq_f32(vsubq_f32(b.val[1], mean[3])));
    }
    for (int c = 0; c < 4; ++c) {
        vst1q_f32(devs[c], acc[c]);
    }
    for (int i = n4; i < n; ++i) {
        AddDeviations(points1, points2, i, moments->mean, devs);
    }
    StoreDeviations(devs, moments);
}

// Plain form of BuildNormalMatrix; mean and scale must come from the same points, otherwise the
// normalisation does not centre them.
void BuildNormalMatrixScalar(const float* points1, const float* points2, int n, const float mean[4],
                             const float scale[4], float M[81])
{
    float lanes[kNormalTerms][4] = {};
    for (int i = 0; i < n; ++i) {
        AddNormalTerms(points1, points2, i, mean, scale, lanes);
    }
    StoreNormalMatrix(lanes, M);
}

void BuildNormalMatrix(const float* points1, const float* points2, int n, const float mean[4],
                       const float scale[4], float M[81])
{
    // Needs no initial value: the stores after the vector loop fill every lane before the tail
    // adds to it.
    float lanes[kNormalTerms][4];
    float32x4_t acc[kNormalTerms];
    for (int e = 0; e < kNormalTerms; ++e) {
        acc[e] = vdupq_n_f32(0.0f);
    }
    const float32x4_t zero = vdupq_n_f32(0.0f);
    const float32x4_t one = vdupq_n_f32(1.0f);
    const int n4 = n & ~3;
    for (int i = 0; i < n4; i += 4) {
        float32x4x2_t a = vld2q_f32(points1 + 2 * i);
        float32x4x2_t b = vld2q_f32(points2 + 2 * i);
        float32x4_t X = vmulq_f32(vsubq_f32(a.val[0], vdupq_n_f32(mean[0])), vdupq_n_f32(scale[0]));
        float32x4_t Y = vmulq_f32(vsubq_f32(a.val[1], vdupq_n_f32(mean[1])), vdupq_n_f32(scale[1]));
        float32x4_t x = vmulq_f32(vsubq_f32(b.val[0], vdupq_n_f32(mean[2])), vdupq_n_f32(scale[2]));
        float32x4_t y = vmulq_f32(vsubq_f32(b.val[1], vdupq_n_f32(mean[3])), vdupq_n_f32(scale[3]));
        const float32x4_t lx[9] = {X, Y, one, zero, zero, zero, vnegq_f32(vmulq_f32(x, X)),
                                   vnegq_f32(vmulq_f32(x, Y)), vnegq_f32(x)};
        const float32x4_t ly[9] = {zero, zero, zero, X, Y, one, vnegq_f32(vmulq_f32(y, X)),
                                   vnegq_f32(vmulq_f32(y, Y)), vnegq_f32(y)};
        int e = 0;
        for (int r = 0; r < 9; ++r) {
            for (int c = r; c < 9; ++c) {
                // Products are summed per pair first and then added to the lane, the same grouping
                // as in AddNormalTerms.
                acc[e] = vaddq_f32(acc[e], vaddq_f32(vmulq_f32(lx[r], lx[c]), vmulq_f32(ly[r], ly[c])));
                ++e;
            }
        }
    }
    for (int e = 0; e < kNormalTerms; ++e) {
        vst1q_f32(lanes[e], acc[e]);
    }
    for (int i = n4; i < n; ++i) {
        AddNormalTerms(points1, points2, i, mean, scale, lanes);
    }
    StoreNormalMatrix(lanes, M);
}

// Writes one mask byte, 0 or 1, for each pair and returns the number of ones. The error sum covers
// inliers only, and a null errorSum skips its output.
int MarkInliersScalar(const PointPairSet* set, const HMatrix* model, float threshold, unsigned char* mask,
                      float* errorSum)
{
    int good = 0;
    float sum = 0.0f;
    for (int i = 0; i < set->count; ++i) {
        float error = ReprojectionError(model->h, set->points1[2 * i], set->points1[2 * i + 1],
                                        set->points2[2 * i], set->points2[2 * i + 1]);
        Tally(error, threshold, mask + i, &good, &sum);
    }
    if (errorSum != nullptr) {
        *errorSum = sum;
    }
    return good;
}

int MarkInliers(const PointPairSet* set, const HMatrix* model, float threshold, unsigned char* mask,
                float* errorSum)
{
    const float* h = model->h;
    const float32x4_t one = vdupq_n_f32(1.0f);
    const float32x4_t h0 = vdupq_n_f32(h[0]), h1 = vdupq_n_f32(h[1]), h2 = vdupq_n_f32(h[2]);
    const float32x4_t h3 = vdupq_n_f32(h[3]), h4 = vdupq_n_f32(h[4]), h5 = vdupq_n_f32(h[5]);
    const float32x4_t h6 = vdupq_n_f32(h[6]), h7 = vdupq_n_f32(h[7]);
    const int count = set->count;
    // A negative count gives no vector rounds, and the tail loop then does nothing either.
    const int n4 = count > 0 ? (count & ~3) : 0;
    int good = 0;
    float sum = 0.0f;
    float errors[4];
    for (int i = 0; i < n4; i += 4) {
        float32x4x2_t a = vld2q_f32(set->points1 + 2 * i);
        float32x4x2_t b = vld2q_f32(set->points2 + 2 * i);
        float32x4_t X = a.val[0], Y = a.val[1];
        float32x4_t w = Reciprocal(vaddq_f32(vaddq_f32(vmulq_f32(h6, X), vmulq_f32(h7, Y)), one));
        float32x4_t u = vaddq_f32(vaddq_f32(vmulq_f32(h0, X), vmulq_f32(h1, Y)), h2);
        float32x4_t v = vaddq_f32(vaddq_f32(vmulq_f32(h3, X), vmulq_f32(h4, Y)), h5);
        float32x4_t ex = vsubq_f32(vmulq_f32(w, u), b.val[0]);
        float32x4_t ey = vsubq_f32(vmulq_f32(w, v), b.val[1]);
        vst1q_f32(errors, vaddq_f32(vmulq_f32(ex, ex), vmulq_f32(ey, ey)));
        // Errors are tallied one at a time in pair order, so the float sum grows in the same
        // sequence as in the scalar form.
        for (int j = 0; j < 4; ++j) {
            Tally(errors[j], threshold, mask + i + j, &good, &sum);
        }
    }
    for (int i = n4; i < count; ++i) {
        float error = ReprojectionError(h, set->points1[2 * i], set->points1[2 * i + 1], set->points2[2 * i],
                                        set->points2[2 * i + 1]);
        Tally(error, threshold, mask + i, &good, &sum);
    }
    if (errorSum != nullptr) {
        *errorSum = sum;
    }
    return good;
}

// ---- sample selection and the fit ----

int CheckDegenerateSample(const float points[8])
{
    static const int kTriples[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
    // Four points define a homography only if no three lie on a line, so each of the four triples
    // is tested.
    for (const auto& triple : kTriples) {
        const float* pa = points + 2 * triple[0];
        const float* pb = points + 2 * triple[1];
        const float* pv = points + 2 * triple[2];
        double dx = RealToInt(pb[0] - pv[0]);
        double dy = RealToInt(pb[1] - pv[1]);
        double ex = RealToInt(pa[0] - pv[0]);
        double ey = RealToInt(pa[1] - pv[1]);
        // The cross product is twice the triangle's area. With the third point at (0, 0) and the
        // others at (10, 0) and (20, 1), cross is 10 and spread 31, and 3.1 < 10 passes; moving
        // (20, 1) to (20, 0) makes cross 0 and the sample is refused. Coinciding points give 0 >=
        // 0 and are refused too.
        double cross = std::fabs(ex * dy - ey * dx);
        double spread = std::fabs(dx) + std::fabs(dy) + std::fabs(ex) + std::fabs(ey);
        if (0.1 * spread >= cross) {
            return 0;
        }
    }
    return 1;
}

// Draws four pair indices that are distinct, far enough apart in points1 and not degenerate in
// either image. The indices come from the first `range` pairs, so range must not exceed the set's
// count. `sample` is written only on success.
bool GetSelectionSet(const PointPairSet* set, uint64_t* state, int range, int limit, int sample[4])
{
    if (range < 1) {
        return false;
    }
    const float* p1 = set->points1;
    const uint32_t u = static_cast<uint32_t>(range);
    auto close = [p1, limit](int a, int b) { return Close(p1, a, b, limit); };
    for (int attempt = 0; attempt < kSelectionAttempts; ++attempt) {
        int i0 = static_cast<int>(MwcDraw(state, u));
        int i1 = static_cast<int>(MwcDraw(state, u));
        // A bad index drops the whole sample. The generator is not rewound, so the next attempt
        // continues with fresh numbers; changing the order or number of draws changes all later
        // samples.
        if (i1 == i0 || close(i0, i1)) {
            continue;
        }
        int i2 = static_cast<int>(MwcDraw(state, u));
        if (i2 == i0 || close(i0, i2) || i2 == i1 || close(i1, i2)) {
            continue;
        }
        int i3 = static_cast<int>(MwcDraw(state, u));
        if (i3 == i0 || close(i0, i3) || i3 == i1 || close(i1, i3) || i3 == i2 || close(i2, i3)) {
            continue;
        }
        const int drawn[4] = {i0, i1, i2, i3};
        float quad[8];
        Gather(set->points1, drawn, quad);
        if (!CheckDegenerateSample(quad)) {
            continue;
        }
        // Points well spread in one image can still be nearly collinear in the other, so the
        // second image gets its own test.
        Gather(set->points2, drawn, quad);
        if (!CheckDegenerateSample(quad)) {
            continue;
        }
        std::copy(drawn, drawn + 4, sample);
        return true;
    }
    return false;
}

// Drops the success flag: after a refused fit the model simply keeps its earlier contents.
void EstimateHomography(const float* points1, const float* points2, int n, HMatrix* model, int rotationFactor,
                        void* scratch)
{
    (void)FitHomography(points1, points2, n, model, rotationFactor, scratch);
}

// Least-squares refit over the whole set, normally run after an estimator has compacted it. A zero
// result means the arguments were present; a refused fit also returns 0 with the model unchanged.
int RefineHomography(const PointPairSet* set, HMatrix* model, void* scratch)
{
    if (set == nullptr || model == nullptr) {
        LOGE("invalid input");
        return -989;
    }
    EstimateHomography(set->points1, set->points2, set->count, model, kRefineRotationFactor, scratch);
    return 0;
}

// ---- estimators ----

int ProsacHypothesis(const PointPairSet* set, uint64_t* state, int h, int minDistance, unsigned char* mask,
                     uint16_t* counts, void* scratch, float threshold)
{
    const int count = set->count;
    // The sampling window grows with the hypothesis number: h = 0 draws among the first 8 pairs, h
    // = 20 among 28, capped at the count. Early hypotheses thus favour the front of the list. The
    // sum is taken in 64 bits so that h + 8 cannot overflow.
    const int range = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(h) + 8, count));
    int sample[4];
    if (!GetSelectionSet(set, state, range, minDistance, sample)) {
        return 1003;
    }
    float s1[8];
    float s2[8];
    Gather(set->points1, sample, s1);
    Gather(set->points2, sample, s2);
    HMatrix model;
    if (!FitHomography(s1, s2, 4, &model, kSampleRotationFactor, scratch)) {
        return 0;  // nothing fitted: the hypothesis scores zero
    }
    // Row h of the iterations x count mask, with the offset computed in size_t because the product
    // may exceed an int.
    unsigned char* row = mask + static_cast<size_t>(h) * static_cast<size_t>(count);
    counts[h] = static_cast<uint16_t>(MarkInliers(set, &model, threshold, row, nullptr));
    return 0;
}

// Scores params->maxIters hypotheses without early exit, then keeps the inliers of the best one.
int ProsacEstimation(PointPairSet* set, HMatrix* model, const StRansacParams* params)
{
    (void)model;  // the caller refits on the kept pairs
    if (set == nullptr || params == nullptr || PointsMissing(set) || set->count > kProsacMaxPairs) {
        LOGE("invalid input");
        return -989;
    }
    const int count = set->count;
    const int iters = params->maxIters;
    const int64_t maskBytes = static_cast<int64_t>(iters) * count;
    const int64_t countBytes = static_cast<int64_t>(iters) * static_cast<int64_t>(sizeof(uint16_t));
    auto* mask = static_cast<unsigned char*>(PoolBlock(maskBytes, "ProsacEstimation"));
    auto* counts = static_cast<uint16_t*>(PoolBlock(countBytes, "ProsacEstimation"));
    void* scratch = PoolBlock(kProsacScratchBytes, "ProsacEstimation");
    auto release = [&]() {
        FreeWithTag(mask, "ProsacEstimation");
        FreeWithTag(counts, "ProsacEstimation");
        FreeWithTag(scratch, "ProsacEstimation");
    };
    if (mask == nullptr || counts == nullptr || scratch == nullptr) {
        LOGE("malloc memory error");
        release();
        return -1000;
    }
    // Clearing is required: a hypothesis without a sample or a fit writes neither its row nor its
    // count, and must read as zero inliers.
    if (memset_s(mask, maskBytes, 0, maskBytes) != EOK || memset_s(counts, countBytes, 0, countBytes) != EOK ||
        memset_s(scratch, kProsacScratchBytes, 0, kProsacScratchBytes) != EOK) {
        LOGE("memset_s error!");
        release();
        return -989;
    }

    int result = 0;
    for (int h = 0; h < iters; ++h) {
        // Restarting the generator makes a hypothesis depend on h and the set alone, not on the
        // draws of earlier ones.
        uint64_t state = kMwcSeed;
        result = ProsacHypothesis(set, &state, h, params->minDistance, mask, counts, scratch, params->threshold);
    }
    int bestH = 0;
    // The strict comparison lets the earliest hypothesis win a tie.
    for (int h = 1; h < iters; ++h) {
        if (counts[h] > counts[bestH]) {
            bestH = h;
        }
    }
    LOGI("fin iter:%d, maxGoodCount:%d\n", bestH, counts[bestH]);
    // Must come before release(), since the winning row lives in the mask block.
    set->count = CompactPairs(set, mask + static_cast<size_t>(bestH) * static_cast<size_t>(count));
    release();
    return result;
}

int RansacEstimation(PointPairSet* set, HMatrix* model, const StRansacParams* params, void* work, int* iterationsRun)
{
    if (iterationsRun != nullptr) {
        *iterationsRun = 0;
    }
    if (set == nullptr || model == nullptr || params == nullptr || work == nullptr || PointsMissing(set)) {
        LOGE("invalid input");
        return -989;
    }
    const int count = set->count;
    const size_t maskBytes = count > 0 ? static_cast<size_t>(count) : 0;
    // The work block holds the best mask, the current mask and the eigenvalue scratch in that
    // order, so the caller must provide 2 x count bytes plus the scratch size.
    unsigned char* best = static_cast<unsigned char*>(work);
    unsigned char* current = best + maskBytes;
    void* scratch = best + 2 * maskBytes;
    if (maskBytes > 0 && memset_s(best, 2 * maskBytes, 0, 2 * maskBytes) != EOK) {
        return -989;
    }

    // A four-pair model fits its own sample, so four inliers prove nothing. As an error sum is not
    // negative, it cannot beat the initial 0 on a tie, and the first accepted model needs at least
    // five inliers.
    int bestCount = 4;
    float bestError = 0.0f;
    int niters = params->maxIters;
    // Seeded once per call, so results repeat for equal input while successive iterations see
    // different draws.
    uint64_t state = kMwcSeed;
    int iter = 0;
    while (iter < niters) {
        int sample[4];
        // On this exit the set is not compacted, though the model may already hold an earlier
        // improvement.
        if (!GetSelectionSet(set, &state, count, kRansacCloseLimit, sample)) {
            std::fputs("Ransac GetSelectionSet failed\n", stdout);
            if (iterationsRun != nullptr) {
                *iterationsRun = iter;
            }
            return 1003;
        }
        float s1[8];
        float s2[8];
        Gather(set->points1, sample, s1);
        Gather(set->points2, sample, s2);
        HMatrix local;
        // A refused fit leaves good at 0, below bestCount, so the stale mask and the unset local
        // model are not used.
        int good = 0;
        float error = 0.0f;
        if (FitHomography(s1, s2, 4, &local, kSampleRotationFactor, scratch)) {
            good = MarkInliers(set, &local, params->threshold, current, &error);
        }
        ++iter;
        if (good > bestCount || (good == bestCount && error < bestError)) {
            if (memcpy_s(model, sizeof(HMatrix), &local, sizeof(HMatrix)) != EOK) {
                if (iterationsRun != nullptr) {
                    *iterationsRun = iter;
                }
                return -989;
            }
            // Swapping pointers keeps the winning mask without copying. The old one needs no
            // clearing, because MarkInliers rewrites all its entries.
            std::swap(current, best);
            bestCount = good;
            bestError = error;
            // Called only after an improvement, since the needed number of iterations depends on
            // the best inlier share.
            if (!UpdateIterations(count, good, params->confidence, &niters)) {
                break;  // every pair is an inlier
            }
        }
    }
    if (iterationsRun != nullptr) {
        *iterationsRun = iter;
    }
    // Never improved: the best mask is still the cleared first one and nothing is kept.
    set->count = CompactPairs(set, best);
    return 0;
}
