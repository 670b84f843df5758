// A small last-frame state for the exposure-fusion stage: a soft-ISP record and run-info copy
// with a reference and two E-short frames of the sample's exposures (ISO 100 at 1/50 s and
// 1/400 s, so the initial gain is 0.5), identity homographies, one E-short tuning row whose
// homography limits are the sample tuning's, the images in the test host's pool, and a stage
// table of fakes that record their calls.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drc/aidrc_init.h"
#include "common/mem_pool.h"
#include "fusion/dre_types.h"
#include "fusion/fusion_params.h"
#include "fusion/fusion_stages.h"
#include "fusion/kovra_rgb_dre.h"
#include "host/host_memory.h"
#include "host/test_host.h"
#include "pipeline/algo_context.h"
#include "support/test_support.h"

namespace fusiontest {

constexpr int kW = 16;
constexpr int kH = 8;
constexpr int kStride = 24;
constexpr int kRefIso = 100;
constexpr int kRefExpo = 50;      // 1/50 s
constexpr int kEShortExpo = 400;  // 1/400 s: three stops under
constexpr int kRowLevel = 1000;   // the tuning row's light level (the request's is 200)

// Captured lines lose their trailing newlines.
inline bool Logged(std::string needle)
{
    while (!needle.empty() && needle.back() == '\n') {
        needle.pop_back();
    }
    return LogContains(needle);
}

inline HMatrix Identity()
{
    return HMatrix{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
}

inline void SetStatSlot(StMfnrRegInfo* reg, int slot, const HMatrix& h)
{
    std::memcpy(reinterpret_cast<unsigned char*>(reg) + offsetof(StMfnrRegInfo, hMatrix) + slot * sizeof(HMatrix), &h,
                sizeof(HMatrix));
}

inline HMatrix StatSlotOf(const StMfnrRegInfo& reg, int slot)
{
    HMatrix h;
    std::memcpy(&h, reinterpret_cast<const unsigned char*>(&reg) + offsetof(StMfnrRegInfo, hMatrix) + slot * sizeof(HMatrix),
                sizeof(HMatrix));
    return h;
}

inline void SetEShort12(StMfnrRegInfo* reg, const HMatrix& h)
{
    std::memcpy(reinterpret_cast<unsigned char*>(reg) + offsetof(StMfnrRegInfo, hMatrixEShort12), &h, sizeof(HMatrix));
}

// What the fake stages saw, in call order.
struct StageLog {
    std::vector<std::string> calls;
    std::vector<int> frameNumbers;
    int framesPrepared = -1;
    // Per stage: the status it returns (0 by default).
    int maskFusion = 0;
    int slf = 0;
    int maskHole = 0;
    int underExposure = 0;
    int fusion = 0;
    int fill = 0;
    // Called inside the per-frame fake (gain updates and the like).
    std::function<void(StRgbSLFParam*, int)> onFrame;
    std::function<void(StFusionEShortParam*)> onMaskHole;
    std::function<void(StFusionEShortParam*)> onMaskFusion;
    std::function<void(StFusionEShortParam*)> onUnderExposure;
};

inline StageLog& Stages()
{
    static StageLog log;
    return log;
}

inline const FusionStageTable& FakeStages()
{
    static const FusionStageTable table = {
        [](StFusionEShortParam* p, int shift) {
            Stages().calls.push_back("GetMaskFusionGPU " + std::to_string(shift));
            if (Stages().onMaskFusion) {
                Stages().onMaskFusion(p);
            }
            return Stages().maskFusion;
        },
        [](StRgbSLFParam* rgbSLF, StRgbSlfFrame*, uint16_t* planes, const StDreParam*, int n) {
            Stages().calls.push_back("RgbSLFEShort " + std::to_string(n));
            Stages().frameNumbers.push_back(n);
            EXPECT_NE(planes, nullptr);
            EXPECT_NE(rgbSLF->ghostMap, nullptr);
            rgbSLF->eShortImage = planes;  // as the frame set-up does
            if (Stages().onFrame) {
                Stages().onFrame(rgbSLF, n);
            }
            return Stages().slf;
        },
        [](StFusionEShortParam* p, int prepared) {
            Stages().calls.push_back("GetMaskHoleGPU " + std::to_string(prepared));
            Stages().framesPrepared = prepared;
            if (Stages().onMaskHole) {
                Stages().onMaskHole(p);
            }
            return Stages().maskHole;
        },
        [](StFusionEShortParam* p) {
            Stages().calls.push_back("GetMaskUnderExposure");
            if (Stages().onUnderExposure) {
                Stages().onUnderExposure(p);
            }
            return Stages().underExposure;
        },
        [](StFusionEShortParam*) {
            Stages().calls.push_back("FusionEShortGPU");
            return Stages().fusion;
        },
        [](StFusionEShortParam*, StHoleFillParam* hole) {
            Stages().calls.push_back("FillFusionHoleGPU " + std::to_string(hole->maxValueTh));
            return Stages().fill;
        },
    };
    return table;
}

// The fakes in place for the life of the object.
class ScopedFakeStages {
public:
    ScopedFakeStages()
    {
        Stages() = StageLog();
        SetFusionStages(&FakeStages());
    }
    ~ScopedFakeStages() { SetFusionStages(nullptr); }
    ScopedFakeStages(const ScopedFakeStages&) = delete;
    ScopedFakeStages& operator=(const ScopedFakeStages&) = delete;
};

class DreRequestTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    StSoftIspParam& Record() { return *record_; }
    KovraRunInfoT& RunInfo() { return *runInfo_; }
    DreModeCfg& Mode() { return Record().xmlCfgParams.dreFusionCfg.modes[0]; }
    CfgWord* Row() { return Mode().eShortFusion[0].v; }
    int Run() { return KovraRgbDRE(runInfo_.get(), record_.get(), Record().dreInput.rgbData, nullptr); }

    // An interleaved RGB image of the request's size in the pool, sample k = base + k.
    uint16_t* PoolImage(int base)
    {
        const size_t samples = static_cast<size_t>(3) * kH * kStride;
        auto* image = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(samples * 2), "FusionTest"));
        EXPECT_NE(image, nullptr);
        if (image != nullptr) {
            for (size_t k = 0; k < samples; ++k) {
                image[k] = static_cast<uint16_t>((base + k) & 0x3FFF);
            }
        }
        return image;
    }

    void AwaitModelTask()
    {
        TaskHolder* slot = Record().aidrcModelInitTask;
        if (slot != nullptr && *slot != nullptr) {
            (*slot)->WaitFinish();
        }
    }

    std::unique_ptr<StSoftIspParam> record_;
    std::unique_ptr<KovraRunInfoT> runInfo_;
    ScopedFakeStages fakes_;
};

inline void DreRequestTest::SetUp()
{
    Stages() = StageLog();
    testhost::ResetHost();
    ASSERT_TRUE(testhost::ResetMemory());
    SetMemAllocator(testhost::Allocator());
    record_ = std::make_unique<StSoftIspParam>();
    runInfo_ = std::make_unique<KovraRunInfoT>();
    std::memset(record_.get(), 0, sizeof(StSoftIspParam));
    std::memset(runInfo_.get(), 0, sizeof(KovraRunInfoT));
    StSoftIspParam& r = Record();
    r.aidrcModelInitTask = new TaskHolder;
    // Frames: the reference 0, E-short frames 1 and 2.
    FrameOrderT& order = r.frameOrder;
    order.numNormalFrm = 1;
    order.numEShortFrm = 2;
    order.eShortFrmIdx[0] = 1;
    order.eShortFrmIdx[1] = 2;
    order.indexRefFrm = 0;
    KovraStatInfoT& stat = r.kovraStatInfo;
    stat.isoSpeed[0] = kRefIso;
    stat.expoTime[0] = kRefExpo;
    for (int f = 1; f <= 2; ++f) {
        stat.isoSpeed[f] = kRefIso;
        stat.expoTime[f] = kEShortExpo;
    }
    // Registration slot s holds frame s + 1.
    SetStatSlot(&stat.regInfo, 0, Identity());
    SetStatSlot(&stat.regInfo, 1, Identity());
    SetEShort12(&stat.regInfo, Identity());
    // One E-short row: the check on, the sample tuning's homography limits.
    DreModeCfg& mode = Mode();
    mode.eShortFusionCount = 1;
    mode.eShortFusionLevel[0] = kRowLevel;
    CfgWord* row = Row();
    row[kDreRunCheckRegistration].i = 1;
    row[kDreExpoThreshold].i = 10000;
    row[kDreRangeValid].f = 0.4f;
    row[kDreRangeValid + 1].f = 0.9f;
    row[kDreThScale].f = 0.05f;
    row[kDreThTranslation].f = 50.0f;
    row[kDreThPerspective].f = 1e-4f;
    row[kDreThRatioHoleOverExposure].f = 0.1f;
    row[kDreSceneHoleFactor].f = 0.5f;
    row[kDreThRatioHoleImg].f = 10.0f;
    const int holeFill[kDreHoleFillWords] = {0, 240, 320, 3, 150, 35, 20, 100};
    std::memcpy(mode.holeFill, holeFill, sizeof(holeFill));
    StDreInput& dre = r.dreInput;
    dre.width = kW;
    dre.height = kH;
    dre.stride = kStride;
    dre.maxValueThDark = 16383;
    dre.bitWidthDark = 14;
    dre.eShortFusionEnable = 1;
    dre.rgbData = PoolImage(0);
    dre.imageEShortRgb[0] = PoolImage(100);
    dre.imageEShortRgb[1] = PoolImage(200);
    ClearLog();
}

inline void DreRequestTest::TearDown()
{
    AwaitModelTask();
    ReleaseAidrcModel(record_.get());  // what the model initialisation took, as the request's close does
    delete Record().aidrcModelInitTask;
    Record().aidrcModelInitTask = nullptr;
    UninitKovra(record_.get());
    EXPECT_FALSE(FusionParamsExist());
    EXPECT_EQ(GetLiveBlockCount(), 0u);
    testhost::SetMemoryFaults(testhost::MemoryFaults());
    testhost::ResetHost();
}

}  // namespace fusiontest
