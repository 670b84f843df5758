// A forest of four randomised kd-trees over 64-value descriptors and an approximate search for
// the two nearest reference descriptors of each query: best-bin-first over all four trees with
// at most 32 distance evaluations per query. Trees differ by a shuffle of the index list drawn
// from the multiply-with-carry generator (seeded once per forest); splits take the dimension of
// largest spread over a sample of up to 101 entries, at its mean.
#pragma once
#include <cstdint>

constexpr int kKdTrees = 4;
constexpr int kKdMaxVisits = 32;

struct KDNode {
    int32_t dim;    // split dimension; a leaf's point index
    int32_t value;  // split value
    KDNode* left;   // both null for a leaf
    KDNode* right;
};
static_assert(sizeof(KDNode) == 24, "KDNode layout");

struct KDForest {
    KDNode* roots[kKdTrees];
    const int32_t** refs;  // one descriptor pointer per reference point
    int32_t* indices;      // 0 .. n - 1, shuffled
    int32_t count;
};

// The two nearest of a query, second best first; INT32_MAX distances and index 0 when missing.
struct KnnResult {
    int32_t index[2];
    int32_t distance[2];
};

// Nodes a forest over n points takes from the caller's block.
constexpr int KDNodeCount(int n) { return n > 0 ? kKdTrees * (2 * n - 1) : 0; }

// Builds the pointer array, the index list and the four trees (nodes from `nodes`, which holds
// nodeCapacity entries). 0, -1000 ("GETFEATURE_SURF: malloc failed!"), -989 (bad arguments).
int BuildKDTreeIndices(const int32_t* descriptors, int count, KDForest* forest, KDNode* nodes, int nodeCapacity);
void ReleaseKDTreeIndices(KDForest* forest);

// The two nearest reference points of each query (queries 64 values apart). 0, -989, -1000.
int KnnSearch(const int32_t* queries, KnnResult* results, int queryCount, const KDForest* forest, int refCount,
              const int32_t* const* refs);
