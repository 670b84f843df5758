// KLT tracking and pyramids: known shifts recovered, the failure codes at their boundaries, the
// vector window form against the general one, pyramid levels and gradients against their
// formulas, and memory failures that reset the context and leave nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/thread/dynamic_scheduling.h"
#include "filter/box_filter.h"
#include "klt_test_util.h"
#include "registration/klt_pyramid.h"
#include "registration/klt_select.h"
#include "registration/klt_track.h"

namespace {

using klt_test::KltPoolTest;
using klt_test::NewContext;
using klt_test::NewList;
using klt_test::Slot;
using klt_test::Slots;

// Checks KLT tracking from outside: a test renders images, makes a context, and runs features
// through Track, which copies them into a pool list, calls the tracker and copies the result out
// again. Start positions come from SelectOn or are written by hand. The context holds the
// reference pyramids between calls, so a test that changes the reference at the same size clears
// refPyramidValid first. The pyramid tests call the builders directly and compare with formulas
// recomputed in plain loops. The pool fixture expects no block left, so each list, context,
// scratch block and pyramid has to be released within its test.
struct Tracked {
    int ret = 0;
    std::vector<Slot> slots;
};

// Runs one tracking call on a copy of start and returns the code with the resulting slots. The
// slots are copied out before the list is freed, so the result owns no pool memory and the
// caller's start stays usable for comparison. An empty start makes a list of zero slots, which is
// how the refusal of such a list is tested.
Tracked Track(KLTTrackingContext* ctx, const std::vector<unsigned char>& ref, const std::vector<unsigned char>& other,
              int stride, int w, int h, const std::vector<Slot>& start)
{
    KLTFeatureList* list = NewList(static_cast<int>(start.size()));
    klt_test::SetSlots(list, start);
    Tracked t;
    t.ret = KltTrackFeatures(ctx, ref.data(), other.data(), stride, w, h, list);
    t.slots = Slots(list);
    KLTFreeFeatureList(list);
    return t;
}

// Selects features in img and returns every slot of the list, including those left unselected with
// a negative val. The list size comes from the context's current divisions, so a test that changes
// divnum_x or divnum_y must do it before calling. With the defaults that is 16 * 16 * 3 = 768
// slots.
std::vector<Slot> SelectOn(KLTTrackingContext* ctx, const std::vector<unsigned char>& img, int stride, int w, int h)
{
    const int n = ctx->divnum_x * ctx->divnum_y * ctx->fnum_block;
    KLTFeatureList* list = NewList(n);
    // Scratch of four int16_t values per pixel: 4 * w * h values of 2 bytes each, so 614400 bytes
    // for 320 x 240.
    auto* tmp = static_cast<int16_t*>(MallocWithTag(4 * w * h * 2, "test"));
    EXPECT_EQ(KltSelectGoodFeatures(ctx, img.data(), tmp, stride, w, h, list), 0);
    std::vector<Slot> slots = Slots(list);
    FreeWithTag(tmp, "test");
    KLTFreeFeatureList(list);
    return slots;
}

// Counts live features. A val of zero or more is a selected or tracked feature, and a negative one
// is either unselected or carries a failure code.
int Valid(const std::vector<Slot>& slots)
{
    return static_cast<int>(std::count_if(slots.begin(), slots.end(), [](const Slot& s) { return s.val >= 0; }));
}

// ---- known shifts ----

struct ShiftCase {
    // Also becomes the suffix of the generated test name, so it must be unique and hold only
    // letters, digits and underscores.
    const char* name;
    double dx, dy;
    int levels;
    float step;  // the window sums make a step of step_factor / 16 of the Newton step
};

class KltTrackShift : public KltPoolTest, public ::testing::WithParamInterface<ShiftCase> {};

// Tracks selected features between a texture and its moved copy. Because pixel (x, y) of the copy
// shows the texture at (x - dx, y - dy), a feature at p has to be found at p + (dx, dy).
TEST_P(KltTrackShift, RecoversTheShiftOfATexture)
{
    const ShiftCase& c = GetParam();
    // The stride is 16 bytes wider than the image, so code that steps rows by the width instead of
    // the stride reads skewed rows and misses the shift.
    const int w = 320, h = 240, stride = 336;
    const klt_test::Texture tex(17);
    const std::vector<unsigned char> ref = tex.Render(w, h, stride);
    const std::vector<unsigned char> other = tex.Render(w, h, stride, c.dx, c.dy);
    MfnrTcParams tuning = klt_test::DefaultTc();
    // A factor of 16 gives 16 / 16, a full Newton step per iteration; the default of 1 would move
    // only a sixteenth of the way each time.
    tuning.step_factor = c.step;
    KLTTrackingContext* ctx = NewContext(tuning, 11, 11, c.levels);
    // Fits the border as for a 640 x 480 frame, twice the image on each side. The fit may change
    // both border and level count, so it has to come before selection and tracking.
    KLTFitBorderToFrame(ctx, 2 * w, 2 * h);
    ctx->pre_smooth_rad = 0;
    const std::vector<Slot> start = SelectOn(ctx, ref, stride, w, h);
    // The shares checked at the end mean little on a small sample, so the test stops here if
    // selection found too few features.
    ASSERT_GT(Valid(start), 200);
    const Tracked t = Track(ctx, ref, other, stride, w, h, start);
    ASSERT_EQ(t.ret, 0);
    int valid = 0, close = 0;
    double worst = 0.0;
    for (size_t i = 0; i < start.size(); ++i) {
        if (start[i].val < 0) {
            EXPECT_TRUE(t.slots[i] == start[i]) << "unselected slots keep their record";
            continue;
        }
        // A lost feature is left out of the accuracy figures but still counts against the share
        // that must survive.
        if (t.slots[i].val < 0) {
            continue;
        }
        ++valid;
        const double ex = t.slots[i].x - (start[i].x + c.dx), ey = t.slots[i].y - (start[i].y + c.dy);
        // The error is the larger of the two axis errors, so both coordinates have to be within
        // the tolerance.
        const double err = std::max(std::abs(ex), std::abs(ey));
        worst = std::max(worst, err);
        close += err <= 0.05 ? 1 : 0;
    }
    // Integer arithmetic: with 250 selected features the bound is 175, so at least 176 must
    // survive. Of those, 176 * 9 / 10 = 158 must lie within 0.05 pixel.
    EXPECT_GT(valid, Valid(start) * 7 / 10);
    EXPECT_GE(close, valid * 9 / 10) << valid << " valid, worst error " << worst;
    KLTFreeTrackingContext(ctx);
}

// The twenty pixel shift is what needs the pyramid: three halvings reduce it to 2.5 pixels on the
// coarsest level, inside the 5 pixel reach of an 11 pixel window, while at full size it lies far
// outside. The single-level case therefore stays below one pixel.
INSTANTIATE_TEST_SUITE_P(Shifts, KltTrackShift,
                         ::testing::Values(ShiftCase{"Subpixel", 2.37, -1.61, 4, 16.0f},
                                           ShiftCase{"Twenty", 20.0, -6.0, 4, 16.0f},
                                           ShiftCase{"OneLevel", 0.62, 0.41, 1, 16.0f}),
                         [](const ::testing::TestParamInfo<ShiftCase>& i) { return std::string(i.param.name); });

using KltTrack = KltPoolTest;

// With nothing to correct, a position has to come back bit for bit, since Slot compares with
// memcmp, and val changes from the selection's value to the residue, which is 0.
TEST_F(KltTrack, IdenticalImagesKeepEveryFeatureWithResidueZero)
{
    const int w = 200, h = 160;
    const std::vector<unsigned char> img = klt_test::Texture(23).Render(w, h, w);
    KLTTrackingContext* ctx = NewContext(klt_test::DefaultTc(), 9, 9, 1);
    // Set after creation and before SelectOn, which sizes its list from these fields: 8 * 8 * 3 =
    // 192 slots.
    ctx->divnum_x = ctx->divnum_y = 8;
    const std::vector<Slot> start = SelectOn(ctx, img, w, w, h);
    ASSERT_GT(Valid(start), 100);
    const Tracked t = Track(ctx, img, img, w, w, h, start);
    ASSERT_EQ(t.ret, 0);
    for (size_t i = 0; i < start.size(); ++i) {
        if (start[i].val >= 0) {
            EXPECT_TRUE((t.slots[i] == Slot{start[i].x, start[i].y, 0})) << i;
        }
    }
    KLTFreeTrackingContext(ctx);
}

// Codes of single features with one level, a 5 x 5 window and identical images.
TEST_F(KltTrack, FailureCodesAtTheirBoundaries)
{
    const int w = 160, h = 120;
    std::vector<unsigned char> img = klt_test::Texture(29).Render(w, h, w);
    // The patch covers x 60 to 99 and y 40 to 79, so the 5 x 5 window at (80, 60) and the
    // neighbours its gradients use all have one value. The determinant is then zero and the
    // feature ends with -2.
    for (int y = 40; y < 80; ++y) {
        std::fill_n(img.begin() + y * w + 60, 40, 100);  // a flat patch around (80, 60)
    }
    // The window reaches 2 pixels from its centre. On the right 157 + 2 = 159 is already refused
    // in a 160 pixel row while 156.99 passes; at the top 2 - 2 = 0 passes and 1.99 does not. The
    // second row shows that the border zone's -4 wins over the -2 of a uniform window. Huge and
    // NaN positions must end in the same -4. Each failure also sets the position to (-1, -1).
    struct Case {
        const char* name;
        float x, y;
        int border;
        Slot expected;
    } cases[] = {
        {"uniform window", 80.0f, 60.0f, 10, {-1.0f, -1.0f, -2}},
        {"uniform window outside the zone", 80.0f, 60.0f, 85, {-1.0f, -1.0f, -4}},
        {"window leaves the right edge", 157.0f, 30.0f, 0, {-1.0f, -1.0f, -4}},
        {"last position inside on the right", 156.99f, 30.0f, 0, {156.99f, 30.0f, 0}},
        {"window leaves the top edge", 30.0f, 1.99f, 0, {-1.0f, -1.0f, -4}},
        {"first position inside at the top", 30.0f, 2.0f, 0, {30.0f, 2.0f, 0}},
        {"tracked inside the image but in the border zone", 30.0f, 30.0f, 31, {-1.0f, -1.0f, -4}},
        {"far outside", 1e30f, -1e30f, 0, {-1.0f, -1.0f, -4}},
        {"not a number", std::nanf(""), 30.0f, 0, {-1.0f, -1.0f, -4}},
    };
    for (const Case& c : cases) {
        KLTTrackingContext* ctx = NewContext(klt_test::DefaultTc(), 5, 5, 1);
        ctx->borderX = ctx->borderY = c.border;
        ctx->step_factor = 0.0f;  // the position stays where it starts
        // The starting val of 7 is non-negative, so the slot is tracked, and it equals no expected
        // result, so a slot the tracker left alone would be noticed.
        const Tracked t = Track(ctx, img, img, w, w, h, {{c.x, c.y, 7}});
        EXPECT_EQ(t.ret, 0) << c.name;
        EXPECT_TRUE(t.slots[0] == c.expected) << c.name << ": " << t.slots[0].x << "," << t.slots[0].y << " "
                                              << t.slots[0].val;
        KLTFreeTrackingContext(ctx);
    }
}

// The limit is max_residue times the number of window pixels, here 1 * 25, compared with the sum
// of absolute differences. A sum of 25 passes and is stored in val; 26 gives -5.
TEST_F(KltTrack, ResidueOfExactlyTheLimitPassesOneGreyLevelMoreFails)
{
    const int w = 96, h = 96;
    const std::vector<unsigned char> ref = klt_test::Texture(31).Render(w, h, w);
    std::vector<unsigned char> other = ref;
    for (int y = 38; y <= 42; ++y) {
        for (int x = 38; x <= 42; ++x) {
            // Keeps the changes of +1, -1 and later -2 from wrapping in an unsigned char, which
            // would turn a difference of 1 into 255.
            ASSERT_TRUE(ref[y * w + x] >= 2 && ref[y * w + x] <= 253);
        }
    }
    for (int y = 38; y <= 42; ++y) {
        for (int x = 38; x <= 42; ++x) {
            // Alternating signs give 12 pixels of +1 and 13 of -1. A signed sum would be -1, so
            // the expected 25 shows that absolute values are added.
            other[y * w + x] = static_cast<unsigned char>(other[y * w + x] + ((x + y) % 2 ? 1 : -1));
        }
    }
    KLTTrackingContext* ctx = NewContext(klt_test::DefaultTc(), 5, 5, 1);
    ctx->borderX = ctx->borderY = 4;
    ctx->step_factor = 0.0f;
    ctx->max_residue = 1.0f;  // x 25 window pixels
    Tracked t = Track(ctx, ref, other, w, w, h, {{40.0f, 40.0f, 0}});
    EXPECT_TRUE((t.slots[0] == Slot{40.0f, 40.0f, 25}));
    // The centre has an even x + y, so it was lowered by 1 before. Lowering it once more raises
    // the sum from 25 to 26.
    other[40 * w + 40] = static_cast<unsigned char>(other[40 * w + 40] - 1);  // -1 became -2
    t = Track(ctx, ref, other, w, w, h, {{40.0f, 40.0f, 0}});
    EXPECT_TRUE((t.slots[0] == Slot{-1.0f, -1.0f, -5}));
    KLTFreeTrackingContext(ctx);
}

// Any negative val makes the tracker pass over the slot, whatever the code, so position and val
// stay as they were and the call still returns 0.
TEST_F(KltTrack, NegativeValuesAreSkippedAndAnEmptyListIsRefused)
{
    const int w = 128, h = 96;
    const klt_test::Texture tex(37);
    const std::vector<unsigned char> ref = tex.Render(w, h, w), other = tex.Render(w, h, w, 1.5, 0.5);
    KLTTrackingContext* ctx = NewContext(klt_test::DefaultTc(), 7, 7, 3);
    const std::vector<Slot> start = {{60.0f, 50.0f, -1}, {61.0f, 40.0f, -2}, {30.5f, 33.0f, -4}, {70.0f, 44.0f, -5}};
    Tracked t = Track(ctx, ref, other, w, w, h, start);
    EXPECT_EQ(t.ret, 0);
    EXPECT_TRUE(t.slots == start);

    // Marks the end of the call log so far, so that only releases made by the next call are
    // counted.
    const size_t from = testhost::Calls().size();
    // The refusal with -995 comes after the pyramid of the other image is built, so that pyramid
    // has to be released on this path too. Its three levels and the array pointing to them make
    // four frees; the reference pyramids stay with the context and do not count.
    t = Track(ctx, ref, other, w, w, h, {});
    EXPECT_EQ(t.ret, -995);
    int pyramidFrees = 0;
    const std::vector<testhost::MemoryCall> calls = testhost::Calls();
    for (size_t i = from; i < calls.size(); ++i) {
        pyramidFrees += calls[i].kind == testhost::CallKind::kFree && calls[i].tag == "KLTFreePyramid";
    }
    EXPECT_EQ(pyramidFrees, 3 + 1) << "the other pyramid was built and released";
    KLTFreeTrackingContext(ctx);
}

// Every refused block fails the call; a failure in the reference pyramids releases them and a
// later call starts again and gives the clean result.
TEST_F(KltTrack, RefusedMemoryFailsAndResetsThePyramidState)
{
    const int w = 120, h = 100, levels = 3;
    const klt_test::Texture tex(41);
    const std::vector<unsigned char> ref = tex.Render(w, h, w), other = tex.Render(w, h, w, 0.7, -1.2);
    const std::vector<Slot> start = {{40.0f, 40.0f, 9}, {70.0f, 55.0f, 9}, {60.0f, 48.0f, 9}};
    // A run without faults on a context of its own supplies the result that each recovery below
    // has to match.
    KLTTrackingContext* clean = NewContext(klt_test::DefaultTc(), 7, 7, levels);
    const Tracked expected = Track(clean, ref, other, w, w, h, start);
    ASSERT_EQ(expected.ret, 0);
    KLTFreeTrackingContext(clean);

    // Image, x gradient and y gradient of the reference each take one array and three levels, 12
    // blocks in all.
    const int pyramidBlocks = 3 * (1 + levels);  // three level arrays and their levels
    // Each round lets one more allocation succeed than the last, so every allocation of the call
    // is refused once in turn. The loop ends with the first round in which the call needs no more
    // than it is allowed.
    for (int allowed = 0;; ++allowed) {
        KLTTrackingContext* ctx = NewContext(klt_test::DefaultTc(), 7, 7, levels);
        KLTFeatureList* list = NewList(3);
        klt_test::SetSlots(list, start);
        // The log is emptied each round; otherwise a message from an earlier round would satisfy
        // the check below.
        ClearLog();
        testhost::MemoryFaults faults;
        // Faults are set only after the context and list exist and lifted right after the call, so
        // the count covers the tracker's own allocations alone.
        faults.failMallocAfter = allowed;
        testhost::SetMemoryFaults(faults);
        const int ret = KltTrackFeatures(ctx, ref.data(), other.data(), w, w, h, list);
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        if (ret == 0) {
            // The pyramid of the other image needs blocks as well, so success cannot come with
            // just the reference's 12.
            EXPECT_GT(allowed, pyramidBlocks);
            EXPECT_TRUE(Slots(list) == expected.slots);
            KLTFreeFeatureList(list);
            KLTFreeTrackingContext(ctx);
            break;
        }
        EXPECT_EQ(ret, -1000) << allowed;
        // The three reference pyramids must be present together or absent together. A partial set
        // would let a later call use a missing one.
        const bool none = ctx->pyramidImage == nullptr && ctx->pyramidGradX == nullptr && ctx->pyramidGradY == nullptr;
        const bool all = ctx->pyramidImage != nullptr && ctx->pyramidGradX != nullptr && ctx->pyramidGradY != nullptr;
        if (allowed < pyramidBlocks) {
            EXPECT_TRUE(ctx->pyramidsAllocated == 0 && none) << allowed;
            EXPECT_TRUE(LogContains("MALLOC failed!"));
        } else {
            // Once the reference pyramids are complete, a later refusal may keep them or release
            // them; both are accepted as long as pyramidsAllocated agrees with the pointers.
            EXPECT_TRUE((ctx->pyramidsAllocated == 0 && none) || (ctx->pyramidsAllocated == 1 && all)) << allowed;
        }
        EXPECT_TRUE(Slots(list) == start) << "no feature touched";
        // Same context and list, now without faults: no state of the failed call may change the
        // outcome.
        EXPECT_EQ(KltTrackFeatures(ctx, ref.data(), other.data(), w, w, h, list), 0);
        EXPECT_TRUE(Slots(list) == expected.slots);
        KLTFreeFeatureList(list);
        KLTFreeTrackingContext(ctx);
        EXPECT_EQ(testhost::Counters().liveBlocks, 0) << allowed;
        // Ends the loop if the call never succeeds, however many blocks it is allowed.
        ASSERT_LT(allowed, 60);
    }
}

// Uses one context for a small, a larger and again the small size without clearing any flag, so
// the change of size alone has to make the tracker rebuild its pyramids. The feature must move
// from 50 to 51 each time.
TEST_F(KltTrack, ContextFollowsTheImageSizeAndLevelCount)
{
    const klt_test::Texture tex(43);
    KLTTrackingContext* ctx = NewContext(klt_test::DefaultTc(), 7, 7, 2);
    ctx->borderX = ctx->borderY = 12;
    for (const auto& size : {std::pair<int, int>{100, 80}, {180, 150}, {100, 80}}) {
        const int w = size.first, h = size.second;
        const std::vector<unsigned char> ref = tex.Render(w, h, w), other = tex.Render(w, h, w, 1.0, 1.0);
        const Tracked t = Track(ctx, ref, other, w, w, h, {{50.0f, 40.0f, 1}});
        EXPECT_EQ(t.ret, 0);
        EXPECT_EQ(ctx->pyramidWidth, w);
        EXPECT_NEAR(t.slots[0].x, 51.0f, 0.1f);
    }
    KLTFreeTrackingContext(ctx);

    ctx = NewContext(klt_test::DefaultTc(), 7, 7, 1);
    // Written straight into the context, past the checks of its creation, so the tracker itself
    // has to raise the count to one and store it.
    ctx->nPyramidLevels = 0;
    const std::vector<unsigned char> img = tex.Render(64, 64, 64);
    EXPECT_EQ(Track(ctx, img, img, 64, 64, 64, {{32.0f, 32.0f, 1}}).ret, 0);
    EXPECT_EQ(ctx->nPyramidLevels, 1) << "no level count below one";
    KLTFreeTrackingContext(ctx);

}

// An image tracked with its pyramid kept and then taken as the reference (the first E-short
// frame): the reference rebuild takes the kept levels and only adds gradients, and tracks
// exactly as a context that builds everything from the image. The reference image handed in is
// then not read; a kept pyramid of another size, or a second rebuild, is built from the image.
TEST_F(KltTrack, KeptPyramidStandsForTheNextReferenceImage)
{
    const int w = 200, h = 150, levels = 3;
    const klt_test::Texture tex(47);
    const std::vector<unsigned char> ref = tex.Render(w, h, w), first = tex.Render(w, h, w, 1.3, -0.6),
                                     second = tex.Render(w, h, w, 2.9, 0.8), blank(static_cast<size_t>(w) * h, 0);
    const std::vector<Slot> start = {{60.0f, 50.0f, 9}, {120.0f, 80.0f, 9}, {90.0f, 100.0f, 9}, {140.0f, 60.0f, 9}};

    KLTTrackingContext* fresh = NewContext(klt_test::DefaultTc(), 7, 7, levels);
    const Tracked freshFirst = Track(fresh, ref, first, w, w, h, start);
    // Declares the stored reference out of date, so the next call builds it from the image named
    // first. Without this the tracker would go on with the pyramids of ref.
    fresh->refPyramidValid = 0;
    const Tracked expected = Track(fresh, first, second, w, w, h, start);
    ASSERT_EQ(expected.ret, 0);
    ASSERT_GE(Valid(expected.slots), 3);

    KLTTrackingContext* ctx = NewContext(klt_test::DefaultTc(), 7, 7, levels);
    ctx->keepTrackedPyramid = 1;
    const Tracked kept = Track(ctx, ref, first, w, w, h, start);
    EXPECT_TRUE(kept.slots == freshFirst.slots) << "keeping changes nothing of the tracking";
    EXPECT_EQ(ctx->keepTrackedPyramid, 0) << "one call only";
    ASSERT_NE(ctx->keptPyramid, nullptr);
    // Both fields are needed: the cleared refPyramidValid asks for a rebuild, and useKeptPyramid
    // tells it to take the kept levels.
    ctx->refPyramidValid = 0;
    ctx->useKeptPyramid = 1;
    // The reference passed in is all zeros. If it were read, every window would be flat and the
    // features would fail, so equal slots show that the kept levels were used.
    const Tracked reused = Track(ctx, blank, second, w, w, h, start);
    EXPECT_EQ(reused.ret, 0);
    EXPECT_TRUE(reused.slots == expected.slots);
    // The kept levels are used up by the rebuild, and the request is cleared with them, so a later
    // rebuild cannot pick up an old image by accident.
    EXPECT_EQ(ctx->keptPyramid, nullptr);
    EXPECT_EQ(ctx->useKeptPyramid, 0);
    for (int i = 0; i < levels; ++i) {
        int lw = 0, lh = 0;
        KLTPyramidLevelSize(w, h, 2, i, &lw, &lh);
        // Both contexts now have first as their reference, one from the image and one from kept
        // levels. The comparison takes lh + 1 rows and so includes the spare row of each level.
        EXPECT_EQ(std::memcmp(ctx->pyramidImage[i], fresh->pyramidImage[i], static_cast<size_t>(lw) * (lh + 1)), 0)
            << i;
        EXPECT_EQ(std::memcmp(ctx->pyramidGradX[i], fresh->pyramidGradX[i], sizeof(int16_t) * lw * (lh + 1)), 0) << i;
    }
    // Nothing kept any more: the next rebuild reads the image.
    ctx->refPyramidValid = 0;
    // The request is made with nothing kept, so the rebuild has to fall back on the image, and a
    // real reference is passed this time.
    ctx->useKeptPyramid = 1;
    EXPECT_TRUE(Track(ctx, first, second, w, w, h, start).slots == expected.slots);

    // Kept for another image size: built from the image.
    const std::vector<unsigned char> small = tex.Render(w / 2, h / 2, w / 2);
    // Leaves a kept pyramid of 100 x 75 in the context. The next call is at 200 x 150, so it has
    // to reject and drop that pyramid instead of reading levels of the wrong size.
    ctx->keepTrackedPyramid = 1;
    EXPECT_EQ(Track(ctx, small, small, w / 2, w / 2, h / 2, {{50.0f, 40.0f, 1}}).ret, 0);
    ASSERT_NE(ctx->keptPyramid, nullptr);
    ctx->refPyramidValid = 0;
    ctx->useKeptPyramid = 1;
    EXPECT_TRUE(Track(ctx, first, second, w, w, h, start).slots == expected.slots);
    EXPECT_EQ(ctx->keptPyramid, nullptr);

    // A context released with a pyramid kept leaves no block.
    ctx->keepTrackedPyramid = 1;
    EXPECT_EQ(Track(ctx, ref, first, w, w, h, start).ret, 0);
    ASSERT_NE(ctx->keptPyramid, nullptr);
    KLTFreeTrackingContext(ctx);
    KLTFreeTrackingContext(fresh);
    // Checked after both contexts are gone; it also covers the kept pyramid of the wrong size,
    // which had to be freed and not just forgotten.
    EXPECT_EQ(testhost::Counters().liveBlocks, 0);
}

// More levels than the image has room for: the decimating mean needs a level of at least 2 x 4
// to make the next one, so the image is tracked with the levels it has (the count is written
// back) instead of failing in the pyramid.
TEST_F(KltTrack, NarrowImagesAreTrackedWithTheLevelsTheyHave)
{
    // usable is the number of levels that really fit, each made by halving the one before with the
    // remainder dropped.
    struct Case {
        int w, h, levels, usable;
        float x, y;
    };
    const Case cases[] = {
        {40, 40, 7, 5, 20.0f, 20.0f},     // 40, 20, 10, 5, 2
        {4000, 8, 6, 3, 2000.0f, 4.0f},   // 4000 x 8, 2000 x 4, 1000 x 2
        {64, 4, 3, 2, 32.0f, 2.0f},       // 64 x 4, 32 x 2
        {64, 3, 3, 1, 32.0f, 1.0f},       // below the mean's minimum at once
        {96, 96, 3, 3, 48.0f, 48.0f},     // room for every level
    };
    const klt_test::Texture tex(43);
    for (const Case& c : cases) {
        EXPECT_EQ(KLTUsablePyramidLevels(c.w, c.h, 2, c.levels), c.usable) << c.w << " x " << c.h;
        KLTTrackingContext* ctx = NewContext(klt_test::DefaultTc(), 7, 7, c.levels);
        const std::vector<unsigned char> img = tex.Render(c.w, c.h, c.w);
        const Tracked t = Track(ctx, img, img, c.w, c.w, c.h, {{c.x, c.y, 1}});
        // Only the return code and level count matter here: a 7 x 7 window cannot fit into an
        // image of 3 or 4 rows, so the feature itself may be lost.
        EXPECT_EQ(t.ret, 0) << c.w << " x " << c.h;
        EXPECT_EQ(ctx->nPyramidLevels, c.usable) << c.w << " x " << c.h;
        KLTFreeTrackingContext(ctx);
    }
    // An empty image has no usable level at all; the minimum of one is applied by the tracker, not
    // by this function.
    EXPECT_EQ(KLTUsablePyramidLevels(0, 8, 2, 3), 0);
    EXPECT_EQ(KLTUsablePyramidLevels(30, 30, 3, 5), 4) << "30, 10, 3, 1: the box mean needs 3 x 3";
}

// Each of the two calls has to write exactly one entering and one leaving line while the switch is
// on, all under the same tag.
TEST_F(KltTrack, DebugLinesFrameTheCallsWhenEnabled)
{
    const int w = 96, h = 80;
    const std::vector<unsigned char> img = klt_test::Texture(53).Render(w, h, w);
    KLTTrackingContext* ctx = NewContext(klt_test::DefaultTc(), 7, 7, 2);
    ctx->divnum_x = ctx->divnum_y = 2;
    // The switch outlives this test, so its value is put back afterwards. Nothing between the two
    // writes can end the test early, as an ASSERT in this body would.
    const uint8_t saved = GetLogSwitches()->debugLog;
    GetLogSwitches()->debugLog = 1;
    const std::vector<Slot> start = SelectOn(ctx, img, w, w, h);
    EXPECT_EQ(Track(ctx, img, img, w, w, h, start).ret, 0);
    GetLogSwitches()->debugLog = saved;
    for (const char* name : {"[KltSelectGoodFeatures.", "[KltTrackFeatures."}) {
        int entering = 0, leaving = 0;
        for (const CapturedLogLine& line : LogLines(name)) {
            EXPECT_EQ(line.tag, "orvane001_ALGO");
            entering += line.text.find("] Entering.") != std::string::npos;
            leaving += line.text.find("] Leaving .") != std::string::npos;
        }
        EXPECT_EQ(entering, 1) << name;
        EXPECT_EQ(leaving, 1) << name;
    }
    EXPECT_TRUE(LogContains("tc->nPyramidLevels: 2, 2"));
    KLTFreeTrackingContext(ctx);
}

// ---- the vector window form ----

struct Pyramids {
    // Kept with the pointers because KLTFreePyramid has to be told how many levels to release.
    int levels;
    unsigned char** ref;
    int16_t** gx;
    int16_t** gy;
    unsigned char** other;
};

// Builds the four pyramids a TrackTask needs, without going through a context. Only the reference
// gets gradients. The caller owns the result and releases it with FreePyramids.
Pyramids BuildPyramids(const std::vector<unsigned char>& ref, const std::vector<unsigned char>& other, int w, int h,
                       int levels)
{
    Pyramids p{levels, KLTCreatePyramidU8(w, h, 2, levels), KLTCreatePyramidI16(w, h, 2, levels),
               KLTCreatePyramidI16(w, h, 2, levels), KLTCreatePyramidU8(w, h, 2, levels)};
    EXPECT_EQ(KLTComputePyramid(ref.data(), w, w, h, 2, levels, p.ref), 0);
    EXPECT_EQ(KLTComputePyramid(other.data(), w, w, h, 2, levels, p.other), 0);
    for (int i = 0; i < levels; ++i) {
        // The shift gives the level size only because the subsampling is fixed at 2: 192 x 160, 96
        // x 80, 48 x 40.
        ComputeGradientsParallel(p.ref[i], w >> i, h >> i, p.gx[i], p.gy[i]);
    }
    return p;
}

void FreePyramids(Pyramids* p)
{
    KLTFreePyramid(reinterpret_cast<void**>(p->ref), p->levels);
    KLTFreePyramid(reinterpret_cast<void**>(p->gx), p->levels);
    KLTFreePyramid(reinterpret_cast<void**>(p->gy), p->levels);
    KLTFreePyramid(reinterpret_cast<void**>(p->other), p->levels);
}

// Runs both forms of the window code on the same features and pyramids and asks for equal bits,
// not for closeness. The vector form therefore has to round just as the general one does.
TEST_F(KltTrack, VectorWindowFormEqualsTheGeneralForm)
{
    const int w = 192, h = 160, levels = 3;
    const klt_test::Texture tex(47);
    struct Pair {
        const char* name;
        std::vector<unsigned char> ref, other;
    } pairs[] = {
        {"shifted texture", tex.Render(w, h, w), tex.Render(w, h, w, 3.3, -2.2)},
        {"noise", klt_test::Noise(w, h, 1), klt_test::Noise(w, h, 2)},
    };
    for (const Pair& pair : pairs) {
        Pyramids p = BuildPyramids(pair.ref, pair.other, w, h, levels);
        KLTTrackingContext* ctx = NewContext(klt_test::DefaultTc(), 11, 11, levels);
        ctx->borderX = ctx->borderY = 10;
        ctx->min_determinant = -1.0f;  // noise windows too
        // Grey levels differ by at most 255, so the mean difference of a window can never exceed
        // this limit and no feature is lost to its residue.
        ctx->max_residue = 255.0f;
        std::vector<klt_test::Slot> start;
        // The steps are fractional so that the positions fall at many different subpixel offsets.
        // The margin of 20 keeps the starts well clear of the border of 10.
        for (float y = 20.0f; y < h - 20; y += 9.37f) {
            for (float x = 20.0f; x < w - 20; x += 7.61f) {
                start.push_back({x, y, 0});
            }
        }
        const int n = static_cast<int>(start.size());
        KLTFeatureList* a = NewList(n);
        KLTFeatureList* b = NewList(n);
        klt_test::SetSlots(a, start);
        klt_test::SetSlots(b, start);
        // Room for four windows of 11 x 11 values, 484 in all.
        std::vector<int16_t> scratch(4 * 11 * 11);
        TrackTask task{ctx, p.ref, p.gx, p.gy, p.other, scratch.data(), w, h, a, 0, nullptr};
        for (int i = 0; i < n; ++i) {
            // Tracking writes its result into the list, so each form needs its own copy of the
            // start; otherwise the second would begin where the first ended.
            task.features = a;
            KltTrackFeature(&task, i, true);
            task.features = b;
            KltTrackFeature(&task, i, false);
        }
        const std::vector<Slot> va = Slots(a), vb = Slots(b);
        EXPECT_TRUE(va == vb) << pair.name;
        // Two forms that reject everything would also agree, so more than a third of the features
        // have to survive.
        EXPECT_GT(Valid(va), n / 3) << pair.name;
        KLTFreeFeatureList(a);
        KLTFreeFeatureList(b);
        KLTFreeTrackingContext(ctx);
        // These pyramids were never handed to the context, so releasing the context does not free
        // them.
        FreePyramids(&p);
    }
}

// ---- pyramids ----

TEST_F(KltTrack, PyramidLevelsHaveTheirSizesAndASpareRow)
{
    const size_t from = testhost::Calls().size();
    unsigned char** p = KLTCreatePyramidU8(101, 77, 2, 4);
    ASSERT_NE(p, nullptr);
    std::vector<int> sizes;
    const std::vector<testhost::MemoryCall> calls = testhost::Calls();
    for (size_t i = from; i < calls.size(); ++i) {
        sizes.push_back(calls[i].size);
    }
    // The first block is the array of level pointers. The levels are 101 x 77, 50 x 38, 25 x 19
    // and 12 x 9, and each block has one row more than its level.
    EXPECT_EQ(sizes, (std::vector<int>{64, 101 * 78, 50 * 39, 25 * 20, 12 * 10}));
    // Row 9 is the spare row of the last level, whose own rows are 0 to 8; it is readable and
    // zero.
    EXPECT_EQ(p[3][12 * 9 + 5], 0);
    KLTFreePyramid(reinterpret_cast<void**>(p), 4);

    int16_t** q = KLTCreatePyramidI16(30, 20, 3, 2);
    ASSERT_NE(q, nullptr);
    KLTFreePyramid(reinterpret_cast<void**>(q), 2);

    EXPECT_EQ(KLTCreatePyramidU8(100, 100, 0, 3), nullptr);
    EXPECT_EQ(KLTCreatePyramidU8(100, 100, 2, 0), nullptr);
    EXPECT_EQ(KLTCreatePyramidU8(8, 8, 2, 5), nullptr) << "level 4 would be empty";
    // One array and four levels make five blocks, and each is refused in turn. The blocks already
    // taken must be freed before null is returned.
    for (int allowed = 0; allowed < 5; ++allowed) {
        testhost::MemoryFaults faults;
        faults.failMallocAfter = allowed;
        testhost::SetMemoryFaults(faults);
        EXPECT_EQ(KLTCreatePyramidI16(64, 48, 2, 4), nullptr);
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        EXPECT_EQ(testhost::Counters().liveBlocks, 0);
    }
}

// Level j + 1 is the 3 x 3 mean of level j around (ss / 2 + ss x, ss / 2 + ss y), cut to the level.
TEST_F(KltTrack, PyramidLevelsAreDecimatedBoxMeans)
{
    const int w = 90, h = 66, stride = 97;
    // The noise fills the whole stride, so the seven columns past the width hold values too, and a
    // mean that read them would come out wrong.
    const std::vector<unsigned char> img = klt_test::Noise(stride, h, 5);
    for (int ss : {2, 3}) {
        const int levels = 3;
        unsigned char** p = KLTCreatePyramidU8(w, h, ss, levels);
        ASSERT_EQ(KLTComputePyramid(img.data(), stride, w, h, ss, levels, p), 0);
        for (int y = 0; y < h; ++y) {
            // Level 0 is a packed copy: its rows follow each other at the width, without the
            // padding of the source.
            ASSERT_TRUE(std::equal(img.begin() + y * stride, img.begin() + y * stride + w, p[0] + y * w));
        }
        int lw = w, lh = h;
        for (int j = 1; j < levels; ++j) {
            const unsigned char* prev = p[j - 1];
            const int nw = lw / ss, nh = lh / ss;
            for (int y = 0; y < nh; ++y) {
                for (int x = 0; x < nw; ++x) {
                    // With ss 2 the centres are 1, 3, 5 and so on, with ss 3 they are 1, 4, 7.
                    const int cx = ss / 2 + ss * x, cy = ss / 2 + ss * y;
                    int sum = 0, count = 0;
                    // The window is cut at the edges and the count follows. In the 90 pixel wide
                    // level with ss 2 the last centre is 89, so only columns 88 and 89 are
                    // averaged, over 6 pixels instead of 9.
                    for (int v = std::max(cy - 1, 0); v <= std::min(cy + 1, lh - 1); ++v) {
                        for (int u = std::max(cx - 1, 0); u <= std::min(cx + 1, lw - 1); ++u) {
                            sum += prev[v * lw + u];
                            ++count;
                        }
                    }
                    // Adding half the count rounds to nearest: for 9 pixels a sum of 13 gives 17 /
                    // 9 = 1 and a sum of 14 gives 18 / 9 = 2.
                    ASSERT_EQ(p[j][y * nw + x], (sum + count / 2) / count) << "ss " << ss << " level " << j;
                }
            }
            lw = nw;
            lh = nh;
        }
        KLTFreePyramid(reinterpret_cast<void**>(p), levels);
    }
}

// Interior samples are compared with the weights 3, 10, 3 across the central difference, halved by
// a shift. The top row has to be set to zero, while the left and right columns and the last row
// have to stay unwritten.
TEST_F(KltTrack, GradientsFollowTheScharrRuleAndTouchOnlyTheirSamples)
{
    const int w = 37, h = 29;
    const std::vector<unsigned char> img = klt_test::Noise(w, h, 9);
    // A fill value marks samples that were not written. The buffers have h + 1 rows, the same
    // layout as a pyramid level with its spare row.
    std::vector<int16_t> gx(w * (h + 1), 0x777), gy(w * (h + 1), 0x777);
    ComputeGradientsParallel(img.data(), w, h, gx.data(), gy.data());
    auto at = [&](int x, int y) { return static_cast<int>(img[y * w + x]); };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int ex = 0x777, ey = 0x777;
            if (y == 0) {
                ex = ey = 0;
            } else if (y < h - 1 && x > 0 && x < w - 1) {
                // The shift rounds down, so -3 becomes -2 where a division would give -1. The
                // largest result is 16 * 255 / 2 = 2040, which fits an int16_t.
                ex = ((at(x + 1, y) - at(x - 1, y)) * 10 +
                      (at(x + 1, y - 1) + at(x + 1, y + 1) - at(x - 1, y - 1) - at(x - 1, y + 1)) * 3) >> 1;
                ey = ((at(x, y + 1) - at(x, y - 1)) * 10 +
                      (at(x - 1, y + 1) + at(x + 1, y + 1) - at(x - 1, y - 1) - at(x + 1, y - 1)) * 3) >> 1;
            }
            ASSERT_EQ(gx[y * w + x], ex) << x << "," << y;
            ASSERT_EQ(gy[y * w + x], ey) << x << "," << y;
        }
    }
}

// ---- border fit ----

TEST(KltBorderFit, ShrinksTheBorderAndNeverDropsBelowOneLevel)
{
    // The limit is a fifth of the frame size, and the border is divided by the subsampling until
    // it is within it, with one level dropped for each division. For 200 the limit is 40, so 56
    // becomes 28 and 4 levels become 3. A subsampling of 0 or 1 can never shrink the border, so
    // the fit has to stop and leave both values alone.
    struct Case {
        int border, levels, ss, width, height;
        int expBorder, expLevels;
    } cases[] = {
        {56, 4, 2, 1280, 960, 56, 4},   // fits
        {56, 4, 2, 200, 200, 28, 3},    // limit 40
        {56, 4, 2, 20, 20, 3, 1},       // limit 4: 28, 14, 7, 3; levels stop at one
        {56, 4, 2, 4, 4, 0, 1},         // limit 0
        {56, 4, 1, 200, 200, 56, 4},    // cannot shrink: ends
        {56, 4, 0, 200, 200, 56, 4},    // no division by zero
        {56, 4, 2, 4096, 2048, 56, 4},  // the extra levels for large frames are the caller's
        {56, 4, 2, -10, -10, 0, 1},     // negative limits end at a zero border
    };
    for (const Case& c : cases) {
        // A zeroed context on the stack is enough, since the fit is given just these four fields
        // and no pyramid exists; hence no pool fixture.
        KLTTrackingContext ctx = {};
        ctx.borderX = ctx.borderY = c.border;
        ctx.nPyramidLevels = c.levels;
        ctx.subsampling = c.ss;
        KLTFitBorderToFrame(&ctx, c.width, c.height);
        EXPECT_EQ(ctx.borderX, c.expBorder) << c.width << " ss " << c.ss;
        EXPECT_EQ(ctx.borderY, c.expBorder);
        EXPECT_EQ(ctx.nPyramidLevels, c.expLevels) << c.width << " ss " << c.ss;
    }
}

}  // namespace
