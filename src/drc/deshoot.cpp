/*
 * Takes out edge over- and undershoot in two passes: samples that disagree with the guide are
 * replaced first, then the result is blurred. The CPU form works on host planes; the GPU form runs
 * one kernel from the image buffer into a work buffer and a second one back. Both get their levels
 * from FillShootLevels and their weight range from DeshootTableLength, so a change there reaches
 * both. The two GPU entry points bind different buffers to the image, guide and work roles.
 */
#include "drc/deshoot.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "common/log.h"
#include "common/securec.h"
#include "drc/drc_cl_wrap.h"
#include "drc/gainmap_upsample.h"
#include "drc/refine_gainmap.h"
#include "gpu/kernel_launch.h"
#include "gpu/opencl_handle.h"

namespace {

// Every handle's request thread may run the de-shoot.
std::atomic<int> g_deShootRuns{0};

int MaxOf(int bits)
{
    return (1 << bits) - 1;
}

// Falls linearly with the guide difference t and truncates, so the last two differences below e
// weigh nothing: with e = 1278, t = 0 gives 638, t = 1000 gives 138 and t = 1276 gives 0.
int Weight(int t, int e)
{
    return (e - 1 - t) / 2;
}

int ClampIdx(int v, int n)
{
    return std::min(std::max(v, 0), n - 1);
}

}  // namespace

void InitDeshootParam(DeshootParam* param, unsigned bits)
{
    // For 14 bits the maximum is 16383, which gives 511 for both luma thresholds and 655 for
    // removeShootTh.
    const int maxValue = MaxOf(static_cast<int>(bits));
    param->sfRadis = 2;
    param->sfLumaTh = maxValue / 32;
    param->removeShootTh = maxValue / 25;
    param->removeShootLumaTh = maxValue / 32;
}

void InitDeshootParamLogged(DeshootParam* param, unsigned bits)
{
    InitDeshootParam(param, bits);
    LOGI("[HDR+] deshoot param: sfRadis = %d, sfLumaTh = %d, removeShootTh = %d, removeShootLumaTh = %d \n",
         param->sfRadis, param->sfLumaTh, param->removeShootTh, param->removeShootLumaTh);
}

int DeshootTableLength(int lumaTh, int maxValue)
{
    // A threshold of 511 gives 1278.5, cut to 1278. Zero gives 1, where the single weight is 0,
    // and -1 gives -1, which the CPU passes reject.
    return std::min(static_cast<int>(static_cast<float>(lumaTh) * 2.5f + 1.0f), maxValue);
}

void FillShootLevels(RemoveShootParam* p, int bits)
{
    const int maxValue = MaxOf(bits);
    p->bits = bits;
    p->maxValue = maxValue;
    // The product comes first, as 250 / 256 alone would be 0 in integers. For 14 bits this is
    // 15998, and the two levels below are 9829 and 14744.
    p->satLevel = maxValue * 250 / 256;
    p->darkLevel = static_cast<int>(static_cast<float>(maxValue) * 0.6f);
    p->brightLevel = static_cast<int>(static_cast<float>(maxValue) * 0.9f);
}

// dst must not be img, because each output reads the unmodified neighbours in img.
int RemoveShoot(const uint16_t* img, const uint16_t* guide, uint16_t* dst, int width, int height, int stride, int th,
                int lumaTh, int bits)
{
    RemoveShootParam lv = {};
    FillShootLevels(&lv, bits);
    const int e = DeshootTableLength(lumaTh, lv.maxValue);
    if (e < 1) {
        LOGE("[RemoveShoot] Malloc Failed.\n");
        return -1000;
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int h = guide[y * stride + x];
            const int l = img[y * stride + x];
            int out = l;
            if (h <= lv.satLevel) {
                int64_t s = 0;
                int64_t t = 0;
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        if (dx == 0 && dy == 0) {
                            continue;
                        }
                        const int n = ClampIdx(y + dy, height) * stride + ClampIdx(x + dx, width);
                        const int o = ClampIdx(y - dy, height) * stride + ClampIdx(x - dx, width);
                        const int gn = guide[n];
                        const int vn = img[n];
                        if (gn > lv.satLevel) {
                            continue;
                        }
                        const int d = h - gn;
                        const int ee = l - vn;
                        // Below brightLevel a neighbour counts only if image and guide do not
                        // order the pair the same way. Guide 1000 against 900 with image 800
                        // against 850 gives 100 x -50, so it counts. The product is taken in 64
                        // bits because that of two 16-bit differences can exceed an int.
                        if (l < lv.brightLevel && static_cast<int64_t>(d) * ee > 0) {
                            continue;
                        }
                        // Above darkLevel the neighbour must also be about a tenth of l or more
                        // darker in the image, while the guide drops toward it by at most 5 % of
                        // h. The mean is then built from darker samples, so a bright sample can
                        // only be lowered.
                        if (l > lv.darkLevel &&
                            !(0.05f * static_cast<float>(h) >= static_cast<float>(d) &&
                              ee >= static_cast<int>(0.1f * static_cast<float>(l)))) {
                            continue;
                        }
                        const int ad = std::abs(d);
                        // Guide steps of similar size on both sides, as on flat ground or an even
                        // slope, are skipped. With th = 655, steps of 0 and 1000 differ enough and
                        // mark a one-sided edge, whereas 400 and 400 do not.
                        if (ad >= e || std::abs(ad - std::abs(h - guide[o])) < th) {
                            continue;
                        }
                        const int w = Weight(ad, e);
                        s += w;
                        t += static_cast<int64_t>(w) * vn;
                    }
                }
                if (s > 0) {
                    out = static_cast<int>((t + s / 2) / s);
                }
            }
            dst[y * stride + x] = static_cast<uint16_t>(out);
        }
    }
    return 0;
}

// The window includes the centre. dst must differ from src, or later windows would read blurred
// samples.
int SurfaceBlurNew(const uint16_t* src, const uint16_t* guide, uint16_t* dst, int width, int height, int stride,
                   int radius, int lumaTh, int bits)
{
    RemoveShootParam lv = {};
    FillShootLevels(&lv, bits);
    const int e = DeshootTableLength(lumaTh, lv.maxValue);
    if (e < 1) {
        LOGE("[RemoveShoot] Malloc Failed.\n");
        return -1000;
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int k = guide[y * stride + x];
            const int l = src[y * stride + x];
            int out = l;
            if (k <= lv.satLevel && radius >= 0) {
                int64_t s = 0;
                int64_t t = 0;
                int nc = 0;
                int ne = 0;
                for (int dy = -radius; dy <= radius; ++dy) {
                    for (int dx = -radius; dx <= radius; ++dx) {
                        const int n = ClampIdx(y + dy, height) * stride + ClampIdx(x + dx, width);
                        const int q = guide[n];
                        const int r = src[n];
                        if (q > lv.satLevel) {
                            continue;
                        }
                        const int d = k - q;
                        // Same-order pairs are left out as in RemoveShoot, here at any brightness.
                        // Where the guide is below kSurfaceBlurLowK, samples with the same guide
                        // value are left out too, the centre among them.
                        if (static_cast<int64_t>(d) * (l - r) > 0 || (k < kSurfaceBlurLowK && d == 0)) {
                            continue;
                        }
                        ++nc;
                        if (k >= kSurfaceBlurLowK && k < kSurfaceBlurHighK && d == 0) {
                            ++ne;
                        }
                        const int ad = std::abs(d);
                        if (ad < e) {
                            const int w = Weight(ad, e);
                            s += w;
                            t += static_cast<int64_t>(w) * r;
                        }
                    }
                }
                // In the middle range, a window whose counted samples all share the centre's guide
                // value (ne equal to nc) is flat and keeps l. Elsewhere ne stays 0 and the mean is
                // used whenever it has weight.
                const int f = (s > 0 && ne < nc) ? static_cast<int>((t + s / 2) / s) : l;
                // Above darkLevel the blur may lower a sample but not raise it: with l = 10000 a
                // mean of 10100 is dropped and 9900 is taken.
                out = (l > lv.darkLevel && l < f) ? l : f;
            }
            dst[y * stride + x] = static_cast<uint16_t>(out);
        }
    }
    return 0;
}

// The first pass writes the work plane and the second rejects its threshold before writing, so on
// an error return img is unchanged.
int DeShoot(const DeshootParam* param, uint16_t* img, const uint16_t* guide, int width, int height, int stride,
            int bits)
{
    LOGI("[HDR+] enter %s \n", __FUNCTION__);
    if (param == nullptr || img == nullptr || guide == nullptr || width < 1 || height < 1 || stride < width) {
        return -1000;
    }
    std::vector<uint16_t> plane;
    try {
        plane.resize(static_cast<size_t>(height) * stride);
    } catch (...) {
        LOGE("[RemoveShoot] Malloc Failed.\n");
        return -1000;
    }
    int ret = RemoveShoot(img, guide, plane.data(), width, height, stride, param->removeShootTh,
                          param->removeShootLumaTh, bits);
    if (ret == 0) {
        ret = SurfaceBlurNew(plane.data(), guide, img, width, height, stride, param->sfRadis, param->sfLumaTh, bits);
    }
    if (ret != 0) {
        LOGE("[RemoveShoot] RemoveShoot Failed.\n");
    }
    return ret;
}

// The record needs its buffers, offsets, geometry and levels filled in first. The order matters:
// the blur reads what the first kernel left in clTmp, so a failed first launch returns before the
// blur is started.
int RemoveShootProcess(RemoveShootParam* p, OpenclHandle* handle)
{
    const int g = (p->width + 15) / 16;  // items of 16 samples of a row
    const unsigned eShoot = static_cast<unsigned>(DeshootTableLength(p->removeShootLumaTh, p->maxValue));
    const unsigned eBlur = static_cast<unsigned>(DeshootTableLength(p->sfLumaTh, p->maxValue));
    DrcLaunch l = DrcLaunchOf(static_cast<size_t>(g), static_cast<size_t>(p->height));
    size_t* global = l.global;
    size_t* local = l.local;
    int ret = RunKernel(handle, "kernel_de_shoot", 2, global, local, false, p->clImg, p->clGuide, p->clTmp, eShoot,
                        p->width, p->height, p->stride, p->removeShootTh, p->satLevel, p->darkLevel, p->brightLevel,
                        p->offImg, p->offGuide, p->offTmp, g, p->height);
    if (ret != 0) {
        LOGE("[GPU]: Failed to excute kernel_de_shoot, status = %d\n", ret);
        return ret;
    }
    // The record carries no radius, so a change of sfRadis affects the CPU form and does not reach
    // this kernel.
    ret = RunKernel(handle, "kernel_raw_surface_blur_r2", 2, global, local, false, p->clTmp, p->clGuide, p->clImg,
                    eBlur, p->width, p->height, p->stride, p->sfLumaTh, p->satLevel, p->darkLevel, kSurfaceBlurLowK,
                    kSurfaceBlurHighK, p->offTmp, p->offGuide, p->offImg, g, p->height);
    if (ret != 0) {
        LOGE("[GPU]: Failed to excute kernel_raw_surface_blur_r2, status = %d\n", ret);
    }
    return ret;
}

namespace {

// The geometry, thresholds and levels both GPU forms take from the de-shoot set-up.
void FillShootFrame(RemoveShootParam* p, const DeshootParam* param, int width, int height, int stride, int bits)
{
    p->width = width;
    p->height = height;
    p->stride = stride;
    p->removeShootTh = param->removeShootTh;
    p->removeShootLumaTh = param->removeShootLumaTh;
    p->sfLumaTh = param->sfLumaTh;
    FillShootLevels(p, bits);
}

}  // namespace

int DeShootGpu(const DeshootParam* param, const RefineGainMapCpuParam* in, const RefineGainMapGpuParam* gpu,
               OpenclHandle* handle, int bits)
{
    LOGI("enter into %s \n", __FUNCTION__);
    RemoveShootParam p;
    if (memset_s(&p, sizeof(p), 0, sizeof(p)) != EOK) {
        LOGE("memset handle failed");
        return -989;
    }
    FillShootFrame(&p, param, in->width, in->height, in->stride, bits);
    // resultY is corrected in place and imgRefine serves as the work plane, so its earlier content
    // is gone afterwards.
    p.clImg = gpu->ptrClResultY;
    p.clGuide = gpu->ptrClImgGrayDark;
    p.clTmp = gpu->ptrClImgRefine;
    p.offImg = gpu->offResultY;
    p.offGuide = gpu->offImgGrayDark;
    p.offTmp = gpu->offImgRefine;
    p.img = in->resultY;
    p.guide = in->imgGrayDark;
    p.tmp = in->imgRefine;
    const int ret = RemoveShootProcess(&p, handle);
    if (ret != 0) {
        LOGE("RemoveShootProcess return error. status =%d", ret);
        return -990;
    }
    LOGI("exit %s \n", __FUNCTION__);
    g_deShootRuns.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int DeShootNewGpu(const DeshootParam* param, const UpsGainMapDeGpuParam* gpu, int width, int height, int stride,
                  int bits)
{
    OpenclHandle* handle = GetOpenclHandle();
    if (handle == nullptr) {
        LOGE("pGpuHandle is nullptr");
        return -994;
    }
    RemoveShootParam p = {};
    FillShootFrame(&p, param, width, height, stride, bits);
    p.clImg = gpu->clImgGrayTmp;
    p.clGuide = gpu->clGrayTemp;
    p.clTmp = gpu->clRefine;
    p.offImg = gpu->offImgGrayTmp;
    p.offGuide = gpu->offGrayTemp;
    p.offTmp = gpu->offRefine;
    // The kernel status goes back unchanged, unlike DeShootGpu's -990, and the run is not counted.
    const int ret = RemoveShootProcess(&p, handle);
    if (ret != 0) {
        LOGE("RemoveShootProcess return error. status =%d", ret);
    }
    return ret;
}

int GetDeShootGpuRunCount()
{
    return g_deShootRuns.load(std::memory_order_relaxed);
}
