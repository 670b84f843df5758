// The choice of the AI-DRC network among the eight configured (name, version) pairs:
// pair 7 for vivid colour, pairs 5 and 6 in portrait mode (the DRC driver's choice only), else
// pairs 1 and 2 below the ISO threshold and 3 and 4 at or above it. The even pair of each rule is
// the portrait variant: AE type not 3 (or AE type off), at least one face and a valid body mask.
#pragma once
#include <cstdint>

#include "drc/drc_param.h"

struct AidrcModelFacts {
    int isVividColor;
    bool portraitMode;
    bool usePortraitModeRule;  // false for the model-initialisation task
    bool useAEType;
    int aeTargetType;
    int faceNum;
    int maskValidFlag;
    int iso;
    int isoThrd;
};

// Index 0..7 of the chosen pair (pair n of the keys is index n - 1).
int ChooseAidrcModelPair(const AidrcModelFacts& facts);

// The driver's choice from TAG_DRC_PARAM (ISO: the statistics' reference-frame ISO). *name and
// *version point into the block's configuration copy. Writes the model facts into the block's
// statistics. 0, or -989 when the module name cannot be written.
int SelectCnnModel(TAG_DRC_PARAM* tag, const char** name, const char** version);
