// The tuning loader: turns a camera's two tuning files, "kovra_mc.xml" (bypass switches,
// network-bypass threshold, gamma, MFNR, DRE) and "kovra_drc.xml" (DRC record, AI-DRC model
// names, DRC blending), into one complete XmlCfgParams. Each section starts from its built-in
// defaults, takes the keys the file holds and is clamped. Warnings of the sections (1002) are
// logged and dropped: the loader returns 0 or a negative status.
#pragma once
#include "config/xml_cfg_params.h"

class CXmlConfig;

constexpr const char* kMcTuningFile = "kovra_mc.xml";
constexpr const char* kDrcTuningFile = "kovra_drc.xml";
constexpr const char* kDrcSectionName = "ORVANE";

// configDir ends with "/"; the file names are appended to it. 0, -998 when either file does not
// load (also for a directory of more than 242 characters), or the failing section's status.
// The record is expected zeroed; on failure it is left partly filled.
int KovraGetXmlConfig(const char* configDir, XmlCfgParams* params);

void GetGlobalBypassConfig(const CXmlConfig& config, BypassCfgParams* bypass);
// Model names, the DRC record (section "ORVANE") and the two chip-SDK switches.
int GetHdrConfig(const CXmlConfig& config, XmlCfgParams* params);
// 0, or 1002 when the configured directory is unusable (too long, empty, not absolute, without a
// trailing "/" or with a ".." component): the built-in directory is kept.
int GetModelNetPath(const CXmlConfig& config, AidrcNetCfgParams* net);
// 0, or 1002 at the first tensor name of 31 characters or more (or without text): that field is
// left empty and the names after it are not read.
int GetModelNetBufName(const CXmlConfig& config, AidrcNetCfgParams* net);
// 0 or -989.
int GetDrcBlendingConfig(const CXmlConfig& config, DrcBlendCfgParams* blend);
