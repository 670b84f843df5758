// The multiply-with-carry generator of the robust estimators and the kd-tree: a 64-bit state,
// s = (s mod 2^32) x 4164903690 + floor(s / 2^32). The product never leaves 64 bits.
#pragma once
#include <cstdint>

constexpr uint64_t kMwcSeed = ~0ull;  // every bit set
constexpr uint64_t kMwcMultiplier = 4164903690ull;

inline uint32_t MwcNext(uint64_t* state)
{
    *state = (*state & 0xffffffffull) * kMwcMultiplier + (*state >> 32);
    return static_cast<uint32_t>(*state);
}

// One step, then the low word's remainder in a range of `range` values (range above 0).
inline uint32_t MwcDraw(uint64_t* state, uint32_t range)
{
    return MwcNext(state) % range;
}
