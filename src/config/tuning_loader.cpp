/*
 * Fills one tuning record from two XML files. KovraGetXmlConfig loads both files before it touches
 * the record, then runs the sections in a fixed order: switches, threshold, gamma, MFNR and DRE
 * from the first file, the HDR part and DRC blending from the second. A negative status stops the
 * run at the end of its part and is passed up, while positive ones are dropped on the way. Bypass
 * switches and tensor names are driven by tables, so a new one needs a table entry and no new
 * reading code.
 */
#include "config/tuning_loader.h"

#include <cstring>
#include <string>

#include "common/securec.h"
#include "config/aidrc_config.h"
#include "config/config_util.h"
#include "config/drc_config.h"
#include "config/dre_config.h"
#include "config/gamma_config.h"
#include "config/mfnr_config.h"
#include "config/xml_config.h"

namespace {
constexpr int kStatusWarning = 1002;
constexpr int kStatusLoadFailed = -998;
constexpr int kModelPathCopySize = kModelPathSize - 1;    // at most 98 characters
constexpr int kTensorNameCopySize = kTensorNameSize - 1;  // at most 30 characters
constexpr int kBlendKeySize = 200;

enum class BypassStore : unsigned char {
    Flag,     // 1 when the value read is non-zero
    Int32,    // the value read
    LowByte,  // its low 8 bits
};

// One switch: the key it is read from, its byte position in the record and the form it is stored
// in. store must match the width of the member at offset, because the write goes through raw bytes
// and the compiler does not compare the two.
struct BypassKey {
    const char* key;
    size_t offset;
    BypassStore store;
    int defaultValue;
};

// Key text and offset come from the same name, so renaming a member of BypassCfgParams also
// changes the key looked up in the file.
#define BYPASS_KEY(field, store, def) {"/Config/Global/" #field, offsetof(BypassCfgParams, field), store, def}
const BypassKey kBypassKeys[] = {
    BYPASS_KEY(MFNRBypass, BypassStore::Flag, 0),
    BYPASS_KEY(SLFBypass, BypassStore::Flag, 0),
    BYPASS_KEY(HDRBypass, BypassStore::Flag, 0),
    BYPASS_KEY(NetProcessBypass, BypassStore::Flag, 0),
    BYPASS_KEY(EISBypass, BypassStore::Flag, 0),
    BYPASS_KEY(SegMaskBypass, BypassStore::Flag, 0),
    BYPASS_KEY(VividHDRBypass, BypassStore::Flag, 0),
    BYPASS_KEY(SLCCBypass, BypassStore::Flag, 0),
    BYPASS_KEY(CPIPEbypass, BypassStore::Flag, 1),
    BYPASS_KEY(OnlyLite, BypassStore::Flag, 0),
    BYPASS_KEY(BayerMefIsoThldBypass, BypassStore::Int32, 0),
    BYPASS_KEY(WideNonCompactBypass, BypassStore::LowByte, 0),
    BYPASS_KEY(DmcBypass, BypassStore::LowByte, 1),
    BYPASS_KEY(DmcDMCEnhaceBypass, BypassStore::LowByte, 1),
    BYPASS_KEY(SemanticSegBypass, BypassStore::LowByte, 1),
};
#undef BYPASS_KEY

struct TensorNameKey {
    const char* key;
    char (AidrcNetCfgParams::*field)[kTensorNameSize];
    const char* defaultValue;
};

// The order matters on failure: GetModelNetBufName stops at the first name it cannot copy, so the
// source names are settled before the output names.
const TensorNameKey kTensorNameKeys[] = {
    {"/Config/ORVANE/AIDRC/MODEL_AIDRC_RGB_BASE/SRC_BUFFER_NAME", &AidrcNetCfgParams::modelRGBBaceSrcName,
     "Placeholder"},
    {"/Config/ORVANE/AIDRC/MODEL_AIDRC_RGB_BASE_PORTRAIT/SRC_BUFFER_NAME",
     &AidrcNetCfgParams::modelRGBBaceProtraitSrcName, "Placeholder"},
    {"/Config/ORVANE/AIDRC/MODEL_AIDRC_VIVID/SRC_BUFFER_NAME", &AidrcNetCfgParams::modelVividSrcName,
     "Placeholder"},
    {"/Config/ORVANE/AIDRC/MODEL_AIDRC_RGB_BASE/DST_BUFFER_NAME", &AidrcNetCfgParams::modelRGBBaceDstName, "output"},
    {"/Config/ORVANE/AIDRC/MODEL_AIDRC_RGB_BASE_PORTRAIT/DST_BUFFER_NAME",
     &AidrcNetCfgParams::modelRGBBaceProtraitDstName, "output"},
    {"/Config/ORVANE/AIDRC/MODEL_AIDRC_VIVID/DST_BUFFER_NAME", &AidrcNetCfgParams::modelVividDstName, "output"},
};

// Light levels of the built-in blending rows; columns 1 to 12 are shared.
constexpr float kBlendDefaultLevels[kDrcBlendLevelRows] = {0,     4,     8,     20,     50,     100,    600,
                                                           4000,  20000, 40000, 80000, 160000, 320000, 640000};
constexpr float kBlendDefaultColumns[kDrcBlendRowValues - 1] = {0,   50,   100, 0.13f, 0.08f, 1.0f,
                                                                0.01f, 199, 199, 1.0f,  30,    70};

// A copy can fail because the pointer itself is null, and %s in the error log needs a real string.
const char* TextOrNull(const char* text)
{
    return text ? text : "(null)";
}

bool IsLoadFileOK(bool loaded)
{
    if (!loaded) {
        LOGE("mCXmlConfig.LoadConfig failed!");
    }
    return loaded;
}

void GetXmlPart1(const CXmlConfig& config, XmlCfgParams* params)
{
    GetGlobalBypassConfig(config, &params->bypassCfgParams);
    params->lvThresh = config.GetInt("/Config/BypassNet/lvThresh", 400);
    GetGammaConfig(config, &params->gammaCfgParams);
}

// DRE is read even after MFNR failed, so its part of the record is still processed. When both
// fail, the MFNR status is returned and the DRE failure is not logged here.
int GetXmlPart2(const CXmlConfig& config, XmlCfgParams* params)
{
    int mfnr = GetMfnrConfig(config, &params->mfnrCfgParams);
    if (mfnr < 0) {
        LOGE("Parse mfnr parameter is failed!\n");
    }
    int dre = GetConfigDRE(config, &params->dreFusionCfg);
    if (mfnr < 0) {
        return mfnr;
    }
    if (dre < 0) {
        LOGE("Parse DRE parameter is failed!\n");
        return dre;
    }
    return 0;
}

int GetXmlPart3(const CXmlConfig& config, XmlCfgParams* params)
{
    int hdr = GetHdrConfig(config, params);
    if (hdr < 0) {
        LOGE("Parse hdr parameter is failed!\n");
        return hdr;
    }
    return 0;
}
}  // namespace

void GetGlobalBypassConfig(const CXmlConfig& config, BypassCfgParams* bypass)
{
    unsigned char* bytes = reinterpret_cast<unsigned char*>(bypass);
    for (const BypassKey& entry : kBypassKeys) {
        int value = config.GetInt(entry.key, entry.defaultValue);
        switch (entry.store) {
        case BypassStore::Flag:
            // Any non-zero value counts, so 256 gives 1 here, while the LowByte form would store 0
            // for it and 255 for -1.
            bytes[entry.offset] = value != 0 ? 1 : 0;
            break;
        case BypassStore::Int32: {
            int32_t word = value;
            // Writes four bytes, so the member at this offset must be 32 bits wide; memcpy needs
            // no particular alignment there.
            memcpy(bytes + entry.offset, &word, sizeof(word));
            break;
        }
        case BypassStore::LowByte:
            bytes[entry.offset] = static_cast<unsigned char>(value & 0xff);
            break;
        }
    }
}

// The configured path is copied into the record first and the copy is then checked. Both ways of
// rejecting it reach the lines at the end, which overwrite it with kDefaultModelPath.
int GetModelNetPath(const CXmlConfig& config, AidrcNetCfgParams* net)
{
    char key[kModelPathSize];
    // Stays null when the key cannot be formatted; strcpy_s then reports an error and the built-in
    // directory is used.
    const char* path = nullptr;
    if (sprintf_s(key, sizeof(key), "%s", "/Config/ORVANE/AIDRC/modelPath") != -1) {
        path = config.GetString(key, kDefaultModelPath);
    }
    if (strcpy_s(net->modelPath, kModelPathCopySize, path) != EOK) {
        LOGE("npu_model_suffix is too long:%s", TextOrNull(path));
    } else if (!IsSafeModelDirectory(net->modelPath)) {
        LOGW("model path %s is not an absolute directory ending with /", net->modelPath);
    } else {
        return 0;
    }
    // The model would otherwise be opened relative to the working directory.
    LOGW("keep default model path %s", kDefaultModelPath);
    strcpy_s(net->modelPath, kModelPathCopySize, kDefaultModelPath);
    return kStatusWarning;
}

int GetModelNetBufName(const CXmlConfig& config, AidrcNetCfgParams* net)
{
    for (const TensorNameKey& entry : kTensorNameKeys) {
        const char* name = config.GetString(entry.key, entry.defaultValue);
        // A name of 30 characters fits the 31 bytes offered here, terminator included; one more
        // character is refused.
        if (strcpy_s(net->*entry.field, kTensorNameCopySize, name) != EOK) {
            LOGE("npu_model_suffix is too long:%s", TextOrNull(name));
            return kStatusWarning;
        }
    }
    LOGI("modelRGBBaceSrcName=%s modelRGBBaceProtraitSrcName=%s modelVividSrcName=%s modelRGBBaceDstName=%s "
         "modelRGBBaceProtraitDstName=%s modelVividDstName=%s",
         net->modelRGBBaceSrcName, net->modelRGBBaceProtraitSrcName, net->modelVividSrcName, net->modelRGBBaceDstName,
         net->modelRGBBaceProtraitDstName, net->modelVividDstName);
    return 0;
}

int GetHdrConfig(const CXmlConfig& config, XmlCfgParams* params)
{
    // The results of these two calls are dropped on purpose of control flow: their 1002 does not
    // stop the section, and only the DRC status below decides what is returned.
    GetModelNetPath(config, &params->aidrcNetCfgParams);
    GetModelNetBufName(config, &params->aidrcNetCfgParams);
    int result = GetDrcConfig(config, &params->drcCfgParams, kDrcSectionName);
    if (result < 0) {
        LOGE("Parse hdr parameter is failed!\n");
    } else {
        result = 0;
    }
    // The two switches are read even when the DRC record failed, so they are set whatever status
    // is returned.
    params->aidrcUseChipSDK = config.GetInt("/Config/ORVANE/AIDRC/AIDRCUseChipsSDK/enable", 0) != 0 ? 1 : 0;
    LOGI("read xml enable:%d", params->aidrcUseChipSDK);
    params->isUseQnnNPU = config.GetInt("/Config/ORVANE/AIDRC/AIDRCUseChipsSDK/isUseQnnNPU", 0) != 0 ? 1 : 0;
    LOGI("read xml isUseQnnNPU:%d", params->isUseQnnNPU);
    return result;
}

int GetDrcBlendingConfig(const CXmlConfig& config, DrcBlendCfgParams* blend)
{
    blend->nLev = config.GetInt("/Config/ORVANE/drc_blend/nLev", 3);
    blend->hueYellowLeft = config.GetInt("/Config/ORVANE/drc_blend/hueYellowLeft", 15);
    blend->hueYellowRight = config.GetInt("/Config/ORVANE/drc_blend/hueYellowRight", 48);
    blend->hueRedLeft = config.GetInt("/Config/ORVANE/drc_blend/hueRedLeft", 14);
    blend->hueRedRight = config.GetInt("/Config/ORVANE/drc_blend/hueRedRight", 221);
    for (int i = 0; i < kDrcBlendLevelRows; ++i) {
        float row[kDrcBlendRowValues];
        // Set 0 starts from the built-in rows, and file rows are later read over them in place.
        // Row 3, for example, begins 20, 0, 50, 100, 0.13.
        row[0] = kBlendDefaultLevels[i];
        memcpy(row + 1, kBlendDefaultColumns, sizeof(kBlendDefaultColumns));
        int err = memcpy_s(blend->levelRows[0][i], sizeof(blend->levelRows[0][i]), row, sizeof(row));
        if (err != EOK) {
            LOGE("memcpy_s failed, err = %d\n", err);
            return kDrcStatusFailed;
        }
    }
    for (int s = 0; s < kDrcBlendSets; ++s) {
        // Set 1 starts as a copy of set 0 with the file rows of set 0 already in it, so set 0 must
        // be finished first.
        if (s == 1) {
            int err = memcpy_s(blend->levelRows[1], sizeof(blend->levelRows[1]), blend->levelRows[0],
                               sizeof(blend->levelRows[0]));
            if (err != EOK) {
                LOGE("memcpy_s failed, err = %d\n", err);
                return kDrcStatusFailed;
            }
        }
        blend->levelRowCount[s] = 0;
        for (int i = 0; i < kDrcBlendLevelRows; ++i) {
            char key[kBlendKeySize];
            if (snprintf_s(key, sizeof(key), sizeof(key) - 1, "/Config/ORVANE/drc_blend/param_sd%d/param%d", s, i) ==
                -1) {
                LOGE("Function:%s, sprintf_s failed, err = %d\n", "GetDrcBlendingConfig", -1);
                return kDrcStatusFailed;
            }
            if (!config.GetFloatArray(key, blend->levelRows[s][i], kDrcBlendRowValues)) {
                LOGW("skip reading param %d!\n", i);
                break;
            }
            ++blend->levelRowCount[s];
        }
        // Without file rows the prepared ones count: all of them for set 0, and as many as set 0
        // has for set 1. If set 0 read 5 rows, an absent set 1 also gets 5; if set 1 has 2 rows of
        // its own, its count is 2, although the copied rows still lie behind them.
        if (blend->levelRowCount[s] == 0) {
            blend->levelRowCount[s] = s == 0 ? kDrcBlendLevelRows : blend->levelRowCount[0];
        }
    }
    return 0;
}

// The record is not written before both files are loaded, so -995 and -998 leave it as it was.
// After a later failure the sections already read stay in place.
int KovraGetXmlConfig(const char* configDir, XmlCfgParams* params)
{
    if (configDir == nullptr || params == nullptr) {
        LOGE("Input params is invalid.");
        return -995;
    }
    CXmlConfig mcConfig;
    CXmlConfig drcConfig;
    // The parts are joined without a separator: "/a/b" would give "/a/bkovra_mc.xml".
    const std::string mcPath = std::string(configDir) + kMcTuningFile;
    const std::string drcPath = std::string(configDir) + kDrcTuningFile;
    // Both loads are done before the test below; inside its && the second would be skipped once
    // the first had failed.
    bool mcLoaded = mcConfig.LoadConfig(mcPath.c_str());
    bool drcLoaded = drcConfig.LoadConfig(drcPath.c_str());
    if (!IsLoadFileOK(mcLoaded && drcLoaded)) {
        LOGE("mCXmlConfig.LoadConfig failed!");
        return kStatusLoadFailed;
    }
    GetXmlPart1(mcConfig, params);
    int status = GetXmlPart2(mcConfig, params);
    if (status < 0) {
        LOGE("Parse GetXmlPart2 parameter is failed!\n");
        return status;
    }
    status = GetXmlPart3(drcConfig, params);
    if (status < 0) {
        LOGE("Parse GetXmlPart3 parameter is failed!\n");
        return status;
    }
    status = GetDrcBlendingConfig(drcConfig, &params->drcBlendCfgParams);
    // Tests for non-zero where the parts above test for negative; this section has no warning
    // status, so any other value is a failure.
    if (status != 0) {
        LOGE("Parse DrcBlending parameter is failed!\n");
        return status;
    }
    return 0;
}
