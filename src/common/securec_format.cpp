// Bounded formatted output: one directive parser and writer behind sprintf_s and its kin.
// Only floating-point directives are handed to the platform's print.
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "common/securec.h"

namespace {

// States of the directive parser. RunFormat moves from one to the next for each character it steps
// to, and the state it lands on selects the work done. The first eight serve as columns of
// kNextState, so their order must match it. STAT_INVALID comes last and has no column, which holds
// because RunFormat returns as soon as it is reached.
enum FormatState : unsigned char {
    STAT_NORMAL,
    STAT_PERCENT,
    STAT_FLAG,
    STAT_WIDTH,
    STAT_DOT,
    STAT_PRECISION,
    STAT_SIZE,
    STAT_TYPE,
    STAT_INVALID,
};

// Rows of kNextState. CLASS_OTHER has to stay 0, since the class table starts out zeroed and only
// marks the characters that mean something in a directive.
enum CharClass : unsigned char {
    CLASS_OTHER,
    CLASS_PERCENT,
    CLASS_DOT,
    CLASS_STAR,
    CLASS_ZERO,
    CLASS_DIGIT,
    CLASS_FLAG,
    CLASS_SIZE,
    CLASS_TYPE,
    CLASS_COUNT,
};

// Next state by character class (rows) and current state (columns).
constexpr FormatState N = STAT_NORMAL;
constexpr FormatState P = STAT_PERCENT;
constexpr FormatState F = STAT_FLAG;
constexpr FormatState W = STAT_WIDTH;
constexpr FormatState D = STAT_DOT;
constexpr FormatState R = STAT_PRECISION;
constexpr FormatState S = STAT_SIZE;
constexpr FormatState T = STAT_TYPE;
constexpr FormatState X = STAT_INVALID;
// A cell of X makes the whole format an error. The zero digit has its own row because its meaning
// depends on place: in "%010d" the first 0 is a flag, the 1 opens the width and the second 0 is a
// digit, giving width 10.
constexpr FormatState kNextState[CLASS_COUNT][STAT_INVALID] = {
    //  normal percent flag width dot prec size type
    {N, X, X, X, X, X, X, N}, // other
    {P, N, X, X, X, X, X, P}, // percent
    {N, D, D, D, X, X, X, N}, // dot
    {N, W, W, X, R, X, X, N}, // star
    {N, F, F, W, R, R, X, N}, // zero
    {N, W, W, W, R, R, X, N}, // digit
    {N, F, F, F, X, X, X, N}, // flag
    {N, S, S, S, S, S, S, N}, // size
    {N, T, T, T, T, T, T, N}, // type
};

// Builds the table at compile time. Each character appears in one string only; a repeated one
// would take the class of the later mark.
constexpr std::array<unsigned char, 256> MakeClassTable()
{
    std::array<unsigned char, 256> table{};
    auto mark = [&table](const char* chars, CharClass cls) {
        for (; *chars != '\0'; ++chars) {
            // The cast keeps the index within 0 to 255 where char is signed.
            table[static_cast<unsigned char>(*chars)] = cls;
        }
    };
    mark("%", CLASS_PERCENT);
    mark(".", CLASS_DOT);
    mark("*", CLASS_STAR);
    mark("0", CLASS_ZERO);
    mark("123456789", CLASS_DIGIT);
    mark(" #+-", CLASS_FLAG);
    mark("ILNZhjlqtwz", CLASS_SIZE);
    // Letters left out here, such as n, stay CLASS_OTHER, and the table turns them into
    // STAT_INVALID when they follow a percent sign. A letter added here also needs a case in
    // Convert, or it is printed as an integer.
    mark("CEFGSXcdefgiopsux", CLASS_TYPE);
    return table;
}
constexpr std::array<unsigned char, 256> kCharClass = MakeClassTable();

// Bits gathered while a directive is parsed. FLAG_INT64 decides how wide an integer argument is
// read, and FLAG_LONG or FLAG_WIDE selects wide text for c and s.
enum FormatFlag : unsigned {
    FLAG_LEFT = 1u << 0,
    FLAG_SIGN = 1u << 1,
    FLAG_BLANK = 1u << 2,
    FLAG_ALTERNATE = 1u << 3,
    FLAG_ZERO = 1u << 4,
    FLAG_SHORT = 1u << 5,
    FLAG_CHAR = 1u << 6,
    FLAG_LONG = 1u << 7,
    FLAG_INT64 = 1u << 8,
    FLAG_LONG_DOUBLE = 1u << 9,
    FLAG_INTMAX = 1u << 10,
    FLAG_SIZE = 1u << 11,
    FLAG_PTRDIFF = 1u << 12,
    FLAG_WIDE = 1u << 13,
};

constexpr int kWidthDigitLimit = 21474836;      // a width above this takes no further digit
// Lowest negative star width accepted. The bound also keeps the negation in RunFormat from
// overflowing, which it would do for INT_MIN.
constexpr int kStarWidthMin = -214748360;
constexpr int kStarPrecisionMax = 214748360;
// Cap on the digits an integer's precision can ask for; it sizes the buffer in ConvertInteger.
constexpr int kIntPrecisionMax = 512;
constexpr int kFloatExtra = 351;
constexpr int kLongDoubleExtra = 4974;
// The precision limits keep the buffer size within an int: 214748011 + 351 and 214743388 + 4974
// both give 214748362.
constexpr int kFloatPrecisionMax = 214748011;
constexpr int kLongDoublePrecisionMax = 214743388;
constexpr int kFloatStackBuffer = 512;

const char kDigitsLower[] = "0123456789abcdefx";
const char kDigitsUpper[] = "0123456789ABCDEFX";
const char kNullString[] = "(null)";
const char kNullPointer[] = "(nil)";

// Anything but RUN_OK stops the run at once. After RUN_ERROR format_output empties the
// destination, while after RUN_TRUNCATED it keeps what was written and terminates it.
enum RunResult { RUN_OK, RUN_ERROR, RUN_TRUNCATED };

struct Directive {
    unsigned flags = 0;
    int width = 0;
    // -1 means no precision was given, which differs from 0: "%d" prints 0 as "0", but "%.0d"
    // prints nothing for it.
    int precision = -1;
    // Sign or 0x mark, kept apart from the digits so that zero padding can go between them. It has
    // no terminator; prefixLen tells how much of it counts.
    char prefix[2] = {0, 0};
    int prefixLen = 0;
};

// The destination being written; `left` counts the places still free, the terminator's included.
struct Output {
    char* cur;
    int left;
};

// Writes as much as fits and returns false if some was left over. It may also fill the place meant
// for the terminator; format_output notices that by left being 0.
bool Put(Output& out, const char* text, int64_t len)
{
    int64_t n = len < out.left ? len : out.left;
    memcpy(out.cur, text, static_cast<size_t>(n));
    out.cur += n;
    out.left -= static_cast<int>(n);
    return n == len;
}

bool Fill(Output& out, char ch, int64_t len)
{
    int64_t n = len < out.left ? len : out.left;
    memset(out.cur, ch, static_cast<size_t>(n));
    out.cur += n;
    out.left -= static_cast<int>(n);
    return n == len;
}

enum EmitResult { EMIT_OK, EMIT_TRUNCATED, EMIT_BAD_CHAR };

// Writes the multibyte form of every wide character.

EmitResult PutWide(Output& out, const wchar_t* text, int64_t len)
{
    // The conversion state carries over from one character to the next, as encodings with shift
    // sequences need, and starts afresh for each directive.
    mbstate_t state{};
    char bytes[MB_LEN_MAX];
    for (int64_t i = 0; i < len; ++i) {
        size_t n = wcrtomb(bytes, text[i], &state);
        // A character the current locale cannot encode becomes RUN_ERROR in Emit, so the
        // destination ends up empty rather than cut.
        if (n == static_cast<size_t>(-1)) {
            return EMIT_BAD_CHAR;
        }
        if (!Put(out, bytes, static_cast<int64_t>(n))) {
            return EMIT_TRUNCATED;
        }
    }
    return EMIT_OK;
}

// Blanks or zeros to the width around the prefix and text (narrow text, or wide when wtext).
RunResult Emit(Output& out, const Directive& d, const char* text, const wchar_t* wtext, int64_t len)
{
    // Worked out in 64 bits, so a large width or length cannot overflow. For wide text len counts
    // characters, not the bytes they turn into.
    int64_t pad = static_cast<int64_t>(d.width) - (len + d.prefixLen);
    bool left = (d.flags & FLAG_LEFT) != 0;
    bool zero = (d.flags & FLAG_ZERO) != 0;
    if (pad > 0 && !left && !zero && !Fill(out, ' ', pad)) {
        return RUN_TRUNCATED;
    }
    if (!Put(out, d.prefix, d.prefixLen)) {
        return RUN_TRUNCATED;
    }
    // Zeros go after the prefix, blanks before it. With "%05d" and -42 the prefix is "-" and the
    // text "42", so pad is 2 and the result "-0042". A left flag overrides the zero flag, and
    // blanks then follow the text.
    if (pad > 0 && zero && !left && !Fill(out, '0', pad)) {
        return RUN_TRUNCATED;
    }
    if (wtext != nullptr) {
        EmitResult r = PutWide(out, wtext, len);
        if (r != EMIT_OK) {
            return r == EMIT_BAD_CHAR ? RUN_ERROR : RUN_TRUNCATED;
        }
    } else if (!Put(out, text, len)) {
        return RUN_TRUNCATED;
    }
    if (pad > 0 && left && !Fill(out, ' ', pad)) {
        return RUN_TRUNCATED;
    }
    return RUN_OK;
}

void AddFlag(Directive& d, char ch)
{
    switch (ch) {
    case ' ': d.flags |= FLAG_BLANK; break;
    case '#': d.flags |= FLAG_ALTERNATE; break;
    case '+': d.flags |= FLAG_SIGN; break;
    case '-': d.flags |= FLAG_LEFT; break;
    case '0': d.flags |= FLAG_ZERO; break;
    default: break;
    }
}

bool IsPointerSizeType(char ch)
{
    // strchr also finds the terminator, so without the first test a format ending in "%I" would
    // match.
    return ch != '\0' && strchr("dioxuX", ch) != nullptr;
}

// Records a size mark, consuming its second letter (hh, ll, I32, I64). Returns false for an I
// that starts no known mark: the caller writes it as text.
bool ParseSize(Directive& d, const char*& p)
{
    // p is RunFormat's own position. It is left on the last letter of the mark, because the loop
    // there steps past one more character.
    switch (*p) {
    case 'h':
        if (p[1] == 'h') {
            d.flags |= FLAG_CHAR | FLAG_SHORT;
            ++p;
        } else {
            d.flags |= FLAG_SHORT;
        }
        break;
    case 'l':
        if (p[1] == 'l') {
            d.flags |= FLAG_INT64;
            ++p;
        } else {
            // A long is read as 64 bits. FLAG_LONG is set as well because it makes c and s wide,
            // which ll does not.
            d.flags |= FLAG_LONG | FLAG_INT64;
        }
        break;
    case 'L':
    case 'q': d.flags |= FLAG_INT64 | FLAG_LONG_DOUBLE; break;
    case 'I':
        if (p[1] == '6' && p[2] == '4') {
            d.flags |= FLAG_INT64;
            p += 2;
        } else if (p[1] == '3' && p[2] == '2') {
            // Clears a 64-bit mark set by an earlier size letter, since the table lets size marks
            // follow one another.
            d.flags &= ~FLAG_INT64;
            p += 2;
        } else if (IsPointerSizeType(p[1])) {
            d.flags |= FLAG_INT64;
        } else {
            return false;
        }
        break;
    case 'j': d.flags |= FLAG_INTMAX | FLAG_INT64; break;
    case 'z':
    case 'Z': d.flags |= FLAG_SIZE | FLAG_INT64; break;
    case 't': d.flags |= FLAG_PTRDIFF | FLAG_INT64; break;
    case 'w': d.flags |= FLAG_WIDE; break;
    default: break; // N
    }
    return true;
}

RunResult ConvertInteger(Output& out, Directive& d, char type, va_list* ap)
{
    bool isSigned = type == 'd' || type == 'i';
    unsigned base = type == 'o' ? 8 : (type == 'x' || type == 'X' || type == 'p') ? 16 : 10;
    const char* digits = type == 'X' ? kDigitsUpper : kDigitsLower;
    uint64_t magnitude = 0;
    bool negative = false;
    int precision = d.precision;

    if (type == 'p') {
        void* ptr = va_arg(*ap, void*);
        if (ptr == nullptr) {
            // Keeps the padding blank, as zeros in front of "(nil)" would make no sense.
            d.flags &= ~FLAG_ZERO;
            return Emit(out, d, kNullPointer, nullptr, sizeof(kNullPointer) - 1);
        }
        magnitude = reinterpret_cast<uintptr_t>(ptr);
        d.prefix[0] = '0';
        d.prefix[1] = 'x';
        d.prefixLen = 2;
        precision = 0;
    } else {
        int64_t value = 0;
        // The type read must match what the caller passed, or the directives after this one take
        // the wrong arguments.
        if (d.flags & FLAG_INT64) {
            value = isSigned ? va_arg(*ap, int64_t) : static_cast<int64_t>(va_arg(*ap, uint64_t));
        } else {
            int raw = va_arg(*ap, int);
            // Short and char arguments arrive promoted to int, so they are narrowed again here:
            // 300 with "%hhu" prints 44, and 200 with "%hhd" prints -56. FLAG_CHAR is tested first
            // because hh sets both flags.
            if (d.flags & FLAG_CHAR) {
                value = isSigned ? static_cast<signed char>(raw) : static_cast<unsigned char>(raw);
            } else if (d.flags & FLAG_SHORT) {
                value = isSigned ? static_cast<short>(raw) : static_cast<unsigned short>(raw);
            } else if (isSigned) {
                value = raw;
            } else {
                value = static_cast<unsigned>(raw);
            }
        }
        negative = isSigned && value < 0;
        // Negating as unsigned also works for the lowest 64-bit value, whose positive form does
        // not fit in int64_t.
        magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        // A given precision turns zero padding off: "%08.3d" with 5 prints five blanks and then
        // "005".
        if (precision >= 0) {
            d.flags &= ~FLAG_ZERO;
        }
        precision = precision < 0 ? 1 : precision > kIntPrecisionMax ? kIntPrecisionMax : precision;
    }

    // Filled from the end backwards, so the digits need no reversing. The 32 extra places exceed
    // the 22 digits of the longest 64-bit octal value.
    char buffer[kIntPrecisionMax + 32];
    char* end = buffer + sizeof(buffer);
    char* text = end;
    // Takes three decimal digits per division. Each group is written in full, zeros included: 1005
    // gives "005" here, and the loop below adds the "1".
    for (; magnitude >= 1000 && base == 10; magnitude /= 1000) {
        unsigned group = static_cast<unsigned>(magnitude % 1000);
        *--text = digits[group % 10];
        *--text = digits[group / 10 % 10];
        *--text = digits[group / 100];
    }
    for (; magnitude != 0; magnitude /= base) {
        *--text = digits[magnitude % base];
    }
    // Taken before the precision adds zeros, since afterwards text no longer equals end. It keeps
    // "%#x" from putting 0x before a zero.
    bool zeroValue = text == end;
    while (end - text < precision) {
        *--text = '0';
    }

    // The octal mark is a leading zero, added only if the digits lack one: 8 prints "010", and 0
    // stays "0". With precision 0 a zero value has no digits, so this supplies its single "0".
    if (type == 'o' && (d.flags & FLAG_ALTERNATE) && (text == end || *text != '0')) {
        *--text = '0';
    } else if ((type == 'x' || type == 'X') && (d.flags & FLAG_ALTERNATE) && !zeroValue) {
        d.prefix[0] = '0';
        d.prefix[1] = digits[16];
        d.prefixLen = 2;
    } else if (isSigned) {
        // A plus flag wins over a blank flag, and a negative value overrides both.
        char sign = negative ? '-' : (d.flags & FLAG_SIGN) ? '+' : (d.flags & FLAG_BLANK) ? ' ' : '\0';
        if (sign != '\0') {
            d.prefix[0] = sign;
            d.prefixLen = 1;
        }
    }
    return Emit(out, d, text, nullptr, end - text);
}

bool WideText(const Directive& d, char type, char upper)
{
    // Small c and s are wide with l or w; capital C and S are wide unless h is given.
    return (d.flags & (FLAG_LONG | FLAG_WIDE)) != 0 || (type == upper && (d.flags & FLAG_SHORT) == 0);
}

RunResult ConvertChar(Output& out, Directive& d, char type, va_list* ap)
{
    d.flags &= ~FLAG_ZERO;
    if (WideText(d, type, 'C')) {
        wchar_t wc = static_cast<wchar_t>(va_arg(*ap, wint_t));
        return Emit(out, d, nullptr, &wc, 1);
    }
    // A zero character is written and counted like any other, so the returned length can exceed
    // what strlen finds.
    char ch = static_cast<char>(static_cast<unsigned char>(va_arg(*ap, int)));
    return Emit(out, d, &ch, nullptr, 1);
}

RunResult ConvertString(Output& out, Directive& d, char type, va_list* ap)
{
    d.flags &= ~FLAG_ZERO;
    // The limit also bounds the reading: "%.5s" looks at no more than 5 bytes, so text without a
    // terminator can be printed that way. A null string is cut by it too: "%.3s" gives "(nu".
    size_t limit = d.precision >= 0 ? static_cast<size_t>(d.precision) : static_cast<size_t>(INT_MAX);
    if (WideText(d, type, 'S')) {
        const wchar_t* ws = va_arg(*ap, const wchar_t*);
        if (ws == nullptr) {
            return Emit(out, d, kNullString, nullptr, static_cast<int64_t>(strnlen(kNullString, limit)));
        }
        return Emit(out, d, nullptr, ws, static_cast<int64_t>(wcsnlen(ws, limit)));
    }
    const char* s = va_arg(*ap, const char*);
    if (s == nullptr) {
        s = kNullString;
    }
    return Emit(out, d, s, nullptr, static_cast<int64_t>(strnlen(s, limit)));
}

// The directive as the platform print reads it: flags, width and precision from arguments, and
// the long-double mark, so that it takes exactly the arguments read here.
void FloatDirectiveText(const Directive& d, char type, char* text)
{
    *text++ = '%';
    const struct {
        unsigned flag;
        char ch;
    } kFlagChars[] = {{FLAG_LEFT, '-'}, {FLAG_SIGN, '+'}, {FLAG_BLANK, ' '}, {FLAG_ALTERNATE, '#'}, {FLAG_ZERO, '0'}};
    for (const auto& f : kFlagChars) {
        if (d.flags & f.flag) {
            *text++ = f.ch;
        }
    }
    *text++ = '*';
    // Left out when no precision was given, so the print applies its own default. ConvertFloat
    // passes its arguments by the same test, and the two must stay in step.
    if (d.precision >= 0) {
        *text++ = '.';
        *text++ = '*';
    }
    if (d.flags & FLAG_LONG_DOUBLE) {
        *text++ = 'L';
    }
    *text++ = type;
    *text = '\0';
}

// One floating-point directive into buffer (size bytes); the platform print's result.
int format_float_directive(char* buffer, size_t size, const char* text, ...)
{
    va_list args;
    va_start(args, text);
    int n = vsnprintf(buffer, size, text, args);
    va_end(args);
    return n;
}

RunResult ConvertFloat(Output& out, const Directive& d, char type, va_list* ap)
{
    bool longDouble = (d.flags & FLAG_LONG_DOUBLE) != 0;
    long double ldValue = 0;
    double value = 0;
    // The argument is taken before any early return, because otherwise the next directive would
    // read it.
    if (longDouble) {
        ldValue = va_arg(*ap, long double);
    } else {
        value = va_arg(*ap, double);
    }
    if (d.precision > (longDouble ? kLongDoublePrecisionMax : kFloatPrecisionMax)) {
        return RUN_OK; // prints nothing
    }
    if (d.width > INT_MAX - 2) {
        return RUN_TRUNCATED; // wider than any destination
    }
    // This local value only sizes the buffer. The print itself receives d.precision.
    int precision = d.precision < 0 ? 6 : d.precision;
    if ((type == 'g' || type == 'G') && precision == 0) {
        precision = 1;
    }
    int size = precision + (longDouble ? kLongDoubleExtra : kFloatExtra);
    if (d.width > size) {
        size = d.width + 2;
    }
    char stackBuffer[kFloatStackBuffer];
    char* buffer = stackBuffer;
    // A plain "%f" needs 6 + 351 = 357 bytes and stays on the stack; "%.200f" needs 551 and goes
    // to the heap.
    if (size > kFloatStackBuffer) {
        buffer = static_cast<char*>(malloc(static_cast<size_t>(size)));
        if (buffer == nullptr) {
            return RUN_OK;
        }
    }
    char text[16];
    FloatDirectiveText(d, type, text);
    int n;
    if (d.precision >= 0) {
        n = longDouble ? format_float_directive(buffer, size, text, d.width, d.precision, ldValue)
                       : format_float_directive(buffer, size, text, d.width, d.precision, value);
    } else {
        n = longDouble ? format_float_directive(buffer, size, text, d.width, ldValue)
                       : format_float_directive(buffer, size, text, d.width, value);
    }
    // Held in a variable so that the buffer is released before a cut is reported.
    bool fits = true;
    if (n >= 0 && n < size) {
        fits = Put(out, buffer, n);
    }
    if (buffer != stackBuffer) {
        free(buffer);
    }
    return fits ? RUN_OK : RUN_TRUNCATED;
}

RunResult Convert(Output& out, Directive& d, char type, va_list* ap)
{
    switch (type) {
    case 'c':
    case 'C': return ConvertChar(out, d, type, ap);
    case 's':
    case 'S': return ConvertString(out, d, type, ap);
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G': return ConvertFloat(out, d, type, ap);
    default: return ConvertInteger(out, d, type, ap);
    }
}

// Walks the format once, reading arguments as directives need them. The list is passed by pointer
// so that the star widths and the converters all advance the same one.
RunResult RunFormat(Output& out, const char* format, va_list* ap)
{
    FormatState state = STAT_NORMAL;
    Directive d;
    for (const char* p = format; *p != '\0'; ++p) {
        unsigned char ch = static_cast<unsigned char>(*p);
        state = kNextState[kCharClass[ch]][state];
        switch (state) {
        case STAT_NORMAL: {
            // Everything up to the next percent sign stays plain text: write it as one block.
            const char* run = p;
            // On leaving, p is on the last plain character, so the loop's step lands on the
            // percent sign or the end. For "%%" the block starts at the second sign: "5%% up" is
            // written as "5" and then "% up".
            while (p[1] != '\0' && p[1] != '%') {
                ++p;
            }
            if (!Put(out, run, p - run + 1)) {
                return RUN_TRUNCATED;
            }
            break;
        }
        // Clears what the previous directive left behind, or its flags and width would apply to
        // this one.
        case STAT_PERCENT: d = Directive{}; break;
        case STAT_FLAG: AddFlag(d, static_cast<char>(ch)); break;
        case STAT_WIDTH:
            if (ch == '*') {
                int w = va_arg(*ap, int);
                if (w < 0) {
                    if (w < kStarWidthMin) {
                        return RUN_ERROR;
                    }
                    // A negative star width means left alignment with its positive value: -8 acts
                    // like "%-8".
                    d.flags |= FLAG_LEFT;
                    w = -w;
                }
                d.width = w;
            } else {
                // Checked before multiplying: a width of 21474836 may still take a 9 and become
                // 214748369, which fits in an int.
                if (d.width > kWidthDigitLimit) {
                    return RUN_ERROR;
                }
                d.width = d.width * 10 + (ch - '0');
            }
            break;
        // A dot with nothing after it means precision 0, and digits that follow build on that 0.
        case STAT_DOT: d.precision = 0; break;
        case STAT_PRECISION:
            if (ch == '*') {
                int pr = va_arg(*ap, int);
                if (pr > kStarPrecisionMax) {
                    return RUN_ERROR;
                }
                d.precision = pr < 0 ? -1 : pr;
            } else {
                if (d.precision > kWidthDigitLimit) {
                    return RUN_ERROR;
                }
                // A negative star precision counts as none given, and digits written after the
                // star leave it so.
                d.precision = d.precision < 0 ? -1 : d.precision * 10 + (ch - '0');
            }
            break;
        case STAT_SIZE:
            if (!ParseSize(d, p)) {
                // An I that starts no size: the letter is text and the directive ends.
                if (!Put(out, p, 1)) {
                    return RUN_TRUNCATED;
                }
                // Lets the following letters be read as text, and a format that ends here counts
                // as complete. The flags and width already read are dropped: "%5Iabc" prints
                // "Iabc".
                state = STAT_NORMAL;
            }
            break;
        case STAT_TYPE: {
            RunResult r = Convert(out, d, static_cast<char>(ch), ap);
            if (r != RUN_OK) {
                return r;
            }
            break;
        }
        case STAT_INVALID: return RUN_ERROR;
        }
    }
    // Ending in any other state means the format stopped inside a directive, as "abc%" or "%5"
    // does.
    return state == STAT_NORMAL || state == STAT_TYPE ? RUN_OK : RUN_ERROR;
}

bool DestMaxValid(size_t destMax)
{
    // The upper bound equals the largest 32-bit int, so the callers' casts of destMax to int lose
    // nothing.
    return destMax != 0 && destMax <= SECUREC_MAX;
}

// The arguments every bounded print checks; a null format empties the destination.
bool PrintArgsValid(char* dest, size_t destMax, const char* format)
{
    // Tested first because the write to dest[0] below needs both a destination and at least one
    // byte of capacity.
    if (!DestMaxValid(destMax) || dest == nullptr) {
        return false;
    }
    if (format == nullptr) {
        dest[0] = '\0';
        return false;
    }
    return true;
}

// A bounded print's result from format_output's: the length, or -1 with the destination emptied
// (a cut text stays when keepCut).
int PrintResult(char* dest, int n, bool keepCut)
{
    if (n >= 0) {
        return n;
    }
    if (!keepCut || n != FORMAT_OUTPUT_TRUNCATED) {
        dest[0] = '\0';
    }
    return -1;
}

} // namespace

int format_output(char* dest, int room, const char* format, va_list argList)
{
    va_list ap;
    // Works on a copy, so the caller's list is not advanced. A local va_list also allows its
    // address to be taken where va_list is an array type, which decays to a pointer as a
    // parameter.
    va_copy(ap, argList);
    Output out{dest, room};
    RunResult r = RunFormat(out, format, &ap);
    va_end(ap);
    if (r == RUN_ERROR) {
        dest[0] = '\0';
        return FORMAT_OUTPUT_ERROR;
    }
    // A completed run that used up every place also counts as cut, since none is left for the
    // terminator. With room 4, "abc" leaves one place and returns 3; "abcd" fills all four,
    // becomes "abc" and returns FORMAT_OUTPUT_TRUNCATED.
    if (r == RUN_TRUNCATED || out.left == 0) {
        dest[room - 1] = '\0';
        return FORMAT_OUTPUT_TRUNCATED;
    }
    *out.cur = '\0';
    return room - out.left;
}

int vsprintf_s(char* dest, size_t destMax, const char* format, va_list argList)
{
    if (!PrintArgsValid(dest, destMax, format)) {
        return -1;
    }
    return PrintResult(dest, format_output(dest, static_cast<int>(destMax), format, argList), false);
}

int sprintf_s(char* dest, size_t destMax, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsprintf_s(dest, destMax, format, args);
    va_end(args);
    return n;
}

int vsnprintf_s(char* dest, size_t destMax, size_t count, const char* format, va_list argList)
{
    if (!PrintArgsValid(dest, destMax, format)) {
        return -1;
    }
    // Keeps count + 1 within an int.
    if (count > SECUREC_MAX - 1) {
        dest[0] = '\0';
        return -1;
    }
    // Below destMax, the text cut to count characters stays.
    const bool cut = count < destMax;
    // With destMax 10 and count 3, room is 4: "hello" leaves "hel" and returns -1. With count 10
    // the whole destination is the room, and a text too long for it is emptied instead.
    const int room = cut ? static_cast<int>(count) + 1 : static_cast<int>(destMax);
    return PrintResult(dest, format_output(dest, room, format, argList), cut);
}

int snprintf_s(char* dest, size_t destMax, size_t count, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsnprintf_s(dest, destMax, count, format, args);
    va_end(args);
    return n;
}

int vsnprintf_clip_s(char* dest, size_t destMax, const char* format, va_list argList)
{
    if (!PrintArgsValid(dest, destMax, format)) {
        return -1;
    }
    int n = format_output(dest, static_cast<int>(destMax), format, argList);
    // With destMax 4, "hello" leaves "hel" and returns 3, the same as for a text of exactly three
    // characters, so the result alone does not show a cut. Format errors still go to PrintResult
    // and give -1.
    if (n == FORMAT_OUTPUT_TRUNCATED) {
        return static_cast<int>(destMax) - 1;
    }
    return PrintResult(dest, n, false);
}

int snprintf_clip_s(char* dest, size_t destMax, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsnprintf_clip_s(dest, destMax, format, args);
    va_end(args);
    return n;
}
