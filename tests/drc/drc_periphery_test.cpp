// The DRC functions off the request road: the 16-bit guided filter, the inverse tone curve, the
// float and code conversions, the gamma-to-NV12 path against the back end's CPU path, the GPU
// resizer against its kernel's twin, the weight lookup, the skin push-back, the logged de-shoot
// set-up, the silent operation flags and the result dump.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <limits>
#include <string>
#include <vector>

#include "common/device_root.h"
#include "common/mem_pool.h"
#include "drc/aidrc_net.h"
#include "drc/deshoot.h"
#include "drc/drc_blending.h"
#include "drc/drc_frame_param.h"
#include "drc/drc_periphery.h"
#include "drc/drc_stages.h"
#include "drc/drc_twins.h"
#include "drc/gamma_apply.h"
#include "drc/gtm.h"
#include "drc/pyramid_blend.h"
#include "pipeline/backend_test_util.h"
#include "pipeline/output_backend.h"
#include "pipeline/pipeline_test_util.h"
#include "support/test_support.h"

namespace {

// Feeds small synthetic buffers to each function and compares the result with a value worked out
// by hand, a CPU twin or a second implementation. Destinations are mostly pre-filled with a
// sentinel that the inputs are not expected to produce, so one comparison shows both wrong samples
// and writes into row padding or after a refusal. Tests that can allocate also check that the live
// block count or the cl_mem count is back where it began, on failure paths too. Tests that depend
// on the log clear it first, and those that need files redirect the device root and put it back at
// the end.
constexpr uint16_t kSentinel = 0xBEEF;

class PeripheryTest : public PoolGpuTest {
protected:
    template <typename T>
    T* Pool(size_t count)
    {
        // Alloc takes its byte size as an int, so count times the sample size has to stay within
        // int range.
        return reinterpret_cast<T*>(Alloc(static_cast<int>(count * sizeof(T))));
    }
};

// ---- guided filter ----

TEST_F(PeripheryTest, GuidedFilterOfAConstantPlaneRaisesItTo16Bits)
{
    // A stride of 40 over a width of 37 leaves three padding samples in each row, which the filter
    // must not write.
    const int w = 37, h = 21, stride = 40;
    std::vector<uint16_t> src(static_cast<size_t>(h) * stride, 1234), dst(src.size(), kSentinel);
    ASSERT_EQ(GuidedFilterV3(dst.data(), src.data(), src.data(), w, h, stride, 2, 12, 0.01), 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // A 12-bit sample rises by 4 bits, so 1234 becomes 19744. The tolerance of 1 leaves
            // room for rounding in the float planes.
            ASSERT_NEAR(dst[static_cast<size_t>(y) * stride + x], 1234 << 4, 1) << x << "," << y;
        }
        // Column w is the first padding sample, the one that a loop running one column too far
        // would overwrite.
        EXPECT_EQ(dst[static_cast<size_t>(y) * stride + w], kSentinel);
    }
    EXPECT_EQ(GetLiveBlockCount(), 0u);
    EXPECT_EQ(GuidedFilterV3(dst.data(), src.data(), src.data(), w, h, stride, 2, 0, 0.01), -995);
    EXPECT_EQ(GuidedFilterV3(dst.data(), src.data(), src.data(), w, h, stride, 2, 17, 0.01), -995);
    for (int failAfter : {0, 1, 2}) {  // each of the three float planes
        testhost::MemoryFaults faults;
        faults.failMallocAfter = failAfter;
        testhost::SetMemoryFaults(faults);
        EXPECT_EQ(GuidedFilterV3(dst.data(), src.data(), src.data(), w, h, stride, 2, 12, 0.01), -1000);
        // Allocation faults are lifted before the check, so that a failed expectation in one round
        // cannot starve a later one.
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        // When the second or third plane fails, the ones already allocated must have been
        // released, so no block may stay live.
        EXPECT_EQ(GetLiveBlockCount(), 0u) << failAfter;
    }
}

// ---- inverse tone curve ----

// Grey pixels of value v, one a pixel, rows of width pixels (stride width).
std::vector<uint16_t> GreyRow(const std::vector<int>& values)
{
    std::vector<uint16_t> rgb;
    for (int v : values) {
        // Each value goes in three times, for R, G and B, so {5, 9} becomes 5 5 5 9 9 9.
        rgb.insert(rgb.end(), 3, static_cast<uint16_t>(v));
    }
    return rgb;
}

TEST_F(PeripheryTest, UnitGainsLeaveTheImage)
{
    const int32_t knots[] = {0, 5000, 16383};
    // Gains are Q12 with 4096 as 1.0, so this curve is the identity whatever the knots are.
    const int32_t gains[] = {4096, 4096, 4096};
    std::vector<uint16_t> rgb;
    backendtest::Lcg lcg(3);
    // 1500 samples make 5 rows of 100 pixels without padding, drawn from the whole 14-bit range.
    for (int i = 0; i < 3 * 500; ++i) {
        rgb.push_back(static_cast<uint16_t>(lcg.Below(16384)));
    }
    std::vector<uint16_t> out(rgb.size(), 0);
    ASSERT_EQ(DeGtmIspRgb(gains, knots, 3, rgb.data(), out.data(), 100, 5, 100, 14), 0);
    EXPECT_EQ(out, rgb);
    // No curve at all, with null tables and a count of 0, is accepted and acts as the identity,
    // unlike a null source, which is refused below.
    ASSERT_EQ(DeGtmIspRgb(nullptr, nullptr, 0, rgb.data(), out.data(), 100, 5, 100, 14), 0);
    EXPECT_EQ(out, rgb);
    EXPECT_EQ(DeGtmIspRgb(gains, knots, 3, nullptr, out.data(), 100, 5, 100, 14), -995);
}

TEST_F(PeripheryTest, InverseToneCurveUndoesAKnownCurve)
{
    // Gain 1 up to 4000, 2 from 4001: F(x) = x, then 2x until it clips at 16383.
    const int32_t knots[] = {0, 4000, 4001, 16383};
    const int32_t gains[] = {4096, 4096, 8192, 8192};
    std::vector<int> xs, fx;
    // The last x is 8190 and F(8190) = 16380, just under the clip. A clipped value would stand for
    // many x and could not be inverted.
    for (int x = 0; x <= 8190; x += 3) {
        xs.push_back(x);
        const int gain = x <= 4000 ? 4096 : 8192;
        fx.push_back(std::min((gain * x) >> 12, 16383));
    }
    const int n = static_cast<int>(xs.size());
    std::vector<uint16_t> rgb = GreyRow(fx), out(rgb.size(), 0);
    ASSERT_EQ(DeGtmIspRgb(gains, knots, 4, rgb.data(), rgb.data(), n, 1, n, 14), 0);  // in place
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) {
            // Integer gains and the search for the inverse may round, so the recovered x can be
            // off by one code.
            ASSERT_NEAR(rgb[3 * i + c], xs[i], 1) << "x " << xs[i] << " F " << fx[i];
        }
    }
}

TEST(GtmIntQuad, KeepsTheOrder)
{
    // Four different values, one of them negative, show up a swapped position or a lost sign.
    const GtmIntQuad q = SetGtmIntQuad(4, -3, 2, 1);
    EXPECT_EQ(q.v[0], 4);
    EXPECT_EQ(q.v[1], -3);
    EXPECT_EQ(q.v[2], 2);
    EXPECT_EQ(q.v[3], 1);
}

// ---- colour matrix, conversions, weight lookup ----

TEST(ApplyCcmRgbU16, IdentityChangesNothing)
{
    // The matrix is in Q10 with 1024 as 1.0. The three pixels include 0 and the 14-bit top 16383,
    // where a rounding or clamping slip would show first.
    const int32_t identity[9] = {1024, 0, 0, 0, 1024, 0, 0, 0, 1024};
    std::vector<uint16_t> px = {0, 1, 16383, 8191, 4000, 12, 77, 77, 77};
    const std::vector<uint16_t> before = px;
    ApplyCcmRgbU16(px.data(), identity, 3, 1, 3, 14);
    EXPECT_EQ(px, before);
}

TEST(FloatCodes, RoundTripIsExactOnTheCodes)
{
    // From 1 bit, with codes 0 and 1 alone, up to 16 bits, where the 65536 codes fill the whole
    // uint16_t range.
    for (int bits : {1, 8, 10, 14, 16}) {
        const int top = (1 << bits) - 1;
        std::vector<uint16_t> codes(static_cast<size_t>(top) + 1);
        for (int k = 0; k <= top; ++k) {
            codes[k] = static_cast<uint16_t>(k);
        }
        std::vector<float> unit(codes.size());
        std::vector<uint16_t> back(codes.size(), 0);
        // The codes form one row of top + 1 samples, so each code of the depth is tried.
        U16ToFloatUnit(codes.data(), unit.data(), top + 1, 1, bits);
        FloatToU16Scaled(unit.data(), back.data(), top + 1, 1, bits);
        EXPECT_EQ(back, codes) << bits;
        std::vector<float> again(codes.size());
        U16ToFloatUnit(back.data(), again.data(), top + 1, 1, bits);
        EXPECT_EQ(again, unit) << bits;
        EXPECT_EQ(unit.front(), 0.0f);
        // The top code must give exactly 1.0, so the scale is top and not 1 << bits: 1023 / 1023
        // for 10 bits, not 1023 / 1024.
        EXPECT_EQ(unit.back(), 1.0f);
    }
}

TEST(FloatCodes, NonFiniteAndOutOfRangeValuesClamp)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float in[] = {std::nanf(""), inf, -inf, 2.0f, -0.5f, 0.5f};
    // NaN and negative values go to 0 and those above 1 to 1023. For 0.5 the product is 511.5,
    // which rounds up to 512.
    const uint16_t want[] = {0, 1023, 0, 1023, 0, 512};
    // The outputs start at 7, so an expected 0 has to be written and cannot be a leftover.
    uint16_t out[6] = {7, 7, 7, 7, 7, 7};
    FloatToU16Scaled(in, out, 3, 2, 10);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(out[i], want[i]) << i;
    }
}

TEST(MapWeightByLut, SamplesAbove14BitsReadTheLastEntry)
{
    std::vector<uint16_t> lut(1024);  // exactly the table: a read past it is an ASan error
    for (int i = 0; i < 1024; ++i) {
        // Entry i holds 2i, so an output tells which entry was read.
        lut[i] = static_cast<uint16_t>(i == 0 ? 0 : 2 * i);
    }
    const std::vector<uint16_t> src = {65535, 16383, 16384, 0, 31, 9, 9, 9};
    std::vector<uint16_t> dst(src.size(), kSentinel);
    MapWeightByLut(src.data(), dst.data(), 5, 1, 8, lut.data());
    // The index is the sample >> 4: 31 reads entry 1 and gives 2, and 16383 reads entry 1023 and
    // gives 2046. 16384 would reach entry 1024, so the index is held at 1023. The last three
    // samples lie past the width of 5 and stay untouched.
    const std::vector<uint16_t> want = {2046, 2046, 2046, 1, 2, kSentinel, kSentinel, kSentinel};
    EXPECT_EQ(dst, want);  // 0 maps to at least 1
}

// ---- gamma to NV12 against the back end's CPU path ----

class GammaYuvTest : public PeripheryTest {
protected:
    // rgbGamma10yuv on 10-bit RGB and the back end on the same RGB raised to 14 bits.
    void Compare(const std::vector<int>& points, const std::vector<uint32_t>& gammaIpe)
    {
        // The odd width of 21 makes the last chroma pair of a row incomplete, and the stride of 24
        // leaves padding to watch.
        const int w = 21, h = 10, stride = 24;
        const size_t samples = static_cast<size_t>(h) * stride * 3;
        std::vector<uint16_t> rgb10(samples, 0);
        backendtest::Lcg lcg(11);
        for (size_t i = 0; i < samples; ++i) {
            rgb10[i] = static_cast<uint16_t>(lcg.Below(1024));
        }
        uint16_t* rgb14 = Pool<uint16_t>(samples);
        for (size_t i = 0; i < samples; ++i) {
            // The 10-bit code moves to the top of the 14-bit range, so 1023 becomes 16368 and both
            // paths start from the same picture.
            rgb14[i] = static_cast<uint16_t>(rgb10[i] << 4);
        }
        // NV12 needs 240 luma samples for the 10 rows of 24 and half as many for the interleaved
        // chroma, 360 in total.
        const size_t yuvSamples = static_cast<size_t>(h) * stride * 3 / 2;
        std::vector<uint16_t> mine(yuvSamples, kSentinel), theirs(yuvSamples, kSentinel);
        ASSERT_EQ(rgbGamma10yuv(points.data(), static_cast<int>(points.size()), rgb10.data(), mine.data(), w, h,
                                stride, 10),
                  0);
        auto runInfo = pipelinetest::MakeRunInfo(nullptr);
        // The back end reads its curve from the run information, so the copy has to come before
        // the call.
        std::copy(gammaIpe.begin(), gammaIpe.end(), runInfo->gammaIpe);
        Rgb2YuvParams params = {};
        params.width = w;
        params.height = h;
        params.stride = stride;
        params.sliceHeight = h;
        params.rgbData = rgb14;
        params.yuvResult = theirs.data();
        ASSERT_EQ(CallRgbToYuvOffline(&params, runInfo.get()), 0);
        // Both buffers began with the sentinel and are compared whole, so the two paths must also
        // agree on which samples they leave alone.
        EXPECT_EQ(mine, theirs);
    }
};

TEST_F(GammaYuvTest, EqualsTheBackEndsCpuPathWith257Points)
{
    std::vector<int> points(257);
    std::vector<uint32_t> ipe(257);
    for (int i = 0; i < 257; ++i) {
        // 257 points cut the 10-bit range into 256 segments of 4 codes. The added 0.5 rounds to
        // nearest, and the last point is 1023.
        points[i] = std::min(1023, static_cast<int>(1023.0 * std::pow(i / 256.0, 1 / 2.2) + 0.5));
        ipe[i] = static_cast<uint32_t>(points[i]);
    }
    Compare(points, ipe);
}

TEST_F(GammaYuvTest, EqualsTheBackEndsCpuPathWith65Points)
{
    // Steps of multiples of 4 make the 257-point form of the same curve exact; the expansion holds
    // the last segment flat, so the curve ends flat in both forms.
    std::vector<int> points(65);
    for (int i = 0; i < 65; ++i) {
        // Points 63 and 64 both use 63 / 63 and are 1020, which gives the flat last segment. The
        // factor 4 outside the cast keeps each point a multiple of 4.
        points[i] = 4 * static_cast<int>(255.0 * std::pow(std::min(i, 63) / 63.0, 1 / 2.2));
    }
    std::vector<uint32_t> ipe(257);
    for (int k = 0; k < 256; ++k) {
        // Three points are interpolated between each pair. Points 0 and 1 are 0 and 152, so ipe[1]
        // to ipe[3] are 38, 76 and 114 with no remainder lost.
        ipe[k] = static_cast<uint32_t>(points[k / 4] + (k % 4) * (points[k / 4 + 1] - points[k / 4]) / 4);
    }
    // The last point is set apart from the loop, since k = 256 would read points[65], one past the
    // end.
    ipe[256] = static_cast<uint32_t>(points[64]);
    Compare(points, ipe);
}

TEST_F(GammaYuvTest, PointCountsOtherThanPowersOfTwoPlusOneAreRefused)
{
    // 100 points make 99 segments, which is not a power of two.
    std::vector<int> points(100, 500);
    std::vector<uint16_t> rgb(4 * 2 * 3, 100), yuv(4 * 2 * 3 / 2, kSentinel);
    EXPECT_EQ(rgbGamma10yuv(points.data(), 100, rgb.data(), yuv.data(), 4, 2, 4, 10), -999);
    // The refusal comes before any output is written, so the whole buffer still holds the
    // sentinel.
    EXPECT_EQ(yuv, std::vector<uint16_t>(yuv.size(), kSentinel));
    EXPECT_EQ(GetLiveBlockCount(), 0u);
}

// ---- de-gamma of interleaved RGB ----

TEST_F(PeripheryTest, DeGammaOfInterleavedRgbIsThePlaneDeGammaOverItsSamples)
{
    std::vector<int32_t> points(257);
    for (int i = 0; i < 257; ++i) {
        points[i] = std::min(1023, static_cast<int>(1023.0 * std::pow(i / 256.0, 1 / 2.2) + 0.5));
    }
    GammaDefParam def = {};
    // The definition is built from the forward gamma curve in 10-bit codes, while the samples
    // below are 14-bit, as the last argument of the calls says.
    ASSERT_EQ(GammaDefInitFromRunInfo(points.data(), 257, 10, &def), 0);
    const int w = 13, h = 4, stride = 16;
    std::vector<uint16_t> rgb(static_cast<size_t>(h) * stride * 3);
    for (size_t i = 0; i < rgb.size(); ++i) {
        // A row is 48 samples, of which the first 39 are picture and the other 9 padding.
        const bool inRow = i % (3 * stride) < static_cast<size_t>(3 * w);
        rgb[i] = inRow ? static_cast<uint16_t>(i * 37 % 16384) : kSentinel;
    }
    std::vector<uint16_t> mine(rgb.size(), kSentinel), plane(rgb.size(), kSentinel);
    ASSERT_EQ(DeGammaIspRgb(&def, rgb.data(), mine.data(), w, h, stride, 14), 0);
    // The same memory is read as one plane three times as wide, 39 samples in a stride of 48.
    // De-gamma treats each sample alone, so both views must agree.
    ASSERT_EQ(DeGammaIsp(&def, rgb.data(), plane.data(), 3 * w, h, 3 * stride, 14), 0);
    EXPECT_EQ(mine, plane);
    EXPECT_EQ(mine[3 * w], kSentinel);  // the row's padding
    EXPECT_EQ(DeGammaIspRgb(&def, nullptr, mine.data(), w, h, stride, 14), -995);
    // The definition is released before the count is taken, which expects no live block at all.
    GammaDefUninit(&def);
    EXPECT_EQ(GetLiveBlockCount(), 0u);
}

// ---- the GPU resizer ----

TEST_F(PeripheryTest, GpuResizeMatchesItsKernelsTwin)
{
    struct Case {
        int sw, sh, ss, dw, dh, ds;
    };
    // One enlargement, one reduction and a reduction to a single pixel, the last without any
    // padding.
    for (const Case c : {Case{37, 23, 40, 101, 59, 104}, Case{130, 70, 136, 33, 17, 40}, Case{5, 3, 5, 1, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
        uint16_t* src = Pool<uint16_t>(static_cast<size_t>(c.sh) * c.ss);
        uint16_t* dst = Pool<uint16_t>(static_cast<size_t>(c.dh) * c.ds);
        for (int y = 0; y < c.sh; ++y) {
            for (int x = 0; x < c.ss; ++x) {
                // The source padding differs from the picture beside it, so a resizer that
                // interpolates past the width gives a different last column.
                src[y * c.ss + x] = x < c.sw ? static_cast<uint16_t>((x * 997 + y * 311) % 65536) : kSentinel;
            }
        }
        std::fill_n(dst, static_cast<size_t>(c.dh) * c.ds, kSentinel);
        std::vector<uint16_t> twin(static_cast<size_t>(c.dh) * c.ds, kSentinel);
        // The twin leaves the destination padding alone, so the full comparison below also catches
        // writes past the row.
        drctwin::ResizeNet(src, c.sw, c.sh, c.ss, twin.data(), c.dw, c.dh, c.ds);
        ASSERT_EQ(ResizeImageU16Gpu(src, dst, c.sw, c.sh, c.ss, c.dw, c.dh, c.ds), 0);
        for (size_t i = 0; i < twin.size(); ++i) {
            ASSERT_EQ(dst[i], twin[i]) << "sample " << i;
        }
        // A resize must give back the cl_mem objects it made before it returns.
        EXPECT_EQ(GetGpuClMemCount(), startCount_);
    }
}

TEST_F(PeripheryTest, GpuResizeRefusesAnEmptyDestination)
{
    uint16_t* src = Pool<uint16_t>(64);
    uint16_t* dst = Pool<uint16_t>(64);
    struct Case {
        int dw, dh;
    };
    // A zero width, a zero height and a negative width are tried. Each must be refused without
    // leaving a cl_mem behind.
    for (const Case c : {Case{0, 4}, Case{4, 0}, Case{-2, 4}}) {
        EXPECT_EQ(ResizeImageU16Gpu(src, dst, 8, 8, 8, c.dw, c.dh, 8), -995) << c.dw << "x" << c.dh;
        EXPECT_EQ(GetGpuClMemCount(), startCount_);
    }
    EXPECT_EQ(ResizeImageU16Gpu(nullptr, dst, 8, 8, 8, 4, 4, 8), -995);
}

// ---- skin push-back and the logged de-shoot set-up ----

TEST_F(PeripheryTest, SkinPushBackLoadsAndClampsThePlaneUnderItsSwitch)
{
    const std::string root = ::testing::TempDir() + "h39_pushback";
    SetDeviceRootForTest(root.c_str());
    // The path is resolved after the root is set, so that it points into the temporary directory.
    const std::string path = DevicePath("/data/vendor/camera/img/skin_mask.dat");
    std::string dir = root;
    mkdir(dir.c_str(), 0755);
    // mkdir makes one level at a time, so parents come first. Its result is ignored because the
    // directories may exist from an earlier run.
    for (const char* part : {"/data", "/vendor", "/camera", "/img"}) {
        dir += part;
        mkdir(dir.c_str(), 0755);
    }
    const float values[] = {0.25f, -1.0f, 2.0f, std::nanf(""), 1.0f, 0.0f};
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(values, sizeof(float), 6, f);
    fclose(f);
    float plane[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(PushBackOn(plane, 3, 2), 0);  // switch off: untouched
    EXPECT_EQ(plane[0], 9.0f);
    {
        ScopedProperty on("vendor.debug.kovra.pushback.raw", "1");
        // The same call now loads the file, because the property is set for the length of this
        // block.
        EXPECT_EQ(PushBackOn(plane, 3, 2), 0);
    }
    // -1 rises to 0, 2 falls to 1 and NaN becomes 0, so the plane holds weights within 0 to 1.
    const float want[] = {0.25f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(plane[i], want[i]) << i;
    }
    remove(path.c_str());
    SetDeviceRootForTest(nullptr);
}

TEST(InitDeshootParam, LoggedFormWritesTheFieldsAndItsLine)
{
    // The log is emptied first, so that the line found below comes from this call.
    ClearLog();
    DeshootParam p = {};
    InitDeshootParamLogged(&p, 14);
    EXPECT_EQ(p.sfRadis, 2);
    EXPECT_EQ(p.sfLumaTh, 511);
    EXPECT_EQ(p.removeShootTh, 655);
    EXPECT_EQ(p.removeShootLumaTh, 511);
    EXPECT_TRUE(LogContains(
        "[HDR+] deshoot param: sfRadis = 2, sfLumaTh = 511, removeShootTh = 655, removeShootLumaTh = 511"));
}

}  // namespace

namespace {

TEST(DoImgShiftLOperation, MissingSourceWritesNothing)
{
    std::vector<uint16_t> dst(64, kSentinel);
    ClearLog();
    DoImgShiftLOperation(dst.data(), nullptr, 0, 0, 8, 4, 8, 4, 8);
    EXPECT_TRUE(LogContains("input param error"));
    // The null source is noticed before the destination is touched, so its 64 samples are
    // unchanged.
    EXPECT_EQ(dst, std::vector<uint16_t>(64, kSentinel));
}

}  // namespace

namespace {

TEST(InitOperationCopy, SetsInitOperationsFlagsWithoutItsLine)
{
    auto tag = std::make_unique<TAG_DRC_PARAM>();
    std::memset(tag.get(), 0, sizeof(TAG_DRC_PARAM));
    tag->rawInfo.isoSpeed = 800;  // low ISO, light level 200: not dark
    tag->rawInfo.expoTime = 400;
    // Non-zero context and switch values make a field that one of the two functions forgets differ
    // from the other's.
    tag->ctxWordB = 7;
    tag->ctxByteB = 3;
    tag->xmlCfgParams.drcCfgParams.sd[0].opt_switch[3] = 5;
    DrcFrameParam viaInit, viaCopy;
    // Both records are zeroed as raw bytes because memcmp below also compares the padding between
    // fields.
    std::memset(&viaInit, 0, sizeof(viaInit));
    std::memset(&viaCopy, 0, sizeof(viaCopy));
    viaInit.faceNum = viaCopy.faceNum = 2;
    InitOperation(nullptr, &viaInit, 0, 0, 0, tag.get());
    // InitOperation has run by now, so clearing the log here leaves just what InitOperationCopy
    // writes.
    ClearLog();
    EXPECT_EQ(InitOperationCopy(nullptr, &viaCopy, tag.get()), 0);
    EXPECT_FALSE(LogContains("[HDR+] enter"));
    EXPECT_EQ(std::memcmp(&viaInit, &viaCopy, sizeof(viaInit)), 0);
    EXPECT_EQ(viaCopy.isLowIso, 1);
    EXPECT_EQ(viaCopy.hasFace, 1);
    EXPECT_EQ(viaCopy.isDarkScene, 0);
    EXPECT_EQ(viaCopy.ctxValue, 7);
}

TEST(DumpAiDrcResult, WritesTheResultRowsUnderItsSwitch)
{
    const std::string root = ::testing::TempDir() + "h39_dump";
    SetDeviceRootForTest(root.c_str());
    std::string dir = root;
    mkdir(dir.c_str(), 0755);
    for (const char* part : {"/data", "/vendor", "/camera", "/img", "/output"}) {
        dir += part;
        mkdir(dir.c_str(), 0755);
    }
    const std::string path = DevicePath("/data/vendor/camera/img/output/AiDrc_Result_De.dat");
    // A file left by an earlier run would defeat the check that nothing is written while the
    // switch is off.
    remove(path.c_str());
    auto record = std::make_unique<StSoftIspParam>();
    std::memset(record.get(), 0, sizeof(StSoftIspParam));
    const int w = 4, h = 2, stride = 5;
    std::vector<uint16_t> rgb(static_cast<size_t>(h) * stride * 3);
    for (size_t i = 0; i < rgb.size(); ++i) {
        // Each sample holds its own index, so a wrong row offset shows in the values.
        rgb[i] = static_cast<uint16_t>(i);
    }
    record->dreInput.rgbData = rgb.data();
    record->dreInput.width = w;
    record->dreInput.height = h;
    record->dreInput.stride = stride;
    // This property stays set to the end of the test, so the first call shows that it is not
    // enough without the module switch.
    ScopedProperty gate("vendor.debug.orvane.openDump", "1");
    DumpAiDrcResult(record.get());  // switch off: no file
    FILE* none = fopen(path.c_str(), "rb");
    EXPECT_EQ(none, nullptr);
    if (none != nullptr) {
        fclose(none);
    }
    {
        ScopedProperty on("vendor.debug.kovra.print.moduleResult", "1");
        DumpAiDrcResult(record.get());
    }
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // One element more than expected is requested, so a file that is too long reads as 25 samples
    // and fails the count of 24.
    std::vector<uint16_t> got(3 * w * h + 1, 0);
    const size_t n = fread(got.data(), sizeof(uint16_t), got.size(), f);
    fclose(f);
    ASSERT_EQ(n, static_cast<size_t>(3 * w * h));  // rows of 3 w samples, no padding
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < 3 * w; ++x) {
            // The file is packed while the source has a stride, so row 1 starts at sample 12 in
            // the file and at 15 in the source.
            EXPECT_EQ(got[y * 3 * w + x], rgb[y * 3 * stride + x]);
        }
    }
    remove(path.c_str());
    SetDeviceRootForTest(nullptr);
}

}  // namespace
