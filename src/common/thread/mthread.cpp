/*
 * Runs a fixed set of worker threads, each driven through its own record and two semaphores. A
 * token in endSem means the worker is free: a dispatcher takes it, fills in the task and posts
 * startSem, and the worker posts endSem when the task is done. Waiting takes the token and puts it
 * back; core changes and shutdown take it first as well. Without a pool, dispatch runs the task in
 * the calling thread. Pool and records come from SafeNewInner, which counts live blocks together
 * with SafeDelete.
 */
#include "common/thread/mthread.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/log.h"
#include "common/securec.h"

#define MTHD_LOGW(fmt, ...) LogPrint(LOG_PRIO_WARN, kMthdTag, "[%s.%-4d] " fmt, __FUNCTION__, __LINE__, ##__VA_ARGS__)
// The switch is tested before the call, so the arguments are not evaluated when debug logging is
// off. The do-while makes the macro a single statement that works in an if without braces.
#define MTHD_LOGD(fmt, ...)                                                                          \
    do {                                                                                             \
        if (GetLogSwitches()->debugLog) {                                                            \
            LogPrint(LOG_PRIO_DEBUG, kMthdTag, "[%s.%-4d] " fmt, __FUNCTION__, __LINE__, ##__VA_ARGS__); \
        }                                                                                            \
    } while (0)

namespace {

// Indexed by the core set number, one bit for each CPU: 0xF0 is CPUs 4 to 7 and 0x0F is CPUs 0 to
// 3.
constexpr uint32_t kCoreMasks[] = {0xFF, 0xF0, 0x0F};
constexpr unsigned kCoreSetCount = sizeof(kCoreMasks) / sizeof(kCoreMasks[0]);

// Guards the core set of every record: a starting thread reads its own while a rebind writes.
std::mutex g_coreSetMutex;

std::atomic<int> g_liveAllocations{0};
std::atomic<int> g_totalAllocatedBytes{0};  // wraps like the int it replaces; never decreased

void SemWait(sem_t* sem)
{
    // A signal handler can interrupt the wait. Without the retry the caller would go on without
    // having taken the token.
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
}

int CurrentThreadId()
{
    // The affinity and priority calls need the kernel's thread id, not the pthread_t.
    return static_cast<int>(syscall(SYS_gettid));
}

// Reports failure as the system call does, with -1 and errno set, so callers handle a bad core set
// and a refused call alike.
int BindCore(int threadId, unsigned coreSet)
{
    if (coreSet >= kCoreSetCount) {
        errno = EINVAL;
        return -1;
    }
    uint32_t mask = kCoreMasks[coreSet];
    return static_cast<int>(syscall(SYS_sched_setaffinity, threadId, sizeof(mask), &mask));
}

bool CheckInput(int threadNum)
{
    if (threadNum < 1) {
        MTHD_LOGW("Wrong Thread Number (%d)!", threadNum);
        return false;
    }
    return true;
}

bool ValidPool(const MThreadPool* pool)
{
    if (pool == nullptr) {
        MTHD_LOGW("NULL Pointer of Thread Pool.");
        return false;
    }
    if (pool->records == nullptr || pool->threadNum < 1) {
        MTHD_LOGW("NULL Pointer / Threads (%d) of Thread Pool.", pool->threadNum);
        return false;
    }
    return true;
}

bool ValidIndex(const MThreadPool* pool, int threadIndex)
{
    if (threadIndex < 0 || threadIndex >= pool->threadNum) {
        MTHD_LOGW("Wrong Thread Index (%d) of %d threads!", threadIndex, pool->threadNum);
        return false;
    }
    return true;
}

void* ThreadProc(void* param)
{
    auto* record = static_cast<MThreadRecord*>(param);
    const int tid = CurrentThreadId();
    int coreSet = 0;
    {
        std::lock_guard<std::mutex> lock(g_coreSetMutex);
        coreSet = record->coreSet;
    }
    // A refused core set or priority is only logged; the thread serves tasks all the same.
    if (BindCore(tid, static_cast<unsigned>(coreSet)) != 0) {
        MTHD_LOGW("Fail to Set CPU Affinity for Thead %d!\n", record->index);
    }
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), record->priority) != 0) {
        MTHD_LOGW("Set Priority for Thread %d failed, priority %d!\n", record->index, record->priority);
    }
    for (;;) {
        SemWait(&record->startSem);
        // Tested before the task, because StopThread uses the same semaphore to wake the thread.
        // Leaving here does not post endSem again.
        if (record->exitFlag) {
            break;
        }
        if (record->task != nullptr) {
            record->task(record->arg, record->index);
        }
        // Posted even when there was no task; otherwise the next dispatch or wait on this thread
        // would block forever. The task's return value is dropped.
        sem_post(&record->endSem);
    }
    return nullptr;
}

// Waits for the thread to be free, then ends it and destroys its semaphores.
void StopThread(MThreadRecord* record)
{
    SemWait(&record->endSem);
    record->exitFlag = 1;
    sem_post(&record->startSem);
    // The worker still uses the semaphores until it returns, so they may be destroyed only after
    // the join.
    pthread_join(record->thread, nullptr);
    sem_destroy(&record->startSem);
    sem_destroy(&record->endSem);
}

const char* PolicyName(int policy)
{
    switch (policy) {
        case SCHED_FIFO:
            return "FIFO";
        case SCHED_RR:
            return "RR";
        default:
            return "OTHER";
    }
}

// The FIFO policy and priority 1 (or the policy's maximum) on the thread attributes.
void EnableFIFO(pthread_attr_t* attr)
{
    if (pthread_attr_setschedpolicy(attr, SCHED_FIFO) != 0) {
        MTHD_LOGW("Fail to Enable FIFO Policy!");
    }
    // Reads back what the attributes hold, so the priority is left alone if the policy is still
    // OTHER.
    int policy = SCHED_OTHER;
    pthread_attr_getschedpolicy(attr, &policy);
    MTHD_LOGD("Current Policy SCHED_%s.", PolicyName(policy));
    if (policy == SCHED_OTHER) {
        return;
    }
    const int maxPriority = sched_get_priority_max(policy);
    struct sched_param param = {};
    if (pthread_attr_getschedparam(attr, &param) != 0) {
        MTHD_LOGW("Failed to get SCHED PARAMETER.");
    }
    MTHD_LOGD("Current Priority is %d with Max Priority of %d\n", param.sched_priority, maxPriority);
    param.sched_priority = maxPriority >= 1 ? 1 : maxPriority;
    if (pthread_attr_setschedparam(attr, &param) != 0) {
        MTHD_LOGW("Failed to set PRIORITY.");
    }
    MTHD_LOGD("New Priority is %d with  Max Priority of %d\n", param.sched_priority, maxPriority);
}

// Threads 4 to 7 run on the other cluster.
int ThreadCoreSet(int threadIndex, unsigned configured)
{
    // With the large set configured, threads 4 to 7 get the small one; with every other setting
    // they get the large one. Threads from 8 on use the configured set.
    if (threadIndex >= 4 && threadIndex < 8) {
        return configured == kMThreadCoreLarge ? static_cast<int>(kMThreadCoreSmall)
                                               : static_cast<int>(kMThreadCoreLarge);
    }
    return static_cast<int>(configured);
}

// Starts thread j in record; false (nothing left behind) on failure.
bool StartThread(MThreadRecord* record, int j, const MThreadConfig& config, pthread_attr_t* attr)
{
    if (sem_init(&record->startSem, 0, 1) != 0) {
        MTHD_LOGW("Failed to init start_sem of thread %d", j);
        return false;
    }
    if (sem_init(&record->endSem, 0, 1) != 0) {
        MTHD_LOGW("Failed to init end_sem of thread %d", j);
        sem_destroy(&record->startSem);
        return false;
    }
    // Takes the initial token so that the worker blocks until the first dispatch. endSem keeps its
    // token, which marks the thread as free from the start.
    SemWait(&record->startSem);
    record->exitFlag = 0;
    record->index = j;
    record->task = nullptr;
    record->arg = nullptr;
    record->priority = config.fifo ? kMThreadFifoPriority : 0;
    // The fields have to be filled in before pthread_create, since the new thread reads its core
    // set, index and priority at once.
    record->coreSet = ThreadCoreSet(j, config.coreSet);
    if (pthread_create(&record->thread, attr, ThreadProc, record) != 0) {
        MTHD_LOGW("Failed to Create Thread %d!", j);
        sem_destroy(&record->startSem);
        sem_destroy(&record->endSem);
        return false;
    }
    if (config.threadName != nullptr) {
        MThreadSetName(&record->thread, config.threadName);
    }
    return true;
}

}  // namespace

// Blocks must be released with SafeDelete, or the live count stays too high. Sizes below 1, zero
// included, return null and are not counted.
void* SafeNewInner(const char* file, const char* function, int line, int size)
{
    if (size < 1) {
        ALGO_LOGW("the memory size %d you want to malloced is negative!!", size);
        return nullptr;
    }
    void* block = malloc(static_cast<size_t>(size));
    if (block == nullptr) {
        ALGO_LOGE("malloc failed!");
        return nullptr;
    }
    const int count = g_liveAllocations.fetch_add(1) + 1;
    const int total = g_totalAllocatedBytes.fetch_add(size) + size;
    ALGO_LOGI("%s %s %d - memory - malloced memory %d of total %d location 0x%p times %d", file ? file : "",
              function ? function : "", line, size, total, block, count);
    return block;
}

void SafeDelete(void* pointer)
{
    // Null is ignored before the count is lowered, so failure paths may pass a pointer that was
    // never allocated.
    if (pointer == nullptr) {
        return;
    }
    const int count = g_liveAllocations.fetch_sub(1) - 1;
    ALGO_LOGI("- memory - free memory 0x%p times %d", pointer, count);
    free(pointer);
}

int SafeNewLiveCount()
{
    return g_liveAllocations.load();
}

int SafeNewTotalBytes()
{
    return g_totalAllocatedBytes.load();
}

// Either every thread starts or the call returns null with the started ones ended again. A null
// config means the core set for all, no FIFO and no thread name.
MThreadPool* MThreadCreate(int threadNum, const MThreadConfig* config, int* status)
{
    MTHD_LOGD("Entering.");
    if (!CheckInput(threadNum)) {
        return nullptr;
    }
    const MThreadConfig conf = config != nullptr ? *config : MThreadConfig{kMThreadCoreAll, 0, nullptr};
    MThreadPool* pool = nullptr;
    MThreadRecord* records = nullptr;
    int created = 0;
    pthread_attr_t attr;
    const bool attrReady = pthread_attr_init(&attr) == 0;
    if (!attrReady) {
        MTHD_LOGW("Failed to Init Thread attribute.");
    } else {
        // Multiplied in 64 bits, because SafeNewInner takes an int and a large thread count would
        // overflow it.
        const long long bytes = static_cast<long long>(threadNum) * static_cast<long long>(sizeof(MThreadRecord));
        if (bytes <= INT_MAX) {
            records = static_cast<MThreadRecord*>(SafeNewInner(__FILE__, "MThreadCreate", __LINE__,
                                                               static_cast<int>(bytes)));
        }
        if (records == nullptr) {
            const int shown = bytes <= INT_MAX ? static_cast<int>(bytes) : -1;
            MTHD_LOGW("Failed to Allocate Memory of %d for %ld threads!", shown, static_cast<long>(threadNum));
        }
    }
    if (records != nullptr) {
        (void)memset_s(records, static_cast<size_t>(threadNum) * sizeof(MThreadRecord), 0,
                       static_cast<size_t>(threadNum) * sizeof(MThreadRecord));
        if (conf.fifo) {
            EnableFIFO(&attr);
        }
        // The large set is also applied to the calling thread; the other sets leave it where it
        // is.
        if (conf.coreSet == kMThreadCoreLarge && MThreadBindCore(kMThreadCoreLarge) != 0) {
            MTHD_LOGW("Fail to Set CPU Affinity for Main Thead!");
        }
        // A failed thread leaves no gap: the next one takes its record.
        for (int j = 0; j < threadNum; ++j) {
            // created is the slot and j the thread's index. They differ only after a failure, and
            // then the whole pool is given up below.
            if (StartThread(&records[created], j, conf, &attr)) {
                ++created;
            }
        }
        if (created < threadNum) {
            MTHD_LOGW("Not Enough Thread Created!");
        } else {
            pool = static_cast<MThreadPool*>(SafeNewInner(__FILE__, "MThreadCreate", __LINE__, sizeof(MThreadPool)));
            if (pool == nullptr) {
                MTHD_LOGW("Failed to Allocate Memory of %ld!", static_cast<long>(sizeof(MThreadPool)));
            } else {
                // From here the pool owns the records, and MThreadDestroy frees both.
                pool->records = records;
                pool->threadNum = threadNum;
            }
        }
    }
    if (attrReady && pthread_attr_destroy(&attr) != 0) {
        MTHD_LOGW("Failed to Destroy Thread Attr!");
    }
    // Success gives the thread count and failure gives 1, so for a one-thread pool only the
    // returned pointer tells them apart. A thread count below 1 returned earlier and left status
    // unwritten.
    if (status != nullptr) {
        *status = pool != nullptr ? threadNum : 1;
    }
    if (pool == nullptr) {
        // Started threads fill records 0 to created - 1 without gaps, so exactly these need
        // stopping. records may be null here, with created at 0.
        for (int j = 0; j < created; ++j) {
            StopThread(&records[j]);
        }
        SafeDelete(records);
    }
    MTHD_LOGD("%d / %d threads Created for %p.", created, threadNum, static_cast<void*>(pool));
    MTHD_LOGD("Leaving .");
    return pool;
}

void MThreadDestroy(MThreadPool* pool)
{
    MTHD_LOGD("Entering.");
    if (pool == nullptr) {
        MTHD_LOGW("NULL Pointer of Thread Pool.");
        return;
    }
    if (pool->records == nullptr || pool->threadNum < 1) {
        MTHD_LOGW("NULL Pointer / Threads (%d) of Thread Pool.", pool->threadNum);
        SafeDelete(pool->records);
        SafeDelete(pool);
        return;
    }
    // StopThread waits for the task in progress, so this blocks until the work already dispatched
    // has finished. No other thread may use the pool from here on.
    for (int j = 0; j < pool->threadNum; ++j) {
        StopThread(&pool->records[j]);
    }
    MTHD_LOGD("%d threads Destroyed for %p.", pool->threadNum, static_cast<void*>(pool));
    SafeDelete(pool->records);
    SafeDelete(pool);
    MTHD_LOGD("Leaving .");
}

int MThreadDispatch(MThreadPool* pool, int threadIndex, MThreadTask task, void* arg)
{
    if (pool == nullptr) {
        // Without a pool the task runs at once and its own result is returned; with one, the
        // result is 0 or -1 for a bad index.
        return task != nullptr ? task(arg, threadIndex) : 0;
    }
    if (!ValidIndex(pool, threadIndex)) {
        return -1;
    }
    MThreadRecord* record = &pool->records[threadIndex];
    // Blocks while the thread is still busy, so at most one task is pending for each thread. A
    // task that dispatches to or waits for its own index would wait forever.
    SemWait(&record->endSem);
    // Both fields must be set before the post, which hands the record over to the worker.
    record->arg = arg;
    record->task = task;
    sem_post(&record->startSem);
    return 0;
}

int MThreadWaitTask(MThreadPool* pool, int threadIndex)
{
    if (pool == nullptr) {
        return 0;
    }
    if (!ValidIndex(pool, threadIndex)) {
        return -1;
    }
    MThreadRecord* record = &pool->records[threadIndex];
    SemWait(&record->endSem);
    record->task = nullptr;
    record->arg = nullptr;
    // The token goes straight back, so waiting twice, or for a thread that never had a task,
    // returns at once, and the next dispatch finds the thread free.
    sem_post(&record->endSem);
    return 0;
}

int MThreadDispatchRange(MThreadPool* pool, int first, int count, MThreadTask task, void* arg)
{
    int result = 0;
    // Counted in 64 bits so that first + count cannot overflow. A failing index does not stop the
    // loop; the first result other than 0 is kept.
    for (long long i = first; i < static_cast<long long>(first) + count && i <= INT_MAX; ++i) {
        const int ret = MThreadDispatch(pool, static_cast<int>(i), task, arg);
        if (result == 0) {
            result = ret;
        }
    }
    return result;
}

int MThreadWaitRange(MThreadPool* pool, int first, int count)
{
    int result = 0;
    for (long long i = first; i < static_cast<long long>(first) + count && i <= INT_MAX; ++i) {
        const int ret = MThreadWaitTask(pool, static_cast<int>(i));
        if (result == 0) {
            result = ret;
        }
    }
    return result;
}

int MThreadRun(MThreadPool* pool, int first, int count, MThreadTask task, void* arg)
{
    const int dispatched = MThreadDispatchRange(pool, first, count, task, arg);
    // Waits even if a dispatch failed, since other threads may still be using arg, which the
    // caller may release on return.
    const int waited = MThreadWaitRange(pool, first, count);
    return dispatched != 0 ? dispatched : waited;
}

void MThreadChangeBindCoreFlag(MThreadPool* pool, unsigned coreSet)
{
    MTHD_LOGD("Entering.");
    if (!ValidPool(pool)) {
        return;
    }
    for (int j = 0; j < pool->threadNum; ++j) {
        MThreadRecord* record = &pool->records[j];
        SemWait(&record->endSem);
        {
            // endSem has its token before the thread starts, so it does not keep out a thread
            // still reading its core set; the mutex does.
            std::lock_guard<std::mutex> lock(g_coreSetMutex);
            record->coreSet = static_cast<int>(coreSet);
        }
        sem_post(&record->endSem);
    }
    MTHD_LOGD("Leaving .");
}

int MThreadBindCore(unsigned coreSet)
{
    return BindCore(CurrentThreadId(), coreSet);
}

void MThreadSetName(const pthread_t* thread, const char* name)
{
    if (name == nullptr) {
        return;
    }
    // A null thread means the caller. Linux refuses names longer than 15 characters, and the
    // result is not checked, so the old name then stays.
    pthread_setname_np(thread != nullptr ? *thread : pthread_self(), name);
}
