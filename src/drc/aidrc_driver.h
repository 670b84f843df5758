// The network-driven DRC of the fused full-size RGB: the model choice, the engine-initialisation
// task, the working planes (DrcMem), the per-frame parameters, the network input, the network
// run and its quarter-size gain map, the full-size gain map and its application. The result
// replaces rgbData in place, interleaved at 14 bits; the full-size gain map stays in drcMap.
//
// The steps between the set-up and the end, in this order:
//   GetInputImgForAidrcGPU        the reduced network input from the fused planes (aidrc_input.h)
//   RunAiDrc                      the network run and the quarter-size gain map (aidrc_net.h,
//                                 its second half aidrc_output.h)
//   UpsampleGainMapDe             the full-size gain map with detail enhancement (gainmap_upsample.h)
//   YVFusionAndCorrectDrcLumaGpu  the gain applied, the result interleaved (drc_apply.h)
#pragma once
#include "drc/drc_param.h"

constexpr int kDrcMinSize = 8;  // the quarter planes' column width - 2 must exist

// Half and quarter geometry of a width x height image (pitches rounded up to 64 samples).
struct DrcPlaneGeometry {
    int hw, hh, halfStride;
    int qw, qh, qStride, qh16;
    size_t H() const { return static_cast<size_t>(halfStride) * hh; }
    size_t Q() const { return static_cast<size_t>(qStride) * qh; }
};
DrcPlaneGeometry DrcGeometryOf(int width, int height);

// 0 or the first failing step's status; a failed engine initialisation overrides it. -995 for
// a width or height below 8, before anything is allocated.
int RunKovraRgbDrc(DgainFusionProcessParams* dgain, uint16_t* rgbData, uint16_t* rgbDataDGain,
                   ST_FUNC_ENABLE funcEnable, int width, int height, int stride, int bitWidth, TAG_DRC_PARAM* tag);

// Every plane of DrcMem and the face and mask block of pHdr (tag "InitDrcMem"): 0, -1000 or
// -989; on failure nothing is left allocated.
int InitDrcMem(DrcMem* drcMem, DrcFrameParam* pHdr, int faceNum, uint16_t* drcMap, void* auxPlane, uint16_t* rgbData,
               uint16_t* rgbDataDGain, TAG_DRC_PARAM* tag);
// Frees what is left of InitDrcMem's blocks and clears the pointers.
void UninitDrcMem(DrcMem* drcMem, DrcFrameParam* pHdr);

// The quarter guide repeated in 4 x 4 blocks into the full-size guide; columns and rows past the
// last whole block repeat the last ones, so no sample of width x height is left unset.
void FillGuideImageDrc(const int16_t* quarter, uint16_t* guide, int qw, int qh, int qStride, int width, int height,
                       int stride);

// The full-size gain map applied through YVFusionAndCorrectDrcLumaGpu: 0, -1000, -989 or its
// status.
int CalcDrcResultDeGPU(DrcMem* drcMem, DrcFrameParam* pHdr, int width, int height, int stride, TAG_DRC_PARAM* tag);
