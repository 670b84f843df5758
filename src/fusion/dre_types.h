// Records of the exposure fusion: the light-level parameter words (StDreParam), the stage's
// parameter record with its frame groups (StRgbESLFParam, StSLParam), the per-frame inputs and
// host buffers of the fusion stages (StRgbSLFParam, StFusionEShortParam), the exposure-gain,
// ghost-detection and hole-fill records, and the per-frame views of the preparation.
//
// Scales: the reference planes enter at 14 bits and are fused at the E-short group's 12 bits;
// fusion weights 1024 = 1.0; masks hold 0 or 255. Images are three 16-bit planes (R, G, B), each
// height rows of stride samples, one after the other.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/pic.h"
#include "config/cfg_word.h"
#include "registration/reg_types.h"

constexpr int kSlFrames = 10;        // frames a group can hold
constexpr int kDreParamWords = 59;
constexpr int kFusionBitsIn = 14;    // bit depth of the RGB the fusion receives
constexpr int kEShortBitWidth = 12;  // bit depth the E-short fusion works at
constexpr int kLongBitWidth = 14;
constexpr int kLongFusionInfoBytes = 108;
constexpr int kGhostParamBlockBytes = 52;
constexpr int kNoiseSigmaEntries = 256;
constexpr int kExposureGainTemplateOffset = 24;  // bytes into the appended-parameter block

// ---- the 59 light-level words, by position ----
enum DreWord : int {
    kDreRunCheckRegistration = 0,  // i32: 1 runs the trace-point check, else no E-short frame is usable
    kDreExpoThreshold = 1,         // i32
    kDreMaskFusionRatio = 2,       // f32
    kDreGhostBlurSigma = 3,        // 2 x f32
    kDreGhostBlurLength = 5,       // 2 x i32
    kDreGhostMixWeight = 7,        // 3 x i32, summing to 256 once interpolated
    kDreRangeValid = 10,           // 2 x f32
    kDreGhostAux = 12,             // f32, i32
    kDreDarkLevelGain = 14,        // i32
    kDreNoiseGain = 15,            // i32
    kDreCGain = 16,                // i32
    kDreBetaRamp = 17,             // 2 x f32
    kDreGhostWeightRamp = 19,      // 2 x f32
    kDreAlphaRamp = 21,            // 2 x f32
    kDreFusionWeightRamp = 23,     // 2 x f32
    kDreDGhostParams = 25,         // 7 words: dilation x 4, blur length, blur sigma (f32), four i32
    kDreThScale = 32,              // f32: limit of |h0 - 1| and |h4 - 1|
    kDreThTranslation = 33,        // f32: limit of |h2| and |h5|
    kDreThPerspective = 34,        // f32: limit of |h6| and |h7|
    kDreThRatioBackFailTrace = 35, // f32
    kDreThNumBackFailTrace = 36,   // i32
    kDreThRatioHoleOverExposure = 37,  // f32
    kDreSceneHoleFactor = 38,      // f32 (scene 13)
    kDreThRatioHoleImg = 39,       // f32
    kDreHoleImgFactor = 40,        // f32, forced to 1.0 by the stage entry
    kDreUnreadWords = 41,          // 3 words
    kDreSelectParams = 44,         // i32, i32, i32, f32, i32, i32
    kDreFaceGhostParam = 50,       // i32, 0 without faces
    kDreHoleFill = 51,             // 8 x i32, in the order of StHoleFillParam
};
constexpr int kDreDGhostWords = 7;
constexpr int kDreSelectWords = 6;
constexpr int kDreHoleFillWords = 8;

struct StDreParam {
    CfgWord w[kDreParamWords];
};
static_assert(sizeof(StDreParam) == 236, "StDreParam is 59 words");

// ---- one group of frames (the E-short or the long frames) ----
struct StSLParam {
    int32_t numFrame;
    int32_t flag[kSlFrames];  // 1: the frame may be fused
    uint32_t iso[kSlFrames];
    float expo[kSlFrames];
    HMatrix hMatrix[kSlFrames];  // full resolution
    uint16_t* refImage;
    uint16_t* images[kSlFrames];
    uint32_t bitWidth;
    uint32_t maxValue;  // (1 << bitWidth) - 1, the fusion's maximum after a fusion
};

// ---- the stage's parameter record ("rgbESLF") ----
struct StRgbESLFParam {
    uint32_t width;
    uint32_t height;
    uint32_t stride;
    uint32_t isoRef;
    uint32_t expoRef;
    float exposureGainDiff[2];
    int32_t skipEShortFusion;
    const void* appendParams;     // registration's appended parameters (first word runLongFusion)
    const void* ghostParamBlock;  // 52 bytes
    const uint16_t* noiseTable;   // 256 entries
    char* messageText;            // 256 bytes of the statistics
    StSLParam eShortParam;
    uint32_t bitWidthDark;
    uint32_t maxValueThDark;
    StSLParam longParam;
    uint16_t** longImageSlot;
    uint32_t dgainFusionCopy[2];
    uint16_t* rgbDataDGain;
    uint8_t longFusionInfo[kLongFusionInfoBytes];
    uint8_t longOutOfFusion;
    float longFrameValue;
    int32_t runLSCRaw2RGB;
    StDreParam dreParam;
    HMatrix hMatrixEShort12;  // half-size registration scale
    float ratioHoleOverExposure;
    float ratioHoleImg;
    int32_t sceneId;
};

// ---- exposure gain of an E-short frame against the reference ----
struct StExposureGain {
    int32_t isoShort;   // reference ISO
    float expoShort;    // reference exposure
    int32_t isoLong;    // other frame's ISO
    float expoLong;     // other frame's exposure
    int32_t expoThreshold;
    float rangeValid[2];
    int32_t slRatioTh[2];
    int32_t slWeight[2];
    int32_t weight_fusion_sl;
    float gainCurrent[3];
    float longDarker;
    float gainDiff;
    float gainDiffNext;  // the word after gainDiff, reported with it
};
static_assert(sizeof(StExposureGain) == 72, "StExposureGain layout");

// ---- ghost-detection parameters ----
struct StGhostDetectParam {
    // The registration's 52-byte block.
    uint16_t factor;      // Q10
    uint16_t dark_level;  // Q7
    uint16_t c;           // Q4
    uint16_t reserved16;
    int32_t darkFactor;
    int32_t thresh_binary;
    int32_t morphRadius;
    int32_t darkLevelGain;
    int32_t cGain;
    int32_t noiseGain;
    int32_t reserved[3];
    int32_t darkLevelGainRaw;
    int32_t reserved2;
    // Filled by the fusion.
    uint16_t noiseSigma[kNoiseSigmaEntries];
    int32_t bitWidth;
    int32_t blackLevel;
    Pic rgbChRef;
    Pic rgbChWarp;
    void* sampleBuffers[2];
    uint8_t* ghostMask;
    void* workBuffers[13];
    CfgWord ghostAux[2];
    uint16_t* weightAlphaRef;
    uint16_t* weightBetaRef;
    const float* ghostWeightRamp;
    const void* unreadWord;
    int32_t faceGhostParam;
};
static_assert(offsetof(StGhostDetectParam, noiseSigma) == kGhostParamBlockBytes, "ghost block is 52 bytes");

// ---- hole-fill parameters ----
struct StHoleFillParam {
    int32_t enable;
    int32_t holeTh;
    int32_t widowSize;
    int32_t erosionR;
    int32_t holeFillWord4;
    int32_t surfaceBlurR;
    int32_t boxFilterR;
    int32_t maxValueTh;
    int32_t holePixelTh;
    uint16_t width;
    uint16_t height;
    uint16_t stride;
    uint16_t bitWidth;
    uint16_t* grayMax;      // not owned
    uint8_t* maskOverExpo;  // height x stride bytes
    uint8_t* maskHole;      // height x stride bytes
};

// ---- per-frame views of the preparation ----
struct StRgbSlfFrame {
    Pic refPic;
    Pic matchPic;
    Pic warpPic;
};

struct WarpBlock {
    void* pointer;
    int32_t values[3];
};

// ---- per-frame inputs of the fusion stages ("rgbSLF") ----
struct StRgbSLFParam {
    int32_t bitWidth;
    uint32_t width;
    uint32_t height;
    uint32_t stride;
    float gainScale;  // 2^(14 - bitWidth)
    uint8_t* ghostMap;
    uint16_t* ghostMapBlur;
    uint16_t* grayDataRef;
    uint16_t* weightFusionMask;
    uint16_t* refImage;
    uint16_t* eShortImage;
    Pic firstEShort;
    HMatrix hMatrix;
    StExposureGain exposureGain;
    StGhostDetectParam ghostDetectParam;
    WarpBlock warpBlock;
    int32_t runLSCRaw2RGB;
    uint8_t warpFlag;
    int32_t sceneId;
    float ghostPercent;  // ghost fraction of the long-frame detection
};

// ---- the fusion's host buffers ("paramFusion"); N = height x stride ----
struct StFusionEShortParam {
    uint8_t* ghostMap[kSlFrames];        // N bytes each
    uint8_t* maskUnderExposure;          // N bytes
    uint8_t* maskOverExposure;           // N bytes
    uint16_t* ghostMapBlur[kSlFrames];   // 2N bytes each
    uint16_t* grayDataRef;               // 2N bytes
    uint16_t* weightFusionMask;          // 2N bytes
    Pic rgbChRef;
    Pic rgbChWarp[kSlFrames];
    uint32_t width;
    uint32_t height;
    uint32_t stride;
    uint32_t numFrame;
    uint32_t bitWidth;
    float ghostBlurSigma[2];
    int32_t ghostBlurLength[2];
    int32_t ghostMixWeight[3];
    float fusionWeightRamp[2];
    float maskFusionRatio;
    CfgWord dGhostParams[kDreDGhostWords];
    StHoleFillParam holeFillParam;
    float ratioHoleOverExposure;
    float ratioHoleImg;
    CfgWord selectParams[kDreSelectWords];
    uint32_t numOverExposure;
    uint32_t numHole;
    int32_t sceneId;
};
