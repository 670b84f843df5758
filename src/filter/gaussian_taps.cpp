#include "filter/gaussian_taps.h"

#include <cstddef>

#include "common/neon.h"
#include "filter/filter_support.h"

namespace {

// Mirror about the edge sample without repeating it; n >= 2R keeps one mapping inside.
inline int Mirror(int i, int n)
{
    return i < 0 ? -i : (i > n - 1 ? 2 * (n - 1) - i : i);
}

template <int R>
struct Taps {
    uint32_t t[R + 1];  // t[R] the centre
    uint32_t bias;
    bool narrow;        // every sum fits 16 bits: the vector loops may use 16-bit lanes
};

template <int R>
Taps<R> LoadTaps(const uint16_t* taps)
{
    Taps<R> k;
    uint32_t sum = taps[R];
    for (int j = 0; j <= R; ++j) {
        k.t[j] = taps[j];
    }
    for (int j = 0; j < R; ++j) {
        sum += 2u * taps[j];
    }
    k.bias = (sum & 0xFFFFu) / 2;
    k.narrow = k.bias + 255u * sum <= 0xFFFFu;  // sum < 2^20 here: no overflow
    return k;
}

// One output from the 2R + 1 samples at lines[0 .. 2R][x] (lines[R] the centre).
template <int R>
inline unsigned char Sample(const Taps<R>& k, const unsigned char* const* lines, int x)
{
    uint32_t acc = k.bias + k.t[R] * lines[R][x];
    for (int j = 1; j <= R; ++j) {
        acc += k.t[R - j] * (static_cast<uint32_t>(lines[R - j][x]) + lines[R + j][x]);
    }
    return static_cast<unsigned char>(acc >> 8);
}

inline uint32x4_t Mla(uint32x4_t acc, uint16x4_t v, uint32_t tap)
{
    return vmlaq_u32(acc, vmovl_u16(v), vdupq_n_u32(tap));
}

// Sixteen outputs at x from lines[0 .. 2R] in 16-bit lanes, exact when the taps are narrow.
template <int R>
inline uint8x16_t SixteenNarrow(const Taps<R>& k, const unsigned char* const* lines, int x)
{
    uint8x16_t c = vld1q_u8(lines[R] + x);
    const uint16x8_t bias = vdupq_n_u16(static_cast<uint16_t>(k.bias));
    const uint16_t centre = static_cast<uint16_t>(k.t[R]);
    uint16x8_t lo = vmlaq_n_u16(bias, vmovl_u8(vget_low_u8(c)), centre);
    uint16x8_t hi = vmlaq_n_u16(bias, vmovl_high_u8(c), centre);
    for (int j = 1; j <= R; ++j) {
        uint8x16_t p = vld1q_u8(lines[R - j] + x);
        uint8x16_t q = vld1q_u8(lines[R + j] + x);
        const uint16_t t = static_cast<uint16_t>(k.t[R - j]);
        lo = vmlaq_n_u16(lo, vaddl_u8(vget_low_u8(p), vget_low_u8(q)), t);
        hi = vmlaq_n_u16(hi, vaddl_high_u8(p, q), t);
    }
    // The high byte of each 16-bit lane: the sum >> 8.
    return vuzp2q_u8(vreinterpretq_u8_u16(lo), vreinterpretq_u8_u16(hi));
}

// Sixteen outputs at x from lines[0 .. 2R], in four 32-bit accumulators.
template <int R>
inline uint8x16_t Sixteen(const Taps<R>& k, const unsigned char* const* lines, int x)
{
    uint8x16_t c = vld1q_u8(lines[R] + x);
    uint16x8_t lo = vmovl_u8(vget_low_u8(c));
    uint16x8_t hi = vmovl_u8(vget_high_u8(c));
    uint32x4_t bias = vdupq_n_u32(k.bias);
    uint32x4_t a0 = Mla(bias, vget_low_u16(lo), k.t[R]);
    uint32x4_t a1 = Mla(bias, vget_high_u16(lo), k.t[R]);
    uint32x4_t a2 = Mla(bias, vget_low_u16(hi), k.t[R]);
    uint32x4_t a3 = Mla(bias, vget_high_u16(hi), k.t[R]);
    for (int j = 1; j <= R; ++j) {
        uint8x16_t p = vld1q_u8(lines[R - j] + x);
        uint8x16_t q = vld1q_u8(lines[R + j] + x);
        uint16x8_t slo = vaddl_u8(vget_low_u8(p), vget_low_u8(q));
        uint16x8_t shi = vaddl_u8(vget_high_u8(p), vget_high_u8(q));
        const uint32_t t = k.t[R - j];
        a0 = Mla(a0, vget_low_u16(slo), t);
        a1 = Mla(a1, vget_high_u16(slo), t);
        a2 = Mla(a2, vget_low_u16(shi), t);
        a3 = Mla(a3, vget_high_u16(shi), t);
    }
    // Low 16 bits of acc >> 8, then their low 8 bits.
    uint16x8_t nlo = vcombine_u16(vshrn_n_u32(a0, 8), vshrn_n_u32(a1, 8));
    uint16x8_t nhi = vcombine_u16(vshrn_n_u32(a2, 8), vshrn_n_u32(a3, 8));
    return vcombine_u8(vmovn_u16(nlo), vmovn_u16(nhi));
}

// All outputs of one line whose samples x lie at lines[j][x] for every x.
template <int R>
void Line(const Taps<R>& k, const unsigned char* const* lineArray, unsigned char* out, int from, int to,
          bool useVector)
{
    // A private copy: stores through out could otherwise alias the caller's pointers.
    const unsigned char* lines[2 * R + 1];
    for (int j = 0; j <= 2 * R; ++j) {
        lines[j] = lineArray[j];
    }
    int x = from;
    if (useVector && k.narrow) {
        for (; x + 16 <= to; x += 16) {
            vst1q_u8(out + x, SixteenNarrow(k, lines, x));
        }
    } else if (useVector) {
        for (; x + 16 <= to; x += 16) {
            vst1q_u8(out + x, Sixteen(k, lines, x));
        }
    }
    for (; x < to; ++x) {
        out[x] = Sample(k, lines, x);
    }
}

template <int R>
void HorizontalRow(const Taps<R>& k, const unsigned char* row, unsigned char* out, int width, bool useVector)
{
    // The inside: line j of output x is row[x + j - R].
    const unsigned char* lines[2 * R + 1];
    for (int j = 0; j <= 2 * R; ++j) {
        lines[j] = row + j - R;
    }
    Line(k, lines, out, R, width - R, useVector);
    // R border columns at each end, mirrored index by index.
    auto border = [&](int x) {
        uint32_t acc = k.bias + k.t[R] * row[x];
        for (int j = 1; j <= R; ++j) {
            acc += k.t[R - j] * (static_cast<uint32_t>(row[Mirror(x - j, width)]) + row[Mirror(x + j, width)]);
        }
        out[x] = static_cast<unsigned char>(acc >> 8);
    };
    for (int x = 0; x < R; ++x) {
        border(x);
        border(width - 1 - x);
    }
}

template <int R>
void Blur(const unsigned char* src, unsigned char* dst, unsigned char* buffer, int width, int height, int strideIn,
          int strideOut, const uint16_t* taps, bool useVector)
{
    const Taps<R> k = LoadTaps<R>(taps);
    // Each column row y needs rows up to y + R of the row pass (the mirrored ones below come
    // earlier): running the row pass just that far ahead keeps the rows it reads in cache. Row y
    // of the row pass reads only source row y, so dst may be src.
    int rowsDone = 0;
    for (int y = 0; y < height; ++y) {
        const int need = y + R < height ? y + R : height - 1;
        for (; rowsDone <= need; ++rowsDone) {
            HorizontalRow(k, src + static_cast<ptrdiff_t>(rowsDone) * strideIn,
                          buffer + static_cast<ptrdiff_t>(rowsDone) * width, width, useVector);
        }
        const unsigned char* lines[2 * R + 1];
        for (int j = 0; j <= 2 * R; ++j) {
            lines[j] = buffer + static_cast<ptrdiff_t>(Mirror(y + j - R, height)) * width;
        }
        Line(k, lines, dst + static_cast<ptrdiff_t>(y) * strideOut, 0, width, useVector);
    }
}

using BlurFn = void (*)(const unsigned char*, unsigned char*, unsigned char*, int, int, int, int, const uint16_t*,
                        bool);
const BlurFn kBlurs[] = {Blur<2>, Blur<3>, Blur<4>, Blur<5>, Blur<6>};

bool Accepted(int radius, const void* src, const void* dst, const void* buffer, uint32_t width, int32_t height,
              int32_t strideIn, int32_t strideOut, const void* taps)
{
    const int64_t least = 2 * radius;
    return radius >= 2 && radius <= 6 && src != nullptr && dst != nullptr && buffer != nullptr && taps != nullptr &&
           width >= least && width <= static_cast<uint32_t>(INT32_MAX) && height >= least && strideIn >= 0 &&
           strideOut >= 0 && static_cast<uint32_t>(strideIn) >= width && static_cast<uint32_t>(strideOut) >= width;
}

void Member(int radius, const char* name, const unsigned char* src, unsigned char* dst, unsigned char* buffer,
            uint32_t width, int32_t height, int32_t strideIn, int32_t strideOut, const uint16_t* taps)
{
    if (GaussianBlurTapsU8(radius, src, dst, buffer, width, height, strideIn, strideOut, taps) != 0) {
        FILTER_LOGE(name, "invalid input: src:%p dst:%p buffer:%p taps:%p width:%u height:%d strideIn:%d strideOut:%d",
                    static_cast<const void*>(src), static_cast<void*>(dst), static_cast<void*>(buffer),
                    static_cast<const void*>(taps), width, height, strideIn, strideOut);
    }
}

}  // namespace

int GaussianBlurTapsU8(int radius, const unsigned char* src, unsigned char* dst, unsigned char* buffer,
                       uint32_t width, int32_t height, int32_t strideIn, int32_t strideOut, const uint16_t* taps,
                       bool useVector)
{
    if (!Accepted(radius, src, dst, buffer, width, height, strideIn, strideOut, taps)) {
        return -995;
    }
    kBlurs[radius - 2](src, dst, buffer, static_cast<int>(width), height, strideIn, strideOut, taps, useVector);
    return 0;
}

void GaussianBlur5x5U8WithKernel(const unsigned char* src, unsigned char* dst, unsigned char* buffer, uint32_t width,
                                 int32_t height, int32_t strideIn, int32_t strideOut, const uint16_t* taps)
{
    Member(2, __FUNCTION__, src, dst, buffer, width, height, strideIn, strideOut, taps);
}

void GaussianBlur7x7U8WithKernel(const unsigned char* src, unsigned char* dst, unsigned char* buffer, uint32_t width,
                                 int32_t height, int32_t strideIn, int32_t strideOut, const uint16_t* taps)
{
    Member(3, __FUNCTION__, src, dst, buffer, width, height, strideIn, strideOut, taps);
}

void GaussianBlur9x9U8WithKernel(const unsigned char* src, unsigned char* dst, unsigned char* buffer, uint32_t width,
                                 int32_t height, int32_t strideIn, int32_t strideOut, const uint16_t* taps)
{
    Member(4, __FUNCTION__, src, dst, buffer, width, height, strideIn, strideOut, taps);
}

void GaussianBlur11x11U8WithKernel(const unsigned char* src, unsigned char* dst, unsigned char* buffer,
                                   uint32_t width, int32_t height, int32_t strideIn, int32_t strideOut,
                                   const uint16_t* taps)
{
    Member(5, __FUNCTION__, src, dst, buffer, width, height, strideIn, strideOut, taps);
}

int GaussianBlur13x13U8(const unsigned char* src, unsigned char* dst, unsigned char* buffer, uint32_t width,
                        int32_t height, int32_t strideIn, int32_t strideOut, const uint16_t* taps)
{
    if (src == nullptr || dst == nullptr || buffer == nullptr) {
        FILTER_LOGE(__FUNCTION__, "input Nullptr buffer:%p,%p,%p.", static_cast<const void*>(src),
                    static_cast<void*>(dst), static_cast<void*>(buffer));
        return -995;
    }
    if (GaussianBlurTapsU8(6, src, dst, buffer, width, height, strideIn, strideOut, taps) != 0) {
        FILTER_LOGE(__FUNCTION__, "invalid input: taps:%p width:%u height:%d strideIn:%d strideOut:%d",
                    static_cast<const void*>(taps), width, height, strideIn, strideOut);
        return -995;
    }
    return 0;
}
