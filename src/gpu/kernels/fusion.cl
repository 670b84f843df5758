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

// One plane's 4 x 4 taps weighted by w, (acc + sum / 2) / sum truncated and clamped to
// 0..maxValue: the block at in + base when it lies wholly inside the plane, else the rows rowOff
// (offsets from in) at the columns xs.
inline __attribute__((always_inline)) int LanczosPlaneValue(__global const ushort* in, int inside, int base,
                                                            int srcPitch, int4 rowOff, int4 xs, int16 w, int sum,
                                                            int maxValue)
{
    int4 r0;
    int4 r1;
    int4 r2;
    int4 r3;
    if (inside) {
        __global const ushort* p = in + base;
        r0 = convert_int4(vload4(0, p));
        r1 = convert_int4(vload4(0, p + srcPitch));
        r2 = convert_int4(vload4(0, p + 2 * srcPitch));
        r3 = convert_int4(vload4(0, p + 3 * srcPitch));
    } else {
        __global const ushort* l0 = in + rowOff.s0;
        __global const ushort* l1 = in + rowOff.s1;
        __global const ushort* l2 = in + rowOff.s2;
        __global const ushort* l3 = in + rowOff.s3;
        r0 = (int4)(l0[xs.s0], l0[xs.s1], l0[xs.s2], l0[xs.s3]);
        r1 = (int4)(l1[xs.s0], l1[xs.s1], l1[xs.s2], l1[xs.s3]);
        r2 = (int4)(l2[xs.s0], l2[xs.s1], l2[xs.s2], l2[xs.s3]);
        r3 = (int4)(l3[xs.s0], l3[xs.s1], l3[xs.s2], l3[xs.s3]);
    }
    int4 acc4 = r0 * w.s0123 + r1 * w.s4567 + r2 * w.s89ab + r3 * w.scdef;
    int acc = acc4.s0 + acc4.s1 + acc4.s2 + acc4.s3;
    int value = sum != 0 ? (acc + sum / 2) / sum : 0;
    return clamp(value, 0, maxValue);
}

#pragma OPENCL FP_CONTRACT OFF
// One output pixel of all three planes per work item: they share its source position through
// the homography and the table row of its sub-pixel phase; each plane's 4 x 4 taps are divided
// by the row's own sum. Positions outside the frame keep the pixel's own value. Taps wholly
// inside the plane are read as four rows of four; near the edges each index is reflected. Plane
// k of src starts srcPlane samples after plane k - 1, of dst dstPlane samples.
__kernel void clRgbLanczosWarpCh(__global const ushort* src, __global ushort* dst, __global const short* lut,
                                 int srcShift, int dstOffset, int lutShift, int width, int height, int srcPitch,
                                 int dstPitch, int phases, float h0, float h1, float h2, float h3, float h4, float h5,
                                 float h6, float h7, int maxValue, int taps, int cols, int rows, int srcPlane,
                                 int dstPlane)
{
    int x = get_global_id(0);
    int y = get_global_id(1);
    if (x >= cols || y >= rows) {
        return;
    }
    __global const ushort* in = SHIFTED(const ushort, src, srcShift);
    __global ushort* out = SHIFTED(ushort, dst, dstOffset) + y * dstPitch + x;
    __global const short* table = SHIFTED(const short, lut, lutShift);
    float fx = (float)x;
    float fy = (float)y;
    float d = h6 * fx + h7 * fy + 1.0f;
    float sx = (h0 * fx + h1 * fy + h2) / d;
    float sy = (h3 * fx + h4 * fy + h5) / d;
    int x0 = (int)sx;
    int y0 = (int)sy;
    if (x0 < 0 || x0 >= width || y0 < 0 || y0 >= height) {
        int own = y * srcPitch + x;
        for (int k = 0; k < 3; ++k) {
            out[k * dstPlane] = in[k * srcPlane + own];
        }
        return;
    }
    int px = abs((int)(sx * (float)phases) - phases * x0);
    int py = abs((int)(sy * (float)phases) - phases * y0);
    __global const short* row = table + (py * phases + px) * (taps * taps + 1);
    int16 w = convert_int16(vload16(0, row));
    int sum = row[taps * taps];
    int inside = x0 >= 1 && x0 + 2 < width && y0 >= 1 && y0 + 2 < height;
    int base = (y0 - 1) * srcPitch + x0 - 1;
    int4 rowOff = (int4)(0);
    int4 xs = (int4)(0);
    if (!inside) {
        rowOff = (int4)(LanczosReflect(y0 - 1, height), LanczosReflect(y0, height), LanczosReflect(y0 + 1, height),
                        LanczosReflect(y0 + 2, height)) * srcPitch;
        xs = (int4)(LanczosReflect(x0 - 1, width), LanczosReflect(x0, width), LanczosReflect(x0 + 1, width),
                    LanczosReflect(x0 + 2, width));
    }
    for (int k = 0; k < 3; ++k) {
        out[k * dstPlane] = (ushort)LanczosPlaneValue(in + k * srcPlane, inside, base, srcPitch, rowOff, xs, w, sum,
                                                      maxValue);
    }
}
#pragma OPENCL FP_CONTRACT ON

// ---- weight mask, E-short ghost detection, hole mask, mask dilation ----

// 16 samples of a row per work item; s > 0 rounds and clips to the narrower range.
__kernel void clGetMaskFusionConvertBit(__global ushort* r, __global ushort* g, __global ushort* b, int rOffset,
                                        int gOffset, int bOffset, int refStride, int width, int groups, int height,
                                        int bitShift)
{
    int gx = get_global_id(0);
    int y = get_global_id(1);
    if (gx >= groups || y >= height || bitShift <= 0) {
        return;
    }
    uint rounding = 1u << (bitShift - 1);
    uint top = (1u << (14 - bitShift)) - 1u;
    int x0 = gx * 16;
    int x1 = min(x0 + 16, width);
    __global ushort* planes[3] = {SHIFTED(ushort, r, rOffset), SHIFTED(ushort, g, gOffset),
                                  SHIFTED(ushort, b, bOffset)};
    for (int k = 0; k < 3; ++k) {
        __global ushort* row = planes[k] + y * refStride;
        if (x1 - x0 == 16) {
            uint16 v = convert_uint16(vload16(0, row + x0));
            vstore16(convert_ushort16(min((v + rounding) >> (uint)bitShift, top)), 0, row + x0);
            continue;
        }
        for (int x = x0; x < x1; ++x) {
            row[x] = (ushort)min(((uint)row[x] + rounding) >> bitShift, top);
        }
    }
}

// grey = min(max(R, G, B), maxValue); weight = table[grey]; over = 255 at or above threshold.
__kernel void clGetMaskFusionNew(__global const ushort* r, __global const ushort* g, __global const ushort* b,
                                 __global const ushort* table, __global ushort* weight, __global uchar* under,
                                 __global uchar* over, __global ushort* grey, int rOffset, int gOffset, int bOffset,
                                 int tableOffset, int weightOffset, int underOffset, int overOffset, int greyOffset,
                                 int width, int height, int stride, int refStride, int bitWidth, int threshold,
                                 int groups, int rows)
{
    int gx = get_global_id(0);
    int y = get_global_id(1);
    if (gx >= groups || y >= height || y >= rows) {
        return;
    }
    uint maxValue = (1u << bitWidth) - 1u;
    __global const ushort* rr = SHIFTED(const ushort, r, rOffset) + y * refStride;
    __global const ushort* gg = SHIFTED(const ushort, g, gOffset) + y * refStride;
    __global const ushort* bb = SHIFTED(const ushort, b, bOffset) + y * refStride;
    __global const ushort* lut = SHIFTED(const ushort, table, tableOffset);
    __global ushort* w = SHIFTED(ushort, weight, weightOffset) + y * stride;
    __global uchar* u = SHIFTED(uchar, under, underOffset) + y * stride;
    __global uchar* o = SHIFTED(uchar, over, overOffset) + y * stride;
    __global ushort* gr = SHIFTED(ushort, grey, greyOffset) + y * stride;
    int x0 = gx * 16;
    int x1 = min(x0 + 16, width);
    if (x1 - x0 == 16) {
        ushort16 v = min(max(max(vload16(0, rr + x0), vload16(0, gg + x0)), vload16(0, bb + x0)), (ushort)maxValue);
        int16 isOver = convert_int16(v) >= (int16)threshold;  // -1 where over-exposed
        uchar16 ov = as_uchar16(convert_char16(isOver));
        vstore16(v, 0, gr + x0);
        vstore16(ov, 0, o + x0);
        vstore16((uchar16)255 - ov, 0, u + x0);
        ushort vv[16];
        ushort wv[16];
        vstore16(v, 0, vv);
        for (int i = 0; i < 16; ++i) {
            wv[i] = lut[vv[i]];
        }
        vstore16(vload16(0, wv), 0, w + x0);
        return;
    }
    for (int x = x0; x < x1; ++x) {
        uint v = min(max(max((uint)rr[x], (uint)gg[x]), (uint)bb[x]), maxValue);
        uchar ov = (int)v >= threshold ? 255 : 0;
        gr[x] = (ushort)v;
        w[x] = lut[v];
        o[x] = ov;
        u[x] = (uchar)(255 - ov);
    }
}

// alpha from the channel maximum, beta from the grey reference; 8 pixels per work item.
__kernel void GetEShortAlphaAndBetaWeight(__global ushort* alpha, __global ushort* beta, __global const ushort* grey,
                                          __global const ushort* rgb, __global const ushort* alphaTable,
                                          __global const ushort* betaTable, int alphaOffset, int betaOffset,
                                          int greyOffset, int rgbOffset, int alphaTableOffset, int betaTableOffset,
                                          int height, int width, int stride, int maxValue, int faceGhostParam)
{
    int gx = get_global_id(0);
    int y = get_global_id(1);
    if (gx * 8 >= width || y >= height) {
        return;
    }
    __global const ushort* plane = SHIFTED(const ushort, rgb, rgbOffset);
    int planeSize = height * stride;
    __global const ushort* rr = plane + y * stride;
    __global const ushort* gg = rr + planeSize;
    __global const ushort* bb = gg + planeSize;
    __global const ushort* gr = SHIFTED(const ushort, grey, greyOffset) + y * stride;
    __global const ushort* at = SHIFTED(const ushort, alphaTable, alphaTableOffset);
    __global const ushort* bt = SHIFTED(const ushort, betaTable, betaTableOffset);
    __global ushort* a = SHIFTED(ushort, alpha, alphaOffset) + y * stride;
    __global ushort* be = SHIFTED(ushort, beta, betaOffset) + y * stride;
    int x1 = min(gx * 8 + 8, width);
    for (int x = gx * 8; x < x1; ++x) {
        a[x] = at[max(max(rr[x], gg[x]), bb[x])];
        be[x] = bt[gr[x]];
    }
}

// Soft ghost weight of one channel (0 = consistent, 255 = moved): the difference against the
// larger of the noise threshold and the dark threshold, weighed by the noise energy.
inline uint GhostChannelWeight(uint diff, uint sig, uint factor, uint thrB, uint cc, int dBits)
{
    uint thrA = (sig * factor) >> 13;
    uint d = min(diff * 32u, (1u << dBits) - 8u);
    uint thr = max(thrA, thrB);
    if (d <= thr) {
        return 0u;
    }
    uint u = d - thr;
    ulong p = (ulong)sig * (ulong)((sig * cc) >> 10);
    uint uu = u * u;  // u < 2^15, so 4 u^2 fits 32 bits
    ulong den = (p > 127 ? p >> 6 : 1) + (uu >> 6);
    // A denominator beyond 32 bits exceeds 4 u^2: the weight is 0.
    uint w = (den >> 32) != 0 ? 0u : (4u * uu) / (uint)den;
    return min(w, 255u);
}

// Lower and upper end of the reference's 3 x 3 neighbourhood of (x, y), clamped to the image.
inline void GhostRefRange(__global const ushort* plane, int x, int y, int width, int height, int refStride,
                          uint* lo, uint* hi)
{
    uint a = 65535u;
    uint b = 0u;
    for (int j = max(y - 1, 0); j <= min(y + 1, height - 1); ++j) {
        __global const ushort* row = plane + j * refStride;
        for (int i = max(x - 1, 0); i <= min(x + 1, width - 1); ++i) {
            a = min(a, (uint)row[i]);
            b = max(b, (uint)row[i]);
        }
    }
    *lo = a;
    *hi = b;
}

// 4 pixels of a row per work item. The E-short samples come back at the reference scale into
// the warped planes; the ghost value is 255 (keep the reference) where the weights say the
// E-short frame must not be used, else the channel weight's maximum. A channel differs only by
// its distance to the range of the reference's 3 x 3 neighbourhood, and a sample inside that range
// in every channel takes its ghost weight at the brighter of itself and the neighbourhood: a
// sub-pixel shift at an edge of the reference is no ghost.
__kernel void clRGBGhostDetectionChEShort(
    __global ushort* w0, __global ushort* w1, __global ushort* w2, __global const ushort* r0,
    __global const ushort* r1, __global const ushort* r2, __global uchar* ghost, __global const ushort* sigmaLut,
    __global const ushort* weightTable, __global const ushort* alpha, __global const ushort* beta, int rOffset0,
    int rOffset1, int rOffset2, int wOffset0, int wOffset1, int wOffset2, int ghostOffset, int sigmaOffset,
    int weightTableOffset, int alphaOffset, int betaOffset, int width, int height, int stride, int refStride,
    int warpStride, int dBits, int thrB, int factor, int cc, int diffShift, int maxValue, int faceGhostParam,
    int bitWidth, int alphaShift, int betaShift, uint invGain0, uint invGain1, uint invGain2, int groups, int rows)
{
    int gx = get_global_id(0);
    int y = get_global_id(1);
    if (gx >= groups || y >= height || y >= rows) {
        return;
    }
    __global ushort* warp[3] = {SHIFTED(ushort, w0, wOffset0) + y * warpStride,
                                SHIFTED(ushort, w1, wOffset1) + y * warpStride,
                                SHIFTED(ushort, w2, wOffset2) + y * warpStride};
    __global const ushort* plane[3] = {SHIFTED(const ushort, r0, rOffset0), SHIFTED(const ushort, r1, rOffset1),
                                       SHIFTED(const ushort, r2, rOffset2)};
    __global const ushort* sig = SHIFTED(const ushort, sigmaLut, sigmaOffset);
    __global const ushort* wt = SHIFTED(const ushort, weightTable, weightTableOffset);
    __global const ushort* al = SHIFTED(const ushort, alpha, alphaOffset) + y * stride;
    __global const ushort* be = SHIFTED(const ushort, beta, betaOffset) + y * stride;
    __global uchar* out = SHIFTED(uchar, ghost, ghostOffset) + y * stride;
    uint inv[3] = {invGain0, invGain1, invGain2};
    int x0 = gx * 4;
    int x1 = min(x0 + 4, width);
    if (x1 - x0 == 4) {
        const uint4 al4 = convert_uint4(vload4(0, al + x0));
        const uint4 be4 = convert_uint4(vload4(0, be + x0));
        if (!any((al4 != (uint4)0) & (be4 != (uint4)0))) {
            // No weight anywhere in the block: the samples are rescaled and the reference kept.
            for (int k = 0; k < 3; ++k) {
                ulong4 scaled =
                    (convert_ulong4(vload4(0, warp[k] + x0)) * (ulong)inv[k] + (ulong)1024) >> (ulong)11;
                vstore4(convert_ushort4(min(scaled, (ulong4)65535)), 0, warp[k] + x0);
            }
            vstore4((uchar4)255, 0, out + x0);
            return;
        }
        // Whole blocks on four lanes, the scalar tail's arithmetic: the 3 x 3 ranges come from
        // the three rows' column extremes over the block and one column on either side.
        const int ym = max(y - 1, 0) * refStride;
        const int yc = y * refStride;
        const int yp = min(y + 1, height - 1) * refStride;
        const int xl = max(x0 - 1, 0);
        const int xr = min(x0 + 4, width - 1);
        uint4 lo[3];
        uint4 hi[3];
        uint4 ea[3];
        uint4 eMax = (uint4)0;
        uint4 hiMax = (uint4)0;
        int4 explained = (int4)(-1);
        for (int k = 0; k < 3; ++k) {
            __global const ushort* p = plane[k];
            const uint4 a = convert_uint4(vload4(0, p + ym + x0));
            const uint4 b = convert_uint4(vload4(0, p + yc + x0));
            const uint4 c = convert_uint4(vload4(0, p + yp + x0));
            const uint4 cMin = min(min(a, b), c);
            const uint4 cMax = max(max(a, b), c);
            const uint la = p[ym + xl], lb = p[yc + xl], lc = p[yp + xl];
            const uint ra = p[ym + xr], rb = p[yc + xr], rc = p[yp + xr];
            const uint lMin = min(min(la, lb), lc), lMax = max(max(la, lb), lc);
            const uint rMin = min(min(ra, rb), rc), rMax = max(max(ra, rb), rc);
            lo[k] = min(min((uint4)(lMin, cMin.xyz), cMin), (uint4)(cMin.yzw, rMin));
            hi[k] = max(max((uint4)(lMax, cMax.xyz), cMax), (uint4)(cMax.yzw, rMax));
            ulong4 scaled = (convert_ulong4(vload4(0, warp[k] + x0)) * (ulong)inv[k] + (ulong)1024) >> (ulong)11;
            const uint4 e16 = convert_uint4(min(scaled, (ulong4)65535));
            vstore4(convert_ushort4(e16), 0, warp[k] + x0);
            ea[k] = min(e16, (uint4)maxValue);
            explained &= (ea[k] >= lo[k]) & (ea[k] <= hi[k]);
            eMax = max(eMax, e16);
            hiMax = max(hiMax, hi[k]);
        }
        const uint4 at = min(select(eMax, max(eMax, hiMax), explained), (uint4)65536);
        const uint4 gw = (uint4)(wt[at.x], wt[at.y], wt[at.z], wt[at.w]);
        const uint4 wb = (be4 * gw + (uint4)(1u << (betaShift - 1))) >> (uint4)betaShift;
        const uint4 wAll = (al4 * wb + (uint4)(1u << (alphaShift - 1))) >> (uint4)alphaShift;
        uint wa[4];
        uint ma[4] = {0, 0, 0, 0};
        vstore4(wAll, 0, wa);
        for (int k = 0; k < 3; ++k) {
            uint e[4];
            uint l[4];
            uint h[4];
            vstore4(ea[k], 0, e);
            vstore4(lo[k], 0, l);
            vstore4(hi[k], 0, h);
            for (int i = 0; i < 4; ++i) {
                if (wa[i] == 0) {
                    continue;
                }
                uint rv = plane[k][yc + x0 + i];
                uint diff = e[i] < l[i] ? l[i] - e[i] : (e[i] > h[i] ? e[i] - h[i] : 0u);
                diff = diffShift >= 0 ? diff << diffShift : diff >> -diffShift;
                uint sg = sig[min(min(e[i], rv), 65534u)];
                ma[i] = max(ma[i], GhostChannelWeight(diff, sg, (uint)factor, (uint)thrB, (uint)cc, dBits));
            }
        }
        const uint4 m = vload4(0, ma);
        vstore4(convert_uchar4((uint4)255 - ((((uint4)255 - m) * wAll + (uint4)512) >> (uint4)10)), 0, out + x0);
        return;
    }
    for (int x = x0; x < x1; ++x) {
        uint e16[3];
        uint lo[3];
        uint hi[3];
        uint eMax = 0;
        uint hiMax = 0;
        bool explained = true;
        for (int k = 0; k < 3; ++k) {
            ulong scaled = ((ulong)warp[k][x] * inv[k] + 1024) >> 11;
            e16[k] = (uint)min(scaled, (ulong)65535);
            warp[k][x] = (ushort)e16[k];
            GhostRefRange(plane[k], x, y, width, height, refStride, &lo[k], &hi[k]);
            uint e = min(e16[k], (uint)maxValue);
            explained = explained && e >= lo[k] && e <= hi[k];
            eMax = max(eMax, e16[k]);
            hiMax = max(hiMax, hi[k]);
        }
        uint gw = wt[min(explained ? max(eMax, hiMax) : eMax, 65536u)];
        uint wb = ((uint)be[x] * gw + (1u << (betaShift - 1))) >> betaShift;
        uint wAll = ((uint)al[x] * wb + (1u << (alphaShift - 1))) >> alphaShift;
        // Without weight the reference is kept whatever the channels say.
        uint m = 0;
        for (int k = 0; k < 3 && wAll != 0; ++k) {
            uint e = min(e16[k], (uint)maxValue);
            uint rv = plane[k][y * refStride + x];
            uint diff = e < lo[k] ? lo[k] - e : (e > hi[k] ? e - hi[k] : 0u);
            diff = diffShift >= 0 ? diff << diffShift : diff >> -diffShift;
            uint s = sig[min(min(e, rv), 65534u)];
            m = max(m, GhostChannelWeight(diff, s, (uint)factor, (uint)thrB, (uint)cc, dBits));
        }
        out[x] = (uchar)(255u - (((255u - m) * wAll + 512u) >> 10));
    }
}

// Holes: over-exposed pixels where every frame's ghost map is at or above the threshold. Each
// work-group sums its counts in local memory and adds them once to the global counters.
inline void HoleCountsAdd(__local uint* over, __local uint* hole, uint o, uint h, __global uint* counters)
{
    int lid = get_local_id(1) * get_local_size(0) + get_local_id(0);
    int n = get_local_size(0) * get_local_size(1);
    over[lid] = o;
    hole[lid] = h;
    barrier(CLK_LOCAL_MEM_FENCE);
    // Two levels of sixteen: few barriers, which a CPU device pays for per work-group pass.
    int parts = (n + 15) / 16;
    if (lid < parts) {
        uint so = 0;
        uint sh = 0;
        for (int i = lid * 16; i < min(lid * 16 + 16, n); ++i) {
            so += over[i];
            sh += hole[i];
        }
        over[lid * 16] = so;  // the head of its own sixteen: no other item touches it
        hole[lid * 16] = sh;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    if (lid == 0) {
        uint so = 0;
        uint sh = 0;
        for (int i = 0; i < parts; ++i) {
            so += over[i * 16];
            sh += hole[i * 16];
        }
        atomic_add(&counters[0], so);
        atomic_add(&counters[1], sh);
    }
}

#define HOLE_GROUP_ITEMS 256

inline void HoleRow(__global const uchar* g0, __global const uchar* g1, __global uchar* mask, int width, int height,
                    int holeTh, int groups, uint* o, uint* h)
{
    int gx = get_global_id(0);
    int y = get_global_id(1);
    *o = 0;
    *h = 0;
    if (gx >= groups || y >= height) {
        return;
    }
    int x0 = gx * 16;
    int x1 = min(x0 + 16, width);
    if (x1 - x0 == 16) {
        uchar16 m = vload16(0, mask + x0);
        uchar16 g = vload16(0, g0 + x0);
        if (g1 != 0) {
            g = min(g, vload16(0, g1 + x0));
        }
        uchar16 over = as_uchar16(m == (uchar16)255);
        uchar16 hole = over & as_uchar16(g >= (uchar16)(uchar)clamp(holeTh, 0, 255));
        if (holeTh > 255) {
            hole = (uchar16)0;
        }
        vstore16(hole, 0, mask + x0);
        ushort16 o16 = convert_ushort16(over & (uchar16)1);
        ushort16 h16 = convert_ushort16(hole & (uchar16)1);
        ushort8 o8 = o16.lo + o16.hi;
        ushort8 h8 = h16.lo + h16.hi;
        ushort4 o4 = o8.lo + o8.hi;
        ushort4 h4 = h8.lo + h8.hi;
        *o = (uint)(o4.x + o4.y + o4.z + o4.w);
        *h = (uint)(h4.x + h4.y + h4.z + h4.w);
        return;
    }
    for (int x = x0; x < x1; ++x) {
        bool over = mask[x] == 255;
        int g = g1 != 0 ? min(g0[x], g1[x]) : g0[x];
        bool hole = over && g >= holeTh;
        *o += over ? 1u : 0u;
        *h += hole ? 1u : 0u;
        mask[x] = hole ? 255 : 0;
    }
}

__kernel void clGetMaskHoleFrame2(__global const uchar* ghost0, __global const uchar* ghost1, __global uchar* mask,
                                  __global uint* counters, int ghostOffset0, int ghostOffset1, int maskOffset,
                                  int width, int height, int stride, int holeTh, int groups, int rows)
{
    __local uint over[HOLE_GROUP_ITEMS];
    __local uint hole[HOLE_GROUP_ITEMS];
    int y = min((int)get_global_id(1), max(min(height, rows) - 1, 0));
    uint o;
    uint h;
    HoleRow(SHIFTED(const uchar, ghost0, ghostOffset0) + y * stride,
            SHIFTED(const uchar, ghost1, ghostOffset1) + y * stride, SHIFTED(uchar, mask, maskOffset) + y * stride,
            width, min(height, rows), holeTh, groups, &o, &h);
    HoleCountsAdd(over, hole, o, h, counters);
}

__kernel void clGetMaskHoleFrame1(__global const uchar* ghost0, __global uchar* mask, __global uint* counters,
                                  int ghostOffset0, int maskOffset, int width, int height, int stride, int holeTh,
                                  int groups, int rows)
{
    __local uint over[HOLE_GROUP_ITEMS];
    __local uint hole[HOLE_GROUP_ITEMS];
    int y = min((int)get_global_id(1), max(min(height, rows) - 1, 0));
    uint o;
    uint h;
    HoleRow(SHIFTED(const uchar, ghost0, ghostOffset0) + y * stride, 0, SHIFTED(uchar, mask, maskOffset) + y * stride,
            width, min(height, rows), holeTh, groups, &o, &h);
    HoleCountsAdd(over, hole, o, h, counters);
}

// 4 quarter-size pixels of a row per work item, each the rounded mean of its 4 x 4 block.
__kernel void clMeanDownSampleU8Div4(__global const uchar* src, __global uchar* dst, int srcOffset, int dstOffset,
                                     int width, int height, int stride, int widthDn, int heightDn, int strideDn,
                                     int groups, int rows)
{
    int gx = get_global_id(0);
    int y = get_global_id(1);
    if (gx >= groups || y >= rows || y >= heightDn) {
        return;
    }
    __global const uchar* in = SHIFTED(const uchar, src, srcOffset) + 4 * y * stride;
    __global uchar* out = SHIFTED(uchar, dst, dstOffset) + y * strideDn;
    int x1 = min(gx * 4 + 4, widthDn);
    if (x1 - gx * 4 == 4) {
        ushort16 acc = (ushort16)0;
        for (int j = 0; j < 4; ++j) {
            acc += convert_ushort16(vload16(0, in + j * stride + 16 * gx));
        }
        ushort4 sum4 = acc.s048c + acc.s159d + acc.s26ae + acc.s37bf;
        vstore4(convert_uchar4((sum4 + (ushort4)8) >> (ushort4)4), 0, out + 4 * gx);
        return;
    }
    for (int x = gx * 4; x < x1; ++x) {
        uint sum = 0;
        for (int j = 0; j < 4; ++j) {
            uchar4 v = vload4(0, in + j * stride + 4 * x);
            sum += (uint)v.x + v.y + v.z + v.w;
        }
        out[x] = (uchar)((sum + 8) >> 4);
    }
}

// A 12 x 2 block per work item: the maximum over (2 r + 1)^2 with coordinates clamped to the
// image, the column maxima of both rows shared.
#define DILMAX_BLOCK_W 12
#define DILMAX_MAX_R 10
__kernel void clDilMaxU8R10(__global const uchar* src, __global uchar* dst, int srcOffset, int dstOffset,
                            int widthDn, int heightDn, int strideDn, int radius, int groupsX, int groupsY)
{
    int gx = get_global_id(0);
    int gy = get_global_id(1);
    if (gx >= groupsX || gy >= groupsY || radius > DILMAX_MAX_R || radius < 0) {
        return;
    }
    __global const uchar* in = SHIFTED(const uchar, src, srcOffset);
    __global uchar* out = SHIFTED(uchar, dst, dstOffset);
    int x0 = gx * DILMAX_BLOCK_W;
    int y0 = gy * 2;
    uchar col0[DILMAX_BLOCK_W + 2 * DILMAX_MAX_R];
    uchar col1[DILMAX_BLOCK_W + 2 * DILMAX_MAX_R];
    int cols = DILMAX_BLOCK_W + 2 * radius;
    // Away from the edges: whole rows of the window on vectors, the row maximum in doubling steps.
    if (radius == DILMAX_MAX_R && x0 >= radius && x0 + DILMAX_BLOCK_W + radius <= widthDn && y0 >= radius &&
        y0 + 1 + radius < heightDn) {
        __global const uchar* top = in + (y0 - radius) * strideDn + x0 - radius;
        uchar16 midLo = (uchar16)0;
        uchar16 midHi = (uchar16)0;
        for (int r = 1; r <= 2 * radius; ++r) {
            midLo = max(midLo, vload16(0, top + r * strideDn));
            midHi = max(midHi, vload16(1, top + r * strideDn));
        }
        uchar16 firstLo = vload16(0, top);
        uchar16 firstHi = vload16(1, top);
        uchar16 lastLo = vload16(0, top + (2 * radius + 1) * strideDn);
        uchar16 lastHi = vload16(1, top + (2 * radius + 1) * strideDn);
        vstore16(max(midLo, firstLo), 0, col0);
        vstore16(max(midHi, firstHi), 1, col0);
        vstore16(max(midLo, lastLo), 0, col1);
        vstore16(max(midHi, lastHi), 1, col1);
        uchar w2[2][31];
        uchar w4[2][29];
        uchar w8[2][25];
        for (int i = 0; i < 31; ++i) {
            w2[0][i] = max(col0[i], col0[i + 1]);
            w2[1][i] = max(col1[i], col1[i + 1]);
        }
        for (int i = 0; i < 29; ++i) {
            w4[0][i] = max(w2[0][i], w2[0][i + 2]);
            w4[1][i] = max(w2[1][i], w2[1][i + 2]);
        }
        for (int i = 0; i < 25; ++i) {
            w8[0][i] = max(w4[0][i], w4[0][i + 4]);
            w8[1][i] = max(w4[1][i], w4[1][i + 4]);
        }
        // 21 = 8 + 8 + 4 + 1 columns from i on.
        for (int i = 0; i < DILMAX_BLOCK_W; ++i) {
            out[y0 * strideDn + x0 + i] = max(max(w8[0][i], w8[0][i + 8]), max(w4[0][i + 16], col0[i + 20]));
            out[(y0 + 1) * strideDn + x0 + i] =
                max(max(w8[1][i], w8[1][i + 8]), max(w4[1][i + 16], col1[i + 20]));
        }
        return;
    }
    for (int c = 0; c < cols; ++c) {
        int xx = clamp(x0 - radius + c, 0, widthDn - 1);
        uchar mid = 0;
        for (int yy = y0 - radius + 1; yy <= y0 + radius; ++yy) {
            mid = max(mid, in[clamp(yy, 0, heightDn - 1) * strideDn + xx]);
        }
        col0[c] = max(mid, in[clamp(y0 - radius, 0, heightDn - 1) * strideDn + xx]);
        col1[c] = max(mid, in[clamp(y0 + radius + 1, 0, heightDn - 1) * strideDn + xx]);
    }
    int x1 = min(x0 + DILMAX_BLOCK_W, widthDn);
    for (int x = x0; x < x1; ++x) {
        uchar m0 = 0;
        uchar m1 = 0;
        for (int c = x - x0; c <= x - x0 + 2 * radius; ++c) {
            m0 = max(m0, col0[c]);
            m1 = max(m1, col1[c]);
        }
        out[y0 * strideDn + x] = m0;
        if (y0 + 1 < heightDn) {
            out[(y0 + 1) * strideDn + x] = m1;
        }
    }
}

// Nearest up-sampling by 4: 16 output columns of one quarter-size row (4 output rows) per work
// item, rows dstPitch bytes apart.
__kernel void clUpSampleU8X4(__global const uchar* src, __global uchar* dst, int srcOffset, int dstOffset,
                             int widthDn, int heightDn, int strideDn, int widthUp, int heightUp, int dstPitch,
                             int groups, int rows)
{
    int gx = get_global_id(0);
    int y = get_global_id(1);
    if (gx >= groups || y >= rows || y >= heightDn) {
        return;
    }
    __global const uchar* in = SHIFTED(const uchar, src, srcOffset) + y * strideDn;
    __global uchar* out = SHIFTED(uchar, dst, dstOffset) + 4 * y * dstPitch;
    int x0 = gx * 16;
    int x1 = min(x0 + 16, widthUp);
    uchar4 q = x1 - x0 == 16 ? vload4(0, in + (x0 >> 2)) : (uchar4)0;
    uchar16 wide = (uchar16)(q.xxxx, q.yyyy, q.zzzz, q.wwww);
    for (int j = 0; j < 4 && 4 * y + j < heightUp; ++j) {
        __global uchar* row = out + j * dstPitch;
        if (x1 - x0 == 16) {
            vstore16(wide, 0, row + x0);
            continue;
        }
        for (int x = x0; x < x1; ++x) {
            row[x] = in[x >> 2];
        }
    }
}

// ---- E-short fusion: selected weight and the ghost-aware mix of the two frames ----

// Unaligned whole-vector loads and stores of sixteen samples: PoCL's vload16 and vstore16 move
// them in pieces (the stores element by element).
typedef uchar16 __attribute__((aligned(1))) FusionUchar16;
typedef ushort16 __attribute__((aligned(2))) FusionUshort16;
typedef ushort8 __attribute__((aligned(2))) FusionUshort8;

inline uchar16 FusionLoadU8x16(__global const uchar* p)
{
    return *(__global const FusionUchar16*)p;
}

inline ushort16 FusionLoadU16x16(__global const ushort* p)
{
    return *(__global const FusionUshort16*)p;
}

inline ushort8 FusionLoadU16x8(__global const ushort* p)
{
    return *(__global const FusionUshort8*)p;
}

inline void FusionStoreU8x16(uchar16 v, __global uchar* p)
{
    *(__global FusionUchar16*)p = v;
}

inline void FusionStoreU16x16(ushort16 v, __global ushort* p)
{
    *(__global FusionUshort16*)p = v;
}

// Division by 256 rounding half away from zero.
inline long FusionRdiv(long x)
{
    return x >= 0 ? (x + 128) >> 8 : -((-x + 128) >> 8);
}

// Clamp between two limits given in either order.
inline long FusionClampEither(long x, long a, long b)
{
    return min(max(x, min(a, b)), max(a, b));
}

inline long4 FusionRdiv4(long4 x)
{
    return select((x + 128) >> 8, -((-x + 128) >> 8), x < 0);
}

inline long4 FusionClampEither4(long4 x, long a, long b)
{
    return min(max(x, (long4)min(a, b)), (long4)max(a, b));
}

inline int4 FusionRdivI4(int4 x)
{
    return select((x + 128) >> 8, -((-x + 128) >> 8), x < 0);
}

inline int4 FusionClampEitherI4(int4 x, int a, int b)
{
    return min(max(x, (int4)min(a, b)), (int4)max(a, b));
}

// Whether every product of a clamped span and its scale stays below 2^30, so that the selected
// weight can be had in 32-bit lanes.
inline bool FusionNarrowSpans(int dLo, int dHi, int sLo, int sHi, int selLo, int selHi, int scaleDiff, int scaleSum,
                              int scaleSel)
{
    const ulong limit = 1UL << 30;
    return abs((long)dHi - dLo) * abs((long)scaleDiff) < limit && abs((long)sHi + sLo) * abs((long)scaleSum) < limit &&
           abs((long)selHi - selLo) * abs((long)scaleSel) < limit;
}

// The selected weight of the pixels x0 .. x1 - 1 of one row (at most four), the arithmetic of the
// CPU reference.
inline void EShortSelectBlock(__global const ushort* a0, __global const ushort* a1, __global const ushort* a2,
                              __global const ushort* b0, __global const ushort* b1, __global const ushort* b2,
                              __global const uchar* g0, __global const uchar* g1, __global const ushort* d0,
                              __global const ushort* d1, __global const uchar* u, __global uchar* out, int x0, int x1,
                              bool narrow, int dLo, int dHi, int sLo, int sHi, int scaleDiff, int scaleSum, int selLo,
                              int selHi, int wMin, int wMax, int scaleSel)
{
    if (x1 - x0 == 4 && narrow) {
        // Four 32-bit lanes: with narrow spans every product fits (the weight's correction is
        // below 2^23 x 255).
        const int4 d = convert_int4(vload4(0, d0 + x0)) - convert_int4(vload4(0, d1 + x0));
        const int4 mm = FusionRdivI4((FusionClampEitherI4(d, dLo, dHi) - dLo) * scaleDiff);
        const int4 oo = FusionRdivI4((sLo + FusionClampEitherI4(d, -sLo, sHi)) * scaleSum);
        const int4 ghostWeight = mm + FusionRdivI4((oo - mm) * convert_int4(vload4(0, u + x0)));
        const int4 s = (convert_int4(vload4(0, b0 + x0)) + convert_int4(vload4(0, b1 + x0)) +
                        convert_int4(vload4(0, b2 + x0))) -
                       (convert_int4(vload4(0, a0 + x0)) + convert_int4(vload4(0, a1 + x0)) +
                        convert_int4(vload4(0, a2 + x0)));
        const int4 sumWeight = FusionRdivI4((FusionClampEitherI4(s, selLo, selHi) - selLo) * scaleSel);
        const int4 ghosted = convert_int4((vload4(0, g0 + x0) | vload4(0, g1 + x0)) != (uchar4)0);
        const int4 w = select(sumWeight, ghostWeight, ghosted);
        vstore4(convert_uchar4(clamp(w, (int4)wMin, (int4)wMax)), 0, out + x0);
        return;
    }
    if (x1 - x0 == 4) {
        // Four 64-bit lanes, the scalar tail's arithmetic.
        const long4 d = convert_long4(vload4(0, d0 + x0)) - convert_long4(vload4(0, d1 + x0));
        const long4 mm = FusionRdiv4((FusionClampEither4(d, dLo, dHi) - dLo) * scaleDiff);
        const long4 oo = FusionRdiv4((sLo + FusionClampEither4(d, -sLo, sHi)) * scaleSum);
        const long4 ghostWeight = mm + FusionRdiv4((oo - mm) * convert_long4(vload4(0, u + x0)));
        const long4 s = (convert_long4(vload4(0, b0 + x0)) + convert_long4(vload4(0, b1 + x0)) +
                         convert_long4(vload4(0, b2 + x0))) -
                        (convert_long4(vload4(0, a0 + x0)) + convert_long4(vload4(0, a1 + x0)) +
                         convert_long4(vload4(0, a2 + x0)));
        const long4 sumWeight = FusionRdiv4((FusionClampEither4(s, selLo, selHi) - selLo) * scaleSel);
        const long4 ghosted = convert_long4((vload4(0, g0 + x0) | vload4(0, g1 + x0)) != (uchar4)0);
        const long4 w = select(sumWeight, ghostWeight, ghosted);
        vstore4(convert_uchar4(clamp(w, (long4)wMin, (long4)wMax)), 0, out + x0);
        return;
    }
    for (int x = x0; x < x1; ++x) {
        long w;
        if ((g0[x] | g1[x]) != 0) {
            const long d = (long)d0[x] - (long)d1[x];
            const long mm = FusionRdiv((FusionClampEither(d, dLo, dHi) - dLo) * scaleDiff);
            const long oo = FusionRdiv((sLo + FusionClampEither(d, -sLo, sHi)) * scaleSum);
            w = mm + FusionRdiv((oo - mm) * (long)u[x]);
        } else {
            const long s = ((long)b0[x] + b1[x] + b2[x]) - ((long)a0[x] + a1[x] + a2[x]);
            w = FusionRdiv((FusionClampEither(s, selLo, selHi) - selLo) * scaleSel);
        }
        out[x] = (uchar)clamp(w, (long)wMin, (long)wMax);
    }
}

inline int16 FusionRdivI16(int16 x)
{
    return select((x + 128) >> 8, -((-x + 128) >> 8), x < 0);
}

inline int16 FusionClampEitherI16(int16 x, int a, int b)
{
    return min(max(x, (int16)min(a, b)), (int16)max(a, b));
}

// Each item takes FUSION_BLOCKS_PER_ITEM of the `groups` four-pixel blocks of a row.
#define FUSION_BLOCKS_PER_ITEM 4

__kernel void clGetEShortDGhostDataFrame2(
    __global const ushort* f0r, __global const ushort* f0g, __global const ushort* f0b, __global const ushort* f1r,
    __global const ushort* f1g, __global const ushort* f1b, __global const uchar* ghost0, __global const uchar* ghost1,
    __global const ushort* blur0, __global const ushort* blur1, __global const uchar* under,
    __global const ushort* weightMask, __global uchar* selected, int o0, int o1, int o2, int o3, int o4, int o5, int o6,
    int o7, int o8, int o9, int o10, int o11, int o12, int width, int height, int stride0, int stride1, int stride,
    int dLo, int dHi, int sLo, int sHi, int scaleDiff, int scaleSum, int selLo, int selHi, int wMin, int wMax,
    int scaleSel, int shift, int groups, int rows)
{
    const int gx = get_global_id(0);
    const int y = get_global_id(1);
    if (gx * FUSION_BLOCKS_PER_ITEM >= groups || y >= rows || y >= height) {
        return;
    }
    // The weight mask (argument 11) takes no part: the CPU reference fixes the arithmetic.
    (void)weightMask;
    (void)o11;
    (void)shift;
    __global const ushort* a0 = SHIFTED(const ushort, f0r, o0) + y * stride0;
    __global const ushort* a1 = SHIFTED(const ushort, f0g, o1) + y * stride0;
    __global const ushort* a2 = SHIFTED(const ushort, f0b, o2) + y * stride0;
    __global const ushort* b0 = SHIFTED(const ushort, f1r, o3) + y * stride1;
    __global const ushort* b1 = SHIFTED(const ushort, f1g, o4) + y * stride1;
    __global const ushort* b2 = SHIFTED(const ushort, f1b, o5) + y * stride1;
    const int m = y * stride;
    __global const uchar* g0 = SHIFTED(const uchar, ghost0, o6) + m;
    __global const uchar* g1 = SHIFTED(const uchar, ghost1, o7) + m;
    __global const ushort* d0 = SHIFTED(const ushort, blur0, o8) + m;
    __global const ushort* d1 = SHIFTED(const ushort, blur1, o9) + m;
    __global const uchar* u = SHIFTED(const uchar, under, o10) + m;
    __global uchar* out = SHIFTED(uchar, selected, o12) + m;
    const int x0 = gx * 4 * FUSION_BLOCKS_PER_ITEM;
    const int x1 = min(min(x0 + 4 * FUSION_BLOCKS_PER_ITEM, 4 * groups), width);
    const bool narrow = FusionNarrowSpans(dLo, dHi, sLo, sHi, selLo, selHi, scaleDiff, scaleSum, scaleSel);
    if (x1 - x0 == 16 && narrow) {
        // A whole item on sixteen 32-bit lanes, the four-lane arithmetic.
        const int16 d = convert_int16(FusionLoadU16x16(d0 + x0)) - convert_int16(FusionLoadU16x16(d1 + x0));
        const int16 mm = FusionRdivI16((FusionClampEitherI16(d, dLo, dHi) - dLo) * scaleDiff);
        const int16 oo = FusionRdivI16((sLo + FusionClampEitherI16(d, -sLo, sHi)) * scaleSum);
        const int16 ghostWeight = mm + FusionRdivI16((oo - mm) * convert_int16(FusionLoadU8x16(u + x0)));
        const int16 s = (convert_int16(FusionLoadU16x16(b0 + x0)) + convert_int16(FusionLoadU16x16(b1 + x0)) +
                         convert_int16(FusionLoadU16x16(b2 + x0))) -
                        (convert_int16(FusionLoadU16x16(a0 + x0)) + convert_int16(FusionLoadU16x16(a1 + x0)) +
                         convert_int16(FusionLoadU16x16(a2 + x0)));
        const int16 sumWeight = FusionRdivI16((FusionClampEitherI16(s, selLo, selHi) - selLo) * scaleSel);
        const int16 ghosted = convert_int16((FusionLoadU8x16(g0 + x0) | FusionLoadU8x16(g1 + x0)) != (uchar16)0);
        const int16 w = select(sumWeight, ghostWeight, ghosted);
        FusionStoreU8x16(convert_uchar16(clamp(w, (int16)wMin, (int16)wMax)), out + x0);
        return;
    }
    for (int xb = x0; xb < x1; xb += 4) {
        EShortSelectBlock(a0, a1, a2, b0, b1, b2, g0, g1, d0, d1, u, out, xb, min(xb + 4, x1), narrow, dLo, dHi, sLo,
                          sHi, scaleDiff, scaleSum, selLo, selHi, wMin, wMax, scaleSel);
    }
}

// x / 255 for 0 <= x < 2^31.
inline int4 Div255(int4 x)
{
    return as_int4(as_uint4(x) / (uint4)255);
}

inline int16 Div255x16(int16 x)
{
    return as_int16(as_uint16(x) / (uint16)255);
}

// One channel of the mix: each frame falls back to the reference by its ghost value, then the
// two cleaned frames are weighed by the selected weight a.
inline int4 DGhostMix4(int4 f0, int4 f1, int4 r, int4 w0, int4 w1, int4 a)
{
    const int4 e0 = Div255(255 * f0 + w0 * (r - f0) + 128);
    const int4 e1 = Div255(255 * f1 + w1 * (r - f1) + 128);
    return Div255(255 * e0 + a * (e1 - e0));
}

inline int16 DGhostMix16(int16 f0, int16 f1, int16 r, int16 w0, int16 w1, int16 a)
{
    const int16 e0 = Div255x16(255 * f0 + w0 * (r - f0) + 128);
    const int16 e1 = Div255x16(255 * f1 + w1 * (r - f1) + 128);
    return Div255x16(255 * e0 + a * (e1 - e0));
}

// The mix of the pixels x0 .. x1 - 1 of one row (at most four).
inline void DGhostMixBlock(__global const ushort* const* f0, __global const ushort* const* f1, __global ushort** ref,
                           __global const uchar* g0, __global const uchar* g1, __global const ushort* d0,
                           __global const ushort* d1, __global uchar* sharp, __global const uchar* soft, int x0,
                           int x1, int mixLo, int mixHi, int scaleMix)
{
    if (x1 - x0 == 4) {
        // Four lanes; the same arithmetic as the scalar tail below (a product with a positive
        // span stays below 2^17: span <= range, scale ~ 65280 / range). Each blend
        // (255 - w) p + w q is written 255 p + w (q - p): the same integer, one product.
        const int4 d = convert_int4(abs(convert_int4(vload4(0, d0 + x0)) - convert_int4(vload4(0, d1 + x0))));
        int4 span;
        if (mixLo < mixHi) {
            span = select(min(d, mixHi) - mixLo, (int4)0, d < mixLo);
        } else {
            span = max(min(d, mixLo), mixHi) - mixLo;
        }
        const int4 h = min((max(span, 0) * scaleMix + 128) >> 8, 255);
        const int4 soft4 = convert_int4(vload4(0, soft + x0));
        const int4 a = Div255(255 * soft4 + h * (convert_int4(vload4(0, sharp + x0)) - soft4) + 128);
        vstore4(convert_uchar4(a), 0, sharp + x0);
        const int4 w0 = convert_int4(vload4(0, g0 + x0));
        const int4 w1 = convert_int4(vload4(0, g1 + x0));
        for (int k = 0; k < 3; ++k) {
            const int4 r = convert_int4(vload4(0, ref[k] + x0));
            const int4 p = convert_int4(vload4(0, f0[k] + x0));
            const int4 q = convert_int4(vload4(0, f1[k] + x0));
            vstore4(convert_ushort4(DGhostMix4(p, q, r, w0, w1, a)), 0, ref[k] + x0);
        }
        return;
    }
    for (int x = x0; x < x1; ++x) {
        const int d = abs((int)d0[x] - (int)d1[x]);
        long span;
        if (mixLo < mixHi) {
            span = d < mixLo ? 0 : min(d, mixHi) - mixLo;
        } else {
            span = max(min(d, mixLo), mixHi) - mixLo;
        }
        const int h = (int)clamp(FusionRdiv(span * scaleMix), 0L, 255L);
        const int a = ((255 - h) * soft[x] + h * sharp[x] + 128) / 255;
        sharp[x] = (uchar)a;
        const int w0 = g0[x];
        const int w1 = g1[x];
        for (int k = 0; k < 3; ++k) {
            const int r = ref[k][x];
            const int e0 = ((255 - w0) * f0[k][x] + w0 * r + 128) / 255;
            const int e1 = ((255 - w1) * f1[k][x] + w1 * r + 128) / 255;
            ref[k][x] = (ushort)(((255 - a) * e0 + a * e1) / 255);
        }
    }
}

__kernel void clRunDGhostFrame2(__global const ushort* f0r, __global const ushort* f0g, __global const ushort* f0b,
                                __global const ushort* f1r, __global const ushort* f1g, __global const ushort* f1b,
                                __global ushort* refR, __global ushort* refG, __global ushort* refB,
                                __global const uchar* ghost0, __global const uchar* ghost1,
                                __global const ushort* blur0, __global const ushort* blur1, __global uchar* selected,
                                __global const uchar* blurred, int o0, int o1, int o2, int o3, int o4, int o5, int o6,
                                int o7, int o8, int o9, int o10, int o11, int o12, int o13, int o14, int width,
                                int height, int stride0, int stride1, int stride, int mixLo, int mixHi, int scaleMix,
                                int shift, int groups, int rows)
{
    const int gx = get_global_id(0);
    const int y = get_global_id(1);
    if (gx * FUSION_BLOCKS_PER_ITEM >= groups || y >= rows || y >= height) {
        return;
    }
    (void)shift;
    __global const ushort* f0[3] = {SHIFTED(const ushort, f0r, o0) + y * stride0,
                                    SHIFTED(const ushort, f0g, o1) + y * stride0,
                                    SHIFTED(const ushort, f0b, o2) + y * stride0};
    __global const ushort* f1[3] = {SHIFTED(const ushort, f1r, o3) + y * stride1,
                                    SHIFTED(const ushort, f1g, o4) + y * stride1,
                                    SHIFTED(const ushort, f1b, o5) + y * stride1};
    const int m = y * stride;
    __global ushort* ref[3] = {SHIFTED(ushort, refR, o6) + m, SHIFTED(ushort, refG, o7) + m,
                               SHIFTED(ushort, refB, o8) + m};
    __global const uchar* g0 = SHIFTED(const uchar, ghost0, o9) + m;
    __global const uchar* g1 = SHIFTED(const uchar, ghost1, o10) + m;
    __global const ushort* d0 = SHIFTED(const ushort, blur0, o11) + m;
    __global const ushort* d1 = SHIFTED(const ushort, blur1, o12) + m;
    __global uchar* sharp = SHIFTED(uchar, selected, o13) + m;
    __global const uchar* soft = SHIFTED(const uchar, blurred, o14) + m;
    const int x0 = gx * 4 * FUSION_BLOCKS_PER_ITEM;
    const int x1 = min(min(x0 + 4 * FUSION_BLOCKS_PER_ITEM, 4 * groups), width);
    if (x1 - x0 == 16) {
        // A whole item on sixteen lanes, the four-lane arithmetic.
        const int16 d =
            convert_int16(abs(convert_int16(FusionLoadU16x16(d0 + x0)) - convert_int16(FusionLoadU16x16(d1 + x0))));
        int16 span;
        if (mixLo < mixHi) {
            span = select(min(d, mixHi) - mixLo, (int16)0, d < mixLo);
        } else {
            span = max(min(d, mixLo), mixHi) - mixLo;
        }
        const int16 h = min((max(span, 0) * scaleMix + 128) >> 8, 255);
        const int16 soft16 = convert_int16(FusionLoadU8x16(soft + x0));
        const int16 a = Div255x16(255 * soft16 + h * (convert_int16(FusionLoadU8x16(sharp + x0)) - soft16) + 128);
        FusionStoreU8x16(convert_uchar16(a), sharp + x0);
        const int16 w0 = convert_int16(FusionLoadU8x16(g0 + x0));
        const int16 w1 = convert_int16(FusionLoadU8x16(g1 + x0));
        for (int k = 0; k < 3; ++k) {
            const int16 r = convert_int16(FusionLoadU16x16(ref[k] + x0));
            const int16 p = convert_int16(FusionLoadU16x16(f0[k] + x0));
            const int16 q = convert_int16(FusionLoadU16x16(f1[k] + x0));
            FusionStoreU16x16(convert_ushort16(DGhostMix16(p, q, r, w0, w1, a)), ref[k] + x0);
        }
        return;
    }
    for (int xb = x0; xb < x1; xb += 4) {
        DGhostMixBlock(f0, f1, ref, g0, g1, d0, d1, sharp, soft, xb, min(xb + 4, x1), mixLo, mixHi, scaleMix);
    }
}

// ---- hole filling ----

inline void HoleMeanDiv8(__global const uchar* src, __global uchar* dst, int srcShift, int dstShift, int srcStride,
                         int oW, int oH, int oS, int groups, int rows, int wide)
{
    const int gx = get_global_id(0);
    const int y = get_global_id(1);
    if (gx >= groups || y >= rows || y >= oH) {
        return;
    }
    const int size = wide ? 2 : 1;
    if (2 * gx + 2 <= oW) {
        // Both blocks at once: sixteen columns of the eight rows, then each half's sum.
        uint16 acc = (uint16)0;
        for (int j = 0; j < 8; ++j) {
            __global const uchar* row = src + srcShift + (size_t)(8 * y + j) * srcStride * size;
            acc += wide ? convert_uint16(FusionLoadU16x16((__global const ushort*)row + 16 * gx))
                        : convert_uint16(FusionLoadU8x16(row + 16 * gx));
        }
        const uint8 pairs = (uint8)(acc.s0246, acc.s8ace) + (uint8)(acc.s1357, acc.s9bdf);
        const uint4 quads = pairs.s0246 + pairs.s1357;
        const uint2 v = ((uint2)(quads.s0, quads.s2) + (uint2)(quads.s1, quads.s3) + 32) / 64;
        __global uchar* out = dst + dstShift + (size_t)y * oS * size;
        if (wide) {
            ((__global ushort*)out)[2 * gx] = (ushort)v.x;
            ((__global ushort*)out)[2 * gx + 1] = (ushort)v.y;
        } else {
            out[2 * gx] = (uchar)v.x;
            out[2 * gx + 1] = (uchar)v.y;
        }
        return;
    }
    for (int x = 2 * gx; x < min(2 * gx + 2, oW); ++x) {
        uint sum = 0;
        for (int j = 0; j < 8; ++j) {
            __global const uchar* row = src + srcShift + (size_t)(8 * y + j) * srcStride * size;
            for (int i = 0; i < 8; ++i) {
                sum += wide ? ((__global const ushort*)row)[8 * x + i] : row[8 * x + i];
            }
        }
        const uint v = (sum + 32) / 64;
        __global uchar* out = dst + dstShift + (size_t)y * oS * size;
        if (wide) {
            ((__global ushort*)out)[x] = (ushort)v;
        } else {
            out[x] = (uchar)v;
        }
    }
}

__kernel void clMeanDownSampleU8Div8(__global const uchar* src, __global uchar* dst, int srcShift, int dstShift,
                                     int width, int height, int srcStride, int oW, int oH, int oS, int groups,
                                     int rows)
{
    (void)width;
    (void)height;
    HoleMeanDiv8(src, dst, srcShift, dstShift, srcStride, oW, oH, oS, groups, rows, 0);
}

__kernel void clMeanDownSampleU16Div8(__global const uchar* src, __global uchar* dst, int srcShift, int dstShift,
                                      int width, int height, int srcStride, int oW, int oH, int oS, int groups,
                                      int rows)
{
    (void)width;
    (void)height;
    HoleMeanDiv8(src, dst, srcShift, dstShift, srcStride, oW, oH, oS, groups, rows, 1);
}

// Non-zero samples among the 2r + 1 columns around each of 16 pixels of a row.
inline uchar16 HoleRowCount(__global const uchar* row, int r)
{
    uchar16 count = (uchar16)0;
    for (int k = -r; k <= r; ++k) {
        count += min(FusionLoadU8x16(row + k), (uchar16)1);
    }
    return count;
}

inline uchar16 HoleReached(ushort16 count, int need)
{
    return select((uchar16)0, (uchar16)255, convert_char16(count >= (ushort16)need));
}

// Two-row groups per work item in the erosion and the box mean: a run of rows shares its
// sums.
#define HOLE_ROW_GROUPS 4

// 255 where at least `need` samples of the (2r + 1)^2 window are non-zero; samples outside the
// image count as zero. p pixels of HOLE_ROW_GROUPS two-row groups per work item.
inline void HoleErosionDilation(__global const uchar* src, __global uchar* dst, int srcShift, int dstShift,
                                int width, int height, int stride, int r, int need, int p, int groupsX, int groupsY)
{
    const int gx = get_global_id(0);
    const int gy = get_global_id(1);
    if (gx >= groupsX || HOLE_ROW_GROUPS * gy >= groupsY) {
        return;
    }
    __global const uchar* in = src + srcShift;
    __global uchar* out = dst + dstShift;
    const int x0 = gx * p;
    const int y0 = 2 * HOLE_ROW_GROUPS * gy;
    const int y1 = min(min(y0 + 2 * HOLE_ROW_GROUPS, 2 * groupsY), height);
    if (p == 16 && r <= 8 && x0 >= r && x0 + 16 + r <= width) {
        // Inside the columns: counts per row over the window's columns, each next row's from
        // the last by one row out and one in.
        ushort16 count = (ushort16)0;
        for (int j = max(y0 - r, 0); j <= min(y0 + r, height - 1); ++j) {
            count += convert_ushort16(HoleRowCount(in + (size_t)j * stride + x0, r));
        }
        FusionStoreU8x16(HoleReached(count, need), out + (size_t)y0 * stride + x0);
        for (int y = y0 + 1; y < y1; ++y) {
            if (y - 1 - r >= 0) {
                count -= convert_ushort16(HoleRowCount(in + (size_t)(y - 1 - r) * stride + x0, r));
            }
            if (y + r < height) {
                count += convert_ushort16(HoleRowCount(in + (size_t)(y + r) * stride + x0, r));
            }
            FusionStoreU8x16(HoleReached(count, need), out + (size_t)y * stride + x0);
        }
        return;
    }
    for (int y = y0; y < y1; ++y) {
        for (int x = gx * p; x < min(gx * p + p, width); ++x) {
            int count = 0;
            for (int j = max(y - r, 0); j <= min(y + r, height - 1); ++j) {
                __global const uchar* row = in + (size_t)j * stride;
                for (int i = max(x - r, 0); i <= min(x + r, width - 1); ++i) {
                    count += row[i] != 0;
                }
            }
            out[(size_t)y * stride + x] = count >= need ? 255 : 0;
        }
    }
}

#define HOLE_EROSION_DILATION(R)                                                                                    \
    __kernel void clErosionDilationU8R##R(__global const uchar* src, __global uchar* dst, int srcShift,              \
                                          int dstShift, int width, int height, int stride, int r, int area,         \
                                          int need, int p, int mode, int groupsX, int groupsY)                      \
    {                                                                                                               \
        (void)area;                                                                                                 \
        (void)mode;                                                                                                 \
        HoleErosionDilation(src, dst, srcShift, dstShift, width, height, stride, R, need, p, groupsX, groupsY);    \
    }
HOLE_EROSION_DILATION(1)
HOLE_EROSION_DILATION(2)
HOLE_EROSION_DILATION(3)
HOLE_EROSION_DILATION(4)
HOLE_EROSION_DILATION(5)
HOLE_EROSION_DILATION(8)

// Nearest up-sampling by f: 16 output columns of one source row per work item.
inline void HoleUpSample(__global const uchar* src, __global uchar* dst, int srcShift, int dstShift, int height,
                         int srcStride, int oW, int oH, int dstStride, int groups, int rows, int f, int wide)
{
    const int gx = get_global_id(0);
    const int y = get_global_id(1);
    if (gx >= groups || y >= rows || y >= height) {
        return;
    }
    const int size = wide ? 2 : 1;
    __global const uchar* in = src + srcShift + (size_t)y * srcStride * size;
    const int x0 = 16 * gx;
    if (x0 + 16 <= oW && ((wide && f == 2) || (!wide && f == 8))) {
        // Sixteen columns: eight samples doubled, or two samples eight times each.
        for (int j = 0; j < f && f * y + j < oH; ++j) {
            __global uchar* out = dst + dstShift + (size_t)(f * y + j) * dstStride * size;
            if (wide) {
                const ushort8 v = FusionLoadU16x8((__global const ushort*)in + x0 / 2);
                FusionStoreU16x16((ushort16)(v.s00112233, v.s44556677), (__global ushort*)out + x0);
            } else {
                FusionStoreU8x16((uchar16)((uchar8)in[x0 / 8], (uchar8)in[x0 / 8 + 1]), out + x0);
            }
        }
        return;
    }
    for (int j = 0; j < f && f * y + j < oH; ++j) {
        __global uchar* out = dst + dstShift + (size_t)(f * y + j) * dstStride * size;
        for (int x = 16 * gx; x < min(16 * gx + 16, oW); ++x) {
            if (wide) {
                ((__global ushort*)out)[x] = ((__global const ushort*)in)[x / f];
            } else {
                out[x] = in[x / f];
            }
        }
    }
}

__kernel void clUpSampleU8X8(__global const uchar* src, __global uchar* dst, int srcShift, int dstShift, int width,
                             int height, int srcStride, int oW, int oH, int dstStride, int groups, int rows)
{
    (void)width;
    HoleUpSample(src, dst, srcShift, dstShift, height, srcStride, oW, oH, dstStride, groups, rows, 8, 0);
}

__kernel void clUpSampleU16X2(__global const uchar* src, __global uchar* dst, int srcShift, int dstShift, int width,
                              int height, int srcStride, int oW, int oH, int dstStride, int groups, int rows)
{
    (void)width;
    HoleUpSample(src, dst, srcShift, dstShift, height, srcStride, oW, oH, dstStride, groups, rows, 2, 1);
}

// Sums of three neighbouring samples for 16 pixels of a row.
inline uint16 HoleRowSum3(__global const ushort* row)
{
    return convert_uint16(FusionLoadU16x16(row - 1)) + convert_uint16(FusionLoadU16x16(row)) +
           convert_uint16(FusionLoadU16x16(row + 1));
}

// 3 x 3 box mean with replicated borders, (sum + 4) / 9; p pixels of HOLE_ROW_GROUPS two-row
// groups per work item.
__kernel void clBoxfilterU16R1(__global const ushort* src, __global ushort* dst, int srcShift, int dstShift,
                               int width, int height, int stride, int r, int p, int groupsX, int groupsY)
{
    const int gx = get_global_id(0);
    const int gy = get_global_id(1);
    if (gx >= groupsX || HOLE_ROW_GROUPS * gy >= groupsY) {
        return;
    }
    (void)r;
    __global const ushort* in = SHIFTED(const ushort, src, srcShift);
    __global ushort* out = SHIFTED(ushort, dst, dstShift);
    const int x0 = gx * p;
    const int y0 = 2 * HOLE_ROW_GROUPS * gy;
    const int y1 = min(min(y0 + 2 * HOLE_ROW_GROUPS, 2 * groupsY), height);
    if (p == 16 && x0 >= 1 && x0 + 17 <= width) {
        // Inside the columns: row sums of three, then three of them down the rows.
        uint16 above = HoleRowSum3(in + (size_t)max(y0 - 1, 0) * stride + x0);
        uint16 here = HoleRowSum3(in + (size_t)y0 * stride + x0);
        for (int y = y0; y < y1; ++y) {
            const uint16 below = HoleRowSum3(in + (size_t)min(y + 1, height - 1) * stride + x0);
            FusionStoreU16x16(convert_ushort16((above + here + below + 4) / 9), out + (size_t)y * stride + x0);
            above = here;
            here = below;
        }
        return;
    }
    for (int y = y0; y < y1; ++y) {
        for (int x = gx * p; x < min(gx * p + p, width); ++x) {
            uint sum = 0;
            for (int j = -1; j <= 1; ++j) {
                __global const ushort* row = in + (size_t)clamp(y + j, 0, height - 1) * stride;
                for (int i = -1; i <= 1; ++i) {
                    sum += row[clamp(x + i, 0, width - 1)];
                }
            }
            out[(size_t)y * stride + x] = (ushort)((sum + 4) / 9);
        }
    }
}

__kernel void clHoleCreateMask(__global const uchar* maskHole, __global const uchar* maskOver,
                               __global uchar* maskDilation, __global uchar* maskRefine,
                               __global const ushort* weightMask, int holeShift, int overShift, int dilShift,
                               int refineShift, int weightShift, int width, int height, int stride, int groups,
                               int rows)
{
    const int gx = get_global_id(0);
    const int y = get_global_id(1);
    if (gx >= groups || y >= rows || y >= height) {
        return;
    }
    const size_t m = (size_t)y * stride;
    __global const uchar* hole = maskHole + holeShift + m;
    __global const uchar* over = maskOver + overShift + m;
    __global uchar* dil = maskDilation + dilShift + m;
    __global uchar* refine = maskRefine + refineShift + m;
    __global const ushort* weight = SHIFTED(const ushort, weightMask, weightShift) + m;
    const int x0 = 16 * gx;
    if (x0 + 16 <= width) {
        const uchar16 h = FusionLoadU8x16(hole + x0);
        FusionStoreU8x16(select(FusionLoadU8x16(over + x0), (uchar16)0, h == (uchar16)255), dil + x0);
        const uint16 v = convert_uint16(FusionLoadU16x16(weight + x0)) * convert_uint16(FusionLoadU8x16(refine + x0));
        FusionStoreU8x16(convert_uchar16(min((v + 512) >> 10, (uint16)255)), refine + x0);
        return;
    }
    for (int x = 16 * gx; x < min(16 * gx + 16, width); ++x) {
        dil[x] = hole[x] == 255 ? 0 : over[x];
        refine[x] = (uchar)min(((uint)weight[x] * refine[x] + 512) >> 10, 255u);
    }
}

__kernel void clFillHoleWindow(__global const ushort* rgbRef, __global const ushort* mean,
                               __global const uchar* maskHole, __global ushort* chData, int refShift, int meanShift,
                               int holeShift, int chShift, int width, int height, int stride, int gx, int gy, int w,
                               int holeValue, int groups, int rows)
{
    // Each item takes eight of the `groups` pixel pairs of a row.
    const int ix = get_global_id(0);
    const int y = get_global_id(1);
    if (8 * ix >= groups || y >= rows || y >= height) {
        return;
    }
    const size_t plane = (size_t)height * stride;
    const size_t m = (size_t)y * stride;
    __global const ushort* ref = SHIFTED(const ushort, rgbRef, refShift) + m;
    __global const ushort* means = SHIFTED(const ushort, mean, meanShift);
    __global const uchar* hole = maskHole + holeShift + m;
    __global ushort* out = SHIFTED(ushort, chData, chShift) + m;
    const int x0 = 16 * ix;
    const int x1 = min(min(x0 + 16, 2 * groups), width);
    if (x1 - x0 == 16 && w >= 16) {
        // Sixteen pixels span at most two windows: the next one from column `next` on.
        const int first = (y / w) * gx + x0 / w;
        const int next = (x0 / w + 1) * w;
        const short16 second =
            convert_short16(x0 + (int16)(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15) >= next);
        const short16 isHole = convert_short16(convert_int16(FusionLoadU8x16(hole + x0)) == holeValue);
        for (int ch = 0; ch < 3; ++ch) {
            __global const ushort* row = means + ch * gy * gx;
            const ushort16 v = select((ushort16)row[first], (ushort16)row[min(first + 1, (y / w + 1) * gx - 1)], second);
            const ushort16 r = FusionLoadU16x16(ref + ch * plane + x0);
            FusionStoreU16x16(select(r, v, isHole & (v != (ushort16)0)), out + ch * plane + x0);
        }
        return;
    }
    for (int x = x0; x < x1; ++x) {
        const int window = (y / w) * gx + x / w;
        for (int ch = 0; ch < 3; ++ch) {
            const ushort v = means[ch * gy * gx + window];
            out[ch * plane + x] = hole[x] == holeValue && v != 0 ? v : ref[ch * plane + x];
        }
    }
}

// Surface blur: the mean of the window's samples whose guide value lies within thr of the
// centre's; four pixels of two rows per work item.
__kernel void clGuideBlur(__global const ushort* src, __global const ushort* guide, __global ushort* dst,
                          int srcShift, int guideShift, int dstShift, int width, int height, int stride, int radius,
                          int thr, int groupsX, int groupsY)
{
    // Each item takes four of the `groupsX` four-pixel groups of a row.
    const int gx = get_global_id(0);
    const int gy = get_global_id(1);
    if (4 * gx >= groupsX || gy >= groupsY) {
        return;
    }
    __global const ushort* in = SHIFTED(const ushort, src, srcShift);
    __global const ushort* gd = SHIFTED(const ushort, guide, guideShift);
    __global ushort* out = SHIFTED(ushort, dst, dstShift);
    const int x0 = 16 * gx;
    const int x1 = min(min(x0 + 16, 4 * groupsX), width);
    if (radius >= 0 && x1 - x0 == 16 && x0 >= radius && x0 + 16 + radius <= width) {
        // Inside the columns: sixteen pixels on lanes. The guide test is the scalar one, an
        // unsigned distance against thr taken as unsigned.
        for (int y = 2 * gy; y < min(2 * gy + 2, height); ++y) {
            const size_t c = (size_t)y * stride + x0;
            const int16 g0 = convert_int16(FusionLoadU16x16(gd + c));
            uint16 sum = (uint16)0;
            uint16 count = (uint16)0;
            for (int j = -radius; j <= radius; ++j) {
                const size_t row = (size_t)clamp(y + j, 0, height - 1) * stride + x0;
                for (int i = -radius; i <= radius; ++i) {
                    const int16 g = convert_int16(FusionLoadU16x16(gd + row + i));
                    const uint16 take = convert_uint16(abs(g - g0) < (uint16)(uint)thr);
                    sum += convert_uint16(FusionLoadU16x16(in + row + i)) & take;
                    count -= take;
                }
            }
            const ushort16 own = FusionLoadU16x16(in + c);
            const uint16 mean = (sum + count / 2) / max(count, (uint16)1);
            FusionStoreU16x16(select(own, convert_ushort16(mean), convert_short16(count > 0)), out + c);
        }
        return;
    }
    for (int y = 2 * gy; y < min(2 * gy + 2, height); ++y) {
        for (int x = x0; x < x1; ++x) {
            const size_t c = (size_t)y * stride + x;
            if (radius < 0) {
                out[c] = in[c];
                continue;
            }
            const int g0 = gd[c];
            uint sum = 0;
            uint count = 0;
            for (int j = -radius; j <= radius; ++j) {
                const size_t row = (size_t)clamp(y + j, 0, height - 1) * stride;
                for (int i = -radius; i <= radius; ++i) {
                    const size_t k = row + clamp(x + i, 0, width - 1);
                    if (abs(gd[k] - g0) < thr) {
                        sum += in[k];
                        ++count;
                    }
                }
            }
            out[c] = count > 0 ? (ushort)((sum + count / 2) / count) : in[c];
        }
    }
}

__kernel void clAlphaBlending(__global const ushort* data, __global ushort* ref, __global const uchar* weight,
                              int dataShift, int refShift, int weightShift, int width, int height, int stride,
                              int groups, int rows)
{
    // Each item takes two of the `groups` eight-pixel groups of a row.
    const int gx = get_global_id(0);
    const int y = get_global_id(1);
    if (2 * gx >= groups || y >= rows || y >= height) {
        return;
    }
    const size_t plane = (size_t)height * stride;
    const size_t m = (size_t)y * stride;
    __global const ushort* in = SHIFTED(const ushort, data, dataShift) + m;
    __global ushort* out = SHIFTED(ushort, ref, refShift) + m;
    __global const uchar* a = weight + weightShift + m;
    if (16 * gx + 16 <= width) {
        const int x0 = 16 * gx;
        const uint16 w = convert_uint16(FusionLoadU8x16(a + x0));
        for (int k = 0; k < 3; ++k) {
            const uint16 o = convert_uint16(FusionLoadU16x16(out + k * plane + x0));
            const uint16 i = convert_uint16(FusionLoadU16x16(in + k * plane + x0));
            FusionStoreU16x16(convert_ushort16(((256 - w) * o + w * i) >> 8), out + k * plane + x0);
        }
        return;
    }
    for (int x = 16 * gx; x < min(16 * gx + 16, width); ++x) {
        const uint w = a[x];
        for (int k = 0; k < 3; ++k) {
            out[k * plane + x] = (ushort)(((256 - w) * out[k * plane + x] + w * in[k * plane + x]) >> 8);
        }
    }
}

// ---- lens-shading division of a long frame ----
// The interleaved frame (R, G, B per pixel, rows 3 x stride samples) is followed in the same
// buffer by its 16-bit gain image, gainOffset bytes after the frame's data; the gain image has
// width (Bayer) or width / 2 (quad) samples a row. Three planes of height x stride samples out.

inline int2 LscBlueOffset(int patternCode)
{
    const int2 kBayer[4] = {(int2)(0, 1), (int2)(1, 1), (int2)(0, 0), (int2)(1, 0)};
    if (patternCode >= 0 && patternCode <= 3) {
        return kBayer[patternCode];
    }
    if (patternCode >= 5 && patternCode <= 8) {
        return kBayer[patternCode - 5];
    }
    return (int2)(0, 0);
}

inline ushort LscLimit(float v, float maxv)
{
    return v > 0.0f ? (ushort)min(v, maxv) : (ushort)0;
}

inline void DivLscPixel(__global const ushort* frame, __global const ushort* gain, int gainStride,
                        __global ushort* out, int x, int y, int height, int stride, int shift, int2 b, float maxv)
{
    int cy = 2 * (y >> shift);
    int cx = 2 * (x >> shift);
    int gains[3];
    gains[0] = gain[(cy + 1 - b.y) * gainStride + cx + 1 - b.x];
    gains[1] = gain[(cy + 1 - b.y) * gainStride + cx + b.x] + gain[(cy + b.y) * gainStride + cx + 1 - b.x];
    gains[2] = gain[(cy + b.y) * gainStride + cx + b.x];
    const float scale[3] = {1024.0f, 2048.0f, 1024.0f};
    int at = y * stride + x;
    for (int c = 0; c < 3; ++c) {
        ushort v = frame[3 * at + c];
        if (gains[c] > 0) {
            v = LscLimit((float)v * scale[c] / (float)gains[c], maxv);
        }
        out[c * height * stride + at] = v;
    }
}

inline void DivLscBlock(__global const ushort* input, __global ushort* output, int width, int height, int stride,
                        int gainOffset, int patternCode, int maxValue, int inOffset, int outOffset, int shift,
                        int rowsPerItem, int gainStride)
{
    int x0 = get_global_id(0) * 4;
    int y0 = get_global_id(1) * rowsPerItem;
    if (x0 >= width || y0 >= height) {
        return;
    }
    __global const ushort* frame = SHIFTED(const ushort, input, inOffset);
    __global const ushort* gain = SHIFTED(const ushort, input, inOffset + gainOffset);
    __global ushort* out = SHIFTED(ushort, output, outOffset);
    int2 b = LscBlueOffset(patternCode);
    for (int y = y0; y < min(y0 + rowsPerItem, height); ++y) {
        for (int x = x0; x < min(x0 + 4, width); ++x) {
            DivLscPixel(frame, gain, gainStride, out, x, y, height, stride, shift, b, (float)maxValue);
        }
    }
}

// 4 columns x 2 rows per work item.
__kernel void clDivLSCAndDeInterlaceBayerLongFrame(__global const ushort* input, __global ushort* output, int width,
                                                   int height, int stride, int gainOffset, int patternCode,
                                                   int maxValue, int inOffset, int outOffset)
{
    DivLscBlock(input, output, width, height, stride, gainOffset, patternCode, maxValue, inOffset, outOffset, 1, 2,
                width);
}

// 4 columns x 4 rows per work item; the gain image is at half resolution.
__kernel void clDivLSCAndDeInterlaceQuadLongFrame(__global const ushort* input, __global ushort* output, int width,
                                                  int height, int stride, int gainOffset, int patternCode,
                                                  int maxValue, int inOffset, int outOffset)
{
    DivLscBlock(input, output, width, height, stride, gainOffset, patternCode, maxValue, inOffset, outOffset, 2, 4,
                width / 2);
}

// 16 samples of the three planes taken as one packed run of 3 x width x height samples.
__kernel void clClipValue(__global ushort* planes, int offset, int width, int height, int stride, int maxValue)
{
    int k0 = get_global_id(0) * 16;
    int total = 3 * width * height;
    if (k0 >= total) {
        return;
    }
    __global ushort* base = SHIFTED(ushort, planes, offset);
    int area = width * height;
    for (int k = k0; k < min(k0 + 16, total); ++k) {
        int p = k / area;
        int r = k - p * area;
        int y = r / width;
        int at = (p * height + y) * stride + (r - y * width);
        base[at] = (ushort)min((int)base[at], maxValue);
    }
}

// ==== Long-frame ghost detection (twins in src/fusion/ghost_rgb.cpp) ====
// Integer kernels, bit for bit with the CPU chain. Every kernel tests its own bounds: the launch
// layer rounds global sizes up.
//
// The guided filter of radius 2 (GuidedFilterU8 with eps 0.1) in two halves. With the guide I,
// p = mask - 128 and the replicated 5 x 5 window sums N (I), M (p), O (I^2) and L (I p):
//   Part 1: a = 32 (K L - N M) / (K O - N^2 + R), b = (2^S M - N a) / D, both kept as short;
//   Part 2: q = (short)(((255 Sb + I Sa) / K) >> S) clamped to -128..127, result q + 128;
// where the host passes K = 25, the window's area (2r + 1)^2; S = 10: b carries the mean of p
// in Q10 (2^S M) and the output drops the Q10 again (>> S); R = 404300 = K ((K E0 65025) >> 14)
// with E0 = trunc(0.1^2 2^14) = 163, the regularisation eps^2 255^2 K^2 in the guide's squared
// 8-bit units, quantised as GuidedFilterU8 quantises it; D = 6375 = K x 255, so that b is the
// window mean in 1/255 steps that the 255 Sb of the output restores. 32 is the scale
// GuidedFilterU8 gives a at radius 2.

inline uint LongGhostWeight(uint diff, uint sig, uint factor, uint thrB, uint cc)
{
    uint d = diff < 1024u ? diff * 32u : 32760u;
    uint thrA = (sig * factor) >> 13;
    uint thr = max(thrA, thrB);
    ulong u = d > thr ? (ulong)(d - thr) : 0ul;
    ulong p = (ulong)sig * (((ulong)sig * cc) >> 10);
    ulong den = (p > 127ul ? p >> 6 : 1ul) + ((u * u) >> 6);
    ulong w = ((4ul * u * u) / den) & 65535ul;
    return (uint)min(w, 255ul);
}

inline void LongGhostMaskPair(__global const ushort* warp, __global const ushort* ref, __global const ushort* lut,
                              __global uchar* mask, int offW, int offR, int offLut, int offMask, int width,
                              int height, int stride, uint factor, uint thrB, uint cc, int items, int rows,
                              int lutLast, bool keepMax)
{
    int gx = get_global_id(0);
    int y = get_global_id(1);
    if (gx >= items || y >= rows || y >= height) {
        return;
    }
    __global const ushort* w = SHIFTED(const ushort, warp, offW) + y * stride;
    __global const ushort* r = SHIFTED(const ushort, ref, offR) + y * stride;
    __global const ushort* sigma = SHIFTED(const ushort, lut, offLut);
    __global uchar* out = SHIFTED(uchar, mask, offMask) + y * stride;
    for (int x = 2 * gx; x < min(2 * gx + 2, width); ++x) {
        uint a = r[x];
        uint b = w[x];
        uint diff = a > b ? a - b : b - a;
        uint sig = sigma[min((int)min(a, b), lutLast)];
        uint v = LongGhostWeight(diff, sig, factor, thrB, cc);
        out[x] = (uchar)(keepMax ? max(v, (uint)out[x]) : v);
    }
}

__kernel void clGhostmaskCreateLong(__global const ushort* warp, __global const ushort* ref,
                                    __global const ushort* lut, __global uchar* mask, int offW, int offR, int offLut,
                                    int offMask, int width, int height, int stride, ushort factor, ushort thrB,
                                    ushort cc, int items, int rows, int lutLast)
{
    LongGhostMaskPair(warp, ref, lut, mask, offW, offR, offLut, offMask, width, height, stride, factor, thrB, cc,
                      items, rows, lutLast, false);
}

__kernel void clGhostmaskCreateLongMax(__global const ushort* warp, __global const ushort* ref,
                                       __global const ushort* lut, __global uchar* mask, int offW, int offR,
                                       int offLut, int offMask, int width, int height, int stride, ushort factor,
                                       ushort thrB, ushort cc, int items, int rows, int lutLast)
{
    LongGhostMaskPair(warp, ref, lut, mask, offW, offR, offLut, offMask, width, height, stride, factor, thrB, cc,
                      items, rows, lutLast, true);
}

// Two quarter-size guide samples per work item: the 4 x 4 mean of max(R, G, B) - black (not below
// 0), (S + 8) >> 4, through the tone table.
__kernel void clMaxChanel3MeanDownSample(__global const ushort* r, __global const ushort* g,
                                         __global const ushort* b, __global const uchar* lut, __global uchar* dst,
                                         int offR, int offG, int offB, int offLut, int offDst, int width, int height,
                                         int stride, int w4, int h4, int qStride, int blackLevel, int items, int rows)
{
    int gx = get_global_id(0);
    int y = get_global_id(1);
    if (gx >= items || y >= rows || y >= h4 || width < 4 || height < 4) {
        return;
    }
    __global const ushort* pr = SHIFTED(const ushort, r, offR);
    __global const ushort* pg = SHIFTED(const ushort, g, offG);
    __global const ushort* pb = SHIFTED(const ushort, b, offB);
    __global const uchar* tone = SHIFTED(const uchar, lut, offLut);
    __global uchar* out = SHIFTED(uchar, dst, offDst) + y * qStride;
    for (int x = 2 * gx; x < min(2 * gx + 2, w4); ++x) {
        uint sum = 8;
        for (int j = 0; j < 4; ++j) {
            int row = (4 * y + j) * stride + 4 * x;
            for (int i = 0; i < 4; ++i) {
                int m = max(max((int)pr[row + i], (int)pg[row + i]), (int)pb[row + i]);
                sum += (uint)max(m - blackLevel, 0);
            }
        }
        out[x] = tone[sum >> 4];
    }
}

inline int LongGhostClamp(int v, int n)
{
    return clamp(v, 0, n - 1);
}

__kernel void clGuidedFilterPart1(__global const uchar* guide, __global const uchar* maskDn, __global short* meanA,
                                  __global short* meanB, int offG, int offM, int offA, int offB, int w4, int h4,
                                  int qStride, int area, uint shift, int reg, int divisor, int items, int rows)
{
    int gx = get_global_id(0);
    int y = get_global_id(1);
    if (gx >= items || y >= rows || y >= h4) {
        return;
    }
    __global const uchar* gi = SHIFTED(const uchar, guide, offG);
    __global const uchar* mp = SHIFTED(const uchar, maskDn, offM);
    __global short* pa = SHIFTED(short, meanA, offA) + y * qStride;
    __global short* pb = SHIFTED(short, meanB, offB) + y * qStride;
    for (int x = 4 * gx; x < min(4 * gx + 4, w4); ++x) {
        long n = 0, m = 0, o = 0, l = 0;
        for (int dy = -2; dy <= 2; ++dy) {
            int row = LongGhostClamp(y + dy, h4) * qStride;
            for (int dx = -2; dx <= 2; ++dx) {
                int at = row + LongGhostClamp(x + dx, w4);
                long i = gi[at];
                long p = (long)mp[at] - 128;
                n += i;
                m += p;
                o += i * i;
                l += i * p;
            }
        }
        long cross = (long)area * l - n * m;
        long spread = (long)area * o - n * n + reg;
        short a = (short)(spread == 0 ? 0 : (cross * 32) / spread);
        pa[x] = a;
        pb[x] = (short)((m * (1l << shift) - n * (long)a) / divisor);
    }
}

__kernel void clGuidedFilterPart2(__global const uchar* guide, __global const short* meanA,
                                  __global const short* meanB, __global uchar* result, int offG, int offA, int offB,
                                  int offR, int w4, int h4, int qStride, uint shift, int area, int items, int rows)
{
    int gx = get_global_id(0);
    int y = get_global_id(1);
    if (gx >= items || y >= rows || y >= h4) {
        return;
    }
    __global const uchar* gi = SHIFTED(const uchar, guide, offG);
    __global const short* pa = SHIFTED(const short, meanA, offA);
    __global const short* pb = SHIFTED(const short, meanB, offB);
    __global uchar* out = SHIFTED(uchar, result, offR) + y * qStride;
    for (int x = 4 * gx; x < min(4 * gx + 4, w4); ++x) {
        long sa = 0, sb = 0;
        for (int dy = -2; dy <= 2; ++dy) {
            int row = LongGhostClamp(y + dy, h4) * qStride;
            for (int dx = -2; dx <= 2; ++dx) {
                int at = row + LongGhostClamp(x + dx, w4);
                sa += pa[at];
                sb += pb[at];
            }
        }
        long i = gi[y * qStride + x];
        short q = (short)(((255 * sb + i * sa) / area) >> shift);
        out[x] = (uchar)(clamp((int)q, -128, 127) + 128);
    }
}

// Nearest up-sampling by 4 of one or two quarter-size planes, kept by maximum in the full-size
// mask: 4 quarter samples (16 x 4 pixels) per work item.
inline void LongGhostUpMax(__global const uchar* a, __global const uchar* b, __global uchar* mask, int offA, int offB,
                           int offM, int width, int height, int stride, int w4, int h4, int qStride, int items,
                           int rows)
{
    int gx = get_global_id(0);
    int y = get_global_id(1);
    if (gx >= items || y >= rows || y >= h4) {
        return;
    }
    __global const uchar* sa = SHIFTED(const uchar, a, offA) + y * qStride;
    __global const uchar* sb = b != 0 ? SHIFTED(const uchar, b, offB) + y * qStride : 0;
    __global uchar* out = SHIFTED(uchar, mask, offM);
    for (int x = 4 * gx; x < min(4 * gx + 4, w4); ++x) {
        uchar v = sb != 0 ? max(sa[x], sb[x]) : sa[x];
        for (int j = 0; j < 4; ++j) {
            __global uchar* row = out + (4 * y + j) * stride + 4 * x;
            for (int i = 0; i < 4; ++i) {
                row[i] = max(row[i], v);
            }
        }
    }
}

__kernel void clUpSampleMaxChannel(__global const uchar* gf, __global const uchar* gfRef, __global uchar* mask,
                                   int offA, int offB, int offM, int width, int height, int stride, int w4, int h4,
                                   int qStride, int items, int rows)
{
    LongGhostUpMax(gf, gfRef, mask, offA, offB, offM, width, height, stride, w4, h4, qStride, items, rows);
}

__kernel void clUpSampleMax(__global const uchar* src, __global uchar* mask, int offS, int offM, int width,
                            int height, int stride, int w4, int h4, int qStride, int items, int rows)
{
    LongGhostUpMax(src, 0, mask, offS, 0, offM, width, height, stride, w4, h4, qStride, items, rows);
}

inline uchar LongGhostMedian3(uchar a, uchar b, uchar c)
{
    return max(min(a, b), min(max(a, b), c));
}

inline uchar LongGhostRowMedian(__global const uchar* src, int y, int x, int w4, int qStride)
{
    __global const uchar* r = src + y * qStride;
    if (x == 0 || x == w4 - 1) {
        return r[x];
    }
    return LongGhostMedian3(r[x - 1], r[x], r[x + 1]);
}

// The median of three row medians (MedianFilter3x3): 16 samples of a row per work item, the
// border rows and columns copied.
__kernel void clMedianFilter3x3v2(__global uchar* dst, __global const uchar* src, int w4, int h4, int qStride,
                                  int offDst, int offSrc)
{
    int gx = get_global_id(0);
    int y = get_global_id(1);
    if (gx >= (w4 + 15) / 16 || y >= h4) {
        return;
    }
    __global const uchar* in = SHIFTED(const uchar, src, offSrc);
    __global uchar* out = SHIFTED(uchar, dst, offDst) + y * qStride;
    for (int x = 16 * gx; x < min(16 * gx + 16, w4); ++x) {
        if (y == 0 || y == h4 - 1 || x == 0 || x == w4 - 1) {
            out[x] = in[y * qStride + x];
        } else {
            out[x] = LongGhostMedian3(LongGhostRowMedian(in, y - 1, x, w4, qStride),
                                      LongGhostRowMedian(in, y, x, w4, qStride),
                                      LongGhostRowMedian(in, y + 1, x, w4, qStride));
        }
    }
}

// The grey maximum over a (2r + 1)^2 square with coordinates clamped into the plane (DilMax); a
// negative radius copies. blockW samples of blockH rows per work item.
inline void LongGhostDilMax(__global const uchar* src, __global uchar* dst, int offS, int offD, int width, int height,
                            int stride, int radius, int blockW, int blockH)
{
    int gx = get_global_id(0);
    int gy = get_global_id(1);
    __global const uchar* in = SHIFTED(const uchar, src, offS);
    __global uchar* out = SHIFTED(uchar, dst, offD);
    int r = max(radius, 0);
    for (int y = gy * blockH; y < min(gy * blockH + blockH, height); ++y) {
        for (int x = gx * blockW; x < min(gx * blockW + blockW, width); ++x) {
            uchar m = 0;
            for (int dy = -r; dy <= r; ++dy) {
                __global const uchar* row = in + LongGhostClamp(y + dy, height) * stride;
                for (int dx = -r; dx <= r; ++dx) {
                    m = max(m, row[LongGhostClamp(x + dx, width)]);
                }
            }
            out[y * stride + x] = m;
        }
    }
}

__kernel void clDilMax_3x3(__global const uchar* src, __global uchar* dst, int offS, int offD, int width, int height,
                           int stride, int w, int h, int radius)
{
    LongGhostDilMax(src, dst, offS, offD, min(width, w), min(height, h), stride, radius, 10, 2);
}

__kernel void clDilMax_2x2(__global const uchar* src, __global uchar* dst, int offS, int offD, int width, int height,
                           int stride, int w, int h, int radius)
{
    LongGhostDilMax(src, dst, offS, offD, min(width, w), min(height, h), stride, radius, 12, 2);
}

__kernel void clDilMax(__global const uchar* src, __global uchar* dst, int offS, int offD, int width, int height,
                       int stride, int w, int h, int radius)
{
    LongGhostDilMax(src, dst, offS, offD, min(width, w), min(height, h), stride, radius, 1, 1);
}

// Replicated (2r + 1)^2 box mean, (sum + n / 2) / n: 16 - 2r samples of 2 rows per work item.
inline void LongGhostBox(__global const uchar* src, __global uchar* dst, int offS, int offD, int w4, int h4,
                         int qStride, int r, int span, int items, int rows)
{
    int gx = get_global_id(0);
    int gy = get_global_id(1);
    if (gx >= items || gy >= rows || span < 1) {
        return;
    }
    __global const uchar* in = SHIFTED(const uchar, src, offS);
    __global uchar* out = SHIFTED(uchar, dst, offD);
    uint n = (uint)(2 * r + 1) * (uint)(2 * r + 1);
    for (int y = 2 * gy; y < min(2 * gy + 2, h4); ++y) {
        for (int x = gx * span; x < min(gx * span + span, w4); ++x) {
            uint s = 0;
            for (int dy = -r; dy <= r; ++dy) {
                __global const uchar* row = in + LongGhostClamp(y + dy, h4) * qStride;
                for (int dx = -r; dx <= r; ++dx) {
                    s += row[LongGhostClamp(x + dx, w4)];
                }
            }
            out[y * qStride + x] = (uchar)((s + n / 2) / n);
        }
    }
}

#define LONG_GHOST_BOX(R)                                                                                          \
    __kernel void clBoxfilterU8R##R(__global const uchar* src, __global uchar* dst, int offS, int offD, int w4,    \
                                    int h4, int qStride, int r, int span, int items, int rows)                     \
    {                                                                                                              \
        LongGhostBox(src, dst, offS, offD, w4, h4, qStride, R, span, items, rows);                                 \
    }
LONG_GHOST_BOX(1)
LONG_GHOST_BOX(2)
LONG_GHOST_BOX(3)
LONG_GHOST_BOX(4)
LONG_GHOST_BOX(5)

// The clipped 3 x 3 mean of BoxfilterGhostDetectionUint8 kept by maximum with the mask, into the
// ghost map: 14 pixels of 2 rows per work item.
__kernel void clBoxfilterGhostDetectionMaxR1(__global const uchar* src, __global uchar* dst, int offS, int offD,
                                             int width, int height, int stride, int items, int rows)
{
    int gx = get_global_id(0);
    int gy = get_global_id(1);
    if (gx >= items || gy >= rows || width < 3 || height < 3) {
        return;
    }
    __global const uchar* in = SHIFTED(const uchar, src, offS);
    __global uchar* out = SHIFTED(uchar, dst, offD);
    for (int y = 2 * gy; y < min(2 * gy + 2, height); ++y) {
        int y0 = max(y - 1, 0);
        int y1 = min(y + 1, height - 1);
        for (int x = 14 * gx; x < min(14 * gx + 14, width); ++x) {
            int x0 = max(x - 1, 0);
            int x1 = min(x + 1, width - 1);
            uint s = 0;
            for (int yy = y0; yy <= y1; ++yy) {
                for (int xx = x0; xx <= x1; ++xx) {
                    s += in[yy * stride + xx];
                }
            }
            uint count = (uint)((y1 - y0 + 1) * (x1 - x0 + 1));
            uint mean = count == 4u ? s >> 2 : s / count;
            out[y * stride + x] = (uchar)max(mean, (uint)in[y * stride + x]);
        }
    }
}
