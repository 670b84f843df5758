// ---- filter kernels ----

// ---- separable Gaussian passes (twins: the precomputed-tap blurs of the CPU) ----
// Each pass stores the low 8 bits of (bias + sum of taps[R - |k|] x sample(k)) >> 8, samples
// beyond the plane mirrored about the edge sample without repeating it. Planes of at least 2R
// samples each way keep every mirrored index inside; smaller ones are clamped so that no read
// leaves the plane.

inline int GaussMirror(int i, int n)
{
    int m = i < 0 ? -i : (i > n - 1 ? 2 * (n - 1) - i : i);
    return clamp(m, 0, n - 1);
}

// One horizontal output at column x of the row.
inline uchar GaussRowSample(__global const uchar* row, int x, int width, const uint* taps, int radius, uint bias)
{
    uint acc = bias + taps[radius] * row[x];
    for (int j = 1; j <= radius; ++j) {
        acc += taps[radius - j] * ((uint)row[GaussMirror(x - j, width)] + row[GaussMirror(x + j, width)]);
    }
    return (uchar)(acc >> 8);
}

// Eight outputs at x of a row whose neighbours x - radius .. x + 7 + radius all lie inside.
inline uint8 GaussEight(__global const uchar* p, int step, const uint* taps, int radius, uint bias)
{
    uint8 acc = (uint8)(bias) + taps[radius] * convert_uint8(vload8(0, p));
    for (int j = 1; j <= radius; ++j) {
        acc += taps[radius - j] * (convert_uint8(vload8(0, p - j * step)) + convert_uint8(vload8(0, p + j * step)));
    }
    return acc;
}

inline void GaussStoreEight(__global uchar* out, uint8 acc)
{
    vstore8(convert_uchar8((acc >> 8) & (uint8)(0xFFu)), 0, out);
}

// perItem outputs of row y from column bx * perItem: eight at a time where no neighbour is
// mirrored, one at a time elsewhere.
inline void GaussRowPass(__global const uchar* src, __global uchar* dst, int width, int height, int srcPitch,
                         int dstPitch, int bx, int y, int perItem, const uint* taps, int radius, uint bias)
{
    __global const uchar* row = src + y * srcPitch;
    __global uchar* out = dst + y * dstPitch;
    int end = min(bx * perItem + perItem, width);
    int x = bx * perItem;
    while (x < end) {
        if (x + 8 <= end && x >= radius && x + 8 + radius <= width) {
            GaussStoreEight(out + x, GaussEight(row + x, 1, taps, radius, bias));
            x += 8;
        } else {
            out[x] = GaussRowSample(row, x, width, taps, radius, bias);
            ++x;
        }
    }
}

// 8 columns by 3 rows from block (bx, by); a whole block of columns in vector lanes.
inline void GaussColumnPass(__global const uchar* src, __global uchar* dst, int width, int height, int srcPitch,
                            int dstPitch, int bx, int by, const uint* taps, int radius, uint bias)
{
    int x0 = bx * 8;
    int xEnd = min(x0 + 8, width);
    int yEnd = min(by * 3 + 3, height);
    for (int y = by * 3; y < yEnd; ++y) {
        __global uchar* out = dst + y * dstPitch;
        if (xEnd - x0 == 8 && y >= radius && y + radius < height) {
            GaussStoreEight(out + x0, GaussEight(src + y * srcPitch + x0, srcPitch, taps, radius, bias));
            continue;
        }
        for (int x = x0; x < xEnd; ++x) {
            uint acc = bias + taps[radius] * src[y * srcPitch + x];
            for (int j = 1; j <= radius; ++j) {
                acc += taps[radius - j] * ((uint)src[GaussMirror(y - j, height) * srcPitch + x] +
                                           src[GaussMirror(y + j, height) * srcPitch + x]);
            }
            out[x] = (uchar)(acc >> 8);
        }
    }
}

// 7 taps: one work item per 10 (perItem) samples of a row.
__kernel void clGaussianR3H(__global const uchar* src, __global uchar* dst, int srcShift, int dstShift, int width,
                            int height, int srcPitch, int dstPitch, int radius, int perItem, ushort t0, ushort t1,
                            ushort t2, ushort t3, int bias, int blocksX, int rows)
{
    int bx = get_global_id(0);
    int y = get_global_id(1);
    if (radius != 3 || perItem < 1 || bx >= blocksX || y >= rows || y >= height) {
        return;
    }
    const uint taps[4] = {t0, t1, t2, t3};
    GaussRowPass(src + srcShift, dst + dstShift, width, height, srcPitch, dstPitch, bx, y, perItem, taps, 3,
                 (uint)bias);
}

__kernel void clGaussianR3V(__global const uchar* src, __global uchar* dst, int srcShift, int dstShift, int width,
                            int height, int srcPitch, int dstPitch, int radius, ushort t0, ushort t1, ushort t2,
                            ushort t3, int bias, int blocksX, int blocksY)
{
    int bx = get_global_id(0);
    int by = get_global_id(1);
    if (radius != 3 || bx >= blocksX || by >= blocksY) {
        return;
    }
    const uint taps[4] = {t0, t1, t2, t3};
    GaussColumnPass(src + srcShift, dst + dstShift, width, height, srcPitch, dstPitch, bx, by, taps, 3, (uint)bias);
}

// 13 taps: one work item per 8 (perItem) samples of a row.
__kernel void clGaussianR6H(__global const uchar* src, __global uchar* dst, int srcShift, int dstShift, int width,
                            int height, int srcPitch, int dstPitch, int radius, int perItem, ushort t0, ushort t1,
                            ushort t2, ushort t3, ushort t4, ushort t5, ushort t6, int bias, int blocksX, int rows)
{
    int bx = get_global_id(0);
    int y = get_global_id(1);
    if (radius != 6 || perItem < 1 || bx >= blocksX || y >= rows || y >= height) {
        return;
    }
    const uint taps[7] = {t0, t1, t2, t3, t4, t5, t6};
    GaussRowPass(src + srcShift, dst + dstShift, width, height, srcPitch, dstPitch, bx, y, perItem, taps, 6,
                 (uint)bias);
}

__kernel void clGaussianR6V(__global const uchar* src, __global uchar* dst, int srcShift, int dstShift, int width,
                            int height, int srcPitch, int dstPitch, int radius, ushort t0, ushort t1, ushort t2,
                            ushort t3, ushort t4, ushort t5, ushort t6, int bias, int blocksX, int blocksY)
{
    int bx = get_global_id(0);
    int by = get_global_id(1);
    if (radius != 6 || bx >= blocksX || by >= blocksY) {
        return;
    }
    const uint taps[7] = {t0, t1, t2, t3, t4, t5, t6};
    GaussColumnPass(src + srcShift, dst + dstShift, width, height, srcPitch, dstPitch, bx, by, taps, 6, (uint)bias);
}
