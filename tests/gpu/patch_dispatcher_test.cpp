// The patch dispatcher: routing of patches to the NPU and GPU engine threads, the runs on the
// model stand-ins, the done and hand-back queues, and the rules that stop a thread.
#include <pthread.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "gpu/npu_engine.h"
#include "gpu/nqe_engine.h"
#include "gpu/patch_dispatcher.h"
#include "nn_test_env.h"

namespace {

// The width and height appear again as "4 3" in the model texts below, so they can only be changed
// together. A patch has 12 pixels.
constexpr int kW = 4;
constexpr int kH = 3;
constexpr const char* kGpuDirPhone = "/odm/etc/camera/cnnmodel/KOVRA_V2";  // the GPU engine adds the "/"

// NPU: out = 2 x in channel 1 (floats); two inputs: out = (a, 3 x b).
const char* const kNpuModel = R"(
input  in  f32 4 3 2
output out f32 4 3 1
identity out:0 in:1 scale=2
)";
const char* const kNpuTwoInputModel = R"(
input  a   f32 4 3 1
input  b   f32 4 3 1
output out f32 4 3 2
identity out:0 a:0
identity out:1 b:0 scale=3
)";
// GPU: out = in channel 0 + 1 (half floats).
const char* const kGpuModel = R"(
input  in  f16 4 3 1
output out f16 4 3 1
identity out:0 in:0 offset=1
)";

// Stays at -1 if the semaphore cannot be read, a value that none of the expected counts matches.
int SemValue(sem_t* sem)
{
    int value = -1;
    sem_getvalue(sem, &value);
    return value;
}

// The thread bodies return a status string, which is compared by content. A null result becomes
// "(null)", because a std::string must not be built from null. A thread can be joined only once,
// so each thread gets one call.
std::string ThreadResult(pthread_t thread)
{
    void* result = nullptr;
    EXPECT_EQ(pthread_join(thread, &result), 0);
    return result != nullptr ? static_cast<const char*>(result) : "(null)";
}

// Tensors of one NPU or GPU patch with their data.
struct NpuTensors {
    NNTensorBuffer* input = nullptr;
    NNTensorBuffer* second = nullptr;
    NNTensorBuffer* output = nullptr;
};
struct GpuTensors {
    NQE_TensorBuffer* input = nullptr;
    NQE_TensorBuffer* output = nullptr;
};

class PatchDispatcherTest : public EngineTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first: the NPU engine created below picks up the pool's callbacks
        // in its constructor.
        EngineTest::SetUp();
        ASSERT_EQ(dispatcher_.Initialize(), 0);
        npuEngine_ = std::make_unique<NPUEngine>();  // takes the pool's callbacks now
        npuEngine_->dispatcher = &dispatcher_;
        // The log switches are shared by the whole process, so the old value is kept and put back
        // in TearDown.
        printTime_ = GetLogSwitches()->printTime;
        GetLogSwitches()->printTime = 1;
    }
    void TearDown() override
    {
        // Tensors go before the engines, since they were created through them; the GPU tensors use
        // the allocator of gpu_.
        for (NNTensorBuffer* tensor : npuTensors_) {
            NNTensorBufferDestroy(tensor);
        }
        for (NQE_TensorBuffer* tensor : gpuTensors_) {
            NQE_TensorBuffer_destroy(tensor);
        }
        if (npuEngine_ != nullptr && npuEngine_->GetModelManager() != nullptr) {
            // The model is unloaded before its manager is destroyed, and the pointer is then
            // cleared so that the engine does not go away still pointing at a destroyed manager.
            NNModelUnload(npuEngine_->GetModelManager());
            NNModelManagerDestroy(npuEngine_->GetModelManager());
            npuEngine_->modelManager = nullptr;
        }
        npuEngine_.reset();
        gpu_.reset();
        GetLogSwitches()->printTime = printTime_;
        // Drops the references a test has left, so that the shared manager does not carry over
        // into the next test.
        while (GetNQEManagerRefCount() > 0) {
            ReleaseNQEManager();
        }
        ReleaseNQEManager();
        EngineTest::TearDown();
    }

    // Starts from a zeroed patch, so the tensors are null and the two-input flag is off until a
    // test sets them. Any type other than the NPU gets the one-channel GPU shape, which is enough
    // for the routing test with type 5.
    NetWorkPatch Patch(int engineType, const char* name)
    {
        NetWorkPatch patch = {};
        patch.inputWidth = kW;
        patch.inputHeight = kH;
        patch.inputChannels = engineType == kEngineTypeNpu ? 2 : 1;
        patch.outputWidth = kW;
        patch.outputHeight = kH;
        patch.outputChannels = 1;
        patch.batch = 1;
        patch.engineType = engineType;
        patch.modelName = name;
        patch.modelDir = engineType == kEngineTypeNpu ? kModelDirPhone : kGpuDirPhone;
        patch.modelSuffix = "bin";
        return patch;
    }

    // The file has to exist before Initilize is called, as the patch only carries its directory,
    // name and suffix. A failed ASSERT leaves this helper, not the test.
    void LoadNpu(const char* name, const char* description)
    {
        WriteModel(std::string(name) + ".bin", description);
        NetWorkPatch patch = Patch(kEngineTypeNpu, name);
        ASSERT_EQ(Npu().Initilize(&patch), 0);
    }
    // The GPU engine needs two files with the same base name, the parameter text and the model
    // itself. Call this before GpuTensor, which takes its allocator from the engine created here.
    void LoadGpu(const char* name = "model_gpu")
    {
        WriteFileText(ModelDir() + name + ".param", std::string("nqe-param 1\nmodel ") + name + "\n");
        WriteModel(std::string(name) + ".bin", kGpuModel);
        gpu_ = std::make_unique<NQEEngine>();
        gpu_->dispatcher = &dispatcher_;
        NetWorkPatch patch = Patch(kEngineTypeGpu, name);
        ASSERT_EQ(gpu_->Initilize(&patch), 0);
    }

    // Fills the tensor with first, first + 1 and so on in memory order. Channels are interleaved,
    // so pixel p of a two-channel tensor has its channel 1 at index 2p + 1: pixel 3 holds first +
    // 7 there. TearDown destroys the tensor.
    NNTensorBuffer* NpuTensor(int channels, float first)
    {
        NNTensorBuffer* tensor = Npu().CreateTensorBuffer(1, channels, kH, kW, 0, 0);
        EXPECT_NE(tensor, nullptr);
        npuTensors_.push_back(tensor);
        auto* data = static_cast<float*>(NNTensorBufferGetData(tensor));
        for (int i = 0; i < kW * kH * channels; ++i) {
            data[i] = first + static_cast<float>(i);
        }
        return tensor;
    }
    NQE_TensorBuffer* GpuTensor(float first)
    {
        // Width comes before height here, the other way round than in the NPU call above.
        NQE_TensorBuffer* tensor =
            NQE_TensorBuffer_create(1, kW, kH, 1, kNqePrecisionHalf, kNqeLayoutCust, gpu_->allocator);
        EXPECT_NE(tensor, nullptr);
        gpuTensors_.push_back(tensor);
        auto* data = static_cast<uint16_t*>(NQE_TensorBuffer_getData(tensor));
        for (int i = 0; i < kW * kH; ++i) {
            // Half floats hold whole numbers up to 2048 exactly, so the tests can compare results
            // with equality and need no tolerance.
            data[i] = nnmodel::FloatToHalf(first + static_cast<float>(i));
        }
        return tensor;
    }
    NPUEngine& Npu() { return *npuEngine_; }
    static float* NpuData(NNTensorBuffer* tensor) { return static_cast<float*>(NNTensorBufferGetData(tensor)); }
    static float GpuValue(NQE_TensorBuffer* tensor, int i)
    {
        return nnmodel::HalfToFloat(static_cast<uint16_t*>(NQE_TensorBuffer_getData(tensor))[i]);
    }

    // Waits for n done patches.
    std::vector<NetWorkPatch*> WaitDone(size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            // One post is taken for each patch. A thread that gives up posts the semaphore as
            // well, so callers also check the size of the returned list.
            EXPECT_EQ(CheckSemStatus(&dispatcher_.doneSem), 0) << i;
        }
        // An engine thread may still be adding a patch. The queue is copied under its lock and not
        // emptied, so the result holds everything done so far, oldest first.
        std::lock_guard<std::mutex> lock(dispatcher_.doneMutex);
        return std::vector<NetWorkPatch*>(dispatcher_.doneQueue.begin(), dispatcher_.doneQueue.end());
    }
    // Each thread started here must be joined with ThreadResult before the test ends, because it
    // works on the dispatcher and engine that TearDown takes apart.
    pthread_t Start(void* (*body)(void*), void* engine)
    {
        pthread_t thread;
        EXPECT_EQ(pthread_create(&thread, nullptr, body, engine), 0);
        return thread;
    }

    // Both engines hold a plain pointer to it, so it is declared before them and destroyed after
    // them.
    PatchDispatcher dispatcher_;
    std::unique_ptr<NPUEngine> npuEngine_;
    uint8_t printTime_ = 0;
    std::unique_ptr<NQEEngine> gpu_;
    std::vector<NNTensorBuffer*> npuTensors_;
    std::vector<NQE_TensorBuffer*> gpuTensors_;
};

TEST_F(PatchDispatcherTest, PushRoutesByEngineTypeAndInitializeEmptiesTheQueues)
{
    NetWorkPatch npu = Patch(kEngineTypeNpu, "n");
    NetWorkPatch gpu = Patch(kEngineTypeGpu, "g");
    NetWorkPatch other = Patch(5, "o");  // anything but the NPU type goes to the GPU
    PushPatch(&dispatcher_, &npu);
    PushPatch(&dispatcher_, &gpu);
    PushPatch(&dispatcher_, &other);
    // A null patch and a null dispatcher are ignored: no queue grows and no semaphore is posted,
    // as the counts of 1 and 2 below show.
    PushPatch(&dispatcher_, nullptr);
    PushPatch(nullptr, &npu);
    EXPECT_EQ(dispatcher_.npuQueue, (std::deque<NetWorkPatch*>{&npu}));
    EXPECT_EQ(dispatcher_.gpuQueue, (std::deque<NetWorkPatch*>{&gpu, &other}));
    EXPECT_EQ(SemValue(&dispatcher_.npuSemIn), 1);
    EXPECT_EQ(SemValue(&dispatcher_.gpuSemIn), 2);

    dispatcher_.doneQueue.push_back(&npu);
    // A second call drops whatever is queued and sets all four semaphores back to zero. The
    // patches themselves stay with the caller.
    ASSERT_EQ(dispatcher_.Initialize(), 0);
    EXPECT_TRUE(dispatcher_.npuQueue.empty());
    EXPECT_TRUE(dispatcher_.gpuQueue.empty());
    EXPECT_TRUE(dispatcher_.doneQueue.empty());
    EXPECT_EQ(SemValue(&dispatcher_.npuSemIn), 0);
    EXPECT_EQ(SemValue(&dispatcher_.gpuSemIn), 0);
    EXPECT_EQ(SemValue(&dispatcher_.doneSem), 0);
    EXPECT_EQ(SemValue(&dispatcher_.handBackSem), 0);
}

TEST_F(PatchDispatcherTest, NpuThreadRunsItsPatchesInOrderAndStopsOnAnEmptyQueue)
{
    LoadNpu("model_npu", kNpuModel);
    NetWorkPatch patches[3];
    for (int i = 0; i < 3; ++i) {
        patches[i] = Patch(kEngineTypeNpu, "model_npu");
        // Each patch has its own start value, 0, 10 or 20, so results that were swapped between
        // patches would be noticed.
        patches[i].inputTensor = NpuTensor(2, 10.0f * static_cast<float>(i));
        patches[i].outputTensor = NpuTensor(1, -1.0f);
    }
    pthread_t thread = Start(ThreadForCallingNPU, &Npu());
    for (NetWorkPatch& patch : patches) {
        // The queues hold pointers, so the patches must stay in place until the thread is done
        // with them.
        PushPatch(&dispatcher_, &patch);
    }
    std::vector<NetWorkPatch*> done = WaitDone(3);
    ASSERT_EQ(done.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(done[i], &patches[i]);
        const float* in = NpuData(static_cast<NNTensorBuffer*>(patches[i].inputTensor));
        const float* out = NpuData(static_cast<NNTensorBuffer*>(patches[i].outputTensor));
        for (int p = 0; p < kW * kH; ++p) {
            // For the second patch, pixel 0 has 11 in channel 1, so its output must be 22.
            ASSERT_EQ(out[p], 2.0f * in[p * 2 + 1]) << i << " " << p;
        }
    }
    sem_post(&dispatcher_.npuSemIn);  // no patch: the stop signal
    EXPECT_EQ(ThreadResult(thread), kPatchThreadSuccess);
    // The flag stays 0 after an ordered stop; only a thread that ends on an error or a timeout
    // sets it.
    EXPECT_EQ(Npu().stop, 0);
    EXPECT_TRUE(LogContains("NPU task stop."));
    EXPECT_TRUE(LogContains("Exit ThreadForCallingNPU"));
    EXPECT_EQ(QrnnGetCounters().runCalls, 3);
    // One timing line for each run; SetUp turned the time switch on.
    EXPECT_EQ(LogLines("===__NPU_RUN ").size(), 3u);
}

TEST_F(PatchDispatcherTest, NpuPatchWithTwoInputsRunsTheMultiInputModel)
{
    LoadNpu("model_two", kNpuTwoInputModel);
    NetWorkPatch patch = Patch(kEngineTypeNpu, "model_two");
    // The flag makes the thread hand over both input tensors instead of the first one alone.
    patch.twoInputs = 1;
    patch.inputTensor = NpuTensor(1, 1.0f);
    patch.secondInputTensor = NpuTensor(1, 100.0f);
    patch.outputTensor = NpuTensor(2, 0.0f);
    pthread_t thread = Start(ThreadForCallingNPU, &Npu());
    PushPatch(&dispatcher_, &patch);
    ASSERT_EQ(WaitDone(1).size(), 1u);
    const float* out = NpuData(static_cast<NNTensorBuffer*>(patch.outputTensor));
    for (int p = 0; p < kW * kH; ++p) {
        // The outputs are interleaved: pixel 2 has 1 + 2 = 3 in channel 0 and 3 x 102 = 306 in
        // channel 1, so swapped inputs would fail.
        EXPECT_EQ(out[p * 2], 1.0f + static_cast<float>(p));
        EXPECT_EQ(out[p * 2 + 1], 3.0f * (100.0f + static_cast<float>(p)));
    }
    sem_post(&dispatcher_.npuSemIn);
    EXPECT_EQ(ThreadResult(thread), kPatchThreadSuccess);
}

TEST_F(PatchDispatcherTest, BothThreadsTakeOnlyTheirOwnPatches)
{
    LoadNpu("model_npu", kNpuModel);
    LoadGpu();
    NetWorkPatch npuPatches[2];
    NetWorkPatch gpuPatches[2];
    for (int i = 0; i < 2; ++i) {
        npuPatches[i] = Patch(kEngineTypeNpu, "model_npu");
        npuPatches[i].inputTensor = NpuTensor(2, 0.0f);
        npuPatches[i].outputTensor = NpuTensor(1, -1.0f);
        gpuPatches[i] = Patch(kEngineTypeGpu, "model_gpu");
        gpuPatches[i].inputTensor = GpuTensor(static_cast<float>(i * 20));
        gpuPatches[i].outputTensor = GpuTensor(-1.0f);
    }
    gpuPatches[1].inputWidth = 99;  // the GPU thread hands the patch's sizes to its engine
    pthread_t npuThread = Start(ThreadForCallingNPU, &Npu());
    pthread_t gpuThread = Start(ThreadForCallingGPU, gpu_.get());
    for (int i = 0; i < 2; ++i) {
        // The pushes alternate between the engines, so a thread that took from the wrong queue
        // would get a patch it cannot run.
        PushPatch(&dispatcher_, &gpuPatches[i]);
        PushPatch(&dispatcher_, &npuPatches[i]);
    }
    // Both engines report to the same done queue. The order between them depends on the threads,
    // so only the number is checked.
    std::vector<NetWorkPatch*> done = WaitDone(4);
    ASSERT_EQ(done.size(), 4u);
    for (int i = 0; i < 2; ++i) {
        for (int p = 0; p < kW * kH; ++p) {
            // For pixel 5 of the second patch the GPU gives 20 + 5 + 1 = 26, while the NPU gives 2
            // x 11 = 22.
            ASSERT_EQ(GpuValue(static_cast<NQE_TensorBuffer*>(gpuPatches[i].outputTensor), p),
                      static_cast<float>(i * 20 + p) + 1.0f);
            ASSERT_EQ(NpuData(static_cast<NNTensorBuffer*>(npuPatches[i].outputTensor))[p],
                      2.0f * static_cast<float>(p * 2 + 1));
        }
    }
    // The odd width was set on the last GPU patch, so it is what remains in the engine's
    // description after both runs.
    EXPECT_EQ(gpu_->mModelDes.inputWidth, 99);
    EXPECT_STREQ(gpu_->mModelDes.modelName, "model_gpu");
    EXPECT_EQ(QrnnGetCounters().runCalls, 2);
    EXPECT_EQ(NqeGetCounters().runCalls, 2);
    sem_post(&dispatcher_.npuSemIn);
    sem_post(&dispatcher_.gpuSemIn);
    EXPECT_EQ(ThreadResult(npuThread), kPatchThreadSuccess);
    EXPECT_EQ(ThreadResult(gpuThread), kPatchThreadSuccess);
    EXPECT_TRUE(LogContains("Exit ThreadForCallingGPU"));
}

TEST_F(PatchDispatcherTest, AFailedRunEndsTheThreadAfterThePatchIsDone)
{
    LoadNpu("model_npu", kNpuModel);
    LoadGpu();
    NetWorkPatch npuPatch = Patch(kEngineTypeNpu, "model_npu");
    npuPatch.inputTensor = NpuTensor(2, 0.0f);
    npuPatch.outputTensor = NpuTensor(1, -1.0f);
    NetWorkPatch gpuPatch = Patch(kEngineTypeGpu, "model_gpu");
    gpuPatch.inputTensor = GpuTensor(0.0f);
    gpuPatch.outputTensor = GpuTensor(-1.0f);
    NetWorkPatch later = npuPatch;
    QrnnFaults npuFaults;
    // With 0 the very first run fails, after the model has been loaded normally.
    npuFaults.failRunAfter = 0;
    QrnnSetFaults(&npuFaults);
    NqeFaults gpuFaults;
    gpuFaults.failRunAfter = 0;
    NqeSetFaults(&gpuFaults);

    pthread_t npuThread = Start(ThreadForCallingNPU, &Npu());
    pthread_t gpuThread = Start(ThreadForCallingGPU, gpu_.get());
    PushPatch(&dispatcher_, &npuPatch);
    PushPatch(&dispatcher_, &gpuPatch);
    // No stop signal is posted here: the failed run alone must end the thread, so this join
    // returns without further help.
    EXPECT_EQ(ThreadResult(npuThread), kPatchThreadFailed);
    EXPECT_EQ(ThreadResult(gpuThread), kPatchThreadFailed);
    EXPECT_EQ(Npu().stop, 1);
    EXPECT_EQ(gpu_->stop, 1);
    // A failed patch is still handed to the done queue, otherwise whoever waits for it would be
    // left without an answer.
    EXPECT_EQ(WaitDone(2).size(), 2u);  // both patches reached the done queue
    EXPECT_TRUE(LogContains("RunModel in func ThreadForCallingNPU return error, ret = -991"));
    EXPECT_TRUE(LogContains("RunModel in func ThreadForCallingGPU return error, ret = -990"));
    // Nothing takes patches any more.
    PushPatch(&dispatcher_, &later);
    // The size is 1 and not 2, because the failed patch was taken from the queue before its run.
    EXPECT_EQ(dispatcher_.npuQueue.size(), 1u);
}

TEST_F(PatchDispatcherTest, APatchOfTheOtherEngineStopsTheThreadAndStaysQueued)
{
    // The NPU engine gets no model, as its thread must refuse the patch before any run.
    LoadGpu();
    NetWorkPatch gpuPatch = Patch(kEngineTypeGpu, "model_gpu");
    NetWorkPatch npuPatch = Patch(kEngineTypeNpu, "model_npu");
    // Past PushPatch: each input queue holds the other engine's patch.
    dispatcher_.npuQueue.push_back(&gpuPatch);
    // Written directly, a queue entry needs its own post; PushPatch normally does both.
    sem_post(&dispatcher_.npuSemIn);
    dispatcher_.gpuQueue.push_back(&npuPatch);
    sem_post(&dispatcher_.gpuSemIn);
    pthread_t npuThread = Start(ThreadForCallingNPU, &Npu());
    pthread_t gpuThread = Start(ThreadForCallingGPU, gpu_.get());
    EXPECT_EQ(ThreadResult(npuThread), kPatchThreadFailed);
    EXPECT_EQ(ThreadResult(gpuThread), kPatchThreadFailed);
    EXPECT_TRUE(LogContains("Input patch type error.1"));
    EXPECT_TRUE(LogContains("Input patch type error.Patch num:1"));
    EXPECT_EQ(dispatcher_.npuQueue.size(), 1u);
    EXPECT_EQ(dispatcher_.gpuQueue.size(), 1u);
    EXPECT_EQ(SemValue(&dispatcher_.npuSemIn), 1);  // given back for the patch left queued
    EXPECT_EQ(SemValue(&dispatcher_.gpuSemIn), 1);
    // Nothing was run, so nothing is announced as done, unlike after a failed run or a timeout.
    EXPECT_EQ(SemValue(&dispatcher_.doneSem), 0);
}

TEST_F(PatchDispatcherTest, MissingOrDisabledEnginesEndAtOnce)
{
    // Called directly and not as a thread, since with bad input the body returns before it waits
    // on anything.
    EXPECT_STREQ(static_cast<const char*>(ThreadForCallingNPU(nullptr)), kPatchThreadFailed);
    EXPECT_TRUE(LogContains("npu thread param pointer is NULL"));
    EXPECT_STREQ(static_cast<const char*>(ThreadForCallingGPU(nullptr)), kPatchThreadFailed);
    EXPECT_TRUE(LogContains("NQE thread param pointer is NULL"));
    NPUEngine unattached;  // no dispatcher
    EXPECT_STREQ(static_cast<const char*>(ThreadForCallingNPU(&unattached)), kPatchThreadFailed);

    NQEEngine disabled;
    disabled.dispatcher = &dispatcher_;
    disabled.SetEnabled(false);
    // Being disabled is a normal end, not an error: the body returns success at once, without a
    // queued patch, and logs only a warning.
    EXPECT_STREQ(static_cast<const char*>(ThreadForCallingGPU(&disabled)), kPatchThreadSuccess);
    auto lines = LogLines("NQE is disable.");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].prio, LOG_PRIO_WARN);
}

TEST_F(PatchDispatcherTest, IdleThreadsGiveUpAfterFourSeconds)
{
    LoadGpu();
    const auto start = std::chrono::steady_clock::now();
    // Both threads wait at the same time, so the test takes about four seconds and not eight.
    pthread_t npuThread = Start(ThreadForCallingNPU, &Npu());
    pthread_t gpuThread = Start(ThreadForCallingGPU, gpu_.get());
    EXPECT_EQ(ThreadResult(npuThread), kPatchThreadFailed);
    EXPECT_EQ(ThreadResult(gpuThread), kPatchThreadFailed);
    // The lower limit is a little under four seconds to allow for timer differences. There is no
    // upper limit, so a loaded machine does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3900));
    EXPECT_EQ(Npu().stop, 1);
    EXPECT_EQ(gpu_->stop, 1);
    EXPECT_EQ(SemValue(&dispatcher_.doneSem), 2);  // each posted the done semaphore
    EXPECT_EQ(LogLines("sem_timedwait error, timeout:4000000 ms, pthread will return, semvalue = 0").size(), 2u);
    EXPECT_TRUE(LogContains(" SEM_WAIT overtime, sem_ret = -994"));
    EXPECT_TRUE(LogContains("creating NQE thread overtime:-994"));
}

TEST_F(PatchDispatcherTest, ResultsAreHandedBackInOrder)
{
    NetWorkPatch first = Patch(kEngineTypeNpu, "a");
    NetWorkPatch second = Patch(kEngineTypeGpu, "b");
    std::thread producer([&] {
        // The delay lets the first WaitResult normally start on an empty queue, so its blocking is
        // exercised and not only its reading.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        PushResult(&dispatcher_, &first);
        PushResult(&dispatcher_, &second);
    });
    EXPECT_EQ(WaitResult(&dispatcher_), &first);  // waits for the producer
    EXPECT_EQ(WaitResult(&dispatcher_), &second);
    // The thread refers to the local patches, so it must be joined before they go out of scope.
    producer.join();
    // Without a dispatcher the call returns null at once instead of blocking.
    EXPECT_EQ(WaitResult(nullptr), nullptr);
    PushResult(nullptr, &first);
    // Both posts were used up by the two waits, and the push to a null dispatcher added none.
    EXPECT_EQ(SemValue(&dispatcher_.handBackSem), 0);
}

TEST_F(PatchDispatcherTest, CheckSemStatusTakesAPostedSemaphoreAtOnce)
{
    sem_post(&dispatcher_.doneSem);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CheckSemStatus(&dispatcher_.doneSem), 0);
    // One second is far below the four-second limit, so a pass means that the call did not wait it
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // A successful check uses up the post, so each announcement can be taken only once.
    EXPECT_EQ(SemValue(&dispatcher_.doneSem), 0);
    // The same code that the idle threads log for a timeout, so a caller cannot tell a null
    // semaphore from an expired wait by the value.
    EXPECT_EQ(CheckSemStatus(nullptr), -994);
}

}  // namespace
