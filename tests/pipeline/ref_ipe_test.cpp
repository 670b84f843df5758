// The reference frame's IPE request end to end through the test host: the source copy, the
// rendering into imageSegYuv, the publication in refYuv, every failing host call (stopIPE after
// every successful start), the checks of the host's buffers, the task and the NV12 dump. Both
// memory models: the host IPE works on memory, so the input must be flushed and the output
// invalidated.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend_test_util.h"
#include "common/mem_pool.h"
#include "pipeline/ref_ipe.h"
#include "pipeline_test_util.h"
#include "support/test_support.h"

namespace {

using backendtest::Geometry;
using testhost::IpeCallKind;

// Drives the reference frame's rendering against a simulated host and checks both the pixels and
// the trace it leaves: IPE calls, notifications, log lines and live memory blocks. Start builds a
// fresh host, record, input frame and publication buffer, and a test may call it again for each
// case. CopyRefSrcYuv has to run before RefFrameOfflineIPE, which renders from that copy into
// imageSegYuv and then, with a dispatcher installed, publishes an 8-bit version in refYuv. Faults
// are switched on between those two calls when they are meant for the request and not for the
// copy. TearDown ends each test with a leak check.
constexpr unsigned char kRefSentinel = 0x77;
constexpr int kCameraId = 2;
constexpr Geometry kGeometry = {38, 6, 64, 8, 38, 6, 40, 6};  // the copy buffer gets slice 16

// The parameter is the memory model, so each test body runs once with coherent and once with
// non-coherent memory. Start reads it with GetParam, which makes the same expectations hold for
// both.
class RefIpeTest : public ::testing::TestWithParam<testhost::Coherence> {
protected:
    void SetUp() override { Start(12); }
    void TearDown() override
    {
        // Injected faults are lifted first, so that a test which ends with them active does not
        // disturb the clean-up. The two record buffers are freed before the block count is read,
        // which leaves zero only if the code under test released everything else. IpeStarted is
        // read before ResetHost, while the host is still as the test left it.
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        FreeWithTag(record_->imageSegYuv, "test");
        FreeWithTag(record_->srcYuvCopyUptr, "test");
        EXPECT_EQ(GetLiveBlockCount(), 0u);
        EXPECT_FALSE(testhost::IpeStarted());
        testhost::ResetHost();
    }

    void Start(int bits, const Geometry& g = kGeometry)
    {
        // On a repeated Start the old record still owns up to two blocks. They go back before
        // ResetMemory replaces the memory they came from; on the first call from SetUp there is no
        // record yet.
        if (record_ != nullptr) {
            FreeWithTag(record_->imageSegYuv, "test");
            FreeWithTag(record_->srcYuvCopyUptr, "test");
        }
        testhost::ResetHost();
        testhost::MemorySettings settings;
        settings.coherence = GetParam();
        settings.fillByte = 0x3C;
        ASSERT_TRUE(testhost::ResetMemory(settings));
        // The allocator has to be in place before the MallocWithTag call below, which must draw
        // from the simulated memory for the live block count to mean anything.
        SetMemAllocator(testhost::Allocator());
        bits_ = bits;
        g_ = g;
        record_ = backendtest::MakeRecord(g, bits);
        // The size is luma plus half as much chroma, in samples, times two bytes: with the default
        // geometry 6 * 40 * 3 / 2 * 2 = 720 bytes.
        record_->imageSegYuv = static_cast<uint16_t*>(
            MallocWithTag(g.outSlice * g.outStride * 3 / 2 * 2, "InitKovra"));
        frame_ = backendtest::MakeHostFrame(g.inWidth, g.inHeight, g.inStride, g.inSlice, bits, 99u + bits);
        record_->srcYuvData = frame_.data;
        framePointer_ = frame_.data;
        info_ = std::make_unique<KovraRunInfoT>();
        std::memset(info_.get(), 0, sizeof(KovraRunInfoT));
        // The chain holds the address of a pointer to the frame, not the frame itself. That
        // pointer must name the same data as srcYuvData, or CopyRefSrcYuv refuses the call, and it
        // is a member so that its address outlives Start.
        info_->srcFrameChain = &framePointer_;
        info_->cameraID = kCameraId;
        info_->pInputSettingBuffer = &metadata_;
        info_->dispatcherBufferInfo = &bufferInfo_;
        // One byte per sample: 48 * 8 * 3 / 2 = 576 bytes, or twelve rows of 48. The stride and
        // slice are larger than the 38 x 6 picture, so there is padding to the right and below in
        // which a stray write replaces the sentinel.
        refYuv_.assign(48 * 8 * 3 / 2, kRefSentinel);
        bufferInfo_ = {};
        bufferInfo_.refYuv = refYuv_.data();
        bufferInfo_.refYuvSize = static_cast<uint32_t>(refYuv_.size());
        bufferInfo_.refYuvWidth = g.outWidth;
        bufferInfo_.refYuvHeight = g.outHeight;
        bufferInfo_.refYuvStride = 48;
        bufferInfo_.refYuvSliceHeight = 8;
        // Cleared last, so that a log line a test looks for cannot come from the set-up or from an
        // earlier case of its loop.
        ClearLog();
    }

    // Strides count 16-bit samples, not bytes. A row number at or beyond the slice height
    // addresses chroma: with slice 8, row 8 is the first chroma row. Seg follows the same rule
    // with the output stride and slice.
    uint16_t Src(int x, int row) const { return frame_.data[static_cast<size_t>(row) * g_.inStride + x]; }
    uint16_t Seg(int x, int row) const { return record_->imageSegYuv[static_cast<size_t>(row) * g_.outStride + x]; }

    // Runs the two steps in their required order and returns the status that RefFrameOfflineIPE
    // writes through its last argument. The publication buffer is passed only when a dispatcher is
    // installed, so a plain Render covers the case with a null buffer.
    RetStatus Render(int faceNum = 0)
    {
        RetStatus status = 0;
        EXPECT_EQ(CopyRefSrcYuv(record_.get(), info_.get()), 0);
        RefFrameOfflineIPE(record_.get(), record_->hasDispatchOps ? &bufferInfo_ : nullptr, &metadata_, kCameraId,
                           faceNum, &status);
        return status;
    }

    // imageSegYuv holds the input at 10 bits (same geometry: nothing resampled).
    void ExpectRendering() const
    {
        // 12-bit input loses two bits and 14-bit input four, while 10-bit input is unchanged; for
        // example a 12-bit 4095 becomes 1023. The comparison is sample by sample, so it fits only
        // geometries whose input and output sizes are equal.
        const int shift = bits_ - 10;
        for (int y = 0; y < g_.outHeight; ++y) {
            for (int x = 0; x < g_.outWidth; ++x) {
                ASSERT_EQ(Seg(x, y), Src(x, y) >> shift) << x << "," << y;
            }
        }
        // Chroma has half the rows but the full number of samples per row, since the two
        // components alternate. Each buffer finds its first chroma row by its own slice height,
        // here 8 for the input and 6 for the output.
        for (int v = 0; v < g_.outHeight / 2; ++v) {
            for (int x = 0; x < g_.outWidth; ++x) {
                ASSERT_EQ(Seg(x, g_.outSlice + v), Src(x, g_.inSlice + v) >> shift) << x << " chroma " << v;
            }
        }
    }

    void ExpectPublished() const
    {
        const int stride = bufferInfo_.refYuvStride;
        const int slice = bufferInfo_.refYuvSliceHeight;
        // Walks the whole buffer, padding included. With stride 48 and slice 8, byte 389 is row 8,
        // column 5, so it must equal Seg(5, 6) >> 2, the first chroma row. Byte 40 lies right of
        // the 38 columns, and rows 6, 7 and 11 hold no picture, so these must still hold the
        // sentinel.
        for (size_t i = 0; i < refYuv_.size(); ++i) {
            const int row = static_cast<int>(i / stride);
            const int x = static_cast<int>(i % stride);
            int expected = kRefSentinel;
            if (x < g_.outWidth && row < g_.outHeight) {
                expected = Seg(x, row) >> 2;
            } else if (x < g_.outWidth && row >= slice && row - slice < g_.outHeight / 2) {
                expected = Seg(x, g_.outSlice + row - slice) >> 2;
            }
            ASSERT_EQ(refYuv_[i], expected) << x << "," << row;
        }
    }

    std::vector<testhost::IpeCallKind> CallKinds() const
    {
        std::vector<IpeCallKind> kinds;
        for (const testhost::IpeCall& call : testhost::IpeCalls()) {
            kinds.push_back(call.kind);
        }
        return kinds;
    }

    int bits_ = 12;
    Geometry g_ = kGeometry;
    std::unique_ptr<StSoftIspParam> record_;
    backendtest::HostImage frame_;
    // Start puts the address of this member into info_->srcFrameChain, so setting it to null in a
    // test changes what the chain leads to.
    void* framePointer_ = nullptr;
    std::unique_ptr<KovraRunInfoT> info_;
    ORVANEDispatcherBufferInfo bufferInfo_ = {};
    std::vector<unsigned char> refYuv_;
    // Only the address matters: the request must carry this very pointer.
    int metadata_ = 0;
};

// Also the expected sequence when processing itself or a later step fails, because a started IPE
// has to be stopped on those paths too.
const std::vector<IpeCallKind> kFullRequest = {IpeCallKind::kStart, IpeCallKind::kProcess, IpeCallKind::kStop};

TEST_P(RefIpeTest, RendersPublishesAndNotifies)
{
    for (int bits : {10, 12, 14}) {
        SCOPED_TRACE(bits);
        Start(bits);
        // Start makes a new record and resets the host, so the dispatcher has to be installed
        // after it in each round.
        backendtest::InstallDispatcher(record_.get());
        if (bits == 10) {
            // The largest 10-bit value checks the top of the range: 1023 << 6 is 0xFFC0, which
            // still fits in 16 bits, comes back as 1023 and is published as 1023 >> 2 = 255. The
            // frame was already built, so this late CPU write needs its own sync to reach device
            // memory under the non-coherent model.
            frame_.data[0] = 1023;  // rendered 0xFFC0
            testhost::SyncToDevice(frame_.ibuf);
        }
        EXPECT_EQ(Render(), 0);
        ExpectRendering();
        ExpectPublished();
        if (bits == 10) {
            EXPECT_EQ(Seg(0, 0), 1023);
            EXPECT_EQ(refYuv_[0], 255);
        }
        // Exactly one notification is expected, with 0x00 for success; the failing cases below
        // expect 0xFF.
        EXPECT_EQ(testhost::NotifyResults(), std::vector<uint8_t>{0x00});
        EXPECT_EQ(record_->srcYuvCopyUptr, nullptr);
        EXPECT_EQ(GetLiveBlockCount(), 1u);  // imageSegYuv only: the copy and the rendering are gone
        EXPECT_EQ(CallKinds(), kFullRequest);
        EXPECT_TRUE(pipelinetest::Logged("resultYuv src(38, 6, 64, 8) dst(38, 6, 40, 6) tmpSrcYuv(64,16)"));
        testhost::DestroyBuffer(frame_.ibuf);
    }
}

TEST_P(RefIpeTest, RequestCarriesTheJob)
{
    ASSERT_EQ(Render(), 0);
    const std::vector<testhost::IpeCall> calls = testhost::IpeCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].physicalId, kCameraId);
    EXPECT_EQ(calls[2].physicalId, kCameraId);
    // The recorded request is raw bytes. The size is asserted first so that the copy into the
    // struct does not read a block of another length.
    ASSERT_EQ(calls[1].request.size(), 240u);
    OfflineIpeRequestT request;
    std::memcpy(&request, calls[1].request.data(), sizeof(request));
    EXPECT_NE(request.inputYUVGraphicBuf, nullptr);
    EXPECT_NE(request.outputYUVGraphicBuf, nullptr);
    EXPECT_EQ(request.inputWidth, 38);
    EXPECT_EQ(request.inputHeight, 6);
    // Strides in the request come from the geometry in samples: 64 for the input copy and 40 for
    // the output, although both pictures are 38 wide.
    EXPECT_EQ(request.inputStride, 64);
    EXPECT_EQ(request.inputFormat[0], 32);
    EXPECT_EQ(request.inputFormat[1], 2);
    EXPECT_EQ(request.outWidth, 38);
    EXPECT_EQ(request.outHeight, 6);
    EXPECT_EQ(request.outStride, 40);
    EXPECT_EQ(request.outputFormat[0], 32);
    EXPECT_EQ(request.outputFormat[1], 2);
    EXPECT_EQ(request.physicalId, kCameraId);
    EXPECT_EQ(request.metedata, &metadata_);
    EXPECT_EQ(request.requestFlag, 1);
    EXPECT_EQ(request.templateByte, testhost::kIpeTemplateMark);
    EXPECT_EQ(request.f1, 12);  // the reference entry: the frame's own bit depth
    EXPECT_EQ(request.f2, 0);
    for (unsigned char byte : request.zero) {
        ASSERT_EQ(byte, 0);
    }
}

TEST_P(RefIpeTest, ResamplesToASmallerOutput)
{
    // The output is half the input in both directions, so the simulated IPE takes every second
    // sample: Seg(18, 2) must be Src(36, 4). The input has 10 bits, which lets the values be
    // compared without a shift.
    const Geometry half = {38, 6, 64, 8, 19, 3, 24, 4};
    Start(10, half);
    ASSERT_EQ(Render(), 0);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 19; ++x) {
            ASSERT_EQ(Seg(x, y), Src(2 * x, 2 * y)) << x << "," << y;
        }
    }
}

TEST_P(RefIpeTest, WithoutDispatcherOrWithSegmentationNothingIsPublished)
{
    EXPECT_EQ(Render(), 0);
    ExpectRendering();
    EXPECT_TRUE(testhost::DispatchCalls().empty());

    // The second half needs a dispatcher again, otherwise the missing publication would prove
    // nothing. With one face and SemanticSegBypass at 0, the run renders but makes no dispatch
    // call and leaves refYuv alone.
    Start(12);
    backendtest::InstallDispatcher(record_.get());
    record_->xmlCfgParams.bypassCfgParams.SemanticSegBypass = 0;
    EXPECT_EQ(Render(1), 0);  // the segmentation task publishes
    ExpectRendering();
    EXPECT_TRUE(testhost::DispatchCalls().empty());
    EXPECT_EQ(refYuv_, std::vector<unsigned char>(refYuv_.size(), kRefSentinel));
    // The source copy is released here even though no notification was sent.
    EXPECT_EQ(record_->srcYuvCopyUptr, nullptr);
}

// One host failure and its expected trace. Either settings or faults departs from the defaults, so
// a result can be traced to a single cause.
struct HostCallCase {
    const char* name;
    testhost::IpeSettings settings;
    testhost::MemoryFaults faults;  // set after the source copy
    RetStatus status;
    std::vector<IpeCallKind> calls;
    const char* logLine;
};

TEST_P(RefIpeTest, EveryFailingHostCall)
{
    // Both helpers start from default settings and let the case change one field, which keeps the
    // table rows short.
    auto ipe = [](std::function<void(testhost::IpeSettings&)> change) {
        testhost::IpeSettings s;
        change(s);
        return s;
    };
    auto memory = [](std::function<void(testhost::MemoryFaults&)> change) {
        testhost::MemoryFaults f;
        change(f);
        return f;
    };
    // The sequences show how far the request got. After a failed start there is nothing to stop; a
    // missing graphic handle or a failed flush is noticed after the start but before processing,
    // so only start and stop appear.
    const std::vector<IpeCallKind> startOnly = {IpeCallKind::kStart};
    const std::vector<IpeCallKind> startStop = {IpeCallKind::kStart, IpeCallKind::kStop};
    // A failed stop is the one case that keeps status 0, because the rendering is already complete
    // by then. A failed invalidate is an error even though processing ran, since the CPU could
    // otherwise read stale output.
    const std::vector<HostCallCase> cases = {
        {"startIPE fails", ipe([](auto& s) { s.startResult = 5; }), {}, -999, startOnly,
         "startIPE Failed for cameraId 2!"},
        {"processIPE fails", ipe([](auto& s) { s.processResult = -7; }), {}, -999, kFullRequest,
         "processIPE error!!!"},
        {"stopIPE fails: a warning", ipe([](auto& s) { s.stopResult = 3; }), {}, 0, kFullRequest,
         "Stop IPE for physicalId 2 Failed!"},
        {"no graphic handle", {}, memory([](auto& f) { f.missingIbufSlots = testhost::IbufSlot(offsetof(IBuf, getGraphicBuffer)); }),
         -999, startStop, "OfflineIPE YUVGraphicBuf is nullptr"},
        {"input not flushed", {}, memory([](auto& f) { f.failFlushAfter = 0; }), -999, startStop,
         "OfflineIPE inputYUVIbuf flushCache fail"},
        {"output not invalidated", {}, memory([](auto& f) { f.failInvalidateAfter = 0; }), -999, kFullRequest,
         "OfflineIPE outputYUVIbuf invalidateCache fail"},
    };
    for (const HostCallCase& c : cases) {
        SCOPED_TRACE(c.name);
        Start(12);
        backendtest::InstallDispatcher(record_.get());
        testhost::SetIpeSettings(c.settings);
        ASSERT_EQ(CopyRefSrcYuv(record_.get(), info_.get()), 0);
        // Set only now so that the faults meet the request and not the source copy, which has to
        // succeed first. They are lifted straight after the run, before the checks and the next
        // Start.
        testhost::SetMemoryFaults(c.faults);
        RetStatus status = 0;
        RefFrameOfflineIPE(record_.get(), &bufferInfo_, &metadata_, kCameraId, 0, &status);
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(CallKinds(), c.calls);
        EXPECT_FALSE(testhost::IpeStarted());
        EXPECT_TRUE(pipelinetest::Logged(c.logLine));
        EXPECT_EQ(testhost::NotifyResults(), std::vector<uint8_t>{static_cast<uint8_t>(c.status == 0 ? 0x00 : 0xFF)});
        EXPECT_EQ(record_->srcYuvCopyUptr, nullptr);  // freed with the notification
        if (c.status != 0) {
            EXPECT_TRUE(pipelinetest::Logged("run Offline IPE Failed!"));
            // A failed rendering must not reach the host's buffer, not even in part.
            EXPECT_EQ(refYuv_, std::vector<unsigned char>(refYuv_.size(), kRefSentinel));
        }
        // Start does not release the input frame's buffer, so the loop does it before a new frame
        // takes its place.
        testhost::DestroyBuffer(frame_.ibuf);
    }
}

TEST_P(RefIpeTest, NoIbufOfTheCallersAllocator)
{
    // A copy of the allocator with one entry replaced; the shared one stays intact. The copy step
    // still succeeds, so the failure arises in the request, after startIPE, which is why a stop is
    // expected as well.
    MemAllocatorT noIbuf = *testhost::Allocator();
    noIbuf.get_ibuf = [](void*) -> IBuf* { return nullptr; };
    record_->memAllocator = &noIbuf;
    EXPECT_EQ(Render(), -999);
    EXPECT_TRUE(pipelinetest::Logged("OfflineIPE inputYUVIbuf and outputYUVIbuf is nullptr"));
    EXPECT_EQ(CallKinds(), (std::vector<IpeCallKind>{IpeCallKind::kStart, IpeCallKind::kStop}));
}

TEST_P(RefIpeTest, NoRenderingBuffer)
{
    backendtest::InstallDispatcher(record_.get());
    ASSERT_EQ(CopyRefSrcYuv(record_.get(), info_.get()), 0);
    testhost::MemoryFaults faults;
    // Zero lets no further allocation pass. The source copy exists already, so the first one to
    // fail is the rendering buffer.
    faults.failGrallocAfter = 0;
    testhost::SetMemoryFaults(faults);
    RetStatus status = 0;
    RefFrameOfflineIPE(record_.get(), &bufferInfo_, &metadata_, kCameraId, 0, &status);
    EXPECT_EQ(status, -1000);
    EXPECT_TRUE(pipelinetest::Logged("outIpeBlendingUptr malloc fail"));
    EXPECT_EQ(record_->srcYuvCopyUptr, nullptr);
    EXPECT_EQ(testhost::NotifyResults(), std::vector<uint8_t>{0xFF});
    // The rendering buffer is obtained before the IPE is started, so this failure leaves no host
    // call behind.
    EXPECT_TRUE(testhost::IpeCalls().empty());

    // A width of zero is refused by the size check, without an allocation fault. The source copy
    // depends on the input geometry alone and still works once the fault is lifted; it has to be
    // made again because the first run released it.
    record_->geometry.outWidth = 0;  // "sz is less than zero."
    ASSERT_EQ(CopyRefSrcYuv(record_.get(), info_.get()), -1000);  // gralloc still failing
    testhost::SetMemoryFaults(testhost::MemoryFaults());
    ASSERT_EQ(CopyRefSrcYuv(record_.get(), info_.get()), 0);
    ClearLog();
    RefFrameOfflineIPE(record_.get(), &bufferInfo_, &metadata_, kCameraId, 0, &status);
    EXPECT_EQ(status, -1000);
    EXPECT_TRUE(pipelinetest::Logged("sz is less than zero."));
}

TEST_P(RefIpeTest, RenderingLayoutUnreadableKeepsTheCopy)
{
    backendtest::InstallDispatcher(record_.get());
    ASSERT_EQ(CopyRefSrcYuv(record_.get(), info_.get()), 0);
    testhost::MemoryFaults faults;
    // Set after the copy, which needs getStride itself. The IPE then runs to its end, and the
    // failure shows only when the layout of the rendering is read, hence the full call sequence
    // together with -1000.
    faults.missingIbufSlots = testhost::IbufSlot(offsetof(IBuf, getStride));
    testhost::SetMemoryFaults(faults);
    RetStatus status = 0;
    RefFrameOfflineIPE(record_.get(), &bufferInfo_, &metadata_, kCameraId, 0, &status);
    EXPECT_EQ(status, -1000);
    // Unlike the failures above, this path neither notifies nor frees the copy, so the pointer
    // remains set and TearDown releases it.
    EXPECT_NE(record_->srcYuvCopyUptr, nullptr);  // left to the closing steps
    EXPECT_TRUE(testhost::DispatchCalls().empty());
    EXPECT_EQ(CallKinds(), kFullRequest);
}

// One way in which the host's buffer description can be unfit, applied to a valid description,
// with the status it must produce.
struct RefYuvCase {
    const char* name;
    void (*change)(ORVANEDispatcherBufferInfo&);
    RetStatus status;
};

TEST_P(RefIpeTest, RefYuvThatDoesNotHoldTheFrameIsRefusedUntouched)
{
    // A missing buffer, a picture size that differs or too few bytes give -1000; a stride or slice
    // that cannot hold the picture gives -995. A height of 8 would fit the slice but is refused,
    // because the size must match exactly. The short buffer is one byte under the 576 needed,
    // while stride 30 needs only 360 bytes and so is caught by the stride rule.
    const RefYuvCase cases[] = {
        {"no buffer", [](ORVANEDispatcherBufferInfo& i) { i.refYuv = nullptr; }, -1000},
        {"other width", [](ORVANEDispatcherBufferInfo& i) { i.refYuvWidth = 36; }, -1000},
        {"other height", [](ORVANEDispatcherBufferInfo& i) { i.refYuvHeight = 8; }, -1000},
        {"below stride x slice x 3 / 2", [](ORVANEDispatcherBufferInfo& i) { i.refYuvSize = 48 * 8 * 3 / 2 - 1; }, -1000},
        {"stride below width", [](ORVANEDispatcherBufferInfo& i) { i.refYuvStride = 30; }, -995},
        {"negative stride", [](ORVANEDispatcherBufferInfo& i) { i.refYuvStride = -48; }, -995},
        {"slice below height", [](ORVANEDispatcherBufferInfo& i) { i.refYuvSliceHeight = 4; }, -995},
    };
    for (const RefYuvCase& c : cases) {
        SCOPED_TRACE(c.name);
        Start(12);
        backendtest::InstallDispatcher(record_.get());
        // Applied after Start, which fills bufferInfo_ anew for each case.
        c.change(bufferInfo_);
        EXPECT_EQ(Render(), c.status);
        EXPECT_TRUE(pipelinetest::Logged("HUMANDEBUG param error refYuv="));
        EXPECT_EQ(refYuv_, std::vector<unsigned char>(refYuv_.size(), kRefSentinel));
        EXPECT_EQ(testhost::NotifyResults(), std::vector<uint8_t>{0xFF});
        EXPECT_NE(record_->srcYuvCopyUptr, nullptr);
        ExpectRendering();  // imageSegYuv is kept for the blending
        // A refused publication leaves the copy in the record, so the test frees it. The pointer
        // must then be set to null, because the next Start or TearDown frees whatever it holds.
        FreeWithTag(record_->srcYuvCopyUptr, "test");
        record_->srcYuvCopyUptr = nullptr;
        testhost::DestroyBuffer(frame_.ibuf);
    }
}

TEST_P(RefIpeTest, DebugPropertyClearsRefYuvFirst)
{
    // The property holds for the scope of this test. Byte 40 is padding right of the picture and 6
    // * 48 = 288 starts the first row below it; both turn from sentinel to zero, while picture
    // bytes still hold the rendering, so the clearing comes before the copy.
    ScopedProperty property("vendor.debug.orvane.inputbuffer.info", "1");
    backendtest::InstallDispatcher(record_.get());
    EXPECT_EQ(Render(), 0);
    EXPECT_EQ(refYuv_[40], 0);  // padding: cleared, not written
    EXPECT_EQ(refYuv_[6 * 48], 0);
    EXPECT_EQ(refYuv_[1], Seg(1, 0) >> 2);
}

TEST_P(RefIpeTest, SourceCopyFollowsTheCheckedFrame)
{
    ASSERT_EQ(CopyRefSrcYuv(record_.get(), info_.get()), 0);
    IpeBufferLayout layout = {};
    // The layout is read back from the buffer instead of being assumed: the input has slice 8 but
    // the allocated copy has 16. Chroma therefore moves from row 8 in the source to row 16 in the
    // copy, and a plain block copy would misplace it.
    ASSERT_EQ(GetIpeBufferLayout(record_->srcYuvCopyUptr, 38, 6, &layout), 0);
    EXPECT_EQ(layout.stride, 64);
    EXPECT_EQ(layout.sliceHeight, 16);
    const uint16_t* copy = record_->srcYuvCopyUptr;
    for (int x = 0; x < 38; ++x) {
        EXPECT_EQ(copy[5 * 64 + x], Src(x, 5));
        EXPECT_EQ(copy[(16 + 2) * 64 + x], Src(x, 8 + 2));
    }
    // Calls made at the request size, not at width x height.
    bool requested = false;
    for (const testhost::MemoryCall& call : testhost::Calls()) {
        // Stride and slice height, 64 x 8, are what the copy must ask for; asking for the 38 x 6
        // picture could yield a smaller stride.
        requested |= call.kind == testhost::CallKind::kMallocGralloc && call.width == 64 && call.height == 8;
    }
    EXPECT_TRUE(requested);

    // The frame in the chain must be the one the record names. The calls below try a foreign
    // frame, a null chain, a chain that leads to null and a stride of 30 under the width of 38.
    // Each value is put right before the next, so that one defect at a time causes the -995.
    int other = 0;
    void* otherPointer = &other;
    info_->srcFrameChain = &otherPointer;
    EXPECT_EQ(CopyRefSrcYuv(record_.get(), info_.get()), -995);
    info_->srcFrameChain = nullptr;
    EXPECT_EQ(CopyRefSrcYuv(record_.get(), info_.get()), -995);
    framePointer_ = nullptr;
    info_->srcFrameChain = &framePointer_;
    EXPECT_EQ(CopyRefSrcYuv(record_.get(), info_.get()), -995);
    framePointer_ = frame_.data;
    record_->geometry.inStride = 30;
    EXPECT_EQ(CopyRefSrcYuv(record_.get(), info_.get()), -995);
    record_->geometry.inStride = 64;

    testhost::MemoryFaults faults;
    faults.missingIbufSlots = testhost::IbufSlot(offsetof(IBuf, getStride));  // a layout the copy cannot trust
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(CopyRefSrcYuv(record_.get(), info_.get()), -1000);
    // After a failed copy the record must not keep a pointer, neither to the new buffer nor to the
    // one from the first call. The leak check in TearDown covers the blocks themselves.
    EXPECT_EQ(record_->srcYuvCopyUptr, nullptr);
    faults = testhost::MemoryFaults();
    faults.failGrallocAfter = 0;
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(CopyRefSrcYuv(record_.get(), info_.get()), -1000);
    EXPECT_TRUE(pipelinetest::Logged("srcYuvCopyUptr malloc fail"));
}

TEST_P(RefIpeTest, TaskRendersBesideTheCaller)
{
    backendtest::InstallDispatcher(record_.get());
    ASSERT_EQ(CopyRefSrcYuv(record_.get(), info_.get()), 0);
    // The record gets the address of this holder, and StartRefOfflineIPE puts the task into it.
    // The holder must therefore outlive the task.
    TaskHolder holder;
    record_->refOfflineIPETask = &holder;
    // Starts at a value that is neither success nor one of the expected errors, so the 0 read
    // later must have been written by the task.
    record_->refOfflineIPEStatus = -994;
    ASSERT_EQ(StartRefOfflineIPE(record_.get(), info_.get(), info_.get()), 0);
    ASSERT_NE(holder, nullptr);
    // The wait must come before the status and the pixels are read, since until then the task may
    // still be writing them.
    EXPECT_EQ(holder->WaitFinish(), 0);
    EXPECT_EQ(record_->refOfflineIPEStatus, 0);
    ExpectRendering();
    ExpectPublished();
    holder.reset();

    // No slot holder: on the calling thread, with its status.
    record_->refOfflineIPETask = nullptr;
    testhost::IpeSettings failing;
    failing.processResult = 1;
    testhost::SetIpeSettings(failing);
    // The task used up the first copy, so the second run needs a new one.
    ASSERT_EQ(CopyRefSrcYuv(record_.get(), info_.get()), 0);
    EXPECT_EQ(StartRefOfflineIPE(record_.get(), info_.get(), info_.get()), -999);
    EXPECT_TRUE(pipelinetest::Logged("RefFrameOfflineIPE cale error!"));

    info_->dispatcherBufferInfo = nullptr;
    EXPECT_EQ(StartRefOfflineIPE(record_.get(), info_.get(), info_.get()), -995);
    EXPECT_TRUE(pipelinetest::Logged("dispatchBuffer ptr is nullptr!"));
}

TEST_P(RefIpeTest, RunOfflineIpeRefusesMissingBuffers)
{
    // An empty job, a missing record and a missing job are each refused with -995 before the host
    // sees a call, so no start is left without its stop.
    OfflineIpeParamT job = {};
    EXPECT_EQ(RunOfflineIPE(record_.get(), &job), -995);
    EXPECT_EQ(RunOfflineIPE(nullptr, &job), -995);
    EXPECT_EQ(RunOfflineIPE(record_.get(), nullptr), -995);
    EXPECT_TRUE(pipelinetest::Logged("invalidate input ptr"));
    EXPECT_TRUE(testhost::IpeCalls().empty());
}

TEST_P(RefIpeTest, NvTwelveDumpWritesLumaThenChromaRows)
{
    ScopedProperty dump("vendor.debug.orvane.openDump", "1");
    const std::string path = ::testing::TempDir() + "orvane_ipe_dump_test.yuv";
    // Each byte holds its own index, so the file contents show directly which positions were
    // written.
    std::vector<char> image(10 * 8);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<char>(i);
    }
    // Opens the file anew on each call, so it sees what the latest write left on disk.
    auto fileBytes = [&path] {
        std::ifstream file(path, std::ios::binary);
        return std::vector<char>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    };
    // Height 1 gives 1 / 2 = 0 chroma rows, so only the three luma bytes appear.
    WriteIPEBufToFile(image.data(), 3, 1, 10, 4, path.c_str(), 0, 1);
    EXPECT_EQ(fileBytes(), (std::vector<char>{0, 1, 2}));
    // Luma rows start at 0 and 10; chroma starts after the slice of four rows, at 4 * 10 = 40. The
    // result has six bytes and not nine, so the dump replaces the earlier file and does not append
    // to it.
    WriteIPEBufToFile(image.data(), 2, 2, 10, 4, path.c_str(), 0, 1);
    EXPECT_EQ(fileBytes(), (std::vector<char>{0, 1, 10, 11, 40, 41}));
    WriteIPEBufToFile(image.data(), 2, 2, 10, 4, path.c_str(), 0, 2);  // bit 0 clear: nothing
    // The file still has the six bytes of the previous dump, so a skipped dump does not empty it
    // either.
    EXPECT_EQ(fileBytes().size(), 6u);
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Memory, RefIpeTest,
                         ::testing::Values(testhost::Coherence::kCoherent, testhost::Coherence::kNonCoherent),
                         backendtest::CoherenceName);

}  // namespace
