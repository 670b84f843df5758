// The half-size ghost-detection set-up, its bit-depth conversion and the record's release; the
// rounding shift of the preparation.
#include <gtest/gtest.h>

#include <vector>

#include "common/mem_pool.h"
#include "fusion/ghost_setup.h"
#include "fusion/rgb_slf_eshort.h"
#include "host/host_memory.h"
#include "host/test_host.h"
#include "support/test_support.h"

namespace {

// Checks that the half-size pictures for ghost detection are built, brought to 14 bits and
// released, and also covers the plane conversion, the rounding shift and the mixing of three ghost
// maps. The fixture's frame tests share one cycle: MakeFrame points frame_ at the vectors ref_ and
// warp_, a test may fill those vectors in place, InitRGBGhostDetection writes its result into
// ghost_, and At reads single samples back. The last three tests need no fixture and compare with
// worked values or a scalar twin.
class GhostSetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testhost::ResetMemory());
        SetMemAllocator(testhost::Allocator());
    }
    void TearDown() override
    {
        // Comes before the block count, so that ghost_ itself is not counted as a leak. Tests that
        // have already released ghost_ pass through here again, so the release must bear
        // repetition.
        UnInitRGBGhostDetection(&ghost_);
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        EXPECT_EQ(GetLiveBlockCount(), 0u);
        testhost::ResetHost();
    }

    // Reference and warped planes of w x h at stride s, views in frame_.
    void MakeFrame(int w, int h, int s, int bits)
    {
        // Three planes lie one after the other, each h x s samples with padding. The views below
        // point into these vectors, so tests may overwrite samples but must not resize the vectors
        // before the set-up has run.
        ref_.assign(static_cast<size_t>(3) * h * s, 0);
        warp_.assign(ref_.size(), 0);
        const int bytes = static_cast<int>(ref_.size() * 2);
        ASSERT_EQ(InitPicWithMemU16(&frame_.refPic, ref_.data(), bytes, w, h, s, 3), 0);
        ASSERT_EQ(InitPicWithMemU16(&frame_.warpPic, warp_.data(), bytes, w, h, s, 3), 0);
        rgbSLF_.bitWidth = bits;
        rgbSLF_.ghostMap = ghostMap_;
    }

    uint16_t At(const Pic& pic, int k, int x, int y) const
    {
        // Plane k begins k x height rows down from plane[0]: with height 2 and stride 64, sample
        // (1, 1) of plane 2 is at (2 x 2 + 1) x 64 + 1 = 321.
        return static_cast<const uint16_t*>(pic.plane[0])[(static_cast<size_t>(k) * pic.height + y) * pic.stride + x];
    }

    StRgbSLFParam rgbSLF_ = {};
    StRgbSlfFrame frame_ = {};
    StGhostDetectParam ghost_ = {};
    std::vector<uint16_t> ref_;
    std::vector<uint16_t> warp_;
    uint8_t ghostMap_[4] = {};
};

TEST_F(GhostSetupTest, HalfSizeMeansAtFourteenBits)
{
    // At 12 bits 4095 << 2 = 16380. At 16 bits (65535 + 2) >> 2 = 16384 is one too many for 14
    // bits and is limited to 16383. At 14 bits nothing is shifted, but 20000 is still limited.
    struct {
        int bits;
        uint16_t value;
        uint16_t expected;
    } const cases[] = {{12, 4095, 16380}, {16, 65535, 16383}, {14, 16383, 16383}, {14, 20000, 16383}};
    for (const auto& c : cases) {
        MakeFrame(6, 4, 8, c.bits);
        std::fill(ref_.begin(), ref_.end(), c.value);
        // Half the value gives a clearly different result, so a reference mean taken from the
        // warped picture would fail.
        std::fill(warp_.begin(), warp_.end(), static_cast<uint16_t>(c.value / 2));
        // A value other than 0 shows that the set-up overwrites the black level rather than
        // leaving it alone.
        ghost_.blackLevel = 7;
        ASSERT_EQ(InitRGBGhostDetection(&rgbSLF_, &frame_, &ghost_), 0);
        EXPECT_EQ(ghost_.bitWidth, 14);
        EXPECT_EQ(ghost_.blackLevel, 0);
        EXPECT_EQ(ghost_.ghostMask, ghostMap_);
        for (int k = 0; k < 3; ++k) {
            for (int y = 0; y < 2; ++y) {
                for (int x = 0; x < 3; ++x) {
                    EXPECT_EQ(At(ghost_.rgbChRef, k, x, y), c.expected) << c.bits;
                }
            }
        }
        UnInitRGBGhostDetection(&ghost_);
    }
}

TEST_F(GhostSetupTest, BlockMeansOfBothPictures)
{
    MakeFrame(8, 6, 8, 12);
    for (size_t i = 0; i < ref_.size(); ++i) {
        ref_[i] = static_cast<uint16_t>((i * 37) % 4096);
        warp_[i] = static_cast<uint16_t>((i * 91 + 5) % 4096);
    }
    ASSERT_EQ(InitRGBGhostDetection(&rgbSLF_, &frame_, &ghost_), 0);
    for (int k = 0; k < 3; ++k) {
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 4; ++x) {
                // The mean is rounded at 12 bits and only then shifted to 14, so results are
                // multiples of 4. The first reference block is 0, 37, 296, 333: the sum is 666,
                // (666 + 2) / 4 = 167, and 167 << 2 = 668.
                auto mean = [&](const Pic& p) {
                    const int sum = At(p, k, 2 * x, 2 * y) + At(p, k, 2 * x + 1, 2 * y) + At(p, k, 2 * x, 2 * y + 1) +
                                    At(p, k, 2 * x + 1, 2 * y + 1);
                    return std::min(((sum + 2) / 4) << 2, 16383);
                };
                EXPECT_EQ(At(ghost_.rgbChRef, k, x, y), mean(frame_.refPic));
                EXPECT_EQ(At(ghost_.rgbChWarp, k, x, y), mean(frame_.warpPic));
            }
        }
    }
}

TEST_F(GhostSetupTest, HalfSizeGeometry)
{
    // Odd sizes round down, 4001 to 2000 and 3 to 1, which drops the last column and row. The
    // stride of 2048 is a multiple of 64 and not simply half of 4032, which would be 2016.
    MakeFrame(4001, 3, 4032, 12);
    ASSERT_EQ(InitRGBGhostDetection(&rgbSLF_, &frame_, &ghost_), 0);
    for (const Pic* p : {&ghost_.rgbChRef, &ghost_.rgbChWarp}) {
        EXPECT_EQ(p->width, 2000);
        EXPECT_EQ(p->height, 1);
        EXPECT_EQ(p->stride, 2048);
        EXPECT_EQ(p->planeNum, 3);
        EXPECT_EQ(p->own, 1);
    }
}

TEST_F(GhostSetupTest, FailedAllocationReleasesTheRecord)
{
    MakeFrame(8, 4, 8, 12);
    testhost::MemoryFaults faults;
    faults.failMallocAfter = 1;  // the warped picture
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(InitRGBGhostDetection(&rgbSLF_, &frame_, &ghost_), -1000);
    EXPECT_TRUE(LogContains("iMALLOC error!"));
    // The reference picture had been allocated when the second allocation failed, so the failing
    // set-up has to free it and clear its fields itself.
    EXPECT_EQ(ghost_.rgbChRef.plane[0], nullptr);
    EXPECT_EQ(ghost_.rgbChRef.width, 0);
    EXPECT_EQ(GetLiveBlockCount(), 0u);
}

TEST_F(GhostSetupTest, ReleaseFreesTheWeightsAndIsSafeTwice)
{
    // The weights are allocated by hand, as the release must free them along with the pictures.
    // Clearing the pointers is what keeps the second call from freeing them twice.
    ghost_.weightAlphaRef = static_cast<uint16_t*>(MallocWithTag(64, "GhostTest"));
    ghost_.weightBetaRef = static_cast<uint16_t*>(MallocWithTag(64, "GhostTest"));
    ASSERT_EQ(InitPicU16(&ghost_.rgbChRef, 4, 4, 4, 3), 0);
    UnInitRGBGhostDetection(&ghost_);
    EXPECT_EQ(ghost_.weightAlphaRef, nullptr);
    EXPECT_EQ(ghost_.weightBetaRef, nullptr);
    EXPECT_EQ(GetLiveBlockCount(), 0u);
    UnInitRGBGhostDetection(&ghost_);
    UnInitRGBGhostDetection(nullptr);
}

TEST(ConvertPlaneBits, OnePlaneInPlace)
{
    struct {
        int inBits;
        int outBits;
        int maxValue;
        uint16_t in;
        uint16_t out;
    } const cases[] = {
        {14, 14, 16383, 20000, 16383},  // equal depths only clip
        {14, 14, 16383, 100, 100},
        {14, 12, 4095, 6, 2},           // (6 + 2) >> 2
        {14, 12, 4095, 5, 1},
        {16, 14, 16383, 65535, 16383},  // 16384 limited
        {10, 14, 16383, 1023, 16368},
        {12, 16, 65535, 4095, 65520},
        {8, 16, 65535, 255, 65280},
    };
    for (const auto& c : cases) {
        // The 9 marks samples that must not change: plane 0 and the padding column at x = 3.
        std::vector<uint16_t> data(3 * 2 * 4, 9);
        Pic pic = {};
        ASSERT_EQ(InitPicWithMemU16(&pic, data.data(), static_cast<int>(data.size() * 2), 3, 2, 4, 3), 0);
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 3; ++x) {
                data[(1 * 2 + y) * 4 + x] = c.in;
            }
        }
        ConvertPlaneBitsU16(&pic, 1, c.inBits, c.outBits, c.maxValue);
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 4; ++x) {
                EXPECT_EQ(data[(1 * 2 + y) * 4 + x], x < 3 ? c.out : 9) << c.inBits << "->" << c.outBits;
                EXPECT_EQ(data[y * 4 + x], 9) << "plane 0 untouched";
            }
        }
    }
}

TEST(ShiftU16Round, RoundedShiftsBothWays)
{
    // A positive shift goes right after adding half the divisor: (5 + 2) >> 2 = 1, (6 + 2) >> 2 =
    // 2. For 65535 the sum 65537 exceeds 16 bits and must not wrap. A negative shift goes left and
    // saturates: 16384 << 2 = 65536 becomes 65535.
    const std::vector<uint16_t> src = {0, 1, 2, 5, 6, 100, 16384, 65535};
    struct {
        int shift;
        std::vector<uint16_t> expected;
    } const cases[] = {
        {2, {0, 0, 1, 1, 2, 25, 4096, 16384}},
        {1, {0, 1, 1, 3, 3, 50, 8192, 32768}},
        {-2, {0, 4, 8, 20, 24, 400, 65535, 65535}},
        {0, std::vector<uint16_t>(8, 7)},  // nothing written
    };
    for (const auto& c : cases) {
        std::vector<uint16_t> dst(8, 7);
        ShiftU16Round(src.data(), dst.data(), 8, c.shift);
        EXPECT_EQ(dst, c.expected) << c.shift;
    }
}

TEST(MixGhostMap, VectorEqualsTheScalarFormula)
{
    uint32_t state = 99;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after short periods, so they are dropped.
        return state >> 8;
    };
    const int16_t weightSets[][3] = {{256, 0, 0}, {153, 76, 27}, {0, 0, 0}, {-5, 300, 1000}, {32767, -32768, 1}};
    // Widths just below, at and above 16, and 40 = 2 x 16 + 8, cover full groups of sixteen as
    // well as leftover pixels.
    for (int width : {1, 15, 16, 17, 40}) {
        const int height = 3;
        const int stride = width + 5;
        const size_t n = static_cast<size_t>(height) * stride;
        std::vector<uint8_t> g(n);
        std::vector<uint8_t> b(n);
        std::vector<uint8_t> a(n);
        for (size_t i = 0; i < n; ++i) {
            g[i] = static_cast<uint8_t>(next());
            b[i] = static_cast<uint8_t>(next());
            a[i] = static_cast<uint8_t>(next());
        }
        for (const auto& w : weightSets) {
            // Whole buffers are compared, so a write into the five padding columns shows up as a
            // lost 0xBEEF.
            std::vector<uint16_t> vec(n, 0xBEEF);
            std::vector<uint16_t> ref(n, 0xBEEF);
            MixGhostMapU16(g.data(), b.data(), a.data(), vec.data(), width, height, stride, w);
            MixGhostMapU16Scalar(g.data(), b.data(), a.data(), ref.data(), width, height, stride, w);
            EXPECT_EQ(vec, ref) << width << " " << w[0] << "," << w[1] << "," << w[2];
        }
    }
}

}  // namespace
