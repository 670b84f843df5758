// Frame classification: one table of requests with their classes, lists and reference frame.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pipeline/frame_order.h"
#include "pipeline_test_util.h"
#include "support/test_support.h"

namespace {

// Short names that keep the table rows readable. N marks a frame without a class: in the row
// "reference at 1", frame 0 has class N although it appears in the list of normal frames.
constexpr int N = kFrameNone;
constexpr int NORMAL = kFrameNormal;
constexpr int ES = kFrameEShort;
constexpr int SH = kFrameShort;
constexpr int LG = kFrameLong;

// One request and what GetFrameOrder must make of it. The length of ev is the frame count, and the
// class lists hold frame indices, not EVs.
struct OrderCase {
    const char* name;
    std::vector<int> ev;
    int refFrameIndex;
    int status;
    std::vector<int> classes;  // expected per frame (checked on success)
    int indexRefFrm;
    std::vector<int> normal, eShort, shortList, longList;
    const char* message;  // expected message text, or null: unchanged
    const char* log;      // a line expected in the log, or null
};

// Example, row "four EVs": the EVs 0, -2000, -4000, 2000, 0 with reference 0 have four distinct
// values. The reference's EV 0 is normal, so frames 0 and 4 are normal; the lowest, -4000, makes
// frame 2 E-short; -2000 makes frame 1 short; 2000 makes frame 3 long. When the reference itself
// falls in another class, indexRefFrm moves to the first normal frame, which must be frame 0 or 1;
// at frame 2 the request is refused with -995.
const std::vector<OrderCase>& Cases()
{
    static const std::vector<OrderCase> cases = {
        {"two EVs, reference normal", {0, -6, -6, 0, 0, 0}, 0, 0, {NORMAL, ES, ES, NORMAL, NORMAL, NORMAL}, 0,
         {0, 3, 4, 5}, {1, 2}, {}, {}, nullptr, nullptr},
        // Changed: frame 1 (EV 0) is long, not matched against the empty short class.
        {"two EVs, reference the lower", {-6, 0}, 0, 0, {NORMAL, LG}, 0, {0}, {}, {}, {1}, nullptr, nullptr},
        // Changed: the EV-0 frame is E-short, not short.
        {"three EVs with 0 lowest", {2, 0, 4}, 0, 0, {NORMAL, ES, LG}, 0, {0}, {1}, {}, {2}, nullptr, nullptr},
        {"four EVs", {0, -2000, -4000, 2000, 0}, 0, 0, {NORMAL, SH, ES, LG, NORMAL}, 0, {0, 4}, {2}, {1}, {3}, nullptr,
         nullptr},
        {"one EV", {5, 5, 5}, 0, 0, {NORMAL, NORMAL, NORMAL}, 0, {0, 1, 2}, {}, {}, {}, nullptr, nullptr},
        {"reference at 1", {0, 0, -6}, 1, 0, {N, NORMAL, ES}, 1, {0, 1}, {2}, {}, {}, nullptr, nullptr},
        {"EVs (0, 2, 4)", {0, 2, 4}, 0, 0, {ES, NORMAL, LG}, 1, {1}, {0}, {}, {2}, nullptr,
         "kovraRunInfo->refFrameIndex  is not a normal exposure frame."},
        {"reference on an E-short frame, first normal 1", {-6, 0, 0, -6, 6}, 0, 0, {ES, NORMAL, NORMAL, ES, LG}, 1,
         {1, 2}, {0, 3}, {}, {4}, nullptr, "kovraRunInfo->refFrameIndex  is not a normal exposure frame."},
        {"reference on an E-short frame, first normal 0", {0, -6, 0, 6}, 1, 0, {NORMAL, ES, NORMAL, LG}, 0, {0, 2},
         {1}, {}, {3}, nullptr, "indexRefFrm is 0"},
        {"first normal frame 2", {-6, -6, 0, 6}, 0, -995, {}, 0, {}, {}, {}, {}, nullptr,
         "indexRefFrm 2 is larger than 2 !"},
        {"five EVs", {1, 2, 3, 4, 5}, 0, -998, {}, 0, {}, {}, {}, {}, "Error: FrameOrder return error, numEV: 5.\n",
         "Error: CalcStackEV failed!"},
        {"reference beyond the request", {0, -6, 0}, 7, 0, {NORMAL, ES, NORMAL}, 0, {0, 2}, {1}, {}, {},
         nullptr, "kovraRunInfo->refFrameIndex  is not a normal exposure frame."},
        {"negative reference, two EVs", {-6, 0, 0}, -1, 0, {ES, NORMAL, NORMAL}, 1, {1, 2}, {0}, {}, {}, nullptr,
         nullptr},
        {"eleven frames of one class", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -6}, 0, -998, {}, 0, {}, {}, {}, {},
         "Error: FrameOrder return error, class 0 has more than 10 frames.\n", nullptr},
        {"ten frames of one class", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -6, -6, -6, -6}, 0, 0,
         {NORMAL, NORMAL, NORMAL, NORMAL, NORMAL, NORMAL, NORMAL, NORMAL, NORMAL, NORMAL, ES, ES, ES, ES}, 0,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 12, 13}, {}, {}, nullptr, nullptr},
    };
    return cases;
}

// Turns the first count entries of a result array into a vector, so that length and contents are
// compared in one step and entries past the count are ignored.
std::vector<int> List(const int32_t* list, int count) { return std::vector<int>(list, list + count); }

TEST(FrameOrder, Cases)
{
    for (const OrderCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        auto info = pipelinetest::MakeRunInfo(nullptr);
        info->frameNum = static_cast<int>(c.ev.size());
        // The request from MakeRunInfo brings EVs of its own. They are cleared so that only the
        // row's values remain.
        std::memset(info->ev, 0, sizeof(info->ev));
        for (size_t i = 0; i < c.ev.size(); ++i) {
            info->ev[i] = c.ev[i];
        }
        info->refFrameIndex = c.refFrameIndex;
        FrameOrderT order;
        // The result is filled with a non-zero pattern first. A count or index that GetFrameOrder
        // fails to write then shows up as a wrong value instead of passing as 0.
        std::memset(&order, 0x5A, sizeof(order));
        char text[kMessageTextSize] = "kept";
        ClearLog();
        EXPECT_EQ(GetFrameOrder(info.get(), &order, text), c.status);
        // Rows without a message expect "kept" to survive, so a success, and also the -995
        // refusal, must leave the caller's text alone. The two -998 rows replace it.
        EXPECT_STREQ(text, c.message != nullptr ? c.message : "kept");
        if (c.log != nullptr) {
            EXPECT_TRUE(pipelinetest::Logged(c.log)) << c.log;
        }
        // After a refusal the contents of order are not checked; the lists in those rows are
        // placeholders.
        if (c.status != 0) {
            continue;
        }
        EXPECT_EQ(List(order.frameClass, info->frameNum), c.classes);
        EXPECT_EQ(order.indexRefFrm, c.indexRefFrm);
        EXPECT_EQ(List(order.normalFrmIdx, order.numNormalFrm), c.normal);
        EXPECT_EQ(List(order.eShortFrmIdx, order.numEShortFrm), c.eShort);
        EXPECT_EQ(List(order.shortFrmIdx, order.numShortFrm), c.shortList);
        EXPECT_EQ(List(order.longFrmIdx, order.numLongFrm), c.longList);
    }
}

TEST(FrameOrder, CountsAreClearedOnEveryCall)
{
    auto info = pipelinetest::MakeRunInfo(nullptr);
    FrameOrderT order;
    std::memset(&order, 0, sizeof(order));
    char text[kMessageTextSize] = "";
    // Called twice on the same record, the second call must give the counts of one request, 1
    // normal and 2 E-short. Counts that carried on from the first call would be 2 and 4.
    ASSERT_EQ(GetFrameOrder(info.get(), &order, text), 0);
    ASSERT_EQ(GetFrameOrder(info.get(), &order, text), 0);
    EXPECT_EQ(order.numNormalFrm, 1);
    EXPECT_EQ(order.numEShortFrm, 2);
}

TEST(FrameOrder, DistinctEvsInAscendingOrder)
{
    auto info = pipelinetest::MakeRunInfo(nullptr);
    // Six frames with repeated and unsorted EVs: 3 and -1 occur twice, so four distinct values
    // remain and come out as -1, 0, 3, 7.
    const int evs[6] = {3, -1, 3, 7, -1, 0};
    info->frameNum = 6;
    std::memcpy(info->ev, evs, sizeof(evs));
    int values[kEvNum] = {0};
    ASSERT_EQ(CalcStackEV(info.get(), values), 4);
    EXPECT_EQ(std::vector<int>(values, values + 4), (std::vector<int>{-1, 0, 3, 7}));
    // With a frame count of 0 the first EV is still taken, so the result is one value, 42, and not
    // an empty list.
    info->frameNum = 0;
    info->ev[0] = 42;
    ASSERT_EQ(CalcStackEV(info.get(), values), 1);
    EXPECT_EQ(values[0], 42);
}

}  // namespace
