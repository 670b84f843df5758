// The context: reset, frame-0 set-up, reference-frame adjustment, release; the closing steps with
// the statistics record; two requests in a row on one context with nothing left in the pool.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "common/mem_pool.h"
#include "pipeline/algo_context.h"
#include "pipeline/frame_order.h"
#include "pipeline/stat_info.h"
#include "pipeline_test_util.h"
#include "registration/klt_context.h"
#include "support/test_support.h"

namespace {

using pipelinetest::MakeRunInfo;

// Each test gets one context from the pool and one run info playing the caller. The usual path is
// StartRequest, optionally AllocateStageBuffers, then Close. TearDown frees the context and
// expects an empty pool, so a test that starts a request also has to close it, otherwise the
// blocks of that request are reported as leaks.
class ContextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testhost::ResetHost();
        SetMemAllocator(testhost::Allocator());
        // The size of the input buffer depends on a run info, and the final run info needs the
        // buffer. A throwaway run info without a buffer breaks that circle.
        input_ = testhost::CreateBuffer(pipelinetest::InputBytes(*MakeRunInfo(nullptr)));
        ASSERT_NE(input_, nullptr);
        caller_ = MakeRunInfo(input_);
        context_ = static_cast<AlgoContext*>(MallocWithTag(sizeof(AlgoContext), "initAlgo"));
        ASSERT_NE(context_, nullptr);
        // The fill gives the reset something to overwrite. Without it, fresh memory that happens
        // to be zero would let a skipped field pass the zero checks.
        std::memset(context_, 0x77, sizeof(AlgoContext));
        ASSERT_EQ(InitGloble(context_), 0);
        ClearLog();
    }
    void TearDown() override
    {
        // TearDown also runs after a failed assertion in SetUp, when the context may not have been
        // allocated yet.
        if (context_ != nullptr) {
            FreeWithTag(context_, "initAlgo");
        }
        // The context has just been returned, so both the pool's own count and the host's count
        // have to be zero. They are read before ResetHost.
        EXPECT_EQ(GetLiveBlockCount(), 0u);
        EXPECT_EQ(testhost::Counters().liveBlocks, 0);
        testhost::DestroyBuffer(input_);
        SetMemAllocator(nullptr);
        testhost::ResetHost();
    }

    StSoftIspParam& Record0() { return context_->softIsp0; }
    StSoftIspParam& Record1() { return context_->softIsp1; }

    // Frame 0 as the front end runs it: the record copy, the frame order, the tables, InitKovra.
    int StartRequest()
    {
        // InitKovra reads the context's copy of the run info, while the frame order and the tables
        // come from the caller's. A test that changes caller_ after this point no longer affects
        // runInfo0.
        context_->runInfo0 = *caller_;
        // The error text of the frame order is written straight into the statistics record. On
        // failure its code is returned and neither the tables nor InitKovra are touched.
        int ret = GetFrameOrder(caller_.get(), &Record0().frameOrder, Record0().kovraStatInfo.messageText);
        if (ret != 0) {
            return ret;
        }
        CopyRunInfoTables(&Record0(), caller_.get());
        return InitKovra(&Record0(), &Record0().rawInfo, &context_->runInfo0);
    }

    // What the later stages of a request leave in the record for the closing steps.
    static void AllocateStageBuffers(StSoftIspParam& r)
    {
        // Iterating by reference stores the blocks in the record's slots; a loop over copies would
        // lose the pointers.
        for (uint16_t*& image : r.dreInput.imageEShortRgb) {
            image = static_cast<uint16_t*>(MallocWithTag(256, "RunRgbEShort"));
        }
        r.dreInput.tracePointSet.points = static_cast<float*>(MallocWithTag(240, "KovraMfnrSoftISPParamInit2"));
        r.deGammaLut = static_cast<uint16_t*>(MallocWithTag(2048, "OrvanePreprocess"));
        r.deGtmLut = static_cast<uint16_t*>(MallocWithTag(32768, "OrvanePreprocess"));
        r.dreInput.rgbData = r.imagePipleRgb;  // handed over at the last frame
        // Ownership moves to dreInput.rgbData. Clearing the old pointer leaves the block with one
        // owner, so the release cannot free it twice.
        r.imagePipleRgb = nullptr;
        r.dreInput.rgbDataDGain = static_cast<uint16_t*>(MallocWithTag(128, "test"));
        r.yuv10Result = static_cast<uint16_t*>(MallocWithTag(128, "KovraRgb2yuv"));
        r.outputWorkBuf = MallocWithTag(64, "test");
        r.fusionWorkBuf = MallocWithTag(64, "test");
        r.srcYuvCopyUptr = static_cast<uint16_t*>(MallocGrallocWithTag(64, 32, 1022, "PELQ_ALGO"));
        StMfnrParam& m = r.alignArea.mfnr;
        // An ASSERT leaves just the function it stands in and needs a void return type. If one
        // fails here, the calling test records the failure but continues with a partly filled
        // record.
        ASSERT_EQ(InitPicU8(&m.greyRef, 32, 16, 64, 1), 0);
        ASSERT_EQ(InitPicU8(&m.greyMatch, 32, 16, 64, 1), 0);
        ASSERT_EQ(InitPicU8(&m.greyEShort1, 32, 16, 64, 1), 0);
        ASSERT_EQ(InitPicU8(&m.greyEShort2, 32, 16, 64, 1), 0);
        ASSERT_EQ(InitPicU16(&m.workU16, 32, 16, 64, 4), 0);
        m.brightnessNormalize.lut = static_cast<unsigned char*>(MallocWithTag(1024, "InitBrightnessNormalize"));
        m.kltHandle = NewKltHandle();
    }

    // A tracker state as the registration makes it: pool handle and context, heap point arrays.
    static KltHomographyHandle* NewKltHandle()
    {
        auto* handle =
            static_cast<KltHomographyHandle*>(MallocWithTag(sizeof(KltHomographyHandle), "KltHomographyInit"));
        // Zeroing leaves null in the pointers that are not set below.
        std::memset(handle, 0, sizeof(*handle));
        handle->tc = static_cast<KLTTrackingContext*>(MallocWithTag(sizeof(KLTTrackingContext), "KltHomographyInit"));
        std::memset(handle->tc, 0, sizeof(KLTTrackingContext));
        // The divisions multiply to 2 x 2 x 1 = 4, the same number as the points allocated for
        // each array below. Change the two together.
        handle->tc->divnum_x = 2;
        handle->tc->divnum_y = 2;
        handle->tc->fnum_block = 1;
        // Taking the addresses of both members lets one loop build them alike: an array of four
        // pointers, then one separately allocated MatchPoint behind each.
        for (MatchPoint*** points : {&handle->refPoints, &handle->workPoints}) {
            *points = static_cast<MatchPoint**>(AlgoMalloc(4 * sizeof(MatchPoint*)));
            for (int i = 0; i < 4; ++i) {
                (*points)[i] = static_cast<MatchPoint*>(AlgoMalloc(sizeof(MatchPoint)));
            }
        }
        return handle;
    }

    // The status is passed as the address of the local parameter, so tests can give a literal, and
    // whatever is written back to it is dropped. The return value is the result of the closing
    // steps themselves: closing a request that failed with -995 is still expected to return 0.
    int Close(int status)
    {
        return EndProcessAlgo(caller_.get(), &context_->runInfo0, &Record0(), &context_->runInfo1, &Record1(), &status);
    }

    // Created before the context and destroyed after it has been freed.
    IBuf* input_ = nullptr;
    // The caller's side of the request, separate from runInfo0 in the context. The finished
    // statistics are read back from its processTrace.
    std::unique_ptr<KovraRunInfoT> caller_;
    // A raw pool block owned by the fixture. Null tells TearDown that there is nothing to free.
    AlgoContext* context_ = nullptr;
};

TEST_F(ContextTest, InitGlobleZeroesAndMarksTasksNotRun)
{
    // The second record is expected to be zero throughout, so it can be checked byte by byte,
    // padding included. The first one carries the -994 task marks and is checked by field instead.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&Record1());
    for (size_t i = 0; i < sizeof(StSoftIspParam); ++i) {
        ASSERT_EQ(bytes[i], 0) << i;
    }
    EXPECT_EQ(Record0().bodyAndFaceSegStatus, -994);
    EXPECT_EQ(Record0().refOfflineIPEStatus, -994);
    EXPECT_EQ(Record0().aidrcModelInitStatus, 0);
    EXPECT_EQ(Record0().framesDone, 0);
    EXPECT_EQ(Record0().configFilePath, nullptr);
    EXPECT_EQ(context_->runInfo0.frameNum, 0);
    EXPECT_EQ(InitGloble(nullptr), -989);
}

// Recognisable values are planted in the caller's run info and in the record's configuration, then
// looked up at the places where the set-up should have put them.
TEST_F(ContextTest, FrameZeroSetUp)
{
    // Integer division by 100 turns 1999 into scene index 19, which is expected both in the record
    // and in its statistics.
    caller_->finalSdResult = 1999;
    caller_->sdType = 5;
    caller_->sceneValue = 17;
    caller_->resRotation = 90;
    caller_->blackLevel[2] = 64;
    caller_->dreInputTable[256] = 1234;
    caller_->hostTableCount = 0;  // with no table pointer: nothing copied, no failure
    caller_->hostTable = nullptr;
    // Configuration goes directly into the record. StartRequest does not reset the record, so
    // values written before it are still there when InitKovra reads them.
    Record0().xmlCfgParams.dreFusionCfg.modes[0].longFusionCount = 7;
    Record0().xmlCfgParams.dreFusionCfg.modes[0].longFusion[12][23] = 99;
    ASSERT_EQ(StartRequest(), 0);
    StSoftIspParam& r = Record0();
    EXPECT_NE(r.imageExpRgb, nullptr);
    EXPECT_NE(r.imagePipleRgb, nullptr);
    EXPECT_NE(r.imageSegYuv, nullptr);
    EXPECT_NE(r.rawBuf, nullptr);
    EXPECT_EQ(r.mfnrExtraBuf[0], nullptr);  // NetProcessBypass off
    EXPECT_EQ(r.ProcessMode, 0);
    EXPECT_EQ(r.sceneIndex, 19);
    // The unary plus makes a temporary value. EXPECT_EQ binds its arguments to references, which
    // fields of a packed record do not allow.
    EXPECT_EQ(+r.kovraStatInfo.sceneIndex, 19);
    EXPECT_EQ(+r.kovraStatInfo.sdType, 5);
    EXPECT_EQ(+r.kovraStatInfo.sceneValue, 17);
    EXPECT_EQ(r.rotation, 90);
    EXPECT_EQ(r.frameNum, 3);
    EXPECT_EQ(r.blackLevel[2], 64.0f);
    EXPECT_EQ(r.dreInput.dreInputTable[256], 1234);
    // The largest 14-bit value, 2^14 - 1, in step with the bit width of 14 on the next line.
    EXPECT_EQ(r.dreInput.maxValueThDark, 16383u);
    EXPECT_EQ(r.dreInput.bitWidthDark, 14u);
    EXPECT_EQ(r.dreInput.bitWidthFull, 14);
    EXPECT_EQ(r.dreInput.eShortFlag1, 1);  // frames 1 and 2 are E-short
    EXPECT_EQ(r.dreInput.eShortFlag2, 0);
    // Comparing pointers shows that the face list refers to the context's own run info rather than
    // to a copy or to the caller. It is valid as long as the context lives.
    EXPECT_EQ(r.faceBlock.faceList, context_->runInfo0.face);
    EXPECT_EQ(r.geometry.inStride, 64);
    EXPECT_EQ(r.geometry.outSliceHeight, 32);
    EXPECT_EQ(r.gammaBps[10], 150);
    EXPECT_EQ(r.gammaBps2[10], 150);
    EXPECT_EQ(r.gtmBps[10], 1024);
    EXPECT_EQ(r.rawInfo.bitWidthWord, 10);
    EXPECT_EQ(r.rawInfo.alignedWord, 64);
    EXPECT_EQ(r.rawInfo.height, 32);
    EXPECT_EQ(r.rawInfo.awbGain[0], 256u);
    EXPECT_EQ(r.rawInfo.ccm[4], 1024);
    EXPECT_EQ(r.rawInfo.gammaIpe[2], 6u);
    for (const HMatrix* set : {r.hMatrixSet1, r.hMatrixSet2}) {
        // All kMfnrMaxFrames slots have to hold the identity, although this request has just three
        // frames. memcmp demands the exact bit pattern, not merely equal values.
        for (int i = 0; i < kMfnrMaxFrames; ++i) {
            const HMatrix identity = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
            ASSERT_EQ(0, std::memcmp(&set[i], &identity, sizeof(identity))) << i;
        }
    }
    // The first DRE mode's long-fusion block reaches the MFNR appended parameters.
    EXPECT_EQ(r.xmlCfgParams.mfnrCfgParams.appendParams.longFusionCount, 7);
    EXPECT_EQ(r.xmlCfgParams.mfnrCfgParams.appendParams.longFusion[12][23], 99);
    EXPECT_EQ(Close(0), 0);
}

TEST_F(ContextTest, SceneIndexFromTheSceneResult)
{
    // The index is the result divided by 100 and truncated: 2099 gives 20, 2100 gives 21.
    // Truncation alone already takes -50 to 0, but -150 would become -1, so that case shows the
    // lower limit of 0.
    const std::vector<std::pair<int, int>> cases = {{-150, 0}, {-50, 0}, {1999, 19}, {2100, 21}, {2099, 20}};
    for (const auto& c : cases) {
        caller_->finalSdResult = c.first;
        ASSERT_EQ(StartRequest(), 0);
        EXPECT_EQ(Record0().sceneIndex, c.second) << c.first;
        // Closing inside the loop releases this round's buffers before the next start stores new
        // pointers over them.
        EXPECT_EQ(Close(0), 0);
    }
}

TEST_F(ContextTest, AlgoTypeFourFailsBeforeAnyAllocation)
{
    context_->runInfo0 = *caller_;
    // Only the context's copy is changed and InitKovra is called directly, because StartRequest
    // would overwrite it with the caller's value. Nothing is allocated on this path, hence no
    // Close at the end.
    context_->runInfo0.algoType = 4;
    const int calls = testhost::Counters().mallocCalls;
    EXPECT_EQ(InitKovra(&Record0(), &Record0().rawInfo, &context_->runInfo0), -995);
    EXPECT_EQ(testhost::Counters().mallocCalls, calls);
    EXPECT_TRUE(pipelinetest::Logged("Unspported algo type: 4,cameraID 0."));
    EXPECT_TRUE(pipelinetest::Logged("run GetAlgoMode failed, ret = -995"));
}

TEST_F(ContextTest, HostTable)
{
    // One entry takes 240 bytes. The table has six entries although five is the largest accepted
    // count, so the oversized request below still describes memory that exists.
    std::vector<unsigned char> table(6 * 240);
    for (size_t i = 0; i < table.size(); ++i) {
        // Multiplying by 7 gives a byte pattern that repeats after 256 bytes, not after 240, so
        // entries differ from each other and a copy from the wrong entry would show.
        table[i] = static_cast<unsigned char>(i * 7);
    }
    caller_->hostTable = table.data();
    caller_->hostTableCount = 5;
    ASSERT_EQ(StartRequest(), 0);
    EXPECT_EQ(Record0().hostTableCount, 5);
    EXPECT_EQ(0, std::memcmp(Record0().hostTable, table.data(), 1200));
    EXPECT_EQ(Close(0), 0);

    caller_->hostTableCount = 6;
    EXPECT_EQ(StartRequest(), -989);
    EXPECT_TRUE(pipelinetest::Logged("vantimo function failed, err = "));
    // A failed start is closed as well. Whatever it had allocated before the refusal has to be
    // gone by the pool check in TearDown.
    EXPECT_EQ(Close(-989), 0);

    // The count of 2 is within the limit, which leaves the missing pointer as the one reason to
    // fail. FrameZeroSetUp covers the opposite case, where a count of 0 makes a null pointer
    // acceptable.
    caller_->hostTableCount = 2;
    caller_->hostTable = nullptr;  // a count without a table
    EXPECT_EQ(StartRequest(), -989);
    EXPECT_EQ(Close(-989), 0);
}

TEST_F(ContextTest, NetworkBypassAllocatesTheMfnrBuffer)
{
    Record0().xmlCfgParams.bypassCfgParams.NetProcessBypass = 1;
    ASSERT_EQ(StartRequest(), 0);
    EXPECT_EQ(Record0().alignArea.netProcessBypass, 1);
    ASSERT_NE(Record0().mfnrExtraBuf[0], nullptr);
    // Both slots share a single block. The release therefore has to free it once and clear both
    // pointers, which the checks after Close confirm.
    EXPECT_EQ(Record0().mfnrExtraBuf[0], Record0().mfnrExtraBuf[1]);
    EXPECT_EQ(Close(0), 0);
    EXPECT_EQ(Record0().mfnrExtraBuf[0], nullptr);
    EXPECT_EQ(Record0().mfnrExtraBuf[1], nullptr);
}

TEST_F(ContextTest, SlfLimitTurnsOnSlfBypass)
{
    // The test sets just the limit. The start itself switches the bypass on and writes it back
    // into the configuration held in the record.
    Record0().slfLimit = 10;
    ASSERT_EQ(StartRequest(), 0);
    EXPECT_EQ(Record0().xmlCfgParams.bypassCfgParams.SLFBypass, 1);
    EXPECT_EQ(Close(0), 0);
}

TEST_F(ContextTest, MoreEShortFramesThanSlotsStayInsideTheRecord)
{
    // Five E-short frames: the set-up clears and the release frees only the three slots.
    const int evs[7] = {0, -6, -6, -6, -6, -6, 0};
    caller_->frameNum = 7;
    // Copies the seven exposure values that belong to the new frame count; later entries of the
    // caller's array stay as they were.
    std::memcpy(caller_->ev, evs, sizeof(evs));
    ASSERT_EQ(StartRequest(), 0);
    // The frame order reports all five E-short frames, more than the three image slots. Loops over
    // the slots therefore cannot use this count as their bound.
    ASSERT_EQ(Record0().frameOrder.numEShortFrm, 5);
    EXPECT_EQ(Record0().dreInput.maxValueThDark, 16383u);
    EXPECT_EQ(Record0().dreInput.bitWidthDark, 14u);
    AllocateStageBuffers(Record0());
    EXPECT_EQ(Close(0), 0);
    // Checked again after the release, since that clears slots too: a loop running to five would
    // write past the array of three.
    EXPECT_EQ(Record0().dreInput.maxValueThDark, 16383u);
}

TEST_F(ContextTest, UpdateInitKovraSkipsTheFusionPath)
{
    struct Case {
        uint8_t slfBypass;
        int32_t regValid;
        int skipped;
    };
    // Either condition is enough to skip: the bypass set with a valid registration, or no bypass
    // with an invalid one. The first case has neither and keeps the fusion path.
    for (const Case& c : {Case{0, 1, 0}, Case{1, 1, 1}, Case{0, 0, 1}}) {
        Record0().xmlCfgParams.bypassCfgParams.SLFBypass = c.slfBypass;
        Record0().alignArea.mfnr.regValid = c.regValid;
        Record0().slfSkipped = 0;
        // A real block makes the effect visible: skipping has to release it and clear the pointer,
        // while the ordinary path has to leave it alone.
        Record0().fusionWorkBuf = MallocWithTag(64, "test");
        EXPECT_EQ(UpdateInitKovra(&Record0()), 0);
        EXPECT_EQ(Record0().slfSkipped, c.skipped);
        EXPECT_EQ(Record0().fusionWorkBuf == nullptr, c.skipped == 1);
        // In the two skipped cases the pointer is already null here; the first case still has its
        // block to give back.
        FreeWithTag(Record0().fusionWorkBuf, "test");
        Record0().fusionWorkBuf = nullptr;
    }
}

TEST_F(ContextTest, TwoRequestsInARowLeaveNothingInThePool)
{
    const size_t base = GetLiveBlockCount();  // the context
    for (int request = 0; request < 2; ++request) {
        SCOPED_TRACE(request);
        ASSERT_EQ(StartRequest(), 0);
        ASSERT_NE(Record0().imageExpRgb, nullptr);
        AllocateStageBuffers(Record0());
        // The second record gets a block too, to show that the closing steps release both records.
        Record1().imageSegYuv = static_cast<uint16_t*>(MallocWithTag(64, "test"));
        // Remembers where the call list stands, so that the loop below counts just the frees made
        // by Close and not those of the set-up or of the previous request.
        const size_t from = testhost::Calls().size();
        EXPECT_EQ(Close(0), 0);
        EXPECT_EQ(GetLiveBlockCount(), base);
        EXPECT_EQ(Record0().imageExpRgb, nullptr);
        EXPECT_EQ(Record0().imageSegYuv, nullptr);
        EXPECT_EQ(Record0().dreInput.rgbData, nullptr);
        EXPECT_EQ(Record0().dreInput.imageEShortRgb[2], nullptr);
        EXPECT_EQ(Record0().deGammaLut, nullptr);
        EXPECT_EQ(Record0().alignArea.mfnr.kltHandle, nullptr);
        EXPECT_EQ(Record0().alignArea.mfnr.greyRef.plane[0], nullptr);
        EXPECT_EQ(Record1().imageSegYuv, nullptr);
        int uninitFrees = 0;
        int imgFrees = 0;
        const std::vector<testhost::MemoryCall> calls = testhost::Calls();
        for (size_t i = from; i < calls.size(); ++i) {
            // Each comparison adds 0 or 1. Tags tell which function released a block, and a
            // matching tag on an allocation is ignored because the kind has to be kFree.
            uninitFrees += calls[i].kind == testhost::CallKind::kFree && calls[i].tag == "UninitKovra";
            imgFrees += calls[i].kind == testhost::CallKind::kFree && calls[i].tag == "ImgMemoryFree";
        }
        EXPECT_GE(uninitFrees, 15);
        EXPECT_EQ(imgFrees, 2);  // the brightness table and the tracker handle
        EXPECT_EQ(Record0().framesDone, 0);
    }
}

TEST_F(ContextTest, ImgMemoryFreeTwiceOrOnAnEmptyContextDoesNothing)
{
    StMfnrParam& m = Record0().alignArea.mfnr;
    ImgMemoryFree(&m);  // never filled
    ImgMemoryFree(nullptr);
    ASSERT_EQ(InitPicU8(&m.greyRef, 32, 16, 64, 1), 0);
    m.kltHandle = NewKltHandle();
    // Counting calls separates the two runs: the first one has to free something, the second one
    // nothing. That works only if the first run clears the pointers it has released.
    const int frees = testhost::Counters().freeCalls;
    ImgMemoryFree(&m);
    EXPECT_GT(testhost::Counters().freeCalls, frees);
    const int after = testhost::Counters().freeCalls;
    ImgMemoryFree(&m);
    EXPECT_EQ(testhost::Counters().freeCalls, after);

    // A handle whose context was never created keeps nothing to release but itself.
    m.kltHandle = static_cast<KltHomographyHandle*>(MallocWithTag(sizeof(KltHomographyHandle), "KltHomographyInit"));
    // The zeroed handle has a null context and null point arrays, the state after a creation that
    // stopped early.
    std::memset(m.kltHandle, 0, sizeof(KltHomographyHandle));
    ImgMemoryFree(&m);
    EXPECT_EQ(m.kltHandle, nullptr);
}

// ---- statistics ----

TEST_F(ContextTest, StatisticsReachTheCallersProcessTrace)
{
    caller_->faceNum = 3;
    for (int i = 0; i < 10; ++i) {
        // All ten faces are filled although faceNum is 3, so copying too many would be noticed.
        // Face 2 becomes {2, 3, 22, 23}, the source of the left edge 2 and bottom edge 23 expected
        // below.
        caller_->face[i].faceRect = {i, i + 1, i + 20, i + 21};
    }
    caller_->awbGain[1] = 777;
    caller_->ccm[1] = 5;
    caller_->zoomRatio = 1.5f;
    caller_->zoomRect = {2, 4, 60, 28};
    caller_->resRotation = 180;
    caller_->algoType = 2;
    // This value needs nine bits while the trace has one byte for it, where 0xFF is expected.
    caller_->segReadyFlag = 0x1FF;
    caller_->ev[15] = 4321;
    // Different values for the two flags show that each one lands in its own position of
    // bypassCfg.
    Record0().xmlCfgParams.bypassCfgParams.HDRBypass = 1;
    Record0().xmlCfgParams.bypassCfgParams.SemanticSegBypass = 2;
    ASSERT_EQ(StartRequest(), 0);
    KovraStatInfoT& stat = Record0().kovraStatInfo;
    // Marks the face slots after the start and before the close. Slots that the closing steps do
    // not write carry this pattern into the caller's trace.
    std::memset(stat.faceRect, 0xEE, sizeof(stat.faceRect));
    stat.closeByte = 1;
    Record0().dreInput.dreStatValue = 0.75f;
    std::strcpy(stat.messageText, "Error: frameIndex 0, something\n");
    // With the trace zeroed first, the nonzero values found below must have been written by Close.
    std::memset(&caller_->processTrace, 0, sizeof(caller_->processTrace));

    EXPECT_EQ(Close(-995), 0);
    const KovraStatInfoT& trace = caller_->processTrace;
    EXPECT_EQ(+trace.status, -995);
    EXPECT_STREQ(trace.messageText, "Error: frameIndex 0, something\n");
    EXPECT_EQ(+trace.faceNum, 3);
    EXPECT_EQ(+trace.faceRect[2].left, 2);
    EXPECT_EQ(+trace.faceRect[2].bottom, 23);
    const unsigned char* untouched = reinterpret_cast<const unsigned char*>(&trace.faceRect[3]);
    EXPECT_EQ(untouched[0], 0xEE);  // slots beyond faceNum keep what they held
    EXPECT_EQ(+trace.awbGain[1], 777);
    EXPECT_EQ(+trace.ccm[1], 5);
    EXPECT_EQ(+trace.ev[15], 4321);
    EXPECT_EQ(+trace.ev[1], -6000);
    EXPECT_EQ(+trace.zoomRatio, 1.5f);
    EXPECT_EQ(+trace.zoomRect.width, 60);
    EXPECT_EQ(+trace.resRotation, 180);
    EXPECT_EQ(+trace.algoType, 2);
    EXPECT_EQ(+trace.segReadyByte, 0xFF);
    EXPECT_EQ(+trace.processMode, 2);
    EXPECT_EQ(+trace.dreStatValue, 0.75f);
    EXPECT_EQ(+trace.closeByte, 0);
    EXPECT_EQ(+trace.bypassCfg[2], 1);
    EXPECT_EQ(+trace.bypassCfg[17], 2);
    EXPECT_EQ(+trace.frameOrder.numEShortFrm, 2);
    EXPECT_EQ(+trace.frameOrder.eShortFrmIdx[1], 2);
    EXPECT_EQ(+trace.zoomRatio2, 0.0f);
    EXPECT_EQ(+trace.ev2[0], 0);
    const std::string version(trace.version);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the version text is left open apart from its length.
    EXPECT_EQ(version.rfind("TAQ_ORVANE_AP_ZKCompute.ORVANE.AP Version: 0.5.9 ", 0), 0u) << version;
    EXPECT_LE(version.size(), 79u);
    EXPECT_TRUE(pipelinetest::Logged("copy kovraStatInfo to  processTrace"));
}

TEST_F(ContextTest, GammaSamplesStayInsideTheCurve)
{
    struct Case {
        int count;
        std::vector<int> indices;  // sampled entries
        int last;
    };
    // The step is (count - 1) / 16 and sample k is entry k * step, with the last entry taken
    // separately. For 257 entries that gives a step of 16 and a last entry of 256. For 100000 the
    // step is 6249, so from k = 1 on the index is held at 256.
    const std::vector<Case> cases = {
        {257, {0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240}, 256},
        {1, std::vector<int>(16, 0), 0},
        {0, std::vector<int>(16, 0), 0},     // no entries: the first one, never entry -1
        {-40, std::vector<int>(16, 0), 0},
        {INT_MIN, std::vector<int>(16, 0), 0},  // no overflow of count - 1
        // Beyond the table: its last entry.
        {100000, {0, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256}, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        ASSERT_EQ(StartRequest(), 0);
        // The count is changed in the context after the start, so only the closing steps see the
        // unusual value.
        context_->runInfo0.gammaNum = c.count;
        EXPECT_EQ(Close(0), 0);
        for (int k = 0; k < 16; ++k) {
            // The expected value is four times the index, so each sample reveals which entry of
            // the curve it was read from.
            EXPECT_EQ(+caller_->processTrace.gammaSamples[k], c.indices[k] * 4) << k;
        }
        EXPECT_EQ(+caller_->processTrace.gammaLast, c.last * 4);
    }
}

TEST_F(ContextTest, SkippedFusionStillWritesCompleteStatistics)
{
    ASSERT_EQ(StartRequest(), 0);
    Record0().kovraStatInfo.eShortFusionSkipped = 1;
    // The counters are given nonzero values so that their reset by the closing steps can be seen.
    Record0().framesDone = 3;
    Record0().eShortCount = 2;
    EXPECT_EQ(Close(-988), 0);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&caller_->processTrace);
    // Reading the flag through its byte offset pins the layout of the record as well as the value.
    // Adding or moving a field before it would break this check.
    EXPECT_EQ(bytes[3075], 1);
    EXPECT_EQ(+caller_->processTrace.status, -988);
    EXPECT_EQ(+caller_->processTrace.frameOrder.numNormalFrm, 1);
    EXPECT_EQ(Record0().framesDone, 0);
    EXPECT_EQ(Record0().eShortCount, 0);
}

}  // namespace
