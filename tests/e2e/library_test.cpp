// The library as a whole: its exported symbols, initAlgo's failure paths (each with its status
// and nothing left behind), the bypass property and destroyAlgo's null handles.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "e2e_host.h"

namespace e2e {
namespace {

// Lists the library's dynamic symbols with nm, then drives the entry points through the E2eTest
// fixture and judges them by status, log lines and the test host's counters. One table of cases
// feeds the init failure test: each row's lambda spoils an otherwise valid call, and a normal init
// and destroy must then succeed. The bypass tests set the property on either side of init, because
// destroy has to act differently in the two orders. Log counts are meaningful only for what was
// logged since the log was last cleared.
TEST(LibraryExports, OnlyTheThreeEntryPointsAreVisible)
{
    // Without --defined-only the symbols the library imports would be listed too and break the
    // exact comparison below.
    const std::string command = std::string("nm -D --defined-only ") + LibraryPath();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    std::set<std::string> text;
    char line[512];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name) {
            names.insert(name);
            // T marks a global symbol in the text section; an exported data object or weak
            // function enters only the first set, so the two comparisons fail differently.
            if (type == "T") {
                text.insert(name);
            }
        }
    }
    // popen succeeds once the shell starts, so a missing nm or an unreadable library shows only in
    // this exit status.
    ASSERT_EQ(pclose(pipe), 0) << command;
    const std::set<std::string> expected = {"initAlgo", "processAlgo", "destroyAlgo"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(text, expected) << "entry points are functions";
}

int RuntimeUpLines()
{
    return static_cast<int>(LogLines("runtime up").size());
}
int RuntimeDownLines()
{
    return static_cast<int>(LogLines("runtime down").size());
}

struct InitCase {
    const char* name;
    // The record pointer is passed by reference and the handle pointer by address, so that a case
    // can replace either with null instead of only editing what it points to.
    std::function<void(KovraInitInfoT*&, int*, void***)> change;  // record, size, handle pointer
    int status;
    const char* logLine;  // logged on the way
};

class InitFailureTest : public E2eTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitFailureTest, ReturnsItsStatusAndLeavesNothingBehind)
{
    const InitCase& c = GetParam();
    KovraInitInfoT* record = &initInfo_;
    int size = kKovraInitInfoSize;
    void* handle = nullptr;
    void** handlePointer = &handle;
    c.change(record, &size, &handlePointer);
    ClearLog();
    EXPECT_EQ(Lib().initAlgo(record, size, handlePointer), c.status);
    // Default faults replace those a case may have armed; otherwise they would still be in force
    // for the second init below.
    testhost::SetMemoryFaults(testhost::MemoryFaults());
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(LogContains(c.logLine)) << c.logLine;
    // Compared with each other, not with a fixed count: a case refused before the runtime starts
    // gives 0 and 0, a later failure must give equal numbers.
    EXPECT_EQ(RuntimeUpLines(), RuntimeDownLines()) << "the compute runtime was left up";
    EXPECT_EQ(testhost::Counters().liveBlocks, 0);
    EXPECT_EQ(ThreadCount(), threadsBefore_);

    // A clean start afterwards: the runtime comes up anew and the leak report is clean.
    initInfo_ = {tuningDir_.c_str(), kernelDir_.c_str(), const_cast<MemAllocatorT*>(testhost::Allocator()),
                 testhost::IpeClient(), testhost::DispatchOps()};
    // Drops the failed attempt's lines, so that the single runtime start expected below belongs to
    // this init.
    ClearLog();
    ASSERT_EQ(Init(&handle), 0);
    EXPECT_EQ(RuntimeUpLines(), 1);
    DestroyAndExpectClean(&handle);
}

// The length counts both slashes and must be at least 1: LongPath(4) gives "/aa/".
std::string LongPath(size_t length)
{
    std::string path(length, 'a');
    path[0] = '/';
    path[length - 1] = '/';
    return path;
}

// Static, as are the two paths below, because the cases store only c_str() in the record and the
// string must outlive the lambda.
const std::string& MissingDir()
{
    static const std::string dir = "/nonexistent-orvane-dir/";
    return dir;
}
const std::string& TooLongPath()
{
    static const std::string path = LongPath(481);
    return path;
}
// Accepted by initAlgo, but too long for the tuning files' full paths.
const std::string& TooLongForTheFiles()
{
    static const std::string path = LongPath(300);
    return path;
}

// Rejected arguments share -995 and both configuration path rows share -998, so the log line is
// what tells such cases apart.
const InitCase kInitCases[] = {
    {"Size", [](KovraInitInfoT*&, int* size, void***) { *size = kKovraInitInfoSize - 1; }, -995,
     "Error: size of KovraInitInfoT 39 != 40."},
    {"NullRecord", [](KovraInitInfoT*& r, int*, void***) { r = nullptr; }, -995, "Error: init arg is invalid"},
    {"NoConfigPath", [](KovraInitInfoT*& r, int*, void***) { r->configFilePath = nullptr; }, -995,
     "Error: configFilePath is invalid"},
    {"NoKernelPath", [](KovraInitInfoT*& r, int*, void***) { r->clFilePath = nullptr; }, -995,
     "Error: clFilePath is invalid"},
    {"NoAllocator", [](KovraInitInfoT*& r, int*, void***) { r->memAllocator = nullptr; }, -995,
     "Error: memAllocator is invalid"},
    {"NoIpeClient", [](KovraInitInfoT*& r, int*, void***) { r->raw2yuvClient = nullptr; }, -995,
     "Error: raw2yuvClient is invalid"},
    {"NullHandlePointer", [](KovraInitInfoT*&, int*, void*** h) { *h = nullptr; }, -995, "Error: parameter is NULL"},
    {"ContextAllocation",
     [](KovraInitInfoT*&, int*, void***) {
         testhost::MemoryFaults faults;
         faults.failMallocAfter = 0;
         testhost::SetMemoryFaults(faults);
     },
     -1000, "MALLOC buffer failed"},
    {"KernelFileMissing", [](KovraInitInfoT*& r, int*, void***) { r->clFilePath = MissingDir().c_str(); }, -994,
     "Init ORVANE Session for RVT Failed!"},
    {"ConfigPathTooLong", [](KovraInitInfoT*& r, int*, void***) { r->configFilePath = TooLongPath().c_str(); },
     -998, "It's too long"},
    {"TuningFilesUnloadable",
     [](KovraInitInfoT*& r, int*, void***) { r->configFilePath = TooLongForTheFiles().c_str(); }, -998,
     "Error: xml is error!"},
};

// The case name becomes the test's suffix, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Paths, InitFailureTest, ::testing::ValuesIn(kInitCases),
                         [](const ::testing::TestParamInfo<InitCase>& info) { return std::string(info.param.name); });

class BypassTest : public E2eTest {};

TEST_F(BypassTest, SetBeforeInitEveryEntryPointReturnsAtOnce)
{
    ScopedProperty bypass("vendor.orvane.bypassAlgo", "1");
    // A non-null marker shows that bypassed calls neither store a handle nor clear it, and
    // following it would most likely crash.
    void* const untouched = reinterpret_cast<void*>(0x10);
    void* handle = untouched;
    EXPECT_EQ(Init(&handle), 0);
    EXPECT_EQ(handle, untouched);
    HostRequest request(SmallBurst());
    EXPECT_EQ(request.Run(&handle, 0, 1), std::vector<int>{0});
    EXPECT_EQ(Destroy(&handle), 0);
    EXPECT_EQ(handle, untouched);
    EXPECT_EQ(testhost::Counters().mallocCalls, 0);
    EXPECT_TRUE(testhost::IpeCalls().empty());
    EXPECT_TRUE(testhost::DispatchCalls().empty());
    EXPECT_EQ(RuntimeUpLines(), 0);
    // All three entry points log this same text, initAlgo included: one init, one frame and one
    // destroy make 3.
    EXPECT_EQ(LogLines("bypass ORVANEAlgo initAlgo ORVANEbypass=1").size(), 3u);
}

TEST_F(BypassTest, SetAfterInitDestroyStillReleasesTheContext)
{
    void* handle = nullptr;
    ASSERT_EQ(Init(&handle), 0);
    // Set only now, so a real context exists; a destroy that merely returned under bypass would
    // leak it and leave the runtime up.
    ScopedProperty bypass("vendor.orvane.bypassAlgo", "1");
    HostRequest request(SmallBurst());
    EXPECT_EQ(request.Run(&handle, 0, 1), std::vector<int>{0});
    EXPECT_EQ(testhost::IpeCalls().size(), 0u) << "no frame processed under bypass";
    DestroyAndExpectClean(&handle);
    EXPECT_EQ(RuntimeDownLines(), 1);
}

class DestroyTest : public E2eTest {};

// Covers a missing handle variable and one holding null, which is what a failed init leaves.
TEST_F(DestroyTest, NullHandlePointerAndNullHandleReturnZero)
{
    EXPECT_EQ(Destroy(nullptr), 0);
    void* handle = nullptr;
    EXPECT_EQ(Destroy(&handle), 0);
    EXPECT_TRUE(LogContains("*algoHandle = NULL"));
}

TEST_F(DestroyTest, RightAfterInitNothingIsAwaitedOrLeaked)
{
    void* handle = nullptr;
    ASSERT_EQ(Init(&handle), 0);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(testhost::Counters().liveBlocks, 1) << "only the context";
    DestroyAndExpectClean(&handle);
    EXPECT_EQ(RuntimeDownLines(), 1);
    EXPECT_TRUE(testhost::IpeCalls().empty());
}

}  // namespace
}  // namespace e2e
