/*
 * Matches multi-scale SURF features through a kd-forest and turns the matches into point pairs for
 * a homography fit. FeatureMatcher takes the ratio-tested matches of KnnMatch, converts the
 * positions to pixels and runs RANSAC on them. PointRefine is a separate step on an existing pair
 * set: it either snaps match points to the best patch offset or rescales both arrays, then fits
 * and refits the matrix. Buffers come from the SURF allocator hooks, which must be set before any
 * call here. RANSAC changes the pair count, so the count is read again after it.
 */
#include "registration/surf_point_match.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/log.h"
#include "common/real_to_int.h"
#include "registration/kd_forest.h"
#include "registration/motion_warp.h"
#include "registration/surf_detector.h"

namespace {

constexpr int kKnnRansacIters = 100;
constexpr float kKnnRansacThreshold = 100.0f;
constexpr float kConfidence = 0.9995f;
constexpr int kRefinePatchSide = 11;
// Reach in pixels on either side, so 5 x 5 = 25 offsets are tried.
constexpr int kPatchSearch = 2;

// Halves go up for both signs: 3.5 becomes 4 and -2.5 becomes -2.
int RoundCoord(float v) { return RealToInt(std::floor(static_cast<double>(v) + 0.5)); }

// Both ends of the patch are inclusive: with radius 5 and width 100, x may run from 5 to 94.
bool PatchInside(int x, int y, int radius, int w, int h)
{
    return x - radius >= 0 && y - radius >= 0 && x + radius < w && y + radius < h;
}

// Has no bounds checks, so both centres must have passed PatchInside. One stride serves both
// images.
int64_t PatchSad(const uint8_t* ref, const uint8_t* match, int stride, int rx, int ry, int mx, int my, int radius)
{
    int64_t sad = 0;
    for (int dy = -radius; dy <= radius; ++dy) {
        const uint8_t* a = ref + static_cast<ptrdiff_t>(ry + dy) * stride + rx;
        const uint8_t* b = match + static_cast<ptrdiff_t>(my + dy) * stride + mx;
        for (int dx = -radius; dx <= radius; ++dx) {
            sad += std::abs(int(a[dx]) - int(b[dx]));
        }
    }
    return sad;
}

}  // namespace

int KnnMatch(const int32_t* refDesc, int refCount, const int32_t* queryDesc, int queryCount, float ratio,
             SurfPairMatch* matches)
{
    // An empty side is no error: it gives zero matches, and nothing is allocated.
    if (queryCount <= 0 || refCount <= 0) {
        return 0;
    }
    std::vector<KDNode> nodes(static_cast<size_t>(KDNodeCount(refCount)));
    KDForest forest;
    int ret = BuildKDTreeIndices(refDesc, refCount, &forest, nodes.data(), KDNodeCount(refCount));
    if (ret != 0) {
        return ret;
    }
    auto* results = static_cast<KnnResult*>(g_surfAlloc(sizeof(KnnResult) * queryCount));
    if (results == nullptr) {
        LOGE("GETFEATURE_SURF: malloc failed!");
        ReleaseKDTreeIndices(&forest);
        return -1000;
    }
    ret = KnnSearch(queryDesc, results, queryCount, &forest, refCount, forest.refs);
    int kept = 0;
    const float r2 = ratio * ratio;
    // A failed search skips the loop but still reaches the shared cleanup below.
    for (int q = 0; ret == 0 && q < queryCount; ++q) {
        // Slot 1 holds the nearest neighbour and slot 0 the second. The ratio is squared to suit
        // squared distances: at 0.65 the factor is 0.4225, so with a second distance of 1000 a
        // best of 400 is kept and 450 is dropped. Two equal distances fail for any ratio up to 1.
        if (r2 * static_cast<float>(results[q].distance[0]) > static_cast<float>(results[q].distance[1])) {
            matches[kept++] = SurfPairMatch{q, results[q].index[1], results[q].distance[1]};
        }
    }
    g_surfFree(results);
    ReleaseKDTreeIndices(&forest);
    return ret == 0 ? kept : ret;
}

int FeatureMatcher(const SurfMsOutput* ref, const SurfMsOutput* query, float ratio, PointPairSet* set)
{
    if (ref == nullptr || query == nullptr || set == nullptr || query->count <= 0) {
        return kMotionRefused;
    }
    auto* matches = static_cast<SurfPairMatch*>(g_surfAlloc(sizeof(SurfPairMatch) * query->count));
    if (matches == nullptr) {
        LOGE("GETFEATURE_SURF: malloc failed!");
        return -1000;
    }
    const int kept = KnnMatch(ref->descriptors, ref->count, query->descriptors, query->count, ratio, matches);
    // Covers two cases: a negative value is an error code and is passed on, while 0 to 4 matches
    // are too few and count as a refusal.
    if (kept < 5) {
        g_surfFree(matches);
        return kept < 0 ? kept : kMotionRefused;
    }
    for (int i = 0; i < kept; ++i) {
        const SurfMsPoint& rp = ref->points[matches[i].refIdx];
        const SurfMsPoint& qp = query->points[matches[i].matchIdx];
        // Positions are stored in 1/256 px; 5120 becomes 20.0. Reference points go to points1 and
        // query points to points2, pair by pair.
        set->points1[2 * i] = static_cast<float>(rp.x) / 256.0f;
        set->points1[2 * i + 1] = static_cast<float>(rp.y) / 256.0f;
        set->points2[2 * i] = static_cast<float>(qp.x) / 256.0f;
        set->points2[2 * i + 1] = static_cast<float>(qp.y) / 256.0f;
    }
    g_surfFree(matches);
    set->count = kept;
    void* work = g_surfAlloc(static_cast<size_t>(176) * kept + 224);
    if (work == nullptr) {
        LOGE("GETFEATURE_SURF: malloc failed!");
        return -1000;
    }
    // The fitted matrix is local and dropped on return; callers get the pair set and the status.
    HMatrix model = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    const StRansacParams rp = {kKnnRansacIters, kKnnRansacThreshold, kConfidence, 0};
    const int ret = RansacEstimation(set, &model, &rp, work);
    g_surfFree(work);
    return ret;
}

bool MatchSquarePatch(const uint8_t* ref, const uint8_t* match, int w, int h, int stride, int side, int rx, int ry,
                      int mx, int my, int* dx, int* dy)
{
    // The reference patch does not move during the search, so it is checked once; match patches
    // are checked for each offset.
    if (side < 1 || side % 2 == 0 || !PatchInside(rx, ry, side / 2, w, h)) {
        return false;
    }
    const int radius = side / 2;
    // A negative value means that no offset has fitted yet; real sums are never negative.
    int64_t best = -1;
    for (int oy = -kPatchSearch; oy <= kPatchSearch; ++oy) {
        for (int ox = -kPatchSearch; ox <= kPatchSearch; ++ox) {
            // Near a border only some offsets remain. With side 11 and mx = 4, offsets -2 to 0
            // would start left of column 0, and 1 is the first that fits.
            if (!PatchInside(mx + ox, my + oy, radius, w, h)) {
                continue;
            }
            const int64_t sad = PatchSad(ref, match, stride, rx, ry, mx + ox, my + oy, radius);
            if (best < 0 || sad < best) {
                best = sad;
                *dx = ox;
                *dy = oy;
            }
        }
    }
    return best >= 0;
}

void RefinePointsByPatch(const uint8_t* ref, const uint8_t* match, int w, int h, int stride, PointPairSet* set)
{
    for (int i = 0; i < set->count; ++i) {
        const int mx = RoundCoord(set->points2[2 * i]);
        const int my = RoundCoord(set->points2[2 * i + 1]);
        int dx = 0;
        int dy = 0;
        if (MatchSquarePatch(ref, match, w, h, stride, kRefinePatchSide, RoundCoord(set->points1[2 * i]),
                             RoundCoord(set->points1[2 * i + 1]), mx, my, &dx, &dy)) {
            // A successful match replaces the sub-pixel position with a whole pixel: 40.6 rounds
            // to 41, and an offset of -1 stores 40.0. points1 is rounded for the comparison only
            // and keeps its value.
            set->points2[2 * i] = static_cast<float>(mx + dx);
            set->points2[2 * i + 1] = static_cast<float>(my + dy);
        }
    }
}

int PointRefine(const uint8_t* ref, const uint8_t* match, int w, int h, int stride, PointPairSet* set, float scale,
                float threshold, int refine, int direction, HMatrix* H)
{
    if (refine != 0) {
        RefinePointsByPatch(ref, match, w, h, stride, set);
    } else {
        // Coordinates are interleaved x, y, hence twice the count. Patch refinement skips this
        // scaling because it works directly in the pixels of the planes it is given.
        for (int i = 0; i < 2 * set->count; ++i) {
            set->points1[i] *= scale;
            set->points2[i] *= scale;
        }
    }
    // At least one pair is sized, so an empty set still gets a buffer and it is left to the
    // estimator to report.
    void* work = g_surfAlloc(RansacWorkBytes(std::max(set->count, 1)));
    if (work == nullptr) {
        LOGE("GETFEATURE_SURF: malloc failed!");
        return -1000;
    }
    if (direction != 0) {
        // Swaps the two pointers, not the data, so the fit maps the other way round. From here on
        // there is no early return, because the pointers must be swapped back.
        std::swap(set->points1, set->points2);
    }
    const StRansacParams rp = {kKnnRansacIters, threshold, kConfidence, 0};
    int ret = RansacEstimation(set, H, &rp, work);
    g_surfFree(work);
    // The count now holds the pairs left after RANSAC. At least five are needed for the refit; an
    // estimator failure skips both branches and is returned as it is.
    if (ret == 0 && set->count > 4) {
        ret = RefineHomography(set, H, nullptr);
        if (ret != 0) {
            LOGE("RefineHomography error!");
        }
    } else if (ret == 0) {
        LOGI("GETFEATURE_SURF: not enough keypoints!");
        ret = kMotionRefused;
    }
    if (direction != 0) {
        std::swap(set->points1, set->points2);
    }
    return ret;
}
