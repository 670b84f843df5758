#include "registration/surf_registration.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "common/real_to_int.h"
#include "common/securec.h"
#include "registration/kd_forest.h"
#include "registration/surf_block_match.h"
#include "registration/surf_detector.h"
#include "resample/resample.h"
#include "resample/scale_blocks.h"

namespace {

constexpr int kFullResolutionBelow = 400;  // a side below this disables down-sampling
constexpr int kMinPoints = 4;
constexpr int kBlockRansacIters = 150;
constexpr int kKnnRansacIters = 100;
constexpr float kConfidence = 0.9995f;

// Feature storage of one image, from the SURF hooks.
bool NewSet(SurfFeatureSet* set)
{
    *set = SurfFeatureSet{};
    set->points = static_cast<int32_t*>(g_surfAlloc(sizeof(int32_t) * 3 * kSurfMaxPoints));
    set->descriptors = static_cast<int32_t*>(g_surfAlloc(sizeof(int32_t) * kSurfDescLen * kSurfMaxPoints));
    return set->points != nullptr && set->descriptors != nullptr;
}

void FreeSet(SurfFeatureSet* set)
{
    if (set->points != nullptr) {
        g_surfFree(set->points);
    }
    if (set->descriptors != nullptr) {
        g_surfFree(set->descriptors);
    }
    set->points = nullptr;
    set->descriptors = nullptr;
}

// The reference luma reduced by r into a dense plane of (w / r) x (h / r); r = 1 copies.
void DownSampleReference(const uint8_t* src, uint8_t* dst, int w, int h, int stride, int r)
{
    switch (r) {
    case 1:
        for (int y = 0; y < h; ++y) {
            std::memcpy(dst + static_cast<size_t>(y) * w, src + static_cast<size_t>(y) * stride, w);
        }
        break;
    case 4: MeanDownSampleX16U8(src, dst, w, h, stride, w / 4); break;
    case 6: MeanDownSampleX36U8(src, dst, w, h, stride, w / 6); break;
    case 8: MeanDownSampleX64U8(src, dst, w, h, stride, w / 8); break;
    default: MeanDownSampleX4U8(src, dst, w, h, stride, w / 2); break;
    }
}

void DownSampleMatch(const uint8_t* src, uint8_t* dst, int w, int h, int stride, int r)
{
    if (r == 1) {
        DownSampleReference(src, dst, w, h, stride, 1);
        return;
    }
    MeanDownSampleByRatioU8(src, dst, w, h, stride, r);
}

// Ratios whose means exist; any other gives the 2 x 2 mean.
int EffectiveRatio(int ratio, int w, int h)
{
    if (w < kFullResolutionBelow || h < kFullResolutionBelow) {
        return 1;
    }
    ratio = ratio == 0 ? 4 : ratio;
    return (ratio == 4 || ratio == 6 || ratio == 8) ? ratio : 2;
}

int DetectReduced(const uint8_t* plane, int w, int h, SurfFeatureSet* set)
{
    SurfImage image = {w, h, plane};
    SurfContext ctx;
    return SurfDetectAndDescribe(&image, set, &ctx);
}

int FeatureMatcherBlock(const SurfFeatureSet* refSet, const SurfFeatureSet* matchSet, int r, int w, int h,
                        const SurfParams* params, int direction, PointPairSet* pairs, HMatrix* H)
{
    const int a = (w / r) / 32;
    const int b = ((h / r) / 32) & ~1;
    auto* list = static_cast<SurfMatchList*>(g_surfAlloc(sizeof(SurfMatchList)));
    auto* matches = static_cast<SurfPairMatch*>(g_surfAlloc(sizeof(SurfPairMatch) * kSurfMaxMatches));
    if (list == nullptr || matches == nullptr) {
        LOGE("GETFEATURE_SURF: malloc failed!");
        g_surfFree(list);
        g_surfFree(matches);
        return -1000;
    }
    list->count = 0;
    const float ratio = kSurfMatchRatio;
    int ret = MatchFeaturesByBlocks(matchSet, refSet, list, &ratio, a, b);
    const int n = ret == 0 ? list->count : 0;
    if (ret == 0 && n <= kMinPoints) {
        LOGI("registration_surf ivp: too few match pairs found by KNN search, %d\n", n);
        ret = kMotionRefused;
    }
    const float scale = static_cast<float>(r) / 64.0f;
    for (int i = 0; ret == 0 && i < n; ++i) {
        const int32_t* rp = refSet->points + 3 * list->refIdx[i];
        const int32_t* mp = matchSet->points + 3 * list->matchIdx[i];
        pairs->points1[2 * i] = static_cast<float>(rp[0]) * scale;
        pairs->points1[2 * i + 1] = static_cast<float>(rp[1]) * scale;
        pairs->points2[2 * i] = static_cast<float>(mp[0]) * scale;
        pairs->points2[2 * i + 1] = static_cast<float>(mp[1]) * scale;
        matches[i] = SurfPairMatch{list->matchIdx[i], list->refIdx[i], list->distance[i]};
    }
    pairs->count = n;
    g_surfFree(list);
    if (ret != 0 || params->ransacOn == 0) {
        g_surfFree(matches);
        return ret;
    }
    const int kept = FilterDuplicateMatches(pairs, matches);
    g_surfFree(matches);
    if (kept < 5) {
        LOGI("registration_surf ivp:few match pairs after 1st NN and 2nd NN filtering, %d\n", kept);
        return kMotionRefused;
    }
    LOGI("registration_surf ivp: before ransac match_point_num = %d\n", kept);
    if (direction != 0) {
        std::swap(pairs->points1, pairs->points2);
    }
    void* work = g_surfAlloc(RansacWorkBytes(kept));
    if (work == nullptr) {
        LOGE("GETFEATURE_SURF: malloc failed!");
        return -1000;
    }
    const StRansacParams rp = {kBlockRansacIters, static_cast<float>(params->ransacThreshold), kConfidence, 0};
    ret = RansacEstimation(pairs, H, &rp, work);
    g_surfFree(work);
    if (direction != 0) {
        std::swap(pairs->points1, pairs->points2);
    }
    if (ret != 0) {
        LOGI("registration_surf ivp: RansacEstimation return %d\n", ret);
        return ret;
    }
    LOGI("registration_surf ivp: after ransac match_point_num = %d\n", pairs->count);
    if (pairs->count < params->minInliers || pairs->count < 4) {
        LOGI("registration_surf ivp: few match pairs after 1st NN and 2nd NN filtering, %d\n", pairs->count);
        return kMotionRefused;
    }
    if (direction != 0) {
        std::swap(pairs->points1, pairs->points2);
    }
    ret = RefineHomography(pairs, H, nullptr);
    if (direction != 0) {
        std::swap(pairs->points1, pairs->points2);
    }
    if (ret != 0) {
        LOGE("RefineHomography error\n");
    }
    return ret;
}

int GetFeatureSurfIvp(SurfRegRequest* req, const SurfParams* params, HMatrix* H)
{
    const int w = req->width;
    const int h = req->height;
    const int r = EffectiveRatio(req->ratio, w, h);
    LOGI("[GETFEATURE_SURF_IVP], input downscale ratio %d\n", r);
    const size_t reduced = static_cast<size_t>(w / r) * (h / r);
    auto* plane = static_cast<uint8_t*>(g_surfAlloc(std::max<size_t>(reduced, 1)));
    SurfFeatureSet refSet;
    SurfFeatureSet matchSet;
    const bool sets = NewSet(&refSet) & NewSet(&matchSet);
    int ret = 0;
    if (plane == nullptr || !sets) {
        LOGE("GETFEATURE_SURF: malloc failed!");
        ret = -1000;
    }
    if (ret == 0) {
        DownSampleReference(req->ref.plane[0], plane, w, h, req->stride, r);
        ret = DetectReduced(plane, w / r, h / r, &refSet);
        req->refCount = refSet.count;
        if (ret == 0 && refSet.count <= kMinPoints) {
            LOGI("GETFEATURE_SURF: wrong input image for first frame!\n");
            ret = kMotionRefused;
        } else if (ret == 0) {
            printf("   [GETFEATURE_SURF_IVP], surf feature num of REF: %d\n", refSet.count);
        }
    }
    if (ret == 0 && req->storedFeatures != nullptr) {
        SurfFeatureSet stored;
        SurfStoredFeatureView(req->storedFeatures, &stored);
        std::vector<float> a(2 * kSurfMaxPoints);
        std::vector<float> b(2 * kSurfMaxPoints);
        PointPairSet pairs = {a.data(), b.data(), 0};
        HMatrix scratchH = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
        const int matched = FeatureMatcherBlock(&stored, &refSet, r, w, h, params, 0, &pairs, &scratchH);
        LOGI("detect points num :%d\n", pairs.count);
        if (matched == 0 && pairs.count > kMonotoneScenePairs) {
            LOGI("GETFEATURE_SURF: detect monobase scene!\n");
            ret = kMotionRefused;
        }
    }
    int32_t refCum[256];
    if (ret == 0 && req->histMatch != 0) {
        CumulativeHistogram(plane, static_cast<int>(reduced), refCum);
    }
    if (ret == 0) {
        DownSampleMatch(req->match.plane[0], plane, w, h, req->stride, r);
        if (req->histMatch != 0) {
            int32_t matchCum[256];
            uint8_t table[256];
            CumulativeHistogram(plane, static_cast<int>(reduced), matchCum);
            HistogramMatchTable(matchCum, refCum, table);
            for (size_t i = 0; i < reduced; ++i) {
                plane[i] = table[plane[i]];
            }
        }
        ret = DetectReduced(plane, w / r, h / r, &matchSet);
        req->matchCount = matchSet.count;
        LOGI("   [GETFEATURE_SURF_IVP], surf feature num of MATCH: %d\n", matchSet.count);
        if (ret == 0 && matchSet.count <= kMinPoints) {
            LOGI("GETFEATURE_SURF: not enough keypoints!\n");
            ret = kMotionRefused;
        }
    }
    if (ret == 0) {
        ret = FeatureMatcherBlock(&refSet, &matchSet, r, w, h, params, req->direction, req->pairs, H);
    }
    FreeSet(&refSet);
    FreeSet(&matchSet);
    if (plane != nullptr) {
        g_surfFree(plane);
    }
    return ret;
}

}  // namespace

int FilterDuplicateMatches(PointPairSet* set, SurfPairMatch* matches)
{
    const int n = set->count;
    std::vector<char> marked(static_cast<size_t>(std::max(n, 0)), 0);
    int kept = 0;
    const float r2 = kSurfMatchRatio * kSurfMatchRatio;
    for (int i = 0; i < n; ++i) {
        if (marked[i] != 0) {
            continue;
        }
        const float rx = set->points1[2 * i];
        const float ry = set->points1[2 * i + 1];
        int best = i;
        int32_t second = kSurfFarDistance;
        for (int j = i + 1; j < n; ++j) {
            if (marked[j] != 0 || set->points1[2 * j] != rx || set->points1[2 * j + 1] != ry) {
                continue;
            }
            marked[j] = 1;
            if (matches[j].distance < matches[best].distance) {
                second = std::min(second, matches[best].distance);
                best = j;
            } else {
                second = std::min(second, matches[j].distance);
            }
        }
        if (!(r2 * static_cast<float>(second) > static_cast<float>(matches[best].distance))) {
            continue;
        }
        set->points1[2 * kept] = set->points1[2 * best];
        set->points1[2 * kept + 1] = set->points1[2 * best + 1];
        set->points2[2 * kept] = set->points2[2 * best];
        set->points2[2 * kept + 1] = set->points2[2 * best + 1];
        matches[kept] = matches[best];
        ++kept;
    }
    set->count = kept;
    return kept;
}

int KnnMatch(const int32_t* refDesc, int refCount, const int32_t* queryDesc, int queryCount, float ratio,
             SurfPairMatch* matches)
{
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
    for (int q = 0; ret == 0 && q < queryCount; ++q) {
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
    if (kept < 5) {
        g_surfFree(matches);
        return kept < 0 ? kept : kMotionRefused;
    }
    for (int i = 0; i < kept; ++i) {
        const SurfMsPoint& rp = ref->points[matches[i].refIdx];
        const SurfMsPoint& qp = query->points[matches[i].matchIdx];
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
    HMatrix model = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    const StRansacParams rp = {kKnnRansacIters, 100.0f, kConfidence, 0};
    const int ret = RansacEstimation(set, &model, &rp, work);
    g_surfFree(work);
    return ret;
}

int RegistrationSurf(SurfRegRequest* req)
{
    if (req == nullptr || req->ref.plane[0] == nullptr || req->match.plane[0] == nullptr || req->pairs == nullptr ||
        req->H == nullptr || req->width <= 0 || req->height <= 0 || req->stride < req->width) {
        LOGE("memset_s failed\n");
        return -989;
    }
    g_surfAlloc = std::malloc;
    g_surfFree = std::free;
    const SurfParams params = req->params != nullptr ? *req->params : kSurfDefaultParams;
    HMatrix H = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    req->pairs->count = 0;
    int ret = GetFeatureSurfIvp(req, &params, &H);
    if (ret != 0) {
        return ret;
    }
    if (memcpy_s(req->H, sizeof(HMatrix), &H, sizeof(HMatrix)) != 0) {
        return -989;
    }
    MotionArea area = {};
    ret = MotionEstimation(&H, req->width, req->height, &area);
    if (ret != 0) {
        return ret;
    }
    if (req->area != nullptr) {
        *req->area = area;
    }
    if (req->dst != nullptr) {
        ret = req->chromaFormat == 2
                  ? AffineTransformYuV420(&req->match, req->dst, &H, &area, req->width, req->height, req->stride)
                  : AffineTransformYuV420Sp(&req->match, req->dst, &H, &area, req->width, req->height, req->stride);
    }
    return ret;
}

int64_t SurfRefBlockBytes(int w, int h, int r)
{
    r = r <= 0 ? 4 : r;
    const int64_t inner = ((int64_t{w} * h) / (int64_t{r} * r) + 935503) & ~int64_t{15};
    return (inner + int64_t{100} * w + 31) & ~int64_t{15};
}

int64_t SurfScratchBytes(int w, int h, int r)
{
    r = r <= 0 ? 4 : r;
    const int64_t rw = w / r;
    const int64_t rh = h / r;
    return ((rw * 68 + 68) * (rh + 1) + 2 * rw * rh + 524951) & ~int64_t{15};
}

void SurfMsParamsForSize(int size, SurfMsParams* params, float* ratio)
{
    const struct {
        int limit;
        float threshold;
        float ratio;
    } table[] = {{1600, 50.0f, 0.65f}, {3200, 250.0f, 0.45f}, {204800, 250.0f, 0.40f}};
    for (const auto& row : table) {
        if (size <= row.limit) {
            params->threshold = row.threshold;
            *ratio = row.ratio;
            break;
        }
    }
    params->octaves = 1;
    params->layers = 2;
    params->grid = 20;
}

void CumulativeHistogram(const uint8_t* plane, int count, int32_t cumulative[256])
{
    std::fill(cumulative, cumulative + 256, 0);
    for (int i = 0; i < count; ++i) {
        ++cumulative[plane[i]];
    }
    for (int v = 1; v < 256; ++v) {
        cumulative[v] += cumulative[v - 1];
    }
}

void HistogramMatchTable(const int32_t from[256], const int32_t to[256], uint8_t table[256])
{
    for (int v = 0; v < 256; ++v) {
        int best = 0;
        int64_t bestGap = INT64_MAX;
        for (int t = 0; t < 256; ++t) {
            const int64_t gap = std::abs(int64_t{from[v]} - to[t]);
            if (gap < bestGap) {
                bestGap = gap;
                best = t;
            }
        }
        table[v] = static_cast<uint8_t>(best);
    }
}

namespace {

constexpr int kPatchRadius = 5;  // 11 x 11
constexpr int kPatchSearch = 2;

// SAD of the two patches of side 2 radius + 1 around (rx, ry) and (mx, my); -1 when either
// leaves its image.
int64_t PatchSad(const uint8_t* ref, const uint8_t* match, int w, int h, int stride, int rx, int ry, int mx, int my,
                 int radius)
{
    if (rx - radius < 0 || ry - radius < 0 || rx + radius >= w || ry + radius >= h || mx - radius < 0 ||
        my - radius < 0 || mx + radius >= w || my + radius >= h) {
        return -1;
    }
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

int RoundCoord(float v) { return RealToInt(std::floor(static_cast<double>(v) + 0.5)); }

}  // namespace

void RefinePointsByPatch(const uint8_t* ref, const uint8_t* match, int w, int h, int stride, PointPairSet* set)
{
    for (int i = 0; i < set->count; ++i) {
        const int rx = RoundCoord(set->points1[2 * i]);
        const int ry = RoundCoord(set->points1[2 * i + 1]);
        const int mx = RoundCoord(set->points2[2 * i]);
        const int my = RoundCoord(set->points2[2 * i + 1]);
        int64_t best = -1;
        int bx = 0;
        int by = 0;
        for (int dy = -kPatchSearch; dy <= kPatchSearch; ++dy) {
            for (int dx = -kPatchSearch; dx <= kPatchSearch; ++dx) {
                const int64_t sad = PatchSad(ref, match, w, h, stride, rx, ry, mx + dx, my + dy, kPatchRadius);
                if (sad >= 0 && (best < 0 || sad < best)) {
                    best = sad;
                    bx = dx;
                    by = dy;
                }
            }
        }
        if (best >= 0) {
            set->points2[2 * i] = static_cast<float>(mx + bx);
            set->points2[2 * i + 1] = static_cast<float>(my + by);
        }
    }
}

int PointRefine(const uint8_t* ref, const uint8_t* match, int w, int h, int stride, PointPairSet* set, float scale,
                float threshold, int refine, int direction, HMatrix* H)
{
    if (refine != 0) {
        RefinePointsByPatch(ref, match, w, h, stride, set);
    } else {
        for (int i = 0; i < 2 * set->count; ++i) {
            set->points1[i] *= scale;
            set->points2[i] *= scale;
        }
    }
    if (direction != 0) {
        std::swap(set->points1, set->points2);
    }
    void* work = g_surfAlloc(RansacWorkBytes(std::max(set->count, 1)));
    if (work == nullptr) {
        LOGE("GETFEATURE_SURF: malloc failed!");
        return -1000;
    }
    const StRansacParams rp = {kKnnRansacIters, threshold, kConfidence, 0};
    int ret = RansacEstimation(set, H, &rp, work);
    g_surfFree(work);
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

void SurfStoredFeatureView(const uint8_t* block, SurfFeatureSet* set)
{
    int32_t count;
    std::memcpy(&count, block, sizeof(count));
    set->count = std::min(std::max(count, 0), kSurfMaxPoints);
    set->points = reinterpret_cast<int32_t*>(const_cast<uint8_t*>(block + kStoredPointsAt));
    set->descriptors = reinterpret_cast<int32_t*>(const_cast<uint8_t*>(block + kStoredDescAt));
    std::memcpy(set->blockCount, block + kStoredCountersAt, sizeof(set->blockCount));
}
