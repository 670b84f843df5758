/*
 * Turns a 16-bit image into an 8-bit one by histogram equalization above a black level, optionally
 * smoothed with a 5 x 5 binomial filter. The equalization makes two passes over the image: the
 * first stores each pixel's bin and counts it, the second looks the stored bin up in the table
 * made from the counts. The blur then works in place on that output.
 */
#include "registration/reg_image_prep.h"

#include <algorithm>
#include <climits>
#include <cstddef>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "filter/binomial_filter.h"

namespace {

constexpr int kMinSide = 4;

// Bad input is only logged and dst stays as it was, since there is no return value to carry the
// failure.
void Binomial5x5(const unsigned char* src, unsigned char* dst, unsigned char* work, int w, int h, int stride,
                 bool vector)
{
    if (src == nullptr || dst == nullptr || work == nullptr || w < kMinSide || h < kMinSide || stride < w) {
        LOGE("invalid input");
        return;
    }
    Binomial5x5U8Core(src, dst, work, w, h, stride, stride, stride, vector);
}

}  // namespace

int HistEqualization(const uint16_t* src, unsigned char* dst, int width, int height, int stride, int maxValue,
                     int blackLevel)
{
    // The product is formed in 64 bits so that the byte size of the index image, computed below in
    // int, cannot overflow.
    if (src == nullptr || dst == nullptr || width < 1 || height < 1 || stride < width ||
        static_cast<int64_t>(stride) * height * 2 > INT_MAX) {
        LOGE("invalid input");
        return -995;
    }
    // The mask keeps the range within 65535, so a bin number fits the 16-bit index. A maximum of
    // 1023 and a black level of 64 give 959, hence 960 bins.
    const int range = static_cast<int>((static_cast<int64_t>(maxValue) - blackLevel) & 0xFFFF);
    const int histBytes = (range + 1) * 4;
    const int indexBytes = stride * height * 2;
    auto* hist = static_cast<uint32_t*>(MallocWithTag(histBytes, __FUNCTION__));
    auto* index = static_cast<uint16_t*>(MallocWithTag(indexBytes, __FUNCTION__));
    if (hist == nullptr || index == nullptr) {
        FreeWithTag(hist, __FUNCTION__);
        FreeWithTag(index, __FUNCTION__);
        return -1000;
    }
    if (memset_s(hist, static_cast<size_t>(histBytes), 0, static_cast<size_t>(histBytes)) != EOK) {
        LOGE("memset_s return error, %s \n", "HistEqualization");
        FreeWithTag(hist, __FUNCTION__);
        FreeWithTag(index, __FUNCTION__);
        return -989;
    }
    const size_t s = static_cast<size_t>(stride);
    for (int y = 0; y < height; ++y) {
        const uint16_t* in = src + y * s;
        uint16_t* idx = index + y * s;
        for (int x = 0; x < width; ++x) {
            // Values below the black level share bin 0 and those above the maximum share the last
            // bin; the clamp also keeps the index inside the histogram.
            const int v = std::min(std::max(static_cast<int>(in[x]) - blackLevel, 0), range);
            idx[x] = static_cast<uint16_t>(v);
            ++hist[v];
        }
    }
    // Running sums, then the mapping in place.
    const float scale = 1.0f / static_cast<float>(static_cast<int64_t>(width) * height);
    uint32_t cumulative = 0;
    for (int k = 0; k <= range; ++k) {
        cumulative += hist[k];
        // A bin reached by 2500 of 10000 pixels maps to 63.75, stored as 63. The last bin holds
        // the full count, and the min stops float rounding from lifting it above 255.
        const float mapped = std::min(static_cast<float>(cumulative) * 255.0f * scale, 255.0f);
        hist[k] = static_cast<uint32_t>(mapped);
    }
    for (int y = 0; y < height; ++y) {
        const uint16_t* idx = index + y * s;
        unsigned char* out = dst + y * s;
        // Columns beyond the width are never written, neither in the index image nor in dst.
        for (int x = 0; x < width; ++x) {
            out[x] = static_cast<unsigned char>(hist[idx[x]] & 0xFF);
        }
    }
    FreeWithTag(hist, __FUNCTION__);
    FreeWithTag(index, __FUNCTION__);
    return 0;
}

void BinomialFilter5x5U8(const unsigned char* src, unsigned char* dst, unsigned char* work, int width, int height,
                         int stride)
{
    Binomial5x5(src, dst, work, width, height, stride, true);
}

void BinomialFilter5x5U8Scalar(const unsigned char* src, unsigned char* dst, unsigned char* work, int width,
                               int height, int stride)
{
    Binomial5x5(src, dst, work, width, height, stride, false);
}

int HistEqualizationBlur(const uint16_t* src, unsigned char* dst, int width, int height, int stride, int maxValue,
                         int blackLevel, unsigned char* work)
{
    const int ret = HistEqualization(src, dst, width, height, stride, maxValue, blackLevel);
    if (ret == 0) {
        BinomialFilter5x5U8(dst, dst, work, width, height, stride);
    }
    return ret;
}
