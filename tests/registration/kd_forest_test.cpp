// Randomised kd-forest and the two-nearest search.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <random>
#include <vector>

#include "registration/kd_forest.h"
#include "registration/surf_detector.h"

namespace {

// Builds kd-forests over seeded random or constant descriptors and checks what the two-nearest
// search returns. The helper struct owns the descriptors and the node block and hands raw pointers
// to both to the build, so it has to outlive the searches and releases the forest before its
// vectors go. Tests pass its forest and refs to KnnSearch and compare the results with distances
// computed directly. In a result, entry 1 is the nearest neighbour and entry 0 the second nearest.
struct Forest {
    std::vector<int32_t> desc;
    std::vector<KDNode> nodes;
    KDForest forest = {};
    explicit Forest(std::vector<int32_t> d) : desc(std::move(d))
    {
        const int n = static_cast<int>(desc.size() / kSurfDescLen);
        // At least one element keeps data() usable when the node count is 0. The build is still
        // told the real count, not the padded size.
        nodes.resize(std::max(KDNodeCount(n), 1));
        // EXPECT rather than ASSERT: the fatal form returns from the function, which a constructor
        // does not allow.
        EXPECT_EQ(BuildKDTreeIndices(desc.data(), n, &forest, nodes.data(), KDNodeCount(n)), 0);
    }
    ~Forest() { ReleaseKDTreeIndices(&forest); }
    int Count() const { return forest.count; }
};

std::vector<int32_t> RandomDescriptors(int n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> v(-30000, 30000);
    std::vector<int32_t> d(static_cast<size_t>(n) * kSurfDescLen);
    for (auto& x : d) {
        x = v(rng);
    }
    return d;
}

// A null left child alone marks a leaf, so an inner node must have both children, or the recursion
// reads through a null right.
int Depth(const KDNode* node)
{
    if (node->left == nullptr) {
        return 1;
    }
    return 1 + std::max(Depth(node->left), Depth(node->right));
}

TEST(KnnSearch, ResultsAreRealPairsOfTheSet)
{
    for (int n : {33, 300}) {
        Forest f(RandomDescriptors(n, 7 + n));
        const std::vector<int32_t> queries = RandomDescriptors(50, 99);
        std::vector<KnnResult> res(50);
        ASSERT_EQ(KnnSearch(queries.data(), res.data(), 50, &f.forest, n, f.forest.refs), 0);
        for (int q = 0; q < 50; ++q) {
            const int32_t* query = queries.data() + q * kSurfDescLen;
            for (int k = 0; k < 2; ++k) {
                ASSERT_GE(res[q].index[k], 0);
                ASSERT_LT(res[q].index[k], n);
                // The distance is recomputed from the returned index, so this holds for whichever
                // neighbours the search picks and does not demand the true nearest.
                EXPECT_EQ(res[q].distance[k], DescriptorDistance(query, f.desc.data() + res[q].index[k] * kSurfDescLen));
            }
            EXPECT_NE(res[q].index[0], res[q].index[1]);
            EXPECT_GE(res[q].distance[0], res[q].distance[1]);  // second best first
        }
        // Queries equal to reference descriptors find themselves at distance 0.
        std::vector<KnnResult> self(n);
        ASSERT_EQ(KnnSearch(f.desc.data(), self.data(), n, &f.forest, n, f.forest.refs), 0);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(self[i].index[1], i);
            EXPECT_EQ(self[i].distance[1], 0);
        }
    }
}

TEST(KnnSearch, SingleReferencePoint)
{
    Forest f(RandomDescriptors(1, 3));
    for (const KDNode* root : f.forest.roots) {
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->left, nullptr);
        EXPECT_EQ(root->dim, 0);
    }
    const std::vector<int32_t> queries = RandomDescriptors(3, 4);
    std::vector<KnnResult> res(3);
    ASSERT_EQ(KnnSearch(queries.data(), res.data(), 3, &f.forest, 1, f.forest.refs), 0);
    for (int q = 0; q < 3; ++q) {
        EXPECT_EQ(res[q].index[1], 0);
        EXPECT_EQ(res[q].distance[1], DescriptorDistance(queries.data() + q * kSurfDescLen, f.desc.data()));
        // With one reference there is no second neighbour: its index still reads 0, so INT32_MAX
        // in the distance is what tells it apart.
        EXPECT_EQ(res[q].distance[0], INT32_MAX);
        EXPECT_EQ(res[q].index[0], 0);
    }
}

TEST(BuildKDTreeIndices, EqualDescriptorsKeepTheTreesBalanced)
{
    for (int n : {2, 33, 100, 257}) {
        Forest f(std::vector<int32_t>(static_cast<size_t>(n) * kSurfDescLen, 1234));
        // Levels needed when each split halves the points: 33 gives 1 + 6 = 7, 257 gives 1 + 9 =
        // 10. Equal values offer nothing to split on, so a split by value alone would degenerate
        // into a chain.
        const int balanced = 1 + static_cast<int>(std::ceil(std::log2(n)));
        for (const KDNode* root : f.forest.roots) {
            EXPECT_EQ(Depth(root), balanced) << n;
        }
        // Every point is in every tree once.
        std::vector<KnnResult> res(1);
        ASSERT_EQ(KnnSearch(f.desc.data(), res.data(), 1, &f.forest, n, f.forest.refs), 0);
        EXPECT_EQ(res[0].distance[1], 0);
        EXPECT_EQ(res[0].distance[0], 0);
    }
}

TEST(BuildKDTreeIndices, RefusesASmallNodeBlock)
{
    std::vector<int32_t> d = RandomDescriptors(5, 1);
    std::vector<KDNode> nodes(KDNodeCount(5) - 1);
    KDForest forest;
    EXPECT_EQ(BuildKDTreeIndices(d.data(), 5, &forest, nodes.data(), static_cast<int>(nodes.size())), -989);
}

}  // namespace
