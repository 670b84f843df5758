// Bounded formatted output: directives against the platform print, the truncation rules and the
// formats that are refused. Formats the compiler does not know go through the v forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/securec.h"

namespace {

// Checks the bounded print functions in two ways: by running the same format and value through the
// platform's vsnprintf, and by comparing with fixed texts where the two differ or the case is one
// of truncation or refusal. Small variadic wrappers build the va_list that the v forms need, so
// formats held in variables can be used. AgainstPlatform drives the large sweeps, while
// ExpectPrints and ExpectPrintCases serve the fixed tables. Buffers are often filled beforehand,
// because whether a failing call empties the destination or leaves it alone is part of what is
// tested.
int Ours(char* dest, size_t destMax, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsprintf_s(dest, destMax, format, args);
    va_end(args);
    return n;
}

// Takes two limits: destMax is the size of the buffer, count the most characters wanted. They fail
// differently, as the truncation cases show, so they are passed separately.
int OursN(char* dest, size_t destMax, size_t count, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsnprintf_s(dest, destMax, count, format, args);
    va_end(args);
    return n;
}

// Used for the refused %n format; the other clip cases call snprintf_clip_s directly.
int OursClip(char* dest, size_t destMax, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsnprintf_clip_s(dest, destMax, format, args);
    va_end(args);
    return n;
}

// Reaches the formatter beneath the -1 convention: its result tells FORMAT_OUTPUT_TRUNCATED from
// FORMAT_OUTPUT_ERROR, where vsprintf_s answers -1 to both.
int Formatter(char* dest, int room, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = format_output(dest, room, format, args);
    va_end(args);
    return n;
}

// The reference. vsnprintf returns the length the whole text would need, so its result is
// comparable with ours only while the text fits the buffer.
int Platform(char* dest, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsnprintf(dest, size, format, args);
    va_end(args);
    return n;
}

// Compares one directive and argument with the platform print; counts and reports mismatches.
class AgainstPlatform {
public:
    // The values go straight into a variadic call, so the caller must cast each one to the type
    // its directive reads. Taking them by value also lets string literals decay to pointers.
    template <typename... T>
    void Check(const std::string& format, T... value)
    {
        // The float sweep needs this much room: 1e4000L under %.120Lf has 4001 digits, a point and
        // 120 decimals, 4122 characters before any sign.
        char ours[8192];
        char platform[8192];
        // With the buffer full of z, a missing terminator shows up as a mismatch instead of being
        // hidden by a zero byte that happened to be there.
        memset(ours, 'z', sizeof(ours));
        int n = Ours(ours, sizeof(ours), format.c_str(), value...);
        int m = Platform(platform, sizeof(platform), format.c_str(), value...);
        ++checked_;
        if (n != m || strcmp(ours, platform) != 0) {
            // One reported mismatch already fails the test. The cap keeps a fault that hits a
            // whole flag or size from printing thousands of messages.
            if (++mismatches_ <= 20) {
                ADD_FAILURE() << "format \"" << format << "\": ours " << n << " [" << ours << "] platform " << m
                              << " [" << platform << "]";
            }
        }
    }
    int Checked() const { return checked_; }

private:
    // Lets a test assert that its nested loops really ran, since a sweep over nothing would pass
    // silently.
    int checked_ = 0;
    int mismatches_ = 0;
};

// Prints through vsprintf_s into a fresh buffer; expects the text, and its length as the result.
template <typename... T>
void ExpectPrints(const char* expect, const char* format, T... args)
{
    char buf[1024];
    EXPECT_EQ(Ours(buf, sizeof(buf), format, args...), static_cast<int>(strlen(expect))) << format;
    EXPECT_STREQ(buf, expect) << format;
}

// One call of a print into a buffer that held other text: its result and the text left.
struct PrintCase {
    // Appears in the failure message, as the lambda beside it cannot be printed.
    const char* name;
    std::function<int(char*)> print;
    int result;
    const char* text;
};

// The lambdas receive only a pointer to a 16-byte buffer, so a case must not pass a larger size
// unless the call refuses it or the text is short. The before text must fit as well; it is what
// tells an emptied buffer from an untouched one.
template <size_t N>
void ExpectPrintCases(const PrintCase (&cases)[N], const char* before)
{
    for (const PrintCase& c : cases) {
        char buf[16];
        strcpy(buf, before);
        EXPECT_EQ(c.print(buf), c.result) << c.name;
        EXPECT_STREQ(buf, c.text) << c.name;
    }
}

// Conflicting flags are combined on purpose, such as - with 0 and + with a space, so that
// precedence between them is compared too.
const char* const kIntFlags[] = {"", "-", "+", " ", "#", "0", "-0", "+0", " 0", "#0", "+ ", "-#", "+-0#"};
const char* const kIntWidths[] = {"", "1", "6", "23"};
const char* const kIntPrecisions[] = {"", ".", ".0", ".1", ".4", ".25"};
const char* const kIntTypes[] = {"d", "i", "u", "o", "x", "X"};
// The values sit at the edges of the argument sizes: 65537 becomes 1 when cut to a short, and
// 4294967295 becomes -1 when cut to an int.
const int64_t kIntValues[] = {0,          1,          -1,         8,         42,        -42,
                              255,        65537,      -65536,     INT32_MAX, INT32_MIN, 4294967295LL,
                              INT64_MAX,  INT64_MIN,  1000000007, -123456789012345LL};

TEST(SecurecFormatTest, IntegerDirectivesMatchThePlatformPrint)
{
    AgainstPlatform check;
    for (const char* flags : kIntFlags) {
        for (const char* width : kIntWidths) {
            for (const char* precision : kIntPrecisions) {
                for (const char* type : kIntTypes) {
                    std::string head = std::string("<%") + flags + width + precision;
                    for (int64_t v : kIntValues) {
                        int i = static_cast<int>(v);
                        check.Check(head + type + ">", i);
                        check.Check(head + "hh" + type + ">", i);
                        check.Check(head + "h" + type + ">", i);
                        check.Check(head + "l" + type + ">", static_cast<long>(v));
                        check.Check(head + "ll" + type + ">", static_cast<long long>(v));
                        check.Check(head + "j" + type + ">", static_cast<intmax_t>(v));
                        check.Check(head + "z" + type + ">", static_cast<ssize_t>(v));
                        check.Check(head + "t" + type + ">", static_cast<ptrdiff_t>(v));
                    }
                }
            }
        }
    }
    // The full product is 13 flags, 4 widths, 6 precisions, 6 types, 16 values and 8 sizes, 239616
    // checks, so the floor leaves room for trimming a list.
    EXPECT_GT(check.Checked(), 100000);
}

TEST(SecurecFormatTest, FloatDirectivesMatchThePlatformPrint)
{
    const char* const flags[] = {"", "-", "+", " ", "#", "0", "-0", "+0#"};
    const char* const widths[] = {"", "3", "14", "40"};
    const char* const precisions[] = {"", ".", ".0", ".3", ".17", ".120"};
    const char* const types[] = {"e", "E", "f", "F", "g", "G"};
    // 999999.5 rounds up to a seventh digit under %g at its default precision, which moves it to
    // exponent form; 5e-324 is the smallest subnormal double.
    const double values[] = {0.0,    -0.0,     1.5,    -2.25,   0.1,
                             1e-300, 1e300,    123456.789,      std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), std::nan(""), 5e-324, 999999.5};
    // Where long double is wider than double, 1e4000L and 1e-4000L lie outside the range of
    // double, so a formatter that narrowed the value would print infinity or zero.
    const long double longValues[] = {0.0L, -3.75L, 1e4000L, 1e-4000L, 2.0L / 3.0L};
    AgainstPlatform check;
    for (const char* f : flags) {
        for (const char* w : widths) {
            for (const char* p : precisions) {
                for (const char* t : types) {
                    std::string head = std::string("[%") + f + w + p;
                    for (double v : values) {
                        check.Check(head + t + "]", v);
                    }
                    for (long double v : longValues) {
                        check.Check(head + "L" + t + "]", v);
                    }
                }
            }
        }
    }
    // Work buffers beyond the stack one: wide fields and long precisions.
    check.Check("%600.2f", 3.25);
    check.Check("%-700e", -1.0);
    check.Check("%.400f", 1.0 / 3.0);
    check.Check("%.300Lf", 1e300L);
    // 2.5 is an exact tie when no decimals are kept, so the way ties are rounded has to agree with
    // the platform, with and without the # that keeps the point.
    check.Check("%.0f|%.0e|%#.0f", 2.5, 2.5, 2.5);
    check.Check("%lf|%le|%lg", 0.25, 0.25, 0.25);
    EXPECT_GT(check.Checked(), 10000);
}

TEST(SecurecFormatTest, StringCharAndPointerDirectivesMatchThePlatformPrint)
{
    const char* const flags[] = {"", "-", "#", "+", " "};
    const char* const widths[] = {"", "2", "9"};
    const char* const precisions[] = {"", ".", ".0", ".3", ".12"};
    AgainstPlatform check;
    for (const char* f : flags) {
        for (const char* w : widths) {
            for (const char* p : precisions) {
                std::string head = std::string("'%") + f + w + p;
                check.Check(head + "s'", "hello");
                check.Check(head + "s'", "");
                // A precision has no defined meaning for c, so only the directives without one
                // have a platform result worth comparing.
                if (*p == '\0') {
                    check.Check(head + "c'", 'q');
                }
            }
            // The platform print also signs pointers; ours does not.
            if (*f != '+' && *f != ' ') {
                std::string head = std::string("'%") + f + w;
                // Any live address will do here, since both prints receive the same pointer and
                // only their texts are compared.
                check.Check(head + "p'", static_cast<void*>(&check));
                check.Check(head + "p'", static_cast<void*>(nullptr));
            }
        }
    }
    check.Check("%s", static_cast<const char*>(nullptr));
    check.Check("%-20p|", reinterpret_cast<void*>(0xabcdef));
}

struct IntCase {
    const char* format;
    int64_t value;
    const char* expect;
};

TEST(SecurecFormatTest, IntegerRules)
{
    // Fixes results that are easy to break: a precision cancels zero padding, so %06.3d of 42
    // gives three spaces and 042; a zero value under %.0d prints nothing; a minus is still
    // accepted after the width; and the N in %5Nd changes nothing.
    const IntCase cases[] = {
        {"%#x", 0, "0"},
        {"%#o", 8, "010"},
        {"%#o", 0, "0"},
        {"%.0d", 0, ""},
        {"%05d", -42, "-0042"},
        {"%-05d", 42, "42   "},
        {"%06.3d", 42, "   042"},
        {"%5-d", 42, "42   "},
        {"%hhd", 255, "-1"},
        {"%hhu", 257, "1"},
        {"%hu", 65537, "1"},
        {"%u", -1, "4294967295"},
        {"%d", INT32_MIN, "-2147483648"},
        {"%x", 0xDEADBEEF, "deadbeef"},
        {"%#X", 0xBEEF, "0XBEEF"},
        {"% d", 7, " 7"},
        {"%+d", 7, "+7"},
        {"%5Nd", 3, "    3"},
    };
    for (const IntCase& c : cases) {
        // 0xDEADBEEF does not fit a signed int and turns negative in the cast, but %x reads the
        // same 32 bits as unsigned and prints deadbeef.
        ExpectPrints(c.expect, c.format, static_cast<int>(c.value));
    }

    // These directives must read all 64 bits. The -1 under %Lu shows it: reading 32 bits would
    // give 4294967295.
    const IntCase wide[] = {
        {"%lld", INT64_MIN, "-9223372036854775808"},
        {"%I64d", -1234567890123LL, "-1234567890123"},
        {"%Id", 9000000000LL, "9000000000"},
        {"%I64x", 0x123456789abLL, "123456789ab"},
        {"%qd", 5000000000LL, "5000000000"},
        {"%Lu", -1, "18446744073709551615"},
    };
    for (const IntCase& c : wide) {
        ExpectPrints(c.expect, c.format, c.value);
    }

    ExpectPrints("-5", "%I32d", static_cast<int>(-5));
    ExpectPrints("4000000000", "%lI32u", static_cast<unsigned>(4000000000u));
    // An I that starts no size is text, and so is what follows it.
    ExpectPrints("<Ia>", "<%Ia>");
    ExpectPrints("I3d", "%I3d");

    // The precision is clamped to 512 digits.
    ExpectPrints((std::string(511, '0') + "7").c_str(), "%.600d", 7);
    char buf[1024];
    // A star precision meets the same clamp as a written one: 1000 is cut to 512 digits, and the
    // minus sign comes on top, which makes 513.
    EXPECT_EQ(Ours(buf, sizeof(buf), "%.*d", 1000, -7), 513);
    EXPECT_EQ(buf[0], '-');

    // Star width: a negative value left-justifies; a negative star precision is "not given".
    EXPECT_EQ(sprintf_s(buf, sizeof(buf), "%*d|", -5, 42), 6);
    EXPECT_STREQ(buf, "42   |");
    // The star precision of -1 has to count as absent. Taken as a real precision it would switch
    // off the 0 flag, and spaces would fill the width.
    ExpectPrints("00042|", "%0*.*d|", 5, -1, 42);
    EXPECT_EQ(sprintf_s(buf, sizeof(buf), "%%|%c%c", 'o', 'k'), 4);
    EXPECT_STREQ(buf, "%|ok");
}

TEST(SecurecFormatTest, NullsAndWideText)
{
    char buf[64];
    ExpectPrints("(null)|n", "%s|%hs", static_cast<const char*>(nullptr), "n");
    EXPECT_EQ(sprintf_s(buf, sizeof(buf), "%p", static_cast<void*>(nullptr)), 5);
    EXPECT_STREQ(buf, "(nil)");
    // The null text is padded with spaces even under the 0 flag, whereas a real address takes its
    // zeros between 0x and the digits: width 8 is two for the prefix, four zeros and two digits.
    ExpectPrints("  (nil)", "%07p", static_cast<void*>(nullptr));
    ExpectPrints("0x0000ab", "%08p", reinterpret_cast<void*>(0xab));
    EXPECT_EQ(sprintf_s(buf, sizeof(buf), "%p", reinterpret_cast<void*>(0x1f2e)), 6);
    EXPECT_STREQ(buf, "0x1f2e");
    // The 0 flag does not put zeros in front of text either; s and c are padded with spaces.
    ExpectPrints("   ab|    z", "%05s|%05c", "ab", 'z');

    // The h in %hS makes the argument narrow again, hence the plain literal. In %5.2ls the
    // precision first cuts wxyz to wx, then the width adds three spaces.
    ExpectPrints("abc|de|nw|   wx|", "%ls|%S|%hS|%5.2ls|", L"abc", L"de", "nw", L"wxyz");
    ExpectPrints("abcd", "%lc%C%wc%hC", static_cast<wint_t>(L'a'), static_cast<wint_t>(L'b'),
                 static_cast<wint_t>(L'c'), 'd');
    ExpectPrints("(null)", "%ls", static_cast<const wchar_t*>(nullptr));
    // A wide character without a multibyte form (the C locale has none above 0x7f).
    strcpy(buf, "old");
    // The failure comes after x and a have been accepted, yet the whole destination is emptied, so
    // the caller never sees half a text.
    EXPECT_EQ(Ours(buf, sizeof(buf), "x%lsy", L"a\u00e9"), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(Formatter(buf, sizeof(buf), "%lc", static_cast<wint_t>(0x20ac)), FORMAT_OUTPUT_ERROR);
}

TEST(SecurecFormatTest, FloatDirectiveEdges)
{
    char buf[128];
    char platform[128];
    EXPECT_EQ(sprintf_s(buf, sizeof(buf), "%.2f", 3.14159), 4);
    snprintf(platform, sizeof(platform), "%.2f", 3.14159);
    EXPECT_STREQ(buf, platform);
    // Star width and precision reach the platform print with the value.
    EXPECT_EQ(sprintf_s(buf, sizeof(buf), "[%*.*f]", -9, 3, 2.5), 11);
    // The width of -9 means nine columns, left-justified: 2.500 takes five and four spaces follow,
    // which with the two brackets makes 11.
    EXPECT_STREQ(buf, "[2.500    ]");
    // Size letters the platform reads differently are not handed to it: ll and h take a double.
    ExpectPrints("1.500000|2.500000|3.500000|4.500000", "%llf|%hf|%I64f|%wf", 1.5, 2.5, 3.5, 4.5);
    // A precision beyond the limit prints nothing; the value is still taken.
    ExpectPrints("<|7>", "<%.214748012f|%d>", 1.0, 7);
    // The skipped value must be taken at its own size: had the L form consumed only a double, %d
    // would not find the 8.
    ExpectPrints("<|8>", "<%.214743389Lf|%d>", 1.0L, 8);
}

TEST(SecurecFormatTest, RefusedFormatsEmptyTheDestination)
{
    // Covers %n, positional arguments, hexadecimal floats, an unknown letter, formats that end
    // inside a directive, repeated or misplaced parts, and widths and precisions just above the
    // written limit.
    const char* const formats[] = {"ab%n",  "%1$d",   "abc%",  "%a",    "%A",    "%5",       "%.3",
                                   "%l",    "%-",     "%k",    "%5.3.2d", "%.-3d", "%*.*.*d", "%5*d",
                                   "%hh5d", "%214748370d", "%.214748370d"};
    int dummy = 0;
    // All three entry points must empty the buffer on refusal, even when plain text came first:
    // ab%n leaves nothing, not ab. Only the result differs, since format_output has its own error
    // code.
    const struct {
        const char* name;
        std::function<int(char*, const char*)> print;
        int refused;
    } fronts[] = {
        {"vsprintf_s", [&dummy](char* b, const char* f) { return Ours(b, 32, f, 1, 2, &dummy); }, -1},
        {"format_output", [&dummy](char* b, const char* f) { return Formatter(b, 32, f, 1, 2, &dummy); },
         FORMAT_OUTPUT_ERROR},
        {"vsnprintf_s", [&dummy](char* b, const char* f) { return OursN(b, 32, 4, f, 1, 2, &dummy); }, -1},
    };
    for (const char* f : formats) {
        for (const auto& front : fronts) {
            char buf[32];
            strcpy(buf, "previous");
            EXPECT_EQ(front.print(buf, f), front.refused) << front.name << " " << f;
            EXPECT_STREQ(buf, "") << front.name << " " << f;
        }
    }
    // The width and precision limits: at the limit the field is merely too wide.
    char buf[32];
    EXPECT_EQ(Formatter(buf, sizeof(buf), "%214748369d", 1), FORMAT_OUTPUT_TRUNCATED);
    // For a negative star width the limit is on the magnitude and lies slightly below the written
    // one: 214748360 is accepted and 214748361 refused, while digits in the format may go up to
    // 214748369.
    EXPECT_EQ(Formatter(buf, sizeof(buf), "%*d", -214748361, 1), FORMAT_OUTPUT_ERROR);
    EXPECT_EQ(Formatter(buf, sizeof(buf), "%*d", -214748360, 1), FORMAT_OUTPUT_TRUNCATED);
    EXPECT_EQ(Formatter(buf, sizeof(buf), "%.*d", 214748361, 1), FORMAT_OUTPUT_ERROR);
    // The accepted precision is still clamped to 512 digits, which cannot fit into 32 bytes, so
    // the result is truncation and not an error.
    EXPECT_EQ(Formatter(buf, sizeof(buf), "%.*d", 214748360, 1), FORMAT_OUTPUT_TRUNCATED);
    // Here a positive star width far above those magnitudes ends as truncation, not as a refusal.
    EXPECT_EQ(Formatter(buf, sizeof(buf), "%*f", std::numeric_limits<int>::max(), 1.0), FORMAT_OUTPUT_TRUNCATED);
}

TEST(SecurecFormatTest, TruncationRules)
{
    // The two limits of snprintf_s leave different text behind. Cut by count, the first characters
    // stay: count 3 turns 12345 into 123 with result -1. When the text outgrows destMax instead,
    // the buffer is emptied: ten characters need eleven bytes, so with both limits at 10 nothing
    // remains. The clip form keeps what fits and returns its length, 3 for a 4-byte buffer.
    const PrintCase cases[] = {
        {"sprintf_s fits", [](char* b) { return sprintf_s(b, 6, "%d", 12345); }, 5, "12345"},
        {"sprintf_s too long", [](char* b) { return sprintf_s(b, 6, "%d", 123456); }, -1, ""},
        {"snprintf_s cut at count", [](char* b) { return snprintf_s(b, 10, 3, "%d", 12345); }, -1, "123"},
        {"snprintf_s at count", [](char* b) { return snprintf_s(b, 10, 5, "%d", 12345); }, 5, "12345"},
        {"snprintf_s beyond destMax", [](char* b) { return snprintf_s(b, 10, 10, "%s", "0123456789"); }, -1, ""},
        {"snprintf_s fills destMax", [](char* b) { return snprintf_s(b, 10, 10, "%s", "012345678"); }, 9,
         "012345678"},
        {"snprintf_s count 0", [](char* b) { return snprintf_s(b, 10, 0, "%s", "x"); }, -1, ""},
        {"snprintf_s count 0, no text", [](char* b) { return snprintf_s(b, 10, 0, "%s", ""); }, 0, ""},
        {"snprintf_s cut padding", [](char* b) { return snprintf_s(b, 16, 7, "%10d", 5); }, -1, "       "},
        {"snprintf_s cut left padding", [](char* b) { return snprintf_s(b, 16, 4, "%-8s|", "ab"); }, -1, "ab  "},
        {"snprintf_clip_s cut", [](char* b) { return snprintf_clip_s(b, 4, "%s", "0123456789"); }, 3, "012"},
        {"snprintf_clip_s fits", [](char* b) { return snprintf_clip_s(b, 4, "%s", "012"); }, 3, "012"},
        {"snprintf_clip_s refused", [](char* b) { return OursClip(b, 4, "%n"); }, -1, ""},
        // The formatter: text exactly the room long leaves no place for the terminator.
        {"format_output room full", [](char* b) { return Formatter(b, 4, "%s", "abcd"); }, FORMAT_OUTPUT_TRUNCATED,
         "abc"},
        {"format_output fits", [](char* b) { return Formatter(b, 4, "%s", "abc"); }, 3, "abc"},
        {"format_output no text", [](char* b) { return Formatter(b, 1, ""); }, 0, ""},
        {"format_output float cut", [](char* b) { return Formatter(b, 6, "%.4f", 3.14159); }, FORMAT_OUTPUT_TRUNCATED,
         "3.141"},
    };
    ExpectPrintCases(cases, "old");

    // Writing stops at the room: nothing beyond it is touched.
    char guard[12];
    memset(guard, '#', sizeof(guard));
    // A room of 5 takes x, three spaces and the terminator. The %d that follows a full buffer must
    // not write either, so the seven # after it survive.
    EXPECT_EQ(Formatter(guard, 5, "%-30s%d", "x", 1), FORMAT_OUTPUT_TRUNCATED);
    EXPECT_EQ(std::string(guard, sizeof(guard)), std::string("x   \0#######", 12));
}

TEST(SecurecFormatTest, WrapperArgumentChecks)
{
    // The text left depends on whether the destination can be used. With destMax 0 or too large
    // nothing is written and keep stays; with a good destination but a null format or too large a
    // count it is emptied. In the null destination cases the buffer is not passed at all, so the
    // result is what matters.
    const PrintCase cases[] = {
        {"vsprintf_s destMax 0", [](char* b) { return Ours(b, 0, "x"); }, -1, "keep"},
        {"vsprintf_s destMax too large", [](char* b) { return Ours(b, 0x80000000u, "x"); }, -1, "keep"},
        {"vsprintf_s no dest", [](char*) { return Ours(nullptr, 8, "x"); }, -1, "keep"},
        {"vsprintf_s no format", [](char* b) { return Ours(b, 8, nullptr); }, -1, ""},
        {"vsnprintf_s count too large", [](char* b) { return OursN(b, 8, 0x7fffffff, "x"); }, -1, ""},
        {"vsnprintf_s largest count", [](char* b) { return OursN(b, 8, 0x7ffffffe, "x"); }, 1, "x"},
        {"vsnprintf_s no format", [](char* b) { return OursN(b, 8, 3, nullptr); }, -1, ""},
        {"vsnprintf_s destMax 0", [](char* b) { return OursN(b, 0, 3, "x"); }, -1, "keep"},
        {"vsnprintf_s no dest", [](char*) { return OursN(nullptr, 8, 3, "x"); }, -1, "keep"},
        {"snprintf_clip_s no dest", [](char*) { return snprintf_clip_s(nullptr, 8, "x"); }, -1, "keep"},
        {"snprintf_clip_s destMax 0", [](char* b) { return snprintf_clip_s(b, 0, "x"); }, -1, "keep"},
    };
    ExpectPrintCases(cases, "keep");
}

} // namespace
