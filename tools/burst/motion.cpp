/*
 * Supplies repeatable random draws and the 3 x 3 row-major matrix arithmetic from which a frame's
 * camera motion is built. ShakeMotion seeds a Random of its own and chains its matrices with
 * Multiply. The motion takes reference-frame points to frame points, so RenderView inverts it once
 * and then sends each sample back through MapPoint.
 */
#include "burst/motion.h"

#include <cmath>

namespace burst {

uint64_t Random::Next()
{
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double Random::Uniform()
{
    // The top 53 bits fit a double exactly; times 2^-53 the largest result is 1 - 2^-53, so 1.0
    // can't come out.
    return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0);
}

double Random::Symmetric()
{
    return 2.0 * Uniform() - 1.0;
}

double Random::Gaussian()
{
    if (spare_) {
        spare_ = false;
        return spareValue_;
    }
    // Box-Muller; 1 - Uniform() lies in (0, 1].
    const double radius = std::sqrt(-2.0 * std::log(1.0 - Uniform()));
    const double angle = 2.0 * M_PI * Uniform();
    spare_ = true;
    spareValue_ = radius * std::sin(angle);
    return radius * std::cos(angle);
}

// On false the outputs keep their old values, which RenderView relies on.
bool MapPoint(const Homography& h, double x, double y, double* outX, double* outY)
{
    const double w = h[6] * x + h[7] * y + h[8];
    if (std::fabs(w) < 1e-12) {
        return false;
    }
    *outX = (h[0] * x + h[1] * y + h[2]) / w;
    *outY = (h[3] * x + h[4] * y + h[5]) / w;
    return true;
}

// Adjugate over determinant. The entries are copied before the first write, so h and *inverse may
// be the same object.
bool InvertHomography(const Homography& h, Homography* inverse)
{
    const double a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7], l = h[8];
    const double cofactor[9] = {e * l - f * k, c * k - b * l, b * f - c * e,
                                f * g - d * l, a * l - c * g, c * d - a * f,
                                d * k - e * g, b * g - a * k, a * e - b * d};
    const double det = a * cofactor[0] + b * cofactor[3] + c * cofactor[6];
    if (std::fabs(det) < 1e-15) {
        return false;
    }
    for (int i = 0; i < 9; ++i) {
        (*inverse)[i] = cofactor[i] / det;
    }
    // Scaled so that the last entry is 1, as homographies are usually written.
    if (std::fabs((*inverse)[8]) > 1e-12) {
        const double s = (*inverse)[8];
        for (double& v : *inverse) {
            v /= s;
        }
    }
    return true;
}

Homography Multiply(const Homography& a, const Homography& b)
{
    Homography out{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            out[3 * r + c] = a[3 * r] * b[c] + a[3 * r + 1] * b[3 + c] + a[3 * r + 2] * b[6 + c];
        }
    }
    return out;
}

// Each frame has its own stream, so its motion doesn't depend on the other frames. Changing the
// order of the six draws changes the motion a seed gives.
Homography ShakeMotion(int width, int height, double amplitude, uint64_t seed, int frame)
{
    if (amplitude <= 0) {
        return kIdentity;
    }
    Random random(seed, 1000 + static_cast<uint64_t>(frame));
    const double cx = (width - 1) / 2.0;
    const double cy = (height - 1) / 2.0;
    const double halfDiagonal = std::hypot(cx, cy);
    const double shiftX = amplitude * random.Symmetric();
    const double shiftY = amplitude * random.Symmetric();
    // At 512 x 384 the half diagonal is about 319, so amplitude 2 allows 1/319 radian, about 1
    // pixel at a corner.
    const double angle = 0.5 * amplitude * random.Symmetric() / halfDiagonal;
    const double zoom = 1.0 + 0.5 * amplitude * random.Symmetric() / halfDiagonal;
    // Tilt: the far edge moves by up to a quarter of the amplitude.
    const double tiltX = 0.25 * amplitude * random.Symmetric() / (halfDiagonal * cx);
    const double tiltY = 0.25 * amplitude * random.Symmetric() / (halfDiagonal * cy);
    const double cs = zoom * std::cos(angle);
    const double sn = zoom * std::sin(angle);
    const Homography toCentre = {1, 0, -cx, 0, 1, -cy, 0, 0, 1};
    const Homography similar = {cs, -sn, shiftX, sn, cs, shiftY, tiltX, tiltY, 1};
    const Homography back = {1, 0, cx, 0, 1, cy, 0, 0, 1};
    Homography h = Multiply(back, Multiply(similar, toCentre));
    // h[8] is divided last, so the other entries are all divided by its old value.
    for (double& v : h) {
        v /= h[8];
    }
    return h;
}

MovingObject ObjectAt(int width, int height, int frame, int refFrame, double step)
{
    MovingObject object;
    object.present = true;
    object.radius = height / 10.0;
    // Reference-frame coordinates: the camera's shake comes on top when the frame is rendered.
    object.centerX = 0.25 * width + step * (frame - refFrame);
    object.centerY = 0.52 * height;
    object.radiance = {0.55f, 0.12f, 0.06f};
    return object;
}

}  // namespace burst
