/*
 * Forwards messages to the Android log, reads system properties as switches or values, and times
 * named sections. Property reads go through one getter, found with dlsym on first use and cached
 * in an atomic. InitLogSwitches fills the global switches that debug lines and timed sections
 * consult; before it runs they are all 0, so sections print no time and open no trace. The
 * switches and the global string have no lock, so they need to be set before other threads read
 * them.
 */
#include "common/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

#include "android/android_platform.h"
#include "common/securec.h"

#ifndef ORVANE_PROPERTY_LIB
#define ORVANE_PROPERTY_LIB "libc.so"
#endif

namespace {
LogSwitches g_logSwitches = {0, 0, 0};
std::string g_globalString;

using SystemPropertyGetFn = int (*)(const char*, char*);
// Null until a lookup succeeds. Failures are not cached, so the next read tries again.
std::atomic<SystemPropertyGetFn> g_systemPropertyGet{nullptr};

constexpr int kPropertyBufSize = 256;

// Trace sections open only with enableTrace and the camera tag set.
bool CameraTraceEnabled()
{
    // Tested first so that tracing is not even set up while the switch is off.
    if (!g_logSwitches.enableTrace) {
        return false;
    }
    if (!atrace_is_ready.load(std::memory_order_acquire)) {
        atrace_setup();
    }
    return (atrace_enabled_tags & kAtraceTagCamera) != 0;
}

// Reads a property into a zeroed buffer of at least the platform size; the getter's result.
int ReadProperty(const char* name, char (&value)[kPropertyBufSize])
{
    return __system_property_get(name, value);
}
}  // namespace

void LogPrint(int priority, const char* tag, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    __android_log_vprint(priority, tag, format, ap);
    va_end(ap);
}

LogSwitches* GetLogSwitches()
{
    return &g_logSwitches;
}

void InitLogSwitches()
{
    // Switched on unconditionally, unlike the two switches below that depend on properties.
    g_logSwitches.printTime = 1;
    g_logSwitches.enableTrace = static_cast<uint8_t>(HasSetProperty("vendor.pmu.with_trace"));
    g_logSwitches.debugLog = static_cast<uint8_t>(HasSetProperty("vendor.debug_log.enable"));
}

extern "C" int __system_property_get(const char* name, char* value)
{
    // Two threads may both find null and resolve the getter; they store the same address, so no
    // lock is needed.
    SystemPropertyGetFn getter = g_systemPropertyGet.load(std::memory_order_acquire);
    if (getter == nullptr) {
        // Only an already loaded library: never loads it, never closes the handle.
        void* handle = dlopen(ORVANE_PROPERTY_LIB, RTLD_NOLOAD | RTLD_LAZY);
        if (handle == nullptr) {
            LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] Cannot dlopen libc.so.\n", "__system_property_get",
                     __LINE__);
            // 0 is also the length of an unset property, so the readers treat a missing library as
            // an unset value.
            return 0;
        }
        // Looked up through the library's handle to get its function rather than this one of the
        // same name.
        getter = reinterpret_cast<SystemPropertyGetFn>(dlsym(handle, "__system_property_get"));
        if (getter == nullptr) {
            LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] Cannot resolve __system_property_get().\n",
                     "__system_property_get", __LINE__);
            return 0;
        }
        g_systemPropertyGet.store(getter, std::memory_order_release);
    }
    return getter(name, value);
}

// Looks at the first character only: "1" and "12" count as set, "true" does not.
int HasSetProperty(const char* name)
{
    char value[kPropertyBufSize];
    // The read's result is not checked below, so the zero fill is what makes an unset property
    // fail the test for '1'.
    int err = memset_s(value, sizeof(value), 0, sizeof(value));
    if (err != EOK) {
        LogPrint(LOG_PRIO_ERROR, kAlgoTag, "[%s.%-4d] memset_s failed! err = %d", "HasSetProperty", __LINE__, err);
        return 0;
    }
    ReadProperty(name, value);
    if (value[0] != '1') {
        return 0;
    }
    if (g_logSwitches.debugLog) {
        LogPrint(LOG_PRIO_DEBUG, kAlgoTag, "[%s.%-4d] %s = 1!", "HasSetProperty", __LINE__, name);
    }
    return 1;
}

// An unset property and text without leading digits both give 0.
void GetIntProperty(int* value, const char* name)
{
    char text[kPropertyBufSize] = {0};
    *value = (ReadProperty(name, text) < 1) ? 0 : atoi(text);
}

// The result reports only whether the read could be prepared. An unset property is a success with
// flag 0; on failure flag is left untouched.
int GetDebugFlag(int* flag, const char* name)
{
    char value[kPropertyBufSize];
    int err = memset_s(value, sizeof(value), 0, sizeof(value));
    if (err != EOK) {
        LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] memset_s in func %s return error, ret = %d", "GetDebugFlag",
                 __LINE__, "GetDebugFlag", err);
        return -989;
    }
    *flag = (ReadProperty(name, value) >= 1 && value[0] == '1') ? 1 : 0;
    return 0;
}

void GetStringProperty(std::string& value, const char* name)
{
    char text[kPropertyBufSize] = {0};
    value = (ReadProperty(name, text) < 1) ? std::string() : std::string(text);
}

// Accepts anything starting with 1 or, in any letter case, with "true"; "yes" gives false.
void GetBoolProperty(bool* value, const char* name)
{
    char text[kPropertyBufSize] = {0};
    if (ReadProperty(name, text) < 1) {
        *value = false;
        return;
    }
    *value = text[0] == '1' || strncasecmp(text, "true", 4) == 0;
}

// Empty pieces are dropped: "a,,b" split at "," gives "a" and "b".
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiter)
{
    std::vector<std::string> pieces;
    if (delimiter.empty()) {  // no caller; the whole text is one piece
        if (!text.empty()) {
            pieces.push_back(text);
        }
        return pieces;
    }
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = text.find(delimiter, begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > begin) {
            pieces.push_back(text.substr(begin, end - begin));
        }
        // When no delimiter is left, end is the text's size, so this step moves begin past it and
        // ends the loop.
        begin = end + delimiter.size();
    }
    return pieces;
}

// The first non-empty text wins; an empty one leaves the string open for a later call.
void SetGlobalStringOnce(const std::string& text)
{
    if (g_globalString.empty()) {
        g_globalString = text;
    }
}

std::string* GetGlobalString()
{
    return &g_globalString;
}

// Returns 0 without writing when the value already matches, the same result as a successful
// setenv.
int SetEnvIfDifferent(const char* name, const char* value)
{
    const char* current = getenv(name);
    if (current != nullptr && strcmp(current, value) == 0) {
        return 0;
    }
    return setenv(name, value, 1);
}

// The microsecond part may be negative: from 1 s 900000 us to 2 s 100000 us is 1000 - 800 = 200
// ms.
float ElapsedMs(const struct timeval& start, const struct timeval& end)
{
    return static_cast<float>(end.tv_sec - start.tv_sec) * 1000.0f +
           static_cast<float>(end.tv_usec - start.tv_usec) * 0.001f;
}

void TimedSectionBegin(TimedSection* section, const char* name)
{
    section->name = name;
    gettimeofday(&section->start, nullptr);
    // Remembered in the section, so a switch changed meanwhile cannot unbalance the trace.
    section->traceOpen = CameraTraceEnabled();
    if (section->traceOpen) {
        atrace_begin_body(name);
    }
}

void TimedSectionCloseTrace(TimedSection* section)
{
    if (section->traceOpen) {
        atrace_end_body();
        // Cleared so that a second close, or a TimedSectionEnd after a failure path, does not end
        // an enclosing trace section.
        section->traceOpen = false;
    }
}

float TimedSectionEnd(TimedSection* section, const char* func, int line)
{
    // Stays 0 when printTime is off, since the end time is not read then.
    float cost = 0.0f;
    if (g_logSwitches.printTime) {
        struct timeval end;
        gettimeofday(&end, nullptr);
        cost = ElapsedMs(section->start, end);
        LogPrint(LOG_PRIO_INFO, kLogTag, "[%-22s - %-4d] [ORVANE_TIME]===%-35s=== cost: %8.2f ms\n", func, line,
                 section->name, static_cast<double>(cost));
    }
    // Closed exactly when opened, so begin and end always pair.
    TimedSectionCloseTrace(section);
    return cost;
}
