// The five precomputed-tap blurs against a scalar reference written from the mirror rule, the
// vector path against the scalar path, and the refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "filter/gaussian.h"
#include "filter/gaussian_taps.h"
#include "filter_test_util.h"
#include "support/test_support.h"

using namespace filter_test;

namespace {

using Plane = std::vector<unsigned char>;
using Member = void (*)(const unsigned char*, unsigned char*, unsigned char*, uint32_t, int32_t, int32_t, int32_t,
                        const uint16_t*);

// Adapts the 13-tap blur, which returns a status, to the void signature shared by the table below.
// It expects status 0, so it suits calls that should succeed; the refusal test calls
// GaussianBlur13x13U8 directly instead, because it needs to see -995.
void Run13(const unsigned char* src, unsigned char* dst, unsigned char* buffer, uint32_t width, int32_t height,
           int32_t strideIn, int32_t strideOut, const uint16_t* taps)
{
    EXPECT_EQ(GaussianBlur13x13U8(src, dst, buffer, width, height, strideIn, strideOut, taps), 0);
}

// One blur under test. The name is also appended to "GaussianBlur" when the refusal test searches
// the log, so it has to match the spelling in the function name. The tap count n sets the smallest
// accepted plane, n - 1 samples a side.
struct MemberCase {
    const char* name;
    int n;
    Member run;
};
const MemberCase kMembers[] = {
    {"5x5", 5, GaussianBlur5x5U8WithKernel},   {"7x7", 7, GaussianBlur7x7U8WithKernel},
    {"9x9", 9, GaussianBlur9x9U8WithKernel},   {"11x11", 11, GaussianBlur11x11U8WithKernel},
    {"13x13", 13, Run13},
};

// Folds an index back at the edge without repeating the edge sample: with n = 10, -2 gives 2 and
// 11 gives 2 x 9 - 11 = 7. It folds once, which is enough here because the planes are at least 2R
// samples a side and a window reaches R past the edge.
int MirrorRef(int i, int n)
{
    if (i < 0) {
        return -i;
    }
    return i >= n ? 2 * (n - 1) - i : i;
}

// Each pass: low 8 bits of (S / 2 + sum of taps[R - |k|] x mirrored sample) >> 8, S modulo 65536.
Plane Reference(const Plane& src, const Plane& dstInit, int w, int h, int ss, int ds, const std::vector<uint16_t>& t)
{
    // The reference reads t[0] to t[r] and leaves the upper half alone. WideTaps fills both halves
    // with unrelated values, so a blur that took its right-hand taps from the upper half would
    // disagree.
    const int r = static_cast<int>(t.size()) / 2;
    uint32_t s = t[r];
    for (int j = 0; j < r; ++j) {
        s += 2u * t[j];
    }
    // The sum wraps to 16 bits before it is halved. Taps summing to 256 give 128, plain rounding,
    // but a sum of 70000 gives 4464 / 2 = 2232 and not 35000.
    const uint32_t bias = (s % 65536u) / 2;
    std::vector<unsigned char> mid(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint32_t acc = bias;
            for (int k = -r; k <= r; ++k) {
                // The accumulator stays within 32 bits even for the widest taps: 13 x 65535 x 255
                // is about 217 million.
                acc += t[r - std::abs(k)] * static_cast<uint32_t>(src[y * ss + MirrorRef(x + k, w)]);
            }
            mid[y * w + x] = static_cast<unsigned char>((acc >> 8) & 0xFF);
        }
    }
    // Starting from the destination's initial bytes leaves the padding between w and ds as it was,
    // so a comparison of whole planes also catches writes outside the image.
    Plane out = dstInit;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint32_t acc = bias;
            for (int k = -r; k <= r; ++k) {
                // The column pass reads the 8-bit results of the row pass, not the wide sums, so
                // the rounding and wrapping happen twice. The middle plane is packed with stride
                // w.
                acc += t[r - std::abs(k)] * static_cast<uint32_t>(mid[MirrorRef(y + k, h) * w + x]);
            }
            out[y * ds + x] = static_cast<unsigned char>((acc >> 8) & 0xFF);
        }
    }
    return out;
}

std::vector<uint16_t> GaussTaps(int n, float sigma)
{
    std::vector<uint16_t> taps(n);
    EXPECT_EQ(GetGaussianKernel(n, taps.data(), sigma), 0);
    return taps;
}

// Large taps: the sums pass 16 bits and the stored values are the low 8 bits.
std::vector<uint16_t> WideTaps(int n, std::mt19937& rng)
{
    std::vector<uint16_t> taps(n);
    for (auto& t : taps) {
        // Keeping the low 16 bits of a draw gives taps up to 65535, with no symmetry and no fixed
        // sum.
        t = static_cast<uint16_t>(rng());
    }
    return taps;
}

TEST(GaussianTaps, EveryMemberMatchesTheMirrorRuleOverSizesAndPlanes)
{
    std::mt19937 rng(3);
    for (const MemberCase& m : kMembers) {
        const std::vector<std::vector<uint16_t>> tapSets = {GaussTaps(m.n, 0.0f), GaussTaps(m.n, 2.7f),
                                                            WideTaps(m.n, rng)};
        for (int size = m.n - 1; size <= m.n + 20; ++size) {
            const int w = size;
            // 7 and 22 share no factor, so the 22 consecutive sizes give 22 different heights from
            // n - 1 to n + 20. For n = 5, width 4 pairs with height 4 + 28 % 22 = 10.
            const int h = m.n - 1 + (size * 7) % 22;  // heights over the same range, in another order
            // The two strides differ from the width and from each other, so mixing them up changes
            // the result.
            const int ss = w + 3;
            const int ds = w + 9;
            for (Pattern pattern : kPatterns) {
                for (size_t t = 0; t < tapSets.size(); ++t) {
                    Plane src = MakePlane<unsigned char>(w, h, ss, pattern, 0, 255, rng);
                    Plane dst = MakePlane<unsigned char>(w, h, ds, Pattern::kRandom, 0, 255, rng);
                    Plane buffer(static_cast<size_t>(w) * h);
                    const Plane want = Reference(src, dst, w, h, ss, ds, tapSets[t]);
                    m.run(src.data(), dst.data(), buffer.data(), w, h, ss, ds, tapSets[t].data());
                    ASSERT_EQ(FirstDifference(dst, want), -1)
                        << m.name << " " << w << "x" << h << " " << PatternName(pattern) << " taps " << t;
                }
            }
        }
    }
}

TEST(GaussianTaps, VectorPathEqualsScalarPath)
{
    std::mt19937 rng(8);
    for (int radius = 2; radius <= 6; ++radius) {
        // The first width is the smallest allowed. The second leaves exactly 16 columns whose
        // window needs no mirroring: at radius 3, width 22 has columns 3 to 18.
        for (int w : {2 * radius, 16 + 2 * radius, 47, 64, 101}) {
            const int h = 2 * radius + 5;
            Plane src = MakePlane<unsigned char>(w, h, w, Pattern::kRandom, 0, 255, rng);
            // Taps summing to 256 take the 16-bit lanes, wide ones the 32-bit lanes.
            for (const std::vector<uint16_t>& taps : {GaussTaps(2 * radius + 1, 0.0f), WideTaps(2 * radius + 1, rng)}) {
                Plane a(static_cast<size_t>(w) * h), b(a.size()), buffer(a.size());
                // The two calls differ in their output plane and in the last argument, which
                // selects the path. They share the row buffer, so the second must overwrite what
                // the first left there.
                ASSERT_EQ(
                    GaussianBlurTapsU8(radius, src.data(), a.data(), buffer.data(), w, h, w, w, taps.data(), true), 0);
                ASSERT_EQ(
                    GaussianBlurTapsU8(radius, src.data(), b.data(), buffer.data(), w, h, w, w, taps.data(), false), 0);
                EXPECT_EQ(a, b) << "radius " << radius << " width " << w;
            }
        }
    }
}

TEST(GaussianTaps, ConstantPlaneStaysAndOverweightTapsWrap)
{
    for (const MemberCase& m : kMembers) {
        const int w = m.n + 17;
        const int h = m.n + 2;
        Plane src(static_cast<size_t>(w) * h, 77);
        Plane dst(src.size()), buffer(src.size());
        // With taps summing to 256 a constant survives both passes: (128 + 256 x 77) >> 8 = 77, at
        // mirrored edges too. The temporary tap vector lives until the end of the full expression,
        // so its pointer is valid during the call.
        m.run(src.data(), dst.data(), buffer.data(), w, h, w, w, GaussTaps(m.n, 1.9f).data());
        EXPECT_EQ(dst, Plane(src.size(), 77)) << m.name;
    }
    // Taps 30, 60, 120 (sum 300) on 255: rows (150 + 300 x 255) >> 8 = 299 -> 43, columns 50.
    const int w = 9, h = 6;
    Plane src(static_cast<size_t>(w) * h, 255), dst(src.size()), buffer(src.size());
    // Three entries are enough for a 5-tap blur, outermost first and centre last, because the
    // outer ones are applied on both sides: 2 x (30 + 60) + 120 = 300.
    const uint16_t taps[3] = {30, 60, 120};
    GaussianBlur5x5U8WithKernel(src.data(), dst.data(), buffer.data(), w, h, w, w, taps);
    // The buffer keeps the packed row pass after the call. The columns then work on the wrapped
    // 43, giving (150 + 300 x 43) >> 8 = 13050 >> 8 = 50.
    EXPECT_EQ(buffer, Plane(src.size(), 43));
    EXPECT_EQ(dst, Plane(src.size(), 50));
}

TEST(GaussianTaps, InPlaceEqualsTwoPlanes)
{
    std::mt19937 rng(21);
    for (const MemberCase& m : kMembers) {
        const int w = m.n + 13, h = m.n + 4, stride = w + 6;
        Plane src = MakePlane<unsigned char>(w, h, stride, Pattern::kRandom, 0, 255, rng);
        Plane apart = src;  // padding equal, so whole planes compare
        Plane buffer(static_cast<size_t>(w) * h);
        const std::vector<uint16_t> taps = GaussTaps(m.n, 0.0f);
        m.run(src.data(), apart.data(), buffer.data(), w, h, stride, stride, taps.data());
        // The in-place run gets a fresh copy, and the buffer still holds the previous run's rows.
        // A blur that overwrote samples it had yet to read would differ from the two-plane result.
        Plane inPlace = src;
        m.run(inPlace.data(), inPlace.data(), buffer.data(), w, h, stride, stride, taps.data());
        EXPECT_EQ(inPlace, apart) << m.name;
    }
}

TEST(GaussianTaps, RefusalsWriteNothing)
{
    struct Case {
        const char* what;
        int dw, dh, dss, dds;  // relative to the smallest plane N - 1 and strides = width
        bool nullSrc, nullDst, nullBuffer, nullTaps;
    };
    const Case cases[] = {
        {"narrower than N - 1", -1, 0, 0, 0, false, false, false, false},
        {"lower than N - 1", 0, -1, 0, 0, false, false, false, false},
        {"source stride below the width", 0, 0, -1, 0, false, false, false, false},
        {"destination stride below the width", 0, 0, 0, -1, false, false, false, false},
        {"null source", 0, 0, 0, 0, true, false, false, false},
        {"null destination", 0, 0, 0, 0, false, true, false, false},
        {"null buffer", 0, 0, 0, 0, false, false, true, false},
        {"null taps", 0, 0, 0, 0, false, false, false, true},
    };
    for (const MemberCase& m : kMembers) {
        const std::vector<uint16_t> taps = GaussTaps(m.n, 0.0f);
        for (const Case& c : cases) {
            // For 13 taps the full size is 12 x 12, so 400 bytes hold any plane built here. A case
            // changes one quantity or one pointer, which ties the refusal to that cause.
            const int w = m.n - 1 + c.dw, h = m.n - 1 + c.dh;
            Plane src(400, 200), dst(400, 0xEE), buffer(400, 0xEE);
            const Plane before = dst;
            ClearLog();
            const unsigned char* s = c.nullSrc ? nullptr : src.data();
            unsigned char* d = c.nullDst ? nullptr : dst.data();
            unsigned char* b = c.nullBuffer ? nullptr : buffer.data();
            const uint16_t* t = c.nullTaps ? nullptr : taps.data();
            // The other members return nothing, so for them a refusal shows in the untouched bytes
            // and the log line. Run13 cannot be used here because it expects success.
            if (m.n == 13) {
                EXPECT_EQ(GaussianBlur13x13U8(s, d, b, w, h, w + c.dss, w + c.dds, t), -995) << c.what;
            } else {
                m.run(s, d, b, w, h, w + c.dss, w + c.dds, t);
            }
            EXPECT_EQ(dst, before) << m.name << " " << c.what;
            EXPECT_EQ(buffer, Plane(400, 0xEE)) << m.name << " " << c.what;
            EXPECT_TRUE(LogContains(std::string("GaussianBlur") + m.name)) << m.name << " " << c.what;
        }
    }
    ClearLog();
    Plane dst(4, 1);
    // The destination has 4 bytes while the call claims 12 x 12, so the null pointers must be
    // noticed before a sample is touched.
    EXPECT_EQ(GaussianBlur13x13U8(dst.data(), dst.data(), nullptr, 12, 12, 12, 12, nullptr), -995);
    EXPECT_TRUE(LogContains("input Nullptr buffer:"));
}

}  // namespace
