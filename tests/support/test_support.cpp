/*
 * Turns log capture on in a static initialiser, then lets tests search or clear the captured
 * lines, hold a property for a scope and read folder paths from the environment.
 */
#include "support/test_support.h"

#include <cstdlib>

namespace {
// Before main: tests read lines that static set-up and the first test log.
const bool g_captureOn = [] {
    OrvaneLogCaptureStart(kTestLogCaptureBytes);
    return true;
}();
}  // namespace

std::vector<CapturedLogLine> LogLines(const std::string& needle)
{
    std::vector<CapturedLogLine> all = OrvaneLogCaptureLines();
    if (needle.empty()) {
        return all;
    }
    std::vector<CapturedLogLine> hits;
    for (const CapturedLogLine& line : all) {
        if (line.text.find(needle) != std::string::npos) {
            hits.push_back(line);
        }
    }
    return hits;
}

bool LogContains(const std::string& needle)
{
    return !LogLines(needle).empty();
}

void ClearLog()
{
    OrvaneLogCaptureClear();
}

ScopedProperty::ScopedProperty(const char* name, const char* value) : name_(name)
{
    OrvanePropertySet(name, value);
}

ScopedProperty::~ScopedProperty()
{
    // The value from before the object is not kept: the property ends up empty whatever it held.
    OrvanePropertySet(name_.c_str(), "");
}

std::string KernelDir()
{
    const char* dir = getenv("ORVANE_KERNEL_DIR");
    // An unset variable gives an empty string, as std::string must not be built from null.
    return dir ? dir : "";
}

std::string SourceDir()
{
    const char* dir = getenv("ORVANE_SOURCE_DIR");
    return dir ? dir : "";
}
