// Fixed-point Lanczos scaling: the built-in cubic table regenerated from its formula in exact
// integers, the run-time Lanczos table against its known rows, the three typed copies against a
// reference that reflects indices instead of padding, the phases of halving and doubling, the
// clamps, the colour form against the mono one, and the refused calls that write nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "resample/lanczos_fixed.h"
#include "resample_test_util.h"
#include "support/test_support.h"

using namespace resample_test;

namespace {

using Table = int16_t[kLanczosPhaseCount][kLanczosEntryLength];

// Keys cubic of a = -0.8 at t = p / 8, times 2560 (exact: every weight is an integer over 2560).
int64_t Keys2560(int p8)
{
    // The cubic is even, so a signed distance is folded first. p counts eighths: p = 4 gives 384 -
    // 1408 + 2560 = 1536, which is 0.6 of 2560. At p = 8 both pieces give 0, so it does not matter
    // which one owns the boundary.
    const int64_t p = p8 < 0 ? -p8 : p8;  // t = p / 8
    if (p <= 8) {
        return 6 * p * p * p - 88 * p * p + 2560;  // 1.2 t^3 - 2.2 t^2 + 1
    }
    if (p < 16) {
        return -4 * p * p * p + 160 * p * p - 2048 * p + 8192;  // -0.8 t^3 + 4 t^2 - 6.4 t + 3.2
    }
    return 0;
}

// The four taps sit at offsets -1, 0, 1 and 2 from the sample at or before the position, hence at
// distances 1 + f, f, 1 - f and 2 - f with f = phase / 8. Phase 1 gives -196, 2478, 306 and -28,
// which sum to 2560.
void AxisWeights(int phase, int64_t k[4])
{
    k[0] = Keys2560(8 + phase);
    k[1] = Keys2560(phase);
    k[2] = Keys2560(8 - phase);
    k[3] = Keys2560(16 - phase);
}

TEST(LanczosTable, BuiltInTableIsTheTruncatedKeysProduct)
{
    for (int v = 0; v < 8; ++v) {
        for (int h = 0; h < 8; ++h) {
            int64_t ky[4], kx[4];
            AxisWeights(v, ky);
            AxisWeights(h, kx);
            int64_t sum = 0;
            const int16_t* e = kLanczosCubicTable[8 * v + h];
            for (int n = 0; n < 4; ++n) {
                for (int k = 0; k < 4; ++k) {
                    // The factors are multiplied before the one division, so a weight is cut once
                    // and from its exact value. The numerator can reach 4096 * 2560 * 2560, about
                    // 2.7e10, which needs the 64-bit type. Entry 9, tap 0: 4096 * 196 * 196 /
                    // 6553600 = 24.01, stored as 24.
                    const int64_t w = 4096 * ky[n] * kx[k] / (2560 * 2560);  // truncates towards zero
                    EXPECT_EQ(e[n * 4 + k], w) << "entry " << 8 * v + h << " tap " << n << "," << k;
                    sum += w;
                }
            }
            // Slot 16 holds the divisor for the weighted sum. Truncation lowers positive weights
            // and raises negative ones, so the total strays a little from 4096; dividing by a
            // fixed 4096 would shift the level of flat areas.
            EXPECT_EQ(e[16], sum);
            EXPECT_GE(sum, 4094);
            EXPECT_LE(sum, 4099);
        }
    }
    // Entries 0 to 7 have vertical phase 0, where the second row of taps carries the full weight,
    // so slots 4 to 7 show the horizontal weights alone: phase 4 gives 4096 * 0.6 = 2457.6, cut to
    // 2457.
    const int16_t rows[8][4] = {{0, 4096, 0, 0},        {-313, 3964, 489, -44}, {-460, 3609, 1100, -153},
                                {-480, 3088, 1776, -288}, {-409, 2457, 2457, -409}, {-288, 1776, 3088, -480},
                                {-153, 1100, 3609, -460}, {-44, 489, 3964, -313}};
    for (int p = 0; p < 8; ++p) {
        EXPECT_EQ(std::memcmp(&kLanczosCubicTable[p][4], rows[p], sizeof(rows[p])), 0) << "phase " << p;
    }
    const int16_t* e9 = kLanczosCubicTable[9];
    EXPECT_EQ(e9[0], 24);
    EXPECT_EQ(e9[1], -303);
    EXPECT_EQ(e9[2], -37);
    EXPECT_EQ(e9[3], 3);
    EXPECT_EQ(e9[5], 3837);
    EXPECT_EQ(e9[16], 4095);
    const int16_t e36[17] = {40,   -245, -245, 40,   -245, 1474, 1474, -245, -245,
                             1474, 1474, -245, 40,   -245, -245, 40,   4096};
    EXPECT_EQ(std::memcmp(kLanczosCubicTable[36], e36, sizeof(e36)), 0);
    // Here one axis is at phase 0 and the other at 3 or 5, whose weights are whole numbers, so
    // nothing is cut and the sum is exactly 4096. One of them is 4096 * 1110 / 2560 = 1776; a
    // floating-point product ending just below that would be truncated to 1775.
    for (int i : {3, 5, 24, 40}) {
        EXPECT_EQ(kLanczosCubicTable[i][16], 4096) << i;
        const int16_t* e = kLanczosCubicTable[i];
        EXPECT_NE(std::find(e, e + 16, 1776), e + 16) << i;
    }
}

TEST(LanczosTable, RunTimeTableOfTwoLobesAndTheDefault)
{
    Table t;
    BuildLanczosWeightTable(t, 2.0f);
    // These weights are scaled to a sum of 1 before they become integers. At phase 4 the shares
    // are 9/16 and -1/16, giving 2304 and -256. At phase 2 truncation leaves a total of 4095, the
    // value expected in slot 16 below.
    const int16_t p1[4] = {-245, 3953, 406, -18}, p4[4] = {-256, 2304, 2304, -256}, p2[4] = {-344, 3558, 954, -73};
    EXPECT_EQ(std::memcmp(&t[1][4], p1, sizeof(p1)), 0);
    EXPECT_EQ(std::memcmp(&t[4][4], p4, sizeof(p4)), 0);
    EXPECT_EQ(std::memcmp(&t[2][4], p2, sizeof(p2)), 0);
    EXPECT_EQ(t[2][16], 4095);
    const int16_t e36[17] = {16,   -144, -144, 16,   -144, 1296, 1296, -144, -144,
                             1296, 1296, -144, 16,   -144, -144, 16,   4096};
    EXPECT_EQ(std::memcmp(t[36], e36, sizeof(e36)), 0);
    for (int e = 0; e < kLanczosPhaseCount; ++e) {
        int16_t sum = 0;
        for (int i = 0; i < 16; ++i) {
            sum = static_cast<int16_t>(sum + t[e][i]);
        }
        EXPECT_EQ(t[e][16], sum) << e;
    }
    Table four, other;
    BuildLanczosWeightTable(four, 4.0f);
    // This has to hold first: if the tables for two and four lobes were equal, the loop below
    // could not tell which of them an argument out of range falls back to.
    EXPECT_NE(std::memcmp(four, t, sizeof(Table)), 0);
    for (float a : {0.0f, -1.0f, 5.0f}) {
        BuildLanczosWeightTable(other, a);
        EXPECT_EQ(std::memcmp(four, other, sizeof(Table)), 0) << a;
    }
}

// ---- the reference ----

int Reflect(int i, int n)
{
    // Mirrors without repeating the border sample: -1 becomes 1 and n becomes n - 2. The index is
    // folded once, so the farthest tap, n + 1, lands on n - 3 and needs n >= 3, which is why
    // smaller sources are refused.
    return i < 0 ? -i : (i >= n ? 2 * (n - 1) - i : i);
}

int64_t Position(int i, int64_t scale)
{
    // This is (i + 0.5) * scale - 0.5 in units of 2^-22, with scale in units of 2^-20. When
    // doubling, scale is 2^19 and output 0 falls at 2^20 - 2^21, a quarter before the first
    // sample, mirrored to 0.25. Even at scale 1 the product leaves the range of a signed 32-bit
    // integer at i = 512.
    const int64_t p = (4 * static_cast<int64_t>(i) + 2) * scale - (int64_t(1) << 21);
    return p < 0 ? -p : p;
}

// Unclamped weighted sum over the entry's sum, for the integer copies.
template <typename T>
double RefSample(const std::vector<T>& src, int sw, int sh, int dw, int dh, int x, int y, const Table& t,
                 int* entryOut = nullptr)
{
    // The step is computed in single precision and cut to an integer. Multiplied by 4i + 2, even a
    // difference of one unit could carry a position across a phase boundary and break the exact
    // comparison with the copies.
    const int64_t sx = static_cast<int64_t>(static_cast<float>(sw) * 1048576.0f / static_cast<float>(dw));
    const int64_t sy = static_cast<int64_t>(static_cast<float>(sh) * 1048576.0f / static_cast<float>(dh));
    const int64_t px = Position(x, sx), py = Position(y, sy);
    const int ix = static_cast<int>(px >> 22), iy = static_cast<int>(py >> 22);
    // The top three of the 22 fraction bits select the phase, so a position is rounded down to an
    // eighth: 1.6666 has a fraction of 5.33 eighths and uses phase 5.
    const int fx = static_cast<int>((px & ((1 << 22) - 1)) >> 19), fy = static_cast<int>((py & ((1 << 22) - 1)) >> 19);
    const int16_t* e = t[8 * fy + fx];
    if (entryOut != nullptr) {
        *entryOut = 8 * fy + fx;
    }
    if constexpr (std::is_floating_point<T>::value) {
        // The sum is kept in float and in tap order, since float addition depends on its order and
        // the result is compared for equality.
        float sum = 0.0f;
        for (int n = 0; n < 4; ++n) {
            for (int k = 0; k < 4; ++k) {
                sum += static_cast<float>(e[n * 4 + k]) *
                       src[static_cast<size_t>(Reflect(iy - 1 + n, sh)) * sw + Reflect(ix - 1 + k, sw)];
            }
        }
        return sum / static_cast<float>(e[16]);
    } else {
        int64_t sum = 0;
        for (int n = 0; n < 4; ++n) {
            for (int k = 0; k < 4; ++k) {
                sum += e[n * 4 + k] *
                       static_cast<int64_t>(src[static_cast<size_t>(Reflect(iy - 1 + n, sh)) * sw + Reflect(ix - 1 + k, sw)]);
            }
        }
        // Integer division cuts towards zero, so a value between -1 and 0 is already 0 before any
        // clamp. An entry that sums to 0 yields 0 instead of a division by zero.
        return static_cast<double>(e[16] == 0 ? 0 : sum / e[16]);
    }
}

// The columns from dw to ds keep pad, so comparing whole buffers also shows a copy that writes
// past the end of its row. The clamp comes before the cast because converting an out-of-range
// double to an integer type is undefined.
template <typename T>
std::vector<T> RefScale(const std::vector<T>& src, int sw, int sh, int dw, int dh, int ds, const Table& t, T pad)
{
    std::vector<T> out(static_cast<size_t>(ds) * dh, pad);
    for (int y = 0; y < dh; ++y) {
        for (int x = 0; x < dw; ++x) {
            const double v = RefSample(src, sw, sh, dw, dh, x, y, t);
            double c;
            if constexpr (std::is_same<T, uint8_t>::value) {
                c = std::min(std::max(v, 0.0), 255.0);
            } else if constexpr (std::is_same<T, uint16_t>::value) {
                c = std::min(std::max(v, 0.0), 65025.0);
            } else {
                c = std::min(std::max(v, -1.0), 1.0);
            }
            out[static_cast<size_t>(y) * ds + x] = static_cast<T>(c);
        }
    }
    return out;
}

template <typename T>
std::vector<T> Samples(int count, uint32_t seed)
{
    if constexpr (std::is_floating_point<T>::value) {
        std::vector<T> v = RandomSamples<T>(static_cast<size_t>(count), seed);
        for (T& s : v) {
            s = s / 127.5f - 1.0f;
        }
        return v;
    } else {
        return RandomSamples<T>(static_cast<size_t>(count), seed);
    }
}

struct Size {
    int sw, sh, dw, dh;
};
const Size kSizes[] = {{3, 3, 3, 3},   {3, 3, 7, 5},   {16, 12, 8, 6},  {17, 13, 40, 29},
                       {40, 30, 13, 7}, {9, 11, 9, 11}, {64, 48, 37, 61}, {5, 4, 1, 1}};

TEST(LanczosScale, EveryCopyEqualsTheReference)
{
    Table lanczos;
    BuildLanczosWeightTable(lanczos, 2.0f);
    for (const Size& s : kSizes) {
        SCOPED_TRACE(::testing::Message() << s.sw << "x" << s.sh << " -> " << s.dw << "x" << s.dh);
        const int ds = s.dw + 3;
        const auto s8 = Samples<uint8_t>(s.sw * s.sh, 1);
        std::vector<uint8_t> d8(static_cast<size_t>(ds) * s.dh, 7);
        ASSERT_EQ(ImageScaleLanczosFixedMono(s8.data(), s.sw, s.sh, d8.data(), s.dw, s.dh, ds), 0);
        EXPECT_EQ(d8, RefScale<uint8_t>(s8, s.sw, s.sh, s.dw, s.dh, ds, kLanczosCubicTable, 7));
        const auto s16 = Samples<uint16_t>(s.sw * s.sh, 2);
        // Mode 1 selects the run-time table of two lobes; 0 and 2 both have to use the built-in
        // one.
        for (int mode : {0, 1, 2}) {
            std::vector<uint16_t> d16(static_cast<size_t>(ds) * s.dh, 7);
            ASSERT_EQ(ImageScaleLanczosFixedMono(s16.data(), s.sw, s.sh, d16.data(), s.dw, s.dh, ds, mode), 0);
            EXPECT_EQ(d16, RefScale<uint16_t>(s16, s.sw, s.sh, s.dw, s.dh, ds, mode == 1 ? lanczos : kLanczosCubicTable,
                                              7))
                << "mode " << mode;
        }
        const auto sf = Samples<float>(s.sw * s.sh, 3);
        std::vector<float> df(static_cast<size_t>(ds) * s.dh, 7.0f);
        ASSERT_EQ(ImageScaleLanczosFixedMono(sf.data(), s.sw, s.sh, df.data(), s.dw, s.dh, ds), 0);
        EXPECT_EQ(df, RefScale<float>(sf, s.sw, s.sh, s.dw, s.dh, ds, kLanczosCubicTable, 7.0f));
    }
    EXPECT_EQ(LiveBlocks(), 0u);
}

// At scale 1 the positions are whole, so phase 0 applies on both axes. Entry 0 then puts its full
// weight on the sample itself and divides by that same weight, in either table.
TEST(LanczosScale, ScaleOneReturnsTheSourceInEveryCopyAndTable)
{
    const int w = 13, h = 9;
    const auto s8 = Samples<uint8_t>(w * h, 4);
    std::vector<uint8_t> d8(w * h);
    ASSERT_EQ(ImageScaleLanczosFixedMono(s8.data(), w, h, d8.data(), w, h, w), 0);
    EXPECT_EQ(d8, s8);
    auto s16 = Samples<uint16_t>(w * h, 5);
    for (uint16_t& v : s16) {
        // Samples above 65025 would come back clamped and break the equality.
        v = static_cast<uint16_t>(v % 65026);
    }
    for (int mode : {0, 1}) {
        std::vector<uint16_t> d16(w * h);
        ASSERT_EQ(ImageScaleLanczosFixedMono(s16.data(), w, h, d16.data(), w, h, w, mode), 0);
        EXPECT_EQ(d16, s16) << mode;
    }
    const auto sf = Samples<float>(w * h, 6);
    std::vector<float> df(w * h);
    ASSERT_EQ(ImageScaleLanczosFixedMono(sf.data(), w, h, df.data(), w, h, w), 0);
    EXPECT_EQ(df, sf);
}

TEST(LanczosScale, HalvingUsesTheCentreEntryAndDoublingStartsAtPhaseTwo)
{
    const int w = 16, h = 12;
    const auto src = Samples<uint8_t>(w * h, 7);
    std::vector<uint8_t> half(8 * 6);
    ASSERT_EQ(ImageScaleLanczosFixedMono(src.data(), w, h, half.data(), 8, 6, 8), 0);
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 8; ++x) {
            // When halving, output x lies at 2x + 0.5, so every output uses phase 4 on both axes,
            // entry 8 * 4 + 4 = 36. RefSample is called for that entry alone; the value is summed
            // again from the table below.
            int entry = -1;
            RefSample(src, w, h, 8, 6, x, y, kLanczosCubicTable, &entry);
            ASSERT_EQ(entry, 36);
            int64_t sum = 0;  // position 2x + 0.5: rows 2y - 1 .. 2y + 2
            for (int n = 0; n < 4; ++n) {
                for (int k = 0; k < 4; ++k) {
                    sum += kLanczosCubicTable[36][n * 4 + k] *
                           src[static_cast<size_t>(Reflect(2 * y - 1 + n, h)) * w + Reflect(2 * x - 1 + k, w)];
                }
            }
            EXPECT_EQ(half[y * 8 + x], std::min<int64_t>(std::max<int64_t>(sum / 4096, 0), 255));
        }
    }
    int entry = -1;
    RefSample(src, w, h, 2 * w, 2 * h, 0, 0, kLanczosCubicTable, &entry);
    EXPECT_EQ(entry, 8 * 2 + 2) << "-0.25 reflected to 0.25";
    std::vector<uint8_t> twice(4 * w * h);
    ASSERT_EQ(ImageScaleLanczosFixedMono(src.data(), w, h, twice.data(), 2 * w, 2 * h, 2 * w), 0);
    int64_t sum = 0;  // taps at rows and columns -1 (reflected to 1), 0, 1, 2
    const int idx[4] = {1, 0, 1, 2};
    for (int n = 0; n < 4; ++n) {
        for (int k = 0; k < 4; ++k) {
            sum += kLanczosCubicTable[18][n * 4 + k] * src[static_cast<size_t>(idx[n]) * w + idx[k]];
        }
    }
    EXPECT_EQ(twice[0], std::min<int64_t>(std::max<int64_t>(sum / kLanczosCubicTable[18][16], 0), 255));
}

TEST(LanczosScale, ResultsAreClampedToTheCopysRange)
{
    // 16-bit: a plane of 65535 stays 65535 through the filter and is stored as 65025.
    const int w = 6, h = 5;
    std::vector<uint16_t> white(w * h, 65535), d16(w * h);
    ASSERT_EQ(ImageScaleLanczosFixedMono(white.data(), w, h, d16.data(), w, h, w, 0), 0);
    EXPECT_EQ(d16, std::vector<uint16_t>(w * h, 65025));
    // An edge up-scaled overshoots on both sides: the 8-bit negative lobes become 0, the float
    // ones -1 and 1.
    std::vector<uint8_t> c8(w * h);
    std::vector<float> cf(w * h);
    // At three times the size, output column 6 lies at 1.67, phase 5, and reaches one lit column
    // through the weight -480. On a row of vertical phase 0 that is -480 * 255 / 4096 = -29 in 8
    // bits, clamped to 0, and (-480 - 4576) / 4096 = -1.23 in float, clamped to -1.
    for (int i = 0; i < w * h; ++i) {
        const bool on = (i % w) >= w / 2;
        c8[i] = on ? 255 : 0;
        cf[i] = on ? 1.0f : -1.0f;
    }
    const int dw = 3 * w, dh = 3 * h;
    std::vector<uint8_t> d8(dw * dh);
    std::vector<float> df(dw * dh);
    ASSERT_EQ(ImageScaleLanczosFixedMono(c8.data(), w, h, d8.data(), dw, dh, dw), 0);
    ASSERT_EQ(ImageScaleLanczosFixedMono(cf.data(), w, h, df.data(), dw, dh, dw), 0);
    int negative = 0, over = 0, clampedF = 0;
    for (int y = 0; y < dh; ++y) {
        for (int x = 0; x < dw; ++x) {
            const double v8 = RefSample(c8, w, h, dw, dh, x, y, kLanczosCubicTable);
            const double vf = RefSample(cf, w, h, dw, dh, x, y, kLanczosCubicTable);
            if (v8 < 0) {
                ++negative;
                EXPECT_EQ(d8[y * dw + x], 0);
            }
            over += v8 > 255 ? 1 : 0;
            if (vf > 1.0 || vf < -1.0) {
                ++clampedF;
                EXPECT_EQ(df[y * dw + x], vf > 1.0 ? 1.0f : -1.0f);
            }
            EXPECT_LE(df[y * dw + x], 1.0f);
            EXPECT_GE(df[y * dw + x], -1.0f);
        }
    }
    // Without these counts the checks in the loop could pass by not being reached at all.
    EXPECT_GT(negative, 0);
    EXPECT_GT(over, 0);
    EXPECT_GT(clampedF, 0);
}

TEST(LanczosScale, ColourEqualsMonoPerChannel)
{
    const int sw = 11, sh = 7, dw = 17, dh = 5;
    // The first argument serves only to name the sample type. The channels get different seeds, so
    // swapped ones would show. The colour calls pass dw as their stride although a row holds 3 *
    // dw samples: the stride counts pixels.
    auto run = [&](auto sample, auto scaleMono, auto scaleColour) {
        using T = decltype(sample);
        std::vector<T> planes[3], outs[3];
        std::vector<T> inter(3 * sw * sh);
        for (int c = 0; c < 3; ++c) {
            planes[c] = Samples<T>(sw * sh, 10 + c);
            outs[c].assign(dw * dh, T(0));
            ASSERT_EQ(scaleMono(planes[c].data(), outs[c].data()), 0);
            for (int i = 0; i < sw * sh; ++i) {
                inter[3 * i + c] = planes[c][i];
            }
        }
        std::vector<T> colour(3 * dw * dh);
        ASSERT_EQ(scaleColour(inter.data(), colour.data()), 0);
        for (int i = 0; i < dw * dh; ++i) {
            for (int c = 0; c < 3; ++c) {
                ASSERT_EQ(colour[3 * i + c], outs[c][i]) << i << " channel " << c;
            }
        }
    };
    // The 8-bit run sets the mono function against LanczosInterp with three channels, and the
    // float run sets LanczosInterp with one channel against the colour function, so the choice by
    // channel count is covered both ways.
    run(uint8_t(0), [&](const uint8_t* s, uint8_t* d) { return ImageScaleLanczosFixedMono(s, sw, sh, d, dw, dh, dw); },
        [&](const uint8_t* s, uint8_t* d) { return LanczosInterp(s, sw, sh, d, dw, dh, dw, 3); });
    for (int mode : {0, 1}) {
        run(uint16_t(0),
            [&](const uint16_t* s, uint16_t* d) { return ImageScaleLanczosFixedMono(s, sw, sh, d, dw, dh, dw, mode); },
            [&](const uint16_t* s, uint16_t* d) { return ImageScaleLanczosFixedColor(s, sw, sh, d, dw, dh, dw, mode); });
    }
    run(0.0f, [&](const float* s, float* d) { return LanczosInterp(s, sw, sh, d, dw, dh, dw, 1); },
        [&](const float* s, float* d) { return ImageScaleLanczosFixedColor(s, sw, sh, d, dw, dh, dw); });
    EXPECT_EQ(LiveBlocks(), 0u);
}

TEST(LanczosScale, RefusedCallsWriteNothing)
{
    const std::vector<uint8_t> src(3 * 8 * 8, 100);
    std::vector<uint8_t> dst(3 * 8 * 8, 9);
    const std::vector<uint8_t> untouched = dst;
    struct Case {
        const char* what;
        int sw, sh, dw, dh, ds, channels;
        int expected;
    };
    // A source side needs at least 3 samples for the mirrored taps. The mono form accepts a stride
    // above the width, as the size test uses; the colour form refuses it. Two channels return 0
    // and still write nothing.
    const Case cases[] = {
        {"source 2 wide", 2, 8, 4, 4, 4, 1, -995},   {"source 2 high", 8, 2, 4, 4, 4, 1, -995},
        {"colour source 2 wide", 2, 8, 4, 4, 4, 3, -995}, {"mono stride below width", 8, 8, 4, 4, 3, 1, -995},
        {"colour stride above width", 8, 8, 4, 4, 5, 3, -995}, {"two channels", 8, 8, 4, 4, 4, 2, 0},
    };
    for (const Case& c : cases) {
        ClearLog();
        EXPECT_EQ(LanczosInterp(src.data(), c.sw, c.sh, dst.data(), c.dw, c.dh, c.ds, c.channels), c.expected)
            << c.what;
        EXPECT_EQ(dst, untouched) << c.what;
        if (c.expected < 0) {
            EXPECT_TRUE(LogContains("LanczosInterp")) << c.what;
        }
    }
    EXPECT_EQ(ImageScaleLanczosFixedMono(static_cast<const float*>(nullptr), 4, 4, reinterpret_cast<float*>(dst.data()),
                                         2, 2, 2),
              -995);
    EXPECT_EQ(LiveBlocks(), 0u);
}

TEST(LanczosScale, RefusedMemoryLeavesTheDestinationAndFreesEverything)
{
    const int w = 9, h = 6;
    const auto src = Samples<uint16_t>(3 * w * h, 20);
    std::vector<uint16_t> dst(3 * w * h, 3);
    const std::vector<uint16_t> untouched = dst;
    {
        ScopedAllocFailure fail(0);
        ClearLog();
        EXPECT_EQ(ImageScaleLanczosFixedMono(src.data(), w, h, dst.data(), w, h, w, 1), -1000);
        EXPECT_TRUE(LogContains("failed to MALLOC"));
    }
    // allowed is the number of allocations that succeed before one is refused, so the failure
    // walks through the colour form's own buffers and, at 6, into the mono call it makes. After
    // each step the blocks taken earlier must be back.
    for (int allowed = 0; allowed < 7; ++allowed) {
        ScopedAllocFailure fail(allowed);
        ClearLog();
        EXPECT_EQ(ImageScaleLanczosFixedColor(src.data(), w, h, dst.data(), w, h, w, 0), -1000) << allowed;
        EXPECT_EQ(dst, untouched) << allowed;
        EXPECT_EQ(LiveBlocks(), 0u) << allowed;
        if (allowed == 6) {
            EXPECT_TRUE(LogContains("Run image_scale_lanczos_fixed_mono failed."));
        }
    }
    std::vector<uint8_t> d8(w * h, 1);
    {
        ScopedAllocFailure fail(0);
        ClearLog();
        EXPECT_EQ(LanczosInterp(reinterpret_cast<const uint8_t*>(src.data()), w, h, d8.data(), w, h, w, 1), -1000);
        EXPECT_TRUE(LogContains("mem malloc error!"));
        EXPECT_TRUE(LogContains("image_scale_lanczos_fixed_mono failed in LanczosInterp"));
    }
    EXPECT_EQ(d8, std::vector<uint8_t>(w * h, 1));
}

}  // namespace
