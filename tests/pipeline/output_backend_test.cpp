// The output back end: "Rgb2YuvP010GPU" against its CPU twin (bit for bit, tables of 10, 12 and
// 14 bits, widths that are not multiples of 8, padding sentinels), then whole requests through the
// GPU and the test host's IPE into the host's output, in both memory models, with the failures
// of each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backend_test_util.h"
#include "common/thread/worker_pool.h"
#include "pipeline/gamma_tables.h"
#include "pipeline/output_backend.h"
#include "pipeline_test_util.h"

namespace {

using backendtest::Lcg;
using backendtest::PoolTest;
using testhost::IpeCallKind;

// Larger than 1023, so no converted 10-bit sample can be mistaken for an untouched one.
constexpr uint16_t kYuvSentinel = 0xBEEF;
// If padding were read as a pixel it would be clamped to the last table entry and disturb the last
// chroma average of the row.
constexpr uint16_t kRgbPadding = 0xFFFF;

// Rounds towards minus infinity without relying on how the compiler shifts negative numbers: -5 by
// 1 gives -((5 + 1) >> 1) = -3.
int FloorShift(int v, int s)
{
    return v >= 0 ? (v >> s) : -((-v + (1 << s) - 1) >> s);
}

// Scalar reference for the kernel. Each sample goes through the table first, and luma and chroma
// are computed from the corrected values. The weights are scaled by 1024, so one shift of 10 +
// dropBits removes both that scale and the bits above 10. Padding in yuv is left alone.
void Rgb2YuvTwin(const uint16_t* rgb, uint16_t* yuv, const uint16_t* lut, int width, int height, int stride,
                 int maxValue, int dropBits)
{
    const int shift = 10 + dropBits;
    const int rounding = 1 << (shift - 1);
    // Clamped on both sides: the index because samples may be as high as 65535 while the table has
    // maxValue + 1 entries, the result because table entries are 16 bits wide.
    auto gamma = [&](int v) { return std::min<int>(lut[std::min(v, maxValue)], maxValue); };
    auto pixel = [&](int x, int y, int c) { return gamma(rgb[(static_cast<size_t>(y) * stride + x) * 3 + c]); };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int value = (306 * pixel(x, y, 0) + 601 * pixel(x, y, 1) + 117 * pixel(x, y, 2) + rounding) >> shift;
            // The cap matters for the deeper tables: the luma weights add up to 1024, and with 14
            // bits white gives (16383 * 1024 + 8192) >> 14 = 1024.
            yuv[static_cast<size_t>(y) * stride + x] = static_cast<uint16_t>(std::min(value, 1023));
        }
    }
    // One chroma row for two full luma rows. With an odd height the last row has luma but no
    // chroma of its own.
    for (int gy = 0; gy < height / 2; ++gy) {
        for (int x = 0; x < width; x += 2) {
            // At an odd width the last block is one column wide and averages two samples instead
            // of four.
            const int columns = std::min(2, width - x);
            const int count = 2 * columns;
            int sums[3] = {0, 0, 0};
            for (int dy = 0; dy < 2; ++dy) {
                for (int dx = 0; dx < columns; ++dx) {
                    for (int c = 0; c < 3; ++c) {
                        sums[c] += pixel(x + dx, 2 * gy + dy, c);
                    }
                }
            }
            // A shift can replace the division since count is either 4 or 2. Adding half of count
            // rounds to nearest: a sum of 7 over 4 samples gives 9 >> 2 = 2.
            const int countShift = count == 4 ? 2 : 1;
            const int r = (sums[0] + count / 2) >> countShift;
            const int g = (sums[1] + count / 2) >> countShift;
            const int b = (sums[2] + count / 2) >> countShift;
            // Chroma starts right after the last luma row, at height and not at a slice height.
            uint16_t* out = yuv + static_cast<size_t>(height + gy) * stride + x;
            // The weights add up to 0, so any grey gives exactly 512. A saturated blue at 14 bits
            // gives 512 + 512 = 1024, which is why the upper clamp is needed.
            out[0] = static_cast<uint16_t>(std::clamp(FloorShift(-173 * r - 339 * g + 512 * b + rounding, shift) + 512, 0, 1023));
            // A block of a single column has room for U only. Writing V there would overwrite the
            // first padding sample or, without padding, the next row.
            if (columns == 2) {
                out[1] = static_cast<uint16_t>(std::clamp(FloorShift(512 * r - 429 * g - 83 * b + rounding, shift) + 512, 0, 1023));
            }
        }
    }
}

// Stride is in pixels and includes the padding. The buffers made from a Frame are sized by height,
// and sliceHeight is only handed on in the request.
struct Frame {
    int width, height, stride, sliceHeight;
};

// Fixture for the GPU and IPE tests. MakeRequest fills the parameters, run info, record and output
// buffer that Process passes to the back end, ExpectedYuv computes the intermediate image with the
// scalar twin, and ExpectOutput compares the final bytes.
class BackEndTest : public PoolTest {
protected:
    void SetUp() override
    {
        PoolTest::SetUp();
        testhost::ResetIpe();
        testhost::ResetDispatcher();
    }
    void TearDown() override
    {
        // The fixture owns the output buffer. A test that destroys it earlier must set the pointer
        // to null, or it would be destroyed twice.
        if (output_ != nullptr) {
            testhost::DestroyBuffer(output_);
        }
        // Whatever path a test took, including the failing ones, the engine may not be left
        // running.
        EXPECT_FALSE(testhost::IpeStarted());
        PoolTest::TearDown();
    }

    // RGB with 14 significant bits (a few samples above), padding at kRgbPadding.
    uint16_t* MakeRgb(const Frame& f, int maxValue, uint32_t seed)
    {
        const size_t samples = static_cast<size_t>(f.stride) * f.height * 3;
        uint16_t* rgb = AllocOf<uint16_t>(samples);
        Lcg lcg(seed);
        for (size_t i = 0; i < samples; ++i) {
            // i / 3 is the pixel index, and its remainder by the stride is the column, so all
            // three channels of a padding pixel get the same treatment.
            const bool inside = static_cast<int>(i / 3 % f.stride) < f.width;
            // About one sample in fifty is 65535, far above the table, to exercise the clamp of
            // the index. The fixed seed makes the image the same in each run.
            rgb[i] = !inside ? kRgbPadding : static_cast<uint16_t>(lcg.Below(50) == 0 ? 65535 : lcg.Below(maxValue + 1));
        }
        return rgb;
    }

    uint16_t* MakeYuv(const Frame& f)
    {
        // For an odd height this is half a row more than is used: 24 x 5 gives 180 samples, while
        // five luma and two chroma rows take 168.
        const size_t samples = static_cast<size_t>(f.stride) * f.height * 3 / 2;
        uint16_t* yuv = AllocOf<uint16_t>(samples);
        std::fill_n(yuv, samples, kYuvSentinel);
        return yuv;
    }

    // A request's records: 38 x 6 RGB at stride 48 into a 38 x 6 output at stride 40, slice 8,
    // unless a frame and an output layout are given.
    void MakeRequest(int outWidth = 38, int outHeight = 6, uint32_t outputBytes = 0, Frame frame = {38, 6, 48, 8},
                     int outStride = 40, int outSlice = 8)
    {
        // Overwrites output_ without releasing it, so a test that makes a second request has to
        // destroy the first buffer beforehand.
        frame_ = frame;
        outStride_ = outStride;
        outSlice_ = outSlice;
        params_ = {};
        params_.width = frame_.width;
        params_.height = frame_.height;
        params_.stride = frame_.stride;
        params_.sliceHeight = frame_.sliceHeight;
        params_.rgbData = MakeRgb(frame_, kRgbMaxValue, 3u);
        params_.yuvResult = MakeYuv(frame_);
        runInfo_ = pipelinetest::MakeRunInfo(nullptr);
        const testhost::Curve gammaIpe = testhost::DefaultGammaIpe();
        std::copy(gammaIpe.begin(), gammaIpe.end(), runInfo_->gammaIpe);
        runInfo_->outWidth = outWidth;
        runInfo_->outHeight = outHeight;
        runInfo_->outStride = outStride;
        runInfo_->outSliceHeight = outSlice;
        runInfo_->cameraID = 1;
        // An outputBytes of 0 means the exact NV12 size of the layout, 40 * 8 * 3 / 2 = 480 bytes
        // by default.
        output_ = testhost::CreateBuffer(outputBytes != 0 ? outputBytes : outStride * outSlice * 3 / 2);
        ASSERT_NE(output_, nullptr);
        runInfo_->imageOutYuv = output_;
        record_ = backendtest::MakeRecord(
            {frame.width, frame.height, frame.stride, frame.sliceHeight, outWidth, outHeight, outStride, outSlice}, 14);
    }

    // The 10-bit NV12 the GPU must leave: the twin with gammaIpe expanded to 14 bits in and out.
    std::vector<uint16_t> ExpectedYuv()
    {
        GammaDefParam def = {};
        // EXPECT and not ASSERT, because the fatal form can only be used in a function that
        // returns void.
        EXPECT_EQ(GammaDefInitFromRunInfo(reinterpret_cast<const int32_t*>(runInfo_->gammaIpe), kTableSize, 10, &def),
                  0);
        GammaLut lut = {};
        EXPECT_EQ(GammaIspInit(&def, 14, 14, &lut), 0);
        // Prefilled with the same sentinel as MakeYuv, so a comparison of the whole vector checks
        // the padding too.
        std::vector<uint16_t> yuv(static_cast<size_t>(frame_.stride) * frame_.height * 3 / 2, kYuvSentinel);
        Rgb2YuvTwin(params_.rgbData, yuv.data(), lut.table, frame_.width, frame_.height, frame_.stride, kRgbMaxValue,
                    4);
        GammaUninit(&lut);
        GammaDefUninit(&def);
        return yuv;
    }

    // Two views of one buffer: what the CPU has mapped, and what the device sees. In the
    // non-coherent mode they may differ until the buffer is flushed.
    const unsigned char* OutputCpu() const { return static_cast<const unsigned char*>(output_->getAddress(output_)); }
    const unsigned char* OutputDevice() const { return static_cast<const unsigned char*>(testhost::DeviceView(output_)); }

    // Same geometry in and out: the IPE renders the 10 bits unchanged, the output is their top 8.
    void ExpectOutput(const unsigned char* out, const std::vector<uint16_t>& yuv) const
    {
        const Frame& f = frame_;
        for (int row = 0; row < outSlice_ + outSlice_ / 2; ++row) {
            for (int x = 0; x < outStride_; ++x) {
                int expected = 0xAB;  // the host's fill: padding is not written
                if (x < f.width && row < f.height) {
                    expected = yuv[static_cast<size_t>(row) * f.stride + x] >> 2;
                } else if (x < f.width && row >= outSlice_ && row - outSlice_ < f.height / 2) {
                    // Both images keep chroma below luma, but at different rows: the output at its
                    // slice height, the intermediate one at the frame height. In the default
                    // layout, output row 8 comes from row 6, and rows 6 and 7 keep the fill.
                    expected = yuv[static_cast<size_t>(f.height + row - outSlice_) * f.stride + x] >> 2;
                }
                ASSERT_EQ(out[static_cast<size_t>(row) * outStride_ + x], expected) << x << "," << row;
            }
        }
    }

    int Process() { return Rgb2YuvProcess(&params_, record_.get(), runInfo_.get(), "rgbtoyuv"); }

    std::vector<IpeCallKind> CallKinds() const
    {
        std::vector<IpeCallKind> kinds;
        for (const testhost::IpeCall& call : testhost::IpeCalls()) {
            kinds.push_back(call.kind);
        }
        return kinds;
    }

    Frame frame_ = {};
    int outStride_ = 0;
    int outSlice_ = 0;
    Rgb2YuvParams params_ = {};
    std::unique_ptr<KovraRunInfoT> runInfo_;
    // Built from the same geometry as params_ and runInfo_. A test that changes runInfo_
    // afterwards leaves this record as it was.
    std::unique_ptr<StSoftIspParam> record_;
    IBuf* output_ = nullptr;
};

TEST_P(BackEndTest, KernelMatchesItsTwinBitForBit)
{
    // 38 has a remainder after groups of 8, 6 is below one group, and 21 x 5 is odd in both
    // directions, which brings in the one-column chroma block and the row without chroma.
    const Frame frames[] = {{38, 6, 48, 6}, {6, 4, 8, 4}, {21, 5, 24, 5}};
    for (int bits : {10, 12, 14}) {
        const int maxValue = (1 << bits) - 1;
        uint16_t* lut = AllocOf<uint16_t>(static_cast<size_t>(maxValue) + 1);
        Lcg lcg(7u + bits);
        for (int i = 0; i <= maxValue; ++i) {
            // Random entries instead of a smooth curve, so a lookup that is off by one index gives
            // a visibly different sample.
            lut[i] = static_cast<uint16_t>(lcg.Below(maxValue + 1));
        }
        for (const Frame& f : frames) {
            SCOPED_TRACE(testing::Message() << bits << " bits, " << f.width << " x " << f.height);
            uint16_t* rgb = MakeRgb(f, maxValue, 11u + f.width);
            uint16_t* yuv = MakeYuv(f);
            const size_t samples = static_cast<size_t>(f.stride) * f.height * 3 / 2;
            // Copied before the kernel runs, so the expected image starts from the same sentinels
            // as the real one.
            std::vector<uint16_t> expected(yuv, yuv + samples);
            // The tables have bits significant bits and the output has 10, so dropBits is 0, 2 or
            // 4.
            Rgb2YuvTwin(rgb, expected.data(), lut, f.width, f.height, f.stride, maxValue, bits - 10);
            ASSERT_EQ(GammaAndRgbToYuvP010Gpu(rgb, yuv, lut, f.width, f.height, f.stride, maxValue), 0);
            for (size_t i = 0; i < samples; ++i) {
                ASSERT_EQ(yuv[i], expected[i]) << "sample " << i;  // padding keeps its sentinel
            }
        }
    }
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
}

TEST_P(BackEndTest, KernelRefusals)
{
    const Frame f = {38, 6, 48, 6};
    uint16_t* rgb = MakeRgb(f, kRgbMaxValue, 1u);
    uint16_t* yuv = MakeYuv(f);
    uint16_t* lut = AllocOf<uint16_t>(16384);
    // A stride of 30 cannot hold 38 pixels.
    EXPECT_EQ(GammaAndRgbToYuvP010Gpu(rgb, yuv, lut, 38, 6, 30, kRgbMaxValue), -990);
    // 1000 is not of the form 2^n - 1, unlike the table limits 1023, 4095 and 16383.
    EXPECT_EQ(GammaAndRgbToYuvP010Gpu(rgb, yuv, lut, 38, 6, 48, 1000), -990);
    // A missing table gets past those checks and fails when it is converted to a memory object.
    // The counter below shows that whatever had been converted by then is released.
    EXPECT_EQ(GammaAndRgbToYuvP010Gpu(rgb, yuv, nullptr, 38, 6, 48, kRgbMaxValue), CL_INVALID_VALUE);
    EXPECT_TRUE(pipelinetest::Logged("[GPU]: convert memGammaLut error. status = -30"));
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
    EXPECT_EQ(yuv[0], kYuvSentinel);
}

TEST_P(BackEndTest, RequestEndToEnd)
{
    MakeRequest();
    // Computed from the inputs before the request runs, so nothing the back end does can influence
    // the expectation.
    const std::vector<uint16_t> expectedYuv = ExpectedYuv();
    ASSERT_EQ(Process(), 0);
    EXPECT_EQ(std::vector<uint16_t>(params_.yuvResult, params_.yuvResult + expectedYuv.size()), expectedYuv);
    ExpectOutput(OutputCpu(), expectedYuv);
    ExpectOutput(OutputDevice(), expectedYuv);  // flushed: the host sees what the CPU wrote
    EXPECT_EQ(CallKinds(), (std::vector<IpeCallKind>{IpeCallKind::kStart, IpeCallKind::kProcess, IpeCallKind::kStop}));
    OfflineIpeRequestT request;
    // Entry 1 is the process call, between start and stop. The host records the request as raw
    // bytes, and copying them out avoids any assumption about their alignment.
    std::memcpy(&request, testhost::IpeCalls()[1].request.data(), sizeof(request));
    EXPECT_EQ(request.inputWidth, 38);
    EXPECT_EQ(request.inputStride, 48);
    EXPECT_EQ(request.outStride, 40);
    EXPECT_EQ(request.physicalId, 1);
    EXPECT_EQ(request.f1, 10);  // the back-end entry
    EXPECT_EQ(request.f2, 1);
    // The IPE's input requested at the size it is filled with.
    bool inputAtStride = false;
    for (const testhost::MemoryCall& call : testhost::Calls()) {
        // The buffer is asked for with the stride, 48, as its width and the slice height, 8, as
        // its height. Asking for 38 x 6 would leave no room for the padded rows.
        inputAtStride |= call.kind == testhost::CallKind::kMallocGralloc && call.width == 48 && call.height == 8;
    }
    EXPECT_TRUE(inputAtStride);
    // The two blocks are the RGB and YUV images made by MakeRequest. Any further live block would
    // be a buffer the request had failed to give back.
    EXPECT_EQ(blocks_.size(), 2u);
    EXPECT_EQ(GetLiveBlockCount(), 2u);  // the two graphic buffers are gone
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
    EXPECT_TRUE(pipelinetest::Logged("bypassHdr = 0, bypassCCM = 0"));
    EXPECT_TRUE(pipelinetest::Logged("resultYuvIpeIbuf sliceheight=16 stride=64"));
}

// A frame tall enough for the CPU passes to run in bands on the worker pool: the same output,
// every luma and chroma row once, the padding untouched.
TEST_P(BackEndTest, BandedPassesOnTheWorkerPool)
{
    // The pool is shared by the process, so the test starts it only if there are no workers and
    // stops it only if it was the one that started it.
    const bool started = MultiThreadWorkerCount() == 0;
    if (started) {
        ASSERT_EQ(multi_thread_init_opt(), 0);
    }
    // An odd width and different strides and slices on the two sides: input stride 320 and slice
    // 206, output 312 and 204. Using one side's layout for the other would shift rows or columns.
    MakeRequest(301, 202, 0, {301, 202, 320, 206}, 312, 204);
    const std::vector<uint16_t> expectedYuv = ExpectedYuv();
    ASSERT_EQ(Process(), 0);
    EXPECT_EQ(std::vector<uint16_t>(params_.yuvResult, params_.yuvResult + expectedYuv.size()), expectedYuv);
    ExpectOutput(OutputCpu(), expectedYuv);
    ExpectOutput(OutputDevice(), expectedYuv);
    if (started) {
        multi_thread_deinit_opt();
    }
}

TEST_P(BackEndTest, SingleRowOutputWritesNoChroma)
{
    MakeRequest(38, 1);
    ASSERT_EQ(Process(), 0);
    const unsigned char* out = OutputDevice();
    // From the start of the chroma plane, 8 * 40 = 320, to the end of the buffer at 480. A height
    // of 1 halves to 0 chroma rows, so each of these bytes keeps the fill.
    for (int i = 8 * 40; i < 40 * 8 * 3 / 2; ++i) {
        ASSERT_EQ(out[i], 0xAB) << i;
    }
    EXPECT_EQ(out[0], params_.yuvResult[0] >> 2);
}

TEST_P(BackEndTest, NoOutputBufferFailsBeforeAnyGpuWork)
{
    struct Case {
        const char* name;
        void (*change)(KovraRunInfoT&);
        const char* logLine;
    };
    // Each case spoils one field of a good request. In the last one the buffer has 480 bytes, but
    // a slice of 16 needs 40 * 16 * 3 / 2 = 960.
    const Case cases[] = {
        {"no output IBuf", [](KovraRunInfoT& r) { r.imageOutYuv = nullptr; }, "ibuf image Dst Yuv is nullptr"},
        {"output stride below width", [](KovraRunInfoT& r) { r.outStride = 36; }, "output geometry 38 x 6 stride 36"},
        {"output too small", [](KovraRunInfoT& r) { r.outSliceHeight = 16; }, "imageOutYuv size 480 is less than 960"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeRequest();
        c.change(*runInfo_);
        // Cleared after the request is built, so the lines looked for below can only come from
        // this case.
        ClearLog();
        EXPECT_EQ(Process(), -995);
        EXPECT_TRUE(pipelinetest::Logged(c.logLine));
        // The untouched sentinel shows that the refusal comes before the GPU writes the
        // intermediate image, not just before the IPE runs.
        EXPECT_EQ(params_.yuvResult[0], kYuvSentinel);
        EXPECT_EQ(GetGpuClMemCount(), startCount_);
        EXPECT_FALSE(pipelinetest::Logged("Enter."));
        EXPECT_TRUE(testhost::IpeCalls().empty());
        // output_ still points to the buffer even where the case removed it from the run info, so
        // it is released through the fixture's pointer before the next request replaces it.
        testhost::DestroyBuffer(output_);
        output_ = nullptr;
    }
    MakeRequest();
    testhost::MemoryFaults faults;
    // The buffer exists but lacks its getAddress entry, so no CPU pointer to it can be had. This
    // too has to be noticed before the sentinel is overwritten.
    faults.missingIbufSlots = testhost::IbufSlot(offsetof(IBuf, getAddress));
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(Process(), -995);
    EXPECT_TRUE(pipelinetest::Logged("pointer image Dst Yuv is nullptr"));
    testhost::SetMemoryFaults(testhost::MemoryFaults());
    params_.rgbData = nullptr;
    EXPECT_EQ(Process(), -995);
    EXPECT_EQ(params_.yuvResult[0], kYuvSentinel);
}

TEST_P(BackEndTest, IpeFailuresReachTheCallerAndStopTheEngine)
{
    for (bool startFails : {true, false}) {
        SCOPED_TRACE(startFails ? "startIPE" : "processIPE");
        MakeRequest();
        testhost::IpeSettings settings;
        (startFails ? settings.startResult : settings.processResult) = 4;
        testhost::SetIpeSettings(settings);
        EXPECT_EQ(Process(), -995);
        EXPECT_TRUE(pipelinetest::Logged("run Offline IPE Failed!"));
        EXPECT_FALSE(testhost::IpeStarted());
        // After a failed start there is nothing to stop, so start is the last call. After a failed
        // process the engine is running and has to be stopped before the error is returned.
        EXPECT_EQ(CallKinds().back(), startFails ? IpeCallKind::kStart : IpeCallKind::kStop);
        // Neither failure may leave a partly written output, so the first byte still has the
        // host's fill.
        EXPECT_EQ(OutputDevice()[0], 0xAB);
        // Compared with blocks_ and not with a fixed number, because the images of the first pass
        // stay allocated during the second.
        EXPECT_EQ(GetLiveBlockCount(), blocks_.size());
        testhost::ResetIpe();
        testhost::DestroyBuffer(output_);
        output_ = nullptr;
    }
}

TEST_P(BackEndTest, OutputFlushFailureAfterTheWrite)
{
    MakeRequest();
    ASSERT_EQ(Process(), 0);
    // The first, undisturbed request shows how many flushes one run takes. This keeps the test
    // independent of the exact number.
    const int flushes = testhost::Counters().flushCalls;
    testhost::DestroyBuffer(output_);
    output_ = nullptr;
    MakeRequest();
    const std::vector<uint16_t> expectedYuv = ExpectedYuv();
    testhost::MemoryFaults faults;
    faults.failFlushAfter = flushes - 1;  // only the last one: the output's
    testhost::SetMemoryFaults(faults);
    const int before = testhost::Counters().flushCalls;
    EXPECT_EQ(Process(), -996);
    // The same number of flushes as in the good run means that the failure hit the last one and no
    // earlier step was skipped.
    EXPECT_EQ(testhost::Counters().flushCalls - before, flushes);
    EXPECT_TRUE(pipelinetest::Logged("imageOutYuv flushCache error"));
    // The copy into the output comes before its flush, so the CPU view is complete even though the
    // call returns -996.
    ExpectOutput(OutputCpu(), expectedYuv);  // written, not handed over
}

TEST_P(BackEndTest, GammaAndBufferFailures)
{
    MakeRequest();
    testhost::MemoryFaults faults;
    faults.failMallocAfter = 1;  // the curve's points, not its expansion
    testhost::SetMemoryFaults(faults);
    // The expansion itself reports -1000, as the log line shows, but the caller gets -999: the GPU
    // step replaces the code of a failed gamma setup.
    EXPECT_EQ(Process(), -999);
    EXPECT_TRUE(pipelinetest::Logged("[HDR+] GammaIspInit return -1000"));
    EXPECT_TRUE(pipelinetest::Logged("CallRgbToYuvOfflineGPU failed, ret = -999"));

    faults = testhost::MemoryFaults();
    // The first graphic buffer, the IPE's input, is obtained and the second is not, so the first
    // has to be released on this path. The live block check at the end of the test covers it.
    faults.failGrallocAfter = 1;  // the IPE's output buffer
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(Process(), -1000);
    EXPECT_TRUE(pipelinetest::Logged("Error:tmpExpRgb Malloc failed in Rgb2YuvProcess"));

    testhost::SetMemoryFaults(testhost::MemoryFaults());
    // An output width of zero makes the computed buffer size zero, which is refused with the same
    // code as a failed allocation, before the engine is started.
    runInfo_->outWidth = 0;
    ClearLog();
    EXPECT_EQ(Process(), -1000);
    EXPECT_TRUE(pipelinetest::Logged("sz is less than zero."));
    EXPECT_TRUE(testhost::IpeCalls().empty());
    runInfo_->outWidth = 38;

    faults.missingIbufSlots = testhost::IbufSlot(offsetof(IBuf, getSliceHeight));
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(Process(), -1000);  // the IPE input's layout cannot be read: nothing is written into it
    EXPECT_TRUE(testhost::IpeCalls().empty());
    EXPECT_EQ(GetLiveBlockCount(), blocks_.size());
}

// The two row helpers against their scalar formulas over every 16-bit value, at counts around
// the 16-sample vector step and at odd source and destination alignments; nothing past count
// is written.
TEST(BackEndRows, VectorRowsMatchTheScalarFormulas)
{
    Lcg lcg(77);
    // 0 and 1 have no full vector, 15 to 17 and 31 to 33 lie on either side of one and two steps,
    // and 47 leaves the longest possible remainder, 15 samples.
    for (int count : {0, 1, 15, 16, 17, 31, 32, 33, 47, 4007, 65536}) {
        for (int offset : {0, 1, 3}) {
            SCOPED_TRACE("count " + std::to_string(count) + ", offset " + std::to_string(offset));
            std::vector<uint16_t> src(static_cast<size_t>(count + offset));
            for (size_t i = 0; i < src.size(); ++i) {
                // Every value once in the longest row, random ones elsewhere.
                src[i] = static_cast<uint16_t>(count == 65536 ? i - offset : lcg.Next());
            }
            // Sixteen spare elements behind the row, one whole vector step, so a tail handled with
            // a full-width store would hit the guard values.
            std::vector<uint16_t> shifted(static_cast<size_t>(count + offset + 16), kYuvSentinel);
            std::vector<unsigned char> bytes(static_cast<size_t>(count + offset + 16), 0xA7);
            ShiftRowToIpe(src.data() + offset, shifted.data() + offset, count);
            HighBytesRow(src.data() + offset, bytes.data() + offset, count);
            for (int x = 0; x < count; ++x) {
                const uint16_t v = src[offset + x];
                // The shift moves 10 bits to the top of 16 and drops what does not fit: 1023
                // becomes 0xFFC0, while 1024 becomes 0. The high byte of 0xFFC0 is 255, the same
                // as 1023 >> 2, which is the relation ExpectOutput relies on.
                ASSERT_EQ(shifted[offset + x], static_cast<uint16_t>(v << 6)) << "x " << x;
                ASSERT_EQ(bytes[offset + x], static_cast<unsigned char>(v >> 8)) << "x " << x;
            }
            // The elements before the offset are guards as well: a helper that rounded its pointer
            // down to an aligned address would change them.
            for (int i = 0; i < offset; ++i) {
                EXPECT_EQ(shifted[i], kYuvSentinel);
                EXPECT_EQ(bytes[i], 0xA7);
            }
            for (size_t i = offset + count; i < shifted.size(); ++i) {
                EXPECT_EQ(shifted[i], kYuvSentinel);
                EXPECT_EQ(bytes[i], 0xA7);
            }
        }
    }
}

// Runs each BackEndTest case once per memory model. The non-coherent run is the one in which a
// forgotten flush shows up as a difference between the CPU and device views.
INSTANTIATE_TEST_SUITE_P(Memory, BackEndTest,
                         ::testing::Values(testhost::Coherence::kCoherent, testhost::Coherence::kNonCoherent),
                         backendtest::CoherenceName);

}  // namespace
