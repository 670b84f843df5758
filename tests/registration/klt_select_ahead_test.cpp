// Selections started ahead of their registration call: taken only when they are exactly the
// selection of the call, then equal to it (features, windows, pyramids); otherwise dropped and
// the call selects; nothing is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "klt_test_util.h"
#include "registration/klt_homography.h"
#include "registration/klt_pyramid.h"
#include "registration/klt_select.h"
#include "registration/klt_select_ahead.h"
#include "registration/klt_track.h"

namespace {

using klt_test::KltPoolTest;
using klt_test::Slot;
using klt_test::Slots;

constexpr int kW = 240;
constexpr int kH = 180;
constexpr int kStride = 256;
constexpr int kLevels = 3;

class KltSelectAhead : public KltPoolTest {
protected:
    void SetUp() override
    {
        KltPoolTest::SetUp();
        image_ = klt_test::Texture(53).Render(kW, kH, kStride);
        other_ = klt_test::Texture(53).Render(kW, kH, kStride, 1.6, -0.7);
        ASSERT_EQ(InitPicU8(&ref_, kW, kH, kStride, 1), 0);
        ASSERT_EQ(InitPicU16(&work_, kW, kH, kStride, 4), 0);
        std::memcpy(ref_.plane[0], image_.data(), image_.size());
        handle_.tc = NewTc();
        list_ = klt_test::NewList(N());
    }
    void TearDown() override
    {
        KltDropSelectionAhead(&handle_);
        KLTFreeTrackingContext(handle_.tc);
        KLTFreeFeatureList(list_);
        DestroyPicU8(&ref_);
        DestroyPicU16(&work_);
        EXPECT_EQ(testhost::Counters().liveBlocks, 0);
        KltPoolTest::TearDown();
    }

    static KLTTrackingContext* NewTc()
    {
        KLTTrackingContext* tc = klt_test::NewContext(klt_test::DefaultTc(), 7, 10, kLevels);
        tc->borderX = tc->borderY = 16;
        return tc;
    }
    int N() const { return handle_.tc->divnum_x * handle_.tc->divnum_y * handle_.tc->fnum_block; }

    // What the registration call sets before it selects.
    void PrepareCall(int iso)
    {
        handle_.refImage = static_cast<unsigned char*>(ref_.plane[0]);
        handle_.imgTmp = static_cast<int16_t*>(work_.plane[0]);
        handle_.width = kW;
        handle_.height = kH;
        handle_.tc->pre_smooth_rad = KltPreSmoothRadius(iso, handle_.tc->windowWidth);
    }

    // The selection and first tracking of a context that does everything in its calls.
    std::vector<Slot> Direct(int iso, std::vector<Slot>* tracked)
    {
        KLTTrackingContext* tc = NewTc();
        tc->pre_smooth_rad = KltPreSmoothRadius(iso, tc->windowWidth);
        KLTFeatureList* list = klt_test::NewList(N());
        std::vector<int16_t> tmp(static_cast<size_t>(4) * kW * kH);
        EXPECT_EQ(KltSelectGoodFeatures(tc, image_.data(), tmp.data(), kStride, kW, kH, list), 0);
        const std::vector<Slot> selected = Slots(list);
        EXPECT_EQ(KltTrackFeatures(tc, image_.data(), other_.data(), kStride, kW, kH, list), 0);
        *tracked = Slots(list);
        EXPECT_EQ(tc->windowWidth, 11);
        KLTFreeFeatureList(list);
        KLTFreeTrackingContext(tc);
        return selected;
    }

    Pic ref_ = {};
    Pic work_ = {};
    KltHomographyHandle handle_ = {};
    KLTFeatureList* list_ = nullptr;
    std::vector<unsigned char> image_;
    std::vector<unsigned char> other_;
};

TEST_F(KltSelectAhead, TakenSelectionAndPyramidsEqualThoseOfTheCall)
{
    std::vector<Slot> tracked;
    const std::vector<Slot> selected = Direct(400, &tracked);
    ASSERT_GT(std::count_if(selected.begin(), selected.end(), [](const Slot& s) { return s.val >= 0; }), 20);

    ASSERT_EQ(KltStartSelectionAhead(&handle_, &ref_, &work_, 400), 1);
    EXPECT_EQ(KltStartSelectionAhead(&handle_, &ref_, &work_, 400), 0) << "one at a time";
    PrepareCall(400);
    ClearLog();
    ASSERT_TRUE(KltTakeSelectionAhead(&handle_, kStride, list_));
    EXPECT_EQ(handle_.selectionAhead, nullptr);
    EXPECT_TRUE(Slots(list_) == selected);
    EXPECT_EQ(handle_.tc->windowWidth, 11) << "the window fix is written back";
    EXPECT_EQ(LogLines("features detected").size(), 1u);
    ASSERT_NE(handle_.tc->ready.image, nullptr) << "the first tracking call's pyramids come along";

    ClearLog();
    ASSERT_EQ(KltTrackFeatures(handle_.tc, image_.data(), other_.data(), kStride, kW, kH, list_), 0);
    EXPECT_TRUE(Slots(list_) == tracked);
    EXPECT_EQ(handle_.tc->ready.image, nullptr) << "taken by the tracking call";
    EXPECT_EQ(LogLines("tc->nPyramidLevels").size(), 1u) << "its line as when it builds them";
}

struct MismatchCase {
    const char* name;
    int callIso;          // the call's ISO (the selection ahead used 400)
    bool otherImage;      // the call selects on another image
    int windowWidth;      // the context's window when the call comes
};

class KltSelectAheadMismatch : public KltSelectAhead, public ::testing::WithParamInterface<MismatchCase> {};

// Not the call's selection: dropped untaken (the call then selects as always), nothing written.
TEST_P(KltSelectAheadMismatch, IsDroppedUntaken)
{
    const MismatchCase& c = GetParam();
    ASSERT_EQ(KltStartSelectionAhead(&handle_, &ref_, &work_, 400), 1);
    PrepareCall(c.callIso);
    std::vector<unsigned char> copy;
    if (c.otherImage) {
        copy = image_;
        handle_.refImage = copy.data();
    }
    handle_.tc->windowWidth = c.windowWidth;
    EXPECT_FALSE(KltTakeSelectionAhead(&handle_, kStride, list_));
    EXPECT_EQ(handle_.selectionAhead, nullptr);
    EXPECT_EQ(handle_.tc->ready.image, nullptr);
    EXPECT_EQ(handle_.tc->windowWidth, c.windowWidth) << "nothing written back";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KltSelectAheadMismatch,
    ::testing::Values(MismatchCase{"AnotherPreSmoothingRadius", 1000, false, 10},
                      MismatchCase{"AnotherImage", 400, true, 10},
                      MismatchCase{"AnotherWindow", 400, false, 13}),
    [](const ::testing::TestParamInfo<MismatchCase>& info) { return std::string(info.param.name); });

// The same ISO band gives the same radius: still taken (100 and 101 both mean no smoothing).
TEST_F(KltSelectAhead, AnIsoWithTheSameRadiusIsTaken)
{
    ASSERT_EQ(KltStartSelectionAhead(&handle_, &ref_, &work_, 100), 1);
    PrepareCall(101);
    EXPECT_TRUE(KltTakeSelectionAhead(&handle_, kStride, list_));
}

// Dropped while it may still run, or never taken: nothing is left (checked at tear-down).
TEST_F(KltSelectAhead, DroppedOrLeftForTheReleaseLeavesNothing)
{
    ASSERT_EQ(KltStartSelectionAhead(&handle_, &ref_, &work_, 400), 1);
    KltDropSelectionAhead(&handle_);
    EXPECT_EQ(handle_.selectionAhead, nullptr);
    KltDropSelectionAhead(&handle_);
    ASSERT_EQ(KltStartSelectionAhead(&handle_, &ref_, &work_, 400), 1);
    KltHomographyUninit(&handle_);  // waits for it and releases it with the context
    EXPECT_EQ(handle_.selectionAhead, nullptr);
    EXPECT_EQ(handle_.tc, nullptr);
}

TEST_F(KltSelectAhead, UnusableInputsStartNothing)
{
    Pic empty = {};
    EXPECT_EQ(KltStartSelectionAhead(nullptr, &ref_, &work_, 400), 0);
    EXPECT_EQ(KltStartSelectionAhead(&handle_, &empty, &work_, 400), 0);
    EXPECT_EQ(KltStartSelectionAhead(&handle_, &ref_, &empty, 400), 0);
    KltHomographyHandle noContext = {};
    EXPECT_EQ(KltStartSelectionAhead(&noContext, &ref_, &work_, 400), 0);
    EXPECT_FALSE(KltTakeSelectionAhead(&handle_, kStride, list_)) << "none held";
}

}  // namespace
