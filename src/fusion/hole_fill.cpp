/*
 * Prepares the hole-fill record on the CPU and tells whether there are enough holes to fill.
 * InitHollFill loads the settings and leaves both mask pointers null, so the masks must be
 * allocated before GetGrayInputMaskOverExposure copies into them. UninitHollFill frees those masks
 * but not grayMax, which only points at the fusion's grey data.
 */
#include "fusion/hole_fill.h"

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"

int InitHollFill(StHoleFillParam* holeFill, const StDreParam* dreParam, int width, int height, int stride,
                 int bitWidth)
{
    LOGI("Enter %s", __FUNCTION__);
    const CfgWord* words = &dreParam->w[kDreHoleFill];
    holeFill->enable = words[0].i;
    holeFill->holeTh = words[1].i;
    holeFill->widowSize = words[2].i;
    holeFill->erosionR = words[3].i;
    holeFill->holeFillWord4 = words[4].i;
    holeFill->surfaceBlurR = words[5].i;
    holeFill->boxFilterR = words[6].i;
    holeFill->maxValueTh = 65535;
    holeFill->holePixelTh = words[7].i;
    holeFill->width = static_cast<uint16_t>(width);
    holeFill->height = static_cast<uint16_t>(height);
    holeFill->stride = static_cast<uint16_t>(stride);
    holeFill->bitWidth = static_cast<uint16_t>(bitWidth);
    // Nulled without a free: a record still owning masks must go through UninitHollFill first.
    holeFill->maskOverExpo = nullptr;
    holeFill->maskHole = nullptr;
    return 0;
}

void UninitHollFill(StHoleFillParam* holeFill)
{
    if (holeFill == nullptr) {
        return;
    }
    FreeWithTag(holeFill->maskOverExpo, "UninitHollFill");
    FreeWithTag(holeFill->maskHole, "UninitHollFill");
    holeFill->maskOverExpo = nullptr;
    holeFill->maskHole = nullptr;
}

int GetGrayInputMaskOverExposure(StFusionEShortParam* paramFusion, const StDreParam* /*dreParam*/,
                                 StHoleFillParam* holeFill)
{
    LOGI("[HDR+] enter %s \n", __FUNCTION__);
    holeFill->grayMax = paramFusion->grayDataRef;
    // The same size serves as room and length, so each mask must hold at least height x stride
    // bytes.
    const size_t bytes = static_cast<size_t>(paramFusion->height) * paramFusion->stride;
    if (paramFusion->maskOverExposure == nullptr ||
        memcpy_s(holeFill->maskHole, bytes, paramFusion->maskOverExposure, bytes) != EOK ||
        memcpy_s(holeFill->maskOverExpo, bytes, paramFusion->maskOverExposure, bytes) != EOK) {
        LOGE("memcpy_s fail.");
        return -989;
    }
    return 0;
}

bool CheckHoleMaskOpt(const uint8_t* maskHole, int holePixelTh, int width, int height, int stride)
{
    int count = 0;
    if (maskHole != nullptr) {
        for (int y = 0; y < height; ++y) {
            const uint8_t* row = maskHole + static_cast<size_t>(y) * stride;
            for (int x = 0; x < width; ++x) {
                count += row[x] != 0 ? 1 : 0;
            }
        }
    }
    LOGI("hole fill, pixel num of hole mask = %d holePixelTh/3:%d", count, holePixelTh / 3);
    // Integer division: a holePixelTh of 100 needs 33 pixels, and one of 0 to 2 needs none, so
    // even a null mask passes.
    return count >= holePixelTh / 3;
}
