/*
 * Holds typed image or flat buffers that own an allocator block, share a base matrix's block or
 * keep a copy of part of it. Constructors only record geometry and pointers; Alloc then fills
 * baseData and data, and ConvertToClMem returns null until it has. A sub-matrix reads its base's
 * block, size and OpenCL buffer through a raw pointer in both calls, so the base must be allocated
 * first and stay alive. The block and the OpenCL buffer are held in shared pointers, so a copied
 * matrix keeps both alive.
 */
#include "common/framework_mat.h"

#include <utility>

#include "common/log.h"
#include "common/securec.h"

namespace ZKC {
namespace {

// Indexed by the high byte of the type. kDepthCount follows the length of the table, so a depth
// added here is accepted by ValidType without another change.
constexpr size_t kElementBytes[] = {1, 1, 2, 2, 4, 4, 8, 8, 2, 4, 8};
constexpr unsigned kDepthCount = sizeof(kElementBytes) / sizeof(kElementBytes[0]);
constexpr size_t kMatTextSize = 256;

bool ValidType(uint16_t type)
{
    // 0x0A03 gives 10, which is below 11, and passes; 0x0B00 gives 11 and fails.
    return (type >> 8) < kDepthCount;
}

// Element bytes of a valid type, else 0 with the warning.
size_t ElementBytes(uint16_t type)
{
    if (!ValidType(type)) {
        LOGW("invalid MatType[%hx]", type);
        return 0;
    }
    return kElementBytes[type >> 8];
}

// The fallback is applied again at each use because allocator is a public field that can become
// null after construction.
IMMAllocator* OrDefault(IMMAllocator* allocator)
{
    return allocator != nullptr ? allocator : GetMMAllocator(kMMAllocatorZuCamera);
}

}  // namespace

// ---- size calculations ----

int Mat::CalcChannel(uint16_t type)
{
    // Returning 1 for channel byte 0 keeps that layout from turning the product in CalcSize into
    // 0.
    const int channels = type & 0xFF;
    return channels == 0 ? 1 : channels;
}

// Counts pixels whatever the channels. Flat sub-matrices instead store size / element bytes in
// elementSize, so a 4 x 2 image of three channels counts 8 here and 24 there.
size_t Mat::CalcElementSize(int width, int height)
{
    // Tested before the casts, which would turn a negative number into a huge size.
    if (width < 0 || height < 0) {
        LOGW("Invalid size: width[%d], height[%d]", width, height);
        return 0;
    }
    return static_cast<size_t>(width) * static_cast<size_t>(height);
}

// The stride is in pixels, since it is multiplied by channels and element bytes. Height 4, stride
// 8 and type 0x0203 give 4 x 8 x 3 x 2 = 192 bytes.
size_t Mat::CalcSize(int height, int stride, uint16_t type)
{
    if (height < 0 || stride < 0) {
        LOGW("Invalid size: height[%d] stride[%d]", height, stride);
        return 0;
    }
    // An invalid depth gives 0 here, which makes the whole result 0.
    const size_t elementBytes = ElementBytes(type);
    const size_t plane = static_cast<size_t>(height) * static_cast<size_t>(stride) *
                         static_cast<size_t>(CalcChannel(type)) * elementBytes;
    // Height 4 and stride 8 with type 0 give 32 * 3 / 2 = 48 bytes. Multiplying first matters for
    // odd planes: 15 gives 22, while dividing first would give 21.
    return (type & 0xFF) == 0 ? plane * 3 / 2 : plane;
}

// ---- construction ----

Mat::Mat() : allocator(GetMMAllocator(kMMAllocatorZuCamera)) {}

// Width, height, stride and elementSize keep their default 0, so only size describes such a
// buffer.
Mat::Mat(size_t bytes, uint16_t matType, IMMAllocator* alloc)
    : channel(CalcChannel(matType)), size(bytes), type(matType), allocator(OrDefault(alloc))
{
}

// The stride equals the width: rows without padding.
Mat::Mat(int w, int h, uint16_t matType, IMMAllocator* alloc) : Mat(w, h, w, matType, alloc) {}

Mat::Mat(int w, int h, int rowStride, uint16_t matType, IMMAllocator* alloc)
    : channel(CalcChannel(matType)),
      width(w),
      height(h),
      stride(rowStride),
      size(CalcSize(h, rowStride, matType)),
      elementSize(CalcElementSize(w, h)),
      type(matType),
      allocator(OrDefault(alloc))
{
}

// Common part of the sub-matrix constructors. Size and geometry are left to the caller, and data
// and baseData stay null until Alloc.
void Mat::InitSub(Mat& base, int byteOffset, uint16_t matType, bool copy)
{
    channel = CalcChannel(matType);
    offset = byteOffset;
    type = matType;
    copyData = copy;
    baseMat = &base;
    // Still null if the base has not been converted; ConvertToClMem then fetches it from the base
    // later.
    clMemObj = base.clMemObj;
    allocator = OrDefault(base.allocator);
}

// The range check of the sized sub-matrices: only a warning here.
void Mat::CheckSubRange(const Mat& base)
{
    // The sign test has to come first: cast to 64 bits, an offset of -4 plus a size of 8 would
    // wrap to 4 and pass.
    if (offset < 0 || static_cast<uint64_t>(offset) + size > base.size) {
        LOGW("size[%zu] add offset[%d] will out of range!", static_cast<size_t>(size), offset);
    }
}

Mat::Mat(Mat& base, int byteOffset, uint16_t matType, bool copy)
{
    InitSub(base, byteOffset, matType, copy);
    // An offset equal to the base's size is accepted and gives an empty range. On the early return
    // size stays 0.
    if (byteOffset < 0 || static_cast<uint64_t>(byteOffset) > base.size) {
        LOGW("offset[%d] is out of range!", byteOffset);
        return;
    }
    // A base of 100 bytes at offset 40 leaves 60 bytes, which is an elementSize of 30 for two-byte
    // elements.
    size = base.size - static_cast<uint64_t>(byteOffset);
    const size_t elementBytes = ElementBytes(matType);
    elementSize = elementBytes != 0 ? size / elementBytes : 0;
}

Mat::Mat(Mat& base, int byteOffset, size_t bytes, uint16_t matType, bool copy)
{
    InitSub(base, byteOffset, matType, copy);
    // Stored even when the range does not fit, so that Alloc can repeat the check and refuse it; a
    // constructor has no result to report with.
    size = bytes;
    if (byteOffset < 0 || static_cast<uint64_t>(byteOffset) + size > base.size) {
        CheckSubRange(base);
        return;
    }
    const size_t elementBytes = ElementBytes(matType);
    elementSize = elementBytes != 0 ? size / elementBytes : 0;
}

Mat::Mat(Mat& base, int byteOffset, int w, int h, uint16_t matType, bool copy)
    : Mat(base, byteOffset, w, h, w, matType, copy)
{
}

Mat::Mat(Mat& base, int byteOffset, int w, int h, int rowStride, uint16_t matType, bool copy)
{
    InitSub(base, byteOffset, matType, copy);
    width = w;
    height = h;
    stride = rowStride;
    // Counts h whole strides, the padding of the last row included, and that full span is what the
    // range check compares with the base.
    size = CalcSize(h, rowStride, matType);
    elementSize = CalcElementSize(w, h);
    CheckSubRange(base);
}

// No bytes are copied: data points into the block that baseData now co-owns. Assignment, unlike
// this constructor, carries copyData over.
Mat::Mat(const Mat& other)
    : channel(other.channel),
      width(other.width),
      height(other.height),
      stride(other.stride),
      offset(other.offset),
      size(other.size),
      elementSize(other.elementSize),
      type(other.type),
      copyData(false),
      data(other.data),
      baseMat(other.baseMat),
      baseData(other.baseData),  // a co-owner: the copy may outlive the source
      clMemObj(other.clMemObj),
      allocator(other.allocator)
{
}

// Leaves out baseData and clMemObj because copy assignment shares them while move assignment swaps
// them.
void Mat::AssignPlainFields(const Mat& other)
{
    channel = other.channel;
    width = other.width;
    height = other.height;
    stride = other.stride;
    offset = other.offset;
    size = other.size;
    elementSize = other.elementSize;
    type = other.type;
    copyData = other.copyData;
    data = other.data;
    baseMat = other.baseMat;
    allocator = other.allocator;
}

Mat& Mat::operator=(const Mat& other)
{
    if (this == &other) {
        return *this;
    }
    AssignPlainFields(other);
    // Drops this matrix's former share, which frees the old block if it was the last one.
    baseData = other.baseData;
    clMemObj = other.clMemObj;
    return *this;
}

Mat& Mat::operator=(Mat&& other) noexcept
{
    AssignPlainFields(other);
    // The source receives this matrix's old shares and gives them up when it is itself destroyed
    // or assigned.
    baseData.swap(other.baseData);
    clMemObj.swap(other.clMemObj);
    return *this;
}

// Only logs; the shared pointer members give back their shares afterwards. A plain copy at offset
// 0 warns too while its source still holds the block.
Mat::~Mat()
{
    if (offset == 0 && baseData.use_count() > 1) {
        LOGW("[High Risk] baseMat will deconstruct, but the baseData use_count[%ld] is zero, it will case fatal "
             "error when submat convert clmem later!",
             baseData.use_count());
    }
}

// ---- memory ----

std::shared_ptr<unsigned char> Mat::AllocBuf(size_t bytes)
{
    if (bytes == 0 || bytes > UINT32_MAX) {  // the allocators take a 32-bit size
        LOGW("Invalid Buffer Size[%zu]!", bytes);
        return std::shared_ptr<unsigned char>();
    }
    // The deleter captures this pointer, so a block returns to the allocator it came from even if
    // the matrix's field changes. That allocator must outlive every share of the block.
    IMMAllocator* owner = OrDefault(allocator);
    // malloc_param_v1 is the host's own record: the library passes none.
    auto* block = static_cast<unsigned char*>(owner->Allocate(static_cast<uint32_t>(bytes), kMatAllocTag, nullptr));
    // Returns an empty pointer, because a shared_ptr built from null with a deleter would still
    // call the deleter.
    if (block == nullptr) {
        return std::shared_ptr<unsigned char>();
    }
    return std::shared_ptr<unsigned char>(block,
                                          [owner](unsigned char* p) { owner->DeAllocate(p, kMatAllocTag, nullptr); });
}

bool Mat::Alloc()
{
    if (baseMat == nullptr) {
        // An empty matrix without a base succeeds with no memory.
        if (size == 0) {
            return true;
        }
        // Kept in a local until it is known to exist, so a failed call leaves the previous block
        // and data in place.
        std::shared_ptr<unsigned char> block = AllocBuf(size);
        if (block == nullptr) {
            return false;
        }
        baseData = std::move(block);
        data = baseData.get();
        return true;
    }
    if (baseMat->baseData == nullptr) {
        return false;
    }
    // A range past the base would read (or view) beyond its allocation.
    if (offset < 0 || static_cast<uint64_t>(offset) + size > baseMat->size) {
        LOGW("size[%zu] add offset[%d] will out of range!", static_cast<size_t>(size), offset);
        return false;
    }
    if (copyData) {
        std::shared_ptr<unsigned char> block = AllocBuf(size);
        // A failed AllocBuf ends here too, as memcpy_s returns an error for a null destination.
        if (memcpy_s(block.get(), size, baseMat->baseData.get() + offset, size) != EOK) {
            return false;
        }
        baseData = std::move(block);
        // offset counts from the start of the block in baseData, and the copy begins its own
        // block.
        offset = 0;
        data = baseData.get();
        clMemObj.reset();  // the base's buffer does not hold the copy
        return true;
    }
    baseData = baseMat->baseData;
    data = baseData.get() + offset;
    return true;
}

// Compares block starts, so it is false for a copied range, and also once the base has been given
// another block.
bool Mat::SharesBaseAllocation() const
{
    return baseMat != nullptr && baseData != nullptr && baseMat->baseData.get() == baseData.get();
}

// Passes the start of the block, not data, so a view flushes through its base's address. A failed
// flush only warns and the conversion goes on.
void Mat::FlushAllocation()
{
    if (!OrDefault(allocator)->FlushCache(baseData.get())) {
        LOGW("flush cache failed!");
    }
}

cl_mem Mat::ConvertToClMem(bool flush)
{
    if (baseData == nullptr || size == 0) {
        return nullptr;
    }
    // Also taken by a sub-matrix that received the base's buffer at construction.
    if (clMemObj != nullptr) {
        if (flush) {
            FlushAllocation();
        }
        return clMemObj.get();
    }
    if (SharesBaseAllocation()) {
        if (baseMat->clMemObj == nullptr) {
            // The nested call does the flush itself, which is why only the branch for an already
            // converted base flushes here.
            if (baseMat->ConvertToClMem(flush) == nullptr) {
                LOGW("Convert mat %p to clMem failed!", static_cast<void*>(this));
                return nullptr;
            }
        } else if (flush) {
            FlushAllocation();
        }
        clMemObj = baseMat->clMemObj;
        return clMemObj.get();
    }
    // Its own allocation (no base, or a copy of the base's bytes).
    if (flush) {
        FlushAllocation();
    }
    IMMAllocator* owner = OrDefault(allocator);
    IBuf* ibuf = owner->GetIbuf(baseData.get());
    cl_int status = CL_SUCCESS;
    ClMemShared mem;
    if (ibuf != nullptr) {
        mem = RVTOCLAdpter::GetInstance()->ConverIBufToClMem(ibuf, &status);
    } else {
        LOGW("invalid ibuf, try to copy create a clmen");
        mem = RVTOCLAdpter::GetInstance()->CreateClMem(data, size, &status);
    }
    // Either sign of failure leaves clMemObj null, so the next call tries again.
    if (mem == nullptr || status != CL_SUCCESS) {
        LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] convert clmem failed, with %s!", __FUNCTION__, __LINE__,
                 ibuf != nullptr ? "convert" : "copy");
        return nullptr;
    }
    clMemObj = std::move(mem);
    return clMemObj.get();
}

// Never converts; null until a conversion or a base has supplied the buffer.
cl_mem Mat::GetClMem() const
{
    return clMemObj.get();
}

bool Mat::FlushCache()
{
    return baseData != nullptr && OrDefault(allocator)->FlushCache(baseData.get());
}

bool Mat::InvalidCache()
{
    return baseData != nullptr && OrDefault(allocator)->InvalidCache(baseData.get());
}

// True only for the exact start of the data, not for an address further inside.
bool Mat::IsDataAt(const void* address) const
{
    return data == address;
}

std::string Mat::ToString() const
{
    // Text beyond 255 characters is cut; the zero fill and the count of size - 1 keep the
    // terminator.
    char text[kMatTextSize] = {};
    (void)snprintf_s(text, sizeof(text), sizeof(text) - 1,
                     "[Mat] data(%p) channel(%d) width(%d) height(%d) stride(%d)offset(%d) size(%zu) elementSize(%zu) "
                     "type(%hx) baseMat(%p) clMemObj(%p)",
                     static_cast<void*>(data), channel, width, height, stride, offset, static_cast<size_t>(size),
                     static_cast<size_t>(elementSize), type,
                     static_cast<void*>(baseMat != nullptr ? baseMat->data : nullptr),
                     static_cast<void*>(clMemObj.get()));
    return std::string(text);
}

// The block is freed only when no other matrix shares it. With size 0 and no base, a later Alloc
// succeeds without memory until a size is set.
void Mat::Release()
{
    channel = 0;
    width = 0;
    height = 0;
    stride = 0;
    offset = 0;
    size = 0;
    elementSize = 0;
    data = nullptr;
    baseMat = nullptr;
    baseData.reset();
    clMemObj.reset();
}

}  // namespace ZKC
