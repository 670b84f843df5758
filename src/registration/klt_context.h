// The KLT tracker's settings, derived border and cached reference pyramids (one tracking
// context per registration handle), and the feature lists the selection and the tracker
// exchange. Both come from the tracked pool.
#pragma once
#include <cstdint>

#include "config/mfnr_config.h"

// A reference image's pyramid and gradient pyramids built before the tracking call that needs
// them (klt_select_ahead.h), with the shape they were built for.
struct KltReadyPyramids {
    unsigned char** image;
    int16_t** gradX;
    int16_t** gradY;
    int32_t levels;
    int32_t width;
    int32_t height;
};

struct KLTTrackingContext {
    int32_t minFeatureDistance;  // spacing the selection keeps between features of one block
    int32_t windowWidth;         // odd, at least 3
    int32_t windowHeight;        // odd, at least 3
    int32_t optionFlags[4];      // zero; not read
    int32_t min_eigenvalue;      // selection: a corner score must exceed it
    float min_determinant;       // tracking: smaller gradient determinant fails the window
    float min_displacement;      // tracking: step below which the iteration stops
    int32_t max_iterations;      // tracking: per pyramid level
    float max_residue;           // tracking: largest mean absolute difference per window pixel
    float smoothFactors[3];      // 1.0, 0.1, 0.9; not read
    float step_factor;           // tracking: multiplier of every Newton step
    int32_t sampleSkip;          // zero; not read
    int32_t borderX;             // margin without selected features; tracked ones ending there are lost
    int32_t borderY;
    int32_t nPyramidLevels;      // level 0 is the full image
    int32_t subsampling;         // size ratio of neighbouring levels
    int32_t divnum_x;            // selection blocks across
    int32_t divnum_y;            // selection blocks down
    int32_t fnum_block;          // features per block at most
    int32_t multipleBackPoint;   // repetitions of background points before the robust fit
    int32_t pre_smooth_rad;      // box pre-smoothing radius before selection; 11 at creation
    unsigned char** pyramidImage;  // nPyramidLevels level planes of the reference image
    int16_t** pyramidGradX;        // their horizontal gradients
    int16_t** pyramidGradY;        // their vertical gradients
    int32_t pyramidsAllocated;     // 1 once the three pyramids exist
    int32_t refPyramidValid;       // 1: the pyramids belong to the current reference image
    int32_t pyramidWidth;          // image size the three pyramids were allocated for
    int32_t pyramidHeight;
    // An image tracked now and taken as the reference later (the first E-short frame) keeps the
    // pyramid its tracking built, so that the reference rebuild only adds the gradients.
    int32_t keepTrackedPyramid;    // 1: the next tracking call keeps the other image's pyramid
    int32_t useKeptPyramid;        // 1: the next reference rebuild is of the kept image
    unsigned char** keptPyramid;   // keptLevels levels of a keptWidth x keptHeight image
    int32_t keptLevels;
    int32_t keptWidth;
    int32_t keptHeight;
    // Set by the caller just before the tracking call whose reference image they were built
    // from; that call takes them in place of allocating and building its own.
    KltReadyPyramids ready;
};

// Feature values: 0 or more is the selection score or the tracking residue; the codes below say
// why a slot holds no feature (its x and y are then -1).
constexpr int32_t kKltEmpty = -1;             // fewer features were selected than the list holds
constexpr int32_t kKltSmallDeterminant = -2;  // gradient determinant below min_determinant
constexpr int32_t kKltLost = -4;              // left the image level or ended in the border
constexpr int32_t kKltLargeResidue = -5;      // residue above max_residue x window area

struct KLTFeature {
    float x;  // pixels, (0, 0) the centre of the top-left pixel
    float y;
    int32_t val;
};
static_assert(sizeof(KLTFeature) == 12, "KLTFeature layout");

// One block: this header, nFeatures pointers, then nFeatures records; entry i points to record i.
struct KLTFeatureList {
    int32_t nFeatures;
    KLTFeature** feature;
};
static_assert(sizeof(KLTFeatureList) == 16 && sizeof(KLTFeature*) == 8, "KLTFeatureList layout");

// Bytes of a list block with n slots: 16 + 20 n (16 for n of 0 or less).
constexpr int64_t KLTFeatureListBytes(int n) { return 16 + 20 * static_cast<int64_t>(n > 0 ? n : 0); }

// Size vector of the context: {minFeatureDistance, windowWidth, windowHeight, nPyramidLevels}.
constexpr int kKltSizeVectorLength = 4;

// Fills the context from the tracking tuning and the size vector, fixes the windows and derives
// the border. 0, or -989 when clearing the context fails (logged, nothing more written) or an
// input is missing.
int KLTCreateTrackingContext(const MfnrTcParams* tc, KLTTrackingContext* context, const int32_t sizeVector[4]);

// Returns the pyramids' levels and arrays, then the context; a null context is ignored.
void KLTFreeTrackingContext(KLTTrackingContext* context);
// Twin of the above with its own release tags.
void KltFreeTrackingContext(KLTTrackingContext* context);
// Returns `levels` level planes and the array; a null array is ignored.
void KLTFreePyramid(void** pyramid, int levels);

// Shrinks the border to at most 0.2 of the frame's width and height: each round divides both
// borders by the subsampling and drops one pyramid level, never below one level. The rounds end
// when both fit, when both borders are 0 or when the subsampling is below 2 (it cannot shrink
// them). The size-dependent extra levels are the caller's.
void KLTFitBorderToFrame(KLTTrackingContext* context, int width, int height);

// Window fix alone: each of width and height made odd, then at least 3.
void NormalizeWindowSize(KLTTrackingContext* context);
// Window fix and border derivation again on a filled context.
void UpdateTrackingBorder(KLTTrackingContext* context);

// Lays a list of n slots out in `block` of blockBytes bytes (cleared first): 0, or -989 when
// clearing fails or the block is smaller than KLTFeatureListBytes(n).
int KLTCreateFeatureList(int n, int blockBytes, void* block);
// Allocating form: a new list of n slots from the pool, or null.
KLTFeatureList* KLTCreateFeatureList(int n);
// Returns the list's block to the pool.
void KLTFreeFeatureList(KLTFeatureList* list);

// Features whose value is 0 or more.
int CountTrackedFeatures(const KLTFeatureList* list);
