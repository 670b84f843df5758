/*
 * Records trace begin and end calls as a list of events in call order and controls the ready flag
 * and tag mask that callers read. Tags set before atrace_setup wait in the TraceLog, and setup
 * publishes them.
 */
#include "android/android_platform.h"

#include <mutex>

extern "C" {
std::atomic<bool> atrace_is_ready{false};
uint64_t atrace_enabled_tags = 0;
}

namespace {
struct TraceLog {
    std::mutex mutex;
    uint64_t configuredTags = 0;
    std::vector<TraceEvent> events;
};
TraceLog& Log()
{
    static TraceLog* log = new TraceLog;  // never destroyed
    return *log;
}
}  // namespace

extern "C" void atrace_setup(void)
{
    TraceLog& log = Log();
    std::lock_guard<std::mutex> lock(log.mutex);
    atrace_enabled_tags = log.configuredTags;
    // Stored after the tags with release order, so a reader that acquires the flag sees them.
    atrace_is_ready.store(true, std::memory_order_release);
}

extern "C" void atrace_begin_body(const char* name)
{
    TraceLog& log = Log();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.events.push_back({true, name ? name : ""});
}

extern "C" void atrace_end_body(void)
{
    TraceLog& log = Log();
    std::lock_guard<std::mutex> lock(log.mutex);
    // End events carry no name; they pair with begins by order.
    log.events.push_back({false, ""});
}

void OrvaneTraceSetEnabledTags(uint64_t tags)
{
    TraceLog& log = Log();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.configuredTags = tags;
    if (atrace_is_ready.load(std::memory_order_acquire)) {
        atrace_enabled_tags = tags;
    }
}

void OrvaneTraceReset()
{
    TraceLog& log = Log();
    std::lock_guard<std::mutex> lock(log.mutex);
    // The configured tags are kept, so the next atrace_setup enables them again.
    log.events.clear();
    atrace_enabled_tags = 0;
    atrace_is_ready.store(false, std::memory_order_release);
}

std::vector<TraceEvent> OrvaneTraceEvents()
{
    TraceLog& log = Log();
    std::lock_guard<std::mutex> lock(log.mutex);
    return log.events;
}
