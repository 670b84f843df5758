// The GPU model engine stand-in: the registry of live configurations, managers, allocators,
// models and tensors under one mutex, the file checks of the load and the runs of nn_model.h
// models on half-float tensors.
#include "nqe.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "android/android_platform.h"
#include "nn_model.h"

namespace {
// Copied whole from a config into a manager, so a later setter call on the config does not reach
// the manager until NQE_ModelManager_setConfig.
struct ConfigValues {
    int logKind = 0;
    bool openclSync = false;
    bool interleave = false;
    int profilingInfoCount = 0;
};
}  // namespace

struct NQE_Config {
    ConfigValues values;
};

// Tensors copy the pool at creation, so they can outlive the allocator they were made with.
struct NQE_Allocator {
    NQE_PoolCallbacks pool;
    float threshold;
};

struct NQE_Model {
    std::string name;
    std::string paramPath;
    std::string binPath;
    // Null while not loaded. Otherwise the manager whose models list holds this model; both links
    // must change together.
    NQE_ModelManager* loadedIn;
    // Filled by a successful load and emptied again by an unload.
    nnmodel::Model model;
};

struct NQE_ModelManager {
    ConfigValues config;
    bool kernelsBuilt;
    // Operator kinds from the last kernel file that parsed; a model using any other kind is
    // refused at load.
    std::vector<nnmodel::OpKind> kernels;
    // Not owned. Set back to null when the allocator is destroyed.
    NQE_Allocator* allocator;
    // Not owned: destroying the manager detaches these models but does not delete them.
    std::vector<NQE_Model*> models;
};

struct NQE_TensorBuffer {
    // An own copy, so the memory goes back to the pool it came from.
    NQE_PoolCallbacks pool;
    int width;
    int height;
    int channels;
    void* data;  // null while unsized
};

namespace {
constexpr const char* kTag = "nqE";
constexpr const char* kAllocTag = "nqE";
constexpr size_t kElementBytes = 2;

// Guards the registries, the faults, the counters and the objects behind the handles. It is not
// recursive, so an API function must not call another one that locks it. The pool callbacks also
// run while it is held and must not call back into this API.
std::mutex g_mutex;
// The sets hold the handles that were created and not yet destroyed; the entry points check a
// handle here before using it.
std::set<NQE_Config*> g_configs;
std::set<NQE_ModelManager*> g_managers;
std::set<NQE_Allocator*> g_allocators;
std::set<NQE_Model*> g_models;
std::set<NQE_TensorBuffer*> g_tensors;
NqeFaults g_faults;
// The two call counters include refused calls.
int g_loadCalls = 0;
int g_runCalls = 0;

#define NQE_LOGE(...) __android_log_print(6, kTag, __VA_ARGS__)

using nnmodel::Trip;

// Compares the pointer value without reading through it, so a null or already destroyed handle can
// be tested.
template <typename T>
bool Live(const std::set<T*>& live, const T* handle)
{
    return handle != nullptr && live.count(const_cast<T*>(handle)) != 0;
}

size_t TensorBytes(int width, int height, int channels)
{
    // The cast on the first factor makes the whole product size_t. A 64x32 tensor with 4 channels
    // takes 8192 elements of 2 bytes, 16384 bytes.
    return static_cast<size_t>(width) * height * channels * kElementBytes;
}

// Allocates zeroed memory from the tensor's pool. The fields are written only after the allocation
// succeeds, so a failure leaves the tensor unsized. The caller checks the dimensions first.
bool SizeTensor(NQE_TensorBuffer* tensor, int width, int height, int channels)
{
    const size_t bytes = TensorBytes(width, height, channels);
    // Tested before the size is narrowed to int for the pool callback.
    if (bytes > nnmodel::kMaxTensorBytes) {
        return false;
    }
    void* data = tensor->pool.malloc(static_cast<int>(bytes), kAllocTag, nullptr);
    if (data == nullptr) {
        return false;
    }
    // A pool may hand out memory that was used before.
    memset(data, 0, bytes);
    tensor->data = data;
    tensor->width = width;
    tensor->height = height;
    tensor->channels = channels;
    return true;
}

// ".param": "nqe-param 1", then "model <name>".
bool ParamFileMatches(const std::string& path, const std::string& name)
{
    std::vector<unsigned char> bytes;
    if (!nnmodel::ReadWholeFile(path, &bytes)) {
        NQE_LOGE("load refused: cannot read %s", path.c_str());
        return false;
    }
    std::istringstream text(std::string(bytes.begin(), bytes.end()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) {
        // Accepts files with Windows line ends.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    // Blank lines were skipped above, so a trailing newline does no harm, but a third line with
    // text makes the file invalid.
    if (lines.size() != 2 || lines[0] != "nqe-param 1") {
        NQE_LOGE("load refused: %s is not a parameter file", path.c_str());
        return false;
    }
    // An exact comparison: for the name "a" the line must be "model a", with one space and nothing
    // after it.
    if (lines[1] != "model " + name) {
        NQE_LOGE("load refused: %s names '%s', not model %s", path.c_str(), lines[1].c_str(), name.c_str());
        return false;
    }
    return true;
}

// Runs the file checks from cheap to detailed: parameter file, model parse, tensor types,
// operators. The result goes only to parsed, so the model handle stays as it was when a check
// fails.
bool ReadModel(const NQE_ModelManager& manager, NQE_Model* model, nnmodel::Model* parsed)
{
    if (!ParamFileMatches(model->paramPath, model->name)) {
        return false;
    }
    std::vector<unsigned char> bytes;
    if (!nnmodel::ReadWholeFile(model->binPath, &bytes)) {
        NQE_LOGE("load refused: cannot read %s", model->binPath.c_str());
        return false;
    }
    nnmodel::Status status = nnmodel::ParseModel(bytes.data(), bytes.size(), parsed);
    if (status != nnmodel::Status::kOk) {
        NQE_LOGE("load refused: %s: %s", model->binPath.c_str(), nnmodel::StatusText(status));
        return false;
    }
    for (const std::vector<nnmodel::TensorDesc>* side : {&parsed->inputs, &parsed->outputs}) {
        for (const nnmodel::TensorDesc& tensor : *side) {
            // Tensor buffers are sized at 2 bytes per element, so another element type would not
            // match their memory.
            if (tensor.type != nnmodel::ElementType::kFloat16) {
                NQE_LOGE("load refused: %s: tensor %s is not half float", model->binPath.c_str(),
                         tensor.name.c_str());
                return false;
            }
        }
    }
    for (const nnmodel::Op& op : parsed->ops) {
        // An operator needs its kind in the manager's kernel list, which is why the kernel file is
        // built before loading.
        if (std::find(manager.kernels.begin(), manager.kernels.end(), op.kind) == manager.kernels.end()) {
            NQE_LOGE("load refused: %s: operator %u is not in the built kernel file", model->binPath.c_str(),
                     static_cast<unsigned>(op.kind));
            return false;
        }
    }
    return true;
}

bool SameShape(const NQE_TensorBuffer& tensor, const nnmodel::TensorDesc& desc)
{
    return tensor.width == desc.width && tensor.height == desc.height && tensor.channels == desc.channels;
}

// Clearing the pointer makes a second call do nothing.
void FreeTensorData(NQE_TensorBuffer* tensor)
{
    if (tensor->data != nullptr) {
        tensor->pool.free(tensor->data, kAllocTag, nullptr);
        tensor->data = nullptr;
    }
}

// The caller holds g_mutex. The model handles stay live and can be loaded again, which reads their
// files anew.
void UnloadLocked(NQE_ModelManager* manager)
{
    for (NQE_Model* model : manager->models) {
        model->loadedIn = nullptr;
        model->model = nnmodel::Model();
    }
    manager->models.clear();
}

// Fills only what a config knows; NqeManagerSettings adds the kernel and allocator state.
NqeSettings SettingsOf(const ConfigValues& values)
{
    NqeSettings settings = {};
    settings.valid = true;
    settings.logKind = values.logKind;
    settings.openclSync = values.openclSync;
    settings.interleave = values.interleave;
    settings.profilingInfoCount = values.profilingInfoCount;
    return settings;
}
}  // namespace

// ---- configuration ----

NQE_API NQE_Config* NQE_Config_create()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Tested before the allocation, so an injected failure leaves nothing to release.
    if (Trip(&g_faults.failConfigCreateAfter)) {
        NQE_LOGE("config refused: injected fault");
        return nullptr;
    }
    NQE_Config* config = new NQE_Config();
    g_configs.insert(config);
    return config;
}

NQE_API bool NQE_Config_destroy(NQE_Config* config)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Live(g_configs, config)) {
        NQE_LOGE("config destroy refused: unknown config %p", static_cast<void*>(config));
        return false;
    }
    // Managers hold copies of the values, so they keep working after their config is gone.
    g_configs.erase(config);
    delete config;
    return true;
}

NQE_API bool NQE_Config_setLogKind(NQE_Config* config, int kind)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Live(g_configs, config) || kind < 0 || kind > 3) {
        return false;
    }
    config->values.logKind = kind;
    return true;
}

NQE_API bool NQE_Config_setOpenCLSyncEnabled(NQE_Config* config, bool enabled)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Live(g_configs, config)) {
        return false;
    }
    config->values.openclSync = enabled;
    return true;
}

NQE_API bool NQE_Config_setInterleaveEnabled(NQE_Config* config, bool enabled)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Live(g_configs, config)) {
        return false;
    }
    config->values.interleave = enabled;
    return true;
}

NQE_API bool NQE_Config_addOpenCLProfiling3DInfo(NQE_Config* config, const char* layer, int inWidth, int inHeight,
                                                 int inChannels, int outWidth, int outHeight, int outChannels,
                                                 int local0, int local1, int local2)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Live(g_configs, config) || layer == nullptr || layer[0] == '\0') {
        return false;
    }
    // The nine numbers are only checked to be at least 1 and the entry is counted; the layer name
    // and the sizes are not kept.
    const int values[] = {inWidth, inHeight, inChannels, outWidth, outHeight, outChannels, local0, local1, local2};
    for (int value : values) {
        if (value < 1) {
            return false;
        }
    }
    ++config->values.profilingInfoCount;
    return true;
}

// ---- model manager ----

NQE_API NQE_ModelManager* NQE_ModelManager_createWithConfig(NQE_Config* config)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Live(g_configs, config)) {
        NQE_LOGE("manager refused: unknown config %p", static_cast<void*>(config));
        return nullptr;
    }
    if (Trip(&g_faults.failManagerCreateAfter)) {
        NQE_LOGE("manager refused: injected fault");
        return nullptr;
    }
    // Starts without kernels and without an allocator. Both must be supplied before
    // NQE_ModelManager_loadModel accepts anything.
    NQE_ModelManager* manager = new NQE_ModelManager{config->values, false, {}, nullptr, {}};
    g_managers.insert(manager);
    return manager;
}

NQE_API bool NQE_ModelManager_destroy(NQE_ModelManager* manager)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Live(g_managers, manager)) {
        NQE_LOGE("manager destroy refused: unknown manager %p", static_cast<void*>(manager));
        return false;
    }
    // Comes before the delete, otherwise the models' loadedIn would point at freed memory.
    UnloadLocked(manager);
    g_managers.erase(manager);
    delete manager;
    return true;
}

NQE_API bool NQE_ModelManager_setConfig(NQE_ModelManager* manager, NQE_Config* config)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Live(g_managers, manager) || !Live(g_configs, config)) {
        return false;
    }
    manager->config = config->values;
    return true;
}

NQE_API bool NQE_ModelManager_buildCLFile(NQE_ModelManager* manager, const char* path)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Live(g_managers, manager) || path == nullptr) {
        return false;
    }
    std::vector<unsigned char> bytes;
    if (!nnmodel::ReadWholeFile(path, &bytes)) {
        NQE_LOGE("kernel file %s cannot be read", path);
        return false;
    }
    std::vector<nnmodel::OpKind> kinds;
    // Parsed into a local list, so a refused file leaves the kernels of an earlier build in force.
    nnmodel::Status status = nnmodel::ParseKernelCache(bytes.data(), bytes.size(), &kinds);
    if (status != nnmodel::Status::kOk) {
        NQE_LOGE("kernel file %s refused: %s", path, nnmodel::StatusText(status));
        return false;
    }
    // Replaces the earlier list and does not add to it. Models already loaded are not checked
    // again.
    manager->kernels = kinds;
    manager->kernelsBuilt = true;
    return true;
}

NQE_API bool NQE_ModelManager_setAllocator(NQE_ModelManager* manager, NQE_Allocator* allocator)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Live(g_managers, manager) || !Live(g_allocators, allocator)) {
        return false;
    }
    // Only the pointer is stored, so the allocator stays the caller's to destroy.
    manager->allocator = allocator;
    return true;
}

NQE_API bool NQE_ModelManager_loadModel(NQE_ModelManager* manager, NQE_Model** models, int count)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_loadCalls;
    if (!Live(g_managers, manager) || models == nullptr || count < 1) {
        NQE_LOGE("load refused: unknown manager %p or no models", static_cast<void*>(manager));
        return false;
    }
    if (!manager->kernelsBuilt || manager->allocator == nullptr) {
        NQE_LOGE("load refused: kernel file not built or no allocator");
        return false;
    }
    // Loading is all or nothing: every model is checked and parsed into this list first, and the
    // handles change only after the last one passes.
    std::vector<nnmodel::Model> parsed(count);
    std::set<std::string> names;
    for (NQE_Model* loaded : manager->models) {
        // Names already loaded count as taken, because NQE_ModelManager_runModel finds a model by
        // name alone.
        names.insert(loaded->name);
    }
    for (int i = 0; i < count; ++i) {
        NQE_Model* model = models[i];
        // The liveness test comes first, since the other two read the model. A failed insert
        // catches a name used twice: with "a" loaded, a call for "b" and "b" is refused at index
        // 1. The same handle passed twice is caught this way too, as its loadedIn is still null.
        if (!Live(g_models, model) || model->loadedIn != nullptr || !names.insert(model->name).second) {
            NQE_LOGE("load refused: model %d unknown, loaded already or named twice", i);
            return false;
        }
        if (!ReadModel(*manager, model, &parsed[i])) {
            return false;
        }
    }
    // Placed after the checks and before the changes, so an injected failure leaves the manager as
    // it was.
    if (Trip(&g_faults.failLoadAfter)) {
        NQE_LOGE("load refused: injected fault");
        return false;
    }
    for (int i = 0; i < count; ++i) {
        // From here on nothing is refused, and both links between model and manager are set
        // together.
        models[i]->model = std::move(parsed[i]);
        models[i]->loadedIn = manager;
        manager->models.push_back(models[i]);
    }
    return true;
}

NQE_API bool NQE_ModelManager_unloadModel(NQE_ModelManager* manager)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Live(g_managers, manager)) {
        return false;
    }
    UnloadLocked(manager);
    return true;
}

NQE_API bool NQE_ModelManager_runModel(NQE_ModelManager* manager, const char* modelName, NQE_TensorBuffer** inputs,
                                       int inputCount, NQE_TensorBuffer** outputs, int outputCount)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_runCalls;
    if (!Live(g_managers, manager) || modelName == nullptr) {
        NQE_LOGE("run refused: unknown manager %p or no model name", static_cast<void*>(manager));
        return false;
    }
    const NQE_Model* found = nullptr;
    // Names are unique within a manager, so at most one model matches.
    for (const NQE_Model* model : manager->models) {
        if (model->name == modelName) {
            found = model;
        }
    }
    if (found == nullptr) {
        NQE_LOGE("run refused: no model %s loaded", modelName);
        return false;
    }
    const nnmodel::Model& model = found->model;
    if (inputs == nullptr || outputs == nullptr || inputCount != static_cast<int>(model.inputs.size()) ||
        outputCount != static_cast<int>(model.outputs.size())) {
        NQE_LOGE("run refused: %d inputs and %d outputs for model %s", inputCount, outputCount, modelName);
        return false;
    }
    std::vector<const void*> in;
    for (int i = 0; i < inputCount; ++i) {
        NQE_TensorBuffer* tensor = inputs[i];
        // Inputs must already have memory. The order of the tests keeps an unknown handle from
        // being read.
        if (!Live(g_tensors, tensor) || tensor->data == nullptr || !SameShape(*tensor, model.inputs[i])) {
            NQE_LOGE("run refused: input %d of model %s is unknown, unsized or of another shape", i, modelName);
            return false;
        }
        in.push_back(tensor->data);
    }
    for (int i = 0; i < outputCount; ++i) {
        NQE_TensorBuffer* tensor = outputs[i];
        bool known = Live(g_tensors, tensor);
        // An unsized output passes here and gets its memory below. The search refuses an output
        // that shares memory with an input; a null pointer cannot match, because the inputs all
        // have data.
        if (!known || (tensor->data != nullptr && !SameShape(*tensor, model.outputs[i])) ||
            std::find(in.begin(), in.end(), tensor->data) != in.end()) {
            NQE_LOGE("run refused: output %d of model %s is unknown, an input or of another shape", i, modelName);
            return false;
        }
    }
    // A separate pass, so a bad output is found before memory is taken for any of them. Outputs
    // sized here keep their memory and shape even if the run fails later.
    for (int i = 0; i < outputCount; ++i) {
        const nnmodel::TensorDesc& desc = model.outputs[i];
        if (outputs[i]->data == nullptr && !SizeTensor(outputs[i], desc.width, desc.height, desc.channels)) {
            NQE_LOGE("run refused: no memory for output %d of model %s", i, modelName);
            return false;
        }
    }
    // Comes after the sizing, so an injected failure can leave outputs that were unsized with
    // zeroed data.
    if (Trip(&g_faults.failRunAfter)) {
        NQE_LOGE("run of %s failed: injected fault", modelName);
        return false;
    }
    // Collected only now, because the sizing pass may have set the data pointers.
    std::vector<void*> out;
    for (int i = 0; i < outputCount; ++i) {
        out.push_back(outputs[i]->data);
    }
    // Runs with g_mutex held, so runs follow one another and other API calls wait for the end.
    nnmodel::RunModelWithFaults(model, in.data(), out.data(), g_faults.nanOutput);
    return true;
}

// ---- allocator ----

NQE_API NQE_Allocator* NQE_GPUAllocator_create(const NQE_PoolCallbacks* pool)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (pool == nullptr || pool->malloc == nullptr || pool->free == nullptr) {
        NQE_LOGE("allocator refused: no pool callbacks");
        return nullptr;
    }
    // The callback table is copied, so the caller's struct may go away, but the functions it
    // points to must stay callable as long as tensors use them.
    NQE_Allocator* allocator = new NQE_Allocator{*pool, 1.0f};
    g_allocators.insert(allocator);
    return allocator;
}

NQE_API bool NQE_Allocator_setThreshold(NQE_Allocator* allocator, float threshold)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Written as a negated range so that NaN is refused too.
    if (!Live(g_allocators, allocator) || !(threshold > 0.0f && threshold <= 1.0f)) {
        return false;
    }
    allocator->threshold = threshold;
    return true;
}

NQE_API bool NQE_Allocator_destroy(NQE_Allocator* allocator)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Live(g_allocators, allocator)) {
        NQE_LOGE("allocator destroy refused: unknown allocator %p", static_cast<void*>(allocator));
        return false;
    }
    // Managers that used it fall back to having no allocator, and their next load is refused until
    // another is set. Models already loaded stay loaded, and tensors still free through their own
    // pool copy.
    for (NQE_ModelManager* manager : g_managers) {
        if (manager->allocator == allocator) {
            manager->allocator = nullptr;
        }
    }
    g_allocators.erase(allocator);
    delete allocator;
    return true;
}

// ---- model ----

NQE_API NQE_Model* NQE_Model_create(const char* name, const char* paramPath, const char* binPath, int deviceKind,
                                    int threadCount, int priority, int mode, uint32_t format)
{
    (void)deviceKind;
    (void)threadCount;
    (void)priority;
    (void)mode;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (name == nullptr || name[0] == '\0' || paramPath == nullptr || binPath == nullptr ||
        format != kNqeModelFormat) {
        NQE_LOGE("model refused: missing name or path, or format 0x%08x", format);
        return nullptr;
    }
    // The name and paths are copied. The files are not opened until the load, so a wrong path
    // shows up only there.
    NQE_Model* model = new NQE_Model{name, paramPath, binPath, nullptr, {}};
    g_models.insert(model);
    return model;
}

NQE_API bool NQE_Model_destroy(NQE_Model* model)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Live(g_models, model)) {
        NQE_LOGE("model destroy refused: unknown model %p", static_cast<void*>(model));
        return false;
    }
    if (model->loadedIn != nullptr) {
        // Takes the model out of its manager's list first, or a later run or unload would read
        // freed memory. The manager is still live here, because its own destruction clears
        // loadedIn.
        std::vector<NQE_Model*>& loaded = model->loadedIn->models;
        loaded.erase(std::remove(loaded.begin(), loaded.end(), model), loaded.end());
    }
    g_models.erase(model);
    delete model;
    return true;
}

// ---- tensor buffer ----

NQE_API NQE_TensorBuffer* NQE_TensorBuffer_create(int batch, int width, int height, int channels, int precision,
                                                  uint32_t layout, NQE_Allocator* allocator)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Live(g_allocators, allocator) || batch != 1 || precision != kNqePrecisionHalf || layout != kNqeLayoutCust) {
        NQE_LOGE("tensor refused: allocator %p, batch %d, precision %d, layout 0x%08x", static_cast<void*>(allocator),
                 batch, precision, layout);
        return nullptr;
    }
    // Three zeros ask for a tensor without memory, which a run sizes as an output. A mix such as
    // 0x0x4 is not unsized and fails the range check below.
    const bool unsized = width == 0 && height == 0 && channels == 0;
    if (!unsized && (width < 1 || width > nnmodel::kMaxDimension || height < 1 || height > nnmodel::kMaxDimension ||
                     channels < 1 || channels > nnmodel::kMaxChannels)) {
        NQE_LOGE("tensor refused: %dx%dx%d", width, height, channels);
        return nullptr;
    }
    if (Trip(&g_faults.failTensorCreateAfter)) {
        NQE_LOGE("tensor refused: injected fault");
        return nullptr;
    }
    // The shape stays zero until SizeTensor succeeds.
    NQE_TensorBuffer* tensor = new NQE_TensorBuffer{allocator->pool, 0, 0, 0, nullptr};
    if (!unsized && !SizeTensor(tensor, width, height, channels)) {
        NQE_LOGE("tensor refused: no memory for %dx%dx%d", width, height, channels);
        // Not registered yet and without data, so a plain delete is enough.
        delete tensor;
        return nullptr;
    }
    // Registered last, so the set holds only tensors that were fully created.
    g_tensors.insert(tensor);
    return tensor;
}

NQE_API bool NQE_TensorBuffer_destroy(NQE_TensorBuffer* tensor)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Live(g_tensors, tensor)) {
        NQE_LOGE("tensor destroy refused: unknown tensor %p", static_cast<void*>(tensor));
        return false;
    }
    // Must come before the delete, since the tensor holds both the data pointer and the callback
    // that frees it.
    FreeTensorData(tensor);
    g_tensors.erase(tensor);
    delete tensor;
    return true;
}

NQE_API void* NQE_TensorBuffer_getData(NQE_TensorBuffer* tensor)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Null for an unsized tensor as well as for an unknown one. The pointer is used outside the
    // lock, so the caller must not destroy the tensor meanwhile.
    return Live(g_tensors, tensor) ? tensor->data : nullptr;
}

NQE_API int NQE_TensorBuffer_getWidth(NQE_TensorBuffer* tensor)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Zero means either an unknown handle or a tensor not sized yet; height and channels answer
    // the same way.
    return Live(g_tensors, tensor) ? tensor->width : 0;
}

NQE_API int NQE_TensorBuffer_getHeight(NQE_TensorBuffer* tensor)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return Live(g_tensors, tensor) ? tensor->height : 0;
}

NQE_API int NQE_TensorBuffer_getChannel(NQE_TensorBuffer* tensor)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return Live(g_tensors, tensor) ? tensor->channels : 0;
}

// ---- stand-in controls ----

NQE_API void NqeSetFaults(const NqeFaults* faults)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Replaces the whole set, including counters that earlier calls have already moved; null
    // restores the defaults.
    g_faults = faults != nullptr ? *faults : NqeFaults();
}

NQE_API NqeCounters NqeGetCounters()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    int loaded = 0;
    for (NQE_ModelManager* manager : g_managers) {
        // A model is in at most one manager, so none is counted twice.
        loaded += static_cast<int>(manager->models.size());
    }
    return NqeCounters{static_cast<int>(g_configs.size()), static_cast<int>(g_managers.size()),
                       static_cast<int>(g_allocators.size()), static_cast<int>(g_models.size()),
                       static_cast<int>(g_tensors.size()), loaded, g_loadCalls, g_runCalls};
}

NQE_API void NqeResetCallCounts()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // The counts of live objects come from the registries and are not affected.
    g_loadCalls = 0;
    g_runCalls = 0;
}

NQE_API NqeSettings NqeConfigSettings(const NQE_Config* config)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // An unknown config gets a default-built answer that has not been through SettingsOf, which is
    // where valid is set to true.
    return Live(g_configs, config) ? SettingsOf(config->values) : NqeSettings{};
}

NQE_API NqeSettings NqeManagerSettings(const NQE_ModelManager* manager)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Live(g_managers, manager)) {
        return NqeSettings{};
    }
    // Reports the manager's own copy, which can differ from the config it was created with if that
    // was changed later.
    NqeSettings settings = SettingsOf(manager->config);
    settings.kernelsBuilt = manager->kernelsBuilt;
    settings.hasAllocator = manager->allocator != nullptr;
    return settings;
}
