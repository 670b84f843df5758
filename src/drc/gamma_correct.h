// Applying an ISP gamma curve to 16-bit planes on the CPU.
#pragma once
#include <cstdint>

#include "pipeline/gamma_tables.h"

// Expands def to a table of bits in and bits out and maps every sample of height rows of width
// samples (stride apart in both images) through it, in place when in equals out. Samples at or
// above 2^bits use the table's last entry. 0; -995 for null images; -989 when the table record
// cannot be cleared; the GammaIspInit status on failure. The table is released before return.
int GammaCorrectIsp(const GammaDefParam* def, const uint16_t* in, uint16_t* out, int width, int height, int stride,
                    int bits);
