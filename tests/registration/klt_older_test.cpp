// The older single-threaded KLT: selection against the road's (order aside), its box means
// against the clipped means of the filters, tracking of known shifts as the road's tracker does,
// the reference pyramid built once, both trackers taking turns on one context, the pyramid and
// gradient routines against their formulas, the smoothing rules, and failures that leave nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "filter/box_filter.h"
#include "klt_test_util.h"
#include "registration/klt_older.h"
#include "registration/klt_pyramid.h"
#include "registration/klt_select.h"
#include "registration/klt_track.h"

namespace {

using klt_test::KltPoolTest;
using klt_test::NewContext;
using klt_test::NewList;
using klt_test::Slot;
using klt_test::Slots;

using KltOlder = KltPoolTest;

// A slot holds a feature when its val is zero or more; empty and lost slots carry a negative val
// and are not counted.
int Valid(const std::vector<Slot>& slots)
{
    return static_cast<int>(std::count_if(slots.begin(), slots.end(), [](const Slot& s) { return s.val >= 0; }));
}

// Takes its argument by value, so the caller's list keeps its order. With val, y and x all in the
// key, two lists holding the same features in different orders become equal element by element,
// empty slots included.
std::vector<Slot> Sorted(std::vector<Slot> s)
{
    std::sort(s.begin(), s.end(), [](const Slot& a, const Slot& b) {
        return std::tie(a.val, a.y, a.x) < std::tie(b.val, b.y, b.x);
    });
    return s;
}

// Runs the older selection on a fresh list sized for the full yield, blocks across times blocks
// down times features per block. Without `ret` a non-zero result fails the test here; with it the
// code is handed back unchecked, which the failure cases need. The slots are copied out before the
// list is freed.
std::vector<Slot> SelectOlder(KLTTrackingContext* ctx, const std::vector<unsigned char>& img, int stride, int w, int h,
                              int* ret = nullptr)
{
    KLTFeatureList* list = NewList(ctx->divnum_x * ctx->divnum_y * ctx->fnum_block);
    const int r = KLTSelectGoodFeatures(ctx, img.data(), stride, w, h, list);
    if (ret != nullptr) {
        *ret = r;
    } else {
        EXPECT_EQ(r, 0);
    }
    std::vector<Slot> slots = Slots(list);
    KLTFreeFeatureList(list);
    return slots;
}

// Counterpart of SelectOlder for the road's core routine, which works in a scratch buffer supplied
// by the caller. The slots come back in the same form, so both results can be compared directly.
std::vector<Slot> SelectRoad(KLTTrackingContext* ctx, const std::vector<unsigned char>& img, int stride, int w, int h)
{
    KLTFeatureList* list = NewList(ctx->divnum_x * ctx->divnum_y * ctx->fnum_block);
    // Room for four planes of w x h 16-bit values: at 200 x 160 that is 4 * 32000 * 2 = 256000
    // bytes.
    auto* tmp = static_cast<int16_t*>(MallocWithTag(4 * w * h * 2, "test"));
    EXPECT_EQ(KltSelectGoodFeaturesCore(ctx, img.data(), tmp, stride, w, h, list), 0);
    std::vector<Slot> slots = Slots(list);
    FreeWithTag(tmp, "test");
    KLTFreeFeatureList(list);
    return slots;
}

// ---- selection ----

TEST_F(KltOlder, SelectionEqualsTheRoadsInBlockOrder)
{
    // The stride is 8 bytes wider than the image, so code that steps rows by width instead of
    // stride reads the wrong pixels and the lists differ.
    const int w = 200, h = 160, stride = 208;
    const std::vector<unsigned char> img = klt_test::Texture(51).Render(w, h, stride);
    // One even and one odd window. The even 10 is handled as 11 (10 | 1), with a half width of 5;
    // the 7 stays 7, with a half width of 3.
    for (int window : {10, 7}) {
        KLTTrackingContext* older = NewContext(klt_test::DefaultTc(), 9, window, 1);
        KLTTrackingContext* road = NewContext(klt_test::DefaultTc(), 9, window, 1);
        for (KLTTrackingContext* c : {older, road}) {
            c->divnum_x = 8;
            c->divnum_y = 6;
            c->borderX = c->borderY = 14;
            c->pre_smooth_rad = 0;
            c->windowWidth = c->windowHeight = window;  // the older form does not write the fix back
        }
        const std::vector<Slot> a = SelectOlder(older, img, stride, w, h);
        const std::vector<Slot> b = SelectRoad(road, img, stride, w, h);
        // For window 10 this holds only if the correction to 11 stays local to the older
        // selection; the caller's context must still say 10.
        EXPECT_EQ(older->windowWidth, window);
        EXPECT_GT(Valid(a), 100);
        EXPECT_TRUE(Sorted(a) == Sorted(b)) << "window " << window;
        // Block order: block rows, then block columns, never go back.
        const int hw = (window | 1) / 2;
        // With these sizes the grid starts at (14, 14), since the border exceeds either half
        // width, and a block is 172 / 8 = 21 wide and 132 / 6 = 22 high.
        const int x0 = std::max(14, hw), y0 = std::max(14, hw), bw = (w - 28) / 8, bh = (h - 28) / 6;
        // Starts below block 0 so that the first feature passes whichever block it is in.
        int last = -1;
        for (const Slot& s : a) {
            if (s.val < 0) {
                continue;
            }
            // Maps a position to its block number, row by row with 8 to a row. A feature at (40,
            // 40) gives 26 / 22 = 1 row and 26 / 21 = 1 column, so block 9.
            const int block = (static_cast<int>(s.y) - y0) / bh * 8 + (static_cast<int>(s.x) - x0) / bw;
            // Equality is allowed because one block may deliver several features in a row.
            EXPECT_GE(block, last);
            last = block;
        }
        KLTFreeTrackingContext(older);
        KLTFreeTrackingContext(road);
    }
}

TEST_F(KltOlder, SelectionLogsFlatImagesAndSmoothing)
{
    const int w = 96, h = 80;
    KLTTrackingContext* ctx = NewContext(klt_test::DefaultTc(), 7, 7, 1);
    ctx->divnum_x = ctx->divnum_y = 4;
    ctx->borderX = ctx->borderY = 8;
    ClearLog();
    // Every pixel is 90, so there is no gradient anywhere and no corner to find. The call must
    // still succeed, and each slot must be reset to -1 in all three fields rather than left as it
    // was.
    const std::vector<Slot> flat = SelectOlder(ctx, std::vector<unsigned char>(w * h, 90), w, w, h);
    EXPECT_EQ(Valid(flat), 0);
    EXPECT_TRUE(std::all_of(flat.begin(), flat.end(), [](const Slot& s) { return s == Slot{-1.0f, -1.0f, -1}; }));
    EXPECT_TRUE(LogContains("48 best features slection"));
    EXPECT_TRUE(LogContains("FNUM_BLK: 3"));
    EXPECT_TRUE(LogContains("_KLTSelectGoodFeatures: ncols:96, nrows:80"));
    EXPECT_TRUE(LogContains("0 features detected"));

    // Pre-smoothing of radius r selects on the image's clipped box mean of radius r.
    ctx->pre_smooth_rad = 2;
    const std::vector<unsigned char> img = klt_test::Texture(53).Render(w, h, w);
    const std::vector<Slot> smoothed = SelectOlder(ctx, img, w, w, h);
    EXPECT_GT(Valid(smoothed), 20);
    std::vector<unsigned char> mean(img.size());
    ASSERT_EQ(BoxFilteringUint8(img.data(), mean.data(), w, h, 2), 0);
    // The image passed next is already averaged, so smoothing must be off or it would be averaged
    // twice.
    ctx->pre_smooth_rad = 0;
    EXPECT_TRUE(SelectOlder(ctx, mean, w, w, h) == smoothed);
    // Control for the comparison above: the raw image without smoothing must give another list,
    // otherwise the equality would hold even if the radius were ignored.
    EXPECT_FALSE(SelectOlder(ctx, img, w, w, h) == smoothed);
    // Radius 50 needs 2 * 50 + 1 = 101 pixels, more than either the 96 columns or the 80 rows, so
    // the box filter refuses and its -995 must reach the caller.
    ctx->pre_smooth_rad = 50;  // wider than the image
    int ret = 0;
    ClearLog();
    SelectOlder(ctx, img, w, w, h, &ret);
    EXPECT_EQ(ret, -995);
    EXPECT_TRUE(LogContains("Run BoxFilter failed."));
    EXPECT_TRUE(LogContains("ERROR: _KLTSelectGoodFeatures failed in KLTSelectGoodFeatures"));
    KLTFreeTrackingContext(ctx);
}

TEST_F(KltOlder, SelectionFailuresReturnEverything)
{
    const int w = 96, h = 80;
    const std::vector<unsigned char> img = klt_test::Texture(55).Render(w, h, w);
    // A 4 x 4 grid with three features a block gives the 48 slots of the list below. The smoothing
    // radius of 1 brings the box filter's own allocations into the run.
    KLTTrackingContext* ctx = NewContext(klt_test::DefaultTc(), 7, 7, 1);
    ctx->divnum_x = ctx->divnum_y = 4;
    ctx->borderX = ctx->borderY = 8;
    ctx->pre_smooth_rad = 1;
    KLTFeatureList* list = NewList(48);
    // Lets one more allocation succeed on each pass, so every allocation in the call gets its turn
    // to be the first that fails. The loop has no condition of its own: it ends at the first
    // success.
    for (int allowed = 0;; ++allowed) {
        testhost::MemoryFaults faults;
        faults.failMallocAfter = allowed;
        testhost::SetMemoryFaults(faults);
        const int ret = _KLTSelectGoodFeatures(ctx, img.data(), w, w, h, list);
        // Faults are lifted straight after the call, before the checks, so that nothing but the
        // selection runs under them.
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        EXPECT_EQ(testhost::Counters().liveBlocks, 2) << "context and list only, " << allowed;
        if (ret == 0) {
            EXPECT_GE(allowed, 11);  // five work blocks, two of each box filter, the block planes
            break;
        }
        EXPECT_EQ(ret, -1000) << allowed;
        // Stops the otherwise endless loop if the call keeps failing however many allocations it
        // is granted.
        ASSERT_LT(allowed, 40);
    }
    KLTFreeFeatureList(list);
    KLTFreeTrackingContext(ctx);
}

// ---- box means ----

TEST_F(KltOlder, BoxFilterEqualsTheClippedMeans)
{
    struct Case {
        int w, h, r;
    };
    // Includes the tightest sizes the filter accepts: 5 x 5 with radius 2 and 64 x 9 with radius 4
    // have a height of exactly 2 r + 1. Radius 0 is the other end, where each mean is the pixel
    // itself.
    for (const Case& c : {Case{7, 5, 2}, Case{33, 17, 3}, Case{5, 5, 2}, Case{64, 9, 4}, Case{10, 6, 0}, Case{41, 40, 11}}) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " r " << c.r);
        const std::vector<unsigned char> u8 = klt_test::Noise(c.w, c.h, c.w * c.h);
        std::vector<int16_t> s16(u8.size());
        for (size_t i = 0; i < u8.size(); ++i) {
            // Spreads the bytes over both signs, from (0 - 128) * 97 = -12416 up to at most 127 *
            // 97 + 6 = 12325. That fits 16 bits and makes the two filters agree on negative means
            // as well.
            s16[i] = static_cast<int16_t>((u8[i] - 128) * 97 + static_cast<int>(i % 7));
        }
        std::vector<unsigned char> a = u8, b(u8.size());
        // Source and destination are the same buffer here, while the reference filter writes to a
        // separate one; equal results show that the filter does not read back pixels it has
        // already replaced.
        ASSERT_EQ(BoxFilter(a.data(), a.data(), c.w, c.h, c.r), 0);
        ASSERT_EQ(BoxFilteringUint8(u8.data(), b.data(), c.w, c.h, c.r), 0);
        EXPECT_EQ(a, b);
        std::vector<int16_t> p(s16.size()), q(s16.size());
        std::vector<int32_t> colSums(4 * (c.w + 8));
        ASSERT_EQ(BoxFilter(s16.data(), p.data(), c.w, c.h, c.r), 0);
        ASSERT_EQ(BoxFilteringS16(s16.data(), q.data(), c.w, c.h, c.r, colSums.data()), 0);
        EXPECT_EQ(p, q);
    }
    // The 9s mark the output: after all the refused calls below, the last check expects them
    // unchanged.
    std::vector<unsigned char> img(30, 1), out(30, 9);
    EXPECT_EQ(BoxFilter(img.data(), out.data(), 6, 5, 3), -995) << "height below 2 r + 1";
    EXPECT_EQ(BoxFilter(img.data(), out.data(), 6, 5, -1), -995);
    EXPECT_EQ(BoxFilter(static_cast<const unsigned char*>(nullptr), out.data(), 6, 5, 1), -995);
    testhost::MemoryFaults faults;
    // The first allocation goes through and the second fails. The code is then -1000, distinct
    // from the -995 given for bad arguments.
    faults.failMallocAfter = 1;
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(BoxFilter(img.data(), out.data(), 6, 5, 1), -1000);
    testhost::SetMemoryFaults(testhost::MemoryFaults());
    EXPECT_EQ(out, std::vector<unsigned char>(30, 9));
}

// ---- tracking ----

struct Tracked {
    int ret = 0;
    std::vector<Slot> slots;
};

using TrackFn = int (*)(KLTTrackingContext*, const unsigned char*, const unsigned char*, int, int, int,
                        KLTFeatureList*);

// Runs either tracker, told apart only by case: KLTTrackFeatures is the older one,
// KltTrackFeatures the road's. Each run gets its own list filled from `start`, so one set of start
// points serves many runs. The return code is passed on unchecked because some callers expect a
// failure.
Tracked Track(TrackFn fn, KLTTrackingContext* ctx, const std::vector<unsigned char>& ref,
              const std::vector<unsigned char>& other, int stride, int w, int h, const std::vector<Slot>& start)
{
    KLTFeatureList* list = NewList(static_cast<int>(start.size()));
    klt_test::SetSlots(list, start);
    Tracked t;
    t.ret = fn(ctx, ref.data(), other.data(), stride, w, h, list);
    t.slots = Slots(list);
    KLTFreeFeatureList(list);
    return t;
}

// Share of the valid tracked features within 0.05 pixel of the known shift; `valid` out.
double CloseShare(const std::vector<Slot>& start, const Tracked& t, double dx, double dy, int* valid)
{
    int close = 0;
    *valid = 0;
    for (size_t i = 0; i < start.size(); ++i) {
        // A slot that was empty before tracking must come back exactly as it went in, position and
        // val alike.
        if (start[i].val < 0) {
            EXPECT_TRUE(t.slots[i] == start[i]) << "untouched";
            continue;
        }
        // A feature lost in tracking counts neither as close nor as valid. The share therefore
        // says nothing about how many were lost, and callers must bound `valid` separately.
        if (t.slots[i].val < 0) {
            continue;
        }
        ++*valid;
        // The worse of the two axes decides, so a feature that is right in x but off by 0.06 in y
        // is not close.
        const double err = std::max(std::abs(t.slots[i].x - (start[i].x + dx)), std::abs(t.slots[i].y - (start[i].y + dy)));
        close += err <= 0.05 ? 1 : 0;
    }
    // With nothing tracked the share is 0, which avoids a division by zero and fails any positive
    // threshold.
    return *valid == 0 ? 0.0 : static_cast<double>(close) / *valid;
}

// One known displacement and the number of pyramid levels to track it with. The name becomes part
// of the test's name, so it must be unique and made of letters and digits.
struct ShiftCase {
    const char* name;
    double dx, dy;
    int levels;
};

class KltOlderShift : public KltPoolTest, public ::testing::WithParamInterface<ShiftCase> {};

TEST_P(KltOlderShift, RecoversTheShiftAsTheRoadDoes)
{
    const ShiftCase& c = GetParam();
    const int w = 320, h = 240, stride = 336;
    const klt_test::Texture tex(17);
    // Both images are rendered from one texture, the second displaced by (dx, dy), so the true
    // position of each feature is its start plus that shift.
    const std::vector<unsigned char> ref = tex.Render(w, h, stride), other = tex.Render(w, h, stride, c.dx, c.dy);
    MfnrTcParams tuning = klt_test::DefaultTc();
    tuning.step_factor = 16.0f;
    KLTTrackingContext* ctx = NewContext(tuning, 11, 11, c.levels);
    KLTFitBorderToFrame(ctx, 2 * w, 2 * h);
    ctx->pre_smooth_rad = 0;
    // Chosen once, by the road's selection, and given to both trackers so that their counts can be
    // compared.
    const std::vector<Slot> start = SelectRoad(ctx, ref, stride, w, h);
    ASSERT_GT(Valid(start), 200);
    // The road's tracker gets its own context, because a context keeps the reference pyramid and
    // its valid flag, and a shared one would let the second tracker reuse the first one's work.
    KLTTrackingContext* roadCtx = NewContext(tuning, 11, 11, c.levels);
    KLTFitBorderToFrame(roadCtx, 2 * w, 2 * h);
    const Tracked older = Track(KLTTrackFeatures, ctx, ref, other, stride, w, h, start);
    const Tracked road = Track(KltTrackFeatures, roadCtx, ref, other, stride, w, h, start);
    ASSERT_EQ(older.ret, 0);
    ASSERT_EQ(road.ret, 0);
    int validOlder = 0, validRoad = 0;
    EXPECT_GE(CloseShare(start, older, c.dx, c.dy, &validOlder), 0.9);
    EXPECT_GE(CloseShare(start, road, c.dx, c.dy, &validRoad), 0.9);
    // Guards against a good share reached by dropping the hard features. With 250 start points
    // more than 175 must survive, and if the road keeps 200 the older one must keep more than 180.
    EXPECT_GT(validOlder, Valid(start) * 7 / 10);
    EXPECT_GT(validOlder, validRoad * 9 / 10);
    KLTFreeTrackingContext(ctx);
    KLTFreeTrackingContext(roadCtx);
}

// A shift of 20 pixels is far beyond the 5 pixels an 11-wide window reaches to each side, so it
// depends on the coarser levels; the shift below one pixel has to work on the full-size image
// alone.
INSTANTIATE_TEST_SUITE_P(Shifts, KltOlderShift,
                         ::testing::Values(ShiftCase{"Subpixel", 2.37, -1.61, 4}, ShiftCase{"Twenty", 20.0, -6.0, 4},
                                           ShiftCase{"OneLevel", 0.62, 0.41, 1}),
                         [](const ::testing::TestParamInfo<ShiftCase>& i) { return std::string(i.param.name); });

TEST_F(KltOlder, ReferencePyramidIsBuiltOnceUntilMarkedStale)
{
    const int w = 160, h = 128;
    const klt_test::Texture tex(61);
    const std::vector<unsigned char> ref = tex.Render(w, h, w), other = tex.Render(w, h, w, 1.3, -0.6);
    // Shares nothing with the reference, so tracking that really used it would give other
    // positions.
    const std::vector<unsigned char> noise = klt_test::Noise(w, h, 5);
    const std::vector<Slot> start = {{60.0f, 50.0f, 1}, {90.0f, 70.0f, 1}, {75.0f, 64.0f, 1}};
    KLTTrackingContext* ctx = NewContext(klt_test::DefaultTc(), 9, 9, 3);
    ctx->borderX = ctx->borderY = 16;
    ClearLog();
    const Tracked first = Track(KLTTrackFeatures, ctx, ref, other, w, w, h, start);
    ASSERT_EQ(first.ret, 0);
    EXPECT_EQ(ctx->refPyramidValid, 1);
    EXPECT_NEAR(first.slots[0].x, 61.3f, 0.1f);
    const Tracked again = Track(KLTTrackFeatures, ctx, noise, other, w, w, h, start);
    EXPECT_TRUE(again.slots == first.slots) << "the stored reference is used, not the new image";
    // Two calls, one line: the second call did not repeat the step that logs the levels.
    EXPECT_EQ(LogLines("tc->nPyramidLevels: 3, 2").size(), 1u);
    EXPECT_TRUE(LogContains("track time3 : "));
    // Clearing the flag is the caller's part when the reference image changes. Only then does the
    // next call read the noise image, and the positions change.
    ctx->refPyramidValid = 0;
    const Tracked rebuilt = Track(KLTTrackFeatures, ctx, noise, other, w, w, h, start);
    EXPECT_FALSE(rebuilt.slots == first.slots);
    KLTFreeTrackingContext(ctx);
}

TEST_F(KltOlder, EitherTrackerFollowsTheOtherOnOneContext)
{
    const klt_test::Texture tex(63);
    KLTTrackingContext* ctx = NewContext(klt_test::DefaultTc(), 7, 7, 3);
    ctx->borderX = ctx->borderY = 20;
    struct Step {
        TrackFn fn;
        int w, h;
    };
    // The order matters: the trackers alternate at one size, then the older one meets a larger
    // frame and the road follows, then the road meets the smaller frame again and the older one
    // follows. Each thus inherits pyramids left by the other and each has to cope with a change of
    // size.
    const Step steps[] = {{KltTrackFeatures, 128, 96},  {KLTTrackFeatures, 128, 96}, {KltTrackFeatures, 128, 96},
                          {KLTTrackFeatures, 150, 110}, {KltTrackFeatures, 150, 110}, {KltTrackFeatures, 128, 96},
                          {KLTTrackFeatures, 128, 96}};
    for (const Step& s : steps) {
        const std::vector<unsigned char> ref = tex.Render(s.w, s.h, s.w), other = tex.Render(s.w, s.h, s.w, 0.8, 0.5);
        ctx->refPyramidValid = 0;  // a new reference image each time
        const Tracked t = Track(s.fn, ctx, ref, other, s.w, s.w, s.h, {{60.0f, 45.0f, 1}, {70.0f, 50.0f, 1}});
        EXPECT_EQ(t.ret, 0);
        // The context must record the size of the latest call, whichever tracker ran.
        EXPECT_EQ(ctx->pyramidWidth, s.w);
        EXPECT_EQ(ctx->pyramidHeight, s.h);
        EXPECT_NEAR(t.slots[0].x, 60.8f, 0.1f);
        EXPECT_NEAR(t.slots[1].y, 50.5f, 0.1f);
    }
    KLTFreeTrackingContext(ctx);
}

TEST_F(KltOlder, TrackingFailuresReleaseWhatTheyMade)
{
    const int w = 120, h = 100, levels = 3;
    const klt_test::Texture tex(65);
    const std::vector<unsigned char> ref = tex.Render(w, h, w), other = tex.Render(w, h, w, 0.7, -1.2);
    const std::vector<Slot> start = {{40.0f, 40.0f, 9}, {70.0f, 55.0f, 9}, {60.0f, 48.0f, -1}};
    // A run without faults supplies the positions that every recovered run below has to reproduce.
    // The third start slot is empty and must stay so.
    KLTTrackingContext* clean = NewContext(klt_test::DefaultTc(), 7, 7, levels);
    const Tracked expected = Track(KLTTrackFeatures, clean, ref, other, w, w, h, start);
    ASSERT_EQ(expected.ret, 0);
    KLTFreeTrackingContext(clean);
    // Three pyramids, the image and its two gradients, each taking one block per level and one
    // more: 3 * (1 + 3) = 12.
    const int pyramidBlocks = 3 * (1 + levels);
    for (int allowed = 0;; ++allowed) {
        // A new context for each pass, so that no pyramid from an earlier pass hides an
        // allocation.
        KLTTrackingContext* ctx = NewContext(klt_test::DefaultTc(), 7, 7, levels);
        KLTFeatureList* list = NewList(3);
        klt_test::SetSlots(list, start);
        testhost::MemoryFaults faults;
        faults.failMallocAfter = allowed;
        testhost::SetMemoryFaults(faults);
        const int ret = KLTTrackFeatures(ctx, ref.data(), other.data(), w, w, h, list);
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        if (ret == 0) {
            EXPECT_GT(allowed, pyramidBlocks);
            EXPECT_TRUE(Slots(list) == expected.slots);
            KLTFreeFeatureList(list);
            KLTFreeTrackingContext(ctx);
            break;
        }
        EXPECT_EQ(ret, -1000) << allowed;
        // If the failure falls within the first 12 allocations, the context's pyramids are
        // incomplete and must be wholly undone. Later failures may leave finished ones in place,
        // so nothing is asserted about them.
        if (allowed < pyramidBlocks) {
            EXPECT_EQ(ctx->pyramidsAllocated, 0) << allowed;
            EXPECT_TRUE(ctx->pyramidImage == nullptr && ctx->pyramidGradX == nullptr && ctx->pyramidGradY == nullptr);
        }
        EXPECT_TRUE(Slots(list) == start) << "no feature touched, " << allowed;
        // The same context and list are used again without any reset, which works only if the
        // failed call left both in a usable state.
        EXPECT_EQ(KLTTrackFeatures(ctx, ref.data(), other.data(), w, w, h, list), 0) << "a later call starts again";
        EXPECT_TRUE(Slots(list) == expected.slots) << allowed;
        KLTFreeFeatureList(list);
        KLTFreeTrackingContext(ctx);
        EXPECT_EQ(testhost::Counters().liveBlocks, 0) << allowed;
        ASSERT_LT(allowed, 80);
    }

    // Windows that cannot be had: -1000 with the other pyramid released, the records kept.
    KLTTrackingContext* ctx = NewContext(klt_test::DefaultTc(), 7, 40001, 1);
    // Counted after the context is made, so its own blocks are in the base. The 3 * 2 added below
    // is three pyramids of one level, at two blocks each.
    const int before = testhost::Counters().liveBlocks;
    const Tracked t = Track(KLTTrackFeatures, ctx, ref, other, w, w, h, start);
    EXPECT_EQ(t.ret, -1000);
    EXPECT_TRUE(t.slots == start);
    EXPECT_EQ(testhost::Counters().liveBlocks, before + 3 * 2) << "only the context's reference pyramids stay";
    KLTFreeTrackingContext(ctx);

    ctx = NewContext(klt_test::DefaultTc(), 7, 7, 4);
    EXPECT_EQ(Track(KLTTrackFeatures, ctx, ref, other, w, 8, 8, start).ret, -995) << "level 2 of 2 x 2 cannot be meaned";
    // The same context works again after the refusal, now at another size. Halving 24 gives 12, 6
    // and 3, so each level that has to be averaged is at least 3 wide. Two start points lie
    // outside this small frame, and the call must still return 0.
    EXPECT_EQ(Track(KLTTrackFeatures, ctx, ref, other, w, 24, 24, start).ret, 0);
    KLTFreeTrackingContext(ctx);
}

// ---- pyramid and image routines ----

TEST_F(KltOlder, PyramidLevelsAreSampledBoxMeansWithASpareRow)
{
    for (int ss : {2, 3}) {
        const int w = 61, h = 47, levels = 3;
        // Rows are 3 bytes longer than the image, so the copy into level 0 has to drop the
        // padding.
        const std::vector<unsigned char> img = klt_test::Noise(w + 3, h, ss);
        unsigned char* pyr[2 * levels] = {};  // 16 bytes a level
        // Remembers where the allocation record stands, so that only the blocks made by
        // KltCreatePyramid are compared.
        const size_t from = testhost::Calls().size();
        ASSERT_EQ(KltCreatePyramid(w, h, ss, levels, pyr, static_cast<int>(sizeof(pyr))), 0);
        std::vector<int> sizes;
        for (size_t i = from; i < testhost::Calls().size(); ++i) {
            sizes.push_back(testhost::Calls()[i].size);
        }
        // Each level has one row more than its image. For ss 2 the sizes are 61 * 48 = 2928, 30 *
        // 24 = 720 and 15 * 12 = 180, with odd sizes rounded down at each step.
        EXPECT_EQ(sizes, (std::vector<int>{w * (h + 1), (w / ss) * (h / ss + 1), (w / ss / ss) * (h / ss / ss + 1)}));
        ASSERT_EQ(KltComputePyramid(img.data(), w + 3, w, h, ss, levels, pyr), 0);
        std::vector<unsigned char> prev(w * h);
        for (int y = 0; y < h; ++y) {
            std::copy_n(img.begin() + y * (w + 3), w, prev.begin() + y * w);
        }
        EXPECT_TRUE(std::equal(prev.begin(), prev.end(), pyr[0]));
        int lw = w, lh = h;
        // Builds each expected level from the previous expected one, not from the pyramid under
        // test, so an error in one level cannot carry over into the expectation for the next.
        for (int j = 1; j < levels; ++j) {
            std::vector<unsigned char> mean(prev.size());
            ASSERT_EQ(BoxFilteringUint8(prev.data(), mean.data(), lw, lh, 1), 0);
            const int nw = lw / ss, nh = lh / ss;
            std::vector<unsigned char> next(nw * nh);
            for (int y = 0; y < nh; ++y) {
                for (int x = 0; x < nw; ++x) {
                    // Samples the mean at offset ss / 2 in each ss x ss cell: columns 1, 3, 5 for
                    // ss 2, and the centres 1, 4, 7 for ss 3.
                    next[y * nw + x] = mean[(ss / 2 + ss * y) * lw + ss / 2 + ss * x];
                }
            }
            EXPECT_TRUE(std::equal(next.begin(), next.end(), pyr[j])) << "ss " << ss << " level " << j;
            for (int x = 0; x < nw; ++x) {
                EXPECT_EQ(pyr[j][nh * nw + x], 0) << "spare row";
            }
            prev = next;
            lw = nw;
            lh = nh;
        }
        for (unsigned char* level : pyr) {
            FreeWithTag(level, "test");  // the entries past the levels are null
        }
    }
    unsigned char* small[8] = {};
    EXPECT_EQ(KltCreatePyramid(64, 64, 2, 3, small, 40), -989) << "array below 16 bytes a level";
    EXPECT_EQ(KltCreatePyramid(64, 64, 0, 3, small, 48), -995);
    // The sides shrink 6, 3, 1, 0, so the fourth level has no pixels.
    EXPECT_EQ(KltCreatePyramid(6, 6, 2, 4, small, 64), -995) << "level 3 would be empty";
    int16_t* grads[6] = {};
    // Three levels mean three allocations, and each is made to fail once. The levels already made
    // must be freed and their entries set back to null, so the caller has nothing to release.
    for (int allowed = 0; allowed < 3; ++allowed) {
        testhost::MemoryFaults faults;
        faults.failMallocAfter = allowed;
        testhost::SetMemoryFaults(faults);
        EXPECT_EQ(KltCreatePyramid(64, 48, 2, 3, grads, 48), -1000);
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        EXPECT_TRUE(grads[0] == nullptr && grads[1] == nullptr && grads[2] == nullptr);
        EXPECT_EQ(testhost::Counters().liveBlocks, 0);
    }
}

TEST_F(KltOlder, GradientsFollowTheRoadsRule)
{
    const int w = 23, h = 17;
    const std::vector<unsigned char> img = klt_test::Noise(w, h, 3);
    // 77 marks the border pixels, which the routine must leave unwritten.
    std::vector<int16_t> gx(w * h, 77), gy(w * h, 77);
    ComputeGradientsS16(img.data(), w, h, gx.data(), gy.data());
    auto p = [&](int x, int y) { return static_cast<int>(img[y * w + x]); };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (x == 0 || y == 0 || x == w - 1 || y == h - 1) {
                ASSERT_EQ(gx[y * w + x], 77);
                ASSERT_EQ(gy[y * w + x], 77);
                continue;
            }
            // Weights 3, 10, 3 across the neighbouring columns, halved by a shift. The shift
            // rounds negative sums down, so -5 becomes -3 where a division would give -2. The
            // largest value, (2550 + 1530) / 2 = 2040, fits 16 bits easily.
            const int ex = ((p(x + 1, y) - p(x - 1, y)) * 10 + (p(x + 1, y - 1) + p(x + 1, y + 1) - p(x - 1, y - 1) -
                                                                 p(x - 1, y + 1)) * 3) >> 1;
            const int ey = ((p(x, y + 1) - p(x, y - 1)) * 10 + (p(x - 1, y + 1) + p(x + 1, y + 1) - p(x - 1, y - 1) -
                                                                 p(x + 1, y - 1)) * 3) >> 1;
            ASSERT_EQ(gx[y * w + x], ex);
            ASSERT_EQ(gy[y * w + x], ey);
        }
    }
    // Two rows leave no interior pixel, so nothing may be written; that also lets one buffer stand
    // in for both outputs.
    std::vector<int16_t> untouched(4 * 2, 5);
    ComputeGradientsS16(img.data(), 4, 2, untouched.data(), untouched.data());
    EXPECT_EQ(untouched, std::vector<int16_t>(8, 5));
}

TEST(KltOlderImage, SmoothingRulesAndFloatCopy)
{
    const int w = 11, h = 9;
    const std::vector<unsigned char> img = klt_test::Noise(w, h, 8);
    // The fill values 3 and -1 show which pixels were never written.
    std::vector<unsigned char> s8(w * h, 3);
    std::vector<float> f(w * h), sf(w * h, -1.0f);
    ConvertToFloatImage(img.data(), w, h, f.data());
    for (int i = 0; i < w * h; ++i) {
        ASSERT_EQ(f[i], static_cast<float>(img[i]));
    }
    KltSmooth5x5U8(img.data(), w, h, s8.data());
    KltSmooth5x5F32(f.data(), w, h, sf.data());
    // The weights sum to 16, so the 5 x 5 product kernel sums to 256 and the shift by 8 normalises
    // it.
    const int k[5] = {1, 4, 6, 4, 1};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (x < 2 || y < 2 || x > w - 3 || y > h - 3) {
                ASSERT_EQ(s8[y * w + x], 3) << "not written";
                ASSERT_EQ(sf[y * w + x], -1.0f);
                continue;
            }
            int sum = 0;
            float fsum = 0.0f;
            for (int j = 0; j < 5; ++j) {
                for (int i = 0; i < 5; ++i) {
                    sum += k[j] * k[i] * img[(y - 2 + j) * w + x - 2 + i];
                    fsum += static_cast<float>(k[j] * k[i]) * f[(y - 2 + j) * w + x - 2 + i];
                }
            }
            // Adding 127 rather than 128 rounds exact halves down: a sum of 128 gives 255 >> 8 =
            // 0, and 129 gives 1.
            ASSERT_EQ(s8[y * w + x], (sum + 127) >> 8);
            // The added constant is 127 / 256, the same rounding term, but the result is not
            // truncated. Every value here is a whole number of 256ths and small enough to be exact
            // in a float, so comparing for equality is sound.
            ASSERT_EQ(sf[y * w + x], fsum / 256.0f + 0.49609375f);
        }
    }
    // A 5 x 5 image has a single pixel with a full neighbourhood, index 2 * 5 + 2 = 12. At full
    // white the rounding must not carry the result to 256, which would wrap to 0 in a byte.
    const std::vector<unsigned char> ones(25, 255);
    std::vector<unsigned char> out(25, 0);
    KltSmooth5x5U8(ones.data(), 5, 5, out.data());
    EXPECT_EQ(out[12], 255) << "(65280 + 127) >> 8";
}

}  // namespace
