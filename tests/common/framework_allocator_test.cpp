// The framework allocators over the process heap and the test host's camera pool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "common/framework_allocator.h"
#include "common/log.h"
#include "host/test_host.h"
#include "support/test_support.h"

namespace {

using ZKC::HeapMMAllocator;
using ZKC::MTKCameraMMPoolAllocator;
using ZKC::ZuCameraMMPoolAllocator;

// Totals cover what LogLines has captured so far, so a test that compares an exact count also
// notices a warning that is logged twice or left out.
size_t Count(const std::string& needle)
{
    return LogLines(needle).size();
}

// Allocations and releases from several threads at once.
void Churn(ZKC::IMMAllocator* allocator, int threads, int perThread, uint32_t size)
{
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The lambda copies the allocator pointer, the size and the loop bound, so a worker does
        // not depend on this function's variables while it runs.
        workers.emplace_back([=] {
            for (int i = 0; i < perThread; ++i) {
                void* block = allocator->Allocate(size, "churn", nullptr);
                // A non-fatal check lets the worker go on to the release, so allocations and
                // releases stay paired even when one fails.
                EXPECT_NE(block, nullptr);
                allocator->DeAllocate(block, "churn", nullptr);
            }
        });
    }
    // Joining comes before the return because the callers read the counters straight afterwards,
    // and destroying a thread that is still joinable would terminate the process.
    for (std::thread& worker : workers) {
        worker.join();
    }
}

// The pointers are compared with each class's GetInstance, and the casts then confirm the concrete
// type behind the common interface.
TEST(FrameworkAllocatorTest, FactoryGivesTheProcessWideInstances)
{
    ZKC::IMMAllocator* zu = ZKC::GetMMAllocator(1);
    ZKC::IMMAllocator* mtk = ZKC::GetMMAllocator(2);
    ZKC::IMMAllocator* heap = ZKC::GetMMAllocator(0);
    EXPECT_EQ(zu, ZuCameraMMPoolAllocator::GetInstance());
    EXPECT_EQ(mtk, MTKCameraMMPoolAllocator::GetInstance());
    EXPECT_EQ(heap, HeapMMAllocator::GetInstance());
    EXPECT_NE(dynamic_cast<ZuCameraMMPoolAllocator*>(zu), nullptr);
    EXPECT_NE(dynamic_cast<MTKCameraMMPoolAllocator*>(mtk), nullptr);
    EXPECT_NE(dynamic_cast<HeapMMAllocator*>(heap), nullptr);
    // Numbers other than 1 and 2 fall back to the heap instance instead of giving null: 3 is just
    // past the known ones, -1 is negative and 7 is further off.
    for (int other : {7, -1, 3}) {
        EXPECT_EQ(ZKC::GetMMAllocator(other), heap) << other;
    }
    EXPECT_EQ(ZKC::GetMMAllocator(1), zu);  // a second call: the same instance
    EXPECT_EQ(ZKC::GetMMAllocator(2), mtk);
}

// Uses a local allocator rather than the shared instance, so the counters start at zero and the
// expected numbers do not depend on other tests.
TEST(HeapAllocatorTest, CountsAllocationsAndAnswersWithoutLooking)
{
    HeapMMAllocator heap;
    // A request for 0 bytes is refused before the bookkeeping, so the three counters still read 0.
    EXPECT_EQ(heap.Allocate(0, "t", nullptr), nullptr);
    EXPECT_EQ(heap.bufCnt.load(), 0);
    EXPECT_EQ(heap.bufIdx.load(), 0u);
    EXPECT_EQ(heap.totalSize.load(), 0u);

    void* a = heap.Allocate(100, "t", nullptr);
    // A null tag is accepted here. With the 100 bytes before it the running total becomes 128.
    void* b = heap.Allocate(28, nullptr, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    static_cast<unsigned char*>(a)[99] = 1;  // the whole size is there
    heap.DeAllocate(b, "t", nullptr);
    // Releasing null must not lower bufCnt: two allocations less one real release leave 1.
    heap.DeAllocate(nullptr, "t", nullptr);
    EXPECT_EQ(heap.bufCnt.load(), 1);
    // bufIdx and totalSize only grow. After the 28-byte block is released they still read 2
    // allocations and 128 bytes, while bufCnt follows the live blocks.
    EXPECT_EQ(heap.bufIdx.load(), 2u);
    EXPECT_EQ(heap.totalSize.load(), 128u);

    EXPECT_TRUE(heap.RegisterAllocator(nullptr));
    // The heap allocator keeps no record per block, so these queries give fixed answers: the
    // address itself, size 0, descriptor -1, and true for the cache calls. A caller cannot learn a
    // heap block's size here.
    EXPECT_EQ(heap.GetIbuf(a), nullptr);
    EXPECT_EQ(heap.GetAddress(a), a);
    EXPECT_EQ(heap.GetDevIOVA(a), 0u);
    EXPECT_EQ(heap.GetDevIOVA(a, 2), 0u);
    EXPECT_EQ(heap.GetSize(a), 0u);
    EXPECT_EQ(heap.GetSharedFD(a), -1);
    EXPECT_TRUE(heap.InvalidCache(a));
    EXPECT_TRUE(heap.FlushCache(a));
    EXPECT_EQ(heap.GetPoolSize(a), 0u);
    // The block a was allocated first, yet its id is 2, the current value of bufIdx. The number
    // does not identify a particular block.
    EXPECT_EQ(heap.GetBufId(a), 2u);
    heap.DeAllocate(a, "t", nullptr);
}

// The summary is written by the destructor, so each allocator lives in an inner scope that ends
// before the log is checked.
TEST(HeapAllocatorTest, DestructorReportsTheSummaryAndLeaks)
{
    // Declared outside the scopes so that the leaked block can still be freed once its allocator
    // is gone.
    void* left = nullptr;
    ClearLog();
    {
        HeapMMAllocator heap;
        heap.DeAllocate(heap.Allocate(10, "t", nullptr), "t", nullptr);
    }
    EXPECT_TRUE(
        LogContains("<HeapMMAllocator> Buffer Allocate Info: : bufIdx[1], totalSize: 10, left 0 to deallocate"));
    EXPECT_EQ(Count("Fatal Error"), 0u);
    {
        HeapMMAllocator heap;
        // One allocation without a release leaves bufCnt at 1, which makes the destructor add an
        // error line to its summary.
        left = heap.Allocate(24, "t", nullptr);
    }
    EXPECT_TRUE(LogContains("left 1 to deallocate"));
    auto leak = LogLines("<HeapMMAllocator> Fatal Error: bufCnt[1] is NOT zero, means exist memory leak!!!");
    ASSERT_EQ(leak.size(), 1u);
    EXPECT_EQ(leak[0].prio, LOG_PRIO_ERROR);
    EXPECT_EQ(leak[0].tag, kLogTag);
    // The allocator no longer exists, so the block goes straight back to the process heap it came
    // from.
    free(left);
}

// 8 threads times 1000 rounds give 8000 allocations of 24 bytes, 192000 in total. An update lost
// between threads would leave one of the sums short.
TEST(HeapAllocatorTest, CountersHoldUnderConcurrentUse)
{
    HeapMMAllocator heap;
    Churn(&heap, 8, 1000, 24);
    EXPECT_EQ(heap.bufCnt.load(), 0);
    EXPECT_EQ(heap.bufIdx.load(), 8000u);
    EXPECT_EQ(heap.totalSize.load(), 8000u * 24u);
}

// Each test starts with fresh host memory and an empty log, and ends with a check that no host
// block is still live. A test that leaks on purpose has to return the block itself.
class ZuCameraAllocatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running against a host that is not
        // ready.
        ASSERT_TRUE(testhost::ResetMemory());
        ClearLog();
    }
    void TearDown() override
    {
        // Checked before ResetHost, while the counters still describe the test that just ran.
        EXPECT_EQ(testhost::Counters().liveBlocks, 0);
        testhost::ResetHost();
    }
};

TEST_F(ZuCameraAllocatorTest, RefusesEverythingBeforeRegistration)
{
    ZuCameraMMPoolAllocator pool;
    // The address of a plain local is enough, because an unregistered pool must refuse before it
    // uses the pointer.
    int local = 0;
    EXPECT_EQ(pool.Allocate(64, "t", nullptr), nullptr);
    pool.DeAllocate(&local, "t", nullptr);
    EXPECT_EQ(pool.GetIbuf(&local), nullptr);
    // One line apiece from Allocate, DeAllocate and GetIbuf.
    EXPECT_EQ(Count("<ZuCameraMMPoolAllocator> allocator is invalid!"), 3u);
    EXPECT_EQ(pool.GetSize(&local), 0u);  // through GetIbuf: a fourth line, then "invalid ibuf"
    EXPECT_EQ(Count("<ZuCameraMMPoolAllocator> invalid ibuf"), 1u);
    // Zero calls on both counters show that the pool refused by itself and did not pass the
    // request on.
    EXPECT_EQ(testhost::Counters().mallocCalls, 0);
    EXPECT_EQ(testhost::Counters().freeCalls, 0);
}

TEST_F(ZuCameraAllocatorTest, RegistrationNeedsAllThreeCallbacksAndKeepsTheEarlierOne)
{
    ZuCameraMMPoolAllocator pool;
    const qra_algo_mem_allocator_t* host = testhost::QraAllocator();
    // Three copies of a complete record, each with a different callback removed, so a check that
    // overlooks one slot is caught.
    qra_algo_mem_allocator_t broken[3] = {*host, *host, *host};
    broken[0].malloc = nullptr;
    broken[1].free = nullptr;
    broken[2].get_ibuf = nullptr;
    EXPECT_FALSE(pool.RegisterAllocator(nullptr));
    for (const qra_algo_mem_allocator_t& record : broken) {
        EXPECT_FALSE(pool.RegisterAllocator(&record));
    }
    // The null record and the three incomplete ones give four refusals.
    EXPECT_EQ(Count("<ZuCameraMMPoolAllocator> InValid Allocator:"), 4u);
    EXPECT_FALSE(pool.registered);

    ASSERT_TRUE(pool.RegisterAllocator(host));
    EXPECT_EQ(Count("success!"), 1u);
    EXPECT_FALSE(pool.RegisterAllocator(&broken[2]));  // the registration stays
    // Reaching the host after the refused second registration proves that the first record is
    // still in use.
    void* block = pool.Allocate(256, "ZuTag", nullptr);
    ASSERT_NE(block, nullptr);
    // Read before the release, while the allocation is still the last host call.
    EXPECT_EQ(testhost::Calls().back().tag, "ZuTag");
    pool.DeAllocate(block, "ZuTag", nullptr);
    EXPECT_EQ(pool.bufCnt.load(), 0);
}

TEST_F(ZuCameraAllocatorTest, AllocatesFromTheHostAndAsksTheBlocksIBuf)
{
    ZuCameraMMPoolAllocator pool;
    ASSERT_TRUE(pool.RegisterAllocator(testhost::QraAllocator()));
    EXPECT_EQ(pool.Allocate(0, "Zero", nullptr), nullptr);
    EXPECT_TRUE(LogContains("<ZuCameraMMPoolAllocator> allocator buffer size: 0 name: Zero"));
    // 0x80000000 is 2147483648, one more than the largest 32-bit int, and would turn negative in
    // the host's size parameter.
    EXPECT_EQ(pool.Allocate(0x80000000u, "Huge", nullptr), nullptr);  // beyond the host's int size
    EXPECT_EQ(testhost::Counters().mallocCalls, 0);

    // Two blocks of different sizes are live, so a query on the second that answered for the first
    // would return 4096 instead of 1000.
    void* first = pool.Allocate(4096, "A", nullptr);
    void* block = pool.Allocate(1000, "B", nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(pool.bufCnt.load(), 2);
    EXPECT_EQ(pool.totalSize.load(), 5096u);
    testhost::BlockInfo info;
    // The host's own record of the block supplies the expected values, so the pool's answers are
    // compared with an independent source.
    ASSERT_TRUE(testhost::InfoOf(pool.GetIbuf(block), &info));
    EXPECT_EQ(info.address, block);
    EXPECT_EQ(pool.GetAddress(block), block);
    EXPECT_EQ(pool.GetSize(block), 1000u);
    EXPECT_EQ(pool.GetSharedFD(block), info.fd);
    EXPECT_EQ(pool.GetPoolSize(block), info.poolSize);
    EXPECT_EQ(pool.GetBufId(block), info.bufferId);
    EXPECT_EQ(pool.GetDevIOVA(block), info.iova);
    EXPECT_EQ(pool.GetDevIOVA(block, testhost::kIovaDevices), 0u);  // a device the host does not have
    EXPECT_TRUE(pool.FlushCache(block));
    EXPECT_TRUE(pool.InvalidCache(block));

    testhost::MemoryFaults faults;
    // A threshold of 0 makes the very next call fail, and the pool has to pass that on as false.
    faults.failFlushAfter = 0;
    faults.failInvalidateAfter = 0;
    testhost::SetMemoryFaults(faults);
    EXPECT_FALSE(pool.FlushCache(block));
    EXPECT_FALSE(pool.InvalidCache(block));
    // Faults are cleared first, so that the failing flush below can come from the bad address
    // alone.
    testhost::SetMemoryFaults(testhost::MemoryFaults());

    // An address inside a block starts no block; null is refused before the host.
    EXPECT_EQ(pool.GetSize(static_cast<char*>(block) + 8), 0u);
    EXPECT_FALSE(pool.FlushCache(static_cast<char*>(block) + 8));
    // The size query and the flush at offset 8 each log one line.
    EXPECT_EQ(Count("<ZuCameraMMPoolAllocator> invalid ibuf"), 2u);
    EXPECT_EQ(pool.GetIbuf(nullptr), nullptr);
    EXPECT_TRUE(LogContains("<ZuCameraMMPoolAllocator> invalid address"));

    // A null release leaves the counters alone: three DeAllocate calls, but the host sees two
    // frees.
    pool.DeAllocate(nullptr, "B", nullptr);
    pool.DeAllocate(block, "B", nullptr);
    pool.DeAllocate(first, "A", nullptr);
    EXPECT_EQ(pool.bufCnt.load(), 0);
    EXPECT_EQ(pool.totalSize.load(), 5096u);
    EXPECT_EQ(testhost::Counters().frees, 2);
}

// The block is allocated while the host is complete and its callbacks are taken away afterwards,
// so the pool has to check the slot when a query is made, not just when the block is created.
TEST_F(ZuCameraAllocatorTest, MissingIBufCallbacksAnswerAsNoBuffer)
{
    ZuCameraMMPoolAllocator pool;
    ASSERT_TRUE(pool.RegisterAllocator(testhost::QraAllocator()));
    void* block = pool.Allocate(512, "t", nullptr);
    ASSERT_NE(block, nullptr);
    testhost::MemoryFaults faults;
    // Each mask comes from a field's offset in IBuf, and or-ing them removes three callbacks with
    // one fault setting.
    faults.missingIbufSlots = testhost::IbufSlot(offsetof(IBuf, getSize)) |
                              testhost::IbufSlot(offsetof(IBuf, flushCache)) |
                              testhost::IbufSlot(offsetof(IBuf, getDevIOVA));
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(pool.GetSize(block), 0u);
    EXPECT_FALSE(pool.FlushCache(block));
    EXPECT_EQ(pool.GetDevIOVA(block), 0u);
    EXPECT_EQ(Count("<ZuCameraMMPoolAllocator> invalid ibuf"), 3u);
    EXPECT_EQ(pool.GetAddress(block), block);  // that one is still there
    testhost::SetMemoryFaults(testhost::MemoryFaults());
    pool.DeAllocate(block, "t", nullptr);
}

// A refused host allocation must leave no trace in the counters. A raised bufCnt would make the
// destructor report a leak for a block that was never handed out.
TEST_F(ZuCameraAllocatorTest, HostFailureGivesNullAndLeavesTheCounters)
{
    ZuCameraMMPoolAllocator pool;
    ASSERT_TRUE(pool.RegisterAllocator(testhost::QraAllocator()));
    testhost::MemoryFaults faults;
    faults.failMallocAfter = 0;
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(pool.Allocate(64, "t", nullptr), nullptr);
    EXPECT_TRUE(LogContains("<ZuCameraMMPoolAllocator> allocate buffer Failed"));
    EXPECT_EQ(pool.bufCnt.load(), 0);
    EXPECT_EQ(pool.totalSize.load(), 0u);
    testhost::SetMemoryFaults(testhost::MemoryFaults());
}

// An IBuf that records the device it is asked for.
uint32_t g_askedDevice = 99;
// Built by a lambda that is called at once. The callback is a plain function pointer and cannot
// capture, so it reports through a global, which starts at 99 to differ from both devices used
// below. Slots that are not set stay null.
IBuf g_recordingIbuf = [] {
    IBuf ibuf{};
    ibuf.getDevIOVA = [](IBuf*, uint32_t device) -> uint32_t {
        g_askedDevice = device;
        return 0x1000u + device;
    };
    return ibuf;
}();

TEST_F(ZuCameraAllocatorTest, OneArgumentDeviceAddressAsksForDeviceZero)
{
    // The lambdas fill malloc, free and get_ibuf in that order. The first two do nothing here, but
    // registration refuses a record in which one is null.
    qra_algo_mem_allocator_t record = {
        [](int, const char*, malloc_param_v1*) -> void* { return nullptr; },
        [](void*, const char*, malloc_param_v1*) {},
        [](void*) -> IBuf* { return &g_recordingIbuf; },
    };
    ZuCameraMMPoolAllocator pool;
    ASSERT_TRUE(pool.RegisterAllocator(&record));
    int address = 0;
    // Device 3 is asked for first, so the 0 seen after the one-argument call must have been
    // written by that call.
    EXPECT_EQ(pool.GetDevIOVA(&address, 3), 0x1003u);
    EXPECT_EQ(g_askedDevice, 3u);
    EXPECT_EQ(pool.GetDevIOVA(&address), 0x1000u);
    EXPECT_EQ(g_askedDevice, 0u);
}

// 6 threads times 200 rounds make 1200 host allocations and 4915200 bytes in total. A thread holds
// one block at a time, so at most six are live together.
TEST_F(ZuCameraAllocatorTest, CountersHoldUnderConcurrentUse)
{
    ZuCameraMMPoolAllocator pool;
    ASSERT_TRUE(pool.RegisterAllocator(testhost::QraAllocator()));
    Churn(&pool, 6, 200, 4096);
    EXPECT_EQ(pool.bufCnt.load(), 0);
    EXPECT_EQ(pool.totalSize.load(), 6u * 200u * 4096u);
    EXPECT_EQ(testhost::Counters().mallocCalls, 1200);
}

TEST_F(ZuCameraAllocatorTest, DestructorReportsTheSummaryAndLeaks)
{
    {
        ZuCameraMMPoolAllocator pool;
        ASSERT_TRUE(pool.RegisterAllocator(testhost::QraAllocator()));
        pool.DeAllocate(pool.Allocate(100, "t", nullptr), "t", nullptr);
    }
    EXPECT_TRUE(LogContains("<ZuCameraMMPoolAllocator> Buffer Allocate Info: totalSize: 100, left 0 to deallocate"));
    EXPECT_EQ(Count("Fatal Error"), 0u);
    void* left = nullptr;
    {
        ZuCameraMMPoolAllocator pool;
        ASSERT_TRUE(pool.RegisterAllocator(testhost::QraAllocator()));
        // Kept past the pool's scope to provoke the leak report.
        left = pool.Allocate(100, "t", nullptr);
    }
    EXPECT_TRUE(LogContains("Fatal Error: bufCnt[1] is NOT zero, means exist some memory leak!!!"));
    // The pool is gone, so the block is returned through the host's own free. Otherwise the
    // live-block check in TearDown would fail.
    testhost::QraAllocator()->free(left, "t", nullptr);
}

TEST(MTKAllocatorTest, EveryOperationWarnsAndFails)
{
    ClearLog();
    {
        MTKCameraMMPoolAllocator mtk;
        int address = 0;
        // The record is complete and accepted by the other pool class, so the refusal comes from
        // this class itself.
        EXPECT_FALSE(mtk.RegisterAllocator(testhost::QraAllocator()));
        EXPECT_EQ(mtk.Allocate(64, "t", nullptr), nullptr);
        mtk.DeAllocate(&address, "t", nullptr);
        EXPECT_EQ(mtk.GetIbuf(&address), nullptr);
        EXPECT_EQ(mtk.GetAddress(&address), nullptr);
        // Failure shows as -1 converted to the unsigned return type, which sets all bits.
        // GetPoolSize differs and answers 0.
        EXPECT_EQ(mtk.GetDevIOVA(&address), static_cast<uint64_t>(-1));
        EXPECT_EQ(mtk.GetDevIOVA(&address, 1), static_cast<uint64_t>(-1));
        EXPECT_EQ(mtk.GetSize(&address), static_cast<size_t>(-1));
        EXPECT_EQ(mtk.GetSharedFD(&address), -1);
        EXPECT_FALSE(mtk.InvalidCache(&address));
        EXPECT_FALSE(mtk.FlushCache(&address));
        EXPECT_EQ(mtk.GetPoolSize(&address), 0u);
        EXPECT_EQ(mtk.GetBufId(&address), static_cast<uint32_t>(-1));
    }
    // Constructor, thirteen operations, destructor.
    auto lines = LogLines("<MTKCameraMMPoolAllocator> Is NOT Valid!");
    // 1 + 13 + 1 lines. The two forms of GetDevIOVA count separately, one line apiece.
    EXPECT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[0].prio, LOG_PRIO_WARN);
}

}  // namespace
