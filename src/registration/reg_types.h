// Records shared by the registration code: the 3x3 homography and one tracked feature pair.
#pragma once
#include <cstddef>
#include <cstdint>

// Plane-projective transform, nine floats row-major (h0 h1 h2 / h3 h4 h5 / h6 h7 h8). It maps
// (X, Y) of the first point set onto (x, y) of the second:
//   x = (h0 X + h1 Y + h2) / (h6 X + h7 Y + h8),  y = (h3 X + h4 Y + h5) / (h6 X + h7 Y + h8).
// h2 and h5 are the translation terms, h6 and h7 the perspective terms; a fitted matrix has h8 = 1.
struct HMatrix {
    float h[9];
};
static_assert(sizeof(HMatrix) == 36, "HMatrix layout");
static_assert(offsetof(HMatrix, h) == 0, "HMatrix layout");

// One tracked feature: its reference-image position and selection value, and the position and
// tracker value found in the matched image (-1, -1, -1 when it was lost).
struct MatchPoint {
    float refX;
    float refY;
    float refVal;
    float matchX;
    float matchY;
    float matchVal;
};
static_assert(sizeof(MatchPoint) == 24, "MatchPoint layout");
static_assert(offsetof(MatchPoint, refX) == 0 && offsetof(MatchPoint, refY) == 4 &&
                  offsetof(MatchPoint, refVal) == 8 && offsetof(MatchPoint, matchX) == 12 &&
                  offsetof(MatchPoint, matchY) == 16 && offsetof(MatchPoint, matchVal) == 20,
              "MatchPoint layout");
