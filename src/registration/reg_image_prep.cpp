#include "registration/reg_image_prep.h"

#include <algorithm>
#include <climits>
#include <cstddef>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/neon.h"
#include "common/securec.h"

namespace {

constexpr int kLanes = 16;
constexpr int kMinSide = 4;

inline unsigned char Tap2(int a, int b)
{
    return static_cast<unsigned char>((a + b + 1) >> 1);
}

inline unsigned char Tap3(int a, int b, int c)
{
    return static_cast<unsigned char>((a + 2 * b + c + 2) >> 2);
}

inline unsigned char Tap5(int a, int b, int c, int d, int e)
{
    return static_cast<unsigned char>((a + 4 * b + 6 * c + 4 * d + e + 8) >> 4);
}

// (a + 4 b + 6 c + 4 d + e + 8) >> 4 in 16 lanes.
inline uint8x16_t Tap5Lanes(uint8x16_t a, uint8x16_t b, uint8x16_t c, uint8x16_t d, uint8x16_t e)
{
    const uint8x8_t four = vdup_n_u8(4);
    const uint8x8_t six = vdup_n_u8(6);
    uint16x8_t lo = vaddl_u8(vget_low_u8(a), vget_low_u8(e));
    lo = vmlal_u8(lo, vget_low_u8(b), four);
    lo = vmlal_u8(lo, vget_low_u8(c), six);
    lo = vmlal_u8(lo, vget_low_u8(d), four);
    uint16x8_t hi = vaddl_u8(vget_high_u8(a), vget_high_u8(e));
    hi = vmlal_u8(hi, vget_high_u8(b), four);
    hi = vmlal_u8(hi, vget_high_u8(c), six);
    hi = vmlal_u8(hi, vget_high_u8(d), four);
    return vcombine_u8(vrshrn_n_u16(lo, 4), vrshrn_n_u16(hi, 4));
}

// Border outputs of a row: the two left and the two right samples.
void RowBorders(const unsigned char* p, unsigned char* out, int w)
{
    out[0] = Tap2(p[0], p[1]);
    out[1] = Tap3(p[0], p[1], p[2]);
    out[w - 2] = Tap3(p[w - 3], p[w - 2], p[w - 1]);
    out[w - 1] = Tap2(p[w - 2], p[w - 1]);
}

void RowPass(const unsigned char* p, unsigned char* out, int w, bool vector)
{
    int x = 2;
    if (vector) {
        for (; x + kLanes <= w - 2; x += kLanes) {
            vst1q_u8(out + x, Tap5Lanes(vld1q_u8(p + x - 2), vld1q_u8(p + x - 1), vld1q_u8(p + x),
                                        vld1q_u8(p + x + 1), vld1q_u8(p + x + 2)));
        }
    }
    for (; x <= w - 3; ++x) {
        out[x] = Tap5(p[x - 2], p[x - 1], p[x], p[x + 1], p[x + 2]);
    }
    RowBorders(p, out, w);
}

// One output row from `taps` (2, 3 or 5) consecutive rows of the work image.
void ColumnRow(const unsigned char* const* t, int taps, unsigned char* out, int w, bool vector)
{
    int x = 0;
    if (vector && taps == 5) {
        for (; x + kLanes <= w; x += kLanes) {
            vst1q_u8(out + x, Tap5Lanes(vld1q_u8(t[0] + x), vld1q_u8(t[1] + x), vld1q_u8(t[2] + x),
                                        vld1q_u8(t[3] + x), vld1q_u8(t[4] + x)));
        }
    }
    for (; x < w; ++x) {
        if (taps == 5) {
            out[x] = Tap5(t[0][x], t[1][x], t[2][x], t[3][x], t[4][x]);
        } else if (taps == 3) {
            out[x] = Tap3(t[0][x], t[1][x], t[2][x]);
        } else {
            out[x] = Tap2(t[0][x], t[1][x]);
        }
    }
}

void Binomial5x5(const unsigned char* src, unsigned char* dst, unsigned char* work, int w, int h, int stride,
                 bool vector)
{
    if (src == nullptr || dst == nullptr || work == nullptr || w < kMinSide || h < kMinSide || stride < w) {
        LOGE("invalid input");
        return;
    }
    const size_t s = static_cast<size_t>(stride);
    for (int y = 0; y < h; ++y) {
        RowPass(src + y * s, work + y * s, w, vector);
    }
    auto row = [&](int y) { return static_cast<const unsigned char*>(work + y * s); };
    const unsigned char* top0[2] = {row(0), row(1)};
    const unsigned char* top1[3] = {row(0), row(1), row(2)};
    const unsigned char* bottom1[3] = {row(h - 3), row(h - 2), row(h - 1)};
    const unsigned char* bottom0[2] = {row(h - 2), row(h - 1)};
    ColumnRow(top0, 2, dst, w, vector);
    ColumnRow(top1, 3, dst + s, w, vector);
    for (int y = 2; y <= h - 3; ++y) {
        const unsigned char* taps[5] = {row(y - 2), row(y - 1), row(y), row(y + 1), row(y + 2)};
        ColumnRow(taps, 5, dst + y * s, w, vector);
    }
    ColumnRow(bottom1, 3, dst + (h - 2) * s, w, vector);
    ColumnRow(bottom0, 2, dst + (h - 1) * s, w, vector);
}

}  // namespace

int HistEqualization(const uint16_t* src, unsigned char* dst, int width, int height, int stride, int maxValue,
                     int blackLevel)
{
    if (src == nullptr || dst == nullptr || width < 1 || height < 1 || stride < width ||
        static_cast<int64_t>(stride) * height * 2 > INT_MAX) {
        LOGE("invalid input");
        return -995;
    }
    const int range = static_cast<int>((static_cast<int64_t>(maxValue) - blackLevel) & 0xFFFF);
    const int histBytes = (range + 1) * 4;
    const int indexBytes = stride * height * 2;
    auto* hist = static_cast<uint32_t*>(MallocWithTag(histBytes, __FUNCTION__));
    auto* index = static_cast<uint16_t*>(MallocWithTag(indexBytes, __FUNCTION__));
    if (hist == nullptr || index == nullptr) {
        FreeWithTag(hist, __FUNCTION__);
        FreeWithTag(index, __FUNCTION__);
        return -1000;
    }
    if (memset_s(hist, static_cast<size_t>(histBytes), 0, static_cast<size_t>(histBytes)) != EOK) {
        LOGE("memset_s return error, %s \n", "HistEqualization");
        FreeWithTag(hist, __FUNCTION__);
        FreeWithTag(index, __FUNCTION__);
        return -989;
    }
    const size_t s = static_cast<size_t>(stride);
    for (int y = 0; y < height; ++y) {
        const uint16_t* in = src + y * s;
        uint16_t* idx = index + y * s;
        for (int x = 0; x < width; ++x) {
            const int v = std::min(std::max(static_cast<int>(in[x]) - blackLevel, 0), range);
            idx[x] = static_cast<uint16_t>(v);
            ++hist[v];
        }
    }
    // Running sums, then the mapping in place.
    const float scale = 1.0f / static_cast<float>(static_cast<int64_t>(width) * height);
    uint32_t cumulative = 0;
    for (int k = 0; k <= range; ++k) {
        cumulative += hist[k];
        const float mapped = std::min(static_cast<float>(cumulative) * 255.0f * scale, 255.0f);
        hist[k] = static_cast<uint32_t>(mapped);
    }
    for (int y = 0; y < height; ++y) {
        const uint16_t* idx = index + y * s;
        unsigned char* out = dst + y * s;
        for (int x = 0; x < width; ++x) {
            out[x] = static_cast<unsigned char>(hist[idx[x]] & 0xFF);
        }
    }
    FreeWithTag(hist, __FUNCTION__);
    FreeWithTag(index, __FUNCTION__);
    return 0;
}

void BinomialFilter5x5U8(const unsigned char* src, unsigned char* dst, unsigned char* work, int width, int height,
                         int stride)
{
    Binomial5x5(src, dst, work, width, height, stride, true);
}

void BinomialFilter5x5U8Scalar(const unsigned char* src, unsigned char* dst, unsigned char* work, int width,
                               int height, int stride)
{
    Binomial5x5(src, dst, work, width, height, stride, false);
}

int HistEqualizationBlur(const uint16_t* src, unsigned char* dst, int width, int height, int stride, int maxValue,
                         int blackLevel, unsigned char* work)
{
    const int ret = HistEqualization(src, dst, width, height, stride, maxValue, blackLevel);
    if (ret == 0) {
        BinomialFilter5x5U8(dst, dst, work, width, height, stride);
    }
    return ret;
}
