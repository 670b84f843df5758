/*
 * Shares one NQE model manager and its configuration across the process behind a reference count,
 * loads one model per engine into it, and runs that model on half-precision tensors. Initilize
 * needs the manager first, then gives it an allocator built on the memory pool's callbacks, fills
 * and applies the shared configuration, and loads the model last. RunModelOnGPU builds on an
 * engine set up that way: it sets the sync switch, copies the input into a tensor, runs the model
 * by name and copies the result back. The engine's destructor does not give up a hold on the
 * manager; that takes a ReleaseNQEManager call.
 */
#include "gpu/nqe_engine.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "common/device_root.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"

namespace {

constexpr const char* kCnnKernelFile = "/vendor/etc/camera/libcl/cnn.bin";
constexpr int kModelPathSize = 256;
// Has to agree with kNqePrecisionHalf, which both tensors are made with, because it sets the byte
// counts of the copies in and out.
constexpr size_t kElementBytes = 2;

// Not recursive: CreateNQEManager, ReleaseNQEManager and GetNQEManagerRefCount lock it themselves,
// so it must not be held when they are called.
std::mutex g_nqeManagerMutex;
NQE_Config* g_nqeConfig = nullptr;
NQE_ModelManager* g_nqeModelManager = nullptr;
// Goes up only when a creation or a further hold succeeds. A manager pointer that is set while
// this is 0 is therefore the remains of a failed creation and not usable.
int32_t g_nqeManagerRefCount = 0;

// Work-group hints of the network's layers: shape, local sizes, local sizes with interleave.
struct LayerHint {
    const char* layer;
    int inWidth, inHeight, inChannels;
    int outWidth, outHeight, outChannels;
    int local[3];
    int localInterleave[3];
};
// Rows with the same layer name are told apart by their shapes. For example,
// Conv5x5P2S2D1W1H1C4Half from 128x128x64 to 64x64x128 gets 8x1x8 plain and 4x2x2 with interleave,
// while from 256x256x32 it gets 16x1x4 in both cases.
constexpr LayerHint kLayerHints[] = {
    {"Conv5x5P2S1D1W1H1C4Half", 512, 512, 6, 512, 512, 16, {64, 1, 2}, {64, 1, 2}},
    {"Conv5x5P2S1D1W1H1C1Half", 512, 512, 16, 512, 512, 1, {128, 1, 1}, {128, 1, 1}},
    {"Conv5x5P2S2D1W1H1C4Half", 512, 512, 16, 256, 256, 32, {128, 1, 2}, {128, 1, 2}},
    {"Conv5x5P2S2D1W1H1C4Half", 256, 256, 32, 128, 128, 64, {16, 1, 4}, {16, 1, 4}},
    {"Conv5x5P2S2D1W1H1C4Half", 128, 128, 64, 64, 64, 128, {8, 1, 8}, {4, 2, 2}},
    {"Conv5x5P2S2D1W1H1C4Half", 64, 64, 128, 32, 32, 128, {32, 1, 2}, {4, 4, 2}},
    {"Conv5x5P2S2D1W1H1C4Half", 32, 32, 128, 16, 16, 128, {16, 1, 2}, {16, 1, 2}},
    {"Conv5x5P2S2D1W1H1C4Half", 16, 16, 128, 8, 8, 128, {4, 2, 8}, {4, 2, 8}},
    {"Conv3x3P1S1D1W2H4C4Half", 16, 16, 128, 16, 16, 128, {2, 4, 16}, {2, 4, 16}},
    {"Conv3x3P1S1D1W2H4C4Half", 16, 16, 256, 16, 16, 256, {8, 2, 16}, {8, 2, 16}},
    {"Conv8x8P0S8D1W1H1C1Half", 8, 8, 128, 1, 1, 128, {1, 1, 4}, {1, 1, 4}},
    {"Deconv4x4P1S2D1W4H4C1Half", 16, 16, 256, 32, 32, 128, {4, 4, 1}, {4, 4, 1}},
    {"Deconv4x4P1S2D1W4H4C1Half", 32, 32, 256, 64, 64, 128, {16, 2, 4}, {16, 4, 1}},
    {"Deconv4x4P1S2D1W4H4C1Half", 64, 64, 256, 128, 128, 64, {8, 2, 16}, {8, 1, 2}},
    {"Deconv4x4P1S2D1W4H4C1Half", 128, 128, 128, 256, 256, 32, {16, 2, 16}, {8, 2, 4}},
    {"Deconv4x4P1S2D1W4H4C1Half", 256, 256, 64, 512, 512, 16, {64, 1, 8}, {64, 4, 2}},
};

// Writes into g_nqeConfig, which must exist by then. The caller applies the configuration to the
// manager afterwards with NQE_ModelManager_setConfig.
void AddLayerHints(bool interleaved)
{
    for (const LayerHint& hint : kLayerHints) {
        const int* local = interleaved ? hint.localInterleave : hint.local;
        NQE_Config_addOpenCLProfiling3DInfo(g_nqeConfig, hint.layer, hint.inWidth, hint.inHeight, hint.inChannels,
                                            hint.outWidth, hint.outHeight, hint.outChannels, local[0], local[1],
                                            local[2]);
    }
}

// Destroys the manager and the configuration that exist; the caller holds the mutex.
void DestroyManagerLocked()
{
    // The manager goes before the configuration it was created with. Each pointer is cleared even
    // when its destroy call fails, so no handle is destroyed a second time.
    if (g_nqeModelManager != nullptr) {
        if (!NQE_ModelManager_destroy(g_nqeModelManager)) {
            LOGE("NQE_ModelManager_destroy fail.");
        }
        g_nqeModelManager = nullptr;
    }
    if (g_nqeConfig != nullptr) {
        if (!NQE_Config_destroy(g_nqeConfig)) {
            LOGE("NQE_Config_destroy fail.");
        }
        g_nqeConfig = nullptr;
    }
    g_nqeManagerRefCount = 0;
}

// "<dir>/<name><suffix>" into a 256-byte buffer, then composed under the device root.
int ModelFilePath(const ModelDes& des, const char* suffix, std::string* path)
{
    // With directory "/a", name "m" and suffix ".param" the text is "/a/m.param". The directory
    // should come without a trailing slash, as the format adds one.
    char text[kModelPathSize] = {};
    int length = sprintf_s(text, sizeof(text), "%s/%s%s", des.modelDir, des.modelName, suffix);
    // sprintf_s gives a negative result when the text and its terminator do not fit, so 255
    // characters is the longest path and an overlong one is refused instead of being cut.
    if (length < 0) {
        LOGE("sprintf_s function failed, err = %d\n", length);
        return -989;
    }
    *path = DevicePath(text);
    return 0;
}

void DestroyTensor(NQE_TensorBuffer* tensor)
{
    // Accepts null so that RunModelOnGPU can clean up at a single exit, whichever of its two
    // tensors were made.
    if (tensor != nullptr) {
        NQE_TensorBuffer_destroy(tensor);
    }
}

}  // namespace

// ---- the shared manager ----

NQE_ModelManager* CreateNQEManager()
{
    std::lock_guard<std::mutex> lock(g_nqeManagerMutex);
    // Both conditions matter: after a failed kernel build the manager exists with a count of 0,
    // and it must not be handed out.
    if (g_nqeManagerRefCount > 0 && g_nqeModelManager != nullptr) {
        ++g_nqeManagerRefCount;
        return g_nqeModelManager;
    }
    // What a failed creation left (a manager, or only a configuration) goes first.
    DestroyManagerLocked();

    g_nqeConfig = NQE_Config_create();
    if (g_nqeConfig == nullptr) {
        LOGE("failed to create config.");
        return nullptr;
    }
    // A failure from here on returns with the configuration, and later the manager, still in the
    // globals and the count at 0. The next create or release call clears them.
    if (!NQE_Config_setLogKind(g_nqeConfig, 1)) {
        LOGE("NQE_Config_setLogKind fail");
        return nullptr;
    }
    g_nqeModelManager = NQE_ModelManager_createWithConfig(g_nqeConfig);
    if (g_nqeModelManager == nullptr) {
        LOGE("failed to create manager.");
        return nullptr;
    }
    if (!NQE_ModelManager_buildCLFile(g_nqeModelManager, DevicePath(kCnnKernelFile).c_str())) {
        LOGE("failed to buildCLFile.");
        return nullptr;
    }
    // Counted only once the kernel file is built, so a positive count stands for a complete
    // set-up. DestroyManagerLocked has reset the count, which makes it 1 here.
    ++g_nqeManagerRefCount;
    return g_nqeModelManager;
}

void ReleaseNQEManager()
{
    std::lock_guard<std::mutex> lock(g_nqeManagerMutex);
    if (g_nqeManagerRefCount <= 0) {
        // Nobody holds it: only the leftovers of a failed creation, if any, go.
        DestroyManagerLocked();
        return;
    }
    // With three holders this leaves 2 and returns; the holder that brings it from 1 to 0 goes on
    // to the destruction.
    if (--g_nqeManagerRefCount > 0) {
        return;
    }
    DestroyManagerLocked();
    LOGI("Called ReleaseNQEManager success.");
}

// Finding a held manager adds no holder, while creating one does. A caller that must balance its
// releases should use CreateNQEManager directly.
NQE_ModelManager* GetNQEManager()
{
    {
        std::lock_guard<std::mutex> lock(g_nqeManagerMutex);
        if (g_nqeModelManager != nullptr && g_nqeManagerRefCount > 0) {
            return g_nqeModelManager;
        }
    }
    // The lock has ended with the block above, because CreateNQEManager takes the same mutex. If
    // another thread makes the manager in between, CreateNQEManager finds it and only adds a
    // holder.
    return CreateNQEManager();
}

int GetNQEManagerRefCount()
{
    std::lock_guard<std::mutex> lock(g_nqeManagerMutex);
    return g_nqeManagerRefCount;
}

int SetOpenclSyncStatus(NQEEngine* engine, bool sync)
{
    (void)engine;  // the switch belongs to the shared configuration
    if (!NQE_Config_setOpenCLSyncEnabled(g_nqeConfig, sync)) {
        LOGE("Set sync status fail.");
        return -990;
    }
    // The changed configuration is handed to the manager again to apply it. On -1000 the
    // configuration already carries the new switch although the manager did not accept it.
    if (!NQE_ModelManager_setConfig(g_nqeModelManager, g_nqeConfig)) {
        LOGE("NQE_ModelManager_setConfig fail");
        return -1000;
    }
    LOGI("NQE_Config_setOpenCLSyncEnabled:%d", sync ? 1 : 0);
    return 0;
}

// ---- the engine ----

NQEEngine::NQEEngine()
    : stop(0),
      dispatcher(nullptr),
      allocator(nullptr),
      model(nullptr),
      modelCreateArg(2),
      interleave(false),
      enabled(true),
      mModelDes{},
      ready(true)
{
}

NQEEngine::~NQEEngine()
{
    // The manager is shared by every engine: unloading all of its models would take the other
    // engines' with them. Destroying the model unloads this engine's one alone; the manager's
    // release unloads what is left.
    if (model != nullptr) {
        if (!NQE_Model_destroy(model)) {
            LOGE("NQE_Model_destroy fail.");
        }
        model = nullptr;
    }
    // Runs in the reverse order of Initilize, which makes the allocator first and the model last.
    // Either can be null when Initilize was not called or stopped early.
    if (allocator != nullptr) {
        if (!NQE_Allocator_destroy(allocator)) {
            LOGE("NQE_Allocator_destroy fail.");
        }
        allocator = nullptr;
    }
}

// Call it once per engine, since the allocator and model members are simply assigned. A failure
// returns at once and leaves what was made so far in the members, where the destructor finds it.
int NQEEngine::Initilize(const NetWorkPatch* patch)
{
    if (patch == nullptr || patch->modelName == nullptr || patch->modelDir == nullptr) {
        LOGE("patch %p without model name or directory", static_cast<const void*>(patch));
        return -995;
    }
    mModelDes.inputWidth = patch->inputWidth;
    mModelDes.inputHeight = patch->inputHeight;
    mModelDes.inputChannels = patch->inputChannels;
    mModelDes.outputWidth = patch->outputWidth;
    mModelDes.outputHeight = patch->outputHeight;
    mModelDes.outputChannels = patch->outputChannels;
    mModelDes.batch = patch->batch;
    // Only the pointers are copied. The name string must stay valid as long as the engine runs,
    // because RunModel passes it to the manager on each run.
    mModelDes.modelName = patch->modelName;
    mModelDes.modelDir = patch->modelDir;
    interleave = patch->interleave != 0;
    ready = true;

    // Takes a hold only when nobody has one. An engine that finds the manager held relies on that
    // other holder to keep it alive.
    if (GetNQEManagerRefCount() <= 0 && CreateNQEManager() == nullptr) {
        LOGE("failed to Create NQE manager.");
        return -1000;
    }

    qra_algo_mem_allocator_t* record = GetAllocator();
    if (record == nullptr) {
        LOGE("failed to get allocator");
        return -1000;
    }
    const NQE_PoolCallbacks pool = {record->malloc, record->free, record->get_ibuf};
    allocator = NQE_GPUAllocator_create(&pool);
    if (allocator == nullptr) {
        LOGE("failed to alloc allocator.");
        return -1000;
    }
    // Failing here is only a warning: the set-up goes on with whatever threshold the allocator
    // already has.
    if (!NQE_Allocator_setThreshold(allocator, 0.75f)) {
        LOGW("failed to set allocator threshold.");
    }
    if (!NQE_ModelManager_setAllocator(g_nqeModelManager, allocator)) {
        LOGE("failed to setAllocator.");
        return -1000;
    }

    // The plain hints go in for both modes. With interleave the same 16 layers and shapes are
    // added again with their other local sizes, 32 calls in all.
    AddLayerHints(false);
    if (interleave) {
        AddLayerHints(true);
    }

    LOGI("Nqe NQE_Config_setInterleaveEnabled:%d", interleave ? 1 : 0);
    // Written even when false, because the configuration is shared and may still hold the switch
    // of an engine set up earlier.
    if (!NQE_Config_setInterleaveEnabled(g_nqeConfig, interleave)) {
        LOGE("NQE_Config_setInterleaveEnabled fail");
        return -1000;
    }
    if (!NQE_ModelManager_setConfig(g_nqeModelManager, g_nqeConfig)) {
        LOGE("NQE_ModelManager_setConfig fail");
        return -1000;
    }

    std::string paramPath;
    std::string binPath;
    // The second path is composed only if the first one fitted, and the -989 of either is passed
    // on before a model is created.
    int status = ModelFilePath(mModelDes, ".param", &paramPath);
    if (status == 0) {
        status = ModelFilePath(mModelDes, ".bin", &binPath);
    }
    if (status != 0) {
        return status;
    }

    model = NQE_Model_create(mModelDes.modelName, paramPath.c_str(), binPath.c_str(), 1, 4, 1, modelCreateArg,
                             kNqeModelFormat);
    if (model == nullptr) {
        LOGE("NQE_Model_create failed");
        return -990;
    }
    NQE_Model* models[] = {model};
    if (!NQE_ModelManager_loadModel(g_nqeModelManager, models, 1)) {
        LOGE("ModelManager_loadModel(%s) fail.", mModelDes.modelName);
        return -999;
    }
    return 0;
}

// Picks the model by name from the shared manager, so Initilize must have succeeded and the
// manager must still be held.
int NQEEngine::RunModel(NQE_TensorBuffer* input, NQE_TensorBuffer* output)
{
    NQE_TensorBuffer* inputs[] = {input};
    NQE_TensorBuffer* outputs[] = {output};
    if (!NQE_ModelManager_runModel(g_nqeModelManager, mModelDes.modelName, inputs, 1, outputs, 1)) {
        LOGE("NQE_ModelManager_runModel fail.");
        return -990;
    }
    LOGI("mModelDes.dlnet_output_channel:%d mModelDes.dlnet_output_height:%d mModelDes.dlnet_output_width:%d",
         mModelDes.outputChannels, mModelDes.outputHeight, mModelDes.outputWidth);
    LOGI("dstTensor outw: %d, outh: %d, outc: %d", NQE_TensorBuffer_getWidth(output),
         NQE_TensorBuffer_getHeight(output), NQE_TensorBuffer_getChannel(output));
    LOGI("Exit func %s", __FUNCTION__);
    return 0;
}

// ---- one run ----

int RunModelOnGPU(const std::shared_ptr<NQEEngine>& engine, const unsigned short* input, int inWidth, int inHeight,
                  int inChannels, unsigned short* output, int outWidth, int outHeight, int outChannels, bool sync)
{
    LOGI("Enter func %s", __FUNCTION__);
    if (!engine) {
        LOGE("no engine");
        return -990;
    }
    // The result is not used: a switch that cannot be set has been logged, and the run goes ahead.
    SetOpenclSyncStatus(engine.get(), sync);

    size_t inBytes = 0;
    size_t outBytes = 0;
    NQE_TensorBuffer* inTensor = nullptr;
    NQE_TensorBuffer* outTensor = nullptr;
    // Both byte counts are worked out before a tensor exists; if either fails, both tensors stay
    // null and the check below gives -990. A 512x512x6 input takes 3145728 bytes.
    if (TensorByteCount(inWidth, inHeight, inChannels, kElementBytes, &inBytes) &&
        TensorByteCount(outWidth, outHeight, outChannels, kElementBytes, &outBytes)) {
        inTensor = NQE_TensorBuffer_create(1, inWidth, inHeight, inChannels, kNqePrecisionHalf, kNqeLayoutCust,
                                           engine->allocator);
        // Made without a shape, so that the sizes read after the run are the model's own and can
        // be checked against the caller's.
        outTensor = NQE_TensorBuffer_create(1, 0, 0, 0, kNqePrecisionHalf, kNqeLayoutCust, engine->allocator);
    }
    int status = 0;
    if (inTensor == nullptr || outTensor == nullptr) {
        LOGE("NQE_TensorBuffer_create failed");
        status = -990;
    }

    // Each step from here runs only while status is 0. The first error is the one returned, and
    // the destroy calls at the end are still reached.
    if (status == 0) {
        void* data = NQE_TensorBuffer_getData(inTensor);
        if (data == nullptr) {
            LOGE("NQE_TensorBuffer_getData failed");
            status = -990;
        } else {
            int ret = memcpy_s(data, inBytes, input, inBytes);
            if (ret != EOK) {
                LOGE("memcpy_s in function %s return error, ret = %d", __FUNCTION__, ret);
                status = -989;
            }
        }
    }
    if (status == 0 && engine->RunModel(inTensor, outTensor) != 0) {
        LOGE("RunModel for lfnet fail.");
        status = -990;
    }
    if (status == 0) {
        // The model sized the output: it must be the shape the caller has room for.
        const int width = NQE_TensorBuffer_getWidth(outTensor);
        const int height = NQE_TensorBuffer_getHeight(outTensor);
        const int channels = NQE_TensorBuffer_getChannel(outTensor);
        void* data = NQE_TensorBuffer_getData(outTensor);
        // The match must be exact because outBytes is both the room in output and the number of
        // bytes read from the tensor: a smaller tensor would be read past its end, a larger one
        // cut short.
        if (width != outWidth || height != outHeight || channels != outChannels) {
            LOGE("output tensor %dx%dx%d does not match the output %dx%dx%d", width, height, channels, outWidth,
                 outHeight, outChannels);
            status = -990;
        } else if (data == nullptr) {
            LOGE("NQE_TensorBuffer_getData failed");
            status = -990;
        } else {
            int ret = memcpy_s(output, outBytes, data, outBytes);
            if (ret != EOK) {
                LOGE("memcpy_s in function %s return error, ret = %d", __FUNCTION__, ret);
                status = -989;
            }
        }
    }
    DestroyTensor(inTensor);
    DestroyTensor(outTensor);
    return status;
}

int RoundShiftRight(int value, int shift)
{
    if (shift < 1) {
        return value;
    }
    // Shifting a 32-bit value by 32 or more is undefined in C++, so these shifts are answered
    // before the arithmetic.
    if (shift > 31) {
        return 0;
    }
    // Negating as unsigned keeps the smallest int defined: -2147483648 gives 2147483648, which an
    // int cannot hold.
    const uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    // For 5 and shift 1 this is (5 + 1) >> 1 = 3, and -5 gives -3. The sum cannot wrap, being at
    // most 2^31 + 2^30, and the result is at most 2^30, so it fits an int again.
    const uint32_t rounded = (magnitude + (1u << (shift - 1))) >> shift;
    return value < 0 ? -static_cast<int>(rounded) : static_cast<int>(rounded);
}
