// Local and global tone-mapping rows and slight-DRC rows of the DRC tuning record: their built-in
// rows, the conversions of a row read from the file, and the readers. The readers visit all three
// blocks (skipped blocks included); the first missing row ends a block.
#pragma once
#include "config/xml_cfg_params.h"

class CXmlConfig;

// Built-in rows of a light level, in their converted (stored) form; defaults are not clamped.
void LtmDefaultRow(int level, LtmCfgParams* row);
void GtmDefaultRow(int level, GtmCfgParams* row);
// The same rows as the file would hold them (86 ints, 54 reals in value order).
void LtmDefaultValues(int level, int values[LTM_PARAMS_NUM]);
void GtmDefaultValues(int level, float values[kGtmParamNum]);

// A row array into a row: conversions, then the clamps (when clamp is set).
void LtmParamConvert(const int values[LTM_PARAMS_NUM], LtmCfgParams* row, bool clamp);
void GtmParamConvert(const float values[kGtmParamNum], GtmCfgParams* row, bool clamp);

// "%s/ltm<l>" rows (86 ints) of every block; "ltmParamSize" is checked against 86 and only warned.
int GetLTMParam(const CXmlConfig& config, DrcCfgParams* drc, const char* section);
// "%s/GTM<l>" rows (54 reals) of every block.
int GetGTMParam(const CXmlConfig& config, DrcCfgParams* drc, const char* section);
// "%s/slight_drc/param<r>" rows (87 reals: key, values 1 to 19 used) of every block.
int GetSlightDrc(const CXmlConfig& config, DrcCfgParams* drc, const char* section);

void SlightDrcParamDefault(SlightDrcParams* row);
// Values 1 to 19 of a row array (the key excluded), integers truncated toward zero, clamped.
void SlightDrcParamClip(const float values[19], SlightDrcParams* row);
