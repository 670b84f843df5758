/*
 * Runs neural network models on the NPU through a model manager, either one held in a caller's
 * AidrcNNHandle or one owned by an NPUEngine. With an engine, Initilize reads the model file into
 * memory and loads it into the manager, CreateTensorBuffer makes tensors on that manager, and
 * RunModel runs the model by the stored module name. RunModelOnNPU strings these steps together
 * for one input and one output, copying data in and out. The engine's destructor leaves the
 * manager alive, so whoever had it made must release it, after the tensors. Failures come back as
 * negative codes: -995 for bad arguments, -991 for most engine failures.
 */
#include "gpu/npu_engine.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/device_root.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"

namespace {

// Passed as the timeout of both NNModelRun calls.
constexpr int kRunTimeoutMs = 1000;
// Matches the unsigned short elements that RunModelOnNPU takes and returns.
constexpr size_t kElementBytes = 2;

// Lets a unique_ptr close the file on each return path; unique_ptr skips the deleter for null, so
// a failed fopen does not reach fclose.
struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};

// Unloads and destroys the manager an engine made for one run.
void ReleaseEngineManager(NPUEngine* engine)
{
    // Initilize can fail before it makes a manager, and then there is nothing to release.
    if (engine->modelManager == nullptr) {
        return;
    }
    // The model is unloaded while its manager still exists. A failed unload is logged and the
    // manager is destroyed all the same.
    int ret = NNModelUnload(engine->modelManager);
    if (ret != 0) {
        LOGE("NNModelUnload return %d", ret);
    }
    ret = NNModelManagerDestroy(engine->modelManager);
    if (ret != 0) {
        LOGE("NNModelManagerDestroy return %d", ret);
    }
    // Clearing the pointer makes a second call do nothing.
    engine->modelManager = nullptr;
}

void DestroyTensor(NNTensorBuffer* tensor)
{
    // Null is accepted because RunModelOnNPU cleans up both tensors even when one of them could
    // not be made.
    if (tensor != nullptr) {
        NNTensorBufferDestroy(tensor);
    }
}

}  // namespace

// ---- the AI-DRC handle ----

int RunAidrcModelOnChipSDK(AidrcNNHandle* handle)
{
    LOGI("Enter func %s", __FUNCTION__);
    if (handle == nullptr) {
        LOGE("aidrcNNHandle is nullptr");
        return -995;
    }
    if (handle->srcTensorBuf == nullptr || handle->dstTensorBuf == nullptr) {
        LOGE("srcTensorBuf1:%p dstTensorBuf:%p", static_cast<void*>(handle->srcTensorBuf),
             static_cast<void*>(handle->dstTensorBuf));
        return -995;
    }
    // The name sits in a fixed array and is passed on as a C string, so a terminator must lie
    // within the array; memchr looks no further than its end.
    if (memchr(handle->modelName, '\0', sizeof(handle->modelName)) == nullptr) {
        LOGE("model name of the handle is not terminated");
        return -995;
    }
    // The section has to be closed on either outcome: TimedSectionEnd after a good run,
    // TimedSectionCloseTrace after a failed one.
    TimedSection section;
    TimedSectionBegin(&section, "Aidrc_NNModelRun");
    NNTensorBuffer* inputs[] = {handle->srcTensorBuf};
    NNTensorBuffer* outputs[] = {handle->dstTensorBuf};
    int ret = NNModelRun(handle->modelManager, handle->modelName, inputs, 1, outputs, 1, kRunTimeoutMs);
    if (ret != 0) {
        LOGE(" runModel Fail! ret=%d, restart model try once \n", ret);
        TimedSectionCloseTrace(&section);
        return -991;
    }
    TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    return 0;
}

void SingleInFloatModelDestroy(AidrcNNHandle* handle)
{
    LOGI("enter SingleInFloatModelDestroy");
    if (handle == nullptr) {
        LOGW("handle pointer is NULL");
        return;
    }
    // The data pointers go with their tensors: nothing may write through them afterwards.
    if (handle->srcTensorBuf != nullptr) {
        NNTensorBufferDestroy(handle->srcTensorBuf);
        handle->srcTensorBuf = nullptr;
        handle->npuInData1 = nullptr;
    }
    if (handle->dstTensorBuf != nullptr) {
        NNTensorBufferDestroy(handle->dstTensorBuf);
        handle->dstTensorBuf = nullptr;
        handle->npuInData2 = nullptr;
    }
    // This test comes after the tensors so that they are released even when the handle has no
    // manager.
    if (handle->modelManager == nullptr) {
        LOGW("modelManager pointer is NULL");
        return;
    }
    // The unload status is kept and reported after the destroy, so a failed unload does not leave
    // the manager behind.
    int ret = NNModelUnload(handle->modelManager);
    NNModelManagerDestroy(handle->modelManager);
    handle->modelManager = nullptr;
    if (ret < 0) {
        LOGE(" QIRA_ModelManager_unloadModel failed! ret=%d\n", ret);
    }
}

// ---- the engine ----

NPUEngine::NPUEngine() : stop(0), dispatcher(nullptr), modelManager(nullptr), unusedWord(1), managerConfig{}
{
    // Without a registered allocator the callbacks keep the zeros from the initialiser list.
    // CreateManager hands them to each manager this engine makes.
    const qra_algo_mem_allocator_t* record = GetAllocator();
    if (record != nullptr) {
        managerConfig.callbacks = {record->malloc, record->free, record->get_ibuf};
    }
    LOGI("modelManager:%p", static_cast<void*>(modelManager));
}

NPUEngine::~NPUEngine()
{
    // The manager may have been lent through SetModelManagerName, so it is just logged here.
    // RunModelOnNPU releases its own with ReleaseEngineManager.
    LOGI("~NPUEngine modelManager %p   ~NPUEngine not user ,dont Destroy modelManager",
         static_cast<void*>(modelManager));
}

NNModelManager* NPUEngine::CreateManager(int32_t usage, int32_t option)
{
    // Zeroed first, so fields not set below reach the library as 0.
    NNModelManagerConfig config = {};
    config.allocator = managerConfig.callbacks;
    config.usage = usage;
    config.option = option;
    return NNModelManagerCreateWithConfig(&config);
}

int NPUEngine::Initilize(const NetWorkPatch* patch)
{
    LOGI("modelManager:%p", static_cast<void*>(modelManager));
    // All three strings are required because building a std::string from a null pointer is
    // undefined behaviour.
    if (patch == nullptr || patch->modelName == nullptr || patch->modelDir == nullptr ||
        patch->modelSuffix == nullptr) {
        LOGE("patch %p without model name, directory or suffix", static_cast<const void*>(patch));
        return -995;
    }
    // A manager already present is reused, whether it was set by SetModelManagerName or made by an
    // earlier CreateTensorBuffer.
    if (modelManager == nullptr) {
        modelManager = CreateManager(8, 1);
        if (modelManager == nullptr) {
            LOGE("Create manager fail.");
            return -991;
        }
        LOGI("modelManager:%p", static_cast<void*>(modelManager));
    }

    // Runs look the model up by this name, which leaves out the "_small" that the file name may
    // carry.
    moduleName = patch->modelName;
    // No separator is added, so modelDir must end with its own: "models/", "net", smallModel 1 and
    // "bin" give "models/net_small.bin".
    std::string fileName = std::string(patch->modelDir) + patch->modelName + (patch->smallModel ? "_small" : "") +
                           "." + patch->modelSuffix;
    LOGI("NPU modelFileFullName: %s", fileName.c_str());
    LOGI("NPU model moduleName: %s from buffer **", moduleName.c_str());

    std::unique_ptr<FILE, FileCloser> file(fopen(DevicePath(fileName).c_str(), "rb"));
    if (!file) {
        LOGE("fopen failed");
        return -991;
    }
    // Starting at -1 lets one test below catch a failed seek, a failed ftell and an empty file.
    // The rewind is needed because fread would otherwise start at the end.
    long size = -1;
    if (fseek(file.get(), 0, SEEK_END) == 0) {
        size = ftell(file.get());
        rewind(file.get());
    }
    if (size <= 0) {
        const size_t known = size > 0 ? static_cast<size_t>(size) : 0;
        LOGE("fread failed readSize = %zu, size = %zu", static_cast<size_t>(0), known);
        return -991;
    }
    PoolUniquePtr<unsigned char> buffer = MakeUniquePtr<unsigned char>(static_cast<unsigned long>(size));
    if (!buffer) {
        LOGE("malloc failed");
        return -991;
    }
    size_t readSize = fread(buffer.get(), 1, static_cast<size_t>(size), file.get());
    // A short read is refused so that a partly filled buffer does not get loaded as a model.
    if (readSize != static_cast<size_t>(size)) {
        LOGE("fread failed readSize = %zu, size = %zu", readSize, static_cast<size_t>(size));
        return -991;
    }

    NNModelLoadConfig load = {};
    // The record borrows the name from moduleName and the data from buffer; both outlive the load
    // call.
    load.modelName = moduleName.c_str();
    load.modelData = buffer.get();
    load.modelSize = static_cast<uint32_t>(size);
    load.tag = kNNConfigTag;
    load.formatVersion = 1;
    load.option = 2;
    TimedSection section;
    TimedSectionBegin(&section, "NNModelLoadFromBuffer");
    int ret = NNModelLoadFromBuffer(modelManager, &load, 1);
    // A failed load leaves the manager in the engine, so the caller still has to release it.
    if (ret != 0) {
        TimedSectionCloseTrace(&section);
        LOGE("%s LoadFromBuffer Fail! ret=%d, \n", moduleName.c_str(), ret);
        return -991;
    }
    TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    return 0;
}

int NPUEngine::RunModel(NNTensorBuffer* input, NNTensorBuffer* output)
{
    if (input == nullptr || output == nullptr) {
        LOGE("Input null tensor.");
        return -995;
    }
    // A single pair is passed on as arrays of one, so both forms share the same checks and error
    // codes.
    NNTensorBuffer* inputs[] = {input};
    NNTensorBuffer* outputs[] = {output};
    return RunMultiInputModel(inputs, 1, outputs, 1);
}

int NPUEngine::RunMultiInputModel(NNTensorBuffer** inputs, int inputCount, NNTensorBuffer** outputs, int outputCount)
{
    // The test covers the counts, the arrays and the first entry of each; filling further entries
    // is up to the caller.
    if (inputs == nullptr || outputs == nullptr || inputCount < 1 || outputCount < 1 || inputs[0] == nullptr ||
        outputs[0] == nullptr) {
        LOGE("Input null tensor.");
        return -995;
    }
    // The model is chosen by moduleName, so Initilize or SetModelManagerName must have run before
    // this.
    int ret = NNModelRun(modelManager, moduleName.c_str(), inputs, inputCount, outputs, outputCount, kRunTimeoutMs);
    if (ret != 0) {
        LOGE("Kovra::RunModel fail: errcode: %d", ret);
        return -991;
    }
    return 0;
}

NNTensorBuffer* NPUEngine::CreateTensorBuffer(int batch, int channels, int height, int width, int layout, int option)
{
    // No data pointer and no data option: the configuration then carries null data and option24 as
    // 0.
    return CreateTensorBuffer(batch, channels, height, width, layout, option, nullptr, nullptr);
}

NNTensorBuffer* NPUEngine::CreateTensorBuffer(int batch, int channels, int height, int width, int layout, int option,
                                              void* data, const int* dataOption)
{
    // Tensors need a manager, so one is made if none exists yet. Called before Initilize, this
    // decides the manager that Initilize then reuses, made with usage 0 instead of 8.
    if (modelManager == nullptr) {
        LOGW("warning Manager Mem leak");
        modelManager = CreateManager(0, 1);
        if (modelManager == nullptr) {
            LOGE("Create manager fail.");
            return nullptr;
        }
        LOGI("modelManager:%p", static_cast<void*>(modelManager));
    }
    NNTensorBufferConfig config = {};
    config.batch = batch;
    config.channels = channels;
    // The parameters come height before width, so check the order when calling: all of them are
    // ints and a swap compiles silently.
    config.width = width;
    config.height = height;
    config.layout = layout;
    config.option20 = option;
    config.option24 = dataOption != nullptr ? *dataOption : 0;
    config.data = data;
    return NNTensorBufferCreateWithConfig(modelManager, &config);
}

void SetModelManagerName(NPUEngine* engine, NNModelManager* manager, const char* name)
{
    LOGI("enter SetModelManagerName");
    if (engine == nullptr) {
        return;
    }
    // The pointer is stored without taking over its release, so the manager must stay alive while
    // the engine uses it.
    engine->modelManager = manager;
    // A null name becomes an empty one, since assigning null to a std::string is undefined.
    engine->moduleName = name != nullptr ? name : "";
}

void FillNNBufferDescription(NNBufferDescription* description, void* data, uint64_t size)
{
    if (description == nullptr) {
        return;
    }
    // Clearing first leaves the fields not set below at 0. The data is referenced, not copied, so
    // it must outlive the description.
    memset(description, 0, sizeof(*description));
    description->data = data;
    description->size = size;
    description->tag = kNNConfigTag;
    description->version = 1;
    description->option = 4;
}

int RunModelOnNPU(const unsigned short* input, int inWidth, int inHeight, int inChannels, unsigned short* output,
                  int outWidth, int outHeight, int outChannels, const char* modelDir, const char* modelName,
                  const char* modelSuffix)
{
    LOGI("Enter func %s", __FUNCTION__);
    NPUEngine engine;
    // The parentheses zero the whole record, so smallModel is 0 and Initilize opens the file
    // without "_small".
    std::unique_ptr<NetWorkPatch> patch(new (std::nothrow) NetWorkPatch());
    if (!patch) {
        LOGE("malloc for NetWorkPatch fail.");
        return -1000;
    }
    patch->inputWidth = inWidth;
    patch->inputHeight = inHeight;
    patch->inputChannels = inChannels;
    patch->outputWidth = outWidth;
    patch->outputHeight = outHeight;
    patch->outputChannels = outChannels;
    patch->batch = 1;
    patch->engineType = kEngineTypeNpu;
    patch->modelName = modelName;
    patch->modelDir = modelDir;
    patch->modelSuffix = modelSuffix;

    TimedSection section;
    TimedSectionBegin(&section, "model_initilize");
    int status = engine.Initilize(patch.get());
    if (status != 0) {
        TimedSectionCloseTrace(&section);
        LOGE("Initilize NPU for lfnet fail.");
        // Needed even though Initilize failed, because it may have made the manager before the
        // file or the load went wrong.
        ReleaseEngineManager(&engine);
        return status;
    }
    TimedSectionEnd(&section, __FUNCTION__, __LINE__);

    NNTensorBuffer* inTensor = engine.CreateTensorBuffer(1, inChannels, inHeight, inWidth, 0, 0);
    NNTensorBuffer* outTensor = engine.CreateTensorBuffer(1, outChannels, outHeight, outWidth, 0, 0);
    size_t inBytes = 0;
    size_t outBytes = 0;
    // Covers a missing tensor, a size below 1 and a byte count that does not fit. A 640 x 480 x 3
    // input needs 640 * 480 * 3 * 2 = 1843200 bytes.
    if (inTensor == nullptr || outTensor == nullptr ||
        !TensorByteCount(inWidth, inHeight, inChannels, kElementBytes, &inBytes) ||
        !TensorByteCount(outWidth, outHeight, outChannels, kElementBytes, &outBytes)) {
        LOGE("QIRA_TensorBuffer_CreateWithDataType failed");
        status = -991;
    }
    // From here each step runs only while status is 0, so an early failure skips the rest and
    // still reaches the cleanup at the end.
    if (status == 0) {
        void* data = NNTensorBufferGetData(inTensor);
        if (data == nullptr) {
            LOGE("QIRA_TensorBuffer_getRawBuffer failed");
            status = -991;
        } else {
            // Reads inBytes from the caller, so input must hold inWidth x inHeight x inChannels
            // values.
            int ret = memcpy_s(data, inBytes, input, inBytes);
            if (ret != EOK) {
                LOGE("memcpy_s in func %s return error, ret = %d", __FUNCTION__, ret);
                status = -991;
            }
        }
    }
    if (status == 0) {
        status = engine.RunModel(inTensor, outTensor);
        if (status != 0) {
            LOGE("RunModel for lfnet fail.");
        }
    }
    if (status == 0) {
        void* data = NNTensorBufferGetData(outTensor);
        if (data == nullptr) {
            LOGE("QIRA_TensorBuffer_getRawBuffer failed");
            status = -991;
        } else {
            // The caller's output must have room for outWidth x outHeight x outChannels values. A
            // failed copy here gives -989, which sets it apart from the engine failures.
            int ret = memcpy_s(output, outBytes, data, outBytes);
            if (ret != EOK) {
                LOGE("memcpy_s in func %s return error, ret = %d", __FUNCTION__, ret);
                status = -989;
            }
        }
    }
    // The tensors were created on the engine's manager, so they are destroyed before it is.
    DestroyTensor(inTensor);
    DestroyTensor(outTensor);
    ReleaseEngineManager(&engine);
    return status;
}
