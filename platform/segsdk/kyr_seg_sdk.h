// The body and skin segmentation SDK stand-in (libKyrSegBaseSdk.so), loaded at run time from
// "/odm/lib64/" under the device root. Its entry fills a six-function table; a handle holds a
// copy of the model it was created with; segment_image computes the masks by a fixed rule of
// its own from the image alone (see kyr_seg_model.h), so results are exact and repeatable.
//
// Statuses: 0 success, negative failure.
#pragma once
#include <cstddef>
#include <cstdint>

#define KYRSEG_API extern "C" __attribute__((visibility("default")))

constexpr int kKyrSegOk = 0;
constexpr int kKyrSegErrArgument = -1;  // null or inconsistent records
constexpr int kKyrSegErrModel = -2;     // the model buffer is not a valid model
constexpr int kKyrSegErrHandle = -3;    // unknown or released handle
constexpr int kKyrSegErrTable = -4;     // the table size asked for is not the SDK's
constexpr int kKyrSegErrOption = -5;    // model option outside 0..1
constexpr int kKyrSegErrInjected = -7;  // a fault switch of the stand-in

constexpr int32_t kKyrSegResultKind = 9;  // the only result kind: body and skin masks

#pragma pack(push, 4)
// create_handle's configuration (44 bytes).
struct KyrSegConfig {
    const void* modelData;    // 0: the caller's buffer, copied by create_handle
    int64_t modelSize;        // 8: bytes
    uint8_t reserved16[8];    // 16
    const char* cacheDir;     // 24: empty text
    const char* licensePath;  // 32: empty text
    int32_t modelOption;      // 40: from the model-option query
};
#pragma pack(pop)
static_assert(sizeof(KyrSegConfig) == 44, "KyrSegConfig layout");
static_assert(offsetof(KyrSegConfig, cacheDir) == 24, "KyrSegConfig layout");
static_assert(offsetof(KyrSegConfig, modelOption) == 40, "KyrSegConfig layout");

// One 8-bit NV12 image (72 bytes): rows of width bytes, chroma after width x height bytes.
struct KyrSegImage {
    int32_t height;      // 0
    int32_t width;       // 4
    int32_t height2;     // 8: the same height again
    int32_t width2;      // 12: the same width again
    int32_t planeCount;  // 16: 1
    int32_t rotation;    // 20: 0, 90, 180 or 270
    const unsigned char* data;  // 24
    int64_t size;        // 32: bytes at data
    uint8_t reserved[32];
};
static_assert(sizeof(KyrSegImage) == 72, "KyrSegImage layout");
static_assert(offsetof(KyrSegImage, data) == 24, "KyrSegImage layout");

// The masks of one image (72 bytes): one byte per cell, rows of maskWidth bytes.
struct KyrSegResult {
    int32_t maskHeight;    // 0
    int32_t maskWidth;     // 4
    uint8_t reserved8[8];  // 8
    int32_t kind;          // 16: kKyrSegResultKind
    int32_t rotation;      // 20
    unsigned char* bodyMask;  // 24
    int64_t bodyBytes;     // 32: room at bodyMask
    unsigned char* skinMask;  // 40
    int64_t skinBytes;     // 48
    uint8_t reserved56[16];
};
static_assert(sizeof(KyrSegResult) == 72, "KyrSegResult layout");
static_assert(offsetof(KyrSegResult, bodyMask) == 24, "KyrSegResult layout");
static_assert(offsetof(KyrSegResult, skinMask) == 40, "KyrSegResult layout");

// The function table, in this order (48 bytes).
struct KyrSegFunctions {
    int (*create_handle)(const KyrSegConfig* config, void** handle);
    int (*release_handle)(void* handle);
    const char* (*get_version)();
    int (*set_log_level)(int level);
    int (*segment_image)(void* handle, const KyrSegImage* input, KyrSegResult* output, int count);
    // The model option for an image of width x height shown at rotation: 1 when it stands upright
    // (taller than wide once rotated), 0 otherwise, -1 for a rotation that is not a right angle.
    int (*get_model_option)(int width, int height, int rotation);
};
static_assert(sizeof(KyrSegFunctions) == 48, "KyrSegFunctions layout");

// Fills the table; only tableSize is checked (it must be 48). The other three values are the
// caller's interface version and are not read.
KYRSEG_API int _kyr_segbase_sdk_get_funcstions(KyrSegFunctions* table, int tableSize, int major, int minor,
                                               int patch);

// ---- stand-in controls (not on the phone) ------------------------------------------------------
struct KyrSegFaults {
    int entryStatus = 0;          // non-zero: the entry returns it and fills nothing
    bool entryWithoutSegment = false;  // the entry leaves segment_image null
    int logLevelStatus = 0;       // set_log_level returns it
    bool nullVersion = false;     // get_version returns null
    int modelOption = -2;         // from -1 on: the model-option query returns it
    int createStatus = 0;         // create_handle returns it and makes no handle
    int segmentStatus = 0;        // segment_image returns it; masks untouched
    int releaseStatus = 0;        // release_handle releases the handle and returns it
};

struct KyrSegCounters {
    int entryCalls;
    int createCalls;
    int releaseCalls;
    int segmentCalls;
    int queryCalls;
    int liveHandles;
    int logLevel;        // the last level set, -1 before any
    int lastTableSize;
    int lastVersion[3];  // the entry's last major, minor, patch
    int lastQuery[3];    // width, height, rotation of the last model-option query
    int lastModelOption; // of the last handle created
    int64_t lastModelSize;
    int lastCount;       // count of the last segment_image
    KyrSegImage lastInput;
    KyrSegResult lastOutput;
};

KYRSEG_API void KyrSegSetFaults(const KyrSegFaults* faults);  // null: no faults
KYRSEG_API KyrSegCounters KyrSegGetCounters();
KYRSEG_API void KyrSegResetCounters();  // live handles stay counted
