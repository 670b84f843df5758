/*
 * Fills an MfnrCfgParams in layers: InitMfnrCfgDefaults writes the built-in values, key lists
 * holding pointers into the struct overwrite them from the XML, and CheckMfnrCfgParams brings the
 * result into range. GetMfnrConfig runs these steps in that order, because the clamps have to see
 * file values as well as defaults. The size groups and the brightness pair take a separate path:
 * each is read into a small int array preloaded with defaults, then limited by its own reader. The
 * brightness step alone decides the returned status once the pointer check has passed; trouble in
 * the size groups is logged and shows up as a lower sizeParamCount.
 */
#include "config/mfnr_config.h"

#include <algorithm>

#include "common/log.h"
#include "common/securec.h"
#include "config/config_util.h"

namespace {
// Positive, so the result < 0 test in GetMfnrConfig passes it on without an error log, while -989
// is logged there.
constexpr int kStatusWarning = 1002;
constexpr int kStatusCopyFailed = -989;

// Shared by the ghost, exception and small-movement blocks. Entry k of their value lists goes with
// entry k here, so reordering this list would pair those values with the wrong ISO.
constexpr int kIsoDefaults[kMfnrIsoEntries] = {100, 200, 400, 800, 1600, 2400, 3200, 6400};
// Order within a group: minimum side, mindist, window width, window height, pyramid levels. The
// last four equal the defaults of the matching tc fields.
constexpr int kSizeGroupTemplate[5] = {0, 11, 11, 11, 4};
// Limits for a group without its minimum side, so index k here pairs with value k + 1. They repeat
// the tc limits in CheckMfnrCfgParams; change both together.
constexpr int kSizeValueLow[4] = {3, 3, 3, 1};
constexpr int kSizeValueHigh[4] = {21, 21, 21, 8};
// In file units: 450 times 0.001 gives a power of 0.45, the value InitMfnrCfgDefaults sets
// directly.
constexpr int kBrightnessDefaults[2] = {1, 450};

// T is deduced from the array and from the value, so the two must agree: a float array needs 5.0f,
// and a plain 5 does not compile.
template <typename T, size_t N>
void Fill(T (&values)[N], T value)
{
    std::fill(values, values + N, value);
}

template <typename T, size_t N>
void Copy(T (&values)[N], const T (&source)[N])
{
    std::copy(source, source + N, values);
}

// Rounds up, which stays in range after a clamp to 3..21 because the upper limit is odd: 20
// becomes 21, and 22 is first clamped to 21 and left alone.
int MakeOdd(int value)
{
    return (value % 2 == 0) ? value + 1 : value;
}

// The size groups: the work array is not reset between groups, so a short group inherits the
// trailing values of the group before it.
void GetConfigTC(const CXmlConfig& config, MfnrSizeParams* sizes)
{
    sizes->sizeParamCount = 0;
    int values[5];
    int err = memcpy_s(values, sizeof(values), kSizeGroupTemplate, sizeof(kSizeGroupTemplate));
    if (err != EOK) {
        LOGE("vantimo function failed, err = %d\n", err);
        LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] Parse GetConfigTC parameter is failed!\n", "GetMfnrConfig",
                 __LINE__);
        return;
    }
    // Reading stops at the first group that cannot be read, so the stored groups have no gaps:
    // with param0, param1 and param3 in the file, the count is 2 and param3 is not looked at.
    for (int g = 0; g < kMfnrSizeGroups; ++g) {
        char key[256];
        if (sprintf_s(key, sizeof(key), "/Config/MFNR/TC/sizeParams/param%d", g) == -1) {
            LOGE("sprintf_s return error, %s \n", "GetConfigTC");
            LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] Parse GetConfigTC parameter is failed!\n",
                     "GetMfnrConfig", __LINE__);
            return;
        }
        if (!config.GetIntArray(key, values, 5)) {
            LOGW("skip reading group %d!\n", g);
            return;
        }
        ++sizes->sizeParamCount;
        sizes->sizeParamMinSide[g] = values[0];
        for (int k = 0; k < 4; ++k) {
            // The clamp applies to the stored copy while values keeps the raw number, so a raw 30
            // inherited by the next group is limited to 21 again. CheckMfnrCfgParams does not
            // touch these groups.
            sizes->sizeParamValues[g][k] = ClampInt(values[k + 1], kSizeValueLow[k], kSizeValueHigh[k]);
        }
    }
}
}  // namespace

// Does not write sizeParams or appendParams, so their starting contents are up to the caller.
int InitMfnrCfgDefaults(MfnrCfgParams* mfnr)
{
    if (mfnr == nullptr) {
        return -995;
    }
    MfnrTcParams& tc = mfnr->tc;
    tc.mindist = 11;
    tc.window_width = 11;
    tc.window_height = 11;
    tc.min_eigenvalue = 3;
    tc.min_determinant = 0.01f;
    tc.min_displacement = 0.01f;
    tc.max_iterations = 30;
    tc.max_residue = 20.0f;
    tc.step_factor = 1.0f;
    tc.nPyramidLevels = 4;
    tc.subsampling = 2;
    tc.divnum_x = 16;
    tc.divnum_y = 16;
    tc.fnum_block = 3;
    tc.multipleBackPoint = 1;

    mfnr->ransac = {150, 3.0f, 0.9995f};

    NoiseProfile& noise = mfnr->noiseProfile;
    noise.K_A = 0.00053903f;
    // Zero lies below the floor in CheckMfnrCfgParams, so after GetMfnrConfig this default reads
    // 1e-9 unless the file sets another value.
    noise.K_B = 0.0f;
    noise.B_A = 7.8e-07f;
    noise.B_B = 0.00057234f;
    noise.gain = 0.0f;
    noise.BLC = 16;

    GhostParams& ghost = mfnr->ghostParams;
    Copy(ghost.iso, kIsoDefaults);
    const float factor[kMfnrIsoEntries] = {1.0f, 1.1f, 1.3f, 1.7f, 2.0f, 2.0f, 2.0f, 2.0f};
    const float darkLevel[kMfnrIsoEntries] = {1.5f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f};
    // These follow 6 + 0.015 * iso over the default ISO list: 100 gives 7.5, 1600 gives 30 and
    // 6400 gives 102.
    const float c[kMfnrIsoEntries] = {7.5f, 9.0f, 12.0f, 18.0f, 30.0f, 42.0f, 54.0f, 102.0f};
    Copy(ghost.factor, factor);
    Copy(ghost.dark_level, darkLevel);
    Copy(ghost.c, c);

    ExceptionHandlerParams& check = mfnr->exceptionHandler;
    Copy(check.iso, kIsoDefaults);
    Fill(check.thresh_translate, 256.0f);
    Fill(check.thresh_rotate, 0.2f);
    Fill(check.thresh_zoom, 0.0001f);
    Fill(check.thresh_num_feature, 5);
    Fill(check.thresh_contrast, 20);

    SmallMovementParams& small = mfnr->smallMovement;
    Fill(small.ratioMinimal, 0.0f);
    Copy(small.iso, kIsoDefaults);
    Fill(small.threshTranslate, 4.0f);
    Fill(small.threshRotate, 0.004f);
    Fill(small.threshZoom, 2e-06f);

    const int segParams[6] = {50, 100, 80, 120, 10, 54};
    Copy(mfnr->seg_params, segParams);
    mfnr->well_expo_long = 0.0f;
    mfnr->well_expo_short = 0.0f;
    mfnr->onlyLongDebug = 0;
    mfnr->single_frameIndex = 0;
    mfnr->bypassTripod = 1;
    mfnr->brightnessNormalizeCfg = {1, 0.45f};
    return 0;
}

void CheckMfnrCfgParams(MfnrCfgParams* mfnr)
{
    if (mfnr == nullptr) {
        return;
    }
    MfnrTcParams& tc = mfnr->tc;
    tc.mindist = ClampInt(tc.mindist, 3, 21);
    tc.window_width = MakeOdd(ClampInt(tc.window_width, 3, 21));
    tc.window_height = MakeOdd(ClampInt(tc.window_height, 3, 21));
    tc.min_eigenvalue = ClampInt(tc.min_eigenvalue, 0, 255);
    tc.min_determinant = ClampFloat(tc.min_determinant, 0.001f, 8.0f);
    tc.min_displacement = ClampFloat(tc.min_displacement, 0.01f, 1.0f);
    tc.max_iterations = ClampInt(tc.max_iterations, 1, 255);
    tc.max_residue = ClampFloat(tc.max_residue, 0.0f, 255.0f);
    tc.step_factor = ClampFloat(tc.step_factor, 1.0f, 16.0f);
    tc.nPyramidLevels = ClampInt(tc.nPyramidLevels, 1, 8);
    tc.subsampling = ClampInt(tc.subsampling, 2, 4);
    tc.divnum_x = ClampInt(tc.divnum_x, 2, 20);
    tc.divnum_y = ClampInt(tc.divnum_y, 2, 20);
    tc.fnum_block = ClampInt(tc.fnum_block, 1, 8);
    tc.multipleBackPoint = ClampInt(tc.multipleBackPoint, 0, INT_MAX);

    RansacParams& ransac = mfnr->ransac;
    ransac.max_iters = ClampInt(ransac.max_iters, 1, 1024);
    ransac.threshold = ClampFloat(ransac.threshold, 0.1f, 16.0f);
    ransac.confidence = ClampFloat(ransac.confidence, 0.0f, 1.0f);

    NoiseProfile& noise = mfnr->noiseProfile;
    // The floor keeps these four coefficients above zero: a zero or negative number from the file
    // ends up as 1e-9.
    noise.K_A = ClampFloat(noise.K_A, 1e-9f, 1.0f);
    noise.K_B = ClampFloat(noise.K_B, 1e-9f, 1.0f);
    noise.B_A = ClampFloat(noise.B_A, 1e-9f, 1.0f);
    noise.B_B = ClampFloat(noise.B_B, 1e-9f, 1.0f);
    noise.BLC = ClampInt(noise.BLC, 0, 1023);

    GhostParams& ghost = mfnr->ghostParams;
    ClampInts(ghost.iso, kMfnrIsoEntries, 0, INT_MAX);
    ClampFloats(ghost.factor, kMfnrIsoEntries, 0.0f, kNoFloatLimit);
    ClampFloats(ghost.dark_level, kMfnrIsoEntries, 0.0f, kNoFloatLimit);
    ClampFloats(ghost.c, kMfnrIsoEntries, 0.0f, 2047.0f);

    ExceptionHandlerParams& check = mfnr->exceptionHandler;
    ClampInts(check.iso, kMfnrIsoEntries, 0, INT_MAX);
    ClampFloats(check.thresh_translate, kMfnrIsoEntries, 0.0f, 1024.0f);
    ClampFloats(check.thresh_rotate, kMfnrIsoEntries, 0.0f, 9.0f);
    ClampFloats(check.thresh_zoom, kMfnrIsoEntries, 0.0f, 0.00025f);
    ClampInts(check.thresh_num_feature, kMfnrIsoEntries, 0, 255);
    ClampInts(check.thresh_contrast, kMfnrIsoEntries, 0, 100);

    SmallMovementParams& small = mfnr->smallMovement;
    ClampFloats(small.threshTranslate, kMfnrIsoEntries, 0.0f, 1024.0f);
    ClampFloats(small.threshRotate, kMfnrIsoEntries, 0.0f, 9.0f);
    ClampFloats(small.threshZoom, kMfnrIsoEntries, 0.0f, 0.00025f);

    mfnr->well_expo_long = ClampFloat(mfnr->well_expo_long, 0.0f, 1.0f);
    mfnr->well_expo_short = ClampFloat(mfnr->well_expo_short, 0.0f, 1.0f);
    // The two flags treat other numbers differently: 2 turns onlyLongDebug off but bypassTripod
    // on.
    mfnr->onlyLongDebug = (mfnr->onlyLongDebug == 1) ? 1 : 0;
    mfnr->bypassTripod = (mfnr->bypassTripod != 0) ? 1 : 0;
}

// Writes cfg last, from an array that starts with the defaults, so a missing key still yields a
// complete pair along with the warning status, while the early exits leave cfg as it was.
int GetConfigBrightnessNormalize(const CXmlConfig& config, BrightnessNormalizeCfg* cfg)
{
    if (cfg == nullptr) {
        LOGE("Input params is invalid.");
        return -995;
    }
    int values[2];
    if (memcpy_s(values, sizeof(values), kBrightnessDefaults, sizeof(kBrightnessDefaults)) != EOK) {
        LOGE("memcpy_s error.");
        return kStatusCopyFailed;
    }
    char key[256];
    if (sprintf_s(key, sizeof(key), "%s", "/Config/MFNR/BrightnessNormalize") == -1) {
        LOGE("sprintf_s return error, %s \n", "GetConfigBrightnessNormalize");
        return kStatusCopyFailed;
    }
    int result = 0;
    if (!config.GetIntArray(key, values, 2)) {
        LOGW("skip reading xml!\n");
        result = kStatusWarning;
    }
    // Any number other than 1 counts as off. power has a floor but no ceiling: 2200 gives 2.2 and
    // -5 gives 0.
    cfg->run = (values[0] == 1) ? 1 : 0;
    cfg->power = std::max(static_cast<float>(values[1]) * 0.001f, 0.0f);
    return result;
}

int GetMfnrConfig(const CXmlConfig& config, MfnrCfgParams* mfnr)
{
    if (mfnr == nullptr) {
        LOGE("Input params is invalid.");
        return -995;
    }
    InitMfnrCfgDefaults(mfnr);
    MfnrTcParams& tc = mfnr->tc;
    // Each entry carries the address of its field, so the values land directly in tc. mindist, the
    // window sizes and nPyramidLevels are not listed and keep 11, 11, 11 and 4; the size groups
    // hold their counterparts from the file.
    const CfgListKey tcKeys[] = {
        IntKey("/Config/MFNR/TC/min_eigenvalue", &tc.min_eigenvalue),
        FloatKey("/Config/MFNR/TC/min_determinant", &tc.min_determinant),
        FloatKey("/Config/MFNR/TC/min_displacement", &tc.min_displacement),
        IntKey("/Config/MFNR/TC/max_iterations", &tc.max_iterations),
        FloatKey("/Config/MFNR/TC/max_residue", &tc.max_residue),
        FloatKey("/Config/MFNR/TC/step_factor", &tc.step_factor),
        IntKey("/Config/MFNR/TC/subsampling", &tc.subsampling),
        IntKey("/Config/MFNR/TC/divnum_x", &tc.divnum_x),
        IntKey("/Config/MFNR/TC/divnum_y", &tc.divnum_y),
        IntKey("/Config/MFNR/TC/fnum_block", &tc.fnum_block),
    };
    ReadListKeys(config, tcKeys);

    GetConfigTC(config, &mfnr->sizeParams);

    RansacParams& ransac = mfnr->ransac;
    NoiseProfile& noise = mfnr->noiseProfile;
    GhostParams& ghost = mfnr->ghostParams;
    ExceptionHandlerParams& check = mfnr->exceptionHandler;
    SmallMovementParams& small = mfnr->smallMovement;
    constexpr int n = kMfnrIsoEntries;
    // The third argument is the number of entries and has to fit the target array: ratioMinimal
    // has 3 and seg_params 6, while the lists by ISO have n.
    const CfgListKey keys[] = {
        IntKey("/Config/MFNR/TC/multipleBackPoint", &tc.multipleBackPoint),
        IntKey("/Config/MFNR/RANSAC_PARAM/max_iters", &ransac.max_iters),
        FloatKey("/Config/MFNR/RANSAC_PARAM/threshold", &ransac.threshold),
        FloatKey("/Config/MFNR/RANSAC_PARAM/confidence", &ransac.confidence),
        FloatKey("/Config/RAWNR/NOISE_PROFILE/K_A", &noise.K_A),
        FloatKey("/Config/RAWNR/NOISE_PROFILE/K_B", &noise.K_B),
        FloatKey("/Config/RAWNR/NOISE_PROFILE/B_A", &noise.B_A),
        FloatKey("/Config/RAWNR/NOISE_PROFILE/B_B", &noise.B_B),
        IntKey("/Config/RAWNR/NOISE_PROFILE/BLC", &noise.BLC),
        IntKey("/Config/MFNR/GHOST_PARAMS/iso", ghost.iso, n),
        FloatKey("/Config/MFNR/GHOST_PARAMS/factor", ghost.factor, n),
        FloatKey("/Config/MFNR/GHOST_PARAMS/dark_level", ghost.dark_level, n),
        FloatKey("/Config/MFNR/GHOST_PARAMS/c", ghost.c, n),
        IntKey("/Config/MFNR/EXCEPTION_HANDLER/iso", check.iso, n),
        FloatKey("/Config/MFNR/EXCEPTION_HANDLER/thresh_rotate", check.thresh_rotate, n),
        FloatKey("/Config/MFNR/EXCEPTION_HANDLER/thresh_translate", check.thresh_translate, n),
        FloatKey("/Config/MFNR/EXCEPTION_HANDLER/thresh_zoom", check.thresh_zoom, n),
        IntKey("/Config/MFNR/EXCEPTION_HANDLER/thresh_num_feature", check.thresh_num_feature, n),
        IntKey("/Config/MFNR/EXCEPTION_HANDLER/thresh_contrast", check.thresh_contrast, n),
        FloatKey("/Config/MFNR/SMALL_MOVEMENT/ratioMinimal", small.ratioMinimal, 3),
        IntKey("/Config/MFNR/SMALL_MOVEMENT/iso", small.iso, n),
        FloatKey("/Config/MFNR/SMALL_MOVEMENT/threshRotate", small.threshRotate, n),
        FloatKey("/Config/MFNR/SMALL_MOVEMENT/threshTranslate", small.threshTranslate, n),
        FloatKey("/Config/MFNR/SMALL_MOVEMENT/threshZoom", small.threshZoom, n),
        FloatKey("/Config/MFNR/slf_t/well_expo_long", &mfnr->well_expo_long),
        FloatKey("/Config/MFNR/slf_t/well_expo_short", &mfnr->well_expo_short),
        IntKey("/Config/MFNR/slf_t/onlyLongDebug", &mfnr->onlyLongDebug),
        IntKey("/Config/MFNR/single_frameIndex", &mfnr->single_frameIndex),
        IntKey("/Config/MFNR/bypassTripod", &mfnr->bypassTripod),
        IntKey("/Config/MFNR/seg_params", mfnr->seg_params, 6),
    };
    ReadListKeys(config, keys);

    // Has to follow both key lists, since the values they bring in are not yet limited.
    CheckMfnrCfgParams(mfnr);

    // Comes after the clamps because it limits its own pair. The rest of the struct is complete by
    // now, so a status of 1002 still goes with usable parameters.
    int result = GetConfigBrightnessNormalize(config, &mfnr->brightnessNormalizeCfg);
    if (result < 0) {
        LOGE("GetConfigBrightnessNormalize return error,ret:%d\n", result);
    }
    return result;
}
