// Debug aids to replay a captured burst without the camera. DumpYuvData records every input
// frame and the essential fields of its per-frame record under "/data/vendor/camera/img/"
// (property "vendor.debug.orvane.print.yuv" = 1); PushAndDump feeds recorded records and frames
// ("yuv10.dat", "yuv10.yuv") back into the caller's record and input frame before the frame is
// processed (property "vendor.debug.Orvane.pushback.yuv" = 1). The replay buffers are
// process-wide, shared by all handles and guarded by one lock.
#pragma once
#include <cstddef>
#include <cstdint>

#include "pipeline/algo_context.h"

constexpr int kRunInfoDumpRecordSize = 39032;

// One frame's record, written raw in host byte order; fields not listed stay zero.
#pragma pack(push, 4)
struct RunInfoDumpRecord {
    uint32_t cameraID;
    int32_t frameNum;
    int32_t isoSpeed;
    int32_t expoTime;
    uint8_t reserved16[33852];
    int32_t finalSdResult;  // 33868
    uint32_t faceNum;
    FaceInfoT face[kMaxFaceNum];
    float zoomRatio;        // 34476
    uint32_t algoType;
    uint8_t reserved34484[4];
    uint64_t contrastValue; // 34488
    uint32_t isVividColor;
    int32_t ev[10];         // 34500: frames 0 to 9
    uint32_t resRotation;   // 34540
    KovraRectT zoomRect;
    int32_t faceValues[kMaxFaceNum];  // 34560
    int32_t ipeValue7484;   // 34600
    int32_t sdType;
    int32_t sceneValue;
    float modeValue;
    int32_t refFrameIndex;  // 34616
    int32_t yuvWidth;
    int32_t yuvHeight;
    int32_t yuvStride;
    uint8_t reserved34632[4];
    int32_t yuvSliceHeight; // 34636
    int32_t outWidth;
    int32_t outHeight;
    int32_t outStride;
    uint8_t reserved34652[4];
    int32_t outSliceHeight; // 34656
    int32_t yuvSrcBitwidth;
    int32_t geometryWord7716;
    uint32_t gammaBps[kTableSize];  // 34668
    uint32_t gammaIpe[kTableSize];  // 35696
    uint32_t gtmBps[kTableSize];    // 36724
    uint8_t reserved37752[1028];
    float luxIndex;         // 38780
    int32_t sceneId;        // 38784: restored by the replay only
    int32_t evTail[kEvNum - 10];  // 38788: ev of frames 10 to 15
    uint8_t reserved38812[220];
};
#pragma pack(pop)
static_assert(sizeof(RunInfoDumpRecord) == kRunInfoDumpRecordSize, "RunInfoDumpRecord layout");
static_assert(offsetof(RunInfoDumpRecord, finalSdResult) == 33868, "RunInfoDumpRecord layout");
static_assert(offsetof(RunInfoDumpRecord, face) == 33876, "RunInfoDumpRecord layout");
static_assert(offsetof(RunInfoDumpRecord, zoomRatio) == 34476, "RunInfoDumpRecord layout");
static_assert(offsetof(RunInfoDumpRecord, contrastValue) == 34488, "RunInfoDumpRecord layout");
static_assert(offsetof(RunInfoDumpRecord, ev) == 34500, "RunInfoDumpRecord layout");
static_assert(offsetof(RunInfoDumpRecord, resRotation) == 34540, "RunInfoDumpRecord layout");
static_assert(offsetof(RunInfoDumpRecord, faceValues) == 34560, "RunInfoDumpRecord layout");
static_assert(offsetof(RunInfoDumpRecord, refFrameIndex) == 34616, "RunInfoDumpRecord layout");
static_assert(offsetof(RunInfoDumpRecord, yuvSliceHeight) == 34636, "RunInfoDumpRecord layout");
static_assert(offsetof(RunInfoDumpRecord, outSliceHeight) == 34656, "RunInfoDumpRecord layout");
static_assert(offsetof(RunInfoDumpRecord, gammaBps) == 34668, "RunInfoDumpRecord layout");
static_assert(offsetof(RunInfoDumpRecord, gammaIpe) == 35696, "RunInfoDumpRecord layout");
static_assert(offsetof(RunInfoDumpRecord, gtmBps) == 36724, "RunInfoDumpRecord layout");
static_assert(offsetof(RunInfoDumpRecord, luxIndex) == 38780, "RunInfoDumpRecord layout");
static_assert(offsetof(RunInfoDumpRecord, sceneId) == 38784, "RunInfoDumpRecord layout");
static_assert(offsetof(RunInfoDumpRecord, evTail) == 38788, "RunInfoDumpRecord layout");

// The frame's record filled from runInfo (the replay-only field stays zero): 0 or -989.
int FillRunInfoDumpRecord(const KovraRunInfoT* runInfo, RunInfoDumpRecord* record);
// Every recorded field back into runInfo: 0 or -989.
int RestoreRunInfo(const RunInfoDumpRecord* record, KovraRunInfoT* runInfo);

// 0, or -989 when the frame cannot be read or a name, copy or file write fails.
int DumpYuvData(const StSoftIspParam* record0, const KovraRunInfoT* runInfo);
// 0, -995 (a replay file of the wrong size) or -1000. Modifies runInfo and its input frame.
int PushAndDump(const StSoftIspParam* record0, KovraRunInfoT* runInfo);
// Returns the replay buffers to the pool (a replay that ended early keeps them).
void ReleasePushBackBuffers();
