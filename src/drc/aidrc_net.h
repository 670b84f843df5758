// The network stage of the AI DRC (RunAiDrc): four 512 x 512 planes from the quarter-size luma
// and colours (PrepareNetInputData; mixed with the gained copies when the digital-gain fusion is
// on), a skin plane from the body mask with mouth and eyes filled per face (FillSkinMask,
// FillOneFace), the normalisation maxima (ReCalcMaxValue, the lux gain), the float input tensor
// packed for the chosen model (PackNetInputData, GetFaceMaskRatio), the run through the NPU
// adapter; then the output goes on to RunAiDrcOutput (aidrc_output.h) for the quarter-size gain
// map.
//
// Tensor layouts by model name (n(v, M) = clamp(v / M, 0, 1) x 2 - 1, -1 for M <= 0; s the skin
// plane, k the face weight); channels a layout does not name are 0:
//   "model_aidrc_portrait"   n(Y, gray), n(Y, M), n(Y, S), s
//   "model_aidrc_fore"       n(Y, gray), n(Y, M), n(Y, M), s k
//   contains "model_aidrc_rgb"  n(Y, S), n(Y, M), n(B, rgb), n(G, rgb), n(R, rgb), s k
//   any other name (base)    n(Y, gray), n(Y, M), n(Y, S), s k
#pragma once
#include <cstdint>
#include <memory>

#include "drc/drc_param.h"

class NQEEngine;

constexpr int kNetPlaneSamples = 512 * 512;

// width, height: a quarter of the RGB size; stride: width rounded up to 64. engine is the GPU
// model engine, used by no branch (the chip SDK runs the network; without it: -999). The loaded
// model must be the one the driver chose (tag->modelName), else -995.
int RunAiDrc(const std::shared_ptr<NQEEngine>& engine, TAG_DRC_PARAM* tag, DrcMem* drcMem, DrcFrameParam* pHdr,
             int width, int height, int stride);

// The quarter plane (height rows of stride samples) resampled bilinearly to 512 x 512.
void ResizeToNetPlane(const uint32_t* src, int width, int height, int stride, uint32_t* dst);

// Planes 0..3 of netPlanes (luma, B, G, R) and the skin plane: 0 or a negative status.
int PrepareNetInputData(TAG_DRC_PARAM* tag, DrcMem* drcMem, uint32_t* netPlanes, float* skinPlane, uint32_t* temp,
                        int width, int height, int stride);

// Fills mouth and eye areas of each face's label map into the skin mask (skinWidth x skinHeight
// bytes, rows skinWidth apart): 0 or the first failing face's status.
int FillSkinMask(TAG_DRC_PARAM* tag, unsigned char* skin, int skinWidth, int skinHeight);
int FillOneFace(TAG_DRC_PARAM* tag, const FaceSegInfoT* face, unsigned char* skin, int skinWidth, int skinHeight);

// Bright level of a 512 x 512 plane: the mean of the top ratio / 10000 of every second sample.
uint32_t ReCalcMaxValue(const uint32_t* plane, uint32_t maxValue, int ratio);

// Weight of the skin channel from the largest face's area and brightness (1 without a face).
float GetFaceMaskRatio(TAG_DRC_PARAM* tag, const uint32_t* luma, const float* skin, int maxValueM);

// The lux gain of the bright maxima (1 at 215 and below, 1.7 above 260, linear between).
float PelqGetGain(float luxIndex);

struct NetMaxima {
    float maxValueD, maxValueM, maxValueS;
    float maxGray, maxRgb;
};
// The maxima of the four planes (writes the statistics and maxPlane0).
void CalcNetMaxima(TAG_DRC_PARAM* tag, const DrcFrameParam* pHdr, const uint32_t* netPlanes, NetMaxima* m);

// The input tensor (512 x 512 pixels of inCh floats) for modelName: 0, or -995 when inCh is
// below the layout's channels.
int PackInputTensor(const char* modelName, const uint32_t* netPlanes, const float* skinPlane, float faceWeight,
                    const NetMaxima& m, float* tensor, int inCh);

// Maxima and tensor into the handle's input: 0, -1000 (no tensor data) or -995.
int PackNetInputData(TAG_DRC_PARAM* tag, const DrcFrameParam* pHdr, const uint32_t* netPlanes,
                     const float* skinPlane);

// Not on the request road.
// Under "vendor.debug.kovra.pushback.raw" 1, loads width x height floats (0..1) from the device's
// "/data/vendor/camera/img/skin_mask.dat" into plane (zeros for a short file). The switch read's
// status.
int PushBackOn(float* plane, int width, int height);
// dst = clamp(int(v (2^bits - 1) + 0.5), 0, 2^bits - 1) over width x height packed samples; NaN
// gives 0, infinities the ends. bits limited to 0..16.
void FloatToU16Scaled(const float* src, uint16_t* dst, int width, int height, int bits);
// dst = clamp(v / (2^bits - 1), 0, 1); bits limited to 0..16 (0 gives 0).
void U16ToFloatUnit(const uint16_t* src, float* dst, int width, int height, int bits);
