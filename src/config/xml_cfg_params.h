// The complete tuning parameter record, filled once at initialisation from "kovra_mc.xml" and
// "kovra_drc.xml" (tuning_loader.h) and only read afterwards. Sections: bypass switches, the
// network-bypass light level, MFNR, DRE, the DRC record with its LIME, tone-mapping, slight-DRC
// and AI-DRC rows, the AI-DRC model names, the RGB-to-YUV words, gamma, DRC blending and the two
// chip-SDK switches. Fields no reader writes stay zero.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "config/cfg_word.h"
#include "config/dre_config.h"
#include "config/gamma_config.h"
#include "config/mfnr_config.h"

// ---- global bypass switches ("/Config/Global/") ----
// Copied byte for byte into the statistics record: the byte positions are fixed.
#pragma pack(push, 1)
struct BypassCfgParams {
    uint8_t MFNRBypass;             // 0 or 1
    uint8_t SLFBypass;              // 0 or 1
    uint8_t HDRBypass;              // 0 or 1
    uint8_t NetProcessBypass;       // 0 or 1
    uint8_t EISBypass;              // 0 or 1
    uint8_t SegMaskBypass;          // 0 or 1
    uint8_t VividHDRBypass;         // 0 or 1
    uint8_t SLCCBypass;             // 0 or 1
    uint8_t CPIPEbypass;            // 0 or 1, default 1
    uint8_t OnlyLite;               // 0 or 1
    int32_t BayerMefIsoThldBypass;  // as read, unaligned
    uint8_t WideNonCompactBypass;   // low byte of the value read
    uint8_t DmcBypass;              // low byte, default 1
    uint8_t DmcDMCEnhaceBypass;     // low byte, default 1
    uint8_t SemanticSegBypass;      // low byte, default 1
};
#pragma pack(pop)
static_assert(sizeof(BypassCfgParams) == 18, "bypass switches are 18 bytes");
static_assert(offsetof(BypassCfgParams, BayerMefIsoThldBypass) == 10, "bypass byte 10");
static_assert(offsetof(BypassCfgParams, SemanticSegBypass) == 17, "bypass byte 17");

// ---- DRC tuning record ("/Config/<section>/", blocks "params_sd0" .. "params_sd2") ----
constexpr int kDrcSdCount = 3;
constexpr int kDrcLevelNum = 15;
constexpr int kDrcSceneNum = 8;
constexpr int DRC_PARAM_NUM = 111;     // LIME row: key + 110 values
constexpr int kDrcShortParamNum = 93;  // a LIME row may stop here; 93..110 then take defaults
constexpr int kLimeGainLutNum = 5;
constexpr int kLimeWordNum = 125;
constexpr int LTM_PARAMS_NUM = 86;
constexpr int kLtmShortParamNum = 74;  // a row may stop here; 74..85 then take defaults
constexpr int kGtmParamNum = 54;
constexpr int kSlightDrcReadNum = 87;  // slight-DRC row: key + 86 values, 1..19 used
constexpr int kClassifyNum = 10;
constexpr int kOptSwitchNum = 8;
constexpr int kDrcBlendReadNum = 9;
constexpr int kDrcBlendPoints = 6;
constexpr int kNightSkyValues = 7;
constexpr int kDrcSdExtraWords = 17;

// A double kept in two 32-bit words, so that the row keeps 4-byte alignment and no reference to
// a misaligned double can be formed. Read and write it with CfgDoubleGet and CfgDoubleSet.
struct CfgDouble {
    uint32_t words[2];
};

inline double CfgDoubleGet(const CfgDouble& value)
{
    double result;
    memcpy(&result, value.words, sizeof(result));
    return result;
}

inline void CfgDoubleSet(CfgDouble* value, double number)
{
    memcpy(value->words, &number, sizeof(number));
}

// One LIME tone row (125 words, 500 bytes). Words are named where their use is known, otherwise
// wN after their word index. Level rows are clamped, scene rows (added to a level row) are not.
struct LimeCfgParams {
    float luma_center;     // 0
    float weight_eps;
    float gf_eps_blur;
    float gf_eps_laplace;
    float gf_eps_weight;
    int w5;
    int w6;
    int gf_pyd_r;
    int gf_pyd_r_gain;
    int gamma_corr;
    int night_scene;  // 10
    int w11;
    int w12;
    int w13;  // w12 .. 4096
    int w14;  // w13 .. 4096
    int w15;
    int luma_edge_thr;
    int luma_boxf_r;
    int luma_plant_scale;
    float global_min;
    float global_max;  // 20
    float w21;
    float w22;
    float w23;
    float w24;
    int w25;
    int w26;
    float hlr_luma_center;
    float hlr_weight_eps;
    float gain_lut[kLimeGainLutNum];  // 29..33, from "gainlut%d"; neither converted nor clamped
    int w34;
    float gain_weight_center;
    float gain_weight_border;
    float gain_weight_face;
    float w38;
    float w39;  // 39
    float w40;
    float w41;
    float w42;
    float w43;
    float w44;
    int w45;
    float upsample_interception;
    int white_edge_low;
    int white_edge_high;
    int w49;
    int w50;  // 50
    int w51;
    int w52;
    int w53;
    int w54;
    int face_luma_goal;
    float lime_gamma_face;
    float face_bpv_factor;
    float face_weight_eps;
    int w59;
    int face_gf_max_r;  // 60
    int face_minus_std_scale;
    int face_last_pyd_r;
    float face_last_pyd_eps;
    int face_gain_weight;
    int face_erosion_r;
    int body_luma_gaol;
    float lime_gamma_body;
    float body_bvp_factor;
    int body_recover_scale;
    int sky_luma_goal;  // 70
    int sky_blue_goal;
    float lime_gamma_sky;
    float lime_gamma_blue;
    float sky_night_scale;
    int w75;
    int w76;
    int w77;
    int w78;
    int w79;
    int w80;  // 80
    int w81;
    float w82;
    float w83;
    float w84;
    float w85;
    float w86;
    float w87;
    float w88;
    float w89;  // w88 .. 1
    int w90;    // 90
    int w91;
    float detailEps;
    int detailGainInt;
    int w94;
    int w95;
    int w96;
    float w97;
    float w98;
    float w99;
    int w100;  // 100
    int w101;
    int w102;
    int w103;
    int w104;
    int w105;
    int w106;
    int w107;
    CfgDouble w108;  // 108..109
    int w110;     // 110
    float w111;
    int w112;
    float w113;
    int w114;
    int w115;
    int w116;
    float w117;
    float w118;
    int w119;
    int w120;  // 120
    int w121;
    int w122;
    int gtmMinScale;
    int w124;
};
static_assert(sizeof(LimeCfgParams) == 500, "LIME row is 125 words");
static_assert(offsetof(LimeCfgParams, gain_lut) == 29 * 4, "LIME gain LUT at word 29");
static_assert(offsetof(LimeCfgParams, detailEps) == 92 * 4, "LIME word 92");
static_assert(offsetof(LimeCfgParams, w108) == 108 * 4, "LIME word 108");
static_assert(offsetof(LimeCfgParams, gtmMinScale) == 123 * 4, "LIME word 123");

// Local tone-mapping row, 86 words: 0..68 int, 69 float, 70..71 int, 72..73 float, 74..85 int.
struct LtmCfgParams {
    CfgWord v[LTM_PARAMS_NUM];
};
static_assert(sizeof(LtmCfgParams) == 344, "LTM row is 86 words");

// Global tone-mapping row, 54 floats; the word indexes with a known use:
constexpr int kGtmDivisor = 27;
constexpr int kGtmSAvgLow = 30;
constexpr int kGtmSAvgHigh = 31;
constexpr int kGtmVWeightAtLow = 32;
constexpr int kGtmVWeightAtHigh = 33;
constexpr int kGtmBlackOffset = 43;
constexpr int kGtmMaxGainFactor = 50;

struct GtmCfgParams {
    float v[kGtmParamNum];
};
static_assert(sizeof(GtmCfgParams) == 216, "GTM row is 54 floats");

// Slight-DRC row (92 bytes). The first four words are set by the stage that runs it and stay 0
// in the tuning record.
constexpr int kSlightDrcDetailGains = 6;

struct SlightDrcParams {
    int width;
    int height;
    int stride;
    int bitDepth;
    int binX;  // 1..32, default 16
    int binY;  // 1..32, default 16
    int binZ;  // 1..32, default 8
    float s0;  // 0.01..3, default 1
    float s1;  // 0.01..3, default 1
    int posDetailGain[kSlightDrcDetailGains];  // 0..500, default 100
    int negDetailGain[kSlightDrcDetailGains];  // 0..500, default 100
    float dreRatio;     // -1..1, default 1
    int reCalcPercent;  // 1..10000, default 10
};
static_assert(sizeof(SlightDrcParams) == 92, "slight-DRC row is 23 words");

// YUV blending row: mode 0..2, then six points 0..1023.
struct DrcBlendLevelParams {
    int blendMode;
    int blendPoint[kDrcBlendPoints];
};

struct NightSkyParams {
    int values[kNightSkyValues];
};

// Minimum-gain limits ("gain_limit"): skip switch, low and high light level, luma ratio 0..1.
struct GainLimitParams {
    int skip;
    int lowLv;
    int highLv;
    float lumaRatio;
};

// ---- AI-DRC settings ("/Config/<section>/AIDRC/"), block 0 only ----
constexpr int kAidrcModelPairs = 8;
constexpr int kAidrcNameSize = 32;  // at most 31 characters

struct AidrcModelNameVersion {
    char modelName[kAidrcNameSize];     // "modelName<i>", default "model_aidrc_base"
    char modelVersion[kAidrcNameSize];  // "modelVersion<i>", default "B041_20200122_0"
};

// Skin-mask filling: mouth and eye modes (0 off, 1 face mean, 2 white) and a dilation divisor.
struct FillSkinMaskCfg {
    uint8_t mouthMode;  // 0..2
    uint8_t eyeMode;    // 0..2
    int dilationDiv;    // 30..300, default 50
};

struct AidrcConfig {
    uint8_t isUseAIDRC;  // low byte of the value read
    int isoThrd;         // default 600
    int lvThrd;
    float faceArea[4];  // default 10, 20, 1, 1
    float faceAvg[4];   // default 10, 18, 1, 1
    uint8_t useAEType;
    AidrcModelNameVersion models[kAidrcModelPairs];  // pairs 1 .. 8 of the keys
    uint8_t isInputGrayImgYVFusion;
    float inputHigh[2];  // 1..16 and 0.1..10, default 8, 1
    FillSkinMaskCfg fillSkinMask;
};

// One parameter block, tagged with the scene-detection result it stands for.
struct DrcSdParams {
    int sd_result;
    int levelCount;  // valid light-level rows, at most 15
    int sceneCount;  // valid scene rows, at most 8
    int levelLv[kDrcLevelNum];
    int classify_lv[kClassifyNum];  // block 0 only
    int classify_ev[kClassifyNum];  // block 0 only
    LimeCfgParams limeLevel[kDrcLevelNum];
    int sceneId[kDrcSceneNum];
    LimeCfgParams limeScene[kDrcSceneNum];
    float gain_estimated_max;  // 1..50
    int opt_switch[kOptSwitchNum];  // block 0 only
    float face_ratio[2];            // block 0 only
    int drcBlendCount;              // block 0 only
    int drcBlendLv[kDrcLevelNum];
    DrcBlendLevelParams drcBlend[kDrcLevelNum];
    GainLimitParams gain_limit;  // block 0 only
    AidrcConfig aidrc;           // block 0 only
    LtmCfgParams ltm[kDrcLevelNum];
    GtmCfgParams gtm[kDrcLevelNum];
    int slightDrcCount;
    int slightDrcLv[kDrcLevelNum];
    SlightDrcParams slightDrc[kDrcLevelNum];
    int nightSkyCount;  // block 0 only, 1..15
    NightSkyParams nightSky[kDrcLevelNum];
    int use_soft_ccm;           // block 0 only
    int use_de_shoot;           // block 0 only
    int use_overExpoProt;       // block 0 only
    int use_expo_compensation;  // block 0 only
    int clip_lite_value;        // block 0 only, default 1
    // Row read by the DRC stage (i32 x4, f32 x8, i32 x4, f32); no key fills it, it stays 0.
    CfgWord drcSdExtra[kDrcSdExtraWords];
};

struct DrcCfgParams {
    DrcSdParams sd[kDrcSdCount];
};

// ---- AI-DRC model directory and tensor names ("/Config/ORVANE/AIDRC/") ----
constexpr int kModelPathSize = 100;   // at most 98 characters
constexpr int kTensorNameSize = 32;   // at most 30 characters
constexpr const char* kDefaultModelPath = "/odm/etc/camera/cnnmodel/KOVRA_V2/";

struct AidrcNetCfgParams {
    char modelPath[kModelPathSize];  // phone path ending with "/"; model files are appended to it
    char modelRGBBaceSrcName[kTensorNameSize];
    char modelRGBBaceProtraitSrcName[kTensorNameSize];
    char modelVividSrcName[kTensorNameSize];
    char modelRGBBaceDstName[kTensorNameSize];
    char modelRGBBaceProtraitDstName[kTensorNameSize];
    char modelVividDstName[kTensorNameSize];
};

// ---- RGB-to-YUV words: no key; the DRC stage writes the words after lscBypass ----
struct Raw2yuvCfgParams {
    int lscBypass;  // 0: lens-shading conversion runs
    int width;
    int height;
    int faceNum;
    const void* faceInfo;  // the run information's face records
};

// ---- DRC blending ("/Config/ORVANE/drc_blend/") ----
constexpr int kDrcBlendSets = 2;  // set 0 without faces, set 1 with
constexpr int kDrcBlendLevelRows = 14;
constexpr int kDrcBlendRowValues = 13;

struct DrcBlendCfgParams {
    int nLev;            // default 3
    int hueYellowLeft;   // default 15
    int hueYellowRight;  // default 48
    int hueRedLeft;      // default 14
    int hueRedRight;     // default 221
    // Row: light level, run, centerLite, centerPelq, sigmaLite, sigmaPelq, ratioLite,
    // sigmaHueYellow, threshPelq, threshLite, ratioHue, saturationLeft, saturationRight.
    float levelRows[kDrcBlendSets][kDrcBlendLevelRows][kDrcBlendRowValues];
    int levelRowCount[kDrcBlendSets];
    int evOffset;  // exposure offset in thousandths of a stop; no key fills it
};

// ---- the whole record ----
struct XmlCfgParams {
    BypassCfgParams bypassCfgParams;
    int lvThresh;  // network-bypass light level, default 400
    MfnrCfgParams mfnrCfgParams;
    StDreFusionCfg dreFusionCfg;
    DrcCfgParams drcCfgParams;
    AidrcNetCfgParams aidrcNetCfgParams;
    Raw2yuvCfgParams raw2yuvCfgParams;
    GammaCfgParams gammaCfgParams;
    DrcBlendCfgParams drcBlendCfgParams;
    uint8_t aidrcUseChipSDK;  // 0 or 1
    uint8_t isUseQnnNPU;      // 0 or 1
};
