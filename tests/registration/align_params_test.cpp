// Alignment parameters: ISO interpolation of the limits and ghost parameters, the noise table and
// its continuity at the exposure knees, the append-parameter selection with its brackets,
// defaults, clamps and EV weight, the brightness table and its appliers, and the raw-path helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/mem_pool.h"
#include "host/host_memory.h"
#include "pool_fixture.h"
#include "registration/align_params.h"
#include "support/test_support.h"

namespace {

using reg_test::PoolTest;

// ---- ISO interpolation ----

const int kIso[8] = {100, 200, 400, 800, 1600, 3200, 6400, 12800};

// ISO values outside the table take the nearest end entry: 50 reads like 100, and 20000 like
// 12800. Between entries the blend is linear in ISO, so 1200, halfway from 800 to 1600, gives (8 +
// 16) / 2 = 12 and (10 + 5) / 2 = 7.5.
TEST(IsoInterpolation, EntriesBlendsAndEnds)
{
    // The rising entries equal ISO / 100, so the expected value inside the table can be read off
    // the ISO itself. The falling table covers a next entry that is smaller than the previous one.
    const float rising[8] = {1, 2, 4, 8, 16, 32, 64, 128};
    const float falling[8] = {80, 40, 20, 10, 5, 2.5f, 1.25f, 0.5f};
    struct Case {
        int iso;
        float rising, falling;
    } cases[] = {
        {50, 1, 80},      {100, 1, 80},         {150, 1.5f, 60},  {200, 2, 40},   {300, 3, 30},
        {400, 4, 20},     {1200, 12, 7.5f},     {12800, 128, 0.5f}, {20000, 128, 0.5f},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(InterpolateByIso(c.iso, kIso, rising), c.rising) << c.iso;
        EXPECT_FLOAT_EQ(InterpolateByIso(c.iso, kIso, falling), c.falling) << c.iso;
    }
    // An entry hit exactly gives that entry's value, bit for bit.
    for (int k = 1; k < 8; ++k) {
        EXPECT_EQ(InterpolateByIso(kIso[k], kIso, falling), falling[k]) << k;
    }
    // Integer tables blend the same way but drop the fraction. The equal pair 20, 20 is a flat
    // stretch: 600 lies between those two entries and must stay at 20.
    const int ints[8] = {10, 13, 20, 20, 30, 40, 50, 60};
    EXPECT_EQ(InterpolateByIsoInt(150, kIso, ints), 11);  // 11.5 truncated
    EXPECT_EQ(InterpolateByIsoInt(200, kIso, ints), 13);
    EXPECT_EQ(InterpolateByIsoInt(600, kIso, ints), 20);
}

TEST(IsoInterpolation, FillsTheFiveLimitsAndTheGhostParameters)
{
    ExceptionHandlerParams limits = {};
    GhostParams ghost = {};
    for (int k = 0; k < 8; ++k) {
        limits.iso[k] = ghost.iso[k] = kIso[k];
        // These tables climb by a constant step, so ISO 300, halfway between entries 1 and 2, must
        // return midpoints: translate (20 + 30) / 2 = 25, features (30 + 40) / 2 = 35, contrast (5
        // + 10) / 2 = 7.5.
        limits.thresh_translate[k] = 10.0f * (k + 1);
        limits.thresh_rotate[k] = 0.01f * (k + 1);
        limits.thresh_zoom[k] = 0.001f * (k + 1);
        limits.thresh_num_feature[k] = 20 + 10 * k;
        limits.thresh_contrast[k] = 5 * k;
        ghost.factor[k] = 1.0f + k;
        ghost.dark_level[k] = 2.0f * k;
        ghost.c[k] = 0.5f * k;
    }
    StMfnrParam mfnr = {};
    GetExceptionLimitsByIso(300, &limits, &mfnr);
    EXPECT_FLOAT_EQ(mfnr.threshTranslate, 25.0f);
    EXPECT_FLOAT_EQ(mfnr.threshRotate, 0.025f);
    EXPECT_FLOAT_EQ(mfnr.threshZoom, 0.0025f);
    EXPECT_EQ(mfnr.threshNumFeature, 35);
    EXPECT_EQ(mfnr.threshContrast, 7);  // 7.5 truncated
    float f = 0, d = 0, c = 0;
    // ISO 6400 is entry 6 itself, so nothing is blended and exact comparison is possible: 1 + 6 =
    // 7, 2 x 6 = 12 and 0.5 x 6 = 3.
    GetGhostParamsByIso(6400, &f, &d, &c, &ghost);
    EXPECT_EQ(f, 7.0f);
    EXPECT_EQ(d, 12.0f);
    EXPECT_EQ(c, 3.0f);
    MfnrGhostAppendParams block = {};
    // The block holds fixed-point integers with a different scale per word: 1.2 x 1024, 0.51 x 128
    // and -0.3 x 16, with the fraction dropped.
    StoreGhostAppendParams(1.2f, 0.51f, -0.3f, &block);
    EXPECT_EQ(block.ghostFactor, 1228);  // 1228.8
    EXPECT_EQ(block.ghostDark, 65);      // 65.28
    EXPECT_EQ(block.ghostC, -4);         // -4.8 toward zero
    // Scaled values beyond the signed 16-bit range must saturate; a plain narrowing would wrap to
    // an unrelated number, possibly of the other sign.
    StoreGhostAppendParams(1e6f, -1e6f, 0.0f, &block);
    EXPECT_EQ(block.ghostFactor, 32767);
    EXPECT_EQ(block.ghostDark, -32768);
}

// ---- noise table ----

NoiseProfile Profile()
{
    // The first two members give the slope per code value as a line in ISO, and the next two give
    // the offset, as the reference formula in the next test spells out. The last is the black
    // level, 16, where shaping starts.
    return NoiseProfile{2.0e-4f, 0.3f, 1.0e-7f, 2.0e-3f, 0.07476806640625f, 16};
}

TEST(NoiseLut, FollowsTheProfileAndTheKnee)
{
    const NoiseProfile p = Profile();
    std::vector<float> t(256);
    CalcNoiseLut(800, 100, &p, 10, t.data());
    const double x = 800.0, k = 2.0e-4 * x + 0.3, b = (1.0e-7 * x + 2.0e-3) * x;
    // At exposure 100 the knee is about 37.35 and m about 0.897. Entries up to 16 are scaled by m,
    // the factor climbs linearly to 1 at the knee, and later entries are unscaled. Entry 30 gets
    // 0.897 + 0.103 x 14 / 21.35, about 0.965. Indices 36 and 37 are therefore still on the ramp.
    const double knee = 0.0764705882 * 100 + 29.7058823, m = -0.00147058826 * 100 + 1.04411769;
    for (int i : {0, 10, 16, 17, 30, 36, 37, 100, 255}) {
        // The floor at zero matters for dark entries: at ISO 800 the offset b is 1.664 and k is
        // 0.46, so entry 0 would need the root of a negative number (1.664 - 7.36).
        const double base = std::sqrt(std::max(0.0, 0.07476806640625 * (b + (i - 16) * k))) * 4.0;
        const double factor = i <= 16 ? m : (i < knee ? m + (1 - m) * (i - 16) / (knee - 16) : 1.0);
        // The tolerance grows with the entry but keeps an absolute part, because entries 0 and 10
        // are expected to be zero and a purely relative bound would demand an exact match there.
        EXPECT_NEAR(t[i], base * factor, 1e-4 * (1.0 + base)) << i;
    }
    // Above ISO 4000 the profile stays at 4000.
    std::vector<float> at4000(256), above(256);
    CalcNoiseLut(4000, 100, &p, 10, at4000.data());
    CalcNoiseLut(25600, 100, &p, 10, above.data());
    EXPECT_EQ(at4000, above);
}

TEST(NoiseLut, ContinuousAtThirtyAndTwoHundredMilliseconds)
{
    const NoiseProfile p = Profile();
    auto table = [&](int expo) {
        std::vector<float> t(256);
        CalcNoiseLut(1600, expo, &p, 10, t.data());
        return t;
    };
    const std::vector<float> t29 = table(29), t30 = table(30), t31 = table(31);
    const std::vector<float> t199 = table(199), t200 = table(200), t250 = table(250);
    // Exposure is held at 30 below and at 200 above, so these tables match exactly. At 30 the
    // formulas give knee 32 and m = 1, which means no shaping; at 200 they give knee 45 and m =
    // 0.75, the strongest shaping.
    EXPECT_EQ(t29, t30);
    EXPECT_EQ(t200, t250);
    for (int i = 0; i < 256; ++i) {
        // One millisecond moves the knee by 0.076 and m by 0.0015: a change of well below 1 %.
        EXPECT_NEAR(t31[i], t30[i], 0.005f * t30[i]) << i;
        // The bound is relative, so an entry that is zero at the end point must be exactly zero
        // one millisecond away too.
        EXPECT_NEAR(t199[i], t200[i], 0.005f * t200[i]) << i;
    }
    // Between the ends the shaping lowers the dark entries.
    EXPECT_LT(table(115)[20], t30[20]);
    // Entry 20 lies below the knee at both exposures. At 115, m is 0.875 and the knee 38.5, giving
    // a factor of about 0.897; at 200 the factor is about 0.784, so the entry keeps falling as
    // exposure grows.
    EXPECT_GT(table(115)[20], t200[20]);
}

// ---- append parameters ----

DreLongFusionBlock Table(int count)
{
    DreLongFusionBlock t = {};
    // The count is stored unchecked, while 13 rows are filled regardless. Tests can thus claim too
    // many, too few or negative rows and see how the selection copes.
    t.longFusionCount = count;
    t.longFusionLevel[0] = 100;  // T1
    t.longFusionLevel[1] = 50;   // T2
    t.longFusionLevel[2] = 20;   // T3
    t.longFusionLevel[3] = 400;  // ISO of rows 0 to 3
    for (int j = 4; j < 13; ++j) {
        t.longFusionLevel[j] = 400 + 400 * (j - 3);  // 800, 1200, ...
    }
    for (int r = 0; r < 13; ++r) {
        for (int v = 0; v < 24; ++v) {
            // Each value encodes its origin, so a result names its source: 305 is row 3, column 5,
            // and 355 is halfway between rows 3 and 4.
            t.longFusion[r][v] = 100 * r + v;
        }
    }
    return t;
}

// The returned weight belongs to the lower row: w = (upper time - exposure) / (upper time - lower
// time). For 30 between T2 = 50 and T3 = 20 that is 20 / 30. An exposure equal to T2 or T3 closes
// the earlier bracket with w = 1. Below T3 the bracket runs down to T3 / 4 = 5, so 10 gives (20 -
// 10) / 15.
TEST(AppendParams, BracketsByExposureTimeWithoutDividingByZero)
{
    DreLongFusionBlock t = Table(13);
    struct Case {
        int expo;
        int upper, lower;
        float w;
    } cases[] = {{100, 0, 1, 0.0f}, {75, 0, 1, 0.5f}, {50, 0, 1, 1.0f}, {30, 1, 2, 2.0f / 3.0f},
                 {20, 1, 2, 1.0f},  {10, 2, 3, 2.0f / 3.0f}, {5, 2, 3, 1.0f}};
    for (const Case& c : cases) {
        int upper = -1, lower = -1;
        EXPECT_FLOAT_EQ(GetAppendParamsBracket(&t, c.expo, &upper, &lower), c.w) << c.expo;
        EXPECT_EQ(upper, c.upper) << c.expo;
        EXPECT_EQ(lower, c.lower) << c.expo;
    }
    int upper, lower;
    // A bracket of zero width has no usable quotient; the result must be 0, which leaves the whole
    // weight on the upper row.
    t.longFusionLevel[0] = t.longFusionLevel[1] = 50;  // T1 = T2
    EXPECT_EQ(GetAppendParamsBracket(&t, 60, &upper, &lower), 0.0f);
    // The exposure has to be negative here, since the last bracket is entered only below T3, which
    // is now 0.
    t.longFusionLevel[2] = 0;  // T3 / 4 - T3 = 0
    EXPECT_EQ(GetAppendParamsBracket(&t, -3, &upper, &lower), 0.0f);
    EXPECT_EQ(upper, 2);
}

TEST(AppendParams, InterpolationKeepsTheSwitchValuesAndRoundsTheLast)
{
    MfnrAppendRow a, b;
    for (int v = 0; v < 24; ++v) {
        a.value[v] = 100;
        b.value[v] = 201;
    }
    MfnrAppendRow r = a;
    // The weight applies to the first row, which is also overwritten with the result. The sum
    // 175.75 truncates to 175, while entry 23 adds 0.5 first and reaches 176. Entries 0, 3 and 15
    // to 17 are not blended and keep the first row's value.
    InterpMfnrAppendParams(&r, &b, 0.25f);  // 25 + 150.75
    for (int v = 0; v < 24; ++v) {
        const bool kept = v == 0 || v == 3 || (v >= 15 && v <= 17);
        EXPECT_EQ(r.value[v], kept ? 100 : (v == 23 ? 176 : 175)) << v;
    }
    r = a;
    InterpMfnrAppendParams(&r, &b, 7.0f);  // clamped to 1
    EXPECT_EQ(r.value[1], 100);
    r = a;
    InterpMfnrAppendParams(&r, &b, -1.0f);  // clamped to 0
    EXPECT_EQ(r.value[1], 201);
    // With w = 0 the rounding term gives 201.5, which still truncates to 201, so rounding does not
    // disturb an unblended value.
    EXPECT_EQ(r.value[23], 201);
}

TEST(AppendParams, SelectionByIsoAndExposureTime)
{
    // Exposure time chooses among rows 0 to 3 only at the ISO in level 3. At other ISOs two
    // neighbouring rows are blended by ISO, with the higher-ISO row passed first, so unblended
    // entries come from that row.
    const DreLongFusionBlock t = Table(13);
    MfnrAppendRow r;
    // The rows-0-to-3 ISO: rows 1 (lower, w 0.5) and 0.
    GetMfnrAppendParams(&t, 400, 75, &r);
    EXPECT_EQ(r.value[1], 51);    // 101 x 0.5 + 1 x 0.5
    EXPECT_EQ(r.value[3], 103);   // the lower row's own
    EXPECT_EQ(r.value[23], 73);   // 123 x 0.5 + 23 x 0.5 + 0.5, truncated
    // Below that ISO: row 3; above: rows 4.. by ISO, the last beyond them.
    GetMfnrAppendParams(&t, 100, 75, &r);
    EXPECT_EQ(r.value[5], 305);
    GetMfnrAppendParams(&t, 600, 75, &r);  // between row 3 (400) and row 4 (800), w 0.5
    EXPECT_EQ(r.value[5], 355);
    EXPECT_EQ(r.value[0], 400);   // row 4's own
    GetMfnrAppendParams(&t, 800, 75, &r);  // first further ISO greater is row 5 (1200), w 0
    EXPECT_EQ(r.value[5], 405);
    GetMfnrAppendParams(&t, 99999, 75, &r);
    EXPECT_EQ(r.value[5], 1205);
    // A row count beyond the table reads only its 13 rows.
    const DreLongFusionBlock big = Table(50);
    GetMfnrAppendParams(&big, 99999, 75, &r);
    EXPECT_EQ(r.value[5], 1205);
    // Fewer than four rows: row 2 for three, else zeros.
    const DreLongFusionBlock three = Table(3);
    GetMfnrAppendParams(&three, 800, 75, &r);
    EXPECT_EQ(r.value[7], 207);
    const DreLongFusionBlock two = Table(2);
    // The row still holds row 2 from the previous call, so the zeros show that the output is
    // written and not merely left alone.
    GetMfnrAppendParams(&two, 800, 75, &r);
    for (int v = 0; v < 24; ++v) {
        EXPECT_EQ(r.value[v], 0) << v;
    }
}

TEST(AppendParams, CountTwoOffTheFirstIsoGivesClampedZeros)
{
    const DreLongFusionBlock two = Table(2);
    MfnrGhostAppendParams ghost = {};
    MfnrLongFusionParams fusion = {};
    // A marker value: the selection fills this struct but must leave this word as it found it.
    fusion.wellExpoLong = 3.5f;
    SelectMfnrAppendParams(&two, 800, 75, 0, 2000, &ghost, &fusion);
    // R5 and R22 rise to 1, R12 to 1; e = f = 0, so any EV difference weighs 256.
    const int expected[11] = {0, 0, 0, 0, 1, 1, 1, 0, 0, 256, 1};
    for (int k = 0; k < 11; ++k) {
        EXPECT_EQ(ghost.appendValues[k], expected[k]) << k;
    }
    EXPECT_EQ(fusion.runLongFusion, 0);
    EXPECT_EQ(fusion.rowFlags15to17[0], 0);
    EXPECT_EQ(fusion.wellExpoLong, 3.5f) << "words of other writers stay";
}

TEST(AppendParams, DefaultsWithoutRows)
{
    for (int count : {0, -1}) {
        // The log is emptied in each pass; otherwise the message from count 0 would satisfy the
        // check for count -1.
        ClearLog();
        const DreLongFusionBlock t = Table(count);
        MfnrGhostAppendParams ghost = {};
        MfnrLongFusionParams fusion = {};
        SelectMfnrAppendParams(&t, 400, 75, 1000, 1000, &ghost, &fusion);
        EXPECT_TRUE(LogContains("[HDR+] mfnr append_params use default params"));
        // Both EV values are 1000, so their difference is 0 and within word 7 (500); the weight in
        // word 9 therefore equals word 6, 20.
        const int expected[11] = {0, 255, 4, 256, 5, 256, 20, 500, 1, 20, 2};
        for (int k = 0; k < 11; ++k) {
            EXPECT_EQ(ghost.appendValues[k], expected[k]) << k;
        }
        // Fusion stays off even though the remaining fusion words receive non-zero defaults.
        EXPECT_EQ(fusion.runLongFusion, 0);
        EXPECT_EQ(std::vector<int>(fusion.rowValues7to10, fusion.rowValues7to10 + 4),
                  (std::vector<int>{1, 0, 1024, 10}));
        EXPECT_EQ(fusion.rowValue11, 256);
        EXPECT_EQ(std::vector<int>(fusion.rowFlags15to17, fusion.rowFlags15to17 + 3), (std::vector<int>{1, 1, 1}));
        EXPECT_EQ(std::vector<int>(fusion.rowValues18to21, fusion.rowValues18to21 + 4),
                  (std::vector<int>{1024, 0, 1024, 30}));
        EXPECT_EQ(fusion.rowValue23, 100);
    }
}

TEST(AppendParams, ClampsFlagsAndWhereTheValuesLand)
{
    MfnrAppendRow r;
    // The inputs probe the limits of the row. Entries 5, 6 and 12 have a floor of 1, so 0 becomes
    // 1. Entries 15 to 17 are flags, where any non-zero value counts as set: 7 and -9 both become
    // 1.
    const int raw[24] = {1, 5000, -3, 9, -1, 0, 0, 2000, -5, 1024, 1025, 3000, 0, 2500, -2, 7, 0, -9, 1500, -1, 3, 1025, 10, -4};
    std::memcpy(r.value, raw, sizeof(raw));
    ClampMfnrAppendParams(&r);
    const int clamped[24] = {1, 4096, 0, 4, 0, 1, 1, 1024, 0, 1024, 1024, 1024, 1, 2000, 0, 1, 0, 1, 1024, 0, 3, 1024, 9, 0};
    for (int v = 0; v < 24; ++v) {
        EXPECT_EQ(r.value[v], clamped[v]) << v;
    }
    MfnrGhostAppendParams ghost = {};
    MfnrLongFusionParams fusion = {};
    StoreMfnrAppendParams(&r, 77, &ghost, &fusion);
    // The eleven words are row entries 1 to 6, then 12 to 14, then the weight passed in (77), then
    // entry 22. Entry 0 goes to runLongFusion instead.
    const int expected[11] = {4096, 0, 4, 0, 1, 1, 1, 2000, 0, 77, 9};
    for (int k = 0; k < 11; ++k) {
        EXPECT_EQ(ghost.appendValues[k], expected[k]) << k;
    }
    EXPECT_EQ(fusion.runLongFusion, 1);
    EXPECT_EQ(fusion.rowValues7to10[0], 1024);
    EXPECT_EQ(fusion.rowValue11, 1024);
    EXPECT_EQ(fusion.rowValues18to21[2], 3);
    EXPECT_EQ(fusion.rowValue23, 0);
}

// With d = |ev0 - ev1|, the weight is g up to f, 256 from e on, and a straight line between. The
// line may also fall: g = 512 comes down to 256, passing 384 halfway.
TEST(AppendParams, EvDifferenceWeight)
{
    MfnrAppendRow r = {};
    auto weight = [&](int g, int f, int e, int ev0, int ev1) {
        r.value[12] = g;
        r.value[13] = f;
        r.value[14] = e;
        return GetEvDiffWeight(ev0, ev1, &r);
    };
    EXPECT_EQ(weight(20, 500, 1500, 0, 400), 20);     // d <= f
    EXPECT_EQ(weight(20, 500, 1500, 0, -500), 20);
    EXPECT_EQ(weight(20, 500, 1500, 2000, 0), 256);   // d >= e
    EXPECT_EQ(weight(20, 500, 1500, 1000, 0), 138);   // 236 x 500 / 1000 + 20
    EXPECT_EQ(weight(512, 500, 1500, 0, 1000), 384);  // 256 x 500 / 1000 + 256
    // With g = 256 both ends of the line agree, so every step in between must return exactly 256,
    // with no loss from integer division.
    for (int d = 501; d < 1500; d += 97) {
        EXPECT_EQ(weight(256, 500, 1500, d, 0), 256) << d;
    }
}

// ---- brightness normalisation ----

using Brightness = PoolTest;

BrightnessNormalizeParams Record(int run, float power)
{
    BrightnessNormalizeParams bn = {};
    bn.paramsCFG.run = run;
    bn.paramsCFG.power = power;
    return bn;
}

TEST_F(Brightness, TableFollowsThePowerCurveAboveTheBlackLevel)
{
    BrightnessNormalizeParams bn = Record(1, 0.45f);
    // The black level uses the low 16 bits, so 64 | 0x10000 counts as 64. The last argument is an
    // EV in thousandths: refGain is 2^(-1000 / 1000) = 0.5, and -2000 below gives 4.
    ASSERT_EQ(InitBrightnessNormalize(&bn, 10, 64 | 0x10000, 1000), 0);
    ASSERT_NE(bn.lut, nullptr);
    EXPECT_EQ(bn.maxValue, 1023);
    EXPECT_EQ(bn.blackLevel, 64);
    EXPECT_FLOAT_EQ(bn.refGain, 0.5f);
    for (int i = 0; i < 1024; ++i) {
        // The curve spans 1023 - 64 = 959 codes. Entry 543 gives 255 x (479 / 959)^0.45 + 0.5,
        // about 187.08, hence 187. One step of difference is tolerated, but the two ends are
        // checked exactly afterwards.
        const double expected = i < 64 ? 0.0 : std::floor(255.0 * std::pow((i - 64) / 959.0, 0.45) + 0.5);
        ASSERT_NEAR(bn.lut[i], expected, 1.0) << i;
    }
    EXPECT_EQ(bn.lut[1023], 255);
    EXPECT_EQ(bn.lut[64], 0);
    // A second table replaces the first.
    ASSERT_EQ(InitBrightnessNormalize(&bn, 12, 0, -2000), 0);
    EXPECT_EQ(bn.maxValue, 4095);
    EXPECT_FLOAT_EQ(bn.refGain, 4.0f);
    // The table belongs to the caller once initialisation succeeds, so every test that builds one
    // releases it.
    FreeWithTag(bn.lut, "test");
}

TEST_F(Brightness, PowerZeroAndBlackLevelsAtTheTop)
{
    // Power 0 turns the curve into a step, because 0^0 counts as 1 and the black-level entry
    // itself is already 255. A black level at or above 1023 leaves no range to divide by, and the
    // whole table must be zero whatever the power.
    struct Case {
        float power;
        int black;
        int firstBright;  // entries from here up are 255, below 0; -1: all zero
    } cases[] = {{0.0f, 100, 100}, {0.0f, 0, 0}, {0.45f, 1023, -1}, {0.0f, 1023, -1}, {0.45f, 2000, -1}};
    for (const Case& c : cases) {
        BrightnessNormalizeParams bn = Record(1, c.power);
        ASSERT_EQ(InitBrightnessNormalize(&bn, 10, c.black, 0), 0);
        for (int i = 0; i < 1024; ++i) {
            const int expected = c.firstBright >= 0 && i >= c.firstBright ? 255 : 0;
            ASSERT_EQ(bn.lut[i], expected) << "power " << c.power << " black " << c.black << " entry " << i;
        }
        FreeWithTag(bn.lut, "test");
    }
}

TEST_F(Brightness, SwitchedOffRefusedAndPoolFailures)
{
    BrightnessNormalizeParams bn = Record(0, 0.45f);
    EXPECT_EQ(InitBrightnessNormalize(&bn, 10, 0, 0), 0);
    EXPECT_EQ(bn.lut, nullptr);
    EXPECT_EQ(bn.maxValue, 0);
    bn.paramsCFG.run = 1;
    EXPECT_EQ(InitBrightnessNormalize(&bn, 31, 0, 0), -995);
    EXPECT_EQ(InitBrightnessNormalize(&bn, 0, 0, 0), -995);
    EXPECT_EQ(InitBrightnessNormalize(nullptr, 10, 0, 0), -995);
    testhost::MemoryFaults faults;
    // Zero means that the very first allocation fails. The faults are reset before the checks so
    // that they do not reach later allocations.
    faults.failMallocAfter = 0;
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(InitBrightnessNormalize(&bn, 10, 0, 0), -1000);
    testhost::SetMemoryFaults(testhost::MemoryFaults());
    EXPECT_EQ(bn.lut, nullptr);
    EXPECT_TRUE(LogContains("malloc memory error!"));
}

TEST_F(Brightness, AppliersIndexTheTableWithinItsSize)
{
    BrightnessNormalizeParams bn = Record(1, 0.45f);
    ASSERT_EQ(InitBrightnessNormalize(&bn, 10, 32, 0), 0);
    const int w = 7, h = 3, stride = 9;
    std::vector<uint16_t> src(stride * h, 0);
    std::mt19937 rng(9);
    // Values run to 1199, past the last table index 1023, so the clamp is exercised by ordinary
    // pixels as well as by the 65535 below. The fixed seed keeps the data repeatable.
    for (uint16_t& v : src) {
        v = static_cast<uint16_t>(rng() % 1200);
    }
    src[0] = 65535;  // far above the table
    src[1] = 1023;
    std::vector<unsigned char> dst(stride * h, 0xEE);
    ASSERT_EQ(ApplyBrightnessLut(src.data(), dst.data(), w, h, stride, &bn), 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < stride; ++x) {
            const uint16_t v = src[y * stride + x];
            const int expected = x < w ? bn.lut[std::min<int>(v, 1023)] : 0xEE;
            // Columns 7 and 8 are stride padding and must keep the 0xEE fill.
            ASSERT_EQ(dst[y * stride + x], expected) << x << "," << y;
        }
    }

    bn.frameGain = 1.37f;
    ASSERT_EQ(RunGamma(src.data(), dst.data(), w, h, stride, &bn, 10), 0);
    // The gain is applied in 10-bit fixed point: 1.37 becomes 1402. Pixel 532 has 500 above black,
    // and (500 x 1402 + 512) >> 10 is 685, plus 32 gives index 717. Pixels at or below black stay
    // at index 32.
    const uint32_t g = static_cast<uint32_t>(1.37f * 1024.0f);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint32_t v = src[y * stride + x];
            const uint32_t above = v > 32 ? v - 32 : 0;
            const uint32_t e = ((above * g + 512) >> 10) + 32;
            ASSERT_EQ(dst[y * stride + x], bn.lut[std::min<uint32_t>(e, 1023)]) << x << "," << y;
        }
    }
    EXPECT_EQ(RunGamma(src.data(), dst.data(), 0, h, stride, &bn, 10), 0);
    // This record was never initialised, so its table pointer is null, and both appliers must
    // refuse it.
    BrightnessNormalizeParams empty = Record(1, 0.45f);
    EXPECT_EQ(RunGamma(src.data(), dst.data(), w, h, stride, &empty, 10), -995);
    EXPECT_EQ(ApplyBrightnessLut(src.data(), dst.data(), w, h, stride, &empty), -995);
    FreeWithTag(bn.lut, "test");
}

TEST(BrightnessGains, GuardTheirDivisors)
{
    EXPECT_FLOAT_EQ(CalcBrightnessRefRatio(800, 20), 40.0f);
    EXPECT_EQ(CalcBrightnessRefRatio(800, 0), 0.0f);
    BrightnessNormalizeParams bn = {};
    bn.refGain = 0.5f;
    bn.refRatio = 40.0f;
    EXPECT_FLOAT_EQ(CalcBrightnessFrameGain(&bn, 400, 40), 2.0f);  // 0.5 x 40 x 40 / 400
    // A zero divisor or a zero ratio falls back to refGain unchanged. The two functions fit
    // together: the ratio of 0 returned for a zero divisor is the value that makes the frame gain
    // ignore the ratio.
    EXPECT_EQ(CalcBrightnessFrameGain(&bn, 0, 40), 0.5f);
    bn.refRatio = 0.0f;
    EXPECT_EQ(CalcBrightnessFrameGain(&bn, 400, 40), 0.5f);
}

// ---- raw-path helpers ----

TEST(RawHelpers, GreenHalfByPattern)
{
    // 4 x 2 Bayer image, stride 5: row 0 = 10 24 30 40, row 1 = 52 60 70 89.
    const std::vector<uint16_t> src = {10, 24, 30, 40, 0, 52, 60, 70, 89, 0};
    struct Case {
        int pattern;
        uint16_t out[2];
    } cases[] = {
        {0, {35, 59}},  // (0, 0)-(1, 1): (10 + 60) >> 1, (30 + 89) >> 1
        {3, {35, 59}},
        {1, {38, 55}},  // (0, 1)-(1, 0): (24 + 52) >> 1, (40 + 70) >> 1
        {2, {38, 55}},
    };
    for (const Case& c : cases) {
        std::vector<uint16_t> dst(3, 0xFFFF);
        // Height comes before width, followed by the source and destination strides. Each 2 x 2
        // cell yields one average of a diagonal pair, rounded down: (30 + 89) >> 1 = 59.
        ASSERT_EQ(ExtractBayerGreenHalf(dst.data(), src.data(), c.pattern, 2, 4, 5, 3), 0);
        EXPECT_EQ(dst[0], c.out[0]) << c.pattern;
        EXPECT_EQ(dst[1], c.out[1]) << c.pattern;
        EXPECT_EQ(dst[2], 0xFFFF) << "one output per cell";
    }
    std::vector<uint16_t> dst(2);
    EXPECT_EQ(ExtractBayerGreenHalf(dst.data(), src.data(), 5, 2, 4, 5, 2), -995);
}

TEST(RawHelpers, ContrastMeanAndRotation)
{
    ClearLog();
    // A loss equal to the limit passes, since 10 % is not above 10; 11 % is reported as blur. A
    // frame with more contrast than the reference passes even with a limit of 0.
    EXPECT_EQ(CheckContrast(90, 100, 10, 3), 0);
    EXPECT_EQ(CheckContrast(89, 100, 10, 3), 1003);
    EXPECT_TRUE(LogContains("the frame index 3 is blur,diff_percent is 11 !"));
    EXPECT_EQ(CheckContrast(200, 100, 0, 3), 0);
    EXPECT_EQ(CheckContrast(0, 0, 99, 4), 1003);  // reference taken as 1: 100 %

    const unsigned char img[2 * 3] = {1, 2, 9, 4, 4, 9};
    // Half the pixel count is added before dividing, so 11 / 4 rounds to 3 instead of truncating
    // to 2. The 9s sit in the padding column and must not count.
    EXPECT_EQ(MeanValueU8(img, 3, 2, 2), 3);  // (11 + 2) / 4
    EXPECT_EQ(MeanValueU8(img, 3, 0, 2), 0);
}

class Rotation : public PoolTest {};

TEST_F(Rotation, QuarterTurnsHalfTurnAndCopy)
{
    // 3 x 3 with stride 4: rows 1 2 3 / 4 5 6 / 7 8 9.
    const std::vector<unsigned char> src = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9};
    struct Case {
        int angle;
        std::vector<unsigned char> out;
    } cases[] = {
        {90, {7, 4, 1, 0, 8, 5, 2, 0, 9, 6, 3}},
        {180, {9, 8, 7, 0, 6, 5, 4, 0, 3, 2, 1}},
        {270, {3, 6, 9, 0, 2, 5, 8, 0, 1, 4, 7}},
        {0, {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9}},
        {45, {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9}},
    };
    for (const Case& c : cases) {
        // The last row carries no padding, so the buffers end at the ninth pixel and a full stride
        // x height access would run past them. Angles other than the three turns, such as 45, copy
        // the image.
        std::vector<unsigned char> dst(src.size(), 0);
        ASSERT_EQ(ImgRotation(src.data(), dst.data(), 3, 4, c.angle), 0);
        EXPECT_EQ(dst, c.out) << c.angle;
        std::vector<unsigned char> inPlace = src;
        ASSERT_EQ(ImgRotation(inPlace.data(), inPlace.data(), 3, 4, c.angle), 0);
        EXPECT_EQ(inPlace, c.out) << c.angle << " in place";
    }
    testhost::MemoryFaults faults;
    faults.failMallocAfter = 0;
    testhost::SetMemoryFaults(faults);
    std::vector<unsigned char> dst(src.size());
    // The quarter turn needs a work buffer, so a failed allocation must surface as an error code.
    EXPECT_EQ(ImgRotation(src.data(), dst.data(), 3, 4, 90), -1000);
    testhost::SetMemoryFaults(testhost::MemoryFaults());
}

}  // namespace
