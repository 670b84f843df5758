/*
 * Builds the half-size 14-bit inputs of ghost detection. InitRGBGhostDetection allocates the two
 * pictures, then averages each plane down and rescales the result in place, so the frame's own
 * planes are only read. UnInitRGBGhostDetection undoes this, on the allocation-failure path too,
 * but leaves ghostMask alone because that pointer is borrowed from rgbSLF.
 */
#include "fusion/ghost_setup.h"

#include <algorithm>
#include <cstdint>

#include "common/log.h"
#include "common/mem_pool.h"
#include "resample/resample.h"

namespace {

constexpr int kRowAlign = 64;

// Planes lie one after another behind plane[0], and stride counts samples, not bytes: plane 2
// starts 2 x height x stride samples in.
uint16_t* PlaneOf(const Pic* pic, int k)
{
    return static_cast<uint16_t*>(pic->plane[0]) + static_cast<size_t>(k) * pic->height * pic->stride;
}

}  // namespace

void ConvertPlaneBitsU16(Pic* pic, int plane, int inBits, int outBits, int maxValue)
{
    uint16_t* data = PlaneOf(pic, plane);
    // The clip is needed after rounding: 65535 taken from 16 to 14 bits gives (65535 + 2) >> 2 =
    // 16384, one above 16383. A negative maxValue counts as 0.
    const int64_t limit = std::max(maxValue, 0);
    for (int y = 0; y < pic->height; ++y) {
        uint16_t* row = data + static_cast<size_t>(y) * pic->stride;
        for (int x = 0; x < pic->width; ++x) {
            int64_t v = row[x];
            if (inBits > outBits) {
                const int d = inBits - outBits;
                v = (v + (int64_t{1} << (d - 1))) >> d;
            } else if (inBits < outBits) {
                v <<= (outBits - inBits);
            }
            row[x] = static_cast<uint16_t>(std::min(v, limit));
        }
    }
}

void UnInitRGBGhostDetection(StGhostDetectParam* ghostParam)
{
    if (ghostParam == nullptr) {
        return;
    }
    DestroyPicU16(&ghostParam->rgbChRef);
    DestroyPicU16(&ghostParam->rgbChWarp);
    FreeWithTag(ghostParam->weightAlphaRef, __FUNCTION__);
    ghostParam->weightAlphaRef = nullptr;
    FreeWithTag(ghostParam->weightBetaRef, __FUNCTION__);
    ghostParam->weightBetaRef = nullptr;
}

int InitRGBGhostDetection(const StRgbSLFParam* rgbSLF, const StRgbSlfFrame* frame, StGhostDetectParam* ghostParam)
{
    if (rgbSLF == nullptr || frame == nullptr || ghostParam == nullptr) {
        LOGE("Input nullptr:%p, %p, %p", static_cast<const void*>(rgbSLF), static_cast<const void*>(frame),
             static_cast<void*>(ghostParam));
        return -995;
    }
    ghostParam->ghostMask = rgbSLF->ghostMap;
    ghostParam->bitWidth = kGhostBits;
    ghostParam->blackLevel = 0;
    const Pic& ref = frame->refPic;
    const int widthDn = ref.width / 2;
    const int heightDn = ref.height / 2;
    // A width of 4000 gives 2000 samples a row, rounded up to a stride of 2048.
    const int strideDn = (widthDn + kRowAlign - 1) / kRowAlign * kRowAlign;
    int ret = InitPicU16(&ghostParam->rgbChRef, widthDn, heightDn, strideDn, 3);
    if (ret == 0) {
        ret = InitPicU16(&ghostParam->rgbChWarp, widthDn, heightDn, strideDn, 3);
    }
    if (ret != 0) {
        LOGE("%s(),%dline, iMALLOC error!", __FUNCTION__, __LINE__);
        UnInitRGBGhostDetection(ghostParam);
        return ret;
    }
    // The warped planes are read with the reference's geometry.
    Pic warp = ref;
    // Replacing plane[0] is enough, as PlaneOf finds the other planes from it with height and
    // stride.
    warp.plane[0] = frame->warpPic.plane[0];
    for (int k = 0; k < 3; ++k) {
        MeanDownSampleU16(PlaneOf(&ref, k), PlaneOf(&ghostParam->rgbChRef, k), ref.width, ref.height, ref.stride,
                          strideDn, 2);
        ConvertPlaneBitsU16(&ghostParam->rgbChRef, k, rgbSLF->bitWidth, kGhostBits, kGhostMax);
        MeanDownSampleU16(PlaneOf(&warp, k), PlaneOf(&ghostParam->rgbChWarp, k), ref.width, ref.height, ref.stride,
                          strideDn, 2);
        ConvertPlaneBitsU16(&ghostParam->rgbChWarp, k, rgbSLF->bitWidth, kGhostBits, kGhostMax);
    }
    return 0;
}
