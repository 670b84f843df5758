// The same-size 5-tap binomial smoothing against its formula, written here per output sample
// (rows first, then columns), on planes small enough that every border rule meets the others.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fusion/binomial_filter_u16.h"

namespace {

// One output sample of a 1-D pass of length n at index i over values v(k).
template <typename V>
uint32_t Tap1D(V v, int i, int n, bool rowRule)
{
    if (i == 0) {
        return (v(0) + v(1) + 1) >> 1;
    }
    if (i == n - 1) {
        return (v(n - 2) + v(n - 1) + 1) >> 1;
    }
    if (i == 1) {
        return rowRule ? (v(0) + 3 * v(1) + 2) >> 2 : (v(0) + 2 * v(1) + v(2) + 2) >> 2;
    }
    if (i == n - 2) {
        return rowRule ? (v(n - 3) + 3 * v(n - 2) + 2) >> 2 : (v(n - 3) + 2 * v(n - 2) + v(n - 1) + 2) >> 2;
    }
    return (v(i - 2) + 4 * v(i - 1) + 6 * v(i) + 4 * v(i + 1) + v(i + 2) + 8) >> 4;
}

std::vector<uint16_t> Formula(const std::vector<uint16_t>& src, int w, int h, int stride)
{
    std::vector<uint32_t> t(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            t[y * w + x] = Tap1D([&](int k) { return static_cast<uint32_t>(src[y * stride + k]); }, x, w, true);
        }
    }
    std::vector<uint16_t> out(src);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            out[y * stride + x] = static_cast<uint16_t>(Tap1D([&](int k) { return t[k * w + x]; }, y, h, false));
        }
    }
    return out;
}

std::vector<uint16_t> Plane(int w, int h, int stride, uint32_t seed)
{
    std::vector<uint16_t> p(static_cast<size_t>(stride) * h, 0xDEAD);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            p[y * stride + x] = static_cast<uint16_t>(seed >> 16);  // full 16-bit range
        }
    }
    return p;
}

TEST(BinomialFilter5x5U16, ConstantPlaneStaysConstant)
{
    for (uint16_t value : {uint16_t{0}, uint16_t{1023}, uint16_t{65535}}) {
        const int w = 9, h = 6;
        std::vector<uint16_t> src(w * h, value), dst(w * h, 1), tmp(w * h);
        BinomialFilter5x5U16(src.data(), dst.data(), tmp.data(), w, h, w, w);
        EXPECT_EQ(dst, src) << value;
    }
}

TEST(BinomialFilter5x5U16, SmallPlanesMatchTheFormula)
{
    struct Case {
        int w, h, srcStride, dstStride;
    };
    // 4 x 4 uses the border rules only; 5 x 7 has one inner column and three inner rows.
    for (const Case& c : {Case{4, 4, 4, 4}, Case{5, 7, 8, 6}, Case{7, 5, 7, 9}, Case{16, 9, 20, 16}}) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        const std::vector<uint16_t> src = Plane(c.w, c.h, c.srcStride, static_cast<uint32_t>(c.w * 31 + c.h));
        std::vector<uint16_t> tmp(static_cast<size_t>(c.w) * c.h);
        std::vector<uint16_t> dst(static_cast<size_t>(c.dstStride) * c.h, 0xBEEF);
        BinomialFilter5x5U16(src.data(), dst.data(), tmp.data(), c.w, c.h, c.srcStride, c.dstStride);
        const std::vector<uint16_t> expected = Formula(src, c.w, c.h, c.srcStride);
        for (int y = 0; y < c.h; ++y) {
            for (int x = 0; x < c.dstStride; ++x) {
                const uint16_t want = x < c.w ? expected[y * c.srcStride + x] : 0xBEEF;  // padding untouched
                ASSERT_EQ(dst[y * c.dstStride + x], want) << x << "," << y;
            }
        }
        // In place gives the same.
        std::vector<uint16_t> inPlace = src;
        BinomialFilter5x5U16(inPlace.data(), inPlace.data(), tmp.data(), c.w, c.h, c.srcStride, c.srcStride);
        EXPECT_EQ(inPlace, expected);
    }
}

}  // namespace
