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
// keep the pixel's own value.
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
    int acc = 0;
    for (int i = 0; i < taps; ++i) {
        int yy = LanczosReflect(y0 - 1 + i, height);
        __global const ushort* line = in + yy * srcPitch;
        for (int j = 0; j < taps; ++j) {
            int xx = LanczosReflect(x0 - 1 + j, width);
            acc += row[i * taps + j] * (int)line[xx];
        }
    }
    int sum = row[taps * taps];
    int value = sum != 0 ? (acc + sum / 2) / sum : 0;
    out[y * dstPitch + x] = (ushort)clamp(value, 0, maxValue);
}
#pragma OPENCL FP_CONTRACT ON
