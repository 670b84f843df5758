// The stage entry: when the E-short fusion runs and when it is skipped, the re-indexed
// homography slots, the frame groups, the trace-point check and what reaches the statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "drc/aidrc_init.h"
#include "gpu/nqe_engine.h"
#include "fusion/eshort_driver.h"
#include "fusion_test_util.h"

namespace {

using fusiontest::DreRequestTest;
using fusiontest::Identity;
using fusiontest::Logged;
using fusiontest::SetEShort12;
using fusiontest::SetStatSlot;
using fusiontest::StatSlotOf;
using fusiontest::Stages;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

float Above(float v)
{
    return std::nextafter(v, 2.0f * v + 1.0f);
}

HMatrix With(int element, float value)
{
    HMatrix h = Identity();
    h.h[element] = value;
    return h;
}

using Change = std::function<void(StSoftIspParam&, KovraRunInfoT&)>;

Change EShort12(const HMatrix& h)
{
    return [h](StSoftIspParam& r, KovraRunInfoT&) { SetEShort12(&r.kovraStatInfo.regInfo, h); };
}

// Every way the entry and the driver decide before the first stage, as one table: whether the
// fusion ran (the fake stages were called) and how many usable E-short frames were counted.
TEST_F(DreRequestTest, SkipRules)
{
    struct Case {
        const char* name;
        Change change;
        bool runs;
        int usable;
    };
    const Case cases[] = {
        {"two usable frames", [](StSoftIspParam&, KovraRunInfoT&) {}, true, 2},
        {"no E-short frame",
         [](StSoftIspParam& r, KovraRunInfoT&) {
             r.frameOrder.numEShortFrm = 0;
         },
         false, 0},
        {"one E-short frame",
         [](StSoftIspParam& r, KovraRunInfoT&) {
             r.frameOrder.numEShortFrm = 1;
         },
         false, 1},
        {"three E-short frames",
         [this](StSoftIspParam& r, KovraRunInfoT&) {
             r.frameOrder.numEShortFrm = 3;
             r.frameOrder.eShortFrmIdx[2] = 3;
             SetStatSlot(&r.kovraStatInfo.regInfo, 2, Identity());
             r.kovraStatInfo.isoSpeed[3] = fusiontest::kRefIso;
             r.kovraStatInfo.expoTime[3] = fusiontest::kEShortExpo;
             r.dreInput.imageEShortRgb[2] = PoolImage(300);
         },
         false, 3},
        {"SLFBypass", [](StSoftIspParam& r, KovraRunInfoT&) { r.xmlCfgParams.bypassCfgParams.SLFBypass = 1; }, false,
         0},
        {"HDRBypass", [](StSoftIspParam& r, KovraRunInfoT&) { r.xmlCfgParams.bypassCfgParams.HDRBypass = 1; }, false,
         0},
        {"word 0 not 1",
         [](StSoftIspParam& r, KovraRunInfoT&) {
             r.xmlCfgParams.dreFusionCfg.modes[0].eShortFusion[0].v[kDreRunCheckRegistration].i = 2;
         },
         false, 0},
        {"fusion not enabled", [](StSoftIspParam& r, KovraRunInfoT&) { r.dreInput.eShortFusionEnable = 0; }, false, 0},
        {"frame out of fusion", [](StSoftIspParam& r, KovraRunInfoT&) { r.kovraStatInfo.regInfo.outOfFusion[2] = 1; },
         false, 1},
        {"translation h2 at its limit", EShort12(With(2, 50.0f)), true, 2},
        {"translation h5 just above", EShort12(With(5, Above(50.0f))), false, 2},
        {"translation NaN", EShort12(With(2, kNaN)), false, 2},
        {"perspective h7 at its limit", EShort12(With(7, -1e-4f)), true, 2},
        {"perspective h6 just above", EShort12(With(6, Above(1e-4f))), false, 2},
        {"perspective NaN", EShort12(With(7, kNaN)), false, 2},
        {"scale h0 at its limit", EShort12(With(0, 1.0f + 0.05f)), true, 2},
        {"scale h4 just above", EShort12(With(4, Above(1.0f + 0.05f))), false, 2},
        {"scale NaN", EShort12(With(0, kNaN)), false, 2},
        {"infinite element", EShort12(With(1, std::numeric_limits<float>::infinity())), false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change(Record(), RunInfo());
        const bool hdrBypass = Record().xmlCfgParams.bypassCfgParams.HDRBypass != 0;
        ASSERT_EQ(Run(), 0);
        AwaitModelTask();
        const KovraStatInfoT& stat = Record().kovraStatInfo;
        EXPECT_EQ(static_cast<int64_t>(stat.dreNumEShortFrm), c.usable);
        EXPECT_EQ(static_cast<int64_t>(stat.eShortFusionSkipped), c.runs ? 0 : 1);
        EXPECT_EQ(Stages().calls.empty(), !c.runs);
        if (c.runs) {
            EXPECT_EQ(Record().dreInput.bitWidthDark, 12u);
            EXPECT_EQ(Record().dreInput.maxValueThDark, 32766u);  // gain 0.5
        } else {
            EXPECT_EQ(Record().dreInput.bitWidthDark, 14u);
            EXPECT_EQ(Record().dreInput.maxValueThDark, 16383u);
        }
        // The model initialisation runs beside the fusion unless the HDR path is bypassed.
        EXPECT_EQ(*Record().aidrcModelInitTask != nullptr, !hdrBypass);
        EXPECT_EQ(Logged("lite not Init NQE"), hdrBypass);
        // The request's E-short images are freed whatever the outcome.
        for (int i = 0; i < std::min(Record().frameOrder.numEShortFrm, kEShortSlots); ++i) {
            EXPECT_EQ(Record().dreInput.imageEShortRgb[i], nullptr) << i;
        }
        TearDown();
        SetUp();
    }
}

TEST_F(DreRequestTest, StatisticsSummaryAfterAFusion)
{
    Stages().onFrame = [](StRgbSLFParam* rgbSLF, int n) {
        rgbSLF->exposureGain.gainDiff = 1.25f * static_cast<float>(n);
        rgbSLF->exposureGain.gainDiffNext = 0.5f;
    };
    ASSERT_EQ(Run(), 0);
    const KovraStatInfoT& stat = Record().kovraStatInfo;
    EXPECT_EQ(static_cast<int64_t>(stat.eShortFusionSkipped), 0);
    EXPECT_EQ(static_cast<int64_t>(stat.dreNumEShortFrm), 2);
    EXPECT_EQ(static_cast<int64_t>(stat.dreMaxValueThDark), 32766);
    EXPECT_EQ(static_cast<int64_t>(stat.dreRunCheckRegistration), 1);
    EXPECT_EQ(static_cast<int64_t>(stat.dreHoleFillEnable), 0);
    EXPECT_EQ(static_cast<double>(stat.dreExposureGainDiff[0]), 2.5);  // the second frame's
    EXPECT_EQ(static_cast<double>(stat.dreExposureGainDiff[1]), 0.5);
    EXPECT_EQ(static_cast<double>(stat.dreHoleRatio[0]), 0.0);  // no hole stage
    EXPECT_EQ(Stages().frameNumbers, (std::vector<int>{1, 2}));
}

// Whether the planes at image are the de-interleaved form of an image whose interleaved sample k
// was base + k.
bool IsPlanar(const uint16_t* image, int base)
{
    using namespace fusiontest;
    for (int c = 0; c < 3; ++c) {
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                const int expected = (base + 3 * (y * kStride + x) + c) & 0x3FFF;
                if (image[(c * kH + y) * kStride + x] != expected) {
                    return false;
                }
            }
        }
    }
    return true;
}

// The fusion works on planes: the reference and every kept E-short frame, a third one included
// (here the first E-short frame is out of fusion, so the second and third are fused).
TEST_F(DreRequestTest, FusionSeesPlanes)
{
    StSoftIspParam& r = Record();
    r.frameOrder.numEShortFrm = 3;
    r.frameOrder.eShortFrmIdx[2] = 3;
    SetStatSlot(&r.kovraStatInfo.regInfo, 2, Identity());
    r.kovraStatInfo.isoSpeed[3] = fusiontest::kRefIso;
    r.kovraStatInfo.expoTime[3] = fusiontest::kEShortExpo;
    r.kovraStatInfo.regInfo.outOfFusion[1] = 1;
    r.dreInput.imageEShortRgb[2] = PoolImage(300);
    std::vector<bool> planar;
    Stages().onFrame = [&planar](StRgbSLFParam* rgbSLF, int n) {
        planar.push_back(IsPlanar(rgbSLF->eShortImage, 100 + 100 * n));
    };
    Stages().onMaskFusion = [&planar](StFusionEShortParam* p) {
        planar.push_back(IsPlanar(static_cast<const uint16_t*>(p->rgbChRef.plane[0]), 0));
        planar.push_back(IsPlanar(static_cast<const uint16_t*>(p->rgbChWarp[0].plane[0]), 200));
        planar.push_back(IsPlanar(static_cast<const uint16_t*>(p->rgbChWarp[1].plane[0]), 300));
    };
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(Stages().frameNumbers, (std::vector<int>{1, 2}));
    EXPECT_EQ(planar, (std::vector<bool>{true, true, true, true, true}));
    EXPECT_TRUE(IsPlanar(r.dreInput.rgbData, 0));  // the fused image stays in planes
}

// The task's body follows the chip-SDK switch; its status word starts cleared.
TEST_F(DreRequestTest, ModelInitialisationTaskBody)
{
    for (uint8_t chipSdk : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(chipSdk));
        Record().aidrcUseChipSDK = chipSdk;
        Record().aidrcModelInitStatus = -991;  // a previous request's
        ASSERT_EQ(Run(), 0);
        ASSERT_NE(*Record().aidrcModelInitTask, nullptr);
        AwaitModelTask();
        // The record's tuning names no model directory: the chip SDK finds no file.
        EXPECT_EQ(Record().aidrcModelInitStatus, chipSdk == 1 ? -998 : 0);
        EXPECT_EQ(Logged("create aidrcModel error"), chipSdk == 1);
        EXPECT_EQ(GetNQEManagerRefCount(), chipSdk == 0 ? 1 : 0);
        ReleaseAidrcModel(&Record());
        ReleaseAidrcModel(&Record());  // a second tear-down drops nothing more
        EXPECT_EQ(GetNQEManagerRefCount(), 0);
        EXPECT_EQ(Record().aidrcNNHandle.modelManager, nullptr);
        TearDown();
        SetUp();
    }
}

TEST_F(DreRequestTest, ExposureOfZeroFailsTheRequest)
{
    Record().kovraStatInfo.expoTime[1] = 0;
    EXPECT_EQ(Run(), -995);
    EXPECT_STREQ(Record().kovraStatInfo.messageText, "InitRawsrRgbEShort return error.\n");
    EXPECT_TRUE(Stages().calls.empty());
}

// ---- homography slots by frame ----

TEST(DreSteps, UpdateStatInfoReindexesSlotsByFrame)
{
    for (int ref : {0, 1}) {
        SCOPED_TRACE(ref);
        auto record = std::make_unique<StSoftIspParam>();
        std::memset(record.get(), 0, sizeof(StSoftIspParam));
        record->frameOrder.indexRefFrm = ref;
        StMfnrRegInfo& reg = record->kovraStatInfo.regInfo;
        for (int s = 0; s < kMfnrMaxFrames; ++s) {
            SetStatSlot(&reg, s, HMatrix{{1.0f + s, 0, 0, 0, 1, 0, 0, 0, 1}});
        }
        reg.outOfFusion[0] = ref == 1 ? 1 : 0;  // the registration marks frame 0 before reference 1
        ASSERT_EQ(UpdateStatInfo(record.get()), 0);
        EXPECT_EQ(StatSlotOf(reg, 0).h[0], 0.0f);
        EXPECT_EQ(StatSlotOf(reg, ref).h[0], 0.0f);
        for (int f = ref + 1; f < kMfnrMaxFrames; ++f) {
            EXPECT_EQ(StatSlotOf(reg, f).h[0], static_cast<float>(f)) << f;  // slot f - 1 held frame f
        }
        EXPECT_EQ(reg.outOfFusion[0], ref == 1 ? 1 : 0);
        EXPECT_EQ(reg.outOfFusion[1], 0);
    }
}

TEST(DreSteps, GetSLParamScalesToFullResolutionAndFlagsKeptFrames)
{
    auto record = std::make_unique<StSoftIspParam>();
    std::memset(record.get(), 0, sizeof(StSoftIspParam));
    KovraStatInfoT& stat = record->kovraStatInfo;
    SetStatSlot(&stat.regInfo, 3, HMatrix{{1.01f, 0.02f, 3.0f, -0.01f, 0.99f, -5.0f, 2e-5f, -4e-5f, 1.0f}});
    stat.isoSpeed[3] = 640;
    stat.expoTime[3] = 400;
    stat.regInfo.outOfFusion[4] = 1;
    const int32_t frames[2] = {3, 4};
    StSLParam param = {};
    ASSERT_EQ(GetSLParam(&param, 2, frames, record.get(), 12, 1), 0);
    EXPECT_EQ(param.numFrame, 2);
    EXPECT_EQ(param.bitWidth, 12u);
    EXPECT_EQ(param.iso[0], 640u);
    EXPECT_EQ(param.expo[0], 400.0f);
    const float expected[9] = {1.01f, 0.02f, 6.0f, -0.01f, 0.99f, -10.0f, 1e-5f, -2e-5f, 1.0f};
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(param.hMatrix[0].h[k], expected[k]) << k;
    }
    EXPECT_EQ(param.flag[0], 1);
    EXPECT_EQ(param.flag[1], 0);  // out of fusion
    ASSERT_EQ(GetSLParam(&param, 2, frames, record.get(), 12, 0), 0);
    EXPECT_EQ(param.flag[0], 0);  // registration not used
    ASSERT_EQ(UpdateEShortParam(&param), 0);
    EXPECT_EQ(param.numFrame, 0);
}

TEST(DreSteps, UpdateEShortParamKeepsTheOrderOfUsableFrames)
{
    StSLParam param = {};
    param.numFrame = 3;
    uint16_t images[3] = {};
    for (int i = 0; i < 3; ++i) {
        param.flag[i] = i == 0 ? 0 : 1;
        param.iso[i] = 100u + i;
        param.images[i] = &images[i];
        param.hMatrix[i].h[2] = static_cast<float>(i);
    }
    ASSERT_EQ(UpdateEShortParam(&param), 0);
    EXPECT_EQ(param.numFrame, 2);
    EXPECT_EQ(param.iso[0], 101u);
    EXPECT_EQ(param.iso[1], 102u);
    EXPECT_EQ(param.images[0], &images[1]);
    EXPECT_EQ(param.hMatrix[1].h[2], 2.0f);
}

// ---- the trace-point check ----

class TraceCheckTest : public ::testing::Test {
protected:
    static constexpr int kSetW = 64;
    static constexpr int kSetH = 48;
    static constexpr int kMaskW = 16;
    static constexpr int kMaskH = 12;

    void SetUp() override
    {
        record_ = std::make_unique<StSoftIspParam>();
        runInfo_ = std::make_unique<KovraRunInfoT>();
        std::memset(record_.get(), 0, sizeof(StSoftIspParam));
        std::memset(runInfo_.get(), 0, sizeof(KovraRunInfoT));
        mask_.assign(kMaskW * kMaskH, 0);
        HumanMaskImgT& m = runInfo_->humanParInfo.dstBodyMaskImg;
        m.data = mask_.data();
        m.width = kMaskW;
        m.height = kMaskH;
        m.stride = 0;  // as the library allocates it: rows of width bytes
        runInfo_->segReadyFlag = 1;
        StTracePointSet& set = record_->dreInput.tracePointSet;
        set.traceValid = 1;
        set.valuesPerPoint = 6;
        set.halfWidth = kSetW;
        set.halfHeight = kSetH;
        param_.w[kDreThRatioBackFailTrace].f = 0.35f;
        param_.w[kDreThNumBackFailTrace].i = 2;
    }
    // found: third value positive; traced: sixth value a residue (>= 0) rather than -1.
    void AddPoint(float x, float y, bool found, bool traced)
    {
        const float p[6] = {x, y, found ? 100.0f : -1.0f, x, y, traced ? 0.0f : -1.0f};
        points_.insert(points_.end(), p, p + 6);
    }
    int Check()
    {
        StTracePointSet& set = record_->dreInput.tracePointSet;
        set.points = points_.data();
        set.pointCount = static_cast<int32_t>(points_.size() / 6);
        return CheckRegistrationPointTrace(runInfo_.get(), record_.get(), &param_);
    }

    std::unique_ptr<StSoftIspParam> record_;
    std::unique_ptr<KovraRunInfoT> runInfo_;
    std::vector<unsigned char> mask_;
    std::vector<float> points_;
    StDreParam param_ = {};
};

TEST_F(TraceCheckTest, LostBackgroundPointsFailTheRegistration)
{
    for (int i = 0; i < 4; ++i) {
        AddPoint(4.0f * i, 8.0f, true, false);
    }
    AddPoint(30.0f, 30.0f, true, true);
    EXPECT_EQ(Check(), 0);  // 4 of 5 lost: ratio 0.8 and count 4 above their limits
    // The same points on the body do not count.
    std::fill(mask_.begin(), mask_.end(), 255);
    EXPECT_EQ(Check(), 1);
    EXPECT_TRUE(Logged("numPointBackOrg: 0; numPointBackFailTrace: 0; ratioBackFailTrace: 1.000000"));
}

TEST_F(TraceCheckTest, NothingToCheckPasses)
{
    AddPoint(1.0f, 1.0f, true, false);
    AddPoint(2.0f, 1.0f, true, false);
    AddPoint(3.0f, 1.0f, true, false);
    runInfo_->segReadyFlag = 0;
    EXPECT_EQ(Check(), 1);
    runInfo_->segReadyFlag = 1;
    runInfo_->humanParInfo.dstBodyMaskImg.data = nullptr;
    EXPECT_EQ(Check(), 1);
    runInfo_->humanParInfo.dstBodyMaskImg.data = mask_.data();
    record_->dreInput.tracePointSet.traceValid = 0;
    EXPECT_EQ(Check(), 1);
}

// Points at the far edge, beyond it, negative or NaN stay inside the mask (ASan watches the
// reads); a NaN point is not located at all.
TEST_F(TraceCheckTest, EdgeAndNonFinitePointsStayInsideTheMask)
{
    mask_.assign(kMaskW * kMaskH - 1, 0);  // a buffer that ends with the last pixel: no slack
    mask_.push_back(255);                  // the bottom right pixel is on the body
    runInfo_->humanParInfo.dstBodyMaskImg.data = mask_.data();
    AddPoint(kSetW - 0.25f, kSetH - 0.25f, true, false);  // rounds to column maskW, row maskH
    AddPoint(1e9f, 1e9f, true, false);
    AddPoint(-5.0f, -7.0f, true, true);
    AddPoint(kNaN, 3.0f, true, false);
    AddPoint(3.0f, std::numeric_limits<float>::infinity(), true, false);
    // Two lost points clamp onto the body; the NaN and infinite ones are not background points;
    // the negative one is traced: 1 background point, none lost.
    EXPECT_EQ(Check(), 1);
    EXPECT_TRUE(Logged("numPointOrg: 5; numPointTrace: 1;"));
    EXPECT_TRUE(Logged("numPointBackOrg: 1; numPointBackFailTrace: 0;"));
}

// ---- the fusion switch from the registration ----

TEST(DreSteps, RegistrationValidWordEnablesTheFusion)
{
    auto record = std::make_unique<StSoftIspParam>();
    std::memset(record.get(), 0, sizeof(StSoftIspParam));
    record->alignArea.mfnr.regValid = 1;
    ASSERT_EQ(UpdateInitKovra(record.get()), 0);
    EXPECT_EQ(record->dreInput.eShortFusionEnable, 1);
    EXPECT_EQ(record->slfSkipped, 0);
    record->alignArea.mfnr.regValid = 0;  // a failed reference set-up
    ASSERT_EQ(UpdateInitKovra(record.get()), 0);
    EXPECT_EQ(record->dreInput.eShortFusionEnable, 0);
    EXPECT_EQ(record->slfSkipped, 1);
}

}  // namespace
