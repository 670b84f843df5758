/*
 * Checks the planes and the geometry, then either writes a neutral result itself or hands over to
 * NetOutputToGainMap and returns its status unchanged.
 */
#include "drc/aidrc_output.h"

#include <algorithm>

#include "common/log.h"
#include "drc/gain_map.h"

static_assert(kAidrcNetSize == kNetSide, "the network grid of both halves");

int RunAiDrcOutput(const float* netOutput, const uint32_t* netLuma, TAG_DRC_PARAM* tag, DrcMem* drcMem,
                   DrcFrameParam* pHdr, int width, int height, int stride, bool dump)
{
    // Both output planes are written on either path, so they are checked before the
    // missing-network case.
    if (tag == nullptr || drcMem == nullptr || drcMem->drcMapDs == nullptr || drcMem->drcGuideD16 == nullptr ||
        width < 1 || height < 1 || stride < width) {
        return -995;
    }
    if (netOutput == nullptr || netLuma == nullptr) {
        // No network result to turn into a gain map: the tone stays the fused image's.
        LOGW("no network output: unity gain map");
        // Counts whole strides, so the padding columns are set too: width 100 with stride 128
        // fills 128 samples a row.
        const size_t samples = static_cast<size_t>(stride) * static_cast<size_t>(height);
        std::fill_n(drcMem->drcMapDs, samples, DrcUnityGain(tag->bitWidthDark));
        std::fill_n(drcMem->drcGuideD16, samples, static_cast<int16_t>(0));
        return 0;
    }
    return NetOutputToGainMap(netOutput, netLuma, tag, drcMem, pHdr, width, height, stride, dump);
}
