// The model-and-data record that feeds a network engine: the sizes and files of one model and,
// for the patch dispatcher, the tensors of one run. Filled by its caller; 400 bytes.
#pragma once
#include <cstddef>
#include <cstdint>

struct NetWorkPatch {
    int32_t inputWidth;        // 0
    int32_t inputHeight;       // 4
    int32_t inputChannels;     // 8
    int32_t outputWidth;       // 12
    int32_t outputHeight;      // 16
    int32_t outputChannels;    // 20
    int32_t batch;             // 24: 1 from every filler, copied with the sizes
    int32_t engineType;        // 28: 1 NPU, 0 GPU
    const char* modelName;     // 32
    const char* modelDir;      // 40
    const char* modelSuffix;   // 48: model file suffix of the NPU engine ("bin")
    void* inputTensor;         // 56: first input of a dispatched run
    void* outputTensor;        // 64
    void* secondInputTensor;   // 72
    uint8_t interleave;        // 80
    uint8_t smallModel;        // 81: load the "_small" variant
    uint8_t twoInputs;         // 82: the dispatched run has two inputs
    uint8_t reserved83[317];   // 83
};
static_assert(sizeof(NetWorkPatch) == 400, "NetWorkPatch layout");
static_assert(offsetof(NetWorkPatch, modelName) == 32, "NetWorkPatch layout");
static_assert(offsetof(NetWorkPatch, interleave) == 80, "NetWorkPatch layout");

constexpr int kEngineTypeGpu = 0;
constexpr int kEngineTypeNpu = 1;

// Bytes of a width x height x channels tensor of elementBytes elements; false for a size below 1
// or a count that does not fit.
inline bool TensorByteCount(int width, int height, int channels, size_t elementBytes, size_t* bytes)
{
    if (width < 1 || height < 1 || channels < 1) {
        return false;
    }
    const unsigned long long count = static_cast<unsigned long long>(width) * static_cast<unsigned long long>(height);
    if (count > (static_cast<unsigned long long>(SIZE_MAX) / static_cast<unsigned long long>(channels)) /
                    elementBytes) {
        return false;
    }
    *bytes = static_cast<size_t>(count * static_cast<unsigned long long>(channels) * elementBytes);
    return true;
}
