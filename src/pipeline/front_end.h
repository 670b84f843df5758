// The per-frame front end: the request driver calls ProcessRawFrameByFrame once for every input
// frame of a request, in order, with the caller's record of the frame, run-info copy 0 and
// soft-ISP record 0. Per frame:
//
//   InitBpsGtm            4096 and the built-in tone breakpoints into the caller's record
//   CheckRunParams        the frame's checks (frames in order, same input geometry as frame 0)
//   frame 0               record copy, frame classes, mode, InitKovra, alignment images, and the
//                         request's de-gamma and inverse tone tables
//   reference frame       alignment set-up, UpdateInitKovra
//   OrvanePreprocess      GPU: 16-bit NV12 -> linear RGB (imageExpRgb; an E-short frame's
//                         straight into its imageEShortRgb entry, then moved to 14 bits there)
//                         and the half-size grey image of the registration; at the reference
//                         frame also the source copy, the reference-IPE task, the segmentation
//                         task and imagePipleRgb
//   ProcessYuvAlign       registration (it releases the tables at the last frame)
//   SetMnfrOutput         last frame: registration results for the exposure fusion
//   RunRgbEShort          E-short frames: their entry counted (at most kEShortSlots of them)
//
// The input frame is registered with the memory pool for the call only. 0 on success; a
// negative status ends the request (the caller runs the closing steps, which free what the
// request allocated, the tables included); positive statuses of the set-up and registration
// steps are warnings.
#pragma once
#include <cstdint>

#include "pipeline/algo_context.h"

constexpr int32_t kGtmBpsLastValue = 4096;

int ProcessRawFrameByFrame(KovraRunInfoT* callerInfo, KovraRunInfoT* infoCopy, StSoftIspParam* softIsp);

// ---- steps, also used on their own ----

// contrastValue >> 8, limited to 4294967295, and 1 when that gives 0.
uint32_t CurContrastOf(uint64_t contrastValue);

// The caller's gtmBps[256] = 4096 and gtmBreakPoints = g_gtmBreakPoints. 0 or -989.
int InitBpsGtm(KovraRunInfoT* callerInfo);

// Logs the values on one line ("%d " each). 0, -1000 or -989.
int PrintArray(const int32_t* values, int count);

// 1 when the ISO and exposure check applies to the frame: a normal frame that is frame 0 or has
// fewer than six normal frames before it; else 0.
int NeedCheckIsoExpo(const int32_t* frameClasses, uint32_t frameIndex);

// The request's deGammaLut (2^bitWidth entries) and deGtmLut (kDeGtmLutSize) from the record's
// copies of gammaBps, gtmBps and the breakpoints (tag "OrvanePreprocess"), replacing tables a
// failed request left. 0, -1000, or the builders' statuses.
int BuildDeProcessTables(StSoftIspParam* softIsp);

// Last frame: the registration results into the record's MFNR output and the fusion input.
// 0 or -989.
int SetMnfrOutput(StSoftIspParam* softIsp);
