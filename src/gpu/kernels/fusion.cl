// ---- fusion kernels ----

// ---- RGB Lanczos warp ----

// rows rows of rowBytes bytes, one 16-byte chunk of a row per work item; offsets and pitches in
// bytes, no alignment assumed.
__kernel void clRgbLanczosWarpMemcpy(__global const uchar* src, __global uchar* dst, int srcOffset, int dstShift,
                                     int rowBytes, int srcPitch, int dstPitch, int chunks, int rows)
{
    int chunk = get_global_id(0);
    int y = get_global_id(1);
    if (chunk >= chunks || y >= rows) {
        return;
    }
    int begin = chunk * 16;
    __global const uchar* s = src + srcOffset + y * srcPitch + begin;
    __global uchar* d = dst + dstShift + y * dstPitch + begin;
    if (begin + 16 <= rowBytes) {
        vstore16(vload16(0, s), 0, d);
        return;
    }
    for (int i = 0; begin + i < rowBytes; ++i) {
        d[i] = s[i];
    }
}

// Reflects an index about the plane's edges without repeating the edge sample; planes narrower
// than three samples would reflect beyond the far edge, so the result is clamped as well.
inline int LanczosReflect(int i, int n)
{
    i = i < 0 ? -i : i;
    i = i >= n ? 2 * n - 2 - i : i;
    return clamp(i, 0, n - 1);
}

#pragma OPENCL FP_CONTRACT OFF
// One output pixel per work item: its source position through the homography, the 4 x 4 taps of
// the table row of its sub-pixel phase, divided by the row's own sum. Positions outside the frame
// keep the pixel's own value. Taps wholly inside the plane are read as four rows of four; near
// the edges each index is reflected.
__kernel void clRgbLanczosWarpCh(__global const ushort* src, __global ushort* dst, __global const short* lut,
                                 int srcShift, int dstOffset, int lutShift, int width, int height, int srcPitch,
                                 int dstPitch, int phases, float h0, float h1, float h2, float h3, float h4, float h5,
                                 float h6, float h7, int maxValue, int taps, int cols, int rows)
{
    int x = get_global_id(0);
    int y = get_global_id(1);
    if (x >= cols || y >= rows) {
        return;
    }
    __global const ushort* in = SHIFTED(const ushort, src, srcShift);
    __global ushort* out = SHIFTED(ushort, dst, dstOffset);
    __global const short* table = SHIFTED(const short, lut, lutShift);
    float fx = (float)x;
    float fy = (float)y;
    float d = h6 * fx + h7 * fy + 1.0f;
    float sx = (h0 * fx + h1 * fy + h2) / d;
    float sy = (h3 * fx + h4 * fy + h5) / d;
    int x0 = (int)sx;
    int y0 = (int)sy;
    if (x0 < 0 || x0 >= width || y0 < 0 || y0 >= height) {
        out[y * dstPitch + x] = in[y * srcPitch + x];
        return;
    }
    int px = abs((int)(sx * (float)phases) - phases * x0);
    int py = abs((int)(sy * (float)phases) - phases * y0);
    __global const short* row = table + (py * phases + px) * (taps * taps + 1);
    int16 w = convert_int16(vload16(0, row));
    int4 r0;
    int4 r1;
    int4 r2;
    int4 r3;
    if (x0 >= 1 && x0 + 2 < width && y0 >= 1 && y0 + 2 < height) {
        __global const ushort* p = in + (y0 - 1) * srcPitch + x0 - 1;
        r0 = convert_int4(vload4(0, p));
        r1 = convert_int4(vload4(0, p + srcPitch));
        r2 = convert_int4(vload4(0, p + 2 * srcPitch));
        r3 = convert_int4(vload4(0, p + 3 * srcPitch));
    } else {
        int4 xs = (int4)(LanczosReflect(x0 - 1, width), LanczosReflect(x0, width), LanczosReflect(x0 + 1, width),
                         LanczosReflect(x0 + 2, width));
        __global const ushort* l0 = in + LanczosReflect(y0 - 1, height) * srcPitch;
        __global const ushort* l1 = in + LanczosReflect(y0, height) * srcPitch;
        __global const ushort* l2 = in + LanczosReflect(y0 + 1, height) * srcPitch;
        __global const ushort* l3 = in + LanczosReflect(y0 + 2, height) * srcPitch;
        r0 = (int4)(l0[xs.s0], l0[xs.s1], l0[xs.s2], l0[xs.s3]);
        r1 = (int4)(l1[xs.s0], l1[xs.s1], l1[xs.s2], l1[xs.s3]);
        r2 = (int4)(l2[xs.s0], l2[xs.s1], l2[xs.s2], l2[xs.s3]);
        r3 = (int4)(l3[xs.s0], l3[xs.s1], l3[xs.s2], l3[xs.s3]);
    }
    int4 acc4 = r0 * w.s0123 + r1 * w.s4567 + r2 * w.s89ab + r3 * w.scdef;
    int acc = acc4.s0 + acc4.s1 + acc4.s2 + acc4.s3;
    int sum = row[taps * taps];
    int value = sum != 0 ? (acc + sum / 2) / sum : 0;
    out[y * dstPitch + x] = (ushort)clamp(value, 0, maxValue);
}
#pragma OPENCL FP_CONTRACT ON
