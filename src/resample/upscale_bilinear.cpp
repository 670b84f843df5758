// Fixed bilinear up-sampling by 2 and 4 per axis: the 8-bit forms over the shared cores, the float
// twins of their own.
#include <cstdint>

#include "resample/resample.h"
#include "resample/scale_blocks.h"

namespace {

// Quarter steps between neighbouring edge samples of the float twin.
inline float Quarter(float p, float q, int wp, int wq)
{
    return static_cast<float>(wp) * 0.25f * p + static_cast<float>(wq) * 0.25f * q;
}

bool UpscaleArgsValid(const void* src, const void* dst, int width, int height)
{
    return src != nullptr && dst != nullptr && width >= 1 && height >= 1;
}

// One border line of 4 n outputs from n edge samples step apart: sample k at 4k, quarter
// steps after it, the last sample repeated over the last four outputs. Outputs step apart too.
void BorderLine(const float* in, int64_t inStep, float* out, int64_t outStep, int n)
{
    for (int k = 0; k < n; ++k) {
        const float p = in[k * inStep];
        const float q = k + 1 < n ? in[(k + 1) * inStep] : p;
        float* o = out + 4 * k * outStep;
        o[0] = p;
        o[outStep] = Quarter(p, q, 3, 1);
        o[2 * outStep] = Quarter(p, q, 2, 2);
        o[3 * outStep] = Quarter(p, q, 1, 3);
    }
}

// The crossing order of the 8-bit core's border.
void BorderX16F32(const float* src, float* dst, int width, int height, int srcStride, int dstStride)
{
    const int64_t ss = srcStride;
    const int64_t ds = dstStride;
    const int64_t lastRow = static_cast<int64_t>(height - 1) * ss;
    const int64_t lastCol = width - 1;
    // Where lines cross, the rows overwrite the left columns and the right columns the rows.
    BorderLine(src, ss, dst, ds, height);
    BorderLine(src, ss, dst + 1, ds, height);
    BorderLine(src, 1, dst, 1, width);
    BorderLine(src, 1, dst + ds, 1, width);
    BorderLine(src + lastRow, 1, dst + (4 * static_cast<int64_t>(height) - 2) * ds, 1, width);
    BorderLine(src + lastRow, 1, dst + (4 * static_cast<int64_t>(height) - 1) * ds, 1, width);
    BorderLine(src + lastCol, ss, dst + 4 * lastCol + 2, ds, height);
    BorderLine(src + lastCol, ss, dst + 4 * lastCol + 3, ds, height);
}

// The 1-D rule by 2 of the float twin along a line: ends copied, 3/4 and 1/4 between.
void RowX2F32(const float* in, float* out, int width)
{
    out[0] = in[0];
    for (int x = 0; x + 1 < width; ++x) {
        out[2 * x + 1] = 0.75f * in[x] + 0.25f * in[x + 1];
        out[2 * x + 2] = 0.25f * in[x] + 0.75f * in[x + 1];
    }
    out[2 * width - 1] = in[width - 1];
}

}  // namespace

void UpscaleX4U8Blinear(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                        int dstStride)
{
    if (UpscaleArgsValid(src, dst, width, height)) {
        UpscaleX4U8BlinearCore(src, dst, width, height, srcStride, dstStride);
    }
}

void UpscaleX16U8Blinear(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                         int dstStride)
{
    if (UpscaleArgsValid(src, dst, width, height)) {
        UpscaleX16U8BlinearCore(src, dst, width, height, srcStride, dstStride);
    }
}

void UpscaleX4F32Blinear(const float* src, float* dst, int width, int height, int srcStride, int dstStride)
{
    if (!UpscaleArgsValid(src, dst, width, height)) {
        return;
    }
    auto in = [&](int y) { return src + static_cast<int64_t>(y) * srcStride; };
    auto out = [&](int y) { return dst + static_cast<int64_t>(y) * dstStride; };
    RowX2F32(in(0), out(0), width);
    for (int y = 0; y + 1 < height; ++y) {
        const float* a = in(y);
        const float* b = in(y + 1);
        float* o1 = out(2 * y + 1);
        float* o2 = out(2 * y + 2);
        o1[0] = 0.75f * a[0] + 0.25f * b[0];
        o2[0] = 0.25f * a[0] + 0.75f * b[0];
        for (int x = 0; x + 1 < width; ++x) {
            const float p = a[x];
            const float q = a[x + 1];
            const float r = b[x];
            const float s = b[x + 1];
            o1[2 * x + 1] = 0.5625f * p + 0.1875f * q + 0.1875f * r + 0.0625f * s;
            o1[2 * x + 2] = 0.1875f * p + 0.5625f * q + 0.0625f * r + 0.1875f * s;
            o2[2 * x + 1] = 0.1875f * p + 0.0625f * q + 0.5625f * r + 0.1875f * s;
            o2[2 * x + 2] = 0.0625f * p + 0.1875f * q + 0.1875f * r + 0.5625f * s;
        }
        o1[2 * width - 1] = 0.75f * a[width - 1] + 0.25f * b[width - 1];
        o2[2 * width - 1] = 0.25f * a[width - 1] + 0.75f * b[width - 1];
    }
    RowX2F32(in(height - 1), out(2 * height - 1), width);
}

void UpscaleX16F32BlinearBorder(const float* src, float* dst, int width, int height, int srcStride, int dstStride)
{
    if (UpscaleArgsValid(src, dst, width, height)) {
        BorderX16F32(src, dst, width, height, srcStride, dstStride);
    }
}

void UpscaleX16U8BlinearBorder(const unsigned char* src, unsigned char* dst, int width, int height, int srcStride,
                               int dstStride)
{
    if (UpscaleArgsValid(src, dst, width, height)) {
        UpscaleX16U8BlinearBorderCore(src, dst, width, height, srcStride, dstStride);
    }
}

void UpscaleX16F32Blinear(const float* src, float* dst, int width, int height, int srcStride, int dstStride)
{
    if (!UpscaleArgsValid(src, dst, width, height)) {
        return;
    }
    BorderX16F32(src, dst, width, height, srcStride, dstStride);
    static const int kNear[4] = {7, 5, 3, 1};  // eighths of the upper or left sample
    for (int y = 0; y + 1 < height; ++y) {
        const float* a = src + static_cast<int64_t>(y) * srcStride;
        const float* b = a + srcStride;
        for (int i = 0; i < 4; ++i) {
            const float v = static_cast<float>(kNear[i]);
            float* o = dst + (4 * static_cast<int64_t>(y) + 2 + i) * dstStride + 2;
            for (int x = 0; x + 1 < width; ++x) {
                for (int j = 0; j < 4; ++j) {
                    const float u = static_cast<float>(kNear[j]);
                    const float sum = v * u * a[x] + v * (8 - u) * a[x + 1] + (8 - v) * u * b[x] +
                                      (8 - v) * (8 - u) * b[x + 1];
                    o[4 * x + j] = sum / 64.0f;
                }
            }
        }
    }
}
