// Block-wise matching of SURF points (fixed-point detector sets): each point of the match image
// is compared only with the reference points of the 5 x 5 blocks of 32 x 32 px around its own
// block, and a match stands when its best distance beats ratio^2 times the second best. The
// sets store their points block by block; the block counters give each block's share.
#pragma once
#include <cstdint>

#include "registration/surf_detector.h"

constexpr int kSurfMaxMatches = 1600;
constexpr int kSurfReportedMatches = 992;
constexpr int kSurfCandidateScratch = 250;  // distances of one point's window (1000 bytes)

struct SurfMatchList {
    int16_t matchIdx[kSurfMaxMatches];  // point of the match image
    int16_t refIdx[kSurfMaxMatches];    // point of the reference image
    int32_t distance[kSurfMaxMatches];
    int32_t count;
};

struct SurfBlockEntry {
    int16_t start;  // first point of the block in the set's order
    int16_t count;
};
static_assert(sizeof(SurfBlockEntry) == 4, "SurfBlockEntry layout");

// Candidate run: the neighbouring blocks of one window row, adjacent in point order.
struct SurfCandidateRun {
    const int32_t* descriptors;
    int32_t start;
    int32_t count;
};

// Index of the first smallest value (INT32_MAX and 0 for an empty array).
int ArgMinInt(const int32_t* values, int n, int32_t* minValue);

// Table of a columns x b rows: border columns 0, a - 2 and a - 1 hold no point; the others take
// the set's counters in turn. Counts are cut so that no block reaches past the set's points.
void BuildBlockIndexTable(const SurfFeatureSet* set, int a, int b, SurfBlockEntry* table);

// One block of the match image against up to five runs; appends its matches.
void MatchBlockFeatures(const int32_t* matchDesc, int matchStart, int matchCount, const SurfCandidateRun* runs,
                        int runCount, float ratio, int32_t* scratch, SurfMatchList* list);

// Every block against its 5 x 5 window. 0 or -1000 ("malloc failed" on standard output).
int SearchBlock5X5(const int32_t* matchDesc, const SurfBlockEntry* matchTable, const int32_t* refDesc,
                   const SurfBlockEntry* refTable, int a, int b, float ratio, SurfMatchList* list);

// Builds both tables and searches; the list's count is set on success (at most 992 reported).
// 0, -1000 ("malloc failed") or the search's failure ("SearchBlock5X5 failed").
int MatchFeaturesByBlocks(const SurfFeatureSet* matchSet, const SurfFeatureSet* refSet, SurfMatchList* list,
                          const float* ratio, int a, int b);
