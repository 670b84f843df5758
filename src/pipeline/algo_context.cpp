/*
 * Prepares, adjusts and releases the record that holds one image request's settings and buffers.
 * InitGloble zeroes the context; CopyRunInfoTables and then InitKovra load the run info at frame
 * 0. InitKovra copies geometry and raw information first, because the image, raw and extra buffers
 * are sized from those copies. UpdateInitKovra later reads the registration's valid word and
 * decides whether the short-exposure path goes on. A failing step returns at once and leaves the
 * buffers made so far in the record, so UninitKovra has to run after an error too.
 */
#include "pipeline/algo_context.h"

#include <algorithm>
#include <climits>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"

namespace {

constexpr int kFusionBitDepth = 14;
// The largest value that fits in kFusionBitDepth bits (2^14 - 1), so the two constants have to
// change together.
constexpr uint32_t kMaxValueThDark = 16383;
constexpr int kSlfLimitBypass = 10;
constexpr int kNotRunStatus = -994;

// The second E-short flag follows a configuration word that nothing writes: it stays 0.
constexpr int32_t kSecondEShortFlag = 0;

// Relies on integer division dropping the remainder, so step must be positive: 555 with step 16
// gives 34 * 16 = 544.
int64_t AlignDown(int64_t value, int64_t step)
{
    return value / step * step;
}
// Adding step - 1 lifts a partial step to the next multiple and leaves exact multiples alone: 4000
// with step 64 gives 4063 / 64 * 64 = 4032, and 4032 stays 4032.
int64_t AlignUp(int64_t value, int64_t step)
{
    return (value + step - 1) / step * step;
}

// A zeroed pool block of `bytes` bytes, or null (bytes that do not fit the pool's int size).
void* AllocZeroed(int64_t bytes, const char* tag, int* status)
{
    *status = 0;
    // Callers compute the size in 64 bits. It is checked before the cast to int below, which would
    // otherwise turn a large size into a small or negative one.
    if (bytes <= 0 || bytes > INT_MAX) {
        *status = -1000;
        return nullptr;
    }
    void* block = MallocWithTag(static_cast<int>(bytes), tag);
    if (block == nullptr) {
        *status = -1000;
        return nullptr;
    }
    if (memset_s(block, static_cast<size_t>(bytes), 0, static_cast<size_t>(bytes)) != EOK) {
        // The block goes back to the pool here, so a null result leaves the caller with nothing to
        // free.
        FreeWithTag(block, tag);
        *status = -989;
        return nullptr;
    }
    return block;
}

// Takes the pointer by reference so that the record's own field becomes null. A second call on
// that field then does nothing, which lets UninitKovra run on a record that is partly filled or
// already released.
template <typename T>
void FreeAndClear(T*& pointer, const char* tag)
{
    if (pointer != nullptr) {
        FreeWithTag(pointer, tag);
        pointer = nullptr;
    }
}

// Maps the result to an index from 0 to 21, one per hundred: 1250 gives 12, 2099 gives 20, and
// 2100 or more gives 21. Division truncates towards zero, so -99 to 99 all give 0; the first test
// keeps -100 and below from producing a negative index.
int SceneIndex(int32_t finalSdResult)
{
    if (finalSdResult < -99) {
        return 0;
    }
    return finalSdResult < 2100 ? finalSdResult / 100 : 21;
}

void PrintKovraMode(const BypassCfgParams& bypass)
{
    LOGI("Bypass MFNR:%u !", bypass.MFNRBypass);
    LOGI("Bypass SLF:%u !", bypass.SLFBypass);
    LOGI("Bypass HDR:%u !", bypass.HDRBypass);
    LOGI("Bypass NET:%u !", bypass.NetProcessBypass);
    LOGI("Bypass EIS:%u !", bypass.EISBypass);
    LOGI("Bypass VIVID_HDR:%u !", bypass.VividHDRBypass);
    LOGI("Bypass SLCC:%u !", bypass.SLCCBypass);
}

void CopyGeometry(StSoftIspParam* record, const KovraRunInfoT* runInfo)
{
    StGeometry& g = record->geometry;
    g.inWidth = runInfo->yuvWidth;
    g.inHeight = runInfo->yuvHeight;
    g.inStride = runInfo->yuvStride;
    g.inFormat = runInfo->yuvFormat;
    g.inSliceHeight = runInfo->yuvSliceHeight;
    g.outSliceHeight = runInfo->outSliceHeight;
    g.outWidth = runInfo->outWidth;
    g.outHeight = runInfo->outHeight;
    g.outStride = runInfo->outStride;
    g.word7708 = runInfo->geometryWord7708;
    g.bitWidth = runInfo->yuvSrcBitwidth;
    g.word7716 = runInfo->geometryWord7716;
    g.word7640 = runInfo->geometryWord7640;
}

int CopyTables(StSoftIspParam* record, const KovraRunInfoT* runInfo)
{
    // One size serves all four copies because the record's tables share one type and length. A
    // table of another length would need its own size.
    const size_t bytes = sizeof(record->gammaBps);
    int err = memcpy_s(record->gammaBps, bytes, runInfo->gammaBps, bytes);
    if (err == EOK) {
        err = memcpy_s(record->gammaBps2, bytes, runInfo->gammaBps, bytes);
    }
    if (err == EOK) {
        err = memcpy_s(record->gtmBps, bytes, runInfo->gtmBps, bytes);
    }
    if (err == EOK) {
        err = memcpy_s(record->gtmBreakPoints, bytes, runInfo->gtmBreakPoints, bytes);
    }
    if (err != EOK) {
        LOGE("vantimo function failed, err = %d\n", err);
        return -989;
    }
    return 0;
}

// A pool block of `bytes` bytes left as the pool gives it, or null (-1000).
void* AllocUnfilled(int64_t bytes, const char* tag, int* status)
{
    void* block = bytes > 0 && bytes <= INT_MAX ? MallocWithTag(static_cast<int>(bytes), tag) : nullptr;
    *status = block == nullptr ? -1000 : 0;
    return block;
}

// Rows [first, first + rows) of an image of `stride` samples a row whose first `written`
// samples a stage writes.
struct WrittenRows {
    int64_t first;
    int64_t rows;
    int64_t written;
};

// Zeroes every sample of the block (`samples` long) outside the written rows' written samples:
// the padding and the rows between and after the bands stay as a zero-filled block had them.
void ZeroUnwritten(uint16_t* image, int64_t samples, int64_t stride, const WrittenRows* bands, int bandCount)
{
    int64_t next = 0;  // first sample not yet zeroed or written
    // Fills from next up to end, cut to the block length, then moves next forward. As next never
    // goes back, bands that overlap cannot zero samples already counted as written.
    auto zeroTo = [&](int64_t end) {
        end = std::min(end, samples);
        if (end > next) {
            std::fill(image + next, image + end, uint16_t{0});
        }
        next = std::max(next, end);
    };
    // With a stride of 8, 6 written samples, one band of two rows from row 0 and a block of 20
    // samples, the loop zeroes samples 6 and 7 and the call after it zeroes 14 to 19.
    for (int b = 0; b < bandCount; ++b) {
        for (int64_t r = bands[b].first; r < bands[b].first + bands[b].rows; ++r) {
            zeroTo(r * stride);
            next = std::max(next, std::min(r * stride + bands[b].written, samples));
        }
    }
    zeroTo(samples);
}

// The three images of the request. The de-process kernel writes the width x height pixels of
// imageExpRgb at every frame, never its row padding; imagePipleRgb is a whole copy of it before
// anything reads it; the reference rendering writes the luma and chroma rows of imageSegYuv at
// the output width. Only what no stage writes is zeroed.
int AllocImages(StSoftIspParam* record)
{
    const StGeometry& g = record->geometry;
    // Widened before multiplying, because a product past the int range has to reach the limit
    // check in AllocUnfilled as it is, not wrapped.
    const int64_t rgbSamples = static_cast<int64_t>(g.inHeight) * g.inStride * 3;
    // A luma plane of slice height times stride, plus half as many samples for chroma.
    const int64_t segSamples = static_cast<int64_t>(g.outSliceHeight) * g.outStride * 3 / 2;
    const int64_t rgbBytes = rgbSamples * static_cast<int64_t>(sizeof(uint16_t));
    const int64_t segBytes = segSamples * static_cast<int64_t>(sizeof(uint16_t));
    int status = 0;
    // Each block is stored in the record as soon as it exists, so UninitKovra can still free it
    // when a later allocation fails.
    record->imageExpRgb = static_cast<uint16_t*>(AllocUnfilled(rgbBytes, "InitKovra", &status));
    if (record->imageExpRgb == nullptr) {
        LOGE("Error:stSoftISPParam.imageExpRgb Malloc failed in %s\n", "InitKovra");
        return status;
    }
    const WrittenRows rgbRows = {0, g.inHeight, static_cast<int64_t>(g.inWidth) * 3};
    ZeroUnwritten(record->imageExpRgb, rgbSamples, static_cast<int64_t>(g.inStride) * 3, &rgbRows, 1);
    record->imagePipleRgb = static_cast<uint16_t*>(AllocUnfilled(rgbBytes, "InitKovra", &status));
    if (record->imagePipleRgb == nullptr) {
        LOGE("Error:stSoftISPParam.imagePipleRgb Malloc failed in %s\n", "InitKovra");
        return status;
    }
    record->imageSegYuv = static_cast<uint16_t*>(AllocUnfilled(segBytes, "InitKovra", &status));
    if (record->imageSegYuv == nullptr) {
        LOGE("Error:stSoftISPParam.imageSegYuv Malloc failed\n");
        return status;
    }
    // Chroma starts after the full luma slice, not after the last luma row. With a height of 1080
    // and a slice height of 1088, luma covers rows 0 to 1079 and chroma rows 1088 to 1627 of 1632;
    // rows 1080 to 1087 and 1628 to 1631 are zeroed.
    const WrittenRows segRows[2] = {{0, g.outHeight, g.outWidth}, {g.outSliceHeight, g.outHeight / 2, g.outWidth}};
    ZeroUnwritten(record->imageSegYuv, segSamples, g.outStride, segRows, 2);
    return 0;
}

int InitStRawInfo(StRawInfo* rawInfo, const KovraRunInfoT* runInfo)
{
    int err = memset_s(rawInfo, sizeof(*rawInfo), 0, sizeof(*rawInfo));
    if (err == EOK) {
        rawInfo->bitWidthWord = runInfo->yuvSrcBitwidth;
        rawInfo->height = runInfo->yuvHeight;
        // Reads bitWidthWord, so it has to follow that assignment. AllocRawBuffer takes the result
        // as its row length.
        rawInfo->alignedWord = static_cast<int32_t>(AlignUp(rawInfo->bitWidthWord, 64));
        rawInfo->expoTimeByte = static_cast<uint8_t>(runInfo->expoTime & 0xFF);
        rawInfo->bitWidth = runInfo->yuvSrcBitwidth;
        rawInfo->clearedWord = 0;
        rawInfo->isoSpeed = runInfo->isoSpeed;
        rawInfo->expoTime = runInfo->expoTime;
        for (int i = 0; i < 3; ++i) {
            // Drops the two lowest bits, a division by 4: a gain of 1024 is stored as 256.
            rawInfo->awbGain[i] = runInfo->awbGain[i] >> 2;
        }
        // The count is the source's size, so if the run info's table outgrew the record's,
        // memcpy_s would report an error instead of writing past the end.
        err = memcpy_s(rawInfo->ccm, sizeof(rawInfo->ccm), runInfo->ccm, sizeof(runInfo->ccm));
    }
    if (err == EOK) {
        err = memcpy_s(rawInfo->gammaIpe, sizeof(rawInfo->gammaIpe), runInfo->gammaIpe, sizeof(runInfo->gammaIpe));
    }
    if (err != EOK) {
        LOGE("vantimo function failed, err = %d\n", err);
        return -989;
    }
    return 0;
}

int InitSoftISPMfnr(StSoftIspParam* record)
{
    // Has to follow the clearing of alignArea in InitKovra, which would wipe this flag.
    record->alignArea.netProcessBypass = 1;
    const int64_t rowBytes = AlignDown(2 * static_cast<int64_t>(record->rawInfo.bitWidthWord) + 252, 256);
    // Rounds half the height up to a multiple of 16: 1080 gives 540 + 15 = 555, cut to 544.
    const int64_t rows = AlignDown(record->geometry.inHeight / 2 + 15, 16);
    int status = 0;
    void* buffer = AllocZeroed(rowBytes * rows * 2, "InitSoftISPMfnr", &status);
    if (buffer == nullptr) {
        if (status == -1000) {
            LOGE("Error: Malloc failed in %s", "InitSoftISPMfnr");
        }
        return status;
    }
    // Both slots share one block. UninitKovra frees it through slot 0 and merely clears slot 1,
    // since freeing both would release the block twice.
    record->mfnrExtraBuf[0] = buffer;
    record->mfnrExtraBuf[1] = buffer;
    return 0;
}

int AllocRawBuffer(StSoftIspParam* record)
{
    // Two bytes for each of alignedWord samples a row, with the height rounded up to 16: 1080 rows
    // and an alignedWord of 4032 give 1088 * 4032 * 2 = 8773632 bytes.
    const int64_t bytes = AlignUp(record->geometry.inHeight, 16) * record->rawInfo.alignedWord * 2;
    if (bytes <= 0 || bytes > INT_MAX) {
        LOGE("Error: Malloc failed in %s\n", "InitKovra");
        return -1000;
    }
    record->rawBuf = MallocWithTag(static_cast<int>(bytes), "InitKovra");
    if (record->rawBuf == nullptr) {
        LOGE("Error: Malloc failed in %s\n", "InitKovra");
        return -1000;
    }
    // The fill value is the low byte of 1024.
    if (memset_s(record->rawBuf, static_cast<size_t>(bytes), 1024, static_cast<size_t>(bytes)) != EOK) {
        return -989;
    }
    record->rawInfo.clearedWord = 0;
    return 0;
}

// Makes every matrix in both sets the 3x3 identity: all zero, then 1 at positions 0, 4 and 8, the
// diagonal. A frame whose matrix is not replaced later therefore maps each point onto itself.
int InitSoftISPHMatrix(StSoftIspParam* record)
{
    HMatrix* sets[2] = {record->hMatrixSet1, record->hMatrixSet2};
    for (HMatrix* set : sets) {
        for (int i = 0; i < kMfnrMaxFrames; ++i) {
            int err = memset_s(&set[i], sizeof(HMatrix), 0, sizeof(HMatrix));
            if (err != EOK) {
                LOGE("vantimo function failed, err = %d\n", err);
                return -989;
            }
            set[i].h[0] = 1.0f;
            set[i].h[4] = 1.0f;
            set[i].h[8] = 1.0f;
        }
    }
    return 0;
}

int UpdateXmlDRE(XmlCfgParams* config)
{
    // The same size is given for target and source, so appendParams has to keep room for one whole
    // DreLongFusionBlock.
    const size_t bytes = sizeof(DreLongFusionBlock);
    if (memcpy_s(&config->mfnrCfgParams.appendParams, bytes, &config->dreFusionCfg.modes[0], bytes) != EOK) {
        LOGE("memcpy_s error!");
        return -989;
    }
    return 0;
}

void InitDataDRE(StSoftIspParam* record)
{
    StDreInput& dre = record->dreInput;
    dre.eShortFlag1 = record->frameOrder.numEShortFrm >= 1 ? 1 : 0;
    dre.eShortFlag2 = dre.eShortFlag1 != 0 ? kSecondEShortFlag : 0;
    int count = record->frameOrder.numEShortFrm;
    // Limits the count to the slots that exist: a negative count clears none, and 5 clears the
    // first 3 instead of writing past the array.
    count = count < 0 ? 0 : (count > kEShortSlots ? kEShortSlots : count);
    for (int i = 0; i < count; ++i) {
        dre.imageEShortRgb[i] = nullptr;
    }
    record->fusionWorkBuf = nullptr;
    // Stays off until UpdateInitKovra has seen the registration result.
    dre.eShortFusionEnable = 0;
}

int CopyHostTable(StSoftIspParam* record, const KovraRunInfoT* runInfo)
{
    // Nothing of the last request's table stays.
    (void)memset_s(record->hostTable, sizeof(record->hostTable), 0, sizeof(record->hostTable));
    // Set before the range check, so a rejected count leaves an empty table behind instead of the
    // previous request's count.
    record->hostTableCount = 0;
    const int32_t count = runInfo->hostTableCount;
    if (count < 0 || count > kHostTableEntries) {
        LOGE("vantimo function failed, err = %d\n", SECUREC_ERANGE_AND_RESET);
        return -989;
    }
    record->hostTableCount = count;
    // An empty table is valid input: it succeeds here without touching the source.
    if (count == 0) {
        return 0;
    }
    const size_t bytes = static_cast<size_t>(count) * kHostTableEntryBytes;
    int err = memcpy_s(record->hostTable, sizeof(record->hostTable), runInfo->hostTable, bytes);
    if (err != EOK) {
        LOGE("vantimo function failed, err = %d\n", err);
        return -989;
    }
    return 0;
}

}  // namespace

int InitGloble(AlgoContext* context)
{
    if (context == nullptr) {
        LOGE("memcpy_s error!");
        return -989;
    }
    // Zeroing forgets the pointers without freeing their blocks, so a record that still holds
    // buffers has to go through UninitKovra first. The calls are chained on err: the first failure
    // skips the rest.
    int err = memset_s(&context->runInfo0, sizeof(context->runInfo0), 0, sizeof(context->runInfo0));
    if (err == EOK) {
        err = memset_s(&context->softIsp0, sizeof(context->softIsp0), 0, sizeof(context->softIsp0));
    }
    if (err == EOK) {
        err = memset_s(&context->runInfo1, sizeof(context->runInfo1), 0, sizeof(context->runInfo1));
    }
    if (err == EOK) {
        err = memset_s(&context->softIsp1, sizeof(context->softIsp1), 0, sizeof(context->softIsp1));
    }
    if (err != EOK) {
        LOGE("memcpy_s error!");
        return -989;
    }
    StSoftIspParam& record = context->softIsp0;
    record.configFilePath = nullptr;
    record.framesDone = 0;
    record.eShortCount = 0;
    context->runInfo0.segReadyFlag = 0;
    // Written after the zeroing because a status of 0 would read as success.
    record.bodyAndFaceSegStatus = kNotRunStatus;
    record.refOfflineIPEStatus = kNotRunStatus;
    record.humanParInfoFlag = 0;
    return 0;
}

// Has to run before InitKovra: InitSoftISPMfnr fills mfnrExtraBuf, and clearing the slots
// afterwards would lose the block. The pointers are dropped without being freed, so the last
// request must already be released.
void CopyRunInfoTables(StSoftIspParam* record, const KovraRunInfoT* runInfo)
{
    if (record == nullptr || runInfo == nullptr) {
        return;
    }
    record->fusionWorkBuf = nullptr;
    record->outputWorkBuf = nullptr;
    record->dreInput.fusionBuffers[0] = nullptr;
    record->dreInput.fusionBuffers[1] = nullptr;
    record->mfnrExtraBuf[0] = nullptr;
    record->mfnrExtraBuf[1] = nullptr;
    for (int i = 0; i < 4; ++i) {
        record->blackLevel[i] = static_cast<float>(runInfo->blackLevel[i]);
    }
    const size_t bytes = sizeof(record->dreInput.dreInputTable);
    int err = memcpy_s(record->dreInput.dreInputTable, bytes, runInfo->dreInputTable, bytes);
    if (err != EOK) {
        // Logged only: with no return value, the caller is not told that the table was not copied.
        LOGE("vantimo function failed, err = %d\n", err);
    }
}

int GetAlgoMode(uint32_t algoType, uint32_t cameraID, int32_t* processMode)
{
    // The type is unsigned, so this one comparison admits exactly 0 to 3. On failure *processMode
    // keeps its old value.
    if (algoType > 3) {
        LOGE("Unspported algo type: %d,cameraID %d.", static_cast<int>(algoType), static_cast<int>(cameraID));
        return -995;
    }
    *processMode = static_cast<int32_t>(algoType);
    LOGI("ProcessMode : %d.", *processMode);
    return 0;
}

// rawInfo has to point to the record's own rawInfo: InitStRawInfo fills it through the parameter,
// while InitSoftISPMfnr and AllocRawBuffer take their sizes from record->rawInfo. The previous
// request's buffers must be released beforehand, since their pointers are overwritten here.
int InitKovra(StSoftIspParam* record, StRawInfo* rawInfo, KovraRunInfoT* runInfo)
{
    LOGI("Enter %s", __FUNCTION__);
    if (record == nullptr || rawInfo == nullptr || runInfo == nullptr) {
        return -995;
    }
    // Logs the flags as configured; slfLimit may still turn SLFBypass on further down.
    PrintKovraMode(record->xmlCfgParams.bypassCfgParams);
    int ret = GetAlgoMode(runInfo->algoType, runInfo->cameraID, &record->ProcessMode);
    if (ret != 0) {
        LOGE("run GetAlgoMode failed, ret = %d", ret);
        return -995;
    }

    record->rotation = static_cast<int32_t>(runInfo->resRotation);
    record->frameNum = runInfo->frameNum;
    record->sceneValue = runInfo->sceneValue;
    record->kovraStatInfo.sceneValue = runInfo->sceneValue;
    record->kovraStatInfo.sdType = runInfo->sdType;
    record->finalSdResult = runInfo->finalSdResult;
    record->sceneIndex = SceneIndex(runInfo->finalSdResult);
    LOGI("Sence:finalSdResult=%d, sdType=%d \n", record->finalSdResult, record->sceneIndex);
    record->kovraStatInfo.sceneIndex = record->sceneIndex;
    record->slfSkipped = 0;
    record->dreInput.bitWidthFull = kFusionBitDepth;
    record->faceBlock.faceNum = static_cast<int32_t>(runInfo->faceNum);
    record->faceBlock.faceList = runInfo->face;
    // Has to come before AllocImages, InitSoftISPMfnr and AllocRawBuffer, which size their blocks
    // from this copy and not from the run info.
    CopyGeometry(record, runInfo);
    record->zoomRect = runInfo->zoomRect;

    ret = CopyTables(record, runInfo);
    if (ret != 0) {
        return ret;
    }
    ret = AllocImages(record);
    if (ret != 0) {
        return ret;
    }
    if (InitStRawInfo(rawInfo, runInfo) != 0) {
        LOGE("ERROR: %s failed in %s line %d,error code:%d !\n", "InitRawInfo", __FUNCTION__, __LINE__, -989);
        return -989;
    }
    record->auxPlane = nullptr;
    record->ctxBuffer = nullptr;
    // This also clears regMask and regValid. A mask still allocated would be lost, and regValid at
    // 0 means the short-exposure path is dropped unless registration sets it to 1.
    if (memset_s(&record->alignArea, sizeof(record->alignArea), 0, sizeof(record->alignArea)) != EOK ||
        memset_s(&record->mfnrOutput.longFusionParams, sizeof(record->mfnrOutput.longFusionParams), 0,
                 sizeof(record->mfnrOutput.longFusionParams)) != EOK) {
        return -989;
    }
    if (record->xmlCfgParams.bypassCfgParams.NetProcessBypass == 1) {
        ret = InitSoftISPMfnr(record);
        if (ret != 0) {
            LOGE("ERROR: %s failed in %s line %d,error code:%d !\n", "InitSoftISPMfnr", __FUNCTION__, __LINE__, ret);
            return ret;
        }
    }
    ret = AllocRawBuffer(record);
    if (ret != 0) {
        return ret;
    }
    StTracePointSet& trace = record->dreInput.tracePointSet;
    // The counts are reset, but the points pointer is left alone; UninitKovra frees and clears it.
    trace.traceValid = 0;
    trace.pointCount = 0;
    trace.valuesPerPoint = 0;
    trace.halfWidth = 0;
    trace.halfHeight = 0;
    trace.halfStride = 0;
    if (InitSoftISPHMatrix(record) != 0) {
        LOGE("ERROR: %s failed in %s line %d,error code:%d !\n", "InitSoftISPHMatrix", __FUNCTION__, __LINE__, -989);
        return -989;
    }
    record->dreInput.maxValueThDark = kMaxValueThDark;
    record->dreInput.bitWidthDark = kFusionBitDepth;
    // The flag is only raised here, so a bypass that came from the configuration survives a low
    // limit. UpdateInitKovra acts on it.
    if (record->slfLimit >= kSlfLimitBypass) {
        record->xmlCfgParams.bypassCfgParams.SLFBypass = 1;
    }
    ret = UpdateXmlDRE(&record->xmlCfgParams);
    // Runs before ret is tested, so the E-short pointers and flags are reset even when
    // UpdateXmlDRE failed.
    InitDataDRE(record);
    if (ret != 0) {
        LOGE("ERROR: %s failed in %s line %d,error code:%d !\n", "InitDataDRE", __FUNCTION__, __LINE__, ret);
        return ret;
    }
    ret = CopyHostTable(record, runInfo);
    if (ret != 0) {
        return ret;
    }
    LOGI("EXIT %s ", __FUNCTION__);
    return 0;
}

// Has to run after registration has written regValid, because InitKovra clears it. If regValid is
// not 1, fusion is off, slfSkipped is set and the work buffer is freed. SLFBypass alone also sets
// slfSkipped and frees the buffer, but leaves eShortFusionEnable at 1.
int UpdateInitKovra(StSoftIspParam* record)
{
    LOGI("Enter %s", __FUNCTION__);
    if (record == nullptr) {
        return 0;
    }
    // The registration-valid word keeps the E-short fusion path.
    record->dreInput.eShortFusionEnable = record->alignArea.mfnr.regValid == 1 ? 1 : 0;
    if (record->xmlCfgParams.bypassCfgParams.SLFBypass == 1 || record->alignArea.mfnr.regValid != 1) {
        record->slfSkipped = 1;
        FreeAndClear(record->fusionWorkBuf, "UpdateInitKovra");
    }
    LOGI("Exit %s", __FUNCTION__);
    return 0;
}

void UninitKovra(StSoftIspParam* record)
{
    if (record == nullptr) {
        return;
    }
    const char* tag = "UninitKovra";
    FreeAndClear(record->mfnrExtraBuf[0], tag);
    record->mfnrExtraBuf[1] = nullptr;
    FreeAndClear(record->alignArea.mfnr.regMask, tag);
    FreeAndClear(record->rawBuf, tag);
    FreeAndClear(record->dreInput.tracePointSet.points, tag);
    FreeAndClear(record->fusionWorkBuf, tag);
    FreeAndClear(record->dreInput.fusionBuffers[0], tag);
    FreeAndClear(record->dreInput.fusionBuffers[1], tag);
    FreeAndClear(record->dreInput.imageLong, tag);
    for (uint16_t*& image : record->dreInput.imageEShortRgb) {
        FreeAndClear(image, tag);
    }
    // With wideMode at 0 these two pointers are neither freed nor cleared, so wideMode must keep
    // its value until this call.
    if (record->wideMode != 0) {
        FreeAndClear(record->wideSrcImage, tag);
        FreeAndClear(record->wideRgbPending, tag);
    }
    FreeAndClear(record->auxPlane, tag);
    FreeAndClear(record->dreInput.rgbData, tag);
    FreeAndClear(record->dreInput.rgbDataDGain, tag);
    FreeAndClear(record->yuv10Result, tag);
    FreeAndClear(record->outputWorkBuf, tag);
    FreeAndClear(record->imagePipleRgb, tag);
    FreeAndClear(record->imageExpRgb, tag);
    FreeAndClear(record->imageSegYuv, tag);
    FreeAndClear(record->srcYuvCopyUptr, tag);
    // Left by a request that failed between its reference frame and its last registration.
    FreeAndClear(record->deGammaLut, tag);
    FreeAndClear(record->deGtmLut, tag);
}
