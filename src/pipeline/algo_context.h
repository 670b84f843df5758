// The handle's context and the soft-ISP record that every stage receives: frame counters, the
// request's images, the alignment and fusion state, the statistics, the configuration, the task
// slots and the host's interfaces. Also the functions that reset it (InitGloble), fill it at
// frame 0 (CopyRunInfoTables, InitKovra), adjust it at the reference frame (UpdateInitKovra) and
// release what a request allocated into it (UninitKovra).
//
// No host sees these records, so they keep their natural alignment: stages take the addresses of
// their members. Everything in them is plain data (the context is zeroed with memset_s); the
// task slots hold raw pointers to heap holders of the tasks.
#pragma once
#include <cstdint>
#include <memory>
#include <type_traits>

#include "config/xml_cfg_params.h"
#include "drc/drc_types.h"
#include "gpu/rvt_session.h"
#include "pipeline/orvane_api.h"
#include "registration/mfnr_types.h"

constexpr int kPerFramePointers = 16;
constexpr int kEShortSlots = 3;          // E-short frames kept for the fusion
constexpr int kHostTableEntries = 5;
constexpr int kInstanceIdSize = 32;
constexpr int kRegOutputFrames = kMfnrMaxFrames;

// A task slot's holder: one shared pointer to the task, empty until a stage starts one.
using TaskHolder = std::shared_ptr<RVT::CTask<void>>;

// The raw-information record (filled at frame 0 by InitStRawInfo, completed by the front end and
// the registration).
struct StRawInfo {
    int32_t bitWidthWord;   // yuvSrcBitwidth
    int32_t height;         // input height
    int32_t alignedWord;    // bitWidthWord rounded up to a multiple of 64
    uint8_t expoTimeByte;   // low byte of the run-info word at byte 120
    int32_t bitWidth;       // yuvSrcBitwidth
    int32_t clearedWord;
    int32_t isoSpeed;       // first ISO / exposure pair
    int32_t expoTime;
    uint32_t awbGain[3];    // awbGain >> 2
    int32_t ccm[9];         // Q10
    uint32_t gammaIpe[kTableSize];
    int32_t refIsoSpeed;    // second pair: the reference frame's
    int32_t refExpoTime;
    int32_t longIsoSpeed;   // the first long frame's
    int32_t longExpoTime;
    int32_t eShortIsoSpeed[kEShortSlots];
    int32_t eShortExpoTime[kEShortSlots];
};

// The fusion's input and output.
struct StDreInput {
    uint16_t* imageLong;                     // long-frame slot; freed by the fusion stage
    uint16_t* imageEShortRgb[kEShortSlots];  // E-short frames' RGB, 14 bits, in frame order
    uint32_t maxValueThDark;                 // 16383 at frame 0
    uint32_t bitWidthDark;                   // 14 at frame 0
    int32_t bitWidthFull;                    // fusion bit depth, 14 at frame 0
    int32_t eShortFlag1;                     // 1 when the request has an E-short frame
    int32_t eShortFlag2;
    int32_t eShortFusionEnable;              // 1 lets the trace-point check and the E-short fusion run
    StTracePointSet tracePointSet;
    uint16_t* rgbDataDGain;
    uint32_t width;
    uint32_t height;
    uint32_t stride;
    int32_t sliceHeight;
    uint16_t* rgbData;                       // reference RGB: interleaved, three planes after the fusion
    int32_t dreInputTable[kTableSize];       // from run-info byte 180
    float regPair[2];                        // registration values, stored swapped at the last frame
    float dreStatValue;                      // reported in the statistics
    void* fusionBuffers[2];                  // further buffers of the fusion stage
};

// The request's image geometry (copied at frame 0).
struct StGeometry {
    int32_t inWidth;
    int32_t inHeight;
    int32_t inStride;
    int32_t inFormat;
    int32_t inSliceHeight;
    int32_t outSliceHeight;
    int32_t outWidth;
    int32_t outHeight;
    int32_t outStride;
    int32_t word7708;
    int32_t bitWidth;  // yuvSrcBitwidth
    int32_t word7716;
    int32_t word7640;
};

// Registration results copied in at the last frame for the exposure fusion.
struct StMfnrOutput {
    int32_t value;
    int32_t mergedFrames;  // first word of StMfnrRegInfo
    uint8_t flag;
    MfnrLongFusionParams longFusionParams;  // cleared at frame 0
    HMatrix hMatrix[kRegOutputFrames];
    MfnrGhostAppendParams ghostAppendParams;
    uint16_t noiseTable[kMfnrNoiseTableSize];
};

// The digital-gain fusion parameters (nothing in the library writes them).
struct DgainFusionProcessParams {
    int32_t bitWidth;  // of the digitally gained image
    int32_t word1;
    int32_t inDrc;     // 1 when the digitally gained image takes part in the DRC
    int32_t dgain;
    int32_t words[8];
};
static_assert(sizeof(DgainFusionProcessParams) == 48, "DgainFusionProcessParams layout");

// The alignment area: cleared whole at frame 0.
struct StAlignArea {
    StMfnrParam mfnr;
    int32_t netProcessBypass;  // 1 when the configuration's NetProcessBypass is 1
};

struct StSoftIspParam {
    void* framePtrs[kPerFramePointers];
    void* framePtrs2[kPerFramePointers];
    int32_t frameWidth;
    int32_t frameHeight;
    uint8_t slfLimit;  // 10 or more turns on SLFBypass at frame 0
    int32_t ProcessMode;
    int32_t framesDone;
    int32_t eShortCount;
    int32_t eShortCount2;
    const char* configFilePath;  // the host's string
    int32_t frameNum;
    int32_t curFrameIdx;
    int32_t finalSdResult;
    int32_t sceneIndex;
    int32_t rotation;
    uint32_t curContrast;
    StAlignArea alignArea;
    int32_t slfSkipped;
    HMatrix hMatrixSet1[kMfnrMaxFrames];
    HMatrix hMatrixSet2[kMfnrMaxFrames];
    StMfnrOutput mfnrOutput;
    void* fusionWorkBuf;
    StDreInput dreInput;
    float blackLevel[4];
    uint16_t* yuv10Result;  // 10-bit NV12 result of the RGB-to-YUV step
    StFaceBlock faceBlock;  // count and face list of run-info copy 0
    int32_t sceneValue;
    void* outputWorkBuf;
    void* mfnrExtraBuf[2];  // both point to one buffer
    void* rawBuf;
    StRawInfo rawInfo;
    KovraStatInfoT kovraStatInfo;
    XmlCfgParams xmlCfgParams;
    MemAllocatorT* memAllocator;
    FrameOrderT frameOrder;
    uint8_t instanceNum;
    uint16_t* srcYuvData;
    uint16_t* imageExpRgb;
    uint16_t* imagePipleRgb;
    uint16_t* imageSegYuv;
    uint16_t* srcYuvCopyUptr;
    KovraRectT zoomRect;
    StGeometry geometry;
    int32_t gammaBps[kTableSize];
    int32_t gammaBps2[kTableSize];
    int32_t gtmBps[kTableSize];
    int32_t gtmBreakPoints[kTableSize];
    char instanceId[kInstanceIdSize];
    uint8_t hostTable[kHostTableEntries][kHostTableEntryBytes];
    int32_t hostTableCount;
    TaskHolder* bodyAndFaceSegTask;
    RetStatus bodyAndFaceSegStatus;
    TaskHolder* refOfflineIPETask;
    RetStatus refOfflineIPEStatus;
    TaskHolder* aidrcModelInitTask;
    RetStatus aidrcModelInitStatus;
    uint8_t hasDispatchOps;
    DispatchOpsT dispatchOps;
    uint8_t aidrcUseChipSDK;
    AidrcNNHandle aidrcNNHandle;
    uint8_t isUseQnnNPU;
    uint16_t* deGammaLut;
    uint16_t* deGtmLut;
    uint8_t humanParInfoFlag;
    HumanParInfoT humanParInfo;  // the human-parsing buffers the library allocated; freed from here
    Raw2YuvClient* raw2yuvClient;
    int64_t requestPrepareUs;  // preparation time of the current request's frames, microseconds
    uint8_t tuningWarned;      // initAlgo's tuning load warned: every request's message text says so
    // Members of the fusion and DRC stages.
    int32_t longReleased;  // 1 when the long image was released
    int32_t dreValueA;
    uint64_t dreValueB;
    DgainFusionProcessParams dgainFusionProcessParams;
    int32_t wideMode;
    int32_t wideWidth;
    int32_t wideHeight;
    int32_t wideStride;
    int16_t* wideSrcImage;
    uint16_t* wideRgbPending;
    uint16_t* auxPlane;
    void* ctxBuffer;
    uint8_t ipePending;
    int32_t ctxWordA;
    uint8_t ctxByteA;
    uint8_t ctxByteB;
    int32_t ctxWordB;
    float toneOut[2];
};
static_assert(std::is_trivially_copyable<StSoftIspParam>::value, "the soft-ISP record is plain data");

struct AlgoContext {
    KovraRunInfoT runInfo0;  // the caller's record of frame 0 of the current request
    KovraRunInfoT runInfo1;  // zeroed, never filled
    StSoftIspParam softIsp0;
    StSoftIspParam softIsp1;
};

// Zeroes the four parts, then clears the counters and marks the first two task slots not run
// (-994). 0 or -989 ("memcpy_s error!").
int InitGloble(AlgoContext* context);

// Frame 0: clears the stage buffer pointers the request starts without, stores the black levels
// and copies the 257 values of run-info byte 180 into the fusion input.
void CopyRunInfoTables(StSoftIspParam* record, const KovraRunInfoT* runInfo);

// 0 (ProcessMode = algoType) or -995 for an algoType above 3.
int GetAlgoMode(uint32_t algoType, uint32_t cameraID, int32_t* processMode);

// Frame-0 set-up of the record from run-info copy 0: 0, -995, -1000 or -989. Run after
// GetFrameOrder (it reads frameOrder).
int InitKovra(StSoftIspParam* record, StRawInfo* rawInfo, KovraRunInfoT* runInfo);

// Reference frame: skips the short-exposure fusion path when SLFBypass is set or the
// registration did not keep it. Returns 0.
int UpdateInitKovra(StSoftIspParam* record);

// Frees every buffer the request allocated into the record (tag "UninitKovra"), clearing each
// pointer. Null pointers are skipped; a null record is ignored.
void UninitKovra(StSoftIspParam* record);
