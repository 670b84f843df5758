// The CPU network input against the GPU stage on the same planes (padding sentinels included),
// the Q8 digital gain, the low-gain planes of the digital-gain fusion and the failure exits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/mem_pool.h"
#include "drc/aidrc_driver.h"
#include "drc/aidrc_input.h"
#include "drc/aidrc_input_cpu.h"
#include "drc/drc_frame_param.h"
#include "pipeline/backend_test_util.h"
#include "support/test_support.h"

namespace {

// Marks samples that must stay unwritten or unread. 0xBEEF is 48879, far above the roughly 9500
// that Make's samples reach, so it cannot be mistaken for a result.
constexpr uint16_t kSentinel = 0xBEEF;
// The byte planes hold a maximum shifted right by 8. Make's low-gain samples stay below 3300,
// which gives 12 at most, so 0x5A (90) stands out.
constexpr uint8_t kByteSentinel = 0x5A;

// The stride counts samples, not bytes, and fusion selects the branch that computes vWeight.
struct Shape {
    const char* name;
    int width, height, stride;
    bool fusion;
};

// Every output plane of the stage, padding included.
struct Outputs {
    std::vector<uint16_t> gray, yd4, yd16;  // imgGray + imgGrayDarkD16, imgYD4 block, imgYd16 block
    // Both stay empty when the record has no low-gain planes.
    std::vector<uint16_t> low, lowD16;      // imgYLowDGainD4, imgYDGainD16 block
    std::vector<uint8_t> gainMap, maskD16;
    int vWeight = 0;
    int32_t statVWeight = 0;
};

// Make builds a frame and fills the outputs with sentinels, RunCpu or RunGpu runs one stage on it,
// and Capture copies the results out. The copy is needed because the next Make releases the
// planes. The records point at one another and at members of the fixture, so they must stay in
// place between Make and the run.
class CpuInputTest : public backendtest::PoolTest {
protected:
    void TearDown() override
    {
        // InitDrcMem's blocks go back before the base class tears down. The flag skips this when
        // no Make succeeded.
        if (made_) {
            UninitDrcMem(&mem_, &hdr_);
        }
        PoolTest::TearDown();
    }

    // The planes, the records and InitDrcMem's blocks with sentinels in every output sample.
    void Make(const Shape& s, int inDrc = 0, int lowBits = 12)
    {
        // Tests call Make in loops. The old blocks are released while mem_ and hdr_ still describe
        // them, before both are zeroed below.
        if (made_) {
            UninitDrcMem(&mem_, &hdr_);
        }
        s_ = s;
        tag_ = std::make_unique<TAG_DRC_PARAM>();
        std::memset(tag_.get(), 0, sizeof(TAG_DRC_PARAM));
        std::memset(&cfg_, 0, sizeof(cfg_));
        cfg_.isInputGrayImgYVFusion = s.fusion ? 1 : 0;
        tag_->aidrcConfig = &cfg_;
        tag_->rgbWidth = s.width;
        tag_->rgbHeight = s.height;
        tag_->maxValueThDark = kMax;
        tag_->bitWidthDark = 12;
        std::memset(&hdr_, 0, sizeof(hdr_));
        std::memset(&mem_, 0, sizeof(mem_));
        std::memset(&dgain_, 0, sizeof(dgain_));
        dgain_.bitWidth = lowBits;
        // The upper limit for low-gain samples after the digital gain; the main planes use kMax.
        dgain_.word1 = 3000;
        dgain_.inDrc = inDrc;
        hdr_.dgainFusionProcessParams = &dgain_;
        // The two weights differ, 0 and 128, so a fusion shape can end with a vWeight above 0,
        // which EqualsTheGpuStage expects.
        hdr_.gtm.v[kGtmSAvgLow] = 20;
        hdr_.gtm.v[kGtmSAvgHigh] = 80;
        hdr_.gtm.v[kGtmVWeightAtLow] = 0;
        hdr_.gtm.v[kGtmVWeightAtHigh] = 128;
        // In Q8, 256 means a gain of one, so the three planes are raised, kept and lowered.
        hdr_.awbGain[0] = 300;
        hdr_.awbGain[1] = 256;
        hdr_.awbGain[2] = 200;
        std::memset(stat_, 0, sizeof(stat_));
        hdr_.aidrcStatInfo = stat_;
        plane_ = static_cast<size_t>(s.stride) * s.height;
        rgb_ = AllocOf<uint16_t>(3 * plane_);
        dgainRgb_ = AllocOf<uint16_t>(3 * plane_);
        // The seed depends on the shape alone. Two Make calls with the same shape therefore give
        // identical input, which the comparison of the CPU with the GPU needs.
        backendtest::Lcg lcg(s.width * 7 + s.height);
        for (size_t i = 0; i < 3 * plane_; ++i) {
            // The index is split back into column, row and colour plane; the columns from width up
            // to stride are padding.
            const int x = static_cast<int>(i % s.stride);
            const int y = static_cast<int>(i / s.stride % s.height);
            const int k = static_cast<int>(i / plane_);
            // Colour bands with noise, some samples above the maximum.
            const int v = (x * (k + 2) * 5 + y * 3) % 9000 + lcg.Below(500);
            // Padding gets the sentinel, so a stage that reads past the width produces visibly
            // wrong sums.
            rgb_[i] = x < s.width ? static_cast<uint16_t>(v) : kSentinel;
            dgainRgb_[i] = x < s.width ? static_cast<uint16_t>(rgb_[i] / 3 + lcg.Below(64)) : kSentinel;
        }
        // A failed ASSERT returns before made_ is set, so no later step releases blocks that were
        // not set up.
        ASSERT_EQ(InitDrcMem(&mem_, &hdr_, 0, nullptr, nullptr, rgb_, dgainRgb_, tag_.get()), 0);
        made_ = true;
        g_ = DrcGeometryOf(s.width, s.height);
        // The sizes here must match those in Capture. The gray block holds a half-size plane with
        // a quarter-size one behind it, hence H + Q.
        std::fill_n(mem_.imgGray, g_.H() + g_.Q(), kSentinel);
        std::fill_n(mem_.imgYD4, 2 * g_.H(), kSentinel);
        std::fill_n(mem_.imgYd16, 4 * g_.Q(), kSentinel);
        std::fill_n(mem_.gainMap, g_.H(), kByteSentinel);
        std::fill_n(mem_.maskD16, g_.Q(), kByteSentinel);
        // The low-gain planes can be absent, so they are filled only when the pointer is set.
        if (mem_.imgYLowDGainD4 != nullptr) {
            std::fill_n(mem_.imgYLowDGainD4, g_.H(), kSentinel);
            std::fill_n(mem_.imgYDGainD16, 4 * g_.Q(), kSentinel);
        }
    }

    int RunCpu(uint32_t funcBits = 0)
    {
        ST_FUNC_ENABLE fe = {funcBits, 0};
        // Size, limit and bit width repeat what Make stored in the tag; RunGpu passes the same, so
        // only the stage differs.
        return GetInputImgForAidrc(&mem_, &hdr_, fe, s_.width, s_.height, s_.stride, 16, kMax, 12, tag_.get());
    }
    int RunGpu()
    {
        ST_FUNC_ENABLE fe = {0, 0};
        return GetInputImgForAidrcGPU(&mem_, &hdr_, fe, s_.width, s_.height, s_.stride, 16, kMax, 12, tag_.get());
    }

    Outputs Capture() const
    {
        Outputs o;
        o.gray.assign(mem_.imgGray, mem_.imgGray + g_.H() + g_.Q());
        o.yd4.assign(mem_.imgYD4, mem_.imgYD4 + 2 * g_.H());
        o.yd16.assign(mem_.imgYd16, mem_.imgYd16 + 4 * g_.Q());
        if (mem_.imgYLowDGainD4 != nullptr) {
            o.low.assign(mem_.imgYLowDGainD4, mem_.imgYLowDGainD4 + g_.H());
            o.lowD16.assign(mem_.imgYDGainD16, mem_.imgYDGainD16 + 4 * g_.Q());
        }
        o.gainMap.assign(mem_.gainMap, mem_.gainMap + g_.H());
        o.maskD16.assign(mem_.maskD16, mem_.maskD16 + g_.Q());
        o.vWeight = hdr_.vWeight;
        // The slot is an int32 inside a byte array, so it is copied out instead of read through a
        // cast pointer.
        std::memcpy(&o.statVWeight, stat_ + 4 * kAidrcStatVWeight, sizeof(int32_t));
        return o;
    }

    // The 2 x 2 mean of colour k of rgb at half-size (x, y).
    static uint32_t Mean(const uint16_t* rgb, size_t plane, int stride, int k, int x, int y)
    {
        // Points at the top left of the four samples; a[stride] is the one below. Adding 2 before
        // the shift rounds: 1, 2, 2, 2 gives 9 >> 2 = 2, not 1.
        const uint16_t* a = rgb + k * plane + static_cast<size_t>(2 * y) * stride + 2 * x;
        return (a[0] + a[1] + a[stride] + a[stride + 1] + 2u) >> 2;
    }

    // Below the largest samples that Make produces, so that clipping is exercised too.
    static constexpr int kMax = 8000;
    Shape s_{};
    bool made_ = false;
    std::unique_ptr<TAG_DRC_PARAM> tag_;
    AidrcConfig cfg_;
    DrcFrameParam hdr_;
    DrcMem mem_;
    DgainFusionProcessParams dgain_;
    DrcPlaneGeometry g_{};
    uint8_t stat_[64];
    size_t plane_ = 0;
    uint16_t* rgb_ = nullptr;
    uint16_t* dgainRgb_ = nullptr;
};

TEST_P(CpuInputTest, EqualsTheGpuStage)
{
    // 1002 x 750 halves to 501 x 375, odd both ways, so the step to quarter size meets a leftover
    // row and column. 1024 x 768 halves to even sizes.
    const Shape shapes[] = {{"OddHalfFusion", 1002, 750, 1024, true},
                            {"OddHalfLight", 1002, 750, 1024, false},
                            {"EvenFusion", 1024, 768, 1088, true},
                            {"EvenLight", 1024, 768, 1088, false}};
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        Make(s);
        ASSERT_EQ(RunGpu(), 0);
        const Outputs gpu = Capture();
        // Rebuilds the same input and puts the sentinels back, so nothing the GPU wrote can pass
        // for a CPU result.
        Make(s);
        hdr_.vWeight = gpu.vWeight;  // the light branch leaves it alone
        ASSERT_EQ(RunCpu(), 0);
        const Outputs cpu = Capture();
        // The stage works with temporary colour planes and must have dropped its pointers to them
        // by the time it returns.
        EXPECT_EQ(mem_.rData, nullptr);
        EXPECT_EQ(mem_.gData, nullptr);
        EXPECT_EQ(mem_.bData, nullptr);
        EXPECT_EQ(cpu.vWeight, gpu.vWeight);
        EXPECT_EQ(cpu.statVWeight, gpu.statVWeight);
        if (s.fusion) {
            EXPECT_GT(cpu.vWeight, 0);  // the fused luma differs from the plain one
        }
        for (const auto& pair : {std::make_pair(&cpu.gray, &gpu.gray), std::make_pair(&cpu.yd4, &gpu.yd4),
                                 std::make_pair(&cpu.yd16, &gpu.yd16)}) {
            // Finds the first differing sample, padding included. Both vectors have the same
            // length because the shape is the same.
            const auto mismatch = std::mismatch(pair.first->begin(), pair.first->end(), pair.second->begin());
            // The message is evaluated only on failure, so the iterators are not dereferenced at
            // the end of equal planes.
            EXPECT_EQ(mismatch.first, pair.first->end())
                << "sample " << (mismatch.first - pair.first->begin()) << ": cpu " << *mismatch.first << " gpu "
                << *mismatch.second;
        }
    }
}

TEST_P(CpuInputTest, LightBranchLeavesTheWeightAlone)
{
    Make({"Light", 64, 32, 64, false});
    // A value no weight computation here would give, so any write to it shows.
    hdr_.vWeight = -7;
    ASSERT_EQ(RunCpu(), 0);
    EXPECT_EQ(hdr_.vWeight, -7);
    int32_t stat;
    std::memcpy(&stat, stat_ + 4 * kAidrcStatVWeight, sizeof(stat));
    // The preset -7 is not passed on either: the slot reads 0, as Make left it.
    EXPECT_EQ(stat, 0);
}

TEST_P(CpuInputTest, DigitalGainOnlyWhenEnabled)
{
    struct Case {
        uint32_t bits;
        int inDrc;
    };
    // Bit 0 switches the gain on, so 2 has no effect. The low-gain planes follow only if inDrc is
    // 1 as well.
    for (const Case c : {Case{0, 1}, Case{2, 1}, Case{1, 0}, Case{1, 1}}) {
        SCOPED_TRACE(testing::Message() << "funcEnable " << c.bits << " inDrc " << c.inDrc);
        Make({"Small", 64, 32, 80, false}, c.inDrc);
        // The gain works in place, so the expected values need copies taken before the run.
        const std::vector<uint16_t> rgb(rgb_, rgb_ + 3 * plane_);
        const std::vector<uint16_t> low(dgainRgb_, dgainRgb_ + 3 * plane_);
        ASSERT_EQ(RunCpu(c.bits), 0);
        for (size_t i = 0; i < 3 * plane_; ++i) {
            const bool inImage = static_cast<int>(i % s_.stride) < s_.width;
            const int gain = hdr_.awbGain[i / plane_];
            const bool on = c.bits == 1 && inImage;
            // With gain 300 a sample of 1000 becomes (300000 + 128) >> 8 = 1172, and 7000 would
            // become 8203 and is cut to 8000. Padding must keep its sentinel.
            const uint16_t want = on ? static_cast<uint16_t>(std::min((gain * rgb[i] + 128) >> 8, kMax)) : rgb[i];
            ASSERT_EQ(rgb_[i], want) << i;
            // The same sum with the lower limit: 2900 at gain 300 would give 3398 and is cut to
            // 3000.
            const uint16_t wantLow =
                on && c.inDrc == 1 ? static_cast<uint16_t>(std::min((gain * low[i] + 128) >> 8, dgain_.word1)) : low[i];
            ASSERT_EQ(dgainRgb_[i], wantLow) << i;
        }
    }
}

TEST_P(CpuInputTest, LowGainPlanes)
{
    for (int vWeight : {0, 64}) {
        SCOPED_TRACE(vWeight);
        Make({"Odd", 102, 38, 128, false}, 1, 10);
        // The light branch leaves vWeight alone, so the test can choose the blend itself.
        hdr_.vWeight = vWeight;
        ASSERT_EQ(RunCpu(), 0);
        const Outputs o = Capture();
        const int hw = g_.hw, hh = g_.hh, hs = g_.halfStride;
        std::vector<uint32_t> mx(static_cast<size_t>(hs) * hh, 0);
        std::vector<uint16_t> colour[3];
        for (auto& c : colour) {
            c.assign(static_cast<size_t>(hs) * hh, 0);
        }
        for (int y = 0; y < hh; ++y) {
            for (int x = 0; x < hs; ++x) {
                const size_t i = static_cast<size_t>(y) * hs + x;
                if (x >= hw) {
                    ASSERT_EQ(o.low[i], kSentinel);
                    ASSERT_EQ(o.gainMap[i], kByteSentinel);
                    continue;
                }
                uint32_t c[3];
                for (int k = 0; k < 3; ++k) {
                    // The run had the digital gain off, so dgainRgb_ still holds the stage's
                    // input.
                    c[k] = Mean(dgainRgb_, plane_, s_.stride, k, x, y);
                    colour[k][i] = static_cast<uint16_t>(c[k]);
                }
                mx[i] = std::max({c[0], c[1], c[2]});
                // The weights add up to 512, so the shift by 9 normalises and 256 rounds. Means of
                // 100, 200 and 40 give 78076 >> 9 = 152. The limit 1023 follows from the 10 bits
                // given to Make.
                int64_t luma = std::min<int64_t>((153 * c[0] + 301 * c[1] + 58 * c[2] + 256) >> 9, 1023);
                if (vWeight != 0) {
                    // With weight 64, maximum 200 and luma 152 this is (12800 + 29184 + 128) / 256
                    // = 164. The maximum is not limited to 1023, so the blend may exceed it.
                    luma = (vWeight * int64_t{mx[i]} + (256 - vWeight) * luma + 128) / 256;
                }
                ASSERT_EQ(int64_t{o.low[i]}, luma) << x << "," << y;
                ASSERT_EQ(uint32_t{o.gainMap[i]}, mx[i] >> 8) << x << "," << y;
            }
        }
        const size_t Q = g_.Q();
        for (int y = 0; y < g_.qh; ++y) {
            for (int x = 0; x < g_.qStride; ++x) {
                const size_t q = static_cast<size_t>(y) * g_.qStride + x;
                if (x >= g_.qw) {
                    ASSERT_EQ(o.maskD16[q], kByteSentinel);
                    ASSERT_EQ(o.lowD16[q], kSentinel);
                    continue;
                }
                const size_t a = static_cast<size_t>(2 * y) * hs + 2 * x;
                // Averages four half-size neighbours with rounding. Quarter-size values come from
                // already rounded half-size ones, so averaging 16 full-size samples at once could
                // differ.
                const auto mean4 = [&](auto at) { return (at(a) + at(a + 1) + at(a + hs) + at(a + hs + 1) + 2u) >> 2; };
                ASSERT_EQ(uint32_t{o.maskD16[q]}, mean4([&](size_t i) { return static_cast<uint32_t>(o.gainMap[i]); }));
                ASSERT_EQ(uint32_t{o.lowD16[q]}, mean4([&](size_t i) { return static_cast<uint32_t>(o.low[i]); }));
                for (int k = 0; k < 3; ++k) {  // B, G, R
                    // The colour order is reversed here: output plane 0 takes colour 2.
                    const uint32_t want = mean4([&](size_t i) { return uint32_t{colour[2 - k][i]}; });
                    ASSERT_EQ(uint32_t{mem_.imgRGBDGainD16[k][q]}, want) << k;
                }
            }
        }
        EXPECT_EQ(o.lowD16[Q - 1], kSentinel);  // the block's first plane only
    }
}

TEST_P(CpuInputTest, OtherFusionWordsLeaveTheLowGainPlanes)
{
    for (int word : {0, 2}) {
        SCOPED_TRACE(word);
        Make({"Small", 64, 32, 64, true}, 1);
        // Changed only after Make ran with 1, so the low-gain planes exist. all_of is also true
        // for an empty vector, and the checks below would then prove nothing.
        dgain_.inDrc = word;
        ASSERT_EQ(RunCpu(1), 0);
        const Outputs o = Capture();
        EXPECT_TRUE(std::all_of(o.low.begin(), o.low.end(), [](uint16_t v) { return v == kSentinel; }));
        EXPECT_TRUE(std::all_of(o.lowD16.begin(), o.lowD16.end(), [](uint16_t v) { return v == kSentinel; }));
        EXPECT_TRUE(std::all_of(o.gainMap.begin(), o.gainMap.end(), [](uint8_t v) { return v == kByteSentinel; }));
        EXPECT_TRUE(std::all_of(o.maskD16.begin(), o.maskD16.end(), [](uint8_t v) { return v == kByteSentinel; }));
    }
}

TEST_P(CpuInputTest, RefusalsWriteNothing)
{
    struct Case {
        const char* what;
        int lowBits, width, height, stride;
    };
    const Case cases[] = {{"low-gain bits 0", 0, 64, 32, 64},     {"low-gain bits 17", 17, 64, 32, 64},
                          {"low-gain bits -3", -3, 64, 32, 64},   {"wider than the planes", 12, 128, 32, 128},
                          {"taller than the planes", 12, 64, 48, 64}, {"stride below the width", 12, 64, 32, 60}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The planes are made for 64 x 32 in each case; only the call gets the case's size, so the
        // stage must compare it with what was allocated.
        Make({"Small", 64, 32, 64, true}, 1, c.lowBits);
        const std::vector<uint16_t> rgb(rgb_, rgb_ + 3 * plane_);
        // The gain is enabled so that a check made too late would show up as changed input.
        ST_FUNC_ENABLE fe = {1, 0};
        EXPECT_EQ(GetInputImgForAidrc(&mem_, &hdr_, fe, c.width, c.height, c.stride, 16, kMax, 12, tag_.get()), -995);
        EXPECT_TRUE(std::equal(rgb.begin(), rgb.end(), rgb_));  // not even the gain ran
        const Outputs o = Capture();
        EXPECT_TRUE(std::all_of(o.gray.begin(), o.gray.end(), [](uint16_t v) { return v == kSentinel; }));
        EXPECT_TRUE(std::all_of(o.low.begin(), o.low.end(), [](uint16_t v) { return v == kSentinel; }));
    }
    // 16 is the largest width accepted, next to the refused 17.
    Make({"Small", 64, 32, 64, true}, 1, 16);
    EXPECT_EQ(RunCpu(), 0);
}

TEST_P(CpuInputTest, FailedAllocationLeavesNothingAllocated)
{
    // The max-RGB plane, then the low-gain block (after the max-RGB plane is freed again).
    for (int failAfter : {0, 1}) {
        SCOPED_TRACE(failAfter);
        Make({"Small", 64, 32, 64, true}, 1);
        // Counted after Make, so the difference shows what the stage alone allocated or released.
        const size_t live = GetLiveBlockCount();
        testhost::MemoryFaults faults;
        faults.failMallocAfter = failAfter;
        testhost::SetMemoryFaults(faults);
        EXPECT_EQ(RunCpu(), -1000);
        // Faults are cleared at once, because the next Make has to allocate again.
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        EXPECT_EQ(mem_.rData, nullptr);
        EXPECT_EQ(mem_.gData, nullptr);
        EXPECT_EQ(GetLiveBlockCount(), live - 1);  // only the colour block went, as on success
    }
}

// One value, so each test runs once, with coherent memory.
INSTANTIATE_TEST_SUITE_P(Memory, CpuInputTest, ::testing::Values(testhost::Coherence::kCoherent),
                         backendtest::CoherenceName);

}  // namespace
