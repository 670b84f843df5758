/*
 * Hands image-buffer requests to one of three process-wide allocators picked by GetMMAllocator.
 * The heap one uses malloc and free and answers buffer queries with fixed values or a counter, the
 * camera one forwards to callbacks copied from the host's record, and the MTK one only warns and
 * returns failure values. The camera class needs a successful RegisterAllocator first, because
 * Allocate, DeAllocate and GetIbuf test registered before touching a callback. Its other queries
 * share one path: address to GetIbuf, then to a function pointer inside the IBuf. Heap and camera
 * keep atomic counters, reported when the static instances are destroyed.
 */
#include "common/framework_allocator.h"

#include <climits>
#include <cstdlib>

#include "common/log.h"

namespace ZKC {
namespace {

// The block's IBuf when it has the callback the query needs; null with the warning otherwise.
template <typename Slot>
IBuf* IbufWith(IMMAllocator* allocator, const void* address, Slot IBuf::*slot, const char* function, int line)
{
    // GetIbuf already warns about a missing registration or a null address, so those cases log two
    // lines: its own and the one below.
    IBuf* ibuf = allocator->GetIbuf(address);
    // slot is a pointer to member, so this tests the very callback the caller is about to use: an
    // IBuf with getSize but no flushCache passes for GetSize and fails for FlushCache.
    if (ibuf == nullptr || ibuf->*slot == nullptr) {
        // function and line come from the macro's call site, so the message names the failing
        // query and not this helper.
        LogPrint(LOG_PRIO_WARN, kLogTag, "[%-22s - %-4d] <ZuCameraMMPoolAllocator> invalid ibuf", function, line);
        return nullptr;
    }
    return ibuf;
}
// A macro, because __FUNCTION__ and __LINE__ must expand inside the query itself. It also needs a
// parameter called address in scope, so a new query has to use that name.
#define POOL_IBUF(slot) IbufWith(this, address, &IBuf::slot, __FUNCTION__, __LINE__)

#define MTK_INVALID() LOGW("<MTKCameraMMPoolAllocator> Is NOT Valid!")

}  // namespace

// ---- heap ----

HeapMMAllocator* HeapMMAllocator::GetInstance()
{
    // Built on the first call and destroyed at normal process exit, which is when the destructor
    // prints its summary.
    static HeapMMAllocator instance;
    return &instance;
}

HeapMMAllocator::~HeapMMAllocator()
{
    LOGI("<HeapMMAllocator> Buffer Allocate Info: : bufIdx[%u], totalSize: %lu, left %u to deallocate", bufIdx.load(),
         static_cast<unsigned long>(totalSize.load()), static_cast<unsigned>(bufCnt.load()));
    if (bufCnt.load() != 0) {
        LOGE("<HeapMMAllocator> Fatal Error: bufCnt[%u] is NOT zero, means exist memory leak!!!",
             static_cast<unsigned>(bufCnt.load()));
    }
}

bool HeapMMAllocator::RegisterAllocator(const qra_algo_mem_allocator_t*)
{
    return true;
}

void* HeapMMAllocator::Allocate(uint32_t size, const char*, malloc_param_v1*)
{
    // malloc(0) may return a non-null pointer, which would then be counted as a block.
    if (size == 0) {
        return nullptr;
    }
    void* block = malloc(size);
    if (block == nullptr) {
        LOGE("<HeapMMAllocator> allocate buffer Failed");
        return nullptr;
    }
    // Counted only after malloc succeeded. Allocating 100 and then 50 bytes gives bufCnt 2, bufIdx
    // 2 and totalSize 150; freeing one block lowers only bufCnt, to 1.
    bufCnt.fetch_add(1);
    bufIdx.fetch_add(1);
    totalSize.fetch_add(size);
    return block;
}

void HeapMMAllocator::DeAllocate(void* pointer, const char*, malloc_param_v1*)
{
    // free would accept null, but bufCnt must not drop for a block that was never handed out.
    if (pointer == nullptr) {
        return;
    }
    free(pointer);
    bufCnt.fetch_sub(1);
}

IBuf* HeapMMAllocator::GetIbuf(const void*)
{
    return nullptr;
}

void* HeapMMAllocator::GetAddress(const void* address)
{
    return const_cast<void*>(address);
}

uint64_t HeapMMAllocator::GetDevIOVA(const void*, uint32_t)
{
    return 0;
}

size_t HeapMMAllocator::GetSize(const void*)
{
    return 0;
}

int HeapMMAllocator::GetSharedFD(const void*)
{
    return -1;
}

// Reports success without doing anything, so callers that check the result can treat heap blocks
// like pool blocks.
bool HeapMMAllocator::InvalidCache(const void*)
{
    return true;
}

bool HeapMMAllocator::FlushCache(const void*)
{
    return true;
}

size_t HeapMMAllocator::GetPoolSize(const void*)
{
    return 0;
}

uint32_t HeapMMAllocator::GetBufId(const void*)
{
    // Depends on the number of allocations, not on the address: after five of them any address
    // gives 5.
    return bufIdx.load();
}

// ---- camera pool ----

ZuCameraMMPoolAllocator* ZuCameraMMPoolAllocator::GetInstance()
{
    static ZuCameraMMPoolAllocator instance;
    return &instance;
}

ZuCameraMMPoolAllocator::~ZuCameraMMPoolAllocator()
{
    LOGI("<ZuCameraMMPoolAllocator> Buffer Allocate Info: totalSize: %lu, left %d to deallocate",
         static_cast<unsigned long>(totalSize.load()), bufCnt.load());
    if (bufCnt.load() != 0) {
        LOGE("Fatal Error: bufCnt[%d] is NOT zero, means exist some memory leak!!!", bufCnt.load());
    }
}

bool ZuCameraMMPoolAllocator::RegisterAllocator(const qra_algo_mem_allocator_t* allocator)
{
    // These are the three callbacks this class calls. The test comes before any change, so a
    // refused record leaves an earlier registration working.
    if (allocator == nullptr || allocator->malloc == nullptr || allocator->free == nullptr ||
        allocator->get_ibuf == nullptr) {
        LOGE("<ZuCameraMMPoolAllocator> InValid Allocator: %p", static_cast<const void*>(allocator));
        return false;
    }
    // Copied by value, so the caller's record may go away, but the functions it points to must
    // stay callable. A later registration also takes over the blocks already out: they are freed
    // through the new callbacks.
    callbacks = *allocator;
    LOGI("Register Allocator %p success!", static_cast<const void*>(allocator));
    // A plain flag without a lock, so registration has to be finished before other threads use the
    // allocator.
    registered = true;
    return true;
}

void* ZuCameraMMPoolAllocator::Allocate(uint32_t size, const char* tag, malloc_param_v1* param)
{
    if (!registered) {
        LOGW("<ZuCameraMMPoolAllocator> allocator is invalid!");
        return nullptr;
    }
    // Above INT_MAX the cast below would produce a negative size: 0x80000000 would become
    // -2147483648.
    if (size == 0 || size > static_cast<uint32_t>(INT_MAX)) {  // the host takes an int size
        LOGW("<ZuCameraMMPoolAllocator> allocator buffer size: %u name: %s", size, tag != nullptr ? tag : "(null)");
        return nullptr;
    }
    void* block = callbacks.malloc(static_cast<int>(size), tag, param);
    if (block == nullptr) {
        LOGE("<ZuCameraMMPoolAllocator> allocate buffer Failed");
        return nullptr;
    }
    bufCnt.fetch_add(1);
    totalSize.fetch_add(size);
    return block;
}

void ZuCameraMMPoolAllocator::DeAllocate(void* pointer, const char* tag, malloc_param_v1* param)
{
    if (!registered) {
        LOGW("<ZuCameraMMPoolAllocator> allocator is invalid!");
        return;
    }
    if (pointer == nullptr) {
        return;
    }
    callbacks.free(pointer, tag, param);
    // totalSize is left alone: it is a running sum, and the size of a block is not stored.
    bufCnt.fetch_sub(1);
}

IBuf* ZuCameraMMPoolAllocator::GetIbuf(const void* address)
{
    if (!registered) {
        LOGW("<ZuCameraMMPoolAllocator> allocator is invalid!");
        return nullptr;
    }
    if (address == nullptr) {
        LOGW("<ZuCameraMMPoolAllocator> invalid address");
        return nullptr;
    }
    return callbacks.get_ibuf(const_cast<void*>(address));
}

void* ZuCameraMMPoolAllocator::GetAddress(const void* address)
{
    IBuf* ibuf = POOL_IBUF(getAddress);
    return ibuf != nullptr ? ibuf->getAddress(ibuf) : nullptr;
}

uint64_t ZuCameraMMPoolAllocator::GetDevIOVA(const void* address, uint32_t device)
{
    IBuf* ibuf = POOL_IBUF(getDevIOVA);
    return ibuf != nullptr ? ibuf->getDevIOVA(ibuf, device) : 0;
}

size_t ZuCameraMMPoolAllocator::GetSize(const void* address)
{
    IBuf* ibuf = POOL_IBUF(getSize);
    return ibuf != nullptr ? ibuf->getSize(ibuf) : 0;
}

int ZuCameraMMPoolAllocator::GetSharedFD(const void* address)
{
    IBuf* ibuf = POOL_IBUF(getSharedFD);
    return ibuf != nullptr ? ibuf->getSharedFD(ibuf) : 0;
}

bool ZuCameraMMPoolAllocator::InvalidCache(const void* address)
{
    IBuf* ibuf = POOL_IBUF(invalidateCache);
    // The && both guards the call and turns a missing IBuf into false.
    return ibuf != nullptr && ibuf->invalidateCache(ibuf);
}

bool ZuCameraMMPoolAllocator::FlushCache(const void* address)
{
    IBuf* ibuf = POOL_IBUF(flushCache);
    return ibuf != nullptr && ibuf->flushCache(ibuf);
}

size_t ZuCameraMMPoolAllocator::GetPoolSize(const void* address)
{
    IBuf* ibuf = POOL_IBUF(getPoolSize);
    return ibuf != nullptr ? ibuf->getPoolSize(ibuf) : 0;
}

uint32_t ZuCameraMMPoolAllocator::GetBufId(const void* address)
{
    IBuf* ibuf = POOL_IBUF(getBufferId);
    return ibuf != nullptr ? ibuf->getBufferId(ibuf) : 0;
}

// ---- unsupported platform ----

MTKCameraMMPoolAllocator* MTKCameraMMPoolAllocator::GetInstance()
{
    static MTKCameraMMPoolAllocator instance;
    return &instance;
}

MTKCameraMMPoolAllocator::MTKCameraMMPoolAllocator()
{
    // Runs when the instance is first requested, so GetMMAllocator(2) already logs a warning
    // before any method is called.
    MTK_INVALID();
}

MTKCameraMMPoolAllocator::~MTKCameraMMPoolAllocator()
{
    MTK_INVALID();
}

bool MTKCameraMMPoolAllocator::RegisterAllocator(const qra_algo_mem_allocator_t*)
{
    MTK_INVALID();
    return false;
}

void* MTKCameraMMPoolAllocator::Allocate(uint32_t, const char*, malloc_param_v1*)
{
    MTK_INVALID();
    return nullptr;
}

void MTKCameraMMPoolAllocator::DeAllocate(void*, const char*, malloc_param_v1*)
{
    MTK_INVALID();
}

IBuf* MTKCameraMMPoolAllocator::GetIbuf(const void*)
{
    MTK_INVALID();
    return nullptr;
}

void* MTKCameraMMPoolAllocator::GetAddress(const void*)
{
    MTK_INVALID();
    return nullptr;
}

uint64_t MTKCameraMMPoolAllocator::GetDevIOVA(const void*)
{
    MTK_INVALID();
    return static_cast<uint64_t>(-1);
}

uint64_t MTKCameraMMPoolAllocator::GetDevIOVA(const void*, uint32_t)
{
    MTK_INVALID();
    return static_cast<uint64_t>(-1);
}

size_t MTKCameraMMPoolAllocator::GetSize(const void*)
{
    // The result is the largest size_t, so a test for 0, which detects a missing size in the other
    // two classes, does not catch it.
    MTK_INVALID();
    return static_cast<size_t>(-1);
}

int MTKCameraMMPoolAllocator::GetSharedFD(const void*)
{
    MTK_INVALID();
    return -1;
}

bool MTKCameraMMPoolAllocator::InvalidCache(const void*)
{
    MTK_INVALID();
    return false;
}

bool MTKCameraMMPoolAllocator::FlushCache(const void*)
{
    MTK_INVALID();
    return false;
}

size_t MTKCameraMMPoolAllocator::GetPoolSize(const void*)
{
    MTK_INVALID();
    return 0;
}

uint32_t MTKCameraMMPoolAllocator::GetBufId(const void*)
{
    MTK_INVALID();
    return static_cast<uint32_t>(-1);
}

// ---- factory ----

IMMAllocator* GetMMAllocator(int type)
{
    // The result is never null: an unknown type such as 7 gets the heap allocator. The objects are
    // statics, so callers must not delete them.
    switch (type) {
        case kMMAllocatorZuCamera:
            return ZuCameraMMPoolAllocator::GetInstance();
        case kMMAllocatorMTK:
            return MTKCameraMMPoolAllocator::GetInstance();
        default:
            return HeapMMAllocator::GetInstance();
    }
}

}  // namespace ZKC
