/*
 * Reads the AI-DRC settings of one config section into block 0 of the tuning record. GetAIDrc runs
 * a table of steps in order, and each step builds its keys, reads them with a default and stores
 * the values, in part masked or clamped. A missing key is not an error, while a key that cannot be
 * formatted or a string that does not fit ends the run with a failure status. Fields written
 * before such a failure keep their new values. The two path checks at the end of the name handling
 * are also open to other callers.
 */
#include "config/aidrc_config.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/securec.h"
#include "config/config_util.h"
#include "config/drc_config.h"

namespace {
constexpr float kFaceAreaDefaults[4] = {10.0f, 20.0f, 1.0f, 1.0f};
constexpr float kFaceAvgDefaults[4] = {10.0f, 18.0f, 1.0f, 1.0f};
constexpr int kFillSkinMaskDefaults[3] = {0, 0, 50};
constexpr float kInputHighDefaults[2] = {8.0f, 1.0f};

uint8_t LowByte(int value)
{
    // Masks rather than clamps: 257 is stored as 1, 256 as 0 and -1 as 255.
    return static_cast<uint8_t>(value & 0xff);
}

int GetAIDrcUseFlag(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    AidrcConfig* aidrc = &drc->sd[0].aidrc;
    char useKey[kDrcKeySize];
    char aeKey[kDrcKeySize];
    // Both keys are formatted before anything is stored, so a failure here leaves both fields
    // untouched. The other steps that use FormatDrcKey keep the same order.
    if (!FormatDrcKey(useKey, "GetAIDrcUseFlag", "/Config/%s/AIDRC/isUseAIDRC", section) ||
        !FormatDrcKey(aeKey, "GetAIDrcUseFlag", "/Config/%s/AIDRC/useAEType", section)) {
        return kDrcStatusFailed;
    }
    aidrc->isUseAIDRC = LowByte(config.GetInt(useKey, 0));
    aidrc->useAEType = LowByte(config.GetInt(aeKey, 0));
    return 0;
}

int GetAIDrcThrdParam(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    AidrcConfig* aidrc = &drc->sd[0].aidrc;
    char lvKey[kDrcKeySize];
    char isoKey[kDrcKeySize];
    if (!FormatDrcKey(lvKey, "GetAIDrcThrdParam", "/Config/%s/AIDRC/lvThrd", section) ||
        !FormatDrcKey(isoKey, "GetAIDrcThrdParam", "/Config/%s/AIDRC/isoThrd", section)) {
        return kDrcStatusFailed;
    }
    aidrc->lvThrd = config.GetInt(lvKey, 0);
    aidrc->isoThrd = config.GetInt(isoKey, 600);
    return 0;
}

// A list of floats with its defaults; a missing key logs `missing`.
bool ReadFloats(const CXmlConfig& config, const char* key, const float* defaults, int count, float* out,
                const char* missing)
{
    // The defaults go in first because an absent key leaves the array as it is; the caller then
    // has usable values even when false is returned.
    std::copy(defaults, defaults + count, out);
    if (!config.GetFloatArray(key, out, count)) {
        LOGW("%s", missing);
        return false;
    }
    return true;
}

int GetAIDrcFaceParam(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    AidrcConfig* aidrc = &drc->sd[0].aidrc;
    char areaKey[kDrcKeySize];
    char avgKey[kDrcKeySize];
    char maskKey[kDrcKeySize];
    if (!FormatDrcKey(areaKey, "GetAIDrcFaceParam", "/Config/%s/AIDRC/faceArea", section) ||
        !FormatDrcKey(avgKey, "GetAIDrcFaceParam", "/Config/%s/AIDRC/faceAvg", section) ||
        !FormatDrcKey(maskKey, "GetAIDrcFaceParam", "/Config/%s/AIDRC/fillSkinMask", section)) {
        return kDrcStatusFailed;
    }
    // The result is ignored on purpose of the step: a missing list has already been replaced by
    // its defaults and logged. These values are stored without a range check.
    ReadFloats(config, areaKey, kFaceAreaDefaults, 4, aidrc->faceArea, "set default face area!");
    ReadFloats(config, avgKey, kFaceAvgDefaults, 4, aidrc->faceAvg, "set default face avg!");
    int mask[3];
    std::copy(kFillSkinMaskDefaults, kFillSkinMaskDefaults + 3, mask);
    if (!config.GetIntArray(maskKey, mask, 3)) {
        LOGW("set default fillSkinMask!");
    }
    // Clamped as int before the narrowing cast, so 256 becomes 2 and -1 becomes 0; casting first
    // would turn them into 0 and 255. The divisor is held to 30..300, so 10 is stored as 30.
    aidrc->fillSkinMask.mouthMode = static_cast<uint8_t>(ClampInt(mask[0], 0, 2));
    aidrc->fillSkinMask.eyeMode = static_cast<uint8_t>(ClampInt(mask[1], 0, 2));
    aidrc->fillSkinMask.dilationDiv = ClampInt(mask[2], 30, 300);
    return 0;
}

int GetAIDrcInputParam(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    AidrcConfig* aidrc = &drc->sd[0].aidrc;
    char grayKey[kDrcKeySize];
    char highKey[kDrcKeySize];
    if (!FormatDrcKey(grayKey, "GetAIDrcInputParam", "/Config/%s/AIDRC/isInputGrayImgYVFusion", section) ||
        !FormatDrcKey(highKey, "GetAIDrcInputParam", "/Config/%s/AIDRC/inputHigh", section)) {
        return kDrcStatusFailed;
    }
    aidrc->isInputGrayImgYVFusion = LowByte(config.GetInt(grayKey, 0));
    // Read into a local array so that only clamped values reach the record: 20.0 for the first is
    // stored as 16.0. A NaN passes ClampFloat unchanged.
    float high[2];
    ReadFloats(config, highKey, kInputHighDefaults, 2, high, "set default input high params!");
    aidrc->inputHigh[0] = ClampFloat(high[0], 1.0f, 16.0f);
    aidrc->inputHigh[1] = ClampFloat(high[1], 0.1f, 10.0f);
    return 0;
}

// The name of pair `index`: a name that would not make a safe file name keeps the default.
int StoreModelName(char (&field)[kAidrcNameSize], const char* name, int index)
{
    if (name != nullptr) {
        // Copied first and checked afterwards, which separates two cases: a name too long for the
        // field returns the copy error and fails the whole step, while one that fits but has a
        // forbidden character, such as "a/b", falls through to the default name and succeeds.
        int err = strcpy_s(field, sizeof(field), name);
        if (err != EOK || IsSafeModelName(field)) {
            return err;
        }
    }
    LOGW("modelName%d \"%s\" is not a model file name, keep %s", index, name ? name : "(null)", kDefaultModelName);
    return strcpy_s(field, sizeof(field), kDefaultModelName);
}
}  // namespace

bool IsSafeModelName(const char* name)
{
    // ".." is refused anywhere in the name, so "a..b" fails while "v1.2" passes. Slashes need no
    // test of their own, as they are not in the allowed set below.
    if (name == nullptr || name[0] == '\0' || strstr(name, "..") != nullptr) {
        return false;
    }
    for (const char* c = name; *c != '\0'; ++c) {
        bool allowed = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                       *c == '_' || *c == '.' || *c == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

bool IsSafeModelDirectory(const char* path)
{
    if (path == nullptr || path[0] != '/') {
        return false;
    }
    size_t length = strlen(path);
    // The first-character test above guarantees a length of at least 1, so the index cannot wrap.
    // A lone "/" passes.
    if (path[length - 1] != '/') {
        return false;
    }
    // no ".." component: the directory is composed under the device root
    return strstr(path, "/../") == nullptr;
}

int GetAIDrcModelNameVersion(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    AidrcConfig& aidrc = drc->sd[0].aidrc;
    const std::string base = std::string("/Config/") + section + "/AIDRC/";
    // Keys count from 1 and the array from 0: "modelName1" and "modelVersion1" fill models[0].
    for (int i = 1; i <= kAidrcModelPairs; ++i) {
        const std::string namePath = base + "modelName" + std::to_string(i);
        const std::string versionPath = base + "modelVersion" + std::to_string(i);
        AidrcModelNameVersion& pair = aidrc.models[i - 1];
        int nameErr = StoreModelName(pair.modelName, config.GetString(namePath.c_str(), kDefaultModelName), i);
        const char* version = config.GetString(versionPath.c_str(), kDefaultModelVersion);
        // A null version is not an error; the field then keeps what it held.
        int versionErr = version ? strcpy_s(pair.modelVersion, sizeof(pair.modelVersion), version) : EOK;
        // Checked after both copies. A failure ends the loop, so later pairs are not read while
        // earlier ones stay stored.
        if (nameErr != EOK || versionErr != EOK) {
            char step[32];
            snprintf_clip_s(step, sizeof(step), "GetAIDrcModelName%d", i);
            CFG_LOGW(step, "strcpy_s failed");
            LOGW("GetAIDrcModelName%d failed", i);
            return kDrcStatusFailed;
        }
    }
    return 0;
}

int GetAIDrc(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    struct AidrcStep {
        int (*run)(const CXmlConfig&, DrcCfgParams*, const char*);
        const char* name;
    };
    // No step reads what another one stored; the order decides only which fields are already
    // filled when a step fails. A new step needs the same signature and an entry here.
    static const AidrcStep kSteps[] = {
        {GetAIDrcUseFlag, "GetAIDrcUseFlag"},     {GetAIDrcThrdParam, "GetAIDrcThrdParam"},
        {GetAIDrcModelNameVersion, "GetAIDrcModelNameVersion"}, {GetAIDrcFaceParam, "GetAIDrcFaceParam"},
        {GetAIDrcInputParam, "GetAIDrcInputParam"},
    };
    LOGI("Enter GetAIDrc");
    for (const AidrcStep& step : kSteps) {
        int status = step.run(config, drc, section);
        if (status != 0) {
            LOGE("%s return %d", step.name, status);
            return status;
        }
    }
    LOGI("Exit GetAIDrc");
    return 0;
}
