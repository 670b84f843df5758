// The records of one DRC run: the per-run block (TAG_DRC_PARAM) that KovraSoftDrcModule fills
// and hands to every step, the AI-DRC driver's working planes (DrcMem), the per-request tone
// parameters (DrcFrameParam) and the blending record kept by the stage (DrcBlendingInfo).
//
// Gain maps (drcMap, drcMapDs) hold the gain from a fused sample (bitWidthDark bits) to the
// 14-bit output in Q9: value / 512 = output / input, so an unchanged tone is
// 2^(23 - bitWidthDark) (DrcUnityGain). Application: out = min((in * map + 256) >> 9, 16383).
#pragma once
#include <cstdint>

#include "config/xml_cfg_params.h"
#include "drc/drc_types.h"
#include "pipeline/algo_context.h"
#include "pipeline/gamma_tables.h"

constexpr int kDrcOutBits = 14;
constexpr int kDrcOutMax = (1 << kDrcOutBits) - 1;
constexpr int kGainMapShift = 9;
constexpr int kFaceRecordBytes = 60;
constexpr int kDrcNameSize = 32;

// The gain map value that leaves a sample of bitWidthDark bits at its place on the 14-bit scale.
inline uint16_t DrcUnityGain(int bitWidthDark)
{
    const int shift = 23 - bitWidthDark;
    return static_cast<uint16_t>(shift >= 0 && shift < 16 ? (1 << shift) : 0);
}

// Switches handed to the network input step; only the low 32 bits travel on.
struct ST_FUNC_ENABLE {
    uint32_t bits;
    uint32_t reserved;
};

// Owned by KovraSoftDrcModule for one request; the network stage reads it through TAG_DRC_PARAM.
struct DrcBlendingInfo {
    int height;
    int width;
    int stride;
    uint16_t* ispYuv;              // NV12, 14 bits: height luma rows, then height / 2 chroma rows
    uint16_t* ispWeightY;          // 512 x 512 luma thumbnail of ispYuv
    uint16_t* ispDrcYuvDSDegamma;  // 512 x 512, made by the network stage
    DrcBlendingParams* drcBlendingParams;  // the statistics record's
};

struct DrcMem;

struct TAG_DRC_PARAM {
    int32_t algoType;
    uint16_t* rgbData;       // the fused planes, in place
    uint16_t* rgbDataDGain;
    uint16_t* drcMap;        // height x stride, Q9 (see above)
    uint16_t* auxPlane;
    int32_t faceNum;
    const FaceInfoT* faceInfo;
    StRawInfo rawInfo;
    XmlCfgParams xmlCfgParams;
    int32_t width;
    int32_t height;
    int32_t stride;
    KovraStatInfoT kovraStatInfo;  // written by the steps, copied back at the end
    DrcBlendingParams drcBlendingParams;
    int32_t finalSdResult;
    void* ctxBuffer;
    int32_t dreValueA;
    uint64_t dreValueB;
    int32_t ctxWordA;
    uint8_t ctxByteA;
    uint8_t ctxByteB;
    int32_t ctxWordB;
    DgainFusionProcessParams dgainFusionProcessParams;
    int32_t bitWidthDark;
    int32_t bitWidthFull;
    int32_t rgbWidth;
    int32_t rgbHeight;
    int32_t rgbStride;
    int32_t maxValueThDark;
    AidrcConfig* aidrcConfig;  // inside this block's own configuration copy
    HumanParInfoT* humanParInfo;
    int32_t isVividColor;
    uint8_t portraitMode;      // nothing writes it
    GammaDefParam gammaDefParam;
    int32_t evFirst;
    int32_t refFrameEv;
    uint8_t refFrameIndex;
    float runInfoFloatA;
    float toneOut[2];
    int32_t dgain;
    float dreRatio;
    int32_t reCalcPercent;
    int32_t expoTime;
    int32_t maxPlane0;
    int32_t wideMode;
    int32_t wideWidth;
    int32_t wideHeight;
    int32_t aeTargetType;      // nothing writes it
    DrcMem* drcMem;            // cleared when the driver returns
    float luxIndex;
    char modelName[kDrcNameSize];
    char modelVersion[kDrcNameSize];
    DrcBlendingInfo* drcBlendingInfo;
    uint8_t aidrcUseChipSDK;
    AidrcNNHandle* aidrcNNHandle;
    int32_t segReadyFlag;      // run-info copy 0's, the body mask's validity
};

// The AI-DRC driver's planes. Half planes: width / 2 x height / 2 with a pitch of the half width
// rounded up to 64 samples; quarter planes likewise at a quarter.
struct DrcMem {
    uint16_t* rgbData;
    uint16_t* rgbDataDGain;
    uint16_t* drcMap;
    uint16_t* auxPlane;
    uint16_t* rData;  // block of three half planes
    uint16_t* gData;
    uint16_t* bData;
    uint16_t* imgYLowDGainD4;  // only with the digital-gain fusion
    uint16_t* imgYDGainD16;    // block of four quarter planes, only with the digital-gain fusion
    uint16_t* imgYD4;          // block of two half planes
    uint16_t* imgYD4B;
    uint16_t* imgYd16;         // block of four quarter planes
    uint16_t* drcMapDs;        // block of two quarter u16 planes and one quarter u8 plane
    uint16_t* drcMapDsB;
    uint8_t* drcMaskD16;
    uint16_t* imgGray;         // block of a half and a quarter plane
    uint16_t* imgGrayDarkD16;
    uint16_t* imgRGBDarkD16[3];   // B, G, R quarter planes in imgYd16's block
    uint16_t* imgRGBDGainD16[3];  // in imgYDGainD16's block
    int16_t* drcGuideD16;
    uint8_t* gainMap;          // half plane of bytes, 255 after InitDrcMem
    uint8_t* maskD16;
    // Three full planes: the application's work (tempData), taken before the up-sampling, which
    // keeps its own work planes in it meanwhile; or null (each step takes blocks of its own).
    uint16_t* applyWork;
};

struct DrcFrameParam {
    int32_t isLowIso;
    int32_t ctxFlag;
    int32_t isDarkScene;
    int32_t hasFace;
    int32_t ctxValue;
    int32_t yuvBitWidth;
    int32_t rawValue;
    int32_t iso;
    int32_t expoTime;
    int32_t awbGain[3];
    int32_t ccm[9];
    int32_t evAbs;
    int32_t evGain;
    int32_t finalSdResult;
    uint16_t* auxPlane;
    int32_t faceNum;
    FaceInfoT* faceInfo;       // in the block of InitDrcMem
    uint8_t* maskPlaneD16;     // the same block
    uint8_t* maskPlaneD16B;
    int32_t quarterWidth;
    int32_t quarterHeight;
    int32_t quarterStride;
    void* ctxBuffer;
    GammaDefParam* gammaDef;
    int32_t optSwitch[5];      // opt_switch 3..7; entry 0 not 0 selects the face blending
    int32_t use_soft_ccm;
    int32_t use_de_shoot;
    int32_t use_overExpoProt;
    int32_t isUseAIDRC;
    int32_t dgain;
    int32_t vWeight;
    int32_t wideMode;
    DgainFusionProcessParams* dgainFusionProcessParams;
    uint8_t* aidrcStatInfo;    // the AI-DRC block of TAG_DRC_PARAM's statistics copy
    LimeCfgParams lime;
    LtmCfgParams ltm;
    GtmCfgParams gtm;
    SlightDrcParams slightDrc;
    CfgWord drcSdExtra[kDrcSdExtraWords];
    GainLimitParams gainLimit;
};

// The final gain application's record: the host half filled by the driver, the OpenCL half by
// the GPU step.
struct DeCpuParam {
    int width;
    int height;
    int stride;
    int bits;
    uint16_t* guideImageDrc;
    uint16_t* drcMap;
    uint16_t* rgbData;        // three planes in, interleaved out
    uint16_t* rgbDataDGain;
    uint16_t* inputNDR;
    uint16_t* tempData;       // three full-size planes
    uint16_t* imageDrc;
    uint16_t* imageY;
    int maxValue;
    int ccm[9];
    int useSoftCcm;
    int wideMode;
    int dgainShifted;
    int vWeight;
    int maxValueThDark;
    int maxU16;
    void* clMem[6];           // guide, gain map, RGB, work, imageDrc, imageY
    int clOffset[6];
};
