// The process-wide worker pool: 16 slots, five workers started per multi_thread_init_opt and
// stopped per multi_thread_deinit_opt. A caller takes an idle worker per piece of work
// (MultiThreadSet), starts it (MultiThreadStart) and waits for it (MultiThreadWait), which
// hands the worker back. Workers pin themselves to the large cores. The pool logs straight to
// the platform log under "QRA_MFIS".
#pragma once
#include <pthread.h>
#include <semaphore.h>

constexpr int kMultiThreadSlotNum = 16;
constexpr int kMultiThreadInitNum = 5;  // workers per start and per stop
constexpr int kThreadNameLen = 16;
// Workers are named this followed by their slot id, until a caller names them.
constexpr const char* kWorkerThreadName = "orvane_mt_";

// A piece of work: called as task(arg, taskIndex) on a worker.
using MultiThreadTaskFunc = void (*)(void* arg, int taskIndex);

struct MultiThreadSlot {
    pthread_t thread;
    int exitFlag;
    sem_t startSem;  // posted to run the task or to stop the worker
    sem_t doneSem;   // posted by the worker after each task
    int id;          // slot index; its address is the worker's start argument
    int taskIndex;
    MultiThreadTaskFunc task;
    void* arg;
    char name[kThreadNameLen];
};

// Starts up to five workers; -1 when fewer than five are live afterwards. A failed start stops
// the workers it started itself, so it leaves the pool as it found it and needs no stop call.
int multi_thread_init_opt();
// Stops up to five idle workers; busy workers are not stopped.
void multi_thread_deinit_opt();
// Number of live workers.
int MultiThreadWorkerCount();

// Takes an idle worker (waits until one is idle) and gives it the task; returns the slot id.
// With a prefix the worker is named "<prefix>_<taskIndex>".
int MultiThreadSet(int taskIndex, MultiThreadTaskFunc task, void* arg, const char* namePrefix);
void MultiThreadStart(int id);
// Waits for the task of the slot and hands the worker back to the idle workers.
void MultiThreadWait(int id);

// CPU affinity types of SetThreadAffinity.
constexpr int kAffinityBigCores = 1;    // CPUs 4.. of the first eight, or all of up to four
constexpr int kAffinityLittleCores = 2; // CPUs 0 to 3
// The CPUs [*first, *end) of an affinity type on a device with cpuCount configured CPUs.
void GetAffinityCpuRange(int cpuCount, int type, int* first, int* end);
// Pins a thread to the CPUs of the type; returns the system call's result.
int SetThreadAffinity(int threadId, int type);

// Static instances of this record live in a few source files; nothing reads them.
class CMultiThreadParam {
public:
    CMultiThreadParam() : threadCount(4), scheduleMode(-4) {}
    virtual ~CMultiThreadParam() = default;
    int threadCount;
    int scheduleMode;
};
