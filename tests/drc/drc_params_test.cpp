// The per-request parameters of the DRC: blending rows, LIME/LTM/GTM rows by light level, scene
// and face, the slight-DRC row, the operation flags, the model choice, and the vector rows
// (peak, blend) against their scalar formulas.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "drc/drc_blending.h"
#include "drc/drc_frame_param.h"
#include "drc/drc_stages.h"
#include "drc/model_select.h"

namespace {

// The memset has to come before the pointer is set, or it would wipe it. aidrcConfig points into
// the same object, at its first block, so the tag may change owner through the unique_ptr, but a
// copy of the struct would still refer to the block in the source object.
std::unique_ptr<TAG_DRC_PARAM> MakeTag()
{
    auto tag = std::make_unique<TAG_DRC_PARAM>();
    std::memset(tag.get(), 0, sizeof(TAG_DRC_PARAM));
    tag->aidrcConfig = &tag->xmlCfgParams.drcCfgParams.sd[0].aidrc;
    return tag;
}

// Fills one row in the order the configuration stores it, with the light level first. The fixed
// values 2.0f and 300 lie outside 0..1 and 0..255 on purpose, so that clamping shows up in the
// result.
void SetBlendRow(DrcBlendCfgParams* cfg, int set, int row, float level, float run, float centerLite)
{
    float* r = cfg->levelRows[set][row];
    const float values[kDrcBlendRowValues] = {level, run, centerLite, 100, 0.5f, 2.0f, 1, 0.01f, 300, 199, 1, 30, 70};
    std::copy(values, values + kDrcBlendRowValues, r);
}

// Set 0 has keys 100 and 200, set 1 only key 100. Level 175 lies 0.75 of the way between the keys,
// so centerLite is 40 + 0.75 x 40 = 70, while run is a switch and is taken whole from the upper
// row.
TEST(GetDrcBlendingParams, RowByLightLevelAndFaceSet)
{
    DrcBlendCfgParams cfg = {};
    cfg.nLev = 3;
    cfg.hueYellowLeft = 15;
    SetBlendRow(&cfg, 0, 0, 100, 0, 40);
    SetBlendRow(&cfg, 0, 1, 200, 1, 80);
    SetBlendRow(&cfg, 1, 0, 100, 1, 10);
    cfg.levelRowCount[0] = 2;
    cfg.levelRowCount[1] = 1;
    struct Case {
        int lightLevel, faceNum;
        int run, centerLite;
    };
    const Case cases[] = {
        {50, 0, 0, 40},    // below the first row: row 0
        {100, 0, 0, 40},   // on a key: that row
        {150, 0, 1, 60},   // between: interpolated, run from the upper row
        {175, 0, 1, 70},
        {900, 0, 1, 80},   // above the last: the last row
        {150, 1, 1, 10},   // faces: set 1
    };
    for (const Case& c : cases) {
        DrcBlendingParams out = {};
        GetDrcBlendingParams(&cfg, &out, c.lightLevel, c.faceNum);
        EXPECT_EQ(out.run, c.run) << c.lightLevel;
        EXPECT_EQ(out.centerLite, c.centerLite) << c.lightLevel;
        EXPECT_EQ(out.nLev, 3);
        EXPECT_EQ(out.hueYellowLeft, 15);
        EXPECT_EQ(out.threshPelq, 255);      // clamped to 0..255
        EXPECT_FLOAT_EQ(out.sigmaPelq, 1.0f);  // clamped to 0..1
    }
    // A set without rows takes the built-in row instead of reading row -1.
    cfg.levelRowCount[0] = 0;
    DrcBlendingParams out = {};
    // Only the count was reset; the two rows of set 0 are still in cfg. Reading them at level 150
    // would give centerLite 60 and run 1, so the 50 and 0 below can only come from the built-in
    // row.
    GetDrcBlendingParams(&cfg, &out, 150, 0);
    EXPECT_EQ(out.run, 0);
    EXPECT_EQ(out.centerLite, 50);
    EXPECT_EQ(out.centerPelq, 100);
    EXPECT_FLOAT_EQ(out.sigmaLite, 0.13f);
}

TEST(SelectDrcBlendRow, InterpolatesEveryValueAndTruncates)
{
    DrcSdParams block = {};
    // The null output row shows that nothing may be written through it when the count is 0.
    EXPECT_FALSE(SelectDrcBlendRow(block, 100, nullptr));  // count 0: the copy path
    block.drcBlendCount = 2;
    block.drcBlendLv[0] = 0;
    block.drcBlendLv[1] = 100;
    // The six numbers are lumaLow, lumaMid, lumaHigh and then weightHigh, weightMid, weightLow, so
    // the weights run opposite to the lumas. At level 50, halfway between the keys, weightHigh is
    // the mean of 600 and 0, which is 300.
    block.drcBlend[0] = {1, {0, 400, 800, 600, 200, 100}};
    block.drcBlend[1] = {2, {100, 500, 900, 0, 300, 0}};
    DrcBlendRow row = {};
    ASSERT_TRUE(SelectDrcBlendRow(block, 50, &row));
    EXPECT_EQ(row.blendMode, 1);  // 1.5 truncated
    EXPECT_EQ(row.lumaLow, 50);
    EXPECT_EQ(row.lumaMid, 450);
    EXPECT_EQ(row.lumaHigh, 850);
    EXPECT_EQ(row.weightHigh, 300);
    EXPECT_EQ(row.weightMid, 250);
    EXPECT_EQ(row.weightLow, 50);
    // Level 5000 is far above the last key 100, so the second row comes back unchanged, with no
    // extrapolation.
    ASSERT_TRUE(SelectDrcBlendRow(block, 5000, &row));
    EXPECT_EQ(row.blendMode, 2);
    EXPECT_EQ(row.lumaHigh, 900);
}

TEST(DrcBlendWeight, CurveKnotsDarkSceneAndFlatTop)
{
    // After the mode come the weights 100, 500, 900 and then their luma knots 200, 600, 800, an
    // order unlike that of the configured row above. At luma 400 the weight is 100 + 400 x 200 /
    // 400 = 300. In the dark scene the second segment falls from 500 at 400 to 150 at 800, so luma
    // 600 gives 500 - 350 x 200 / 400 = 325.
    const DrcBlendRow row = {2, 100, 500, 900, 200, 600, 800};
    struct Case {
        int lightLev, luma, weight;
    };
    const Case cases[] = {
        {200, 0, 100},   {200, 199, 100},  {200, 400, 300},  {200, 600, 500},  {200, 700, 700},
        {200, 800, 900}, {200, 1023, 900},
        // lightLev below 4: mid knot at 400, high weight 150.
        {3, 300, 300},   {3, 400, 500},    {3, 600, 325},    {3, 1000, 150},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DrcBlendWeight(row, c.lightLev, c.luma), c.weight) << c.lightLev << " " << c.luma;
    }
    // Mid knot at lumaHigh: no 0 / 0, the high weight holds from there.
    const DrcBlendRow flat = {1, 0, 256, 40, 0, 512, 512};
    // Luma 512 is both the mid and the high knot. The high weight 40 must win over the mid weight
    // 256; luma 256 is still halfway up the first segment and gives 128.
    EXPECT_EQ(DrcBlendWeight(flat, 200, 512), 40);
    EXPECT_EQ(DrcBlendWeight(flat, 200, 256), 128);
}

TEST(VectorRows, NarrowingMatchesItsScalarFormulaForEveryValue)
{
    // The values run through 0..65535 and then wrap to 0, 1, 2. The three extra samples make the
    // length odd, so a vector loop is left with a remainder to finish. From 1024 on, the shifted
    // value exceeds 255 and must saturate instead of wrapping.
    std::vector<uint16_t> src(65536 + 3);
    for (size_t i = 0; i < src.size(); ++i) {
        src[i] = static_cast<uint16_t>(i);
    }
    std::vector<unsigned char> out(src.size());
    NarrowRowTo8(src.data(), out.data(), static_cast<int>(src.size()));
    for (size_t i = 0; i < src.size(); ++i) {
        ASSERT_EQ(out[i], std::min(src[i] >> 2, 255)) << i;
    }
}

TEST(VectorRows, BlendAndPeakMatchTheirScalarFormulas)
{
    std::vector<uint16_t> drc(37), isp(37), w(37);
    uint32_t s = 9;
    // Takes the upper 16 bits of a fixed-seed generator, so each run sees the same data. The state
    // s is shared with the plane test further down, so adding or removing a call changes the later
    // samples too.
    auto next = [&] { return (s = s * 1664525u + 1013904223u) >> 16; };
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 37; ++i) {
            drc[i] = static_cast<uint16_t>(next());
            isp[i] = static_cast<uint16_t>(next());
            // The first three weights pin the ends: 0 keeps drc, 1023 yields isp, and 60000 must
            // act like 1023. Without that limit, 1023 - wi would wrap around in unsigned
            // arithmetic.
            w[i] = static_cast<uint16_t>(i < 3 ? (i == 0 ? 0 : i == 1 ? 1023 : 60000) : next() % 1024);
        }
        std::vector<uint16_t> expected(37);
        for (int i = 0; i < 37; ++i) {
            const uint32_t wi = std::min<uint32_t>(w[i], 1023);
            // The largest sum is 65535 x 1023 = 67042305, which fits in 32 bits. The division
            // truncates, and the vector row has to match that exactly.
            expected[i] = static_cast<uint16_t>((drc[i] * (1023 - wi) + isp[i] * wi) / 1023);
        }
        // drc is both input and output, so the expected row must be computed before this call.
        BlendRowU16(drc.data(), isp.data(), w.data(), 37);
        ASSERT_EQ(drc, expected);
    }
    const int width = 45, height = 3, stride = 50;
    // Samples stay below 40000, so a peak of 60000 would mean that the five padding columns had
    // been read.
    std::vector<uint16_t> planes(3 * height * stride, 60000);  // the padding holds a sentinel
    uint16_t peak = 0;
    for (int y = 0; y < 3 * height; ++y) {
        for (int x = 0; x < width; ++x) {
            planes[y * stride + x] = static_cast<uint16_t>(next() % 40000);
            peak = std::max(peak, planes[y * stride + x]);
        }
    }
    EXPECT_EQ(MaxOfPlanesU16(planes.data(), width, height, stride), peak);
    planes[(3 * height - 1) * stride + width - 1] = 50000;  // the last sample, in the scalar tail
    EXPECT_EQ(MaxOfPlanesU16(planes.data(), width, height, stride), 50000);
    EXPECT_EQ(MaxOfPlanesU16(planes.data(), width, 0, stride), 0);
}

// A block with two levels (keys 100 and 300), rows filled by word index, and one scene.
void FillToneBlock(DrcSdParams* block, int base)
{
    block->levelCount = 2;
    block->levelLv[0] = 100;
    block->levelLv[1] = 300;
    for (int l = 0; l < 2; ++l) {
        auto* lime = reinterpret_cast<CfgWord*>(&block->limeLevel[l]);
        for (int k = 0; k < kLimeWordNum; ++k) {
            // Words 0 and 46 are written as floats and the others as integers. The raw word view
            // does not record the kind, so a reader has to use the same member that was written
            // here.
            if (k == 0 || k == 46) {
                lime[k].f = static_cast<float>(base + 100 * l);
            } else {
                lime[k].i = base + 100 * l;
            }
        }
        for (int k = 0; k < LTM_PARAMS_NUM; ++k) {
            block->ltm[l].v[k].i = base + 10 * l;
        }
        // Overwrites the integer the loop has just put in word 69, because this one is a float, so
        // it must stay after the loop. The steps between the two levels differ by group, 100 for
        // LIME, 10 for LTM and 1 for GTM, which keeps their results apart.
        block->ltm[l].v[69].f = static_cast<float>(base + 10 * l);
        for (int k = 0; k < kGtmParamNum; ++k) {
            block->gtm[l].v[k] = static_cast<float>(base + l);
        }
    }
    // The scene row holds small offsets, 5 for integers and 0.5 for the two floats, so a matching
    // scene turns 1100 into 1105 or 1100.5.
    block->sceneCount = 1;
    block->sceneId[0] = 7;
    auto* scene = reinterpret_cast<CfgWord*>(&block->limeScene[0]);
    for (int k = 0; k < kLimeWordNum; ++k) {
        scene[k].i = 5;
    }
    scene[0].f = 0.5f;
    scene[46].f = 0.5f;
}

// With shutter 1 the light level is 100 times the iso, so iso 2 falls halfway between keys 100 and
// 300. Word 11 then interpolates to 1050, while words 5 and 7 take the upper row's 1100. Scene 7
// adds to words 0, 5 and 11 but leaves word 7 as it was.
TEST(HdrGetCfgParams, LevelsScenesAndWordKinds)
{
    DrcSdParams block = {};
    FillToneBlock(&block, 1000);
    struct Case {
        int iso, shutter, scene;
        float word0;   // L S F float
        int word5;     // S only (i32)
        int word7;     // copied from the selected level
        int word11;    // L S F int
        int ltm0;
        float gtm0;
    };
    const Case cases[] = {
        {1, 1, 0, 1000, 1000, 1000, 1000, 1000, 1000},       // level 100: on the first key
        {3, 1, 0, 1100, 1100, 1100, 1100, 1010, 1001},       // level 300: on the last key
        {2, 1, 0, 1050, 1100, 1100, 1050, 1005, 1000.5f},    // level 200: halfway
        {9, 1, 0, 1100, 1100, 1100, 1100, 1010, 1001},       // above the last: last row
        {9, 1, 7, 1100.5f, 1105, 1100, 1105, 1010, 1001},    // and the scene still adds
        {2, 1, 8, 1050, 1100, 1100, 1050, 1005, 1000.5f},    // a scene id that matches nothing
        {5, 0, 0, 1000, 1000, 1000, 1000, 1000, 1000},       // shutter 0: level 0, first row
    };
    for (const Case& c : cases) {
        LimeCfgParams lime;
        LtmCfgParams ltm;
        GtmCfgParams gtm;
        ASSERT_EQ(HdrGetCfgParams(&block, &lime, &ltm, &gtm, c.iso, c.shutter, c.scene), 0);
        const auto* w = reinterpret_cast<const CfgWord*>(&lime);
        SCOPED_TRACE(testing::Message() << c.iso << " " << c.shutter << " " << c.scene);
        EXPECT_FLOAT_EQ(w[0].f, c.word0);
        EXPECT_EQ(w[5].i, c.word5);
        EXPECT_EQ(w[7].i, c.word7);
        EXPECT_EQ(w[11].i, c.word11);
        EXPECT_EQ(ltm.v[0].i, c.ltm0);
        EXPECT_FLOAT_EQ(gtm.v[0], c.gtm0);
    }
    block.levelCount = 0;
    LimeCfgParams lime;
    LtmCfgParams ltm;
    GtmCfgParams gtm;
    // Without levels there is no row to select, and the caller gets the error code -995 rather
    // than parameters.
    EXPECT_EQ(HdrGetCfgParams(&block, &lime, &ltm, &gtm, 1, 1, 0), -995);
}

TEST(GetSlightDrcParams, DefaultsKeysAndInterpolation)
{
    SlightDrcParams out = {};
    out.width = 512;
    // Null rows with count 0 are a valid request and return 0, with the defaults filled in.
    ASSERT_EQ(GetSlightDrcParams(nullptr, nullptr, 0, 100, 50, &out), 0);
    EXPECT_EQ(out.width, 512);  // the first four fields stay
    EXPECT_EQ(out.binX, 16);
    EXPECT_EQ(out.binZ, 8);
    EXPECT_EQ(out.reCalcPercent, 10);
    EXPECT_EQ(out.negDetailGain[5], 100);

    // The row values are chosen so that halfway gives 15.5 for both binX (10 and 21) and
    // reCalcPercent (11 and 20). The expected 15 proves truncation, whereas the float s0 keeps its
    // 1.5.
    SlightDrcParams rows[2] = {};
    const int keys[2] = {100, 300};
    rows[0].binX = 10;
    rows[0].s0 = 1.0f;
    rows[0].reCalcPercent = 11;
    rows[1].binX = 21;
    rows[1].s0 = 2.0f;
    rows[1].reCalcPercent = 20;
    struct Case {
        int iso, expo, binX;
        float s0;
        int reCalc;
    };
    for (const Case& c : {Case{1, 1, 10, 1.0f, 11}, Case{3, 1, 21, 2.0f, 20}, Case{2, 1, 15, 1.5f, 15},
                          Case{100, 1, 21, 2.0f, 20}, Case{100, 0, 10, 1.0f, 11}}) {
        ASSERT_EQ(GetSlightDrcParams(rows, keys, 2, c.iso, c.expo, &out), 0);
        EXPECT_EQ(out.binX, c.binX) << c.iso;
        EXPECT_FLOAT_EQ(out.s0, c.s0) << c.iso;
        EXPECT_EQ(out.reCalcPercent, c.reCalc) << c.iso;
    }
}

// The ratio is the face area over the image area, times 10000. A side of 20 gives 400, which lies
// (400 - 200) / (1500 - 200) of the way between the knots. A zero width gives weight 0 instead of
// a division by zero.
TEST(DrcFaceWeight, RatioAgainstTheKnots)
{
    const float knots[2] = {200, 1500};
    FaceInfoT face = {};
    struct Case {
        int side, width, height;
        float weight;
    };
    // 100 x 100 pixels: a side of 10 gives ratio 100, 20 gives 400, 40 gives 1600.
    for (const Case& c : {Case{10, 100, 100, 0.0f}, Case{40, 100, 100, 1.0f}, Case{20, 100, 100, 200.0f / 1300.0f},
                          Case{20, 0, 100, 0.0f}}) {
        face.faceRect = {0, 0, c.side, c.side};
        EXPECT_FLOAT_EQ(DrcFaceWeight(&face, 1, c.width, c.height, knots, nullptr), c.weight) << c.side;
    }
    // The face still has side 20 from the loop, which would give a weight above 0; the face count
    // of 0 must override it.
    EXPECT_FLOAT_EQ(DrcFaceWeight(&face, 0, 100, 100, knots, nullptr), 0.0f);
}

// InitRhdrParam over a block pair whose face block differs: which rows get the face blend.
class FrameParamTest : public ::testing::Test {
protected:
    // Block 0 is based on 1000 and block 1, the face block, on 2000, so a result shows directly
    // which block it came from. Both are read at level 100, their first key, so no level
    // interpolation mixes in.
    void SetUp() override
    {
        tag_ = MakeTag();
        DrcSdParams* sd = tag_->xmlCfgParams.drcCfgParams.sd;
        FillToneBlock(&sd[0], 1000);
        FillToneBlock(&sd[1], 2000);
        sd[0].face_ratio[0] = 200;
        sd[0].face_ratio[1] = 1500;
        sd[0].slightDrcCount = 1;
        sd[0].slightDrc[0].binX = 10;
        sd[1].slightDrcCount = 1;
        sd[1].slightDrc[0].binX = 20;
        tag_->rawInfo.isoSpeed = 1;
        tag_->rawInfo.expoTime = 1;  // level 100
        // One buffer holds two mask planes of 64 x 16 bytes and then ten face records. hdr_ points
        // into it, so the buffer must not be resized once those pointers are set. The 0x55 fill
        // makes later clearing visible.
        masks_.assign(2 * 64 * 16 + 10 * kFaceRecordBytes, 0x55);
        std::memset(&hdr_, 0, sizeof(hdr_));
        hdr_.quarterWidth = 8;
        hdr_.quarterHeight = 8;
        hdr_.quarterStride = 64;
        hdr_.maskPlaneD16 = masks_.data();
        hdr_.maskPlaneD16B = masks_.data() + 64 * 16;
        hdr_.faceInfo = reinterpret_cast<FaceInfoT*>(masks_.data() + 2 * 64 * 16);
    }
    // The tag stores a pointer to the fixture's own face_, and SetUp replaces the tag, so this
    // must be called after SetUp.
    void SetFace(int side)
    {
        face_ = {};
        face_.faceRect = {0, 0, side, side};
        tag_->faceNum = 1;
        tag_->faceInfo = &face_;
    }

    std::unique_ptr<TAG_DRC_PARAM> tag_;
    std::vector<uint8_t> masks_;
    DrcFrameParam hdr_;
    FaceInfoT face_;
};

TEST_F(FrameParamTest, FaceWeightBlendsToneAndSlightRows)
{
    struct Case {
        int side, optSwitch3;
        int limeWord11, limeWord5, binX;
    };
    // 100 x 100 image: side 10 gives weight 0, 40 weight 1; word 5 (no face flag) never blends.
    const Case cases[] = {
        {10, 1, 1000, 1000, 10},
        {40, 1, 2000, 1000, 20},
        {40, 0, 1000, 1000, 20},  // switch off: tone rows not blended, the slight-DRC row is
    };
    for (const Case& c : cases) {
        // Starts each case from a new tag and a refilled mask buffer; otherwise the check for a
        // cleared mask would pass on the zeros left by the previous case.
        SetUp();
        SetFace(c.side);
        tag_->xmlCfgParams.drcCfgParams.sd[0].opt_switch[3] = c.optSwitch3;
        ASSERT_EQ(InitRhdrParam(&hdr_, 100, 100, 100, tag_.get()), 0);
        const auto* w = reinterpret_cast<const CfgWord*>(&hdr_.lime);
        EXPECT_EQ(w[11].i, c.limeWord11) << c.side << " " << c.optSwitch3;
        EXPECT_EQ(w[5].i, c.limeWord5);
        EXPECT_EQ(hdr_.slightDrc.binX, c.binX) << c.side << " " << c.optSwitch3;
        EXPECT_EQ(hdr_.maskPlaneD16[0], 0);  // cleared
        EXPECT_EQ(hdr_.faceInfo[0].faceRect.right, c.side);
    }
}

TEST_F(FrameParamTest, OperationFlagsStatisticsAndExposureGain)
{
    tag_->xmlCfgParams.drcBlendCfgParams.evOffset = -1000000;  // clamped: the gain fits int32
    tag_->ctxWordA = 77;
    tag_->rawInfo.expoTime = 0;  // light level 0
    tag_->rawInfo.isoSpeed = 500;
    SetFace(10);
    ASSERT_EQ(InitRhdrParam(&hdr_, 100, 100, 100, tag_.get()), 0);
    // The offset of -1000000 is limited to a magnitude of 20999. A gain above 2000000000 is
    // already close to the int32 maximum of 2147483647, so there is little room to raise that
    // limit.
    EXPECT_EQ(hdr_.evAbs, 20999);
    EXPECT_GT(hdr_.evGain, 2000000000);
    InitOperation(nullptr, &hdr_, 100, 100, 100, tag_.get());
    EXPECT_EQ(hdr_.isDarkScene, 1);
    EXPECT_EQ(hdr_.isLowIso, 1);
    EXPECT_EQ(hdr_.hasFace, 1);
    int32_t word0 = 0;
    // Byte offset 3087 is not a multiple of 4, so the word is copied out rather than read through
    // an int32 pointer. It should hold the 77 set in ctxWordA.
    std::memcpy(&word0, reinterpret_cast<const uint8_t*>(&tag_->kovraStatInfo) + 3087, 4);
    EXPECT_EQ(word0, 77);
    // EXPECT_EQ takes its arguments by reference, which a packed member may not be aligned for,
    // hence the local copy.
    const int32_t faceNum = tag_->kovraStatInfo.aidrcFaceNum;  // packed: read by value
    EXPECT_EQ(faceNum, 1);
}

// The last two cases cover odd segments: with the ends reversed, 10 to 0, x = 5 still gives 50,
// and a segment of zero length returns y0, here 9, without dividing by zero.
TEST(InterpolateClampInt, ClampsToTheSegment)
{
    struct Case {
        int x, x0, x1, y0, y1, y;
    };
    // {3, 0, 10, 0, 7}: 7 + 7 x (-7) / 10, the quotient -4.9 truncated toward zero (3, not 2).
    for (const Case& c : {Case{5, 0, 10, 0, 100, 50}, Case{-5, 0, 10, 0, 100, 0}, Case{15, 0, 10, 0, 100, 100},
                          Case{3, 0, 10, 0, -7, -3}, Case{3, 0, 10, 0, 7, 3}, Case{5, 10, 0, 100, 0, 50},
                          Case{5, 4, 4, 9, 1, 9}}) {
        EXPECT_EQ(InterpolateClampInt(c.x, c.x0, c.x1, c.y0, c.y1), c.y) << c.x << " " << c.x0 << " " << c.x1;
    }
}

// A face together with a ready mask moves the choice from model1 to model2, and an iso that
// reaches the threshold 600 moves it on by two. AE type 1 with target 3 drops the face step,
// portrait mode gives model5 or model6, and vivid colour wins over portrait with model7.
TEST(SelectCnnModel, PairRules)
{
    auto tag = MakeTag();
    AidrcConfig& cfg = *tag->aidrcConfig;
    cfg.isoThrd = 600;
    for (int p = 0; p < kAidrcModelPairs; ++p) {
        snprintf(cfg.models[p].modelName, kAidrcNameSize, "model%d", p + 1);
        snprintf(cfg.models[p].modelVersion, kAidrcNameSize, "v%d", p + 1);
    }
    struct Case {
        int vivid, portrait, useAE, aeTarget, faces, mask, iso;
        const char* name;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0, 100, "model1"},   {0, 0, 0, 0, 1, 1, 100, "model2"},
        {0, 0, 0, 0, 1, 0, 100, "model1"},   {0, 0, 0, 0, 0, 1, 100, "model1"},
        {0, 0, 0, 0, 0, 0, 600, "model3"},   {0, 0, 0, 0, 1, 1, 600, "model4"},
        {0, 0, 1, 3, 1, 1, 600, "model3"},   {0, 1, 0, 0, 0, 0, 100, "model5"},
        {0, 1, 0, 0, 1, 1, 100, "model6"},   {1, 1, 0, 0, 1, 1, 100, "model7"},
    };
    for (const Case& c : cases) {
        tag->isVividColor = c.vivid;
        tag->portraitMode = static_cast<uint8_t>(c.portrait);
        cfg.useAEType = static_cast<uint8_t>(c.useAE);
        tag->aeTargetType = c.aeTarget;
        tag->faceNum = c.faces;
        tag->segReadyFlag = c.mask;
        tag->refFrameIndex = 1;
        // The iso is read from the slot named by refFrameIndex. Slot 0 stays 0, so reading the
        // wrong slot would fail the cases at 600.
        tag->kovraStatInfo.isoSpeed[1] = static_cast<uint16_t>(c.iso);
        const char* name = nullptr;
        const char* version = nullptr;
        ASSERT_EQ(SelectCnnModel(tag.get(), &name, &version), 0);
        EXPECT_STREQ(name, c.name);
        // c.name + 5 skips the five letters of "model" and leaves the digit, so "model3" is
        // expected as "model3_v3".
        EXPECT_EQ(std::string(tag->kovraStatInfo.drcModuleName), std::string(c.name) + "_v" + (c.name + 5));
        EXPECT_EQ(static_cast<int>(tag->kovraStatInfo.maskValidFlag), c.mask);
    }
    // The model-initialisation task's choice ignores portrait mode.
    AidrcModelFacts facts = {0, true, false, false, 0, 0, 0, 100, 600};
    EXPECT_EQ(ChooseAidrcModelPair(facts), 0);
}

}  // namespace

namespace {

// Coefficients are fixed point with 1024 as 1.0. For 100, 200, 300 red is 100 + 200 / 2 = 200,
// green is -200 + 200 = 0 and blue is 4 x 300 = 1200. With 10 bits, red 1100 is cut to 1023 and
// the negative green sum becomes 0; with 0 bits the limit itself is 0.
TEST(ApplyCcmRgbU16, MatrixNegativeSumsAndLimit)
{
    const int32_t ccm[9] = {1024, 512, 0, -2048, 1024, 0, 0, 0, 4096};
    struct Case {
        int bits;
        uint16_t r, g, b;
        uint16_t outR, outG, outB;
    };
    for (const Case& c : {Case{14, 100, 200, 300, 200, 0, 1200}, Case{10, 900, 400, 300, 1023, 0, 1023},
                          Case{0, 9, 9, 9, 0, 0, 0}}) {
        uint16_t px[6] = {c.r, c.g, c.b, 7, 7, 7};  // the second pixel lies past the width
        ApplyCcmRgbU16(px, ccm, 1, 1, 2, c.bits);
        EXPECT_EQ(px[0], c.outR) << c.bits;
        EXPECT_EQ(px[1], c.outG) << c.bits;
        EXPECT_EQ(px[2], c.outB) << c.bits;
        EXPECT_EQ(px[3], 7);
    }
}

}  // namespace
