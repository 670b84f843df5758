// Ghost detection of one warped E-short frame against the reference, on the GPU. The set-up turns
// the reference into two weight images (alpha from the channel maximum, beta from the grey
// reference, "GetEShortAlphaAndBetaWeight"); the detection ("clRGBGhostDetectionChEShort")
// brings the E-short samples to the reference scale with the Q11 inverse gains, writes them back
// into the warped planes, and writes the 8-bit ghost map: 0 = take the E-short frame, 255 = keep
// the reference. The noise level comes from a per-sample sigma table, the E-short brightness
// weight from a ramp table, both built on the CPU.
#pragma once
#include <cstdint>

#include "fusion/dre_types.h"
#include "fusion/fusion_params.h"
#include "fusion/ramp_lut.h"
#include "gpu/opencl_handle.h"

constexpr int kGhostWeightTableEntries = 65537;
constexpr int kSigmaLutEntries = 65535;

// The decision parameters the detection kernel takes, as the host derives them.
struct GhostKernelScalars {
    int thrB;     // (dark_level x darkLevelGain + 128) / 256
    int factor;   // 4 x factor, 65535 from 16384 on
    int cc;       // c x cGain clamped to 0..65535
    uint32_t invGain[3];  // 2048 / gain, truncated
};
GhostKernelScalars GhostDetectScalars(const StGhostDetectParam* ghost, const float gainCurrent[3]);

// Sigma table entry i = ((InterpLutU16(i, bitWidth, noiseSigma) >> 2) x noiseGain) >> 8.
void BuildGhostSigmaLut(uint16_t* table, const StGhostDetectParam* ghost, int bitWidth);

// One frame (frameIndex 1 or 2): set-up, detection, dumps, release. 0 or a negative status.
int RGBGhostDetectionEShort(StRgbSLFParam* rgbSLF, StRgbSlfFrame* frame, const StDreParam* dreParam, int frameIndex);
int GetEShortAlphaAndBetaWeight(uint16_t* alpha, uint16_t* beta, uint16_t* grayRef, void* const* refPlanes,
                                const RampLutPoints* alphaPoints, const RampLutPoints* betaPoints, int width,
                                int height, int stride, int bitWidth, int faceGhostParam);
int ProcessRGBGhostDetectionEShort(StRgbSLFParam* rgbSLF, StGhostDetectParam* ghost, const Pic* ref, int frameIndex);
int ProcessRGBEShortGhostDetectionGPU(StRgbSLFParam* rgbSLF, StGhostDetectParam* ghost, int frameIndex);
int RGBGhostDetectionChEShortGPU(StRgbSLFParam* rgbSLF, StGhostDetectParam* ghost, int frameIndex);
// -30 for a width that is not a multiple of 4, else the launch status.
int RGBGhostDetectionChEShortCore(DREFusionParams* paramGPU, const GhostKernelScalars* scalars, int bitWidth,
                                  int faceGhostParam, int frameIndex, OpenclHandle* handle);
void DumpEShortGhostDetectInput(const StRgbSLFParam* rgbSLF, const StRgbSlfFrame* frame, unsigned frameIndex);
void DumpEShortGhostDetectOutput(const StRgbSLFParam* rgbSLF, unsigned frameIndex);
