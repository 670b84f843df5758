// Same-size 5-tap binomial smoothing of a 16-bit plane (1 4 6 4 1 / 16 in each direction), with
// shorter taps at the two samples nearest each border. The fusion's and the DRC blending's
// weight planes are smoothed with it; the two row steps are exposed for callers that smooth a
// plane band by band.
#pragma once
#include <cstdint>

// Rows: t[0] = (p0 + p1 + 1) >> 1, t[1] = (p0 + 3 p1 + 2) >> 2, the 5-tap sum inside, mirrored
// at the right end. Columns: r0 = (r0 + r1 + 1) >> 1, r1 = (r0 + 2 r1 + r2 + 2) >> 2, the 5-tap
// sum inside, mirrored at the bottom. tmp holds width x height samples (pitch width); dst may
// be src. Planes narrower or lower than 4 samples are copied unchanged.
void BinomialFilter5x5U16(const uint16_t* src, uint16_t* dst, uint16_t* tmp, int width, int height, int srcStride,
                          int dstStride);

// The horizontal step of one row (width at least 4).
void BinomialRowU16(const uint16_t* p, uint16_t* t, int width);
// The vertical step for output row y of height rows (height at least 4): rows[k] is the
// horizontally smoothed row y - 2 + k; the border rules read only the rows inside the plane.
void BinomialColumnU16(const uint16_t* const rows[5], uint16_t* out, int width, int y, int height);
