/*
 * Enlarges the quarter-size gain map to full size, and multiplies the RGB image by a full-size
 * map. The second step also changes the layout in place, from three planes to interleaved samples,
 * using tempData as scratch.
 */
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

int UpsampleGainMapDe(DrcFrameParam* pHdr, DrcMem* drcMem, int width, int height, int stride)
{
    Placeholder(__FUNCTION__, __LINE__);
    if (pHdr == nullptr || drcMem == nullptr || drcMem->drcMapDs == nullptr || drcMem->drcMap == nullptr) {
        return -995;
    }
    ResizeBilinearU16(drcMem->drcMapDs, drcMem->drcMap, pHdr->quarterWidth, pHdr->quarterHeight,
                      pHdr->quarterStride, width, height, stride);
    // The small map is spent once enlarged. Clearing the pointer makes a second call return -995
    // instead of reading freed memory; the other two pointers are only cleared, not freed here.
    FreeWithTag(drcMem->drcMapDs, "UpsampleGainMapDe");
    drcMem->drcMapDs = nullptr;
    drcMem->drcMapDsB = nullptr;
    drcMem->drcMaskD16 = nullptr;
    return 0;
}

int YVFusionAndCorrectDrcLumaGpu(DeCpuParam* de, const void* /*dgainFusion*/)
{
    Placeholder(__FUNCTION__, __LINE__);
    if (de == nullptr || de->rgbData == nullptr || de->drcMap == nullptr || de->tempData == nullptr ||
        de->width < 1 || de->height < 1 || de->stride < de->width) {
        return -995;
    }
    const size_t plane = static_cast<size_t>(de->stride) * static_cast<size_t>(de->height);
    // Interleaved output overwrites the planes it is computed from, so the input is read from this
    // copy; tempData must hold three full planes.
    if (memcpy_s(de->tempData, plane * 3 * sizeof(uint16_t), de->rgbData, plane * 3 * sizeof(uint16_t)) != EOK) {
        return -989;
    }
    const uint32_t maxValue = static_cast<uint32_t>(de->maxValue);
    for (int y = 0; y < de->height; ++y) {
        const size_t row = static_cast<size_t>(y) * de->stride;
        const uint16_t* map = de->drcMap + row;
        uint16_t* out = de->rgbData + row * 3;
        for (int c = 0; c < 3; ++c) {
            const uint16_t* in = de->tempData + c * plane + row;
            for (int x = 0; x < de->width; ++x) {
                // The product cannot wrap: 65535 x 65535 + 256 still fits 32 bits. Clamping comes
                // before the narrowing to 16 bits.
                const uint32_t v = (static_cast<uint32_t>(in[x]) * map[x] + 256u) >> kGainMapShift;
                out[3 * x + c] = static_cast<uint16_t>(std::min(v, maxValue));
            }
        }
    }
    return 0;
}
