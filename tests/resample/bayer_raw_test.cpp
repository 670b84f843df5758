// Bayer helpers: the pattern tables, re-phasing and its inverse against the move they describe,
// the demosaic of one constant per colour for every layout, the refusals (before any
// allocation), the channel order, the sample conversions at known values, the 10-bit unpacking
// against a bit reader, and the split and merge round trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "resample/bayer_raw.h"
#include "resample_test_util.h"
#include "support/test_support.h"

using namespace resample_test;

namespace {

using U16 = std::vector<uint16_t>;

// Counts exact matches in the fake pool's list of allocation tags. The tests expect 0 after a run
// of refused calls, which shows that those calls returned before asking for memory under their own
// name.
int MallocsTagged(const std::string& tag)
{
    const std::vector<std::string> tags = fake_pool::MallocTags();
    return static_cast<int>(std::count(tags.begin(), tags.end(), tag));
}

// Each test starts with the fake pool installed and an empty log, so log checks see only lines
// from the running test.
class BayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_pool::Install();
        ClearLog();
    }
    // A block still live at the end fails the test, so the error paths exercised below must
    // release what they took before returning.
    void TearDown() override { EXPECT_EQ(LiveBlocks(), 0u); }
};

TEST_F(BayerTest, PatternTables)
{
    // Expected blue position and repeat length per code. Codes 5 to 8 are codes 0 to 3 with each
    // cell doubled: blue of code 0 at (0, 1) with period 2 becomes (0, 2) with period 4 for code
    // 5, and (0, 4) with period 8 for code 10.
    struct Case {
        int code;
        int blueX, blueY;  // -1: unsupported
        int period;        // -1: untouched
    };
    const Case cases[] = {{0, 0, 1, 2},   {1, 1, 1, 2},   {2, 0, 0, 2},   {3, 1, 0, 2},    {4, -1, -1, 4},
                          {5, 0, 2, 4},   {6, 2, 2, 4},   {7, 0, 0, 4},   {8, 2, 0, 4},    {9, -1, -1, 8},
                          {10, 0, 4, 8},  {11, 4, 4, 8},  {12, 0, 0, 8},  {13, 4, 0, 8},   {14, -1, -1, -1},
                          {255, -1, -1, -1}};
    for (const Case& c : cases) {
        // Needed per case: the message logged for code 4 would otherwise still be found when code
        // 5 expects none.
        ClearLog();
        // -7 appears nowhere in the table, so a value that is still -7 afterwards proves the
        // helper did not write it.
        int x = -7, y = -7, period = -7;
        GetBChannelOffset(static_cast<uint8_t>(c.code), &x, &y);
        GetPatternStride(static_cast<uint8_t>(c.code), &period);
        // An unsupported code must leave the outputs alone. Codes 4 and 9 have no blue offset but
        // do have a period, so the two helpers are judged separately.
        EXPECT_EQ(x, c.blueX < 0 ? -7 : c.blueX) << c.code;
        EXPECT_EQ(y, c.blueY < 0 ? -7 : c.blueY) << c.code;
        EXPECT_EQ(period, c.period < 0 ? -7 : c.period) << c.code;
        EXPECT_EQ(LogContains("unsupported bayer pattern"), c.blueX < 0) << c.code;
        EXPECT_EQ(IsQuadBayerPattern(static_cast<uint8_t>(c.code)), c.code >= 5 && c.code <= 8) << c.code;
    }
}

// Sample (r, c) holds r * stride + c + 1, padding included. The values are distinct while the
// buffer has fewer than 65536 samples, so a value found after a move tells which position it came
// from.
U16 Numbered(int stride, int height)
{
    U16 p(static_cast<size_t>(stride) * height);
    for (size_t i = 0; i < p.size(); ++i) {
        p[i] = static_cast<uint16_t>(i + 1);
    }
    return p;
}

// Code 0 has blue one row down, so the move to BGGR is a shift up by one row.
TEST_F(BayerTest, ChangeToBggrCodeZeroOnFourByFour)
{
    const int w = 4, h = 4, stride = 5;
    const U16 before = Numbered(stride, h);
    U16 p = before;
    ASSERT_EQ(ChangePattern2Bggr(p.data(), 0, w, h, stride), 0);
    // Takes the w image samples of a row and drops the padding, which is compared separately.
    auto row = [&](const U16& v, int r) { return U16(v.begin() + r * stride, v.begin() + r * stride + w); };
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(row(p, r), row(before, r + 1)) << r;
    }
    // The last row has no row below it and is filled from two rows up, which keeps the colour
    // phase. Here rows 1 and 3 both end as 11 to 14, the old row 2.
    EXPECT_EQ(row(p, 3), row(p, 1));
    for (int r = 0; r < h; ++r) {
        EXPECT_EQ(p[r * stride + 4], before[r * stride + 4]);  // padding
    }
    // Recovery shifts down again. Old rows 1 to 3 were still held in rows 0 to 2 and return
    // exactly; old row 0 (1 to 4) was overwritten by the first move, so it is refilled from row 2
    // instead.
    U16 back = p;
    ASSERT_EQ(RecoverPattern(back.data(), 0, w, h, stride), 0);
    for (int r = 1; r < h; ++r) {
        EXPECT_EQ(row(back, r), row(before, r)) << r;
    }
    EXPECT_EQ(row(back, 0), row(back, 2));
}

// Checks each sample of the buffer, padding included, for the three codes that need a move. The
// odd width makes the last column differ in phase from an even one.
TEST_F(BayerTest, RephasingMovesTheSamplesAndRecoversThem)
{
    const int w = 7, h = 6, stride = 9;
    for (int code : {0, 1, 3}) {
        // Gives the shift (dx, dy), equal to the blue position in the pattern table: code 0 is (0,
        // 1), code 1 is (1, 1), code 3 is (1, 0).
        const int dy = 1 - code / 2, dx = code % 2;
        const U16 before = Numbered(stride, h);
        U16 p = before;
        ASSERT_EQ(ChangePattern2Bggr(p.data(), static_cast<uint8_t>(code), w, h, stride), 0);
        auto at = [&](const U16& v, int r, int c) { return v[r * stride + c]; };
        for (int r = 0; r < h; ++r) {
            for (int c = 0; c < stride; ++c) {
                uint16_t want;
                // The order of these branches matters. The last column is tested before the last
                // row, so for code 1 the bottom right corner follows the column rule: it equals
                // p[5][4], which itself came from before[4][5], the value 42.
                if (c >= w) {
                    want = at(before, r, c);
                } else if (c == w - 1 && dx == 1) {
                    // Reads the moved image, not the original. Column w - 3 was already checked
                    // earlier in this row, so the comparison rests on a verified value.
                    want = at(p, r, w - 3);
                } else if (r == h - 1 && dy == 1) {
                    // Source row h does not exist. Row h - 2 of the original has the same phase
                    // and supplies the samples instead.
                    want = at(before, h - 2, c + dx);
                } else {
                    want = at(before, r + dy, c + dx);
                }
                ASSERT_EQ(at(p, r, c), want) << "code " << code << " at " << r << "," << c;
            }
        }
        ASSERT_EQ(RecoverPattern(p.data(), static_cast<uint8_t>(code), w, h, stride), 0);
        for (int r = 0; r < h; ++r) {
            for (int c = 0; c < stride; ++c) {
                // Row 0 (when dy is 1) and column 0 (when dx is 1) were lost in the forward move
                // and cannot be recovered. Padding in row 0 is still compared because of the c < w
                // test.
                const bool refilled = (r == 0 && dy == 1 && c < w) || (c == 0 && dx == 1);
                if (!refilled) {
                    ASSERT_EQ(at(p, r, c), at(before, r, c)) << "code " << code << " at " << r << "," << c;
                }
            }
        }
        if (dy == 1) {
            EXPECT_EQ(at(p, 0, w - 1), at(p, 2, w - 1 - dx));  // row 2 written from column dx on
        }
        // Column 0 is refilled from column 2, its nearest neighbour of the same phase. Row 3 is
        // used because it is not itself a refilled row.
        if (dx == 1) {
            EXPECT_EQ(at(p, 3, 0), at(p, 3, 2));
        }
    }
}

TEST_F(BayerTest, RephasingRefusesWhatItCannotMove)
{
    U16 p = Numbered(8, 8);
    const U16 before = p;
    struct Case {
        int code, w, h;
    };
    // Codes 4 and 255 have no blue offset. The others have a side of 2, where the fill from two
    // rows or columns away has no source. Code 0 is refused at width 2 even though it moves rows
    // only.
    for (const Case& c : {Case{4, 8, 8}, Case{255, 8, 8}, Case{0, 2, 8}, Case{1, 8, 2}, Case{3, 2, 2}}) {
        EXPECT_EQ(ChangePattern2Bggr(p.data(), static_cast<uint8_t>(c.code), c.w, c.h, 8), -995) << c.code;
        EXPECT_EQ(RecoverPattern(p.data(), static_cast<uint8_t>(c.code), c.w, c.h, 8), -995) << c.code;
    }
    EXPECT_EQ(ChangePattern2Bggr(nullptr, 0, 8, 8, 8), -995);
    EXPECT_EQ(p, before);
    // For code 2 there is nothing to move, so success is returned even for a 1 x 1 image here and
    // a null pointer on the next line, both of which fail for code 0.
    EXPECT_EQ(ChangePattern2Bggr(p.data(), 2, 1, 1, 8), 0);  // BGGR already
    EXPECT_EQ(RecoverPattern(nullptr, 2, 8, 8, 8), 0);
    // Must stay ahead of the forced failure below, since that call does get as far as asking for
    // memory.
    EXPECT_EQ(MallocsTagged("ChangePattern2Bggr") + MallocsTagged("RecoverPattern"), 0);
    // With the first allocation failing, the image must be unchanged, so the temporary has to be
    // obtained before any sample is moved.
    ScopedAllocFailure fail(0);
    EXPECT_EQ(ChangePattern2Bggr(p.data(), 0, 8, 8, 8), -1000);
    EXPECT_EQ(p, before);
}

// Colour of pixel (x, y) for codes 0 to 3 (2 x 2 phase), and 5 to 8 (2 x 2 blocks).
char ColourAt(int code, int x, int y)
{
    // Each string lists the 2 x 2 cell row by row. In "GRBG" the B has index 2, which is x 0, y 1,
    // the position the pattern table gives for code 0.
    static const char* kLayouts[4] = {"GRBG", "RGGB", "BGGR", "GBRG"};
    // Halving both coordinates maps each 2 x 2 block to one cell of the plain pattern: code 5 at
    // (0, 2) becomes code 0 at (0, 1), which is blue.
    if (code >= 5) {
        return ColourAt(code - 5, x / 2, y / 2);
    }
    return kLayouts[code][2 * (y % 2) + x % 2];
}

// One constant per colour, 10, 20 and 30. Interpolating within one colour gives its constant back,
// while mixing two colours gives a different value that the test notices.
std::vector<float> Mosaic(int code, int w, int h)
{
    std::vector<float> raw(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const char c = ColourAt(code, x, y);
            raw[static_cast<size_t>(y) * w + x] = c == 'R' ? 10.0f : (c == 'G' ? 20.0f : 30.0f);
        }
    }
    return raw;
}

TEST_F(BayerTest, ConstantColoursDemosaicToThemselves)
{
    struct Case {
        int code, w, h;
    };
    // Plain codes run at odd sizes and down to 2 x 2; the quad codes use sides that are multiples
    // of 4.
    const Case cases[] = {{0, 6, 4}, {1, 5, 3}, {2, 2, 2}, {3, 7, 6}, {0, 3, 5},
                          {5, 8, 8}, {6, 12, 4}, {7, 4, 4}, {8, 8, 12}};
    for (const Case& c : cases) {
        const std::vector<float> raw = Mosaic(c.code, c.w, c.h);
        // Starts at -1, which no colour produces, so a pixel that was skipped fails the
        // comparison.
        std::vector<float> rgb(3 * raw.size(), -1.0f);
        ASSERT_EQ(RawToRgb(raw.data(), rgb.data(), c.w, c.h, static_cast<uint8_t>(c.code)), 0) << c.code;
        const int base = c.code >= 5 ? c.code - 5 : c.code;
        // Channel 0 is red for base codes 1 and 3 and blue for 0 and 2. The codes that come out
        // blue first are the ones for which ToRGB swaps channels 0 and 2.
        const bool rgbOrder = base == 1 || base == 3;
        for (size_t i = 0; i < raw.size(); ++i) {
            ASSERT_NEAR(rgb[3 * i], rgbOrder ? 10.0f : 30.0f, 1e-4) << c.code << " pixel " << i;
            ASSERT_NEAR(rgb[3 * i + 1], 20.0f, 1e-4) << c.code << " pixel " << i;
            ASSERT_NEAR(rgb[3 * i + 2], rgbOrder ? 30.0f : 10.0f, 1e-4) << c.code << " pixel " << i;
        }
        // For the plain codes both entry points must agree bit for bit, not merely within the
        // tolerance above. BilinearDemosaic refuses the quad codes, so they have no direct
        // counterpart.
        if (c.code <= 3) {
            std::vector<float> direct(rgb.size());
            ASSERT_EQ(BilinearDemosaic(raw.data(), direct.data(), c.w, c.h, static_cast<uint8_t>(c.code)), 0);
            EXPECT_EQ(direct, rgb);
        }
    }
}

TEST_F(BayerTest, DemosaicRefusalsComeBeforeAnyAllocation)
{
    std::vector<float> raw(64, 1.0f), rgb(3 * 64, -1.0f);
    struct Case {
        int code, w, h;
    };
    // In order: codes without a demosaic, quad codes with an odd side, quad codes with an empty
    // side, and plain codes with a side of 1, which cannot hold a full 2 x 2 cell.
    const Case cases[] = {{4, 8, 8}, {9, 8, 8}, {200, 8, 8}, {5, 7, 8}, {6, 8, 5}, {7, 0, 8}, {8, 8, 0}, {0, 1, 8}, {2, 8, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(RawToRgb(raw.data(), rgb.data(), c.w, c.h, static_cast<uint8_t>(c.code)), -995) << c.code;
    }
    EXPECT_EQ(BilinearDemosaic(raw.data(), rgb.data(), 1, 1, 1), -995);
    EXPECT_EQ(BilinearDemosaic(raw.data(), rgb.data(), 4, 4, 5), -995);
    EXPECT_EQ(BilinearDemosaic(nullptr, rgb.data(), 4, 4, 1), -995);
    EXPECT_EQ(MallocsTagged("RawToRgb") + MallocsTagged("BilinearDemosaic"), 0);
    EXPECT_EQ(rgb, std::vector<float>(3 * 64, -1.0f));
    EXPECT_TRUE(LogContains("Error: unsupported bayer pattern."));
    // Runs a quad code and a plain code with the failure set up in two ways. Each must return
    // -1000 without writing an output pixel, and TearDown checks that nothing stays allocated.
    for (int ok : {0, 1}) {
        ScopedAllocFailure fail(ok);
        EXPECT_EQ(RawToRgb(raw.data(), rgb.data(), 8, 8, 6), -1000) << ok;
        EXPECT_EQ(RawToRgb(raw.data(), rgb.data(), 8, 8, 1), -1000) << ok;
    }
    EXPECT_TRUE(LogContains("Run bilinear_demosaic failed."));
    EXPECT_EQ(rgb, std::vector<float>(3 * 64, -1.0f));
}

TEST_F(BayerTest, ChannelOrderByCode)
{
    // The stride counts pixels of three values, so the third pixel of each row is padding and must
    // survive.
    const int w = 2, h = 2, stride = 3;
    const U16 before = Numbered(3 * stride, h);
    for (int code = 0; code <= 9; ++code) {
        U16 p = before;
        // Codes 4 and 9 are in neither list: they return -994 and the buffer is compared
        // unchanged. For a kept code the call also changes nothing but returns 0.
        const bool swap = code == 0 || code == 2 || code == 5 || code == 7;
        const bool keep = code == 1 || code == 3 || code == 6 || code == 8;
        EXPECT_EQ(ToRGB(p.data(), w, h, stride, static_cast<uint8_t>(code)), swap || keep ? 0 : -994) << code;
        U16 want = before;
        for (int y = 0; swap && y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                std::swap(want[3 * (y * stride + x)], want[3 * (y * stride + x) + 2]);
            }
        }
        EXPECT_EQ(p, want) << code;
    }
    EXPECT_TRUE(LogContains("Not Support BayerPattern 4"));
}

TEST_F(BayerTest, SampleConversionsAtKnownValues)
{
    // Covers rounding (0.5 x 1023 + 0.5 is 512) and both clamps. NaN and 1e30 must be dealt with
    // before the conversion to an integer, which C++ leaves undefined for them; they are expected
    // to give 0 and 1023.
    const std::vector<float> f = {1.0f, 0.5f, -0.2f, 2.0f, std::numeric_limits<float>::quiet_NaN(), 1e30f};
    U16 u(f.size(), 7);
    // Here 1 means success and 0 a null buffer, whereas RawUint16ToFloat returns 0 for success and
    // -995 for null.
    EXPECT_EQ(RawFloatToUint16(f.data(), u.data(), 3, 2, 10), 1);
    EXPECT_EQ(u, (U16{1023, 512, 0, 1023, 0, 1023}));
    EXPECT_EQ(RawFloatToUint16(nullptr, u.data(), 3, 2, 10), 0);

    const U16 samples = {1023, 0, 2000, 512};
    std::vector<float> back(4, -1);
    EXPECT_EQ(RawUint16ToFloat(samples.data(), back.data(), 2, 2, 10), 0);
    EXPECT_NEAR(back[0], 1.0f, 1e-6);
    // The tolerance alone would accept a result slightly above 1.
    EXPECT_LE(back[0], 1.0f);
    EXPECT_EQ(back[1], 0.0f);
    EXPECT_EQ(back[2], 1.0f);  // clamped
    EXPECT_NEAR(back[3], 512 / 1023.0f, 1e-6);
    EXPECT_EQ(RawUint16ToFloat(nullptr, back.data(), 2, 2, 10), -995);
    EXPECT_TRUE(LogContains("Error: buffer is null."));

    // Bits that would divide by zero (2^0 - 1, 2^32 - 1 modulo 32) or leave 16 bits.
    for (int bits : {0, 17, 32, -1}) {
        U16 out(4, 7);
        std::vector<float> fout(12, -1);
        EXPECT_EQ(RawFloatToUint16(f.data(), out.data(), 2, 2, bits), -995) << bits;
        EXPECT_EQ(RawUint16ToFloat(samples.data(), fout.data(), 2, 2, bits), -995) << bits;
        // These three calls are judged by their buffers alone: out and fout are shared with the
        // calls above and must still hold their starting values.
        RgbUint16ToFloat(samples.data(), fout.data(), 1, 1, 1, bits);
        RgbFloatToUint16(f.data(), out.data(), 1, 1, 1, 1, bits, 1, 65535);
        ClipRgbToBits(out.data(), 1, 1, 1, bits, 1);
        EXPECT_EQ(out, U16(4, 7)) << bits;
        EXPECT_EQ(fout, std::vector<float>(12, -1)) << bits;
    }
}

TEST_F(BayerTest, RgbConversionsKeepTheirStrides)
{
    // 1 x 2 pixels, source stride 2 pixels (the second pixel of each row is padding).
    const U16 in = {1023, 0, 511, 9, 9, 9, 100, 200, 300, 9, 9, 9};
    std::vector<float> f(6, -1);
    RgbUint16ToFloat(in.data(), f.data(), 1, 2, 2, 10);
    for (size_t i = 0; i < f.size(); ++i) {
        // The output is dense while the source skips one pixel per row, so output index 3 reads
        // source index 6: 100 / 1023.
        EXPECT_NEAR(f[i], (i < 3 ? in[i] : in[i + 3]) / 1023.0f, 1e-6);
    }
    const std::vector<float> g = {1.0f, 0.25f, -0.001f, 0.0f, 0.6f, 0.1f};
    U16 out(12, 7);
    // Each source row is one pixel and each destination row two, at 10 bits with a gain of 2 and a
    // ceiling of 1000. For the last sample, 0.1 x 2 x 1023 + 0.5 = 205.1 gives 205.
    RgbFloatToUint16(g.data(), out.data(), 1, 2, 1, 2, 10, 2, 1000);
    // 2046 -> 1000; 511.5 + 0.5 -> 512; -2.046 + 0.5 -> -1 (no lower clamp); 1227.6 -> 1000.
    EXPECT_EQ(out, (U16{1000, 512, 65535, 7, 7, 7, 0, 1000, 205, 7, 7, 7}));

    // 0.5 lands wholly in the low part as 50. 1.0 just fills the low part and leaves the high part
    // at 0. 3.0 passes the level, and both parts stop at 100.
    const std::vector<float> v = {0.5f, 3.0f, 1.0f};
    U16 low(3, 7), high(3, 7);
    SplitRgbFloatAtLevel(v.data(), low.data(), high.data(), 1, 1, 100, 1);
    EXPECT_EQ(low, (U16{50, 100, 100}));
    EXPECT_EQ(high, (U16{0, 100, 0}));

    U16 inter = {1024, 5000, 3, 9, 9, 9};
    ClipRgbToBits(inter.data(), 1, 1, 2, 10, 1);
    EXPECT_EQ(inter, (U16{1023, 1023, 3, 9, 9, 9}));
    // The 4000s sit at indices 0, 3 and 6, the start of each plane, so all three planes must be
    // reached to get 2047 in each.
    U16 planar = {4000, 1, 9, 4000, 2, 9, 4000, 3, 9};  // 2 x 1 planes of stride 3
    ClipRgbToBits(planar.data(), 2, 1, 3, 11, 0);
    EXPECT_EQ(planar, (U16{2047, 1, 9, 2047, 2, 9, 2047, 3, 9}));
}

// Sample k of a little-endian stream of 10-bit fields.
uint16_t Field(const std::vector<uint8_t>& bytes, int k)
{
    // Bit b of sample k is bit 10 k + b of the stream, lowest first. Sample 1 takes bits 2 to 7 of
    // byte 1 and bits 0 to 3 of byte 2.
    uint16_t v = 0;
    for (int b = 0; b < 10; ++b) {
        const int bit = 10 * k + b;
        const int byte = bit / 8;
        // Bits past the end of the input count as 0, which is what an incomplete last group is
        // expected to unpack to.
        if (byte < static_cast<int>(bytes.size()) && ((bytes[byte] >> (bit % 8)) & 1)) {
            v = static_cast<uint16_t>(v | (1u << b));
        }
    }
    return v;
}

TEST_F(BayerTest, Raw10UnpacksEveryStartedGroup)
{
    for (int units = 1; units <= 12; ++units) {
        const std::vector<uint8_t> random = RandomSamples<uint8_t>(2 * units, static_cast<uint32_t>(units));
        U16 packed(units);
        memcpy(packed.data(), random.data(), 2 * units);
        // Five 16-bit words hold 80 bits, or eight samples, and a started group is written in
        // full: 1 to 5 units give 8 samples, 6 to 10 give 16.
        const int samples = 8 * ((units + 4) / 5);
        U16 out(samples, 0xBEEF);  // exact: any write beyond is caught
        ASSERT_EQ(Raw10To16(packed.data(), out.data(), units), 0);
        for (int k = 0; k < samples; ++k) {
            ASSERT_EQ(out[k], Field(random, k)) << units << " units, sample " << k;
        }
    }
    // Ten set bits at the bottom of the first word must land in sample 0 alone, which fixes the
    // bit order independently of Field.
    U16 group = {0x03FF, 0, 0, 0, 0};
    U16 out(8, 7);
    ASSERT_EQ(Raw10To16(group.data(), out.data(), 5), 0);
    EXPECT_EQ(out, (U16{1023, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Raw10To16(nullptr, out.data(), 5), -995);
    EXPECT_EQ(Raw10To16(group.data(), nullptr, 5), -995);
}

TEST_F(BayerTest, SplitAndMergeRoundTrip)
{
    const int w = 4, h = 3;  // of each colour plane
    Pic bayer = {}, planes = {}, merged = {};
    ASSERT_EQ(InitPicU16(&bayer, 2 * w, 2 * h, 2 * w + 3, 1), 0);
    ASSERT_EQ(InitPicU16(&planes, w, h, w + 1, 4), 0);
    ASSERT_EQ(InitPicU16(&merged, 2 * w, 2 * h, 2 * w + 3, 1), 0);
    auto* b = static_cast<uint16_t*>(bayer.plane[0]);
    // The values are distinct (1 to 456), so a sample taken from the wrong place cannot match by
    // chance.
    for (int i = 0; i < bayer.height * bayer.stride; ++i) {
        b[i] = static_cast<uint16_t>(i * 7 + 1);
    }
    SplitBayerU16(&bayer, &planes);
    for (int k = 0; k < 4; ++k) {
        const auto* p = static_cast<const uint16_t*>(planes.plane[k]);
        for (int i = 0; i < h; ++i) {
            for (int j = 0; j < w; ++j) {
                // Planes follow the position in the 2 x 2 cell, not the colour: bit 1 of k is the
                // row, bit 0 the column. Sample (0, 1) of plane 3 comes from row 1, column 3.
                ASSERT_EQ(p[i * planes.stride + j], b[(2 * i + (k >> 1)) * bayer.stride + 2 * j + (k & 1)]);
            }
        }
    }
    auto* m = static_cast<uint16_t*>(merged.plane[0]);
    // Clearing the whole buffer first lets the loop below see that the three padding samples of
    // each row are not written.
    std::fill(m, m + merged.height * merged.stride, 0);
    MergeBayerU16(&planes, &merged);
    for (int y = 0; y < 2 * h; ++y) {
        for (int x = 0; x < merged.stride; ++x) {
            ASSERT_EQ(m[y * merged.stride + x], x < 2 * w ? b[y * bayer.stride + x] : 0) << y << "," << x;
        }
    }
    Pic planes8 = {}, merged8 = {};
    ASSERT_EQ(InitPicU8(&planes8, w, h, w, 4), 0);
    ASSERT_EQ(InitPicU8(&merged8, 2 * w, 2 * h, 2 * w, 1), 0);
    auto* p8 = static_cast<uint8_t*>(planes8.plane[0]);
    // Numbers all four planes in one run through plane 0's pointer, which relies on the planes
    // lying one after another, w * h bytes apart. The top value is 47, so nothing wraps.
    for (int i = 0; i < 4 * w * h; ++i) {
        p8[i] = static_cast<uint8_t>(i);
    }
    MergeBayerU8(&planes8, &merged8);
    const auto* m8 = static_cast<const uint8_t*>(merged8.plane[0]);
    EXPECT_EQ(m8[0], 0);                  // plane 0 (0, 0)
    EXPECT_EQ(m8[1], w * h);              // plane 1 (0, 0)
    EXPECT_EQ(m8[2 * w], 2 * w * h);      // plane 2 (0, 0)
    EXPECT_EQ(m8[2 * w + 3], 3 * w * h + 1);  // plane 3 (0, 1)
    // Pictures are released with the function matching their sample type, before TearDown counts
    // the live blocks.
    for (Pic* p : {&bayer, &planes, &merged}) {
        DestroyPicU16(p);
    }
    DestroyPicU8(&planes8);
    DestroyPicU8(&merged8);
}

}  // namespace
