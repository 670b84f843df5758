// The gamma reader and the readers of sections the loader does not call.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "config/gamma_config.h"
#include "config/unloaded_sections.h"
#include "config_test_util.h"

namespace {

// Each test writes its own sections to a scratch file through Load, hands the parsed config to a
// reader and checks the record that comes back. Records are often prefilled with a pattern or with
// values unlike the defaults, so a field the reader skipped shows up. In these tests 1002 comes
// with a record completed from defaults, and a negative code is a refusal.
class SectionTest : public testing::Test {
protected:
    void Load(const std::string& body)
    {
        // Log checks made after this call then see only messages from this load onwards.
        ClearLog();
        // The body goes inside the root element, so its sections answer to paths that start with
        // "/Config/". A failed ASSERT leaves only Load; the calling test still runs on.
        ASSERT_TRUE(LoadPlainXml(config, dir, "<Config>" + body + "</Config>"));
    }
    ScratchDir dir;
    CXmlConfig config;
};

TEST_F(SectionTest, GammaClampsAndBuiltInCurve)
{
    Load("");
    GammaCfgParams gamma;
    // The 0x5a bytes match none of the expected values, so the built-in mode and curve must have
    // been written by the reader.
    memset(&gamma, 0x5a, sizeof(gamma));
    EXPECT_EQ(GetGammaConfig(config, &gamma), 1002);
    EXPECT_TRUE(LogContains("Fail to get gamma params!"));
    EXPECT_EQ(gamma.vivid_gamma_mode, 1);
    // The curve rises by 16 per point, 0 to 1008 over the first 64. The last point would be 16 *
    // 64 = 1024 and is held at 1023, the same ceiling that list values get below.
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(gamma.params[i], 16 * i);
    }
    EXPECT_EQ(gamma.params[64], 1023);

    struct Case {
        const char* mode;
        int expected;
    };
    // The mode is limited to 0..2: 5 comes back as 2, -1 as 0, and 2 passes unchanged.
    for (const Case& c : {Case{"5", 2}, Case{"-1", 0}, Case{"2", 2}}) {
        SCOPED_TRACE(c.mode);
        // CXmlConfig refuses a path it has just loaded, so each case gets a fresh object and
        // directory.
        CXmlConfig file;
        ScratchDir other;
        ASSERT_TRUE(LoadPlainXml(file, other,
                                 std::string("<Config><GAMMA><vivid_gamma_mode>") + c.mode +
                                     "</vivid_gamma_mode><params>5 -3 2000</params></GAMMA></Config>"));
        EXPECT_EQ(GetGammaConfig(file, &gamma), 0);
        EXPECT_EQ(gamma.vivid_gamma_mode, c.expected);
        // List values are limited to 0..1023, so "5 -3 2000" is stored as 5, 0, 1023.
        EXPECT_EQ(gamma.params[0], 5);
        EXPECT_EQ(gamma.params[1], 0);
        EXPECT_EQ(gamma.params[2], 1023);
        // A short list still returns 0, and its missing points become 0. They keep neither the
        // built-in curve nor what the record held: before the first case point 3 was 48.
        for (int i = 3; i < kGammaPoints; ++i) {
            EXPECT_EQ(gamma.params[i], 0);
        }
    }
}

TEST_F(SectionTest, DmcEnhance)
{
    Load("<DMC_ENHANCE><detailGain>2.5</detailGain></DMC_ENHANCE>");
    // 7 is neither the file's 2.5 nor the default 1, so it proves that the refused call left the
    // output alone.
    float gain = 7.0f;
    EXPECT_EQ(GetDMCEnhaceConfig(nullptr, &gain), -995);
    EXPECT_FLOAT_EQ(gain, 7.0f);
    EXPECT_TRUE(LogContains("Input params is invalid."));
    EXPECT_EQ(GetDMCEnhaceConfig(&config, nullptr), -995);
    EXPECT_EQ(GetDMCEnhaceConfig(&config, &gain), 0);
    EXPECT_FLOAT_EQ(gain, 2.5f);
    // An object that has loaded nothing finds no key. This reader then stores 1.0 and still
    // returns 0, where the section readers report 1002.
    CXmlConfig empty;
    EXPECT_EQ(GetDMCEnhaceConfig(&empty, &gain), 0);
    EXPECT_FLOAT_EQ(gain, 1.0f);
}

TEST_F(SectionTest, SlccDefaultsAndTheUnfilledGroup)
{
    Load("");
    SlccCfgParams slcc;
    // The pattern matters beyond the defaults: the check of the unused group below relies on it.
    memset(&slcc, 0x5a, sizeof(slcc));
    EXPECT_EQ(GetSlccConfig(config, &slcc), 1002);
    EXPECT_EQ(slcc.MaskSwitch, 1);
    EXPECT_FLOAT_EQ(slcc.GhostMapPThr1, 80.0f);
    EXPECT_FLOAT_EQ(slcc.GhostMapPThr2, 120.0f);
    EXPECT_FLOAT_EQ(slcc.GhostMapEThr1, 0.1f);
    EXPECT_FLOAT_EQ(slcc.GhostMapEThr2, 0.5f);
    // The five groups share one set of defaults, so a single loop covers them.
    for (const SlccGroupCfg* g : {&slcc.pelq, &slcc.mainEllip, &slcc.wideEllip, &slcc.tele, &slcc.wide}) {
        EXPECT_EQ(g->Thr1, 150);
        EXPECT_EQ(g->Delt, 50);
        EXPECT_EQ(g->RefThr1, 0);
        EXPECT_EQ(g->RefDelt, 0);
    }
    // The reader neither fills nor clears this group, so four 0x5a bytes read back as one int.
    // Callers must not expect a value here.
    EXPECT_EQ(slcc.unused.Thr1, 0x5a5a5a5a);

    // This section has to name each key the reader looks up, because one missing key would turn
    // the result from 0 into 1002.
    std::string body = "<SLCC><MaskSwitch>0</MaskSwitch><GhostMapPThr1>1</GhostMapPThr1><GhostMapPThr2>2</GhostMapPThr2>"
                       "<GhostMapEThr1>3</GhostMapEThr1><GhostMapEThr2>4</GhostMapEThr2>";
    for (const char* group : {"PELQ", "MAIN_ELLIP", "WIDE_ELLIP", "TELE", "WIDE"}) {
        body += std::string("<") + group + "><Thr1>1</Thr1><Delt>2</Delt><RefThr1>3</RefThr1><RefDelt>4</RefDelt></" +
                group + ">";
    }
    CXmlConfig full;
    ScratchDir other;
    ASSERT_TRUE(LoadPlainXml(full, other, "<Config>" + body + "</SLCC></Config>"));
    EXPECT_EQ(GetSlccConfig(full, &slcc), 0);
    // The values read differ from the defaults of the first call, 0 and 0.5, so they can only come
    // from the file.
    EXPECT_EQ(slcc.wide.RefDelt, 4);
    EXPECT_FLOAT_EQ(slcc.GhostMapEThr2, 4.0f);
}

TEST_F(SectionTest, MefReadersAndHoleFill)
{
    Load("<QUADRA_MEF><runHoleInter>0</runHoleInter><holeRatioThld>0.5</holeRatioThld>"
         "<holeFillErosionRadius>9</holeFillErosionRadius></QUADRA_MEF>"
         "<BAYER_MEF><weightfusion>0.25 0.75</weightfusion>"
         "<MEF_HOLE_FILL>1 300 4000 0 5 6 7 200000</MEF_HOLE_FILL></BAYER_MEF>");
    // Zeroing first means that the non-zero defaults below must come from the reader.
    MefCfgParams quadra;
    memset(&quadra, 0, sizeof(quadra));
    EXPECT_EQ(GetQuadraMefConfig(config, &quadra), -998);
    EXPECT_EQ(quadra.runHoleInter, 0);  // the scalars are stored before the refusal
    // Keys absent from the section take built-in values, here 1, 25, 2, 5 and 5, while 0, 0.5 and
    // 9 come from the file.
    EXPECT_EQ(quadra.runHoleFill, 1);
    EXPECT_EQ(quadra.holeInterThreshNums, 25);
    EXPECT_FLOAT_EQ(quadra.holeRatioThld, 0.5f);
    EXPECT_EQ(quadra.holeInterErosionRadius, 2);
    EXPECT_EQ(quadra.holeInterDilationRadius, 5);
    EXPECT_EQ(quadra.holeFillDilationRadius, 5);
    EXPECT_EQ(quadra.holeFillErosionRadius, 9);

    MefCfgParams bayer;
    memset(&bayer, 0, sizeof(bayer));
    EXPECT_EQ(GetBayerMefConfig(config, &bayer), 0);  // its own hole-fill list
    EXPECT_FLOAT_EQ(bayer.weightfusion[1], 0.75f);
    // Limits differ by position: 300 is cut to 255, 4000 to 3000 and 200000 to 100000, while 0 in
    // the fourth place is raised to 1.
    const int expected[8] = {1, 255, 3000, 1, 5, 6, 7, 100000};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(bayer.holeFill[i], expected[i]);
    }

    // Left unset on purpose: with the element missing, the reader has to write all eight values
    // itself.
    int holeFill[8];
    EXPECT_EQ(GetConfigHoleFill(config, "/Config/QUADRA_MEF/MEF_HOLE_FILL", holeFill), 1002);
    EXPECT_TRUE(LogContains("skip reading hole fill"));
    const int defaults[8] = {0, 240, 320, 1, 150, 35, 20, 100};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(holeFill[i], defaults[i]);
    }
}

TEST_F(SectionTest, RawnrSecondProfileFallsBackToTheFirst)
{
    // K_A and BLC lie outside their limits in the first profile. The second profile names K_A
    // alone, and its 0.5 is lost when the first profile replaces it.
    Load("<RAWNR><NOISE_PROFILE><K_A>2</K_A><BLC>-3</BLC><TUNING_DARK_NOISE>1 2 3 4 5 6</TUNING_DARK_NOISE>"
         "</NOISE_PROFILE><NOISE_PROFILE_1><K_A>0.5</K_A></NOISE_PROFILE_1><ISO_1>1234</ISO_1>"
         "<SKIN_TH><iso9>7 8</iso9></SKIN_TH></RAWNR>");
    auto rawnr = std::make_unique<RawnrCfgParams>();
    EXPECT_EQ(GetRawnrConfig(config, rawnr.get()), 1002);
    // 2 is cut to 1 and -3 is raised to 0.
    EXPECT_FLOAT_EQ(rawnr->noiseProfile.K_A, 1.0f);
    EXPECT_EQ(rawnr->noiseProfile.BLC, 0);
    EXPECT_FLOAT_EQ(rawnr->noiseProfile.K_B, 1e-9f);
    EXPECT_FLOAT_EQ(rawnr->noiseProfile.TUNING_DARK_NOISE[5], 6.0f);
    EXPECT_FLOAT_EQ(rawnr->noiseProfile.LAYER1_NOISE_SCALE[2], 0.25f);
    EXPECT_EQ(rawnr->ISO_1, 1234);
    // The second profile misses keys: it becomes the first, as read.
    EXPECT_EQ(memcmp(&rawnr->noiseProfile1, &rawnr->noiseProfile, sizeof(RawnrNoiseProfile)), 0);
    EXPECT_FLOAT_EQ(rawnr->isoSections[0], 5000.0f);
    // The iso9 element lands in row 12, so the number in an element's name is not its row index.
    EXPECT_FLOAT_EQ(rawnr->skinTh[12][0], 7.0f);
    EXPECT_FLOAT_EQ(rawnr->skinTh[12][1], 8.0f);
}

TEST_F(SectionTest, HlrRowSets)
{
    std::string row0 = "1";
    std::string row1 = "2";
    // A row has 22 values: the key written above, then 21 equal ones.
    for (int k = 1; k < 22; ++k) {
        row0 += " 10";
        row1 += " 20";
    }
    Load("<HLR><nLev>6</nLev><param_sd0><param0>" + row0 + "</param0><param1>" + row1 +
         "</param1></param_sd0><hueRedRight>200</hueRedRight></HLR>");
    auto hlr = std::make_unique<HlrCfgParams>();
    EXPECT_EQ(GetHlrConfig(config, hlr.get()), 1002);
    // Reading of a set stops at the first missing row, so param0 and param1 give a count of 2.
    EXPECT_TRUE(LogContains("skip reading param 2!"));
    EXPECT_EQ(hlr->nLev, 6);
    EXPECT_EQ(hlr->useHlr, 0);
    EXPECT_EQ(hlr->hueRedRight, 200);
    EXPECT_EQ(hlr->hueYellowLeft, 15);
    EXPECT_EQ(hlr->levelRowCount[0], 2);
    EXPECT_EQ(hlr->levelRowCount[1], 2);  // none read: set 0's count
    EXPECT_FLOAT_EQ(hlr->levelRows[0][1][5], 20.0f);
    EXPECT_FLOAT_EQ(hlr->levelRows[0][2][0], 200.0f);  // built-in row 2
    EXPECT_FLOAT_EQ(hlr->levelRows[0][2][6], 720.0f);
    EXPECT_FLOAT_EQ(hlr->levelRows[0][9][21], 191.0f);
    // Set 1 is a full copy of set 0, both the rows from the file and the built-in rows behind
    // them.
    EXPECT_EQ(memcmp(hlr->levelRows[1], hlr->levelRows[0], sizeof(hlr->levelRows[0])), 0);
}

TEST_F(SectionTest, BlackLevelsAndLensNames)
{
    // 31 characters and the terminator make 32 bytes and fit. One character more leaves the slot
    // empty instead of storing a cut name.
    const std::string name31(31, 'n');
    const std::string name32(32, 'm');
    Load("<BLC><LENS_TYPE_A>" + name31 + "</LENS_TYPE_A><LENS_TYPE_B>" + name32 +
         "</LENS_TYPE_B><LENS_TYPE_C>c</LENS_TYPE_C>"
         "<TELE><UseBlMap>1</UseBlMap><BlendIsoTh>2</BlendIsoTh><UseManualBlMap>3</UseManualBlMap>"
         "<ManualBlMapIsoTh>4</ManualBlMapIsoTh><FixedBl><iso>1 2 3 4</iso><iso_bl_r>5 5 5 5</iso_bl_r>"
         "<iso_bl_gr>6</iso_bl_gr><iso_bl_gb>7</iso_bl_gb><iso_bl_b>8</iso_bl_b><expo>9</expo>"
         "<expo_bl_r>10</expo_bl_r><expo_bl_gr>11</expo_bl_gr><expo_bl_gb>12</expo_bl_gb><expo_bl_b>13</expo_bl_b>"
         "</FixedBl></TELE></BLC>");
    auto blc = std::make_unique<BlcCfgParams>();
    EXPECT_EQ(GetBlLensTypeNameFromXml(config, blc.get()), 1002);
    EXPECT_STREQ(blc->lensTypeName[0], name31.c_str());
    EXPECT_STREQ(blc->lensTypeName[1], "");  // too long for its slot
    EXPECT_STREQ(blc->lensTypeName[2], "c");
    EXPECT_STREQ(blc->lensTypeName[3], "");
    EXPECT_EQ(blc->tele.UseBlMap, 1);
    EXPECT_EQ(blc->tele.ManualBlMapIsoTh, 4);
    EXPECT_EQ(blc->tele.fixedBl.iso[3], 4);
    EXPECT_FLOAT_EQ(blc->tele.fixedBl.iso_bl_gr[0], 6.0f);
    // The expo lists sit inside the FixedBl element but are stored in a record of their own.
    EXPECT_FLOAT_EQ(blc->tele.expoBl.expo_bl_b[0], 13.0f);
    EXPECT_EQ(blc->pelq.fixedBl.iso[0], 50);  // built-in
    // The checked entries follow a doubling from 50: 50 * 2^7 = 6400 at index 7 and 50 * 2^9 =
    // 25600 at index 9.
    EXPECT_EQ(blc->pelq.fixedBl.iso[9], 25600);
    EXPECT_EQ(blc->teleQuadra.fixedBl.iso[7], 6400);
    // TELE counts as complete although its lists are short; only absent keys, as in PELQ, give
    // false.
    EXPECT_TRUE(GetBlcSectionConfig(config, "TELE", &blc->tele));
    EXPECT_FALSE(GetBlcSectionConfig(config, "PELQ", &blc->pelq));
}

TEST_F(SectionTest, SmallReaders)
{
    Load("<BaseZoomRatio><MAIN>1.5</MAIN><TELE>3</TELE></BaseZoomRatio>"
         "<LOWRES><WIDE_BAYER_MODE><UseLowRes>1</UseLowRes><DownSampleRatio>0.5</DownSampleRatio></WIDE_BAYER_MODE>"
         "</LOWRES><EllipISO><WIDE_ELLIP_MODE><MaxISO>3200</MaxISO></WIDE_ELLIP_MODE></EllipISO>");
    BaseZoomRatioCfg zoom = {9.0f, 9.0f, 9.0f};
    EXPECT_EQ(GetBaseZoomRatioConfig(config, &zoom), 1002);
    EXPECT_FLOAT_EQ(zoom.baseZoomRatioMain, 1.5f);
    EXPECT_FLOAT_EQ(zoom.baseZoomRatioWide, 9.0f);  // the caller's value is the default
    EXPECT_FLOAT_EQ(zoom.baseZoomRatioTele, 3.0f);
    EXPECT_TRUE(LogContains("baseZoomRatioMain: 1.500000, Wide: 9.000000, TELE: 3.000000"));

    LowResCfgParams lowRes;
    // Mode 0 has no element in the file, so its 0 and 1.0 must replace the pattern.
    memset(&lowRes, 0x5a, sizeof(lowRes));
    EXPECT_EQ(GetLowResConfig(config, &lowRes), 1002);
    EXPECT_EQ(lowRes.modes[0].UseLowRes, 0);
    EXPECT_FLOAT_EQ(lowRes.modes[0].DownSampleRatio, 1.0f);
    EXPECT_EQ(lowRes.modes[1].UseLowRes, 1);
    EXPECT_FLOAT_EQ(lowRes.modes[1].DownSampleRatio, 0.5f);

    EllipIsoCfgParams ellip;
    EXPECT_EQ(GetEllipIsoConfig(config, &ellip), 1002);
    EXPECT_EQ(ellip.mainEllipMaxISO, 6400);
    EXPECT_EQ(ellip.wideEllipMaxISO, 3200);
}

TEST(VstMaxGain, RowPattern)
{
    VstMaxGainParams vst;
    memset(&vst, 0, sizeof(vst));
    EXPECT_EQ(InitVstMaxGainParams(&vst), 0);
    // Integer rows are 0, 4, 8, 12, 16, 17, 20, 22 and 24. The step of four ends at 16, so the
    // table is spelled out instead of computed.
    const bool iso[kVstRows] = {true, false, false, false, true, false, false, false, true, false, false, false, true,
                                false, false, false, true, true, false, false, true, false, true, false, true, false};
    const int isoValues[6] = {50, 100, 200, 800, 3200, 6400};
    for (int row = 0; row < kVstRows; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(IsVstIsoRow(row), iso[row]);
        for (int k = 0; k < kVstRowValues; ++k) {
            if (iso[row]) {
                // The row kind decides which member of a cell is valid: i in ISO rows, f in the
                // others.
                EXPECT_EQ(vst.rows[row][k].i, isoValues[k]);
            } else {
                EXPECT_EQ(vst.rows[row][k].f, 1.0f);
            }
        }
    }
    EXPECT_EQ(InitVstMaxGainParams(nullptr), -995);
}

}  // namespace
