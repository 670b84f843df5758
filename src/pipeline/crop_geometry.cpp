/*
 * Checks, scales and applies crop rectangles for digital zoom. ZoomRectExpand validates the
 * request's crop and moves the face boxes from source coordinates into those of the crop enlarged
 * to full size, using the clamping checks and ScaleRect. Other functions derive a centred crop
 * from a zoom ratio and widen a rectangle by a margin. CropMono cuts a window out of one 16-bit
 * plane, and CropYuv applies it to luma and chroma in place. Sums and products that could pass the
 * int range are mostly done in 64 bits.
 */
#include "pipeline/crop_geometry.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/real_to_int.h"
#include "common/securec.h"

namespace {

// The last pixel of a run of size pixels from start, saturated to the int range.
int LastOf(int start, int size)
{
    return static_cast<int>(std::clamp<int64_t>(static_cast<int64_t>(start) + size - 1, INT_MIN, INT_MAX));
}

// The remainder has the sign of v, so odd values move towards zero: 7 gives 6 and -7 gives -6.
int EvenTowardsZero(int v)
{
    return v - v % 2;
}

// The four clamps shared by both crop checks; the warnings name the caller.
int ClampCrop(const char* func, int srcHeight, int srcWidth, KovraRectT* rect)
{
    // The origin is fixed first because the size limits below depend on it. With a source width of
    // 4000, x = 3000 and width = 2000 leave a width of 1000. An x beyond the source gives a width
    // of zero or less, which CheckCropParam1 reports and CheckCropParam does not test for. The
    // result is 1 if anything was altered.
    int changed = 0;
    if (rect->y < 0) {
        LogPrint(LOG_PRIO_WARN, kLogTag, "[%-22s - %-4d] Warning:Crop top offet is negative.\n", func, __LINE__);
        rect->y = 0;
        changed = 1;
    }
    if (rect->x < 0) {
        LogPrint(LOG_PRIO_WARN, kLogTag, "[%-22s - %-4d] Warning:Crop left offet is negative.\n", func, __LINE__);
        rect->x = 0;
        changed = 1;
    }
    if (static_cast<int64_t>(rect->x) + rect->width > srcWidth) {
        LogPrint(LOG_PRIO_WARN, kLogTag, "[%-22s - %-4d] Warning:Crop width is greater than source width.\n", func,
                 __LINE__);
        rect->width = srcWidth - rect->x;
        changed = 1;
    }
    if (static_cast<int64_t>(rect->y) + rect->height > srcHeight) {
        LogPrint(LOG_PRIO_WARN, kLogTag, "[%-22s - %-4d] Warning:Crop height is greater than source height.\n", func,
                 __LINE__);
        rect->height = srcHeight - rect->y;
        changed = 1;
    }
    return changed;
}

}  // namespace

int CheckCropParam1(int srcHeight, int srcWidth, KovraRectT* rect)
{
    int changed = ClampCrop(__FUNCTION__, srcHeight, srcWidth, rect);
    // Later steps divide by the crop size.
    if (rect->width <= 0 || rect->height <= 0) {
        LOGW("Warning:Crop size %dx%d is empty.\n", rect->width, rect->height);
        // An empty size is reported as a change, though the rectangle is left as it is; callers
        // that treat 1 as an error then stop before dividing by it.
        changed = 1;
    }
    return changed;
}

int CheckCropParam(int srcHeight, int srcWidth, KovraRectT* rect)
{
    return ClampCrop(__FUNCTION__, srcHeight, srcWidth, rect);
}

// Each axis has its own factor, so the aspect ratio may change. Each field depends only on the
// same field of rect, so out may be the same object.
void ScaleRect(const KovraRectT* rect, int srcWidth, int srcHeight, KovraRectT* out, int dstWidth, int dstHeight)
{
    if (srcWidth <= 0 || srcHeight <= 0) {
        *out = KovraRectT{0, 0, 0, 0};
        return;
    }
    const float sx = static_cast<float>(dstWidth) / static_cast<float>(srcWidth);
    const float sy = static_cast<float>(dstHeight) / static_cast<float>(srcHeight);
    out->x = RealToInt(static_cast<float>(rect->x) * sx);
    out->y = RealToInt(static_cast<float>(rect->y) * sy);
    out->width = RealToInt(static_cast<float>(rect->width) * sx);
    out->height = RealToInt(static_cast<float>(rect->height) * sy);
}

int ZoomRectExpand(KovraRunInfoT* runInfo)
{
    const int w = runInfo->yuvWidth;
    const int h = runInfo->yuvHeight;
    // Any correction counts as an error here, but the clamped values have already been written to
    // runInfo->zoomRect.
    if (CheckCropParam1(h, w, &runInfo->zoomRect) == 1) {
        LOGW("Warning:src crop error.\n");
        return -995;
    }
    const KovraRectT crop = runInfo->zoomRect;
    // Limits the loop to kMaxFaceNum whatever count the host gives.
    const int faces = std::min<uint32_t>(runInfo->faceNum, kMaxFaceNum);
    for (int i = 0; i < faces; ++i) {
        FaceRectT& face = runInfo->face[i].faceRect;
        // In 64 bits: the host's edges may be anywhere in the int range.
        const int64_t width = static_cast<int64_t>(face.right) - face.left + 1;
        const int64_t height = static_cast<int64_t>(face.bottom) - face.top + 1;
        if (width < 1 || height < 1 || width > w || height > h) {
            LOGE("Warning:CheckCropParam face error.\n");
            return -995;
        }
        KovraRectT rect;
        // A face that starts left of or above the crop moves to its edge and keeps its size. One
        // clamped to w or h fails the next check, because its size is at least 1. The clamp also
        // makes the cast to int exact.
        rect.x = static_cast<int>(std::clamp<int64_t>(static_cast<int64_t>(face.left) - crop.x, 0, w));
        rect.y = static_cast<int>(std::clamp<int64_t>(static_cast<int64_t>(face.top) - crop.y, 0, h));
        rect.width = static_cast<int>(width);
        rect.height = static_cast<int>(height);
        if (CheckCropParam(h, w, &rect) == 1) {
            LOGE("Warning:CheckCropParam face error.\n");
            return -995;
        }
        KovraRectT scaled;
        // The crop size cannot be zero here, as CheckCropParam1 rejected that. For a 4000-wide
        // image and a crop at x = 1000 that is 2000 wide, a face from 1500 to 1699 becomes x =
        // 500, width 200, then x = 1000, width 400, so its edges end up at 1000 and 1399.
        ScaleRect(&rect, crop.width, crop.height, &scaled, w, h);
        // The face is rewritten in place, so after an error on a later face the earlier ones are
        // already converted.
        face.left = scaled.x;
        face.top = scaled.y;
        face.right = LastOf(scaled.x, scaled.width);
        face.bottom = LastOf(scaled.y, scaled.height);
    }
    return 0;
}

// The crop is centred and its sides are cut to multiples of 8. At a ratio of 2, 4000 x 3000 gives
// 2004 x 1504, cut to 2000 x 1504, at x = 1000 and y = 748. A ratio of zero or less starts from
// the full size, and min keeps a ratio below 1 from exceeding it.
void CalcZoomCropRect(int height, int width, KovraRectT* out, float zoomRatio)
{
    int cropWidth = width;
    int cropHeight = height;
    if (zoomRatio > 0.0f) {
        cropWidth = std::min(width, RealToInt(static_cast<float>(width) / zoomRatio) + 4);
        cropHeight = std::min(height, RealToInt(static_cast<float>(height) / zoomRatio) + 4);
    }
    cropWidth -= cropWidth % 8;
    cropHeight -= cropHeight % 8;
    out->x = (width - cropWidth) / 2;
    out->y = (height - cropHeight) / 2;
    out->width = cropWidth;
    out->height = cropHeight;
}

int GetZoomMarginRatio(float* marginRatio, float zoomRatio)
{
    // Tested from the highest bound down, with the bounds included: 3.0 gives 0.1, 1.5 gives 0.05,
    // and less gives no margin.
    if (zoomRatio >= 3.0f) {
        *marginRatio = 0.1f;
    } else if (zoomRatio >= 1.5f) {
        *marginRatio = 0.05f;
    } else {
        *marginRatio = 0.0f;
    }
    return 0;
}

int CalcZoomPaddedRect(int sizeA, int sizeB, KovraRectT* rect, int* paddedSize, int* scaledB, float marginRatio)
{
    if (sizeA <= 0) {
        LOGE("Error: size %d is invalid.\n", sizeA);
        return -995;
    }
    // The margin is added on both sides, then the size is rounded up to a multiple of 16. A size
    // of 1000 with a ratio of 0.05 gives 1100, then 1104; with a ratio of 0 it still becomes 1008.
    const int padded = (RealToInt(static_cast<float>(sizeA) * (1.0f + 2.0f * marginRatio)) + 15) & ~15;
    *paddedSize = padded;
    *scaledB = static_cast<int>(static_cast<int64_t>(padded) * sizeB / sizeA);
    // Half the actual growth relative to sizeA, so the rounding to 16 is included: 104 / 2 / 1000
    // = 0.052 moves each side of a 500-wide rectangle out by about 26. The origin may become
    // negative.
    const double m = (padded - sizeA) * 0.5 / sizeA;
    const int dx = RealToInt(rect->width * m);
    const int dy = RealToInt(rect->height * m);
    rect->x -= dx;
    rect->y -= dy;
    rect->width = EvenTowardsZero(rect->width + 2 * dx);
    rect->height = EvenTowardsZero(rect->height + 2 * dy);
    return 0;
}

void ScaleZoomRect(const KovraRectT* rect, int srcWidth, int srcHeight, KovraRectT* out, int dstWidth, int dstHeight)
{
    // A rectangle at the origin gives an all-zero result. Otherwise x and y are not used: the
    // scaled size is centred in the destination.
    if ((rect->x == 0 && rect->y == 0) || srcWidth <= 0 || srcHeight <= 0) {
        *out = KovraRectT{0, 0, 0, 0};
        return;
    }
    out->width = static_cast<int>(static_cast<int64_t>(rect->width) * dstWidth / srcWidth);
    out->height = static_cast<int>(static_cast<int64_t>(rect->height) * dstHeight / srcHeight);
    out->x = (dstWidth - out->width) / 2;
    out->y = (dstHeight - out->height) / 2;
}

int CropMono(const uint16_t* src, uint16_t* dst, int srcHeight, int srcWidth, int x, int y, int width, int height)
{
    if (src == nullptr || dst == nullptr || srcWidth <= 0 || srcHeight <= 0) {
        return -995;
    }
    // The whole plane is copied without a work buffer, and x and y are ignored. The even-size and
    // bounds checks below apply only to partial crops.
    if (width == srcWidth && height == srcHeight) {
        if (src == dst) {
            return 0;  // cropping in place to the whole plane
        }
        const size_t bytes = static_cast<size_t>(srcWidth) * srcHeight * sizeof(uint16_t);
        return memcpy_s(dst, bytes, src, bytes) == EOK ? 0 : -989;
    }
    if (width <= 0 || height <= 0) {
        return -995;
    }
    const int64_t bytes = static_cast<int64_t>(width) * height * sizeof(uint16_t);
    // Rows are gathered in a separate block first, so src and dst may be the same plane. The
    // result is packed, with width as its row length.
    uint16_t* work =
        bytes <= INT_MAX ? static_cast<uint16_t*>(MallocWithTag(static_cast<int>(bytes), "CropMono")) : nullptr;
    if (work == nullptr) {
        LOGE("MALLOC failed.");
        return -1000;
    }
    int ret = memset_s(work, static_cast<size_t>(bytes), 0, static_cast<size_t>(bytes)) == EOK ? 0 : -989;
    const bool inside = x >= 0 && y >= 0 && static_cast<int64_t>(x) + width <= srcWidth &&
                        static_cast<int64_t>(y) + height <= srcHeight;
    if (ret == 0 && (srcWidth % 2 != 0 || srcHeight % 2 != 0 || !inside)) {
        ret = -995;
    }
    // Once ret is set, the remaining steps are skipped and control still reaches the single free
    // below.
    for (int i = 0; ret == 0 && i < height; ++i) {
        const uint16_t* row = src + static_cast<int64_t>(y + i) * srcWidth + x;
        if (memcpy_s(work + static_cast<int64_t>(i) * width, static_cast<size_t>(width) * sizeof(uint16_t), row,
                     static_cast<size_t>(width) * sizeof(uint16_t)) != EOK) {
            ret = -989;
        }
    }
    if (ret == 0 && memcpy_s(dst, static_cast<size_t>(bytes), work, static_cast<size_t>(bytes)) != EOK) {
        ret = -989;
    }
    FreeWithTag(work, "CropMono");
    return ret;
}

int CropYuv(uint16_t* data, int srcWidth, int srcHeight, int x, int y, int width, int height)
{
    // Null data is refused here, before the chroma address is formed. If a later step fails, the
    // luma plane has already been cropped.
    int ret = CropMono(data, data, srcHeight, srcWidth, x, y, width, height);
    if (ret != 0) {
        return ret;
    }
    uint16_t* chroma = data + static_cast<int64_t>(srcWidth) * srcHeight;
    // A chroma row holds as many samples as a luma row, so x and width stay the same while y and
    // height are halved. CropMono wants even source sizes for a partial crop, so srcHeight / 2 has
    // to be even as well.
    ret = CropMono(chroma, chroma, srcHeight / 2, srcWidth, x, y / 2, width, height / 2);
    if (ret != 0) {
        return ret;
    }
    const int64_t lumaSamples = static_cast<int64_t>(width) * height;
    const int64_t room = static_cast<int64_t>(srcWidth) * srcHeight * 3 / 2 - lumaSamples;
    const int64_t chromaSamples = static_cast<int64_t>(width) * (height / 2);
    // Closes the gap behind the smaller luma plane; the ranges may overlap, hence memmove_s.
    // Cropping 4000 x 3000 to 2000 x 1500 moves 1500000 chroma samples from offset 12000000 to
    // 3000000.
    if (memmove_s(data + lumaSamples, static_cast<size_t>(room) * sizeof(uint16_t), chroma,
                  static_cast<size_t>(chromaSamples) * sizeof(uint16_t)) != EOK) {
        LOGE("mommoves error");
        return -989;
    }
    return 0;
}
