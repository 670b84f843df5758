// The patch dispatcher: NetWorkPatch records handed to an NPU thread and a GPU thread through
// semaphore-guarded input queues, finished patches gathered in a done queue, and a hand-back
// queue for results. An engine's `dispatcher` member names the dispatcher that feeds it and its
// `stop` member is set when its thread ends on a failure. Nothing in the library creates one:
// the owner starts the two thread bodies (pthread) and joins them.
//
// Each queue is touched only under its own mutex; the semaphores carry the counts between the
// pushing thread and the engine threads.
//
// Stopping a thread: post its input semaphore without a patch (the empty queue ends it with
// "SUCCESS"). A thread that waits CheckSemStatus's 4 seconds without a patch ends with "FAILED".
#pragma once
#include <semaphore.h>

#include <deque>
#include <mutex>

#include "gpu/network_patch.h"

class PatchDispatcher {
public:
    PatchDispatcher() = default;
    ~PatchDispatcher();
    PatchDispatcher(const PatchDispatcher&) = delete;
    PatchDispatcher& operator=(const PatchDispatcher&) = delete;

    // Empties the queues (the patches stay the caller's) and creates the four semaphores at 0:
    // 0, or -994 when one cannot be made.
    int Initialize();

    sem_t npuSemIn;
    sem_t gpuSemIn;
    sem_t doneSem;      // posted for every patch on the done queue
    sem_t handBackSem;  // posted for every patch on the hand-back queue
    std::mutex npuMutex;
    std::deque<NetWorkPatch*> npuQueue;
    std::mutex gpuMutex;
    std::deque<NetWorkPatch*> gpuQueue;
    std::mutex doneMutex;
    std::deque<NetWorkPatch*> doneQueue;
    std::mutex handBackMutex;
    std::deque<NetWorkPatch*> handBackQueue;

private:
    bool semsReady_ = false;
};

// Exit values of the thread bodies (strings).
constexpr const char* kPatchThreadSuccess = "SUCCESS";
constexpr const char* kPatchThreadFailed = "FAILED";

// An NPU patch (engine type 1) to the NPU queue, any other to the GPU queue.
void PushPatch(PatchDispatcher* dispatcher, NetWorkPatch* patch);
// Hands a result back and waits for one; WaitResult gives null without a dispatcher.
void PushResult(PatchDispatcher* dispatcher, NetWorkPatch* patch);
NetWorkPatch* WaitResult(PatchDispatcher* dispatcher);

// Thread bodies: the argument is an NPUEngine* / NQEEngine* whose dispatcher is set; the result
// is kPatchThreadSuccess or kPatchThreadFailed (stop set). The NPU thread runs the patch's model
// on its input (or its two inputs) and output tensors; the GPU thread first takes the patch's
// sizes and model into the engine. A failed run ends the thread after the patch is done.
void* ThreadForCallingNPU(void* engine);
void* ThreadForCallingGPU(void* engine);

// Takes the semaphore, waiting at most 4 seconds: 0, or -994 on time-out.
int CheckSemStatus(sem_t* sem);
