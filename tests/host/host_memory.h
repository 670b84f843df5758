// The test host's camera memory pool: the MemAllocatorT callbacks and IBuf objects a camera
// service hands to the library, over pool buffers made with memfd_create + mmap(MAP_SHARED), so
// every block has a real shared descriptor that OpenCL can import.
//
// One process-wide pool (the callbacks are plain function pointers), guarded by one mutex. The
// callbacks never call back into the library: the library's pool holds its own lock across them.
//
// Memory model. A pool buffer is one memfd. Its "device side" is the memfd mapping: what a GPU
// importing the descriptor sees (DeviceView). Its "CPU side" is the address handed out:
//   - coherent (default): the same mapping, so both sides are one memory;
//   - non-coherent: a private anonymous copy. Only flushCache (CPU -> device) and
//     invalidateCache (device -> CPU) move the bytes of one block between the two sides, so a
//     missing or reversed cache call shows up as wrong data.
//
// Packing. Blocks are carved from pool buffers:
//   - kOwnBuffer: one block per pool buffer, at offset 0;
//   - kShared (default): several blocks per pool buffer at offsets aligned to `alignment`
//     (default 4096; the OpenCL device here needs multiples of 128). A block that does not fit an
//     empty shared buffer gets a pool buffer of its own at offset 0.
// A pool buffer is unmapped and closed when its last block goes; buffer ids are never reused.
// Under ASan a released block's memory is poisoned until a new block takes it: a write into a
// freed block is reported where it happens.
//
// Recycling. A camera service hands out buffers from pools it recycles: with `recycle` on, a
// released block keeps its place (and its pages) and the next allocation of the same byte size
// and coherence takes it again, with a new IBuf. A size no kept block has takes the smallest kept
// place of its kind that holds it (a pool buffer of its own for a large block, a shared buffer's
// range for a small one), its pages being there already. Failing that, it first
// lets the oldest kept blocks go (as without recycling) while live, kept and new blocks together
// would pass the most that live blocks ever took at once: recycling holds no more memory than
// fresh blocks at their peak. At most `recycleLimit` bytes are kept. The default comes from the environment: on,
// unless ORVANE_HOST_FRESH_BLOCKS is set to anything but "0" (the tests' environment sets it, so
// a test sees fresh blocks unless it asks for recycling; the tools and the bench recycle).
// Quarantine wins over recycling; a fill byte fills recycled blocks too.
//
// Usage in a test:
//     testhost::ScopedHostMemory memory;          // fresh pool, default settings
//     initInfo.memAllocator = testhost::Allocator();
//     ... run the library ...
//     EXPECT_EQ(testhost::Counters().liveBlocks, 0);
//
// Settings and faults are read when a call happens; the allocator record's missing callbacks are
// fixed when the library copies the record (at initAlgo), so set them before.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/host_interface.h"

namespace testhost {

// ---- settings ----

enum class Packing { kOwnBuffer, kShared };
enum class Coherence { kCoherent, kNonCoherent };

// Graphic-buffer layout: stride (samples) and slice height (rows of the luma plane) of a
// width x height buffer; false refuses the request. The buffer holds an NV12 image: slice height
// rows of luma, then (slice height + 1) / 2 rows of interleaved chroma, each `stride` samples.
// Runs under the host's lock: it must not call the host.
using GraphicLayoutFn = bool (*)(int width, int height, int format, int* stride, int* sliceHeight);

struct GraphicPolicy {
    int strideAlign = 64;             // stride = width rounded up to this many samples
    int sliceAlign = 16;              // slice height = height rounded up to this many rows
    GraphicLayoutFn layout = nullptr; // when set, replaces the two alignments
};

// Recycling unless ORVANE_HOST_FRESH_BLOCKS asks for fresh blocks.
bool DefaultRecycle();

struct MemorySettings {
    Packing packing = Packing::kShared;
    uint32_t alignment = 4096;           // block offsets in a shared buffer; a power of two
    uint32_t poolBufferSize = 8u << 20;  // size of a shared pool buffer
    uint32_t leadingGap = 0;             // bytes kept free at the start of each shared buffer
                                         // (rounded up to `alignment`): no block at offset 0
    Coherence coherence = Coherence::kCoherent;  // for pool buffers made from now on
    int fillByte = -1;                   // 0..255: new blocks are filled with it on both sides
    bool quarantine = false;             // released blocks' memory is never handed out again
                                         // (until ResetMemory): under ASan it stays poisoned
    bool recycle = DefaultRecycle();     // released blocks are kept by size and handed out again
    uint64_t recycleLimit = 4ull << 30;  // bytes of released blocks kept at most
    GraphicPolicy graphic;
};

// Samples of format 1022 are 16-bit; every other format has 8-bit samples.
int BytesPerSample(int format);
// Stride and slice height that the current policy gives; false when refused.
bool GraphicLayout(int width, int height, int format, int* stride, int* sliceHeight);
// Bytes of an NV12 graphic buffer with that layout.
uint64_t GraphicBytes(int stride, int sliceHeight, int format);

// Drops every pool buffer, block and IBuf (the library must hold none of them any more), clears
// counters, call record and faults, and installs the settings. False (and nothing changed) for
// invalid settings: alignment not a power of two or above poolBufferSize, a policy alignment
// below 1.
bool ResetMemory(const MemorySettings& settings = MemorySettings());
// Changes the settings for the calls that follow; live blocks keep their pool buffers.
bool SetMemorySettings(const MemorySettings& settings);
MemorySettings GetMemorySettings();

// Resets the pool with the given settings on construction and again on destruction.
class ScopedHostMemory {
public:
    explicit ScopedHostMemory(const MemorySettings& settings = MemorySettings());
    ~ScopedHostMemory();
    ScopedHostMemory(const ScopedHostMemory&) = delete;
    ScopedHostMemory& operator=(const ScopedHostMemory&) = delete;
};

// ---- the records handed to the library ----

// The host's allocator record (process-wide storage; its slots follow the missing-callback
// faults). The library copies it at initAlgo.
const MemAllocatorT* Allocator();
// The three-callback form {malloc, free, get_ibuf} over the same pool.
const qra_algo_mem_allocator_t* QraAllocator();

// ---- fault switches ----

// Callback slots, as bits of the masks below.
enum AllocatorSlot : unsigned {
    kSlotMalloc = 1u << 0,
    kSlotMallocGralloc = 1u << 1,
    kSlotFree = 1u << 2,
    kSlotGetIbuf = 1u << 3,
};
// IBuf slot by its byte offset in the record: IbufSlot(offsetof(IBuf, flushCache)).
constexpr unsigned IbufSlot(size_t byteOffset) { return 1u << (byteOffset / 8); }

struct MemoryFaults {
    // The first N calls from now on behave; the later ones fail. -1: never fail.
    int failMallocAfter = -1;      // malloc returns null
    int failGrallocAfter = -1;     // malloc_gralloc returns null
    int failFlushAfter = -1;       // flushCache returns false and moves nothing
    int failInvalidateAfter = -1;  // invalidateCache returns false and moves nothing
    // The next N allocation calls (malloc or malloc_gralloc) return the address of the most
    // recent live library block instead of a new one. The block then counts one more handout:
    // it is released only when every handout has been freed.
    int duplicateNext = 0;
    unsigned missingAllocatorSlots = 0;  // AllocatorSlot bits: null in Allocator() / QraAllocator()
    unsigned missingIbufSlots = 0;       // IbufSlot bits: null in every IBuf, live ones included
};

void SetMemoryFaults(const MemoryFaults& faults);
MemoryFaults GetMemoryFaults();

// ---- counters and the call record ----

struct MemoryCounters {
    int mallocCalls = 0;
    int grallocCalls = 0;
    int freeCalls = 0;
    int getIbufCalls = 0;
    int failedAllocations = 0;  // malloc / malloc_gralloc calls that returned null
    int duplicateHandouts = 0;  // live addresses handed out again
    int frees = 0;              // free calls that released a handout of a live library block
    int unknownFrees = 0;       // free of null or of an address that starts no live library block
    int hostBufferFrees = 0;    // free of a buffer the host made itself (refused)
    int getIbufMisses = 0;      // get_ibuf of an address that starts no live block
    int flushCalls = 0;
    int invalidateCalls = 0;
    int flushFailures = 0;
    int invalidateFailures = 0;
    int staleIbufCalls = 0;     // IBuf callbacks on a released block or a foreign object
    int liveBlocks = 0;         // library blocks
    int64_t liveBytes = 0;
    int peakBlocks = 0;
    int64_t peakBytes = 0;
    int liveHostBuffers = 0;    // buffers made by CreateBuffer / CreateImage
    int livePoolBuffers = 0;
    int recycledHandouts = 0;   // blocks handed out again from the kept ones
    int keptBlocks = 0;         // released blocks kept for recycling
    int64_t keptBytes = 0;
};
MemoryCounters Counters();

enum class CallKind { kMalloc, kMallocGralloc, kFree };
struct MemoryCall {
    CallKind kind;
    void* address;  // the result (null on failure) or the address freed
    int size;       // malloc size; 0 otherwise
    int width, height, format;  // malloc_gralloc arguments; 0 otherwise
    std::string tag;            // "(null)" for a null tag
};
// The allocation and release calls since the last reset, in order (the last 4096).
std::vector<MemoryCall> Calls();

// ---- buffers the host makes for itself (input frames, output images) ----

// A block of `size` bytes with the same packing and memory model; null on a bad size. Its IBuf
// answers get_ibuf like a library block, but the allocator's free refuses it.
IBuf* CreateBuffer(uint32_t size);
// An NV12 graphic buffer; stride and slice height 0 take the policy's values.
IBuf* CreateImage(int width, int height, int format, int stride = 0, int sliceHeight = 0);
// Releases a buffer made above; false for anything else.
bool DestroyBuffer(IBuf* ibuf);

// ---- looking at blocks ----

struct BlockInfo {
    void* address = nullptr;  // CPU side
    void* device = nullptr;   // device side (the memfd mapping)
    uint32_t size = 0;
    uint32_t offset = 0;
    uint32_t poolSize = 0;
    uint32_t bufferId = 0;
    int fd = -1;
    uint32_t iova = 0;
    bool live = false;
    bool hostOwned = false;
    bool coherent = true;
    bool graphic = false;
    int width = 0, height = 0, format = 0, stride = 0, sliceHeight = 0;
    int flushes = 0;      // flushCache calls on this block
    int invalidates = 0;  // invalidateCache calls on this block
    int handouts = 0;     // live handouts (above 1 after a duplicate)
    int frees = 0;
    std::string tag;      // allocation tag
};
// Any IBuf this pool made since the reset, released ones included (live = false; the other
// fields then tell where the block was). Of the released blocks the last 1024 are remembered,
// so that a long run does not grow the host.
bool InfoOf(const IBuf* ibuf, BlockInfo* info);
// The live block (library or host-made) that holds `address` anywhere inside it.
IBuf* IbufAt(const void* address);
// The device side of a live block's first byte (what a GPU sees); null otherwise.
void* DeviceView(const IBuf* ibuf);
// The live block whose graphic-buffer handle (IBuf slot 48) this is.
IBuf* IbufOfGraphicBuffer(const void* handle);

// Cache moves done by the host itself, not counted: a host that fills a frame on the CPU side
// syncs it to the device side (and back) with these. No-ops on coherent memory.
bool SyncToDevice(IBuf* ibuf);
bool SyncToCpu(IBuf* ibuf);

// Device addresses: pool buffer base + block offset, for devices 0 .. kIovaDevices - 1.
constexpr uint32_t kIovaDevices = 4;

}  // namespace testhost
