// Requests refused at frame 0 by the checks: the refusing call's processTrace carries the status
// -995 and the check's message, nothing past the face list is read or written, and the next
// request's statistics start without the refused one's message.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "e2e_host.h"

namespace e2e {
namespace {

constexpr unsigned char kGuard = 0xA5;
constexpr size_t kTailBytes = 64 * 1024;  // more than a thousand face entries would reach

// A record followed by guard bytes, so that a walk past the ten face entries shows.
struct GuardedRecord {
    KovraRunInfoT record;
    unsigned char tail[kTailBytes];
};

struct Refusal {
    const char* name;
    void (*change)(KovraRunInfoT* r);
    const char* message;  // the whole message text of the refusing call's statistics
    int keptBlocks;       // pool blocks left besides the context: the human-parsing buffers
};

// Made before the front end's checks run: five buffers and one mask per face.
constexpr int kHumanParsingBlocks = 5 + kMaxFaceNum;

const Refusal kRefusals[] = {
    {"ElevenFaces", [](KovraRunInfoT* r) { r->faceNum = 11; }, "Error: frameIndex 0, faceNum is 11\n", 0},
    {"ThousandFaces", [](KovraRunInfoT* r) { r->faceNum = 1000; }, "Error: frameIndex 0, faceNum is 1000\n", 0},
    {"AllOnesFaceCount", [](KovraRunInfoT* r) { r->faceNum = 0xFFFFFFFFu; }, "Error: frameIndex 0, faceNum is -1\n", 0},
    // Refused by the front end's checks rather than before the faces are mapped.
    {"SixteenBitInput", [](KovraRunInfoT* r) { r->yuvSrcBitwidth = 16; },
     "Error: frameIndex 0, yuvSrcBitwidth is 16\n", kHumanParsingBlocks},
};

// The bytes from the end of the face list to the end of the record's unread block after it.
unsigned char* AfterFaceList(KovraRunInfoT* r)
{
    return reinterpret_cast<unsigned char*>(r->faceValues);
}
constexpr size_t kAfterFaceListBytes = offsetof(KovraRunInfoT, contrastValue) - offsetof(KovraRunInfoT, faceValues);

bool AllGuard(const unsigned char* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] != kGuard) {
            return false;
        }
    }
    return true;
}

// Frame 0 of the request with ten valid faces inside the whole view, guard bytes after the face
// list and after the record, an empty processTrace, and the refusal's change.
std::unique_ptr<GuardedRecord> RefusedRecord(HostRequest& request, void (*change)(KovraRunInfoT* r))
{
    auto guarded = std::make_unique<GuardedRecord>();
    KovraRunInfoT& r = guarded->record;
    std::memcpy(&r, &request.Record(0), sizeof(r));
    r.zoomRect = {0, 0, kWidth, kHeight};
    r.faceNum = kMaxFaceNum;
    for (int f = 0; f < kMaxFaceNum; ++f) {
        r.face[f].faceRect = {4 * f, 2 * f, 4 * f + 20, 2 * f + 30};
    }
    std::memset(AfterFaceList(&r), kGuard, kAfterFaceListBytes);
    std::memset(guarded->tail, kGuard, sizeof(guarded->tail));
    std::memset(&r.processTrace, 0, sizeof(r.processTrace));
    change(&r);
    return guarded;
}

class FrameZeroRefusalTest : public OneHandleTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(FrameZeroRefusalTest, RefusingCallWritesItsStatisticsAndTheNextRequestStartsClean)
{
    const Refusal& c = GetParam();
    HostRequest request(SmallBurst());
    const std::unique_ptr<GuardedRecord> guarded = RefusedRecord(request, c.change);
    KovraRunInfoT& r = guarded->record;
    testhost::ResetDispatcher();

    EXPECT_EQ(Lib().processAlgo(&r, kKovraRunInfoSize, &handle_), -995);
    const KovraStatInfoT& trace = r.processTrace;
    EXPECT_EQ(+trace.status, -995);
    EXPECT_STREQ(trace.messageText, c.message);
    EXPECT_EQ(std::string(trace.version).rfind("TAQ_ORVANE_AP_ZKCompute.ORVANE.AP Version: 0.5.9", 0), 0u)
        << trace.version;
    EXPECT_TRUE(AllGuard(AfterFaceList(&r), kAfterFaceListBytes)) << "bytes after the face list written";
    EXPECT_TRUE(AllGuard(guarded->tail, sizeof(guarded->tail))) << "bytes after the record written";
    for (int f = 0; f < kMaxFaceNum; ++f) {
        const FaceRectT& face = r.face[f].faceRect;
        EXPECT_EQ(face.left, 4 * f) << "face " << f << " rewritten";
        EXPECT_EQ(face.bottom, 2 * f + 30) << "face " << f << " rewritten";
    }
    EXPECT_EQ(testhost::NotifyResults(), std::vector<uint8_t>{0xFF});
    EXPECT_EQ(testhost::Counters().liveBlocks, 1 + c.keptBlocks);

    // The next request on the handle: its statistics carry no message of the refused one.
    HostRequest next(SmallBurst());
    const int frames = next.FrameCount();
    EXPECT_EQ(next.Run(&handle_), FusedRequest(frames));
    const KovraStatInfoT& nextTrace = next.Trace(frames - 1);
    EXPECT_EQ(+nextTrace.status, 0);
    EXPECT_EQ(std::string(nextTrace.messageText).find(c.message), std::string::npos) << nextTrace.messageText;
}

// A host that abandons a request after three frames and starts the next with a record refused
// before its faces are mapped: the refusal closes the abandoned request (its reference task
// awaited, its images released), so the request after it runs whole.
TEST_F(FrameZeroRefusalTest, RefusalClosesAnAbandonedRequest)
{
    HostRequest abandoned(SmallBurst());
    EXPECT_EQ(abandoned.Run(&handle_, 0, 3), (std::vector<int>{0, 0, 0}));
    HostRequest refused(SmallBurst());
    const std::unique_ptr<GuardedRecord> guarded = RefusedRecord(refused, kRefusals[0].change);
    EXPECT_EQ(Lib().processAlgo(&guarded->record, kKovraRunInfoSize, &handle_), -995);
    EXPECT_EQ(+guarded->record.processTrace.status, -995);
    EXPECT_EQ(testhost::Counters().liveBlocks, 1) << "the abandoned request's buffers are released";
    EXPECT_FALSE(testhost::IpeStarted()) << "the abandoned request's reference task was awaited";
    HostRequest next(SmallBurst());
    EXPECT_EQ(next.Run(&handle_), FusedRequest(next.FrameCount()));
}

INSTANTIATE_TEST_SUITE_P(AtFrameZero, FrameZeroRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
