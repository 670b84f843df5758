// The raw-domain multi-frame driver of the alignment context (no caller on the request road): it
// makes a grey image from each raw Bayer frame, registers it to frame 0 with the KLT tracker and
// the checks of the YUV driver (mfnr_align.h), warps the frame's four half-size Bayer planes onto
// the reference, detects ghosts against the reference (fusion/ghost_raw.h) and adds the blend to
// the accumulation; after the last frame the sum of mergedFrames 10-bit frames is scaled to
// 14 bits into the output raw. A bypass converts one raw frame to 14 bits instead.
//
//   per frame   RunKovraMfnr(mfnr)   mfnr->curFrameIdx, mfnr->raw.rawFrame set by the caller
//
// The caller sets the alignment context as the YUV driver's set-up does (grey images, tracker,
// regInfo, frameNum, curFrameIdx, isoSpeed and expoTime per frame) and the raw block's switches,
// frame and output. With regMaskMode 1 the path makes its half-size planes and the mask at frame
// 0; ImgMemoryFree releases them with the context's images (the last frame calls it). Caller's
// thread only.
#pragma once
#include <cstdint>

#include "common/pic.h"
#include "registration/mfnr_types.h"
#include "registration/reg_types.h"

// 0, -995 (no context or results record), -989, or KovraMfnrImpl's status (1003: every frame
// mostly ghost).
int RunKovraMfnr(StMfnrParam* mfnr);

// Registration and accumulation of frame frameIdx; at the last frame the E-short registration
// and the scaling to 14 bits.
int KovraMfnrImpl(int frameIdx, StMfnrParam* mfnr);

// Grey image, registration, warp, ghost detection and blend of one frame.
int TemporalAvgUseHomography(StMfnrParam* mfnr, int frameIdx);

// The raw frame into the output at 14 bits, black levels scaled, weights of 1024, images released.
// 0 or -995 (no frame or output, a bit width outside 1..16).
int BypassKovraMfnr(StMfnrParam* mfnr);

// 8-bit grey image of a raw frame: samples clamped to 2^bits - 1, the green mean of each 2 x 2
// cell, then RunGamma (brightness run 1) or HistEqualizationBlur. 0, -995, -1000, -989.
int ProcessImage(StMfnrParam* mfnr, const Pic* raw, Pic* grey, int bits, int pattern, int half);

// Nearest warp of four planes: (x', y') = H (x, y) rounded; inside [0, w - 1) x [0, h - 1) the
// frame's sample, else (also for a position without a finite value) the reference's own.
int HomographyWarp(const Pic* frame, const Pic* reference, Pic* out, const HMatrix* h);

// Lanczos warp of every plane of src into dst (dst may be src) with the 64 weight sets of the
// fusion's warp; positions outside the plane, or without a finite value, keep the source sample.
// 0, -995 or -1000.
int HomographyWarpLanczos(const Pic* src, Pic* dst, const HMatrix* h);

// A band of 2 x 2 cells of out (one Bayer plane of the frame's size): cells of columns
// [left, right) and rows [top, bottom) (even pixel positions) sampled from src at H's position in
// cell units by bilinear interpolation (1/128 steps, (+32) >> 6 then (+128) >> 8; 1/w every fourth
// cell); positions outside src leave the cell. Cells left of `left` and from `right` on are
// mirrored from the band. 0, -995 or -989.
struct FillBlankRect {
    int left;
    int top;
    int right;
    int bottom;
};
int FillBlank3(const Pic* src, Pic* out, const HMatrix* h, const FillBlankRect* rect);

// The raw path's own images (and the mask when it made it); part of ImgMemoryFree.
void RawPathMemoryFree(StMfnrParam* mfnr);
