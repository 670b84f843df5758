/*
 * Fills the per-frame DRC parameters from the raw information, the faces and the tuning tables.
 * InitRhdrParam copies the frame data, weighs the largest face, picks and interpolates tone rows
 * by light level, blends in the face block's rows, and writes some results back to the tag and its
 * statistics. Rows are handled as arrays of 4-byte words, with tables or predicates telling
 * integers from floats. The order matters: iso, exposure, scene result, face count and switches
 * must be stored before the rows are computed. InitOperation and InitOperationCopy set scene flags
 * and rely on the face count stored earlier.
 */
#include "drc/drc_frame_param.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/securec.h"
#include "drc/drc_blending.h"

namespace {

constexpr int kLowIso = 1000;
constexpr int kDarkLightLevel = 5;
constexpr int kMaxFacesForFlag = 9;
constexpr int kMaxEvAbs = 20999;  // 2^(evAbs / 1000) x 1024 stays below 2^31
constexpr int kLtmBlendWords = 74;

// LIME word kinds: the type, and whether the light-level interpolation (L), the scene rows (S)
// and the face blend (F) touch it.
enum WordKind : unsigned { kInt = 0, kFloat = 1, kL = 2, kS = 4, kF = 8, kDouble = 16 };
// Both ends are inclusive. kInt is 0, so a range is integer when neither the kFloat nor the
// kDouble bit is present.
struct WordRange {
    int first, last;
    unsigned kind;
};
constexpr unsigned kLSF = kL | kS | kF;
// The indices follow the layout of LimeCfgParams, so a field added or moved there needs its range
// changed here. A range without a mix flag, such as 7 to 10, keeps the value of the picked row.
// Word 109 is absent because the double at 108 covers it.
constexpr WordRange kLimeWords[] = {
    {0, 4, kFloat | kLSF},      {5, 6, kInt | kS},          {7, 10, kInt},           {11, 16, kInt | kLSF},
    {17, 17, kInt},             {18, 18, kInt | kLSF},      {19, 24, kFloat | kLSF}, {25, 25, kInt | kLSF},
    {26, 26, kInt},             {27, 28, kFloat | kLSF},    {29, 33, kFloat | kL | kF}, {34, 34, kInt | kLSF},
    {35, 37, kFloat | kL | kF}, {38, 44, kFloat | kLSF},    {45, 45, kInt | kLSF},   {46, 46, kFloat | kS},
    {47, 48, kInt | kL | kF},   {49, 55, kInt | kLSF},      {56, 58, kFloat | kLSF}, {59, 60, kInt},
    {61, 61, kInt | kLSF},      {62, 62, kInt},             {63, 63, kFloat | kLSF}, {64, 64, kInt | kLSF},
    {65, 65, kInt},             {66, 66, kInt | kLSF},      {67, 68, kFloat | kLSF}, {69, 71, kInt | kLSF},
    {72, 74, kFloat | kLSF},    {75, 75, kInt | kLSF},      {76, 81, kInt | kL | kF}, {82, 89, kFloat | kLSF},
    {90, 91, kInt | kLSF},      {92, 92, kFloat | kLSF},    {93, 96, kInt | kLSF},   {97, 98, kFloat | kL | kF},
    {99, 99, kFloat | kLSF},    {100, 105, kInt},           {106, 107, kInt | kLSF}, {108, 108, kDouble | kLSF},
    {110, 110, kInt | kLSF},    {111, 111, kFloat | kLSF},  {112, 112, kInt | kLSF}, {113, 113, kFloat | kLSF},
    {114, 116, kInt | kLSF},    {117, 118, kFloat | kLSF},  {119, 119, kInt | kS},   {120, 123, kInt | kLSF},
    {124, 124, kInt | kS | kF},
};

// Catches a change of size only; two fields swapped within the row would still pass and be mixed
// with the wrong type.
static_assert(sizeof(LimeCfgParams) == kLimeWordNum * sizeof(CfgWord), "LIME row words");

CfgWord* Words(void* row)
{
    return static_cast<CfgWord*>(row);
}
const CfgWord* Words(const void* row)
{
    return static_cast<const CfgWord*>(row);
}

// value = a x (1 - g) + b x g in the word's type, integers truncated toward zero.
void MixWord(CfgWord* out, const CfgWord& a, const CfgWord& b, float g, bool isFloat)
{
    // Both inputs are read before the output is written, so out may be a itself. Integers pass
    // through float: 10 and 15 at g = 0.5 give 12.5, stored as 12, and magnitudes above 2^24 can
    // lose their low bits.
    if (isFloat) {
        out->f = a.f * (1.0f - g) + b.f * g;
    } else {
        out->i = static_cast<int32_t>(static_cast<float>(a.i) * (1.0f - g) + static_cast<float>(b.i) * g);
    }
}

void MixDouble(CfgWord* out, const CfgWord* a, const CfgWord* b, float g)
{
    double x;
    double y;
    // The double spans two consecutive words, so it is moved bytewise instead of through a cast
    // pointer.
    memcpy(&x, a, sizeof(x));
    memcpy(&y, b, sizeof(y));
    const double v = x * (1.0 - g) + y * g;
    memcpy(out, &v, sizeof(v));
}

// Mixes the words of every range carrying flag: out = a (1 - g) + b g.
void MixLime(LimeCfgParams* out, const LimeCfgParams& a, const LimeCfgParams& b, float g, unsigned flag)
{
    CfgWord* o = Words(out);
    const CfgWord* wa = Words(&a);
    const CfgWord* wb = Words(&b);
    for (const WordRange& r : kLimeWords) {
        // Words of the other ranges are not written, so out must already hold a complete row
        // before the call.
        if ((r.kind & flag) == 0) {
            continue;
        }
        if ((r.kind & kDouble) != 0) {
            MixDouble(o + r.first, wa + r.first, wb + r.first, g);
            continue;
        }
        for (int k = r.first; k <= r.last; ++k) {
            MixWord(o + k, wa[k], wb[k], g, (r.kind & kFloat) != 0);
        }
    }
}

// Scene rows hold offsets, not replacements: each kS word is added to the row already computed,
// and other words are ignored.
void AddScene(LimeCfgParams* out, const LimeCfgParams& scene)
{
    CfgWord* o = Words(out);
    const CfgWord* s = Words(&scene);
    for (const WordRange& r : kLimeWords) {
        if ((r.kind & kS) == 0) {
            continue;
        }
        if ((r.kind & kDouble) != 0) {
            double x;
            double y;
            memcpy(&x, o + r.first, sizeof(x));
            memcpy(&y, s + r.first, sizeof(y));
            x += y;
            memcpy(o + r.first, &x, sizeof(x));
            continue;
        }
        for (int k = r.first; k <= r.last; ++k) {
            if ((r.kind & kFloat) != 0) {
                o[k].f += s[k].f;
            } else {
                // Adding as unsigned makes an overflow wrap, where signed addition would be
                // undefined.
                o[k].i = static_cast<int32_t>(static_cast<uint32_t>(o[k].i) + static_cast<uint32_t>(s[k].i));
            }
        }
    }
}

bool LtmWordIsFloat(int k)
{
    return k == 69 || k == 72 || k == 73;
}

// Mixes the first kLtmBlendWords words, with 69, 72 and 73 as floats and the rest as truncated
// integers. out may be the same row as a.
void MixLtm(LtmCfgParams* out, const LtmCfgParams& a, const LtmCfgParams& b, float g)
{
    for (int k = 0; k < kLtmBlendWords; ++k) {
        MixWord(&out->v[k], a.v[k], b.v[k], g, LtmWordIsFloat(k));
    }
}

// Every GTM value is a float, so no type lookup is needed here.
void MixGtm(GtmCfgParams* out, const GtmCfgParams& a, const GtmCfgParams& b, float g)
{
    for (int k = 0; k < kGtmParamNum; ++k) {
        out->v[k] = a.v[k] * (1.0f - g) + b.v[k] * g;
    }
}

// drcSdExtra: i32 x4, f32 x8, i32 x4, f32.
bool ExtraWordIsFloat(int k)
{
    return (k >= 4 && k < 12) || k == 16;
}

// Slight-DRC words from binX on: 4..6 and 9..20 and 22 integer, 7, 8 and 21 float.
bool SlightWordIsFloat(int k)
{
    return k == 7 || k == 8 || k == 21;
}
// The words before binX take no part in any mix.
constexpr int kSlightFirstWord = 4;
constexpr int kSlightWords = sizeof(SlightDrcParams) / sizeof(CfgWord);

// Index of the first key at or above level among count keys, count when none.
int FirstKeyAtOrAbove(const int* keys, int count, int level)
{
    // The keys must be in ascending order. With keys 10, 50, 200, level 50 gives 1, level 60 gives
    // 2 and level 300 gives 3, the count, which callers must not use as an index.
    int i = 0;
    while (i < count && keys[i] < level) {
        ++i;
    }
    return i;
}

}  // namespace

// A null block is ignored. The overload follows the argument's type and stores its raw bits, so a
// word has to be read back with the type it was written with.
void StoreAidrcStatWord(uint8_t* block, int word, int32_t value)
{
    if (block != nullptr) {
        memcpy(block + static_cast<size_t>(word) * sizeof(value), &value, sizeof(value));
    }
}

void StoreAidrcStatWord(uint8_t* block, int word, float value)
{
    if (block != nullptr) {
        memcpy(block + static_cast<size_t>(word) * sizeof(value), &value, sizeof(value));
    }
}

// Produces one LIME, LTM and GTM row for the frame's light level, then adds the matching scene
// offsets to LIME. Levels at or below the first key use row 0 and levels above the last key use
// the last row, so nothing is extrapolated. An empty table fails with -995 and leaves the three
// rows untouched.
int HdrGetCfgParams(const DrcSdParams* block, LimeCfgParams* lime, LtmCfgParams* ltm, GtmCfgParams* gtm, int iso,
                    int shutter, int finalSdResult)
{
    // Capped at the array size, so a larger configured count cannot index past the level rows.
    const int levCnt = std::min(block->levelCount, kDrcLevelNum);
    if (levCnt < 1) {
        LOGE("[HDR+] parameters error! hdr Lev Cnt < 0!\n");
        LOGE("hdr_get_cfg_prams return error, %s \n", __FUNCTION__);
        return -995;
    }
    const int lightLevel = DrcLightLevel(iso, shutter);
    LOGI("[HDR+] iso = %d, shutter = %d, light_level = %d, finalSdResult=%d\n", iso, shutter, lightLevel,
         finalSdResult);
    const int i = FirstKeyAtOrAbove(block->levelLv, levCnt, lightLevel);
    // The row at the upper key is copied whole first, because words that the level mix skips must
    // still get a value, and they take it from this row.
    const int pick = i == levCnt ? levCnt - 1 : i;
    *lime = block->limeLevel[pick];
    *ltm = block->ltm[pick];
    *gtm = block->gtm[pick];
    // Here levelLv[i - 1] < lightLevel <= levelLv[i], so the divisor is positive and g lies above
    // 0 and up to 1. With keys 10 and 50, level 20 gives g = 0.25, and values 100 and 200 mix to
    // 125. A level equal to a key gives g = 1, the row at that key.
    if (i > 0 && i < levCnt) {
        const float g = static_cast<float>(lightLevel - block->levelLv[i - 1]) /
                        static_cast<float>(block->levelLv[i] - block->levelLv[i - 1]);
        MixLime(lime, block->limeLevel[i - 1], block->limeLevel[i], g, kL);
        MixLtm(ltm, block->ltm[i - 1], block->ltm[i], g);
        MixGtm(gtm, block->gtm[i - 1], block->gtm[i], g);
    }
    const int sceneCnt = std::min(block->sceneCount, kDrcSceneNum);
    // Runs after the level mix, so the offsets are added at full size. The loop does not stop at a
    // match: rows sharing the same scene id add up.
    for (int k = 0; k < sceneCnt; ++k) {
        if (block->sceneId[k] == finalSdResult) {
            AddScene(lime, block->limeScene[k]);
        }
    }
    const LimeCfgParams& l = *lime;
    auto d = [](float v) { return static_cast<double>(v); };
    LOGI("[HDR+] gf_eps_blur: %f, gf_eps_laplace:%f, gf_eps_weight: %f, global_max:%f, global_min: %f, "
         "hlr_luma_center:%f, hlr_weight_eps: %f, luma_center:%f, weight_eps:%f\n",
         d(l.gf_eps_blur), d(l.gf_eps_laplace), d(l.gf_eps_weight), d(l.global_max), d(l.global_min),
         d(l.hlr_luma_center), d(l.hlr_weight_eps), d(l.luma_center), d(l.weight_eps));
    LOGI("[HDR+] gf_pyd_r: %d, gf_pyd_r_gain:%d, gamma_corr: %d, night_scene:%d, gain_weight_center: %f, "
         "gain_weight_border:%f, gain_weight_face: %f\n",
         l.gf_pyd_r, l.gf_pyd_r_gain, l.gamma_corr, l.night_scene, d(l.gain_weight_center), d(l.gain_weight_border),
         d(l.gain_weight_face));
    LOGI("[HDR+] luma_edge_thr: %d, luma_boxf_r:%d, luma_plant_scale: %d, upsample_interception:%f, white_edge_low: "
         "%d, white_edge_high:%d\n",
         l.luma_edge_thr, l.luma_boxf_r, l.luma_plant_scale, d(l.upsample_interception), l.white_edge_low,
         l.white_edge_high);
    LOGI("[HDR+] face_luma_goal: %d, lime_gamma_face:%f, face_bpv_factor: %f, face_weight_eps:%f, face_gf_max_r: %d, "
         "face_minus_std_scale:%d, face_last_pyd_r:%d, face_last_pyd_eps:%f\n",
         l.face_luma_goal, d(l.lime_gamma_face), d(l.face_bpv_factor), d(l.face_weight_eps), l.face_gf_max_r,
         l.face_minus_std_scale, l.face_last_pyd_r, d(l.face_last_pyd_eps));
    LOGI("[HDR+] face_gain_weight: %d, face_erosion_r:%d, body_luma_gaol:%d, lime_gamma_body: %f, body_bvp_factor: "
         "%f, body_recover_scale: %d\n",
         l.face_gain_weight, l.face_erosion_r, l.body_luma_gaol, d(l.lime_gamma_body), d(l.body_bvp_factor),
         l.body_recover_scale);
    LOGI("[HDR+] sky_luma_goal: %d, sky_blue_goal:%d, lime_gamma_sky: %f, lime_gamma_blue:%f, sky_night_scale: %f\n",
         l.sky_luma_goal, l.sky_blue_goal, d(l.lime_gamma_sky), d(l.lime_gamma_blue), d(l.sky_night_scale));
    LOGI("[HDR+] gain_lut: %f %f %f %f %f\n", d(l.gain_lut[0]), d(l.gain_lut[1]), d(l.gain_lut[2]), d(l.gain_lut[3]),
         d(l.gain_lut[4]));
    LOGI("[HDR+] light_lev = %d\n", lightLevel);
    return 0;
}

// Same selection by light level as the tone rows, but an empty table is not an error: built-in
// defaults are written and 0 is returned. The defaults cover the words from binX on; the ones
// before it keep what out held.
int GetSlightDrcParams(const SlightDrcParams* rows, const int* keys, int count, int iso, int expoTime,
                       SlightDrcParams* out)
{
    LogPrint(LOG_PRIO_INFO, kLogTag, "[HDR+] enter %s \n", __FUNCTION__);
    if (count < 1 || rows == nullptr || keys == nullptr) {
        out->binX = 16;
        out->binY = 16;
        out->binZ = 8;
        out->s0 = 1.0f;
        out->s1 = 1.0f;
        std::fill(out->posDetailGain, out->posDetailGain + kSlightDrcDetailGains, 100);
        std::fill(out->negDetailGain, out->negDetailGain + kSlightDrcDetailGains, 100);
        out->dreRatio = 1.0f;
        out->reCalcPercent = 10;
        LogPrint(LOG_PRIO_INFO, kLogTag, "[HDR+] slight drc use default params\n");
        return 0;
    }
    const int lightLev = DrcLightLevel(iso, expoTime);
    const int i = FirstKeyAtOrAbove(keys, count, lightLev);
    *out = rows[i == count ? count - 1 : i];
    // Outside the key range the copied row stands as it is. Inside, the words from binX on are
    // overwritten by the mix, and the earlier words stay those of the upper row.
    if (i > 0 && i < count) {
        const float m = static_cast<float>(lightLev - keys[i - 1]) / static_cast<float>(keys[i] - keys[i - 1]);
        CfgWord* o = Words(out);
        const CfgWord* prev = Words(&rows[i - 1]);
        const CfgWord* next = Words(&rows[i]);
        for (int k = kSlightFirstWord; k < kSlightWords; ++k) {
            MixWord(o + k, prev[k], next[k], m, SlightWordIsFloat(k));
        }
    }
    LogPrint(LOG_PRIO_INFO, kLogTag, "Slight param: binX = %d, binY = %d, binZ = %d\n", out->binX, out->binY,
             out->binZ);
    LogPrint(LOG_PRIO_INFO, kLogTag, "Slight param: s0 = %f, s1 = %f\n", static_cast<double>(out->s0),
             static_cast<double>(out->s1));
    return 0;
}

// Maps the largest face's share of the frame, in parts per 10000, to a weight from 0 to 1. A 400 x
// 500 face in a 4000 x 3000 frame has a ratio of about 167; with bounds 100 and 300 the weight is
// about 0.33.
float DrcFaceWeight(const FaceInfoT* faces, int faceNum, int width, int height, const float faceRatio[2],
                    float* ratioOut)
{
    int64_t maxArea = 0;
    for (int k = 0; faces != nullptr && k < faceNum; ++k) {
        const FaceRectT& r = faces[k].faceRect;
        // Coordinates are widened before subtracting so that the area cannot overflow. A rectangle
        // reversed along one axis has a negative area and loses to the starting 0.
        const int64_t area = (static_cast<int64_t>(r.right) - r.left) * (static_cast<int64_t>(r.bottom) - r.top);
        maxArea = std::max(maxArea, area);
    }
    const int64_t pixels = static_cast<int64_t>(width) * height;
    const float ratio = pixels > 0 ? static_cast<float>(maxArea) * 10000.0f / static_cast<float>(pixels) : 0.0f;
    if (ratioOut != nullptr) {
        *ratioOut = ratio;
    }
    // These two tests also protect the division below: it is reached only when the ratio lies
    // strictly between the bounds, so equal or reversed bounds never get there.
    if (ratio <= faceRatio[0]) {
        return 0.0f;
    }
    if (ratio >= faceRatio[1]) {
        return 1.0f;
    }
    return (ratio - faceRatio[0]) / (faceRatio[1] - faceRatio[0]);
}

namespace {

// Computes block 1's rows for the same light level and scene, then mixes them into the general
// rows already in pHdr: weight 0 favours the general block, 1 the face block. An empty face table
// makes this fail, and the error goes up to InitRhdrParam.
int FaceBlendToneRows(DrcFrameParam* pHdr, const TAG_DRC_PARAM* tag, float weight)
{
    const DrcSdParams& faceBlock = tag->xmlCfgParams.drcCfgParams.sd[1];
    LimeCfgParams lime;
    LtmCfgParams ltm;
    GtmCfgParams gtm;
    if (memset_s(&lime, sizeof(lime), 0, sizeof(lime)) != EOK || memset_s(&ltm, sizeof(ltm), 0, sizeof(ltm)) != EOK ||
        memset_s(&gtm, sizeof(gtm), 0, sizeof(gtm)) != EOK) {
        LOGE("memset_s return error, %s \n", "GetDrcParams");
        return -989;
    }
    int ret = HdrGetCfgParams(&faceBlock, &lime, &ltm, &gtm, pHdr->iso, pHdr->expoTime, pHdr->finalSdResult);
    if (ret != 0) {
        LOGE("HdrGetCfgParams return error, %s \n", "GetDrcParams");
        return ret;
    }
    // The general row is both input and output. LIME words without kF keep the general block's
    // values whatever the weight.
    MixLime(&pHdr->lime, pHdr->lime, lime, weight, kF);
    MixLtm(&pHdr->ltm, pHdr->ltm, ltm, weight);
    MixGtm(&pHdr->gtm, pHdr->gtm, gtm, weight);
    // Copied into CfgWord form so that MixWord can treat each word as integer or float. These
    // words have no light-level rows, so only the face weight acts on them.
    CfgWord extra[kDrcSdExtraWords];
    if (memcpy_s(extra, sizeof(extra), faceBlock.drcSdExtra, sizeof(faceBlock.drcSdExtra)) != EOK) {
        LOGE("memcpy_s return error, %s \n", "GetDrcParams");
        return -989;
    }
    for (int k = 0; k < kDrcSdExtraWords; ++k) {
        MixWord(&pHdr->drcSdExtra[k], pHdr->drcSdExtra[k], extra[k], weight, ExtraWordIsFloat(k));
    }
    return 0;
}

// The tone rows of block 0, face-blended when the switch and the faces ask for it.
int CalcHdrCfgParams(DrcFrameParam* pHdr, const TAG_DRC_PARAM* tag, float faceWeight)
{
    const DrcSdParams& general = tag->xmlCfgParams.drcCfgParams.sd[0];
    int ret = HdrGetCfgParams(&general, &pHdr->lime, &pHdr->ltm, &pHdr->gtm, pHdr->iso, pHdr->expoTime,
                              pHdr->finalSdResult);
    if (ret != 0) {
        LOGE("HdrGetCfgParams return error, %s \n", "CalcHdrCfgParams");
        return ret;
    }
    // Has to come before the face blend, which mixes the face block's words into this copy.
    if (memcpy_s(pHdr->drcSdExtra, sizeof(pHdr->drcSdExtra), general.drcSdExtra, sizeof(general.drcSdExtra)) != EOK) {
        LOGE("memcpy_s return error, %s \n", "CalcHdrCfgParams");
        return -989;
    }
    // optSwitch[0] and faceNum must already be set by the caller. With the switch off or no face,
    // the general rows are final and block 1 is not read for tone.
    if (pHdr->optSwitch[0] == 0 || pHdr->faceNum < 1) {
        return 0;
    }
    ret = FaceBlendToneRows(pHdr, tag, faceWeight);
    if (ret != 0) {
        LOGE("GetDrcParams return error, %s \n", "GetDrcParams");
    }
    return ret;
}

// Unlike the tone rows, this mix does not test the switch: the face weight alone decides. Without
// faces the weight is normally 0 and the general values come through. An empty table on one side
// contributes its defaults, so binX 12 against the default 16 at weight 0.5 gives 14.
int SetSlightDrcParams(DrcFrameParam* pHdr, const TAG_DRC_PARAM* tag, float faceWeight)
{
    SlightDrcParams general = {};
    SlightDrcParams face = {};
    const DrcSdParams* blocks[2] = {&tag->xmlCfgParams.drcCfgParams.sd[0], &tag->xmlCfgParams.drcCfgParams.sd[1]};
    SlightDrcParams* outs[2] = {&general, &face};
    for (int b = 0; b < 2; ++b) {
        const int ret = GetSlightDrcParams(blocks[b]->slightDrc, blocks[b]->slightDrcLv,
                                           std::min(blocks[b]->slightDrcCount, kDrcLevelNum), pHdr->iso,
                                           pHdr->expoTime, outs[b]);
        if (ret != 0) {
            LOGE("GetSlightDrcParams return error, %s \n", "SetSlightDrcParams");
            return ret;
        }
    }
    CfgWord* o = Words(&pHdr->slightDrc);
    const CfgWord* g = Words(&general);
    const CfgWord* f = Words(&face);
    // Starts at binX, so the earlier words of pHdr->slightDrc keep what they held before the call.
    for (int k = kSlightFirstWord; k < kSlightWords; ++k) {
        MixWord(o + k, g[k], f[k], faceWeight, SlightWordIsFloat(k));
    }
    return 0;
}

}  // namespace

// The caller must supply non-null pHdr and tag, with the mask planes, the quarter-size geometry
// and the face buffer already set in pHdr. A failed copy or clear returns -989, and errors from
// the row selection pass through. Fields stored before a failure remain set.
int InitRhdrParam(DrcFrameParam* pHdr, int width, int height, int stride, TAG_DRC_PARAM* tag)
{
    (void)stride;
    LOGI("[HDR+] enter %s \n", __FUNCTION__);
    const StRawInfo& raw = tag->rawInfo;
    pHdr->iso = raw.isoSpeed;
    pHdr->expoTime = raw.expoTime;
    pHdr->yuvBitWidth = raw.bitWidth;
    pHdr->rawValue = raw.expoTimeByte;
    for (int c = 0; c < 3; ++c) {
        pHdr->awbGain[c] = static_cast<int32_t>(raw.awbGain[c]);
    }
    if (memcpy_s(pHdr->ccm, sizeof(pHdr->ccm), raw.ccm, sizeof(raw.ccm)) != EOK) {
        LOGE("memcpy_s return error, %s \n", __FUNCTION__);
        return -989;
    }
    // Points into the tag's statistics at aidrcStatWord0, and the word indices used with
    // StoreAidrcStatWord count from there. Like gammaDef below, it is valid only while the tag
    // lives.
    pHdr->aidrcStatInfo = reinterpret_cast<uint8_t*>(&tag->kovraStatInfo) + offsetof(KovraStatInfoT, aidrcStatWord0);
    pHdr->auxPlane = tag->auxPlane;
    pHdr->ctxBuffer = tag->ctxBuffer;
    pHdr->gammaDef = &tag->gammaDefParam;
    pHdr->finalSdResult = tag->finalSdResult;
    pHdr->wideMode = tag->wideMode;
    // One byte per sample of the quarter-size planes. The null tests stand first in the condition,
    // so the clears are not reached with a missing plane.
    const size_t maskBytes = static_cast<size_t>(pHdr->quarterStride) * static_cast<size_t>(pHdr->quarterHeight);
    if (pHdr->maskPlaneD16 == nullptr || pHdr->maskPlaneD16B == nullptr ||
        memset_s(pHdr->maskPlaneD16, maskBytes, 0, maskBytes) != EOK ||
        memset_s(pHdr->maskPlaneD16B, maskBytes, 0, maskBytes) != EOK) {
        LOGE("memset_s error");
        return -989;
    }
    // Limited to 0 through kMaxFaceNum before it sizes the copy. faceInfo needs room for that many
    // records, since the destination size passed below is the copy size itself.
    pHdr->faceNum = std::min(std::max(tag->faceNum, 0), kMaxFaceNum);
    if (pHdr->faceNum >= 1) {
        const size_t bytes = static_cast<size_t>(pHdr->faceNum) * kFaceRecordBytes;
        const int r = pHdr->faceInfo == nullptr ? SECUREC_EINVAL : memcpy_s(pHdr->faceInfo, bytes, tag->faceInfo, bytes);
        if (r != EOK) {
            LOGE("memcpy_s return error,r = %d, %s \n", r, __FUNCTION__);
            return -989;
        }
    }
    const DrcSdParams& general = tag->xmlCfgParams.drcCfgParams.sd[0];
    // Held in 64 bits so that negating the lowest 32-bit value cannot overflow.
    const int64_t evOffset = tag->xmlCfgParams.drcBlendCfgParams.evOffset;
    pHdr->evAbs = static_cast<int32_t>(std::min<int64_t>(evOffset < 0 ? -evOffset : evOffset, kMaxEvAbs));
    // The gain has 10 fractional bits and evAbs counts thousandths of a stop: 0 gives 1024, or
    // 1.0, and 1000 gives 2048.
    pHdr->evGain = static_cast<int32_t>(std::pow(2.0, pHdr->evAbs / 1000.0) * 1024.0);
    // Block entries 3 to 7 become switches 0 to 4. This must precede CalcHdrCfgParams, which reads
    // switch 0.
    for (int k = 0; k < 5; ++k) {
        pHdr->optSwitch[k] = general.opt_switch[3 + k];
    }
    pHdr->use_soft_ccm = general.use_soft_ccm;
    pHdr->use_de_shoot = general.use_de_shoot;
    pHdr->use_overExpoProt = general.use_overExpoProt;

    float faceRatio = 0.0f;
    const float faceWeight = DrcFaceWeight(pHdr->faceInfo, pHdr->faceNum, width, height, general.face_ratio,
                                           &faceRatio);
    if (pHdr->optSwitch[0] != 0 && pHdr->faceNum >= 1) {
        LOGI("[HDR+] faceRatio = %f, faceWeight = %f \n", static_cast<double>(faceRatio / 10000.0f),
             static_cast<double>(faceWeight));
    }
    int ret = CalcHdrCfgParams(pHdr, tag, faceWeight);
    if (ret != 0) {
        LOGE("CalcHdrParams return error, %s \n", __FUNCTION__);
        return ret;
    }
    // Taken from the general block alone, so faces do not influence it.
    if (memcpy_s(&pHdr->gainLimit, sizeof(pHdr->gainLimit), &general.gain_limit, sizeof(general.gain_limit)) != EOK) {
        LOGE("memcpy_s return error, %s \n", __FUNCTION__);
        return -989;
    }
    ret = SetSlightDrcParams(pHdr, tag, faceWeight);
    if (ret != 0) {
        LOGE("GetSlightDrcParams return error, %s \n", __FUNCTION__);
        return ret;
    }
    tag->dreRatio = pHdr->slightDrc.dreRatio;
    tag->reCalcPercent = pHdr->slightDrc.reCalcPercent;
    // Read after the face blend, so the tag receives the mixed GTM values and not those of the
    // general block.
    tag->toneOut[0] = pHdr->gtm.v[49];
    tag->toneOut[1] = pHdr->gtm.v[53];
    // The digital gain at the fused image's scale.
    const int shift = tag->bitWidthFull - tag->bitWidthDark;
    // Missing fusion parameters count as a gain of 0. With bit widths 14 and 10 the shift is 4 and
    // a gain of 1024 becomes 16384; a negative shift divides instead. The result is limited to 32
    // bits before it is stored.
    const int64_t gain = pHdr->dgainFusionProcessParams != nullptr ? pHdr->dgainFusionProcessParams->dgain : 0;
    const int64_t shifted = shift >= 0 ? (shift < 31 ? gain * (int64_t{1} << shift) : 0) : (shift > -31 ? gain >> -shift : 0);
    pHdr->dgain = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(shifted, INT32_MIN), INT32_MAX));
    tag->dgain = pHdr->dgain;
    // These statistics come last because they record final values: the limited face count and
    // gtmMinScale after all mixes.
    StoreAidrcStatWord(pHdr->aidrcStatInfo, kAidrcStatCtxWord, tag->ctxWordA);
    StoreAidrcStatWord(pHdr->aidrcStatInfo, kAidrcStatFaceNum, pHdr->faceNum);
    StoreAidrcStatWord(pHdr->aidrcStatInfo, kAidrcStatGtmMinScale, pHdr->lime.gtmMinScale);
    pHdr->isUseAIDRC = tag->aidrcConfig != nullptr ? tag->aidrcConfig->isUseAIDRC : 0;
    return 0;
}

namespace {

void SetOperationFlags(DrcFrameParam* pHdr, const TAG_DRC_PARAM* tag)
{
    // iso 100 with exposure time 2500 gives level 4, which counts as dark, while 2000 gives 5,
    // which does not. An exposure time of 0 gives level 0 and so also counts as dark.
    const int lightLevel = DrcLightLevel(tag->rawInfo.isoSpeed, tag->rawInfo.expoTime);
    // Flags are only ever set.
    if (lightLevel < kDarkLightLevel) {
        pHdr->isDarkScene = 1;
    }
    if (tag->rawInfo.isoSpeed < kLowIso) {
        pHdr->isLowIso = 1;
    }
    // More than nine faces leave hasFace as it was, just as no face does.
    if (pHdr->faceNum >= 1 && pHdr->faceNum <= kMaxFacesForFlag) {
        pHdr->hasFace = 1;
    }
    pHdr->ctxValue = tag->ctxWordB;
    pHdr->ctxFlag = tag->ctxByteB;
    // The same source entry that InitRhdrParam uses, so running both leaves the same switch value.
    pHdr->optSwitch[0] = tag->xmlCfgParams.drcCfgParams.sd[0].opt_switch[3];
}

}  // namespace

// Needs pHdr->faceNum from InitRhdrParam. The flags are not cleared here, so a pHdr reused for
// another frame must have them reset first.
void InitOperation(DrcMem* /*drcMem*/, DrcFrameParam* pHdr, int /*width*/, int /*height*/, int /*stride*/,
                   TAG_DRC_PARAM* tag)
{
    LOGI("[HDR+] enter %s \n", __FUNCTION__);
    SetOperationFlags(pHdr, tag);
}

// Sets the same flags as InitOperation, without the log line, and has no failure path.
int InitOperationCopy(DrcMem* /*drcMem*/, DrcFrameParam* pHdr, TAG_DRC_PARAM* tag)
{
    SetOperationFlags(pHdr, tag);
    return 0;
}

// Linear interpolation between two knots, held at the end values outside them; x0 may be larger
// than x1. For x = 25 between 0 and 100 with values 10 and 50, it computes 50 + 75 x (-40) / 100 =
// 20.
int InterpolateClampInt(int x, int x0, int x1, int y0, int y1)
{
    // Coinciding knots would divide by zero, so the first value is returned.
    if (x0 == x1) {
        return y0;
    }
    const int64_t lo = std::min(x0, x1);
    const int64_t hi = std::max(x0, x1);
    const int64_t xc = std::min(std::max<int64_t>(x, lo), hi);
    // The division truncates toward zero, so an inexact result leans toward y1: x = 1 between 0
    // and 3 with values 0 and 10 gives 10 - 6 = 4, not 3. The 64-bit operands keep the differences
    // from overflowing.
    return static_cast<int>(y1 + (static_cast<int64_t>(x1) - xc) * (static_cast<int64_t>(y0) - y1) /
                                     (static_cast<int64_t>(x1) - x0));
}
