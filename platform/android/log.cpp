#include "android/android_platform.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {
struct LogSink {
    std::mutex mutex;
    std::vector<CapturedLogLine> lines;
    int stderrLevel = 5;
};

// Never destroyed: objects log from their destructors at exit.
LogSink& Sink()
{
    static LogSink* sink = [] {
        auto* s = new LogSink;
        if (const char* level = getenv("ORVANE_LOG_LEVEL")) {
            s->stderrLevel = atoi(level);
        }
        return s;
    }();
    return *sink;
}

char PrioLetter(int prio)
{
    static const char letters[] = "??VDIWEF";
    return (prio >= 0 && prio < 8) ? letters[prio] : '?';
}
}  // namespace

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap)
{
    char stackBuf[1024];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(stackBuf, sizeof(stackBuf), fmt ? fmt : "", copy);
    va_end(copy);
    std::string text;
    if (n < 0) {
        text = "(bad format)";
    } else if (static_cast<size_t>(n) < sizeof(stackBuf)) {
        text.assign(stackBuf, static_cast<size_t>(n));
    } else {
        text.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&text[0], text.size(), fmt, ap);
        text.resize(static_cast<size_t>(n));
    }
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    LogSink& sink = Sink();
    std::lock_guard<std::mutex> lock(sink.mutex);
    if (prio >= sink.stderrLevel) {
        fprintf(stderr, "%c/%s: %s\n", PrioLetter(prio), tag ? tag : "", text.c_str());
    }
    sink.lines.push_back({prio, tag ? tag : "", text});
    if (sink.lines.size() > 200000) {  // a bound for long runs; tests clear far earlier
        sink.lines.erase(sink.lines.begin(), sink.lines.begin() + 100000);
    }
    return static_cast<int>(text.size());
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return n;
}

void OrvaneLogCaptureClear()
{
    LogSink& sink = Sink();
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.lines.clear();
}

std::vector<CapturedLogLine> OrvaneLogCaptureLines()
{
    LogSink& sink = Sink();
    std::lock_guard<std::mutex> lock(sink.mutex);
    return sink.lines;
}

void OrvaneLogSetStderrLevel(int prio)
{
    LogSink& sink = Sink();
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.stderrLevel = prio;
}
