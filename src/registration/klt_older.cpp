/*
 * Picks point features on a grey image and follows them into a second image of the same size,
 * working through a KLTFeatureList whose slots are filled by selection and then read by tracking.
 * Selection smooths a private copy, averages gradient products over the window and hands them to
 * CalFeatureBand; it leaves the context unchanged. Tracking does change the context: it keeps the
 * reference pyramid and its gradients there for later calls, while the second image's pyramid
 * lives for one call. Selection must run first, since tracking passes over slots with a negative
 * val. Both return 0 or a negative status and release their temporary buffers on every exit.
 */
#include "registration/klt_older.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <ctime>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "filter/filter_support.h"
#include "registration/klt_pyramid.h"
#include "registration/klt_select.h"
#include "registration/klt_track.h"

namespace {

// Level arrays are sized and cleared at 16 bytes per level, more than a pointer takes. A caller of
// KltCreatePyramid must pass at least that, so 3 levels need arrayBytes of 48 or more; with less,
// memset_s refuses and the call returns -989.
constexpr int kLevelPointerBytes = 16;
// One candidate is x, y and the value that goes into the feature's val, in that order.
constexpr int kCandidateInts = 3;
constexpr int kTrackWindows = 4;  // gx, gy, reference, tracked
// Keeps the int32 column sums of BoxMean in range. While sliding, a sum briefly holds 2r + 2
// samples, at most 65536, and 65536 x -32768 is exactly the lowest int32.
constexpr int kBoxMaxRadiusOlder = 32767;

// Returns an odd side of at least 3, so that the window has a centre pixel and its half is 1 or
// more: 10 becomes 11, 11 stays, 0 and negative values become 3.
int FixWindowSide(int v)
{
    return v < 0 ? 3 : std::max(v | 1, 3);
}

void SetSlot(KLTFeature* f, float x, float y, int32_t val)
{
    f->x = x;
    f->y = y;
    f->val = val;
}

// Empties the slots from `from` to the end of the list, so a list longer than the number of points
// found carries no leftovers from an earlier selection.
void MarkEmpty(KLTFeatureList* features, int from)
{
    for (int i = std::max(from, 0); i < features->nFeatures; ++i) {
        SetSlot(features->feature[i], -1.0f, -1.0f, kKltEmpty);
    }
}

// ---- box means ----

template <typename T>
int BoxMean(const T* src, T* dst, int w, int h, int r)
{
    // Rounded mean over a (2r + 1) square, clipped at the borders, in two running-sum passes, so
    // the cost per pixel does not grow with r. The planes are packed (stride equals w). src and
    // dst may be the same plane, because dst is written only after both passes are finished; the
    // selection relies on this.
    const char* name = "BoxFilter";
    // The whole window must fit the plane in both directions. This also keeps the start-up loops
    // over 0..r inside it.
    if (src == nullptr || dst == nullptr || r < 0 || r > kBoxMaxRadiusOlder || w < 1 || h < 1 ||
        static_cast<int64_t>(w) < 2 * static_cast<int64_t>(r) + 1 ||
        static_cast<int64_t>(h) < 2 * static_cast<int64_t>(r) + 1) {
        FILTER_LOGE(name, "invalid input: %d x %d, radius %d", w, h, r);
        return -995;
    }
    const int64_t bytes = static_cast<int64_t>(w) * h * 4;
    auto* vert = static_cast<int32_t*>(FilterPoolAlloc(bytes, name));
    auto* horz = static_cast<int32_t*>(FilterPoolAlloc(bytes, name));
    if (vert == nullptr || horz == nullptr) {
        FILTER_LOGE(name, "MALLOC failed");
        FreeWithTag(vert, name);
        FreeWithTag(horz, name);
        return -1000;
    }
    auto at = [w](int x, int y) { return static_cast<ptrdiff_t>(y) * w + x; };
    // Column sums of the rows inside the window, running down the plane.
    for (int x = 0; x < w; ++x) {
        int32_t s = 0;
        // The sum for y = 0 covers rows 0..r only, as the rows above the plane do not exist.
        for (int y = 0; y <= r; ++y) {
            s += src[at(x, y)];
        }
        // Each sum is stored before the window moves on. With r = 1, row 0 gets rows 0 + 1, row 1
        // gets 0 + 1 + 2, and only then does row 0 drop out, so row 2 gets 1 + 2 + 3.
        for (int y = 0; y < h; ++y) {
            vert[at(x, y)] = s;
            if (y + r + 1 < h) {
                s += src[at(x, y + r + 1)];
            }
            if (y - r >= 0) {
                s -= src[at(x, y - r)];
            }
        }
    }
    for (int y = 0; y < h; ++y) {
        // Rows and columns really inside the plane. The divisor shrinks with the clipped window,
        // so borders are not darkened: with r = 1 a corner divides by 4, an edge pixel by 6 and an
        // inner one by 9.
        const int rows = std::min(y + r, h - 1) - std::max(y - r, 0) + 1;
        // 64 bits here, because up to 2r + 1 column sums, each possibly near the int32 limit, are
        // added.
        int64_t s = 0;
        for (int x = 0; x <= r; ++x) {
            s += vert[at(x, y)];
        }
        for (int x = 0; x < w; ++x) {
            const int cols = std::min(x + r, w - 1) - std::max(x - r, 0) + 1;
            const int64_t n = static_cast<int64_t>(rows) * cols;
            // Adding half the divisor rounds to nearest for sums of zero or more: a corner sum of
            // 10 over 4 pixels gives (10 + 2) / 4 = 3.
            horz[at(x, y)] = static_cast<int32_t>((s + n / 2) / n);
            if (x + r + 1 < w) {
                s += vert[at(x + r + 1, y)];
            }
            if (x - r >= 0) {
                s -= vert[at(x - r, y)];
            }
        }
    }
    const int64_t count = static_cast<int64_t>(w) * h;
    for (int64_t i = 0; i < count; ++i) {
        // A mean lies within the range of its samples, so the narrowing cast loses nothing.
        dst[i] = static_cast<T>(horz[i]);
    }
    FreeWithTag(vert, name);
    FreeWithTag(horz, name);
    return 0;
}

// ---- pyramids ----

template <typename T>
int CreatePyramid(int width, int height, int ss, int levels, T** pyramid, int arrayBytes)
{
    // Fills the caller's array with one cleared plane per level, each side divided by ss from
    // level to level with the remainder dropped. After a failed allocation or plane clear, the
    // planes made so far are freed and their entries are null again; the array itself stays the
    // caller's.
    const char* name = "KltCreatePyramid";
    if (pyramid == nullptr || levels < 1 || ss < 1 || arrayBytes < 0) {
        FILTER_LOGE(name, "invalid pyramid: %d levels, subsampling %d", levels, ss);
        return -995;
    }
    int lw = 0;
    int lh = 0;
    // Checking the last level is enough, since sizes only shrink: 20 x 20 with ss 4 gives 20, 5,
    // 1, and a fourth level would be 0 and is refused.
    KLTPyramidLevelSize(width, height, ss, levels - 1, &lw, &lh);
    if (width < 1 || height < 1 || lw < 1 || lh < 1) {
        FILTER_LOGE(name, "invalid pyramid %d x %d, subsampling %d, levels %d", width, height, ss, levels);
        return -995;
    }
    const size_t arrayNeed = static_cast<size_t>(levels) * kLevelPointerBytes;
    if (memset_s(pyramid, static_cast<size_t>(arrayBytes), 0, arrayNeed) != EOK) {
        FILTER_LOGE(name, "memset_s error!");
        return -989;
    }
    int w = width;
    int h = height;
    for (int i = 0; i < levels; ++i) {
        // One row more than the level has is allocated and cleared.
        const int64_t bytes = static_cast<int64_t>(w) * (static_cast<int64_t>(h) + 1) * static_cast<int64_t>(sizeof(T));
        pyramid[i] = static_cast<T*>(FilterPoolAlloc(bytes, name));
        int ret = 0;
        if (pyramid[i] == nullptr) {
            FILTER_LOGE(name, "malloc memory error!");
            ret = -1000;
        } else if (memset_s(pyramid[i], static_cast<size_t>(bytes), 0, static_cast<size_t>(bytes)) != EOK) {
            FILTER_LOGE(name, "memset_s error!");
            ret = -989;
        }
        if (ret != 0) {
            for (int k = 0; k <= i; ++k) {
                FreeWithTag(pyramid[k], name);
                pyramid[k] = nullptr;
            }
            return ret;
        }
        w /= ss;
        h /= ss;
    }
    return 0;
}

// A level array from the pool with its cleared levels, or null.
template <typename T>
T** NewPyramid(int width, int height, int ss, int levels, const char* tag)
{
    const int64_t arrayBytes = static_cast<int64_t>(levels) * kLevelPointerBytes;
    T** array = static_cast<T**>(FilterPoolAlloc(arrayBytes, tag));
    if (array == nullptr) {
        return nullptr;
    }
    // The overload follows T. Every failure ends as null, so the caller cannot tell refused memory
    // from a bad size; KLTTrackFeatures reports both as -1000, having checked the sizes
    // beforehand.
    if (KltCreatePyramid(width, height, ss, levels, array, static_cast<int>(arrayBytes)) != 0) {
        FreeWithTag(array, tag);
        return nullptr;
    }
    return array;
}

// Takes nPyramidLevels as the level count of the planes, so that field must not change while they
// are allocated. Also used after a partial allocation, when some of the three pointers are null.
void ReleaseReference(KLTTrackingContext* tc)
{
    KLTFreePyramid(reinterpret_cast<void**>(tc->pyramidImage), tc->nPyramidLevels);
    KLTFreePyramid(reinterpret_cast<void**>(tc->pyramidGradX), tc->nPyramidLevels);
    KLTFreePyramid(reinterpret_cast<void**>(tc->pyramidGradY), tc->nPyramidLevels);
    tc->pyramidImage = nullptr;
    tc->pyramidGradX = nullptr;
    tc->pyramidGradY = nullptr;
    tc->pyramidsAllocated = 0;
}

// Every level but the last must hold the radius-1 box window, and every level a sample.
bool LevelsUsable(int width, int height, int ss, int levels)
{
    // Follows the same divisions as CreatePyramid. For 8 x 8 with ss 2, three levels (8, 4, 2)
    // pass because the 2 x 2 level is last and is never box filtered; with four levels it would
    // have to be, and the check fails.
    int w = width;
    int h = height;
    for (int i = 0; i < levels; ++i) {
        if (w < 1 || h < 1 || (i + 1 < levels && (w < 3 || h < 3))) {
            return false;
        }
        w /= ss;
        h /= ss;
    }
    return true;
}

// Releases a pyramid from NewPyramid. The levels go before the array, because their pointers are
// read from it.
void ReleaseOther(unsigned char** pyramid, int levels)
{
    const char* tag = "KltFreePyramid";
    for (int i = 0; i < levels; ++i) {
        FreeWithTag(pyramid[i], tag);
    }
    FreeWithTag(pyramid, tag);
}

// Processor time of the process in clock() units, not wall time; only differences between the
// logged values mean anything.
long Ticks()
{
    return static_cast<long>(clock());
}

}  // namespace

int BoxFilter(const unsigned char* src, unsigned char* dst, int width, int height, int radius)
{
    return BoxMean(src, dst, width, height, radius);
}

int BoxFilter(const int16_t* src, int16_t* dst, int width, int height, int radius)
{
    return BoxMean(src, dst, width, height, radius);
}

int KltCreatePyramid(int width, int height, int subsampling, int levels, unsigned char** pyramid, int arrayBytes)
{
    return CreatePyramid(width, height, subsampling, levels, pyramid, arrayBytes);
}

int KltCreatePyramid(int width, int height, int subsampling, int levels, int16_t** pyramid, int arrayBytes)
{
    return CreatePyramid(width, height, subsampling, levels, pyramid, arrayBytes);
}

int KltComputePyramid(const unsigned char* image, int stride, int width, int height, int subsampling, int levels,
                      unsigned char** pyramid)
{
    // Level 0 is a packed copy of the image; each further level is the box mean of the one before,
    // sampled every ss pixels. The planes must come from KltCreatePyramid with the same sizes,
    // subsampling and level count, as nothing here checks their room. After a failure the levels
    // already written keep their new content.
    const char* name = "KltComputePyramid";
    const int ss = subsampling;
    if (image == nullptr || pyramid == nullptr || width < 1 || height < 1 || stride < width || ss < 1 || levels < 1) {
        LOGE("invalid input");
        return -995;
    }
    // Copying by rows drops the padding of the source, so from here on every level's stride is its
    // width.
    for (int y = 0; y < height; ++y) {
        if (memcpy_s(pyramid[0] + static_cast<ptrdiff_t>(y) * width, static_cast<size_t>(width),
                     image + static_cast<ptrdiff_t>(y) * stride, static_cast<size_t>(width)) != EOK) {
            LOGE("memcpy_s error!");
            return -989;
        }
    }
    int w = width;
    int h = height;
    for (int j = 1; j < levels; ++j) {
        const int64_t bytes = static_cast<int64_t>(w) * h;
        auto* plane = static_cast<unsigned char*>(FilterPoolAlloc(bytes, name));
        if (plane == nullptr) {
            LOGE("%s() line = %d, return error!", name, __LINE__);
            return -1000;
        }
        if (memset_s(plane, static_cast<size_t>(bytes), 0, static_cast<size_t>(bytes)) != EOK) {
            LOGE("memset_s error!");
            FreeWithTag(plane, name);
            return -989;
        }
        // Needs a level of at least 3 x 3, which LevelsUsable ensures for KLTTrackFeatures.
        // Whatever the filter's status, the caller sees -1000.
        if (BoxFilter(pyramid[j - 1], plane, w, h, 1) != 0) {
            LOGE("%s() line = %d, return error!", name, __LINE__);
            FreeWithTag(plane, name);
            return -1000;
        }
        const int nw = w / ss;
        const int nh = h / ss;
        // Sampling starts at (ss / 2, ss / 2), the middle of each ss x ss cell, not its corner.
        // With w = 9 and ss = 2, nw is 4 and the columns read are 1, 3, 5 and 7, all inside the
        // row.
        const unsigned char* origin = plane + static_cast<ptrdiff_t>(ss / 2) * (w + 1);
        for (int y = 0; y < nh; ++y) {
            const unsigned char* in = origin + static_cast<ptrdiff_t>(y) * ss * w;
            unsigned char* out = pyramid[j] + static_cast<ptrdiff_t>(y) * nw;
            for (int x = 0; x < nw; ++x) {
                out[x] = in[static_cast<ptrdiff_t>(x) * ss];
            }
        }
        FreeWithTag(plane, name);
        w = nw;
        h = nh;
    }
    return 0;
}

void ComputeGradientsS16(const unsigned char* level, int width, int height, int16_t* gradX, int16_t* gradY)
{
    if (level == nullptr || gradX == nullptr || gradY == nullptr || width < 3 || height < 3) {
        return;
    }
    // The first and last rows lack a neighbour and are not written; they keep the zeros from
    // KltCreatePyramid. A level under 3 pixels on a side returns above and keeps its whole
    // gradient planes unchanged.
    for (int y = 1; y < height - 1; ++y) {
        const ptrdiff_t at = static_cast<ptrdiff_t>(y) * width;
        KltGradientRow(level + at - width, level + at, level + at + width, width, gradX + at, gradY + at);
    }
}

void ConvertToFloatImage(const unsigned char* src, int width, int height, float* dst)
{
    if (src == nullptr || dst == nullptr || width < 1 || height < 1) {
        return;
    }
    const int64_t n = static_cast<int64_t>(width) * height;
    for (int64_t i = 0; i < n; ++i) {
        dst[i] = static_cast<float>(src[i]);
    }
}

namespace {

// The weights add up to 16, so the 5 x 5 product kernel adds up to 256, the divisor in both
// versions below.
constexpr int kBinomial5[5] = {1, 4, 6, 4, 1};

template <typename T, typename Acc, typename Finish>
void Smooth5x5(const T* src, int width, int height, T* dst, Finish finish)
{
    // Writes only pixels with a full 5 x 5 window: the outer two rows and columns of dst stay as
    // they were, and a plane under 5 pixels on a side gets nothing. dst must be a separate plane,
    // since results written early would otherwise be read again by later windows.
    if (src == nullptr || dst == nullptr) {
        return;
    }
    for (int y = 2; y < height - 2; ++y) {
        for (int x = 2; x < width - 2; ++x) {
            Acc sum = 0;
            for (int j = 0; j < 5; ++j) {
                const T* row = src + static_cast<ptrdiff_t>(y - 2 + j) * width + (x - 2);
                for (int k = 0; k < 5; ++k) {
                    sum += static_cast<Acc>(kBinomial5[j] * kBinomial5[k]) * static_cast<Acc>(row[k]);
                }
            }
            dst[static_cast<ptrdiff_t>(y) * width + x] = finish(sum);
        }
    }
}

}  // namespace

void KltSmooth5x5U8(const unsigned char* src, int width, int height, unsigned char* dst)
{
    // 127 rather than 128 makes an exact half round down: a sum of 128 gives 0, 129 gives 1. The
    // largest sum, 255 x 256 = 65280, still gives 255, so the cast cannot wrap.
    Smooth5x5<unsigned char, int32_t>(src, width, height, dst,
                                      [](int32_t s) { return static_cast<unsigned char>((s + 127) >> 8); });
}

void KltSmooth5x5F32(const float* src, int width, int height, float* dst)
{
    // 0.49609375 is 127 / 256, the integer version's rounding term, but nothing is truncated here:
    // a flat area of 10 comes out as 10.49609375. For whole inputs of 0..255, truncating the
    // result gives the integer version's value.
    Smooth5x5<float, float>(src, width, height, dst, [](float s) { return s / 256.0f + 0.49609375f; });
}

// ---- selection ----

int _KLTSelectGoodFeatures(KLTTrackingContext* context, const unsigned char* image, int stride, int width,
                           int height, KLTFeatureList* features)
{
    const char* name = __FUNCTION__;
    const char* tag = "KltSelectGoodFeatures";
    if (context == nullptr || image == nullptr || features == nullptr ||
        (features->nFeatures > 0 && features->feature == nullptr) || width < 1 || height < 1 || stride < width) {
        LOGE("invalid input");
        return -995;
    }
    const KLTTrackingContext* tc = context;
    LOGI("FNUM_BLK: %d\n", tc->fnum_block);
    LOGI("_KLTSelectGoodFeatures: ncols:%d, nrows:%d\n", width, height);
    const int w = width;
    const int h = height;
    // The odd sides are used locally only; the context keeps its own values until KLTTrackFeatures
    // stores the width.
    const int hw = FixWindowSide(tc->windowWidth) / 2;
    const int hh = FixWindowSide(tc->windowHeight) / 2;
    // The margin is the larger of border and half window, so a window centred on the first usable
    // pixel stays inside the image.
    const int x0 = std::max(tc->borderX, hw);
    const int y0 = std::max(tc->borderY, hh);
    // A grid without blocks, or one too large for the image (below), is not an error: every slot
    // is emptied and the call succeeds with no features.
    if (tc->divnum_x < 1 || tc->divnum_y < 1 || tc->fnum_block < 1) {
        MarkEmpty(features, 0);
        return 0;
    }
    // The area inside the borders is split evenly and the remainder dropped: w = 640, borderX = 20
    // and divnum_x = 10 give blocks 60 wide. The 64-bit arithmetic keeps a huge border from
    // overflowing.
    const int64_t bw64 = (static_cast<int64_t>(w) - 2 * static_cast<int64_t>(tc->borderX)) / tc->divnum_x;
    const int64_t bh64 = (static_cast<int64_t>(h) - 2 * static_cast<int64_t>(tc->borderY)) / tc->divnum_y;
    // At least one block must fit between the margins. This also guarantees 3 or more rows and
    // columns for the gradient rows further down.
    if (bw64 < 1 || bh64 < 1 || static_cast<int64_t>(x0) + bw64 > static_cast<int64_t>(w) - x0 ||
        static_cast<int64_t>(y0) + bh64 > static_cast<int64_t>(h) - y0) {
        MarkEmpty(features, 0);
        return 0;
    }
    const int bw = static_cast<int>(bw64);
    const int bh = static_cast<int>(bh64);
    // The block count is capped before it is multiplied by fnum_block, so the product stays within
    // 64 bits; the outer cap lets it fit the int capacity handed to CalFeatureBand.
    const int64_t slots = std::min<int64_t>(
        std::min<int64_t>(static_cast<int64_t>(tc->divnum_x) * tc->divnum_y, INT_MAX) * tc->fnum_block, INT_MAX);

    const int64_t planeBytes = static_cast<int64_t>(w) * h * 2;
    auto* candidates = static_cast<int32_t*>(FilterPoolAlloc(slots * kCandidateInts * 4, tag));
    // The pre-smoothing works in place, so it runs on a copy and the caller's image stays
    // unchanged.
    auto* copy = static_cast<unsigned char*>(FilterPoolAlloc(static_cast<int64_t>(w) * h, tag));
    int16_t* products[3] = {static_cast<int16_t*>(FilterPoolAlloc(planeBytes, tag)),
                            static_cast<int16_t*>(FilterPoolAlloc(planeBytes, tag)),
                            static_cast<int16_t*>(FilterPoolAlloc(planeBytes, tag))};
    unsigned char* mask = nullptr;
    int16_t* score = nullptr;
    // Captures by reference, so it sees mask and score once they are set; they start as null so
    // that it can run on any exit before that.
    auto release = [&]() {
        FreeWithTag(candidates, tag);
        FreeWithTag(copy, tag);
        for (int16_t* p : products) {
            FreeWithTag(p, tag);
        }
        FreeWithTag(mask, "MapExistingFeaturePoints");
        FreeWithTag(score, "MapExistingFeaturePoints");
    };
    if (candidates == nullptr || copy == nullptr || products[0] == nullptr || products[1] == nullptr ||
        products[2] == nullptr) {
        LOGE("%s() line = %d, return error!", name, __LINE__);
        release();
        return -1000;
    }
    for (int y = 0; y < h; ++y) {
        if (memcpy_s(copy + static_cast<ptrdiff_t>(y) * w, static_cast<size_t>(w),
                     image + static_cast<ptrdiff_t>(y) * stride, static_cast<size_t>(w)) != EOK) {
            LOGE("memcpy_s error!");
            release();
            return -989;
        }
    }
    int ret = 0;
    if (tc->pre_smooth_rad > 0) {
        ret = BoxFilter(copy, copy, w, h, tc->pre_smooth_rad);
        if (ret != 0) {
            LOGE("Run BoxFilter failed.");
            release();
            return ret;
        }
    }
    // Gradient products: the road's rows for 1 .. h - 2, the first and last rows 0.
    for (int16_t* p : products) {
        // The gradient loop below skips these two rows, but the box mean reads the whole plane, so
        // they need defined values.
        const size_t rowBytes = static_cast<size_t>(w) * 2;
        if (memset_s(p, rowBytes, 0, rowBytes) != EOK ||
            memset_s(p + static_cast<ptrdiff_t>(h - 1) * w, rowBytes, 0, rowBytes) != EOK) {
            LOGE("memset_s error!");
            release();
            return -989;
        }
    }
    for (int y = 1; y < h - 1; ++y) {
        const ptrdiff_t at = static_cast<ptrdiff_t>(y) * w;
        GradientProductRow(copy + at - w, copy + at, copy + at + w, w, products[0] + at, products[1] + at,
                           products[2] + at);
    }
    for (int16_t* p : products) {
        // The averaging must follow the products: the mean of a product over the window differs
        // from the product of the means. Radius hw serves both directions, so a plane with fewer
        // than 2 hw + 1 rows ends here with the filter's -995.
        ret = BoxFilter(p, p, w, h, hw);
        if (ret != 0) {
            FILTER_LOGE("KltComputeGrad", "Run BoxFilter failed.");
            LOGE("Run _KLTComputeGrad failed.");
            release();
            return ret;
        }
    }

    const char* mapName = "MapExistingFeaturePoints";
    const int64_t blockBytes = static_cast<int64_t>(bw) * bh;
    // Work planes for a single block of bw x bh, not for the whole image.
    mask = static_cast<unsigned char*>(FilterPoolAlloc(blockBytes, mapName));
    score = static_cast<int16_t*>(FilterPoolAlloc(blockBytes * 2, mapName));
    if (mask == nullptr || score == nullptr) {
        FILTER_LOGE(mapName, "%s() line = %d, return error!", mapName, __LINE__);
        FILTER_LOGE(mapName, "Run MapExistingFeaturePoints failed.");
        release();
        return -1000;
    }
    if (memset_s(mask, static_cast<size_t>(blockBytes), 0, static_cast<size_t>(blockBytes)) != EOK ||
        memset_s(score, static_cast<size_t>(blockBytes * 2), 0, static_cast<size_t>(blockBytes * 2)) != EOK) {
        FILTER_LOGE(mapName, "memset_s error!");
        FILTER_LOGE(mapName, "Run MapExistingFeaturePoints failed.");
        release();
        return -989;
    }
    const int capacity = static_cast<int>(slots);
    // The initialiser goes by position, with y before x and height before width. h - y0 - bh is
    // the last top row from which a block still ends at the margin: h = 480, y0 = 20 and bh = 44
    // give 416, and 416 + 44 = 460 = h - y0.
    SelectBand band{y0, x0, bw, bh, h, w, products[0], products[1], products[2], y0, h - y0 - bh, 1,
                    tc->fnum_block, tc->min_eigenvalue, tc->minFeatureDistance, mask, score, 0, candidates,
                    capacity};
    CalFeatureBand(&band);
    // Candidates beyond the list's length are dropped; slots beyond the candidates found are
    // emptied after the loop.
    const int limit = std::min(band.found, features->nFeatures);
    for (int i = 0; i < limit; ++i) {
        const int32_t* c = candidates + static_cast<ptrdiff_t>(i) * kCandidateInts;
        SetSlot(features->feature[i], static_cast<float>(c[0]), static_cast<float>(c[1]), c[2]);
    }
    MarkEmpty(features, limit);
    release();
    return 0;
}

int KLTSelectGoodFeatures(KLTTrackingContext* context, const unsigned char* image, int stride, int width, int height,
                          KLTFeatureList* features)
{
    // features may still be null here, as its check comes in the call below; once that has
    // succeeded, the list can be counted.
    LOGI("%d best features slection\n", features == nullptr ? 0 : features->nFeatures);
    const int ret = _KLTSelectGoodFeatures(context, image, stride, width, height, features);
    if (ret < 0) {
        LOGE("ERROR: %s failed in %s line %d,error code:%d !\n", "_KLTSelectGoodFeatures", __FUNCTION__, __LINE__,
             ret);
        return ret;
    }
    LOGI("%d features detected\n", CountTrackedFeatures(features));
    return ret;
}

// ---- tracking ----

int KLTTrackFeatures(KLTTrackingContext* context, const unsigned char* refImage, const unsigned char* image,
                     int stride, int width, int height, KLTFeatureList* features)
{
    const char* name = __FUNCTION__;
    if (context == nullptr || refImage == nullptr || image == nullptr || features == nullptr ||
        (features->nFeatures > 0 && features->feature == nullptr) || width < 1 || height < 1 || stride < width ||
        context->subsampling < 1) {
        LOGE("invalid input");
        return -995;
    }
    KLTTrackingContext* tc = context;
    const int ss = tc->subsampling;
    // Written back because KltTrackFeature gets the context, and the scratch windows are sized
    // from this same odd width.
    tc->windowWidth = FixWindowSide(tc->windowWidth);
    const int n = tc->windowWidth;
    if (tc->pyramidsAllocated == 1 && (tc->pyramidWidth != width || tc->pyramidHeight != height)) {
        ReleaseReference(tc);  // made for another image size
    }
    // The level count may be raised only while nothing is allocated, since ReleaseReference frees
    // by it.
    if (tc->pyramidsAllocated != 1 && tc->nPyramidLevels < 1) {
        tc->nPyramidLevels = 1;
    }
    const int levels = tc->nPyramidLevels;
    // Checked before allocating, so that an unsuitable size gives -995 and not the -1000 of a
    // failed NewPyramid or box filter.
    if (!LevelsUsable(width, height, ss, levels)) {
        LOGE("image %d x %d too small for %d levels of subsampling %d", width, height, levels, ss);
        return -995;
    }

    if (tc->pyramidsAllocated != 1) {
        // Each step runs only if the one before succeeded, so testing the last pointer covers all
        // three, and ReleaseReference clears whatever was made.
        tc->pyramidImage = NewPyramid<unsigned char>(width, height, ss, levels, name);
        tc->pyramidGradX = tc->pyramidImage == nullptr ? nullptr : NewPyramid<int16_t>(width, height, ss, levels, name);
        tc->pyramidGradY = tc->pyramidGradX == nullptr ? nullptr : NewPyramid<int16_t>(width, height, ss, levels, name);
        if (tc->pyramidGradY == nullptr) {
            ReleaseReference(tc);
            LOGE("%s() line = %d, return error!", name, __LINE__);
            return -1000;
        }
        tc->pyramidsAllocated = 1;
        tc->pyramidWidth = width;
        tc->pyramidHeight = height;
        tc->refPyramidValid = 0;  // fresh planes belong to no image yet
    }
    // refImage is read only in this branch; while the flag stays 1, later calls of the same size
    // ignore it and reuse the stored planes.
    if (tc->refPyramidValid != 1) {
        int ret = KltComputePyramid(refImage, stride, width, height, ss, levels, tc->pyramidImage);
        if (ret != 0) {
            LOGE("%s() line = %d, return error!", name, __LINE__);
            return ret;
        }
        // Set only after the whole pyramid is built, so a failed build is tried again on the next
        // call. The gradient step that follows reports no failure.
        tc->refPyramidValid = 1;
        LOGI("tc->nPyramidLevels: %d, %d\n", levels, ss);
        for (int i = 0; i < levels; ++i) {
            int w = 0;
            int h = 0;
            KLTPyramidLevelSize(width, height, ss, i, &w, &h);
            ComputeGradientsS16(tc->pyramidImage[i], w, h, tc->pyramidGradX[i], tc->pyramidGradY[i]);
        }
    }

    LOGI("track time1 : %ld\n", Ticks());
    unsigned char** other = NewPyramid<unsigned char>(width, height, ss, levels, name);
    if (other == nullptr) {
        LOGE("%s() line = %d, return error!", name, __LINE__);
        return -1000;
    }
    int ret = KltComputePyramid(image, stride, width, height, ss, levels, other);
    if (ret != 0) {
        ReleaseOther(other, levels);
        LOGE("%s() line = %d, return error!", name, __LINE__);
        return ret;
    }
    LOGI("track time2 : %ld\n", Ticks());

    // Four n x n windows of int16: n = 11 needs 11 x 11 x 4 x 2 = 968 bytes.
    const uint64_t windowBytes = static_cast<uint64_t>(n) * static_cast<uint64_t>(n) * kTrackWindows * 2;
    // Also filled by position; scratch is null here and set afresh for each feature in the loop.
    TrackTask task{tc, tc->pyramidImage, tc->pyramidGradX, tc->pyramidGradY, other, nullptr, width, height,
                   features, 0, nullptr};
    for (int i = 0; i < features->nFeatures; ++i) {
        if (features->feature[i]->val < 0) {
            continue;  // kept as it is
        }
        // AlgoMalloc is given a 32-bit size, so a larger need is treated like refused memory. A
        // failure partway returns -1000 without undoing the features already handled; the
        // reference planes stay valid in the context.
        task.scratch = windowBytes > UINT32_MAX ? nullptr
                                                : static_cast<int16_t*>(AlgoMalloc(static_cast<uint32_t>(windowBytes)));
        if (task.scratch == nullptr) {
            ReleaseOther(other, levels);
            LOGE("%s() line = %d, return error!", name, __LINE__);
            return -1000;
        }
        KltTrackFeature(&task, i, false);
        AlgoFree(task.scratch);
    }
    LOGI("track time3 : %ld\n", Ticks());
    ReleaseOther(other, levels);
    return 0;
}
