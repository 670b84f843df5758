/*
 * Passes patches from an owner to two engine threads and back. PushPatch picks an input queue by
 * engine type and posts its semaphore; the matching thread, running PatchThread, waits with a time
 * limit, pops the patch, runs it and appends it to the done queue. The hand-back queue is a
 * separate channel that the engine threads never touch, filled by PushResult and drained by
 * WaitResult. Initialize has to succeed before a push or a thread start, since the semaphores
 * exist only after it. The queues hold bare pointers, so a patch must outlive its stay in them.
 */
#include "gpu/patch_dispatcher.h"

#include <cerrno>
#include <sys/time.h>

#include <ctime>
#include <type_traits>

#include "common/log.h"
#include "gpu/npu_engine.h"
#include "gpu/nqe_engine.h"

namespace {

// Limits one wait for a patch, not the life of the thread: every new wait gets the full span
// again.
constexpr long kSemWaitMicros = 4000000;

void* ThreadExit(bool failed)
{
    // A pthread body returns void*, hence the cast; the result points at a constant string, not to
    // be written or freed.
    return const_cast<char*>(failed ? kPatchThreadFailed : kPatchThreadSuccess);
}

int RunPatch(NPUEngine* engine, NetWorkPatch* patch)
{
    // The casts are unchecked: the engine type test in PatchThread is what keeps patches for the
    // other engine out of here.
    auto* input = static_cast<NNTensorBuffer*>(patch->inputTensor);
    auto* output = static_cast<NNTensorBuffer*>(patch->outputTensor);
    if (patch->twoInputs) {
        NNTensorBuffer* inputs[] = {input, static_cast<NNTensorBuffer*>(patch->secondInputTensor)};
        NNTensorBuffer* outputs[] = {output};
        return engine->RunMultiInputModel(inputs, 2, outputs, 1);
    }
    return engine->RunModel(input, output);
}

int RunPatch(NQEEngine* engine, NetWorkPatch* patch)
{
    // RunModel receives only the tensors, so sizes and model reach it through the engine's own
    // description, which must be filled first. Each patch overwrites the same fields, so one
    // engine cannot serve two threads at once.
    ModelDes& des = engine->mModelDes;
    des.inputWidth = patch->inputWidth;
    des.inputHeight = patch->inputHeight;
    des.inputChannels = patch->inputChannels;
    des.outputWidth = patch->outputWidth;
    des.outputHeight = patch->outputHeight;
    des.outputChannels = patch->outputChannels;
    des.batch = patch->batch;
    des.modelName = patch->modelName;
    des.modelDir = patch->modelDir;
    return engine->RunModel(static_cast<NQE_TensorBuffer*>(patch->inputTensor),
                            static_cast<NQE_TensorBuffer*>(patch->outputTensor));
}

// The body of both engine threads; the NPU one takes engine type 1 from its queue, the GPU one
// every other type.
template <typename Engine>
void* PatchThread(Engine* engine, const char* function)
{
    constexpr bool kNpu = std::is_same_v<Engine, NPUEngine>;
    if (engine == nullptr || engine->dispatcher == nullptr) {
        if (kNpu) {
            LOGE("npu thread param pointer is NULL");
        } else {
            LOGE("NQE thread param pointer is NULL");
        }
        return ThreadExit(true);
    }
    // Resolved at compile time, so the NPU engine needs no IsEnabled. A disabled engine ends as a
    // success with stop untouched, and its queued patches stay where they are.
    if constexpr (!kNpu) {
        if (!engine->IsEnabled()) {
            LOGW("NQE is disable.");
            return ThreadExit(false);
        }
    }
    PatchDispatcher* dispatcher = engine->dispatcher;
    sem_t* semIn = kNpu ? &dispatcher->npuSemIn : &dispatcher->gpuSemIn;
    std::mutex& queueMutex = kNpu ? dispatcher->npuMutex : dispatcher->gpuMutex;
    std::deque<NetWorkPatch*>& queue = kNpu ? dispatcher->npuQueue : dispatcher->gpuQueue;
    for (;;) {
        TimedSection idle;
        TimedSectionBegin(&idle, kNpu ? "__NPU_IDLE_TIME" : "__GPU_IDLE_TIME");
        int semRet = CheckSemStatus(semIn);
        if (semRet != 0) {
            TimedSectionEnd(&idle, function, __LINE__);
            if (kNpu) {
                LOGE(" SEM_WAIT overtime, sem_ret = %d", semRet);
            } else {
                LOGE("creating NQE thread overtime:%d", semRet);
            }
            engine->stop = 1;
            // Wakes an owner waiting for a finished patch. No patch goes with this post, so
            // whoever takes doneSem must be ready for an empty done queue.
            sem_post(&dispatcher->doneSem);
            break;
        }
        NetWorkPatch* patch = nullptr;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            // A count without a patch is the stop signal. Patches pushed before it still run:
            // after two patches and one bare post the count is 3, and the third wake-up finds the
            // queue empty.
            if (queue.empty()) {
                TimedSectionEnd(&idle, function, __LINE__);
                LOGI("NPU task stop.");
                break;
            }
            patch = queue.front();
            const bool npuPatch = patch != nullptr && patch->engineType == kEngineTypeNpu;
            if (patch == nullptr || npuPatch != kNpu) {
                // The patch stays at the front, so the count just taken is given back to keep
                // semaphore and queue length in step.
                sem_post(semIn);
                TimedSectionEnd(&idle, function, __LINE__);
                if (kNpu) {
                    LOGE("Input patch type error.%lu", static_cast<unsigned long>(queue.size()));
                } else {
                    LOGE("Input patch type error.Patch num:%lu", static_cast<unsigned long>(queue.size()));
                }
                engine->stop = 1;
                break;
            }
            queue.pop_front();
        }
        TimedSectionEnd(&idle, function, __LINE__);

        TimedSection run;
        TimedSectionBegin(&run, kNpu ? "__NPU_RUN" : "__GPU_RUN");
        const int ret = RunPatch(engine, patch);
        TimedSectionEnd(&run, function, __LINE__);
        {
            // Queued before ret is looked at, so a patch whose run failed still returns to the
            // owner.
            std::lock_guard<std::mutex> lock(dispatcher->doneMutex);
            dispatcher->doneQueue.push_back(patch);
        }
        sem_post(&dispatcher->doneSem);
        if (ret != 0) {
            LOGE("RunModel in func %s return error, ret = %d", function, ret);
            engine->stop = 1;
            break;
        }
    }
    LOGI("Exit %s", function);
    // Reads the engine's flag, which this body sets but never clears; a stop of 1 left from before
    // the start also yields the failure string.
    return ThreadExit(engine->stop == 1);
}

}  // namespace

PatchDispatcher::~PatchDispatcher()
{
    // Destroying a semaphore that was never initialised is undefined, hence the flag. The engine
    // threads must have ended by now.
    if (semsReady_) {
        sem_destroy(&npuSemIn);
        sem_destroy(&gpuSemIn);
        sem_destroy(&doneSem);
        sem_destroy(&handBackSem);
    }
}

int PatchDispatcher::Initialize()
{
    {
        // The locks are taken one after another, never two together, so no lock order arises.
        std::lock_guard<std::mutex> lock(npuMutex);
        npuQueue.clear();
    }
    {
        std::lock_guard<std::mutex> lock(gpuMutex);
        gpuQueue.clear();
    }
    {
        std::lock_guard<std::mutex> lock(doneMutex);
        doneQueue.clear();
    }
    {
        std::lock_guard<std::mutex> lock(handBackMutex);
        handBackQueue.clear();
    }
    if (semsReady_) {  // a second start: the earlier semaphores go first
        sem_destroy(&npuSemIn);
        sem_destroy(&gpuSemIn);
        sem_destroy(&doneSem);
        sem_destroy(&handBackSem);
        // Cleared at once: if a sem_init below fails, the destructor must not destroy these a
        // second time.
        semsReady_ = false;
    }
    if (sem_init(&npuSemIn, 0, 0) != 0) {
        LOGE("sem_init initialization failed");
        return -994;
    }
    if (sem_init(&gpuSemIn, 0, 0) != 0) {
        LOGE("sem_init gpuSemIn failed");
        // With semsReady_ still false the destructor skips them all, so each failure undoes the
        // semaphores made before it.
        sem_destroy(&npuSemIn);
        return -994;
    }
    if (sem_init(&doneSem, 0, 0) != 0) {
        LOGE("sem_init initialization failed");
        sem_destroy(&npuSemIn);
        sem_destroy(&gpuSemIn);
        return -994;
    }
    if (sem_init(&handBackSem, 0, 0) != 0) {
        LOGE("sem_init initialization failed");
        sem_destroy(&npuSemIn);
        sem_destroy(&gpuSemIn);
        sem_destroy(&doneSem);
        return -994;
    }
    semsReady_ = true;
    return 0;
}

void PushPatch(PatchDispatcher* dispatcher, NetWorkPatch* patch)
{
    if (dispatcher == nullptr || patch == nullptr) {
        LOGE("invalid dispatcher %p or patch %p", static_cast<void*>(dispatcher), static_cast<void*>(patch));
        return;
    }
    if (patch->engineType == kEngineTypeNpu) {
        {
            std::lock_guard<std::mutex> lock(dispatcher->npuMutex);
            dispatcher->npuQueue.push_back(patch);
        }
        // Posted only after the push: a thread woken earlier could find the queue empty and take
        // that for the stop signal.
        sem_post(&dispatcher->npuSemIn);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(dispatcher->gpuMutex);
        dispatcher->gpuQueue.push_back(patch);
    }
    sem_post(&dispatcher->gpuSemIn);
}

void PushResult(PatchDispatcher* dispatcher, NetWorkPatch* patch)
{
    if (dispatcher == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(dispatcher->handBackMutex);
        // A null patch is accepted here, unlike in PushPatch, and WaitResult then returns it as
        // null.
        dispatcher->handBackQueue.push_back(patch);
    }
    sem_post(&dispatcher->handBackSem);
}

NetWorkPatch* WaitResult(PatchDispatcher* dispatcher)
{
    if (dispatcher == nullptr) {
        return nullptr;
    }
    // Waits without a time limit and resumes after a signal. Any other failure falls through to
    // the empty check below.
    while (sem_wait(&dispatcher->handBackSem) != 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(dispatcher->handBackMutex);
    if (dispatcher->handBackQueue.empty()) {
        return nullptr;
    }
    NetWorkPatch* patch = dispatcher->handBackQueue.front();
    dispatcher->handBackQueue.pop_front();
    return patch;
}

void* ThreadForCallingNPU(void* engine)
{
    return PatchThread(static_cast<NPUEngine*>(engine), __FUNCTION__);
}

void* ThreadForCallingGPU(void* engine)
{
    return PatchThread(static_cast<NQEEngine*>(engine), __FUNCTION__);
}

int CheckSemStatus(sem_t* sem)
{
    if (sem == nullptr) {
        return -994;
    }
    struct timeval now = {};
    // sem_timedwait takes an absolute wall-clock deadline, not a duration.
    gettimeofday(&now, nullptr);
    long micros = now.tv_usec + kSemWaitMicros;
    struct timespec deadline = {};
    // Carries whole seconds over so that tv_nsec stays below one billion: at 10 s and 700000 us,
    // micros is 4700000, giving 14 s and 700000000 ns.
    deadline.tv_sec = now.tv_sec + micros / 1000000;
    deadline.tv_nsec = (micros % 1000000) * 1000;
    int ret = 0;
    // The deadline is absolute, so retrying after a signal does not lengthen the wait.
    while ((ret = sem_timedwait(sem, &deadline)) != 0 && errno == EINTR) {
    }
    if (ret != 0) {
        int value = 0;
        sem_getvalue(sem, &value);
        LOGE("sem_timedwait error, timeout:%d ms, pthread will return, semvalue = %d\n",
             static_cast<int>(kSemWaitMicros), value);
        return -994;
    }
    return 0;
}
