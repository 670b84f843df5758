// Checks on the host's records: one table of refused records with their log line and message
// text, the face clipping, the colour matrix, the init record and the message rule.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pipeline/run_checks.h"
#include "pipeline/stat_info.h"
#include "pipeline_test_util.h"
#include "support/test_support.h"

namespace {

using pipelinetest::MakeRunInfo;

// Runs the checks on a host's run record against a record that starts out valid, changes a field
// or two and compares the status, the message text and the captured log. The default record
// describes a 64 x 32 frame whose input buffer has exactly the 6144 bytes it needs, so one changed
// field is enough to cause a refusal. The checks also write to the record: they clip faces and
// rewrite an integer identity matrix, so the looping tests over many changes build a fresh record
// per case. The init record and message tests further down need no buffers and do without the
// fixture.
class RunChecksTest : public ::testing::Test {
protected:
    // The buffer has to exist before the record that points to it, yet its size comes from a
    // record. A throwaway record without a buffer therefore supplies the byte count first.
    void SetUp() override
    {
        testhost::ResetHost();
        input_ = testhost::CreateBuffer(pipelinetest::InputBytes(*MakeRunInfo(nullptr)));
        // A fatal failure here makes GoogleTest skip the test body, so no test runs on a record
        // without an input frame.
        ASSERT_NE(input_, nullptr);
        info_ = MakeRunInfo(input_);
        // An empty text lets a test tell that an accepted record wrote no message.
        std::memset(text_, 0, sizeof(text_));
        ClearLog();
    }
    // Buffers belong to the fixture, not to the record, which holds plain pointers to them. They
    // are given back before the host is reset.
    void TearDown() override
    {
        for (IBuf* buffer : extra_) {
            testhost::DestroyBuffer(buffer);
        }
        testhost::DestroyBuffer(input_);
        testhost::ResetHost();
    }
    IBuf* input_ = nullptr;
    // A test that creates further buffers puts them here, so that they are released even when an
    // assertion ends the test early.
    std::vector<IBuf*> extra_;
    std::unique_ptr<KovraRunInfoT> info_;
    char text_[kMessageTextSize];
};

// Acceptance leaves the message text untouched. The refusal table depends on this baseline: if the
// default record failed, its rows would no longer show what their own change does.
TEST_F(RunChecksTest, ValidRecordPasses)
{
    EXPECT_EQ(CheckRunParams(info_.get(), 0, text_), 0);
    EXPECT_STREQ(text_, "");
}

// One row of the refusal table: the default record plus one change that should be refused with
// -995. An empty logLine or failure means that nothing is asserted about that line, but an empty
// message is itself an expectation: the earlier text must survive.
struct RefusedCase {
    const char* name;
    std::function<void(KovraRunInfoT&)> change;
    // Passed to CheckRunParams as the number of frames already taken; the record's frameIdx has to
    // equal it, or the order check refuses the record first.
    int framesDone;
    const char* logLine;  // an error line besides the message (may be empty)
    const char* message;  // message text expected, empty: text unchanged
    const char* failure;  // CheckRunInfo's line for the failing check (may be empty)
};

const std::vector<RefusedCase>& RefusedCases()
{
    // The numbers follow from the default record with frameNum 3 and 6144 input bytes. A slice
    // height of 34 needs 64 x 34 x 3 = 6528 bytes and no longer fits. The row with frameIdx 3 sets
    // framesDone to 3 as well, so that it gets past the order check and reaches the frameNum
    // check. Changing the defaults in MakeRunInfo means changing these texts too.
    static const std::vector<RefusedCase> cases = {
        {"frames out of order", [](KovraRunInfoT& r) { r.frameIdx = 1; }, 0, "Error: frameIdx is invalid\n",
         "Error: frameIndex 0, frameIdx 1 is invalid! \n", ""},
        {"frameIdx beyond frameNum", [](KovraRunInfoT& r) { r.frameIdx = 3; }, 3,
         "Error: frameIdx is 3 out of frameNum 3 \n", "Error: frameIndex 3, frameIdx is 3 out of frameNum 3 \n", ""},
        {"algoType 4", [](KovraRunInfoT& r) { r.algoType = 4; }, 0, "Error: algoType is 4 \n",
         "Error: frameIndex 0, algoType is 4 \n", "Error: CheckFlag failed!"},
        {"cameraID 3", [](KovraRunInfoT& r) { r.cameraID = 3; }, 0, "Error: cameraID is 3 \n", "",
         "Error: CheckFlag failed!"},
        {"isVividColor 3", [](KovraRunInfoT& r) { r.isVividColor = 3; }, 0, "",
         "Error: frameIndex 0, isVividColor is 3 \n", "Error: CheckFlag failed!"},
        {"frameNum 15", [](KovraRunInfoT& r) { r.frameNum = 15; }, 0, "Error: frameNum is 15 \n",
         "Error: frameIndex 0, frameNum is 15 \n", "Error: CheckFlag failed!"},
        {"frameNum 1", [](KovraRunInfoT& r) { r.frameNum = 1; }, 0, "Error: frameNum is 1 \n",
         "Error: frameIndex 0, frameNum is 1 \n", "Error: CheckFlag failed!"},
        {"yuvSrcBitwidth 16", [](KovraRunInfoT& r) { r.yuvSrcBitwidth = 16; }, 0, "Error: yuvSrcBitwidth is 16\n",
         "Error: frameIndex 0, yuvSrcBitwidth is 16\n", "Error:CheckDataPoint failed!"},
        {"no input frame", [](KovraRunInfoT& r) { r.imageSrcYuv = nullptr; }, 0,
         "Error: imageSrcYuv Data pointer is NULL\n", "Error: frameIndex 0, imageSrcYuv Data pointer is NULL\n",
         "Error:CheckDataPoint failed!"},
        {"no setting buffer", [](KovraRunInfoT& r) { r.pInputSettingBuffer = nullptr; }, 0,
         "pInputSettingBuffer Data pointer is NULL\n",
         "Error: frameIndex 0, pInputSettingBuffer Data pointer is NULL\n", "Error:CheckDataPoint failed!"},
        {"stride below width", [](KovraRunInfoT& r) { r.yuvStride = 62; }, 0, "",
         "Error: frameIndex 0, Image Size Not Support, yuvWidth = 64, yuvHeight = 32, yuvStride = 62.\n",
         "Error: CheckWidthAndHeight failed!"},
        {"height 0", [](KovraRunInfoT& r) { r.yuvHeight = 0; }, 0, "",
         "Error: frameIndex 0, Image Size Not Support, yuvWidth = 64, yuvHeight = 0, yuvStride = 64.\n",
         "Error: CheckWidthAndHeight failed!"},
        {"odd width", [](KovraRunInfoT& r) { r.yuvWidth = 63; }, 0, "",
         "Error: frameIndex 0, Image Size Not Support, yuvWidth = 63, yuvHeight = 32, yuvStride = 64.\n",
         "Error: CheckWidthAndHeight failed!"},
        {"odd height", [](KovraRunInfoT& r) { r.yuvHeight = 31; }, 0, "",
         "Error: frameIndex 0, Image Size Not Support, yuvWidth = 64, yuvHeight = 31, yuvStride = 64.\n",
         "Error: CheckWidthAndHeight failed!"},
        {"slice below height", [](KovraRunInfoT& r) { r.yuvSliceHeight = 30; }, 0, "",
         "Error: frameIndex 0, Image Size Not Support, yuvSliceHeight = 30, yuvHeight = 32.\n",
         "Error: CheckWidthAndHeight failed!"},
        {"zoomRatio 0", [](KovraRunInfoT& r) { r.zoomRatio = 0.0f; }, 0, "",
         "Error: frameIndex 0, zoomRatio is 0.000000 \n", "Error: CheckWidthAndHeight failed!"},
        {"resRotation 45", [](KovraRunInfoT& r) { r.resRotation = 45; }, 0, "",
         "Error: frameIndex 0, resRotation is 45 \n", "Error: CheckWidthAndHeight failed!"},
        {"output width 0", [](KovraRunInfoT& r) { r.outWidth = 0; }, 0, "",
         "Error: frameIndex 0, Output Size Not Support, outWidth = 0, outHeight = 32, outStride = 64, "
         "outSliceHeight = 32.\n",
         "Error: CheckBufferParams failed!"},
        {"output slice below height", [](KovraRunInfoT& r) { r.outSliceHeight = 16; }, 0, "",
         "Error: frameIndex 0, Output Size Not Support, outWidth = 64, outHeight = 32, outStride = 64, "
         "outSliceHeight = 16.\n",
         "Error: CheckBufferParams failed!"},
        {"input frame larger than its buffer", [](KovraRunInfoT& r) { r.yuvSliceHeight = 34; }, 0, "",
         "Error: frameIndex 0, imageSrcYuv size 6144 is less than 6528.\n", "Error: CheckBufferParams failed!"},
        {"expoTime 0", [](KovraRunInfoT& r) { r.expoTime = 0; }, 0, "Error: expoTime is 0,isoSpeed is 100 \n",
         "Error: frameIndex 0, expoTime is 0, isoSpeed is 100 \n", "Error: CheckOtherParams failed!"},
        {"gammaBps above 4095", [](KovraRunInfoT& r) { r.gammaBps[7] = 4096; }, 0, "Error: gammaBps[7] is 4096\n",
         "Error: frameIndex 0, gammaBps[7] is 4096\n", "Error: CheckOtherParams failed!"},
        {"last gammaIpe 1024", [](KovraRunInfoT& r) { r.gammaIpe[256] = 1024; }, 0, "Error: gammaIpe[256] is 1024\n",
         "Error: frameIndex 0, gammaIpe[256] is 1024\n", "Error: CheckOtherParams failed!"},
        {"gtmBps 0", [](KovraRunInfoT& r) { r.gtmBps[0] = 0; }, 0, "Error: gtmBps[0] is 0\n",
         "Error: frameIndex 0, gtmBps[0] is 0\n", "Error: CheckOtherParams failed!"},
        {"gtmBps above 16384", [](KovraRunInfoT& r) { r.gtmBps[100] = 16385; }, 0, "Error: gtmBps[100] is 16385\n",
         "Error: frameIndex 0, gtmBps[100] is 16385\n", "Error: CheckOtherParams failed!"},
        {"faceNum 11", [](KovraRunInfoT& r) { r.faceNum = 11; }, 0, "Error: faceNum is 11\n",
         "Error: frameIndex 0, faceNum is 11\n", "Error: Face params!\n"},
        {"face wholly left of the image",
         [](KovraRunInfoT& r) {
             // faceNum decides how many entries of face are looked at, so the rectangle below
             // counts only once this is raised.
             r.faceNum = 1;
             // The order is left, top, right, bottom. Clipping moves both -20 and -5 to 0, which
             // leaves left equal to right: an empty rectangle, refused with the clipped values in
             // the message.
             r.face[0].faceRect = {-20, 4, -5, 20};
         },
         0, "Error: face[0].faceRect left=0, right=0, top=4, bottom=20 after clip\n",
         "Error: frameIndex 0, face[0].faceRect left=0, right=0, top=4, bottom=20 after clip\n",
         "Error: Face params!\n"},
    };
    return cases;
}

TEST_F(RunChecksTest, RefusedRecords)
{
    for (const RefusedCase& c : RefusedCases()) {
        SCOPED_TRACE(c.name);
        auto record = MakeRunInfo(input_);
        c.change(*record);
        // A row that leaves frameIdx at 0 takes framesDone as its index and so passes the order
        // check. A row that sets another index keeps it, as with 1 against framesDone 0, where the
        // mismatch is the point.
        record->frameIdx = record->frameIdx == 0 ? c.framesDone : record->frameIdx;
        // A known text rather than an empty one, so that a message left alone can be told from one
        // that was cleared.
        std::strcpy(text_, "previous");
        // Without this, a line logged by an earlier row could satisfy the log expectations of this
        // one.
        ClearLog();
        EXPECT_EQ(CheckRunParams(record.get(), c.framesDone, text_), -995);
        EXPECT_STREQ(text_, c.message[0] != '\0' ? c.message : "previous");
        if (c.logLine[0] != '\0') {
            EXPECT_TRUE(pipelinetest::Logged(c.logLine));
        }
        if (c.message[0] != '\0') {
            // The message is also logged at error level.
            std::vector<CapturedLogLine> lines = pipelinetest::LoggedLines(c.message);
            // Guards the access to the first line below. Being fatal, it also ends the loop, so
            // the rows after a failing one are not run.
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines[0].prio, 6);
        }
        // The two frame index rows leave this empty, while the other rows name the group of checks
        // that failed.
        if (c.failure[0] != '\0') {
            EXPECT_TRUE(pipelinetest::Logged(c.failure));
        }
    }
}

// The accepting side of the limits in the refusal table: 14 frames pass where 15 fail, 2 where 1
// fails, and ten faces where eleven fail. A limit moved by one breaks one of the two tests.
TEST_F(RunChecksTest, AcceptedEdges)
{
    const std::vector<std::pair<const char*, std::function<void(KovraRunInfoT&)>>> cases = {
        {"frameNum 14", [](KovraRunInfoT& r) { r.frameNum = 14; }},
        {"frameNum 2", [](KovraRunInfoT& r) { r.frameNum = 2; }},
        {"12 bits", [](KovraRunInfoT& r) { r.yuvSrcBitwidth = 12; }},
        {"camera 6, rotation 270", [](KovraRunInfoT& r) { r.cameraID = 6; r.resRotation = 270; }},
        {"table limits",
         [](KovraRunInfoT& r) {
             // The largest accepted values, one below the refused 4096 and 1024 for the gamma
             // tables, and 16384 and 1 as the two ends for gtmBps.
             r.gammaBps[0] = 4095;
             r.gammaIpe[3] = 1023;
             r.gtmBps[256] = 16384;
             r.gtmBps[1] = 1;
         }},
        {"smaller slice in a larger buffer", [](KovraRunInfoT& r) { r.yuvHeight = 30; r.yuvSliceHeight = 30; }},
        {"ten faces", [](KovraRunInfoT& r) {
             r.faceNum = 10;
             // The last rectangle is {9, 9, 19, 19}, so all ten lie inside the 64 x 32 image and
             // are not empty. The test is about the count alone.
             for (int i = 0; i < 10; ++i) r.face[i].faceRect = {i, i, i + 10, i + 10};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // A fresh record per case keeps one case's change from mixing with the next.
        auto record = MakeRunInfo(input_);
        c.second(*record);
        EXPECT_EQ(CheckRunParams(record.get(), 0, text_), 0);
    }
}

// CheckRunParams accepts a record whose output buffer is still null but checks its size once it is
// set. CheckOutputBuffer, called directly, refuses null.
TEST_F(RunChecksTest, OutputBufferIsCheckedOnceSet)
{
    // 2048 bytes hold the luma plane alone; with the chroma the frame needs 3072, the size of the
    // second buffer.
    IBuf* small = testhost::CreateBuffer(64 * 32);  // 8-bit NV12 needs 64 x 32 x 3/2
    IBuf* enough = testhost::CreateBuffer(64 * 32 * 3 / 2);
    extra_ = {small, enough};
    info_->imageOutYuv = nullptr;  // not set yet: accepted
    EXPECT_EQ(CheckRunParams(info_.get(), 0, text_), 0);
    info_->imageOutYuv = small;
    EXPECT_EQ(CheckRunParams(info_.get(), 0, text_), -995);
    EXPECT_STREQ(text_, "Error: frameIndex 0, imageOutYuv size 2048 is less than 3072.\n");
    info_->imageOutYuv = enough;
    EXPECT_EQ(CheckRunParams(info_.get(), 0, text_), 0);
    EXPECT_EQ(CheckOutputBuffer(info_.get(), text_), 0);
    info_->imageOutYuv = nullptr;
    EXPECT_EQ(CheckOutputBuffer(info_.get(), text_), -995);
}

TEST_F(RunChecksTest, SizesInSixtyFourBits)
{
    // 65536 x 65536 x 3 bytes overflows 32 bits (to 0): the frame must still be refused.
    info_->yuvWidth = 65536;
    info_->yuvHeight = 65536;
    info_->yuvStride = 65536;
    info_->yuvSliceHeight = 65536;
    // The output stays small, so that the huge input dimensions are what gets refused.
    info_->outWidth = info_->outHeight = info_->outStride = info_->outSliceHeight = 64;
    // The cast on the first factor makes the whole product 64-bit: 65536 x 65536 x 3 =
    // 12884901888. With plain ints the expected value itself would overflow.
    EXPECT_EQ(InputFrameBytes(info_.get()), int64_t(65536) * 65536 * 3);
    EXPECT_EQ(CheckRunParams(info_.get(), 0, text_), -995);
    EXPECT_TRUE(pipelinetest::Logged("imageSrcYuv size 6144 is less than 12884901888"));
}

// Strides and slice heights near INT_MAX: each product is bounded before it is scaled, and no
// host buffer holds the frame.
TEST_F(RunChecksTest, HugeStridesAndSliceHeightsAreRefusedWithoutOverflow)
{
    EXPECT_EQ(InputFrameBytes(info_.get()), int64_t(64) * 32 * 3);
    // INT_MAX x INT_MAX is about 4.6e18 and still fits 64 bits, but three times that does not.
    // InputFrameBytes answers INT64_MAX instead, which exceeds the size of the buffer and so leads
    // to an ordinary refusal.
    info_->yuvStride = INT_MAX;
    info_->yuvSliceHeight = INT_MAX;
    EXPECT_EQ(InputFrameBytes(info_.get()), INT64_MAX);
    EXPECT_EQ(CheckRunParams(info_.get(), 0, text_), -995);
    EXPECT_TRUE(pipelinetest::Logged("imageSrcYuv size 6144 is less than 9223372036854775807"));

    // A new record brings back valid input sizes before the output side is tried.
    info_ = pipelinetest::MakeRunInfo(input_);
    // With a slice height of 2^20 the product is about 2.3e15, which would fit 64 bits even after
    // scaling, yet INT64_MAX is expected. The bound therefore lies well below the real overflow.
    for (const int32_t slice : {INT_MAX, 1 << 20}) {
        info_->outStride = INT_MAX;
        info_->outSliceHeight = slice;
        // Any existing buffer will do: a null one would be refused before the size comparison is
        // reached.
        info_->imageOutYuv = input_;
        EXPECT_EQ(OutputFrameBytes(info_.get()), INT64_MAX) << slice;
        EXPECT_EQ(CheckOutputBuffer(info_.get(), text_), -995) << slice;
    }
    // The two signs cancel: -64 x -32 gives 2048, and the frame would seem to need just 3072
    // bytes. The factors have to be checked before they are multiplied.
    info_->outStride = -64;
    info_->outSliceHeight = -32;
    EXPECT_EQ(OutputFrameBytes(info_.get()), INT64_MAX) << "a negative factor is no small frame";
}

TEST_F(RunChecksTest, GammaCountOutsideTheTableIsRefused)
{
    // One step outside each end of the range, plus the int extremes, where careless arithmetic on
    // the count would wrap.
    for (const int32_t count : {-1, INT_MIN, kTableSize + 1, INT_MAX}) {
        info_->gammaNum = count;
        EXPECT_EQ(CheckRunParams(info_.get(), 0, text_), -995) << count;
        EXPECT_EQ(std::string(text_), "Error: frameIndex 0, gammaNum is " + std::to_string(count) + "\n");
    }
    // Both ends belong to the valid range: 0 entries and a completely filled table are accepted.
    for (const int32_t count : {0, 1, kTableSize}) {
        info_->gammaNum = count;
        EXPECT_EQ(CheckRunParams(info_.get(), 0, text_), 0) << count;
    }
}

// Calls CheckFaceRects directly, where widths are judged on the rectangle as given. {0, 0, 64, 31}
// is refused here as 65 columns, because right and bottom are inclusive, whereas CheckRunParams
// accepts the wider {10, -3, 80, 40} of the next test after clipping it. Widths such as INT_MAX -
// (-5) do not fit an int, hence the 64-bit measure.
TEST_F(RunChecksTest, FaceRectanglesAreMeasuredInSixtyFourBits)
{
    struct Case {
        FaceRectT face;
        int status;
    };
    const Case cases[] = {
        {{0, 0, 63, 31}, 0},                       // the whole input
        {{-10, -10, 5, 5}, 0},                     // across the corner
        {{-5, 10, INT_MAX, 40}, -995},             // wider than the int range
        {{INT_MIN, 10, INT_MIN + 10, 20}, -995},   // far left of the input
        {{INT_MIN, INT_MIN, INT_MAX, INT_MAX}, -995},
        {{10, 10, 9, 20}, -995},                   // empty
        {{0, 0, 64, 31}, -995},                    // one column wider than the input
        {{64, 0, 70, 10}, -995},                   // right of the input
    };
    for (const Case& c : cases) {
        info_->faceNum = 1;
        info_->face[0].faceRect = c.face;
        EXPECT_EQ(CheckFaceRects(info_.get(), text_), c.status) << c.face.left << " " << c.face.right;
    }
    // face[0] still holds the last refused rectangle; with a count of 0 it is not examined.
    info_->faceNum = 0;
    EXPECT_EQ(CheckFaceRects(info_.get(), text_), 0);
}

TEST_F(RunChecksTest, FacesAreClippedInPlace)
{
    info_->faceNum = 2;
    // In a 64 x 32 image the last column is 63 and the last row 31, so {10, -3, 80, 40} becomes
    // {10, 0, 63, 31}. The second face lies inside and keeps its values.
    info_->face[0].faceRect = {10, -3, 80, 40};  // beyond the right and bottom edges, above the top
    info_->face[1].faceRect = {5, 5, 20, 20};
    EXPECT_EQ(CheckRunParams(info_.get(), 0, text_), 0);
    EXPECT_EQ(info_->face[0].faceRect.left, 10);
    EXPECT_EQ(info_->face[0].faceRect.top, 0);
    EXPECT_EQ(info_->face[0].faceRect.right, 63);
    EXPECT_EQ(info_->face[0].faceRect.bottom, 31);
    EXPECT_EQ(info_->face[1].faceRect.right, 20);

    // Faces before a failing one stay clipped; the failing one is untouched.
    info_->face[0].faceRect = {-4, 2, 70, 30};
    // Left equals right, which counts as empty even though the rectangle lies inside the image.
    // The faces are handled in order, so face 0 has already been clipped when this one is refused;
    // a caller cannot expect a refused record to come back unchanged.
    info_->face[1].faceRect = {30, 10, 30, 20};
    EXPECT_EQ(CheckRunParams(info_.get(), 0, text_), -995);
    EXPECT_EQ(info_->face[0].faceRect.left, 0);
    EXPECT_EQ(info_->face[0].faceRect.right, 63);
    EXPECT_EQ(info_->face[1].faceRect.left, 30);
    EXPECT_EQ(info_->face[1].faceRect.right, 30);
}

// CheckRunParams rewrites the matrix in place when it is exactly the identity in whole numbers. In
// Q10, 1.0 is 1024, so the ones on the diagonal become 1024 and the zeros stay.
TEST_F(RunChecksTest, IntegerIdentityMatrixBecomesQ10)
{
    const int32_t identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::memcpy(info_->ccm, identity, sizeof(identity));
    EXPECT_EQ(CheckRunParams(info_.get(), 0, text_), 0);
    const int32_t q10[9] = {1024, 0, 0, 0, 1024, 0, 0, 0, 1024};
    EXPECT_EQ(0, std::memcmp(info_->ccm, q10, sizeof(q10)));

    // One differing coefficient is enough to prevent the conversion. The record is still accepted
    // although its first row sums to 2, so CheckRunParams does not apply the row sum rule that
    // CheckCCM tests below.
    const int32_t other[9] = {2, 0, 0, 0, 1, 0, 0, 0, 1};
    std::memcpy(info_->ccm, other, sizeof(other));
    EXPECT_EQ(CheckRunParams(info_.get(), 0, text_), 0);
    EXPECT_EQ(0, std::memcmp(info_->ccm, other, sizeof(other)));
}

// Calls CheckCCM and CheckBayerPattern directly. CheckCCM wants each matrix row to sum to about
// 1024, which is 1.0 in Q10, and also limits the coefficients themselves.
TEST_F(RunChecksTest, UncalledChecks)
{
    // The rows sum to 1100 - 50 - 26, -10 + 1040 - 6 and 0 + 0 + 1024, which is 1024 each time.
    const int32_t good[9] = {1100, -50, -26, -10, 1040, -6, 0, 0, 1024};
    std::memcpy(info_->ccm, good, sizeof(good));
    EXPECT_EQ(CheckCCM(info_.get(), text_), 0);
    // The row still sums to 2600 - 1550 - 26 = 1024, so the refusal comes from the size of the
    // coefficients and not from the sum.
    info_->ccm[0] = 2600;
    info_->ccm[1] = -1550;
    EXPECT_EQ(CheckCCM(info_.get(), text_), -995);
    EXPECT_STREQ(text_, "Error: frameIndex 0, ccm is 2600, -1550, -26, -10, 1040, -6, 0, 0, 1024,\n");
    info_->ccm[0] = 1101;
    info_->ccm[1] = -50;  // row sums to 1025 within 1021..1027
    EXPECT_EQ(CheckCCM(info_.get(), text_), 0);
    info_->ccm[0] = 1110;  // row sum 1034
    EXPECT_EQ(CheckCCM(info_.get(), text_), -995);

    // The arguments are the pattern, the camera and the pattern flag, as the two messages below
    // show.
    EXPECT_EQ(CheckBayerPattern(0, 0, 1, text_), 0);
    EXPECT_EQ(CheckBayerPattern(4, 1, 0, text_), -995);
    EXPECT_EQ(CheckBayerPattern(14, 1, 0, text_), -995);
    // Pattern 11 depends on the camera: camera 1 accepts it, camera 4 does not.
    EXPECT_EQ(CheckBayerPattern(11, 1, 0, text_), 0);
    EXPECT_EQ(CheckBayerPattern(11, 4, 0, text_), -995);
    EXPECT_STREQ(text_, "Error: cameraID 4, bayerPattern = 11 Not Support now!\n");
    EXPECT_EQ(CheckBayerPattern(2, 1, 2, text_), -995);
    EXPECT_STREQ(text_, "Error:  bayerPatternFlag = 2\n");
}

// CheckInitParams stops at its first failure: the record size, then the record pointer, then the
// record's own pointers. The fifth member may be null.
TEST(InitChecks, FirstFailureWins)
{
    // Stands in for the client. Its address is all that counts, so CheckInitParams must not look
    // inside the client.
    int object = 0;
    MemAllocatorT allocator = {};
    KovraInitInfoT init = {"/cfg/", "/cl/", &allocator, reinterpret_cast<Raw2YuvClient*>(&object), nullptr};
    EXPECT_EQ(CheckInitParams(&init, 40), 0);

    ClearLog();
    // A null record with a wrong size is reported as a size error, which shows that the size is
    // compared before the pointer is used.
    EXPECT_EQ(CheckInitParams(nullptr, 41), -995);  // the size before any pointer
    std::vector<CapturedLogLine> lines = pipelinetest::LoggedLines("Error: size of KovraInitInfoT 41 != 40.");
    ASSERT_EQ(lines.size(), 1u);
    // The size mismatch is logged at priority 4, below the 6 used for error messages, although the
    // call fails just the same.
    EXPECT_EQ(lines[0].prio, 4);

    const std::vector<std::pair<std::function<void(KovraInitInfoT&)>, const char*>> cases = {
        {[](KovraInitInfoT& i) { i.configFilePath = nullptr; }, "Error: configFilePath is invalid\n"},
        {[](KovraInitInfoT& i) { i.clFilePath = nullptr; }, "Error: clFilePath is invalid\n"},
        {[](KovraInitInfoT& i) { i.memAllocator = nullptr; }, "Error: memAllocator is invalid\n"},
        {[](KovraInitInfoT& i) { i.raw2yuvClient = nullptr; }, "Error: raw2yuvClient is invalid\n"},
        {[](KovraInitInfoT& i) {
             // Two members are missing at once and the allocator is the one reported, which pins
             // the order of these two checks.
             i.raw2yuvClient = nullptr;
             i.memAllocator = nullptr;
         },
         "Error: memAllocator is invalid\n"},
    };
    for (const auto& c : cases) {
        KovraInitInfoT copy = init;
        c.first(copy);
        ClearLog();
        EXPECT_EQ(CheckInitParams(&copy, 40), -995);
        EXPECT_TRUE(pipelinetest::Logged(c.second)) << c.second;
    }
    ClearLog();
    EXPECT_EQ(CheckInitParams(nullptr, 40), -995);
    EXPECT_TRUE(pipelinetest::Logged("Error: init arg is invalid\n"));
}

// REPORT_STAT_MESSAGE logs its text in any of the lengths checked here up to 256, but replaces the
// stored message and returns 0 only when the text has at most 255 characters. Otherwise it returns
// -1 and keeps the old message whole instead of cutting the new one.
TEST(MessageRule, OnlyTextsOfAtMost255CharactersReplaceTheMessage)
{
    char text[kMessageTextSize] = "old";
    // 255 characters and the terminator take 256 bytes; the next string is one character longer.
    const std::string fits(255, 'a');
    const std::string tooLong(256, 'b');
    ClearLog();
    EXPECT_EQ(REPORT_STAT_MESSAGE(text, "%s", fits.c_str()), 0);
    EXPECT_EQ(std::string(text), fits);
    EXPECT_EQ(REPORT_STAT_MESSAGE(text, "%s", tooLong.c_str()), -1);
    EXPECT_EQ(std::string(text), fits);  // the previous text stays
    // Both were logged at error level with the caller's prefix.
    std::vector<CapturedLogLine> lines = pipelinetest::LoggedLines(tooLong);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].prio, 6);
    // GoogleTest puts the code of a test in a method called TestBody, so finding that name shows
    // that the prefix names the calling function and not a helper.
    EXPECT_NE(lines[0].text.find("TestBody"), std::string::npos);
    // A text that does not even fit the scratch buffer is dropped too.
    const std::string huge(2000, 'c');
    EXPECT_EQ(REPORT_STAT_MESSAGE(text, "%s", huge.c_str()), -1);
    EXPECT_EQ(std::string(text), fits);
}

}  // namespace
