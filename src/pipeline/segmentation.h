// Body and face segmentation of the reference frame: the task bodyAndFaceSegTask, started by the
// front end at the reference frame of a request with faces (unless SemanticSegBypass is set).
//
//   AiParsing                 task body: segments (reference frame 0) or only publishes the
//                             8-bit reference (reference frame 1), then notifies
//                             "ORVANE_REFYUV_SEGMASK" with 0 or -1
//   AiParseBodyAndFaceSeg     GetBodyAndFaceSegKYR when the request has faces; 0 or 1003
//   GetBodyAndFaceSegKYR      masks, model file, SDK set-up (SegCreate), the reference IPE
//                             awaited, its rendering made 8-bit and published (refYuv), the SDK
//                             run (SegProcess), the body mask published (refBodyMask), debug
//                             dumps, SDK tear-down (SegDestroy)
//
// The SDK is "/odm/lib64/libKyrSegBaseSdk.so" under the device root, loaded once and kept
// loaded; its model "/odm/etc/camera/cnnmodel/KOVRA_V2/model.data". The masks follow the
// rendering it segments: output width / 4 x output height / 4, one byte per cell.
#pragma once
#include <cstddef>
#include <cstdint>

#include "pipeline/algo_context.h"

constexpr const char* kSegSdkPath = "/odm/lib64/libKyrSegBaseSdk.so";
constexpr const char* kSegSdkEntry = "_kyr_segbase_sdk_get_funcstions";
constexpr const char* kSegModelPath = "/odm/etc/camera/cnnmodel/KOVRA_V2/model.data";
constexpr int kSegMaskScale = 4;
constexpr int kSegFailed = 1003;  // a failed segmentation: reported, the request goes on

// ---- what the library hands the SDK ----
#pragma pack(push, 4)
struct SegSdkConfigT {
    const void* modelData;
    int64_t modelSize;
    uint8_t zero16[8];
    const char* text0;  // empty text
    const char* text1;  // empty text
    int32_t modelOption;
};
#pragma pack(pop)
static_assert(sizeof(SegSdkConfigT) == 44, "SegSdkConfigT layout");
static_assert(offsetof(SegSdkConfigT, modelOption) == 40, "SegSdkConfigT layout");

struct SegSdkInputT {
    int32_t height;
    int32_t width;
    int32_t height2;
    int32_t width2;
    int32_t one;
    int32_t rotation;
    const unsigned char* data;  // 8-bit NV12, rows of width bytes
    int64_t byteSize;           // width x height x 3 / 2
    uint8_t zero[32];
};
static_assert(sizeof(SegSdkInputT) == 72, "SegSdkInputT layout");
static_assert(offsetof(SegSdkInputT, data) == 24, "SegSdkInputT layout");

struct SegSdkOutputT {
    int32_t maskHeight;
    int32_t maskWidth;
    uint8_t zero8[8];
    int32_t kind;  // 9
    int32_t rotation;
    unsigned char* bodyMask;
    int64_t bodyBytes;
    unsigned char* skinMask;
    int64_t skinBytes;
    uint8_t zero56[16];
};
static_assert(sizeof(SegSdkOutputT) == 72, "SegSdkOutputT layout");
static_assert(offsetof(SegSdkOutputT, bodyMask) == 24, "SegSdkOutputT layout");
static_assert(offsetof(SegSdkOutputT, skinMask) == 40, "SegSdkOutputT layout");

struct SegSdkFunctionsT {
    int (*create_handle)(const SegSdkConfigT* config, void** handle);
    int (*release_handle)(void* handle);
    const char* (*get_version)();
    int (*set_log_level)(int level);
    int (*segment_image)(void* handle, const SegSdkInputT* input, SegSdkOutputT* output, int count);
    int (*get_model_option)(int width, int height, int rotation);
};
static_assert(sizeof(SegSdkFunctionsT) == 48, "SegSdkFunctionsT layout");

using SegSdkEntryFn = int (*)(SegSdkFunctionsT* table, int tableSize, int major, int minor, int patch);

// resRotation as the SDK counts it: 0 -> 0, 90 -> 270, 180 -> 180, 270 -> 90, else 0.
int SegRotation(uint32_t resRotation);

// Front end, reference frame: bodyAndFaceSegStatus = 0, then AiParsing(infoCopy, record) as a new
// task of bodyAndFaceSegTask (replacing the slot's task). Without a slot holder, or when the task
// cannot be submitted, the body runs on the calling thread (its status is not looked at).
void StartBodyAndFaceSeg(StSoftIspParam* record, KovraRunInfoT* infoCopy);

// Task body. Writes 0, 1003 or -995 into *status.
void AiParsing(KovraRunInfoT* runInfo, StSoftIspParam* record, RetStatus* status);
int AiParseBodyAndFaceSeg(KovraRunInfoT* runInfo, StSoftIspParam* record);
// 0, -994 (a step after the model buffer exists failed), -995 (masks), -998 (model file),
// -1000 (model buffer).
int GetBodyAndFaceSegKYR(StSoftIspParam* record, KovraRunInfoT* runInfo);

// Reference frame 1: awaits the reference IPE, then publishes its rendering in refYuv as the
// segmentation does (with dispatch operations). 0 or the failing step's status.
int PublishRefFrameWithoutSeg(StSoftIspParam* record, KovraRunInfoT* runInfo);

// The host's refBodyMask holds a width x height mask at its own stride: its width and height
// are those, the stride at least the width and the byte size covering the last row written.
bool RefBodyMaskHoldsMask(const ORVANEDispatcherBufferInfo* info, int width, int height);

// imageSegYuv (10-bit NV12 at the output stride and slice height) as 8-bit NV12 with rows of
// width bytes: every sample >> 2. dst holds width x height x 3 / 2 bytes.
void ConvertSegYuvTo8Bit(const uint16_t* segYuv, int width, int height, int stride, int sliceHeight,
                         unsigned char* dst);

// Size of a file in bytes; 0 for a null path or a file that does not open ("open file %s
// failed\n" on standard output).
size_t GetFileLength(const char* path);
