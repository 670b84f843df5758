// Lens-shading grids and gains on the CPU: the bilinear and padded samplers, the per-pixel gains,
// the division and the small blending routines; and the GPU division and clip kernels on PoCL
// against DivLSC plus a de-interleave.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/mem_pool.h"
#include "fusion/div_lsc_gpu.h"
#include "fusion/lsc_gain.h"
#include "gpu/gpu_test_env.h"
#include "gpu/opencl_handle.h"

namespace {

// A 49 x 37 grid with cells of cw x ch pixels and node values a + bx col + by row + 1000 channel.
std::vector<int> PlaneGrid49(int cw, int ch, int a, int bx, int by)
{
    // The vector holds one block of kLsc49Nodes values per channel, stored row by row, with the
    // cell widths, cell heights and their reciprocals at their own offsets. Whatever the loops
    // below do not write stays 0.
    std::vector<int> g(kLsc49Ints, 0);
    for (int c = 0; c < kLscChannels; ++c) {
        for (int r = 0; r < kLsc49Rows; ++r) {
            for (int x = 0; x < kLsc49Cols; ++x) {
                // With PlaneGrid49(8, 8, 1024, 4, 2), channel 1, row 2, column 3 holds 1024 + 12 +
                // 4 + 1000 = 2040. A plane makes the expected value of an interpolated position a
                // matter of arithmetic, and the 1000 step exposes a mix-up of channels.
                g[c * kLsc49Nodes + r * kLsc49Cols + x] = a + bx * x + by * r + 1000 * c;
            }
        }
    }
    // There is one cell fewer than there are nodes along each axis, so 48 widths serve 49 columns.
    // The reciprocal is truncated: 32767 / 8 = 4095, and 8 x 4095 = 32760 falls just short of
    // 32768, a whole cell.
    for (int i = 0; i < kLsc49Cols - 1; ++i) {
        g[kLsc49CellW + i] = cw;
        g[kLsc49RecipW + i] = 32767 / cw;
    }
    for (int i = 0; i < kLsc49Rows - 1; ++i) {
        g[kLsc49CellH + i] = ch;
        g[kLsc49RecipH + i] = 32767 / ch;
    }
    return g;
}

TEST(LscGrid, BilinearAtANodeIsTheNodeAndTheLastCellReachesTowardTheLastNode)
{
    const std::vector<int> g = PlaneGrid49(8, 8, 1024, 4, 2);
    for (int ch = 0; ch < kLscChannels; ++ch) {
        // Offsets of 0 leave nothing to interpolate, so equality is exact: column 10 adds 4 x 10
        // and row 7 adds 2 x 7, giving 1078 in channel 0.
        EXPECT_EQ(LscGridBilinear49(10, 7, 0, 0, 32767 / 8, 32767 / 8, ch, g.data()), 1024 + 40 + 14 + 1000 * ch);
    }
    // Last column cell 47, nearly a whole cell along: close to node 48 (1024 + 192).
    const int v = LscGridBilinear49(47, 0, 8, 0, 32767 / 8, 32767 / 8, 0, g.data());
    // The offset covers 32760 / 32768 of the cell, so the value climbs from 1212 at node 47 to
    // about 1215.999. The tolerance of 1 leaves room for either way of rounding.
    EXPECT_NEAR(v, 1024 + 4 * 48, 1);
    // Cells beyond the grid are limited to the last one.
    EXPECT_EQ(LscGridBilinear49(200, 300, 0, 0, 0, 0, 0, g.data()), 1024 + 4 * 47 + 2 * 35);
}

TEST(LscGrid, PaddedGridOfAPlaneStaysThatPlane)
{
    const std::vector<int> g = PlaneGrid49(8, 8, 500, 6, -3);
    std::vector<int> pad(kLscPadInts, -1);
    PadLscGrid(g.data(), pad.data());
    for (int c = 0; c < kLscChannels; ++c) {
        for (int r = 0; r < kLscPadRows; ++r) {
            for (int x = 0; x < kLscPadCols; ++x) {
                // Padded node x stands for column 3 (x - 1) of the 49-column grid, and rows work
                // alike. Node (0, 0) therefore lies outside the source grid and must be
                // extrapolated: 500 - 18 + 9 = 491 in channel 0.
                const int expected = 500 + 6 * 3 * (x - 1) - 3 * 3 * (r - 1) + 1000 * c;
                ASSERT_EQ(pad[c * kLscPadNodes + r * kLscPadCols + x], expected) << c << " " << r << " " << x;
            }
        }
    }
    // Bicubic samples at the padded grid's nodes return them.
    EXPECT_EQ(LscGridBicubic(3, 2, 0, 0, 1, 24, 24, pad.data()), pad[kLscPadNodes + 3 * kLscPadCols + 4]);
}

TEST(LscGrid, Grid65OfAPlaneKeepsThePlaneAndTheCellSizesFitTheImage)
{
    // The image is 384 x 288, exactly the 48 x 36 cells of 8 pixels. The finer grid then gets 64
    // columns and 48 rows of 6-pixel cells, so no remainder has to be spread.
    const int w = 48 * 8;
    const int h = 36 * 8;
    const std::vector<int> g = PlaneGrid49(8, 8, 2000, 3, 3);
    std::vector<int> pad(kLscPadInts);
    PadLscGrid(g.data(), pad.data());
    std::vector<int> g65(kLsc65Ints, -1);
    BuildLscGrid65(w, h, g.data(), pad.data(), g65.data());
    int sumW = 0;
    for (int i = 0; i < kLsc65Cols - 1; ++i) {
        sumW += g65[kLsc65CellW + i];
    }
    EXPECT_EQ(sumW, w);
    EXPECT_EQ(g65[kLsc65CellW], w / 64);
    EXPECT_EQ(g65[kLsc65RecipW], 32767 / (w / 64));
    // First and last node: the plane's corners (a pixel p along lies at 49-grid column p / 8).
    EXPECT_NEAR(g65[0], 2000, 1);
    EXPECT_NEAR(g65[kLsc65Nodes - 1], 2000 + 3 * 48 + 3 * 36, 1);
    // Channel 3, row 24, column 32 lies at pixel (192, 144). That gives 2000 + 3 x 192 / 8 + 3 x
    // 144 / 8 + 3000 = 5126, which checks the channel offset and an interior node together.
    EXPECT_NEAR(g65[3 * kLsc65Nodes + 24 * kLsc65Cols + 32], 2000 + 3 * (32 * (w / 64)) / 8 + 3 * (24 * (h / 48)) / 8 + 3000,
                1);
}

TEST(LscGain, PerPixelGainsFollowThePatternAndPaddingRowsRepeatTheLast)
{
    const int w = 16;
    const int h = 37;
    const std::vector<int> g = PlaneGrid49(4, 4, 1024, 0, 0);  // flat per channel
    // The buffer has 48 rows for an image of 37 because InterpLscGain also writes rows below h. A
    // buffer of only h rows would be overrun. The -7 fill makes a row that was not written differ
    // from the last image row.
    std::vector<int16_t> gain(static_cast<size_t>(48) * w, -7);
    ASSERT_EQ(InterpLscGain(gain.data(), w, h, w, 1, g.data()), 0);
    // Pattern 1: channels 0 1 / 3 2 over the 2 x 2 cell.
    EXPECT_EQ(gain[0], 1024);
    EXPECT_EQ(gain[1], 2024);
    EXPECT_EQ(gain[w], 4024);
    EXPECT_EQ(gain[w + 1], 3024);
    for (int y = h; y < 48; ++y) {
        ASSERT_EQ(std::memcmp(&gain[static_cast<size_t>(y) * w], &gain[static_cast<size_t>(h - 1) * w], 2 * w), 0) << y;
    }
}

TEST(LscGain, GainsAlongARampAdvanceCellByCell)
{
    const std::vector<int> g = PlaneGrid49(4, 4, 1000, 16, 0);
    std::vector<int16_t> gain(16 * 4);
    LscHwUseRawInfo(gain.data(), 16, 4, 16, 3, g.data());
    // Channel 3 (pattern 3, pixel (0, 0)): 4 per pixel along the ramp (16 a cell of 4).
    EXPECT_EQ(gain[0], 4000);
    // The indices 0, 2 and 8 are even so that they all belong to channel 3. An odd index would
    // read the other channel of the row, whose values sit on a different multiple of 1000.
    EXPECT_EQ(gain[8], 4000 + 32);
    EXPECT_EQ(gain[2], 4000 + 8);
}

std::vector<uint16_t> Ramp(size_t n, int mod)
{
    std::vector<uint16_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        // The values are scattered but repeatable, and stay below mod, which must therefore fit 16
        // bits. For mod 20000 entry 1 is 2654435761 >> 7 = 20737779, which leaves 17779.
        v[i] = static_cast<uint16_t>((i * 2654435761u >> 7) % mod);
    }
    return v;
}

TEST(LscDivision, UnitGainsKeepTheImageUpToTheLimitAndZeroGainsLeaveSamples)
{
    struct Case {
        int pattern;
        bool interleaved;
    };
    const Case cases[] = {{0, true}, {1, false}, {6, true}, {8, false}};
    const int w = 8;
    const int h = 8;
    const int stride = 10;
    for (const Case& c : cases) {
        std::vector<uint16_t> image = Ramp(3 * h * stride, 20000);
        const std::vector<uint16_t> before = image;
        std::vector<uint16_t> gains(h * w, 1024);
        DivLSC(image.data(), w, h, stride, gains.data(), w, c.pattern, 14, c.interleaved);
        for (size_t i = 0; i < image.size(); ++i) {
            // Interleaved data has three samples per pixel, planar data repeats the pixel
            // positions in each plane. Sample 83 is pixel 27, column 7, when interleaved, but
            // position 3 of the second plane when planar. Columns 8 and 9 are padding and must
            // keep their values.
            const size_t pixel = c.interleaved ? i / 3 : i % (h * stride);
            if (static_cast<int>(pixel % stride) >= w) {
                ASSERT_EQ(image[i], before[i]);
                continue;
            }
            // The limit is (1 << 14) - 1 = 16383 and applies even where the gain of 1024 changes
            // nothing. The input reaches it: sample 1 is 17779 and comes out as 16383.
            ASSERT_EQ(image[i], std::min<int>(before[i], 16383)) << c.pattern << " sample " << i;
        }
        // A zero gain: the sample stays as it was.
        std::vector<uint16_t> zero(h * w, 0);
        image = before;
        DivLSC(image.data(), w, h, stride, zero.data(), w, c.pattern, 14, c.interleaved);
        // The limit is skipped as well for a zero gain, so the 17779 of sample 1 survives.
        EXPECT_EQ(image, before);
    }
    // Doubled gains halve, bit width 0 clears.
    std::vector<uint16_t> image(3 * 4, 1000);
    std::vector<uint16_t> gains(4, 2048);
    DivLSC(image.data(), 2, 2, 2, gains.data(), 2, 1, 12, true);
    // A gain of 2048 is twice the unit of 1024, so 1000 becomes 500. The later call with bit width
    // 0 has a largest value of (1 << 0) - 1 = 0, which clears every sample.
    EXPECT_EQ(image[0], 500);
    EXPECT_EQ(image[1], 500);
    DivLSC(image.data(), 2, 2, 2, gains.data(), 2, 1, 0, true);
    EXPECT_EQ(image, std::vector<uint16_t>(12, 0));
}

TEST(LscMultiply, UnitGainsCopyTheCellAndTheGreensAreSummed)
{
    // Pattern 1 (RGGB, blue at (1, 1)): one cell R=100, G=200/300, B=400.
    const uint16_t raw[4] = {100, 200, 300, 400};
    // The array is input and output at once: it goes in with the gains for red, green and blue and
    // comes back with the pixel. With 2048 for green, the pair 200 and 300 gives 500, the same as
    // its sum.
    uint16_t out[3] = {1024, 2048, 1024};
    MulLscGainToRgb(out, 1, 1, 1, raw, 2, 1, 14, 1);
    EXPECT_EQ(out[0], 100);
    EXPECT_EQ(out[1], 500);
    EXPECT_EQ(out[2], 400);
    uint16_t rec[3] = {1024, 2048, 1024};
    const LscGainRecord record = {1, 1, 2, 1, 0, raw, nullptr, rec, 1};
    MulLscGainToRgb(&record);  // largest value 0: cleared
    EXPECT_EQ(rec[0] + rec[1] + rec[2], 0);
}

TEST(LumaBlend, WeightFallsFrom255At80To0At140)
{
    const int w = 4;
    const int pitch = 64;
    std::vector<uint16_t> a(pitch, 1000);
    std::vector<uint16_t> b(pitch, 100);
    std::vector<uint8_t> luma(pitch, 0);
    const uint8_t levels[4] = {79, 80, 140, 200};
    std::memcpy(luma.data(), levels, 4);
    std::vector<int32_t> out(pitch, -1);
    // The last argument scales the first image where the weight has fallen to 0: luma 140 and 200
    // give 100 x 2 = 200. At luma 80 the weight is still full, so the second image's 1000 comes
    // through unchanged.
    BlendByLumaWeight(b.data(), a.data(), luma.data(), out.data(), w, 1, 2);
    EXPECT_EQ(out[0], 1000);
    EXPECT_EQ(out[1], 1000);
    EXPECT_EQ(out[2], 200);
    EXPECT_EQ(out[3], 200);
    // Without the second image the first one is passed on unscaled, so the result is 100 and not
    // 200.
    BlendByLumaWeight(b.data(), nullptr, luma.data(), out.data(), w, 1, 2);
    EXPECT_EQ(out[0], 100);
}

TEST(WindowRange, LowersToTheWindowMaximumAndRaisesToTheScaledMinimum)
{
    const int w = 3;
    std::vector<uint16_t> mx = {10, 50, 20};
    std::vector<uint16_t> mn = {40, 30, 60};
    std::vector<uint16_t> img = {100, 5, 7};
    // The third pixel's scaled minimum is min(30, 60) x 1 >> 9 = 0, so nothing raises it, and 7 is
    // already below the window maximum of 50.
    std::vector<uint16_t> cond = {512, 512, 1};  // shift 0: the last pixel is left
    ClampToWindowRange(mx.data(), mn.data(), img.data(), cond.data(), w, 1, w, 0, 1);
    EXPECT_EQ(img[0], 50);  // limited to max(10, 50)
    EXPECT_EQ(img[1], 30);  // raised to min(40, 30, 60) x 512 >> 9
    EXPECT_EQ(img[2], 7);
}

TEST(BlackLevel, NormalisedAndLimited)
{
    const float in[3] = {0.5f, 0.05f, 1.2f};
    float out[3] = {};
    // Each channel takes a different route: a sample equal to its black level gives 0, one below
    // it gives 0 instead of a negative value, and one above 1 is limited to 1.
    RgbFloatImage image = {0, 1, 1, {0.5f, 0.1f, 0.0f}, in, out};
    NormalizeRgbBlackLevelF(&image);
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[1], 0.0f);
    EXPECT_FLOAT_EQ(out[2], 1.0f);
}

// ---- the GPU division ----

class DivLscGpuTest : public PoolGpuTest {
protected:
    // Interleaved frame then gain image in one pool block; three planes out.
    struct Frame {
        int w;
        int h;
        int stride;
        int pattern;
    };
    // Sets up one case and wraps its memory in two CL buffers. Release has to run before the next
    // Make, because Make overwrites param_, the record of those buffers.
    void Make(const Frame& f)
    {
        // Patterns 5 to 8 share one gain among 2 x 2 pixels, so a 32 x 16 frame gets a 16 x 8 gain
        // image.
        const bool quad = f.pattern >= 5 && f.pattern <= 8;
        lscW_ = quad ? f.w / 2 : f.w;
        lscH_ = quad ? f.h / 2 : f.h;
        frameBytes_ = 3 * f.h * f.stride * 2;
        const int gainBytes = lscW_ * lscH_ * 2;
        in_ = reinterpret_cast<uint16_t*>(Alloc(frameBytes_ + gainBytes + 64) + 32);  // data not at the block start
        const std::vector<uint16_t> frame = Ramp(3 * f.h * f.stride, 30000);
        std::memcpy(in_, frame.data(), frameBytes_);
        // frameBytes_ counts bytes while in_ points to 16-bit samples, hence the division by 2.
        // The kernels get the same position through kernelParam, in bytes.
        uint16_t* gains = in_ + frameBytes_ / 2;
        for (int i = 0; i < lscW_ * lscH_; ++i) {
            // Gains run from 700 up to at most 2199, on both sides of the unit gain 1024, so some
            // samples grow and others shrink.
            gains[i] = static_cast<uint16_t>(700 + (i * 37) % 1500);
        }
        gains[5] = 0;  // one zero gain
        out_ = reinterpret_cast<uint16_t*>(Alloc(3 * f.h * f.stride * 2));
        std::memset(out_, 0xAB, 3 * f.h * f.stride * 2);
        pic_ = Pic{0, {out_, nullptr, nullptr, nullptr}, f.w, f.h, f.stride, 3};
        param_ = DivLscFrameParam{};
        param_.output = &pic_;
        param_.lscWidth = lscW_;
        param_.lscHeight = lscH_;
        param_.kernelParam = frameBytes_;
        param_.patternCode = static_cast<uint8_t>(f.pattern);
        ASSERT_EQ(param_.clInput.CreateClMemObj(reinterpret_cast<char*>(in_), frameBytes_ + gainBytes, true), 0);
        ASSERT_EQ(param_.clOutput.CreateClMemObj(reinterpret_cast<char*>(out_), 3 * f.h * f.stride * 2, true), 0);
    }
    void Release()
    {
        EXPECT_EQ(ReleaseMemCl(param_.clInput), 0);
        EXPECT_EQ(ReleaseMemCl(param_.clOutput), 0);
    }
    int lscW_ = 0;
    int lscH_ = 0;
    int frameBytes_ = 0;
    uint16_t* in_ = nullptr;
    uint16_t* out_ = nullptr;
    Pic pic_ = {};
    DivLscFrameParam param_ = {};
};

TEST_F(DivLscGpuTest, DivisionKernelsEqualDivLscAndADeInterleave)
{
    const Frame frames[] = {{24, 10, 28, 1}, {16, 8, 16, 2}, {18, 6, 20, 0}, {32, 16, 36, 6}, {40, 12, 40, 8}};
    for (const Frame& f : frames) {
        Make(f);
        // The copy takes the frame alone, without the gains behind it, and gives DivLSC something
        // to change in place while in_ stays intact for the kernels.
        std::vector<uint16_t> cpu(in_, in_ + 3 * f.h * f.stride);
        DivLSC(cpu.data(), f.w, f.h, f.stride, in_ + frameBytes_ / 2, lscW_, f.pattern, 14, true);
        ASSERT_EQ(param_.SpecialFrameDivLscCore(), 0) << f.pattern;
        // The kernels must have finished before the cache is invalidated, and both must happen
        // before the CPU reads out_. Otherwise the comparison could see stale data.
        ASSERT_EQ(clFinish(Queue()), CL_SUCCESS);
        ASSERT_TRUE(InvalidateCache(out_));
        for (int c = 0; c < 3; ++c) {
            for (int y = 0; y < f.h; ++y) {
                for (int x = 0; x < f.w; ++x) {
                    const size_t at = static_cast<size_t>(y) * f.stride + x;
                    // The same sample sits at different places in the two layouts. For the 24 x 10
                    // frame with stride 28, plane 1 at (2, 1) is out_[280 + 30] and cpu[3 x 30 +
                    // 1].
                    ASSERT_EQ(out_[c * f.h * f.stride + at], cpu[3 * at + c])
                        << "pattern " << f.pattern << " plane " << c << " (" << x << ", " << y << ")";
                }
            }
        }
        Release();
    }
}

TEST_F(DivLscGpuTest, SizeMismatchIsRefused)
{
    Make({16, 8, 16, 6});
    param_.lscWidth = 16;  // a quad frame needs width 2 x lscWidth
    EXPECT_EQ(param_.SpecialFrameDivLscCore(), -995);
    param_.lscWidth = 8;
    // The width is right again here, so this refusal can come only from the height, which should
    // be 4.
    param_.lscHeight = 8;
    EXPECT_EQ(param_.SpecialFrameDivLscCore(), -995);
    Release();
    // Odd gain sizes would read the last cell's gains beyond the gain image.
    Make({18, 10, 18, 6});
    EXPECT_EQ(param_.lscWidth, 9);
    EXPECT_EQ(param_.SpecialFrameDivLscCore(), -995);
    Release();
    Make({9, 4, 10, 1});
    EXPECT_EQ(param_.SpecialFrameDivLscCore(), -995);
    Release();
}

TEST_F(DivLscGpuTest, ClipKernelLimitsEveryPlaneSampleAndLeavesThePadding)
{
    const int w = 13;
    const int h = 5;
    const int stride = 16;
    Make({w, h, stride, 1});
    for (int i = 0; i < 3 * h * stride; ++i) {
        // The samples pass the limit at i = 55, where 16000 + 385 = 16385, so both sides of 16383
        // are covered. The flush that follows is needed because the CPU writes after the buffer
        // was created.
        out_[i] = static_cast<uint16_t>(16000 + i * 7);
    }
    ASSERT_TRUE(FlushCache(out_));
    ASSERT_EQ(param_.ClipValueCore(), 0);
    ASSERT_EQ(clFinish(Queue()), CL_SUCCESS);
    ASSERT_TRUE(InvalidateCache(out_));
    for (int i = 0; i < 3 * h * stride; ++i) {
        const uint16_t before = static_cast<uint16_t>(16000 + i * 7);
        const bool inside = i % stride < w;
        // Columns 13 to 15 are padding and keep values above the limit, such as 16427 at i = 61. A
        // width of 13 is no multiple of 4, so the end of a row is tested too.
        ASSERT_EQ(out_[i], inside ? std::min<uint16_t>(before, 16383) : before) << i;
    }
    Release();
}

}  // namespace
