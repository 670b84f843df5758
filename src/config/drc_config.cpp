/*
 * Fills a DrcCfgParams record from one section of an XML configuration, with built-in defaults for
 * what the section leaves out. GetDrcConfig runs a table of steps that share one signature and
 * write to the same record; the first nonzero status ends the run. InitDrcConfig has to come
 * first, because it stores the scene tags that IsSkippedDrcBlock compares and the defaults that
 * later steps overwrite. The option, switch, night-sky and blending readers work on block 0 alone.
 * Keys are built in stack buffers by FormatDrcKey, whose failure becomes kDrcStatusFailed.
 */
#include "config/drc_config.h"

#include <algorithm>
#include <cstdarg>

#include "common/securec.h"
#include "config/aidrc_config.h"
#include "config/config_util.h"
#include "config/lime_config.h"
#include "config/tone_config.h"

namespace {
constexpr int kClassifyLvDefault = 5;
constexpr int kClassifyEvDefault = 500;
constexpr int kOptSwitchDefaults[kOptSwitchNum] = {0, 0, 0, 1, 0, 0, 0, 0};
constexpr float kFaceRatioDefaults[2] = {9000.0f, 10000.0f};
// Preset for reading gain_limit: a list that stops early keeps these numbers for the rest. The
// fourth is in hundredths, so 65 becomes 0.65. The first differs from kGainLimitDefaults, which
// applies when the whole list is absent.
constexpr int kGainLimitReadPreset[4] = {0, 5, 20, 65};
constexpr GainLimitParams kGainLimitDefaults = {1, 5, 20, 0.65f};
constexpr NightSkyParams kNightSkyDefaultRow = {{2147483647, 128, 170, 256, 256, 85, 90}};
constexpr DrcBlendLevelParams kDrcBlendDefaultRow = {0, {0, 682, 1023, 1023, 922, 0}};
// Positions of the six blending points in the row array.
constexpr int kBlendPointValues[kDrcBlendPoints] = {5, 6, 7, 4, 3, 2};

using DrcStep = int (*)(const CXmlConfig&, DrcCfgParams*, const char*);

// One integer key of a section. The format takes the section name as its single %s, and field
// selects the member that receives the number, so a new switch needs only another entry and a thin
// wrapper.
struct DrcSwitchKey {
    const char* func;
    const char* format;
    int DrcSdParams::*field;
    int defaultValue;
};

// One section switch of block 0, stored as read.
int ReadDrcSwitch(const CXmlConfig& config, DrcCfgParams* drc, const char* section, const DrcSwitchKey& entry)
{
    char key[kDrcKeySize];
    if (!FormatDrcKey(key, entry.func, entry.format, section)) {
        return kDrcStatusFailed;
    }
    // The member pointer picks the target, so one body serves every switch. No range is enforced;
    // a configured 7 is stored as 7.
    drc->sd[0].*entry.field = config.GetInt(key, entry.defaultValue);
    return 0;
}

const DrcSwitchKey kSoftCcmKey = {"GetSoftCCM", "/Config/%s/use_soft_ccm", &DrcSdParams::use_soft_ccm, 0};
const DrcSwitchKey kDeShootKey = {"GetDeShoot", "/Config/%s/use_de_shoot", &DrcSdParams::use_de_shoot, 0};
const DrcSwitchKey kOverExpoKey = {"GetOverExpoProt", "/Config/%s/use_overExpoProt", &DrcSdParams::use_overExpoProt,
                                   0};
const DrcSwitchKey kExpoCompKey = {"GetExpoCompensation", "/Config/%s/use_expo_compensation",
                                   &DrcSdParams::use_expo_compensation, 0};
const DrcSwitchKey kLiteClipKey = {"GetLiteClipMode", "/Config/%s/clip_lite_value", &DrcSdParams::clip_lite_value,
                                   1};
}  // namespace

bool FormatDrcKey(char (&key)[kDrcKeySize], const char* func, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // key is a reference to an array, so sizeof gives the full 200 bytes rather than the size of a
    // pointer.
    int length = vsprintf_s(key, sizeof(key), format, args);
    va_end(args);
    if (length == -1) {
        CFG_LOGE(func, "sprintf_s error!");
        return false;
    }
    return true;
}

bool FormatDrcBlockPath(char (&path)[kDrcKeySize], const char* func, const char* section, int block)
{
    return FormatDrcKey(path, func, "/Config/%s/params_sd%d", section, block);
}

bool IsSkippedDrcBlock(const DrcCfgParams* drc, int block)
{
    // Only the direct neighbour counts: tags 2, 2, 5 skip block 1, whereas 2, 5, 2 skip none. The
    // tags must be stored by GetSdResult before this is asked.
    return block > 0 && drc->sd[block].sd_result == drc->sd[block - 1].sd_result;
}

int GetSdResult(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    // previous carries the last tag forward. With 3 configured for block 0 and nothing for the
    // others, the tags are 3, 3, 3 and blocks 1 and 2 count as skipped.
    int previous = 0;
    for (int i = 0; i < kDrcSdCount; ++i) {
        char path[kDrcKeySize];
        char key[kDrcKeySize];
        if (!FormatDrcBlockPath(path, "GetSdResult", section, i) ||
            !FormatDrcKey(key, "GetSdResult", "%s/sd_result", path)) {
            return kDrcStatusFailed;
        }
        drc->sd[i].sd_result = config.GetInt(key, previous);
        previous = drc->sd[i].sd_result;
    }
    return 0;
}

int InitDrcConfig(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    int status = GetSdResult(config, drc, section);
    if (status != 0) {
        LOGE("Get Sd Result Failed");
        return status;
    }
    std::copy(kFaceRatioDefaults, kFaceRatioDefaults + 2, drc->sd[0].face_ratio);
    drc->sd[0].gain_limit = kGainLimitDefaults;
    for (int i = 0; i < kDrcSdCount; ++i) {
        DrcSdParams& block = drc->sd[i];
        // Set before the skip test, so skipped blocks also get a level count; GetLimeParam can
        // later lower it for the blocks it reads.
        block.levelCount = kDrcLevelNum;
        if (IsSkippedDrcBlock(drc, i)) {
            LOGW("skip default sd%d params!", i);
            continue;
        }
        for (int l = 0; l < kDrcLevelNum; ++l) {
            LtmDefaultRow(l, &block.ltm[l]);
            GtmDefaultRow(l, &block.gtm[l]);
        }
    }
    return 0;
}

int GetEvDiff(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    DrcSdParams& block = drc->sd[0];
    std::fill(block.classify_lv, block.classify_lv + kClassifyNum, kClassifyLvDefault);
    std::fill(block.classify_ev, block.classify_ev + kClassifyNum, kClassifyEvDefault);
    char lvKey[kDrcKeySize];
    char evKey[kDrcKeySize];
    if (!FormatDrcKey(lvKey, "GetEvDiff", "/Config/%s/classify_lv", section) ||
        !FormatDrcKey(evKey, "GetEvDiff", "/Config/%s/classify_ev", section)) {
        return kDrcStatusFailed;
    }
    // Both lists go to local arrays first, because they are accepted together or not at all: a
    // section with only classify_lv keeps both defaults. Entries missing from a short list stay 0
    // here, not 5 or 500.
    int lv[kClassifyNum] = {0};
    int ev[kClassifyNum] = {0};
    bool lvRead = config.GetIntArray(lvKey, lv, kClassifyNum);
    bool evRead = config.GetIntArray(evKey, ev, kClassifyNum);
    if (!lvRead || !evRead) {
        LOGW("set default classify_lv");
        return 0;
    }
    for (int k = 0; k < kClassifyNum; ++k) {
        block.classify_lv[k] = ClampInt(lv[k], 0, 640000);
        block.classify_ev[k] = ClampInt(ev[k], -1, 4000);
    }
    return 0;
}

int GetOptSwitch(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    int* optSwitch = drc->sd[0].opt_switch;
    std::copy(kOptSwitchDefaults, kOptSwitchDefaults + kOptSwitchNum, optSwitch);
    char key[kDrcKeySize];
    if (!FormatDrcKey(key, "GetOptSwitch", "/Config/%s/opt_switch", section)) {
        return kDrcStatusFailed;
    }
    // The local copy starts from the defaults, so a short list changes only the leading switches;
    // a list of 1, 1 gives 1, 1, 0, 1, 0, 0, 0, 0.
    int values[kOptSwitchNum];
    std::copy(kOptSwitchDefaults, kOptSwitchDefaults + kOptSwitchNum, values);
    if (!config.GetIntArray(key, values, kOptSwitchNum)) {
        LOGW("set default hdr opt switch!");
        return 0;
    }
    std::copy(values, values + kOptSwitchNum, optSwitch);
    return 0;
}

int GetFaceRatio(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    char key[kDrcKeySize];
    if (!FormatDrcKey(key, "GetFaceRatio", "/Config/%s/face_ratio", section)) {
        return kDrcStatusFailed;
    }
    // Preset with the defaults because the copy below runs whether or not the key was found.
    float values[2] = {kFaceRatioDefaults[0], kFaceRatioDefaults[1]};
    if (!config.GetFloatArray(key, values, 2)) {
        LOGW("set default face ratio!");
    }
    std::copy(values, values + 2, drc->sd[0].face_ratio);
    return 0;
}

int GetMinGainLimit(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    char key[kDrcKeySize];
    if (!FormatDrcKey(key, "GetMinGainLimit", "/Config/%s/gain_limit", section)) {
        return kDrcStatusFailed;
    }
    int values[4];
    std::copy(kGainLimitReadPreset, kGainLimitReadPreset + 4, values);
    GainLimitParams& limit = drc->sd[0].gain_limit;
    if (!config.GetIntArray(key, values, 4)) {
        LOGW("set default gain limit!");
        // Assigned from the defaults and not from the read preset, so an absent list ends with
        // skip 1 instead of 0.
        limit = kGainLimitDefaults;
        return 0;
    }
    limit.skip = values[0];
    limit.lowLv = values[1];
    limit.highLv = values[2];
    // Only this field is scaled and clamped: 65 becomes 0.65 and 130 becomes 1. The other three
    // are stored as read.
    limit.lumaRatio = ClampFloat(static_cast<float>(values[3]) * 0.01f, 0.0f, 1.0f);
    return 0;
}

int GetSoftCCM(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    return ReadDrcSwitch(config, drc, section, kSoftCcmKey);
}

int GetDeShoot(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    return ReadDrcSwitch(config, drc, section, kDeShootKey);
}

int GetOverExpoProt(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    return ReadDrcSwitch(config, drc, section, kOverExpoKey);
}

int GetExpoCompensation(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    return ReadDrcSwitch(config, drc, section, kExpoCompKey);
}

int GetLiteClipMode(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    return ReadDrcSwitch(config, drc, section, kLiteClipKey);
}

int GetNightSky(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    DrcSdParams& block = drc->sd[0];
    // The count starts at 1 for the default row, so it stays 1 when param0 is missing. With param0
    // to param2 present and param3 missing it ends at 3.
    block.nightSkyCount = 1;
    int err = memcpy_s(&block.nightSky[0], sizeof(block.nightSky[0]), &kNightSkyDefaultRow, sizeof(kNightSkyDefaultRow));
    if (err != EOK) {
        LOGE("memcpy_s error!");
        return kDrcStatusFailed;
    }
    for (int r = 0; r < kDrcLevelNum; ++r) {
        char key[kDrcKeySize];
        if (!FormatDrcKey(key, "GetNightSky", "/Config/%s/night_sky/param%d", section, r)) {
            return kDrcStatusFailed;
        }
        if (!config.GetIntArray(key, block.nightSky[r].values, kNightSkyValues)) {
            return 0;
        }
        block.nightSkyCount = r + 1;
    }
    return 0;
}

int GetDrcOptConfig(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    struct OptStep {
        DrcStep run;
        const char* failure;  // null: nothing more is logged
        bool statusIgnored;
    };
    // GetMinGainLimit is the one step whose status is ignored: it fails before it writes anything,
    // so gain_limit keeps the defaults from InitDrcConfig.
    static const OptStep kSteps[] = {
        {GetEvDiff, nullptr, false},
        {GetOptSwitch, "Get Operator Switch Failed", false},
        {GetFaceRatio, "Get Face Ratio Failed", false},
        {GetMinGainLimit, nullptr, true},
        {GetSoftCCM, "Get SoftCCM config Failed", false},
        {GetDeShoot, "Get DeShoot config Failed", false},
        {GetOverExpoProt, "Get OverExpoProt config Failed", false},
        {GetExpoCompensation, "Get ExpoComp config Failed", false},
        {GetLiteClipMode, nullptr, false},
        {GetNightSky, nullptr, false},
    };
    for (const OptStep& step : kSteps) {
        int status = step.run(config, drc, section);
        if (status == 0 || step.statusIgnored) {
            continue;
        }
        if (step.failure != nullptr) {
            LOGE("%s", step.failure);
        }
        return status;
    }
    return 0;
}

// Splits one raw row: the level goes to its own array, the rest is clamped into the row. A read of
// 100, 3, 10, 20, 30, 40, 50, 2000, 9 gives level 100, mode 2 and points 40, 50, 1023, 30, 20, 10.
void DrcBlendParamClip(const int values[kDrcBlendReadNum], int* lightLevel, DrcBlendLevelParams* row)
{
    *lightLevel = values[0];
    row->blendMode = ClampInt(values[1], 0, 2);
    for (int k = 0; k < kDrcBlendPoints; ++k) {
        row->blendPoint[k] = ClampInt(values[kBlendPointValues[k]], 0, 1023);
    }
}

int GetDrcBlend(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    DrcSdParams& block = drc->sd[0];
    // All rows get the default first, so rows past drcBlendCount still hold defined values. Unlike
    // nightSkyCount, the count starts at 0 and covers configured rows only.
    std::fill(block.drcBlend, block.drcBlend + kDrcLevelNum, kDrcBlendDefaultRow);
    block.drcBlendCount = 0;
    // Kept outside the loop: positions a short row leaves out take the values of the row before,
    // or 0 in the first row.
    int values[kDrcBlendReadNum] = {0};
    for (int r = 0; r < kDrcLevelNum; ++r) {
        char key[kDrcKeySize];
        if (!FormatDrcKey(key, "GetDrcBlend", "/Config/%s/drc_blend/param%d", section, r)) {
            return kDrcStatusFailed;
        }
        if (!config.GetIntArray(key, values, kDrcBlendReadNum)) {
            return 0;
        }
        ++block.drcBlendCount;
        DrcBlendParamClip(values, &block.drcBlendLv[r], &block.drcBlend[r]);
    }
    return 0;
}

int GetAIDrcConfig(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    return GetSlightDrc(config, drc, section);
}

int GetDrcParam(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    struct ParamStep {
        DrcStep run;
        const char* failure;
    };
    static const ParamStep kSteps[] = {{GetLimeParam, "Get Lime Param Failed"},
                                       {GetLTMParam, "Get Local Tone Mapping Failed"},
                                       {GetGTMParam, "Get Global Tone Mapping Failed"}};
    for (const ParamStep& step : kSteps) {
        int status = step.run(config, drc, section);
        if (status != 0) {
            LOGE("%s", step.failure);
            return status;
        }
    }
    return 0;
}

int GetDrcConfig(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    if (drc == nullptr || section == nullptr) {
        LOGE("Input params is invalid.");
        return -995;
    }
    struct ConfigStep {
        DrcStep run;
        const char* failure;
    };
    // A failing step leaves the record partly filled: what earlier steps stored stays in place, so
    // a caller has to check the status before using it.
    static const ConfigStep kSteps[] = {
        {InitDrcConfig, "Init Drc Config Failed"},       {GetDrcOptConfig, "Get Drc Opts Config Failed"},
        {GetDrcBlend, "Get Drc Blend Failed"},           {GetAIDrcConfig, "Get AiDrc config Failed"},
        {GetAIDrc, "Get AIDrc config Failed"},           {GetDrcParam, "Get Drc Param Failed"},
    };
    for (const ConfigStep& step : kSteps) {
        int status = step.run(config, drc, section);
        if (status != 0) {
            LOGE("%s", step.failure);
            return status;
        }
    }
    return 0;
}
