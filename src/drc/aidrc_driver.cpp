/*
 * Applies a network-computed dynamic range gain to a 16-bit planar RGB frame. RunKovraRgbDrc picks
 * a model and loads the engine on a background task while it allocates the working planes and
 * prepares the reduced inputs; it then joins the task, runs the network at quarter size,
 * up-samples the gain and applies it at full size on the GPU. The stages share DrcMem and
 * DrcFrameParam, which live on its stack and must be zeroed before InitDrcMem. After the first
 * error the remaining stages are skipped, but the closing wait and clean-up still run.
 */
#include "drc/aidrc_driver.h"

#include <new>

#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "drc/aidrc_input.h"
#include "drc/aidrc_net.h"
#include "drc/drc_apply.h"
#include "drc/gainmap_upsample.h"
#include "drc/drc_frame_param.h"
#include "drc/model_select.h"
#include "gpu/nqe_engine.h"
#include "gpu/rvt_session.h"
#include "resample/resample.h"

namespace {

// The network shape given to the engine is fixed whatever the frame size, so a model chosen by
// SelectCnnModel for this engine has to fit it.
constexpr int kNetSize = 512;
constexpr int kNetInChannels = 6;
constexpr int kNetOutChannels = 1;

// Rounds up to a multiple of 64, leaving exact multiples alone: 500 becomes 512 and 512 stays 512.
size_t Align64(int v)
{
    return (static_cast<size_t>(v) + 63) & ~static_cast<size_t>(63);
}

// Takes a size in bytes, not elements. The pool takes an int, so a size above INT32_MAX is refused
// here instead of being narrowed; zero also gives null, which callers treat as a failed
// allocation.
template <typename T>
T* Alloc(size_t bytes)
{
    return bytes == 0 || bytes > static_cast<size_t>(INT32_MAX)
               ? nullptr
               : static_cast<T*>(MallocWithTag(static_cast<int>(bytes), "InitDrcMem"));
}

// Takes the pointer by reference and clears it, so a second clean-up skips the block. Use it only
// for pointers that own a block; pointers to planes inside a block are just set to null.
template <typename T>
void FreeBlock(T*& p)
{
    if (p != nullptr) {
        FreeWithTag(p, "UninitDrcMem");
        p = nullptr;
    }
}

// The network stage with its quarter-size gain map.
int HdrProcessFusionD16(const std::shared_ptr<NQEEngine>& engine, TAG_DRC_PARAM* tag, DrcMem* drcMem,
                        DrcFrameParam* pHdr)
{
    LOGI("[HDR+] enter %s \n", __FUNCTION__);
    const int qw = pHdr->quarterWidth;
    const int qh = pHdr->quarterHeight;
    const int qs = pHdr->quarterStride;
    // The mask has one byte per pixel, so stride times height is already its size in bytes.
    const size_t maskBytes = static_cast<size_t>(qs) * static_cast<size_t>(qh);
    if (drcMem->drcMaskD16 == nullptr || memset_s(drcMem->drcMaskD16, maskBytes, 0, maskBytes) != EOK) {
        LOGE("memset_s return error, %s \n", __FUNCTION__);
        return -989;
    }
    LOGI("run AIDRC");
    // Set before the call, so the statistics count a run that fails as well.
    tag->kovraStatInfo.aidrcRan = 1;
    const int ret = RunAiDrc(engine, tag, drcMem, pHdr, qw, qh, qs);
    if (ret != 0) {
        LOGI("RunAiDrc return %d", ret);
    }
    // Freed whether or not the network succeeded, since the later stages here work without it. The
    // three imgRGBDarkD16 planes lie in the same block and must be cleared with it; the null also
    // keeps UninitDrcMem from freeing it again.
    if (drcMem->imgYd16 != nullptr) {
        FreeWithTag(drcMem->imgYd16, "HdrProcessFusionD16");
    }
    drcMem->imgYd16 = nullptr;
    for (uint16_t*& plane : drcMem->imgRGBDarkD16) {
        plane = nullptr;
    }
    return ret;
}

}  // namespace

// Enlarges the quarter-size guide four times by nearest neighbour and repeats the edge where the
// frame size is not a multiple of 4. With width 1030 and qw 257, columns 0 to 1027 come from the
// up-sampling and columns 1028 and 1029 repeat column 1027.
void FillGuideImageDrc(const int16_t* quarter, uint16_t* guide, int qw, int qh, int qStride, int width, int height,
                       int stride)
{
    // An empty quarter image has no edge pixel to repeat: row[4 * qw - 1] would lie before the
    // row. The guide is left unwritten in that case.
    if (qw < 1 || qh < 1) {
        return;
    }
    UpSampleNearestX16S16(quarter, reinterpret_cast<int16_t*>(guide), qw, qh, qStride, stride);
    for (int y = 0; y < 4 * qh; ++y) {
        uint16_t* row = guide + static_cast<size_t>(y) * stride;
        // Stops at width, so this fill does not touch the padding up to the stride.
        std::fill(row + 4 * qw, row + width, row[4 * qw - 1]);
    }
    // Must follow the column loop: the last up-sampled row is copied with its right edge already
    // filled, which completes the bottom corner too.
    const uint16_t* last = guide + static_cast<size_t>(4 * qh - 1) * stride;
    for (int y = 4 * qh; y < height; ++y) {
        std::copy(last, last + width, guide + static_cast<size_t>(y) * stride);
    }
}

// Derives the half and quarter plane sizes. For 1030 x 782 the half plane is 515 x 391 with stride
// 576, and the quarter plane is 257 x 195 with stride 320 and qh16 208. The divisions round down,
// so up to three full-size columns or rows have no quarter pixel of their own. Strides count
// elements, not bytes.
DrcPlaneGeometry DrcGeometryOf(int width, int height)
{
    DrcPlaneGeometry g;
    g.hw = width / 2;
    g.hh = height / 2;
    g.halfStride = static_cast<int>(Align64(g.hw));
    g.qw = width / 4;
    g.qh = height / 4;
    g.qStride = static_cast<int>(Align64(g.qw));
    g.qh16 = (g.qh + 15) & ~15;
    return g;
}

// Releases whatever InitDrcMem and the stages still hold, and accepts null for either argument. It
// copes with a half-finished set-up and with blocks freed early by a stage because owning pointers
// are null when nothing is held. The caller's drcMap, auxPlane, rgbData and rgbDataDGain are not
// freed.
void UninitDrcMem(DrcMem* drcMem, DrcFrameParam* pHdr)
{
    if (drcMem != nullptr) {
        FreeBlock(drcMem->rData);
        drcMem->gData = drcMem->bData = nullptr;
        FreeBlock(drcMem->imgYD4);
        drcMem->imgYD4B = nullptr;
        FreeBlock(drcMem->imgYd16);
        for (uint16_t*& plane : drcMem->imgRGBDarkD16) {
            plane = nullptr;
        }
        FreeBlock(drcMem->drcMapDs);
        drcMem->drcMapDsB = nullptr;
        drcMem->drcMaskD16 = nullptr;
    }
    if (pHdr != nullptr) {
        FreeBlock(pHdr->maskPlaneD16);
        pHdr->maskPlaneD16B = nullptr;
        // Points into the maskPlaneD16 block just released, so it is cleared and not freed.
        pHdr->faceInfo = nullptr;
    }
    if (drcMem != nullptr) {
        FreeBlock(drcMem->imgGray);
        drcMem->imgGrayDarkD16 = nullptr;
        FreeBlock(drcMem->drcGuideD16);
        FreeBlock(drcMem->imgYLowDGainD4);
        FreeBlock(drcMem->imgYDGainD16);
        for (uint16_t*& plane : drcMem->imgRGBDGainD16) {
            plane = nullptr;
        }
        FreeBlock(drcMem->gainMap);
        FreeBlock(drcMem->maskD16);
        FreeBlock(drcMem->applyWork);
    }
}

// Allocates a few large blocks and points the individual planes into them. Both structures must
// arrive zeroed, except that pHdr->dgainFusionProcessParams must already be set: a failure
// part-way calls UninitDrcMem, which also looks at pointers not assigned yet, such as applyWork.
// Returns 0, -1000 when memory runs out or -989 when a fill fails, with the blocks released on
// both errors.
int InitDrcMem(DrcMem* drcMem, DrcFrameParam* pHdr, int faceNum, uint16_t* drcMap, void* auxPlane, uint16_t* rgbData,
               uint16_t* rgbDataDGain, TAG_DRC_PARAM* tag)
{
    LOGI("[HDR+] enter %s \n", __FUNCTION__);
    // The sizes come from the tag, not from arguments. They must describe the same frame as the
    // width and height given to RunKovraRgbDrc, because FillGuideImageDrc combines the two.
    const DrcPlaneGeometry g = DrcGeometryOf(tag->rgbWidth, tag->rgbHeight);
    pHdr->quarterWidth = g.qw;
    pHdr->quarterHeight = g.qh;
    pHdr->quarterStride = g.qStride;
    drcMem->drcMap = drcMap;
    drcMem->auxPlane = static_cast<uint16_t*>(auxPlane);
    drcMem->rgbData = rgbData;
    drcMem->rgbDataDGain = rgbDataDGain;
    const size_t H = g.H();
    const size_t Q = g.Q();
    const size_t u16 = sizeof(uint16_t);
    // A negative face count is taken as none. With no faces, faceInfo points just past the two
    // mask planes and nothing may be read through it.
    const size_t faces = static_cast<size_t>(std::max(faceNum, 0));
    const size_t maskPlane = static_cast<size_t>(g.qStride) * static_cast<size_t>(g.qh16);
    const size_t frameBlock = faces * kFaceRecordBytes + 2 * maskPlane;

    // Each allocation is tried only if the one before it succeeded, so a null anywhere carries
    // through to maskD16 and the single test below covers the whole chain. A new block has to join
    // the chain before that test.
    drcMem->rData = Alloc<uint16_t>(3 * H * u16);
    drcMem->imgYD4 = drcMem->rData != nullptr ? Alloc<uint16_t>(2 * H * u16) : nullptr;
    drcMem->imgYd16 = drcMem->imgYD4 != nullptr ? Alloc<uint16_t>(4 * Q * u16) : nullptr;
    // Five times Q bytes: two 16-bit planes take 4 * Q and the 8-bit mask takes the last Q.
    drcMem->drcMapDs = drcMem->imgYd16 != nullptr ? Alloc<uint16_t>(5 * Q) : nullptr;
    pHdr->maskPlaneD16 = drcMem->drcMapDs != nullptr ? Alloc<uint8_t>(frameBlock) : nullptr;
    drcMem->imgGray = pHdr->maskPlaneD16 != nullptr ? Alloc<uint16_t>((H + Q) * u16) : nullptr;
    drcMem->drcGuideD16 = drcMem->imgGray != nullptr ? Alloc<int16_t>(Q * u16) : nullptr;
    drcMem->gainMap = drcMem->drcGuideD16 != nullptr ? Alloc<uint8_t>(H) : nullptr;
    drcMem->maskD16 = drcMem->gainMap != nullptr ? Alloc<uint8_t>(Q) : nullptr;
    if (drcMem->maskD16 == nullptr) {
        LOGE("[HDR+] malloc failed: %s", __FUNCTION__);
        UninitDrcMem(drcMem, pHdr);
        return -1000;
    }
    drcMem->gData = drcMem->rData + H;
    drcMem->bData = drcMem->rData + 2 * H;
    drcMem->imgYD4B = drcMem->imgYD4 + H;
    for (int c = 0; c < 3; ++c) {
        // The first Q elements are the imgYd16 plane itself, so the colour planes start at Q, 2 *
        // Q and 3 * Q.
        drcMem->imgRGBDarkD16[c] = drcMem->imgYd16 + (c + 1) * Q;
    }
    drcMem->drcMapDsB = drcMem->drcMapDs + Q;
    // The offset is counted in 16-bit elements, so 2 * Q here is 4 * Q bytes, which leaves exactly
    // Q bytes for the mask.
    drcMem->drcMaskD16 = reinterpret_cast<uint8_t*>(drcMem->drcMapDs + 2 * Q);
    drcMem->imgGrayDarkD16 = drcMem->imgGray + H;
    pHdr->maskPlaneD16B = pHdr->maskPlaneD16 + maskPlane;
    pHdr->faceInfo = reinterpret_cast<FaceInfoT*>(pHdr->maskPlaneD16 + 2 * maskPlane);
    if (memset_s(drcMem->gainMap, H, 255, H) != EOK || memset_s(pHdr->maskPlaneD16, frameBlock, 0, frameBlock) != EOK) {
        LOGE("memset_s error!");
        UninitDrcMem(drcMem, pHdr);
        return -989;
    }
    // Without this switch the gained planes stay null from the caller's zeroing, and
    // CalcDrcResultDeGPU then passes a null inputNDR.
    const DgainFusionProcessParams* dgain = pHdr->dgainFusionProcessParams;
    if (dgain != nullptr && dgain->inDrc == 1) {
        drcMem->imgYLowDGainD4 = Alloc<uint16_t>(H * u16);
        // Laid out like imgYd16: one plane followed by three colour planes of Q elements each.
        drcMem->imgYDGainD16 = drcMem->imgYLowDGainD4 != nullptr ? Alloc<uint16_t>(4 * Q * u16) : nullptr;
        if (drcMem->imgYDGainD16 == nullptr) {
            LOGE("[HDR+] malloc failed: %s", __FUNCTION__);
            UninitDrcMem(drcMem, pHdr);
            return -1000;
        }
        // Nothing writes the gained planes before a stage reads them.
        std::fill_n(drcMem->imgYLowDGainD4, H, static_cast<uint16_t>(0));
        std::fill_n(drcMem->imgYDGainD16, 4 * Q, static_cast<uint16_t>(0));
        for (int c = 0; c < 3; ++c) {
            drcMem->imgRGBDGainD16[c] = drcMem->imgYDGainD16 + (c + 1) * Q;
        }
    }
    return 0;
}

// Collects the planes and parameters for the full-size GPU stage, builds the guide image and runs
// the stage on drcMem->rgbData. The early error returns leave the blocks in drcMem for
// UninitDrcMem, while reaching the GPU call frees two of them here, whatever it returns.
int CalcDrcResultDeGPU(DrcMem* drcMem, DrcFrameParam* pHdr, int width, int height, int stride, TAG_DRC_PARAM* tag)
{
    LOGI("[HDR+] enter %s \n", __FUNCTION__);
    LOGI("drcMem->rgbData width=%d height=%d stride=%d", width, height, stride);
    // Elements in one full-size plane, padding included. The colour planes of rgbData follow one
    // another at this distance.
    const size_t plane = static_cast<size_t>(stride) * static_cast<size_t>(height);
    // Row length and stride are doubled because they are given in bytes for 16-bit samples.
    WriteBufToFile(drcMem->drcMap, 2 * width, height, 2 * stride, (g_dumpDir + "drc3-7imageDrcStrength.raw").c_str(),
                   0, 1);
    save_uint16_rgb_ppm((g_dumpDir + "drc3-7rgb_before_drc_gain.ppm").c_str(), drcMem->rgbData,
                        drcMem->rgbData + plane, drcMem->rgbData + 2 * plane, width, height, stride, kDrcOutBits);
    save_uint16_ppm((g_dumpDir + "drc3-7drc_gain_map_before_lsc.ppm").c_str(), drcMem->drcMap, width, height, stride,
                    12);
    // RunKovraRgbDrc normally supplies applyWork; a caller without one gets a temporary block of
    // the same size, which is released on return.
    PoolUniquePtr<unsigned short> work =
        drcMem->applyWork != nullptr ? nullptr : MakeUniquePtr<unsigned short>(3 * plane);
    if (drcMem->applyWork == nullptr && work == nullptr) {
        LOGE("[HDR+] malloc failed: %s, line: %d", __FUNCTION__, __LINE__);
        return -1000;
    }
    DeCpuParam de;
    // Clears the structure so that a field not assigned below reads as zero.
    if (memset_s(&de, sizeof(de), 0, sizeof(de)) != EOK) {
        LOGE("memset deCpuParam failed");
        return -989;
    }
    de.width = width;
    de.height = height;
    de.stride = stride;
    de.bits = kDrcOutBits;
    de.drcMap = drcMem->drcMap;
    de.rgbData = drcMem->rgbData;
    de.rgbDataDGain = drcMem->rgbDataDGain;
    de.inputNDR = drcMem->imgYLowDGainD4;
    de.tempData = drcMem->applyWork != nullptr ? drcMem->applyWork : work.get();
    de.maxValue = kDrcOutMax;
    for (int k = 0; k < 9; ++k) {
        de.ccm[k] = pHdr->ccm[k];
    }
    // Turns any non-zero setting into exactly 1.
    de.useSoftCcm = pHdr->use_soft_ccm != 0 ? 1 : 0;
    de.wideMode = pHdr->wideMode;
    de.dgainShifted = pHdr->dgain;
    de.vWeight = pHdr->vWeight;
    de.maxValueThDark = tag->maxValueThDark;
    de.maxU16 = 65535;
    // This plane and the next two are scratch owned by this function and freed on every return.
    // The parameter structure holds only bare pointers to them, so it must not be used after this
    // call.
    PoolUniquePtr<unsigned short> imageDrc = MakeUniquePtr<unsigned short>(plane);
    if (imageDrc == nullptr) {
        LOGE("imageDrc MALLOC fialed.");
        return -1000;
    }
    PoolUniquePtr<unsigned short> guide = MakeUniquePtr<unsigned short>(plane);
    if (guide == nullptr) {
        LOGE("guideImageDrc MALLOC fialed.");
        return -1000;
    }
    PoolUniquePtr<unsigned short> imageY = MakeUniquePtr<unsigned short>(plane);
    if (imageY == nullptr) {
        LOGE("imageY MALLOC fialed.");
        return -1000;
    }
    de.imageDrc = imageDrc.get();
    de.guideImageDrc = guide.get();
    de.imageY = imageY.get();
    // The guide is stored at quarter size and has to be brought to full size before the GPU stage
    // reads it.
    FillGuideImageDrc(drcMem->drcGuideD16, de.guideImageDrc, pHdr->quarterWidth, pHdr->quarterHeight,
                      pHdr->quarterStride, width, height, stride);
    const int ret = YVFusionAndCorrectDrcLumaGpu(&de, &tag->dgainFusionProcessParams.inDrc);
    if (ret != 0) {
        LOGE("YVFusionAndCorrectDrcLumaGpu return error. ret  = %d \n", ret);
    }
    // Released now, ahead of the general clean-up. imgYD4B points into the same block, so both are
    // cleared; a stage that still needs either plane has to run before this one.
    if (drcMem->imgYD4 != nullptr) {
        FreeWithTag(drcMem->imgYD4, "CalcDrcResultDeGPU");
    }
    drcMem->imgYD4 = nullptr;
    drcMem->imgYD4B = nullptr;
    if (drcMem->imgYLowDGainD4 != nullptr) {
        FreeWithTag(drcMem->imgYLowDGainD4, "CalcDrcResultDeGPU");
    }
    drcMem->imgYLowDGainD4 = nullptr;
    return ret;
}

// Returns 0 or an error: -995 for bad arguments, -989 for a failed fill or copy, -1000 for lack of
// memory, -994 when the engine task cannot be submitted, otherwise the code of the failing stage.
// The stride counts samples, not bytes, and must be at least the width.
int RunKovraRgbDrc(DgainFusionProcessParams* dgain, uint16_t* rgbData, uint16_t* rgbDataDGain,
                   ST_FUNC_ENABLE funcEnable, int width, int height, int stride, int bitWidth, TAG_DRC_PARAM* tag)
{
    LOGI("Enter %s", __FUNCTION__);
    if (tag == nullptr || rgbData == nullptr) {
        LOGE("input param error");
        return -995;
    }
    if (width < kDrcMinSize || height < kDrcMinSize || stride < width) {
        LOGE("image %d x %d stride %d too small for the AI DRC", width, height, stride);
        return -995;
    }
    DrcFrameParam pHdr;
    if (memset_s(&pHdr, sizeof(pHdr), 0, sizeof(pHdr)) != EOK) {
        LOGE("memset_s hdr error!");
        return -989;
    }
    DrcMem drcMem;
    if (memset_s(&drcMem, sizeof(drcMem), 0, sizeof(drcMem)) != EOK) {
        LOGE("memset_s drc_mem error!");
        return -989;
    }
    pHdr.dgainFusionProcessParams = dgain;
    // The tag now points at a local, so each way out from here on has to set it back to null.
    tag->drcMem = &drcMem;
    LOGI("maxValueThDark = %d, bitWidthDark = %d", tag->maxValueThDark, tag->bitWidthDark);
    const char* name = nullptr;
    const char* version = nullptr;
    int ret = SelectCnnModel(tag, &name, &version);
    if (ret != 0) {
        LOGE("SelectCnnModel return %d", ret);
        tag->drcMem = nullptr;
        return ret;
    }
    // The task below passes the tag's copy of the name to the engine, so the copy has to be in
    // place before the task is submitted.
    if (strcpy_s(tag->modelName, sizeof(tag->modelName), name) != EOK ||
        strcpy_s(tag->modelVersion, sizeof(tag->modelVersion), version) != EOK) {
        LOGE("strcpy_s failed");
        tag->drcMem = nullptr;
        return -989;
    }
    LOGI("AIDRC is using model: %s, version: %s", tag->modelName, tag->modelVersion);
    // With nothrow a failed engine allocation gives null, which the test below handles.
    std::shared_ptr<NQEEngine> engine(new (std::nothrow) NQEEngine());
    if (engine == nullptr) {
        LOGE("[HDR+] lfnetNqeEngine new failed");
        tag->drcMem = nullptr;
        return -1000;
    }
    // The engine loads beside the set-up (refused on the road: the chip SDK runs the network).
    int nqeInitRet = 0;
    TAG_DRC_PARAM** tagRef = &tag;
    // The task works through references to this function's locals, including nqeInitRet, tag and
    // engine. The function therefore must not return, and nqeInitRet must not be read, before
    // WaitFinish has come back.
    auto task = std::make_shared<RVT::CTask<void>>(GetRvtSession(), [&nqeInitRet, tagRef, &engine]() {
        TAG_DRC_PARAM* t = *tagRef;
        NetWorkPatch patch;
        memset(&patch, 0, sizeof(patch));
        patch.inputWidth = kNetSize;
        patch.inputHeight = kNetSize;
        patch.inputChannels = kNetInChannels;
        patch.outputWidth = kNetSize;
        patch.outputHeight = kNetSize;
        patch.outputChannels = kNetOutChannels;
        patch.batch = 1;
        patch.engineType = kEngineTypeGpu;
        patch.modelName = t->modelName;
        patch.modelDir = t->xmlCfgParams.aidrcNetCfgParams.modelPath;
        // Returning here leaves nqeInitRet at 0, so the waiting step goes on although this engine
        // was not initialised.
        if (t->aidrcUseChipSDK != 0) {
            LOGI("aidrcUseChipSDK true ,not use NQE");
            return;
        }
        nqeInitRet = engine->Initilize(&patch);
        if (nqeInitRet != 0) {
            LOGE("Initilize nqe for lfnet fail.");
        }
    });
    const bool submitted = task->Submit() == 0;
    if (!submitted) {
        LOGE("engine initialisation task not submitted");
        // Makes every step below a no-op, so control falls straight to the clean-up.
        ret = -994;
    }
    // Runs a stage only while ret is 0 and stores its result there, so the first error skips the
    // stages after it. A null label means the stage is not timed; a labelled one closes its timing
    // even when it fails.
    auto step = [&](const char* label, auto&& body) {
        if (ret != 0) {
            return;
        }
        TimedSection section;
        if (label != nullptr) {
            TimedSectionBegin(&section, label);
        }
        ret = body();
        if (label != nullptr) {
            TimedSectionEnd(&section, __FUNCTION__, __LINE__);
        }
    };
    // Comes first because the later stages work on the planes and quarter sizes it sets. If it
    // fails it has already released its own blocks.
    step(nullptr, [&] {
        const int r = InitDrcMem(&drcMem, &pHdr, tag->faceNum, tag->drcMap, tag->auxPlane, rgbData, rgbDataDGain, tag);
        if (r != 0) {
            LOGE("[HDR+] init_drc_mem return %d\n", r);
        }
        return r;
    });
    step(nullptr, [&] {
        const int r = InitRhdrParam(&pHdr, width, height, stride, tag);
        if (r != 0) {
            LOGE("[HDR+] init_rhdr_param return %d\n", r);
        }
        return r;
    });
    step("GetInputImgInitOpt", [&] {
        const int r = GetInputImgForAidrcGPU(&drcMem, &pHdr, funcEnable, width, height, stride, bitWidth,
                                             tag->maxValueThDark, tag->bitWidthDark, tag);
        if (r != 0) {
            LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] [HDR+] get_img_yuv return %d\n", "GetInputImgInitOpt",
                     __LINE__, r);
            LOGE("[HDR+] Get Input Img Init Opt return %d\n", r);
            return r;
        }
        // Reached only when the input planes were obtained; it has no result to pass on, so the
        // step then reports success.
        InitOperation(&drcMem, &pHdr, width, height, stride, tag);
        return 0;
    });
    // The set-up above overlaps with the engine load; the network stage must not start until the
    // load has ended, and a load error stops the sequence here.
    step("WaitNqeInitTask", [&] {
        task->WaitFinish();
        if (nqeInitRet != 0) {
            LOGE("nqeInit Failed, nqeInitRet = %d", nqeInitRet);
        }
        return nqeInitRet;
    });
    step("HdrProcessFusionD16", [&] {
        const int r = HdrProcessFusionD16(engine, tag, &drcMem, &pHdr);
        if (r != 0) {
            LOGE("[HDR+] hdr_process_fusion_d16 return %d\n", r);
        }
        return r;
    });
    step(nullptr, [&] {
        // The application's work block, taken now: the up-sampling's work planes live in it first.
        const size_t plane = static_cast<size_t>(stride) * static_cast<size_t>(height);
        // Asked for after the network stage has freed imgYd16, so the two blocks are not held at
        // the same time. CalcDrcResultDeGPU later uses it as its work planes, and UninitDrcMem
        // frees it.
        drcMem.applyWork = Alloc<uint16_t>(3 * plane * sizeof(uint16_t));
        if (drcMem.applyWork == nullptr) {
            LOGE("[HDR+] malloc failed: %s, line: %d", __FUNCTION__, __LINE__);
            return -1000;
        }
        return 0;
    });
    step("UpsampleGainMapDe", [&] {
        const int r = UpsampleGainMapDe(&pHdr, &drcMem, width, height, stride, tag->bitWidthDark);
        if (r != 0) {
            LOGE("[HDR+] upsample_gain_map_de return %d\n", r);
        }
        return r;
    });
    // Has to stay last, since it frees imgYD4 and imgYLowDGainD4.
    step("CalcDrcResultDe", [&] {
        const int r = CalcDrcResultDeGPU(&drcMem, &pHdr, width, height, stride, tag);
        if (r != 0) {
            LOGE("[HDR+] calc_drc_result_de return %d\n", r);
        }
        return r;
    });
    // End sequence.
    if (submitted) {
        // Needed when an earlier step failed and the waiting step was skipped: the task may still
        // be using this function's locals. A task that was not submitted must not be waited for.
        task->WaitFinish();
    }
    if (nqeInitRet != 0) {
        LOGE("nqeInit Failed, nqeInitRet = %d", nqeInitRet);
        // An engine error replaces the code of a step that failed earlier, so a failed load is
        // what the caller sees.
        ret = nqeInitRet;
    }
    // Also correct after a failed InitDrcMem or a stage that freed its blocks early, because those
    // pointers are already null.
    UninitDrcMem(&drcMem, &pHdr);
    tag->drcMem = nullptr;
    LOGI("Exist %s", __FUNCTION__);
    // The task goes before the engine because its function refers to the engine variable.
    task.reset();
    engine.reset();
    return ret;
}
