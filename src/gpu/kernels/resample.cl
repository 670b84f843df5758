// ---- resample kernels ----

// ---- block means (twins: MeanDownSampleX4U8 and the 4x4 mean of the CPU) ----
// One work item per 16 source columns of one reduced row: 16 / scale outputs.

// 2x2 mean with nested rounding: (((a + b + 1) >> 1) + ((p + q + 1) >> 1) + 1) >> 1.
__kernel void clDownscaleX4Avg(__global const uchar* src, __global uchar* dst, int srcShift, int dstShift, int width,
                               int height, int srcStride, int outWidth, int outHeight, int dstPitch, int items,
                               int rows)
{
    int bx = get_global_id(0);
    int y = get_global_id(1);
    int w = min(outWidth, width / 2);
    if (bx >= items || y >= rows || y >= outHeight || y >= height / 2) {
        return;
    }
    __global const uchar* r0 = src + srcShift + (2 * y) * srcStride;
    __global const uchar* r1 = r0 + srcStride;
    __global uchar* out = dst + dstShift + y * dstPitch;
    int end = min(bx * 8 + 8, w);
    if (end == bx * 8 + 8) {
        uchar16 upper = vload16(0, r0 + 16 * bx);
        uchar16 lower = vload16(0, r1 + 16 * bx);
        vstore8(rhadd(rhadd(upper.even, upper.odd), rhadd(lower.even, lower.odd)), 0, out + 8 * bx);
        return;
    }
    for (int x = bx * 8; x < end; ++x) {
        uint upper = (r0[2 * x] + r0[2 * x + 1] + 1u) >> 1;
        uint lower = (r1[2 * x] + r1[2 * x + 1] + 1u) >> 1;
        out[x] = (uchar)((upper + lower + 1u) >> 1);
    }
}

// 4x4 mean: (S + 8) >> 4.
__kernel void clMeanDownSample(__global const uchar* src, __global uchar* dst, int srcShift, int dstShift, int width,
                               int height, int srcStride, int outWidth, int outHeight, int dstPitch, int items,
                               int rows)
{
    int bx = get_global_id(0);
    int y = get_global_id(1);
    int w = min(outWidth, width / 4);
    if (bx >= items || y >= rows || y >= outHeight || y >= height / 4) {
        return;
    }
    __global const uchar* r = src + srcShift + (4 * y) * srcStride;
    __global uchar* out = dst + dstShift + y * dstPitch;
    int end = min(bx * 4 + 4, w);
    if (end == bx * 4 + 4) {
        __global const uchar* p = r + 16 * bx;
        ushort16 rows = convert_ushort16(vload16(0, p)) + convert_ushort16(vload16(0, p + srcStride)) +
                        convert_ushort16(vload16(0, p + 2 * srcStride)) + convert_ushort16(vload16(0, p + 3 * srcStride));
        ushort8 pairs = rows.even + rows.odd;
        ushort4 sums = pairs.even + pairs.odd;
        vstore4(convert_uchar4((sums + (ushort4)(8)) >> (ushort4)(4)), 0, out + 4 * bx);
        return;
    }
    for (int x = bx * 4; x < end; ++x) {
        uint sum = 8;
        for (int i = 0; i < 4; ++i) {
            __global const uchar* p = r + i * srcStride + 4 * x;
            sum += p[0] + p[1] + p[2] + p[3];
        }
        out[x] = (uchar)(sum >> 4);
    }
}

// ---- bilinear up-scaling (twins: UpscaleX4U8BlinearACC and UpscaleX16U8BlinearACC) ----
// One work item per two source columns of one source row; each output is computed on its own
// from the rule of its region, so the items need no order between them.

// x2: output k along an axis of n samples reads one sample at the two ends, else the pair
// (i, i + 1) weighted 3:1 (odd k) or 1:3 (even k).
inline void AxisX2(int k, int n, int* i, uint* w0, uint* w1, bool* single)
{
    if (k == 0 || k == 2 * n - 1) {
        *i = k == 0 ? 0 : n - 1;
        *w0 = 1;
        *w1 = 0;
        *single = true;
        return;
    }
    *i = (k - 1) / 2;
    *single = false;
    *w0 = (k & 1) ? 3u : 1u;
    *w1 = 4u - *w0;
}

// Horizontal phases of the four inside outputs 4bx .. 4bx + 3 of one source row r[0 .. 3]
// (columns 2bx - 1 .. 2bx + 2): 1:3, 3:1, 1:3, 3:1 between neighbouring samples.
inline ushort4 UpX2Phases(__global const uchar* r)
{
    ushort4 s = convert_ushort4(vload4(0, r));
    ushort4 a = (ushort4)(s.x, s.y, s.y, s.z);
    ushort4 b = (ushort4)(s.y, s.z, s.z, s.w);
    return (ushort4)(1, 3, 1, 3) * a + (ushort4)(3, 1, 3, 1) * b;
}

__kernel void clUpscaleX4BilinearU8(__global const uchar* src, __global uchar* dst, int srcShift, int dstShift,
                                    int width, int height, int srcPitch, int outWidth, int outHeight, int dstStride,
                                    int items, int rows)
{
    int bx = get_global_id(0);
    int y = get_global_id(1);
    if (2 * bx >= width || y >= height || y >= rows) {
        return;
    }
    __global const uchar* in = src + srcShift;
    __global uchar* out = dst + dstShift;
    int xEnd = min(min(4 * bx + 4, 2 * width), outWidth);
    int yEnd = min(2 * y + 2, outHeight);
    // Inside, the four outputs read source columns 2bx - 1 .. 2bx + 2, output row 2y lies between
    // source rows y - 1 and y (1:3) and row 2y + 1 between y and y + 1 (3:1).
    if (bx >= 1 && 4 * bx + 5 <= 2 * width && xEnd == 4 * bx + 4 && y >= 1 && 2 * y + 3 <= 2 * height &&
        yEnd == 2 * y + 2) {
        __global const uchar* r = in + (y - 1) * srcPitch + 2 * bx - 1;
        ushort4 h0 = UpX2Phases(r);
        ushort4 h1 = UpX2Phases(r + srcPitch);
        ushort4 h2 = UpX2Phases(r + 2 * srcPitch);
        __global uchar* o = out + (2 * y) * dstStride + 4 * bx;
        vstore4(convert_uchar4((h0 + (ushort4)(3) * h1 + (ushort4)(8)) >> (ushort4)(4)), 0, o);
        vstore4(convert_uchar4(((ushort4)(3) * h1 + h2 + (ushort4)(8)) >> (ushort4)(4)), 0, o + dstStride);
        return;
    }
    for (int oy = 2 * y; oy < yEnd; ++oy) {
        int iy;
        uint wy0, wy1;
        bool sy;
        AxisX2(oy, height, &iy, &wy0, &wy1, &sy);
        __global const uchar* r0 = in + iy * srcPitch;
        __global const uchar* r1 = sy ? r0 : r0 + srcPitch;
        for (int ox = 4 * bx; ox < xEnd; ++ox) {
            int ix;
            uint wx0, wx1;
            bool sx;
            AxisX2(ox, width, &ix, &wx0, &wx1, &sx);
            int ix1 = sx ? ix : ix + 1;
            uint v;
            if (sx && sy) {
                v = r0[ix];
            } else if (sy) {
                v = (wx0 * r0[ix] + wx1 * r0[ix1] + 2u) >> 2;
            } else if (sx) {
                v = (wy0 * r0[ix] + wy1 * r1[ix] + 2u) >> 2;
            } else {
                v = (wy0 * (wx0 * r0[ix] + wx1 * r0[ix1]) + wy1 * (wx0 * r1[ix] + wx1 * r1[ix1]) + 8u) >> 4;
            }
            out[oy * dstStride + ox] = (uchar)v;
        }
    }
}

// x4 border line of n samples at position p (0 .. 4n - 3): the sample at 4k, the truncated
// quarter steps after it, and the last sample at 4n - 3.
inline uint LineX4(__global const uchar* line, int step, int n, int p)
{
    int k = p / 4;
    int s = p % 4;
    if (s == 0 || k >= n - 1) {
        return line[min(k, n - 1) * step];
    }
    uint a = line[k * step];
    uint b = line[(k + 1) * step];
    return s == 1 ? (3u * a + b) / 4u : (s == 2 ? (a + b) / 2u : (a + 3u * b) / 4u);
}

// x4: the two right columns follow the last source column (its last three rows the corner
// sample), then the two bottom rows the last source row, the two top rows the first, the two
// left columns the first column; inside, the eighth phases (weighted sum in 64ths + 32) >> 6.
inline uint UpX4Sample(__global const uchar* in, int srcPitch, int w, int h, int ox, int oy)
{
    if (ox >= 4 * w - 2) {
        return oy >= 4 * h - 3 ? in[(h - 1) * srcPitch + w - 1] : LineX4(in + w - 1, srcPitch, h, oy);
    }
    if (oy >= 4 * h - 2) {
        return LineX4(in + (h - 1) * srcPitch, 1, w, ox);
    }
    if (oy < 2) {
        return LineX4(in, 1, w, ox);
    }
    if (ox < 2) {
        return LineX4(in, srcPitch, h, oy);
    }
    int x = (ox - 2) / 4;
    int y = (oy - 2) / 4;
    uint u = 7u - 2u * (uint)((ox - 2) % 4);
    uint v = 7u - 2u * (uint)((oy - 2) % 4);
    __global const uchar* r0 = in + y * srcPitch + x;
    __global const uchar* r1 = r0 + srcPitch;
    uint sum = v * u * r0[0] + v * (8u - u) * r0[1] + (8u - v) * u * r1[0] + (8u - v) * (8u - u) * r1[1];
    return (sum + 32u) >> 6;
}

// Horizontal phases u a + (8 - u) b of the eight inside outputs of one source row r[0 .. 3].
inline ushort8 UpX4Phases(__global const uchar* r)
{
    ushort4 s = convert_ushort4(vload4(0, r));
    ushort8 a = (ushort8)(s.x, s.x, s.y, s.y, s.y, s.y, s.z, s.z);
    ushort8 b = (ushort8)(s.y, s.y, s.z, s.z, s.z, s.z, s.w, s.w);
    const ushort8 u = (ushort8)(3, 1, 7, 5, 3, 1, 7, 5);
    return u * a + ((ushort8)(8) - u) * b;
}

__kernel void clUpscaleX16BilinearU8(__global const uchar* src, __global uchar* dst, int srcShift, int dstShift,
                                     int width, int height, int srcPitch, int outWidth, int outHeight, int dstStride,
                                     int items, int rows)
{
    int bx = get_global_id(0);
    int y = get_global_id(1);
    if (2 * bx >= width || y >= height || y >= rows) {
        return;
    }
    __global const uchar* in = src + srcShift;
    __global uchar* out = dst + dstShift;
    int x0 = 8 * bx;
    int xEnd = min(min(x0 + 8, 4 * width), outWidth);
    int yEnd = min(4 * y + 4, outHeight);
    // Inside, the eight outputs span source columns 2bx - 1 .. 2bx + 2 at the phases u below, and
    // output rows 4y, 4y + 1 lie between source rows y - 1 and y, rows 4y + 2, 4y + 3 between y and
    // y + 1 (16-bit lanes: every sum stays below 64 x 256).
    bool insideColumns = bx >= 1 && x0 + 10 <= 4 * width && xEnd == x0 + 8;
    if (insideColumns && y >= 1 && y + 2 <= height && yEnd == 4 * y + 4) {
        __global const uchar* r = in + (y - 1) * srcPitch + 2 * bx - 1;
        ushort8 h0 = UpX4Phases(r);
        ushort8 h1 = UpX4Phases(r + srcPitch);
        ushort8 h2 = UpX4Phases(r + 2 * srcPitch);
        __global uchar* o = out + (4 * y) * dstStride + x0;
        vstore8(convert_uchar8(((ushort8)(3) * h0 + (ushort8)(5) * h1 + (ushort8)(32)) >> (ushort8)(6)), 0, o);
        vstore8(convert_uchar8((h0 + (ushort8)(7) * h1 + (ushort8)(32)) >> (ushort8)(6)), 0, o + dstStride);
        vstore8(convert_uchar8(((ushort8)(7) * h1 + h2 + (ushort8)(32)) >> (ushort8)(6)), 0, o + 2 * dstStride);
        vstore8(convert_uchar8(((ushort8)(5) * h1 + (ushort8)(3) * h2 + (ushort8)(32)) >> (ushort8)(6)), 0, o + 3 * dstStride);
        return;
    }
    for (int oy = 4 * y; oy < yEnd; ++oy) {
        if (insideColumns && oy >= 2 && oy <= 4 * height - 3) {
            int iy = (oy - 2) / 4;
            ushort v = (ushort)(7 - 2 * ((oy - 2) % 4));
            __global const uchar* r = in + iy * srcPitch + 2 * bx - 1;
            ushort8 sum = v * UpX4Phases(r) + (ushort)(8 - v) * UpX4Phases(r + srcPitch) + (ushort8)(32);
            vstore8(convert_uchar8(sum >> (ushort8)(6)), 0, out + oy * dstStride + x0);
            continue;
        }
        for (int ox = x0; ox < xEnd; ++ox) {
            out[oy * dstStride + ox] = (uchar)UpX4Sample(in, srcPitch, width, height, ox, oy);
        }
    }
}

// ---- NV12 to RGB (twin: NV12ToRgb10 of colour_convert.h, pixel by pixel) ----
// One work item per 2x2 block of pixels sharing a chroma pair; the last item of a row or column
// also converts an odd last column or row. Rows past the chroma plane take its last row; the V of
// a pair past the row's end takes the row's last sample.

inline int Nv12Floor10(int x)
{
    return x >= 0 ? (x >> 10) : -((1023 - x) >> 10);
}

// Converts columns x0 .. x1 - 1 of rows y0 .. y1 - 1 into rows of 3 x rgbStride samples.
inline void Nv12ToRgb10Block(__global const ushort* frame, __global ushort* rgb, int height, int stride,
                             int rgbStride, int x0, int x1, int y0, int y1)
{
    __global const ushort* uvPlane = frame + stride * height;
    int lastUvRow = height / 2 - 1;
    for (int y = y0; y < y1; ++y) {
        __global const ushort* luma = frame + y * stride;
        __global const ushort* uv = uvPlane + min(y / 2, lastUvRow) * stride;
        for (int x = x0; x < x1; ++x) {
            int l = luma[x];
            int u = (int)uv[x & ~1] - 512;
            int v = (int)uv[min(x | 1, stride - 1)] - 512;
            __global ushort* out = rgb + 3 * (y * rgbStride + x);
            out[0] = (ushort)clamp(l + Nv12Floor10(1441 * v + 512), 0, 1023);
            out[1] = (ushort)clamp(l - (353 * u + 734 * v + 512) / 1024, 0, 1023);
            out[2] = (ushort)clamp(l + Nv12Floor10(1822 * u + 512), 0, 1023);
        }
    }
}

__kernel void clNV12ToRGB10(__global const uchar* src, __global uchar* rgb, int srcShift, int rgbShift, int width,
                            int height, int stride)
{
    int i = get_global_id(0);
    int j = get_global_id(1);
    int blocksX = width / 2;
    int blocksY = height / 2;
    if (i >= blocksX || j >= blocksY) {
        return;
    }
    int x1 = i == blocksX - 1 ? width : 2 * i + 2;
    int y1 = j == blocksY - 1 ? height : 2 * j + 2;
    Nv12ToRgb10Block(SHIFTED(const ushort, src, srcShift), SHIFTED(ushort, rgb, rgbShift), height, stride, stride,
                     2 * i, x1, 2 * j, y1);
}

// The same RGB at rgbStride and one byte of the half-size Y image per block, from the mean m of
// its four luma: gamma[clamp((m gain + 2^shift / 2) >> shift, 0, gammaSize)] for flag -1,
// min(m >> 2, 255) for flag 0. frameParam and kernelParam are not read.
__kernel void clNV12ToRGB10AndY(__global const uchar* src, __global const uchar* gamma, __global uchar* rgb,
                                __global uchar* yOut, int srcShift, int rgbShift, int yShift, int gammaShift,
                                int width, int height, int stride, int frameParam, int rgbStride, int yStride,
                                int gammaSize, int kernelParam, int gain, int flag, int shift)
{
    int i = get_global_id(0);
    int j = get_global_id(1);
    int blocksX = width / 2;
    int blocksY = height / 2;
    if (i >= blocksX || j >= blocksY) {
        return;
    }
    __global const ushort* frame = SHIFTED(const ushort, src, srcShift);
    int x1 = i == blocksX - 1 ? width : 2 * i + 2;
    int y1 = j == blocksY - 1 ? height : 2 * j + 2;
    Nv12ToRgb10Block(frame, SHIFTED(ushort, rgb, rgbShift), height, stride, rgbStride, 2 * i, x1, 2 * j, y1);
    __global const ushort* top = frame + (2 * j) * stride + 2 * i;
    int m = ((int)top[0] + top[1] + top[stride] + top[stride + 1] + 2) >> 2;
    uchar value;
    if (flag == -1) {
        long scaled = ((long)m * gain + ((1 << shift) >> 1)) >> shift;
        int index = (int)max(min(scaled, (long)gammaSize), 0L);
        value = gamma[gammaShift + index];
    } else {
        value = (uchar)min(m >> 2, 255);
    }
    yOut[yShift + j * yStride + i] = value;
}
