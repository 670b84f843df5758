// Registration and multi-frame alignment tuning (first tuning file): the KLT tracker, its window
// sizes by image size, the robust homography fit, the noise profile, ghost parameters and
// homography-check limits by ISO, small-movement detection, fusion switches and the brightness
// normalisation of the registration images. Defaults first, then the file's keys, then clamps.
#pragma once

#include "config/dre_config.h"

class CXmlConfig;

constexpr int kMfnrSizeGroups = 5;
constexpr int kMfnrIsoEntries = 8;

// Feature tracking (handed whole to the tracker), keys "/Config/MFNR/TC/<name>".
struct MfnrTcParams {
    int mindist;        // no key; 3..21
    int window_width;   // no key; 3..21, made odd
    int window_height;  // no key; 3..21, made odd
    int min_eigenvalue;
    float min_determinant;
    float min_displacement;
    int max_iterations;
    float max_residue;
    float step_factor;
    int nPyramidLevels;  // no key; 1..8
    int subsampling;
    int divnum_x;
    int divnum_y;
    int fnum_block;
    int multipleBackPoint;
};

// Tracking sizes by image size, keys "/Config/MFNR/TC/sizeParams/param<g>" (five ints each).
struct MfnrSizeParams {
    int sizeParamCount;                    // groups read, 0 to 5
    int sizeParamMinSide[kMfnrSizeGroups];  // smallest image side from which the group applies
    int sizeParamValues[kMfnrSizeGroups][4];  // mindist, window width, window height, pyramid levels
};

// Robust homography fit, keys "/Config/MFNR/RANSAC_PARAM/<name>".
struct RansacParams {
    int max_iters;
    float threshold;
    float confidence;
};

// Keys "/Config/RAWNR/NOISE_PROFILE/<name>".
struct NoiseProfile {
    float K_A;
    float K_B;
    float B_A;
    float B_B;
    float gain;  // no key
    int BLC;
};

// Entry k of every list belongs to iso[k]; keys "/Config/MFNR/GHOST_PARAMS/<name>".
struct GhostParams {
    int iso[kMfnrIsoEntries];
    float factor[kMfnrIsoEntries];
    float dark_level[kMfnrIsoEntries];
    float c[kMfnrIsoEntries];
};

// Homography-check limits by ISO, keys "/Config/MFNR/EXCEPTION_HANDLER/<name>".
struct ExceptionHandlerParams {
    int iso[kMfnrIsoEntries];
    float thresh_translate[kMfnrIsoEntries];
    float thresh_rotate[kMfnrIsoEntries];
    float thresh_zoom[kMfnrIsoEntries];
    int thresh_num_feature[kMfnrIsoEntries];
    int thresh_contrast[kMfnrIsoEntries];
};

// Keys "/Config/MFNR/SMALL_MOVEMENT/<name>".
struct SmallMovementParams {
    float ratioMinimal[3];
    int iso[kMfnrIsoEntries];
    float threshTranslate[kMfnrIsoEntries];
    float threshRotate[kMfnrIsoEntries];
    float threshZoom[kMfnrIsoEntries];
};

// "/Config/MFNR/BrightnessNormalize": two ints, run (1 runs) and power in thousandths.
struct BrightnessNormalizeCfg {
    int run;
    float power;
};

struct MfnrCfgParams {
    MfnrTcParams tc;
    MfnrSizeParams sizeParams;
    RansacParams ransac;
    NoiseProfile noiseProfile;
    GhostParams ghostParams;
    ExceptionHandlerParams exceptionHandler;
    SmallMovementParams smallMovement;
    int seg_params[6];
    float well_expo_long;
    float well_expo_short;
    int onlyLongDebug;
    int single_frameIndex;
    int bypassTripod;
    // Left zero by the reader; the front end copies the first DRE mode's long-fusion block here.
    DreLongFusionBlock appendParams;
    BrightnessNormalizeCfg brightnessNormalizeCfg;
};

// 0, 1002 (brightness pair missing: defaults kept) or -989; the result of
// GetConfigBrightnessNormalize. Key reads never fail the section.
int GetMfnrConfig(const CXmlConfig& config, MfnrCfgParams* mfnr);
// Every default; fields without one are left as they are. Returns 0 (-995 for null).
int InitMfnrCfgDefaults(MfnrCfgParams* mfnr);
// Every clamp and normalisation but those of the size groups and the brightness pair.
void CheckMfnrCfgParams(MfnrCfgParams* mfnr);
// 0, 1002 (key missing, defaults 1 and 0.45) or -989.
int GetConfigBrightnessNormalize(const CXmlConfig& config, BrightnessNormalizeCfg* cfg);
