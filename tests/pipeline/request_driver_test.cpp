// The request set-up's reset of the per-request state of soft-ISP record 0: nothing of the last
// request's statistics or model initialisation reaches the next one.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "gpu/rvt_session.h"
#include "pipeline/algo_context.h"
#include "pipeline/request_driver.h"
#include "pipeline/stat_info.h"

namespace {

class ResetRequestStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        record_ = std::make_unique<StSoftIspParam>();
        std::memset(record_.get(), 0, sizeof(StSoftIspParam));
        record_->aidrcModelInitTask = &slot_;
        record_->aidrcUseChipSDK = 1;  // the NPU path: its handle went with the closing steps
    }

    // What the last request left: a finished model-initialisation task with a failed status,
    // its statistics and its timing sum.
    void LeaveLastRequest()
    {
        slot_ = std::make_shared<RVT::CTask<void>>(GetRvtSession(), [this] { ++bodyRuns_; });
        ASSERT_EQ(slot_->Submit(), 0);
        slot_->WaitFinish();
        record_->aidrcModelInitStatus = -991;
        KovraStatInfoT& stat = record_->kovraStatInfo;
        stat.eShortFusionSkipped = 1;
        stat.status = -988;
        stat.faceNum = 3;
        std::strcpy(stat.messageText, "Error: the last request's message\n");
        record_->requestPrepareUs = 12345;
    }

    std::unique_ptr<StSoftIspParam> record_;
    TaskHolder slot_;
    int bodyRuns_ = 0;
};

TEST_F(ResetRequestStateTest, LastRequestsStatisticsTaskAndStatusAreDropped)
{
    LeaveLastRequest();
    ResetRequestState(record_.get());
    EXPECT_EQ(slot_, nullptr) << "a request that starts no model initialisation awaits none";
    EXPECT_EQ(bodyRuns_, 1);
    EXPECT_EQ(record_->aidrcModelInitStatus, 0);
    EXPECT_EQ(record_->requestPrepareUs, 0);
    const KovraStatInfoT zero = {};
    EXPECT_EQ(std::memcmp(&record_->kovraStatInfo, &zero, sizeof(zero)), 0);
}

TEST_F(ResetRequestStateTest, TuningWarningOfTheHandleStaysInEveryRequest)
{
    record_->tuningWarned = 1;
    for (int request = 0; request < 2; ++request) {
        LeaveLastRequest();
        ResetRequestState(record_.get());
        EXPECT_STREQ(record_->kovraStatInfo.messageText, kTuningWarning);
        EXPECT_EQ(+record_->kovraStatInfo.eShortFusionSkipped, 0);
    }
}

TEST_F(ResetRequestStateTest, EmptyOrMissingSlotIsLeftAlone)
{
    record_->aidrcModelInitStatus = -991;
    ResetRequestState(record_.get());
    EXPECT_EQ(record_->aidrcModelInitStatus, 0);
    record_->aidrcModelInitTask = nullptr;
    ResetRequestState(record_.get());
    EXPECT_EQ(record_->aidrcModelInitTask, nullptr);
}

}  // namespace
