// The light-level words: row choice by light level, the word kinds between two rows, the
// ghost-mix weights, the hole-fill words, and the defaults without rows. Also the exposure gain's
// initial value and the hole-fill record's CPU pieces.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "common/mem_pool.h"
#include "fusion/dre_params.h"
#include "fusion/exposure_gain.h"
#include "fusion/hole_fill.h"
#include "host/host_memory.h"
#include "host/test_host.h"

namespace {

// Checks how tuning words are looked up by light level, then how the exposure gain and the
// hole-fill record are set up. The fixture starts from a zeroed configuration; a test fills rows
// in mode 0 and reads the result back through Get, which calls GetDREDefaultParams. With a shutter
// of 100 the light level equals the ISO, so ISO 150 lies midway between the rows at 100 and 200.
// The later tests stand apart from the fixture, and the last one needs the test host's allocator
// installed before it takes any blocks.
class DreParamsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_ = std::make_unique<XmlCfgParams>();
        // Zeroing also sets the row count to 0, the state the test of the defaults relies on.
        std::memset(config_.get(), 0, sizeof(XmlCfgParams));
    }
    DreModeCfg& Mode() { return config_->dreFusionCfg.modes[0]; }
    // Rows at levels 100 and 200 (and 300 when three): a float word, a truncated and a nearest
    // word holding 3 and 4, and the "none" words, each row its own values.
    void TwoRows(int rows = 2)
    {
        Mode().eShortFusionCount = rows;
        for (int r = 0; r < rows; ++r) {
            Mode().eShortFusionLevel[r] = 100 * (r + 1);
            CfgWord* v = Mode().eShortFusion[r].v;
            // The bases 10, 20, 40 and 50 plus the row index let a result tell which row it came
            // from.
            v[kDreRunCheckRegistration].i = 10 + r;
            v[kDreExpoThreshold].i = 3 + r;    // trunc
            v[kDreGhostAux + 1].i = 3 + r;     // nearest
            v[kDreMaskFusionRatio].f = 0.5f + 0.25f * r;
            v[kDreThTranslation].f = 20.0f + r;
            v[kDreUnreadWords].i = 40 + r;
            v[kDreFaceGhostParam].i = 50 + r;
            v[kDreSelectParams + 3].f = 2.0f * (r + 1);  // float among the trunc words
            // Row 0 puts 256 on the first weight and row 1 on the second; the other weights stay 0
            // from SetUp.
            v[kDreGhostMixWeight + r % 2].i = 256;
        }
        // These words belong to the mode, not to a row, so the light level must not change them.
        const int holeFill[kDreHoleFillWords] = {1, 2, 3, 4, 5, 6, 7, 8};
        std::memcpy(Mode().holeFill, holeFill, sizeof(holeFill));
    }
    StDreParam Get(int iso, int shutter)
    {
        StDreParam param;
        // A word the lookup fails to write keeps the pattern 0x7F7F7F7F, which matches no expected
        // value, while a zero could pass unnoticed.
        std::memset(&param, 0x7F, sizeof(param));
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_EQ(GetDREDefaultParams(&param, config_.get(), iso, shutter), 0);
        return param;
    }
    std::unique_ptr<XmlCfgParams> config_;
};

TEST_F(DreParamsTest, RowChoiceAndMixing)
{
    TwoRows();
    struct Case {
        const char* name;
        int iso;
        int shutter;
        // These words are never blended: between two levels they come whole from the higher row,
        // so halfway gives row 1.
        int upper;  // row of the "none" words
        float mix;  // the float word
        int trunc;
        int nearest;
    };
    // Halfway, the float is 0.5 + 0.25 / 2 = 0.625, while the integers 3 and 4 meet at 3.5, which
    // truncates to 3 and rounds to 4. Beyond the last level the last row applies without
    // extrapolation.
    const Case cases[] = {
        {"shutter 0: level 0", 100, 0, 0, 0.5f, 3, 3},
        {"at the first level", 100, 100, 0, 0.5f, 3, 3},
        {"halfway", 150, 100, 1, 0.625f, 3, 4},
        {"at the second level", 200, 100, 1, 0.75f, 4, 4},
        {"above every level", 900, 100, 1, 0.75f, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StDreParam p = Get(c.iso, c.shutter);
        // Exact comparison works because 0.5, 0.625 and 0.75 have exact binary forms.
        EXPECT_EQ(p.w[kDreMaskFusionRatio].f, c.mix);
        EXPECT_EQ(p.w[kDreExpoThreshold].i, c.trunc);
        EXPECT_EQ(p.w[kDreGhostAux + 1].i, c.nearest);
        EXPECT_EQ(p.w[kDreRunCheckRegistration].i, 10 + c.upper);
        EXPECT_EQ(p.w[kDreThTranslation].f, 20.0f + c.upper);
        EXPECT_EQ(p.w[kDreUnreadWords].i, 40 + c.upper);
        EXPECT_EQ(p.w[kDreFaceGhostParam].i, 50 + c.upper);
        for (int k = 0; k < kDreHoleFillWords; ++k) {
            EXPECT_EQ(p.w[kDreHoleFill + k].i, k + 1);
        }
    }
    // Halfway the float among the selection words is mixed as a float: (2 + 4) / 2.
    EXPECT_EQ(Get(150, 100).w[kDreSelectParams + 3].f, 3.0f);
}

TEST_F(DreParamsTest, GhostMixWeightsSumTo256)
{
    TwoRows();
    const StDreParam half = Get(150, 100);  // (256, 0, 0) and (0, 256, 0)
    EXPECT_EQ(half.w[kDreGhostMixWeight].i, 128);
    EXPECT_EQ(half.w[kDreGhostMixWeight + 1].i, 128);
    EXPECT_EQ(half.w[kDreGhostMixWeight + 2].i, 0);
    struct Case {
        int in[3];
        int out[3];
    };
    // Each weight is limited and then scaled by 256 over the sum. For 100 each, 25600 / 300
    // truncates to 85, so the total may be 255. The -5 becomes 0 before summing, giving 64 * 256 /
    // 128 = 128. A sum of 0 leaves the weights at 0.
    const Case cases[] = {
        {{100, 100, 100}, {85, 85, 85}},
        {{300, 0, 0}, {256, 0, 0}},   // limited to 256 first
        {{-5, 64, 64}, {0, 128, 128}},
        {{0, 0, 0}, {0, 0, 0}},
    };
    // With one row counted there is nothing to blend, so each output depends on the case's weights
    // alone; row 1 stays in the configuration but is ignored.
    Mode().eShortFusionCount = 1;
    for (const Case& c : cases) {
        for (int k = 0; k < 3; ++k) {
            Mode().eShortFusion[0].v[kDreGhostMixWeight + k].i = c.in[k];
        }
        const StDreParam p = Get(100, 100);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(p.w[kDreGhostMixWeight + k].i, c.out[k]) << c.in[0] << " " << c.in[1] << " " << c.in[2];
        }
    }
}

TEST_F(DreParamsTest, NoRowsGiveTheDefaults)
{
    StDreParam p;
    for (CfgWord& w : p.w) {
        // A marker for the words that have no default, checked at the end.
        w.i = 77;
    }
    ASSERT_EQ(GetDREDefaultParams(&p, config_.get(), 100, 50), 0);
    EXPECT_EQ(p.w[kDreRunCheckRegistration].i, 0);  // no E-short frame usable
    EXPECT_EQ(p.w[kDreExpoThreshold].i, 10000);
    EXPECT_EQ(p.w[kDreMaskFusionRatio].f, 0.98f);
    EXPECT_EQ(p.w[kDreGhostBlurLength + 1].i, 49);
    EXPECT_EQ(p.w[kDreRangeValid + 1].f, 0.9f);
    EXPECT_EQ(p.w[kDreDGhostParams].i, 40);
    EXPECT_EQ(p.w[kDreDGhostParams + 2].f, 5.0f);
    EXPECT_EQ(p.w[kDreThRatioBackFailTrace].f, 0.35f);
    EXPECT_EQ(p.w[kDreSelectParams + 4].i, 3840);
    EXPECT_EQ(p.w[kDreHoleFill + 7].i, 100);
    // Words without a default keep the caller's.
    for (int word : {kDreGhostMixWeight + 0, kDreGhostMixWeight + 2, kDreThScale + 0, kDreThPerspective + 0,
                     kDreSelectParams + 5}) {
        EXPECT_EQ(p.w[word].i, 77) << word;
    }
    EXPECT_EQ(GetDREDefaultParams(nullptr, config_.get(), 100, 50), -989);
}

// ---- exposure gain ----

TEST(ExposureGain, InitialGainFromTheExposureSettings)
{
    // The template's values are non-zero and gain starts zeroed, so fields carried over can be
    // told from fields never set.
    StExposureGain gainTemplate = {};
    gainTemplate.slRatioTh[1] = 42;
    gainTemplate.gainDiff = 3.0f;
    gainTemplate.gainDiffNext = 4.0f;
    const float range[2] = {0.4f, 0.9f};
    StExposureGain gain = {};
    // The sample: reference ISO 100 at 1/50 s, E-short ISO 100 at 1/400 s, 12-bit scale 4.
    ASSERT_EQ(InitEShortFrmExposureGain(&gain, &gainTemplate, 100, 50, 100, 400, 10000, range, 4.0f), 0);
    // At equal ISO the E-short frame gets 50 / 400 = 1/8 of the reference exposure, and 1/8 times
    // the scale 4 is 0.5. All elements start from this one value.
    for (float g : gain.gainCurrent) {
        EXPECT_EQ(g, 0.5f);
    }
    EXPECT_EQ(gain.isoShort, 100);
    // Despite its name, this field holds the fourth setting passed, the one the sample gives to
    // the E-short frame.
    EXPECT_EQ(gain.expoLong, 400.0f);
    EXPECT_EQ(gain.expoThreshold, 10000);
    EXPECT_EQ(gain.rangeValid[1], 0.9f);
    EXPECT_EQ(gain.slRatioTh[1], 42);  // from the template
    EXPECT_EQ(gain.gainDiff, 3.0f);
    EXPECT_EQ(gain.gainDiffNext, 4.0f);
    // A value of 0 or below would make the gain infinite, zero or negative.
    const int bad[][4] = {{0, 50, 100, 400}, {100, 0, 100, 400}, {100, 50, 0, 400}, {100, 50, 100, 0},
                          {-100, 50, 100, 400}, {100, 50, 100, -1}};
    for (const auto& b : bad) {
        EXPECT_EQ(InitEShortFrmExposureGain(&gain, &gainTemplate, b[0], b[1], b[2], b[3], 10000, range, 4.0f), -995);
    }
}

// ---- hole-fill record ----

TEST(HoleFill, InitFromTheLightLevelWordsAndCount)
{
    StDreParam dre = {};
    // All eight values differ, so two words read in the wrong order would show.
    const int words[kDreHoleFillWords] = {1, 240, 320, 3, 150, 35, 20, 100};
    for (int k = 0; k < kDreHoleFillWords; ++k) {
        dre.w[kDreHoleFill + k].i = words[k];
    }
    StHoleFillParam hole;
    // Filling with 0xFF makes the null checks on the mask pointers meaningful: the initialisation
    // itself has to clear them.
    std::memset(&hole, 0xFF, sizeof(hole));
    ASSERT_EQ(InitHollFill(&hole, &dre, 4000, 3000, 4032, 12), 0);
    EXPECT_EQ(hole.enable, 1);
    EXPECT_EQ(hole.holeTh, 240);
    EXPECT_EQ(hole.widowSize, 320);
    EXPECT_EQ(hole.erosionR, 3);
    EXPECT_EQ(hole.surfaceBlurR, 35);
    EXPECT_EQ(hole.boxFilterR, 20);
    // The full 16-bit limit, although the bit width passed is 12, whose largest value is 4095.
    EXPECT_EQ(hole.maxValueTh, 65535);
    EXPECT_EQ(hole.holePixelTh, 100);
    EXPECT_EQ(hole.stride, 4032);
    EXPECT_EQ(hole.bitWidth, 12);
    EXPECT_EQ(hole.maskHole, nullptr);
    EXPECT_EQ(hole.maskOverExpo, nullptr);

    // holePixelTh 100: the threshold is 33.
    std::vector<uint8_t> mask(12 * 10, 0);
    // Marks the first four rows of 8 pixels, stepping by the stride 12: 32 pixels, one below the
    // threshold.
    for (int k = 0; k < 32; ++k) {
        mask[(k / 8) * 12 + k % 8] = 255;
    }
    mask[11] = 255;  // beyond the width: not counted
    EXPECT_FALSE(CheckHoleMaskOpt(mask.data(), 100, 8, 10, 12));
    // The 33rd pixel, in the last row. Reaching the threshold is enough, and a value of 1 counts
    // like 255.
    mask[9 * 12] = 1;
    EXPECT_TRUE(CheckHoleMaskOpt(mask.data(), 100, 8, 10, 12));
    EXPECT_FALSE(CheckHoleMaskOpt(nullptr, 100, 8, 10, 12));
}

TEST(HoleFill, OverExposureMaskCopiedIntoBothWorkMasks)
{
    testhost::ResetHost();
    ASSERT_TRUE(testhost::ResetMemory());
    // Has to come before the MallocWithTag calls, and the live count of 0 at the end assumes no
    // blocks were held at this point.
    SetMemAllocator(testhost::Allocator());
    // Six rows of the full stride 16. The width is left at 0 in the fusion record, so the copy
    // size has to come from height and stride.
    constexpr int kN = 6 * 16;
    StFusionEShortParam fusion = {};
    fusion.height = 6;
    fusion.stride = 16;
    std::vector<uint8_t> over(kN);
    std::vector<uint16_t> grey(kN);
    for (int k = 0; k < kN; ++k) {
        // A period of 3 does not divide the stride 16, so neighbouring rows differ and a shifted
        // row would be noticed.
        over[k] = k % 3 == 0 ? 255 : 0;
    }
    fusion.maskOverExposure = over.data();
    fusion.grayDataRef = grey.data();
    StHoleFillParam hole = {};
    // Both masks must exist before the call, which copies into them. The record then owns them,
    // and UninitHollFill gives them back.
    hole.maskHole = static_cast<uint8_t*>(MallocWithTag(kN, "FusionTest"));
    hole.maskOverExpo = static_cast<uint8_t*>(MallocWithTag(kN, "FusionTest"));
    ASSERT_EQ(GetGrayInputMaskOverExposure(&fusion, nullptr, &hole), 0);
    // The grey plane is shared by pointer, not copied, so it must outlive the record's use of it
    // and stays the caller's to free.
    EXPECT_EQ(hole.grayMax, grey.data());
    EXPECT_EQ(std::memcmp(hole.maskHole, over.data(), kN), 0);
    EXPECT_EQ(std::memcmp(hole.maskOverExpo, over.data(), kN), 0);
    UninitHollFill(&hole);
    EXPECT_EQ(hole.maskHole, nullptr);
    // The first call set the pointers to null, which is what keeps a repeated call from freeing
    // the blocks again.
    UninitHollFill(&hole);  // twice: nothing left
    EXPECT_EQ(GetLiveBlockCount(), 0u);
    testhost::ResetHost();
}

}  // namespace
