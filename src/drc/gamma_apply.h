// Gamma and de-gamma of the network stage, with the request's sampled ISP curve:
//   - ExpandGamma10Table: a 1024-entry 10-bit curve resampled to 2^bits entries of bits bits;
//   - BuildInverseGamma10: the inverse 10-bit curve V of a non-decreasing L;
//   - GammaIsp / DeGammaIsp: the curve or its inverse applied to a plane (in place allowed);
//   - DeGammaDrc: the ISP's 14-bit NV12 rendering to its 512 x 512 gamma-encoded luma of the
//     linearised colours: YUV2RGBAndDegammaAndRGB2Y's luma, the curve and the 4 x 4 mean fused in
//     one GPU step (no full-size luma in memory).
// Samples of 2^bits or more use the table's last entry (the fused range may exceed 14 bits).
#pragma once
#include <cstdint>

#include "pipeline/gamma_tables.h"

constexpr int kGamma10Size = 1024;

// out[k], k = 0 .. 2^bits - 1, from the 1024 entries of t; the last entry is 2^bits - 1.
void ExpandGamma10Table(const uint16_t* t, uint16_t* out, int bits);
// v[i] for i = 0 .. 1023 from the 1024 entries of l.
void BuildInverseGamma10(const uint16_t* l, uint16_t* v);
// out = min(table[min(in, 2^bits - 1)], 2^bits - 1) over height rows of width samples.
void ApplyTableU16(const uint16_t* table, const uint16_t* in, uint16_t* out, int width, int height, int stride,
                   int bits);

// lut: the 1024-entry 10-bit expansion of gammaDefParam. 0, -995 (null argument, table of another
// size, bits outside 0..16) or -1000.
int GammaIsp(const GammaDefParam* gammaDefParam, const GammaLut* lut, const uint16_t* input, uint16_t* output,
             int width, int height, int stride, int bits);
// 0, a negative GammaIspInit status, -995 (null image, bits outside 0..16) or -1000.
int DeGammaIsp(const GammaDefParam* def, const uint16_t* in, uint16_t* out, int width, int height, int stride,
               int bits);
// DeGammaIsp with its table block under the caller's pool tag.
int DeGammaIspTagged(const GammaDefParam* def, const uint16_t* in, uint16_t* out, int width, int height, int stride,
                     int bits, const char* tag);

// ispYuv: NV12 of height luma rows then height / 2 chroma rows, stride apart, 14 bits. Writes
// the outWidth x outHeight plane ispDrcYuvDSDegamma (pitch outWidth). The notRead arguments are
// kept for the caller's signature. 0, -995, -1000, a GammaIspInit status or a GPU step status.
int DeGammaDrc(const GammaDefParam* def, const uint16_t* ispYuv, uint16_t* ispDrcYuvDSDegamma, uint16_t* notRead1,
               uint16_t* notRead2, int outWidth, int outHeight, int notRead3, int width, int height, int stride,
               int bits);

// The GPU step: BT.601 full-range YUV to RGB (chroma offset (maxValue + 1) / 2), each colour
// through table (maxValue + 1 entries, the de-gamma), luma of the linear colours,
// (153 R + 301 G + 58 B + 256) >> 9 limited to maxValue, into ispY at the same place. ispYuv,
// ispY and table are pool blocks. 0, -995 (null image or no OpenCL), a conversion status or -990.
int YUV2RGBAndDegammaAndRGB2Y(const uint16_t* ispYuv, uint16_t* ispY, const uint16_t* table, int srcWidth,
                              int srcHeight, int srcStride, int dstWidth, int dstHeight, int dstStride,
                              int maxValue);
