// Small helpers shared by the tests: captured log lines and property set-up.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "android/android_platform.h"
#include "android/properties.h"

// Every test executable linking this support captures the log from start-up, the newest lines
// within this many bytes (a hundred requests or so of the end-to-end tests).
constexpr size_t kTestLogCaptureBytes = size_t{16} << 20;

// Lines captured since the last ClearLog(), optionally only those whose text contains `needle`.
std::vector<CapturedLogLine> LogLines(const std::string& needle = "");
bool LogContains(const std::string& needle);
void ClearLog();

// Sets a property for the life of the object, restoring "unset" afterwards.
class ScopedProperty {
public:
    ScopedProperty(const char* name, const char* value);
    ~ScopedProperty();
    ScopedProperty(const ScopedProperty&) = delete;
    ScopedProperty& operator=(const ScopedProperty&) = delete;

private:
    std::string name_;
};

// The folder holding orvane.cl in the build tree, ending in "/".
std::string KernelDir();
std::string SourceDir();
