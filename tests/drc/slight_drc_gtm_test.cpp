// Slight DRC on its bilateral grid and the global tone mapping of the network luma: the default
// rows' exact output, the detail gains, grids that do not divide the image, empty cells, and the
// GTM's black index with its curve over one table of cases.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <vector>

#include "drc/drc_frame_param.h"
#include "drc/gtm.h"
#include "drc/slight_drc.h"
#include "net_stage_test_util.h"

namespace {

using netstage::NetStageTest;
constexpr int kSide = 512;
constexpr size_t kPlane = static_cast<size_t>(kSide) * kSide;

SlightDrcParams Row(const netstage::NetStage& s)
{
    SlightDrcParams row = s.hdr->slightDrc;
    row.width = kSide;
    row.height = kSide;
    row.stride = kSide;
    row.bitDepth = 14;
    return row;
}

// Smooth shading with texture: base and detail both matter.
std::vector<uint16_t> Textured(unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint16_t> img(kPlane);
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            const int shade = 2000 + (x * 20) + (y * 5);
            img[y * kSide + x] = static_cast<uint16_t>(std::min(16383, shade + static_cast<int>(rng() % 1500)));
        }
    }
    return img;
}

TEST_F(NetStageTest, SlightDrcDefaultsTakeFullScaleTo16367)
{
    netstage::NetStage s;
    SlightDrcParams row = Row(s);
    std::vector<uint16_t> flat(kPlane, 16383);
    ASSERT_EQ(RunSlightDrc(flat.data(), &row), 0);
    for (uint16_t v : flat) {
        ASSERT_EQ(v, 16367);
    }
    // Any image: (value x 1023 + 512) / 1024, whatever the base.
    std::vector<uint16_t> img = Textured(1);
    const std::vector<uint16_t> in = img;
    ASSERT_EQ(RunSlightDrc(img.data(), &row), 0);
    for (size_t i = 0; i < kPlane; ++i) {
        ASSERT_EQ(img[i], (in[i] * 1023 + 512) / 1024) << i;
    }
}

TEST_F(NetStageTest, SlightDrcDetailGainsRemoveOrDoubleTheDetail)
{
    netstage::NetStage s;
    const std::vector<uint16_t> in = Textured(2);
    std::vector<uint16_t> base(kPlane);
    std::vector<int16_t> detail(kPlane);
    SlightDrcParams row = Row(s);
    ASSERT_EQ(BilateralGridFilter(in.data(), base.data(), detail.data(), &row.binX, kSide, kSide, kSide, 14), 0);
    int textured = 0;
    for (int gain : {0, 200}) {
        std::fill_n(row.posDetailGain, kSlightDrcDetailGains, gain);
        std::fill_n(row.negDetailGain, kSlightDrcDetailGains, gain);
        std::vector<uint16_t> img = in;
        ASSERT_EQ(RunSlightDrc(img.data(), &row), 0);
        for (size_t i = 0; i < kPlane; ++i) {
            const int expected = std::clamp((detail[i] * (gain * 1023 / 100) + base[i] * 1023 + 512) / 1024, 0, 16383);
            ASSERT_EQ(img[i], expected) << "gain " << gain << " at " << i;
            if (gain == 200 && expected < 16383 && expected > 0) {
                // Twice the detail on the scaled base.
                ASSERT_NEAR(img[i] - base[i] * 1023.0 / 1024.0, 2.0 * detail[i] * 1023.0 / 1024.0, 1.0);
            }
            textured += detail[i] != 0;
        }
    }
    EXPECT_GT(textured, static_cast<int>(kPlane));  // the detail is not trivially zero
}

TEST_F(NetStageTest, SlightDrcGridsThatDoNotDivideTheImageStayInTheirCells)
{
    netstage::NetStage s;
    for (int bins : {31, 3, 32}) {
        SlightDrcParams row = Row(s);
        row.binX = bins;
        row.binY = bins;
        row.binZ = 7;
        std::vector<uint16_t> flat(kPlane, 9000);
        std::vector<uint16_t> base(kPlane);
        std::vector<int16_t> detail(kPlane);
        ASSERT_EQ(BilateralGridFilter(flat.data(), base.data(), detail.data(), &row.binX, kSide, kSide, kSide, 14), 0);
        // Flat: the base is the level (the grid's 8-bit level, within the 2 % that the truncated
        // blurred counts give) up to the last row and column.
        for (size_t i = 0; i < kPlane; ++i) {
            ASSERT_NEAR(base[i], (9000 >> 6) * 64, 180) << bins << " at " << i;
        }
        std::vector<uint16_t> img = Textured(3);
        ASSERT_EQ(RunSlightDrc(img.data(), &row), 0);
    }
}

TEST_F(NetStageTest, SlightDrcCellNoSampleReachedGivesBaseZero)
{
    netstage::NetStage s;
    SlightDrcParams row = Row(s);
    // A lone dark sample in a white image: its own cells' blurred sum and count truncate to 0, and
    // the white cells lie beyond the blur's reach in intensity.
    std::vector<uint16_t> img(kPlane, 16383);
    img[100 * kSide + 100] = 64;
    std::vector<uint16_t> base(kPlane);
    std::vector<int16_t> detail(kPlane);
    ASSERT_EQ(BilateralGridFilter(img.data(), base.data(), detail.data(), &row.binX, kSide, kSide, kSide, 14), 0);
    EXPECT_EQ(base[100 * kSide + 100], 0);
    EXPECT_EQ(detail[100 * kSide + 100], 64);
    EXPECT_GT(base[0], 16000);

    row.binX = 0;
    EXPECT_EQ(RunSlightDrc(img.data(), &row), -995);
}

TEST(InitSlightDrc, SetsTheDefaultsFromBinXOn)
{
    SlightDrcParams row;
    std::memset(&row, 0x5A, sizeof(row));
    ASSERT_EQ(InitSlightDrc(&row), 0);
    EXPECT_EQ(row.binX, 16);
    EXPECT_EQ(row.binZ, 8);
    EXPECT_EQ(row.s1, 1.0f);
    EXPECT_EQ(row.negDetailGain[5], 100);
    EXPECT_EQ(row.reCalcPercent, 10);
    EXPECT_EQ(row.width, 0x5A5A5A5A);
}

// ---- global tone mapping ----

struct GtmCase {
    const char* name;
    int fill;           // every sample
    int counted;        // value of the first `count` counted samples (rows and columns 0, 4, ..)
    int count;
    float divisor;
    float blackOffset;
    int minScale;
    int32_t blackIndex;  // written to the statistics
    bool changed;        // the image is mapped
    int probe;           // a value whose mapping is checked
    int probeOut;
};

class GtmCases : public NetStageTest, public ::testing::WithParamInterface<GtmCase> {};

TEST_P(GtmCases, BlackIndexAndCurve)
{
    const GtmCase& c = GetParam();
    netstage::NetStage s;
    s.hdr->gtm.v[kGtmDivisor] = c.divisor;
    s.hdr->gtm.v[kGtmBlackOffset] = c.blackOffset;
    s.hdr->lime.gtmMinScale = c.minScale;
    std::vector<uint16_t> img(kPlane, static_cast<uint16_t>(c.fill));
    int placed = 0;
    for (int y = 0; y < kSide && placed < c.count; y += 4) {
        for (int x = 0; x < kSide && placed < c.count; x += 4, ++placed) {
            img[y * kSide + x] = static_cast<uint16_t>(c.counted);
        }
    }
    img[kPlane - 1] = static_cast<uint16_t>(c.probe);  // not counted (odd row and column)
    const std::vector<uint16_t> in = img;
    ASSERT_EQ(GlobalToneMapping(s.hdr.get(), img.data(), kSide, kSide, kSide), 0);
    EXPECT_EQ(s.StatWord(kAidrcStatBlackIndex), c.blackIndex);
    float divisor;
    std::memcpy(&divisor, s.stat + 4 * kAidrcStatGtmDivisor, 4);
    EXPECT_EQ(divisor, c.divisor);
    EXPECT_EQ(img != in, c.changed);
    EXPECT_EQ(img[kPlane - 1], c.probeOut);
}

// T = 512 x 512 / 16384 = 16 counted samples.
const GtmCase kGtmCases[] = {
    {"SixteenAtOneGiveIndexZero", 8000, 1, 16, 1.0f, 0.0f, 0, 0, false, 5000, 5000},
    {"FifteenAtOneReachTheFill", 5000, 1, 15, 1.0f, 0.0f, 0, 4999, true, 2000, 0},
    {"Index13107Maps", 13108, 13108, 0, 1.0f, 0.0f, 50, 13107, true, 13108, 6556},
    {"Index13108LeavesTheImage", 13109, 13109, 0, 1.0f, 0.0f, 50, 13108, false, 100, 100},
    {"MinScale100KeepsTheDarks", 6001, 6001, 0, 1.0f, 0.0f, 100, 6000, false, 3000, 3000},
    {"MinScale0ZeroesTheDarks", 6001, 6001, 0, 1.0f, 0.0f, 0, 6000, true, 3000, 0},
    {"OffsetBelowZeroGivesIdentity", 6001, 6001, 0, 1.0f, 100.0f, 0, 0, false, 3000, 3000},
    {"DivisorBoundsTheIndex", 6001, 6001, 0, 4.0f, 0.0f, 0, 4095, true, 16383, 16383},
    {"DivisorZeroLeavesTheImage", 6001, 6001, 0, 0.0f, 0.0f, 0, INT_MAX, false, 3000, 3000},
    {"NegativeDivisorLikeZero", 6001, 6001, 0, -1.0f, 0.0f, 0, INT_MAX, false, 3000, 3000},
    {"SampleAbove14BitsMapsAsFullScale", 6001, 40000, 16, 1.0f, 0.0f, 0, 6000, true, 40000, 16383},
};

INSTANTIATE_TEST_SUITE_P(Gtm, GtmCases, ::testing::ValuesIn(kGtmCases),
                         [](const ::testing::TestParamInfo<GtmCase>& info) { return std::string(info.param.name); });

}  // namespace
