/*
 * Builds four kd-trees over one set of descriptors and searches them together for the two nearest
 * references. BuildKDTreeIndices shuffles a shared index list before each tree, and BuildTree
 * partitions that list in place while taking nodes from the caller's block. KnnSearch descends
 * each tree once, then keeps resuming from the pending branch with the smallest bound. The four
 * trees share one visited bitmap, one branch list and one visit count per query, which is what
 * makes the visit limit hold across the forest.
 */
#include "registration/kd_forest.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "common/log.h"
#include "common/securec.h"
#include "registration/mwc_random.h"
#include "registration/surf_detector.h"

namespace {

constexpr int kSampleSmall = 100;
constexpr int kSampleLarge = 101;

struct NodeBlock {
    KDNode* next;
    KDNode* end;
};

KDNode* TakeNode(NodeBlock* block) { return block->next < block->end ? block->next++ : nullptr; }

// Each position i swaps with a random one in 0..i, so position 0 needs no draw and a list of n
// entries advances the generator n - 1 times.
void Shuffle(int32_t* idx, int n, uint64_t* state)
{
    for (int i = 1; i < n; ++i) {
        std::swap(idx[i], idx[MwcNext(state) % static_cast<uint32_t>(i + 1)]);
    }
}

// The dimension of largest spread over the sample (the first on ties) and its mean.
void ChooseSplit(const int32_t* const* refs, const int32_t* idx, int n, int32_t* dim, int32_t* value)
{
    // Lists of up to 100 entries are measured whole, longer ones by their first 101 entries; the
    // shuffle before the build is what makes that prefix vary between trees.
    const int sample = n <= kSampleSmall ? n : kSampleLarge;
    // Starting below zero lets dimension 0 win even when all spreads are 0, so dim and value are
    // always set.
    int64_t best = -1;
    for (int d = 0; d < kSurfDescLen; ++d) {
        int64_t sum = 0;
        for (int i = 0; i < sample; ++i) {
            sum += refs[idx[i]][d];
        }
        const int64_t mean = sum / sample;
        int64_t spread = 0;
        for (int i = 0; i < sample; ++i) {
            // The shift keeps the sum in 64 bits: a difference can approach 2^32, whose square
            // would not fit, while after dropping 12 bits the square is at most 2^40.
            const int64_t v = (refs[idx[i]][d] - mean) >> 12;
            spread += v * v;
        }
        if (spread > best) {
            best = spread;
            *dim = d;
            *value = static_cast<int32_t>(mean);
        }
    }
}

// Smaller values to the front, then the equal ones; returns the split position.
int PlaneSplit(const int32_t* const* refs, int32_t* idx, int n, int dim, int32_t value)
{
    int lim1 = 0;
    for (int i = 0; i < n; ++i) {
        if (refs[idx[i]][dim] < value) {
            std::swap(idx[i], idx[lim1++]);
        }
    }
    int lim2 = lim1;
    for (int i = lim1; i < n; ++i) {
        if (refs[idx[i]][dim] == value) {
            std::swap(idx[i], idx[lim2++]);
        }
    }
    // The result lies in 1..n-1 for n of 2 or more, so both children get entries and the recursion
    // ends. With n = 10, 7 smaller values split at 7; 2 smaller and 1 equal split at 3; 4 smaller
    // and 3 equal split at 5, in the middle of the equal ones.
    if (lim1 == n || lim2 == 0) {
        return n / 2;
    }
    if (lim1 > n / 2) {
        return lim1;
    }
    return lim2 < n / 2 ? lim2 : n / 2;
}

// Takes the parent node before its children. A single entry becomes a leaf whose dim is the point
// index; for longer lists ChooseSplit overwrites dim and value. A tree over n points uses n leaves
// and n - 1 inner nodes.
KDNode* BuildTree(const int32_t* const* refs, int32_t* idx, int n, NodeBlock* block)
{
    KDNode* node = TakeNode(block);
    if (node == nullptr) {
        return nullptr;
    }
    *node = KDNode{idx[0], 0, nullptr, nullptr};
    if (n == 1) {
        return node;
    }
    ChooseSplit(refs, idx, n, &node->dim, &node->value);
    const int split = PlaneSplit(refs, idx, n, node->dim, node->value);
    node->left = BuildTree(refs, idx, split, block);
    node->right = BuildTree(refs, idx + split, n - split, block);
    return node;
}

struct Branch {
    const KDNode* node;
    // INT32_MAX marks a branch that has already been searched.
    int32_t bound;
};

struct SearchState {
    const int32_t* query;
    const int32_t* const* refs;
    uint32_t* visited;
    int words;
    Branch* branches;
    int branchCount;
    int branchCapacity;
    int visits;
    KnnResult* result;
};

// Squares in 128 bits because d can approach 2^32. The lowest 23 bits are dropped, so d = 4096
// adds 2 and small differences add 0.
int64_t BoundStep(int64_t d)
{
    const __int128 sq = static_cast<__int128>(d) * d;
    return static_cast<int64_t>(std::min<__int128>(sq >> 23, INT64_MAX / 2));
}

// One descent from `node` with lower bound `bound`.
void SearchLevel(SearchState* s, const KDNode* node, int64_t bound)
{
    KnnResult* r = s->result;
    while (node->left != nullptr && node->right != nullptr) {
        const int64_t d = int64_t{s->query[node->dim]} - node->value;
        const KDNode* near = d < 0 ? node->left : node->right;
        const KDNode* far = d < 0 ? node->right : node->left;
        const int64_t farBound = bound + BoundStep(d);
        // The bound is compared with the second best distance, which is at most INT32_MAX. A
        // stored bound is therefore strictly smaller, fits the 32-bit field and cannot be mistaken
        // for the mark of a searched branch. When the list is full the far side is dropped.
        if (farBound < r->distance[0] && s->branchCount < s->branchCapacity) {
            s->branches[s->branchCount++] = Branch{far, static_cast<int32_t>(farBound)};
        }
        node = near;
    }
    const int idx = node->dim;
    uint32_t& word = s->visited[idx / 32];
    const uint32_t bit = 1u << (idx % 32);
    // The same point sits in a leaf of all four trees; only its first encounter costs a distance
    // evaluation and counts as a visit.
    if ((word & bit) != 0 || s->visits >= kKdMaxVisits) {
        return;
    }
    word |= bit;
    ++s->visits;
    const int32_t dist = DescriptorDistance(s->query, s->refs[idx]);
    // Slot 1 holds the best and slot 0 the second best. With distances 50 and 20 kept, a new 10
    // leaves 20 and 10, while a new 30 leaves 30 and 20.
    if (dist < r->distance[0]) {
        if (dist < r->distance[1]) {
            r->distance[0] = r->distance[1];
            r->index[0] = r->index[1];
            r->distance[1] = dist;
            r->index[1] = idx;
        } else {
            r->distance[0] = dist;
            r->index[0] = idx;
        }
    }
}

}  // namespace

int BuildKDTreeIndices(const int32_t* descriptors, int count, KDForest* forest, KDNode* nodes, int nodeCapacity)
{
    if (forest == nullptr || count < 0 || (count > 0 && (descriptors == nullptr || nodes == nullptr)) ||
        nodeCapacity < KDNodeCount(count)) {
        return -989;
    }
    *forest = KDForest{};
    if (count == 0) {
        return 0;
    }
    forest->refs = static_cast<const int32_t**>(g_surfAlloc(sizeof(int32_t*) * count));
    forest->indices = static_cast<int32_t*>(g_surfAlloc(sizeof(int32_t) * count));
    if (forest->refs == nullptr || forest->indices == nullptr) {
        LOGE("GETFEATURE_SURF: malloc failed!");
        ReleaseKDTreeIndices(forest);
        return -1000;
    }
    forest->count = count;
    for (int i = 0; i < count; ++i) {
        forest->refs[i] = descriptors + static_cast<ptrdiff_t>(i) * kSurfDescLen;
        forest->indices[i] = i;
    }
    // The fixed seed makes the same descriptors give the same forest on each build.
    uint64_t state = kMwcSeed;
    NodeBlock block = {nodes, nodes + nodeCapacity};
    for (int t = 0; t < kKdTrees; ++t) {
        // Shuffles the order the previous tree left behind. Earlier trees are unaffected, because
        // their leaves hold copies of the indices.
        if (count >= 2) {
            Shuffle(forest->indices, count, &state);
        }
        forest->roots[t] = BuildTree(forest->refs, forest->indices, count, &block);
    }
    return 0;
}

// Frees only the two arrays allocated by the build. The nodes stay with the caller, and clearing
// the forest makes a second call harmless.
void ReleaseKDTreeIndices(KDForest* forest)
{
    if (forest == nullptr) {
        return;
    }
    if (forest->refs != nullptr) {
        g_surfFree(static_cast<void*>(forest->refs));
    }
    if (forest->indices != nullptr) {
        g_surfFree(forest->indices);
    }
    *forest = KDForest{};
}

int KnnSearch(const int32_t* queries, KnnResult* results, int queryCount, const KDForest* forest, int refCount,
              const int32_t* const* refs)
{
    if (queryCount <= 0) {
        return 0;
    }
    if (queries == nullptr || results == nullptr || forest == nullptr || refCount < forest->count || (refCount > 0 && refs == nullptr)) {
        return -989;
    }
    const int words = (refCount + 31) / 32;  // every point's bit inside the set
    const int capacity = 2 * refCount;
    const size_t bytes = sizeof(uint32_t) * words + sizeof(Branch) * capacity + 28;
    auto* block = static_cast<uint8_t*>(g_surfAlloc(bytes));
    if (block == nullptr) {
        LOGE("GETFEATURE_SURF: malloc failed!");
        return -1000;
    }
    // Branches come first in the block because they contain pointers and need the stricter
    // alignment; the bitmap words follow them.
    auto* branches = reinterpret_cast<Branch*>(block);
    auto* visited = reinterpret_cast<uint32_t*>(block + sizeof(Branch) * capacity);
    for (int q = 0; q < queryCount; ++q) {
        KnnResult* r = &results[q];
        *r = KnnResult{{0, 0}, {INT32_MAX, INT32_MAX}};
        if (words > 0 && memset_s(visited, sizeof(uint32_t) * words, 0, sizeof(uint32_t) * words) != 0) {
            g_surfFree(block);
            return -989;
        }
        SearchState s = {queries + static_cast<ptrdiff_t>(q) * kSurfDescLen, refs, visited, words, branches, 0,
                         capacity, 0, r};
        for (const KDNode* root : forest->roots) {
            if (root != nullptr) {
                SearchLevel(&s, root, 0);
            }
        }
        // Searched branches stay in the list and are skipped by their mark. The loop ends at the
        // visit limit or when no unsearched branch is left.
        while (s.visits < kKdMaxVisits) {
            int pick = -1;
            for (int i = 0; i < s.branchCount; ++i) {
                if (s.branches[i].bound != INT32_MAX && (pick < 0 || s.branches[i].bound < s.branches[pick].bound)) {
                    pick = i;
                }
            }
            if (pick < 0) {
                break;
            }
            const Branch b = s.branches[pick];
            s.branches[pick].bound = INT32_MAX;
            SearchLevel(&s, b.node, b.bound);
        }
    }
    g_surfFree(block);
    return 0;
}
