// A long run on one handle: 200 requests of a small burst. Whatever a request keeps must be
// released by the next or bounded: the process's heap in use after the last request stays
// within a few kilobytes of what it was after request 20, between requests the pool holds the
// context alone, and no thread is left by a request.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "e2e_host.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count of the bytes its malloc has handed out and not taken back.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace e2e {
namespace {

constexpr int kRequests = 200;
constexpr int kSettledRequest = 20;  // caches, pools and first-use state are filled by then
constexpr int64_t kHeapSlackBytes = 4096;

// Bytes of heap the process has in use (the sanitizer's allocator when it replaces malloc). glibc
// counts the freed chunks its per-thread caches hold as in use; the end-to-end tests run with
// those caches off (GLIBC_TUNABLES), so that the count is what the process keeps.
int64_t HeapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    return static_cast<int64_t>(mallinfo2().uordblks);
#endif
}

int64_t ResidentBytes()
{
    FILE* file = fopen("/proc/self/statm", "r");
    if (file == nullptr) {
        return -1;
    }
    long pages = 0;
    long resident = 0;
    const int read = fscanf(file, "%ld %ld", &pages, &resident);
    fclose(file);
    return read == 2 ? static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE) : -1;
}

// The thread count once it equals `expected` or a second has passed: a thread that has finished
// its work may take a moment to leave.
int SettledThreadCount(int expected)
{
    int count = ThreadCount();
    for (int i = 0; i < 100 && count != expected; ++i) {
        usleep(10000);
        count = ThreadCount();
    }
    return count;
}

class SoakTest : public E2eTest {
protected:
    void TearDown() override
    {
        OrvaneLogCaptureStart(kTestLogCaptureBytes);
        if (handle_ != nullptr) {
            Destroy(&handle_);
        }
        E2eTest::TearDown();
    }

    void* handle_ = nullptr;
};

TEST_F(SoakTest, TwoHundredRequestsOnOneHandleKeepNothing)
{
    ASSERT_EQ(Init(&handle_), 0);
    const int liveBlocks = testhost::Counters().liveBlocks;  // the context
    const int threads = ThreadCount();                      // with the handle's workers
    HostRequest request(SmallBurst());
    const int frames = request.FrameCount();
    // The capture would grow with every line; the library's own heap is what is measured.
    OrvaneLogCaptureStop();
    std::vector<int64_t> heap(kRequests + 1, 0);
    std::vector<int64_t> resident(kRequests + 1, 0);
    for (int r = 1; r <= kRequests; ++r) {
        const std::vector<int> statuses = request.Run(&handle_);
        // The dispatcher and the IPE keep a record of every call: emptied, so that only the
        // library can grow.
        testhost::ResetDispatcher();
        testhost::ResetIpe();
        heap[r] = HeapInUse();
        resident[r] = ResidentBytes();
        ASSERT_EQ(statuses, FusedRequest(frames)) << "request " << r;
        ASSERT_EQ(testhost::Counters().liveBlocks, liveBlocks) << "request " << r << " left pool blocks";
        ASSERT_EQ(SettledThreadCount(threads), threads) << "request " << r << " left threads";
    }
    OrvaneLogCaptureStart(kTestLogCaptureBytes);
    const int64_t growth = heap[kRequests] - heap[kSettledRequest];
    printf("soak: heap in use %lld B after request %d, %lld B after request %d (%+lld B, %+.1f B per request); "
           "resident %lld kB, %lld kB (%+.1f kB per request)\n",
           static_cast<long long>(heap[kSettledRequest]), kSettledRequest, static_cast<long long>(heap[kRequests]),
           kRequests, static_cast<long long>(growth),
           static_cast<double>(growth) / (kRequests - kSettledRequest),
           static_cast<long long>(resident[kSettledRequest] / 1024), static_cast<long long>(resident[kRequests] / 1024),
           static_cast<double>(resident[kRequests] - resident[kSettledRequest]) / 1024.0 /
               (kRequests - kSettledRequest));
    EXPECT_LE(growth, kHeapSlackBytes) << "heap grows with requests";
    DestroyAndExpectClean(&handle_);
}

}  // namespace
}  // namespace e2e
