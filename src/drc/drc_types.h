// Records of the dynamic-range compression that other subsystems hold: the NPU network handle of
// the AI DRC (a member of the soft-ISP record) and the blending parameters of the final YUV blend
// (inside the statistics record, so laid out for the host).
#pragma once
#include <cstddef>
#include <cstdint>

// The NPU adapter's objects; only the adapter knows their insides.
struct NNModelManager;
struct NNTensorBuffer;

constexpr int kAidrcTensorNameSize = 64;
constexpr int kAidrcModelTextSize = 256;

// Filled by the model-initialisation task, torn down by SingleInFloatModelDestroy. Zero in a new
// context.
struct AidrcNNHandle {
    NNModelManager* modelManager;
    char srcTensorName[kAidrcTensorNameSize];
    NNTensorBuffer* srcTensorBuf;
    char dstTensorName[kAidrcTensorNameSize];
    NNTensorBuffer* dstTensorBuf;
    char modelName[kAidrcModelTextSize];  // the configured model's file stem
    char modelPath[kAidrcModelTextSize];  // "%s%s.bin" of the model directory and the name
    float* npuInData1;  // data of the input tensor (float elements)
    float* npuInData2;  // data of the output tensor (float elements)
    int32_t inCh;       // 6
    int32_t inHeight;   // 512
    int32_t inWidth;    // 512
    int32_t outCh;      // 1
    int32_t outHeight;  // 512
    int32_t outWidth;   // 512
    int32_t usage;      // 1 with isUseQnnNPU, else 2
    int32_t sdkVersion; // 1
    uint8_t isUseQnnNPU;
};

// Per-request blending parameters, interpolated by light level from the tuning's blending rows.
#pragma pack(push, 1)
struct DrcBlendingParams {
    int32_t nLev;
    int32_t hueYellowLeft;
    int32_t hueYellowRight;
    int32_t hueRedLeft;
    int32_t hueRedRight;
    int32_t run;  // 1: the pyramid blend of the network stage replaces the final blend
    int32_t centerPelq;
    int32_t centerLite;
    float sigmaPelq;
    float sigmaLite;
    float ratioLite;
    float sigmaHueYellow;
    int32_t threshPelq;
    int32_t threshLite;
    float ratioHue;
    int32_t saturationLeft;
    int32_t saturationRight;
};
#pragma pack(pop)
static_assert(sizeof(DrcBlendingParams) == 68, "DrcBlendingParams layout");
static_assert(offsetof(DrcBlendingParams, run) == 20, "DrcBlendingParams layout");
static_assert(offsetof(DrcBlendingParams, saturationRight) == 64, "DrcBlendingParams layout");
