#include "drc/aidrc_stages.h"

#include <algorithm>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "resample/resample.h"

namespace {

void Placeholder(const char* step, int line)
{
    LogPrint(LOG_PRIO_WARN, kLogTag, "[%-22s - %-4d] %s is a placeholder: the step is not built yet", step, line, step);
}

}  // namespace

int GetInputImgForAidrcGPU(DrcMem* drcMem, DrcFrameParam* /*pHdr*/, ST_FUNC_ENABLE /*funcEnable*/, int /*width*/,
                           int /*height*/, int /*stride*/, int /*bitWidth*/, int /*maxValueThDark*/,
                           int /*bitWidthDark*/, TAG_DRC_PARAM* /*param*/)
{
    Placeholder(__FUNCTION__, __LINE__);
    if (drcMem == nullptr) {
        return -995;
    }
    if (drcMem->rData != nullptr) {
        FreeWithTag(drcMem->rData, "GetInputImgForAidrcGPU");
    }
    drcMem->rData = nullptr;
    drcMem->gData = nullptr;
    drcMem->bData = nullptr;
    return 0;
}

int RunAiDrc(const std::shared_ptr<NQEEngine>& /*engine*/, TAG_DRC_PARAM* tag, DrcMem* drcMem, DrcFrameParam* /*pHdr*/,
             int width, int height, int stride)
{
    Placeholder(__FUNCTION__, __LINE__);
    if (tag == nullptr || drcMem == nullptr || drcMem->drcMapDs == nullptr || drcMem->drcGuideD16 == nullptr) {
        return -995;
    }
    const size_t samples = static_cast<size_t>(stride) * static_cast<size_t>(height);
    (void)width;
    std::fill_n(drcMem->drcMapDs, samples, DrcUnityGain(tag->bitWidthDark));
    std::fill_n(drcMem->drcGuideD16, samples, static_cast<int16_t>(0));
    return 0;
}
