/*
 * Converts interleaved three-channel samples to a luma plane clamped to 10 bits, followed by
 * interleaved chroma rows. One pool block holds full-size Y, U and V planes: the pixel pass fills
 * them, then luma is copied out row by row and chroma is picked from alternate rows.
 */
#include "resample/rgb_to_nv12.h"

#include <algorithm>
#include <climits>

#include "common/log.h"
#include "common/mem_pool.h"

namespace {

constexpr int kChromaOffset = 512;

int ChromaQ10(int weighted)
{
    // The clamp plus the offset keeps results in 0 to 1023. Division truncates toward zero, so a
    // shift is no substitute: -1600 gives -1088 / 1024 = -1, where an arithmetic shift gives -2.
    return std::clamp((weighted + 512) / 1024, -512, 511) + kChromaOffset;
}

}  // namespace

int RgbToNV1210(const uint16_t* rgb, uint16_t* nv12, int width, int height, int stride)
{
    LOGI("enter RgbToNV1210");
    TimedSection section;
    TimedSectionBegin(&section, "RgbToNV1210");
    if (width < 1 || height < 1) {
        TimedSectionEnd(&section, __FUNCTION__, __LINE__);
        LOGI("end RgbToNV1210");
        return 0;
    }
    const int64_t planeSamples = static_cast<int64_t>(width) * height;
    const int64_t bytes = planeSamples * 3 * static_cast<int64_t>(sizeof(uint16_t));
    // The pool takes an int size, so larger requests are turned down before the cast could wrap.
    auto* planes = bytes <= INT_MAX ? static_cast<uint16_t*>(MallocWithTag(static_cast<int>(bytes), "RgbToNV1210"))
                                    : nullptr;
    if (planes == nullptr) {
        TimedSectionCloseTrace(&section);
        return -1000;
    }
    uint16_t* yPlane = planes;
    uint16_t* uPlane = planes + planeSamples;
    uint16_t* vPlane = planes + 2 * planeSamples;
    for (int y = 0; y < height; ++y) {
        const uint16_t* row = rgb + static_cast<int64_t>(y) * stride * 3;
        for (int x = 0; x < width; ++x) {
            const int r = row[3 * x];
            const int g = row[3 * x + 1];
            const int b = row[3 * x + 2];
            const int64_t at = static_cast<int64_t>(y) * width + x;
            yPlane[at] = static_cast<uint16_t>(std::min((305 * r + 600 * g + 117 * b + 512) >> 10, 1023));
            // Each set of chroma weights sums to 1, so greys stay near the midpoint: r = g = b =
            // 500 gives 1012 / 1024 = 0, stored as 512.
            uPlane[at] = static_cast<uint16_t>(ChromaQ10(-172 * r - 337 * g + 510 * b));
            vPlane[at] = static_cast<uint16_t>(ChromaQ10(510 * r - 426 * g - 83 * b));
        }
    }
    for (int y = 0; y < height; ++y) {
        std::copy_n(yPlane + static_cast<int64_t>(y) * width, width, nv12 + static_cast<int64_t>(y) * stride);
    }
    uint16_t* uv = nv12 + static_cast<int64_t>(stride) * height;
    // With an odd height the last row contributes luma only.
    for (int k = 0; k < height / 2; ++k) {
        const int64_t source = static_cast<int64_t>(2 * k) * width;
        uint16_t* row = uv + static_cast<int64_t>(k) * stride;
        for (int x = 0; x < width; ++x) {
            row[x] = (x % 2 == 0) ? uPlane[source + x] : vPlane[source + x];
        }
    }
    TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    LOGI("end RgbToNV1210");
    FreeWithTag(planes, "RgbToNV1210");
    return 0;
}
