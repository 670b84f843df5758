// The per-frame front end through the test host, frame by frame as the request driver calls it,
// then the last frame's waits, the fusion stand-in and the closing steps: every frame converted
// on the GPU and registered, the reference copy, IPE and segmentation tasks, the mask published,
// E-short frames kept at 14 bits, the fused request with its statistics,
// and nothing left in the pool. Also reference frame 1 (frame 0 converted with the request's
// tables and without the brightness curve), requests refused part-way, and the small steps.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drc/aidrc_init.h"
#include "gpu/nqe_engine.h"
#include "backend_test_util.h"
#include "common/device_root.h"
#include "common/mem_pool.h"
#include "config/tuning_loader.h"
#include "fusion/kovra_rgb_dre.h"
#include "gpu/gpu_test_env.h"
#include "host/colour_model.h"
#include "pipeline/deprocess.h"
#include "pipeline/dispatcher.h"
#include "pipeline/front_end.h"
#include "pipeline/request_driver.h"
#include "pipeline/segmentation.h"
#include "pipeline/stat_info.h"
#include "pipeline_test_util.h"
#include "segsdk/kyr_seg_model.h"
#include "segsdk/kyr_seg_sdk.h"
#include "support/test_support.h"

namespace {

using backendtest::Lcg;
using pipelinetest::Logged;

// The row length exceeds the width and the slice height exceeds the height (136 over 128, 100 over
// 96). Code that mixes up stride and width, or slice and height, then reads or writes the wrong
// samples and fails a comparison.
constexpr int kW = 128;
constexpr int kH = 96;
constexpr int kStride = 136;
constexpr int kSlice = 100;
// The masks have a quarter of the frame's size in each direction, 32 x 24, and the published mask
// uses rows of 40 bytes.
constexpr int kMaskW = kW / 4;
constexpr int kMaskH = kH / 4;
// Deliberately distinct from kStride, so a copy that used the source's row length for the
// published buffer would be noticed.
constexpr int kRefStride = 144;
constexpr int kRefSlice = 100;
constexpr int kMaskStride = 40;
// Fills the published buffers beforehand. Bytes that still hold it were not written, which is how
// the tests check padding and unpublished masks.
constexpr unsigned char kSentinel = 0x5A;
constexpr int kIso = 100;
constexpr int kExpo = 10000;
// A result of -1 as the host records it, in one byte.
constexpr uint8_t kNotifyFailed = 0xFF;

// The tuning is loaded once, on first use, and shared by the whole test program; the property
// holds only while the loader runs. Callers get a const reference, and SetUp copies it into each
// record, so a test may change its record's copy without affecting others.
const XmlCfgParams& Tuning()
{
    static const std::unique_ptr<XmlCfgParams> tuning = [] {
        ScopedProperty plain("vendor.orvane.debug.donotdecrypt", "1");
        auto params = std::make_unique<XmlCfgParams>();
        std::memset(params.get(), 0, sizeof(XmlCfgParams));
        const std::string dir = SourceDir() + "/data/tuning/plain/";
        EXPECT_EQ(KovraGetXmlConfig(dir.c_str(), params.get()), 0);
        return params;
    }();
    return *tuning;
}

// The counters are read through a function looked up in the segmentation library. The library is
// opened once and not closed here, so the function pointer stays valid. If the library or the
// symbol is absent, the expectation fails and zeroed counters are returned instead of calling a
// null pointer.
KyrSegCounters SdkCounters()
{
    static auto counters = [] {
        void* library = dlopen(DevicePath(kSegSdkPath).c_str(), RTLD_NOW);
        return library != nullptr ? reinterpret_cast<KyrSegCounters (*)()>(dlsym(library, "KyrSegGetCounters"))
                                  : nullptr;
    }();
    EXPECT_NE(counters, nullptr);
    return counters != nullptr ? counters() : KyrSegCounters{};
}

// A linear scene with corners for the tracker: a ramp, a grid of blocks of varied levels and a
// bright square, at `bits` bits for exposure 1.
std::vector<double> Scene(int bits)
{
    // Largest sample value, for example 1023 at 10 bits and 16383 at 14.
    const double top = (1 << bits) - 1;
    std::vector<double> rgb(static_cast<size_t>(kW) * kH * 3);
    // The seed is fixed, so each call yields the same blocks and frames of equal exposure show the
    // same scene.
    Lcg lcg(7);
    // 16 x 12 blocks of 8 x 8 pixels cover the 128 x 96 frame exactly; other frame sizes would
    // need other counts here and in the index below.
    std::vector<double> blocks(16 * 12);
    for (double& b : blocks) {
        b = 0.05 + 0.5 * lcg.Below(1000) / 1000.0;
    }
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            // Every second block is dimmed to 0.4 of its level in a checkerboard, which puts an
            // edge between neighbours and gives the tracker corners. The ramp adds a slow change
            // from left to right.
            double level = 0.02 + 0.1 * x / kW + blocks[(y / 8) * 16 + x / 8] * ((x / 8 + y / 8) % 2 == 0 ? 1.0 : 0.4);
            if (x >= 40 && x < 100 && y >= 20 && y < 90) {
                level += 0.3;
            }
            for (int k = 0; k < 3; ++k) {
                // The three channels are scaled by 0.8, 0.95 and 1.1, so an exchange of channels
                // is visible. The last can pass full scale in the bright square, hence the limit
                // at top.
                rgb[(static_cast<size_t>(y) * kW + x) * 3 + k] = std::min(top, top * level * (0.8 + 0.15 * k));
            }
        }
    }
    return rgb;
}

// The sample depth and the memory coherence the fixture is run with; both are applied in SetUp,
// before a frame exists.
struct FrameParam {
    int bits;
    testhost::Coherence coherence;
};

// Plays the request driver around the front end. A test calls MakeRequest, then RunFrame for each
// frame in turn, LastFrame, and Close with the resulting status. The frames, masks and published
// buffers belong to the fixture, and TearDown checks that nothing else is left allocated.
class FrontEndTest : public ::testing::TestWithParam<FrameParam> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(GpuReady());
        testhost::ResetHost();
        testhost::MemorySettings settings;
        settings.coherence = GetParam().coherence;
        // Host memory is reset with the wanted coherence before the allocator is handed to the
        // code under test and before InitGloble runs on the context.
        ASSERT_TRUE(testhost::ResetMemory(settings));
        SetMemAllocator(testhost::Allocator());
        context_ = std::make_unique<AlgoContext>();
        ASSERT_EQ(InitGloble(context_.get()), 0);
        // Both records get the same clients and tuning, because EndProcessAlgo is given the two of
        // them at the end of a request.
        for (StSoftIspParam* record : {&Record0(), &Record1()}) {
            record->memAllocator = const_cast<MemAllocatorT*>(testhost::Allocator());
            record->raw2yuvClient = testhost::IpeClient();
            record->xmlCfgParams = Tuning();
            backendtest::InstallDispatcher(record);
        }
        // The holders are empty slots on the heap. The front end and the fusion put their tasks
        // into them, and TearDown deletes them.
        Record0().bodyAndFaceSegTask = new TaskHolder;
        Record0().refOfflineIPETask = new TaskHolder;
        Record0().aidrcModelInitTask = new TaskHolder;
        bits_ = GetParam().bits;
        ClearLog();
    }
    void TearDown() override
    {
        // Tasks are waited for before anything is freed, since a running task may still use the
        // frames and buffers. Both the slot and the holder's content can be null, for instance
        // when a test ended before a task was started.
        for (TaskHolder** slot : {&Record0().bodyAndFaceSegTask, &Record0().refOfflineIPETask,
                                  &Record0().aidrcModelInitTask}) {
            if (*slot != nullptr && **slot != nullptr) {
                (**slot)->WaitFinish();
            }
            delete *slot;
            *slot = nullptr;
        }
        // The masks were allocated by MakeRequest, so they are freed here. The pointers are then
        // nulled, which keeps a second tear-down on the same request from freeing them again.
        if (caller_ != nullptr) {
            HumanParInfoT& hp = caller_->humanParInfo;
            FreeWithTag(hp.dstBodyMaskImg.data, "DestoryHumanParInfo");
            FreeWithTag(hp.dstSkinMaskImg.data, "DestoryHumanParInfo");
            hp.dstBodyMaskImg.data = nullptr;
            hp.dstSkinMaskImg.data = nullptr;
        }
        for (backendtest::HostImage& frame : frames_) {
            testhost::DestroyBuffer(frame.ibuf);
        }
        // These checks come after all the releases above and before the host is reset, as the
        // reset could wipe the counts. A pool block, host block, running IPE or segmentation
        // handle left over counts as a failure of the test that ran.
        EXPECT_EQ(GetLiveBlockCount(), 0u);
        EXPECT_EQ(testhost::Counters().liveBlocks, 0);
        EXPECT_FALSE(testhost::IpeStarted());
        EXPECT_EQ(SdkCounters().liveHandles, 0);
        testhost::ResetHost();
    }

    StSoftIspParam& Record0() { return context_->softIsp0; }
    StSoftIspParam& Record1() { return context_->softIsp1; }
    KovraRunInfoT& Copy0() { return context_->runInfo0; }

    // The request: one frame per EV (milli-EV), exposure 2^(ev / 1000) of the scene.
    void MakeRequest(const std::vector<int>& evs, int ref, int faces)
    {
        // Kept because RunFrame derives each frame's ISO from its EV.
        evs_ = evs;
        caller_ = pipelinetest::MakeRunInfo(nullptr);
        KovraRunInfoT& r = *caller_;
        r.frameNum = static_cast<int>(evs.size());
        for (size_t i = 0; i < evs.size(); ++i) {
            r.ev[i] = evs[i];
        }
        r.refFrameIndex = ref;
        r.zoomRect = {0, 0, kW, kH};
        r.yuvWidth = kW;
        r.yuvHeight = kH;
        r.yuvStride = kStride;
        r.yuvSliceHeight = kSlice;
        r.outWidth = kW;
        r.outHeight = kH;
        r.outStride = kW;
        r.outSliceHeight = kH;
        r.yuvSrcBitwidth = bits_;
        const testhost::Curve gamma = testhost::DefaultGammaBps();
        const testhost::Curve ipe = testhost::DefaultGammaIpe();
        const testhost::Curve gtm = testhost::DefaultGtmBps(g_gtmBreakPoints);
        // The curves put into the request are the same ones the camera frames are encoded with
        // below. De-processing with the request's tables can therefore undo the encoding; changing
        // one side alone would break the comparisons.
        for (int i = 0; i < kTableSize; ++i) {
            r.gammaBps[i] = gamma[i];
            r.gammaIpe[i] = ipe[i];
            r.gtmBps[i] = gtm[i];
        }
        testhost::MakeIpeHostTable(hostTable_, bits_);
        r.hostTable = hostTable_;
        // Must match the two entries for which hostTable_ has room.
        r.hostTableCount = 2;
        // The chain points at a member that RunFrame refills for each frame, so the request itself
        // need not change.
        r.srcFrameChain = &chainSlot_;
        r.dispatcherBufferInfo = &buffers_;
        r.faceNum = static_cast<uint32_t>(faces);
        for (int i = 0; i < faces; ++i) {
            // The first face covers the bright square of the scene, x 40 to 99 and y 20 to 89.
            // Each further face starts 2 pixels more to the right, so no two rectangles are equal.
            r.face[i].faceRect = {40 + 2 * i, 20, 99, 89};
        }
        // What processAlgo's frame-0 set-up allocates for a request with faces.
        if (faces >= 1) {
            for (HumanMaskImgT* mask : {&r.humanParInfo.dstBodyMaskImg, &r.humanParInfo.dstSkinMaskImg}) {
                mask->data = static_cast<unsigned char*>(MallocWithTag(kMaskW * kMaskH, "InitHumanParInfo"));
                mask->width = kMaskW;
                mask->height = kMaskH;
            }
        }
        // Luma and half as many chroma rows with padding: 144 x 100 x 3 / 2 = 21600 bytes. The
        // mask buffer takes 40 x 24 = 960.
        refYuv_.assign(static_cast<size_t>(kRefStride) * kRefSlice * 3 / 2, kSentinel);
        refMask_.assign(static_cast<size_t>(kMaskStride) * kMaskH, kSentinel);
        buffers_ = {};
        buffers_.refYuv = refYuv_.data();
        buffers_.refYuvSize = static_cast<uint32_t>(refYuv_.size());
        buffers_.refYuvWidth = kW;
        buffers_.refYuvHeight = kH;
        buffers_.refYuvStride = kRefStride;
        buffers_.refYuvSliceHeight = kRefSlice;
        buffers_.refBodyMask = refMask_.data();
        buffers_.refBodyMaskSize = static_cast<uint32_t>(refMask_.size());
        buffers_.refBodyMaskWidth = kMaskW;
        buffers_.refBodyMaskHeight = kMaskH;
        buffers_.refBodyMaskStride = kMaskStride;

        const std::vector<double> scene = Scene(bits_);
        const testhost::CameraCurves curves = {gamma.data(), gtm.data(), g_gtmBreakPoints};
        for (int ev : evs) {
            // An EV of -2000 gives 2^-2, a quarter of the scene's light, and 0 leaves it as it is.
            const double exposure = std::pow(2.0, ev / 1000.0);
            std::vector<double> linear(scene.size());
            for (size_t i = 0; i < scene.size(); ++i) {
                linear[i] = scene[i] * exposure;
            }
            backendtest::HostImage frame;
            frame.ibuf = testhost::CreateImage(kW, kH, 1022, kStride, kSlice);
            // A failed assertion in a helper returns from the helper only, so the test body would
            // go on with fewer frames than EVs.
            ASSERT_NE(frame.ibuf, nullptr);
            frame.data = static_cast<uint16_t*>(frame.ibuf->getAddress(frame.ibuf));
            frame.stride = kStride;
            frame.sliceHeight = kSlice;
            testhost::EncodeCameraFrame(linear, kW, kH, bits_, curves, frame.data, kStride, kSlice);
            // The samples were written by the CPU. They are handed to the device before use, which
            // matters for the run with non-coherent memory.
            testhost::SyncToDevice(frame.ibuf);
            frames_.push_back(frame);
        }
    }

    // One processAlgo call's front-end part, as the driver makes it.
    int RunFrame(int i)
    {
        KovraRunInfoT& r = *caller_;
        r.frameIdx = i;
        const int ev = evs_[static_cast<size_t>(i)];
        // Shorter exposures by a lower ISO: the brightness normalisation then evens them out
        // (its gain is expoTime / refExpoTime x refIso / isoSpeed).
        r.isoSpeed = static_cast<int>(std::lround(kIso * std::pow(2.0, ev / 1000.0)));
        r.expoTime = kExpo;
        // A different value for each frame, so that the statistics reveal a value stored under the
        // wrong index: frame 2 gets 1512.
        r.contrastValue = 1000u + 256u * static_cast<unsigned>(i);
        r.imageSrcYuv = frames_[static_cast<size_t>(i)].ibuf;
        chainSlot_ = frames_[static_cast<size_t>(i)].data;
        const int ret = ProcessRawFrameByFrame(caller_.get(), &Copy0(), &Record0());
        // The driver's share of the work: a frame is counted only when it succeeded. A refused
        // frame leaves the count where it was.
        if (ret == 0) {
            ++Record0().framesDone;
        }
        // The frame is registered with the pool for the call only.
        EXPECT_EQ(GetMemShift(frames_[static_cast<size_t>(i)].data + 8), 0u) << "frame " << i;
        return ret;
    }

    // Waits for a slot's task and accepts both an absent holder and a holder without a task, as
    // when segmentation is bypassed.
    void AwaitSlot(TaskHolder* holder)
    {
        if (holder != nullptr && *holder != nullptr) {
            (*holder)->WaitFinish();
        }
    }

    // The last frame's part of the driver: the reference handed over, the reference tasks, then
    // the fusion; the request's status (0, or -988 when the fusion was skipped).
    int LastFrame()
    {
        // The steps have to keep this order, and the first failure ends them, because the fusion
        // takes its input from dreInput after the hand-over.
        const int handOver = HandOverReferenceRgb(&Record0());
        if (handOver != 0) {
            return handOver;
        }
        AwaitSlot(Record0().refOfflineIPETask);
        // The status is read only after the wait, since the task may still be at work before it.
        if (Record0().refOfflineIPEStatus != 0) {
            return Record0().refOfflineIPEStatus;
        }
        AwaitSlot(Record0().bodyAndFaceSegTask);
        const int ret = KovraRgbDRE(&Copy0(), &Record0(), Record0().dreInput.rgbData, Record0().dreInput.rgbDataDGain);
        // A negative result is an error and is passed on. Any other result counts as success
        // unless the fusion recorded that it was skipped.
        if (ret < 0) {
            return ret;
        }
        return Record0().kovraStatInfo.eShortFusionSkipped != 0 ? -988 : 0;
    }

    // The closing steps.
    int Close(int status)
    {
        // All three tasks must be finished before EndProcessAlgo releases the buffers they may
        // use. This also holds for failed requests, where LastFrame may not have run.
        AwaitSlot(Record0().bodyAndFaceSegTask);
        AwaitSlot(Record0().refOfflineIPETask);
        AwaitSlot(Record0().aidrcModelInitTask);
        // A failed request is reported to the host once more, as 0xFF, so that it does not wait
        // for a mask that will not come. Success adds no notification here.
        if (status != 0) {
            DispatcherNotify(&Record0(), kRefYuvSegMaskSection, -1);
        }
        const int32_t requestStatus = status;
        return EndProcessAlgo(caller_.get(), &Copy0(), &Record0(), &context_->runInfo1, &Record1(), &requestStatus);
    }

    // Frame i's RGB as the de-process kernel gives it with the request's tables (copies taken
    // while the request held them), rows of kStride x 3 samples, padding unset.
    std::vector<uint16_t> ConvertedRgb(int i, const std::vector<uint16_t>& deGamma, const std::vector<uint16_t>& deGtm)
    {
        // The last slot of the input list, well clear of the few frames a test request has.
        constexpr int kFrameSlot = kMaxFrameNum - 1;
        const size_t samples = static_cast<size_t>(kH) * kStride * 3;
        // The buffers come from the pool because the GPU works on them, and they go back to it
        // when the function returns. A leak would show in the live block count of TearDown.
        PoolUniquePtr<unsigned short> gamma = MakeUniquePtr<unsigned short>(deGamma.size());
        PoolUniquePtr<unsigned short> gtm = MakeUniquePtr<unsigned short>(deGtm.size());
        PoolUniquePtr<unsigned short> rgb = MakeUniquePtr<unsigned short>(samples);
        PoolUniquePtr<unsigned char> grey = MakeUniquePtr<unsigned char>(static_cast<size_t>(kH / 2) * kW);
        std::copy(deGamma.begin(), deGamma.end(), gamma.get());
        std::copy(deGtm.begin(), deGtm.end(), gtm.get());
        const int maxValue = (1 << bits_) - 1;
        // The frame has to be registered for the kernel, as it is outside RunFrame, and taken off
        // the list again afterwards.
        AddInputYUVBufToList(frames_[static_cast<size_t>(i)].ibuf, kFrameSlot, this);
        // The gain argument brings samples to 14 bits when wanted, 1 << (14 - 10) = 16 for 10-bit
        // frames and 1 for 14-bit ones; the result here is compared before that gain, so callers
        // multiply by it themselves.
        const int ret = DeProcessAndNV12ToRGBAndDownScale2X2GPU(
            frames_[static_cast<size_t>(i)].data, rgb.get(), grey.get(), gtm.get(), gamma.get(), nullptr, kW, kH,
            kSlice, kStride, kW / 2, maxValue, 1 << (14 - bits_), 0, 0, 0, bits_, 0);
        ReleaseInputYUVBufFromList(kFrameSlot, this);
        EXPECT_EQ(ret, 0);
        // Copied out while the pool buffer still exists.
        return std::vector<uint16_t>(rgb.get(), rgb.get() + samples);
    }

    // Returns a copy, because imageExpRgb is reused by the next frame and is released at the end
    // of the request. Its rows contain the padding up to kStride.
    std::vector<uint16_t> ExpRgb() const
    {
        const uint16_t* rgb = context_->softIsp0.imageExpRgb;
        return std::vector<uint16_t>(rgb, rgb + static_cast<size_t>(kH) * kStride * 3);
    }

    // imageSegYuv at 8 bits, rows of kW bytes.
    std::vector<unsigned char> Seg8Bit() const
    {
        // The image is packed: rows are kW samples apart and the chroma starts right after luma
        // row kH - 1. Dropping the two low bits turns 10-bit samples into bytes, for example 1023
        // into 255.
        const uint16_t* seg = context_->softIsp0.imageSegYuv;
        std::vector<unsigned char> out(static_cast<size_t>(kW) * kH * 3 / 2);
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                out[y * kW + x] = static_cast<unsigned char>(seg[y * kW + x] >> 2);
            }
        }
        for (int v = 0; v < kH / 2; ++v) {
            for (int x = 0; x < kW; ++x) {
                out[kW * kH + v * kW + x] = static_cast<unsigned char>(seg[(kH + v) * kW + x] >> 2);
            }
        }
        return out;
    }

    // Checks every byte of the published buffer, not just the picture. Luma fills rows 0 to 95,
    // rows 96 to 99 are the slice gap, chroma fills rows 100 to 147, and columns 128 to 143 are
    // padding. Gap, padding and the rows after the chroma must still hold the sentinel.
    void ExpectRefYuvPublished(const std::vector<unsigned char>& yuv8) const
    {
        for (size_t i = 0; i < refYuv_.size(); ++i) {
            const int row = static_cast<int>(i / kRefStride);
            const int x = static_cast<int>(i % kRefStride);
            int expected = kSentinel;
            if (x < kW && row < kH) {
                expected = yuv8[row * kW + x];
            } else if (x < kW && row >= kRefSlice && row - kRefSlice < kH / 2) {
                expected = yuv8[kW * kH + (row - kRefSlice) * kW + x];
            }
            ASSERT_EQ(refYuv_[i], expected) << "row " << row << " x " << x;
        }
    }

    int bits_ = 10;
    // Holds both records and the driver's copies of the request, so it has to outlive each task
    // started from them.
    std::unique_ptr<AlgoContext> context_;
    std::unique_ptr<KovraRunInfoT> caller_;
    std::vector<int> evs_;
    std::vector<backendtest::HostImage> frames_;
    void* chainSlot_ = nullptr;
    // The request keeps a pointer to this table, so it is a member and not a local of MakeRequest.
    unsigned char hostTable_[2 * testhost::kIpeTemplateEntryBytes] = {};
    ORVANEDispatcherBufferInfo buffers_ = {};
    std::vector<unsigned char> refYuv_;
    std::vector<unsigned char> refMask_;
};

// The complete good path: three normal frames, two E-short frames and one face, with frame 0 as
// reference. Later checks rely on state left by earlier ones, so the order of the blocks matters.
TEST_P(FrontEndTest, FiveFramesThenTheRequestWithoutFusion)
{
    MakeRequest({0, 0, 0, -2000, -2000}, 0, 1);
    StSoftIspParam& r0 = Record0();
    const int gainTo14 = 1 << (14 - bits_);

    ASSERT_EQ(RunFrame(0), 0);
    // Frame 0 is the reference: tables, copy, both tasks, imagePipleRgb.
    ASSERT_NE(r0.deGammaLut, nullptr);
    ASSERT_NE(r0.deGtmLut, nullptr);
    // Taken now, because the next frame overwrites imageExpRgb.
    const std::vector<uint16_t> reference = ExpRgb();
    EXPECT_EQ(std::vector<uint16_t>(r0.imagePipleRgb, r0.imagePipleRgb + reference.size()), reference);
    // The last frame releases the tables, and ConvertedRgb needs them afterwards, hence the
    // copies. The de-gamma table has one entry for each possible sample value.
    const std::vector<uint16_t> deGamma(r0.deGammaLut, r0.deGammaLut + (1 << bits_));
    const std::vector<uint16_t> deGtm(r0.deGtmLut, r0.deGtmLut + kDeGtmLutSize);
    // Guards the comparison above, which two all-zero images would also satisfy.
    EXPECT_NE(std::count_if(reference.begin(), reference.end(), [](uint16_t v) { return v > 0; }), 0);
    EXPECT_NE(*r0.refOfflineIPETask, nullptr);
    EXPECT_NE(*r0.bodyAndFaceSegTask, nullptr);
    EXPECT_TRUE(Logged("ref frame gainRef="));
    EXPECT_EQ(r0.frameOrder.numEShortFrm, 2);

    for (int i = 1; i < 5; ++i) {
        ClearLog();
        ASSERT_EQ(RunFrame(i), 0) << "frame " << i;
        EXPECT_TRUE(Logged("Eshort frame gain=")) << "frame " << i;
    }
    EXPECT_EQ(r0.framesDone, 5);
    // The last registration released the tables.
    EXPECT_EQ(r0.deGammaLut, nullptr);
    EXPECT_EQ(r0.deGtmLut, nullptr);
    // Every frame after the reference was registered and kept: near-identity matrices for the
    // still scene, the E-short pair registered to each other at the last frame.
    const StMfnrRegInfo& reg = r0.kovraStatInfo.regInfo;
    for (int i = 1; i < 5; ++i) {
        EXPECT_EQ(reg.outOfFusion[i], 0) << "frame " << i;
    }
    for (int slot = 0; slot < 4; ++slot) {
        HMatrix h;
        // The matrix is copied bytewise from its offset, so no aligned pointer or reference to a
        // member of the statistics is formed.
        std::memcpy(&h, reinterpret_cast<const unsigned char*>(&reg) + offsetof(StMfnrRegInfo, hMatrix) +
                            slot * sizeof(HMatrix),
                    sizeof(HMatrix));
        // In this row-by-row 3 x 3 matrix, h[0] is the horizontal scale and h[2] and h[5] are the
        // shifts. Nothing moves in the scene, so they must be close to 1, 0 and 0, with half a
        // pixel allowed.
        EXPECT_NEAR(h.h[0], 1.0f, 0.02f) << slot;
        EXPECT_NEAR(h.h[2], 0.0f, 0.5f) << slot;
        EXPECT_NEAR(h.h[5], 0.0f, 0.5f) << slot;
        EXPECT_EQ(std::memcmp(&r0.mfnrOutput.hMatrix[slot], &h, sizeof(HMatrix)), 0) << slot;
    }
    // The E-short frames kept at 14 bits, in frame order, their row padding zero.
    ASSERT_EQ(r0.eShortCount, 2);
    for (int n = 0; n < 2; ++n) {
        const uint16_t* kept = r0.dreInput.imageEShortRgb[n];
        ASSERT_NE(kept, nullptr);
        // The E-short frames are frames 3 and 4 of the request, so kept image n belongs to frame 3
        // + n. The expectation is converted afresh from the source.
        const std::vector<uint16_t> converted = ConvertedRgb(3 + n, deGamma, deGtm);
        for (size_t k = 0; k < converted.size(); ++k) {
            // A row has 136 x 3 = 408 samples, of which those from 128 x 3 = 384 on are padding.
            // The fresh conversion leaves them unset, so the kept image is compared with 0 there.
            const bool padding = static_cast<int>(k % (kStride * 3)) >= kW * 3;
            ASSERT_EQ(kept[k], padding ? 0 : converted[k] * gainTo14) << n << " " << k;
        }
        EXPECT_EQ(r0.rawInfo.eShortExpoTime[n], kExpo);
        EXPECT_EQ(r0.rawInfo.eShortIsoSpeed[n], kIso / 4);
    }
    // Two frames were kept, so the third place must be empty.
    EXPECT_EQ(r0.dreInput.imageEShortRgb[2], nullptr);

    // The last frame: the tasks, then the fusion, which prepares both E-short frames (warp, ghost
    // detection, masks) and fuses them into the reference planes, with the model initialisation
    // beside it.
    EXPECT_EQ(r0.dreInput.eShortFusionEnable, 1);
    const int status = LastFrame();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(r0.refOfflineIPEStatus, 0);
    EXPECT_EQ(r0.bodyAndFaceSegStatus, 0);
    EXPECT_TRUE(Logged("enter RunRGBWarp"));
    EXPECT_TRUE(Logged("Exit ProcessRGBGhostDetectionEShort"));
    EXPECT_FALSE(Logged("RGBGhostDetectionEShort return error"));
    EXPECT_FALSE(Logged("FusionEShort return error"));
    EXPECT_FALSE(Logged("FusionEShort return warning"));
    EXPECT_STREQ(r0.kovraStatInfo.messageText, "");
    EXPECT_EQ(r0.dreInput.bitWidthDark, 12);
    // The pointer is checked before the wait below, which would otherwise go through an empty
    // holder.
    ASSERT_NE(*r0.aidrcModelInitTask, nullptr);
    (*r0.aidrcModelInitTask)->WaitFinish();
    // NQEInitlize took one manager reference; the request's tear-down drops it.
    EXPECT_EQ(r0.aidrcModelInitStatus, 0);
    EXPECT_EQ(GetNQEManagerRefCount(), 1);
    // The test drops the reference itself so that the count can be seen going from 1 to 0.
    ReleaseAidrcModel(&r0);
    EXPECT_EQ(GetNQEManagerRefCount(), 0);
    EXPECT_EQ(r0.dreInput.imageEShortRgb[0], nullptr);  // freed by the stage
    EXPECT_EQ(r0.dreInput.imageEShortRgb[1], nullptr);
    const std::vector<unsigned char> yuv8 = Seg8Bit();
    ExpectRefYuvPublished(yuv8);
    std::vector<unsigned char> body(kMaskW * kMaskH);
    std::vector<unsigned char> skin(kMaskW * kMaskH);
    // The expected masks come from running the default model on the CPU with the same 8-bit image
    // that was published. The comparison therefore covers the image, the model and the copy into
    // the wider rows.
    KyrSegApplyModel(KyrSegDefaultModel(), yuv8.data(), kW, kH, kMaskW, kMaskH, body.data(), skin.data());
    for (int y = 0; y < kMaskH; ++y) {
        for (int x = 0; x < kMaskStride; ++x) {
            ASSERT_EQ(refMask_[y * kMaskStride + x], x < kMaskW ? body[y * kMaskW + x] : kSentinel) << y << " " << x;
        }
    }
    // An empty mask would make the comparison above meaningless, so at least one pixel must be
    // set.
    EXPECT_NE(std::count(body.begin(), body.end(), 255), 0);
    EXPECT_EQ(testhost::IpeCalls().size(), 3u);  // start, process, stop

    // The closing steps: the statistics written, everything released.
    EXPECT_EQ(Close(status), 0);
    // One entry only: the whole request notified the host once, with success, and closing added
    // nothing.
    EXPECT_EQ(testhost::NotifyResults(), (std::vector<uint8_t>{0}));
    const KovraStatInfoT& trace = caller_->processTrace;  // packed: members read by value
    EXPECT_EQ(static_cast<int64_t>(trace.status), 0);
    EXPECT_EQ(static_cast<int64_t>(trace.eShortFusionSkipped), 0);
    EXPECT_EQ(static_cast<int64_t>(trace.dreNumEShortFrm), 2);
    EXPECT_EQ(static_cast<int64_t>(trace.dreRunCheckRegistration), 1);
    // 16383 / g with g the measured gain of the -2 EV frames (0.25 within 1 %).
    EXPECT_NEAR(static_cast<double>(trace.dreMaxValueThDark), 16383.0, 164.0);
    EXPECT_EQ(static_cast<int64_t>(trace.framesReceived), 5);
    EXPECT_EQ(static_cast<int64_t>(trace.segReadyByte), 1);
    EXPECT_EQ(static_cast<int64_t>(trace.expoTime[4]), kExpo);
    EXPECT_EQ(static_cast<int64_t>(trace.isoSpeed[0]), kIso);
    EXPECT_EQ(static_cast<int64_t>(trace.isoSpeed[4]), kIso / 4);
    EXPECT_EQ(static_cast<int64_t>(trace.contrastValue[2]), 1000u + 512u);
    EXPECT_EQ(static_cast<int64_t>(trace.ev[3]), -2000);
    EXPECT_EQ(static_cast<int64_t>(trace.frameOrder.numEShortFrm), 2);
    EXPECT_EQ(caller_->gtmBps[kTableSize - 1], 4096u);
    EXPECT_EQ(std::memcmp(caller_->gtmBreakPoints, g_gtmBreakPoints, sizeof(caller_->gtmBreakPoints)), 0);
    // Closing puts the record back to its starting state, with no frames counted and no images
    // held, so the next request can begin with frame 0.
    EXPECT_EQ(r0.framesDone, 0);
    EXPECT_EQ(r0.imageExpRgb, nullptr);
    EXPECT_EQ(r0.dreInput.imageEShortRgb[0], nullptr);
}

TEST_P(FrontEndTest, ReferenceFrameOneConvertsFrameZeroWithTheRequestTables)
{
    // The reference is the second frame, so frame 0 passes through the front end before the
    // reference's data exist.
    MakeRequest({0, 0, -2000, -2000}, 1, 1);
    StSoftIspParam& r0 = Record0();
    ASSERT_EQ(RunFrame(0), 0);
    EXPECT_EQ(r0.frameOrder.indexRefFrm, 1);
    // The tables exist from the first frame on, built from frame 0's curves.
    ASSERT_NE(r0.deGammaLut, nullptr);
    // The expectation is computed from the record's gamma curve with the same function, one entry
    // for each of the 2^bits sample values.
    std::vector<uint16_t> expected(static_cast<size_t>(1) << bits_);
    ASSERT_EQ(CalcDeGammaTable(r0.gammaBps, bits_, expected.data()), 0);
    EXPECT_EQ(std::vector<uint16_t>(r0.deGammaLut, r0.deGammaLut + expected.size()), expected);
    // Remembered so that frame 1 can be shown to reuse the table; a rebuilt one would normally sit
    // at another address.
    uint16_t* const tableAtFrame0 = r0.deGammaLut;
    // Frame 0 came before the brightness curve exists: its grey image is the encoded luma.
    const StMfnrParam& mfnr = r0.alignArea.mfnr;
    // Brightness normalisation must be off for this frame, otherwise the grey values below would
    // be changed by it.
    EXPECT_EQ(mfnr.brightnessNormalize.paramsCFG.run, 0);
    const uint16_t* y = frames_[0].data;
    const auto* grey = static_cast<const unsigned char*>(mfnr.greyMatch.plane[0]);
    for (int by = 0; by < kH / 2; ++by) {
        for (int bx = 0; bx < kW / 2; ++bx) {
            const int sum = y[2 * by * kStride + 2 * bx] + y[2 * by * kStride + 2 * bx + 1] +
                            y[(2 * by + 1) * kStride + 2 * bx] + y[(2 * by + 1) * kStride + 2 * bx + 1];
            // The mean of 2 x 2 luma samples, rounded and scaled to 8 bits. At 10 bits, four
            // samples of 500 give (2000 + 8) >> 4 = 125. Four of 1023 give 4100 >> 4 = 256, which
            // is why the value is limited to 255.
            const int value = std::min((sum + (1 << (bits_ - 7))) >> (bits_ - 6), 255);
            ASSERT_EQ(grey[by * mfnr.greyMatch.stride + bx], value) << bx << "," << by;
        }
    }
    const std::vector<uint16_t> frame0 = ExpRgb();
    // Shows that the frame was really converted, as the equality checks with frame 1 would also
    // hold for blank images.
    EXPECT_NE(std::count_if(frame0.begin(), frame0.end(), [](uint16_t v) { return v > 0; }), 0);
    EXPECT_EQ(*r0.refOfflineIPETask, nullptr);  // nothing started before the reference frame

    ASSERT_EQ(RunFrame(1), 0);
    EXPECT_EQ(r0.deGammaLut, tableAtFrame0);  // not built again
    // Frame 1 shows the same scene at the same exposure: the same linear RGB.
    EXPECT_EQ(ExpRgb(), frame0);
    EXPECT_EQ(std::vector<uint16_t>(r0.imagePipleRgb, r0.imagePipleRgb + frame0.size()), frame0);
    ASSERT_EQ(RunFrame(2), 0);
    ASSERT_EQ(RunFrame(3), 0);
    const int status = LastFrame();
    EXPECT_EQ(status, 0);
    // With faces and reference frame 1 nothing is segmented, but the reference is published once.
    EXPECT_EQ(r0.bodyAndFaceSegStatus, 0);
    ExpectRefYuvPublished(Seg8Bit());
    // The mask buffer is untouched in its full size, so the one notification covered the image
    // alone.
    EXPECT_EQ(std::count(refMask_.begin(), refMask_.end(), kSentinel), static_cast<long>(refMask_.size()));
    EXPECT_EQ(testhost::NotifyResults(), std::vector<uint8_t>{0});
    EXPECT_EQ(Close(status), 0);
    EXPECT_EQ(static_cast<int64_t>(caller_->processTrace.segReadyByte), 0);
}

TEST_P(FrontEndTest, SegmentationBypassedLeavesThePublicationToTheIpeTask)
{
    // Only this record's copy of the tuning is changed, and SetUp makes a new copy for the next
    // test.
    Record0().xmlCfgParams.bypassCfgParams.SemanticSegBypass = 1;
    // The library's counters run on across tests, so the number before the request is the
    // baseline.
    const int entries = SdkCounters().entryCalls;
    MakeRequest({0, -2000}, 0, 1);
    ASSERT_EQ(RunFrame(0), 0);
    EXPECT_TRUE(Logged("Bypass AiParsing!"));
    EXPECT_EQ(*Record0().bodyAndFaceSegTask, nullptr);
    ASSERT_EQ(RunFrame(1), 0);
    const int status = LastFrame();
    ExpectRefYuvPublished(Seg8Bit());
    EXPECT_EQ(std::count(refMask_.begin(), refMask_.end(), kSentinel), static_cast<long>(refMask_.size()));
    EXPECT_EQ(testhost::NotifyResults(), std::vector<uint8_t>{0});
    // No further entry into the segmentation library took place, so the bypass avoids the call and
    // does not merely discard its result.
    EXPECT_EQ(SdkCounters().entryCalls, entries);
    EXPECT_EQ(Close(status), 0);
}

// Requests that end part-way: the closing steps release everything, the tables included.
TEST_P(FrontEndTest, RequestsRefusedPartWay)
{
    // A refused request: failingFrame good frames are run first, then change is applied and
    // frameToRun is submitted. In the first row one frame succeeds and frame 2 follows where frame
    // 1 is due.
    struct Case {
        const char* name;
        std::vector<int> evs;
        int failingFrame;
        std::function<void(KovraRunInfoT&)> change;  // before the failing frame
        int frameToRun;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"out of order", {0, 0, -2000, -2000}, 1, [](KovraRunInfoT&) {}, 2, -995,
         "Error: frameIndex 1, frameIdx 2 is invalid!"},
        {"other geometry", {0, 0, -2000, -2000}, 1, [](KovraRunInfoT& r) { r.yuvWidth = kW - 8; }, 1, -995,
         "differs from frame 0"},
        {"four E-short frames", {0, 0, -2000, -2000, -2000, -2000}, 0, [](KovraRunInfoT&) {}, 0, -998,
         "Error: FrameOrder return error, 4 EShort frames, at most 3 are kept."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeRequest(c.evs, 0, 1);
        for (int i = 0; i < c.failingFrame; ++i) {
            ASSERT_EQ(RunFrame(i), 0);
        }
        // The tables exist only once a frame has succeeded. The last row is refused at frame 0 and
        // is left out of this check.
        if (c.failingFrame >= 1) {
            ASSERT_NE(Record0().deGammaLut, nullptr);
        }
        c.change(*caller_);
        EXPECT_EQ(RunFrame(c.frameToRun), c.status);
        // Only part of the text is searched for, so the rest of the message may change freely.
        EXPECT_NE(std::string(Record0().kovraStatInfo.messageText).find(c.message), std::string::npos)
            << Record0().kovraStatInfo.messageText;
        // Closing succeeds although the request failed; the failure is passed on through the
        // trace's status and the 0xFF notification.
        EXPECT_EQ(Close(c.status), 0);
        EXPECT_EQ(static_cast<int64_t>(caller_->processTrace.status), c.status);
        EXPECT_EQ(Record0().deGammaLut, nullptr);
        EXPECT_EQ(testhost::NotifyResults().back(), kNotifyFailed);
        // Each row gets a fresh fixture, and the tear-down also runs the leak checks for that row.
        // The frames and the request are dropped afterwards because their buffers have just been
        // destroyed; kept in the list, the frames would be destroyed a second time by the next
        // tear-down.
        TearDown();
        SetUp();
        frames_.clear();
        caller_.reset();
    }
}

// Two runs cover both depths and both kinds of memory without the full cross product. The
// generated names read 10bitCoherent and 14bitNonCoherent.
INSTANTIATE_TEST_SUITE_P(Frames, FrontEndTest,
                         ::testing::Values(FrameParam{10, testhost::Coherence::kCoherent},
                                           FrameParam{14, testhost::Coherence::kNonCoherent}),
                         [](const ::testing::TestParamInfo<FrameParam>& info) {
                             return std::to_string(info.param.bits) + "bit" +
                                    (info.param.coherence == testhost::Coherence::kCoherent ? "Coherent"
                                                                                            : "NonCoherent");
                         });

// ---- the small steps ----

TEST(FrontEndSteps, CurContrast)
{
    // The contrast is the value divided by 256 without rounding, at least 1 and at most
    // 4294967295. So 1000 gives 3, 255 would give 0 and is raised to 1, and 2^40 would give 2^32
    // and is capped. The value just below 2^40 reaches the limit exactly.
    const struct {
        uint64_t value;
        uint32_t contrast;
    } cases[] = {{0, 1}, {255, 1}, {256, 1}, {512, 2}, {1000, 3}, {(1ull << 40) - 1, 4294967295u},
                 {1ull << 40, 4294967295u}, {~0ull, 4294967295u}};
    for (const auto& c : cases) {
        EXPECT_EQ(CurContrastOf(c.value), c.contrast) << c.value;
    }
}

TEST(FrontEndSteps, IsoExpoCheckAppliesToEarlyNormalFrames)
{
    // Class 0 is a normal frame. The check applies to a normal frame with at most five normal
    // frames before it, so what counts is the number of normal frames, not the index.
    int32_t classes[kMaxFrameNum] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(NeedCheckIsoExpo(classes, 0), 1);
    EXPECT_EQ(NeedCheckIsoExpo(classes, 5), 1);  // five normal frames before it
    EXPECT_EQ(NeedCheckIsoExpo(classes, 6), 0);  // six
    EXPECT_EQ(NeedCheckIsoExpo(classes, 7), 0);  // E-short
    // Turning frame 2 into an E-short frame leaves five normal ones before frame 6, which brings
    // that frame back under the check.
    classes[2] = 1;
    EXPECT_EQ(NeedCheckIsoExpo(classes, 6), 1);
    // Index 14 lies past the fourteen frames listed and must be answered with 0.
    EXPECT_EQ(NeedCheckIsoExpo(classes, 14), 0);
}

TEST(FrontEndSteps, InitBpsGtmAndPrintArray)
{
    testhost::ResetHost();
    SetMemAllocator(testhost::Allocator());
    auto info = pipelinetest::MakeRunInfo(nullptr);
    // A wrong last entry, to show that InitBpsGtm replaces it with 4096; the entry before it must
    // read 1024 afterwards.
    info->gtmBps[kTableSize - 1] = 77;
    ASSERT_EQ(InitBpsGtm(info.get()), 0);
    EXPECT_EQ(info->gtmBps[kTableSize - 1], 4096u);
    EXPECT_EQ(info->gtmBps[kTableSize - 2], 1024u);
    EXPECT_EQ(std::memcmp(info->gtmBreakPoints, g_gtmBreakPoints, sizeof(info->gtmBreakPoints)), 0);

    ClearLog();
    // Includes a negative number and the largest 32-bit one, whose ten digits need the most room
    // of the four in the printed line.
    const int32_t values[4] = {7, -3, 2147483647, 0};
    EXPECT_EQ(PrintArray(values, 4), 0);
    EXPECT_TRUE(Logged("7 -3 2147483647 0  "));
    testhost::MemoryFaults faults;
    // The very first allocation fails, so PrintArray has to return -1000 and log the error instead
    // of writing into a null buffer.
    faults.failMallocAfter = 0;
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(PrintArray(values, 4), -1000);
    EXPECT_TRUE(Logged("Error : MALLOC! in Function:PrintArray"));
    testhost::ResetHost();
}

TEST(FrontEndSteps, SetMnfrOutputCopiesTheRegistrationResults)
{
    auto record = std::make_unique<StSoftIspParam>();
    std::memset(record.get(), 0, sizeof(StSoftIspParam));
    StMfnrParam& mfnr = record->alignArea.mfnr;
    // Each source field gets its own recognisable value, so a result copied from the wrong field
    // is noticed.
    mfnr.heldWord = 41;
    const float pair[2] = {1.5f, -2.25f};
    std::memcpy(mfnr.heldPair, pair, sizeof(pair));
    mfnr.longOutOfFusion = 1;
    unsigned char* fill = reinterpret_cast<unsigned char*>(&mfnr.longFusionParams);
    for (size_t i = 0; i < sizeof(mfnr.longFusionParams); ++i) {
        // The pattern takes 256 different byte values before it repeats, so a block copied with a
        // shift or cut short does not compare equal.
        fill[i] = static_cast<unsigned char>(i * 7);
    }
    mfnr.ghostAppendParams.ghostFactor = 321;
    mfnr.noiseTable[255] = 999;
    StMfnrRegInfo& reg = record->kovraStatInfo.regInfo;
    reg.mergedFrames = 4;
    for (int s = 0; s < kMfnrMaxFrames; ++s) {
        // The first element carries the slot number, 1 for slot 0, 2 for slot 1 and so on, which
        // reveals matrices stored in the wrong order.
        HMatrix h = {{1.0f + s, 0, 0, 0, 1, 0, 0, 0, 1}};
        std::memcpy(reinterpret_cast<unsigned char*>(&reg) + offsetof(StMfnrRegInfo, hMatrix) + s * sizeof(HMatrix),
                    &h, sizeof(h));
    }
    ASSERT_EQ(SetMnfrOutput(record.get()), 0);
    const StMfnrOutput& out = record->mfnrOutput;
    EXPECT_EQ(out.value, 41);
    EXPECT_EQ(out.mergedFrames, 4);
    EXPECT_EQ(out.flag, 1);
    EXPECT_EQ(record->dreInput.regPair[0], -2.25f);  // swapped
    EXPECT_EQ(record->dreInput.regPair[1], 1.5f);
    EXPECT_EQ(std::memcmp(&out.longFusionParams, &mfnr.longFusionParams, sizeof(out.longFusionParams)), 0);
    EXPECT_EQ(out.ghostAppendParams.ghostFactor, 321);
    EXPECT_EQ(out.noiseTable[255], 999);
    for (int s = 0; s < kMfnrMaxFrames; ++s) {
        EXPECT_EQ(out.hMatrix[s].h[0], 1.0f + s);
    }
}

TEST(FrontEndSteps, FusionStageRefusesNullRecords)
{
    auto record = std::make_unique<StSoftIspParam>();
    std::memset(record.get(), 0, sizeof(StSoftIspParam));
    uint16_t rgb[4] = {1, 2, 3, 4};
    // Each record is left out once, and both calls must return -995. The last sample is read
    // afterwards to show that the image was not touched.
    EXPECT_EQ(KovraRgbDRE(nullptr, record.get(), rgb, nullptr), -995);
    // The temporary request lives until the call has returned, so the pointer taken from it is
    // valid throughout.
    EXPECT_EQ(KovraRgbDRE(pipelinetest::MakeRunInfo(nullptr).get(), nullptr, rgb, nullptr), -995);
    EXPECT_EQ(rgb[3], 4);
}

}  // namespace
