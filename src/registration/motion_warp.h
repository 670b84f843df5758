// Homography checks and the 4:2:0 warp of the SURF registration path.
// MotionEstimation decides whether a frame's homography (reference positions onto the frame's)
// is acceptable and finds the motion area: the reference rectangle in which both frames have
// picture, shrunk until its corners map inside the frame and aligned for 4:2:0 chroma (x, y
// even; width, height multiples of 8). The warps fill that area with a fixed-point bilinear
// warp (one perspective reciprocal per 8 columns, one source position per 2 x 2 block, 7-bit
// weights, nearest chroma) and the outside by mirroring (three planes) or with the unwarped
// frame (semi-planar). Refusals are 1003 with an info line "IMG_REGISTRATION: ..."; failed
// bounds-checked copies are -989. Plain functions, no allocation, no shared state.
#pragma once
#include <cstdint>

#include "registration/reg_types.h"

struct MotionArea {
    int32_t x;  // top-left column in the reference image
    int32_t y;  // top-left row
    int32_t width;
    int32_t height;
};
static_assert(sizeof(MotionArea) == 16, "MotionArea layout");

// Luma, then U and V (three planes), or luma and the interleaved UV plane (semi-planar; the
// third pointer unused). Luma and semi-planar chroma rows are `stride` bytes apart; three-plane
// chroma rows are YuvChromaStride(stride) bytes apart. A null chroma pointer warps luma alone.
struct YuvPlanes {
    uint8_t* plane[3];
};

constexpr int kMotionRefused = 1003;
constexpr int kMotionMaxShift = 300;  // largest accepted loss of width or height, px
constexpr int kMotionBudget = 50;     // corner evaluations of each shrinking step

// (stride / 2 + 63) rounded down to a multiple of 64.
constexpr int YuvChromaStride(int stride) { return (stride / 2 + 63) & ~63; }

// H maps (X, Y) with the denominator h6 X + h7 Y + 1 (h8 taken as 1).
void MapHomography(const HMatrix* H, float X, float Y, float* u, float* v);

// Checks H and computes the motion area of a width x height frame. The area is written only on
// success (0); 1003 for a non-finite or singular H or inverse, an inverse perspective term above
// 0.0001, spans that do not overlap, a loss above 300 px, or a shrink or alignment that fails.
int MotionEstimation(const HMatrix* H, int width, int height, MotionArea* area);

// Shrinks the area until its top-left, bottom-left and top-right corners map to non-negative
// positions (50 evaluations in all, NaN counts as negative). 0 or 1003.
int CheckResultMin(const HMatrix* H, int* x, int* y, int* areaWidth, int* areaHeight);
// Shrinks the area until its bottom-right, top-right and bottom-left corners map within
// (width - 2, height - 2), then cuts it to the frame. 0 or 1003.
int CheckResultMax(const HMatrix* H, int* x, int* y, int* areaWidth, int* areaHeight, int width, int height);
// Aligns the area for 4:2:0 (x, y even, sizes multiples of 8) and accepts it when it starts
// inside the frame and covers more than half of each dimension. 0 or 1003.
int CheckResultArea(int width, int height, int* x, int* y, int* areaWidth, int* areaHeight);
// Non-zero when x >= width, y >= height, areaWidth <= width / 2 or areaHeight <= height / 2.
int CheckAreaBounds(int width, int height, int x, int y, int areaWidth, int areaHeight);

// Warps the area of `src` into `dst` (three planes), then mirrors the rest. Source positions are
// clamped into the frame. 0 or -989.
int AffineTransformYuV420(const YuvPlanes* src, const YuvPlanes* dst, const HMatrix* H, const MotionArea* area,
                          int width, int height, int stride);
// Fills everything of `dst` outside the area by mirroring about the area's edges. 0 or -989.
int FillBlankYuV420(const YuvPlanes* dst, int x, int y, int areaWidth, int areaHeight, int height, int stride);
// The left and right margins of the area's rows (luma and both chroma planes).
void MirrorMarginRows(int x, int stride, const YuvPlanes* planes, int areaWidth, int y, int areaRows);

// Copies the unwarped frame outside the area, then warps the area (semi-planar). 0 or -989.
int AffineTransformYuV420Sp(const YuvPlanes* src, const YuvPlanes* dst, const HMatrix* H, const MotionArea* area,
                            int width, int height, int stride);
int FillBlankFromSource(const YuvPlanes* dst, const YuvPlanes* src, int x, int y, int areaWidth, int areaHeight,
                        int width, int height, int stride);
