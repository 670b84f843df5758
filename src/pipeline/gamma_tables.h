// Gamma curves of the per-frame record as the stages use them: a sampled curve (GammaDefParam,
// the host's points as 16-bit values with their bit depths) and its expansion into a lookup
// table with one entry per input code (GammaLut), rescaled to a chosen output bit depth.
//
// Both records are plain values kept by the caller; each owns only its table (a tracked pool
// block), which the matching Uninit call releases.
#pragma once
#include <cstdint>

constexpr int kGammaMinPoints = 2;
constexpr int kGammaMaxPoints = 257;  // 2^8 + 1: the ISP curves of the per-frame record
constexpr int kGammaMaxBits = 16;     // table entries and samples are 16-bit

struct GammaDefParam {
    int32_t inBits;   // the point count minus one is 2^inBits
    int32_t outBits;  // bit depth of the point values
    int32_t count;    // number of points
    int16_t* table;   // the points
};

struct GammaLut {
    int32_t inBits;   // the table has 2^inBits entries
    int32_t outBits;  // entries lie in [0, 2^outBits - 1]
    uint16_t* table;
};

// Copies the low 16 bits of count points (tag "GammaDefInitFromRunInfo"). 0; -999 for a count
// outside 2..257 or not 2^d + 1, or outBits outside 1..16; -995 for null arguments; -1000 when
// the table is not allocated (the record is then left as it was).
int GammaDefInitFromRunInfo(const int32_t* points, int count, int outBits, GammaDefParam* def);

// Expands the curve to 2^inBits entries of outBits bits (tag "GammaIspInit"): points are
// interpolated linearly, the last segment from point 2^d - 1 on is held flat. 0; -999 for bit
// depths outside 1..16 or a curve whose count is not 2^inBits + 1 (nothing changed); -995 for a
// null record or curve table; -1000 when the table is not allocated.
int GammaIspInit(const GammaDefParam* def, int inBits, int outBits, GammaLut* lut);

// Release the table (tags "GammaDefUninit", "GammaUninit") and clear its pointer; harmless on a
// released record.
void GammaDefUninit(GammaDefParam* def);
void GammaUninit(GammaLut* lut);
