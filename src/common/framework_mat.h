// The compute framework's image matrix ZKC::Mat (not the GPU Mat of gpu/mat.h): a typed 2-D or
// flat buffer whose memory comes from a ZKC::IMMAllocator, which can be a view into a base
// matrix's allocation (a sub-matrix at a byte offset) or a copy of part of it, and which can
// hand its memory to OpenCL as a shared cl_mem through the framework's OpenCL adapter. Nothing
// on the request road uses it.
//
// Type: the high byte is the depth (0 .. 10, element bytes 1, 1, 2, 2, 4, 4, 8, 8, 2, 4, 8), the
// low byte the channel count, where 0 means a 4:2:0 semi-planar image (3/2 of one plane, one
// channel). Types from 0x0B00 on are invalid.
//
// Messages go to "ZKCompute.ORVANE.AP" with the "[%-22s - %-4d] " prefix. A matrix is not meant
// for two threads at once; the shares of the allocation and of the cl_mem are atomic.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/framework_allocator.h"
#include "gpu/framework_ocl_adapter.h"

namespace ZKC {

constexpr const char* kMatAllocTag = "QRAMAT";

class Mat {
public:
    // ---- size calculations ----
    // The low byte of the type, or 1 for 0.
    static int CalcChannel(uint16_t type);
    // width x height; 0 (with a warning) when either is negative.
    static size_t CalcElementSize(int width, int height);
    // height x stride x channels x element bytes (x 3/2 for channel byte 0); 0 (with a warning)
    // for a negative height or stride or an invalid type.
    static size_t CalcSize(int height, int stride, uint16_t type);

    // ---- construction ----
    // Nothing allocated, type 1, the camera pool allocator (also taken for a null allocator).
    Mat();
    // A flat buffer of size bytes.
    Mat(size_t size, uint16_t type, IMMAllocator* allocator);
    Mat(int width, int height, uint16_t type, IMMAllocator* allocator);
    Mat(int width, int height, int stride, uint16_t type, IMMAllocator* allocator);
    // Sub-matrices of base at a byte offset into its allocation: they take its allocator and
    // share its cl_mem; Alloc gives them a share of the base's allocation, or a copy of their
    // range when copyData is set. A range beyond the base only warns here; Alloc refuses it.
    // The base is converted through the sub-matrix, so it is not const. From the offset to the
    // end of the base:
    Mat(Mat& base, int offset, uint16_t type, bool copyData);
    // size bytes:
    Mat(Mat& base, int offset, size_t size, uint16_t type, bool copyData);
    // width x height (x stride) of the type:
    Mat(Mat& base, int offset, int width, int height, uint16_t type, bool copyData);
    Mat(Mat& base, int offset, int width, int height, int stride, uint16_t type, bool copyData);

    // A co-owner of the source's allocation and cl_mem (copyData cleared).
    Mat(const Mat& other);
    Mat& operator=(const Mat& other);
    // The plain fields are copied; the shares are swapped with the source.
    Mat& operator=(Mat&& other) noexcept;
    // Warns when a matrix at offset 0 goes while others still share its allocation.
    ~Mat();

    // ---- memory ----
    // A new block of the allocator; empty (with a warning for size 0) when none can be had.
    std::shared_ptr<unsigned char> AllocBuf(size_t size);
    // Gives the matrix its memory: its own block, a share of its base's, or a copy of its range
    // of the base. False when the base has no allocation, the range lies outside the base, or
    // the block cannot be had (or copied).
    bool Alloc();
    // The matrix's buffer, made on the first call: the allocation's IBuf imported, or (without
    // one) a copy of the bytes; a sub-matrix sharing its base's allocation shares the base's
    // buffer and starts offset bytes into it. With flush set the CPU cache of the allocation is
    // flushed first (on every call). Null on failure.
    cl_mem ConvertToClMem(bool flush);
    cl_mem GetClMem() const;
    bool FlushCache();
    bool InvalidCache();
    bool IsDataAt(const void* address) const;
    std::string ToString() const;
    // Drops geometry, data and both shares; type, copyData and allocator stay.
    void Release();

    int32_t channel = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    int32_t offset = 0;  // bytes from the start of the shared allocation
    uint64_t size = 0;
    uint64_t elementSize = 0;
    uint16_t type = 1;
    bool copyData = false;
    unsigned char* data = nullptr;
    Mat* baseMat = nullptr;  // must outlive the sub-matrix's conversion
    std::shared_ptr<unsigned char> baseData;
    ClMemShared clMemObj;
    IMMAllocator* allocator = nullptr;

private:
    void InitSub(Mat& base, int byteOffset, uint16_t matType, bool copy);
    void CheckSubRange(const Mat& base);
    // The geometry and plain pointers of the other matrix; the shared owners are the caller's.
    void AssignPlainFields(const Mat& other);
    bool SharesBaseAllocation() const;
    void FlushAllocation();
};

}  // namespace ZKC
