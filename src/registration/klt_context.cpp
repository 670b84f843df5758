/*
 * Sets up and releases the KLT tracking context and the feature lists used with it. Creation
 * copies the parameters into memory the caller supplies, then makes the window sizes odd and
 * derives the border from window, level count and subsampling, so those fields must be set before
 * UpdateTrackingBorder runs. KLTFitBorderToFrame may later shrink the border along with the level
 * count. Release walks the pyramids by the level counts stored in the context and frees the
 * context last.
 */
#include "registration/klt_context.h"

#include <algorithm>
#include <climits>
#include <cstddef>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/real_to_int.h"
#include "common/securec.h"

namespace {

int SaturateToInt(int64_t v)
{
    return static_cast<int>(std::min<int64_t>(std::max<int64_t>(v, INT_MIN), INT_MAX));
}

// Yields an odd size of at least 3, so a window has a centre pixel: 8 becomes 9, while 2, 1 and
// negative values become 3.
int FixWindow(int v)
{
    if (v % 2 != 1) {
        v += 1;
    }
    return v <= 2 ? 3 : v;
}

void FixWindows(KLTTrackingContext* context)
{
    context->windowWidth = FixWindow(context->windowWidth);
    context->windowHeight = FixWindow(context->windowHeight);
}

// Margin kept free for the coarsest level's window, in full-size pixels.
void DeriveBorder(KLTTrackingContext* context)
{
    const int levels = context->nPyramidLevels;
    const float ratio = 1.0f / static_cast<float>(context->subsampling);
    int n = 2;
    for (int i = 1; i < levels; ++i) {
        n = RealToInt(static_cast<double>((static_cast<float>(n) + 2.0f) * ratio) + 0.99);
    }
    // p is the subsampling raised to levels - 1, so 3 levels at 4 give 16. Clamping it to the int
    // range at each step keeps the product below within 64 bits. With one level and a 7 x 7 window
    // the border is 1 x (2 + 3) = 5.
    int64_t p = 1;
    for (int i = 1; i < levels; ++i) {
        p = std::min<int64_t>(std::max<int64_t>(p * context->subsampling, INT_MIN), INT_MAX);
    }
    const int64_t half = std::max(context->windowWidth, context->windowHeight) / 2;
    const int border = SaturateToInt(p * (static_cast<int64_t>(n) + half));
    context->borderX = border;
    context->borderY = border;
}

// Clears the entries but cannot clear the caller's own pointer to the table, so FreeContext resets
// those itself.
template <typename T>
void FreeLevels(T** pyramid, int levels, const char* tag)
{
    if (pyramid == nullptr) {
        return;
    }
    for (int i = 0; i < levels; ++i) {
        FreeWithTag(pyramid[i], tag);
        pyramid[i] = nullptr;
    }
    FreeWithTag(pyramid, tag);
}

void FreeContext(KLTTrackingContext* context, const char* levelTag, const char* contextTag)
{
    if (context == nullptr) {
        return;
    }
    FreeLevels(context->pyramidImage, context->nPyramidLevels, levelTag);
    FreeLevels(context->pyramidGradX, context->nPyramidLevels, levelTag);
    FreeLevels(context->pyramidGradY, context->nPyramidLevels, levelTag);
    // The kept and ready pyramids have level counts of their own, which may differ from
    // nPyramidLevels.
    FreeLevels(context->keptPyramid, context->keptLevels, levelTag);
    context->keptPyramid = nullptr;
    FreeLevels(context->ready.image, context->ready.levels, levelTag);
    FreeLevels(context->ready.gradX, context->ready.levels, levelTag);
    FreeLevels(context->ready.gradY, context->ready.levels, levelTag);
    context->ready = KltReadyPyramids{};
    context->pyramidImage = nullptr;
    context->pyramidGradX = nullptr;
    context->pyramidGradY = nullptr;
    FreeWithTag(context, contextTag);
}

// Header, pointer table and records share one block, so a single free releases the whole list. A
// negative n gets no slots but is still stored in nFeatures.
void LayOutList(KLTFeatureList* list, int n)
{
    auto* base = reinterpret_cast<unsigned char*>(list);
    const int slots = n > 0 ? n : 0;
    list->nFeatures = n;
    list->feature = reinterpret_cast<KLTFeature**>(base + sizeof(KLTFeatureList));
    auto* records = reinterpret_cast<KLTFeature*>(base + sizeof(KLTFeatureList) + sizeof(KLTFeature*) * slots);
    for (int i = 0; i < slots; ++i) {
        list->feature[i] = records + i;
    }
}

}  // namespace

int KLTCreateTrackingContext(const MfnrTcParams* tc, KLTTrackingContext* context, const int32_t sizeVector[4])
{
    // Clearing comes before the argument check, so a call that fails on missing parameters still
    // leaves a zeroed context.
    if (memset_s(context, sizeof(KLTTrackingContext), 0, sizeof(KLTTrackingContext)) != EOK) {
        LOGE("memset_s error!");
        return -989;
    }
    if (tc == nullptr || sizeVector == nullptr) {
        LOGE("invalid input");
        return -989;
    }
    context->minFeatureDistance = sizeVector[0];
    context->windowWidth = sizeVector[1];
    context->windowHeight = sizeVector[2];
    context->nPyramidLevels = sizeVector[3];
    context->min_eigenvalue = tc->min_eigenvalue;
    context->min_determinant = tc->min_determinant;
    context->min_displacement = tc->min_displacement;
    context->max_iterations = tc->max_iterations;
    context->max_residue = tc->max_residue;
    context->step_factor = tc->step_factor;
    context->subsampling = tc->subsampling;
    context->divnum_x = tc->divnum_x;
    context->divnum_y = tc->divnum_y;
    context->fnum_block = tc->fnum_block;
    context->multipleBackPoint = tc->multipleBackPoint;
    context->smoothFactors[0] = 1.0f;
    context->smoothFactors[1] = 0.1f;
    context->smoothFactors[2] = 0.9f;
    context->pre_smooth_rad = 11;
    UpdateTrackingBorder(context);
    return 0;
}

void NormalizeWindowSize(KLTTrackingContext* context)
{
    if (context != nullptr) {
        FixWindows(context);
    }
}

void UpdateTrackingBorder(KLTTrackingContext* context)
{
    if (context == nullptr) {
        return;
    }
    FixWindows(context);
    DeriveBorder(context);
}

void KLTFitBorderToFrame(KLTTrackingContext* context, int width, int height)
{
    if (context == nullptr) {
        return;
    }
    const int limitX = RealToInt(static_cast<float>(width) * 0.2f);
    const int limitY = RealToInt(static_cast<float>(height) * 0.2f);
    const int ss = context->subsampling;
    // Each pass divides the border by the subsampling and gives up one level, down to one. In a
    // 1000 x 800 frame the limits are 200 and 160, so a border of 400 at subsampling 4 becomes 100
    // after one pass. A subsampling below 2 would make no progress, and the zero test ends the
    // loop when a limit is negative.
    while ((context->borderX > limitX || context->borderY > limitY) && ss >= 2 &&
           (context->borderX != 0 || context->borderY != 0)) {
        context->borderX /= ss;
        context->borderY /= ss;
        if (context->nPyramidLevels > 1) {
            // FreeContext releases as many levels as this count says, so it must not drop while
            // pyramids of the old depth are attached.
            context->nPyramidLevels -= 1;
        }
    }
}

void KLTFreeTrackingContext(KLTTrackingContext* context)
{
    FreeContext(context, "KltFreePyramid", "KLTFreeTrackingContext");
}

// Does the same release as KLTFreeTrackingContext; only the tags passed on differ.
void KltFreeTrackingContext(KLTTrackingContext* context)
{
    FreeContext(context, "KLTFreePyramid", "KltFreeTrackingContext");
}

void KLTFreePyramid(void** pyramid, int levels)
{
    FreeLevels(pyramid, levels, "KLTFreePyramid");
}

int KLTCreateFeatureList(int n, int blockBytes, void* block)
{
    if (memset_s(block, static_cast<size_t>(blockBytes), 0, static_cast<size_t>(blockBytes)) != EOK) {
        LOGE("memset_s error!");
        return -989;
    }
    // The size is checked after the clear, so a block that is too small comes back zeroed and
    // without a list in it.
    if (blockBytes < KLTFeatureListBytes(n)) {
        LOGE("list of %d features does not fit %d bytes", n, blockBytes);
        return -989;
    }
    LayOutList(static_cast<KLTFeatureList*>(block), n);
    return 0;
}

KLTFeatureList* KLTCreateFeatureList(int n)
{
    // Computed in 64 bits so that a large n is refused instead of wrapping. The header takes 16
    // bytes and each feature 20 for its pointer and record: 100 features need 2016.
    const int64_t bytes = 20 * static_cast<int64_t>(n) + 16;  // refused by the pool below 1
    void* block = bytes > INT_MAX ? nullptr : MallocWithTag(SaturateToInt(bytes), "KLTCreateFeatureList");
    if (block == nullptr) {
        LOGE("memory allocation failure.");
        return nullptr;
    }
    if (memset_s(block, static_cast<size_t>(bytes), 0, static_cast<size_t>(bytes)) != EOK) {
        LOGE("memset_s error!");
        FreeWithTag(block, "KLTCreateFeatureList");
        return nullptr;
    }
    auto* list = static_cast<KLTFeatureList*>(block);
    LayOutList(list, n);
    return list;
}

void KLTFreeFeatureList(KLTFeatureList* list)
{
    FreeWithTag(list, "KLTFreeFeatureList");
}

int CountTrackedFeatures(const KLTFeatureList* list)
{
    if (list == nullptr) {
        return 0;
    }
    int tracked = 0;
    // A list with zero or negative nFeatures skips the loop and counts 0.
    for (int i = 0; i < list->nFeatures; ++i) {
        if (list->feature[i]->val >= 0) {
            ++tracked;
        }
    }
    return tracked;
}
