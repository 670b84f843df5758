// Exposure-fusion (DRE) tuning for each camera mode, from "/Config/DRE/<mode>/": long-fusion
// rows, E-short fusion rows and hole-filling parameters. Rows carry their light level in value 0;
// the fusion stage picks and interpolates rows by light level and uses its own parameters when a
// mode has no usable rows (a count below 1).
#pragma once
#include <cstddef>
#include <cstdint>

#include "config/cfg_word.h"

class CXmlConfig;

constexpr int kDreModeCount = 5;
constexpr int kDreModeNameSize = 256;
constexpr int kDreLongFusionRows = 13;
constexpr int kDreLongFusionValues = 25;  // per key: level + 24
constexpr int kDreLongFusionWords = 24;
constexpr int kDreEShortRows = 16;
constexpr int kDreEShortValues = 52;  // per key: level + 51
constexpr int kDreEShortReadWords = 51;
constexpr int kDreEShortRowWords = 59;  // the last eight are never written
constexpr int kDreHoleFillCount = 8;

// "BAYER_MODE", "QUADRA_MODE", "TELE_MODE", "WIDE_MODE", "FORE_MODE".
extern const char g_dreModeNames[kDreModeCount][kDreModeNameSize];

// Values 1 to 51 of an E-short row, converted and clamped, then eight zero words.
struct DreEShortRow {
    CfgWord v[kDreEShortRowWords];
};

struct DreModeCfg {
    // Long-fusion block (copied as one unit into the MFNR appended parameters):
    int longFusionCount;  // rows read, or -1 when any row was missing
    int longFusionLevel[kDreLongFusionRows];
    // Values 1..5, 22, 6..21, 23, 24 of each row, unconverted.
    int longFusion[kDreLongFusionRows][kDreLongFusionWords];
    int eShortFusionCount;  // rows read (0 to 16)
    int eShortFusionLevel[kDreEShortRows];
    DreEShortRow eShortFusion[kDreEShortRows];
    int holeFill[kDreHoleFillCount];
};

// The long-fusion block of a mode, laid out as the first three fields of DreModeCfg.
struct DreLongFusionBlock {
    int longFusionCount;
    int longFusionLevel[kDreLongFusionRows];
    int longFusion[kDreLongFusionRows][kDreLongFusionWords];
};
static_assert(sizeof(DreLongFusionBlock) == 326 * sizeof(int), "long-fusion block is 326 ints");
static_assert(offsetof(DreModeCfg, eShortFusionCount) == sizeof(DreLongFusionBlock),
              "the long-fusion block leads DreModeCfg");

struct StDreFusionCfg {
    DreModeCfg modes[kDreModeCount];  // in the order of g_dreModeNames
};

// Clamps eight hole-filling values in place: index 0 free, 1 to 0..255, 2 to 0..3000, 3 to 6 to
// 1..3000, 7 to 1..100000.
void ClampHoleFillValues(int* values);

// Fills every mode; 0, or -989 when a template copy failed (the first failure wins; the other
// steps and modes are read anyway). Missing rows and keys are warnings only.
int GetConfigDRE(const CXmlConfig& config, StDreFusionCfg* dre);
