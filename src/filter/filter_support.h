// Small services shared by the CPU filters: log lines under a given function name, pool blocks
// of a checked size, private copies of a source, and the run of row bands on the worker pool.
#pragma once
#include <cstdint>

#include "common/log.h"
#include "common/thread/worker_pool.h"

// Lines under "ZKCompute.ORVANE.AP" with the member's own name in the prefix.
#define FILTER_LOGE(name, fmt, ...) \
    LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] " fmt, name, __LINE__, ##__VA_ARGS__)
#define FILTER_LOGI(name, fmt, ...) \
    LogPrint(LOG_PRIO_INFO, kLogTag, "[%-22s - %-4d] " fmt, name, __LINE__, ##__VA_ARGS__)

constexpr int kFilterMaxBands = 4;

// A tracked pool block of the given size; null when the size is not 1 to INT_MAX bytes or the
// pool refuses.
void* FilterPoolAlloc(int64_t bytes, const char* tag);

// Copies bytes of src into a new pool block (*copy). Returns 0, -1000 (no block) or -989 (the
// checked copy failed: *copyErr holds its result and the block is already freed).
int FilterPrivateCopy(const void* src, int64_t bytes, const char* tag, void** copy, int* copyErr);

// Runs band k (0 <= k < count) as poolTask(args[k], k) on a pool worker, or as
// inlineTask(args[k], k) on the calling thread when no worker can take it, and returns when all
// bands have finished. Bands are started in order and waited for in order.
void RunFilterBands(MultiThreadTaskFunc poolTask, MultiThreadTaskFunc inlineTask, void* const* args, int count);

// The calling thread's id, for SetThreadAffinity.
int FilterThreadId();
