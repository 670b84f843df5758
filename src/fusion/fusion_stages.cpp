#include "fusion/fusion_stages.h"

#include <atomic>

#include "common/log.h"
#include "fusion/mask_fusion.h"
#include "fusion/mask_hole.h"
#include "fusion/rgb_slf_eshort.h"

namespace {

const FusionStageTable kBuiltIn = {GetMaskFusionGPU, RgbSLFEShort,    GetMaskHoleGPU,
                                   GetMaskUnderExposure, FusionEShortGPU, FillFusionHoleGPU};

std::atomic<const FusionStageTable*> g_stages{&kBuiltIn};

void LogNotBuilt(const char* stage)
{
    LogPrint(LOG_PRIO_WARN, kLogTag, "[%-22s - %-4d] fusion stage %s not built\n", stage, __LINE__, stage);
}

}  // namespace

const FusionStageTable& GetFusionStages()
{
    return *g_stages.load();
}

void SetFusionStages(const FusionStageTable* table)
{
    g_stages = table != nullptr ? table : &kBuiltIn;
}

const FusionStageTable& BuiltInFusionStages()
{
    return kBuiltIn;
}



int FusionEShortGPU(StFusionEShortParam* /*paramFusion*/)
{
    LogNotBuilt(__FUNCTION__);
    return kFusionStageNotBuilt;
}

int FillFusionHoleGPU(StFusionEShortParam* /*paramFusion*/, StHoleFillParam* /*holeFill*/)
{
    LogNotBuilt(__FUNCTION__);
    return kFusionStageNotBuilt;
}


