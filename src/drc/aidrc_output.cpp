#include "drc/aidrc_output.h"

#include <algorithm>

#include "common/log.h"

int RunAiDrcOutput(const float* /*netOutput*/, const uint32_t* /*netLuma*/, TAG_DRC_PARAM* tag, DrcMem* drcMem,
                   DrcFrameParam* /*pHdr*/, int width, int height, int stride, bool /*dump*/)
{
    LogPrint(LOG_PRIO_WARN, kLogTag, "[%-22s - %-4d] %s is a placeholder: the step is not built yet", __FUNCTION__,
             __LINE__, __FUNCTION__);
    if (tag == nullptr || drcMem == nullptr || drcMem->drcMapDs == nullptr || drcMem->drcGuideD16 == nullptr ||
        width < 1 || height < 1 || stride < width) {
        return -995;
    }
    const size_t samples = static_cast<size_t>(stride) * static_cast<size_t>(height);
    std::fill_n(drcMem->drcMapDs, samples, DrcUnityGain(tag->bitWidthDark));
    std::fill_n(drcMem->drcGuideD16, samples, static_cast<int16_t>(0));
    return 0;
}
