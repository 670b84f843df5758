// The GPU model engine (libnqE.so): configurations, model managers with their built kernel file,
// GPU allocators over the camera pool, models made from a ".param" and a ".bin" file, and
// tensor buffers. Here it runs the model format of qrnn/nn_model.h on the CPU.
//
// Files:
//   kernel file ("cnn.bin"): the kernel cache of nn_model.h; a manager runs only models whose
//     operators its built kernel file holds.
//   ".param": text, the line "nqe-param 1" and then "model <name>", the name the model is made with.
//   ".bin": a model file of nn_model.h whose tensors are all half floats.
// Tensor buffers hold half floats (2-byte elements), pixel-major with channels adjacent; their
// memory comes from the allocator's pool callbacks. An output buffer made with sizes 0 is sized
// by the model at its first run.
//
// Every handle is checked against the engine's live objects: an unknown or destroyed handle is
// refused, never used.
#pragma once
#include <cstdint>

struct malloc_param_v1;
struct IBuf;

struct NQE_Config;        // opaque
struct NQE_ModelManager;  // opaque
struct NQE_Allocator;     // opaque
struct NQE_Model;         // opaque
struct NQE_TensorBuffer;  // opaque

// Four-character codes, first character in the high byte.
constexpr uint32_t kNqeModelFormat = 0x4E434E4E;  // the model files above
constexpr uint32_t kNqeLayoutCust = 0x43555354;  // 'CUST': pixel-major half floats
constexpr int kNqePrecisionHalf = 1;

// The pool callbacks a GPU allocator takes its memory from.
struct NQE_PoolCallbacks {
    void* (*malloc)(int size, const char* tag, malloc_param_v1* param);
    void (*free)(void* address, const char* tag, malloc_param_v1* param);
    IBuf* (*get_ibuf)(void* address);
};

#define NQE_API extern "C" __attribute__((visibility("default")))

// ---- configuration ----
NQE_API NQE_Config* NQE_Config_create();
NQE_API bool NQE_Config_destroy(NQE_Config* config);
NQE_API bool NQE_Config_setLogKind(NQE_Config* config, int kind);  // 0 .. 3
NQE_API bool NQE_Config_setOpenCLSyncEnabled(NQE_Config* config, bool enabled);
NQE_API bool NQE_Config_setInterleaveEnabled(NQE_Config* config, bool enabled);
// A work-group hint for one layer shape: input and output sizes and the three local sizes.
NQE_API bool NQE_Config_addOpenCLProfiling3DInfo(NQE_Config* config, const char* layer, int inWidth, int inHeight,
                                                 int inChannels, int outWidth, int outHeight, int outChannels,
                                                 int local0, int local1, int local2);

// ---- model manager ----
// The manager takes a copy of the configuration; setConfig copies it again.
NQE_API NQE_ModelManager* NQE_ModelManager_createWithConfig(NQE_Config* config);
NQE_API bool NQE_ModelManager_destroy(NQE_ModelManager* manager);  // unloads its models
NQE_API bool NQE_ModelManager_setConfig(NQE_ModelManager* manager, NQE_Config* config);
NQE_API bool NQE_ModelManager_buildCLFile(NQE_ModelManager* manager, const char* path);
NQE_API bool NQE_ModelManager_setAllocator(NQE_ModelManager* manager, NQE_Allocator* allocator);
// Reads and checks each model's files; all or none. Needs the built kernel file and an allocator.
NQE_API bool NQE_ModelManager_loadModel(NQE_ModelManager* manager, NQE_Model** models, int count);
NQE_API bool NQE_ModelManager_unloadModel(NQE_ModelManager* manager);  // every model of the manager
NQE_API bool NQE_ModelManager_runModel(NQE_ModelManager* manager, const char* modelName, NQE_TensorBuffer** inputs,
                                       int inputCount, NQE_TensorBuffer** outputs, int outputCount);

// ---- allocator ----
NQE_API NQE_Allocator* NQE_GPUAllocator_create(const NQE_PoolCallbacks* pool);
NQE_API bool NQE_Allocator_setThreshold(NQE_Allocator* allocator, float threshold);  // (0, 1]
// Managers that use it lose it; tensors made with it keep their memory until destroyed.
NQE_API bool NQE_Allocator_destroy(NQE_Allocator* allocator);

// ---- model ----
// Records the name and the two paths (the files are read by the load); format kNqeModelFormat.
NQE_API NQE_Model* NQE_Model_create(const char* name, const char* paramPath, const char* binPath, int deviceKind,
                                    int threadCount, int priority, int mode, uint32_t format);
NQE_API bool NQE_Model_destroy(NQE_Model* model);  // unloads it first when loaded

// ---- tensor buffer ----
// Sizes all at least 1, or all 0 for an output sized by its run; precision kNqePrecisionHalf,
// layout kNqeLayoutCust.
NQE_API NQE_TensorBuffer* NQE_TensorBuffer_create(int batch, int width, int height, int channels, int precision,
                                                  uint32_t layout, NQE_Allocator* allocator);
NQE_API bool NQE_TensorBuffer_destroy(NQE_TensorBuffer* tensor);
NQE_API void* NQE_TensorBuffer_getData(NQE_TensorBuffer* tensor);  // null while unsized
NQE_API int NQE_TensorBuffer_getWidth(NQE_TensorBuffer* tensor);
NQE_API int NQE_TensorBuffer_getHeight(NQE_TensorBuffer* tensor);
NQE_API int NQE_TensorBuffer_getChannel(NQE_TensorBuffer* tensor);

// ---- stand-in controls (not on the phone) ------------------------------------------------------
// The first N calls from the setting on behave, the later ones fail; -1: never fail.
struct NqeFaults {
    int failConfigCreateAfter = -1;
    int failManagerCreateAfter = -1;
    int failTensorCreateAfter = -1;
    int failLoadAfter = -1;
    int failRunAfter = -1;   // outputs untouched
    bool nanOutput = false;  // every run fills its outputs with NaN
};
struct NqeCounters {
    int liveConfigs;
    int liveManagers;
    int liveAllocators;
    int liveModels;
    int liveTensors;
    int loadedModels;  // models loaded in some manager
    int loadCalls;
    int runCalls;
};
// What a configuration or a manager holds (a manager: its copy of the configuration).
struct NqeSettings {
    bool valid;  // false for an unknown handle
    int logKind;
    bool openclSync;
    bool interleave;
    int profilingInfoCount;
    bool kernelsBuilt;  // managers only
    bool hasAllocator;  // managers only
};
NQE_API void NqeSetFaults(const NqeFaults* faults);  // null: no faults
NQE_API NqeCounters NqeGetCounters();
NQE_API void NqeResetCallCounts();
NQE_API NqeSettings NqeConfigSettings(const NQE_Config* config);
NQE_API NqeSettings NqeManagerSettings(const NQE_ModelManager* manager);
