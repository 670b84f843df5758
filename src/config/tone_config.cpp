/*
 * Fills the tone-mapping and slight-DRC rows of a DRC record from an open configuration. A
 * tone-mapping row goes from a plain array in file order through a range table that scales each
 * value, clamps it on request and picks the word to store it in. GetLTMParam and GetGTMParam share
 * one walk over blocks and rows, which can only lower a block's levelCount, so that count must be
 * set before they run. GetSlightDrc has its own loop because it also resets its rows and counts
 * them from zero.
 */
#include "config/tone_config.h"

#include <algorithm>
#include <type_traits>

#include "common/securec.h"
#include "config/config_util.h"
#include "config/drc_config.h"

namespace {
constexpr int kLtmTailValues = LTM_PARAMS_NUM - kLtmShortParamNum;  // values 74 .. 85
// What values 74 .. 85 of a row hold when the row stops after 74 values.
constexpr int kLtmReadTail[kLtmTailValues] = {100, 100, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr int kSlightDrcReadArray = 256;
constexpr int kSlightDrcDefaultGain = 100;

// ---- built-in local tone-mapping rows, as the file holds them ----
constexpr int kLtmCurve = 17;
constexpr int kLtmDefaultCurve0[kLtmCurve] = {110, 112, 115, 118, 122, 122, 122, 122, 122,
                                              140, 150, 150, 150, 150, 130, 120, 112};
constexpr int kLtmDefaultCurve1[kLtmCurve] = {110, 112, 115, 118, 122, 122, 122, 122, 122,
                                              135, 150, 200, 200, 200, 200, 200, 200};
constexpr int kLtmDefaultCurve2Low[kLtmCurve] = {125, 125, 135, 150, 150, 150, 150, 150, 150,
                                                 125, 120, 120, 120, 120, 120, 120, 112};
constexpr int kLtmDefaultCurve2High[kLtmCurve] = {200, 200, 200, 200, 200, 200, 230, 250, 250,
                                                  250, 250, 250, 250, 250, 250, 250, 250};
constexpr int kLtmDefaultCurve3Low[kLtmCurve] = {110, 112, 112, 112, 112, 112, 112, 135, 150,
                                                 150, 150, 150, 150, 150, 140, 130, 120};
constexpr int kLtmDefaultCurve3High[kLtmCurve] = {110, 112, 115, 118, 122, 122, 125, 130, 140,
                                                  150, 150, 150, 150, 150, 140, 130, 120};
// Values 68 .. 85, everything after the four curves: 86 - 4 * 17 = 18 numbers. Value 69 is 500
// here and becomes 0.5 in the stored row.
constexpr int kLtmDefaultRest[LTM_PARAMS_NUM - 4 * kLtmCurve] = {115, 500, 0,   500, 5,   30,  1,   100, 3,
                                                                 100, 5,   100, 100, 100, 500, 100, 900, 100};
constexpr int kLtmHighLevels = 3;  // levels from here on use the second pair of curves 2 and 3

enum class LtmKind : unsigned char { Int, Float, Raw };

// Values first..last of a row: int clamped, float x factor clamped, or int as read.
struct LtmRange {
    int first;
    int last;
    LtmKind kind;
    float factor;
    float low;
    float high;
};

// The ranges must cover values 0 .. 85 without a gap: LtmParamConvert writes just the words named
// here, and a skipped word would keep its old content. Limits apply after scaling, so 0 .. 1 for
// value 69 means 0 .. 1000 in the file.
const LtmRange kLtmRanges[] = {
    {0, 67, LtmKind::Int, 1.0f, 50, 500},         {68, 68, LtmKind::Int, 1.0f, 100, 500},
    {69, 69, LtmKind::Float, 0.001f, 0, 1},       {70, 71, LtmKind::Int, 1.0f, 0, 5000},
    {72, 73, LtmKind::Float, 0.001f, 0, 1},       {74, 85, LtmKind::Raw, 1.0f, 0, 0},
};

// ---- global tone mapping: word w of a row takes value `value + (w - word)` ----
struct GtmRange {
    int word;
    int lastWord;
    int value;
    float factor;
    float low;
    float high;
};

// Words and values run in parallel except for one rotation: word 29 takes value 33, and words 30
// .. 33 take values 29 .. 32. The entries cover each of the 54 words once.
const GtmRange kGtmRanges[] = {
    {0, 4, 0, 1.0f, 0, 32},
    {5, 9, 5, 1.0f, 0.1f, 1},
    {10, 14, 10, 1.0f, 0.00001f, 100},
    {15, 19, 15, 1.0f, 0.5f, 1},
    {20, 24, 20, 1.0f / 256, 0, 1},
    {25, 25, 25, 1.0f, 0, 1},
    {26, 26, 26, 1.0f, 0, 32},
    {27, 27, 27, 1.0f, 1, 100},
    {28, 28, 28, 1.0f, 0, 255},
    {29, 29, 33, 1.0f, 0.00001f, 1},
    {30, 33, 29, 1.0f, 0, 255},
    {34, 41, 34, 1.0f, 0, 255},
    {42, 42, 42, 1.0f, 0.1f, 8},
    {43, 43, 43, 1.0f, 0, 255},
    {44, 45, 44, 1.0f / 256, 0, 1},
    {46, 47, 46, 1.0f, 0.1f, 2},
    {48, 48, 48, 1.0f, 0.1f, 2},
    {49, 49, 49, 1.0f, 0.1f, 1},
    {50, 50, 50, 1.0f, 1, 16},
    {51, 51, 51, 1.0f, 0, 1},
    {52, 53, 52, 1.0f, 0, 1},
};

// Built-in global tone-mapping values 20 .. 24 by level.
float GtmDefaultWeight(int level)
{
    // These are file units, before GtmParamConvert divides by 256: 134 is stored as about 0.523
    // and 64 as 0.25.
    if (level < 2) {
        return 134.0f;
    }
    if (level < 8) {
        return 100.0f;
    }
    if (level == 8) {
        return 70.0f;
    }
    return level == 9 ? 69.0f : 64.0f;
}

void CopyInts(const int* source, int count, int* dest)
{
    std::copy(source, source + count, dest);
}

struct SlightDrcIntField {
    int SlightDrcParams::*field;
    int value;
    int low;
    int high;
};

const SlightDrcIntField kSlightDrcInts[] = {
    {&SlightDrcParams::binX, 1, 1, 32},
    {&SlightDrcParams::binY, 2, 1, 32},
    {&SlightDrcParams::binZ, 3, 1, 32},
    {&SlightDrcParams::reCalcPercent, 19, 1, 10000},
};

// Rows of one tone-mapping kind of every block; read(values, row) stores one read row.
template <typename Value, typename Row, typename Store>
int ReadToneRows(const CXmlConfig& config, DrcCfgParams* drc, const char* section, const char* func,
                 const char* rowFormat, Value* values, int count, Row DrcSdParams::*rows, Store store)
{
    // All blocks and rows pass through the caller's single values array, so an element the reader
    // does not overwrite carries over from the row before, even from the previous block.
    for (int i = 0; i < kDrcSdCount; ++i) {
        char path[kDrcKeySize];
        if (!FormatDrcBlockPath(path, func, section, i)) {
            return kDrcStatusFailed;
        }
        DrcSdParams& block = drc->sd[i];
        int rowsRead = 0;
        for (; rowsRead < kDrcLevelNum; ++rowsRead) {
            char key[kDrcKeySize];
            if (!FormatDrcKey(key, func, rowFormat, path, rowsRead)) {
                return kDrcStatusFailed;
            }
            bool found;
            // The choice has to be made at compile time: with a plain if, the call for the other
            // element type would be compiled too and would reject the pointer.
            if constexpr (std::is_same_v<Value, int>) {
                found = config.GetIntArray(key, values, count);
            } else {
                found = config.GetFloatArray(key, values, count);
            }
            if (!found) {
                // Ends this block only. Rows numbered after a gap are not reached, and the
                // record's rows from here on keep what they held.
                break;
            }
            store(values, &(block.*rows)[rowsRead]);
        }
        // The minimum keeps the count valid for both tone-mapping kinds: from 12, a block with 10
        // ltm rows and 8 GTM rows falls to 10 and then to 8. Without any row it becomes 0.
        block.levelCount = std::min(block.levelCount, rowsRead);
    }
    return 0;
}
}  // namespace

// Lays the four curves back to back at 0, 17, 34 and 51 and the rest from 68. Only curves 2 and 3
// depend on the level.
void LtmDefaultValues(int level, int values[LTM_PARAMS_NUM])
{
    bool high = level >= kLtmHighLevels;
    CopyInts(kLtmDefaultCurve0, kLtmCurve, values);
    CopyInts(kLtmDefaultCurve1, kLtmCurve, values + kLtmCurve);
    CopyInts(high ? kLtmDefaultCurve2High : kLtmDefaultCurve2Low, kLtmCurve, values + 2 * kLtmCurve);
    CopyInts(high ? kLtmDefaultCurve3High : kLtmDefaultCurve3Low, kLtmCurve, values + 3 * kLtmCurve);
    CopyInts(kLtmDefaultRest, LTM_PARAMS_NUM - 4 * kLtmCurve, values + 4 * kLtmCurve);
}

void GtmDefaultValues(int level, float values[kGtmParamNum])
{
    static const float kCommon[kGtmParamNum] = {
        0,   2,   4,   6,   8,                          // 0 .. 4
        0.7f, 0.7f, 0.7f, 0.7f, 0.7f,                   // 5 .. 9
        1.3f, 0.7f, 0.3f, 0.15f, 0.07f,                 // 10 .. 14
        0.8f, 0.8f, 0.8f, 0.8f, 0.8f,                   // 15 .. 19
        0,   0,   0,   0,   0,                          // 20 .. 24 by level
        0,   0,                                         // 25, 26 by level
        10,  220, 64, 255, 0, 256, 0.1f,                // 27 .. 33
        0,   128, 64, 16, 128, 255, 16, 64,             // 34 .. 41
        1,   0,   0,  0,                                // 42 .. 45
        1,   1,   1,  1,   4,   0.5f, 1, 1,             // 46 .. 53
    };
    // The copy must come first: it puts zeros in values 20 .. 26, which the next lines replace by
    // level.
    std::copy(kCommon, kCommon + kGtmParamNum, values);
    std::fill(values + 20, values + 25, GtmDefaultWeight(level));
    values[25] = level < 2 ? 0.75f : 0.37f;
    values[26] = level < 2 ? 1.5f : 3.0f;
}

// The table decides whether a word's int or float member is written, so code using the row must
// pick the same member. With clamp set, 1500 at value 69 becomes 1.5 and then 1, and 30 at value 0
// is raised to 50. Raw values are not limited even then.
void LtmParamConvert(const int values[LTM_PARAMS_NUM], LtmCfgParams* row, bool clamp)
{
    for (const LtmRange& range : kLtmRanges) {
        for (int k = range.first; k <= range.last; ++k) {
            CfgWord& word = row->v[k];
            switch (range.kind) {
            case LtmKind::Int:
                word.i = clamp ? ClampInt(values[k], static_cast<int>(range.low), static_cast<int>(range.high))
                               : values[k];
                break;
            case LtmKind::Float: {
                float value = static_cast<float>(values[k]) * range.factor;
                word.f = clamp ? ClampFloat(value, range.low, range.high) : value;
                break;
            }
            case LtmKind::Raw:
                word.i = values[k];
                break;
            }
        }
    }
}

// Scales before clamping: 300 at value 20 gives 300 / 256, about 1.17, which the clamp cuts to 1.
void GtmParamConvert(const float values[kGtmParamNum], GtmCfgParams* row, bool clamp)
{
    for (const GtmRange& range : kGtmRanges) {
        for (int w = range.word; w <= range.lastWord; ++w) {
            float value = values[range.value + (w - range.word)] * range.factor;
            row->v[w] = clamp ? ClampFloat(value, range.low, range.high) : value;
        }
    }
}

void LtmDefaultRow(int level, LtmCfgParams* row)
{
    int values[LTM_PARAMS_NUM];
    LtmDefaultValues(level, values);
    LtmParamConvert(values, row, false);
}

void GtmDefaultRow(int level, GtmCfgParams* row)
{
    float values[kGtmParamNum];
    GtmDefaultValues(level, values);
    // Clamping here would alter the built-in row: value 32 is 256 and goes to word 33, whose upper
    // limit is 255.
    GtmParamConvert(values, row, false);
}

int GetLTMParam(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    // One read array for the call: it starts as the built-in row of level 0 with the short-row
    // tail; later rows keep what the row before left where they stop early.
    int values[LTM_PARAMS_NUM];
    LtmDefaultValues(0, values);
    // Replaces the built-in values 74 .. 85, so a first row of 74 values stores 100, 100, 100 and
    // nine zeros there.
    if (memcpy_s(values + kLtmShortParamNum, sizeof(kLtmReadTail), kLtmReadTail, sizeof(kLtmReadTail)) != EOK) {
        LOGE("memcpy_s error");
        return kDrcStatusFailed;
    }
    char key[kDrcKeySize];
    if (!FormatDrcKey(key, "GetLTMParam", "/Config/%s/ltmParamSize", section)) {
        return kDrcStatusFailed;
    }
    int paramSize = LTM_PARAMS_NUM;
    bool found = config.GetIntArray(key, &paramSize, 1);
    if (!found) {
        LOGW("set default ltm paramSize %d", kLtmShortParamNum);
    }
    if (!found || paramSize != LTM_PARAMS_NUM) {
        LOGW("ltm paramSize unequal LTM_PARAMS_NUM, set defaule %d", kLtmShortParamNum);
    }
    return ReadToneRows(config, drc, section, "GetLTMParam", "%s/ltm%d", values, LTM_PARAMS_NUM, &DrcSdParams::ltm,
                        [](const int* read, LtmCfgParams* row) { LtmParamConvert(read, row, true); });
}

int GetGTMParam(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    float values[kGtmParamNum];
    // There is no separate tail as in GetLTMParam: a first row that stops early is completed from
    // the built-in row of level 0.
    GtmDefaultValues(0, values);
    return ReadToneRows(config, drc, section, "GetGTMParam", "%s/GTM%d", values, kGtmParamNum, &DrcSdParams::gtm,
                        [](const float* read, GtmCfgParams* row) { GtmParamConvert(read, row, true); });
}

void SlightDrcParamDefault(SlightDrcParams* row)
{
    row->binX = 16;
    row->binY = 16;
    row->binZ = 8;
    row->s0 = 1.0f;
    row->s1 = 1.0f;
    std::fill(row->posDetailGain, row->posDetailGain + kSlightDrcDetailGains, kSlightDrcDefaultGain);
    std::fill(row->negDetailGain, row->negDetailGain + kSlightDrcDetailGains, kSlightDrcDefaultGain);
    row->dreRatio = 1.0f;
    row->reCalcPercent = 10;
}

// Integers are truncated before the clamp: 40.9 for binX becomes 40 and then 32, and 0 for
// reCalcPercent becomes 1.
void SlightDrcParamClip(const float values[19], SlightDrcParams* row)
{
    // values[k - 1] is value k of the row; a value that is no number keeps the row's default
    SlightDrcParams defaults;
    SlightDrcParamDefault(&defaults);
    for (const SlightDrcIntField& field : kSlightDrcInts) {
        row->*field.field = ClampInt(RealToInt(values[field.value - 1], defaults.*field.field), field.low, field.high);
    }
    row->s0 = ClampFloat(values[3], 0.01f, 3.0f);
    row->s1 = ClampFloat(values[4], 0.01f, 3.0f);
    // The positive gains start at index 5 and the negative ones follow directly; both groups have
    // to end before dreRatio at the fixed index 17.
    for (int k = 0; k < kSlightDrcDetailGains; ++k) {
        row->posDetailGain[k] = ClampInt(RealToInt(values[5 + k], kSlightDrcDefaultGain), 0, 500);
        row->negDetailGain[k] =
            ClampInt(RealToInt(values[5 + kSlightDrcDetailGains + k], kSlightDrcDefaultGain), 0, 500);
    }
    row->dreRatio = ClampFloat(values[17], -1.0f, 1.0f);
}

int GetSlightDrc(const CXmlConfig& config, DrcCfgParams* drc, const char* section)
{
    // Zeroed once for the call, not per row: an element the reader leaves alone holds the previous
    // row's value, or 0 in the first row, which the clamp raises to the lower limit where that is
    // positive, such as 1 for binX.
    float values[kSlightDrcReadArray] = {0};
    for (int i = 0; i < kDrcSdCount; ++i) {
        char path[kDrcKeySize];
        if (!FormatDrcBlockPath(path, "GetSlightDrc", section, i)) {
            return kDrcStatusFailed;
        }
        DrcSdParams& block = drc->sd[i];
        // Every row gets its defaults first, so the entries from slightDrcCount on are defined
        // when the file holds fewer rows.
        for (SlightDrcParams& row : block.slightDrc) {
            SlightDrcParamDefault(&row);
        }
        block.slightDrcCount = 0;
        for (int r = 0; r < kDrcLevelNum; ++r) {
            char key[kDrcKeySize];
            if (!FormatDrcKey(key, "GetSlightDrc", "%s/slight_drc/param%d", path, r)) {
                return kDrcStatusFailed;
            }
            if (!config.GetFloatArray(key, values, kSlightDrcReadNum)) {
                LOGW("skip reading slight drc params %d!", r);
                break;
            }
            // Counted only after a successful read, so rows 0 .. slightDrcCount - 1 are the ones
            // taken from the file, each with its key in slightDrcLv.
            ++block.slightDrcCount;
            block.slightDrcLv[r] = RealToInt(values[0]);
            SlightDrcParamClip(values + 1, &block.slightDrc[r]);
        }
    }
    return 0;
}
