// The NPU adapter stand-in: the registry of live managers, models and tensors under one mutex,
// and the runs of nn_model.h models.
#include "qrnn_adapter.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "android/android_platform.h"
#include "nn_model.h"

// Implements a handle-based C API over the nnmodel functions, with managers and tensors handed out
// as raw pointers. The global sets record which pointers are live, and each exported function
// takes g_mutex before touching this shared state. The usual order is manager, models, tensors,
// run: loading parses bytes into models held by the manager, and a run puts the tensors' data
// pointers into model order before the operators execute. A refused request logs its reason and
// returns a status or null. Fault countdowns and call counters sit beside the sets, so they apply
// across all managers.
struct NNModelManager {
    NNAllocatorCallbacks allocator;
    int32_t usage;
    int32_t option;
    std::map<std::string, nnmodel::Model> models;
};

// A tensor carries its shape but no element type, because the type belongs to the model it is
// later bound to. The data pointer is non-null for each registered tensor, which BindSide relies
// on.
struct NNTensorBuffer {
    NNModelManager* manager;  // null once its manager is destroyed
    // A copy rather than a look-up through the manager, so owned data can still be released after
    // the manager has been destroyed.
    NNAllocatorCallbacks allocator;
    std::string name;
    int batch;
    int channels;
    int width;
    int height;
    void* data;
    // True when the data was allocated here; memory supplied by the caller is left alone on
    // destroy.
    bool ownsData;
};

namespace {
constexpr const char* kTag = "QrNNAdapter";
constexpr const char* kAllocTag = "QrNNAdapter";
// Bytes reserved per element, enough for a 32-bit float. A buffer does not know its element type,
// so it is sized for the widest; a half-float tensor needs just half of it.
constexpr size_t kWidestElement = 4;

// Guards all the globals below and the objects they point to. It is not recursive, so the helpers
// in this namespace expect the caller to hold it and must not lock it themselves.
std::mutex g_mutex;
std::set<NNModelManager*> g_managers;
std::set<NNTensorBuffer*> g_tensors;
// Trip changes the countdowns in place, so this is running state and not just configuration.
QrnnFaults g_faults;
int g_loadCalls = 0;
int g_runCalls = 0;
int g_unloadCalls = 0;

#define QRNN_LOGE(...) __android_log_print(6, kTag, __VA_ARGS__)

using nnmodel::Trip;

// Compares the pointer value without dereferencing it, so a handle that was already destroyed can
// be tested. Call it before reading any field of a manager.
bool LiveManager(NNModelManager* manager)
{
    return manager != nullptr && g_managers.count(manager) != 0;
}

bool LiveTensor(NNTensorBuffer* tensor)
{
    return tensor != nullptr && g_tensors.count(tensor) != 0;
}

int LiveModelCount()
{
    int count = 0;
    for (NNModelManager* manager : g_managers) {
        count += static_cast<int>(manager->models.size());
    }
    return count;
}

// Returns zeroed memory on both paths: calloc clears by itself, while a custom allocator's block
// is cleared by hand. Null means failure, and the caller must check for it.
void* AllocateData(const NNAllocatorCallbacks& allocator, size_t bytes)
{
    void* data = nullptr;
    if (allocator.malloc != nullptr) {
        // The callback takes its size as an int, so a larger value would not survive the cast.
        if (bytes > 0x7FFFFFFF) {
            return nullptr;
        }
        data = allocator.malloc(static_cast<int>(bytes), kAllocTag, nullptr);
        if (data != nullptr) {
            memset(data, 0, bytes);
        }
    } else {
        data = calloc(1, bytes);
    }
    return data;
}

void FreeData(const NNAllocatorCallbacks& allocator, void* data)
{
    // Uses the same test as AllocateData, so a block goes back to the allocator family it came
    // from. Changing one without the other would mix custom blocks with the C heap.
    if (allocator.malloc != nullptr) {
        if (allocator.free != nullptr) {
            allocator.free(data, kAllocTag, nullptr);
        }
    } else {
        free(data);
    }
}

// A tensor config's shape against a model tensor; an unnamed config is taken as that tensor.
bool ConfigMatches(const NNTensorBufferConfig& config, const nnmodel::TensorDesc& tensor)
{
    if (config.name != nullptr && tensor.name != config.name) {
        return false;
    }
    return config.batch == 1 && config.channels == tensor.channels && config.width == tensor.width &&
           config.height == tensor.height;
}

// The counterpart of ConfigMatches for a created tensor, where an empty name instead of a null one
// means unnamed.
bool BufferMatches(const NNTensorBuffer& buffer, const nnmodel::TensorDesc& tensor)
{
    if (!buffer.name.empty() && buffer.name != tensor.name) {
        return false;
    }
    return buffer.batch == 1 && buffer.channels == tensor.channels && buffer.width == tensor.width &&
           buffer.height == tensor.height;
}

// Every tensor configuration listed in a load description matches the model's tensor of that
// name (or, unnamed, of that position): kNNSuccess, or the status with the reason.
int ListedTensorsMatch(const NNModelLoadConfig& load, const nnmodel::Model& model, std::string* why)
{
    struct Side {
        const char* what;
        int count;
        const NNTensorBufferConfig* list;
        const std::vector<nnmodel::TensorDesc>* tensors;
    };
    const Side sides[] = {{"input", load.inputCount, load.inputs, &model.inputs},
                          {"output", load.outputCount, load.outputs, &model.outputs}};
    for (const Side& side : sides) {
        // A description may list fewer tensors than the model has, and a count of 0 with a null
        // list passes. The upper bound also keeps the positional index used for unnamed entries
        // inside the model's tensor vector.
        if (side.count < 0 || side.count > static_cast<int>(side.tensors->size()) ||
            (side.count > 0 && side.list == nullptr)) {
            *why = std::string("bad ") + side.what + " list";
            return kNNErrorInvalidArgument;
        }
        for (int i = 0; i < side.count; ++i) {
            const NNTensorBufferConfig& config = side.list[i];
            const nnmodel::TensorDesc* match = nullptr;
            if (config.name != nullptr) {
                for (const nnmodel::TensorDesc& tensor : *side.tensors) {
                    if (tensor.name == config.name) {
                        match = &tensor;
                    }
                }
            } else {
                match = &(*side.tensors)[i];
            }
            if (match == nullptr || !ConfigMatches(config, *match)) {
                *why = std::string(side.what) + " tensor '" + (config.name ? config.name : "(unnamed)") +
                       "' does not match the model";
                return kNNErrorMismatch;
            }
        }
    }
    return kNNSuccess;
}

// Checks one description and parses it into the staged map, leaving the manager untouched. The
// descriptor's tag and version are tested before its other fields are relied on.
int LoadOne(NNModelManager* manager, const NNModelLoadConfig& load, std::map<std::string, nnmodel::Model>* staged)
{
    if (load.tag != kNNConfigTag || load.formatVersion != 1) {
        QRNN_LOGE("load refused: tag 0x%08x version %d", load.tag, load.formatVersion);
        return kNNErrorInvalidArgument;
    }
    if (load.modelName == nullptr || load.modelName[0] == '\0' || load.modelData == nullptr || load.modelSize == 0) {
        QRNN_LOGE("load refused: no model name or data");
        return kNNErrorInvalidArgument;
    }
    std::string name(load.modelName);
    // Looking in both maps refuses a name that is already loaded as well as one repeated within
    // the same call. Replacing a model therefore needs an unload first.
    if (manager->models.count(name) != 0 || staged->count(name) != 0) {
        QRNN_LOGE("load refused: model %s is loaded already", name.c_str());
        return kNNErrorState;
    }
    nnmodel::Model model;
    nnmodel::Status status =
        nnmodel::ParseModel(static_cast<const unsigned char*>(load.modelData), load.modelSize, &model);
    if (status != nnmodel::Status::kOk) {
        QRNN_LOGE("load refused: model %s: %s", name.c_str(), nnmodel::StatusText(status));
        return kNNErrorBadModel;
    }
    std::string why;
    int listed = ListedTensorsMatch(load, model, &why);
    if (listed != kNNSuccess) {
        QRNN_LOGE("load refused: model %s: %s", name.c_str(), why.c_str());
        return listed;
    }
    (*staged)[name] = std::move(model);
    return kNNSuccess;
}

// The data pointers of a run side in model order, or an error.
int BindSide(NNModelManager* manager, const char* what, NNTensorBuffer** buffers, int count,
             const std::vector<nnmodel::TensorDesc>& tensors, std::vector<void*>* data)
{
    // The count must be exact. Together with the duplicate test below, this means that success
    // leaves no slot of the result null.
    if (count != static_cast<int>(tensors.size()) || buffers == nullptr) {
        QRNN_LOGE("run refused: %d %s tensors, the model has %zu", count, what, tensors.size());
        return kNNErrorMismatch;
    }
    data->assign(tensors.size(), nullptr);
    for (int i = 0; i < count; ++i) {
        NNTensorBuffer* buffer = buffers[i];
        // Must come before any field of the buffer is read, since the pointer may be stale.
        if (!LiveTensor(buffer)) {
            QRNN_LOGE("run refused: %s tensor %d is null or unknown", what, i);
            return kNNErrorUnknownHandle;
        }
        // Also refuses tensors whose manager was destroyed, because their manager field is null by
        // then.
        if (buffer->manager != manager) {
            QRNN_LOGE("run refused: %s tensor %d belongs to another manager", what, i);
            return kNNErrorInvalidArgument;
        }
        // Named buffers are bound by name, unnamed ones by position.
        size_t slot = static_cast<size_t>(i);
        if (!buffer->name.empty()) {
            // One past the end marks a name not found; the test below checks for it before using
            // the slot as an index.
            slot = tensors.size();
            for (size_t k = 0; k < tensors.size(); ++k) {
                if (tensors[k].name == buffer->name) {
                    slot = k;
                }
            }
        }
        // A non-null entry means the slot is taken. With model inputs a and b, buffers named b
        // then a fill slots 1 and 0 and are accepted. A buffer named b followed by an unnamed one
        // is refused, because the second falls on position 1, which b already holds.
        if (slot == tensors.size() || (*data)[slot] != nullptr || !BufferMatches(*buffer, tensors[slot])) {
            QRNN_LOGE("run refused: %s tensor %d (%s, %dx%dx%d) does not match the model", what, i,
                      buffer->name.c_str(), buffer->width, buffer->height, buffer->channels);
            return kNNErrorMismatch;
        }
        (*data)[slot] = buffer->data;
    }
    return kNNSuccess;
}

// Tensors are detached, not deleted: their handles stay live, so the owner can still read and must
// still destroy them. Clearing the pointer also stops an old tensor from matching a later manager
// allocated at the same address. The loaded models go with the manager.
void DestroyManagerLocked(NNModelManager* manager)
{
    for (NNTensorBuffer* tensor : g_tensors) {
        if (tensor->manager == manager) {
            tensor->manager = nullptr;
        }
    }
    g_managers.erase(manager);
    delete manager;
}
}  // namespace

QRNN_API NNModelManager* NNModelManagerCreateWithConfig(NNModelManagerConfig* config)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (config == nullptr) {
        QRNN_LOGE("manager refused: null config");
        return nullptr;
    }
    // The countdown is reached after the argument check, so a call refused for a null config does
    // not use it up. The other fault switches are placed the same way.
    if (Trip(&g_faults.failManagerCreateAfter)) {
        QRNN_LOGE("manager refused: injected fault");
        return nullptr;
    }
    NNModelManager* manager = new NNModelManager{config->allocator, config->usage, config->option, {}};
    g_managers.insert(manager);
    // The config is also an output: the caller reads the version back from it.
    config->sdkVersion = kQrnnSdkVersion;
    return manager;
}

QRNN_API int NNModelManagerDestroy(NNModelManager* manager)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!LiveManager(manager)) {
        QRNN_LOGE("destroy refused: unknown manager %p", static_cast<void*>(manager));
        return kNNErrorUnknownHandle;
    }
    DestroyManagerLocked(manager);
    return kNNSuccess;
}

QRNN_API NNTensorBuffer* NNTensorBufferCreateWithConfig(NNModelManager* manager, const NNTensorBufferConfig* config)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!LiveManager(manager) || config == nullptr) {
        QRNN_LOGE("tensor refused: unknown manager %p or null config", static_cast<void*>(manager));
        return nullptr;
    }
    // The dimensions are bounded before they are multiplied. The name length is measured with a
    // limit, so at most 48 bytes are read and 47 characters is the longest name accepted, matching
    // the terminated name field of the model file.
    if (config->batch != 1 || config->channels < 1 || config->channels > nnmodel::kMaxChannels ||
        config->width < 1 || config->width > nnmodel::kMaxDimension || config->height < 1 ||
        config->height > nnmodel::kMaxDimension ||
        (config->name != nullptr && strnlen(config->name, nnmodel::kNameBytes) >= nnmodel::kNameBytes)) {
        QRNN_LOGE("tensor refused: batch %d, %dx%dx%d", config->batch, config->width, config->height,
                  config->channels);
        return nullptr;
    }
    if (Trip(&g_faults.failTensorCreateAfter)) {
        QRNN_LOGE("tensor refused: injected fault");
        return nullptr;
    }
    // The cast comes first so that the product is formed in size_t and not in int. One channel at
    // 16384 x 16384 gives exactly 2^30 bytes and is accepted; two channels exceed the limit.
    const size_t bytes = static_cast<size_t>(config->width) * config->height * config->channels * kWidestElement;
    if (bytes > nnmodel::kMaxTensorBytes) {
        QRNN_LOGE("tensor refused: %zu bytes", bytes);
        return nullptr;
    }
    // Caller memory is used in place, without a copy or clearing. It must hold the size computed
    // above and outlive the tensor.
    void* data = config->data;
    if (data == nullptr) {
        data = AllocateData(manager->allocator, bytes);
        if (data == nullptr) {
            QRNN_LOGE("tensor refused: no memory for %zu bytes", bytes);
            return nullptr;
        }
    }
    NNTensorBuffer* tensor = new NNTensorBuffer{manager, manager->allocator, config->name ? config->name : "",
                                                config->batch, config->channels, config->width, config->height,
                                                data, config->data == nullptr};
    g_tensors.insert(tensor);
    return tensor;
}

// The lock covers the look-up, not later use of the pointer. For owned data the pointer is valid
// until the tensor is destroyed.
QRNN_API void* NNTensorBufferGetData(NNTensorBuffer* buffer)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return LiveTensor(buffer) ? buffer->data : nullptr;
}

QRNN_API int NNTensorBufferDestroy(NNTensorBuffer* buffer)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!LiveTensor(buffer)) {
        QRNN_LOGE("tensor destroy refused: unknown tensor %p", static_cast<void*>(buffer));
        return kNNErrorUnknownHandle;
    }
    if (buffer->ownsData) {
        FreeData(buffer->allocator, buffer->data);
    }
    g_tensors.erase(buffer);
    delete buffer;
    return kNNSuccess;
}

QRNN_API int NNModelLoadFromBuffer(NNModelManager* manager, const NNModelLoadConfig* configs, int count)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Counted before any check, so refused calls are included; run and unload count the same way.
    ++g_loadCalls;
    if (!LiveManager(manager) || configs == nullptr || count < 1) {
        QRNN_LOGE("load refused: unknown manager %p or no description", static_cast<void*>(manager));
        // A null manager is reported as a bad argument, a non-null one that is not registered as
        // an unknown handle.
        return manager != nullptr && !LiveManager(manager) ? kNNErrorUnknownHandle : kNNErrorInvalidArgument;
    }
    if (Trip(&g_faults.failLoadAfter)) {
        QRNN_LOGE("load refused: injected fault");
        return kNNErrorInjected;
    }
    // Makes the call all or nothing. If the third of three descriptions fails, the two already
    // parsed are dropped with this map and the manager keeps what it had.
    std::map<std::string, nnmodel::Model> staged;
    for (int i = 0; i < count; ++i) {
        int status = LoadOne(manager, configs[i], &staged);
        if (status != kNNSuccess) {
            return status;
        }
    }
    for (auto& entry : staged) {
        // LoadOne has refused names already present, so this adds entries and overwrites none.
        manager->models[entry.first] = std::move(entry.second);
    }
    return kNNSuccess;
}

QRNN_API int NNModelUnload(NNModelManager* manager)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_unloadCalls;
    if (!LiveManager(manager)) {
        QRNN_LOGE("unload refused: unknown manager %p", static_cast<void*>(manager));
        return kNNErrorUnknownHandle;
    }
    if (Trip(&g_faults.failUnloadAfter)) {
        QRNN_LOGE("unload refused: injected fault");
        return kNNErrorInjected;
    }
    // Drops all of this manager's models at once; the manager and its tensors stay usable. A run
    // then returns kNNErrorState until a model is loaded again.
    manager->models.clear();
    return kNNSuccess;
}

QRNN_API int NNModelRun(NNModelManager* manager, const char* modelName, NNTensorBuffer** inputs, int inputCount,
                        NNTensorBuffer** outputs, int outputCount, int timeoutMs)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_runCalls;
    if (!LiveManager(manager) || modelName == nullptr || timeoutMs < 1) {
        QRNN_LOGE("run refused: unknown manager %p, no model name or time-out %d", static_cast<void*>(manager),
                  timeoutMs);
        return manager != nullptr && !LiveManager(manager) ? kNNErrorUnknownHandle : kNNErrorInvalidArgument;
    }
    auto found = manager->models.find(modelName);
    if (found == manager->models.end()) {
        QRNN_LOGE("run refused: no model %s loaded", modelName);
        return kNNErrorState;
    }
    // The reference stays valid because the mutex is held until the run ends, which keeps unload
    // and destroy out. It also means that runs execute one at a time, even on different managers.
    const nnmodel::Model& model = found->second;
    std::vector<void*> in;
    std::vector<void*> out;
    int status = BindSide(manager, "input", inputs, inputCount, model.inputs, &in);
    if (status == kNNSuccess) {
        status = BindSide(manager, "output", outputs, outputCount, model.outputs, &out);
    }
    if (status != kNNSuccess) {
        return status;
    }
    // Comparing data pointers instead of handles also catches two tensors created over the same
    // caller pointer.
    for (void* data : out) {  // outputs are cleared first: they must not be inputs too
        for (void* source : in) {
            if (data == source) {
                QRNN_LOGE("run refused: a tensor is both input and output of %s", modelName);
                return kNNErrorInvalidArgument;
            }
        }
    }
    // Tripped before the operators start, so an injected failure leaves the output data as it was.
    if (Trip(&g_faults.failRunAfter)) {
        QRNN_LOGE("run of %s failed: injected fault", modelName);
        return kNNErrorInjected;
    }
    nnmodel::RunModelWithFaults(model, in.data(), out.data(), g_faults.nanOutput);
    return kNNSuccess;
}

QRNN_API void QrnnSetFaults(const QrnnFaults* faults)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Replaces the whole set, so countdowns in progress are lost; null restores the defaults.
    g_faults = faults != nullptr ? *faults : QrnnFaults();
}

QRNN_API QrnnCounters QrnnGetCounters()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // The first three values are computed from what is live now, and the tensor count includes
    // those whose manager is gone. The last three accumulate until they are reset.
    return QrnnCounters{static_cast<int>(g_managers.size()), LiveModelCount(), static_cast<int>(g_tensors.size()),
                        g_loadCalls, g_runCalls, g_unloadCalls};
}

// Clears just the call counts; live objects and fault countdowns are unaffected.
QRNN_API void QrnnResetCallCounts()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_loadCalls = 0;
    g_runCalls = 0;
    g_unloadCalls = 0;
}
