// The library's kernels, launched by name.
//
// Rule for every kernel: the launch layer may round a global size up to the next multiple of the
// local size (devices without non-uniform work-groups), so every kernel checks its own bounds
// against its size arguments, never against get_global_size.
//
// Buffers made from pool memory cover a whole pool block; a kernel receives the byte offset of its
// data in the buffer ("shift") beside the buffer.

#define SHIFTED(type, buffer, shift) ((__global type*)((__global uchar*)(buffer) + (shift)))

// ---- small kernels of the launch layer ----

// dst[i] = base + i for i < count.
__kernel void clFillIndexU32(__global uint* dst, int dstShift, int count, uint base)
{
    int i = get_global_id(0);
    if (i >= count) {
        return;
    }
    SHIFTED(uint, dst, dstShift)[i] = base + (uint)i;
}

// dst = min(src * gain, 65535) over a width x height plane of the given row stride (samples).
__kernel void clScaleU16(__global const ushort* src, int srcShift, __global ushort* dst, int dstShift, int width,
                         int height, int stride, ushort gain)
{
    int x = get_global_id(0);
    int y = get_global_id(1);
    if (x >= width || y >= height) {
        return;
    }
    int i = y * stride + x;
    uint value = (uint)SHIFTED(const ushort, src, srcShift)[i] * gain;
    SHIFTED(ushort, dst, dstShift)[i] = (ushort)min(value, 65535u);
}

// Writes back one argument of each kind: out[0..6] = a, b, c, d, e, f and the bits of g.
__kernel void clStoreArgs(__global int* out, char a, uchar b, short c, ushort d, int e, uint f, float g)
{
    if (get_global_id(0) != 0) {
        return;
    }
    out[0] = a;
    out[1] = b;
    out[2] = c;
    out[3] = d;
    out[4] = e;
    out[5] = (int)f;
    out[6] = as_int(g);
}

// dst = min(src + add, 255) over a width x height plane; strides and shifts in bytes.
__kernel void clAddU8(__global const uchar* src, __global uchar* dst, int width, int height, int srcStride,
                      int dstStride, int srcShift, int dstShift, int add)
{
    int x = get_global_id(0);
    int y = get_global_id(1);
    if (x >= width || y >= height) {
        return;
    }
    int value = src[srcShift + y * srcStride + x] + add;
    dst[dstShift + y * dstStride + x] = (uchar)clamp(value, 0, 255);
}

