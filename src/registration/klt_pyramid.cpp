/*
 * Builds image pyramids and the int16 gradient planes of their levels. Creation takes a pointer
 * array and one cleared plane per level from the pool, and gives everything back if a step fails.
 * The fill copies the image into level 0 and then makes each level from the one just written, so
 * it must run in level order and with the sizes used at creation. Gradients are computed for one
 * level at a time by four tasks that draw rows from one shared scheduler; each row depends on the
 * image alone, so it does not matter which task takes it.
 */
#include "registration/klt_pyramid.h"

#include <algorithm>
#include <climits>
#include <cstddef>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "common/thread/dynamic_scheduling.h"
#include "common/thread/worker_pool.h"
#include "filter/box_ds2.h"
#include "filter/box_filter.h"
#include "filter/filter_support.h"

namespace {

constexpr int kGradientTasks = 4;
constexpr int kLevelPointerBytes = 16;  // the level array keeps 16 bytes per level

void* PoolAlloc(int64_t bytes, const char* tag)
{
    // The pool takes an int, so the 64-bit count is checked before the cast. Zero is refused too,
    // which is how CreatePyramid fails once a level's width has shrunk to 0: a width of 5 halves
    // to 2, 1, 0, so a fourth level is not made.
    if (bytes < 1 || bytes > INT_MAX) {
        return nullptr;
    }
    return MallocWithTag(static_cast<int>(bytes), tag);
}

template <typename T>
void ReleaseLevels(T** pyramid, int made, const char* tag)
{
    // Only the first `made` entries own a plane. The pointer array goes last because the loop
    // still reads the level pointers from it.
    for (int i = 0; i < made; ++i) {
        FreeWithTag(pyramid[i], tag);
        pyramid[i] = nullptr;
    }
    FreeWithTag(pyramid, tag);
}

template <typename T>
T** CreatePyramid(int width, int height, int subsampling, int levels, const char* name)
{
    if (levels < 1 || subsampling < 1 || width < 1 || height < 1) {
        LOGE("invalid pyramid %d x %d, subsampling %d, levels %d", width, height, subsampling, levels);
        return nullptr;
    }
    const int64_t arrayBytes = static_cast<int64_t>(levels) * kLevelPointerBytes;
    T** pyramid = static_cast<T**>(PoolAlloc(arrayBytes, name));
    if (pyramid == nullptr) {
        return nullptr;
    }
    if (memset_s(pyramid, static_cast<size_t>(arrayBytes), 0, static_cast<size_t>(arrayBytes)) != EOK) {
        LOGE("memset_s error!");
        FreeWithTag(pyramid, name);
        return nullptr;
    }
    int w = width;
    int h = height;
    for (int i = 0; i < levels; ++i) {
        // Widened before multiplying so that large images cannot overflow int. The spare row is
        // counted here: a 640 x 480 int16 level takes 640 * 481 * 2 = 615680 bytes.
        const int64_t bytes = static_cast<int64_t>(w) * (static_cast<int64_t>(h) + 1) * static_cast<int64_t>(sizeof(T));
        pyramid[i] = static_cast<T*>(PoolAlloc(bytes, name));
        if (pyramid[i] == nullptr) {
            LOGE("pyramid[%d] HeapAlloc failed", i);
            ReleaseLevels(pyramid, i, name);
            return nullptr;
        }
        if (memset_s(pyramid[i], static_cast<size_t>(bytes), 0, static_cast<size_t>(bytes)) != EOK) {
            LOGE("memset_s error!");
            // This level is already allocated, hence i + 1; in the branch above the allocation
            // itself failed and only i levels exist.
            ReleaseLevels(pyramid, i + 1, name);
            return nullptr;
        }
        w /= subsampling;
        h /= subsampling;
    }
    return pyramid;
}

// Level j from level j - 1 (w x h) for a subsampling other than 2: 3x3 box mean, then every
// ss-th sample from (ss / 2, ss / 2).
int SubsampleLevel(const unsigned char* prev, unsigned char* next, int w, int h, int ss)
{
    const char* name = "KLTComputePyramid";
    const int64_t bytes = static_cast<int64_t>(w) * h;
    auto* plane = static_cast<unsigned char*>(PoolAlloc(bytes, name));
    if (plane == nullptr) {
        LOGE("Allocate buf is failed.");
        return -1000;
    }
    if (memset_s(plane, static_cast<size_t>(bytes), 0, static_cast<size_t>(bytes)) != EOK) {
        LOGE("memset_s failed");
        FreeWithTag(plane, name);
        return -989;
    }
    // The mean goes to a plane of its own, so the previous level stays as it is, and the sampling
    // below reads finished means only.
    int ret = BoxfilterU8(prev, plane, w, h, w, w, 1);
    if (ret != 0) {
        LOGE("Exec is failed.");
        FreeWithTag(plane, name);
        return ret;
    }
    const int nw = w / ss;
    const int nh = h / ss;
    // Skips ss / 2 rows and ss / 2 columns in one step. For ss = 3 and w = 9 the samples are
    // columns 1, 4 and 7; since nw * ss <= w and ss / 2 < ss, the last sample stays inside the
    // row.
    const unsigned char* origin = plane + static_cast<ptrdiff_t>(ss / 2) * (w + 1);
    for (int y = 0; y < nh; ++y) {
        const unsigned char* src = origin + static_cast<ptrdiff_t>(y) * ss * w;
        unsigned char* dst = next + static_cast<ptrdiff_t>(y) * nw;
        for (int x = 0; x < nw; ++x) {
            dst[x] = src[static_cast<ptrdiff_t>(x) * ss];
        }
    }
    FreeWithTag(plane, name);
    return 0;
}

void GradientRows(const GradientRowsTask* task, int taskIndex)
{
    const int w = task->width;
    // Row 0 has no row above it and is never handed out by the scheduler, so exactly one task
    // clears it and no two tasks write the same samples.
    if (taskIndex == 0) {
        for (int x = 0; x < w; ++x) {
            task->gradX[x] = 0;
            task->gradY[x] = 0;
        }
    }
    int lo = 0;
    int hi = 0;
    // The ranges come from 1 .. height - 2, so the rows at - w and at + w both exist.
    while (task->rows->GetNext(&lo, &hi)) {
        for (int y = lo; y < hi; ++y) {
            const ptrdiff_t at = static_cast<ptrdiff_t>(y) * w;
            KltGradientRow(task->image + at - w, task->image + at, task->image + at + w, w, task->gradX + at,
                           task->gradY + at);
        }
    }
}

// The same work as GradientRowsWorker without the affinity call, so the thread that runs it keeps
// its own setting.
void GradientRowsInline(void* task, int taskIndex)
{
    GradientRows(static_cast<const GradientRowsTask*>(task), taskIndex);
}

}  // namespace

void KLTPyramidLevelSize(int width, int height, int subsampling, int level, int* levelWidth, int* levelHeight)
{
    int w = subsampling < 1 ? 0 : width;
    int h = subsampling < 1 ? 0 : height;
    // Divides once per level instead of by a power of ss, the same steps as CreatePyramid, and
    // stops as soon as a side is 0.
    for (int i = 0; i < level && w > 0 && h > 0; ++i) {
        w /= subsampling;
        h /= subsampling;
    }
    *levelWidth = w;
    *levelHeight = h;
}

int KLTUsablePyramidLevels(int width, int height, int subsampling, int levels)
{
    // What makes level j + 1 from level j: the 3x3 decimating mean for 2, else the 3x3 box mean
    // and a sampling that must leave a sample.
    const int minWidth = subsampling == 2 ? kDs2MinWidth : std::max(3, subsampling);
    const int minHeight = subsampling == 2 ? kDs2MinHeight : std::max(3, subsampling);
    // The first level needs no filter, so a usable image has at least one level however small it
    // is.
    int usable = width >= 1 && height >= 1 && subsampling >= 1 && levels >= 1 ? 1 : 0;
    int w = width;
    int h = height;
    // The test is on the level that serves as source, not on the one being added. With ss = 3, a
    // 20 x 20 image gives 20, 6, 2: both 20 and 6 are at least 3, 2 is not, so the count is 3.
    // With ss = 1 the size never shrinks and `levels` ends the loop.
    while (usable > 0 && usable < levels && w >= minWidth && h >= minHeight) {
        w /= subsampling;
        h /= subsampling;
        ++usable;
    }
    return usable;
}

unsigned char** KLTCreatePyramidU8(int width, int height, int subsampling, int levels)
{
    return CreatePyramid<unsigned char>(width, height, subsampling, levels, __FUNCTION__);
}

int16_t** KLTCreatePyramidI16(int width, int height, int subsampling, int levels)
{
    return CreatePyramid<int16_t>(width, height, subsampling, levels, __FUNCTION__);
}

int KLTComputePyramid(const unsigned char* image, int stride, int width, int height, int subsampling, int levels,
                      unsigned char** pyramid)
{
    const char* name = "KLTComputePyramid";
    if (image == nullptr || pyramid == nullptr || width < 1 || height < 1 || stride < width || subsampling < 1 ||
        levels < 1) {
        LOGE("invalid input");
        return -995;
    }
    // Copied row by row because the image may have padding after each row, while level 0 has its
    // rows exactly `width` apart.
    for (int y = 0; y < height; ++y) {
        int err = memcpy_s(pyramid[0] + static_cast<ptrdiff_t>(y) * width, static_cast<size_t>(width),
                           image + static_cast<ptrdiff_t>(y) * stride, static_cast<size_t>(width));
        if (err != EOK) {
            LOGE("securec function failed, err = %d\n", err);
            return -989;
        }
    }
    // Room for 3 * width + 384 uint16 values, used by the 2:1 filter. It is sized for level 0 and
    // reused for the narrower levels.
    const int64_t workBytes = (3 * static_cast<int64_t>(width) + 384) * 2;
    void* work = PoolAlloc(workBytes, name);
    if (work == nullptr) {
        LOGE("Allocate buf is failed.");
        return -1000;
    }
    if (memset_s(work, static_cast<size_t>(workBytes), 0, static_cast<size_t>(workBytes)) != EOK) {
        LOGE("memset_s failed");
        FreeWithTag(work, name);
        return -989;
    }
    int ret = 0;
    int w = width;
    int h = height;
    // A failed level ends the loop, since the next one would be made from it; the levels after it
    // keep their earlier contents.
    for (int j = 1; j < levels && ret == 0; ++j) {
        if (subsampling == 2) {
            ret = BoxFilter3x3Ds2U8(pyramid[j - 1], pyramid[j], w, h, 1, 2, static_cast<uint16_t*>(work));
            if (ret != 0) {
                LOGE("BoxFilter3x3Ds2U8 failed in line[%d] func[%s].", __LINE__, __FUNCTION__);
            }
        } else {
            ret = SubsampleLevel(pyramid[j - 1], pyramid[j], w, h, subsampling);
        }
        w /= subsampling;
        h /= subsampling;
    }
    FreeWithTag(work, name);
    return ret;
}

void KltGradientRow(const unsigned char* above, const unsigned char* row, const unsigned char* below, int width,
                    int16_t* gradX, int16_t* gradY)
{
    // The weights bound the result: with 0 on the left and 255 on the right, gx = (2550 + 1530) >>
    // 1 = 2040, so the int16 casts lose nothing. The edge columns lack a neighbour and are left
    // out.
    for (int x = 1; x < width - 1; ++x) {
        const int gx = ((row[x + 1] - row[x - 1]) * 10 + (above[x + 1] + below[x + 1] - above[x - 1] - below[x - 1]) * 3) >> 1;
        const int gy = ((below[x] - above[x]) * 10 + (below[x - 1] + below[x + 1] - above[x - 1] - above[x + 1]) * 3) >> 1;
        gradX[x] = static_cast<int16_t>(gx);
        gradY[x] = static_cast<int16_t>(gy);
    }
}

void GradientRowsWorker(void* task, int taskIndex)
{
    (void)SetThreadAffinity(FilterThreadId(), kAffinityBigCores);
    GradientRows(static_cast<const GradientRowsTask*>(task), taskIndex);
}

void ComputeGradientsParallel(const unsigned char* image, int width, int height, int16_t* gradX, int16_t* gradY)
{
    if (image == nullptr || gradX == nullptr || gradY == nullptr || width < 1) {
        return;
    }
    CDynamicScheduling rows;
    // With no inner row to share out the function returns before any task starts, so row 0 is not
    // cleared either.
    if (!rows.Init(1, height - 1, 1, 0)) {
        return;
    }
    // The records and the scheduler live on this stack frame, so the code relies on RunFilterBands
    // returning only after all four tasks have ended.
    GradientRowsTask tasks[kGradientTasks];
    void* args[kGradientTasks];
    for (int k = 0; k < kGradientTasks; ++k) {
        tasks[k] = GradientRowsTask{image, width, height, gradX, gradY, &rows};
        args[k] = &tasks[k];
    }
    RunFilterBands(GradientRowsWorker, GradientRowsInline, args, kGradientTasks);
}
