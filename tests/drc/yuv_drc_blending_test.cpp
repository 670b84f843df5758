// The final YUV blend: exact ends of the weight, luma-only and luma-and-chroma modes, the copy
// paths, every pitch and chroma row apart (sentinels in the padding), the host's view in both
// memory models, and the failures. Also the pyramid blend's preparation (InitDrcBlending).
#include <gtest/gtest.h>

#include "drc/drc_blending.h"
#include "drc_test_util.h"
#include "fusion/binomial_filter_u16.h"
#include "gpu/mat.h"

namespace {

using drctest::DrcStageTest;

// 38 x 75 result at pitch 44 (chroma from row 75); rendering and output at pitch 48, chroma from
// row 80. 75 rows: the blend's bands of 32 rows meet twice and the last one is odd.
constexpr drctest::FusedGeometry kGeometry = {38, 75, 44, 48, 80};

class BlendTest : public DrcStageTest {
protected:
    void SetUp() override
    {
        DrcStageTest::SetUp();
        MakeFused(kGeometry, [](int, int, int) { return 0; });
        record_->dreInput.sliceHeight = kGeometry.height;
        const size_t samples = static_cast<size_t>(kGeometry.height) * kGeometry.stride * 3 / 2;
        yuv_ = drctest::PoolArray<uint16_t>(samples);
        backendtest::Lcg lcg(11u);
        for (size_t i = 0; i < samples; ++i) {
            yuv_[i] = static_cast<uint16_t>(static_cast<int>(i % kGeometry.stride) < kGeometry.width ? lcg.Below(1024)
                                                                                                    : 0xFFFF);
        }
        record_->yuv10Result = yuv_;  // released with the record
        original_.assign(yuv_, yuv_ + samples);
    }
    void SetRows(std::vector<DrcBlendLevelParams> rows, std::vector<int> levels)
    {
        DrcSdParams& b = record_->xmlCfgParams.drcCfgParams.sd[0];
        b.drcBlendCount = static_cast<int>(rows.size());
        for (size_t r = 0; r < rows.size(); ++r) {
            b.drcBlend[r] = rows[r];
            b.drcBlendLv[r] = levels[r];
        }
    }
    // The blend on the CPU from the row, as the weight curve, the smoothing and the mix define it.
    std::vector<uint16_t> Twin(const DrcBlendRow& row, int lightLev) const
    {
        const int w = kGeometry.width, h = kGeometry.height, s = kGeometry.stride;
        std::vector<uint16_t> out = original_;
        std::vector<uint16_t> W(static_cast<size_t>(w) * h), tmp(static_cast<size_t>(w) * h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                W[y * w + x] = static_cast<uint16_t>(DrcBlendWeight(row, lightLev, Seg(x, y)));
            }
        }
        BinomialFilter5x5U16(W.data(), W.data(), tmp.data(), w, h, w, w);
        auto mix = [](uint16_t d, uint16_t i, int wt) { return static_cast<uint16_t>((d * (1023 - wt) + i * wt) / 1023); };
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                out[y * s + x] = mix(out[y * s + x], Seg(x, y), W[y * w + x]);
            }
        }
        if (row.blendMode == 2) {
            for (int v = 0; v < h / 2; ++v) {
                for (int x = 0; x < w / 2 * 2; ++x) {
                    const int u = x / 2;
                    const int cw = std::min((W[2 * v * w + 2 * u] + W[2 * v * w + 2 * u + 1] + W[(2 * v + 1) * w + 2 * u] +
                                             W[(2 * v + 1) * w + 2 * u + 1]) / 4, 1023);
                    out[(h + v) * s + x] = mix(out[(h + v) * s + x], Seg(x, kGeometry.outSliceHeight + v), cw);
                }
            }
        }
        return out;
    }
    std::vector<uint16_t> SegCompact() const
    {
        // The rendering at the result's layout (pitch 44, chroma from row 12).
        std::vector<uint16_t> out = original_;
        for (int y = 0; y < kGeometry.height; ++y) {
            for (int x = 0; x < kGeometry.width; ++x) {
                out[y * kGeometry.stride + x] = Seg(x, y);
            }
        }
        for (int v = 0; v < kGeometry.height / 2; ++v) {
            for (int x = 0; x < kGeometry.width; ++x) {
                out[(kGeometry.height + v) * kGeometry.stride + x] = Seg(x, kGeometry.outSliceHeight + v);
            }
        }
        return out;
    }
    int Blend() { return YuvDrcBlending(runInfo_.get(), record_.get(), yuv_); }
    std::vector<unsigned char> ExpectedFrom(const std::vector<uint16_t>& yuv) const
    {
        return Expected8(yuv.data(), kGeometry.stride, kGeometry.height);
    }

    uint16_t* yuv_ = nullptr;
    std::vector<uint16_t> original_;
};

TEST_P(BlendTest, WeightEndsGiveEitherImageExactly)
{
    SetRows({{2, {0, 512, 896, 0, 0, 0}}}, {0});  // weight 0 everywhere: the DRC result
    ASSERT_EQ(Blend(), 0);
    EXPECT_EQ(HostOutput(), ExpectedFrom(original_));
    std::copy(original_.begin(), original_.end(), yuv_);
    SetRows({{2, {0, 512, 896, 1023, 1023, 1023}}}, {0});  // 1023: the rendering
    ASSERT_EQ(Blend(), 0);
    EXPECT_EQ(HostOutput(), ExpectedFrom(SegCompact()));
}

TEST_P(BlendTest, ModesAndDarkScenesFollowTheTwin)
{
    struct Case {
        DrcBlendLevelParams row;
        int iso, expo;
    };
    const Case cases[] = {
        {{2, {100, 400, 800, 900, 500, 200}}, 100, 50},  // luma and chroma
        {{1, {100, 400, 800, 900, 500, 200}}, 100, 50},  // luma only: chroma stays the result's
        {{2, {100, 400, 800, 900, 500, 200}}, 3, 100},   // light level 3: mid knot 400, high 150
        {{2, {0, 512, 512, 40, 600, 1000}}, 100, 50},    // mid knot at lumaHigh
    };
    for (const Case& c : cases) {
        std::copy(original_.begin(), original_.end(), yuv_);
        SetRows({c.row}, {0});
        record_->rawInfo.isoSpeed = c.iso;
        record_->rawInfo.expoTime = c.expo;
        ASSERT_EQ(Blend(), 0);
        DrcBlendRow row = {};
        ASSERT_TRUE(SelectDrcBlendRow(record_->xmlCfgParams.drcCfgParams.sd[0], 0, &row));
        const std::vector<uint16_t> twin = Twin(row, c.iso * 100 / c.expo);
        EXPECT_EQ(std::vector<uint16_t>(yuv_, yuv_ + twin.size()), twin) << c.row.blendMode << " " << c.iso;
        EXPECT_EQ(HostOutput(), ExpectedFrom(twin));  // padding of the output keeps 0x5A
    }
}

TEST_P(BlendTest, CopyPaths)
{
    for (int path = 0; path < 3; ++path) {
        std::copy(original_.begin(), original_.end(), yuv_);
        SetRows({{path == 1 ? 0 : 2, {0, 512, 896, 0, 0, 0}}}, {0});
        record_->xmlCfgParams.drcCfgParams.sd[0].drcBlendCount = path == 0 ? 0 : 1;  // no rows
        record_->kovraStatInfo.eShortFusionSkipped = path == 2 ? 1 : 0;
        ASSERT_EQ(Blend(), 0);
        EXPECT_EQ(HostOutput(), ExpectedFrom(SegCompact())) << path;
    }
}

TEST_P(BlendTest, Failures)
{
    SetRows({{2, {0, 512, 896, 0, 256, 0}}}, {0});
    const size_t live = GetLiveBlockCount();
    testhost::MemoryFaults faults;
    faults.failMallocAfter = 0;  // the weight rows
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(Blend(), -1000);
    EXPECT_EQ(GetLiveBlockCount(), live);
    testhost::SetMemoryFaults(testhost::MemoryFaults());
    faults = testhost::MemoryFaults();
    faults.failFlushAfter = 0;
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(Blend(), -996);
    testhost::SetMemoryFaults(testhost::MemoryFaults());

    const std::vector<unsigned char> before = HostOutput();
    EXPECT_EQ(YuvDrcBlending(runInfo_.get(), record_.get(), nullptr), 0);  // the back end's output stands
    runInfo_->outWidth = 76;
    EXPECT_EQ(Blend(), -999);
    runInfo_->outWidth = kGeometry.width;
    record_->dreInput.height = 3;
    runInfo_->yuvHeight = runInfo_->outHeight = 3;
    EXPECT_EQ(Blend(), -995);
    EXPECT_EQ(HostOutput(), before);
}

INSTANTIATE_TEST_SUITE_P(Memory, BlendTest,
                         ::testing::Values(testhost::Coherence::kCoherent, testhost::Coherence::kNonCoherent),
                         backendtest::CoherenceName);

class InitBlendingTest : public DrcStageTest {};

TEST_P(InitBlendingTest, FourteenBitCopyAndThumbnail)
{
    // 1002 wide: not a multiple of 8, every column is converted.
    MakeFused({1002, 8, 1024, 1040, 12}, [](int, int, int) { return 0; });
    DrcBlendingInfo info = {};
    ASSERT_EQ(InitDrcBlending(record_.get(), runInfo_.get(), &info), 0);
    EXPECT_EQ(info.width, 1002);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 1002; ++x) {
            ASSERT_EQ(info.ispYuv[y * 1024 + x], std::min(Seg(x, y) << 4, 16383)) << x << "," << y;
        }
    }
    for (int v = 0; v < 4; ++v) {
        for (int x = 0; x < 1002; ++x) {
            ASSERT_EQ(info.ispYuv[(8 + v) * 1024 + x], std::min(Seg(x, 12 + v) << 4, 16383)) << x << "," << v;
        }
    }
    EXPECT_NE(info.ispWeightY, nullptr);
    // The stand-alone conversion gives the same copy.
    std::vector<uint16_t> copy(12 * 1024, 0);
    DoImgShiftLOperation(copy.data(), record_->imageSegYuv, 0, 0, 1040, 12, 1002, 8, 1024);
    for (int row = 0; row < 12; ++row) {
        for (int x = 0; x < 1002; ++x) {
            ASSERT_EQ(copy[row * 1024 + x], info.ispYuv[row * 1024 + x]) << x << "," << row;
        }
    }
    DoImgShiftLOperation(nullptr, record_->imageSegYuv, 0, 0, 1040, 12, 1002, 8, 1024);
    EXPECT_TRUE(pipelinetest::Logged("input param error"));
    EXPECT_EQ(UInitDrcBlending(record_.get(), runInfo_.get(), &info), 0);
    EXPECT_EQ(info.ispYuv, nullptr);
}

TEST_P(InitBlendingTest, ScaledRendering)
{
    // The rendering at twice the size, its chroma from row 40 (not right after the 32 luma rows).
    MakeFused({32, 16, 64, 64, 40}, [](int, int, int) { return 0; });
    runInfo_->outWidth = 64;
    runInfo_->outHeight = 32;
    FreeWithTag(record_->imageSegYuv, "DrcTest");  // room for 16 chroma rows of the large rendering
    record_->imageSegYuv = drctest::PoolArray<uint16_t>(64 * 56);
    for (int i = 0; i < 64 * 56; ++i) {
        record_->imageSegYuv[i] = static_cast<uint16_t>(i % 1021);
    }
    DrcBlendingInfo info = {};
    ASSERT_EQ(InitDrcBlending(record_.get(), runInfo_.get(), &info), 0);
    EXPECT_EQ(info.width, 32);
    EXPECT_EQ(info.height, 16);
    const int mean = (Seg(2, 2) + Seg(3, 2) + Seg(2, 3) + Seg(3, 3) + 2) / 4;
    EXPECT_EQ(info.ispYuv[1 * 64 + 1], std::min(mean << 4, 16383));
    // Chroma row 1 of the half image, U of its second pair: the U samples of rendering pairs 2 and
    // 3 on chroma rows 2 and 3.
    const int u = (Seg(4, 42) + Seg(6, 42) + Seg(4, 43) + Seg(6, 43) + 2) / 4;
    EXPECT_EQ(info.ispYuv[(16 + 1) * 64 + 2], std::min(u << 4, 16383));
    UInitDrcBlending(record_.get(), runInfo_.get(), &info);
    runInfo_->outWidth = 48;  // another scale
    runInfo_->outHeight = 24;
    EXPECT_EQ(InitDrcBlending(record_.get(), runInfo_.get(), &info), -999);
    EXPECT_EQ(info.ispYuv, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Memory, InitBlendingTest, ::testing::Values(testhost::Coherence::kCoherent),
                         backendtest::CoherenceName);

}  // namespace

namespace {

class CachePtrTest : public backendtest::PoolTest {};

// The GPU stages' read-back: every pointer's block invalidated in turn, stopping at the first
// null pointer or failed call.
TEST_P(CachePtrTest, InvalidatesEachPointerAndStopsAtTheFirstFailure)
{
    uint16_t* a = AllocOf<uint16_t>(64);
    uint16_t* b = AllocOf<uint16_t>(64);
    auto* da = static_cast<uint16_t*>(testhost::DeviceView(testhost::IbufAt(a)));
    auto* db = static_cast<uint16_t*>(testhost::DeviceView(testhost::IbufAt(b)));
    da[3] = 111;  // what a kernel wrote
    db[5] = 222;
    ASSERT_TRUE(InvalidateCachePtr(a + 3, b));
    EXPECT_EQ(a[3], 111);
    EXPECT_EQ(b[5], 222);
    EXPECT_FALSE(InvalidateCachePtr(a, nullptr, b));
    EXPECT_TRUE(pipelinetest::Logged("invalidate input ptr:"));
    testhost::MemoryFaults faults;
    faults.failInvalidateAfter = 1;
    testhost::SetMemoryFaults(faults);
    const int before = testhost::Counters().invalidateCalls;
    EXPECT_FALSE(InvalidateCachePtr(a, b, a));
    EXPECT_EQ(testhost::Counters().invalidateCalls - before, 2);  // the third is not tried
    EXPECT_TRUE(pipelinetest::Logged("failed!"));
}

INSTANTIATE_TEST_SUITE_P(Memory, CachePtrTest, ::testing::Values(testhost::Coherence::kNonCoherent),
                         backendtest::CoherenceName);

}  // namespace
