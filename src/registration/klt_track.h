// Pyramidal Lucas-Kanade tracking of selected features from the reference image into another
// image of the same size, in fixed point.
//
// The reference pyramid and its gradient pyramids live in the tracking context (allocated on
// the first call, rebuilt while refPyramidValid is 0); the other image's pyramid lives for one
// call. Each feature is tracked from the coarsest level to level 0 by Newton steps on a square
// window of side windowWidth; the gradient matrix and the gradient windows come from the
// reference image alone. A feature ends with its position in the other image and its window
// residue (sum of absolute differences in grey levels), or with a failure code of
// klt_context.h. Four worker-pool tasks take the features one at a time from a shared
// dispenser; results do not depend on scheduling.
//
// Windows are sampled bilinearly with weights in 1/16384: reference samples in 1/64 grey level
// (rounded), tracked samples in 1/64 (truncated), gradient samples (sum + 1024) >> 11.
#pragma once
#include <cstdint>

#include "registration/klt_context.h"

class CDynamicScheduling;

// Tracks every valid feature of the list (val 0 or more) from refImage into image (both 8-bit,
// width x height, rows `stride` bytes apart); other features keep their records. Window fields
// are normalised and written back, and a level count below 1 becomes 1. Returns 0; -995 for a
// missing or unusable argument (also an image too small for the level count) or an empty list;
// -1000 when memory is refused (failed reference pyramids are released and pyramidsAllocated
// goes back to 0); or the failed pyramid step's status.
int KltTrackFeatures(KLTTrackingContext* context, const unsigned char* refImage, const unsigned char* image,
                     int stride, int width, int height, KLTFeatureList* features);

// The record of one tracking task.
struct TrackTask {
    const KLTTrackingContext* context;
    unsigned char** refPyramid;  // the context's reference pyramids
    int16_t** refGradX;
    int16_t** refGradY;
    unsigned char** pyramid;     // the other image's pyramid
    int16_t* scratch;            // four windows of n x n: gx, gy, reference image, tracked image
    int width;                   // level 0 size
    int height;
    KLTFeatureList* features;
    int taskIndex;
    CDynamicScheduling* dispenser;  // feature indices, shared by the four tasks
};
// Pool task body: pins its worker to the large cores and tracks the features it is handed.
void TrackFeaturesWorker(void* task, int taskIndex);

// Tracks feature `index` of the task's list through all levels. vectorForm selects the 8-lane
// window code for a window side of 11 (other sides always run the general code); both forms
// give the same records.
void KltTrackFeature(const TrackTask* task, int index, bool vectorForm);

// Sum of absolute differences, in whole grey levels ((sum >> 6) as a float), between a
// reference window (int16, 1/64 grey level, rows windowWidth apart) and the window of that size
// sampled from the level at (x, y) with the tracked-sample rule; the window's top-left pixel is
// (trunc(x) - windowWidth / 2, trunc(y) - windowHeight / 2). 0 when a side is below 1. The
// caller keeps the window and its right and lower neighbours inside the level.
float SubpixelWindowResidueU8(const unsigned char* level, int stride, int windowWidth, int windowHeight,
                              const int16_t* refWindow, float x, float y);

// Builds, for refImage, the reference pyramid and gradient pyramids that the first tracking call
// on a context in the state of `settings` (no pyramids yet) would build, with the level count it
// would choose. Returns 0 (out filled) or -995, -1000 or the failed pyramid step's status
// (out empty). Nothing of `settings` is written.
int KltBuildReadyPyramids(const KLTTrackingContext* settings, const unsigned char* refImage, int stride, int width,
                          int height, KltReadyPyramids* out);
// Returns the pyramids' levels and arrays; out becomes empty.
void KltFreeReadyPyramids(KltReadyPyramids* pyramids);
