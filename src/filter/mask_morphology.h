// Mask and grey-level morphology on 8-bit planes (rows stride bytes apart) and the interpolated
// 16-bit table lookup of the exposure fusion.
//
// Masks: 0 is background, any other value set; dilations switch pixels on with 255, erosions
// off with 0. Windows are (2 rx + 1) x (2 ry + 1) rectangles cut to the plane, except EroMin and
// DilMax, whose (2 r + 1)^2 squares clamp coordinates into the plane. The in-place members read
// a private pool copy of the plane (tag: the member's name), so every output comes from the
// samples as they were before the call.
//
// Statuses: 0; -1000 a pool block could not be had; -989 a checked copy or fill failed; -995 a
// refused argument (null plane, stride below the width, scale below 1); or a called member's.
#pragma once
#include <cstdint>

// Every pixel with a pixel equal to value in its window becomes value; the others keep theirs.
// Any radius (negative ones count as 0; windows are cut to the plane); planes up to 65535 rows.
// The counting code of ErosionDilationFunctionOpt (box_filter.h).
int ErosionDilation(unsigned char* plane, int width, int height, int stride, int rx, int ry, unsigned char value);

// Set pixels become 255; background pixels with a set pixel in their window become 255.
int DilationSp(unsigned char* plane, int width, int height, int stride, int rx, int ry);
// As DilationSp, but set pixels keep their value; *count (when given) receives the number of
// set pixels of the result.
int Dilation(unsigned char* plane, int width, int height, int stride, int rx, int ry, int* count);
// DilationSp at 1/8 resolution: 8 x 8 means, radius / 8 + 1, nearest up-sampling into dst over
// (8 (width / 8)) x (8 (height / 8)) pixels with dst rows stride apart.
int FastDilation(const unsigned char* src, unsigned char* dst, int width, int height, int stride, int radius);

// Set pixels become 0 when their window holds a background pixel; rows width bytes apart.
int Erosion(unsigned char* plane, int width, int height, int rx, int ry);
int ErosionStride(unsigned char* plane, int width, int height, int stride, int rx, int ry);
// 255 where at least threshold pixels of the square window of radius r (cut to the plane) are
// odd, else 0; into dst, or into src when dst is null. A negative r gives an empty window.
int ErosionMicro(unsigned char* src, unsigned char* dst, int width, int height, int stride, int r, int threshold);

// Grey minimum and maximum of the square window; src may be dst; a negative r copies.
int EroMin(const unsigned char* src, unsigned char* dst, int width, int height, int stride, int r);
int DilMax(const unsigned char* src, unsigned char* dst, int width, int height, int stride, int r);
// Reduced by scale (block means), filtered there with the same r, enlarged again (nearest) over
// (scale (width / scale)) x (scale (height / scale)) pixels of dst.
int EroMin(const unsigned char* src, unsigned char* dst, int width, int height, int stride, int r, int scale);
int DilMax(const unsigned char* src, unsigned char* dst, int width, int height, int stride, int r, int scale);

// Interpolates a 256-entry table over values of `bits` bits (clamped into 8..16):
// d = (value >> (bits - 8)) & 255; table[255] when d is 255, else table[d] plus the rounded
// fraction of the signed step to table[d + 1] (a falling table stays between its entries).
uint16_t InterpLutU16(uint16_t value, int bits, const uint16_t* table);
