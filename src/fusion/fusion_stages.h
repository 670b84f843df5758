// The stages the E-short fusion driver calls, reached through one table so tests can put fakes
// in their place.
#pragma once

#include "fusion/dre_types.h"

constexpr int kFusionStageNotBuilt = 1005;

struct FusionStageTable {
    // Fusion weight, grey reference and exposure masks; shift = 14 - bitWidth.
    int (*getMaskFusionGPU)(StFusionEShortParam* paramFusion, int shift);
    // One E-short frame: warp, exposure gain, ghost map and its blur; frameNumber from 1.
    int (*rgbSLFEShort)(StRgbSLFParam* rgbSLF, StRgbSlfFrame* frame, uint16_t* eShortPlanes,
                        const StDreParam* dreParam, int frameNumber);
    // Hole mask over the prepared frames, with numOverExposure and numHole.
    int (*getMaskHoleGPU)(StFusionEShortParam* paramFusion, int framesPrepared);
    // Dilated and blurred under-exposure mask.
    int (*getMaskUnderExposure)(StFusionEShortParam* paramFusion);
    // The E-short frames fused into the reference planes in place.
    int (*fusionEShortGPU)(StFusionEShortParam* paramFusion);
    // Holes of the fused image repainted.
    int (*fillFusionHoleGPU)(StFusionEShortParam* paramFusion, StHoleFillParam* holeFill);
};

// The table in use.
const FusionStageTable& GetFusionStages();
// Replaces the table (tests); null restores the built-in stages.
void SetFusionStages(const FusionStageTable* table);
// The built-in stages.
const FusionStageTable& BuiltInFusionStages();

// The stages: GetMaskFusionGPU (mask_fusion.h), RgbSLFEShort and GetMaskUnderExposure
// (rgb_slf_eshort.h), GetMaskHoleGPU (mask_hole.h), FusionEShortGPU (fusion_eshort.h),
// FillFusionHoleGPU (hole_fill.h).
