// The raw-domain ghost detection: the layout table, the reference planes, the weight's noise
// floor, the merge into the mask, the request check, the blend with its re-level and
// accumulation, and the mask statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <memory>
#include <vector>

#include "common/dump.h"
#include "common/mem_pool.h"
#include "fusion/ghost_raw.h"
#include "host/host_memory.h"
#include "host/test_host.h"
#include "support/test_support.h"

namespace {

// Gives each test a fresh memory pool and context, and checks at the end that no pool block is
// still live.
class GhostRawTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testhost::ResetMemory());
        SetMemAllocator(testhost::Allocator());
        ctx_ = std::make_unique<StMfnrParam>();
    }
    void TearDown() override
    {
        // The reference planes stay in the context after ProcessImageForGhost, so they must be
        // released before the live blocks are counted.
        DestroyPicU16(&ctx_->raw.refGhost);
        EXPECT_EQ(GetLiveBlockCount(), 0u);
        testhost::ResetHost();
    }
    std::unique_ptr<StMfnrParam> ctx_;
};

// Four planes of w x h at stride s, plane k holding value[k].
struct Bayer4 {
    // pic points into this vector, so a copied Bayer4 would still refer to the planes of the
    // object it was copied from.
    std::vector<uint16_t> data;
    Pic pic = {};
    Bayer4(int w, int h, int s, const uint16_t value[4]) : data(static_cast<size_t>(4) * h * s)
    {
        // An ASSERT cannot be used in a constructor, because it returns from the function on
        // failure; hence EXPECT.
        EXPECT_EQ(InitPicWithMemU16(&pic, data.data(), static_cast<int>(data.size() * 2), w, h, s, 4), 0);
        for (int k = 0; k < 4; ++k) {
            std::fill(data.begin() + static_cast<long>(k) * h * s, data.begin() + static_cast<long>(k + 1) * h * s,
                      value[k]);
        }
    }
    // The planes follow one another without gaps: with height 24 and stride 32, sample (10, 8) of
    // plane 1 is at (24 + 8) * 32 + 10 = 1034.
    uint16_t& At(int k, int x, int y) { return data[(static_cast<size_t>(k) * pic.height + y) * pic.stride + x]; }
};

uint16_t RefAt(const Pic& pic, int k, int x, int y)
{
    return static_cast<const uint16_t*>(pic.plane[0])[(static_cast<size_t>(k) * pic.height + y) * pic.stride + x];
}

TEST_F(GhostRawTest, ReferencePlanesFollowTheLayoutTable)
{
    // The values tell the planes apart, and 201 is odd so that the mean of planes 1 and 2, 250.5,
    // shows the rounding up to 251.
    const uint16_t values[4] = {100, 201, 300, 400};
    struct {
        int layout;
        uint16_t ch0, ch1, ch2;
    } const cases[] = {
        {0, 300, 250, 201},  // plane 2, mean of 0 and 3, plane 1
        {1, 400, 251, 100},  // plane 3, mean of 1 and 2 (rounded up), plane 0
        {2, 100, 251, 400},
        {3, 201, 250, 300},
        {7, 100, 251, 400},  // any other code as 2
        {-1, 100, 251, 400},
    };
    // One context serves all the layouts in turn, so the block count in TearDown would also reveal
    // reference planes left behind by an earlier round.
    for (const auto& c : cases) {
        Bayer4 bayer(12, 10, 16, values);
        ASSERT_EQ(ProcessImageForGhost(ctx_.get(), &bayer.pic, c.layout), 0) << c.layout;
        const Pic& ref = ctx_->raw.refGhost;
        for (int y : {0, 5, 9}) {
            for (int x : {0, 6, 11}) {
                EXPECT_EQ(RefAt(ref, 0, x, y), c.ch0) << c.layout;
                EXPECT_EQ(RefAt(ref, 1, x, y), c.ch1) << c.layout;
                EXPECT_EQ(RefAt(ref, 2, x, y), c.ch2) << c.layout;
            }
        }
    }
    // The table lookup itself rejects an unknown code, whereas ProcessImageForGhost falls back to
    // layout 2 for it, as the cases above expect.
    RawGhostChannels ch;
    EXPECT_FALSE(RawGhostLayout(4, &ch));
    EXPECT_TRUE(RawGhostLayout(3, &ch));
}

TEST_F(GhostRawTest, DumpsWriteTheirPlanes)
{
    const uint16_t values[4] = {1, 2, 3, 4};
    Bayer4 bayer(8, 4, 8, values);
    ASSERT_EQ(ProcessImageForGhost(ctx_.get(), &bayer.pic, 2), 0);
    // The context keeps bare pointers to this map and to the Bayer planes, so both must outlive
    // the dump calls.
    std::vector<uint8_t> map(32, 7);
    ctx_->raw.dumpMap = map.data();
    ctx_->raw.warpBayer = bayer.pic;
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/orvane_rawghost_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The dump directory is a global, restored below so that later tests do not write into a
    // deleted directory.
    const std::string saved = g_dumpDir;
    g_dumpDir = std::string(dir) + "/";
    {
        ScopedProperty gate("vendor.debug.orvane.openDump", "1");
        DumpGhostRefImages(ctx_.get(), 4, 8, 8);
        DumpGhostMatchImages(ctx_.get(), 4, 8, 8, 3);
    }
    g_dumpDir = saved;
    // Opening at the end makes tellg return the file's length; a file that does not exist gives
    // -1.
    auto size = [&](const std::string& name) {
        std::ifstream in(std::string(dir) + "/" + name, std::ios::binary | std::ios::ate);
        return in.good() ? static_cast<long>(in.tellg()) : -1L;
    };
    // The map takes one byte for each of the 8 x 4 pixels, 32 in all; the 16-bit planes checked
    // next take twice that.
    EXPECT_EQ(size("process_image_ref_gray.dat"), 32);
    EXPECT_EQ(size("ref_gray_ghost_ch1.dat"), 64);
    EXPECT_EQ(size("process_image_match_gray_ch3[3].dat"), 64);
    EXPECT_EQ(size("ref_gray_ch0.dat"), -1) << "no grey planes, no grey dumps";
    (void)std::system((std::string("rm -rf ") + dir).c_str());
}

TEST(RawGhostWeight, ReferencesBelowSixtyFourUseTheEntryOfSixtyFour)
{
    StRawGhostParam gp = {};
    gp.factor = 1024;
    gp.c = 16;
    gp.noiseSigma[16] = 4096;  // the entry of code 64 at 10 bits
    // sg = 1024, thr = 512, S = 65536: d = 1280, u = 768, den = 4096 + 9216.
    EXPECT_EQ(RawGhostWeight(10, 20, 1024, 0, &gp), 177);
    // All three pairs differ by 10 and must share one noise entry. The weight is the 9216 part of
    // 13312 scaled to 255: 255 x 9216 / 13312 = 176.5, rounded to 177.
    EXPECT_EQ(RawGhostWeight(64, 74, 1024, 0, &gp), 177);
    EXPECT_EQ(RawGhostWeight(0, 10, 1024, 0, &gp), 177);
    // The difference is capped at 4095 / 16: large differences saturate the same.
    EXPECT_EQ(RawGhostWeight(64, 1023, 1024, 0, &gp), RawGhostWeight(64, 400, 1024, 0, &gp));
    // The dark threshold above the noise threshold.
    EXPECT_EQ(RawGhostWeight(64, 74, 1024, 1280, &gp), 0);
    // S = ((sg c) >> 8) sg needs 64 bits for large sigma and c.
    gp.noiseSigma[16] = 65535;
    gp.c = 65535;
    // With so large a noise term even a capped difference counts for nothing. A product cut to 32
    // bits could come out small and give a weight above 0.
    EXPECT_EQ(RawGhostWeight(64, 1023, 4096, 0, &gp), 0);
}

TEST_F(GhostRawTest, DetectionMergesIntoTheMaskAndWritesTheFraction)
{
    const int w = 32, h = 24, s = 32;
    const uint16_t values[4] = {200, 300, 300, 400};
    Bayer4 ref(w, h, s, values);
    ASSERT_EQ(ProcessImageForGhost(ctx_.get(), &ref.pic, 1), 0);
    Bayer4 cur(w, h, s, values);
    std::vector<uint8_t> mask(static_cast<size_t>(h) * s, 0);
    mask[3 * s + 30] = 77;  // merged, never cleared
    StRawGhostParam gp = {};
    gp.factor = 1024;
    gp.c = 16;
    // A flat noise table keeps the detection independent of the brightness of the planes.
    for (uint16_t& v : gp.noiseSigma) {
        v = 400;
    }
    // A fraction of -1 cannot be a result, so the checks below prove that the call wrote the
    // field.
    gp.ghostPercent = -1.0f;
    // The frame equals the reference in every plane, so whatever remains in the mask comes from
    // the 77 set beforehand.
    ASSERT_EQ(GhostDetection3chSWeight(&ctx_->raw.refGhost, &cur.pic, mask.data(), 1, &gp), 0);
    EXPECT_EQ(mask[12 * s + 16], 0);
    EXPECT_GT(mask[3 * s + 30], 0) << "the earlier value survives the merge (box-filtered)";
    EXPECT_GT(gp.ghostPercent, 0.0f);
    EXPECT_LT(gp.ghostPercent, 0.01f);
    // A block that changed in every plane.
    for (int k = 0; k < 4; ++k) {
        for (int y = 8; y < 16; ++y) {
            for (int x = 10; x < 20; ++x) {
                cur.At(k, x, y) = 900;
            }
        }
    }
    // Detection merges into what the mask already holds, so it is cleared here to keep the
    // previous round out of the result.
    std::fill(mask.begin(), mask.end(), 0);
    ASSERT_EQ(GhostDetection3chSWeight(&ctx_->raw.refGhost, &cur.pic, mask.data(), 1, &gp), 0);
    EXPECT_EQ(mask[12 * s + 15], 255);
    EXPECT_EQ(mask[1 * s + 1], 0);
    // The block covers 10 x 8 = 80 of the 32 x 24 = 768 pixels, about 0.10, so 0.05 leaves room
    // for the filtering at its edges.
    EXPECT_GT(gp.ghostPercent, 0.05f);
    // Detection refuses an unknown layout with -995, unlike ProcessImageForGhost, which accepts
    // one.
    EXPECT_EQ(GhostDetection3chSWeight(&ctx_->raw.refGhost, &cur.pic, mask.data(), 4, &gp), -995);
    // Through the context: the block, the noise table and the frame's planes.
    ctx_->ghostAppendParams.ghostFactor = 1024;
    ctx_->ghostAppendParams.ghostC = 16;
    std::fill(std::begin(ctx_->noiseTable), std::end(ctx_->noiseTable), 400);
    ctx_->raw.warpBayer = cur.pic;
    ctx_->raw.ghostMask = mask.data();
    // Keeps the result of the direct call. The context carries the same factor, constant and noise
    // values, so GhostDetectionFov has to reproduce it byte for byte.
    std::vector<uint8_t> direct = mask;
    std::fill(mask.begin(), mask.end(), 0);
    StRawGhostParam fov = {};
    ASSERT_EQ(GhostDetectionFov(&fov, ctx_.get(), 1), 0);
    EXPECT_EQ(mask, direct);
    EXPECT_FLOAT_EQ(fov.ghostPercent, gp.ghostPercent);
}

TEST(CheckGhostPercent, RefusesOnlyWhenEveryOtherFrameIsMostlyGhost)
{
    // The first entry is ignored: {0.9, 0.1} passes on the 0.1 alone. A fraction of exactly 0.5
    // counts as mostly ghost while 0.49 does not, and a list without other frames is refused.
    struct {
        std::vector<float> percent;
        int want;
    } const cases[] = {
        {{0.0f}, 1003},
        {{0.9f, 0.6f, 0.49f}, 0},
        {{0.0f, 0.5f, 0.7f}, 1003},
        {{0.9f, 0.1f}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckGhostPercent(c.percent.data(), static_cast<int>(c.percent.size())), c.want);
    }
}

// The context points straight at the fixture's own vectors, one plane of each kind, so the tests
// set up pixels and read results without the pool.
class BlendTest : public ::testing::Test {
protected:
    // The stride is two samples wider than the image, which lets a test see whether the padding is
    // touched.
    static constexpr int kW = 4, kH = 2, kS = 6, kN = kH * kS;
    void SetUp() override
    {
        ctx_ = std::make_unique<StMfnrParam>();
        StMfnrRawPath& raw = ctx_->raw;
        raw.width = kW;
        raw.height = kH;
        raw.stride = kS;
        raw.planeCount = 1;
        raw.inputPlanes[0] = input_.data();
        raw.outputPlanes[0] = output_.data();
        raw.accumPlanes[0] = accum_.data();
        raw.ghostMask = mask_.data();
        raw.accumulatedFrames = &frames_;
    }
    std::unique_ptr<StMfnrParam> ctx_;
    std::vector<uint16_t> input_ = std::vector<uint16_t>(kN, 800);
    std::vector<uint16_t> output_ = std::vector<uint16_t>(kN, 300);
    std::vector<uint16_t> accum_ = std::vector<uint16_t>(kN, 1000);
    std::vector<uint8_t> mask_ = std::vector<uint8_t>(kN, 0);
    int32_t frames_ = 1;
};

TEST_F(BlendTest, MaskChoosesInputOrKeepsOutputAndAccumulates)
{
    mask_[0] = 255;
    mask_[1] = 0;
    mask_[2] = 128;
    ASSERT_EQ(BlendByGhostMask(ctx_.get()), 0);
    EXPECT_EQ(output_[0], 800) << "mask 255 copies the input";
    EXPECT_EQ(output_[1], 300) << "mask 0 keeps the output";
    // This comes to 140628 / 255 = 551, the 128 being there for rounding.
    EXPECT_EQ(output_[2], (128 * 800 + 127 * 300 + 128) / 255);
    // The accumulator adds the blended output, not the raw input: 1000 + 800 here, and 1000 + 300
    // for the next pixel, where the mask kept the output.
    EXPECT_EQ(accum_[0], 1800);
    EXPECT_EQ(accum_[1], 1300);
    EXPECT_EQ(accum_[kS - 1], 1000) << "padding past the width is not accumulated";
    EXPECT_EQ(frames_, 2);
}

TEST_F(BlendTest, ReLevelWithoutALevelStaysFinite)
{
    StMfnrRawPath& raw = ctx_->raw;
    raw.relevelSwitch = 1;
    raw.ghostBlackLevel = 64;
    // The ratio is the second level over the first, so a first level of 0 would divide by zero.
    // The expected 501 shows that a ratio of 1 is used instead.
    raw.levelValue[0] = 0.0f;
    raw.levelValue[1] = 5.0f;
    std::fill(mask_.begin(), mask_.end(), 255);
    accum_[0] = 10;   // below the black level
    accum_[1] = 500;  // unit ratio: unchanged
    ASSERT_EQ(BlendByGhostMask(ctx_.get()), 0);
    // ((0 + 64 x 4096 + 2048) >> 12) = 64, then (64 x 255 + 128) / 255 + 0.5 rounds up once more.
    EXPECT_EQ(output_[0], 65);
    // The source is now the accumulator's 500, not the input's 800; the extra 1 is the same
    // rounding as for the first pixel.
    EXPECT_EQ(output_[1], 501);
    EXPECT_EQ(frames_, 1) << "switch 1: no accumulation";
    EXPECT_EQ(accum_[1], 500);
    // A ratio of 2 with switch 2: re-levelled and accumulated.
    raw.relevelSwitch = 2;
    raw.levelValue[0] = 1.0f;
    raw.levelValue[1] = 2.0f;
    accum_[1] = 500;
    ASSERT_EQ(BlendByGhostMask(ctx_.get()), 0);
    // The ratio applies to the part above the black level only: 436 doubled is 872, plus 64 and
    // the rounding 1 gives 937.
    EXPECT_EQ(output_[1], 64 + 2 * (500 - 64) + 1);
    EXPECT_EQ(accum_[1], 500 + 937);
    EXPECT_EQ(frames_, 2);
}

TEST(AccumulateMaskStats, OnlyInModeOneWithTheSwitchAndFlagClear)
{
    struct {
        int mode;
        uint8_t relevel;
        int flag;
        bool adds;
    } const cases[] = {{1, 0, 0, true}, {1, 0, 0x100, true}, {0, 0, 0, false}, {1, 1, 0, false}, {1, 0, 1, false}};
    // A flag of 0x100 still adds while a flag of 1 does not, so replacing the check with a plain
    // non-zero test would break the second case.
    for (const auto& c : cases) {
        auto ctx = std::make_unique<StMfnrParam>();
        ctx->raw.accumulateMode = c.mode;
        ctx->raw.relevelSwitch = c.relevel;
        const uint8_t mask[3] = {0, 255, 5};
        int32_t sum[3] = {1, 1, 1};
        int32_t sumSq[3] = {0, 0, 0};
        AccumulateMaskStats(ctx.get(), 3, 1, sum, mask, sumSq, c.flag);
        if (c.adds) {
            // The first sum gathers the mask itself, 1 + 255 here. The other gathers the square of
            // 255 - mask, so a mask of 0 adds 65025 and a mask of 5 adds 62500.
            EXPECT_EQ(sum[1], 256);
            EXPECT_EQ(sum[2], 6);
            EXPECT_EQ(sumSq[0], 255 * 255);
            EXPECT_EQ(sumSq[2], 250 * 250);
        } else {
            EXPECT_EQ(sum[1], 1) << c.mode << " " << int(c.relevel) << " " << c.flag;
            EXPECT_EQ(sumSq[0], 0);
        }
    }
}

}  // namespace
