// ---- drc kernels ----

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

inline uint DrcLuma(uint r, uint g, uint b, int maxValue, int wr, int wg, int wb)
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
    int x1 = min(4 * bx + 4, hw);
    for (int x = 4 * bx; x < x1; ++x) {
        uint R = r[x], G = g[x], B = b[x];
        yo[x] = (ushort)DrcLuma(R, G, B, maxValue, wr, wg, wb);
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
    int x1 = min(4 * bx + 4, hw);
    for (int x = 4 * bx; x < x1; ++x) {
        yo[x] = (ushort)DrcLuma(r[x], g[x], b[x], maxValue, wr, wg, wb);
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
