// The CPU ghost detection of the long-frame path: the channel weight against hand computations,
// the ghost fraction of large maps, the clipped 3 x 3 box, the quarter-size guided filter and
// erode-dilate pass, and the whole chain on synthetic pairs.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "common/mem_pool.h"
#include "fusion/ghost_rgb.h"
#include "host/host_memory.h"
#include "host/test_host.h"
#include "support/test_support.h"

namespace {

// The weight, its scalars, the fraction and the box filter are checked first as plain functions on
// small inputs with known results. The guided filter, the erode-dilate pass and the full chain
// need the host allocator, so they run in this fixture, which installs it before each test and
// expects no live blocks afterwards. Image supplies their pictures as three planes in a vector.
// TearDown removes injected faults first, so a test that makes an allocation fail is also checked
// for leaks without any code of its own.
class GhostRgbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testhost::ResetMemory());
        SetMemAllocator(testhost::Allocator());
    }
    void TearDown() override
    {
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        EXPECT_EQ(GetLiveBlockCount(), 0u);
        testhost::ResetHost();
    }
};

StGhostDetectParam Params()
{
    // With factor 1024 the scalar is 4096, so the threshold is half of sigma. The flat table below
    // makes sigma independent of brightness, which leaves the image difference as the only thing
    // that varies.
    StGhostDetectParam p = {};
    p.factor = 1024;
    p.dark_level = 10;
    p.darkLevelGain = 256;
    p.c = 16;
    p.cGain = 1;
    p.noiseGain = 256;
    p.darkFactor = 64;
    p.thresh_binary = 128;
    p.morphRadius = 2;
    p.bitWidth = 14;
    for (uint16_t& s : p.noiseSigma) {
        s = 400;
    }
    return p;
}

// The expected values follow one calculation: d is the difference times 32, u is what remains of d
// above sigma x factor / 8192, and the weight is 4u² over a denominator of P plus 4u² / 256. In
// the first row 4 x 140² = 78400 and 78400 / 256 = 306.
TEST(LongGhostWeight, HandComputedCases)
{
    struct {
        uint32_t diff, sig, factor, thrB, cc;
        int want;
    } const cases[] = {
        // d = 640, u = 640 - 500, P = 1000 x 15 -> 234, den = 234 + 306: 78400 / 540.
        {20, 1000, 4096, 10, 16, 145},
        // thrA 32700: 1023 gives d = 32736 (u 36), 1024 and above the cap 32760 (u 60).
        {1023, 65400, 4096, 0, 0, 246},
        {1024, 65400, 4096, 0, 0, 252},
        {60000, 65400, 4096, 0, 0, 252},
        // P = 65535 ((65535 x 65535) >> 10) needs 64 bits; wrapped at 32 bits it gives 49.
        {1000, 65535, 4, 0, 65535, 0},
        {0, 10, 4096, 0, 16, 0},
    };
    for (const auto& c : cases) {
        const LongGhostScalars s = {c.factor, c.thrB, c.cc};
        EXPECT_EQ(LongGhostWeight(c.diff, c.sig, s), c.want) << c.diff << " " << c.sig;
    }
}

// The factor is multiplied by 4 and limited to 65535: 16383 gives 65532, while 16384 would give
// 65536. The dark threshold is gain x level / 256, so 256 x 10 gives 10.
TEST(LongGhostWeight, ScalarsFromTheRecord)
{
    struct {
        uint16_t factor;
        int32_t darkGain;
        uint16_t dark;
        int32_t cGain;
        uint16_t c;
        uint32_t wantF, wantB, wantC;
    } const cases[] = {
        {16384, 256, 10, 1, 16, 65535, 10, 16},
        {16383, 256, 10, 1, 16, 65532, 10, 16},
        {100, -5, 100, -3, 10, 400, 0, 0},
        {1, 1 << 20, 60000, 60000, 60000, 4, 65535, 65535},
    };
    for (const auto& c : cases) {
        StGhostDetectParam p = {};
        p.factor = c.factor;
        p.darkLevelGain = c.darkGain;
        p.dark_level = c.dark;
        p.cGain = c.cGain;
        p.c = c.c;
        const LongGhostScalars s = LongGhostDetectScalars(&p);
        EXPECT_EQ(s.factor, c.wantF);
        EXPECT_EQ(s.thrB, c.wantB);
        EXPECT_EQ(s.cc, c.wantC);
    }
}

TEST(CalcGhostPercent, LargeMapsAndEmptyOnes)
{
    const int w = 4000;
    const int h = 4000;
    // The sum is 4000 x 4000 x 255 = 4,080,000,000, beyond the signed 32-bit maximum of
    // 2,147,483,647.
    std::vector<uint8_t> map(static_cast<size_t>(w) * h, 255);
    float percent = -1.0f;
    CalcGhostPercent(map.data(), &percent, w, h, w);
    EXPECT_FLOAT_EQ(percent, 1.0f) << "a 32-bit sum and denominator wrap at this size";
    std::fill(map.begin(), map.end(), 0);
    CalcGhostPercent(map.data(), &percent, w, h, w);
    EXPECT_EQ(percent, 0.0f);
    // Padding past the width is not counted.
    std::vector<uint8_t> padded(3 * 8, 255);
    for (int y = 0; y < 3; ++y) {
        padded[y * 8 + 5] = 0;
        padded[y * 8 + 6] = 0;
        padded[y * 8 + 7] = 0;
    }
    // Each row has five bytes of 255 and three of zero. Counting the padding would give 15 / 24 =
    // 0.625 instead of 1.
    CalcGhostPercent(padded.data(), &percent, 5, 3, 8);
    EXPECT_FLOAT_EQ(percent, 1.0f);
    // The fraction still holds 1 from the call before, so reading 0 proves that a null map writes
    // the result.
    CalcGhostPercent(nullptr, &percent, 5, 3, 8);
    EXPECT_EQ(percent, 0.0f);
}

TEST(BoxfilterGhostDetection, ClippedMeansInPlaceAndRefusals)
{
    // The stride of 9 is wider than the image, so mixing up width and stride shifts the expected
    // pattern.
    const int w = 7, h = 6, s = 9;
    std::vector<uint8_t> copy(static_cast<size_t>(h) * s);
    std::vector<uint16_t> sums(s + 8);
    // A single 255 inside: 28 at the centre and its eight neighbours.
    std::vector<uint8_t> src(static_cast<size_t>(h) * s, 0);
    std::vector<uint8_t> dst(src.size(), 0xAB);
    src[3 * s + 3] = 255;
    ASSERT_EQ(BoxfilterGhostDetectionUint8(src.data(), dst.data(), w, h, s, copy.data(), sums.data()), 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The nine pixels whose 3 x 3 window contains the point get 255 / 9 = 28.3, cut to 28.
            const bool near = std::abs(x - 3) <= 1 && std::abs(y - 3) <= 1;
            EXPECT_EQ(dst[y * s + x], near ? 28 : 0) << x << "," << y;
        }
    }
    // At a corner: 63 there (255 / 4), 42 on the edges next to it (255 / 6), 28 inside.
    std::fill(src.begin(), src.end(), 0);
    src[0] = 255;
    ASSERT_EQ(BoxfilterGhostDetectionUint8(src.data(), dst.data(), w, h, s, copy.data(), sums.data()), 0);
    // The window shrinks at the border, and the sum is divided by the pixels really in it: 4 in a
    // corner, 6 on an edge, 9 inside.
    EXPECT_EQ(dst[0], 63);
    EXPECT_EQ(dst[1], 42);
    EXPECT_EQ(dst[s], 42);
    EXPECT_EQ(dst[s + 1], 28);
    EXPECT_EQ(dst[2], 0);
    // In place equals two buffers.
    std::mt19937 rng(3);
    for (uint8_t& v : src) {
        v = static_cast<uint8_t>(rng());
    }
    ASSERT_EQ(BoxfilterGhostDetectionUint8(src.data(), dst.data(), w, h, s, copy.data(), sums.data()), 0);
    std::vector<uint8_t> inPlace = src;
    // Output rows overwrite input that the rows below still need, so this matches only if the
    // originals are kept aside in the copy buffer.
    ASSERT_EQ(BoxfilterGhostDetectionUint8(inPlace.data(), inPlace.data(), w, h, s, copy.data(), sums.data()), 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            EXPECT_EQ(inPlace[y * s + x], dst[y * s + x]);
        }
    }
    EXPECT_EQ(BoxfilterGhostDetectionUint8(nullptr, dst.data(), w, h, s, copy.data(), sums.data()), -995);
    EXPECT_EQ(BoxfilterGhostDetectionUint8(src.data(), dst.data(), -1, h, s, copy.data(), sums.data()), -995);
    // The smallest window needs three columns, so width 2 is refused, as is stride 5 below a width
    // of 7.
    EXPECT_EQ(BoxfilterGhostDetectionUint8(src.data(), dst.data(), 2, h, s, copy.data(), sums.data()), -995);
    EXPECT_EQ(BoxfilterGhostDetectionUint8(src.data(), dst.data(), w, h, 5, copy.data(), sums.data()), -995);
}

// Three planes of w x h at stride s in a vector, viewed by a Pic.
struct Image {
    // The picture only points into this vector. Resizing the vector or copying an Image leaves a
    // picture that points at the wrong storage, so pass the object by reference.
    std::vector<uint16_t> data;
    Pic pic = {};
    Image(int w, int h, int s, uint16_t value = 0) : data(static_cast<size_t>(3) * h * s, value)
    {
        EXPECT_EQ(InitPicWithMemU16(&pic, data.data(), static_cast<int>(data.size() * 2), w, h, s, 3), 0);
    }
    uint16_t& At(int k, int x, int y) { return data[(static_cast<size_t>(k) * pic.height + y) * pic.stride + x]; }
};

TEST_F(GhostRgbTest, GuidedFilterOfANonMultipleSizeEqualsTheMultipleAndClearsTheRest)
{
    const int s = 48;
    // Sizes 40 x 24 and 42 x 26 both give a quarter grid of 10 x 6, so the shared area has to
    // match exactly and the two extra columns and rows have no quarter value.
    Image grid(40, 24, s);
    Image wide(42, 26, s);
    std::vector<uint8_t> mask(static_cast<size_t>(26) * s, 0);
    std::mt19937 rng(5);
    for (int y = 0; y < 26; ++y) {
        for (int x = 0; x < 42; ++x) {
            const uint16_t v = static_cast<uint16_t>(2000 + 50 * x + rng() % 8);
            for (int k = 0; k < 3; ++k) {
                // The first plane is the brightest at each pixel, the others a half and a third of
                // it.
                wide.At(k, x, y) = static_cast<uint16_t>(v / (k + 1));
                if (x < 40 && y < 24) {
                    grid.At(k, x, y) = wide.At(k, x, y);
                }
            }
            // The marked block starts and ends on multiples of 4, so each cell of the quarter mask
            // is either 0 or 255 before filtering.
            mask[y * s + x] = x >= 4 && x < 36 && y >= 4 && y < 20 ? 255 : 0;
        }
    }
    std::vector<uint8_t> outGrid(mask.size(), 0xAB);
    std::vector<uint8_t> outWide(mask.size(), 0xAB);
    ASSERT_EQ(DilationGuideFilter(mask.data(), outGrid.data(), &grid.pic, 100, kLightenKOther), 0);
    ASSERT_EQ(DilationGuideFilter(mask.data(), outWide.data(), &wide.pic, 100, kLightenKOther), 0);
    for (int y = 0; y < 26; ++y) {
        for (int x = 0; x < 42; ++x) {
            if (x < 40 && y < 24) {
                ASSERT_EQ(outWide[y * s + x], outGrid[y * s + x]) << x << "," << y;
            } else {
                ASSERT_EQ(outWide[y * s + x], 0) << "beyond the quarter grid " << x << "," << y;
            }
        }
    }
    EXPECT_GT(outGrid[13 * s + 21], 100) << "inside the marked block";
    EXPECT_LT(outGrid[2 * s + 41], 30) << "far from it";
    // Nearest up-sampling: every 4 x 4 block is one value.
    EXPECT_EQ(outGrid[12 * s + 20], outGrid[15 * s + 23]);
    EXPECT_EQ(outGrid[13 * s + 21], outGrid[14 * s + 22]);
}

TEST_F(GhostRgbTest, EroDioDarkSkipsAndClears)
{
    Image ref(16, 16, 16);
    std::vector<uint8_t> mask(256, 255);
    struct {
        int32_t threshBinary;
        int32_t darkFactor;
        // A threshold of 256 is above any byte, and a dark factor of 0 also turns the pass off.
        // Both must clear the output, not leave it: the fill of 0xAB would show.
        bool cleared;
    } const cases[] = {{256, 64, true}, {128, 0, true}, {128, 64, false}};
    for (const auto& c : cases) {
        StGhostDetectParam p = Params();
        p.thresh_binary = c.threshBinary;
        p.darkFactor = c.darkFactor;
        std::vector<uint8_t> out(256, 0xAB);
        ASSERT_EQ(EroDioDark(&p, 512, &ref.pic, mask.data(), out.data()), 0);
        EXPECT_EQ(out[5 * 16 + 5], c.cleared ? 0 : 255) << c.threshBinary << " " << c.darkFactor;
    }
}

TEST_F(GhostRgbTest, ChainOnSyntheticPairs)
{
    const int w = 128, h = 96, s = 128;
    Image a(w, h, s, 3000);
    Image b(w, h, s, 3000);
    std::vector<uint8_t> map(static_cast<size_t>(h) * s, 0xAB);
    StGhostDetectParam p = Params();
    p.ghostMask = map.data();
    // The record keeps its own copy of the reference view, apart from the two pictures passed to
    // the call.
    p.rgbChRef = a.pic;
    float percent = -1.0f;
    // Identical images: no ghost anywhere.
    Pic pa = a.pic;
    Pic pb = b.pic;
    ASSERT_EQ(ProcessRGBGhostDetection(&p, &pa, &pb, &percent), 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            ASSERT_EQ(map[y * s + x], 0) << x << "," << y;
        }
    }
    EXPECT_EQ(percent, 0.0f);
    EXPECT_EQ(pa.width, 0) << "both images are released";
    EXPECT_EQ(pb.width, 0);
    // A square that moved: high inside, low far away.
    for (int y = 40; y < 56; ++y) {
        for (int x = 56; x < 72; ++x) {
            for (int k = 0; k < 3; ++k) {
                b.At(k, x, y) = 9000;
            }
        }
    }
    // The first run reset both pictures but not the pixel data, so fresh views are needed before
    // running again.
    pa = a.pic;
    pb = b.pic;
    ASSERT_EQ(ProcessRGBGhostDetection(&p, &pa, &pb, &percent), 0);
    EXPECT_EQ(map[48 * s + 64], 255);
    EXPECT_EQ(map[2 * s + 2], 0);
    // The square covers 16 x 16 of 128 x 96 pixels, 256 / 12288 = 0.0208, so nearly all of it has
    // to be marked to pass.
    EXPECT_GT(percent, 0.02f);
    EXPECT_LT(percent, 0.3f);
}

TEST_F(GhostRgbTest, AllocationFailureKeepsTheFractionUnwritten)
{
    const int w = 32, h = 32, s = 32;
    Image a(w, h, s, 3000);
    Image b(w, h, s, 100);
    std::vector<uint8_t> map(static_cast<size_t>(h) * s, 0);
    StGhostDetectParam p = Params();
    p.ghostMask = map.data();
    p.rgbChRef = a.pic;
    testhost::MemoryFaults faults;
    // One allocation succeeds and the next fails, so the block already obtained has to be released
    // on the error path. The live count in TearDown checks that.
    faults.failMallocAfter = 1;
    testhost::SetMemoryFaults(faults);
    float percent = -1.0f;
    Pic pa = a.pic;
    Pic pb = b.pic;
    EXPECT_EQ(ProcessRGBGhostDetection(&p, &pa, &pb, &percent), -1000);
    EXPECT_EQ(percent, -1.0f);
}

}  // namespace
