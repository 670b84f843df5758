// The network input planes on the GPU against their CPU twins, bit for bit, with sentinels in
// every plane's padding; the saturation mean (vector against scalar) and the fusion weight.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/mem_pool.h"
#include "drc/aidrc_driver.h"
#include "drc/aidrc_input.h"
#include "drc/drc_frame_param.h"
#include "pipeline/backend_test_util.h"
#include "support/test_support.h"

namespace {

// Fills the padding of the input and output planes. The picture stays near 12600 at most, far
// below 0xBEEF (48879), so a padding sample that leaks into a mean, or an output write past the
// width, shows as a mismatch.
constexpr uint16_t kSentinel = 0xBEEF;

// ---- CPU twins of the eight kernels ----
struct Twin {
    // Half and quarter sizes, with each pitch rounded up to a multiple of 64. A width of 1002
    // gives hw 501 and hs 512, then qw 250 and qs 256, so these planes have padding to check.
    int hw, hh, hs, qw, qh, qs;
    std::vector<uint16_t> r, g, b, gray, yd4, yd16, grayD16, rgbD16[3];
    int sAvg = 0, vWeight = 0;
};

// x and y are output coordinates, so the block starts at column 2x of row 2y. Adding 2 before the
// shift rounds halves up: samples 1, 1, 1, 3 sum to 6 and give (6 + 2) >> 2 = 2.
uint16_t Mean2x2(const uint16_t* p, int stride, int x, int y)
{
    const uint16_t* a = p + static_cast<size_t>(2 * y) * stride + 2 * x;
    return static_cast<uint16_t>((a[0] + a[1] + a[stride] + a[stride + 1] + 2u) >> 2);
}

// The limit applies to the mean, not to the four samples. Callers pass sizes already divided by
// two, so an odd last row or column is never read. Padding in the result stays 0 and is not
// compared.
std::vector<uint16_t> Halve(const uint16_t* src, int srcStride, int dw, int dh, int dstStride, uint32_t maxValue)
{
    std::vector<uint16_t> out(static_cast<size_t>(dstStride) * dh, 0);
    for (int y = 0; y < dh; ++y) {
        for (int x = 0; x < dw; ++x) {
            out[static_cast<size_t>(y) * dstStride + x] = std::min<uint32_t>(Mean2x2(src, srcStride, x, y), maxValue);
        }
    }
    return out;
}

// Computes the expected planes in dependency order: half-size colours, then luma and saturation,
// then the fusion that rewrites the luma, and last the quarter planes. Moving the quarter planes
// ahead of the fusion would average the wrong luma.
Twin RunTwin(const uint16_t* rgb, int width, int height, int stride, int maxValue, bool fusion, int bitWidth,
             int bitWidthDark, const float gtm[4])
{
    Twin t;
    t.hw = width / 2, t.hh = height / 2, t.hs = (t.hw + 63) & ~63;
    t.qw = width / 4, t.qh = height / 4, t.qs = (t.qw + 63) & ~63;
    const size_t plane = static_cast<size_t>(stride) * height;
    std::vector<uint16_t>* colours[3] = {&t.r, &t.g, &t.b};
    // The limit of 0xFFFF leaves the half-size colours unclipped, so they may exceed maxValue. The
    // limit comes later, in the luma and in the quarter-size colours.
    for (int k = 0; k < 3; ++k) {
        *colours[k] = Halve(rgb + k * plane, stride, t.hw, t.hh, t.hs, 0xFFFF);
    }
    const size_t H = static_cast<size_t>(t.hs) * t.hh;
    t.gray.assign(H, 0);
    t.yd4.assign(H, 0);
    std::vector<uint16_t> vLow(H, 0);
    uint64_t satSum = 0;
    for (int y = 0; y < t.hh; ++y) {
        for (int x = 0; x < t.hw; ++x) {
            const size_t i = static_cast<size_t>(y) * t.hs + x;
            const uint32_t R = t.r[i], G = t.g[i], B = t.b[i];
            // The weights 153 + 301 + 58 add up to 512, so the shift by 9 normalises them and 256
            // rounds. Equal channels of 1000 give (512000 + 256) >> 9 = 1000. The result is
            // limited to maxValue.
            t.gray[i] = maxValue < 1 ? 0 : std::min<uint32_t>((153 * R + 301 * G + 58 * B + 256) >> 9, maxValue);
            // The largest channel is kept without a limit, which is why the fused value has to be
            // clamped further down.
            vLow[i] = static_cast<uint16_t>(std::max({R, G, B}));
            const int s8 = bitWidth - 8;
            // Saturation is measured on 8-bit values. At 16 bits the shift is 8, so 8000 becomes
            // 31. The shift requires a bitWidth of at least 8.
            const uint32_t r8 = std::min(R >> s8, 255u), g8 = std::min(G >> s8, 255u), b8 = std::min(B >> s8, 255u);
            const uint32_t mx = std::max({r8, g8, b8}), mn = std::min({r8, g8, b8});
            // 255 minus the rounded ratio of smallest to largest channel: for 100 and 50 it is 255
            // - (12750 + 50) / 100 = 127. Black counts as 0, which also avoids a division by zero.
            satSum += mx == 0 ? 0 : 255 - (255 * mn + mx / 2) / mx;
        }
    }
    if (fusion) {
        // The mean truncates, and an empty plane gives 0. Without fusion neither value is
        // computed, so both stay 0, and the test expects those zeros in the statistics too.
        t.sAvg = t.hw * t.hh == 0 ? 0 : static_cast<int>(satSum / (static_cast<uint64_t>(t.hw) * t.hh));
        t.vWeight = CalcVWeight(t.sAvg, gtm[0], gtm[1], gtm[2], gtm[3]);
    }
    const int shift = std::abs(bitWidth - bitWidthDark);
    const int64_t outMax = (1 << bitWidth) - 1;
    for (int y = 0; y < t.hh; ++y) {
        for (int x = 0; x < t.hw; ++x) {
            const size_t i = static_cast<size_t>(y) * t.hs + x;
            int64_t f = t.gray[i];
            if (fusion) {
                // The weight is in 256ths. With vWeight 64, a largest channel of 1000 and luma
                // 600, the sum is 64000 + 115200 + 128, and dividing by 256 gives 700.
                f = (static_cast<int64_t>(t.vWeight) * vLow[i] + static_cast<int64_t>(256 - t.vWeight) * t.gray[i] +
                     128) / 256;
                f = std::min<int64_t>(std::max<int64_t>(f, 0), maxValue);
                t.gray[i] = static_cast<uint16_t>(f);
            }
            // Scales from the dark bit width to the full one. From 12 to 16 bits the shift is 4,
            // so 4095 becomes 65520, while 8000 becomes 128000 and is limited to 65535. Equal
            // widths shift by 0 and copy the luma.
            const int64_t v = bitWidth > bitWidthDark ? (f << shift) : (f >> shift);
            t.yd4[i] = static_cast<uint16_t>(std::min(v, outMax));
        }
    }
    for (int k = 0; k < 3; ++k) {
        // The quarter-size colours are stored in reverse order: index 0 comes from the third input
        // plane and index 2 from the first. Swapping the index here would still compile but
        // compare the wrong planes.
        t.rgbD16[2 - k] = Halve(colours[k]->data(), t.hs, t.qw, t.qh, t.qs, static_cast<uint32_t>(maxValue));
    }
    t.yd16 = Halve(t.yd4.data(), t.hs, t.qw, t.qh, t.qs, 0xFFFF);
    t.grayD16 = Halve(t.gray.data(), t.hs, t.qw, t.qh, t.qs, 0xFFFF);
    return t;
}

// ---- the stage on the pool ----
struct InputCase {
    const char* name;
    int width, height, stride;
    bool fusion;
    float gtm[4];  // sAvgLow, sAvgHigh, vWeightAtLow, vWeightAtHigh
    int bitWidthDark;
    int maxValue;
};

// Holds one prepared request at a time. Make allocates it and Run launches the stage on it. A
// non-null tag_ means that mem_ still has to be released.
class AidrcInputTest : public backendtest::PoolTest {
protected:
    // Releases the planes only when a failed assertion left the test early, since the tests reset
    // tag_ after their own release. The fault is cleared first so that it cannot reach the next
    // test.
    void TearDown() override
    {
        SetAidrcInputLaunchFaultForTest(nullptr);
        if (tag_ != nullptr) {
            UninitDrcMem(&mem_, &hdr_);
        }
        EXPECT_EQ(GetGpuClMemCount(), startCount_);
        PoolTest::TearDown();
    }

    // Builds the request from zeroed structures. A previous request must be released before this
    // is called again, because mem_ is wiped here and its pointers would be lost.
    void Make(const InputCase& c)
    {
        c_ = c;
        tag_ = std::make_unique<TAG_DRC_PARAM>();
        std::memset(tag_.get(), 0, sizeof(TAG_DRC_PARAM));
        std::memset(&cfg_, 0, sizeof(cfg_));
        cfg_.isInputGrayImgYVFusion = c.fusion ? 1 : 0;
        tag_->aidrcConfig = &cfg_;
        tag_->rgbWidth = c.width;
        tag_->rgbHeight = c.height;
        tag_->maxValueThDark = c.maxValue;
        tag_->bitWidthDark = c.bitWidthDark;
        std::memset(&hdr_, 0, sizeof(hdr_));
        std::memset(&mem_, 0, sizeof(mem_));
        hdr_.gtm.v[kGtmSAvgLow] = c.gtm[0];
        hdr_.gtm.v[kGtmSAvgHigh] = c.gtm[1];
        hdr_.gtm.v[kGtmVWeightAtLow] = c.gtm[2];
        hdr_.gtm.v[kGtmVWeightAtHigh] = c.gtm[3];
        // A value no case expects, so the later comparison proves that the stage wrote the weight,
        // even when the right answer is 0.
        hdr_.vWeight = -7;
        std::memset(stat_, 0, sizeof(stat_));
        hdr_.aidrcStatInfo = stat_;
        const size_t plane = static_cast<size_t>(c.stride) * c.height;
        rgb_ = reinterpret_cast<uint16_t*>(Alloc(static_cast<int>(3 * plane * 2)));
        // The seed depends on the size alone, so all the 1002 x 750 cases start from the same one.
        backendtest::Lcg lcg(c.width * 31 + c.height);
        for (int k = 0; k < 3; ++k) {
            for (int y = 0; y < c.height; ++y) {
                for (int x = 0; x < c.stride; ++x) {
                    // Smooth colour bands with noise, a few samples above the maximum.
                    const int v = (x * (k + 1) * 7 + y * 3) % 12000 + lcg.Below(600);
                    rgb_[k * plane + static_cast<size_t>(y) * c.stride + x] =
                        x < c.width ? static_cast<uint16_t>(v) : kSentinel;
                }
            }
        }
        ASSERT_EQ(InitDrcMem(&mem_, &hdr_, 0, nullptr, nullptr, rgb_, nullptr, tag_.get()), 0);
        geometry_ = DrcGeometryOf(c.width, c.height);
        // Every output sample a sentinel: the padding must keep it.
        std::fill_n(mem_.imgGray, geometry_.H() + geometry_.Q(), kSentinel);
        std::fill_n(mem_.imgYD4, 2 * geometry_.H(), kSentinel);
        // No fill names imgGrayDarkD16 or imgRGBDarkD16, yet their padding is compared as well.
        // The fills therefore have to run past the named planes, and their lengths must follow any
        // change of the layout.
        std::fill_n(mem_.imgYd16, 4 * geometry_.Q(), kSentinel);
    }

    int Run()
    {
        ST_FUNC_ENABLE fe = {0, 0};
        return GetInputImgForAidrcGPU(&mem_, &hdr_, fe, c_.width, c_.height, c_.stride, 16, c_.maxValue,
                                      c_.bitWidthDark, tag_.get());
    }

    // The expected plane must have the same pitch as the result. A failed ASSERT leaves only this
    // helper, so each plane reports its first mismatch and the test goes on to the next plane.
    void ExpectPlane(const std::vector<uint16_t>& want, const uint16_t* got, int w, int h, int pitch,
                     const char* what)
    {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < pitch; ++x) {
                const uint16_t expected = x < w ? want[static_cast<size_t>(y) * pitch + x] : kSentinel;
                ASSERT_EQ(got[static_cast<size_t>(y) * pitch + x], expected) << what << " at " << x << "," << y;
            }
        }
    }

    InputCase c_{};
    std::unique_ptr<TAG_DRC_PARAM> tag_;
    AidrcConfig cfg_;
    DrcFrameParam hdr_;
    DrcMem mem_;
    DrcPlaneGeometry geometry_{};
    uint8_t stat_[64];
    uint16_t* rgb_ = nullptr;
};

// Copies the word out because the block is a plain byte array, with no guarantee of int32_t
// alignment.
int32_t StatWord(const uint8_t* block, int word)
{
    int32_t v;
    std::memcpy(&v, block + 4 * word, sizeof(v));
    return v;
}

// A width of 1002 gives an odd half width of 501, so the quarter planes must drop the last
// half-size column. The bounds 40.4 and 40.2 both round to 40, which leaves no range to
// interpolate over.
const InputCase kCases[] = {
    {"OddHalfWidthFusion", 1002, 750, 1024, true, {20, 80, 0, 128}, 12, 8000},
    {"OddHalfWidthLight", 1002, 750, 1024, false, {20, 80, 0, 128}, 12, 8000},
    {"EqualBoundsGiveLowWeight", 1002, 750, 1024, true, {40.4f, 40.2f, 77, 200}, 12, 8000},
    {"ReversedBounds", 1002, 750, 1024, true, {90, 10, 30, 180}, 12, 8000},
    {"SameBitWidthCopiesLuma", 1002, 750, 1024, false, {0, 0, 0, 0}, 16, 65535},
    {"FullSizeFusion", 4000, 3000, 4032, true, {20, 80, 0, 128}, 12, 8000},
};

TEST_P(AidrcInputTest, KernelsMatchTheirCpuTwins)
{
    for (const InputCase& c : kCases) {
        SCOPED_TRACE(c.name);
        Make(c);
        const Twin t = RunTwin(rgb_, c.width, c.height, c.stride, c.maxValue, c.fusion, 16, c.bitWidthDark, c.gtm);
        ASSERT_EQ(Run(), 0);
        // The half-size colour planes are temporary: after the stage their pointers must be null.
        EXPECT_EQ(mem_.rData, nullptr);
        EXPECT_EQ(mem_.gData, nullptr);
        EXPECT_EQ(mem_.bData, nullptr);
        ExpectPlane(t.gray, mem_.imgGray, t.hw, t.hh, t.hs, "imgGray");
        ExpectPlane(t.yd4, mem_.imgYD4, t.hw, t.hh, t.hs, "imgYD4");
        ExpectPlane(t.yd16, mem_.imgYd16, t.qw, t.qh, t.qs, "imgYd16");
        ExpectPlane(t.grayD16, mem_.imgGrayDarkD16, t.qw, t.qh, t.qs, "imgGrayDarkD16");
        for (int k = 0; k < 3; ++k) {
            ExpectPlane(t.rgbD16[k], mem_.imgRGBDarkD16[k], t.qw, t.qh, t.qs, "imgRGBDarkD16");
        }
        EXPECT_EQ(hdr_.vWeight, t.vWeight);
        EXPECT_EQ(StatWord(stat_, kAidrcStatSAvg), t.sAvg);
        EXPECT_EQ(StatWord(stat_, kAidrcStatVWeight), t.vWeight);
        if (!c.fusion) {
            EXPECT_EQ(t.vWeight, 0);
        }
        UninitDrcMem(&mem_, &hdr_);
        // Tells TearDown that the memory is already released. The count is checked in every round,
        // so a leak is reported under the case that caused it.
        tag_.reset();
        EXPECT_EQ(GetGpuClMemCount(), startCount_);
    }
}

TEST_P(AidrcInputTest, FailedLumaLaunchFailsTheStage)
{
    for (const char* kernel : {"clRgb2Luma", "clRgb2lumaLight", "clMeanDownSampleX4U16"}) {
        SCOPED_TRACE(kernel);
        // clRgb2Luma is tried with the fusion case and the other two kernels with the case without
        // fusion. The chosen case has to launch the named kernel, or the fault would never
        // trigger.
        Make(kCases[std::strcmp(kernel, "clRgb2Luma") == 0 ? 0 : 1]);
        SetAidrcInputLaunchFaultForTest(kernel);
        EXPECT_EQ(Run(), -990);
        SetAidrcInputLaunchFaultForTest(nullptr);
        // The failing path has to give back the temporary planes too, before the request itself is
        // released.
        EXPECT_EQ(mem_.rData, nullptr);
        EXPECT_EQ(GetGpuClMemCount(), startCount_);
        UninitDrcMem(&mem_, &hdr_);
        tag_.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Memory, AidrcInputTest,
                         ::testing::Values(testhost::Coherence::kCoherent, testhost::Coherence::kNonCoherent),
                         backendtest::CoherenceName);

TEST(SaturationMean, VectorSumMatchesTheScalarSum)
{
    backendtest::Lcg lcg(5);
    // The widths lie on both sides of 16 and 32 samples, so rows with no full block, only full
    // blocks, and a remainder are all covered.
    for (int width : {1, 15, 16, 17, 31, 32, 33, 501, 1000}) {
        const int height = 7, stride = width + 9;
        std::vector<uint16_t> plane(static_cast<size_t>(stride) * height);
        uint64_t sum = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < stride; ++x) {
                // Padding of 9999 is far above the largest real sample of 255, so reading even one
                // sample beyond the width would raise the mean noticeably.
                plane[static_cast<size_t>(y) * stride + x] = static_cast<uint16_t>(x < width ? lcg.Below(256) : 9999);
                sum += x < width ? plane[static_cast<size_t>(y) * stride + x] : 0;
            }
        }
        EXPECT_EQ(SaturationMean(plane.data(), width, height, stride), static_cast<int>(sum / (width * height)))
            << width;
    }
    // A null plane and a zero width both give 0 instead of a read or a division by zero.
    EXPECT_EQ(SaturationMean(nullptr, 4, 4, 4), 0);
    EXPECT_EQ(SaturationMean(std::vector<uint16_t>(4).data(), 0, 4, 4), 0);
}

TEST(VWeight, WeightFollowsTheSaturationBetweenItsBounds)
{
    struct Case {
        int sAvg;
        float lo, hi, wA, wB;
        int want;
    } cases[] = {
        {10, 20, 80, 0, 120, 0},     // below lo: wA
        {20, 20, 80, 0, 120, 0},     // at lo
        {50, 20, 80, 0, 120, 60},    // halfway
        {80, 20, 80, 0, 120, 120},   // at hi: wB
        {200, 20, 80, 0, 120, 120},  // above hi
        {51, 20, 80, 0, 100, 52},    // 100 + 29 * (-100) / 60: the quotient truncates toward zero
        {50, 40.4f, 40.2f, 77, 200, 77},  // lo and hi round alike: wA whatever the saturation
        {0, 40.4f, 40.2f, 77, 200, 77},
        {10, 90, 10, 30, 180, 180},  // hi below lo: limited to [hi, lo], wB at hi
        {90, 90, 10, 30, 180, 30},   // wA at lo
        {50, 90, 10, 30, 180, 105},
        {30, 20.5f, 80.49f, 10.5f, 0, 9},  // bounds rounded half up: lo 21, hi 80, wA 11
    };
    for (const Case& c : cases) {
        // The table interpolates back from wB. For 50 with bounds 90 and 10 and weights 30 and
        // 180, it is 180 + (10 - 50) * (30 - 180) / (10 - 90) = 180 - 75 = 105.
        EXPECT_EQ(CalcVWeight(c.sAvg, c.lo, c.hi, c.wA, c.wB), c.want) << c.sAvg << " " << c.lo << " " << c.hi;
    }
}

}  // namespace
