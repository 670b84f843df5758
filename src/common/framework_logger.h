// The compute framework's own logger: a process-wide level mask and one current printer, which
// writes each message to the Android log, to standard output or to a file (the last two with a
// time stamp, process and thread ids). The library's own lines go through log.h instead.
//
// Printer installation, removal and every print run under the logger's mutex; the level mask is
// read and written without it.
#pragma once
#include <cstdarg>
#include <ostream>
#include <string>
#include <unordered_map>

namespace ZKC {

// Levels: bits of the level mask.
constexpr int kLogLevelDebug = 1;
constexpr int kLogLevelInfo = 2;
constexpr int kLogLevelWarn = 4;
constexpr int kLogLevelError = 8;
constexpr int kLogLevelAll = 15;

// "ZKCompute." and level -> Android priority (the four levels only).
extern const std::string g_logTagPrefix;
extern const std::unordered_map<int, int> g_logLevelMap;

// The longest message FormatLogMessage builds (terminator included).
constexpr size_t kMaxLogMessageBytes = 1u << 20;

class ILogPrinter {
public:
    virtual ~ILogPrinter() = default;
    virtual void print(int level, const char* levelTag, const char* tag, const char* format, va_list args) = 0;
    virtual void print(int level, const std::string& levelTag, const std::string& tag, const std::string& format,
                       va_list args) = 0;
    // Text written before each line.
    virtual std::string prefix() = 0;
};

class ITimingLogPrinter : public ILogPrinter {};

// Writes "prefix pid tid levelTag ZKCompute.tag: message\n" to its stream and flushes; nothing
// while the stream is bad or failed.
class OStreamLogPrinter : public ITimingLogPrinter {
public:
    explicit OStreamLogPrinter(std::ostream* stream) : stream_(stream) {}
    void print(int level, const char* levelTag, const char* tag, const char* format, va_list args) override;
    void print(int level, const std::string& levelTag, const std::string& tag, const std::string& format,
               va_list args) override;
    std::string prefix() override { return std::string(); }

protected:
    std::ostream* stream_;
};

class ConsoleLogPrinter : public OStreamLogPrinter {
public:
    ConsoleLogPrinter();
};

// Owns the file at path, opened for writing with "wbe" (truncated, binary, closed on exec). A
// file that cannot be opened leaves the stream failed: the printer writes nothing.
class FileLogPrinter : public OStreamLogPrinter {
public:
    explicit FileLogPrinter(const std::string& path);
    ~FileLogPrinter() override;
    FileLogPrinter(const FileLogPrinter&) = delete;
    FileLogPrinter& operator=(const FileLogPrinter&) = delete;

private:
    class FileBuf;
    FileBuf* buffer_;
    std::ostream file_;
};

// Hands the format and arguments to __android_log_vprint under "ZKCompute." + tag.
class AndroidSystemLogPrinter : public ITimingLogPrinter {
public:
    void print(int level, const char* levelTag, const char* tag, const char* format, va_list args) override;
    void print(int level, const std::string& levelTag, const std::string& tag, const std::string& format,
               va_list args) override;
    std::string prefix() override { return std::string(); }
};

// A printer whose prefix is the time stamp and one blank.
template <typename Printer>
class TimingLogPrinter : public Printer {
public:
    using Printer::Printer;
    std::string prefix() override;
};

extern template class TimingLogPrinter<ConsoleLogPrinter>;
extern template class TimingLogPrinter<FileLogPrinter>;
extern template class TimingLogPrinter<AndroidSystemLogPrinter>;

// New printers (null when memory is short).
ILogPrinter* MakeConsoleLogPrinter();
ILogPrinter* MakeFileLogPrinter(const std::string& path);
ILogPrinter* MakeAndroidSystemLogPrinter();

// Counted: the first init (count 0 before) installs its printer, later ones only count.
void InitLog();  // Android log
void InitFileLog(const std::string& path);
void InitConsoleLog();
// One init less; the printer goes when the count falls from 1 (or below).
void DeinitLog();
void SetLogLevel(int mask);

// A message whose level is in the mask goes to the current printer; without one, an Android-log
// printer is installed first (count 1).
void LogD(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogI(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogW(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogE(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogD(const std::string& tag, const std::string& format, ...);
void LogI(const std::string& tag, const std::string& format, ...);
void LogW(const std::string& tag, const std::string& format, ...);
void LogE(const std::string& tag, const std::string& format, ...);

// The formatted message, whatever its length. A format the formatter refuses, or a text above
// kMaxLogMessageBytes, gives an empty string and a warning in the library log.
std::string FormatLogMessage(const std::string& format, va_list args);
// Local time "YYYY-mm-dd HH:MM:SS.mmm".
std::string GetTimeStamp();

// Logger state (tests and tools).
int GetLogInitCount();
int GetLogLevel();
ILogPrinter* GetLogPrinter();  // the current printer, or null

}  // namespace ZKC
