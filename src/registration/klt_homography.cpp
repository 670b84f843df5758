/*
 * Estimates the homography that maps points of a reference image onto a match image, from corner
 * features tracked between the two. KltHomographyInit must run first: it sets up the tracking
 * context and the two point arrays that later calls share through the handle. Each
 * KltHomographyProcess call then selects or reloads the reference features, tracks them, ranks the
 * surviving pairs by quality and fits a matrix with PROSAC followed by refits on the inliers. The
 * matrix and the counts go to the frame's slot of the registration statistics, and a second fit
 * over a face rectangle may follow. Negative results are errors, while 1003 is a warning that too
 * few pairs were left.
 */
#include "registration/klt_homography.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <ctime>
#include <string>

#include "common/device_root.h"
#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "registration/jacobi_eigen.h"
#include "registration/klt_select.h"
#include "registration/klt_select_ahead.h"
#include "registration/klt_track.h"

namespace {

constexpr int kRecordFloats = 6;             // one MatchPoint
constexpr int kPointBlockBytesPerPair = 16;  // points1 and points2, two floats each
// Scratch of RefineHomography. It is the largest per-pair block here, so it sets the bound of
// kMaxPoints.
constexpr int kRefitBytesPerPair = 80;
constexpr int kMaxPoints = INT_MAX / 80;     // keeps every per-point block size an int
// Upper bound only: RefitOnInliers stops earlier once the chosen pairs no longer change.
constexpr int kInlierRefitRounds = 4;
// Median squared distance to variance of a 2-D Gaussian: the median of d^2 is 2 ln 2 sigma^2.
constexpr float kMedianToSigma2 = 0.72134752f;
constexpr float kRefitSigmas2 = 16.0f;     // pairs within four deviations
// Squared pixels, like every limit in the refit. Without this floor a nearly perfect fit would
// have a tiny median and reject good pairs over sub-pixel noise.
constexpr float kRefitMinLimit2 = 0.01f;   // never below 0.1 px

// Squared distance in pixels between the mapped reference point and its match. The ninth matrix
// element is taken as 1 and not read, so the model must be normalised that way. With an identity
// matrix whose h[2] is 3, the pair (10, 20) and (12, 20) gives ex = 13 - 12 = 1, ey = 0 and a
// result of 1.
float PairDistance2(const HMatrix* model, const PointPairSet* set, int i)
{
    const float* h = model->h;
    const float X = set->points1[2 * i];
    const float Y = set->points1[2 * i + 1];
    const float w = 1.0f / (h[6] * X + h[7] * Y + 1.0f);
    const float ex = w * (h[0] * X + h[1] * Y + h[2]) - set->points2[2 * i];
    const float ey = w * (h[3] * X + h[4] * Y + h[5]) - set->points2[2 * i + 1];
    return ex * ex + ey * ey;
}

// Number of feature slots, for example 8 x 6 blocks of 5 features give 240. The point arrays are
// sized from this at set-up and later loops compute it again, so the three factors must not change
// afterwards. A product outside 1 to kMaxPoints gives 0, which ValidProcessInput rejects.
int PointCount(const KLTTrackingContext* tc)
{
    const int64_t n = static_cast<int64_t>(tc->divnum_x) * tc->divnum_y * tc->fnum_block;
    return n > 0 && n <= kMaxPoints ? static_cast<int>(n) : 0;
}

// Tests the reference position, not the tracked one, with all four edges counted as inside.
bool Inside(const MatchPoint* p, const KltSearchRect* r)
{
    return static_cast<float>(r->xMin) <= p->refX && p->refX <= static_cast<float>(r->xMax) &&
           static_cast<float>(r->yMin) <= p->refY && p->refY <= static_cast<float>(r->yMax);
}

// StMfnrRegInfo is packed and lies at an odd offset of the statistics: its matrices are reached
// through byte addresses and its counts are written by value, never through int pointers.
unsigned char* SlotMatrix(StMfnrRegInfo* regInfo, int slot)
{
    return reinterpret_cast<unsigned char*>(regInfo) + offsetof(StMfnrRegInfo, hMatrix) +
           static_cast<size_t>(slot) * sizeof(HMatrix);
}

// Both arrays cleared, then one cleared record for each entry of each. Arrays that fail are
// returned at once, before any record exists, so the release never reads an uncleared entry.
int ObtainPointArrays(KltHomographyHandle* handle, int n)
{
    const uint32_t bytes = static_cast<uint32_t>(n > 0 ? n : 0) * sizeof(MatchPoint*);
    handle->refPoints = static_cast<MatchPoint**>(AlgoMalloc(bytes));
    handle->workPoints = static_cast<MatchPoint**>(AlgoMalloc(bytes));
    int ret = 0;
    if (handle->refPoints == nullptr || handle->workPoints == nullptr) {
        LOGE("Error: malloc in Function %s\n", "KltHomographyInit");
        ret = -1000;
    } else if (memset_s(handle->refPoints, bytes, 0, bytes) != EOK ||
               memset_s(handle->workPoints, bytes, 0, bytes) != EOK) {
        LOGE("memset_s error!");
        ret = -989;
    }
    // Both pointers go back to null because KltHomographyInit still passes the handle to
    // KltHomographyUninit after a failure.
    if (ret != 0) {
        AlgoFree(handle->refPoints);
        AlgoFree(handle->workPoints);
        handle->refPoints = nullptr;
        handle->workPoints = nullptr;
        return ret;
    }
    // A failure part way returns with the records obtained so far still attached and the later
    // entries null. The caller releases them through the handle.
    for (int i = 0; i < n; ++i) {
        handle->refPoints[i] = static_cast<MatchPoint*>(AlgoMalloc(sizeof(MatchPoint)));
        handle->workPoints[i] = static_cast<MatchPoint*>(AlgoMalloc(sizeof(MatchPoint)));
        if (handle->refPoints[i] == nullptr || handle->workPoints[i] == nullptr) {
            LOGE("Error: malloc in Function %s\n", "KltHomographyInit");
            return -1000;
        }
        if (memset_s(handle->refPoints[i], sizeof(MatchPoint), 0, sizeof(MatchPoint)) != EOK ||
            memset_s(handle->workPoints[i], sizeof(MatchPoint), 0, sizeof(MatchPoint)) != EOK) {
            LOGE("memset_s error!");
            return -989;
        }
    }
    return 0;
}

// ---- steps of one registration ----

// Feature slots from the stored reference features, or selected anew and stored.
int FeatureDetectFromRefFrame(KltHomographyHandle* handle, int stride, KLTFeatureList* list)
{
    const clock_t start = clock();
    const int n = list->nFeatures;
    // Tracking overwrites the list with positions in the match image, so each frame needs a fresh
    // copy of the reference positions. Empty slots come back with their negative code and stay
    // unusable.
    if (handle->refFeaturesReady == 1) {
        for (int i = 0; i < n; ++i) {
            const MatchPoint* p = handle->refPoints[i];
            list->feature[i]->x = p->refX;
            list->feature[i]->y = p->refY;
            list->feature[i]->val = static_cast<int32_t>(p->refVal);
        }
    } else {
        for (int i = 0; i < n; ++i) {
            if (memset_s(handle->refPoints[i], sizeof(MatchPoint), 0, sizeof(MatchPoint)) != EOK) {
                LOGE("memset_s error!");
            }
        }
        // A selection prepared ahead is taken when there is one; otherwise the features are
        // selected here, with imgTmp as working memory. Either way the list is filled before the
        // copy below.
        const int ret = KltTakeSelectionAhead(handle, stride, list)
                            ? 0
                            : KltSelectGoodFeatures(handle->tc, handle->refImage, handle->imgTmp, stride,
                                                    handle->width, handle->height, list);
        if (ret != 0) {
            LOGE("%s() line = %d, return error!", __FUNCTION__, __LINE__);
            return ret;
        }
        for (int i = 0; i < n; ++i) {
            MatchPoint* p = handle->refPoints[i];
            p->refX = list->feature[i]->x;
            p->refY = list->feature[i]->y;
            p->refVal = static_cast<float>(list->feature[i]->val);
        }
        // Set only after the positions are stored. A failed selection leaves the flag at 0, so the
        // next call selects again.
        handle->refFeaturesReady = 1;
    }
    LOGI("nFeatures=%d, detect time1 : %ld\n", n, static_cast<long>(clock() - start));
    return 0;
}

void StRansacParamsInit(const KltHomographyHandle* handle, StRansacParams* params)
{
    params->maxIters = handle->ransacMaxIters;
    params->threshold = handle->ransacThreshold;
    params->confidence = handle->ransacConfidence;
    // A tenth of the shorter side, squared, so minDistance is in squared pixels. A 4000 x 3000
    // image gives side 300 and minDistance 90000; a side below 10 pixels gives 0.
    const int side = std::min(handle->width, handle->height) / 10;
    params->minDistance = side * side;
    LOGI("width:%d , height:%d,  ransac minDistance:%d", handle->width, handle->height, params->minDistance);
}

// The trace points, then the fit over the subject pairs followed by the repeated background.
int BackgroundPrority(KltHomographyHandle* handle, HMatrix* hMatrix, const StRansacParams* params,
                      const KltSearchRect* rect, int32_t* inlierCount)
{
    const int n = PointCount(handle->tc);
    if (handle->tracePoints != nullptr) {
        int count = n;
        // The trace set's own count limits the copy, and a negative count copies nothing. Without
        // a trace set, tracePoints must have room for all n records.
        if (handle->traceSet != nullptr) {
            count = std::min(count, std::max(handle->traceSet->pointCount, 0));
        }
        for (int i = 0; i < count; ++i) {
            (void)memcpy_s(handle->tracePoints + static_cast<size_t>(i) * kRecordFloats, sizeof(MatchPoint),
                           handle->refPoints[i], sizeof(MatchPoint));
        }
        if (handle->traceSet != nullptr) {
            handle->traceSet->traceValid = 1;
        }
    }
    // Sized for the case in which every feature lies outside the rectangle.
    auto* background = static_cast<MatchPoint*>(MallocWithTag(n * static_cast<int>(sizeof(MatchPoint)), __FUNCTION__));
    if (background == nullptr) {
        LOGE("Error: Malloc failed in %s\n", __FUNCTION__);
        return -1000;
    }
    const int pointNum = CollectBackgroundPriorityPoints(handle->refPoints, n, rect, handle->tc->multipleBackPoint,
                                                         background, handle->workPoints);
    int ret;
    // pointNum includes the repeated background records, so repetition can lift a frame over the
    // minimum. Below it, neither the matrix nor inlierCount is written and the caller's values
    // stay.
    if (pointNum < handle->minPointNum) {
        LOGW("Warning: feature num after prosac/ransac is under %d, pointNum is %d !\n", handle->minPointNum,
             pointNum);
        ret = 1003;
    } else {
        ret = GetHomograhpyMatrixByMatchPoints(handle, hMatrix, handle->workPoints, pointNum, params, inlierCount);
        if (ret > 0) {
            LOGW("GetHomograhpyMatrixByMatchPoints return Warning, ret : %d\n", ret);
        } else if (ret < 0) {
            LOGE("GetHomograhpyMatrixByMatchPoints return error, ret : %d\n", ret);
        }
    }
    FreeWithTag(background, __FUNCTION__);
    return ret;
}

// A positive status is logged as a warning, any other as an error.
void PrintStatInformation(int status, int frameIdx)
{
    LogPrint(status > 0 ? LOG_PRIO_WARN : LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] %s%d", __FUNCTION__, __LINE__,
             "Global registration failed, frame index:", frameIdx);
}

// A second fit over the tracked features inside the face rectangle; the frame's matrix is
// restored from its slot afterwards.
int FaceRegistration(KltHomographyHandle* handle, HMatrix* hMatrix, const KltFeatureParams* features,
                     const StRansacParams* params, StMfnrRegInfo* regInfo, const KltSearchRect* rect,
                     HMatrix* faceMatrix, int32_t* faceCounts)
{
    LOGI("Enter face registration part, frame index: %d", features->frameIdx);
    const int n = PointCount(handle->tc);
    const int slot = features->frameIdx - 1;
    int s = 0;
    for (int i = 0; i < n; ++i) {
        const MatchPoint* p = handle->refPoints[i];
        // Only the reference side is checked here. Features that tracking lost still carry
        // matchVal -1 and are dropped later by SortMatchPoints.
        if (p->refVal >= 0.0f && Inside(p, rect)) {
            *handle->workPoints[s++] = *p;
        }
    }
    // Fills the rest of the array by cycling through the face features, because the fit below is
    // given all n entries. With s = 3 and n = 8, slots 3 to 7 take records 0, 1, 2, 0, 1.
    if (s > 0 && s < n) {
        for (int j = s; j < n; ++j) {
            *handle->workPoints[j] = *handle->workPoints[(j - s) % s];
        }
    }
    faceCounts[0] = regInfo->trackedCount[slot];
    // Without a face feature the fit gets zero points, which keeps it from using records that an
    // earlier call left in workPoints.
    int ret = GetHomograhpyMatrixByMatchPoints(handle, hMatrix, handle->workPoints, s > 0 ? n : 0, params,
                                               &faceCounts[1]);
    // A warning does not fail the frame: the face inlier count becomes 0 and faceMatrix still
    // receives what hMatrix holds. If the fit stopped for too few pairs before PROSAC, that is the
    // frame's own matrix.
    if (ret > 0) {
        LOGW("face matched failed.");
        faceCounts[1] = 0;
    } else if (ret < 0) {
        LOGE("GetHomograhpyMatrixByMatchPoints failed");
        return ret;
    }
    // The order matters: the face result must be copied out before the frame's matrix from the
    // slot overwrites it.
    if (memcpy_s(faceMatrix, sizeof(HMatrix), hMatrix, sizeof(HMatrix)) != EOK ||
        memcpy_s(hMatrix, sizeof(HMatrix), SlotMatrix(regInfo, slot), sizeof(HMatrix)) != EOK) {
        LOGE("memcpy_s failed");
        return -989;
    }
    return 0;
}

// Selection (first call), tracking, the fit and the slot of one frame.
int FeatureMatcherBlockKltC(KltHomographyHandle* handle, int stride, HMatrix* hMatrix, const KltFeatureParams* features,
                            StMfnrRegInfo* regInfo, const KltSearchRect* rect, HMatrix* faceMatrix,
                            int32_t* faceCounts)
{
    KLTTrackingContext* tc = handle->tc;
    const int n = PointCount(tc);
    const int slot = features->frameIdx - 1;
    // Computed anew on each call because the ISO may differ between frames, and set before the
    // selection that reads it.
    tc->pre_smooth_rad = KltPreSmoothRadius(handle->iso, tc->windowWidth);

    const int64_t listBytes = KLTFeatureListBytes(n);
    void* block = n > 0 ? MallocWithTag(static_cast<int>(listBytes), __FUNCTION__) : nullptr;
    if (block == nullptr) {
        LOGE("%s() line = %d, return error!", __FUNCTION__, __LINE__);
        return -1000;
    }
    int ret = KLTCreateFeatureList(n, static_cast<int>(listBytes), block);
    if (ret != 0) {
        LOGE("%s() line = %d, return error!", __FUNCTION__, __LINE__);
        FreeWithTag(block, __FUNCTION__);
        return ret;
    }
    auto* list = static_cast<KLTFeatureList*>(block);
    LOGI("pstFeatureParamsIn->iso : %d, tc->pre_smooth_rad : %d\n", handle->iso, tc->pre_smooth_rad);

    ret = FeatureDetectFromRefFrame(handle, stride, list);
    if (ret == 0) {
        ret = KltTrackFeatures(tc, handle->refImage, handle->matchImage, stride, handle->width,
                               handle->height, list);
    }
    if (ret == 0) {
        // The reference pyramid belongs to the reference image as long as the stored features do:
        // a caller that changes the reference image clears both.
        tc->refPyramidValid = 1;
    }
    if (ret != 0) {
        LOGE("%s() line = %d, return error!", __FUNCTION__, __LINE__);
        FreeWithTag(block, __FUNCTION__);
        return ret;
    }

    int tracked = 0;
    for (int i = 0; i < n; ++i) {
        const KLTFeature* f = list->feature[i];
        MatchPoint* p = handle->refPoints[i];
        // The different loss codes all become -1, the value that the later matchVal > -1 tests
        // reject. For a tracked feature the list now holds the position in the match image and the
        // residue.
        if (f->val < 0) {
            p->matchX = -1.0f;
            p->matchY = -1.0f;
            p->matchVal = -1.0f;
        } else {
            p->matchX = f->x;
            p->matchY = f->y;
            p->matchVal = static_cast<float>(f->val);
            ++tracked;
        }
    }
    regInfo->trackedCount[slot] = tracked;

    StRansacParams params;
    StRansacParamsInit(handle, &params);
    // A local copy, since the packed statistics must not be reached through an int pointer. It
    // starts from the stored count, so a path that reports no count leaves the old one in place.
    int32_t inliers = regInfo->inlierCount[slot];
    if (features->backgroundPriority == 0) {
        ret = GetHomograhpyMatrixByMatchPoints(handle, hMatrix, handle->refPoints, n, &params, &inliers);
    } else {
        ret = BackgroundPrority(handle, hMatrix, &params, rect, &inliers);
    }
    regInfo->inlierCount[slot] = inliers;

    // Stored before ret is examined, so the slot also receives the matrix left by a fit that ended
    // with a warning or an error. FaceRegistration reads the frame's matrix back from here, so
    // this has to come before it.
    if (memcpy_s(SlotMatrix(regInfo, slot), sizeof(HMatrix), hMatrix, sizeof(HMatrix)) != EOK) {
        LOGE("memcpy_s failed");
        FreeWithTag(block, __FUNCTION__);
        return -989;
    }
    if (ret != 0) {
        PrintStatInformation(ret, features->frameIdx);
        FreeWithTag(block, __FUNCTION__);
        return ret;
    }
    if (features->faceRegistration != 0) {
        ret = FaceRegistration(handle, hMatrix, features, &params, regInfo, rect, faceMatrix, faceCounts);
    }
    FreeWithTag(block, __FUNCTION__);
    return ret;
}

bool ValidImage(const Pic* pic)
{
    return pic != nullptr && pic->plane[0] != nullptr && pic->width >= 1 && pic->height >= 1 &&
           pic->stride >= pic->width;
}

bool ValidProcessInput(const KltHomographyHandle* handle, const Pic* ref, const Pic* match, const Pic* work,
                       const HMatrix* hMatrix, const KltFeatureParams* params, const StMfnrRegInfo* regInfo,
                       const KltSearchRect* rect, const HMatrix* faceMatrix, const int32_t* faceCounts)
{
    if (handle == nullptr || handle->tc == nullptr || handle->refPoints == nullptr || handle->workPoints == nullptr ||
        PointCount(handle->tc) < 1 || hMatrix == nullptr || params == nullptr || regInfo == nullptr) {
        return false;
    }
    // The match image must share the reference's size and stride, because the tracker is given one
    // width, height and stride for both.
    if (!ValidImage(ref) || !ValidImage(match) || work == nullptr || work->plane[0] == nullptr ||
        match->width != ref->width || match->height != ref->height || match->stride != ref->stride) {
        return false;
    }
    // The work image serves as 16-bit scratch and must hold four samples per reference pixel: a
    // 4000 x 3000 reference needs 48,000,000. The product is formed in 64 bits.
    const int64_t workSamples = static_cast<int64_t>(work->planeNum) * work->height * work->stride;
    if (workSamples < 4 * static_cast<int64_t>(ref->width) * ref->height) {
        return false;
    }
    // Frame indices start at 1 and frame i uses slot i - 1, so this range keeps the slot accesses
    // within the statistics arrays.
    if (params->frameIdx < 1 || params->frameIdx > kMfnrMaxFrames) {
        return false;
    }
    // The rectangle may be null when neither mode that reads it is switched on.
    if ((params->backgroundPriority != 0 || params->faceRegistration != 0) && rect == nullptr) {
        return false;
    }
    return params->faceRegistration == 0 || (faceMatrix != nullptr && faceCounts != nullptr);
}

}  // namespace

// ---- the final fit ----

int RefitOnInliers(const PointPairSet* sorted, float threshold, int minPointNum, unsigned char* masks, float* work,
                   void* scratch, PointPairSet* set, HMatrix* model)
{
    const int k = sorted->count;
    unsigned char* mask = masks;
    unsigned char* previous = masks + k;
    std::fill(previous, previous + k, 0);
    int rounds = 0;
    for (; rounds < kInlierRefitRounds; ++rounds) {
        // Squared distances under the model; the spread of those within the threshold.
        int within = 0;
        for (int i = 0; i < k; ++i) {
            const float d = PairDistance2(model, sorted, i);
            // The threshold is compared with a squared distance, so a value of 9 means 3 pixels. A
            // distance that is not a number fails the comparison and leaves the pair out.
            mask[i] = d <= threshold ? 1 : 0;
            if (mask[i] != 0) {
                work[within++] = d;
            }
        }
        // A homography has eight unknowns and each pair gives two equations, so fewer than four
        // pairs cannot determine it, however low minPointNum is.
        if (within < std::max(minPointNum, 4)) {
            break;
        }
        // Puts the median in the middle without a full sort. This reorders work, so its entries no
        // longer match the pair indices and the loop below computes the distances again.
        std::nth_element(work, work + within / 2, work + within);
        const float sigma2 = kMedianToSigma2 * work[within / 2];
        // A median of 0.04 gives sigma2 of about 0.0289 and a limit of about 0.46. A median of
        // 0.0005 would give about 0.0058 and is raised to 0.01. The threshold is applied last and
        // wins even when it is below that floor.
        const float limit = std::min(threshold, std::max(kRefitSigmas2 * sigma2, kRefitMinLimit2));
        int good = 0;
        for (int i = 0; i < k; ++i) {
            mask[i] = mask[i] != 0 && PairDistance2(model, sorted, i) <= limit ? 1 : 0;
            good += mask[i];
        }
        // The same choice as in the round before would only repeat the same fit, so the loop ends.
        // In the first round previous is all zero and cannot equal a mask with enough pairs.
        if (good < std::max(minPointNum, 4) || std::equal(mask, mask + k, previous)) {
            break;
        }
        int next = 0;
        // Pairs are taken from the full sorted set, not from the last selection, so a pair that
        // PROSAC or an earlier round rejected can return once the model has improved.
        for (int i = 0; i < k; ++i) {
            if (mask[i] != 0) {
                set->points1[2 * next] = sorted->points1[2 * i];
                set->points1[2 * next + 1] = sorted->points1[2 * i + 1];
                set->points2[2 * next] = sorted->points2[2 * i];
                set->points2[2 * next + 1] = sorted->points2[2 * i + 1];
                ++next;
            }
        }
        set->count = next;
        (void)RefineHomography(set, model, scratch);
        // The mask just used becomes the one to compare with, and the older buffer is overwritten
        // in the next round.
        std::swap(mask, previous);
    }
    LOGI("inlier refit: %d rounds, %d pairs\n", rounds, set->count);
    return rounds;
}

// ---- set-up ----

void GetSizeTCParams(const MfnrSizeParams* sizeParams, int width, int height, int32_t sizeVector[4])
{
    const int count = sizeParams == nullptr ? 0 : std::min(sizeParams->sizeParamCount, kMfnrSizeGroups);
    if (count < 1) {
        LOGI("SizeTCParams use default params\n");
        std::copy(kKltDefaultSizeVector, kKltDefaultSizeVector + kKltSizeVectorLength, sizeVector);
        return;
    }
    const int m = std::min(width, height);
    int group = count - 1;
    for (int g = 0; g < count; ++g) {
        if (sizeParams->sizeParamMinSide[g] <= m) {
            group = g;
            break;
        }
    }
    std::copy(sizeParams->sizeParamValues[group], sizeParams->sizeParamValues[group] + kKltSizeVectorLength,
              sizeVector);
}

int KltHomographyInit(KltHomographyHandle* handle, const MfnrTcParams* tc, const MfnrSizeParams* sizeParams,
                      const RansacParams* ransac, int width, int height)
{
    if (handle == nullptr) {
        return -1000;
    }
    // Cleared before the other arguments are checked, so a handle rejected for invalid input holds
    // null pointers and not stale ones.
    if (memset_s(handle, sizeof(KltHomographyHandle), 0, sizeof(KltHomographyHandle)) != EOK) {
        LOGE("memset_s error!");
        return -989;
    }
    if (tc == nullptr || sizeParams == nullptr || ransac == nullptr || width < 1 || height < 1) {
        LOGE("invalid input");
        return -995;
    }
    handle->ransacMaxIters = ransac->max_iters;
    handle->ransacThreshold = ransac->threshold;
    handle->ransacConfidence = ransac->confidence;

    handle->tc = static_cast<KLTTrackingContext*>(MallocWithTag(sizeof(KLTTrackingContext), __FUNCTION__));
    if (handle->tc == nullptr) {
        LOGE("Error: malloc in Function %s\n", __FUNCTION__);
        return -1000;
    }
    int32_t sizes[kKltSizeVectorLength];
    GetSizeTCParams(sizeParams, width, height, sizes);
    const int status = KLTCreateTrackingContext(tc, handle->tc, sizes);

    KLTTrackingContext* ctx = handle->tc;
    KLTFitBorderToFrame(ctx, width, height);
    LOGI("modified value: %d, %d, pyramid levels: %d ", ctx->borderX, ctx->borderY, ctx->nPyramidLevels);
    // One extra level for each full 2048 pixels of the longer side: 4096 gives two, 2047 none.
    // Added after the border fit, which may itself have dropped levels.
    ctx->nPyramidLevels += std::max(width, height) / 2048;

    const int n = PointCount(ctx);
    const int ret = ObtainPointArrays(handle, n);
    if (ret != 0) {
        KltHomographyUninit(handle);
        return ret;
    }
    handle->refFeaturesReady = 0;
    return status;
}

// ---- one frame ----

int KltPreSmoothRadius(int iso, int windowWidth)
{
    float f;
    if (iso < 101) {
        f = 0.0f;
    } else if (iso > 1000) {
        f = 1.0f;
    } else {
        f = std::fmaf(static_cast<float>(iso), 0.0011111111f, -0.11111111f);
    }
    return static_cast<int>(f * static_cast<float>(windowWidth));
}

// Puts the tracked features inside the rectangle first in workPoints, then appends those outside
// it, repeated to give them more weight in the fit. Returns the number of records written, which
// never exceeds n; entries beyond it keep older contents.
int CollectBackgroundPriorityPoints(MatchPoint* const* refPoints, int n, const KltSearchRect* rect,
                                    int multipleBackPoint, MatchPoint* background, MatchPoint* const* workPoints)
{
    int s = 0;
    int b = 0;
    for (int i = 0; i < n; ++i) {
        const MatchPoint* p = refPoints[i];
        // Written as a negation so that a value that is not a number is skipped as well.
        if (!(p->matchVal > -1.0f)) {
            continue;
        }
        if (Inside(p, rect)) {
            *workPoints[s++] = *p;
        } else {
            background[b++] = *p;
        }
    }
    int pointNum = s;
    if (s < n && b > 0) {
        // l / b is the number of full passes made over the background, and n - s is the room left.
        // With s = 10, b = 4 and three repetitions, n = 40 appends 12 records, while n = 15 stops
        // after 5. The b > 0 test above prevents a division by zero.
        for (int l = 0; l < n - s && l / b < multipleBackPoint; ++l) {
            *workPoints[s + l] = background[l % b];
            ++pointNum;
        }
    }
    return pointNum;
}

int KltHomographyProcess(KltHomographyHandle* handle, const Pic* refImage, const Pic* matchImage, const Pic* workImage,
                         HMatrix* hMatrix, const KltFeatureParams* params, StMfnrRegInfo* regInfo,
                         const KltSearchRect* rect, HMatrix* faceMatrix, int32_t* faceCounts)
{
    TimedSection section;
    TimedSectionBegin(&section, __FUNCTION__);
    int ret;
    if (!ValidProcessInput(handle, refImage, matchImage, workImage, hMatrix, params, regInfo, rect, faceMatrix,
                           faceCounts)) {
        LOGE("invalid input");
        ret = -995;
    } else {
        LOGI("klt_homography_process, stride:%d, width:%d\n", refImage->stride, refImage->width);
        handle->width = refImage->width;
        handle->height = refImage->height;
        // The handle only borrows these pointers from the caller's images; they are set again on
        // every call that passes the checks.
        handle->refImage = static_cast<unsigned char*>(refImage->plane[0]);
        handle->matchImage = static_cast<unsigned char*>(matchImage->plane[0]);
        handle->imgTmp = static_cast<int16_t*>(workImage->plane[0]);
        handle->iso = params->iso;
        handle->weight = params->weight;
        LOGI("klt->imgTmp=%p\n", static_cast<void*>(handle->imgTmp));
        ret = FeatureMatcherBlockKltC(handle, refImage->stride, hMatrix, params, regInfo, rect, faceMatrix, faceCounts);
    }
    // Only errors leave here. A warning such as 1003 goes on to log the matrix and is returned to
    // the caller, and the timed section is closed on both paths.
    if (ret < 0) {
        LOGE("ERROR: %s failed in %s line %d,error code:%d !\n", "FeatureMatcher_block_KLT_c", __FUNCTION__, __LINE__,
             ret);
        TimedSectionCloseTrace(&section);
        return ret;
    }
    for (int r = 0; r < 3; ++r) {
        LOGI("%f\t%f\t%f\n", static_cast<double>(hMatrix->h[3 * r]), static_cast<double>(hMatrix->h[3 * r + 1]),
             static_cast<double>(hMatrix->h[3 * r + 2]));
    }
    TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    return ret;
}

// ---- the robust fit ----

namespace {

// The usable records, sorted by matchVal / refVal, as the pair set.
int SortMatchPoints(MatchPoint* const* points, int n, PointPairSet* set)
{
    int k = 0;
    if (n > 0) {
        const int bytes = n * static_cast<int>(sizeof(MatchPoint));
        auto* area = static_cast<float*>(MallocWithTag(bytes, __FUNCTION__));
        if (area == nullptr) {
            LOGE("%s(),%dline, malloc error!", __FUNCTION__, __LINE__);
            LOGE("%s() line = %d, return error!", __FUNCTION__, __LINE__);
            return -1000;
        }
        if (memset_s(area, static_cast<size_t>(bytes), 0, static_cast<size_t>(bytes)) != EOK) {
            LOGE("memset_s error!");
            LOGE("%s() line = %d, return error!", __FUNCTION__, __LINE__);
            FreeWithTag(area, __FUNCTION__);
            return -989;
        }
        for (int i = 0; i < n; ++i) {
            const MatchPoint* p = points[i];
            // Lost and empty features are left out, so k may end below n and the records stay
            // packed at the front of the area.
            if (p->matchVal > -1.0f) {
                float* r = area + static_cast<size_t>(k) * kRecordFloats;
                r[0] = p->refX;
                r[1] = p->refY;
                r[2] = p->refVal;
                r[3] = p->matchX;
                r[4] = p->matchY;
                // Residue relative to corner score, where lower is better: residue 50 with score
                // 1000 gives 0.05 and ranks ahead of the same residue with score 200, at 0.25. The
                // ascending order matters because PROSAC draws its samples from the best-ranked
                // pairs first.
                r[5] = p->matchVal / p->refVal;
                ++k;
            }
        }
        QuickSortMatchPoints(area, k);
        for (int j = 0; j < k; ++j) {
            const float* r = area + static_cast<size_t>(j) * kRecordFloats;
            set->points1[2 * j] = r[0];
            set->points1[2 * j + 1] = r[1];
            set->points2[2 * j] = r[3];
            set->points2[2 * j + 1] = r[4];
        }
        FreeWithTag(area, __FUNCTION__);
    }
    set->count = k;
    LOGI("corner_count_inlier: %d\n", k);
    return 0;
}

}  // namespace

// Ranks the pairs, runs PROSAC, refines the model on its inliers and then refits it against all
// ranked pairs. Returns 0, 1003 when too few pairs remain before or after PROSAC, or a negative
// error. An n of 0 or less is accepted and simply yields no pairs.
int GetHomograhpyMatrixByMatchPoints(const KltHomographyHandle* handle, HMatrix* hMatrix, MatchPoint* const* points,
                                     int n, const StRansacParams* params, int32_t* inlierCount)
{
    const clock_t start = clock();
    if (handle == nullptr || hMatrix == nullptr || params == nullptr || inlierCount == nullptr ||
        (n > 0 && points == nullptr) || n > kMaxPoints) {
        LOGE("invalid input");
        return -989;
    }
    const char* tag = __FUNCTION__;
    void* block = nullptr;
    PointPairSet set = {nullptr, nullptr, 0};
    if (n > 0) {
        const int bytes = kPointBlockBytesPerPair * n;
        block = MallocWithTag(bytes, tag);
        if (block == nullptr) {
            LOGE("%s(),%dline, malloc error!", __FUNCTION__, __LINE__);
            return -1000;
        }
        if (memset_s(block, static_cast<size_t>(bytes), 0, static_cast<size_t>(bytes)) != EOK) {
            LOGE("memset_s error!");
            FreeWithTag(block, tag);
            return -989;
        }
        set.points1 = static_cast<float*>(block);
        set.points2 = set.points1 + 2 * static_cast<size_t>(n);
    }
    int ret = SortMatchPoints(points, n, &set);
    if (ret != 0) {
        FreeWithTag(block, tag);
        return ret;
    }
    const int k = set.count;
    // Stops before PROSAC, so hMatrix keeps the caller's contents and the reported count is that
    // of the usable pairs, not of inliers.
    if (k < handle->minPointNum) {
        LOGW("Warning: feature num is under %d,matchnum is %d !\n", handle->minPointNum, k);
        *inlierCount = k;
        LOGW("%s() line = %d, return waring!", __FUNCTION__, __LINE__);
        FreeWithTag(block, tag);
        return 1003;
    }
    // The refit's solver tables need JacobiScratchBytes(9) bytes whatever the pair count.
    const int scratchBytes = std::max(kRefitBytesPerPair * k, JacobiScratchBytes(9));
    void* scratch = MallocWithTag(scratchBytes, tag);
    if (scratch == nullptr) {
        LOGE("%s(),%dline, malloc error!", __FUNCTION__, __LINE__);
        FreeWithTag(block, tag);
        return -1000;
    }
    if (memset_s(scratch, static_cast<size_t>(scratchBytes), 0, static_cast<size_t>(scratchBytes)) != EOK) {
        LOGE("memset_s error!");
        FreeWithTag(scratch, tag);
        FreeWithTag(block, tag);
        return -989;
    }
    // PROSAC compacts the set in place: the sorted pairs are kept for the inlier refit.
    const int keptBytes = (kPointBlockBytesPerPair + 4) * k + 2 * k;
    void* kept = MallocWithTag(keptBytes, tag);
    if (kept == nullptr) {
        LOGE("%s(),%dline, malloc error!", __FUNCTION__, __LINE__);
        FreeWithTag(scratch, tag);
        FreeWithTag(block, tag);
        return -1000;
    }
    PointPairSet sorted = {static_cast<float*>(kept), static_cast<float*>(kept) + 2 * static_cast<size_t>(k), k};
    std::copy(set.points1, set.points1 + 2 * k, sorted.points1);
    std::copy(set.points2, set.points2 + 2 * k, sorted.points2);
    float* distances = sorted.points2 + 2 * static_cast<size_t>(k);
    unsigned char* masks = reinterpret_cast<unsigned char*>(distances + k);
    LOGI("before ransac match_point_um = %d\n", k);
    ret = ProsacEstimation(&set, hMatrix, params);
    if (ret < 0) {
        LOGE("%s() line = %d, return error!", __FUNCTION__, __LINE__);
    } else {
        LOGI("after ransac match_point_um = %d\n", set.count);
        *inlierCount = set.count;
        // hMatrix already holds PROSAC's model at this point, unlike in the earlier warning, and
        // inlierCount tells how many pairs supported it.
        if (set.count < handle->minPointNum) {
            LOGW("Warning: feature num after prosac/ransac is under %d, pointNum is %d !\n", handle->minPointNum,
                 set.count);
            ret = 1003;
        } else if (RefineHomography(&set, hMatrix, scratch) != 0) {
            LOGE("RefineHomography error!");
            ret = -994;
        } else {
            // The count is taken again afterwards because the refit may replace the contents of
            // set with more or fewer pairs than PROSAC kept.
            RefitOnInliers(&sorted, params->threshold, handle->minPointNum, masks, distances, scratch, &set, hMatrix);
            *inlierCount = set.count;
            LOGI("RANSAC time : %ld\n", static_cast<long>(clock() - start));
        }
    }
    FreeWithTag(kept, tag);
    FreeWithTag(scratch, tag);
    FreeWithTag(block, tag);
    return ret;
}

namespace {

inline float Key(const float* records, int i)
{
    return records[static_cast<size_t>(i) * kRecordFloats + 5];
}

inline void SwapRecords(float* records, int a, int b)
{
    float* ra = records + static_cast<size_t>(a) * kRecordFloats;
    float* rb = records + static_cast<size_t>(b) * kRecordFloats;
    for (int k = 0; k < kRecordFloats; ++k) {
        std::swap(ra[k], rb[k]);
    }
}

}  // namespace

// Sorts whole records in place by ascending key. Keys 3, 1, 2 become 1, 3, 2 when the middle one
// moves to the front as pivot; it is already in place, and the loop goes on with 3, 2. A null
// array or fewer than two records is left alone.
void QuickSortMatchPoints(float* records, int count)
{
    // The smaller part recursively, the larger one in this loop: the depth stays logarithmic.
    while (records != nullptr && count >= 2) {
        // Taking the middle record as pivot splits input that is already sorted evenly; the first
        // record would make it the slowest case.
        SwapRecords(records, 0, count / 2);
        const float pivot = Key(records, 0);
        int hi = count;
        int lo = 0;
        for (;;) {
            do {
                // The negated comparison also passes over keys that are not numbers, such as 0 /
                // 0. With such a pivot no key satisfies it, and only the hi > 0 bound stops the
                // scan.
                --hi;
            } while (hi > 0 && !(Key(records, hi) <= pivot));
            bool crossed = false;
            do {
                ++lo;
                if (lo >= hi) {
                    crossed = true;
                    break;
                }
            } while (!(Key(records, lo) >= pivot));
            if (crossed) {
                break;
            }
            SwapRecords(records, lo, hi);
        }
        // Here the record at hi is not above the pivot and those after it are not below, so the
        // swap puts the pivot in its final place. Neither part below includes it again.
        SwapRecords(records, 0, hi);
        float* right = records + static_cast<size_t>(hi + 1) * kRecordFloats;
        const int rightCount = count - hi - 1;
        if (hi < rightCount) {
            QuickSortMatchPoints(records, hi);
            records = right;
            count = rightCount;
        } else {
            QuickSortMatchPoints(right, rightCount);
            count = hi;
        }
    }
}

// ---- debug dumps ----

namespace {

// The name follows the closing bracket directly, so index 2 and name _x end in
// temporal_avg[2]_x.dat.
std::string TemporalAvgPath(int index, const std::string& name)
{
    return DevicePath("/data/vendor/camera/img/output/temporal_avg[") + std::to_string(index) + "]" + name + ".dat";
}

}  // namespace

// Writes each plane that is present to its own file, with the plane number in the name. Width and
// stride count 16-bit samples and are doubled to bytes, so a width of 4000 writes rows of 8000
// bytes.
void DumpWarpPlanes(const Pic* planes, int index, int rows, int width, int stride)
{
    if (planes == nullptr) {
        return;
    }
    for (int k = 0; k < kPicMaxPlanes; ++k) {
        if (planes->plane[k] == nullptr) {
            continue;
        }
        const std::string path =
            TemporalAvgPath(index, "_klt_homography_warp_raw_ppData[" + std::to_string(k) + "]");
        WriteBufToFile(planes->plane[k], 2 * width, rows, 2 * stride, path.c_str(), 0, 1);
    }
}

// Unlike in DumpWarpPlanes, the row length and stride are already in bytes and are passed on
// unchanged. A null buffer writes nothing.
void DumpGhostMap(const void* buffer, int index, int rows, int rowBytes, int strideBytes)
{
    if (buffer == nullptr) {
        return;
    }
    const std::string path = TemporalAvgPath(index, "_ghost_detection_pGhostMap0");
    WriteBufToFile(buffer, rowBytes, rows, strideBytes, path.c_str(), 0, 1);
}
