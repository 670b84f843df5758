// Gamma tables from the per-frame record against the expansion formula, the refused curves and
// bit depths, and the CPU helpers that use them: GammaCorrectIsp, RgbToNV1210 and the back end's
// CPU variant.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/mem_pool.h"
#include "drc/gamma_correct.h"
#include "host/test_host.h"
#include "pipeline/gamma_tables.h"
#include "pipeline/output_backend.h"
#include "pipeline_test_util.h"
#include "resample/rgb_to_nv12.h"

namespace {

// Fixture for the CPU-side tests: each test starts with reset host memory, the test host's
// allocator and an empty log. The static helper builds the curve that most tests feed to
// GammaDefInitFromRunInfo.
class GammaTablesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testhost::ResetMemory());
        SetMemAllocator(testhost::Allocator());
        ClearLog();
    }
    void TearDown() override
    {
        // Every curve and expanded table a test creates has to be released in its body, because a
        // block still live here fails the test even if all its own checks passed.
        EXPECT_EQ(GetLiveBlockCount(), 0u);
        testhost::ResetHost();
    }

    // 10-bit points with a knee, like an ISP output gamma.
    static std::vector<int32_t> Points(int count)
    {
        // Needs count of at least 2, as count - 1 is a divisor below. The curve rises at one and a
        // half times the straight line and then stays at 1023: with 257 points, point 170 is 170 *
        // 3069 / 512 = 1019 and point 171 is the first one capped.
        std::vector<int32_t> points(count);
        for (int i = 0; i < count; ++i) {
            points[i] = std::min(1023, i * 1023 * 3 / (2 * (count - 1)));
        }
        return points;
    }
};

TEST_F(GammaTablesTest, CurveBitDepthFromItsPointCount)
{
    // An accepted count is 2^n + 1, the end points of 2^n segments, and n becomes inBits: 257
    // gives 8, and 2 gives 0, a single segment. The output depth is not derived but taken from the
    // argument.
    for (const auto& [count, bits] : std::vector<std::pair<int, int>>{{257, 8}, {129, 7}, {17, 4}, {3, 1}, {2, 0}}) {
        GammaDefParam def = {};
        const std::vector<int32_t> points = Points(count);
        ASSERT_EQ(GammaDefInitFromRunInfo(points.data(), count, 10, &def), 0) << count;
        EXPECT_EQ(def.inBits, bits) << count;
        EXPECT_EQ(def.outBits, 10);
        EXPECT_EQ(def.count, count);
        GammaDefUninit(&def);
        // Uninit also clears the pointer, which is what lets a second release do nothing.
        EXPECT_EQ(def.table, nullptr);
    }
    EXPECT_TRUE(pipelinetest::Logged("Enter GammaDefInitFromRunInfo"));
}

TEST_F(GammaTablesTest, PointsKeepTheirLow16Bits)
{
    std::vector<int32_t> points = Points(257);
    // The points arrive as 32-bit integers and are stored in 16 bits without a range check or
    // saturation: 0x12345 becomes 0x2345 and -1 becomes 0xFFFF.
    points[0] = 0x12345;
    points[1] = -1;
    GammaDefParam def = {};
    ASSERT_EQ(GammaDefInitFromRunInfo(points.data(), 257, 10, &def), 0);
    EXPECT_EQ(static_cast<uint16_t>(def.table[0]), 0x2345);
    EXPECT_EQ(static_cast<uint16_t>(def.table[1]), 0xFFFF);
    GammaDefUninit(&def);
}

TEST_F(GammaTablesTest, HostCurvesAndBitDepthsOutsideTheTablesAreRefused)
{
    // As long as the largest count tried below, so the array really holds 1025 points and that
    // case is refused for its count alone.
    const std::vector<int32_t> points = Points(1025);
    struct Case {
        int count;
        int outBits;
    };
    // 100 and 258 are not 2^n + 1. 1025 is, but it lies above the 257-point limit. The two cases
    // with 257 points have a good count and fail on the output depth, 0 being too small and 17 too
    // large.
    for (const Case& c : {Case{1, 10}, Case{0, 10}, Case{100, 10}, Case{258, 10}, Case{1025, 10}, Case{257, 0},
                          Case{257, 17}, Case{-3, 10}}) {
        // Filled with 7 so that a field written before the refusal would show.
        GammaDefParam def = {7, 7, 7, nullptr};
        EXPECT_EQ(GammaDefInitFromRunInfo(points.data(), c.count, c.outBits, &def), -999) << c.count << " " << c.outBits;
        EXPECT_EQ(def.inBits, 7);
        EXPECT_EQ(def.table, nullptr);
    }
    GammaDefParam def = {};
    // Null arguments have their own code, -995, apart from the -999 for bad values. The malloc
    // counter at the end proves that both kinds of refusal come before any allocation.
    EXPECT_EQ(GammaDefInitFromRunInfo(nullptr, 257, 10, &def), -995);
    EXPECT_EQ(GammaDefInitFromRunInfo(points.data(), 257, 10, nullptr), -995);
    EXPECT_EQ(testhost::Counters().mallocCalls, 0);
}

TEST_F(GammaTablesTest, AllocationFailureLeavesTheRecord)
{
    const std::vector<int32_t> points = Points(257);
    testhost::MemoryFaults faults;
    // Zero allocations may succeed, so the very first one, the copy of the points, fails. The
    // record is filled only after that allocation, hence the old 3 and 5 survive.
    faults.failMallocAfter = 0;
    testhost::SetMemoryFaults(faults);
    GammaDefParam def = {3, 4, 5, nullptr};
    EXPECT_EQ(GammaDefInitFromRunInfo(points.data(), 257, 10, &def), -1000);
    EXPECT_EQ(def.inBits, 3);
    EXPECT_EQ(def.count, 5);
    EXPECT_TRUE(pipelinetest::Logged("Alloc fail @GammaDefInitFromRunInfo\n"));
}

TEST_F(GammaTablesTest, Expansion14To14FollowsTheSegmentFormula)
{
    const std::vector<int32_t> points = Points(257);
    GammaDefParam def = {};
    ASSERT_EQ(GammaDefInitFromRunInfo(points.data(), 257, 10, &def), 0);
    GammaLut lut = {};
    ASSERT_EQ(GammaIspInit(&def, 14, 14, &lut), 0);
    EXPECT_EQ(lut.inBits, 14);
    EXPECT_EQ(lut.outBits, 14);
    // 64-bit so that the products in the formula cannot overflow and the subtraction of two points
    // stays signed.
    const auto q = [&](int i) { return static_cast<int64_t>(points[i]); };
    for (int i = 0; i < 16384; ++i) {
        int64_t expected;
        // 2^14 inputs over 2^8 segments leave 64 inputs per segment. Input 70 is step 6 of segment
        // 1, between points 5 and 11: (5 * 64 + 6 * 6) * 16 / 64 = 89. The factor 16 lifts 10 bits
        // to 14 and is applied before the division, so the fraction is not lost.
        if (i / 64 < 255) {
            expected = (q(i / 64) * 64 + (i % 64) * (q(i / 64 + 1) - q(i / 64))) * 16 / 64;
        } else {
            // The last segment is flat: it repeats point 255 and the final point, 256, is not
            // used. With this curve the table therefore ends at 1023 * 16 = 16368, not at 16383.
            expected = q(255) * 16;
        }
        ASSERT_EQ(lut.table[i], std::min<int64_t>(expected, 16383)) << i;
    }
    GammaUninit(&lut);
    GammaDefUninit(&def);
}

TEST_F(GammaTablesTest, FewerInputBitsTakeEveryNthPoint)
{
    const std::vector<int32_t> points = Points(257);
    GammaDefParam def = {};
    ASSERT_EQ(GammaDefInitFromRunInfo(points.data(), 257, 10, &def), 0);
    GammaLut lut = {};
    // Four input bits give 16 entries for 256 segments, so the step is 16 points and there is
    // nothing to interpolate. The last entry reads point 240.
    ASSERT_EQ(GammaIspInit(&def, 4, 10, &lut), 0);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(lut.table[i], points[16 * i]) << i;
    }
    GammaUninit(&lut);
    ASSERT_EQ(GammaIspInit(&def, 4, 8, &lut), 0);  // fewer output bits: shifted down
    // Point 240 is on the flat part of the curve at 1023, and going from 10 to 8 bits makes it
    // 1023 >> 2 = 255.
    EXPECT_EQ(lut.table[15], points[240] >> 2);
    GammaUninit(&lut);
    GammaDefUninit(&def);
}

TEST_F(GammaTablesTest, DescendingSegmentsInterpolateDownwards)
{
    std::vector<int32_t> points(257);
    for (int i = 0; i < 257; ++i) {
        points[i] = 1000 - 3 * i;  // falling curve
    }
    GammaDefParam def = {};
    ASSERT_EQ(GammaDefInitFromRunInfo(points.data(), 257, 10, &def), 0);
    GammaLut lut = {};
    ASSERT_EQ(GammaIspInit(&def, 12, 10, &lut), 0);
    for (int i = 0; i < 4096; ++i) {
        const int j = std::min(i / 16, 255);
        const int a = points[j];
        // The difference b - a is -3 here, so it must be handled as a signed number. Input 8 gives
        // (1000 * 16 + 8 * -3) / 16 = 998. In the last segment b equals a, which holds the table
        // at 1000 - 3 * 255 = 235.
        const int b = i / 16 < 255 ? points[j + 1] : a;
        ASSERT_EQ(lut.table[i], (a * 16 + (i % 16) * (b - a)) / 16) << i;  // never wraps to a huge value
        if (i > 0) {
            ASSERT_LE(lut.table[i], lut.table[i - 1]) << i;
        }
    }
    GammaUninit(&lut);
    GammaDefUninit(&def);
}

TEST_F(GammaTablesTest, ExpansionRefusals)
{
    const std::vector<int32_t> points = Points(257);
    GammaDefParam def = {};
    ASSERT_EQ(GammaDefInitFromRunInfo(points.data(), 257, 10, &def), 0);
    // Taken after the curve's own allocation, so the comparison below counts only what the refused
    // expansions allocate.
    const int mallocs = testhost::Counters().mallocCalls;
    for (const auto& [inBits, outBits] : std::vector<std::pair<int, int>>{{0, 10}, {10, 0}, {17, 10}, {10, 17},
                                                                         {31, 10}, {-1, 10}}) {
        // Recognisable old values: a refused call must leave the caller's table record as it was.
        GammaLut lut = {5, 6, nullptr};
        EXPECT_EQ(GammaIspInit(&def, inBits, outBits, &lut), -999) << inBits << " " << outBits;
        EXPECT_EQ(lut.inBits, 5);
    }
    EXPECT_EQ(testhost::Counters().mallocCalls, mallocs);
    GammaLut lut = {};
    // A shallow copy that shares the point table with def, so only def is released at the end.
    GammaDefParam forged = def;
    forged.count = 300;  // a curve not made by GammaDefInitFromRunInfo
    EXPECT_EQ(GammaIspInit(&forged, 10, 10, &lut), -999);
    forged = def;
    forged.table = nullptr;
    EXPECT_EQ(GammaIspInit(&forged, 10, 10, &lut), -995);
    EXPECT_EQ(GammaIspInit(nullptr, 10, 10, &lut), -995);
    testhost::MemoryFaults faults;
    faults.failMallocAfter = 0;
    testhost::SetMemoryFaults(faults);
    // The last failure needs valid arguments, since the checks run before the allocation. It
    // leaves lut empty, and the GammaUninit below accepts that.
    EXPECT_EQ(GammaIspInit(&def, 10, 10, &lut), -1000);
    EXPECT_TRUE(pipelinetest::Logged("Alloc fail @GammaIspInit\n"));
    GammaDefUninit(&def);
    GammaDefUninit(&def);  // released twice: harmless
    GammaUninit(&lut);
}

TEST_F(GammaTablesTest, GammaCorrectIspMapsInPlaceAndClampsItsIndex)
{
    const std::vector<int32_t> points = Points(257);
    GammaDefParam def = {};
    ASSERT_EQ(GammaDefInitFromRunInfo(points.data(), 257, 10, &def), 0);
    GammaLut lut = {};
    ASSERT_EQ(GammaIspInit(&def, 12, 12, &lut), 0);
    // GammaCorrectIsp takes the curve and expands it itself, so the test keeps a copy of the same
    // 12-bit expansion as its reference and releases the table first.
    const std::vector<uint16_t> reference(lut.table, lut.table + 4096);
    GammaUninit(&lut);
    // 5 samples of 3 rows, stride 8: the padding is neither read nor written.
    std::vector<uint16_t> image(24, 0xEEEE);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) {
            // At most 14 * 270 = 3780, inside the 4096 entries. Only the two samples set below go
            // past the end of the table.
            image[y * 8 + x] = static_cast<uint16_t>((y * 5 + x) * 270);
        }
    }
    image[2] = 4096;  // above the table: the last entry
    image[3] = 0xFFFF;
    // The call gets the same buffer as source and destination, so the inputs have to be saved to
    // look up the expected values afterwards.
    const std::vector<uint16_t> before = image;
    ASSERT_EQ(GammaCorrectIsp(&def, image.data(), image.data(), 5, 3, 8, 12), 0);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 8; ++x) {
            const uint16_t in = before[y * 8 + x];
            const uint16_t expected = x < 5 ? reference[std::min<int>(in, 4095)] : in;
            EXPECT_EQ(image[y * 8 + x], expected) << x << "," << y;
        }
    }
    // The expansion refuses a depth of 0, and its code is both logged and passed on to the caller.
    EXPECT_EQ(GammaCorrectIsp(&def, image.data(), image.data(), 5, 3, 8, 0), -999);
    EXPECT_TRUE(pipelinetest::Logged("[HDR+] GammaIspInit return -999"));
    EXPECT_EQ(GammaCorrectIsp(&def, nullptr, image.data(), 5, 3, 8, 12), -995);
    GammaDefUninit(&def);
}

// ---- RgbToNV1210 ----

struct Yuv {
    int y, u, v;
};

// The 10-bit conversion written out in scalar form. The luma weights add up to 1022, not 1024, so
// white gives (1022 * 1023 + 512) >> 10 = 1021.
Yuv Nv1210Formula(int r, int g, int b)
{
    // A division, not a shift: it rounds towards zero for negative sums, so -1000 + 512 = -488
    // gives 0 where a shift would give -1. The offset of 512 moves the signed result into 0 to
    // 1023.
    auto chroma = [](int weighted) { return std::clamp((weighted + 512) / 1024, -512, 511) + 512; };
    return {std::min((305 * r + 600 * g + 117 * b + 512) >> 10, 1023), chroma(-172 * r - 337 * g + 510 * b),
            chroma(510 * r - 426 * g - 83 * b)};
}

TEST_F(GammaTablesTest, RgbToNV1210KnownColours)
{
    // Each row of chroma weights adds up to 1, so white gives (1023 + 512) / 1024 = 1 and lands on
    // 513, one above the neutral 512 that black gives.
    for (const auto& [value, expected] :
         std::vector<std::pair<int, Yuv>>{{0, {0, 512, 512}}, {1023, {1021, 513, 513}}}) {
        std::vector<uint16_t> rgb(2 * 2 * 3, static_cast<uint16_t>(value));
        std::vector<uint16_t> nv12(2 * 3);
        ASSERT_EQ(RgbToNV1210(rgb.data(), nv12.data(), 2, 2, 2), 0);
        EXPECT_EQ(nv12[0], expected.y);
        EXPECT_EQ(nv12[3], expected.y);
        EXPECT_EQ(nv12[4], expected.u);
        EXPECT_EQ(nv12[5], expected.v);
    }
}

TEST_F(GammaTablesTest, RgbToNV1210SamplesChromaFromThePairsOfEvenRows)
{
    const int width = 5;  // odd: the last pair has a U and no V
    const int height = 4;
    const int stride = 7;
    // Padding is 0xFFFF in the source and 0xABCD in the destination. Reading the first as a pixel
    // or writing over the second would both change a compared sample.
    std::vector<uint16_t> rgb(static_cast<size_t>(stride) * height * 3, 0xFFFF);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                rgb[(y * stride + x) * 3 + c] = static_cast<uint16_t>((37 * y + 101 * x + 311 * c) % 1024);
            }
        }
    }
    std::vector<uint16_t> nv12(static_cast<size_t>(stride) * height * 3 / 2, 0xABCD);
    ASSERT_EQ(RgbToNV1210(rgb.data(), nv12.data(), width, height, stride), 0);
    auto at = [&](int x, int y) {
        const uint16_t* p = &rgb[(y * stride + x) * 3];
        return Nv1210Formula(p[0], p[1], p[2]);
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < stride; ++x) {
            EXPECT_EQ(nv12[y * stride + x], x < width ? at(x, y).y : 0xABCD) << x << "," << y;
        }
    }
    for (int k = 0; k < height / 2; ++k) {
        const uint16_t* row = &nv12[(height + k) * stride];
        for (int x = 0; x < stride; ++x) {
            // Chroma is sampled, not averaged: U comes from the even pixel of a pair and V from
            // the odd one, both in row 2k. The odd rows contribute luma only.
            const int expected = x >= width ? 0xABCD : (x % 2 == 0 ? at(x, 2 * k).u : at(x, 2 * k).v);
            EXPECT_EQ(row[x], expected) << x << " uv row " << k;
        }
    }
    // The conversion allocates work memory of its own, as the forced failure below shows, and has
    // given it back by the time it returns.
    EXPECT_EQ(GetLiveBlockCount(), 0u);
    // A width of zero is an empty image, which counts as success and not as an error.
    EXPECT_EQ(RgbToNV1210(rgb.data(), nv12.data(), 0, height, stride), 0);
    testhost::MemoryFaults faults;
    faults.failMallocAfter = 0;
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(RgbToNV1210(rgb.data(), nv12.data(), width, height, stride), -1000);
}

// ---- the back end's CPU variant and its helpers ----

TEST_F(GammaTablesTest, CpuVariantSaturatesWhiteAndConverts)
{
    auto runInfo = pipelinetest::MakeRunInfo(nullptr);
    for (int i = 0; i < kTableSize; ++i) {
        // The curve reaches its top at point 255, as 4 * 255 + 3 = 1023. That point fills the flat
        // last segment, so a white input ends at full scale.
        runInfo->gammaIpe[i] = static_cast<uint32_t>(std::min(1023, 4 * i + 3));
    }
    const int width = 4;
    const int height = 2;
    std::vector<uint16_t> rgb(width * height * 3, 16383);
    std::vector<uint16_t> yuv(width * height * 3 / 2, 0);
    Rgb2YuvParams params = {};
    params.width = width;
    params.height = height;
    params.stride = width;
    params.sliceHeight = height;
    params.rgbData = rgb.data();
    params.yuvResult = yuv.data();
    ASSERT_EQ(CallRgbToYuvOffline(&params, runInfo.get()), 0);
    // The gamma step overwrites the caller's RGB with 10-bit values, and the conversion then reads
    // those. The buffer no longer holds the 14-bit input after the call.
    for (uint16_t sample : rgb) {
        ASSERT_EQ(sample, 1023);  // 16368 and above become 1023
    }
    EXPECT_EQ(yuv[0], 1021);
    EXPECT_EQ(yuv[width * height], 513);
    EXPECT_EQ(yuv[width * height + 1], 513);
    EXPECT_EQ(CallRgbToYuvOffline(nullptr, runInfo.get()), -995);
}

TEST_F(GammaTablesTest, PpmWriterSwapsTheOuterChannels)
{
    const std::string path = ::testing::TempDir() + "orvane_ppm_rgb_test.ppm";
    const uint16_t rgb[] = {0x3FF, 0x100, 0x004, 0x0FF, 0x000, 0x3FF, 0xDEAD, 0xDEAD, 0xDEAD};  // stride 3
    // Two pixels from a row of three: the 0xDEAD pixel is padding and must not reach the file,
    // which the size check of 6 bytes covers.
    SaveUint16PpmRgb(path.c_str(), rgb, 2, 1, 3, 10);
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string header = "P6\n2 1\n255\n";
    ASSERT_EQ(bytes.size(), header.size() + 6);
    EXPECT_EQ(bytes.substr(0, header.size()), header);
    const auto* pixels = reinterpret_cast<const unsigned char*>(bytes.data() + header.size());
    // 10 bits become 8 by a shift of 2, and the first and third channels change places: 0x3FF,
    // 0x100, 0x004 turn into 255, 64, 1 and are written as 1, 64, 255.
    EXPECT_EQ(std::vector<unsigned char>(pixels, pixels + 6), (std::vector<unsigned char>{1, 64, 255, 255, 0, 63}));
    // The good file has to go first, otherwise its presence would hide whether the refused call
    // wrote one.
    std::remove(path.c_str());
    SaveUint16PpmRgb(path.c_str(), rgb, 2, 1, 3, 4);  // no shift below 8 bits: nothing written
    EXPECT_FALSE(std::ifstream(path).good());
}

}  // namespace
