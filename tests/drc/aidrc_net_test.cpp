// The network handle (model choice of the task, tensor names, load failures, adapter counters),
// the network input (planes, skin, maxima, tensor packing) and the run on the DRC road.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "android/android_platform.h"
#include "common/device_root.h"
#include "drc/aidrc_init.h"
#include "drc/aidrc_net.h"
#include "drc/drc_stages.h"
#include "drc_test_util.h"
#include "gpu/npu_engine.h"
#include "qrnn/qrnn_adapter.h"

namespace {

// ---- the handle ----
class AidrcHandleTest : public ::testing::Test {
protected:
    // Starts from a zeroed record with the sample configuration. Each model family gets its own
    // pair of tensor names, so a test can tell from the handle which pair was chosen.
    void SetUp() override
    {
        record_ = std::make_unique<StSoftIspParam>();
        std::memset(record_.get(), 0, sizeof(StSoftIspParam));
        std::memcpy(&record_->xmlCfgParams, &drctest::SampleConfig(), sizeof(XmlCfgParams));
        record_->aidrcUseChipSDK = 1;
        record_->isUseQnnNPU = 1;
        AidrcNetCfgParams& net = record_->xmlCfgParams.aidrcNetCfgParams;
        std::strcpy(net.modelRGBBaceSrcName, "rgb_in");
        std::strcpy(net.modelRGBBaceDstName, "rgb_out");
        std::strcpy(net.modelRGBBaceProtraitSrcName, "portrait_in");
        std::strcpy(net.modelRGBBaceProtraitDstName, "portrait_out");
        std::strcpy(net.modelVividSrcName, "vivid_in");
        std::strcpy(net.modelVividDstName, "vivid_out");
        runInfo_ = std::make_unique<KovraRunInfoT>();
        std::memset(runInfo_.get(), 0, sizeof(KovraRunInfoT));
        record_->kovraStatInfo.isoSpeed[0] = 100;
        // The counters are process-wide, so the tests compare against this starting point and not
        // against zero.
        nnmodel_counts_ = QrnnGetCounters();
    }
    // Faults are cleared before the release. The release also runs when a test has already done it
    // or when the load failed, so it must cope with an empty handle. The counters are read only
    // afterwards.
    void TearDown() override
    {
        QrnnSetFaults(nullptr);
        ReleaseAidrcModel(record_.get());
        const QrnnCounters after = QrnnGetCounters();
        EXPECT_EQ(after.liveManagers, nnmodel_counts_.liveManagers);
        EXPECT_EQ(after.liveTensors, nnmodel_counts_.liveTensors);
        EXPECT_EQ(after.liveModels, nnmodel_counts_.liveModels);
    }
    // Returns a reference into the record, so a test that edits it changes what the next
    // initialisation reads.
    AidrcConfig& Cfg() { return record_->xmlCfgParams.drcCfgParams.sd[0].aidrc; }
    // Writes the same pair into all three families, so the names hold whichever model is chosen.
    // With the names the model files really use, the load can succeed.
    void UseTensorNames(const char* src, const char* dst)
    {
        AidrcNetCfgParams& net = record_->xmlCfgParams.aidrcNetCfgParams;
        for (char* name : {net.modelRGBBaceSrcName, net.modelRGBBaceProtraitSrcName, net.modelVividSrcName}) {
            std::strcpy(name, src);
        }
        for (char* name : {net.modelRGBBaceDstName, net.modelRGBBaceProtraitDstName, net.modelVividDstName}) {
            std::strcpy(name, dst);
        }
    }

    std::unique_ptr<StSoftIspParam> record_;
    std::unique_ptr<KovraRunInfoT> runInfo_;
    QrnnCounters nnmodel_counts_{};
};

TEST_F(AidrcHandleTest, TensorNamesFollowTheExactModelName)
{
    struct Case {
        const char* model;
        int vivid;
        const char* src;
        const char* dst;
    } cases[] = {
        {"model_aidrc_vivid", 1, "vivid_in", "vivid_out"},
        {"model_aidrc_rgb_base_portrait", 0, "portrait_in", "portrait_out"},
        {"model_aidrc_rgb_base", 0, "rgb_in", "rgb_out"},
        {"model_aidrc_vivid_x", 0, "rgb_in", "rgb_out"},  // not exactly the vivid name
        {"model_aidrc_base", 0, "rgb_in", "rgb_out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        // The vivid case puts its name in model slot 6 and the others use slot 0. Together with
        // isVividColor this steers the choice to the name under test.
        std::strcpy(Cfg().models[c.vivid ? 6 : 0].modelName, c.model);
        runInfo_->isVividColor = static_cast<uint32_t>(c.vivid);
        AIDRCInitlize(record_.get(), runInfo_.get());
        const AidrcNNHandle& h = record_->aidrcNNHandle;
        EXPECT_STREQ(h.srcTensorName, c.src);
        EXPECT_STREQ(h.dstTensorName, c.dst);
        EXPECT_STREQ(h.modelName, c.model);
        // The path is the configured directory, the model name and ".bin" joined without a
        // separator, so the configured directory has to end with a slash.
        EXPECT_EQ(std::string(h.modelPath), std::string(record_->xmlCfgParams.aidrcNetCfgParams.modelPath) + c.model +
                                                 ".bin");
        EXPECT_EQ(h.inCh, 6);
        EXPECT_EQ(h.outWidth, 512);
        EXPECT_EQ(h.usage, 1);
        // The model files name their tensors "Placeholder" and "output": no load.
        EXPECT_EQ(record_->aidrcModelInitStatus, -998);
        // A failed load must leave the handle without a manager or input buffer, while the names
        // and sizes checked above stay filled in. The next round initialises the same record again
        // without a release.
        EXPECT_EQ(h.modelManager, nullptr);
        EXPECT_EQ(h.npuInData1, nullptr);
    }
}

TEST_F(AidrcHandleTest, LoadFailuresGiveTheirStatusAndTheTaskMinus998)
{
    UseTensorNames("Placeholder", "output");
    const std::string dir = "/data/vendor/camera/orvane_test_models/";
    std::filesystem::create_directories(DevicePath(dir));
    // An existing file of zero bytes must fail with the same code as a missing one.
    std::ofstream(DevicePath(dir + "model_empty.bin")).close();
    struct Case {
        const char* model;
        const char* src;
        int create;
    } cases[] = {
        {"model_missing", "Placeholder", -994},
        {"model_empty", "Placeholder", -994},
        {"model_aidrc_base", "other_name", -991},  // the model's tensor is named otherwise
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        std::strcpy(Cfg().models[0].modelName, c.model);
        // Only the third case needs a model that really loads, so it points at the installed
        // directory. The other two look in the temporary one.
        std::strcpy(record_->xmlCfgParams.aidrcNetCfgParams.modelPath,
                    std::strcmp(c.model, "model_aidrc_base") == 0 ? "/odm/etc/camera/cnnmodel/KOVRA_V2/"
                                                                  : dir.c_str());
        // Only the source name of the rgb family changes here. The destination name stays
        // "output", so the -991 case comes from the source tensor alone.
        std::strcpy(record_->xmlCfgParams.aidrcNetCfgParams.modelRGBBaceSrcName, c.src);
        AIDRCInitlize(record_.get(), runInfo_.get());
        EXPECT_EQ(record_->aidrcModelInitStatus, -998);
        EXPECT_EQ(record_->aidrcNNHandle.modelManager, nullptr);
        // The initialisation reports -998 for every load failure. Calling the create function
        // directly on the same handle shows the specific code behind it.
        EXPECT_EQ(SingleInFloatModelCreate(&record_->aidrcNNHandle), c.create);
        // The third case fails after the model file was found, so this checks that the failing
        // path gives back any tensor it had made.
        EXPECT_EQ(QrnnGetCounters().liveTensors, nnmodel_counts_.liveTensors);
    }
    EXPECT_EQ(SingleInFloatModelCreate(nullptr), -994);
    std::filesystem::remove_all(DevicePath(dir));
}

TEST_F(AidrcHandleTest, OneLoadAndNothingLiveAfterTheTearDown)
{
    UseTensorNames("Placeholder", "output");
    // Resets the number of calls so that the count of 1 below belongs to this initialisation
    // alone.
    QrnnResetCallCounts();
    AIDRCInitlize(record_.get(), runInfo_.get());
    ASSERT_EQ(record_->aidrcModelInitStatus, 0);
    EXPECT_STREQ(record_->aidrcNNHandle.modelName, "model_aidrc_rgb_base");  // ISO below the threshold
    EXPECT_NE(record_->aidrcNNHandle.npuInData1, nullptr);
    EXPECT_EQ(QrnnGetCounters().loadCalls, 1);
    EXPECT_EQ(QrnnGetCounters().liveModels, nnmodel_counts_.liveModels + 1);
    // Released here by hand, so TearDown releases the same record a second time, which must change
    // nothing.
    ReleaseAidrcModel(record_.get());
    EXPECT_EQ(record_->aidrcNNHandle.modelManager, nullptr);
    EXPECT_EQ(record_->aidrcNNHandle.npuInData1, nullptr);
    EXPECT_EQ(QrnnGetCounters().liveManagers, nnmodel_counts_.liveManagers);
}

TEST_F(AidrcHandleTest, NullRunInformationFailsWithMinus989)
{
    // Missing run information has its own status, -989, distinct from the -998 of a failed load.
    AIDRCInitlize(record_.get(), nullptr);
    EXPECT_EQ(record_->aidrcModelInitStatus, -989);
}

// ---- maxima and packing ----
struct PackFixture {
    // Inputs for the packing tests: four planes of 512 x 512 samples in the order luma, B, G, R,
    // and a separate skin plane. tag->aidrcConfig points at the cfg member, so a fixture must stay
    // where it was built.
    std::unique_ptr<TAG_DRC_PARAM> tag;
    AidrcConfig cfg{};
    std::vector<uint32_t> planes = std::vector<uint32_t>(4 * kNetPlaneSamples, 0);
    std::vector<float> skin = std::vector<float>(kNetPlaneSamples, 0.0f);
    PackFixture()
    {
        tag = std::make_unique<TAG_DRC_PARAM>();
        std::memset(tag.get(), 0, sizeof(TAG_DRC_PARAM));
        std::memset(&cfg, 0, sizeof(cfg));
        // With 12 dark bits, the tests below expect these two settings to give the maxima 4095 and
        // 511.
        cfg.inputHigh[0] = 8;
        cfg.inputHigh[1] = 1;
        for (int k = 0; k < 4; ++k) {
            cfg.faceArea[k] = cfg.faceAvg[k] = 1.0f;
        }
        tag->aidrcConfig = &cfg;
        tag->bitWidthDark = 12;
        tag->maxValueThDark = 8190;
        tag->dreRatio = 1.0f;
        tag->reCalcPercent = 10;
        tag->algoType = 3;
    }
    // The planes lie one after another in a single buffer, which is the layout the packing and
    // maxima functions receive.
    uint32_t* Plane(int k) { return planes.data() + static_cast<size_t>(k) * kNetPlaneSamples; }
};

// The expected normalisation: v / m limited to 0..1, then stretched to -1..1. N(1000, 8190) is
// about -0.756 and N(1000, 511) is limited to 1. A maximum of 0 gives -1 instead of a division by
// zero.
float N(double v, double m)
{
    return m > 0 ? static_cast<float>(std::min(std::max(v / m, 0.0), 1.0) * 2.0 - 1.0) : -1.0f;
}

TEST(NetInput, PackedTensorsOfTheRgbAndBaseLayouts)
{
    PackFixture f;
    for (int i = 0; i < kNetPlaneSamples; ++i) {
        const int x = i % 512;
        f.Plane(0)[i] = 1000;              // flat luma
        // The steepest ramp ends at 16 * 511 = 8176, just below the maximum of 8190, so no column
        // is clipped and an exchange of two colours would show.
        f.Plane(1)[i] = 16 * x;            // ramps in B, G, R
        f.Plane(2)[i] = 8 * x;
        f.Plane(3)[i] = 4 * x;
        f.skin[i] = x < 256 ? 0.5f : 0.0f;
    }
    NetMaxima m;
    CalcNetMaxima(f.tag.get(), nullptr, f.planes.data(), &m);
    EXPECT_FLOAT_EQ(m.maxValueD, 8190);
    EXPECT_FLOAT_EQ(m.maxValueM, 4095);
    EXPECT_FLOAT_EQ(m.maxValueS, 511);
    EXPECT_FLOAT_EQ(m.maxGray, 8190);  // dreRatio 1: maxValueD
    EXPECT_FLOAT_EQ(m.maxRgb, 8190);
    EXPECT_EQ(f.tag->kovraStatInfo.lumaMaxRatio, 255);
    // Starting from 9.0, which lies outside the -1..1 range of the output, makes a float that was
    // never written stand out.
    std::vector<float> tensor(static_cast<size_t>(kNetPlaneSamples) * 6, 9.0f);
    ASSERT_EQ(PackInputTensor("model_aidrc_rgb_base", f.planes.data(), f.skin.data(), 0.5f, m, tensor.data(), 6), 0);
    // Takes the first and last pixels and column 255 of row 300, the last column with skin, so an
    // error of one column in the skin plane is caught.
    for (int i : {0, 100, 511, 512 * 300 + 255, 512 * 511 + 511}) {
        const int x = i % 512;
        const float* p = &tensor[static_cast<size_t>(i) * 6];
        // The rgb layout holds luma against the smallest and middle maxima, then B, G and R, then
        // skin times the face weight: 0.5 * 0.5 = 0.25.
        EXPECT_FLOAT_EQ(p[0], N(1000, 511));
        EXPECT_FLOAT_EQ(p[1], N(1000, 4095));
        EXPECT_FLOAT_EQ(p[2], N(16 * x, 8190));
        EXPECT_FLOAT_EQ(p[3], N(8 * x, 8190));
        EXPECT_FLOAT_EQ(p[4], N(4 * x, 8190));
        EXPECT_FLOAT_EQ(p[5], x < 256 ? 0.25f : 0.0f);
    }
    // The tensor is reused without clearing. The base layout has only four values per pixel, so
    // the last two floats must be overwritten with 0 and not keep the colours of the previous
    // call.
    ASSERT_EQ(PackInputTensor("model_aidrc_base", f.planes.data(), f.skin.data(), 1.0f, m, tensor.data(), 6), 0);
    for (int i : {0, 300, 512 * 511 + 511}) {
        const float* p = &tensor[static_cast<size_t>(i) * 6];
        EXPECT_FLOAT_EQ(p[0], N(1000, 8190));
        EXPECT_FLOAT_EQ(p[1], N(1000, 4095));
        EXPECT_FLOAT_EQ(p[2], N(1000, 511));
        EXPECT_FLOAT_EQ(p[3], i % 512 < 256 ? 0.5f : 0.0f);
        EXPECT_EQ(p[4], 0.0f);  // the rgb layout's values are gone
        EXPECT_EQ(p[5], 0.0f);
    }
    // The portrait layout packs at the handle's pitch: pixel 1 starts at float 6.
    ASSERT_EQ(PackInputTensor("model_aidrc_portrait", f.planes.data(), f.skin.data(), 0.1f, m, tensor.data(), 6), 0);
    // Float 6 is the luma of pixel 1 and float 9 its skin. Had the face weight of 0.1 been
    // applied, the skin would be 0.05.
    EXPECT_FLOAT_EQ(tensor[6], N(1000, 8190));
    EXPECT_FLOAT_EQ(tensor[9], 0.5f);  // skin without the face weight
    // A pitch of 5 floats cannot hold the six of this layout, and the call refuses it.
    EXPECT_EQ(PackInputTensor("model_aidrc_rgb_base", f.planes.data(), f.skin.data(), 1.0f, m, tensor.data(), 5),
              -995);
}

TEST(NetInput, BlackFrameGivesMinusOneAndNoNaN)
{
    PackFixture f;
    f.tag->maxValueThDark = 0;
    f.tag->bitWidthDark = 0;  // nonsense bit depth: limited, never a shift below 0
    f.tag->dreRatio = 0.0f;
    NetMaxima m;
    CalcNetMaxima(f.tag.get(), nullptr, f.planes.data(), &m);
    EXPECT_EQ(f.tag->kovraStatInfo.lumaMaxRatio, 0);
    // With no faces in the request the face weight is neutral, even when the luma maximum passed
    // in is 0.
    EXPECT_EQ(GetFaceMaskRatio(f.tag.get(), f.Plane(0), f.skin.data(), 0), 1.0f);
    // Forces every divisor to 0 while the planes are 0 as well. An unguarded 0 / 0 would give NaN,
    // which would then go into the network.
    m.maxGray = m.maxRgb = m.maxValueM = m.maxValueS = 0.0f;
    std::vector<float> tensor(static_cast<size_t>(kNetPlaneSamples) * 6);
    for (const char* model : {"model_aidrc_rgb_base", "model_aidrc_base", "model_aidrc_fore"}) {
        ASSERT_EQ(PackInputTensor(model, f.planes.data(), f.skin.data(), 1.0f, m, tensor.data(), 6), 0);
        for (size_t i = 0; i < tensor.size(); ++i) {
            ASSERT_FALSE(std::isnan(tensor[i]));
        }
        EXPECT_EQ(tensor[0], -1.0f);
        EXPECT_EQ(tensor[1], -1.0f);
    }
}

TEST(NetInput, LuxGainAndAlgoType)
{
    struct Case {
        float lux;
        // The gain rises in a straight line from 1.0 at 215 to 1.7 at 260 and is flat outside. At
        // 237.5, halfway, it is 1 + 0.7 * 22.5 / 45 = 1.35.
        float gain;
    } cases[] = {{100, 1.0f}, {215, 1.0f}, {237.5f, 1.35f}, {260, 1.7f}, {300, 1.7f}};
    for (const Case& c : cases) {
        EXPECT_NEAR(PelqGetGain(c.lux), c.gain, 1e-5) << c.lux;
        PackFixture f;
        f.tag->luxIndex = c.lux;
        // The gain applies to the middle and small maxima for algoType 2. The same fixture is then
        // run with 3 and must return to the plain 4095, so nothing may be carried over from the
        // first call.
        f.tag->algoType = 2;
        NetMaxima m;
        CalcNetMaxima(f.tag.get(), nullptr, f.planes.data(), &m);
        EXPECT_NEAR(m.maxValueM, 4095 * c.gain, 0.05) << c.lux;
        EXPECT_NEAR(m.maxValueS, 511 * c.gain, 0.01) << c.lux;
        f.tag->algoType = 3;  // no lux gain
        CalcNetMaxima(f.tag.get(), nullptr, f.planes.data(), &m);
        EXPECT_FLOAT_EQ(m.maxValueM, 4095);
    }
}

TEST(NetInput, ReCalcMaxValueTakesTheBrightTail)
{
    std::vector<uint32_t> plane(kNetPlaneSamples, 100);
    // 100 of the 65536 sampled positions are bright (2000), the rest 100.
    for (int k = 0; k < 100; ++k) {
        // The function samples every second row and column, 256 * 256 = 65536 positions. The
        // bright samples therefore sit on even rows in column 0; on odd rows they would not be
        // seen.
        plane[static_cast<size_t>(2 * k) * 512] = 2000;
    }
    // ratio 10: the top 65 samples, all in the bright bin: (2000 * 255 / 4000 = 127) -> level of bin 127.
    EXPECT_EQ(ReCalcMaxValue(plane.data(), 4000, 10), ((127u * 65 + 32) / 65 * 4000 + 128) / 255);
    // A maximum of 0 returns early, since the level is scaled by it. A ratio of 0 selects no
    // samples, so there is nothing to average and the result is 0 too.
    EXPECT_EQ(ReCalcMaxValue(plane.data(), 0, 10), 0u);      // maxValue 0
    EXPECT_EQ(ReCalcMaxValue(plane.data(), 4000, 0), 0u);    // target 0
    EXPECT_EQ(ReCalcMaxValue(plane.data(), 50, 10000), 50u); // never above maxValue
}

TEST(NetInput, ResizeToTheNetGridKeepsFlatAndRampPlanes)
{
    const int w = 250, h = 187, stride = 256;
    // The buffer starts at the largest value everywhere, and only the first 250 of each 256
    // columns are overwritten. One padding sample in an interpolation would move the result away
    // from 3000.
    std::vector<uint32_t> src(static_cast<size_t>(stride) * h, 0xFFFFFFFFu);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            src[static_cast<size_t>(y) * stride + x] = 3000;
        }
    }
    std::vector<uint32_t> dst(kNetPlaneSamples);
    ResizeToNetPlane(src.data(), w, h, stride, dst.data());
    for (uint32_t v : dst) {
        ASSERT_EQ(v, 3000u);  // the padding is never read
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            src[static_cast<size_t>(y) * stride + x] = 64u * x;
        }
    }
    ResizeToNetPlane(src.data(), w, h, stride, dst.data());
    for (int j : {0, 1, 100, 511}) {
        // The source column is w * j / 512 without a half-pixel offset. Column 100 maps to 48.83
        // and a value of 3125, while column 511 maps to 249.51 and is limited to 249.
        const double sx = w * j / 512.0;
        // The last columns take the last sample (the source column is limited to width - 1).
        EXPECT_NEAR(dst[static_cast<size_t>(300) * 512 + j], 64.0 * std::min(sx, w - 1.0), 1.0) << j;
    }
}

TEST(NetInput, DreRatioChoosesTheGrayMaximum)
{
    PackFixture f;
    for (int i = 0; i < kNetPlaneSamples; ++i) {
        f.Plane(0)[i] = 6000;  // bright: the calculated level is above maxValueM (4095)
    }
    // By the bin arithmetic of the previous bright-tail test, 6000 falls into bin 186 of 255,
    // which gives a level of 5974. It has to lie between 4095 and 8190, or the cases below could
    // not be told apart.
    const float calc = static_cast<float>(ReCalcMaxValue(f.Plane(0), 8190, 10));
    ASSERT_GT(calc, 4095.0f);
    // With that level, a ratio of 0.5 gives 8190 + (5974 - 8190) * 0.5 = 7082, and -0.5 gives 4095
    // + (5974 - 4095) * 0.5 = 5034.5. The sign picks the starting point and the size picks the
    // distance.
    struct Case {
        float dreRatio;
        float want;
    } cases[] = {
        {1.0f, 8190.0f},                           // maxValueD
        {0.0f, calc},                              // max(maxValueM, calc)
        {0.5f, 8190.0f + (calc - 8190.0f) * 0.5f},  // from maxValueD halfway
        {-0.5f, 4095.0f + (calc - 4095.0f) * 0.5f}, // a negative ratio starts from maxValueM
    };
    for (const Case& c : cases) {
        f.tag->dreRatio = c.dreRatio;
        NetMaxima m;
        CalcNetMaxima(f.tag.get(), nullptr, f.planes.data(), &m);
        EXPECT_FLOAT_EQ(m.maxGray, c.want) << c.dreRatio;
    }
}

class NetMixTest : public PoolGpuTest {};

TEST_F(NetMixTest, GainedPlanesMixByTheMask)
{
    PackFixture f;
    f.tag->dgainFusionProcessParams.inDrc = 1;
    // A gain of 2 turns the base sample 500 into 1000, well apart from the gained sample 300, so
    // each result shows which source it came from.
    f.tag->dgain = 2;
    const int w = 100, h = 75, stride = 128;
    const size_t n = static_cast<size_t>(stride) * h;
    std::vector<uint16_t> base(n, 500), gained(n, 300);
    std::vector<uint8_t> mask(n);
    DrcMem mem;
    // The planes are borrowed from the vectors above, so this structure must not be passed to the
    // release function. Pointers the mix does not need stay null.
    std::memset(&mem, 0, sizeof(mem));
    mem.imgGrayDarkD16 = base.data();
    mem.imgYDGainD16 = gained.data();
    for (int k = 0; k < 3; ++k) {
        mem.imgRGBDarkD16[k] = base.data();
        mem.imgRGBDGainD16[k] = gained.data();
    }
    mem.maskD16 = mask.data();
    std::vector<uint32_t> temp(n);
    struct Case {
        // Between 80 and 140 the two sources are blended. A mask of 110 gives weight 127 and (127
        // * 300 + 1000 * 128) / 255 = 651, in integer arithmetic throughout.
        uint8_t mask;
        uint32_t want;
    } cases[] = {
        {50, 300},   // at most 80: the gained sample
        {80, 300},
        {140, 1000}, // 140 and above: g x base
        {255, 1000},
        {110, (127 * 300 + 2 * 500 * 128) / 255},  // weight (140 - 110) x 255 / 60 = 127
    };
    for (const Case& c : cases) {
        std::fill(mask.begin(), mask.end(), c.mask);
        ASSERT_EQ(PrepareNetInputData(f.tag.get(), &mem, f.planes.data(), f.skin.data(), temp.data(), w, h, stride),
                  0);
        for (int k = 0; k < 4; ++k) {
            // The planes are flat, so one sample stands for the whole. The luma and the three
            // colours must follow the same rule.
            EXPECT_EQ(f.Plane(k)[12345], c.want) << int(c.mask) << " plane " << k;
        }
    }
    // The mask still holds 110, which would give 651 with the mix on, so a result of 500 proves
    // that the mask and the gain are both ignored.
    f.tag->dgainFusionProcessParams.inDrc = 0;  // no mix: the base plane as it is
    ASSERT_EQ(PrepareNetInputData(f.tag.get(), &mem, f.planes.data(), f.skin.data(), temp.data(), w, h, stride), 0);
    EXPECT_EQ(f.Plane(0)[12345], 500u);
}

// ---- faces and skin: edges ----
class SkinEdgeTest : public PoolGpuTest {
protected:
    // Sets the image size to 400 x 300 and turns on the mouth and eye fill. The base SetUp must
    // run first.
    void SetUp() override
    {
        PoolGpuTest::SetUp();
        f_.tag->rgbWidth = 400;
        f_.tag->rgbHeight = 300;
        f_.tag->width = 400;
        f_.tag->height = 300;
        f_.cfg.fillSkinMask.mouthMode = 1;
        f_.cfg.fillSkinMask.eyeMode = 2;
        f_.cfg.fillSkinMask.dilationDiv = 50;
        labels_.assign(64 * 64, 0);
        for (int i = 0; i < 64 * 64; ++i) {
            // Builds a 64 x 64 label picture in horizontal bands: rows 17 to 23 hold label 4, rows
            // 41 to 63 hold label 11 and the rest hold 1.
            labels_[i] = (i / 64) > 40 ? 11 : ((i / 64) > 16 && (i / 64) < 24 ? 4 : 1);
        }
    }
    // The label picture is borrowed from the fixture, not copied, so a face is valid only while
    // the fixture lives. The rectangle is taken as given, including coordinates outside the image.
    FaceSegInfoT Face(int l, int t, int r, int b)
    {
        FaceSegInfoT face;
        std::memset(&face, 0, sizeof(face));
        face.left = l, face.top = t, face.right = r, face.bottom = b;
        face.labelWidth = 64;
        face.labelHeight = 64;
        face.mask = labels_.data();
        return face;
    }
    PackFixture f_;
    std::vector<unsigned char> labels_;
};

TEST_F(SkinEdgeTest, FacesAtTheEdgesAndLargerThanTheMaskStayInside)
{
    struct Case {
        int l, t, r, b;
        int skinW, skinH;
        bool eyesInside;
    } cases[] = {
        {340, 240, 400, 300, 100, 75, true},   // touches the right and bottom edges
        {-50, -40, 450, 350, 100, 75, false},  // larger than the image: the eye rows fall outside
        {0, 0, 400, 300, 60, 40, true},        // larger than the skin mask
    };
    for (const Case& c : cases) {
        // Every sample starts at 100, so a 255 afterwards can only come from the fill. The vector
        // has exactly skinW * skinH bytes, which lets a memory checker catch a write outside it.
        std::vector<unsigned char> skin(static_cast<size_t>(c.skinW) * c.skinH, 100);
        const FaceSegInfoT face = Face(c.l, c.t, c.r, c.b);
        EXPECT_EQ(FillOneFace(f_.tag.get(), &face, skin.data(), c.skinW, c.skinH), 0);
        int filled = 0;
        for (unsigned char v : skin) {
            filled += v == 255 ? 1 : 0;  // the eye fill
        }
        EXPECT_EQ(filled > 0, c.eyesInside) << c.l;
    }
    // The face weight with a face reaching past the grid's last row and column.
    FaceInfoT faces[1];
    std::memset(faces, 0, sizeof(faces));
    // The right and bottom edges equal the image size, one past the last sample, so scaling them
    // to the grid reaches its limit and must be clipped there.
    faces[0].faceRect = {300, 200, 400, 300};
    f_.tag->faceNum = 1;
    f_.tag->faceInfo = faces;
    std::fill(f_.skin.begin(), f_.skin.end(), 1.0f);
    const float k = GetFaceMaskRatio(f_.tag.get(), f_.Plane(0), f_.skin.data(), 4095);
    EXPECT_TRUE(std::isfinite(k));
    // A rectangle far outside on all four sides must be cut to the grid before any sample is read.
    // Only a finite weight is asked for, not a particular value.
    faces[0].faceRect = {-4000, -3000, 4000, 3000};
    EXPECT_TRUE(std::isfinite(GetFaceMaskRatio(f_.tag.get(), f_.Plane(0), f_.skin.data(), 4095)));
}

TEST_F(SkinEdgeTest, SkinMaskWithAPitchBeyondItsWidth)
{
    const int sw = 100, sh = 75, pitch = 128;
    // 0xEE is 238, and 238 / 255 is about 0.93. Had the resize read padding, the skin value would
    // fall below the 1.0 expected further down.
    std::vector<unsigned char> mask(static_cast<size_t>(pitch) * sh, 0xEE);  // padding
    for (int y = 0; y < sh; ++y) {
        for (int x = 0; x < sw; ++x) {
            mask[static_cast<size_t>(y) * pitch + x] = 255;
        }
    }
    HumanParInfoT info;
    std::memset(&info, 0, sizeof(info));
    info.dstSkinMaskImg.data = mask.data();
    info.dstSkinMaskImg.width = sw;
    info.dstSkinMaskImg.height = sh;
    // The pitch is given apart from the width. Code that stepped by the width of 100 would drift
    // into the padding from the second row on.
    info.dstSkinMaskImg.stride = pitch;
    FaceSegInfoT face = Face(340, 240, 400, 300);
    info.faceSegList = &face;
    info.faceSegCount = 1;
    f_.tag->humanParInfo = &info;
    f_.tag->segReadyFlag = 1;
    DrcMem mem;
    std::memset(&mem, 0, sizeof(mem));
    std::vector<uint16_t> quarter(static_cast<size_t>(128) * 75, 500);
    mem.imgGrayDarkD16 = quarter.data();
    for (auto& p : mem.imgRGBDarkD16) {
        p = quarter.data();
    }
    std::vector<uint32_t> temp(quarter.size());
    ASSERT_EQ(PrepareNetInputData(f_.tag.get(), &mem, f_.planes.data(), f_.skin.data(), temp.data(), 100, 75, 128),
              0);
    EXPECT_EQ(f_.Plane(0)[1000], 500u);
    EXPECT_FLOAT_EQ(f_.skin[0], 1.0f);  // the padding (0xEE) never reaches the skin plane
    EXPECT_FLOAT_EQ(f_.skin[kNetPlaneSamples / 2], 1.0f);
    // The mask is already 255 everywhere, so an eye fill of 255 leaves no trace in it. The
    // statistic is what shows that the fill took place.
    EXPECT_EQ(f_.tag->kovraStatInfo.fillSkinMask[0], 1);
    // Without a valid mask the skin plane stays 0.
    f_.tag->segReadyFlag = 0;
    // Removes the ones left by the call before, so a 0 afterwards shows that this call put no skin
    // into the plane.
    std::fill(f_.skin.begin(), f_.skin.end(), 0.0f);
    ASSERT_EQ(PrepareNetInputData(f_.tag.get(), &mem, f_.planes.data(), f_.skin.data(), temp.data(), 100, 75, 128),
              0);
    EXPECT_EQ(f_.skin[kNetPlaneSamples / 2], 0.0f);
}

// ---- the stage on the road ----
class AidrcRoadTest : public drctest::DrcStageTest {
protected:
    // The base class tears the request down first, and only then are the counters read. They are
    // compared with 0 rather than a starting value, so a handle left over from anywhere in the
    // process fails here.
    void TearDown() override
    {
        QrnnSetFaults(nullptr);
        DrcStageTest::TearDown();
        const QrnnCounters c = QrnnGetCounters();
        EXPECT_EQ(c.liveManagers, 0);
        EXPECT_EQ(c.liveTensors, 0);
    }
    // Runs the whole DRC step on the request that MakeFused prepared, so MakeFused has to be
    // called first.
    int Drc() { return KovraDrc(runInfo_.get(), record_.get(), record_->dreInput.rgbData, nullptr); }
};

constexpr drctest::FusedGeometry kRoad = {64, 48, 64, 64, 48};

// A gentle slope with the colours 50 apart: colour 1 at x 10, y 4 is 400 + 50 + 30 + 4 = 484.
// Despite the name the picture is not constant.
int Flat(int c, int x, int y)
{
    return 400 + 50 * c + 3 * x + y;
}

TEST_P(AidrcRoadTest, OneLoadAndOneRunPerRequest)
{
    // Reset before the request is built, so a load during the preparation and one during the run
    // are both counted. Together they may be only one.
    QrnnResetCallCounts();
    MakeFused(kRoad, Flat);
    EXPECT_EQ(Drc(), 0);
    EXPECT_EQ(QrnnGetCounters().loadCalls, 1);
    EXPECT_EQ(QrnnGetCounters().runCalls, 1);
}

TEST_P(AidrcRoadTest, InjectedRunFailureFailsTheRequest)
{
    MakeFused(kRoad, Flat);
    QrnnFaults faults;
    // Zero successful runs are allowed before the failure, so the first run of the network fails
    // while the load still works.
    faults.failRunAfter = 0;
    QrnnSetFaults(&faults);
    EXPECT_NE(Drc(), 0);
    EXPECT_TRUE(pipelinetest::Logged("RunAidrcModelOnChipSDK failed"));
    // The adapter failure has to travel up with its code: the stage logs -991 and the request
    // returns an error instead of going on without the network.
    EXPECT_TRUE(pipelinetest::Logged("RunAiDrc return -991"));
}

TEST_P(AidrcRoadTest, LoadedModelOtherThanTheChosenOneIsRefused)
{
    MakeFused(kRoad, Flat);
    // Changes only the name in the handle, after the request was prepared. The model it holds
    // stays the same, so the refusal must come from comparing names before the run.
    std::strcpy(record_->aidrcNNHandle.modelName, "model_aidrc_vivid");
    EXPECT_NE(Drc(), 0);
    EXPECT_TRUE(pipelinetest::Logged("is not the chosen model"));
}

INSTANTIATE_TEST_SUITE_P(Memory, AidrcRoadTest,
                         ::testing::Values(testhost::Coherence::kCoherent, testhost::Coherence::kNonCoherent),
                         backendtest::CoherenceName);

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Supplied by the address sanitizer runtime, which is why this test exists only in builds with
// that sanitizer.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
namespace {
TEST_F(AidrcHandleTest, RepeatedLoadsKeepNoHeap)
{
    UseTensorNames("Placeholder", "output");
    // Loaded on a worker, torn down here, as on the road.
    auto cycle = [&] {
        // The captures are by reference, which is sound because the thread is joined before the
        // lambda returns. The join also makes the status written by the worker visible here.
        std::thread worker([&] { AIDRCInitlize(record_.get(), runInfo_.get()); });
        worker.join();
        ASSERT_EQ(record_->aidrcModelInitStatus, 0);
        ReleaseAidrcModel(record_.get());
    };
    // Three rounds before the measurement let one-time allocations, such as caches and thread
    // data, settle, so they do not count as growth.
    for (int i = 0; i < 3; ++i) {
        cycle();
    }
    OrvaneLogCaptureStop();  // the capture grows with every line
    const size_t before = __sanitizer_get_current_allocated_bytes();
    for (int i = 0; i < 20; ++i) {
        cycle();
    }
    const size_t after = __sanitizer_get_current_allocated_bytes();
    // The capture is started again because other tests search the log. This happens after the
    // second reading, so its buffer is not counted.
    OrvaneLogCaptureStart(kTestLogCaptureBytes);
    // The allowance covers all 20 rounds together, about 200 bytes each, so a model or tensor
    // buffer kept in every round would exceed it.
    EXPECT_LE(after, before + 4096);
}
}  // namespace
#endif
