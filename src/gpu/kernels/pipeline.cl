// ---- colour helpers of the front end and the back end ----

// v / 2^s rounded towards minus infinity, without shifting a negative value.
inline int FloorShift(int v, int s)
{
    return v >= 0 ? (v >> s) : -((-v + (1 << s) - 1) >> s);
}

// One 2x2 block (its chroma pair) of a 16-bit NV12 frame: linear interleaved RGB of the four
// pixels through the composed table (linear value of each encoded code) and one byte of the
// 2x2-reduced grey image. run != 0: the grey image is the linear luma through the brightness
// normalisation (gain, black level, 8-bit table); run == 0: the encoded luma, the table is not
// read.
// Always inlined: a call per block keeps the work-item loop from being compiled as one body.
__attribute__((always_inline)) inline void DeProcessBlock(int bx, int by, __global const ushort* src,
                                                          __global ushort* rgb, __global uchar* grey,
                                                          __global const ushort* linear,
                                                          __global const uchar* gammaTable, uint sliceHeight,
                                                          uint stride, uint greyStride, int maxValue,
                                                          int blackLevel, int brightnessMax, int gainValue,
                                                          int bitWidth, int run)
{
    int x0 = 2 * bx;
    int y0 = 2 * by;
    int offset = (maxValue + 1) >> 1;
    __global const ushort* uv = src + (size_t)(sliceHeight + (uint)by) * stride + x0;
    int u = min((int)uv[0], maxValue) - offset;
    int v = min((int)uv[1], maxValue) - offset;
    int rOff = FloorShift(1436 * v + 512, 10);
    int gOff = FloorShift(352 * u + 731 * v + 512, 10);
    int bOff = FloorShift(1815 * u + 512, 10);

    int lumaSum = 0;
    int linearSum = 0;
    for (int dy = 0; dy < 2; dy++) {
        for (int dx = 0; dx < 2; dx++) {
            int x = x0 + dx;
            int y = y0 + dy;
            int luma = min((int)src[(size_t)y * stride + x], maxValue);
            lumaSum += luma;
            int r = linear[clamp(luma + rOff, 0, maxValue)];
            int g = linear[clamp(luma - gOff, 0, maxValue)];
            int b = linear[clamp(luma + bOff, 0, maxValue)];
            __global ushort* out = rgb + ((size_t)y * stride + x) * 3;
            out[0] = (ushort)r;
            out[1] = (ushort)g;
            out[2] = (ushort)b;
            linearSum += (306 * r + 601 * g + 117 * b + 512) >> 10;
        }
    }

    int value;
    if (run != 0) {
        long mean = (linearSum + 2) >> 2;
        long above = max(mean - (long)blackLevel, 0L);
        long level = ((above * (long)max(gainValue, 0) + (1L << (bitWidth - 1))) >> bitWidth) + blackLevel;
        value = gammaTable[clamp(level, 0L, (long)brightnessMax)];
    } else {
        value = min((lumaSum + (1 << (bitWidth - 7))) >> (bitWidth - 6), 255);
    }
    grey[(size_t)by * greyStride + bx] = (uchar)value;
}

// blocksPerItem consecutive 2x2 blocks of a row pair per work-item. The de-gamma table and the
// inverse tone gains (inverseLut, table) are composed on the host, once per frame, into
// linearLut: linearLut[c'] = min((c x inverseLut[min(c x gainTo14, maxIndex)] + 2048) >> 12,
// maxValue) with c = table[c'], so a sample costs one lookup; the two are kept as arguments.
__kernel void DeProcessFrameKernel(__global const ushort* srcYuv, __global ushort* dstRgb, __global uchar* dstY,
                                   __global const ushort* inverseLut, __global const ushort* table,
                                   __global const uchar* gammaTable, uint width, uint height, uint sliceHeight,
                                   uint stride, uint greyStride, int maxValue, int gainTo14, int maxIndex,
                                   int blackLevel, int brightnessMax, int gainValue, int bitWidth, int run,
                                   int srcShift, int rgbShift, int greyShift, int inverseShift, int tableShift,
                                   int gammaShift, __global const ushort* linearLut, int linearShift,
                                   int blocksPerItem)
{
    int by = get_global_id(1);
    int blocksX = (int)(width >> 1);
    int first = get_global_id(0) * blocksPerItem;
    if (first >= blocksX || by >= (int)(height >> 1)) {
        return;
    }
    int last = min(first + blocksPerItem, blocksX);
    __global const ushort* src = SHIFTED(const ushort, srcYuv, srcShift);
    __global ushort* rgb = SHIFTED(ushort, dstRgb, rgbShift);
    __global uchar* grey = SHIFTED(uchar, dstY, greyShift);
    __global const ushort* linear = SHIFTED(const ushort, linearLut, linearShift);
    __global const uchar* brightness = SHIFTED(const uchar, gammaTable, gammaShift);
    for (int bx = first; bx < last; bx++) {
        DeProcessBlock(bx, by, src, rgb, grey, linear, brightness, sliceHeight, stride, greyStride, maxValue,
                       blackLevel, brightnessMax, gainValue, bitWidth, run);
    }
}

// Gamma and RGB to 10-bit NV12 in one pass. One work-item for 8 pixels of a row pair; the last
// item of a row also converts the remainder of the row, the last item of a column also the last
// row of an odd height. Luma per pixel, chroma from the mean of each 2x2 block (the pixels of it
// inside the image), BT.601 full range (Q10). The input samples are clamped to maxValue and
// mapped through the table; dropBits (the table's bits above 10) are dropped with rounding.
// Output: height luma rows, then the chroma rows from row chromaRow, yuvStride samples apart.
__kernel void Rgb2YuvP010GPU(__global ushort* dstYuv, __global const ushort* srcRgb, __global const ushort* gammaLut,
                             int width, int height, int chromaRow, int yuvStride, int rgbStride, int yuvShift,
                             int rgbShift, int lutShift, int maxValue, int dropBits)
{
    int gx = get_global_id(0);
    int gy = get_global_id(1);
    int groupsX = max(width >> 3, 1);
    int groupsY = max(height >> 1, 1);
    if (gx >= groupsX || gy >= groupsY) {
        return;
    }
    __global ushort* yuv = SHIFTED(ushort, dstYuv, yuvShift);
    __global const ushort* rgb = SHIFTED(const ushort, srcRgb, rgbShift);
    __global const ushort* lut = SHIFTED(const ushort, gammaLut, lutShift);
    int xBegin = gx * 8;
    int xEnd = gx == groupsX - 1 ? width : xBegin + 8;
    int yBegin = gy * 2;
    int yEnd = gy == groupsY - 1 ? height : yBegin + 2;
    int shift = 10 + dropBits;
    int rounding = 1 << (shift - 1);

    for (int y = yBegin; y < yEnd; y++) {
        for (int x = xBegin; x < xEnd; x++) {
            __global const ushort* p = rgb + ((size_t)y * rgbStride + x) * 3;
            int r = min((int)lut[min((int)p[0], maxValue)], maxValue);
            int g = min((int)lut[min((int)p[1], maxValue)], maxValue);
            int b = min((int)lut[min((int)p[2], maxValue)], maxValue);
            yuv[(size_t)y * yuvStride + x] = (ushort)min((306 * r + 601 * g + 117 * b + rounding) >> shift, 1023);
        }
    }
    if (gy >= (height >> 1)) {
        return;
    }
    for (int x = xBegin; x < xEnd; x += 2) {
        int columns = min(2, width - x);
        int count = 2 * columns;
        int rs = 0;
        int gs = 0;
        int bs = 0;
        for (int dy = 0; dy < 2; dy++) {
            for (int dx = 0; dx < columns; dx++) {
                __global const ushort* p = rgb + ((size_t)(yBegin + dy) * rgbStride + x + dx) * 3;
                rs += min((int)lut[min((int)p[0], maxValue)], maxValue);
                gs += min((int)lut[min((int)p[1], maxValue)], maxValue);
                bs += min((int)lut[min((int)p[2], maxValue)], maxValue);
            }
        }
        int countShift = count == 4 ? 2 : 1;
        int r = (rs + (count >> 1)) >> countShift;
        int g = (gs + (count >> 1)) >> countShift;
        int b = (bs + (count >> 1)) >> countShift;
        __global ushort* out = yuv + (size_t)(chromaRow + gy) * yuvStride + x;
        out[0] = (ushort)clamp(FloorShift(-173 * r - 339 * g + 512 * b + rounding, shift) + 512, 0, 1023);
        if (columns == 2) {
            out[1] = (ushort)clamp(FloorShift(512 * r - 429 * g - 83 * b + rounding, shift) + 512, 0, 1023);
        }
    }
}

// The E-short frames' move to the fusion's 14-bit scale, in place: each of the first rowSamples
// samples of a row shifted up by `shift` (kept to 16 bits), the row's padding up to stride
// samples zeroed, so every sample of the image is defined. One work-item for 8 samples of a row.
__kernel void ShiftRgbRowsKernel(__global ushort* rgb, uint rowSamples, uint stride, uint rows, int shift,
                                 int rgbShift)
{
    uint x0 = (uint)get_global_id(0) * 8u;
    uint y = (uint)get_global_id(1);
    if (x0 >= stride || y >= rows) {
        return;
    }
    __global ushort* row = SHIFTED(ushort, rgb, rgbShift) + (size_t)y * stride;
    uint end = min(x0 + 8u, stride);
    for (uint x = x0; x < end; x++) {
        row[x] = x < rowSamples ? (ushort)((uint)row[x] << shift) : (ushort)0;
    }
}
