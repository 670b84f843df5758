/*
 * Fills in and releases planar picture records, narrows 16-bit samples to bytes, and offers a few
 * stand-alone integer helpers. The public init and destroy functions are thin wrappers: they add
 * the element size in bytes and a name for the log and the pool, and the shared helpers do the
 * work. An init stores the geometry, checks it, obtains or adopts plane 0, and derives the other
 * plane addresses last. The own flag then decides whether the destroy step gives plane 0 back to
 * the pool. There is no global state, so a record belongs to whoever passes it in.
 */
#include "common/pic.h"

#include <climits>
#include <cmath>

#include "common/log.h"
#include "common/mem_pool.h"

namespace {

constexpr int kPicMallocError = -1000;
constexpr int kPicInvalidInput = -995;

void StoreGeometry(Pic* pic, int width, int height, int stride, int planeNum)
{
    pic->width = width;
    pic->height = height;
    pic->stride = stride;
    pic->planeNum = planeNum;
}

// Derives planes 1 and up from plane 0, so plane 0 must be set and planeNum already checked
// against the array size. With height 100, stride 64 and 2-byte elements a plane takes 12800
// bytes, and plane 2 starts 25600 bytes in. Entries from planeNum on are left as they were.
void SetPlanes(Pic* pic, int elemSize)
{
    unsigned char* base = static_cast<unsigned char*>(pic->plane[0]);
    long long planeBytes = static_cast<long long>(pic->height) * pic->stride * elemSize;
    for (int k = 1; k < pic->planeNum; ++k) {
        pic->plane[k] = base + k * planeBytes;
    }
}

long long PicBytes(int height, int stride, int planeNum, int elemSize)
{
    // Widening the first factor makes the whole product 64-bit. Four planes of 12000 rows, stride
    // 16384, 4 bytes each come to 3145728000 bytes, which InitPic can then see is above INT_MAX.
    return static_cast<long long>(height) * stride * planeNum * elemSize;
}

// At most four planes, no negative extent.
bool GeometryFits(const Pic* pic, const char* func, int line)
{
    // Zero extents pass, so an empty picture counts as valid geometry. The plane limit is what
    // keeps SetPlanes inside the plane array.
    if (pic->planeNum > kPicMaxPlanes || pic->planeNum < 0 || pic->width < 0 || pic->height < 0 || pic->stride < 0) {
        LogPrint(LOG_PRIO_ERROR, kLogTag,
                 "[%-22s - %-4d] ERROR: %s(), line = %d, invalid geometry %d x %d, stride %d, planeNum %d!", func, line,
                 func, line, pic->width, pic->height, pic->stride, pic->planeNum);
        return false;
    }
    return true;
}

// The old contents of the record are overwritten without being released, so a record that still
// owns a buffer must be destroyed first.
int InitPic(Pic* pic, int width, int height, int stride, int planeNum, int elemSize, const char* func, int line)
{
    StoreGeometry(pic, width, height, stride, planeNum);
    pic->own = 1;
    // Cleared before the first early return, so that destroying a record whose init failed finds
    // no block to free.
    pic->plane[0] = nullptr;
    if (!GeometryFits(pic, func, line)) {
        return kPicInvalidInput;
    }
    long long bytes = PicBytes(height, stride, planeNum, elemSize);
    // The pool takes an int size; a larger byte count skips the allocation and ends in the same
    // error as a failed one.
    if (bytes <= INT_MAX) {
        pic->plane[0] = MallocWithTag(static_cast<int>(bytes), func);
    }
    if (pic->plane[0] == nullptr) {
        LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] ERROR: %s(), line = %d, mem malloc error!", func, line, func,
                 line);
        return kPicMallocError;
    }
    SetPlanes(pic, elemSize);
    return 0;
}

int InitPicWithMem(Pic* pic, void* memory, int memoryBytes, int width, int height, int stride, int planeNum,
                   int elemSize, const char* func, int line)
{
    StoreGeometry(pic, width, height, stride, planeNum);
    pic->plane[0] = memory;
    // Borrowed memory is marked before the checks, so a later destroy leaves it alone even when
    // this init fails. After a failure the geometry and plane 0 stay stored but planes 1 and up
    // are not derived, so callers must go by the return code.
    pic->own = 0;
    if (memory == nullptr) {
        LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] %s(),%dline, memory is nullptr !", func, line, func, line);
        return kPicInvalidInput;
    }
    if (!GeometryFits(pic, func, line)) {
        return kPicInvalidInput;
    }
    if (memoryBytes < PicBytes(height, stride, planeNum, elemSize)) {
        LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] %s(),%dline, not enough memory !", func, line, func, line);
        return kPicMallocError;
    }
    SetPlanes(pic, elemSize);
    return 0;
}

// Reads own, so the record must have been through an init or been zeroed. A borrowed plane 0 keeps
// its address, and planes 1 and up are not cleared in either case; none of them may be used
// through the record afterwards.
void DestroyPic(Pic* pic, const char* tag)
{
    StoreGeometry(pic, 0, 0, 0, 0);
    if (pic->own == 1 && pic->plane[0] != nullptr) {
        FreeWithTag(pic->plane[0], tag);
        pic->plane[0] = nullptr;
    }
    // With the flag down, a second call has nothing to free.
    pic->own = 0;
}

}  // namespace

int InitPicU8(Pic* pic, int width, int height, int stride, int planeNum)
{
    return InitPic(pic, width, height, stride, planeNum, 1, __FUNCTION__, __LINE__);
}

int InitPicU16(Pic* pic, int width, int height, int stride, int planeNum)
{
    return InitPic(pic, width, height, stride, planeNum, 2, __FUNCTION__, __LINE__);
}

int InitPicS32(Pic* pic, int width, int height, int stride, int planeNum)
{
    return InitPic(pic, width, height, stride, planeNum, 4, __FUNCTION__, __LINE__);
}

int InitPicWithMemU8(Pic* pic, void* memory, int memoryBytes, int width, int height, int stride, int planeNum)
{
    return InitPicWithMem(pic, memory, memoryBytes, width, height, stride, planeNum, 1, __FUNCTION__, __LINE__);
}

int InitPicWithMemU16(Pic* pic, void* memory, int memoryBytes, int width, int height, int stride, int planeNum)
{
    return InitPicWithMem(pic, memory, memoryBytes, width, height, stride, planeNum, 2, __FUNCTION__, __LINE__);
}

int InitPicWithMemS32(Pic* pic, void* memory, int memoryBytes, int width, int height, int stride, int planeNum)
{
    return InitPicWithMem(pic, memory, memoryBytes, width, height, stride, planeNum, 4, __FUNCTION__, __LINE__);
}

void DestroyPicU8(Pic* pic)
{
    DestroyPic(pic, "DestroyPicU8");
}

void DestroyPicU16(Pic* pic)
{
    DestroyPic(pic, "DestroyPicU16");
}

void DestroyPicS32(Pic* pic)
{
    DestroyPic(pic, "DestroyPicS32");
}

int PicConvertU16ToU8(const Pic* source, Pic* destination, int bitDepth)
{
    // Strides are compared in elements, not bytes, and width is not compared, because the loop
    // below runs over whole rows with their padding.
    if (source == nullptr || destination == nullptr || source->stride != destination->stride ||
        source->height != destination->height || source->planeNum != destination->planeNum) {
        LOGE("%s(),%dline, covert two different size img !", __FUNCTION__, __LINE__);
        return kPicInvalidInput;
    }
    if (bitDepth < 8 || bitDepth > 16) {
        LOGE("%s(),%dline, invalid bitDepth %d !", __FUNCTION__, __LINE__, bitDepth);
        return kPicInvalidInput;
    }
    long long count = static_cast<long long>(source->stride) * source->height * source->planeNum;
    // Tested before the plane pointers, so an empty picture with null planes converts
    // successfully.
    if (count <= 0) {
        return 0;
    }
    const unsigned short* in = static_cast<const unsigned short*>(source->plane[0]);
    unsigned char* out = static_cast<unsigned char*>(destination->plane[0]);
    if (in == nullptr || out == nullptr) {
        LOGE("%s(),%dline, covert two different size img !", __FUNCTION__, __LINE__);
        return kPicInvalidInput;
    }
    unsigned shift = static_cast<unsigned>(bitDepth - 8);
    for (long long i = 0; i < count; ++i) {
        // For 10-bit input the shift is 2 and 1023 becomes 255. A sample above its stated depth
        // wraps instead of saturating: 1024 gives 256, stored as 0.
        out[i] = static_cast<unsigned char>(in[i] >> shift);
    }
    return 0;
}

int RightShiftFloor(int a, int s)
{
    if (a >= 0) {
        return a >> s;
    }
    uint32_t mask = (1u << s) - 1u;
    // Adding the mask to the absolute value rounds it up, and negating that gives the floor
    // without right-shifting a negative number. For a = -5, s = 1: (1 + 5) >> 1 = 3, so the result
    // is -3.
    uint32_t magnitude = (mask - static_cast<uint32_t>(a)) >> s;
    return static_cast<int>(0u - magnitude);
}

int64_t RightShiftFloor64(int64_t a, int s)
{
    if (a >= 0) {
        return a >> s;
    }
    // The mask is built in 32 bits and then widened, which is why s has a smaller range than the
    // 64-bit type suggests.
    uint64_t mask = static_cast<uint32_t>((1u << s) - 1u);
    uint64_t magnitude = (mask - static_cast<uint64_t>(a)) >> s;
    return static_cast<int64_t>(0ull - magnitude);
}

int LeftShiftSigned(int a, int s)
{
    if (a >= 0) {
        return static_cast<int>(static_cast<uint32_t>(a) << s);
    }
    // A double holds an int exactly and scaling by a power of two adds no error, so -3 with s = 4
    // gives exactly -48. The product must fit an int.
    return static_cast<int>(static_cast<double>(a) * std::ldexp(1.0, s));
}

int RoundShift(int a, int s)
{
    uint32_t half = 1u << (s - 1);
    if (a >= 0) {
        return static_cast<int>((static_cast<uint32_t>(a) + half) >> s);
    }
    // Rounds the absolute value and negates it, so both signs round alike. For a = -5, s = 2: (2 +
    // 5) >> 2 = 1, giving -1, where RightShiftFloor gives -2.
    return static_cast<int>(0u - ((half - static_cast<uint32_t>(a)) >> s));
}

int64_t RoundShift64(int64_t a, int s)
{
    uint64_t half = static_cast<uint32_t>(1u << (s - 1));
    if (a >= 0) {
        return static_cast<int64_t>((static_cast<uint64_t>(a) + half) >> s);
    }
    return static_cast<int64_t>(0ull - ((half - static_cast<uint64_t>(a)) >> s));
}

unsigned char MedianU8(unsigned char* values, int count)
{
    if (values == nullptr || count < 1) {
        return 0;
    }
    int middle = count / 2;
    // A selection sort stopped early: after pass i, values[i] is final, so nothing past the middle
    // needs sorting. An even count yields the upper middle value: 4, 1, 3, 2 gives 3. The caller's
    // array is left reordered.
    for (int i = 0; i <= middle; ++i) {
        for (int j = i + 1; j < count; ++j) {
            if (values[j] < values[i]) {
                unsigned char swap = values[i];
                values[i] = values[j];
                values[j] = swap;
            }
        }
    }
    return values[middle];
}

int LinearInterpClamp(int x, int x0, int x1, int y0, int y1)
{
    if (x1 == x0) {
        return y0;
    }
    int low = (x0 < x1) ? x0 : x1;
    int high = (x0 < x1) ? x1 : x0;
    x = (x < low) ? low : ((x > high) ? high : x);
    // Works back from y1, and the division truncates the offset toward zero, so fractions lean
    // toward y1. For x = 3 between 0 and 10 with y from 0 to 5: 7 * -5 / 10 = -3, and the result
    // is 2. When x0 is above x1, both differences change sign and the formula still holds.
    long long offset = static_cast<long long>(x1 - static_cast<long long>(x)) * (static_cast<long long>(y0) - y1) /
                       (static_cast<long long>(x1) - x0);
    return static_cast<int>(y1 + offset);
}

const void* IdentityPointer(const void* pointer)
{
    return pointer;
}
