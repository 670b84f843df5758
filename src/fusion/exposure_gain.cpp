#include "fusion/exposure_gain.h"

#include "common/log.h"
#include "common/securec.h"

int InitEShortFrmExposureGain(StExposureGain* exposureGain, const StExposureGain* gainTemplate, int isoShort,
                              int expoShort, int isoLong, int expoLong, int expoThreshold, const float rangeValid[2],
                              float scale)
{
    if (exposureGain == nullptr || gainTemplate == nullptr || rangeValid == nullptr ||
        memcpy_s(exposureGain, sizeof(StExposureGain), gainTemplate, sizeof(StExposureGain)) != EOK) {
        LOGE("memcpy fail.");
        return -989;
    }
    // Every later maximum divides by this gain: it must be finite and positive.
    if (isoShort <= 0 || expoShort <= 0 || isoLong <= 0 || expoLong <= 0) {
        LOGE("invalid exposure: isoShort:%d, expoShort:%d, isoLong:%d, expoLong:%d", isoShort, expoShort, isoLong,
             expoLong);
        return -995;
    }
    exposureGain->expoShort = static_cast<float>(expoShort);
    exposureGain->expoLong = static_cast<float>(expoLong);
    exposureGain->isoLong = isoLong;
    exposureGain->isoShort = isoShort;
    exposureGain->expoThreshold = expoThreshold;
    exposureGain->rangeValid[0] = rangeValid[0];
    exposureGain->rangeValid[1] = rangeValid[1];
    const float gain = static_cast<float>(isoLong) * static_cast<float>(expoShort) * scale /
                       (static_cast<float>(expoLong) * static_cast<float>(isoShort));
    for (float& g : exposureGain->gainCurrent) {
        g = gain;
    }
    return 0;
}
