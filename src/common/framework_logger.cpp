/*
 * Filters messages by a level mask and passes the rest to a single shared printer. LogD to LogE
 * enter Emit, which checks the mask without a lock, then takes the mutex, installs an Android
 * printer if there is none, and calls print. Stream printers build the whole line in WriteLine
 * through FormatLogMessage, while the Android printer hands format and arguments on unformatted.
 * The init calls and DeinitLog keep a count in LoggerState, which owns the printer. As printing
 * happens under the mutex, a printer must not call the Log functions or the init calls itself.
 */
#include "common/framework_logger.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <streambuf>

#include "android/android_platform.h"
#include "common/log.h"
#include "common/securec.h"

namespace ZKC {

const std::string g_logTagPrefix = "ZKCompute.";
// Maps mask bits to Android priorities. AndroidPrint looks levels up with find, so a value outside
// the four, such as a combined mask, gets priority 0.
const std::unordered_map<int, int> g_logLevelMap = [] {
    std::unordered_map<int, int> map;
    map.max_load_factor(1.0f);
    map = {{kLogLevelDebug, LOG_PRIO_DEBUG},
           {kLogLevelInfo, LOG_PRIO_INFO},
           {kLogLevelWarn, LOG_PRIO_WARN},
           {kLogLevelError, LOG_PRIO_ERROR}};
    return map;
}();

namespace {

constexpr size_t kFirstMessageBytes = 1024;

struct LoggerState {
    std::atomic<int> levelMask{kLogLevelAll};
    ILogPrinter* printer = nullptr;
    std::mutex mutex;
    int initCount = 0;

    // Runs at process exit for the static instance; deleting the printer here is what closes a log
    // file nobody de-initialised.
    ~LoggerState()
    {
        std::lock_guard<std::mutex> lock(mutex);
        delete printer;
        printer = nullptr;
        initCount = 0;
    }
};

LoggerState& State()
{
    static LoggerState state;
    return state;
}

const char* OrEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

int ThreadId()
{
    return static_cast<int>(syscall(SYS_gettid));
}

void WriteLine(std::ostream* stream, ILogPrinter* printer, const char* levelTag, const char* tag,
               const std::string& format, va_list args)
{
    // A stream that once failed, for example after a short write, stays failed, so the remaining
    // messages are dropped here before any formatting is done.
    if (stream == nullptr || stream->bad() || stream->fail()) {
        return;
    }
    // prefix is virtual: through TimingLogPrinter it yields the time stamp, otherwise an empty
    // string.
    const std::string prefix = printer->prefix();
    // Both ids are right-aligned in six columns. setw lasts for one item only and so is repeated:
    // pid 412 is written as three blanks and 412.
    const int pid = static_cast<int>(getpid());
    const int tid = ThreadId();
    const std::string message = FormatLogMessage(format, args);
    *stream << prefix << std::setw(6) << pid << ' ' << std::setw(6) << tid << ' ' << levelTag << g_logTagPrefix << tag
            << ": " << message << '\n';
    // For a file this reaches FileBuf::sync and fflush, so a finished line does not linger in the
    // stdio buffer if the process dies.
    stream->flush();
}

void AndroidPrint(int level, const char* tag, const char* format, va_list args)
{
    auto found = g_logLevelMap.find(level);
    const int priority = found != g_logLevelMap.end() ? found->second : 0;
    const std::string logTag = g_logTagPrefix + OrEmpty(tag);
    __android_log_vprint(priority, logTag.c_str(), OrEmpty(format), args);
}

// Installs an init call's printer when it is the first one.
void InitWith(ILogPrinter* fresh)
{
    LoggerState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The count rises even when fresh is null. The printer then stays null, and the first message
    // that passes the mask makes Emit install an Android printer.
    if (state.initCount++ == 0) {
        if (fresh != nullptr) {
            delete state.printer;
            state.printer = fresh;
        }
        return;
    }
    // Ownership of fresh came with the call, so a printer that is not installed must be deleted
    // here.
    delete fresh;
}

// Level tags, as text and as string.
const char* LevelTag(int level)
{
    switch (level) {
        case kLogLevelDebug:
            return "D ";
        case kLogLevelInfo:
            return "I ";
        case kLogLevelWarn:
            return "W ";
        default:
            return "E ";
    }
}

template <typename Text>
void Emit(int level, const Text& tag, const Text& format, va_list args)
{
    LoggerState& state = State();
    // With mask 12 (warn and error) an info message gives 12 & 2 = 0 and is dropped, while a
    // warning gives 4 and passes. Mask 0 silences everything.
    if ((state.levelMask.load(std::memory_order_relaxed) & level) == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.printer == nullptr) {
        state.printer = MakeAndroidSystemLogPrinter();
        if (state.printer == nullptr) {
            return;
        }
        // Counts as an init. If a message is logged before InitFileLog, the Android printer stays:
        // the file init only raises the count to 2 and its printer is discarded.
        state.initCount = 1;
    }
    // Text is const char* or std::string and so selects the matching print overload; the level tag
    // is converted to the same type.
    state.printer->print(level, Text(LevelTag(level)), tag, format, args);
}

}  // namespace

// ---- file stream ----

// An output buffer over a FILE* opened with "wbe".
class FileLogPrinter::FileBuf : public std::streambuf {
public:
    explicit FileBuf(const std::string& path) : file_(fopen(path.c_str(), "wbe")) {}
    ~FileBuf() override
    {
        if (file_ != nullptr) {
            fclose(file_);
        }
    }
    bool IsOpen() const { return file_ != nullptr; }

protected:
    // No put area is ever set, so each single character arrives here. An eof argument carries no
    // character and is answered with success.
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        return fputc(c, file_) == EOF ? traits_type::eof() : c;
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        // A count below the one asked for makes the ostream mark itself failed, which stops later
        // lines in WriteLine.
        return static_cast<std::streamsize>(fwrite(text, 1, static_cast<size_t>(count), file_));
    }
    int sync() override { return fflush(file_) == 0 ? 0 : -1; }

private:
    FILE* file_;
};

// The base only stores the address of file_, which is not constructed yet at that point. buffer_
// is declared before file_ and must stay so, because file_ is built from it. A null buffer sets
// badbit on the stream, so an unopened file mutes the printer.
FileLogPrinter::FileLogPrinter(const std::string& path)
    : OStreamLogPrinter(&file_), buffer_(new FileBuf(path)), file_(buffer_->IsOpen() ? buffer_ : nullptr)
{
}

FileLogPrinter::~FileLogPrinter()
{
    // file_ is destroyed after this body, so it is detached first and never points at the deleted
    // buffer.
    file_.rdbuf(nullptr);
    delete buffer_;
}

// ---- printers ----

void OStreamLogPrinter::print(int, const char* levelTag, const char* tag, const char* format, va_list args)
{
    WriteLine(stream_, this, OrEmpty(levelTag), OrEmpty(tag), OrEmpty(format), args);
}

void OStreamLogPrinter::print(int, const std::string& levelTag, const std::string& tag, const std::string& format,
                              va_list args)
{
    WriteLine(stream_, this, levelTag.c_str(), tag.c_str(), format, args);
}

ConsoleLogPrinter::ConsoleLogPrinter() : OStreamLogPrinter(&std::cout) {}

// The level tag is ignored because the priority carries the level. prefix is not used either, so
// the time stamp of the timing variant does not appear in these lines.
void AndroidSystemLogPrinter::print(int level, const char*, const char* tag, const char* format, va_list args)
{
    AndroidPrint(level, tag, format, args);
}

void AndroidSystemLogPrinter::print(int level, const std::string&, const std::string& tag, const std::string& format,
                                    va_list args)
{
    AndroidPrint(level, tag.c_str(), format.c_str(), args);
}

template <typename Printer>
std::string TimingLogPrinter<Printer>::prefix()
{
    return GetTimeStamp() + " ";
}

// prefix is defined in this source only, and the header declares these instantiations extern. A
// timing variant of another printer needs a line in both places.
template class TimingLogPrinter<ConsoleLogPrinter>;
template class TimingLogPrinter<FileLogPrinter>;
template class TimingLogPrinter<AndroidSystemLogPrinter>;

ILogPrinter* MakeConsoleLogPrinter()
{
    return new (std::nothrow) TimingLogPrinter<ConsoleLogPrinter>();
}

ILogPrinter* MakeFileLogPrinter(const std::string& path)
{
    return new (std::nothrow) TimingLogPrinter<FileLogPrinter>(path);
}

ILogPrinter* MakeAndroidSystemLogPrinter()
{
    return new (std::nothrow) TimingLogPrinter<AndroidSystemLogPrinter>();
}

// ---- logger ----

void InitLog()
{
    // Makes the static logger state exist before the printer is built.
    State();
    InitWith(MakeAndroidSystemLogPrinter());
}

void InitFileLog(const std::string& path)
{
    State();
    InitWith(MakeFileLogPrinter(path));
}

void InitConsoleLog()
{
    State();
    InitWith(MakeConsoleLogPrinter());
}

// After two inits the first call only lowers the count to 1 and the second deletes the printer. A
// message logged after that installs a new Android printer with count 1.
void DeinitLog()
{
    LoggerState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The count stays at 0: an extra de-init must not swallow the next init.
    if (state.initCount <= 1) {
        delete state.printer;
        state.printer = nullptr;
        state.initCount = 0;
        return;
    }
    --state.initCount;
}

void SetLogLevel(int mask)
{
    // Relaxed order is enough because the mask guards no other data; a message on another thread
    // may still see the old mask for a moment.
    State().levelMask.store(mask, std::memory_order_relaxed);
}

// Generates the C-string and the std::string form of one level. Emit's template argument is
// spelled out so that each form reaches its own print overload.
#define ZKC_LOG_FORMS(Name, level)                                       \
    void Name(const char* tag, const char* format, ...)                  \
    {                                                                    \
        va_list args;                                                    \
        va_start(args, format);                                          \
        Emit<const char*>(level, tag, format, args);                     \
        va_end(args);                                                    \
    }                                                                    \
    void Name(const std::string& tag, const std::string& format, ...)    \
    {                                                                    \
        va_list args;                                                    \
        va_start(args, format);                                          \
        Emit<std::string>(level, tag, format, args);                     \
        va_end(args);                                                    \
    }

ZKC_LOG_FORMS(LogD, kLogLevelDebug)
ZKC_LOG_FORMS(LogI, kLogLevelInfo)
ZKC_LOG_FORMS(LogW, kLogLevelWarn)
ZKC_LOG_FORMS(LogE, kLogLevelError)

std::string FormatLogMessage(const std::string& format, va_list args)
{
    State();
    // A text that does not fit is cut (-1): try twice the room, up to the bound. A refused
    // format fails at every size and so ends at the bound too.
    for (size_t size = kFirstMessageBytes; size <= kMaxLogMessageBytes; size *= 2) {
        // Zero-filled and allocated without exceptions: when memory is short the message becomes
        // an empty string.
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]());
        if (buffer == nullptr) {
            return std::string();
        }
        va_list copy;
        // Formatting uses up a va_list, so each attempt works on its own copy. A text of 3000
        // characters fails at 1024 and 2048 bytes and fits at 4096.
        va_copy(copy, args);
        const int length = vsnprintf_s(buffer.get(), size, size - 1, format.c_str(), copy);
        va_end(copy);
        if (length >= 0) {
            return std::string(buffer.get(), static_cast<size_t>(length));
        }
    }
    // Uses the library log, not LogW of this logger: the stream printers get here with the
    // logger's mutex held, and taking it again would deadlock.
    LOGW("log message not formatted within %zu bytes, format: %s", kMaxLogMessageBytes, format.c_str());
    return std::string();
}

std::string GetTimeStamp()
{
    struct timeval now = {};
    gettimeofday(&now, nullptr);
    const time_t seconds = now.tv_sec;
    struct tm local = {};
    localtime_r(&seconds, &local);
    // Exactly the 19 characters of the date and time plus the terminator.
    char date[20] = {};
    strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &local);
    // Microseconds are cut to milliseconds, not rounded: 45678 gives 45 and is written as ".045".
    char millis[8] = {};
    (void)snprintf_s(millis, sizeof(millis), sizeof(millis) - 1, ".%03ld",
                     static_cast<long>((now.tv_usec % 1000000) / 1000));
    return std::string(date) + millis;
}

int GetLogInitCount()
{
    LoggerState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.initCount;
}

int GetLogLevel()
{
    return State().levelMask.load(std::memory_order_relaxed);
}

ILogPrinter* GetLogPrinter()
{
    LoggerState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The logger keeps ownership, and the lock covers only the read. The pointer must not be
    // deleted by the caller or used after the DeinitLog that removes the printer.
    return state.printer;
}

}  // namespace ZKC
