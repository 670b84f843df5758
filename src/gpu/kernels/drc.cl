// ---- drc kernels ----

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
    for (int dy = 0; dy < 2; dy++) {
        int y = y0 + dy;
        if (y >= dstHeight) {
            continue;
        }
        for (int dx = 0; dx < 2; dx++) {
            int x = x0 + dx;
            if (x >= dstWidth) {
                continue;
            }
            int luma = min((int)src[(size_t)y * srcStride + x], maxValue);
            int r = lut[clamp(luma + rOff, 0, maxValue)];
            int g = lut[clamp(luma - gOff, 0, maxValue)];
            int b = lut[clamp(luma + bOff, 0, maxValue)];
            dst[(size_t)y * dstStride + x] = (ushort)min((153 * r + 301 * g + 58 * b + 256) >> 9, maxValue);
        }
    }
}
