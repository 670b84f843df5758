// The reference image's feature selection started ahead of its registration call, on a thread
// of its own, so that it runs while the calling thread converts the frame being registered on
// the GPU.
//
// When the context has no reference pyramids yet (the request's first registration), the thread
// then builds them too, into blocks of its own, for the tracking call to take.
//
// A selection ahead reads only the reference image and writes only its own feature list and
// pyramids and the handle's 16-bit work image, which nothing else touches until the
// registration call takes the result. The registration call takes it only when it would select exactly that (same image,
// geometry, work image, pre-smoothing radius and selection settings) and otherwise selects as
// usual, so the features and every log line of the selection stay what they were; only the
// "features detected" line is written when the result is taken, not when it is made.
#pragma once
#include "common/pic.h"
#include "registration/klt_context.h"
#include "registration/mfnr_types.h"

// Starts selecting features on refImage (8-bit) with the handle's context, the pre-smoothing
// radius of `iso` and workImage's first plane as scratch. Nothing is started when the handle has
// no context or a selection ahead is already held, or an input is unusable. Returns 1 when
// started, else 0.
int KltStartSelectionAhead(KltHomographyHandle* handle, const Pic* refImage, const Pic* workImage, int iso);

// For the selection of the current call (handle's refImage, width, height, imgTmp and context,
// its pre_smooth_rad already set): waits for the selection ahead and, when it matches and
// succeeded, fills the list with its slots, writes the normalised window back into the context,
// hands the pyramids built ahead to the context's `ready` slot (klt_context.h), logs the
// selection's line and returns true. Otherwise returns false (the caller selects). The
// selection ahead is gone either way.
bool KltTakeSelectionAhead(KltHomographyHandle* handle, int stride, KLTFeatureList* list);

// Waits for the selection ahead, if any, and drops it.
void KltDropSelectionAhead(KltHomographyHandle* handle);
