// The CPU hole filling and the MEF set-up pieces: box filter corners, the surface blur across a
// guide step, the window fill's untouched last row and column, the fast blur of a constant
// plane, the over-exposure masks, the nearest warp's borders, the whole MEF fill on a small
// hole, and the mask, Bayer and matrix helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "common/mem_pool.h"
#include "fusion/mef_hole_fill.h"
#include "fusion/mef_setup.h"
#include "host/test_host.h"
#include "support/test_support.h"

namespace {

// Fixture for tests whose code draws on the pool allocator. Each test starts with freshly reset
// memory and must end with no live block, so a buffer lost on an error path fails the test even
// when the return code was right.
class PoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The assertion returns from SetUp on failure, so the allocator is installed only once the
        // memory reset has succeeded.
        ASSERT_TRUE(testhost::ResetMemory(testhost::MemorySettings()));
        SetMemAllocator(testhost::Allocator());
    }
    void TearDown() override
    {
        // Tests leave their injected allocation fault armed when they finish, so it is lifted here
        // before the leak check and the host reset.
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        EXPECT_EQ(GetLiveBlockCount(), 0u);
        testhost::ResetHost();
    }
};

using BoxFilterTest = PoolTest;

TEST_F(BoxFilterTest, CornersAverageTheSamplesInsideAndNegativeRadiusClears)
{
    // The stride of 6 exceeds the width of 4, so a filter that confused the two would read wrong
    // neighbours or write into the padding.
    const int w = 4;
    const int h = 3;
    const int s = 6;
    std::vector<uint8_t> src(h * s);
    for (size_t i = 0; i < src.size(); ++i) {
        src[i] = static_cast<uint8_t>(10 * i + 3);
    }
    std::vector<uint8_t> dst(h * s, 0xEE);
    ASSERT_EQ(BoxFilterU8Cpu(src.data(), dst.data(), w, h, s, 1), 0);
    // Only the four samples inside the image count, and the divisor shrinks with them: 3 + 13 + 63
    // + 73 = 152, plus 2 for rounding, over 4 gives 38.
    EXPECT_EQ(dst[0], (src[0] + src[1] + src[s] + src[s + 1] + 2) / 4);
    // The last visible pixel is index 2 x 6 + 3 = 15, not the end of the buffer. Its neighbours
    // give 153 + 143 + 93 + 83 = 472, and 474 / 4 = 118.
    const int last = (h - 1) * s + w - 1;
    EXPECT_EQ(dst[last], (src[last] + src[last - 1] + src[last - s] + src[last - s - 1] + 2) / 4);
    EXPECT_EQ(dst[w], 0xEE);  // padding untouched
    ASSERT_EQ(BoxFilterU8Cpu(src.data(), dst.data(), w, h, s, -1), 0);
    // Both values are unsigned, so a zero sum proves that each of them is zero. A negative radius
    // is thus a successful clear, not an error.
    EXPECT_EQ(dst[0] + dst[last], 0);
    testhost::MemoryFaults faults;
    // With 0 here the very first allocation fails, and the filter has to report that as -1000.
    faults.failMallocAfter = 0;
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(BoxFilterU8Cpu(src.data(), dst.data(), w, h, s, 1), -1000);
}

TEST(SurfaceBlur, FlatGuideAveragesTheClampedWindowAndAStepDoesNotMix)
{
    const int w = 6;
    const int h = 2;
    std::vector<uint16_t> in = {100, 200, 300, 4000, 5000, 6000, 100, 200, 300, 4000, 5000, 6000};
    std::vector<uint16_t> flat(w * h, 50);
    std::vector<uint16_t> out(w * h);
    // Radius 1 gives a 3 x 3 window. At a border the edge sample is repeated, so the divisor stays
    // 9, unlike the box filter, which drops outside samples. Here 1200 + 4 over 9 gives 133.
    SurfaceBlurU16(in.data(), flat.data(), out.data(), w, h, w, 1, 14);
    // Corner: columns 0, 0, 1 twice over (rows clamped): (4 x 100 + 2 x 200 ... ) / 9.
    EXPECT_EQ(out[0], (6 * 100 + 3 * 200 + 4) / 9);
    // A guide step of 1639 (above 1638 at 14 bits) between columns 2 and 3.
    std::vector<uint16_t> step = {0, 0, 0, 1639, 1639, 1639, 0, 0, 0, 1639, 1639, 1639};
    SurfaceBlurU16(in.data(), step.data(), out.data(), w, h, w, 1, 14);
    // Samples across the step are left out of both the sum and the count. Column 2 keeps columns 1
    // and 2 over three rows, so 1503 / 6 = 250; column 3 keeps columns 3 and 4, so 27003 / 6 =
    // 4500.
    EXPECT_EQ(out[2], (3 * 200 + 3 * 300 + 3) / 6);
    EXPECT_EQ(out[3], (3 * 4000 + 3 * 5000 + 3) / 6);
    // 1637 apart they mix.
    std::replace(step.begin(), step.end(), 1639, 1637);
    SurfaceBlurU16(in.data(), step.data(), out.data(), w, h, w, 1, 14);
    // With the guide difference inside the limit all nine samples count again: 13500 + 4 over 9
    // gives 1500.
    EXPECT_EQ(out[2], (3 * 200 + 3 * 300 + 3 * 4000 + 4) / 9);
    SurfaceBlurU16(in.data(), step.data(), out.data(), w, h, w, -1, 14);
    // A negative radius copies the input through unchanged, where the box filter clears its output
    // instead.
    EXPECT_EQ(out, in);
}

TEST(WindowFill, HolesTakeTheWindowMeanLastRowAndColumnAndEmptyWindowsStay)
{
    const int w = 9;
    const int h = 9;
    const int s = 10;
    std::vector<uint16_t> plane(h * s, 1000);
    std::vector<uint8_t> valid(h * s, 0);
    // The two masks are independent: valid marks the samples that feed a window's mean, hole marks
    // the pixels that receive it. Pixels 0 and 1 are both, so they are averaged and then
    // overwritten too.
    std::vector<uint8_t> hole(h * s, 255);  // every pixel a hole
    // Window (0, 0) of 4 x 4 has two valid samples, 10 and 20.
    plane[0] = 10;
    plane[1] = 20;
    valid[0] = valid[1] = 255;
    StHoleFillParam hf = {};
    hf.widowSize = 4;
    hf.maskHole = hole.data();
    HoleRect last = {};
    FillHoleWindowCpu(plane.data(), valid.data(), &last, w, h, s, &hf);
    for (int y = 0; y < h; ++y) {
        // The loop runs to the stride, not the width, so the padding column 9 is checked as well.
        for (int x = 0; x < s; ++x) {
            const uint16_t v = plane[y * s + x];
            if (x < 4 && y < 4) {
                ASSERT_EQ(v, (30 + 2) / 2) << x << " " << y;  // rounded up: (sum + count) / count
            } else {
                ASSERT_EQ(v, 1000) << x << " " << y;  // no samples, or the last row / column
            }
        }
    }
    // Windows start at 0, 4 and 8 in each direction. The last one reported starts at 8 and also
    // ends at 8, which fits with row 8 and column 8 keeping their values.
    EXPECT_EQ(last.x0, 8);
    EXPECT_EQ(last.y0, 8);
    EXPECT_EQ(last.x1, 8);
    EXPECT_EQ(last.y1, 8);
    // The last row and column stay even where every window has samples.
    std::fill(valid.begin(), valid.end(), 255);
    std::fill(plane.begin(), plane.end(), 7);
    // A value different from the rest of the plane, so that a write to the last row would show.
    plane[(h - 1) * s + 3] = 9;
    FillHoleWindowCpu(plane.data(), valid.data(), &last, w, h, s, &hf);
    EXPECT_EQ(plane[(h - 1) * s + 3], 9);
    // The rounding adds a whole count, so even a constant plane moves up by one: (16 x 7 + 16) /
    // 16 = 8.
    EXPECT_EQ(plane[0], 8);
    // A window size below 1 has no windows: nothing changes (and the loop ends).
    const std::vector<uint16_t> before = plane;
    hf.widowSize = 0;
    FillHoleWindowCpu(plane.data(), valid.data(), &last, w, h, s, &hf);
    EXPECT_EQ(plane, before);
}

using FastBlurTest = PoolTest;

// The guide varies strongly from pixel to pixel, so the blur weights differ, yet a weighted mean
// of equal samples must still be that sample. Any error in normalising the weights or at the
// borders would shift the 1234.
TEST_F(FastBlurTest, ConstantPlaneStaysConstant)
{
    const int w = 64;
    const int h = 32;
    const int s = 72;
    std::vector<uint16_t> in(h * s, 1234);
    std::vector<uint16_t> guide(h * s, 0);
    for (size_t i = 0; i < guide.size(); ++i) {
        guide[i] = static_cast<uint16_t>((i * 97) % 16384);
    }
    std::vector<uint16_t> out(h * s, 0);
    ASSERT_EQ(FastSurfaceBlur(in.data(), guide.data(), out.data(), w, h, s, 16, 14), 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            ASSERT_EQ(out[y * s + x], 1234) << x << " " << y;
        }
    }
    // In place.
    ASSERT_EQ(FastSurfaceBlur(in.data(), guide.data(), in.data(), w, h, s, 16, 14), 0);
    EXPECT_EQ(in[5 * s + 7], 1234);
    testhost::MemoryFaults faults;
    faults.failMallocAfter = 0;
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(FastSurfaceBlur(in.data(), guide.data(), out.data(), w, h, s, 16, 14), -1000);
}

// Positions of the four colour channels in a 2 x 2 cell. Entries 1 and 2 are the greens, entries 0
// and 3 red and blue; the tests below rely on that order.
const BayerChannelPos kRggb = {{0, 1, 0, 1}, {0, 0, 1, 1}};

TEST(MefMasks, APixelIsInAtMostOneMask)
{
    const int qW = 4;
    const int qH = 4;
    // The raw frame is 8 x 8, twice the mask size each way, so one mask pixel stands for one 2 x 2
    // cell.
    std::vector<uint16_t> ref(4 * qW * qH);
    for (size_t i = 0; i < ref.size(); ++i) {
        ref[i] = static_cast<uint16_t>((i * 2971) % 16384);
    }
    // Cell 0: all white; cell 1: green white only.
    for (int k = 0; k < 4; ++k) {
        ref[kRggb.y[k] * 2 * qW + kRggb.x[k]] = 16000;
        ref[kRggb.y[k] * 2 * qW + 2 + kRggb.x[k]] = k == 1 || k == 2 ? 16000 : 100;
    }
    std::vector<uint16_t> w1(qW * qH, 1000);
    std::vector<uint16_t> w2(qW * qH, 1000);
    // Both masks are prefilled with 7, a value the function must not produce, so the 0-or-255
    // check below also proves that each pixel was written.
    std::vector<uint8_t> one(qW * qH, 7);
    std::vector<uint8_t> three(qW * qH, 7);
    MefOverExpMasks(ref.data(), w1.data(), w2.data(), one.data(), three.data(), qW, qH, &kRggb, 8.0f, 14);
    EXPECT_EQ(three[0], 255);
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(one[1], 255);
    EXPECT_EQ(three[1], 0);
    for (int i = 0; i < qW * qH; ++i) {
        ASSERT_TRUE((one[i] == 0 || one[i] == 255) && (three[i] == 0 || three[i] == 255));
        ASSERT_FALSE(one[i] == 255 && three[i] == 255) << i;
    }
    // A short frame that stays bright (x ratio not below the green) is no candidate.
    w2[0] = 2000;
    MefOverExpMasks(ref.data(), w1.data(), w2.data(), one.data(), three.data(), qW, qH, &kRggb, 8.0f, 14);
    EXPECT_EQ(three[0], 0);
}

TEST(MefWarp, PositionsLeftOfOrBeyondTheImageTakeTheLastColumn)
{
    const int w = 5;
    const int h = 3;
    std::vector<uint16_t> src(w * h);
    // Each sample equals its own index, so a result shows directly which source pixel was read.
    std::iota(src.begin(), src.end(), 0);
    std::vector<uint16_t> dst(w * h);
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    MefWarpNearestU16(src.data(), dst.data(), w, h, identity);
    EXPECT_EQ(dst[6], src[6]);
    const float left[9] = {1, 0, -1, 0, 1, 0, 0, 0, 1};  // x = 0 maps to column -1
    MefWarpNearestU16(src.data(), dst.data(), w, h, left);
    // The matrix maps a destination pixel to its source position. On row 1, column 0 asks for
    // column -1 and gets the last column, value 9, rather than the nearest one; column 2 reads
    // column 1, value 6.
    EXPECT_EQ(dst[w], src[w + w - 1]);
    EXPECT_EQ(dst[w + 2], src[w + 1]);
    const float right[9] = {1, 0, 3, 0, 1, 0, 0, 0, 1};  // x = 2 maps to column 5 = W
    MefWarpNearestU16(src.data(), dst.data(), w, h, right);
    EXPECT_EQ(dst[2], src[w - 1]);
    EXPECT_EQ(dst[0], src[3]);
    // A homography whose denominator vanishes at x = 1 on row 0: the last column and row, no
    // undefined conversion.
    const float vanishing[9] = {1, 0, 0, 0, 1, 0, -1, 0, 1};
    MefWarpNearestU16(src.data(), dst.data(), w, h, vanishing);
    // The denominator is 1 - x, so pixel (1, 0) divides by zero and has no usable position. It
    // takes the bottom right sample, index 14.
    EXPECT_EQ(dst[1], src[(h - 1) * w + w - 1]);
}

TEST(MefMasks, GreenMeanOfTheQuadCell)
{
    // 8 x 4 raw: two 4 x 4 cells; the greens are the 2 x 2 blocks at (1, 0) and (0, 1).
    std::vector<uint16_t> raw(8 * 4);
    std::iota(raw.begin(), raw.end(), 0);
    std::vector<uint16_t> out(2);
    QuadBayerGreenMean(raw.data(), out.data(), 8, 2, 1, &kRggb);
    // The eight greens of the first cell sum to 108, and (108 + 4) >> 3 = 14. The second cell lies
    // four columns to the right, so each sample is 4 larger and the mean is 18.
    const int sum0 = raw[2] + raw[3] + raw[10] + raw[11] + raw[16] + raw[17] + raw[24] + raw[25];
    EXPECT_EQ(out[0], (sum0 + 4) >> 3);
    EXPECT_EQ(out[1], (sum0 + 8 * 4 + 4) >> 3);
}

using MefFillTest = PoolTest;

TEST_F(MefFillTest, HoleIsRepairedTowardItsWindowAndOtherPixelsKept)
{
    const int w = 64;
    const int h = 32;
    const size_t n = static_cast<size_t>(w) * h;
    std::vector<uint16_t> planes(3 * n, 3000);
    std::vector<uint16_t> weights(n, 1024);
    std::vector<uint16_t> grey(n, 100);
    std::vector<uint8_t> hole(n, 0);
    std::vector<uint8_t> over(n, 255);
    // A 4 x 4 hole of bright samples inside a window of 16.
    for (int y = 8; y < 12; ++y) {
        for (int x = 20; x < 24; ++x) {
            hole[y * w + x] = 255;
            for (int k = 0; k < 3; ++k) {
                planes[k * n + y * w + x] = 16000;
            }
        }
    }
    MefHoleFillParam mef = {};
    mef.width = w;
    mef.height = h;
    mef.stride = w;
    mef.bitWidth = 14;
    // The three planes lie one after another in a single vector, n samples apart. The fill repairs
    // them in place, so the vector must outlive the call.
    mef.planes = Pic{0, {planes.data(), planes.data() + n, planes.data() + 2 * n, nullptr}, w, h, w, 3};
    mef.weight = weights.data();
    mef.holeFill.widowSize = 16;
    mef.holeFill.erosionR = 0;
    mef.holeFill.boxFilterR = 2;
    mef.holeFill.surfaceBlurR = 8;
    mef.holeFill.grayMax = grey.data();
    mef.holeFill.maskHole = hole.data();
    mef.holeFill.maskOverExpo = over.data();
    ASSERT_EQ(MefFillFusionHole(&mef), 0);
    for (int k = 0; k < 3; ++k) {
        // Pixel (21, 9) lies within the hole. Only the direction of the change is checked, as the
        // exact value depends on the blur and filter radii above.
        EXPECT_LT(planes[k * n + 9 * w + 21], 16000) << k;  // pulled toward the surroundings
        EXPECT_EQ(planes[k * n + 28 * w + 50], 3000) << k;  // far away: untouched
    }
    // Fails the first, second, third and fourth allocation in turn. Each must surface as -1000,
    // and whatever was obtained before it must be released, which is why the live count is checked
    // in every round.
    for (int after = 0; after < 4; ++after) {
        testhost::MemoryFaults faults;
        faults.failMallocAfter = after;
        testhost::SetMemoryFaults(faults);
        EXPECT_EQ(MefFillFusionHole(&mef), -1000) << after;
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        EXPECT_EQ(GetLiveBlockCount(), 0u);
    }
}

// ---- set-up helpers ----

using MefSetupTest = PoolTest;

TEST(MefHelpers, HoleCountTakesOnly255)
{
    const uint8_t mask[6] = {255, 254, 255, 0, 1, 255};
    // The mask holds exactly three values of 255. A threshold of 3 passes and 4 does not, so the
    // comparison is count >= threshold.
    EXPECT_TRUE(CheckMaskHoleNum(mask, 3, 2, 3));
    EXPECT_FALSE(CheckMaskHoleNum(mask, 3, 2, 4));
    const uint16_t in[3] = {99, 100, 101};
    uint8_t out[3] = {};
    ThresholdMaskU16(out, in, 3, 1, 100);
    // The comparison is strict: a sample equal to the threshold of 100 stays 0, and only 101 is
    // marked.
    EXPECT_EQ(out[0] + out[1], 0);
    EXPECT_EQ(out[2], 255);
}

TEST(MefHelpers, BayerOffsetsByIdUnknownIdsAreRggb)
{
    struct Case {
        int id;
        // Four coordinate pairs, one for each colour channel.
        int offsets[8];
    };
    // Ids 4 and 9 sit just outside the known range 5 to 8 and must give the same offsets as id 6.
    // For id 261, 261 - 5 = 256 has a low byte of 0, so it acts like id 5.
    const Case cases[] = {
        {5, {1, 0, 0, 0, 1, 1, 0, 1}}, {6, {0, 0, 1, 0, 0, 1, 1, 1}}, {7, {1, 1, 1, 0, 0, 1, 0, 0}},
        {8, {0, 1, 0, 0, 1, 1, 1, 0}}, {4, {0, 0, 1, 0, 0, 1, 1, 1}}, {9, {0, 0, 1, 0, 0, 1, 1, 1}},
        {5 + 256, {1, 0, 0, 0, 1, 1, 0, 1}},  // only the low eight bits of id - 5
    };
    for (const Case& c : cases) {
        int got[8] = {};
        GetBayerPatternOffsets(c.id, got);
        EXPECT_TRUE(std::equal(got, got + 8, c.offsets)) << c.id;
    }
}

TEST(MefHelpers, MatrixHelpers)
{
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    float out[9] = {};
    EXPECT_FLOAT_EQ(MatrixDeterminant(identity, 3), 1.0f);
    MatrixAdjugate3x3(identity, out);
    EXPECT_TRUE(std::equal(out, out + 9, identity));
    const float m[9] = {2, 0, 1, 1, 3, 2, 1, 1, 1};
    EXPECT_FLOAT_EQ(MatrixDeterminant(m, 3), 2 * (3 - 2) - 0 + 1 * (1 - 3));
    // For size 1 the determinant is just the first element, whatever follows it in the array.
    EXPECT_FLOAT_EQ(MatrixDeterminant(m, 1), 2.0f);
    // m x adj(m) = det(m) x I.
    float adj[9];
    MatrixAdjugate3x3(m, adj);
    MatrixMultiply3x3(m, adj, out);
    const float det = MatrixDeterminant(m, 3);
    // Indices 0, 4 and 8 are the diagonal. The determinant of m is 2 x 1 + 1 x (-2) = 0, so here
    // the whole product is zero.
    for (int i = 0; i < 9; ++i) {
        EXPECT_FLOAT_EQ(out[i], i % 4 == 0 ? det : 0.0f) << i;
    }
}

TEST_F(MefSetupTest, InitWithoutEnableMakesNoMaskAndWithEnableMarksNearWhite)
{
    // Word 0 is the enable switch, word 2 the window size and word 7 the hole pixel threshold, as
    // the checks below show.
    int32_t words[kMefHoleFillWords] = {0, 1, 16, 2, 0, 8, 3, 500};
    const uint16_t channelMax[4] = {4012, 4013, 0, 4095};  // 0.98 x 4095 = 4013.1
    uint8_t hole[4] = {};
    uint16_t grey[4] = {};
    StHoleFillParam hf = {};
    ASSERT_EQ(InitMefHoleFill(&hf, words, channelMax, hole, 2, 2, 12, 0, grey), 0);
    EXPECT_EQ(hf.maskOverExpo, nullptr);
    EXPECT_EQ(hf.widowSize, 16);
    EXPECT_EQ(hf.holePixelTh, 500);
    EXPECT_EQ(hf.maxValueTh, 65535);
    EXPECT_EQ(hf.maskHole, hole);
    words[0] = 1;
    ASSERT_EQ(InitMefHoleFill(&hf, words, channelMax, hole, 2, 2, 12, 0, grey), 0);
    ASSERT_NE(hf.maskOverExpo, nullptr);
    EXPECT_EQ(hf.maskOverExpo[0], 0);
    EXPECT_EQ(hf.maskOverExpo[1], 0);
    // At 12 bits the limit is 4013.1, so 4013 stays unmarked and 4095 is marked.
    EXPECT_EQ(hf.maskOverExpo[3], 255);
    // The mask is allocated by the init call but owned by the caller, who must free it; otherwise
    // the fixture's live block check fails.
    FreeWithTag(hf.maskOverExpo, "test");
    testhost::MemoryFaults faults;
    faults.failMallocAfter = 0;
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(InitMefHoleFill(&hf, words, channelMax, hole, 2, 2, 12, 0, grey), -1000);
    // After a failed allocation the pointer must be null, so a caller never sees the mask of the
    // earlier call.
    EXPECT_EQ(hf.maskOverExpo, nullptr);
}

TEST(MefHelpers, QuarterGreenGuideIsTheCellGreenMeanEnlargedFourTimes)
{
    const int w = 8;
    const int h = 8;
    // 4 x 4 mosaic followed by room for three 2 x 2 planes.
    std::vector<uint16_t> buf(16 + 12, 0);
    std::iota(buf.begin(), buf.begin() + 16, 10);
    std::vector<uint16_t> out(h * 9, 0xFFFF);
    BayerQuarterGreenGuide(buf.data(), out.data(), w, h, 9);
    EXPECT_EQ(buf[16], 10);                      // red of cell (0, 0)
    EXPECT_EQ(buf[20], (11 + 14) >> 1);          // green mean
    EXPECT_EQ(buf[24], 15);                      // blue
    EXPECT_EQ(out[0], (11 + 14) >> 1);
    // Each 2 x 2 mosaic cell covers 4 x 4 output pixels. Pixel (3, 3) is the last one of cell (0,
    // 0) with (11 + 14) >> 1 = 12, and (4, 4) the first of cell (1, 1) with 45 >> 1 = 22.
    EXPECT_EQ(out[3 * 9 + 3], (11 + 14) >> 1);
    EXPECT_EQ(out[4 * 9 + 4], (21 + 24) >> 1);  // cell (1, 1)
    EXPECT_EQ(out[8], 0xFFFF);                   // beyond the width
}

}  // namespace
