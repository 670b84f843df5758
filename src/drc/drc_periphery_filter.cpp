/*
 * Runs the float guided filter on 16-bit planes. Source and guide are widened into float scratch
 * planes, GuidedfilterF works on those, and its result is rounded back to 16 bits. dst is written
 * only after the filter has succeeded, so a failed call leaves it unchanged.
 */
#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "drc/drc_periphery.h"
#include "filter/guided_filter.h"

namespace {

constexpr const char* kGuidedTag = "GuidedFilterV3";
constexpr double kU16Square = 4294836225.0;  // 65535^2

// Owns one pool block and frees it on every return path; a copy would free the block twice.
struct FloatPlane {
    float* p = nullptr;
    ~FloatPlane()
    {
        if (p != nullptr) {
            FreeWithTag(p, kGuidedTag);
        }
    }
};

}  // namespace

int GuidedFilterV3(uint16_t* dst, const uint16_t* guide, const uint16_t* src, int width, int height, int stride,
                   int radius, int bits, double eps)
{
    if (dst == nullptr || guide == nullptr || src == nullptr || bits < 1 || bits > 16 || width < 1 || height < 1 ||
        stride < width) {
        LOGE("input param error dst=%p guide=%p src=%p bits=%d", static_cast<void*>(dst),
             static_cast<const void*>(guide), static_cast<const void*>(src), bits);
        return -995;
    }
    const size_t samples = static_cast<size_t>(height) * static_cast<size_t>(stride);
    const int bytes = static_cast<int>(samples * sizeof(float));
    FloatPlane in, g, out;
    in.p = static_cast<float*>(MallocWithTag(bytes, kGuidedTag));
    // Each allocation runs only if the one before succeeded, so testing out.p alone covers all
    // three.
    g.p = in.p != nullptr ? static_cast<float*>(MallocWithTag(bytes, kGuidedTag)) : nullptr;
    out.p = g.p != nullptr ? static_cast<float*>(MallocWithTag(bytes, kGuidedTag)) : nullptr;
    if (out.p == nullptr) {
        LOGE("MALLOC failed in function %s at line %d", __FUNCTION__, __LINE__);
        return -1000;
    }
    const size_t cleared = static_cast<size_t>(width) * static_cast<size_t>(height) * sizeof(float);
    if (memset_s(out.p, samples * sizeof(float), 0, cleared) != EOK) {
        LOGE("memset_s return error, %s \n", __FUNCTION__);
        return -989;
    }
    const int up = 16 - bits;
    // Row padding is converted too, so src and guide must be readable for height x stride samples.
    // With 10 bits, up is 6 and 1023 becomes 65472.
    for (size_t i = 0; i < samples; ++i) {
        in.p[i] = static_cast<float>(static_cast<uint32_t>(src[i]) << up);
        g.p[i] = static_cast<float>(guide[i]);
    }
    const int ret =
        GuidedfilterF(out.p, g.p, in.p, width, height, stride, radius, static_cast<float>(eps * kU16Square));
    if (ret != 0) {
        LOGE("GuidedfilterF return %d", ret);
        return ret;
    }
    for (int y = 0; y < height; ++y) {
        const float* o = out.p + static_cast<size_t>(y) * stride;
        uint16_t* d = dst + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            // Adding 0.5 before truncation rounds to nearest: 99.6 gives 100. The range is tested
            // before the cast because converting an out-of-range float to int is undefined.
            const float v = o[x] + 0.5f;
            // NaN (a degenerate window) gives 0, like a negative value.
            d[x] = static_cast<uint16_t>(v >= 65535.0f ? 65535 : (v > 0.0f ? static_cast<int>(v) : 0));
        }
    }
    return 0;
}
