// The GPU model engine: the process-wide, reference-counted model manager of libnqE.so, the
// NQEEngine that loads one model into it and runs it, and RunModelOnGPU, which copies one input
// into an engine tensor, runs the model and copies the output back (2-byte elements).
//
// The manager, its configuration and the count are guarded by one mutex in CreateNQEManager and
// ReleaseNQEManager; the engine uses the handles without it.
#pragma once
#include <cstdint>
#include <memory>

#include "gpu/network_patch.h"
#include "nqe/nqe.h"

class PatchDispatcher;

// The model an engine runs, copied from its NetWorkPatch.
struct ModelDes {
    int32_t inputWidth;
    int32_t inputHeight;
    int32_t inputChannels;
    int32_t outputWidth;
    int32_t outputHeight;
    int32_t outputChannels;
    int32_t batch;  // the value that follows the sizes in the patch
    const char* modelName;
    const char* modelDir;
};

// ---- the shared manager ----
// One more holder; the manager is made (configuration, log kind 1, kernel file
// "/vendor/etc/camera/libcl/cnn.bin" under the device root) by the first. Null on failure.
NQE_ModelManager* CreateNQEManager();
// One holder less; the last one destroys the manager and its configuration. Without holders the
// call only clears what a failed creation left.
void ReleaseNQEManager();
// The manager when held, else CreateNQEManager's.
NQE_ModelManager* GetNQEManager();
// Holders of the manager (tests).
int GetNQEManagerRefCount();

class NQEEngine {
public:
    NQEEngine();
    // Destroys its model, which unloads that model alone from the shared manager, and its
    // allocator; the other engines' models stay loaded.
    ~NQEEngine();
    NQEEngine(const NQEEngine&) = delete;
    NQEEngine& operator=(const NQEEngine&) = delete;

    // Takes the patch's model, allocator, layer hints and interleave switch and loads
    // "<dir>/<name>.param" and "<dir>/<name>.bin" (each under 256 characters) into the manager.
    // 0, -995 (no patch, name or directory), -1000, -990, -989 or -999.
    int Initilize(const NetWorkPatch* patch);
    // Runs the model on one input and one output tensor: 0 or -990.
    int RunModel(NQE_TensorBuffer* input, NQE_TensorBuffer* output);
    void SetEnabled(bool value) { enabled = value; }
    bool IsEnabled() const { return enabled; }

    int32_t stop;                 // set by the GPU dispatcher thread when a run fails
    PatchDispatcher* dispatcher;  // the dispatcher that feeds the engine, or null
    NQE_Allocator* allocator;     // made by Initilize
    NQE_Model* model;             // made by Initilize
    int32_t modelCreateArg;       // 2
    bool interleave;
    bool enabled;  // read by the GPU dispatcher thread
    ModelDes mModelDes;
    bool ready;
};

// Sets the shared configuration's OpenCL sync switch and applies it to the manager (every engine
// shares it): 0, -990 or -1000.
int SetOpenclSyncStatus(NQEEngine* engine, bool sync);

// input: inWidth x inHeight x inChannels 2-byte elements; output: room for outWidth x outHeight x
// outChannels. The model's output must have exactly that shape. 0, -990 or -989.
int RunModelOnGPU(const std::shared_ptr<NQEEngine>& engine, const unsigned short* input, int inWidth, int inHeight,
                  int inChannels, unsigned short* output, int outWidth, int outHeight, int outChannels, bool sync);

// (|value| + 2^(shift-1)) >> shift with the sign of value put back (halves away from zero);
// shift 1..31 (below 1: value; above 31: 0).
int RoundShiftRight(int value, int shift);
