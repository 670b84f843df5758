// The soft DRC stage's helpers that the request road does not call: the result dump, a colour
// matrix on interleaved RGB and the gamma-and-matrix view of the result.
#include <algorithm>

#include "common/device_root.h"
#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "drc/drc_stages.h"
#include "drc/gamma_correct.h"

namespace {

constexpr int kQ10Shift = 10;
constexpr int kViewBits = 16;

}  // namespace

void DumpAiDrcResult(StSoftIspParam* record)
{
    int moduleResult = 0;
    (void)GetDebugFlag(&moduleResult, "vendor.debug.kovra.print.moduleResult");
    // Nothing is written unless the debug property reads 1; moduleResult stays 0 when the property
    // gives no value.
    if (moduleResult != 1 || record == nullptr) {
        return;
    }
    const StDreInput& dre = record->dreInput;
    // A pixel is three 16-bit channels, so the width and stride in pixels become bytes by a factor
    // of 6.
    WriteBufToFile(dre.rgbData, 6 * static_cast<int>(dre.width), static_cast<int>(dre.height),
                   6 * static_cast<int>(dre.stride), DevicePath("/data/vendor/camera/img/output/AiDrc_Result_De.dat").c_str(),
                   0, 1);
}

// Works in place on interleaved pixels, with stride counted in pixels. The matrix is row-major
// with 10 fractional bits, so 1024 stands for 1.0.
void ApplyCcmRgbU16(uint16_t* data, const int32_t* ccm, int width, int height, int stride, int bits)
{
    if (data == nullptr || ccm == nullptr) {
        return;
    }
    // The largest output value: 10 bits give 1023, more than 16 are treated as 16, and a count
    // below 1 gives 0, which blackens the image.
    const int64_t limit = bits >= 1 ? (int64_t{1} << std::min(bits, 16)) - 1 : 0;
    for (int y = 0; y < height; ++y) {
        uint16_t* px = data + static_cast<int64_t>(y) * stride * 3;
        for (int x = 0; x < width; ++x, px += 3) {
            // All three channels are saved first because px is overwritten while the later rows
            // still need the old values. The 64-bit type also keeps the products from overflowing.
            const int64_t c[3] = {px[0], px[1], px[2]};
            for (int k = 0; k < 3; ++k) {
                const int64_t sum = ccm[3 * k] * c[0] + ccm[3 * k + 1] * c[1] + ccm[3 * k + 2] * c[2];
                // Negative sums become 0 before the shift. A row of 1536, -512, 0 on the pixel
                // 1000, 200, 0 sums to 1433600, which gives 1400 after the shift, or 1023 with a
                // 10-bit limit.
                px[k] = static_cast<uint16_t>(std::min(std::max<int64_t>(sum, 0) >> kQ10Shift, limit));
            }
        }
    }
}

// Works on a copy, so the DRC result in the record stays as it was. Once the gamma definition is
// initialised, every exit has to release it.
int ApplyGammaCCMNET(StSoftIspParam* record, KovraRunInfoT* runInfo, const char* name)
{
    (void)name;
    if (record == nullptr || runInfo == nullptr) {
        LOGE("input param error");
        return -995;
    }
    GammaDefParam def = {};
    int ret = GammaDefInitFromRunInfo(runInfo->gamma, runInfo->gammaNum, 10, &def);
    if (ret != 0) {
        LOGE("Run GammaDefInitFromRunInfo failed.");
        return ret;
    }
    const StDreInput& dre = record->dreInput;
    const int w = static_cast<int>(dre.width);
    const int h = static_cast<int>(dre.height);
    const int s = static_cast<int>(dre.stride);
    const size_t samples = static_cast<size_t>(h) * s * 3;
    PoolUniquePtr<unsigned short> copy = MakeUniquePtr<unsigned short>(samples);
    if (copy == nullptr || dre.rgbData == nullptr) {
        LOGE("[SLF] MALLOC failed: %s", __FUNCTION__);
        GammaDefUninit(&def);
        return -1000;
    }
    if (memcpy_s(copy.get(), samples * 2, dre.rgbData, samples * 2) != EOK) {
        LOGE("memcpy_s error!");
        GammaDefUninit(&def);
        return -989;
    }
    uint16_t* rgb = copy.get();
    for (size_t i = 0; i < samples; ++i) {
        const uint16_t u = rgb[i];
        rgb[i] = static_cast<uint16_t>((u & 0x2000) != 0 ? u * 4 : u * 8);  // 16-bit wrap-around
    }
    if (record->kovraStatInfo.softCcmFlag != 1) {
        ApplyCcmRgbU16(rgb, record->rawInfo.ccm, w, h, s, kViewBits);
    }
    // The table is applied per sample, so a row is passed as 3 x w independent values and the
    // stride is scaled to match.
    ret = GammaCorrectIsp(&def, rgb, rgb, 3 * w, h, 3 * s, kViewBits);
    if (ret != 0) {
        LOGE("ApplyGammaCCM GammaCorrectIsp return error \n");
        GammaDefUninit(&def);
        return ret;
    }
    // Row 0 is already in place. Rows go in ascending order because each moves to a lower address
    // and must not cover one still to be read: with w = 100 and s = 128, row 1 moves from sample
    // 384 to 300.
    for (int y = 1; y < h; ++y) {  // rows packed to the width
        std::copy(rgb + static_cast<size_t>(y) * s * 3, rgb + static_cast<size_t>(y) * s * 3 + 3 * w,
                  rgb + static_cast<size_t>(y) * w * 3);
    }
    save_uint16_rgb_ppm(DevicePath("/data/vendor/camera/img/kovra_module_result_apply_gamma_ccm.ppm").c_str(), rgb, w, h,
                        w, kViewBits, false);
    GammaDefUninit(&def);
    return 0;
}
