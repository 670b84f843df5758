// The older thread pool and its counted allocations.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/thread/mthread.h"
#include "support/test_support.h"

namespace {

// Drives a thread pool from start to destroy. A typical test creates a pool or passes a null one,
// hands it a task with a pointer to a TaskLog or a vector, waits, and compares what the tasks left
// there. Pool threads write the TaskLog through atomics, in slots picked by thread index. The
// fixture notes the CPU affinity and the count of live allocations before a test, then restores
// the one and compares the other, so a pool has to be destroyed inside its test. The SafeNew tests
// check the allocation counters directly.
constexpr int kMaxThreads = 16;

// What the tasks saw, per thread index.
struct TaskLog {
    // CountTask and ProbeTask index these arrays without a bounds check, so the indexes that reach
    // them have to stay below kMaxThreads.
    std::atomic<int> runs[kMaxThreads] = {};
    std::atomic<int> lastIndex{-1};
    std::atomic<uint32_t> masks[kMaxThreads] = {};
    std::atomic<int> nice[kMaxThreads] = {};
};

// The first 32 CPUs of a set.
uint32_t MaskOf(const cpu_set_t& set)
{
    uint32_t mask = 0;
    // Bit n stands for CPU n: a binding to CPUs 4 to 7 gives 0xF0. Stopping at 32 keeps the shift
    // inside the mask.
    for (int cpu = 0; cpu < 32; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            mask |= 1u << cpu;
        }
    }
    return mask;
}

int CountTask(void* arg, int index)
{
    auto* log = static_cast<TaskLog*>(arg);
    log->runs[index]++;
    log->lastIndex = index;
    return 0;
}

int ProbeTask(void* arg, int index)
{
    auto* log = static_cast<TaskLog*>(arg);
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 asks about the calling thread, so the slot holds the binding of the pool thread that
    // runs the task, not that of the test thread. A failed call is stored as 0, which matches no
    // wanted mask because empty ones are not compared.
    log->masks[index] = sched_getaffinity(0, sizeof(set), &set) == 0 ? MaskOf(set) : 0;
    // On Linux the nice value belongs to a thread, so the kernel thread id is passed where a
    // process id is usual.
    log->nice[index] = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    log->runs[index]++;
    return 0;
}

int SlowTask(void* arg, int index)
{
    // The sleep comes before the count, so for at least 20 ms the thread is busy while its run
    // counter still shows the old value.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return CountTask(arg, index);
}

// Records the order of the calls; index 3 fails with 7.
int OrderTask(void* arg, int index)
{
    // The vector has no lock, so this task suits only calls made one after another. The tests pass
    // it with a null pool, where tasks run on the caller.
    static_cast<std::vector<int>*>(arg)->push_back(index);
    return index == 3 ? 7 : 0;
}

class MThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CPU_ZERO(&affinity_);
        ASSERT_EQ(sched_getaffinity(0, sizeof(affinity_), &affinity_), 0);
        liveBefore_ = SafeNewLiveCount();
        ClearLog();
    }
    void TearDown() override
    {
        // Core set 1 pins the creating thread itself.
        sched_setaffinity(0, sizeof(affinity_), &affinity_);
        // The switches are global; a test that turns the debug lines on would otherwise change
        // what the next one logs.
        GetLogSwitches()->debugLog = 0;
        EXPECT_EQ(SafeNewLiveCount(), liveBefore_);
    }
    static size_t CountLines(const std::string& needle) { return LogLines(needle).size(); }

    cpu_set_t affinity_;
    int liveBefore_ = 0;
};

TEST_F(MThreadTest, ThreadNumberBelowOneIsRefusedAndLeavesTheStatus)
{
    for (int threadNum : {0, -1, INT_MIN}) {
        ClearLog();
        // A refused thread number must leave the caller's status alone; 42 is a marker that would
        // show a write.
        int status = 42;
        EXPECT_EQ(MThreadCreate(threadNum, nullptr, &status), nullptr) << threadNum;
        EXPECT_EQ(status, 42);
        auto lines = LogLines("Wrong Thread Number (" + std::to_string(threadNum) + ")!");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].tag, kMthdTag);
        EXPECT_EQ(lines[0].prio, LOG_PRIO_WARN);
        EXPECT_NE(lines[0].text.find("[CheckInput."), std::string::npos) << lines[0].text;
    }
}

TEST_F(MThreadTest, FailureGivesNoHandleAndStatusOneWhichIsNotAThreadCount)
{
    // Records for this many threads do not fit the allocation's int size.
    int status = 42;
    EXPECT_EQ(MThreadCreate(INT_MAX, nullptr, &status), nullptr);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(LogContains("Failed to Allocate Memory of -1 for 2147483647 threads!"));
    EXPECT_EQ(MThreadCreate(INT_MAX, nullptr, nullptr), nullptr);  // no status wanted

    // A real one-thread pool gives the same status, but a handle.
    MThreadPool* pool = MThreadCreate(1, nullptr, &status);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(pool->threadNum, 1);
    MThreadDestroy(pool);
}

struct CoreSetCase {
    unsigned configured;
    int threads;
    std::vector<int> expected;
};

TEST_F(MThreadTest, ThreadsFourToSevenTakeTheOtherClusterAndBindThemselves)
{
    // In the ten-thread case indexes 4 to 7 get set 1, while 8 and 9 go back to 0 like the first
    // four. The three-thread case ends before the change.
    const CoreSetCase cases[] = {
        {kMThreadCoreLarge, 8, {1, 1, 1, 1, 2, 2, 2, 2}},
        {kMThreadCoreAll, 10, {0, 0, 0, 0, 1, 1, 1, 1, 0, 0}},
        {kMThreadCoreSmall, 9, {2, 2, 2, 2, 1, 1, 1, 1, 2}},
        {kMThreadCoreLarge, 3, {1, 1, 1}},
    };
    // Taken from the affinity saved in SetUp, because a pool with the large core set pins this
    // thread and would narrow a mask read later.
    const uint32_t allowed = MaskOf(affinity_);  // what the process may run on
    // Indexed by the core set in a record: 0 is CPUs 0 to 7, 1 is CPUs 4 to 7, 2 is CPUs 0 to 3.
    const uint32_t masks[] = {0xFF, 0xF0, 0x0F};
    for (const CoreSetCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "core set " << c.configured << ", " << c.threads << " threads");
        ClearLog();
        MThreadConfig config = {c.configured, 0, nullptr};
        int status = 0;
        MThreadPool* pool = MThreadCreate(c.threads, &config, &status);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(status, c.threads);
        TaskLog log;
        EXPECT_EQ(MThreadRun(pool, 0, c.threads, ProbeTask, &log), 0);
        for (int j = 0; j < c.threads; ++j) {
            EXPECT_EQ(pool->records[j].coreSet, c.expected[j]) << j;
            EXPECT_EQ(pool->records[j].index, j);
            EXPECT_EQ(pool->records[j].priority, 0);
            // A thread can be bound only to CPUs the process may use. With allowed = 0x0F, core
            // set 0 gives 0xFF & 0x0F = 0x0F, but core set 1 gives 0xF0 & 0x0F = 0; there is
            // nothing to bind to, and the pool's failure line is expected instead.
            const uint32_t wanted = masks[c.expected[j]] & allowed;
            if (wanted != 0) {
                EXPECT_EQ(log.masks[j].load(), wanted) << j;
            } else {
                EXPECT_TRUE(LogContains("Fail to Set CPU Affinity for Thead " + std::to_string(j) + "!"));
            }
        }
        MThreadDestroy(pool);
    }
}

TEST_F(MThreadTest, LargeCoreSetPinsTheCreatingThread)
{
    MThreadConfig config = {kMThreadCoreLarge, 0, nullptr};
    MThreadPool* pool = MThreadCreate(2, &config, nullptr);
    ASSERT_NE(pool, nullptr);
    cpu_set_t now;
    CPU_ZERO(&now);
    ASSERT_EQ(sched_getaffinity(0, sizeof(now), &now), 0);
    const uint32_t wanted = 0xF0 & MaskOf(affinity_);
    if (wanted != 0) {
        EXPECT_EQ(MaskOf(now), wanted);
    } else {
        EXPECT_TRUE(LogContains("Fail to Set CPU Affinity for Main Thead!"));
    }
    MThreadDestroy(pool);
}

TEST_F(MThreadTest, EveryThreadRunsEachTaskOnceWithItsIndex)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 25;
    MThreadPool* pool = MThreadCreate(kThreads, nullptr, nullptr);
    ASSERT_NE(pool, nullptr);
    TaskLog log;
    for (int round = 0; round < kRounds; ++round) {
        // MThreadRun returns after the whole range has finished, so the next round needs no
        // separate wait.
        ASSERT_EQ(MThreadRun(pool, 0, kThreads, CountTask, &log), 0);
    }
    // A sub-range and single dispatches.
    EXPECT_EQ(MThreadRun(pool, 2, 3, CountTask, &log), 0);
    EXPECT_EQ(MThreadDispatch(pool, 5, CountTask, &log), 0);
    EXPECT_EQ(MThreadWaitTask(pool, 5), 0);
    for (int j = 0; j < kThreads; ++j) {
        // The sub-range starts at 2 and covers 3 threads, so 2, 3 and 4 ran once more, and 5 got
        // the single dispatch. Thread 3 ends at 25 + 1 = 26, thread 0 at 25.
        const int extra = (j >= 2 && j <= 4 ? 1 : 0) + (j == 5 ? 1 : 0);
        EXPECT_EQ(log.runs[j].load(), kRounds + extra) << j;
    }
    EXPECT_EQ(log.lastIndex.load(), 5);
    MThreadDestroy(pool);
}

TEST_F(MThreadTest, DispatchToABusyThreadWaitsUntilItIsFree)
{
    MThreadPool* pool = MThreadCreate(1, nullptr, nullptr);
    ASSERT_NE(pool, nullptr);
    TaskLog log;
    EXPECT_EQ(MThreadDispatch(pool, 0, SlowTask, &log), 0);
    EXPECT_EQ(MThreadDispatch(pool, 0, SlowTask, &log), 0);  // waits for the first task
    // The second dispatch returned only after the first task had counted, and the second task is
    // still in its sleep, so exactly one run shows.
    EXPECT_EQ(log.runs[0].load(), 1);
    EXPECT_EQ(MThreadWaitTask(pool, 0), 0);
    EXPECT_EQ(log.runs[0].load(), 2);
    EXPECT_EQ(MThreadWaitTask(pool, 0), 0);  // free: returns at once
    EXPECT_EQ(pool->records[0].task, nullptr);
    // Destroy waits for a task still running.
    EXPECT_EQ(MThreadDispatch(pool, 0, SlowTask, &log), 0);
    MThreadDestroy(pool);
    // The log lives on this stack frame, so the destroy must not return while a task still uses
    // it; the third count shows that it waited.
    EXPECT_EQ(log.runs[0].load(), 3);
}

TEST_F(MThreadTest, StartAndStopTwice)
{
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        const int live = SafeNewLiveCount();
        MThreadConfig config = {kMThreadCoreAll, 0, "mthd_test"};
        int status = 0;
        MThreadPool* pool = MThreadCreate(4, &config, &status);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(status, 4);
        EXPECT_EQ(SafeNewLiveCount(), live + 2);  // records and handle
        char name[16] = {};
        // No task has been dispatched yet, so the name has to be in place when MThreadCreate
        // returns. Linux thread names take at most 16 bytes with the terminator.
        ASSERT_EQ(pthread_getname_np(pool->records[3].thread, name, sizeof(name)), 0);
        EXPECT_STREQ(name, "mthd_test");
        TaskLog log;
        EXPECT_EQ(MThreadRun(pool, 0, 4, CountTask, &log), 0);
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(log.runs[j].load(), 1);
        }
        MThreadDestroy(pool);
        EXPECT_EQ(SafeNewLiveCount(), live);
    }
}

TEST_F(MThreadTest, WithoutAPoolTasksRunInlineInOrder)
{
    TaskLog log;
    EXPECT_EQ(MThreadDispatch(nullptr, 9, CountTask, &log), 0);
    EXPECT_EQ(log.lastIndex.load(), 9);  // synchronous, with the given index
    std::vector<int> order;
    EXPECT_EQ(MThreadDispatch(nullptr, 3, OrderTask, &order), 7);
    order.clear();
    // The arguments are a start and a count, so 1 and 5 cover indexes 1 to 5. Index 3 fails, yet 4
    // and 5 still run: an error does not cut the range short.
    EXPECT_EQ(MThreadDispatchRange(nullptr, 1, 5, OrderTask, &order), 7);  // the first non-zero
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(MThreadWaitRange(nullptr, 1, 5), 0);
    order.clear();
    EXPECT_EQ(MThreadRun(nullptr, 0, 2, OrderTask, &order), 0);
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

TEST_F(MThreadTest, AnIndexOutsideThePoolIsRefused)
{
    MThreadPool* pool = MThreadCreate(2, nullptr, nullptr);
    ASSERT_NE(pool, nullptr);
    TaskLog log;
    for (int index : {-1, 2, 100}) {
        EXPECT_EQ(MThreadDispatch(pool, index, CountTask, &log), -1) << index;
        EXPECT_EQ(MThreadWaitTask(pool, index), -1) << index;
    }
    EXPECT_EQ(MThreadRun(pool, 1, 3, CountTask, &log), -1);  // 1 runs, 2 and 3 do not exist
    EXPECT_EQ(log.runs[1].load(), 1);
    EXPECT_EQ(log.runs[0].load(), 0);
    EXPECT_TRUE(LogContains("Wrong Thread Index (2) of 2 threads!"));
    MThreadDestroy(pool);
}

TEST_F(MThreadTest, DestroyAndRebindRefuseMissingPools)
{
    MThreadDestroy(nullptr);
    EXPECT_EQ(CountLines("NULL Pointer of Thread Pool."), 1u);
    MThreadChangeBindCoreFlag(nullptr, 1);
    // Both functions log the same text and the log is not cleared in between, so the count goes
    // from 1 to 2.
    EXPECT_EQ(CountLines("NULL Pointer of Thread Pool."), 2u);

    // An empty handle: the rebind leaves it, the destroy frees it.
    auto* empty = static_cast<MThreadPool*>(SafeNewInner(__FILE__, "test", __LINE__, sizeof(MThreadPool)));
    ASSERT_NE(empty, nullptr);
    empty->records = nullptr;
    empty->threadNum = 0;
    MThreadChangeBindCoreFlag(empty, 1);
    MThreadDestroy(empty);
    EXPECT_EQ(CountLines("NULL Pointer / Threads (0) of Thread Pool."), 2u);
}

// The rebind right after the start also meets the new threads reading their core set: under the
// thread checker (the tsan configuration) that shows any unguarded access to it.
TEST_F(MThreadTest, RebindStoresTheCoreSetInEveryRecord)
{
    MThreadPool* pool = MThreadCreate(5, nullptr, nullptr);
    ASSERT_NE(pool, nullptr);
    MThreadChangeBindCoreFlag(pool, kMThreadCoreSmall);
    for (int j = 0; j < 5; ++j) {
        // A rebind gives the same set to all threads. Index 4 matters here: a start with the small
        // set would have given it 1, not 2.
        EXPECT_EQ(pool->records[j].coreSet, 2);
    }
    TaskLog log;
    EXPECT_EQ(MThreadRun(pool, 0, 5, CountTask, &log), 0);  // the threads still run
    MThreadDestroy(pool);
}

TEST_F(MThreadTest, FifoPoolAsksForRaisedPriorityAndAcceptsARefusal)
{
    GetLogSwitches()->debugLog = 1;
    MThreadConfig config = {kMThreadCoreAll, 1, nullptr};
    MThreadPool* pool = MThreadCreate(3, &config, nullptr);
    ASSERT_NE(pool, nullptr);
    TaskLog log;
    EXPECT_EQ(MThreadRun(pool, 0, 3, ProbeTask, &log), 0);
    EXPECT_TRUE(LogContains("Current Policy SCHED_FIFO."));
    EXPECT_TRUE(LogContains("New Priority is 1 with  Max Priority of"));
    for (int j = 0; j < 3; ++j) {
        // The record keeps the priority that was asked for even when the system refuses it, so
        // this check does not depend on the refusal below.
        EXPECT_EQ(pool->records[j].priority, kMThreadFifoPriority);
        // Granted, or refused with the pool's line (a machine without the right to raise it).
        const bool refused =
            LogContains("Set Priority for Thread " + std::to_string(j) + " failed, priority -20!");
        if (!refused) {
            EXPECT_EQ(log.nice[j].load(), kMThreadFifoPriority) << j;
        }
    }
    MThreadDestroy(pool);
}

TEST_F(MThreadTest, TraceLinesOnlyWithTheDebugSwitch)
{
    MThreadPool* pool = MThreadCreate(2, nullptr, nullptr);
    ASSERT_NE(pool, nullptr);
    MThreadDestroy(pool);
    EXPECT_EQ(CountLines("Entering."), 0u);

    GetLogSwitches()->debugLog = 1;
    pool = MThreadCreate(2, nullptr, nullptr);
    ASSERT_NE(pool, nullptr);
    char created[64];
    snprintf(created, sizeof(created), "2 / 2 threads Created for %p.", static_cast<void*>(pool));
    EXPECT_TRUE(LogContains(created));
    MThreadDestroy(pool);
    auto entering = LogLines("Entering.");
    // One line per thread. Counting after the destroy means both threads have ended and their
    // leaving lines are written too.
    ASSERT_EQ(entering.size(), 2u);
    EXPECT_EQ(entering[0].prio, LOG_PRIO_DEBUG);
    EXPECT_EQ(entering[0].tag, kMthdTag);
    EXPECT_EQ(CountLines("Leaving ."), 2u);
    EXPECT_EQ(CountLines("2 threads Destroyed for"), 1u);
}

TEST_F(MThreadTest, BindCoreAndSetName)
{
    EXPECT_EQ(MThreadBindCore(3), -1);  // no such core set
    EXPECT_EQ(MThreadBindCore(kMThreadCoreAll), 0);
    // A separate thread takes the new name, so the one running the tests keeps its own. A null
    // thread argument names the caller.
    std::thread worker([] {
        MThreadSetName(nullptr, nullptr);  // nothing
        MThreadSetName(nullptr, "mthd_self");
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        EXPECT_STREQ(name, "mthd_self");
    });
    worker.join();
}

TEST(SafeNewTest, CountsAndLinesOfTheCountedAllocations)
{
    ClearLog();
    const int live = SafeNewLiveCount();
    const int total = SafeNewTotalBytes();
    EXPECT_EQ(SafeNewInner("f.cpp", "Fn", 12, 0), nullptr);
    EXPECT_EQ(SafeNewInner("f.cpp", "Fn", 12, -5), nullptr);
    EXPECT_TRUE(LogContains("the memory size -5 you want to malloced is negative!!"));
    void* block = SafeNewInner("f.cpp", "Fn", 12, 100);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(SafeNewLiveCount(), live + 1);
    EXPECT_EQ(SafeNewTotalBytes(), total + 100);
    char line[160];
    snprintf(line, sizeof(line), "f.cpp Fn 12 - memory - malloced memory 100 of total %d location 0x%p times %d",
             total + 100, block, live + 1);
    auto lines = LogLines(line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].tag, kAlgoTag);
    EXPECT_EQ(lines[0].prio, LOG_PRIO_INFO);
    SafeDelete(nullptr);
    SafeDelete(block);
    EXPECT_EQ(SafeNewLiveCount(), live);
    EXPECT_EQ(SafeNewTotalBytes(), total + 100);  // never decreased
}

TEST(SafeNewTest, CountersHoldUnderConcurrentUse)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 500;
    const int live = SafeNewLiveCount();
    const int total = SafeNewTotalBytes();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kPerThread; ++i) {
                void* block = SafeNewInner("f", "g", 1, 16);
                SafeDelete(block);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(SafeNewLiveCount(), live);
    // 8 threads times 500 rounds times 16 bytes add 64000 to the total, while the live count
    // returns to its start because every block is deleted. A lost update in either counter would
    // break these sums.
    EXPECT_EQ(SafeNewTotalBytes(), total + kThreads * kPerThread * 16);
    ClearLog();
}

}  // namespace
