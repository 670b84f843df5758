// The wide mode of the soft DRC stage: the gain map re-applied to the wide source image.
#include <algorithm>

#include "common/log.h"
#include "common/mem_pool.h"
#include "drc/drc_stages.h"
#include "resample/resample.h"

namespace {

// Equals 16383 x 512 - 257. The next value, 8387840, plus the rounding 256 is exactly 16383 x 512,
// the first to reach the maximum.
constexpr int64_t kGainSaturate = 8387839;   // above it the detail term saturates
// Equals 16383 x 1024 - 512, the smallest sum that rounds to 16383 in the division by 1024.
constexpr int64_t kCcmSaturate = 16775680;   // (16383 x 1024) + 1023 - 1023: the matrix saturates

int ClampOut(int64_t v)
{
    return static_cast<int>(std::min<int64_t>(std::max<int64_t>(v, 0), kDrcOutMax));
}

}  // namespace

// Each output pixel is the enlarged DRC result plus a detail term, the signed wide sample times
// the enlarged gain, added equally to the three channels. The colour matrix follows if the tuning
// asks for it.
int ReCalcWideDrc(StSoftIspParam* record, TAG_DRC_PARAM* tag)
{
    const int ww = record->wideWidth;
    const int wh = record->wideHeight;
    const int ws = record->wideStride;
    auto release = [&](uint16_t* gain, uint16_t* rgb) {
        if (gain != nullptr) {
            FreeWithTag(gain, "ReCalcWideDrc");
        }
        if (rgb != nullptr) {
            FreeWithTag(rgb, "ReCalcWideDrc");
        }
        if (tag->drcMap != nullptr) {
            FreeWithTag(tag->drcMap, "ReCalcWideDrc");
            tag->drcMap = nullptr;
        }
    };
    const int64_t samples = static_cast<int64_t>(ws) * wh;
    // The largest buffer takes 6 bytes per pixel, so this bound keeps both int casts below in
    // range. Invalid input skips both allocations and shares their failure path.
    const bool valid = ww >= 1 && wh >= 1 && ws >= ww && samples * 6 <= INT32_MAX && record->wideSrcImage != nullptr &&
                       tag->drcMap != nullptr && record->dreInput.rgbData != nullptr;
    auto* gain = valid ? static_cast<uint16_t*>(MallocWithTag(static_cast<int>(samples * 2), "ReCalcWideDrc")) : nullptr;
    auto* rgb = valid ? static_cast<uint16_t*>(MallocWithTag(static_cast<int>(samples * 6), "ReCalcWideDrc")) : nullptr;
    if (gain == nullptr || rgb == nullptr) {
        LOGE("malloc failed.");
        release(gain, rgb);
        return -1000;
    }
    StDreInput& dre = record->dreInput;
    // Both resizes read the old geometry from the record, so it may be updated only after them.
    ResizeBilinearRgbU16(dre.rgbData, rgb, static_cast<int>(dre.width), static_cast<int>(dre.height),
                         static_cast<int>(dre.stride), ww, wh, ws, 0);
    ResizeBilinearU16(tag->drcMap, gain, static_cast<int>(dre.width), static_cast<int>(dre.height),
                      static_cast<int>(dre.stride), ww, wh, ws);
    const int shift = std::max(kDrcOutBits - tag->bitWidthDark, 0);
    const int64_t divisor = int64_t{1} << shift;
    const bool softCcm = tag->xmlCfgParams.drcCfgParams.sd[0].use_soft_ccm == 1;
    const int32_t* m = tag->rawInfo.ccm;
    for (int y = 0; y < wh; ++y) {
        const int16_t* wide = record->wideSrcImage + static_cast<int64_t>(y) * ws;
        const uint16_t* g = gain + static_cast<int64_t>(y) * ws;
        uint16_t* px = rgb + static_cast<int64_t>(y) * ws * 3;
        for (int x = 0; x < ww; ++x, px += 3) {
            // With bitWidthDark 12 the divisor is 4, so a gain of 2048 is neutral: sample 100
            // gives t = 100 x 2048 / 4 = 51200, and d = (51200 + 256) / 512 = 100.
            const int64_t t = static_cast<int64_t>(wide[x]) * g[x] / divisor;
            const int64_t d = t > kGainSaturate ? kDrcOutMax : std::max<int64_t>((t + 256) / 512, -kDrcOutMax);
            int c[3] = {ClampOut(d + px[0]), ClampOut(d + px[1]), ClampOut(d + px[2])};
            if (softCcm) {
                // The results are kept apart until the three rows are done, because each row needs
                // all the unmodified inputs. A coefficient of 1024 stands for 1.0.
                int o[3];
                for (int k = 0; k < 3; ++k) {
                    const int64_t sum = static_cast<int64_t>(m[3 * k]) * c[0] + static_cast<int64_t>(m[3 * k + 1]) * c[1] +
                                        static_cast<int64_t>(m[3 * k + 2]) * c[2];
                    o[k] = sum >= kCcmSaturate ? kDrcOutMax : ClampOut((sum + 512) / 1024);
                }
                std::copy(o, o + 3, c);
            }
            px[0] = static_cast<uint16_t>(c[0]);
            px[1] = static_cast<uint16_t>(c[1]);
            px[2] = static_cast<uint16_t>(c[2]);
        }
    }
    if (softCcm) {
        tag->kovraStatInfo.softCcmFlag = 1;
    }
    FreeWithTag(dre.rgbData, "ReCalcWideDrc");
    dre.rgbData = rgb;
    dre.width = static_cast<uint32_t>(ww);
    dre.height = static_cast<uint32_t>(wh);
    dre.stride = static_cast<uint32_t>(ws);
    // The record owns the wide RGB now, so only the gain and drcMap are freed.
    release(gain, nullptr);
    return 0;
}
