// The front end's inverse tables against their formulas, their composition against the two
// lookups, and "DeProcessFrameKernel" against its CPU twin (bit for bit, 10, 12 and 14 bits, 1, 4
// and 8 blocks per work-item, padding sentinels, both memory models), the failure
// paths of the GPU conversion, and the round trip through the test camera's colour model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "backend_test_util.h"
#include "host/colour_model.h"
#include "pipeline/deprocess.h"
#include "pipeline_test_util.h"

namespace {

using backendtest::Lcg;
using backendtest::PoolTest;

// 0xBEEF is 48879, above the 14-bit maximum of 16383. A converted sample is limited to maxValue,
// so this value in the image means that the sample was not written.
constexpr uint16_t kRgbSentinel = 0xBEEF;
constexpr unsigned char kGreySentinel = 0xCD;

// Builds a record that is zero except for the tone gains and their break points, the inputs of the
// inverse tone table in these tests.
std::unique_ptr<StSoftIspParam> RecordWithTone(const testhost::Curve& gains)
{
    auto record = std::make_unique<StSoftIspParam>();
    std::memset(record.get(), 0, sizeof(StSoftIspParam));
    for (int i = 0; i < kTableSize; ++i) {
        record->gtmBps[i] = static_cast<int32_t>(gains[i]);
        record->gtmBreakPoints[i] = g_gtmBreakPoints[i];
    }
    return record;
}

// The table functions take int32_t arrays, whereas the colour model supplies its own curve type.
std::vector<int32_t> ToInt(const testhost::Curve& curve)
{
    return std::vector<int32_t>(curve.begin(), curve.end());
}

class DeGammaTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testhost::ResetMemory());
        SetMemAllocator(testhost::Allocator());
        ClearLog();
    }
    void TearDown() override
    {
        // The pool is checked before the host is reset. This also covers the failure tests, where
        // a function has to give back what it obtained before the allocation that failed.
        EXPECT_EQ(GetLiveBlockCount(), 0u);
        testhost::ResetHost();
    }
};

TEST_F(DeGammaTableTest, StraightCurveGivesTheKnownTable)
{
    std::vector<int32_t> gammaBps(kTableSize);
    for (int i = 0; i < kTableSize; ++i) {
        // At index 256 the product would be 4096, one above the 12-bit maximum, hence the limit of
        // 4095.
        gammaBps[i] = std::min(4095, 16 * i);
    }
    // The fill is far above any 10-bit result, so an entry that the function does not write would
    // stand out.
    std::vector<uint16_t> lut(1024, 0xAAAA);
    ASSERT_EQ(CalcDeGammaTable(gammaBps.data(), 10, lut.data()), 0);
    EXPECT_EQ(lut[0], 0);
    EXPECT_EQ(lut[1], 0);
    for (int i = 2; i <= 1019; ++i) {
        ASSERT_EQ(lut[i], i - 1) << i;
    }
    for (int i = 1020; i <= 1022; ++i) {
        EXPECT_EQ(lut[i], 1022) << i;
    }
    EXPECT_EQ(lut[1023], 1023);
}

TEST_F(DeGammaTableTest, EveryBitDepthEndsAtItsTopAndRises)
{
    const std::vector<int32_t> gammaBps = ToInt(testhost::DefaultGammaBps());
    for (int bw : {10, 12, 14}) {
        const int n = 1 << bw;
        // One element beyond the table serves as a guard and must keep its fill value.
        std::vector<uint16_t> lut(n + 1, 0x5A5A);
        ASSERT_EQ(CalcDeGammaTable(gammaBps.data(), bw, lut.data()), 0) << bw;
        EXPECT_EQ(lut[n - 1], n - 1) << bw;
        EXPECT_EQ(lut[n], 0x5A5A) << "written past the table at " << bw;
        EXPECT_EQ(lut[0], 0);
        for (int i = 1; i < n; ++i) {
            ASSERT_LE(lut[i - 1], lut[i]) << bw << " " << i;
        }
        // The power curve is undone: encoded half scale is linear 0.5^2.2 of full scale.
        EXPECT_NEAR(lut[n / 2], std::pow(0.5, 2.2) * n, 0.01 * n) << bw;
    }
}

TEST_F(DeGammaTableTest, CurveStartingAboveZeroIsClampedNotWrapped)
{
    std::vector<int32_t> gammaBps(kTableSize);
    for (int i = 0; i < kTableSize; ++i) {
        // The curve starts at 400 of 4096, which is code 100 at 10 bits. Codes 0 to 99 lie below
        // its first point; extrapolating them would give negative values that wrap when stored as
        // 16 bits.
        gammaBps[i] = std::min(4095, 400 + 15 * i);
    }
    std::vector<uint16_t> lut(1024);
    ASSERT_EQ(CalcDeGammaTable(gammaBps.data(), 10, lut.data()), 0);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(lut[i], 0) << i;  // encoded values the curve never produces map to black
    }
}

TEST_F(DeGammaTableTest, BadArguments)
{
    const std::vector<int32_t> gammaBps = ToInt(testhost::DefaultGammaBps());
    // Large enough for 14 bits but not for 17, so the refused width must be detected before
    // anything is written.
    std::vector<uint16_t> lut(1 << 14);
    EXPECT_EQ(CalcDeGammaTable(gammaBps.data(), 10, nullptr), -989);
    EXPECT_TRUE(pipelinetest::Logged("CalcDeGammaLut null input\n"));
    EXPECT_EQ(CalcDeGammaTable(nullptr, 10, lut.data()), -995);
    EXPECT_EQ(CalcDeGammaTable(gammaBps.data(), 7, lut.data()), -999);
    EXPECT_EQ(CalcDeGammaTable(gammaBps.data(), 17, lut.data()), -999);
    testhost::MemoryFaults faults;
    faults.failMallocAfter = 1;
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(CalcDeGammaTable(gammaBps.data(), 10, lut.data()), -1000);
    EXPECT_TRUE(pipelinetest::Logged("malloc fail \n"));
}

TEST_F(DeGammaTableTest, UnitGainsInvertToUnitGains)
{
    // A gain of 4096 stands for 1.0, and the inverse of a unit gain is again 4096 at each level.
    auto record = RecordWithTone(testhost::FlatGtmBps());
    std::vector<uint16_t> lut(kDeGtmLutSize);
    ASSERT_EQ(CalcDeGtmLut(record.get(), lut.data()), 0);
    for (int k = 0; k < kDeGtmLutSize; ++k) {
        ASSERT_EQ(lut[k], 4096) << k;
    }
}

TEST_F(DeGammaTableTest, DoubleGainInterpolatesLevelsNeverProduced)
{
    testhost::Curve gains;
    // 8192 doubles the level, so level 1 becomes 2 and entry 2 holds 4096 / 2 = 2048. No input
    // produces level 3; its entry is 2 * 4096 / 3 = 2730 after truncation, which takes 3 back to
    // 2.
    gains.fill(8192);
    auto record = RecordWithTone(gains);
    std::vector<uint16_t> lut(kDeGtmLutSize);
    ASSERT_EQ(CalcDeGtmLut(record.get(), lut.data()), 0);
    EXPECT_EQ(lut[0], 4096);
    EXPECT_EQ(lut[1], 4096);
    EXPECT_EQ(lut[2], 2048);
    EXPECT_EQ(lut[3], 2730);
    EXPECT_EQ(lut[4], 2048);
    EXPECT_EQ(lut[16383], 4096);
}

TEST_F(DeGammaTableTest, StrongCompressionSaturatesInsteadOfWrapping)
{
    testhost::Curve gains;
    gains.fill(128);  // 1/32: the inverse gain is 32, above what 16 bits hold
    auto record = RecordWithTone(gains);
    std::vector<uint16_t> lut(kDeGtmLutSize);
    ASSERT_EQ(CalcDeGtmLut(record.get(), lut.data()), 0);
    // An inverse gain of 32 would need 131072. At level 1000, going back to full scale still takes
    // 16383 * 4096 / 1000 = 67104, above 65535, so the saturation holds over the entire range
    // tested here.
    for (int k = 1; k <= 1000; ++k) {
        ASSERT_EQ(lut[k], 65535) << k;
    }
}

TEST_F(DeGammaTableTest, InverseToneUndoesTheCameraCurve)
{
    const testhost::Curve gains = testhost::DefaultGtmBps(g_gtmBreakPoints);
    auto record = RecordWithTone(gains);
    std::vector<uint16_t> lut(kDeGtmLutSize);
    ASSERT_EQ(CalcDeGtmLut(record.get(), lut.data()), 0);
    const testhost::Curve gamma = testhost::DefaultGammaBps();
    const testhost::CameraCurves curves = {gamma.data(), gains.data(), g_gtmBreakPoints};
    for (int level = 64; level < 16000; level += 37) {
        // The camera output is rounded to a whole level before it is looked up, as a stored sample
        // would be.
        const int toned = static_cast<int>(std::lround(testhost::ToneMap(level, 14, curves)));
        const double back = static_cast<double>(toned) * lut[toned] / 4096.0;
        // Rounding the toned level and the table entry costs some precision, so the tolerance
        // grows with the level: 2.0 + 30 at level 10000.
        ASSERT_NEAR(back, level, 2.0 + 0.003 * level) << level << " toned " << toned;
    }
}

TEST_F(DeGammaTableTest, NullInverseTable)
{
    auto record = RecordWithTone(testhost::FlatGtmBps());
    // A missing output table and a missing record share the code -995, unlike CalcDeGammaTable,
    // which returns -989 for its output.
    EXPECT_EQ(CalcDeGtmLut(record.get(), nullptr), -995);
    EXPECT_TRUE(pipelinetest::Logged("input param is nullptr Param="));
    std::vector<uint16_t> lut(kDeGtmLutSize);
    EXPECT_EQ(CalcDeGtmLut(nullptr, lut.data()), -995);
    testhost::MemoryFaults faults;
    faults.failMallocAfter = 0;
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(CalcDeGtmLut(record.get(), lut.data()), -1000);
    EXPECT_TRUE(pipelinetest::Logged("Alloc fail @CalcDeGtmLut\n"));
}

// ---- the kernel and its CPU twin ----

int FloorShift(int v, int s)
{
    // Rounds towards minus infinity without shifting a negative number, whose result older C++
    // standards leave to the implementation. For v = -5 and s = 1 it computes -((5 + 1) >> 1) =
    // -3, where plain division would give -2.
    return v >= 0 ? (v >> s) : -((-v + (1 << s) - 1) >> s);
}

// One set of parameters drives both the kernel and its twin, so the two cannot be called with
// different geometry.
struct DeProcessArgs {
    // slice is the number of luma rows stored before the chroma rows begin. stride counts samples
    // in the source and pixels in the RGB image; greyStride applies to the half-size grey image.
    int width, height, slice, stride, greyStride;
    // maxValue is 2^bw - 1 and gainTo14 lifts a code of that depth to 14 bits. brightnessMax is
    // the last index of the brightness table, and run selects how the grey value is made.
    int bw, maxValue, gainTo14, blackLevel, brightnessMax, gainValue, run;
};

// Undoes gamma, then looks up the inverse tone gain at the 14-bit level of the result and applies
// it with 4096 as 1.0. At 10 bits, a table value of 100 uses level 1600; with a unit gain, (409600
// + 2048) >> 12 gives 100 again.
int DeProcessSampleTwin(int encoded, const uint16_t* table, const uint16_t* inverse, const DeProcessArgs& a)
{
    const uint32_t c = table[encoded];
    const uint32_t level = std::min<uint32_t>(c * static_cast<uint32_t>(a.gainTo14), 16383u);
    // Unsigned 32 bits are enough even for the largest operands: 65535 * 65535 + 2048 =
    // 4294838273, just below 2^32. A signed int would overflow.
    const uint32_t linear = (c * inverse[level] + 2048u) >> 12;
    return static_cast<int>(std::min<uint32_t>(linear, static_cast<uint32_t>(a.maxValue)));
}

// The reference for the kernel handles one 2x2 block at a time: one chroma pair, four luma
// samples, four RGB pixels and one grey byte. It writes image positions only, so padding in the
// output keeps what it held.
void DeProcessTwin(const uint16_t* src, uint16_t* rgb, unsigned char* grey, const uint16_t* inverse,
                   const uint16_t* table, const unsigned char* lut, const DeProcessArgs& a)
{
    // The neutral chroma value, 512 at 10 bits. Subtracting it makes u and v signed.
    const int half = (a.maxValue + 1) >> 1;
    for (int by = 0; by < a.height / 2; ++by) {
        for (int bx = 0; bx < a.width / 2; ++bx) {
            const uint16_t* uv = src + static_cast<size_t>(a.slice + by) * a.stride + 2 * bx;
            const int u = std::min<int>(uv[0], a.maxValue) - half;
            const int v = std::min<int>(uv[1], a.maxValue) - half;
            // The factors are the YCbCr to RGB coefficients in units of 1/1024, for example 1436 /
            // 1024 = 1.402. Adding 512 rounds to nearest, and FloorShift keeps that rule for
            // negative offsets.
            const int rOff = FloorShift(1436 * v + 512, 10);
            const int gOff = FloorShift(352 * u + 731 * v + 512, 10);
            const int bOff = FloorShift(1815 * u + 512, 10);
            int lumaSum = 0;
            int linearSum = 0;
            for (int k = 0; k < 4; ++k) {
                // k runs through the block row by row: its lowest bit picks the column, k / 2 the
                // row.
                const int x = 2 * bx + k % 2;
                const int y = 2 * by + k / 2;
                const int luma = std::min<int>(src[static_cast<size_t>(y) * a.stride + x], a.maxValue);
                lumaSum += luma;
                // The clamp comes before the lookup because the chroma offset can push the value
                // below 0 or above maxValue, outside the table.
                const int r = DeProcessSampleTwin(std::clamp(luma + rOff, 0, a.maxValue), table, inverse, a);
                const int g = DeProcessSampleTwin(std::clamp(luma - gOff, 0, a.maxValue), table, inverse, a);
                const int b = DeProcessSampleTwin(std::clamp(luma + bOff, 0, a.maxValue), table, inverse, a);
                uint16_t* out = rgb + (static_cast<size_t>(y) * a.stride + x) * 3;
                out[0] = static_cast<uint16_t>(r);
                out[1] = static_cast<uint16_t>(g);
                out[2] = static_cast<uint16_t>(b);
                // The weights add up to 1024, so equal R, G and B keep their value. The sum uses
                // the linear output, not the encoded luma.
                linearSum += (306 * r + 601 * g + 117 * b + 512) >> 10;
            }
            int value;
            if (a.run != 0) {
                const int64_t mean = (linearSum + 2) >> 2;
                const int64_t above = std::max<int64_t>(mean - a.blackLevel, 0);
                // gainValue has bw fractional bits, so 1 << bw means 1.0. At 10 bits with black
                // level 64, gain 1638 and mean 164, the 100 above black become (163800 + 512) >>
                // 10 = 160, and adding 64 back gives index 224.
                const int64_t level =
                    ((above * std::max(a.gainValue, 0) + (int64_t{1} << (a.bw - 1))) >> a.bw) + a.blackLevel;
                value = lut[std::clamp<int64_t>(level, 0, a.brightnessMax)];
            } else {
                // Four samples add two bits to the sum, so shifting by bw - 6 leaves an 8-bit
                // average. Rounding can exceed that: four times 1023 gives (4092 + 8) >> 4 = 256,
                // hence the limit of 255.
                value = std::min((lumaSum + (1 << (a.bw - 7))) >> (a.bw - 6), 255);
            }
            grey[static_cast<size_t>(by) * a.greyStride + bx] = static_cast<unsigned char>(value);
        }
    }
}

// The buffers of one conversion, in pool memory, padding filled with sentinels.
struct DeProcessBuffers {
    uint16_t* src;
    uint16_t* rgb;
    unsigned char* grey;
    uint16_t* inverse;
    uint16_t* table;
    unsigned char* lut;
    // The sizes include padding, so the comparisons also cover memory the kernel has no reason to
    // write.
    size_t srcSamples, rgbSamples, greyBytes;
};

// Make prepares random input with real tables, Run passes it to the GPU conversion, and the tests
// compare the result with DeProcessTwin. The test parameter selects coherent or non-coherent
// memory.
class DeProcessKernelTest : public PoolTest {
protected:
    DeProcessBuffers Make(const DeProcessArgs& a, uint32_t seed)
    {
        DeProcessBuffers b = {};
        // NV12 layout: slice rows of luma followed by half as many rows of interleaved chroma, all
        // with the same stride.
        b.srcSamples = static_cast<size_t>(a.stride) * (a.slice + a.slice / 2);
        b.rgbSamples = static_cast<size_t>(a.stride) * a.height * 3;
        b.greyBytes = static_cast<size_t>(a.height / 2) * a.greyStride;
        b.src = AllocOf<uint16_t>(b.srcSamples);
        b.rgb = AllocOf<uint16_t>(b.rgbSamples);
        b.grey = AllocOf<unsigned char>(b.greyBytes);
        b.inverse = AllocOf<uint16_t>(kDeGtmLutSize);
        b.table = AllocOf<uint16_t>(static_cast<size_t>(a.maxValue) + 1);
        b.lut = AllocOf<unsigned char>(static_cast<size_t>(a.brightnessMax) + 1);
        Lcg lcg(seed);
        for (size_t i = 0; i < b.srcSamples; ++i) {
            const int row = static_cast<int>(i / a.stride);
            const int x = static_cast<int>(i % a.stride);
            // Image samples lie left of width, in the first height luma rows or the first height /
            // 2 chroma rows. With height 6 and slice 8, rows 6, 7 and 11 are padding. They get
            // 0xFFFF, beyond any valid code, so reading them by mistake is likely to change the
            // output.
            const bool inside = x < a.width && (row < a.height || (row >= a.slice && row - a.slice < a.height / 2));
            b.src[i] = static_cast<uint16_t>(inside ? lcg.Below(a.maxValue + 1) : 0xFFFF);
        }
        std::fill_n(b.rgb, b.rgbSamples, kRgbSentinel);
        std::fill_n(b.grey, b.greyBytes, kGreySentinel);
        const std::vector<int32_t> gammaBps = ToInt(testhost::DefaultGammaBps());
        // EXPECT is used because this function returns a value, and a fatal ASSERT is allowed only
        // in functions returning void.
        EXPECT_EQ(CalcDeGammaTable(gammaBps.data(), a.bw, b.table), 0);
        auto record = RecordWithTone(testhost::DefaultGtmBps(g_gtmBreakPoints));
        EXPECT_EQ(CalcDeGtmLut(record.get(), b.inverse), 0);
        for (int i = 0; i <= a.brightnessMax; ++i) {
            b.lut[i] = static_cast<unsigned char>(lcg.Below(256));
        }
        return b;
    }

    // Passing withLut as false hands over a null brightness table, which is acceptable when run is
    // 0 and an error otherwise.
    static int Run(const DeProcessBuffers& b, const DeProcessArgs& a, bool withLut = true)
    {
        return DeProcessAndNV12ToRGBAndDownScale2X2GPU(b.src, b.rgb, b.grey, b.inverse, b.table,
                                                       withLut ? b.lut : nullptr, a.width, a.height, a.slice,
                                                       a.stride, a.greyStride, a.maxValue, a.gainTo14, a.blackLevel,
                                                       a.brightnessMax, a.gainValue, a.bw, a.run);
    }
};

// Builds a small frame whose strides and slice exceed the image size, so each plane has padding.
// The black level scales with the depth: 16 at 8 bits becomes 64 at 10. The gain is 1.6 in the
// fixed-point format of that depth, 1638 at 10 bits.
DeProcessArgs ArgsFor(int bw, int run)
{
    DeProcessArgs a = {};
    a.width = 38;  // not a multiple of 8
    a.height = 6;
    a.slice = 8;
    a.stride = 48;
    a.greyStride = 24;
    a.bw = bw;
    a.maxValue = (1 << bw) - 1;
    a.gainTo14 = 1 << (14 - bw);
    a.blackLevel = 16 << (bw - 8);
    a.brightnessMax = a.maxValue;
    a.gainValue = static_cast<int>(1.6 * (1 << bw));
    a.run = run;
    return a;
}

// The composed table is the two lookups at every code, for the tables the front end builds and
// for tables of any 16-bit values (products near 2^32, gains above the unit, clipped levels).
TEST(DeProcessLutTest, ComposedTableIsTheTwoLookupsAtEveryCode)
{
    // This is a plain TEST without a fixture, so it sets up the memory itself. The gamma table
    // needs the allocator because CalcDeGammaTable takes memory while it works.
    ASSERT_TRUE(testhost::ResetMemory());
    SetMemAllocator(testhost::Allocator());
    for (int bw : {8, 10, 12, 14}) {  // the kernel's depths: gainTo14 = 2^(14 - bw)
        for (bool built : {true, false}) {
            SCOPED_TRACE(testing::Message() << "bw " << bw << (built ? " built tables" : " any 16-bit tables"));
            DeProcessArgs a = ArgsFor(bw, 1);
            std::vector<uint16_t> table(static_cast<size_t>(a.maxValue) + 1);
            std::vector<uint16_t> inverse(kDeGtmLutSize);
            Lcg lcg(99u + bw);
            if (built) {
                const std::vector<int32_t> gammaBps = ToInt(testhost::DefaultGammaBps());
                ASSERT_EQ(CalcDeGammaTable(gammaBps.data(), bw, table.data()), 0);
                auto record = RecordWithTone(testhost::DefaultGtmBps(g_gtmBreakPoints));
                ASSERT_EQ(CalcDeGtmLut(record.get(), inverse.data()), 0);
            } else {
                for (uint16_t& t : table) {
                    t = static_cast<uint16_t>(lcg.Below(65536));
                }
                for (uint16_t& g : inverse) {
                    g = static_cast<uint16_t>(lcg.Below(65536));
                }
                // Forces the extreme product: the last code reads 65535, its level is limited to
                // 16383, and the inverse table answers 65535 there as well.
                table.back() = 65535;
                inverse.back() = 65535;
            }
            // The fill is above the largest maxValue used here, so an entry left unwritten cannot
            // equal the expected one.
            std::vector<uint16_t> composed(table.size(), 0xABCD);
            CalcDeProcessLut(table.data(), inverse.data(), a.maxValue, a.gainTo14, composed.data());
            for (int code = 0; code <= a.maxValue; ++code) {
                ASSERT_EQ(composed[code], DeProcessSampleTwin(code, table.data(), inverse.data(), a)) << "code " << code;
            }
        }
    }
    testhost::ResetHost();
}

TEST_P(DeProcessKernelTest, MatchesItsTwinBitForBit)
{
    for (int bw : {10, 12, 14}) {
        for (int run : {1, 0}) {
            SCOPED_TRACE(testing::Message() << "bw " << bw << " run " << run);
            const DeProcessArgs a = ArgsFor(bw, run);
            DeProcessBuffers b = Make(a, 1234u + bw + run);
            // The copies are taken while the outputs still hold only sentinels. The twin leaves
            // padding alone, so a later comparison of the whole buffers also checks that the
            // kernel did not touch it.
            std::vector<uint16_t> rgbTwin(b.rgb, b.rgb + b.rgbSamples);
            std::vector<unsigned char> greyTwin(b.grey, b.grey + b.greyBytes);
            DeProcessTwin(b.src, rgbTwin.data(), greyTwin.data(), b.inverse, b.table, b.lut, a);
            // Every work size; 19 blocks a row leave a short last item at 4 and 8 blocks an item.
            for (int blocks : {0, 1, 4, 8}) {
                SCOPED_TRACE(testing::Message() << blocks << " blocks per item");
                // The block count is a setting outside this call's arguments. It is put back to 0
                // before the first assertion, so a failure cannot carry it into other tests.
                SetDeProcessBlocksPerItem(blocks);
                // Clears the result of the previous work size, which would otherwise hide a kernel
                // run that wrote nothing.
                std::fill_n(b.rgb, b.rgbSamples, kRgbSentinel);
                std::fill_n(b.grey, b.greyBytes, kGreySentinel);
                // Without the normalisation the kernel gets no table at all.
                const int ret = Run(b, a, run != 0);
                SetDeProcessBlocksPerItem(0);
                ASSERT_EQ(ret, 0);
                for (size_t i = 0; i < b.rgbSamples; ++i) {
                    ASSERT_EQ(b.rgb[i], rgbTwin[i]) << "sample " << i;  // padding keeps its sentinel
                }
                for (size_t i = 0; i < b.greyBytes; ++i) {
                    ASSERT_EQ(b.grey[i], greyTwin[i]) << "byte " << i;
                }
                // The GPU memory count is back at its starting value, so the wrappers created for
                // this conversion have been released.
                EXPECT_EQ(GetGpuClMemCount(), startCount_);
            }
        }
    }
}

TEST_P(DeProcessKernelTest, NormalisationTouchesOnlyTheGreyImage)
{
    DeProcessArgs a = ArgsFor(12, 1);
    DeProcessBuffers b = Make(a, 77u);
    ASSERT_EQ(Run(b, a), 0);
    const std::vector<uint16_t> first(b.rgb, b.rgb + b.rgbSamples);
    const std::vector<unsigned char> firstGrey(b.grey, b.grey + b.greyBytes);
    // Gain and black level enter only the brightness step. The RGB image must stay identical,
    // while the grey image has to differ, which also proves that the new values were used.
    a.gainValue *= 3;
    a.blackLevel = 0;
    ASSERT_EQ(Run(b, a), 0);
    EXPECT_EQ(std::vector<uint16_t>(b.rgb, b.rgb + b.rgbSamples), first);
    EXPECT_NE(std::vector<unsigned char>(b.grey, b.grey + b.greyBytes), firstGrey);
}

TEST_P(DeProcessKernelTest, MissingBuffersFailAndReleaseWhatWasWrapped)
{
    const DeProcessArgs a = ArgsFor(10, 1);
    DeProcessBuffers b = Make(a, 5u);
    // Called directly because Run always passes the inverse table. The buffers before it are
    // valid, so some may already be wrapped when the null is found, and the memory count below
    // shows whether they were released.
    EXPECT_EQ(DeProcessAndNV12ToRGBAndDownScale2X2GPU(b.src, b.rgb, b.grey, nullptr, b.table, b.lut, a.width, a.height,
                                                      a.slice, a.stride, a.greyStride, a.maxValue, a.gainTo14,
                                                      a.blackLevel, a.brightnessMax, a.gainValue, a.bw, a.run),
              -990);
    EXPECT_TRUE(pipelinetest::Logged("[GPU]: convert paramGPU->clInverseLut error. status = -30"));
    EXPECT_TRUE(pipelinetest::Logged("ERROR: DeRefFrameGpuInit failed ,error code:-30 !"));
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
    ClearLog();
    // The normalisation runs but has no table.
    EXPECT_EQ(Run(b, a, false), -990);
    EXPECT_TRUE(pipelinetest::Logged("[GPU]: convert paramGPU->clGammaTable error."));
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
    // The first sample still has its sentinel, so neither of the two failed calls wrote it.
    EXPECT_EQ(b.rgb[0], kRgbSentinel);
}

TEST_P(DeProcessKernelTest, BadGeometryFailsBeforeAnyBuffer)
{
    const DeProcessArgs good = ArgsFor(10, 1);
    DeProcessBuffers b = Make(good, 6u);
    struct Case {
        const char* name;
        // Each case changes one field of a valid set, so a refusal can be traced to that field.
        // Lambdas without captures convert to this plain function pointer.
        void (*change)(DeProcessArgs&);
    };
    const Case cases[] = {
        {"stride below width", [](DeProcessArgs& a) { a.stride = a.width - 2; }},
        {"slice below height", [](DeProcessArgs& a) { a.slice = a.height - 1; }},
        {"grey stride too small", [](DeProcessArgs& a) { a.greyStride = a.width / 2 - 1; }},
        {"maxValue not of the bit width", [](DeProcessArgs& a) { a.maxValue = 4095; }},
        {"empty frame", [](DeProcessArgs& a) { a.height = 0; }},
    };
    for (const Case& c : cases) {
        DeProcessArgs a = good;
        c.change(a);
        EXPECT_EQ(Run(b, a), -990) << c.name;
    }
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
    // The buffers were sized for the valid geometry, so the wrong one has to be rejected before
    // the kernel can write anything.
    EXPECT_EQ(b.rgb[0], kRgbSentinel);
}

TEST_P(DeProcessKernelTest, UndoesTheCameraModel)
{
    const int bw = 12;
    // With run at 0 the brightness table plays no part; this test looks at the RGB image alone.
    DeProcessArgs a = ArgsFor(bw, 0);
    DeProcessBuffers b = Make(a, 9u);
    const testhost::Curve gamma = testhost::DefaultGammaBps();
    const testhost::Curve gains = testhost::DefaultGtmBps(g_gtmBreakPoints);
    const testhost::CameraCurves curves = {gamma.data(), gains.data(), g_gtmBreakPoints};
    // One colour per 2x2 block, so the chroma subsampling loses nothing.
    std::vector<double> linear(static_cast<size_t>(a.width) * a.height * 3);
    Lcg lcg(31u);
    for (int by = 0; by < a.height / 2; ++by) {
        for (int bx = 0; bx < a.width / 2; ++bx) {
            double colour[3];
            for (double& c : colour) {
                // Values lie between 300 and 3499 of 4095, away from both ends of the range where
                // clipping would make the camera model irreversible.
                c = 300 + lcg.Below(3200);
            }
            for (int k = 0; k < 4; ++k) {
                const size_t at = static_cast<size_t>((2 * by + k / 2) * a.width + 2 * bx + k % 2) * 3;
                std::copy_n(colour, 3, &linear[at]);
            }
        }
    }
    // Replaces the random image that Make put into the source with the encoded colours; the tables
    // made there stay in use.
    testhost::EncodeCameraFrame(linear, a.width, a.height, bw, curves, b.src, a.stride, a.slice);
    ASSERT_EQ(Run(b, a), 0);
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            for (int k = 0; k < 3; ++k) {
                const double expected = linear[static_cast<size_t>(y * a.width + x) * 3 + k];
                // The expected image is packed at the width, while the kernel's output keeps the
                // stride, so the two need different indices.
                const int got = b.rgb[(static_cast<size_t>(y) * a.stride + x) * 3 + k];
                // Encoding rounds to whole codes, and the inverse curves enlarge that error for
                // bright values. The tolerance is therefore 3 plus 0.8 percent, or 27 at 3000.
                ASSERT_NEAR(got, expected, 3 + 0.008 * expected) << x << "," << y << " channel " << k;
            }
        }
    }
}

// The E-short frames' move to 14 bits on the GPU against its formula: image samples shifted (high
// bits dropped as a 16-bit store drops them), the padding, whatever it held, zeroed.
TEST_P(DeProcessKernelTest, ShiftRgbRowsMatchesItsTwinAndZeroesThePadding)
{
    const int width = 38, height = 5, stride = 48;
    const size_t samples = static_cast<size_t>(stride) * 3 * height;
    uint16_t* rgb = AllocOf<uint16_t>(samples);
    // Shifts of 2 and 4 take 12 and 10 bits to 14. A shift of 0 leaves the image as it is but
    // still has to zero the padding.
    for (int shift : {2, 4, 0}) {
        SCOPED_TRACE(testing::Message() << "shift " << shift);
        Lcg lcg(40u + shift);
        std::vector<uint16_t> twin(samples);
        for (size_t i = 0; i < samples; ++i) {
            // A row has 48 * 3 = 144 samples, of which the first 38 * 3 = 114 belong to the image.
            const bool image = static_cast<int>(i % (stride * 3)) < width * 3;
            rgb[i] = static_cast<uint16_t>(image ? lcg.Below(1 << 16) : kRgbSentinel);
            // The cast keeps the low 16 bits: 0xFFFF shifted by 2 becomes 0xFFFC.
            twin[i] = image ? static_cast<uint16_t>(rgb[i] << shift) : 0;
        }
        // The CPU has just written the samples. In non-coherent memory they must be flushed before
        // the GPU reads them, or it could work on stale data.
        ASSERT_TRUE(FlushCache(rgb));
        ASSERT_EQ(ShiftRgbRowsGpu(rgb, width, height, stride, shift), 0);
        for (size_t i = 0; i < samples; ++i) {
            ASSERT_EQ(rgb[i], twin[i]) << "sample " << i;
        }
        EXPECT_EQ(GetGpuClMemCount(), startCount_);
    }
    // Taken after the last successful shift, to show that the refused calls below leave the image
    // alone.
    const uint16_t first = rgb[0];
    EXPECT_EQ(ShiftRgbRowsGpu(rgb, width, height, width - 2, 2), -990) << "stride below width";
    EXPECT_EQ(ShiftRgbRowsGpu(rgb, width, height, stride, 16), -990) << "shift beyond 16 bits";
    std::vector<uint16_t> untracked(samples);
    EXPECT_EQ(ShiftRgbRowsGpu(untracked.data(), width, height, stride, 2), -990) << "not a pool block";
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
    EXPECT_EQ(rgb[0], first);
}

// Runs each parameterised test once per memory model. Without an instantiation the TEST_P bodies
// would not run at all.
INSTANTIATE_TEST_SUITE_P(Memory, DeProcessKernelTest,
                         ::testing::Values(testhost::Coherence::kCoherent, testhost::Coherence::kNonCoherent),
                         backendtest::CoherenceName);

}  // namespace
