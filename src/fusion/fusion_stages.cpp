/*
 * Keeps the stage table in use behind an atomic pointer that starts at the built-in table and is
 * never null, so the getter dereferences it unchecked; a replacement is held by address and must
 * outlive its use.
 */
#include "fusion/fusion_stages.h"

#include <atomic>

#include "common/log.h"
#include "fusion/fusion_eshort.h"
#include "fusion/hole_fill.h"
#include "fusion/mask_fusion.h"
#include "fusion/mask_hole.h"
#include "fusion/rgb_slf_eshort.h"

namespace {

const FusionStageTable kBuiltIn = {GetMaskFusionGPU, RgbSLFEShort,    GetMaskHoleGPU,
                                   GetMaskUnderExposure, FusionEShortGPU, FillFusionHoleGPU};

std::atomic<const FusionStageTable*> g_stages{&kBuiltIn};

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
