/*
 * Maps 16-bit samples through a gamma table that lives for one call: the record is cleared, filled
 * by GammaIspInit, read row by row and released by GammaUninit.
 */
#include "drc/gamma_correct.h"

#include <algorithm>

#include "common/log.h"
#include "common/securec.h"

int GammaCorrectIsp(const GammaDefParam* def, const uint16_t* in, uint16_t* out, int width, int height, int stride,
                    int bits)
{
    if (in == nullptr || out == nullptr) {
        LOGE("input param is nullptr gammaDefParam=%p input=%p output=%p", static_cast<const void*>(def),
             static_cast<const void*>(in), static_cast<void*>(out));
        return -995;
    }
    GammaLut lut;
    // Clearing first gives GammaUninit a defined record even when GammaIspInit fails.
    if (memset_s(&lut, sizeof(lut), 0, sizeof(lut)) != EOK) {
        LOGE("memset_s return error, %s \n", __FUNCTION__);
        return -989;
    }
    const int ret = GammaIspInit(def, bits, bits, &lut);
    if (ret != 0) {
        LOGE("[HDR+] GammaIspInit return %d", ret);
        GammaUninit(&lut);
        return ret;
    }
    const int last = (1 << bits) - 1;
    for (int y = 0; y < height; ++y) {
        const uint16_t* src = in + static_cast<int64_t>(y) * stride;
        uint16_t* dst = out + static_cast<int64_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            // The inner limit keeps the index in the table, the outer one the entry in range: with
            // bits 10, sample 4000 reads entry 1023.
            dst[x] = static_cast<uint16_t>(std::min<int>(lut.table[std::min<int>(src[x], last)], last));
        }
    }
    GammaUninit(&lut);
    return 0;
}
