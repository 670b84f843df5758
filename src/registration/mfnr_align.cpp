/*
 * Registers the frames of a multi-frame request to one reference frame on half-size grey images
 * and records per frame whether it may be fused. KovraMfnrInit comes first: the image mode
 * allocates and clears regValid, then the reference mode picks limits by ISO, builds the tracker
 * and sets regValid. ProcessYuvAlign then runs once per frame in index order, each other frame
 * being tracked against the grey reference. Its results gather in the regInfo block of the
 * statistics, where frame f owns matrix slot f - 1. The last frame also chains the second E-short
 * frame through the first and releases the working buffers.
 */
#include "registration/mfnr_align.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <string>

#include "common/device_root.h"
#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/pic.h"
#include "common/securec.h"
#include "registration/align_params.h"
#include "registration/klt_homography.h"
#include "registration/klt_select_ahead.h"
#include "registration/klt_track.h"

namespace {

constexpr float kNoiseProfileGain = 0.07476806640625f;
constexpr int kNoiseLutBits = 10;
constexpr int kNoiseTableFirst = 16;  // entries below stay 0
constexpr int kBrightSceneRatio = 3000;  // ISO / exposure time above it: no brightness curve
// Counted in grey-image pixels, so a 500 x 500 rectangle is exactly at the bound and does not
// exceed it.
constexpr int64_t kBackgroundPriorityArea = 250000;
constexpr int kRegistrationWarning = 1003;
constexpr int kTraceValuesPerPoint = 6;  // one MatchPoint
constexpr const char* kInitTag = "KovraMfnrInit";
constexpr const char* kTraceTag = "KovraMfnrSoftISPParamInit2";

const HMatrix kIdentity = {{1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f}};

static_assert(sizeof(BrightnessNormalizeParams::paramsCFG) == sizeof(BrightnessNormalizeCfg),
              "the brightness pair is copied whole from the tuning");

// Rounds up to a multiple of 64: a half width of 1000 gives 1063 & ~63 = 1024. The grey images and
// the trace set both take their stride from here, so the two agree.
int HalfStride(int halfWidth)
{
    return (halfWidth + 63) & ~63;
}

// Guards the per-frame arrays of regInfo and of the frame order, which are indexed directly with
// the frame number.
bool ValidFrameIndex(int i)
{
    return i >= 0 && i < kMfnrMaxFrames;
}

// StMfnrRegInfo is packed and lies at an odd offset of the statistics: its matrices are reached
// through byte addresses, never through HMatrix pointers.
unsigned char* MatrixBytes(StMfnrRegInfo* regInfo, size_t offset)
{
    return reinterpret_cast<unsigned char*>(regInfo) + offset;
}

// Callers pass frame - 1, so frame 0 has no slot. The cast to an unsigned type makes a negative
// slot meaningless; the caller has to rule it out first.
size_t SlotOffset(int slot)
{
    return offsetof(StMfnrRegInfo, hMatrix) + static_cast<size_t>(slot) * sizeof(HMatrix);
}

HMatrix ReadMatrix(StMfnrRegInfo* regInfo, size_t offset)
{
    HMatrix h = kIdentity;
    if (memcpy_s(&h, sizeof(h), MatrixBytes(regInfo, offset), sizeof(HMatrix)) != EOK) {
        LOGE("memcpy_s error!");
    }
    return h;
}

// The destination size given to memcpy_s is exactly one matrix, so a write cannot spill into the
// next slot. The bytes may be unaligned, hence the copy instead of an assignment.
int WriteMatrix(StMfnrRegInfo* regInfo, size_t offset, const HMatrix* h)
{
    if (memcpy_s(MatrixBytes(regInfo, offset), sizeof(HMatrix), h, sizeof(HMatrix)) != EOK) {
        LOGE("memcpy_s error!");
        return -989;
    }
    return 0;
}

void LogRows(const HMatrix* h)
{
    for (int r = 0; r < 3; ++r) {
        LOGI("%f\t%f\t%f\n", static_cast<double>(h->h[3 * r]), static_cast<double>(h->h[3 * r + 1]),
             static_cast<double>(h->h[3 * r + 2]));
    }
}

// The limit itself still passes. The finite test turns away NaN and infinity whatever the limit
// is.
bool WithinLimit(float value, float limit)
{
    return std::isfinite(value) && std::fabs(value) <= limit;
}

// ---- mode 0 ----

int ImgMemoryMalloc2(StMfnrParam* mfnr, int width, int height)
{
    // Odd sizes lose their last column or row: 4001 x 3001 becomes 2000 x 1500, with a stride of
    // 2048.
    const int hw = width >> 1;
    const int hh = height >> 1;
    const int stride = HalfStride(hw);
    // Images of an earlier set-up go first, because InitPicU8 and InitPicU16 below fill the same
    // Pic structures again.
    ImgMemoryFree(mfnr);
    Pic* const greys[] = {&mfnr->greyRef, &mfnr->greyMatch, &mfnr->greyEShort1, &mfnr->greyEShort2};
    int ret = 0;
    for (int k = 0; k < 4 && ret == 0; ++k) {
        ret = InitPicU8(greys[k], hw, hh, stride, 1);
        if (ret != 0) {
            if (k < 2) {
                LOGE("%s(),%dline, MALLOC error!", __FUNCTION__, __LINE__);
            } else {
                LOGE("%s(),%dline, iMALLOC error!", __FUNCTION__, __LINE__);
            }
        }
    }
    if (ret == 0) {
        ret = InitPicU16(&mfnr->workU16, hw, hh, stride, 4);
        if (ret != 0) {
            LOGE("InitPicU16 MALLOC error!");
        }
    }
    // All or nothing: the loop stops at the first failure and whatever was already allocated is
    // released, so the caller never has to clean up a partial set.
    if (ret != 0) {
        ImgMemoryFree(mfnr);
    }
    return ret;
}

// ---- mode 1 ----

// What the reference frame's set-up allocates: the tracker, the brightness table, the trace
// buffer. Also the valid word.
void ReleaseReferenceSetUp(StSoftIspParam* isp)
{
    // The tracker is uninitialised before its own memory is freed. It also holds a borrowed
    // pointer to the trace points, so the two must go together. Each pointer is set to null, which
    // lets InitReferenceFrame call this both at its start and on failure.
    StMfnrParam* mfnr = &isp->alignArea.mfnr;
    if (mfnr->kltHandle != nullptr) {
        KltHomographyUninit(mfnr->kltHandle);
        FreeWithTag(mfnr->kltHandle, kInitTag);
        mfnr->kltHandle = nullptr;
    }
    FreeWithTag(mfnr->brightnessNormalize.lut, kInitTag);
    mfnr->brightnessNormalize.lut = nullptr;
    FreeWithTag(isp->dreInput.tracePointSet.points, kInitTag);
    isp->dreInput.tracePointSet.points = nullptr;
    mfnr->regValid = 0;
}

// Converts to fixed point with 10 fraction bits: 0.5 gives 512, and 64.0 would give 65536 and is
// held at 65535.
uint16_t NoiseEntry(float value)
{
    const float scaled = value * 1024.0f;
    // Written as a negated comparison so that NaN also ends up as 0; converting NaN or a negative
    // value to an unsigned integer is undefined.
    if (!(scaled > 0.0f)) {
        return 0;
    }
    return scaled >= 65535.0f ? 65535 : static_cast<uint16_t>(scaled);
}

// Limits, ghost and append parameters and the noise table at the reference frame's ISO and
// exposure time. The noise profile's gain is set on a copy: the tuning stays as loaded.
void SelectRequestParams(StMfnrParam* mfnr, const MfnrCfgParams* cfg, const KovraRunInfoT* runInfo)
{
    // Both values come from InitReferenceFrame, which has to store them before this call. The
    // tables therefore follow the reference set-up and not the ISO of later frames.
    const int iso = mfnr->refIso;
    const int expoTime = mfnr->refExpoTime;
    NoiseProfile noise = cfg->noiseProfile;
    noise.gain = kNoiseProfileGain;
    float table[kNoiseLutSize];
    CalcNoiseLut(iso, expoTime, &noise, kNoiseLutBits, table);
    float factor = 0.0f;
    float darkLevel = 0.0f;
    float c = 0.0f;
    GetGhostParamsByIso(iso, &factor, &darkLevel, &c, &cfg->ghostParams);
    GetExceptionLimitsByIso(iso, &cfg->exceptionHandler, mfnr);
    StoreGhostAppendParams(factor, darkLevel, c, &mfnr->ghostAppendParams);
    LOGI("iso = %d, shutter = %d \n", iso, expoTime);
    SelectMfnrAppendParams(&cfg->appendParams, iso, expoTime, runInfo->ev[0], runInfo->ev[1],
                           &mfnr->ghostAppendParams, &mfnr->longFusionParams);
    // The same index runs through both arrays, so kMfnrNoiseTableSize must not exceed
    // kNoiseLutSize.
    for (int i = kNoiseTableFirst; i < kMfnrNoiseTableSize; ++i) {
        mfnr->noiseTable[i] = NoiseEntry(table[i]);
    }
}

// On failure the handle stays in mfnr->kltHandle; InitReferenceFrame sees the status and releases
// it through ReleaseReferenceSetUp. A caller that skipped that step would leak it.
int CreateTracker(StMfnrParam* mfnr, const MfnrCfgParams* cfg, int width, int height)
{
    mfnr->kltHandle = static_cast<KltHomographyHandle*>(MallocWithTag(sizeof(KltHomographyHandle), kInitTag));
    if (mfnr->kltHandle == nullptr) {
        LOGE("Error: Malloc failed in %s\n", kInitTag);
        return -1000;
    }
    if (memset_s(mfnr->kltHandle, sizeof(KltHomographyHandle), 0, sizeof(KltHomographyHandle)) != EOK) {
        LOGE("memset_s error!");
        return -989;
    }
    const int ret = KltHomographyInit(mfnr->kltHandle, &cfg->tc, &cfg->sizeParams, &cfg->ransac, width, height);
    // Only negative values are errors; a positive status of the tracker's set-up is turned into 0.
    if (ret < 0) {
        LOGE("ERROR: %s failed in %s line %d,error code:%d !\n", "klt_homography_init", "KovraMfnrInit", __LINE__, ret);
        return ret;
    }
    return 0;
}

// Needs the handle made by CreateTracker, since the handle and its tc are read without a null
// test. It also needs bitWidth already checked and stored, because the shifts below depend on it.
int KovraMfnrSoftISPParamInit2(StSoftIspParam* isp, int width, int height, int refEv)
{
    StMfnrParam* mfnr = &isp->alignArea.mfnr;
    KltHomographyHandle* handle = mfnr->kltHandle;
    handle->minPointNum = mfnr->threshNumFeature;
    const KLTTrackingContext* tc = handle->tc;
    // The first factor is widened so that the whole product is computed in 64 bits. A 16 x 12 grid
    // with 2 features per block gives 384 points and 384 * 6 * 4 = 9216 bytes.
    const int64_t points = static_cast<int64_t>(tc->divnum_x) * tc->divnum_y * tc->fnum_block;
    const int64_t bytes = points * kTraceValuesPerPoint * static_cast<int64_t>(sizeof(float));
    StTracePointSet& trace = isp->dreInput.tracePointSet;
    trace.traceValid = 0;
    // MallocWithTag is given an int, so a size above INT_MAX is turned into a count of 0. A count
    // of 0 skips the allocation and ends as -1000 just like a failed one.
    trace.pointCount = points > 0 && bytes <= INT_MAX ? static_cast<int32_t>(points) : 0;
    trace.valuesPerPoint = kTraceValuesPerPoint;
    trace.halfWidth = width / 2;
    trace.halfHeight = height / 2;
    trace.halfStride = HalfStride(width / 2);
    trace.points = trace.pointCount > 0 ? static_cast<float*>(MallocWithTag(static_cast<int>(bytes), kTraceTag))
                                        : nullptr;
    if (trace.points == nullptr) {
        LOGE("Error: Malloc failed in %s\n", __FUNCTION__);
        return -1000;
    }
    if (memset_s(trace.points, static_cast<size_t>(bytes), 0, static_cast<size_t>(bytes)) != EOK) {
        LOGE("memset_s error!");
    }
    // The tracker only borrows the buffer and the set. The set lies inside isp, so isp must stay
    // at the same address for as long as the tracker lives.
    handle->tracePoints = trace.points;
    handle->traceSet = &trace;

    // Maximum, black level and reference gain hold whatever run is: the front end's conversion
    // reads them in both modes. Only run = 1 makes the table.
    BrightnessNormalizeParams& bn = mfnr->brightnessNormalize;
    const int bits = mfnr->bitWidth;
    // The tuning gives the black level on a 10-bit scale and it is moved to the sensor's bit
    // width: 64 becomes 256 at 12 bits and 16 at 8 bits.
    const int black = bits >= 10 ? LeftShiftSigned(mfnr->blackLevel10, bits - 10)
                                 : RightShiftFloor(mfnr->blackLevel10, 10 - bits);
    // 10 bits give 1023. The shift is defined because InitReferenceFrame has already limited bits
    // to 1..16.
    bn.maxValue = (1 << bits) - 1;
    bn.blackLevel = black & 0xFFFF;
    // refEv counts thousandths of a stop: 1000 gives a gain of 0.5, -1000 gives 2.0 and 0 gives
    // 1.0.
    bn.refGain = std::pow(2.0f, static_cast<float>(refEv) * -0.001f);
    const int ret = InitBrightnessNormalize(&bn, bits, black, refEv);
    if (ret != 0) {
        LOGE("InitBrightnessNormalize return error,ret:%d\n", ret);
    }
    return ret;
}


bool ValidBitWidth(int bits)
{
    return bits >= 1 && bits <= 16;
}

// Builds the set-up in dependent steps: bit width, ISO and exposure time are stored first, then
// the limits are chosen from them, then the tracker is created, and the trace set is attached to
// it last.
int InitReferenceFrame(StSoftIspParam* isp, const KovraRunInfoT* runInfo)
{
    StMfnrParam* mfnr = &isp->alignArea.mfnr;
    // Runs before the bit width test, so even a rejected request leaves regValid at 0 and no
    // tracker from the request before.
    ReleaseReferenceSetUp(isp);
    const StRawInfo& raw = isp->rawInfo;
    if (!ValidBitWidth(raw.bitWidth)) {
        LOGE("invalid bit width %d", raw.bitWidth);
        return -995;
    }
    const MfnrCfgParams* cfg = &isp->xmlCfgParams.mfnrCfgParams;
    StMfnrRegInfo* regInfo = &isp->kovraStatInfo.regInfo;
    mfnr->regInfo = regInfo;
    // FinishAlign passes this counter to the output, so a request in which nothing raises it
    // reports 1.
    regInfo->mergedFrames = 1;
    regInfo->processedFrames = 0;
    mfnr->bitWidth = raw.bitWidth;
    mfnr->refIso = raw.isoSpeed;
    mfnr->refExpoTime = raw.expoTime;
    mfnr->frameCount14 = std::min(runInfo->frameNum, kMfnrMaxFrames);
    MfnrLongFusionParams& longFusion = mfnr->longFusionParams;
    longFusion.wellExpoLong = cfg->well_expo_long;
    longFusion.wellExpoShort = cfg->well_expo_short;
    longFusion.onlyLongDebug = cfg->onlyLongDebug;
    longFusion.gainOne[0] = 1.0f;
    longFusion.gainOne[1] = 1.0f;

    // CfgParamsCopy, then the bright-scene switch-off on the copy: the next request starts from
    // the tuning again.
    BrightnessNormalizeParams& bn = mfnr->brightnessNormalize;
    int ret = 0;
    if (memcpy_s(&bn.paramsCFG, sizeof(bn.paramsCFG), &cfg->brightnessNormalizeCfg,
                 sizeof(cfg->brightnessNormalizeCfg)) != EOK) {
        LOGE("memcpy_s error!");
        ret = -989;
    }
    // The exposure test also keeps the division from dividing by zero. The quotient is an integer:
    // ISO 6400 at exposure time 2 gives 3200 and switches the curve off, while ISO 3000 at 1 gives
    // exactly 3000 and leaves it on.
    if (ret == 0 && mfnr->refExpoTime >= 1 && runInfo->modeValue == 0.0f &&
        mfnr->refIso / mfnr->refExpoTime > kBrightSceneRatio) {
        bn.paramsCFG.run = 0;
        LOGI("brightness normalize off for this request: iso %d, expoTime %d\n", mfnr->refIso, mfnr->refExpoTime);
    }
    if (ret == 0) {
        SelectRequestParams(mfnr, cfg, runInfo);
        ret = CreateTracker(mfnr, cfg, isp->geometry.inWidth, isp->geometry.inHeight);
    }
    if (ret == 0) {
        const int ref = isp->frameOrder.indexRefFrm;
        // A reference index outside the ev list falls back to 0, which gives a reference gain of
        // 1.0.
        const int refEv = ref >= 0 && ref < kEvNum ? runInfo->ev[ref] : 0;
        ret = KovraMfnrSoftISPParamInit2(isp, isp->geometry.inWidth, isp->geometry.inHeight, refEv);
    }
    if (ret != 0) {
        ReleaseReferenceSetUp(isp);
        return ret;
    }
    // Set last, so a value of 1 means that limits, tracker, trace set and brightness parameters
    // are all in place.
    mfnr->regValid = 1;
    return 0;
}

// ---- per frame ----

// The E-short pair of the request: the last two entries of the E-short list, when both are
// frames of the request other than the reference frame.
void SelectEShortPair(StMfnrParam* mfnr, const FrameOrderT& order, int frameNum)
{
    // With the list {1, 3}, reference frame 2 and at least 4 frames, the pair is 1 and 3 and
    // eShortAroundRef becomes 1. A list with fewer than two entries, or a count above its
    // capacity, leaves runEShort at 0.
    const int n = order.numEShortFrm;
    const int ref = order.indexRefFrm;
    mfnr->runEShort = 0;
    mfnr->eShortIdx1 = 0;
    mfnr->eShortIdx2 = 0;
    if (n > 1 && n <= kFrameOrderListSize) {
        const int e1 = order.eShortFrmIdx[n - 2];
        const int e2 = order.eShortFrmIdx[n - 1];
        const int frames = std::min(frameNum, kMfnrMaxFrames);
        // The order e1 < e2 matters: the first frame's grey image must have been copied, and its
        // registration finished, before the second can be chained to it. The reference frame is
        // excluded because it is not written to greyMatch, the source of the copies.
        if (e1 >= 0 && e1 < e2 && e2 < frames && e1 != ref && e2 != ref) {
            mfnr->runEShort = 1;
            mfnr->eShortIdx1 = e1;
            mfnr->eShortIdx2 = e2;
            LOGI("transfer registration in : %d %d", e1, e2);
        } else {
            LOGW("E-short frames %d and %d cannot be registered as a pair\n", e1, e2);
        }
    }
    // Without a pair both indexes are 0, and no reference index satisfies 0 + 1 and 0 - 1 at once,
    // so the flag becomes 0.
    mfnr->eShortAroundRef = mfnr->eShortIdx1 + 1 == ref && mfnr->eShortIdx2 - 1 == ref ? 1 : 0;
}

// Has to follow InitAlignParams, which sets regInfo and regFlagInit. This call then wipes the
// frame's out-of-fusion mark from an earlier request.
void RunMfnrInfoInit(StMfnrParam* mfnr, StSoftIspParam* isp, const KovraRunInfoT* runInfo, int i)
{
    StMfnrRegInfo* regInfo = mfnr->regInfo;
    regInfo->outOfFusion[i] = mfnr->regFlagInit;
    regInfo->contrast[i] = isp->curContrast;
    LOGI("the contrast of frame index %d is %u \n", i, isp->curContrast);
    const FrameOrderT& order = isp->frameOrder;
    StRawInfo& raw = isp->rawInfo;
    if (order.numLongFrm > 0 && i == order.longFrmIdx[0]) {
        raw.longIsoSpeed = runInfo->isoSpeed;
        raw.longExpoTime = runInfo->expoTime;
    }
    // Frame 0's values are stored twice: FinishAlign copies the ref pair back into isoSpeed and
    // expoTime, so changes made to those two in between do not outlast the request.
    if (i == 0) {
        raw.isoSpeed = runInfo->isoSpeed;
        raw.expoTime = runInfo->expoTime;
        raw.refIsoSpeed = runInfo->isoSpeed;
        raw.refExpoTime = runInfo->expoTime;
    }
}

// The grey-image step. The GPU step wrote the grey image: with the brightness curve when run is
// 1; without it the image is the encoded luma, kept as it is (no 16-bit source exists here).
int ProcessImageYuv(const StMfnrParam* mfnr, int bitWidth)
{
    // Both branches only log and no pixel changes, so the grey image must be complete before
    // ProcessYuvAlign is called for the frame.
    const int run = mfnr->brightnessNormalize.paramsCFG.run;
    LOGI("pMfnr->brightnessNormalize.paramsCFG.run = %d", run);
    if (run == 1) {
        LOGI("merge to DeProcessFrameKernel function");
    } else {
        LOGI("keep the grey image of the GPU step, bit width %d", bitWidth);
    }
    return 0;
}

void DumpGrey(const char* name, int i, const Pic* grey)
{
    const std::string path = DevicePath("/data/vendor/camera/img/output/") + name + std::to_string(i) + ".ppm";
    SaveUint8Ppm(path.c_str(), static_cast<const unsigned char*>(grey->plane[0]), grey->width, grey->height,
                 grey->stride);
}

// Copies whole rows including the stride padding and then takes over the source's geometry. The
// destination's present height times stride is the limit; a larger source fails with -989 and
// leaves width, height and stride as they were.
int CopyGrey(const Pic* src, Pic* dst)
{
    const size_t bytes = static_cast<size_t>(src->height) * static_cast<size_t>(src->stride);
    const size_t room = static_cast<size_t>(dst->height) * static_cast<size_t>(dst->stride);
    if (memcpy_s(dst->plane[0], room, src->plane[0], bytes) != EOK) {
        LOGE("memcpy_s failed");
        return -989;
    }
    dst->width = src->width;
    dst->height = src->height;
    dst->stride = src->stride;
    return 0;
}

int ProcessReferenceImgYuv(StMfnrParam* mfnr, int i)
{
    TimedSection section;
    TimedSectionBegin(&section, __FUNCTION__);
    BrightnessNormalizeParams& bn = mfnr->brightnessNormalize;
    // Set while the reference frame is processed. ProcessMatchImgYuv hands the same structure to
    // CalcBrightnessFrameGain, so the reference frame has to come before the frames that are
    // measured against it.
    bn.refRatio = CalcBrightnessRefRatio(mfnr->isoSpeed, mfnr->expoTime);
    bn.frameGain = bn.refGain;
    const int ret = ProcessImageYuv(mfnr, mfnr->bitWidth);
    if (ret < 0) {
        LOGE("ERROR: %s failed in %s line %d,error code:%d !\n", "process_image", __FUNCTION__, __LINE__, ret);
    }
    // Each exit has to finish the timed section once: TimedSectionCloseTrace on the failing paths,
    // TimedSectionEnd on the good one.
    if (ret != 0) {
        TimedSectionCloseTrace(&section);
        return ret;
    }
    TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    DumpGrey("align1-7greyref", i, &mfnr->greyRef);
    return 0;
}

int ProcessMatchImgYuv(StMfnrParam* mfnr, int i)
{
    TimedSection section;
    TimedSectionBegin(&section, __FUNCTION__);
    BrightnessNormalizeParams& bn = mfnr->brightnessNormalize;
    bn.frameGain = CalcBrightnessFrameGain(&bn, mfnr->isoSpeed, mfnr->expoTime);
    LOGI("Enter %s", __FUNCTION__);
    int ret = ProcessImageYuv(mfnr, mfnr->bitWidth);
    if (ret < 0) {
        LOGE("ERROR: %s failed in %s line %d,error code:%d !\n", "process_image", __FUNCTION__, __LINE__, ret);
    } else {
        // greyMatch is one buffer shared by the frames that are not the reference, and the next
        // such frame replaces its content. The two E-short images are therefore copied out here
        // for HomographyEShort, which needs both at the last frame.
        if (i == mfnr->eShortIdx1) {
            ret = CopyGrey(&mfnr->greyMatch, &mfnr->greyEShort1);
        }
        if (ret == 0 && i == mfnr->eShortIdx2) {
            ret = CopyGrey(&mfnr->greyMatch, &mfnr->greyEShort2);
        }
    }
    if (ret == 0) {
        TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    } else {
        TimedSectionCloseTrace(&section);
    }
    LOGI("Exit %s", __FUNCTION__);
    DumpGrey("align1-8greymatch", i, &mfnr->greyMatch);
    return ret;
}

// An index outside the array yields kFrameNone, so callers need no check of their own.
int FrameClass(const FrameOrderT& order, int i)
{
    return ValidFrameIndex(i) ? order.frameClass[i] : kFrameNone;
}

// The search rectangle around the first face, grown by an eighth of its size on every side and
// halved to grey-image pixels; returns the background-priority flag.
uint8_t FaceSearchRect(const StMfnrParam* mfnr, int frameClass, KltSearchRect* rect)
{
    // Without a face list the rectangle stays all zero, its area is 0 and the flag comes out as 0.
    FaceRectT face = {0, 0, 0, 0};
    if (mfnr->faceBlock.faceList != nullptr) {
        face = mfnr->faceBlock.faceList[0].faceRect;
    }
    // The margin is taken from the full-size face but added after halving, so it is a quarter of
    // the halved size. A face from 1000 to 1800 has dx = 100 and gives 500 - 100 = 400 to 900 +
    // 100 = 1000, then cut to the image.
    const int64_t dx = (static_cast<int64_t>(face.right) - face.left) / 8;
    const int64_t dy = (static_cast<int64_t>(face.bottom) - face.top) / 8;
    const int64_t xMin = std::max<int64_t>(face.left / 2 - dx, 0);
    const int64_t xMax = std::min<int64_t>(face.right / 2 + dx, mfnr->greyRef.width);
    const int64_t yMin = std::max<int64_t>(face.top / 2 - dy, 0);
    const int64_t yMax = std::min<int64_t>(face.bottom / 2 + dy, mfnr->greyRef.height);
    rect->xMin = static_cast<int32_t>(xMin);
    rect->xMax = static_cast<int32_t>(xMax);
    rect->yMin = static_cast<int32_t>(yMin);
    rect->yMax = static_cast<int32_t>(yMax);
    // An empty rectangle has no area, also when both of its spans are negative.
    const int64_t area = std::max<int64_t>(yMax - yMin, 0) * std::max<int64_t>(xMax - xMin, 0);
    // Three conditions must hold: an E-short frame, exactly one face and an area above the bound.
    // A 600 x 500 rectangle has 300000 pixels and passes.
    return frameClass == kFrameEShort && mfnr->faceBlock.faceNum == 1 && area > kBackgroundPriorityArea ? 1 : 0;
}

// The tracker's parameters for frame i; returns the frame's class.
int PreParaParamsKLT(const StMfnrParam* mfnr, const FrameOrderT& order, int i, HMatrix* h, KltFeatureParams* params,
                     KltSearchRect* rect)
{
    LOGI("%s() IN!\n", __FUNCTION__);
    *h = kIdentity;
    const int ref = order.indexRefFrm;
    const int frameClass = FrameClass(order, i == 1 && ref != 0 ? 0 : i);
    // The rectangle is filled for every class of frame; only the returned flag depends on the
    // class.
    const uint8_t backgroundPriority = FaceSearchRect(mfnr, frameClass, rect);
    *params = {i, mfnr->isoSpeed, 1.0f, 0, backgroundPriority};
    return frameClass;
}

// Being left out is a normal outcome and returns 0, so the request goes on with the remaining
// frames. Only a failed mask fill returns an error, and then the frame has not been marked yet.
int MarkOutOfFusion(StMfnrParam* mfnr, int i, int frameClass)
{
    StMfnrRegInfo* regInfo = mfnr->regInfo;
    if (mfnr->regMaskMode == 1) {
        // Negative sizes are raised to 0 before the cast, since a negative product would turn into
        // a huge unsigned length. regMask must hold width times height bytes.
        const int64_t bytes = static_cast<int64_t>(std::max(mfnr->regMaskWidth, 0)) * std::max(mfnr->regMaskHeight, 0);
        if (memset_s(mfnr->regMask, static_cast<size_t>(bytes), 255, static_cast<size_t>(bytes)) != EOK) {
            LOGE("memset_s error!");
            return -989;
        }
        regInfo->ghostPercent[i] = 1.0f;
    }
    regInfo->outOfFusion[i] = 1;
    if (frameClass == kFrameLong) {
        mfnr->longOutOfFusion = 1;
    }
    LOGW("Warning: Frame index %d is out of fusion !\n", i);
    return 0;
}

// One frame after (or before) the reference frame.
int RegisterFrame(StMfnrParam* mfnr, StSoftIspParam* isp, int i)
{
    const FrameOrderT& order = isp->frameOrder;
    // The second frame of the pair is not tracked against the reference. HomographyEShort computes
    // its matrix at the last frame from the first frame's matrix and the motion between the two.
    if (mfnr->runEShort == 1 && i == mfnr->eShortIdx2) {
        LOGI("runEShort:%d; skip registration index %d \n!", mfnr->runEShort, i);
        return 0;
    }
    if (i < order.indexRefFrm) {
        // Neither the tracker nor the reference image exists yet, and the frame has no slot.
        LOGW("frame index %d comes before the reference frame %d: not registered\n", i, order.indexRefFrm);
        return MarkOutOfFusion(mfnr, i, FrameClass(order, i));
    }
    HMatrix h;
    KltFeatureParams params;
    KltSearchRect rect;
    const int frameClass = PreParaParamsKLT(mfnr, order, i, &h, &params, &rect);
    // From here on the frame lies after the reference frame, so with a reference index of 0 or
    // more i - 1 is a valid slot.
    HMatrix* faceMatrix = mfnr->faceMatrices != nullptr ? &mfnr->faceMatrices[i - 1] : nullptr;
    int32_t* faceCounts = mfnr->faceCounts != nullptr ? mfnr->faceCounts[i - 1] : nullptr;
    // The first E-short image becomes the reference of the pair at the last frame: its pyramid,
    // built here, is kept for that.
    KLTTrackingContext* tc = mfnr->kltHandle != nullptr ? mfnr->kltHandle->tc : nullptr;
    const bool keep = tc != nullptr && mfnr->runEShort == 1 && i == mfnr->eShortIdx1;
    if (keep) {
        tc->keepTrackedPyramid = 1;
    }
    int ret = KltHomographyProcess(mfnr->kltHandle, &mfnr->greyRef, &mfnr->greyMatch, &mfnr->workU16, &h, &params,
                                   mfnr->regInfo, &rect, faceMatrix, faceCounts);
    // The flag applies to this one call. It is cleared before the status is looked at, so that an
    // early return cannot leave it set for the next frame.
    if (keep) {
        tc->keepTrackedPyramid = 0;
    }
    // Only a negative status stops the request. A positive one means that no usable registration
    // was found; CheckHMatrixContrast then marks the frame out of fusion and normally returns 0.
    if (ret < 0) {
        LOGE("ERROR: %s failed in %s line %d,error code:%d !\n", "klt_homography_process", "ProcessYuvAlign", __LINE__,
             ret);
        return ret;
    }
    ret = CheckHMatrixContrast(ret, mfnr, &h, 0, i, frameClass);
    if (ret != 0) {
        LOGE("Run CheckHMatrixContrast error!, ret = %d\n", ret);
    }
    return ret;
}

// The last frame's release: images, tracker, brightness table and the front end's tables.
void FinishAlign(StSoftIspParam* isp)
{
    StMfnrParam* mfnr = &isp->alignArea.mfnr;
    StRawInfo& raw = isp->rawInfo;
    // HomographyEShort uses the ISO of the raw information, which is one reason for this step to
    // come after it.
    raw.isoSpeed = raw.refIsoSpeed;
    raw.expoTime = raw.refExpoTime;
    ImgMemoryFree(mfnr);
    // regInfo points into the statistics of isp and not into a released image, so the count can
    // still be read here.
    if (mfnr->regInfo != nullptr) {
        isp->mfnrOutput.mergedFrames = mfnr->regInfo->mergedFrames;
    }
    FreeWithTag(isp->deGammaLut, "ProcessYuvAlign");
    isp->deGammaLut = nullptr;
    FreeWithTag(isp->deGtmLut, "ProcessYuvAlign");
    isp->deGtmLut = nullptr;
}

// Small motion: slot e1 - 1 becomes the identity and frame e1 joins the fusion again.
int ModifyData(StMfnrParam* mfnr, int e1)
{
    StMfnrRegInfo* regInfo = mfnr->regInfo;
    // Frame 0 has no slot, so for e1 = 0 only the flag changes.
    if (e1 >= 1) {
        unsigned char* slot = MatrixBytes(regInfo, SlotOffset(e1 - 1));
        if (memset_s(slot, sizeof(HMatrix), 0, sizeof(HMatrix)) != EOK) {
            LOGE("memset_s error!");
            LOGE(" ModifyData return error,ret:%d\n", -989);
            return -989;
        }
        const int ret = WriteMatrix(regInfo, SlotOffset(e1 - 1), &kIdentity);
        if (ret != 0) {
            return ret;
        }
    }
    regInfo->outOfFusion[e1] = 0;
    return 0;
}

}  // namespace

// ---- entry points ----

int KovraMfnrInit(StSoftIspParam* isp, KovraRunInfoT* runInfo, int mode)
{
    // Checked before the pointers, so an unknown mode gives -999 even when isp is null.
    if (mode != kMfnrInitImages && mode != kMfnrInitReference) {
        LOGE("mode is error in %s() ", __FUNCTION__);
        return -999;
    }
    // A side of 2 is the smallest that still leaves one pixel after halving.
    if (isp == nullptr || runInfo == nullptr || isp->geometry.inWidth < 2 || isp->geometry.inHeight < 2) {
        LOGE("invalid input");
        return -995;
    }
    if (mode == kMfnrInitReference) {
        return InitReferenceFrame(isp, runInfo);
    }
    StMfnrParam* mfnr = &isp->alignArea.mfnr;
    // The image mode withdraws the valid word, so the reference mode has to run after it for each
    // request.
    mfnr->regValid = 0;
    const int ret = ImgMemoryMalloc2(mfnr, isp->geometry.inWidth, isp->geometry.inHeight);
    if (ret != 0) {
        LOGE("ERROR: %s failed in %s line %d,error code:%d !\n", "img_memory_malloc2", __FUNCTION__, __LINE__, ret);
    }
    return ret;
}

// Runs the steps of one frame: store its parameters, prepare its grey image, register it unless it
// is the reference, and at the last index handle the E-short pair and release. Apart from 0 and
// negative errors it can return 1003 from the pair.
int ProcessYuvAlign(KovraRunInfoT* runInfo, StSoftIspParam* isp)
{
    TimedSection section;
    TimedSectionBegin(&section, __FUNCTION__);
    if (runInfo == nullptr || isp == nullptr) {
        LOGE("invalid input");
        TimedSectionCloseTrace(&section);
        return -995;
    }
    StMfnrParam* mfnr = &isp->alignArea.mfnr;
    const int i = isp->curFrameIdx;
    if (!ValidFrameIndex(i) || i >= runInfo->frameNum) {
        LOGE("invalid frame index %d of %d frames", i, runInfo->frameNum);
        TimedSectionCloseTrace(&section);
        return -995;
    }
    // All five images are required for every frame, also when the request has no E-short pair, so
    // a call before the image set-up ends here.
    const Pic* images[] = {&mfnr->greyRef, &mfnr->greyMatch, &mfnr->greyEShort1, &mfnr->greyEShort2, &mfnr->workU16};
    for (const Pic* image : images) {
        if (image->plane[0] == nullptr) {
            LOGE("alignment images missing at frame index %d", i);
            TimedSectionCloseTrace(&section);
            return -995;
        }
    }
    // Goes before the next call, which already writes through regInfo, and before `last` is worked
    // out from the frame count stored here.
    InitAlignParams(mfnr, isp, runInfo);
    RunMfnrInfoInit(mfnr, isp, runInfo, i);
    const bool last = i + 1 == mfnr->frameNum;
    const bool reference = i == isp->frameOrder.indexRefFrm;
    int ret = reference ? ProcessReferenceImgYuv(mfnr, i) : ProcessMatchImgYuv(mfnr, i);
    if (ret != 0) {
        LOGE("%s() line = %d, return error!", __FUNCTION__, __LINE__);
        // No further frame follows the last one, so its release is done here even though its grey
        // image failed.
        if (last) {
            FinishAlign(isp);
        }
        TimedSectionCloseTrace(&section);
        return ret;
    }
    if (!reference) {
        ret = RegisterFrame(mfnr, isp, i);
        if (ret != 0) {
            TimedSectionCloseTrace(&section);
            return ret;
        }
    }
    if (last) {
        // The pair waits for the last frame because both grey copies and the first frame's matrix
        // must exist. It has to finish before FinishAlign releases the images it tracks on.
        if (mfnr->runEShort == 1) {
            ret = HomographyEShort(mfnr, &isp->rawInfo);
            if (ret < 0) {
                LOGE("return error,ret:%d\n", ret);
            }
        }
        FinishAlign(isp);
    }
    // An error of the pair is returned only after the release above. The warning 1003 is not
    // treated as an error and reaches the caller as the result.
    if (ret < 0) {
        TimedSectionCloseTrace(&section);
        return ret;
    }
    LOGI("%s() OK!\n", __FUNCTION__);
    TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    return ret;
}

// ---- steps ----

int InitAlignParams(StMfnrParam* mfnr, StSoftIspParam* isp, const KovraRunInfoT* runInfo)
{
    // Values that hold for the whole request are taken once. rawInfo and frameOrder are pointers
    // into isp, not copies, so isp must outlive their use; HomographyEShort reads the reference
    // index through frameOrder.
    if (isp->curFrameIdx == 0) {
        mfnr->rawInfo = &isp->rawInfo;
        mfnr->frameOrder = &isp->frameOrder;
        mfnr->segParams = isp->xmlCfgParams.mfnrCfgParams.seg_params;
        mfnr->processMode = isp->ProcessMode;
        mfnr->faceBlock = isp->faceBlock;
        SelectEShortPair(mfnr, isp->frameOrder, runInfo->frameNum);
    }
    // Also at a later first call: the results block is the statistics' own.
    mfnr->regInfo = &isp->kovraStatInfo.regInfo;
    mfnr->regFlagInit = 0;
    mfnr->frameIdx = runInfo->frameIdx;
    mfnr->frameNum = runInfo->frameNum;
    mfnr->isoSpeed = runInfo->isoSpeed;
    mfnr->expoTime = runInfo->expoTime;
    mfnr->curFrameIdx = isp->curFrameIdx;
    mfnr->contrast = static_cast<int32_t>(isp->curContrast);
    return 0;
}

// The matrix is stored by rows: 2 and 5 are the shifts in grey pixels, 6 and 7 the perspective
// terms, 0 and 4 the diagonal compared with 1. With threshRotate 0.05 a diagonal of 1.02 passes
// and 1.08 fails. The bounds presume h[8] = 1.
bool HMatrixWithinLimits(const HMatrix* h, const StMfnrParam* mfnr)
{
    const float* m = h->h;
    return WithinLimit(m[5], mfnr->threshTranslate) && WithinLimit(m[2], mfnr->threshTranslate) &&
           WithinLimit(m[6], mfnr->threshZoom) && WithinLimit(m[7], mfnr->threshZoom) &&
           WithinLimit(m[0] - 1.0f, mfnr->threshRotate) && WithinLimit(m[4] - 1.0f, mfnr->threshRotate);
}

// Status 0 means the matrix is still to be checked against the limits; any other status marks the
// frame out at once. A frame that was marked out still returns 0, so callers learn of it from
// outOfFusion and not from the result.
int CheckHMatrixContrast(int kltStatus, StMfnrParam* mfnr, const HMatrix* h, int checkFace, int frameIdx,
                         int frameClass)
{
    LOGI("%s() IN!\n", __FUNCTION__);
    if (mfnr == nullptr || h == nullptr || mfnr->regInfo == nullptr || !ValidFrameIndex(frameIdx)) {
        LOGE("invalid input");
        return -995;
    }
    if (kltStatus == 0) {
        if (!HMatrixWithinLimits(h, mfnr)) {
            LOGW("the image registration of  frame index %d is  incorrect ! \n", frameIdx);
            return MarkOutOfFusion(mfnr, frameIdx, frameClass);
        }
        const int slot = frameIdx - 1;
        // A face matrix beyond the limits only clears that frame's second face count; the frame
        // itself stays in the fusion. Frame 0 has no slot and is skipped.
        if (checkFace != 0 && slot >= 0 && mfnr->faceMatrices != nullptr && mfnr->faceCounts != nullptr &&
            !HMatrixWithinLimits(&mfnr->faceMatrices[slot], mfnr)) {
            LOGW("the image registration of  frame index %d is  incorrect ! \n", frameIdx);
            mfnr->faceCounts[slot][1] = 0;
        }
        return 0;
    }
    return MarkOutOfFusion(mfnr, frameIdx, frameClass);
}

bool CheckSmallMovement(const HMatrix* h, const float smallMotion[6], int eShort1OutOfFusion)
{
    const float* m = h->h;
    auto below = [m](float translate, float zoom, float rotate) {
        return std::fabs(m[5]) < translate && std::fabs(m[2]) < translate && std::fabs(m[6]) < zoom &&
               std::fabs(m[7]) < zoom && std::fabs(m[0] - 1.0f) < rotate && std::fabs(m[4] - 1.0f) < rotate;
    };
    // Entries 3 to 5 are the full limits and entries 0 to 2 their factors, in a different order: 1
    // scales the shift, 0 the rotation, 2 the zoom.
    const float translate = smallMotion[3];
    const float rotate = smallMotion[4];
    const float zoom = smallMotion[5];
    // With a shift limit of 2.0 and a factor of 0.5, a shift of 0.8 always passes this part of the
    // test, while 1.5 passes only below, when the first E-short frame is out of fusion. The
    // comparisons are strict, so a NaN never counts as small.
    if (below(smallMotion[1] * translate, smallMotion[2] * zoom, smallMotion[0] * rotate)) {
        return true;
    }
    return eShort1OutOfFusion == 1 && below(translate, zoom, rotate);
}

void MultiplyHMatrix(const HMatrix* s, const HMatrix* h, HMatrix* out)
{
    // Collected in a local matrix so that out may be the same object as s or h. The result applies
    // h first and s second.
    HMatrix product;
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) {
            float sum = 0.0f;
            for (int j = 0; j < 3; ++j) {
                sum += s->h[3 * r + j] * h->h[3 * j + k];
            }
            product.h[3 * r + k] = sum;
        }
    }
    *out = product;
}

// Scales the matrix so that h[8] becomes 1, as the limit checks presume: with w = 2 a shift of 6
// becomes 3. A zero or non-finite w leaves the matrix as it is.
void NormalizeHMatrix(HMatrix* h)
{
    const float w = h->h[8];
    if (std::isfinite(w) && w != 0.0f && w != 1.0f) {
        for (float& v : h->h) {
            v /= w;
        }
    }
}

void StartAlignSelectionAhead(StSoftIspParam* isp, const KovraRunInfoT* runInfo)
{
    if (isp == nullptr || runInfo == nullptr) {
        return;
    }
    StMfnrParam* mfnr = &isp->alignArea.mfnr;
    KltHomographyHandle* handle = mfnr->kltHandle;
    // The index comes from runInfo and not from isp->curFrameIdx. Frames up to and including the
    // reference frame are not tracked, so there is nothing to prepare for them.
    const int i = runInfo->frameIdx;
    if (handle == nullptr || handle->tc == nullptr || i <= isp->frameOrder.indexRefFrm || !ValidFrameIndex(i)) {
        return;
    }
    // RegisterFrame skips this frame, so it needs no features of the reference image. With four
    // frames, reference 0 and the pair 2 and 3, frame 3 instead prepares the selection on
    // greyEShort1, which frame 2 has already filled.
    const bool pairOnly = mfnr->runEShort == 1 && i == mfnr->eShortIdx2;
    if (handle->refFeaturesReady != 1 && !pairOnly) {
        // RegisterFrame selects on the reference image with this frame's ISO.
        (void)KltStartSelectionAhead(handle, &mfnr->greyRef, &mfnr->workU16, runInfo->isoSpeed);
    } else if (mfnr->runEShort == 1 && i + 1 == runInfo->frameNum) {
        // HomographyEShort selects on the first E-short image with the raw information's ISO.
        (void)KltStartSelectionAhead(handle, &mfnr->greyEShort1, &mfnr->workU16, isp->rawInfo.isoSpeed);
    }
}

void DropAlignSelectionAhead(StSoftIspParam* isp)
{
    if (isp != nullptr) {
        KltDropSelectionAhead(isp->alignArea.mfnr.kltHandle);
    }
}

int HomographyEShort(StMfnrParam* mfnr, const StRawInfo* rawInfo)
{
    TimedSection section;
    TimedSectionBegin(&section, __FUNCTION__);
    LOGI("Enter %s.\n", __FUNCTION__);
    const int e1 = mfnr != nullptr ? mfnr->eShortIdx1 : 0;
    const int e2 = mfnr != nullptr ? mfnr->eShortIdx2 : 0;
    // e1 >= e2 also rejects the state without a pair, where both are 0. Together with the check of
    // e2 it bounds e1 as well and makes e2 - 1 a valid slot.
    if (mfnr == nullptr || rawInfo == nullptr || mfnr->regInfo == nullptr || mfnr->kltHandle == nullptr ||
        mfnr->kltHandle->tc == nullptr || mfnr->frameOrder == nullptr || e1 < 0 || e1 >= e2 || !ValidFrameIndex(e2)) {
        LOGE("invalid input");
        TimedSectionCloseTrace(&section);
        return -995;
    }
    // From here the tracker's reference is the first E-short image and no longer the reference
    // frame, so no other frame may be registered to the reference with this handle afterwards.
    StMfnrRegInfo* regInfo = mfnr->regInfo;
    // Features and pyramid are made anew from the first E-short image.
    mfnr->kltHandle->refFeaturesReady = 0;
    mfnr->kltHandle->tc->refPyramidValid = 0;
    // greyEShort1 is the copy of the image whose pyramid its own registration kept.
    mfnr->kltHandle->tc->useKeptPyramid = 1;
    KltFreeReadyPyramids(&mfnr->kltHandle->tc->ready);
    HMatrix h = kIdentity;
    const KltSearchRect rect = {0, 0, 0, 0};
    const KltFeatureParams params = {e2, rawInfo->isoSpeed, 1.0f, 0, 1};
    LOGI("EShort2Frm H matrix org: \n");
    // Serves the log only; the slot gets its chained value further down.
    const HMatrix original = ReadMatrix(regInfo, SlotOffset(e2 - 1));
    LogRows(&original);

    int ret = KltHomographyProcess(mfnr->kltHandle, &mfnr->greyEShort1, &mfnr->greyEShort2, &mfnr->workU16, &h,
                                   &params, regInfo, &rect, nullptr, nullptr);
    if (ret < 0) {
        LOGE(" klt_homography_process return error,ret:%d\n", ret);
        TimedSectionCloseTrace(&section);
        return ret;
    }
    // A motion between the two frames beyond the limits is turned into the warning status and so
    // takes the same exit as a warning of the tracker itself.
    if (ret == 0 && !HMatrixWithinLimits(&h, mfnr)) {
        LOGW("the image registration of  frame index %d is  incorrect ! \n", e2);
        ret = kRegistrationWarning;
    }
    if (ret >= 1) {
        LOGW("klt_homography_process return Warnning,ret:%d\n", ret);
        regInfo->outOfFusion[e2] = 1;
        TimedSectionCloseTrace(&section);
        return ret;
    }
    // eShortAroundRef means that the first frame lies directly before the reference frame, where
    // RegisterFrame has marked it out without a matrix. If the pair hardly moved, ModifyData gives
    // it the identity and lets it back in.
    if (mfnr->eShortAroundRef == 1 && CheckSmallMovement(&h, mfnr->smallMotion, regInfo->outOfFusion[e1])) {
        LOGI("Small motion between two short frames\n");
        ret = ModifyData(mfnr, e1);
        if (ret != 0) {
            LOGE(" DoModifySmallMovement return error,ret:%d\n", ret);
            TimedSectionCloseTrace(&section);
            return ret;
        }
    }
    // The motion between the pair is kept twice, in the results block and in the long-fusion
    // parameters; the second copy is made only when the first write succeeded.
    ret = WriteMatrix(regInfo, offsetof(StMfnrRegInfo, hMatrixEShort12), &h);
    if (ret == 0 && memcpy_s(&mfnr->longFusionParams.hMatrixEShort12Copy, sizeof(HMatrix), &h, sizeof(HMatrix)) != EOK) {
        LOGE("memcpy_s error!");
        ret = -989;
    }
    if (ret != 0) {
        TimedSectionCloseTrace(&section);
        return ret;
    }
    LOGI("EShort2Frm H matrix 1->2 : \n");
    LogRows(&h);

    // Directions, column vectors: slot S(f) takes reference grey positions to frame f's
    // (x_f = S(f) x_ref), H12 takes the first E-short frame's to the second's (x_e2 = H12 x_e1).
    // So x_e2 = H12 x S(e1) x_ref: H12 on the left.
    //
    // The second frame stands on the first: it leaves the fusion with it, and the chained matrix
    // meets the bounds of a frame's own. A first frame before the reference frame has no
    // registration to the reference, so neither has the second: its slot is the identity.
    const bool firstRegistered = e1 > mfnr->frameOrder->indexRefFrm;
    // Read after ModifyData, which may just have cleared the flag.
    const bool firstOut = regInfo->outOfFusion[e1] != 0;
    HMatrix chained = kIdentity;
    if (firstRegistered) {
        const HMatrix first = ReadMatrix(regInfo, SlotOffset(e1 - 1));
        // For plain shifts the two add up: S(e1) by (4, -1) and H12 by (2, 3) give a chain of (6,
        // 2). The product's h[8] need not be 1, so it is normalised before the limits are tested.
        MultiplyHMatrix(&h, &first, &chained);
        NormalizeHMatrix(&chained);
    }
    // Written before the decision below, so the slot no longer holds an older matrix even when the
    // frame ends up out of fusion.
    ret = WriteMatrix(regInfo, SlotOffset(e2 - 1), &chained);
    if (ret != 0) {
        TimedSectionCloseTrace(&section);
        return ret;
    }
    int status = 0;
    // The first frame's state is tested before the chained limits: without a usable first frame
    // the chain means nothing, however small its values are.
    if (firstOut || !firstRegistered) {
        LOGW("first E-short frame %d is out of fusion: so is frame %d\n", e1, e2);
        status = kRegistrationWarning;
    } else if (!HMatrixWithinLimits(&chained, mfnr)) {
        LOGW("the image registration of  frame index %d is  incorrect ! \n", e2);
        status = kRegistrationWarning;
    }
    // Only the mark in regInfo changes here. The positive status is returned, and ProcessYuvAlign
    // still completes the request.
    if (status != 0) {
        regInfo->outOfFusion[e2] = 1;
        LOGW("Warning: Frame index %d is out of fusion !\n", e2);
    }
    LOGI("EShort2Frm H matrix Now: \n");
    LogRows(&chained);
    TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    return status;
}
