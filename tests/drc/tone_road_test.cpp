// The DRC road through the network's gain map with the stand-in models: the unity tone keeps the
// fused tone (units and domains of the whole chain), the tone model lifts mid-grey little and
// compresses toward the peak.
#include <gtest/gtest.h>

#include <cstring>

#include "drc/aidrc_init.h"
#include "drc/drc_stages.h"
#include "drc_test_util.h"

namespace {

using drctest::DrcStageTest;

constexpr drctest::FusedGeometry kGeometry = {128, 96, 128, 128, 96};

int Smooth(int c, int x, int y)
{
    return 600 + c * 200 + x * 12 + y * 10;  // 12-bit, below white
}

class ToneRoadTest : public DrcStageTest {
protected:
    int Drc() { return KovraDrc(runInfo_.get(), record_.get(), record_->dreInput.rgbData, nullptr); }
    uint16_t Rgb(int c, int x, int y) const
    {
        return record_->dreInput.rgbData[(static_cast<size_t>(y) * record_->dreInput.stride + x) * 3 + c];
    }
    // Every model pair names `model`; default slight DRC, a neutral GTM, no roll-off.
    void UseModel(const char* model)
    {
        ReleaseAidrcModel(record_.get());
        for (DrcSdParams& b : record_->xmlCfgParams.drcCfgParams.sd) {
            for (AidrcModelNameVersion& pair : b.aidrc.models) {
                std::snprintf(pair.modelName, sizeof(pair.modelName), "%s", model);
            }
            b.slightDrcCount = 0;
            for (LimeCfgParams& lime : b.limeLevel) {
                lime.gtmMinScale = 100;
            }
            for (LimeCfgParams& lime : b.limeScene) {
                lime.gtmMinScale = 100;
            }
            for (GtmCfgParams& gtm : b.gtm) {
                gtm.v[kGtmBlackOffset] = 0.0f;
                gtm.v[kGtmDivisor] = 1.0f;
                gtm.v[kGtmMaxGainFactor] = 2.0f;
            }
            b.use_overExpoProt = 0;
        }
        AIDRCInitlize(record_.get(), runInfo_.get());
        ASSERT_EQ(record_->aidrcModelInitStatus, 0);
    }
};

TEST_P(ToneRoadTest, UnityToneKeepsTheFusedToneWithinOnePercent)
{
    MakeFused(kGeometry, Smooth);
    UseModel("model_aidrc_unity");
    ASSERT_EQ(Drc(), 0);
    EXPECT_EQ(std::string(record_->kovraStatInfo.drcModuleName).rfind("model_aidrc_unity_", 0), 0u);
    for (int y = 0; y < kGeometry.height; ++y) {
        for (int x = 0; x < kGeometry.width; ++x) {
            for (int c = 0; c < 3; ++c) {
                const double identity = 4.0 * Smooth(c, x, y);
                ASSERT_NEAR(Rgb(c, x, y), identity, 0.01 * identity + 1) << c << " " << x << "," << y;
            }
        }
    }
    ReleaseAidrcModel(record_.get());
}

// Left half mid-grey (0.18 of the 12-bit white), right half the peak, three stops above white.
int GreyAndPeak(int, int x, int)
{
    return x < kGeometry.width / 2 ? 737 : 32760;
}

TEST_P(ToneRoadTest, ToneModelKeepsMidGreyAndTakesThePeakTowardFullScale)
{
    MakeFused(kGeometry, GreyAndPeak);
    UseModel("model_aidrc_rgb_base");
    ASSERT_EQ(Drc(), 0);
    const int y = kGeometry.height / 2;
    const double greyGain = Rgb(1, kGeometry.width / 8, y) * 512.0 / 737;
    const double peakGain = Rgb(1, kGeometry.width - 4, y) * 512.0 / 32760;
    EXPECT_NEAR(greyGain, 2048, 0.03 * 2048);
    EXPECT_NEAR(peakGain, 512.0 * 16383 / 32760, 0.05 * 512.0 * 16383 / 32760);
    ReleaseAidrcModel(record_.get());
}

INSTANTIATE_TEST_SUITE_P(Memory, ToneRoadTest, ::testing::Values(testhost::Coherence::kCoherent),
                         backendtest::CoherenceName);

}  // namespace
