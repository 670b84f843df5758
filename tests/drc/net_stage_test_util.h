// Fixtures of the network stage's tests: a per-run block and per-frame record for the 512 x 512
// steps, the test host's power-2.2 ISP curve as the request's gamma definition, and pool planes.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/mem_pool.h"
#include "drc/drc_param.h"
#include "gpu/gpu_test_env.h"
#include "host/colour_model.h"

namespace netstage {

// The request's gamma definition from the test camera's 257-point 10-bit curve (released by the
// caller with GammaDefUninit).
inline GammaDefParam PowerGammaDef()
{
    const testhost::Curve curve = testhost::DefaultGammaIpe();
    int32_t points[testhost::kCurvePoints];
    for (int i = 0; i < testhost::kCurvePoints; ++i) {
        points[i] = static_cast<int32_t>(curve[i]);
    }
    GammaDefParam def = {};
    EXPECT_EQ(GammaDefInitFromRunInfo(points, testhost::kCurvePoints, 10, &def), 0);
    return def;
}

// A zeroed per-run block and frame record with the defaults the network stage reads: 12-bit fused
// data, slight-DRC defaults, a neutral GTM, no gain limit, no roll-off, no pyramid blend.
struct NetStage {
    std::unique_ptr<TAG_DRC_PARAM> tag;
    std::unique_ptr<DrcFrameParam> hdr;
    DrcBlendingParams blend = {};
    DrcBlendingInfo info = {};
    uint8_t stat[64] = {};

    NetStage() : tag(std::make_unique<TAG_DRC_PARAM>()), hdr(std::make_unique<DrcFrameParam>())
    {
        std::memset(tag.get(), 0, sizeof(TAG_DRC_PARAM));
        std::memset(hdr.get(), 0, sizeof(DrcFrameParam));
        tag->bitWidthDark = 12;
        tag->maxPlane0 = 4095;
        tag->maxValueThDark = 4095;
        tag->gammaDefParam = PowerGammaDef();
        tag->drcBlendingInfo = &info;
        info.drcBlendingParams = &blend;
        blend.run = 0;
        hdr->iso = 100;
        hdr->expoTime = 50;
        hdr->aidrcStatInfo = stat;
        hdr->gtm.v[kGtmDivisor] = 1.0f;
        hdr->gtm.v[kGtmBlackOffset] = 0.0f;
        hdr->gtm.v[kGtmMaxGainFactor] = 2.0f;
        hdr->lime.gtmMinScale = 100;
        hdr->gainLimit = {1, 5, 20, 0.65f};
        SlightDrcParams& s = hdr->slightDrc;
        s.binX = 16;
        s.binY = 16;
        s.binZ = 8;
        s.s0 = 1.0f;
        s.s1 = 1.0f;
        for (int i = 0; i < kSlightDrcDetailGains; ++i) {
            s.posDetailGain[i] = 100;
            s.negDetailGain[i] = 100;
        }
        for (int i = 0; i < kGammaPoints; ++i) {
            tag->xmlCfgParams.gammaCfgParams.params[i] = static_cast<int16_t>(std::min(i * 16, 1023));
        }
    }
    ~NetStage()
    {
        GammaDefUninit(&tag->gammaDefParam);
        FreeWithTag(info.ispYuv, "NetStage");
        FreeWithTag(info.ispWeightY, "NetStage");
        FreeWithTag(info.ispDrcYuvDSDegamma, "NetStage");
    }
    int32_t StatWord(int word) const
    {
        int32_t v;
        std::memcpy(&v, stat + 4 * word, 4);
        return v;
    }
};

// A pool plane of count samples filled with value (freed by the caller).
inline uint16_t* PoolPlane(size_t count, uint16_t value = 0)
{
    auto* p = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(count * 2), "NetStage"));
    EXPECT_NE(p, nullptr);
    if (p != nullptr) {
        std::fill_n(p, count, value);
    }
    return p;
}

class NetStageTest : public PoolGpuTest {};

}  // namespace netstage
