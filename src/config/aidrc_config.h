// AI-DRC settings of the DRC tuning record (block 0, keys "/Config/<section>/AIDRC/"): switch,
// thresholds, face and input parameters and the eight model name and version pairs. Model names
// and the model directory become file paths ("<dir><name>.bin"), so they are checked here.
#pragma once
#include "config/xml_cfg_params.h"

class CXmlConfig;

constexpr const char* kDefaultModelName = "model_aidrc_base";
constexpr const char* kDefaultModelVersion = "B041_20200122_0";

// 0, or -989 when a key cannot be formatted or a name or version has 32 characters or more.
int GetAIDrc(const CXmlConfig& config, DrcCfgParams* drc, const char* section);
int GetAIDrcModelNameVersion(const CXmlConfig& config, DrcCfgParams* drc, const char* section);

// A model file name: [A-Za-z0-9_.-] only, not empty, without "..".
bool IsSafeModelName(const char* name);
// A model directory: absolute, ending with "/", without a ".." component.
bool IsSafeModelDirectory(const char* path);
