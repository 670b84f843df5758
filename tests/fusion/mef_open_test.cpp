// The MEF set-up from 64-rounded input rows and its allocation failures; the mask opening
// (erosion at half size, dilation on PoCL) against erosion then dilation on the CPU; the two
// hole masks of a short pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <random>
#include <vector>

#include "common/mem_pool.h"
#include "filter/mask_morphology.h"
#include "common/device_root.h"
#include "common/dump.h"
#include "fusion/div_lsc_gpu.h"
#include "fusion/mef_hole_fill.h"
#include "fusion/mef_setup.h"
#include "gpu/gpu_test_env.h"
#include "host/test_host.h"
#include "resample/resample.h"
#include "support/test_support.h"

namespace {

using MefSetupGpuTest = PoolGpuTest;

// A row of 70 samples sits in a pitch of 128, which is 70 rounded up to a multiple of 64. The test
// follows one set of planes through InitRunMefHoleFill and UninitRunMefHoleFill, then makes the
// set-up fail at successive allocations.
TEST_F(MefSetupGpuTest, RowsOfA64RoundedPitchBecomeCompactPlanesWithWeightsAndMask)
{
    const int w = 70;
    const int h = 3;
    const int pitch = 128;
    // The 58 padding samples of each row keep 0xDEAD, so a copy that steps by the width instead of
    // the pitch picks up wrong values and fails the comparison below.
    std::vector<uint16_t> input(static_cast<size_t>(3) * h * pitch, 0xDEAD);
    for (int k = 0; k < 3; ++k) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // Column 5 of the middle plane holds 4095 in all three rows. The other samples
                // stay small, at most 200 + 69 + 2 = 271, so column 5 alone can pass the ramp.
                input[(k * h + y) * pitch + x] = static_cast<uint16_t>(k == 1 && x == 5 ? 4095 : 100 * k + x + y);
            }
        }
    }
    const int32_t words[kMefHoleFillWords] = {1, 0, 16, 1, 0, 8, 2, 77};
    // With 12-bit samples the ramp runs from about 2048 to about 3072, so the two pixels checked
    // for weight lie well outside it on either side.
    const float ramp[2] = {0.5f, 0.75f};
    uint8_t hole[w * h] = {};
    uint16_t grey[w * h] = {};
    MefHoleFillParam mef = {};
    ASSERT_EQ(InitRunMefHoleFill(words, hole, input.data(), w, h, &mef, 12, ramp, grey), 0);
    const auto* planes = static_cast<const uint16_t*>(mef.planes.plane[0]);
    for (int k = 0; k < 3; ++k) {
        for (int y = 0; y < h; ++y) {
            // Row y of plane k is row k * h + y of the whole stack. For k = 1, y = 2 that is row
            // 5: sample 350 in the compact planes against sample 640 in the input. The length is
            // in bytes, hence 2 * w.
            ASSERT_EQ(std::memcmp(planes + (k * h + y) * w, &input[(k * h + y) * pitch], 2 * w), 0) << k << " " << y;
        }
    }
    EXPECT_EQ(mef.stride, 70u);
    EXPECT_EQ(mef.weight[0], 0);     // channel max 200 below the ramp
    EXPECT_EQ(mef.weight[5], 1024);  // 4095 above it
    // The last of the eight words arrives unchanged as the hole pixel threshold.
    EXPECT_EQ(mef.holeFill.holePixelTh, 77);
    EXPECT_EQ(mef.holeFill.maskHole, hole);
    ASSERT_NE(mef.holeFill.maskOverExpo, nullptr);
    EXPECT_EQ(mef.holeFill.maskOverExpo[5], 255);
    // The neighbour's largest channel is 204, so the over-exposure mark must not spread from
    // column 5.
    EXPECT_EQ(mef.holeFill.maskOverExpo[4], 0);
    UninitRunMefHoleFill(&mef);
    EXPECT_EQ(mef.weight, nullptr);
    EXPECT_EQ(mef.planes.plane[0], nullptr);
    // This test takes no pool blocks of its own (the input is a vector, the masks are on the
    // stack), so the count must fall to exactly zero.
    EXPECT_EQ(GetLiveBlockCount(), 0u);
    // A failure at each allocation (planes, channel max, weights, table, mask) frees everything.
    for (int after = 0; after < 5; ++after) {
        // failMallocAfter lets that many allocations succeed and fails the next one: 0 hits the
        // planes, 4 hits the mask after four blocks have been taken.
        testhost::MemoryFaults faults;
        faults.failMallocAfter = after;
        testhost::SetMemoryFaults(faults);
        MefHoleFillParam failed = {};
        EXPECT_EQ(InitRunMefHoleFill(words, hole, input.data(), w, h, &failed, 12, ramp, grey), -1000) << after;
        // Default faults switch the injection off again before the result is examined and the next
        // round starts.
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        if (after < 4) {
            EXPECT_EQ(failed.weight, nullptr) << after;
            EXPECT_EQ(failed.planes.plane[0], nullptr) << after;
            EXPECT_EQ(GetLiveBlockCount(), 0u) << after;
        }
        if (after == 4) {  // the mask failed: planes and weights are freed too
            EXPECT_EQ(failed.weight, nullptr);
            EXPECT_EQ(GetLiveBlockCount(), 0u);
        }
    }
}

// Reference for MaskOpenOperation, built step by step on the CPU: enlarge the quarter mask to half
// size, erode it there in place, enlarge it to full size, then dilate with a square of side 2 *
// dilation + 1. The result has 4 * qW by 4 * qH bytes, each 0 or 255.
std::vector<uint8_t> CpuOpening(const std::vector<uint8_t>& quarter, int qW, int qH, int dilation, int erosion)
{
    const int hW = 2 * qW;
    const int hH = 2 * qH;
    std::vector<uint8_t> half(static_cast<size_t>(hW) * hH);
    UpSampleNearestX4U8(quarter.data(), half.data(), qW, qH, qW, hW);
    // EXPECT is used because the fatal ASSERT macros return without a value and cannot stand in a
    // function that returns a vector.
    EXPECT_EQ(Erosion(half.data(), hW, hH, erosion, erosion), 0);
    const int w = 2 * hW;
    const int h = 2 * hH;
    std::vector<uint8_t> full(static_cast<size_t>(w) * h);
    UpSampleNearestU8(half.data(), full.data(), hW, hH, hW, w, 2);
    std::vector<uint8_t> out(full.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            bool any = false;
            // The window is cut at the image borders, so pixels outside add nothing. With a
            // dilation of 3, row 0 looks at rows 0 to 3.
            for (int j = std::max(y - dilation, 0); j <= std::min(y + dilation, h - 1); ++j) {
                for (int i = std::max(x - dilation, 0); i <= std::min(x + dilation, w - 1); ++i) {
                    any = any || full[j * w + i] != 0;
                }
            }
            out[y * w + x] = any ? 255 : 0;
        }
    }
    return out;
}

TEST_F(MefSetupGpuTest, OpeningEqualsErosionThenDilationOnTheCpu)
{
    const int qW = 16;
    const int qH = 8;
    // The fixed seed gives the same mask on every run. About a third of its bytes are holes, which
    // gives the erosion many edges to work on.
    std::mt19937 rng(5);
    std::vector<uint8_t> quarter(qW * qH);
    for (uint8_t& b : quarter) {
        b = rng() % 3 == 0 ? 0 : 255;
    }
    // Full size is four times the quarter size in both directions: 64 x 32 = 2048 bytes for a 16 x
    // 8 mask.
    const int full = 16 * qW * qH;
    for (int radius : {1, 3}) {
        auto* mask = Alloc(full);
        std::memset(mask, 0, full);
        // The operation works in place: the quarter mask lies packed in the first 128 bytes of a
        // full-size buffer, and the result fills the whole buffer. The reference is therefore
        // computed from the untouched vector.
        std::memcpy(mask, quarter.data(), quarter.size());
        ASSERT_EQ(MaskOpenOperation(mask, qW, qH, 2 * qW, 2 * qH, radius, 1), 0);
        const std::vector<uint8_t> want = CpuOpening(quarter, qW, qH, radius, 1);
        for (int i = 0; i < full; ++i) {
            ASSERT_EQ(mask[i], want[i]) << "radius " << radius << " at " << i;
        }
    }
    // A radius without a kernel fails on the GPU.
    auto* mask = Alloc(full);
    std::memset(mask, 255, full);
    EXPECT_EQ(MaskOpenOperation(mask, qW, qH, 2 * qW, 2 * qH, 7, 1), -990);
    // The refused call must also give back its OpenCL buffers.
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
}

TEST_F(MefSetupGpuTest, HoleMasksOfAShortPairMarkTheWhiteCell)
{
    // 32 x 16 raw: quarter 8 x 4; the reference half-size Bayer 16 x 8, all white in RGGB.
    const int w = 32;
    const int h = 16;
    // The pairs name the four sites of a 2 x 2 cell in the order (0,0), (1,0), (0,1), (1,1).
    const BayerChannelPos pos = {{0, 1, 0, 1}, {0, 0, 1, 1}};
    // 16000 is close to the 14-bit maximum of 16383, while the two raw frames stay dark at 100.
    std::vector<uint16_t> ref(static_cast<size_t>(w / 2) * (h / 2), 16000);
    std::vector<uint16_t> raw(static_cast<size_t>(w) * h, 100);
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const MaskOpenRadius radius = {0, 1, 1, 0};
    // The two masks lie one after the other, w * h bytes each. The fill of 7 is neither 0 nor 255,
    // so a byte left unwritten fails the checks.
    std::vector<uint8_t> masks(2 * w * h, 7);
    ASSERT_EQ(CalcMefHoleMask(ref.data(), raw.data(), raw.data(), masks.data(), w, h, identity, identity, 8.0, &radius,
                              &pos, 14),
              0);
    EXPECT_TRUE(std::all_of(masks.begin(), masks.begin() + w * h, [](uint8_t b) { return b == 255; }));
    EXPECT_TRUE(std::all_of(masks.begin() + w * h, masks.end(), [](uint8_t b) { return b == 0; }));
    // The first three allocations fail in turn, and each failure must come back as -1000.
    for (int after = 0; after < 3; ++after) {
        testhost::MemoryFaults faults;
        faults.failMallocAfter = after;
        testhost::SetMemoryFaults(faults);
        EXPECT_EQ(CalcMefHoleMask(ref.data(), raw.data(), raw.data(), masks.data(), w, h, identity, identity, 8.0,
                                  &radius, &pos, 14),
                  -1000);
        testhost::SetMemoryFaults(testhost::MemoryFaults());
    }
}

}  // namespace

namespace {

// A file that cannot be opened gives an empty vector, which the tests below use as the sign that
// no dump was written. Samples are read as two bytes in the machine's own order.
std::vector<uint16_t> ReadFile(const std::string& path)
{
    std::vector<uint16_t> out;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return out;
    }
    uint16_t v = 0;
    while (std::fread(&v, 2, 1, file) == 1) {
        out.push_back(v);
    }
    std::fclose(file);
    return out;
}

// Dumps land only under the dump switch; the division's push-back reads the packed planes back.
TEST_F(MefSetupGpuTest, DumpAndPushBackRoundTrips)
{
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char root[] = "/tmp/orvane_mefdump_XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    // The root is set before the DevicePath calls, so that the dump and input folders are built
    // from the temporary directory.
    SetDeviceRootForTest(root);
    const std::string savedDir = g_dumpDir;
    g_dumpDir = DevicePath("/data/vendor/camera/img/output/");
    const std::string input = DevicePath("/data/vendor/camera/img/input/");
    ASSERT_EQ(std::system(("mkdir -p " + g_dumpDir + " " + input).c_str()), 0);
    const int w = 4;
    const int h = 2;
    const int s = 6;
    std::vector<uint16_t> rgb(3 * h * s);
    for (size_t i = 0; i < rgb.size(); ++i) {
        // The samples are all different, so a row taken from the wrong place is noticed.
        rgb[i] = static_cast<uint16_t>(i + 1);
    }
    DumpDreNetResult(rgb.data(), rgb.data(), w, h, s, 1);
    EXPECT_TRUE(ReadFile(g_dumpDir + "LOAD_ONLINE_BACK_netResult.dat").empty());  // switch off
    {
        ScopedProperty gate("vendor.debug.orvane.openDump", "1");
        DumpDreNetResult(rgb.data(), rgb.data(), w, h, s, 0);
    }
    const std::vector<uint16_t> net = ReadFile(g_dumpDir + "LOAD_ONLINE_BACK_netResult.dat");
    ASSERT_EQ(net.size(), static_cast<size_t>(3 * h * w));
    // The second output row starts at input sample 6, value 7. Ignoring the stride would give
    // sample 4, value 5.
    EXPECT_EQ(net[w], rgb[s]);  // rows at the stride
    EXPECT_TRUE(ReadFile(g_dumpDir + "LOAD_ONLINE_BACK_rgbDataDGain.dat").empty());

    // The division's result: push-back of a packed file, then its dump.
    const size_t packed = static_cast<size_t>(3) * w * h;
    std::vector<uint16_t> file(packed);
    for (size_t i = 0; i < packed; ++i) {
        file[i] = static_cast<uint16_t>(500 + i);
    }
    FILE* f = std::fopen((input + "rgb_slf_long_deinterlace_3.dat").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(file.data(), 2, packed, f), packed);
    std::fclose(f);
    auto* out = reinterpret_cast<uint16_t*>(Alloc(static_cast<int>(2 * packed)));
    // The output starts at zero, so finding the file's values in it proves that they were read
    // back.
    std::memset(out, 0, 2 * packed);
    // One plane pointer is enough here: the three planes follow each other without padding in a
    // single block.
    Pic pic = {0, {out, nullptr, nullptr, nullptr}, w, h, w, 3};
    DivLscFrameParam param = {};
    param.output = &pic;
    param.dumpIndex = 3;
    {
        ScopedProperty gate("vendor.debug.orvane.openDump", "1");
        ScopedProperty pushBack("vendor.debug.kovra.slfpushBackInter.raw", "1");
        ScopedProperty dump("vendor.Kovra.EShortSlf.dumpimg", "1");
        param.DumpDivLscResult();
    }
    EXPECT_TRUE(std::equal(file.begin(), file.end(), out));
    // The dump holds the pushed-back samples and not the zeros, which shows that the push-back
    // runs before the dump.
    EXPECT_EQ(ReadFile(g_dumpDir + "rgb_slf_long_deinterlace_3.dat"), file);
    g_dumpDir = savedDir;
    SetDeviceRootForTest(nullptr);
    (void)std::system((std::string("rm -rf ") + root).c_str());
}

}  // namespace

namespace {

TEST_F(MefSetupGpuTest, GhostMapDumpOnlyUnderItsSwitch)
{
    char dir[] = "/tmp/orvane_ghostdump_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string savedDir = g_dumpDir;
    g_dumpDir = std::string(dir) + "/";
    const int w = 8;
    const int h = 2;
    // The map has 64 bytes for each row of 8 pixels, while the image planes are packed at the
    // width.
    std::vector<uint8_t> ghost(64 * h, 200);
    std::vector<uint16_t> planes(3 * w * h, 1000);
    StRgbSLFParam slf = {};
    slf.width = w;
    slf.height = h;
    slf.bitWidth = 12;
    slf.ghostMap = ghost.data();
    StRgbSlfFrame frame = {};
    frame.warpPic = Pic{0, {planes.data(), planes.data() + w * h, planes.data() + 2 * w * h, nullptr}, w, h, w, 3};
    auto exists = [](const std::string& path) {
        FILE* file = std::fopen(path.c_str(), "rb");
        if (file != nullptr) {
            std::fclose(file);
        }
        return file != nullptr;
    };
    // The general gate stays open for the whole test, so the missing file after the first call can
    // be put down to the second switch alone.
    ScopedProperty gate("vendor.debug.orvane.openDump", "1");
    DumpEShortGhostMap(&slf, &frame, 2);
    EXPECT_FALSE(exists(g_dumpDir + "ghostMap_2.ppm"));
    {
        ScopedProperty dump("vendor.Kovra.EShortSlf.dumpimg", "1");
        DumpEShortGhostMap(&slf, &frame, 2);
    }
    EXPECT_TRUE(exists(g_dumpDir + "ghostMap_2.ppm"));
    // One call writes two previews, both numbered with the frame index.
    EXPECT_TRUE(exists(g_dumpDir + "long_no_ghost_2.ppm"));
    g_dumpDir = savedDir;
    (void)std::system((std::string("rm -rf ") + dir).c_str());
}

}  // namespace
