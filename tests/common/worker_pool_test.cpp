// The worker pool and the loop-chunk dispenser.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <future>
#include <pthread.h>
#include <thread>
#include <time.h>
#include <vector>

#include "common/thread/dynamic_scheduling.h"
#include "common/thread/worker_pool.h"
#include "support/test_support.h"

// Thread creation with a fault switch: after g_createsLeft more threads every creation fails.
namespace {
// Tests the process-wide worker pool, the dispenser that splits an index range into chunks, and
// the choice of CPU ranges. Pool tests start workers, reserve one with MultiThreadSet, run its
// task with MultiThreadStart and hand it back with MultiThreadWait, in that order. Tasks report
// through records owned by the test, which are read after the wait. Because the pool outlives a
// single test, the fixture empties it before and after. This counter feeds the replaced
// pthread_create, which lets a test make thread creation fail after a chosen number of successes.
std::atomic<int> g_createsLeft{-1};  // -1: never fail
}

// Takes the place of the library function for callers that resolve to this definition, and passes
// on to the next one found by dlsym with RTLD_NEXT. Without that lookup it would call itself.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept
{
    using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static CreateFn next = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    int left = g_createsLeft.load();
    // Claims one permitted creation atomically. A failed exchange reloads left, so a thread that
    // loses the race for the last one sees 0 and gets EAGAIN. After a successful exchange left
    // still holds the old positive value, so the last permitted creation goes through.
    while (left > 0 && !g_createsLeft.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) {
        return EAGAIN;
    }
    return next(thread, attr, start, arg);
}

namespace {

// Stops every (idle) worker of the process-wide pool.
void StopAllWorkers()
{
    // One stop call removes up to five workers, so a full pool goes 16, 11, 6, 1, 0 in four calls.
    // The bound keeps the loop finite if a worker can't be stopped.
    for (int i = 0; i < 4 && MultiThreadWorkerCount() > 0; ++i) {
        multi_thread_deinit_opt();
    }
}

class WorkerPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StopAllWorkers();
        ASSERT_EQ(MultiThreadWorkerCount(), 0);
        // Comes after the stop so that lines logged by the stop itself don't count in the test.
        ClearLog();
    }
    void TearDown() override
    {
        // Restored here because a failed ASSERT leaves the test body early, and the switch would
        // otherwise break thread creation in later tests.
        g_createsLeft = -1;
        StopAllWorkers();
    }
};

// Rows are half-open, [rowBegin, rowEnd). The worker writes ranOn and taskIndex, and the test may
// read them once MultiThreadWait has returned. The cells belong to the test.
struct Band {
    std::vector<int>* cells;
    int width;
    int rowBegin;
    int rowEnd;
    pthread_t ranOn;
    int taskIndex;
};

// Adds instead of assigning, so a band run twice leaves 2 and a band skipped leaves 0. Plain ints
// are enough because no two bands share a row.
void AddOneToBand(void* arg, int taskIndex)
{
    Band* band = static_cast<Band*>(arg);
    band->ranOn = pthread_self();
    band->taskIndex = taskIndex;
    for (int y = band->rowBegin; y < band->rowEnd; ++y) {
        for (int x = 0; x < band->width; ++x) {
            (*band->cells)[y * band->width + x] += 1;
        }
    }
}

void Nothing(void*, int) {}

TEST_F(WorkerPoolTest, StartAndStopTwice)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Needed in each round: the check below expects exactly one line, and the previous round's
        // stop logged one too.
        ClearLog();
        ASSERT_EQ(multi_thread_init_opt(), 0);
        EXPECT_EQ(MultiThreadWorkerCount(), 5);
        multi_thread_deinit_opt();
        EXPECT_EQ(MultiThreadWorkerCount(), 0);
        std::vector<CapturedLogLine> lines = LogLines(" g_sThreadStatus.threadNum = ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].tag, "QRA_MFIS");
        EXPECT_EQ(lines[0].prio, 4);
        EXPECT_EQ(lines[0].text, " g_sThreadStatus.threadNum = 0");
    }
}

TEST_F(WorkerPoolTest, EveryStartAddsFiveWorkersUpToSixteen)
{
    // The fourth start has room for one more worker and the fifth for none, yet both return 0. A
    // single stop then takes five away, 16 to 11.
    const int expected[] = {5, 10, 15, 16, 16};
    for (int count : expected) {
        ASSERT_EQ(multi_thread_init_opt(), 0);
        EXPECT_EQ(MultiThreadWorkerCount(), count);
    }
    multi_thread_deinit_opt();
    EXPECT_EQ(MultiThreadWorkerCount(), 11);
    EXPECT_TRUE(LogContains(" g_sThreadStatus.threadNum = 11"));
}

TEST_F(WorkerPoolTest, BandsOfRowsAreWrittenOnceEach)
{
    ASSERT_EQ(multi_thread_init_opt(), 0);
    const int width = 37;
    const int rows = 103;
    for (int bands : {2, 3, 4}) {
        SCOPED_TRACE(bands);
        std::vector<int> cells(width * rows, 0);
        std::vector<Band> records(bands);
        const int q = rows / bands;
        for (int k = 0; k < bands; ++k) {
            // The last band takes the remainder: 103 rows in 4 bands give q = 25, so bands of 25,
            // 25, 25 and 28 rows. ranOn starts as the test's own thread and taskIndex as -1, so a
            // band that never ran fails the checks below.
            records[k] = {&cells, width, k * q, (k == bands - 1) ? rows : (k + 1) * q, pthread_self(), -1};
        }
        std::vector<int> ids;
        for (int k = 0; k < bands; ++k) {
            int id = MultiThreadSet(k, AddOneToBand, &records[k], nullptr);
            ASSERT_GE(id, 0);
            ASSERT_LT(id, kMultiThreadSlotNum);
            MultiThreadStart(id);
            ids.push_back(id);
        }
        for (int id : ids) {
            MultiThreadWait(id);
        }
        for (int i = 0; i < width * rows; ++i) {
            ASSERT_EQ(cells[i], 1) << "row " << i / width;
        }
        for (int k = 0; k < bands; ++k) {
            EXPECT_EQ(records[k].taskIndex, k);
            EXPECT_FALSE(pthread_equal(records[k].ranOn, pthread_self()));
        }
    }
}

// Measures CPU time of the calling thread alone, so blocked or sleeping time adds almost nothing.
// It must be called on the thread being measured.
double ThreadCpuMs()
{
    timespec now = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

TEST_F(WorkerPoolTest, SixthSetWaitsWithoutSpinningUntilAWorkerIsHandedBack)
{
    ASSERT_EQ(multi_thread_init_opt(), 0);
    std::vector<int> ids;
    // Reserving is enough to use up the pool; none of these workers has been started when the
    // sixth request comes.
    for (int k = 0; k < 5; ++k) {
        ids.push_back(MultiThreadSet(k, Nothing, nullptr, nullptr));
    }
    std::atomic<bool> returned{false};
    // launch::async forces a separate thread. A deferred call would run only at get(), and the
    // test could not see it waiting.
    std::future<std::pair<int, double>> sixth = std::async(std::launch::async, [&returned] {
        double before = ThreadCpuMs();
        int id = MultiThreadSet(5, Nothing, nullptr, nullptr);
        double spent = ThreadCpuMs() - before;
        returned = true;
        return std::make_pair(id, spent);
    });
    // Also sets the measure for the CPU check: a busy wait would burn up to about 300 ms here,
    // well over the limit of 100.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(returned.load());

    // The wait, not the start, hands the worker back, and the blocked request must then receive
    // that same id.
    MultiThreadStart(ids[0]);
    MultiThreadWait(ids[0]);
    ASSERT_EQ(sixth.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::pair<int, double> result = sixth.get();
    EXPECT_EQ(result.first, ids[0]);
    EXPECT_LT(result.second, 100.0) << "ms of CPU while waiting";
    ids[0] = result.first;
    // The sixth request holds its worker again, so all five are run and waited for. This leaves
    // them idle for TearDown to stop.
    for (int id : ids) {
        MultiThreadStart(id);
    }
    for (int id : ids) {
        MultiThreadWait(id);
    }
}

struct Named {
    char name[32];
};

// Runs on the worker because the name belongs to the calling thread. The 32-byte buffer exceeds
// the 16 bytes that Linux uses for a thread name.
void ReadOwnName(void* arg, int)
{
    pthread_getname_np(pthread_self(), static_cast<Named*>(arg)->name, sizeof(Named::name));
}

TEST_F(WorkerPoolTest, PrefixNamesTheWorker)
{
    ASSERT_EQ(multi_thread_init_opt(), 0);
    Named named = {};
    int id = MultiThreadSet(2, ReadOwnName, &named, "band");
    MultiThreadStart(id);
    MultiThreadWait(id);
    EXPECT_STREQ(named.name, "band_2");
    MultiThreadStart(-1);  // ids outside the table are ignored
    MultiThreadWait(kMultiThreadSlotNum);
}

TEST_F(WorkerPoolTest, FailedStartStopsTheWorkersItStarted)
{
    // On an empty pool, fewer than five creations is a failure, and the 2 or 4 workers already
    // running must be stopped again, hence the count of 0.
    for (int succeed : {0, 2, 4}) {
        SCOPED_TRACE(succeed);
        g_createsLeft = succeed;
        EXPECT_EQ(multi_thread_init_opt(), -1);
        EXPECT_EQ(MultiThreadWorkerCount(), 0);
        g_createsLeft = -1;
    }
    // The slots of the failed starts are free again.
    for (int count : {5, 10, 15, 16}) {
        ASSERT_EQ(multi_thread_init_opt(), 0);
        EXPECT_EQ(MultiThreadWorkerCount(), count);
    }
    // A start that adds fewer than five to a pool of five or more is no failure.
    StopAllWorkers();
    ASSERT_EQ(multi_thread_init_opt(), 0);
    // Permits one creation on top of the five existing workers, so the pool grows to 6 and the
    // start still reports success.
    g_createsLeft = 1;
    EXPECT_EQ(multi_thread_init_opt(), 0);
    EXPECT_EQ(MultiThreadWorkerCount(), 6);
}

struct Share {
    CDynamicScheduling* scheduler;
    std::vector<std::atomic<int>>* counts;
    std::atomic<int>* chunks;
};

// Loops until the dispenser is empty, with lo and hi local to each worker. The counters are atomic
// so that an index handed to two workers shows as 2 instead of a lost update.
void TakeChunks(void* arg, int)
{
    Share* share = static_cast<Share*>(arg);
    int lo = 0;
    int hi = 0;
    while (share->scheduler->GetNext(&lo, &hi)) {
        share->chunks->fetch_add(1);
        for (int i = lo; i < hi; ++i) {
            (*share->counts)[i].fetch_add(1);
        }
    }
}

TEST_F(WorkerPoolTest, DispenserHandsEveryIndexOnceUnderContention)
{
    ASSERT_EQ(multi_thread_init_opt(), 0);
    struct Case {
        int begin, end, chunk, mode;
        int expectChunks;
    };
    // Expected chunks are the range divided by the step, rounded up. Indices 3 to 19999 in steps
    // of 7 give 19997 / 7, so 2857 with a short last chunk. Mode -5 asks for five parts of 4000.
    const Case cases[] = {{0, 20000, 0, 0, 20000}, {3, 20000, 7, 0, 2857}, {0, 20000, 1, -5, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk);
        std::vector<std::atomic<int>> counts(c.end);
        std::atomic<int> chunks{0};
        CDynamicScheduling scheduler;
        ASSERT_TRUE(scheduler.Init(c.begin, c.end, c.chunk, c.mode));
        Share share = {&scheduler, &counts, &chunks};
        std::vector<int> ids;
        // Reserves all five workers before starting any, so they compete for chunks. The waits
        // further down must finish before the next case, or its MultiThreadSet calls would find no
        // free worker.
        for (int k = 0; k < 5; ++k) {
            ids.push_back(MultiThreadSet(k, TakeChunks, &share, nullptr));
        }
        for (int id : ids) {
            MultiThreadStart(id);
        }
        for (int id : ids) {
            MultiThreadWait(id);
        }
        for (int i = 0; i < c.end; ++i) {
            // Indices below begin have counters too and must stay 0, which catches a dispenser
            // that ignores its start.
            ASSERT_EQ(counts[i].load(), i < c.begin ? 0 : 1) << i;
        }
        EXPECT_EQ(chunks.load(), c.expectChunks);
    }
}

// Collects ranges until GetNext refuses. The start value -7 shows whether a refused call wrote to
// its output, even when no range came at all.
std::vector<std::pair<int, int>> Drain(CDynamicScheduling* scheduler)
{
    std::vector<std::pair<int, int>> ranges;
    int lo = -7;
    int hi = -7;
    while (scheduler->GetNext(&lo, &hi)) {
        ranges.emplace_back(lo, hi);
    }
    EXPECT_EQ(lo, ranges.empty() ? -7 : ranges.back().first);  // untouched by the last call
    return ranges;
}

TEST(DynamicScheduling, RangesAndSteps)
{
    CDynamicScheduling fresh;
    EXPECT_EQ(fresh.first, 0);
    EXPECT_EQ(fresh.last, 0);
    EXPECT_EQ(fresh.step, 1);
    EXPECT_EQ(fresh.cursor.load(), 0);

    CDynamicScheduling scheduler;
    // A chunk of 0 acts as 1, so [1, 100) yields 99 ranges of one index each.
    ASSERT_TRUE(scheduler.Init(1, 100, 0, 0));
    std::vector<std::pair<int, int>> ranges = Drain(&scheduler);
    ASSERT_EQ(ranges.size(), 99u);
    for (int i = 0; i < 99; ++i) {
        EXPECT_EQ(ranges[i], std::make_pair(i + 1, i + 2));
    }
    ASSERT_TRUE(scheduler.Init(0, 10, 3, 0));
    EXPECT_EQ(Drain(&scheduler), (std::vector<std::pair<int, int>>{{0, 3}, {3, 6}, {6, 9}, {9, 10}}));
    // Rewinds without a new Init; the range and step remain, so the same four ranges come again.
    scheduler.Reset();
    EXPECT_EQ(Drain(&scheduler).size(), 4u);

    struct Case {
        int begin, end, chunk, mode, step;
    };
    // The rows with a positive mode fit chunk times mode, such as 4 * 2 = 8. Those with a negative
    // mode fit the range divided into that many parts, rounded up to a multiple of chunk: 100 / 3
    // gives 34, then 36 for chunk 3. A chunk of -5 with mode 0 becomes 1.
    const Case cases[] = {{0, 10, 2, -4, 4},   {0, 100, 1, 3, 3},    {0, 100, 2, 1, 2},  {0, 100, -5, 0, 1},
                          {0, 100, 3, -3, 36}, {0, 7, 1, -10, 1},    {0, 100, 4, 2, 8}};
    for (const Case& c : cases) {
        CDynamicScheduling s;
        ASSERT_TRUE(s.Init(c.begin, c.end, c.chunk, c.mode));
        EXPECT_EQ(s.step, c.step) << c.chunk << " " << c.mode;
        EXPECT_EQ(s.last, c.end - 1);
    }
    CDynamicScheduling empty;
    ASSERT_TRUE(empty.Init(2, 9, 2, 0));
    // An empty or reversed range is refused and must leave the earlier setup in place. last is
    // inclusive, hence 8 for an end of 9.
    EXPECT_FALSE(empty.Init(5, 5, 1, 0));
    EXPECT_FALSE(empty.Init(6, 5, 1, 0));
    EXPECT_EQ(empty.first, 2);
    EXPECT_EQ(empty.last, 8);
    EXPECT_EQ(empty.step, 2);
}

// Calls after the end never hand out a range again: the cursor must not keep growing and wrap.
TEST(DynamicScheduling, StaysEmptyOnceTheRangeIsUsedUp)
{
    struct Case {
        int begin, end, chunk;
    };
    // Each row brings the cursor near the int limit quickly: with a step of 1 << 30, two unchecked
    // additions from 0 would already pass INT_MAX. The second row starts 10 below the limit, where
    // its third step of 4 would cross it.
    const Case cases[] = {{0, 10, 1 << 30}, {INT_MAX - 10, INT_MAX, 4}, {-5, 3, 0x7fffffff}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.begin);
        CDynamicScheduling s;
        ASSERT_TRUE(s.Init(c.begin, c.end, c.chunk, 0));
        std::vector<std::pair<int, int>> ranges = Drain(&s);
        ASSERT_FALSE(ranges.empty());
        EXPECT_EQ(ranges.front().first, c.begin);
        EXPECT_EQ(ranges.back().second, c.end);
        for (int call = 0; call < 8; ++call) {
            int lo = -7;
            int hi = -7;
            ASSERT_FALSE(s.GetNext(&lo, &hi)) << "call " << call << " gave [" << lo << ", " << hi << ")";
        }
        // Checks the cursor itself, as it could have moved past the end without a wrong range
        // having come out yet.
        EXPECT_LE(s.cursor.load(), c.end);
        EXPECT_GE(s.cursor.load(), c.begin);
    }
}

TEST(ThreadAffinity, CpuSetsByType)
{
    struct Case {
        int cpus, type, first, end;
    };
    // Ranges are half-open. The big-core rows start at CPU 4 and stop at 8 or the CPU count,
    // whichever is lower; with 4 CPUs the range falls back to 0 to 4. Types 0 and 7 give up to the
    // first eight CPUs.
    const Case cases[] = {
        {4, kAffinityBigCores, 0, 4},    {8, kAffinityBigCores, 4, 8},    {12, kAffinityBigCores, 4, 8},
        {6, kAffinityBigCores, 4, 6},    {5, kAffinityBigCores, 4, 5},    {2, kAffinityLittleCores, 0, 2},
        {8, kAffinityLittleCores, 0, 4}, {8, 0, 0, 8},                    {16, 7, 0, 8},
        {3, 0, 0, 3},
    };
    for (const Case& c : cases) {
        // -1 is no valid bound, so an output left unwritten fails the comparison.
        int first = -1;
        int end = -1;
        GetAffinityCpuRange(c.cpus, c.type, &first, &end);
        EXPECT_EQ(first, c.first) << c.cpus << " cpus, type " << c.type;
        EXPECT_EQ(end, c.end) << c.cpus << " cpus, type " << c.type;
    }
}

}  // namespace
