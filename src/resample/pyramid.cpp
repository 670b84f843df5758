/*
 * Builds Gaussian and Laplacian image pyramids, sums weighted Laplacian levels over several images
 * and collapses the weighted mean back into one image. Each level is smoothed with a 1 4 6 4 1
 * filter and halved; a Laplacian level is the Gaussian level minus the expansion of the next
 * smaller one, and the last level stays Gaussian. The dense functions work on rows without padding
 * and allocate their own scratch, while the handle functions use padded strides and the sums and
 * scratch kept in a PyramidHandle. For the handle the order is InitPyramidHandle, ConstructPyramid
 * once per image, ReconstructLaplacianPyramidU8 on its sums, then UninitPyramidHandle. Two
 * separate 2 x 2 averaging functions close the file.
 */
#include "resample/pyramid.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <limits>

#include "common/mem_pool.h"
#include "common/securec.h"
#include "filter/filter_support.h"

namespace {

// With 4 samples the inner loop of FilterLine is empty and its four end formulas write one sample
// each; with 2 they would read outside the line.
constexpr int kMinFilterSide = 4;

// Clamps to the range of T instead of wrapping: for int16_t, 40000 becomes 32767.
template <typename T>
T Saturate(int64_t v)
{
    return static_cast<T>(std::min<int64_t>(std::max<int64_t>(v, std::numeric_limits<T>::min()),
                                            std::numeric_limits<T>::max()));
}

// One line of the binomial filter, n >= 4; sums in 64 bits, divisions truncating towards zero.
template <typename T>
void FilterLine(const T* in, ptrdiff_t inStep, T* out, ptrdiff_t outStep, int n)
{
    // The steps let one routine serve rows (step 1) and columns (step = stride). The input is read
    // while the output is written, so the two lines must not overlap.
    auto s = [&](int i) { return static_cast<int64_t>(in[i * inStep]); };
    // A plain cast is enough, because each value is a weighted mean of samples of T and stays
    // within its range.
    auto put = [&](int i, int64_t v) { out[i * outStep] = static_cast<T>(v); };
    put(0, (s(0) + s(1) + 1) / 2);
    put(1, (s(0) + 2 * s(1) + s(2) + 2) / 4);
    for (int i = 2; i <= n - 3; ++i) {
        // Adding 8 rounds to nearest for non-negative sums; for negative ones truncation pulls the
        // result towards zero. A weighted sum of 24 gives 2, one of -24 gives -1.
        put(i, (s(i - 2) + 4 * s(i - 1) + 6 * s(i) + 4 * s(i + 1) + s(i + 2) + 8) / 16);
    }
    put(n - 2, (s(n - 3) + 2 * s(n - 2) + s(n - 1) + 2) / 4);
    put(n - 1, (s(n - 2) + s(n - 1) + 1) / 2);
}

// Rows into the scratch, columns into dst; all three planes rows `stride` apart.
template <typename T>
void FilterPlane(const T* src, T* dst, T* scratch, int width, int height, int stride)
{
    // A refused call returns without a word and leaves dst as it was, so callers that need a
    // status check the sizes themselves.
    if (src == nullptr || dst == nullptr || scratch == nullptr || width < kMinFilterSide ||
        height < kMinFilterSide || stride < width) {
        return;
    }
    // All rows are finished in scratch before the first column is written to dst. That is why src
    // and dst may be the same plane, as in both upsampling functions, while scratch must be apart
    // from both and hold stride x height samples.
    for (int y = 0; y < height; ++y) {
        const ptrdiff_t at = static_cast<ptrdiff_t>(y) * stride;
        FilterLine(src + at, 1, scratch + at, 1, width);
    }
    for (int x = 0; x < width; ++x) {
        FilterLine(scratch + x, stride, dst + x, stride, height);
    }
}

// The dense set's filter with a scratch of its own.
template <typename T>
int PyramidFilter(const T* src, T* dst, int width, int height)
{
    const char* name = "PyramidFilter";
    T* scratch = static_cast<T*>(
        FilterPoolAlloc(static_cast<int64_t>(width) * height * static_cast<int64_t>(sizeof(T)), name));
    if (scratch == nullptr) {
        FILTER_LOGE(name, "MALLOC failed.");
        return -1000;
    }
    // The result is 0 even if FilterPlane refuses the size, so callers must have ensured sides of
    // at least 4.
    FilterPlane(src, dst, scratch, width, height, width);
    FreeWithTag(scratch, name);
    return 0;
}

// Even rows and columns of a w x h plane (rows `stride` apart) into the next level.
template <typename T>
void Decimate(const T* src, int stride, T* dst, int dstStride, int nextW, int nextH)
{
    // The callers pass the halves rounded up, so the last index read stays inside: a width of 5
    // gives 3 samples from columns 0, 2 and 4, and so does a width of 6.
    for (int i = 0; i < nextH; ++i) {
        const T* row = src + static_cast<ptrdiff_t>(2 * i) * stride;
        T* out = dst + static_cast<ptrdiff_t>(i) * dstStride;
        for (int j = 0; j < nextW; ++j) {
            out[j] = row[2 * j];
        }
    }
}

// 4 x the half-size samples at even rows and columns of a cleared plane.
template <typename T>
void Spread(const T* half, int halfStride, T* plane, int stride, int width, int height)
{
    // Rounding up covers the last even row of an odd height; for height 5, rows 0, 2 and 4 are
    // filled.
    for (int i = 0; i < (height + 1) / 2; ++i) {
        const T* in = half + static_cast<ptrdiff_t>(i) * halfStride;
        T* out = plane + static_cast<ptrdiff_t>(2 * i) * stride;
        for (int j = 0; j < (width + 1) / 2; ++j) {
            // Only one sample in four is set, and each pass of the filter halves the level, so the
            // factor 4 restores it: a flat 10 is stored as 40, becomes 20 after the rows and 10
            // after the columns. In int16_t, inputs above 8191 saturate.
            out[2 * j] = Saturate<T>(4 * static_cast<int64_t>(in[j]));
        }
    }
}

// Every level that is filtered (0 .. count - 2) is at least 4 x 4.
bool FilteredLevelsUsable(int width, int height, int count)
{
    int w = width;
    int h = height;
    // The last level is only a result of decimation and may be smaller: 9 x 9 shrinks to 5 x 5 and
    // 3 x 3, so count 3 passes and count 4 fails. A count of 1 or less passes without looking at
    // the size.
    for (int k = 0; k + 1 < count; ++k) {
        if (w < kMinFilterSide || h < kMinFilterSide) {
            return false;
        }
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    return true;
}

int LevelStride(int level, int width, int stride)
{
    // Levels above 0 are padded according to their own width; every walk over the handle's levels
    // must take its stride from here to agree with LayOut.
    return level == 0 ? stride : PyramidPaddedWidth(width);
}

int32_t Quotient(int32_t acc, uint16_t sum)
{
    // Where no image contributed weight the level counts as 0 instead of dividing by zero.
    // Otherwise the division truncates towards zero: -50 over 4 gives -12.
    return sum == 0 ? 0 : static_cast<int32_t>(acc / static_cast<int32_t>(sum));
}

// Both sums stick at their limits instead of wrapping. With weights of 255, the 257th addition
// brings the weight sum to exactly 65535, where it stays.
inline void AddWeighted(int32_t* acc, uint16_t* sum, int64_t laplacian, unsigned weight)
{
    *acc = Saturate<int32_t>(static_cast<int64_t>(*acc) + laplacian * weight);
    *sum = static_cast<uint16_t>(std::min<unsigned>(static_cast<unsigned>(*sum) + weight, 65535u));
}

// Also called when only some of the three allocations succeeded, so it relies on FreeWithTag
// accepting null.
template <typename T>
void FreeAll(const char* tag, T* a, T* b, T* c)
{
    FreeWithTag(a, tag);
    FreeWithTag(b, tag);
    FreeWithTag(c, tag);
}

// Samples of the handle's level buffers: level 0 stride x height, then every padded level.
int64_t HandleSamples(int width, int height, int stride, int nLev)
{
    // Must count exactly what LayOut steps over, because the blocks are allocated from this number
    // and ConstructPyramid compares it with the handle's size.
    int64_t s = static_cast<int64_t>(stride) * height;
    for (int k = 1; k < nLev; ++k) {
        int w = 0;
        int h = 0;
        PyramidLevelSize(width, height, k, &w, &h);
        s += static_cast<int64_t>(PyramidPaddedWidth(w)) * h;
    }
    return s;
}

int64_t HandleScratchBytes(int width, int height, int stride)
{
    // The 6 x stride x height bytes are three int16_t planes: the filtered level and the two
    // planes of the expansion. The rest is for the next Gaussian level; a 100 x 50 image adds 4 x
    // 25 x 64 = 6400 bytes.
    const int64_t halfRows = (static_cast<int64_t>(height) + 1) / 2;
    const int64_t halfRow = ((static_cast<int64_t>(width) + 64) / 2) / 32 * 32;
    return 6 * static_cast<int64_t>(stride) * height + 4 * halfRows * halfRow;
}

bool HandleArgsValid(int width, int height, int stride, int nLev)
{
    // The limit on nLev protects the fixed arrays of level pointers, and the stride must be
    // exactly the padded width, not merely large enough.
    return width >= 1 && height >= 1 && nLev >= 1 && nLev <= kPyramidMaxLevels &&
           stride == PyramidPaddedWidth(width) && FilteredLevelsUsable(width, height, nLev);
}

// Points level k of `base` after level k - 1 (padded levels).
template <typename T, size_t N>
void LayOut(T* base, T* (&slots)[N], int width, int height, int stride, int nLev)
{
    // Slots from nLev upwards are not touched, so they keep the null they were cleared to
    // beforehand.
    T* p = base;
    for (int k = 0; k < nLev; ++k) {
        int w = 0;
        int h = 0;
        PyramidLevelSize(width, height, k, &w, &h);
        slots[k] = p;
        p += static_cast<ptrdiff_t>(LevelStride(k, w, stride)) * h;
    }
}

}  // namespace

void PyramidLevelSize(int width, int height, int level, int* levelWidth, int* levelHeight)
{
    int w = width;
    int h = height;
    // Halves round up at each step, the same rule as in the construction loops: 1920 x 1080 is 240
    // x 135 at level 3 and 120 x 68 at level 4. Level 0 returns the size unchanged.
    for (int k = 0; k < level; ++k) {
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    *levelWidth = w;
    *levelHeight = h;
}

// ---- dense set ----

void PyramidFilterS32(const int32_t* src, int32_t* dst, int32_t* scratch, int width, int height, int stride)
{
    FilterPlane(src, dst, scratch, width, height, stride);
}

void SubtractPlaneS32(int32_t* out, const int32_t* minuend, const int32_t* subtrahend, int width, int height)
{
    if (out == nullptr || minuend == nullptr || subtrahend == nullptr || width < 1 || height < 1) {
        return;
    }
    const int64_t n = static_cast<int64_t>(width) * height;
    // Works sample by sample, so out may be the minuend itself, as happens for level 0 in
    // ConstructLaplacianPyramid.
    for (int64_t i = 0; i < n; ++i) {
        out[i] = Saturate<int32_t>(static_cast<int64_t>(minuend[i]) - subtrahend[i]);
    }
}

int ConstructGaussianPyramid(uint16_t** levels, int count, int width, int height)
{
    const char* name = __FUNCTION__;
    if (levels == nullptr || width < 1 || height < 1 || !FilteredLevelsUsable(width, height, count)) {
        FILTER_LOGE(name, "invalid input: %d x %d, %d levels", width, height, count);
        return -995;
    }
    // The caller owns all the level buffers and has already filled level 0; levels 1 and up are
    // written here as dense rows.
    for (int k = 0; k < count; ++k) {
        if (levels[k] == nullptr) {
            FILTER_LOGE(name, "level %d missing", k);
            return -995;
        }
    }
    // Sized for level 0 and used again for each smaller level; the factor 2 is the size of a
    // sample in bytes.
    auto* work = static_cast<uint16_t*>(FilterPoolAlloc(static_cast<int64_t>(width) * height * 2, name));
    if (work == nullptr) {
        FILTER_LOGE(name, "pBuf MALLOC failed.");
        return -1000;
    }
    int w = width;
    int h = height;
    for (int k = 0; k + 1 < count; ++k) {
        if (PyramidFilter(levels[k], work, w, h) != 0) {
            FILTER_LOGE(name, "PyramidFilter failed.");
            FreeWithTag(work, name);
            return -1000;
        }
        const int nw = (w + 1) / 2;
        const int nh = (h + 1) / 2;
        // Level k + 1 is read as the source of the next round, so the levels have to be built in
        // ascending order.
        Decimate(work, w, levels[k + 1], nw, nw, nh);
        w = nw;
        h = nh;
    }
    FreeWithTag(work, name);
    return 0;
}

int Upsample(const int32_t* half, int32_t* out, int width, int height)
{
    const char* name = __FUNCTION__;
    if (half == nullptr || out == nullptr || width < kMinFilterSide || height < kMinFilterSide) {
        FILTER_LOGE(name, "invalid input: %d x %d", width, height);
        return -995;
    }
    const int64_t bytes = static_cast<int64_t>(width) * height * 4;
    auto* buf = static_cast<int32_t*>(FilterPoolAlloc(bytes, name));
    if (buf == nullptr) {
        FILTER_LOGE(name, "MALLOC failed.");
        return -1000;
    }
    // Spread writes only the even rows and columns; the samples between them must be 0 for the
    // filter to interpolate them.
    if (memset_s(buf, static_cast<size_t>(bytes), 0, static_cast<size_t>(bytes)) != EOK) {
        FILTER_LOGE(name, "memset_s error.");
        FreeWithTag(buf, name);
        return -989;
    }
    Spread(half, (width + 1) / 2, buf, width, width, height);
    // Filters in place, which works because PyramidFilter brings a scratch plane of its own for
    // the row pass.
    int ret = PyramidFilter(buf, buf, width, height);
    if (ret == 0) {
        // The caller's plane is written only after everything has succeeded, so a failed call
        // leaves it unchanged.
        std::copy(buf, buf + static_cast<ptrdiff_t>(bytes / 4), out);
    }
    FreeWithTag(buf, name);
    return ret;
}

int ConstructLaplacianPyramid(const uint16_t* image, int32_t** levels, int count, int width, int height,
                              int stride)
{
    const char* name = __FUNCTION__;
    if (image == nullptr || levels == nullptr || width < 1 || height < 1 || stride < width || count < 1 ||
        !FilteredLevelsUsable(width, height, count)) {
        FILTER_LOGE(name, "invalid input: %d x %d, stride %d, %d levels", width, height, stride, count);
        return -995;
    }
    for (int k = 0; k < count; ++k) {
        if (levels[k] == nullptr) {
            FILTER_LOGE(name, "level %d missing", k);
            return -995;
        }
    }
    // All three buffers have the size of level 0 in 32-bit samples, enough for any later level.
    const int64_t bytes = static_cast<int64_t>(width) * height * 4;
    auto* filtered = static_cast<int32_t*>(FilterPoolAlloc(bytes, name));
    int32_t* gauss[2] = {static_cast<int32_t*>(FilterPoolAlloc(bytes, name)),
                         static_cast<int32_t*>(FilterPoolAlloc(bytes, name))};
    if (filtered == nullptr || gauss[0] == nullptr || gauss[1] == nullptr) {
        FILTER_LOGE(name, "MALOOC failed");
        FreeAll(name, filtered, gauss[0], gauss[1]);
        return -1000;
    }
    // Widens the image to 32 bits and drops its row padding. Level 0 now holds the Gaussian level
    // and is turned into the difference in the first round.
    for (int y = 0; y < height; ++y) {
        const uint16_t* in = image + static_cast<ptrdiff_t>(y) * stride;
        std::copy(in, in + width, levels[0] + static_cast<ptrdiff_t>(y) * width);
    }
    // Gaussian level k lives in level 0 (k = 0) or in gauss[(k + 1) % 2]; the next one in the
    // other buffer; `filtered` also takes the expansion.
    const int32_t* g = levels[0];
    int w = width;
    int h = height;
    int ret = 0;
    for (int k = 0; k + 1 < count && ret == 0; ++k) {
        // The current level g is still needed for the subtraction after next has been filled, so
        // the two may not share a buffer; k % 2 switches between them each round.
        int32_t* next = gauss[k % 2];
        if (PyramidFilter(g, filtered, w, h) != 0) {
            FILTER_LOGE(name, "PyramidFilter failed.");
            ret = -1000;
            break;
        }
        const int nw = (w + 1) / 2;
        const int nh = (h + 1) / 2;
        Decimate(filtered, w, next, nw, nw, nh);
        // The filtered level has served its purpose once it is decimated, so its buffer can take
        // the expansion.
        ret = Upsample(next, filtered, w, h);
        if (ret != 0) {
            FILTER_LOGE(name, "Run Upsample failed");
            break;
        }
        // Because the difference is taken against the rounded expansion, adding the same expansion
        // back during reconstruction restores g exactly, as long as nothing saturates.
        SubtractPlaneS32(levels[k], g, filtered, w, h);
        g = next;
        w = nw;
        h = nh;
    }
    // The last level keeps the Gaussian image itself, the base for reconstruction. With a single
    // level it is already in place from the initial copy.
    if (ret == 0 && count > 1) {
        const size_t lastBytes = static_cast<size_t>(w) * h * 4;
        if (memcpy_s(levels[count - 1], lastBytes, g, lastBytes) != EOK) {
            FILTER_LOGE(name, "memcpy_s error");
            ret = -989;
        }
    }
    FreeAll(name, filtered, gauss[0], gauss[1]);
    return ret;
}

void AccumulatePyramidS32(int32_t** laplacian, int32_t** acc, uint16_t** weights, uint16_t** weightSums, int count,
                          int width, int height)
{
    if (laplacian == nullptr || acc == nullptr || weights == nullptr || weightSums == nullptr) {
        return;
    }
    // Adds to whatever the sums hold, so the caller has to clear them before the first image. A
    // level with a missing plane is skipped and the others still go in.
    for (int k = 0; k < count; ++k) {
        int w = 0;
        int h = 0;
        PyramidLevelSize(width, height, k, &w, &h);
        if (laplacian[k] == nullptr || acc[k] == nullptr || weights[k] == nullptr || weightSums[k] == nullptr ||
            w < 1 || h < 1) {
            continue;
        }
        const int64_t n = static_cast<int64_t>(w) * h;
        for (int64_t i = 0; i < n; ++i) {
            AddWeighted(&acc[k][i], &weightSums[k][i], laplacian[k][i], weights[k][i]);
        }
    }
}

int ReconstructLaplacianPyramid(int32_t** acc, uint16_t** weightSums, uint16_t* out, int count, int width,
                                int height)
{
    const char* name = __FUNCTION__;
    if (acc == nullptr || weightSums == nullptr || out == nullptr || width < 1 || height < 1 || count < 1 ||
        !FilteredLevelsUsable(width, height, count)) {
        FILTER_LOGE(name, "invalid input: %d x %d, %d levels", width, height, count);
        return -995;
    }
    for (int k = 0; k < count; ++k) {
        if (acc[k] == nullptr || weightSums[k] == nullptr) {
            FILTER_LOGE(name, "level %d missing", k);
            return -995;
        }
    }
    const int64_t bytes = static_cast<int64_t>(width) * height * 4;
    int32_t* buf[3] = {static_cast<int32_t*>(FilterPoolAlloc(bytes, name)),
                       static_cast<int32_t*>(FilterPoolAlloc(bytes, name)),
                       static_cast<int32_t*>(FilterPoolAlloc(bytes, name))};
    if (buf[0] == nullptr || buf[1] == nullptr || buf[2] == nullptr) {
        FILTER_LOGE(name, "MALOOC failed");
        FreeAll(name, buf[0], buf[1], buf[2]);
        return -1000;
    }
    int w = 0;
    int h = 0;
    PyramidLevelSize(width, height, count - 1, &w, &h);
    // Starts from the coarsest level, whose weighted mean is an image and not a difference.
    int32_t* cur = buf[0];
    for (int64_t i = 0; i < static_cast<int64_t>(w) * h; ++i) {
        cur[i] = Quotient(acc[count - 1][i], weightSums[count - 1][i]);
    }
    int ret = 0;
    for (int k = count - 2; k >= 0; --k) {
        PyramidLevelSize(width, height, k, &w, &h);
        // The expansion reads cur while writing its result, so the two buffers trade places at
        // each level.
        int32_t* expanded = cur == buf[0] ? buf[1] : buf[0];
        ret = Upsample(cur, expanded, w, h);
        if (ret != 0) {
            FILTER_LOGE(name, "Run Upsample failed.");
            break;
        }
        for (int64_t i = 0; i < static_cast<int64_t>(w) * h; ++i) {
            // The weighted mean of the differences puts back the detail that the expansion of the
            // smaller level lacks.
            expanded[i] = Saturate<int32_t>(static_cast<int64_t>(expanded[i]) + Quotient(acc[k][i], weightSums[k][i]));
        }
        cur = expanded;
    }
    if (ret == 0) {
        const int64_t n = static_cast<int64_t>(width) * height;
        for (int64_t i = 0; i < n; ++i) {
            // Clamped only at the very end, since the sums on the way may run below 0 or above the
            // limit and be corrected by a finer level.
            out[i] = static_cast<uint16_t>(std::min(std::max(cur[i], 0), 16383));
        }
    }
    FreeAll(name, buf[0], buf[1], buf[2]);
    return ret;
}

// ---- handle set ----

void PyramidFilterS16(const int16_t* src, int16_t* dst, int16_t* scratch, int width, int height, int stride)
{
    FilterPlane(src, dst, scratch, width, height, stride);
}

int InitPyramidHandle(PyramidHandle* handle, int width, int height, int stride, int nLev)
{
    const char* name = __FUNCTION__;
    if (handle == nullptr || !HandleArgsValid(width, height, stride, nLev)) {
        FILTER_LOGE(name, "invalid input: %d x %d, stride %d, nLev %d", width, height, stride, nLev);
        return -995;
    }
    // Overwrites every pointer in the handle, so one that is already initialised must go through
    // UninitPyramidHandle first or its blocks are lost.
    if (memset_s(handle, sizeof(*handle), 0, sizeof(*handle)) != EOK) {
        FILTER_LOGE(name, "memset_s return error, %s \n", name);
        return -989;
    }
    handle->nLev = nLev;
    FILTER_LOGI(name, "[HDR+] nLev: %d\n", nLev);
    const int64_t samples = HandleSamples(width, height, stride, nLev);
    handle->acc = static_cast<int32_t*>(FilterPoolAlloc(4 * samples, name));
    handle->weightSum = static_cast<uint16_t*>(FilterPoolAlloc(2 * samples, name));
    handle->scratch = FilterPoolAlloc(HandleScratchBytes(width, height, stride), name);
    // Clears the pointers as well as freeing the blocks, so ConstructPyramid refuses a handle
    // whose initialisation failed.
    auto release = [&]() {
        FreeWithTag(handle->acc, name);
        FreeWithTag(handle->weightSum, name);
        FreeWithTag(handle->scratch, name);
        handle->acc = nullptr;
        handle->weightSum = nullptr;
        handle->scratch = nullptr;
    };
    if (handle->acc == nullptr || handle->weightSum == nullptr || handle->scratch == nullptr) {
        FILTER_LOGE(name, "[HDR+] malloc failed: %s", name);
        release();
        return -1000;
    }
    handle->accBytes = static_cast<int32_t>(4 * samples);
    handle->weightSumBytes = static_cast<int32_t>(2 * samples);
    // The accumulation only ever adds, so both sums have to start at 0. The scratch is left
    // uncleared because its users fill or clear what they read.
    if (memset_s(handle->acc, static_cast<size_t>(handle->accBytes), 0, static_cast<size_t>(handle->accBytes)) !=
            EOK ||
        memset_s(handle->weightSum, static_cast<size_t>(handle->weightSumBytes), 0,
                 static_cast<size_t>(handle->weightSumBytes)) != EOK) {
        FILTER_LOGE(name, "memset_s return error, %s \n", name);
        release();
        return -989;
    }
    // Both blocks get the same level offsets, so one index finds a sample's sum and its weight.
    LayOut(handle->acc, handle->accLevels, width, height, stride, nLev);
    LayOut(handle->weightSum, handle->weightSumLevels, width, height, stride, nLev);
    return 0;
}

int UninitPyramidHandle(PyramidHandle* handle)
{
    const char* name = __FUNCTION__;
    if (handle == nullptr) {
        return -995;
    }
    FreeWithTag(handle->acc, name);
    FreeWithTag(handle->weightSum, name);
    FreeWithTag(handle->scratch, name);
    handle->acc = nullptr;
    handle->weightSum = nullptr;
    handle->scratch = nullptr;
    // Leaves no stale pointer or size behind; a later ConstructPyramid on this handle is refused
    // until it is initialised again.
    if (memset_s(handle, sizeof(*handle), 0, sizeof(*handle)) != EOK) {
        FILTER_LOGE(name, "memset_s return error, %s \n", name);
        return -989;
    }
    return 0;
}

void ConstructGaussianPyramidU8(uint8_t** levels, void* scratch, int count, int width, int height, int stride)
{
    // The scratch holds any level only at the padded stride.
    if (levels == nullptr || scratch == nullptr || width < 1 || height < 1 || stride != PyramidPaddedWidth(width) ||
        !FilteredLevelsUsable(width, height, count)) {
        return;
    }
    for (int k = 0; k < count; ++k) {
        if (levels[k] == nullptr) {
            return;
        }
    }
    // Takes two byte planes of stride x height from the scratch, one for the filtered level and
    // one for the row pass. Whatever the scratch held before is lost, so ConstructPyramid calls
    // this before using it for the image.
    auto* filtered = static_cast<uint8_t*>(scratch);
    uint8_t* rows = filtered + static_cast<ptrdiff_t>(stride) * height;
    int w = width;
    int h = height;
    for (int k = 0; k + 1 < count; ++k) {
        const int s = LevelStride(k, w, stride);
        FilterPlane<uint8_t>(levels[k], filtered, rows, w, h, s);
        const int nw = (w + 1) / 2;
        const int nh = (h + 1) / 2;
        // The next level is written at its own padded stride, which is the stride LevelStride
        // returns for it in the following round.
        Decimate<uint8_t>(filtered, s, levels[k + 1], PyramidPaddedWidth(nw), nw, nh);
        w = nw;
        h = nh;
    }
}

int UpsampleS16(const int16_t* half, int16_t* out, int16_t* scratch, int width, int height, int stride)
{
    const char* name = "Upsample";
    if (half == nullptr || out == nullptr || scratch == nullptr || width < kMinFilterSide ||
        height < kMinFilterSide || stride < width) {
        FILTER_LOGE(name, "invalid input: %d x %d, stride %d", width, height, stride);
        return -995;
    }
    // Clears the first of the two scratch planes; the second follows it and serves the filter's
    // row pass. The scratch must therefore hold 2 x stride x height samples.
    const size_t bytes = static_cast<size_t>(height) * stride * 2;
    if (memset_s(scratch, bytes, 0, bytes) != EOK) {
        FILTER_LOGE(name, "memset_s return error, %s \n", name);
        return -989;
    }
    Spread(half, PyramidPaddedWidth((width + 1) / 2), scratch, stride, width, height);
    int16_t* filterScratch = scratch + static_cast<ptrdiff_t>(height) * stride;
    FilterPlane(scratch, scratch, filterScratch, width, height, stride);
    // Copies only the visible columns, so the padding of out keeps its old contents.
    for (int y = 0; y < height; ++y) {
        const ptrdiff_t at = static_cast<ptrdiff_t>(y) * stride;
        std::copy(scratch + at, scratch + at + width, out + at);
    }
    return 0;
}

void AccumulatePyramidS16(int16_t** laplacian, int32_t** acc, uint8_t** weights, uint16_t** weightSums, int count,
                          int width, int height, int stride)
{
    if (laplacian == nullptr || acc == nullptr || weights == nullptr || weightSums == nullptr) {
        return;
    }
    for (int k = 0; k < count; ++k) {
        int w = 0;
        int h = 0;
        PyramidLevelSize(width, height, k, &w, &h);
        if (laplacian[k] == nullptr || acc[k] == nullptr || weights[k] == nullptr || weightSums[k] == nullptr ||
            w < 1 || h < 1) {
            continue;
        }
        // One stride applies to all four planes of a level, so they must be laid out alike; the
        // padding columns are left out of the sums.
        const int s = LevelStride(k, w, stride);
        for (int y = 0; y < h; ++y) {
            const ptrdiff_t at = static_cast<ptrdiff_t>(y) * s;
            for (int x = 0; x < w; ++x) {
                // A difference of -20 with weight 3 and one of 10 with weight 1 leave a sum of -50
                // and a weight of 4, which reconstruction turns into -12.
                AddWeighted(&acc[k][at + x], &weightSums[k][at + x], laplacian[k][at + x], weights[k][at + x]);
            }
        }
    }
}

int ConstructPyramid(const uint8_t* image, PyramidHandle* handle, int width, int height, int stride,
                     const uint8_t* weight)
{
    const char* name = __FUNCTION__;
    // Besides the pointers, the sample count for this size must match the one the handle was
    // allocated for; otherwise the level pointers would not fit the frame.
    if (image == nullptr || weight == nullptr || handle == nullptr || handle->acc == nullptr ||
        handle->weightSum == nullptr || handle->scratch == nullptr ||
        !HandleArgsValid(width, height, stride, handle->nLev) ||
        4 * HandleSamples(width, height, stride, handle->nLev) != handle->accBytes) {
        FILTER_LOGE(name, "invalid input: %d x %d, stride %d", width, height, stride);
        return -995;
    }
    const int nLev = handle->nLev;
    const int64_t level0 = static_cast<int64_t>(stride) * height;
    const int64_t all = HandleSamples(width, height, stride, nLev);
    auto* weightPyr = static_cast<uint8_t*>(FilterPoolAlloc(all, name));
    // With one level there is nothing above level 0, and the minimum of 2 bytes avoids asking the
    // pool for an empty block.
    auto* upper = static_cast<int16_t*>(FilterPoolAlloc(std::max<int64_t>(2 * (all - level0), 2), name));
    auto* lap0 = static_cast<int16_t*>(FilterPoolAlloc(2 * level0, name));
    auto release = [&]() {
        FreeWithTag(weightPyr, name);
        FreeWithTag(upper, name);
        FreeWithTag(lap0, name);
    };
    if (weightPyr == nullptr || upper == nullptr || lap0 == nullptr) {
        FILTER_LOGE(name, "[HDR+] malloc failed: %s", name);
        release();
        return -1000;
    }
    uint8_t* weights[kPyramidMaxLevels] = {};
    int16_t* lap[kPyramidMaxLevels] = {};
    LayOut(weightPyr, weights, width, height, stride, nLev);
    lap[0] = lap0;
    for (int k = 1; k < nLev; ++k) {  // levels 1 .. nLev - 1 one after another in `upper`
        // The distance is counted in samples, so offsets taken from the byte-sized weights fit the
        // int16_t levels too.
        lap[k] = upper + (weights[k] - weights[1]);
    }
    // The caller's image and weight are only read; both are copied, the image widened to 16 bits
    // because the differences can be negative.
    for (int y = 0; y < height; ++y) {
        const ptrdiff_t at = static_cast<ptrdiff_t>(y) * stride;
        std::copy(weight + at, weight + at + width, weights[0] + at);
        std::copy(image + at, image + at + width, lap0 + at);
    }
    ConstructGaussianPyramidU8(weights, handle->scratch, nLev, width, height, stride);

    // Scratch: the filtered level (and the expansion), the expansion's two planes, then the next
    // Gaussian level.
    auto* filtered = static_cast<int16_t*>(handle->scratch);
    // The second plane starts level0 samples in and has room for the two planes UpsampleS16 uses,
    // so next must lie behind both to survive the expansion.
    int16_t* upScratch = filtered + level0;
    int16_t* next = upScratch + 2 * level0;
    int w = width;
    int h = height;
    int ret = 0;
    for (int k = 0; k + 1 < nLev; ++k) {
        const int s = LevelStride(k, w, stride);
        const int nw = (w + 1) / 2;
        const int nh = (h + 1) / 2;
        const int ns = PyramidPaddedWidth(nw);
        // On entry to each round lap[k] holds the Gaussian level k; the filter borrows upScratch
        // for its row pass before the expansion needs it.
        PyramidFilterS16(lap[k], filtered, upScratch, w, h, s);
        Decimate(filtered, s, next, ns, nw, nh);
        // Overwrites filtered with the expansion, which is possible because Decimate has already
        // taken the samples it needs.
        ret = UpsampleS16(next, filtered, upScratch, w, h, s);
        if (ret != 0) {
            FILTER_LOGE(name, "Upsample return error, %s \n", name);
            break;
        }
        for (int y = 0; y < h; ++y) {
            const ptrdiff_t at = static_cast<ptrdiff_t>(y) * s;
            for (int x = 0; x < w; ++x) {
                lap[k][at + x] = Saturate<int16_t>(static_cast<int64_t>(lap[k][at + x]) - filtered[at + x]);
            }
        }
        const size_t nextBytes = static_cast<size_t>(ns) * nh * 2;
        // Hands the Gaussian level on as the input of the next round; after the last round it
        // remains there as the coarsest level.
        if (memcpy_s(lap[k + 1], nextBytes, next, nextBytes) != EOK) {
            FILTER_LOGE(name, "memcpy_s return error, %s \n", name);
            ret = -989;
            break;
        }
        w = nw;
        h = nh;
    }
    if (ret != 0) {
        FILTER_LOGE(name, "ConstructLaplacianPyramid return error, %s \n", name);
        release();
        return ret;
    }
    // Reached only once the whole pyramid stands, so a failed call adds nothing to the handle's
    // sums and earlier images stay intact.
    AccumulatePyramidS16(lap, handle->accLevels, weights, handle->weightSumLevels, nLev, width, height, stride);
    release();
    return 0;
}

int ReconstructLaplacianPyramidU8(int32_t** acc, uint16_t** weightSums, uint8_t* out, int nLev, int width,
                                  int height, int stride)
{
    const char* name = "ReconstructLaplacianPyramid";
    if (acc == nullptr || weightSums == nullptr || out == nullptr || !HandleArgsValid(width, height, stride, nLev)) {
        FILTER_LOGE(name, "invalid input: %d x %d, stride %d, nLev %d", width, height, stride, nLev);
        return -995;
    }
    for (int k = 0; k < nLev; ++k) {
        if (acc[k] == nullptr || weightSums[k] == nullptr) {
            FILTER_LOGE(name, "level %d missing", k);
            return -995;
        }
    }
    const int64_t plane = static_cast<int64_t>(stride) * height;
    auto* down = static_cast<int32_t*>(FilterPoolAlloc(4 * plane, name));
    auto* up = static_cast<int32_t*>(FilterPoolAlloc(4 * plane, name));
    auto* mem = static_cast<int32_t*>(FilterPoolAlloc(8 * plane, name));
    if (down == nullptr || up == nullptr || mem == nullptr) {
        FILTER_LOGE(name, "Error: pDown & pUp & pMemBuf malloc failed in %s() line %d.\n", name, __LINE__);
        FreeAll(name, down, up, mem);
        return -1000;
    }
    int w = 0;
    int h = 0;
    PyramidLevelSize(width, height, nLev - 1, &w, &h);
    // The coarsest level is read at the stride its sums were laid out with; if nLev is 1 that is
    // the caller's stride and the loop below does not run.
    int s = LevelStride(nLev - 1, w, stride);
    for (int y = 0; y < h; ++y) {
        const ptrdiff_t at = static_cast<ptrdiff_t>(y) * s;
        for (int x = 0; x < w; ++x) {
            down[at + x] = Quotient(acc[nLev - 1][at + x], weightSums[nLev - 1][at + x]);
        }
    }
    int ret = 0;
    for (int k = nLev - 2; k >= 0; --k) {
        // Keeps the stride of the smaller level, because s is about to change to that of level k
        // while down still holds the smaller one.
        const int halfStride = s;
        PyramidLevelSize(width, height, k, &w, &h);
        s = LevelStride(k, w, stride);
        const size_t bytes = static_cast<size_t>(s) * h * 4;
        // The previous round left its expansion in up, so the plane must be cleared again before
        // Spread fills only the even positions.
        if (memset_s(up, bytes, 0, bytes) != EOK) {
            FILTER_LOGE(name, "Upsample return error, %s \n", name);
            ret = -989;
            break;
        }
        Spread(down, halfStride, up, s, w, h);
        PyramidFilterS32(up, up, mem, w, h, s);
        for (int y = 0; y < h; ++y) {
            const ptrdiff_t at = static_cast<ptrdiff_t>(y) * s;
            for (int x = 0; x < w; ++x) {
                // The result can go back into down, since Spread has already read the smaller
                // level from it; no buffers need to be exchanged. The sums themselves are not
                // changed.
                down[at + x] = Saturate<int32_t>(static_cast<int64_t>(up[at + x]) +
                                                 Quotient(acc[k][at + x], weightSums[k][at + x]));
            }
        }
    }
    if (ret == 0) {
        for (int y = 0; y < height; ++y) {
            const ptrdiff_t at = static_cast<ptrdiff_t>(y) * stride;
            for (int x = 0; x < width; ++x) {
                // Only here is the value forced into 0 to 255; the intermediate levels keep their
                // full 32-bit range.
                out[at + x] = static_cast<uint8_t>(std::min(std::max(down[at + x], 0), 255));
            }
        }
    }
    FreeAll(name, down, up, mem);
    return ret;
}

// ---- 2 x 2 means ----

int PyramidDownSampleU16(const uint16_t* src, uint16_t* dst, int height, int width)
{
    // Here 1 means done and 0 refused, the reverse of the status codes above, and height comes
    // before width. Odd sides are refused, not rounded.
    if (src == nullptr || dst == nullptr || height % 2 != 0 || width % 2 != 0) {
        return 0;
    }
    const int hw = width / 2;
    for (int i = 0; i < height / 2; ++i) {
        const uint16_t* a = src + static_cast<ptrdiff_t>(2 * i) * width;
        const uint16_t* b = a + width;
        for (int j = 0; j < hw; ++j) {
            // Adding 2 before the shift rounds to nearest with halves going up: 1, 2, 2 and 2 sum
            // to 7 and give 2.
            dst[static_cast<ptrdiff_t>(i) * hw + j] = static_cast<uint16_t>(
                (static_cast<uint32_t>(a[2 * j]) + a[2 * j + 1] + b[2 * j] + b[2 * j + 1] + 2) >> 2);
        }
    }
    return 1;
}

int PyramidDownSampleF32(const float* src, float* dst, int height, int width)
{
    if (src == nullptr || dst == nullptr || height % 2 != 0 || width % 2 != 0) {
        return 0;
    }
    const int hw = width / 2;
    for (int i = 0; i < height / 2; ++i) {
        const float* a = src + static_cast<ptrdiff_t>(2 * i) * width;
        const float* b = a + width;
        for (int j = 0; j < hw; ++j) {
            // The plain mean of the four samples, with no rounding term; 1, 2, 2 and 2 give 1.75.
            dst[static_cast<ptrdiff_t>(i) * hw + j] = (a[2 * j] + a[2 * j + 1] + b[2 * j] + b[2 * j + 1]) * 0.25f;
        }
    }
    return 1;
}
