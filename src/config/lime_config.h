// LIME level and scene rows of the DRC tuning record. A row in the file is one element of
// whitespace-separated integers: value 0 is its key (light level or scene id), values 1 to 110
// the parameters. Level rows may stop after 93 values (the rest take per-level defaults), are
// clamped and carry a five-value gain LUT; scene rows are offsets, neither clamped nor given a LUT.
#pragma once
#include "config/xml_cfg_params.h"

class CXmlConfig;

constexpr int kLimeConvertValues = DRC_PARAM_NUM - 1;  // values 1 .. 110

// Level and scene rows of every block that is not skipped; lowers levelCount to the rows read.
int GetLimeParam(const CXmlConfig& config, DrcCfgParams* drc, const char* section);

// values[k - 1] is value k of the row; writes every field but gain_lut.
void LimeParamConvert(const int values[kLimeConvertValues], LimeCfgParams* row);
// Clamps of the fields up to w54, and of the fields from face_luma_goal on.
void LimeParamClipPart1(LimeCfgParams* row);
void LimeParamClipPart2(LimeCfgParams* row);
void LimeParamClip(LimeCfgParams* row);
