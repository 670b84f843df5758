/*
 * Reads the gamma mode and curve into GammaCfgParams, clamping both, and falls back to a built-in
 * curve.
 */
#include "config/gamma_config.h"

#include "common/log.h"
#include "config/config_util.h"

int GetGammaConfig(const CXmlConfig& config, GammaCfgParams* gamma)
{
    if (gamma == nullptr) {
        LOGE("Input params is invalid.");
        return -995;
    }
    gamma->vivid_gamma_mode = ClampInt(config.GetInt("/Config/GAMMA/vivid_gamma_mode", 1), 0, 2);
    int points[kGammaPoints] = {0};
    int result = 0;
    if (!config.GetIntArray("/Config/GAMMA/params", points, kGammaPoints)) {
        LOGE("Fail to get gamma params!");
        for (int i = 0; i < kGammaPoints - 1; ++i) {
            points[i] = 16 * i;
        }
        // Set apart because 16 * 64 would give 1024.
        points[kGammaPoints - 1] = 1023;
        result = 1002;
    }
    for (int i = 0; i < kGammaPoints; ++i) {
        // Clamped before the cast, so a large number cannot wrap in int16_t.
        gamma->params[i] = static_cast<int16_t>(ClampInt(points[i], 0, 1023));
    }
    return result;
}
