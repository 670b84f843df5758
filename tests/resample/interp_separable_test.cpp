// Separable interpolation: the two weights at known points, identity at scale 1 (Keys) and the
// triangle's mixing, the renormalised first sample of a 2x resize, negative results at a sharp
// edge, the refusals with the destination untouched, and the half-precision set against the
// single-precision one (bit for bit after rounding) with its conversions against the compiler's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "resample/half_float.h"
#include "resample/interp_separable.h"
#include "resample_test_util.h"
#include "support/test_support.h"

using namespace resample_test;

namespace {

// Each point is checked with both signs because the weights depend on the distance alone. The
// bicubic values are those of a Keys cubic with a = -0.75: at 0.5 it gives 1.25 * 0.125 - 2.25 *
// 0.25 + 1 = 0.59375. The bilinear weight is 2 - |x| with a peak of 2, so results have to be
// divided by the sum of the weights.
TEST(InterpWeights, KnownPoints)
{
    const struct {
        float x, bicubic, bilinear;
    } cases[] = {{0, 1, 2}, {1, 0, 1}, {0.5f, 0.59375f, 1.5f}, {1.5f, -0.09375f, 0.5f}, {2, 0, 0}, {2.5f, 0, 0}, {7, 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(BicubicWeight(c.x), c.bicubic) << c.x;
        EXPECT_EQ(BicubicWeight(-c.x), c.bicubic) << -c.x;
        EXPECT_EQ(BilinearWeight(c.x), c.bilinear) << c.x;
        EXPECT_EQ(BilinearWeight(-c.x), c.bilinear) << -c.x;
    }
}

// At scale 1 output i lies exactly on sample i, where the cubic weighs 1, while the taps at
// distances 1 and 2 weigh 0, so the filter has to hand back the source. An ASSERT in here leaves
// this helper only; the calling test goes on with its next pair of types.
template <typename Src, typename Dst>
void ExpectBicubicIdentity(uint32_t seed)
{
    for (int channels : {1, 3}) {
        const int w = 7, h = 5;
        std::vector<Src> src = RandomSamples<Src>(static_cast<size_t>(channels) * w * h, seed);
        if constexpr (sizeof(Src) == 2) {
            for (Src& s : src) {
                s = static_cast<Src>(s / 2);  // keep the 16-bit results in range of both signs
            }
        }
        std::vector<Dst> dst(src.size());
        // The last argument is 1 because with 0 a negative sample would come back as 0.
        ASSERT_EQ(Bicubic(src.data(), channels, w, h, dst.data(), w, h, 1), 0);
        for (size_t i = 0; i < src.size(); ++i) {
            ASSERT_EQ(static_cast<Dst>(src[i]), dst[i]) << channels << " channels, sample " << i;
        }
    }
}

TEST(InterpResize, BicubicAtScaleOneReturnsTheSourceInEverySet)
{
    ExpectBicubicIdentity<uint16_t, int16_t>(1);
    ExpectBicubicIdentity<float, float>(2);
    ExpectBicubicIdentity<int16_t, int16_t>(3);
}

// Sample i weighs 2 and the sample before it 1, so output 1 is (2 * 30 + 0) / 3 = 20 and output 3
// is (2 * 90 + 60) / 3 = 80. Output 0 has no sample before it and is divided by 2 alone, which
// leaves it as it was.
TEST(InterpResize, TriangleAtScaleOneMixesWithTheSampleBefore)
{
    const std::vector<uint16_t> row = {0, 30, 60, 90};
    std::vector<int16_t> out(4);
    ASSERT_EQ(Bilinear(row.data(), 1, 4, 1, out.data(), 4, 1, 0), 0);
    EXPECT_EQ(out, (std::vector<int16_t>{0, 20, 50, 80}));
    // The same down a column, and in three channels (the first row and column unchanged).
    std::vector<float> column = {0, 30, 60, 90};
    std::vector<float> colOut(4);
    ASSERT_EQ(Bilinear(column.data(), 1, 1, 4, colOut.data(), 1, 4, 0), 0);
    EXPECT_EQ(colOut, (std::vector<float>{0, 20, 50, 80}));
    // Each channel mixes with its own value three entries back: entry 4 is (2 * 33 + 3) / 3 = 23.
    // A step of one entry would mix in the 30 beside it and give 32.
    std::vector<int16_t> rgb = {0, 3, 6, 30, 33, 36, 60, 63, 66};
    std::vector<int16_t> rgbOut(9);
    ASSERT_EQ(Bilinear(rgb.data(), 3, 3, 1, rgbOut.data(), 3, 1, 0), 0);
    EXPECT_EQ(rgbOut, (std::vector<int16_t>{0, 3, 6, 20, 23, 26, 50, 53, 56}));
}

TEST(InterpResize, DoubleSizeStartsAtMinusAQuarterRenormalised)
{
    const std::vector<float> row = {100, 200, 50, 10};
    std::vector<float> out(8);
    ASSERT_EQ(Bicubic(row.data(), 1, 4, 1, out.data(), 8, 1, 1), 0);
    // Taps -2 .. 1 around -0.25: only samples 0 (distance 0.25) and 1 (1.25) count.
    const float w0 = BicubicWeight(0.25f), w1 = BicubicWeight(1.25f);
    // The weights 0.87890625 and -0.10546875 sum to 0.7734375, so the result is 66.797 / 0.7734,
    // about 86.36. Without dividing by the sum of the taps that count, the border would darken to
    // 66.8.
    EXPECT_NEAR(out[0], (w0 * 100 + w1 * 200) / (w0 + w1), 1e-3);
    // Inside, all four taps: position 1.25 uses samples 0 to 3.
    const float a = BicubicWeight(1.25f), b = BicubicWeight(0.25f), c = BicubicWeight(0.75f), d = BicubicWeight(1.75f);
    EXPECT_NEAR(out[3], (a * 100 + b * 200 + c * 50 + d * 10) / (a + b + c + d), 1e-3);
}

TEST(InterpResize, SharpEdgeOvershootIsKeptOnlyWhenAllowed)
{
    const int w = 6;
    std::vector<float> f = {0, 0, 0, 1000, 1000, 1000};
    std::vector<int16_t> s = {0, 0, 0, 1000, 1000, 1000};
    std::vector<uint16_t> u = {0, 0, 0, 1000, 1000, 1000};
    for (int allow : {0, 1}) {
        std::vector<float> fo(2 * w);
        std::vector<int16_t> so(2 * w), uo(2 * w);
        ASSERT_EQ(Bicubic(f.data(), 1, w, 1, fo.data(), 2 * w, 1, allow), 0);
        ASSERT_EQ(Bicubic(s.data(), 1, w, 1, so.data(), 2 * w, 1, allow), 0);
        ASSERT_EQ(Bicubic(u.data(), 1, w, 1, uo.data(), 2 * w, 1, allow), 0);
        // Output 4 lies at 1.75, before the edge: the far tap's negative lobe pulls it below 0.
        if (allow) {
            EXPECT_LT(fo[4], -1.0f);
            EXPECT_EQ(so[4], static_cast<int16_t>(fo[4]));
            EXPECT_EQ(uo[4], static_cast<int16_t>(fo[4]));  // a negative 16-bit value
        } else {
            EXPECT_EQ(fo[4], 0.0f);
            EXPECT_EQ(so[4], 0);
            EXPECT_EQ(uo[4], 0);
        }
        // Output 7 lies at 3.25, where the zero at sample 2 takes the negative weight and the
        // other three taps give about 1105.47. The check stands outside the branch because the
        // upper overshoot is kept whatever the flag.
        EXPECT_GT(fo[7], 1000.0f);  // and above 1000 after it
    }
}

class InterpFailures : public ::testing::Test {
protected:
    // Cleared so that LogContains sees this test's messages alone. The block count is taken in
    // TearDown, after the test body and its ScopedAllocFailure objects are gone, so a failure path
    // that keeps a buffer fails its test.
    void SetUp() override { ClearLog(); }
    void TearDown() override { EXPECT_EQ(LiveBlocks(), 0u); }
};

TEST_F(InterpFailures, TwoChannelsWriteNothing)
{
    // The filter would turn a constant source of 1 into 1, so a 7 that survives shows an entry
    // left alone. The result is 0 all the same: a caller cannot tell from it that nothing was
    // done.
    std::vector<float> src(8, 1), dst(8, 7);
    std::vector<HalfFloat> hs(8, HalfFloat{0x3C00}), hd(8, HalfFloat{7});
    EXPECT_EQ(Bicubic(src.data(), 2, 2, 2, dst.data(), 2, 2, 0), 0);
    EXPECT_EQ(Bilinear(src.data(), 2, 2, 2, dst.data(), 2, 2, 0), 0);
    EXPECT_EQ(Bilinear(hs.data(), 2, 2, 2, hd.data(), 2, 2, 0), 0);
    EXPECT_EQ(dst, std::vector<float>(8, 7));
    for (HalfFloat h : hd) {
        EXPECT_EQ(h.bits, 7);
    }
}

TEST_F(InterpFailures, RefusedBuffersLeaveTheDestination)
{
    const int w = 4, h = 3;
    std::vector<uint16_t> src(3 * w * h, 100);
    // 0: the row buffer of a plane; 3: the fourth of InterpColor's six planes; 6: the row buffer
    // of the first plane inside InterpColor.
    for (int ok : {0, 3, 6}) {
        for (int channels : {1, 3}) {
            // ok is the number of allocations that still succeed. The budgets of 3 and 6 count
            // through InterpColor's planes, so they say nothing about one channel.
            if (ok > 0 && channels == 1) {
                continue;
            }
            std::vector<int16_t> dst(3 * 8 * 6, 7);
            ClearLog();
            {
                ScopedAllocFailure fail(ok);
                EXPECT_EQ(Bicubic(src.data(), channels, w, h, dst.data(), 8, 6, 0), -1000) << ok;
            }
            EXPECT_EQ(dst, std::vector<int16_t>(3 * 8 * 6, 7)) << ok;
            const char* failed = channels == 1 ? "ERROR: InterpMono failed in Bicubic" : "ERROR: InterpColor failed in Bicubic";
            EXPECT_TRUE(LogContains(failed)) << ok;
            EXPECT_TRUE(LogContains(channels == 3 && ok < 6 ? "MALLOC failed." : "mem malloc error!")) << ok;
            if (ok == 6) {
                EXPECT_TRUE(LogContains("Run InterpMono failed."));
            }
        }
    }
    std::vector<HalfFloat> hs(3 * w * h, HalfFloat{0}), hd(3 * w * h, HalfFloat{7});
    {
        // One allocation succeeds and the second is refused, so the block count in TearDown also
        // checks that the first is given back.
        ScopedAllocFailure fail(1);
        EXPECT_EQ(Bilinear(hs.data(), 3, w, h, hd.data(), w, h, 0), -1000);
    }
    EXPECT_TRUE(LogContains("MALLOC fialed."));
    EXPECT_EQ(hd[0].bits, 7);
}

// The sizes are passed as width, then height, followed by the number of taps after the
// destination's size. No output rows is success without writing, while no source rows or no taps
// leaves nothing to weigh and the output is set to 0.
TEST_F(InterpFailures, SizesWithoutWork)
{
    std::vector<float> src(4, 5), dst(4, 7);
    EXPECT_EQ(InterpMono(src.data(), 0, 2, dst.data(), 2, 2, 2, BilinearWeight, 0), -1000);  // no row buffer
    EXPECT_EQ(InterpMono(src.data(), 2, 2, dst.data(), 2, 0, 2, BilinearWeight, 0), 0);
    EXPECT_EQ(dst, std::vector<float>(4, 7));
    EXPECT_EQ(InterpMono(src.data(), 2, 0, dst.data(), 2, 2, 2, BilinearWeight, 0), 0);  // no source rows
    EXPECT_EQ(dst, std::vector<float>(4, 0));
    dst.assign(4, 7);
    EXPECT_EQ(InterpMono(src.data(), 2, 2, dst.data(), 2, 2, 0, BilinearWeight, 1), 0);  // no taps
    EXPECT_EQ(dst, std::vector<float>(4, 0));
}

// ---- half precision ----

uint16_t Bits(_Float16 h)
{
    uint16_t b;
    memcpy(&b, &h, sizeof(b));
    return b;
}

// All 65536 half patterns are tried. memcmp is stricter than ==, which would let +0 pass for -0;
// NaNs are only compared as NaNs because their payload bits may differ.
TEST(HalfFloat, ConversionsMatchTheCompiler)
{
    for (uint32_t b = 0; b < 65536; ++b) {
        _Float16 h;
        const uint16_t bits = static_cast<uint16_t>(b);
        memcpy(&h, &bits, sizeof(h));
        const float want = static_cast<float>(h);
        const float got = HalfToFloat(bits);
        if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(got)) << b;
        } else {
            ASSERT_EQ(memcmp(&want, &got, sizeof(float)), 0) << b;
        }
    }
    // Floats over the whole range: exact ties, subnormal results, overflow, infinities, NaN.
    std::vector<uint32_t> patterns = {0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00001, 0x477FF000,
                                      0x477FEFFF, 0x33000000, 0x33000001, 0x387FC000, 0x3F801000, 0x3F803000};
    // u has 64 bits so that it can pass 0xFFFFFFFF and end the loop; a uint32_t would wrap and run
    // for ever. The odd step gives about a million patterns with varied low bits, where a step of
    // 4096 would leave the low 12 at 0.
    for (uint64_t u = 0; u <= 0xFFFFFFFFu; u += 4099) {
        patterns.push_back(static_cast<uint32_t>(u));
    }
    for (uint32_t u : patterns) {
        float f;
        memcpy(&f, &u, sizeof(f));
        // As an example, 0x477FF000 is 65520, halfway between the largest half, 65504, and 65536,
        // and the tie goes to infinity; the pattern just below it gives 65504.
        const uint16_t want = Bits(static_cast<_Float16>(f));
        const uint16_t got = FloatToHalf(f);
        if (std::isnan(f)) {
            ASSERT_EQ(got & 0x7E00u, 0x7E00u) << std::hex << u;
        } else {
            ASSERT_EQ(got, want) << std::hex << u;
        }
    }
}

TEST(HalfFloat, BilinearIsTheSinglePrecisionResultRounded)
{
    struct Size {
        int sw, sh, dw, dh;
    };
    const Size sizes[] = {{5, 4, 11, 7}, {9, 6, 4, 3}, {1, 1, 3, 2}, {6, 6, 6, 6}};
    uint32_t seed = 60;
    for (const Size& s : sizes) {
        for (int channels : {1, 3}) {
            for (int allow : {0, 1}) {
                const size_t n = static_cast<size_t>(channels) * s.sw * s.sh;
                const std::vector<float> raw = RandomSamples<float>(n, ++seed);
                std::vector<HalfFloat> half(n);
                std::vector<float> single(n);
                for (size_t i = 0; i < n; ++i) {
                    half[i].bits = FloatToHalf(raw[i] - 100.0f);  // both signs
                    // The single-precision input is read back from the half, so both calls start
                    // from identical values and the rounding of the result is the only difference
                    // left.
                    single[i] = HalfToFloat(half[i].bits);
                }
                const size_t m = static_cast<size_t>(channels) * s.dw * s.dh;
                std::vector<HalfFloat> halfOut(m);
                std::vector<float> singleOut(m);
                ASSERT_EQ(Bilinear(half.data(), channels, s.sw, s.sh, halfOut.data(), s.dw, s.dh, allow), 0);
                ASSERT_EQ(Bilinear(single.data(), channels, s.sw, s.sh, singleOut.data(), s.dw, s.dh, allow), 0);
                for (size_t i = 0; i < m; ++i) {
                    ASSERT_EQ(halfOut[i].bits, FloatToHalf(singleOut[i])) << i;
                    // A half has 11 significant bits, so rounding moves a normal value by at most
                    // 1/2048 of itself. The bound of 1/1024 leaves a factor of two, and 1e-6
                    // covers results near 0.
                    ASSERT_NEAR(HalfToFloat(halfOut[i].bits), singleOut[i], std::fabs(singleOut[i]) / 1024 + 1e-6);
                }
            }
        }
    }
}

}  // namespace
