// Bilinear resizers. Source positions are tabulated per chunk of destination columns on the
// stack (the members allocate nothing), then every row runs over the chunk.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "resample/resample.h"

namespace {

constexpr int kChunk = 256;  // destination columns per position table

// One axis position: the two source indices, the fraction t between them and 1 - t.
struct Tap {
    int i0;
    int i1;
    float t;
    float u;
};

// f >= 0: index trunc(f) limited to size - 2 and to 0, the next one to size - 1, the fraction
// measured from the limited index and capped at 1.
inline Tap MakeTap(float f, int size)
{
    int i0 = std::max(0, std::min(static_cast<int>(f), size - 2));
    const float t = std::min(f - static_cast<float>(i0), 1.0f);
    return Tap{i0, std::min(i0 + 1, size - 1), t, 1.0f - t};
}

// Tap with the indices scaled to sample offsets of C-channel pixels.
inline Tap Scaled(Tap tap, int channels)
{
    tap.i0 *= channels;
    tap.i1 *= channels;
    return tap;
}

template <typename T>
inline T Clamped(float v)
{
    constexpr float kMax = static_cast<float>((1 << (8 * sizeof(T))) - 1);
    return static_cast<T>(std::min(std::max(v, 0.0f), kMax));
}

// (1 - t) a + t b with the tap's precomputed 1 - t.
inline float Lerp(float a, float b, const Tap& tap)
{
    return tap.u * a + tap.t * b;
}

bool ResizeSizesValid(const void* src, const void* dst, int srcWidth, int srcHeight, int dstWidth, int dstHeight)
{
    return src != nullptr && dst != nullptr && srcWidth >= 1 && srcHeight >= 1 && dstWidth >= 1 && dstHeight >= 1;
}

// Horizontal interpolations of one source row over a chunk of destination columns, for the
// last two source rows asked for: consecutive destination rows mostly share their rows.
template <int C>
struct RowCache {
    float values[2][kChunk * C];
    int row[2] = {-1, -1};

    // Source samples of the chunk's span as floats (converted once, not at every tap).
    float span[(kChunk + 2) * C];

    // The interpolated source row r, computed unless held; the row `keep` stays held. The taps
    // of a chunk cover at most n + 1 source pixels when the source is not wider than the
    // destination, else the samples are read directly.
    const float* Fetch(const uint16_t* src, int64_t rowStep, const Tap* xs, int n, int r, int keep)
    {
        for (int s = 0; s < 2; ++s) {
            if (row[s] == r) {
                return values[s];
            }
        }
        const int s = row[0] == keep ? 1 : 0;
        const uint16_t* in = src + r * rowStep;
        float* out = values[s];
        const int first = xs[0].i0;
        const int count = xs[n - 1].i1 + C - first;
        if (count <= (kChunk + 2) * C) {
            for (int m = 0; m < count; ++m) {
                span[m] = in[first + m];
            }
            for (int k = 0; k < n; ++k) {
                for (int c = 0; c < C; ++c) {
                    out[k * C + c] = Lerp(span[xs[k].i0 - first + c], span[xs[k].i1 - first + c], xs[k]);
                }
            }
        } else {
            for (int k = 0; k < n; ++k) {
                for (int c = 0; c < C; ++c) {
                    out[k * C + c] = Lerp(in[xs[k].i0 + c], in[xs[k].i1 + c], xs[k]);
                }
            }
        }
        row[s] = r;
        return out;
    }
};

// The road form: every destination sample by the same 2 x 2 rule. C channels per pixel; the
// plane form forms top + (bottom - top) ty, the three-channel form (1 - ty) top + ty bottom.
template <int C>
void ResizeRoad(const uint16_t* src, uint16_t* dst, int sw, int sh, int srcStride, int dw, int dh, int dstStride)
{
    if (!ResizeSizesValid(src, dst, sw, sh, dw, dh)) {
        return;
    }
    const float invW = 1.0f / static_cast<float>(dw);
    const float invH = 1.0f / static_cast<float>(dh);
    const int64_t rowStep = static_cast<int64_t>(srcStride) * C;
    Tap xs[kChunk];
    RowCache<C> cache;
    for (int j0 = 0; j0 < dw; j0 += kChunk) {
        const int n = std::min(kChunk, dw - j0);
        for (int k = 0; k < n; ++k) {
            xs[k] = Scaled(MakeTap(static_cast<float>(j0 + k) * static_cast<float>(sw) * invW, sw), C);
        }
        cache.row[0] = cache.row[1] = -1;
        for (int i = 0; i < dh; ++i) {
            const Tap y = MakeTap(static_cast<float>(i) * static_cast<float>(sh) * invH, sh);
            const float* top = cache.Fetch(src, rowStep, xs, n, y.i0, y.i1);
            const float* bottom = cache.Fetch(src, rowStep, xs, n, y.i1, y.i0);
            uint16_t* out = dst + (static_cast<int64_t>(i) * dstStride + j0) * C;
            for (int m = 0; m < n * C; ++m) {
                const float v = C == 1 ? top[m] + (bottom[m] - top[m]) * y.t : y.u * top[m] + y.t * bottom[m];
                out[m] = Clamped<uint16_t>(v);
            }
        }
    }
}

// The form with the last column and row apart (8-bit and its 16-bit twin).
template <typename T>
void ResizeEdgesApart(const T* src, T* dst, int sw, int sh, int srcStride, int dw, int dh, int dstStride)
{
    if (!ResizeSizesValid(src, dst, sw, sh, dw, dh)) {
        return;
    }
    const float sx = static_cast<float>(sw) / static_cast<float>(dw);
    const float invH = 1.0f / static_cast<float>(dh);
    const int lastColumn = std::min(static_cast<int>(sx * static_cast<float>(dw - 1)), sw - 1);
    auto srcRow = [&](int y) { return src + static_cast<int64_t>(y) * srcStride; };
    Tap xs[kChunk];
    for (int j0 = 0; j0 < dw; j0 += kChunk) {
        const int n = std::min(kChunk, dw - j0);
        for (int k = 0; k < n; ++k) {
            xs[k] = MakeTap(sx * static_cast<float>(j0 + k), sw);
        }
        // Columns of the chunk below the last one take the 2 x 2 rule.
        const int inner = std::min(n, dw - 1 - j0);
        for (int i = 0; i + 1 < dh; ++i) {
            const Tap y = MakeTap(static_cast<float>(i) * static_cast<float>(sh) * invH, sh);
            const T* r0 = srcRow(y.i0);
            const T* r1 = srcRow(y.i1);
            T* out = dst + static_cast<int64_t>(i) * dstStride + j0;
            for (int k = 0; k < inner; ++k) {
                const Tap& x = xs[k];
                const float top = Lerp(r0[x.i0], r0[x.i1], x);
                const float bottom = Lerp(r1[x.i0], r1[x.i1], x);
                out[k] = Clamped<T>(top + (bottom - top) * y.t);
            }
            if (inner < n) {
                const float top = r0[lastColumn];
                out[inner] = Clamped<T>(top + (static_cast<float>(r1[lastColumn]) - top) * y.t);
            }
        }
        const T* last = srcRow(sh - 1);
        T* out = dst + static_cast<int64_t>(dh - 1) * dstStride + j0;
        for (int k = 0; k < n; ++k) {
            out[k] = Clamped<T>(Lerp(last[xs[k].i0], last[xs[k].i1], xs[k]));
        }
    }
}

}  // namespace

void ResizeBilinearU16(const uint16_t* src, uint16_t* dst, int srcWidth, int srcHeight, int srcStride,
                       int dstWidth, int dstHeight, int dstStride)
{
    ResizeRoad<1>(src, dst, srcWidth, srcHeight, srcStride, dstWidth, dstHeight, dstStride);
}

void ResizeBilinearRgbU16(const uint16_t* src, uint16_t* dst, int srcWidth, int srcHeight, int srcStride,
                          int dstWidth, int dstHeight, int dstStride, int swap)
{
    if (swap != 0) {
        LOGE("unsupported channel swap %d", swap);
        return;
    }
    ResizeRoad<3>(src, dst, srcWidth, srcHeight, srcStride, dstWidth, dstHeight, dstStride);
}

void ResizeBilinearU8(const unsigned char* src, unsigned char* dst, int srcWidth, int srcHeight, int srcStride,
                      int dstWidth, int dstHeight, int dstStride)
{
    ResizeEdgesApart(src, dst, srcWidth, srcHeight, srcStride, dstWidth, dstHeight, dstStride);
}

void ResizeImageU16Plane(const uint16_t* src, uint16_t* dst, int srcWidth, int srcHeight, int srcStride,
                         int dstWidth, int dstHeight, int dstStride)
{
    ResizeEdgesApart(src, dst, srcWidth, srcHeight, srcStride, dstWidth, dstHeight, dstStride);
}

int ResizeImageU16(const uint16_t* src, uint16_t* dst, int srcWidth, int srcHeight, int srcStride, int dstWidth,
                   int dstHeight, int dstStride, int channels)
{
    const char* name = __FUNCTION__;
    if ((channels != 1 && channels != 3) || src == nullptr || dst == nullptr) {
        return -995;
    }
    const int64_t srcPlane = static_cast<int64_t>(srcStride) * srcHeight;
    const int64_t dstPlane = static_cast<int64_t>(dstStride) * dstHeight;
    const int64_t bytes = channels * (srcPlane + dstPlane) * static_cast<int64_t>(sizeof(uint16_t));
    uint16_t* work = bytes >= 1 && bytes <= INT_MAX && srcPlane >= 0 && dstPlane >= 0
                         ? static_cast<uint16_t*>(MallocWithTag(static_cast<int>(bytes), name))
                         : nullptr;
    if (work == nullptr) {
        return -1000;
    }
    uint16_t* srcPlanes = work;
    uint16_t* dstPlanes = work + channels * srcPlane;
    if (channels == 1) {
        const size_t count = static_cast<size_t>(srcPlane) * sizeof(uint16_t);
        if (memcpy_s(srcPlanes, count, src, count) != EOK) {
            FreeWithTag(work, name);
            return -995;
        }
    } else {
        for (int64_t p = 0; p < srcPlane; ++p) {
            for (int k = 0; k < 3; ++k) {
                srcPlanes[k * srcPlane + p] = src[3 * p + k];
            }
        }
    }
    for (int k = 0; k < channels; ++k) {
        ResizeImageU16Plane(srcPlanes + k * srcPlane, dstPlanes + k * dstPlane, srcWidth, srcHeight, srcStride,
                            dstWidth, dstHeight, dstStride);
    }
    if (channels == 1) {
        const size_t count = static_cast<size_t>(dstPlane) * sizeof(uint16_t);
        if (memcpy_s(dst, count, dstPlanes, count) != EOK) {
            FreeWithTag(work, name);
            return -995;
        }
    } else {
        for (int64_t p = 0; p < dstPlane; ++p) {
            for (int k = 0; k < 3; ++k) {
                dst[3 * p + k] = dstPlanes[k * dstPlane + p];
            }
        }
    }
    FreeWithTag(work, name);
    return 0;
}
