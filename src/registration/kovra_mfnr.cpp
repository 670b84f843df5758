/*
 * Merges a burst of raw Bayer frames into one 14-bit raw, one frame per call, with all state kept
 * in the StMfnrParam context. RunKovraMfnr either bypasses, records identity matrices for a tripod
 * shot, or hands the frame to KovraMfnrImpl. Frame 0 becomes the grey reference and the first
 * content of the accumulation; a later frame is registered on its grey image, warped as half-size
 * Bayer planes, checked for ghosts and blended. The last frame scales the accumulation to the
 * output and frees the images, so frames have to arrive in index order, starting with 0.
 */
#include "registration/kovra_mfnr.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "fusion/ghost_raw.h"
#include "fusion/rgb_warp.h"
#include "pipeline/algo_context.h"
#include "pipeline/orvane_api.h"
#include "registration/align_params.h"
#include "registration/klt_homography.h"
#include "registration/mfnr_align.h"
#include "registration/reg_image_prep.h"
#include "resample/bayer_raw.h"

namespace {

constexpr int kOutBits = 14;
constexpr int kRawSampleMax = 1023;  // the accumulated frames are 10-bit
constexpr int kOutMax = 16383;
constexpr uint16_t kBypassWeight = 1024;
// The mask is allocated and freed under this tag, in InitRawPathImages and RawPathMemoryFree.
constexpr const char* kRawTag = "KovraMfnrRaw";
// Row-major 3 x 3. The mapping code here takes the ninth entry as 1 without reading it.
const HMatrix kIdentityH = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};

// Rounds up to a multiple of 64 samples: a half width of 2000 gives 2063 / 64 = 32, so 2048.
int HalfStride(int halfWidth)
{
    return (halfWidth + 63) / 64 * 64;
}

// The planes of a Pic lie one after another in the block at plane[0], height * stride samples
// apart. The stride counts samples, not bytes.
uint16_t* PlaneOf(const Pic* pic, int k)
{
    return static_cast<uint16_t*>(pic->plane[0]) + static_cast<size_t>(k) * pic->height * pic->stride;
}

// Negative sizes count as 0, because converted to size_t they would turn into huge lengths.
size_t PlaneSamples(const Pic* pic)
{
    return static_cast<size_t>(std::max(pic->height, 0)) * static_cast<size_t>(std::max(pic->stride, 0));
}

// Takes shifts of either sign, so one call serves inputs narrower and wider than the output.
int ScaleBits(int value, int shift)
{
    return shift >= 0 ? LeftShiftSigned(value, shift) : RightShiftFloor(value, -shift);
}

// Black levels at 14 bits and the bit width set to 14.
void RaiseBlackLevels(StMfnrRawPath* raw)
{
    // 10-bit input gives a shift of 4, so a level of 64 becomes 1024; 16-bit input gives -2.
    const int shift = kOutBits - raw->bitWidth;
    for (int& b : raw->blackLevel) {
        b = ScaleBits(b, shift);
    }
    // Changed only after the loop, since the shift is derived from it. A second call then shifts
    // by 0 and leaves the levels alone.
    raw->bitWidth = kOutBits;
}

bool FiniteH(const HMatrix* h)
{
    for (float v : h->h) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

// Source position of (x, y); false without a finite one (a denominator of 0 included).
bool MapPosition(const HMatrix* h, float x, float y, float* sx, float* sy)
{
    // The position is homogeneous: both coordinates are divided by this third row, whose constant
    // term is fixed at 1.
    const float den = h->h[6] * x + h->h[7] * y + 1.0f;
    if (den == 0.0f || !std::isfinite(den)) {
        return false;
    }
    *sx = (h->h[0] * x + h->h[1] * y + h->h[2]) / den;
    *sy = (h->h[3] * x + h->h[4] * y + h->h[5]) / den;
    // Checked again after the division, because a tiny but valid denominator can still overflow
    // the quotient to infinity.
    return std::isfinite(*sx) && std::isfinite(*sy);
}

// Reflects an index about the first and last sample without repeating them: with n = 5, -1 becomes
// 1 and 5 becomes 3. The final clamp catches indices too far out for one reflection: with n = 2,
// -3 becomes 3, then -1, then 0.
int Mirror(int i, int n)
{
    if (n <= 1) {
        return 0;
    }
    if (i < 0) {
        i = -i;
    }
    if (i > n - 1) {
        i = 2 * (n - 1) - i;
    }
    return std::clamp(i, 0, n - 1);
}

// The path's half-size planes and, when the context has none, the mask.
int InitRawPathImages(StMfnrParam* mfnr)
{
    StMfnrRawPath& raw = mfnr->raw;
    const int w = raw.rawFrame.width / 2;
    const int h = raw.rawFrame.height / 2;
    const int s = HalfStride(w);
    Pic* pics[] = {&raw.refBayer, &raw.curBayer, &raw.warpBayer, &raw.accumBayer};
    for (Pic* pic : pics) {
        // Only planes still missing are allocated, so calling this again for each frame costs
        // little. After a failure the planes already made stay in the context until
        // RawPathMemoryFree.
        if (pic->plane[0] == nullptr && InitPicU16(pic, w, h, s, kBayerPlanes) != 0) {
            LOGE("malloc memory error!");
            return -1000;
        }
    }
    if (mfnr->regMask == nullptr) {
        // At least one byte is requested, so a zero-sized frame does not ask for an empty block.
        raw.ghostMask = static_cast<uint8_t*>(MallocWithTag(std::max(s * h, 1), kRawTag));
        if (raw.ghostMask == nullptr) {
            LOGE("malloc memory error!");
            return -1000;
        }
        std::memset(raw.ghostMask, 0, static_cast<size_t>(s) * h);
        // Marks the mask as this path's own. A mask already present in the context leaves the flag
        // untouched and is not freed by RawPathMemoryFree.
        raw.maskOwned = 1;
        mfnr->regMask = raw.ghostMask;
        mfnr->regMaskWidth = s;
        mfnr->regMaskHeight = h;
    }
    raw.ghostMask = mfnr->regMask;
    raw.width = w;
    raw.height = h;
    raw.stride = s;
    raw.planeCount = kBayerPlanes;
    // These pointers only look into the Bayer images and own nothing; they go stale as soon as the
    // images are destroyed.
    for (int k = 0; k < kBayerPlanes; ++k) {
        raw.inputPlanes[k] = PlaneOf(&raw.refBayer, k);
        raw.outputPlanes[k] = PlaneOf(&raw.warpBayer, k);
        raw.accumPlanes[k] = PlaneOf(&raw.accumBayer, k);
    }
    // Points at the counter inside regInfo, so a count raised through this pointer is the one
    // GetDstImg later scales by.
    raw.accumulatedFrames = mfnr->regInfo != nullptr ? &mfnr->regInfo->mergedFrames : nullptr;
    return 0;
}

int CopyGreyImage(const Pic* src, Pic* dst)
{
    // A destination without memory means the copy is not wanted, which counts as success.
    if (dst->plane[0] == nullptr) {
        return 0;
    }
    // Grey samples are one byte each and the rows are copied as one block with their padding, so
    // both images need the same stride. A source larger than the destination's room ends in -989.
    const size_t bytes = static_cast<size_t>(src->height) * src->stride;
    const size_t room = static_cast<size_t>(dst->height) * dst->stride;
    if (memcpy_s(dst->plane[0], room, src->plane[0], bytes) != EOK) {
        LOGE("memcpy_s failed");
        return -989;
    }
    return 0;
}

int ProcessReferenceImg(StMfnrParam* mfnr)
{
    StMfnrRawPath& raw = mfnr->raw;
    BrightnessNormalizeParams& bn = mfnr->brightnessNormalize;
    // The ratio is stored here because the gain of each later frame is computed from the same
    // structure. The reference itself uses refGain.
    bn.refRatio = CalcBrightnessRefRatio(mfnr->isoSpeed, mfnr->expoTime);
    bn.frameGain = bn.refGain;
    int ret = ProcessImage(mfnr, &raw.rawFrame, &mfnr->greyRef, raw.bitWidth, raw.bayerPattern, 1);
    // In other mask modes only the grey reference is needed, as ProcessMatchImg then reports no
    // frame for warping.
    if (ret != 0 || mfnr->regMaskMode != 1) {
        return ret;
    }
    ret = InitRawPathImages(mfnr);
    if (ret != 0) {
        return ret;
    }
    SplitBayerU16(&raw.rawFrame, &raw.refBayer);
    ret = ProcessImageForGhost(mfnr, &raw.refBayer, raw.bayerPattern);
    // Only a negative status is a failure here; a positive one is dropped and the method goes on
    // to return 0.
    if (ret < 0) {
        return ret;
    }
    // The reference planes are the starting value of the accumulation. InitRawPathImages gave both
    // images the same size and stride, so one byte count serves as length and as room.
    const size_t bytes = PlaneSamples(&raw.refBayer) * kBayerPlanes * sizeof(uint16_t);
    if (memcpy_s(raw.accumBayer.plane[0], bytes, raw.refBayer.plane[0], bytes) != EOK) {
        LOGE("memcpy_s failed");
        return -989;
    }
    return 0;
}

// Class 0 stands in when there is no order table or the index lies outside it.
int FrameClassOf(const StMfnrParam* mfnr, int i)
{
    return mfnr->frameOrder != nullptr && i >= 0 && i < kMaxFrameNum ? mfnr->frameOrder->frameClass[i] : 0;
}

// Grey image, copies for the E-short pair, registration; *registered is false when the frame
// ends before the warp.
int ProcessMatchImg(StMfnrParam* mfnr, int i, HMatrix* h, bool* registered)
{
    *registered = false;
    StMfnrRawPath& raw = mfnr->raw;
    BrightnessNormalizeParams& bn = mfnr->brightnessNormalize;
    // Has to precede ProcessImage, which passes the brightness structure on to the gamma step.
    bn.frameGain = CalcBrightnessFrameGain(&bn, mfnr->isoSpeed, mfnr->expoTime);
    int ret = ProcessImage(mfnr, &raw.rawFrame, &mfnr->greyMatch, raw.bitWidth, raw.bayerPattern, 1);
    if (ret == 0 && i == mfnr->eShortIdx1) {
        ret = CopyGreyImage(&mfnr->greyMatch, &mfnr->greyEShort1);
    }
    if (ret == 0 && i == mfnr->eShortIdx2) {
        ret = CopyGreyImage(&mfnr->greyMatch, &mfnr->greyEShort2);
    }
    if (ret != 0) {
        return ret;
    }
    // The grey copy above is all that is taken from this frame: *registered stays false, so it is
    // neither warped nor blended. HomographyEShort runs later, on the last frame.
    if (mfnr->runEShort == 1 && i == mfnr->eShortIdx2) {
        LOGI("runEShort:%d; skip registration index %d \n!", mfnr->runEShort, i);
        return 0;
    }
    // Cleared for each frame so that marks from the previous one do not carry over. The mask has
    // one byte per cell.
    if (mfnr->regMaskMode == 1 && mfnr->regMask != nullptr) {
        const size_t bytes = static_cast<size_t>(std::max(mfnr->regMaskWidth, 0)) * std::max(mfnr->regMaskHeight, 0);
        if (memset_s(mfnr->regMask, bytes, 0, bytes) != EOK) {
            LOGE("memset_s error!");
            return -989;
        }
    }
    *h = kIdentityH;
    const KltFeatureParams params = {i, mfnr->refIso, 1.0f, 0, 0};
    const KltSearchRect rect = {0, 0, 0, 0};
    ret = KltHomographyProcess(mfnr->kltHandle, &mfnr->greyRef, &mfnr->greyMatch, &mfnr->workU16, h, &params,
                               mfnr->regInfo, &rect, nullptr, nullptr);
    if (ret < 0) {
        LOGE("ERROR: %s failed in %s line %d,error code:%d !\n", "klt_homography_process", __FUNCTION__, __LINE__,
             ret);
        return ret;
    }
    // The non-negative registration status is judged together with the matrix. A positive verdict
    // returns before *registered is set, which leaves the frame out of the merge, and
    // KovraMfnrImpl carries on with the sequence.
    ret = CheckHMatrixContrast(ret, mfnr, h, 0, i, FrameClassOf(mfnr, i));
    if (ret != 0) {
        return ret;
    }
    *registered = mfnr->regMaskMode == 1;
    return 0;
}

// The accumulation scaled to 14 bits into the output raw.
int GetDstImg(StMfnrParam* mfnr)
{
    StMfnrRawPath& raw = mfnr->raw;
    // Without a merged frame the sum is still one frame's worth.
    const int32_t mergedFrames = mfnr->regInfo->mergedFrames;
    const int merged = std::max(mergedFrames, 1);
    // The largest sum the merged frames can reach, for example 4 * 1023 = 4092 for four frames.
    const int64_t u = static_cast<int64_t>(kRawSampleMax) * merged;
    auto* table = static_cast<uint16_t*>(MallocWithTag(static_cast<int>((u + 1) * 2), "GetDstImg"));
    if (table == nullptr) {
        LOGE("getDstImg Malloc failed!\n");
        return -1000;
    }
    // Rounded scaling of 0..u onto 0..16383. With u = 4092, a sum of 2046 gives (2046 * 16383 +
    // 2046) / 4092 = 8192, and u itself gives exactly 16383. The table saves a division per
    // sample.
    for (int64_t k = 0; k <= u; ++k) {
        table[k] = static_cast<uint16_t>((k * kOutMax + u / 2) / u);
    }
    if (raw.accumBayer.plane[0] != nullptr) {
        // Scales in place over all planes, row padding included. The accumulation is no longer a
        // sum afterwards, so this must run once, after the last blend.
        const size_t n = PlaneSamples(&raw.accumBayer) * kBayerPlanes;
        auto* acc = static_cast<uint16_t*>(raw.accumBayer.plane[0]);
        for (size_t i = 0; i < n; ++i) {
            // The limit keeps a sum above u from reading past the table.
            acc[i] = table[std::min<int64_t>(acc[i], u)];
        }
        if (raw.output.plane[0] != nullptr) {
            MergeBayerU16(&raw.accumBayer, &raw.output);
        }
    }
    FreeWithTag(table, "GetDstImg");
    // Follows the samples to 14 bits. When the table cannot be allocated, the levels and the bit
    // width keep their input scale.
    RaiseBlackLevels(&raw);
    return 0;
}

// Stands in for registration when the camera did not move. The matrix of frame i sits in slot i -
// 1, so i must be at least 1; the caller skips frame 0.
int DoIsTripod(StMfnrParam* mfnr, int i)
{
    StMfnrRegInfo* reg = mfnr->regInfo;
    if (memset_s(&reg->hMatrix[i - 1], sizeof(HMatrix), 0, sizeof(HMatrix)) != EOK) {
        LOGE("memset_s error!");
        LOGE(" ModifyData return error,ret:%d\n", -989);
        LOGE(" DoIsTripod return error,ret:%d\n", -989);
        return -989;
    }
    if (memcpy_s(&reg->hMatrix[i - 1], sizeof(HMatrix), &kIdentityH, sizeof(HMatrix)) != EOK) {
        LOGE("memcpy_s error!");
        LOGE(" DoIsTripod return error,ret:%d\n", -989);
        return -989;
    }
    reg->outOfFusion[i - 1] = 0;
    // On the last frame the matrix between the E-short pair is needed as well, both in regInfo and
    // in the copy kept with the long-fusion parameters.
    if (i + 1 == mfnr->frameNum && mfnr->runEShort == 1) {
        if (memcpy_s(&reg->hMatrixEShort12, sizeof(HMatrix), &kIdentityH, sizeof(HMatrix)) != EOK ||
            memcpy_s(&mfnr->longFusionParams.hMatrixEShort12Copy, sizeof(HMatrix), &kIdentityH, sizeof(HMatrix)) !=
                EOK) {
            LOGE("memcpy_s error!");
            LOGE(" DoIsTripod return error,ret:%d\n", -989);
            return -989;
        }
    }
    return 0;
}

}  // namespace

int RunKovraMfnr(StMfnrParam* mfnr)
{
    LOGI("Enter %s", __FUNCTION__);
    if (mfnr == nullptr || mfnr->regInfo == nullptr) {
        LOGE("invalid input");
        return -995;
    }
    StMfnrRawPath& raw = mfnr->raw;
    const int i = mfnr->curFrameIdx;
    // With the merge disabled only the frame at bypassIndex produces output; the others return 0
    // with nothing changed.
    if (raw.mfnrEnable == 0) {
        return i == raw.bypassIndex ? BypassKovraMfnr(mfnr) : 0;
    }
    // The index addresses the per-frame arrays of regInfo below, so it has to be within their
    // capacity as well as within the burst.
    if (i < 0 || i >= kMfnrMaxFrames || i >= mfnr->frameNum) {
        LOGE("invalid frame index %d of %d frames", i, mfnr->frameNum);
        return -995;
    }
    StMfnrRegInfo* reg = mfnr->regInfo;
    reg->outOfFusion[i] = mfnr->regFlagInit;
    reg->contrast[i] = static_cast<uint32_t>(mfnr->contrast);
    LOGI("the contrast of frame index %d is %u \n", i, reg->contrast[i]);
    StRawInfo* info = mfnr->rawInfo;
    if (info != nullptr) {
        const FrameOrderT* order = mfnr->frameOrder;
        // Only the first long frame in the order list supplies the long exposure values.
        if (order != nullptr && order->numLongFrm > 0 && order->longFrmIdx[0] == i) {
            info->longIsoSpeed = mfnr->isoSpeed;
            info->longExpoTime = mfnr->expoTime;
        }
        // Frame 0 is the reference. Its exposure is also kept in the ref fields, from which the
        // last frame restores it.
        if (i == 0) {
            info->isoSpeed = mfnr->isoSpeed;
            info->expoTime = mfnr->expoTime;
            info->refIsoSpeed = mfnr->isoSpeed;
            info->refExpoTime = mfnr->expoTime;
        }
    }
    reg->rawFrameWord = 0;
    int ret = 0;
    // A tripod burst gets matrices only: no frame is accumulated, no output is written and no
    // image is freed on that branch.
    if (raw.isTripod != 1) {
        ret = KovraMfnrImpl(i, mfnr);
        if (ret < 0) {
            LOGE("MFNR return error.\n");
        }
    } else if (i > 0) {
        ret = DoIsTripod(mfnr, i);
    }
    // Runs whatever the status of the last frame, so the caller finds the reference's exposure
    // here after a failure too.
    if (i + 1 == mfnr->frameNum && info != nullptr) {
        info->isoSpeed = info->refIsoSpeed;
        info->expoTime = info->refExpoTime;
    }
    return ret;
}

int KovraMfnrImpl(int frameIdx, StMfnrParam* mfnr)
{
    LOGI("Enter %s.\n", __FUNCTION__);
    StMfnrRegInfo* reg = mfnr->regInfo;
    if (reg->processedFrames < mfnr->frameNum) {
        const int ret = TemporalAvgUseHomography(mfnr, frameIdx);
        if (ret != 0) {
            LOGE("%s() line = %d, return error!", __FUNCTION__, __LINE__);
            // A positive status only drops this frame and the burst goes on. A negative one is
            // returned, and the images are freed only if no further frame is due, since later
            // frames still need them.
            if (ret < 0) {
                if (frameIdx + 1 >= mfnr->frameNum) {
                    ImgMemoryFree(mfnr);
                }
                return ret;
            }
        }
    }
    // Before the last frame there is nothing to finish. A frame that failed has already returned,
    // so it is not counted.
    if (frameIdx + 1 < mfnr->frameNum) {
        ++reg->processedFrames;
        LOGI("Exist %s.\n", __FUNCTION__);
        return 0;
    }
    int ret = 0;
    if (mfnr->runEShort == 1) {
        ret = HomographyEShort(mfnr, mfnr->rawInfo);
        if (ret < 0) {
            LOGE("return error,ret:%d\n", ret);
        }
    }
    // The output is built only if the E-short step did not fail; a positive status from that step
    // does not stop it.
    if (ret >= 0) {
        ret = GetDstImg(mfnr);
        if (ret != 0) {
            LOGE("return error,ret:%d\n", ret);
        }
    }
    // Reached on success and on failure alike. The ghost percentages checked below are in regInfo,
    // so the images can go first.
    ImgMemoryFree(mfnr);
    if (ret < 0) {
        return ret;
    }
    const int check = CheckGhostPercent(reg->ghostPercent, mfnr->frameNum);
    if (check < 0) {
        LOGE("check_ghost_percent return error!");
    }
    return check;
}

int TemporalAvgUseHomography(StMfnrParam* mfnr, int frameIdx)
{
    LOGI("enter %s()\n", __FUNCTION__);
    StMfnrRawPath& raw = mfnr->raw;
    // All three images are required from frame 0 on, although the match image is first filled for
    // frame 1.
    if (raw.rawFrame.plane[0] == nullptr || mfnr->greyRef.plane[0] == nullptr || mfnr->greyMatch.plane[0] == nullptr) {
        LOGE("invalid input");
        return -995;
    }
    if (frameIdx == 0) {
        return ProcessReferenceImg(mfnr);
    }
    HMatrix h;
    bool registered = false;
    int ret = ProcessMatchImg(mfnr, frameIdx, &h, &registered);
    // Covers three endings: a failure, a frame rejected with a positive status, and a frame that
    // needed only its grey image, which counts as success.
    if (ret != 0 || !registered) {
        if (ret == 0) {
            LOGI("%s() OK!\n", __FUNCTION__);
        }
        return ret;
    }
    // Normally everything exists since frame 0 and only the sizes and plane pointers are set
    // again.
    ret = InitRawPathImages(mfnr);
    if (ret != 0) {
        return ret;
    }
    SplitBayerU16(&raw.rawFrame, &raw.curBayer);
    // The warp falls back to reference samples where the frame has none, so such places show no
    // difference from the reference.
    ret = HomographyWarp(&raw.curBayer, &raw.refBayer, &raw.warpBayer, &h);
    if (ret != 0) {
        return ret;
    }
    LOGI("ghost_detection...");
    StRawGhostParam gp = {};
    ret = GhostDetectionFov(&gp, mfnr, raw.bayerPattern);
    if (ret != 0) {
        LOGE("GhostDetectionFov Error! ret = %d\n", ret);
        return ret;
    }
    // Stored by frame index; KovraMfnrImpl passes the whole array to the ghost check after the
    // last frame.
    mfnr->regInfo->ghostPercent[frameIdx] = gp.ghostPercent;
    LOGI("ghost_percent of frame index %d is %f\n", frameIdx, static_cast<double>(gp.ghostPercent));
    ret = BlendByGhostMask(mfnr);
    if (ret != 0) {
        LOGE("ERROR: %s failed in %s line %d,error code:%d !\n", "fusion_raw_frame", __FUNCTION__, __LINE__, ret);
    }
    return ret;
}

int BypassKovraMfnr(StMfnrParam* mfnr)
{
    LOGI("Enter %s", __FUNCTION__);
    StMfnrRawPath& raw = mfnr->raw;
    const Pic& in = raw.rawFrame;
    Pic& out = raw.output;
    // The output may be larger than the input but not smaller. The limits on the bit width keep
    // both shifts below in range.
    if (in.plane[0] == nullptr || out.plane[0] == nullptr || out.width < in.width || out.height < in.height ||
        raw.bitWidth < 1 || raw.bitWidth > 16) {
        LOGE("invalid input");
        return -995;
    }
    const int bits = raw.bitWidth;
    for (int y = 0; y < in.height; ++y) {
        const uint16_t* s = static_cast<const uint16_t*>(in.plane[0]) + static_cast<size_t>(y) * in.stride;
        uint16_t* d = static_cast<uint16_t*>(out.plane[0]) + static_cast<size_t>(y) * out.stride;
        for (int x = 0; x < in.width; ++x) {
            const uint32_t v = s[x];
            // Wider samples drop low bits and narrower ones gain zero bits: 65535 at 16 bits
            // becomes 16383, while 1023 at 10 bits becomes 16368. The cap matters for a sample
            // above its nominal width: 5000 at 10 bits would be 80000, too large for 16 bits.
            d[x] = static_cast<uint16_t>(bits > 13 ? v >> (bits - kOutBits) : std::min<uint32_t>(v << (kOutBits - bits), 65535));
        }
    }
    RaiseBlackLevels(&raw);
    if (raw.weightImage != nullptr) {
        // The weight image is half size with padded rows: a 4000 x 3000 frame fills 2048 * 1500
        // entries.
        const size_t n = static_cast<size_t>(HalfStride(in.width / 2)) * (in.height / 2);
        std::fill(raw.weightImage, raw.weightImage + n, kBypassWeight);
    }
    LOGI("Exist %s", __FUNCTION__);
    ImgMemoryFree(mfnr);
    return 0;
}

// Turns a raw frame into the 8-bit grey image used for registration: samples are limited to the
// bit depth, the green is extracted at reduced size, then tone-mapped. It works on copies, so the
// raw frame stays unchanged for the later Bayer split.
int ProcessImage(StMfnrParam* mfnr, const Pic* raw, Pic* grey, int bits, int pattern, int half)
{
    if (raw == nullptr || grey == nullptr || raw->plane[0] == nullptr || grey->plane[0] == nullptr || bits < 1 ||
        bits > 16 || raw->width < 2 || raw->height < 2) {
        LOGE("invalid input");
        return -995;
    }
    const int w = raw->width;
    const int h = raw->height;
    const int s = raw->stride;
    const int h2 = half ? h / 2 : h;
    const int s2 = half ? HalfStride(w / 2) : s;
    // Checked before anything is allocated, because the tone step writes rows s2 apart into the
    // grey image.
    if (grey->stride < s2 || grey->height < h2) {
        LOGE("invalid input");
        return -995;
    }
    const char* tag = __FUNCTION__;
    const size_t n = static_cast<size_t>(h) * s;
    const size_t n2 = static_cast<size_t>(h2) * s2;
    auto* copy = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(n * 2), tag));
    auto* clamped = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(n * 2), tag));
    auto* work = static_cast<uint8_t*>(MallocWithTag(static_cast<int>(n2), tag));
    auto* greySrc = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(n2 * 2), tag));
    // Every return below this point goes through this helper, so the four buffers share one
    // lifetime. A new exit has to call it as well.
    auto release = [&]() {
        for (void* b : {static_cast<void*>(copy), static_cast<void*>(clamped), static_cast<void*>(work),
                        static_cast<void*>(greySrc)}) {
            FreeWithTag(b, tag);
        }
    };
    if (copy == nullptr || clamped == nullptr || work == nullptr || greySrc == nullptr) {
        LOGE("malloc memory error!");
        release();
        return -1000;
    }
    if (memset_s(work, n2, 0, n2) != EOK || memset_s(greySrc, n2 * 2, 0, n2 * 2) != EOK) {
        LOGE("memset_s error!");
        release();
        return -989;
    }
    if (memcpy_s(copy, n * 2, raw->plane[0], n * 2) != EOK) {
        LOGE("memcpy_s error!");
        release();
        return -989;
    }
    const uint32_t maxValue = (1u << bits) - 1;
    // Keeps samples within the maximum that is handed to the equalisation, 1023 for 10 bits.
    for (size_t i = 0; i < n; ++i) {
        clamped[i] = static_cast<uint16_t>(std::min<uint32_t>(copy[i], maxValue));
    }
    int ret = ExtractBayerGreenHalf(greySrc, clamped, pattern, h, w, s, s2);
    if (ret == 0) {
        auto* dst = static_cast<unsigned char*>(grey->plane[0]);
        // The gamma step reads the brightness structure, so the caller must have set this frame's
        // gain before calling. The other branch ignores the gain and uses the black level instead.
        if (mfnr->brightnessNormalize.paramsCFG.run == 1) {
            ret = RunGamma(greySrc, dst, w / 2, h / 2, s2, &mfnr->brightnessNormalize, bits);
            if (ret != 0) {
                LOGE("RunGamma return error,ret:%d\n", ret);
            }
        } else {
            ret = HistEqualizationBlur(greySrc, dst, w / 2, h / 2, s2, static_cast<int>(maxValue), mfnr->blackLevel10,
                                       work);
        }
    }
    release();
    return ret;
}

// Warps with the nearest sample, separately in each Bayer plane, so colours do not mix and no new
// values arise. Where the frame has no source, the reference sample at the same place is used.
int HomographyWarp(const Pic* frame, const Pic* reference, Pic* out, const HMatrix* h)
{
    LOGI("%s() IN!\n", __FUNCTION__);
    if (frame == nullptr || reference == nullptr || out == nullptr || h == nullptr || frame->plane[0] == nullptr ||
        reference->plane[0] == nullptr || out->plane[0] == nullptr || frame->width < out->width ||
        frame->height < out->height || reference->width < out->width || reference->height < out->height) {
        return -995;
    }
    const int w = out->width;
    const int ht = out->height;
    const int planes = std::min({frame->planeNum, reference->planeNum, out->planeNum});
    for (int y = 0; y < ht; ++y) {
        for (int x = 0; x < w; ++x) {
            float sx = 0.0f;
            float sy = 0.0f;
            bool inside = MapPosition(h, static_cast<float>(x), static_cast<float>(y), &sx, &sy);
            int xi = 0;
            int yi = 0;
            if (inside) {
                const float fx = sx + 0.5f;
                const float fy = sy + 0.5f;
                // With the added half, truncation rounds to the nearest sample. It also goes
                // towards zero, so anything above -1 lands on 0. The upper limit leaves out the
                // last column and row: with w = 100, sx = 98.4 gives 98, while 98.5 gives 99 and
                // falls back to the reference.
                inside = fx > -1.0f && fx < static_cast<float>(w - 1) && fy > -1.0f && fy < static_cast<float>(ht - 1);
                if (inside) {
                    xi = static_cast<int>(fx);
                    yi = static_cast<int>(fy);
                }
            }
            // One position serves all planes, which keeps the colours of a cell together.
            for (int k = 0; k < planes; ++k) {
                const uint16_t v = inside ? PlaneOf(frame, k)[static_cast<size_t>(yi) * frame->stride + xi]
                                          : PlaneOf(reference, k)[static_cast<size_t>(y) * reference->stride + x];
                PlaneOf(out, k)[static_cast<size_t>(y) * out->stride + x] = v;
            }
        }
    }
    return 0;
}

// Resamples with a 4 x 4 kernel at positions cut to 1/8 sample. Pixels whose source falls outside
// the image keep their own unwarped value.
int HomographyWarpLanczos(const Pic* src, Pic* dst, const HMatrix* h)
{
    LOGI("%s() IN!\n", __FUNCTION__);
    if (src == nullptr || dst == nullptr || h == nullptr || src->plane[0] == nullptr || dst->plane[0] == nullptr ||
        dst->width > src->width || dst->height > src->height) {
        return -995;
    }
    const int planes = std::min(src->planeNum, dst->planeNum);
    Pic temp = {};
    const Pic* from = src;
    // In-place use needs a copy, since rows already written would otherwise be read again as
    // source.
    if (src->plane[0] == dst->plane[0]) {
        if (InitPicU16(&temp, src->width, src->height, src->stride, src->planeNum) != 0) {
            LOGE("%s(),%dline, iMALLOC error!", __FUNCTION__, __LINE__);
            return -1000;
        }
        const size_t bytes = PlaneSamples(src) * src->planeNum * sizeof(uint16_t);
        if (memcpy_s(temp.plane[0], bytes, src->plane[0], bytes) != EOK) {
            LOGE("memcpy_s failed");
            DestroyPicU16(&temp);
            return -989;
        }
        from = &temp;
    }
    const int w = from->width;
    const int ht = from->height;
    for (int k = 0; k < planes; ++k) {
        const uint16_t* in = PlaneOf(from, k);
        uint16_t* out = PlaneOf(dst, k);
        for (int y = 0; y < dst->height; ++y) {
            for (int x = 0; x < dst->width; ++x) {
                const uint16_t own = in[static_cast<size_t>(y) * from->stride + x];
                float sx = 0.0f;
                float sy = 0.0f;
                uint16_t value = own;
                if (MapPosition(h, static_cast<float>(x), static_cast<float>(y), &sx, &sy) && sx > -1.0f &&
                    sx < static_cast<float>(w) && sy > -1.0f && sy < static_cast<float>(ht)) {
                    const int ix = static_cast<int>(sx);
                    const int iy = static_cast<int>(sy);
                    // The fraction in eighths: sx = 10.4 gives 83 - 80 = 3. Between -1 and 0 the
                    // whole part is 0 and the fraction negative, hence the absolute values in the
                    // table index, which runs from 0 to 63.
                    const int fx = static_cast<int>(8.0f * sx) - 8 * ix;
                    const int fy = static_cast<int>(8.0f * sy) - 8 * iy;
                    const int16_t* weights = g_lanczosWarpWeights[std::abs(fx) + 8 * std::abs(fy)];
                    int64_t sum = 0;
                    for (int i = 0; i < 4; ++i) {
                        // The taps span one sample before to two after the whole position, so near
                        // the borders they are mirrored back inside.
                        const size_t row = static_cast<size_t>(Mirror(iy - 1 + i, ht)) * from->stride;
                        for (int j = 0; j < 4; ++j) {
                            sum += static_cast<int64_t>(weights[4 * i + j]) * in[row + Mirror(ix - 1 + j, w)];
                        }
                    }
                    const int64_t weightSum = weights[kLanczosTaps];
                    // Divides by the weight sum stored behind the taps, with rounding. The clamp
                    // is needed because a kernel with negative weights can overshoot at edges.
                    value = static_cast<uint16_t>(std::clamp<int64_t>((sum + weightSum / 2) / weightSum, 0, 65535));
                }
                out[static_cast<size_t>(y) * dst->stride + x] = value;
            }
        }
        LOGI("YLanczosWarpNoMirror plane %d", k);
    }
    // temp starts out zeroed, so this one call serves both the in-place and the separate case.
    DestroyPicU16(&temp);
    return 0;
}

// Resamples a Bayer mosaic in 2 x 2 cells, with the matrix in cell units, and mirrors the result
// into the side margins of the rows it covers. Rows outside the rectangle are left alone. No copy
// is taken, so src and out need separate memory.
int FillBlank3(const Pic* src, Pic* out, const HMatrix* h, const FillBlankRect* rect)
{
    if (src == nullptr || out == nullptr || h == nullptr || rect == nullptr || src->plane[0] == nullptr ||
        out->plane[0] == nullptr || !FiniteH(h)) {
        return -995;
    }
    const int cellsW = src->width / 2;
    const int cellsH = src->height / 2;
    const int outCellsW = out->width / 2;
    // The pixel bounds become cell bounds with 0 <= c0 <= c1 <= outCellsW; a reversed rectangle
    // ends up empty.
    const int c0 = std::clamp(rect->left / 2, 0, outCellsW);
    const int c1 = std::clamp(rect->right / 2, c0, outCellsW);
    const int r0 = std::clamp(rect->top / 2, 0, out->height / 2);
    const int r1 = std::clamp(rect->bottom / 2, r0, out->height / 2);
    const auto* in = static_cast<const uint16_t*>(src->plane[0]);
    auto* o = static_cast<uint16_t*>(out->plane[0]);
    auto at = [&](int row, int col) { return static_cast<uint32_t>(in[static_cast<size_t>(row) * src->stride + col]); };
    for (int cy = r0; cy < r1; ++cy) {
        float invW = 0.0f;
        bool validW = false;
        for (int cx = c0; cx < c1; ++cx) {
            const float x = static_cast<float>(cx);
            const float y = static_cast<float>(cy);
            // The division is done for every fourth cell and reused for the next three, so the
            // perspective term moves in steps of four cells counted from c0. An invalid
            // denominator skips the whole group, whose output keeps its old content.
            if ((cx - c0) % 4 == 0) {
                const float den = h->h[6] * x + h->h[7] * y + 1.0f;
                validW = den != 0.0f && std::isfinite(den);
                invW = validW ? 1.0f / den : 0.0f;
            }
            if (!validW) {
                continue;
            }
            const float px = (h->h[0] * x + h->h[1] * y + h->h[2]) * invW * 128.0f;
            const float py = (h->h[3] * x + h->h[4] * y + h->h[5]) * invW * 128.0f;
            // Written as a negated condition so that NaN is rejected too. The upper limits keep
            // the right and lower neighbour cells inside the source.
            if (!(px >= 0.0f && py >= 0.0f && px < 128.0f * (cellsW - 1) && py < 128.0f * (cellsH - 1))) {
                continue;
            }
            // Positions are in 1/128 cell: 10.25 cells is 1312, which splits into cell 10 and
            // fraction 32.
            const int xi = static_cast<int>(px);
            const int yi = static_cast<int>(py);
            const int ix = xi >> 7;
            const int iy = yi >> 7;
            const uint32_t fx = static_cast<uint32_t>(xi & 127);
            const uint32_t fy = static_cast<uint32_t>(yi & 127);
            for (int dy = 0; dy < 2; ++dy) {
                for (int dx = 0; dx < 2; ++dx) {
                    const int ra = 2 * iy + dy;
                    const int rb = 2 * (iy + 1) + dy;
                    const int ca = 2 * ix + dx;
                    const int cb = 2 * (ix + 1) + dx;
                    // Samples of the same colour in neighbouring cells are blended. The weights
                    // add up to 128, yet only 6 bits are dropped here, so one extra bit of
                    // precision survives until the final shift by 8: a flat 1000 gives 2000, then
                    // 1000 again.
                    const uint32_t top = (at(ra, ca) * (128 - fx) + at(ra, cb) * fx + 32) >> 6;
                    const uint32_t bottom = (at(rb, ca) * (128 - fx) + at(rb, cb) * fx + 32) >> 6;
                    const uint32_t v = (top * (128 - fy) + bottom * fy + 128) >> 8;
                    o[static_cast<size_t>(2 * cy + dy) * out->stride + 2 * cx + dx] =
                        static_cast<uint16_t>(std::min<uint32_t>(v, 65535));
                }
            }
        }
        if (c1 == c0) {
            continue;
        }
        // Margins: cells mirrored about the band's first and last cell.
        for (int dy = 0; dy < 2; ++dy) {
            uint16_t* row = o + static_cast<size_t>(2 * cy + dy) * out->stride;
            for (int k = 0; k < c0; ++k) {
                // With c0 = 3, cells 2, 1 and 0 take cells 3, 4 and 5. A band narrower than the
                // margin repeats its last cell. The 4 bytes copied are one row of a cell, two
                // samples.
                const int from = std::min(c0 + k, c1 - 1);
                if (memcpy_s(row + 2 * (c0 - 1 - k), 4, row + 2 * from, 4) != EOK) {
                    LOGE("memcpy_s error!");
                    return -989;
                }
            }
            for (int k = 0; c1 + k < outCellsW; ++k) {
                const int from = std::max(c1 - 1 - k, c0);
                if (memcpy_s(row + 2 * (c1 + k), 4, row + 2 * from, 4) != EOK) {
                    LOGE("memcpy_s error!");
                    return -989;
                }
            }
        }
    }
    return 0;
}

void RawPathMemoryFree(StMfnrParam* mfnr)
{
    if (mfnr == nullptr) {
        return;
    }
    StMfnrRawPath& raw = mfnr->raw;
    for (Pic* pic : {&raw.refGhost, &raw.refBayer, &raw.curBayer, &raw.warpBayer, &raw.accumBayer}) {
        DestroyPicU16(pic);
    }
    // Only a mask allocated by InitRawPathImages is freed. Clearing the context's pointer makes
    // the next burst allocate a new one instead of using freed memory.
    if (raw.maskOwned == 1) {
        FreeWithTag(mfnr->regMask, kRawTag);
        mfnr->regMask = nullptr;
        raw.maskOwned = 0;
    }
    // Cleared in either case: it merely repeats regMask, and the plane pointers below refer to the
    // images just destroyed.
    raw.ghostMask = nullptr;
    for (int k = 0; k < kBayerPlanes; ++k) {
        raw.inputPlanes[k] = nullptr;
        raw.outputPlanes[k] = nullptr;
        raw.accumPlanes[k] = nullptr;
    }
    raw.planeCount = 0;
}
