/*
 * Registers a match frame to a reference frame: both luma planes are reduced, SURF features are
 * detected and matched block by block, a homography is fitted, and the match frame can then be
 * warped with it. RegistrationSurf validates the request and runs RegistrationPrepare,
 * GetFeatureSurfIvp, SurfCheckAndWarp and RegistrationRelease in that order. Two memory blocks
 * carry the state: a reference block, which the caller may supply and keep so that later calls
 * reuse its features, and a scratch block that lives for one call. The size formulas near the end
 * must cover the offsets used to divide these blocks.
 */
#include "registration/surf_registration.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "resample/resample.h"
#include "resample/scale_blocks.h"

namespace {

constexpr const char* kTag = "surf_reg";
constexpr int kFullResolutionBelow = 400;  // a side below this disables down-sampling
// Compared with <=, so five features or pairs are the least that pass.
constexpr int kMinPoints = 4;
constexpr int kBlockRansacIters = 150;
constexpr float kConfidence = 0.9995f;

constexpr int Align16(int bytes) { return (bytes + 15) & ~15; }

// Per-call scratch: the match frame's feature set, the match records, the RANSAC masks and the
// down-sampled match frame. Its size formula leaves at least 524936 + 2 (w / r)(h / r) bytes,
// so the fixed part below always fits with the image after it.
constexpr int kScratchPointsAt = 0;
// Offsets are chained, each starting where the previous piece ends. A point takes three 32-bit
// values, 12 bytes, so the descriptors stay aligned for 32-bit access without rounding.
constexpr int kScratchDescAt = kScratchPointsAt + 12 * kSurfMaxPoints;
constexpr int kScratchListAt = Align16(kScratchDescAt + 4 * kSurfDescLen * kSurfMaxPoints);
constexpr int kScratchMatchesAt = Align16(kScratchListAt + static_cast<int>(sizeof(SurfMatchList)));
constexpr int kScratchRansacAt = Align16(kScratchMatchesAt + static_cast<int>(sizeof(SurfPairMatch)) * kSurfMaxMatches);
// The image comes last because only its size depends on the frame; everything before it has
// compile-time offsets.
constexpr int kScratchImageAt = Align16(kScratchRansacAt + RansacWorkBytes(kSurfMaxMatches));
static_assert(kScratchImageAt <= 524936, "scratch layout exceeds its fixed part");
// The block's formula leaves at least (w h) / r^2 + 935488 bytes.
static_assert(kRefImageAt <= 935488, "reference block layout exceeds its fixed part");

// The reference luma reduced by r into a dense plane of (w / r) x (h / r); r = 1 copies.
void DownSampleReference(const uint8_t* src, uint8_t* dst, int w, int h, int stride, int r)
{
    switch (r) {
    case 1:
        // Copied row by row to drop the stride padding, since detection and histograms read a
        // dense plane.
        for (int y = 0; y < h; ++y) {
            std::memcpy(dst + static_cast<size_t>(y) * w, src + static_cast<size_t>(y) * stride, w);
        }
        break;
    case 4: MeanDownSampleX16U8(src, dst, w, h, stride, w / 4); break;
    case 6: MeanDownSampleX36U8(src, dst, w, h, stride, w / 6); break;
    case 8: MeanDownSampleX64U8(src, dst, w, h, stride, w / 8); break;
    // SurfEffectiveRatio yields only 1, 2, 4, 6 or 8, so this branch stands for 2.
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

int Detect(const SurfImage* image, SurfFeatureSet* set)
{
    // A fresh zeroed context for each call, so nothing carries over from the reference frame to
    // the match frame.
    SurfContext ctx = {};
    return SurfDetectAndDescribe(image, set, &ctx);
}

int ImagePixels(const SurfImage& image) { return image.width * image.height; }

// The block's features stand for this call when a detection of the same reduced frame filled
// them; a block that never held features (or another frame's) is detected again.
bool ReuseRefFeature(const SurfRegRequest* req, SurfRegWork* work)
{
    const SurfSetHeader& hd = *work->header;
    // The header may come from a caller's block, so the count is range-checked as well as the
    // frame size and ratio. The request's pixels are not compared: setting keepRef is the caller's
    // word that the reference is the same.
    if (hd.filled != kSurfSetFilled || hd.width != work->refImage.width || hd.height != work->refImage.height ||
        hd.ratio != work->ratio || hd.count <= kMinPoints || hd.count > kSurfMaxPoints) {
        return false;
    }
    // Points and descriptors are already in the block where refSet points; only the count and
    // block counters live in the work structure and need restoring.
    work->refSet.count = hd.count;
    std::memcpy(work->refSet.blockCount, work->refBlock + kRefSetCountersAt, kSurfMaxBlocks);
    // The call that filled the block may not have asked for histogram matching. The reduced
    // reference plane is still in the block, so the histogram can be made now without the original
    // frame.
    if (req->histMatch != 0 && hd.histogramValid == 0) {
        CumulativeHistogram(work->refImage.data, ImagePixels(work->refImage), work->refHistogram);
        work->header->histogramValid = 1;
    }
    return true;
}

// The pool takes an int size. A larger request gives null and is then handled like any failed
// allocation.
void* PoolBlock(int64_t bytes) { return bytes > INT_MAX ? nullptr : MallocWithTag(static_cast<int>(bytes), kTag); }

}  // namespace

// Used by both the layout and the size formulas, so they agree for any requested ratio. A 399 x
// 1000 frame always gets 1; for 1920 x 1080 a request of 0 gives 4, while 1, 3 or 5 give 2.
int SurfEffectiveRatio(int ratio, int w, int h)
{
    if (w < kFullResolutionBelow || h < kFullResolutionBelow) {
        return 1;
    }
    ratio = ratio == 0 ? 4 : ratio;
    return (ratio == 4 || ratio == 6 || ratio == 8) ? ratio : 2;
}

int RegistrationPrepare(const SurfRegRequest* req, SurfRegWork* work)
{
    const int w = req->width;
    const int h = req->height;
    work->ratio = SurfEffectiveRatio(req->ratio, w, h);
    work->madeBlock = 0;
    work->refBlock = req->refBlock;
    if (work->refBlock == nullptr) {
        work->refBlock = static_cast<uint8_t*>(PoolBlock(SurfRefBlockBytes(w, h, req->ratio)));
        // Records ownership: only a block allocated here is freed by RegistrationRelease; a
        // caller's block survives the call.
        work->madeBlock = work->refBlock != nullptr;
    }
    // Scratch is requested only when the reference block exists, so the single null check below
    // covers both failures.
    work->scratch = work->refBlock != nullptr ? static_cast<uint8_t*>(PoolBlock(SurfScratchBytes(w, h, req->ratio)))
                                              : nullptr;
    if (work->scratch == nullptr) {
        LOGE("malloc failed\n");
        RegistrationRelease(work);
        return -1000;
    }
    uint8_t* block = work->refBlock;
    uint8_t* scratch = work->scratch;
    const int rw = w / work->ratio;
    const int rh = h / work->ratio;
    work->header = reinterpret_cast<SurfSetHeader*>(block + kRefHeaderAt);
    // A new block holds arbitrary bytes, so its header is cleared. A supplied block keeps its
    // header, which is what makes reuse possible.
    if (work->madeBlock != 0) {
        *work->header = SurfSetHeader{};
    }
    work->refImage = SurfImage{rw, rh, block + kRefImageAt};
    work->matchImage = SurfImage{rw, rh, scratch + kScratchImageAt};
    work->refHistogram = reinterpret_cast<int32_t*>(block + kRefHistogramAt);
    work->refSet.points = reinterpret_cast<int32_t*>(block + kRefSetPointsAt);
    work->refSet.descriptors = reinterpret_cast<int32_t*>(block + kRefSetDescAt);
    work->refSet.count = 0;
    work->matchSet.points = reinterpret_cast<int32_t*>(scratch + kScratchPointsAt);
    work->matchSet.descriptors = reinterpret_cast<int32_t*>(scratch + kScratchDescAt);
    work->matchSet.count = 0;
    // The pairs live in the reference block, which may be freed at the end of the call, so results
    // must be copied out before the release.
    work->pairs = PointPairSet{reinterpret_cast<float*>(block + kRefPoints1At),
                               reinterpret_cast<float*>(block + kRefPoints2At), 0};
    work->list = reinterpret_cast<SurfMatchList*>(scratch + kScratchListAt);
    work->matches = reinterpret_cast<SurfPairMatch*>(scratch + kScratchMatchesAt);
    work->ransacWork = scratch + kScratchRansacAt;
    return 0;
}

// Works on a partly prepared structure, and a second call does nothing because the pointers are
// cleared.
void RegistrationRelease(SurfRegWork* work)
{
    if (work->scratch != nullptr) {
        FreeWithTag(work->scratch, kTag);
        work->scratch = nullptr;
    }
    if (work->madeBlock != 0 && work->refBlock != nullptr) {
        FreeWithTag(work->refBlock, kTag);
    }
    work->refBlock = nullptr;
    work->madeBlock = 0;
}

int GetRefFeature(const SurfRegRequest* req, SurfRegWork* work)
{
    SurfSetHeader* hd = work->header;
    // Cleared first and set again only at the very end, so a failure in between leaves a block
    // that ReuseRefFeature will not accept.
    hd->filled = 0;
    auto* image = const_cast<uint8_t*>(work->refImage.data);
    DownSampleReference(req->ref.plane[0], image, req->width, req->height, req->stride, work->ratio);
    hd->histogramValid = req->histMatch != 0;
    if (req->histMatch != 0) {
        CumulativeHistogram(image, ImagePixels(work->refImage), work->refHistogram);
    }
    const int ret = Detect(&work->refImage, &work->refSet);
    if (ret != 0) {
        return ret;
    }
    // Detection writes the counters into the work structure; this copy in the block is the one a
    // later reusing call reads.
    std::memcpy(work->refBlock + kRefSetCountersAt, work->refSet.blockCount, kSurfMaxBlocks);
    if (work->refSet.count <= kMinPoints) {
        LOGI("GETFEATURE_SURF: wrong input image for first frame!\n");
        return kMotionRefused;
    }
    printf("   [GETFEATURE_SURF_IVP], surf feature num of REF: %d\n", work->refSet.count);
    hd->count = work->refSet.count;
    hd->width = work->refImage.width;
    hd->height = work->refImage.height;
    hd->ratio = work->ratio;
    hd->filled = kSurfSetFilled;
    return 0;
}

int FeatureMatcherBlock(const SurfFeatureSet* ref, const SurfFeatureSet* match, const SurfRegWork* work,
                        const SurfParams* params, int w, int h, int direction, PointPairSet* pairs, HMatrix* H)
{
    const int r = work->ratio;
    const int a = (w / r) / 32;
    // The second count is rounded down to an even number. A 1920 x 1080 frame at ratio 4 is 480 x
    // 270 reduced, giving 15 and 8; a reduced height of 300 would give 9 and be cut to 8.
    const int b = ((h / r) / 32) & ~1;
    SurfMatchList* list = work->list;
    SurfPairMatch* matches = work->matches;
    list->count = 0;
    pairs->count = 0;
    // The match set is passed first and the reference set second, so several match features can
    // end up on one reference point. FilterDuplicateMatches sorts that out further down.
    int ret = MatchFeaturesByBlocks(match, ref, list, &work->matchParams.ratio, a, b);
    if (ret != 0) {
        return ret;
    }
    const int n = std::min(list->count, kSurfMaxPoints);
    if (n <= kMinPoints) {
        LOGI("registration_surf ivp: too few match pairs found by KNN search, %d\n", n);
        return kMotionRefused;
    }
    // Feature positions are in 1/64 px of the reduced image, and multiplying by the ratio brings
    // them to full-size pixels: at ratio 4 a value of 640 is pixel 10 reduced and 640 * 0.0625 =
    // 40 in the frame.
    const float scale = static_cast<float>(r) / 64.0f;
    for (int i = 0; i < n; ++i) {
        const int32_t* rp = ref->points + 3 * list->refIdx[i];
        const int32_t* mp = match->points + 3 * list->matchIdx[i];
        pairs->points1[2 * i] = static_cast<float>(rp[0]) * scale;
        pairs->points1[2 * i + 1] = static_cast<float>(rp[1]) * scale;
        pairs->points2[2 * i] = static_cast<float>(mp[0]) * scale;
        pairs->points2[2 * i + 1] = static_cast<float>(mp[1]) * scale;
        matches[i] = SurfPairMatch{list->matchIdx[i], list->refIdx[i], list->distance[i]};
    }
    pairs->count = n;
    // Without RANSAC all pairs are returned, duplicates included, and H keeps the value the caller
    // gave it.
    if (params->ransacOn == 0) {
        return 0;
    }
    // Must run before the arrays are exchanged, because it groups by points1, which here holds the
    // reference positions.
    const int kept = FilterDuplicateMatches(pairs, matches);
    if (kept < 5) {
        LOGI("registration_surf ivp:few match pairs after 1st NN and 2nd NN filtering, %d\n", kept);
        return kMotionRefused;
    }
    LOGI("registration_surf ivp: before ransac match_point_num = %d\n", kept);
    // The fit runs on exchanged arrays; the pairs are handed back in reference-first order.
    if (direction != 0) {
        std::swap(pairs->points1, pairs->points2);
    }
    const StRansacParams rp = {kBlockRansacIters, static_cast<float>(params->ransacThreshold), kConfidence, 0};
    ret = RansacEstimation(pairs, H, &rp, work->ransacWork);
    if (ret != 0) {
        LOGI("registration_surf ivp: RansacEstimation return %d\n", ret);
    } else {
        LOGI("registration_surf ivp: after ransac match_point_num = %d\n", pairs->count);
    }
    // RANSAC has cut the count to its inliers. Both the configured minimum and a fixed floor of 4
    // must hold, so a low setting cannot let fewer pairs reach the refit.
    if (ret == 0 && (pairs->count < params->minInliers || pairs->count < 4)) {
        LOGI("registration_surf ivp: few match pairs after 1st NN and 2nd NN filtering, %d\n", pairs->count);
        ret = kMotionRefused;
    }
    if (ret == 0) {
        ret = RefineHomography(pairs, H, nullptr);
        if (ret != 0) {
            LOGE("RefineHomography error\n");
        }
    }
    // Every path after the first exchange comes through here, which is why failures above only set
    // ret instead of returning.
    if (direction != 0) {
        std::swap(pairs->points1, pairs->points2);
    }
    return ret;
}

int GetFeatureSurfIvp(const SurfRegRequest* req, const SurfParams* params, SurfRegWork* work, HMatrix* H)
{
    const int w = req->width;
    const int h = req->height;
    LOGI("[GETFEATURE_SURF_IVP], input downscale ratio %d\n", work->ratio);
    if (SurfMatchParamsInit(&work->matchParams) != 0) {
        return -989;
    }
    // Reuse needs the caller's consent and a block the caller supplied; a block made in this call
    // has no earlier features.
    const bool reuse = req->keepRef != 0 && work->madeBlock == 0 && ReuseRefFeature(req, work);
    int ret = reuse ? 0 : GetRefFeature(req, work);
    if (ret != 0) {
        return ret;
    }
    if (req->storedFeatures != nullptr) {
        SurfFeatureSet stored;
        SurfStoredFeatureView(req->storedFeatures, &stored);
        HMatrix scratchH = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
        // The reference features take the match side here, against the stored set. The pair arrays
        // serve as temporary space and are filled again by the final match; the matrix is thrown
        // away.
        const int matched = FeatureMatcherBlock(&stored, &work->refSet, work, params, w, h, 0, &work->pairs, &scratchH);
        LOGI("detect points num :%d\n", work->pairs.count);
        // The meaning is reversed: a good match with the stored features refuses the frame, while
        // a failed one lets the registration go on.
        if (matched == 0 && work->pairs.count > kMonotoneScenePairs) {
            LOGI("GETFEATURE_SURF: detect monobase scene!\n");
            return kMotionRefused;
        }
    }
    auto* image = const_cast<uint8_t*>(work->matchImage.data);
    const int pixels = ImagePixels(work->matchImage);
    DownSampleMatch(req->match.plane[0], image, w, h, req->stride, work->ratio);
    if (req->histMatch != 0) {
        int32_t matchCum[256];
        uint8_t table[256];
        // Done on the reduced planes, which have equal pixel counts, so the cumulative counts
        // compare directly. It must come before detection, which should see the remapped levels.
        // The reference histogram was made by GetRefFeature or ReuseRefFeature.
        CumulativeHistogram(image, pixels, matchCum);
        HistogramMatchTable(matchCum, work->refHistogram, table);
        for (int i = 0; i < pixels; ++i) {
            image[i] = table[image[i]];
        }
    }
    ret = Detect(&work->matchImage, &work->matchSet);
    if (ret != 0) {
        return ret;
    }
    LOGI("   [GETFEATURE_SURF_IVP], surf feature num of MATCH: %d\n", work->matchSet.count);
    if (work->matchSet.count <= kMinPoints) {
        LOGI("GETFEATURE_SURF: not enough keypoints!\n");
        return kMotionRefused;
    }
    return FeatureMatcherBlock(&work->refSet, &work->matchSet, work, params, w, h, req->direction, &work->pairs, H);
}

int SurfCheckAndWarp(const HMatrix* H, const YuvPlanes* src, const YuvPlanes* dst, int w, int h, int stride,
                     int chromaFormat, MotionArea* area)
{
    MotionArea found = {};
    int ret = MotionEstimation(H, w, h, &found);
    if (ret != 0) {
        return ret;
    }
    // Copied out before the warp, so the caller has the area even if the warp fails. A null dst
    // asks for the check alone.
    if (area != nullptr) {
        *area = found;
    }
    if (dst != nullptr) {
        ret = chromaFormat == 2 ? AffineTransformYuV420(src, dst, H, &found, w, h, stride)
                                : AffineTransformYuV420Sp(src, dst, H, &found, w, h, stride);
    }
    return ret;
}

int RegistrationSurf(SurfRegRequest* req)
{
    if (req == nullptr || req->ref.plane[0] == nullptr || req->match.plane[0] == nullptr || req->H == nullptr ||
        req->width <= 0 || req->height <= 0 || req->stride < req->width) {
        LOGE("RegistrationSurf: invalid request\n");
        return -989;
    }
    SurfRegWork work;
    HMatrix H;
    if (memset_s(&work, sizeof(work), 0, sizeof(work)) != 0 || memset_s(&H, sizeof(H), 0, sizeof(H)) != 0) {
        LOGE("memset_s failed\n");
        return -989;
    }
    // Starts as the identity, so H is a valid matrix even when RANSAC is switched off and no fit
    // writes it.
    H.h[0] = H.h[4] = H.h[8] = 1.0f;
    // Zeroed before any work, so a call that fails in preparation or matching reports no features
    // or pairs.
    req->refCount = 0;
    req->matchCount = 0;
    req->pairCount = 0;
    // The hooks are global and used by the detection code, so they must be set before
    // GetFeatureSurfIvp runs.
    g_surfAlloc = std::malloc;
    g_surfFree = std::free;
    SurfParams params;
    if (req->params != nullptr) {
        params = *req->params;
    } else {
        SurfParamsDefaults(&params);
    }
    int ret = RegistrationPrepare(req, &work);
    // Nothing to release here: RegistrationPrepare frees what it obtained before it reports a
    // failure.
    if (ret != 0) {
        return ret;
    }
    ret = GetFeatureSurfIvp(req, &params, &work, &H);
    if (ret == 0) {
        req->refCount = work.refSet.count;
        req->matchCount = work.matchSet.count;
        // The matrix is handed over before the motion check, so req->H can hold a new matrix
        // although the call returns an error.
        if (memcpy_s(req->H, sizeof(HMatrix), &H, sizeof(HMatrix)) != 0) {
            ret = -989;
        }
    }
    if (ret == 0 && req->pairs != nullptr) {
        const size_t bytes = sizeof(float) * 2 * static_cast<size_t>(work.pairs.count);
        // The caller's arrays must have room for every pair left after matching, two floats each.
        std::memcpy(req->pairs->points1, work.pairs.points1, bytes);
        std::memcpy(req->pairs->points2, work.pairs.points2, bytes);
        req->pairs->count = work.pairs.count;
    }
    if (ret == 0) {
        req->pairCount = work.pairs.count;
        ret = SurfCheckAndWarp(&H, &req->match, req->dst, req->width, req->height, req->stride, req->chromaFormat,
                               req->area);
    }
    RegistrationRelease(&work);
    return ret;
}

// Groups pairs that share a reference position and keeps the nearest one, provided it clearly
// beats the runner-up. Exact float comparison works because equal stored positions pass through
// the same scaling.
int FilterDuplicateMatches(PointPairSet* set, SurfPairMatch* matches)
{
    const int n = set->count;
    // Marks pairs already taken into an earlier group, so when a group is dropped none of its
    // members can start a new one.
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
        // A lone pair is tested against this far distance instead of a real rival.
        int32_t second = kSurfFarDistance;
        for (int j = i + 1; j < n; ++j) {
            if (marked[j] != 0 || set->points1[2 * j] != rx || set->points1[2 * j + 1] != ry) {
                continue;
            }
            marked[j] = 1;
            if (matches[j].distance < matches[best].distance) {
                // The old best becomes a candidate for second. Distances 900, 400, 500 go to best
                // 400 with second 900, then second 500, so the test is r2 * 500 > 400.
                second = std::min(second, matches[best].distance);
                best = j;
            } else {
                second = std::min(second, matches[j].distance);
            }
        }
        if (!(r2 * static_cast<float>(second) > static_cast<float>(matches[best].distance))) {
            continue;
        }
        // Compacts in place: kept never exceeds i, so pairs still to be visited are not
        // overwritten.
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

int64_t SurfRefBlockBytes(int w, int h, int ratio)
{
    const int64_t r = SurfEffectiveRatio(ratio, w, h);
    // 935503 is the fixed part of 935488 bytes plus 15 for rounding up. For 1920 x 1080 at ratio
    // 4, inner is 129600 + 935488 = 1065088, and the total with 100 bytes per column comes to
    // 1257104.
    const int64_t inner = ((int64_t{w} * h) / (r * r) + 935503) & ~int64_t{15};
    return (inner + int64_t{100} * w + 31) & ~int64_t{15};
}

int64_t SurfScratchBytes(int w, int h, int ratio)
{
    const int r = SurfEffectiveRatio(ratio, w, h);
    const int64_t rw = w / r;
    const int64_t rh = h / r;
    // Computed in 64 bits so that a huge frame is refused by PoolBlock rather than wrapping to a
    // small size. A reduced frame of 480 x 270 needs 8863868 + 259200 + 524951, rounded down to
    // 9648016.
    return ((rw * 68 + 68) * (rh + 1) + 2 * rw * rh + 524951) & ~int64_t{15};
}

void SurfParamsDefaults(SurfParams* params) { *params = SurfParams{15, 15, 5, 1}; }

int SurfMatchParamsInit(SurfMatchParams* params)
{
    if (memset_s(params, sizeof(SurfMatchParams), 0, sizeof(SurfMatchParams)) != 0) {
        return -989;
    }
    params->ratio = kSurfMatchRatio;
    return 0;
}

void SurfMsParamsForSize(int size, SurfMsParams* params, float* ratio)
{
    const struct {
        int limit;
        float threshold;
        float ratio;
    } table[] = {{1600, 50.0f, 0.65f}, {3200, 250.0f, 0.45f}, {204800, 250.0f, 0.40f}};
    // The first row whose limit is not below size wins, so the limits must ascend: 1600 takes 50
    // and 0.65, 1601 takes 250 and 0.45. Above the last limit, threshold and ratio keep the
    // caller's values.
    for (const auto& row : table) {
        if (size <= row.limit) {
            params->threshold = row.threshold;
            *ratio = row.ratio;
            break;
        }
    }
    // The work area fields are not set here and remain the caller's task.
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
    // Turns counts into the number of pixels at or below each level; levels 0, 0, 2 give 2, 2, 3,
    // and the last entry equals count.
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
            // The strict comparison keeps the lowest level on ties. For a source count of 50
            // against target counts 10, 40, 55, the gaps are 40, 10, 5 and level 2 is chosen.
            if (gap < bestGap) {
                bestGap = gap;
                best = t;
            }
        }
        table[v] = static_cast<uint8_t>(best);
    }
}

void SurfStoredFeatureView(const uint8_t* block, SurfFeatureSet* set)
{
    int32_t count;
    std::memcpy(&count, block, sizeof(count));
    // The count comes from stored bytes, so it is clamped to the range that loops over the set can
    // handle.
    set->count = std::min(std::max(count, 0), kSurfMaxPoints);
    // Points and descriptors are not copied: the set refers into the block, which must outlive it
    // and, being const, must only be read through it.
    set->points = reinterpret_cast<int32_t*>(const_cast<uint8_t*>(block + kStoredPointsAt));
    set->descriptors = reinterpret_cast<int32_t*>(const_cast<uint8_t*>(block + kStoredDescAt));
    std::memcpy(set->blockCount, block + kStoredCountersAt, sizeof(set->blockCount));
}
