/*
 * Runs the ghost detection of two aligned RGB frames as a chain of OpenCL kernels and prepares and
 * releases the images it works on. InitRGBGhostDetectionOpt allocates the map and down-samples
 * both frames; RGBGhostDetectionGpu must follow, since it runs the chain and then frees the
 * images. In between, ProcessRGBGhostDetectionGPU owns the work buffers and lookup tables, and
 * GhostDetectionGpu wraps the host memory as OpenCL buffers, runs a fixed table of steps and reads
 * the map back. The steps pass data only through the buffers in GhostGpuHandle, and several
 * buffers are reused, so their order matters.
 */
#include "fusion/ghost_rgb_gpu.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "fusion/fusion_cl.h"
#include "fusion/ghost_rgb.h"
#include "fusion/ghost_setup.h"
#include "gpu/mat.h"
#include "resample/stripe_convert.h"

namespace {

// Switches on the dumps of the detection chain; the property below is separate and covers only the
// down-sampled input planes written at initialisation.
constexpr const char* kDumpProperty = "vendor.Kovra.LongFrmSlf.dumpimg";
constexpr const char* kInitDumpProperty = "vendor.Kovra.GhostDetect.dumpimg";
// One byte for each of the 65536 lightening entries plus 128 spare bytes; the noise table below
// gets the same 128 bytes of slack.
constexpr int kLightenBytes = 65664;
// The guided filter's fixed-point constants (see the kernels): window area, Q shift,
// regularisation and the divisor of b for radius 2 and eps 0.1.
constexpr int kGfArea = 25;
constexpr unsigned kGfShift = 10;
constexpr int kGfReg = 404300;
constexpr int kGfDivisor = 6375;
// The radius limits belong to the kernel name table in BoxfilterU8Gpu, which is indexed by radius
// - 1 and has five names. Raising the maximum without adding a name would read past that table.
constexpr int kMinBoxRadius = 1;
constexpr int kMaxBoxRadius = 5;

// Index into workBuffers. The order must match the sizes array in ProcessRGBGhostDetectionGPU
// entry by entry; the assertion after the enum checks the count only, so a swapped pair would
// compile and give two buffers each other's size.
enum WorkBuffer : int {
    kWorkMask = 0,
    kWorkLut,
    kWorkLighten,
    kWorkLighten2,
    kWorkGray,
    kWorkGrayDn,
    kWorkGrayRefDn,
    kWorkGfDn,
    kWorkGfRefDn,
    kWorkMaskDn,
    kWorkTempMaskDn,
    kWorkMeanA,
    kWorkMeanB,
    kWorkCount
};
static_assert(kWorkCount == 13, "thirteen work buffers follow ghostMask");

// Only the exact value 1 switches dumping on. The property is read anew at each call, so
// ProcessRGBGhostDetectionGPU and GhostDetectionGpu each take their own reading within one run.
bool DumpOn()
{
    int enable = 0;
    GetIntProperty(&enable, kDumpProperty);
    return enable == 1;
}

std::string OutPath(const std::string& name)
{
    return g_dumpDir + name;
}

// Rounds v up to a multiple of m, with 0 treated as 1 so that a global work size is never zero:
// Round(0, 8) is 8 and Round(9, 8) is 16. Where a local size is given, OpenCL 1.x rejects a global
// size that is not a multiple of it.
size_t Round(size_t v, size_t m)
{
    return (std::max<size_t>(v, 1) + m - 1) / m * m;
}

// The three planes lie one after another in a single allocation, so plane k starts k x height x
// stride samples after plane 0. The pointer is 16-bit, hence the offset counts samples, not bytes:
// with height 100 and stride 128, plane 2 starts at sample 25600.
uint16_t* PlaneOf(const Pic* pic, int k)
{
    return static_cast<uint16_t*>(pic->plane[0]) + static_cast<size_t>(k) * pic->height * pic->stride;
}

// Used both when initialisation fails halfway and after a detection run. The sample buffers are
// set to null after the free so that no stale pointer stays in the parameter record.
void ReleaseImages(StGhostDetectParam* gp)
{
    UnInitRGBGhostDetection(gp);
    for (void*& b : gp->sampleBuffers) {
        FreeWithTag(b, "UnInitRGBGhostDetection");
        b = nullptr;
    }
}

// Finish, invalidate and write one intermediate (failures only log).
void DumpGpuBuffer(OpenclHandle* cl, void* host, int rowBytes, int rows, int stride, const char* name, bool ppm)
{
    // Launched kernels may still be running, so the queue is drained before the host cache is
    // dropped and the buffer read. As errors do not stop the function, a dump written after a
    // logged failure can hold old data.
    const cl_int finish = clFinish(cl->cmdQueueGPU);
    if (finish != CL_SUCCESS) {
        LOGE("clFinish fail %d ", finish);
    }
    if (!InvalidateCache(host)) {
        LOGE("InvalidateCache fail");
    }
    WriteBufToFileEnabled(host, rowBytes, rows, stride, OutPath(std::string(name) + ".dat").c_str(), 0);
    if (ppm) {
        SaveUint8Ppm(OutPath(std::string(name) + ".ppm").c_str(), static_cast<const unsigned char*>(host), rowBytes,
                     rows, stride);
    }
}

KernelArg Mem(const GhostClBuffer& b)
{
    return Arg(b.mem);
}

KernelArg Off(const GhostClBuffer& b)
{
    return Arg(b.offset);
}

// Weighs one colour plane of the other frame against the same plane of the reference and writes to
// cldstMask. The kernel name chooses between starting the mask and merging into it.
int GhostMaskCreate(GhostGpuHandle* h, OpenclHandle* cl, const char* kernel, const GhostClBuffer& warp,
                    const GhostClBuffer& ref, const LongGhostScalars& s)
{
    const size_t local[2] = {4, 8};
    // One work item per two pixels across and one per row. The unrounded counts go to the kernel
    // beside the rounded global size: a width of 1001 gives 501 items but a global size of 504.
    const int items = (h->width + 1) / 2;
    return LaunchFusionKernel(
        cl, kernel, Round(static_cast<size_t>(items), 4), Round(static_cast<size_t>(h->height), 8), local,
        {Mem(warp), Mem(ref), Mem(h->cllut), Mem(h->cldstMask), Off(warp), Off(ref), Off(h->cllut), Off(h->cldstMask),
         Arg(h->width), Arg(h->height), Arg(h->stride), Arg(static_cast<unsigned short>(s.factor)),
         Arg(static_cast<unsigned short>(s.thrB)), Arg(static_cast<unsigned short>(s.cc)), Arg(items), Arg(h->height),
         Arg(h->lutLast)});
}

// Merges the two guided filter results into the full-size mask. One item stands for 16 full-size
// columns, that is 4 quarter-size columns, and one quarter-size row.
int UpSampleMaxChannel(GhostGpuHandle* h, OpenclHandle* cl)
{
    const int items = (h->width + 15) / 16;
    return LaunchFusionKernel(cl, "clUpSampleMaxChannel", Round(static_cast<size_t>(items), 1),
                              Round(static_cast<size_t>(h->height4), 1), nullptr,
                              {Mem(h->clgrayGFImgDn), Mem(h->clgrayGFImgRefDn), Mem(h->cldstMask),
                               Off(h->clgrayGFImgDn), Off(h->clgrayGFImgRefDn), Off(h->cldstMask), Arg(h->width),
                               Arg(h->height), Arg(h->stride), Arg(h->width4), Arg(h->height4), Arg(h->qStride),
                               Arg(items), Arg(h->height4)});
}

// The destination comes first in this argument list: clTempMaskDn receives the median of clmaskDn,
// and DilMaxGPU then reads clTempMaskDn. The other launches here name their sources first.
int MedianFilterGpu(GhostGpuHandle* h, OpenclHandle* cl)
{
    return LaunchFusionKernel(cl, "clMedianFilter3x3v2", Round(static_cast<size_t>((h->width4 + 15) >> 4), 1),
                              Round(static_cast<size_t>(h->height4), 1), nullptr,
                              {Mem(h->clTempMaskDn), Mem(h->clmaskDn), Arg(h->width4), Arg(h->height4),
                               Arg(h->qStride), Off(h->clTempMaskDn), Off(h->clmaskDn)});
}

// Merges the eroded and dilated mask into cldstMask. Its source is clgrayImgRefDn, which by now
// holds the output of BoxfilterU8Gpu and no longer the reference guide.
int UpSampleMax(GhostGpuHandle* h, OpenclHandle* cl)
{
    const int items = (h->width + 15) / 16;
    return LaunchFusionKernel(cl, "clUpSampleMax", Round(static_cast<size_t>(items), 1),
                              Round(static_cast<size_t>(h->height4), 1), nullptr,
                              {Mem(h->clgrayImgRefDn), Mem(h->cldstMask), Off(h->clgrayImgRefDn), Off(h->cldstMask),
                               Arg(h->width), Arg(h->height), Arg(h->stride), Arg(h->width4), Arg(h->height4),
                               Arg(h->qStride), Arg(items), Arg(h->height4)});
}

// Final smoothing from cldstMask into clGhostMap, the buffer over the caller's map. Items are
// counted at 14 columns and 2 rows each: 1000 x 750 gives 72 x 375 items, launched as 72 x 376.
int BoxfilterGhostDetectionR1(GhostGpuHandle* h, OpenclHandle* cl)
{
    const size_t local[2] = {4, 8};
    const int items = (h->width + 13) / 14;
    const int rows = (h->height + 1) / 2;
    return LaunchFusionKernel(cl, "clBoxfilterGhostDetectionMaxR1", Round(static_cast<size_t>(items), 4),
                              Round(static_cast<size_t>(rows), 8), local,
                              {Mem(h->cldstMask), Mem(h->clGhostMap), Off(h->cldstMask), Off(h->clGhostMap),
                               Arg(h->width), Arg(h->height), Arg(h->stride), Arg(items), Arg(rows)});
}

// Ties a host pointer to its slot in the handle, so that one table serves both wrapping and
// release. The name is used for log lines only.
struct HandleEntry {
    const char* name;
    GhostClBuffer* buffer;
    void* host;
};

}  // namespace

// ---- record-form down-samplers ----

void MeanDownSampleRgbMt(const StRgbSLFParam* rgbSLF, const StRgbSlfFrame* frame, StGhostDetectParam* gp, int mode)
{
    (void)rgbSLF;
    const Pic& ref = frame->refPic;
    MeanDownSampleRgbMt(static_cast<const uint16_t*>(ref.plane[0]), static_cast<uint16_t*>(gp->rgbChRef.plane[0]),
                        ref.width, ref.height, ref.stride, mode);
}

// The gains are handed on in plane order from gainCurrent; the reference goes through the plain
// mean above without any gain, so only the other frame is changed in brightness.
void DeGainMeanDownSampleRgbMt(const StRgbSLFParam* rgbSLF, const StRgbSlfFrame* frame, StGhostDetectParam* gp,
                               int mode)
{
    const Pic& ref = frame->refPic;
    const float* g = rgbSLF->exposureGain.gainCurrent;
    // The other planes are read with the reference's geometry.
    DeGainMeanDownSampleRgbMt(static_cast<const uint16_t*>(frame->warpPic.plane[0]),
                              static_cast<uint16_t*>(gp->rgbChWarp.plane[0]), ref.width, ref.height, ref.stride, mode,
                              rgbSLF->bitWidth, g[0], g[1], g[2]);
}

int InitRGBGhostDetectionOpt(StRgbSLFParam* rgbSLF, StRgbSlfFrame* frame, StGhostDetectParam* gp, int mode)
{
    LOGI("Enter InitRGBGhostDetectionOpt.");
    // These two values steer later stages: bitWidth sets the length of the noise table and its
    // last index, and blackLevel is the offset given to the guide's down-sampling kernel.
    gp->bitWidth = kLongGhostBits;
    gp->blackLevel = 0;
    const Pic& ref = frame->refPic;
    // The map is sized from the full reference, before the halving below. Negative sizes count as
    // 0, and at least one byte is requested.
    const size_t mapBytes = static_cast<size_t>(std::max(ref.height, 0)) * std::max(ref.stride, 0);
    auto* map = static_cast<uint8_t*>(MallocWithTag(static_cast<int>(std::max<size_t>(mapBytes, 1)), __FUNCTION__));
    if (map == nullptr || mapBytes > static_cast<size_t>(INT32_MAX)) {
        FreeWithTag(map, __FUNCTION__);
        LOGE("%s(),%dline, iMALLOC error!", __FUNCTION__, __LINE__);
        return -1000;
    }
    // One allocation with two pointers to it: rgbSLF and gp share the map, so it may be freed
    // through only one of them.
    rgbSLF->ghostMap = map;
    gp->ghostMask = map;
    int width = ref.width;
    int height = ref.height;
    // Halving truncates, so a reference 4001 wide gives planes 2000 wide.
    if (mode == kRgbModeHalf) {
        width /= 2;
        height /= 2;
    }
    const int sStride = StripeRowStride(width);
    // Three planes of two-byte samples make six bytes per position: height 750 and stride 1024
    // take 4,608,000 bytes. The sum is done in 64 bits because the allocator and InitPicWithMemU16
    // take an int; an empty image is refused along with one that is too large.
    const int64_t bytes = static_cast<int64_t>(height) * sStride * 6;
    bool ok = bytes > 0 && bytes <= INT32_MAX;
    // Once ok is false the loop and the two picture set-ups below are skipped, so a single check
    // afterwards covers every failure.
    for (int k = 0; ok && k < 2; ++k) {
        gp->sampleBuffers[k] = MallocWithTag(static_cast<int>(bytes), __FUNCTION__);
        ok = gp->sampleBuffers[k] != nullptr;
    }
    ok = ok && InitPicWithMemU16(&gp->rgbChRef, gp->sampleBuffers[0], static_cast<int>(bytes), width, height, sStride,
                                 3) == 0;
    ok = ok && InitPicWithMemU16(&gp->rgbChWarp, gp->sampleBuffers[1], static_cast<int>(bytes), width, height,
                                 sStride, 3) == 0;
    if (!ok) {
        LOGE("%s(),%dline, MALLOC error!", __FUNCTION__, __LINE__);
        ReleaseImages(gp);
        return -1000;
    }
    // Both down-samplers write into rgbChRef and rgbChWarp, so the pictures must have been set up
    // over the sample buffers first.
    MeanDownSampleRgbMt(rgbSLF, frame, gp, mode);
    DeGainMeanDownSampleRgbMt(rgbSLF, frame, gp, mode);
    int enable = 0;
    GetIntProperty(&enable, kInitDumpProperty);
    if (enable == 1) {
        const std::string n = "[0]";  // the record carries no frame number
        for (int k = 0; k < 3; ++k) {
            // Row length and stride are doubled because the dump writer counts bytes while width
            // and sStride count 16-bit samples.
            WriteBufToFileEnabled(PlaneOf(&gp->rgbChRef, k), 2 * width, height, 2 * sStride,
                                  OutPath("ghostrgbChRefin" + std::to_string(k) + n + ".dat").c_str(), 0);
            WriteBufToFileEnabled(PlaneOf(&gp->rgbChWarp, k), 2 * width, height, 2 * sStride,
                                  OutPath("ghostrgbChWarpin" + std::to_string(k) + n + ".dat").c_str(), 0);
        }
        save_uint16_rgb_ppm(OutPath("ghostrgbChWarpin" + n + ".ppm").c_str(), PlaneOf(&gp->rgbChWarp, 0),
                            PlaneOf(&gp->rgbChWarp, 1), PlaneOf(&gp->rgbChWarp, 2), width, height, sStride, 16);
    }
    LOGI("Exit InitRGBGhostDetectionOpt.");
    return 0;
}

int RGBGhostDetectionGpu(StRgbSLFParam* rgbSLF, OpenclHandle* cl, int frameType, int frameIndex)
{
    LOGI("Enter RGBGhostDetectionGpu.");
    StGhostDetectParam* gp = &rgbSLF->ghostDetectParam;
    // Passes rgbChRef as the size source. GhostDetectionGpu reads its geometry from that same
    // picture, so the buffers allocated in between fit what the kernels address.
    const int ret = ProcessRGBGhostDetectionGPU(gp, &gp->rgbChRef, cl, &rgbSLF->ghostPercent, frameIndex);
    if (ret != 0) {
        LOGE("ProcessRGBGhostDetectionGPU fail, frameType = %d.", frameType);
    }
    // The images go whether or not the detection succeeded, so another run needs
    // InitRGBGhostDetectionOpt again.
    ReleaseImages(gp);
    LOGI("Exit RGBGhostDetectionGpu.");
    return ret;
}

int ProcessRGBGhostDetectionGPU(StGhostDetectParam* gp, const Pic* size, OpenclHandle* cl, float* ghostPercent,
                                int frameIndex)
{
    LOGI(" Enter %s\n", __FUNCTION__);
    const int w = size->width;
    const int h = size->height;
    const int stride = size->stride;
    // GhostQuarterStride gives 0 for widths below 4, and 64 is used instead. A width of 1000 has
    // 250 quarter-size columns and a pitch of 256. GhostDetectionGpu repeats this expression, and
    // both must stay equal.
    const int q = GhostQuarterStride(w) > 0 ? GhostQuarterStride(w) : 64;
    const int bits = std::clamp(gp->bitWidth, 1, 16);
    // Both base sizes include one row more than the image has, and are 64-bit so that large images
    // are caught by the INT32_MAX test rather than wrapping.
    const int64_t full = static_cast<int64_t>(stride) * (h + 1);
    const int64_t quarter = static_cast<int64_t>(q) * (h / 4 + 1);
    // Listed in WorkBuffer order. The noise table holds two bytes per code value: 12 bits give 2 x
    // 4096 + 128 = 8320 bytes.
    const int64_t sizes[kWorkCount] = {full,        2 * (int64_t{1} << bits) + 128, kLightenBytes, kLightenBytes,
                                       2 * full,    2 * quarter,                    2 * quarter,   2 * quarter,
                                       2 * quarter, quarter,                        quarter,       2 * full,
                                       2 * full};
    const char* tag = __FUNCTION__;
    bool ok = w > 0 && h > 0 && stride >= w;
    // The loop goes on after a failure so that the remaining slots become null; freeAll then never
    // meets a pointer from an earlier run. Old pointers are overwritten, not freed, so each run
    // has to end with freeAll.
    for (int k = 0; k < kWorkCount; ++k) {
        gp->workBuffers[k] = ok && sizes[k] <= INT32_MAX ? MallocWithTag(static_cast<int>(sizes[k]), tag) : nullptr;
        ok = ok && gp->workBuffers[k] != nullptr;
    }
    auto freeAll = [&]() {
        for (void*& b : gp->workBuffers) {
            FreeWithTag(b, tag);
            b = nullptr;
        }
    };
    if (!ok) {
        LOGE("Malloc fail.");
        freeAll();
        return -1000;
    }
    for (int k = 0; k < kWorkCount; ++k) {
        std::memset(gp->workBuffers[k], 0, static_cast<size_t>(sizes[k]));
    }
    const size_t mapBytes = static_cast<size_t>(h) * stride;
    // No kernel before the last one writes to this map. If the chain stops earlier, the map stays
    // all zero, which reads as no ghost, so callers must look at the status and not at the map.
    if (memset_s(gp->ghostMask, mapBytes, 0, mapBytes) != EOK) {
        LOGE("memset_s fail.");
        freeAll();
        return -989;
    }
    auto* lut = static_cast<uint16_t*>(gp->workBuffers[kWorkLut]);
    // One entry per code value, 0 to 2^bits - 1. The last index is what GhostDetectionGpu passes
    // to the mask kernels as lutLast.
    for (int i = 0; i < (1 << bits); ++i) {
        lut[i] = LongGhostNoise(gp, static_cast<uint16_t>(i), bits);
    }
    // The first table belongs to the other frame's guide and the second to the reference's;
    // MaxChannel3MeanDownSample picks between them with the same flag that picks the planes.
    BuildLightenLut(static_cast<uint8_t*>(gp->workBuffers[kWorkLighten]), kLightenKOther);
    BuildLightenLut(static_cast<uint8_t*>(gp->workBuffers[kWorkLighten2]), kLightenKReference);
    const bool dump = DumpOn();
    if (dump) {
        WriteBufToFileEnabled(gp->workBuffers[kWorkLighten2], kLightenLutEntries, 1, kLightenLutEntries,
                              OutPath("lightenLut.dat").c_str(), 0);
        WriteBufToFileEnabled(gp, kGhostParamBlockBytes, 1, kGhostParamBlockBytes,
                              OutPath("ghost_detection_params.txt").c_str(), 0);
        WriteBufToFileEnabled(gp->noiseSigma, sizeof(gp->noiseSigma), 1, sizeof(gp->noiseSigma),
                              OutPath("sigma.txt").c_str(), 0);
        // 2 << bits is the table's size in bytes without the spare tail, for example 8192 for 12
        // bits.
        WriteBufToFileEnabled(lut, 2 << bits, 1, 2 << bits, OutPath("pNoiseLut.dat").c_str(), 0);
    }
    int ret = GhostDetectionGpu(gp, cl, ghostPercent);
    if (ret != 0) {
        LOGE("ERROR: GhostDetectionGpu failed in %s line %d,error code:%d !\n", __FUNCTION__, __LINE__, ret);
        // Callers see two failure codes from the chain: -1000 passes through, and the rest, such
        // as -995 for a missing plane or -30 for a bad radius, becomes -990.
        ret = ret == -1000 ? -1000 : -990;
    }
    if (dump) {
        SaveUint8Ppm(OutPath("rgbslf_long_ghostMap_" + std::to_string(frameIndex) + ".ppm").c_str(), gp->ghostMask,
                     w, h, stride);
    }
    // Reached after success and failure alike. GhostDetectionGpu has by then waited for the queue
    // and released its memory objects, which refer to these host buffers.
    freeAll();
    LOGI("Exit %s\n", __FUNCTION__);
    return ret;
}

int GhostDetectionGpu(StGhostDetectParam* gp, OpenclHandle* cl, float* ghostPercent)
{
    const Pic& ref = gp->rgbChRef;
    // Only the first planes and the context are tested here; the other planes, the work buffers
    // and the ghost map are tested for null while they are wrapped.
    if (ref.plane[0] == nullptr || gp->rgbChWarp.plane[0] == nullptr || cl == nullptr) {
        LOGE("Fail:");
        return -995;
    }
    // Zero initialisation matters for the release at the end: a slot whose mem is still null was
    // not wrapped and is skipped.
    GhostGpuHandle h = {};
    h.width = ref.width;
    h.height = ref.height;
    h.stride = ref.stride;
    // Division truncates, so up to three columns and rows fall outside the quarter grid: a width
    // of 1003 gives 250 columns, which cover 1000 pixels.
    h.width4 = ref.width / 4;
    h.height4 = ref.height / 4;
    h.qStride = GhostQuarterStride(ref.width) > 0 ? GhostQuarterStride(ref.width) : 64;
    // Uses the same clamp as the code that filled the table, so the index stays inside it: 4095
    // for 12 bits.
    h.lutLast = (1 << std::clamp(gp->bitWidth, 1, 16)) - 1;
    void** wb = gp->workBuffers;
    const HandleEntry entries[] = {
        {"handle->clsrcRefR", &h.clsrcRefR, ref.plane[0]},
        {"handle->clsrcRefG", &h.clsrcRefG, ref.plane[1]},
        {"handle->clsrcRefB", &h.clsrcRefB, ref.plane[2]},
        {"handle->clsrcWarpR", &h.clsrcWarpR, gp->rgbChWarp.plane[0]},
        {"handle->clsrcWarpG", &h.clsrcWarpG, gp->rgbChWarp.plane[1]},
        {"handle->clsrcWarpB", &h.clsrcWarpB, gp->rgbChWarp.plane[2]},
        {"handle->cllut", &h.cllut, wb[kWorkLut]},
        {"handle->cldstMask", &h.cldstMask, wb[kWorkMask]},
        {"handle->clGhostMap", &h.clGhostMap, gp->ghostMask},
        {"handle->cllightenLut", &h.cllightenLut, wb[kWorkLighten]},
        {"handle->cllightenLut2", &h.cllightenLut2, wb[kWorkLighten2]},
        {"handle->clgrayImg", &h.clgrayImg, wb[kWorkGray]},
        {"handle->clgrayImgDn", &h.clgrayImgDn, wb[kWorkGrayDn]},
        {"handle->clgrayImgRefDn", &h.clgrayImgRefDn, wb[kWorkGrayRefDn]},
        {"handle->clgrayGFImgDn", &h.clgrayGFImgDn, wb[kWorkGfDn]},
        {"handle->clgrayGFImgRefDn", &h.clgrayGFImgRefDn, wb[kWorkGfRefDn]},
        {"handle->clmaskDn", &h.clmaskDn, wb[kWorkMaskDn]},
        {"handle->clTempMaskDn", &h.clTempMaskDn, wb[kWorkTempMaskDn]},
        {"handle->clmeanA", &h.clmeanA, wb[kWorkMeanA]},
        {"handle->clmeanB", &h.clmeanB, wb[kWorkMeanB]},
    };
    // Six colour planes, thirteen work buffers and the ghost map.
    static_assert(sizeof(entries) / sizeof(entries[0]) == 20, "twenty buffers");
    // ---- GhostDetectionInit ----
    int status = 0;
    // Host writes such as the tables, the down-sampled planes and the cleared buffers must leave
    // the cache before the device reads them, so each buffer is flushed before it is wrapped. The
    // first failure ends the loop, and the kernels are then skipped.
    for (const HandleEntry& e : entries) {
        if (e.host == nullptr || !FlushCache(e.host)) {
            LOGE("[GPU]: convert %s error. status = %d \n", e.name, -990);
            status = -990;
            break;
        }
        uint32_t offset = 0;
        const cl_int s = WrapFusionBuffer(cl, e.host, 0, &e.buffer->mem, &offset);
        // The wrap can place the data at an offset inside the memory object, so the kernels
        // receive this offset together with the cl_mem.
        e.buffer->offset = static_cast<int>(offset);
        if (s != CL_SUCCESS) {
            LOGE("[GPU]:%s(), LINE:%d, convert %s error. status = %d", __FUNCTION__, __LINE__, e.name, s);
            status = s;
            break;
        }
    }
    if (status != 0) {
        LOGE("GhostDetectionInit return error. status =%d \n", status);
    }
    // ---- the kernels ----
    const LongGhostScalars scalars = LongGhostDetectScalars(gp);
    const bool dump = DumpOn();
    // One row of the chain. run is a plain function pointer, so the lambdas cannot capture
    // anything; as the table is static and built once, values that change per call, such as
    // blackLevel and morphRadius, come in through the arguments.
    struct Step {
        const char* name;
        int (*run)(GhostGpuHandle*, OpenclHandle*, const StGhostDetectParam*, const LongGhostScalars&);
        const char* dumpName;  // the intermediate written after the step (dump switch on)
        int dumpBuffer;        // work buffer index, -1 the ghost map
        bool full;
        bool ppm;
    };
    // Buffer reuse fixes this order. clmaskDn first carries the raw mask to both guided filters,
    // then the merged mask, then the dilated one. clmeanA and clmeanB are overwritten by the
    // second guided pass, so each Part2 must run before the next Part1. clgrayImgRefDn may take
    // the box filter's output only after the reference pass has used it as guide.
    static const Step steps[] = {
        {"GhostMaskCreateLongR",
         [](GhostGpuHandle* hh, OpenclHandle* c, const StGhostDetectParam*, const LongGhostScalars& s) {
             // The red plane has to come first: its kernel starts the mask, while the green and
             // blue steps use the Max kernel, which keeps the larger weight already stored.
             return GhostMaskCreate(hh, c, "clGhostmaskCreateLong", hh->clsrcWarpR, hh->clsrcRefR, s);
         },
         nullptr, 0, true, false},
        {"GhostMaskCreateLongG",
         [](GhostGpuHandle* hh, OpenclHandle* c, const StGhostDetectParam*, const LongGhostScalars& s) {
             return GhostMaskCreate(hh, c, "clGhostmaskCreateLongMax", hh->clsrcWarpG, hh->clsrcRefG, s);
         },
         nullptr, 0, true, false},
        {"GhostMaskCreateLongB",
         [](GhostGpuHandle* hh, OpenclHandle* c, const StGhostDetectParam*, const LongGhostScalars& s) {
             return GhostMaskCreate(hh, c, "clGhostmaskCreateLongMax", hh->clsrcWarpB, hh->clsrcRefB, s);
         },
         "ghostMapTmp_00", kWorkMask, true, false},
        {"MaxChannel3MeanDownSample",
         [](GhostGpuHandle* hh, OpenclHandle* c, const StGhostDetectParam* p, const LongGhostScalars&) {
             return MaxChannel3MeanDownSample(hh, p->blackLevel, c, false);
         },
         "grayImgDn_00", kWorkGrayDn, false, false},
        {"GhostMeanDownSample",
         [](GhostGpuHandle* hh, OpenclHandle* c, const StGhostDetectParam*, const LongGhostScalars&) {
             // Takes the mask before any widening. Both guided passes filter this same
             // quarter-size mask, which is why the reference pass has no down-sampling of its own.
             return GhostMeanDownSample(hh, "clMeanDownSample", c);
         },
         nullptr, 0, false, false},
        {"GuidedFilterU8Part1",
         [](GhostGpuHandle* hh, OpenclHandle* c, const StGhostDetectParam*, const LongGhostScalars&) {
             return GuidedFilterU8Part1(hh, c, false);
         },
         nullptr, 0, false, false},
        {"GuidedFilterU8Part2",
         [](GhostGpuHandle* hh, OpenclHandle* c, const StGhostDetectParam*, const LongGhostScalars&) {
             return GuidedFilterU8Part2(hh, c, false);
         },
         "grayImgDn_01", kWorkGfDn, false, false},
        {"MaxChannel3MeanDownSample",
         [](GhostGpuHandle* hh, OpenclHandle* c, const StGhostDetectParam* p, const LongGhostScalars&) {
             return MaxChannel3MeanDownSample(hh, p->blackLevel, c, true);
         },
         nullptr, 0, false, false},
        {"grayImgRefDn",
         [](GhostGpuHandle* hh, OpenclHandle* c, const StGhostDetectParam*, const LongGhostScalars&) {
             // Two launches share this step; if Part1 fails, its status is returned and Part2 is
             // not queued.
             const int r = GuidedFilterU8Part1(hh, c, true);
             return r != 0 ? r : GuidedFilterU8Part2(hh, c, true);
         },
         "grayImgDn_02", kWorkGfRefDn, false, false},
        {"UpSampleMaxChannel",
         [](GhostGpuHandle* hh, OpenclHandle* c, const StGhostDetectParam*, const LongGhostScalars&) {
             return UpSampleMaxChannel(hh, c);
         },
         "pGhostMask_sum_0_after", kWorkMask, true, false},
        {"GhostMeanDownSample",
         [](GhostGpuHandle* hh, OpenclHandle* c, const StGhostDetectParam*, const LongGhostScalars&) {
             // The same kernel as before, but cldstMask now includes the guided results, so the
             // median and dilation work on the widened mask.
             return GhostMeanDownSample(hh, "clMeanDownSample", c);
         },
         "mask_dn_after_er_before", kWorkMaskDn, false, true},
        {"MedianFilter3x3",
         [](GhostGpuHandle* hh, OpenclHandle* c, const StGhostDetectParam*, const LongGhostScalars&) {
             return MedianFilterGpu(hh, c);
         },
         "mask_dn_after_er", kWorkTempMaskDn, false, true},
        {"DilMax",
         [](GhostGpuHandle* hh, OpenclHandle* c, const StGhostDetectParam* p, const LongGhostScalars&) {
             return DilMaxGPU(c, hh->clTempMaskDn.mem, hh->clmaskDn.mem, hh->clTempMaskDn.offset, hh->clmaskDn.offset,
                              hh->width4, hh->height4, hh->qStride, p->morphRadius);
         },
         "DilMax_GPU", kWorkMaskDn, false, true},
        {"BoxfilterU8Gpu",
         [](GhostGpuHandle* hh, OpenclHandle* c, const StGhostDetectParam* p, const LongGhostScalars&) {
             // The same morphRadius as in the dilation, but with a narrower range: a radius of 0
             // gets through DilMaxGPU and stops the chain here with -30.
             return BoxfilterU8Gpu(hh, c, p->morphRadius);
         },
         "mask_dn_after_boxfilter", kWorkGrayRefDn, false, true},
        {"UpSampleMax",
         [](GhostGpuHandle* hh, OpenclHandle* c, const StGhostDetectParam*, const LongGhostScalars&) {
             return UpSampleMax(hh, c);
         },
         "ero_dio_dark", kWorkMask, true, true},
        {"BoxfilterGhostDetectionR1",
         [](GhostGpuHandle* hh, OpenclHandle* c, const StGhostDetectParam*, const LongGhostScalars&) {
             return BoxfilterGhostDetectionR1(hh, c);
         },
         nullptr, 0, true, false},
    };
    for (const Step& step : steps) {
        // Also catches a failed wrap from above, in which case no step runs at all.
        if (status != 0) {
            break;
        }
        status = step.run(&h, cl, gp, scalars);
        if (status != 0) {
            LOGE("ERROR: %s failed in %s line %d,error code:%d !\n", step.name, __FUNCTION__, __LINE__, status);
            break;
        }
        if (dump && step.dumpName != nullptr) {
            // Full-size steps are dumped with the image's stride, quarter-size ones with the
            // 64-aligned pitch. The wait inside the dump makes every dumped step synchronous, so
            // timings with dumps on are not representative.
            const int rowBytes = step.full ? h.width : h.width4;
            const int rows = step.full ? h.height : h.height4;
            const int pitch = step.full ? h.stride : h.qStride;
            DumpGpuBuffer(cl, wb[step.dumpBuffer], rowBytes, rows, pitch, step.dumpName, step.ppm);
        }
    }
    if (status == 0) {
        // A failed finish or invalidation leaves the host map stale: no fraction from it.
        const cl_int finish = clFinish(cl->cmdQueueGPU);
        if (finish != CL_SUCCESS) {
            LOGE("clFinish fail %d", finish);
            status = -990;
        } else if (!InvalidateCache(gp->ghostMask)) {
            LOGE("InvalidateCache fail");
            status = -990;
        }
    }
    if (status == 0) {
        if (dump) {
            WriteBufToFileEnabled(gp->ghostMask, h.width, h.height, h.stride, OutPath("ghostMap_0.dat").c_str(), 0);
            SaveUint8Ppm(OutPath("ghostMap_0.ppm").c_str(), gp->ghostMask, h.width, h.height,
                         StripeRowStride(h.width));
        }
        // The fraction is written only on this path; after a failure *ghostPercent keeps the
        // caller's earlier value.
        CalcGhostPercent(gp->ghostMask, ghostPercent, h.width, h.height, h.stride);
    } else {
        // Nothing may still write into the buffers once they are released.
        clFinish(cl->cmdQueueGPU);
    }
    // ---- GhostDetectionClMemRelease ----
    bool releaseFailed = false;
    // Goes through the whole table even if one release fails, so that the other objects are still
    // released.
    for (const HandleEntry& e : entries) {
        if (e.buffer->mem == nullptr) {
            continue;
        }
        const int r = ReleaseMemCl(&e.buffer->mem);
        if (r != 0) {
            LOGE("[GPU] release mem return error, status = %d\n", r);
            releaseFailed = true;
        }
    }
    if (releaseFailed) {
        LOGE("ERROR: ReleaseMemCl failed in %s line %d,error code:%d !\n", __FUNCTION__, __LINE__, -990);
        LOGE("ERROR: GhostDetectionClMemRelease failed in %s line %d,error code:%d !\n", __FUNCTION__, __LINE__,
             -990);
        // A failed release overrides the chain's own status, so -990 can be returned although the
        // map and the fraction are complete.
        return -990;
    }
    return status;
}

// Maximum filter on a quarter-size plane. Radii 2 and 3 have kernels of their own that handle a
// block per work item; other radii use the general kernel with one item per pixel and the radius
// as an argument.
int DilMaxGPU(OpenclHandle* cl, cl_mem src, cl_mem dst, int srcOffset, int dstOffset, int width, int height,
              int stride, int radius)
{
    LOGI("DilMax r = %d", radius);
    // Compares the memory objects only, not the offsets, so two regions inside one object are
    // refused as well.
    if (src == dst) {
        LOGE("The input buffer cannot equal to the dest one.");
        LOGE("ERROR: DilMax_GPU failed in %s line %d,error code:%d !\n", __FUNCTION__, __LINE__, -30);
        return -30;
    }
    const char* kernel = "clDilMax";
    size_t gx = Round(static_cast<size_t>(width), 4);
    size_t gy = Round(static_cast<size_t>(height), 8);
    // The blocks are 16 - 2 x radius columns by 2 rows: 10 columns for radius 3 and 12 for radius
    // 2. For 250 x 187 and radius 3 that is 25 x 94 items, rounded up to 28 x 96.
    if (radius == 3) {
        kernel = "clDilMax_3x3";
        gx = Round(static_cast<size_t>((width + 9) / 10), 4);
        gy = Round(static_cast<size_t>((height + 1) / 2), 8);
    } else if (radius == 2) {
        kernel = "clDilMax_2x2";
        gx = Round(static_cast<size_t>((width + 11) / 12), 4);
        gy = Round(static_cast<size_t>((height + 1) / 2), 8);
    }
    const int ret = LaunchFusionKernel(cl, kernel, gx, gy, nullptr,
                                       {Arg(src), Arg(dst), Arg(srcOffset), Arg(dstOffset), Arg(width), Arg(height),
                                        Arg(stride), Arg(width), Arg(height), Arg(radius)});
    if (ret != 0) {
        LOGE("ERROR: %s failed in %s line %d,error code:%d !\n", "clDilMax", __FUNCTION__, __LINE__, ret);
        LOGE("ERROR: DilMax_GPU failed in %s line %d,error code:%d !\n", __FUNCTION__, __LINE__, ret);
    }
    return ret;
}

// Builds the quarter-size guide of one frame. The flag switches planes, tone table and destination
// together, so a guide is not made with the other frame's table.
int MaxChannel3MeanDownSample(GhostGpuHandle* h, int blackLevel, OpenclHandle* cl, bool useReference)
{
    const GhostClBuffer& r = useReference ? h->clsrcRefR : h->clsrcWarpR;
    const GhostClBuffer& g = useReference ? h->clsrcRefG : h->clsrcWarpG;
    const GhostClBuffer& b = useReference ? h->clsrcRefB : h->clsrcWarpB;
    const GhostClBuffer& lut = useReference ? h->cllightenLut2 : h->cllightenLut;
    const GhostClBuffer& dst = useReference ? h->clgrayImgRefDn : h->clgrayImgDn;
    // The fixed 24 x 3 group forces the rounding below: 250 x 187 quarter-size pixels give 125 x
    // 187 items, launched as 144 x 189.
    const size_t local[2] = {24, 3};
    const int items = (h->width4 + 1) / 2;
    return LaunchFusionKernel(cl, "clMaxChanel3MeanDownSample", Round(static_cast<size_t>(items), 24),
                              Round(static_cast<size_t>(h->height4), 3), local,
                              {Mem(r), Mem(g), Mem(b), Mem(lut), Mem(dst), Off(r), Off(g), Off(b), Off(lut), Off(dst),
                               Arg(h->width), Arg(h->height), Arg(h->stride), Arg(h->width4), Arg(h->height4),
                               Arg(h->qStride), Arg(blackLevel), Arg(items), Arg(h->height4)});
}

// Averages the full-size mask cldstMask into clmaskDn, with one item per four quarter-size
// columns. It overwrites clmaskDn, so whatever still needs the old content must be queued earlier.
int GhostMeanDownSample(GhostGpuHandle* h, const char* kernelName, OpenclHandle* cl)
{
    const int items = (h->width4 + 3) / 4;
    return LaunchFusionKernel(cl, kernelName, Round(static_cast<size_t>(items), 1),
                              Round(static_cast<size_t>(h->height4), 1), nullptr,
                              {Mem(h->cldstMask), Mem(h->clmaskDn), Off(h->cldstMask), Off(h->clmaskDn),
                               Arg(h->width), Arg(h->height), Arg(h->stride), Arg(h->width4), Arg(h->height4),
                               Arg(h->qStride), Arg(items), Arg(h->height4)});
}

// First half of the guided filter: turns the guide and clmaskDn into the coefficient planes
// clmeanA and clmeanB, which Part2 reads with the same guide. useReference must therefore be equal
// in both calls.
int GuidedFilterU8Part1(GhostGpuHandle* h, OpenclHandle* cl, bool useReference)
{
    const GhostClBuffer& guide = useReference ? h->clgrayImgRefDn : h->clgrayImgDn;
    const int items = (h->width4 + 3) / 4;
    return LaunchFusionKernel(cl, "clGuidedFilterPart1", Round(static_cast<size_t>(items), 1),
                              Round(static_cast<size_t>(h->height4), 1), nullptr,
                              {Mem(guide), Mem(h->clmaskDn), Mem(h->clmeanA), Mem(h->clmeanB), Off(guide),
                               Off(h->clmaskDn), Off(h->clmeanA), Off(h->clmeanB), Arg(h->width4), Arg(h->height4),
                               Arg(h->qStride), Arg(kGfArea), Arg(kGfShift), Arg(kGfReg), Arg(kGfDivisor), Arg(items),
                               Arg(h->height4)});
}

int GuidedFilterU8Part2(GhostGpuHandle* h, OpenclHandle* cl, bool useReference)
{
    const GhostClBuffer& guide = useReference ? h->clgrayImgRefDn : h->clgrayImgDn;
    const GhostClBuffer& out = useReference ? h->clgrayGFImgRefDn : h->clgrayGFImgDn;
    const int items = (h->width4 + 3) / 4;
    // The shift comes before the area here, while Part1 passes the area first. Both are 32-bit
    // integers, so a swapped pair would go unnoticed by the compiler.
    return LaunchFusionKernel(cl, "clGuidedFilterPart2", Round(static_cast<size_t>(items), 1),
                              Round(static_cast<size_t>(h->height4), 1), nullptr,
                              {Mem(guide), Mem(h->clmeanA), Mem(h->clmeanB), Mem(out), Off(guide), Off(h->clmeanA),
                               Off(h->clmeanB), Off(out), Arg(h->width4), Arg(h->height4), Arg(h->qStride),
                               Arg(kGfShift), Arg(kGfArea), Arg(items), Arg(h->height4)});
}

// Reads clmaskDn and writes clgrayImgRefDn, replacing the reference guide. An unsupported radius
// is refused before anything is queued.
int BoxfilterU8Gpu(GhostGpuHandle* h, OpenclHandle* cl, int radius)
{
    if (radius < kMinBoxRadius || radius > kMaxBoxRadius) {
        LOGE("invalid parameter radius:%d", radius);
        return -30;
    }
    static const char* const kNames[] = {"clBoxfilterU8R1", "clBoxfilterU8R2", "clBoxfilterU8R3", "clBoxfilterU8R4",
                                         "clBoxfilterU8R5"};
    // Each radius has its own block width, from 14 columns for radius 1 down to 6 for radius 5.
    // With radius 3 the span is 10, so 250 columns need 249 / 10 + 1 = 25 items.
    const int span = 16 - 2 * radius;
    const int items = (h->width4 - 1) / span + 1;
    const int rows = (h->height4 + 1) / 2;
    return LaunchFusionKernel(cl, kNames[radius - 1], Round(static_cast<size_t>(items), 1),
                              Round(static_cast<size_t>(rows), 1), nullptr,
                              {Mem(h->clmaskDn), Mem(h->clgrayImgRefDn), Off(h->clmaskDn), Off(h->clgrayImgRefDn),
                               Arg(h->width4), Arg(h->height4), Arg(h->qStride), Arg(radius), Arg(span), Arg(items),
                               Arg(rows)});
}

// Takes the median of three along rows, then along columns, which can differ from the median of
// all nine values: rows 0 0 9, 0 0 9 and 9 9 9 give 0 here, while the middle of the nine is 9.
// Unusable arguments return 0 and leave dst untouched.
int medianFilter3x3(const uint8_t* src, uint8_t* dst, int width, int height, int stride)
{
    if (src == nullptr || dst == nullptr || width < 1 || height < 1 || stride < width) {
        return 0;
    }
    const size_t bytes = static_cast<size_t>(std::max(height, 0)) * std::max(stride, 0);
    auto* rows = static_cast<uint8_t*>(MallocWithTag(static_cast<int>(std::max<size_t>(bytes, 1)), __FUNCTION__));
    if (rows == nullptr) {
        LOGE("Malloc fail.");
        return -1000;
    }
    auto med = [](uint8_t a, uint8_t b, uint8_t c) {
        // Middle of three without sorting: for 7, 2, 5 the smaller of the first pair is 2, min(7,
        // 5) is 5, and the larger of those is 5.
        return std::max(std::min(a, b), std::min(std::max(a, b), c));
    };
    for (int y = 0; y < height; ++y) {
        const uint8_t* in = src + static_cast<size_t>(y) * stride;
        uint8_t* out = rows + static_cast<size_t>(y) * stride;
        // The outer columns have no neighbour on one side and keep their value in this pass; on
        // inner rows they are still filtered vertically below.
        out[0] = in[0];
        out[width - 1] = in[width - 1];
        for (int x = 1; x + 1 < width; ++x) {
            out[x] = med(in[x - 1], in[x], in[x + 1]);
        }
    }
    // Reads only the scratch plane, so rows already written to dst do not feed into the next ones.
    for (int y = 1; y + 1 < height; ++y) {
        const uint8_t* up = rows + static_cast<size_t>(y - 1) * stride;
        const uint8_t* mid = up + stride;
        const uint8_t* down = mid + stride;
        uint8_t* out = dst + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            out[x] = med(up[x], mid[x], down[x]);
        }
    }
    // The first and last rows are taken from src unfiltered, not from the scratch plane. With a
    // height of 1 both passes copy the same row. A failed copy is logged but the function still
    // returns 0.
    for (int y : {0, height - 1}) {
        if (y < 0 || memcpy_s(dst + static_cast<size_t>(y) * stride, static_cast<size_t>(width),
                              src + static_cast<size_t>(y) * stride, static_cast<size_t>(width)) != EOK) {
            LOGE("memcpy_s error.");
        }
    }
    FreeWithTag(rows, __FUNCTION__);
    return 0;
}

uint8_t MedianOfBytes(uint8_t* values, int count)
{
    return MedianU8(values, count);
}
