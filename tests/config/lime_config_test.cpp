// LIME level and scene rows: counts, the 93-value rows and their per-level tails, conversions and
// clamps, gain LUTs and the skip rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/drc_config.h"
#include "config/lime_config.h"
#include "tuning_test_util.h"

namespace {

// Each test writes block, level and scene rows as XML text, runs GetLimeParam and compares the
// record with hand-worked values. Read keeps a fixed order: it loads the text, sets each block's
// tag and level count, then calls the reader, which uses the tags to decide what to skip and
// lowers the counts to the rows it found. Tests then look at the result through Sd. The last test
// calls LimeParamConvert directly on a plain array, without XML or clamping.
class LimeParamTest : public LoadedTuning<DrcCfgParams> {
protected:
    // Blocks tagged 0, 1, 2 unless told otherwise, level counts 15 as InitDrcConfig leaves them.
    int Read(const std::string& body, std::vector<int> tags = {0, 1, 2})
    {
        Load(DrcXml(body));
        for (int i = 0; i < kDrcSdCount; ++i) {
            // tags is indexed without a check, so a test passing its own list must give at least
            // kDrcSdCount entries.
            record->sd[i].sd_result = tags[i];
            record->sd[i].levelCount = kDrcLevelNum;
        }
        return GetLimeParam(config, record.get(), "ORVANE");
    }
    const DrcSdParams& Sd(int i) const { return record->sd[i]; }
};

std::string Param(int level, const std::vector<int>& row)
{
    return Element(Indexed("param", level), row);
}

// Without a size element the reader falls back to 93, and 93 then fails the comparison too, so
// both messages appear. Neither limits the row: value 110 still reaches w124.
TEST_F(LimeParamTest, MissingParamSizeWarnsAndRowsStillHave111Values)
{
    std::vector<int> row = LimeRow(42);
    row[110] = 2;  // the last value (field w124)
    ASSERT_EQ(Read(Block(0, Param(0, row))), 0);
    EXPECT_TRUE(LogContains("set default hdr paramSize 93"));
    EXPECT_TRUE(LogContains("hdr paramSize unequal DRC_PARAM_NUM, set defaule 93"));
    EXPECT_EQ(Sd(0).levelLv[0], 42);
    EXPECT_EQ(Sd(0).limeLevel[0].w124, 2);
}

TEST_F(LimeParamTest, ParamSizeOtherThan111WarnsOnce)
{
    ASSERT_EQ(Read(Element("param_size", "93")), 0);
    EXPECT_FALSE(LogContains("set default hdr paramSize"));
    EXPECT_TRUE(LogContains("hdr paramSize unequal DRC_PARAM_NUM, set defaule 93"));
}

// Reading goes up from level 0 and ends at the first gap, so level 6 is ignored although its row
// is in the file: its 700 must not show up in levelLv[6].
TEST_F(LimeParamTest, LevelsStopAtTheFirstMissingRow)
{
    std::string block0;
    for (int l : {0, 1, 2, 3, 4, 6}) {
        block0 += Param(l, LimeRow(100 * (l + 1)));
    }
    const std::string block1 = Param(1, LimeRow(5));  // no row 0
    ASSERT_EQ(Read(Block(0, block0) + Block(1, block1)), 0);
    EXPECT_EQ(Sd(0).levelCount, 5);
    EXPECT_EQ(Sd(0).levelLv[4], 500);
    EXPECT_EQ(Sd(0).levelLv[5], 0);
    EXPECT_EQ(Sd(0).levelLv[6], 0);
    EXPECT_EQ(Sd(1).levelCount, 0);
    EXPECT_EQ(Sd(2).levelCount, 0);
}

// Blocks 0 and 1 share tag 4, so block 1 is skipped although it has rows of its own; block 2 has
// tag 5 and is read.
TEST_F(LimeParamTest, SkippedBlockReadsNothingAndKeepsItsCount)
{
    const std::string rows = Param(0, LimeRow(7)) + Element("scene0", LimeRow(3));
    ASSERT_EQ(Read(Block(0, rows) + Block(1, rows) + Block(2, rows), {4, 4, 5}), 0);
    EXPECT_TRUE(LogContains("skip default sd1 params!"));
    EXPECT_EQ(Sd(1).levelCount, kDrcLevelNum);
    EXPECT_EQ(Sd(1).levelLv[0], 0);
    EXPECT_EQ(Sd(1).sceneCount, 0);
    // In a block that is read, 0.5 is raised to 1 (see GainEstimatedMaxIsLimited), so a plain 0
    // means the limit was not applied either.
    EXPECT_EQ(Sd(1).gain_estimated_max, 0.0f);
    EXPECT_EQ(Sd(2).levelCount, 1);
    EXPECT_EQ(Sd(2).sceneCount, 1);
}

// Values 93 to 110 of a 93-value level row, and the fields they become, by level.
TEST_F(LimeParamTest, ShortLevelRowsTakeTheirLevelsTail)
{
    // Eight levels are needed to reach the four groups of tails: 0 and 1, 2 and 3, 4 to 6, and 7.
    std::string block0;
    for (int l = 0; l < 8; ++l) {
        block0 += Param(l, LimeRow(l, 93));
    }
    ASSERT_EQ(Read(Block(0, block0)), 0);
    // Level 5: 256, 1, 10, 30, 80, 500, 80, 256, 40, 120, 120, 150, 1, 0, 0, 0, 0, 3.
    const LimeCfgParams& r = Sd(0).limeLevel[5];
    EXPECT_EQ(r.w106, 256);
    EXPECT_EQ(r.w107, 1);
    EXPECT_NEAR(CfgDoubleGet(r.w108), 0.0001, 1e-9);
    EXPECT_EQ(r.w110, 30);
    // Values 97, 99, 103 and 104 are hundredths, so 80 becomes 0.8. Value 102 is stored unscaled
    // and stays 120.
    EXPECT_FLOAT_EQ(r.w111, 0.8f);
    EXPECT_EQ(r.w112, 500);
    EXPECT_FLOAT_EQ(r.w113, 0.8f);
    EXPECT_EQ(r.w114, 256);
    EXPECT_EQ(r.w115, 40);
    EXPECT_EQ(r.w116, 120);
    EXPECT_FLOAT_EQ(r.w117, 1.2f);
    EXPECT_FLOAT_EQ(r.w118, 1.5f);
    EXPECT_EQ(r.w119, 1);
    EXPECT_EQ(r.w120, 0);
    EXPECT_EQ(r.w121, 0);
    EXPECT_EQ(r.w122, 0);
    EXPECT_EQ(r.gtmMinScale, 0);
    EXPECT_EQ(r.w124, 3);
    // The groups differ in values 97, 99, 105 and 106.
    struct Case {
        int level;
        float w111;
        float w113;
        int w119;
        int w120;
    };
    // Level 5 was checked in full above, and 4 and 6 must match it. Level 7 keeps w119 at 1 but
    // has 0 in both w111 and w113.
    for (const Case& c : {Case{0, 0.0f, 0.8f, 0, 256}, Case{1, 0.0f, 0.8f, 0, 256}, Case{2, 0.5f, 0.8f, 0, 0},
                          Case{3, 0.5f, 0.8f, 0, 0}, Case{4, 0.8f, 0.8f, 1, 0}, Case{6, 0.8f, 0.8f, 1, 0},
                          Case{7, 0.0f, 0.0f, 1, 0}}) {
        const LimeCfgParams& row = Sd(0).limeLevel[c.level];
        EXPECT_FLOAT_EQ(row.w111, c.w111) << c.level;
        EXPECT_FLOAT_EQ(row.w113, c.w113) << c.level;
        EXPECT_EQ(row.w119, c.w119) << c.level;
        EXPECT_EQ(row.w120, c.w120) << c.level;
    }
}

TEST_F(LimeParamTest, FirstShortRowStartsFromZeroLaterRowsFromThePreviousRow)
{
    std::vector<int> full = LimeRow(0);
    full[81] = 300;  // detailGainInt
    full[80] = 50;   // detailEps
    full[45] = 77;   // face_luma_goal
    // Block 0 starts with a 40-value row: values 40 to 92 were never read.
    const std::string block0 = Param(0, LimeRow(0, 40, 3));
    // Level 0 is complete here, so level 1 takes values 0 to 39 from its own row and inherits the
    // others: 300 stays 300, and 50 * 0.00001 gives 0.0005.
    const std::string block1 = Param(0, full) + Param(1, LimeRow(1, 40, 3));
    ASSERT_EQ(Read(Block(0, block0) + Block(1, block1)), 0);
    const LimeCfgParams& first = Sd(0).limeLevel[0];
    EXPECT_EQ(first.detailGainInt, 0);
    EXPECT_FLOAT_EQ(first.detailEps, 0.00001f);  // 0 clamped to its low bound
    EXPECT_EQ(first.face_luma_goal, 0);
    EXPECT_EQ(first.w76, 8);                     // value 65: 0 clamped to 8
    EXPECT_EQ(first.luma_edge_thr, 3);           // value 10 was read
    const LimeCfgParams& later = Sd(1).limeLevel[1];
    EXPECT_EQ(later.detailGainInt, 300);
    EXPECT_NEAR(later.detailEps, 0.0005f, 1e-9);
    EXPECT_EQ(later.face_luma_goal, 77);
    EXPECT_EQ(later.luma_edge_thr, 3);
}

TEST_F(LimeParamTest, ConversionsAndClamps)
{
    std::vector<int> row = LimeRow(0, 111, 0);
    row[1] = 300;    // luma_center above 1
    row[2] = 32;     // weight_eps 0.05
    row[8] = 100;    // gf_pyd_r above 64
    // w12, w13 and w14 must not decrease. Each is raised to the one before it, in order: 1000
    // becomes 3000, and 2000 is then compared with 3000 rather than with 1000.
    row[15] = 3000;  // w12
    row[16] = 1000;  // w13 below w12
    row[17] = 2000;  // w14 below w13
    // This pair is crossed: value 32 feeds w40 (64 / 256 = 0.25) and value 33 feeds w39.
    row[32] = 64;    // w40
    row[33] = 128;   // w39
    row[13] = 99;    // w45
    row[77] = 2048;  // w88 0.5
    row[78] = 100;   // w89 below w88
    row[82] = 200;   // w91 from value 82
    row[95] = 5;     // double field
    row[87] = -2000; // w100
    row[110] = 9;    // w124 above 3
    ASSERT_EQ(Read(Block(0, Param(0, row))), 0);
    const LimeCfgParams& r = Sd(0).limeLevel[0];
    EXPECT_FLOAT_EQ(r.luma_center, 1.0f);
    EXPECT_FLOAT_EQ(r.weight_eps, 0.05f);
    EXPECT_EQ(r.gf_pyd_r, 64);
    EXPECT_EQ(r.gf_pyd_r_gain, 1);
    EXPECT_EQ(r.w12, 3000);
    EXPECT_EQ(r.w13, 3000);
    EXPECT_EQ(r.w14, 3000);
    EXPECT_FLOAT_EQ(r.w39, 0.5f);
    EXPECT_FLOAT_EQ(r.w40, 0.25f);
    EXPECT_EQ(r.w45, 99);
    EXPECT_FLOAT_EQ(r.w88, 0.5f);
    EXPECT_FLOAT_EQ(r.w89, 0.5f);
    EXPECT_EQ(r.w91, 200);
    EXPECT_NEAR(CfgDoubleGet(r.w108), 0.00005, 1e-10);
    EXPECT_EQ(r.w100, -1024);
    EXPECT_EQ(r.w124, 3);
    // Constant fields.
    EXPECT_EQ(r.gamma_corr, 0);
    EXPECT_EQ(r.night_scene, 0);
    EXPECT_EQ(r.w59, 8);
    EXPECT_FLOAT_EQ(r.w97, 0.0f);
    // Bounds below zero of the float fields.
    EXPECT_FLOAT_EQ(r.gf_eps_blur, 0.000008f);
    EXPECT_FLOAT_EQ(r.upsample_interception, 0.00006f);
}

TEST_F(LimeParamTest, GainLutRepeatsThePreviousLevel)
{
    std::string block0;
    for (int l = 0; l < 4; ++l) {
        block0 += Param(l, LimeRow(l));
    }
    // There is no gainlut2, so level 2 must copy level 1. The last three entries of level 3 must
    // stay zero instead of taking 8, 9 and 10 from level 2.
    block0 += Element("gainlut0", "1 2 3 4 5") + Element("gainlut1", "6 7 8 9 10") + Element("gainlut3", "11 12");
    // Block 1: level 0 without a LUT keeps what it held.
    const std::string block1 = Param(0, LimeRow(0)) + Param(1, LimeRow(1));
    // Read is not used because the test has to change the record after loading and before
    // GetLimeParam runs.
    Load(DrcXml(Block(0, block0) + Block(1, block1)));
    for (int i = 0; i < kDrcSdCount; ++i) {
        record->sd[i].sd_result = i;
        record->sd[i].levelCount = kDrcLevelNum;
    }
    // A nonzero mark tells a kept value from a cleared one. Level 1 has to copy it, since block 1
    // has no LUT.
    record->sd[1].limeLevel[0].gain_lut[0] = 42.0f;
    ASSERT_EQ(GetLimeParam(config, record.get(), "ORVANE"), 0);
    const LimeCfgParams* rows = Sd(0).limeLevel;
    EXPECT_EQ(std::vector<float>(rows[2].gain_lut, rows[2].gain_lut + 5), (std::vector<float>{6, 7, 8, 9, 10}));
    // A short LUT keeps what the level held (zero).
    EXPECT_EQ(std::vector<float>(rows[3].gain_lut, rows[3].gain_lut + 5), (std::vector<float>{11, 12, 0, 0, 0}));
    EXPECT_FLOAT_EQ(Sd(1).limeLevel[0].gain_lut[0], 42.0f);
    EXPECT_FLOAT_EQ(Sd(1).limeLevel[1].gain_lut[0], 42.0f);
}

TEST_F(LimeParamTest, GainEstimatedMaxIsLimited)
{
    // One value below the range of 1 to 50, one above it, and one inside that must pass unchanged.
    const std::string body = Block(0, Element("gain_estimated_max", "0.5")) +
                             Block(1, Element("gain_estimated_max", "80")) +
                             Block(2, Element("gain_estimated_max", "12.5"));
    ASSERT_EQ(Read(body), 0);
    EXPECT_FLOAT_EQ(Sd(0).gain_estimated_max, 1.0f);
    EXPECT_FLOAT_EQ(Sd(1).gain_estimated_max, 50.0f);
    EXPECT_FLOAT_EQ(Sd(2).gain_estimated_max, 12.5f);
}

TEST_F(LimeParamTest, SceneRowsAreOffsetsWithoutClampOrTail)
{
    std::vector<int> scene = LimeRow(300, 93, 0);
    scene[1] = -8;    // luma_center offset
    // ConversionsAndClamps cuts the same 100 to 64 in a level row; a scene row keeps it.
    scene[8] = 100;   // gf_pyd_r, beyond the level range
    std::vector<int> scene2 = LimeRow(400, 111, 0);
    scene2[110] = 7;
    // The level row leaves 93..110 set; the scene tail is cleared before each scene read.
    ASSERT_EQ(Read(Block(0, Param(0, LimeRow(0)) + Element("scene0", scene) + Element("scene1", scene2) +
                          Element("scene3", LimeRow(9)))),
              0);
    const DrcSdParams& b = Sd(0);
    EXPECT_EQ(b.sceneCount, 2);
    EXPECT_EQ(b.sceneId[0], 300);
    EXPECT_EQ(b.sceneId[1], 400);
    EXPECT_FLOAT_EQ(b.limeScene[0].luma_center, -8.0f / 256);
    EXPECT_EQ(b.limeScene[0].gf_pyd_r, 100);
    // A level row of this length would get 256 here and 3 in w124 from its tail; a scene row gets
    // zeros.
    EXPECT_EQ(b.limeScene[0].w106, 0);
    EXPECT_EQ(b.limeScene[0].w124, 0);
    EXPECT_EQ(CfgDoubleGet(b.limeScene[0].w108), 0.0);
    EXPECT_EQ(b.limeScene[1].w124, 7);
    EXPECT_EQ(b.limeScene[0].gain_lut[0], 0.0f);
}

TEST(LimeParamConvertTest, IrregularPositions)
{
    // Value k = k: the fields that do not take the value of their own position.
    int values[kLimeConvertValues];
    // Position k of a row sits at index k - 1, because the array leaves out the row's first value,
    // the level or scene id. Storing k makes each field reveal the position it was read from.
    for (int k = 1; k <= kLimeConvertValues; ++k) {
        values[k - 1] = k;
    }
    LimeCfgParams row{};
    LimeParamConvert(values, &row);
    EXPECT_EQ(row.w11, 14);
    EXPECT_EQ(row.w15, 18);
    EXPECT_EQ(row.luma_edge_thr, 10);
    EXPECT_EQ(row.luma_plant_scale, 12);
    EXPECT_FLOAT_EQ(row.global_min, 19.0f / 256);
    EXPECT_FLOAT_EQ(row.hlr_weight_eps, 27 * 0.00125f);
    EXPECT_EQ(row.w34, 28);
    EXPECT_FLOAT_EQ(row.w39, 33.0f / 256);
    EXPECT_FLOAT_EQ(row.w40, 32.0f / 256);
    EXPECT_FLOAT_EQ(row.w42, 34.0f / 2560);
    EXPECT_EQ(row.w45, 13);
    EXPECT_EQ(row.face_luma_goal, 45);
    EXPECT_EQ(row.face_gf_max_r, 49);
    EXPECT_EQ(row.w90, 79);
    // Values 80 and 81 belong to detailEps and detailGainInt, so w90 and w91 are not neighbours in
    // the row.
    EXPECT_EQ(row.w91, 82);
    EXPECT_FLOAT_EQ(row.detailEps, 80 * 0.00001f);
    EXPECT_EQ(row.detailGainInt, 81);
    EXPECT_EQ(row.w94, 83);
    EXPECT_FLOAT_EQ(row.w99, 86.0f / 256);
    EXPECT_EQ(row.w106, 93);
    EXPECT_EQ(row.gtmMinScale, 109);
    // 110 passes through whole, although GetLimeParam limits w124 to 3 in a level row: the clamps
    // are not part of this conversion.
    EXPECT_EQ(row.w124, 110);
    EXPECT_EQ(row.gain_lut[0], 0.0f);
}

}  // namespace
