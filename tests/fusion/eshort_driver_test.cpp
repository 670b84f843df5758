// The E-short fusion driver with fake stages: their order and arguments, the hole stage and its
// ratio check, the fusion's maximum, failures at every stage and every allocation (nothing of
// the fusion survives them), the process-wide lock, and the GPU parameter object's lifecycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "filter/gaussian_gpu.h"
#include "fusion/eshort_driver.h"
#include "fusion/hole_fill.h"
#include "fusion_test_util.h"
#include "gpu/gpu_test_env.h"
#include "gpu/opencl_handle.h"

namespace {

using fusiontest::DreRequestTest;
using fusiontest::Logged;
using fusiontest::Stages;
using Calls = std::vector<std::string>;

constexpr uint32_t kOverExposed = 1000;

// Switches hole filling on with a hole-pixel threshold of 3.
void EnableHoles(DreModeCfg& mode)
{
    mode.holeFill[0] = 1;
    mode.holeFill[7] = 3;
}

// Whether another thread finds the fusion lock taken.
bool FusionLockHeldElsewhere()
{
    bool held = false;
    std::thread probe([&held] {
        std::mutex& m = GetFusionParamsMutex();
        held = !m.try_lock();
        if (!held) {
            m.unlock();
        }
    });
    probe.join();
    return held;
}

TEST_F(DreRequestTest, StagesRunInOrder)
{
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(Stages().calls, (Calls{"GetMaskFusionGPU 2", "RgbSLFEShort 1", "RgbSLFEShort 2", "GetMaskUnderExposure",
                                     "FusionEShortGPU"}));
    EXPECT_EQ(static_cast<int64_t>(Record().kovraStatInfo.eShortFusionSkipped), 0);
}

TEST_F(DreRequestTest, HoleStageWithHoleFilling)
{
    EnableHoles(Mode());
    Stages().onMaskFusion = [](StFusionEShortParam* p) {
        EXPECT_TRUE(FusionLockHeldElsewhere());
        for (uint32_t k = 0; k < p->height * p->stride; ++k) {
            p->maskOverExposure[k] = k % 5 == 0 ? 255 : 0;
        }
    };
    Stages().onMaskHole = [](StFusionEShortParam* p) {
        const StHoleFillParam& hole = p->holeFillParam;
        const size_t n = static_cast<size_t>(p->height) * p->stride;
        EXPECT_EQ(hole.grayMax, p->grayDataRef);
        EXPECT_EQ(std::memcmp(hole.maskHole, p->maskOverExposure, n), 0);
        EXPECT_EQ(std::memcmp(hole.maskOverExpo, p->maskOverExposure, n), 0);
        std::memset(hole.maskHole, 0, n);
        hole.maskHole[3] = hole.maskHole[40] = hole.maskHole[100] = 255;  // 3 holes
        p->numHole = 3;
        p->numOverExposure = kOverExposed;
    };
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(Stages().calls, (Calls{"GetMaskFusionGPU 2", "RgbSLFEShort 1", "RgbSLFEShort 2", "GetMaskHoleGPU 2",
                                     "GetMaskUnderExposure", "FusionEShortGPU", "FillFusionHoleGPU 32766"}));
    const KovraStatInfoT& stat = Record().kovraStatInfo;
    EXPECT_EQ(static_cast<int64_t>(stat.dreHoleFillEnable), 1);
    EXPECT_EQ(static_cast<double>(stat.dreHoleRatio[0]), static_cast<double>(3.0f / kOverExposed));
    EXPECT_EQ(static_cast<double>(stat.dreHoleRatio[1]),
              static_cast<double>(static_cast<float>(3.0 / (fusiontest::kW * fusiontest::kH))));
}

TEST_F(DreRequestTest, TooManyHolesGiveTheFusionUp)
{
    EnableHoles(Mode());
    Stages().onMaskHole = [](StFusionEShortParam* p) {
        p->numHole = 30;
        p->numOverExposure = kOverExposed;  // 0.03, above 0.1 / 5
    };
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(Stages().calls, (Calls{"GetMaskFusionGPU 2", "RgbSLFEShort 1", "RgbSLFEShort 2", "GetMaskHoleGPU 2"}));
    const KovraStatInfoT& stat = Record().kovraStatInfo;
    EXPECT_EQ(static_cast<int64_t>(stat.eShortFusionSkipped), 1);
    EXPECT_EQ(static_cast<double>(stat.dreHoleRatio[0]), static_cast<double>(0.03f));
    EXPECT_STREQ(stat.messageText, "RunKovraRgbSLFEshort return warning.\n");
    EXPECT_TRUE(Logged("CheckHoleRatio return warning,ret:1004"));
}

// maxValue = (int)(16383 / g + 0.5) within 0..65535 for the smallest gain, the first capped.
TEST_F(DreRequestTest, FusionMaximumFromTheSmallestGain)
{
    struct Case {
        float gains[3];
        uint32_t maxValue;
    };
    const Case cases[] = {
        {{0.5f, 0.5f, 0.5f}, 32766},      {{20000.0f, 30000.0f, 30000.0f}, 2},
        {{1.0f, 1.0f, 0.5f}, 32766},      {{0.2f, 0.5f, 0.5f}, 65535},
        {{1.0f, 1.0f, 1.0f}, 16383},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxValue);
        Stages().onFrame = [&c](StRgbSLFParam* rgbSLF, int) {
            std::copy(c.gains, c.gains + 3, rgbSLF->exposureGain.gainCurrent);
        };
        ASSERT_EQ(Run(), 0);
        EXPECT_EQ(Record().dreInput.maxValueThDark, c.maxValue);
        EXPECT_EQ(static_cast<int64_t>(Record().kovraStatInfo.dreMaxValueThDark), c.maxValue);
        TearDown();
        SetUp();
    }
}

// A failure of any stage ends the fusion; a warning gives it up. Either way the fusion's buffers,
// its GPU object and the OpenCL buffers it held are gone.
TEST_F(DreRequestTest, StageFailuresLeaveNothingBehind)
{
    ASSERT_TRUE(GpuReady());
    const size_t clBefore = GetTrackedClMemCount();
    struct Case {
        const char* stage;
        int fusiontest::StageLog::*status;
        bool warns;  // a positive status gives the fusion up (the mask stage's is ignored)
    };
    const Case cases[] = {
        {"GetMaskFusionGPU", &fusiontest::StageLog::maskFusion, false},
        {"RgbSLFEShort", &fusiontest::StageLog::slf, true},
        {"GetMaskHoleGPU", &fusiontest::StageLog::maskHole, true},
        {"GetMaskUnderExposure", &fusiontest::StageLog::underExposure, true},
        {"FusionEShortGPU", &fusiontest::StageLog::fusion, true},
        {"FillFusionHoleGPU", &fusiontest::StageLog::fill, true},
    };
    for (const Case& c : cases) {
        for (int status : {-990, kFusionStageNotBuilt}) {
            if (status > 0 && !c.warns) {
                continue;
            }
            SCOPED_TRACE(std::string(c.stage) + " " + std::to_string(status));
            EnableHoles(Mode());
            Stages().*c.status = status;
            // The mask stage leaves a GPU object with an OpenCL buffer and a dilation buffer.
            Stages().onMaskFusion = [](StFusionEShortParam* p) {
                DREFusionParams* params = GetFusionParams();
                ASSERT_NE(params, nullptr);
                cl_int err = 0;
                ASSERT_EQ(ConvertToClmem(GetOpenclHandle(), reinterpret_cast<char*>(p->maskUnderExposure),
                                         static_cast<size_t>(p->height) * p->stride, &params->clMaskUnderExposure.mem,
                                         &err),
                          CL_SUCCESS);
                params->clDilMaxMaskDn0.host = MallocWithTag(64, "FusionTest");
                ASSERT_NE(params->CreateGaussianBlurParam(8, 8, 8, 8, 27, 5.0f), nullptr);
            };
            Stages().onMaskHole = [](StFusionEShortParam* p) {
                std::memset(p->holeFillParam.maskHole, 255, static_cast<size_t>(p->height) * p->stride);
                p->numHole = 1;
                p->numOverExposure = kOverExposed;
            };
            const int ret = Run();
            const bool failed = status < 0;
            EXPECT_EQ(ret, failed ? -990 : 0);
            EXPECT_EQ(Stages().calls.back().rfind(c.stage, 0), 0u) << Stages().calls.back();
            EXPECT_FALSE(FusionParamsExist());
            EXPECT_EQ(GetTrackedClMemCount(), clBefore);
            const KovraStatInfoT& stat = Record().kovraStatInfo;
            EXPECT_STREQ(stat.messageText, failed ? "RunKovraRgbSLFEshort return error.\n"
                                                  : "RunKovraRgbSLFEshort return warning.\n");
            if (!failed) {
                EXPECT_EQ(static_cast<int64_t>(stat.eShortFusionSkipped), 1);
            }
            TearDown();
            SetUp();
        }
    }
}

// Every allocation of the stage failing in turn: -1000, nothing left; then the fusion completes.
TEST_F(DreRequestTest, AllocationFailuresLeaveNothingBehind)
{
    int completedAfter = -1;
    for (int n = 0; n < 64 && completedAfter < 0; ++n) {
        SCOPED_TRACE(n);
        EnableHoles(Mode());
        Stages().onMaskHole = [](StFusionEShortParam* p) {
            p->numHole = 1;
            p->numOverExposure = kOverExposed;
        };
        testhost::MemoryFaults faults;
        faults.failMallocAfter = n;
        testhost::SetMemoryFaults(faults);
        const int ret = Run();
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        if (ret == 0) {
            completedAfter = n;
            EXPECT_EQ(static_cast<int64_t>(Record().kovraStatInfo.eShortFusionSkipped), 0);
        } else {
            EXPECT_EQ(ret, -1000);
        }
        EXPECT_FALSE(FusionParamsExist());
        TearDown();
        SetUp();
    }
    // Three de-interleave temporaries, two maps per frame, four masks and two hole masks.
    EXPECT_EQ(completedAfter, 13);
}

TEST_F(DreRequestTest, MissingImageStopsTheFusion)
{
    FreeWithTag(Record().dreInput.imageEShortRgb[1], "FusionTest");
    Record().dreInput.imageEShortRgb[1] = nullptr;
    EXPECT_EQ(Run(), -995);
    EXPECT_TRUE(Stages().calls.empty());
    EXPECT_STREQ(Record().kovraStatInfo.messageText, "RunKovraRgbSLFEshort return error.\n");
}

// ---- the queue at the end of a fusion ----

// A user event that holds back every command queued after a barrier on it; opened once.
struct QueueGate {
    cl_event event = nullptr;
    bool open = false;
    void Open()
    {
        if (event != nullptr && !open) {
            open = clSetUserEventStatus(event, CL_COMPLETE) == CL_SUCCESS;
        }
    }
};

QueueGate& Gate()
{
    static QueueGate gate;
    return gate;
}

struct HeldMask {
    void* host = nullptr;
    size_t bytes = 0;
};

HeldMask& Held()
{
    static HeldMask held;
    return held;
}

// The last GPU stages leave kernels queued on the fusion's buffers (the under-exposure mask's
// dilation and blur write the mask in place, unwaited). Here such a write is held in the queue
// until the fusion's release waits for the queue: memory the fusion gave back and a new owner
// (the next request, another handle's request) then wrote keeps what its new owner wrote.
TEST_F(DreRequestTest, KernelsLeftQueuedEndBeforeTheFusionGivesItsBuffersBack)
{
    ASSERT_TRUE(GpuReady());
    Gate() = QueueGate();
    Held() = HeldMask();
    SetFusionDrainHookForTest([] { Gate().Open(); });
    Stages().onUnderExposure = [](StFusionEShortParam* p) {
        OpenclHandle* handle = GetOpenclHandle();
        DREFusionParams* params = GetFusionParams();
        ASSERT_NE(params, nullptr);
        Held() = {p->maskUnderExposure, static_cast<size_t>(p->height) * p->stride};
        cl_int err = CL_SUCCESS;
        ASSERT_EQ(ConvertToClmem(handle, reinterpret_cast<char*>(p->maskUnderExposure), Held().bytes,
                                 &params->clMaskUnderExposure.mem, &err),
                  CL_SUCCESS);
        Gate().event = clCreateUserEvent(handle->context, &err);
        ASSERT_EQ(err, CL_SUCCESS);
        ASSERT_EQ(clEnqueueBarrierWithWaitList(handle->cmdQueueGPU, 1, &Gate().event, nullptr), CL_SUCCESS);
        const cl_uchar written = 0x5A;
        ASSERT_EQ(clEnqueueFillBuffer(handle->cmdQueueGPU, params->clMaskUnderExposure.mem, &written, 1, 0,
                                      Held().bytes, 0, nullptr, nullptr),
                  CL_SUCCESS);
        ASSERT_EQ(clFlush(handle->cmdQueueGPU), CL_SUCCESS);
    };
    Stages().fusion = kFusionStageNotBuilt;  // given up after the stages, as the placeholder does
    const int ret = Run();
    SetFusionDrainHookForTest(nullptr);
    ASSERT_NE(Held().host, nullptr);
    // The mask's memory, taken and written by a new owner.
    std::vector<void*> taken;
    uint8_t* again = nullptr;
    for (int k = 0; k < 64 && again == nullptr; ++k) {
        void* block = MallocWithTag(static_cast<int>(Held().bytes), "FusionTest");
        ASSERT_NE(block, nullptr);
        taken.push_back(block);
        again = block == Held().host ? static_cast<uint8_t*>(block) : nullptr;
    }
    const bool reused = again != nullptr;
    if (reused) {
        std::memset(again, 0x11, Held().bytes);
    }
    Gate().Open();  // a release that did not wait let the write through only now
    EXPECT_EQ(clFinish(GetOpenclHandle()->cmdQueueGPU), CL_SUCCESS);
    clReleaseEvent(Gate().event);
    Gate() = QueueGate();
    const std::ptrdiff_t kept = reused ? std::count(again, again + Held().bytes, uint8_t{0x11}) : 0;
    for (void* block : taken) {
        FreeWithTag(block, "FusionTest");
    }
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(static_cast<int64_t>(Record().kovraStatInfo.eShortFusionSkipped), 1);
    ASSERT_TRUE(reused) << "the pool did not hand the mask's memory out again";
    EXPECT_EQ(kept, static_cast<std::ptrdiff_t>(Held().bytes))
        << "a kernel of the fusion wrote into memory the fusion had given back";
}

// ---- the hole-ratio check ----

TEST(HoleRatio, Cases)
{
    struct Case {
        const char* name;
        uint32_t numHole;
        uint32_t numOverExposure;
        int sceneId;
        int status;
        float ratioOver;
    };
    // Limits: 0.5 / 5 = 0.1 of the over-exposed pixels (0.05 in scene 13), 10 / 5 of the image.
    const Case cases[] = {
        {"below the hole-pixel threshold", 9, 10, 0, 0, 0.0f},
        {"at the limit", 10, 100, 0, 0, 0.1f},
        {"above the limit", 11, 100, 0, kHoleRatioWarning, 0.11f},
        {"no over-exposed pixel", 10, 0, 0, kHoleRatioWarning, 10.0f},
        {"scene 13 halves the limit", 10, 100, 13, kHoleRatioWarning, 0.1f},
        {"scene 13 at its limit", 10, 200, 13, 0, 0.05f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StFusionEShortParam p = {};
        p.width = 64;
        p.height = 64;
        p.holeFillParam.holePixelTh = 10;
        p.numHole = c.numHole;
        p.numOverExposure = c.numOverExposure;
        p.sceneId = c.sceneId;
        StDreParam dre = {};
        dre.w[kDreThRatioHoleOverExposure].f = 0.5f;
        dre.w[kDreSceneHoleFactor].f = 0.5f;
        dre.w[kDreThRatioHoleImg].f = 10.0f;
        dre.w[kDreHoleImgFactor].f = 1.0f;
        StRgbESLFParam eslf = {};
        EXPECT_EQ(CheckHoleRatio(&p, &eslf, &dre), c.status);
        EXPECT_EQ(eslf.ratioHoleOverExposure, c.ratioOver);
        EXPECT_EQ(p.ratioHoleOverExposure, c.ratioOver);
    }
}

TEST(HoleRatio, ImageShareAboveItsLimit)
{
    StFusionEShortParam p = {};
    p.width = 10;
    p.height = 10;
    p.numHole = 21;
    p.numOverExposure = 1000000;
    StDreParam dre = {};
    dre.w[kDreThRatioHoleOverExposure].f = 1.0f;
    dre.w[kDreThRatioHoleImg].f = 1.0f;
    dre.w[kDreHoleImgFactor].f = 1.0f;
    StRgbESLFParam eslf = {};
    EXPECT_EQ(CheckHoleRatio(&p, &eslf, &dre), kHoleRatioWarning);  // 0.21 > 1 / 5
    p.numHole = 20;
    EXPECT_EQ(CheckHoleRatio(&p, &eslf, &dre), 0);
    EXPECT_EQ(eslf.ratioHoleImg, 0.2f);
}

// ---- the GPU parameter object ----

class FusionParamsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testhost::ResetHost();
        ASSERT_TRUE(testhost::ResetMemory());
        SetMemAllocator(testhost::Allocator());
    }
    void TearDown() override
    {
        DestroyFusionParams();
        EXPECT_EQ(GetLiveBlockCount(), 0u);
        testhost::ResetHost();
    }
};

TEST_F(FusionParamsTest, OneInstanceUntilDestroyed)
{
    DREFusionParams* first = GetFusionParams();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetFusionParams(), first);
    EXPECT_EQ(first->clMaskUnderExposure.mem, nullptr);
    EXPECT_TRUE(first->blurList.empty());
    DestroyFusionParams();
    EXPECT_FALSE(FusionParamsExist());
    DestroyFusionParams();  // nothing to do
    EXPECT_FALSE(FusionParamsExist());
}

TEST_F(FusionParamsTest, DilationSlotsWithoutOpenclBuffers)
{
    DREFusionParams* params = GetFusionParams();
    ASSERT_NE(params, nullptr);
    params->clDilMaxMaskDn0.host = MallocWithTag(128, "FusionTest");
    EXPECT_EQ(params->ReleaseDilMaxParams(), 0);
    EXPECT_EQ(params->clDilMaxMaskDn0.host, nullptr);
    EXPECT_EQ(GetLiveBlockCount(), 0u);
    EXPECT_EQ(params->ReleaseDilMaxParams(), 0);  // both slots empty
}

TEST_F(FusionParamsTest, BlurRecordsClearedOnceAndReleasedByTheDestruction)
{
    ASSERT_TRUE(GpuReady());
    const size_t clBefore = GetTrackedClMemCount();
    DREFusionParams* params = GetFusionParams();
    ASSERT_NE(params, nullptr);
    GaussianBlurParams* blur = params->CreateGaussianBlurParam(32, 16, 40, 48, 27, 5.0f);
    ASSERT_NE(blur, nullptr);
    EXPECT_EQ(blur->width, 32);
    EXPECT_EQ(blur->strideOut, 48);
    EXPECT_EQ(blur->kLength, 27);
    EXPECT_EQ(blur->pucBlurImg, nullptr);
    EXPECT_EQ(blur->clDownScaleBuffer, nullptr);
    // A record whose buffers were made, as the blur does on first use.
    blur->pucBuff = static_cast<unsigned char*>(MallocWithTag(4096, "FusionTest"));
    cl_int err = 0;
    ASSERT_EQ(ConvertToClmem(GetOpenclHandle(), reinterpret_cast<char*>(blur->pucBuff), 4096,
                             &blur->clmilddleBlurBuffer, &err),
              CL_SUCCESS);
    ASSERT_NE(params->CreateGaussianBlurParam(8, 8, 8, 8, 15, 2.0f), nullptr);
    EXPECT_EQ(params->blurList.size(), 2u);
    EXPECT_EQ(params->ClearGaussianBlurParams(), 0);
    EXPECT_TRUE(params->blurList.empty());
    EXPECT_EQ(GetTrackedClMemCount(), clBefore);
    EXPECT_EQ(GetLiveBlockCount(), 0u);
    // The under-exposure mask's buffer goes with the instance.
    void* mask = MallocWithTag(4096, "FusionTest");
    ASSERT_EQ(ConvertToClmem(GetOpenclHandle(), static_cast<char*>(mask), 4096, &params->clMaskUnderExposure.mem, &err),
              CL_SUCCESS);
    ASSERT_NE(params->CreateGaussianBlurParam(8, 8, 8, 8, 15, 2.0f), nullptr);
    DestroyFusionParams();
    EXPECT_EQ(GetTrackedClMemCount(), clBefore);
    FreeWithTag(mask, "FusionTest");
}

}  // namespace
