// The log call, the three process-wide log switches, the property readers every stage uses
// for its debug switches, timed sections, and a few small string and environment helpers.
#pragma once
#include <cstdint>
#include <string>
#include <sys/time.h>
#include <vector>

// Android log priorities.
constexpr int LOG_PRIO_DEBUG = 3;
constexpr int LOG_PRIO_INFO = 4;
constexpr int LOG_PRIO_WARN = 5;
constexpr int LOG_PRIO_ERROR = 6;

constexpr const char* kLogTag = "ZKCompute.ORVANE.AP";  // "[%-22s - %-4d] "
constexpr const char* kAlgoTag = "orvane001_ALGO";      // "[%s.%-4d] "
constexpr const char* kMthdTag = "orvane001_MTHD";      // "[%s.%-4d] "
constexpr const char* kMfisTag = "QRA_MFIS";            // no prefix

constexpr int PROP_VALUE_MAX_LEN = 92;  // the platform's value size, terminator included

struct LogSwitches {
    uint8_t printTime;    // timing lines of the timed sections
    uint8_t enableTrace;  // "vendor.pmu.with_trace": trace sections
    uint8_t debugLog;     // "vendor.debug_log.enable": debug lines of the "orvane001_" tags
};

// Hands everything unchanged to the platform log; filters nothing.
void LogPrint(int priority, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));

void InitLogSwitches();
LogSwitches* GetLogSwitches();

int HasSetProperty(const char* name);
void GetIntProperty(int* value, const char* name);
int GetDebugFlag(int* flag, const char* name);
void GetStringProperty(std::string& value, const char* name);
void GetBoolProperty(bool* value, const char* name);

// The platform getter, resolved at run time from the library named by ORVANE_PROPERTY_LIB
// ("libc.so" on the phone). Hidden: never binds to the platform's own export.
extern "C" __attribute__((visibility("hidden"))) int __system_property_get(const char* name, char* value);

std::vector<std::string> SplitString(const std::string& text, const std::string& delimiter);
void SetGlobalStringOnce(const std::string& text);
std::string* GetGlobalString();
int SetEnvIfDifferent(const char* name, const char* value);

// A timed section: trace section and timing line around a stage body.
struct TimedSection {
    const char* name;
    struct timeval start;
    bool traceOpen;
};
void TimedSectionBegin(TimedSection* section, const char* name);
// Logs "[ORVANE_TIME]===name=== cost" under the caller's function name and line when printTime
// is set; returns the cost in ms.
float TimedSectionEnd(TimedSection* section, const char* func, int line);
// Ends the section's trace without its timing line (failure paths).
void TimedSectionCloseTrace(TimedSection* section);
// Milliseconds since start, in the single-precision formula of the timing lines.
float ElapsedMs(const struct timeval& start, const struct timeval& end);

// The usual line forms.
#define LOGE(fmt, ...) LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] " fmt, __FUNCTION__, __LINE__, ##__VA_ARGS__)
#define LOGW(fmt, ...) LogPrint(LOG_PRIO_WARN, kLogTag, "[%-22s - %-4d] " fmt, __FUNCTION__, __LINE__, ##__VA_ARGS__)
#define LOGI(fmt, ...) LogPrint(LOG_PRIO_INFO, kLogTag, "[%-22s - %-4d] " fmt, __FUNCTION__, __LINE__, ##__VA_ARGS__)
#define ALGO_LOGE(fmt, ...) LogPrint(LOG_PRIO_ERROR, kAlgoTag, "[%s.%-4d] " fmt, __FUNCTION__, __LINE__, ##__VA_ARGS__)
#define ALGO_LOGW(fmt, ...) LogPrint(LOG_PRIO_WARN, kAlgoTag, "[%s.%-4d] " fmt, __FUNCTION__, __LINE__, ##__VA_ARGS__)
#define ALGO_LOGI(fmt, ...) LogPrint(LOG_PRIO_INFO, kAlgoTag, "[%s.%-4d] " fmt, __FUNCTION__, __LINE__, ##__VA_ARGS__)
// Debug lines exist only under the "orvane001_" tags and only while debugLog is set.
#define ALGO_LOGD(fmt, ...)                                                                        \
    do {                                                                                           \
        if (GetLogSwitches()->debugLog) {                                                          \
            LogPrint(LOG_PRIO_DEBUG, kAlgoTag, "[%s.%-4d] " fmt, __FUNCTION__, __LINE__, ##__VA_ARGS__); \
        }                                                                                          \
    } while (0)

// Times the rest of the enclosing scope.
class ScopedTimedSection {
public:
    ScopedTimedSection(const char* name, const char* func, int line) : func_(func), line_(line)
    {
        TimedSectionBegin(&section_, name);
    }
    ~ScopedTimedSection() { TimedSectionEnd(&section_, func_, line_); }
    ScopedTimedSection(const ScopedTimedSection&) = delete;
    ScopedTimedSection& operator=(const ScopedTimedSection&) = delete;

private:
    TimedSection section_;
    const char* func_;
    int line_;
};
#define ORVANE_TIMED_SCOPE_CAT2(a, b) a##b
#define ORVANE_TIMED_SCOPE_CAT(a, b) ORVANE_TIMED_SCOPE_CAT2(a, b)
#define ORVANE_TIMED_SCOPE(name) \
    ScopedTimedSection ORVANE_TIMED_SCOPE_CAT(timedSection_, __LINE__)(name, __FUNCTION__, __LINE__)
