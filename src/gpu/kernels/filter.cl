// ---- filter kernels ----

// ---- separable Gaussian passes (twins: the precomputed-tap blurs of the CPU) ----
// Each pass stores the low 8 bits of (bias + sum of taps[R - |k|] x sample(k)) >> 8, samples
// beyond the plane mirrored about the edge sample without repeating it. Planes of at least 2R
// samples each way keep every mirrored index inside; smaller ones are clamped so that no read
// leaves the plane.

// The device compiler keeps calls to helpers of the work-item loop; inlined, the tap loops unroll
// at the kernel's constant radius.
#define GAUSS_INLINE inline __attribute__((always_inline))

GAUSS_INLINE int GaussMirror(int i, int n)
{
    int m = i < 0 ? -i : (i > n - 1 ? 2 * (n - 1) - i : i);
    return clamp(m, 0, n - 1);
}

// One horizontal output at column x of the row.
GAUSS_INLINE uchar GaussRowSample(__global const uchar* row, int x, int width, const uint* taps, int radius, uint bias)
{
    uint acc = bias + taps[radius] * row[x];
    for (int j = 1; j <= radius; ++j) {
        acc += taps[radius - j] * ((uint)row[GaussMirror(x - j, width)] + row[GaussMirror(x + j, width)]);
    }
    return (uchar)(acc >> 8);
}

// Unaligned whole-vector loads and stores of sixteen samples: PoCL's vload16 and vstore16 move
// them in pieces.
typedef uchar16 __attribute__((aligned(1))) GaussUchar16;

GAUSS_INLINE uint16 GaussLoad16(__global const uchar* p)
{
    return convert_uint16(*(__global const GaussUchar16*)p);
}

GAUSS_INLINE void GaussStore16(__global uchar* out, uint16 acc)
{
    *(__global GaussUchar16*)out = convert_uchar16((acc >> 8) & (uint16)(0xFFu));
}

// Sixteen outputs of a row at p whose neighbours p - radius .. p + 15 + radius all lie inside.
GAUSS_INLINE uint16 GaussRowSixteen(__global const uchar* p, const uint* taps, int radius, uint bias)
{
    uint16 acc = (uint16)(bias) + taps[radius] * GaussLoad16(p);
    #pragma unroll
    for (int j = 1; j <= radius; ++j) {
        acc += taps[radius - j] * (GaussLoad16(p - j) + GaussLoad16(p + j));
    }
    return acc;
}

// Sixteen outputs from column x0 of row y; rows beyond the plane mirrored.
GAUSS_INLINE uint16 GaussColumnSixteen(__global const uchar* src, int pitch, int x0, int y, int height,
                                       const uint* taps, int radius, uint bias)
{
    __global const uchar* p = src + y * pitch + x0;
    uint16 acc = (uint16)(bias) + taps[radius] * GaussLoad16(p);
    if (y >= radius && y + radius < height) {
        #pragma unroll
        for (int j = 1; j <= radius; ++j) {
            acc += taps[radius - j] * (GaussLoad16(p - j * pitch) + GaussLoad16(p + j * pitch));
        }
        return acc;
    }
    #pragma unroll
    for (int j = 1; j <= radius; ++j) {
        acc += taps[radius - j] * (GaussLoad16(src + GaussMirror(y - j, height) * pitch + x0) +
                                   GaussLoad16(src + GaussMirror(y + j, height) * pitch + x0));
    }
    return acc;
}

// perItem outputs of row y from column bx * perItem: sixteen at a time in vector lanes where no
// neighbour is mirrored, one at a time at the row's ends (and in a short last item).
GAUSS_INLINE void GaussRowPass(__global const uchar* src, __global uchar* dst, int width, int srcPitch, int dstPitch, int bx,
                         int y, int perItem, const uint* taps, int radius, uint bias)
{
    __global const uchar* row = src + y * srcPitch;
    __global uchar* out = dst + y * dstPitch;
    const int end = min(bx * perItem + perItem, width);
    int x = bx * perItem;
    while (x < end) {
        if (x + 16 <= end && x >= radius && x + 16 + radius <= width) {
            GaussStore16(out + x, GaussRowSixteen(row + x, taps, radius, bias));
            x += 16;
        } else {
            out[x] = GaussRowSample(row, x, width, taps, radius, bias);
            ++x;
        }
    }
}

// Sixteen columns of row y from column bx * 16, a whole block in vector lanes; a short last block
// one column at a time.
GAUSS_INLINE void GaussColumnPass(__global const uchar* src, __global uchar* dst, int width, int height, int srcPitch,
                            int dstPitch, int bx, int y, const uint* taps, int radius, uint bias)
{
    const int x0 = bx * 16;
    __global uchar* out = dst + y * dstPitch;
    if (x0 + 16 <= width) {
        GaussStore16(out + x0, GaussColumnSixteen(src, srcPitch, x0, y, height, taps, radius, bias));
        return;
    }
    for (int x = x0; x < width; ++x) {
        uint acc = bias + taps[radius] * src[y * srcPitch + x];
        for (int j = 1; j <= radius; ++j) {
            acc += taps[radius - j] * ((uint)src[GaussMirror(y - j, height) * srcPitch + x] +
                                       src[GaussMirror(y + j, height) * srcPitch + x]);
        }
        out[x] = (uchar)(acc >> 8);
    }
}

// 7 taps. Rows: one work item per perItem samples of a row; columns: one per 16 samples of a row.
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
    GaussRowPass(src + srcShift, dst + dstShift, width, srcPitch, dstPitch, bx, y, perItem, taps, 3, (uint)bias);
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

// 13 taps, the same shapes.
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
    GaussRowPass(src + srcShift, dst + dstShift, width, srcPitch, dstPitch, bx, y, perItem, taps, 6, (uint)bias);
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
