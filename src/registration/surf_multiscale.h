// Multi-scale SURF features for the kd-tree matching road: octaves of box-filter
// determinant-of-Hessian layers over an integral image, maxima of 3 x 3 x 3 neighbourhoods
// refined in position and scale, and upright 64-value descriptors weighted by a Gaussian table
// and normalised to unit length in fixed point (v x 32768 / |v / 256|: an L2 size of 2^23). Positions are in 1/256 px.
//
// Box layout of a layer of filter size z (lobe length g = z / 3, lobe width m = z - 2((4z+9)/18)),
// around the centre (cx, cy) of the z x z box:
//   Dyy: columns cx - m/2 .. cx + m/2 over all z rows, minus three times the middle lobe (rows
//        cy - g/2 .. cy + g/2); Dxx the same transposed.
//   Dxy: four g x g squares touching the centre row and column diagonally (top-left and
//        bottom-right positive), the centre row and column left out.
// Map position (r, c) of a layer with step s holds the box whose top-left is
// (s (c - Y), s (r - Y)), Y = (z / 2) / s; 0 where the box leaves the image.
#pragma once
#include <cstddef>
#include <cstdint>

struct SurfMsImage {
    int32_t width;
    int32_t height;
    int32_t stride;  // bytes
    const uint8_t* data;
};

struct SurfMsPoint {
    int32_t rawX;  // unrefined, 1/256 px
    int32_t rawY;
    int32_t x;  // refined, 1/256 px
    int32_t y;
    int32_t response;
    int32_t scale;  // px of filter size
};
static_assert(sizeof(SurfMsPoint) == 24, "SurfMsPoint layout");

struct SurfMsLayer {
    int32_t* map;
    int32_t filterSize;
    int32_t step;
    int32_t width;
    int32_t height;
    int32_t reserved[2];
};
static_assert(sizeof(SurfMsLayer) == 32, "SurfMsLayer layout");

struct SurfMsParams {
    float threshold;
    int32_t octaves;
    int32_t layers;  // middle layers per octave
    int32_t grid;    // descriptor grid, 20
    uint8_t* work;   // integral image, layer table and maps are carved from here
    size_t workBytes;
};

// Caller's arrays of kSurfMaxPoints points and descriptors.
struct SurfMsOutput {
    SurfMsPoint* points;
    int32_t* descriptors;
    int32_t count;
};

constexpr int kSurfGaussSide = 20;
// The 20 x 20 descriptor weights (sigma 3.3 cells, peak 246352), built from its quarter.
const int32_t* SurfGaussianTable();

// Bytes of the work area for an image and octave and layer counts.
size_t SurfMultiScaleWorkBytes(int width, int height, int octaves, int layers);

// Points and descriptors of the image. 0, -989 (bad input or a failed clear), -1000 (work area
// too small or descriptor allocation). Logs "registration_surf: key_points number:%d\n".
int GetSurfFeature(const SurfMsImage* image, SurfMsOutput* out, const SurfMsParams* params);

// ---- steps, for the tests ----
int SurfMsIntegral(const SurfMsImage* image, int32_t* integral);
// Responses of one layer from an integral image of (width + 1) x (height + 1).
void SurfMsLayerResponses(const int32_t* integral, int width, int height, SurfMsLayer* layer);
// Descriptors of `count` points; the array (count x 256 bytes) is cleared first.
int GenerateDiscriptorSimple(const SurfMsPoint* points, int32_t* descriptors, const SurfMsParams* params,
                             const SurfMsImage* image, int count);
