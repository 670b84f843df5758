#include "drc/refine_gainmap.h"

#include <algorithm>

#include "common/log.h"

// Placeholder until the GPU refinement is built: the gain map stays as the ratio step wrote it and
// the guide is zero.
int RefineGainmapGPU(DrcMem* drcMem, DrcFrameParam* /*pHdr*/, uint16_t* /*drcY*/, int width, int height,
                     int stride)
{
    LOGW("%s is a placeholder: the step is not built yet", __FUNCTION__);
    if (drcMem == nullptr || drcMem->drcMapDs == nullptr || drcMem->drcGuideD16 == nullptr || width < 1 ||
        height < 1 || stride < width) {
        return -995;
    }
    std::fill_n(drcMem->drcGuideD16, static_cast<size_t>(stride) * static_cast<size_t>(height),
                static_cast<int16_t>(0));
    return 0;
}
