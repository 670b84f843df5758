// The simulated camera: sensor, ISP and the frame the library receives.
//
//   radiance of the view x 2^(ev / 1000)
//     -> sensor colours: the inverse of the frame's colour matrix and white balance, never below 0
//     -> raw levels over the black level (black_level: red, green, green, blue; the second green's
//        is not used) (white - black spans the exposure's full scale), shot
//        and read noise with the frame's variances, rounded, clipped to [0, white]
//     -> ISP: black level removed and stretched back to [0, white], white balance (clipped at
//        white), colour matrix, clipped to [0, white]: the linear RGB of the colour model
//     -> tone curve, gamma and NV12 of the test host's colour model (host/colour_model.h), with
//        the frame's gammaBps and gtmBps at the library's breakpoints.
// white is 2^bits - 1. The variances (description: noise_shot, noise_read) are in raw levels:
// variance = noise_shot x signal + noise_read, signal in raw levels above black.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "burst/description.h"
#include "burst/image_io.h"

namespace burst {

constexpr uint16_t kPaddingSample = 0xFFFF;  // fills the padding of every frame file

struct SensorSettings {
    double fullWell = 4500;   // electrons that fill the raw range at ISO 100
    double readNoise = 2.0;   // electrons, before the ISO gain
    double adcNoise = 0.4;    // raw levels of a 10-bit scale, after the ISO gain
    double noiseScale = 1.0;  // multiplies the deviations; 0: no noise
    int blackLevel10 = 64;    // raw black level on a 10-bit scale
};

// Black level and noise variances of a frame at `iso` and `bits`.
uint16_t SensorBlackLevel(const SensorSettings& sensor, int bits);
void SensorNoise(const SensorSettings& sensor, int iso, int bits, double* shot, double* read);

// The linear RGB (width x height x 3, on the bits-bit scale) of one frame from the radiance it
// sees; the noise draws depend on seed and frameIndex only.
bool ExposeFrame(const FloatImage& view, const FrameDescription& frame, int bits, uint64_t seed, int frameIndex,
                 std::vector<double>* linear, std::string* error);

// The frame as the camera delivers it: EffectiveStride x EffectiveSliceHeight x 3 / 2 samples,
// padding kPaddingSample.
bool EncodeFrame(const std::vector<double>& linear, const BurstDescription& burst, int frame,
                 std::vector<uint16_t>* nv12, std::string* error);

// An 8-bit RGB picture of a frame file's contents (the camera's rendering, width x height).
void PreviewRgb8(const std::vector<uint16_t>& nv12, const BurstDescription& burst, std::vector<unsigned char>* rgb);

// A focus measure of the frame's luma: the sum of absolute differences between neighbours.
uint64_t LumaContrast(const std::vector<uint16_t>& nv12, const BurstDescription& burst);

}  // namespace burst
