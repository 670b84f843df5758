#include "drc/aidrc_net.h"

#include "common/log.h"
#include "drc/aidrc_output.h"

int RunAiDrc(const std::shared_ptr<NQEEngine>& /*engine*/, TAG_DRC_PARAM* tag, DrcMem* drcMem, DrcFrameParam* pHdr,
             int width, int height, int stride)
{
    LOGI("Enter %s", __FUNCTION__);
    const int ret = RunAiDrcOutput(nullptr, nullptr, tag, drcMem, pHdr, width, height, stride, false);
    LOGI("Exit %s", __FUNCTION__);
    return ret;
}
