/*
 * Hands work to a fixed table of slots, each of which can own one thread. A slot id sits in
 * freeStack when it has no thread, in idleStack when its worker waits for work, and in neither
 * while a caller holds it. MultiThreadSet takes an id off idleStack, MultiThreadStart wakes the
 * worker through startSem, and MultiThreadWait blocks on doneSem and pushes the id back, so
 * callers use them in that order. Starting and stopping workers is serialised by initMutex, and
 * slotMutex guards the stacks.
 */
#include "common/thread/worker_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "android/android_platform.h"
#include "common/log.h"
#include "common/securec.h"

namespace {

struct SlotIdStack {
    int ids[kMultiThreadSlotNum];
    int top;  // -1 when empty
};

struct ThreadStatus {
    int threadNum;
    int initialized;
    pthread_mutex_t initMutex;  // start and stop of the pool; taken before slotMutex
    pthread_mutex_t slotMutex;  // the id stacks and the task fields of the slots
    pthread_cond_t idleCond;    // signalled when a worker becomes idle
    SlotIdStack freeStack;      // slots without a thread
    SlotIdStack idleStack;      // started workers waiting for a task
};

MultiThreadSlot g_multiThreadSlots[kMultiThreadSlotNum];
ThreadStatus g_sThreadStatus = {0, 0, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                PTHREAD_COND_INITIALIZER, {{0}, -1}, {{0}, -1}};

// No bounds check is needed: an id is in at most one stack at a time, so kMultiThreadSlotNum
// entries suffice. Callers hold slotMutex.
void Push(SlotIdStack* stack, int id)
{
    stack->ids[++stack->top] = id;
}

// The caller must have seen top >= 0 under the same hold of slotMutex; on an empty stack this
// would read ids[-1].
int Pop(SlotIdStack* stack)
{
    return stack->ids[stack->top--];
}

bool IsValidSlot(int id)
{
    return id >= 0 && id < kMultiThreadSlotNum;
}

void SemWait(sem_t* sem)
{
    // A signal handler can interrupt sem_wait before the count was taken. Without the retry a
    // worker would run, or a waiter return, without a matching post.
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
}

int ApplyAffinity(int threadId, int type)
{
    int first = 0;
    int end = 0;
    GetAffinityCpuRange(static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)), type, &first, &end);
    cpu_set_t mask;  // 128 bytes
    CPU_ZERO(&mask);
    for (int cpu = first; cpu < end; ++cpu) {
        CPU_SET(cpu, &mask);
    }
    return static_cast<int>(syscall(SYS_sched_setaffinity, threadId, sizeof(mask), &mask));
}

int CurrentThreadId()
{
    return static_cast<int>(syscall(SYS_gettid));
}

void* MultiThreadProc(void* start)
{
    const int* id = static_cast<const int*>(start);
    MultiThreadSlot* slot = &g_multiThreadSlots[*id];
    (void)ApplyAffinity(CurrentThreadId(), kAffinityBigCores);
    // Each post of startSem gives one pass. exitFlag is looked at before the task, so a stop
    // request runs nothing and posts no doneSem.
    for (;;) {
        SemWait(&slot->startSem);
        if (slot->exitFlag) {
            break;
        }
        if (slot->task != nullptr) {
            slot->task(slot->arg, slot->taskIndex);
        }
        // Posted even when the task is null, so that a MultiThreadWait on this slot still returns.
        sem_post(&slot->doneSem);
    }
    return nullptr;
}

// Under slotMutex. Returns the id of the new worker, or -1.
int CreateOneThreadLocked()
{
    if (g_sThreadStatus.freeStack.top < 0) {
        return -1;
    }
    // The id is only peeked at here and popped once the thread exists, so the failure returns
    // leave the free stack as it was.
    int id = g_sThreadStatus.freeStack.ids[g_sThreadStatus.freeStack.top];
    MultiThreadSlot* slot = &g_multiThreadSlots[id];
    sem_init(&slot->startSem, 0, 0);
    sem_init(&slot->doneSem, 0, 0);
    int err = memset_s(slot->name, sizeof(slot->name), 0, sizeof(slot->name));
    if (err != EOK) {
        __android_log_print(LOG_PRIO_ERROR, kMfisTag, "Function:%s, memset_s failed, err = %d\n", "createOneThread",
                            err);
        sem_destroy(&slot->startSem);
        sem_destroy(&slot->doneSem);
        return -1;
    }
    slot->exitFlag = 0;
    slot->taskIndex = 0;
    slot->task = nullptr;
    slot->arg = nullptr;
    slot->id = id;
    // The start argument points into the global slot table, so it stays valid after this function
    // returns. The semaphores and fields are set first because the new thread may use them at
    // once.
    if (pthread_create(&slot->thread, nullptr, MultiThreadProc, &slot->id) != 0) {
        sem_destroy(&slot->startSem);
        sem_destroy(&slot->doneSem);
        return -1;
    }
    char name[kThreadNameLen];
    snprintf(name, sizeof(name), "%s%d", kWorkerThreadName, id);
    pthread_setname_np(slot->thread, name);
    Pop(&g_sThreadStatus.freeStack);
    Push(&g_sThreadStatus.idleStack, id);
    g_sThreadStatus.threadNum += 1;
    // Wakes a MultiThreadSet that is already waiting for an idle worker.
    pthread_cond_signal(&g_sThreadStatus.idleCond);
    return id;
}

// Under initMutex. True when an idle worker was stopped.
bool DestroyOneThread()
{
    pthread_mutex_lock(&g_sThreadStatus.slotMutex);
    if (g_sThreadStatus.idleStack.top < 0) {
        pthread_mutex_unlock(&g_sThreadStatus.slotMutex);
        return false;
    }
    // Only an idle worker is taken: it is blocked on startSem with no task pending, so the join
    // below is short although slotMutex is held.
    int id = Pop(&g_sThreadStatus.idleStack);
    MultiThreadSlot* slot = &g_multiThreadSlots[id];
    slot->task = nullptr;
    slot->arg = nullptr;
    slot->exitFlag = 1;
    sem_post(&slot->startSem);
    pthread_join(slot->thread, nullptr);  // the stopping worker takes no lock
    // The worker uses startSem until it leaves its loop, so the semaphores may be destroyed only
    // after the join.
    sem_destroy(&slot->startSem);
    sem_destroy(&slot->doneSem);
    int err = memset_s(slot->name, sizeof(slot->name), 0, sizeof(slot->name));
    if (err != EOK) {
        __android_log_print(LOG_PRIO_ERROR, kMfisTag, "Function:%s, memset_s failed, err = %d\n", "destroyOneThread",
                            err);
    }
    Push(&g_sThreadStatus.freeStack, id);
    pthread_mutex_unlock(&g_sThreadStatus.slotMutex);
    g_sThreadStatus.threadNum -= 1;
    return true;
}

}  // namespace

void GetAffinityCpuRange(int cpuCount, int type, int* first, int* end)
{
    // A failed sysconf gives -1, which counts as one CPU here, so the range is [0, 1) and the mask
    // is not empty. Examples for the large cores: 6 CPUs give [4, 6), 12 give [4, 8), and 4 give
    // [0, 4).
    int n = std::max(cpuCount, 1);
    int upTo8 = std::min(8, n);
    *first = 0;
    if (type == kAffinityLittleCores) {
        *end = std::min(4, n);
    } else if (type == kAffinityBigCores && upTo8 > 4) {
        *first = 4;
        *end = upTo8;
    } else {
        *end = upTo8;
    }
}

int SetThreadAffinity(int threadId, int type)
{
    return ApplyAffinity(threadId, type);
}

int multi_thread_init_opt()
{
    pthread_mutex_lock(&g_sThreadStatus.initMutex);
    // The stacks are filled only once per process. Refilling them on a later start would list the
    // slots of live workers as free.
    if (!g_sThreadStatus.initialized) {
        pthread_mutex_lock(&g_sThreadStatus.slotMutex);
        for (int i = 0; i < kMultiThreadSlotNum; ++i) {
            g_sThreadStatus.freeStack.ids[i] = i;
        }
        // The highest id is on top, so the first start uses slots 15 down to 11.
        g_sThreadStatus.freeStack.top = kMultiThreadSlotNum - 1;
        g_sThreadStatus.idleStack.top = -1;
        pthread_mutex_unlock(&g_sThreadStatus.slotMutex);
        g_sThreadStatus.initialized = 1;
    }
    int created = 0;
    for (int i = 0; i < kMultiThreadInitNum; ++i) {
        pthread_mutex_lock(&g_sThreadStatus.slotMutex);
        if (CreateOneThreadLocked() >= 0) {
            ++created;
        }
        pthread_mutex_unlock(&g_sThreadStatus.slotMutex);
    }
    int ret = 0;
    // The test is on all live workers, not on those added now. With 15 live, a further start adds
    // one, finds no free slot for the other four, and still returns 0.
    if (g_sThreadStatus.threadNum < kMultiThreadInitNum) {
        // Nobody will stop the workers of a failed start: stop them here.
        for (int i = 0; i < created; ++i) {
            DestroyOneThread();
        }
        ret = -1;
    }
    pthread_mutex_unlock(&g_sThreadStatus.initMutex);
    return ret;
}

void multi_thread_deinit_opt()
{
    pthread_mutex_lock(&g_sThreadStatus.initMutex);
    for (int i = 0; i < kMultiThreadInitNum; ++i) {
        DestroyOneThread();
    }
    __android_log_print(LOG_PRIO_INFO, kMfisTag, " g_sThreadStatus.threadNum = %d", g_sThreadStatus.threadNum);
    pthread_mutex_unlock(&g_sThreadStatus.initMutex);
}

int MultiThreadWorkerCount()
{
    pthread_mutex_lock(&g_sThreadStatus.initMutex);
    int count = g_sThreadStatus.threadNum;
    pthread_mutex_unlock(&g_sThreadStatus.initMutex);
    return count;
}

int MultiThreadSet(int taskIndex, MultiThreadTaskFunc task, void* arg, const char* namePrefix)
{
    pthread_mutex_lock(&g_sThreadStatus.slotMutex);
    // The loop rechecks the stack because a wakeup may be spurious or another caller may have
    // taken the worker first. If no worker has been started, the call blocks until one is.
    while (g_sThreadStatus.idleStack.top < 0) {
        pthread_cond_wait(&g_sThreadStatus.idleCond, &g_sThreadStatus.slotMutex);
    }
    int id = Pop(&g_sThreadStatus.idleStack);
    MultiThreadSlot* slot = &g_multiThreadSlots[id];
    // The popped worker sleeps on startSem until MultiThreadStart, so these fields can be written
    // without racing against it; the semaphore post then makes them visible to it.
    slot->task = task;
    slot->arg = arg;
    slot->taskIndex = taskIndex;
    if (namePrefix != nullptr) {
        char prefix[13];
        int err = memset_s(prefix, sizeof(prefix), 0, sizeof(prefix));
        if (err != EOK) {
            __android_log_print(LOG_PRIO_ERROR, kMfisTag, "Function:%s, memset_s failed, err = %d\n", "MultiThreadSet",
                                err);
        }
        (void)strncpy_s(prefix, 12, namePrefix, 12);
        (void)snprintf_s(slot->name, 15, 15, "%s_%d", prefix, taskIndex);
        pthread_setname_np(slot->thread, slot->name);
    }
    pthread_mutex_unlock(&g_sThreadStatus.slotMutex);
    return id;
}

void MultiThreadStart(int id)
{
    if (IsValidSlot(id)) {
        sem_post(&g_multiThreadSlots[id].startSem);
    }
}

void MultiThreadWait(int id)
{
    if (!IsValidSlot(id)) {
        return;
    }
    MultiThreadSlot* slot = &g_multiThreadSlots[id];
    // Waited for without slotMutex, so other callers can take and return workers meanwhile.
    // Without a preceding MultiThreadStart nothing posts doneSem and the call blocks.
    SemWait(&slot->doneSem);
    slot->exitFlag = 0;
    slot->task = nullptr;
    slot->arg = nullptr;
    pthread_mutex_lock(&g_sThreadStatus.slotMutex);
    // Pushed last: once the id is on the idle stack, another MultiThreadSet may take the slot and
    // write its fields, so they must be cleared before this.
    Push(&g_sThreadStatus.idleStack, id);
    pthread_cond_signal(&g_sThreadStatus.idleCond);
    pthread_mutex_unlock(&g_sThreadStatus.slotMutex);
}
