// Tracked memory pool over a small malloc-based fake of the host's allocator.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/mem_pool.h"
#include "support/test_support.h"

namespace {

// One host block: its IBuf comes first, so the IBuf pointer is the block record.
struct FakeBlock {
    IBuf ibuf;
    unsigned char* address;
    uint32_t size;
    bool owned;  // malloc'ed by the fake; forced addresses belong to the test
    // Counted per block, so a test can tell whether the pool reached the buffer object of the
    // right block.
    int invalidates;
    int flushes;
};

// One call to the fake's free, recorded with the exact address and tag so tests can check what the
// pool handed back.
struct FreedCall {
    void* address;
    std::string tag;
};

// The fake host: every block it hands out, call counters and fault switches.
struct FakeHost {
    // Guards the map, the counters and the lists while several threads allocate. Tests read the
    // fields without it, which is fine as long as no other thread is running.
    std::mutex mutex;
    // Keyed by start address and looked up exactly, so an inner pointer is not found here; the
    // pool has to turn it into the block start first.
    std::map<void*, FakeBlock*> blocks;
    int mallocCalls = 0;
    int grallocCalls = 0;
    int getIbufCalls = 0;
    int lastMallocSize = 0;
    std::vector<std::string> mallocTags;
    std::vector<FreedCall> freed;
    // Fault switches.
    bool failMalloc = false;
    unsigned char* forceAddress = nullptr;  // next allocation returns this address
    bool ibufNull = false;
    bool ibufWithoutSize = false;
    bool cacheFails = false;
};
// Global because the callbacks are plain functions that get no pointer to a test object. ResetHost
// brings it back to its initial state between tests.
FakeHost g_host;

// Not zero, so a converted address cannot be mistaken for the 0 that a failed conversion returns.
constexpr uint32_t kIovaBase = 0x10000;

FakeBlock* BlockOf(IBuf* self)
{
    // Valid only for an IBuf embedded in a FakeBlock; for any other one the cast would read memory
    // outside the object.
    return reinterpret_cast<FakeBlock*>(self);
}
void* FakeGetAddress(IBuf* self)
{
    return BlockOf(self)->address;
}
uint32_t FakeGetSize(IBuf* self)
{
    return BlockOf(self)->size;
}
bool FakeInvalidate(IBuf* self)
{
    // Counted before the result is chosen, so a failing call is counted as well. No lock is held,
    // so two threads must not work on the same block's cache at once.
    BlockOf(self)->invalidates++;
    return !g_host.cacheFails;
}
bool FakeFlush(IBuf* self)
{
    BlockOf(self)->flushes++;
    return !g_host.cacheFails;
}
uint32_t FakeDevIova(IBuf* self, uint32_t device)
{
    (void)self;
    // Adding the device number makes it visible in the result, so a test can tell that the
    // caller's device was passed through.
    return kIovaBase + device;
}

// Builds a record without entering it in the map. The caller either stores it in g_host.blocks,
// whose entries FakeFree and ResetHost delete, or deletes it itself as FakeFrame does.
FakeBlock* NewBlock(unsigned char* address, uint32_t size, bool owned)
{
    FakeBlock* block = new FakeBlock();
    block->ibuf.getAddress = FakeGetAddress;
    // The switch is read when the block is made, so it must be set before the allocation; changing
    // it later does not affect existing blocks.
    block->ibuf.getSize = g_host.ibufWithoutSize ? nullptr : FakeGetSize;
    block->ibuf.invalidateCache = FakeInvalidate;
    block->ibuf.flushCache = FakeFlush;
    block->ibuf.getDevIOVA = FakeDevIova;
    block->address = address;
    block->size = size;
    block->owned = owned;
    return block;
}

// Hands out a block of size bytes, or a forced address (a live one is handed out again).
void* HandOutLocked(size_t size)
{
    // The caller already holds g_host.mutex, which cannot be locked twice by one thread, so no
    // lock is taken here. A simulated failure returns before the forced address is used up.
    if (g_host.failMalloc) {
        return nullptr;
    }
    unsigned char* address = g_host.forceAddress;
    // Consumed by one allocation, so the next one goes back to malloc unless the test sets it
    // again.
    g_host.forceAddress = nullptr;
    // A known start address keeps its record; a new one would overwrite the size and ownership of
    // the live block. An inner address, such as live + 100, is not a key, so it falls through and
    // gets a separate record that is not owned.
    if (address != nullptr && g_host.blocks.count(address) != 0) {
        return address;
    }
    bool owned = address == nullptr;
    if (owned) {
        address = static_cast<unsigned char*>(malloc(size));
    }
    g_host.blocks[address] = NewBlock(address, static_cast<uint32_t>(size), owned);
    return address;
}

void* FakeMalloc(int size, const char* tag, malloc_param_v1* param)
{
    (void)param;
    std::lock_guard<std::mutex> lock(g_host.mutex);
    // Counted before the outcome is known, so a test can tell a request the host refused (1) from
    // one the pool never passed on (0).
    g_host.mallocCalls++;
    g_host.lastMallocSize = size;
    g_host.mallocTags.push_back(tag);
    return HandOutLocked(static_cast<size_t>(size));
}

void* FakeMallocGralloc(int width, int height, int format, const char* tag, malloc_param_v1* param)
{
    (void)format;
    (void)param;
    std::lock_guard<std::mutex> lock(g_host.mutex);
    g_host.grallocCalls++;
    g_host.mallocTags.push_back(tag);
    // Two bytes per pixel: 16 x 8 gives 256 bytes, which is why tests use 255 as the last valid
    // offset. The cast comes first so the product is computed in size_t.
    return HandOutLocked(static_cast<size_t>(width) * height * 2);
}

void FakeFree(void* address, const char* tag, malloc_param_v1* param)
{
    (void)param;
    std::lock_guard<std::mutex> lock(g_host.mutex);
    // Recorded before the lookup, so a release of an unknown address leaves a trace instead of
    // going unnoticed.
    g_host.freed.push_back({address, tag});
    auto it = g_host.blocks.find(address);
    if (it == g_host.blocks.end()) {
        return;
    }
    if (it->second->owned) {
        free(it->second->address);
    }
    delete it->second;
    g_host.blocks.erase(it);
}

IBuf* FakeGetIbuf(void* address)
{
    std::lock_guard<std::mutex> lock(g_host.mutex);
    g_host.getIbufCalls++;
    auto it = g_host.blocks.find(address);
    // Needs the exact block start, as the map is keyed by it. An unknown address gives the same
    // null as the fault switch.
    if (g_host.ibufNull || it == g_host.blocks.end()) {
        return nullptr;
    }
    // Records are allocated one by one, so this pointer stays valid while the map changes, until
    // the block itself is freed.
    return &it->second->ibuf;
}

void ResetHost()
{
    // Call this while the pool tracks no blocks: it frees whatever the host still holds, and a
    // tracked entry would then refer to released memory. It clears the switches as well as the
    // counters.
    std::lock_guard<std::mutex> lock(g_host.mutex);
    for (auto& entry : g_host.blocks) {
        if (entry.second->owned) {
            free(entry.second->address);
        }
        delete entry.second;
    }
    g_host.blocks.clear();
    g_host.mallocCalls = 0;
    g_host.grallocCalls = 0;
    g_host.getIbufCalls = 0;
    g_host.lastMallocSize = 0;
    g_host.mallocTags.clear();
    g_host.freed.clear();
    g_host.failMalloc = false;
    g_host.forceAddress = nullptr;
    g_host.ibufNull = false;
    g_host.ibufWithoutSize = false;
    g_host.cacheFails = false;
}

MemAllocatorT FakeAllocator()
{
    // Returned by value, so a test can null one entry of its own record and leave the others
    // working.
    return {FakeMalloc, FakeMallocGralloc, FakeFree, FakeGetIbuf};
}

std::string Ptr(const void* pointer)
{
    // Formats the address in the way the pool's log lines show it, so the texts can be compared
    // directly.
    char text[32];
    snprintf(text, sizeof(text), "%p", pointer);
    return text;
}

// The "[%-22s - %-4d] " prefix up to the line number.
std::string Prefix(const char* function)
{
    char text[64];
    // The padding to 22 columns and the dash after it bind the match to the whole function name,
    // so a longer name with the same beginning does not match.
    snprintf(text, sizeof(text), "[%-22s - ", function);
    return text;
}

std::string InvalidLine(const void* pointer)
{
    return Ptr(pointer) + " is invalidate ptr";
}

void SetDebugFlag(int value)
{
    SetMemPoolDebugFlag(&value);
}

// An input frame of the host that the pool does not own.
struct FakeFrame {
    // Must be declared before `block`: members are initialized in this order, and the second
    // constructor takes memory.data() for the block.
    std::vector<unsigned char> memory;
    FakeBlock* block;
    // Lays a frame over memory the test holds, which lets two frames overlap on purpose; `memory`
    // then stays empty.
    FakeFrame(unsigned char* address, uint32_t size) : block(NewBlock(address, size, false)) {}
    explicit FakeFrame(uint32_t size) : memory(size), block(NewBlock(memory.data(), size, false)) {}
    // Deletes the buffer object that was registered with the pool, so a frame should be released
    // from the pool's list, or replaced there, before it goes out of scope.
    ~FakeFrame() { delete block; }
    IBuf* ibuf() { return &block->ibuf; }
    unsigned char* data() { return block->address; }
};

// Installs the fake host before each test and demands an empty pool afterwards. The table tests
// also call SetUp themselves between rows, so it has to be safe to repeat within one test.
class MemPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetHost();
        MemAllocatorT record = FakeAllocator();  // the pool keeps its own copy
        SetMemAllocator(&record);
        SetDebugFlag(0);
        // Comes last, so lines written by the setup steps above do not disturb tests that count
        // lines.
        ClearLog();
    }
    void TearDown() override
    {
        // Blocks belong to the test that allocated them: one left behind fails here, before
        // ResetHost frees its memory.
        EXPECT_EQ(GetLiveBlockCount(), 0u);
        SetDebugFlag(0);
        ResetHost();
        // Some tests install a null or incomplete allocator, so a complete one is put back.
        MemAllocatorT record = FakeAllocator();
        SetMemAllocator(&record);
    }
};

TEST_F(MemPoolTest, AllocationRefusalsCallNoHostAndLogTheReason)
{
    // `arrange` breaks one thing after a fresh SetUp. `mallocCalls` is 0 where the pool must
    // refuse by itself and 1 where the request has to reach the host and fail there.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int size;
        const char* line;
        int mallocCalls;
    };
    const Case cases[] = {
        {"size zero", [] {}, 0, "invalidate input size:0", 0},
        {"negative size", [] {}, -5, "invalidate input size:-5", 0},
        {"no allocator", [] { SetMemAllocator(nullptr); }, 64, "allocator is nullptr", 0},
        {"no malloc",
         [] {
             MemAllocatorT record = FakeAllocator();
             record.malloc = nullptr;
             SetMemAllocator(&record);
         },
         64, "allocator->malloc is nullptr", 0},
        {"no free",
         [] {
             MemAllocatorT record = FakeAllocator();
             record.free = nullptr;
             SetMemAllocator(&record);
         },
         64, "allocator->free is nullptr", 0},
        {"host fails", [] { g_host.failMalloc = true; }, 64, "malloc 64 size failed!", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the allocator and fault switches of the previous row and empties the log, which
        // the exact line count below needs.
        SetUp();
        c.arrange();
        EXPECT_EQ(MallocWithTag(c.size, "refusal"), nullptr);
        EXPECT_TRUE(LogContains(c.line));
        EXPECT_EQ(LogLines().size(), 1u) << "one error line per failure";
        EXPECT_EQ(g_host.mallocCalls, c.mallocCalls);
        EXPECT_EQ(GetLiveBlockCount(), 0u);
    }
}

TEST_F(MemPoolTest, FreeingAnInnerPointerReleasesTheBlockStart)
{
    unsigned char* block = static_cast<unsigned char*>(MallocWithTag(4096, "caller"));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(g_host.mallocTags, std::vector<std::string>{"caller"});
    EXPECT_EQ(GetLiveBlockCount(), 1u);

    // The host knows blocks by their start only, so the pool must find the block containing this
    // address and pass on its start.
    FreeWithTag(block + 100, "release");
    ASSERT_EQ(g_host.freed.size(), 1u);
    EXPECT_EQ(g_host.freed[0].address, block);
    EXPECT_EQ(g_host.freed[0].tag, "release");
    EXPECT_EQ(GetLiveBlockCount(), 0u);
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(MemPoolTest, DoubleForeignAndFrameFreesReleaseNothing)
{
    void* block = MallocWithTag(256, "t");
    ASSERT_NE(block, nullptr);
    FreeWithTag(block, "t");
    ClearLog();

    // The first release removed the entry, so the address is now unknown: one log line and no call
    // to the host.
    FreeWithTag(block, "t");  // second release
    EXPECT_TRUE(LogContains(InvalidLine(block)));

    int onStack = 0;
    ClearLog();
    FreeWithTag(&onStack, "t");  // never handed out
    EXPECT_TRUE(LogContains(InvalidLine(&onStack)));

    FakeFrame frame(1024);
    AddInputYUVBufToList(frame.ibuf(), 7);
    ClearLog();
    FreeWithTag(frame.data() + 10, "t");  // inside a registered input frame: found, not owned
    EXPECT_TRUE(LogLines().empty());
    // Takes the frame off the list while its buffer object still exists.
    ReleaseInputYUVBufFromList(7);

    ClearLog();
    FreeWithTag(nullptr, "t");
    EXPECT_TRUE(LogLines().empty());

    EXPECT_EQ(g_host.freed.size(), 1u) << "only the first release reaches the host";
}

TEST_F(MemPoolTest, GetMemShiftAtBlockBoundaries)
{
    // Two adjacent blocks of 4096 bytes carved from one arena.
    std::vector<unsigned char> arena(8192);
    unsigned char* a = arena.data();
    // Forced addresses make the blocks direct neighbours, which two separate malloc calls would
    // not guarantee.
    g_host.forceAddress = a;
    ASSERT_EQ(MallocWithTag(4096, "t"), a);
    g_host.forceAddress = a + 4096;
    ASSERT_EQ(MallocWithTag(4096, "t"), a + 4096);
    ClearLog();

    struct Case {
        const unsigned char* pointer;
        uint32_t shift;
        bool invalid;
    };
    // A block's end is exclusive: a + 4095 is the last byte of the first block, while a + 4096 is
    // offset 0 of the second. Offset 0 is also the failure result, so `invalid` checks the log
    // line to tell the two apart.
    const Case cases[] = {
        {a, 0, false},           {a + 100, 100, false},     {a + 4095, 4095, false},
        {a + 4096, 0, false},    {a + 4097, 1, false},      {a + 8191, 4095, false},
        {a + 8192, 0, true},     {a - 1, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pointer - a);
        ClearLog();
        EXPECT_EQ(GetMemShift(c.pointer), c.shift);
        EXPECT_EQ(LogContains(InvalidLine(c.pointer)), c.invalid);
    }
    ClearLog();
    EXPECT_EQ(GetMemShift(nullptr), 0u);
    EXPECT_TRUE(LogContains("] nullptr"));

    // Each release goes through an inner pointer close to the shared boundary, where picking the
    // wrong neighbour would free the wrong block.
    FreeWithTag(a + 4096 + 5, "t");
    EXPECT_EQ(g_host.freed.back().address, a + 4096);
    FreeWithTag(a + 4095, "t");
    EXPECT_EQ(g_host.freed.back().address, a);
}

TEST_F(MemPoolTest, InputFrameOffsetsUntilReleased)
{
    FakeFrame frame(2048);
    AddInputYUVBufToList(frame.ibuf(), 3);
    EXPECT_TRUE(LogContains("add input ibuf:" + Ptr(frame.ibuf()) + " addr:" + Ptr(frame.data()) + " to list"));
    EXPECT_EQ(GetMemShift(frame.data() + 100), 100u);
    EXPECT_EQ(GetMemShift(frame.data() + 2047), 2047u);

    // The number has to match a listed frame; another one leaves the entry alone, as the unchanged
    // offset shows.
    ReleaseInputYUVBufFromList(9);  // no such frame
    EXPECT_EQ(GetMemShift(frame.data() + 100), 100u);

    ReleaseInputYUVBufFromList(3);
    EXPECT_TRUE(LogContains("release input ibuf from list ibuf:" + Ptr(frame.ibuf())));
    ClearLog();
    EXPECT_EQ(GetMemShift(frame.data() + 100), 0u);
    EXPECT_TRUE(LogContains(InvalidLine(frame.data() + 100)));

    AddInputYUVBufToList(nullptr, 4);  // ignored
    // The log was cleared after the first registration, so such a line could only come from the
    // null frame.
    EXPECT_FALSE(LogContains("add input"));
}

// Two handles' calls each hold their frame 2: a release takes its owner's entry only.
TEST_F(MemPoolTest, InputFramesOfTwoOwnersAreReleasedApart)
{
    // Two separate objects give two distinct addresses. These are passed as owners along with the
    // same frame number 2.
    const int ownerA = 0;
    const int ownerB = 1;
    FakeFrame a(2048);
    FakeFrame b(2048);
    AddInputYUVBufToList(a.ibuf(), 2, &ownerA);
    AddInputYUVBufToList(b.ibuf(), 2, &ownerB);
    ReleaseInputYUVBufFromList(2, &ownerA);
    ClearLog();
    EXPECT_EQ(GetMemShift(b.data() + 100), 100u) << "owner B's frame stays";
    EXPECT_FALSE(LogContains("invalidate ptr"));
    EXPECT_EQ(GetMemShift(a.data() + 100), 0u);
    ReleaseInputYUVBufFromList(2);  // no owner: neither entry
    EXPECT_EQ(GetMemShift(b.data() + 100), 100u);
    ReleaseInputYUVBufFromList(2, &ownerB);
    ClearLog();
    EXPECT_EQ(GetMemShift(b.data() + 100), 0u);
    EXPECT_TRUE(LogContains(InvalidLine(b.data() + 100)));
}

TEST_F(MemPoolTest, FrameOverMemoryOfAFailedFrameReplacesIt)
{
    std::vector<unsigned char> memory(4096);
    unsigned char* base = memory.data();

    // Frame 1 failed and stayed listed; the next frame arrives at the same address.
    FakeFrame failed(base, 1000);
    FakeFrame next(base, 2000);
    AddInputYUVBufToList(failed.ibuf(), 1);
    AddInputYUVBufToList(next.ibuf(), 2);
    // Offset 1500 lies past the failed frame's 1000 bytes, so just the 2000-byte entry can explain
    // it.
    EXPECT_EQ(GetMemShift(base + 1500), 1500u) << "the new frame's size applies";
    ReleaseInputYUVBufFromList(2);
    ClearLog();
    // Had the old entry merely been hidden, releasing frame 2 would have brought it back and this
    // address would resolve to offset 10.
    EXPECT_EQ(GetMemShift(base + 10), 0u);
    EXPECT_TRUE(LogContains(InvalidLine(base + 10))) << "the failed frame's entry is gone";

    // A frame that starts inside a stale one supersedes it too.
    FakeFrame stale(base, 1000);
    FakeFrame shifted(base + 500, 1000);
    AddInputYUVBufToList(stale.ibuf(), 1);
    AddInputYUVBufToList(shifted.ibuf(), 2);
    // base + 600 lies in both ranges. The stale frame would give 600; the shifted one starts at
    // 500 and gives 100.
    EXPECT_EQ(GetMemShift(base + 600), 100u);
    ReleaseInputYUVBufFromList(2);
    ClearLog();
    // This address was covered by the stale frame alone, so its failure shows that the whole entry
    // was removed and not just the overlapping part.
    EXPECT_EQ(GetMemShift(base + 100), 0u);
    EXPECT_TRUE(LogContains(InvalidLine(base + 100)));
}

TEST_F(MemPoolTest, HostReturningALiveAddressFailsWithoutFreeingTheLiveBlock)
{
    unsigned char* live = static_cast<unsigned char*>(MallocWithTag(4096, "t"));
    ASSERT_NE(live, nullptr);
    const unsigned char* again[] = {live, live + 100};  // the same start and an inner address
    for (const unsigned char* address : again) {
        ClearLog();
        g_host.forceAddress = const_cast<unsigned char*>(address);
        // The pool must refuse an address that falls into a block it already tracks, since two
        // entries would then claim the same bytes.
        EXPECT_EQ(MallocWithTag(512, "t"), nullptr);
        EXPECT_TRUE(LogContains("malloc 512 size failed! " + Ptr(address)));
    }
    EXPECT_TRUE(g_host.freed.empty()) << "the live block must not be handed back";
    EXPECT_EQ(GetLiveBlockCount(), 1u);
    EXPECT_EQ(GetMemShift(live + 4000), 4000u) << "the live block's entry stays";

    // The graphic-buffer path, also when the buffer object is missing.
    unsigned char* graphic = static_cast<unsigned char*>(MallocGrallocWithTag(16, 8, 1022, "t"));
    ASSERT_NE(graphic, nullptr);
    EXPECT_EQ(GetMemShift(graphic + 255), 255u);
    // With the buffer object missing, a fresh buffer is handed back to the host. Here the address
    // belongs to a live block, so that same path must not free it.
    for (bool ibufNull : {false, true}) {
        g_host.ibufNull = ibufNull;
        g_host.forceAddress = graphic;
        EXPECT_EQ(MallocGrallocWithTag(16, 8, 1022, "t"), nullptr);
    }
    // Back to normal before the releases below, which have to find and free both blocks.
    g_host.ibufNull = false;
    EXPECT_TRUE(g_host.freed.empty());

    FreeWithTag(graphic, "t");
    FreeWithTag(live, "t");
    EXPECT_EQ(g_host.freed.size(), 2u);
}

TEST_F(MemPoolTest, GraphicBuffersRecordTheBufferObjectsSize)
{
    unsigned char* graphic = static_cast<unsigned char*>(MallocGrallocWithTag(32, 4, 1022, "caller"));
    ASSERT_NE(graphic, nullptr);
    EXPECT_EQ(g_host.mallocTags, std::vector<std::string>{"PELQ_ALGO"}) << "the caller's tag stays inside";
    // 32 x 4 pixels at two bytes each make 256 bytes, so 255 is the last valid offset and shows
    // that the size came from the buffer object.
    EXPECT_EQ(GetMemShift(graphic + 255), 255u);
    FreeWithTag(graphic, "t");

    // `handedBack` marks the rows that fail after the host has already given out a buffer, which
    // the pool must then return to it. In the other rows nothing may be freed.
    struct Case {
        const char* name;
        int width, height, format;
        std::function<void()> arrange;
        const char* line;
        bool handedBack;
    };
    const Case cases[] = {
        {"width 0", 0, 8, 1022, [] {}, "width:0 height:8 format:1022", false},
        {"height 0", 8, 0, 1022, [] {}, "width:8 height:0 format:1022", false},
        {"negative format", 8, 8, -1, [] {}, "width:8 height:8 format:-1", false},
        {"host fails", 8, 8, 1022, [] { g_host.failMalloc = true; }, "driver_mem_malloc_gralloc", false},
        {"no ibuf", 8, 8, 1022, [] { g_host.ibufNull = true; }, "QRAMallocGralloc get ibuf fail ptr:", true},
        {"no getSize", 8, 8, 1022, [] { g_host.ibufWithoutSize = true; }, "QRAMallocGralloc get ibuf size fail",
         true},
        {"no get_ibuf",
         8, 8, 1022,
         [] {
             MemAllocatorT record = FakeAllocator();
             record.get_ibuf = nullptr;
             SetMemAllocator(&record);
         },
         "allocator->get_ibuf is nullptr", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.arrange();
        EXPECT_EQ(MallocGrallocWithTag(c.width, c.height, c.format, "t"), nullptr);
        EXPECT_TRUE(LogContains(c.line));
        ASSERT_EQ(g_host.freed.size(), c.handedBack ? 1u : 0u);
        if (c.handedBack) {
            EXPECT_EQ(g_host.freed[0].tag, "PELQ_ALGO");
        }
        EXPECT_EQ(GetLiveBlockCount(), 0u);
    }
}

TEST_F(MemPoolTest, OwningArraysReturnToThePoolAndRefuseOversizedCounts)
{
    {
        PoolUniquePtr<float> floats = MakeUniquePtr<float>(100);
        ASSERT_NE(floats, nullptr);
        // 100 floats take 400 bytes and the last one starts at byte 396, which is inside the
        // tracked block.
        EXPECT_EQ(GetMemShift(&floats[99]), 99 * sizeof(float));
        EXPECT_EQ(g_host.mallocTags, std::vector<std::string>{"MakeUniquePtr"});
        void* start = floats.get();
        // The deleter returns the memory to the pool, so the host sees the release at once and not
        // at the end of the scope.
        floats.reset();
        ASSERT_EQ(g_host.freed.size(), 1u);
        EXPECT_EQ(g_host.freed[0].address, start);
        EXPECT_EQ(g_host.freed[0].tag, "operator()");
    }
    ClearLog();
    // Byte counts beyond the int size, one of them wrapping to 2 bytes in 64 bits.
    EXPECT_EQ(MakeUniquePtr<float>(600000000UL), nullptr);
    // 600000000 floats need 2400000000 bytes, more than INT_MAX (2147483647). This count doubles
    // to 2^64 + 2, which wraps to 2, so a check made after the multiplication would let it
    // through.
    EXPECT_EQ(MakeUniquePtr<unsigned short>(0x8000000000000001UL), nullptr);
    EXPECT_EQ(MakeUniquePtr<int>(ULONG_MAX), nullptr);
    // The one call is the allocation of 100 floats above.
    EXPECT_EQ(g_host.mallocCalls, 1) << "the host never sees an oversized request";
    EXPECT_EQ(LogLines("does not fit the pool").size(), 3u);
    g_host.failMalloc = true;  // INT_MAX bytes still fit: the host is asked
    // failMalloc keeps the fake from really allocating 2 GB; the call is still counted and its
    // size recorded before it fails.
    EXPECT_EQ(MakeUniquePtr<unsigned char>(static_cast<unsigned long>(INT_MAX)), nullptr);
    EXPECT_EQ(g_host.mallocCalls, 2);
    EXPECT_EQ(g_host.lastMallocSize, INT_MAX);
    g_host.failMalloc = false;

    ClearLog();
    EXPECT_EQ(MakeUniquePtr<int>(0), nullptr);
    EXPECT_TRUE(LogContains("invalidate input size:0"));

    ClearLog();
    {
        PoolUniquePtr<unsigned short> empty = MakeUniquePtr(0, 10, 1022);
        EXPECT_EQ(empty, nullptr);
        // A single line, logged by MakeUniquePtr: the zero width is turned down there and does not
        // reach the pool's own check, which would add another line.
        EXPECT_EQ(LogLines().size(), 1u);
        EXPECT_TRUE(LogContains(Prefix("MakeUniquePtr")));
        EXPECT_TRUE(LogContains("sz is less than zero."));
    }
    size_t freesBefore = g_host.freed.size();
    {
        PoolUniquePtr<unsigned short> graphic = MakeUniquePtr(16, 16, 1022);
        ASSERT_NE(graphic, nullptr);
        // 16 x 16 makes 256 elements of two bytes, exactly the 512 bytes the fake allocates, so
        // index 255 is the last one.
        graphic[255] = 7;
    }
    EXPECT_EQ(g_host.freed.size(), freesBefore + 1);
}

TEST_F(MemPoolTest, LeakReportAndDebugLinesOnlyWithDebugFlagOne)
{
    std::vector<unsigned char> arena(8192);
    // The higher block is allocated first on purpose: the report below lists the lower one as
    // num[0], so its order follows addresses and not the time of allocation.
    g_host.forceAddress = arena.data() + 4096;
    void* upper = MallocWithTag(4096, "t");
    g_host.forceAddress = arena.data();
    void* lower = MallocWithTag(100, "t");
    ASSERT_NE(upper, nullptr);
    ASSERT_NE(lower, nullptr);

    // The flag is not read as a truth value: 2 and -1 must stay as silent as 0.
    for (int flag : {0, 2, -1}) {
        SCOPED_TRACE(flag);
        SetDebugFlag(flag);
        ClearLog();
        void* extra = MallocWithTag(16, "t");
        FreeWithTag(extra, "t");
        ShowMemoryLeak();
        EXPECT_TRUE(LogLines(Prefix("ShowMemoryLeak")).empty());
        EXPECT_TRUE(LogLines("ZKComputeDebug").empty());
        EXPECT_TRUE(LogLines(Prefix("QRAFree")).empty());
    }

    // Only the pool's own lines: the OpenCL layer's report follows them.
    SetDebugFlag(1);
    ClearLog();
    ShowMemoryLeak();
    std::vector<CapturedLogLine> lines = LogLines(Prefix("ShowMemoryLeak"));
    // One heading line and one line for each of the two blocks.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].text.find("there is Memory leak in MemPool, the Num of leaks is 2:"), std::string::npos);
    EXPECT_NE(lines[1].text.find("num[0].memorySize = 100, addr = " + Ptr(lower)), std::string::npos);
    EXPECT_NE(lines[2].text.find("num[1].memorySize = 4096, addr = " + Ptr(upper)), std::string::npos);
    for (const CapturedLogLine& line : lines) {
        EXPECT_EQ(line.prio, LOG_PRIO_WARN);
    }
    EXPECT_EQ(GetLiveBlockCount(), 2u) << "leaks are only reported";

    ClearLog();
    void* extra = MallocWithTag(16, "debugTag");
    EXPECT_TRUE(LogContains("ZKComputeDebug QRAMalloc: inputBuffer.size = 16, addr = " + Ptr(extra)));
    // The three blocks are upper, lower and extra, and 4096 + 100 + 16 gives 4212.
    EXPECT_TRUE(LogContains("ZKComputeDebug debugTag: g_bufferList.size = 3, totalMallocSize = 4212"));
    FreeWithTag(extra, "debugTag");
    EXPECT_TRUE(LogContains("free " + Ptr(extra)));
    EXPECT_TRUE(LogContains("ZKComputeDebug debugTag QRAFree: g_bufferList.size = 2"));

    // Both blocks lie in `arena`, so they are released before it is destroyed; the report must
    // then shrink to a single info line.
    FreeWithTag(lower, "t");
    FreeWithTag(upper, "t");
    ClearLog();
    ShowMemoryLeak();
    lines = LogLines(Prefix("ShowMemoryLeak"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].prio, LOG_PRIO_INFO);
    EXPECT_NE(lines[0].text.find("ALL memory used in MemPool be Free"), std::string::npos);
}

TEST_F(MemPoolTest, CacheAndDeviceAddressGoThroughTheBlocksBufferObject)
{
    unsigned char* block = static_cast<unsigned char*>(MallocWithTag(1024, "t"));
    ASSERT_NE(block, nullptr);
    // The host's own record, reached by the block's start, so the counters can be compared with
    // what the pool calls.
    FakeBlock* host = g_host.blocks.at(block);

    // Both pointers lie inside the block, the second on its last byte, and have to lead to the
    // same buffer object.
    EXPECT_TRUE(InvalidateCache(block + 10));
    EXPECT_TRUE(FlushCache(block + 1023));
    EXPECT_EQ(host->invalidates, 1);
    EXPECT_EQ(host->flushes, 1);
    // A false result from the buffer object must reach the caller unchanged.
    g_host.cacheFails = true;
    EXPECT_FALSE(InvalidateCache(block));
    EXPECT_FALSE(FlushCache(block));
    g_host.cacheFails = false;

    ClearLog();
    EXPECT_FALSE(InvalidateCache(nullptr));
    EXPECT_EQ(LogLines(Prefix("InvalidateCache")).size(), 1u);
    int onStack = 0;
    // An address outside the pool has no buffer object, so the call fails with a log line instead
    // of reaching the fake.
    EXPECT_FALSE(FlushCache(&onStack));
    EXPECT_TRUE(LogContains("ibuf is nullptr"));

    EXPECT_EQ(GetIBufByAddr(block + 500), &host->ibuf);
    EXPECT_EQ(GetIBufByAddr(&onStack), nullptr);
    // The fake maps device 5 to 0x10005 for the block's start; the pool adds the offset 10, giving
    // 0x1000F.
    EXPECT_EQ(ConvertVAddr2IOAddr(block + 10, 5), kIovaBase + 5 + 10);
    EXPECT_EQ(ConvertVAddr2IOAddr(nullptr, 5), 0u);

    FreeWithTag(block, "t");
}

TEST_F(MemPoolTest, EightThreadsAllocateAndFreeAtOnce)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    // The threads add up their faults here, and the result is checked once after the join.
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &faults] {
            // rand_r keeps its state in this variable, so the threads share no generator and each
            // one gets the same sizes on every run.
            unsigned seed = 1234u + static_cast<unsigned>(t);
            // Each thread registers a frame over memory of its own, so no frame replaces another
            // thread's entry.
            FakeFrame frame(512);
            for (int round = 0; round < kRounds; ++round) {
                int size = 1 + static_cast<int>(rand_r(&seed) % 8192);
                unsigned char* block = static_cast<unsigned char*>(MallocWithTag(size, "thread"));
                if (block == nullptr) {
                    faults++;
                    // Skips the second allocation of the round as well, so the exact totals at the
                    // end hold only when no allocation fails.
                    continue;
                }
                // Fills the block with the thread's number; the last byte is read back before the
                // release, so a block handed to two threads at once would be likely to show.
                memset(block, t, static_cast<size_t>(size));
                if (GetMemShift(block + size / 2) != static_cast<uint32_t>(size / 2) || !FlushCache(block)) {
                    faults++;
                }
                {
                    // A second live block from the same thread, with four bytes per element,
                    // returned to the pool when the inner scope ends.
                    PoolUniquePtr<float> owned = MakeUniquePtr<float>(static_cast<unsigned long>(size));
                    if (owned == nullptr || GetMemShift(&owned[size - 1]) != (size - 1) * sizeof(float)) {
                        faults++;
                    }
                }
                if (round % 16 == 0) {
                    // Frame numbers 100 to 107 keep the threads' entries apart, so one thread's
                    // release cannot take another's frame.
                    AddInputYUVBufToList(frame.ibuf(), 100 + t);
                    if (GetMemShift(frame.data() + 300) != 300u) {
                        faults++;
                    }
                    ReleaseInputYUVBufFromList(100 + t);
                }
                if (block[size - 1] != static_cast<unsigned char>(t)) {
                    faults++;
                }
                // Releases through the last byte, so the lookup of the block start is exercised
                // under load too.
                FreeWithTag(block + size - 1, "thread");
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(GetLiveBlockCount(), 0u);
    EXPECT_TRUE(g_host.blocks.empty());
    // Two allocations per round: 2 * 8 * 300 = 4800, with the same number of releases.
    EXPECT_EQ(g_host.mallocCalls, 2 * kThreads * kRounds);
    EXPECT_EQ(g_host.freed.size(), static_cast<size_t>(2 * kThreads * kRounds));
}

TEST(MemPoolRelays, HeapWrappersAndSoftIspRelays)
{
    // A zero size or count gives null and not a unique empty block, as the C library's own
    // functions may do.
    EXPECT_EQ(AlgoMalloc(0), nullptr);
    EXPECT_EQ(AlgoCalloc(0, 4), nullptr);
    EXPECT_EQ(AlgoCalloc(4, 0), nullptr);
    unsigned char* bytes = static_cast<unsigned char*>(AlgoCalloc(4, 4));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes[15], 0);
    AlgoFree(bytes);
    AlgoFree(nullptr);

    ClearLog();
    // A null argument gives -1 and a log line, so callers see it as a difference rather than
    // equality.
    EXPECT_EQ(AlgoMemcmp(nullptr, "a", 1), -1);
    EXPECT_TRUE(LogContains("memcmp para is error"));
    EXPECT_EQ(AlgoMemcmp("ab", "ab", 2), 0);

    // This test does not use the MemPoolTest fixture, so it clears the fake's counters and tags
    // itself, here and at the end.
    ResetHost();
    // The allocator is passed along with each call, so these relays do not depend on the one set
    // through SetMemAllocator.
    qra_algo_mem_allocator_t relay = {FakeMalloc, FakeFree, FakeGetIbuf};
    EXPECT_EQ(AllocWithSoftIspTag(0, &relay), nullptr);
    void* block = AllocWithSoftIspTag(64, &relay);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(GetLiveBlockCount(), 0u) << "relays are not tracked";
    FreeWithSoftIspTag(block, &relay);
    // Neither the null release nor the zero-size request above may reach the host; the single
    // recorded tag and the single recorded release show this.
    FreeWithSoftIspTag(nullptr, &relay);
    EXPECT_EQ(g_host.mallocTags, std::vector<std::string>{"SOFT_ISP"});
    ASSERT_EQ(g_host.freed.size(), 1u);
    EXPECT_EQ(g_host.freed[0].tag, "SOFT_ISP");
    ResetHost();
}

}  // namespace
