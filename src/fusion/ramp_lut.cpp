/*
 * Fills lookup tables that rise linearly between two sample values, so that weighting a pixel
 * takes one table read.
 */
#include "fusion/ramp_lut.h"

RampLutPoints RampFromFractions(float lo, float hi, int maxValue)
{
    const float m = static_cast<float>(maxValue);
    return {static_cast<uint16_t>(static_cast<int>(lo * m)), static_cast<uint16_t>(static_cast<int>(hi * m)), 0,
            1024};
}

// last limits just the constant tail, so the table must have room for xEnd entries whatever last
// is. The division truncates: rising from 0 at 100 to 1024 at 103, entry 101 holds 341. Equal x
// values give a step and skip the division.
void FillRampLutU16(uint16_t* table, const RampLutPoints* points, unsigned last)
{
    const int xStart = points->xStart;
    const int xEnd = points->xEnd;
    const int yStart = points->yStart;
    const int yEnd = points->yEnd;
    for (int i = 0; i < xStart; ++i) {
        table[i] = static_cast<uint16_t>(yStart);
    }
    const int span = xEnd - xStart;
    for (int j = 0; j < span; ++j) {
        table[xStart + j] = static_cast<uint16_t>(yStart + ((yEnd - yStart) * j) / span);
    }
    const unsigned top = last < static_cast<unsigned>(kRampLutEntries) ? last : kRampLutEntries - 1u;
    for (unsigned i = static_cast<unsigned>(xEnd); i <= top; ++i) {
        table[i] = static_cast<uint16_t>(yEnd);
    }
}

void BuildRampLutU16(uint16_t* table, const RampLutPoints* points)
{
    FillRampLutU16(table, points, kRampLutEntries - 1u);
}
