/*
 * Runs the host side of ghost detection for one warped frame. RGBGhostDetectionEShort is the
 * driver: it fills the frame's StGhostDetectParam from the tuning words, allocates the two weight
 * images, has one kernel fill them, lays Pics over the frame planes and passes all this down to
 * the detection kernel. Buffer handles and offsets travel in the DREFusionParams from
 * GetFusionParams and are made and released within one call. The weight images must be ready
 * before the detection starts. Statuses come back up as return values, and the driver has one
 * common clean-up.
 */
#include "fusion/ghost_detect.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "filter/mask_morphology.h"
#include "fusion/fusion_cl.h"
#include "fusion/ghost_setup.h"

namespace {

constexpr const char* kDumpProperty = "vendor.Kovra.EShortSlf.dumpimg";
constexpr int kMatU16 = 2;
constexpr int kDiffBits = 15;  // the difference is limited to 2^15 - 8
constexpr int kWeightShift = 10;
constexpr int kWeightTableBytes = kGhostWeightTableEntries * 2;
constexpr int kSigmaLutBytes = kSigmaLutEntries * 2;

// Releases a handle only if it was made. The wrap loop stops at its first failure, so the handles
// after that point are still null at release time.
int ReleaseMade(cl_mem* mem)
{
    return *mem != nullptr ? ReleaseMemCl(mem) : 0;
}

std::string Numbered(const char* base, unsigned n, const char* ext)
{
    return g_dumpDir + base + std::to_string(n) + ext;
}

// Copies the tuning words into ghost and turns the alpha and beta fractions into ramp points for a
// top value of, say, 1023 at 10 bits. ghostWeightRamp and unreadWord stay pointers into dre, so
// dre must outlive the detection; ghostMask aliases rgbSLF->ghostMap.
void InitRGBGhostDetectionEShort(const StRgbSLFParam* rgbSLF, const StDreParam* dre, StGhostDetectParam* ghost,
                                 RampLutPoints* alpha, RampLutPoints* beta)
{
    const int maxValue = (1 << rgbSLF->bitWidth) - 1;
    ghost->bitWidth = rgbSLF->bitWidth;
    ghost->blackLevel = 0;
    ghost->ghostMask = rgbSLF->ghostMap;
    ghost->ghostAux[0] = dre->w[kDreGhostAux];
    ghost->ghostAux[1] = dre->w[kDreGhostAux + 1];
    ghost->darkLevelGain = dre->w[kDreDarkLevelGain].i;
    ghost->cGain = dre->w[kDreCGain].i;
    ghost->noiseGain = dre->w[kDreNoiseGain].i;
    ghost->ghostWeightRamp = &dre->w[kDreGhostWeightRamp].f;
    ghost->unreadWord = &dre->w[kDreUnreadWords];
    ghost->faceGhostParam = dre->w[kDreFaceGhostParam].i;
    *alpha = RampFromFractions(dre->w[kDreAlphaRamp].f, dre->w[kDreAlphaRamp + 1].f, maxValue);
    *beta = RampFromFractions(dre->w[kDreBetaRamp].f, dre->w[kDreBetaRamp + 1].f, maxValue);
}

}  // namespace

GhostKernelScalars GhostDetectScalars(const StGhostDetectParam* ghost, const float gainCurrent[3])
{
    GhostKernelScalars s = {};
    // Adding 128 before dividing by 256 rounds a non-negative product to nearest: dark_level 10
    // with darkLevelGain 300 gives 3128 / 256 = 12.
    const int64_t dark = (static_cast<int64_t>(ghost->dark_level) * ghost->darkLevelGain + 128) / 256;
    s.thrB = static_cast<int>(std::min<int64_t>(std::max<int64_t>(dark, INT32_MIN), INT32_MAX));
    // 16383 is the largest factor whose fourfold value, 65532, still fits 16 bits.
    s.factor = ghost->factor < 16384 ? 4 * ghost->factor : 65535;
    const int64_t cc = static_cast<int64_t>(ghost->c) * ghost->cGain;
    s.cc = static_cast<int>(cc < 0 ? 0 : (cc > 65535 ? 65535 : cc));
    for (int k = 0; k < 3; ++k) {
        // A gain of 0 or below has no inverse: the largest factor (the kernel clips the sample).
        const double inv = gainCurrent[k] > 0.0f ? 2048.0 / gainCurrent[k] : 4294967295.0;
        // Converting a double beyond the uint32_t range is undefined in C++, so the limit is
        // tested before the cast. A gain of 4 gives 512, a gain of 1.5 gives 1365.
        s.invGain[k] = inv < 4294967295.0 ? static_cast<uint32_t>(inv) : 4294967295u;
    }
    return s;
}

// Tabulates the scaled noise level for sample values 0 to 65534. An interpolated sigma of 400 with
// noiseGain 256 gives (100 * 256) >> 8 = 100; a sigma of 403 gives the same, since the shift by 2
// drops its low bits first.
void BuildGhostSigmaLut(uint16_t* table, const StGhostDetectParam* ghost, int bitWidth)
{
    const uint32_t gain = static_cast<uint32_t>(ghost->noiseGain);
    for (int i = 0; i < kSigmaLutEntries; ++i) {
        const uint32_t sigma = InterpLutU16(static_cast<uint16_t>(i), bitWidth, ghost->noiseSigma);
        // Only the low 16 bits are kept. With a 16-bit sigma, a noiseGain up to 1024 fits: (16383
        // * 1024) >> 8 = 65532.
        table[i] = static_cast<uint16_t>(((sigma >> 2) * gain) >> 8);
    }
}

// Fills alpha and beta on the GPU from the reference planes and the grey reference. The two ramps
// are built into CPU tables first, then all six Mats get CL memory, and the kernel is run and
// waited for. Returns -1000 when a table cannot be allocated and -990 for a CL failure.
int GetEShortAlphaAndBetaWeight(uint16_t* alpha, uint16_t* beta, uint16_t* grayRef, void* const* refPlanes,
                                const RampLutPoints* alphaPoints, const RampLutPoints* betaPoints, int width,
                                int height, int stride, int bitWidth, int faceGhostParam)
{
    Mat alphaTable(1, 1, kRampLutEntries, kRampLutEntries, kMatU16);
    if (alphaTable.Create() != 0) {
        LOGE("[SLF] MALLOC for weightAlphaTable failed: %s", __FUNCTION__);
        return -1000;
    }
    Mat betaTable(1, 1, kRampLutEntries, kRampLutEntries, kMatU16);
    if (betaTable.Create() != 0) {
        LOGE("[SLF] MALLOC weightBetaTable failed: %s", __FUNCTION__);
        return -1000;
    }
    BuildRampLutU16(static_cast<uint16_t*>(alphaTable.data), alphaPoints);
    BuildRampLutU16(static_cast<uint16_t*>(betaTable.data), betaPoints);
    Mat alphaMat(alpha, 1, height, width, stride, kMatU16);
    Mat betaMat(beta, 1, height, width, stride, kMatU16);
    Mat grayMat(grayRef, 1, height, width, stride, kMatU16);
    // Only refPlanes[0] is used, as a three-channel Mat, so the three reference planes must follow
    // one another in memory.
    Mat rgbMat(refPlanes[0], 3, height, width, stride, kMatU16);
    struct Made {
        Mat* mat;
        const char* failure;
    };
    const Made mats[] = {{&alphaMat, "Create mem for weightAlphaMat fail."},
                         {&betaMat, "Create mem for weightBetaRefMat fail."},
                         {&grayMat, "Create mem for grayDataRefMat fail."},
                         {&rgbMat, "Create mem for rgbChRefMat fail."},
                         {&alphaTable, "Create mem for weightAlphaTable fail."},
                         {&betaTable, "Create mem for weightBetaTable fail."}};
    for (const Made& m : mats) {
        if (!m.mat->CreateClMem(true)) {
            LOGE("%s", m.failure);
            return -990;
        }
    }
    OpenclHandle* handle = GetOpenclHandle();
    if (handle == nullptr) {
        LOGE("GetOpenCLHandle fail.");
        return -990;
    }
    const int maxValue = (1 << bitWidth) - 1;
    // The first dimension counts groups of eight columns, rounded up so that a partial group still
    // gets a work item: width 100 gives 13.
    size_t global[2] = {static_cast<size_t>((width + 7) / 8), static_cast<size_t>(height)};
    auto mem = [](Mat& m) { return m.GetClMem().GetMem(); };
    auto shift = [](Mat& m) { return m.GetClMem().GetShift(); };
    const int ret = RunKernel(handle, "GetEShortAlphaAndBetaWeight", 2, global, nullptr, false, mem(alphaMat),
                              mem(betaMat), mem(grayMat), mem(rgbMat), mem(alphaTable), mem(betaTable),
                              shift(alphaMat), shift(betaMat), shift(grayMat), shift(rgbMat), shift(alphaTable),
                              shift(betaTable), height, width, stride, maxValue, faceGhostParam);
    if (ret != 0) {
        LOGE("Run GetEShortAlphaAndBetaWeight fail.");
        return -990;
    }
    // The tables are locals that go out of scope on return, and invalidating the cache below is of
    // use only once the GPU has written the weights, so the kernel must be finished here.
    const cl_int finish = clFinish(handle->cmdQueueGPU);
    if (finish != CL_SUCCESS) {
        LOGE("Run clFinish fail. code is %d", finish);
        return -990;
    }
    if (!alphaMat.InvalidateCache()) {
        LOGE("InvalidateCache fail");
    }
    if (!betaMat.InvalidateCache()) {
        LOGE("InvalidateCache fail");
    }
    return 0;
}

// Launches the detection with w / 4 work items per row, which is why the width must divide by 4:
// 1002 would give 250 items and leave two columns out. The buffers and offsets must already be
// wrapped in paramGPU, and the caller follows up with clFinish.
int RGBGhostDetectionChEShortCore(DREFusionParams* paramGPU, const GhostKernelScalars* scalars, int bitWidth,
                                  int faceGhostParam, int frameIndex, OpenclHandle* handle)
{
    DREFusionParams* p = paramGPU;
    const int w = static_cast<int>(p->width);
    const int h = static_cast<int>(p->height);
    if (w % 4 != 0) {
        LOGE("invalidate input width:%d", w);
        return -30;
    }
    const int f = frameIndex;
    const size_t local[2] = {64, 8};
    auto off = [](uint32_t v) { return static_cast<int>(v); };
    // The height is rounded up to a multiple of the local size 8, so 1001 rows become 1008; the
    // real extent goes in as the last two arguments. The list must keep the order of the kernel's
    // parameters. The argument 12 - bitWidth is signed: 2 at 10 bits, -2 at 14.
    return LaunchFusionKernel(
        handle, "clRGBGhostDetectionChEShort", static_cast<size_t>(w / 4), static_cast<size_t>((h + 7) / 8 * 8),
        local,
        {Arg(p->clRgbChWarp[f][0]), Arg(p->clRgbChWarp[f][1]), Arg(p->clRgbChWarp[f][2]), Arg(p->clRgbChRef[0]),
         Arg(p->clRgbChRef[1]), Arg(p->clRgbChRef[2]), Arg(p->clGhostMask.mem), Arg(p->clSigmaLut.mem),
         Arg(p->clWeightTable.mem), Arg(p->clWeightAlphaRef.mem), Arg(p->clWeightBetaRef.mem),
         Arg(off(p->refOffset[0])), Arg(off(p->refOffset[1])), Arg(off(p->refOffset[2])),
         Arg(off(p->warpOffset[f][0])), Arg(off(p->warpOffset[f][1])), Arg(off(p->warpOffset[f][2])),
         Arg(off(p->clGhostMask.offset)), Arg(off(p->clSigmaLut.offset)), Arg(off(p->clWeightTable.offset)),
         Arg(off(p->clWeightAlphaRef.offset)), Arg(off(p->clWeightBetaRef.offset)), Arg(w), Arg(h),
         Arg(static_cast<int>(p->stride)), Arg(static_cast<int>(p->refStride)), Arg(static_cast<int>(p->warpStride[f])),
         Arg(kDiffBits), Arg(scalars->thrB), Arg(scalars->factor), Arg(scalars->cc), Arg(12 - bitWidth),
         Arg((1 << bitWidth) - 1), Arg(faceGhostParam), Arg(bitWidth), Arg(kWeightShift), Arg(kWeightShift),
         Arg(static_cast<unsigned>(scalars->invGain[0])), Arg(static_cast<unsigned>(scalars->invGain[1])),
         Arg(static_cast<unsigned>(scalars->invGain[2])), Arg(w / 4), Arg(h)});
}

// Binds the frame's planes, mask, weight images and two lookup tables to CL buffers, runs the
// detection and undoes the binding. Steps after the table allocation set the failed flag instead
// of returning, so that a failure still reaches the wait, the releases and the frees at the end.
// frameIndex picks the warp slots and is not checked here.
int RGBGhostDetectionChEShortGPU(StRgbSLFParam* rgbSLF, StGhostDetectParam* ghost, int frameIndex)
{
    OpenclHandle* handle = GetOpenclHandle();
    if (handle == nullptr) {
        LOGE("pGpuHandle is nullptr");
        return -994;
    }
    DREFusionParams* p = GetFusionParams();
    if (p == nullptr) {
        LOGE("create param failed!");
        return -994;
    }
    const int f = frameIndex;
    const Pic& ref = ghost->rgbChRef;
    const Pic& warp = ghost->rgbChWarp;
    p->width = static_cast<uint32_t>(ref.width);
    p->height = static_cast<uint32_t>(ref.height);
    p->stride = static_cast<uint32_t>(ref.stride);
    p->refStride = static_cast<uint32_t>(ref.stride);
    p->warpStride[f] = static_cast<uint32_t>(warp.stride);
    // The handles start as null so that the release loop at the end can tell wrapped buffers from
    // those a failure left out.
    for (int k = 0; k < kRgbPlanes; ++k) {
        p->rgbChWarp[f][k] = static_cast<uint16_t*>(warp.plane[k]);
        p->clRgbChWarp[f][k] = nullptr;
        p->rgbChRef[k] = static_cast<uint16_t*>(ref.plane[k]);
        p->clRgbChRef[k] = nullptr;
    }
    p->clGhostMask = {ghost->ghostMask, nullptr, 0};
    p->clWeightAlphaRef = {ghost->weightAlphaRef, nullptr, 0};
    p->clWeightBetaRef = {ghost->weightBetaRef, nullptr, 0};
    void* tableBlock = nullptr;
    void* lutBlock = nullptr;
    const bool taken = AllocFusionPair(kWeightTableBytes, kSigmaLutBytes, __FUNCTION__, &tableBlock, &lutBlock);
    p->clWeightTable = {tableBlock, nullptr, 0};
    p->clSigmaLut = {lutBlock, nullptr, 0};
    if (!taken) {
        return -1000;
    }
    auto* weightTable = static_cast<uint16_t*>(tableBlock);
    auto* sigmaLut = static_cast<uint16_t*>(lutBlock);
    const int bitWidth = ghost->bitWidth;
    const int maxValue = (1 << bitWidth) - 1;
    const RampLutPoints points = RampFromFractions(ghost->ghostWeightRamp[0], ghost->ghostWeightRamp[1], maxValue);
    BuildRampLutU16(weightTable, &points);
    // The last of the 65537 entries repeats its neighbour, so a lookup one step past the 16-bit
    // range, at index 65536, gets the value for 65535.
    weightTable[kGhostWeightTableEntries - 1] = weightTable[kGhostWeightTableEntries - 2];
    BuildGhostSigmaLut(sigmaLut, ghost, bitWidth);
    const GhostKernelScalars scalars = GhostDetectScalars(ghost, rgbSLF->exposureGain.gainCurrent);

    bool failed = false;
    // Host writes must leave the CPU cache before the GPU reads the same memory. Only plane 0 of
    // each image is listed, as its three planes lie in one block that starts there.
    void* flushes[] = {weightTable, sigmaLut, p->rgbChWarp[f][0], p->rgbChRef[0], ghost->ghostMask,
                       ghost->weightAlphaRef, ghost->weightBetaRef};
    for (void* fl : flushes) {
        if (!FlushCache(fl)) {
            LOGE("FlushCache failed!");
            failed = true;
            break;
        }
    }
    const size_t h = static_cast<size_t>(ref.height);
    const size_t warpBytes = 2 * static_cast<size_t>(warp.stride) * h;
    const size_t refBytes = 2 * static_cast<size_t>(ref.stride) * h;
    // The mask takes one byte per sample and the weight images two: with stride 1024 and height
    // 768 the mask spans 786432 bytes and each weight image 1572864.
    const size_t maskBytes = static_cast<size_t>(p->stride) * h;
    struct Wrap {
        const char* name;
        void* host;
        size_t bytes;
        cl_mem* mem;
        uint32_t* offset;
    };
    const Wrap wraps[] = {
        {"paramGPU->clRgbChWarp[frmIndex][0]", p->rgbChWarp[f][0], warpBytes, &p->clRgbChWarp[f][0],
         &p->warpOffset[f][0]},
        {"paramGPU->clRgbChWarp[frmIndex][1]", p->rgbChWarp[f][1], warpBytes, &p->clRgbChWarp[f][1],
         &p->warpOffset[f][1]},
        {"paramGPU->clRgbChWarp[frmIndex][2]", p->rgbChWarp[f][2], warpBytes, &p->clRgbChWarp[f][2],
         &p->warpOffset[f][2]},
        {"paramGPU->clRgbChRef[0]", p->rgbChRef[0], refBytes, &p->clRgbChRef[0], &p->refOffset[0]},
        {"paramGPU->clRgbChRef[1]", p->rgbChRef[1], refBytes, &p->clRgbChRef[1], &p->refOffset[1]},
        {"paramGPU->clRgbChRef[2]", p->rgbChRef[2], refBytes, &p->clRgbChRef[2], &p->refOffset[2]},
        {"paramGPU->clGhostMask", ghost->ghostMask, maskBytes, &p->clGhostMask.mem, &p->clGhostMask.offset},
        {"paramGPU->clWeightAlphaRef", ghost->weightAlphaRef, 2 * maskBytes, &p->clWeightAlphaRef.mem,
         &p->clWeightAlphaRef.offset},
        {"paramGPU->clWeightBetaRef", ghost->weightBetaRef, 2 * maskBytes, &p->clWeightBetaRef.mem,
         &p->clWeightBetaRef.offset},
        {"paramGPU->clWeightTable", weightTable, kWeightTableBytes, &p->clWeightTable.mem, &p->clWeightTable.offset},
        {"paramGPU->clSigmaLut", sigmaLut, kSigmaLutBytes, &p->clSigmaLut.mem, &p->clSigmaLut.offset},
    };
    if (!failed) {
        for (const Wrap& wrap : wraps) {
            const cl_int status = WrapFusionBuffer(handle, wrap.host, wrap.bytes, wrap.mem, wrap.offset);
            if (status != CL_SUCCESS) {
                LOGE("[GPU]:%s(), LINE:%d, convert %s error. status = %d", __FUNCTION__, __LINE__, wrap.name, status);
                failed = true;
                break;
            }
        }
    }
    if (!failed &&
        RGBGhostDetectionChEShortCore(p, &scalars, bitWidth, ghost->faceGhostParam, f, handle) != 0) {
        LOGE("run RGBGhostDetectionChEShortCore failed!");
        failed = true;
    }
    // Runs on the failure paths too: no queued command may still use the buffers when they are
    // released and freed below.
    const cl_int finish = clFinish(handle->cmdQueueGPU);
    if (finish != CL_SUCCESS) {
        LOGE("ERROR: clFinish failed,error code:%d !\n", finish);
        failed = true;
    }
    // The CPU reads both next (the ghost-map blur, the second frame's gain check).
    for (void* o : {static_cast<void*>(ghost->ghostMask), static_cast<void*>(p->rgbChWarp[f][0])}) {
        if (!InvalidateCache(o)) {
            LOGE("INvalidateCache failed!");
            failed = true;
        }
    }
    // The CL buffers go first, as two of them wrap the host tables that are freed right after. An
    // error does not stop the loop, so the remaining handles are still released.
    for (const Wrap& wrap : wraps) {
        const int status = ReleaseMade(wrap.mem);
        if (status != 0) {
            LOGE("ERROR: ReleaseMemCl, error code:%d !\n", status);
            failed = true;
        }
    }
    FreeWithTag(weightTable, __FUNCTION__);
    FreeWithTag(sigmaLut, __FUNCTION__);
    // The parameter record is not released here, so its pointers to the freed tables are cleared
    // to keep a later user from finding them.
    p->clWeightTable = {nullptr, nullptr, 0};
    p->clSigmaLut = {nullptr, nullptr, 0};
    if (failed) {
        LOGE("%s return %d", __FUNCTION__, -990);
        return -990;
    }
    return 0;
}

int ProcessRGBEShortGhostDetectionGPU(StRgbSLFParam* rgbSLF, StGhostDetectParam* ghost, int frameIndex)
{
    LOGI(" Enter %s\n", __FUNCTION__);
    const size_t bytes = static_cast<size_t>(ghost->rgbChRef.height) * ghost->rgbChRef.stride;
    if (memset_s(ghost->ghostMask, bytes, 0, bytes) != EOK) {
        LOGE("memset_s fail.");
        LOGI("Exit %s\n", __FUNCTION__);
        return -989;
    }
    int ret = 0;
    {
        ORVANE_TIMED_SCOPE("RGBGhostDetectGPU");
        ret = RGBGhostDetectionChEShortGPU(rgbSLF, ghost, frameIndex);
    }
    if (ret != 0) {
        LOGE("ERROR: GhostDetectionGpu failed in %s line %d,error code:%d !\n", __FUNCTION__, __LINE__, ret);
    }
    LOGI("Exit %s\n", __FUNCTION__);
    return ret;
}

// Zeroes the mask by ref's dimensions, then calls the GPU step, which zeroes it again by those of
// rgbChRef. The driver passes rgbChRef as ref, so both cover the same bytes.
int ProcessRGBGhostDetectionEShort(StRgbSLFParam* rgbSLF, StGhostDetectParam* ghost, const Pic* ref, int frameIndex)
{
    LOGI("Enter %s\n", __FUNCTION__);
    const size_t bytes = static_cast<size_t>(ref->height) * ref->stride;
    if (memset_s(ghost->ghostMask, bytes, 0, bytes) != EOK) {
        LOGE("memset_s fail.");
        return -989;
    }
    int ret = 0;
    {
        ORVANE_TIMED_SCOPE("ProcessRGBEShortGhostDetectionGPU");
        ret = ProcessRGBEShortGhostDetectionGPU(rgbSLF, ghost, frameIndex);
    }
    if (ret != 0) {
        LOGE("ProcessRGBEShortGhostDetectionGPU fail! status = %d", ret);
    }
    LOGI("Exit %s\n", __FUNCTION__);
    return ret;
}

// Writes the detection's inputs to files when the dump property is exactly 1. It has to run before
// the kernel, which writes rescaled samples back into the warped planes; afterwards these files
// would show output instead.
void DumpEShortGhostDetectInput(const StRgbSLFParam* rgbSLF, const StRgbSlfFrame* frame, unsigned frameIndex)
{
    int enable = 0;
    GetIntProperty(&enable, kDumpProperty);
    if (enable != 1) {
        return;
    }
    const StGhostDetectParam& ghost = rgbSLF->ghostDetectParam;
    const int bits = rgbSLF->bitWidth;
    auto planeOf = [](const Pic& pic, int k) {
        // Planes are found by stepping height * stride samples from plane 0; plane[1] and plane[2]
        // are not consulted, so the planes must be contiguous.
        return static_cast<const uint16_t*>(pic.plane[0]) + static_cast<size_t>(k) * pic.height * pic.stride;
    };
    auto rgbPpm = [&](const char* base, const Pic& pic, int depth) {
        save_uint16_rgb_ppm(Numbered(base, frameIndex, ".ppm").c_str(), planeOf(pic, 0), planeOf(pic, 1),
                            planeOf(pic, 2), pic.width, pic.height, pic.stride, depth);
    };
    const Pic& ref = frame->refPic;
    const Pic& warp = frame->warpPic;
    save_uint16_ppm(Numbered("input_short_", frameIndex, ".ppm").c_str(), planeOf(ref, 1), ref.width, ref.height,
                    ref.stride, bits);
    save_uint16_ppm(Numbered("long_warp_", frameIndex, ".ppm").c_str(), planeOf(warp, 1), warp.width, warp.height,
                    warp.stride, kFusionBitsIn);
    rgbPpm("rgbWarpMulGain_", warp, bits);
    LOGI("widthDn:%d, heightDn:%d, strideDn:%d", ghost.rgbChWarp.width, ghost.rgbChWarp.height,
         ghost.rgbChWarp.stride);
    rgbPpm("rgbChWarpGhost_", ghost.rgbChWarp, bits - 2);
    rgbPpm("rgbChRefGhost_", ghost.rgbChRef, bits - 2);
    for (int k = 0; k < 3; ++k) {
        const std::string n = "[" + std::to_string(frameIndex) + "].dat";
        const Pic& r = ghost.rgbChRef;
        const Pic& wp = ghost.rgbChWarp;
        WriteBufToFile(planeOf(r, k), 2 * r.width, r.height, 2 * r.stride,
                       (g_dumpDir + "ghostrgbChRefin" + std::to_string(k) + n).c_str(), 0, 1);
        WriteBufToFile(planeOf(wp, k), 2 * wp.width, wp.height, 2 * wp.stride,
                       (g_dumpDir + "ghostrgbChWarpin" + std::to_string(k) + n).c_str(), 0, 1);
    }
    save_uint16_rgb_ppm((g_dumpDir + "ghostrgbChWarpin[" + std::to_string(frameIndex) + "].ppm").c_str(),
                        planeOf(warp, 0), planeOf(warp, 1), planeOf(warp, 2), warp.width, warp.height, warp.stride,
                        16);
}

// Writes the finished ghost map, one byte per sample, as an image and as raw data. The CPU reads
// the map here, so this must follow the cache invalidation in RGBGhostDetectionChEShortGPU; the
// driver calls it only when detection returned 0.
void DumpEShortGhostDetectOutput(const StRgbSLFParam* rgbSLF, unsigned frameIndex)
{
    int enable = 0;
    GetIntProperty(&enable, kDumpProperty);
    LOGI("dumpEnable = %d", enable);
    if (enable != 1) {
        return;
    }
    const int w = static_cast<int>(rgbSLF->width);
    const int h = static_cast<int>(rgbSLF->height);
    const int s = static_cast<int>(rgbSLF->stride);
    SaveUint8Ppm(Numbered("pGhostMaskAfterBrightness_", frameIndex, ".ppm").c_str(), rgbSLF->ghostMap, w, h, s);
    // Under the dump directory, not the working directory.
    WriteBufToFile(rgbSLF->ghostMap, w, h, s, Numbered("pGhostMaskAfterBrightness1111_", frameIndex, ".dat").c_str(),
                   0, 1);
}

// Once the arguments pass, the steps are chained on ret: the first failure makes the later ones
// fall through to the clean-up at the end. Both frame images must have the width, height and
// stride given in rgbSLF, since these size the weight images and both Pics.
int RGBGhostDetectionEShort(StRgbSLFParam* rgbSLF, StRgbSlfFrame* frame, const StDreParam* dreParam, int frameIndex)
{
    if (rgbSLF == nullptr || frame == nullptr || dreParam == nullptr) {
        LOGE("Input nullptr:%p, %p, %p", static_cast<void*>(rgbSLF), static_cast<void*>(frame),
             static_cast<const void*>(dreParam));
        return -995;
    }
    // The index selects warp slots in DREFusionParams, and the functions below use it unchecked.
    if (frameIndex < 0 || frameIndex >= kSlFrames) {
        LOGE("invalidate frame index:%d", frameIndex);
        return -995;
    }
    StGhostDetectParam* ghost = &rgbSLF->ghostDetectParam;
    RampLutPoints alphaPoints = {};
    RampLutPoints betaPoints = {};
    InitRGBGhostDetectionEShort(rgbSLF, dreParam, ghost, &alphaPoints, &betaPoints);
    const int w = static_cast<int>(rgbSLF->width);
    const int h = static_cast<int>(rgbSLF->height);
    const int s = static_cast<int>(rgbSLF->stride);
    // 64-bit arithmetic keeps the size from wrapping, and sizes above INT32_MAX are refused
    // because MallocWithTag is given an int. A stride of 1024 with 768 rows needs 1572864 bytes.
    const int64_t bytes = 2 * static_cast<int64_t>(s) * h;
    int ret = 0;
    if (bytes <= 0 || bytes > INT32_MAX) {
        ret = -1000;
    } else {
        ghost->weightAlphaRef = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(bytes), "InitRGBGhostDetectionEShort"));
        ghost->weightBetaRef = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(bytes), "InitRGBGhostDetectionEShort"));
        ret = ghost->weightAlphaRef == nullptr || ghost->weightBetaRef == nullptr ? -1000 : 0;
    }
    if (ret != 0) {
        LOGE("MALLOC failed: %s", "InitRGBGhostDetectionEShort");
    }
    if (ret == 0) {
        ORVANE_TIMED_SCOPE("GetEShortAlphaAndBetaWeight");
        ret = GetEShortAlphaAndBetaWeight(ghost->weightAlphaRef, ghost->weightBetaRef, rgbSLF->grayDataRef,
                                          frame->refPic.plane, &alphaPoints, &betaPoints, w, h, s, rgbSLF->bitWidth,
                                          ghost->faceGhostParam);
        if (ret != 0) {
            LOGE("GetFusionWeight return error,ret:%d\n", ret);
        }
    }
    if (ret == 0) {
        const int memBytes = static_cast<int>(3 * bytes);
        // Both Pics are laid over the frame's own memory, three planes counted from plane 0, so
        // what the kernel writes to rgbChWarp ends up in the frame.
        ret = InitPicWithMemU16(&ghost->rgbChRef, frame->refPic.plane[0], memBytes, w, h, s, 3);
        if (ret == 0) {
            ret = InitPicWithMemU16(&ghost->rgbChWarp, frame->warpPic.plane[0], memBytes, w, h, s, 3);
        }
        if (ret != 0) {
            LOGE("%s(),%dline, iMALLOC error!", "InitRGBGhostDetectionEShort", __LINE__);
        }
    }
    if (ret == 0) {
        DumpEShortGhostDetectInput(rgbSLF, frame, static_cast<unsigned>(frameIndex));
        ret = ProcessRGBGhostDetectionEShort(rgbSLF, ghost, &ghost->rgbChRef, frameIndex);
        if (ret == 0) {
            DumpEShortGhostDetectOutput(rgbSLF, static_cast<unsigned>(frameIndex));
        }
    }
    if (ret != 0) {
        LOGE("return error,ret:%d\n", ret);
    }
    // Reached with or without an error once the set-up has run, so every such path undoes the
    // per-frame state once.
    UnInitRGBGhostDetection(ghost);
    return ret;
}
