// The network output to the quarter-size gain map: the whole chain on a unity tone (units and
// domains), the gain of one sample at its edges, the dark-region limit by light level and its
// 95 % skip, and the vivid modes with and without the pyramid blend.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "drc/deshoot.h"
#include "drc/gain_map.h"
#include "drc/gamma_apply.h"
#include "net_stage_test_util.h"

namespace {

using netstage::NetStageTest;

// The quarter-size planes of a 640 x 480 request: 160 x 120 at pitch 192, and the half-size grey
// the driver keeps in front of the quarter grey in one block.
constexpr int kQw = 160, kQh = 120, kQs = 192;
constexpr size_t kHalfGrey = static_cast<size_t>(240) * 320;
constexpr uint16_t kGuideFill = 0x7777;

// The unity scene's 12-bit luma (below) at the quarter size: the grey the refinement reads.
uint16_t QuarterGrey(int x, int y)
{
    const int nx = x * kNetSide / kQw, ny = y * kNetSide / kQh;
    return static_cast<uint16_t>(1000 + 2500 * (nx + ny) / 1022);
}

// The planes the network stage writes and the refinement reads, as the driver lays them out.
struct QuarterPlanes {
    DrcMem mem = {};
    QuarterPlanes()
    {
        const size_t q = static_cast<size_t>(kQh) * kQs;
        mem.drcMapDs = netstage::PoolPlane(q, 0xFFFF);
        mem.drcGuideD16 = reinterpret_cast<int16_t*>(netstage::PoolPlane(q, kGuideFill));
        mem.imgGray = netstage::PoolPlane(kHalfGrey + q, 0);
        if (mem.imgGray != nullptr) {
            mem.imgGrayDarkD16 = mem.imgGray + kHalfGrey;
            for (int y = 0; y < kQh; ++y) {
                for (int x = 0; x < kQw; ++x) {
                    mem.imgGrayDarkD16[y * kQs + x] = QuarterGrey(x, y);
                }
            }
        }
    }
    ~QuarterPlanes()
    {
        FreeWithTag(mem.drcMapDs, "NetStage");
        FreeWithTag(mem.drcGuideD16, "NetStage");
        FreeWithTag(mem.imgGray, "NetStage");
    }
    uint16_t Guide(int x, int y) const { return static_cast<uint16_t>(mem.drcGuideD16[y * kQs + x]); }
};

// A smooth 12-bit scene below white, and the unity tone's network output: its luma encoded with
// the test camera's power curve, in -1..1.
void UnityScene(std::vector<uint32_t>& luma, std::vector<float>& out)
{
    luma.resize(kNetSamples);
    out.resize(kNetSamples);
    for (int y = 0; y < kNetSide; ++y) {
        for (int x = 0; x < kNetSide; ++x) {
            const int i = y * kNetSide + x;
            luma[i] = static_cast<uint32_t>(1000 + 2500 * (x + y) / 1022);
            out[i] = static_cast<float>(2.0 * std::pow(luma[i] / 4095.0, 1.0 / 2.2) - 1.0);
        }
    }
}

// With or without the de-shoot (which finds nothing to remove on a smooth scene) the refined map
// keeps the unity gain, and the grey guide is the quarter grey taken to 14 bits by it.
TEST_F(NetStageTest, UnityToneGivesTheUnchangedToneGainEverywhereBelowWhite)
{
    std::vector<uint32_t> luma;
    std::vector<float> out;
    UnityScene(luma, out);
    for (int deShoot : {0, 1}) {
        netstage::NetStage s;
        QuarterPlanes q;
        s.hdr->use_de_shoot = deShoot;
        const int runs = GetDeShootGpuRunCount();
        ASSERT_EQ(NetOutputToGainMap(out.data(), luma.data(), s.tag.get(), &q.mem, s.hdr.get(), kQw, kQh, kQs, false),
                  0)
            << deShoot;
        EXPECT_EQ(GetDeShootGpuRunCount(), runs + deShoot);
        for (int y = 0; y < kQh; ++y) {
            for (int x = 0; x < kQw; ++x) {
                const uint32_t map = q.mem.drcMapDs[y * kQs + x];
                const uint32_t grey = QuarterGrey(x, y);
                ASSERT_NEAR(map, 2048, 20.48) << deShoot << ": " << x << "," << y;
                ASSERT_NEAR(q.Guide(x, y), 4.0 * grey, 0.01 * 4 * grey) << deShoot << ": " << x << "," << y;
                if (deShoot == 0) {  // the map passes untouched: the guide is the grey under it
                    ASSERT_EQ(q.Guide(x, y), std::min((grey * map + 256) >> 9, 16383u)) << x << "," << y;
                }
            }
            for (int x = kQw; x < kQs; ++x) {
                ASSERT_EQ(q.mem.drcMapDs[y * kQs + x], 0xFFFF) << "padding";
                ASSERT_EQ(q.Guide(x, y), kGuideFill) << "padding";
            }
        }
        // The slight DRC's row reached the statistics copy.
        const int32_t binZ = s.tag->kovraStatInfo.binZ;
        EXPECT_EQ(binZ, 8);
    }
}

GainMapLimits Limits(uint32_t maxGain, uint32_t maxPlane0, int overExpo)
{
    GainMapLimits lim = {};
    lim.maxGain = maxGain;
    lim.maxPlane0 = maxPlane0;
    lim.knee = static_cast<uint32_t>(0.6 * maxPlane0);
    lim.g = 1;
    lim.overExpoProt = overExpo;
    return lim;
}

TEST(NetGainOfSample, EdgesOfTheRatio)
{
    const GainMapLimits lim = Limits(8192, 4095, 0);
    EXPECT_EQ(NetGainOfSample(0, 9000, lim), 512u);   // no input: 1.0
    EXPECT_EQ(NetGainOfSample(4000, 0, lim), 1u);     // darker than the input: the lowest gain
    EXPECT_EQ(NetGainOfSample(1000, 4000, lim), 2048u);
    EXPECT_EQ(NetGainOfSample(1, 16383, lim), 8192u);  // capped
    // D x g x 512 beyond 32 bits: a gain of 65535 still comes out capped, not wrapped.
    GainMapLimits big = Limits(65535, 4095, 0);
    big.g = 1024;
    EXPECT_EQ(NetGainOfSample(4000, 16383, big), 65535u);
}

TEST_F(NetStageTest, RollOffTakesTheBrightestSampleToFullScale)
{
    netstage::NetStage s;
    s.tag->maxPlane0 = 6000;
    s.tag->maxValueThDark = 4095;
    s.hdr->use_overExpoProt = 1;
    GainMapLimits lim = GetGainMapLimits(*s.tag, s.hdr.get());
    EXPECT_EQ(lim.overExpoProt, 1);
    EXPECT_EQ(lim.maxGain, 8192u);  // 512 x 4 x 2^2
    const uint32_t gain = NetGainOfSample(6000, 100, lim);
    EXPECT_EQ(gain, 8388096u / 6000);
    EXPECT_NEAR((6000 * gain) >> 9, 16383, 3);
    // Below the knee nothing changes; a lower cap holds.
    EXPECT_EQ(NetGainOfSample(3000, 12000, lim), 2048u);
    lim.maxGain = 1000;
    EXPECT_EQ(NetGainOfSample(6000, 100, lim), 1000u);
    // The peak below the dark maximum: no roll-off, the switch becomes 0.
    s.tag->maxPlane0 = 4000;
    s.hdr->use_overExpoProt = 1;
    lim = GetGainMapLimits(*s.tag, s.hdr.get());
    EXPECT_EQ(s.hdr->use_overExpoProt, 0);
    EXPECT_EQ(NetGainOfSample(4000, 100, lim), 100u * 512 / 4000);  // the plain ratio
}

// Dark bin A (Y 500, gain 400, 10000 samples), dark bin B (Y 1000, gain 1200), bright (Y 3900,
// gain 3000): the floor is the mean of the darkest 5 %, between 400 and 1200.
void LimitScene(std::vector<uint32_t>& luma, std::vector<uint16_t>& gain)
{
    luma.assign(kNetSamples, 3900);
    gain.assign(kNetSamples, 3000);
    for (int i = 0; i < kNetSamples / 2; ++i) {
        luma[i] = i < 10000 ? 500 : 1000;
        gain[i] = i < 10000 ? 400 : 1200;
    }
}

TEST_F(NetStageTest, LimitGainMovesHalfAsFarHalfwayBetweenTheLightLevels)
{
    const GainMapLimits lim = Limits(8192, 4095, 0);
    const GainLimitParams limits = {0, 10, 30, 0.65f};
    std::vector<uint32_t> luma;
    std::vector<uint16_t> full, half;
    std::vector<uint16_t> drcY(kNetSamples);
    LimitScene(luma, full);
    half = full;
    ASSERT_EQ(LimitGainValue(full.data(), luma.data(), drcY.data(), lim, limits, 5, 12), 0);
    ASSERT_EQ(LimitGainValue(half.data(), luma.data(), drcY.data(), lim, limits, 20, 12), 0);
    const int floorGain = static_cast<int>((400ull * 10000 + 1200ull * (kNetSamples / 2 - 10000)) / (kNetSamples / 2));
    EXPECT_EQ(full[0], floorGain);
    EXPECT_NEAR(half[0] - 400, 0.5 * (full[0] - 400), 1.0);
    EXPECT_EQ(full[20000], 1200);  // above the floor
    EXPECT_EQ(full[kNetSamples - 1], 3000);
    // drcY follows the limited gains: (Y x gain) >> 9.
    EXPECT_EQ(drcY[0], (500 * half[0]) >> 9);
    EXPECT_EQ(drcY[kNetSamples - 1], 16383);  // (3900 x 3000) >> 9 limited
}

TEST_F(NetStageTest, LimitGainBinSumsBeyond32Bits)
{
    // Half the samples in one dark bin at gain 60000: the bin's sum is 7.9e9.
    const GainMapLimits lim = Limits(65535, 4095, 0);
    const GainLimitParams limits = {0, 10, 30, 0.65f};
    std::vector<uint32_t> luma(kNetSamples, 3900);
    std::vector<uint16_t> gain(kNetSamples, 60000), drcY(kNetSamples);
    std::fill_n(luma.begin(), kNetSamples / 2, 500);
    gain[0] = 100;
    ASSERT_EQ(LimitGainValue(gain.data(), luma.data(), drcY.data(), lim, limits, 5, 12), 0);
    const int floorGain = static_cast<int>((60000ull * (kNetSamples / 2 - 1) + 100) / (kNetSamples / 2));
    EXPECT_EQ(gain[0], floorGain);
}

TEST_F(NetStageTest, LimitGainSkipsMostlyDarkScenesButStillRecomputesDrcY)
{
    const GainMapLimits lim = Limits(8192, 4095, 0);
    const GainLimitParams limits = {0, 10, 30, 0.65f};
    std::vector<uint32_t> luma(kNetSamples, 500);
    std::vector<uint16_t> gain(kNetSamples, 400), drcY(kNetSamples, 12345);
    gain[0] = 100;
    luma[2] = 65540;  // Y x gain just above 2^32: a 32-bit product would give 384
    gain[2] = 65535;
    ASSERT_EQ(LimitGainValue(gain.data(), luma.data(), drcY.data(), lim, limits, 5, 12), 0);
    EXPECT_EQ(drcY[2], 16383);
    EXPECT_TRUE(LogContains("aidrc don't limit gain value!"));
    EXPECT_EQ(gain[0], 100);
    EXPECT_EQ(drcY[0], (500 * 100) >> 9);
    EXPECT_EQ(drcY[1], (500 * 400) >> 9);
}

// ---- vivid modes and the pyramid blend ----

// A 640 x 480 grey rendering (14-bit NV12 at pitch 704) and its thumbnail for the pyramid blend.
void MakeRendering(netstage::NetStage& s, uint16_t grey)
{
    s.info.width = 640;
    s.info.height = 480;
    s.info.stride = 704;
    const size_t luma = static_cast<size_t>(480) * 704;
    s.info.ispYuv = netstage::PoolPlane(luma * 3 / 2, 8192);
    std::fill_n(s.info.ispYuv, luma, grey);
    s.info.ispWeightY = netstage::PoolPlane(kNetSamples, grey);
    s.blend.run = 1;
    s.blend.centerPelq = 128;
    s.blend.centerLite = 60;
    s.blend.sigmaPelq = 0.3f;
    s.blend.sigmaLite = 0.2f;
    s.blend.ratioLite = 0.5f;
}

TEST_F(NetStageTest, WithoutThePyramidBlendNoVividModeNeedsTheRendering)
{
    std::vector<uint32_t> luma;
    std::vector<float> out;
    UnityScene(luma, out);
    for (int mode : {0, 1, 2}) {
        netstage::NetStage s;
        QuarterPlanes q;
        s.tag->isVividColor = mode != 0;
        s.tag->xmlCfgParams.gammaCfgParams.vivid_gamma_mode = mode;
        ASSERT_EQ(s.info.ispYuv, nullptr);
        EXPECT_EQ(NetOutputToGainMap(out.data(), luma.data(), s.tag.get(), &q.mem, s.hdr.get(), kQw, kQh, kQs, false),
                  0)
            << mode;
    }
}

TEST_F(NetStageTest, VividMode1BlendsThroughTheSixtyFivePointCurve)
{
    netstage::NetStage s;
    QuarterPlanes q;
    MakeRendering(s, 9000);
    s.tag->isVividColor = 1;
    s.tag->xmlCfgParams.gammaCfgParams.vivid_gamma_mode = 1;
    std::vector<uint32_t> luma;
    std::vector<float> out;
    UnityScene(luma, out);
    ASSERT_EQ(NetOutputToGainMap(out.data(), luma.data(), s.tag.get(), &q.mem, s.hdr.get(), kQw, kQh, kQs, false), 0);
    EXPECT_EQ(s.info.ispYuv, nullptr);  // freed by the de-gamma step
    EXPECT_EQ(s.info.ispWeightY, nullptr);
    EXPECT_EQ(s.info.ispDrcYuvDSDegamma, nullptr);
    EXPECT_GT(q.mem.drcMapDs[0], 0);
}

TEST_F(NetStageTest, VividMode2SquaresInEachPass)
{
    netstage::NetStage s;
    s.tag->isVividColor = 1;
    s.tag->xmlCfgParams.gammaCfgParams.vivid_gamma_mode = 2;
    std::vector<uint16_t> drcY(kNetSamples, 8192);
    drcY[1] = 16383;
    drcY[2] = 4096;
    ASSERT_EQ(AidrcDegamma(s.tag.get(), drcY.data(), false), 0);
    EXPECT_EQ(drcY[0], 4096);
    EXPECT_EQ(drcY[1], 16383);
    EXPECT_EQ(drcY[2], 1024);
    ASSERT_EQ(AidrcDegammaBlendingOut(s.tag.get(), drcY.data(), false), 0);
    EXPECT_EQ(drcY[0], 1024);
    EXPECT_EQ(drcY[1], 16383);
}

TEST_F(NetStageTest, VividMode2WithThePyramidBlendFillsTheIspLuma)
{
    netstage::NetStage s;
    MakeRendering(s, 9000);
    s.tag->isVividColor = 1;
    s.tag->xmlCfgParams.gammaCfgParams.vivid_gamma_mode = 2;
    // What the request's curve gives the same rendering.
    std::vector<uint16_t> expected(kNetSamples);
    ASSERT_EQ(DeGammaDrc(&s.tag->gammaDefParam, s.info.ispYuv, expected.data(), nullptr, nullptr, kNetSide, kNetSide,
                         kNetSide, s.info.width, s.info.height, s.info.stride, 14),
              0);
    std::vector<uint16_t> drcY(kNetSamples, 8192);
    ASSERT_EQ(AidrcDegamma(s.tag.get(), drcY.data(), false), 0);
    ASSERT_NE(s.info.ispDrcYuvDSDegamma, nullptr);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), s.info.ispDrcYuvDSDegamma));
    EXPECT_EQ(drcY[0], 4096);
    ASSERT_EQ(CallDrcBlending(s.tag.get(), drcY.data()), 0);
    EXPECT_EQ(s.info.ispDrcYuvDSDegamma, nullptr);
    // The blend moved the squared luma toward the ISP luma.
    EXPECT_GT(drcY[kNetSamples / 2], 4096);
    EXPECT_LE(drcY[kNetSamples / 2], expected[kNetSamples / 2]);
}

TEST_F(NetStageTest, PyramidBlendWithoutARenderingFails)
{
    netstage::NetStage s;
    QuarterPlanes q;
    s.blend.run = 1;
    std::vector<uint32_t> luma;
    std::vector<float> out;
    UnityScene(luma, out);
    EXPECT_EQ(NetOutputToGainMap(out.data(), luma.data(), s.tag.get(), &q.mem, s.hdr.get(), kQw, kQh, kQs, false),
              -995);
    EXPECT_TRUE(LogContains("AidrcDegamma return -995"));
}

}  // namespace

namespace {

// Every allocation of the stage failing in turn, with the pyramid blend: a failure status, and
// nothing left once the request's own planes are gone.
TEST_F(NetStageTest, AllocationFailureAtEveryStepLeavesNothing)
{
    std::vector<uint32_t> luma;
    std::vector<float> out;
    UnityScene(luma, out);
    const size_t live = GetLiveBlockCount();
    int ret = -1;
    int n = 0;
    for (; n < 64 && ret != 0; ++n) {
        {
            netstage::NetStage s;
            QuarterPlanes q;
            MakeRendering(s, 9000);
            testhost::MemoryFaults faults;
            faults.failMallocAfter = n;
            testhost::SetMemoryFaults(faults);
            ret = NetOutputToGainMap(out.data(), luma.data(), s.tag.get(), &q.mem, s.hdr.get(), kQw, kQh, kQs, false);
            testhost::SetMemoryFaults(testhost::MemoryFaults());
            if (ret != 0) {
                EXPECT_TRUE(ret == -1000 || ret == -999) << n << ": " << ret;
            }
        }
        EXPECT_EQ(GetLiveBlockCount(), live) << n;
    }
    EXPECT_EQ(ret, 0);
    EXPECT_GT(n, 10);
}

}  // namespace
