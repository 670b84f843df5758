// Registration accuracy through libswOrvane.so: bursts from the burst maker, whose camera motion
// is known, run whole through the exported functions; every frame's homography in the returned
// statistics is compared with the motion the maker applied. Also a burst too narrow for the
// tracker's pyramid, which must still be registered (with fewer levels) and end normally.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "burst/motion.h"
#include "e2e_host.h"

namespace e2e {
namespace {

burst::BurstOptions Options(const char* scene, int width, int height, double shake, uint64_t seed)
{
    burst::BurstOptions options;
    options.scene = scene;
    options.width = width;
    options.height = height;
    options.sensor.noiseScale = 1.0;
    options.motion = shake;
    options.seed = seed;
    options.previews = false;
    return options;
}

// The statistics keep each frame's homography on the half-size registration image, whose
// pixel (u, v) is the mean of frame pixels 2u, 2u + 1 by 2v, 2v + 1: centre x = 2u + 0.5.
// As a map of frame pixels: C H C^-1 with C(u) = 2u + 0.5.
burst::Homography FramePixels(const HMatrix& grey)
{
    const burst::Homography c = {2, 0, 0.5, 0, 2, 0.5, 0, 0, 1};
    const burst::Homography cInverse = {0.5, 0, -0.25, 0, 0.5, -0.25, 0, 0, 1};
    burst::Homography h;
    for (int k = 0; k < 9; ++k) {
        h[k] = grey.h[k];
    }
    return burst::Multiply(c, burst::Multiply(h, cInverse));
}

// Mean distance, in frame pixels, between where the two maps take the frame's four corners.
double MeanCornerError(const burst::Homography& estimate, const burst::Homography& truth, int width, int height)
{
    const double corners[4][2] = {{0, 0}, {width - 1.0, 0}, {0, height - 1.0}, {width - 1.0, height - 1.0}};
    double sum = 0.0;
    for (const auto& c : corners) {
        double ex = 0, ey = 0, tx = 0, ty = 0;
        if (!burst::MapPoint(estimate, c[0], c[1], &ex, &ey) || !burst::MapPoint(truth, c[0], c[1], &tx, &ty)) {
            return INFINITY;
        }
        sum += std::hypot(ex - tx, ey - ty);
    }
    return sum / 4.0;
}

// Mean corner shift of a motion, frame pixels.
double CornerShift(const burst::Homography& motion, int width, int height)
{
    return MeanCornerError(motion, burst::kIdentity, width, height);
}

HMatrix SlotMatrix(const KovraStatInfoT& trace, int frame)
{
    // The registration keeps frame i at slot i - 1; once the fusion ran (its summary is written)
    // the slots are by frame.
    const int32_t fusionMax = trace.dreMaxValueThDark;
    const int slot = fusionMax != 0 ? frame : frame - 1;
    HMatrix h;
    std::memcpy(&h, reinterpret_cast<const unsigned char*>(&trace.regInfo) + offsetof(StMfnrRegInfo, hMatrix) +
                        static_cast<size_t>(slot) * sizeof(HMatrix),
                sizeof(HMatrix));
    return h;
}

class RegistrationAccuracyTest : public OneHandleTest {};

struct AccuracyCase {
    const char* scene;
    double shake;  // amplitude, frame pixels
    uint64_t seed;
};

constexpr double kNormalLimit = 0.5;  // mean corner error, frame pixels
constexpr double kEShortLimit = 1.0;

// Every frame registered within the limits and kept in the fusion. The figures are printed so
// that a regression shows how far off it is.
TEST_F(RegistrationAccuracyTest, EveryFrameMatchesTheAppliedMotion)
{
    // The textured room and the spots; not the chart's flat patches nor the zone plate, whose
    // hard edges and periodic bars (rendered without lens blur) put a sampling bias of a few
    // tenths of a pixel into every tracked position there.
    const AccuracyCase cases[] = {
        {"window", 2.0, 1}, {"window", 2.0, 11}, {"window", 8.0, 2}, {"window", 8.0, 12},
        {"dots", 2.0, 3},   {"dots", 8.0, 4},
    };
    for (const AccuracyCase& c : cases) {
        const std::string name = std::string(c.scene) + " shake " + std::to_string(static_cast<int>(c.shake)) +
                                 " seed " + std::to_string(c.seed);
        SCOPED_TRACE(name);
        const RenderedBurst burst = RenderBurst(Options(c.scene, 640, 480, c.shake, c.seed));
        ASSERT_EQ(burst.frames.size(), 6u);
        const burst::BurstDescription& d = burst.description;
        HostRequest request(burst);
        const int frames = request.FrameCount();
        EXPECT_EQ(request.Run(&handle_), FusedRequest(frames));
        const KovraStatInfoT& trace = request.Trace(frames - 1);
        ASSERT_EQ(+trace.frameOrder.indexRefFrm, 0);
        ASSERT_EQ(+trace.frameOrder.numEShortFrm, 2);
        std::string figures;
        double worstShift = 0.0;
        for (int i = 1; i < frames; ++i) {
            const bool eShort = trace.frameOrder.frameClass[i] == kFrameEShort;
            const double error = MeanCornerError(FramePixels(SlotMatrix(trace, i)), d.frames[i].motion, d.width,
                                                 d.height);
            worstShift = std::max(worstShift, CornerShift(d.frames[i].motion, d.width, d.height));
            char line[64];
            std::snprintf(line, sizeof(line), " %d%s %.3f", i, eShort ? "e" : "", error);
            figures += line;
            EXPECT_LE(error, eShort ? kEShortLimit : kNormalLimit) << "frame " << i;
            EXPECT_EQ(trace.regInfo.outOfFusion[i], 0) << "frame " << i;
        }
        EXPECT_EQ(trace.regInfo.outOfFusion[0], 0);
        // A burst that hardly moves would not test the registration.
        EXPECT_GT(worstShift, c.shake / 2) << "the burst must move";
        std::printf("[ accuracy ] %-26s mean corner error (px):%s\n", name.c_str(), figures.c_str());
    }
}

// 8000 x 16: the registration image (4000 x 8) has room for three pyramid levels, fewer than
// the tuning asks for at this width; the request is registered with those. Its rows are too few
// for features: the frames leave the fusion, which is skipped.
TEST_F(RegistrationAccuracyTest, NarrowBurstIsRegisteredWithFewerPyramidLevels)
{
    const RenderedBurst burst = RenderBurst(Options("chart", 8000, 16, 2.0, 9));
    ASSERT_EQ(burst.frames.size(), 6u);
    HostRequest request(burst);
    const int frames = request.FrameCount();
    EXPECT_EQ(request.Run(&handle_), SkippedRequest(frames));
    EXPECT_FALSE(LogContains("MALLOC failed!"));
    EXPECT_TRUE(LogContains("pyramid levels, not"));
}

}  // namespace
}  // namespace e2e
