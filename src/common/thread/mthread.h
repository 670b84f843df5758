// The framework's older thread pool: a fixed number of threads bound to a core set (optionally
// with the FIFO policy), each fed one task at a time through two semaphores, and the counted
// allocation calls it uses. Nothing in the library creates one; the live pool is worker_pool.h.
//
// Lines go to "orvane001_MTHD" with the "[%s.%-4d] " prefix: failures as warnings, the trace and
// state lines at debug priority while debugLog is set. The counted allocations log under
// "orvane001_ALGO".
//
// A thread's end semaphore is both its completion signal and its availability token: a
// dispatcher takes it before handing a task over, the thread gives it back after the task, and a
// waiter takes and returns it. One dispatcher per thread at a time.
#pragma once
#include <pthread.h>
#include <semaphore.h>

// ---- counted allocations ----
// size bytes from the heap, counted; null for a size below 1 or a failed malloc.
void* SafeNewInner(const char* file, const char* function, int line, int size);
// Frees a block of SafeNewInner; nothing for null.
void SafeDelete(void* pointer);
// Live blocks and total bytes ever allocated (never decreased) of the two calls above.
int SafeNewLiveCount();
int SafeNewTotalBytes();

// ---- pool ----
// Core sets: masks of the first eight CPUs.
constexpr unsigned kMThreadCoreAll = 0;    // 0xFF
constexpr unsigned kMThreadCoreLarge = 1;  // 0xF0
constexpr unsigned kMThreadCoreSmall = 2;  // 0x0F
constexpr int kMThreadFifoPriority = -20;  // nice value of the threads of a FIFO pool

struct MThreadConfig {
    unsigned coreSet;        // kMThreadCore*
    unsigned fifo;           // non-zero: FIFO policy and raised priority
    const char* threadName;  // may be null
};

// A task runs as task(arg, threadIndex).
using MThreadTask = int (*)(void* arg, int threadIndex);

struct MThreadRecord {
    pthread_t thread;
    sem_t startSem;  // posted to run the task or to stop the thread
    sem_t endSem;    // held while a task is given or running
    int exitFlag;
    int index;
    void* arg;
    MThreadTask task;
    int priority;  // nice value the thread sets for itself
    int coreSet;   // the core set the thread binds itself to at start
};

struct MThreadPool {
    MThreadRecord* records;
    int threadNum;
};

// Creates threadNum threads. The handle is the result: null means failure. *status (when not
// null) then holds 1, which is not a thread count; on success it holds threadNum. A thread
// number below 1 leaves *status untouched. A null config is taken as {0, 0, null}.
// Threads 4 to 7 take the other cluster (small cores for a large-core pool, else large cores).
MThreadPool* MThreadCreate(int threadNum, const MThreadConfig* config, int* status);
// Stops every thread (after its current task) and frees the pool.
void MThreadDestroy(MThreadPool* pool);

// Without a pool the task runs at once on the calling thread and its result is returned.
// With one, the call waits until the thread is free, hands the task over and returns 0;
// -1 (nothing run) for a thread index outside the pool.
int MThreadDispatch(MThreadPool* pool, int threadIndex, MThreadTask task, void* arg);
// Waits for the thread's task; the thread stays free. 0, or -1 for an index outside the pool.
int MThreadWaitTask(MThreadPool* pool, int threadIndex);
// The same for threads first .. first + count - 1; without a pool the range runs inline, one
// index after the other, and the first non-zero task result is returned.
int MThreadDispatchRange(MThreadPool* pool, int first, int count, MThreadTask task, void* arg);
int MThreadWaitRange(MThreadPool* pool, int first, int count);
// Dispatch and wait of a range.
int MThreadRun(MThreadPool* pool, int first, int count, MThreadTask task, void* arg);

// Stores the core set in every record (each under its end semaphore); running threads keep the
// set they took at start.
void MThreadChangeBindCoreFlag(MThreadPool* pool, unsigned coreSet);
// Binds the calling thread to the core set; the system call's result (-1 for an unknown set).
int MThreadBindCore(unsigned coreSet);
// Names the given thread, or the calling one for null; nothing without a name.
void MThreadSetName(const pthread_t* thread, const char* name);
