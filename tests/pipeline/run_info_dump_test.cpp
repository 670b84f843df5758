// Dump of the input frames and records of a small request and its replay through the push-back
// files, under a device root of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/device_root.h"
#include "common/mem_pool.h"
#include "pipeline/run_info_dump.h"
#include "pipeline_test_util.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using pipelinetest::MakeRunInfo;

// The burst length decides the replay file sizes the tests expect: three records of 39032 bytes
// make 117096, and three frames of 6144 bytes make 18432.
constexpr int kFrames = 3;

// A path that cannot be opened yields an empty vector, so a missing dump shows up as a failed
// comparison in the caller.
std::vector<unsigned char> ReadAll(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Truncation matters because a test may write the same replay file again with another size.
void WriteAll(const fs::path& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class RunInfoDumpTest : public ::testing::Test {
protected:
    // The device root is switched to a fresh directory before any dump or replay call, so the
    // paths under data/vendor/camera/img resolve inside it. The log is cleared last, which leaves
    // only lines from the test body for the Logged checks.
    void SetUp() override
    {
        testhost::ResetHost();
        SetMemAllocator(testhost::Allocator());
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/orvane-dump-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        imgDir_ = root_ / "data/vendor/camera/img";
        fs::create_directories(imgDir_);
        SetDeviceRootForTest(root_.c_str());
        record0_ = std::make_unique<StSoftIspParam>();
        std::memset(record0_.get(), 0, sizeof(StSoftIspParam));
        // This id becomes the prefix of the dump file names that the round trip looks up.
        std::strcpy(record0_->instanceId, "OrvaneAlgo0_test");
        for (int i = 0; i < kFrames; ++i) {
            frames_.push_back(testhost::CreateBuffer(pipelinetest::InputBytes(*MakeRunInfo(nullptr))));
            ASSERT_NE(frames_.back(), nullptr);
        }
        ClearLog();
    }
    // Replay buffers are released before the block count is read, because a test may end with a
    // load still held. The count must reach zero while the input frames still exist, so those host
    // buffers are not part of it.
    void TearDown() override
    {
        ReleasePushBackBuffers();
        EXPECT_EQ(GetLiveBlockCount(), 0u);
        for (IBuf* frame : frames_) {
            testhost::DestroyBuffer(frame);
        }
        SetDeviceRootForTest(nullptr);
        fs::remove_all(root_);
        SetMemAllocator(nullptr);
        testhost::ResetHost();
    }

    // Frame i of the request: a record with values of its own and a filled input frame.
    std::unique_ptr<KovraRunInfoT> Frame(int i)
    {
        auto info = MakeRunInfo(frames_[i]);
        info->frameIdx = i;
        info->frameNum = kFrames;
        info->cameraID = 2;
        info->isoSpeed = 100 + i;
        info->expoTime = 2000 - i;
        info->finalSdResult = 300 + i;
        info->faceNum = 1;
        info->face[0].faceRect = {i, i + 1, i + 9, i + 10};
        info->faceValues[9] = 55 + i;
        // The value needs more than 32 bits, so a field cut to 32 bits on its way through the file
        // would lose the high part and fail the comparison.
        info->contrastValue = (1ull << 35) + i;
        info->isVividColor = 1;
        for (int k = 0; k < kEvNum; ++k) {
            // Each entry depends on both its index and the frame, so a shifted table or a record
            // from the wrong frame is noticed. Entry 15 of frame 1 is 1500 - 1 = 1499.
            info->ev[k] = k * 100 - i;
        }
        info->resRotation = 90;
        info->zoomRect = {1, 2, 60, 28};
        info->sdType = 4;
        info->sceneValue = 8;
        info->ipeValue7484 = 9;
        info->modeValue = 0.5f;
        info->refFrameIndex = 1;
        info->luxIndex = 321.5f;
        info->sceneId = 3;
        info->yuvSrcBitwidth = 12;
        info->gammaBps[256] = 4000 + i;
        info->gtmBps[3] = 77;
        unsigned char* bytes = static_cast<unsigned char*>(frames_[i]->getAddress(frames_[i]));
        for (uint32_t b = 0; b < pipelinetest::InputBytes(*info); ++b) {
            // Neighbouring bytes differ by 13 and the same byte of neighbouring frames by 7,
            // modulo 256, so swapped frames or shifted rows cannot compare equal. Every call of
            // Frame refills the buffer.
            bytes[b] = static_cast<unsigned char>(b * 13 + i * 7);
        }
        return info;
    }

    fs::path root_;
    fs::path imgDir_;
    std::unique_ptr<StSoftIspParam> record0_;
    std::vector<IBuf*> frames_;
};

TEST_F(RunInfoDumpTest, OffByDefault)
{
    auto info = Frame(0);
    EXPECT_EQ(DumpYuvData(record0_.get(), info.get()), 0);
    EXPECT_EQ(PushAndDump(record0_.get(), info.get()), 0);
    EXPECT_TRUE(fs::is_empty(imgDir_));
    // Setting the property is not enough: the value 2 leaves the frame dump off, while 1 turns it
    // on in the tests below.
    ScopedProperty other("vendor.debug.orvane.print.yuv", "2");
    EXPECT_EQ(DumpYuvData(record0_.get(), info.get()), 0);
    EXPECT_TRUE(fs::is_empty(imgDir_));
}

TEST_F(RunInfoDumpTest, DumpThenReplayRoundTrip)
{
    // The temporary record is needed only for its geometry; the loop below fills frame 0 again.
    const uint32_t frameBytes = pipelinetest::InputBytes(*Frame(0));
    std::vector<std::vector<unsigned char>> framesSeen;
    std::vector<std::unique_ptr<KovraRunInfoT>> recorded;
    {
        // The property lives only for this block, so dumping is off again before the replay
        // starts.
        ScopedProperty dump("vendor.debug.orvane.print.yuv", "1");
        for (int i = 0; i < kFrames; ++i) {
            recorded.push_back(Frame(i));
            const unsigned char* bytes = static_cast<unsigned char*>(frames_[i]->getAddress(frames_[i]));
            // The pixels are copied now because the replay part clears and rewrites the same input
            // buffers.
            framesSeen.emplace_back(bytes, bytes + frameBytes);
            ASSERT_EQ(DumpYuvData(record0_.get(), recorded.back().get()), 0);
        }
    }
    // One file per frame and record, and the request files with all of them.
    int frameFiles = 0;
    int recordFiles = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(imgDir_)) {
        const std::string name = entry.path().filename().string();
        frameFiles += name.find("_bufindex_") != std::string::npos &&
                      name.find("_camera_2_yuv_0_size_64x32_stride_64") != std::string::npos;
        // The pattern with the second underscore matches the per-frame records only; the request's
        // own file ends in _runinfo.dat and is not counted.
        recordFiles += name.find("_run_info.dat") != std::string::npos;
    }
    EXPECT_EQ(frameFiles, kFrames);
    EXPECT_EQ(recordFiles, kFrames);
    // File names count from 1 while frameIdx counts from 0, so frame 0 with iso 100 and expo 2000
    // is found under bufindex_1.
    const fs::path first = imgDir_ / ("OrvaneAlgo0_test_bufindex_1_camera_2_yuv_0_size_64x32_stride_64_iso_100_gain_100"
                                      "_expo_2000_zoom_1.0000.yuv");
    EXPECT_EQ(ReadAll(first), framesSeen[0]);
    const std::vector<unsigned char> allFrames = ReadAll(imgDir_ / "OrvaneAlgo0_test.yuv");
    const std::vector<unsigned char> allRecords = ReadAll(imgDir_ / "OrvaneAlgo0_test_runinfo.dat");
    ASSERT_EQ(allFrames.size(), size_t(kFrames) * frameBytes);
    ASSERT_EQ(allRecords.size(), size_t(kFrames) * kRunInfoDumpRecordSize);
    // Records are appended in frame order without gaps, so frame 1 occupies bytes 39032 up to
    // 78064 of the request file and must equal its own per-frame file.
    EXPECT_EQ(ReadAll(imgDir_ / "OrvaneAlgo0_test_bufindex_2_run_info.dat"),
              std::vector<unsigned char>(allRecords.begin() + kRunInfoDumpRecordSize,
                                         allRecords.begin() + 2 * kRunInfoDumpRecordSize));
    const RunInfoDumpRecord* second =
        reinterpret_cast<const RunInfoDumpRecord*>(allRecords.data() + kRunInfoDumpRecordSize);
    EXPECT_EQ(second->isoSpeed, 101);
    EXPECT_EQ(second->faceValues[9], 56);
    // evTail continues the ev table from entry 10: element 5 is ev[15], which frame 1 set to 1499.
    EXPECT_EQ(second->evTail[5], 1499);
    EXPECT_EQ(second->sceneId, 0);  // restored by the replay only

    // The request files are the replay's inputs.
    fs::rename(imgDir_ / "OrvaneAlgo0_test_runinfo.dat", imgDir_ / "yuv10.dat");
    fs::rename(imgDir_ / "OrvaneAlgo0_test.yuv", imgDir_ / "yuv10.yuv");
    ScopedProperty replay("vendor.debug.Orvane.pushback.yuv", "1");
    for (int i = 0; i < kFrames; ++i) {
        SCOPED_TRACE(i);
        auto live = MakeRunInfo(frames_[i]);
        live->frameIdx = i;
        live->frameNum = kFrames;
        // Clearing the buffer makes sure that the pixels compared at the end of the loop came from
        // the replay file and are not left over from the dump.
        std::memset(frames_[i]->getAddress(frames_[i]), 0, frameBytes);
        ASSERT_EQ(PushAndDump(record0_.get(), live.get()), 0);
        const KovraRunInfoT& want = *recorded[i];
        EXPECT_EQ(live->cameraID, 2u);
        EXPECT_EQ(live->isoSpeed, want.isoSpeed);
        EXPECT_EQ(live->expoTime, want.expoTime);
        EXPECT_EQ(live->finalSdResult, want.finalSdResult);
        EXPECT_EQ(live->faceNum, 1u);
        EXPECT_EQ(live->face[0].faceRect.bottom, want.face[0].faceRect.bottom);
        EXPECT_EQ(live->faceValues[9], want.faceValues[9]);
        // The unary plus makes a temporary copy, so the reference parameters of EXPECT_EQ bind to
        // that copy and not to the struct field.
        EXPECT_EQ(+live->contrastValue, +want.contrastValue);
        EXPECT_EQ(0, std::memcmp(live->ev, want.ev, sizeof(want.ev)));
        EXPECT_EQ(live->zoomRect.width, 60);
        EXPECT_EQ(live->refFrameIndex, 1);
        EXPECT_EQ(live->modeValue, 0.5f);
        EXPECT_EQ(live->luxIndex, 321.5f);
        EXPECT_EQ(live->yuvSrcBitwidth, 12);
        EXPECT_EQ(live->gammaBps[256], want.gammaBps[256]);
        EXPECT_EQ(live->gtmBps[3], 77u);
        EXPECT_EQ(live->sceneId, 0);  // the dump never wrote it
        const unsigned char* bytes = static_cast<unsigned char*>(frames_[i]->getAddress(frames_[i]));
        EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + frameBytes), framesSeen[i]);
    }
    // The last frame returned the replay buffers.
    EXPECT_EQ(GetLiveBlockCount(), 0u);
}

TEST_F(RunInfoDumpTest, ReplayFilesOfTheWrongSize)
{
    ScopedProperty replay("vendor.debug.Orvane.pushback.yuv", "1");
    // Two records are 78064 bytes, but the live request announces three frames and so needs
    // 117096. A wrong size is an error, and the blocks allocated for the load must be gone
    // afterwards.
    WriteAll(imgDir_ / "yuv10.dat", std::vector<unsigned char>(kRunInfoDumpRecordSize * 2));
    auto live = Frame(0);
    EXPECT_EQ(PushAndDump(record0_.get(), live.get()), -995);
    EXPECT_TRUE(pipelinetest::Logged("read dat length error 78064 117096\n"));
    EXPECT_EQ(GetLiveBlockCount(), 0u);

    WriteAll(imgDir_ / "yuv10.dat", std::vector<unsigned char>(kRunInfoDumpRecordSize * kFrames));
    // With the record file now right, the load gets as far as the pixel file, which needs 3 x 6144
    // = 18432 bytes. The same request tries the load again, so the earlier failure was not
    // remembered.
    WriteAll(imgDir_ / "yuv10.yuv", std::vector<unsigned char>(100));
    ClearLog();
    EXPECT_EQ(PushAndDump(record0_.get(), live.get()), -995);
    EXPECT_TRUE(pipelinetest::Logged("read yuv length error 100 18432\n"));
    EXPECT_EQ(GetLiveBlockCount(), 0u);
}

TEST_F(RunInfoDumpTest, MissingReplayFilesLeaveTheFrameAsDelivered)
{
    ScopedProperty replay("vendor.debug.Orvane.pushback.yuv", "1");
    auto live = Frame(0);
    const auto before = *live;
    // Absent files are not an error, unlike files of the wrong size: the call returns 0 and the
    // whole run info stays byte for byte the same.
    EXPECT_EQ(PushAndDump(record0_.get(), live.get()), 0);
    EXPECT_TRUE(pipelinetest::Logged("read run_info_wr error!\n"));
    EXPECT_EQ(0, std::memcmp(&before, live.get(), sizeof(before)));
}

TEST_F(RunInfoDumpTest, ReplayCopiesAreBoundedByTheLoadAndTheBuffer)
{
    const uint32_t frameBytes = pipelinetest::InputBytes(*Frame(0));
    // A recorded burst of two frames whose frameNum says 5; the live request has 2 frames.
    std::vector<unsigned char> records(2 * kRunInfoDumpRecordSize, 0);
    for (int i = 0; i < 2; ++i) {
        auto info = Frame(i);
        // The false count goes into the record alone. The files hold two frames, which is what the
        // live request asks for, so the load itself succeeds.
        info->frameNum = 5;
        RunInfoDumpRecord* record = reinterpret_cast<RunInfoDumpRecord*>(records.data() + i * kRunInfoDumpRecordSize);
        ASSERT_EQ(FillRunInfoDumpRecord(info.get(), record), 0);
    }
    WriteAll(imgDir_ / "yuv10.dat", records);
    WriteAll(imgDir_ / "yuv10.yuv", std::vector<unsigned char>(2 * frameBytes, 0xAB));
    ScopedProperty replay("vendor.debug.Orvane.pushback.yuv", "1");

    auto live = Frame(0);
    live->frameNum = 2;
    // Half a frame is 3072 bytes. The record is still applied and the call still returns 0; only
    // the pixel copy is skipped.
    IBuf* small = testhost::CreateBuffer(frameBytes / 2);
    live->imageSrcYuv = small;
    ASSERT_EQ(PushAndDump(record0_.get(), live.get()), 0);
    EXPECT_EQ(live->frameNum, 5);  // the recorded value replaces the live one
    EXPECT_TRUE(pipelinetest::Logged("imageSrcYuv holds 3072 of 6144 bytes"));
    const unsigned char* bytes = static_cast<unsigned char*>(small->getAddress(small));
    EXPECT_NE(bytes[0], 0xAB);  // not written: the buffer cannot hold the frame
    testhost::DestroyBuffer(small);

    // A frame beyond the loaded ones is not replayed.
    auto beyond = Frame(2);
    // Index 4 lies inside the recorded count of 5 but outside the two loaded frames, so a bound
    // taken from the replayed frameNum would read past the load.
    beyond->frameIdx = 4;
    const auto before = *beyond;
    ASSERT_EQ(PushAndDump(record0_.get(), beyond.get()), 0);
    EXPECT_EQ(0, std::memcmp(&before, beyond.get(), sizeof(before)));

    // Frame 1 is the last loaded one: replayed, then the buffers go.
    auto last = Frame(1);
    // This request says three frames and the record says five, yet the release follows the two
    // frames that were loaded.
    ASSERT_EQ(PushAndDump(record0_.get(), last.get()), 0);
    const unsigned char* lastBytes = static_cast<unsigned char*>(frames_[1]->getAddress(frames_[1]));
    // Frame fills this last byte with 0xFA (6143 x 13 + 7, modulo 256), so 0xAB can only come from
    // the replay and shows that the copy reached the end of the frame.
    EXPECT_EQ(lastBytes[frameBytes - 1], 0xAB);
    EXPECT_EQ(GetLiveBlockCount(), 0u);
}

TEST_F(RunInfoDumpTest, DumpRefusesAnInputBufferTooSmallForTheFrame)
{
    ScopedProperty dump("vendor.debug.orvane.print.yuv", "1");
    auto info = Frame(0);
    // The size check comes before any file is created, so the refusal leaves the directory empty.
    // A null input buffer gets the same status.
    info->yuvSliceHeight = 64;  // twice the buffer
    EXPECT_EQ(DumpYuvData(record0_.get(), info.get()), -989);
    EXPECT_TRUE(fs::is_empty(imgDir_));
    info->imageSrcYuv = nullptr;
    EXPECT_EQ(DumpYuvData(record0_.get(), info.get()), -989);
}

}  // namespace
