// Edge-preserving guided filters built on box means over replicated windows: a fixed-point
// filter of an 8-bit plane steered by an 8-bit guide, a fixed-point self-guided filter of a
// 16-bit plane, and a float guided filter. Strides count elements and are shared by all the
// planes of a call; dst may be src or the guide (the source is read completely first). dst is
// written only when the call succeeds. Work memory comes from the pool, tagged by the step that
// takes it; every failure frees what was taken.
#pragma once
#include <cstdint>

constexpr int kGuidedU8MaxRadius = 5;    // K = (2r + 1)^2 must fit a signed byte
constexpr int kGuidedSelfMaxRadius = 7;  // I = (2r + 1)^2 must fit a byte
constexpr int kGuidedSelfMaxBits = 15;   // the b plane is signed 16-bit

// With p = src - 128 and I the guide, the window sums N (of I), M (of p), O (of I^2) and
// L (of I p); K = (2r + 1)^2, E0 = trunc(eps^2 2^14); 64-bit arithmetic throughout:
//   r = 1: P = 256 (K L - N M), Q = K O - N^2 + ((K^2 E0 65025) >> 14)
//   r = 2: P = 32 (K L - N M),  Q = K O - N^2 + K ((K E0 65025) >> 14)
//   other: P = K L - N M,       Q = K O - N^2 + 4 K^2 E0
//   a = P / Q (0 for Q = 0), b = (1024 M - N a) / K / 255, both kept as signed 16-bit;
//   q = clamp(int16(((255 Sb + I Sa) / K) >> 10), -128, 127) from the window sums of a and b;
//   dst = q + 128.
// 0; -994 missing plane, a size or stride that cannot hold the plane, r below 0, above 5, above
// width / 2 or above height / 2; -1000 no work memory.
int GuidedFilterU8(unsigned char* dst, const unsigned char* guide, const unsigned char* src, int width, int height,
                   int stride, int r, float eps);

// Self-guided on the source reduced to m = min(bits, 12) bits (E = 2^m - 1): with h and g the
// window sums of v and v^2, I = (2r + 1)^2, R = trunc(float((I E)^2 eps)), U = I g - h^2,
// D = (U + R) >> 8 when U + R > 255 else 1, a = 4U / D, b = (1024 - a) h / (I << (m - bits + 10));
// dst = clamp(mean b + mean a x src / 1024, 0, 2^bits - 1), the means by BoxfilterS16 (integral
// path for r >= 5 when it cannot overflow). 0; -995 missing plane, bad size or stride, r outside
// 0..7 or bits outside 0..15; -1000 no work memory; or a box mean's status.
int GuidedfilterSelfU16(uint16_t* dst, const uint16_t* src, int width, int height, int stride, int bits, int r,
                        double eps);

// mean p, I, Ip, II by BoxfilterIterF; a = (Ip - p I) / (max(II - I I, 0) + eps), b = p - a I;
// dst = mean a x guide + mean b, every difference and the last step as fused multiply-adds,
// element-wise over all height x stride samples. 0; -995 missing plane or bad size; -1000 no
// work memory; or the status of a box mean.
int GuidedfilterF(float* dst, const float* guide, const float* src, int width, int height, int stride, int r,
                  float eps);
