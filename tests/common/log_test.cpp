// Log call, switches, property readers, timed sections and the small helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/device_root.h"
#include "common/log.h"
#include "support/test_support.h"

namespace {

// Properties, log switches and trace state outlive a test, so they are reset on both sides of it:
// before, against what other tests left, and after, so nothing set here reaches them.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        OrvanePropertyClearAll();
        *GetLogSwitches() = {0, 0, 0};
        OrvaneTraceReset();
        // Tests below count captured lines exactly, so each one starts from an empty capture.
        ClearLog();
    }
    void TearDown() override
    {
        OrvanePropertyClearAll();
        *GetLogSwitches() = {0, 0, 0};
        OrvaneTraceReset();
    }
};

TEST_F(LogTest, LinesCarryTagPrefixAndPriority)
{
    // The expected prefix further down computes this call's line as __LINE__ - 8. This statement
    // must therefore stay exactly eight lines above that snprintf; adding or removing a line
    // between the two makes the test fail.
    LOGE("value %d", 7);
    LOGW("warn");
    ALGO_LOGI("algo %s", "x");
    std::vector<CapturedLogLine> lines = LogLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].prio, LOG_PRIO_ERROR);
    EXPECT_EQ(lines[0].tag, "ZKCompute.ORVANE.AP");
    char expect[128];
    snprintf(expect, sizeof(expect), "[%-22s - %-4d] value 7", "TestBody", __LINE__ - 8);
    EXPECT_EQ(lines[0].text, expect);
    EXPECT_EQ(lines[1].prio, LOG_PRIO_WARN);
    EXPECT_EQ(lines[2].tag, "orvane001_ALGO");
    // rfind with position 0 can match at the start of the text and nowhere else, so this is a
    // prefix check. The line number after the dot is left open.
    EXPECT_EQ(lines[2].text.rfind("[TestBody.", 0), 0u) << lines[2].text;
}

TEST_F(LogTest, CaptureSinkKeepsLinesBelowTheStderrLevel)
{
    // Level 7 keeps the info line off standard error, while the capture must still receive it. The
    // level is put back to 5 before the check.
    OrvaneLogSetStderrLevel(7);
    LogPrint(LOG_PRIO_INFO, kLogTag, "quiet line");
    OrvaneLogSetStderrLevel(5);
    EXPECT_TRUE(LogContains("quiet line"));
}

TEST_F(LogTest, DebugLinesOnlyWithDebugSwitch)
{
    ALGO_LOGD("hidden %d", 1);
    EXPECT_FALSE(LogContains("hidden"));
    GetLogSwitches()->debugLog = 1;
    ALGO_LOGD("shown %d", 2);
    EXPECT_TRUE(LogContains("shown 2"));
}

struct FlagCase {
    const char* value;  // nullptr: unset
    int flag;
};

TEST_F(LogTest, FlagPropertiesCountWhenValueBeginsWithOne)
{
    // The first character alone decides: "10" and "1abc" count as set, while " 1" does not because
    // leading blanks are not skipped.
    const FlagCase cases[] = {{"1", 1}, {"10", 1}, {"1abc", 1}, {"true", 0}, {" 1", 0}, {"0", 0}, {"", 0}, {nullptr, 0}};
    for (const FlagCase& c : cases) {
        OrvanePropertyClearAll();
        if (c.value) {
            OrvanePropertySet("vendor.test.flag", c.value);
        }
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(HasSetProperty("vendor.test.flag"), c.flag);
        // 7 is neither possible result, so an output left unwritten would show, also for an unset
        // property. The return value 0 reports the call's status and not the flag.
        int flag = 7;
        EXPECT_EQ(GetDebugFlag(&flag, "vendor.test.flag"), 0);
        EXPECT_EQ(flag, c.flag);
    }
}

TEST_F(LogTest, BoolPropertyAlsoTakesTrueInAnyCase)
{
    // Besides a leading '1', the first four letters are compared with "true" regardless of case,
    // so "Truex" counts and "tru" does not.
    const FlagCase cases[] = {{"1", 1}, {"TRUE", 1}, {"true", 1}, {"Truex", 1}, {"tru", 0}, {" 1", 0}, {nullptr, 0}};
    for (const FlagCase& c : cases) {
        OrvanePropertyClearAll();
        if (c.value) {
            OrvanePropertySet("vendor.test.bool", c.value);
        }
        // Starts as the opposite of the expected result, so a call that leaves the output alone
        // fails.
        bool v = !c.flag;
        GetBoolProperty(&v, "vendor.test.bool");
        EXPECT_EQ(v, c.flag != 0) << (c.value ? c.value : "(unset)");
    }
}

TEST_F(LogTest, IntegerPropertiesReadLikeAtoi)
{
    // Leading blanks and a sign are accepted and reading stops at the first other non-digit:
    // "12ab" gives 12, and "abc" gives 0.
    struct {
        const char* value;
        int expect;
    } cases[] = {{"12ab", 12}, {"abc", 0}, {nullptr, 0}, {"  -42", -42}, {"+7", 7}, {"2147483647", 2147483647}};
    for (auto& c : cases) {
        OrvanePropertyClearAll();
        if (c.value) {
            OrvanePropertySet("vendor.test.int", c.value);
        }
        // 99 is in no row, so an unset property has to store 0 rather than leave the variable as
        // it was.
        int v = 99;
        GetIntProperty(&v, "vendor.test.int");
        EXPECT_EQ(v, c.expect) << (c.value ? c.value : "(unset)");
    }
}

TEST_F(LogTest, LongestValueIsReadWholeAndLongerIsRefused)
{
    // 91 characters is the longest value accepted. The leading '1' lets the flag reader be checked
    // on the same value.
    std::string v91(91, 'a');
    v91[0] = '1';
    ASSERT_EQ(OrvanePropertySet("vendor.test.long", v91.c_str()), 0);
    std::string got;
    GetStringProperty(got, "vendor.test.long");
    EXPECT_EQ(got, v91);
    EXPECT_EQ(HasSetProperty("vendor.test.long"), 1);
    // One character more is refused with -1, and the value stored before must survive the refused
    // call.
    std::string v92(92, 'b');
    EXPECT_EQ(OrvanePropertySet("vendor.test.long", v92.c_str()), -1);
    GetStringProperty(got, "vendor.test.long");
    EXPECT_EQ(got, v91);
    // Reading an unset property clears the string, which still holds the 91 characters from the
    // previous read.
    GetStringProperty(got, "vendor.test.unset");
    EXPECT_EQ(got, "");
}

TEST_F(LogTest, PropertyFileSetsValues)
{
    std::string path = testing::TempDir() + "orvane_props_test.txt";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Two of the four lines count: the comment and the line without '=' are skipped. The blanks
    // around '=' must be trimmed, since a value of " 1" would not read as set below.
    fputs("# comment\nvendor.a = 1\nvendor.b=abc\nbroken line\n", f);
    fclose(f);
    EXPECT_EQ(OrvanePropertyLoadFile(path.c_str()), 2);
    EXPECT_EQ(HasSetProperty("vendor.a"), 1);
    std::string b;
    GetStringProperty(b, "vendor.b");
    EXPECT_EQ(b, "abc");
    // A file that cannot be opened gives -1, which cannot be confused with a count of loaded
    // properties.
    EXPECT_EQ(OrvanePropertyLoadFile("/nonexistent/file"), -1);
    remove(path.c_str());
}

TEST_F(LogTest, InitLogSwitchesOrderDecidesTheDebugLineOfTheFirstRead)
{
    OrvanePropertySet("vendor.pmu.with_trace", "1");
    OrvanePropertySet("vendor.debug_log.enable", "1");
    InitLogSwitches();
    LogSwitches s = *GetLogSwitches();
    EXPECT_EQ(s.printTime, 1);
    EXPECT_EQ(s.enableTrace, 1);
    EXPECT_EQ(s.debugLog, 1);
    // debugLog was still 0 while the trace property was read.
    EXPECT_FALSE(LogContains("vendor.pmu.with_trace = 1!"));
    // This property's own line is missing too, so debugLog is still 0 at the moment its property
    // is reported.
    EXPECT_FALSE(LogContains("vendor.debug_log.enable = 1!"));
    ClearLog();
    InitLogSwitches();  // a later initAlgo: now both lines appear
    EXPECT_TRUE(LogContains("vendor.pmu.with_trace = 1!"));
    EXPECT_TRUE(LogContains("vendor.debug_log.enable = 1!"));
    EXPECT_EQ(LogLines("= 1!")[0].prio, LOG_PRIO_DEBUG);
}

TEST_F(LogTest, TimedSectionsPrintOnlyWithPrintTime)
{
    { ORVANE_TIMED_SCOPE("SilentStage"); }
    EXPECT_FALSE(LogContains("ORVANE_TIME"));
    // The scope reports when it is left, so the braces around the next macro must close before the
    // lines are read.
    GetLogSwitches()->printTime = 1;
    { ORVANE_TIMED_SCOPE("LoudStage"); }
    std::vector<CapturedLogLine> lines = LogLines("[ORVANE_TIME]");
    ASSERT_EQ(lines.size(), 1u);
    char name[64];
    // The name is padded to 35 columns: "LoudStage" has 9 characters and is followed by 26 blanks.
    snprintf(name, sizeof(name), "===%-35s=== cost: ", "LoudStage");
    EXPECT_NE(lines[0].text.find(name), std::string::npos) << lines[0].text;
    // The measured time differs from run to run, so the check covers its unit alone.
    EXPECT_EQ(lines[0].text.substr(lines[0].text.size() - 3), " ms");
    // enableTrace is still 0 here; printTime by itself records no trace events.
    EXPECT_TRUE(OrvaneTraceEvents().empty());
}

TEST_F(LogTest, TraceSectionsNeedSwitchAndCameraTagAndAlwaysPair)
{
    // Events need the switch and the camera tag together. The last row adds another tag bit, which
    // must do no harm, and expects two events, a begin and an end.
    struct {
        uint8_t enableTrace;
        uint64_t tags;
        size_t events;
    } cases[] = {{0, kAtraceTagCamera, 0}, {1, 0, 0}, {1, 1ull << 3, 0}, {1, kAtraceTagCamera | 1, 2}};
    for (auto& c : cases) {
        OrvaneTraceReset();
        OrvaneTraceSetEnabledTags(c.tags);
        GetLogSwitches()->enableTrace = c.enableTrace;
        { ORVANE_TIMED_SCOPE("Traced"); }
        std::vector<TraceEvent> ev = OrvaneTraceEvents();
        ASSERT_EQ(ev.size(), c.events);
        if (c.events == 2) {
            EXPECT_TRUE(ev[0].begin);
            EXPECT_EQ(ev[0].name, "Traced");
            EXPECT_FALSE(ev[1].begin);
        }
    }
    // Tags switched off while a section is open: the section still closes.
    OrvaneTraceReset();
    OrvaneTraceSetEnabledTags(kAtraceTagCamera);
    GetLogSwitches()->enableTrace = 1;
    {
        ORVANE_TIMED_SCOPE("Cut");
        // Two events are still expected, so the end must depend on the begin having been recorded
        // and not on the tags at the time of closing.
        OrvaneTraceSetEnabledTags(0);
    }
    EXPECT_EQ(OrvaneTraceEvents().size(), 2u);
}

TEST_F(LogTest, ElapsedMsUsesSecondsAndMicroseconds)
{
    // From 10.9 s to 12.1 s the microsecond part goes down: 2 * 1000 ms minus 800 ms gives 1200
    // ms.
    struct timeval a = {10, 900000}, b = {12, 100000};
    EXPECT_FLOAT_EQ(ElapsedMs(a, b), 1200.0f);
}

TEST(SplitStringTest, DropsEmptyPieces)
{
    // Leading, trailing and doubled delimiters would each produce an empty piece. In "x::y::::z"
    // the two delimiters in a row after y enclose one, which is dropped.
    struct {
        const char* text;
        const char* delim;
        std::vector<std::string> pieces;
    } cases[] = {{"a,,b,", ",", {"a", "b"}},
                 {"", ",", {}},
                 {"abc", ",", {"abc"}},
                 {",a", ",", {"a"}},
                 {"x::y::::z", "::", {"x", "y", "z"}}};
    for (auto& c : cases) {
        EXPECT_EQ(SplitString(c.text, c.delim), c.pieces) << c.text;
    }
}

TEST(GlobalStringTest, SetOnlyOnce)
{
    // The string is shared by the whole process, so this test holds as long as no earlier call has
    // set another value.
    SetGlobalStringOnce("first");
    SetGlobalStringOnce("second");
    EXPECT_EQ(*GetGlobalString(), "first");
}

TEST(EnvTest, SetEnvIfDifferent)
{
    unsetenv("ORVANE_TEST_ENV");
    EXPECT_EQ(SetEnvIfDifferent("ORVANE_TEST_ENV", "/a/"), 0);
    EXPECT_STREQ(getenv("ORVANE_TEST_ENV"), "/a/");
    // Comparing the pointers rather than the text tells a skipped write from one that stores the
    // same value again.
    const char* before = getenv("ORVANE_TEST_ENV");
    EXPECT_EQ(SetEnvIfDifferent("ORVANE_TEST_ENV", "/a/"), 0);
    EXPECT_EQ(getenv("ORVANE_TEST_ENV"), before);  // untouched: same storage
    EXPECT_EQ(SetEnvIfDifferent("ORVANE_TEST_ENV", "/b/"), 0);
    EXPECT_STREQ(getenv("ORVANE_TEST_ENV"), "/b/");
    unsetenv("ORVANE_TEST_ENV");
}

TEST(DeviceRootTest, ComposesFixedPathsUnderTheRoot)
{
    std::string built = DeviceRoot();
    EXPECT_FALSE(built.empty());
    EXPECT_EQ(DevicePath("/vendor/lib64/x.so"), built + "/vendor/lib64/x.so");
    // The root's trailing slash must be dropped, because the path brings its own leading one;
    // otherwise the result would hold "//odm".
    SetDeviceRootForTest("/tmp/other/");
    EXPECT_EQ(DevicePath("/odm/etc/a"), "/tmp/other/odm/etc/a");
    SetDeviceRootForTest("");
    EXPECT_EQ(DevicePath("/odm/etc/a"), "/odm/etc/a");
    // A null pointer brings back the built-in root. Later tests depend on this step, since the
    // override outlives the test.
    SetDeviceRootForTest(nullptr);
    EXPECT_EQ(DeviceRoot(), built);
}

}  // namespace
