// The compute framework's allocators: one interface over where an image buffer comes from (the
// process heap, the host's camera memory pool through registered callbacks, or a second chip
// platform's pool that is not supported), one process-wide instance of each, and a factory by
// type. Only the framework matrix (framework_mat.h) uses them; the request road allocates
// through mem_pool.h.
//
// Messages go to "ZKCompute.ORVANE.AP" with the "[%-22s - %-4d] " prefix.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "pipeline/host_interface.h"

namespace ZKC {

class IMMAllocator {
public:
    virtual ~IMMAllocator() = default;
    virtual bool RegisterAllocator(const qra_algo_mem_allocator_t* allocator) = 0;
    virtual void* Allocate(uint32_t size, const char* tag, malloc_param_v1* param) = 0;
    virtual void DeAllocate(void* pointer, const char* tag, malloc_param_v1* param) = 0;
    virtual IBuf* GetIbuf(const void* address) = 0;
    // Start of the host buffer.
    virtual void* GetAddress(const void* address) = 0;
    // Device address for device 0: the two-argument form.
    virtual uint64_t GetDevIOVA(const void* address) { return GetDevIOVA(address, 0); }
    virtual uint64_t GetDevIOVA(const void* address, uint32_t device) = 0;
    virtual size_t GetSize(const void* address) = 0;
    virtual int GetSharedFD(const void* address) = 0;
    virtual bool InvalidCache(const void* address) = 0;
    virtual bool FlushCache(const void* address) = 0;
    virtual size_t GetPoolSize(const void* address) = 0;
    virtual uint32_t GetBufId(const void* address) = 0;
};

// The process heap; tag and param are ignored, the buffer queries answer without looking.
class HeapMMAllocator : public IMMAllocator {
public:
    static HeapMMAllocator* GetInstance();
    HeapMMAllocator() = default;
    // Prints the allocation summary, and the leak error while blocks are out.
    ~HeapMMAllocator() override;
    HeapMMAllocator(const HeapMMAllocator&) = delete;
    HeapMMAllocator& operator=(const HeapMMAllocator&) = delete;

    bool RegisterAllocator(const qra_algo_mem_allocator_t* allocator) override;  // true, nothing kept
    void* Allocate(uint32_t size, const char* tag, malloc_param_v1* param) override;  // null for 0
    void DeAllocate(void* pointer, const char* tag, malloc_param_v1* param) override;
    IBuf* GetIbuf(const void* address) override;      // null
    void* GetAddress(const void* address) override;   // the address itself
    using IMMAllocator::GetDevIOVA;
    uint64_t GetDevIOVA(const void* address, uint32_t device) override;  // 0
    size_t GetSize(const void* address) override;      // 0
    int GetSharedFD(const void* address) override;     // -1
    bool InvalidCache(const void* address) override;   // true
    bool FlushCache(const void* address) override;     // true
    size_t GetPoolSize(const void* address) override;  // 0
    uint32_t GetBufId(const void* address) override;   // allocations made so far

    std::atomic<int32_t> bufCnt{0};     // blocks out
    std::atomic<uint32_t> bufIdx{0};    // allocations made so far
    std::atomic<uint64_t> totalSize{0}; // bytes allocated so far, never decreased
};

// The host's camera memory pool through the registered three callbacks; usable after the first
// successful RegisterAllocator, which the caller makes before the first allocation.
class ZuCameraMMPoolAllocator : public IMMAllocator {
public:
    static ZuCameraMMPoolAllocator* GetInstance();
    ZuCameraMMPoolAllocator() = default;
    ~ZuCameraMMPoolAllocator() override;
    ZuCameraMMPoolAllocator(const ZuCameraMMPoolAllocator&) = delete;
    ZuCameraMMPoolAllocator& operator=(const ZuCameraMMPoolAllocator&) = delete;

    // False (earlier registration kept) for a null record or a null callback.
    bool RegisterAllocator(const qra_algo_mem_allocator_t* allocator) override;
    // Null before registration and for a size of 0 or above the host's int range.
    void* Allocate(uint32_t size, const char* tag, malloc_param_v1* param) override;
    void DeAllocate(void* pointer, const char* tag, malloc_param_v1* param) override;
    IBuf* GetIbuf(const void* address) override;
    // The queries below ask the block's IBuf (found through GetIbuf); 0 / false without one.
    void* GetAddress(const void* address) override;
    using IMMAllocator::GetDevIOVA;
    uint64_t GetDevIOVA(const void* address, uint32_t device) override;
    size_t GetSize(const void* address) override;
    int GetSharedFD(const void* address) override;
    bool InvalidCache(const void* address) override;
    bool FlushCache(const void* address) override;
    size_t GetPoolSize(const void* address) override;
    uint32_t GetBufId(const void* address) override;

    qra_algo_mem_allocator_t callbacks{};
    bool registered = false;
    std::atomic<int32_t> bufCnt{0};
    std::atomic<uint64_t> totalSize{0};
};

// Placeholder of the unsupported platform: every call warns "Is NOT Valid!" and fails
// (null, false, 0, or -1 as all bits set in the unsigned results).
class MTKCameraMMPoolAllocator : public IMMAllocator {
public:
    static MTKCameraMMPoolAllocator* GetInstance();
    MTKCameraMMPoolAllocator();
    ~MTKCameraMMPoolAllocator() override;
    MTKCameraMMPoolAllocator(const MTKCameraMMPoolAllocator&) = delete;
    MTKCameraMMPoolAllocator& operator=(const MTKCameraMMPoolAllocator&) = delete;

    bool RegisterAllocator(const qra_algo_mem_allocator_t* allocator) override;
    void* Allocate(uint32_t size, const char* tag, malloc_param_v1* param) override;
    void DeAllocate(void* pointer, const char* tag, malloc_param_v1* param) override;
    IBuf* GetIbuf(const void* address) override;
    void* GetAddress(const void* address) override;
    uint64_t GetDevIOVA(const void* address) override;
    uint64_t GetDevIOVA(const void* address, uint32_t device) override;
    size_t GetSize(const void* address) override;
    int GetSharedFD(const void* address) override;
    bool InvalidCache(const void* address) override;
    bool FlushCache(const void* address) override;
    size_t GetPoolSize(const void* address) override;
    uint32_t GetBufId(const void* address) override;

    qra_algo_mem_allocator_t callbacks{};  // never used
    bool registered = false;
    std::atomic<int32_t> bufCnt{0};
    std::atomic<uint64_t> totalSize{0};
};

// Factory types.
constexpr int kMMAllocatorHeap = 0;
constexpr int kMMAllocatorZuCamera = 1;
constexpr int kMMAllocatorMTK = 2;

// 1: the camera pool allocator, 2: the MTK placeholder, anything else: the heap allocator.
IMMAllocator* GetMMAllocator(int type);

}  // namespace ZKC
