// One 32-bit word of a tuning row that mixes ints and floats, by position.
#pragma once
#include <cstdint>

union CfgWord {
    int32_t i;
    float f;
};
static_assert(sizeof(CfgWord) == 4, "CfgWord size");
