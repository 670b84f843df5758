/*
 * Darkens the low end of a 14-bit luma plane and, separately, undoes a gain-knot curve on RGB
 * pixels. GlobalToneMapping counts a sparse histogram, gets the black index from GtmBlackIndex,
 * records it and, if it is low enough, rewrites the image through a curve built for the call.
 * DeGtmIspRgb tabulates its curve with ForwardGain, inverts it into a gain table and scales each
 * pixel by its luma's entry. The two paths share the 14-bit table size and no state.
 */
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
    // For 512 x 512 this is 262144 / 16384 = 16 of the 16384 counted samples. Bins 0 and 16383
    // stay out of the total, and b remains 0 if the threshold is not reached.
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
    // The offset is an 8-bit level, as 64.24706 is 16383 / 255: 2 becomes 128.99 and is cut to
    // 128. The limits keep the cast defined; NaN passes through clamp, hence the test below.
    const float offset = std::clamp(hdr.gtm.v[kGtmBlackOffset] * kEightBitTo14 + 0.5f, -1.0e6f, 1.0e6f);
    const int g = b - static_cast<int>(std::isnan(offset) ? 0.0f : offset);
    const float divisor = hdr.gtm.v[kGtmDivisor];
    // Written as a negation so that NaN is refused too. The value returned exceeds kGtmMaxIndex,
    // which makes GlobalToneMapping leave the image alone.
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
    // Stored before the early return, so the statistics hold the index even for an unchanged
    // image.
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
    // Index 0 skips this loop and its division, and the next loop then gives the identity. Half
    // the divisor is added to round: index 1000 at 50 % has level 500, so entry 500 is (250000 +
    // 500) / 1000 = 250.
    for (uint32_t i = 0; i < index; ++i) {
        curve[i] = static_cast<uint16_t>((i * level + index / 2) / index);
    }
    const uint32_t top = kGtmTop;
    // The index is at most 13107 here, so the divisor is at least 3276 and the products fit 32
    // bits.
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

namespace {

// Gain at x between knots (p0, g0) and (p1, g1), p0 < x < p1: five halvings of both intervals
// toward x, then the mean of the last pair.
int64_t HalvedGain(int64_t x, int64_t p0, int64_t p1, int64_t g0, int64_t g1)
{
    // Knots 0 and 1024 with gains 4096 and 8192 at x = 300 narrow to 288..320 and 5248..5376,
    // giving 5312 where the exact line has 5296.
    for (int i = 0; i < 5; ++i) {
        const int64_t pm = (p0 + p1) / 2;
        const int64_t gm = (g0 + g1) / 2;
        if (x <= pm) {
            p1 = pm;
            g1 = gm;
        } else {
            p0 = pm;
            g0 = gm;
        }
    }
    return (g0 + g1) / 2;
}

// Looks for the first knot at or above x. At or below the first knot the first gain holds; above
// the last one, or with fewer than two knots, the result is 4096, which is 1.0 in Q12.
int64_t ForwardGain(const int32_t* gains, const int32_t* knots, int count, int x)
{
    for (int j = 1; j < count; ++j) {
        if (knots[j] < x) {
            continue;
        }
        if (knots[j - 1] >= x) {
            return gains[j - 1];
        }
        if (knots[j] == x) {
            return gains[j];
        }
        return HalvedGain(x, knots[j - 1], knots[j], gains[j - 1], gains[j]);
    }
    return 4096;
}

}  // namespace

int DeGtmIspRgb(const int32_t* gains, const int32_t* knots, int count, const uint16_t* src, uint16_t* dst, int width,
                int height, int stride, int bits)
{
    ORVANE_TIMED_SCOPE("DeGtmIspRgb");
    if (src == nullptr || dst == nullptr || bits < 1 || bits > 16) {
        LOGE("input param error src=%p dst=%p bits=%d", static_cast<const void*>(src), static_cast<void*>(dst), bits);
        return -995;
    }
    PoolUniquePtr<int32_t> forward = MakeUniquePtr<int32_t>(kGtmLevels);
    PoolUniquePtr<int32_t> inverse = MakeUniquePtr<int32_t>(kGtmLevels);
    if (forward == nullptr || inverse == nullptr) {
        LOGE("malloc failed.");
        return -1000;
    }
    int32_t* F = forward.get();
    int32_t* G = inverse.get();
    const bool knotted = gains != nullptr && knots != nullptr;
    F[0] = 0;
    for (int x = 1; x < kGtmTop; ++x) {
        const int64_t gain = knotted ? ForwardGain(gains, knots, count, x) : 4096;
        F[x] = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>((gain * x) >> 12, 0), kGtmTop));
    }
    F[kGtmTop] = kGtmTop;
    G[0] = 4096;
    // The first j with y < F[j + 1] never moves back as y grows.
    int j = 0;
    for (int y = 1; y < kGtmTop; ++y) {
        while (j < kGtmTop && y >= F[j + 1]) {
            ++j;
        }
        if (j == kGtmTop) {
            G[y] = kGtmTop;
            continue;
        }
        // With F[x] = 2x, y = 101 lies between F[50] = 100 and F[51] = 102: frac is 512, x rounds
        // from 50.5 to 51 and G is 51 * 4096 / 101 = 2068, about half.
        const int64_t frac = (static_cast<int64_t>(y - F[j]) * 1024) / std::max(F[j + 1] - F[j], 1);
        const int64_t x = static_cast<uint16_t>(((1024 - frac) * j + (j + 1) * frac + 512) / 1024);
        G[y] = static_cast<int32_t>(std::min<int64_t>(x, kGtmTop) * 4096 / y);
    }
    G[kGtmTop] = 4096;
    const double lumaScale = std::pow(2.0, 14 - bits);
    const int64_t maxVal = (int64_t{1} << bits) - 1;
    for (int y = 0; y < height; ++y) {
        const uint16_t* in = src + static_cast<size_t>(y) * 3 * stride;
        uint16_t* out = dst + static_cast<size_t>(y) * 3 * stride;
        for (int x = 0; x < width; ++x) {
            // The three samples are read before one is written, which in-place use depends on.
            const uint16_t r = in[3 * x], g = in[3 * x + 1], b = in[3 * x + 2];
            const int luma = static_cast<int>((0.299 * r + 0.587 * g + 0.114 * b) * lumaScale);
            const int64_t k = luma == 0 ? 4096 : G[std::min(luma, kGtmTop)];
            const uint16_t px[3] = {r, g, b};
            for (int c = 0; c < 3; ++c) {
                // A steep start of F can give x = 0 and so G = 0, for instance at y = 1 with F[1]
                // = 8; such a pixel keeps its value instead of turning black.
                out[3 * x + c] = k == 0 ? px[c] : static_cast<uint16_t>(std::min<int64_t>(px[c] * k / 4096, maxVal));
            }
        }
    }
    return 0;
}

GtmIntQuad SetGtmIntQuad(int a, int b, int c, int d)
{
    GtmIntQuad q;
    q.v[0] = a;
    q.v[1] = b;
    q.v[2] = c;
    q.v[3] = d;
    return q;
}
