// Gamma and de-gamma of the network stage: the table expansion and the inverse curve at their
// edges, GammaIsp in place, the round trip on the test camera's curve, the ISP-luma kernel against
// its CPU twin (sentinels in the padding, both memory models), DeGammaDrc's fused GPU step against
// the steps it fuses, and DeGammaDrc on a flat rendering.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include "drc/gamma_apply.h"
#include "resample/resample.h"
#include "net_stage_test_util.h"

namespace {

using netstage::NetStageTest;

std::vector<uint16_t> Expand(const std::vector<uint16_t>& t, int bits)
{
    std::vector<uint16_t> out(size_t{1} << bits);
    ExpandGamma10Table(t.data(), out.data(), bits);
    return out;
}

TEST(GammaTables, LastEntryIsFullScaleAndNothingExceedsIt)
{
    std::mt19937 rng(3);
    std::vector<uint16_t> rising(1024), flatZero(1024, 0), flatTop(1024, 1023);
    for (int i = 0; i < 1024; ++i) {
        rising[i] = static_cast<uint16_t>(std::min(1023.0, 1023.0 * std::pow(i / 1023.0, 0.45)));
    }
    for (const auto& t : {rising, flatZero, flatTop}) {
        for (int bits : {1, 8, 10, 14, 16}) {
            const auto e = Expand(t, bits);
            const int d = (1 << bits) - 1;
            EXPECT_EQ(e.back(), d) << bits;
            EXPECT_LE(*std::max_element(e.begin(), e.end()), d);
        }
    }
    // At 10 bits the expansion is the curve scaled by 1023 / 1024 (but for the last entry).
    const auto e10 = Expand(rising, 10);
    EXPECT_EQ(e10[512], rising[512] * 1023 / 1024);
}

TEST(GammaTables, InverseHandlesFlatStretchesLowCodesAndSaturation)
{
    // Starts at 100, holds 400 flat over 200 codes, saturates at 900.
    std::vector<uint16_t> l(1024);
    for (int j = 0; j < 1024; ++j) {
        l[j] = static_cast<uint16_t>(j < 300 ? 100 + j : (j < 500 ? 400 : std::min(400 + (j - 500), 900)));
    }
    std::vector<uint16_t> v(1024);
    BuildInverseGamma10(l.data(), v.data());
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(v[i], 0) << "codes below the first point " << i;
    }
    for (int i = 900; i < 1024; ++i) {
        EXPECT_EQ(v[i], 1023) << "a curve that never rises above " << i;
    }
    // Rising stretches invert exactly; the flat stretch at 400 uses span 1 (no division by 0).
    EXPECT_EQ(v[150], 50);
    EXPECT_EQ(v[399], 299);
    EXPECT_EQ(v[400], 500);  // the last code of the flat stretch
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
}

TEST_F(NetStageTest, GammaIspInPlaceEqualsTwoPlanesAndDeGammaReturnsTheInput)
{
    netstage::NetStage s;
    GammaLut lut = {};
    ASSERT_EQ(GammaIspInit(&s.tag->gammaDefParam, 10, 10, &lut), 0);
    const int w = 67, h = 9, stride = 80;
    std::vector<uint16_t> in(static_cast<size_t>(h) * stride), out(in.size(), 0xBEEF);
    std::mt19937 rng(5);
    for (auto& x : in) {
        x = static_cast<uint16_t>(rng() % 20000);  // also above 14 bits: the last entry
    }
    std::vector<uint16_t> inPlace = in;
    ASSERT_EQ(GammaIsp(&s.tag->gammaDefParam, &lut, in.data(), out.data(), w, h, stride, 14), 0);
    ASSERT_EQ(GammaIsp(&s.tag->gammaDefParam, &lut, inPlace.data(), inPlace.data(), w, h, stride, 14), 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < stride; ++x) {
            const size_t i = static_cast<size_t>(y) * stride + x;
            if (x < w) {
                EXPECT_EQ(inPlace[i], out[i]);
                EXPECT_LE(out[i], 16383);
            } else {
                EXPECT_EQ(out[i], 0xBEEF);
                EXPECT_EQ(inPlace[i], in[i]);
            }
        }
    }
    // Round trip on every 14-bit code: within the curve's step at 14 bits, the de-gamma's change
    // over one 10-bit code (16 codes at 14 bits) around the encoded value, and at least one 10-bit
    // code of the linear value (the tables pass through 10 bits).
    std::vector<uint16_t> codes(16384), encoded(16384), back(16384), degammaTable(16384);
    for (int i = 0; i < 16384; ++i) {
        codes[i] = static_cast<uint16_t>(i);
    }
    ASSERT_EQ(GammaIsp(&s.tag->gammaDefParam, &lut, codes.data(), encoded.data(), 16384, 1, 16384, 14), 0);
    ASSERT_EQ(DeGammaIsp(&s.tag->gammaDefParam, encoded.data(), back.data(), 16384, 1, 16384, 14), 0);
    ASSERT_EQ(DeGammaIsp(&s.tag->gammaDefParam, codes.data(), degammaTable.data(), 16384, 1, 16384, 14), 0);
    int worst = 0;
    for (int i = 0; i < 16384; ++i) {
        const int e = encoded[i];
        const int step = degammaTable[std::min(e + 16, 16383)] - degammaTable[std::max(e - 16, 0)];
        worst = std::max(worst, std::abs(back[i] - i) - std::max(step, 16));
    }
    EXPECT_LE(worst, 0);
    EXPECT_EQ(back[16383], 16383);
    GammaUninit(&lut);
    EXPECT_EQ(GammaIsp(nullptr, &lut, codes.data(), encoded.data(), 1, 1, 1, 14), -995);
}

// ---- the ISP-luma kernel ----

class IspLumaKernel : public PoolGpuTest, public ::testing::WithParamInterface<testhost::Coherence> {
protected:
    testhost::MemorySettings Settings() const override { return PoolSettings(GetParam(), 4096); }
};

// The kernel's arithmetic on the CPU.
int FloorShift10(int v)
{
    return v >= 0 ? (v >> 10) : -((-v + 1023) >> 10);
}

std::vector<uint16_t> TwinLuma(const uint16_t* yuv, const uint16_t* table, int w, int h, int stride, int maxValue,
                               std::vector<uint16_t> out)
{
    const int offset = (maxValue + 1) >> 1;
    for (int by = 0; by < h / 2; ++by) {
        for (int bx = 0; bx < w / 2; ++bx) {
            const uint16_t* uv = yuv + static_cast<size_t>(h + by) * stride + 2 * bx;
            const int u = std::min<int>(uv[0], maxValue) - offset;
            const int v = std::min<int>(uv[1], maxValue) - offset;
            const int rOff = FloorShift10(1436 * v + 512);
            const int gOff = FloorShift10(352 * u + 731 * v + 512);
            const int bOff = FloorShift10(1815 * u + 512);
            for (int dy = 0; dy < 2; ++dy) {
                for (int dx = 0; dx < 2; ++dx) {
                    const size_t i = static_cast<size_t>(2 * by + dy) * stride + 2 * bx + dx;
                    const int luma = std::min<int>(yuv[i], maxValue);
                    const int r = table[std::clamp(luma + rOff, 0, maxValue)];
                    const int g = table[std::clamp(luma - gOff, 0, maxValue)];
                    const int b = table[std::clamp(luma + bOff, 0, maxValue)];
                    out[i] = static_cast<uint16_t>(std::min((153 * r + 301 * g + 58 * b + 256) >> 9, maxValue));
                }
            }
        }
    }
    return out;
}

TEST_P(IspLumaKernel, MatchesItsTwinBitForBitAndLeavesThePadding)
{
    const int w = 1002, h = 750, stride = 1024;
    const size_t yuvSamples = static_cast<size_t>(h) * stride * 3 / 2;
    const size_t plane = static_cast<size_t>(h) * stride;
    uint16_t* yuv = reinterpret_cast<uint16_t*>(Alloc(static_cast<int>(yuvSamples * 2 + 256)) + 256);
    uint16_t* luma = reinterpret_cast<uint16_t*>(Alloc(static_cast<int>(plane * 2 + 128)) + 128);
    uint16_t* table = reinterpret_cast<uint16_t*>(Alloc(16384 * 2 + 64) + 64);
    std::mt19937 rng(7);
    for (size_t i = 0; i < yuvSamples; ++i) {
        yuv[i] = static_cast<int>(i % stride) < w ? static_cast<uint16_t>(rng() % 17000) : 0xFFFF;
    }
    for (int i = 0; i < 16384; ++i) {
        table[i] = static_cast<uint16_t>((static_cast<int64_t>(i) * i) / 16383);
    }
    std::fill_n(luma, plane, 0xA5A5);
    const std::vector<uint16_t> expected =
        TwinLuma(yuv, table, w, h, stride, 16383, std::vector<uint16_t>(luma, luma + plane));
    ASSERT_EQ(YUV2RGBAndDegammaAndRGB2Y(yuv, luma, table, w, h, stride, w, h, stride, 16383), 0);
    for (size_t i = 0; i < plane; ++i) {
        ASSERT_EQ(luma[i], expected[i]) << "row " << i / stride << " column " << i % stride;
    }
    EXPECT_EQ(YUV2RGBAndDegammaAndRGB2Y(nullptr, luma, table, w, h, stride, w, h, stride, 16383), -995);
}

// DeGammaDrc runs the luma kernel, the curve and the 4 x 4 mean as one GPU step: it must give
// what the three steps give one after the other (sizes not a multiple of 4, samples above 14 bits,
// a table of another width).
TEST_P(IspLumaKernel, DeGammaDrcEqualsTheLumaKernelCurveAndBlockMeanInTurn)
{
    netstage::NetStage s;
    for (const auto& [w, h, stride, bits] : {std::tuple{1002, 750, 1024, 14}, std::tuple{646, 482, 704, 12}}) {
        SCOPED_TRACE(w);
        const size_t yuvSamples = static_cast<size_t>(h) * stride * 3 / 2;
        const size_t plane = static_cast<size_t>(h) * stride;
        uint16_t* yuv = reinterpret_cast<uint16_t*>(Alloc(static_cast<int>(yuvSamples * 2 + 256)) + 256);
        uint16_t* luma = reinterpret_cast<uint16_t*>(Alloc(static_cast<int>(plane * 2)));
        uint16_t* table = reinterpret_cast<uint16_t*>(Alloc(static_cast<int>((size_t{2} << bits) + 64)) + 64);
        uint16_t* out = reinterpret_cast<uint16_t*>(Alloc(300 * 200 * 2));
        std::mt19937 rng(11);
        for (size_t i = 0; i < yuvSamples; ++i) {
            yuv[i] = static_cast<uint16_t>(rng() % 17000);
        }
        GammaLut lut = {};
        ASSERT_EQ(GammaIspInit(&s.tag->gammaDefParam, 10, 10, &lut), 0);
        uint16_t inverse[kGamma10Size];
        BuildInverseGamma10(lut.table, inverse);
        ExpandGamma10Table(inverse, table, bits);
        const int maxValue = (1 << bits) - 1;
        ASSERT_EQ(YUV2RGBAndDegammaAndRGB2Y(yuv, luma, table, w, h, stride, w, h, stride, maxValue), 0);
        ASSERT_EQ(GammaIsp(&s.tag->gammaDefParam, &lut, luma, luma, w, h, stride, 14), 0);
        GammaUninit(&lut);
        const int qw = w / 4, qh = h / 4;
        std::vector<uint16_t> quarter(static_cast<size_t>(qh) * qw);
        MeanDownSampleU16(luma, quarter.data(), w, h, stride, qw, 4);
        std::vector<uint16_t> expected(300 * 200);
        ResizeBilinearU16(quarter.data(), expected.data(), qw, qh, qw, 300, 200, 300);
        ASSERT_EQ(DeGammaDrc(&s.tag->gammaDefParam, yuv, out, nullptr, nullptr, 300, 200, 300, w, h, stride, bits), 0);
        for (int i = 0; i < 300 * 200; ++i) {
            ASSERT_EQ(out[i], expected[i]) << "row " << i / 300 << " column " << i % 300;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Memory, IspLumaKernel,
                         ::testing::Values(testhost::Coherence::kCoherent, testhost::Coherence::kNonCoherent));

TEST_F(NetStageTest, DeGammaDrcOfAFlatGreyIsTheReGammadLinearLuma)
{
    netstage::NetStage s;
    const int w = 640, h = 480, stride = 704;
    const size_t samples = static_cast<size_t>(h) * stride * 3 / 2;
    uint16_t* yuv = netstage::PoolPlane(samples, 8192);
    uint16_t* out = netstage::PoolPlane(512 * 512, 0);
    const uint16_t grey = 9000;
    std::fill_n(yuv, static_cast<size_t>(h) * stride, grey);
    ASSERT_EQ(DeGammaDrc(&s.tag->gammaDefParam, yuv, out, nullptr, nullptr, 512, 512, 512, w, h, stride, 14), 0);
    // Expected: de-gamma of the grey (R = G = B), its luma, then the curve again.
    uint16_t linear = 0;
    uint16_t encoded = 0;
    ASSERT_EQ(DeGammaIsp(&s.tag->gammaDefParam, &grey, &linear, 1, 1, 1, 14), 0);
    GammaLut lut = {};
    ASSERT_EQ(GammaIspInit(&s.tag->gammaDefParam, 10, 10, &lut), 0);
    ASSERT_EQ(GammaIsp(&s.tag->gammaDefParam, &lut, &linear, &encoded, 1, 1, 1, 14), 0);
    GammaUninit(&lut);
    for (int i = 0; i < 512 * 512; ++i) {
        ASSERT_NEAR(out[i], encoded, 1) << i;
    }
    EXPECT_EQ(DeGammaDrc(&s.tag->gammaDefParam, nullptr, out, nullptr, nullptr, 512, 512, 512, w, h, stride, 14), -995);
    FreeWithTag(yuv, "NetStage");
    FreeWithTag(out, "NetStage");
}

}  // namespace
