#include "filter/filter_support.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/mem_pool.h"
#include "common/securec.h"

void* FilterPoolAlloc(int64_t bytes, const char* tag)
{
    if (bytes < 1 || bytes > INT_MAX) {
        return nullptr;
    }
    return MallocWithTag(static_cast<int>(bytes), tag);
}

int FilterPrivateCopy(const void* src, int64_t bytes, const char* tag, void** copy, int* copyErr)
{
    *copy = FilterPoolAlloc(bytes, tag);
    if (*copy == nullptr) {
        return -1000;
    }
    int err = memcpy_s(*copy, static_cast<size_t>(bytes), src, static_cast<size_t>(bytes));
    if (err != EOK) {
        FreeWithTag(*copy, tag);
        *copy = nullptr;
        *copyErr = err;
        return -989;
    }
    return 0;
}

void RunFilterBands(MultiThreadTaskFunc poolTask, MultiThreadTaskFunc inlineTask, void* const* args, int count)
{
    count = std::min(count, kFilterMaxBands);
    // A caller that holds its slots while asking for more can only take as many as are live;
    // bands beyond that run here.
    int pooled = std::min(count, MultiThreadWorkerCount());
    int ids[kFilterMaxBands];
    {
        // Two filters taking their slots at once could each hold part of the workers and wait
        // for the rest forever: a filter takes all of its slots before the next one starts.
        static std::mutex takeSlots;
        std::lock_guard<std::mutex> lock(takeSlots);
        for (int k = 0; k < count; ++k) {
            ids[k] = -1;
            if (k < pooled) {
                ids[k] = MultiThreadSet(k, poolTask, args[k], nullptr);
                if (ids[k] >= 0 && ids[k] < kMultiThreadSlotNum) {
                    MultiThreadStart(ids[k]);
                } else {
                    ids[k] = -1;
                }
            }
        }
    }
    for (int k = 0; k < count; ++k) {
        if (ids[k] < 0) {
            inlineTask(args[k], k);
        }
    }
    for (int k = 0; k < count; ++k) {
        if (ids[k] >= 0) {
            MultiThreadWait(ids[k]);
        }
    }
}

int FilterThreadId()
{
    return static_cast<int>(syscall(SYS_gettid));
}
