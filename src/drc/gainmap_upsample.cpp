/*
 * Enlarges the quarter-size gain map to the full-size drcMap on the GPU: a guided filter takes it
 * to half size, dark gain and detail are worked in, and a x2 upsampling with box passes finishes
 * it. UpsampleGainMapMeanDeGPU lays the planes out in UpsGainMapDeParam, wraps them as OpenCL
 * buffers, enqueues the stages, waits for the queue and releases the buffers. Several planes share
 * the same memory at different times, so the order of the stages is part of the layout and cannot
 * be changed alone. UpsampleGainMapDe calls it and then gives up the quarter-size input.
 */
#include "drc/gainmap_upsample.h"

#include <algorithm>
#include <string>

#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "drc/aidrc_driver.h"
#include "drc/boxfilter_gpu.h"
#include "drc/deshoot.h"
#include "drc/drc_cl_wrap.h"
#include "gpu/kernel_launch.h"
#include "gpu/mat.h"
#include "gpu/opencl_handle.h"

namespace {

constexpr float kDetailEpsScale = 1.3582911e9f;
constexpr unsigned kDetailShift = 12;
constexpr int kDetailConst = 2304;
constexpr int kNetSize = 512;

// Gives the next multiple of m, which must not be 0: 17 with 16 gives 32, and 16 stays 16.
size_t RoundUp(size_t v, size_t m)
{
    return (v + m - 1) / m * m;
}

// Counts by stride, so the row padding is part of every size derived from it. The casts come
// before the product to keep it out of int range limits.
size_t HalfSamples(const UpsGainMapDeParam* p)
{
    return static_cast<size_t>(p->halfStride) * static_cast<size_t>(p->halfHeight);
}

size_t FullSamples(const UpsGainMapDeParam* p)
{
    return static_cast<size_t>(p->stride) * static_cast<size_t>(p->height);
}

// The contents are copied when the buffer is created, so the host table may go out of scope
// afterwards, but later changes to it do not reach the GPU.
cl_int CreateTable(OpenclHandle* handle, const char* name, void* host, size_t bytes, cl_mem* mem)
{
    cl_int status = CL_SUCCESS;
    *mem = CreatClBuffer(handle->context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, bytes, host, &status);
    // A null buffer reported as success is turned into an error here, before it can be passed to a
    // kernel.
    if (status == CL_SUCCESS && *mem == nullptr) {
        status = CL_INVALID_MEM_OBJECT;
    }
    if (status != CL_SUCCESS) {
        LOGE("convert %s error. status = %d", name, status);
    }
    return status;
}

// Half-plane dump under the dump directory, after the queue has finished.
void DumpHalf(OpenclHandle* handle, const UpsGainMapDeParam* p, const uint16_t* plane, const char* name)
{
    // Optional planes may be absent: refine is null when the de-shoot is off.
    if (plane == nullptr) {
        return;
    }
    // The kernels have merely been enqueued at this point, so the CPU has to wait for the queue
    // and drop its cached copy before it can read their output.
    clFinish(handle->cmdQueueGPU);
    InvalidateCache(const_cast<uint16_t*>(plane));
    WriteBufToFile(plane, 2 * p->halfWidth, p->halfHeight, 2 * p->halfStride, (g_dumpDir + name).c_str(), 0, 1);
}

}  // namespace

// Full weight up to 80, then a straight fall to 0 at 140: entry 110 is 255 x 30 / 60 = 127 and
// entry 139 is 4.
void FillRatioLut(uint8_t* table)
{
    for (int i = 0; i < kRatioLutSize; ++i) {
        table[i] = static_cast<uint8_t>(i < 80 ? 255 : (i < 140 ? 255 * (140 - i) / 60 : 0));
    }
}

void FillLightenLut(uint16_t* table, float interception)
{
    const float k = interception;
    // This slope makes the divisor reach 1 at 16383, so the top code maps to itself while lower
    // codes are lifted when interception is below 1. With 0.5, code 8192 is divided by about 0.75
    // and becomes 10922; with 1 the table is the identity.
    const float s = (1.0f - k) * (1.0f / 16383.0f);
    for (int i = 0; i < kLightenLutSize; ++i) {
        // The lower bound prevents a division by zero at i = 0 when interception is 0.
        const float d = std::max(k + s * static_cast<float>(i), 0.00006f);
        const float v = static_cast<float>(i) / d;
        table[i] = static_cast<uint16_t>(v >= 16383.0f ? 16383 : (v < 0.0f ? 0 : static_cast<int>(v)));
    }
}

uint16_t LightenOf(const uint16_t* table, uint16_t v, int bitWidthDark)
{
    const int shift = kDrcOutBits - bitWidthDark;
    // Brings the sample to the table's 14-bit index: 40000 at 16 bits is shifted down to 10000,
    // and 1000 at 12 bits up to 4000. Shifts are held to 16 because one of 32 or more would be
    // undefined, and the index is then limited to the last entry.
    const uint32_t index = shift >= 0 ? static_cast<uint32_t>(v) << std::min(shift, 16) : v >> std::min(-shift, 16);
    return table[std::min(index, static_cast<uint32_t>(kLightenLutSize - 1))];
}

int DetailEpsInt(float detailEps)
{
    const float product = detailEps * kDetailEpsScale;
    // Written as a negation so that NaN gives 0 as well as zero and negative values.
    if (!(product > 0.0f)) {
        return 0;
    }
    // 2147483520 is the largest float below 2^31. From there on, at a detailEps of about 1.58, the
    // conversion could overflow, so the result saturates.
    return product >= 2147483520.0f ? INT32_MAX : static_cast<int>(product);
}

// Wraps the planes and makes the lookup tables, returning at the first failure. Buffers made
// before that stay in gpu for UpsGainMapMeanDeUnit to release, so gpu must start zeroed and the
// release must follow a failed call too.
int UpsGainMapMeanDeInit(UpsGainMapDeParam* param, UpsGainMapDeGpuParam* gpu, OpenclHandle* handle)
{
    const size_t H = HalfSamples(param);
    const size_t Q = static_cast<size_t>(param->quarterStride) * static_cast<size_t>(param->quarterHeight);
    const size_t F = FullSamples(param);
    struct Entry {
        const char* name;
        void* p;
        size_t bytes;
        cl_mem* mem;
        int* off;
    };
    // Each size is in bytes: 2 a sample for 16-bit planes, 4 for the float coefficients and for
    // input. Entries may name overlapping memory, and the offset stored beside each buffer has to
    // go to the kernels together with it.
    const Entry always[] = {
        {"upsGainMapDeGpuParam->clDrcMapDs", param->drcMapDs, 2 * Q, &gpu->clDrcMapDs, &gpu->offDrcMapDs},
        {"upsGainMapDeGpuParam->clImgGrayLow", param->imgGrayLow, 2 * H, &gpu->clImgGrayLow, &gpu->offImgGrayLow},
        {"upsGainMapDeGpuParam->clInput", param->input, 4 * H, &gpu->clInput, &gpu->offInput},
        {"upsGainMapDeGpuParam->clImgGray", param->imgGray, 2 * H, &gpu->clImgGray, &gpu->offImgGray},
        {"upsGainMapDeGpuParam->clImgDrcStr", param->imgDrcStr, 2 * F, &gpu->clImgDrcStr, &gpu->offImgDrcStr},
        {"upsGainMapDeGpuParam->clDrcMapGray", param->drcMapGray, 2 * H, &gpu->clDrcMapGray, &gpu->offDrcMapGray},
        {"upsGainMapDeGpuParam->clImgGrayTmp", param->imgGrayTmp, 2 * H, &gpu->clImgGrayTmp, &gpu->offImgGrayTmp},
        {"upsGainMapDeGpuParam->clU16MeanA", param->u16MeanA, 2 * H, &gpu->clU16MeanA, &gpu->offU16MeanA},
        {"upsGainMapDeGpuParam->clU16MeanB", param->u16MeanB, 2 * H, &gpu->clU16MeanB, &gpu->offU16MeanB},
        {"upsGainMapDeGpuParam->clDrcMeanA", param->drcMeanA, 4 * H, &gpu->clDrcMeanA, &gpu->offDrcMeanA},
        {"upsGainMapDeGpuParam->clDrcMeanB", param->drcMeanB, 4 * H, &gpu->clDrcMeanB, &gpu->offDrcMeanB},
        {"upsGainMapDeGpuParam->clDstBoxFilter", param->dstBoxFilter, 2 * F, &gpu->clDstBoxFilter,
         &gpu->offDstBoxFilter},
    };
    for (const Entry& e : always) {
        const cl_int status = WrapDrcPlane(e.name, e.p, e.bytes, e.mem, e.off);
        if (status != CL_SUCCESS) {
            return status;
        }
    }
    // Without the de-shoot these two handles stay null, so no kernel that needs them may be
    // launched.
    if (param->useDeShoot != 0) {
        cl_int status = WrapDrcPlane("upsGainMapDeGpuParam->clGrayTemp", param->grayTemp, 2 * H, &gpu->clGrayTemp,
                                     &gpu->offGrayTemp);
        if (status == CL_SUCCESS) {
            status = WrapDrcPlane("upsGainMapDeGpuParam->clRefine", param->refine, 2 * H, &gpu->clRefine,
                                  &gpu->offRefine);
        }
        if (status != CL_SUCCESS) {
            return status;
        }
    }
    // A non-null inputNDR is the switch for the whole NDR path, and GetAiDrcDarkGPU tests the same
    // pointer, so its kernel finds these buffers present. gainMap has one byte a sample, hence H
    // and not 2 * H.
    if (param->inputNDR != nullptr) {
        cl_int status = WrapDrcPlane("upsGainMapDeGpuParam->clInputNDR", param->inputNDR, 2 * H, &gpu->clInputNDR,
                                     &gpu->offInputNDR);
        if (status == CL_SUCCESS) {
            status = WrapDrcPlane("upsGainMapDeGpuParam->clGainMap", param->gainMap, H, &gpu->clGainMap,
                                  &gpu->offGainMap);
        }
        if (status == CL_SUCCESS) {
            uint8_t ratio[kRatioLutSize];
            FillRatioLut(ratio);
            gpu->offRatioLut = 0;
            status = CreateTable(handle, "clRatioLut", ratio, sizeof(ratio), &gpu->clRatioLut);
        }
        if (status != CL_SUCCESS) {
            return status;
        }
    }
    return CreateTable(handle, "clLightenLut", param->lightenLut, kLightenLutSize * sizeof(uint16_t),
                       &gpu->clLightenLut);
}

// Writes the de-shoot guide into grayTemp, which has to happen before the de-shoot and may come
// before the guided filter because their planes do not overlap.
int LightenGuideGpuProcess(UpsGainMapDeParam* param, UpsGainMapDeGpuParam* gpu, OpenclHandle* handle,
                           int bitWidthDark)
{
    // Items of 8 samples of a row.
    DrcLaunch l = DrcLaunchOf(static_cast<size_t>((param->halfWidth + 7) / 8), static_cast<size_t>(param->halfHeight));
    // The last argument is the signed shift that LightenOf also uses: 2 at 12 bits and -2 at 16
    // bits.
    const int ret = RunKernel(handle, "kernel_lighten_guide", 2, l.global, l.local, false, gpu->clImgGrayLow,
                              gpu->clLightenLut, gpu->clGrayTemp, param->halfWidth, param->halfHeight,
                              param->halfStride, gpu->offImgGrayLow, gpu->offGrayTemp, kDrcOutBits - bitWidthDark);
    if (ret != 0) {
        LOGE("[GPU]: Failed to excute kernel_lighten_guide, status = %d", ret);
    }
    return ret;
}

int GuidedPretreatGpuProcess(UpsGainMapDeParam* param, UpsGainMapDeGpuParam* gpu, OpenclHandle* handle)
{
    const int qw = param->quarterWidth;
    const int qh = param->quarterHeight;
    // Items of 4 quarter samples of a row.
    size_t global[2] = {static_cast<size_t>((qw + 3) / 4), static_cast<size_t>(qh)};
    // The cast keeps the last argument two bytes wide, because OpenCL checks an argument's size
    // against the kernel's parameter.
    const int ret = RunKernel(handle, "kernel_boxfilter_iter_f_pretreat", 2, global, nullptr, false, gpu->clDrcMapDs,
                              gpu->clLightenLut, gpu->clImgGrayLow, gpu->clDrcMapGray, gpu->clImgGray, qw, qh,
                              param->quarterStride, param->halfStride, gpu->offDrcMapDs, gpu->offImgGrayLow,
                              gpu->offDrcMapGray, gpu->offImgGray, static_cast<unsigned short>(kDrcOutMax));
    if (ret != 0) {
        LOGE("[GPU]: Failed to excute kernel_boxfilter_iter_f_pretreat, status = %d\n", ret);
    }
    return ret;
}

// Three dependent launches: the pretreatment prepares the half-size planes, part4 forms the float
// coefficients from them, and part2 applies the coefficients. Each reads what the one before
// wrote, so a failure ends the chain.
int DetailEnhanceFirstGpuProcess(UpsGainMapDeParam* param, UpsGainMapDeGpuParam* gpu, OpenclHandle* handle)
{
    const int hw = param->halfWidth;
    const int hh = param->halfHeight;
    const int hs = param->halfStride;
    int ret = GuidedPretreatGpuProcess(param, gpu, handle);
    if (ret != 0) {
        return ret;
    }
    // The guided filter's items take 16 samples of a row.
    DrcLaunch l = DrcLaunchOf(static_cast<size_t>((hw + 15) / 16), static_cast<size_t>(hh));
    ret = RunKernel(handle, "kernel_boxfilter_iter_f_part4", 2, l.global, l.local, false, gpu->clDrcMapGray,
                    gpu->clImgGray, gpu->clDrcMeanA, gpu->clDrcMeanB, kGuidedUpsampleEps, hw, hh, hs,
                    gpu->offDrcMapGray, gpu->offImgGray, gpu->offDrcMeanA, gpu->offDrcMeanB);
    if (ret != 0) {
        LOGE("[GPU]: Failed to excute kernel_boxfilter_iter_f_part4, status = %d\n", ret);
        return ret;
    }
    // This is the last use of drcMeanA and drcMeanB. Stages enqueued after it overwrite their
    // memory, so a new reader of the coefficients would have to come before them.
    ret = RunKernel(handle, "kernel_boxfilter_iter_f_part2", 2, l.global, l.local, false, gpu->clImgGray,
                    gpu->clDrcMapGray, gpu->clImgGrayLow, gpu->clDrcMeanA, gpu->clDrcMeanB, gpu->clImgGrayTmp, hw,
                    hh, hs, gpu->offImgGray, gpu->offDrcMapGray, gpu->offImgGrayLow, gpu->offDrcMeanA,
                    gpu->offDrcMeanB, gpu->offImgGrayTmp);
    if (ret != 0) {
        LOGE("[GPU]: Failed to excute kernel_boxfilter_iter_f_part2, status = %d\n", ret);
    }
    return ret;
}

int GetAiDrcDarkGPU(UpsGainMapDeParam* param, UpsGainMapDeGpuParam* gpu, int darkGain, OpenclHandle* handle)
{
    const int hw = param->halfWidth;
    const int hh = param->halfHeight;
    const int items = (hw + 7) / 8;
    // OpenCL wants the global size to be a multiple of the 16 x 2 group. A half size of 1000 x 751
    // gives 125 items, rounded to 128 x 752; the true counts go in as the last two arguments so
    // that the kernel can tell the surplus items.
    size_t global[2] = {RoundUp(static_cast<size_t>(items), 16), RoundUp(static_cast<size_t>(hh), 2)};
    size_t local[2] = {16, 2};
    if (param->inputNDR == nullptr) {
        const int ret = RunKernel(handle, "clGetAiDrcDarkHDR", 2, global, local, false, gpu->clImgGrayLow,
                                  gpu->clDrcMapGray, gpu->clInput, gpu->clImgGrayTmp, gpu->offImgGrayLow,
                                  gpu->offDrcMapGray, gpu->offInput, gpu->offImgGrayTmp, hw, hh, param->halfStride,
                                  darkGain, kNetSize, kDrcOutMax, items, hh);
        if (ret != 0) {
            LOGE("[GPU]: Failed to excute clGetAiDrcDarkHDR, status = %d", ret);
        }
        return ret;
    }
    // The literal 0 stands in the ratio table's offset position. It matches the offRatioLut set at
    // initialisation, and both have to change together if the table ever moves inside a larger
    // buffer.
    const int ret = RunKernel(handle, "clGetAiDrcDarkNDR", 2, global, local, false, gpu->clImgGrayLow, gpu->clInputNDR,
                              gpu->clGainMap, gpu->clRatioLut, gpu->clDrcMapGray, gpu->clInput, gpu->clImgGrayTmp,
                              gpu->offImgGrayLow, gpu->offInputNDR, gpu->offGainMap, 0, gpu->offDrcMapGray,
                              gpu->offInput, gpu->offImgGrayTmp, hw, hh, param->halfStride, darkGain, kNetSize,
                              kDrcOutMax, items, hh);
    if (ret != 0) {
        LOGE("[GPU]: Failed to excute clGetAiDrcDarkNDR, status = %d", ret);
    }
    return ret;
}

// Part1 derives integer coefficients from imgGrayTmp, and part2 uses them to put the detail into
// drcMapGray. The de-shoot has to be enqueued before this, since it alters imgGrayTmp.
int DetailEnhanceAddBackGpuProcess(UpsGainMapDeParam* param, UpsGainMapDeGpuParam* gpu, OpenclHandle* handle)
{
    const int hw = param->halfWidth;
    const int hh = param->halfHeight;
    const int hs = param->halfStride;
    // Items of 8 samples of a row.
    DrcLaunch l = DrcLaunchOf(static_cast<size_t>((hw + 7) / 8), static_cast<size_t>(hh));
    // The geometry goes in as width, stride, height here but as width, height, stride in part2.
    // All are plain integers, so a swap would compile unnoticed.
    int ret = RunKernel(handle, "kernel_gf_r1_part1", 2, l.global, l.local, false, gpu->clImgGrayTmp, gpu->clU16MeanA,
                        gpu->clU16MeanB, kDrcOutBits, kDetailShift, DetailEpsInt(param->detailEps), kDetailConst, hw,
                        hs, hh, gpu->offImgGrayTmp, gpu->offU16MeanA, gpu->offU16MeanB);
    if (ret != 0) {
        LOGE("[GPU]: Failed to excute kernel_gf_r1_part1, status = %d\n", ret);
        return ret;
    }
    // This is the last reader of input, which leaves the scratch plane free for the box passes.
    // darkGain must equal the value given to GetAiDrcDarkGPU; both come from param.
    ret = RunKernel(handle, "kernel_gf_r1_part2", 2, l.global, l.local, false, gpu->clImgGrayTmp, gpu->clU16MeanA,
                    gpu->clU16MeanB, gpu->clDrcMapGray, gpu->clInput, kDrcOutBits, hw, hh, hs, gpu->offImgGrayTmp,
                    gpu->offU16MeanA, gpu->offU16MeanB, gpu->offDrcMapGray, gpu->offInput, param->detailGainInt,
                    kDrcOutMax, kNetSize, param->darkGain);
    if (ret != 0) {
        LOGE("[GPU]: Failed to excute kernel_gf_r1_part2, status = %d\n", ret);
    }
    return ret;
}

// Writes the first full-size map into dstBoxFilter, which is drcMap. The coefficient planes that
// may have been kept there are overwritten, so the detail add-back has to be enqueued earlier.
// Each item covers 4 half-size samples of a row.
int DetailEnhanceSecondGpuProcess(UpsGainMapDeParam* param, UpsGainMapDeGpuParam* gpu, OpenclHandle* handle)
{
    size_t global[2] = {static_cast<size_t>((param->halfWidth + 3) / 4), static_cast<size_t>(param->halfHeight)};
    const int ret = RunKernel(handle, "kernel_upsample_de_and_boxfilter", 2, global, nullptr, false, gpu->clDrcMapGray,
                              gpu->clDstBoxFilter, param->halfWidth, param->halfStride, param->halfHeight,
                              param->width, param->stride, param->height, gpu->offDrcMapGray, gpu->offDstBoxFilter);
    if (ret != 0) {
        LOGE("[GPU]: Failed to excute kernel_upsample_de_and_boxfilter, status = %d\n", ret);
    }
    return ret;
}

// Goes on releasing after a failure and returns the last failing status. Every handle is cleared
// even if its release failed, so a second call finds nothing to do.
int UpsGainMapMeanDeUnit(UpsGainMapDeParam* param, UpsGainMapDeGpuParam* gpu)
{
    if (gpu == nullptr) {
        return 0;
    }
    int status = 0;
    auto release = [&status](cl_mem* mem) {
        if (*mem != nullptr) {
            const int r = ReleaseMemCl(mem);
            if (r != 0) {
                LOGE("[GPU] release mem return error, status = %d\n", r);
                status = r;
            }
        }
        *mem = nullptr;
    };
    for (cl_mem* mem : {&gpu->clDrcMapDs, &gpu->clImgGrayLow, &gpu->clImgGray, &gpu->clInput, &gpu->clDrcMapGray,
                        &gpu->clImgDrcStr, &gpu->clImgGrayTmp, &gpu->clDrcMeanA, &gpu->clDrcMeanB, &gpu->clLightenLut,
                        &gpu->clU16MeanA, &gpu->clU16MeanB, &gpu->clDstBoxFilter}) {
        release(mem);
    }
    (void)param;
    // Whatever was made, whichever switch made it.
    for (cl_mem* mem : {&gpu->clGrayTemp, &gpu->clRefine, &gpu->clInputNDR, &gpu->clGainMap, &gpu->clRatioLut}) {
        release(mem);
    }
    if (status != 0) {
        LOGE("ReleaseMemCl return error. status = %d", status);
    }
    return status;
}

int UpsampleGainMapMeanDeGPU(DrcFrameParam* pHdr, DrcMem* drcMem, int width, int height, int stride,
                             int bitWidthDark)
{
    LOGI("Enter %s", __FUNCTION__);
    int dumpDetail = 0;
    GetIntProperty(&dumpDetail, "vendor.ORVANE.AIDRC.Detail.dumpimg");
    const bool dump = dumpDetail == 1;
    OpenclHandle* handle = GetOpenclHandle();
    // A minimum of 4 in both directions leaves at least one sample at quarter size. The handle is
    // checked here too, since everything after this relies on its queue.
    if (pHdr == nullptr || drcMem == nullptr || drcMem->drcMap == nullptr || drcMem->drcMapDs == nullptr ||
        drcMem->imgYD4 == nullptr || drcMem->imgGray == nullptr || handle == nullptr || width < 4 || height < 4 ||
        stride < width) {
        LOGE("UpsampleGainMapMeanDe input Invalid Parameters! pHdr=%p drcMapDs=%p imgGray=%p imgGrayLow=%p drcMap=%p "
             "pGpuHandle=%p\n",
             static_cast<void*>(pHdr), drcMem != nullptr ? static_cast<void*>(drcMem->drcMapDs) : nullptr,
             drcMem != nullptr ? static_cast<void*>(drcMem->imgYD4) : nullptr,
             drcMem != nullptr ? static_cast<void*>(drcMem->imgGray) : nullptr,
             drcMem != nullptr ? static_cast<void*>(drcMem->drcMap) : nullptr, static_cast<void*>(handle));
        return -995;
    }
    const DrcPlaneGeometry g = DrcGeometryOf(width, height);
    const size_t H = g.H();
    const size_t F = static_cast<size_t>(stride) * static_cast<size_t>(height);
    const bool useDeShoot = pHdr->use_de_shoot != 0;
    const DgainFusionProcessParams* dgain = pHdr->dgainFusionProcessParams;
    const bool ndr = dgain != nullptr && dgain->inDrc == 1;

    // drcMap is free until the x2 result is written into it: the guided filter's coefficients take
    // it and the scratch plane (its dark-region gain part, written after them), then the de-shoot's
    // work plane and the detail filter's coefficients take drcMap (the queue is in order), so that
    // a call touches fewer fresh pages. drcMap's row padding is left as scratch.
    const bool mapHoldsWork = F >= 3 * H;
    // 2H floats hold both coefficient planes, and the same bytes later serve the three 16-bit
    // planes.
    PoolUniquePtr<float> floatBlock = mapHoldsWork ? nullptr : MakeUniquePtr<float>(2 * H);
    // One full-size plane: the box passes' scratch. Until the first box launch writes it, the
    // dark-region gain (4 bytes a sample) and the de-shoot guide live in it: nothing reads them
    // after the detail add-back (the queue is in order), and a call touches fewer fresh pages.
    const size_t scratchSamples = std::max(F, 3 * H);
    // Holds drcMapGray, then imgGrayTmp, then the lighten table.
    const size_t meanSamples = 2 * H + kLightenLutSize;
    // The application's work block, when the driver took it already, holds both (the application
    // writes it after): the call then takes no block of its own.
    const bool lent = drcMem->applyWork != nullptr && 3 * F >= scratchSamples + meanSamples;
    PoolUniquePtr<unsigned short> meanBlock = lent ? nullptr : MakeUniquePtr<unsigned short>(meanSamples);
    PoolUniquePtr<unsigned short> result = lent ? nullptr : MakeUniquePtr<unsigned short>(scratchSamples);
    unsigned short* const scratch = lent ? drcMem->applyWork : result.get();
    unsigned short* const means = lent ? drcMem->applyWork + scratchSamples : meanBlock.get();
    if (means == nullptr || (!mapHoldsWork && floatBlock == nullptr) || scratch == nullptr) {
        LOGE("Malloc Failed drcMapTmpUptr=%p drcMapFltTmpUptr=%p netInputDetailUptr=%p \n",
             static_cast<void*>(means), static_cast<void*>(floatBlock.get()), static_cast<void*>(scratch));
        return -1000;
    }
    UpsGainMapDeParam param = {};
    // The names cross over here: imgGray takes drcMem's imgYD4, while imgGrayLow takes drcMem's
    // imgGray.
    param.imgGray = drcMem->imgYD4;
    param.lightenLut = means + 2 * H;
    param.imgGrayLow = drcMem->imgGray;
    param.drcMapDs = drcMem->drcMapDs;
    param.drcMapGray = means;
    param.imgGrayTmp = means + H;
    param.drcMeanA = mapHoldsWork ? reinterpret_cast<float*>(drcMem->drcMap) : floatBlock.get();
    // When drcMap holds the work, drcMeanB shares the first 2H samples of scratch with input. That
    // works because input is first written by GetAiDrcDarkGPU, after the guided filter has read
    // the coefficients.
    param.drcMeanB = mapHoldsWork ? reinterpret_cast<float*>(scratch) : floatBlock.get() + H;
    // The float coefficients are dead once the guided filter's output is formed: the de-shoot's
    // work plane and the detail filter's coefficients take their place after it.
    unsigned short* afterGuided =
        mapHoldsWork ? drcMem->drcMap : reinterpret_cast<unsigned short*>(floatBlock.get());
    param.u16MeanA = afterGuided;
    param.u16MeanB = afterGuided + H;
    param.imgDrcStr = nullptr;
    param.input = reinterpret_cast<uint32_t*>(scratch);
    param.stride = stride;
    param.width = width;
    param.height = height;
    param.halfStride = g.halfStride;
    param.halfWidth = g.hw;
    param.halfHeight = g.hh;
    param.quarterStride = g.qStride;
    param.quarterWidth = g.qw;
    param.quarterHeight = g.qh;
    param.detailGainInt = pHdr->lime.detailGainInt;
    param.detailEps = pHdr->lime.detailEps;
    // The dark gain is 1 unless the digital-gain fusion takes part in this stage.
    param.darkGain = ndr ? pHdr->dgain : 1;
    param.useDeShoot = useDeShoot ? 1 : 0;
    param.refine = useDeShoot ? afterGuided + 2 * H : nullptr;
    // If the low-gain plane is null, the HDR kernel is chosen even with fusion on, still with
    // dgain as its gain.
    param.inputNDR = ndr ? drcMem->imgYLowDGainD4 : nullptr;
    param.gainMap = drcMem->gainMap;
    // Placed behind the first 2H samples because LightenGuideGpuProcess fills it before the guided
    // filter writes drcMeanB there; any nearer the start, the guide would be overwritten.
    param.grayTemp = scratch + 2 * H;
    // The table has to be complete before UpsGainMapMeanDeInit, which copies it into its own
    // buffer.
    FillLightenLut(param.lightenLut, pHdr->lime.upsample_interception);
    param.imgDrcStr = scratch;
    param.dstBoxFilter = drcMem->drcMap;

    // Zeroing leaves unused handles null, which is how the release tells them from real buffers.
    UpsGainMapDeGpuParam gpu = {};
    int status = UpsGainMapMeanDeInit(&param, &gpu, handle);
    if (status != 0) {
        LOGE("[DRC] UpsGainMapMeanDeInit return error. status = %d \n", status);
    }
    if (status == 0 && useDeShoot) {
        status = LightenGuideGpuProcess(&param, &gpu, handle, bitWidthDark);
        if (status != 0) {
            LOGE("[DRC] LightenGuideGpuProcess return error. status = %d", status);
        }
    }
    if (status == 0) {
        status = DetailEnhanceFirstGpuProcess(&param, &gpu, handle);
        if (status != 0) {
            LOGI("[DRC] DetailEnhanceFirstGpuProcess return error. status = %d \n", status);
        } else if (dump) {
            DumpHalf(handle, &param, param.drcMapGray, "detail_enhance_img_gray_tmp_out_before_OPENCL.dat");
        }
    }
    if (status == 0) {
        status = GetAiDrcDarkGPU(&param, &gpu, param.darkGain, handle);
        if (status != 0) {
            LOGE("[DRC] GetAiDrcDarkGPU return error. status = %d", status);
        } else if (dump) {
            DumpHalf(handle, &param, param.drcMapGray, "detail_enhance_imgGrayTmp_OPENCL.dat");
            if (useDeShoot) {
                DumpHalf(handle, &param, param.grayTemp, "detail_enhance_imgGrayTemp_OPENCL.dat");
            }
            DumpHalf(handle, &param, param.imgGrayTmp, "DeShoot_imageTmp_in.dat");
            DumpHalf(handle, &param, param.refine, "DeShoot_imgRefine_in.dat");
        }
    }
    if (status == 0 && useDeShoot) {
        DeshootParam deshoot = {};
        InitDeshootParam(&deshoot, kDrcOutBits);
        // Works on imgGrayTmp, the plane the detail filter reads next, so leaving this stage out
        // needs no other change in the chain.
        status = DeShootNewGpu(&deshoot, &gpu, g.hw, g.hh, g.halfStride, kDrcOutBits);
        if (status != 0) {
            LOGE("[DRC] DeShootNewGpu return error. status = %d", status);
        } else if (dump) {
            DumpHalf(handle, &param, param.imgGrayTmp, "DeShoot_imageTmp_out.dat");
        }
    }
    if (status == 0) {
        status = DetailEnhanceAddBackGpuProcess(&param, &gpu, handle);
        if (status != 0) {
            LOGE("[DRC] DetailEnhanceAddBackGpuProcess return error. status = %d \n", status);
        } else if (dump) {
            DumpHalf(handle, &param, param.drcMapGray, "upsample_3_gain_map_after_de_OPENCL.dat");
        }
    }
    if (status == 0) {
        status = DetailEnhanceSecondGpuProcess(&param, &gpu, handle);
        if (status != 0) {
            LOGE("[DRC] DetailEnhanceSecondGpuProcess return error. status =%d \n", status);
        } else if (dump) {
            clFinish(handle->cmdQueueGPU);
            InvalidateCache(param.dstBoxFilter);
            WriteBufToFile(param.dstBoxFilter, 2 * width, height, 2 * stride,
                           (g_dumpDir + "drc3-8drcMap_DetailEnhanceSecondGpuProcess.dat").c_str(), 0, 1);
        }
    }
    TimedSection section;
    // The section extends past clFinish, so its time includes whatever earlier stages are still
    // running in the queue and not just the box passes.
    TimedSectionBegin(&section, "BoxfilterGpuProcess");
    if (status == 0) {
        const ClPlane boxScratch = {gpu.clImgDrcStr, gpu.offImgDrcStr};
        const ClPlane map = {gpu.clDstBoxFilter, gpu.offDstBoxFilter};
        // The five passes in two launches: two from drcMap into the scratch plane, three back.
        status = BoxfilterTwiceGpuProcess(map, boxScratch, handle, width, height, stride);
        if (status == 0) {
            status = BoxfilterThriceGpuProcess(boxScratch, map, handle, width, height, stride);
        }
        if (status != 0) {
            LOGE("[DRC] BoxfilterGpuProcess return error. status =%d \n", status);
        }
        if (status == 0) {
            LOGI("drcGainMapBlurFlag  enable");
            LOGI("DRCGain  0107");
        }
    }
    // The wait is needed after a failure too: stages already enqueued may still use the pool
    // blocks, which are freed when this function returns. An error from the wait replaces any
    // earlier status.
    const cl_int finish = clFinish(handle->cmdQueueGPU);
    if (finish != CL_SUCCESS) {
        LOGE("clFinish return error. status =%d \n", finish);
        status = finish;
    }
    TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    bool invalidated = true;
    // The CPU must not read old cache lines of a map the GPU has just written, so a failed
    // invalidation makes the whole call fail.
    if (!InvalidateCache(drcMem->drcMap)) {
        LOGE("InvalidateCache return error. status =%d \n", 0);
        status = -990;
        invalidated = false;
    }
    const int released = UpsGainMapMeanDeUnit(&param, &gpu);
    LOGI("exit %s, status = %d", __FUNCTION__, released);
    if (status == 0 && released == 0 && invalidated) {
        return 0;
    }
    // -1000 passes through unchanged. Every other failure, including a failed release, is returned
    // as -990, with the original values left in the log.
    if (status == -1000) {
        LOGE("%s return %d", __FUNCTION__, -1000);
        return -1000;
    }
    LOGE("%s return %d %d", __FUNCTION__, status, released);
    return -990;
}

// Consumes drcMapDs: it is freed on success and failure alike, so a retry needs a new map. The GPU
// no longer reads it by then, because the call above returns either before enqueuing anything or
// after waiting for the queue.
int UpsampleGainMapDe(DrcFrameParam* pHdr, DrcMem* drcMem, int width, int height, int stride, int bitWidthDark)
{
    LOGI("[HDR+] enter %s \n", __FUNCTION__);
    const int ret = UpsampleGainMapMeanDeGPU(pHdr, drcMem, width, height, stride, bitWidthDark);
    if (drcMem != nullptr && drcMem->drcMapDs != nullptr) {
        FreeWithTag(drcMem->drcMapDs, "UpsampleGainMapDe");
        drcMem->drcMapDs = nullptr;
        // These two are cleared along with drcMapDs and get no free of their own, so they must not
        // be the sole pointers to separate allocations.
        drcMem->drcMapDsB = nullptr;
        drcMem->drcMaskD16 = nullptr;
    }
    return ret;
}
