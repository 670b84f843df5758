// Readers of further tuning sections that the tuning loader does not call: raw-domain noise
// reduction, highlight recovery, scene-lighting colour correction, base zoom ratios, demosaic
// detail enhancement, low-resolution modes, ellipse-mode ISO limits, black levels, multi-exposure
// hole filling and a default noise-model gain table. Each fills a record its caller passes:
// defaults first, then the keys the file holds.
// Unless a reader says otherwise it returns 0 when every key was found, 1002 when at least one
// was missing (defaults kept) and -989 when a copy of its defaults failed.
#pragma once
#include <cstdint>

#include "config/cfg_word.h"

class CXmlConfig;

// ---- raw-domain noise reduction ("/Config/RAWNR/") ----
constexpr int kRawnrIsoSections = 13;
constexpr int kRawnrSkinRows = 13;  // rows 0..2 by exposure, 3..12 by ISO
constexpr int kRawnrSkinValues = 27;

struct RawnrNoiseProfile {
    float K_A;
    float K_B;
    float B_A;
    float B_B;
    float unread;  // no key
    int BLC;
    float LAYER0_NOISE_SCALE[4];
    float LAYER1_NOISE_SCALE[4];
    float LAYER2_NOISE_SCALE[4];
    float TUNING_DARK_NOISE[6];
};

struct RawnrCfgParams {
    float isoSections[kRawnrIsoSections];                 // "ISO_SECTIONS"
    float skinTh[kRawnrSkinRows][kRawnrSkinValues];       // "SKIN_TH/exp<k>", "SKIN_TH/iso<k>"
    RawnrNoiseProfile noiseProfile;                       // "NOISE_PROFILE/"
    int ISO_1;                                            // "ISO_1"
    RawnrNoiseProfile noiseProfile1;                      // "NOISE_PROFILE_1/", else a copy of the first
};
static_assert(sizeof(RawnrCfgParams::skinTh) == 1404, "skin-threshold table size");

int GetRawnrDefault(RawnrCfgParams* rawnr);
int GetRawnrConfig(const CXmlConfig& config, RawnrCfgParams* rawnr);

// ---- highlight recovery ("/Config/HLR/") ----
constexpr int kHlrRows = 10;
constexpr int kHlrRowValues = 22;

struct HlrCfgParams {
    int nLev;
    int useHlr;
    int hueYellowLeft;
    int hueYellowRight;
    int hueRedLeft;
    int hueRedRight;
    float levelRows[2][kHlrRows][kHlrRowValues];  // set 0 without faces, set 1 with
    int levelRowCount[2];
};

int GetHlrConfig(const CXmlConfig& config, HlrCfgParams* hlr);

// ---- scene-lighting colour correction ("/Config/SLCC/") ----
struct SlccGroupCfg {
    int Thr1;
    int Delt;
    int RefThr1;
    int RefDelt;
};

struct SlccCfgParams {
    int MaskSwitch;
    float GhostMapPThr1;
    float GhostMapPThr2;
    float GhostMapEThr1;
    float GhostMapEThr2;
    SlccGroupCfg pelq;       // "PELQ"
    SlccGroupCfg mainEllip;  // "MAIN_ELLIP"
    SlccGroupCfg unused;     // neither defaulted nor read
    SlccGroupCfg wideEllip;  // "WIDE_ELLIP"
    SlccGroupCfg tele;       // "TELE"
    SlccGroupCfg wide;       // "WIDE"
};

int InitSlccConfig(SlccCfgParams* slcc);
int GetSlccConfig(const CXmlConfig& config, SlccCfgParams* slcc);

// ---- base zoom ratios ("/Config/BaseZoomRatio/"); the caller's values are the defaults ----
struct BaseZoomRatioCfg {
    float baseZoomRatioMain;
    float baseZoomRatioWide;
    float baseZoomRatioTele;
};

int GetBaseZoomRatioConfig(const CXmlConfig& config, BaseZoomRatioCfg* zoom);

// ---- demosaic detail enhancement: "/Config/DMC_ENHANCE/detailGain", default 1.0 ----
// -995 for a null configuration object or output; else 0.
int GetDMCEnhaceConfig(const CXmlConfig* config, float* detailGain);

// ---- low-resolution modes ("/Config/LOWRES/<mode>/") ----
constexpr int kLowResModes = 3;  // "WIDE_MODE", "WIDE_BAYER_MODE", "WIDE_ELLIP_MODE"

struct LowResModeCfg {
    int UseLowRes;          // default 0
    float DownSampleRatio;  // default 1.0
};

struct LowResCfgParams {
    LowResModeCfg modes[kLowResModes];
};

int InitLowResConfig(LowResCfgParams* lowRes);
int GetLowResConfig(const CXmlConfig& config, LowResCfgParams* lowRes);

// ---- ellipse-mode ISO limits ("/Config/EllipISO/<mode>/MaxISO"), default 6400 ----
struct EllipIsoCfgParams {
    int mainEllipMaxISO;  // "MAIN_ELLIP_MODE"
    int wideEllipMaxISO;  // "WIDE_ELLIP_MODE"
};

int InitEllipIsoConfig(EllipIsoCfgParams* ellipIso);
int GetEllipIsoConfig(const CXmlConfig& config, EllipIsoCfgParams* ellipIso);

// ---- black levels per camera mode ("/Config/BLC/<section>/", tables under "FixedBl/") ----
constexpr int kBlcLensTypes = 4;
constexpr int kBlcLensNameSize = 32;

template <int N>
struct BlcFixedTable {
    int iso[N];
    float iso_bl_r[N];
    float iso_bl_gr[N];
    float iso_bl_gb[N];
    float iso_bl_b[N];
};

struct BlcExpoTable {
    int expo[5];
    float expo_bl_r[6];
    float expo_bl_gr[6];
    float expo_bl_gb[6];
    float expo_bl_b[6];
};

struct BlcSectionCfg {
    int UseBlMap;
    int BlendIsoTh;
    int UseManualBlMap;
    int ManualBlMapIsoTh;
    BlcFixedTable<10> fixedBl;
};

struct BlcTeleSectionCfg {
    int UseBlMap;
    int BlendIsoTh;
    int UseManualBlMap;
    int ManualBlMapIsoTh;
    BlcFixedTable<4> fixedBl;
    BlcExpoTable expoBl;
};

struct BlcTeleQuadraSectionCfg {
    int UseBlMap;
    int BlendIsoTh;
    int UseManualBlMap;
    int ManualBlMapIsoTh;
    BlcFixedTable<8> fixedBl;
    BlcExpoTable expoBl;
};

struct BlcCfgParams {
    BlcSectionCfg pelq;
    BlcSectionCfg lite;
    BlcSectionCfg mainEllip;
    BlcSectionCfg wideEllip;
    BlcSectionCfg quadra;
    BlcTeleSectionCfg tele;
    BlcTeleQuadraSectionCfg teleQuadra;
    BlcSectionCfg qrf;
    BlcSectionCfg wide;
    BlcSectionCfg wideBayer;
    BlcSectionCfg fore;
    char lensTypeName[kBlcLensTypes][kBlcLensNameSize];  // "LENS_TYPE_A" .. "LENS_TYPE_D"
};

int InitBlcConfig(BlcCfgParams* blc);
// True only when every key of the section was found.
bool GetBlcSectionConfig(const CXmlConfig& config, const char* section, BlcSectionCfg* cfg);
bool GetBlcSectionConfig(const CXmlConfig& config, const char* section, BlcTeleSectionCfg* cfg);
bool GetBlcSectionConfig(const CXmlConfig& config, const char* section, BlcTeleQuadraSectionCfg* cfg);
// Defaults, the four lens-type names (kept when at most 31 characters), then every section.
int GetBlLensTypeNameFromXml(const CXmlConfig& config, BlcCfgParams* blc);

// ---- multi-exposure hole filling ("/Config/QUADRA_MEF/", "/Config/BAYER_MEF/") ----
constexpr int kMefHoleFillCount = 8;

struct MefCfgParams {
    int runHoleInter;             // default 1
    int runHoleFill;              // default 1
    int holeInterThreshNums;      // default 25
    float holeRatioThld;          // default 1.0
    int holeInterErosionRadius;   // default 2
    int holeInterDilationRadius;  // default 5
    int holeFillDilationRadius;   // default 5
    int holeFillErosionRadius;    // default 2
    int holeFill[kMefHoleFillCount];  // "<section>MEF_HOLE_FILL", clamped like the DRE hole fill
    float weightfusion[2];        // no default
};

// -998 when "weightfusion" is missing (the scalars are already stored), otherwise the result of
// GetConfigHoleFill for the section's "MEF_HOLE_FILL" list.
int GetQuadraMefConfig(const CXmlConfig& config, MefCfgParams* mef);
int GetBayerMefConfig(const CXmlConfig& config, MefCfgParams* mef);
// Defaults 0, 240, 320, 1, 150, 35, 20, 100, then the eight ints of `key`, clamped.
int GetConfigHoleFill(const CXmlConfig& config, const char* key, int* holeFill);

// ---- noise-model gain table ----
constexpr int kVstRows = 26;
constexpr int kVstRowValues = 6;

// Rows of ISO values (ints 50, 100, 200, 800, 3200, 6400) and gain rows (floats 1.0).
struct VstMaxGainParams {
    CfgWord rows[kVstRows][kVstRowValues];
};

int InitVstMaxGainParams(VstMaxGainParams* vst);
// Whether row `row` of the table holds ISO values (else gains).
bool IsVstIsoRow(int row);
