// CPU ghost detection of two aligned three-plane 16-bit RGB images (the long-frame path; no
// caller on the request road), the ghost fraction of an 8-bit map and the clipped 3 x 3 box mean
// of ghost maps. The GPU form of the same chain is ghost_rgb_gpu.h; the pieces both share (the
// channel weight, the guide's tone table, the replicated box mean of the quarter mask) are here.
//
// ProcessRGBGhostDetection: per colour plane a noise-normalised soft weight of |A - B| merged by
// maximum; widened by two guided filters at quarter size steered by tone-mapped channel maxima of
// B (k = 0.025) and A (k = 0.01) (DilationGuideFilter), an erode-and-dilate pass at quarter size
// (EroDioDark) and a 3 x 3 box (BoxfilterGhostDetectionUint8), each merged by maximum; then the
// ghost fraction. Maps: 0 = no ghost, 255 = certain ghost.
#pragma once
#include <cstdint>

#include "common/pic.h"
#include "fusion/dre_types.h"

constexpr int kLightenLutEntries = 65536;
constexpr float kLightenKOther = 0.025f;     // guide of the other frame
constexpr float kLightenKReference = 0.01f;  // guide of the reference

// Ghost fraction: sum / (width x height x 255), 64-bit sum, double denominator; 0 for an empty
// or missing map.
void CalcGhostPercent(const uint8_t* map, float* percent, int width, int height, int stride);

// Clipped 3 x 3 mean: corners sum >> 2, edges sum / 6, inside sum / 9. copy holds height x stride
// bytes, columnSums stride + 8 entries; dst may be src. 0; -995 a missing plane or buffer, a size
// below 3 or a stride below the width; -989 a failed copy.
int BoxfilterGhostDetectionUint8(const uint8_t* src, uint8_t* dst, int width, int height, int stride, uint8_t* copy,
                                 uint16_t* columnSums);

// Guided filter (radius 2, eps 0.1) of the 4 x 4 mean of mask, guided by lut(4 x 4 mean of
// max(R, G, B) - offset), up-sampled by 4 (nearest) into out (the image's stride). Pixels of out
// beyond 4 (width / 4) x 4 (height / 4) become 0. 0, -1000 or GuidedFilterU8's status.
int DilationGuideFilter(const uint8_t* mask, uint8_t* out, const Pic* rgb, int offset, float k);

// thresh_dark = (darkFactor x darkUnit) >> 8; thresh_binary 256 or thresh_dark 0 clears out.
// Otherwise 4 x 4 mean of mask, 3 x 3 median, maximum and replicated box mean of radius
// morphRadius, nearest up-sampling by 4 into out (pixels beyond the quarter grid 0). Sizes from
// ref. 0, -1000, -989 or a failed step's status.
int EroDioDark(const StGhostDetectParam* param, int darkUnit, const Pic* ref, const uint8_t* mask, uint8_t* out);

// The whole chain into param->ghostMask (imageA's height x stride bytes); imageA the reference,
// imageB the other frame, both of rgbChRef's size. Releases both images on success.
// 0, -1000, -989 or a failed step's status (the fraction is then not written).
int ProcessRGBGhostDetection(StGhostDetectParam* param, Pic* imageA, Pic* imageB, float* ghostPercent);

// ---- shared with the GPU chain ----

// F (4 factor, 65535 from 16384 on), thrB ((darkLevelGain dark_level + 128) >> 8) and
// clamp(cGain c, 0, 65535), all limited to 16 bits.
struct LongGhostScalars {
    uint32_t factor;
    uint32_t thrB;
    uint32_t cc;
};
LongGhostScalars LongGhostDetectScalars(const StGhostDetectParam* param);

// sig = the noise entry; d = 32 diff below 1024, else 32760; u = d - max((sig F) >> 13, thrB)
// (0 when negative); P = sig ((sig cc) >> 10) and den = (P >> 6 when P > 127, else 1) +
// (u u >> 6) in 64 bits; min((4 u u / den) & 65535, 255).
uint8_t LongGhostWeight(uint32_t diff, uint32_t sig, const LongGhostScalars& s);

// Noise entry of code value v: ((InterpLutU16(v, bitWidth, noiseSigma) >> 2) x noiseGain) >> 8,
// 16 bits. Callers limit v to the 2^bitWidth entries of the GPU table.
uint16_t LongGhostNoise(const StGhostDetectParam* param, uint16_t v, int bitWidth);

// lut[v] = trunc(clamp(v a / (k + v b), 0, 255)) in single precision, a = 1/257,
// b = (1 - k) 65537 / 2^32.
void BuildLightenLut(uint8_t* lut, float k);

// Replicated (2r + 1)^2 box mean in place, (sum + n / 2) / n. 0, -1000 or -989.
int BoxfilterMfnr(uint8_t* plane, int width, int height, int stride, int r);

// Quarter-size row pitch: width / 4 rounded up to 64.
constexpr int GhostQuarterStride(int width) { return (width / 4 + 63) / 64 * 64; }
