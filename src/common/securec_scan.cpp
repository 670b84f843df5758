// Bounded scanning: sscanf_s reads values out of a terminated text; every c, s and [ conversion
// takes its destination's size from the argument list and never writes past it.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "common/securec.h"

// ReadText counts wide destinations in wchar_t elements and kWideSizeMax assumes 4 bytes for each,
// so a platform with a narrower wchar_t must fail to build here.
static_assert(sizeof(wchar_t) == 4, "wide destinations hold 4-byte characters");

namespace {

// Both codes are negative while characters read are 0 to 255, so the digit and space tests fail on
// them and UngetChar ignores them.
constexpr int kEnd = -1;  // the text has ended
constexpr int kNone = -2; // the field's width is used up; nothing was read
// Compared before another digit is added, so the largest width that passes is 21474836 * 10 + 9 =
// 214748369, which still fits an int.
constexpr int kWidthDigitLimit = 21474836;
constexpr size_t kFloatStackSize = 350;
constexpr size_t kFloatBufferLimit = 214748360;
// An int -1 passed as a size arrives as 0xffffffff and is refused by either limit. The wide limit
// keeps the byte count below 2^31: 0x1fffffff * 4 = 0x7ffffffc.
constexpr unsigned kNarrowSizeLimit = 0x80000000u;
constexpr unsigned kWideSizeMax = 0x1fffffff;
constexpr int kMultibyteFollowMax = 5;

// The string form of the input stream.
struct scan_stream {
    const char* base;
    const char* cur;
    size_t left;   // characters not yet read
    // Set by GetChar and never cleared, not even when a character is pushed back. scan_input uses
    // it to decide whether to go on and whether -1 is the result.
    bool ended;    // a read found the end of the text
    int consumed;  // characters read less characters pushed back
};

int GetChar(scan_stream& s)
{
    if (s.left == 0) {
        s.ended = true;
        return kEnd;
    }
    --s.left;
    ++s.consumed;
    // The cast keeps bytes from 0x80 up positive; as a signed char, 0xFF would be taken for kEnd.
    return static_cast<unsigned char>(*s.cur++);
}

// Steps back over the character just read. ch only tells whether there was one: after kEnd or
// kNone nothing was taken, so nothing is given back.
void UngetChar(scan_stream& s, int ch)
{
    if (ch < 0 || s.cur == s.base) {
        return;
    }
    --s.cur;
    ++s.left;
    --s.consumed;
}

bool IsScanSpace(int ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

bool IsDigit(int ch)
{
    return ch >= '0' && ch <= '9';
}

// The character returned has already been taken from the stream, so a caller that does not use it
// must push it back.
int SkipSpace(scan_stream& s)
{
    int ch;
    do {
        ch = GetChar(s);
    } while (IsScanSpace(ch));
    return ch;
}

// A field's reads, bounded by its width.
struct Field {
    scan_stream& s;
    int64_t left;
    int Next()
    {
        // The stream is not touched once the width is spent, so the caller's UngetChar(kNone) does
        // nothing either. With %3d on "12345" the field takes 1, 2 and 3, and 4 is the next
        // character for the following directive.
        if (left <= 0) {
            return kNone;
        }
        --left;
        return GetChar(s);
    }
};

// Sizes: -1 char (hh), 0 short (h), 1 int, 2 long, 3 long long.
struct ScanSpec {
    int width = 0;
    bool widthSet = false;
    bool suppress = false;
    int size = 1;
    // Takes precedence over size when integers and counts are stored. Sizes 2 and 3 are set
    // together with it, and I32 resets both.
    bool is64 = false;
    // Remembered apart from size because it also keeps %hS and %hC narrow.
    bool shortMark = false;
    bool wideMark = false;
    bool wide = false;
    unsigned char letter = 0; // as written
    unsigned char conv = 0;   // folded to lower case
};

bool IsIFollower(unsigned char ch)
{
    // strchr also finds the terminator of its string, so a zero byte has to be ruled out first.
    return ch != '\0' && strchr("Xdiox", ch) != nullptr;
}

// Parses a directive head after its percent sign; f is left on the conversion letter.
// False for a malformed width.
bool parse_scan_spec(const unsigned char*& f, ScanSpec& spec)
{
    spec = ScanSpec{};
    // Width digits and marks are accepted in any order and may repeat; the loop ends on the first
    // byte that is neither, which may be the format's terminator.
    for (;; ++f) {
        unsigned char ch = *f;
        if (IsDigit(ch)) {
            if (spec.width > kWidthDigitLimit) {
                return false;
            }
            spec.width = spec.width * 10 + (ch - '0');
            spec.widthSet = true;
        } else if (ch == '*') {
            spec.suppress = true;
        } else if (ch == 'h') {
            // Each h goes one step down and stops at -1: h gives 0, hh gives -1, and a third h
            // changes nothing.
            spec.size = spec.size > -1 ? spec.size - 1 : -1;
            spec.shortMark = true;
        } else if (ch == 'l') {
            spec.is64 = true;
            // The second l is skipped here and the loop steps over the first. Unlike a single l,
            // ll does not make a text conversion wide.
            if (f[1] == 'l') {
                spec.size = 3;
                ++f;
            } else {
                spec.size = 2;
                spec.wideMark = true;
            }
        } else if (ch == 'L' || ch == 'j' || ch == 'q' || ch == 't' || ch == 'z') {
            spec.size = 3;
            spec.is64 = true;
        } else if (ch == 'w') {
            spec.wideMark = true;
        } else if (ch == 'I') {
            if (f[1] == '3' && f[2] == '2') {
                spec.size = 1;
                spec.is64 = false;
                f += 2;
            } else if (f[1] == '6' && f[2] == '4') {
                spec.is64 = true;
                f += 2;
            } else if (IsIFollower(f[1])) {
                spec.is64 = true;
            } else {
                break; // I itself is the conversion: a 64-bit i
            }
        } else if (ch != 'F' && ch != 'N') {
            break;
        }
    }
    // An explicit zero width is refused, while a missing width means no limit. "%05d" is accepted
    // with width 5.
    if (spec.widthSet && spec.width == 0) {
        return false;
    }
    spec.letter = *f;
    if (spec.letter == 'I') {
        spec.conv = 'i';
        spec.is64 = true;
    } else {
        // conv selects the conversion, so %D acts as %d. letter keeps the case for C and S below
        // and for the literal match in Convert.
        spec.conv = spec.letter >= 'A' && spec.letter <= 'Z' ? static_cast<unsigned char>(spec.letter + 32)
                                                             : spec.letter;
    }
    bool upper = spec.letter == 'C' || spec.letter == 'S';
    spec.wide = spec.wideMark || (upper && !spec.shortMark);
    return true;
}

// The members of a scanset; f is on the left bracket and is left on the closing one.
// False when the format ends inside the set.
bool ParseScanSet(const unsigned char*& f, bool members[256], bool& negated)
{
    memset(members, 0, 256 * sizeof(bool));
    ++f;
    negated = *f == '^';
    if (negated) {
        ++f;
    }
    int prev = -1;
    // A closing bracket in first place, also after ^, is a member: "[]a]" holds ] and a.
    if (*f == ']') {
        members[']'] = true;
        prev = ']';
        ++f;
    }
    while (*f != ']') {
        if (*f == '\0') {
            return false;
        }
        // A hyphen forms a span only between two characters. First in the set, last in it or right
        // after a span it is an ordinary member: "[a-c-e]" holds a, b, c, the hyphen and e.
        if (*f == '-' && prev >= 0 && f[1] != ']' && f[1] != '\0') {
            unsigned char hi = f[1];
            if (prev < hi) {
                // c is an int so that a span ending at 255 terminates; an unsigned char would wrap
                // to 0 and loop forever.
                for (int c = prev; c <= hi; ++c) {
                    members[c] = true;
                }
            } else {
                // Ends that do not ascend form no span: "[z-a]" holds z, the hyphen and a. z was
                // entered when it was read.
                members['-'] = true;
                members[hi] = true;
            }
            prev = -1; // a hyphen after a span is a member
            f += 2;
            continue;
        }
        members[*f] = true;
        prev = *f;
        ++f;
    }
    return true;
}

// The text collected for a floating-point conversion: on the stack, then on the heap.
struct FloatText {
    char stack[kFloatStackSize];
    // Points into the object itself at first, so a FloatText must be passed by reference; a copy
    // would keep using the original's array.
    char* buf = stack;
    size_t cap = kFloatStackSize;
    size_t len = 0;

    bool Append(char ch)
    {
        // Grows one byte early, so the stack array takes 349 characters; the next one moves the
        // text to 701 bytes, then 1403, and so on.
        if (len + 1 >= cap) {
            size_t newCap = cap * 2 + 1;
            if (newCap >= kFloatBufferLimit) {
                return false;
            }
            char* grown = static_cast<char*>(malloc(newCap));
            if (grown == nullptr) {
                // buf, cap and len are unchanged on failure, so Release still works.
                return false;
            }
            memcpy_s(grown, newCap, buf, len);
            // The old buffer is wiped before it is freed or abandoned, and before cap changes,
            // since cap is still its length here.
            memset_s(buf, cap, 0, cap);
            if (buf != stack) {
                free(buf);
            }
            buf = grown;
            cap = newCap;
        }
        buf[len++] = ch;
        return true;
    }
    // Returns the object to its initial state. scan_input calls it once after its loop, so a heap
    // buffer grown for one number is reused for the following ones.
    void Release()
    {
        memset_s(stack, sizeof(stack), 0, sizeof(stack));
        if (buf != stack) {
            memset_s(buf, cap, 0, cap);
            free(buf);
        }
        buf = stack;
        cap = kFloatStackSize;
        len = 0;
    }
};

enum ConvResult {
    CONV_DONE,    // a conversion finished
    CONV_MATCHED, // a percent sign and letter matched the input
    CONV_STOP,    // matching failure: the scan ends with what was assigned
    CONV_ERROR,   // format error or null destination
};

// Copies bytes instead of writing through a cast pointer, so the destination needs no particular
// alignment.
template <typename T>
void Store(void* dest, T value)
{
    memcpy(dest, &value, sizeof(T));
}

// Takes the digits' value without its sign. When overflow is set, magnitude has wrapped and every
// branch ignores it.
void StoreInteger(void* dest, const ScanSpec& spec, uint64_t magnitude, bool negative, bool overflow)
{
    constexpr uint64_t kTwo63 = 1ull << 63;
    constexpr uint64_t kTwo32 = 1ull << 32;
    bool isSigned = spec.conv == 'd' || spec.conv == 'i';
    uint64_t clamped; // the 64-bit result
    if (isSigned) {
        if (negative) {
            // kTwo63 is the bit pattern of the smallest 64-bit value. Subtracting from 0 in
            // unsigned arithmetic gives the two's complement without signed overflow.
            clamped = overflow || magnitude > kTwo63 ? kTwo63 : 0 - magnitude;
        } else {
            clamped = overflow || magnitude > kTwo63 - 1 ? kTwo63 - 1 : magnitude;
        }
    } else {
        // A minus sign is accepted for unsigned conversions and wraps: "-1" stores all ones.
        // Overflow also gives all ones, whatever the sign.
        clamped = overflow ? ~0ull : negative ? 0 - magnitude : magnitude;
    }
    if (spec.is64 || spec.conv == 'p') {
        Store<uint64_t>(dest, clamped);
        return;
    }
    if (spec.size >= 1) {
        uint32_t v;
        if (isSigned && !negative) {
            // Signed 32-bit results are the low half of the clamped 64-bit value, not clamped to
            // 32 bits: "4294967297" (2^32 + 1) stores 1, and a positive 64-bit overflow stores
            // 0xffffffff.
            v = overflow || magnitude >= kTwo63 ? 0xffffffffu : static_cast<uint32_t>(magnitude);
        } else if (isSigned) {
            v = overflow || magnitude > kTwo63 ? 0u : static_cast<uint32_t>(0 - magnitude);
        } else if (!negative) {
            v = overflow ? 0xffffffffu : static_cast<uint32_t>(magnitude);
        } else {
            // Unlike the signed case, a negated magnitude above 2^32 stores all ones;
            // "-4294967296" is exactly 2^32 and stores 0.
            v = overflow || magnitude > kTwo32 ? 0xffffffffu : static_cast<uint32_t>(0 - magnitude);
        }
        Store<uint32_t>(dest, v);
        return;
    }
    // Short and char destinations get the low bits: "300" under %hhu stores 300 - 256 = 44.
    uint64_t v = clamped;
    if (isSigned && overflow) {
        v = negative ? 0 : ~0ull;
    }
    if (spec.size == 0) {
        Store<uint16_t>(dest, static_cast<uint16_t>(v));
    } else {
        Store<uint8_t>(dest, static_cast<uint8_t>(v));
    }
}

int DigitValue(int ch, unsigned base)
{
    int v = -1;
    if (IsDigit(ch)) {
        v = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
        v = ch - 'a' + 10;
    } else if (ch >= 'A' && ch <= 'F') {
        v = ch - 'A' + 10;
    }
    // A digit too large for the base counts as no digit, so in octal "178" the 8 ends the number.
    return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

// Must be asked before the digit is added. Hexadecimal needs the top four bits of acc clear, octal
// the top three. In decimal 2^64 - 1 ends in 5, and 0x1999999999999999 is that number without its
// last digit.
bool WouldOverflow(uint64_t acc, unsigned base, int digit)
{
    switch (base) {
    case 16: return acc > 0x0fffffffffffffffull;
    case 8: return acc > 0x1fffffffffffffffull;
    default: return acc > 0x1999999999999999ull || (acc == 0x1999999999999999ull && digit > 5);
    }
}

ConvResult ReadInteger(scan_stream& s, const ScanSpec& spec, void* dest)
{
    Field fld{s, spec.widthSet ? spec.width : INT64_MAX};
    int ch = SkipSpace(s);
    // The first character after the spaces was read by SkipSpace, so it is charged to the width
    // here; the skipped spaces are free.
    --fld.left;
    bool negative = false;
    if (ch == '+' || ch == '-') {
        negative = ch == '-';
        ch = fld.Next();
    }
    unsigned base = spec.conv == 'o' ? 8 : (spec.conv == 'x' || spec.conv == 'p') ? 16 : 10;
    bool digitSeen = false;
    if (ch == '0' && (spec.conv == 'x' || spec.conv == 'p' || spec.conv == 'i')) {
        // Counts the zero itself, so a prefix needs a width of at least 3. With %2x on "0x1" the
        // value is 2, and the conversion stops after taking the x.
        int64_t widthAtZero = fld.left + 1;
        int next = fld.Next();
        if (next == 'x' || next == 'X') {
            if (spec.widthSet && widthAtZero < 3) {
                return CONV_STOP;
            }
            base = 16;
            digitSeen = true; // "0x" alone reads as 0
            ch = fld.Next();
        } else {
            digitSeen = true;
            // Only %i turns to octal on a leading zero: "017" gives 15. For x and p the base stays
            // 16.
            if (spec.conv == 'i') {
                base = 8;
            }
            ch = next;
        }
    }
    uint64_t acc = 0;
    bool overflow = false;
    for (int digit = DigitValue(ch, base); digit >= 0; digit = DigitValue(ch, base)) {
        if (WouldOverflow(acc, base, digit)) {
            // Reading goes on after an overflow so that the whole number is consumed and its tail
            // is not left for the next directive.
            overflow = true;
        }
        acc = acc * base + static_cast<unsigned>(digit);
        digitSeen = true;
        ch = fld.Next();
    }
    UngetChar(s, ch);
    if (!digitSeen) {
        return CONV_STOP;
    }
    // A suppressed conversion has consumed its text like any other; only the store is left out.
    if (dest != nullptr) {
        StoreInteger(dest, spec, acc, negative, overflow);
    }
    return CONV_DONE;
}

// Copies sign, digits, point and exponent into text and lets strtod convert them. Only these
// characters are collected, so "inf" and "nan" are matching failures.
ConvResult ReadFloat(scan_stream& s, const ScanSpec& spec, void* dest, FloatText& text)
{
    Field fld{s, spec.widthSet ? spec.width : INT64_MAX};
    text.len = 0;
    int ch = SkipSpace(s);
    --fld.left;
    if (ch == '-' || ch == '+') {
        // A plus sign is consumed but not copied, since strtod does not need it.
        if (ch == '-' && !text.Append('-')) {
            return CONV_STOP;
        }
        ch = fld.Next();
    }
    bool digitSeen = false;
    // Works on the shared ch and returns false only when the text cannot grow; finding no digit is
    // not a failure here.
    auto takeDigits = [&]() {
        for (; IsDigit(ch); ch = fld.Next()) {
            if (!text.Append(static_cast<char>(ch))) {
                return false;
            }
            digitSeen = true;
        }
        return true;
    };
    if (!takeDigits()) {
        return CONV_STOP;
    }
    if (ch == '.') {
        if (!text.Append('.')) {
            return CONV_STOP;
        }
        ch = fld.Next();
        if (!takeDigits()) {
            return CONV_STOP;
        }
    }
    if (!digitSeen) {
        UngetChar(s, ch);
        return CONV_STOP;
    }
    // The exponent is taken as soon as its letter appears, so "1ex" consumes "1e", converts to 1
    // and leaves the x.
    if (ch == 'e' || ch == 'E') {
        if (!text.Append('e')) {
            return CONV_STOP;
        }
        ch = fld.Next();
        if (ch == '+' || ch == '-') {
            if (!text.Append(static_cast<char>(ch))) {
                return CONV_STOP;
            }
            ch = fld.Next();
        }
        if (!takeDigits()) {
            return CONV_STOP;
        }
    }
    UngetChar(s, ch);
    // The terminator goes through Append too, because the buffer may be exactly full and need to
    // grow once more.
    if (!text.Append('\0')) {
        return CONV_STOP;
    }
    if (dest != nullptr) {
        double value = strtod(text.buf, nullptr);
        // %f fills a float; l raises the size to 2 and the destination is then written as a
        // double.
        if (spec.size >= 2) {
            Store<double>(dest, value);
        } else {
            Store<float>(dest, static_cast<float>(value));
        }
    }
    return CONV_DONE;
}

// One input character of a wide field: a multibyte sequence converted, "?" when it does not.
wchar_t ReadWideChar(scan_stream& s, int first)
{
    if (first < 0x80) {
        return static_cast<wchar_t>(first);
    }
    mbstate_t state{};
    wchar_t wc = 0;
    char byte = static_cast<char>(first);
    // Bytes are fed one at a time so that no more are taken than the character needs. In a UTF-8
    // locale C3 returns -2 (incomplete), then A9 completes U+00E9.
    size_t r = mbrtowc(&wc, &byte, 1, &state);
    size_t limit = MB_CUR_MAX < static_cast<size_t>(kMultibyteFollowMax + 1) ? MB_CUR_MAX : kMultibyteFollowMax + 1;
    for (size_t taken = 1; r == static_cast<size_t>(-2) && taken < limit; ++taken) {
        int next = GetChar(s);
        if (next < 0) {
            break;
        }
        byte = static_cast<char>(next);
        r = mbrtowc(&wc, &byte, 1, &state);
    }
    return r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2) ? L'?' : wc;
}

// Writes one element, so callers first make sure that dest is not null and its size is not 0.
void ClearText(void* dest, bool wide)
{
    if (wide) {
        Store<wchar_t>(dest, L'\0');
    } else {
        *static_cast<char*>(dest) = '\0';
    }
}

// c, s and scansets. dest is null for a suppressed conversion.
ConvResult ReadText(scan_stream& s, const ScanSpec& spec, const bool* members, bool negated, void* dest,
                    unsigned size)
{
    // The size counts elements, not bytes. A suppressed conversion passes 0, which is why the
    // check below also asks for a destination.
    bool sizeBad = size == 0 || (spec.wide ? size > kWideSizeMax : size >= kNarrowSizeLimit);
    if (dest != nullptr && sizeBad) {
        return CONV_STOP;
    }
    bool terminated = spec.conv != 'c';
    // s and sets keep one element for the terminator; c stores none and may fill the destination.
    // For a suppressed conversion the subtraction may wrap, but room is then not used.
    uint64_t room = terminated ? size - 1ull : size;
    int64_t left = spec.widthSet ? spec.width : (spec.conv == 'c' ? 1 : INT64_MAX);
    // Only s skips leading spaces; for c and sets a space is input like any other character.
    int ch = spec.conv == 's' ? SkipSpace(s) : GetChar(s);
    uint64_t count = 0;
    while (ch >= 0) {
        wchar_t wc = spec.wide ? ReadWideChar(s, ch) : static_cast<wchar_t>(ch);
        // The member table covers 0 to 255. A wide character beyond it counts as not listed, so it
        // ends a plain set and passes a negated one.
        bool ends = spec.conv == 's' ? (wc >= 0 && wc < 0x80 && IsScanSpace(wc))
                  : spec.conv == '[' ? !(wc >= 0 && wc < 256 ? members[wc] != negated : negated)
                                     : false;
        if (ends) {
            UngetChar(s, ch);
            break;
        }
        if (dest != nullptr) {
            // Checked before the write. With size 4, room is 3: "abc" fits, but the d of "abcd"
            // empties the destination and ends the scan instead of leaving a cut-off text.
            if (count == room) {
                ClearText(dest, spec.wide);
                return CONV_STOP;
            }
            if (spec.wide) {
                Store<wchar_t>(static_cast<wchar_t*>(dest) + count, wc);
            } else {
                static_cast<char*>(dest)[count] = static_cast<char>(ch);
            }
        }
        ++count;
        // The width counts converted characters, so a multibyte one counts once. Stopping before
        // the next read also keeps ended false when the field uses up the text exactly.
        if (--left == 0) {
            break;
        }
        ch = GetChar(s);
    }
    // At least one character is needed, but not the full width: %5c on "abc" succeeds with three.
    if (count == 0) {
        return CONV_STOP;
    }
    if (dest != nullptr && terminated) {
        if (spec.wide) {
            Store<wchar_t>(static_cast<wchar_t*>(dest) + count, L'\0');
        } else {
            static_cast<char*>(dest)[count] = '\0';
        }
    }
    return CONV_DONE;
}

void StoreCount(void* dest, const ScanSpec& spec, int consumed)
{
    if (spec.is64) {
        Store<int64_t>(dest, consumed);
    } else if (spec.size == 0) {
        Store<short>(dest, static_cast<short>(consumed));
    } else if (spec.size < 0) {
        Store<signed char>(dest, static_cast<signed char>(consumed));
    } else {
        Store<int>(dest, consumed);
    }
}

// One directive; f is on its conversion letter and is left after it.
ConvResult Convert(scan_stream& s, const ScanSpec& spec, const unsigned char*& f, va_list* ap, FloatText& text)
{
    if (spec.conv == '\0') {
        return CONV_ERROR; // the format ends in a directive
    }
    if (spec.conv == '{') {
        return CONV_STOP;
    }
    bool takesText = spec.conv == 'c' || spec.conv == 's' || spec.conv == '[';
    // The zero byte was handled above; strchr would otherwise find it as the list's terminator.
    bool known = takesText || spec.conv == 'n' || strchr("diuoxpefg", spec.conv) != nullptr;
    if (!known) {
        ++f;
        int ch = SkipSpace(s);
        // A letter that is no conversion, a second percent sign included, is matched as itself
        // after optional spaces, in the case written in the format.
        if (ch != spec.letter) {
            UngetChar(s, ch);
            return CONV_ERROR;
        }
        return CONV_MATCHED;
    }
    void* dest = nullptr;
    unsigned size = 0;
    if (!spec.suppress) {
        // The arguments are the pointer and, for text conversions, the size after it. ap is a
        // pointer so that the position carries over to the next directive; a suppressed one takes
        // neither.
        dest = va_arg(*ap, void*);
        if (takesText) {
            size = va_arg(*ap, unsigned);
        }
        if (dest == nullptr) {
            return CONV_ERROR;
        }
    }
    bool members[256];
    bool negated = false;
    // Parsed after the arguments are taken, so that an unfinished set can still leave its
    // destination empty.
    if (spec.conv == '[' && !ParseScanSet(f, members, negated)) {
        if (dest != nullptr && size != 0) {
            ClearText(dest, spec.wide);
        }
        return CONV_STOP;
    }
    ++f;
    switch (spec.conv) {
    case 'n':
        if (dest != nullptr) {
            // Consumes no input; pushed-back characters are already subtracted from the count.
            StoreCount(dest, spec, s.consumed);
        }
        return CONV_DONE;
    case 'c':
    case 's':
    case '[': return ReadText(s, spec, members, negated, dest, size);
    case 'e':
    case 'f':
    case 'g': return ReadFloat(s, spec, dest, text);
    default: return ReadInteger(s, spec, dest);
    }
}

// A plain format character (with the rest of a multibyte one) against the input.
bool MatchLiteral(scan_stream& s, const unsigned char*& f)
{
    const unsigned char* lead = f;
    int ch = GetChar(s);
    if (ch != *f) {
        UngetChar(s, ch);
        return false;
    }
    ++f;
    // An ASCII character is done after one byte. Otherwise the next format byte is compared too,
    // unless the format ends here.
    if (*lead < 0x80 || *f == '\0') {
        return true;
    }
    ch = GetChar(s);
    if (ch != *f) {
        UngetChar(s, ch);
        return false;
    }
    ++f;
    if (MB_CUR_MAX > 2 && *lead >= 0xE0 && *f != '\0') {
        mbstate_t state{};
        wchar_t wc;
        // An incomplete result after two bytes means a third belongs to the character. In UTF-8,
        // E2 82 AC needs this step.
        if (mbrtowc(&wc, reinterpret_cast<const char*>(lead), 2, &state) == static_cast<size_t>(-2)) {
            ch = GetChar(s);
            if (ch != *f) {
                UngetChar(s, ch);
                return false;
            }
            ++f;
        }
    }
    return true;
}

// The number of fields assigned; -1 when the input ended before anything was converted;
// -2 on a format error or a null destination while input remained.
int scan_input(scan_stream& s, const char* format, va_list* ap)
{
    const unsigned char* f = reinterpret_cast<const unsigned char*>(format);
    // completed also counts suppressed conversions and %n, so "%*d" on "5" returns 0 and not -1
    // although the text ended.
    int assigned = 0;
    int completed = 0;
    bool error = false;
    FloatText text;
    while (*f != '\0') {
        if (IsScanSpace(*f)) {
            while (IsScanSpace(*f)) {
                ++f;
            }
            // Format spaces match any run of input spaces, even none; the first other character
            // goes back.
            UngetChar(s, SkipSpace(s));
            continue;
        }
        if (*f != '%') {
            if (!MatchLiteral(s, f)) {
                break;
            }
            continue;
        }
        ++f;
        ScanSpec spec;
        if (!parse_scan_spec(f, spec)) {
            error = true;
            break;
        }
        ConvResult r = Convert(s, spec, f, ap, text);
        if (r == CONV_ERROR) {
            error = true;
            break;
        }
        if (r == CONV_STOP) {
            break;
        }
        if (r == CONV_DONE) {
            ++completed;
            if (!spec.suppress && spec.conv != 'n') {
                ++assigned;
            }
            // With the text used up no later conversion can read, but a directly following %n
            // needs no input: "%d%n" on "42" still stores 2.
            if (s.ended && !(f[0] == '%' && f[1] == 'n')) {
                break;
            }
        }
    }
    text.Release();
    // The end of the text outranks a format error: the result is then the assigned count or -1,
    // not -2.
    if (s.ended) {
        return assigned != 0 || completed != 0 ? assigned : -1;
    }
    return error ? -2 : assigned;
}

// An empty or oversized text: the first string or character destination gets an empty string.
void clear_first_scan_destination(size_t textLen, const char* format, va_list* ap)
{
    const char* percent = strchr(format, '%');
    if (percent == nullptr) {
        return;
    }
    const unsigned char* f = reinterpret_cast<const unsigned char*>(percent + 1);
    ScanSpec spec;
    if (!parse_scan_spec(f, spec) || spec.suppress) {
        return;
    }
    bool members[256];
    bool negated = false;
    bool isText = spec.conv == 'c' || spec.conv == 's' || (spec.conv == '[' && ParseScanSet(f, members, negated));
    // Empty text clears c, s and set destinations; an oversized one clears only s.
    if (!isText || !(textLen == 0 || spec.conv == 's')) {
        return;
    }
    void* dest = va_arg(*ap, void*);
    unsigned size = va_arg(*ap, unsigned);
    if (dest != nullptr && size != 0) {
        ClearText(dest, spec.wide);
    }
}

} // namespace

int vsscanf_s(const char* buffer, const char* format, va_list argList)
{
    if (buffer == nullptr || format == nullptr) {
        return -1;
    }
    va_list ap;
    // A va_list parameter may have decayed to a pointer, so its address need not be a va_list*.
    // The local copy's is, and the caller's list stays where it was.
    va_copy(ap, argList);
    // One character beyond the limit is enough to recognise an oversized text without walking to
    // its end.
    size_t len = strnlen(buffer, SECUREC_MAX + 1);
    int result;
    if (len == 0 || len > SECUREC_MAX) {
        clear_first_scan_destination(len, format, &ap);
        result = -1;
    } else {
        scan_stream s{buffer, buffer, len, false, 0};
        result = scan_input(s, format, &ap);
    }
    va_end(ap);
    // Callers see -1 for every failure; the -2 of scan_input stays internal.
    return result < 0 ? -1 : result;
}

int sscanf_s(const char* buffer, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsscanf_s(buffer, format, args);
    va_end(args);
    return n;
}
