/*
 * Derives the numbers that steer frame alignment, ghost handling and fusion from tuning tables,
 * ISO and exposure time, and offers small image helpers next to them. The append parameters run
 * through a fixed chain in SelectMfnrAppendParams: a row is picked or blended, clamped, used for
 * the EV weight and then spread over the ghost and fusion blocks. Brightness normalisation shares
 * one BrightnessNormalizeParams: InitBrightnessNormalize must build its table before RunGamma or
 * ApplyBrightnessLut can use it, and RunGamma also reads the frame gain stored there. The
 * remaining functions keep no state and work on their arguments alone.
 */
#include "registration/align_params.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/real_to_int.h"
#include "common/securec.h"

namespace {

// Saturates instead of wrapping: 40960 becomes 32767.
int16_t TruncToInt16(float v)
{
    return static_cast<int16_t>(std::min<int32_t>(std::max<int32_t>(RealToInt(v), INT16_MIN), INT16_MAX));
}

uint32_t TruncToU32(float v)
{
    // Written as a negated comparison so that NaN also ends up as 0; converting NaN or a negative
    // value directly would be undefined.
    if (!(v > 0.0f)) {
        return 0;
    }
    // 2 to the power of 32 is the first float that no longer fits into 32 bits.
    if (v >= 4294967296.0f) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(v);
}

// Cuts the fraction off, so a caller that wants rounding adds 0.5 first. NaN and negative values
// give 0.
unsigned char TruncToByte(float v)
{
    if (!(v > 0.0f)) {
        return 0;
    }
    return v >= 255.0f ? 255 : static_cast<unsigned char>(v);
}

// Subtracts in 64 bits, since two ints far apart would overflow an int.
float Difference(int a, int b)
{
    return static_cast<float>(static_cast<int64_t>(a) - b);
}

// Samples are 16 bits wide, and the shifts by bits and bits - 1 need at least 1.
bool ValidBits(int bits)
{
    return bits >= 1 && bits <= 16;
}

// ---- append table ----

constexpr int kThresholdT1 = 0;
constexpr int kThresholdT2 = 1;
constexpr int kThresholdT3 = 2;
// longFusionLevel mixes two kinds of value: entries 0 to 2 are exposure times that choose among
// rows 0 to 3, while entries from 3 on are ISOs.
constexpr int kFirstIso = 3;  // ISO of rows 0 to 3
constexpr int kIsoRows = 4;   // rows from which each has an ISO of its own

// Stands in for an empty table. Value 0 is not 1, so long fusion stays off with it.
constexpr MfnrAppendRow kDefaultAppendRow = {{0, 0, 255, 4, 256, 5, 256, 1, 0, 1024, 10, 256,
                                              20, 500, 1, 1, 1, 1, 1024, 0, 1024, 30, 2, 100}};

// Row values blended by InterpMfnrAppendParams.
constexpr bool kBlended[kMfnrAppendRowValues] = {false, true, true, false, true, true, true, true,
                                                 true,  true, true, true,  true, true, true, false,
                                                 false, false, true, true, true, true, true, true};
// This value alone gets 0.5 added before its conversion to int. Values 0, 3, 15, 16 and 17 are not
// blended at all and stay those of the row passed as a.
constexpr int kRoundedValue = 23;

// kKeep leaves a value alone, kRange limits it with both ends included, and kFlag turns anything
// other than 0 into 1.
enum class ClampKind { kKeep, kRange, kFlag };
struct ValueClamp {
    ClampKind kind;
    int32_t lo;
    int32_t hi;
};
constexpr ValueClamp kAppendClamps[kMfnrAppendRowValues] = {
    {ClampKind::kKeep, 0, 0},          // 0: runLongFusion when 1
    {ClampKind::kRange, 0, 4096},      // 1
    {ClampKind::kRange, 0, 256},       // 2
    {ClampKind::kRange, 0, 4},         // 3
    {ClampKind::kRange, 0, INT32_MAX}, // 4
    {ClampKind::kRange, 1, 16383},     // 5
    {ClampKind::kRange, 1, INT32_MAX}, // 6
    {ClampKind::kRange, 0, 1024},      // 7
    {ClampKind::kRange, 0, 1024},      // 8
    {ClampKind::kRange, 0, 1024},      // 9
    {ClampKind::kRange, 0, 1024},      // 10
    {ClampKind::kRange, 0, 1024},      // 11
    {ClampKind::kRange, 1, 1024},      // 12: EV weight at small differences
    {ClampKind::kRange, 0, 2000},      // 13: EV difference where the blend starts
    {ClampKind::kRange, 0, 2000},      // 14: EV difference where it ends
    {ClampKind::kFlag, 0, 1},          // 15
    {ClampKind::kFlag, 0, 1},          // 16
    {ClampKind::kFlag, 0, 1},          // 17
    {ClampKind::kRange, 0, 1024},      // 18
    {ClampKind::kRange, 0, 1024},      // 19
    {ClampKind::kRange, 0, 1024},      // 20
    {ClampKind::kRange, 0, 1024},      // 21
    {ClampKind::kRange, 1, 9},         // 22
    {ClampKind::kRange, 0, INT32_MAX}, // 23
};

// Destinations in the ghost block after the EV weight's predecessors, and in the fusion block.
constexpr int kGhostAppendValues[] = {1, 2, 3, 4, 5, 6, 12, 13, 14};
// The nine values listed above fill slots 0 to 8, so the weight and value 22 take 9 and 10.
// Lengthening the list means moving both.
constexpr int kGhostEvWeightSlot = 9;
constexpr int kGhostLastSlot = 10;
constexpr int kGhostLastValue = 22;

// Copies the row out, so that blending changes the copy and not the tuning table. r is not checked
// here.
MfnrAppendRow RowOf(const DreLongFusionBlock* table, int r)
{
    MfnrAppendRow row;
    std::memcpy(row.value, table->longFusion[r], sizeof(row.value));
    return row;
}

// Rows 0 to 3 share entry 3, because entries 0 to 2 hold exposure times.
int IsoOfRow(const DreLongFusionBlock* table, int r)
{
    return table->longFusionLevel[std::max(r, kFirstIso)];
}

}  // namespace

// ---- ISO interpolation ----

float InterpolateByIso(int iso, const int isoTable[kMfnrIsoEntries], const float values[kMfnrIsoEntries])
{
    // Finds the first entry at or above iso. An ISO before the first or beyond the last entry
    // takes the end value; nothing is extrapolated.
    int k = 0;
    while (k < kMfnrIsoEntries && !(iso <= isoTable[k])) {
        ++k;
    }
    if (k == 0) {
        return values[0];
    }
    if (k == kMfnrIsoEntries) {
        return values[kMfnrIsoEntries - 1];
    }
    const float a = values[k - 1];
    const float b = values[k];
    if (isoTable[k] == isoTable[k - 1]) {
        return (a + b) * 0.5f;
    }
    // Interpolates upwards from the smaller of the two values. With ISOs 200 and 400, values 2 and
    // 1 and iso 300, the smaller value 1 lies at 400, the distance is 100, and the result is 1 + 1
    // * 100 / 200 = 1.5.
    const bool firstSmaller = a <= b;
    const float smaller = firstSmaller ? a : b;
    const int smallerIso = firstSmaller ? isoTable[k - 1] : isoTable[k];
    const float distance = std::fabs(Difference(iso, smallerIso));
    return smaller + std::fabs(b - a) * distance / Difference(isoTable[k], isoTable[k - 1]);
}

// The values pass through float, so integers beyond 2 to the power of 24 may lose their lowest
// digits.
int InterpolateByIsoInt(int iso, const int isoTable[kMfnrIsoEntries], const int values[kMfnrIsoEntries])
{
    float asFloat[kMfnrIsoEntries];
    for (int k = 0; k < kMfnrIsoEntries; ++k) {
        asFloat[k] = static_cast<float>(values[k]);
    }
    return RealToInt(InterpolateByIso(iso, isoTable, asFloat));
}

// A null table leaves the limits already in mfnr unchanged.
void GetExceptionLimitsByIso(int iso, const ExceptionHandlerParams* table, StMfnrParam* mfnr)
{
    if (table == nullptr || mfnr == nullptr) {
        return;
    }
    mfnr->threshTranslate = InterpolateByIso(iso, table->iso, table->thresh_translate);
    mfnr->threshRotate = InterpolateByIso(iso, table->iso, table->thresh_rotate);
    mfnr->threshZoom = InterpolateByIso(iso, table->iso, table->thresh_zoom);
    mfnr->threshNumFeature = InterpolateByIsoInt(iso, table->iso, table->thresh_num_feature);
    mfnr->threshContrast = InterpolateByIsoInt(iso, table->iso, table->thresh_contrast);
}

void GetGhostParamsByIso(int iso, float* factor, float* darkLevel, float* c, const GhostParams* table)
{
    if (table == nullptr || factor == nullptr || darkLevel == nullptr || c == nullptr) {
        return;
    }
    *factor = InterpolateByIso(iso, table->iso, table->factor);
    *darkLevel = InterpolateByIso(iso, table->iso, table->dark_level);
    *c = InterpolateByIso(iso, table->iso, table->c);
}

// Stores fixed-point numbers with 10, 7 and 4 fraction bits: a factor of 1.5 becomes 1536. Factors
// from 32 up saturate at 32767.
void StoreGhostAppendParams(float factor, float darkLevel, float c, MfnrGhostAppendParams* ghost)
{
    if (ghost == nullptr) {
        return;
    }
    ghost->ghostFactor = TruncToInt16(factor * 1024.0f);
    ghost->ghostDark = TruncToInt16(darkLevel * 128.0f);
    ghost->ghostC = TruncToInt16(c * 16.0f);
}

// ---- noise table ----

void CalcNoiseLut(int iso, int expoTime, const NoiseProfile* profile, int bits, float table[kNoiseLutSize])
{
    if (profile == nullptr || table == nullptr) {
        return;
    }
    // ISO above 4000 counts as 4000. The table holds the square root of a value that grows
    // linearly with the level, with slope and offset both derived from ISO.
    const float x = static_cast<float>(std::min(iso, 4000));
    const float k = profile->K_A * x + profile->K_B;
    const float b = (profile->B_A * x + profile->B_B) * x;
    // Scales results to the sample width: 1 at 8 bits, 4 at 10 bits.
    const float s = std::ldexp(1.0f, bits - 8);
    float knee;
    float m;
    if (expoTime <= 30) {
        knee = 32.0f;
        m = 1.0f;
    } else if (expoTime >= 200) {
        knee = 45.0f;
        m = 0.75f;
    } else {
        // Two straight lines that join the fixed cases at both ends: time 30 gives 32 and 1, time
        // 200 gives 45 and 0.75, and 115 lies halfway with 38.5 and 0.875. Changing a fixed case
        // without its line would create a jump.
        const float t = static_cast<float>(expoTime);
        knee = 0.0764705882f * t + 29.7058823f;
        m = -0.00147058826f * t + 1.04411769f;
    }
    for (int i = 0; i < kNoiseLutSize; ++i) {
        const float level = profile->gain * (b + Difference(i, profile->BLC) * k);
        // Levels below BLC can make this negative, hence the limit to 0 before the square root.
        const float base = std::sqrt(std::max(0.0f, level)) * s;
        float factor;
        if (i <= 16) {
            factor = m;
        } else if (static_cast<float>(i) < knee) {
            // Raises the factor from m at index 16 to 1 at the knee. The knee is never below about
            // 32, so the divisor stays well above 0.
            factor = m + (1.0f - m) * static_cast<float>(i - 16) / (knee - 16.0f);
        } else {
            factor = 1.0f;
        }
        table[i] = base * factor;
    }
}

// ---- append parameters ----

float GetAppendParamsBracket(const DreLongFusionBlock* table, int expoTime, int* upper, int* lower)
{
    // Returns the share of the lower row. Thresholds are expected to fall from t1 to t3: row 0
    // belongs to t1, row 1 to t2, row 2 to t3 and row 3 to a quarter of t3. With 400, 200 and 100,
    // a time of 300 gives (300 - 400) / (200 - 400) = 0.5 between rows 0 and 1, and a time of 40
    // gives -60 / -75 = 0.8 of row 3.
    const int t1 = table->longFusionLevel[kThresholdT1];
    const int t2 = table->longFusionLevel[kThresholdT2];
    const int t3 = table->longFusionLevel[kThresholdT3];
    float num;
    float den;
    if (expoTime >= t2) {
        *upper = 0;
        *lower = 1;
        num = Difference(expoTime, t1);
        den = Difference(t2, t1);
    } else if (expoTime < t3) {
        *upper = 2;
        *lower = 3;
        num = Difference(expoTime, t3);
        den = Difference(t3 / 4, t3);
    } else {
        *upper = 1;
        *lower = 2;
        num = Difference(expoTime, t2);
        den = Difference(t3, t2);
    }
    // Two equal thresholds give weight 0, which selects the upper row. Times outside the
    // thresholds can give weights below 0 or above 1; InterpMfnrAppendParams limits them.
    return den == 0.0f ? 0.0f : num / den;
}

// w is the share of a, which also receives the result; b has the rest. A negative or NaN weight
// counts as 0.
void InterpMfnrAppendParams(MfnrAppendRow* a, const MfnrAppendRow* b, float w)
{
    if (!(w >= 0.0f)) {
        w = 0.0f;
    }
    w = std::min(w, 1.0f);
    for (int v = 0; v < kMfnrAppendRowValues; ++v) {
        if (!kBlended[v]) {
            continue;
        }
        float blended = static_cast<float>(a->value[v]) * w + static_cast<float>(b->value[v]) * (1.0f - w);
        if (v == kRoundedValue) {
            blended += 0.5f;
        }
        a->value[v] = RealToInt(blended);
    }
}

void GetMfnrAppendParams(const DreLongFusionBlock* table, int iso, int expoTime, MfnrAppendRow* row)
{
    *row = MfnrAppendRow{};
    // The count comes from the tuning data, so it is limited to the rows the table can hold.
    const int count = std::min(std::max(table->longFusionCount, 0), kMfnrAppendMaxRows);
    if (count <= 0) {
        *row = kDefaultAppendRow;
        LOGI("[HDR+] mfnr append_params use default params\n");
        return;
    }
    const int firstIso = table->longFusionLevel[kFirstIso];
    // Only at exactly the first ISO does the exposure time choose among rows 0 to 3; at other ISOs
    // it has no influence.
    if (iso == firstIso) {
        int upper = 0;
        int lower = 0;
        // The weight belongs to the lower row, so that row must be the one blended in place. Its
        // unblended values are kept even when the weight is 0.
        const float w = GetAppendParamsBracket(table, expoTime, &upper, &lower);
        *row = RowOf(table, lower);
        const MfnrAppendRow other = RowOf(table, upper);
        InterpMfnrAppendParams(row, &other, w);
        return;
    }
    // Without a fourth row there is no ISO to interpolate towards. Three rows yield the last of
    // them; one or two leave the zeroed row, which the later clamping raises to its lower limits.
    if (count < kIsoRows) {
        if (count == 3) {
            *row = RowOf(table, 2);
        }
        return;
    }
    if (iso < firstIso) {
        *row = RowOf(table, 3);
        return;
    }
    for (int j = kIsoRows; j < count; ++j) {
        // Stops at the first row above iso. With row 3 at ISO 100 and row 4 at 400, iso 200 gives
        // row 4 a share of 100 / 300, about 0.33. The values that are not blended come from row j,
        // even where iso equals the ISO of row j - 1. Above the last ISO the loop runs out and the
        // last row is taken.
        if (IsoOfRow(table, j) > iso) {
            const float den = Difference(IsoOfRow(table, j), IsoOfRow(table, j - 1));
            const float w = den == 0.0f ? 0.0f : Difference(iso, IsoOfRow(table, j - 1)) / den;
            *row = RowOf(table, j);
            const MfnrAppendRow previous = RowOf(table, j - 1);
            InterpMfnrAppendParams(row, &previous, w);
            return;
        }
    }
    *row = RowOf(table, count - 1);
}

// Must run before GetEvDiffWeight, which relies on values 12 to 14 being within these limits.
void ClampMfnrAppendParams(MfnrAppendRow* row)
{
    for (int v = 0; v < kMfnrAppendRowValues; ++v) {
        const ValueClamp& c = kAppendClamps[v];
        if (c.kind == ClampKind::kRange) {
            row->value[v] = std::min(std::max(row->value[v], c.lo), c.hi);
        } else if (c.kind == ClampKind::kFlag) {
            row->value[v] = row->value[v] != 0 ? 1 : 0;
        }
    }
}

// Weight in 256ths by EV difference: value 12 up to value 13, 256 from value 14 on, and a straight
// line between them. With 20, 500 and 1000, a difference of 750 gives 236 * 250 / 500 + 20 = 138.
int GetEvDiffWeight(int ev0, int ev1, const MfnrAppendRow* row)
{
    const int64_t d = std::llabs(static_cast<int64_t>(ev0) - ev1);
    const int g = row->value[12];
    const int f = row->value[13];
    const int e = row->value[14];
    // Tested first, so it wins when value 14 is not above value 13. The default row has 500 and 1:
    // the weight is 20 up to 500 and jumps to 256 after it. Past both tests the span is positive.
    if (d <= f) {
        return g;
    }
    if (d >= e) {
        return 256;
    }
    const float span = static_cast<float>(e - f);
    float w;
    // Starting weights above 256 fall towards 256, others rise to it; both formulas keep the
    // factors non-negative.
    if (g > 256) {
        w = static_cast<float>(g - 256) * static_cast<float>(e - d) / span + 256.0f;
    } else {
        w = static_cast<float>(256 - g) * static_cast<float>(d - f) / span + static_cast<float>(g);
    }
    return RealToInt(w);
}

void StoreMfnrAppendParams(const MfnrAppendRow* row, int evWeight, MfnrGhostAppendParams* ghost,
                           MfnrLongFusionParams* longFusion)
{
    int slot = 0;
    for (int v : kGhostAppendValues) {
        ghost->appendValues[slot++] = row->value[v];
    }
    ghost->appendValues[kGhostEvWeightSlot] = evWeight;
    ghost->appendValues[kGhostLastSlot] = row->value[kGhostLastValue];

    // Exactly 1 switches long fusion on. Value 0 is not clamped, so any other number reaches this
    // line and counts as off.
    longFusion->runLongFusion = row->value[0] == 1 ? 1 : 0;
    for (int k = 0; k < 4; ++k) {
        longFusion->rowValues7to10[k] = row->value[7 + k];
        longFusion->rowValues18to21[k] = row->value[18 + k];
    }
    longFusion->rowValue11 = row->value[11];
    for (int k = 0; k < 3; ++k) {
        longFusion->rowFlags15to17[k] = row->value[15 + k] != 0 ? 1 : 0;
    }
    longFusion->rowValue23 = row->value[23];
}

void SelectMfnrAppendParams(const DreLongFusionBlock* table, int iso, int expoTime, int ev0, int ev1,
                            MfnrGhostAppendParams* ghost, MfnrLongFusionParams* longFusion)
{
    if (table == nullptr || ghost == nullptr || longFusion == nullptr) {
        return;
    }
    MfnrAppendRow row;
    // The order matters: the EV weight is computed from the clamped row, and the fusion blocks
    // receive the same clamped values.
    GetMfnrAppendParams(table, iso, expoTime, &row);
    ClampMfnrAppendParams(&row);
    StoreMfnrAppendParams(&row, GetEvDiffWeight(ev0, ev1, &row), ghost, longFusion);
}

// ---- brightness normalisation ----

int InitBrightnessNormalize(BrightnessNormalizeParams* bn, int bits, int blackLevel, int ev)
{
    if (bn == nullptr) {
        LOGE("invalid input");
        return -995;
    }
    // Counts as success but builds no table and leaves an existing one alone.
    if (bn->paramsCFG.run != 1) {
        return 0;
    }
    if (!ValidBits(bits)) {
        LOGE("invalid bit width %d", bits);
        return -995;
    }
    // The table has one entry per sample value: 10 bits give 1024 entries and a maxValue of 1023.
    const int n = 1 << bits;
    bn->maxValue = n - 1;
    bn->blackLevel = blackLevel & 0xFFFF;
    // ev counts in thousandths of a stop: 1000 gives a gain of 0.5, -1000 gives 2.
    bn->refGain = std::pow(2.0f, static_cast<float>(ev) * -0.001f);
    // The struct owns its table. A repeated call frees the former one, so pointers to it must not
    // be kept across calls.
    FreeWithTag(bn->lut, __FUNCTION__);
    bn->lut = static_cast<unsigned char*>(MallocWithTag(n, __FUNCTION__));
    if (bn->lut == nullptr) {
        LOGE("malloc memory error!");
        return -1000;
    }
    if (memset_s(bn->lut, static_cast<size_t>(n), 0, static_cast<size_t>(n)) != EOK) {
        LOGE("memset_s error!");
        FreeWithTag(bn->lut, __FUNCTION__);
        // Cleared so that ValidLutInput rejects the struct and a later call doesn't free the table
        // twice.
        bn->lut = nullptr;
        return -989;
    }
    // At a black level of n - 1 or more the curve has no span: the table stays zero.
    const int black = bn->blackLevel;
    if (black < n - 1) {
        const float inverse = 1.0f / static_cast<float>(n - 1 - black);
        const float black0 = static_cast<float>(black);
        for (int i = black; i < n; ++i) {
            const float ratio = (static_cast<float>(i) - black0) * inverse;
            // Entries below the black level stay 0. With a power of 0.5, a ratio of 0.25 gives
            // 127.5, and the added 0.5 rounds it to 128.
            bn->lut[i] = TruncToByte(255.0f * std::pow(ratio, bn->paramsCFG.power) + 0.5f);
        }
    }
    return 0;
}

// An exposure time below 1 gives 0, which CalcBrightnessFrameGain takes as no ratio being
// available.
float CalcBrightnessRefRatio(int isoSpeed, int expoTime)
{
    return expoTime < 1 ? 0.0f : static_cast<float>(isoSpeed) / static_cast<float>(expoTime);
}

float CalcBrightnessFrameGain(const BrightnessNormalizeParams* bn, int isoSpeed, int expoTime)
{
    if (isoSpeed < 1 || bn->refRatio == 0.0f) {
        return bn->refGain;
    }
    // A frame with the ISO and exposure time behind refRatio gets refGain itself, as the two
    // ratios cancel out. Twice the ISO at the same time halves the gain.
    return ((bn->refGain * static_cast<float>(expoTime)) * bn->refRatio) / static_cast<float>(isoSpeed);
}

namespace {

// One stride, counted in samples, serves source and destination alike. maxValue must not be
// negative because it limits the table index.
bool ValidLutInput(const void* src, const void* dst, int width, int stride, const BrightnessNormalizeParams* bn)
{
    return src != nullptr && dst != nullptr && bn != nullptr && bn->lut != nullptr && bn->maxValue >= 0 &&
           stride >= width;
}

}  // namespace

int RunGamma(const uint16_t* src, unsigned char* dst, int width, int height, int stride,
             const BrightnessNormalizeParams* bn, int bits)
{
    // An empty image is a success, even with null pointers.
    if (width < 1 || height < 1) {
        return 0;
    }
    if (!ValidLutInput(src, dst, width, stride, bn) || !ValidBits(bits)) {
        LOGE("invalid input");
        return -995;
    }
    // The gain becomes a fixed-point number with bits fraction bits, so the loop needs integers
    // only: 1.5 at 10 bits is 1536.
    const uint32_t gain = TruncToU32(bn->frameGain * static_cast<float>(1 << bits));
    const uint32_t round = 1u << (bits - 1);
    const int black = bn->blackLevel;
    const uint32_t maxValue = static_cast<uint32_t>(bn->maxValue);
    for (int y = 0; y < height; ++y) {
        const uint16_t* s = src + static_cast<size_t>(y) * stride;
        unsigned char* d = dst + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const uint32_t above = static_cast<uint32_t>(std::max(static_cast<int>(s[x]) - black, 0));
            // Amplifies only the part above the black level and adds that level back. Sample 164
            // with black level 64 and gain 1536 gives (100 * 1536 + 512) >> 10 = 150, plus 64 is
            // index 214.
            const uint32_t e = ((above * gain + round) >> bits) + static_cast<uint32_t>(black);
            d[x] = bn->lut[std::min(e, maxValue)];
        }
    }
    return 0;
}

// Same table as in RunGamma but without a gain, so the sample itself is the index.
int ApplyBrightnessLut(const uint16_t* src, unsigned char* dst, int width, int height, int stride,
                       const BrightnessNormalizeParams* bn)
{
    if (width < 1 || height < 1) {
        return 0;
    }
    if (!ValidLutInput(src, dst, width, stride, bn)) {
        LOGE("invalid input");
        return -995;
    }
    // The table has maxValue + 1 entries; samples above it take the last one.
    const int maxValue = bn->maxValue;
    for (int y = 0; y < height; ++y) {
        const uint16_t* s = src + static_cast<size_t>(y) * stride;
        unsigned char* d = dst + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            d[x] = bn->lut[std::min(static_cast<int>(s[x]), maxValue)];
        }
    }
    return 0;
}

// ---- helpers of the raw path ----

int ExtractBayerGreenHalf(uint16_t* dst, const uint16_t* src, int pattern, int height, int width, int srcStride,
                          int dstStride)
{
    // Tells which diagonal of each 2 x 2 cell holds the two samples to average: top left and
    // bottom right, or top right and bottom left.
    bool diagonal;
    if (pattern == 0 || pattern == 3) {
        diagonal = true;
    } else if (pattern == 1 || pattern == 2) {
        diagonal = false;
    } else {
        LOGE("unsupported bayer pattern %d", pattern);
        return -995;
    }
    if (dst == nullptr || src == nullptr || srcStride < width || dstStride < width / 2) {
        LOGE("invalid input");
        return -995;
    }
    // Halves both dimensions; an odd last row or column is left out.
    for (int y = 0; y < height / 2; ++y) {
        const uint16_t* top = src + static_cast<size_t>(2 * y) * srcStride;
        const uint16_t* bottom = top + srcStride;
        uint16_t* out = dst + static_cast<size_t>(y) * dstStride;
        for (int x = 0; x < width / 2; ++x) {
            const uint32_t a = diagonal ? top[2 * x] : top[2 * x + 1];
            const uint32_t b = diagonal ? bottom[2 * x + 1] : bottom[2 * x];
            // The sum is made in 32 bits, as two 16-bit samples can exceed 65535. The mean rounds
            // down: 5 and 6 give 5.
            out[x] = static_cast<uint16_t>((a + b) >> 1);
        }
    }
    return 0;
}

// Compares the loss of contrast, in percent of the reference, with the threshold. Reference 200
// and contrast 150 give 25, which passes at threshold 25 and returns 1003 at 24. A contrast above
// the reference gives a negative percentage.
int CheckContrast(int64_t contrast, int64_t refContrast, int threshold, int frameIdx)
{
    // Avoids a division by zero: a reference of 0 counts as 1.
    const int64_t ref = std::max<int64_t>(refContrast, 1);
    const int64_t percent = (ref - contrast) * 100 / ref;
    if (percent <= threshold) {
        return 0;
    }
    LOGW("the frame index %d is blur,diff_percent is %d ! \n", frameIdx, static_cast<int>(percent));
    return 1003;
}

// Rounded mean over width bytes of each row, leaving out the padding. Empty input returns 0, the
// same as an all-black image.
int MeanValueU8(const unsigned char* data, int stride, int width, int height)
{
    if (data == nullptr || width < 1 || height < 1) {
        return 0;
    }
    uint64_t sum = 0;
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = data + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            sum += row[x];
        }
    }
    const uint64_t count = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    // Adding half the count rounds to nearest: a sum of 7 over 2 pixels gives 4.
    return static_cast<int>((sum + count / 2) / count);
}

// Rotates an n x n block clockwise. Only n bytes of each destination row are written, so the
// padding keeps its content.
int ImgRotation(const unsigned char* src, unsigned char* dst, int n, int stride, int angle)
{
    if (src == nullptr || dst == nullptr || n < 1 || stride < n) {
        LOGE("invalid input");
        return -995;
    }
    // Up to the last used byte: the last row need not be stride bytes long.
    const int64_t bytes = static_cast<int64_t>(n - 1) * stride + n;
    // The size is handed to the allocator as an int, so larger blocks are refused before the cast.
    if (bytes > INT_MAX) {
        LOGE("invalid input");
        return -995;
    }
    // Reading from a copy lets src and dst be the same buffer; rotating in place would overwrite
    // bytes not yet moved.
    auto* copy = static_cast<unsigned char*>(MallocWithTag(static_cast<int>(bytes), __FUNCTION__));
    if (copy == nullptr) {
        LOGE("ERROR: %s(), line = %d, mem malloc error!", __FUNCTION__, __LINE__);
        return -1000;
    }
    if (memcpy_s(copy, static_cast<size_t>(bytes), src, static_cast<size_t>(bytes)) != EOK) {
        LOGE("memcpy_s error!");
        FreeWithTag(copy, __FUNCTION__);
        return -989;
    }
    const size_t s = static_cast<size_t>(stride);
    for (int r = 0; r < n; ++r) {
        for (int k = 0; k < n; ++k) {
            const unsigned char v = copy[r * s + k];
            // For n = 3, the byte at row 0, column 1 goes to row 1, column 2 at 90, to row 2,
            // column 1 at 180 and to row 1, column 0 at 270. Any other angle copies the block
            // unrotated and still returns 0.
            switch (angle) {
                case 90:
                    dst[k * s + (n - 1 - r)] = v;
                    break;
                case 180:
                    dst[(n - 1 - r) * s + (n - 1 - k)] = v;
                    break;
                case 270:
                    dst[(n - 1 - k) * s + r] = v;
                    break;
                default:
                    dst[r * s + k] = v;
                    break;
            }
        }
    }
    FreeWithTag(copy, __FUNCTION__);
    return 0;
}
