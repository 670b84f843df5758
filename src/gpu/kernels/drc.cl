// ---- drc kernels ----

// ---- gain-map up-sampling, de-shoot, refinement and application ----
// Design note (the CPU twins in tests/drc/drc_twins.h follow it line by line).
// Units: gain planes are Q9 from a fused sample to the 14-bit output (2048 leaves a 12-bit sample
// in place); fused samples and greys may exceed 14 bits, so nothing here assumes 16383 on input.
// Every kernel guards its bounds against its size arguments: the launch layer rounds global sizes
// up. Borders clamp (windows use their in-image part, bilinear taps clamp their index).
// Float kernels: contraction off; their twins do the same operations in the same order.
// Vector forms: items whose window lies in the image take several samples as vector lanes, each
// lane doing the scalar form's operations in its order, so both forms give the same bits.
//
// Up-sampling (half size from the quarter gain, then full size):
//  pretreat   drcMapGray = bilinear x2 of drcMapDs, centre-aligned: per axis (3 near + 1 far + 2) / 4,
//             combined (9 a + 3 b + 3 c + d + 8) >> 4; the columns and rows past 2 qw, 2 qh clamp.
//             The lighten table takes no part in the gain: it only forms the de-shoot guide
//             (kernel_lighten_guide: lut[min(low << (14 - bitWidthDark), 16383)], shifts clamped).
//  part4      box guided filter (radius 2) of p = drcMapGray guided by I = imgGray (raw 16-bit units),
//             eps 429.48: over the in-image window mI, mp, var = mean((I-mI)^2),
//             cov = mean((I-mI)(p-mp)); a = cov / (var + eps), b = mp - a mI (floats).
//  part2      q = mean5x5(a) I + mean5x5(b), rounded half up, 0..65535 -> drcMapGray;
//             imgGrayTmp = min((imgGrayLow q + 256) >> 9, 16383). A constant p gives a = 0, q = p.
//  dark HDR   input = drcMapGray x darkGain (uint, 65535 at most).
//  dark NDR   r = ratio[gainMap]; input = (gain dg r + gain (255 - r) + 127) / 255.
//  gf part1   self-guided radius-1 filter of I = imgGrayTmp in Q12: n, S, SS over the in-image 3x3;
//             m = (S + n/2) / n, var = (n SS - S^2) / n^2, A = (var << 12) / (var + eps) (eps = the
//             int argument, 14-bit squared units), B = ((4096 - A) m + 2048) >> 12.
//  gf part2   s = (mean3x3(A) I + 2048) >> 12 + mean3x3(B) (means (sum + n/2) / n); d = I - s;
//             target = clamp(s + floor(d detailGainInt / 256 + 1/2), 0, 16383);
//             gain = I > 0 ? min((input target + I/2) / I, 65535) : input. 256 is neutral.
//  upsample   drcMap = bilinear x2 of drcMapGray, as the pretreat.
//  box r1     mean of the in-image part of the 3x3 window, (sum + n/2) / n; box r1 twice and
//             thrice: two and three such passes, each pass's values formed where the next reads them.
// De-shoot: kernel_de_shoot is RemoveShoot, kernel_raw_surface_blur_r2 is SurfaceBlurNew, weight
//  w(t) = (E - 1 - t) / 2 for t < E.
// Refinement (quarter size):
//  RefineAidrcResultGpu  resultY = min((grey map + 256) >> 9, 16383).
//  kernel_resize_image   bilinear, source = (x + 0.5) scale - 0.5 clamped, weights in Q8.
//  CorrectDrcLuma        r0 = min((grey guideMap + 256) >> 9, 16383); where resultY == r0 or grey == 0
//             the gain stays guideMap and drcGray = r0; otherwise the de-shoot's luma, bounded to
//             [min(r0, net), max(r0, net)] (net = guideDrcY: the de-shoot may only move the luma toward
//             the network's), gives gain = min((y 512 + grey/2) / grey, 65535) (guideMap where y
//             is r0 again) and drcGray = y.
// Application (full size; Y = (153 R + 301 G + 58 B + 256) >> 9 of min(c, maxDark)):
//  YVFusion   imageY = min((v max(R,G,B) + (256 - v) Y + 128) >> 8, maxDark); the rgb planes are
//             copied into temp, since the last kernel writes rgb interleaved over them.
//  CorrectDrcLuma (full)  over the in-image 5x5: mg = mean(guide), md = mean(min((imageY map + 256)
//             >> 9, 16383)) (the guide is 14-bit); T = (mg >> 4) + 4; d = min((imageY map + 256)
//             >> 9, 65535); with mg = 0 (no guide) or |mg - md| <= T d is unchanged, else
//             d += (mg - md -+ T) / 2, 0..65535.
//  CalcDrcMap (same kernel, into the imageDrc plane: drcMap is read over other items' windows)
//             where d is unchanged the map stays; else map = imageY > 0 ?
//             min((d 512 + imageY/2) / imageY, 65535) : map.
//  yuv2rgb + rb_change  drcMap = the new map; rgb interleaved = min((temp[c] map + 256) >> 9, 16383).
#pragma OPENCL FP_CONTRACT OFF

#define DRC_PLANE(type, buffer, shift) ((__global type*)((__global uchar*)(buffer) + (shift)))

// Centre-aligned bilinear x2 of a sw x sh plane at output (X, Y).
inline ushort DrcUp2(__global const ushort* src, int sw, int sh, int ss, int X, int Y)
{
    int x0 = min(X >> 1, sw - 1);
    int y0 = min(Y >> 1, sh - 1);
    int x1 = clamp((X & 1) ? x0 + 1 : x0 - 1, 0, sw - 1);
    int y1 = clamp((Y & 1) ? y0 + 1 : y0 - 1, 0, sh - 1);
    uint a = src[y0 * ss + x0];
    uint b = src[y0 * ss + x1];
    uint c = src[y1 * ss + x0];
    uint d = src[y1 * ss + x1];
    return (ushort)((9u * a + 3u * b + 3u * c + d + 8u) >> 4);
}

// Writes the x2 outputs of source columns [sx0, sx1) and rows [sy0, sy1); the last column and row
// of the source also cover the output columns and rows past 2 sw, 2 sh.
inline void DrcUp2Block(__global const ushort* src, int sw, int sh, int ss, __global ushort* dst, int dw, int dh,
                        int ds, int sx0, int sx1, int sy0, int sy1)
{
    int xEnd = sx1 >= sw ? dw : min(2 * sx1, dw);
    int yEnd = sy1 >= sh ? dh : min(2 * sy1, dh);
    for (int Y = 2 * sy0; Y < yEnd; ++Y) {
        for (int X = 2 * sx0; X < xEnd; ++X) {
            dst[Y * ds + X] = DrcUp2(src, sw, sh, ss, X, Y);
        }
    }
}

// The x2 outputs of source columns [sx, sx + 4) in row sy (DrcUp2Block's). Inside, no tap clamps:
// per output row the even columns take the left neighbours, the odd ones the right.
inline void DrcUp2Four(__global const ushort* src, int sw, int sh, int ss, __global ushort* dst, int dw, int dh,
                       int ds, int sx, int sy)
{
    if (sx >= 1 && sx + 4 < sw && sy >= 1 && sy + 1 < sh && 2 * sx + 8 <= dw && 2 * sy + 2 <= dh) {
        __global const ushort* r0 = src + (size_t)sy * ss + sx - 1;
        uint8 A = (uint8)(convert_uint4(vload4(0, r0)), convert_uint2(vload2(0, r0 + 4)), 0u, 0u);
        for (int k = 0; k < 2; ++k) {
            __global const ushort* r1 = src + (size_t)(k == 0 ? sy - 1 : sy + 1) * ss + sx - 1;
            uint8 C = (uint8)(convert_uint4(vload4(0, r1)), convert_uint2(vload2(0, r1 + 4)), 0u, 0u);
            uint4 base = 9u * A.s1234 + 3u * C.s1234 + 8u;
            uint4 even = (base + 3u * A.s0123 + C.s0123) >> 4;
            uint4 odd = (base + 3u * A.s2345 + C.s2345) >> 4;
            ushort8 out = convert_ushort8((uint8)(even.x, odd.x, even.y, odd.y, even.z, odd.z, even.w, odd.w));
            vstore8(out, 0, dst + (size_t)(2 * sy + k) * ds + 2 * sx);
        }
        return;
    }
    DrcUp2Block(src, sw, sh, ss, dst, dw, dh, ds, sx, sx + 4, sy, sy + 1);
}

// Each item: four quarter samples of a row, so 8 x 2 half samples. Writes 2 qw x 2 qh; the odd
// half column and row (w or h not a multiple of 4) are read clamped by the next kernels.
__kernel void kernel_boxfilter_iter_f_pretreat(__global const ushort* drcMapDs, __global const ushort* lightenLut,
                                               __global const ushort* imgGrayLow, __global ushort* drcMapGray,
                                               __global const ushort* imgGray, int qw, int qh, int qs, int hs,
                                               int offMapDs, int offGrayLow, int offMapGray, int offGray,
                                               ushort maxValue)
{
    int x = get_global_id(0);
    int y = get_global_id(1);
    if (4 * x >= qw || y >= qh) {
        return;
    }
    DrcUp2Four(DRC_PLANE(const ushort, drcMapDs, offMapDs), qw, qh, qs, DRC_PLANE(ushort, drcMapGray, offMapGray),
               2 * qw, 2 * qh, hs, 4 * x, y);
}

// The de-shoot's guide: out = lut[min(low << shift, 16383)] (shift < 0: low >> -shift), each item
// 8 samples of a row.
__kernel void kernel_lighten_guide(__global const ushort* imgGrayLow, __global const ushort* lightenLut,
                                   __global ushort* grayTemp, int hw, int hh, int hs, int offLow, int offOut,
                                   int shift)
{
    int x8 = get_global_id(0) * 8;
    int y = get_global_id(1);
    if (x8 >= hw || y >= hh) {
        return;
    }
    __global const ushort* in = DRC_PLANE(const ushort, imgGrayLow, offLow) + (size_t)y * hs;
    __global ushort* out = DRC_PLANE(ushort, grayTemp, offOut) + (size_t)y * hs;
    uint up = (uint)clamp(shift, 0, 16);
    uint down = (uint)clamp(-shift, 0, 16);
    for (int x = x8; x < min(x8 + 8, hw); ++x) {
        uint index = ((uint)in[x] << up) >> down;
        out[x] = lightenLut[min(index, 16383u)];
    }
}

#define DRC_GF_RADIUS 2
#define DRC_GF_SPAN 8
#define DRC_GUIDED_SPAN 16

// Coefficients of the box guided filter; p is read clamped to the 2 (hw / 2) x 2 (hh / 2) part
// the pretreat wrote.
__kernel void kernel_boxfilter_iter_f_part4(__global const ushort* drcMapGray, __global const ushort* imgGray,
                                            __global float* drcMeanA, __global float* drcMeanB, float eps, int hw,
                                            int hh, int hs, int offMapGray, int offGray, int offMeanA, int offMeanB)
{
    int x4 = get_global_id(0) * DRC_GUIDED_SPAN;
    int y = get_global_id(1);
    if (x4 >= hw || y >= hh) {
        return;
    }
    __global const ushort* p = DRC_PLANE(const ushort, drcMapGray, offMapGray);
    __global const ushort* g = DRC_PLANE(const ushort, imgGray, offGray);
    int pw = max(2 * (hw / 2), 1);
    int ph = max(2 * (hh / 2), 1);
    int y0 = max(y - DRC_GF_RADIUS, 0);
    int y1 = min(y + DRC_GF_RADIUS, hh - 1);
    // Inside both planes the window needs no clamping (same sums, same order); there the item's
    // samples are the lanes of one vector, each lane doing the scalar operations in their order.
    bool inside = x4 >= DRC_GF_RADIUS && x4 + DRC_GUIDED_SPAN - 1 + DRC_GF_RADIUS < min(hw, pw) &&
                  y >= DRC_GF_RADIUS && y + DRC_GF_RADIUS < min(hh, ph);
    if (inside) {
        float16 sI = (float16)0.0f;
        float16 sP = (float16)0.0f;
        for (int j = -DRC_GF_RADIUS; j <= DRC_GF_RADIUS; ++j) {
            for (int i = -DRC_GF_RADIUS; i <= DRC_GF_RADIUS; ++i) {
                size_t at = (size_t)(y + j) * hs + x4 + i;
                sI += convert_float16(vload16(0, g + at));
                sP += convert_float16(vload16(0, p + at));
            }
        }
        float n = (float)((2 * DRC_GF_RADIUS + 1) * (2 * DRC_GF_RADIUS + 1));
        float16 mI = sI / n;
        float16 mP = sP / n;
        float16 vI = (float16)0.0f;
        float16 cIP = (float16)0.0f;
        for (int j = -DRC_GF_RADIUS; j <= DRC_GF_RADIUS; ++j) {
            for (int i = -DRC_GF_RADIUS; i <= DRC_GF_RADIUS; ++i) {
                size_t at = (size_t)(y + j) * hs + x4 + i;
                float16 dI = convert_float16(vload16(0, g + at)) - mI;
                float16 dP = convert_float16(vload16(0, p + at)) - mP;
                vI += dI * dI;
                cIP += dI * dP;
            }
        }
        float16 a = (cIP / n) / (vI / n + eps);
        vstore16(a, 0, DRC_PLANE(float, drcMeanA, offMeanA) + (size_t)y * hs + x4);
        vstore16(mP - a * mI, 0, DRC_PLANE(float, drcMeanB, offMeanB) + (size_t)y * hs + x4);
        return;
    }
    for (int x = x4; x < min(x4 + DRC_GUIDED_SPAN, hw); ++x) {
        int x0 = max(x - DRC_GF_RADIUS, 0);
        int x1 = min(x + DRC_GF_RADIUS, hw - 1);
        float n = (float)((x1 - x0 + 1) * (y1 - y0 + 1));
        float sI = 0.0f;
        float sP = 0.0f;
        for (int j = y0; j <= y1; ++j) {
            for (int i = x0; i <= x1; ++i) {
                sI += (float)g[j * hs + i];
                sP += (float)p[min(j, ph - 1) * hs + min(i, pw - 1)];
            }
        }
        float mI = sI / n;
        float mP = sP / n;
        float vI = 0.0f;
        float cIP = 0.0f;
        for (int j = y0; j <= y1; ++j) {
            for (int i = x0; i <= x1; ++i) {
                float dI = (float)g[j * hs + i] - mI;
                float dP = (float)p[min(j, ph - 1) * hs + min(i, pw - 1)] - mP;
                vI += dI * dI;
                cIP += dI * dP;
            }
        }
        float a = (cIP / n) / (vI / n + eps);
        DRC_PLANE(float, drcMeanA, offMeanA)[y * hs + x] = a;
        DRC_PLANE(float, drcMeanB, offMeanB)[y * hs + x] = mP - a * mI;
    }
}

// The guided filter's output (the half gain) and the gained low grey.
__kernel void kernel_boxfilter_iter_f_part2(__global const ushort* imgGray, __global ushort* drcMapGray,
                                            __global const ushort* imgGrayLow, __global const float* drcMeanA,
                                            __global const float* drcMeanB, __global ushort* imgGrayTmp, int hw,
                                            int hh, int hs, int offGray, int offMapGray, int offGrayLow,
                                            int offMeanA, int offMeanB, int offGrayTmp)
{
    int x4 = get_global_id(0) * DRC_GUIDED_SPAN;
    int y = get_global_id(1);
    if (x4 >= hw || y >= hh) {
        return;
    }
    __global const float* ca = DRC_PLANE(const float, drcMeanA, offMeanA);
    __global const float* cb = DRC_PLANE(const float, drcMeanB, offMeanB);
    int y0 = max(y - DRC_GF_RADIUS, 0);
    int y1 = min(y + DRC_GF_RADIUS, hh - 1);
    if (x4 >= DRC_GF_RADIUS && x4 + DRC_GUIDED_SPAN - 1 + DRC_GF_RADIUS < hw && y >= DRC_GF_RADIUS &&
        y + DRC_GF_RADIUS < hh) {
        // Inside: one lane a sample, the window summed in the scalar order.
        float16 sa = (float16)0.0f;
        float16 sb = (float16)0.0f;
        for (int j = -DRC_GF_RADIUS; j <= DRC_GF_RADIUS; ++j) {
            for (int i = -DRC_GF_RADIUS; i <= DRC_GF_RADIUS; ++i) {
                size_t at = (size_t)(y + j) * hs + x4 + i;
                sa += vload16(0, ca + at);
                sb += vload16(0, cb + at);
            }
        }
        float n = (float)((2 * DRC_GF_RADIUS + 1) * (2 * DRC_GF_RADIUS + 1));
        size_t at = (size_t)y * hs + x4;
        float16 q = (sa / n) * convert_float16(vload16(0, DRC_PLANE(const ushort, imgGray, offGray) + at)) + sb / n;
        uint16 gain = convert_uint16(clamp(floor(q + 0.5f), 0.0f, 65535.0f));
        vstore16(convert_ushort16(gain), 0, DRC_PLANE(ushort, drcMapGray, offMapGray) + at);
        uint16 low = convert_uint16(vload16(0, DRC_PLANE(const ushort, imgGrayLow, offGrayLow) + at));
        vstore16(convert_ushort16(min((low * gain + 256u) >> 9, 16383u)), 0,
                DRC_PLANE(ushort, imgGrayTmp, offGrayTmp) + at);
        return;
    }
    for (int x = x4; x < min(x4 + DRC_GUIDED_SPAN, hw); ++x) {
        int x0 = max(x - DRC_GF_RADIUS, 0);
        int x1 = min(x + DRC_GF_RADIUS, hw - 1);
        float n = (float)((x1 - x0 + 1) * (y1 - y0 + 1));
        float sa = 0.0f;
        float sb = 0.0f;
        for (int j = y0; j <= y1; ++j) {
            for (int i = x0; i <= x1; ++i) {
                sa += ca[j * hs + i];
                sb += cb[j * hs + i];
            }
        }
        float q = (sa / n) * (float)DRC_PLANE(const ushort, imgGray, offGray)[y * hs + x] + sb / n;
        uint gain = (uint)clamp(floor(q + 0.5f), 0.0f, 65535.0f);
        DRC_PLANE(ushort, drcMapGray, offMapGray)[y * hs + x] = (ushort)gain;
        uint low = DRC_PLANE(const ushort, imgGrayLow, offGrayLow)[y * hs + x];
        DRC_PLANE(ushort, imgGrayTmp, offGrayTmp)[y * hs + x] = (ushort)min((low * gain + 256u) >> 9, 16383u);
    }
}

inline uint DrcDarkGain(uint gain, int darkGain)
{
    return min(gain * (uint)max(darkGain, 0), 65535u);
}

// Each item: 8 samples of a row.
__kernel void clGetAiDrcDarkHDR(__global const ushort* imgGrayLow, __global const ushort* drcMapGray,
                                __global uint* input, __global const ushort* imgGrayTmp, int offGrayLow,
                                int offMapGray, int offInput, int offGrayTmp, int hw, int hh, int hs, int darkGain,
                                int netSize, int maxValue, int items, int rows)
{
    int x8 = get_global_id(0) * 8;
    int y = get_global_id(1);
    if (x8 >= hw || y >= hh) {
        return;
    }
    __global const ushort* gain = DRC_PLANE(const ushort, drcMapGray, offMapGray) + y * hs;
    __global uint* out = DRC_PLANE(uint, input, offInput) + y * hs;
    for (int x = x8; x < min(x8 + 8, hw); ++x) {
        out[x] = DrcDarkGain(gain[x], darkGain);
    }
}

// The digital gain where the 8-bit gain plane's ratio entry says so.
__kernel void clGetAiDrcDarkNDR(__global const ushort* imgGrayLow, __global const ushort* inputNDR,
                                __global const uchar* gainMap, __global const uchar* ratioLut,
                                __global const ushort* drcMapGray, __global uint* input,
                                __global const ushort* imgGrayTmp, int offGrayLow, int offInputNDR, int offGainMap,
                                int offRatio, int offMapGray, int offInput, int offGrayTmp, int hw, int hh, int hs,
                                int darkGain, int netSize, int maxValue, int items, int rows)
{
    int x8 = get_global_id(0) * 8;
    int y = get_global_id(1);
    if (x8 >= hw || y >= hh) {
        return;
    }
    __global const ushort* gain = DRC_PLANE(const ushort, drcMapGray, offMapGray) + y * hs;
    __global const uchar* mask = DRC_PLANE(const uchar, gainMap, offGainMap) + y * hs;
    __global const uchar* ratio = DRC_PLANE(const uchar, ratioLut, offRatio);
    __global uint* out = DRC_PLANE(uint, input, offInput) + y * hs;
    for (int x = x8; x < min(x8 + 8, hw); ++x) {
        uint r = ratio[mask[x]];
        out[x] = (DrcDarkGain(gain[x], darkGain) * r + (uint)gain[x] * (255u - r) + 127u) / 255u;
    }
}

// Self-guided radius-1 coefficients of the grey working image, Q12.
__kernel void kernel_gf_r1_part1(__global const ushort* imgGrayTmp, __global ushort* meanA, __global ushort* meanB,
                                 int bits, uint shift, int eps, int unused, int hw, int hs, int hh, int offGrayTmp,
                                 int offMeanA, int offMeanB)
{
    int x4 = get_global_id(0) * DRC_GF_SPAN;
    int y = get_global_id(1);
    if (x4 >= hw || y >= hh) {
        return;
    }
    __global const ushort* g = DRC_PLANE(const ushort, imgGrayTmp, offGrayTmp);
    int y0 = max(y - 1, 0);
    int y1 = min(y + 1, hh - 1);
    if (x4 >= 1 && x4 + DRC_GF_SPAN + 1 <= hw && y >= 1 && y + 1 < hh) {
        // Inside (n = 9): one lane a sample.
        ulong8 sum = (ulong8)0;
        ulong8 sq = (ulong8)0;
        for (int j = -1; j <= 1; ++j) {
            for (int i = -1; i <= 1; ++i) {
                ulong8 v = convert_ulong8(vload8(0, g + (size_t)(y + j) * hs + x4 + i));
                sum += v;
                sq += v * v;
            }
        }
        ulong8 m = (sum + 4ul) / 9ul;
        ulong8 var = (9ul * sq - sum * sum) / 81ul;
        ulong8 a = (var << (ulong)shift) / (var + (ulong)max(eps, 1));
        ulong8 b = (((1ul << shift) - a) * m + (1ul << (shift - 1))) >> (ulong)shift;
        size_t at = (size_t)y * hs + x4;
        vstore8(convert_ushort8(a), 0, DRC_PLANE(ushort, meanA, offMeanA) + at);
        vstore8(convert_ushort8(min(b, 65535ul)), 0, DRC_PLANE(ushort, meanB, offMeanB) + at);
        return;
    }
    for (int x = x4; x < min(x4 + DRC_GF_SPAN, hw); ++x) {
        int x0 = max(x - 1, 0);
        int x1 = min(x + 1, hw - 1);
        ulong n = (ulong)((x1 - x0 + 1) * (y1 - y0 + 1));
        ulong s = 0;
        ulong ss = 0;
        for (int j = y0; j <= y1; ++j) {
            for (int i = x0; i <= x1; ++i) {
                ulong v = g[j * hs + i];
                s += v;
                ss += v * v;
            }
        }
        ulong m = (s + n / 2) / n;
        ulong var = (n * ss - s * s) / (n * n);
        ulong a = (var << shift) / (var + (ulong)max(eps, 1));
        ulong b = (((1ul << shift) - a) * m + (1ul << (shift - 1))) >> shift;
        DRC_PLANE(ushort, meanA, offMeanA)[y * hs + x] = (ushort)a;
        DRC_PLANE(ushort, meanB, offMeanB)[y * hs + x] = (ushort)min(b, 65535ul);
    }
}

// Detail add-back into the half gain map.
__kernel void kernel_gf_r1_part2(__global const ushort* imgGrayTmp, __global const ushort* meanA,
                                 __global const ushort* meanB, __global ushort* drcMapGray, __global const uint* input,
                                 int bits, int hw, int hh, int hs, int offGrayTmp, int offMeanA, int offMeanB,
                                 int offMapGray, int offInput, int detailGainInt, int maxValue, int netSize,
                                 int darkGain)
{
    int x4 = get_global_id(0) * DRC_GF_SPAN;
    int y = get_global_id(1);
    if (x4 >= hw || y >= hh) {
        return;
    }
    __global const ushort* g = DRC_PLANE(const ushort, imgGrayTmp, offGrayTmp);
    __global const ushort* ca = DRC_PLANE(const ushort, meanA, offMeanA);
    __global const ushort* cb = DRC_PLANE(const ushort, meanB, offMeanB);
    int y0 = max(y - 1, 0);
    int y1 = min(y + 1, hh - 1);
    if (x4 >= 1 && x4 + DRC_GF_SPAN + 1 <= hw && y >= 1 && y + 1 < hh) {
        // Inside (n = 9): one lane a sample.
        int8 sa = (int8)0;
        int8 sb = (int8)0;
        for (int j = -1; j <= 1; ++j) {
            for (int i = -1; i <= 1; ++i) {
                size_t at = (size_t)(y + j) * hs + x4 + i;
                sa += convert_int8(vload8(0, ca + at));
                sb += convert_int8(vload8(0, cb + at));
            }
        }
        size_t at = (size_t)y * hs + x4;
        long8 I = convert_long8(vload8(0, g + at));
        long8 ma = convert_long8((sa + 4) / 9);
        long8 mb = convert_long8((sb + 4) / 9);
        long8 sm = ((ma * I + 2048) >> 12) + mb;
        long8 d = I - sm;
        long8 target = clamp(sm + ((d * (long)detailGainInt + 128) >> 8), 0l, (long)maxValue);
        ulong8 gain = convert_ulong8(vload8(0, DRC_PLANE(const uint, input, offInput) + at));
        ulong8 uI = convert_ulong8(I);
        ulong8 scaled = min((gain * convert_ulong8(target) + uI / 2ul) / max(uI, 1ul), 65535ul);
        ulong8 out = select(min(gain, 65535ul), scaled, I > 0l);
        vstore8(convert_ushort8(out), 0, DRC_PLANE(ushort, drcMapGray, offMapGray) + at);
        return;
    }
    for (int x = x4; x < min(x4 + DRC_GF_SPAN, hw); ++x) {
        int x0 = max(x - 1, 0);
        int x1 = min(x + 1, hw - 1);
        int n = (x1 - x0 + 1) * (y1 - y0 + 1);
        int sa = 0;
        int sb = 0;
        for (int j = y0; j <= y1; ++j) {
            for (int i = x0; i <= x1; ++i) {
                sa += ca[j * hs + i];
                sb += cb[j * hs + i];
            }
        }
        long I = g[y * hs + x];
        long ma = (sa + n / 2) / n;
        long mb = (sb + n / 2) / n;
        long s = ((ma * I + 2048) >> 12) + mb;
        long d = I - s;
        long target = clamp(s + ((d * detailGainInt + 128) >> 8), 0l, (long)maxValue);
        ulong gain = DRC_PLANE(const uint, input, offInput)[y * hs + x];
        ulong out = I > 0 ? min((gain * (ulong)target + (ulong)(I / 2)) / (ulong)I, 65535ul) : min(gain, 65535ul);
        DRC_PLANE(ushort, drcMapGray, offMapGray)[y * hs + x] = (ushort)out;
    }
}

// Each item: 4 half samples of a row, so 8 x 2 full samples (and the odd last column and row).
__kernel void kernel_upsample_de_and_boxfilter(__global const ushort* drcMapGray, __global ushort* imgDrcStr, int hw,
                                               int hs, int hh, int w, int s, int h, int offMapGray, int offDrcStr)
{
    int x = get_global_id(0);
    int y = get_global_id(1);
    if (4 * x >= hw || y >= hh) {
        return;
    }
    DrcUp2Four(DRC_PLANE(const ushort, drcMapGray, offMapGray), hw, hh, hs, DRC_PLANE(ushort, imgDrcStr, offDrcStr),
               w, h, s, 4 * x, y);
}

// 3 x 3 box mean of the in-image window at (x, y), (sum + n / 2) / n.
inline uint DrcBoxAt(__global const ushort* in, int width, int height, int stride, int x, int y)
{
    int y0 = max(y - 1, 0);
    int y1 = min(y + 1, height - 1);
    int x0 = max(x - 1, 0);
    int x1 = min(x + 1, width - 1);
    uint n = (uint)((x1 - x0 + 1) * (y1 - y0 + 1));
    uint sum = 0;
    for (int j = y0; j <= y1; ++j) {
        for (int i = x0; i <= x1; ++i) {
            sum += in[j * stride + i];
        }
    }
    return (sum + n / 2) / n;
}

// Each item 8 samples of a row.
__kernel void boxfilter_ushort_r1(__global const ushort* src, __global ushort* dst, int width, int height, int stride,
                                  int offSrc, int offDst, int items, int rows)
{
    int x8 = get_global_id(0) * 8;
    int y = get_global_id(1);
    if (x8 >= width || y >= height) {
        return;
    }
    __global const ushort* in = DRC_PLANE(const ushort, src, offSrc);
    __global ushort* out = DRC_PLANE(ushort, dst, offDst);
    if (x8 >= 1 && x8 + 15 <= width && y >= 1 && y + 1 < height) {
        // Inside (n = 9): column sums of 16 columns from x8 - 1, shared by the eight outputs.
        size_t at = (size_t)(y - 1) * stride + x8 - 1;
        uint16 c = convert_uint16(vload16(0, in + at)) + convert_uint16(vload16(0, in + at + stride)) +
                   convert_uint16(vload16(0, in + at + 2 * stride));
        uint8 sum = c.s01234567 + c.s12345678 + c.s23456789;
        vstore8(convert_ushort8((sum + 4u) / 9u), 0, out + (size_t)y * stride + x8);
        return;
    }
    for (int x = x8; x < min(x8 + 8, width); ++x) {
        out[y * stride + x] = (ushort)DrcBoxAt(in, width, height, stride, x, y);
    }
}

inline uint16 DrcBoxRow16(uint16 above, uint16 row, uint16 below)
{
    uint16 c = above + row + below;
    return (c + c.s123456789abcdeff + c.s23456789abcdefff + 4u) / 9u;
}

// One output row of the double pass: the vector form when both windows lie in the image, else
// the first pass's values formed one by one.
inline void DrcBoxTwiceRow(__global const ushort* in, __global ushort* out, int width, int height, int stride,
                           int x8, int y)
{
    if (x8 >= 2 && x8 + 14 <= width && y >= 2 && y + 2 < height) {
        // n = 9: rows y - 2 .. y + 2 from x8 - 2; first-pass values of rows y - 1 .. y + 1 at
        // columns x8 - 1 .. x8 + 8 (lanes 0 .. 9).
        size_t at = (size_t)(y - 2) * stride + x8 - 2;
        uint16 r0 = convert_uint16(vload16(0, in + at));
        uint16 r1 = convert_uint16(vload16(0, in + at + stride));
        uint16 r2 = convert_uint16(vload16(0, in + at + 2 * stride));
        uint16 r3 = convert_uint16(vload16(0, in + at + 3 * stride));
        uint16 r4 = convert_uint16(vload16(0, in + at + 4 * stride));
        uint16 d = DrcBoxRow16(r0, r1, r2) + DrcBoxRow16(r1, r2, r3) + DrcBoxRow16(r2, r3, r4);
        uint8 sum = d.s01234567 + d.s12345678 + d.s23456789;
        vstore8(convert_ushort8((sum + 4u) / 9u), 0, out + (size_t)y * stride + x8);
        return;
    }
    int y0 = max(y - 1, 0);
    int y1 = min(y + 1, height - 1);
    for (int x = x8; x < min(x8 + 8, width); ++x) {
        int x0 = max(x - 1, 0);
        int x1 = min(x + 1, width - 1);
        uint n = (uint)((x1 - x0 + 1) * (y1 - y0 + 1));
        uint sum = 0;
        for (int j = y0; j <= y1; ++j) {
            for (int i = x0; i <= x1; ++i) {
                sum += DrcBoxAt(in, width, height, stride, i, j);
            }
        }
        out[y * stride + x] = (ushort)((sum + n / 2) / n);
    }
}

#define DRC_BOX_ROWS 4

// The second pass's eight outputs from the column sums d of first-pass values (lanes 0 .. 9).
inline ushort8 DrcBoxOut8(uint16 d)
{
    return convert_ushort8((d.s01234567 + d.s12345678 + d.s23456789 + 4u) / 9u);
}

// Two boxfilter_ushort_r1 passes in one: the first pass's values are formed where the second
// reads them, never stored. Each item 8 samples in each of 4 rows; inside the image every input
// and first-pass row is formed once for the item.
__kernel void boxfilter_ushort_r1_twice(__global const ushort* src, __global ushort* dst, int width, int height,
                                        int stride, int offSrc, int offDst, int items, int rows)
{
    int x8 = get_global_id(0) * 8;
    int yTop = get_global_id(1) * DRC_BOX_ROWS;
    if (x8 >= width || yTop >= height) {
        return;
    }
    __global const ushort* in = DRC_PLANE(const ushort, src, offSrc);
    __global ushort* out = DRC_PLANE(ushort, dst, offDst);
    if (x8 >= 2 && x8 + 14 <= width && yTop >= 2 && yTop + DRC_BOX_ROWS + 2 <= height) {
        // Named rows, not arrays: the device keeps private arrays in memory.
        __global const ushort* at = in + (size_t)(yTop - 2) * stride + x8 - 2;
        uint16 r0 = convert_uint16(vload16(0, at));
        uint16 r1 = convert_uint16(vload16(0, at + stride));
        uint16 r2 = convert_uint16(vload16(0, at + 2 * stride));
        uint16 r3 = convert_uint16(vload16(0, at + 3 * stride));
        uint16 r4 = convert_uint16(vload16(0, at + 4 * stride));
        uint16 r5 = convert_uint16(vload16(0, at + 5 * stride));
        uint16 r6 = convert_uint16(vload16(0, at + 6 * stride));
        uint16 r7 = convert_uint16(vload16(0, at + 7 * stride));
        uint16 m0 = DrcBoxRow16(r0, r1, r2);
        uint16 m1 = DrcBoxRow16(r1, r2, r3);
        uint16 m2 = DrcBoxRow16(r2, r3, r4);
        uint16 m3 = DrcBoxRow16(r3, r4, r5);
        uint16 m4 = DrcBoxRow16(r4, r5, r6);
        uint16 m5 = DrcBoxRow16(r5, r6, r7);
        __global ushort* o = out + (size_t)yTop * stride + x8;
        vstore8(DrcBoxOut8(m0 + m1 + m2), 0, o);
        vstore8(DrcBoxOut8(m1 + m2 + m3), 0, o + stride);
        vstore8(DrcBoxOut8(m2 + m3 + m4), 0, o + 2 * stride);
        vstore8(DrcBoxOut8(m3 + m4 + m5), 0, o + 3 * stride);
        return;
    }
    for (int y = yTop; y < min(yTop + DRC_BOX_ROWS, height); ++y) {
        DrcBoxTwiceRow(in, out, width, height, stride, x8, y);
    }
}

// Three boxfilter_ushort_r1 passes at the border of the image: the first two passes' values of
// the item's window formed once each (in-image windows, as the single pass).
inline void DrcBoxThriceBorder(__global const ushort* in, __global ushort* out, int width, int height, int stride,
                               int x8, int yTop)
{
    uint p1[8][12];
    uint p2[6][10];
    for (int y = max(yTop - 2, 0); y <= min(yTop + 5, height - 1); ++y) {
        for (int x = max(x8 - 2, 0); x <= min(x8 + 9, width - 1); ++x) {
            p1[y - yTop + 2][x - x8 + 2] = DrcBoxAt(in, width, height, stride, x, y);
        }
    }
    for (int y = max(yTop - 1, 0); y <= min(yTop + 4, height - 1); ++y) {
        for (int x = max(x8 - 1, 0); x <= min(x8 + 8, width - 1); ++x) {
            int j0 = max(y - 1, 0);
            int j1 = min(y + 1, height - 1);
            int i0 = max(x - 1, 0);
            int i1 = min(x + 1, width - 1);
            uint n = (uint)((i1 - i0 + 1) * (j1 - j0 + 1));
            uint sum = 0;
            for (int j = j0; j <= j1; ++j) {
                for (int i = i0; i <= i1; ++i) {
                    sum += p1[j - yTop + 2][i - x8 + 2];
                }
            }
            p2[y - yTop + 1][x - x8 + 1] = (sum + n / 2) / n;
        }
    }
    for (int y = yTop; y <= min(yTop + DRC_BOX_ROWS - 1, height - 1); ++y) {
        for (int x = x8; x <= min(x8 + 7, width - 1); ++x) {
            int j0 = max(y - 1, 0);
            int j1 = min(y + 1, height - 1);
            int i0 = max(x - 1, 0);
            int i1 = min(x + 1, width - 1);
            uint n = (uint)((i1 - i0 + 1) * (j1 - j0 + 1));
            uint sum = 0;
            for (int j = j0; j <= j1; ++j) {
                for (int i = i0; i <= i1; ++i) {
                    sum += p2[j - yTop + 1][i - x8 + 1];
                }
            }
            out[(size_t)y * stride + x] = (ushort)((sum + n / 2) / n);
        }
    }
}

// Three boxfilter_ushort_r1 passes in one, the first two passes' values never stored. Each item 8
// samples in each of 4 rows; inside the image every input row and pass row is formed once for
// the item, lane k of the first pass at column x8 - 2 + k, of the second at x8 - 1 + k.
__kernel void boxfilter_ushort_r1_thrice(__global const ushort* src, __global ushort* dst, int width, int height,
                                         int stride, int offSrc, int offDst, int items, int rows)
{
    int x8 = get_global_id(0) * 8;
    int yTop = get_global_id(1) * DRC_BOX_ROWS;
    if (x8 >= width || yTop >= height) {
        return;
    }
    __global const ushort* in = DRC_PLANE(const ushort, src, offSrc);
    __global ushort* out = DRC_PLANE(ushort, dst, offDst);
    if (x8 >= 3 && x8 + 13 <= width && yTop >= 3 && yTop + DRC_BOX_ROWS + 3 <= height) {
        // Named rows, not arrays: the device keeps private arrays in memory.
        __global const ushort* at = in + (size_t)(yTop - 3) * stride + x8 - 3;
        uint16 r0 = convert_uint16(vload16(0, at));
        uint16 r1 = convert_uint16(vload16(0, at + stride));
        uint16 r2 = convert_uint16(vload16(0, at + 2 * stride));
        uint16 r3 = convert_uint16(vload16(0, at + 3 * stride));
        uint16 r4 = convert_uint16(vload16(0, at + 4 * stride));
        uint16 r5 = convert_uint16(vload16(0, at + 5 * stride));
        uint16 r6 = convert_uint16(vload16(0, at + 6 * stride));
        uint16 r7 = convert_uint16(vload16(0, at + 7 * stride));
        uint16 r8 = convert_uint16(vload16(0, at + 8 * stride));
        uint16 r9 = convert_uint16(vload16(0, at + 9 * stride));
        uint16 m0 = DrcBoxRow16(r0, r1, r2);
        uint16 m1 = DrcBoxRow16(r1, r2, r3);
        uint16 m2 = DrcBoxRow16(r2, r3, r4);
        uint16 m3 = DrcBoxRow16(r3, r4, r5);
        uint16 m4 = DrcBoxRow16(r4, r5, r6);
        uint16 m5 = DrcBoxRow16(r5, r6, r7);
        uint16 m6 = DrcBoxRow16(r6, r7, r8);
        uint16 m7 = DrcBoxRow16(r7, r8, r9);
        uint16 n0 = DrcBoxRow16(m0, m1, m2);
        uint16 n1 = DrcBoxRow16(m1, m2, m3);
        uint16 n2 = DrcBoxRow16(m2, m3, m4);
        uint16 n3 = DrcBoxRow16(m3, m4, m5);
        uint16 n4 = DrcBoxRow16(m4, m5, m6);
        uint16 n5 = DrcBoxRow16(m5, m6, m7);
        __global ushort* o = out + (size_t)yTop * stride + x8;
        vstore8(DrcBoxOut8(n0 + n1 + n2), 0, o);
        vstore8(DrcBoxOut8(n1 + n2 + n3), 0, o + stride);
        vstore8(DrcBoxOut8(n2 + n3 + n4), 0, o + 2 * stride);
        vstore8(DrcBoxOut8(n3 + n4 + n5), 0, o + 3 * stride);
        return;
    }
    DrcBoxThriceBorder(in, out, width, height, stride, x8, yTop);
}

// ---- de-shoot ----
// Each item 16 samples of a row. Items whose window lies in the image take a vector form when the
// weight sums fit 32 bits (weights below e / 2, 25 of them, times 16-bit samples).
#define DRC_SHOOT_SPAN 16
#define DRC_SHOOT_VECTOR_E 4096u
inline int DrcShootWeight(int t, int e)
{
    return t < e ? (e - 1 - t) / 2 : -1;
}

inline int DrcClampIdx(int v, int n)
{
    return clamp(v, 0, n - 1);
}

// RemoveShoot from img into tmp; each item 4 samples of a row.
__kernel void kernel_de_shoot(__global const ushort* img, __global const ushort* guide, __global ushort* tmp, uint e,
                              int width, int height, int stride, int th, int satLevel, int darkLevel, int brightLevel,
                              int offImg, int offGuide, int offTmp, int items, int rows)
{
    int x4 = get_global_id(0) * DRC_SHOOT_SPAN;
    int y = get_global_id(1);
    if (x4 >= width || y >= height) {
        return;
    }
    __global const ushort* im = DRC_PLANE(const ushort, img, offImg);
    __global const ushort* gd = DRC_PLANE(const ushort, guide, offGuide);
    int E = (int)e;
    if (x4 >= 1 && x4 + DRC_SHOOT_SPAN + 1 <= width && y >= 1 && y + 1 < height && e <= DRC_SHOOT_VECTOR_E) {
        // The 3 x 3 window in the image and sums that fit 32 bits: the scalar steps with lane masks.
        size_t at = (size_t)y * stride + x4;
        int16 h = convert_int16(vload16(0, gd + at));
        int16 l = convert_int16(vload16(0, im + at));
        float16 hf = convert_float16(h);
        float16 lf = convert_float16(l);
        int16 S = (int16)0;
        uint16 T = (uint16)0;
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                if (dx == 0 && dy == 0) {
                    continue;
                }
                size_t n = (size_t)(y + dy) * stride + x4 + dx;
                size_t o = (size_t)(y - dy) * stride + x4 - dx;
                int16 gn = convert_int16(vload16(0, gd + n));
                int16 vn = convert_int16(vload16(0, im + n));
                int16 go = convert_int16(vload16(0, gd + o));
                int16 d = h - gn;
                int16 ee = l - vn;
                int16 same = ((d > 0) & (ee > 0)) | ((d < 0) & (ee < 0));
                int16 take = (gn <= satLevel) & ~((l < brightLevel) & same);
                int16 edge = (0.05f * hf >= convert_float16(d)) & (ee >= convert_int16(0.1f * lf));
                take &= ~((l > darkLevel) & ~edge);
                int16 ad = convert_int16(abs(d));
                int16 far = convert_int16(abs(h - go));
                take &= (ad < E) & ~(abs(ad - far) < (uint)th);
                int16 w = select((int16)0, (E - 1 - ad) / 2, take);
                S += w;
                T += convert_uint16(w) * convert_uint16(vn);
            }
        }
        uint16 us = convert_uint16(S);
        int16 out = select(l, convert_int16((T + us / 2u) / max(us, 1u)), S > 0);
        out = select(out, l, h > satLevel);
        vstore16(convert_ushort16(out), 0, DRC_PLANE(ushort, tmp, offTmp) + at);
        return;
    }
    for (int x = x4; x < min(x4 + DRC_SHOOT_SPAN, width); ++x) {
        int h = gd[y * stride + x];
        int l = im[y * stride + x];
        int out = l;
        if (h <= satLevel) {
            long S = 0;
            long T = 0;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    if (dx == 0 && dy == 0) {
                        continue;
                    }
                    int ny = DrcClampIdx(y + dy, height);
                    int nx = DrcClampIdx(x + dx, width);
                    int oy = DrcClampIdx(y - dy, height);
                    int ox = DrcClampIdx(x - dx, width);
                    int gn = gd[ny * stride + nx];
                    int vn = im[ny * stride + nx];
                    if (gn > satLevel) {
                        continue;
                    }
                    int d = h - gn;
                    int ee = l - vn;
                    if (l < brightLevel && (long)d * ee > 0) {
                        continue;
                    }
                    if (l > darkLevel && !(0.05f * (float)h >= (float)d && ee >= (int)(0.1f * (float)l))) {
                        continue;
                    }
                    int ad = (int)abs(d);
                    if (ad >= E || abs(ad - (int)abs(h - gd[oy * stride + ox])) < (uint)th) {
                        continue;
                    }
                    int w = DrcShootWeight(ad, E);
                    S += w;
                    T += (long)w * vn;
                }
            }
            if (S > 0) {
                out = (int)((T + S / 2) / S);
            }
        }
        DRC_PLANE(ushort, tmp, offTmp)[y * stride + x] = (ushort)out;
    }
}

// SurfaceBlurNew of radius 2 from tmp back into img.
__kernel void kernel_raw_surface_blur_r2(__global const ushort* src, __global const ushort* guide, __global ushort* dst,
                                         uint e, int width, int height, int stride, int lumaTh, int satLevel,
                                         int darkLevel, int lowK, int highK, int offSrc, int offGuide, int offDst,
                                         int items, int rows)
{
    int x4 = get_global_id(0) * DRC_SHOOT_SPAN;
    int y = get_global_id(1);
    if (x4 >= width || y >= height) {
        return;
    }
    __global const ushort* sr = DRC_PLANE(const ushort, src, offSrc);
    __global const ushort* gd = DRC_PLANE(const ushort, guide, offGuide);
    int E = (int)e;
    if (x4 >= 2 && x4 + DRC_SHOOT_SPAN + 2 <= width && y >= 2 && y + 2 < height && e <= DRC_SHOOT_VECTOR_E) {
        // The window in the image and sums that fit 32 bits: the scalar steps with lane masks.
        size_t at = (size_t)y * stride + x4;
        int16 K = convert_int16(vload16(0, gd + at));
        int16 L = convert_int16(vload16(0, sr + at));
        int16 S = (int16)0;
        uint16 T = (uint16)0;
        int16 nc = (int16)0;
        int16 ne = (int16)0;
        int16 lowBand = K < lowK;
        int16 midBand = (K >= lowK) & (K < highK);
        for (int dy = -2; dy <= 2; ++dy) {
            for (int dx = -2; dx <= 2; ++dx) {
                size_t n = (size_t)(y + dy) * stride + x4 + dx;
                int16 Q = convert_int16(vload16(0, gd + n));
                int16 R = convert_int16(vload16(0, sr + n));
                int16 d = K - Q;
                int16 lr = L - R;
                int16 same = ((d > 0) & (lr > 0)) | ((d < 0) & (lr < 0));
                int16 take = (Q <= satLevel) & ~same & ~(lowBand & (d == 0));
                nc -= take;
                ne -= take & midBand & (d == 0);
                int16 ad = convert_int16(abs(d));
                int16 weighted = take & (ad < E);
                int16 w = select((int16)0, (E - 1 - ad) / 2, weighted);
                S += w;
                T += convert_uint16(w) * convert_uint16(R);
            }
        }
        uint16 us = convert_uint16(S);
        int16 f = select(L, convert_int16((T + us / 2u) / max(us, 1u)), (S > 0) & (ne < nc));
        int16 out = select(f, L, (L > darkLevel) & (L < f));
        out = select(out, L, K > satLevel);
        vstore16(convert_ushort16(out), 0, DRC_PLANE(ushort, dst, offDst) + at);
        return;
    }
    for (int x = x4; x < min(x4 + DRC_SHOOT_SPAN, width); ++x) {
        int K = gd[y * stride + x];
        int L = sr[y * stride + x];
        int out = L;
        if (K <= satLevel) {
            long S = 0;
            long T = 0;
            int nc = 0;
            int ne = 0;
            for (int dy = -2; dy <= 2; ++dy) {
                for (int dx = -2; dx <= 2; ++dx) {
                    int ny = DrcClampIdx(y + dy, height);
                    int nx = DrcClampIdx(x + dx, width);
                    int Q = gd[ny * stride + nx];
                    int R = sr[ny * stride + nx];
                    if (Q > satLevel) {
                        continue;
                    }
                    int d = K - Q;
                    if ((long)d * (L - R) > 0 || (K < lowK && d == 0)) {
                        continue;
                    }
                    ++nc;
                    if (K >= lowK && K < highK && d == 0) {
                        ++ne;
                    }
                    int ad = (int)abs(d);
                    if (ad < E) {
                        int w = DrcShootWeight(ad, E);
                        S += w;
                        T += (long)w * R;
                    }
                }
            }
            int f = (S > 0 && ne < nc) ? (int)((T + S / 2) / S) : L;
            out = (L > darkLevel && L < f) ? L : f;
        }
        DRC_PLANE(ushort, dst, offDst)[y * stride + x] = (ushort)out;
    }
}

// ---- refinement of the quarter gain map ----
// Each item: 16 samples of a row.
__kernel void RefineAidrcResultGpu(__global const ushort* drcMap, __global const ushort* gray, __global ushort* resultY,
                                   int width, int height, int stride, int offMap, int offGray, int offResult)
{
    int x16 = get_global_id(0) * 16;
    int y = get_global_id(1);
    if (x16 >= width || y >= height) {
        return;
    }
    int row = y * stride;
    __global const ushort* map = DRC_PLANE(const ushort, drcMap, offMap) + row;
    __global const ushort* g = DRC_PLANE(const ushort, gray, offGray) + row;
    __global ushort* out = DRC_PLANE(ushort, resultY, offResult) + row;
    for (int x = x16; x < min(x16 + 16, width); ++x) {
        out[x] = (ushort)min(((uint)g[x] * map[x] + 256u) >> 9, 16383u);
    }
}

// Bilinear resize, source position (x + 0.5) scale - 0.5 clamped at 0, Q8 weights; 4 samples an item.
__kernel void kernel_resize_image(__global const ushort* src, __global ushort* dst, int width, int height, int stride,
                                  int srcWidth, int srcHeight, int srcStride, float scaleX, float scaleY, int offSrc,
                                  int offDst, int items, int rows)
{
    int x4 = get_global_id(0) * 4;
    int y = get_global_id(1);
    if (x4 >= width || y >= height) {
        return;
    }
    __global const ushort* in = DRC_PLANE(const ushort, src, offSrc);
    float fy = max(((float)y + 0.5f) * scaleY - 0.5f, 0.0f);
    int y0 = min((int)fy, srcHeight - 1);
    int y1 = min(y0 + 1, srcHeight - 1);
    uint wy = (uint)((fy - (float)y0) * 256.0f);
    wy = min(wy, 256u);
    for (int x = x4; x < min(x4 + 4, width); ++x) {
        float fx = max(((float)x + 0.5f) * scaleX - 0.5f, 0.0f);
        int x0 = min((int)fx, srcWidth - 1);
        int x1 = min(x0 + 1, srcWidth - 1);
        uint wx = min((uint)((fx - (float)x0) * 256.0f), 256u);
        uint top = in[y0 * srcStride + x0] * (256u - wx) + in[y0 * srcStride + x1] * wx;
        uint bot = in[y1 * srcStride + x0] * (256u - wx) + in[y1 * srcStride + x1] * wx;
        DRC_PLANE(ushort, dst, offDst)[y * stride + x] = (ushort)((top * (256u - wy) + bot * wy + 32768u) >> 16);
    }
}

// Each item: 6 samples in each of 2 rows.
__kernel void CorrectDrcLuma(__global const ushort* guideDrcY, __global const ushort* guideMap,
                             __global const ushort* resultY, __global const ushort* gray, __global ushort* drcMap,
                             __global ushort* drcGray, int width, int height, int stride, int unity, int offNet,
                             int offGuideMap, int offResult, int offGray, int offMap, int offDrcGray, int items,
                             int rows)
{
    int x6 = get_global_id(0) * 6;
    int y2 = get_global_id(1) * 2;
    if (x6 >= width || y2 >= height) {
        return;
    }
    for (int y = y2; y < min(y2 + 2, height); ++y) {
        int row = y * stride;
        for (int x = x6; x < min(x6 + 6, width); ++x) {
            uint g = DRC_PLANE(const ushort, gray, offGray)[row + x];
            uint m = DRC_PLANE(const ushort, guideMap, offGuideMap)[row + x];
            uint r0 = min((g * m + 256u) >> 9, 16383u);
            uint ry = DRC_PLANE(const ushort, resultY, offResult)[row + x];
            uint gain = m;
            uint luma = r0;
            if (ry != r0 && g > 0) {
                uint net = DRC_PLANE(const ushort, guideDrcY, offNet)[row + x];
                luma = clamp(ry, min(r0, net), max(r0, net));
                gain = luma == r0 ? m : min((luma * 512u + g / 2) / g, 65535u);
            }
            DRC_PLANE(ushort, drcMap, offMap)[row + x] = (ushort)gain;
            DRC_PLANE(ushort, drcGray, offDrcGray)[row + x] = (ushort)luma;
        }
    }
}

// ---- application of the full-size gain map ----
inline uint DrcLuma(uint r, uint g, uint b)
{
    return (153u * r + 301u * g + 58u * b + 256u) >> 9;
}

// Application kernels: each item 8 samples of a row. Items wholly inside the row (and, for the
// window, whose window lies in the image) take the vector form; the others the scalar one, the
// same arithmetic.
#define DRC_APPLY_SPAN 8

inline uint DrcYv(uint r, uint g, uint b, uint md, uint v)
{
    r = min(r, md);
    g = min(g, md);
    b = min(b, md);
    return min((v * max(r, max(g, b)) + (256u - v) * DrcLuma(r, g, b) + 128u) >> 8, md);
}

// imageY, and the three rgb planes copied into temp (the application's last kernel reads them
// there while it writes rgbData interleaved).
__kernel void kernel_YVFusion(__global const ushort* rgb, __global ushort* temp, __global ushort* imageY, int width,
                              int height, int stride, int offRgb, int offTemp, int offY, int maxDark, int vWeight,
                              int items, int rows)
{
    int x8 = get_global_id(0) * DRC_APPLY_SPAN;
    int y = get_global_id(1);
    if (x8 >= width || y >= height) {
        return;
    }
    size_t plane = (size_t)height * stride;
    size_t row = (size_t)y * stride;
    __global const ushort* in = DRC_PLANE(const ushort, rgb, offRgb) + row;
    __global ushort* copy = DRC_PLANE(ushort, temp, offTemp) + row;
    __global ushort* outY = DRC_PLANE(ushort, imageY, offY) + row;
    uint md = (uint)max(maxDark, 0);
    uint v = (uint)clamp(vWeight, 0, 256);
    if (x8 + DRC_APPLY_SPAN <= width) {
        ushort8 r16 = vload8(0, in + x8);
        ushort8 g16 = vload8(0, in + plane + x8);
        ushort8 b16 = vload8(0, in + 2 * plane + x8);
        vstore8(r16, 0, copy + x8);
        vstore8(g16, 0, copy + plane + x8);
        vstore8(b16, 0, copy + 2 * plane + x8);
        uint8 r = min(convert_uint8(r16), md);
        uint8 g = min(convert_uint8(g16), md);
        uint8 b = min(convert_uint8(b16), md);
        uint8 luma = (153u * r + 301u * g + 58u * b + 256u) >> 9;
        uint8 yv = min((v * max(r, max(g, b)) + (256u - v) * luma + 128u) >> 8, md);
        vstore8(convert_ushort8(yv), 0, outY + x8);
        return;
    }
    for (int x = x8; x < width; ++x) {
        for (int c = 0; c < 3; ++c) {
            copy[c * plane + x] = in[c * plane + x];
        }
        outY[x] = (ushort)DrcYv(in[x], in[plane + x], in[2 * plane + x], md, v);
    }
}

#define DRC_CORRECT_ROWS 4

inline uint16 DrcGained16(__global const ushort* yv, __global const ushort* map, size_t at)
{
    return convert_uint16(vload16(0, yv + at)) * convert_uint16(vload16(0, map + at)) + 256u;
}

inline uint8 DrcSum5(uint16 c)
{
    return c.s01234567 + c.s12345678 + c.s23456789 + c.s3456789a + c.s456789ab;
}

inline uint DrcRemap(uint m, uint Y, uint d, int maxU16)
{
    uint d0 = min((Y * m + 256u) >> 9, (uint)maxU16);
    return d != d0 && Y > 0 ? min((d * 512u + Y / 2) / Y, 65535u) : m;
}

// min(a / b, 65535) for b >= 1 (the device has no vector integer division): the float quotient
// is within 1 of a / b below 65536, so one correction step each way makes it exact.
inline uint8 DrcDivSat8(uint8 a, uint8 b)
{
    uint8 q = min(convert_uint8_sat(convert_float8(a) / convert_float8(b)), 65536u);
    uint8 t = q * b;
    int8 over = t > a;
    q = select(q, q - 1u, over);
    t = select(t, t - b, over);
    q = select(q, q + 1u, a - t >= b);
    return min(q, 65535u);
}

inline uint8 DrcRemap8(uint8 m, uint8 Y, uint8 d, int maxU16)
{
    uint8 d0 = min((Y * m + 256u) >> 9, (uint)maxU16);
    uint8 remapped = DrcDivSat8(d * 512u + Y / 2, max(Y, 1u));
    return select(m, remapped, (d != d0) & (Y > 0u));
}

// Eight outputs of the correction inside the image (n = 25), then the map that gives them: cg,
// cd the column sums of the guide and of the 14-bit gained luma over the window rows from x8 - 2,
// centre the output row's yv map + 256 from x8 - 2, m and Y the output row's map and yv at x8.
inline ushort8 DrcCorrectMap8(uint16 cg, uint16 cd, uint16 centre, uint8 m, uint8 Y, int maxU16)
{
    int8 mg = convert_int8((DrcSum5(cg) + 12u) / 25u);
    int8 mdv = convert_int8((DrcSum5(cd) + 12u) / 25u);
    int8 t = (mg >> 4) + 4;
    int8 diff = mg - mdv;
    int8 cur = convert_int8(min(centre.s23456789 >> 9, (uint)maxU16));
    int8 moved = clamp(cur + select(diff + t, diff - t, diff > 0) / 2, 0, maxU16);
    int8 keep = (mg > 0) & (convert_int8(abs(diff)) > t);
    return convert_ushort8(DrcRemap8(m, Y, convert_uint8(select(cur, moved, keep)), maxU16));
}

// One output row of the correction over the in-image part of the 5 x 5 window, then the map
// that gives it (scalar).
inline void DrcCorrectMapRow(__global const ushort* gd, __global const ushort* map, __global const ushort* yv,
                             __global ushort* out, int width, int height, int stride, int maxU16, int x8, int y)
{
    int y0 = max(y - 2, 0);
    int y1 = min(y + 2, height - 1);
    // Column sums of the guide and of the 14-bit gained luma over the item's window columns.
    int cx0 = max(x8 - 2, 0);
    uint cg[DRC_APPLY_SPAN + 4];
    uint cd[DRC_APPLY_SPAN + 4];
    for (int k = 0; k < DRC_APPLY_SPAN + 4; ++k) {
        int i = min(cx0 + k, width - 1);
        uint a = 0;
        uint b = 0;
        for (int j = y0; j <= y1; ++j) {
            a += gd[j * stride + i];
            b += min(((uint)yv[j * stride + i] * map[j * stride + i] + 256u) >> 9, 16383u);
        }
        cg[k] = a;
        cd[k] = b;
    }
    for (int x = x8; x < min(x8 + DRC_APPLY_SPAN, width); ++x) {
        int x0 = max(x - 2, 0);
        int x1 = min(x + 2, width - 1);
        uint n = (uint)((x1 - x0 + 1) * (y1 - y0 + 1));
        uint sg = 0;
        uint sd = 0;
        for (int i = x0; i <= x1; ++i) {
            sg += cg[i - cx0];
            sd += cd[i - cx0];
        }
        int mg = (int)((sg + n / 2) / n);
        int mdv = (int)((sd + n / 2) / n);
        int t = (mg >> 4) + 4;
        int diff = mg - mdv;
        size_t at = (size_t)y * stride + x;
        int cur = (int)min(((uint)yv[at] * map[at] + 256u) >> 9, (uint)maxU16);
        if (mg > 0 && (int)abs(diff) > t) {
            cur = clamp(cur + (diff > 0 ? diff - t : diff + t) / 2, 0, maxU16);
        }
        out[at] = (ushort)DrcRemap(map[at], yv[at], (uint)cur, maxU16);
    }
}

// The gained luma pulled toward the guide's local mean beyond a dead band, and the map that gives
// it (drcMap rewritten where the luma moved) into newMap: drcMap itself stays, since other items
// read it over their windows. Each item 8 samples in each of 4 rows: inside the image the window's
// rows are loaded once for the item's rows.
__kernel void kernel_CorrectDrcLuma_CalcDrcMap(__global const ushort* guide, __global const ushort* drcMap,
                                               __global ushort* newMap, __global const ushort* imageY, int width,
                                               int height, int stride, int offGuide, int offMap, int offNew,
                                               int offY, int maxU16, int items, int rows)
{
    int x8 = get_global_id(0) * DRC_APPLY_SPAN;
    int yTop = get_global_id(1) * DRC_CORRECT_ROWS;
    if (x8 >= width || yTop >= height) {
        return;
    }
    __global const ushort* gd = DRC_PLANE(const ushort, guide, offGuide);
    __global const ushort* map = DRC_PLANE(const ushort, drcMap, offMap);
    __global const ushort* yv = DRC_PLANE(const ushort, imageY, offY);
    __global ushort* out = DRC_PLANE(ushort, newMap, offNew);
    if (x8 >= 2 && x8 + 14 <= width && yTop >= 2 && yTop + DRC_CORRECT_ROWS + 2 <= height) {
        // The 5 x 5 windows in the image (n = 25): per window row the column sums of 16 columns
        // from x8 - 2, then the five-column sums of the item's eight outputs.
        // Named rows, not arrays: the device keeps private arrays in memory.
        size_t at = (size_t)(yTop - 2) * stride + x8 - 2;
        uint16 g0 = convert_uint16(vload16(0, gd + at));
        uint16 g1 = convert_uint16(vload16(0, gd + at + stride));
        uint16 g2 = convert_uint16(vload16(0, gd + at + 2 * stride));
        uint16 g3 = convert_uint16(vload16(0, gd + at + 3 * stride));
        uint16 g4 = convert_uint16(vload16(0, gd + at + 4 * stride));
        uint16 g5 = convert_uint16(vload16(0, gd + at + 5 * stride));
        uint16 g6 = convert_uint16(vload16(0, gd + at + 6 * stride));
        uint16 g7 = convert_uint16(vload16(0, gd + at + 7 * stride));
        uint16 p2 = DrcGained16(yv, map, at + 2 * stride);
        uint16 p3 = DrcGained16(yv, map, at + 3 * stride);
        uint16 p4 = DrcGained16(yv, map, at + 4 * stride);
        uint16 p5 = DrcGained16(yv, map, at + 5 * stride);
        uint16 d0 = min(DrcGained16(yv, map, at) >> 9, 16383u);
        uint16 d1 = min(DrcGained16(yv, map, at + stride) >> 9, 16383u);
        uint16 d2 = min(p2 >> 9, 16383u);
        uint16 d3 = min(p3 >> 9, 16383u);
        uint16 d4 = min(p4 >> 9, 16383u);
        uint16 d5 = min(p5 >> 9, 16383u);
        uint16 d6 = min(DrcGained16(yv, map, at + 6 * stride) >> 9, 16383u);
        uint16 d7 = min(DrcGained16(yv, map, at + 7 * stride) >> 9, 16383u);
        size_t c = (size_t)yTop * stride + x8;
        __global ushort* o = out + c;
#define DRC_CENTRE(k) convert_uint8(vload8(0, map + c + (k) * stride)), convert_uint8(vload8(0, yv + c + (k) * stride))
        vstore8(DrcCorrectMap8(g0 + g1 + g2 + g3 + g4, d0 + d1 + d2 + d3 + d4, p2, DRC_CENTRE(0), maxU16), 0, o);
        vstore8(DrcCorrectMap8(g1 + g2 + g3 + g4 + g5, d1 + d2 + d3 + d4 + d5, p3, DRC_CENTRE(1), maxU16), 0,
                o + stride);
        vstore8(DrcCorrectMap8(g2 + g3 + g4 + g5 + g6, d2 + d3 + d4 + d5 + d6, p4, DRC_CENTRE(2), maxU16), 0,
                o + 2 * stride);
        vstore8(DrcCorrectMap8(g3 + g4 + g5 + g6 + g7, d3 + d4 + d5 + d6 + d7, p5, DRC_CENTRE(3), maxU16), 0,
                o + 3 * stride);
#undef DRC_CENTRE
        return;
    }
    for (int y = yTop; y < min(yTop + DRC_CORRECT_ROWS, height); ++y) {
        DrcCorrectMapRow(gd, map, yv, out, width, height, stride, maxU16, x8, y);
    }
}

// The new map into drcMap, and rgb (interleaved, 3 stride samples a row) = min((c map + 256) >> 9,
// maxValue) of the three planes kernel_YVFusion kept in temp.
__kernel void kernel_calc_de_yuv2rgb_rb_change(__global const ushort* newMap, __global ushort* drcMap,
                                               __global const ushort* temp, __global ushort* rgb, int width,
                                               int height, int stride, int offNew, int offMap, int offTemp,
                                               int offRgb, int maxValue, int items, int rows)
{
    int x8 = get_global_id(0) * DRC_APPLY_SPAN;
    int y = get_global_id(1);
    if (x8 >= width || y >= height) {
        return;
    }
    size_t plane = (size_t)height * stride;
    size_t row = (size_t)y * stride;
    __global const ushort* nm = DRC_PLANE(const ushort, newMap, offNew) + row;
    __global ushort* map = DRC_PLANE(ushort, drcMap, offMap) + row;
    __global const ushort* in = DRC_PLANE(const ushort, temp, offTemp) + row;
    __global ushort* out = DRC_PLANE(ushort, rgb, offRgb) + 3 * row;
    uint mv = (uint)maxValue;
    if (x8 + DRC_APPLY_SPAN <= width) {
        ushort8 m16 = vload8(0, nm + x8);
        vstore8(m16, 0, map + x8);
        uint8 m = convert_uint8(m16);
        ushort8 r = convert_ushort8(min((convert_uint8(vload8(0, in + x8)) * m + 256u) >> 9, mv));
        ushort8 g = convert_ushort8(min((convert_uint8(vload8(0, in + plane + x8)) * m + 256u) >> 9, mv));
        ushort8 b = convert_ushort8(min((convert_uint8(vload8(0, in + 2 * plane + x8)) * m + 256u) >> 9, mv));
        __global ushort* o = out + 3 * x8;
        vstore8((ushort8)(r.s0, g.s0, b.s0, r.s1, g.s1, b.s1, r.s2, g.s2), 0, o);
        vstore8((ushort8)(b.s2, r.s3, g.s3, b.s3, r.s4, g.s4, b.s4, r.s5), 0, o + 8);
        vstore8((ushort8)(g.s5, b.s5, r.s6, g.s6, b.s6, r.s7, g.s7, b.s7), 0, o + 16);
        return;
    }
    for (int x = x8; x < width; ++x) {
        uint m = nm[x];
        map[x] = (ushort)m;
        for (int c = 0; c < 3; ++c) {
            out[3 * x + c] = (ushort)min(((uint)in[c * plane + x] * m + 256u) >> 9, mv);
        }
    }
}
#pragma OPENCL FP_CONTRACT DEFAULT

// ---- network input planes (half and quarter size) ----
// Buffers are pool views addressed with byte offsets; every plane is u16. Work items past the
// plane's right or bottom edge write nothing.

#define DRC_ROW(buf, off, pitch, y) ((__global ushort*)((buf) + (off)) + (size_t)(y) * (pitch))

inline void DrcMeanRows2(__global const ushort* s0, __global const ushort* s1, __global ushort* out, int x0,
                         int x1)
{
    if (x1 - x0 == 2) {
        uint4 a = convert_uint4(vload4(0, s0 + 2 * x0));
        uint4 b = convert_uint4(vload4(0, s1 + 2 * x0));
        vstore2(convert_ushort2((a.even + a.odd + b.even + b.odd + 2u) >> 2), 0, out + x0);
        return;
    }
    for (int x = x0; x < x1; ++x) {
        out[x] = (ushort)((s0[2 * x] + s0[2 * x + 1] + s1[2 * x] + s1[2 * x + 1] + 2u) >> 2);
    }
}

// 2x2 means of the three full-size planes into the half-size R, G, B: 2 outputs per item.
__kernel void clMeanDownSampleRGB(__global const uchar* rgb, __global uchar* rOut, __global uchar* gOut,
                                  __global uchar* bOut, int rgbOff, int rOff, int gOff, int bOff, int width,
                                  int height, int stride, int hw, int hh, int halfStride, int items, int rows)
{
    int bx = get_global_id(0);
    int y = get_global_id(1);
    if (bx >= items || y >= rows || y >= hh) {
        return;
    }
    size_t plane = (size_t)stride * (size_t)height;
    __global const ushort* s0 = (__global const ushort*)(rgb + rgbOff) + (size_t)(2 * y) * stride;
    int x0 = 2 * bx;
    int x1 = min(x0 + 2, hw);
    DrcMeanRows2(s0, s0 + stride, DRC_ROW(rOut, rOff, halfStride, y), x0, x1);
    DrcMeanRows2(s0 + plane, s0 + plane + stride, DRC_ROW(gOut, gOff, halfStride, y), x0, x1);
    DrcMeanRows2(s0 + 2 * plane, s0 + 2 * plane + stride, DRC_ROW(bOut, bOff, halfStride, y), x0, x1);
}

inline uint NetInputLuma(uint r, uint g, uint b, int maxValue, int wr, int wg, int wb)
{
    if (maxValue < 1) {
        return 0;
    }
    return min((wr * r + wg * g + wb * b + 256u) >> 9, (uint)maxValue);
}

// Luma, max(R, G, B) and 8-bit saturation of the half-size colours: 4 columns per item.
__kernel void clRgb2Luma(__global const uchar* rIn, __global const uchar* gIn, __global const uchar* bIn,
                         __global uchar* gray, __global uchar* sat, __global uchar* vLow, __global const int* ccm,
                         int rOff, int gOff, int bOff, int grayOff, int satOff, int vOff, int hw, int hh,
                         int halfStride, int maxValue, int shift8, int wr, int wg, int wb, int items, int rows)
{
    int bx = get_global_id(0);
    int y = get_global_id(1);
    if (bx >= items || y >= rows || y >= hh) {
        return;
    }
    __global const ushort* r = DRC_ROW(rIn, rOff, halfStride, y);
    __global const ushort* g = DRC_ROW(gIn, gOff, halfStride, y);
    __global const ushort* b = DRC_ROW(bIn, bOff, halfStride, y);
    __global ushort* yo = DRC_ROW(gray, grayOff, halfStride, y);
    __global ushort* so = DRC_ROW(sat, satOff, halfStride, y);
    __global ushort* vo = DRC_ROW(vLow, vOff, halfStride, y);
    if (4 * bx + 4 <= hw) {
        uint4 R = convert_uint4(vload4(bx, r)), G = convert_uint4(vload4(bx, g)), B = convert_uint4(vload4(bx, b));
        uint4 luma = maxValue < 1 ? (uint4)0 : min((wr * R + wg * G + wb * B + 256u) >> 9, (uint4)maxValue);
        vstore4(convert_ushort4(luma), bx, yo);
        vstore4(convert_ushort4(max(R, max(G, B))), bx, vo);
        uint4 r8 = min(R >> (uint)shift8, 255u), g8 = min(G >> (uint)shift8, 255u), b8 = min(B >> (uint)shift8, 255u);
        uint4 mx = max(r8, max(g8, b8));
        uint4 mn = min(r8, min(g8, b8));
        uint4 sv = 255u - (255u * mn + mx / 2) / max(mx, 1u);
        vstore4(convert_ushort4(select(sv, (uint4)0, mx == 0)), bx, so);
        return;
    }
    int x1 = min(4 * bx + 4, hw);
    for (int x = 4 * bx; x < x1; ++x) {
        uint R = r[x], G = g[x], B = b[x];
        yo[x] = (ushort)NetInputLuma(R, G, B, maxValue, wr, wg, wb);
        vo[x] = (ushort)max(R, max(G, B));
        uint r8 = min(R >> shift8, 255u), g8 = min(G >> shift8, 255u), b8 = min(B >> shift8, 255u);
        uint mx = max(r8, max(g8, b8));
        uint mn = min(r8, min(g8, b8));
        so[x] = (ushort)(mx == 0 ? 0 : 255u - (255u * mn + mx / 2) / mx);
    }
}

// Luma only: 4 columns per item.
__kernel void clRgb2lumaLight(__global const uchar* rIn, __global const uchar* gIn, __global const uchar* bIn,
                              __global uchar* gray, __global const int* ccm, int rOff, int gOff, int bOff,
                              int grayOff, int hw, int hh, int halfStride, int stride, int maxValue, int shift8,
                              int wr, int wg, int wb, int items, int rows)
{
    int bx = get_global_id(0);
    int y = get_global_id(1);
    if (bx >= items || y >= rows || y >= hh) {
        return;
    }
    __global const ushort* r = DRC_ROW(rIn, rOff, halfStride, y);
    __global const ushort* g = DRC_ROW(gIn, gOff, halfStride, y);
    __global const ushort* b = DRC_ROW(bIn, bOff, halfStride, y);
    __global ushort* yo = DRC_ROW(gray, grayOff, halfStride, y);
    if (4 * bx + 4 <= hw) {
        uint4 R = convert_uint4(vload4(bx, r)), G = convert_uint4(vload4(bx, g)), B = convert_uint4(vload4(bx, b));
        uint4 luma = maxValue < 1 ? (uint4)0 : min((wr * R + wg * G + wb * B + 256u) >> 9, (uint4)maxValue);
        vstore4(convert_ushort4(luma), bx, yo);
        return;
    }
    int x1 = min(4 * bx + 4, hw);
    for (int x = 4 * bx; x < x1; ++x) {
        yo[x] = (ushort)NetInputLuma(r[x], g[x], b[x], maxValue, wr, wg, wb);
    }
}

inline ushort DrcShiftLuma(long y, int shiftUp, int shift, int outMax)
{
    long v = shiftUp ? (y << shift) : (y >> shift);
    return (ushort)min(v, (long)outMax);
}

// Luma fused with max(R, G, B) by vWeight / 256, then rescaled into imgYD4: 4 columns per item.
__kernel void clyvFusionShift(__global uchar* gray, __global const uchar* vLow, __global uchar* yd4, int grayOff,
                              int vOff, int ydOff, int hw, int hh, int halfStride, int vWeight, int maxValue,
                              int shiftUp, int shift, int outMax, int items, int rows)
{
    int bx = get_global_id(0);
    int y = get_global_id(1);
    if (bx >= items || y >= rows || y >= hh) {
        return;
    }
    __global ushort* yo = DRC_ROW(gray, grayOff, halfStride, y);
    __global const ushort* v = DRC_ROW(vLow, vOff, halfStride, y);
    __global ushort* d = DRC_ROW(yd4, ydOff, halfStride, y);
    if (4 * bx + 4 <= hw) {
        long4 f = ((long)vWeight * convert_long4(vload4(bx, v)) + (long)(256 - vWeight) * convert_long4(vload4(bx, yo)) +
                   128) / 256;
        f = clamp(f, (long4)0, (long4)max(maxValue, 0));
        vstore4(convert_ushort4(f), bx, yo);
        long4 sh = shiftUp ? (f << (long)shift) : (f >> (long)shift);
        vstore4(convert_ushort4(min(sh, (long4)outMax)), bx, d);
        return;
    }
    int x1 = min(4 * bx + 4, hw);
    for (int x = 4 * bx; x < x1; ++x) {
        long f = ((long)vWeight * v[x] + (long)(256 - vWeight) * yo[x] + 128) / 256;
        f = clamp(f, 0L, (long)max(maxValue, 0));
        yo[x] = (ushort)f;
        d[x] = DrcShiftLuma(f, shiftUp, shift, outMax);
    }
}

// The plain luma rescaled into imgYD4: 4 columns per item.
__kernel void clYvFusionShiftLight(__global const uchar* gray, __global uchar* yd4, int grayOff, int ydOff, int hw,
                                   int hh, int halfStride, int vWeight, int maxValue, int shiftUp, int shift,
                                   int outMax, int items, int rows)
{
    int bx = get_global_id(0);
    int y = get_global_id(1);
    if (bx >= items || y >= rows || y >= hh) {
        return;
    }
    __global const ushort* yi = DRC_ROW(gray, grayOff, halfStride, y);
    __global ushort* d = DRC_ROW(yd4, ydOff, halfStride, y);
    if (4 * bx + 4 <= hw) {
        uint4 f = min(convert_uint4(vload4(bx, yi)), (uint4)max(maxValue, 0));
        ulong4 sh = shiftUp ? (convert_ulong4(f) << (ulong)shift) : (convert_ulong4(f) >> (ulong)shift);
        vstore4(convert_ushort4(min(sh, (ulong4)outMax)), bx, d);
        return;
    }
    int x1 = min(4 * bx + 4, hw);
    for (int x = 4 * bx; x < x1; ++x) {
        long f = clamp((long)yi[x], 0L, (long)max(maxValue, 0));
        d[x] = DrcShiftLuma(f, shiftUp, shift, outMax);
    }
}

inline void DrcMeanX4(__global const uchar* src, __global uchar* dst, int srcOff, int dstOff, int srcStride, int dw,
                      int dh, int dstStride, uint maxValue, int items, int rows)
{
    int bx = get_global_id(0);
    int y = get_global_id(1);
    if (bx >= items || y >= rows || y >= dh) {
        return;
    }
    __global const ushort* s0 = (__global const ushort*)(src + srcOff) + (size_t)(2 * y) * srcStride;
    __global const ushort* s1 = s0 + srcStride;
    __global ushort* out = DRC_ROW(dst, dstOff, dstStride, y);
    int x0 = 8 * bx;
    if (x0 + 8 <= dw) {
        uint16 a = convert_uint16(vload16(0, s0 + 2 * x0));
        uint16 b = convert_uint16(vload16(0, s1 + 2 * x0));
        uint8 m = (a.even + a.odd + b.even + b.odd + 2u) >> 2;
        vstore8(convert_ushort8(min(m, (uint8)maxValue)), 0, out + x0);
        return;
    }
    for (int x = x0; x < dw; ++x) {
        uint m = (s0[2 * x] + s0[2 * x + 1] + s1[2 * x] + s1[2 * x + 1] + 2u) >> 2;
        out[x] = (ushort)min(m, maxValue);
    }
}

// 2x2 mean limited to maxValue: 8 outputs per item.
__kernel void clMeanDownSampleX4MinU16(__global const uchar* src, __global uchar* dst, int srcOff, int dstOff,
                                       int srcWidth, int srcHeight, int srcStride, int dw, int dh, int dstStride,
                                       int maxValue, int items, int rows)
{
    DrcMeanX4(src, dst, srcOff, dstOff, srcStride, dw, dh, dstStride, (uint)max(maxValue, 0), items, rows);
}

// 2x2 mean: 8 outputs per item.
__kernel void clMeanDownSampleX4U16(__global const uchar* src, __global uchar* dst, int srcOff, int dstOff,
                                    int srcWidth, int srcHeight, int srcStride, int dw, int dh, int dstStride,
                                    int items, int rows)
{
    DrcMeanX4(src, dst, srcOff, dstOff, srcStride, dw, dh, dstStride, 0xFFFFu, items, rows);
}
// ---- end of network input planes ----

// ---- network stage: the ISP rendering's linear luma ----

// One work-item per 2x2 block of a 14-bit NV12 rendering (its chroma pair): BT.601 full range
// (Q10, chroma offset (maxValue + 1) / 2) to RGB, each colour through the de-gamma table, and
// the luma of the linear colours into dst at the same place.
__kernel void YUV2RGBAndDegammaAndRGB2Y_Kernel(__global const ushort* srcYuv, __global ushort* dstY,
                                               __global const ushort* table, int srcWidth, int srcHeight,
                                               int srcStride, int dstWidth, int dstHeight, int dstStride,
                                               int maxValue, int srcShift, int dstShift, int tableShift,
                                               int halfWidth, int halfHeight)
{
    int bx = get_global_id(0);
    int by = get_global_id(1);
    if (bx >= halfWidth || by >= halfHeight) {
        return;
    }
    __global const ushort* src = SHIFTED(const ushort, srcYuv, srcShift);
    __global ushort* dst = SHIFTED(ushort, dstY, dstShift);
    __global const ushort* lut = SHIFTED(const ushort, table, tableShift);
    int x0 = 2 * bx;
    int y0 = 2 * by;
    int offset = (maxValue + 1) >> 1;
    __global const ushort* uv = src + (size_t)(srcHeight + by) * srcStride + x0;
    int u = min((int)uv[0], maxValue) - offset;
    int v = min((int)uv[1], maxValue) - offset;
    int rOff = FloorShift(1436 * v + 512, 10);
    int gOff = FloorShift(352 * u + 731 * v + 512, 10);
    int bOff = FloorShift(1815 * u + 512, 10);
    // The host guarantees dst covers the source; rows of the block's two pixels at once.
    for (int dy = 0; dy < 2; dy++) {
        size_t y = (size_t)(y0 + dy);
        ushort2 luma = vload2(0, src + y * srcStride + x0);
        int l0 = min((int)luma.x, maxValue);
        int l1 = min((int)luma.y, maxValue);
        int r0 = lut[clamp(l0 + rOff, 0, maxValue)];
        int g0 = lut[clamp(l0 - gOff, 0, maxValue)];
        int b0 = lut[clamp(l0 + bOff, 0, maxValue)];
        int r1 = lut[clamp(l1 + rOff, 0, maxValue)];
        int g1 = lut[clamp(l1 - gOff, 0, maxValue)];
        int b1 = lut[clamp(l1 + bOff, 0, maxValue)];
        ushort2 out = (ushort2)((ushort)min((153 * r0 + 301 * g0 + 58 * b0 + 256) >> 9, maxValue),
                                (ushort)min((153 * r1 + 301 * g1 + 58 * b1 + 256) >> 9, maxValue));
        vstore2(out, 0, dst + y * dstStride + x0);
    }
}

// DeGammaDrc's fused form: the kernel above, the curve gammaTable (16384 entries, its index and
// value limited to 16383) on each luma, and the 4 x 4 block mean (sum + 8) >> 4 into the quarter
// plane. One work-item per quarter sample (2 x 2 chroma pairs); no full-size luma is written.
__kernel void kernel_isp_luma_quarter(__global const ushort* srcYuv, __global ushort* dstQ,
                                      __global const ushort* table, __global const ushort* gammaTable, int srcHeight,
                                      int srcStride, int maxValue, int qw, int qh, int qStride, int srcShift,
                                      int dstShift, int tableShift, int gammaShift)
{
    int qx = get_global_id(0);
    int qy = get_global_id(1);
    if (qx >= qw || qy >= qh) {
        return;
    }
    __global const ushort* src = SHIFTED(const ushort, srcYuv, srcShift);
    __global const ushort* lut = SHIFTED(const ushort, table, tableShift);
    __global const ushort* gam = SHIFTED(const ushort, gammaTable, gammaShift);
    int offset = (maxValue + 1) >> 1;
    uint sum = 0;
    for (int cy = 0; cy < 2; ++cy) {
        int by = 2 * qy + cy;
        __global const ushort* uvRow = src + (size_t)(srcHeight + by) * srcStride + 4 * qx;
        for (int cx = 0; cx < 2; ++cx) {
            int x0 = 4 * qx + 2 * cx;
            int u = min((int)uvRow[2 * cx], maxValue) - offset;
            int v = min((int)uvRow[2 * cx + 1], maxValue) - offset;
            int rOff = FloorShift(1436 * v + 512, 10);
            int gOff = FloorShift(352 * u + 731 * v + 512, 10);
            int bOff = FloorShift(1815 * u + 512, 10);
            for (int dy = 0; dy < 2; dy++) {
                ushort2 luma = vload2(0, src + (size_t)(2 * by + dy) * srcStride + x0);
                int l0 = min((int)luma.x, maxValue);
                int l1 = min((int)luma.y, maxValue);
                int r0 = lut[clamp(l0 + rOff, 0, maxValue)];
                int g0 = lut[clamp(l0 - gOff, 0, maxValue)];
                int b0 = lut[clamp(l0 + bOff, 0, maxValue)];
                int r1 = lut[clamp(l1 + rOff, 0, maxValue)];
                int g1 = lut[clamp(l1 - gOff, 0, maxValue)];
                int b1 = lut[clamp(l1 + bOff, 0, maxValue)];
                int y0 = min((153 * r0 + 301 * g0 + 58 * b0 + 256) >> 9, maxValue);
                int y1 = min((153 * r1 + 301 * g1 + 58 * b1 + 256) >> 9, maxValue);
                sum += min((uint)gam[min(y0, 16383)], 16383u) + min((uint)gam[min(y1, 16383)], 16383u);
            }
        }
    }
    SHIFTED(ushort, dstQ, dstShift)[(size_t)qy * qStride + qx] = (ushort)((sum + 8u) >> 4);
}
