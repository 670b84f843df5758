// The log stand-in's capture: off unless turned on, bounded to the newest lines, and without
// effect on what standard error receives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/log.h"
#include "support/test_support.h"

namespace {

// Restores the test executable's capture after each test.
class LogCaptureTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early, so a stopped or shrunken capture does not carry
    // over to the next test.
    void TearDown() override { OrvaneLogCaptureStart(kTestLogCaptureBytes); }
};

// What standard error receives while `body` runs.
template <typename Body>
std::string StderrOf(Body body)
{
    // Pushes out anything still buffered while the descriptor is the original one, so it cannot
    // land in the returned text.
    fflush(stderr);
    FILE* file = tmpfile();
    if (file == nullptr) {
        ADD_FAILURE() << "no temporary file";
        return "";
    }
    // Keeps a second descriptor for the original standard error; without it the later dup2 would
    // have nothing to restore from.
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(file), STDERR_FILENO);
    body();
    // Output of `body` must leave the stdio buffer before the descriptor is put back, or it would
    // miss the file.
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    // The duplicated descriptor shares the file's offset, which the writes have moved to the end,
    // so reading has to go back to the start.
    rewind(file);
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), file) != nullptr) {
        text += buffer;
    }
    fclose(file);
    return text;
}

TEST_F(LogCaptureTest, StoppedCaptureKeepsNothingAndStartingItAgainKeepsNewLines)
{
    // Gives the stop something to drop, so the emptiness check below is not met by a capture that
    // was empty anyway.
    LOGE("before stop");
    OrvaneLogCaptureStop();
    EXPECT_FALSE(OrvaneLogCapturing());
    EXPECT_TRUE(OrvaneLogCaptureLines().empty()) << "stop empties the capture";
    LOGE("while stopped");
    LogPrint(LOG_PRIO_INFO, kLogTag, "info while stopped");
    EXPECT_TRUE(OrvaneLogCaptureLines().empty());
    OrvaneLogCaptureStart(kTestLogCaptureBytes);
    LOGE("after start");
    EXPECT_FALSE(LogContains("while stopped"));
    EXPECT_TRUE(LogContains("after start"));
}

TEST_F(LogCaptureTest, KeepsTheNewestLinesWithinItsBound)
{
    constexpr size_t kBound = 4096;
    // Stopping first empties the capture, so earlier lines do not disturb the count.
    OrvaneLogCaptureStop();
    OrvaneLogCaptureStart(kBound);
    constexpr int kLines = 1000;
    for (int i = 0; i < kLines; ++i) {
        LogPrint(LOG_PRIO_INFO, kLogTag, "line %04d", i);
    }
    const std::vector<CapturedLogLine> lines = OrvaneLogCaptureLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_LT(lines.size(), static_cast<size_t>(kLines));
    size_t bytes = 0;
    for (const CapturedLogLine& line : lines) {
        bytes += sizeof(CapturedLogLine) + line.tag.size() + line.text.size();
    }
    EXPECT_LE(bytes, kBound);
    // The newest lines, in order, none missing up to the last.
    const int first = kLines - static_cast<int>(lines.size());
    for (size_t k = 0; k < lines.size(); ++k) {
        char expect[16];
        snprintf(expect, sizeof(expect), "line %04d", first + static_cast<int>(k));
        ASSERT_EQ(lines[k].text, expect) << k;
    }

    // A smaller bound drops the oldest of what is kept at once.
    OrvaneLogCaptureStart(kBound / 4);
    const std::vector<CapturedLogLine> fewer = OrvaneLogCaptureLines();
    ASSERT_FALSE(fewer.empty());
    EXPECT_LT(fewer.size(), lines.size());
    EXPECT_EQ(fewer.back().text, lines.back().text);
}

TEST_F(LogCaptureTest, StandardErrorIsTheSameWithOrWithoutCapture)
{
    // At level 5 the warning and error lines are written and the info line is not.
    OrvaneLogSetStderrLevel(5);
    auto lines = [] {
        LogPrint(LOG_PRIO_WARN, "tagW", "warned %d\n", 1);
        LogPrint(LOG_PRIO_INFO, "tagI", "not shown");
        LogPrint(LOG_PRIO_ERROR, "tagE", "failed %s", "here");
    };
    // This run must come before the stop, while the capture is still on.
    const std::string captured = StderrOf(lines);
    OrvaneLogCaptureStop();
    const std::string uncaptured = StderrOf(lines);
    // The first message brings its own newline and the second does not, yet both end in exactly
    // one.
    EXPECT_EQ(captured, "W/tagW: warned 1\nE/tagE: failed here\n");
    EXPECT_EQ(uncaptured, captured);
}

}  // namespace
