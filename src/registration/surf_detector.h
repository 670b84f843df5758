// Fixed-point, tile-based SURF of the SURF registration path: one determinant-of-Hessian map
// with box filters of size 21 over an integral image; 3 x 3 local maxima refined to 1/64 px; at
// most seven per 32 x 32 block; per-quadrant thresholds adapted towards about 375 points each;
// at most 1600 points; upright descriptors of 64 int32 Haar sums over 4 x 4 sub-regions,
// normalised to an L1 size of 2^18 with the sign reversed.
//
// Box layout around the centre (cx, cy), for filter size a with lobe length g = a / 3, lobe
// width l = a - 2 ((4a + 9) / 18) and mixed lobe side m:
//   Dyy: the box of columns cx - l/2 .. cx + l/2 and rows cy - 3g/2 .. cy + 3g/2, minus three
//        times its middle lobe (rows cy - g/2 .. cy + g/2); Dxx the same transposed.
//   Dxy: four m x m squares touching the centre row and column diagonally (top-left and
//        bottom-right positive, top-right and bottom-left negative), the centre row and column
//        left out.
// The allocations of this road go through the process-wide hooks below.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- allocator hooks and records shared by the SURF road ----

using SurfAllocFn = void* (*)(size_t bytes);
using SurfFreeFn = void (*)(void* block);
// Plain heap allocation unless a caller points them elsewhere.
extern SurfAllocFn g_surfAlloc;
extern SurfFreeFn g_surfFree;

constexpr int kSurfDescLen = 64;
constexpr int kSurfMaxPoints = 1600;
constexpr int kSurfMaxBlocks = 2048;
constexpr int kSurfBlockKeep = 7;         // candidates kept per 32 x 32 block
constexpr int kSurfStartThreshold = 38800;
constexpr int kSurfFilterSize = 21;

// Distance of two descriptors: sum of trunc((p - q + 128) / 256)^2, the quotient in float.
int32_t DescriptorDistance(const int32_t* p, const int32_t* q);

struct SurfImage {
    int32_t width;
    int32_t height;
    const uint8_t* data;  // rows `width` bytes apart
};

struct SurfPlaneU8 {
    int32_t width;
    int32_t height;
    int32_t stride;
    uint8_t* data;
};

struct SurfIntegral {
    int32_t width;  // image width + 1
    int32_t height;
    int32_t stride;
    uint32_t* data;  // first row and column zero
};

struct SurfResponseMap {
    int32_t* data;  // width x height, the response at each filter centre
    int32_t filterSize;
    int32_t step;
    int32_t width;
    int32_t height;
    int32_t stride;
};

enum SurfQuadrant { kSurfTopLeft = 0, kSurfTopRight = 1, kSurfBottomLeft = 2, kSurfBottomRight = 3 };

struct SurfContext {
    int32_t quadCount[4];  // points by quadrant, SurfQuadrant order
    int32_t width;         // input width rounded down to 32
    int32_t height;        // input height rounded down to 64
    int32_t stride;
    SurfPlaneU8 image;
    SurfIntegral integral;
    SurfResponseMap responses;
    int32_t threshold[4];  // adapted in place from image to image
};

struct SurfCandidate {
    int32_t x;  // 1/64 px
    int32_t y;
    int32_t scale;
    int32_t response;
    uint16_t block;
};
static_assert(sizeof(SurfCandidate) == 20, "SurfCandidate layout");

// Caller-owned arrays of kSurfMaxPoints points (x, y in 1/64 px, scale) and descriptors.
struct SurfFeatureSet {
    int32_t* points;       // 3 per point
    int32_t* descriptors;  // kSurfDescLen per point
    int32_t count;
    uint8_t blockCount[kSurfMaxBlocks];  // points kept per 32 x 32 block
};

// ---- detection road ----

// Sets the context up for the image. 0, -995 (more than 2048 blocks, or no image), -1000, -989.
int SurfInitParams(const SurfImage* image, SurfContext* ctx);
// Set-up, detection, descriptors and release of the context's buffers. 0 or the first failure.
int SurfDetectAndDescribe(const SurfImage* image, SurfFeatureSet* set, SurfContext* ctx);
// Detection on a context already set up, without descriptors.
int SurfDetect(SurfContext* ctx, SurfFeatureSet* set);
// Descriptors of every point of the set, from the context's image. 0 or -989.
int SurfDescribe(const SurfContext* ctx, SurfFeatureSet* set);
void SurfReleaseParams(SurfContext* ctx);

// ---- steps, for the tests ----

void SurfIntegralImage(SurfContext* ctx);
// Responses of one filter size (9, 15, 21 or 27) into the response map.
void SurfComputeResponses(SurfContext* ctx, int filterSize);
// Candidates of the response map block by block (at most kSurfBlockKeep per block), with the
// left and right point counts of the top and bottom halves in ctx->quadCount.
void GetIpoints(SurfContext* ctx, SurfCandidate* candidates, int* count);
// Caps the half counts at 2804; returns the candidate count (the sum of the four).
int SurfCapQuadCounts(SurfContext* ctx);
// Quadrant of a candidate: right by the right-half test of x, bottom by its block's band.
int SurfCandidateQuadrant(const SurfContext* ctx, const SurfCandidate* c);
// Adapts the stored thresholds from ctx->quadCount and writes the selection thresholds.
void SurfAdaptThresholds(SurfContext* ctx, const SurfCandidate* candidates, int count, int32_t selection[4]);
// Keeps, in order, each candidate above its quadrant's selection threshold, at most 1600.
void SurfKeepPoints(const SurfContext* ctx, const SurfCandidate* candidates, int count, const int32_t selection[4],
                    SurfFeatureSet* set);
// The descriptor of one point (x, y in 1/64 px) into `desc` (cleared first).
void SurfPointDescriptor(const SurfPlaneU8* image, int32_t x, int32_t y, int32_t scale, int32_t* desc);
