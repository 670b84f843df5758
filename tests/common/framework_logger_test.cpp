// The framework logger: init counting, the level mask, the three printers and message formatting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/framework_logger.h"
#include "common/log.h"
#include "support/test_support.h"

namespace {

// Binary mode keeps the bytes as written. A file that cannot be opened also gives an empty string,
// so an empty result alone does not prove that the file exists.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// FormatLogMessage over a variable argument list (no format check: refused formats on purpose).
std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The text is built before va_end, because the argument list may not be used after it.
    std::string text = ZKC::FormatLogMessage(format, args);
    va_end(args);
    return text;
}

// Keeps lines whose tag starts with the logger's prefix; rfind with position 0 tests the beginning
// of the tag and nothing further. Lines under kLogTag are left out, so that the code's own
// warnings do not disturb the counts.
std::vector<CapturedLogLine> FrameworkLines()
{
    std::vector<CapturedLogLine> lines;
    for (const CapturedLogLine& line : LogLines()) {
        if (line.tag.rfind("ZKCompute.", 0) == 0 && line.tag != kLogTag) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The logger's printer, init count and level mask are shared by the whole process, so they are put
// back both before and after each test.
class FrameworkLoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Reset();
        // mkstemp replaces the X characters in place, so this has to be a writable array. It also
        // creates the file, which is why an unused log file reads as empty rather than absent.
        char pattern[] = "/tmp/orvane-zkclog-XXXXXX";
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = pattern;
        ClearLog();
    }
    void TearDown() override
    {
        Reset();
        unlink(path_.c_str());
    }
    // One de-init is enough when at most one init is outstanding. A test that initialises twice
    // has to undo one itself, or the checks here fail.
    static void Reset()
    {
        ZKC::DeinitLog();  // at most one printer; the count never goes below 0
        ZKC::SetLogLevel(ZKC::kLogLevelAll);
        ASSERT_EQ(ZKC::GetLogInitCount(), 0);
        ASSERT_EQ(ZKC::GetLogPrinter(), nullptr);
    }
    template <typename Printer>
    static bool CurrentIs()
    {
        // Installed printers are wrapped in TimingLogPrinter, so the cast names the wrapper type.
        // With no printer installed the cast of null gives null, and the answer is false.
        return dynamic_cast<ZKC::TimingLogPrinter<Printer>*>(ZKC::GetLogPrinter()) != nullptr;
    }

    std::string path_;
};

// No init call comes first, so the message itself starts the logger. The count then runs 1, 2
// after InitFileLog, 1 and 0, and the printer goes away at 0.
TEST_F(FrameworkLoggerTest, FirstMessageInstallsTheAndroidPrinterAndLaterInitsOnlyCount)
{
    ZKC::LogI("tag", "value %d", 5);
    EXPECT_EQ(ZKC::GetLogInitCount(), 1);
    EXPECT_TRUE(CurrentIs<ZKC::AndroidSystemLogPrinter>());
    auto lines = FrameworkLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].prio, 4);
    EXPECT_EQ(lines[0].tag, "ZKCompute.tag");
    EXPECT_EQ(lines[0].text, "value 5");

    ZKC::InitFileLog(path_);  // the Android printer stays
    EXPECT_EQ(ZKC::GetLogInitCount(), 2);
    EXPECT_TRUE(CurrentIs<ZKC::AndroidSystemLogPrinter>());
    ZKC::LogW("tag", "second");
    EXPECT_EQ(FrameworkLines().size(), 2u);
    // The second init asked for this file, but the printer already installed keeps receiving the
    // messages.
    EXPECT_EQ(ReadFile(path_), "");
    ZKC::DeinitLog();
    EXPECT_NE(ZKC::GetLogPrinter(), nullptr);
    ZKC::DeinitLog();
    EXPECT_EQ(ZKC::GetLogPrinter(), nullptr);
}

// The calls alternate between the C string and std::string overloads, so both are covered. 3 to 6
// are Android's priorities from debug to error.
TEST_F(FrameworkLoggerTest, AndroidPrinterMapsEachLevelToItsPriority)
{
    ZKC::InitLog();
    ZKC::LogD("d", "%s", "one");
    ZKC::LogI(std::string("i"), std::string("%s"), "two");
    ZKC::LogW("w", "three");
    ZKC::LogE(std::string("e"), std::string("four %d"), 4);
    auto lines = FrameworkLines();
    ASSERT_EQ(lines.size(), 4u);
    const int priorities[] = {3, 4, 5, 6};
    const char* tags[] = {"ZKCompute.d", "ZKCompute.i", "ZKCompute.w", "ZKCompute.e"};
    const char* texts[] = {"one", "two", "three", "four 4"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].prio, priorities[i]);
        EXPECT_EQ(lines[i].tag, tags[i]);
        EXPECT_EQ(lines[i].text, texts[i]);
    }
    EXPECT_EQ(ZKC::g_logLevelMap.size(), 4u);
    EXPECT_EQ(ZKC::g_logTagPrefix, "ZKCompute.");
}

TEST_F(FrameworkLoggerTest, InitAndDeinitAreCounted)
{
    ZKC::InitConsoleLog();
    ZKC::InitConsoleLog();
    EXPECT_EQ(ZKC::GetLogInitCount(), 2);
    ZKC::DeinitLog();
    EXPECT_EQ(ZKC::GetLogInitCount(), 1);
    EXPECT_TRUE(CurrentIs<ZKC::ConsoleLogPrinter>());
    ZKC::DeinitLog();
    EXPECT_EQ(ZKC::GetLogInitCount(), 0);
    EXPECT_EQ(ZKC::GetLogPrinter(), nullptr);
    // An extra de-init does not swallow the next init.
    ZKC::DeinitLog();
    EXPECT_EQ(ZKC::GetLogInitCount(), 0);
    // Had the extra de-init taken the count to -1, this init would only bring it back to 0 and no
    // printer would be installed.
    ZKC::InitFileLog(path_);
    EXPECT_TRUE(CurrentIs<ZKC::FileLogPrinter>());
}

// Filtering is tried twice: without a printer, where a dropped message must not start one, and
// with the console printer installed.
TEST_F(FrameworkLoggerTest, LevelMaskFiltersBeforeAnyPrinterIsMade)
{
    ZKC::SetLogLevel(ZKC::kLogLevelError);
    EXPECT_EQ(ZKC::GetLogLevel(), 8);
    ZKC::LogI("t", "info");
    EXPECT_EQ(ZKC::GetLogPrinter(), nullptr);  // filtered: no implicit start
    ZKC::InitConsoleLog();
    testing::internal::CaptureStdout();
    ZKC::LogD("t", "debug");
    ZKC::LogI("t", "info");
    ZKC::LogW(std::string("t"), std::string("warn"));
    ZKC::LogE("t", "error %d", 8);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("debug"), std::string::npos);
    EXPECT_EQ(out.find("info"), std::string::npos);
    EXPECT_EQ(out.find("warn"), std::string::npos);
    // The search begins at the level letter, because a time stamp and ids that vary from run to
    // run come before it.
    EXPECT_NE(out.find("E ZKCompute.t: error 8\n"), std::string::npos) << out;
    EXPECT_TRUE(FrameworkLines().empty());
}

TEST_F(FrameworkLoggerTest, StreamLinesCarryTimeStampIdsLevelAndTag)
{
    ZKC::InitFileLog(path_);
    ZKC::LogI("tag", "hello %d", 5);
    ZKC::LogD(std::string("other"), std::string("x=%s"), "y");
    // A second thread is needed to see a different thread id. Joining it at once keeps its line
    // third in the file.
    std::thread([] { ZKC::LogW("thr", "from a thread"); }).join();
    // The printer is dropped before the file is read, so the result does not depend on what it may
    // still hold.
    ZKC::DeinitLog();
    const std::string text = ReadFile(path_);
    // time stamp, pid, tid, level, tag, message
    const std::regex line(
        R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) ([ \d]{6}) ([ \d]{6}) ([DIWE]) ZKCompute\.(\w+): (.*)\n)");
    std::vector<std::smatch> matches;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
        matches.push_back(*it);
    }
    ASSERT_EQ(matches.size(), 3u) << text;
    // The regex iterator silently skips text that does not match. Adding up the match lengths and
    // comparing them with the file size exposes stray characters between lines.
    size_t consumed = 0;
    for (const std::smatch& m : matches) {
        consumed += static_cast<size_t>(m.length(0));
        // The id columns may be padded with blanks, which stoi skips.
        EXPECT_EQ(std::stoi(m[2].str()), static_cast<int>(getpid()));
    }
    EXPECT_EQ(consumed, text.size()) << text;  // nothing else in the file
    EXPECT_EQ(matches[0][4].str(), "I");
    EXPECT_EQ(matches[0][6].str(), "hello 5");
    // On Linux the main thread's id equals the process id.
    EXPECT_EQ(std::stoi(matches[0][3].str()), static_cast<int>(getpid()));  // the main thread
    EXPECT_EQ(matches[1][4].str(), "D");
    EXPECT_EQ(matches[1][5].str(), "other");
    EXPECT_EQ(matches[1][6].str(), "x=y");
    EXPECT_EQ(matches[2][6].str(), "from a thread");
    EXPECT_NE(matches[2][3].str(), matches[0][3].str());
}

// The printer is installed and counted although its file could not be opened, and messages do not
// fall back to the Android log.
TEST_F(FrameworkLoggerTest, FileThatCannotBeOpenedWritesNothing)
{
    ZKC::InitFileLog("/nonexistent-dir/zkc.log");
    EXPECT_TRUE(CurrentIs<ZKC::FileLogPrinter>());
    ZKC::LogE("t", "lost");
    EXPECT_TRUE(FrameworkLines().empty());
    EXPECT_EQ(ZKC::GetLogInitCount(), 1);
}

TEST_F(FrameworkLoggerTest, LongMessagesArePrintedWhole)
{
    ZKC::InitFileLog(path_);
    // With the two brackets the messages have 1024, 1025, 1026, 2049, 5002 and 100002 characters,
    // so they lie around the 1 and 2 KiB marks and far beyond them.
    for (size_t length : {1022u, 1023u, 1024u, 2047u, 5000u, 100000u}) {
        const std::string body(length, 'x');
        ZKC::LogI("long", "[%s]", body.c_str());
        // Here the body is part of the format string itself, so the length of the format is
        // exercised as well as that of an argument.
        ZKC::LogI(std::string("long"), std::string("<") + body + ">");
    }
    ZKC::DeinitLog();
    const std::string text = ReadFile(path_);
    for (size_t length : {1022u, 1023u, 1024u, 2047u, 5000u, 100000u}) {
        const std::string body(length, 'x');
        // The separator in front and the newline behind pin both ends, so a shortened or split
        // message is not found.
        EXPECT_NE(text.find(": [" + body + "]\n"), std::string::npos) << length;
        EXPECT_NE(text.find(": <" + body + ">\n"), std::string::npos) << length;
    }
}

TEST_F(FrameworkLoggerTest, RefusedFormatEndsAtTheBoundWithAWarning)
{
    EXPECT_EQ(Format("plain %d", 3), "plain 3");
    EXPECT_EQ(Format("%s", std::string(3000, 'a').c_str()), std::string(3000, 'a'));
    for (const char* refused : {"count %n", "%1$d", "trailing %"}) {
        ClearLog();
        int value = 0;
        // If %n were carried out it would store 6, the length of "count ", in value. The check
        // below expects 0.
        EXPECT_EQ(Format(refused, &value), "") << refused;
        auto lines = LogLines("log message not formatted within 1048576 bytes");
        ASSERT_EQ(lines.size(), 1u) << refused;
        EXPECT_EQ(lines[0].prio, LOG_PRIO_WARN);
        EXPECT_EQ(value, 0);
    }
    // A text longer than the bound is refused the same way.
    const std::string huge(ZKC::kMaxLogMessageBytes, 'h');
    ClearLog();
    // The text alone is as long as the bound, so there is no room for its terminator.
    EXPECT_EQ(Format("%s", huge.c_str()), "");
    EXPECT_TRUE(LogContains("log message not formatted within"));
}

TEST_F(FrameworkLoggerTest, TimeStampHasThreeDigitMilliseconds)
{
    const std::string stamp = ZKC::GetTimeStamp();
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})"))) << stamp;
    // The timing printers put it before each line, the plain file printer puts nothing.
    ZKC::TimingLogPrinter<ZKC::ConsoleLogPrinter> timed;
    // The stamp has 23 characters, and the prefix adds one blank to make 24.
    EXPECT_EQ(timed.prefix().size(), stamp.size() + 1);
    EXPECT_EQ(timed.prefix().back(), ' ');
    ZKC::FileLogPrinter plain(path_);
    EXPECT_EQ(plain.prefix(), "");
}

TEST_F(FrameworkLoggerTest, LinesFromSeveralThreadsDoNotInterleave)
{
    ZKC::InitFileLog(path_);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            // Each thread repeats its own letter, so a line put together from two threads would
            // contain a second letter.
            const std::string body(3000, static_cast<char>('a' + t));
            for (int i = 0; i < 20; ++i) {
                ZKC::LogI("mt", "%s", body.c_str());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ZKC::DeinitLog();
    std::istringstream lines(ReadFile(path_));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // The colons inside the time are followed by digits, so the first colon with a blank after
        // it ends the tag.
        const size_t colon = line.find(": ");
        ASSERT_NE(colon, std::string::npos);
        const std::string body = line.substr(colon + 2);
        ASSERT_EQ(body.size(), 3000u);
        EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos);
    }
    // 4 threads times 20 messages. Fewer lines would mean that some were lost.
    EXPECT_EQ(count, 80);
}

}  // namespace
