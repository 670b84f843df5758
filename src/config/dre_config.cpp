/*
 * Reads the fusion tuning of each camera mode into StDreFusionCfg. GetConfigDRE runs three readers
 * for every mode; each starts from a template array, reads its keys over it and stores the result
 * in that mode's DreModeCfg. Long-fusion words are stored unconverted but reordered, E-short words
 * are converted and clamped by a rule table, and hole-fill values are only clamped. A missing row
 * or key yields the positive kStatusWarning, which does not reach the caller, while the first
 * negative status does.
 */
#include "config/dre_config.h"

#include <iterator>
#include <string>

#include "common/log.h"
#include "common/securec.h"
#include "config/config_util.h"

const char g_dreModeNames[kDreModeCount][kDreModeNameSize] = {"BAYER_MODE", "QUADRA_MODE", "TELE_MODE",
                                                              "WIDE_MODE", "FORE_MODE"};

namespace {
constexpr int kStatusWarning = 1002;
constexpr int kStatusCopyFailed = -989;

constexpr int kLongFusionTemplate[] = {0,   0, 0,    255,  8, 256,  256, 0,  10,
                                                           0,   1024, 10, 256, 20, 500, 0,  1, 1,
                                                           1024, 1024, 0, 1024, 30, 5, 100};
constexpr int kEShortTemplate[] = {
    0,    1,    6000, 980,  500,  1000, 13,  49,  153,  76,    27,   400, 900, 300, 3,   1000, 1250, 30,
    900,  990,  900,  990,  900,  990,  900, 990, 40,   27,    500,  512, 513, 10240, 10240, 50, 50, 10,
    35,   50,   100,  500,  100000, 1000, 2, 4,  4,    900,   900,  15,  500, 0,   3840, 0};
constexpr int kHoleFillTemplate[] = {0, 240, 320, 3, 150, 35, 20, 100};
// The memcpy_s calls copy whole templates, so a template that loses or gains a number must fail
// here, at compile time.
static_assert(std::size(kLongFusionTemplate) == kDreLongFusionValues, "long-fusion template");
static_assert(std::size(kEShortTemplate) == kDreEShortValues, "E-short template");
static_assert(std::size(kHoleFillTemplate) == kDreHoleFillCount, "hole-fill template");
constexpr int kHoleFillLow[kDreHoleFillCount] = {INT_MIN, 0, 0, 1, 1, 1, 1, 1};
constexpr int kHoleFillHigh[kDreHoleFillCount] = {INT_MAX, 255, 3000, 3000, 3000, 3000, 3000, 100000};

// Where long-fusion value k (1..24) is stored: values 1..5, 22, 6..21, 23, 24.
constexpr int LongFusionSlot(int value)
{
    static_assert(kDreLongFusionWords == 24, "slot map of 24 words");
    // Value 22 goes to slot 5, values 6 to 21 keep their number as slot, and 23 and 24 land in 22
    // and 23. Each of the 24 slots is hit exactly once.
    return value <= 5 ? value - 1 : (value < 22 ? value : (value == 22 ? 5 : value - 1));
}

// How one E-short value becomes its stored word.
enum class Conv { OneIsTrue, Int, Float, IntViaFloat };
struct EShortRule {
    int first;  // values first..last share the rule
    int last;
    Conv conv;
    float scale;  // Float only: v * scale in single precision
    double low;   // clamp bounds; +-infinity for none
    double high;
};
constexpr double kInf = std::numeric_limits<double>::infinity();
// The ranges run from 1 to 51 without gap or overlap. A gap would leave a word unwritten, and an
// overlap would let the later rule win.
constexpr EShortRule kEShortRules[] = {
    {1, 1, Conv::OneIsTrue, 0, -kInf, kInf},  {2, 2, Conv::Int, 0, 0, kInf},
    {3, 3, Conv::Float, 0.001f, 0.001, 100},  {4, 5, Conv::Float, 0.01f, 0, kInf},
    {6, 7, Conv::Int, 0, 1, 52},              {8, 10, Conv::Int, 0, -kInf, kInf},
    {11, 13, Conv::Float, 0.001f, 0, 1},      {14, 14, Conv::Int, 0, -kInf, kInf},
    {15, 16, Conv::Int, 0, 1, kInf},          {17, 17, Conv::Int, 0, 1, 16383},
    {18, 25, Conv::Float, 0.001f, 0, 10},     {26, 26, Conv::Int, 0, 1, 100},
    {27, 27, Conv::Int, 0, 1, 52},            {28, 28, Conv::Float, 0.01f, 0, kInf},
    {29, 32, Conv::Int, 0, 1, 16383},         {33, 33, Conv::Float, 0.001f, 0, 9},
    {34, 34, Conv::Float, 1.0f, 0, 1024},     {35, 35, Conv::Float, 0.00001f, 0, 0.00025},
    {36, 36, Conv::Float, 0.01f, -kInf, kInf}, {37, 37, Conv::Int, 0, -kInf, kInf},
    {38, 39, Conv::Float, 0.001f, -kInf, kInf}, {40, 40, Conv::Float, 0.0001f, -kInf, kInf},
    {41, 41, Conv::Float, 0.001f, -kInf, kInf}, {42, 46, Conv::Int, 0, 0, kInf},
    {47, 47, Conv::Int, 0, 1, 52},            {48, 48, Conv::Float, 0.01f, 0, kInf},
    {49, 50, Conv::IntViaFloat, 0, 0, kInf},  {51, 51, Conv::OneIsTrue, 0, -kInf, kInf},
};

CfgWord ConvertEShortValue(const EShortRule& rule, int v)
{
    CfgWord word{};
    switch (rule.conv) {
    case Conv::OneIsTrue:
        word.i = (v == 1) ? 1 : 0;
        break;
    case Conv::Int:
        // The comparison is done in double, so an infinite bound is never crossed and only finite
        // bounds are cast to int. Value 6 with a raw 60 gives 52.
        word.i = v < rule.low ? static_cast<int>(rule.low) : (v > rule.high ? static_cast<int>(rule.high) : v);
        break;
    case Conv::Float:
        // Scaling comes before the clamp, so the bounds are in scaled units: value 35 with 10
        // gives 0.0001, and 40 would be cut from 0.0004 to 0.00025.
        word.f = ClampFloat(static_cast<float>(v) * rule.scale, static_cast<float>(rule.low),
                            static_cast<float>(rule.high));
        break;
    case Conv::IntViaFloat:
        // An int near INT_MAX rounds up to 2^31 as a float: saturate rather than wrap to INT_MIN.
        word.i = RealToInt(ClampFloat(static_cast<float>(v), static_cast<float>(rule.low), kNoFloatLimit));
        break;
    }
    return word;
}

void StoreEShortRow(const int (&values)[kDreEShortValues], DreEShortRow* row)
{
    for (const EShortRule& rule : kEShortRules) {
        for (int k = rule.first; k <= rule.last; ++k) {
            // The level in value 0 is stored elsewhere, hence the shift by one: value 51 lands in
            // v[50]. The words after it are not touched.
            row->v[k - 1] = ConvertEShortValue(rule, values[k]);
        }
    }
}

// Builds, for example, /Config/DRE/TELE_MODE/LONG_FUSION/param3; a negative row leaves out the
// param part. mode indexes the name table and must be 0 to 4.
std::string DreKey(int mode, const char* section, int row)
{
    std::string key = std::string("/Config/DRE/") + g_dreModeNames[mode] + "/" + section;
    return row < 0 ? key : key + "/param" + std::to_string(row);
}

int GetConfigLongFusion(const CXmlConfig& config, int mode, DreModeCfg* cfg)
{
    // Shared by all rows: what a short row leaves out comes from the row before, and from the
    // template only in row 0.
    int values[kDreLongFusionValues];
    int err = memcpy_s(values, sizeof(values), kLongFusionTemplate, sizeof(kLongFusionTemplate));
    if (err != EOK) {
        LOGE("memcpy_s error");
        return kStatusCopyFailed;
    }
    cfg->longFusionCount = 0;
    for (int r = 0; r < kDreLongFusionRows; ++r) {
        if (!config.GetIntArray(DreKey(mode, "LONG_FUSION", r).c_str(), values, kDreLongFusionValues)) {
            LOGW("skip reading group %d!\n", r);
            // Long fusion is all or nothing: one missing row out of 13 replaces the count with -1,
            // even though rows read before it remain stored.
            cfg->longFusionCount = -1;
            return kStatusWarning;
        }
        ++cfg->longFusionCount;
        cfg->longFusionLevel[r] = values[0];
        for (int k = 1; k < kDreLongFusionValues; ++k) {
            cfg->longFusion[r][LongFusionSlot(k)] = values[k];
        }
    }
    return 0;
}

int GetConfigEShortFusion(const CXmlConfig& config, int mode, DreModeCfg* cfg)
{
    int values[kDreEShortValues];
    int err = memcpy_s(values, sizeof(values), kEShortTemplate, sizeof(kEShortTemplate));
    if (err != EOK) {
        LOGE("memcpy_s error");
        return kStatusCopyFailed;
    }
    cfg->eShortFusionCount = 0;
    for (int r = 0; r < kDreEShortRows; ++r) {
        if (!config.GetIntArray(DreKey(mode, "ESHORT_FUSION", r).c_str(), values, kDreEShortValues)) {
            LOGW("skip reading group %d!\n", r);
            // Unlike the long-fusion count, this one keeps the rows read so far: with param4 the
            // first one missing, it is 4.
            return kStatusWarning;
        }
        ++cfg->eShortFusionCount;
        cfg->eShortFusionLevel[r] = values[0];
        StoreEShortRow(values, &cfg->eShortFusion[r]);
    }
    return 0;
}

int GetConfigHoleFillFusion(const CXmlConfig& config, int mode, DreModeCfg* cfg)
{
    int values[kDreHoleFillCount];
    int err = memcpy_s(values, sizeof(values), kHoleFillTemplate, sizeof(kHoleFillTemplate));
    if (err != EOK) {
        LOGE("memcpy_s error.");
        return kStatusCopyFailed;
    }
    const std::string key = DreKey(mode, "HOLE_FILL", -1);
    int status = 0;
    if (!config.GetIntArray(key.c_str(), values, kDreHoleFillCount)) {
        LOGW("skip reading hole fill at %s!\n", key.c_str());
        // A missing key does not return early, so holeFill is still filled. The template values
        // lie within the bounds and pass the clamp unchanged.
        status = kStatusWarning;
    }
    ClampHoleFillValues(values);
    for (int i = 0; i < kDreHoleFillCount; ++i) {
        cfg->holeFill[i] = values[i];
    }
    return status;
}
}  // namespace

void ClampHoleFillValues(int* values)
{
    for (int i = 0; i < kDreHoleFillCount; ++i) {
        values[i] = ClampInt(values[i], kHoleFillLow[i], kHoleFillHigh[i]);
    }
}

int GetConfigDRE(const CXmlConfig& config, StDreFusionCfg* dre)
{
    if (dre == nullptr) {
        LOGE("Input params is invalid.");
        return -995;
    }
    using StepFn = int (*)(const CXmlConfig&, int, DreModeCfg*);
    struct Step {
        StepFn run;
        const char* failure;
    };
    static const Step kSteps[] = {{GetConfigLongFusion, "GetConfigLongFusion error."},
                                  {GetConfigEShortFusion, "GetConfigEShortFusion error."},
                                  {GetConfigHoleFillFusion, "GetConfigHoleFillFusion error."}};
    int result = 0;
    for (int mode = 0; mode < kDreModeCount; ++mode) {
        for (const Step& step : kSteps) {
            int status = step.run(config, mode, &dre->modes[mode]);
            // Only a negative status is kept, and only the first one is logged. kStatusWarning is
            // positive, so a mode without any rows still ends with 0.
            if (result >= 0 && status < 0) {
                LOGE("%s", step.failure);
                result = status;
            }
        }
    }
    return result;
}
