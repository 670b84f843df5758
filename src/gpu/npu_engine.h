// The NPU adapter engines over libQrNNAdapter.so: the AI-DRC network run and tear-down on the
// DRC stage's AidrcNNHandle, and NPUEngine with RunModelOnNPU, the NPU twin of the GPU engine
// (one model file "<dir><name>[_small].<suffix>" loaded from memory, runs on 2-byte elements).
#pragma once
#include <cstdint>
#include <string>

#include "drc/drc_types.h"
#include "gpu/network_patch.h"
#include "qrnn/qrnn_adapter.h"

class PatchDispatcher;

// ---- the AI-DRC handle ----
// One NNModelRun of the handle's model on its source and destination tensors (time-out 1000):
// 0, -995 (null handle or tensor, no adapter call) or -991 (the run failed; no second attempt).
int RunAidrcModelOnChipSDK(AidrcNNHandle* handle);
// Destroys the handle's tensors, unloads the model and destroys the manager, clearing each (and
// the tensors' data pointers). A handle torn down already only warns.
void SingleInFloatModelDestroy(AidrcNNHandle* handle);

// ---- the engine ----
class NPUEngine {
public:
    // No manager yet; the pool's allocator callbacks are copied.
    NPUEngine();
    // Leaves the manager alive: its owner destroys it.
    ~NPUEngine();
    NPUEngine(const NPUEngine&) = delete;
    NPUEngine& operator=(const NPUEngine&) = delete;

    // Makes the manager when there is none and loads the patch's model file from memory under
    // the model name: 0, -995 (no patch, name, directory or suffix) or -991.
    int Initilize(const NetWorkPatch* patch);
    // 0, -995 (a null tensor) or -991.
    int RunModel(NNTensorBuffer* input, NNTensorBuffer* output);
    int RunMultiInputModel(NNTensorBuffer** inputs, int inputCount, NNTensorBuffer** outputs, int outputCount);
    // A tensor of batch x channels x height x width; the two ints are recorded in the tensor
    // configuration. Makes a manager first when there is none. Null on failure.
    NNTensorBuffer* CreateTensorBuffer(int batch, int channels, int height, int width, int layout, int option);
    // The same over caller memory; *dataOption is recorded too (0 when null).
    NNTensorBuffer* CreateTensorBuffer(int batch, int channels, int height, int width, int layout, int option,
                                       void* data, const int* dataOption);
    NNModelManager* GetModelManager() const { return modelManager; }

    int32_t stop;                 // set by the NPU dispatcher thread when a run fails
    PatchDispatcher* dispatcher;  // the dispatcher that feeds the engine, or null
    NNModelManager* modelManager;
    std::string moduleName;       // the loaded model's name
    int32_t unusedWord;           // 1
    struct {
        NNAllocatorCallbacks callbacks;
        void* zero;
    } managerConfig;

private:
    NNModelManager* CreateManager(int32_t usage, int32_t option);
};

void SetModelManagerName(NPUEngine* engine, NNModelManager* manager, const char* name);

// An adapter buffer description over data: tag, version 1, option 4, the rest zero.
void FillNNBufferDescription(NNBufferDescription* description, void* data, uint64_t size);

// Loads "<modelDir><modelName>.<suffix>", runs it once on input (inWidth x inHeight x inChannels
// 2-byte elements) and copies the output (outWidth x outHeight x outChannels) back; the manager
// and the model are released before it returns. 0, -1000, -995, -991 or -989.
int RunModelOnNPU(const unsigned short* input, int inWidth, int inHeight, int inChannels, unsigned short* output,
                  int outWidth, int outHeight, int outChannels, const char* modelDir, const char* modelName,
                  const char* modelSuffix);
