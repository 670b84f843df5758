/*
 * Runs the reference image's feature selection on a separate thread and later hands its result to
 * the registration call. Starting fills a heap object with a private copy of the context, a
 * private feature list and the image geometry, launches the thread and parks the object on the
 * handle. Taking joins the thread, compares what the selection used with what the current call
 * would use, and on a match copies the features and moves the pyramids into the context. Dropping
 * joins too before it frees the object, so the thread's results are read or freed after it has
 * ended.
 */
#include "registration/klt_select_ahead.h"

#include <new>
#include <thread>

#include "common/log.h"
#include "common/mem_pool.h"
#include "registration/klt_homography.h"
#include "registration/klt_select.h"
#include "registration/klt_track.h"

namespace {

constexpr const char* kTag = "KltSelectionAhead";

// Only what the selection reads of the context.
bool SameSelectionSettings(const KLTTrackingContext& a, const KLTTrackingContext& b)
{
    // A setting that the selection starts to read must be added here, or a result made with
    // another value of it would be accepted.
    return a.minFeatureDistance == b.minFeatureDistance && a.windowWidth == b.windowWidth &&
           a.windowHeight == b.windowHeight && a.min_eigenvalue == b.min_eigenvalue && a.borderX == b.borderX &&
           a.borderY == b.borderY && a.divnum_x == b.divnum_x && a.divnum_y == b.divnum_y &&
           a.fnum_block == b.fnum_block && a.pre_smooth_rad == b.pre_smooth_rad;
}

// The window fix of the selection, for comparing settings before and after it.
int FixedSide(int v)
{
    // Negative input gives 3, other input the next odd number but at least 3: 10 becomes 11, 11
    // stays 11, 0 becomes 3.
    return v < 0 ? 3 : (v | 1) < 3 ? 3 : (v | 1);
}

KLTTrackingContext FixedWindows(KLTTrackingContext c)
{
    c.windowWidth = FixedSide(c.windowWidth);
    c.windowHeight = FixedSide(c.windowHeight);
    return c;
}

}  // namespace

// The thread works through a pointer to this object, which therefore stays at one heap address
// until the join. The thread writes settings, status, ready and the list's records.
struct KltSelectionAhead {
    KLTTrackingContext settings;  // a copy: the selection writes its window fix back here
    KLTTrackingContext asStarted; // the copy before the selection, its windows fixed
    const unsigned char* image;
    int16_t* imgTmp;
    int stride;
    int width;
    int height;
    KLTFeatureList* list;  // pool block
    int status;
    bool buildPyramids;      // the first tracking call of the context comes next
    KltReadyPyramids ready;  // built after the selection when buildPyramids is set
    std::thread thread;
};

int KltStartSelectionAhead(KltHomographyHandle* handle, const Pic* refImage, const Pic* workImage, int iso)
{
    if (handle == nullptr || handle->tc == nullptr || handle->selectionAhead != nullptr || refImage == nullptr ||
        workImage == nullptr || refImage->plane[0] == nullptr || workImage->plane[0] == nullptr) {
        return 0;
    }
    const KLTTrackingContext* tc = handle->tc;
    const int64_t n = static_cast<int64_t>(tc->divnum_x) * tc->divnum_y * tc->fnum_block;
    const int64_t bytes = KLTFeatureListBytes(static_cast<int>(n > 0 && n < INT32_MAX ? n : 0));
    if (n < 1 || bytes > INT32_MAX) {
        return 0;
    }
    auto* ahead = new (std::nothrow) KltSelectionAhead();
    if (ahead == nullptr) {
        return 0;
    }
    void* block = MallocWithTag(static_cast<int>(bytes), kTag);
    if (block == nullptr || KLTCreateFeatureList(static_cast<int>(n), static_cast<int>(bytes), block) != 0) {
        FreeWithTag(block, kTag);
        delete ahead;
        return 0;
    }
    ahead->settings = *tc;
    // The radius is part of the later comparison, so an iso that leads the registration call to
    // another radius makes it select again.
    ahead->settings.pre_smooth_rad = KltPreSmoothRadius(iso, tc->windowWidth);
    // Copied before the thread starts, because the selection changes the windows in settings. As
    // both sides are compared with fixed windows, a context holding 10 still matches one already
    // normalised to 11.
    ahead->asStarted = FixedWindows(ahead->settings);
    ahead->image = static_cast<const unsigned char*>(refImage->plane[0]);
    ahead->imgTmp = static_cast<int16_t*>(workImage->plane[0]);
    ahead->stride = refImage->stride;
    ahead->width = refImage->width;
    ahead->height = refImage->height;
    ahead->list = static_cast<KLTFeatureList*>(block);
    ahead->status = -1;
    ahead->buildPyramids = tc->pyramidsAllocated != 1 && tc->refPyramidValid != 1;
    try {
        ahead->thread = std::thread([ahead] {
            ahead->status = KltSelectGoodFeaturesCore(&ahead->settings, ahead->image, ahead->imgTmp, ahead->stride,
                                                      ahead->width, ahead->height, ahead->list);
            // The status is dropped on purpose: a failed build leaves ready empty, and the
            // tracking call then builds the pyramids itself.
            if (ahead->status == 0 && ahead->buildPyramids) {
                (void)KltBuildReadyPyramids(&ahead->settings, ahead->image, ahead->stride, ahead->width,
                                            ahead->height, &ahead->ready);
            }
        });
    } catch (...) {
        // std::thread throws when no thread can be started. The handle does not point to the
        // object yet, so it is freed here and the caller selects as usual.
        FreeWithTag(block, kTag);
        delete ahead;
        return 0;
    }
    handle->selectionAhead = ahead;
    return 1;
}

void KltDropSelectionAhead(KltHomographyHandle* handle)
{
    if (handle == nullptr || handle->selectionAhead == nullptr) {
        return;
    }
    KltSelectionAhead* ahead = handle->selectionAhead;
    handle->selectionAhead = nullptr;
    // Joining comes before the frees because the thread writes into these blocks, and destroying a
    // joinable std::thread ends the program. After a take the thread is already joined.
    if (ahead->thread.joinable()) {
        ahead->thread.join();
    }
    FreeWithTag(ahead->list, kTag);
    KltFreeReadyPyramids(&ahead->ready);
    delete ahead;
}

bool KltTakeSelectionAhead(KltHomographyHandle* handle, int stride, KLTFeatureList* list)
{
    if (handle == nullptr || handle->selectionAhead == nullptr) {
        return false;
    }
    KltSelectionAhead* ahead = handle->selectionAhead;
    if (ahead->thread.joinable()) {
        ahead->thread.join();
    }
    const KLTTrackingContext* tc = handle->tc;
    const bool match = tc != nullptr && list != nullptr && ahead->status == 0 && ahead->image == handle->refImage &&
                       ahead->imgTmp == handle->imgTmp && ahead->stride == stride && ahead->width == handle->width &&
                       ahead->height == handle->height && ahead->list->nFeatures == list->nFeatures &&
                       SameSelectionSettings(ahead->asStarted, FixedWindows(*tc));
    if (match) {
        // Equal nFeatures keeps this loop inside both lists. The records are copied, not the
        // pointers, since the source block is freed below.
        for (int i = 0; i < list->nFeatures; ++i) {
            *list->feature[i] = *ahead->list->feature[i];
        }
        handle->tc->windowWidth = ahead->settings.windowWidth;
        handle->tc->windowHeight = ahead->settings.windowHeight;
        // The tracking call that follows takes them when it would build these very pyramids.
        KltFreeReadyPyramids(&handle->tc->ready);
        // The planes change owner here; emptying the source keeps the drop below from freeing what
        // the context now holds.
        handle->tc->ready = ahead->ready;
        ahead->ready = KltReadyPyramids{};
        if (GetLogSwitches()->debugLog) {
            LogPrint(LOG_PRIO_DEBUG, kAlgoTag, "[%s.%-4d] Entering.", "KltSelectGoodFeatures", __LINE__);
        }
        LogPrint(LOG_PRIO_INFO, kLogTag, "[%-22s - %-4d] %d features detected\n", "KltSelectGoodFeatures", __LINE__,
                 CountTrackedFeatures(list));
        if (GetLogSwitches()->debugLog) {
            LogPrint(LOG_PRIO_DEBUG, kAlgoTag, "[%s.%-4d] Leaving .", "KltSelectGoodFeatures", __LINE__);
        }
    }
    KltDropSelectionAhead(handle);
    return match;
}
