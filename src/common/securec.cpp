// Bounds-checked copies, moves, fills and string copies.
#include "common/securec.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr size_t kSmallCopyMax = 64;
constexpr size_t kSmallFillMax = 32;
constexpr size_t kSmallStringMax = 32;
constexpr unsigned short kVersionNumber = 1288;

// Checked before a failure path writes anything, since those paths may fill all destMax bytes or
// store a terminator in the first one.
bool DestMaxValid(size_t destMax)
{
    return destMax != 0 && destMax <= SECUREC_MAX;
}

// Two ranges of n bytes overlap when either starts inside the other.
bool RangesOverlap(const void* dest, const void* src, size_t n)
{
    uintptr_t d = reinterpret_cast<uintptr_t>(dest);
    uintptr_t s = reinterpret_cast<uintptr_t>(src);
    // Equal starts are not reported, so callers compare the pointers themselves. Ranges that only
    // touch do not overlap: with starts 100 and 104, 4 bytes are fine and 5 are not. A zero length
    // never overlaps.
    return (s < d && s + n > d) || (d < s && d + n > s);
}

bool Aligned8(const void* p)
{
    return (reinterpret_cast<uintptr_t>(p) & 7u) == 0;
}

void CopyBytes(unsigned char* d, const unsigned char* s, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        d[i] = s[i];
    }
}

// Short copies inline: byte by byte when either side is unaligned, else in 16- and 8-byte chunks.
void CopySmall(void* dest, const void* src, size_t count)
{
    auto* d = static_cast<unsigned char*>(dest);
    auto* s = static_cast<const unsigned char*>(src);
    if (count > kSmallCopyMax) {
        memcpy(d, s, count);
        return;
    }
    if (!Aligned8(d) || !Aligned8(s)) {
        CopyBytes(d, s, count);
        return;
    }
    // Each loop advances both pointers and lowers count, leaving the tail to CopyBytes: 30 bytes
    // go as one 16-byte chunk, one 8-byte chunk and 6 single bytes.
    for (; count >= 16; count -= 16, d += 16, s += 16) {
        memcpy(d, s, 16);
    }
    for (; count >= 8; count -= 8, d += 8, s += 8) {
        memcpy(d, s, 8);
    }
    CopyBytes(d, s, count);
}

// Short fills inline, with word stores for the values 0 and 255 on an aligned destination.
void FillSmall(void* dest, unsigned char value, size_t count)
{
    auto* d = static_cast<unsigned char*>(dest);
    if (count > kSmallFillMax) {
        memset(d, value, count);
        return;
    }
    if ((value == 0 || value == 0xff) && Aligned8(d)) {
        uint64_t word = value == 0 ? 0 : ~static_cast<uint64_t>(0);
        for (; count >= 8; count -= 8, d += 8) {
            memcpy(d, &word, 8);
        }
    }
    // Finishes the tail after the word stores, or does the whole fill when they were skipped. A
    // 20-byte zero fill on an aligned destination is two words and 4 bytes.
    for (size_t i = 0; i < count; ++i) {
        d[i] = value;
    }
}

// Checks shared by the copies and moves. Returns -1 to go on.
int CopyArgsCheck(void* dest, size_t destMax, const void* src, size_t count)
{
    // The size is judged before the pointers, because the resets below clear all destMax bytes,
    // not just count. destMax must therefore be the real size of the destination, and a refused
    // copy loses its old contents.
    if (!DestMaxValid(destMax)) {
        return SECUREC_ERANGE;
    }
    if (dest == nullptr) {
        return SECUREC_EINVAL;
    }
    // A null source is refused even when count is zero.
    if (src == nullptr) {
        memset(dest, 0, destMax);
        return SECUREC_EINVAL_AND_RESET;
    }
    if (count > destMax) {
        memset(dest, 0, destMax);
        return SECUREC_ERANGE_AND_RESET;
    }
    return -1;
}

// The classification of a copy that missed the fast path.
int CopyFailure(void* dest, size_t destMax, const void* src, size_t count)
{
    int code = CopyArgsCheck(dest, destMax, src, count);
    if (code >= 0) {
        return code;
    }
    // Copying a buffer onto itself is a success with nothing to do. This must come before the
    // overlap test, which does not report equal starts.
    if (dest == src) {
        return EOK;
    }
    if (RangesOverlap(dest, src, count)) {
        memset(dest, 0, destMax);
        return SECUREC_EOVERLAP_AND_RESET;
    }
    return EOK; // a zero count
}

bool CopyFits(void* dest, const void* src, size_t count, size_t destMax)
{
    // A nonzero count no larger than destMax also proves destMax is nonzero, so the fast path
    // needs no separate test for that.
    return count != 0 && dest != nullptr && src != nullptr && count <= destMax && dest != src &&
           !RangesOverlap(dest, src, count);
}

int FillFailure(void* dest, size_t destMax, int value)
{
    if (!DestMaxValid(destMax)) {
        return SECUREC_ERANGE;
    }
    if (dest == nullptr) {
        return SECUREC_EINVAL;
    }
    // Once the size and pointer are ruled out, the cause left is a count above destMax. The buffer
    // is then filled with the requested value, not with zero: 12 bytes of 1 into a buffer of 8
    // sets all 8 to 1 and still returns an error.
    memset(dest, static_cast<unsigned char>(value), destMax);
    return SECUREC_ERANGE_AND_RESET;
}

// Empties the destination string and returns code.
int ResetString(char* dest, int code)
{
    // Only the first byte is cleared, unlike the copies, which wipe the whole destination. Callers
    // must have checked that dest is not null and destMax is at least 1.
    dest[0] = '\0';
    return code;
}

// Checks shared by the string copies before the source is read. Returns -1 to go on.
int StringArgsCheck(char* dest, size_t destMax, const char* src)
{
    if (!DestMaxValid(destMax)) {
        return SECUREC_ERANGE;
    }
    if (dest == nullptr) {
        return SECUREC_EINVAL;
    }
    if (src == nullptr) {
        return ResetString(dest, SECUREC_EINVAL_AND_RESET);
    }
    return -1;
}

// Length of src when it ends within limit bytes, else limit.
size_t BoundedLength(const char* src, size_t limit)
{
    // A result equal to limit means no terminator was found in that range; the callers rely on
    // this to detect a string that does not fit.
    const void* end = memchr(src, '\0', limit);
    return end == nullptr ? limit : static_cast<size_t>(static_cast<const char*>(end) - src);
}

// The checks of strcpy_s before the copy. Returns -1 to go on, with the source length in *len.
int StrcpyCheck(char* dest, size_t destMax, const char* src, size_t* len)
{
    int code = StringArgsCheck(dest, destMax, src);
    if (code >= 0) {
        return code;
    }
    *len = BoundedLength(src, destMax);
    // The terminator needs a byte of its own: with destMax 4, "abc" has length 3 and passes, while
    // "abcd" reaches 4 and is refused.
    return *len == destMax ? ResetString(dest, SECUREC_ERANGE_AND_RESET) : -1;
}

// The checks of strncpy_s before the copy. Returns -1 to go on, with the length to copy in *len:
// the source's, scanned no further than count and destMax.
int StrncpyCheck(char* dest, size_t destMax, const char* src, size_t count, size_t* len)
{
    int code = StringArgsCheck(dest, destMax, src);
    if (code >= 0) {
        return code;
    }
    if (count > SECUREC_MAX) {
        return ResetString(dest, SECUREC_ERANGE_AND_RESET);
    }
    // A zero count is a complete result: the destination becomes empty, and EOK is not negative,
    // so the caller returns without copying.
    if (count == 0) {
        return ResetString(dest, EOK);
    }
    *len = BoundedLength(src, count < destMax ? count : destMax);
    // Only count may shorten the string; a small destination is an error. With destMax 4, "abcd"
    // and count 3 gives length 3 and goes on, while count 4 leaves no room for the terminator and
    // is refused.
    return *len >= destMax ? ResetString(dest, SECUREC_ERANGE_AND_RESET) : -1;
}

} // namespace

int memcpy_s(void* dest, size_t destMax, const void* src, size_t count)
{
    // The usual case is settled by one combined test; CopyFailure works out the exact code only
    // when it fails.
    if (destMax <= SECUREC_MAX && CopyFits(dest, src, count, destMax)) {
        memcpy(dest, src, count);
        return EOK;
    }
    return CopyFailure(dest, destMax, src, count);
}

int memcpy_s_small(void* dest, size_t destMax, const void* src, size_t count)
{
    if (destMax <= SECUREC_MAX && CopyFits(dest, src, count, destMax)) {
        CopySmall(dest, src, count);
        return EOK;
    }
    return CopyFailure(dest, destMax, src, count);
}

int memcpy_s_small_trusted(void* dest, size_t destMax, const void* src, size_t count)
{
    // The upper limit on destMax is not tested before copying, but CopyFailure still applies it.
    // With destMax above SECUREC_MAX, a zero count or equal pointers therefore return
    // SECUREC_ERANGE.
    if (CopyFits(dest, src, count, destMax)) {
        CopySmall(dest, src, count);
        return EOK;
    }
    return CopyFailure(dest, destMax, src, count);
}

int memmove_s(void* dest, size_t destMax, const void* src, size_t count)
{
    // Overlap is allowed here, so the shared argument checks are used directly instead of CopyFits
    // and CopyFailure.
    int code = CopyArgsCheck(dest, destMax, src, count);
    if (code >= 0) {
        return code;
    }
    if (dest != src && count != 0) {
        memmove(dest, src, count);
    }
    return EOK;
}

int memset_s(void* dest, size_t destMax, int value, size_t count)
{
    // A zero count is accepted here, even with destMax 0, and writes nothing.
    if (destMax <= SECUREC_MAX && dest != nullptr && count <= destMax) {
        memset(dest, static_cast<unsigned char>(value), count);
        return EOK;
    }
    return FillFailure(dest, destMax, value);
}

int memset_s_small(void* dest, size_t destMax, int value, size_t count)
{
    if (destMax <= SECUREC_MAX && dest != nullptr && count <= destMax) {
        FillSmall(dest, static_cast<unsigned char>(value), count);
        return EOK;
    }
    return FillFailure(dest, destMax, value);
}

int memset_s_small_trusted(void* dest, size_t destMax, int value, size_t count)
{
    if (dest != nullptr && count <= destMax) {
        FillSmall(dest, static_cast<unsigned char>(value), count);
        return EOK;
    }
    return FillFailure(dest, destMax, value);
}

int strcpy_s(char* dest, size_t destMax, const char* src)
{
    size_t len = 0;
    int code = StrcpyCheck(dest, destMax, src, &len);
    if (code >= 0) {
        return code;
    }
    // Reached only after the string is known to end within destMax, so a string copied onto itself
    // is still checked.
    if (dest == src) {
        return EOK;
    }
    // The extra byte is the terminator, which is copied along with the text.
    if (RangesOverlap(dest, src, len + 1)) {
        return ResetString(dest, SECUREC_EOVERLAP_AND_RESET);
    }
    if (len + 1 <= kSmallStringMax) {
        CopySmall(dest, src, len + 1);
    } else {
        memcpy(dest, src, len + 1);
    }
    return EOK;
}

int strncpy_s(char* dest, size_t destMax, const char* src, size_t count)
{
    size_t len = 0;
    int code = StrncpyCheck(dest, destMax, src, count, &len);
    if (code >= 0) {
        return code;
    }
    // Equal pointers skip the copy but not the terminator below, so the call can shorten a string
    // in place: "hello" with count 2 becomes "he".
    if (dest != src) {
        if (RangesOverlap(dest, src, len + 1)) {
            return ResetString(dest, SECUREC_EOVERLAP_AND_RESET);
        }
        memcpy(dest, src, len);
    }
    // Written separately because count may cut the source before its own terminator. The checks
    // guarantee len is below destMax.
    dest[len] = '\0';
    return EOK;
}

// Runs the checks of strcpy_s without copying, yet it is not read-only: a failed check with a
// usable destination empties it. Overlap is not examined.
int strcpy_s_check(char* dest, size_t destMax, const char* src)
{
    size_t len = 0;
    int code = StrcpyCheck(dest, destMax, src, &len);
    return code >= 0 ? code : EOK;
}

// The same for strncpy_s. A zero count also empties the destination, and returns EOK.
int strncpy_s_check(char* dest, size_t destMax, const char* src, size_t count)
{
    size_t len = 0;
    int code = StrncpyCheck(dest, destMax, src, count, &len);
    return code >= 0 ? code : EOK;
}

const char* securec_version(unsigned short* verNumber)
{
    // The number is optional; the returned text is a string literal, so callers must not free or
    // change it.
    if (verNumber != nullptr) {
        *verNumber = kVersionNumber;
    }
    return "Orvane bounds-checked functions 5.8";
}
