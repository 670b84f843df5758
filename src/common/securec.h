// Bounds-checked memory, string, formatting and scanning functions. Every one takes the
// destination's capacity (destMax, bytes) and returns a code; on most failures the destination
// is left emptied so that a half-written result is never taken for a good one. Nothing here
// logs or keeps state.
#pragma once
#include <cstdarg>
#include <cstddef>

// Return codes of the copies and fills.
constexpr int EOK = 0;
constexpr int SECUREC_EINVAL = 22;              // null destination; destination untouched
constexpr int SECUREC_ERANGE = 34;              // destMax 0 or above SECUREC_MAX; untouched
constexpr int SECUREC_EINVAL_AND_RESET = 150;   // null source; destination cleared
constexpr int SECUREC_ERANGE_AND_RESET = 162;   // does not fit; destination cleared
constexpr int SECUREC_EOVERLAP_AND_RESET = 182; // ranges overlap; destination cleared
constexpr size_t SECUREC_MAX = 0x7fffffff;

// "Cleared" means: all destMax bytes zero for the memory functions (memset_s fills them with
// the value instead), a terminator at dest[0] for the string functions.
int memcpy_s(void* dest, size_t destMax, const void* src, size_t count);
int memmove_s(void* dest, size_t destMax, const void* src, size_t count);
int memset_s(void* dest, size_t destMax, int value, size_t count);
int strcpy_s(char* dest, size_t destMax, const char* src);
int strncpy_s(char* dest, size_t destMax, const char* src, size_t count);

// Twins kept with the family. The small forms move short counts inline; the trusted forms
// accept a destMax above SECUREC_MAX on their fast path. The check forms copy nothing: they
// return the code the copy would give for its arguments and size (no overlap test).
int memcpy_s_small(void* dest, size_t destMax, const void* src, size_t count);
int memcpy_s_small_trusted(void* dest, size_t destMax, const void* src, size_t count);
int memset_s_small(void* dest, size_t destMax, int value, size_t count);
int memset_s_small_trusted(void* dest, size_t destMax, int value, size_t count);
int strcpy_s_check(char* dest, size_t destMax, const char* src);
int strncpy_s_check(char* dest, size_t destMax, const char* src, size_t count);

// The family's version text; stores the version number (1288) when verNumber is not null.
const char* securec_version(unsigned short* verNumber);

// Formatted output: the length written (without terminator), or -1. A format error (unknown
// directive, %n, positional arguments, trailing %) or text that does not fit empties dest.
int sprintf_s(char* dest, size_t destMax, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vsprintf_s(char* dest, size_t destMax, const char* format, va_list argList);
// At most count characters: when count < destMax a longer text is cut to count characters and
// -1 returned; otherwise as sprintf_s.
int snprintf_s(char* dest, size_t destMax, size_t count, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int vsnprintf_s(char* dest, size_t destMax, size_t count, const char* format, va_list argList);
// Truncating forms: a text that does not fit is cut and destMax - 1 returned.
int snprintf_clip_s(char* dest, size_t destMax, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf_clip_s(char* dest, size_t destMax, const char* format, va_list argList);

// The formatter behind them (room >= 1): the length; -1 on a format error (dest emptied);
// -2 when the text did not fit (dest holds the first room - 1 characters and a terminator).
constexpr int FORMAT_OUTPUT_ERROR = -1;
constexpr int FORMAT_OUTPUT_TRUNCATED = -2;
int format_output(char* dest, int room, const char* format, va_list argList);

// Scanning: the number of fields assigned, or -1. Every c, s and [ conversion takes the size of
// its destination (unsigned int, in characters) after the pointer.
int sscanf_s(const char* buffer, const char* format, ...);
int vsscanf_s(const char* buffer, const char* format, va_list argList);
