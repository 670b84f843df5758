// The fusion's mask and ghost stages on PoCL against their CPU twins, bit for bit: the weight
// mask with the bit conversion, the alpha and beta weights, the E-short ghost detection with the
// rewritten E-short planes, the hole mask with its counters and the mask dilation; the ramp
// tables, the noise interpolation and the detection's scalar arguments; ghost properties on
// synthetic pairs; the refusals and failure statuses.
#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/dump.h"
#include "common/mem_pool.h"
#include "filter/mask_morphology.h"
#include "fusion/fusion_params.h"
#include "fusion/ghost_detect.h"
#include "fusion/mask_fusion.h"
#include "fusion/mask_hole.h"
#include "fusion/ramp_lut.h"
#include "gpu/gpu_test_env.h"
#include "host/host_memory.h"
#include "host/test_host.h"
#include "support/test_support.h"

namespace {

// ---- ramp tables, noise interpolation, scalar arguments (CPU) ----

TEST(RampLut, HalfToThreeQuartersAtTwelveBits)
{
    // Filling with 7, a value that none of the checked entries should hold, shows up any entry the
    // builder leaves out.
    std::vector<uint16_t> table(kRampLutEntries, 7);
    const RampLutPoints points = RampFromFractions(0.5f, 0.75f, 4095);
    EXPECT_EQ(points.xStart, 2047);
    EXPECT_EQ(points.xEnd, 3071);
    BuildRampLutU16(table.data(), &points);
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[2046], 0);
    EXPECT_EQ(table[2047], 0);
    // The ramp from 2047 to 3071 is 1024 entries long and climbs to 1024, so it rises by exactly 1
    // an entry. Both end points are truncated: 0.5 x 4095 = 2047.5 and 0.75 x 4095 = 3071.25.
    EXPECT_EQ(table[2048], 1);
    EXPECT_EQ(table[3070], 1023);
    EXPECT_EQ(table[3071], 1024);
    EXPECT_EQ(table[65535], 1024);
}

TEST(RampLut, EndAtOrBeforeStartWritesNoRamp)
{
    std::vector<uint16_t> table(kRampLutEntries, 7);
    // The members are start, end, value before and value after. With the end at 1000 and the start
    // at 3000 there is no room for a slope, and the table becomes a plain step at the end point.
    const RampLutPoints points = {3000, 1000, 0, 1024};
    BuildRampLutU16(table.data(), &points);
    EXPECT_EQ(table[999], 0);
    EXPECT_EQ(table[1000], 1024) << "the last fill overwrites the first between xEnd and xStart";
    EXPECT_EQ(table[2999], 1024);
    EXPECT_EQ(table[65535], 1024);
}

TEST(RampLut, FillStopsAtLast)
{
    struct {
        unsigned last;
        int firstUntouched;
    } const cases[] = {{3000, 3001}, {500, 1001}, {65535, 65536}};
    for (const auto& c : cases) {
        std::vector<uint16_t> table(kRampLutEntries, 7);
        const RampLutPoints points = {100, 1000, 0, 1024};
        FillRampLutU16(table.data(), &points, c.last);
        // The slope is truncated, not rounded: 1024 x 899 / 900 is 1022.86 and gives 1022. It is
        // expected in all three cases, so a last of 500 does not cut the ramp short.
        EXPECT_EQ(table[999], (1024 * 899) / 900) << c.last;
        if (c.last >= 1000) {
            EXPECT_EQ(table[c.last], 1024) << c.last;
        } else {
            EXPECT_EQ(table[1000], 7) << "nothing at or past xEnd when last < xEnd";
        }
        // For last = 65535 the first untouched index is 65536, so the bound has to be checked
        // before the table is read there.
        if (c.firstUntouched < kRampLutEntries) {
            EXPECT_EQ(table[c.firstUntouched], 7) << c.last;
        }
    }
}

TEST(InterpLut, SixteenthStepsTopEntriesWrapAndFallingTables)
{
    uint16_t rising[256];
    uint16_t falling[256];
    for (int i = 0; i < 256; ++i) {
        // The i % 3 term makes neighbouring steps 17, 17 and 14, so reading the wrong pair of
        // entries changes the result. Both tables stay within 16 bits; the falling one ends at
        // 10565.
        rising[i] = static_cast<uint16_t>(100 + 16 * i + (i % 3));
        falling[i] = static_cast<uint16_t>(20000 - 37 * i);
    }
    // Steps of 1/16 between entries d and d + 1 at 12 bits.
    for (int v = 0; v < 4080; ++v) {
        const int d = v >> 4;
        const int f = v & 15;
        // For v = 21, d is 1 and f is 5. The entries are 117 and 134, so the result is 117 + ((5 x
        // 17 + 8) >> 4) = 122. The loop ends at 4079 because entry 255 has no right neighbour.
        const int want = rising[d] + ((f * (rising[d + 1] - rising[d]) + 8) >> 4);
        ASSERT_EQ(InterpLutU16(static_cast<uint16_t>(v), 12, rising), want) << v;
        const uint16_t got = InterpLutU16(static_cast<uint16_t>(v), 12, falling);
        ASSERT_LE(got, falling[d]) << v;
        ASSERT_GE(got, falling[d + 1]) << "a falling table stays between its entries at " << v;
    }
    for (int v = 4080; v < 4096; ++v) {
        EXPECT_EQ(InterpLutU16(static_cast<uint16_t>(v), 12, rising), rising[255]) << v;
    }
    // From 4096 on the table index wraps; the fraction keeps the whole distance from d << 4.
    for (int v : {4096, 4096 + 40, 8191}) {
        const int d = (v >> 4) & 255;
        // For v = 4136 the index 258 wraps to 2, but f is 4136 - 32 = 4104, far more than a
        // sixteenth step. The result is 134 + ((4104 x 14 + 8) >> 4) = 3725, well past both
        // entries.
        const int f = v - (d << 4);
        const int want = d == 255 ? rising[255] : rising[d] + ((f * (rising[d + 1] - rising[d]) + 8) >> 4);
        EXPECT_EQ(InterpLutU16(static_cast<uint16_t>(v), 12, rising), static_cast<uint16_t>(want)) << v;
    }
}

TEST(GhostScalars, FactorDarkLevelConstantAndInverseGains)
{
    struct {
        uint16_t factor;
        uint16_t darkLevel;
        int32_t darkGain;
        uint16_t c;
        int32_t cGain;
        float gain;
        int wantFactor;
        int wantThrB;
        int wantCc;
        uint32_t wantInv;
    } const cases[] = {
        {4096, 383, 1, 10, 3, 4.0f, 16384, 1, 30, 512},
        {16384, 1, 127, 10, -3, 3.0f, 65535, 0, 0, 682},
        {20000, 192, 1000, 120, 30, 0.5f, 65535, 750, 3600, 4096},
        {1024, 0, 0, 60000, 2, 1.0f, 4096, 0, 65535, 2048},
    };
    for (const auto& c : cases) {
        StGhostDetectParam ghost = {};
        ghost.factor = c.factor;
        ghost.dark_level = c.darkLevel;
        ghost.darkLevelGain = c.darkGain;
        ghost.c = c.c;
        ghost.cGain = c.cGain;
        const float gains[3] = {c.gain, c.gain, c.gain};
        const GhostKernelScalars s = GhostDetectScalars(&ghost, gains);
        // The factor is multiplied by 4 and limited to 65535, which 16384 just reaches.
        EXPECT_EQ(s.factor, c.wantFactor) << c.factor;
        // The dark level times its gain is divided by 256 and truncated: 383 gives 1, 127 gives 0
        // and 192 x 1000 gives 750.
        EXPECT_EQ(s.thrB, c.wantThrB) << c.darkLevel;
        // The product is limited at both ends: 10 x -3 becomes 0 and 60000 x 2 becomes 65535.
        EXPECT_EQ(s.cc, c.wantCc) << c.c;
        // The inverse is 2048 / gain without rounding, so a gain of 3 gives 682 from 682.67.
        // TwinGhost undoes the scale with a shift by 11.
        EXPECT_EQ(s.invGain[0], c.wantInv) << c.gain;
    }
    // No inverse for a gain of 0: the largest factor, not an undefined conversion.
    StGhostDetectParam ghost = {};
    const float zero[3] = {0.0f, -1.0f, 2.0f};
    const GhostKernelScalars s = GhostDetectScalars(&ghost, zero);
    EXPECT_EQ(s.invGain[0], 4294967295u);
    EXPECT_EQ(s.invGain[1], 4294967295u);
    EXPECT_EQ(s.invGain[2], 1024u);
}

// ---- CPU twins ----

struct Geometry {
    int w;
    int h;
    int s;
};

// Every stride exceeds its width, so the tests can tell image columns from padding. The height of
// 37 is odd and not a multiple of 4.
const Geometry kGeometries[] = {{640, 480, 704}, {1004, 600, 1024}, {100, 37, 106}};

uint32_t Seeded(std::mt19937* rng, uint32_t mod)
{
    // The result is below mod, which must not be 0. Each call advances the engine once, so adding
    // or moving a call changes all the data drawn after it.
    return (*rng)() % mod;
}

void TwinConvert(std::vector<uint16_t>* planes, int shift)
{
    if (shift <= 0) {
        return;
    }
    // Rounding can overshoot the new range, hence the limit. With shift 2, 16383 gives (16383 + 2)
    // >> 2 = 4096, one more than 12 bits hold, and is brought back to 4095.
    const uint32_t top = (1u << (14 - shift)) - 1u;
    for (uint16_t& v : *planes) {
        v = static_cast<uint16_t>(std::min((v + (1u << (shift - 1))) >> shift, top));
    }
}

uint16_t Max3(uint16_t a, uint16_t b, uint16_t c)
{
    return std::max(std::max(a, b), c);
}

// ---- GPU fixture ----

class MaskStagesTest : public PoolGpuTest, public ::testing::WithParamInterface<testhost::Coherence> {
protected:
    testhost::MemorySettings Settings() const override { return PoolSettings(GetParam()); }
    // DilMaxGPU leaves buffers in the shared fusion parameters. They are dropped first, while the
    // base fixture and its pool still exist.
    void TearDown() override
    {
        DestroyFusionParams();
        PoolGpuTest::TearDown();
    }
    template <typename T>
    T* Pool(size_t count)
    {
        return reinterpret_cast<T*>(Alloc(static_cast<int>(count * sizeof(T))));
    }
};

// ---- weight mask ----

TEST_P(MaskStagesTest, WeightMaskAndConversionMatchTheirTwin)
{
    std::mt19937 rng(7);
    for (const Geometry& g : kGeometries) {
        for (int shift : {2, 0}) {
            // The input is 14 bits in both rounds. Shift 2 converts it to 12 bits, shift 0 leaves
            // the planes as they are and runs the mask at 14 bits.
            const int bitWidth = 14 - shift;
            const size_t n = static_cast<size_t>(g.h) * g.s;
            auto* planes = Pool<uint16_t>(3 * n);
            for (size_t i = 0; i < 3 * n; ++i) {
                planes[i] = static_cast<uint16_t>(Seeded(&rng, 16384));
            }
            auto* weight = Pool<uint16_t>(n);
            auto* grey = Pool<uint16_t>(n);
            auto* under = Pool<uint8_t>(n);
            auto* over = Pool<uint8_t>(n);
            std::memset(weight, 0xAB, 2 * n);
            std::memset(grey, 0xAB, 2 * n);
            std::memset(under, 0xAB, n);
            std::memset(over, 0xAB, n);
            // GetMaskFusionGPU converts the planes in place, so the twin needs its copy before the
            // call.
            std::vector<uint16_t> twin(planes, planes + 3 * n);

            StFusionEShortParam fusion = {};
            ASSERT_EQ(InitPicWithMemU16(&fusion.rgbChRef, planes, static_cast<int>(6 * n), g.w, g.h, g.s, 3), 0);
            fusion.width = g.w;
            fusion.height = g.h;
            fusion.stride = g.s;
            fusion.bitWidth = bitWidth;
            fusion.fusionWeightRamp[0] = 0.5f;
            fusion.fusionWeightRamp[1] = 0.75f;
            fusion.maskFusionRatio = 0.98f;
            fusion.weightFusionMask = weight;
            fusion.grayDataRef = grey;
            fusion.maskUnderExposure = under;
            fusion.maskOverExposure = over;
            ASSERT_EQ(GetMaskFusionGPU(&fusion, shift), 0) << g.w << " shift " << shift;

            TwinConvert(&twin, shift);
            const int maxValue = (1 << bitWidth) - 1;
            // The product is truncated: 0.98 x 4095 gives 4013 and 0.98 x 16383 gives 16055. A
            // sample equal to the threshold already counts as overexposed.
            const int threshold = static_cast<int>(0.98f * static_cast<float>(maxValue));
            std::vector<uint16_t> table(kRampLutEntries);
            const RampLutPoints points = RampFromFractions(0.5f, 0.75f, maxValue);
            BuildRampLutU16(table.data(), &points);
            for (int y = 0; y < g.h; ++y) {
                // The loop runs over the whole stride, not just the width, so that the bytes set
                // to 0xAB before the call can be checked in the padding.
                for (int x = 0; x < g.s; ++x) {
                    const size_t i = static_cast<size_t>(y) * g.s + x;
                    for (int k = 0; k < 3; ++k) {
                        const uint16_t want = x < g.w ? twin[k * n + i] : planes[k * n + i];
                        ASSERT_EQ(planes[k * n + i], want) << "plane " << k << " at " << x << "," << y;
                    }
                    if (x >= g.w) {
                        ASSERT_EQ(over[i], 0xAB) << "padding untouched at " << x << "," << y;
                        ASSERT_EQ(weight[i], 0xABAB);
                        continue;
                    }
                    // The brightest of the three converted channels is the grey value. It alone
                    // selects the ramp entry and the overexposure flag, and the underexposure mask
                    // is the complement: 0 where the other is 255.
                    const uint16_t v = std::min<uint16_t>(Max3(twin[i], twin[n + i], twin[2 * n + i]), maxValue);
                    const uint8_t o = v >= threshold ? 255 : 0;
                    ASSERT_EQ(grey[i], v) << x << "," << y;
                    ASSERT_EQ(weight[i], table[v]) << x << "," << y;
                    ASSERT_EQ(over[i], o) << x << "," << y;
                    ASSERT_EQ(under[i], 255 - o) << x << "," << y;
                }
            }
            EXPECT_EQ(GetGpuClMemCount(), startCount_) << "every buffer of the stage released";
        }
    }
}

TEST_P(MaskStagesTest, WeightMaskFlushFailureWritesNothing)
{
    const Geometry g = {64, 16, 64};
    const size_t n = static_cast<size_t>(g.h) * g.s;
    auto* planes = Pool<uint16_t>(3 * n);
    auto* weight = Pool<uint16_t>(n);
    auto* grey = Pool<uint16_t>(n);
    auto* under = Pool<uint8_t>(n);
    auto* over = Pool<uint8_t>(n);
    std::fill(planes, planes + 3 * n, 16383);
    std::memset(over, 0x11, n);
    StFusionEShortParam fusion = {};
    ASSERT_EQ(InitPicWithMemU16(&fusion.rgbChRef, planes, static_cast<int>(6 * n), g.w, g.h, g.s, 3), 0);
    fusion.width = g.w;
    fusion.height = g.h;
    fusion.stride = g.s;
    fusion.bitWidth = 12;
    fusion.weightFusionMask = weight;
    fusion.grayDataRef = grey;
    fusion.maskUnderExposure = under;
    fusion.maskOverExposure = over;
    testhost::MemoryFaults faults;
    // The number is how many flushes still succeed, so the second one fails. By then the stage has
    // allocated its weight table, which is why the live blocks are counted below.
    faults.failFlushAfter = 1;
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(GetMaskFusionGPU(&fusion, 2), -994);
    EXPECT_TRUE(LogContains("FlushCache failed!"));
    // The faults stay in force until they are replaced, so they are reset before anything else
    // calls into the host memory.
    testhost::SetMemoryFaults(testhost::MemoryFaults());
    EXPECT_EQ(over[0], 0x11);
    // A conversion by 2 bits would have turned 16383 into 4095, so the old value shows that no
    // kernel touched the planes.
    EXPECT_EQ(planes[0], 16383);
    EXPECT_EQ(GetLiveBlockCount(), blocks_.size()) << "the weight table was freed";
    EXPECT_EQ(GetMaskFusionGPU(nullptr, 2), -995);
}

// ---- ghost detection ----

struct GhostScene {
    Geometry g;
    uint16_t* ref = nullptr;   // three planes, 12 bits
    uint16_t* warp = nullptr;  // three planes, 14 bits
    // The brightest channel of ref, limited to 12 bits. Grey fills it and has to be called again
    // after each change of ref, or the beta weight follows an old picture.
    uint16_t* grey = nullptr;
    uint8_t* ghost = nullptr;
    StRgbSLFParam rgbSLF = {};
    StRgbSlfFrame frame = {};
    StDreParam dre = {};
};

// The sample tuning's ghost words at ISO 100, and a noise table rising with brightness
// (256 x the deviation in 12-bit steps).
void SampleGhostWords(StRgbSLFParam* rgbSLF, StDreParam* dre)
{
    StGhostDetectParam& ghost = rgbSLF->ghostDetectParam;
    ghost.factor = 1024;
    ghost.dark_level = 192;
    ghost.c = 120;
    for (int i = 0; i < kNoiseSigmaEntries; ++i) {
        // Entry i stands for brightness 16 i. Entry 4 is brightness 64: a deviation of 2 + 0.5 x 8
        // = 6, stored as 1536. NoiseDeviation divides by 256 to get the 6 back.
        ghost.noiseSigma[i] = static_cast<uint16_t>(256.0 * (2.0 + 0.5 * std::sqrt(16.0 * i)));
    }
    dre->w[kDreDarkLevelGain].i = 1000;
    dre->w[kDreNoiseGain].i = 1250;
    dre->w[kDreCGain].i = 30;
    // Each ramp takes two neighbouring words, its start and its end as fractions of the largest
    // value. At 12 bits 0.9 and 0.99 become 3685 and 4054, so a reference at or below 3685 gets no
    // E-short weight.
    for (int wd : {kDreBetaRamp, kDreGhostWeightRamp, kDreAlphaRamp, kDreFusionWeightRamp}) {
        dre->w[wd].f = 0.9f;
        dre->w[wd + 1].f = 0.99f;
    }
    dre->w[kDreFaceGhostParam].i = 0;
}

double NoiseDeviation(const StGhostDetectParam& ghost, int v)
{
    return InterpLutU16(static_cast<uint16_t>(v), 12, ghost.noiseSigma) / 256.0;
}

class GhostTest : public MaskStagesTest {
protected:
    void Make(GhostScene* sc, const Geometry& g)
    {
        sc->g = g;
        const size_t n = static_cast<size_t>(g.h) * g.s;
        sc->ref = Pool<uint16_t>(3 * n);
        sc->warp = Pool<uint16_t>(3 * n);
        sc->grey = Pool<uint16_t>(n);
        sc->ghost = Pool<uint8_t>(n);
        std::memset(sc->ghost, 0xAB, n);
        sc->rgbSLF.bitWidth = 12;
        sc->rgbSLF.width = g.w;
        sc->rgbSLF.height = g.h;
        sc->rgbSLF.stride = g.s;
        sc->rgbSLF.ghostMap = sc->ghost;
        sc->rgbSLF.grayDataRef = sc->grey;
        for (int k = 0; k < 3; ++k) {
            // A gain of 0.5 becomes an inverse of 4096, which with the shift by 11 doubles each
            // warped sample. Tests that need different channels change single gains after Make.
            sc->rgbSLF.exposureGain.gainCurrent[k] = 0.5f;
        }
        SampleGhostWords(&sc->rgbSLF, &sc->dre);
        ASSERT_EQ(InitPicWithMemU16(&sc->frame.refPic, sc->ref, static_cast<int>(6 * n), g.w, g.h, g.s, 3), 0);
        ASSERT_EQ(InitPicWithMemU16(&sc->frame.warpPic, sc->warp, static_cast<int>(6 * n), g.w, g.h, g.s, 3), 0);
    }
    // The grey reference as the weight-mask stage leaves it.
    static void Grey(GhostScene* sc)
    {
        const size_t n = static_cast<size_t>(sc->g.h) * sc->g.s;
        for (size_t i = 0; i < n; ++i) {
            sc->grey[i] = std::min<uint16_t>(Max3(sc->ref[i], sc->ref[n + i], sc->ref[2 * n + i]), 4095);
        }
    }
    int Run(GhostScene* sc, int frameIndex = 1)
    {
        return RGBGhostDetectionEShort(&sc->rgbSLF, &sc->frame, &sc->dre, frameIndex);
    }
};

struct GhostTwin {
    std::vector<uint8_t> ghost;
    std::vector<uint16_t> warp;
};

uint32_t TwinChannelWeight(uint32_t diff, uint32_t sig, const GhostKernelScalars& s)
{
    // Take sig 100 and diff 50 with factor 4096, thrB 750 and cc 3600. thrA is 50, d is 1600, and
    // the larger threshold 750 leaves u = 850. Then p = 100 x 351 = 35100, den = 548 + 11289 =
    // 11837, and the weight is 2890000 / 11837 = 244. A diff up to 23 stays below the threshold
    // and gives 0.
    const uint32_t thrA = (sig * static_cast<uint32_t>(s.factor)) >> 13;
    const uint32_t d = std::min(diff * 32u, 32760u);
    const uint32_t thr = std::max(thrA, static_cast<uint32_t>(s.thrB));
    const uint32_t u = d > thr ? d - thr : 0u;
    const uint64_t p = static_cast<uint64_t>(sig) * ((sig * static_cast<uint32_t>(s.cc)) >> 10);
    const uint64_t uu = static_cast<uint64_t>(u) * u;
    // The first term is at least 1, so a zero sigma with no excess divides 0 by 1. For a large
    // excess the quotient approaches 4 x 64 = 256, which the limit of 255 cuts off.
    const uint64_t den = (p > 127 ? p >> 6 : 1) + (uu >> 6);
    return static_cast<uint32_t>(std::min<uint64_t>(4 * uu / den, 255));
}

GhostTwin TwinGhost(const GhostScene& sc, const std::vector<uint16_t>& warpIn)
{
    // Computes the expected map and the rescaled planes on the CPU. It has to run before
    // RGBGhostDetectionEShort, which rewrites the warped planes in place, so the caller passes a
    // copy of them.
    const Geometry& g = sc.g;
    const size_t n = static_cast<size_t>(g.h) * g.s;
    const int maxValue = 4095;
    const StDreParam& dre = sc.dre;
    std::vector<uint16_t> alphaTable(kRampLutEntries);
    std::vector<uint16_t> betaTable(kRampLutEntries);
    std::vector<uint16_t> weightTable(kGhostWeightTableEntries);
    std::vector<uint16_t> sigma(kSigmaLutEntries);
    RampLutPoints p = RampFromFractions(dre.w[kDreAlphaRamp].f, dre.w[kDreAlphaRamp + 1].f, maxValue);
    BuildRampLutU16(alphaTable.data(), &p);
    p = RampFromFractions(dre.w[kDreBetaRamp].f, dre.w[kDreBetaRamp + 1].f, maxValue);
    BuildRampLutU16(betaTable.data(), &p);
    p = RampFromFractions(dre.w[kDreGhostWeightRamp].f, dre.w[kDreGhostWeightRamp + 1].f, maxValue);
    BuildRampLutU16(weightTable.data(), &p);
    // Works on a copy so that the scene stays as it is. The three gains from the dre words must be
    // in place before the sigma table and the scalars are built, since these are derived from
    // them.
    StGhostDetectParam ghost = sc.rgbSLF.ghostDetectParam;
    ghost.darkLevelGain = dre.w[kDreDarkLevelGain].i;
    ghost.noiseGain = dre.w[kDreNoiseGain].i;
    ghost.cGain = dre.w[kDreCGain].i;
    BuildGhostSigmaLut(sigma.data(), &ghost, 12);
    const GhostKernelScalars s = GhostDetectScalars(&ghost, sc.rgbSLF.exposureGain.gainCurrent);
    GhostTwin t;
    t.ghost.assign(sc.ghost, sc.ghost + n);
    t.warp = warpIn;
    for (int y = 0; y < g.h; ++y) {
        for (int x = 0; x < g.w; ++x) {
            const size_t i = static_cast<size_t>(y) * g.s + x;
            const uint16_t r[3] = {sc.ref[i], sc.ref[n + i], sc.ref[2 * n + i]};
            // Alpha follows the brightest reference channel and beta the grey image. Both are 0 to
            // 1024, with 1024 meaning full weight for the E-short frame.
            const uint32_t alpha = alphaTable[Max3(r[0], r[1], r[2])];
            const uint32_t beta = betaTable[sc.grey[i]];
            uint32_t m = 0;
            uint32_t eMax = 0;
            uint32_t hiMax = 0;
            bool explained = true;
            for (int k = 0; k < 3; ++k) {
                // Brings the warped sample to the reference's scale with rounding. A sample of
                // 1700 at gain 0.45 has the inverse 4551 and gives (7736700 + 1024) >> 11 = 3778.
                // The product needs 64 bits because an inverse can be as large as 4294967295.
                const uint64_t scaled = (static_cast<uint64_t>(warpIn[k * n + i]) * s.invGain[k] + 1024) >> 11;
                const uint32_t e16 = static_cast<uint32_t>(std::min<uint64_t>(scaled, 65535));
                // The plane keeps the value limited only to 16 bits, so highlights above the
                // reference's range survive. The comparison below uses e, which is cut to 4095.
                t.warp[k * n + i] = static_cast<uint16_t>(e16);
                // The reference's 3 x 3 range, clamped to the image.
                uint32_t lo = 65535;
                uint32_t hi = 0;
                for (int j = std::max(y - 1, 0); j <= std::min(y + 1, g.h - 1); ++j) {
                    for (int q = std::max(x - 1, 0); q <= std::min(x + 1, g.w - 1); ++q) {
                        const uint32_t v = sc.ref[k * n + static_cast<size_t>(j) * g.s + q];
                        lo = std::min(lo, v);
                        hi = std::max(hi, v);
                    }
                }
                const uint32_t e = std::min<uint32_t>(e16, maxValue);
                // One channel outside its range is enough to make the pixel unexplained.
                explained = explained && e >= lo && e <= hi;
                eMax = std::max(eMax, e16);
                hiMax = std::max(hiMax, hi);
                // The difference is the distance to the neighbourhood's range, not to the pixel
                // itself. A value between the darkest and brightest neighbour counts as 0, which
                // tolerates small shifts at edges.
                const uint32_t diff = e < lo ? lo - e : (e > hi ? e - hi : 0u);
                // The darker of the two samples selects the sigma.
                const uint32_t sg = sigma[std::min<uint32_t>(std::min<uint32_t>(e, r[k]), 65534)];
                m = std::max(m, TwinChannelWeight(diff, sg, s));
            }
            // At an edge between 4095 and 400 an E-short value of 2500 lies inside the range, so
            // the weight comes from 4095 and is full. Taken from 2500 alone it would be 0, and the
            // pixel would read 255, keep the reference.
            const uint32_t gw = weightTable[std::min<uint32_t>(explained ? std::max(eMax, hiMax) : eMax, 65536)];
            const uint32_t wAll = (alpha * ((beta * gw + 512) >> 10) + 512) >> 10;
            // With all three weights at 1024 the map is m itself. With any of them at 0 it is 255
            // whatever m says, so 255 means the reference is kept and 0 that the E-short frame is
            // taken.
            t.ghost[i] = static_cast<uint8_t>(255 - (((255 - m) * wAll + 512) >> 10));
        }
    }
    return t;
}

TEST_P(GhostTest, GhostMapAndRewrittenPlanesMatchTheirTwin)
{
    std::mt19937 rng(11);
    for (const Geometry& g : kGeometries) {
        // The stage refuses widths that are not a multiple of 4, as RefusalsAndFailures checks, so
        // such a geometry has no map to compare.
        if (g.w % 4 != 0) {
            continue;
        }
        for (int frameIndex : {1, 2}) {
            GhostScene sc;
            Make(&sc, g);
            // Three different gains give the inverses 4096, 4551 and 3413, so a plane scaled with
            // another channel's gain would not match.
            sc.rgbSLF.exposureGain.gainCurrent[1] = 0.45f;
            sc.rgbSLF.exposureGain.gainCurrent[2] = 0.6f;
            const size_t n = static_cast<size_t>(g.h) * g.s;
            // Bright references half the time, so every weight path is taken; every fourth row
            // dark, so whole blocks go without weight.
            for (size_t i = 0; i < 3 * n; ++i) {
                const bool bright = (i % n) / g.s % 4 != 0 && Seeded(&rng, 2) == 0;
                sc.ref[i] = static_cast<uint16_t>(bright ? 3600 + Seeded(&rng, 496) : Seeded(&rng, 4096));
                sc.warp[i] = static_cast<uint16_t>(bright ? 1700 + Seeded(&rng, 700) : Seeded(&rng, 16384));
            }
            Grey(&sc);
            const std::vector<uint16_t> warpIn(sc.warp, sc.warp + 3 * n);
            const std::vector<uint16_t> refIn(sc.ref, sc.ref + 3 * n);
            // The twin and both copies are made before Run, which overwrites the warped planes and
            // the ghost map.
            const GhostTwin twin = TwinGhost(sc, warpIn);
            const auto partial = std::count_if(twin.ghost.begin(), twin.ghost.end(),
                                               [](uint8_t v) { return v > 0 && v < 255; });
            ASSERT_GT(partial, 0) << "the scene reaches the soft weights";
            ASSERT_GT(std::count(twin.ghost.begin(), twin.ghost.end(), 255), 0);
            ASSERT_EQ(Run(&sc, frameIndex), 0) << g.w;
            for (int y = 0; y < g.h; ++y) {
                for (int x = 0; x < g.w; ++x) {
                    const size_t i = static_cast<size_t>(y) * g.s + x;
                    ASSERT_EQ(sc.ghost[i], twin.ghost[i]) << g.w << " frame " << frameIndex << " at " << x << ","
                                                           << y;
                    for (int k = 0; k < 3; ++k) {
                        ASSERT_EQ(sc.warp[k * n + i], twin.warp[k * n + i]) << "plane " << k << " " << x << "," << y;
                    }
                }
                for (int x = g.w; x < g.s; ++x) {
                    const size_t i = static_cast<size_t>(y) * g.s + x;
                    // Make filled the map with 0xAB, so zeros here show that the stage clears the
                    // whole map, padding included, before it writes the image columns.
                    ASSERT_EQ(sc.ghost[i], 0) << "the cleared map's padding";
                    ASSERT_EQ(sc.warp[i], warpIn[i]) << "warped padding untouched";
                }
            }
            EXPECT_EQ(std::vector<uint16_t>(sc.ref, sc.ref + 3 * n), refIn) << "reference untouched";
            EXPECT_EQ(sc.rgbSLF.ghostDetectParam.weightAlphaRef, nullptr) << "weights freed";
            EXPECT_EQ(sc.rgbSLF.ghostDetectParam.ghostMask, sc.ghost);
            EXPECT_EQ(GetGpuClMemCount(), startCount_);
            EXPECT_EQ(GetLiveBlockCount(), blocks_.size());
        }
    }
}

TEST_P(GhostTest, AlphaAndBetaWeightsMatchTheirTwin)
{
    std::mt19937 rng(5);
    for (const Geometry& g : kGeometries) {
        GhostScene sc;
        Make(&sc, g);
        const size_t n = static_cast<size_t>(g.h) * g.s;
        for (size_t i = 0; i < 3 * n; ++i) {
            sc.ref[i] = static_cast<uint16_t>(3000 + Seeded(&rng, 1096));
        }
        Grey(&sc);
        auto* alpha = Pool<uint16_t>(n);
        auto* beta = Pool<uint16_t>(n);
        std::memset(alpha, 0xAB, 2 * n);
        std::memset(beta, 0xAB, 2 * n);
        // The two ramps differ so that swapped tables or outputs would be noticed. References from
        // 3000 to 4095 fall before, on and after both slopes.
        const RampLutPoints ap = {3500, 4000, 0, 1024};
        const RampLutPoints bp = {3300, 4050, 0, 1024};
        ASSERT_EQ(GetEShortAlphaAndBetaWeight(alpha, beta, sc.grey, sc.frame.refPic.plane, &ap, &bp, g.w, g.h, g.s,
                                              12, 1),
                  0);
        std::vector<uint16_t> at(kRampLutEntries);
        std::vector<uint16_t> bt(kRampLutEntries);
        BuildRampLutU16(at.data(), &ap);
        BuildRampLutU16(bt.data(), &bp);
        for (int y = 0; y < g.h; ++y) {
            for (int x = 0; x < g.s; ++x) {
                const size_t i = static_cast<size_t>(y) * g.s + x;
                if (x >= g.w) {
                    ASSERT_EQ(alpha[i], 0xABAB);
                    continue;
                }
                ASSERT_EQ(alpha[i], at[Max3(sc.ref[i], sc.ref[n + i], sc.ref[2 * n + i])]) << x << "," << y;
                ASSERT_EQ(beta[i], bt[sc.grey[i]]) << x << "," << y;
            }
        }
    }
}

// Synthetic pairs: the E-short frame is the reference's radiance at half the gain with the noise
// the noise table gives.
TEST_P(GhostTest, GhostPropertiesOnSyntheticPairs)
{
    const Geometry g = {256, 128, 320};
    const size_t n = static_cast<size_t>(g.h) * g.s;
    std::mt19937 rng(3);
    std::normal_distribution<double> normal(0.0, 1.0);
    GhostScene sc;
    Make(&sc, g);
    const StGhostDetectParam& ghost = sc.rgbSLF.ghostDetectParam;
    // radiance at the reference scale -> E-short 14-bit sample (gain 0.5: E = 2 W).
    auto eShortOf = [&](double radiance) {
        // The noise table ends with the 12-bit range, so brighter radiances use the deviation at
        // 4095. Halving matches the gain of 0.5: radiance 1500 becomes a sample near 750, which
        // the stage doubles again.
        const double noisy = radiance + normal(rng) * NoiseDeviation(ghost, static_cast<int>(std::min(radiance, 4095.0)));
        return static_cast<uint16_t>(std::clamp(std::lround(noisy / 2.0), 0L, 16383L));
    };

    // 1. A reference below 0.9 x maxValue keeps itself, whatever the E-short frame shows.
    for (size_t i = 0; i < 3 * n; ++i) {
        // The radiance is at most 3599, below the ramp start of 3685, so alpha and beta are 0.
        // That forces the map to 255 even where the E-short frame shows 500.
        const double radiance = 100.0 + static_cast<double>(Seeded(&rng, 3500));
        sc.ref[i] = static_cast<uint16_t>(radiance);
        sc.warp[i] = eShortOf(Seeded(&rng, 2) == 0 ? radiance : 500.0);
    }
    Grey(&sc);
    ASSERT_EQ(Run(&sc), 0);
    for (int y = 0; y < g.h; ++y) {
        for (int x = 0; x < g.w; ++x) {
            ASSERT_EQ(sc.ghost[static_cast<size_t>(y) * g.s + x], 255) << x << "," << y;
        }
    }

    // 2. A clipped reference and a consistent bright E-short frame: take the E-short frame.
    // 3. A darker square moving in the E-short frame where the reference is clipped: keep the
    //    reference there.
    const int sx0 = 80, sy0 = 40, side = 48;
    auto inSquare = [&](int x, int y) { return x >= sx0 && x < sx0 + side && y >= sy0 && y < sy0 + side; };
    // The first run left rescaled values in sc.warp, so each scene writes both frames anew before
    // it calls Grey and Run.
    for (int k = 0; k < 3; ++k) {
        for (int y = 0; y < g.h; ++y) {
            for (int x = 0; x < g.s; ++x) {
                const size_t i = k * n + static_cast<size_t>(y) * g.s + x;
                sc.ref[i] = 4095;
                sc.warp[i] = eShortOf(inSquare(x, y) ? 1500.0 : 4090.0 + 60.0 * k);
            }
        }
    }
    Grey(&sc);
    ASSERT_EQ(Run(&sc), 0);
    int outside = 0;
    int outsideZero = 0;
    int inside = 0;
    int insideHigh = 0;
    int both = 0;
    int either = 0;
    for (int y = 0; y < g.h; ++y) {
        for (int x = 0; x < g.w; ++x) {
            const uint8_t v = sc.ghost[static_cast<size_t>(y) * g.s + x];
            const bool sq = inSquare(x, y);
            (sq ? inside : outside) += 1;
            outsideZero += !sq && v == 0 ? 1 : 0;
            insideHigh += sq && v >= 200 ? 1 : 0;
            both += sq && v >= 128 ? 1 : 0;
            either += sq || v >= 128 ? 1 : 0;
        }
    }
    // Both frames are at the top of the range here, so the weights are mostly full and the small
    // differences stay under the threshold. The missing 1 percent allows for the noise.
    EXPECT_GE(outsideZero, 0.99 * outside) << "consistent clipped pixels take the E-short frame";
    // An E-short value near 1500 lies outside the reference's range of 4095 only, so its own
    // brightness sets the weight. That is below 3685 and gives 0, hence 255 in the map.
    EXPECT_EQ(insideHigh, inside) << "the darker square keeps the reference";
    // With all 2304 pixels of the square marked, the ratio stays at 0.8 or more as long as at most
    // 576 pixels outside it reach 128.
    EXPECT_GE(static_cast<double>(both) / either, 0.8) << "IoU with the square";

    // 4. An edge of the clipped reference that the E-short frame shows half a pixel over: the
    //    edge column is no ghost (a sample-by-sample comparison gives 255 there), while a
    //    darker sample inside the clipped side still is.
    const int edge = 128;
    for (int k = 0; k < 3; ++k) {
        for (int y = 0; y < g.h; ++y) {
            for (int x = 0; x < g.s; ++x) {
                const size_t i = k * n + static_cast<size_t>(y) * g.s + x;
                sc.ref[i] = x < edge ? 4095 : 400;
                // Column 127 gets 2500, between the 4095 and 400 of its neighbours in the
                // reference, as an edge half a pixel over would. Radiance 6000 on the clipped side
                // is cut to 4095 for the comparison and so agrees with the reference.
                const double radiance = x < edge - 1 ? 6000.0 : (x == edge - 1 ? 2500.0 : 400.0);
                sc.warp[i] = eShortOf(x == 40 ? 1500.0 : radiance);
            }
        }
    }
    Grey(&sc);
    ASSERT_EQ(Run(&sc), 0);
    for (int y = 0; y < g.h; ++y) {
        const uint8_t* row = sc.ghost + static_cast<size_t>(y) * g.s;
        EXPECT_EQ(row[edge - 1], 0) << "edge at row " << y;
        EXPECT_EQ(row[20], 0) << "clipped side at row " << y;
        EXPECT_EQ(row[40], 255) << "darker column at row " << y;
    }
}

TEST_P(GhostTest, RefusalsAndFailures)
{
    // A width that is not a multiple of 4: -30 from the core, -990 from the stage.
    GhostScene sc;
    Make(&sc, {4002, 8, 4032});
    Grey(&sc);
    EXPECT_EQ(Run(&sc), -990);
    EXPECT_TRUE(LogContains("invalidate input width:4002"));
    EXPECT_TRUE(LogContains("run RGBGhostDetectionChEShortCore failed!"));
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
    EXPECT_EQ(GetLiveBlockCount(), blocks_.size());

    // A failed invalidation of the ghost map: the CPU reads it next, so the stage fails.
    GhostScene ok;
    Make(&ok, {64, 16, 64});
    Grey(&ok);
    testhost::MemoryFaults faults;
    faults.failInvalidateAfter = 2;  // the two weight images go first
    testhost::SetMemoryFaults(faults);
    // The log is cleared so that the message found below must come from this run.
    ClearLog();
    EXPECT_EQ(Run(&ok), -990);
    EXPECT_TRUE(LogContains("INvalidateCache failed!"));
    testhost::SetMemoryFaults(testhost::MemoryFaults());
    EXPECT_EQ(GetGpuClMemCount(), startCount_);

    // Weight images that cannot be had: -1000, nothing left behind.
    faults = testhost::MemoryFaults();
    // The first weight image is allocated and the second fails, so the block count below shows
    // whether the first one is given back.
    faults.failMallocAfter = 1;
    testhost::SetMemoryFaults(faults);
    ClearLog();
    EXPECT_EQ(Run(&ok), -1000);
    EXPECT_TRUE(LogContains("MALLOC failed: InitRGBGhostDetectionEShort"));
    testhost::SetMemoryFaults(testhost::MemoryFaults());
    EXPECT_EQ(GetLiveBlockCount(), blocks_.size());
    EXPECT_EQ(ok.rgbSLF.ghostDetectParam.weightAlphaRef, nullptr);

    EXPECT_EQ(RGBGhostDetectionEShort(nullptr, &ok.frame, &ok.dre, 1), -995);
    // Frame indices end at kSlFrames - 1; the count itself is refused before it can be used as an
    // index.
    EXPECT_EQ(RGBGhostDetectionEShort(&ok.rgbSLF, &ok.frame, &ok.dre, kSlFrames), -995);
}

// ---- hole mask ----

TEST_P(MaskStagesTest, HoleMaskAndCountersMatchTheirTwin)
{
    std::mt19937 rng(13);
    for (const Geometry& g : kGeometries) {
        for (int frames : {2, 1}) {
            const size_t n = static_cast<size_t>(g.h) * g.s;
            auto* planes = Pool<uint16_t>(3 * n);
            auto* g0 = Pool<uint8_t>(n);
            auto* g1 = Pool<uint8_t>(n);
            auto* hole = Pool<uint8_t>(n);
            for (size_t i = 0; i < n; ++i) {
                g0[i] = static_cast<uint8_t>(Seeded(&rng, 256));
                g1[i] = static_cast<uint8_t>(Seeded(&rng, 256));
                // About a third of the mask is 0 and the rest 255, so both the overexposed and the
                // other pixels occur.
                hole[i] = Seeded(&rng, 3) == 0 ? 0 : 255;
            }
            // The stage turns the overexposure mask into the hole mask in place, so the old values
            // have to be kept for the comparison.
            const std::vector<uint8_t> before(hole, hole + n);
            StFusionEShortParam fusion = {};
            ASSERT_EQ(InitPicWithMemU16(&fusion.rgbChRef, planes, static_cast<int>(6 * n), g.w, g.h, g.s, 3), 0);
            fusion.width = g.w;
            fusion.height = g.h;
            fusion.stride = g.s;
            fusion.ghostMap[0] = g0;
            fusion.ghostMap[1] = g1;
            fusion.holeFillParam.enable = 1;
            fusion.holeFillParam.holeTh = 100;
            fusion.holeFillParam.maskHole = hole;
            ClearLog();
            ASSERT_EQ(GetMaskHoleGPU(&fusion, frames), 0) << g.w << " frames " << frames;
            uint32_t over = 0;
            uint32_t holes = 0;
            for (int y = 0; y < g.h; ++y) {
                for (int x = 0; x < g.s; ++x) {
                    const size_t i = static_cast<size_t>(y) * g.s + x;
                    if (x >= g.w) {
                        ASSERT_EQ(hole[i], before[i]) << "padding untouched";
                        continue;
                    }
                    const bool o = before[i] == 255;
                    // With two frames a pixel is a hole only if neither E-short frame can fill it.
                    // Maps of 180 and 90 give 90, below the limit of 100, so no hole; with one
                    // frame the 180 alone makes it one.
                    const int gm = frames == 2 ? std::min(g0[i], g1[i]) : g0[i];
                    const bool h = o && gm >= 100;
                    over += o ? 1 : 0;
                    holes += h ? 1 : 0;
                    ASSERT_EQ(hole[i], h ? 255 : 0) << x << "," << y;
                }
            }
            // Both counters cover image columns only. The first counts the pixels that were 255 on
            // entry, the second those that still are, so the second cannot be larger.
            EXPECT_EQ(fusion.numOverExposure, over);
            EXPECT_EQ(fusion.numHole, holes);
            EXPECT_EQ(GetGpuClMemCount(), startCount_);
        }
    }
}

TEST_P(MaskStagesTest, HoleMaskFailures)
{
    const Geometry g = {64, 16, 64};
    const size_t n = static_cast<size_t>(g.h) * g.s;
    auto* planes = Pool<uint16_t>(3 * n);
    auto* g0 = Pool<uint8_t>(n);
    auto* hole = Pool<uint8_t>(n);
    StFusionEShortParam fusion = {};
    ASSERT_EQ(InitPicWithMemU16(&fusion.rgbChRef, planes, static_cast<int>(6 * n), g.w, g.h, g.s, 3), 0);
    fusion.width = g.w;
    fusion.height = g.h;
    fusion.stride = g.s;
    fusion.ghostMap[0] = g0;
    fusion.holeFillParam.maskHole = hole;
    // A leftover count from an earlier frame: the failing call must reset it to 0 and not leave 77
    // for the caller.
    fusion.numHole = 77;
    // A ghost map that cannot be wrapped fails the stage at once: -990, counters zero, no kernel.
    OpenclHandle* handle = GetOpenclHandle();
    const auto importer = handle->createMemFromFd;
    // Taking the import function away makes the wrapping of the ghost map fail. The handle is used
    // by later calls too, so the pointer is put back straight after the call.
    handle->createMemFromFd = nullptr;
    EXPECT_EQ(GetMaskHoleGPU(&fusion, 1), -990);
    handle->createMemFromFd = importer;
    EXPECT_TRUE(LogContains("convert param->clGhostMap[0] error"));
    EXPECT_FALSE(LogContains("run GetMaskHoleGPU failed"));
    EXPECT_EQ(fusion.numHole, 0u);
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
    testhost::MemoryFaults faults;
    faults.failFlushAfter = 0;
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(GetMaskHoleGPU(&fusion, 1), -994);
    testhost::SetMemoryFaults(testhost::MemoryFaults());
    // A null parameter gives the same status as a failed flush here, unlike GetMaskFusionGPU,
    // which returns -995 for it.
    EXPECT_EQ(GetMaskHoleGPU(nullptr, 2), -994);
}

bool FileExists(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file != nullptr) {
        std::fclose(file);
    }
    return file != nullptr;
}

// The dumps without a directory of their own land in the dump directory, not the working one.
TEST_P(GhostTest, DumpsLandInTheDumpDirectory)
{
    const ScopedProperty gate("vendor.debug.orvane.openDump", "1");
    const ScopedProperty ghostDump("vendor.Kovra.EShortSlf.dumpimg", "1");
    // A fresh build tree has no dump directory yet.
    std::filesystem::create_directories(g_dumpDir);
    GhostScene sc;
    Make(&sc, {64, 16, 64});
    Grey(&sc);
    ASSERT_EQ(Run(&sc, 2), 0);
    const std::string ghostFile = "pGhostMaskAfterBrightness1111_2.dat";
    // The name is appended directly, so g_dumpDir has to end with its separator.
    EXPECT_TRUE(FileExists(g_dumpDir + ghostFile)) << g_dumpDir;
    EXPECT_FALSE(FileExists(ghostFile));

    StFusionEShortParam fusion = {};
    const size_t n = static_cast<size_t>(16) * 64;
    auto* planes = Pool<uint16_t>(3 * n);
    ASSERT_EQ(InitPicWithMemU16(&fusion.rgbChRef, planes, static_cast<int>(6 * n), 64, 16, 64, 3), 0);
    fusion.width = 64;
    fusion.height = 16;
    fusion.stride = 64;
    fusion.ghostMap[0] = sc.ghost;
    fusion.holeFillParam.maskHole = Pool<uint8_t>(n);
    ASSERT_EQ(GetMaskHoleGPU(&fusion, 1), 0);
    EXPECT_TRUE(FileExists(g_dumpDir + "dre3-7maskHole.ppm222"));
    EXPECT_FALSE(FileExists("dre3-7maskHole.ppm222"));
    // FileExists cannot tell an old file from a new one, so the dumps are removed; otherwise the
    // next run could pass on leftovers.
    std::remove((g_dumpDir + ghostFile).c_str());
    std::remove((g_dumpDir + "dre3-7maskHole.ppm222").c_str());
}

// ---- mask dilation ----

std::vector<uint8_t> TwinDilate(const uint8_t* mask, int w, int h, int s)
{
    // The small image drops incomplete blocks: 4003 x 1001 becomes 1000 x 250, and the last 3
    // columns and the last row take no part.
    const int wd = w / 4;
    const int hd = h / 4;
    std::vector<uint8_t> dn(static_cast<size_t>(wd) * hd);
    for (int y = 0; y < hd; ++y) {
        for (int x = 0; x < wd; ++x) {
            int sum = 0;
            for (int j = 0; j < 4; ++j) {
                for (int i = 0; i < 4; ++i) {
                    sum += mask[static_cast<size_t>(4 * y + j) * s + 4 * x + i];
                }
            }
            // The mean of 16 samples is rounded. A lone 255 in a block gives 263 >> 4 = 16, while
            // a lone sample of 7 or less gives 0 and disappears.
            dn[static_cast<size_t>(y) * wd + x] = static_cast<uint8_t>((sum + 8) >> 4);
        }
    }
    // Rows, then columns, coordinates clamped to the small image.
    std::vector<uint8_t> rows(dn.size());
    for (int y = 0; y < hd; ++y) {
        for (int x = 0; x < wd; ++x) {
            uint8_t m = 0;
            // Radius 10 is counted in small pixels, so the maximum reaches 10 blocks, or 40 image
            // pixels, to each side. A row pass followed by a column pass gives the same result as
            // one 21 x 21 window.
            for (int d = -10; d <= 10; ++d) {
                m = std::max(m, dn[static_cast<size_t>(y) * wd + std::clamp(x + d, 0, wd - 1)]);
            }
            rows[static_cast<size_t>(y) * wd + x] = m;
        }
    }
    // Starting from the input keeps the padding and the incomplete blocks at the right and bottom
    // as they were, since the loops below write whole 4 x 4 blocks only.
    std::vector<uint8_t> out(mask, mask + static_cast<size_t>(h) * s);
    for (int y = 0; y < hd; ++y) {
        for (int x = 0; x < wd; ++x) {
            uint8_t m = 0;
            for (int d = -10; d <= 10; ++d) {
                m = std::max(m, rows[static_cast<size_t>(std::clamp(y + d, 0, hd - 1)) * wd + x]);
            }
            for (int j = 0; j < 4; ++j) {
                for (int i = 0; i < 4; ++i) {
                    out[static_cast<size_t>(4 * y + j) * s + 4 * x + i] = m;
                }
            }
        }
    }
    return out;
}

TEST_P(MaskStagesTest, DilationChainMatchesItsTwin)
{
    const Geometry geometries[] = {{640, 480, 704}, {1004, 600, 1024}, {100, 37, 106}, {4000, 3000, 4032},
                                   {4003, 1001, 4032}};
    std::mt19937 rng(17);
    for (const Geometry& g : geometries) {
        const size_t n = static_cast<size_t>(g.h) * g.s;
        auto* mask = Pool<uint8_t>(n + g.s);  // a sentinel row after the mask
        for (size_t i = 0; i < n; ++i) {
            // Sparse blobs, so the maximum has edges to find.
            mask[i] = Seeded(&rng, 400) == 0 ? static_cast<uint8_t>(Seeded(&rng, 256)) : 0;
        }
        std::memset(mask + n, 0x5A, g.s);
        // The twin reads the mask before DilMaxGPU overwrites it.
        const std::vector<uint8_t> twin = TwinDilate(mask, g.w, g.h, g.s);
        ASSERT_EQ(DilMaxGPU(mask, g.w, g.h, g.s, 10), 0) << g.w;
        // The result is read only after the queue has been finished and the cache invalidated, in
        // that order, so that the CPU sees what the last kernel wrote.
        ASSERT_EQ(clFinish(GetOpenclHandle()->cmdQueueGPU), CL_SUCCESS);
        ASSERT_TRUE(InvalidateCache(mask));
        EXPECT_EQ(GetFusionParams()->clMaskUnderExposure.host, mask);
        // All n samples are compared, padding included, because the twin carries the input's
        // padding over unchanged.
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(mask[i], twin[i]) << g.w << " at " << i % g.s << "," << i / g.s;
        }
        for (int x = 0; x < g.s; ++x) {
            ASSERT_EQ(mask[n + x], 0x5A) << "sentinel row at " << x;
        }
        // The wrapped mask stays in the fusion parameters after the call, so it is released here
        // before the next geometry brings another mask.
        DestroyFusionParams();
        EXPECT_EQ(GetGpuClMemCount(), startCount_) << "the buffers live until the fusion's clean-up";
    }
}

TEST_P(MaskStagesTest, DilationRefusals)
{
    auto* mask = Pool<uint8_t>(64 * 64);
    const int callsBefore = testhost::Counters().mallocCalls;
    // Only radius 10 is supported, so the values on both sides of it are tried.
    for (int radius : {9, 11}) {
        ClearLog();
        EXPECT_EQ(DilMaxGPU(mask, 64, 64, 64, radius), -995);
        EXPECT_TRUE(LogContains("invalidate r:" + std::to_string(radius)));
    }
    EXPECT_EQ(DilMaxGPU(nullptr, 64, 64, 64, 10), -995);
    EXPECT_EQ(DilMaxGPU(mask, 3, 64, 64, 10), -995) << "no quarter-size pixel";
    EXPECT_EQ(DilMaxGPU(mask, 64, 64, 32, 10), -995) << "stride below the width";
    EXPECT_EQ(testhost::Counters().mallocCalls, callsBefore) << "refused before any allocation";
    testhost::MemoryFaults faults;
    // One allocation succeeds and the next fails. The checks below expect the first block to be
    // returned and no pointer to it to remain in the fusion parameters.
    faults.failMallocAfter = 1;
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(DilMaxGPU(mask, 64, 64, 64, 10), -1000);
    testhost::SetMemoryFaults(testhost::MemoryFaults());
    EXPECT_EQ(GetLiveBlockCount(), blocks_.size());
    EXPECT_EQ(GetFusionParams()->clDilMaxMaskDn0.host, nullptr);
}

// Each fixture runs once with coherent and once with non-coherent memory. In the second mode a
// missing flush or invalidation has a chance to show as wrong data.
const auto kModes = ::testing::Values(testhost::Coherence::kCoherent, testhost::Coherence::kNonCoherent);
std::string ModeName(const ::testing::TestParamInfo<testhost::Coherence>& info)
{
    return info.param == testhost::Coherence::kCoherent ? "Coherent" : "NonCoherent";
}
INSTANTIATE_TEST_SUITE_P(Memory, MaskStagesTest, kModes, ModeName);
INSTANTIATE_TEST_SUITE_P(Memory, GhostTest, kModes, ModeName);

}  // namespace
