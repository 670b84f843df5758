// Dispatcher notifications against the test host's dispatcher: no operations, refusal, a
// disabled section, missing callbacks and records, and the debug property.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "host/test_host.h"
#include "pipeline/dispatcher.h"
#include "pipeline_test_util.h"
#include "support/test_support.h"

namespace {

using testhost::DispatchCallKind;
using testhost::DispatcherSettings;

// Every test begins with a reset host and a zeroed record, so hasDispatchOps is 0 until a test
// calls Install. The host is reset again on tear-down, which keeps one test's calls and settings
// out of the next.
class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testhost::ResetHost();
        record_ = std::make_unique<StSoftIspParam>();
        std::memset(record_.get(), 0, sizeof(StSoftIspParam));
        ClearLog();
    }
    void TearDown() override { testhost::ResetHost(); }

    // What initAlgo does with the host's operations.
    void Install(const DispatcherSettings& settings)
    {
        // The reset has to come before the copy: the record receives a byte copy of the operations
        // table, so settings applied afterwards might not show in it. Setting hasDispatchOps
        // completes the installation.
        testhost::ResetDispatcher(settings);
        std::memcpy(&record_->dispatchOps, testhost::DispatchOps(), sizeof(DispatchOpsT));
        record_->hasDispatchOps = 1;
    }
    std::unique_ptr<StSoftIspParam> record_;
};

TEST_F(DispatcherTest, SuccessAndFailureReachTheHost)
{
    Install(DispatcherSettings());
    DispatcherNotify(record_.get(), kRefYuvSegMaskSection, 0);
    DispatcherNotify(record_.get(), kRefYuvSegMaskSection, -1);
    const std::vector<testhost::DispatchCall> calls = testhost::DispatchCalls();
    // Two notifications give four calls, because each one first asks the host for the notify info
    // and then delivers the section.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].kind, DispatchCallKind::kGetNotifyInfo);
    EXPECT_EQ(calls[0].section, "ORVANE_REFYUV_SEGMASK");
    EXPECT_EQ(calls[0].handle, testhost::DispatchOps()->handle);
    EXPECT_EQ(calls[1].kind, DispatchCallKind::kNotifySection);
    EXPECT_EQ(calls[1].handle, testhost::DispatchOps()->handle);
    // The delivered record is 49 bytes long: the first 48 must equal the host's section record,
    // which leaves one byte more. The results are compared as bytes, so 0 arrives as 0x00 and -1
    // as 0xFF.
    ASSERT_EQ(calls[1].record.size(), 49u);
    EXPECT_EQ(0, std::memcmp(calls[1].record.data(), testhost::SectionRecord(), 48));
    EXPECT_EQ(testhost::NotifyResults(), (std::vector<uint8_t>{0x00, 0xFF}));
}

// One row per reason for which no notification may go out. The number of info calls tells how far
// DispatcherNotify got: 0 means it stopped before asking the host, 1 means it asked and then
// declined.
struct SilentCase {
    const char* name;
    bool installed;
    DispatcherSettings settings;
    int getInfoCalls;     // expected GetDispatchNotifyInfo calls
    const char* logLine;  // expected line, or null for none
    int prio;
};

TEST_F(DispatcherTest, CasesWithoutANotification)
{
    // Builds a row's settings from the defaults with one change, so each installed row differs
    // from a working set-up in a single point.
    auto with = [](std::function<void(DispatcherSettings&)> change) {
        DispatcherSettings s;
        change(s);
        return s;
    };
    const std::vector<SilentCase> cases = {
        {"no dispatch operations", false, DispatcherSettings(), 0, nullptr, 0},
        {"host refuses the notify info", true, with([](DispatcherSettings& s) { s.refuseInfo = true; }), 1,
         "notifyInfo from GetDispatchNotifyInfo is nullptr, do not notify", 6},
        {"section disabled", true, with([](DispatcherSettings& s) { s.enable = 0; }), 1,
         "ORVANE_REFYUV_SEGMASK notifyInfo hasRecord: 1, enable: 0", 5},
        {"no record", true, with([](DispatcherSettings& s) { s.hasRecord = 0; }), 1,
         "ORVANE_REFYUV_SEGMASK notifyInfo hasRecord: 0, enable: 1", 5},
        {"null section record", true, with([](DispatcherSettings& s) { s.nullSectionRecord = true; }), 1,
         "ORVANE_REFYUV_SEGMASK notifyInfo hasRecord: 1, enable: 1", 5},
        {"missing GetDispatchNotifyInfo", true, with([](DispatcherSettings& s) { s.missingGetInfo = true; }), 0,
         "do not notify", 5},
        {"missing NotifyDispatcherSection", true, with([](DispatcherSettings& s) { s.missingNotify = true; }), 0,
         "do not notify", 5},
    };
    for (const SilentCase& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one record, so the flag a previous row's Install left behind is cleared
        // first. Without this, a row without operations would pass or fail depending on its place
        // in the table.
        record_->hasDispatchOps = 0;
        testhost::ResetDispatcher();
        if (c.installed) {
            Install(c.settings);
        }
        // Cleared after the installation, so the log checks below see what the notification itself
        // wrote.
        ClearLog();
        DispatcherNotify(record_.get(), kRefYuvSegMaskSection, 0);
        int getInfo = 0;
        for (const testhost::DispatchCall& call : testhost::DispatchCalls()) {
            // The comparison adds 1 for a matching call and 0 for another kind.
            getInfo += call.kind == DispatchCallKind::kGetNotifyInfo;
        }
        EXPECT_EQ(getInfo, c.getInfoCalls);
        EXPECT_TRUE(testhost::NotifyResults().empty());
        if (c.logLine == nullptr) {
            EXPECT_TRUE(LogLines().empty());
        } else {
            std::vector<CapturedLogLine> lines = pipelinetest::LoggedLines(c.logLine);
            // Exactly one matching line is required; a second one would mean that two paths
            // reported the same refusal.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].prio, c.prio);
        }
    }
}

TEST_F(DispatcherTest, DebugPropertyReportsEveryResultAsFailure)
{
    Install(DispatcherSettings());
    // The property is in force until the end of the test. The caller passes success, yet the host
    // must receive 0xFF, which is -1 as a byte.
    ScopedProperty property("vendor.debug.orvane.debugNotifyResultErr", "1");
    DispatcherNotify(record_.get(), kRefYuvSegMaskSection, 0);
    EXPECT_EQ(testhost::NotifyResults(), (std::vector<uint8_t>{0xFF}));
    EXPECT_TRUE(pipelinetest::Logged("DispatcherNotify debugNotifyResult = 1 notifyResult=-1"));
}

TEST_F(DispatcherTest, HostRefusalOfTheNotificationIsIgnored)
{
    DispatcherSettings settings;
    // The host answers each notification with -5. Both calls must still be recorded, which shows
    // that a refusal does not switch off later notifications.
    settings.notifyReturn = -5;
    Install(settings);
    DispatcherNotify(record_.get(), kRefYuvSegMaskSection, 0);
    DispatcherNotify(record_.get(), kRefYuvSegMaskSection, 0);
    EXPECT_EQ(testhost::NotifyResults().size(), 2u);
}

}  // namespace
