/*
 * Refuses a host's set-up record or per-frame record that breaks the pipeline's rules, and
 * computes the NV12 byte counts its buffers must hold. A frame goes through CheckRunParams, which
 * settles its place in the request, then CheckRunInfo, which walks a fixed table of checks and
 * stops at the first failure. The order matters: the geometry is proven positive before buffer
 * sizes are computed from it and faces are clipped to it. The checks share nothing but the
 * caller's record and message text; the colour-matrix normalisation and the face clipping write to
 * that record.
 */
#include "pipeline/run_checks.h"

#include <algorithm>
#include <climits>

#include "common/log.h"
#include "pipeline/stat_info.h"

namespace {

// CHECK_FAIL yields this value through the comma operator: the report runs first, then the whole
// expression takes the status, so a check can report and return in one statement.
constexpr int kCheckFailed = -995;

// The message rule, then the check's status.
#define CHECK_FAIL(text, fmt, ...) (REPORT_STAT_MESSAGE(text, fmt, ##__VA_ARGS__), kCheckFailed)

// Matches plain ones on the diagonal, not an identity scaled by 1024, so a matrix that was
// normalised once does not match again and repeated calls change nothing.
bool IsIntegerIdentity(const int32_t* ccm)
{
    static const int32_t kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    return std::equal(ccm, ccm + 9, kIdentity);
}

// Rewrites an identity given with 1 as one given with 1024, the scale on which CheckCCM expects a
// row to sum to about 1024. Only the diagonal is written, because the other six entries are known
// to be 0 here. A matrix that differs in a single entry stays as the host gave it.
void NormalizeCcm(KovraRunInfoT* runInfo)
{
    if (IsIntegerIdentity(runInfo->ccm)) {
        runInfo->ccm[0] = 1024;
        runInfo->ccm[4] = 1024;
        runInfo->ccm[8] = 1024;
    }
}

// Gives -1 when the buffer cannot be asked for its size. Nv12Bytes turns negative factors into
// INT64_MAX, so a needed size is never below 0 and the callers' plain size < need comparison
// refuses such a buffer without a separate test.
int64_t BufferSize(IBuf* ibuf)
{
    if (ibuf == nullptr || ibuf->getSize == nullptr) {
        return -1;
    }
    return static_cast<int64_t>(ibuf->getSize(ibuf));
}

// Clips one face to the image, corners inclusive, and keeps the result only if something is left.
// With yuvWidth 4000, left -20 and right 100 become 0 and 100, while a face from 4100 to 4200
// collapses to 3999 on both sides and is refused.
int CheckClampedFace(KovraRunInfoT* runInfo, int index, char* messageText)
{
    FaceRectT& rect = runInfo->face[index].faceRect;
    // std::clamp needs a lower bound that is not above the upper one, so width and height must be
    // at least 1 by now; CheckZoomParams ensures that earlier in CheckRunInfo.
    const int maxX = runInfo->yuvWidth - 1;
    const int maxY = runInfo->yuvHeight - 1;
    const int left = std::clamp(rect.left, 0, maxX);
    const int right = std::clamp(rect.right, 0, maxX);
    const int top = std::clamp(rect.top, 0, maxY);
    const int bottom = std::clamp(rect.bottom, 0, maxY);
    // Equal corners count as empty, so a face reduced to a single column or row is refused.
    // Corners given the wrong way round fail here too, since clipping leaves them reversed or
    // makes them equal.
    if (left >= right || top >= bottom) {
        LOGE("Error: face[%d].faceRect left=%d, right=%d, top=%d, bottom=%d after clip\n", index, left, right, top,
             bottom);
        return CHECK_FAIL(messageText,
                          "Error: frameIndex %d, face[%d].faceRect left=%d, right=%d, top=%d, bottom=%d after clip\n",
                          runInfo->frameIdx, index, left, right, top, bottom);
    }
    // Reached only by a face that passed, so a refused rectangle keeps the host's values; the
    // faces before it in the array are already clipped by then.
    rect.left = left;
    rect.right = right;
    rect.top = top;
    rect.bottom = bottom;
    return 0;
}

// Bytes of an NV12 image of stride x slice height samples of sampleBytes bytes. The product of
// the two factors is bounded before it is scaled: an extent that no host buffer (32-bit sizes)
// could hold, or a negative factor, gives INT64_MAX, which no buffer holds either.
int64_t Nv12Bytes(int32_t stride, int32_t sliceHeight, int sampleBytes)
{
    // With at most 2^40 samples, the scaling in the return statement stays below 2^42 for 1 or 2
    // bytes a sample and cannot overflow.
    constexpr int64_t kMaxSamples = int64_t(1) << 40;
    if (stride < 0 || sliceHeight < 0) {
        return INT64_MAX;
    }
    const int64_t samples = static_cast<int64_t>(stride) * sliceHeight;  // below 2^62
    if (samples > kMaxSamples) {
        return INT64_MAX;
    }
    // Luma takes one sample per pixel and the interleaved chroma another half. A 4096 x 3072
    // extent has 12,582,912 samples, 18,874,368 with chroma: that many bytes at 1 byte a sample,
    // 37,748,736 at 2.
    return samples * 3 / 2 * sampleBytes;
}

}  // namespace

int64_t InputFrameBytes(const KovraRunInfoT* runInfo)
{
    return Nv12Bytes(runInfo->yuvStride, runInfo->yuvSliceHeight, 2);
}

int64_t OutputFrameBytes(const KovraRunInfoT* runInfo)
{
    return Nv12Bytes(runInfo->outStride, runInfo->outSliceHeight, 1);
}

int CheckInitParams(const KovraInitInfoT* initInfo, int size)
{
    // The size comes first because it shows whether the caller built the record with the same
    // layout; no member is read until it matches. The pointers after it are tested for null only,
    // and the first missing one ends the check.
    if (size != static_cast<int>(sizeof(KovraInitInfoT))) {
        LOGI("Error: size of KovraInitInfoT %d != %lu.", size, static_cast<unsigned long>(sizeof(KovraInitInfoT)));
        return kCheckFailed;
    }
    if (initInfo == nullptr) {
        LOGE("Error: init arg is invalid\n");
        return kCheckFailed;
    }
    if (initInfo->configFilePath == nullptr) {
        LOGE("Error: configFilePath is invalid\n");
        return kCheckFailed;
    }
    if (initInfo->clFilePath == nullptr) {
        LOGE("Error: clFilePath is invalid\n");
        return kCheckFailed;
    }
    if (initInfo->memAllocator == nullptr) {
        LOGE("Error: memAllocator is invalid\n");
        return kCheckFailed;
    }
    if (initInfo->raw2yuvClient == nullptr) {
        LOGE("Error: raw2yuvClient is invalid\n");
        return kCheckFailed;
    }
    return 0;
}

// Admits frames strictly in sequence: with framesDone 2 only frameIdx 2 passes, so a repeated or
// skipped frame is refused. In a request of 4 frames the last accepted index is 3.
int CheckRunParams(KovraRunInfoT* runInfo, int32_t framesDone, char* messageText)
{
    LOGI("Enter %s\n", __FUNCTION__);
    if (runInfo == nullptr) {
        return kCheckFailed;
    }
    if (runInfo->frameIdx != framesDone) {
        LOGE("Error: frameIdx is invalid\n");
        // In this message frameIndex is the index that was expected and frameIdx the one the host
        // gave.
        return CHECK_FAIL(messageText, "Error: frameIndex %d, frameIdx %d is invalid! \n", framesDone,
                          runInfo->frameIdx);
    }
    if (runInfo->frameIdx >= runInfo->frameNum) {
        LOGE("Error: frameIdx is %d out of frameNum %d \n", runInfo->frameIdx, runInfo->frameNum);
        return CHECK_FAIL(messageText, "Error: frameIndex %d, frameIdx is %d out of frameNum %d \n", runInfo->frameIdx,
                          runInfo->frameIdx, runInfo->frameNum);
    }
    return CheckRunInfo(runInfo, messageText);
}

int CheckRunInfo(KovraRunInfoT* runInfo, char* messageText)
{
    using Check = int (*)(KovraRunInfoT*, char*);
    struct Step {
        Check check;
        const char* failure;
    };
    // Checks taking a const record are wrapped in captureless lambdas, which convert to the
    // table's single function-pointer type; CheckFaceParams has that type already because it
    // writes to the record. A new check belongs after those whose guarantees it relies on.
    static const Step kSteps[] = {
        {[](KovraRunInfoT* r, char* t) { return CheckBasicParams(r, t); }, "Error: CheckFlag failed!"},
        {[](KovraRunInfoT* r, char* t) { return CheckDataPoint(r, t); }, "Error:CheckDataPoint failed!"},
        {[](KovraRunInfoT* r, char* t) { return CheckZoomParams(r, t); }, "Error: CheckWidthAndHeight failed!"},
        {[](KovraRunInfoT* r, char* t) { return CheckBufferParams(r, t); }, "Error: CheckBufferParams failed!"},
        {[](KovraRunInfoT* r, char* t) { return CheckISPParams(r, t); }, "Error: CheckOtherParams failed!"},
        {CheckFaceParams, "Error: Face params!\n"},
    };
    if (runInfo == nullptr) {
        return kCheckFailed;
    }
    // Runs ahead of the table, so the matrix is normalised even when a check then refuses the
    // frame.
    NormalizeCcm(runInfo);
    for (const Step& step : kSteps) {
        int ret = step.check(runInfo, messageText);
        if (ret != 0) {
            LOGE("%s", step.failure);
            return ret;
        }
    }
    return 0;
}

int CheckBasicParams(const KovraRunInfoT* runInfo, char* messageText)
{
    const int frameIdx = runInfo->frameIdx;
    if (runInfo->algoType > 3) {
        LOGE("Error: algoType is %d \n", static_cast<int>(runInfo->algoType));
        return CHECK_FAIL(messageText, "Error: frameIndex %d, algoType is %d \n", frameIdx,
                          static_cast<int>(runInfo->algoType));
    }
    // The accepted ids have gaps: 3 and 5 lie between valid ones and are still refused, so a range
    // comparison cannot replace the list.
    static const uint32_t kCameras[] = {0, 1, 2, 4, 6};
    if (std::find(std::begin(kCameras), std::end(kCameras), runInfo->cameraID) == std::end(kCameras)) {
        LOGE("Error: cameraID is %d \n", static_cast<int>(runInfo->cameraID));
        return kCheckFailed;
    }
    if (runInfo->isVividColor >= 3) {
        return CHECK_FAIL(messageText, "Error: frameIndex %d, isVividColor is %d \n", frameIdx,
                          static_cast<int>(runInfo->isVividColor));
    }
    // Both ends are accepted; a request of a single frame is refused.
    if (runInfo->frameNum < 2 || runInfo->frameNum > kMaxFrameNum) {
        LOGE("Error: frameNum is %d \n", runInfo->frameNum);
        return CHECK_FAIL(messageText, "Error: frameIndex %d, frameNum is %d \n", frameIdx, runInfo->frameNum);
    }
    return 0;
}

// The input depth must be exactly 10, 12 or 14 bits. The two pointers are tested for presence
// only; the size of the input buffer is left to CheckBufferParams.
int CheckDataPoint(const KovraRunInfoT* runInfo, char* messageText)
{
    const int frameIdx = runInfo->frameIdx;
    const int bits = runInfo->yuvSrcBitwidth;
    if (bits != 10 && bits != 12 && bits != 14) {
        LOGE("Error: yuvSrcBitwidth is %d\n", bits);
        return CHECK_FAIL(messageText, "Error: frameIndex %d, yuvSrcBitwidth is %d\n", frameIdx, bits);
    }
    if (runInfo->imageSrcYuv == nullptr) {
        LOGE("Error: imageSrcYuv Data pointer is NULL\n");
        return CHECK_FAIL(messageText, "Error: frameIndex %d, imageSrcYuv Data pointer is NULL\n", frameIdx);
    }
    if (runInfo->pInputSettingBuffer == nullptr) {
        LOGE("pInputSettingBuffer Data pointer is NULL\n");
        return CHECK_FAIL(messageText, "Error: frameIndex %d, pInputSettingBuffer Data pointer is NULL\n", frameIdx);
    }
    return 0;
}

// Establishes the positive, even input extent that the buffer and face checks build on. Stride and
// slice height may exceed the visible size but not fall below it: 4000 x 3000 passes with a stride
// of 4096 and fails with 3999.
int CheckZoomParams(const KovraRunInfoT* runInfo, char* messageText)
{
    const int frameIdx = runInfo->frameIdx;
    const int w = runInfo->yuvWidth;
    const int h = runInfo->yuvHeight;
    // Planes of NV12 need even sizes.
    if (w <= 0 || h <= 0 || runInfo->yuvStride < w || w % 2 != 0 || h % 2 != 0) {
        return CHECK_FAIL(
            messageText,
            "Error: frameIndex %d, Image Size Not Support, yuvWidth = %d, yuvHeight = %d, yuvStride = %d.\n", frameIdx,
            w, h, runInfo->yuvStride);
    }
    if (runInfo->yuvSliceHeight < h) {
        return CHECK_FAIL(messageText,
                          "Error: frameIndex %d, Image Size Not Support, yuvSliceHeight = %d, yuvHeight = %d.\n",
                          frameIdx, runInfo->yuvSliceHeight, h);
    }
    // The negated greater-than refuses NaN as well: a comparison with NaN is false, so testing
    // zoomRatio <= 1e-5 instead would let it through.
    if (!(static_cast<double>(runInfo->zoomRatio) > 1e-5)) {
        return CHECK_FAIL(messageText, "Error: frameIndex %d, zoomRatio is %f \n", frameIdx,
                          static_cast<double>(runInfo->zoomRatio));
    }
    const uint32_t rotation = runInfo->resRotation;
    if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) {
        return CHECK_FAIL(messageText, "Error: frameIndex %d, resRotation is %d \n", frameIdx,
                          static_cast<int>(rotation));
    }
    return 0;
}

int CheckBufferParams(const KovraRunInfoT* runInfo, char* messageText)
{
    const int frameIdx = runInfo->frameIdx;
    // A positive width with a stride not below it makes the stride positive too, and the same
    // holds for the heights, so the output size computed afterwards cannot be 0.
    if (runInfo->outWidth <= 0 || runInfo->outHeight <= 0 || runInfo->outStride < runInfo->outWidth ||
        runInfo->outSliceHeight < runInfo->outHeight) {
        return CHECK_FAIL(
            messageText,
            "Error: frameIndex %d, Output Size Not Support, outWidth = %d, outHeight = %d, outStride = %d, "
            "outSliceHeight = %d.\n",
            frameIdx, runInfo->outWidth, runInfo->outHeight, runInfo->outStride, runInfo->outSliceHeight);
    }
    const int64_t need = InputFrameBytes(runInfo);
    const int64_t size = BufferSize(runInfo->imageSrcYuv);
    // Two special values end here as well: -1 for a buffer without a size, and INT64_MAX for an
    // extent beyond the sample limit.
    if (size < need) {
        return CHECK_FAIL(messageText, "Error: frameIndex %d, imageSrcYuv size %lld is less than %lld.\n", frameIdx,
                          static_cast<long long>(size), static_cast<long long>(need));
    }
    if (runInfo->imageOutYuv != nullptr) {
        return CheckOutputBuffer(runInfo, messageText);
    }
    return 0;
}

int CheckOutputBuffer(const KovraRunInfoT* runInfo, char* messageText)
{
    const int64_t need = OutputFrameBytes(runInfo);
    const int64_t size = BufferSize(runInfo->imageOutYuv);
    // A stride or slice height of 0 gives a need of 0, which a buffer of whatever size would
    // satisfy. CheckBufferParams excludes that beforehand, but a direct call has only this test.
    if (need <= 0 || size < need) {
        return CHECK_FAIL(messageText, "Error: frameIndex %d, imageOutYuv size %lld is less than %lld.\n",
                          runInfo->frameIdx, static_cast<long long>(size), static_cast<long long>(need));
    }
    return 0;
}

int CheckISPParams(const KovraRunInfoT* runInfo, char* messageText)
{
    const int frameIdx = runInfo->frameIdx;
    if (runInfo->expoTime <= 0 || runInfo->isoSpeed <= 0) {
        LOGE("Error: expoTime is %d,isoSpeed is %d \n", runInfo->expoTime, runInfo->isoSpeed);
        return CHECK_FAIL(messageText, "Error: frameIndex %d, expoTime is %d, isoSpeed is %d \n", frameIdx,
                          runInfo->expoTime, runInfo->isoSpeed);
    }
    // The statistics sample the ISP gamma curve by its count: a count beyond the table is refused.
    if (runInfo->gammaNum < 0 || runInfo->gammaNum > kTableSize) {
        LOGE("Error: gammaNum is %d\n", runInfo->gammaNum);
        return CHECK_FAIL(messageText, "Error: frameIndex %d, gammaNum is %d\n", frameIdx, runInfo->gammaNum);
    }
    // One table with its inclusive bounds, so that a single loop serves all three. The gamma
    // tables may contain 0; gtmBps may not, as its entries run from 1 to 16384.
    struct Table {
        const char* name;
        const uint32_t* values;
        uint32_t low;
        uint32_t high;
    };
    const Table tables[] = {
        {"gammaBps", runInfo->gammaBps, 0, 4095},
        {"gammaIpe", runInfo->gammaIpe, 0, 1023},
        {"gtmBps", runInfo->gtmBps, 1, 16384},
    };
    for (const Table& table : tables) {
        // Covers all kTableSize entries whatever gammaNum says, so entries beyond the count must
        // be in range too.
        for (int i = 0; i < kTableSize; ++i) {
            const uint32_t v = table.values[i];
            if (v < table.low || v > table.high) {
                LOGE("Error: %s[%d] is %d\n", table.name, i, static_cast<int>(v));
                return CHECK_FAIL(messageText, "Error: frameIndex %d, %s[%d] is %d\n", frameIdx, table.name, i,
                                  static_cast<int>(v));
            }
        }
    }
    return 0;
}

int CheckFaceRects(const KovraRunInfoT* runInfo, char* messageText)
{
    // The minimum is taken on unsigned values before the conversion; otherwise a huge faceNum
    // could become a negative int and the loop would check nothing.
    const int faces = static_cast<int>(std::min<uint32_t>(runInfo->faceNum, kMaxFaceNum));
    for (int i = 0; i < faces; ++i) {
        const FaceRectT& f = runInfo->face[i].faceRect;
        // Corners are inclusive: left 0 and right 3999 give 4000. In 32 bits, a right of INT_MAX
        // with a left of -1 would overflow.
        const int64_t width = static_cast<int64_t>(f.right) - f.left + 1;
        const int64_t height = static_cast<int64_t>(f.bottom) - f.top + 1;
        // Size alone does not show that a face meets the image: one of 100 pixels starting at 5000
        // is small enough for a 4000-pixel input, yet lies wholly beside it.
        const bool outside = f.right < 0 || f.bottom < 0 || f.left >= runInfo->yuvWidth || f.top >= runInfo->yuvHeight;
        if (width < 1 || height < 1 || width > runInfo->yuvWidth || height > runInfo->yuvHeight || outside) {
            LOGE("Error: face[%d] (%d, %d, %d, %d) does not fit the %d x %d input\n", i, f.left, f.top, f.right,
                 f.bottom, runInfo->yuvWidth, runInfo->yuvHeight);
            return CHECK_FAIL(messageText,
                              "Error: frameIndex %d, face[%d] (%d, %d, %d, %d) does not fit the %d x %d input\n",
                              runInfo->frameIdx, i, f.left, f.top, f.right, f.bottom, runInfo->yuvWidth,
                              runInfo->yuvHeight);
        }
    }
    return 0;
}

int CheckFaceParams(KovraRunInfoT* runInfo, char* messageText)
{
    // The count is bounded before it is used to index the face array; 0 passes and leaves the loop
    // empty.
    if (runInfo->faceNum > static_cast<uint32_t>(kMaxFaceNum)) {
        LOGE("Error: faceNum is %d\n", static_cast<int>(runInfo->faceNum));
        return CHECK_FAIL(messageText, "Error: frameIndex %d, faceNum is %d\n", runInfo->frameIdx,
                          static_cast<int>(runInfo->faceNum));
    }
    for (int i = 0; i < static_cast<int>(runInfo->faceNum); ++i) {
        int ret = CheckClampedFace(runInfo, i, messageText);
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

int CheckCCM(const KovraRunInfoT* runInfo, char* messageText)
{
    const int32_t* c = runInfo->ccm;
    bool ok = std::all_of(c, c + 9, [](int32_t v) { return v >= -2500 && v <= 2500; });
    // Rows are summed only once every entry is known to lie within 2500 of zero, so a sum stays
    // within 7500 and cannot overflow. The row 1500, -400, -76 gives 1024 and passes; the
    // tolerance is 3 either way.
    for (int row = 0; ok && row < 3; ++row) {
        const int sum = c[3 * row] + c[3 * row + 1] + c[3 * row + 2];
        ok = sum >= 1021 && sum <= 1027;
    }
    if (!ok) {
        LOGE("Error ccm is %d, %d, %d, %d, %d, %d, %d, %d, %d,\n", c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7],
             c[8]);
        return CHECK_FAIL(messageText, "Error: frameIndex %d, ccm is %d, %d, %d, %d, %d, %d, %d, %d, %d,\n",
                          runInfo->frameIdx, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8]);
    }
    return 0;
}

int CheckBayerPattern(int bayerPattern, int cameraID, int bayerPatternFlag, char* messageText)
{
    // Patterns 4, 9 and those above 13 are refused for every camera, 10 to 13 only for cameras 0,
    // 4 and 6. Pattern 11 therefore passes with camera 1 and fails with camera 4.
    const bool refused = bayerPattern == 4 || bayerPattern == 9 || bayerPattern > 13 ||
                         (bayerPattern >= 10 && (cameraID == 0 || cameraID == 4 || cameraID == 6));
    if (refused) {
        LOGE("Error: cameraID = %d, bayerPattern = %d Not Support now!\n", cameraID, bayerPattern);
        return CHECK_FAIL(messageText, "Error: cameraID %d, bayerPattern = %d Not Support now!\n", cameraID,
                          bayerPattern);
    }
    if (bayerPatternFlag != 0 && bayerPatternFlag != 1) {
        LOGE("Error: bayerPatternFlag = %d\n", bayerPatternFlag);
        return CHECK_FAIL(messageText, "Error:  bayerPatternFlag = %d\n", bayerPatternFlag);
    }
    return 0;
}
