// What the library calls of the phone's log, trace and property services, and the controls
// that the stand-ins in this folder add for tests and tools.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
// Log (priorities: 3 debug, 4 info, 5 warning, 6 error).
int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap);
int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Trace.
extern std::atomic<bool> atrace_is_ready;
extern uint64_t atrace_enabled_tags;
void atrace_setup(void);
void atrace_begin_body(const char* name);
void atrace_end_body(void);
}

constexpr uint64_t kAtraceTagCamera = 1ull << 10;

// ---- stand-in controls (not on the phone) ---------------------------------------------------
struct CapturedLogLine {
    int prio;
    std::string tag;
    std::string text;
};
// Capture of log lines for tests and tools, off by default. Once started it keeps every line
// whatever ORVANE_LOG_LEVEL says (that filters stderr only), the newest within maxBytes (a line
// counts its text, its tag and its record); older lines are dropped. Stop turns it off and
// empties it.
void OrvaneLogCaptureStart(size_t maxBytes);
void OrvaneLogCaptureStop();
bool OrvaneLogCapturing();
void OrvaneLogCaptureClear();
std::vector<CapturedLogLine> OrvaneLogCaptureLines();
// Standard error gets lines of at least this priority; default from ORVANE_LOG_LEVEL, else 5.
void OrvaneLogSetStderrLevel(int prio);

struct TraceEvent {
    bool begin;
    std::string name;
};
void OrvaneTraceSetEnabledTags(uint64_t tags);
void OrvaneTraceReset();  // not ready again, no events
std::vector<TraceEvent> OrvaneTraceEvents();
