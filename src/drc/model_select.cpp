/*
 * Turns capture facts into one configured network and notes the choice. SelectCnnModel gathers the
 * facts from the parameter block, asks the stateless ChooseAidrcModelPair for an index, hands out
 * that pair's strings and then records the facts and the module name in the block's statistics.
 */
#include "drc/model_select.h"

#include <algorithm>

#include "common/log.h"
#include "common/securec.h"

namespace {

constexpr int kAeTargetNoPortrait = 3;
constexpr int kVividPair = 6;

}  // namespace

int ChooseAidrcModelPair(const AidrcModelFacts& facts)
{
    // With the AE type switched off this is true whatever aeTargetType holds.
    const bool enPortraitMode = !(facts.useAEType && facts.aeTargetType == kAeTargetNoPortrait);
    const int variant = enPortraitMode && facts.faceNum >= 1 && facts.maskValidFlag == 1 ? 1 : 0;
    if (facts.isVividColor != 0) {
        return kVividPair;
    }
    if (facts.usePortraitModeRule && facts.portraitMode) {
        return 4 + variant;
    }
    // With threshold 1000, one face and a valid mask, ISO 800 gives 0 + 1 = 1 and ISO 1000 gives 2
    // + 1 = 3.
    return (facts.iso < facts.isoThrd ? 0 : 2) + variant;
}

int SelectCnnModel(TAG_DRC_PARAM* tag, const char** name, const char** version)
{
    if (tag == nullptr || tag->aidrcConfig == nullptr || name == nullptr || version == nullptr) {
        LOGE("input param error");
        return -995;
    }
    const AidrcConfig& cfg = *tag->aidrcConfig;
    KovraStatInfoT& stat = tag->kovraStatInfo;
    // A reference index outside 0..kMaxFrameNum - 1 is moved to the nearer end before it picks the
    // ISO.
    const int ref = std::min(std::max<int>(tag->refFrameIndex, 0), kMaxFrameNum - 1);
    AidrcModelFacts facts = {};
    facts.isVividColor = tag->isVividColor;
    facts.portraitMode = tag->portraitMode != 0;
    facts.usePortraitModeRule = true;
    facts.useAEType = cfg.useAEType != 0;
    facts.aeTargetType = tag->aeTargetType;
    facts.faceNum = tag->faceNum;
    facts.maskValidFlag = tag->segReadyFlag;
    facts.iso = stat.isoSpeed[ref];
    facts.isoThrd = cfg.isoThrd;
    const bool enPortraitMode = !(facts.useAEType && facts.aeTargetType == kAeTargetNoPortrait);
    LOGI("enPortraitMode:%d, isUseAEType:%d, aeTargetType:%d", enPortraitMode ? 1 : 0, cfg.useAEType,
         facts.aeTargetType);
    LOGI("portraitMode = %d isVividColor=%d", tag->portraitMode, tag->isVividColor);
    const AidrcModelNameVersion& pair = cfg.models[ChooseAidrcModelPair(facts)];
    *name = pair.modelName;
    *version = pair.modelVersion;

    // The model facts into the statistics (packed record: plain member stores).
    stat.maskValidFlag = static_cast<uint8_t>(facts.maskValidFlag);
    for (int k = 0; k < 4; ++k) {
        stat.faceAvg[k] = cfg.faceAvg[k];
        stat.faceArea[k] = cfg.faceArea[k];
    }
    stat.isInputGrayImgYVFusion = cfg.isInputGrayImgYVFusion;
    stat.useAEType = cfg.useAEType;
    stat.aeTargetType = tag->aeTargetType;
    // Composed in a local buffer of the field's size, so a name too long for it yields -989 with
    // the old drcModuleName kept; *name, *version and the other facts are already set by then.
    char module[sizeof(stat.drcModuleName)];
    int ret = sprintf_s(module, sizeof(module), "%s_%s", pair.modelName, pair.modelVersion) < 0 ? -1 : 0;
    if (ret == 0) {
        ret = strcpy_s(stat.drcModuleName, sizeof(stat.drcModuleName), module);
    }
    if (ret != 0) {
        LOGE("strcpy_s return %d", ret);
        LOGE("Updata Aidrc Stat Info failed ");
        return -989;
    }
    return 0;
}
