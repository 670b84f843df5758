// The MFNR section: defaults, clamps, size-group inheritance and the brightness pair.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "config/mfnr_config.h"
#include "config_test_util.h"

namespace {

// Reads the section from XML text into a record that starts as garbage (0x5a bytes), so fields
// the reader must write cannot pass by accident.
int ReadMfnr(const std::string& body, MfnrCfgParams* mfnr)
{
    ScratchDir dir;
    CXmlConfig config;
    // EXPECT and not ASSERT: the gtest ASSERT macros return without a value, which does not
    // compile in a function returning int.
    EXPECT_TRUE(LoadPlainXml(config, dir, "<Config>" + body + "</Config>"));
    memset(mfnr, 0x5a, sizeof(*mfnr));
    return GetMfnrConfig(config, mfnr);
}

TEST(MfnrConfig, EmptyFileGivesDefaults)
{
    // The log is shared between tests, so it is cleared first; otherwise a message from an earlier
    // test could satisfy the checks below.
    ClearLog();
    MfnrCfgParams m;
    // A file without any of the sections yields 1002 instead of 0, yet the record must still be
    // filled with defaults, as the checks below show.
    EXPECT_EQ(ReadMfnr("", &m), 1002);
    EXPECT_TRUE(LogContains("skip reading group 0!"));
    EXPECT_TRUE(LogContains("skip reading xml!"));

    EXPECT_EQ(m.tc.mindist, 11);
    EXPECT_EQ(m.tc.window_width, 11);
    EXPECT_EQ(m.tc.window_height, 11);
    EXPECT_EQ(m.tc.min_eigenvalue, 3);
    EXPECT_FLOAT_EQ(m.tc.min_determinant, 0.01f);
    EXPECT_FLOAT_EQ(m.tc.min_displacement, 0.01f);
    EXPECT_EQ(m.tc.max_iterations, 30);
    EXPECT_FLOAT_EQ(m.tc.max_residue, 20.0f);
    EXPECT_FLOAT_EQ(m.tc.step_factor, 1.0f);
    EXPECT_EQ(m.tc.nPyramidLevels, 4);
    EXPECT_EQ(m.tc.subsampling, 2);
    EXPECT_EQ(m.tc.divnum_x, 16);
    EXPECT_EQ(m.tc.divnum_y, 16);
    EXPECT_EQ(m.tc.fnum_block, 3);
    EXPECT_EQ(m.tc.multipleBackPoint, 1);
    EXPECT_EQ(m.sizeParams.sizeParamCount, 0);  // reset, not incremented from garbage
    EXPECT_EQ(m.ransac.max_iters, 150);
    EXPECT_FLOAT_EQ(m.ransac.threshold, 3.0f);
    EXPECT_FLOAT_EQ(m.ransac.confidence, 0.9995f);
    EXPECT_FLOAT_EQ(m.noiseProfile.K_A, 0.00053903f);
    EXPECT_FLOAT_EQ(m.noiseProfile.K_B, 1e-9f);  // the default 0 is clamped
    EXPECT_FLOAT_EQ(m.noiseProfile.B_A, 7.8e-07f);
    EXPECT_FLOAT_EQ(m.noiseProfile.B_B, 0.00057234f);
    EXPECT_FLOAT_EQ(m.noiseProfile.gain, 0.0f);
    EXPECT_EQ(m.noiseProfile.BLC, 16);
    const int iso[8] = {100, 200, 400, 800, 1600, 2400, 3200, 6400};
    // These defaults follow 6 + 0.015 * iso: 100 gives 7.5, 800 gives 18 and 6400 gives 102.
    const float c[8] = {7.5f, 9, 12, 18, 30, 42, 54, 102};
    const float factor[8] = {1.0f, 1.1f, 1.3f, 1.7f, 2.0f, 2.0f, 2.0f, 2.0f};
    for (int k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(m.ghostParams.iso[k], iso[k]);
        EXPECT_FLOAT_EQ(m.ghostParams.factor[k], factor[k]);
        EXPECT_FLOAT_EQ(m.ghostParams.dark_level[k], k == 0 ? 1.5f : 2.0f);
        EXPECT_FLOAT_EQ(m.ghostParams.c[k], c[k]);
        EXPECT_EQ(m.exceptionHandler.iso[k], iso[k]);
        EXPECT_FLOAT_EQ(m.exceptionHandler.thresh_translate[k], 256.0f);
        EXPECT_FLOAT_EQ(m.exceptionHandler.thresh_rotate[k], 0.2f);
        EXPECT_FLOAT_EQ(m.exceptionHandler.thresh_zoom[k], 0.0001f);
        EXPECT_EQ(m.exceptionHandler.thresh_num_feature[k], 5);
        EXPECT_EQ(m.exceptionHandler.thresh_contrast[k], 20);
        EXPECT_EQ(m.smallMovement.iso[k], iso[k]);
        EXPECT_FLOAT_EQ(m.smallMovement.threshTranslate[k], 4.0f);
        EXPECT_FLOAT_EQ(m.smallMovement.threshRotate[k], 0.004f);
        EXPECT_FLOAT_EQ(m.smallMovement.threshZoom[k], 2e-06f);
    }
    // This loop runs over the array's own length, so it does not depend on the eight ISO steps
    // used above.
    for (float ratio : m.smallMovement.ratioMinimal) {
        EXPECT_EQ(ratio, 0.0f);
    }
    const int seg[6] = {50, 100, 80, 120, 10, 54};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(m.seg_params[k], seg[k]);
    }
    EXPECT_EQ(m.well_expo_long, 0.0f);
    EXPECT_EQ(m.well_expo_short, 0.0f);
    EXPECT_EQ(m.onlyLongDebug, 0);
    EXPECT_EQ(m.single_frameIndex, 0);
    EXPECT_EQ(m.bypassTripod, 1);
    EXPECT_EQ(m.brightnessNormalizeCfg.run, 1);
    EXPECT_FLOAT_EQ(m.brightnessNormalizeCfg.power, 0.45f);
    EXPECT_EQ(m.appendParams.longFusionCount, 0x5a5a5a5a);  // left for the front end
}

// One read covers three cases at once: values outside their range are clamped, lists shorter than
// eight keep the defaults for the rest, and absent elements keep theirs entirely.
TEST(MfnrConfig, PartialFileClampsAndInherits)
{
    ClearLog();
    MfnrCfgParams m;
    const std::string body =
        "<MFNR>"
        " <TC><min_eigenvalue>300</min_eigenvalue><step_factor>0.5</step_factor><divnum_x>1</divnum_x>"
        "  <max_residue>255</max_residue><multipleBackPoint>-3</multipleBackPoint>"
        "  <sizeParams><param0>720 7 8 9 0</param0><param1>1080 30</param1></sizeParams></TC>"
        " <RANSAC_PARAM><confidence>1.5</confidence></RANSAC_PARAM>"
        " <GHOST_PARAMS><iso>100 -5</iso><c>3000</c></GHOST_PARAMS>"
        " <EXCEPTION_HANDLER><thresh_translate>2000 10</thresh_translate><thresh_contrast>101 50 -1</thresh_contrast>"
        " </EXCEPTION_HANDLER>"
        " <SMALL_MOVEMENT><threshZoom>1 0.0001</threshZoom><ratioMinimal>0.5 -2</ratioMinimal></SMALL_MOVEMENT>"
        " <slf_t><well_expo_long>3</well_expo_long><onlyLongDebug>2</onlyLongDebug></slf_t>"
        " <bypassTripod>5</bypassTripod><single_frameIndex>-4</single_frameIndex>"
        " <BrightnessNormalize>2 450</BrightnessNormalize>"
        "</MFNR>"
        "<RAWNR><NOISE_PROFILE><K_A>abc</K_A><BLC>5000</BLC></NOISE_PROFILE></RAWNR>";
    EXPECT_EQ(ReadMfnr(body, &m), 0);

    // 300 is cut to 255. The other bounds here work from below: step_factor 0.5 rises to 1,
    // divnum_x 1 rises to 2 and multipleBackPoint -3 rises to 0.
    EXPECT_EQ(m.tc.min_eigenvalue, 255);
    EXPECT_FLOAT_EQ(m.tc.step_factor, 1.0f);
    EXPECT_EQ(m.tc.divnum_x, 2);
    EXPECT_EQ(m.tc.divnum_y, 16);
    EXPECT_FLOAT_EQ(m.tc.max_residue, 255.0f);  // at the high bound
    EXPECT_EQ(m.tc.multipleBackPoint, 0);

    // Group 0 as written (pyramid 0 -> 1); group 1 inherits values 2..4 of group 0 as read.
    EXPECT_EQ(m.sizeParams.sizeParamCount, 2);
    EXPECT_TRUE(LogContains("skip reading group 2!"));
    // The first number of a group is its minimum side and is stored apart from the four values
    // that follow it.
    EXPECT_EQ(m.sizeParams.sizeParamMinSide[0], 720);
    EXPECT_EQ(m.sizeParams.sizeParamMinSide[1], 1080);
    const int group0[4] = {7, 8, 9, 1};
    // Group 1 gives one value of its own, 30, which is cut to 21. The other three come from group
    // 0, including the last one, which was written as 0 and ends up as 1.
    const int group1[4] = {21, 8, 9, 1};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(m.sizeParams.sizeParamValues[0][k], group0[k]);
        EXPECT_EQ(m.sizeParams.sizeParamValues[1][k], group1[k]);
    }

    EXPECT_FLOAT_EQ(m.ransac.confidence, 1.0f);
    EXPECT_EQ(m.ransac.max_iters, 150);
    EXPECT_EQ(m.ghostParams.iso[0], 100);
    // The entry is present, so -5 is clamped to 0 and does not fall back to the default of 200.
    EXPECT_EQ(m.ghostParams.iso[1], 0);
    EXPECT_EQ(m.ghostParams.iso[2], 400);  // beyond the short list: default
    // 3000 is cut to 2047. The list has a single entry, so c[1] is the default 9.
    EXPECT_FLOAT_EQ(m.ghostParams.c[0], 2047.0f);
    EXPECT_FLOAT_EQ(m.ghostParams.c[1], 9.0f);
    EXPECT_FLOAT_EQ(m.exceptionHandler.thresh_translate[0], 1024.0f);
    EXPECT_FLOAT_EQ(m.exceptionHandler.thresh_translate[1], 10.0f);
    EXPECT_FLOAT_EQ(m.exceptionHandler.thresh_translate[2], 256.0f);
    // The range is 0 to 100: 101 is cut to 100, 50 passes and -1 becomes 0.
    EXPECT_EQ(m.exceptionHandler.thresh_contrast[0], 100);
    EXPECT_EQ(m.exceptionHandler.thresh_contrast[1], 50);
    EXPECT_EQ(m.exceptionHandler.thresh_contrast[2], 0);
    // 1 is far above the upper bound of 0.00025, while the second entry, 0.0001, lies below it and
    // is kept.
    EXPECT_FLOAT_EQ(m.smallMovement.threshZoom[0], 0.00025f);
    EXPECT_FLOAT_EQ(m.smallMovement.threshZoom[1], 0.0001f);
    EXPECT_FLOAT_EQ(m.smallMovement.ratioMinimal[1], -2.0f);  // not clamped
    EXPECT_FLOAT_EQ(m.well_expo_long, 1.0f);
    // 2 becomes 0 here; a clamp to the range 0 to 1 would have given 1. bypassTripod, in contrast,
    // turns 5 into 1.
    EXPECT_EQ(m.onlyLongDebug, 0);
    EXPECT_EQ(m.bypassTripod, 1);
    // A negative index is kept as written; this field has no lower bound at 0.
    EXPECT_EQ(m.single_frameIndex, -4);
    EXPECT_FLOAT_EQ(m.noiseProfile.K_A, 1e-9f);  // bad token stores 0, then clamped
    EXPECT_EQ(m.noiseProfile.BLC, 1023);
    // A first number of 2 gives 0, which is neither the default 1 nor the nearest valid value.
    EXPECT_EQ(m.brightnessNormalizeCfg.run, 0);
    EXPECT_FLOAT_EQ(m.brightnessNormalizeCfg.power, 0.45f);
}

TEST(MfnrConfig, BrightnessPair)
{
    struct Case {
        const char* text;
        int run;
        float power;
    };
    // The second number is in thousandths and limited to 0 to 1: -100 would be -0.1 and becomes 0,
    // 1000 is exactly 1, and 450 is 0.45. With the second number left out, power keeps its default
    // of 0.45.
    const Case cases[] = {{"1 -100", 1, 0.0f}, {"1 1000", 1, 1.0f}, {"0 450", 0, 0.45f}, {"1", 1, 0.45f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case has its own record, refilled with garbage by ReadMfnr, so no result can carry
        // over from the case before.
        MfnrCfgParams m;
        EXPECT_EQ(ReadMfnr(std::string("<MFNR><BrightnessNormalize>") + c.text + "</BrightnessNormalize></MFNR>", &m),
                  0);
        EXPECT_EQ(m.brightnessNormalizeCfg.run, c.run);
        EXPECT_FLOAT_EQ(m.brightnessNormalizeCfg.power, c.power);
    }
}

TEST(MfnrConfig, CheckClampsWindowsAndKeepsNaN)
{
    MfnrCfgParams m{};
    // The check goes over the whole record, so it starts from valid defaults; then just the fields
    // changed below can move.
    InitMfnrCfgDefaults(&m);
    struct Case {
        int in;
        int out;
    };
    // Windows must be odd and lie between 3 and 21. Even sizes go up by one (20 to 21, 2 to 3, 4
    // to 5), 30 is cut to 21, and 11 is already valid.
    for (const Case& c : {Case{20, 21}, Case{2, 3}, Case{4, 5}, Case{30, 21}, Case{11, 11}}) {
        SCOPED_TRACE(c.in);
        m.tc.window_width = c.in;
        m.tc.window_height = c.in;
        CheckMfnrCfgParams(&m);
        EXPECT_EQ(m.tc.window_width, c.out);
        EXPECT_EQ(m.tc.window_height, c.out);
    }
    m.tc.mindist = 0;
    m.tc.nPyramidLevels = 9;
    // Comparisons with NaN are false, so a clamp built on less-than and greater-than leaves it as
    // it is.
    m.tc.min_determinant = std::numeric_limits<float>::quiet_NaN();
    m.ransac.threshold = 0.01f;
    CheckMfnrCfgParams(&m);
    EXPECT_EQ(m.tc.mindist, 3);
    EXPECT_EQ(m.tc.nPyramidLevels, 8);
    // NaN is not equal to itself, so an equality check could not confirm it.
    EXPECT_TRUE(std::isnan(m.tc.min_determinant));
    EXPECT_FLOAT_EQ(m.ransac.threshold, 0.1f);
}

}  // namespace
