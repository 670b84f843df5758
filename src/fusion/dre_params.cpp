/*
 * Turns an ISO and a shutter value into the light-level words. The tuning row chosen for that
 * level is copied whole, the words with a mixing kind are then recomputed from it and the row
 * before it, the mix weights are rescaled, and the hole-fill words are written last. The kWordMix
 * table picks the arithmetic by word position, so it has to stay aligned with DreWord. When the
 * mode has no rows, kDefaults is written instead, and neither interpolation nor rescaling runs.
 */
#include "fusion/dre_params.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "common/log.h"
#include "common/securec.h"

namespace {

// How a word is mixed between the row below (lower) and the row at or above (upper) the level.
enum class Mix : uint8_t {
    kFloat,    // D x upper + E x lower
    kTrunc,    // the same, toward zero
    kNearest,  // the same plus 0.5, toward zero
    kNone,     // upper
    kWeight,   // nearest, then the three weights rescaled to 256
};

constexpr Mix F = Mix::kFloat;
constexpr Mix T = Mix::kTrunc;
constexpr Mix N = Mix::kNearest;
constexpr Mix X = Mix::kNone;
constexpr Mix W = Mix::kWeight;

// The kind also decides which member of CfgWord is used: kFloat works on f, the truncating,
// nearest and weight kinds on i. A wrong entry would therefore do arithmetic on the bits of the
// other type.
constexpr Mix kWordMix[kDreParamWords] = {
    X, T, F, F, F, T, T, W, W, W,  // 0..9
    F, F, F, N, N, N, N, F, F, F,  // 10..19
    F, F, F, F, F, N, T, F, T, T,  // 20..29
    T, T, X, X, X, F, T, F, F, F,  // 30..39
    F, X, X, X, T, T, T, F, T, T,  // 40..49
    X, X, X, X, X, X, X, X, X,     // 50..58 (51..58 come from the hole-fill entry)
};

// Integer defaults are held as float too, which is exact for the small whole numbers used here;
// isFloat selects the member that receives them.
struct DefaultWord {
    int word;
    bool isFloat;
    float value;
};

// Words 7..9, 32..34 and 49 have no default: they keep what the caller had.
constexpr DefaultWord kDefaults[] = {
    {kDreRunCheckRegistration, false, 0},  {kDreExpoThreshold, false, 10000},
    {kDreMaskFusionRatio, true, 0.98f},    {kDreGhostBlurSigma, true, 5.0f},
    {kDreGhostBlurSigma + 1, true, 10.0f}, {kDreGhostBlurLength, false, 13},
    {kDreGhostBlurLength + 1, false, 49},  {kDreRangeValid, true, 0.4f},
    {kDreRangeValid + 1, true, 0.9f},      {kDreGhostAux, true, 0.3f},
    {kDreGhostAux + 1, false, 3},          {kDreDarkLevelGain, false, 500},
    {kDreNoiseGain, false, 5000},          {kDreCGain, false, 30},
    {kDreBetaRamp, true, 0.9f},            {kDreBetaRamp + 1, true, 0.99f},
    {kDreGhostWeightRamp, true, 0.9f},     {kDreGhostWeightRamp + 1, true, 0.99f},
    {kDreAlphaRamp, true, 0.9f},           {kDreAlphaRamp + 1, true, 0.99f},
    {kDreFusionWeightRamp, true, 0.9f},    {kDreFusionWeightRamp + 1, true, 0.99f},
    {kDreDGhostParams, false, 40},         {kDreDGhostParams + 1, false, 27},
    {kDreDGhostParams + 2, true, 5.0f},    {kDreDGhostParams + 3, false, 512},
    {kDreDGhostParams + 4, false, 513},    {kDreDGhostParams + 5, false, 2560},
    {kDreDGhostParams + 6, false, 2560},   {kDreThRatioBackFailTrace, true, 0.35f},
    {kDreThNumBackFailTrace, false, 50},   {kDreThRatioHoleOverExposure, true, 0.1f},
    {kDreSceneHoleFactor, true, 0.5f},     {kDreThRatioHoleImg, true, 10.0f},
    {kDreHoleImgFactor, true, 1.0f},       {kDreUnreadWords, false, 2},
    {kDreUnreadWords + 1, false, 4},       {kDreUnreadWords + 2, false, 4},
    {kDreSelectParams, false, 900},        {kDreSelectParams + 1, false, 900},
    {kDreSelectParams + 2, false, 15},     {kDreSelectParams + 3, true, 5.0f},
    {kDreSelectParams + 4, false, 3840},   {kDreFaceGhostParam, false, 0},
    {kDreHoleFill, false, 0},              {kDreHoleFill + 1, false, 240},
    {kDreHoleFill + 2, false, 320},        {kDreHoleFill + 3, false, 3},
    {kDreHoleFill + 4, false, 150},        {kDreHoleFill + 5, false, 35},
    {kDreHoleFill + 6, false, 20},         {kDreHoleFill + 7, false, 100},
};

constexpr int kMixTotal = 256;

// Toward zero, saturating; NaN gives 0 (a tuning value must never make the conversion undefined).
int32_t TruncToInt(float v)
{
    if (std::isnan(v)) {
        return 0;
    }
    // As a float this limit is 2147483648, the first value that does not fit. The largest float
    // below it, 2147483520, still converts exactly.
    if (v >= 2147483647.0f) {
        return INT_MAX;
    }
    if (v <= -2147483648.0f) {
        return INT_MIN;
    }
    return static_cast<int32_t>(v);
}

void FillDefaults(StDreParam* param)
{
    for (const DefaultWord& d : kDefaults) {
        if (d.isFloat) {
            param->w[d.word].f = d.value;
        } else {
            param->w[d.word].i = static_cast<int32_t>(d.value);
        }
    }
}

// Both inputs come from the tuning rows, never from param, so the order of the words does not
// matter. With upper 11, lower 10, d 0.75 and e 0.25 the mix is 10.75: kTrunc stores 10, kNearest
// 11. A kNone word needs no write because the caller has already copied the upper row into param.
void MixWord(StDreParam* param, const CfgWord& upper, const CfgWord& lower, int word, float d, float e)
{
    switch (kWordMix[word]) {
    case Mix::kFloat:
        param->w[word].f = d * upper.f + e * lower.f;
        break;
    case Mix::kTrunc:
        param->w[word].i = TruncToInt(d * static_cast<float>(upper.i) + e * static_cast<float>(lower.i));
        break;
    case Mix::kNearest:
    case Mix::kWeight:
        param->w[word].i = TruncToInt(d * static_cast<float>(upper.i) + e * static_cast<float>(lower.i) + 0.5f);
        break;
    case Mix::kNone:
        break;
    }
}

// Each weight limited to 0..256, then scaled so the three sum to 256 (all 0 stay 0).
void RescaleMixWeights(StDreParam* param)
{
    // Limiting before summing keeps a negative or oversized weight from distorting the shares. For
    // example 64, 64, 0 sum to 128 and become 128, 128, 0. The zero-sum return below avoids a
    // division by zero.
    int32_t* weights[3];
    int64_t sum = 0;
    for (int k = 0; k < 3; ++k) {
        weights[k] = &param->w[kDreGhostMixWeight + k].i;
        *weights[k] = std::clamp(*weights[k], 0, kMixTotal);
        sum += *weights[k];
    }
    if (sum == 0) {
        return;
    }
    for (int32_t* w : weights) {
        const float scaled = static_cast<float>(*w) * kMixTotal / static_cast<float>(sum) + 0.5f;
        *w = std::clamp(TruncToInt(scaled), 0, kMixTotal);
    }
}

int GetParamsDRE(StDreParam* param, const DreModeCfg& mode, int iso, int shutter)
{
    // The product is formed in 64 bits so that a large ISO cannot overflow; the division drops the
    // fraction, so ISO 200 with shutter 30 gives 666.
    const int lightLev = shutter == 0 ? 0 : static_cast<int>(static_cast<int64_t>(iso) * 100 / shutter);
    LogPrint(LOG_PRIO_INFO, kLogTag, "[%-22s - %-4d] iso = %d, shutter = %d, lightLev = %d \n", "GetParamsDRE",
             __LINE__, iso, shutter, lightLev);
    // The search stops at the first match, so the levels are expected in ascending order. If none
    // reaches lightLev, found stays at count and the last row is used unmixed; a match at index 0
    // uses the first row unmixed.
    const int count = std::min(mode.eShortFusionCount, kDreEShortRows);
    int found = count;
    for (int i = 0; i < count; ++i) {
        if (mode.eShortFusionLevel[i] >= lightLev) {
            found = i;
            break;
        }
    }
    const int row = found < count ? found : count - 1;
    const size_t bytes = sizeof(StDreParam);
    if (memcpy_s(param, bytes, &mode.eShortFusion[row], bytes) != EOK) {
        return -989;
    }
    if (found < count && found > 0) {
        // The search passed over the previous level, so it is below lightLev and the divisor is
        // positive. Levels 100 and 300 with lightLev 150 give d = 50 / 200 = 0.25 and e = 0.75.
        const int lowLevel = mode.eShortFusionLevel[found - 1];
        const float d = static_cast<float>(static_cast<int64_t>(lightLev) - lowLevel) /
                        static_cast<float>(static_cast<int64_t>(mode.eShortFusionLevel[found]) - lowLevel);
        const float e = 1.0f - d;
        const DreEShortRow& upper = mode.eShortFusion[found];
        const DreEShortRow& lower = mode.eShortFusion[found - 1];
        for (int word = 0; word < kDreParamWords; ++word) {
            MixWord(param, upper.v[word], lower.v[word], word, d, e);
        }
    }
    // Done for an unmixed row as well, since tuned weights need not add up to 256.
    RescaleMixWeights(param);
    // Has to follow the row copy, which also filled these positions.
    const size_t holeBytes = sizeof(mode.holeFill);
    if (memcpy_s(&param->w[kDreHoleFill], kDreHoleFillWords * sizeof(CfgWord), mode.holeFill, holeBytes) != EOK) {
        return -989;
    }
    return 0;
}

}  // namespace

int GetDREDefaultParams(StDreParam* param, const XmlCfgParams* config, int iso, int shutter)
{
    if (param == nullptr || config == nullptr) {
        LOGE("Input nullptr:%p, %p", static_cast<void*>(param), static_cast<const void*>(config));
        return -989;
    }
    const DreModeCfg& mode = config->dreFusionCfg.modes[0];
    if (mode.eShortFusionCount >= 1) {
        return GetParamsDRE(param, mode, iso, shutter);
    }
    FillDefaults(param);
    LogPrint(LOG_PRIO_INFO, kLogTag, "[%-22s - %-4d] DRE use default params\n", "GetParamsDRE", __LINE__);
    return 0;
}
