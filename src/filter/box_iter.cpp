/*
 * Computes box means over 16-bit and float planes by three routes. The replicated 16-bit members
 * hand their work to BoxReplicatedS16 and BoxReplicatedU16; BoxfilterIntegralS16 builds an
 * integral image in the caller's buffer and reads a window from four corners; BoxfilterIterF adds
 * up each window directly from a pool copy of the source. BoxfilterS16 picks between the first two
 * by radius, buffer and value range, while BoxfilterU16 stays with the replicated route.
 */
#include "filter/box_iter.h"

#include <algorithm>
#include <climits>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "filter/box_filter.h"
#include "filter/filter_support.h"

int BoxfilterIterImpl(const int16_t* src, int16_t* dst, int width, int height, int stride, int r)
{
    return BoxReplicatedS16(src, dst, width, height, stride, r, __FUNCTION__, BoxReplicatedLines::kIterBoxMem);
}

int BoxfilterIterU16(const uint16_t* src, uint16_t* dst, int width, int height, int stride, int r)
{
    return BoxReplicatedU16(src, dst, width, height, stride, r, __FUNCTION__, BoxReplicatedLines::kIterBOXmem);
}

void BoxfilterIntegralS16(const int16_t* src, int16_t* dst, int32_t* integral, int width, int height, int stride,
                          int r)
{
    if (src == nullptr || dst == nullptr || integral == nullptr || width < 1 || height < 1 || stride < width ||
        r < 0) {
        LOGE("Error:Bad Parameter,please check it\n");
        return;
    }
    // Unsigned: the prefix sums may wrap, the four-corner differences of a window do not.
    uint32_t* sums = reinterpret_cast<uint32_t*>(integral);
    const int64_t s = stride;
    for (int y = 0; y < height; ++y) {
        uint32_t run = 0;
        for (int x = 0; x < width; ++x) {
            // Sign-extended before the cast, so a negative sample adds as its value modulo 2^32:
            // -1 becomes 0xFFFFFFFF and lowers run by one.
            run += static_cast<uint32_t>(static_cast<int32_t>(src[y * s + x]));
            sums[y * s + x] = run + (y > 0 ? sums[(y - 1) * s + x] : 0u);
        }
    }
    auto at = [&](int y, int x) { return (y < 0 || x < 0) ? 0u : sums[y * s + x]; };
    // The integral image is complete by now and src is not read again, so dst may overwrite it.
    for (int y = 0; y < height; ++y) {
        // y0 and x0 lie one step before the window, so y1 - y0 counts its rows: y = 0 with r = 5
        // in a tall plane gives -1 and 5, six rows, and at() supplies 0 above the plane.
        const int y0 = std::max(0, y - r) - 1;
        const int y1 = std::min(height - 1, y + r);
        for (int x = 0; x < width; ++x) {
            const int x0 = std::max(0, x - r) - 1;
            const int x1 = std::min(width - 1, x + r);
            const int32_t sum = static_cast<int32_t>(at(y1, x1) - at(y0, x1) - at(y1, x0) + at(y0, x0));
            const int32_t area = (y1 - y0) * (x1 - x0);
            // Integer division drops the fraction toward zero: -7 over 4 samples gives -1.
            const int32_t mean = sum / area;
            dst[y * s + x] = static_cast<int16_t>(std::min(std::max(mean, -32768), 32767));
        }
    }
}

int BoxfilterS16(const int16_t* src, int16_t* dst, int32_t* integral, int width, int height, int stride, int r,
                 int maxValue)
{
    // The product is taken in 64 bits: 1920 x 1080 with maxValue 1023 gives 2121292800 and passes,
    // with 4095 it does not.
    if (r > 4 && integral != nullptr &&
        static_cast<int64_t>(width) * height * maxValue < (static_cast<int64_t>(1) << 31)) {
        // BoxfilterIntegralS16 returns no status, so its argument check is repeated here to report
        // -995.
        if (src == nullptr || dst == nullptr || width < 1 || height < 1 || stride < width) {
            LOGE("Error:Bad Parameter,please check it\n");
            return -995;
        }
        BoxfilterIntegralS16(src, dst, integral, width, height, stride, r);
        return 0;
    }
    int ret = BoxfilterIterImpl(src, dst, width, height, stride, r);
    if (ret != 0) {
        LOGE("boxfilterIterS16 return error, %s \n", __FUNCTION__);
    }
    return ret;
}

int BoxfilterU16(const uint16_t* src, uint16_t* dst, int32_t*, int width, int height, int stride, int r, int)
{
    int ret = BoxfilterIterU16(src, dst, width, height, stride, r);
    if (ret != 0) {
        LOGE("boxfilterIterU16 return error, %s \n", __FUNCTION__);
    }
    return ret;
}

int BoxfilterIterF(const float* src, float* dst, int width, int height, int stride, int r)
{
    const char* name = __FUNCTION__;
    FILTER_LOGI(name, "%s  use new boxfilterIterF \n", name);
    if (src == nullptr || dst == nullptr || width < 1 || height < 1 || stride < width) {
        FILTER_LOGE(name, "Error:Bad Parameter,please check it\n");
        return -995;
    }
    const int64_t s = stride;
    if (r < 0) {
        for (int y = 0; y < height; ++y) {
            std::fill_n(dst + y * s, width, 0.0f);
        }
        return 0;
    }
    // Whole strides are copied, so src must be readable over stride x height floats, row padding
    // included. Windows read the copy because dst may be src, and earlier outputs would otherwise
    // feed later ones.
    const int64_t bytes = s * height * static_cast<int64_t>(sizeof(float));
    float* copy = static_cast<float*>(FilterPoolAlloc(bytes, name));
    if (copy == nullptr) {
        FILTER_LOGE(name, " %s malloc BOXmem failed\n", name);
        return -1000;
    }
    if (memcpy_s(copy, static_cast<size_t>(bytes), src, static_cast<size_t>(bytes)) != EOK) {
        FreeWithTag(copy, name);
        FILTER_LOGE(name, "memcpy_s return error, %s \n", name);
        return -989;
    }
    const int span = 2 * r + 1;
    const float scale = 1.0f / static_cast<float>(static_cast<int64_t>(span) * span);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            float sum = 0.0f;
            for (int dx = -r; dx <= r; ++dx) {
                // With width 5 and r 2, the window of column 0 reads columns 0, 0, 0, 1, 2.
                const int cx = std::min(std::max(x + dx, 0), width - 1);
                // Float addition depends on its order, so regrouping these column sums would
                // change low bits of the result.
                float column = 0.0f;
                for (int dy = -r; dy <= r; ++dy) {
                    const int cy = std::min(std::max(y + dy, 0), height - 1);
                    column += copy[cy * s + cx];
                }
                sum += column;
            }
            dst[y * s + x] = sum * scale;
        }
    }
    FreeWithTag(copy, name);
    return 0;
}
