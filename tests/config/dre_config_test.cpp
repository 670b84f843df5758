// The DRE section: per-mode counts, row order, conversions, inheritance and hole filling.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/dre_config.h"
#include "config_test_util.h"

namespace {

// Checks how GetConfigDRE turns the DRE section into one record per camera mode. Small helpers
// build rows and nested elements as text, and ReadDre loads them into a zeroed record, so whatever
// the reader leaves alone can be recognised by its zero bytes. Rows are numbered elements that
// begin with a level; a short row takes its missing values from the row before. The tests follow
// raw numbers to their stored places, through reordering, scaling and clamping.
std::string Row(const std::vector<int>& values)
{
    std::string text;
    for (int v : values) {
        text += (text.empty() ? "" : " ") + std::to_string(v);
    }
    return text;
}

// The text is inserted without escaping, so the result of one call can be passed to another to
// nest elements.
std::string Element(const std::string& name, const std::string& text)
{
    return "<" + name + ">" + text + "</" + name + ">";
}

// The E-short template values 0..51: used to build full rows in the tests.
const std::vector<int> kEShortTemplate = {
    0,   1,   6000, 980, 500, 1000, 13,  49,    153,   76, 27, 400,    900,  300, 3, 1000, 1250, 30,
    900, 990, 900,  990, 900, 990,  900, 990,   40,    27, 500, 512,   513,  10240, 10240, 50, 50, 10,
    35,  50,  100,  500, 100000, 1000, 2, 4,   4,     900, 900, 15,    500,  0,   3840, 0};

// The scratch folder and the parsed file are gone on return; only the filled record is handed to
// the caller. The reader's return value goes to result, so the test can check it itself.
std::unique_ptr<StDreFusionCfg> ReadDre(const std::string& body, int* result)
{
    ScratchDir dir;
    CXmlConfig config;
    EXPECT_TRUE(LoadPlainXml(config, dir, "<Config><DRE>" + body + "</DRE></Config>"));
    auto dre = std::make_unique<StDreFusionCfg>();
    // The zeroing has to come before the read, because the tests use zero to recognise rows and
    // words that were never written.
    memset(dre.get(), 0, sizeof(*dre));
    *result = GetConfigDRE(config, dre.get());
    return dre;
}

// Compares bytes and not numbers, so one check serves integer and float words alike and also sees
// padding.
bool AllZero(const void* data, size_t size)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST(DreConfig, EmptyFileGivesDefaults)
{
    ClearLog();
    // Starts at a value that is not success, so the check for 0 can't pass by accident.
    int result = -1;
    auto dre = ReadDre("", &result);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(LogContains("skip reading group 0!"));
    EXPECT_TRUE(LogContains("skip reading hole fill at /Config/DRE/FORE_MODE/HOLE_FILL!"));
    const int holeFill[8] = {0, 240, 320, 3, 150, 35, 20, 100};
    for (int m = 0; m < kDreModeCount; ++m) {
        SCOPED_TRACE(g_dreModeNames[m]);
        const DreModeCfg& mode = dre->modes[m];
        // The two counts mark missing rows differently: -1 for long fusion and 0 for E-short.
        EXPECT_EQ(mode.longFusionCount, -1);
        EXPECT_EQ(mode.eShortFusionCount, 0);
        EXPECT_TRUE(AllZero(mode.longFusionLevel, sizeof(mode.longFusionLevel)));
        EXPECT_TRUE(AllZero(mode.longFusion, sizeof(mode.longFusion)));
        EXPECT_TRUE(AllZero(mode.eShortFusion, sizeof(mode.eShortFusion)));
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(mode.holeFill[i], holeFill[i]);
        }
    }
}

TEST(DreConfig, LongFusionRowsOrderCountsAndInheritance)
{
    // WIDE_MODE: thirteen rows; row 0 holds k at value k, row 1 only its level (inherits row 0),
    // rows 2..12 full. BAYER_MODE: rows 0..4 only.
    std::vector<int> row0(25);
    // Each value equals its position, so a stored number directly names the place it was read
    // from.
    for (int k = 0; k < 25; ++k) {
        row0[k] = k;
    }
    std::string wide = Element("param0", Row(row0)) + Element("param1", "50");
    for (int r = 2; r < 13; ++r) {
        // The value equals the row number and the level is a hundred times it: row 12 holds 12
        // throughout and has level 1200.
        std::vector<int> row(25, r);
        row[0] = 100 * r;
        wide += Element("param" + std::to_string(r), Row(row));
    }
    std::string bayer;
    for (int r = 0; r < 5; ++r) {
        bayer += Element("param" + std::to_string(r), Row(std::vector<int>(25, 7 + r)));
    }
    int result = -1;
    auto dre = ReadDre(Element("WIDE_MODE", Element("LONG_FUSION", wide)) +
                           Element("BAYER_MODE", Element("LONG_FUSION", bayer)),
                       &result);
    EXPECT_EQ(result, 0);

    const DreModeCfg& w = dre->modes[3];
    // The index and the name belong together. A change in the mode order stops the test here,
    // before the wrong record is compared.
    ASSERT_STREQ(g_dreModeNames[3], "WIDE_MODE");
    EXPECT_EQ(w.longFusionCount, 13);
    EXPECT_EQ(w.longFusionLevel[0], 0);
    EXPECT_EQ(w.longFusionLevel[1], 50);
    EXPECT_EQ(w.longFusionLevel[12], 1200);
    // Stored order: values 1..5, 22, 6..21, 23, 24.
    const int order[24] = {1, 2, 3, 4, 5, 22, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 23, 24};
    for (int s = 0; s < 24; ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(w.longFusion[0][s], order[s]);
        EXPECT_EQ(w.longFusion[1][s], order[s]);  // inherited from row 0
        EXPECT_EQ(w.longFusion[5][s], 5);
    }

    const DreModeCfg& b = dre->modes[0];
    EXPECT_EQ(b.longFusionCount, -1);  // row 5 missing, although rows 0..4 are stored
    // Row 4 was filled with 7 + 4 = 11, its level included.
    EXPECT_EQ(b.longFusionLevel[4], 11);
    EXPECT_EQ(b.longFusion[4][23], 11);
    EXPECT_EQ(b.longFusionLevel[5], 0);
    EXPECT_EQ(b.longFusion[5][0], 0);
    for (int m : {1, 2, 4}) {
        EXPECT_EQ(dre->modes[m].longFusionCount, -1);
    }
    // The long-fusion block leads the mode record, so it can be copied as one unit.
    DreLongFusionBlock block;
    // The copy reads from the very start of the mode record, so a field placed before or among the
    // long-fusion members would break it.
    memcpy(&block, &w, sizeof(block));
    EXPECT_EQ(block.longFusionCount, 13);
    EXPECT_EQ(block.longFusion[5][0], 5);
}

TEST(DreConfig, EShortRowsConvertAndClamp)
{
    // Raw value k ends in word k - 1, since value 0 is the level. The comments below name
    // positions in the raw row, the checks further down those in the stored one.
    std::vector<int> row0 = kEShortTemplate;
    row0[0] = 10;
    row0[1] = 2;        // not exactly 1: 0
    row0[2] = -4;       // at least 0
    row0[3] = 0;        // x0.001, at least 0.001
    row0[6] = 0;        // 1..52
    row0[17] = 20000;   // 1..16383
    row0[34] = 5000;    // float, 0..1024
    row0[35] = 100;     // x0.00001 = 0.001, clamped to 0.00025
    row0[40] = 12345;   // x0.0001, no clamp
    row0[49] = -5;      // through a float, at least 0
    row0[51] = 1;
    const std::string rows = Element("param0", Row(row0)) +
                             Element("param1", "20 1 7 200000") +  // level, values 1..3; rest from row 0
                             Element("param2", Row(kEShortTemplate));
    int result = -1;
    auto dre = ReadDre(Element("TELE_MODE", Element("ESHORT_FUSION", rows)), &result);
    EXPECT_EQ(result, 0);
    const DreModeCfg& t = dre->modes[2];
    EXPECT_EQ(t.eShortFusionCount, 3);
    EXPECT_EQ(t.eShortFusionLevel[0], 10);
    EXPECT_EQ(t.eShortFusionLevel[1], 20);

    const DreEShortRow& r0 = t.eShortFusion[0];
    EXPECT_EQ(r0.v[0].i, 0);
    EXPECT_EQ(r0.v[1].i, 0);
    EXPECT_FLOAT_EQ(r0.v[2].f, 0.001f);
    EXPECT_FLOAT_EQ(r0.v[3].f, 5.0f);  // 500 x 0.01
    EXPECT_EQ(r0.v[5].i, 1);
    EXPECT_EQ(r0.v[16].i, 16383);
    EXPECT_FLOAT_EQ(r0.v[33].f, 1024.0f);
    EXPECT_FLOAT_EQ(r0.v[34].f, 0.00025f);
    EXPECT_FLOAT_EQ(r0.v[39].f, 1.2345f);
    EXPECT_EQ(r0.v[48].i, 0);
    EXPECT_EQ(r0.v[49].i, 3840);
    EXPECT_EQ(r0.v[50].i, 1);
    EXPECT_TRUE(AllZero(&r0.v[51], 8 * sizeof(CfgWord)));  // the eight words never written

    const DreEShortRow& r1 = t.eShortFusion[1];
    EXPECT_EQ(r1.v[0].i, 1);
    EXPECT_EQ(r1.v[1].i, 7);
    EXPECT_FLOAT_EQ(r1.v[2].f, 100.0f);
    EXPECT_EQ(r1.v[5].i, 1);            // inherited raw 0 from row 0, clamped again
    // Again the raw 5000 is inherited and limited anew, not the finished 1024.
    EXPECT_FLOAT_EQ(r1.v[33].f, 1024.0f);

    const DreEShortRow& r2 = t.eShortFusion[2];  // the template row, converted
    EXPECT_EQ(r2.v[0].i, 1);
    EXPECT_EQ(r2.v[1].i, 6000);
    EXPECT_FLOAT_EQ(r2.v[2].f, 0.98f);
    EXPECT_FLOAT_EQ(r2.v[4].f, 10.0f);
    EXPECT_EQ(r2.v[9].i, 27);
    EXPECT_FLOAT_EQ(r2.v[10].f, 0.4f);
    EXPECT_EQ(r2.v[13].i, 3);
    EXPECT_EQ(r2.v[15].i, 1250);
    EXPECT_FLOAT_EQ(r2.v[17].f, 0.9f);
    EXPECT_FLOAT_EQ(r2.v[24].f, 0.99f);
    EXPECT_EQ(r2.v[25].i, 40);
    EXPECT_EQ(r2.v[26].i, 27);
    EXPECT_FLOAT_EQ(r2.v[27].f, 5.0f);
    EXPECT_EQ(r2.v[30].i, 10240);
    // Raw values 33 and 34 are both 50, yet the first is scaled to 0.05 and the second stored as
    // 50.0, so a shift by one place would show.
    EXPECT_FLOAT_EQ(r2.v[32].f, 0.05f);
    EXPECT_FLOAT_EQ(r2.v[33].f, 50.0f);
    // 10 x 0.00001 stays below the limit of 0.00025, so this row shows the scale itself.
    EXPECT_FLOAT_EQ(r2.v[34].f, 0.0001f);
    EXPECT_FLOAT_EQ(r2.v[35].f, 0.35f);
    EXPECT_EQ(r2.v[36].i, 50);
    EXPECT_FLOAT_EQ(r2.v[38].f, 0.5f);
    EXPECT_FLOAT_EQ(r2.v[39].f, 10.0f);
    EXPECT_FLOAT_EQ(r2.v[40].f, 1.0f);
    EXPECT_EQ(r2.v[44].i, 900);
    EXPECT_EQ(r2.v[46].i, 15);
    EXPECT_FLOAT_EQ(r2.v[47].f, 5.0f);
    EXPECT_EQ(r2.v[49].i, 3840);
    EXPECT_EQ(r2.v[50].i, 0);

    // Three rows were given, and the 13 rows after them must be untouched.
    EXPECT_TRUE(AllZero(&t.eShortFusion[3], sizeof(DreEShortRow) * 13));
    EXPECT_EQ(dre->modes[0].eShortFusionCount, 0);
}

// Values 49 and 50 pass through a float: near INT_MAX they round up past the int range, where a
// plain conversion is undefined (INT_MIN here, against the clamp "at least 0").
TEST(DreConfig, EShortValuesThroughAFloatSaturateAtTheIntRange)
{
    struct Case {
        int value;
        int stored;
    };
    // Near the top of the int range floats lie 128 apart. 2147483600 rounds up to 2147483648 and
    // is held at the largest int, while 2147483520 is itself a float and stays exact. 16777217 is
    // one above 2 to the power 24 and loses its last bit. The smallest int is written as a
    // difference because its digits alone don't fit an int.
    const Case cases[] = {{2147483647, 2147483647}, {2147483600, 2147483647}, {2147483520, 2147483520},
                          {16777217, 16777216},     {-2147483647 - 1, 0}};
    for (const Case& c : cases) {
        std::vector<int> row = kEShortTemplate;
        row[49] = c.value;
        row[50] = c.value;
        int result = -1;
        auto dre = ReadDre(Element("BAYER_MODE", Element("ESHORT_FUSION", Element("param0", Row(row)))), &result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(dre->modes[0].eShortFusion[0].v[48].i, c.stored) << c.value;
        EXPECT_EQ(dre->modes[0].eShortFusion[0].v[49].i, c.stored) << c.value;
    }
}

TEST(DreConfig, HoleFillClampsAndDefaults)
{
    int result = -1;
    // Each place has its own limits. In the second list -9 is kept, 300 drops to 255, -1 rises to
    // 0 and 0 rises to 1; the four missing places take the defaults 150, 35, 20 and 100. In the
    // first list only the last number is cut, from 200000 to 100000.
    auto dre = ReadDre(Element("QUADRA_MODE", Element("HOLE_FILL", "1 2 3 4 5 6 7 200000")) +
                           Element("FORE_MODE", Element("HOLE_FILL", "-9 300 -1 0")),
                       &result);
    EXPECT_EQ(result, 0);
    const int quadra[8] = {1, 2, 3, 4, 5, 6, 7, 100000};
    const int fore[8] = {-9, 255, 0, 1, 150, 35, 20, 100};
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(dre->modes[1].holeFill[i], quadra[i]);
        EXPECT_EQ(dre->modes[4].holeFill[i], fore[i]);
    }
}

}  // namespace
