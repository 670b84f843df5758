// The pyramid blend's preparation: the rendering at 14 bits and its 512 x 512 luma thumbnail.
#include <algorithm>

#include "common/log.h"
#include "common/mem_pool.h"
#include "drc/drc_blending.h"
#include "resample/resample.h"

namespace {

// The thumbnail is always 512 x 512 whatever the frame's aspect ratio, so its two axes are scaled
// by different factors for any frame that is not square.
constexpr int kThumbSize = 512;
constexpr int kThumbBytes = kThumbSize * kThumbSize * 2;
constexpr int kLeftShift = 4;

// Pitches count 16-bit samples, not bytes, and are 64-bit so that the row offset of a large frame
// is computed without overflow.
void ShiftRows(const uint16_t* src, int64_t srcPitch, uint16_t* dst, int64_t dstPitch, int rows, int width)
{
    for (int y = 0; y < rows; ++y) {
        const uint16_t* s = src + y * srcPitch;
        uint16_t* d = dst + y * dstPitch;
        for (int x = 0; x < width; ++x) {
            // The limit is applied before the narrowing cast, so a sample above 10 bits saturates
            // instead of wrapping. 1023 gives 16368, still under the limit, while 1024 would give
            // 16384 and is held at the maximum.
            d[x] = static_cast<uint16_t>(std::min<uint32_t>(static_cast<uint32_t>(s[x]) << kLeftShift, kDrcOutMax));
        }
    }
}

// Luma rows, then height / 2 chroma rows from srcChromaRow into destination row height. Every
// column of the width is converted.
void ToFourteenBits(const uint16_t* src, int64_t srcPitch, int64_t srcChromaRow, uint16_t* dst, int64_t dstPitch,
                    int width, int height)
{
    ShiftRows(src, srcPitch, dst, dstPitch, height, width);
    // Chroma is interleaved, so a chroma row has as many samples as a luma row and the same width
    // serves both calls.
    ShiftRows(src + srcChromaRow * srcPitch, srcPitch, dst + static_cast<int64_t>(height) * dstPitch, dstPitch,
              height / 2, width);
}

}  // namespace

void DoImgShiftLOperation(uint16_t* dst, const uint16_t* src, int /*unused0*/, int /*unused1*/, int srcStride,
                          int srcSliceHeight, int width, int height, int dstStride)
{
    if (dst == nullptr || src == nullptr) {
        LOGE("input param error");
        return;
    }
    ToFourteenBits(src, srcStride, srcSliceHeight, dst, dstStride, width, height);
}

int InitDrcBlending(StSoftIspParam* stSoftISPParam, KovraRunInfoT* runInfo, DrcBlendingInfo* info)
{
    if (stSoftISPParam == nullptr || runInfo == nullptr || info == nullptr) {
        LOGE("input param error");
        return -995;
    }
    StSoftIspParam* record = stSoftISPParam;
    // The record's parameters are referenced, not copied, so the record has to outlive info.
    info->drcBlendingParams = &record->kovraStatInfo.drcBlendingParams;
    info->height = runInfo->yuvHeight;
    info->width = runInfo->yuvWidth;
    info->stride = runInfo->yuvStride;
    const int yw = runInfo->yuvWidth;
    const int yh = runInfo->yuvHeight;
    const int ys = runInfo->yuvStride;
    const int ow = runInfo->outWidth;
    const int oh = runInfo->outHeight;
    const int os = runInfo->outStride;
    // An NV12 image has 1.5 x height rows of 2-byte samples, hence 3 x height x stride bytes. The
    // product is checked against INT32_MAX because the pool allocation below takes it as an int.
    const int64_t nv12Bytes = int64_t{3} * yh * ys;
    if (yw < 1 || yh < 1 || ys < yw || nv12Bytes > INT32_MAX) {
        LOGE("drcblending geometry %d x %d stride %d not supported", yw, yh, ys);
        return -999;
    }
    const bool same = ow == yw && oh == yh;
    // A scaled rendering must halve into the blending image.
    const bool halves = !same && ow / 2 <= yw && oh / 2 <= yh && ow / 2 >= 1 && oh / 2 >= 1 && os >= ow &&
                        ow / 2 <= ys && ow % 4 == 0 && oh % 4 == 0 && ow == 2 * yw && oh == 2 * yh;
    // Two shapes pass: the rendering has the blending size, or exactly twice it both ways with
    // sides divisible by 4. A 4000 x 3000 blending image accepts 4000 x 3000 or 8000 x 6000. The
    // factor 4 keeps the halved sides even, as subsampled chroma needs.
    if (!same && !halves) {
        LOGE("drcblending output %d x %d stride %d does not fit %d x %d stride %d", ow, oh, os, yw, yh, ys);
        return -999;
    }
    info->ispYuv = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(nv12Bytes), "InitDrcBlending"));
    if (info->ispYuv == nullptr) {
        LOGE("malloc fail");
        return -1000;
    }
    info->ispWeightY = static_cast<uint16_t*>(MallocWithTag(kThumbBytes, "InitDrcBlending"));
    if (info->ispWeightY == nullptr) {
        LOGE("malloc fail");
        return -1000;
    }
    if (record->imageSegYuv == nullptr) {
        FreeWithTag(info->ispYuv, "InitDrcBlending");
        info->ispYuv = nullptr;
        LOGE("ispYuv is nullptr");
        return -989;
    }
    LOGI("drcblending resize src(%d, %d, %d, %d) dst(%d, %d, %d, %d)", yw, yh, ys, runInfo->yuvSliceHeight, ow, oh, os,
         runInfo->outSliceHeight);
    TimedSection section;
    TimedSectionBegin(&section, "YUV_LeftShift");
    // The rendering is read at the output stride with its chroma at the output slice height, and
    // written at the YUV stride with chroma directly after the luma. Everything later relies on
    // this packed layout.
    if (same) {
        ToFourteenBits(record->imageSegYuv, os, runInfo->outSliceHeight, info->ispYuv, ys, yw, yh);
    } else {
        auto* half = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(nv12Bytes), "InitDrcBlending"));
        if (half == nullptr) {
            LOGE("resizeISPYuv is nullptr");
            FreeWithTag(info->ispYuv, "InitDrcBlending");
            info->ispYuv = nullptr;
            TimedSectionCloseTrace(&section);
            return -1000;
        }
        // The halving reads the chroma right after the luma: a rendering whose chroma starts at
        // another slice height is packed first.
        const uint16_t* rendering = record->imageSegYuv;
        // Declared outside the branch so that the packed copy lives until the halving has read it
        // through rendering.
        PoolUniquePtr<unsigned short> packed;
        if (runInfo->outSliceHeight != oh) {
            packed = MakeUniquePtr<unsigned short>(static_cast<size_t>(os) * (oh + oh / 2));
            if (packed == nullptr) {
                LOGE("malloc fail");
                FreeWithTag(half, "InitDrcBlending");
                FreeWithTag(info->ispYuv, "InitDrcBlending");
                info->ispYuv = nullptr;
                TimedSectionCloseTrace(&section);
                return -1000;
            }
            const size_t lumaSamples = static_cast<size_t>(os) * oh;
            std::copy(rendering, rendering + lumaSamples, packed.get());
            const uint16_t* chroma = rendering + static_cast<size_t>(os) * runInfo->outSliceHeight;
            std::copy(chroma, chroma + static_cast<size_t>(os) * (oh / 2), packed.get() + lumaSamples);
            rendering = packed.get();
        }
        TimedSection down;
        TimedSectionBegin(&down, "MeanDownYuv2X");
        // Halving runs on the original samples and the shift to 14 bits comes after it, so the
        // means are taken before the scale changes. A failure code is handed to the caller
        // unchanged.
        const int ret = MeanDownYuv2X(rendering, half, ow, oh, os, ys);
        TimedSectionEnd(&down, __FUNCTION__, __LINE__);
        if (ret != 0) {
            LOGE("MeanDownYuv2X err");
            FreeWithTag(half, "InitDrcBlending");
            FreeWithTag(info->ispYuv, "InitDrcBlending");
            info->ispYuv = nullptr;
            TimedSectionCloseTrace(&section);
            return ret;
        }
        info->height = oh / 2;
        info->width = ow / 2;
        ToFourteenBits(half, ys, oh / 2, info->ispYuv, ys, info->width, info->height);
        FreeWithTag(half, "InitDrcBlending");
    }
    TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    const int qw = info->width >> 2;
    const int qh = info->height >> 2;
    // The quarter image's stride is its width rounded up to a multiple of 64: a width of 4000
    // gives qw = 1000 and qs = 1024.
    const int qs = (qw + 63) & ~63;
    PoolUniquePtr<unsigned short> quarter = MakeUniquePtr<unsigned short>(static_cast<size_t>(std::max(qh, 1)) * qs);
    // The height is raised to 1 for the allocation only. A quarter image under 2 samples on either
    // side is refused here with the same code as a failed allocation, so the blending image must
    // be at least 8 x 8.
    if (quarter == nullptr || qw < 2 || qh < 2) {
        LOGE("malloc fail");
        return -1000;
    }
    // Only the luma is read, since the chroma starts at row height. The 4 x 4 mean comes first so
    // that the bilinear step, which looks at few neighbours, does not skip most samples: 4000 x
    // 3000 becomes 1000 x 750, then 512 x 512.
    MeanDownSampleU16(info->ispYuv, quarter.get(), info->width, info->height, info->stride, qs, 4);
    ResizeBilinearU16(quarter.get(), info->ispWeightY, qw, qh, qs, kThumbSize, kThumbSize, kThumbSize);
    return 0;
}
