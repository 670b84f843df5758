// Float box mean by prefix sums: every sample becomes the mean of the window of radius r
// around it, cut at the plane's edges. Window sums come from prefix sums down the columns, then
// along the rows, all in single precision (their rounding grows with the plane); the counts are
// divided out afterwards. Rows are packed; source and destination may be the same plane.
#pragma once

// 0; -995 null plane, negative radius, or width or height below 2r + 1; -1000 no work plane.
int BoxFilterF32(const float* src, float* dst, int width, int height, int radius);
// The clipped window sums into dst; work holds width x height floats.
void BoxSumF32(const float* src, float* dst, int width, int height, int radius, float* work);
// Divides the window sums in place by their sample counts (middle columns: multiplies by the
// reciprocal of the count, taken once per row).
void NormalizeBoxSumF32(float* dst, int width, int height, int radius);
