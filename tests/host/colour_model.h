// The test camera's colour model: what its ISP does to linear sensor RGB before the library sees
// a frame, and the curves it reports in the per-frame record.
//
//   linear RGB (bits) -> global tone curve per channel, on the 14-bit scale: T = L x gain(L),
//                        gain (Q12) interpolated linearly between the gtmBps values at the
//                        breakpoint levels
//                     -> gamma per channel: gammaBps holds 257 12-bit encoded values at the
//                        linear levels i x 2^bits / 256, interpolated linearly
//                     -> BT.601 full-range YUV, chroma offset 2^(bits - 1), chroma of a 2x2
//                        block from the mean of its four pixels (NV12)
//
// Everything is computed in double precision and rounded once at each stage's output. The
// library undoes the tone and gamma with its own tables; the IPE stand-in renders the result.
#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace testhost {

constexpr int kCurvePoints = 257;
using Curve = std::array<uint32_t, kCurvePoints>;

// ---- the curves a camera reports ----

// A power curve 1 / gammaPower at `bits` (12 for gammaBps, 10 for gammaIpe).
inline Curve PowerGammaCurve(int bits, double gammaPower = 2.2)
{
    Curve curve{};
    const double top = (1 << bits) - 1;
    for (int i = 0; i < kCurvePoints; ++i) {
        const double x = std::min(1.0, i / 256.0);
        curve[i] = static_cast<uint32_t>(std::lround(top * std::pow(x, 1.0 / gammaPower)));
    }
    return curve;
}
inline Curve DefaultGammaBps() { return PowerGammaCurve(12); }
inline Curve DefaultGammaIpe() { return PowerGammaCurve(10); }

// A shadow lift: gain 1 + lift x (1 - x)^4 at level x of full scale, in Q12 (the last point 4096,
// the value the library writes there).
inline Curve DefaultGtmBps(const int32_t* breakPoints, double lift = 1.0)
{
    Curve gains{};
    for (int i = 0; i < kCurvePoints; ++i) {
        const double x = std::clamp(breakPoints[i] / 16384.0, 0.0, 1.0);
        gains[i] = static_cast<uint32_t>(std::lround(4096.0 * (1.0 + lift * std::pow(1.0 - x, 4.0))));
    }
    gains[kCurvePoints - 1] = 4096;
    return gains;
}

// Every gain 4096: no tone mapping.
inline Curve FlatGtmBps()
{
    Curve gains{};
    gains.fill(4096);
    return gains;
}

struct CameraCurves {
    const uint32_t* gammaBps;   // 257 12-bit values
    const uint32_t* gtmBps;     // 257 Q12 gains
    const int32_t* breakPoints; // 257 14-bit levels, ascending
};

// ---- the forward model ----

// Tone gain (1.0 = unity) at a 14-bit level.
inline double ToneGain(double level14, const CameraCurves& c)
{
    const int32_t* x = c.breakPoints;
    if (level14 <= x[0]) {
        return c.gtmBps[0] / 4096.0;
    }
    for (int j = 0; j < kCurvePoints - 1; ++j) {
        if (level14 <= x[j + 1]) {
            const double span = x[j + 1] - x[j];
            const double t = span > 0 ? (level14 - x[j]) / span : 1.0;
            return (c.gtmBps[j] + t * (static_cast<double>(c.gtmBps[j + 1]) - c.gtmBps[j])) / 4096.0;
        }
    }
    return c.gtmBps[kCurvePoints - 1] / 4096.0;
}

// A linear sample of `bits` bits, tone-mapped on the 14-bit scale; the result keeps `bits` bits.
inline double ToneMap(double linear, int bits, const CameraCurves& c)
{
    const double scale = std::ldexp(1.0, 14 - bits);
    const double level14 = linear * scale;
    return std::min(level14 * ToneGain(level14, c), 16383.0) / scale;
}

inline double GammaEncode(double linear, int bits, const CameraCurves& c)
{
    const double position = std::clamp(linear * 256.0 / std::ldexp(1.0, bits), 0.0, 256.0);
    const int i = std::min(static_cast<int>(position), kCurvePoints - 2);
    const double f = position - i;
    const double encoded12 = c.gammaBps[i] + f * (static_cast<double>(c.gammaBps[i + 1]) - c.gammaBps[i]);
    return encoded12 * std::ldexp(1.0, bits) / 4096.0;
}

inline int RoundClamp(double value, int top)
{
    return static_cast<int>(std::clamp(std::lround(value), 0L, static_cast<long>(top)));
}

// BT.601 full range, chroma offset 2^(bits - 1).
inline void RgbToYuv(double r, double g, double b, int bits, double* y, double* u, double* v)
{
    const double half = std::ldexp(1.0, bits - 1);
    *y = 0.299 * r + 0.587 * g + 0.114 * b;
    *u = -0.168736 * r - 0.331264 * g + 0.5 * b + half;
    *v = 0.5 * r - 0.418688 * g - 0.081312 * b + half;
}

inline void YuvToRgb(double y, double u, double v, int bits, double* r, double* g, double* b)
{
    const double half = std::ldexp(1.0, bits - 1);
    *r = y + 1.402 * (v - half);
    *g = y - 0.344136 * (u - half) - 0.714136 * (v - half);
    *b = y + 1.772 * (u - half);
}

// One linear pixel to the camera's gamma-encoded, tone-mapped RGB (not rounded).
inline void CameraEncodeRgb(const double linear[3], int bits, const CameraCurves& c, double encoded[3])
{
    for (int k = 0; k < 3; ++k) {
        const double toned = std::round(ToneMap(linear[k], bits, c));
        encoded[k] = GammaEncode(toned, bits, c);
    }
}

// A camera frame: interleaved linear RGB (width x height, rows 3 x width samples) to 16-bit NV12
// with `bits` significant bits at the bottom, luma rows then chroma rows from sliceHeight, stride
// samples apart (the buffer must hold stride x (sliceHeight + height / 2) samples). Padding is
// left as it is. width and height are even.
inline void EncodeCameraFrame(const std::vector<double>& linearRgb, int width, int height, int bits,
                              const CameraCurves& c, uint16_t* nv12, int stride, int sliceHeight)
{
    const int top = (1 << bits) - 1;
    std::vector<double> ys(static_cast<size_t>(width) * height);
    std::vector<double> us(ys.size());
    std::vector<double> vs(ys.size());
    for (int i = 0; i < width * height; ++i) {
        double encoded[3];
        CameraEncodeRgb(&linearRgb[3 * static_cast<size_t>(i)], bits, c, encoded);
        RgbToYuv(encoded[0], encoded[1], encoded[2], bits, &ys[i], &us[i], &vs[i]);
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            nv12[static_cast<size_t>(y) * stride + x] = static_cast<uint16_t>(RoundClamp(ys[y * width + x], top));
        }
    }
    for (int by = 0; by < height / 2; ++by) {
        for (int bx = 0; bx < width / 2; ++bx) {
            double u = 0;
            double v = 0;
            for (int k = 0; k < 4; ++k) {
                const int i = (2 * by + k / 2) * width + 2 * bx + k % 2;
                u += us[i] / 4;
                v += vs[i] / 4;
            }
            uint16_t* pair = nv12 + static_cast<size_t>(sliceHeight + by) * stride + 2 * bx;
            pair[0] = static_cast<uint16_t>(RoundClamp(u, top));
            pair[1] = static_cast<uint16_t>(RoundClamp(v, top));
        }
    }
}

}  // namespace testhost
