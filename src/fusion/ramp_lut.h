// Piecewise-linear 16-bit tables indexed by a sample value: yStart below xStart, a straight ramp
// from xStart to xEnd, yEnd from xEnd on. The fusion's weight tables use 1024 as full weight.
#pragma once
#include <cstdint>

constexpr int kRampLutEntries = 65536;

struct RampLutPoints {
    uint16_t xStart;
    uint16_t xEnd;
    uint16_t yStart;
    uint16_t yEnd;
};

// {(int)(lo x maxValue), (int)(hi x maxValue), 0, 1024}, products truncated to 16 bits.
RampLutPoints RampFromFractions(float lo, float hi, int maxValue);

// All 65536 entries.
void BuildRampLutU16(uint16_t* table, const RampLutPoints* points);
// The same ramp, entries up to and including last (the yEnd fill stops there).
void FillRampLutU16(uint16_t* table, const RampLutPoints* points, unsigned last);
