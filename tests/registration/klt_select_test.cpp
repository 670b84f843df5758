// KLT good-feature selection: corners found where they are, the block rules, empty grids,
// scheduling independence, the vector gradient products and failures that leave nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cstdlib>
#include <random>
#include <vector>

#include "klt_test_util.h"
#include "registration/klt_select.h"

namespace {

using klt_test::KltPoolTest;
using klt_test::NewContext;
using klt_test::NewList;
using klt_test::Slot;
using klt_test::Slots;

// Runs the selection with a pool work area of four planes.
struct Selection {
    int ret = 0;
    std::vector<Slot> slots;
};

// The slots are copied out before the list is freed, so the returned Selection owns its data and
// outlives both blocks. The work area is 4 planes of w * h 16-bit values, 4 * w * h * 2 bytes, and
// does not depend on the image stride.
Selection Select(KLTTrackingContext* ctx, const std::vector<unsigned char>& img, int stride, int w, int h, int n)
{
    KLTFeatureList* list = NewList(n);
    auto* tmp = static_cast<int16_t*>(MallocWithTag(4 * w * h * 2, "test"));
    Selection s;
    s.ret = KltSelectGoodFeatures(ctx, img.data(), tmp, stride, w, h, list);
    s.slots = Slots(list);
    FreeWithTag(tmp, "test");
    KLTFreeFeatureList(list);
    return s;
}

// Reads the context rather than the parameters it was made from, so a test that changes the grid
// on the context must do so before it calls this.
int SlotCount(const KLTTrackingContext* ctx)
{
    return ctx->divnum_x * ctx->divnum_y * ctx->fnum_block;
}

// ---- corners ----

struct GridCase {
    const char* name;
    int blockRows;  // 3: one search band; 6: four bands, the last taking three block rows
};

class KltSelectCorners : public KltPoolTest, public ::testing::WithParamInterface<GridCase> {};

// One bright 11 x 11 square per 40 x 24 block, its corner pixels between sampled positions.
TEST_P(KltSelectCorners, FindsTheCornersOfEveryBlockStrongestFirst)
{
    // Four block columns give w = 2 * 16 + 4 * 40 = 192; three block rows give h = 2 * 16 + 3 * 24
    // = 104 and six give 176. The 8 spare bytes per row make stride and width differ, so mixing
    // them up would move the squares.
    const int border = 16, bw = 40, bh = 24, cols = 4, side = 11, d = 6;
    const int rows = GetParam().blockRows;
    const int w = 2 * border + cols * bw, h = 2 * border + rows * bh, stride = w + 8;
    std::vector<unsigned char> img(static_cast<size_t>(stride) * h, 40);
    for (int by = 0; by < rows; ++by) {
        for (int bx = 0; bx < cols; ++bx) {
            // The first square covers x 25 to 35 and y 21 to 31. Its corners are at odd
            // coordinates, and the even block steps of 40 and 24 keep them odd in the other
            // blocks, so even sampled positions lie one pixel to either side.
            const int a = border + bx * bw + 9, b = border + by * bh + 5;
            for (int y = b; y < b + side; ++y) {
                std::fill_n(img.begin() + y * stride + a, side, 200);
            }
        }
    }
    MfnrTcParams tc = klt_test::DefaultTc();
    tc.divnum_x = cols;
    tc.divnum_y = rows;
    KLTTrackingContext* ctx = NewContext(tc, d, 5, 1);
    ctx->borderX = ctx->borderY = border;
    ctx->pre_smooth_rad = 0;
    // The list has exactly as many slots as the grid may fill, so a block that yields too few
    // features shows up below as an empty slot with a negative val.
    const Selection s = Select(ctx, img, stride, w, h, SlotCount(ctx));
    ASSERT_EQ(s.ret, 0);
    ASSERT_EQ(static_cast<int>(s.slots.size()), cols * rows * 3);

    // Features are appended in list order, so the order inside a block is still that of the
    // selection when it is checked for strength.
    std::vector<std::vector<Slot>> perBlock(cols * rows);
    for (const Slot& f : s.slots) {
        ASSERT_GE(f.val, 0) << "every block holds four corners";
        // Maps a position back to its block by integer division: x = 66 gives (66 - 16) / 40 = 1,
        // the second column.
        const int bx = (static_cast<int>(f.x) - border) / bw, by = (static_cast<int>(f.y) - border) / bh;
        ASSERT_TRUE(bx >= 0 && bx < cols && by >= 0 && by < rows) << f.x << "," << f.y;
        perBlock[by * cols + bx].push_back(f);
        // Corner pixels of the square; sampled positions are one pixel from each.
        const double a = border + bx * bw + 9, b = border + by * bh + 5;
        // Distance to the nearest of the four corners, taken as the larger of the x and y offsets.
        // A feature at (26, 22) beside the corner (25, 21) is 1 away, which is just allowed.
        double best = 1e9;
        for (double cx : {a, a + side - 1}) {
            for (double cy : {b, b + side - 1}) {
                best = std::min(best, std::max(std::abs(f.x - cx), std::abs(f.y - cy)));
            }
        }
        EXPECT_LE(best, 1.0) << "feature " << f.x << "," << f.y << " is no corner";
    }
    // Four corners compete for three places. Sampled positions facing each other inside a square,
    // such as x = 26 and x = 34, are 8 apart and pass d = 6, while two around one corner, such as
    // 24 and 26, are only 2 apart and cannot both stay.
    for (const auto& block : perBlock) {
        ASSERT_EQ(block.size(), 3u);
        for (size_t i = 0; i < block.size(); ++i) {
            for (size_t j = i + 1; j < block.size(); ++j) {
                EXPECT_GE(block[i].val, block[j].val) << "strongest first";
                EXPECT_GE(std::max(std::abs(block[i].x - block[j].x), std::abs(block[i].y - block[j].y)), d);
            }
        }
    }
    // The logged total is 4 * 3 * 3 = 36 for three block rows and 72 for six.
    EXPECT_TRUE(LogContains(std::to_string(cols * rows * 3) + " features detected"));
    KLTFreeTrackingContext(ctx);
}

INSTANTIATE_TEST_SUITE_P(Grids, KltSelectCorners,
                         ::testing::Values(GridCase{"OneBand", 3}, GridCase{"FourBands", 6}),
                         [](const ::testing::TestParamInfo<GridCase>& i) { return std::string(i.param.name); });

using KltSelect = KltPoolTest;

// A flat image has zero gradients and so zero scores. With the minimum set to 0 nothing qualifies,
// because a score has to exceed the minimum and not merely reach it.
TEST_F(KltSelect, FlatImageGivesOnlyEmptySlots)
{
    const int w = 160, h = 120;
    const std::vector<unsigned char> img(static_cast<size_t>(w) * h, 77);
    KLTTrackingContext* ctx = NewContext(klt_test::DefaultTc(), 11, 5, 2);
    // Both sizes are set after the context is made so that the selection itself has to repair
    // them: the even 4 goes up to 5 and the negative -3 becomes 3.
    ctx->windowWidth = 4;
    ctx->windowHeight = -3;
    ctx->min_eigenvalue = 0;
    // Five slots more than the grid can fill check that the tail of an oversized list is marked
    // empty too.
    const Selection s = Select(ctx, img, w, w, h, SlotCount(ctx) + 5);
    ASSERT_EQ(s.ret, 0);
    for (const Slot& f : s.slots) {
        EXPECT_TRUE((f == Slot{-1.0f, -1.0f, -1}));
    }
    EXPECT_EQ(ctx->windowWidth, 5) << "window fix written back";
    EXPECT_EQ(ctx->windowHeight, 3);
    // The leading bracket ties the match to the whole number; without it a line with 10 features
    // would also match.
    EXPECT_TRUE(LogContains("] 0 features detected"));
    KLTFreeTrackingContext(ctx);
}

// Grids whose blocks are below one pixel select nothing, allocate nothing and end.
TEST_F(KltSelect, EmptyGridMarksEverySlotEmptyWithoutAllocating)
{
    struct Case {
        int w, h, border, divX, divY;
    } cases[] = {
        {40, 120, 16, 16, 4},  // w - 2 border = 8 < divnum_x
        {120, 40, 16, 4, 16},  // h - 2 border = 8 < divnum_y
        {30, 30, 16, 2, 2},    // borders wider than the image
        {120, 120, 8, 0, 4},   // no block columns
    };
    // A textured image is used so that empty slots come from the grid and not from a lack of
    // corners.
    const klt_test::Texture tex(3);
    for (const Case& c : cases) {
        const std::vector<unsigned char> img = tex.Render(c.w, c.h, c.w);
        MfnrTcParams tc = klt_test::DefaultTc();
        tc.divnum_x = c.divX;
        tc.divnum_y = c.divY;
        KLTTrackingContext* ctx = NewContext(tc, 5, 5, 1);
        ctx->borderX = ctx->borderY = c.border;
        KLTFeatureList* list = NewList(12);
        auto* tmp = static_cast<int16_t*>(MallocWithTag(4 * c.w * c.h * 2, "test"));
        // Counted after the test has set up its own context, list and work area, so any increase
        // comes from the selection.
        const int before = MallocCalls();
        EXPECT_EQ(KltSelectGoodFeatures(ctx, img.data(), tmp, c.w, c.w, c.h, list), 0);
        EXPECT_EQ(MallocCalls(), before);
        for (const Slot& f : Slots(list)) {
            EXPECT_TRUE((f == Slot{-1.0f, -1.0f, -1})) << c.w << "x" << c.h;
        }
        FreeWithTag(tmp, "test");
        KLTFreeFeatureList(list);
        KLTFreeTrackingContext(ctx);
    }
}

// 1-pixel blocks: 31 x 31 blocks for a 16 x 16 grid; the list keeps the first N in band order.
TEST_F(KltSelect, MoreBlocksThanTheGridNamesFillTheListAndStop)
{
    // 63 - 2 * 16 leaves 31 pixels each way, and 31 / 16 rounds down to blocks of one pixel.
    // Blocks of that size fit 31 times, not 16, so there are more blocks than list slots.
    const int w = 63, h = 63;
    const std::vector<unsigned char> img = klt_test::Noise(w, h, 11);
    MfnrTcParams tc = klt_test::DefaultTc();
    tc.fnum_block = 1;
    KLTTrackingContext* ctx = NewContext(tc, 3, 3, 1);
    ctx->borderX = ctx->borderY = 16;
    ctx->pre_smooth_rad = 0;
    ctx->min_eigenvalue = -30000;  // every sampled position qualifies
    const Selection s = Select(ctx, img, w, w, h, SlotCount(ctx));
    ASSERT_EQ(s.ret, 0);
    ASSERT_EQ(static_cast<int>(s.slots.size()), 256);
    float lastY = 0.0f;
    for (const Slot& f : s.slots) {
        EXPECT_GE(f.x, 16.0f);
        // The 31 columns start at x = 16, so the last one is x = 46.
        EXPECT_LE(f.x, 46.0f);
        EXPECT_GE(f.y, lastY) << "block rows in order";
        lastY = f.y;
    }
    // Rows 0 to 7 supply 8 * 31 = 248 features and the remaining 8 come from row 8, at y = 24.
    EXPECT_EQ(s.slots.back().y, 16.0f + 8.0f) << "the first 256 of 31 blocks a row end in row 8";
    KLTFreeTrackingContext(ctx);
}

// The same image gives the same list on every run, with or without pool workers.
TEST_F(KltSelect, SelectionDoesNotDependOnScheduling)
{
    const int w = 320, h = 240, stride = 336;
    const std::vector<unsigned char> img = klt_test::Texture(5).Render(w, h, stride);
    KLTTrackingContext* ctx = NewContext(klt_test::DefaultTc(), 11, 11, 4);
    ctx->pre_smooth_rad = 3;
    const Selection first = Select(ctx, img, stride, w, h, SlotCount(ctx));
    ASSERT_EQ(first.ret, 0);
    // Makes sure the comparisons below are between well filled lists; two empty ones would agree
    // trivially.
    EXPECT_GT(std::count_if(first.slots.begin(), first.slots.end(), [](const Slot& f) { return f.val >= 0; }), 300);
    for (int run = 1; run < 20; ++run) {
        const Selection again = Select(ctx, img, stride, w, h, SlotCount(ctx));
        ASSERT_EQ(again.ret, 0);
        ASSERT_TRUE(again.slots == first.slots) << "run " << run;
    }
    {
        // The braces end the lifetime of this object before the context is freed, so it covers the
        // serial run only.
        ScopedNoWorkers inlineOnly;
        const Selection serial = Select(ctx, img, stride, w, h, SlotCount(ctx));
        EXPECT_TRUE(serial.slots == first.slots);
    }
    KLTFreeTrackingContext(ctx);
}

// Lets one more allocation succeed per round until the selection gets through, so each of its
// allocations is the refused one once. Every round must return to the same count of live blocks,
// the successful one included.
TEST_F(KltSelect, EveryRefusedBlockGivesAFailureAndLeavesNothing)
{
    const int w = 96, h = 80;
    const std::vector<unsigned char> img = klt_test::Texture(9).Render(w, h, w);
    KLTTrackingContext* ctx = NewContext(klt_test::DefaultTc(), 5, 5, 1);
    ctx->borderX = ctx->borderY = 8;
    ctx->divnum_x = ctx->divnum_y = 4;
    ctx->pre_smooth_rad = 2;
    KLTFeatureList* list = NewList(SlotCount(ctx));
    auto* tmp = static_cast<int16_t*>(MallocWithTag(4 * w * h * 2, "test"));
    // The baseline includes the list and work area of the test, which stay allocated across the
    // rounds.
    const int live = testhost::Counters().liveBlocks;
    for (int allowed = 0;; ++allowed) {
        // Clearing the log per round means the error line found below was written by this round's
        // failure.
        ClearLog();
        testhost::MemoryFaults faults;
        faults.failMallocAfter = allowed;
        testhost::SetMemoryFaults(faults);
        const int ret = KltSelectGoodFeatures(ctx, img.data(), tmp, w, w, h, list);
        // Faults are switched off straight after the call, so they touch nothing but the
        // selection.
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        EXPECT_EQ(testhost::Counters().liveBlocks, live) << "after " << allowed << " blocks";
        if (ret == 0) {
            // Success with more than 14 permitted blocks means that rounds 0 to 14 all failed, so
            // at least 15 points of failure were exercised.
            EXPECT_GT(allowed, 14) << "the selection's own blocks";
            break;
        }
        EXPECT_EQ(ret, -1000);
        EXPECT_TRUE(LogContains("ERROR: KltSelectGoodFeaturesCore failed in KltSelectGoodFeatures line"));
        // Ends the loop if the selection never succeeds.
        ASSERT_LT(allowed, 100);
    }
    FreeWithTag(tmp, "test");
    KLTFreeFeatureList(list);
    KLTFreeTrackingContext(ctx);
}

// Each call spoils one argument of an otherwise usable set: a null pointer, a stride of 63 below
// the width of 64, or a width of 0. The code -995 sets these refusals apart from the -1000 of a
// failed allocation.
TEST_F(KltSelect, RefusesMissingInput)
{
    KLTTrackingContext* ctx = NewContext(klt_test::DefaultTc(), 5, 5, 1);
    KLTFeatureList* list = NewList(4);
    std::vector<unsigned char> img(64 * 64, 1);
    std::vector<int16_t> tmp(4 * 64 * 64);
    EXPECT_EQ(KltSelectGoodFeatures(nullptr, img.data(), tmp.data(), 64, 64, 64, list), -995);
    EXPECT_EQ(KltSelectGoodFeatures(ctx, nullptr, tmp.data(), 64, 64, 64, list), -995);
    EXPECT_EQ(KltSelectGoodFeatures(ctx, img.data(), nullptr, 64, 64, 64, list), -995);
    EXPECT_EQ(KltSelectGoodFeatures(ctx, img.data(), tmp.data(), 63, 64, 64, list), -995);
    EXPECT_EQ(KltSelectGoodFeatures(ctx, img.data(), tmp.data(), 64, 0, 64, list), -995);
    EXPECT_EQ(KltSelectGoodFeatures(ctx, img.data(), tmp.data(), 64, 64, 64, nullptr), -995);
    KLTFreeFeatureList(list);
    KLTFreeTrackingContext(ctx);
}

// ---- block search on planes with chosen scores ----

// gxx = gyy = score / 2 and gxy = 0 give exactly `score` at the named pixels, 0 elsewhere.
struct ScorePlanes {
    int w, h;
    std::vector<int16_t> gxx, gxy, gyy;
    ScorePlanes(int width, int height, std::initializer_list<std::array<int, 3>> points)
        : w(width), h(height), gxx(width * height), gxy(width * height), gyy(width * height)
    {
        for (const auto& p : points) {
            // A point is {x, y, score}. Halving is an integer division, so scores must be even to
            // come back exactly; 102 is stored as 51 and 51, while 101 would come back as 100.
            gxx[p[1] * w + p[0]] = gyy[p[1] * w + p[0]] = static_cast<int16_t>(p[2] / 2);
        }
    }
};

struct Found {
    int found;
    std::vector<std::array<int, 3>> candidates;
};

// One band of one block row: blocks of 8 x 8 at columns 2, 10, 18, rows 2 to 9.
Found SearchOneRow(const ScorePlanes& p, int fnum, int minEig, int d, int capacity)
{
    std::vector<unsigned char> mask(64);
    std::vector<int16_t> score(64);
    std::vector<int32_t> list(3 * capacity + 3, 0x7EADBEEF);  // one guard entry
    // The fields are filled by position, so this list has to follow the declaration order of
    // SelectBand.
    SelectBand band{2, 2, 8, 8, p.h, p.w, p.gxx.data(), p.gxy.data(), p.gyy.data(), 2, 2, 1, fnum, minEig, d,
                    mask.data(), score.data(), -1, list.data(), capacity};
    // Called directly on the test's thread, without the pool, so the result can be read as soon as
    // it returns.
    CalFeatureCaller(&band, 0);
    Found out{band.found, {}};
    for (int i = 0; i < band.found; ++i) {
        out.candidates.push_back({list[3 * i], list[3 * i + 1], list[3 * i + 2]});
    }
    // The three guard values sit just behind the last permitted candidate and must survive even
    // when the band fills its list.
    for (int k = 3 * capacity; k < 3 * capacity + 3; ++k) {
        EXPECT_EQ(list[k], 0x7EADBEEF) << "written past the band's list";
    }
    return out;
}

TEST(KltSelectBlocks, BlockSearchRules)
{
    using C = std::vector<std::array<int, 3>>;
    // Blocks span columns 2 to 9, 10 to 17 and 18 to 25. With d = 3, (6, 4) is 2 from the stronger
    // (4, 4) and is dropped while (8, 8) is 4 away and stays; (8, 4) and (10, 4) are also 2 apart
    // but lie in different blocks, so both stay. In the last case the strongest point, 30, is lost
    // because blocks are served left to right and the list is full after two.
    struct Case {
        const char* name;
        ScorePlanes planes;
        int fnum, minEig, d, capacity;
        C expected;
    } cases[] = {
        {"upper row wins a tie", ScorePlanes(28, 12, {{4, 4, 200}, {6, 2, 200}}), 2, 0, 1, 8, C{{6, 2, 200}, {4, 4, 200}}},
        {"left column wins a tie", ScorePlanes(28, 12, {{8, 4, 200}, {4, 4, 200}}), 1, 0, 1, 8, C{{4, 4, 200}}},
        {"closer than d in one block: the stronger only",
         ScorePlanes(28, 12, {{4, 4, 600}, {6, 4, 400}, {8, 8, 100}}), 3, 0, 3, 8, C{{4, 4, 600}, {8, 8, 100}}},
        {"closer than d across blocks: both", ScorePlanes(28, 12, {{8, 4, 300}, {10, 4, 200}}), 1, 0, 3, 8,
         C{{8, 4, 300}, {10, 4, 200}}},
        {"odd positions are not examined", ScorePlanes(28, 12, {{5, 4, 900}, {4, 3, 900}, {6, 6, 50}}), 3, 0, 1, 8,
         C{{6, 6, 50}}},
        {"a score must exceed min_eigenvalue", ScorePlanes(28, 12, {{4, 4, 100}, {6, 6, 102}}), 3, 100, 1, 8,
         C{{6, 6, 102}}},
        {"a full list stops the band", ScorePlanes(28, 12, {{4, 4, 10}, {12, 4, 20}, {20, 4, 30}}), 3, 0, 1, 2,
         C{{4, 4, 10}, {12, 4, 20}}},
    };
    for (const Case& c : cases) {
        const Found f = SearchOneRow(c.planes, c.fnum, c.minEig, c.d, c.capacity);
        EXPECT_EQ(f.found, static_cast<int>(c.expected.size())) << c.name;
        EXPECT_EQ(f.candidates, c.expected) << c.name;
    }
}

// ---- gradient products ----

TEST(KltSelectGradients, VectorRowEqualsScalarRow)
{
    std::mt19937 rng(21);
    // Running through every width from 1 to 80 covers rows too short for a full vector as well as
    // many lengths of remainder.
    for (int width = 1; width <= 80; ++width) {
        for (int pattern = 0; pattern < 3; ++pattern) {
            std::vector<unsigned char> rows(3 * width);
            for (int i = 0; i < 3 * width; ++i) {
                // Pattern 1 puts 255 at even i and pattern 2 at odd i. The index runs on through
                // the three rows, so an odd width also shifts the pattern from one row to the
                // next.
                rows[i] = pattern == 0 ? static_cast<unsigned char>(rng())
                                       : static_cast<unsigned char>(((i + pattern) & 1) ? 255 : 0);
            }
            const unsigned char* a = rows.data();
            std::vector<int16_t> s(3 * width, 0x5555), v(3 * width, 0x2AAA);
            // The two buffers start with different fill values, so an element that neither version
            // writes still makes the comparison fail.
            GradientProductRowScalar(a, a + width, a + 2 * width, width, s.data(), s.data() + width,
                                     s.data() + 2 * width);
            GradientProductRow(a, a + width, a + 2 * width, width, v.data(), v.data() + width, v.data() + 2 * width);
            ASSERT_EQ(s, v) << "width " << width << " pattern " << pattern;
        }
    }
}

TEST(KltSelectGradients, ProductsFollowTheRoundedClampedSobel)
{
    // Rows of a horizontal ramp of slope 3 and a vertical step of 200.
    const int w = 20;
    std::vector<unsigned char> a(w), m(w), b(w);
    for (int x = 0; x < w; ++x) {
        a[x] = static_cast<unsigned char>(3 * x);
        m[x] = static_cast<unsigned char>(3 * x + 1);
        // The limit matters only at x = 19, where 3 * 19 + 201 = 258 becomes 255; the columns
        // around x = 5 keep the plain ramp.
        b[x] = static_cast<unsigned char>(std::min(255, 3 * x + 201));
    }
    std::vector<int16_t> gxx(w, 9), gxy(w, 9), gyy(w, 9);
    GradientProductRow(a.data(), m.data(), b.data(), w, gxx.data(), gxy.data(), gyy.data());
    // The outputs were filled with 9, so a 0 here proves that the end columns, which lack a
    // neighbour on one side, are written and not skipped.
    EXPECT_EQ(gxx[0], 0);
    EXPECT_EQ(gxx[w - 1], 0);
    // x = 5: vx = 3 * 8 = 24 -> gx = 6; vy = 4 * 201 = 804 -> 201, clamped to 127.
    EXPECT_EQ(gxx[5], 36);
    EXPECT_EQ(gxy[5], 6 * 127);
    // 127 * 127 = 16129 is the largest product the clamp allows, so even the sum of two, 32258,
    // fits in 16 bits.
    EXPECT_EQ(gyy[5], 127 * 127);
}

}  // namespace
