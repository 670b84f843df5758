#include "fusion/kovra_rgb_dre.h"

#include "common/log.h"

int KovraRgbDRE(KovraRunInfoT* copy0, StSoftIspParam* record0, uint16_t* rgbData, uint16_t* rgbDataDGain)
{
    (void)copy0;
    (void)rgbData;
    (void)rgbDataDGain;
    if (record0 == nullptr) {
        LOGE("invalid input");
        return -995;
    }
    LOGW("exposure fusion is not built in this library: the E-short fusion is skipped");
    record0->kovraStatInfo.eShortFusionSkipped = 1;
    return 0;
}
