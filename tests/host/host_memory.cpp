// The test host's memory pool: memfd pool buffers, block placement, the allocator callbacks and
// the IBuf objects. Everything runs under one mutex and nothing here calls the library.
#include "host/host_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace testhost {
namespace {

// Under ASan a released block stays poisoned until the pool hands its memory out again, so a
// library that writes into a block it freed is stopped there.
void PoisonRange(const void* start, size_t bytes)
{
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(start, bytes);
#else
    (void)start;
    (void)bytes;
#endif
}

void UnpoisonRange(const void* start, size_t bytes)
{
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(start, bytes);
#else
    (void)start;
    (void)bytes;
#endif
}

constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kIovaFirst = 0x10000000u;
constexpr uint32_t kIovaLimit = 0xF0000000u;
constexpr size_t kCallRecordMax = 4096;
constexpr size_t kReleasedBlockMax = 1024;  // released blocks remembered for stale-call checks
constexpr int kFormat16Bit = 1022;

// One memfd and its mappings. There is no destructor that unmaps, so UnmapPoolBuffer has to run
// before the object is destroyed.
struct PoolBuffer {
    uint32_t id = 0;
    int fd = -1;
    unsigned char* device = nullptr;  // the memfd mapping
    unsigned char* cpu = nullptr;     // == device when coherent
    uint32_t size = 0;
    uint32_t iova = 0;
    bool coherent = true;
    bool shared = false;
    // Counts each range taken from this buffer: live, kept for recycling or quarantined. FreeRange
    // unmaps the buffer when the count reaches zero.
    int blocks = 0;
    std::map<uint32_t, uint32_t> freeRanges;  // offset -> length, shared buffers only
};

struct HostBlock;
// The address of this object inside its HostBlock is the handle callers see, and
// HostMemory::handles maps it back to the block.
struct GraphicHandle {
    const HostBlock* owner;
};

// Lives on the heap and is not moved, since the addresses of ibuf and handle serve both as what
// callers hold and as map keys.
struct HostBlock {
    IBuf ibuf{};           // the object handed out
    GraphicHandle handle;  // the graphic-buffer handle of a graphic block
    PoolBuffer* pool = nullptr;  // null once released
    uint32_t extent = 0;         // bytes of the pool buffer taken, from info.offset
    BlockInfo info;
};

// A released block kept for recycling: its range stays taken in its pool buffer.
struct KeptBlock {
    // The size the last user asked for, which is what keptBytes sums; extent is the room really
    // taken and may be larger.
    uint32_t size;
    PoolBuffer* pool;
    uint32_t offset;
    uint32_t extent;
};

// All state of the pool, guarded by mutex. The pools and blocks maps own their objects; live,
// handles, lastLibraryBlock and the pool pointers only refer to them, so an entry has to leave
// those before its owner lets it go.
struct HostMemory {
    std::mutex mutex;
    MemorySettings settings;
    MemoryFaults faults;
    MemoryCounters counters;
    // These four counts restart with SetMemoryFaults and ResetMemory, while the totals in counters
    // restart with ResetMemory alone. With failMallocAfter at 2, the calls that find 0 and 1 here
    // pass; the third finds 2 and fails, as do those after it.
    int mallocsSinceFaults = 0;
    int grallocsSinceFaults = 0;
    int flushesSinceFaults = 0;
    int invalidatesSinceFaults = 0;
    std::map<uint32_t, std::unique_ptr<PoolBuffer>> pools;               // by buffer id
    std::unordered_map<const IBuf*, std::unique_ptr<HostBlock>> blocks;  // live and recently released
    std::deque<const IBuf*> released;                                    // oldest first
    std::map<uintptr_t, HostBlock*> live;                                // live blocks by CPU start
    std::unordered_map<const void*, HostBlock*> handles;                 // live graphic handles
    HostBlock* lastLibraryBlock = nullptr;
    std::deque<MemoryCall> calls;
    std::deque<KeptBlock> kept;  // oldest first
    int64_t liveAllBytes = 0;    // live blocks, the host's own included
    int64_t peakAllBytes = 0;
    uint32_t nextBufferId = 1;  // never reset: a buffer id is never reused
    uint32_t nextIova = kIovaFirst;
    MemAllocatorT allocator{};
    qra_algo_mem_allocator_t qraAllocator{};
};

void RefreshAllocators(HostMemory& h);

// Never destroyed: the library may release blocks from exit-time destructors.
HostMemory& Host()
{
    // The allocator tables are filled inside the static's initializer, which C++ runs once even
    // when several threads arrive together, so no caller sees them empty.
    static HostMemory* host = [] {
        HostMemory* h = new HostMemory;
        RefreshAllocators(*h);
        return h;
    }();
    return *host;
}

// Works for any non-zero align, not just powers of two: 5000 to 4096 gives 9095 / 4096 = 2, so
// 8192. The 64-bit type keeps the addition from overflowing for the 32-bit sizes used here.
uint64_t RoundUp(uint64_t value, uint64_t align) { return (value + align - 1) / align * align; }

// Clearing the lowest set bit leaves zero for a power of two: 8 & 7 is 0, while 12 & 11 is 8. Zero
// itself is refused, which also keeps RoundUp from dividing by it.
bool IsPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// True once `after` calls have been let through.
bool Exhausted(int after, int callsSoFar) { return after >= 0 && callsSoFar >= after; }

bool ValidSettings(const MemorySettings& s)
{
    // The cap of 2^31 keeps a page-rounded pool buffer within 32 bits, and a rounded gap below the
    // buffer size leaves free room in a new shared buffer. A fillByte of -1 means new blocks are
    // not filled.
    return IsPowerOfTwo(s.alignment) && s.poolBufferSize >= 1 && s.poolBufferSize <= (1u << 31) &&
           s.alignment <= s.poolBufferSize && RoundUp(s.leadingGap, s.alignment) < s.poolBufferSize &&
           s.fillByte >= -1 && s.fillByte <= 255 && s.graphic.strideAlign >= 1 && s.graphic.sliceAlign >= 1;
}

void RecordCall(HostMemory& h, const MemoryCall& call)
{
    // The log keeps the newest 4096 calls; the totals in counters go on counting past that.
    if (h.calls.size() == kCallRecordMax) h.calls.pop_front();
    h.calls.push_back(call);
}

std::string TagText(const char* tag) { return tag ? tag : "(null)"; }

// ---- pool buffers ----

void UnmapPoolBuffer(PoolBuffer& p)
{
    // Poison marks belong to addresses, not to mappings. Left in place, they would make ASan stop
    // valid accesses to whatever is mapped at these addresses later.
    if (p.cpu) UnpoisonRange(p.cpu, p.size);
    if (p.device) UnpoisonRange(p.device, p.size);
    // A coherent buffer has one mapping under both names, so it must be unmapped once. The null
    // and descriptor checks let NewPoolBuffer pass in a buffer it could not finish.
    if (p.cpu && p.cpu != p.device) munmap(p.cpu, p.size);
    if (p.device) munmap(p.device, p.size);
    if (p.fd >= 0) close(p.fd);
}

PoolBuffer* NewPoolBuffer(HostMemory& h, uint64_t bytes, bool coherent, bool shared)
{
    auto p = std::make_unique<PoolBuffer>();
    // Rounded to whole pages, so a block with a buffer of its own gets an extent that can exceed
    // its size: 5000 bytes take 8192.
    uint64_t size = RoundUp(bytes, kPageSize);
    if (size == 0 || size > UINT32_MAX) return nullptr;
    p->size = static_cast<uint32_t>(size);
    p->coherent = coherent;
    p->shared = shared;
    p->fd = memfd_create("orvane-pool", MFD_CLOEXEC);
    if (p->fd == 0) {  // the IBuf promises a descriptor of 1 or more
        int moved = fcntl(p->fd, F_DUPFD_CLOEXEC, 1);
        close(p->fd);
        p->fd = moved;
    }
    // A descriptor below 1 here means that memfd_create or the move away from 0 failed.
    bool ok = p->fd > 0 && ftruncate(p->fd, static_cast<off_t>(p->size)) == 0;
    if (ok) {
        void* device = mmap(nullptr, p->size, PROT_READ | PROT_WRITE, MAP_SHARED, p->fd, 0);
        p->device = device == MAP_FAILED ? nullptr : static_cast<unsigned char*>(device);
        ok = p->device != nullptr;
    }
    if (ok && !coherent) {
        // Without coherence the CPU gets separate private memory, so its writes stay invisible on
        // the device side until MoveBytes copies them, as with a cache that has not been flushed.
        void* cpu = mmap(nullptr, p->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        p->cpu = cpu == MAP_FAILED ? nullptr : static_cast<unsigned char*>(cpu);
        ok = p->cpu != nullptr;
    } else {
        p->cpu = p->device;
    }
    if (!ok) {
        UnmapPoolBuffer(*p);
        return nullptr;
    }
    // Summed in 64 bits, as the 32-bit sum could wrap and pass the test. A buffer that would end
    // beyond the limit starts again at the first address.
    if (uint64_t(h.nextIova) + p->size > kIovaLimit) h.nextIova = kIovaFirst;
    p->iova = h.nextIova;
    h.nextIova += p->size;
    // Taken after the last step that can fail, so a failed attempt uses up neither an id nor an
    // address range.
    p->id = h.nextBufferId++;
    PoolBuffer* raw = p.get();
    h.pools[raw->id] = std::move(p);
    h.counters.livePoolBuffers++;
    return raw;
}

void DropPoolBuffer(HostMemory& h, PoolBuffer* p)
{
    // Unmapping comes first because erasing the map entry destroys the object that holds the
    // addresses and the descriptor.
    UnmapPoolBuffer(*p);
    h.pools.erase(p->id);
    h.counters.livePoolBuffers--;
}

// First fit of `size` bytes at an `align`ed offset; the block takes `size` rounded up to `align`.
bool TakeRange(PoolBuffer& p, uint32_t size, uint32_t align, uint32_t* offset, uint32_t* extent)
{
    for (auto it = p.freeRanges.begin(); it != p.freeRanges.end(); ++it) {
        // Example: free bytes 100 to 1000, size 50, align 64. The start rounds up to 128 and the
        // stop is 128 + 64 = 192, so bytes 100 to 128 and 192 to 1000 stay free.
        uint64_t begin = it->first, end = begin + it->second;
        uint64_t start = RoundUp(begin, align);
        if (start + size > end) continue;
        // Near the end of a range the rounded size may not fit although the block does. The extent
        // is then cut at the end, yet still covers size bytes because of the check above.
        uint64_t stop = std::min<uint64_t>(start + RoundUp(size, align), end);
        p.freeRanges.erase(it);
        if (start > begin) p.freeRanges[uint32_t(begin)] = uint32_t(start - begin);
        if (stop < end) p.freeRanges[uint32_t(stop)] = uint32_t(end - stop);
        *offset = uint32_t(start);
        *extent = uint32_t(stop - start);
        return true;
    }
    return false;
}

void GiveRange(PoolBuffer& p, uint32_t offset, uint32_t length)
{
    // Merges with the free neighbour after, then with the one before, so adjacent free ranges do
    // not stay split. With 0 to 64 and 128 to 192 free, giving back 64 to 128 first joins the
    // upper range and then stretches the lower one to 0 to 192.
    auto next = p.freeRanges.lower_bound(offset);
    if (next != p.freeRanges.end() && offset + length == next->first) {
        length += next->second;
        next = p.freeRanges.erase(next);
    }
    if (next != p.freeRanges.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == offset) {
            prev->second += length;
            return;
        }
    }
    p.freeRanges[offset] = length;
}

// Gives a block's range back to its pool buffer, which goes with its last block.
void FreeRange(HostMemory& h, PoolBuffer* pool, uint32_t offset, uint32_t extent)
{
    // A buffer that is not shared holds a single block and has no free list to return the range
    // to.
    if (pool->shared) GiveRange(*pool, offset, extent);
    if (--pool->blocks == 0) DropPoolBuffer(h, pool);
}

void DropOldestKept(HostMemory& h)
{
    // Copied before the pop, which destroys the entry; its range is still needed for FreeRange.
    const KeptBlock k = h.kept.front();
    h.kept.pop_front();
    h.counters.keptBlocks--;
    h.counters.keptBytes -= k.size;
    FreeRange(h, k.pool, k.offset, k.extent);
}

// Kept blocks beyond what the settings allow go.
void TrimKept(HostMemory& h)
{
    // Turning recycling off or quarantine on empties the list. Otherwise the oldest go until the
    // sum of sizes is within recycleLimit, so one block larger than the limit pushes out all kept
    // blocks, itself included.
    while (!h.kept.empty() && (!h.settings.recycle || h.settings.quarantine ||
                               uint64_t(h.counters.keptBytes) > h.settings.recycleLimit))
        DropOldestKept(h);
}

// The most recently kept block of exactly `size` bytes in memory of that coherence; failing that
// the kept block of the same kind (a range of a shared pool buffer or a pool buffer of its own)
// with the smallest place that holds `size` bytes: its pages are already there, where a new
// place would take fresh ones.
bool TakeKept(HostMemory& h, uint32_t size, bool coherent, bool shared, PoolBuffer** pool, uint32_t* offset,
              uint32_t* extent)
{
    auto chosen = h.kept.end();
    // Searching from the back finds the newest match. This pass does not look at the shared flag,
    // so an exact size may come from either kind of buffer.
    for (auto it = h.kept.rbegin(); it != h.kept.rend(); ++it) {
        if (it->size == size && it->pool->coherent == coherent) {
            // Turns the reverse iterator into a forward one for the same element, which erase
            // needs; base() alone would point one element further on.
            chosen = std::next(it).base();
            break;
        }
    }
    if (chosen == h.kept.end()) {
        for (auto it = h.kept.begin(); it != h.kept.end(); ++it) {
            if (it->pool->coherent != coherent || it->pool->shared != shared || it->extent < size) continue;
            // The strict comparison leaves the older block chosen when two extents are equal.
            if (chosen == h.kept.end() || it->extent < chosen->extent) chosen = it;
        }
    }
    if (chosen == h.kept.end()) return false;
    *pool = chosen->pool;
    *offset = chosen->offset;
    *extent = chosen->extent;
    h.counters.keptBlocks--;
    h.counters.keptBytes -= chosen->size;
    h.counters.recycledHandouts++;
    // The place must be copied out before this erase, which destroys the entry. The count below
    // may reach zero for a moment; going through FreeRange instead would unmap the buffer about to
    // be reused.
    h.kept.erase(chosen);
    (*pool)->blocks--;  // NewBlock counts it again
    return true;
}

// Where a new block of `size` bytes goes under the current settings.
bool Place(HostMemory& h, uint32_t size, PoolBuffer** pool, uint32_t* offset, uint32_t* extent)
{
    const MemorySettings& s = h.settings;
    bool coherent = s.coherence == Coherence::kCoherent;
    uint64_t gap = RoundUp(s.leadingGap, s.alignment);
    // A block that does not fit behind the gap gets a buffer of its own. With buffers of 65536
    // bytes and a gap of 4096, a request for 61440 still shares and one for 61441 does not.
    bool shared = s.packing == Packing::kShared && gap + size <= s.poolBufferSize;
    if (s.recycle && !s.quarantine) {
        if (TakeKept(h, size, coherent, shared, pool, offset, extent)) return true;
        // A size no kept block has: the oldest kept blocks give their memory back while live,
        // kept and new blocks together would exceed the most the blocks ever needed at once, so
        // that recycling holds no more memory than fresh blocks would at their peak.
        const int64_t live = h.liveAllBytes + int64_t(size);
        while (!h.kept.empty() && live + h.counters.keptBytes > std::max(h.peakAllBytes, live)) DropOldestKept(h);
    }
    if (shared) {
        // The map is ordered by id, so the oldest buffer with room wins, which makes placement
        // repeatable from run to run.
        for (auto& entry : h.pools) {
            PoolBuffer& p = *entry.second;
            if (p.shared && p.coherent == coherent && TakeRange(p, size, s.alignment, offset, extent)) {
                *pool = &p;
                return true;
            }
        }
        PoolBuffer* p = NewPoolBuffer(h, s.poolBufferSize, coherent, true);
        if (!p) return false;
        // The bytes before the gap are left out of the free list, so no block in a shared buffer
        // starts at offset 0 when a gap is set. The gap is already aligned and the size was
        // checked against it, so the TakeRange below finds room.
        p->freeRanges[uint32_t(gap)] = p->size - uint32_t(gap);
        *pool = p;
        return TakeRange(*p, size, s.alignment, offset, extent);
    }
    PoolBuffer* p = NewPoolBuffer(h, size, coherent, false);
    if (!p) return false;
    *pool = p;
    *offset = 0;
    *extent = p->size;
    return true;
}

// ---- the IBuf callbacks ----

HostBlock* LiveBlock(HostMemory& h, const IBuf* self)
{
    // Looks the pointer up without reading through it, so a stale or foreign object is detected
    // and counted instead of being used. Released blocks stay in the map for a while with live set
    // to false.
    auto it = h.blocks.find(self);
    if (it == h.blocks.end() || !it->second->info.live) {
        h.counters.staleIbufCalls++;
        return nullptr;
    }
    return it->second.get();
}

// Runs `answer` on the live block behind `self` under the lock; `fallback` for any other object.
template <typename R, typename F>
R WithBlock(IBuf* self, R fallback, F answer)
{
    // The answer runs with the mutex held. The mutex is not recursive, so an answer must not call
    // anything that locks it again.
    HostMemory& h = Host();
    std::lock_guard<std::mutex> lock(h.mutex);
    HostBlock* b = LiveBlock(h, self);
    return b ? answer(*b) : fallback;
}

void MoveBytes(const HostBlock& b, bool toDevice)
{
    // A coherent block has one mapping for both views, so there is nothing to copy. Otherwise the
    // whole block is copied in one direction and overwrites what the other view held.
    if (b.info.coherent) return;
    if (toDevice)
        memcpy(b.info.device, b.info.address, b.info.size);
    else
        memcpy(b.info.address, b.info.device, b.info.size);
}

// Shared by flush, which copies CPU bytes to the device, and invalidate, which copies device bytes
// over the CPU view. A failure injected by the settings returns false without moving bytes, so the
// two views stay different as they would after a real failure.
bool CacheCall(IBuf* self, bool toDevice)
{
    HostMemory& h = Host();
    std::lock_guard<std::mutex> lock(h.mutex);
    (toDevice ? h.counters.flushCalls : h.counters.invalidateCalls)++;
    HostBlock* b = LiveBlock(h, self);
    // A stale call returns before the fault count moves, so it does not use up one of the calls
    // let through.
    if (!b) return false;
    (toDevice ? b->info.flushes : b->info.invalidates)++;
    int after = toDevice ? h.faults.failFlushAfter : h.faults.failInvalidateAfter;
    int& sofar = toDevice ? h.flushesSinceFaults : h.invalidatesSinceFaults;
    if (Exhausted(after, sofar++)) {
        (toDevice ? h.counters.flushFailures : h.counters.invalidateFailures)++;
        return false;
    }
    MoveBytes(*b, toDevice);
    return true;
}

void* IbGetAddress(IBuf* self) { return WithBlock(self, (void*)nullptr, [](HostBlock& b) { return b.info.address; }); }
uint32_t IbGetSize(IBuf* self) { return WithBlock(self, 0u, [](HostBlock& b) { return b.info.size; }); }
int IbGetSharedFD(IBuf* self) { return WithBlock(self, -1, [](HostBlock& b) { return b.info.fd; }); }
bool IbInvalidateCache(IBuf* self) { return CacheCall(self, false); }
bool IbFlushCache(IBuf* self) { return CacheCall(self, true); }
void* IbGetGraphicBuffer(IBuf* self)
{
    // A plain buffer has a handle member too, but it is not registered in handles, so callers get
    // null for it.
    return WithBlock(self, (void*)nullptr, [](HostBlock& b) { return b.info.graphic ? (void*)&b.handle : nullptr; });
}
uint32_t IbGetOffset(IBuf* self) { return WithBlock(self, 0u, [](HostBlock& b) { return b.info.offset; }); }
uint32_t IbGetPoolSize(IBuf* self) { return WithBlock(self, 0u, [](HostBlock& b) { return b.info.poolSize; }); }
uint32_t IbGetBufferId(IBuf* self) { return WithBlock(self, 0u, [](HostBlock& b) { return b.info.bufferId; }); }
uint32_t IbGetDevIOVA(IBuf* self, uint32_t device)
{
    // Device numbers of kIovaDevices and above get 0; those below it share one address.
    return WithBlock(self, 0u, [device](HostBlock& b) { return device < kIovaDevices ? b.info.iova : 0u; });
}
int IbGetStride(IBuf* self) { return WithBlock(self, 0, [](HostBlock& b) { return b.info.stride; }); }
int IbGetSliceHeight(IBuf* self) { return WithBlock(self, 0, [](HostBlock& b) { return b.info.sliceHeight; }); }

// Slots are written only when they change: the library reads them without the host's lock.
template <typename T>
void Assign(T& slot, T value)
{
    // Rewriting an equal value would still be a data race with a library thread reading the slot.
    if (slot != value) slot = value;
}

void FillIbuf(IBuf& ib, unsigned missing)
{
    // Taking fn as auto turns the function into a pointer, which the conditional can combine with
    // nullptr. Slots not marked missing get their function back, so running this again with fewer
    // bits repairs an object.
    auto set = [missing](auto& slot, size_t offset, auto fn) {
        Assign(slot, (missing & IbufSlot(offset)) ? nullptr : fn);
    };
    set(ib.getAddress, offsetof(IBuf, getAddress), IbGetAddress);
    set(ib.getSize, offsetof(IBuf, getSize), IbGetSize);
    set(ib.getSharedFD, offsetof(IBuf, getSharedFD), IbGetSharedFD);
    set(ib.invalidateCache, offsetof(IBuf, invalidateCache), IbInvalidateCache);
    set(ib.flushCache, offsetof(IBuf, flushCache), IbFlushCache);
    set(ib.getGraphicBuffer, offsetof(IBuf, getGraphicBuffer), IbGetGraphicBuffer);
    set(ib.getOffset, offsetof(IBuf, getOffset), IbGetOffset);
    set(ib.getPoolSize, offsetof(IBuf, getPoolSize), IbGetPoolSize);
    set(ib.getBufferId, offsetof(IBuf, getBufferId), IbGetBufferId);
    set(ib.getDevIOVA, offsetof(IBuf, getDevIOVA), IbGetDevIOVA);
    set(ib.getStride, offsetof(IBuf, getStride), IbGetStride);
    set(ib.getSliceHeight, offsetof(IBuf, getSliceHeight), IbGetSliceHeight);
}

// ---- blocks ----

HostBlock* NewBlock(HostMemory& h, uint64_t size, bool hostOwned, const char* tag)
{
    // The upper bound keeps each size within int, the type the malloc callback uses.
    if (size < 1 || size > INT_MAX) return nullptr;
    PoolBuffer* pool = nullptr;
    uint32_t offset = 0, extent = 0;
    // The last step with a failure return; the bookkeeping below has no path that must undo it.
    // The pool's own count is raised further down.
    if (!Place(h, uint32_t(size), &pool, &offset, &extent)) return nullptr;
    auto block = std::make_unique<HostBlock>();
    HostBlock* b = block.get();
    b->pool = pool;
    b->extent = extent;
    b->handle.owner = b;
    BlockInfo& info = b->info;
    info.address = pool->cpu + offset;
    info.device = pool->device + offset;
    // A reused range is still poisoned from its last release, so this must precede the fill. It
    // covers the whole extent, the rounding tail included.
    UnpoisonRange(info.address, extent);
    info.size = uint32_t(size);
    info.offset = offset;
    info.poolSize = pool->size;
    info.bufferId = pool->id;
    info.fd = pool->fd;
    info.iova = pool->iova + offset;
    info.live = true;
    info.hostOwned = hostOwned;
    info.coherent = pool->coherent;
    info.handouts = 1;
    info.tag = TagText(tag);
    FillIbuf(b->ibuf, h.faults.missingIbufSlots);
    if (h.settings.fillByte >= 0) {
        memset(info.address, h.settings.fillByte, info.size);
        // Both views get the pattern, so a block that has not been synced yet reads the same from
        // either side.
        if (!info.coherent) memset(info.device, h.settings.fillByte, info.size);
    }
    pool->blocks++;
    h.liveAllBytes += info.size;
    h.peakAllBytes = std::max(h.peakAllBytes, h.liveAllBytes);
    h.live[uintptr_t(info.address)] = b;
    // Ownership moves into the map here; from now on b stays valid until the entry is erased.
    h.blocks[&b->ibuf] = std::move(block);
    MemoryCounters& c = h.counters;
    // The host's own buffers stay out of the library's block and byte counts and cannot be picked
    // as a duplicate, though they do count towards peakAllBytes.
    if (hostOwned) {
        c.liveHostBuffers++;
    } else {
        h.lastLibraryBlock = b;
        c.liveBlocks++;
        c.liveBytes += info.size;
        c.peakBlocks = std::max(c.peakBlocks, c.liveBlocks);
        c.peakBytes = std::max(c.peakBytes, c.liveBytes);
    }
    return b;
}

void ReleaseBlock(HostMemory& h, HostBlock* b)
{
    BlockInfo& info = b->info;
    info.live = false;
    info.handouts = 0;
    h.liveAllBytes -= info.size;
    // From here on HostFree and HostGetIbuf no longer find the address, so a second free is
    // counted as unknown.
    h.live.erase(uintptr_t(info.address));
    h.handles.erase(&b->handle);
    if (h.lastLibraryBlock == b) h.lastLibraryBlock = nullptr;
    if (info.hostOwned) {
        h.counters.liveHostBuffers--;
    } else {
        h.counters.liveBlocks--;
        h.counters.liveBytes -= info.size;
    }
    PoolBuffer* pool = b->pool;
    b->pool = nullptr;
    // Must happen while the range is still mapped: FreeRange below may unmap the buffer, and
    // unmapping lifts the poison. The CPU view is what gets poisoned, under its full extent.
    PoisonRange(info.address, b->extent);
    if (h.settings.quarantine) {
        // The early return also skips the released list, so a quarantined block's record is not
        // pushed out by later releases.
        return;  // the range stays taken and the pool buffer mapped until ResetMemory
    }
    if (h.settings.recycle) {
        // The pool's block count is left as it is, which keeps the buffer mapped while the range
        // waits for reuse.
        h.kept.push_back({info.size, pool, info.offset, b->extent});
        h.counters.keptBlocks++;
        h.counters.keptBytes += info.size;
        TrimKept(h);
    } else {
        FreeRange(h, pool, info.offset, b->extent);
    }
    h.released.push_back(&b->ibuf);
    if (h.released.size() > kReleasedBlockMax) {
        // Erasing destroys the HostBlock and the IBuf inside it. Until then InfoOf still answers
        // for the block, and calls on its IBuf are recognised as stale.
        h.blocks.erase(h.released.front());
        h.released.pop_front();
    }
}

// Needs the mutex held by the caller. A custom layout function runs under it too, so it must not
// call back into this host, which would deadlock.
bool LayoutLocked(const GraphicPolicy& policy, int width, int height, int format, int* stride, int* slice)
{
    if (width < 1 || height < 1 || format < 0) return false;
    if (policy.layout) {
        if (!policy.layout(width, height, format, stride, slice)) return false;
    } else {
        *stride = int(RoundUp(uint64_t(width), uint64_t(policy.strideAlign)));
        *slice = int(RoundUp(uint64_t(height), uint64_t(policy.sliceAlign)));
    }
    // Also checks what a custom layout function returned. With the default rule, a width of 1000
    // and a strideAlign of 64 give a stride of 1024.
    return *stride >= width && *slice >= height;
}

HostBlock* NewImage(HostMemory& h, int width, int height, int format, int stride, int slice, bool hostOwned,
                    const char* tag)
{
    if (width < 1 || height < 1 || format < 0) return nullptr;
    // Zero for both asks for the policy's layout. Zero for one of them fails the check below, as
    // width and height are at least 1.
    if (stride == 0 && slice == 0) {
        if (!LayoutLocked(h.settings.graphic, width, height, format, &stride, &slice)) return nullptr;
    } else if (stride < width || slice < height) {
        return nullptr;
    }
    // Dimensions whose byte count exceeds INT_MAX are refused inside NewBlock.
    HostBlock* b = NewBlock(h, GraphicBytes(stride, slice, format), hostOwned, tag);
    if (!b) return nullptr;
    BlockInfo& info = b->info;
    info.graphic = true;
    info.width = width;
    info.height = height;
    info.format = format;
    info.stride = stride;
    info.sliceHeight = slice;
    h.handles[&b->handle] = b;
    return b;
}

// The most recent live library block, handed out again when the fault asks for it.
HostBlock* TakeDuplicate(HostMemory& h)
{
    // The size or format of the new request plays no part: the caller gets an existing block
    // whatever it asked for.
    if (h.faults.duplicateNext <= 0) return nullptr;
    HostBlock* b = h.lastLibraryBlock;
    // Used once the last block handed out has been released. The map is ordered by address, so
    // this picks the library block highest in memory, not the newest.
    for (auto it = h.live.rbegin(); !b && it != h.live.rend(); ++it)
        if (!it->second->info.hostOwned) b = it->second;
    if (!b) return nullptr;
    h.faults.duplicateNext--;
    // Each handout needs its own free; the block is released when the count returns to zero.
    b->info.handouts++;
    h.counters.duplicateHandouts++;
    return b;
}

// ---- the allocator callbacks ----

void* HostMalloc(int size, const char* tag, malloc_param_v1*)
{
    HostMemory& h = Host();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.counters.mallocCalls++;
    void* result = nullptr;
    // The fault count moves even for a size below 1, because the increment comes first in the
    // condition.
    if (!Exhausted(h.faults.failMallocAfter, h.mallocsSinceFaults++) && size >= 1) {
        HostBlock* b = TakeDuplicate(h);
        if (!b) b = NewBlock(h, uint64_t(size), false, tag);
        if (b) result = b->info.address;
    }
    if (!result) h.counters.failedAllocations++;
    // Failed calls are logged as well, with a null result.
    RecordCall(h, {CallKind::kMalloc, result, size, 0, 0, 0, TagText(tag)});
    return result;
}

void* HostMallocGralloc(int width, int height, int format, const char* tag, malloc_param_v1*)
{
    HostMemory& h = Host();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.counters.grallocCalls++;
    void* result = nullptr;
    if (!Exhausted(h.faults.failGrallocAfter, h.grallocsSinceFaults++)) {
        HostBlock* b = TakeDuplicate(h);
        // The zero stride and slice leave the layout to the graphic policy in force.
        if (!b) b = NewImage(h, width, height, format, 0, 0, false, tag);
        if (b) result = b->info.address;
    }
    if (!result) h.counters.failedAllocations++;
    RecordCall(h, {CallKind::kMallocGralloc, result, 0, width, height, format, TagText(tag)});
    return result;
}

void HostFree(void* address, const char* tag, malloc_param_v1*)
{
    HostMemory& h = Host();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.counters.freeCalls++;
    RecordCall(h, {CallKind::kFree, address, 0, 0, 0, 0, TagText(tag)});
    // Needs the exact start address. Null and pointers into the middle of a block are not found
    // and count as unknown frees.
    auto it = h.live.find(uintptr_t(address));
    if (it == h.live.end()) {
        h.counters.unknownFrees++;
        return;
    }
    HostBlock* b = it->second;
    // The library may not release a buffer the host created: the attempt is counted and the block
    // stays live until DestroyBuffer or ResetMemory.
    if (b->info.hostOwned) {
        h.counters.hostBufferFrees++;
        return;
    }
    h.counters.frees++;
    b->info.frees++;
    if (--b->info.handouts == 0) ReleaseBlock(h, b);
}

IBuf* HostGetIbuf(void* address)
{
    HostMemory& h = Host();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.counters.getIbufCalls++;
    // Matches the start address only, where IbufAt also accepts an address inside a block.
    auto it = h.live.find(uintptr_t(address));
    if (it == h.live.end()) {
        h.counters.getIbufMisses++;
        return nullptr;
    }
    return &it->second->ibuf;
}

void RefreshAllocators(HostMemory& h)
{
    unsigned missing = h.faults.missingAllocatorSlots;
    auto set = [missing](auto& slot, unsigned bit, auto fn) { Assign(slot, (missing & bit) ? nullptr : fn); };
    set(h.allocator.malloc, kSlotMalloc, HostMalloc);
    set(h.allocator.malloc_gralloc, kSlotMallocGralloc, HostMallocGralloc);
    set(h.allocator.free, kSlotFree, HostFree);
    set(h.allocator.get_ibuf, kSlotGetIbuf, HostGetIbuf);
    // Copied from the slots set above, so a callback marked missing is null in both tables.
    Assign(h.qraAllocator.malloc, h.allocator.malloc);
    Assign(h.qraAllocator.free, h.allocator.free);
    Assign(h.qraAllocator.get_ibuf, h.allocator.get_ibuf);
}

HostBlock* LiveHostBlock(HostMemory& h, const IBuf* ibuf)
{
    // The same lookup as LiveBlock without counting a stale call, so the test's own queries leave
    // the counters for the library's mistakes untouched.
    auto it = h.blocks.find(ibuf);
    return it != h.blocks.end() && it->second->info.live ? it->second.get() : nullptr;
}

bool Sync(IBuf* ibuf, bool toDevice)
{
    HostMemory& h = Host();
    std::lock_guard<std::mutex> lock(h.mutex);
    HostBlock* b = LiveHostBlock(h, ibuf);
    if (!b) return false;
    // Goes past CacheCall, so a test can move bytes without adding to the flush and invalidate
    // counts or meeting an injected failure.
    MoveBytes(*b, toDevice);
    return true;
}

}  // namespace

// ---- settings ----

bool DefaultRecycle()
{
    const char* fresh = getenv("ORVANE_HOST_FRESH_BLOCKS");
    // Recycling stays on when the variable is unset, empty or exactly 0; any other text, such as
    // 1, turns it off.
    return fresh == nullptr || *fresh == '\0' || strcmp(fresh, "0") == 0;
}

int BytesPerSample(int format) { return format == kFormat16Bit ? 2 : 1; }

uint64_t GraphicBytes(int stride, int sliceHeight, int format)
{
    if (stride < 1 || sliceHeight < 1) return 0;
    // A full plane plus one of half the height, rounded up for odd heights. Stride 64 and slice
    // height 5 give 320 + 64 * 3 = 512 samples, which is 1024 bytes for format 1022.
    uint64_t samples = uint64_t(stride) * uint64_t(sliceHeight) + uint64_t(stride) * uint64_t((sliceHeight + 1) / 2);
    return samples * uint64_t(BytesPerSample(format));
}

bool GraphicLayout(int width, int height, int format, int* stride, int* sliceHeight)
{
    HostMemory& h = Host();
    std::lock_guard<std::mutex> lock(h.mutex);
    return LayoutLocked(h.settings.graphic, width, height, format, stride, sliceHeight);
}

bool ResetMemory(const MemorySettings& settings)
{
    // Checked before anything is touched, so refused settings leave blocks, counters and faults as
    // they were.
    if (!ValidSettings(settings)) return false;
    HostMemory& h = Host();
    std::lock_guard<std::mutex> lock(h.mutex);
    // Unmaps under blocks that are still live, so pointers and IBufs from before the reset must
    // not be used afterwards. Has to come before the clear, which drops the addresses and
    // descriptors.
    for (auto& entry : h.pools) UnmapPoolBuffer(*entry.second);
    h.pools.clear();
    h.live.clear();
    h.handles.clear();
    h.blocks.clear();
    h.released.clear();
    h.kept.clear();
    h.liveAllBytes = h.peakAllBytes = 0;
    h.lastLibraryBlock = nullptr;
    h.calls.clear();
    h.settings = settings;
    h.faults = MemoryFaults();
    // Buffer ids and device addresses are not restarted, so an id seen before the reset does not
    // come back after it.
    h.counters = MemoryCounters();
    h.mallocsSinceFaults = h.grallocsSinceFaults = h.flushesSinceFaults = h.invalidatesSinceFaults = 0;
    RefreshAllocators(h);
    return true;
}

bool SetMemorySettings(const MemorySettings& settings)
{
    if (!ValidSettings(settings)) return false;
    HostMemory& h = Host();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.settings = settings;
    // Existing blocks keep their place; new rules for packing, gap or alignment apply to later
    // placements. The kept list is cut at once, as it may now be too large or not allowed.
    TrimKept(h);
    return true;
}

MemorySettings GetMemorySettings()
{
    HostMemory& h = Host();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.settings;
}

ScopedHostMemory::ScopedHostMemory(const MemorySettings& settings) { ResetMemory(settings); }
ScopedHostMemory::~ScopedHostMemory() { ResetMemory(); }

// ---- records ----

const MemAllocatorT* Allocator()
{
    HostMemory& h = Host();
    std::lock_guard<std::mutex> lock(h.mutex);
    // The table lives in the host, which is not destroyed, so the pointer stays valid across
    // resets and later changes of the missing slots show through it.
    return &h.allocator;
}

const qra_algo_mem_allocator_t* QraAllocator()
{
    HostMemory& h = Host();
    std::lock_guard<std::mutex> lock(h.mutex);
    return &h.qraAllocator;
}

// ---- faults ----

void SetMemoryFaults(const MemoryFaults& faults)
{
    HostMemory& h = Host();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.faults = faults;
    // The limits count from this call, not from the last reset.
    h.mallocsSinceFaults = h.grallocsSinceFaults = h.flushesSinceFaults = h.invalidatesSinceFaults = 0;
    RefreshAllocators(h);
    // Live blocks change at once, the host's own included. Released ones keep the slots they had.
    for (auto& entry : h.live) FillIbuf(entry.second->ibuf, faults.missingIbufSlots);
}

MemoryFaults GetMemoryFaults()
{
    HostMemory& h = Host();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.faults;
}

// ---- counters ----

MemoryCounters Counters()
{
    HostMemory& h = Host();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.counters;
}

std::vector<MemoryCall> Calls()
{
    HostMemory& h = Host();
    std::lock_guard<std::mutex> lock(h.mutex);
    // A copy in call order, oldest first, that later calls do not change.
    return std::vector<MemoryCall>(h.calls.begin(), h.calls.end());
}

// ---- host buffers ----

IBuf* CreateBuffer(uint32_t size)
{
    HostMemory& h = Host();
    std::lock_guard<std::mutex> lock(h.mutex);
    HostBlock* b = NewBlock(h, size, true, "host");
    return b ? &b->ibuf : nullptr;
}

IBuf* CreateImage(int width, int height, int format, int stride, int sliceHeight)
{
    HostMemory& h = Host();
    std::lock_guard<std::mutex> lock(h.mutex);
    HostBlock* b = NewImage(h, width, height, format, stride, sliceHeight, true, "host");
    return b ? &b->ibuf : nullptr;
}

bool DestroyBuffer(IBuf* ibuf)
{
    HostMemory& h = Host();
    std::lock_guard<std::mutex> lock(h.mutex);
    HostBlock* b = LiveHostBlock(h, ibuf);
    // Blocks handed out by the allocator callbacks are refused here; they are released through
    // HostFree.
    if (!b || !b->info.hostOwned) return false;
    ReleaseBlock(h, b);
    return true;
}

// ---- lookups ----

bool InfoOf(const IBuf* ibuf, BlockInfo* info)
{
    HostMemory& h = Host();
    std::lock_guard<std::mutex> lock(h.mutex);
    auto it = h.blocks.find(ibuf);
    // Released blocks are still answered for while they are remembered, so check live in the
    // result before using its addresses.
    if (it == h.blocks.end()) return false;
    *info = it->second->info;
    return true;
}

IBuf* IbufAt(const void* address)
{
    HostMemory& h = Host();
    std::lock_guard<std::mutex> lock(h.mutex);
    // Finds the first block starting after the address; the one before it is the sole candidate.
    // For a block of 100 bytes at 0x1000, address 0x1063 is 99 bytes in and matches, while 0x1064
    // does not.
    auto it = h.live.upper_bound(uintptr_t(address));
    if (it == h.live.begin()) return nullptr;
    --it;
    const BlockInfo& info = it->second->info;
    return uintptr_t(address) - it->first < info.size ? &it->second->ibuf : nullptr;
}

void* DeviceView(const IBuf* ibuf)
{
    HostMemory& h = Host();
    std::lock_guard<std::mutex> lock(h.mutex);
    HostBlock* b = LiveHostBlock(h, ibuf);
    // For a coherent block this is the same address as the CPU view.
    return b ? b->info.device : nullptr;
}

IBuf* IbufOfGraphicBuffer(const void* handle)
{
    HostMemory& h = Host();
    std::lock_guard<std::mutex> lock(h.mutex);
    auto it = h.handles.find(handle);
    return it != h.handles.end() ? &it->second->ibuf : nullptr;
}

bool SyncToDevice(IBuf* ibuf) { return Sync(ibuf, true); }
bool SyncToCpu(IBuf* ibuf) { return Sync(ibuf, false); }

}  // namespace testhost
