// The DRC tuning record: scene tags and skipped blocks, the level count, the section-wide
// values of block 0 and the blending rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/drc_config.h"
#include "tuning_test_util.h"

namespace {

// Tests how the DRC record is filled from tuning XML. The fixture loads a document and runs
// GetDrcConfig, while two tests call InitDrcConfig or GetEvDiff alone to see one stage by itself.
// The main rule is that a block whose scene tag equals the tag of the block before is skipped: it
// gets no built-in tone rows and its LIME rows don't count towards the number of levels. Values
// that apply to the whole section are kept in block 0, whose defaults, limits and row order the
// other tests pin down.
class DrcConfigTest : public LoadedTuning<DrcCfgParams> {
protected:
    int Read(const std::string& body)
    {
        Load(DrcXml(body));
        return GetDrcConfig(config, record.get(), "ORVANE");
    }
    const DrcSdParams& Sd(int i) const { return record->sd[i]; }
};

TEST_F(DrcConfigTest, OnlyBlockZeroMakesBlocksOneAndTwoSkipped)
{
    // Blocks 1 and 2 are absent, so each takes over tag 7 from the block before and is skipped as
    // its equal.
    ASSERT_EQ(Read(Block(0, Tag(7))), 0);
    for (int i = 0; i < kDrcSdCount; ++i) {
        EXPECT_EQ(Sd(i).sd_result, 7) << i;
        // The built-in rows don't count as levels; only rows found in the file do.
        EXPECT_EQ(Sd(i).levelCount, 0) << "no ltm rows, block " << i;
    }
    // Two warnings per skipped block: defaults and LIME rows.
    EXPECT_EQ(CountLog("skip default sd1 params!"), 2u);
    EXPECT_EQ(CountLog("skip default sd2 params!"), 2u);
    EXPECT_EQ(CountLog("skip default sd0 params!"), 0u);
    // Block 0 has the built-in tone rows, skipped blocks none.
    EXPECT_EQ(Sd(0).ltm[0].v[0].i, 110);
    EXPECT_FLOAT_EQ(Sd(0).gtm[0].v[27], 10.0f);
    EXPECT_EQ(Sd(1).ltm[0].v[0].i, 0);
    EXPECT_EQ(Sd(2).gtm[0].v[27], 0.0f);
}

TEST_F(DrcConfigTest, BlocksAreComparedWithTheBlockBeforeOnly)
{
    struct Case {
        std::vector<int> tags;
        bool skipped1;
        bool skipped2;
    };
    // In 5, 6, 5 the last block equals block 0 but not its neighbour, so it is not skipped. In 5,
    // 6, 6 only block 2 repeats its neighbour.
    const Case cases[] = {{{5, 5, 5}, true, true}, {{5, 6, 5}, false, false}, {{5, 6, 6}, false, true},
                          {{5, 5, 6}, true, false}};
    for (const Case& c : cases) {
        // Each case needs its own zeroed record, because the checks below tell skipped blocks by
        // rows that are still zero.
        DrcCfgParams drc{};
        ScratchDir scratch;
        CXmlConfig file;
        ASSERT_TRUE(LoadPlainXml(file, scratch,
                                 DrcXml(Block(0, Tag(c.tags[0])) + Block(1, Tag(c.tags[1])) + Block(2, Tag(c.tags[2])))));
        // Runs the first stage only. The level count then still holds its starting value
        // kDrcLevelNum, also for skipped blocks; the full read replaces it with the counted rows.
        ASSERT_EQ(InitDrcConfig(file, &drc, "ORVANE"), 0);
        EXPECT_EQ(IsSkippedDrcBlock(&drc, 1), c.skipped1) << Join(c.tags);
        EXPECT_EQ(IsSkippedDrcBlock(&drc, 2), c.skipped2) << Join(c.tags);
        EXPECT_EQ(drc.sd[1].ltm[5].v[0].i, c.skipped1 ? 0 : 110);
        EXPECT_EQ(drc.sd[2].ltm[5].v[0].i, c.skipped2 ? 0 : 110);
        for (int i = 0; i < kDrcSdCount; ++i) {
            EXPECT_EQ(drc.sd[i].levelCount, kDrcLevelNum);
        }
    }
}

TEST_F(DrcConfigTest, MissingTagRepeatsThePreviousBlock)
{
    ASSERT_EQ(Read(Block(0, Tag(3)) + Block(2, Tag(9))), 0);
    EXPECT_EQ(Sd(0).sd_result, 3);
    EXPECT_EQ(Sd(1).sd_result, 3);
    // Block 2 is compared with the tag that block 1 took over: 9 against 3, so it is read in full.
    EXPECT_EQ(Sd(2).sd_result, 9);
    EXPECT_TRUE(IsSkippedDrcBlock(record.get(), 1));
    EXPECT_FALSE(IsSkippedDrcBlock(record.get(), 2));
}

TEST_F(DrcConfigTest, ClassificationNeedsBothLists)
{
    struct Case {
        std::string body;
        std::vector<int> lv;
        std::vector<int> ev;
    };
    // With one list missing both fall back, and the given 1 to 10 are dropped in favour of 5 and
    // 500. With both present a short list is filled up with 0, not with the default. The last case
    // shows the limits: 0 to 640000 for the first list and -1 to 4000 for the second.
    const Case cases[] = {
        {Element("classify_lv", "1 2 3 4 5 6 7 8 9 10"), std::vector<int>(10, 5), std::vector<int>(10, 500)},
        {Element("classify_lv", "10 20 30 40") + Element("classify_ev", "1 2 3 4 5 6 7 8 9 10"),
         {10, 20, 30, 40, 0, 0, 0, 0, 0, 0},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {Element("classify_lv", "-1 700000 0 0 0 0 0 0 0 0") + Element("classify_ev", "-5 4001 0 0 0 0 0 0 0 0"),
         {0, 640000, 0, 0, 0, 0, 0, 0, 0, 0},
         {-1, 4000, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        DrcCfgParams drc{};
        ScratchDir scratch;
        CXmlConfig file;
        ASSERT_TRUE(LoadPlainXml(file, scratch, DrcXml(c.body)));
        ASSERT_EQ(GetEvDiff(file, &drc, "ORVANE"), 0);
        EXPECT_EQ(std::vector<int>(drc.sd[0].classify_lv, drc.sd[0].classify_lv + 10), c.lv) << c.body;
        EXPECT_EQ(std::vector<int>(drc.sd[0].classify_ev, drc.sd[0].classify_ev + 10), c.ev) << c.body;
    }
}

TEST_F(DrcConfigTest, SectionDefaultsWithoutKeys)
{
    ASSERT_EQ(Read(""), 0);
    const DrcSdParams& b = Sd(0);
    EXPECT_EQ(std::vector<int>(b.opt_switch, b.opt_switch + 8), (std::vector<int>{0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_FLOAT_EQ(b.face_ratio[0], 9000.0f);
    EXPECT_FLOAT_EQ(b.face_ratio[1], 10000.0f);
    EXPECT_EQ(b.gain_limit.skip, 1);
    EXPECT_EQ(b.gain_limit.lowLv, 5);
    EXPECT_EQ(b.gain_limit.highLv, 20);
    EXPECT_FLOAT_EQ(b.gain_limit.lumaRatio, 0.65f);
    EXPECT_EQ(b.use_soft_ccm, 0);
    EXPECT_EQ(b.use_de_shoot, 0);
    EXPECT_EQ(b.use_overExpoProt, 0);
    EXPECT_EQ(b.use_expo_compensation, 0);
    EXPECT_EQ(b.clip_lite_value, 1);
    EXPECT_EQ(b.nightSkyCount, 1);
    EXPECT_EQ(std::vector<int>(b.nightSky[0].values, b.nightSky[0].values + 7),
              (std::vector<int>{2147483647, 128, 170, 256, 256, 85, 90}));
    // The count stays 0 although the rows hold defaults, so the count tells whether the file
    // supplied any.
    EXPECT_EQ(b.drcBlendCount, 0);
    for (const DrcBlendLevelParams& row : b.drcBlend) {
        EXPECT_EQ(row.blendMode, 0);
        EXPECT_EQ(std::vector<int>(row.blendPoint, row.blendPoint + 6), (std::vector<int>{0, 682, 1023, 1023, 922, 0}));
    }
    EXPECT_TRUE(LogContains("set default classify_lv"));
    EXPECT_TRUE(LogContains("set default hdr opt switch!"));
    EXPECT_TRUE(LogContains("set default face ratio!"));
}

TEST_F(DrcConfigTest, SectionValuesAreRead)
{
    // The fourth switch is given as 0 on purpose, since its default is 1 and a value that was not
    // read would show.
    const std::string body = Element("opt_switch", "1 2 3 0 5 6 7 8") + Element("face_ratio", "100 2000.5") +
                             Element("gain_limit", "7 8 9 150") + Element("use_soft_ccm", "1") +
                             Element("use_de_shoot", "2") + Element("use_overExpoProt", "3") +
                             Element("use_expo_compensation", "4") + Element("clip_lite_value", "0");
    ASSERT_EQ(Read(body), 0);
    const DrcSdParams& b = Sd(0);
    EXPECT_EQ(std::vector<int>(b.opt_switch, b.opt_switch + 8), (std::vector<int>{1, 2, 3, 0, 5, 6, 7, 8}));
    EXPECT_FLOAT_EQ(b.face_ratio[1], 2000.5f);
    EXPECT_EQ(b.gain_limit.skip, 7);
    EXPECT_EQ(b.gain_limit.lowLv, 8);
    EXPECT_EQ(b.gain_limit.highLv, 9);
    // The 150 from the list ends at the upper limit 1.0.
    EXPECT_FLOAT_EQ(b.gain_limit.lumaRatio, 1.0f);
    EXPECT_EQ(b.use_soft_ccm, 1);
    EXPECT_EQ(b.use_de_shoot, 2);
    EXPECT_EQ(b.use_overExpoProt, 3);
    EXPECT_EQ(b.use_expo_compensation, 4);
    EXPECT_EQ(b.clip_lite_value, 0);
    // Section-wide values live in block 0 only.
    EXPECT_EQ(Sd(1).opt_switch[3], 0);
    EXPECT_EQ(Sd(1).face_ratio[0], 0.0f);
    EXPECT_EQ(Sd(2).clip_lite_value, 0);
}

TEST_F(DrcConfigTest, NightSkyRowsStopAtTheFirstGap)
{
    // param1 is missing, so reading ends there and param2 is never reached, although it is
    // complete.
    const std::string body = Element("night_sky", Element("param0", "1 2 3") + Element("param2", "7 7 7 7 7 7 7"));
    ASSERT_EQ(Read(body), 0);
    const NightSkyParams& row = Sd(0).nightSky[0];
    // The default count is also 1, so this check alone proves little. The row values below show
    // that param0 was read.
    EXPECT_EQ(Sd(0).nightSkyCount, 1);
    // A short row keeps the default values behind it.
    EXPECT_EQ(std::vector<int>(row.values, row.values + 7), (std::vector<int>{1, 2, 3, 256, 256, 85, 90}));
    EXPECT_EQ(Sd(0).nightSky[2].values[0], 0);
}

TEST_F(DrcConfigTest, BlendingRowsAreReorderedAndClamped)
{
    // The first number of a row is its level and the second its mode. Points 0 to 5 then come from
    // numbers 5, 6, 7, 4, 3 and 2, counted from 0, so 1 2 3 4 5 6 is stored as 4 5 6 3 2 1.
    const std::string body = Element("drc_blend", Element("param0", "500 5 1 2 3 4 5 6 7") +
                                                      Element("param1", "900 -1 2000 -7") +
                                                      Element("param3", "1 1 1 1 1 1 1 1 1"));
    ASSERT_EQ(Read(body), 0);
    const DrcSdParams& b = Sd(0);
    EXPECT_EQ(b.drcBlendCount, 2);
    EXPECT_EQ(b.drcBlendLv[0], 500);
    // Mode 5 is limited to 2, and the -1 of the next row to 0.
    EXPECT_EQ(b.drcBlend[0].blendMode, 2);
    EXPECT_EQ(std::vector<int>(b.drcBlend[0].blendPoint, b.drcBlend[0].blendPoint + 6),
              (std::vector<int>{4, 5, 6, 3, 2, 1}));
    // A short row keeps the values 4 to 8 of the row before.
    EXPECT_EQ(b.drcBlendLv[1], 900);
    EXPECT_EQ(b.drcBlend[1].blendMode, 0);
    // Points 0 to 3 are inherited. Number 3 is -7 and gives 0 at point 4; number 2 is 2000 and
    // gives 1023 at point 5.
    EXPECT_EQ(std::vector<int>(b.drcBlend[1].blendPoint, b.drcBlend[1].blendPoint + 6),
              (std::vector<int>{4, 5, 6, 3, 0, 1023}));
    // Rows after the gap keep the default row.
    EXPECT_EQ(b.drcBlend[3].blendPoint[1], 682);
}

TEST_F(DrcConfigTest, LevelCountIsTheSmallestRowCount)
{
    const std::string lime = Join(LimeRow(0));
    const std::string ltm = Join(std::vector<int>(86, 100));
    const std::string gtm = Join(std::vector<int>(54, 1));
    std::string block0 = Tag(0);
    // Block 0 gets 15 LIME and 15 ltm rows but only 9 GTM rows, so 9 levels are complete.
    for (int l = 0; l < 15; ++l) {
        block0 += Element(Indexed("param", l), lime) + Element(Indexed("ltm", l), ltm);
    }
    for (int l = 0; l < 9; ++l) {
        block0 += Element(Indexed("GTM", l), gtm);
    }
    // Block 1: 4 LIME rows, 15 tone rows; block 2 skipped: only the tone rows count (3).
    std::string block1 = Tag(1) + Rows("param", 4, lime) + Rows("ltm", 15, ltm) + Rows("GTM", 15, gtm);
    // The repeated tag 1 makes this block skipped. Its missing LIME rows would otherwise bring the
    // count to 0; as it is, the smaller of 3 and 5 remains.
    std::string block2 = Tag(1) + Rows("ltm", 3, ltm) + Rows("GTM", 5, gtm);
    ASSERT_EQ(Read(Block(0, block0) + Block(1, block1) + Block(2, block2)), 0);
    EXPECT_EQ(Sd(0).levelCount, 9);
    EXPECT_EQ(Sd(1).levelCount, 4);
    EXPECT_EQ(Sd(2).levelCount, 3);
}

TEST_F(DrcConfigTest, KeyThatCannotBeFormattedFailsTheRecord)
{
    Load(DrcXml(""));
    // The section name becomes part of each key, and 190 characters are more than the key buffer
    // takes. The document itself is in order.
    const std::string section(190, 's');
    EXPECT_EQ(GetDrcConfig(config, record.get(), section.c_str()), -989);
    // The three lines come from nested calls: the formatting error is reported first, and each
    // caller adds its own line as the failure is handed up.
    EXPECT_TRUE(LogContains("sprintf_s error!"));
    EXPECT_TRUE(LogContains("Get Sd Result Failed"));
    EXPECT_TRUE(LogContains("Init Drc Config Failed"));
}

}  // namespace
