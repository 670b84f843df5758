#include "drc/gtm.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "drc/drc_frame_param.h"

namespace {

constexpr int kGtmLevels = 16384;
constexpr int kGtmTop = kGtmLevels - 1;
constexpr float kEightBitTo14 = 64.24706f;

}  // namespace

int32_t GtmBlackIndex(const DrcFrameParam& hdr, const int32_t* hist, int width, int height)
{
    const int64_t threshold = static_cast<int64_t>(width) * height / kGtmLevels;
    int b = 0;
    int64_t total = 0;
    for (int value = 1; value < kGtmTop; ++value) {
        total += hist[value];
        if (total >= threshold) {
            b = value - 1;
            break;
        }
    }
    const float offset = std::clamp(hdr.gtm.v[kGtmBlackOffset] * kEightBitTo14 + 0.5f, -1.0e6f, 1.0e6f);
    const int g = b - static_cast<int>(std::isnan(offset) ? 0.0f : offset);
    const float divisor = hdr.gtm.v[kGtmDivisor];
    if (!(divisor > 0.0f)) {
        return INT32_MAX;
    }
    const float bound = static_cast<float>(kGtmTop) / divisor;
    const float limited = std::min(std::max(static_cast<float>(g), 0.0f), bound);
    return static_cast<int32_t>(std::min(limited, 2147483520.0f));
}

int GlobalToneMapping(DrcFrameParam* pHdr, uint16_t* image, int width, int height, int stride)
{
    if (pHdr == nullptr || image == nullptr || width < 1 || height < 1 || stride < width) {
        return -995;
    }
    auto hist = MakeUniquePtr<int32_t>(kGtmLevels);
    if (hist == nullptr) {
        LOGE("Malloc for hist.");
        return -1000;
    }
    if (memset_s(hist.get(), kGtmLevels * sizeof(int32_t), 0, kGtmLevels * sizeof(int32_t)) != EOK) {
        LOGE("memset_s return error, %s \n", __FUNCTION__);
        return -989;
    }
    int dump = 0;
    GetDebugFlag(&dump, "vendor.AIDRC.AiDrcOutput.dumpimg");
    for (int y = 0; y < height; y += 4) {
        const uint16_t* row = image + static_cast<int64_t>(y) * stride;
        for (int x = 0; x < width; x += 4) {
            hist[std::min<int>(row[x], kGtmTop)] += 1;
        }
    }
    const int32_t minIndex = GtmBlackIndex(*pHdr, hist.get(), width, height);
    StoreAidrcStatWord(pHdr->aidrcStatInfo, kAidrcStatBlackIndex, minIndex);
    StoreAidrcStatWord(pHdr->aidrcStatInfo, kAidrcStatGtmDivisor, pHdr->gtm.v[kGtmDivisor]);
    if (minIndex > kGtmMaxIndex) {
        return 0;
    }
    const float minScale = std::clamp(static_cast<float>(pHdr->lime.gtmMinScale) * 0.01f, 0.0f, 1.0f);
    LOGI("[HDR+] minIndex= %d, maxIndex=%d, minSacle:%f\n", minIndex, kGtmTop, minScale);
    auto curve = MakeUniquePtr<uint16_t>(kGtmLevels);
    if (curve == nullptr) {
        LOGE("Malloc for yLut.");
        return -1000;
    }
    const uint32_t index = static_cast<uint32_t>(minIndex);
    const uint32_t level = static_cast<uint32_t>(minScale * static_cast<float>(minIndex));
    for (uint32_t i = 0; i < index; ++i) {
        curve[i] = static_cast<uint16_t>((i * level + index / 2) / index);
    }
    const uint32_t top = kGtmTop;
    for (uint32_t i = index; i < top; ++i) {
        curve[i] = static_cast<uint16_t>(level + ((i - index) * (top - level) + (top - index) / 2) / (top - index));
    }
    curve[kGtmTop] = kGtmTop;
    for (int y = 0; y < height; ++y) {
        uint16_t* row = image + static_cast<int64_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            row[x] = curve[std::min<int>(row[x], kGtmTop)];
        }
    }
    if (dump == 1) {
        WriteBufToFile(image, width * 2, height, width * 2,
                       "/data/vendor/camera/img/output/GlobalToneMapping_result.dat", 0, 1);
    }
    save_uint16_ppm((g_dumpDir + "drc3-3aidrcgtm_result.ppm").c_str(), image, width, height, width, 14);
    return 0;
}
