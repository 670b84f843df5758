/*
 * Runs the tone compression of a fused RGB image and its conversion to 10-bit YUV, with the
 * request's record carrying the image from step to step. KovraDrc measures the peak, then either
 * shifts and interleaves the planes or fills a parameter block and runs the network DRC on it;
 * KovraRgb2yuv follows and consumes the RGB buffer. The block holds copies of the record's
 * settings and statistics, so results reach the record only where they are copied back. Wide mode
 * replaces the record's RGB buffer and geometry, so later steps must read them from the record
 * again.
 */
#include "drc/drc_stages.h"

#include <algorithm>
#include <cstring>

#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/neon.h"
#include "common/securec.h"
#include "drc/aidrc_driver.h"
#include "drc/drc_blending.h"
#include "pipeline/output_backend.h"
#include "pipeline/stat_info.h"

namespace {

constexpr const char* kBypassModuleName = "ISPDRC";
constexpr int kFlowerScene = 3;

// Takes the pointer by reference so that the owner's own field becomes null. A second call on the
// same field then does nothing, which the cleanup paths rely on.
template <typename T>
void FreeAndClear(T*& pointer, const char* tag)
{
    if (pointer != nullptr) {
        FreeWithTag(pointer, tag);
        pointer = nullptr;
    }
}

// Expects a zeroed block. The gamma definition is built last, so an earlier failure leaves it
// zeroed, and the caller's cleanup runs over it in both cases.
int FillDrcBlock(TAG_DRC_PARAM* tag, KovraRunInfoT* runInfo, StSoftIspParam* record, uint16_t* rgbData,
                 uint16_t* rgbDataDGain)
{
    const StDreInput& dre = record->dreInput;
    tag->algoType = static_cast<int32_t>(runInfo->algoType);
    tag->rgbData = rgbData;
    tag->rgbDataDGain = rgbDataDGain;
    tag->auxPlane = record->auxPlane;
    // The record's face count wins when it is positive, otherwise the run info's is used; both are
    // capped at kMaxFaceNum.
    tag->faceNum = std::min<int>(record->faceBlock.faceNum > 0 ? record->faceBlock.faceNum
                                                               : static_cast<int>(runInfo->faceNum),
                                 kMaxFaceNum);
    tag->faceInfo = record->faceBlock.faceList != nullptr ? record->faceBlock.faceList : runInfo->face;
    if (memcpy_s(&tag->rawInfo, sizeof(tag->rawInfo), &record->rawInfo, sizeof(record->rawInfo)) != EOK ||
        memcpy_s(&tag->xmlCfgParams, sizeof(tag->xmlCfgParams), &record->xmlCfgParams,
                 sizeof(record->xmlCfgParams)) != EOK) {
        LOGE("memcpy_s error!");
        return -989;
    }
    tag->width = tag->rgbWidth = static_cast<int32_t>(dre.width);
    tag->height = tag->rgbHeight = static_cast<int32_t>(dre.height);
    tag->stride = tag->rgbStride = static_cast<int32_t>(dre.stride);
    tag->kovraStatInfo = record->kovraStatInfo;
    tag->drcBlendingParams = record->kovraStatInfo.drcBlendingParams;
    tag->finalSdResult = record->finalSdResult;
    tag->ctxBuffer = record->ctxBuffer;
    tag->dreValueA = record->dreValueA;
    tag->dreValueB = record->dreValueB;
    tag->ctxWordA = record->ctxWordA;
    tag->ctxByteA = record->ctxByteA;
    tag->ctxByteB = record->ctxByteB;
    tag->ctxWordB = record->ctxWordB;
    tag->dgainFusionProcessParams = record->dgainFusionProcessParams;
    tag->bitWidthDark = static_cast<int32_t>(dre.bitWidthDark);
    tag->bitWidthFull = dre.bitWidthFull;
    tag->maxValueThDark = static_cast<int32_t>(dre.maxValueThDark);
    // Points into the block's own copy of the configuration, so the copy above must come first.
    // Changes made through this pointer last for this request and leave the record's settings
    // alone.
    tag->aidrcConfig = &tag->xmlCfgParams.drcCfgParams.sd[0].aidrc;
    tag->humanParInfo = &runInfo->humanParInfo;
    tag->segReadyFlag = runInfo->segReadyFlag;
    tag->isVividColor = static_cast<int32_t>(runInfo->isVividColor);
    tag->evFirst = runInfo->ev[0];
    // The reference index is forced into 0 to kEvNum - 1 before it selects an exposure value. Only
    // the lowest bit of use_expo_compensation is tested; when it is clear the reference value is
    // 0.
    const int ref = std::min(std::max(record->frameOrder.indexRefFrm, 0), kEvNum - 1);
    tag->refFrameEv = (tag->xmlCfgParams.drcCfgParams.sd[0].use_expo_compensation & 1) != 0 ? runInfo->ev[ref] : 0;
    tag->refFrameIndex = static_cast<uint8_t>(runInfo->refFrameIndex);
    tag->runInfoFloatA = runInfo->modeValue;
    tag->expoTime = runInfo->expoTime;
    tag->wideMode = record->wideMode;
    tag->wideWidth = record->wideWidth;
    tag->wideHeight = record->wideHeight;
    tag->luxIndex = runInfo->luxIndex;
    const int ret = GammaDefInitFromRunInfo(reinterpret_cast<const int32_t*>(runInfo->gammaIpe), kTableSize, 10,
                                            &tag->gammaDefParam);
    if (ret != 0) {
        LOGE("[HDR+] GammaDefInitFromRunInfo return %d", ret);
    }
    return ret;
}

// Interleaves three planes of height x stride samples in place through a copy, each sample
// passed through op.
template <typename Op>
int InterleavePlanes(uint16_t* data, int width, int height, int stride, const char* tag, Op op)
{
    // The copy is needed because interleaved rows land on planes not yet read. With stride 4 and
    // height 2 a plane has 8 samples: output row 1 starts at sample 12, which is also where row 1
    // of the second plane starts.
    const size_t plane = static_cast<size_t>(stride) * static_cast<size_t>(height);
    PoolUniquePtr<unsigned short> copy = MakeUniquePtr<unsigned short>(3 * plane);
    if (copy == nullptr) {
        LOGE("[HDR+] malloc failed: %s", tag);
        return -1000;
    }
    std::copy(data, data + 3 * plane, copy.get());
    for (int y = 0; y < height; ++y) {
        const size_t row = static_cast<size_t>(y) * stride;
        uint16_t* out = data + row * 3;
        const uint16_t* r = copy.get() + row;
        const uint16_t* g = r + plane;
        const uint16_t* b = g + plane;
        for (int x = 0; x < width; ++x) {
            out[3 * x] = op(r[x]);
            out[3 * x + 1] = op(g[x]);
            out[3 * x + 2] = op(b[x]);
        }
        // Clears the padding, 3 x (stride - width) samples per row, which would otherwise keep
        // leftovers of the planar image. The stride must be at least the width.
        std::fill(out + 3 * width, out + 3 * static_cast<size_t>(stride), static_cast<uint16_t>(0));
    }
    return 0;
}

// Most members are plain copies, but several point into the record or the run info, so both must
// outlive the parameters. The record's yuv10Result has to be allocated before this call, since its
// pointer is taken here.
int InitRgb2YuvParams(Rgb2YuvParams* p, KovraRunInfoT* runInfo, StSoftIspParam* record, uint16_t* rgbData)
{
    const StDreInput& dre = record->dreInput;
    p->width = static_cast<int32_t>(dre.width);
    p->height = static_cast<int32_t>(dre.height);
    p->stride = static_cast<int32_t>(dre.stride);
    p->sliceHeight = dre.sliceHeight;
    p->bypassHdr = record->xmlCfgParams.bypassCfgParams.HDRBypass;
    // ReCalcWideDrc sets this flag once it has applied the colour matrix, and KovraSoftDrcModule
    // copies it back to the record. The DRC stage must therefore have finished before the
    // parameters are filled.
    p->bypassCCM = record->kovraStatInfo.softCcmFlag;
    p->processMode = record->ProcessMode;
    p->raw2yuvClient = record->raw2yuvClient;
    p->message = record->kovraStatInfo.messageText;
    p->memAllocator = record->memAllocator;
    p->xmlCfgParams = &record->xmlCfgParams;
    p->cameraID = static_cast<int32_t>(runInfo->cameraID);
    p->inputSettingBuffer = runInfo->pInputSettingBuffer;
    p->metaSize = runInfo->metaSize;
    p->runInfoWord = runInfo->ipeValue7484;
    const int awb = memcpy_s(p->awbGain, sizeof(p->awbGain), runInfo->awbGain, sizeof(runInfo->awbGain));
    p->ccm = runInfo->ccm;
    p->iso = runInfo->isoSpeed;
    p->expoTime = runInfo->expoTime;
    p->yuvResult = record->yuv10Result;
    p->rgbData = rgbData;
    const int ipe = memcpy_s(p->ipeValues, sizeof(p->ipeValues), runInfo->ipeValues, sizeof(runInfo->ipeValues));
    p->ipePending = &record->ipePending;
    p->lastByte = 0;
    if (awb != EOK || ipe != EOK) {
        LOGE("memcpy_s error!");
        return -989;
    }
    // This edits the record's own configuration, to which p->xmlCfgParams already points, so the
    // output step sees the values. The size is that of the frame, not of the RGB image.
    Raw2yuvCfgParams& cfg = record->xmlCfgParams.raw2yuvCfgParams;
    cfg.width = record->frameWidth;
    cfg.height = record->frameHeight;
    cfg.faceNum = static_cast<int>(runInfo->faceNum);
    cfg.faceInfo = runInfo->face;
    LOGI("[Sharpen][HDR+]faceNum: %d, width: %d, height: %d\n", cfg.faceNum, cfg.width, cfg.height);
    return 0;
}

}  // namespace

// The three planes lie one after another with the same stride, so they are scanned as 3 x height
// rows. Padding is left out, as stale samples there could raise the peak.
uint16_t MaxOfPlanesU16(const uint16_t* data, int width, int height, int stride)
{
    if (data == nullptr || width < 1 || height < 1) {
        return 0;
    }
    uint16x8_t acc = vdupq_n_u16(0);
    uint16_t peak = 0;
    for (int y = 0; y < 3 * height; ++y) {
        const uint16_t* row = data + static_cast<size_t>(y) * stride;
        int x = 0;
        // Blocks of 32, then of 8, then single samples: a width of 45 takes one block of 32, one
        // of 8 and 5 singles. Vector loads thus never pass the row's width.
        for (; x + 32 <= width; x += 32) {
            const uint16x8_t a = vmaxq_u16(vld1q_u16(row + x), vld1q_u16(row + x + 8));
            const uint16x8_t b = vmaxq_u16(vld1q_u16(row + x + 16), vld1q_u16(row + x + 24));
            acc = vmaxq_u16(acc, vmaxq_u16(a, b));
        }
        for (; x + 8 <= width; x += 8) {
            acc = vmaxq_u16(acc, vld1q_u16(row + x));
        }
        for (; x < width; ++x) {
            peak = std::max(peak, row[x]);
        }
    }
    // The vector lanes and the scalar tail keep separate maxima, which are merged once at the end.
    return std::max(peak, vmaxvq_u16(acc));
}

int ByPassKovraSoftDrc(StSoftIspParam* record)
{
    KovraStatInfoT& stat = record->kovraStatInfo;
    stat.aidrcRan = 0;
    const int r = strcpy_s(stat.drcModuleName, sizeof(stat.drcModuleName), kBypassModuleName);
    if (r != EOK) {
        LOGE("strcpy_s return %d", r);
        return -989;
    }
    StDreInput& dre = record->dreInput;
    // The pending wide image takes the place of the normal one, together with its size and stride.
    // Ownership moves to dre.rgbData and the pending pointer is cleared, so the buffer has a
    // single owner.
    if (record->wideMode != 0) {
        if (record->wideRgbPending == nullptr) {
            LOGE("wide rgb image is nullptr");
            return -995;
        }
        dre.width = static_cast<uint32_t>(record->wideWidth);
        dre.height = static_cast<uint32_t>(record->wideHeight);
        dre.stride = static_cast<uint32_t>(record->wideStride);
        FreeAndClear(dre.rgbData, "ByPassKovraSoftDrc");
        dre.rgbData = record->wideRgbPending;
        record->wideRgbPending = nullptr;
    }
    if (dre.rgbData == nullptr) {
        LOGE("rgbData is nullptr");
        return -995;
    }
    // With kDrcOutBits at 14, 12-bit input is shifted by 2, so 4095 becomes 16380. Input at or
    // above the output depth is left unshifted, since a negative shift would be undefined.
    const int shift = std::max(kDrcOutBits - static_cast<int>(dre.bitWidthDark), 0);
    // The limit is that of a 16-bit sample. Without it 20000 << 2 = 80000 would wrap round to
    // 14464 and turn a highlight dark.
    const uint32_t top = 65535;
    return InterleavePlanes(dre.rgbData, static_cast<int>(dre.width), static_cast<int>(dre.height),
                            static_cast<int>(dre.stride), "ByPassKovraSoftDrc", [shift, top](uint16_t v) {
                                return static_cast<uint16_t>(std::min<uint32_t>(static_cast<uint32_t>(v) << shift, top));
                            });
}

int RunRgbDrc(TAG_DRC_PARAM* tag)
{
    LOGI("RunRgbDrc.");
    const size_t samples = static_cast<size_t>(tag->rgbHeight) * static_cast<size_t>(tag->rgbStride);
    // MallocWithTag takes an int, so a byte count above INT32_MAX is refused before the cast. An
    // empty image takes the same path and ends in -1000.
    tag->drcMap = samples == 0 || samples * 2 > static_cast<size_t>(INT32_MAX)
                      ? nullptr
                      : static_cast<uint16_t*>(MallocWithTag(static_cast<int>(samples * 2), "RunRgbDrc"));
    if (tag->drcMap == nullptr) {
        LOGE("Error: %s() line:%d ,failed to MALLOC.\n", __FUNCTION__, __LINE__);
        return -1000;
    }
    std::fill_n(tag->drcMap, samples, DrcUnityGain(tag->bitWidthDark));
    const ST_FUNC_ENABLE funcEnable = {0, 0};
    const int ret = RunKovraRgbDrc(&tag->dgainFusionProcessParams, tag->rgbData, tag->rgbDataDGain, funcEnable,
                                   tag->width, tag->height, tag->stride, 16, tag);
    // A positive status adds no message here, but it is still returned and the caller treats it as
    // a failure.
    if (ret < 0) {
        REPORT_STAT_MESSAGE(tag->kovraStatInfo.messageText, "KOVRA_DRC return error.\n");
    }
    if (ret != 0 || tag->wideMode == 0) {
        FreeAndClear(tag->drcMap, "RunRgbDrc");
    }
    return ret;
}

int KovraSoftDrcModule(KovraRunInfoT* runInfo, StSoftIspParam* record, uint16_t* rgbData, uint16_t* rgbDataDGain)
{
    LOGI("run KovraSoftDrcModule.");
    int afterLsc = 0;
    (void)GetDebugFlag(&afterLsc, "vendor.AIDRC.AfterLsc.dumpimg");
    // The bypass returns before the parameter block exists, so there is nothing to release. It
    // works on the record's RGB buffer and ignores both image arguments.
    if (record->xmlCfgParams.bypassCfgParams.HDRBypass != 0) {
        LOGI("bypass software drc");
        const int ret = ByPassKovraSoftDrc(record);
        if (ret != 0) {
            LOGE("ByPass Kovra Soft Drc process error, ret = %d \n", ret);
        }
        return ret;
    }
    LOGI("run software drc");
    auto* tag = static_cast<TAG_DRC_PARAM*>(MallocWithTag(sizeof(TAG_DRC_PARAM), "KovraSoftDrcModule"));
    if (tag == nullptr) {
        LOGE("[HDR+] malloc failed: %s", __FUNCTION__);
        return -1000;
    }
    // The zeroing matters beyond default values: the cleanup below looks at drcMap and the gamma
    // definition even if the block was only partly filled.
    if (memset_s(tag, sizeof(TAG_DRC_PARAM), 0, sizeof(TAG_DRC_PARAM)) != EOK) {
        LOGE("memset_s error!");
        FreeWithTag(tag, "KovraSoftDrcModule");
        return -989;
    }
    const StDreInput& dre = record->dreInput;
    if (afterLsc == 1) {
        WriteBufToFile(rgbData, 6 * static_cast<int>(dre.width), static_cast<int>(dre.height),
                       6 * static_cast<int>(dre.stride), (g_dumpDir + "drc1-2kovraLsc_rgb_data_in.dat").c_str(), 0, 1);
        WriteBufToFile(rgbDataDGain, 6 * static_cast<int>(dre.width), static_cast<int>(dre.height),
                       6 * static_cast<int>(dre.stride), (g_dumpDir + "drc1-2kovraLsc_rgbDataDGain_in.dat").c_str(),
                       0, 1);
    }
    DrcBlendingInfo blending;
    memset(&blending, 0, sizeof(blending));
    bool blendingRan = false;
    // Every exit from here releases the gamma definition, the blending and the block.
    auto finish = [&](int status) {
        if (blendingRan) {
            const int r = UInitDrcBlending(record, runInfo, &blending);
            if (r != 0) {
                LOGE("UInitDrcBlending return error: %d", r);
            }
        }
        FreeAndClear(tag->drcMap, "KovraSoftDrcModule");
        GammaDefUninit(&tag->gammaDefParam);
        FreeWithTag(tag, "KovraSoftDrcModule");
        return status;
    };
    int ret = FillDrcBlock(tag, runInfo, record, rgbData, rgbDataDGain);
    if (ret != 0) {
        LOGE("[HDR+] InitSoftDRCParams return %d", ret);
        return finish(ret);
    }
    AidrcConfig& aidrc = *tag->aidrcConfig;
    const int sceneId = runInfo->sceneId;
    if (sceneId == kFlowerScene) {
        aidrc.isInputGrayImgYVFusion = 1;
        LOGI("detected AISCENE_FLOWER scene,scene_id : %d , isInputGrayImgYVFusion : %d", sceneId,
             aidrc.isInputGrayImgYVFusion);
    } else {
        LOGI("no scene detection,now is scene : %d , isInputGrayImgYVFusion : %d", sceneId,
             aidrc.isInputGrayImgYVFusion);
    }
    const int lightLev = DrcLightLevel(record->rawInfo.isoSpeed, record->rawInfo.expoTime);
    DrcBlendingParams& blendParams = record->kovraStatInfo.drcBlendingParams;
    // These parameters are worked out after the block took its copy of the statistics, so both
    // copies in the block are refreshed below. Without the first refresh, the final copy back to
    // the record would restore the old values.
    GetDrcBlendingParams(&record->xmlCfgParams.drcBlendCfgParams, &blendParams, lightLev,
                         static_cast<int>(runInfo->faceNum));
    tag->kovraStatInfo.drcBlendingParams = blendParams;
    if (memcpy_s(&tag->drcBlendingParams, sizeof(tag->drcBlendingParams), &blendParams, sizeof(blendParams)) != EOK) {
        LOGE("memcpy_s error!");
        return finish(-989);
    }
    if (blendParams.run == 1) {
        TimedSection section;
        TimedSectionBegin(&section, "InitDrcBlending");
        // Set before the call, so that a failed initialisation is torn down by finish as well.
        blendingRan = true;
        ret = InitDrcBlending(record, runInfo, &blending);
        TimedSectionEnd(&section, __FUNCTION__, __LINE__);
        if (ret != 0) {
            LOGE("InitDrcBlending return error: %d", ret);
            return finish(ret);
        }
    }
    tag->aidrcUseChipSDK = 0;
    tag->drcBlendingInfo = &blending;
    tag->aidrcNNHandle = nullptr;
    // The network DRC is the only path from here on, so a record with the chip SDK off ends with
    // -994. The blending may already be set up by now, and finish releases it.
    if (record->aidrcUseChipSDK == 0) {
        LOGW("aidrcUseChipSDK is %d, not support NQE DRC", 0);
        return finish(-994);
    }
    tag->aidrcUseChipSDK = 1;
    tag->aidrcNNHandle = &record->aidrcNNHandle;
    ret = RunRgbDrc(tag);
    if (ret != 0) {
        LOGE("run_kovra_soft_drc return error \n");
        // The failure's message reaches the host; the rest of the copy is not taken.
        (void)memcpy_s(record->kovraStatInfo.messageText, sizeof(record->kovraStatInfo.messageText),
                       tag->kovraStatInfo.messageText, sizeof(tag->kovraStatInfo.messageText));
        return finish(ret);
    }
    if (blendingRan) {
        // Cleared before the call, so that finish does not tear the blending down a second time,
        // even when this teardown fails.
        blendingRan = false;
        ret = UInitDrcBlending(record, runInfo, &blending);
        if (ret != 0) {
            LOGE("UInitDrcBlending return error: %d", ret);
            return finish(ret);
        }
    }
    DumpAiDrcResult(record);
    if (record->wideMode != 0) {
        // Uses the gain map that RunRgbDrc keeps in wide mode and swaps the record's RGB for the
        // wide result. A failure is reported as -1000, and wideSrcImage is then left with the
        // record.
        ret = ReCalcWideDrc(record, tag);
        if (ret != 0) {
            LOGE("run_kovra_soft_drc wide mode return error \n");
            return finish(-1000);
        }
        FreeAndClear(record->wideSrcImage, "KovraSoftDrcModule");
    }
    record->toneOut[0] = tag->toneOut[0];
    record->toneOut[1] = tag->toneOut[1];
    int status = 0;
    // Replaces the record's statistics as a whole, so a value written only to the record since the
    // block was filled is lost here. Anything that must survive has to be in the block's copy, as
    // softCcmFlag is.
    if (memcpy_s(&record->kovraStatInfo, sizeof(record->kovraStatInfo), &tag->kovraStatInfo,
                 sizeof(tag->kovraStatInfo)) != EOK) {
        LOGE("memcpy_s error!");
        status = -989;
    }
    save_uint16_rgb_ppm((g_dumpDir + "drc4-1softDrcResult.ppm").c_str(), record->dreInput.rgbData,
                        static_cast<int>(record->dreInput.width), static_cast<int>(record->dreInput.height),
                        static_cast<int>(record->dreInput.stride), kDrcOutBits, false);
    return finish(status);
}

int KovraDrc(KovraRunInfoT* runInfo, StSoftIspParam* record, uint16_t* rgbData, uint16_t* rgbDataDGain)
{
    LOGI("run KovraDrc.");
    if (runInfo == nullptr || record == nullptr) {
        LOGE("input param error");
        return -995;
    }
    StDreInput& dre = record->dreInput;
    // The peak must be taken first: FillDrcBlock copies maxValueThDark into the block, and the
    // stage then overwrites the planes. A missing or empty image gives 0.
    const uint16_t peak = MaxOfPlanesU16(dre.rgbData, static_cast<int>(dre.width), static_cast<int>(dre.height),
                                         static_cast<int>(dre.stride));
    LOGI("maxValueThDark update %d %d", dre.maxValueThDark, peak);
    dre.maxValueThDark = peak;
    const int ret = KovraSoftDrcModule(runInfo, record, rgbData, rgbDataDGain);
    if (ret != 0) {
        LOGE("Error: failed to run KovraSoftDrcModule.\n");
        return ret;
    }
    // Wide mode frees the earlier RGB buffer and installs another, so the dump reads pointer and
    // size from the record and not from the rgbData argument. Callers must do the same after this
    // returns.
    DumpModuleResult(dre.rgbData, static_cast<int>(dre.width), static_cast<int>(dre.height),
                     static_cast<int>(dre.stride), "moduleResult", "kovra_module_result_drc");
    return 0;
}

int KovraRgb2yuv(KovraRunInfoT* runInfo, StSoftIspParam* record, uint16_t* rgbData)
{
    LOGI("run KovraRgb2yuv.");
    if (runInfo == nullptr || record == nullptr) {
        LOGE("input param error");
        return -995;
    }
    const StDreInput& dre = record->dreInput;
    // NV12 holds a full luma plane and half as many chroma samples: 3000 rows with stride 4000
    // need 18000000 samples, or 36000000 bytes.
    const size_t samples = static_cast<size_t>(dre.height) * dre.stride * 3 / 2;
    // A result left by an earlier run is freed first, as the pointer is about to be overwritten.
    FreeAndClear(record->yuv10Result, "KovraRgb2yuv");
    record->yuv10Result = samples == 0 || samples * 2 > static_cast<size_t>(INT32_MAX)
                              ? nullptr
                              : static_cast<uint16_t*>(MallocWithTag(static_cast<int>(samples * 2), "KovraRgb2yuv"));
    if (record->yuv10Result == nullptr) {
        LOGE("rgB2YuvResult malloc failed.");
        return -1000;
    }
    Rgb2YuvParams params;
    if (memset_s(&params, sizeof(params), 0, sizeof(params)) != EOK) {
        LOGE("memset_s error!");
        return -989;
    }
    if (InitRgb2YuvParams(&params, runInfo, record, rgbData) != 0) {
        LOGE("Error:InitRgb2YuvParams failed.\n");
        return -989;
    }
    const int ret = Rgb2YuvProcess(&params, record, runInfo, (g_dumpDir + "rgbtoyuv1-1soft_drc_result").c_str());
    if (ret != 0) {
        LOGE("Error:Rgb2YuvProcess failed.\n");
        return ret;
    }
    // The RGB buffer is given up only after a successful conversion. On failure it stays with the
    // record, as does the new yuv10Result.
    FreeAndClear(record->dreInput.rgbData, "KovraRgb2yuv");
    return 0;
}
