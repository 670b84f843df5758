// Reader of the DRC tuning record (second tuning file, keys under "/Config/<section>/"): the
// three parameter blocks "params_sd0" .. "params_sd2", each tagged with a scene-detection result,
// and the section-wide values kept in block 0. The per-level rows are read by lime_config.h
// (LIME), tone_config.h (local and global tone mapping, slight DRC) and aidrc_config.h (AI DRC).
// Every operation returns 0, or -989 when a bounds-checked call fails; missing keys keep their
// defaults.
#pragma once
#include "config/xml_cfg_params.h"

class CXmlConfig;

constexpr int kDrcKeySize = 200;
constexpr int kDrcStatusFailed = -989;  // a bounds-checked call failed

// Formats a key path into key; false, logged "sprintf_s error!" under func, when it does not fit.
bool FormatDrcKey(char (&key)[kDrcKeySize], const char* func, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// "/Config/<section>/params_sd<block>".
bool FormatDrcBlockPath(char (&path)[kDrcKeySize], const char* func, const char* section, int block);
// A block after the first that carries the tag of the block just before it.
bool IsSkippedDrcBlock(const DrcCfgParams* drc, int block);

// The whole record: scene tags and defaults, section options, blending rows, slight-DRC rows,
// AI-DRC settings, per-level tone rows. The first failing step ends it.
int GetDrcConfig(const CXmlConfig& config, DrcCfgParams* drc, const char* section);

// Scene tags, level counts 15, the section-wide defaults of block 0 and the built-in tone-mapping
// rows of every block that is not skipped.
int InitDrcConfig(const CXmlConfig& config, DrcCfgParams* drc, const char* section);
// A missing tag repeats the tag of the block before (0 for block 0).
int GetSdResult(const CXmlConfig& config, DrcCfgParams* drc, const char* section);

// Section-wide options of block 0, in this order.
int GetDrcOptConfig(const CXmlConfig& config, DrcCfgParams* drc, const char* section);
int GetEvDiff(const CXmlConfig& config, DrcCfgParams* drc, const char* section);
int GetOptSwitch(const CXmlConfig& config, DrcCfgParams* drc, const char* section);
int GetFaceRatio(const CXmlConfig& config, DrcCfgParams* drc, const char* section);
int GetMinGainLimit(const CXmlConfig& config, DrcCfgParams* drc, const char* section);
int GetSoftCCM(const CXmlConfig& config, DrcCfgParams* drc, const char* section);
int GetDeShoot(const CXmlConfig& config, DrcCfgParams* drc, const char* section);
int GetOverExpoProt(const CXmlConfig& config, DrcCfgParams* drc, const char* section);
int GetExpoCompensation(const CXmlConfig& config, DrcCfgParams* drc, const char* section);
int GetLiteClipMode(const CXmlConfig& config, DrcCfgParams* drc, const char* section);
int GetNightSky(const CXmlConfig& config, DrcCfgParams* drc, const char* section);

// YUV blending rows of block 0 ("drc_blend/param<r>", nine ints each).
int GetDrcBlend(const CXmlConfig& config, DrcCfgParams* drc, const char* section);
// One blending row: level = value 0, mode = value 1 (0..2), points = values 5, 6, 7, 4, 3, 2
// (0..1023 each); value 8 is not used.
void DrcBlendParamClip(const int values[kDrcBlendReadNum], int* lightLevel, DrcBlendLevelParams* row);

// Slight-DRC rows of every block.
int GetAIDrcConfig(const CXmlConfig& config, DrcCfgParams* drc, const char* section);
// Per-level tone rows: LIME, then local, then global tone mapping.
int GetDrcParam(const CXmlConfig& config, DrcCfgParams* drc, const char* section);
