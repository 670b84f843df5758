// The gamma curve of the first tuning file ("/Config/GAMMA/"): the vivid-gamma mode and 65
// curve points, with the built-in curve when the list is absent.
#pragma once
#include <cstdint>

class CXmlConfig;

constexpr int kGammaPoints = 65;

struct GammaCfgParams {
    int vivid_gamma_mode;          // 0..2, default 1
    int16_t params[kGammaPoints];  // 0..1023; built-in 0, 16, ..., 1008, 1023
};

// 0, or 1002 when the list is absent (built-in curve used; logged "Fail to get gamma params!").
// A list of fewer than 65 numbers leaves the missing points 0.
int GetGammaConfig(const CXmlConfig& config, GammaCfgParams* gamma);
