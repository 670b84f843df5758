// The per-frame preparation on PoCL: the ghost-map mix over the two strided blurs, the
// under-exposure mask's dilation radius and in-place GPU blur, the frame views and the frame's
// road through warp, gain, ghost detection and ghost-map weight.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/dump.h"
#include "common/mem_pool.h"
#include "filter/gaussian_gpu.h"
#include "filter/gaussian_stride.h"
#include "fusion/exposure_gain.h"
#include "fusion/fusion_params.h"
#include "fusion/fusion_stages.h"
#include "fusion/rgb_slf_eshort.h"
#include "gpu/gpu_test_env.h"
#include "gpu/mat.h"
#include "support/test_support.h"

namespace {

uint32_t g_state = 4242;
// A linear congruential generator whose unsigned arithmetic wraps modulo 2^32. The low 8 bits are
// dropped because they repeat after short periods. The state runs on from one call to the next, so
// a map's noise depends on the calls made before it.
uint32_t Next()
{
    g_state = g_state * 1664525u + 1013904223u;
    return g_state >> 8;
}

class SlfTest : public PoolGpuTest {
protected:
    // The fusion record can still hold an OpenCL buffer that wraps a pool block, so it is
    // destroyed before the base class tears down. Resetting the hook keeps the fake dilation out
    // of later tests.
    void TearDown() override
    {
        SetDilMaxForTest(nullptr);
        DestroyFusionParams();
        PoolGpuTest::TearDown();
    }

    template <typename T>
    T* AllocOf(size_t count)
    {
        // Alloc counts in bytes and takes an int, so count * sizeof(T) must fit one.
        return reinterpret_cast<T*>(Alloc(static_cast<int>(count * sizeof(T))));
    }

    // A blocky ghost map (so the blurs have edges) of h rows at stride s, padding included.
    uint8_t* GhostMap(int h, int s)
    {
        uint8_t* map = AllocOf<uint8_t>(static_cast<size_t>(h) * s);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < s; ++x) {
                // Cells of 7 x 5 pixels: those whose cell column and row add up to a multiple of 3
                // are 255, the others are noise from 0 to 39. Pixel (14, 5) lies in cell (2, 1)
                // and is 255; pixel (7, 0) lies in cell (1, 0) and is noise.
                map[y * s + x] = ((x / 7 + y / 5) % 3 == 0) ? 255 : static_cast<uint8_t>(Next() % 40);
            }
        }
        return map;
    }
};

// ---- GetMaskMulScale ----

TEST_F(SlfTest, GhostMapMixedWithItsTwoBlurs)
{
    const int w = 96;
    const int h = 64;
    // The 32 columns between width and stride are there to show that the mix leaves padding alone.
    const int s = 128;
    const size_t n = static_cast<size_t>(h) * s;
    StRgbSLFParam rgbSLF = {};
    rgbSLF.width = w;
    rgbSLF.height = h;
    rgbSLF.stride = s;
    rgbSLF.ghostMap = GhostMap(h, s);
    rgbSLF.ghostMapBlur = AllocOf<uint16_t>(n);
    StDreParam dre = {};
    dre.w[kDreGhostBlurLength].i = 13;
    dre.w[kDreGhostBlurLength + 1].i = 49;
    dre.w[kDreGhostBlurSigma].f = 3.0f;
    dre.w[kDreGhostBlurSigma + 1].f = 9.0f;

    // The two blurs as the mix must see them.
    uint8_t* blurB = AllocOf<uint8_t>(n);
    uint8_t* blurA = AllocOf<uint8_t>(n);
    ASSERT_EQ(GaussianBlurStrideOpt(rgbSLF.ghostMap, blurB, w, h, s, s, 13, 3.0f), 0);
    ASSERT_EQ(GaussianBlurStrideOpt(rgbSLF.ghostMap, blurA, w, h, s, s, 49, 9.0f), 0);
    // Counted after the test's own blocks are taken, so any difference later comes from the work
    // planes of GetMaskMulScale.
    const size_t liveBefore = GetLiveBlockCount();

    struct {
        int w7, w8, w9;
    } const cases[] = {{256, 0, 0}, {0, 0, 0}, {153, 76, 27}};
    // The weights of the third case add up to 153 + 76 + 27 = 256, so the largest possible sum is
    // 256 * 255 = 65280, which still fits 16 bits.
    for (const auto& c : cases) {
        dre.w[kDreGhostMixWeight].i = c.w7;
        dre.w[kDreGhostMixWeight + 1].i = c.w8;
        dre.w[kDreGhostMixWeight + 2].i = c.w9;
        // Refilled for each case, so that a result left from the case before cannot pass and the
        // padding has a known value to keep.
        std::fill(rgbSLF.ghostMapBlur, rgbSLF.ghostMapBlur + n, 0xBEEF);
        ASSERT_EQ(GetMaskMulScale(&rgbSLF, &dre), 0);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < s; ++x) {
                const size_t i = static_cast<size_t>(y) * s + x;
                // The first weight belongs to the map itself, the second to the 13-tap blur and
                // the third to the 49-tap blur. Columns from w on must still hold the fill.
                const uint16_t expected =
                    x < w ? static_cast<uint16_t>(c.w7 * rgbSLF.ghostMap[i] + c.w8 * blurB[i] + c.w9 * blurA[i])
                          : 0xBEEF;
                ASSERT_EQ(rgbSLF.ghostMapBlur[i], expected) << c.w7 << "," << c.w8 << "," << c.w9 << " at " << x
                                                            << "," << y;
            }
        }
        EXPECT_EQ(GetLiveBlockCount(), liveBefore) << "work planes freed";
    }
    // The 256 case is 256 x the map; the blurs differ from the map, so the mix is no copy.
    EXPECT_NE(std::memcmp(blurA, rgbSLF.ghostMap, n), 0);
}

// A reduced blur writes whole blocks only: beyond them the mix reads 0, not the pool's old bytes
// (the fixture's pool fills new blocks with 0xAB).
TEST_F(SlfTest, MixReadsZeroBeyondAReducedBlur)
{
    // This size leaves two columns and two rows beyond 96 x 64, the part that the reduced blur
    // fills.
    const int w = 98;
    const int h = 66;
    const int s = 128;
    const size_t n = static_cast<size_t>(h) * s;
    StRgbSLFParam rgbSLF = {};
    rgbSLF.width = w;
    rgbSLF.height = h;
    rgbSLF.stride = s;
    rgbSLF.ghostMap = GhostMap(h, s);
    rgbSLF.ghostMapBlur = AllocOf<uint16_t>(n);
    StDreParam dre = {};
    dre.w[kDreGhostBlurLength].i = 13;
    dre.w[kDreGhostBlurLength + 1].i = 49;
    dre.w[kDreGhostBlurSigma].f = 3.0f;
    dre.w[kDreGhostBlurSigma + 1].f = 9.0f;
    // The other two weights stay 0, so the output is the long blur times 256 and its unwritten
    // border can be seen directly.
    dre.w[kDreGhostMixWeight + 2].i = 256;  // the 49-tap blur alone
    uint8_t* blurA = AllocOf<uint8_t>(n);
    // The blur leaves the border of its output as it found it, so the reference plane must be
    // cleared first to hold the expected zeros there.
    std::fill(blurA, blurA + n, 0);
    ASSERT_EQ(GaussianBlurStrideOpt(rgbSLF.ghostMap, blurA, w, h, s, s, 49, 9.0f), 0);
    ASSERT_EQ(GetMaskMulScale(&rgbSLF, &dre), 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * s + x;
            ASSERT_EQ(rgbSLF.ghostMapBlur[i], 256 * blurA[i]) << x << "," << y;
            if (x >= 96 || y >= 64) {
                // A work plane that was not cleared would show here as 256 * 0xAB = 43776.
                ASSERT_EQ(rgbSLF.ghostMapBlur[i], 0) << x << "," << y;
            }
        }
    }
}

TEST_F(SlfTest, MixRefusesAndReportsFailures)
{
    StRgbSLFParam rgbSLF = {};
    rgbSLF.width = 32;
    rgbSLF.height = 16;
    rgbSLF.stride = 32;
    rgbSLF.ghostMap = GhostMap(16, 32);
    rgbSLF.ghostMapBlur = AllocOf<uint16_t>(32 * 16);
    StDreParam dre = {};
    dre.w[kDreGhostBlurLength].i = 9;
    dre.w[kDreGhostBlurLength + 1].i = 9;
    EXPECT_EQ(GetMaskMulScale(&rgbSLF, nullptr), -995);
    EXPECT_TRUE(LogContains("Input is nullptr"));
    const size_t live = GetLiveBlockCount();
    testhost::MemoryFaults faults;
    // The first plane has already been taken when the second fails, so the live count below checks
    // that it is given back.
    faults.failMallocAfter = 1;  // the second work plane
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(GetMaskMulScale(&rgbSLF, &dre), -1000);
    // The faults are switched off so that the next call gets as far as the blurs.
    testhost::SetMemoryFaults(testhost::MemoryFaults());
    EXPECT_EQ(GetLiveBlockCount(), live);
    // A blur length the blurs refuse comes back as the blur's status, the planes freed.
    dre.w[kDreGhostBlurLength + 1].i = 56;
    EXPECT_EQ(GetMaskMulScale(&rgbSLF, &dre), -999);
    EXPECT_EQ(GetLiveBlockCount(), live);
}

// ---- GetMaskUnderExposure ----

std::vector<int> g_radii;
// Set by the test before each call and painted by FakeDilMax. It changes with the case, so a mask
// left from an earlier case cannot match.
uint8_t g_dilatedValue = 0;

// Stands in for the dilation: records the radius, writes a pattern and wraps the mask into the
// fusion's buffer, as the dilation does.
int FakeDilMax(uint8_t* mask, int width, int height, int stride, int radius)
{
    // The radius is recorded for the test to compare, since the fake's pattern does not depend on
    // it.
    g_radii.push_back(radius);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Blocks of 6 x 4 pixels with gaps of the same size between them give the blur that
            // follows edges in both directions.
            mask[y * stride + x] = ((x / 6) % 2 == 0 && (y / 4) % 2 == 0) ? g_dilatedValue : 0;
        }
    }
    DREFusionParams* params = GetFusionParams();
    ClMemObj obj;
    if (obj.CreateClMemObj(reinterpret_cast<char*>(mask), static_cast<unsigned>(height * stride), true) != 0) {
        return -990;
    }
    // The buffer is not released here: the record takes over the handle, and DestroyFusionParams
    // gives it back. The shift is stored beside it because the blur takes a handle and a shift
    // together.
    params->clMaskUnderExposure = {mask, obj.mem, static_cast<uint32_t>(obj.shift)};
    return 0;
}

TEST_F(SlfTest, UnderExposureMaskDilatedThenBlurredInPlace)
{
    const int w = 64;
    const int h = 48;
    const int s = 64;
    StFusionEShortParam p = {};
    p.width = w;
    p.height = h;
    p.stride = s;
    p.maskUnderExposure = AllocOf<uint8_t>(static_cast<size_t>(h) * s);
    // The three words drive the two steps: word 0, set per case below, gives the dilation radius,
    // word 1 the blur length and word 2 its sigma.
    p.dGhostParams[1].i = 27;
    p.dGhostParams[2].f = 6.0f;
    // The real dilation accepts a radius of 10 alone, so the fake is needed to let radii such as 9
    // and 0 through to the blur.
    SetDilMaxForTest(FakeDilMax);
    struct {
        int word;
        int radius;
    } const cases[] = {{40, 10}, {43, 10}, {39, 9}, {3, 0}};
    // The radius is the word divided by 4 and cut to a whole number: 40 and 43 both give 10, 39
    // gives 9 and 3 gives 0.
    for (const auto& c : cases) {
        // Emptied per case, so that the comparison also proves the dilation ran exactly once.
        g_radii.clear();
        g_dilatedValue = static_cast<uint8_t>(100 + c.word);
        p.dGhostParams[0].i = c.word;
        ASSERT_EQ(GetMaskUnderExposure(&p), 0) << c.word;
        EXPECT_EQ(g_radii, std::vector<int>{c.radius}) << c.word;
        // The blur may still be queued when the call returns. The queue has to be finished and the
        // CPU's view of the buffer refreshed before the mask is read.
        ASSERT_EQ(clFinish(Queue()), CL_SUCCESS);
        ASSERT_TRUE(InvalidateCache(p.maskUnderExposure));

        // The same blur of the dilated pattern on a buffer of its own.
        uint8_t* copy = AllocOf<uint8_t>(static_cast<size_t>(h) * s);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < s; ++x) {
                // Repeats the pattern of FakeDilMax, because the original mask has by now been
                // overwritten by the blur.
                copy[y * s + x] = ((x / 6) % 2 == 0 && (y / 4) % 2 == 0 && x < w) ? g_dilatedValue : 0;
            }
        }
        ClMemObj obj;
        ASSERT_EQ(obj.CreateClMemObj(reinterpret_cast<char*>(copy), static_cast<unsigned>(h * s), true), 0);
        GaussianBlurParams blur = {};
        blur.width = w;
        blur.height = h;
        blur.strideIn = s;
        blur.strideOut = s;
        blur.kLength = 27;
        blur.sigma = 6.0f;
        // Source and destination are the same buffer, as in the code under test, so the two
        // results can be compared byte for byte.
        ASSERT_EQ(GaussianBlurStrideGPU(obj.mem, obj.shift, obj.mem, obj.shift, &blur), 0);
        ASSERT_EQ(clFinish(Queue()), CL_SUCCESS);
        ASSERT_TRUE(InvalidateCache(copy));
        // The parameters and the buffer go back after clFinish, when the GPU no longer uses them.
        EXPECT_EQ(ReleaseBlurParams(&blur), 0);
        EXPECT_EQ(ReleaseMemCl(obj), 0);
        int differing = 0;
        bool blurred = false;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                differing += p.maskUnderExposure[y * s + x] != copy[y * s + x] ? 1 : 0;
                const uint8_t v = p.maskUnderExposure[y * s + x];
                // Looks for a value that is neither 0 nor the painted one. Without it, two masks
                // that were both left unblurred would agree and pass. For word 40 the painted
                // value is 140, so an edge value such as 70 counts.
                blurred = blurred || (v != 0 && v != g_dilatedValue);
            }
        }
        EXPECT_EQ(differing, 0) << c.word;
        EXPECT_TRUE(blurred) << "the dilated mask was blurred, not left as it was";
        // Done inside the loop because the next FakeDilMax call overwrites the record's handle,
        // and the old buffer could then no longer be released.
        DestroyFusionParams();  // releases the blur record and the mask's buffer, as the driver does
    }
}

TEST_F(SlfTest, UnderExposureMaskStopsAtARefusedDilation)
{
    StFusionEShortParam p = {};
    p.width = 16;
    p.height = 8;
    p.stride = 16;
    p.maskUnderExposure = AllocOf<uint8_t>(16 * 8);
    // No fake is installed here, so the real dilation receives 36 / 4 = 9.
    p.dGhostParams[0].i = 36;  // radius 9: only 10 is accepted
    p.dGhostParams[1].i = 27;
    EXPECT_EQ(GetMaskUnderExposure(&p), -995);
    EXPECT_TRUE(LogContains("invalidate r:9"));
    ASSERT_NE(GetFusionParams(), nullptr);
    // The blur is recorded after a successful dilation, so a refusal must leave the list empty.
    EXPECT_TRUE(GetFusionParams()->blurList.empty()) << "no blur record without a dilated mask";
    EXPECT_EQ(GetMaskUnderExposure(nullptr), -995);
}

// ---- the frame ----

class SlfFrameTest : public SlfTest {
protected:
    // Small frame of 48 x 40 pixels at a stride of 64. The 16 padding columns separate code that
    // steps by the stride from code that steps by the width.
    static constexpr int kW = 48;
    static constexpr int kH = 40;
    static constexpr int kS = 64;

    void SetUp() override
    {
        // The base set-up comes first because AllocOf below draws from its pool.
        SlfTest::SetUp();
        const size_t planes = static_cast<size_t>(3) * kH * kS;
        rgbSLF_.bitWidth = 12;
        rgbSLF_.width = kW;
        rgbSLF_.height = kH;
        rgbSLF_.stride = kS;
        rgbSLF_.refImage = AllocOf<uint16_t>(planes);
        rgbSLF_.ghostMap = AllocOf<uint8_t>(static_cast<size_t>(kH) * kS);
        rgbSLF_.ghostMapBlur = AllocOf<uint16_t>(static_cast<size_t>(kH) * kS);
        for (size_t i = 0; i < planes; ++i) {
            // Nearly flat reference, with values from 2000 to 2006.
            rgbSLF_.refImage[i] = static_cast<uint16_t>(2000 + i % 7);
        }
        for (uint16_t*& frame : eShort_) {
            frame = AllocOf<uint16_t>(planes);
            for (size_t i = 0; i < planes; ++i) {
                // Neighbouring samples differ by 13 except where the pattern wraps at 4000, so a
                // shift by one pixel changes the values.
                frame[i] = static_cast<uint16_t>((i * 13) % 4000);
            }
        }
        const float range[2] = {0.4f, 0.9f};
        // These exposure numbers lead to the gain of 0.5 that the frame tests expect.
        ASSERT_EQ(InitEShortFrmExposureGain(&rgbSLF_.exposureGain, &rgbSLF_.exposureGain, 100, 50, 100, 400, 6000,
                                            range, 4.0f),
                  0);
        rgbSLF_.hMatrix = HMatrix{{1, 0, 1, 0, 1, 0, 0, 0, 1}};  // one pixel to the left
        // The grey reference the weight mask leaves, and the ghost and ghost-map words.
        rgbSLF_.grayDataRef = AllocOf<uint16_t>(static_cast<size_t>(kH) * kS);
        // 2006 is the largest value in the reference planes.
        std::fill(rgbSLF_.grayDataRef, rgbSLF_.grayDataRef + static_cast<size_t>(kH) * kS, 2006);
        // Each ramp is two words in a row, its start and its end.
        for (int w : {kDreBetaRamp, kDreGhostWeightRamp, kDreAlphaRamp}) {
            dre_.w[w].f = 0.9f;
            dre_.w[w + 1].f = 0.99f;
        }
        dre_.w[kDreGhostBlurLength].i = 13;
        dre_.w[kDreGhostBlurLength + 1].i = 15;  // within the frame's 48 x 40
        dre_.w[kDreGhostBlurSigma].f = 3.0f;
        dre_.w[kDreGhostBlurSigma + 1].f = 9.0f;
        // The mix weights add up to 256, which keeps the weighted sum within 16 bits.
        dre_.w[kDreGhostMixWeight].i = 153;
        dre_.w[kDreGhostMixWeight + 1].i = 76;
        dre_.w[kDreGhostMixWeight + 2].i = 27;
    }

    StRgbSLFParam rgbSLF_ = {};
    StRgbSlfFrame frame_ = {};
    StDreParam dre_ = {};
    uint16_t* eShort_[2] = {};
};

TEST_F(SlfFrameTest, ViewsAndFirstFrame)
{
    // The views share the caller's memory and do not own it. The match and warp views point at the
    // same E-short buffer, and the third plane starts 2 * 40 * 64 = 5120 samples in.
    ASSERT_EQ(InitRgbSlfEShort(&rgbSLF_, &frame_, eShort_[0], 1), 0);
    EXPECT_EQ(rgbSLF_.eShortImage, eShort_[0]);
    EXPECT_EQ(frame_.refPic.plane[0], rgbSLF_.refImage);
    EXPECT_EQ(frame_.matchPic.plane[0], eShort_[0]);
    EXPECT_EQ(frame_.warpPic.plane[0], eShort_[0]);
    EXPECT_EQ(frame_.warpPic.plane[2], eShort_[0] + 2 * kH * kS);
    EXPECT_EQ(frame_.refPic.own, 0);
    EXPECT_EQ(rgbSLF_.firstEShort.plane[0], eShort_[0]);
    // A second frame moves the views to its own buffer but leaves the first E-short view where
    // frame 1 put it.
    ASSERT_EQ(InitRgbSlfEShort(&rgbSLF_, &frame_, eShort_[1], 2), 0);
    EXPECT_EQ(frame_.warpPic.plane[0], eShort_[1]);
    EXPECT_EQ(rgbSLF_.firstEShort.plane[0], eShort_[0]) << "frame 2 is checked against frame 1";
}

TEST_F(SlfFrameTest, ViewsBeyondAnIntSizeAreRefused)
{
    // Three planes of 30000 x 30000 do not fit the views' byte count: refused, nothing read.
    rgbSLF_.width = 30000;
    rgbSLF_.height = 30000;
    rgbSLF_.stride = 30000;
    EXPECT_EQ(InitRgbSlfEShort(&rgbSLF_, &frame_, eShort_[0], 1), -1000);
    EXPECT_TRUE(LogContains("iMALLOC error!"));
    // frame_ starts zeroed, so a width of 0 means that no view was filled in before the refusal.
    EXPECT_EQ(frame_.refPic.width, 0);
    EXPECT_EQ(frame_.warpPic.width, 0);
    // The frame's entry point must hand on the same status and name the step that failed.
    EXPECT_EQ(RgbSLFEShort(&rgbSLF_, &frame_, eShort_[0], &dre_, 1), -1000);
    EXPECT_TRUE(LogContains("InitRgbSlf return error,ret:-1000"));
}

TEST_F(SlfFrameTest, FrameWarpsInPlaceThenRunsTheGhostDetection)
{
    const size_t planes = static_cast<size_t>(3) * kH * kS;
    // A copy is needed because the frame is processed in its own buffer.
    const std::vector<uint16_t> before(eShort_[0], eShort_[0] + planes);
    EXPECT_EQ(RgbSLFEShort(&rgbSLF_, &frame_, eShort_[0], &dre_, 1), 0);
    // Warped one pixel to the left, then brought to the reference scale by the ghost detection
    // (gain 0.5: twice the sample).
    for (int k = 0; k < 3; ++k) {
        for (int y = 0; y < kH; ++y) {
            const size_t row = (static_cast<size_t>(k) * kH + y) * kS;
            for (int x = 0; x < kW; ++x) {
                // Output x takes source x + 1, and the last column, 47, has no right neighbour and
                // keeps its own sample. Dividing by the gain of 0.5 doubles the value: 13 becomes
                // 26. Samples above 2047 come out above 4095, so the result is not clipped to 12
                // bits.
                ASSERT_EQ(eShort_[0][row + x], 2 * before[row + (x < kW - 1 ? x + 1 : x)]) << k << " " << x << ","
                                                                                             << y;
            }
        }
    }
    EXPECT_TRUE(LogContains("Exit ProcessRGBGhostDetectionEShort"));
    EXPECT_FALSE(LogContains("RGBGhostDetectionEShort return error"));
    EXPECT_EQ(rgbSLF_.exposureGain.gainCurrent[0], 0.5f) << "shutters under the threshold: metadata gain";
    // The frame's OpenCL buffers must be released by the time the call returns.
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
}

// The preview of the frame before its warp is drawn from the three planes, not read as one
// interleaved image.
TEST_F(SlfFrameTest, MatchPreviewDrawsTheThreePlanes)
{
    char dir[] = "/tmp/orvane_slfdump_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string savedDir = g_dumpDir;
    g_dumpDir = std::string(dir) + "/";
    const size_t plane = static_cast<size_t>(kH) * kS;
    for (int k = 0; k < 3; ++k) {
        // The planes get 160, 960 and 1760. Dropping the low 4 of 12 bits gives 10, 60 and 110,
        // one value per colour. As each plane is constant, the position of a pixel does not
        // matter.
        std::fill(eShort_[0] + k * plane, eShort_[0] + (k + 1) * plane, static_cast<uint16_t>(16 * (10 + 50 * k)));
    }
    {
        // This preview needs the general gate alone; no switch of its own is set.
        ScopedProperty gate("vendor.debug.orvane.openDump", "1");
        EXPECT_EQ(RgbSLFEShort(&rgbSLF_, &frame_, eShort_[0], &dre_, 1), 0);
    }
    g_dumpDir = savedDir;
    std::ifstream file(std::string(dir) + "/dre2-2rgbMatch_2221.ppm", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string header = "P6\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n255\n";
    // The picture holds 48 x 40 pixels of three bytes, 5760 in total, so the padding columns must
    // not be written.
    ASSERT_EQ(bytes.size(), header.size() + static_cast<size_t>(3) * kW * kH);
    EXPECT_EQ(bytes.compare(0, header.size(), header), 0);
    for (size_t i = header.size(); i < bytes.size(); i += 3) {
        // Reading the first plane as an interleaved image would give 10 for all three colours,
        // which the next two checks would catch.
        ASSERT_EQ(static_cast<unsigned char>(bytes[i]), 10);  // 12-bit samples shown as their high 8 bits
        ASSERT_EQ(static_cast<unsigned char>(bytes[i + 1]), 60);
        ASSERT_EQ(static_cast<unsigned char>(bytes[i + 2]), 110);
    }
    (void)std::system((std::string("rm -rf ") + dir).c_str());
}

TEST_F(SlfFrameTest, KeptGainDoesNotStopTheFrame)
{
    // An estimate far from the gain (about 0.005 x): 1004, the gain kept, the frame goes on.
    rgbSLF_.exposureGain.expoThreshold = 100;
    const size_t planes = static_cast<size_t>(3) * kH * kS;
    // A level of 10 against a reference of about 2003 gives a ratio near 0.005, a hundredth of the
    // current gain of 0.5. That is too far away to be accepted.
    std::fill(eShort_[0], eShort_[0] + planes, 10);
    EXPECT_EQ(RgbSLFEShort(&rgbSLF_, &frame_, eShort_[0], &dre_, 1), 0);
    EXPECT_TRUE(LogContains("gainDiff"));
    EXPECT_EQ(rgbSLF_.exposureGain.gainCurrent[0], 0.5f);
    EXPECT_TRUE(LogContains("Exit ProcessRGBGhostDetectionEShort"));
}

TEST_F(SlfFrameTest, FailedWarpEndsTheFrame)
{
    testhost::MemoryFaults faults;
    // The very first allocation fails. The error comes from the warp and not from the set-up of
    // the views, which shows that the views take no pool memory.
    faults.failMallocAfter = 0;
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(RgbSLFEShort(&rgbSLF_, &frame_, eShort_[0], &dre_, 1), -1000);
    EXPECT_TRUE(LogContains("RunRGBWarp return error,ret:-1000"));
    // The ghost detection must not start on a frame that was not warped.
    EXPECT_FALSE(LogContains("Enter ProcessRGBGhostDetectionEShort"));
    // A missing parameter block is reported with the status for bad arguments, which differs from
    // the one for failed memory.
    EXPECT_EQ(RgbSLFEShort(nullptr, &frame_, eShort_[0], &dre_, 1), -995);
}

}  // namespace
