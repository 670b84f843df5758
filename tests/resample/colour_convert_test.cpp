// Colour and bit-depth conversions: the bit-depth tables and the depth written for empty
// images, the coefficient and fixed-weight conversions at known values, the chroma changes
// against out-of-place references of their table (exact-size buffers, so the sanitizers see any
// read past the layout), and the NV12 conversions against the per-pixel rule: layout, padding,
// odd sizes, in-place use and refused temporaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "resample/colour_convert.h"
#include "resample_test_util.h"
#include "support/test_support.h"

using namespace resample_test;

namespace {

using U16 = std::vector<uint16_t>;

TEST(BitDepth, TablesAndTheDepthWritten)
{
    struct Case {
        uint16_t in;
        uint16_t raw12To10, rgb8To10, rgb10To8;
    };
    // The first conversion drops two bits without rounding (1023 to 255, 2 to 0). The second
    // multiplies by 4 and wraps at 16 bits, so 16384 gives 0. The third adds 2 before dividing by
    // 4 and stops at 255: 2 gives 1, and 1023 would give 256 but is held at 255.
    const Case cases[] = {{4095, 1023, 16380, 255}, {1023, 255, 4092, 255}, {1021, 255, 4084, 255},
                          {2, 0, 8, 1},             {1, 0, 4, 0},           {0, 0, 0, 0},
                          {16384, 4096, 0, 255}};
    for (const Case& c : cases) {
        U16 raw = {c.in};
        // The conversions work in place, so each case starts from fresh one-sample planes.
        U16 r = {c.in}, g = {c.in}, b = {c.in};
        int depth = -1;
        EXPECT_EQ(RAW12TO10BIT(raw.data(), 1, 1, &depth), 0);
        EXPECT_EQ(depth, 10);
        EXPECT_EQ(raw[0], c.raw12To10) << c.in;
        EXPECT_EQ(RGB8TO10BIT(r.data(), g.data(), b.data(), 1, 1, &depth), 0);
        EXPECT_EQ(depth, 10);
        EXPECT_EQ(r[0], c.rgb8To10) << c.in;
        EXPECT_EQ(b[0], c.rgb8To10) << c.in;
        depth = -1;
        // The previous call has overwritten the planes and the depth, so both are reset before the
        // reverse conversion.
        r = g = b = {c.in};
        EXPECT_EQ(RGB10TO8BIT(r.data(), g.data(), b.data(), 1, 1, &depth), 0);
        EXPECT_EQ(depth, 8);
        EXPECT_EQ(g[0], c.rgb10To8) << c.in;
    }
    // Empty sizes: the depth only (null planes are never touched).
    for (auto [w, h] : {std::pair{0, 4}, {4, 0}, {-3, 2}}) {
        // The depth is written even when there is no pixel to convert, and negative sizes count as
        // empty.
        int depth = -1;
        EXPECT_EQ(RAW12TO10BIT(nullptr, w, h, &depth), 0);
        EXPECT_EQ(depth, 10);
        EXPECT_EQ(RGB10TO8BIT(nullptr, nullptr, nullptr, w, h, &depth), 0);
        EXPECT_EQ(depth, 8);
        EXPECT_EQ(RGB8TO10BIT(nullptr, nullptr, nullptr, w, h, &depth), 0);
        EXPECT_EQ(depth, 10);
    }
}

TEST(CoefficientConversions, EightBitRoundsDownAndClamps)
{
    // Y = R, U = G - B / 2, V = -R; offsets 3, -5, 0.
    const ColorConvCoefT coef = {{512, 0, 0, 0, 512, -256, -512, 0, 0}, {3, -5, 0}};
    // Pixel 1 exercises the clamps: Y = 255 + 3 stops at 255, V = -255 + 128 stops at 0. Pixel 3
    // separates rounding down from truncation: its V sum is -512 + 256 = -256, which floors to -1
    // and gives 127, where truncation would give 128.
    std::vector<uint8_t> r = {0, 255, 10, 1}, g = {0, 255, 0, 0}, b = {0, 255, 3, 0};
    std::vector<uint8_t> y(4), u(4), v(4);
    EXPECT_EQ(RGB2YUV_U8(r.data(), g.data(), b.data(), y.data(), u.data(), v.data(), 4, 1, &coef), 0);
    // floor9(-256 x 3 + 256) = floor(-1) = -1: U = -5 - 1 + 128.
    EXPECT_EQ(y, (std::vector<uint8_t>{3, 255, 13, 4}));
    EXPECT_EQ(u, (std::vector<uint8_t>{123, 251, 122, 123}));
    EXPECT_EQ(v, (std::vector<uint8_t>{128, 0, 118, 127}));

    std::vector<uint8_t> yy = {100, 0, 255}, uu = {128, 0, 255}, vv = {128, 255, 0};
    std::vector<uint8_t> ro(3), go(3), bo(3);
    // The offsets of 99 must have no effect: neutral chroma with Y = 100 has to come back as 100
    // in all three outputs. This direction uses the nine coefficients only.
    const ColorConvCoefT back = {{512, 0, 718, 512, -176, -366, 512, 907, 0}, {99, 99, 99}};
    EXPECT_EQ(YUV2RGB_U8(yy.data(), uu.data(), vv.data(), ro.data(), go.data(), bo.data(), 3, 1, &back), 0);
    EXPECT_EQ(ro, (std::vector<uint8_t>{100, 178, 76}));  // (718 x 127 + 256) / 512 = 178.6
    // For the second pixel u = -128 and v = 127, so the sum 22528 - 46482 is negative and G clamps
    // to 0. The third pixel goes the other way and clamps to 255.
    EXPECT_EQ(go, (std::vector<uint8_t>{100, 0, 255}));
    EXPECT_EQ(bo, (std::vector<uint8_t>{100, 0, 255}));
}

TEST(CoefficientConversions, SixteenBitUsesTheDepthAndTheStride)
{
    const int w = 2, h = 2, stride = 3;
    // The third sample of each row is padding and must still be 7 in the outputs. At 10 bits
    // neutral chroma is 512.
    U16 y = {512, 1023, 7, 0, 0, 7}, u = {512, 512, 7, 0, 1023, 7}, v = {512, 512, 7, 0, 0, 7};
    U16 r(6, 7), g(6, 7), b(6, 7);
    PlaneTripleT in = {{y.data(), u.data(), v.data()}};
    PlaneTripleT out = {{r.data(), g.data(), b.data()}};
    // R = Y + 2 v, G = Y, B = 2 Y.
    const ColorConvCoefT coef = {{512, 0, 1024, 512, 0, 0, 1024, 0, 0}, {0, 0, 0}};
    EXPECT_EQ(YUV2RGB(&in, &out, w, h, stride, 10, &coef), 0);
    EXPECT_EQ(r, (U16{512, 1023, 7, 0, 0, 7}));  // row 1: Y 0, v = -512 -> clamped 0
    EXPECT_EQ(g, (U16{512, 1023, 7, 0, 0, 7}));
    // Twice 512 is 1024, one above the 10-bit maximum, so the first sample already clamps.
    EXPECT_EQ(b, (U16{1023, 1023, 7, 0, 0, 7}));
    // Depths outside the supported range still return 0. The unchanged buffer is the only sign
    // that nothing was converted, so a caller cannot learn it from the return value.
    for (int depth : {0, 17}) {
        U16 untouched(6, 9);
        // One buffer can stand for all three output planes because no write is expected.
        PlaneTripleT o = {{untouched.data(), untouched.data(), untouched.data()}};
        EXPECT_EQ(YUV2RGB(&in, &o, w, h, stride, depth, &coef), 0);
        EXPECT_EQ(RGB2YUV(&in, &o, w, h, stride, depth, &coef), 0);
        EXPECT_EQ(untouched, U16(6, 9)) << depth;
    }
}

TEST(CoefficientConversions, Rgb2yuvRoundsChromaHalfAwayFromZero)
{
    // (R, G, B) -> Cb: (1, 1, 0) exactly -0.5, (0, 0, 1) exactly 0.5, (0, 0, 0) 0.
    U16 r = {1, 0, 0, 1023}, g = {1, 0, 0, 1023}, b = {0, 1, 0, 1023};
    U16 y(4), u(4), v(4);
    PlaneTripleT in = {{r.data(), g.data(), b.data()}};
    PlaneTripleT out = {{y.data(), u.data(), v.data()}};
    // The coefficients are all zero and yet the results follow the usual luma weights: RGB2YUV
    // takes only the offsets from this structure.
    const ColorConvCoefT coef = {{}, {0, 0, 0}};
    EXPECT_EQ(RGB2YUV(&in, &out, 4, 1, 4, 10, &coef), 0);
    // Exactly -0.5 must become -1 and exactly 0.5 must become 1. Adding 0.5 and rounding down
    // would turn the first into 0.
    EXPECT_EQ(u[0], 512 - 1);
    EXPECT_EQ(u[1], 512 + 1);
    EXPECT_EQ(u[2], 512);
    EXPECT_EQ(y[2], 0);
    EXPECT_EQ(y[3], 1023);  // 1023 x (0.299 + 0.587 + 0.114) + 0.5, clamped
    const ColorConvCoefT offsets = {{}, {-10, 600, -600}};
    EXPECT_EQ(RGB2YUV(&in, &out, 4, 1, 4, 10, &offsets), 0);
    EXPECT_EQ(y[0], 0);     // 1 - 10 clamped
    EXPECT_EQ(u[2], 1023);  // 512 + 600 clamped
    // 512 - 600 is negative and clamps to 0.
    EXPECT_EQ(v[2], 0);
}

// ---- chroma changes ----

template <typename T>
T Mean(T a, T b)
{
    // Both sample types are promoted to int before the addition, so two 16-bit maxima do not wrap.
    // Halves round up: 10 and 21 give 16.
    return static_cast<T>((a + b + 1) >> 1);
}

// The order is significant: Run uses these values as indices into its function tables.
enum class Change { k444To422, k422To420, k420To422, k422To444 };

// Rows and row length of one chroma plane before and after a change. Planes are dense, so the
// length is also the stride.
struct Layout {
    int rowsIn, lenIn, rowsOut, lenOut;
};

Layout LayoutOf(Change c, int w, int h)
{
    // Halves round down: a 4 x 3 frame in 4:2:0 has a single chroma row of two samples. The
    // default branch is k422To444.
    switch (c) {
    case Change::k444To422:
        return {h, w, h, w / 2};
    case Change::k422To420:
        return {h, w / 2, h / 2, w / 2};
    case Change::k420To422:
        return {h / 2, w / 2, h, w / 2};
    default:
        return {h, w / 2, h, w};
    }
}

// Out of place, from the table; rows and columns past the input take its last one.
template <typename T>
std::vector<T> Reference(Change c, const std::vector<T>& in, int w, int h)
{
    const Layout l = LayoutOf(c, w, h);
    auto at = [&](int r, int k) { return in[static_cast<size_t>(r) * l.lenIn + k]; };
    std::vector<T> out(static_cast<size_t>(l.rowsOut) * l.lenOut);
    for (int r = 0; r < l.rowsOut; ++r) {
        for (int k = 0; k < l.lenOut; ++k) {
            T& o = out[static_cast<size_t>(r) * l.lenOut + k];
            switch (c) {
            case Change::k444To422:
                // With an odd width the last input column has no partner and is dropped: width 5
                // gives two outputs, from columns 0 to 3.
                o = Mean(at(r, 2 * k), at(r, 2 * k + 1));
                break;
            case Change::k422To420:
                o = Mean(at(2 * r, k), at(2 * r + 1, k));
                break;
            case Change::k420To422: {
                // Even rows copy a chroma row, odd rows average the two around them, and the last
                // row copies. Height 5 has two input rows: output row 3 averages input row 1 with
                // itself and row 4 copies row 1, both through the limit to last.
                const int last = l.rowsIn - 1;
                o = (r % 2 == 0 || r == h - 1) ? at(std::min(r / 2, last), k)
                                                : Mean(at((r - 1) / 2, k), at(std::min((r + 1) / 2, last), k));
                break;
            }
            default: {
                // The same rule across a row. At width 5 there are two input samples, and output
                // columns 3 and 4 both take sample 1.
                const int last = l.lenIn - 1;
                o = (k % 2 == 0 || k == w - 1) ? at(r, std::min(k / 2, last))
                                                : Mean(at(r, k / 2), at(r, std::min(k / 2 + 1, last)));
            }
            }
        }
    }
    return out;
}

bool Converts(Change c, int w, int h)
{
    // A change needs at least one whole chroma sample. Width 1 rounds to none, and height 1 rounds
    // to none wherever 4:2:0 is involved; the other two changes accept a single row.
    switch (c) {
    case Change::k444To422:
        return w >= 2 && h >= 1;
    case Change::k422To420:
        return w >= 2 && h >= 2;
    case Change::k420To422:
        return w >= 2 && h >= 2;
    default:
        return w >= 2 && h >= 1;
    }
}

template <typename T>
int Run(Change c, T* u, T* v, int w, int h)
{
    using R = int (*)(T*, T*, T*, int, int);
    R fn = nullptr;
    // The choice has to be made at compile time: the 16-bit functions do not convert to the
    // pointer type R for bytes, so an ordinary if would not compile.
    if constexpr (sizeof(T) == 2) {
        const R table[] = {YUV444TO422, YUV422TO420, YUV420TO422, YUV422TO444};
        fn = table[static_cast<int>(c)];
    } else {
        const R table[] = {YUV444TO422_U8, YUV422TO420_U8, YUV420TO422_U8, YUV422TO444_U8};
        // Both tables list the functions in the order of Change and have to be changed together
        // with it.
        fn = table[static_cast<int>(c)];
    }
    return fn(nullptr, u, v, w, h);  // the Y plane is neither read nor written
}

template <typename T>
void CheckChromaChanges()
{
    uint32_t seed = 5;
    for (Change c : {Change::k444To422, Change::k422To420, Change::k420To422, Change::k422To444}) {
        for (int w = 1; w <= 9; ++w) {
            for (int h = 1; h <= 7; ++h) {
                const Layout l = LayoutOf(c, w, h);
                // Exactly the larger of the two layouts.
                const size_t size = std::max<size_t>(static_cast<size_t>(l.rowsIn) * l.lenIn,
                                                     static_cast<size_t>(l.rowsOut) * l.lenOut);
                // U and V get different seeds, so a conversion that swapped or reused a plane
                // would be noticed.
                std::vector<T> u = RandomSamples<T>(size, ++seed), v = RandomSamples<T>(size, ++seed);
                // The conversion overwrites its input, so the originals are kept to build the
                // reference afterwards.
                const std::vector<T> u0 = u, v0 = v;
                ASSERT_EQ(Run<T>(c, u.data(), v.data(), w, h), 0);
                // Sizes too small to convert still return 0 and must leave the planes exactly as
                // they were.
                if (!Converts(c, w, h)) {
                    EXPECT_EQ(u, u0) << static_cast<int>(c) << " " << w << "x" << h;
                    EXPECT_EQ(v, v0);
                    continue;
                }
                // The reference sees only the input layout; when the output is larger, the rest of
                // the buffer is just room for it.
                const std::vector<T> wantU = Reference(c, std::vector<T>(u0.begin(), u0.begin() + l.rowsIn * l.lenIn), w, h);
                const std::vector<T> wantV = Reference(c, std::vector<T>(v0.begin(), v0.begin() + l.rowsIn * l.lenIn), w, h);
                // Only the output layout is compared. After a change that shrinks the plane,
                // whatever lies beyond it is not specified.
                EXPECT_EQ(std::vector<T>(u.begin(), u.begin() + wantU.size()), wantU)
                    << static_cast<int>(c) << " " << w << "x" << h;
                EXPECT_EQ(std::vector<T>(v.begin(), v.begin() + wantV.size()), wantV)
                    << static_cast<int>(c) << " " << w << "x" << h;
            }
        }
    }
}

TEST(ChromaChanges, SixteenBitMatchTheirTable)
{
    CheckChromaChanges<uint16_t>();
}

TEST(ChromaChanges, EightBitMatchTheirTable)
{
    CheckChromaChanges<uint8_t>();
}

TEST(ChromaChanges, OddHeightTakesTheLastChromaRow)
{
    // 4:2:0 of a 4 x 3 frame: one chroma row of 2 samples becomes three rows.
    U16 u = {10, 21, 0, 0, 0, 0}, v = {7, 8, 0, 0, 0, 0};
    EXPECT_EQ(YUV420TO422(nullptr, u.data(), v.data(), 4, 3), 0);
    EXPECT_EQ(u, (U16{10, 21, 10, 21, 10, 21}));
    EXPECT_EQ(v, (U16{7, 8, 7, 8, 7, 8}));
}

// ---- NV12 ----

// NV12 frame of 16-bit words (exact size) from a seed; samples below `top`.
U16 Frame(int w, int h, int stride, uint16_t top, uint32_t seed)
{
    // Luma rows followed by h / 2 chroma rows, with no sample to spare, so a read past the last
    // row leaves the allocation.
    U16 f = RandomSamples<uint16_t>(static_cast<size_t>(stride) * (h + h / 2), seed);
    for (uint16_t& s : f) {
        s = static_cast<uint16_t>(s % top);
    }
    (void)w;
    return f;
}

// The rule of the 16-bit conversions for pixel (x, y).
void Pixel16(const U16& f, int x, int y, int w, int h, int stride, int offset, int top, uint16_t* rgb)
{
    (void)w;
    // With an odd height the last luma row has no chroma row of its own: for h = 5, row 4 uses
    // chroma row 1. The limit needs h of at least 2, because h / 2 - 1 would otherwise be -1.
    const uint16_t* uv = f.data() + static_cast<size_t>(stride) * h + std::min(y / 2, h / 2 - 1) * stride;
    const int luma = f[static_cast<size_t>(y) * stride + x];
    const int u = uv[x & ~1] - offset;
    // With an odd stride equal to the width, the last column's V would lie past the row. At x = 4
    // and stride 5 the index is held at 4, so U and V both read that sample.
    const int v = uv[std::min(x | 1, stride - 1)] - offset;
    // Division in C++ truncates toward zero, so negative values are adjusted to round down: -1
    // gives -1, -1024 gives -1 and -1025 gives -2.
    auto floor10 = [](int a) { return a >= 0 ? a / 1024 : -((1023 - a) / 1024); };
    rgb[0] = static_cast<uint16_t>(std::clamp(luma + floor10(1441 * v + 512), 0, top));
    // Green keeps the plain, truncating division, unlike red and blue: a sum of -1000 counts as 0,
    // not -1. Using floor10 here would be off by one for such pixels.
    rgb[1] = static_cast<uint16_t>(std::clamp(luma - (353 * u + 734 * v + 512) / 1024, 0, top));
    rgb[2] = static_cast<uint16_t>(std::clamp(luma + floor10(1822 * u + 512), 0, top));
}

class Nv12Test : public ::testing::Test {
protected:
    void SetUp() override { ClearLog(); }
};

TEST_F(Nv12Test, TenBitKnownValues)
{
    const int w = 2, h = 2;
    // The only chroma pair is neutral (512, 512), so each pixel must come out grey at its luma
    // value.
    U16 f = {512, 1023, 512, 0, 512, 512};
    U16 rgb(12, 7);
    EXPECT_EQ(NV12ToRgb10(f.data(), rgb.data(), w, h, w), 0);
    EXPECT_EQ(rgb, (U16{512, 512, 512, 1023, 1023, 1023, 512, 512, 512, 0, 0, 0}));
}

TEST_F(Nv12Test, SixteenBitFramesFollowThePixelRule)
{
    struct Geometry {
        int w, h, stride;
    };
    // Covers padded rows, odd widths with and without a spare column, odd heights, a width of 1,
    // and a height of 1, which has no chroma row.
    const Geometry cases[] = {{2, 2, 2}, {6, 4, 9}, {5, 3, 5}, {5, 5, 8}, {1, 4, 1}, {7, 2, 7}, {4, 1, 4}};
    uint32_t seed = 40;
    for (bool fourteen : {false, true}) {
        const int offset = fourteen ? 8192 : 512;
        const int top = fourteen ? 16383 : 1023;
        for (const Geometry& g : cases) {
            // Samples may exceed the nominal maximum by up to 199, so the upper clamp is exercised
            // by luma as well.
            const U16 f = Frame(g.w, g.h, g.stride, static_cast<uint16_t>(top + 200), ++seed);
            // The two outputs are laid out differently: the 14-bit one keeps the frame's stride,
            // in pixels, while the 10-bit one is dense.
            const int pitch = fourteen ? g.stride : g.w;
            U16 rgb(3 * static_cast<size_t>(pitch) * g.h, 0xBEEF);
            const int ret = fourteen ? NV12ToRgb14(f.data(), rgb.data(), g.w, g.h, g.stride)
                                     : NV12ToRgb10(f.data(), rgb.data(), g.w, g.h, g.stride);
            ASSERT_EQ(ret, 0);
            U16 want(rgb.size(), 0xBEEF);  // padding and a frame without chroma stay untouched
            // A height below 2 skips the loop, because Pixel16 would look for a chroma row before
            // the first one.
            for (int y = 0; y < g.h && g.h >= 2; ++y) {
                for (int x = 0; x < g.w; ++x) {
                    Pixel16(f, x, y, g.w, g.h, g.stride, offset, top, &want[3 * (static_cast<size_t>(y) * pitch + x)]);
                }
            }
            EXPECT_EQ(rgb, want) << (fourteen ? 14 : 10) << " bits " << g.w << "x" << g.h << " stride " << g.stride;
        }
    }
}

TEST_F(Nv12Test, StrideBelowTheWidthConvertsNothing)
{
    const U16 f = Frame(4, 2, 4, 1023, 8);
    U16 rgb(24, 7);
    std::vector<uint8_t> planes(24, 7);
    // A stride below the width is not reported as an error: the calls return 0 and only the
    // unchanged output tells.
    EXPECT_EQ(NV12ToRgb10(f.data(), rgb.data(), 4, 2, 3), 0);
    EXPECT_EQ(NV12ToRgb14(f.data(), rgb.data(), 4, 2, 3), 0);
    EXPECT_EQ(rgb, U16(24, 7));
    const std::vector<uint8_t> f8(12, 128);
    EXPECT_EQ(NV12ToRgbPlanar(f8.data(), planes.data(), 4, 2, 3), 0);
    EXPECT_EQ(planes, std::vector<uint8_t>(24, 7));
    EXPECT_EQ(LiveBlocks(), 0u);
}

TEST_F(Nv12Test, OutputMayBeTheInput)
{
    const int w = 6, h = 4, stride = 8;
    const U16 f = Frame(w, h, stride, 1100, 77);
    for (bool fourteen : {false, true}) {
        const size_t outSize = 3 * static_cast<size_t>(fourteen ? stride : w) * h;
        U16 separate(outSize, 0);
        U16 same = f;
        // RGB takes more room than the frame: the frame has 48 words, the outputs 72 or 96. The
        // added words are zero and lie after the frame, so the input stays the same as in the
        // separate run.
        same.resize(std::max(same.size(), outSize), 0);
        if (fourteen) {
            ASSERT_EQ(NV12ToRgb14(f.data(), separate.data(), w, h, stride), 0);
            ASSERT_EQ(NV12ToRgb14(same.data(), same.data(), w, h, stride), 0);
            // Rows of the frame's stride: compare the written samples only.
            for (int y = 0; y < h; ++y) {
                for (int i = 0; i < 3 * w; ++i) {
                    ASSERT_EQ(same[3 * y * stride + i], separate[3 * y * stride + i]);
                }
            }
        } else {
            ASSERT_EQ(NV12ToRgb10(f.data(), separate.data(), w, h, stride), 0);
            // Chroma starts at word 32 and the dense output reaches that word in its second row,
            // before the later rows have used it. Writing straight into the buffer would therefore
            // corrupt the result; the pixels have to pass through a temporary.
            ASSERT_EQ(NV12ToRgb10(same.data(), same.data(), w, h, stride), 0);
            EXPECT_EQ(U16(same.begin(), same.begin() + outSize), separate);
        }
    }
}

TEST_F(Nv12Test, EightBitPlanarKnownValuesAndLayout)
{
    const int w = 3, h = 2, stride = 4;
    // Y row 0: 128, 200, 10; row 1: 0, 255, 128. Pairs: (128, 128), (255, 0).
    std::vector<uint8_t> f = {128, 200, 10, 9, 0, 255, 128, 9, 128, 128, 255, 0};
    // Three dense planes of 3 x 2, without the padding byte the input rows carry.
    std::vector<uint8_t> out(3 * w * h, 7);
    // In column 2 red drops by 175 and clamps to 0 in both rows. The green term is -47065 / 1024,
    // which floors to -46, so 10 and 128 become 56 and 174; truncation would give 55 and 173. Blue
    // gains 220: 10 becomes 230 and 128 clamps to 255.
    EXPECT_EQ(NV12ToRgbPlanar(f.data(), out.data(), w, h, stride), 0);
    // u = 127, v = -128 for column 2: R = Y + floor10(-179584 + 512), G = Y - floor10(43815 - 91392 + 512),
    // B = Y + floor10(225298 + 512).
    const std::vector<uint8_t> want = {128, 200, 0,   0, 255, 0,      // R
                                       128, 200, 56,  0, 255, 174,    // G
                                       128, 200, 230, 0, 255, 255};   // B
    EXPECT_EQ(out, want);
}

TEST_F(Nv12Test, RefusedTemporaryLeavesTheOutput)
{
    const int w = 4, h = 2;
    const U16 f = Frame(w, h, w, 1023, 3);
    U16 rgb(3 * w * h, 7);
    std::vector<uint8_t> planes(3 * w * h, 7);
    // The failure stays in force for all three conversions below, and each must report -1000 by
    // itself.
    ScopedAllocFailure fail(0);
    EXPECT_EQ(NV12ToRgb10(f.data(), rgb.data(), w, h, w), -1000);
    EXPECT_EQ(NV12ToRgb14(f.data(), rgb.data(), w, h, w), -1000);
    EXPECT_TRUE(LogContains("NV12ToRgb Malloc failed!"));
    // The logged size is the frame's sample count: 4 x (2 + 1) = 12.
    EXPECT_TRUE(LogContains("img_size:12!"));
    EXPECT_EQ(rgb, U16(3 * w * h, 7));
    EXPECT_EQ(NV12ToRgbPlanar(f.data(), planes.data(), w, h, w), -1000);
    EXPECT_TRUE(LogContains("NV12ToRgbPlanar Malloc failed!"));
    EXPECT_EQ(planes, std::vector<uint8_t>(3 * w * h, 7));
    // This fixture has no TearDown check, so the test itself confirms that no block is left.
    EXPECT_EQ(LiveBlocks(), 0u);
}

}  // namespace
