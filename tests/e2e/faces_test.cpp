// Frame 0 of a request with faces: the face rectangles mapped into the zoomed output and written
// back, the human-parsing buffers with their face windows, the checks that come before both (host
// numbers at the ends of the int range among them), the release of the buffers at the next
// request's frame 0, at destroyAlgo and after a failed frame 0, a frame 0 that abandons a request
// whose segmentation still runs, and statistics that stay with their request.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "e2e_host.h"

namespace e2e {
namespace {

constexpr int kMaxFaceDump = 3;

struct Face {
    int left, top, right, bottom;
};

// A crop of the centre quarter: the output shows it scaled by 2.
constexpr KovraRectT kCentreCrop = {kWidth / 4, kHeight / 4, kWidth / 2, kHeight / 2};

class FacesTest : public OneHandleTest {
protected:
    // The faces (input pixels) and the crop into every record of the request.
    static void SetFaces(HostRequest& request, const std::vector<Face>& faces, const KovraRectT& crop)
    {
        for (int i = 0; i < request.FrameCount(); ++i) {
            KovraRunInfoT& r = request.Record(i);
            r.zoomRect = crop;
            r.faceNum = static_cast<uint32_t>(faces.size());
            for (size_t f = 0; f < faces.size() && f < static_cast<size_t>(kMaxFaceNum); ++f) {
                r.face[f].faceRect = {faces[f].left, faces[f].top, faces[f].right, faces[f].bottom};
            }
        }
    }

    static int BlockSize(const void* address)
    {
        testhost::BlockInfo info;
        IBuf* ibuf = testhost::IbufAt(address);
        if (ibuf == nullptr || !testhost::InfoOf(ibuf, &info)) {
            return -1;
        }
        return static_cast<int>(info.size);
    }

    static int FreesTagged(const std::string& tag)
    {
        int count = 0;
        for (const testhost::MemoryCall& call : testhost::Calls()) {
            count += call.kind == testhost::CallKind::kFree && call.tag == tag ? 1 : 0;
        }
        return count;
    }

};

TEST_F(FacesTest, FacesAreMappedAndGetWindowsInsideTheOutput)
{
    HostRequest request(SmallBurst());
    // Near the crop's corner, in its middle, and reaching beyond the output's right and bottom.
    SetFaces(request, {{82, 62, 101, 81}, {100, 80, 139, 119}, {200, 140, 239, 179}}, kCentreCrop);
    testhost::ResetDispatcher();
    EXPECT_EQ(request.Run(&handle_), FusedRequest(request.FrameCount()));
    // The segmentation task published its result; the fused request notifies no failure.
    EXPECT_EQ(testhost::NotifyResults(), (std::vector<uint8_t>{0}));

    const KovraRunInfoT& r = request.Record(0);
    const Face mapped[kMaxFaceDump] = {{4, 4, 43, 43}, {40, 40, 119, 119}, {240, 160, 319, 239}};
    for (int i = 0; i < kMaxFaceDump; ++i) {
        const FaceRectT& f = r.face[i].faceRect;
        EXPECT_EQ(f.left, mapped[i].left) << i;
        EXPECT_EQ(f.top, mapped[i].top) << i;
        EXPECT_EQ(f.right, mapped[i].right) << i;
        EXPECT_EQ(f.bottom, mapped[i].bottom) << i;
    }
    // The record is packed: its pointers are read by value.
    const HumanParInfoT& h = r.humanParInfo;
    EXPECT_EQ(+h.dstBodyMaskImg.width, kWidth / 4);
    EXPECT_EQ(+h.dstBodyMaskImg.height, kHeight / 4);
    EXPECT_EQ(BlockSize(h.dstBodyMaskImg.data), kWidth / 4 * kHeight / 4);
    EXPECT_EQ(BlockSize(h.dstSkinMaskImg.data), kWidth / 4 * kHeight / 4);
    EXPECT_EQ(BlockSize(h.denseLandmarkList), 67600);
    EXPECT_EQ(BlockSize(h.poseList), 120);
    FaceSegInfoT* const list = h.faceSegList;
    ASSERT_NE(list, nullptr);
    // Widened by a third on each side, edges on multiples of 4 and inside the output; a left or
    // top edge of 3 or less becomes 0.
    const Face windows[kMaxFaceDump] = {{0, 0, 56, 56}, {12, 12, 148, 148}, {212, 132, 320, 240}};
    for (int i = 0; i < kMaxFaceDump; ++i) {
        const FaceSegInfoT& w = list[i];
        EXPECT_EQ(w.left, windows[i].left) << i;
        EXPECT_EQ(w.top, windows[i].top) << i;
        EXPECT_EQ(w.right, windows[i].right) << i;
        EXPECT_EQ(w.bottom, windows[i].bottom) << i;
        EXPECT_EQ(BlockSize(w.mask), (w.right - w.left) * (w.bottom - w.top)) << i;
    }
    EXPECT_EQ(list[kMaxFaceDump].mask, nullptr);

    // The next request's frame 0 releases them.
    const int before = FreesTagged("DestoryHumanParInfo");
    HostRequest next(SmallBurst());
    EXPECT_EQ(next.Run(&handle_), FusedRequest(next.FrameCount()));
    EXPECT_EQ(FreesTagged("DestoryHumanParInfo") - before, 5 + kMaxFaceDump);
    EXPECT_EQ(testhost::Counters().liveBlocks, 1);
}

// Each request's statistics are its own: a request with one face after one with three carries
// one rectangle, the other slots cleared.
TEST_F(FacesTest, StatisticsOfTheLastRequestDoNotReachTheNext)
{
    HostRequest first(SmallBurst());
    SetFaces(first, {{10, 10, 29, 29}, {100, 80, 139, 119}, {200, 140, 239, 179}}, {0, 0, kWidth, kHeight});
    EXPECT_EQ(first.Run(&handle_), FusedRequest(first.FrameCount()));
    EXPECT_EQ(+first.Trace(first.FrameCount() - 1).faceNum, 3);
    const int thirdRight = first.Trace(first.FrameCount() - 1).faceRect[2].right;
    EXPECT_EQ(thirdRight, 239);

    HostRequest second(SmallBurst());
    SetFaces(second, {{100, 80, 139, 119}}, {0, 0, kWidth, kHeight});
    EXPECT_EQ(second.Run(&handle_), FusedRequest(second.FrameCount()));
    const KovraStatInfoT& trace = second.Trace(second.FrameCount() - 1);
    EXPECT_EQ(+trace.faceNum, 1);
    for (int i = 1; i < kMaxFaceNum; ++i) {
        const FaceRectT rect = trace.faceRect[i];
        EXPECT_EQ(rect.left, 0) << i;
        EXPECT_EQ(rect.right, 0) << i;
        EXPECT_EQ(rect.bottom, 0) << i;
    }
}

TEST_F(FacesTest, FacesOfTheLastRequestAreFreedByDestroy)
{
    HostRequest request(SmallBurst());
    SetFaces(request, {{50, 40, 69, 59}}, {0, 0, kWidth, kHeight});
    EXPECT_EQ(request.Run(&handle_), FusedRequest(request.FrameCount()));
    EXPECT_EQ(testhost::Counters().liveBlocks, 1 + 5 + 1);
    DestroyAndExpectClean(&handle_);
    EXPECT_EQ(FreesTagged("DestoryHumanParInfo"), 6);
}

TEST_F(FacesTest, FaceOutsideTheZoomedViewGetsNoMaskAndItsFailedFrameLeaksNothing)
{
    HostRequest request(SmallBurst());
    // Maps to (360, 280) - (399, 319), beyond the 320 x 240 output.
    SetFaces(request, {{100, 80, 139, 119}, {260, 200, 279, 219}}, kCentreCrop);
    testhost::ResetDispatcher();
    EXPECT_EQ(request.Run(&handle_, 0, 1), std::vector<int>{-995}) << "the front end refuses the mapped face";
    FaceSegInfoT* const list = request.Record(0).humanParInfo.faceSegList;
    ASSERT_NE(list, nullptr);
    const FaceSegInfoT& outside = list[1];
    EXPECT_EQ(outside.left, kWidth);
    EXPECT_EQ(outside.right, kWidth);
    EXPECT_EQ(outside.top, kHeight);
    EXPECT_EQ(outside.bottom, kHeight);
    EXPECT_EQ(outside.mask, nullptr);
    EXPECT_NE(list[0].mask, nullptr);
    EXPECT_EQ(testhost::NotifyResults().back(), 0xFF);
    // The buffers of the failed frame 0 are still the library's; destroyAlgo frees them.
}

// A new frame 0 while a request with faces still expects frames: the abandoned request's
// reference tasks are awaited and it is closed before the set-up frees the human-parsing
// buffers its segmentation writes. The host IPE is slow, so the tasks are still running when
// the new frame 0 arrives, and the host never hands freed memory out again (under ASan a write
// into a freed mask stops the test). Frame 0 sent twice and frame 0 after frame 2.
TEST_F(FacesTest, FrameZeroClosesTheAbandonedRequestFirst)
{
    testhost::MemorySettings quarantine = testhost::GetMemorySettings();
    quarantine.quarantine = true;
    ASSERT_TRUE(testhost::SetMemorySettings(quarantine));
    for (const int framesBefore : {1, 3}) {
        SCOPED_TRACE(framesBefore);
        HostRequest abandoned(SmallBurst());
        SetFaces(abandoned, {{100, 80, 139, 119}}, {0, 0, kWidth, kHeight});
        testhost::IpeSettings slow;
        slow.processDelayMs = 300;
        testhost::SetIpeSettings(slow);
        testhost::ResetDispatcher();
        ClearLog();
        EXPECT_EQ(abandoned.Run(&handle_, 0, framesBefore), std::vector<int>(framesBefore, 0));

        HostRequest next(SmallBurst());
        SetFaces(next, {{100, 80, 139, 119}}, {0, 0, kWidth, kHeight});
        EXPECT_EQ(next.Run(&handle_), FusedRequest(next.FrameCount()));
        testhost::SetIpeSettings(testhost::IpeSettings());
        EXPECT_TRUE(LogContains("request abandoned after " + std::to_string(framesBefore) + " of 6 frames"));
        // Each segmentation published; the abandoned request is notified as failed.
        EXPECT_EQ(testhost::NotifyResults(), (std::vector<uint8_t>{0, 0xFF, 0}));
        EXPECT_EQ(+next.Trace(next.FrameCount() - 1).status, 0);
        EXPECT_EQ(+next.Trace(next.FrameCount() - 1).framesReceived, next.FrameCount());
        EXPECT_FALSE(testhost::IpeStarted());
        EXPECT_EQ(testhost::Counters().liveBlocks, 1 + 5 + 1) << "only the context and the last faces' buffers";
    }
}

struct FaceRefusal {
    const char* name;
    void (*change)(KovraRunInfoT* r);
    const char* message;  // in the statistics message text
};

const FaceRefusal kFaceRefusals[] = {
    {"TooManyFaces", [](KovraRunInfoT* r) { r->faceNum = kMaxFaceNum + 1; }, "faceNum is 11"},
    {"OddWidth", [](KovraRunInfoT* r) { r->yuvWidth = kWidth - 1; }, "Image Size Not Support"},
    {"NoOutputSize", [](KovraRunInfoT* r) { r->outWidth = 0; }, "Output Size Not Support"},
    // Host numbers at the ends of the int range: checked in 64 bits before any mapping.
    {"FaceWiderThanTheIntRange",
     [](KovraRunInfoT* r) {
         r->faceNum = 2;
         r->face[1].faceRect = {-5, 10, INT_MAX, 40};
     },
     "face[1] (-5, 10, 2147483647, 40) does not fit the 320 x 240 input"},
    {"FaceAtIntMinBesideACropOffset",
     [](KovraRunInfoT* r) {
         r->zoomRect = {8, 8, kWidth - 16, kHeight - 16};
         r->faceNum = 2;
         r->face[1].faceRect = {INT_MIN, 10, INT_MIN + 10, 40};
     },
     "face[1] (-2147483648, 10, -2147483638, 40) does not fit"},
    {"FaceOverTheWholeIntRange",
     [](KovraRunInfoT* r) {
         r->faceNum = 2;
         r->face[1].faceRect = {INT_MIN, INT_MIN, INT_MAX, INT_MAX};
     },
     "face[1] (-2147483648, -2147483648, 2147483647, 2147483647) does not fit"},
    {"EmptyFace",
     [](KovraRunInfoT* r) {
         r->faceNum = 2;
         r->face[1].faceRect = {60, 40, 50, 59};
     },
     "face[1] (60, 40, 50, 59) does not fit"},
};

class FaceRefusalTest : public FacesTest, public ::testing::WithParamInterface<FaceRefusal> {};

TEST_P(FaceRefusalTest, RecordIsCheckedBeforeFacesAreMappedOrBuffersMade)
{
    HostRequest request(SmallBurst());
    SetFaces(request, {{50, 40, 69, 59}}, kCentreCrop);
    KovraRunInfoT& r = request.Record(0);
    GetParam().change(&r);
    const int mallocs = testhost::Counters().mallocCalls;
    testhost::ResetDispatcher();
    ClearLog();
    EXPECT_EQ(Lib().processAlgo(&r, kKovraRunInfoSize, &handle_), -995);
    EXPECT_EQ(r.face[0].faceRect.left, 50) << "the faces are not mapped";
    EXPECT_EQ(r.face[0].faceRect.bottom, 59);
    FaceSegInfoT* const list = r.humanParInfo.faceSegList;
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(testhost::Counters().mallocCalls, mallocs);
    EXPECT_EQ(testhost::NotifyResults(), std::vector<uint8_t>{0xFF});
    EXPECT_TRUE(LogContains(GetParam().message)) << GetParam().message;
}

INSTANTIATE_TEST_SUITE_P(Records, FaceRefusalTest, ::testing::ValuesIn(kFaceRefusals),
                         [](const ::testing::TestParamInfo<FaceRefusal>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(FacesTest, CropThatLeavesNothingIsRefused)
{
    HostRequest request(SmallBurst());
    SetFaces(request, {{50, 40, 69, 59}}, {kWidth, 0, 16, 16});
    testhost::ResetDispatcher();
    EXPECT_EQ(request.Run(&handle_, 0, 1), std::vector<int>{-994});
    EXPECT_TRUE(LogContains("Error: ZoomRectExpand return -995!"));
    FaceSegInfoT* const list = request.Record(0).humanParInfo.faceSegList;
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(testhost::NotifyResults(), std::vector<uint8_t>{0xFF});
}

}  // namespace
}  // namespace e2e
