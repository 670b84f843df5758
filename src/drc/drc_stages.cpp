#include "drc/drc_stages.h"

#include "common/log.h"

namespace {

int NotBuilt(const char* stage)
{
    LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] %s: stage not built\n", stage, __LINE__, stage);
    return kDrcStageNotBuilt;
}

}  // namespace

int KovraDrc(KovraRunInfoT* /*runInfo*/, StSoftIspParam* /*record*/, uint16_t* /*rgbData*/, uint16_t* /*rgbDataDGain*/)
{
    return NotBuilt(__FUNCTION__);
}

int KovraRgb2yuv(KovraRunInfoT* /*runInfo*/, StSoftIspParam* /*record*/, uint16_t* /*rgbData*/)
{
    return NotBuilt(__FUNCTION__);
}

int YuvDrcBlending(KovraRunInfoT* /*runInfo*/, StSoftIspParam* /*record*/, uint16_t* /*yuv10*/)
{
    return NotBuilt(__FUNCTION__);
}
