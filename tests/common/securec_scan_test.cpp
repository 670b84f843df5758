// Bounded scanning: integer clamping, floats, sets, full destinations and the -1 cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>

#include "common/securec.h"

namespace {

// Feeds fixed texts to sscanf_s and checks three things: the returned count, the stored values,
// and what a failed directive leaves in its destination. Each string, character or set destination
// that is not suppressed is followed by an unsigned size counted in elements, not bytes; Size
// makes that narrowing explicit, because a variadic call would pass a size_t unchanged. Integer
// tables go through CheckInts, text tables through a loop of their own, and destinations start
// with known content so that an unwanted store is visible.
constexpr unsigned Size(size_t n)
{
    return static_cast<unsigned>(n);
}

struct IntCase {
    const char* format;
    const char* text;
    int64_t expect; // the value stored, read back at the directive's size
    int ret;
};

// Each directive stores into a zeroed 8-byte cell; the expected value is read back signed at the
// directive's size, so a wrong store width shows as well as a wrong value.
template <typename T>
void CheckInts(const IntCase* cases, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const IntCase& c = cases[i];
        SCOPED_TRACE(std::string(c.format) + " of \"" + c.text + "\"");
        // The cell is twice as large as the widest integer stored here, so the bytes after the
        // value act as a guard.
        unsigned char cell[16];
        memset(cell, 0, sizeof(cell));
        EXPECT_EQ(sscanf_s(c.text, c.format, cell), c.ret);
        T got;
        // Copying the bytes out reads the cell as T without depending on its alignment or declared
        // type.
        memcpy(&got, cell, sizeof(T));
        EXPECT_EQ(static_cast<int64_t>(got), c.expect);
        // Catches a store that is too wide: -1 written as an int under %hd would leave 0xff in
        // bytes 2 and 3.
        for (size_t b = sizeof(T); b < sizeof(cell); ++b) {
            EXPECT_EQ(cell[b], 0) << "byte " << b << " written";
        }
    }
}

TEST(SecurecScanTest, IntegerClamping)
{
    // Results are those of a value clamped to 64 bits and then cut to 32. 4294967297 keeps its low
    // half, 1; anything above INT64_MAX clamps to it, whose low half is all ones, hence -1;
    // anything below INT64_MIN clamps to a low half of 0. A 0x prefix counts toward the width, so
    // %2x of 0x1F has no digit left and fails, while %3x stores 1.
    const IntCase ints[] = {
        {"%d", "42abc", 42, 1},
        {"%d", "abc", 0, 0},
        {"%d", "  +7", 7, 1},
        {"%d", "-1", -1, 1},
        {"%d", "2147483648", INT32_MIN, 1},
        {"%d", "4294967297", 1, 1},
        {"%d", "9223372036854775807", -1, 1},
        {"%d", "9223372036854775808", -1, 1},
        {"%d", "99999999999999999999", -1, 1},
        {"%d", "-4294967297", -1, 1},
        {"%d", "-9223372036854775808", 0, 1},
        {"%d", "-9223372036854775809", 0, 1},
        {"%d", "-99999999999999999999", 0, 1},
        {"%3d", "12345", 123, 1},
        {"%D", "12", 12, 1},
        {"%I32d", "-12", -12, 1},
        {"%o", "017", 15, 1},
        {"%o", "8", 0, 0},
        {"%x", "0x1F", 31, 1},
        {"%X", "1fz", 31, 1},
        {"%x", "0xg", 0, 1},
        {"%2x", "0x1F", 0, 0},
        {"%3x", "0x1F", 1, 1},
        {"%i", "0x1F", 31, 1},
        {"%i", "017", 15, 1},
        {"%i", "-0x10", -16, 1},
        {"%i", "09", 0, 1},
        {"%d", "- 5", 0, 0},
    };
    CheckInts<int32_t>(ints, sizeof(ints) / sizeof(ints[0]));

    // Expected values are written signed because the cell is read back as int32_t. A minus negates
    // within 64 bits before the cut, so -4294967297 ends in 32 one bits, which read as -1.
    const IntCase uints[] = {
        {"%u", "4294967295", static_cast<int32_t>(4294967295u), 1},
        {"%u", "4294967296", 0, 1},
        {"%u", "-1", -1, 1},
        {"%u", "-4294967296", 0, 1},
        {"%u", "-4294967297", -1, 1},
        {"%u", "99999999999999999999", -1, 1},
        {"%x", "fffffffff", -1, 1},
        {"%x", "0x10000000000000000", -1, 1},
    };
    CheckInts<int32_t>(uints, sizeof(uints) / sizeof(uints[0]));

    const IntCase wide[] = {
        {"%lld", "9223372036854775807", INT64_MAX, 1},
        {"%lld", "9223372036854775808", INT64_MAX, 1},
        {"%lld", "-9223372036854775808", INT64_MIN, 1},
        {"%lld", "-9223372036854775809", INT64_MIN, 1},
        {"%lld", "18446744073709551616", INT64_MAX, 1},
        {"%ld", "-5000000000", -5000000000LL, 1},
        {"%jd", "123", 123, 1},
        {"%I64d", "-5000000000", -5000000000LL, 1},
        {"%Id", "5000000000", 5000000000LL, 1},
        {"%I", "0x10", 16, 1},
        {"%llu", "18446744073709551615", -1, 1},
        {"%llu", "18446744073709551616", -1, 1},
        {"%llu", "-2", -2, 1},
        {"%llx", "0x7fffffffffffffff", INT64_MAX, 1},
        {"%llo", "1777777777777777777777", -1, 1},
        {"%llo", "7777777777777777777777", -1, 1},
        {"%p", "0x1234", 0x1234, 1},
    };
    CheckInts<int64_t>(wide, sizeof(wide) / sizeof(wide[0]));

    // The cut to 16 bits drops multiples of 65536: 70000 leaves 4464.
    const IntCase shorts[] = {
        {"%hd", "70000", 4464, 1},
        {"%hd", "-70000", -4464, 1},
        {"%hd", "9223372036854775808", -1, 1},
        {"%hd", "99999999999999999999", -1, 1},
        {"%hd", "-99999999999999999999", 0, 1},
        {"%hu", "65536", 0, 1},
        {"%hu", "-1", -1, 1},
    };
    CheckInts<int16_t>(shorts, sizeof(shorts) / sizeof(shorts[0]));

    // The same at 8 bits: 300 less 256 is 44, and -129 plus 256 is 127.
    const IntCase chars[] = {
        {"%hhd", "300", 44, 1},
        {"%hhd", "-129", 127, 1},
        {"%hhu", "255", -1, 1},
        {"%hhx", "1ff", -1, 1},
    };
    CheckInts<int8_t>(chars, sizeof(chars) / sizeof(chars[0]));
}

TEST(SecurecScanTest, SeveralFieldsAndLiterals)
{
    int a = -7;
    int b = -7;
    // A suppressed field consumes its text but takes no argument and is not counted.
    EXPECT_EQ(sscanf_s("1 2", "%*d%d", &a), 1);
    EXPECT_EQ(a, 2);
    // The leading 0 makes %i read octal, where 9 is no digit, so the field ends there and the 9 is
    // left for %d.
    EXPECT_EQ(sscanf_s("09", "%i%d", &a, &b), 2);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 9);
    EXPECT_EQ(sscanf_s("12345", "%3d%d", &a, &b), 2);
    EXPECT_EQ(a, 123);
    EXPECT_EQ(b, 45);
    EXPECT_EQ(sscanf_s("1,2", "%d,%d", &a, &b), 2);
    b = -7;
    // The semicolon does not match the comma, so scanning stops with the one field already stored
    // and b keeps its -7.
    EXPECT_EQ(sscanf_s("3;4", "%d,%d", &a, &b), 1);
    EXPECT_EQ(b, -7);
    EXPECT_EQ(sscanf_s("w 5", "w%d", &a), 1);
    EXPECT_EQ(a, 5);
    // b is passed twice, so 480 is overwritten by 255, yet all three fields count.
    EXPECT_EQ(sscanf_s("P6\n640 480\n255\n", "P6 %d %d %d", &a, &b, &b), 3);
    EXPECT_EQ(a, 640);
    EXPECT_EQ(b, 255);
    EXPECT_EQ(sscanf_s("%5", "%%%d", &a), 1);
    EXPECT_EQ(a, 5);
    EXPECT_EQ(sscanf_s("k", "%k"), 0);
    char word[8];
    EXPECT_EQ(sscanf_s("ab 5", "%*s%d", &a), 1);
    EXPECT_EQ(sscanf_s("ab 5", "%s%d", word, Size(sizeof(word)), &a), 2);
    EXPECT_STREQ(word, "ab");
}

TEST(SecurecScanTest, CharactersConsumed)
{
    int v = 0;
    int n = -1;
    EXPECT_EQ(sscanf_s("12", "%d%n", &v, &n), 1);
    EXPECT_EQ(v, 12);
    EXPECT_EQ(n, 2);
    short sn = -1;
    signed char cn = -1;
    long long ln = -1;
    // Each %n form stores the offset reached, at its own size and without adding to the result: 4
    // after two blanks and 34, 5 after the blank in the format, 6 once %*c has skipped the x.
    EXPECT_EQ(sscanf_s("  34 xy", "%d%hn %hhn%*c%lln", &v, &sn, &cn, &ln), 1);
    EXPECT_EQ(sn, 4);
    EXPECT_EQ(cn, 5);
    EXPECT_EQ(ln, 6);
    n = -1;
    EXPECT_EQ(sscanf_s("abc", "%n", &n), 0);
    EXPECT_EQ(n, 0);
}

TEST(SecurecScanTest, Floats)
{
    float f = 0;
    double d = 0;
    EXPECT_EQ(sscanf_s("-1.5e3", "%f", &f), 1);
    EXPECT_EQ(f, -1500.0f);
    EXPECT_EQ(sscanf_s("-1.5e3", "%lf", &d), 1);
    EXPECT_EQ(d, -1500.0);
    EXPECT_EQ(sscanf_s(".5", "%f", &f), 1);
    EXPECT_EQ(f, 0.5f);
    EXPECT_EQ(sscanf_s("+2.25", "%e", &f), 1);
    EXPECT_EQ(f, 2.25f);
    EXPECT_EQ(sscanf_s("7.", "%G", &f), 1);
    EXPECT_EQ(f, 7.0f);
    EXPECT_EQ(sscanf_s("1.2345", "%3f", &f), 1);
    EXPECT_EQ(f, 1.2f);
    // %Lf stores a double here, not a long double, so the destination must be a double.
    EXPECT_EQ(sscanf_s("0.1", "%Lf", &d), 1);
    EXPECT_EQ(d, 0.1);
    int rest = 0;
    EXPECT_EQ(sscanf_s("1e5x", "%lf%n", &d, &rest), 1);
    EXPECT_EQ(d, 1e5);
    EXPECT_EQ(rest, 3);
    f = 9;
    EXPECT_EQ(sscanf_s(". x", "%f", &f), 0);
    EXPECT_EQ(sscanf_s("abc", "%f", &f), 0);
    // A point without digits is a failed match, result 0, when more text follows, but -1 when the
    // text ends there. In both cases f is left alone.
    EXPECT_EQ(sscanf_s(".", "%f", &f), -1);
    EXPECT_EQ(f, 9.0f);
    // Longer than the stack buffer: the text moves to the heap (twice).
    std::string longNumber = "1" + std::string(900, '0') + "e-900";
    // The 906 characters are 1e900 scaled back by e-900, so the value is 1 only if the whole text,
    // exponent included, reaches the conversion.
    EXPECT_EQ(sscanf_s(longNumber.c_str(), "%lf", &d), 1);
    EXPECT_DOUBLE_EQ(d, 1.0);
}

struct TextCase {
    const char* format;
    const char* text;
    unsigned size;
    const char* expect; // the destination afterwards
    int ret;
};

TEST(SecurecScanTest, StringsSetsAndFullDestinations)
{
    // Four characters need five bytes, so abcd with size 4 is emptied and not counted, while a
    // size of 0 or 0x80000000 leaves the buffer untouched. In sets, a ] in first place is a
    // member, and the reversed z-a is no range but the three characters z, - and a, which is why b
    // ends the match. An unclosed set empties the destination.
    const TextCase cases[] = {
        {"%s", "abc", 4, "abc", 1},
        {"%s", "abcd", 4, "", 0},
        {"%s", "  abc def", 8, "abc", 1},
        {"%s", "a\x01" "b c", 8, "a\x01" "b", 1},
        {"%3s", "abcdef", 4, "abc", 1},
        {"%s", "abc", 0, "prev", 0},
        {"%s", "abc", 0x80000000u, "prev", 0},
        {"%[a-c]", "abcd", 8, "abc", 1},
        {"%[^,]", "x,y", 8, "x", 1},
        {"%[]a]", "a]]b", 8, "a]]", 1},
        {"%[^]]", "ab]c", 8, "ab", 1},
        {"%[z-a]", "z-ab", 8, "z-a", 1},
        {"%[a-c-e]", "c-eda", 8, "c-e", 1},
        {"%[a-]", "-a-b", 8, "-a-", 1},
        {"%[a-c]", "xyz", 8, "prev", 0},
        {"%[a-c]", "abcabc", 4, "", 0},
        {"%[abc", "abc", 8, "", 0},
        {"%2[a-c]", "abc", 8, "ab", 1},
        {"%{", "abc", 8, "prev", 0},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " of \"" + c.text + "\"");
        char buf[16] = "prev";
        EXPECT_EQ(sscanf_s(c.text, c.format, buf, c.size), c.ret);
        EXPECT_STREQ(buf, c.expect);
    }

    // c: white space included, no terminator, and never past the given size.
    char chars[8];
    memset(chars, '#', sizeof(chars));
    EXPECT_EQ(sscanf_s(" x", "%c", chars, Size(1)), 1);
    EXPECT_EQ(chars[0], ' ');
    EXPECT_EQ(chars[1], '#');
    EXPECT_EQ(sscanf_s("abcdef", "%3c", chars, Size(3)), 1);
    EXPECT_EQ(std::string(chars, 4), "abc#");
    // The size runs out at the third character. Only the first element is zeroed then, so the b
    // already stored remains.
    EXPECT_EQ(sscanf_s("abcdef", "%3c", chars, Size(2)), 0);
    EXPECT_EQ(chars[0], '\0');
    EXPECT_EQ(chars[1], 'b');
    memset(chars, '#', sizeof(chars));
    // Fewer characters than the width still count as a field when the text ends, and no terminator
    // is added.
    EXPECT_EQ(sscanf_s("ab", "%5c", chars, Size(8)), 1);
    EXPECT_EQ(std::string(chars, 3), "ab#");
    char second[4] = "old";
    EXPECT_EQ(sscanf_s("xy", "%c%s", chars, Size(1), second, Size(4)), 2);
    EXPECT_STREQ(second, "y");
}

TEST(SecurecScanTest, WideDestinations)
{
    wchar_t wide[8];
    EXPECT_EQ(sscanf_s("hi there", "%ls", wide, Size(8)), 1);
    EXPECT_STREQ(wide, L"hi");
    EXPECT_EQ(sscanf_s("abc", "%S", wide, Size(8)), 1);
    EXPECT_STREQ(wide, L"abc");
    EXPECT_EQ(sscanf_s("bca-", "%l[a-c]", wide, Size(8)), 1);
    EXPECT_STREQ(wide, L"bca");
    wchar_t wc = 0;
    EXPECT_EQ(sscanf_s("q", "%lc", &wc, Size(1)), 1);
    EXPECT_EQ(wc, L'q');
    EXPECT_EQ(sscanf_s("r", "%C", &wc, Size(1)), 1);
    EXPECT_EQ(wc, L'r');
    // Full: the first character becomes a 4-byte terminator.
    wmemset(wide, L'z', 8);
    EXPECT_EQ(sscanf_s("abcd", "%ls", wide, Size(3)), 0);
    EXPECT_EQ(wide[0], L'\0');
    EXPECT_EQ(wide[1], L'b');
    // 0x20000000 elements of four bytes come to 0x80000000 bytes, the size that the narrow case
    // refuses as well.
    EXPECT_EQ(sscanf_s("abcd", "%ls", wide, Size(0x20000000)), 0);
    // A byte sequence without a wide form (none above 0x7f in the C locale) is stored as "?".
    EXPECT_EQ(sscanf_s("\xc3\xa9x", "%ls", wide, Size(8)), 1);
    EXPECT_STREQ(wide, L"??x");
    // An upper-case S with h stays narrow.
    char narrow[8];
    EXPECT_EQ(sscanf_s("abc", "%hS", narrow, Size(8)), 1);
    EXPECT_STREQ(narrow, "abc");
}

TEST(SecurecScanTest, FailuresReturnMinusOne)
{
    int v = 5;
    char buf[8] = "prev";
    EXPECT_EQ(sscanf_s(nullptr, "%d", &v), -1);
    EXPECT_EQ(sscanf_s("1", nullptr), -1);
    EXPECT_EQ(sscanf_s("   ", "%d", &v), -1);
    // The literal matches, but the text ends before any field is converted, which gives -1 rather
    // than 0.
    EXPECT_EQ(sscanf_s("x", "x%d", &v), -1);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(sscanf_s("5", "%d", static_cast<int*>(nullptr)), -1);
    // A null destination makes the whole call fail, even though the first field has a value and a
    // place for it.
    EXPECT_EQ(sscanf_s("5 6", "%d %d", &v, static_cast<int*>(nullptr)), -1);
    EXPECT_EQ(sscanf_s("abc", "%s", static_cast<char*>(nullptr), Size(4)), -1);
    EXPECT_EQ(sscanf_s("5", "%0d", &v), -1);
    EXPECT_EQ(sscanf_s("5", "%214748370d", &v), -1);
    EXPECT_EQ(sscanf_s("x5", "%%%d", &v), -1);
    // A lone percent at the end gives -1 although %d has already matched.
    EXPECT_EQ(sscanf_s("5x", "%d%", &v), -1);
    EXPECT_EQ(sscanf_s("ka", "%ka"), 0); // a matched letter, then a plain character
    EXPECT_EQ(sscanf_s("kb", "%q"), -1);

    // An empty text: the first string or character destination gets an empty string.
    EXPECT_EQ(sscanf_s("", "%s", buf, Size(sizeof(buf))), -1);
    EXPECT_STREQ(buf, "");
    strcpy(buf, "prev");
    // A literal before the directive does not prevent the clearing of its destination.
    EXPECT_EQ(sscanf_s("", "x%c", buf, Size(sizeof(buf))), -1);
    EXPECT_STREQ(buf, "");
    strcpy(buf, "prev");
    EXPECT_EQ(sscanf_s("", "%[ab]", buf, Size(sizeof(buf))), -1);
    EXPECT_STREQ(buf, "");
    strcpy(buf, "prev");
    // An unclosed set leaves the buffer alone when the text is empty, unlike the same format with
    // text to read.
    EXPECT_EQ(sscanf_s("", "%[ab", buf, Size(sizeof(buf))), -1);
    EXPECT_STREQ(buf, "prev");
    EXPECT_EQ(sscanf_s("", "%*s", buf, Size(sizeof(buf))), -1);
    EXPECT_STREQ(buf, "prev");
    EXPECT_EQ(sscanf_s("", "%s", buf, Size(0)), -1);
    EXPECT_STREQ(buf, "prev");
    // Only a leading text directive has its destination cleared; here %d comes first, so buf keeps
    // its content.
    EXPECT_EQ(sscanf_s("", "%d%s", &v, buf, Size(sizeof(buf))), -1);
    EXPECT_STREQ(buf, "prev");
    wchar_t wide[4] = L"ab";
    // One whole wide element is zeroed, and the rest of the array stays.
    EXPECT_EQ(sscanf_s("", "%ls", wide, Size(4)), -1);
    EXPECT_EQ(wide[0], L'\0');
    EXPECT_EQ(wide[1], L'b');
}

} // namespace
