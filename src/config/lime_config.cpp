/*
 * Reads the LIME rows of the DRC blocks and turns their raw integers into LimeCfgParams fields.
 * GetLimeParam walks the blocks that are not skipped and reads level rows, estimated gain and
 * scene rows through one shared integer array. The table kLimeFields drives both conversion and
 * clamping, so a field's source value, factor and range stand in one entry. A level row passes
 * through LimeParamConvert, the two clamp halves and then GetDRCGainLut, which handles the one
 * field outside the table. Levels must be read in order, because a LUT can come from the level
 * before.
 */
#include "config/lime_config.h"

#include <algorithm>
#include <cstring>

#include "common/securec.h"
#include "config/config_util.h"
#include "config/drc_config.h"

namespace {
constexpr int kTailValues = DRC_PARAM_NUM - kDrcShortParamNum;  // values 93 .. 110

// Defaults of values 93 .. 110 of a level row, by level group.
constexpr int kLevelTailDefaults[4][kTailValues] = {
    {256, 1, 10, 30, 0, 500, 80, 256, 40, 120, 120, 150, 0, 256, 0, 0, 0, 3},   // levels 0, 1
    {256, 1, 10, 30, 50, 500, 80, 256, 40, 120, 120, 150, 0, 0, 0, 0, 0, 3},    // levels 2, 3
    {256, 1, 10, 30, 80, 500, 80, 256, 40, 120, 120, 150, 1, 0, 0, 0, 0, 3},    // levels 4 to 6
    {256, 1, 10, 30, 0, 500, 0, 256, 40, 120, 120, 150, 1, 0, 0, 0, 0, 3},      // levels 7 to 14
};

// Picks the group by upper bound, so level 5 takes the third one; there value 97 is 80, which
// LimeParamConvert turns into 0.8 for w111. Levels beyond 14 would also get the last group.
const int* LevelTailDefaults(int level)
{
    if (level < 2) {
        return kLevelTailDefaults[0];
    }
    if (level < 4) {
        return kLevelTailDefaults[1];
    }
    return level < 7 ? kLevelTailDefaults[2] : kLevelTailDefaults[3];
}

enum class Kind : unsigned char { Int, Float, Double };

// One field of the row: where it lives, where it comes from and how it is clamped. value 0 marks
// a field set to the constant `factor`.
struct LimeField {
    // Byte offset into LimeCfgParams; together with kind it lets one loop reach fields of
    // different types. kind has to match the declared type, or LoadField and StoreField copy the
    // wrong number of bytes or misread them.
    size_t offset;
    Kind kind;
    int value;
    float factor;
    double low;
    double high;
    // Works only for a field that directly follows its lower partner in the table, so the two must
    // not be separated.
    bool lowIsPrevious;  // the low bound is the clamped value of the field before
};

#define LIME_I(field, value, low, high) {offsetof(LimeCfgParams, field), Kind::Int, value, 1.0f, low, high, false}
#define LIME_IP(field, value, high) {offsetof(LimeCfgParams, field), Kind::Int, value, 1.0f, 0, high, true}
#define LIME_F(field, value, factor, low, high) \
    {offsetof(LimeCfgParams, field), Kind::Float, value, static_cast<float>(factor), low, high, false}
#define LIME_FP(field, value, factor, high) \
    {offsetof(LimeCfgParams, field), Kind::Float, value, static_cast<float>(factor), 0, high, true}
#define LIME_D(field, value, factor, low, high) \
    {offsetof(LimeCfgParams, field), Kind::Double, value, static_cast<float>(factor), low, high, false}
// Constant field: value 0 makes LimeParamConvert store the constant instead of a row value. w59,
// for instance, becomes 8 in every row.
#define LIME_CI(field, constant, low, high) \
    {offsetof(LimeCfgParams, field), Kind::Int, 0, constant, low, high, false}
#define LIME_CF(field, constant, low, high) \
    {offsetof(LimeCfgParams, field), Kind::Float, 0, constant, low, high, false}

// Every field but gain_lut, in row order; the first kClipPart2Start belong to the first clamp half.
const LimeField kLimeFields[] = {
    LIME_F(luma_center, 1, 1.0 / 256, 0, 1),
    LIME_F(weight_eps, 2, 1.0 / 640, 0.0001, 1),
    LIME_F(gf_eps_blur, 3, 1.0 / 128000, 0.000008, 1),
    LIME_F(gf_eps_laplace, 4, 1.0 / 16000, 0.00002, 1),
    LIME_F(gf_eps_weight, 5, 3.0 / 128000, 0.00002, 1),
    LIME_I(w5, 6, 16, 512),
    LIME_I(w6, 7, 0, 4),
    LIME_I(gf_pyd_r, 8, 2, 64),
    LIME_I(gf_pyd_r_gain, 9, 1, 64),
    LIME_CI(gamma_corr, 0, 0, 256),
    LIME_CI(night_scene, 0, 0, 1),
    LIME_I(w11, 14, 0, 4096),
    LIME_I(w12, 15, 0, 4096),
    LIME_IP(w13, 16, 4096),
    LIME_IP(w14, 17, 4096),
    LIME_I(w15, 18, 0, 16384),
    LIME_I(luma_edge_thr, 10, 0, 255),
    LIME_I(luma_boxf_r, 11, 0, 64),
    LIME_I(luma_plant_scale, 12, 0, 256),
    LIME_F(global_min, 19, 1.0 / 256, 0, 1),
    LIME_F(global_max, 20, 1.0 / 256, 0, 1),
    LIME_F(w21, 21, 1.0 / 256, 0, 1),
    LIME_F(w22, 22, 1.0 / 256, 0, 1),
    LIME_F(w23, 23, 1.0 / 128, 0, 10),
    LIME_F(w24, 24, 1.0 / 128, 0, 10),
    LIME_I(w25, 25, 0, 256),
    LIME_CI(w26, 0, 0, 1),
    LIME_F(hlr_luma_center, 26, 1.0 / 256, 0, 1),
    LIME_F(hlr_weight_eps, 27, 0.00125, 0.0001, 1),
    LIME_I(w34, 28, 0, 512),
    LIME_F(gain_weight_center, 29, 1.0 / 256, 0, 1),
    LIME_F(gain_weight_border, 30, 1.0 / 256, 0, 1),
    LIME_F(gain_weight_face, 31, 1.0 / 256, 0, 1),
    LIME_CF(w38, 0, 0, 1),
    LIME_F(w39, 33, 1.0 / 256, 0, 1),
    LIME_F(w40, 32, 1.0 / 256, 0, 1),
    LIME_CF(w41, 0, 0, 1),
    LIME_F(w42, 34, 1.0 / 2560, 0, 1),
    LIME_CF(w43, 0, 0, 1),
    LIME_F(w44, 35, 1.0 / 256, 0, 1),
    LIME_I(w45, 13, 0, 256),
    LIME_F(upsample_interception, 36, 0.001, 0.00006, 1),
    LIME_I(white_edge_low, 37, 0, 255),
    LIME_I(white_edge_high, 38, 0, 255),
    LIME_I(w49, 39, 0, 255),
    LIME_I(w50, 40, 0, 255),
    LIME_I(w51, 41, 0, 255),
    LIME_I(w52, 42, 0, 255),
    LIME_I(w53, 43, 0, 255),
    LIME_I(w54, 44, 0, 255),
    // second half
    LIME_I(face_luma_goal, 45, 0, 255),
    LIME_F(lime_gamma_face, 46, 1.0 / 256, 0, 1),
    LIME_F(face_bpv_factor, 47, 1.0 / 256, 0, 1),
    LIME_F(face_weight_eps, 48, 1.0 / 256, 0.0001, 1),
    LIME_CI(w59, 8, 0, 512),
    LIME_I(face_gf_max_r, 49, 0, 32),
    LIME_I(face_minus_std_scale, 50, 0, 2048),
    LIME_I(face_last_pyd_r, 51, 1, 64),
    LIME_F(face_last_pyd_eps, 52, 1.0 / 32000, 0.00002, 1),
    LIME_I(face_gain_weight, 53, 0, 256),
    LIME_I(face_erosion_r, 54, 1, 64),
    LIME_I(body_luma_gaol, 55, 0, 255),
    LIME_F(lime_gamma_body, 56, 1.0 / 256, 0, 1),
    LIME_F(body_bvp_factor, 57, 1.0 / 256, 0, 1),
    LIME_I(body_recover_scale, 58, 0, 255),
    LIME_I(sky_luma_goal, 59, 0, 255),
    LIME_I(sky_blue_goal, 60, 0, 255),
    LIME_F(lime_gamma_sky, 61, 1.0 / 256, 0, 1),
    LIME_F(lime_gamma_blue, 62, 1.0 / 256, 0, 1),
    LIME_F(sky_night_scale, 63, 1.0 / 256, 0, 1),
    LIME_I(w75, 64, 0, 255),
    LIME_I(w76, 65, 8, 512),
    LIME_I(w77, 66, 0, 512),
    LIME_I(w78, 67, 0, 512),
    LIME_I(w79, 68, 0, 512),
    LIME_I(w80, 69, 0, 512),
    LIME_I(w81, 70, 0, 512),
    LIME_F(w82, 71, 1.0 / 32000, 0.00002, 1),
    LIME_F(w83, 72, 1.0 / 32000, 0.00002, 1),
    LIME_F(w84, 73, 1.0 / 32000, 0.00002, 1),
    LIME_F(w85, 74, 1.0 / 32000, 0.00002, 1),
    LIME_F(w86, 75, 1.0 / 32000, 0.00002, 1),
    LIME_F(w87, 76, 1.0 / 32000, 0.00002, 1),
    LIME_F(w88, 77, 1.0 / 4096, 0, 1),
    LIME_FP(w89, 78, 1.0 / 4096, 1),
    LIME_I(w90, 79, 0, 255),
    LIME_I(w91, 82, 0, 256),
    LIME_F(detailEps, 80, 0.00001, 0.00001, 1),
    LIME_I(detailGainInt, 81, 0, 512),
    LIME_I(w94, 83, 100, 300),
    LIME_I(w95, 84, 100, 300),
    LIME_I(w96, 85, 100, 300),
    LIME_CF(w97, 0, -1, 1),
    LIME_CF(w98, 0, -1, 1),
    LIME_F(w99, 86, 1.0 / 256, 0, 1),
    LIME_I(w100, 87, -1024, 1024),
    LIME_I(w101, 88, -1024, 1024),
    LIME_I(w102, 89, -1024, 1024),
    LIME_I(w103, 90, 1, 16384),
    LIME_I(w104, 91, 1, 16384),
    LIME_I(w105, 92, 1, 16384),
    LIME_I(w106, 93, 0, 1280),
    LIME_I(w107, 94, 1, 2),
    LIME_D(w108, 95, 0.00001, 0.0000001, 1),
    LIME_I(w110, 96, 0, 255),
    LIME_F(w111, 97, 0.01, 0, 1),
    LIME_I(w112, 98, 0, 2000),
    LIME_F(w113, 99, 0.01, 0, 1),
    LIME_I(w114, 100, 0, 256),
    LIME_I(w115, 101, 0, 255),
    LIME_I(w116, 102, 0, 255),
    LIME_F(w117, 103, 0.01, 0, 10),
    LIME_F(w118, 104, 0.01, 0, 10),
    LIME_I(w119, 105, 0, 1),
    LIME_I(w120, 106, 0, 1280),
    LIME_I(w121, 107, 0, 65535),
    LIME_I(w122, 108, 0, 65535),
    LIME_I(gtmMinScale, 109, 0, 100),
    LIME_I(w124, 110, 2, 3),
};
constexpr size_t kLimeFieldCount = sizeof(kLimeFields) / sizeof(kLimeFields[0]);
// Index of face_luma_goal in the table. A field added to or removed from the first half has to
// move this number too, or the two clamp functions split at another field.
constexpr size_t kClipPart2Start = 50;
static_assert(kLimeFieldCount == 119, "every LIME field but the gain LUT");

template <typename T>
T LoadField(const LimeCfgParams* row, size_t offset)
{
    T value;
    // Copying the bytes avoids reading them through a cast pointer of type T, which the aliasing
    // and alignment rules might not allow.
    memcpy(&value, reinterpret_cast<const unsigned char*>(row) + offset, sizeof(T));
    return value;
}

template <typename T>
void StoreField(LimeCfgParams* row, size_t offset, T value)
{
    memcpy(reinterpret_cast<unsigned char*>(row) + offset, &value, sizeof(T));
}

// The field's value as a double, for the bound of the field after it.
double FieldValue(const LimeCfgParams* row, const LimeField& field)
{
    switch (field.kind) {
    case Kind::Int:
        return LoadField<int>(row, field.offset);
    case Kind::Float:
        return LoadField<float>(row, field.offset);
    case Kind::Double:
        return LoadField<double>(row, field.offset);
    }
    return 0.0;
}

// Clamps entries from first up to but not including last, in table order. The order matters for
// chained fields, whose lower bound must be clamped already.
void ClampFields(LimeCfgParams* row, size_t first, size_t last)
{
    for (size_t i = first; i < last; ++i) {
        const LimeField& field = kLimeFields[i];
        // With w12 at 300 and w13 at 200, w13 is raised to 300. The bound cannot exceed the upper
        // limit, because the field before was clamped to the same maximum. Entry i - 1 exists,
        // since neither half begins with a chained field.
        double low = field.lowIsPrevious ? FieldValue(row, kLimeFields[i - 1]) : field.low;
        switch (field.kind) {
        case Kind::Int:
            StoreField(row, field.offset,
                       ClampInt(LoadField<int>(row, field.offset), static_cast<int>(low), static_cast<int>(field.high)));
            break;
        case Kind::Float:
            StoreField(row, field.offset,
                       ClampFloat(LoadField<float>(row, field.offset), static_cast<float>(low),
                                  static_cast<float>(field.high)));
            break;
        case Kind::Double: {
            double value = LoadField<double>(row, field.offset);
            if (value < low) {
                value = low;
            } else if (value >= field.high) {
                value = field.high;
            }
            StoreField(row, field.offset, value);
            break;
        }
        }
    }
}

// What the readers of one block share. It owns nothing: path and values point to local arrays of
// GetLimeParam, so it must not outlive the loop pass that made it.
struct LimeBlock {
    const CXmlConfig& config;
    DrcSdParams& params;
    const char* path;
    int* values;  // the call's read array, DRC_PARAM_NUM ints
};

int CheckParamsSize(const CXmlConfig& config, const char* section)
{
    char key[kDrcKeySize];
    if (!FormatDrcKey(key, "CheckParamsSize", "/Config/%s/param_size", section)) {
        return kDrcStatusFailed;
    }
    // A missing or different param_size is only logged; the readers below ask for DRC_PARAM_NUM
    // values either way. The one failing case is a key that does not fit.
    int size = DRC_PARAM_NUM;
    bool found = config.GetIntArray(key, &size, 1);
    if (!found) {
        LOGW("set default hdr paramSize %d", kDrcShortParamNum);
    }
    if (!found || size != DRC_PARAM_NUM) {
        LOGW("hdr paramSize unequal DRC_PARAM_NUM, set defaule %d", kDrcShortParamNum);
    }
    return 0;
}

// Gain LUT of level l; a level after the first without one repeats the LUT of the level before.
int GetDRCGainLut(const LimeBlock& block, int level)
{
    char key[kDrcKeySize];
    if (!FormatDrcKey(key, "GetDRCGainLut", "%s/gainlut%d", block.path, level)) {
        return kDrcStatusFailed;
    }
    LimeCfgParams* rows = block.params.limeLevel;
    // The read is tried for level 0 as well; the second test only keeps level 0 from reaching the
    // copy, where it has no row before it. A LUT given for level 0 alone thus passes from level to
    // level.
    if (block.config.GetFloatArray(key, rows[level].gain_lut, kLimeGainLutNum) || level == 0) {
        return 0;
    }
    if (memcpy_s(rows[level].gain_lut, sizeof(rows[level].gain_lut), rows[level - 1].gain_lut,
                 sizeof(rows[level - 1].gain_lut)) != EOK) {
        LOGE("memcpy_s error");
        return kDrcStatusFailed;
    }
    return 0;
}

// Level rows from level 0 until the first missing one; *levelsRead counts them.
int GetLimeLevelParam(const LimeBlock& block, int* levelsRead)
{
    *levelsRead = 0;
    for (int l = 0; l < kDrcLevelNum; ++l) {
        char key[kDrcKeySize];
        // The tail is reset for each level, so a row with only the first 93 numbers gets the
        // defaults of its own level and not the tail of the row before. Index 0 holds the light
        // level, so the tail begins at index 93.
        if (memcpy_s(block.values + kDrcShortParamNum, kTailValues * sizeof(int), LevelTailDefaults(l),
                     kTailValues * sizeof(int)) != EOK) {
            LOGE("memcpy_s error");
            return kDrcStatusFailed;
        }
        if (!FormatDrcKey(key, "GetLimeLevelParam", "%s/param%d", block.path, l)) {
            return kDrcStatusFailed;
        }
        if (!block.config.GetIntArray(key, block.values, DRC_PARAM_NUM)) {
            // The first missing row is the normal end: with param0 to param8 present and param9
            // missing, levelsRead is 9 and later rows stay as they were.
            return 0;
        }
        ++*levelsRead;
        block.params.levelLv[l] = block.values[0];
        LimeCfgParams* row = &block.params.limeLevel[l];
        // The + 1 passes over the light level. Conversion must precede both clamp calls, since the
        // ranges are in converted units.
        LimeParamConvert(block.values + 1, row);
        LimeParamClipPart1(row);
        LimeParamClipPart2(row);
        if (GetDRCGainLut(block, l) != 0) {
            LOGE("GetDRCGainLut return error!");
            return kDrcStatusFailed;
        }
    }
    return 0;
}

int GetLimeLumaParam(const LimeBlock& block)
{
    char key[kDrcKeySize];
    if (!FormatDrcKey(key, "GetLimeLumaParam", "%s/gain_estimated_max", block.path)) {
        return kDrcStatusFailed;
    }
    // The default 1 is also the lowest accepted gain; 0.5 is raised to 1 and 80 is cut to 50.
    float gain = block.config.GetFloat(key, 1.0f);
    if (gain < 1.0f) {
        gain = 1.0f;
    } else if (gain >= 50.0f) {
        gain = 50.0f;
    }
    block.params.gain_estimated_max = gain;
    return 0;
}

int GetLimeSenceParam(const LimeBlock& block)
{
    block.params.sceneCount = 0;
    for (int s = 0; s < kDrcSceneNum; ++s) {
        char key[kDrcKeySize];
        // Scene rows get a zero tail, not the level defaults, and this also clears what the last
        // level row left there. Values before the tail are not cleared, so a short scene row
        // inherits them.
        if (memset_s(block.values + kDrcShortParamNum, kTailValues * sizeof(int), 0, kTailValues * sizeof(int)) !=
            EOK) {
            LOGE("memset_s error");
            return kDrcStatusFailed;
        }
        if (!FormatDrcKey(key, "GetLimeSenceParam", "%s/scene%d", block.path, s)) {
            return kDrcStatusFailed;
        }
        if (!block.config.GetIntArray(key, block.values, DRC_PARAM_NUM)) {
            return 0;
        }
        ++block.params.sceneCount;
        block.params.sceneId[s] = block.values[0];
        // Stored as converted: scene rows are neither clamped nor given a gain LUT here.
        LimeParamConvert(block.values + 1, &block.params.limeScene[s]);
    }
    return 0;
}
}  // namespace

void LimeParamConvert(const int values[kLimeConvertValues], LimeCfgParams* row)
{
    // Goes by table order, while field.value may jump: w39 takes value 33 and the next field, w40,
    // value 32. gain_lut is not in the table and stays untouched.
    for (const LimeField& field : kLimeFields) {
        // values[] starts at value 1 of the row
        int raw = field.value > 0 ? values[field.value - 1] : 0;
        switch (field.kind) {
        case Kind::Int:
            StoreField(row, field.offset, field.value > 0 ? raw : static_cast<int>(field.factor));
            break;
        case Kind::Float:
            // For luma_center a raw 128 becomes 128 / 256 = 0.5. Results outside the range are
            // possible here and are left to the clamp functions.
            StoreField(row, field.offset, field.value > 0 ? static_cast<float>(raw) * field.factor : field.factor);
            break;
        case Kind::Double:
            // The product is formed in single precision and then widened. There is no constant
            // case for doubles: w108 has a source, value 95, where the default of 10 gives about
            // 0.0001.
            StoreField(row, field.offset, static_cast<double>(static_cast<float>(raw) * field.factor));
            break;
        }
    }
}

// The halves can be clamped independently, because entry 50 takes no bound from entry 49.
void LimeParamClipPart1(LimeCfgParams* row)
{
    ClampFields(row, 0, kClipPart2Start);
}

void LimeParamClipPart2(LimeCfgParams* row)
{
    ClampFields(row, kClipPart2Start, kLimeFieldCount);
}

void LimeParamClip(LimeCfgParams* row)
{
    LimeParamClipPart1(row);
    LimeParamClipPart2(row);
}

int GetLimeParam(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    if (CheckParamsSize(config, section) != 0) {
        LOGE("CheckParamsSize return error!");
        return kDrcStatusFailed;
    }
    // One read array for the call. Values a short row leaves out keep what the row before left;
    // before the first row they are 0 (the tail is set before every read).
    int values[DRC_PARAM_NUM] = {0};
    // The skip test compares scene tags, so GetSdResult must have run on drc before. A skipped
    // block keeps the level count it came with.
    for (int i = 0; i < kDrcSdCount; ++i) {
        if (IsSkippedDrcBlock(drc, i)) {
            LOGW("skip default sd%d params!", i);
            continue;
        }
        char path[kDrcKeySize];
        if (!FormatDrcBlockPath(path, "GetLimeParam", section, i)) {
            return kDrcStatusFailed;
        }
        LimeBlock block{config, drc->sd[i], path, values};
        int levelsRead = 0;
        if (GetLimeLevelParam(block, &levelsRead) != 0) {
            LOGE("GetLimeLevelParam return error!");
            return kDrcStatusFailed;
        }
        // Can only lower the count: 15 from InitDrcConfig and 9 rows read give 9, and no rows at
        // all give 0.
        block.params.levelCount = std::min(block.params.levelCount, levelsRead);
        if (GetLimeLumaParam(block) != 0) {
            LOGE("GetLimeLumaParam return error!");
            return kDrcStatusFailed;
        }
        if (GetLimeSenceParam(block) != 0) {
            LOGE("GetLimeSenceParam return error!");
            return kDrcStatusFailed;
        }
    }
    return 0;
}
