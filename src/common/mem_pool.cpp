/*
 * Hands out memory through callbacks installed by the host and records the live blocks and
 * registered input frames, so that an address inside one can be traced back to its start for
 * device addresses and cache operations. SetMemAllocator or SetAllocator comes first; without a
 * record allocations return null. QRAMalloc and QRAMallocGralloc add blocks to g_bufferList and
 * QRAFree removes them. One non-recursive mutex guards both lists: helpers ending in Locked or
 * NoLock expect it held, while GetMemShift takes it and must not be called under it.
 */
#include "common/mem_pool.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/log.h"
#include "gpu/cl_block_release.h"
#include "gpu/cl_leak.h"

namespace {

// One registered input frame. The pool owns neither the buffer object nor the owner; owner is only
// compared, together with frameIndex, to find the entry to release.
struct InputYuvBufInfo {
    IBuf* ibuf;
    void* address;
    uint32_t frameIndex;
    uint32_t size;
    const void* owner;
};

// Installed callbacks: the pool's own copies of the host's record.
MemAllocatorT g_allocatorGrallocStorage = {};
qra_algo_mem_allocator_t g_allocatorStorage = {};
MemAllocatorT* g_allocatorGralloc = nullptr;
// Points at the storage above after SetMemAllocator, or at the caller's own record after
// SetAllocator.
qra_algo_mem_allocator_t* g_allocator = nullptr;

// Only the value 1 turns on the debug lines of this pool; other values are stored but leave them
// off.
int g_memPoolDebugFlag = 0;

// Live blocks: start address -> size in bytes, ascending.
std::map<uintptr_t, int64_t> g_bufferList;
// Registered input frames of the current call, by start address.
std::unordered_map<uintptr_t, InputYuvBufInfo> g_inputYuvBufList;
std::mutex g_memPoolMutex;

const std::string g_softIspTag("SOFT_ISP");

const char* const kGrallocTag = "PELQ_ALGO";

bool PoolDebug()
{
    return g_memPoolDebugFlag == 1;
}

uintptr_t Addr(const void* pointer)
{
    return reinterpret_cast<uintptr_t>(pointer);
}

// The live block holding p, or end(). Blocks never overlap, so the last start <= p decides.
std::map<uintptr_t, int64_t>::const_iterator FindBlockLocked(uintptr_t p)
{
    // With a block of 100 bytes at 1000 and another at 2000, p = 1050 finds 2000 and steps back to
    // 1000, and 50 < 100 is a hit. For p = 1100 the distance is 100, a miss. When the search
    // returns the first block, p lies below all of them and there is nothing to step back to.
    auto it = g_bufferList.upper_bound(p);
    if (it == g_bufferList.begin()) {
        return g_bufferList.end();
    }
    --it;
    return (p - it->first < static_cast<uint64_t>(it->second)) ? it : g_bufferList.end();
}

// Offset of p in its block or input frame; false when neither holds it.
bool FindShiftLocked(const void* pointer, uint32_t* shift)
{
    uintptr_t p = Addr(pointer);
    // Live blocks are tried first, so a block decides when an input frame covers the same address.
    auto block = FindBlockLocked(p);
    if (block != g_bufferList.end()) {
        *shift = static_cast<uint32_t>(p - block->first);
        return true;
    }
    // A linear search, because the hash map can find a start address but not a range containing p.
    for (const auto& entry : g_inputYuvBufList) {
        if (p >= entry.first && p - entry.first < entry.second.size) {
            *shift = static_cast<uint32_t>(p - entry.first);
            return true;
        }
    }
    return false;
}

// The lookup of GetMemShift for callers that already hold the lock.
uint32_t GetMemShiftNoLock(const void* pointer)
{
    uint32_t shift = 0;
    if (!FindShiftLocked(pointer, &shift)) {
        LOGE("%p is invalidate ptr", pointer);
        // Also the shift of an address at a block's start, so a caller that must tell the two
        // apart has to look the start up itself, as QRAFree does.
        return 0;
    }
    return shift;
}

// True when [start, start + size) shares memory with a live block or starts where one does.
bool OverlapsLiveBlockLocked(uintptr_t start, uint64_t size)
{
    // The exact-start test is needed for blocks recorded with size 0, which FindBlockLocked never
    // matches.
    if (g_bufferList.count(start) != 0 || FindBlockLocked(start) != g_bufferList.end()) {
        return true;
    }
    // Catches a range that begins in free space and runs into the next block: 200 bytes from 900
    // reach a block at 1000, since 100 < 200.
    auto next = g_bufferList.upper_bound(start);
    return next != g_bufferList.end() && next->first - start < size;
}

// The lower range overlaps when it reaches the higher start: 1000 with size 100 meets 1050. Equal
// starts count as overlapping even with size 0, so a frame of unknown size still displaces an
// older one at its address.
bool RangesOverlap(uintptr_t a, uint64_t aSize, uintptr_t b, uint64_t bSize)
{
    return a == b || (a < b ? b - a < aSize : a - b < bSize);
}

// The IBuf of the block holding pointer, through the three-callback record; logs by name.
IBuf* BlockIBuf(void* pointer, const char* caller)
{
    if (g_allocator == nullptr) {
        LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] allocator is nullptr", caller, __LINE__);
        return nullptr;
    }
    if (g_allocator->get_ibuf == nullptr) {
        LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] allocator->get_ibuf is nullptr", caller, __LINE__);
        return nullptr;
    }
    unsigned char* start = static_cast<unsigned char*>(pointer) - GetMemShift(pointer);
    return g_allocator->get_ibuf(start);
}

// Common body of FlushCache and InvalidateCache; caller carries the public function's name into
// the log lines. The operation applies to the buffer object of the whole block, not just to the
// bytes at pointer.
bool CacheOperation(void* pointer, bool flush, const char* caller)
{
    if (pointer == nullptr) {
        LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] nullptr", caller, __LINE__);
        return false;
    }
    IBuf* ibuf = BlockIBuf(pointer, caller);
    if (ibuf == nullptr) {
        LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] ibuf is nullptr", caller, __LINE__);
        return false;
    }
    // Either callback may be missing from the buffer object, so the chosen one is tested before
    // the call.
    bool (*operation)(IBuf*) = flush ? ibuf->flushCache : ibuf->invalidateCache;
    if (operation == nullptr) {
        LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] ibuf->%s is nullptr", caller, __LINE__,
                 flush ? "flushCache" : "invalidateCache");
        return false;
    }
    return operation(ibuf);
}

// Printing a null string with %s is undefined, so a missing tag becomes empty text.
const char* TagText(const char* tag)
{
    return tag != nullptr ? tag : "";
}

}  // namespace

// ---- installation and queries ----

void SetMemAllocator(const MemAllocatorT* allocator)
{
    std::lock_guard<std::mutex> lock(g_memPoolMutex);
    // Uninstalling keeps the list of live blocks. QRAFree then returns without releasing anything
    // until a record is installed again.
    if (allocator == nullptr) {
        g_allocatorGralloc = nullptr;
        g_allocator = nullptr;
        return;
    }
    // Copied by value, so the host's record need not stay alive after this call.
    g_allocatorGrallocStorage = *allocator;
    // Both records share one free callback, which lets QRAFree release gralloc blocks through
    // g_allocator as well.
    g_allocatorStorage = {allocator->malloc, allocator->free, allocator->get_ibuf};
    g_allocatorGralloc = &g_allocatorGrallocStorage;
    g_allocator = &g_allocatorStorage;
}

// Null leaves the current flag as it is.
void SetMemPoolDebugFlag(const int* flag)
{
    if (flag != nullptr) {
        g_memPoolDebugFlag = *flag;
    }
}

int GetMemPoolDebugFlag()
{
    return g_memPoolDebugFlag;
}

qra_algo_mem_allocator_t* GetAllocator()
{
    return g_allocator;
}

MemAllocatorT* GetAllocatorGralloc()
{
    return g_allocatorGralloc;
}

// Keeps the pointer, not a copy, so the caller's record must live as long as it is installed. The
// gralloc record does not change.
void SetAllocator(qra_algo_mem_allocator_t* allocator)
{
    std::lock_guard<std::mutex> lock(g_memPoolMutex);
    g_allocator = allocator;
}

// ---- allocation and release ----

void* MallocWithTag(int size, const char* tag)
{
    void* address = QRAMalloc(size, tag);
    // Called after QRAMalloc has released the mutex, because this function locks it again.
    TotalMemAllocatorSize(tag);
    return address;
}

void* QRAMalloc(int size, const char* tag)
{
    if (size < 1) {
        LOGE("invalidate input size:%d", size);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_memPoolMutex);
    if (g_allocator == nullptr) {
        LOGE("allocator is nullptr");
        return nullptr;
    }
    if (g_allocator->malloc == nullptr) {
        LOGE("allocator->malloc is nullptr");
        return nullptr;
    }
    // Checked before anything is allocated, so that no block is taken that could not be given
    // back.
    if (g_allocator->free == nullptr) {
        LOGE("allocator->free is nullptr");
        return nullptr;
    }
    // The host is called with the mutex held, so its callback must not call back into pool
    // functions that lock.
    void* address = g_allocator->malloc(size, tag, nullptr);
    if (address == nullptr) {
        LOGE("malloc %d size failed!", size);
        return nullptr;
    }
    if (OverlapsLiveBlockLocked(Addr(address), static_cast<uint64_t>(size))) {
        // The host handed out memory a live block still uses: keep it, refuse the new one.
        LOGE("malloc %d size failed! %p is still in use", size, address);
        return nullptr;
    }
    // The overlap check has ruled out an entry at this address, so the insertion takes place.
    g_bufferList.emplace(Addr(address), static_cast<int64_t>(size));
    if (PoolDebug()) {
        LOGI("ZKComputeDebug QRAMalloc: inputBuffer.size = %zu, addr = %p", static_cast<size_t>(size), address);
    }
    return address;
}

void* MallocGrallocWithTag(int width, int height, int format, const char* tag)
{
    // The tag only labels the debug total; the host gets the fixed gralloc tag.
    void* address = QRAMallocGralloc(width, height, format);
    TotalMemAllocatorSize(tag);
    return address;
}

// Takes the block's size from its buffer object rather than from width, height and format, so the
// recorded range is the one the host reports.
void* QRAMallocGralloc(int width, int height, int format)
{
    if (width < 1 || height < 1 || format < 0) {
        LOGE("gralloc buffer is failed for driver_mem_malloc_gralloc. width:%d height:%d format:%d", width, height,
             format);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_memPoolMutex);
    MemAllocatorT* allocator = g_allocatorGralloc;
    if (allocator == nullptr) {
        LOGE("allocator is nullptr");
        return nullptr;
    }
    if (allocator->malloc_gralloc == nullptr) {
        LOGE("allocator->malloc is nullptr");
        return nullptr;
    }
    if (allocator->free == nullptr) {
        LOGE("allocator->free is nullptr");
        return nullptr;
    }
    // Required here, unlike in QRAMalloc, because the buffer object is the only source of the
    // size.
    if (allocator->get_ibuf == nullptr) {
        LOGE("allocator->get_ibuf is nullptr");
        return nullptr;
    }
    void* address = allocator->malloc_gralloc(width, height, format, kGrallocTag, nullptr);
    if (address == nullptr) {
        LOGE("gralloc buffer is failed for driver_mem_malloc_gralloc. width:%d height:%d format:%d", width, height,
             format);
        return nullptr;
    }
    // Memory a live block still uses is never handed back to the host.
    bool inUse = OverlapsLiveBlockLocked(Addr(address), 1);
    IBuf* ibuf = allocator->get_ibuf(address);
    // Without a buffer object the size stays unknown and the block cannot be recorded, so it goes
    // back to the host unless a live block already uses the address.
    if (ibuf == nullptr) {
        LOGE("%s get ibuf fail ptr:%p", "QRAMallocGralloc", address);
        if (!inUse) {
            allocator->free(address, kGrallocTag, nullptr);
        }
        return nullptr;
    }
    if (ibuf->getSize == nullptr) {
        LOGE("%s get ibuf size fail ptr:%p", "QRAMallocGralloc", address);
        if (!inUse) {
            allocator->free(address, kGrallocTag, nullptr);
        }
        return nullptr;
    }
    uint32_t size = ibuf->getSize(ibuf);
    // The earlier check ran before the size was known and covered a single byte; this one covers
    // the full range, so a block starting in free space but running into a live one is refused
    // too.
    if (inUse || OverlapsLiveBlockLocked(Addr(address), size)) {
        LOGE("malloc %zu size failed! %p is still in use", static_cast<size_t>(size), address);
        return nullptr;
    }
    g_bufferList.emplace(Addr(address), static_cast<int64_t>(size));
    if (PoolDebug()) {
        LOGI("ZKComputeDebug QRAMallocGralloc: inputBuffer.size = %zu", static_cast<size_t>(size));
    }
    // The recorded start: the one FreeWithTag and GetMemShift know.
    return address;
}

// Sums all live blocks, not only those of the tag. The debug test comes before the lock, so
// ordinary allocations do not pay for the walk.
void TotalMemAllocatorSize(const char* tag)
{
    if (!PoolDebug()) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_memPoolMutex);
    long long total = 0;
    for (const auto& entry : g_bufferList) {
        total += entry.second;
    }
    LOGI("ZKComputeDebug %s: g_bufferList.size = %lu, totalMallocSize = %lld", TagText(tag),
         static_cast<unsigned long>(g_bufferList.size()), total);
}

void FreeWithTag(void* address, const char* tag)
{
    QRAFree(address, tag);
}

// Accepts any address inside a block, not just its start, and releases the whole block. Null is
// ignored.
void QRAFree(void* address, const char* tag)
{
    if (address == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_memPoolMutex);
    if (g_allocator == nullptr) {
        LOGE("allocator is nullptr");
        return;
    }
    if (g_allocator->free == nullptr) {
        LOGE("allocator->free is nullptr");
        return;
    }
    // For a block at 1000 and address 1040 the shift is 40, which gives back 1000, the key in
    // g_bufferList.
    uintptr_t start = Addr(address) - GetMemShiftNoLock(address);
    auto entry = g_bufferList.find(start);
    if (entry == g_bufferList.end()) {
        return;  // released already, never handed out, or inside an input frame
    }
    if (PoolDebug()) {
        LOGI("free %p", address);
    }
    // Has to come before the free, while the memory is still held. It runs under the pool's mutex,
    // so it must not call functions that take it.
    ReleaseClBasesOfBlock(reinterpret_cast<void*>(start));
    g_allocator->free(reinterpret_cast<void*>(start), tag, nullptr);
    // Free and erase happen under one lock. Otherwise another thread could be handed this address
    // by the host while the old entry was still listed, and QRAMalloc would refuse it.
    g_bufferList.erase(entry);
    if (PoolDebug()) {
        LOGI("ZKComputeDebug %s QRAFree: g_bufferList.size = %lu", TagText(tag),
             static_cast<unsigned long>(g_bufferList.size()));
    }
}

// ---- pointer lookup ----

uint32_t GetMemShift(const void* pointer)
{
    if (pointer == nullptr) {
        LOGE("nullptr");
        return 0;
    }
    // Locks by itself; code already holding the mutex uses GetMemShiftNoLock, as a second lock
    // would deadlock.
    std::lock_guard<std::mutex> lock(g_memPoolMutex);
    uint32_t shift = 0;
    if (!FindShiftLocked(pointer, &shift)) {
        LOGE("%p is invalidate ptr", pointer);
        // A miss gives the same 0 as a block's start; only the log line tells them apart.
        return 0;
    }
    return shift;
}

// Searches live blocks only, not registered input frames.
IBuf* GetIBufByAddr(const void* address)
{
    if (address == nullptr) {
        LOGE("getInputRawIBufByAddr is failed in %s() line(%d).", "GetIBufByAddr", __LINE__);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_memPoolMutex);
    if (g_allocator == nullptr || g_allocator->get_ibuf == nullptr) {
        return nullptr;
    }
    uintptr_t p = Addr(address);
    // Asks the host about each block in turn, because the range compared below comes from the
    // buffer object and could differ from the recorded one.
    for (const auto& entry : g_bufferList) {
        IBuf* ibuf = g_allocator->get_ibuf(reinterpret_cast<void*>(entry.first));
        if (ibuf == nullptr) {
            LOGE("buffer %p getfail !", reinterpret_cast<void*>(entry.first));
            // One block without a buffer object ends the search, even if a later block would have
            // matched.
            return nullptr;
        }
        // An object that cannot report its range is passed over and the search goes on.
        if (ibuf->getAddress == nullptr || ibuf->getSize == nullptr) {
            continue;
        }
        // The range the buffer object reports, not the recorded one.
        uintptr_t start = Addr(ibuf->getAddress(ibuf));
        if (p >= start && p - start < ibuf->getSize(ibuf)) {
            return ibuf;
        }
    }
    return nullptr;
}

// Translates through the start of the block: if the device sees the block at 0x8000 and pointer
// lies 0x40 bytes in, the result is 0x8040. 0 stands for failure.
uint32_t ConvertVAddr2IOAddr(void* pointer, uint32_t device)
{
    if (pointer == nullptr) {
        return 0;
    }
    if (g_allocator == nullptr) {
        LOGE("allocator is nullptr");
        return 0;
    }
    if (g_allocator->get_ibuf == nullptr) {
        LOGE("allocator->get_ibuf is nullptr");
        return 0;
    }
    uint32_t shift = GetMemShift(pointer);
    IBuf* ibuf = g_allocator->get_ibuf(static_cast<unsigned char*>(pointer) - shift);
    if (ibuf == nullptr) {
        LOGE("Invalidate ptr:%p", pointer);
        return 0;
    }
    if (ibuf->getDevIOVA == nullptr) {
        LOGE("Invalidate ibuf->getDevIOVA");
        return 0;
    }
    uint32_t iova = ibuf->getDevIOVA(ibuf, device);
    // Tested before the shift is added; otherwise a failed mapping plus a shift would look like a
    // valid address.
    if (iova == 0) {
        LOGE("Invalidate ptr:%p iova:%u", pointer, iova);
        return 0;
    }
    return iova + shift;
}

// ---- input frames ----

void AddInputYUVBufToList(IBuf* ibuf, int frameIndex, const void* owner)
{
    std::lock_guard<std::mutex> lock(g_memPoolMutex);
    if (ibuf == nullptr) {
        return;
    }
    if (ibuf->getAddress == nullptr) {
        LOGE("ibuf->getAddress is nullptr");
        return;
    }
    // Without getSize the frame is stored with size 0. It can still be released by index and
    // owner, but no address resolves to it.
    InputYuvBufInfo info = {ibuf, ibuf->getAddress(ibuf), static_cast<uint32_t>(frameIndex),
                            ibuf->getSize != nullptr ? ibuf->getSize(ibuf) : 0u, owner};
    uintptr_t key = Addr(info.address);
    // Entries left by frames that failed describe memory the new frame now holds.
    for (auto it = g_inputYuvBufList.begin(); it != g_inputYuvBufList.end();) {
        if (RangesOverlap(it->first, it->second.size, key, info.size)) {
            LOGI("drop stale input ibuf:%p addr:%p from list", static_cast<void*>(it->second.ibuf),
                 it->second.address);
            // erase returns the next entry; advancing the erased iterator would be invalid.
            it = g_inputYuvBufList.erase(it);
        } else {
            ++it;
        }
    }
    // An entry with the same start was removed by the loop above, so the new one always goes in.
    g_inputYuvBufList.emplace(key, info);
    LOGI("add input ibuf:%p addr:%p to list", static_cast<void*>(ibuf), info.address);
}

void ReleaseInputYUVBufFromList(int frameIndex, const void* owner)
{
    std::lock_guard<std::mutex> lock(g_memPoolMutex);
    for (auto it = g_inputYuvBufList.begin(); it != g_inputYuvBufList.end(); ++it) {
        // The owner keeps apart callers that use the same frame index. One entry is removed per
        // call, so a frame registered with two buffers needs two calls.
        if (it->second.frameIndex == static_cast<uint32_t>(frameIndex) && it->second.owner == owner) {
            LOGI("release input ibuf from list ibuf:%p addr:%p", static_cast<void*>(it->second.ibuf),
                 it->second.address);
            g_inputYuvBufList.erase(it);
            return;
        }
    }
}

// ---- cache maintenance ----

bool InvalidateCache(void* pointer)
{
    return CacheOperation(pointer, false, __FUNCTION__);
}

bool FlushCache(void* pointer)
{
    return CacheOperation(pointer, true, __FUNCTION__);
}

// ---- leak report ----

void ShowMemoryLeak()
{
    // Reports and frees nothing. The lock ends with this block, so ShowClMemLeak runs without it,
    // whatever the debug flag is.
    if (PoolDebug()) {
        std::lock_guard<std::mutex> lock(g_memPoolMutex);
        if (g_bufferList.empty()) {
            LOGI("ALL memory used in MemPool be Free");
        } else {
            LOGW("there is Memory leak in MemPool, the Num of leaks is %lu:",
                 static_cast<unsigned long>(g_bufferList.size()));
            int index = 0;
            for (const auto& entry : g_bufferList) {
                LOGW("num[%d].memorySize = %lu, addr = %p", index++, static_cast<unsigned long>(entry.second),
                     reinterpret_cast<void*>(entry.first));
            }
        }
    }
    ShowClMemLeak(&g_memPoolDebugFlag);
}

// Counts pool blocks only; registered input frames are not included.
size_t GetLiveBlockCount()
{
    std::lock_guard<std::mutex> lock(g_memPoolMutex);
    return g_bufferList.size();
}

// ---- owning arrays ----

template <typename T>
PoolUniquePtr<T> MakeUniquePtr(unsigned long count)
{
    // The array goes back to the pool, not to delete. Its elements are neither constructed nor
    // cleared, so they hold whatever the host returned.
    auto deleter = [](T* array) { FreeWithTag(array, "operator()"); };
    // Dividing avoids an overflow in count * sizeof(T). For four-byte elements the largest count
    // is 536870911, or 2147483644 bytes, which still fits an int.
    if (count > static_cast<unsigned long>(INT_MAX) / sizeof(T)) {
        LOGE("count %lu of %zu bytes does not fit the pool", count, sizeof(T));
        return PoolUniquePtr<T>(nullptr, deleter);
    }
    int bytes = static_cast<int>(count * sizeof(T));
    // A count of 0 is refused by QRAMalloc and gives a null holder.
    return PoolUniquePtr<T>(static_cast<T*>(MallocWithTag(bytes, "MakeUniquePtr")), deleter);
}

// The template body is visible only in this source, so other code can link just these element
// types; a new one needs its own line here.
template PoolUniquePtr<unsigned char> MakeUniquePtr<unsigned char>(unsigned long count);
template PoolUniquePtr<unsigned short> MakeUniquePtr<unsigned short>(unsigned long count);
template PoolUniquePtr<short> MakeUniquePtr<short>(unsigned long count);
template PoolUniquePtr<int> MakeUniquePtr<int>(unsigned long count);
template PoolUniquePtr<unsigned int> MakeUniquePtr<unsigned int>(unsigned long count);
template PoolUniquePtr<float> MakeUniquePtr<float>(unsigned long count);

// A negative format is refused further down in QRAMallocGralloc. The host decides the block's
// size, so it need not equal width x height elements.
PoolUniquePtr<unsigned short> MakeUniquePtr(int width, int height, int format)
{
    auto deleter = [](unsigned short* array) { FreeWithTag(array, "operator()"); };
    if (width < 1 || height < 1) {
        LOGE("sz is less than zero.");
        return PoolUniquePtr<unsigned short>(nullptr, deleter);
    }
    void* address = MallocGrallocWithTag(width, height, format, "MakeUniquePtr");
    return PoolUniquePtr<unsigned short>(static_cast<unsigned short*>(address), deleter);
}

// ---- plain heap wrappers and relays ----

void* AlgoMalloc(uint32_t size)
{
    // malloc(0) may return null or a unique pointer; this makes it null everywhere. The memory
    // comes from the plain heap and goes back through AlgoFree, not QRAFree.
    return size == 0 ? nullptr : malloc(size);
}

void AlgoFree(void* pointer)
{
    if (pointer != nullptr) {
        free(pointer);
    }
}

void* AlgoCalloc(uint32_t count, uint32_t size)
{
    // calloc clears the memory and fails when count x size overflows, so the product is not
    // checked here.
    return (count == 0 || size == 0) ? nullptr : calloc(count, size);
}

void* AlgoRealloc(void* pointer, size_t size)
{
    // When growing fails, realloc returns null and the old block stays valid, so the caller must
    // keep its old pointer until the result is known.
    return realloc(pointer, size);
}

int AlgoMemcmp(const void* a, const void* b, size_t length)
{
    if (a == nullptr || b == nullptr) {
        LOGE("memcmp para is error %p, %p\n", a, b);
        // Also a possible result for ordered data, so callers cannot tell null input from "less
        // than" by the value.
        return -1;
    }
    return memcmp(a, b, length);
}

// Goes straight to the given record and bypasses the pool: the block is not in g_bufferList, so
// GetMemShift and the leak report do not know it. Release it with FreeWithSoftIspTag and the same
// record.
void* AllocWithSoftIspTag(uint32_t size, const qra_algo_mem_allocator_t* allocator)
{
    // The callback takes an int, so a size above INT_MAX would arrive negative.
    if (size == 0 || allocator == nullptr || allocator->malloc == nullptr || size > static_cast<uint32_t>(INT_MAX)) {
        return nullptr;
    }
    return allocator->malloc(static_cast<int>(size), g_softIspTag.c_str(), nullptr);
}

void FreeWithSoftIspTag(void* pointer, const qra_algo_mem_allocator_t* allocator)
{
    // With no free callback the call does nothing and the block stays allocated.
    if (pointer == nullptr || allocator == nullptr || allocator->free == nullptr) {
        return;
    }
    allocator->free(pointer, g_softIspTag.c_str(), nullptr);
}
