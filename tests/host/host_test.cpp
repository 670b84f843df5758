// The test host's memory pool: packing, the IBuf table, graphic buffers, the non-coherent mode,
// recycling, host-made buffers, fault switches, counters and concurrent use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "host/test_host.h"

namespace {

using testhost::BlockInfo;
using testhost::MemoryFaults;
using testhost::MemorySettings;

// What the memory behind a descriptor holds (the device side), read through the descriptor.
std::vector<unsigned char> ReadFd(int fd, uint32_t offset, uint32_t size)
{
    // The read goes through the descriptor rather than the mapping, as an importer of the block
    // would reach it. pread leaves the file position alone, and comparing with the full size
    // catches a short read. The check is an EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    std::vector<unsigned char> bytes(size);
    EXPECT_EQ(pread(fd, bytes.data(), size, offset), ssize_t(size));
    return bytes;
}

bool AllBytes(const void* data, size_t size, unsigned char value)
{
    // An empty range counts as a match, so callers must pass the size they mean to prove.
    const unsigned char* p = static_cast<const unsigned char*>(data);
    return std::all_of(p, p + size, [value](unsigned char b) { return b == value; });
}

class HostMemoryTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running. The default settings take `recycle`
    // from the environment, so tests that expect livePoolBuffers to fall to 0 after their frees
    // need ORVANE_HOST_FRESH_BLOCKS to be set.
    void SetUp() override { ASSERT_TRUE(testhost::ResetMemory()); }
    // gtest calls this even when an ASSERT has ended the test early, so the tests may leave blocks
    // live.
    void TearDown() override { testhost::ResetHost(); }

    // These helpers fetch the record on each call, so a missing-callback fault reaches them too:
    // clear such a fault before using the helper whose slot is null.
    static void* Malloc(int size, const char* tag = "test") { return testhost::Allocator()->malloc(size, tag, nullptr); }
    static void* Gralloc(int w, int h, int format) { return testhost::Allocator()->malloc_gralloc(w, h, format, "PELQ_ALGO", nullptr); }
    static void Free(void* address, const char* tag = "test") { testhost::Allocator()->free(address, tag, nullptr); }
    // Null for an address that starts no live block; such a lookup also raises getIbufMisses,
    // which matters to a test that counts them.
    static IBuf* Ibuf(void* address) { return testhost::Allocator()->get_ibuf(address); }
    static MemorySettings With(testhost::Packing packing, uint32_t alignment = 4096)
    {
        MemorySettings s;
        s.packing = packing;
        s.alignment = alignment;
        return s;
    }
    // Coherence applies to pool buffers made from now on, so the tests install these settings
    // through ResetMemory, which leaves no older buffer for a block to land in.
    static MemorySettings NonCoherent()
    {
        MemorySettings s;
        s.coherence = testhost::Coherence::kNonCoherent;
        return s;
    }
};

// ---- packing ----

class SharedPackingTest : public HostMemoryTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SharedPackingTest, BlocksShareOnePoolBufferAtAlignedOffsets)
{
    const uint32_t align = GetParam();
    ASSERT_TRUE(testhost::ResetMemory(With(testhost::Packing::kShared, align)));
    // Sizes below, at and just above both tested alignments. At 4096 the blocks take 1 + 2 + 1 + 2
    // + 1 + 1 = 8 pages and at 128 they take 10112 bytes, so either way one 8 MiB pool buffer
    // holds all six.
    const int sizes[] = {100, 5000, 1, 4097, 128, 300};
    std::vector<IBuf*> ibufs;
    for (int size : sizes) {
        void* p = Malloc(size);
        ASSERT_NE(p, nullptr);
        IBuf* ib = Ibuf(p);
        ASSERT_NE(ib, nullptr);
        EXPECT_EQ(ib->getAddress(ib), p);
        EXPECT_EQ(ib->getSize(ib), uint32_t(size));
        ibufs.push_back(ib);
    }
    IBuf* first = ibufs[0];
    // Rules out both the -1 of a released block and descriptor 0.
    ASSERT_GE(first->getSharedFD(first), 1);
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (size_t i = 0; i < ibufs.size(); ++i) {
        IBuf* ib = ibufs[i];
        EXPECT_EQ(ib->getSharedFD(ib), first->getSharedFD(first));
        EXPECT_EQ(ib->getBufferId(ib), first->getBufferId(first));
        EXPECT_EQ(ib->getPoolSize(ib), first->getPoolSize(first));
        EXPECT_EQ(ib->getOffset(ib) % align, 0u) << i;
        // One pool buffer: every address is the same base plus its offset.
        EXPECT_EQ(static_cast<unsigned char*>(ib->getAddress(ib)) - ib->getOffset(ib),
                  static_cast<unsigned char*>(first->getAddress(first)) - first->getOffset(first));
        // Widened to 64 bits so that a bad offset near the top of the range cannot wrap and pass.
        EXPECT_LE(uint64_t(ib->getOffset(ib)) + ib->getSize(ib), ib->getPoolSize(ib));
        ranges.push_back({ib->getOffset(ib), ib->getSize(ib)});
        // Each block gets its own byte value, and the values are read back after all the writes: a
        // block overlapped by a later one would show the later value.
        memset(ib->getAddress(ib), int(0x10 + i), ib->getSize(ib));
    }
    // Sorted by offset, the ranges need comparing with their neighbours alone: if each one ends at
    // or before the start of the next, no two overlap.
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i) EXPECT_LE(ranges[i - 1].first + ranges[i - 1].second, ranges[i].first);
    // Coherent memory: the descriptor holds what the CPU wrote, block by block.
    for (size_t i = 0; i < ibufs.size(); ++i) {
        IBuf* ib = ibufs[i];
        std::vector<unsigned char> seen = ReadFd(ib->getSharedFD(ib), ib->getOffset(ib), ib->getSize(ib));
        EXPECT_TRUE(AllBytes(seen.data(), seen.size(), (unsigned char)(0x10 + i))) << i;
        EXPECT_EQ(testhost::DeviceView(ib), ib->getAddress(ib));
    }
    EXPECT_EQ(testhost::Counters().livePoolBuffers, 1);
    for (IBuf* ib : ibufs) Free(ib->getAddress(ib));
    // The pool buffer goes with its last block. This holds for fresh blocks; with recycling on,
    // the kept blocks would hold it open.
    EXPECT_EQ(testhost::Counters().livePoolBuffers, 0);
}

// 128 is below the page size, so these blocks may start in the middle of a page, which 4096 does
// not exercise.
INSTANTIATE_TEST_SUITE_P(Alignments, SharedPackingTest, ::testing::Values(4096u, 128u));

TEST_F(HostMemoryTest, OwnBufferPackingGivesEachBlockItsPoolBufferAtOffsetZero)
{
    ASSERT_TRUE(testhost::ResetMemory(With(testhost::Packing::kOwnBuffer)));
    IBuf* a = Ibuf(Malloc(100));
    IBuf* b = Ibuf(Malloc(10000));
    ASSERT_TRUE(a && b);
    for (IBuf* ib : {a, b}) {
        EXPECT_EQ(ib->getOffset(ib), 0u);
        EXPECT_GE(ib->getPoolSize(ib), ib->getSize(ib));
        // The pool buffer is whole pages: at least 4096 bytes for the block of 100 and at least
        // 12288 for the one of 10000.
        EXPECT_EQ(ib->getPoolSize(ib) % 4096, 0u);
    }
    EXPECT_NE(a->getSharedFD(a), b->getSharedFD(b));
    EXPECT_NE(a->getBufferId(a), b->getBufferId(b));
    EXPECT_EQ(testhost::Counters().livePoolBuffers, 2);
}

TEST_F(HostMemoryTest, LeadingGapAndOversizedBlocks)
{
    MemorySettings s;
    // One byte of gap is rounded up to the alignment, so the first block lands at 4096 instead of
    // 1.
    s.leadingGap = 1;
    s.poolBufferSize = 1u << 20;
    ASSERT_TRUE(testhost::ResetMemory(s));
    IBuf* small = Ibuf(Malloc(64));
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->getOffset(small), 4096u);
    // Larger than a shared buffer: a pool buffer of its own, at offset 0.
    IBuf* big = Ibuf(Malloc((1 << 20) + 1));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->getOffset(big), 0u);
    // The size is one byte past the 1 MiB shared buffer, the smallest request that has to leave
    // it.
    EXPECT_GE(big->getPoolSize(big), (1u << 20) + 1);
    EXPECT_NE(big->getBufferId(big), small->getBufferId(small));
}

TEST_F(HostMemoryTest, FreedRangesAreReusedAndBufferIdsAreNot)
{
    // Each 5000-byte block takes two 4096-byte steps. With `a` before and `c` after it, freeing
    // `b` leaves a hole of exactly 8192 bytes inside a pool buffer that stays open.
    void* a = Malloc(5000);
    void* b = Malloc(5000);
    void* c = Malloc(5000);
    // Read while `a` is live, since its IBuf no longer answers once it is freed.
    uint32_t id = Ibuf(a)->getBufferId(Ibuf(a));
    Free(b);
    void* again = Malloc(8192);  // fits the hole b left
    EXPECT_EQ(again, b);
    for (void* p : {a, c, again}) Free(p);
    EXPECT_EQ(testhost::Counters().livePoolBuffers, 0);
    IBuf* fresh = Ibuf(Malloc(10));
    ASSERT_NE(fresh, nullptr);
    // The first pool buffer is closed by now, so an id handed out twice would show here as an
    // equal or smaller number.
    EXPECT_GT(fresh->getBufferId(fresh), id);
}

TEST_F(HostMemoryTest, GetIbufAnswersForBlockStartsAndIbufAtForAnyInnerAddress)
{
    unsigned char* p = static_cast<unsigned char*>(Malloc(1000));
    IBuf* ib = Ibuf(p);
    ASSERT_NE(ib, nullptr);
    EXPECT_EQ(Ibuf(p + 1), nullptr);
    EXPECT_EQ(testhost::Counters().getIbufMisses, 1);
    EXPECT_EQ(testhost::IbufAt(p), ib);
    EXPECT_EQ(testhost::IbufAt(p + 999), ib);
    // The block ends at the requested 1000 bytes, not at the end of the 4096-byte step it
    // occupies.
    EXPECT_EQ(testhost::IbufAt(p + 1000), nullptr);
    EXPECT_EQ(testhost::IbufAt(p - 1), nullptr);
    Free(p);
    EXPECT_EQ(Ibuf(p), nullptr);
    EXPECT_EQ(testhost::IbufAt(p), nullptr);
}

TEST_F(HostMemoryTest, DeviceAddressesFollowTheOffsetInsideThePoolBuffer)
{
    IBuf* a = Ibuf(Malloc(100));
    IBuf* b = Ibuf(Malloc(100));
    ASSERT_TRUE(a && b);
    // `a` is asked for device 0 and `b` for device 1. Both share a pool buffer, so the difference
    // equals the difference of their offsets only if the buffer has the same base for both
    // devices.
    uint32_t ia = a->getDevIOVA(a, 0), ib = b->getDevIOVA(b, 1);
    EXPECT_NE(ia, 0u);
    EXPECT_EQ(ib - ia, b->getOffset(b) - a->getOffset(a));
    // kIovaDevices is the first index out of range and gives 0, which is why a valid address must
    // differ from 0.
    EXPECT_EQ(a->getDevIOVA(a, testhost::kIovaDevices), 0u);
}

// ---- graphic buffers ----

struct GraphicCase {
    int width, height, format;
    // A stride of 0 marks the case as refused; the test then looks at nothing else in it.
    int stride, slice;  // expected; 0 = refused
    uint32_t bytes;
};

class GraphicBufferTest : public HostMemoryTest, public ::testing::WithParamInterface<GraphicCase> {};

TEST_P(GraphicBufferTest, LayoutFollowsThePolicy)
{
    const GraphicCase& c = GetParam();
    void* p = Gralloc(c.width, c.height, c.format);
    if (c.stride == 0) {
        EXPECT_EQ(p, nullptr);
        // SetUp has cleared the counters, so the one failure is this request.
        EXPECT_EQ(testhost::Counters().failedAllocations, 1);
        return;
    }
    ASSERT_NE(p, nullptr);
    IBuf* ib = Ibuf(p);
    ASSERT_NE(ib, nullptr);
    EXPECT_EQ(ib->getStride(ib), c.stride);
    EXPECT_EQ(ib->getSliceHeight(ib), c.slice);
    EXPECT_EQ(ib->getSize(ib), c.bytes);
    void* handle = ib->getGraphicBuffer(ib);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(testhost::IbufOfGraphicBuffer(handle), ib);
    BlockInfo info;
    ASSERT_TRUE(testhost::InfoOf(ib, &info));
    EXPECT_TRUE(info.graphic);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.format, c.format);
    EXPECT_EQ(info.tag, "PELQ_ALGO");
    Free(p);
    // The handle serves as a lookup key here and is not dereferenced; it must stop resolving once
    // the block is released.
    EXPECT_EQ(testhost::IbufOfGraphicBuffer(handle), nullptr);
}

// In the first case 100 rounds up to 128 and 50 to 64; chroma adds (64 + 1) / 2 = 32 rows, so 96
// rows of 128 two-byte samples make 24576 bytes. 64 x 16 is already aligned and stays as it is,
// and 1 x 1 grows to the same layout. 65 x 17 gives 128 x 48 one-byte samples. A zero width, a
// zero height and a negative format are refused.
INSTANTIATE_TEST_SUITE_P(Cases, GraphicBufferTest,
                         ::testing::Values(GraphicCase{100, 50, 1022, 128, 64, 128 * 96 * 2},  // 16-bit samples
                                           GraphicCase{64, 16, 1022, 64, 16, 64 * 24 * 2},
                                           GraphicCase{1, 1, 1022, 64, 16, 64 * 24 * 2},
                                           GraphicCase{65, 17, 1, 128, 32, 128 * 48},  // 8-bit samples
                                           GraphicCase{0, 10, 1022, 0, 0, 0}, GraphicCase{10, 0, 1022, 0, 0, 0},
                                           GraphicCase{10, 10, -1, 0, 0, 0}));

// Gives values that the default rounding to 64 and 16 would not produce, so a test can tell which
// layout was used.
bool OddLayout(int width, int height, int, int* stride, int* slice)
{
    *stride = width + 3;
    *slice = height + 1;
    // Width 7 is refused although both outputs are already written: the result decides, not the
    // values.
    return width != 7;
}

TEST_F(HostMemoryTest, GraphicLayoutCanBeReplacedAndPlainBlocksHaveNone)
{
    MemorySettings s;
    s.graphic.layout = OddLayout;
    // Set without a reset: the layout is read when the allocation call happens, so the next
    // Gralloc already follows it.
    ASSERT_TRUE(testhost::SetMemorySettings(s));
    IBuf* ib = Ibuf(Gralloc(10, 5, 1022));
    ASSERT_NE(ib, nullptr);
    EXPECT_EQ(ib->getStride(ib), 13);
    EXPECT_EQ(ib->getSliceHeight(ib), 6);
    // A slice height of 6 needs (6 + 1) / 2 = 3 chroma rows, rounded up from the odd sum: 13 * 9 *
    // 2 = 234 bytes.
    EXPECT_EQ(ib->getSize(ib), uint32_t(13 * (6 + 3) * 2));
    EXPECT_EQ(Gralloc(7, 5, 1022), nullptr);
    // A plain block has no image layout, so it answers null and 0 even while a layout function is
    // set.
    IBuf* plain = Ibuf(Malloc(64));
    EXPECT_EQ(plain->getGraphicBuffer(plain), nullptr);
    EXPECT_EQ(plain->getStride(plain), 0);
    EXPECT_EQ(plain->getSliceHeight(plain), 0);
}

// ---- the non-coherent mode ----

TEST_F(HostMemoryTest, NonCoherentMemoryMovesOnlyThroughTheCacheCalls)
{
    ASSERT_TRUE(testhost::ResetMemory(NonCoherent()));
    IBuf* a = Ibuf(Malloc(256));
    IBuf* b = Ibuf(Malloc(256));
    ASSERT_TRUE(a && b);
    // The later check that a flush leaves `b` alone means something only if both blocks lie in the
    // same pool buffer.
    ASSERT_EQ(a->getBufferId(a), b->getBufferId(b));
    unsigned char* cpu = static_cast<unsigned char*>(a->getAddress(a));
    unsigned char* dev = static_cast<unsigned char*>(testhost::DeviceView(a));
    ASSERT_NE(cpu, dev);

    // A CPU write without a flush never reaches the descriptor.
    memset(cpu, 0x11, 256);
    memset(b->getAddress(b), 0x33, 256);
    // New memfd memory reads as zero, so anything else on the device side would be a CPU write
    // that leaked across.
    EXPECT_TRUE(AllBytes(dev, 256, 0));
    // The same bytes are read by way of the descriptor, to show that the mapping and the memfd
    // agree.
    EXPECT_TRUE(AllBytes(ReadFd(a->getSharedFD(a), a->getOffset(a), 256).data(), 256, 0));
    ASSERT_TRUE(a->flushCache(a));
    EXPECT_TRUE(AllBytes(ReadFd(a->getSharedFD(a), a->getOffset(a), 256).data(), 256, 0x11));
    // The flush covers its own block only.
    EXPECT_TRUE(AllBytes(testhost::DeviceView(b), 256, 0));

    // What the device wrote reaches the CPU only through an invalidate.
    memset(dev, 0x22, 256);
    EXPECT_TRUE(AllBytes(cpu, 256, 0x11));
    ASSERT_TRUE(a->invalidateCache(a));
    EXPECT_TRUE(AllBytes(cpu, 256, 0x22));

    // A reversed call (invalidate where a flush belongs) loses the CPU's write.
    memset(cpu, 0x44, 256);
    ASSERT_TRUE(a->invalidateCache(a));
    EXPECT_TRUE(AllBytes(cpu, 256, 0x22));
    EXPECT_TRUE(AllBytes(dev, 256, 0x22));

    BlockInfo info;
    ASSERT_TRUE(testhost::InfoOf(a, &info));
    EXPECT_FALSE(info.coherent);
    EXPECT_EQ(info.flushes, 1);
    // One invalidate in the right place and one reversed; both are counted, whatever they did to
    // the data.
    EXPECT_EQ(info.invalidates, 2);
    ASSERT_TRUE(testhost::InfoOf(b, &info));
    EXPECT_EQ(info.flushes, 0);
}

TEST_F(HostMemoryTest, FillByteMarksNewBlocksOnBothSides)
{
    MemorySettings s = NonCoherent();
    s.fillByte = 0xA5;
    ASSERT_TRUE(testhost::ResetMemory(s));
    IBuf* ib = Ibuf(Malloc(300));
    ASSERT_NE(ib, nullptr);
    // The two sides are separate memory in this mode, so a fill of one would leave the other at
    // its old contents.
    EXPECT_TRUE(AllBytes(ib->getAddress(ib), 300, 0xA5));
    EXPECT_TRUE(AllBytes(testhost::DeviceView(ib), 300, 0xA5));
}

// ---- recycling ----

MemorySettings Recycling(uint64_t limit = 4ull << 30)
{
    MemorySettings s;
    // Set explicitly, so the recycling tests run the same whatever the environment asks for.
    s.recycle = true;
    s.recycleLimit = limit;
    return s;
}

TEST_F(HostMemoryTest, ReleasedBlocksComeBackBySizeWithANewIbuf)
{
    MemorySettings s = Recycling();
    s.fillByte = 0x3C;
    ASSERT_TRUE(testhost::ResetMemory(s));
    void* small = Malloc(5000);
    // 9 MiB is above the default 8 MiB shared buffer, so the two blocks cover both kinds of kept
    // place.
    void* large = Malloc(9 << 20);  // a pool buffer of its own
    ASSERT_TRUE(small && large);
    // Fetched before the free, because get_ibuf does not find a released block.
    IBuf* oldSmall = Ibuf(small);
    BlockInfo before;
    ASSERT_TRUE(testhost::InfoOf(Ibuf(large), &before));
    // Overwrites the first fill, so the 0x3C found later must come from filling again and not from
    // what was left in the block.
    memset(small, 0x11, 5000);
    Free(small);
    Free(large);
    testhost::MemoryCounters c = testhost::Counters();
    EXPECT_EQ(c.liveBlocks, 0);
    EXPECT_EQ(c.keptBlocks, 2);
    // Kept bytes add up the requested sizes, not the aligned ranges: 5000 + 9437184 = 9442184.
    EXPECT_EQ(c.keptBytes, 5000 + (9 << 20));
    EXPECT_EQ(c.livePoolBuffers, 2) << "kept blocks keep their pool buffers";

    void* again = Malloc(5000);
    EXPECT_EQ(again, small);
    IBuf* newSmall = Ibuf(again);
    EXPECT_NE(newSmall, oldSmall);
    EXPECT_EQ(oldSmall->getSize(oldSmall), 0u) << "the released IBuf stays released";
    EXPECT_TRUE(AllBytes(again, 5000, 0x3C)) << "the fill byte fills recycled blocks too";
    void* largeAgain = Malloc(9 << 20);
    EXPECT_EQ(largeAgain, large);
    // Both kept blocks are live again by now, so nothing is left to recycle for this one and
    // recycledHandouts stays at 2.
    void* other = Malloc(5001);  // another size: a new place
    EXPECT_NE(other, small);
    BlockInfo after;
    ASSERT_TRUE(testhost::InfoOf(Ibuf(largeAgain), &after));
    EXPECT_EQ(after.bufferId, before.bufferId);
    // The same descriptor and the same id show that the pool buffer stayed open between the two
    // uses.
    EXPECT_EQ(after.fd, before.fd);
    c = testhost::Counters();
    EXPECT_EQ(c.recycledHandouts, 2);
    EXPECT_EQ(c.keptBlocks, 0);
    EXPECT_EQ(c.liveBlocks, 3);
    for (void* p : {other, again, largeAgain}) Free(p);
}

TEST_F(HostMemoryTest, KeptBytesStayWithinTheLimitOldestGoingFirst)
{
    // Two blocks of 5000 fit under the limit of 12000, but a third would make 15000.
    ASSERT_TRUE(testhost::ResetMemory(Recycling(12000)));
    void* a = Malloc(5000);
    void* b = Malloc(5000);
    void* c = Malloc(5000);
    // The order of the frees sets the age: `a` is the oldest when `c` arrives and passes the
    // limit, so `a` is let go.
    for (void* p : {a, b, c}) Free(p);
    testhost::MemoryCounters k = testhost::Counters();
    EXPECT_EQ(k.keptBlocks, 2);
    EXPECT_EQ(k.keptBytes, 10000);
    EXPECT_EQ(Malloc(5000), c) << "the latest kept block first";
    EXPECT_EQ(Malloc(5000), b);
    EXPECT_EQ(Malloc(5000), a) << "the oldest went back to its pool buffer: placed anew";
    // Three addresses came back but two were recycled: a freed range can be placed at the same
    // address again, so an equal address alone does not prove recycling.
    EXPECT_EQ(testhost::Counters().recycledHandouts, 2);
    EXPECT_EQ(testhost::Counters().keptBlocks, 0);
}

// Recycling holds no more than the blocks needed at their peak: a size no kept block has lets the
// oldest kept blocks go only as far as that peak asks.
TEST_F(HostMemoryTest, ASizeNoKeptBlockHasLetsTheOldestKeptGoDownToThePeak)
{
    ASSERT_TRUE(testhost::ResetMemory(Recycling()));
    void* a = Malloc(9 << 20);
    void* b = Malloc(10 << 20);
    void* c = Malloc(3000);
    // The peak is fixed before this line, with all three live: 19 MiB + 3000 bytes. It does not
    // drop when they are freed.
    for (void* p : {a, b, c}) Free(p);
    EXPECT_EQ(testhost::Counters().livePoolBuffers, 3);
    // 5 MiB fits a shared buffer, so this block cannot take the pool buffers of `a` or `b`, large
    // as they are, and the 3000-byte range of `c` is too short. Once `a` has gone, 5 + 10 MiB +
    // 3000 bytes is back under the peak and the letting go stops.
    void* d = Malloc(5 << 20);  // 5 + 9 + 10 MiB would pass the 19 MiB peak: a goes, b stays
    testhost::MemoryCounters k = testhost::Counters();
    EXPECT_EQ(k.keptBlocks, 2);
    EXPECT_EQ(k.keptBytes, (10 << 20) + 3000);
    EXPECT_EQ(Malloc(10 << 20), b);
    EXPECT_EQ(Malloc(3000), c);
    void* e = Malloc(11 << 20);  // above the peak with nothing kept: simply new
    EXPECT_NE(e, nullptr);
    // `b` and `c` were recycled; `d` and `e` were new.
    EXPECT_EQ(testhost::Counters().recycledHandouts, 2);
    for (void* p : {d, b, c, e}) Free(p);
}

// A size no kept block has takes the smallest kept place of its kind that holds it (its pages are
// already there): a pool buffer of its own for a large block, a shared buffer's range for a small.
TEST_F(HostMemoryTest, ASizeNoKeptBlockHasTakesTheSmallestKeptPlaceOfItsKindThatHoldsIt)
{
    ASSERT_TRUE(testhost::ResetMemory(Recycling()));
    void* large = Malloc(12 << 20);
    // Despite its name this is the smaller of the two, 10 MiB against 12, and so the closest fit
    // for the 9 MiB asked for later.
    void* larger = Malloc(10 << 20);
    void* small = Malloc(6000);
    BlockInfo before;
    ASSERT_TRUE(testhost::InfoOf(Ibuf(larger), &before));
    for (void* p : {large, larger, small}) Free(p);

    void* nine = Malloc(9 << 20);
    EXPECT_EQ(nine, larger) << "the 10 MiB buffer, not the 12 MiB one";
    BlockInfo info;
    ASSERT_TRUE(testhost::InfoOf(Ibuf(nine), &info));
    EXPECT_EQ(info.size, 9u << 20);
    EXPECT_EQ(info.bufferId, before.bufferId);
    // The block reports its own 9 MiB while the pool buffer keeps its old length; the rest of it
    // stays unused.
    EXPECT_EQ(info.poolSize, before.poolSize);
    testhost::MemoryCounters c = testhost::Counters();
    EXPECT_EQ(c.recycledHandouts, 1);
    EXPECT_EQ(c.keptBlocks, 2);
    // The whole 10 MiB place leaves the kept bytes, although only 9 MiB of it is in use.
    EXPECT_EQ(c.keptBytes, (12 << 20) + 6000);

    void* tiny = Malloc(100);
    EXPECT_EQ(tiny, small) << "a small block takes the kept range of a shared buffer";
    void* mid = Malloc(7000);
    EXPECT_NE(mid, large) << "a small block never takes a pool buffer of its own";
    // `large` is still kept: 9 MiB + 100 live, 12 MiB kept and 7000 new bytes stay under the peak
    // of 22 MiB + 6000, so nothing has to go.
    EXPECT_EQ(testhost::Counters().keptBlocks, 1);

    Free(nine);
    EXPECT_EQ(Malloc(9 << 20), larger) << "released again, kept by its new size";
    EXPECT_EQ(Malloc(11 << 20), large);
    // The four are the 9 MiB block twice, the 100-byte block and the 11 MiB block placed in the 12
    // MiB buffer.
    EXPECT_EQ(testhost::Counters().recycledHandouts, 4);
    for (void* p : {larger, large, tiny, mid}) Free(p);
}

TEST_F(HostMemoryTest, RecyclingRespectsCoherenceQuarantineAndTurningItOff)
{
    MemorySettings s = Recycling();
    s.coherence = testhost::Coherence::kNonCoherent;
    ASSERT_TRUE(testhost::ResetMemory(s));
    void* nonCoherent = Malloc(4000);
    Free(nonCoherent);
    s.coherence = testhost::Coherence::kCoherent;
    ASSERT_TRUE(testhost::SetMemorySettings(s));
    // The kept block has the right size but the wrong coherence, so it is passed over. Keeping it
    // beside a new block would make 8000 bytes against a peak of 4000, so it is let go.
    void* coherent = Malloc(4000);
    EXPECT_NE(coherent, nonCoherent);
    BlockInfo info;
    ASSERT_TRUE(testhost::InfoOf(Ibuf(coherent), &info));
    EXPECT_TRUE(info.coherent);
    Free(coherent);
    // The one kept block is the coherent block just freed; two would mean the non-coherent one had
    // stayed.
    EXPECT_EQ(testhost::Counters().keptBlocks, 1) << "the non-coherent block gave its memory back";
    EXPECT_EQ(testhost::Counters().recycledHandouts, 0);

    s.quarantine = true;  // the kept blocks go; released ones are never handed out again
    ASSERT_TRUE(testhost::SetMemorySettings(s));
    // The kept blocks go when the settings change, not at the next allocation.
    EXPECT_EQ(testhost::Counters().keptBlocks, 0);
    EXPECT_EQ(testhost::Counters().livePoolBuffers, 0);
    void* quarantined = Malloc(4000);
    Free(quarantined);
    EXPECT_NE(Malloc(4000), quarantined);

    s.quarantine = false;
    // A reset is needed here because quarantined memory stays out of use until then, and its pool
    // buffer with it.
    ASSERT_TRUE(testhost::ResetMemory(s));
    Free(Malloc(4000));
    s.recycle = false;
    ASSERT_TRUE(testhost::SetMemorySettings(s));
    EXPECT_EQ(testhost::Counters().keptBlocks, 0);
    EXPECT_EQ(testhost::Counters().livePoolBuffers, 0) << "fresh blocks again: nothing kept";
    EXPECT_EQ(testhost::Counters().recycledHandouts, 0);
}

// ---- buffers the host makes ----

TEST_F(HostMemoryTest, HostBuffersShareTheMemoryModelButNotTheLibraryCounts)
{
    ASSERT_TRUE(testhost::ResetMemory(NonCoherent()));
    IBuf* frame = testhost::CreateImage(100, 60, 1022, 256, 64);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->getStride(frame), 256);
    EXPECT_EQ(frame->getSliceHeight(frame), 64);
    // A slice height of 64 adds 32 chroma rows: 256 * 96 * 2 = 49152 bytes. The caller's stride of
    // 256 is used, not the 128 the policy would give.
    EXPECT_EQ(frame->getSize(frame), uint32_t(256 * 96 * 2));
    EXPECT_GE(frame->getSharedFD(frame), 1);
    EXPECT_NE(frame->getGraphicBuffer(frame), nullptr);
    EXPECT_EQ(Ibuf(frame->getAddress(frame)), frame);
    IBuf* raw = testhost::CreateBuffer(1000);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(testhost::CreateImage(100, 60, 1022, 64, 64), nullptr);  // stride below width

    // The host fills its frame on the CPU side and syncs it, as a camera delivers a frame.
    memset(frame->getAddress(frame), 0x5A, frame->getSize(frame));
    EXPECT_TRUE(testhost::SyncToDevice(frame));
    EXPECT_TRUE(AllBytes(testhost::DeviceView(frame), frame->getSize(frame), 0x5A));
    // The host's own sync is kept out of the count, so flushCalls tells what the library did.
    EXPECT_EQ(testhost::Counters().flushCalls, 0);

    // The library's free refuses it.
    Free(frame->getAddress(frame));
    EXPECT_EQ(testhost::Counters().hostBufferFrees, 1);
    // A refused free leaves the frame live and still found by its address.
    EXPECT_NE(Ibuf(frame->getAddress(frame)), nullptr);

    testhost::MemoryCounters c = testhost::Counters();
    EXPECT_EQ(c.liveBlocks, 0);
    // The frame and the raw buffer; the image refused for its stride adds nothing, and liveBlocks
    // leaves both out.
    EXPECT_EQ(c.liveHostBuffers, 2);
    void* lib = Malloc(10);
    // Ownership is checked both ways: free refuses host buffers, and DestroyBuffer refuses library
    // blocks.
    EXPECT_FALSE(testhost::DestroyBuffer(Ibuf(lib)));
    EXPECT_TRUE(testhost::DestroyBuffer(frame));
    EXPECT_FALSE(testhost::DestroyBuffer(frame));
    EXPECT_TRUE(testhost::DestroyBuffer(raw));
    EXPECT_EQ(testhost::Counters().liveHostBuffers, 0);
}

// ---- fault switches ----

TEST_F(HostMemoryTest, AllocationsFailAfterTheirCount)
{
    MemoryFaults f;
    f.failMallocAfter = 2;
    f.failGrallocAfter = 0;
    testhost::SetMemoryFaults(f);
    EXPECT_NE(Malloc(10), nullptr);
    EXPECT_NE(Malloc(10), nullptr);
    EXPECT_EQ(Malloc(10), nullptr);
    // Once the count is used up, each later call fails too, not just the first one after it.
    EXPECT_EQ(Malloc(10), nullptr);
    EXPECT_EQ(Gralloc(16, 16, 1022), nullptr);
    testhost::MemoryCounters c = testhost::Counters();
    // Two from malloc and one from malloc_gralloc, which has a count of its own. The copy is taken
    // before the bad sizes below, so they are not in it.
    EXPECT_EQ(c.failedAllocations, 3);
    EXPECT_EQ(c.liveBlocks, 2);
    testhost::SetMemoryFaults(MemoryFaults());
    EXPECT_NE(Gralloc(16, 16, 1022), nullptr);
    // Zero and negative sizes are refused with no fault switched on.
    EXPECT_EQ(Malloc(0), nullptr);
    EXPECT_EQ(Malloc(-5), nullptr);
}

TEST_F(HostMemoryTest, MissingCallbacksAreNullInTheRecords)
{
    MemoryFaults f;
    f.missingAllocatorSlots = testhost::kSlotFree | testhost::kSlotGetIbuf;
    testhost::SetMemoryFaults(f);
    const MemAllocatorT* a = testhost::Allocator();
    EXPECT_NE(a->malloc, nullptr);
    EXPECT_NE(a->malloc_gralloc, nullptr);
    EXPECT_EQ(a->free, nullptr);
    EXPECT_EQ(a->get_ibuf, nullptr);
    // One fault mask drives both records, so the three-callback form loses the same slots.
    EXPECT_EQ(testhost::QraAllocator()->free, nullptr);
    EXPECT_NE(testhost::QraAllocator()->malloc, nullptr);

    // Must come before the helpers below: Ibuf would call through the null get_ibuf slot.
    testhost::SetMemoryFaults(MemoryFaults());
    void* p = Malloc(100);
    IBuf* live = Ibuf(p);
    // Starts again from defaults, so the allocator slots cleared above do not go missing a second
    // time.
    f = MemoryFaults();
    f.missingIbufSlots = testhost::IbufSlot(offsetof(IBuf, flushCache)) | testhost::IbufSlot(offsetof(IBuf, getDevIOVA));
    testhost::SetMemoryFaults(f);
    IBuf* later = Ibuf(Malloc(100));
    // One IBuf was made before the fault was set and one after; both must show the null slots.
    for (IBuf* ib : {live, later}) {
        EXPECT_EQ(ib->flushCache, nullptr);
        EXPECT_EQ(ib->getDevIOVA, nullptr);
        EXPECT_NE(ib->invalidateCache, nullptr);
        EXPECT_NE(ib->getAddress, nullptr);
    }
    testhost::SetMemoryFaults(MemoryFaults());
    // The callback returns to the same live IBuf once the fault is cleared, so no new block is
    // needed.
    EXPECT_NE(live->flushCache, nullptr);
    EXPECT_NE(testhost::Allocator()->free, nullptr);
}

TEST_F(HostMemoryTest, FailingCacheCallsMoveNothing)
{
    ASSERT_TRUE(testhost::ResetMemory(NonCoherent()));
    IBuf* ib = Ibuf(Malloc(64));
    MemoryFaults f;
    // The first flush works and puts 1 on the device side; the second fails, so the 2 written next
    // must not get there.
    f.failFlushAfter = 1;
    f.failInvalidateAfter = 0;
    testhost::SetMemoryFaults(f);
    unsigned char* cpu = static_cast<unsigned char*>(ib->getAddress(ib));
    memset(cpu, 1, 64);
    EXPECT_TRUE(ib->flushCache(ib));
    memset(cpu, 2, 64);
    EXPECT_FALSE(ib->flushCache(ib));
    EXPECT_TRUE(AllBytes(testhost::DeviceView(ib), 64, 1));
    // Makes the two sides differ, so an invalidate that moved bytes despite failing would turn the
    // CPU side to 3.
    memset(testhost::DeviceView(ib), 3, 64);
    EXPECT_FALSE(ib->invalidateCache(ib));
    EXPECT_TRUE(AllBytes(cpu, 64, 2));
    testhost::MemoryCounters c = testhost::Counters();
    // A failed call counts as a call as well: two flushes, one of them failed.
    EXPECT_EQ(c.flushCalls, 2);
    EXPECT_EQ(c.flushFailures, 1);
    EXPECT_EQ(c.invalidateFailures, 1);
}

TEST_F(HostMemoryTest, DuplicateHandoutReturnsALiveAddressThatSurvivesOneFree)
{
    void* older = Malloc(10);
    void* recent = Malloc(20);
    MemoryFaults f;
    f.duplicateNext = 1;
    testhost::SetMemoryFaults(f);
    // The size asked for is ignored: a request for 30 bytes gets the address of the 20-byte block.
    EXPECT_EQ(Malloc(30), recent);
    void* fresh = Malloc(30);
    EXPECT_NE(fresh, recent);
    testhost::MemoryCounters c = testhost::Counters();
    EXPECT_EQ(c.duplicateHandouts, 1);
    // `older`, `recent` and `fresh`: the duplicate adds a handout to `recent`, not a block.
    EXPECT_EQ(c.liveBlocks, 3);
    // The pool's refusal hands the duplicate back: the original block stays.
    Free(recent);
    ASSERT_NE(Ibuf(recent), nullptr);
    BlockInfo info;
    ASSERT_TRUE(testhost::InfoOf(Ibuf(recent), &info));
    // The duplicate raised the handouts to 2 and this free took one back, so the block stays live
    // until the next.
    EXPECT_EQ(info.handouts, 1);
    EXPECT_EQ(info.frees, 1);
    Free(recent);
    EXPECT_EQ(Ibuf(recent), nullptr);
    Free(recent);
    c = testhost::Counters();
    EXPECT_EQ(c.frees, 2);
    // The third free of the same address finds no live block, so it is counted as unknown and not
    // among the frees.
    EXPECT_EQ(c.unknownFrees, 1);
    Free(older);
    Free(fresh);
}

TEST_F(HostMemoryTest, UnknownFreesAreCountedNotHonoured)
{
    unsigned char* p = static_cast<unsigned char*>(Malloc(100));
    int onStack = 0;
    Free(nullptr);
    Free(p + 1);
    Free(&onStack);
    EXPECT_NE(Ibuf(p), nullptr);
    Free(p);
    Free(p);
    testhost::MemoryCounters c = testhost::Counters();
    // Null, an address inside the block, a stack address and the second free of `p`. Together with
    // the one real free they make the 5 calls.
    EXPECT_EQ(c.unknownFrees, 4);
    EXPECT_EQ(c.frees, 1);
    EXPECT_EQ(c.freeCalls, 5);
    EXPECT_EQ(c.liveBlocks, 0);
}

TEST_F(HostMemoryTest, CallsOnAReleasedIbufAreAnsweredEmpty)
{
    void* p = Malloc(100);
    IBuf* ib = Ibuf(p);
    Free(p);
    // The released IBuf may still be called because the pool remembers it for a while; each
    // callback gives its empty answer instead of touching the freed memory.
    EXPECT_EQ(ib->getAddress(ib), nullptr);
    EXPECT_EQ(ib->getSize(ib), 0u);
    EXPECT_EQ(ib->getSharedFD(ib), -1);
    EXPECT_FALSE(ib->flushCache(ib));
    EXPECT_EQ(ib->getDevIOVA(ib, 0), 0u);
    EXPECT_EQ(testhost::DeviceView(ib), nullptr);
    // Address, size, descriptor, flush and device address make five. DeviceView is a function of
    // the host, not an IBuf callback, and is not counted.
    EXPECT_EQ(testhost::Counters().staleIbufCalls, 5);
    BlockInfo info;
    ASSERT_TRUE(testhost::InfoOf(ib, &info));
    EXPECT_FALSE(info.live);
    EXPECT_EQ(info.frees, 1);
}

TEST_F(HostMemoryTest, OnlyTheLatestReleasedBlocksAreRemembered)
{
    // Repeats the pool's own limit and has to change along with it.
    constexpr int kRemembered = 1024;
    std::vector<IBuf*> released;
    // 1034 releases are 10 more than are remembered, so exactly the first 10 drop out.
    for (int i = 0; i < kRemembered + 10; ++i) {
        void* p = Malloc(64);
        released.push_back(Ibuf(p));
        Free(p);
    }
    // A live block is not one of the remembered released ones, so it must be found as well and
    // must push none of them out.
    void* live = Malloc(64);
    BlockInfo info;
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(testhost::InfoOf(released[i], &info)) << i;
    }
    for (size_t i = 10; i < released.size(); ++i) {
        ASSERT_TRUE(testhost::InfoOf(released[i], &info)) << i;
        EXPECT_FALSE(info.live);
    }
    ASSERT_TRUE(testhost::InfoOf(Ibuf(live), &info));
    EXPECT_TRUE(info.live);
    Free(live);
}

// ---- counters and settings ----

TEST_F(HostMemoryTest, CountersAndCallRecord)
{
    void* a = Malloc(100, "first");
    void* b = testhost::Allocator()->malloc(50, nullptr, nullptr);
    void* g = Gralloc(64, 16, 1022);
    testhost::MemoryCounters c = testhost::Counters();
    EXPECT_EQ(c.liveBlocks, 3);
    // 150 bytes of plain blocks and 64 * 24 * 2 = 3072 of image make 3222.
    EXPECT_EQ(c.liveBytes, 100 + 50 + 64 * 24 * 2);
    Free(b, "second");
    Free(g);
    c = testhost::Counters();
    EXPECT_EQ(c.liveBlocks, 1);
    EXPECT_EQ(c.liveBytes, 100);
    // The peak keeps the three blocks after two of them have been freed.
    EXPECT_EQ(c.peakBlocks, 3);
    EXPECT_EQ(c.mallocCalls, 2);
    EXPECT_EQ(c.grallocCalls, 1);
    std::vector<testhost::MemoryCall> calls = testhost::Calls();
    // Three allocations and two frees, in call order.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].kind, testhost::CallKind::kMalloc);
    EXPECT_EQ(calls[0].address, a);
    EXPECT_EQ(calls[0].size, 100);
    EXPECT_EQ(calls[0].tag, "first");
    EXPECT_EQ(calls[1].tag, "(null)");
    EXPECT_EQ(calls[2].kind, testhost::CallKind::kMallocGralloc);
    EXPECT_EQ(calls[2].width, 64);
    EXPECT_EQ(calls[2].format, 1022);
    EXPECT_EQ(calls[3].kind, testhost::CallKind::kFree);
    EXPECT_EQ(calls[3].address, b);
    // The record holds the tag given to free, not the one the block was allocated with.
    EXPECT_EQ(calls[3].tag, "second");
}

TEST_F(HostMemoryTest, InvalidSettingsAreRefused)
{
    // Each entry breaks one rule and leaves the rest at defaults, so a refusal points at that
    // field.
    MemorySettings bad[6];
    bad[0].alignment = 3;
    bad[1].alignment = 0;
    bad[2].alignment = 1u << 24;  // above the pool buffer size
    bad[3].fillByte = 256;
    bad[4].graphic.strideAlign = 0;
    // A gap as large as the whole 8 MiB shared buffer would leave no room for a block.
    bad[5].leadingGap = 8u << 20;
    for (const MemorySettings& s : bad) {
        EXPECT_FALSE(testhost::ResetMemory(s));
        EXPECT_FALSE(testhost::SetMemorySettings(s));
    }
    // The settings from SetUp are still in force, so a refused call installs nothing.
    EXPECT_EQ(testhost::GetMemorySettings().alignment, 4096u);
}

// ---- concurrency ----

TEST_F(HostMemoryTest, EightThreadsAllocateAndFreeAtOnce)
{
    MemorySettings s = NonCoherent();
    s.alignment = 128;
    s.poolBufferSize = 256u << 10;  // several pool buffers come and go
    ASSERT_TRUE(testhost::ResetMemory(s));
    constexpr int kThreads = 8, kRounds = 300, kKeep = 6;
    // Each thread writes its own element and the vector does not change size, so the error counts
    // need no lock.
    std::vector<int> errors(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &errors] {
            // Fixed seeds give each thread the same requests in each run; what varies is how the
            // threads interleave.
            std::mt19937 rng(t + 1);
            struct Kept {
                unsigned char* p;
                int size;
                unsigned char value;
            };
            std::vector<Kept> kept;
            // Compares the size, the CPU side and the device side. A range handed to two threads,
            // or a flush that reached past its block, would show as another block's value.
            auto check = [&](unsigned char* p, int size, unsigned char value) {
                IBuf* ib = Ibuf(p);
                if (!ib || ib->getSize(ib) != uint32_t(size) || !AllBytes(p, size, value) ||
                    !AllBytes(testhost::DeviceView(ib), size, value))
                    errors[t]++;
            };
            for (int round = 0; round < kRounds; ++round) {
                int size = 1 + int(rng() % 20000);
                bool graphic = rng() % 4 == 0;
                unsigned char* p = static_cast<unsigned char*>(graphic ? Gralloc(1 + size % 200, 1 + size % 50, 1022)
                                                                       : Malloc(size));
                if (!p) {
                    errors[t]++;
                    continue;
                }
                IBuf* ib = Ibuf(p);
                // The size of an image block comes from its layout, so it is asked of the IBuf
                // before the block is filled.
                size = ib ? int(ib->getSize(ib)) : 0;
                // The value wraps at 256. In the same round two threads differ by a multiple of 31
                // between 31 and 217, so their values are not equal.
                unsigned char value = (unsigned char)(t * 31 + round);
                memset(p, value, size);
                // Without this flush the device side would keep its old bytes and the later check
                // would fail.
                if (!ib || !ib->flushCache(ib)) errors[t]++;
                kept.push_back({p, size, value});
                // The blocks pile up to seven and are then all checked and released, newest first.
                // In 300 rounds that happens 42 times, and the last round empties the remaining
                // six.
                if (int(kept.size()) > kKeep || round == kRounds - 1) {
                    while (!kept.empty()) {
                        Kept k = kept.back();
                        kept.pop_back();
                        check(k.p, k.size, k.value);
                        Free(k.p);
                    }
                }
            }
        });
    }
    // The counters and error counts are read after all threads have ended, so the totals are
    // final.
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], 0) << "thread " << t;
    testhost::MemoryCounters c = testhost::Counters();
    // 8 threads of 300 rounds make 2400 allocation calls; equally many frees mean that no block
    // was lost or released twice.
    EXPECT_EQ(c.mallocCalls + c.grallocCalls, kThreads * kRounds);
    EXPECT_EQ(c.frees, kThreads * kRounds);
    EXPECT_EQ(c.unknownFrees, 0);
    EXPECT_EQ(c.liveBlocks, 0);
    EXPECT_EQ(c.liveBytes, 0);
    EXPECT_EQ(c.livePoolBuffers, 0);
    // A single thread holds seven blocks before it releases them, so the peak passes 6 even if the
    // threads happen to run one after another.
    EXPECT_GT(c.peakBlocks, kKeep);
}

}  // namespace
