// The MEF hole data's frame choice: E-short indices, the short fall-back, the registration check
// by slot and indices outside the record's lists.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "fusion/mef_setup.h"
#include "pipeline/algo_context.h"
#include "support/test_support.h"

namespace {

// Starts from a zeroed record in which each frame pointer leads to its own element of frames_. The
// samples do not matter: comparing addresses tells which frame was chosen.
class EshortDataHoleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx_ = std::make_unique<StSoftIspParam>();
        std::memset(ctx_.get(), 0, sizeof(StSoftIspParam));
        for (int i = 0; i < kPerFramePointers; ++i) {
            ctx_->framePtrs[i] = &frames_[i];
        }
        ClearLog();
    }

    // The registration kept inliers for frame f (slot f - 1).
    void Register(int frame, int32_t inliers)
    {
        // The count is written by its byte position: frame 3 goes to slot 2, 8 bytes into
        // inlierCount.
        uint8_t* base = reinterpret_cast<uint8_t*>(&ctx_->kovraStatInfo.regInfo);
        std::memcpy(base + offsetof(StMfnrRegInfo, inlierCount) + sizeof(int32_t) * (frame - 1), &inliers,
                    sizeof(inliers));
    }

    // The indices go in and come out: the call reads them as the proposed frames and may replace
    // them.
    int Run() { return GetEshortDataHole(ctx_.get(), &image1_, &image2_, &index1_, &index2_); }

    std::unique_ptr<StSoftIspParam> ctx_;
    uint16_t frames_[kPerFramePointers] = {};
    uint16_t* image1_ = nullptr;
    uint16_t* image2_ = nullptr;
    int index1_ = 0;
    int index2_ = 0;
};

TEST_F(EshortDataHoleTest, TwoEshortFramesUseTheGivenIndices)
{
    // The short indices 5 and 6 differ from the proposed 3 and 4, so a wrong fall-back to the
    // short frames would show.
    ctx_->frameOrder.numEShortFrm = 2;
    ctx_->frameOrder.numShortFrm = 2;
    ctx_->frameOrder.shortFrmIdx[0] = 5;
    ctx_->frameOrder.shortFrmIdx[1] = 6;
    Register(3, 40);
    Register(4, 12);
    index1_ = 3;
    index2_ = 4;
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(index1_, 3);
    EXPECT_EQ(index2_, 4);
    EXPECT_EQ(image1_, &frames_[3]);
    EXPECT_EQ(image2_, &frames_[4]);
    Register(4, 0);  // the second frame not registered
    EXPECT_EQ(Run(), 0);
    EXPECT_TRUE(LogContains("eshort frame no match, return !"));
}

TEST_F(EshortDataHoleTest, ShortFramesStandInForMissingEshortFrames)
{
    // One E-short frame is not enough, so the proposed 7 and 8 are replaced by the first two
    // entries of the short list.
    ctx_->frameOrder.numEShortFrm = 1;
    ctx_->frameOrder.numShortFrm = 3;
    ctx_->frameOrder.shortFrmIdx[0] = 1;
    ctx_->frameOrder.shortFrmIdx[1] = 2;
    Register(1, 9);
    Register(2, 9);
    index1_ = 7;
    index2_ = 8;
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(index1_, 1);
    EXPECT_EQ(index2_, 2);
    EXPECT_EQ(image1_, &frames_[1]);
    EXPECT_EQ(image2_, &frames_[2]);
}

TEST_F(EshortDataHoleTest, WithoutTwoFramesNothingIsChosen)
{
    // The two kinds are not added together: one of each makes two frames, yet neither kind reaches
    // two on its own.
    ctx_->frameOrder.numEShortFrm = 1;
    ctx_->frameOrder.numShortFrm = 1;
    index1_ = 7;
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(index1_, 7);
    EXPECT_EQ(image1_, nullptr);
    EXPECT_TRUE(LogContains("eshort and short num < 2 frame, return "));
}

TEST_F(EshortDataHoleTest, FrameZeroReadsTheFirstSlotAndOutsideIndicesNeverMatch)
{
    ctx_->frameOrder.numEShortFrm = 2;
    // Frames 0 and 1 share this slot, so one registration serves both.
    Register(1, 5);  // slot 0: frame 1, and frame 0 by the max(index - 1, 0) rule
    index1_ = 0;
    index2_ = 1;
    EXPECT_EQ(Run(), 1);
    struct Case {
        int a, b;
    };
    // Each pair contains the valid frame 1, so the other index must be what causes the refusal.
    for (const Case c : {Case{-1, 1}, Case{1, kPerFramePointers}, Case{1, 15}, Case{1, 1 << 30}}) {
        index1_ = c.a;
        index2_ = c.b;
        EXPECT_EQ(Run(), 0) << c.a << " " << c.b;  // no image, or a frame past the registration's slots
    }
    // Frame 1 is still registered, so the missing image alone decides here.
    ctx_->framePtrs[1] = nullptr;
    index1_ = 1;
    index2_ = 1;
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(GetEshortDataHole(nullptr, &image1_, &image2_, &index1_, &index2_), 0);
}

}  // namespace
