// Bounds-checked copies, moves, fills and string copies: codes and the destination's state.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/securec.h"

namespace {

// Drives the bounds-checked memory and string functions through a table and checks, for each row,
// the returned code and the state of the memory around the destination. A row names the function,
// how dest and source are laid out, the sizes, and what should be left behind. The table test
// builds a fresh arena, derives the expected arena from the row with the plain C functions, makes
// the call through Call and compares the two arenas byte by byte. Further tests sweep the small
// copies and fills over offsets and lengths, and check the byte used for filling, how far string
// sources are read, and the version getter.
enum class Op {
    Memcpy,
    MemcpySmall,
    MemcpySmallTrusted,
    Memmove,
    Memset,
    MemsetSmall,
    MemsetSmallTrusted,
    Strcpy,
    Strncpy,
    StrcpyCheck,
    StrncpyCheck,
};

// Separate is a buffer of its own, so overlap is impossible. InArena places the source at
// srcOffset from dest and gives the overlap rows their geometry. The memset rows use Null because
// Call passes no source to those functions.
enum class Src { Separate, Null, InArena };
// The state is part of the contract as much as the code is. Rows whose code ends in _AND_RESET
// expect a cleared, filled or terminated dest, while rows with plain SECUREC_ERANGE or
// SECUREC_EINVAL expect no write.
enum class After {
    Untouched,  // no byte of the arena changed
    Copied,     // count bytes moved from the source, nothing else changed
    Filled,     // count bytes set to the fill value
    // The reset covers destMax, not count: "memcpy 11 into 10" clears 10 bytes and must leave the
    // eleventh alone.
    Zeroed,     // destMax bytes zero
    FilledFull, // destMax bytes set to the fill value
    // String functions reset by ending the string at its first byte, so the rest of the old
    // contents stays and is compared too.
    Terminated, // dest[0] is the terminator, nothing else changed
    Text,       // dest holds `result` and its terminator, nothing else changed
};

// The checked functions refuse this destMax with SECUREC_ERANGE, while the trusted twins accept it
// when the rest of the call is valid. The arena is far smaller, so no row using it as destMax may
// expect a state that writes destMax bytes.
constexpr size_t kHuge = 0x80000000u;
// Differs from the bytes that arena (0x80 to 0xff) and source (1 to 64) start with, so a filled
// byte can't be mistaken for an old one.
constexpr int kFill = 0x5a;
// Leaves 40 bytes below dest, enough for the lowest srcOffset of -8, and 88 above it. Stray writes
// on either side land in compared bytes.
constexpr ptrdiff_t kDestAt = 40;

struct CopyCase {
    const char* what;
    Op op;
    bool nullDest;
    Src src;
    // Offset 8 with count 8 only touches dest, as [0,8) and [8,16) share no byte. Offset 4 shares
    // bytes 4 to 7 and counts as overlap for memcpy_s.
    ptrdiff_t srcOffset; // from dest, for Src::InArena
    size_t destMax;
    // Means the character limit for the strncpy functions. The strcpy rows leave it 0 because Call
    // doesn't pass it on.
    size_t count;
    // Placed at the source address before the call. It must fit the 64-byte source buffer with its
    // terminator, which the longest row does with 44 bytes.
    const char* text; // string source (string functions)
    int code;
    After after;
    // Must be set when after is Text, since the test takes its length. Other rows leave it null.
    const char* result;
};

// The rows also pin the order of checks: a null dest with destMax 0 gives SECUREC_ERANGE, so the
// size is judged before the pointer. memset_s differs from memcpy_s in accepting destMax 0 with
// count 0 for a real dest. String lengths include the terminator: "abcd" needs 5 bytes and fits
// destMax 5, while "abcde" needs 6. For strncpy, count 100 with "ab" passes because the string's
// own length decides, yet kHuge is refused even for "ab". The check twins still write a terminator
// on reset and for count 0.
const CopyCase kCases[] = {
    // memcpy_s
    {"memcpy copies", Op::Memcpy, false, Src::Separate, 0, 16, 8, nullptr, EOK, After::Copied, nullptr},
    {"memcpy exact fit", Op::Memcpy, false, Src::Separate, 0, 16, 16, nullptr, EOK, After::Copied, nullptr},
    {"memcpy count 0", Op::Memcpy, false, Src::Separate, 0, 16, 0, nullptr, EOK, After::Untouched, nullptr},
    {"memcpy destMax 0", Op::Memcpy, false, Src::Separate, 0, 0, 0, nullptr, SECUREC_ERANGE, After::Untouched, nullptr},
    {"memcpy destMax huge", Op::Memcpy, false, Src::Separate, 0, kHuge, 8, nullptr, SECUREC_ERANGE, After::Untouched,
     nullptr},
    {"memcpy destMax 0 null dest", Op::Memcpy, true, Src::Separate, 0, 0, 8, nullptr, SECUREC_ERANGE, After::Untouched,
     nullptr},
    {"memcpy null dest", Op::Memcpy, true, Src::Separate, 0, 16, 8, nullptr, SECUREC_EINVAL, After::Untouched, nullptr},
    {"memcpy null src", Op::Memcpy, false, Src::Null, 0, 16, 8, nullptr, SECUREC_EINVAL_AND_RESET, After::Zeroed,
     nullptr},
    {"memcpy 11 into 10", Op::Memcpy, false, Src::Separate, 0, 10, 11, nullptr, SECUREC_ERANGE_AND_RESET,
     After::Zeroed, nullptr},
    {"memcpy onto itself", Op::Memcpy, false, Src::InArena, 0, 16, 8, nullptr, EOK, After::Untouched, nullptr},
    {"memcpy src inside dest", Op::Memcpy, false, Src::InArena, 4, 16, 8, nullptr, SECUREC_EOVERLAP_AND_RESET,
     After::Zeroed, nullptr},
    {"memcpy dest inside src", Op::Memcpy, false, Src::InArena, -4, 16, 8, nullptr, SECUREC_EOVERLAP_AND_RESET,
     After::Zeroed, nullptr},
    {"memcpy adjacent above", Op::Memcpy, false, Src::InArena, 8, 16, 8, nullptr, EOK, After::Copied, nullptr},
    {"memcpy adjacent below", Op::Memcpy, false, Src::InArena, -8, 16, 8, nullptr, EOK, After::Copied, nullptr},
    // the small and trusted twins share the codes
    {"small copies", Op::MemcpySmall, false, Src::Separate, 0, 32, 13, nullptr, EOK, After::Copied, nullptr},
    {"small destMax huge", Op::MemcpySmall, false, Src::Separate, 0, kHuge, 8, nullptr, SECUREC_ERANGE,
     After::Untouched, nullptr},
    {"small overlap", Op::MemcpySmall, false, Src::InArena, 3, 16, 8, nullptr, SECUREC_EOVERLAP_AND_RESET,
     After::Zeroed, nullptr},
    {"small null src", Op::MemcpySmall, false, Src::Null, 0, 16, 8, nullptr, SECUREC_EINVAL_AND_RESET, After::Zeroed,
     nullptr},
    {"trusted takes huge destMax", Op::MemcpySmallTrusted, false, Src::Separate, 0, kHuge, 8, nullptr, EOK,
     After::Copied, nullptr},
    {"trusted huge destMax failing", Op::MemcpySmallTrusted, false, Src::Null, 0, kHuge, 8, nullptr, SECUREC_ERANGE,
     After::Untouched, nullptr},
    {"trusted 17 into 16", Op::MemcpySmallTrusted, false, Src::Separate, 0, 16, 17, nullptr, SECUREC_ERANGE_AND_RESET,
     After::Zeroed, nullptr},
    // memmove_s
    {"memmove copies", Op::Memmove, false, Src::Separate, 0, 16, 8, nullptr, EOK, After::Copied, nullptr},
    {"memmove src inside dest", Op::Memmove, false, Src::InArena, 4, 16, 8, nullptr, EOK, After::Copied, nullptr},
    {"memmove dest inside src", Op::Memmove, false, Src::InArena, -4, 16, 8, nullptr, EOK, After::Copied, nullptr},
    {"memmove onto itself", Op::Memmove, false, Src::InArena, 0, 16, 8, nullptr, EOK, After::Untouched, nullptr},
    {"memmove count 0", Op::Memmove, false, Src::Separate, 0, 16, 0, nullptr, EOK, After::Untouched, nullptr},
    {"memmove destMax 0", Op::Memmove, true, Src::Separate, 0, 0, 0, nullptr, SECUREC_ERANGE, After::Untouched,
     nullptr},
    {"memmove destMax huge", Op::Memmove, false, Src::Separate, 0, kHuge, 8, nullptr, SECUREC_ERANGE,
     After::Untouched, nullptr},
    {"memmove null dest", Op::Memmove, true, Src::Separate, 0, 16, 8, nullptr, SECUREC_EINVAL, After::Untouched,
     nullptr},
    {"memmove null src", Op::Memmove, false, Src::Null, 0, 16, 8, nullptr, SECUREC_EINVAL_AND_RESET, After::Zeroed,
     nullptr},
    {"memmove too long", Op::Memmove, false, Src::InArena, 2, 10, 11, nullptr, SECUREC_ERANGE_AND_RESET,
     After::Zeroed, nullptr},
    // memset_s and twins
    {"memset fills", Op::Memset, false, Src::Null, 0, 16, 6, nullptr, EOK, After::Filled, nullptr},
    {"memset 6 into 4", Op::Memset, false, Src::Null, 0, 4, 6, nullptr, SECUREC_ERANGE_AND_RESET, After::FilledFull,
     nullptr},
    {"memset destMax 0 count 0", Op::Memset, false, Src::Null, 0, 0, 0, nullptr, EOK, After::Untouched, nullptr},
    {"memset destMax 0 count 1", Op::Memset, false, Src::Null, 0, 0, 1, nullptr, SECUREC_ERANGE, After::Untouched,
     nullptr},
    {"memset destMax huge", Op::Memset, false, Src::Null, 0, kHuge, 4, nullptr, SECUREC_ERANGE, After::Untouched,
     nullptr},
    {"memset null dest", Op::Memset, true, Src::Null, 0, 16, 4, nullptr, SECUREC_EINVAL, After::Untouched, nullptr},
    {"memset null dest destMax 0", Op::Memset, true, Src::Null, 0, 0, 0, nullptr, SECUREC_ERANGE, After::Untouched,
     nullptr},
    {"memset small fills", Op::MemsetSmall, false, Src::Null, 0, 32, 19, nullptr, EOK, After::Filled, nullptr},
    {"memset small too long", Op::MemsetSmall, false, Src::Null, 0, 8, 9, nullptr, SECUREC_ERANGE_AND_RESET,
     After::FilledFull, nullptr},
    {"memset trusted huge destMax", Op::MemsetSmallTrusted, false, Src::Null, 0, kHuge, 7, nullptr, EOK,
     After::Filled, nullptr},
    {"memset trusted null dest", Op::MemsetSmallTrusted, true, Src::Null, 0, 8, 7, nullptr, SECUREC_EINVAL,
     After::Untouched, nullptr},
    // strcpy_s
    {"strcpy fits", Op::Strcpy, false, Src::Separate, 0, 5, 0, "abcd", EOK, After::Text, "abcd"},
    {"strcpy one too long", Op::Strcpy, false, Src::Separate, 0, 5, 0, "abcde", SECUREC_ERANGE_AND_RESET,
     After::Terminated, nullptr},
    {"strcpy long string", Op::Strcpy, false, Src::Separate, 0, 64, 0,
     "a string well beyond the inline copy length", EOK, After::Text, "a string well beyond the inline copy length"},
    {"strcpy empty", Op::Strcpy, false, Src::Separate, 0, 1, 0, "", EOK, After::Text, ""},
    {"strcpy null src", Op::Strcpy, false, Src::Null, 0, 5, 0, nullptr, SECUREC_EINVAL_AND_RESET, After::Terminated,
     nullptr},
    {"strcpy null dest", Op::Strcpy, true, Src::Separate, 0, 5, 0, "ab", SECUREC_EINVAL, After::Untouched, nullptr},
    {"strcpy destMax 0", Op::Strcpy, true, Src::Separate, 0, 0, 0, "ab", SECUREC_ERANGE, After::Untouched, nullptr},
    {"strcpy destMax huge", Op::Strcpy, false, Src::Separate, 0, kHuge, 0, "ab", SECUREC_ERANGE, After::Untouched,
     nullptr},
    {"strcpy onto itself", Op::Strcpy, false, Src::InArena, 0, 8, 0, "abc", EOK, After::Untouched, nullptr},
    {"strcpy src inside dest", Op::Strcpy, false, Src::InArena, 2, 16, 0, "abcdef", SECUREC_EOVERLAP_AND_RESET,
     After::Terminated, nullptr},
    {"strcpy dest inside src", Op::Strcpy, false, Src::InArena, -2, 16, 0, "abcdef", SECUREC_EOVERLAP_AND_RESET,
     After::Terminated, nullptr},
    {"strcpy adjacent", Op::Strcpy, false, Src::InArena, 4, 16, 0, "abc", EOK, After::Text, "abc"},
    // strncpy_s
    {"strncpy count 4", Op::Strncpy, false, Src::Separate, 0, 5, 4, "abcdefgh", EOK, After::Text, "abcd"},
    {"strncpy count 5", Op::Strncpy, false, Src::Separate, 0, 5, 5, "abcdefgh", SECUREC_ERANGE_AND_RESET,
     After::Terminated, nullptr},
    {"strncpy count 0", Op::Strncpy, false, Src::Separate, 0, 5, 0, "abcdefgh", EOK, After::Terminated, nullptr},
    {"strncpy count huge", Op::Strncpy, false, Src::Separate, 0, 5, kHuge, "abcdefgh", SECUREC_ERANGE_AND_RESET,
     After::Terminated, nullptr},
    {"strncpy short string big count", Op::Strncpy, false, Src::Separate, 0, 5, 100, "ab", EOK, After::Text, "ab"},
    {"strncpy null src", Op::Strncpy, false, Src::Null, 0, 5, 3, nullptr, SECUREC_EINVAL_AND_RESET, After::Terminated,
     nullptr},
    {"strncpy null dest", Op::Strncpy, true, Src::Separate, 0, 5, 3, "ab", SECUREC_EINVAL, After::Untouched, nullptr},
    {"strncpy destMax 0", Op::Strncpy, false, Src::Separate, 0, 0, 3, "ab", SECUREC_ERANGE, After::Untouched,
     nullptr},
    {"strncpy destMax huge", Op::Strncpy, false, Src::Separate, 0, kHuge, 3, "ab", SECUREC_ERANGE, After::Untouched,
     nullptr},
    {"strncpy overlap", Op::Strncpy, false, Src::InArena, 2, 16, 5, "abcdefgh", SECUREC_EOVERLAP_AND_RESET,
     After::Terminated, nullptr},
    {"strncpy overlap below", Op::Strncpy, false, Src::InArena, -3, 16, 5, "abcdefgh", SECUREC_EOVERLAP_AND_RESET,
     After::Terminated, nullptr},
    {"strncpy onto itself cuts", Op::Strncpy, false, Src::InArena, 0, 16, 3, "abcdef", EOK, After::Text, "abc"},
    // check twins copy nothing
    {"strcpy_s_check fits", Op::StrcpyCheck, false, Src::Separate, 0, 5, 0, "abcd", EOK, After::Untouched, nullptr},
    {"strcpy_s_check too long", Op::StrcpyCheck, false, Src::Separate, 0, 5, 0, "abcde", SECUREC_ERANGE_AND_RESET,
     After::Terminated, nullptr},
    {"strcpy_s_check overlap untested", Op::StrcpyCheck, false, Src::InArena, 2, 16, 0, "abcdef", EOK,
     After::Untouched, nullptr},
    {"strcpy_s_check null src", Op::StrcpyCheck, false, Src::Null, 0, 5, 0, nullptr, SECUREC_EINVAL_AND_RESET,
     After::Terminated, nullptr},
    {"strncpy_s_check fits", Op::StrncpyCheck, false, Src::Separate, 0, 5, 4, "abcdefgh", EOK, After::Untouched,
     nullptr},
    {"strncpy_s_check count 0", Op::StrncpyCheck, false, Src::Separate, 0, 5, 0, "abcdefgh", EOK, After::Terminated,
     nullptr},
    {"strncpy_s_check too long", Op::StrncpyCheck, false, Src::Separate, 0, 5, 5, "abcdefgh",
     SECUREC_ERANGE_AND_RESET, After::Terminated, nullptr},
    {"strncpy_s_check count huge", Op::StrncpyCheck, false, Src::Separate, 0, 5, kHuge, "ab",
     SECUREC_ERANGE_AND_RESET, After::Terminated, nullptr},
    {"strncpy_s_check null dest", Op::StrncpyCheck, true, Src::Separate, 0, 5, 1, "ab", SECUREC_EINVAL,
     After::Untouched, nullptr},
};

// Maps a row to its function. dest and src come in as separate arguments because the test decides
// on null pointers and addresses; the row supplies just the sizes and the operation.
int Call(const CopyCase& c, void* dest, const void* src)
{
    auto* d = static_cast<char*>(dest);
    auto* s = static_cast<const char*>(src);
    // There is no default case, so compilers that warn about unhandled enumerators can point at a
    // new Op that was not added here.
    switch (c.op) {
    case Op::Memcpy: return memcpy_s(dest, c.destMax, src, c.count);
    case Op::MemcpySmall: return memcpy_s_small(dest, c.destMax, src, c.count);
    case Op::MemcpySmallTrusted: return memcpy_s_small_trusted(dest, c.destMax, src, c.count);
    case Op::Memmove: return memmove_s(dest, c.destMax, src, c.count);
    case Op::Memset: return memset_s(dest, c.destMax, kFill, c.count);
    case Op::MemsetSmall: return memset_s_small(dest, c.destMax, kFill, c.count);
    case Op::MemsetSmallTrusted: return memset_s_small_trusted(dest, c.destMax, kFill, c.count);
    case Op::Strcpy: return strcpy_s(d, c.destMax, s);
    case Op::Strncpy: return strncpy_s(d, c.destMax, s, c.count);
    case Op::StrcpyCheck: return strcpy_s_check(d, c.destMax, s);
    case Op::StrncpyCheck: return strncpy_s_check(d, c.destMax, s, c.count);
    }
    // Reached only when op holds no listed enumerator. The return also keeps the function from
    // ending without a value.
    return -1;
}

TEST(SecurecCopyTest, CodesAndDestinationStates)
{
    for (const CopyCase& c : kCases) {
        SCOPED_TRACE(c.what);
        // Built anew for each row, so the writes of one row can't hide or cause a mismatch in the
        // next. The pattern 0x80 + i ends at 0xff without wrapping, so no byte starts as zero and
        // both resets and terminators show.
        std::vector<unsigned char> arena(128);
        for (size_t i = 0; i < arena.size(); ++i) {
            arena[i] = static_cast<unsigned char>(0x80 + i);
        }
        std::vector<unsigned char> source(64);
        for (size_t i = 0; i < source.size(); ++i) {
            source[i] = static_cast<unsigned char>(1 + i);
        }
        unsigned char* dest = arena.data() + kDestAt;
        const unsigned char* src = nullptr;
        if (c.src == Src::Separate) {
            src = source.data();
        } else if (c.src == Src::InArena) {
            src = dest + c.srcOffset;
        }
        // Must come before the expected arena is copied. For an InArena source the text becomes
        // part of the starting state, and may even lie in dest itself, as in "strncpy onto itself
        // cuts". The const_cast is valid because both buffers are non-const objects.
        if (c.text != nullptr && src != nullptr) {
            memcpy(const_cast<unsigned char*>(src), c.text, strlen(c.text) + 1);
        }
        std::vector<unsigned char> expect = arena;
        unsigned char* expectDest = expect.data() + kDestAt;
        // An InArena source has to be read from the expected copy at the same offset. Null rows
        // also get source.data() here, but none of them expects Copied, so it goes unread.
        const unsigned char* expectSrc =
            c.src == Src::InArena ? expect.data() + kDestAt + c.srcOffset : source.data();
        switch (c.after) {
        case After::Untouched: break;
        // memmove is needed because the memmove_s rows with offsets 4 and -4 copy 8 bytes between
        // overlapping ranges.
        case After::Copied: memmove(expectDest, expectSrc, c.count); break;
        case After::Filled: memset(expectDest, kFill, c.count); break;
        case After::Zeroed: memset(expectDest, 0, c.destMax); break;
        case After::FilledFull: memset(expectDest, kFill, c.destMax); break;
        case After::Terminated: expectDest[0] = 0; break;
        // Bytes after the terminator keep their old values: cutting "abcdef" to "abc" leaves the
        // "ef" and its terminator behind.
        case After::Text: memcpy(expectDest, c.result, strlen(c.result) + 1); break;
        }

        // With nullDest the call gets null while the arena still exists, so the comparison below
        // also covers these rows. EXPECT rather than ASSERT lets the remaining rows run after a
        // failure.
        EXPECT_EQ(Call(c, c.nullDest ? nullptr : dest, src), c.code);
        EXPECT_EQ(arena, expect);
    }
}

// The inline copies and fills of the small twins against the platform's, over alignments.
TEST(SecurecCopyTest, SmallCopiesAndFillsOverAlignments)
{
    // Offsets 0 to 8 from 16-byte aligned buffers put source and dest at each position within an
    // 8-byte word, and at the next word, in every combination.
    for (size_t dOff = 0; dOff < 9; ++dOff) {
        for (size_t sOff = 0; sOff < 9; ++sOff) {
            for (size_t count = 1; count <= 80; ++count) {
                alignas(16) unsigned char src[96];
                // Large enough for the stated destMax as well as the copy: offset 8 plus 100 is
                // 108 of 112 bytes, so even a reset of the full destMax would stay inside.
                alignas(16) unsigned char got[112];
                alignas(16) unsigned char want[112];
                for (size_t i = 0; i < sizeof(src); ++i) {
                    // The step of 7 gives 96 different byte values, so a copy shifted by any
                    // distance is noticed. None of them equals the 0xee guard.
                    src[i] = static_cast<unsigned char>(i * 7 + 3);
                }
                memset(got, 0xee, sizeof(got));
                memset(want, 0xee, sizeof(want));
                memcpy(want + dOff, src + sOff, count);
                ASSERT_EQ(memcpy_s_small(got + dOff, 100, src + sOff, count), EOK);
                // Compares the whole buffer, guards included, so bytes written before dOff or past
                // count fail as well as wrong copies.
                ASSERT_EQ(memcmp(got, want, sizeof(got)), 0) << dOff << " " << sOff << " " << count;
            }
        }
        // Sits outside the sOff loop since a fill has no source. Both 255 and -1 must give 0xff
        // bytes, which shows that the upper bits of the int don't matter.
        for (int value : {0, 255, 0x31, -1}) {
            for (size_t count = 1; count <= 40; ++count) {
                alignas(16) unsigned char got[64];
                alignas(16) unsigned char want[64];
                memset(got, 0xee, sizeof(got));
                memset(want, 0xee, sizeof(want));
                memset(want + dOff, value, count);
                // With dOff at most 8, destMax 48 ends at byte 56 of 64, and the longest fill of
                // 40 stays within it.
                ASSERT_EQ(memset_s_small(got + dOff, 48, value, count), EOK);
                ASSERT_EQ(memcmp(got, want, sizeof(got)), 0) << dOff << " " << value << " " << count;
            }
        }
    }
}

TEST(SecurecCopyTest, MemsetUsesTheLowByteOfValue)
{
    unsigned char buf[4] = {1, 2, 3, 4};
    // 0x1ff is 511, whose low byte is 0xff. The count of 2 must leave buf[2] at 3 although destMax
    // is 4.
    EXPECT_EQ(memset_s(buf, sizeof(buf), 0x1ff, 2), EOK);
    EXPECT_EQ(buf[0], 0xff);
    EXPECT_EQ(buf[1], 0xff);
    EXPECT_EQ(buf[2], 3);
}

TEST(SecurecCopyTest, StringCopyReadsNoFurtherThanItsBound)
{
    // A source without terminator within destMax bytes must not be read past them.
    std::vector<char> unterminated(8, 'x');
    // Starts with a nonzero byte, so the terminator checked after the failing call must come from
    // the reset.
    char dest[8] = "keep";
    EXPECT_EQ(strcpy_s(dest, sizeof(dest), unterminated.data()), SECUREC_ERANGE_AND_RESET);
    EXPECT_EQ(dest[0], '\0');
    // The scan must stop at destMax 8 although count allows 20. The vector holds exactly 8
    // characters, so a memory checker can report a read of the ninth.
    EXPECT_EQ(strncpy_s(dest, sizeof(dest), unterminated.data(), 20), SECUREC_ERANGE_AND_RESET);
    // Here count is the bound: 7 characters without a terminator plus the one added by the copy
    // fill dest's 8 bytes exactly, so success must not depend on finding a terminator in the
    // source.
    std::vector<char> seven(7, 'y');
    EXPECT_EQ(strncpy_s(dest, sizeof(dest), seven.data(), 7), EOK);
    EXPECT_EQ(std::string(dest), "yyyyyyy");
}

TEST(SecurecCopyTest, VersionGetter)
{
    unsigned short number = 0;
    const char* text = securec_version(&number);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(strlen(text), 0u);
    EXPECT_EQ(number, 1288);
    // The number is an optional output: null is accepted and the text stays the same.
    EXPECT_STREQ(securec_version(nullptr), text);
}

} // namespace
