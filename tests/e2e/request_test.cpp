// Whole requests through the exported functions: a burst on one handle (every frame registered),
// a burst whose reference is frame 1, two requests on one handle, two live handles used in turn
// and on two threads at once, a request closed early, processAlgo's refusals, frames the request
// does not expect, the IPE template of the request's own host table, handles that are not live
// and a handle destroyed in the middle of a request. Every whole request is fused and written
// into the host's output image. The statistics record is packed: its fields are compared by value.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_host.h"

namespace e2e {
namespace {

constexpr uint8_t kNotifyFailure = 0xFF;

class RequestTest : public OneHandleTest {
protected:
    // A whole request fused and written; the statistics written into the last record.
    void ExpectFusedRequest(HostRequest& request, void** handle)
    {
        const int frames = request.FrameCount();
        testhost::ResetDispatcher();
        EXPECT_EQ(request.Run(handle), FusedRequest(frames));
        const KovraStatInfoT& trace = request.Trace(frames - 1);
        EXPECT_EQ(+trace.status, 0);
        EXPECT_EQ(+trace.eShortFusionSkipped, 0);
        EXPECT_EQ(+trace.framesReceived, frames);
        EXPECT_EQ(std::string(trace.version).rfind("TAQ_ORVANE_AP_ZKCompute.ORVANE.AP Version: 0.5.9", 0), 0u)
            << trace.version;
        EXPECT_EQ(+trace.frameOrder.numNormalFrm, 4);
        EXPECT_EQ(+trace.frameOrder.numEShortFrm, 2);
        EXPECT_FALSE(request.OutputUntouched());
        const std::vector<uint8_t> results = testhost::NotifyResults();
        ASSERT_FALSE(results.empty());
        EXPECT_NE(results.back(), kNotifyFailure) << "the fused request is not notified as failed";
        EXPECT_FALSE(testhost::IpeStarted());
        EXPECT_EQ(testhost::Counters().liveBlocks, liveBlocksBetweenRequests_) << "request buffers left";
    }

    // Every frame after the reference is registered to it: its features tracked, a fit with
    // inliers; the normal frames stay in the fusion.
    static void ExpectRegistered(const KovraStatInfoT& trace, int frames)
    {
        const int ref = +trace.frameOrder.indexRefFrm;
        for (int i = ref + 1; i < frames; ++i) {
            const int slot = i - 1;  // slot i - 1 holds frame i
            const int tracked = trace.regInfo.trackedCount[slot];
            const int inliers = trace.regInfo.inlierCount[slot];
            const int frameClass = trace.frameOrder.frameClass[i];
            EXPECT_GE(tracked, kMinFeatures) << "frame " << i;
            EXPECT_GE(inliers, kMinFeatures) << "frame " << i;
            if (frameClass == 0) {
                EXPECT_EQ(+trace.regInfo.outOfFusion[i], 0) << "frame " << i;
            }
        }
    }

    static constexpr int kMinFeatures = 5;
    int liveBlocksBetweenRequests_ = 1;  // the context of handle_
};

TEST_F(RequestTest, BurstIsFusedAndWritesTheStatistics)
{
    HostRequest request(SmallBurst());
    ExpectFusedRequest(request, &handle_);
    EXPECT_FALSE(LogContains("skip EShort Fusion; return SR raw2yuv result"));
    // The host IPE ran twice: the reference frame (published before the output), then the fused
    // frame's conversion to YUV.
    int processCalls = 0;
    for (const testhost::IpeCall& call : testhost::IpeCalls()) {
        processCalls += call.kind == testhost::IpeCallKind::kProcess ? 1 : 0;
    }
    EXPECT_EQ(processCalls, 2);
    const std::vector<uint8_t> results = testhost::NotifyResults();
    EXPECT_EQ(results.front(), 0) << "the reference rendering is published";
    // Earlier records carry no statistics: only the last frame closes the request.
    EXPECT_EQ(+request.Trace(0).status, 0);
    EXPECT_EQ(request.Trace(0).version[0], '\0');
    ExpectRegistered(request.Trace(request.FrameCount() - 1), request.FrameCount());
}

// The 8-bit luma that the host IPE renders from a 12-bit frame at its own size.
std::vector<unsigned char> RenderedLuma(const burst::BurstDescription& d, const std::vector<uint16_t>& frame)
{
    std::vector<unsigned char> luma;
    for (int y = 0; y < d.height; ++y) {
        for (int x = 0; x < d.width; ++x) {
            luma.push_back(static_cast<unsigned char>(frame[static_cast<size_t>(y) * d.stride + x] >> 4));
        }
    }
    return luma;
}

std::vector<unsigned char> PublishedLuma(const HostRequest& request)
{
    const burst::BurstDescription& d = request.Description();
    std::vector<unsigned char> luma;
    for (int y = 0; y < d.outHeight; ++y) {
        const unsigned char* row = request.RefYuv().data() + static_cast<size_t>(y) * d.outStride;
        luma.insert(luma.end(), row, row + d.outWidth);
    }
    return luma;
}

TEST_F(RequestTest, ReferenceFrameOneIsCopiedRenderedAndPublished)
{
    HostRequest request(ReferenceOneBurst());
    const burst::BurstDescription& d = request.Description();
    ASSERT_EQ(d.refFrame, 1);
    ASSERT_EQ(d.outWidth, d.width);
    ASSERT_EQ(d.outStride, d.outWidth);
    testhost::ResetDispatcher();
    ClearLog();
    EXPECT_EQ(request.Run(&handle_), FusedRequest(request.FrameCount()));
    const KovraStatInfoT& trace = request.Trace(request.FrameCount() - 1);
    EXPECT_EQ(+trace.frameOrder.indexRefFrm, 1);
    EXPECT_EQ(+trace.framesReceived, request.FrameCount());
    EXPECT_FALSE(LogContains("source frame chain"));
    ExpectRegistered(trace, request.FrameCount());
    // The published rendering is frame 1's, not frame 0's.
    ASSERT_EQ(testhost::NotifyResults().front(), 0);
    const std::vector<unsigned char> published = PublishedLuma(request);
    EXPECT_TRUE(published == RenderedLuma(d, request.Frame(1)));
    EXPECT_FALSE(published == RenderedLuma(d, request.Frame(0)));
    EXPECT_FALSE(request.OutputUntouched());
    EXPECT_EQ(testhost::Counters().liveBlocks, 1) << "request buffers left";

    // The handle goes on with a request whose reference is frame 0.
    HostRequest next(SmallBurst());
    ExpectFusedRequest(next, &handle_);
}

TEST_F(RequestTest, TwoRequestsOnOneHandle)
{
    HostRequest first(SmallBurst());
    ExpectFusedRequest(first, &handle_);
    HostRequest second(SmallBurst());
    ExpectFusedRequest(second, &handle_);
}

// initAlgo makes every kernel of the program; the request's launches find them all made (a
// kernel made on demand logs its name).
TEST_F(RequestTest, EveryKernelIsMadeAtInitNoneAtALaunch)
{
    DestroyAndExpectClean(&handle_);
    ClearLog();
    ASSERT_EQ(Init(&handle_), 0);
    EXPECT_EQ(LogLines("kernels not created at init").size(), 0u);
    EXPECT_EQ(LogLines("made at its first use").size(), 0u);
    const std::vector<CapturedLogLine> made = LogLines("kernels made at init: ");
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.back().text.find("kernels made at init: 0"), std::string::npos) << made.back().text;
    HostRequest request(SmallBurst());
    ExpectFusedRequest(request, &handle_);
    for (const CapturedLogLine& line : LogLines("made at its first use")) {
        ADD_FAILURE() << line.text;
    }
}

TEST_F(RequestTest, TwoLiveHandlesUsedInTurnEachWorksUntilDestroyed)
{
    void* other = nullptr;
    ASSERT_EQ(Init(&other), 0);
    ASSERT_NE(other, handle_);
    liveBlocksBetweenRequests_ = 2;
    {
        HostRequest a(SmallBurst());
        ExpectFusedRequest(a, &handle_);
        HostRequest b(SmallBurst());
        ExpectFusedRequest(b, &other);
        HostRequest again(SmallBurst());
        ExpectFusedRequest(again, &handle_);
    }
    ClearLog();
    EXPECT_EQ(Destroy(&handle_), 0);
    EXPECT_EQ(handle_, nullptr);
    EXPECT_FALSE(LogContains("runtime down")) << "the other handle still uses the runtime";
    liveBlocksBetweenRequests_ = 1;
    {
        HostRequest b(SmallBurst());
        ExpectFusedRequest(b, &other);
    }
    DestroyAndExpectClean(&other);
    EXPECT_TRUE(LogContains("runtime down"));
}

// Five requests on each of two handles, once in turn and once on two threads at the same time:
// each handle's frames, buffers and OpenCL resources are its own, so every statistics record and
// every published rendering is the same both ways, and nothing leaks.
TEST_F(RequestTest, TwoHandlesOnTwoThreadsGiveWhatTheyGiveInTurn)
{
    constexpr int kRequests = 5;
    void* other = nullptr;
    ASSERT_EQ(Init(&other), 0);
    struct Outcome {
        std::vector<int> statuses;
        KovraStatInfoT trace;
        std::vector<unsigned char> refYuv;
    };
    auto runRequests = [](const RenderedBurst& burst, void** handle, std::vector<Outcome>* outcomes) {
        for (int i = 0; i < kRequests; ++i) {
            HostRequest request(burst);
            Outcome outcome;
            outcome.statuses = request.Run(handle);
            outcome.trace = request.Trace(request.FrameCount() - 1);
            outcome.refYuv = request.RefYuv();
            outcomes->push_back(std::move(outcome));
        }
    };
    std::vector<Outcome> inTurnA, inTurnB, atOnceA, atOnceB;
    runRequests(SmallBurst(), &handle_, &inTurnA);
    runRequests(ReferenceOneBurst(), &other, &inTurnB);
    ClearLog();
    {
        std::thread a(runRequests, std::cref(SmallBurst()), &handle_, &atOnceA);
        std::thread b(runRequests, std::cref(ReferenceOneBurst()), &other, &atOnceB);
        a.join();
        b.join();
    }
    EXPECT_FALSE(LogContains("invalidate ptr"));
    EXPECT_FALSE(LogContains("not release"));
    const std::pair<const std::vector<Outcome>*, const std::vector<Outcome>*> pairs[] = {{&inTurnA, &atOnceA},
                                                                                        {&inTurnB, &atOnceB}};
    for (const auto& [inTurn, atOnce] : pairs) {
        ASSERT_EQ(atOnce->size(), inTurn->size());
        for (size_t i = 0; i < inTurn->size(); ++i) {
            SCOPED_TRACE(i);
            const Outcome& want = (*inTurn)[i];
            const Outcome& got = (*atOnce)[i];
            EXPECT_EQ(got.statuses, FusedRequest(6));
            EXPECT_EQ(got.statuses, want.statuses);
            EXPECT_EQ(std::memcmp(&got.trace, &want.trace, sizeof(KovraStatInfoT)), 0);
            EXPECT_TRUE(got.refYuv == want.refYuv);
        }
    }
    EXPECT_EQ(testhost::Counters().liveBlocks, 2);
    ClearLog();
    EXPECT_EQ(Destroy(&other), 0);
    EXPECT_FALSE(LogContains("not release"));
    DestroyAndExpectClean(&handle_);
}

TEST_F(RequestTest, ClosedRequestEndsAtOnceAndTheNextRequestStartsAnew)
{
    HostRequest request(SmallBurst());
    EXPECT_EQ(request.Run(&handle_, 0, 2), (std::vector<int>{0, 0}));
    KovraRunInfoT& closing = request.Record(2);
    closing.algoStatus = KOVRA_CLOSED;
    testhost::ResetDispatcher();
    EXPECT_EQ(Lib().processAlgo(&closing, kKovraRunInfoSize, &handle_), 0);
    EXPECT_STREQ(closing.processTrace.messageText, "Waring: algoStatus is KOVRA_CLOSED ,program exit!\n");
    EXPECT_EQ(+closing.processTrace.status, 0);
    for (uint8_t result : testhost::NotifyResults()) {
        EXPECT_NE(result, kNotifyFailure) << "status 0: no failure notified";
    }
    EXPECT_FALSE(testhost::IpeStarted()) << "the reference task was awaited";
    EXPECT_EQ(testhost::Counters().liveBlocks, 1);

    // A closed record without frames is accepted too.
    KovraRunInfoT bare = closing;
    bare.frameNum = 0;
    EXPECT_EQ(Lib().processAlgo(&bare, kKovraRunInfoSize, &handle_), 0);

    HostRequest next(SmallBurst());
    ExpectFusedRequest(next, &handle_);
}

struct Refusal {
    const char* name;
    void (*change)(KovraRunInfoT* record, int* size);
    const char* property;  // set for the call, or null
    int status;
    bool notified;
    const char* logLine;
};

const Refusal kRefusals[] = {
    {"Size", [](KovraRunInfoT*, int* size) { *size = kKovraRunInfoSize - 1; }, nullptr, -995, true,
     "Error: size of KovraTotalRunInfo 12103 != 12104 and 12104"},
    {"FrameNum", [](KovraRunInfoT* r, int*) { r->frameNum = 0; }, nullptr, -995, true,
     "frameNum error! kovraRunInfoMain->frameNum = 0"},
    {"ForcedError", [](KovraRunInfoT*, int*) {}, "vendor.debug.orvane.returnError", -999, true,
     "processAlgo exceptionBranch = 1 ,return -999"},
};

class RefusalTest : public RequestTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, RefusedBeforeAnyWorkAndTheHandleKeepsWorking)
{
    const Refusal& c = GetParam();
    HostRequest request(SmallBurst());
    KovraRunInfoT record = request.Record(0);
    int size = kKovraRunInfoSize;
    c.change(&record, &size);
    const int mallocs = testhost::Counters().mallocCalls;
    testhost::ResetDispatcher();
    ClearLog();
    {
        std::unique_ptr<ScopedProperty> property;
        if (c.property != nullptr) {
            property = std::make_unique<ScopedProperty>(c.property, "1");
        }
        EXPECT_EQ(Lib().processAlgo(&record, size, &handle_), c.status);
    }
    EXPECT_TRUE(LogContains(c.logLine)) << c.logLine;
    EXPECT_EQ(testhost::Counters().mallocCalls, mallocs);
    EXPECT_EQ(testhost::NotifyResults(), c.notified ? std::vector<uint8_t>{kNotifyFailure} : std::vector<uint8_t>{});
    ExpectFusedRequest(request, &handle_);
}

INSTANTIATE_TEST_SUITE_P(Records, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(RequestTest, NullRecordOrHandleIsRefusedWithoutNotification)
{
    HostRequest request(SmallBurst());
    testhost::ResetDispatcher();
    void* none = nullptr;
    EXPECT_EQ(Lib().processAlgo(nullptr, kKovraRunInfoSize, &handle_), -995);
    EXPECT_EQ(Lib().processAlgo(&request.Record(0), kKovraRunInfoSize, nullptr), -995);
    EXPECT_EQ(Lib().processAlgo(&request.Record(0), kKovraRunInfoSize, &none), -995);
    EXPECT_EQ(LogLines("Error: parameter is NULL").size(), 3u);
    EXPECT_TRUE(testhost::DispatchCalls().empty());
}

TEST_F(RequestTest, FrameOutOfOrderEndsTheRequestThroughTheClosingSteps)
{
    HostRequest request(SmallBurst());
    EXPECT_EQ(request.Run(&handle_, 0, 1), std::vector<int>{0});
    testhost::ResetDispatcher();
    KovraRunInfoT& skipped = request.Record(2);
    EXPECT_EQ(Lib().processAlgo(&skipped, kKovraRunInfoSize, &handle_), -995);
    EXPECT_EQ(+skipped.processTrace.status, -995);
    EXPECT_NE(std::string(skipped.processTrace.messageText).find("frameIdx 2 is invalid"), std::string::npos)
        << skipped.processTrace.messageText;
    EXPECT_EQ(testhost::NotifyResults().back(), kNotifyFailure);
    EXPECT_FALSE(testhost::IpeStarted());
    EXPECT_EQ(testhost::Counters().liveBlocks, 1);

    HostRequest next(SmallBurst());
    ExpectFusedRequest(next, &handle_);
}

// A frame that the request does not expect: refused with -995 and a message, the request closed,
// nothing written into the output, and the handle ready for the next request.
struct UnexpectedFrame {
    const char* name;
    int frame;                             // record sent after frames 0 and 1
    void (*change)(KovraRunInfoT* record);
    const char* message;                   // in the statistics message text
};

const UnexpectedFrame kUnexpectedFrames[] = {
    {"RepeatedIndex", 1, [](KovraRunInfoT*) {}, "frameIdx 1 is invalid"},
    {"FrameNumLoweredToTheFramesDone", 2, [](KovraRunInfoT* r) { r->frameNum = 2; },
     "2 frames done of frameNum 2, no frame is expected"},
    {"FrameNumLowered", 2, [](KovraRunInfoT* r) { r->frameNum = 3; }, "frameNum 3 differs from frame 0's 6"},
    {"FrameNumRaised", 2, [](KovraRunInfoT* r) { r->frameNum = 7; }, "frameNum 7 differs from frame 0's 6"},
};

class UnexpectedFrameTest : public RequestTest, public ::testing::WithParamInterface<UnexpectedFrame> {};

TEST_P(UnexpectedFrameTest, IsRefusedAndEndsTheRequest)
{
    const UnexpectedFrame& c = GetParam();
    HostRequest request(SmallBurst());
    EXPECT_EQ(request.Run(&handle_, 0, 2), (std::vector<int>{0, 0}));
    KovraRunInfoT record = request.Record(c.frame);
    c.change(&record);
    testhost::ResetDispatcher();
    EXPECT_EQ(Lib().processAlgo(&record, kKovraRunInfoSize, &handle_), -995);
    EXPECT_EQ(+record.processTrace.status, -995);
    EXPECT_NE(std::string(record.processTrace.messageText).find(c.message), std::string::npos)
        << record.processTrace.messageText;
    EXPECT_TRUE(request.OutputUntouched());
    ASSERT_FALSE(testhost::NotifyResults().empty());
    EXPECT_EQ(testhost::NotifyResults().back(), kNotifyFailure);
    EXPECT_FALSE(testhost::IpeStarted());
    EXPECT_EQ(testhost::Counters().liveBlocks, 1);

    HostRequest next(SmallBurst());
    ExpectFusedRequest(next, &handle_);
}

INSTANTIATE_TEST_SUITE_P(Frames, UnexpectedFrameTest, ::testing::ValuesIn(kUnexpectedFrames),
                         [](const ::testing::TestParamInfo<UnexpectedFrame>& info) {
                             return std::string(info.param.name);
                         });

// The reference IPE's template is entry 1 of the request's own host table: a table of one entry
// fails the request the same way on a fresh handle and after a request whose table held it.
TEST_F(RequestTest, IpeTemplateComesFromThisRequestsTableOnly)
{
    std::vector<int> failed(SmallBurst().frames.size(), 0);
    failed.back() = -999;
    auto runWithOneEntry = [&] {
        HostRequest request(SmallBurst());
        for (int i = 0; i < request.FrameCount(); ++i) {
            request.Record(i).hostTableCount = 1;
        }
        testhost::ResetIpe();
        ClearLog();
        EXPECT_EQ(request.Run(&handle_), failed);
        EXPECT_TRUE(LogContains("IPE template entry 1 missing: the request's host table holds 1"));
        EXPECT_TRUE(testhost::IpeCalls().empty()) << "no IPE request without its template";
        EXPECT_EQ(+request.Trace(request.FrameCount() - 1).status, -999);
        EXPECT_EQ(testhost::Counters().liveBlocks, 1);
    };
    runWithOneEntry();
    HostRequest whole(SmallBurst());
    ExpectFusedRequest(whole, &handle_);
    runWithOneEntry();
}

// A handle that destroyAlgo ended, or one initAlgo never made: both calls refuse it with -995
// and touch nothing, not even the runtime that another live handle shares.
TEST_F(RequestTest, UnknownHandlesAreRefusedWithNothingTouched)
{
    void* stale = nullptr;
    ASSERT_EQ(Init(&stale), 0);
    void* const ended = stale;
    EXPECT_EQ(Destroy(&stale), 0);
    HostRequest request(SmallBurst());
    for (void* const unknown : {ended, reinterpret_cast<void*>(0x10)}) {
        void* handle = unknown;
        const testhost::MemoryCounters before = testhost::Counters();
        testhost::ResetDispatcher();
        testhost::ResetIpe();
        ClearLog();
        EXPECT_EQ(Lib().processAlgo(&request.Record(0), kKovraRunInfoSize, &handle), -995);
        EXPECT_EQ(Destroy(&handle), -995);
        EXPECT_EQ(handle, unknown) << "the host's handle is left as it was";
        EXPECT_EQ(LogLines("is not a live handle of initAlgo").size(), 2u);
        EXPECT_FALSE(LogContains("runtime down"));
        EXPECT_EQ(testhost::Counters().mallocCalls, before.mallocCalls);
        EXPECT_EQ(testhost::Counters().freeCalls, before.freeCalls);
        EXPECT_TRUE(testhost::DispatchCalls().empty());
        EXPECT_TRUE(testhost::IpeCalls().empty());
        EXPECT_EQ(request.Trace(0).version[0], '\0');
    }
    // The live handle still works.
    ExpectFusedRequest(request, &handle_);
}

TEST_F(RequestTest, DestroyInTheMiddleOfARequestReleasesEverything)
{
    HostRequest request(SmallBurst());
    EXPECT_EQ(request.Run(&handle_, 0, 3), (std::vector<int>{0, 0, 0}));
    EXPECT_GT(testhost::Counters().liveBlocks, 1);
    DestroyAndExpectClean(&handle_);
    EXPECT_FALSE(testhost::IpeStarted());

    // Nothing of the abandoned request (cached kernels among it) reaches the next handle.
    ASSERT_EQ(Init(&handle_), 0);
    HostRequest next(SmallBurst());
    ExpectFusedRequest(next, &handle_);
}

}  // namespace
}  // namespace e2e
