// Local and global tone-mapping rows and slight-DRC rows: built-in rows, short rows, conversions,
// clamps and row counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/drc_config.h"
#include "config/tone_config.h"
#include "tuning_test_util.h"

namespace {

// Feeds small XML documents to the tone-row readers and checks what lands in the record. Most
// tests call Prepare to load the text and then run one reader directly, without GetDrcConfig, so
// Prepare has to set the block tags and level counts the readers work with. One test asks the
// default-row functions for their rows, and one runs GetDrcConfig to see the same defaults arrive
// in the record. The readers share the parsed config, the record and the log, so Prepare or Load
// comes before the reader call.
class ToneRowsTest : public LoadedTuning<DrcCfgParams> {
protected:
    void Prepare(const std::string& body)
    {
        Load(DrcXml(body));
        // Different tags let the readers tell the blocks apart. The level count starts at its
        // maximum, so a smaller count after the call shows that the reader has set it.
        for (int i = 0; i < kDrcSdCount; ++i) {
            record->sd[i].sd_result = i;
            record->sd[i].levelCount = kDrcLevelNum;
        }
    }
    const DrcSdParams& Sd(int i) const { return record->sd[i]; }
};

// Reads the int member, so the range must stay off the positions that hold floats (69, 72 and 73)
// and within the 86 values of a row.
std::vector<int> LtmInts(const LtmCfgParams& row, int first, int count)
{
    std::vector<int> out;
    for (int k = first; k < first + count; ++k) {
        out.push_back(row.v[k].i);
    }
    return out;
}

TEST_F(ToneRowsTest, BuiltInRowsByLevel)
{
    LtmCfgParams low{};
    LtmCfgParams high{};
    // Levels 2 and 3 lie on the two sides of a step in the local table: positions 34 to 36 go from
    // 125, 125, 135 to a flat 200, while the first values are checked for the low row only.
    LtmDefaultRow(2, &low);
    LtmDefaultRow(3, &high);
    EXPECT_EQ(LtmInts(low, 0, 3), (std::vector<int>{110, 112, 115}));
    EXPECT_EQ(LtmInts(low, 34, 3), (std::vector<int>{125, 125, 135}));
    EXPECT_EQ(LtmInts(high, 34, 3), (std::vector<int>{200, 200, 200}));
    EXPECT_EQ(LtmInts(low, 51, 8), (std::vector<int>{110, 112, 112, 112, 112, 112, 112, 135}));
    EXPECT_EQ(LtmInts(high, 51, 8), (std::vector<int>{110, 112, 115, 118, 122, 122, 125, 130}));
    EXPECT_EQ(high.v[68].i, 115);
    EXPECT_NEAR(high.v[69].f, 0.5f, 1e-6);
    EXPECT_EQ(high.v[70].i, 0);
    EXPECT_EQ(high.v[71].i, 500);
    EXPECT_NEAR(high.v[72].f, 0.005f, 1e-6);
    EXPECT_NEAR(high.v[73].f, 0.03f, 1e-6);
    EXPECT_EQ(LtmInts(high, 74, 12), (std::vector<int>{1, 100, 3, 100, 5, 100, 100, 100, 500, 100, 900, 100}));

    struct Case {
        int level;
        float weight;
        float w25;
        float w26;
    };
    // The levels sit at the edges of the ranges. Positions 20 to 24 hold 134 at levels 0 and 1 and
    // 100 at levels 2 and 7; the values from level 8 on fit 78 minus the level, so 70 at 8, 69 at
    // 9 and 64 at 14. They are stored divided by 256. Positions 25 and 26 change between levels 1
    // and 2 only.
    for (const Case& c : {Case{0, 134, 0.75f, 1.5f}, Case{1, 134, 0.75f, 1.5f}, Case{2, 100, 0.37f, 3},
                          Case{7, 100, 0.37f, 3}, Case{8, 70, 0.37f, 3}, Case{9, 69, 0.37f, 3},
                          Case{14, 64, 0.37f, 3}}) {
        GtmCfgParams row{};
        GtmDefaultRow(c.level, &row);
        for (int w = 20; w < 25; ++w) {
            EXPECT_FLOAT_EQ(row.v[w], c.weight / 256) << c.level;
        }
        EXPECT_FLOAT_EQ(row.v[25], c.w25) << c.level;
        EXPECT_FLOAT_EQ(row.v[26], c.w26) << c.level;
        EXPECT_FLOAT_EQ(row.v[kGtmDivisor], 10) << c.level;
        EXPECT_FLOAT_EQ(row.v[28], 220) << c.level;
        EXPECT_FLOAT_EQ(row.v[29], 0.1f) << c.level;
        // Defaults are not clamped: position 34 holds 256.
        EXPECT_EQ(std::vector<float>(row.v + 30, row.v + 34), (std::vector<float>{64, 255, 0, 256}));
        EXPECT_EQ(std::vector<float>(row.v + 46, row.v + 54), (std::vector<float>{1, 1, 1, 1, 4, 0.5f, 1, 1}));
    }
}

TEST_F(ToneRowsTest, NoRowsLeaveBuiltInRowsAndLevelCountZero)
{
    // The blocks carry a tag and nothing else. The built-in rows are still filled in up to level
    // 14, but the level count tells that no row came from the file.
    Load(DrcXml(Block(0, Tag(0)) + Block(1, Tag(1)) + Block(2, Tag(2))));
    ASSERT_EQ(GetDrcConfig(config, record.get(), "ORVANE"), 0);
    for (int i = 0; i < kDrcSdCount; ++i) {
        EXPECT_EQ(Sd(i).levelCount, 0) << i;
        EXPECT_EQ(Sd(i).ltm[14].v[34].i, 200) << i;
        EXPECT_FLOAT_EQ(Sd(i).gtm[14].v[20], 64.0f / 256) << i;
    }
    // Without an ltmParamSize element the reader falls back to 74 and says so. The second message
    // follows because 74 is not the full row length.
    EXPECT_TRUE(LogContains("set default ltm paramSize 74"));
    EXPECT_TRUE(LogContains("ltm paramSize unequal LTM_PARAMS_NUM, set defaule 74"));
}

TEST_F(ToneRowsTest, RowsOf74ValuesTakeTheShortTail)
{
    std::vector<int> row(74, 200);
    // The size is given here, so the fallback message must be absent while the unequal-size
    // message stays. Block 1 has no rows, to show that the counts are kept per block: 3, 0 and 2.
    Prepare(Element("ltmParamSize", "74") + Block(0, Rows("ltm", 3, Join(row))) + Block(2, Rows("ltm", 2, Join(row))));
    ASSERT_EQ(GetLTMParam(config, record.get(), "ORVANE"), 0);
    EXPECT_FALSE(LogContains("set default ltm paramSize"));
    EXPECT_TRUE(LogContains("ltm paramSize unequal LTM_PARAMS_NUM, set defaule 74"));
    // What a row without values at positions 74 to 85 gets. It differs from the built-in tail,
    // which starts 1, 100, 3, 100.
    const std::vector<int> tail = {100, 100, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int l = 0; l < 3; ++l) {
        EXPECT_EQ(LtmInts(Sd(0).ltm[l], 74, 12), tail) << l;
    }
    EXPECT_EQ(LtmInts(Sd(2).ltm[1], 74, 12), tail);
    EXPECT_EQ(Sd(0).levelCount, 3);
    EXPECT_EQ(Sd(1).levelCount, 0);
    EXPECT_EQ(Sd(2).levelCount, 2);
}

TEST_F(ToneRowsTest, LtmConversionsAndClamps)
{
    // 20 is below the lower limit of most positions, so an untouched entry also tests a clamp:
    // v[0] rises to 50 and v[68] to 100. The entries set below go past other limits or test a
    // scale, such as 250 / 1000 = 0.25 at position 72.
    std::vector<int> row(86, 20);
    row[67] = 600;
    row[69] = 1500;
    row[70] = -1;
    row[71] = 9000;
    row[72] = 250;
    row[73] = -4;
    row[85] = -77;
    Prepare(Block(0, Element("ltm0", row)));
    ASSERT_EQ(GetLTMParam(config, record.get(), "ORVANE"), 0);
    const LtmCfgParams& r = Sd(0).ltm[0];
    EXPECT_EQ(r.v[0].i, 50);
    EXPECT_EQ(r.v[67].i, 500);
    EXPECT_EQ(r.v[68].i, 100);
    EXPECT_FLOAT_EQ(r.v[69].f, 1.0f);
    EXPECT_EQ(r.v[70].i, 0);
    EXPECT_EQ(r.v[71].i, 5000);
    EXPECT_FLOAT_EQ(r.v[72].f, 0.25f);
    EXPECT_FLOAT_EQ(r.v[73].f, 0.0f);
    // The tail from position 74 on is stored as given, so 20 and even -77 stay. As the row has all
    // 86 values, the short-row tail does not show.
    EXPECT_EQ(r.v[74].i, 20);
    EXPECT_EQ(r.v[85].i, -77);
}

TEST_F(ToneRowsTest, FirstShortRowsStartFromTheBuiltInRow)
{
    // A 10-value local row and a 20-value global row, then shorter rows after full ones.
    std::vector<int> ltmFull(86, 300);
    std::vector<float> gtmFull(54, 0.9f);
    // Block 0 has only short rows, so their missing values must come from the built-in level-0
    // rows. Block 1 has a full row first, so the short row after it must be completed from that
    // one instead.
    Prepare(Block(0, Element("ltm0", std::vector<int>(10, 400)) + Element("GTM0", std::vector<float>(20, 2.0f))) +
            Block(1, Element("ltm0", ltmFull) + Element("ltm1", std::vector<int>(5, 60)) + Element("GTM0", gtmFull) +
                         Element("GTM1", std::vector<float>(3, 0.5f))));
    ASSERT_EQ(GetLTMParam(config, record.get(), "ORVANE"), 0);
    ASSERT_EQ(GetGTMParam(config, record.get(), "ORVANE"), 0);
    const LtmCfgParams& ltm = Sd(0).ltm[0];
    EXPECT_EQ(ltm.v[9].i, 400);
    EXPECT_EQ(ltm.v[10].i, 150);  // built-in level-0 values
    EXPECT_EQ(ltm.v[68].i, 115);
    EXPECT_FLOAT_EQ(ltm.v[69].f, 0.5f);
    EXPECT_EQ(ltm.v[74].i, 100);  // the short-row tail
    const GtmCfgParams& gtm = Sd(0).gtm[0];
    EXPECT_FLOAT_EQ(gtm.v[19], 1.0f);  // 2 clamped to 0.5..1
    EXPECT_FLOAT_EQ(gtm.v[20], 134.0f / 256);
    EXPECT_FLOAT_EQ(gtm.v[27], 10.0f);
    // Later short rows keep the values of the row before.
    EXPECT_EQ(Sd(1).ltm[1].v[4].i, 60);
    EXPECT_EQ(Sd(1).ltm[1].v[5].i, 300);
    EXPECT_FLOAT_EQ(Sd(1).gtm[1].v[2], 0.5f);
    EXPECT_FLOAT_EQ(Sd(1).gtm[1].v[40], 0.9f);
}

TEST_F(ToneRowsTest, GtmPositionsAndClamps)
{
    std::vector<float> row(54, 0.5f);
    // The file order differs from the stored order here. The value at file position 33 moves to
    // v[29], and positions 29 to 32 move up by one, so 1, 2, 3, 4, 0.5 is stored as 0.5, 1, 2, 3,
    // 4.
    row[29] = 1;
    row[30] = 2;
    row[31] = 3;
    row[32] = 4;
    row[33] = 0.5f;
    row[50] = 0.5f;
    row[0] = -3;
    row[20] = 512;  // x 1/256 = 2, limited to 1
    row[44] = 128;  // x 1/256
    row[27] = 0;    // 1 .. 100
    Prepare(Block(0, Element("GTM0", row)));
    ASSERT_EQ(GetGTMParam(config, record.get(), "ORVANE"), 0);
    const GtmCfgParams& r = Sd(0).gtm[0];
    EXPECT_EQ(std::vector<float>(r.v + 29, r.v + 34), (std::vector<float>{0.5f, 1, 2, 3, 4}));
    // The row holds 0.5 here, which is raised to the lower limit of 1.
    EXPECT_FLOAT_EQ(r.v[kGtmMaxGainFactor], 1.0f);
    EXPECT_FLOAT_EQ(r.v[0], 0.0f);
    EXPECT_FLOAT_EQ(r.v[20], 1.0f);
    EXPECT_FLOAT_EQ(r.v[44], 0.5f);
    EXPECT_FLOAT_EQ(r.v[kGtmDivisor], 1.0f);
    EXPECT_FLOAT_EQ(r.v[5], 0.5f);
}

TEST_F(ToneRowsTest, SlightDrcRowConversion)
{
    // The six values are the level, three bin counts, s0 and s1. 40 is cut to 32, 0 is raised to
    // 1, 8.7 loses its fraction, 5 is cut to 3 and 0.001 is raised to 0.01.
    Prepare(Block(0, Element("slight_drc", Element("param0", "2500 40 0 8.7 5 0.001"))));
    ASSERT_EQ(GetSlightDrc(config, record.get(), "ORVANE"), 0);
    const SlightDrcParams& r = Sd(0).slightDrc[0];
    EXPECT_EQ(Sd(0).slightDrcLv[0], 2500);
    EXPECT_EQ(r.binX, 32);
    EXPECT_EQ(r.binY, 1);
    EXPECT_EQ(r.binZ, 8);
    EXPECT_FLOAT_EQ(r.s0, 3.0f);
    EXPECT_FLOAT_EQ(r.s1, 0.01f);
    EXPECT_EQ(r.width, 0);
    EXPECT_EQ(r.bitDepth, 0);
}

TEST_F(ToneRowsTest, SlightDrcFullRowAndHugeValues)
{
    // Index 0 is the level, 6 to 11 are the positive gains, 12 to 17 the negative gains, 18 is
    // dreRatio and 19 reCalcPercent. The level -7.9 becomes -7, as the fraction is dropped toward
    // zero. 600 and -3 pass the gain limits 0 and 500 on either side.
    std::vector<float> row = {-7.9f, 16, 8, 4, 1.5f, 2.5f, 600, 1, 2, 3, 4, 5, -3, 7, 8, 9, 10, 11, -2, 20000};
    row.resize(87, 123.0f);
    std::vector<float> huge(87, 1e20f);
    huge[18] = -1e20f;
    Prepare(Block(0, Element("slight_drc", Element("param0", row) + Element("param1", huge))));
    ASSERT_EQ(GetSlightDrc(config, record.get(), "ORVANE"), 0);
    const SlightDrcParams& r = Sd(0).slightDrc[0];
    EXPECT_EQ(Sd(0).slightDrcLv[0], -7);
    EXPECT_EQ(std::vector<int>(r.posDetailGain, r.posDetailGain + 6), (std::vector<int>{500, 1, 2, 3, 4, 5}));
    EXPECT_EQ(std::vector<int>(r.negDetailGain, r.negDetailGain + 6), (std::vector<int>{0, 7, 8, 9, 10, 11}));
    EXPECT_FLOAT_EQ(r.dreRatio, -1.0f);
    EXPECT_EQ(r.reCalcPercent, 10000);
    // Reals beyond the int range saturate before the clamp.
    const SlightDrcParams& h = Sd(0).slightDrc[1];
    // The level has no clamp of its own, so the saturated int shows here. Converting 1e20 straight
    // to int would be undefined behavior.
    EXPECT_EQ(Sd(0).slightDrcLv[1], 2147483647);
    EXPECT_EQ(h.binX, 32);
    EXPECT_EQ(h.posDetailGain[0], 500);
    EXPECT_EQ(h.reCalcPercent, 10000);
    EXPECT_FLOAT_EQ(h.dreRatio, -1.0f);
}

TEST_F(ToneRowsTest, SlightDrcCountsPerBlock)
{
    const std::string rows = Element("param0", "10 4 4 4 1 1") + Element("param1", "20 5 5 5 1 1");
    Prepare(Block(0, Element("slight_drc", rows)));
    ASSERT_EQ(GetSlightDrc(config, record.get(), "ORVANE"), 0);
    EXPECT_EQ(Sd(0).slightDrcCount, 2);
    EXPECT_EQ(Sd(0).slightDrcLv[1], 20);
    EXPECT_EQ(Sd(0).slightDrc[1].binX, 5);
    EXPECT_EQ(Sd(0).slightDrc[2].binX, 16);  // default rows behind the last one read
    for (int i = 1; i < kDrcSdCount; ++i) {
        EXPECT_EQ(Sd(i).slightDrcCount, 0);
        for (const SlightDrcParams& row : Sd(i).slightDrc) {
            EXPECT_EQ(row.binX, 16);
            EXPECT_EQ(row.binY, 16);
            EXPECT_EQ(row.binZ, 8);
            EXPECT_FLOAT_EQ(row.s0, 1.0f);
            EXPECT_EQ(row.posDetailGain[5], 100);
            EXPECT_EQ(row.negDetailGain[0], 100);
            EXPECT_FLOAT_EQ(row.dreRatio, 1.0f);
            EXPECT_EQ(row.reCalcPercent, 10);
        }
    }
    // Reading a block ends at its first missing row, with one message: block 0 stops at param2,
    // blocks 1 and 2 at param0.
    EXPECT_EQ(CountLog("skip reading slight drc params"), 3u);
    EXPECT_EQ(CountLog("skip reading slight drc params 2!"), 1u);
    EXPECT_EQ(CountLog("skip reading slight drc params 0!"), 2u);
}

}  // namespace
