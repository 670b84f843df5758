/*
 * Fills caller-owned tuning records from an XML configuration, one record per feature. A typical
 * reader writes built-in values first, then lets a key reader overwrite those whose keys are
 * present, so the defaults must be in place before the first lookup. The key reader carries one
 * sticky flag through the lookups, and that flag becomes either success or a warning at the end.
 * Functions that only set defaults can be called alone, while the base zoom ratios have no
 * built-ins and depend on what the caller stored. Nothing is kept between calls: the only
 * file-level data are constants.
 */
#include "config/unloaded_sections.h"

#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "common/log.h"
#include "common/securec.h"
#include "config/config_util.h"
#include "config/dre_config.h"

namespace {
// Positive, unlike the error codes, because reading went on to the end and only some keys were
// absent. Callers that test for nonzero alone would treat it as a failure.
constexpr int kStatusWarning = 1002;
constexpr int kStatusCopyFailed = -989;
constexpr int kStatusInvalid = -995;

// Reads keys under one prefix and remembers whether every one was found. Scalars follow the
// scalar getters (leading number, default kept otherwise), lists the list getters.
class KeyReader {
public:
    // The prefix is joined to each name with nothing in between, so it has to end in a slash. The
    // configuration is held by reference and must outlive the reader.
    explicit KeyReader(const CXmlConfig& config, std::string prefix = "") : config_(config), prefix_(std::move(prefix)) {}

    // Presence is tested separately because the getter returns only a number and cannot tell a
    // missing key from a fallback. The current value is passed as that fallback, so the target
    // must be initialised before the call. Text that is not a number still counts as found.
    void Int(const std::string& name, int* value)
    {
        const std::string key = prefix_ + name;
        if (Present(key)) {
            *value = config_.GetInt(key.c_str(), *value);
        }
    }
    void Float(const std::string& name, float* value)
    {
        const std::string key = prefix_ + name;
        if (Present(key)) {
            *value = config_.GetFloat(key.c_str(), *value);
        }
    }
    // Unlike the scalar methods, this takes the list getter's own result as the answer, with no
    // separate presence test. Callers also use it with a count of 1 for single values such as BLC.
    bool Ints(const std::string& name, int* values, int count)
    {
        return Note(config_.GetIntArray((prefix_ + name).c_str(), values, count));
    }
    bool Floats(const std::string& name, float* values, int count)
    {
        return Note(config_.GetFloatArray((prefix_ + name).c_str(), values, count));
    }
    bool AllFound() const { return allFound_; }
    int Status() const { return allFound_ ? 0 : kStatusWarning; }

private:
    // An element that exists but is empty has no text in tinyxml2, so it counts as missing just
    // like an absent one.
    bool Present(const std::string& key)
    {
        const tinyxml2::XMLElement* element = config_.FindNode(key.c_str());
        return Note(element != nullptr && element->GetText() != nullptr);
    }
    // Once false, the flag stays false, whatever later lookups find. The return value is this
    // lookup's own result, which lets a caller branch on a single key.
    bool Note(bool found)
    {
        allFound_ = allFound_ && found;
        return found;
    }

    const CXmlConfig& config_;
    std::string prefix_;
    bool allFound_ = true;
};

// Copies raw bytes, so T has to be trivially copyable: a record that gains a std::string member
// could no longer go through here. Both sizes come from the same T and cannot disagree.
template <typename T>
int CopyDefaults(T* dest, const T& source, const char* message)
{
    if (memcpy_s(dest, sizeof(T), &source, sizeof(T)) != EOK) {
        LOGE("%s", message);
        return kStatusCopyFailed;
    }
    return 0;
}

// ---- raw-domain noise reduction ----
const RawnrNoiseProfile kRawnrProfileDefaults = {
    0.00053903f, 0.0f, 7.8e-07f, 0.00057234f, 0.0f, 16,
    {400.0f, 800.0f, 0.95f, 0.9f}, {400.0f, 800.0f, 0.25f, 0.25f}, {400.0f, 800.0f, 0.0625f, 0.0625f},
    {100.0f, 400.0f, 1.2f, 1.0f, 16.0f, 24.0f},
};
const float kRawnrIsoSectionDefaults[kRawnrIsoSections] = {5000, 1000, 200, 50, 70, 200, 400, 700, 1000, 3000,
                                                           5000, 0, 0};
// No built-in skin thresholds are known: the table starts empty.
const float kRawnrSkinThDefaults[kRawnrSkinRows][kRawnrSkinValues] = {};

// Values that are found are stored even when the result is false, so a false return can leave a
// mix of file values and earlier ones. The caller decides whether to keep that mix. The member
// named unread is not touched.
bool ReadRawnrProfile(const CXmlConfig& config, const char* prefix, RawnrNoiseProfile* profile)
{
    KeyReader reader(config, prefix);
    reader.Floats("K_A", &profile->K_A, 1);
    reader.Floats("K_B", &profile->K_B, 1);
    reader.Floats("B_A", &profile->B_A, 1);
    reader.Floats("B_B", &profile->B_B, 1);
    reader.Ints("BLC", &profile->BLC, 1);
    reader.Floats("LAYER0_NOISE_SCALE", profile->LAYER0_NOISE_SCALE, 4);
    reader.Floats("LAYER1_NOISE_SCALE", profile->LAYER1_NOISE_SCALE, 4);
    reader.Floats("LAYER2_NOISE_SCALE", profile->LAYER2_NOISE_SCALE, 4);
    reader.Floats("TUNING_DARK_NOISE", profile->TUNING_DARK_NOISE, 6);
    return reader.AllFound();
}

// Keeps the four coefficients strictly positive and BLC within 0..1023. It also changes a built-in
// value: the default K_B of 0.0 becomes 1e-9. The noise scales and dark-noise values pass through
// unclamped.
void ClampRawnrProfile(RawnrNoiseProfile* profile)
{
    profile->K_A = ClampFloat(profile->K_A, 1e-9f, 1.0f);
    profile->K_B = ClampFloat(profile->K_B, 1e-9f, 1.0f);
    profile->B_A = ClampFloat(profile->B_A, 1e-9f, 1.0f);
    profile->B_B = ClampFloat(profile->B_B, 1e-9f, 1.0f);
    profile->BLC = ClampInt(profile->BLC, 0, 1023);
}

// ---- highlight recovery ----
void BuiltInHlrRows(float (&rows)[kHlrRows][kHlrRowValues])
{
    // Column 0 of each row is its level and the other 21 columns are the same in every row. Row 3,
    // for example, starts 400, 199, 245.
    constexpr float kLevels[kHlrRows] = {50, 100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600};
    // One element shorter than a row because column 0 comes from kLevels, hence the k - 1 index
    // below.
    constexpr float kColumns[kHlrRowValues - 1] = {199, 245, 0.1f, 0.1f, 0, 720, 0, 0, 127, 128, 128,
                                                   0,   127, 128,  0,    0.1f, 199, 245, 1.0f, 63, 191};
    for (int i = 0; i < kHlrRows; ++i) {
        rows[i][0] = kLevels[i];
        for (int k = 1; k < kHlrRowValues; ++k) {
            rows[i][k] = kColumns[k - 1];
        }
    }
}

// ---- black levels ----
constexpr int kBlcIso10[10] = {50, 100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600};
// Runs parallel to kBlcIso10: entry k is the level at ISO entry k, so the two arrays must be
// edited together.
constexpr float kBlcLevel10[10] = {63.5f, 63.6f, 63.75f, 63.9f, 64.1f, 64.35f, 64.7f, 65.1f, 65.6f, 66.13f};
constexpr int kBlcExpo[5] = {1000, 10000, 33000, 100000, 500000};

// ISO breakpoints (and their levels) for a table of n rows: the first n of the ten, or every
// second one for the four-row table.
template <int N>
BlcFixedTable<N> BuiltInFixedTable()
{
    BlcFixedTable<N> table{};
    // N may be at most 10. With N = 4 the step is 2, while 8 and 10 give a step of 1; even the
    // largest N that takes step 2, which is 5, ends at index 9.
    const int step = (N * 2 <= 10) ? 2 : 1;
    for (int i = 0; i < N; ++i) {
        // Starting at 1 rather than 0 lets the short table reach further up: N = 4 picks indexes
        // 1, 3, 5, 7, which are ISO 100, 400, 1600 and 6400 with levels 63.6, 63.9, 64.35 and
        // 65.1.
        const int k = (step == 2) ? 2 * i + 1 : i;
        table.iso[i] = kBlcIso10[k];
        table.iso_bl_r[i] = kBlcLevel10[k];
        table.iso_bl_gr[i] = kBlcLevel10[k];
        table.iso_bl_gb[i] = kBlcLevel10[k];
        table.iso_bl_b[i] = kBlcLevel10[k];
    }
    return table;
}

// Five exposure breakpoints go with six levels per channel, so the two loops have different bounds
// and must not be merged. The built-in levels are flat at 64.0 for all exposures.
BlcExpoTable BuiltInExpoTable()
{
    BlcExpoTable table{};
    for (int i = 0; i < 5; ++i) {
        table.expo[i] = kBlcExpo[i];
    }
    for (int i = 0; i < 6; ++i) {
        table.expo_bl_r[i] = table.expo_bl_gr[i] = table.expo_bl_gb[i] = table.expo_bl_b[i] = 64.0f;
    }
    return table;
}

template <typename Section>
Section BuiltInSection()
{
    // Value initialisation zeroes the switches and ISO thresholds, which have no other default. An
    // exposure table in the section is zero here too, and the caller has to fill it.
    Section section{};
    // The row count is taken from the section's own array, giving 10, 4 or 8 depending on the
    // type. Only sizeof looks at the object, so the result is still a constant usable as a
    // template argument.
    section.fixedBl = BuiltInFixedTable<static_cast<int>(sizeof(section.fixedBl.iso) / sizeof(int))>();
    return section;
}

template <typename Section>
void ReadBlcCommon(KeyReader& reader, Section* cfg)
{
    // The number of values requested per list follows the section type, so a tele section asks for
    // 4 values under the same key names where a plain one asks for 10.
    constexpr int n = static_cast<int>(sizeof(cfg->fixedBl.iso) / sizeof(cfg->fixedBl.iso[0]));
    reader.Int("UseBlMap", &cfg->UseBlMap);
    reader.Int("BlendIsoTh", &cfg->BlendIsoTh);
    reader.Int("UseManualBlMap", &cfg->UseManualBlMap);
    reader.Int("ManualBlMapIsoTh", &cfg->ManualBlMapIsoTh);
    reader.Ints("FixedBl/iso", cfg->fixedBl.iso, n);
    reader.Floats("FixedBl/iso_bl_r", cfg->fixedBl.iso_bl_r, n);
    reader.Floats("FixedBl/iso_bl_gr", cfg->fixedBl.iso_bl_gr, n);
    reader.Floats("FixedBl/iso_bl_gb", cfg->fixedBl.iso_bl_gb, n);
    reader.Floats("FixedBl/iso_bl_b", cfg->fixedBl.iso_bl_b, n);
}

// The counts match the array sizes in BlcExpoTable: 5 breakpoints, 6 levels. Asking for 6
// breakpoints would let the getter write past expo.
void ReadBlcExpo(KeyReader& reader, BlcExpoTable* table)
{
    reader.Ints("FixedBl/expo", table->expo, 5);
    reader.Floats("FixedBl/expo_bl_r", table->expo_bl_r, 6);
    reader.Floats("FixedBl/expo_bl_gr", table->expo_bl_gr, 6);
    reader.Floats("FixedBl/expo_bl_gb", table->expo_bl_gb, 6);
    reader.Floats("FixedBl/expo_bl_b", table->expo_bl_b, 6);
}

// A null section is replaced by an empty string because appending a null pointer to a std::string
// is undefined. "TELE" gives "/Config/BLC/TELE/".
std::string BlcPrefix(const char* section)
{
    return std::string("/Config/BLC/") + (section ? section : "") + "/";
}

// ---- multi-exposure hole filling ----
int GetMefConfig(const CXmlConfig& config, const char* prefix, MefCfgParams* mef)
{
    if (mef == nullptr) {
        LOGE("Input params is invalid.");
        return kStatusInvalid;
    }
    // These must come before the reader runs, since each scalar lookup falls back to the value
    // already in the record. The weights get no default here.
    mef->runHoleInter = 1;
    mef->runHoleFill = 1;
    mef->holeInterThreshNums = 25;
    mef->holeRatioThld = 1.0f;
    mef->holeInterErosionRadius = 2;
    mef->holeInterDilationRadius = 5;
    mef->holeFillDilationRadius = 5;
    mef->holeFillErosionRadius = 2;
    KeyReader reader(config, prefix);
    reader.Int("runHoleInter", &mef->runHoleInter);
    reader.Int("runHoleFill", &mef->runHoleFill);
    reader.Int("holeInterThreshNums", &mef->holeInterThreshNums);
    reader.Float("holeRatioThld", &mef->holeRatioThld);
    reader.Int("holeInterErosionRadius", &mef->holeInterErosionRadius);
    reader.Int("holeInterDilationRadius", &mef->holeInterDilationRadius);
    reader.Int("holeFillDilationRadius", &mef->holeFillDilationRadius);
    reader.Int("holeFillErosionRadius", &mef->holeFillErosionRadius);
    // The only list without a default, so its absence ends the read. Returning here leaves
    // holeFill unwritten, while the scalars above are already stored.
    if (!reader.Floats("weightfusion", mef->weightfusion, 2)) {
        LOGE("skip reading %sweightfusion!\n", prefix);
        return -998;
    }
    // The result reflects the hole-fill list alone: a missing scalar keeps its default without
    // turning 0 into 1002. The temporary string lives until the call returns, so the key pointer
    // stays valid throughout.
    return GetConfigHoleFill(config, (std::string(prefix) + "MEF_HOLE_FILL").c_str(), mef->holeFill);
}

// Six entries, one per column of the gain table, stored as integers because ISO rows use the
// integer side of each word.
constexpr int kVstIso[kVstRowValues] = {50, 100, 200, 800, 3200, 6400};
}  // namespace

// Both noise profiles receive the same built-in values, unclamped. The copies run in order and
// stop at the first failure, so after an error the record may be partly filled.
int GetRawnrDefault(RawnrCfgParams* rawnr)
{
    if (rawnr == nullptr) {
        LOGE("Input params is invalid.");
        return kStatusInvalid;
    }
    if (memcpy_s(rawnr->isoSections, sizeof(rawnr->isoSections), kRawnrIsoSectionDefaults,
                 sizeof(kRawnrIsoSectionDefaults)) != EOK ||
        memcpy_s(rawnr->skinTh, sizeof(rawnr->skinTh), kRawnrSkinThDefaults, sizeof(kRawnrSkinThDefaults)) != EOK ||
        memcpy_s(&rawnr->noiseProfile, sizeof(rawnr->noiseProfile), &kRawnrProfileDefaults,
                 sizeof(kRawnrProfileDefaults)) != EOK ||
        memcpy_s(&rawnr->noiseProfile1, sizeof(rawnr->noiseProfile1), &kRawnrProfileDefaults,
                 sizeof(kRawnrProfileDefaults)) != EOK) {
        LOGE("memcpy_s error.");
        return kStatusCopyFailed;
    }
    rawnr->ISO_1 = 50000;
    return 0;
}

int GetRawnrConfig(const CXmlConfig& config, RawnrCfgParams* rawnr)
{
    // Also rejects a null record, which is why the code below can dereference it without a check
    // of its own.
    int status = GetRawnrDefault(rawnr);
    if (status != 0) {
        LOGE("Run get_rawnr_default failed.");
        return status;
    }
    bool allFound = ReadRawnrProfile(config, "/Config/RAWNR/NOISE_PROFILE/", &rawnr->noiseProfile);
    // Has to precede the second profile, which may be filled from this one and should then receive
    // clamped values.
    ClampRawnrProfile(&rawnr->noiseProfile);
    KeyReader reader(config, "/Config/RAWNR/");
    reader.Ints("ISO_1", &rawnr->ISO_1, 1);
    // The second profile is all or nothing. If eight of its nine keys are present, those eight
    // values are still discarded and the whole profile becomes a copy of the first.
    if (!ReadRawnrProfile(config, "/Config/RAWNR/NOISE_PROFILE_1/", &rawnr->noiseProfile1)) {
        allFound = false;
        int err = memcpy_s(&rawnr->noiseProfile1, sizeof(rawnr->noiseProfile1), &rawnr->noiseProfile,
                           sizeof(rawnr->noiseProfile));
        if (err != EOK) {
            LOGE("vantimo function failed, err = %d\n", err);
            return kStatusCopyFailed;
        }
    }
    // Changes nothing after the fallback copy, whose source is already clamped; it matters when
    // the values came from the file.
    ClampRawnrProfile(&rawnr->noiseProfile1);
    reader.Floats("ISO_SECTIONS", rawnr->isoSections, kRawnrIsoSections);
    for (int k = 0; k < 3; ++k) {
        reader.Floats("SKIN_TH/exp" + std::to_string(k), rawnr->skinTh[k], kRawnrSkinValues);
    }
    // ISO rows follow the three exposure rows, so "iso0" lands in row 3 and "iso9" in row 12, the
    // last one.
    for (int k = 0; k < 10; ++k) {
        reader.Floats("SKIN_TH/iso" + std::to_string(k), rawnr->skinTh[3 + k], kRawnrSkinValues);
    }
    // Two sources are combined because the profiles use readers of their own, whose flags end with
    // those calls.
    return (allFound && reader.AllFound()) ? 0 : kStatusWarning;
}

int GetHlrConfig(const CXmlConfig& config, HlrCfgParams* hlr)
{
    if (hlr == nullptr) {
        LOGE("Input params is invalid.");
        return kStatusInvalid;
    }
    KeyReader reader(config, "/Config/HLR/");
    // Set ahead of the lookups, which use the stored value as their fallback.
    hlr->nLev = 4;
    hlr->useHlr = 0;
    reader.Int("nLev", &hlr->nLev);
    reader.Int("useHlr", &hlr->useHlr);

    float builtIn[kHlrRows][kHlrRowValues];
    BuiltInHlrRows(builtIn);
    // Only set 0 starts from the built-in rows; set 1 gets its starting values from set 0 further
    // down.
    for (int i = 0; i < kHlrRows; ++i) {
        if (memcpy_s(hlr->levelRows[0][i], sizeof(hlr->levelRows[0][i]), builtIn[i], sizeof(builtIn[i])) != EOK) {
            LOGE("memcpy_s return error, %s \n", "GetHlrConfig");
            return kStatusCopyFailed;
        }
    }
    for (int s = 0; s < 2; ++s) {
        // Runs after set 0 has been read, so set 1 inherits the rows from the file and not just
        // the built-in ones. Swapping the order of the sets would break this.
        if (s == 1 && memcpy_s(hlr->levelRows[1], sizeof(hlr->levelRows[1]), hlr->levelRows[0],
                               sizeof(hlr->levelRows[0])) != EOK) {
            LOGE("memcpy_s return error, %s \n", "GetHlrConfig");
            return kStatusCopyFailed;
        }
        hlr->levelRowCount[s] = 0;
        for (int i = 0; i < kHlrRows; ++i) {
            const std::string name = "param_sd" + std::to_string(s) + "/param" + std::to_string(i);
            // Rows count only as an unbroken run from param0: with param0 to param2 present and
            // param3 missing, the count is 3 even if param4 exists. The failed lookup also marks
            // the reader, so a set with fewer than ten rows makes the final status 1002.
            if (!reader.Floats(name, hlr->levelRows[s][i], kHlrRowValues)) {
                LOGI("skip reading param %d!\n", i);
                break;
            }
            ++hlr->levelRowCount[s];
        }
        // With no rows in the file the starting values are in force, so the count has to match
        // them: ten for set 0, and set 0's count for set 1. If set 0 has 4 rows and set 1 none,
        // both end with the same 4.
        if (hlr->levelRowCount[s] == 0) {
            hlr->levelRowCount[s] = (s == 0) ? kHlrRows : hlr->levelRowCount[0];
        }
    }
    hlr->hueYellowLeft = 15;
    hlr->hueYellowRight = 48;
    hlr->hueRedLeft = 14;
    hlr->hueRedRight = 221;
    reader.Int("hueYellowLeft", &hlr->hueYellowLeft);
    reader.Int("hueYellowRight", &hlr->hueYellowRight);
    reader.Int("hueRedLeft", &hlr->hueRedLeft);
    reader.Int("hueRedRight", &hlr->hueRedRight);
    return reader.Status();
}

int InitSlccConfig(SlccCfgParams* slcc)
{
    if (slcc == nullptr) {
        LOGE("Input params is invalid.");
        return kStatusInvalid;
    }
    slcc->MaskSwitch = 1;
    slcc->GhostMapPThr1 = 80.0f;
    slcc->GhostMapPThr2 = 120.0f;
    slcc->GhostMapEThr1 = 0.1f;
    slcc->GhostMapEThr2 = 0.5f;
    const SlccGroupCfg group = {150, 50, 0, 0};
    // Listing addresses lets one loop fill groups that are separate members. The member named
    // unused is left out and keeps whatever the caller had in it.
    for (SlccGroupCfg* named : {&slcc->pelq, &slcc->mainEllip, &slcc->wideEllip, &slcc->tele, &slcc->wide}) {
        if (CopyDefaults(named, group, "memcpy_s error") != 0) {
            return kStatusCopyFailed;
        }
    }
    return 0;
}

int GetSlccConfig(const CXmlConfig& config, SlccCfgParams* slcc)
{
    if (slcc == nullptr) {
        LOGE("Input params is invalid.");
        return kStatusInvalid;
    }
    InitSlccConfig(slcc);
    KeyReader reader(config, "/Config/SLCC/");
    reader.Int("MaskSwitch", &slcc->MaskSwitch);
    reader.Float("GhostMapPThr1", &slcc->GhostMapPThr1);
    reader.Float("GhostMapPThr2", &slcc->GhostMapPThr2);
    reader.Float("GhostMapEThr1", &slcc->GhostMapEThr1);
    reader.Float("GhostMapEThr2", &slcc->GhostMapEThr2);
    // Pairs each XML group name with its destination. The entries are const, but the groups they
    // point to stay writable.
    const struct {
        const char* name;
        SlccGroupCfg* group;
    } groups[] = {{"PELQ", &slcc->pelq},
                  {"MAIN_ELLIP", &slcc->mainEllip},
                  {"WIDE_ELLIP", &slcc->wideEllip},
                  {"TELE", &slcc->tele},
                  {"WIDE", &slcc->wide}};
    for (const auto& entry : groups) {
        // Completes the path between prefix and key, for example "/Config/SLCC/" + "TELE/" +
        // "Thr1".
        const std::string group = std::string(entry.name) + "/";
        reader.Int(group + "Thr1", &entry.group->Thr1);
        reader.Int(group + "Delt", &entry.group->Delt);
        reader.Int(group + "RefThr1", &entry.group->RefThr1);
        reader.Int(group + "RefDelt", &entry.group->RefDelt);
    }
    return reader.Status();
}

int GetBaseZoomRatioConfig(const CXmlConfig& config, BaseZoomRatioCfg* zoom)
{
    if (zoom == nullptr) {
        LOGE("Input params is invalid.");
        return kStatusInvalid;
    }
    // No defaults are written here, so the caller must set all three ratios beforehand. Otherwise
    // a missing key would leave an indeterminate value to be read as the fallback and logged.
    KeyReader reader(config, "/Config/BaseZoomRatio/");
    reader.Float("MAIN", &zoom->baseZoomRatioMain);
    reader.Float("WIDE", &zoom->baseZoomRatioWide);
    reader.Float("TELE", &zoom->baseZoomRatioTele);
    LOGI("baseZoomRatioMain: %f, Wide: %f, TELE: %f", zoom->baseZoomRatioMain, zoom->baseZoomRatioWide,
         zoom->baseZoomRatioTele);
    return reader.Status();
}

int GetDMCEnhaceConfig(const CXmlConfig* config, float* detailGain)
{
    if (config == nullptr || detailGain == nullptr) {
        LOGE("Input params is invalid.");
        return kStatusInvalid;
    }
    *detailGain = config->GetFloat("/Config/DMC_ENHANCE/detailGain", 1.0f);
    return 0;
}

int InitLowResConfig(LowResCfgParams* lowRes)
{
    if (lowRes == nullptr) {
        LOGE("Input params is invalid.");
        return kStatusInvalid;
    }
    const LowResModeCfg defaults = {0, 1.0f};
    for (LowResModeCfg& mode : lowRes->modes) {
        if (CopyDefaults(&mode, defaults, "memcpy_s error") != 0) {
            return kStatusCopyFailed;
        }
    }
    return 0;
}

int GetLowResConfig(const CXmlConfig& config, LowResCfgParams* lowRes)
{
    // The defaults function does the null check, so its status must be tested before the record is
    // used.
    int status = InitLowResConfig(lowRes);
    if (status != 0) {
        return status;
    }
    // The position in this array is the index into modes, so reordering it would send values to
    // the wrong mode.
    static const char* const kModes[kLowResModes] = {"WIDE_MODE", "WIDE_BAYER_MODE", "WIDE_ELLIP_MODE"};
    KeyReader reader(config, "/Config/LOWRES/");
    for (int m = 0; m < kLowResModes; ++m) {
        reader.Int(std::string(kModes[m]) + "/UseLowRes", &lowRes->modes[m].UseLowRes);
        reader.Float(std::string(kModes[m]) + "/DownSampleRatio", &lowRes->modes[m].DownSampleRatio);
    }
    return reader.Status();
}

int InitEllipIsoConfig(EllipIsoCfgParams* ellipIso)
{
    if (ellipIso == nullptr) {
        LOGE("Input params is invalid.");
        return kStatusInvalid;
    }
    ellipIso->mainEllipMaxISO = 6400;
    ellipIso->wideEllipMaxISO = 6400;
    return 0;
}

int GetEllipIsoConfig(const CXmlConfig& config, EllipIsoCfgParams* ellipIso)
{
    // Sets both limits to 6400 and rejects null, so either key can be missing without leaving a
    // limit unset.
    int status = InitEllipIsoConfig(ellipIso);
    if (status != 0) {
        return status;
    }
    KeyReader reader(config, "/Config/EllipISO/");
    reader.Int("MAIN_ELLIP_MODE/MaxISO", &ellipIso->mainEllipMaxISO);
    reader.Int("WIDE_ELLIP_MODE/MaxISO", &ellipIso->wideEllipMaxISO);
    return reader.Status();
}

int InitBlcConfig(BlcCfgParams* blc)
{
    if (blc == nullptr) {
        LOGE("Input params is invalid.");
        return kStatusInvalid;
    }
    // Nine sections share this ten-row layout and one set of defaults. The two tele types have
    // shorter ISO tables plus an exposure table, so each is built separately.
    const BlcSectionCfg plain = BuiltInSection<BlcSectionCfg>();
    BlcTeleSectionCfg tele = BuiltInSection<BlcTeleSectionCfg>();
    tele.expoBl = BuiltInExpoTable();
    BlcTeleQuadraSectionCfg teleQuadra = BuiltInSection<BlcTeleQuadraSectionCfg>();
    teleQuadra.expoBl = BuiltInExpoTable();
    for (BlcSectionCfg* section : {&blc->pelq, &blc->lite, &blc->mainEllip, &blc->wideEllip, &blc->quadra, &blc->qrf,
                                   &blc->wide, &blc->wideBayer, &blc->fore}) {
        if (CopyDefaults(section, plain, "memcpy_s error") != 0) {
            return kStatusCopyFailed;
        }
    }
    if (CopyDefaults(&blc->tele, tele, "memcpy_s error") != 0 ||
        CopyDefaults(&blc->teleQuadra, teleQuadra, "memcpy_s error") != 0) {
        return kStatusCopyFailed;
    }
    // Leaves every name an empty string, which is what a lens slot keeps when its key is missing.
    memset_s(blc->lensTypeName, sizeof(blc->lensTypeName), 0, sizeof(blc->lensTypeName));
    return 0;
}

// Writes no defaults: a missing key leaves what the section already held, so InitBlcConfig should
// have run first. A null section record returns false, the same as a missing key.
bool GetBlcSectionConfig(const CXmlConfig& config, const char* section, BlcSectionCfg* cfg)
{
    if (cfg == nullptr) {
        return false;
    }
    KeyReader reader(config, BlcPrefix(section));
    ReadBlcCommon(reader, cfg);
    return reader.AllFound();
}

// The type of the record picks the overload. This one expects ISO lists of 4 values and also needs
// the exposure lists before it can return true.
bool GetBlcSectionConfig(const CXmlConfig& config, const char* section, BlcTeleSectionCfg* cfg)
{
    if (cfg == nullptr) {
        return false;
    }
    KeyReader reader(config, BlcPrefix(section));
    ReadBlcCommon(reader, cfg);
    ReadBlcExpo(reader, &cfg->expoBl);
    return reader.AllFound();
}

// Same steps as the tele overload, but the ISO lists hold 8 values.
bool GetBlcSectionConfig(const CXmlConfig& config, const char* section, BlcTeleQuadraSectionCfg* cfg)
{
    if (cfg == nullptr) {
        return false;
    }
    KeyReader reader(config, BlcPrefix(section));
    ReadBlcCommon(reader, cfg);
    ReadBlcExpo(reader, &cfg->expoBl);
    return reader.AllFound();
}

int GetBlLensTypeNameFromXml(const CXmlConfig& config, BlcCfgParams* blc)
{
    // Resets the whole record, so values from an earlier read do not survive into this one.
    int status = InitBlcConfig(blc);
    if (status != 0) {
        return status;
    }
    bool allFound = true;
    static const char* const kLensKeys[kBlcLensTypes] = {"/Config/BLC/LENS_TYPE_A", "/Config/BLC/LENS_TYPE_B",
                                                         "/Config/BLC/LENS_TYPE_C", "/Config/BLC/LENS_TYPE_D"};
    for (int i = 0; i < kBlcLensTypes; ++i) {
        // The null fallback is what distinguishes a missing name from one that is present.
        const char* name = config.GetString(kLensKeys[i], nullptr);
        // A name that does not fit leaves its slot empty.
        if (name == nullptr || strcpy_s(blc->lensTypeName[i], kBlcLensNameSize, name) != EOK) {
            allFound = false;
        }
    }
    // The call stands on the left of && so that it runs even after an earlier section was
    // incomplete. With the operands swapped, the first missing key would leave all later sections
    // at their defaults.
    allFound = GetBlcSectionConfig(config, "PELQ", &blc->pelq) && allFound;
    allFound = GetBlcSectionConfig(config, "LITE", &blc->lite) && allFound;
    allFound = GetBlcSectionConfig(config, "MAIN_ELLIP", &blc->mainEllip) && allFound;
    allFound = GetBlcSectionConfig(config, "WIDE_ELLIP", &blc->wideEllip) && allFound;
    allFound = GetBlcSectionConfig(config, "QUADRA", &blc->quadra) && allFound;
    allFound = GetBlcSectionConfig(config, "TELE", &blc->tele) && allFound;
    allFound = GetBlcSectionConfig(config, "TELEQUADRA", &blc->teleQuadra) && allFound;
    allFound = GetBlcSectionConfig(config, "QRF", &blc->qrf) && allFound;
    allFound = GetBlcSectionConfig(config, "WIDE", &blc->wide) && allFound;
    allFound = GetBlcSectionConfig(config, "WIDE_BAYER", &blc->wideBayer) && allFound;
    allFound = GetBlcSectionConfig(config, "FORE", &blc->fore) && allFound;
    return allFound ? 0 : kStatusWarning;
}

int GetQuadraMefConfig(const CXmlConfig& config, MefCfgParams* mef)
{
    return GetMefConfig(config, "/Config/QUADRA_MEF/", mef);
}

int GetBayerMefConfig(const CXmlConfig& config, MefCfgParams* mef)
{
    return GetMefConfig(config, "/Config/BAYER_MEF/", mef);
}

// Expects a full key path, not a name relative to a section, and room for eight ints in holeFill.
int GetConfigHoleFill(const CXmlConfig& config, const char* key, int* holeFill)
{
    if (holeFill == nullptr) {
        LOGE("Input params is invalid.");
        return kStatusInvalid;
    }
    constexpr int kDefaults[kMefHoleFillCount] = {0, 240, 320, 1, 150, 35, 20, 100};
    // Works on a local copy so that the caller's array receives only clamped values and is left
    // untouched if copying the defaults fails.
    int values[kMefHoleFillCount];
    if (memcpy_s(values, sizeof(values), kDefaults, sizeof(kDefaults)) != EOK) {
        LOGE("memcpy_s error.");
        return kStatusCopyFailed;
    }
    int result = 0;
    if (!config.GetIntArray(key, values, kMefHoleFillCount)) {
        LOGW("skip reading hole fill \n");
        result = kStatusWarning;
    }
    // Applied whether the list was read or not, so defaults and file values obey the same limits.
    ClampHoleFillValues(values);
    for (int i = 0; i < kMefHoleFillCount; ++i) {
        holeFill[i] = values[i];
    }
    return result;
}

// Meant for rows 0..25. Up to row 15 each ISO row is followed by three gain rows (ISO at 0, 4, 8,
// 12); from 16 on the spacing is irregular and the rows are listed one by one. That makes 9 ISO
// rows and 17 gain rows.
bool IsVstIsoRow(int row)
{
    if (row < 16) {
        return row % 4 == 0;
    }
    return row == 16 || row == 17 || row == 20 || row == 22 || row == 24;
}

int InitVstMaxGainParams(VstMaxGainParams* vst)
{
    if (vst == nullptr) {
        LOGE("Input params is invalid.");
        return kStatusInvalid;
    }
    // Both row templates are built once and then copied. Each word holds either an integer or a
    // float with no tag, so a reader of the table needs IsVstIsoRow to know which member to use.
    CfgWord isoRow[kVstRowValues];
    CfgWord gainRow[kVstRowValues];
    for (int k = 0; k < kVstRowValues; ++k) {
        isoRow[k].i = kVstIso[k];
        gainRow[k].f = 1.0f;
    }
    for (int row = 0; row < kVstRows; ++row) {
        const CfgWord* source = IsVstIsoRow(row) ? isoRow : gainRow;
        // The size comes from isoRow because source is a pointer, and its sizeof would be that of
        // the pointer. The two templates have the same type, so the size fits either.
        if (memcpy_s(vst->rows[row], sizeof(vst->rows[row]), source, sizeof(isoRow)) != EOK) {
            LOGE("memcpy_s error!");
            return kStatusCopyFailed;
        }
    }
    return 0;
}
