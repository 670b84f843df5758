// Without the property store loaded, the getter cannot be resolved: every read is unset.
#include <gtest/gtest.h>

#include <string>

#include "common/log.h"
#include "android/android_platform.h"

// Reads properties through the integer, string and raw getters and expects 0 or an empty string
// each time, then looks for the logged load failure, so the capture has to start before the first
// read.
TEST(NoPropertyStoreTest, EveryPropertyReadsAsUnset)
{
    OrvaneLogCaptureStart(1 << 20);
    EXPECT_EQ(HasSetProperty("vendor.orvane.bypassAlgo"), 0);
    // Starting at 5 shows that the getter really writes the 0.
    int v = 5;
    GetIntProperty(&v, "vendor.debug.orvane.openDump");
    EXPECT_EQ(v, 0);
    std::string s = "x";
    GetStringProperty(s, "vendor.any");
    EXPECT_EQ(s, "");
    char value[PROP_VALUE_MAX_LEN] = {0};
    EXPECT_EQ(__system_property_get("vendor.any", value), 0);
    bool logged = false;
    for (const CapturedLogLine& line : OrvaneLogCaptureLines()) {
        logged |= line.text.find("Cannot dlopen libc.so.") != std::string::npos;
    }
    EXPECT_TRUE(logged);
    OrvaneLogCaptureStop();
}
