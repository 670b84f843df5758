/*
 * Formats printf-style log lines and delivers them to standard error, to an in-memory capture, or
 * to both. The two logging entry points meet in __android_log_vprint, which asks under the lock
 * whether the line is wanted, formats it unlocked, then locks again to deliver it. One LogSink
 * holds the level, the capture switch and the captured lines, and the control functions change
 * that same object under its mutex.
 */
#include "android/android_platform.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace {
struct LogSink {
    std::mutex mutex;
    int stderrLevel = 5;
    // Capture for tests: off until started; the newest lines within captureLimit bytes.
    bool capturing = false;
    size_t captureLimit = 0;
    // Must equal the sum of LineBytes over lines, so each change to lines updates it too.
    size_t captureBytes = 0;
    std::deque<CapturedLogLine> lines;
};

// Never destroyed: objects log from their destructors at exit.
LogSink& Sink()
{
    // The environment is read once, at the first use of the sink. A level that is not a number
    // becomes 0 through atoi.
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
    // Indexed by priority: 3 gives 'D', 6 gives 'E'.
    static const char letters[] = "??VDIWEF";
    return (prio >= 0 && prio < 8) ? letters[prio] : '?';
}

// What a captured line counts against the limit.
size_t LineBytes(const CapturedLogLine& line)
{
    // The record size is included so that empty lines also use up the limit.
    return sizeof(CapturedLogLine) + line.tag.size() + line.text.size();
}

// Under the sink's mutex.
void DropOldestOverLimit(LogSink& sink)
{
    // A single line larger than the limit is dropped as well, which leaves the capture empty.
    while (!sink.lines.empty() && sink.captureBytes > sink.captureLimit) {
        sink.captureBytes -= LineBytes(sink.lines.front());
        sink.lines.pop_front();
    }
}

std::string FormatLine(const char* fmt, va_list ap)
{
    char stackBuf[1024];
    va_list copy;
    // The first pass uses up the copy, so ap is still unread for a second pass.
    va_copy(copy, ap);
    int n = vsnprintf(stackBuf, sizeof(stackBuf), fmt ? fmt : "", copy);
    va_end(copy);
    std::string text;
    if (n < 0) {
        text = "(bad format)";
    } else if (static_cast<size_t>(n) < sizeof(stackBuf)) {
        text.assign(stackBuf, static_cast<size_t>(n));
    } else {
        // A result of 1023 characters fits the stack buffer, 1024 does not. The extra byte holds
        // the terminator and is cut off afterwards.
        text.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&text[0], text.size(), fmt, ap);
        text.resize(static_cast<size_t>(n));
    }
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}
}  // namespace

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap)
{
    LogSink& sink = Sink();
    {
        // A line nobody reads is not formatted.
        std::lock_guard<std::mutex> lock(sink.mutex);
        if (prio < sink.stderrLevel && !sink.capturing) {
            return 0;
        }
    }
    std::string text = FormatLine(fmt, ap);
    const int length = static_cast<int>(text.size());
    // The level and the capture switch may have changed during formatting, so both are tested
    // again.
    std::lock_guard<std::mutex> lock(sink.mutex);
    if (prio >= sink.stderrLevel) {
        fprintf(stderr, "%c/%s: %s\n", PrioLetter(prio), tag ? tag : "", text.c_str());
    }
    if (sink.capturing) {
        // This moves text away, so the length and the stderr output have to come first.
        sink.lines.push_back({prio, tag ? tag : "", std::move(text)});
        sink.captureBytes += LineBytes(sink.lines.back());
        DropOldestOverLimit(sink);
    }
    return length;
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return n;
}

void OrvaneLogCaptureStart(size_t maxBytes)
{
    LogSink& sink = Sink();
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.capturing = true;
    sink.captureLimit = maxBytes;
    // A restart keeps the lines already captured, but a smaller limit trims them at once.
    DropOldestOverLimit(sink);
}

void OrvaneLogCaptureStop()
{
    LogSink& sink = Sink();
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.capturing = false;
    // Swapping with an empty deque also gives back its memory.
    std::deque<CapturedLogLine>().swap(sink.lines);
    sink.captureBytes = 0;
}

bool OrvaneLogCapturing()
{
    LogSink& sink = Sink();
    std::lock_guard<std::mutex> lock(sink.mutex);
    return sink.capturing;
}

void OrvaneLogCaptureClear()
{
    LogSink& sink = Sink();
    std::lock_guard<std::mutex> lock(sink.mutex);
    std::deque<CapturedLogLine>().swap(sink.lines);
    sink.captureBytes = 0;
}

std::vector<CapturedLogLine> OrvaneLogCaptureLines()
{
    LogSink& sink = Sink();
    std::lock_guard<std::mutex> lock(sink.mutex);
    return std::vector<CapturedLogLine>(sink.lines.begin(), sink.lines.end());
}

void OrvaneLogSetStderrLevel(int prio)
{
    LogSink& sink = Sink();
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.stderrLevel = prio;
}
