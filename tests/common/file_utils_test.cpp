// File helpers with their path rules, the allocator-record cache calls and the guarded heap.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/file_utils.h"
#include "common/log.h"
#include "support/test_support.h"

namespace {

// Runs the file helpers on real files in a temporary directory and compares return codes, contents
// and captured log lines. Two path rules are told apart: FileOpen refuses relative names and
// directory steps, while ReadFile, WriteFile and IsFileValid refuse the steps alone. The allocator
// tests need no files; their callbacks answer from one global buffer record that also counts the
// calls. The log and its debug switch are shared by the whole process, so tests clear the log
// before the step whose lines they check.
class FileUtilsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/orvane_files_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Off, so success lines stay out of the log and tests can expect it to be empty.
        GetLogSwitches()->debugLog = 0;
        ClearLog();
    }
    void TearDown() override
    {
        // rmdir fails on a directory that still holds files, so a test that creates one without
        // Make adds its path to made_ itself.
        for (const std::string& path : made_) {
            unlink(path.c_str());
        }
        rmdir(dir_.c_str());
        GetLogSwitches()->debugLog = 0;
    }
    // Byte i is the letter at i % 26, so byte 9 is 'j'. EXPECT is used because an ASSERT cannot
    // return from a function with a result.
    std::string Make(const std::string& name, size_t bytes)
    {
        std::string path = dir_ + "/" + name;
        FILE* file = fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        for (size_t i = 0; i < bytes; ++i) {
            fputc(static_cast<int>('a' + i % 26), file);
        }
        fclose(file);
        made_.push_back(path);
        return path;
    }
    std::string dir_;
    std::vector<std::string> made_;
};

TEST_F(FileUtilsTest, FileOpenRefusesNullRelativeAndStepPaths)
{
    std::string good = Make("plain.bin", 4);
    struct Case {
        std::string path;
        bool nullPath;
        bool nullMode;
        std::vector<std::string> lines;
    };
    const std::string refused = "It is not absulate path";
    // A refused step logs two lines, one from the check and one that repeats the path.
    auto stepLines = [&refused](const std::string& path) {
        return std::vector<std::string>{refused, "IsAbsulatePath: " + path + " failed!"};
    };
    // The path with /./ leads to the existing plain.bin, so the refusal comes from the text of the
    // path and not from a failed open. A bare .. gets the step lines and not the line for relative
    // names, so steps are checked first.
    const Case cases[] = {
        {"", true, false, {"Input params is nullptr in FileOpen"}},
        {good, false, true, {"Input params is nullptr in FileOpen"}},
        {dir_ + "/../x/plain.bin", false, false, stepLines(dir_ + "/../x/plain.bin")},
        {dir_ + "/./plain.bin", false, false, stepLines(dir_ + "/./plain.bin")},
        {dir_ + "/..", false, false, stepLines(dir_ + "/..")},
        {dir_ + "/.", false, false, stepLines(dir_ + "/.")},
        {"..", false, false, stepLines("..")},
        {"relative/plain.bin", false, false, {"path = relative/plain.bin resource file fopen fail"}},
        {"plain.bin", false, false, {"path = plain.bin resource file fopen fail"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ClearLog();
        FILE* file = FileOpen(c.nullPath ? nullptr : c.path.c_str(), c.nullMode ? nullptr : "rb");
        EXPECT_EQ(file, nullptr);
        if (file != nullptr) {
            fclose(file);
        }
        // The exact count catches extra lines that LogContains would miss.
        EXPECT_EQ(LogLines().size(), c.lines.size());
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(LogContains(line)) << line;
        }
        for (const CapturedLogLine& line : LogLines(refused)) {
            EXPECT_EQ(line.text.find("[IsAbsulatePath"), 0u);
        }
    }

    ClearLog();
    FILE* file = FileOpen(good.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(FileClose(file), 0);
    // A dotted name is no directory step.
    std::string dotted = Make("name..v2", 1);
    file = FileOpen(dotted.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    FileClose(file);
    EXPECT_EQ(FileOpen((dir_ + "/missing.bin").c_str(), "rb"), nullptr);
    EXPECT_TRUE(LogLines().empty()) << "a failing fopen logs nothing";
    EXPECT_EQ(FileClose(nullptr), EOF);
}

TEST_F(FileUtilsTest, FileSizes)
{
    // A missing file, a null path and an empty file give 0 alike.
    EXPECT_EQ(GetFileSize((dir_ + "/missing.bin").c_str()), 0u);
    EXPECT_EQ(GetFileSize(nullptr), 0u);
    EXPECT_EQ(GetFileSize(Make("empty.bin", 0).c_str()), 0u);
    EXPECT_EQ(GetFileSize(Make("ten.bin", 10).c_str()), 10u);
    // 70000 does not fit 16 bits; cut down to them it would be 4464.
    EXPECT_EQ(GetFileSize(Make("big.bin", 70000).c_str()), 70000u);
}

TEST_F(FileUtilsTest, ReadFileStatusesAndShortRead)
{
    std::string ten = Make("ten.bin", 10);
    unsigned char buffer[20] = {};
    EXPECT_EQ(ReadFile(ten.c_str(), buffer, 10), FILE_UTILS_OK);
    EXPECT_EQ(buffer[9], 'j');

    ClearLog();
    unsigned char longer[20] = {};
    // Asking for more than the file holds is an error, but the 10 bytes read stay in the buffer
    // and the rest is untouched. Asking for less, as at the end, succeeds.
    EXPECT_EQ(ReadFile(ten.c_str(), longer, 20), FILE_UTILS_ERR_SHORT);
    EXPECT_TRUE(LogContains("read file Error:" + ten + "! size = 20, read = 10"));
    EXPECT_EQ(longer[9], 'j');
    EXPECT_EQ(longer[10], 0);

    ClearLog();
    EXPECT_EQ(ReadFile((dir_ + "/missing.bin").c_str(), buffer, 4), FILE_UTILS_ERR_PATH);
    EXPECT_TRUE(LogContains("open file Error:" + dir_ + "/missing.bin!"));

    EXPECT_EQ(ReadFile(ten.c_str(), nullptr, 4), FILE_UTILS_ERR_PATH) << "no buffer";
    EXPECT_EQ(ReadFile(ten.c_str(), buffer, -1), FILE_UTILS_ERR_PATH);

    GetLogSwitches()->debugLog = 1;
    ClearLog();
    EXPECT_EQ(ReadFile(ten.c_str(), buffer, 4), FILE_UTILS_OK);
    EXPECT_TRUE(LogContains("read " + ten + " success."));
}

TEST_F(FileUtilsTest, OlderCallsRefuseStepsButAcceptRelativePaths)
{
    const std::string steps[] = {"a/../b", "./b", dir_ + "/./b", dir_ + "/..", "sub/.", ".."};
    unsigned char buffer[4] = {};
    for (const std::string& path : steps) {
        SCOPED_TRACE(path);
        ClearLog();
        EXPECT_EQ(ReadFile(path.c_str(), buffer, 4), FILE_UTILS_ERR_PATH);
        EXPECT_EQ(WriteFile(path.c_str(), buffer, 4), FILE_UTILS_ERR_PATH);
        EXPECT_EQ(IsFileValid(path.c_str()), 0);
        // Three calls with one line each: the step is refused before a file is opened or created.
        EXPECT_EQ(LogLines("it is not absulate path").size(), 3u);
        EXPECT_EQ(LogLines("file " + path + " is Relative path").size(), 3u);
    }
    ClearLog();
    EXPECT_EQ(ReadFile(nullptr, buffer, 4), FILE_UTILS_ERR_PATH);
    EXPECT_TRUE(LogContains("[IsRelativePath."));
    EXPECT_TRUE(LogContains("[ReadFile."));

    // No leading slash needed: a relative name in the working directory.
    char cwd[4096];
    // The working directory belongs to the whole process, so it is saved here and put back before
    // the test ends. The new file is recorded by its absolute path because TearDown runs after
    // that.
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    const unsigned char data[3] = {1, 2, 3};
    EXPECT_EQ(WriteFile("relative.bin", data, 3), FILE_UTILS_OK);
    made_.push_back(dir_ + "/relative.bin");
    unsigned char back[3] = {};
    EXPECT_EQ(ReadFile("relative.bin", back, 3), FILE_UTILS_OK);
    EXPECT_EQ(IsFileValid("relative.bin"), 1);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(back[2], 3);
}

TEST_F(FileUtilsTest, WriteFileStatuses)
{
    std::string path = dir_ + "/out.bin";
    made_.push_back(path);
    const unsigned char data[5] = {9, 8, 7, 6, 5};
    GetLogSwitches()->debugLog = 1;
    EXPECT_EQ(WriteFile(path.c_str(), data, 5), FILE_UTILS_OK);
    // The log spells the word this way, and the match is on exact text.
    EXPECT_TRUE(LogContains("wirte " + path + " success."));
    EXPECT_EQ(GetFileSize(path.c_str()), 5u);
    EXPECT_EQ(WriteFile(path.c_str(), data, 2), FILE_UTILS_OK);
    EXPECT_EQ(GetFileSize(path.c_str()), 2u) << "replaces the file";

    ClearLog();
    std::string noDir = dir_ + "/none/out.bin";
    EXPECT_EQ(WriteFile(noDir.c_str(), data, 5), FILE_UTILS_ERR_PATH);
    EXPECT_TRUE(LogContains("open file[" + noDir + "] Error:No such file or directory!"));

    // Bytes that never reach the device are a short write, not a success.
    ClearLog();
    // The 5 bytes can fit in a stream's buffer, so the failure may appear as late as the flush;
    // the logged count must be what reached the device, 0.
    EXPECT_EQ(WriteFile("/dev/full", data, 5), FILE_UTILS_ERR_SHORT);
    EXPECT_TRUE(LogContains("write file Error:/dev/full! size = 5, write = 0"));
    EXPECT_FALSE(LogContains("success"));
    EXPECT_EQ(WriteFile(path.c_str(), nullptr, 5), FILE_UTILS_ERR_PATH);
}

TEST_F(FileUtilsTest, IsFileValidReportsMissingFiles)
{
    EXPECT_EQ(IsFileValid(Make("here.bin", 1).c_str()), 1);
    ClearLog();
    std::string missing = dir_ + "/missing.bin";
    EXPECT_EQ(IsFileValid(missing.c_str()), 0);
    EXPECT_TRUE(LogContains("file " + missing + " not exist!"));
    ClearLog();
    // Needs the here.bin made above: a regular file used as a directory is a different error from
    // a missing name.
    EXPECT_EQ(IsFileValid((dir_ + "/here.bin/below").c_str()), 0);  // ENOTDIR: no line
    EXPECT_TRUE(LogLines().empty());
}

// A one-object host for the allocator-record calls.
struct OneBuffer {
    IBuf ibuf;
    uint32_t device;
    uint32_t offset;
    bool cacheResult;
    int flushes;
    int invalidates;
};
// The callbacks are plain function pointers, so what they answer and count lives in this global.
OneBuffer g_buffer;
unsigned char g_memory[64];

// Knows the exact start of g_memory alone, so an address inside it has no buffer.
IBuf* OneGetIbuf(void* address)
{
    return address == g_memory ? &g_buffer.ibuf : nullptr;
}
uint32_t OneSize(IBuf*)
{
    return sizeof(g_memory);
}
uint32_t OneOffset(IBuf*)
{
    return g_buffer.offset;
}
uint32_t OneIova(IBuf*, uint32_t device)
{
    // Kept so the test can see which device the caller asked for.
    g_buffer.device = device;
    return 0x4000;
}
bool OneFlush(IBuf*)
{
    g_buffer.flushes++;
    return g_buffer.cacheResult;
}
bool OneInvalidate(IBuf*)
{
    g_buffer.invalidates++;
    return g_buffer.cacheResult;
}

TEST(FileUtilsAllocator, DeviceAddressAndCacheOnTheAddressesOwnBuffer)
{
    g_buffer = {};
    g_buffer.ibuf.getSize = OneSize;
    g_buffer.ibuf.getOffset = OneOffset;
    g_buffer.ibuf.getDevIOVA = OneIova;
    g_buffer.ibuf.flushCache = OneFlush;
    g_buffer.ibuf.invalidateCache = OneInvalidate;
    g_buffer.cacheResult = true;
    // The first two members stay null; the lookup is enough for these calls.
    qra_algo_mem_allocator_t allocator = {nullptr, nullptr, OneGetIbuf};

    GetLogSwitches()->debugLog = 1;
    ClearLog();
    EXPECT_EQ(GetIOVA(&allocator, g_memory), 0x4000u);
    // GetIOVA picks device 13 itself; its caller does not pass one.
    EXPECT_EQ(g_buffer.device, 13u);
    EXPECT_TRUE(LogContains("size[64]"));
    EXPECT_TRUE(LogContains("is sys allc"));
    GetLogSwitches()->debugLog = 0;

    EXPECT_TRUE(FlushCache(&allocator, g_memory));
    EXPECT_TRUE(InvalidateCache(&allocator, g_memory));
    g_buffer.cacheResult = false;
    EXPECT_FALSE(FlushCache(&allocator, g_memory));
    // Two flushes count, since the one that returned false still reached the buffer.
    EXPECT_EQ(g_buffer.flushes, 2);
    EXPECT_EQ(g_buffer.invalidates, 1);

    ClearLog();
    EXPECT_EQ(GetIOVA(nullptr, g_memory), 0u);
    EXPECT_FALSE(FlushCache(&allocator, nullptr));
    // A null allocator and a null address log the same kind of line.
    EXPECT_EQ(LogLines("] allocator[").size(), 2u);
    ClearLog();
    EXPECT_FALSE(InvalidateCache(&allocator, g_memory + 1));  // not a buffer start: no object
    EXPECT_EQ(GetIOVA(&allocator, g_memory + 1), 0u);
    EXPECT_EQ(LogLines("ibuf is nullptr").size(), 2u);
}

TEST(FileUtilsHeap, GuardedAllocationsRefuseNonPositiveSizes)
{
    EXPECT_EQ(GuardedMalloc(0), nullptr);
    EXPECT_EQ(GuardedMalloc(-1), nullptr);
    EXPECT_EQ(GuardedCalloc(0, 4), nullptr);
    EXPECT_EQ(GuardedCalloc(4, -1), nullptr);
    unsigned char* bytes = static_cast<unsigned char*>(GuardedCalloc(3, 5));
    ASSERT_NE(bytes, nullptr);
    // 3 x 5 = 15 bytes, so index 14 is the last one that must be zero.
    EXPECT_EQ(bytes[14], 0);
    GuardedFree(bytes);
    GuardedFree(nullptr);
    void* block = GuardedMalloc(8);
    EXPECT_NE(block, nullptr);
    GuardedFree(block);
}

}  // namespace
