// The multi-frame alignment driver: what the front end calls for every frame of a request.
//
//   frame 0          KovraMfnrInit(isp, runInfo, 0)   the five half-size images
//   reference frame  KovraMfnrInit(isp, runInfo, 1)   limits, tables, tracker, trace buffer
//   every frame      ProcessYuvAlign(runInfo, isp)    after the GPU step wrote the grey image
//   closing steps    ImgMemoryFree(&mfnr)             (mfnr_types.h) whatever a request left
//
// ProcessYuvAlign registers every frame after the reference frame to it (KLT tracking and a
// robust fit, slot i - 1 of StMfnrRegInfo), checks the matrix against the ISO limits and marks a
// failing frame out of the fusion; a frame before the reference frame cannot be registered and
// is marked out of the fusion. With two E-short frames the second one is skipped at its own call
// and, at the last frame, registered to the first; its slot then holds H(1 to 2) x slot(e1)
// (slots take reference positions to the frame's, column vectors), checked like a frame's own,
// and it leaves the fusion when the first E-short frame is out of it.
// The last frame releases the images, the tracker, the brightness table and the front end's
// de-gamma tables.
//
// The reference frame's set-up reads the tuning but never writes it: the brightness switch-off
// of a bright scene and the noise-profile gain apply to this request only.
//
// Caller's thread; the tracker runs its own pool tasks and returns before the driver goes on.
#pragma once
#include <cstdint>

#include "pipeline/algo_context.h"
#include "registration/mfnr_types.h"

constexpr int kMfnrInitImages = 0;     // KovraMfnrInit mode: frame 0
constexpr int kMfnrInitReference = 1;  // KovraMfnrInit mode: the reference frame

// Mode 0: greyRef, greyMatch, greyEShort1, greyEShort2 (8-bit) and workU16 (four 16-bit planes),
// each (width >> 1) x (height >> 1) with a stride of that width rounded up to 64; images of an
// earlier call are released first. Mode 1: the request's parameters (see the file comment), the
// KLT tracker for the full frame size, the trace buffer (tag "KovraMfnrSoftISPParamInit2") and
// the brightness table; reads the reference frame's ISO and exposure time from the soft-ISP
// record's raw information, which the front end has set. regValid becomes 1 when mode 1 succeeds
// and 0 when it fails; a failed mode 1 leaves nothing of its own allocated.
// Returns 0, -999 (other mode), -995 (null record, frame below 2 x 2, bit width outside 1..16),
// -1000, -989 or the tracker's status.
int KovraMfnrInit(StSoftIspParam* isp, KovraRunInfoT* runInfo, int mode);

// One frame, the soft-ISP record's curFrameIdx. Returns 0 (also for a frame kept out of the
// fusion), at the last frame the E-short pair's warning 1003, or a negative status: -995 (null
// record, frame index outside the request, images missing), -989, or the tracker's.
int ProcessYuvAlign(KovraRunInfoT* runInfo, StSoftIspParam* isp);

// ---- steps, exposed for their tests ----

// Frame 0: the links, the E-short pair (runEShort, eShortIdx1, eShortIdx2, eShortAroundRef);
// every frame: the per-frame values. Returns 0.
int InitAlignParams(StMfnrParam* mfnr, StSoftIspParam* isp, const KovraRunInfoT* runInfo);

// The six bounds of a registration: |h5|, |h2| <= threshTranslate, |h6|, |h7| <= threshZoom,
// |h0 - 1|, |h4 - 1| <= threshRotate. A NaN or infinite entry (or limit) fails.
bool HMatrixWithinLimits(const HMatrix* h, const StMfnrParam* mfnr);

// Marks frame frameIdx out of the fusion when kltStatus is a warning (>= 1) or, with status 0,
// when h fails its bounds; with regMaskMode 1 also fills the registration mask with 255 and sets
// ghostPercent to 1. checkFace != 0 then tests the face matrix of the frame's slot and clears
// its face count on failure. Returns 0, or -989 when the mask cannot be filled.
int CheckHMatrixContrast(int kltStatus, StMfnrParam* mfnr, const HMatrix* h, int checkFace, int frameIdx,
                         int frameClass);

// The E-short pair at the last frame: greyEShort2 registered to greyEShort1 with background
// priority, checked, stored in hMatrixEShort12 (and its copy in the long-fusion block) and
// chained into slot eShortIdx2 - 1 as H12 x slot(eShortIdx1), divided by its h8. Returns 0, or
// 1003 with frame eShortIdx2 out of the fusion: the pair's check failed (nothing stored), the
// chained matrix failed the bounds, or frame eShortIdx1 is out of the fusion or before the
// reference frame (the slot is then the identity); or a negative status.
int HomographyEShort(StMfnrParam* mfnr, const StRawInfo* rawInfo);

// Called by the front end before the frame's GPU conversion (runInfo is the frame's record):
// when this frame's registration will select features (the first frame registered to the
// reference frame, or the E-short pair at the last frame), that selection starts now on a
// thread of its own (klt_select_ahead.h) and runs beside the conversion; the registration takes
// its result. Nothing else of the registration moves, and its results are the same.
void StartAlignSelectionAhead(StSoftIspParam* isp, const KovraRunInfoT* runInfo);
// Waits for and drops a selection started ahead (the frame ended before its registration).
void DropAlignSelectionAhead(StSoftIspParam* isp);

// h divided by h8 when h8 is finite, not 0 and not 1.
void NormalizeHMatrix(HMatrix* h);

// Small motion between the two E-short frames (the limits of smallMotion): true when every
// bound holds strictly.
bool CheckSmallMovement(const HMatrix* h, const float smallMotion[6], int eShort1OutOfFusion);

// out = s x h, row-major, s on the left; out may be s or h.
void MultiplyHMatrix(const HMatrix* s, const HMatrix* h, HMatrix* out);
