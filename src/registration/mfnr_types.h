// Records that carry the registration through a request: the per-request results that travel to
// the host inside the statistics (StMfnrRegInfo), the alignment context that lives in the soft-ISP
// record (StMfnrParam), the trace points handed to the exposure fusion (StTracePointSet) and the
// KLT homography state of the tracker. ImgMemoryFree releases what the alignment context owns.
//
// Index conventions: slot s of trackedCount, inlierCount and hMatrix belongs to frame s + 1 (the
// reference frame's slot is never written); outOfFusion, ghostPercent and contrast are indexed by
// the frame index itself.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/pic.h"
#include "registration/reg_types.h"

struct FrameOrderT;
struct StRawInfo;
struct FaceInfoT;
struct KLTTrackingContext;
struct KltSelectionAhead;

constexpr int kMfnrMaxFrames = 14;

// ---- registration results (inside KovraStatInfoT at byte 1645; laid out for the host) ----
#pragma pack(push, 1)
struct StMfnrRegInfo {
    int32_t mergedFrames;                 // 1 (the reference) after the alignment set-up
    int32_t processedFrames;              // 0 after the alignment set-up
    int32_t trackedCount[kMfnrMaxFrames]; // per slot: features tracked
    int32_t inlierCount[kMfnrMaxFrames];  // per slot: pairs kept by the robust fit
    HMatrix hMatrix[kMfnrMaxFrames];      // per slot: the frame's homography to the reference
    HMatrix hMatrixEShort12;              // E-short frame 1 to E-short frame 2
    uint8_t outOfFusion[kMfnrMaxFrames];  // per frame: 1 keeps the frame out of the fusion
    float ghostPercent[kMfnrMaxFrames];   // per frame: share of ghost pixels, 0 to 1
    uint32_t contrast[kMfnrMaxFrames];    // per frame: contrast value
    int32_t rawFrameWord;                 // cleared per frame by the raw path
};
#pragma pack(pop)
static_assert(sizeof(StMfnrRegInfo) == 790, "StMfnrRegInfo layout");
static_assert(offsetof(StMfnrRegInfo, trackedCount) == 8, "StMfnrRegInfo layout");
static_assert(offsetof(StMfnrRegInfo, inlierCount) == 64, "StMfnrRegInfo layout");
static_assert(offsetof(StMfnrRegInfo, hMatrix) == 120, "StMfnrRegInfo layout");
static_assert(offsetof(StMfnrRegInfo, hMatrixEShort12) == 624, "StMfnrRegInfo layout");
static_assert(offsetof(StMfnrRegInfo, outOfFusion) == 660, "StMfnrRegInfo layout");
static_assert(offsetof(StMfnrRegInfo, ghostPercent) == 674, "StMfnrRegInfo layout");
static_assert(offsetof(StMfnrRegInfo, contrast) == 730, "StMfnrRegInfo layout");
static_assert(offsetof(StMfnrRegInfo, rawFrameWord) == 786, "StMfnrRegInfo layout");

// ---- trace points (in the fusion input, next to the alignment context) ----
struct StTracePointSet {
    int32_t traceValid;      // 1 once the registration copied its point pairs into points
    int32_t pointCount;      // divnum_x x divnum_y x fnum_block of the tracking context
    int32_t valuesPerPoint;  // 6: one MatchPoint
    int32_t halfWidth;
    int32_t halfHeight;
    int32_t halfStride;      // (width / 2 + 63) & ~63
    float* points;           // pointCount x 6 floats, a pool block (tag "KovraMfnrSoftISPParamInit2")
};

// ---- KLT homography state ----
// Made at the reference frame, released at the last frame or by ImgMemoryFree. The handle and its
// tracking context are pool blocks; the two point arrays and their records are on the process
// heap (AlgoMalloc), pointCount = divnum_x x divnum_y x fnum_block of the context.
struct KltHomographyHandle {
    MatchPoint** refPoints;   // reference features and their latest tracked positions
    MatchPoint** workPoints;  // scratch for background priority and face registration
    KLTTrackingContext* tc;
    int32_t width;
    int32_t height;
    unsigned char* refImage;
    unsigned char* matchImage;
    int16_t* imgTmp;
    int32_t iso;
    float weight;
    int32_t refFeaturesReady;
    int32_t ransacMaxIters;
    float ransacThreshold;
    float ransacConfidence;
    int32_t minPointNum;
    float* tracePoints;        // points of the request's StTracePointSet
    StTracePointSet* traceSet;
    KltSelectionAhead* selectionAhead;  // a reference selection running ahead of its call, or null
};

// Releases the point arrays and records and the tracking context (tc cleared); does nothing when
// the context was never created. The handle itself stays.
void KltHomographyUninit(KltHomographyHandle* handle);

// ---- parameter blocks handed to the long-frame fusion ----
struct MfnrGhostAppendParams {
    int16_t ghostFactor;  // factor x 1024
    int16_t ghostDark;    // dark level x 128
    int16_t ghostC;       // c x 16
    // Row values 1, 2, 3, 4, 5, 6, 12, 13, 14 of the selected append row, the EV-difference
    // weight, row value 22.
    int32_t appendValues[11];
};
static_assert(sizeof(MfnrGhostAppendParams) == 52, "MfnrGhostAppendParams layout");

struct MfnrLongFusionParams {
    int32_t runLongFusion;  // row value 0 of the selected append row is 1
    int32_t word1;
    float wellExpoLong;
    float wellExpoShort;
    float gainOne[2];       // 1.0
    int32_t words6[7];
    int32_t rowValues7to10[4];
    int32_t word17;
    int32_t rowValue11;
    int32_t words19[7];
    int32_t rowFlags15to17[3];  // 1 when the row value is non-zero
    int32_t rowValues18to21[4];
    HMatrix hMatrixEShort12Copy;
    int32_t onlyLongDebug;
    int32_t rowValue23;
};
static_assert(sizeof(MfnrLongFusionParams) == 176, "MfnrLongFusionParams layout");
static_assert(offsetof(MfnrLongFusionParams, hMatrixEShort12Copy) == 132, "MfnrLongFusionParams layout");

constexpr int kMfnrNoiseTableSize = 256;

// ---- brightness normalisation of the registration images ----
struct BrightnessNormalizeParams {
    struct {
        int32_t run;  // 1: the GPU step applies the brightness curve
        float power;
    } paramsCFG;
    unsigned char* lut;  // 2^bits entries, a pool block; exists only when run is 1
    float refRatio;      // ISO over exposure time of the reference frame
    float refGain;       // 2^(-EV / 1000) of the reference frame
    float frameGain;     // the current frame's gain
    int32_t maxValue;    // 2^bits - 1
    int32_t blackLevel;
};

// The request's face block: the count and the run information's face list.
struct StFaceBlock {
    int32_t faceNum;
    FaceInfoT* faceList;
};

// ---- the raw multi-frame path (kovra_mfnr.h, ghost_raw.h; no caller on the request road) ----
constexpr int kBayerPlanes = 4;
struct StMfnrRawPath {
    // Set by the path's owner.
    int32_t mfnrEnable;    // 0: only the single-frame bypass runs
    int32_t bypassIndex;   // the frame the bypass runs at
    int32_t isTripod;      // 1: the camera is held still, frames are not registered
    int32_t bayerPattern;  // layout code 0 to 3 of the raw frames
    int32_t bitWidth;      // of the raw frames; 14 after the final scaling
    int32_t blackLevel[4];
    Pic rawFrame;           // the current frame: one 16-bit Bayer plane (caller's memory)
    Pic output;             // the result, the raw frame's geometry (caller's memory)
    uint16_t* weightImage;  // the bypass's weights, ((width / 2 + 63) & ~63) x (height / 2) (caller's)
    // Ghost detection and blending of the half-size planes (owned by the path).
    int32_t ghostBlackLevel;  // black level of the re-level
    float levelValue[2];      // the re-level ratio is levelValue[1] / levelValue[0]
    uint8_t relevelSwitch;    // 1: the accumulation is re-levelled and not added to
    int32_t accumulateMode;   // 1: mask statistics are accumulated
    Pic refGhost;             // three smoothed 16-bit planes of the reference
    Pic refBayer;             // the reference's four planes
    Pic curBayer;             // the current frame's four planes
    Pic warpBayer;            // the current frame warped onto the reference
    Pic accumBayer;           // four planes of sums
    uint8_t* ghostMask;       // the registration mask
    uint8_t maskOwned;        // 1: the path made the registration mask
    uint16_t* inputPlanes[kBayerPlanes];   // blended in where the mask is set
    uint16_t* outputPlanes[kBayerPlanes];  // blended into, then accumulated
    uint16_t* accumPlanes[kBayerPlanes];
    int32_t planeCount;
    int32_t* accumulatedFrames;  // may point into the packed results record: not aligned
    int32_t width;   // of the half-size planes
    int32_t height;
    int32_t stride;
    uint8_t* dumpMap;  // debug dumps: an 8-bit map and three grey planes
    Pic dumpGrey;
};

// ---- the alignment context ("pMfnr") ----
// Cleared whole at frame 0 of every request before the alignment set-up runs.
struct StMfnrParam {
    // Per-frame parameters.
    int32_t frameNum;
    int32_t curFrameIdx;
    int32_t contrast;
    int32_t isoSpeed;
    int32_t expoTime;
    // Links set at frame 0.
    StRawInfo* rawInfo;
    FrameOrderT* frameOrder;
    const int32_t* segParams;  // seg_params of the configuration
    int32_t processMode;
    StFaceBlock faceBlock;
    // More per-frame values.
    int32_t frameIdx;
    uint8_t longOutOfFusion;  // a long frame failed its check
    uint8_t regFlagInit;      // written into outOfFusion at the start of each frame
    int32_t runEShort;        // 1: at least two E-short frames, registered as a pair at the last frame
    int32_t regValid;         // 1 once the reference frame's set-up succeeded; keeps the short-exposure
                              // fusion path (0 after the clear at frame 0 and after a failed set-up)
    // The alignment context proper.
    int32_t frameCount14;
    int32_t eShortIdx1;
    int32_t eShortIdx2;
    int32_t blackLevel10;
    int32_t regMaskMode;
    int32_t regMaskWidth;
    int32_t regMaskHeight;
    Pic workU16;  // four 16-bit planes
    Pic greyRef;
    Pic greyMatch;
    Pic greyEShort1;
    Pic greyEShort2;
    unsigned char* regMask;
    uint16_t noiseTable[kMfnrNoiseTableSize];
    KltHomographyHandle* kltHandle;
    MfnrGhostAppendParams ghostAppendParams;
    float threshTranslate;
    float threshRotate;
    float threshZoom;
    int32_t threshNumFeature;
    int32_t threshContrast;
    float smallMotion[6];  // ratio 0..2, translate, rotate, zoom limits
    StMfnrRegInfo* regInfo;
    int32_t eShortAroundRef;
    MfnrLongFusionParams longFusionParams;
    BrightnessNormalizeParams brightnessNormalize;
    int32_t bitWidth;
    int32_t refIso;
    int32_t refExpoTime;
    // Soft-ISP values held during the request and written back at the last frame.
    int32_t heldWord;
    int32_t heldPair[2];     // kept swapped
    uint8_t heldBlock[16];   // kept with its halves swapped
    int64_t heldValues[2];
    HMatrix* faceMatrices;   // the soft-ISP record's 14 face matrices
    int32_t (*faceCounts)[2];  // and 14 face-count pairs
    StMfnrRawPath raw;
};

// Frees the raw path's images, the four grey images, the 16-bit work image, the brightness table
// (tag "ImgMemoryFree")
// and the KLT state (the handle returned to the pool, kltHandle cleared). Every release leaves
// its object empty, so a second call, or a call on a context never filled, does nothing. A null
// context is ignored.
void ImgMemoryFree(StMfnrParam* mfnr);
