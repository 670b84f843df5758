/*
 * Pairs the points of two feature sets by comparing descriptors only between nearby blocks of a
 * common grid. MatchFeaturesByBlocks turns the block counters of both sets into tables of start
 * and count, and SearchBlock5X5 walks the match table and collects reference points around the
 * same grid position. MatchBlockFeatures ranks those candidates and appends accepted pairs to one
 * shared list. All of this relies on points being stored in block order, because the tables hold
 * only offsets into that order.
 */
#include "registration/surf_block_match.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "common/real_to_int.h"

int ArgMinInt(const int32_t* values, int n, int32_t* minValue)
{
    int best = 0;
    int32_t m = INT32_MAX;
    for (int i = 0; i < n; ++i) {
        // The strict comparison keeps the first of several equal minima.
        if (values[i] < m) {
            m = values[i];
            best = i;
        }
    }
    if (minValue != nullptr) {
        *minValue = m;
    }
    return best;
}

void BuildBlockIndexTable(const SurfFeatureSet* set, int a, int b, SurfBlockEntry* table)
{
    const int points = std::min(std::max(set->count, 0), kSurfMaxPoints);
    int start = 0;
    int counter = 0;
    for (int r = 0; r < b; ++r) {
        for (int q = 0; q < a; ++q) {
            SurfBlockEntry& e = table[r * a + q];
            // Empty blocks need a start too: SearchBlock5X5 takes a run's start from the leftmost
            // block of its window, which may be border column 0.
            e.start = static_cast<int16_t>(start);
            e.count = 0;
            // For a = 20, columns 1 to 17 take counters, matching the 17 blocks per row the
            // detector numbers at width 640.
            if (q == 0 || q >= a - 2 || counter >= kSurfMaxBlocks) {
                continue;
            }
            // start never passes points, so n is never negative; once the points run out, later
            // blocks get 0.
            const int n = std::min<int>(set->blockCount[counter++], points - start);
            e.count = static_cast<int16_t>(n);
            start += n;
        }
    }
}

void MatchBlockFeatures(const int32_t* matchDesc, int matchStart, int matchCount, const SurfCandidateRun* runs,
                        int runCount, float ratio, int32_t* scratch, SurfMatchList* list)
{
    for (int p = 0; p < matchCount; ++p) {
        const int32_t* query = matchDesc + static_cast<ptrdiff_t>(matchStart + p) * kSurfDescLen;
        int n = 0;
        int refIndex[kSurfCandidateScratch];  // reference point of each scratch entry
        for (int r = 0; r < runCount; ++r) {
            for (int k = 0; k < runs[r].count && n < kSurfCandidateScratch; ++k) {
                scratch[n] = DescriptorDistance(query, runs[r].descriptors + static_cast<ptrdiff_t>(k) * kSurfDescLen);
                refIndex[n++] = runs[r].start + k;
            }
        }
        if (n == 0 || list->count >= kSurfMaxMatches) {
            continue;
        }
        int32_t t1;
        const int i1 = ArgMinInt(scratch, n, &t1);
        // Hiding the winner lets the same scan find the runner-up. A duplicate of the smallest
        // distance remains and gives t2 = t1; a lone candidate leaves t2 at INT32_MAX.
        scratch[i1] = INT32_MAX;
        int32_t t2;
        ArgMinInt(scratch, n, &t2);
        const float limit = ratio * ratio * static_cast<float>(t2);
        // Distances are sums of squares, hence the squared ratio. With ratio 0.5 and t2 = 1000 the
        // limit is 250: 249 passes and 250 fails.
        if (!(t1 < RealToInt(limit))) {
            continue;
        }
        list->matchIdx[list->count] = static_cast<int16_t>(matchStart + p);
        list->refIdx[list->count] = static_cast<int16_t>(refIndex[i1]);
        list->distance[list->count] = t1;
        ++list->count;
    }
}

int SearchBlock5X5(const int32_t* matchDesc, const SurfBlockEntry* matchTable, const int32_t* refDesc,
                   const SurfBlockEntry* refTable, int a, int b, float ratio, SurfMatchList* list)
{
    auto* scratch = static_cast<int32_t*>(std::malloc(kSurfCandidateScratch * sizeof(int32_t)));
    if (scratch == nullptr) {
        printf("malloc failed\n");
        return -1000;
    }
    list->count = 0;
    for (int q = 0; q < a; ++q) {
        for (int r = 0; r < b; ++r) {
            const SurfBlockEntry& block = matchTable[r * a + q];
            if (block.count <= 0) {
                continue;
            }
            const int q0 = std::max(q - 2, 0);
            const int q1 = std::min(q + 2, a - 1);
            SurfCandidateRun runs[5];
            int runCount = 0;
            for (int wr = std::max(r - 2, 0); wr <= std::min(r + 2, b - 1); ++wr) {
                const SurfBlockEntry* row = refTable + wr * a;
                int count = 0;
                for (int wq = q0; wq <= q1; ++wq) {
                    count += row[wq].count;
                }
                // Neighbouring blocks of a row follow each other in point order, so one start and
                // the summed count cover the whole window row.
                runs[runCount++] = SurfCandidateRun{refDesc + static_cast<ptrdiff_t>(row[q0].start) * kSurfDescLen,
                                                    row[q0].start, count};
            }
            MatchBlockFeatures(matchDesc, block.start, block.count, runs, runCount, ratio, scratch, list);
        }
    }
    std::free(scratch);
    // Blocks are visited column by column, so this cut drops the matches found last, those of the
    // rightmost block columns.
    if (list->count > kSurfReportedMatches) {
        list->count = kSurfReportedMatches;
    }
    return 0;
}

int MatchFeaturesByBlocks(const SurfFeatureSet* matchSet, const SurfFeatureSet* refSet, SurfMatchList* list,
                          const float* ratio, int a, int b)
{
    if (matchSet == nullptr || refSet == nullptr || list == nullptr || ratio == nullptr || a <= 0 || b <= 0) {
        return -989;
    }
    const size_t entries = static_cast<size_t>(a) * b;
    auto* matchTable = static_cast<SurfBlockEntry*>(std::malloc(entries * sizeof(SurfBlockEntry)));
    auto* refTable = static_cast<SurfBlockEntry*>(std::malloc(entries * sizeof(SurfBlockEntry)));
    if (matchTable == nullptr || refTable == nullptr) {
        printf("malloc failed\n");
        // One of the two may have been allocated; free ignores a null pointer.
        std::free(matchTable);
        std::free(refTable);
        return -1000;
    }
    BuildBlockIndexTable(matchSet, a, b, matchTable);
    BuildBlockIndexTable(refSet, a, b, refTable);
    // Kept so that a failed search leaves the caller's count as it was.
    const int32_t saved = list->count;
    const int ret =
        SearchBlock5X5(matchSet->descriptors, matchTable, refSet->descriptors, refTable, a, b, *ratio, list);
    std::free(matchTable);
    std::free(refTable);
    if (ret != 0) {
        printf("SearchBlock5X5 failed\n");
        list->count = saved;
    }
    return ret;
}
