// Camera motion and the moving object of a generated burst, and the small random source the
// burst maker uses (the same numbers on every machine for a given seed).
#pragma once
#include <cstdint>

#include "burst/description.h"

namespace burst {

// splitmix64: a seed and a stream number give an independent, reproducible sequence.
class Random {
public:
    Random(uint64_t seed, uint64_t stream) : state_(seed * 0x9E3779B97F4A7C15ull + stream * 0xD1B54A32D192ED03ull) {}
    uint64_t Next();
    double Uniform();         // [0, 1)
    double Symmetric();       // [-1, 1)
    double Gaussian();        // mean 0, deviation 1

private:
    uint64_t state_;
    bool spare_ = false;
    double spareValue_ = 0;
};

// Where the homography takes (x, y); false when the point maps to infinity.
bool MapPoint(const Homography& h, double x, double y, double* outX, double* outY);
bool InvertHomography(const Homography& h, Homography* inverse);
Homography Multiply(const Homography& a, const Homography& b);  // a after b

// A hand-held camera's motion of one frame against the reference frame: a shift of up to
// `amplitude` pixels, a rotation about the centre and a zoom change that move the corners by up
// to about `amplitude` more, and a slight tilt. Identity when amplitude is 0.
Homography ShakeMotion(int width, int height, double amplitude, uint64_t seed, int frame);

// The moving object of frame `frame`: a disc of radius height / 10 that crosses the left half of
// the view, `step` pixels per frame, with the reference frame at the middle of its path.
MovingObject ObjectAt(int width, int height, int frame, int refFrame, double step);

}  // namespace burst
