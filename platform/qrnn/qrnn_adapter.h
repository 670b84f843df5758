// The NPU adapter (libQrNNAdapter.so): model managers that load networks from memory, tensor
// buffers, and runs. Here it runs the model format of nn_model.h on the CPU.
//
// Tensor buffers carry no element type: the adapter holds room for 4-byte elements and reads and
// writes each tensor in the element type the loaded model gives that tensor (by its name when
// the buffer has one, else by its position in the run). Data is pixel-major, channels adjacent.
//
// Every handle is checked against the adapter's live objects: an unknown or destroyed handle is
// refused with a status, never used.
#pragma once
#include <cstdint>

struct malloc_param_v1;
struct IBuf;

struct NNModelManager;  // opaque
struct NNTensorBuffer;  // opaque

// Results: 0 success, negative failure.
constexpr int kNNSuccess = 0;
constexpr int kNNErrorInvalidArgument = -1;
constexpr int kNNErrorUnknownHandle = -2;
constexpr int kNNErrorBadModel = -3;
constexpr int kNNErrorMismatch = -4;   // tensor names, counts or shapes differ from the model
constexpr int kNNErrorNoMemory = -5;
constexpr int kNNErrorState = -6;      // a model of that name is loaded already, or none is
constexpr int kNNErrorInjected = -7;   // a fault switch of the stand-in

constexpr uint32_t kNNConfigTag = 0x43414645;  // memory bytes 45 46 41 43

// Memory for the adapter's tensors; null callbacks: the process heap.
struct NNAllocatorCallbacks {
    void* (*malloc)(int size, const char* tag, malloc_param_v1* param);
    void (*free)(void* address, const char* tag, malloc_param_v1* param);
    IBuf* (*get_ibuf)(void* address);
};

struct NNModelManagerConfig {
    NNAllocatorCallbacks allocator;  // 0
    void* reserved24;                // 24
    int32_t usage;                   // 32: recorded
    int32_t option;                  // 36: recorded
    int32_t sdkVersion;              // 40: set to the adapter's version by the creation
    unsigned char reserved44[20];
};
static_assert(sizeof(NNModelManagerConfig) == 64, "NNModelManagerConfig layout");

struct NNTensorBufferConfig {
    int32_t batch;       // 0: 1
    int32_t channels;    // 4
    int32_t width;       // 8
    int32_t height;      // 12
    int32_t layout;      // 16: recorded
    int32_t option20;    // 20: recorded
    int32_t option24;    // 24: recorded
    int32_t reserved28;  // 28
    const char* name;    // 32: the model's tensor name, or null
    void* data;          // 40: caller memory of batch x channels x width x height elements, or null
    unsigned char reserved48[16];
};
static_assert(sizeof(NNTensorBufferConfig) == 64, "NNTensorBufferConfig layout");

struct NNModelLoadConfig {
    const char* modelName;       // 0: the name the model is run by
    const void* modelData;       // 8
    uint32_t modelSize;          // 16
    uint32_t reserved20;         // 20
    uint32_t tag;                // 24: kNNConfigTag
    int32_t formatVersion;       // 28: 1
    int32_t option;              // 32: recorded
    uint16_t flags;              // 36
    uint16_t reserved38;         // 38
    uint64_t reserved40;         // 40
    uint64_t reserved48;         // 48
    int32_t inputCount;          // 56: entries of `inputs`
    int32_t outputCount;         // 60: entries of `outputs`
    const NNTensorBufferConfig* inputs;   // 64: tensors the caller made for the model's inputs, or null
    const NNTensorBufferConfig* outputs;  // 72: the same for its outputs
    unsigned char reserved80[48];
};
static_assert(sizeof(NNModelLoadConfig) == 128, "NNModelLoadConfig layout");

// A memory region handed to the adapter.
struct NNBufferDescription {
    void* data;        // 0
    uint64_t size;     // 8
    uint32_t tag;      // 16: kNNConfigTag
    int32_t version;   // 20: 1
    int32_t option;    // 24
    unsigned char reserved28[36];
};
static_assert(sizeof(NNBufferDescription) == 64, "NNBufferDescription layout");

#define QRNN_API extern "C" __attribute__((visibility("default")))

// Null on failure. The config's sdkVersion receives the adapter's version.
QRNN_API NNModelManager* NNModelManagerCreateWithConfig(NNModelManagerConfig* config);
// Destroys the manager and the models loaded in it; its tensor buffers stay until destroyed.
QRNN_API int NNModelManagerDestroy(NNModelManager* manager);

// A tensor of the manager: batch 1, every size at least 1. Null on failure.
QRNN_API NNTensorBuffer* NNTensorBufferCreateWithConfig(NNModelManager* manager, const NNTensorBufferConfig* config);
QRNN_API void* NNTensorBufferGetData(NNTensorBuffer* buffer);
QRNN_API int NNTensorBufferDestroy(NNTensorBuffer* buffer);

// Loads `count` models, each under its name; all or none. The tag and the format version are
// checked, the model file is read whole, and listed tensor configurations must match the model.
QRNN_API int NNModelLoadFromBuffer(NNModelManager* manager, const NNModelLoadConfig* configs, int count);
// Unloads every model of the manager.
QRNN_API int NNModelUnload(NNModelManager* manager);
// Runs the named model: the counts and every tensor's shape (and name, when it has one) must
// match the model; the tensors must belong to the manager.
QRNN_API int NNModelRun(NNModelManager* manager, const char* modelName, NNTensorBuffer** inputs, int inputCount,
                        NNTensorBuffer** outputs, int outputCount, int timeoutMs);

// ---- stand-in controls (not on the phone) ------------------------------------------------------
constexpr int32_t kQrnnSdkVersion = 1;

// The first N calls from the setting on behave, the later ones fail; -1: never fail.
struct QrnnFaults {
    int failManagerCreateAfter = -1;
    int failTensorCreateAfter = -1;
    int failLoadAfter = -1;
    int failRunAfter = -1;     // the run returns kNNErrorInjected, outputs untouched
    int failUnloadAfter = -1;  // the unload returns kNNErrorInjected and unloads nothing
    bool nanOutput = false;    // every run fills its outputs with NaN
};
struct QrnnCounters {
    int liveManagers;
    int liveModels;
    int liveTensors;
    int loadCalls;
    int runCalls;
    int unloadCalls;
};
QRNN_API void QrnnSetFaults(const QrnnFaults* faults);  // null: no faults
QRNN_API QrnnCounters QrnnGetCounters();
QRNN_API void QrnnResetCallCounts();  // the three call counts to 0
