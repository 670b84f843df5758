// Block-wise SURF descriptor matching.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "registration/surf_block_match.h"

namespace {

// A feature set whose points sit in given blocks (row, column of the a x b grid), stored block
// by block, with exact-size descriptor storage.
struct BlockSet {
    std::vector<int32_t> desc;
    std::vector<int32_t> points;
    SurfFeatureSet set = {};
    // value: every descriptor entry of the point
    BlockSet(int a, const std::vector<std::pair<std::pair<int, int>, int32_t>>& pts)
    {
        std::map<std::pair<int, int>, std::vector<int32_t>> byBlock;
        for (const auto& p : pts) {
            byBlock[p.first].push_back(p.second);
        }
        for (const auto& [block, values] : byBlock) {  // row-major order
            const int counter = block.first * (a - 3) + block.second - 1;
            set.blockCount[counter] = static_cast<uint8_t>(values.size());
            for (int32_t v : values) {
                desc.insert(desc.end(), kSurfDescLen, v);
                points.insert(points.end(), {0, 0, kSurfFilterSize});
            }
        }
        set.count = static_cast<int32_t>(points.size() / 3);
        set.descriptors = desc.data();
        set.points = points.data();
    }
};

std::unique_ptr<SurfMatchList> NewList()
{
    auto list = std::make_unique<SurfMatchList>();
    list->count = -1;
    return list;
}

TEST(DescriptorDistance, RoundsEachDifferenceToWholeUnits)
{
    std::vector<int32_t> p(kSurfDescLen, 1000), q(kSurfDescLen, 1000);
    EXPECT_EQ(DescriptorDistance(p.data(), q.data()), 0);
    q[0] = 1000 - 384;  // (384 + 128) / 256 = 2
    q[1] = 1000 + 384;  // (-384 + 128) / 256 = -1, truncated toward zero
    q[2] = 1000 + 127;  // (-127 + 128) / 256 = 0
    EXPECT_EQ(DescriptorDistance(p.data(), q.data()), 4 + 1 + 0);
    int32_t m;
    EXPECT_EQ(ArgMinInt(nullptr, 0, &m), 0);
    EXPECT_EQ(m, INT32_MAX);
    const int32_t v[4] = {5, 2, 2, 9};
    EXPECT_EQ(ArgMinInt(v, 4, &m), 1);
    EXPECT_EQ(m, 2);
}

TEST(MatchFeaturesByBlocks, WindowCasesAndTheRatioTest)
{
    const int a = 8, b = 4;
    const float ratios[] = {0.05f, 0.5f, 0.99f, 1.0f};
    const struct {
        const char* name;
        std::vector<std::pair<std::pair<int, int>, int32_t>> ref;
        int expectedMatches;
        int expectedRef;
    } cases[] = {
        // One reference point two blocks away: the second best is INT32_MAX, a near best passes at every ratio.
        {"one reference point", {{{0, 3}, 2000}}, 1, 0},
        // Nothing within two blocks: no match.
        {"empty window", {{{0, 5}, 0}}, 0, -1},
        // Two equal bests: the ratio test fails up to 1.
        {"equal bests", {{{2, 2}, 5000}, {{3, 3}, 5000}}, 0, -1},
        // A clear best in front of a far second.
        {"clear best", {{{2, 1}, 400000}, {{2, 3}, 0}}, 1, 1},
    };
    for (const auto& c : cases) {
        for (float ratio : ratios) {
            BlockSet match(a, {{{2, 1}, 0}});
            BlockSet ref(a, c.ref);
            auto list = NewList();
            ASSERT_EQ(MatchFeaturesByBlocks(&match.set, &ref.set, list.get(), &ratio, a, b), 0);
            ASSERT_EQ(list->count, c.expectedMatches) << c.name << " " << ratio;
            if (c.expectedMatches == 1) {
                EXPECT_EQ(list->matchIdx[0], 0);
                EXPECT_EQ(list->refIdx[0], c.expectedRef);
            }
        }
    }
}

TEST(MatchFeaturesByBlocks, ThousandMatchesAreReportedAs992)
{
    const int a = 64, b = 32;  // 61 inner columns per row
    std::vector<std::pair<std::pair<int, int>, int32_t>> pts;
    for (int k = 0; k < 1000; ++k) {
        pts.push_back({{k / 61, 1 + k % 61}, k * 4096});
    }
    BlockSet match(a, pts);
    BlockSet ref(a, pts);
    auto list = NewList();
    const float ratio = 0.8f;
    ASSERT_EQ(MatchFeaturesByBlocks(&match.set, &ref.set, list.get(), &ratio, a, b), 0);
    EXPECT_EQ(list->count, kSurfReportedMatches);
    // Every match pairs a point with itself; those past 992 stay in the arrays.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(list->matchIdx[i], list->refIdx[i]) << i;
        ASSERT_EQ(list->distance[i], 0);
    }
}

TEST(MatchFeaturesByBlocks, StoredCountersAboveSevenStayInBounds)
{
    const int a = 8, b = 4;
    BlockSet match(a, {{{1, 2}, 0}, {{1, 2}, 10}, {{2, 3}, 20}});
    BlockSet ref(a, {{{1, 1}, 3}, {{2, 2}, 13}});
    // Counters that claim far more points than the sets hold.
    for (int k = 0; k < 20; ++k) {
        match.set.blockCount[k] = 255;
        ref.set.blockCount[k] = 255;
    }
    auto list = NewList();
    const float ratio = 0.9f;
    ASSERT_EQ(MatchFeaturesByBlocks(&match.set, &ref.set, list.get(), &ratio, a, b), 0);
    EXPECT_LE(list->count, match.set.count);
    for (int i = 0; i < list->count; ++i) {
        EXPECT_LT(list->matchIdx[i], match.set.count);
        EXPECT_LT(list->refIdx[i], ref.set.count);
    }
}

TEST(MatchBlockFeatures, RunsLongerThanTheScratchAreCut)
{
    // 300 reference candidates: only the first 250 in run order are compared.
    std::vector<int32_t> refDesc(300 * kSurfDescLen);
    for (int k = 0; k < 300; ++k) {
        std::fill(refDesc.begin() + k * kSurfDescLen, refDesc.begin() + (k + 1) * kSurfDescLen, (300 - k) * 4096);
    }
    std::vector<int32_t> query(kSurfDescLen, 0);  // nearest is the last reference point
    const SurfCandidateRun runs[2] = {{refDesc.data(), 0, 200}, {refDesc.data() + 200 * kSurfDescLen, 200, 100}};
    std::vector<int32_t> scratch(kSurfCandidateScratch);
    auto list = NewList();
    list->count = 0;
    MatchBlockFeatures(query.data(), 0, 1, runs, 2, 1.0f, scratch.data(), list.get());
    ASSERT_EQ(list->count, 1);
    EXPECT_EQ(list->refIdx[0], 249);
}

}  // namespace
