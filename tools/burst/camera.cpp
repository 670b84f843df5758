/*
 * Simulates a camera: radiance becomes noisy, clipped linear RGB, and that RGB becomes padded
 * 16-bit NV12 samples, which can then be previewed or scored for focus. ExposeFrame settles a
 * frame's constants once through MakeExposure and runs ExposePixel over rows in parallel;
 * EncodeFrame puts the result through the frame's tone and gamma tables. The two steps share
 * nothing but the linear vector, so both need the same size and bit depth. SensorBlackLevel and
 * SensorNoise supply the black level and variances that a frame description carries into this
 * path.
 */
#include "burst/camera.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "burst/motion.h"
#include "burst/parallel.h"
#include "host/colour_model.h"
#include "pipeline/deprocess.h"

namespace burst {

namespace {

// Inverts a row-major matrix by cofactors over the determinant; c0 to c2 serve both the
// determinant and the first column of the result. On false, out is untouched. m and out must not
// overlap, since m is still read after out[0] is written.
bool Invert3x3(const double m[9], double out[9])
{
    const double c0 = m[4] * m[8] - m[5] * m[7];
    const double c1 = m[5] * m[6] - m[3] * m[8];
    const double c2 = m[3] * m[7] - m[4] * m[6];
    const double det = m[0] * c0 + m[1] * c1 + m[2] * c2;
    if (std::fabs(det) < 1e-9) {
        return false;
    }
    out[0] = c0 / det;
    out[1] = (m[2] * m[7] - m[1] * m[8]) / det;
    out[2] = (m[1] * m[5] - m[2] * m[4]) / det;
    out[3] = c1 / det;
    out[4] = (m[0] * m[8] - m[2] * m[6]) / det;
    out[5] = (m[2] * m[3] - m[0] * m[5]) / det;
    out[6] = c2 / det;
    out[7] = (m[1] * m[6] - m[0] * m[7]) / det;
    out[8] = (m[0] * m[4] - m[1] * m[3]) / det;
    return true;
}

// The colour model receives these tables as bare pointers, so a shorter vector has to be refused
// before EncodeFrame builds them.
bool HasTables(const FrameDescription& f)
{
    return f.gammaBps.size() == static_cast<size_t>(kTableSize) && f.gtmBps.size() == static_cast<size_t>(kTableSize);
}

// A frame's camera constants.
struct Exposure {
    double ccm[9];
    double toSensor[9];  // the colour matrix's inverse
    double wb[3];
    double black[3];     // of the red, green and blue sites (the second green's is not used)
    double scale[3];     // raw levels of a sensor value of 1 at the frame's exposure
    // With 10 bits and a black level of 64 this is 1023 / 959, about 1.067.
    double stretch[3];   // raw levels above black to linear levels
    double white;
    double shot;
    double read;
};

// Checks and converts the constants that ExposePixel then uses without checks. On false, e may be
// partly filled and must not be used.
bool MakeExposure(const FrameDescription& frame, int bits, Exposure* e, std::string* error)
{
    if (bits < 8 || bits > 16) {
        *error = "a bit depth of " + std::to_string(bits);
        return false;
    }
    for (int i = 0; i < 9; ++i) {
        // The description holds the matrix and the gains in fixed point, where 1024 stands for
        // 1.0.
        e->ccm[i] = frame.ccm[i] / 1024.0;
    }
    if (!Invert3x3(e->ccm, e->toSensor)) {
        *error = "the colour matrix has no inverse";
        return false;
    }
    e->white = (1 << bits) - 1;
    for (int c = 0; c < 3; ++c) {
        // ExposePixel divides by the gain, so 0 cannot be accepted.
        if (frame.awbGain[c] == 0) {
            *error = "a white-balance gain of 0";
            return false;
        }
        e->wb[c] = frame.awbGain[c] / 1024.0;
        // Blue is the fourth entry of red, green, green, blue, hence index 3. The cap at white - 1
        // keeps white - black at 1 or more for the division below.
        e->black[c] = std::min<double>(frame.blackLevel[c == 2 ? 3 : c], e->white - 1);
        // ev counts thousandths of a stop: -1000 gives a factor of 0.5, so 10 bits with black 64
        // yield 479.5 levels.
        e->scale[c] = std::pow(2.0, frame.ev / 1000.0) * (e->white - e->black[c]);
        e->stretch[c] = e->white / (e->white - e->black[c]);
    }
    e->shot = std::max(0.0, frame.noiseShot);
    e->read = std::max(0.0, frame.noiseRead);
    return true;
}

// Example without noise: white 1023, black 64, gain 2, ev 0 and a sensor value of 0.5 give a
// signal of 239.75, a raw value of 304 after rounding, and a balanced value of about 512.
void ExposePixel(const Exposure& e, const float* radiance, Random* random, double* out)
{
    double balanced[3];
    for (int c = 0; c < 3; ++c) {
        const double* row = &e.toSensor[3 * c];
        const double sensor = row[0] * radiance[0] + row[1] * radiance[1] + row[2] * radiance[2];
        // The inverse matrix can give negative sensor colours; cutting them at 0 also keeps the
        // square root below valid.
        const double signal = std::max(0.0, sensor / e.wb[c] * e.scale[c]);
        double raw = e.black[c] + signal;
        if (e.shot > 0 || e.read > 0) {
            raw += std::sqrt(e.shot * signal + e.read) * random->Gaussian();
        }
        raw = std::clamp(std::round(raw), 0.0, e.white);
        // Only the top is cut here. Noise may leave raw below black, and that negative value goes
        // through the matrix before the final clamp.
        balanced[c] = std::min((raw - e.black[c]) * e.stretch[c] * e.wb[c], e.white);
    }
    for (int c = 0; c < 3; ++c) {
        const double* row = &e.ccm[3 * c];
        out[c] = std::clamp(row[0] * balanced[0] + row[1] * balanced[1] + row[2] * balanced[2], 0.0, e.white);
    }
}

}  // namespace

// Shifts the 10-bit level up to the sample depth, so bits must be at least 10: 64 becomes 256 at
// 12 bits.
uint16_t SensorBlackLevel(const SensorSettings& sensor, int bits)
{
    return static_cast<uint16_t>(std::clamp(sensor.blackLevel10, 0, 512) << (bits - 10));
}

// Electron counts have a variance equal to their mean, so in raw levels the shot variance is gain
// x signal, and the gain itself is the factor returned in shot. At 10 bits, ISO 100 and the
// default settings it is 959 / 4500, about 0.213.
void SensorNoise(const SensorSettings& sensor, int iso, int bits, double* shot, double* read)
{
    const double white = (1 << bits) - 1;
    const double gain = (white - SensorBlackLevel(sensor, bits)) / sensor.fullWell * iso / 100.0;  // levels per electron
    // noiseScale applies to deviations, so variances take its square: 2 makes them four times as
    // large.
    const double scale2 = sensor.noiseScale * sensor.noiseScale;
    const double adc = sensor.adcNoise * std::ldexp(1.0, bits - 10);
    *shot = gain * scale2;
    *read = ((gain * sensor.readNoise) * (gain * sensor.readNoise) + adc * adc) * scale2;
}

bool ExposeFrame(const FloatImage& view, const FrameDescription& frame, int bits, uint64_t seed, int frameIndex,
                 std::vector<double>* linear, std::string* error)
{
    Exposure e;
    if (!MakeExposure(frame, bits, &e, error)) {
        return false;
    }
    linear->assign(view.rgb.size(), 0.0);
    // One noise stream per row: the same draws however the rows are shared out.
    ForEachBand(view.height, 1, [&](int firstRow, int endRow) {
        for (int y = firstRow; y < endRow; ++y) {
            // The frame index sits above the low 20 bits, so rows below 2^20 of different frames
            // get different streams: row 5 of frame 2 uses 2097157.
            Random random(seed, (static_cast<uint64_t>(frameIndex) << 20) + static_cast<uint64_t>(y));
            for (int x = 0; x < view.width; ++x) {
                ExposePixel(e, view.At(x, y), &random, &(*linear)[(static_cast<size_t>(y) * view.width + x) * 3]);
            }
        }
    });
    return true;
}

bool EncodeFrame(const std::vector<double>& linear, const BurstDescription& burst, int frame,
                 std::vector<uint16_t>* nv12, std::string* error)
{
    // The index is tested first because HasTables reads burst.frames[frame].
    if (frame < 0 || frame >= static_cast<int>(burst.frames.size()) || !HasTables(burst.frames[frame])) {
        *error = "frame " + std::to_string(frame) + " has no gamma and tone tables";
        return false;
    }
    if (linear.size() != static_cast<size_t>(burst.width) * burst.height * 3 || burst.width % 2 != 0 ||
        burst.height % 2 != 0 || burst.bitWidth < 8 || burst.bitWidth > 16) {
        *error = "the linear frame does not match the burst's size or bit depth";
        return false;
    }
    const FrameDescription& f = burst.frames[frame];
    const testhost::CameraCurves curves{f.gammaBps.data(), f.gtmBps.data(), g_gtmBreakPoints};
    // FrameFileBytes counts bytes, two per sample. Filling everything first leaves the padding
    // value wherever the encoder writes nothing.
    nv12->assign(static_cast<size_t>(FrameFileBytes(burst) / 2), kPaddingSample);
    const int stride = EffectiveStride(burst);
    const int slice = EffectiveSliceHeight(burst);
    // Bands of whole chroma rows: a band from row `first` starts its luma there and finds its
    // chroma slice - first / 2 rows further on.
    ForEachBand(burst.height, 2, [&](int first, int end) {
        const size_t rowValues = static_cast<size_t>(burst.width) * 3;
        const std::vector<double> band(linear.begin() + static_cast<long>(first * rowValues),
                                       linear.begin() + static_cast<long>(end * rowValues));
        // The luma pointer has already moved down by first rows, so the chroma distance shrinks by
        // half of that: for first = 4 and slice = 1088, chroma starts at row 4 + 1086 = 1090,
        // which is slice + 2.
        testhost::EncodeCameraFrame(band, burst.width, end - first, burst.bitWidth, curves,
                                    nv12->data() + static_cast<size_t>(first) * stride, stride, slice - first / 2);
    });
    return true;
}

void PreviewRgb8(const std::vector<uint16_t>& nv12, const BurstDescription& burst, std::vector<unsigned char>* rgb)
{
    const int stride = EffectiveStride(burst);
    const int slice = EffectiveSliceHeight(burst);
    const double toByte = 255.0 / ((1 << burst.bitWidth) - 1);
    rgb->assign(static_cast<size_t>(burst.width) * burst.height * 3, 0);
    for (int y = 0; y < burst.height; ++y) {
        for (int x = 0; x < burst.width; ++x) {
            // Four pixels share one chroma pair: pixel (5, 3) reads columns 4 and 5 of chroma row
            // 1. nv12 must have the layout of this burst, as its size is not checked.
            const uint16_t* pair = &nv12[static_cast<size_t>(slice + y / 2) * stride + (x & ~1)];
            double out[3];
            testhost::YuvToRgb(nv12[static_cast<size_t>(y) * stride + x], pair[0], pair[1], burst.bitWidth, &out[0],
                               &out[1], &out[2]);
            for (int c = 0; c < 3; ++c) {
                (*rgb)[(static_cast<size_t>(y) * burst.width + x) * 3 + c] =
                    static_cast<unsigned char>(std::clamp(std::lround(out[c] * toByte), 0L, 255L));
            }
        }
    }
}

// Each pixel is compared with its right and lower neighbours, so the last row and column serve
// only as neighbours, and a frame one pixel wide or high scores 0. A pixel of 10 with 13 to its
// right and 12 below adds 5.
uint64_t LumaContrast(const std::vector<uint16_t>& nv12, const BurstDescription& burst)
{
    const int stride = EffectiveStride(burst);
    uint64_t sum = 0;
    for (int y = 0; y + 1 < burst.height; ++y) {
        const uint16_t* row = &nv12[static_cast<size_t>(y) * stride];
        for (int x = 0; x + 1 < burst.width; ++x) {
            sum += static_cast<uint64_t>(std::abs(row[x + 1] - row[x]) + std::abs(row[x + stride] - row[x]));
        }
    }
    return sum;
}

}  // namespace burst
