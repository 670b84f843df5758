// The RGB Lanczos warp on PoCL against its CPU twin: the weight table from its rule, exact
// results for identity and whole-pixel shifts, random homographies, odd sizes and strides, the
// three-plane kernel on its own, both memory models of the test host, the push-back, the plane
// copy kernel and the failure statuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/device_root.h"
#include "common/dump.h"
#include "common/mem_pool.h"
#include "fusion/rgb_warp.h"
#include "gpu/gpu_test_env.h"
#include "host/test_host.h"
#include "support/test_support.h"

namespace {

// ---- the weight table ----

double Sinc(double t)
{
    // The limit at 0 is 1; without the special case the centre tap of phase 0 would be 0/0.
    return t == 0.0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
}

// The kernel is cut off at distance 2, which is why four taps per axis suffice: with phases from 0
// to 7/8 the tap distances run from -1.875 to 2, and at exactly 2 the weight is 0.
double Lanczos2(double t)
{
    return std::fabs(t) < 2.0 ? Sinc(t) * Sinc(t / 2.0) : 0.0;
}

// Row 8 * py + px holds the 16 products of the vertical and horizontal weights, tap (i, j) at 4 *
// i + j, followed by their sum. Both this test and TwinPlane rely on that layout.
TEST(LanczosWarpTable, RegeneratedFromTheRuleEqualsTheTable)
{
    for (int py = 0; py < 8; ++py) {
        for (int px = 0; px < 8; ++px) {
            const int16_t* row = g_lanczosWarpWeights[8 * py + px];
            int sum = 0;
            for (int i = 0; i < 4; ++i) {
                for (int j = 0; j < 4; ++j) {
                    // Tap 1 is the pixel the source position truncates to, so tap i lies i - 1 -
                    // py/8 away from the position. For px = 1, j = 0 the distance is -1.125, which
                    // gives 4096 x -0.0601 = -246, as in row 1.
                    double w = 4096.0 * Lanczos2(i - 1 - py / 8.0) * Lanczos2(j - 1 - px / 8.0);
                    // The cast below truncates toward zero, so a product that should be whole but
                    // comes out a hair short would lose one. The nudge away from zero prevents
                    // that and is too small to act as rounding: 2347.66 at the half phase still
                    // gives 2347.
                    w += w < 0 ? -0.001 : 0.001;
                    const int expected = static_cast<int>(w);
                    EXPECT_EQ(row[4 * i + j], expected) << "phase " << px << "," << py << " tap " << i << "," << j;
                    sum += expected;
                }
            }
            // The sum is taken over the truncated weights, so it is seldom 4096: the half phase of
            // row 4 gives 2347 + 2347 - 260 - 260 = 4174. The warp divides by this value, not by a
            // fixed scale.
            EXPECT_EQ(row[16], sum) << "phase " << px << "," << py;
        }
    }
}

TEST(LanczosWarpTable, TellingRows)
{
    using Row = std::vector<int>;
    // Copies the 16 weights and the sum behind them, so one comparison covers the whole row.
    auto rowOf = [](int r) { return Row(g_lanczosWarpWeights[r], g_lanczosWarpWeights[r] + 17); };
    // Phase 0 on both axes leaves the full weight on tap (1, 1) alone, which is what makes
    // identity and whole-pixel shifts exact.
    EXPECT_EQ(rowOf(0), (Row{0, 0, 0, 0, 0, 4096, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4096}));
    EXPECT_EQ(rowOf(1), (Row{0, 0, 0, 0, -246, 3965, 406, -17, 0, 0, 0, 0, 0, 0, 0, 0, 4108}));
    EXPECT_EQ(rowOf(4), (Row{0, 0, 0, 0, -260, 2347, 2347, -260, 0, 0, 0, 0, 0, 0, 0, 0, 4174}));
    // Row 9 is phase 1 on both axes (8 * 1 + 1), so its 4 x 4 block is symmetric: tap (i, j)
    // equals tap (j, i).
    EXPECT_EQ(rowOf(9),
              (Row{14, -238, -24, 1, -238, 3840, 393, -17, -24, 393, 40, -1, 1, -17, -1, 0, 4122}));
    // Row 36 is the half phase on both axes (8 * 4 + 4), symmetric in every direction: 4 x 16 - 8
    // x 149 + 4 x 1345 = 4252.
    EXPECT_EQ(rowOf(36), (Row{16, -149, -149, 16, -149, 1345, 1345, -149, -149, 1345, 1345, -149, 16, -149, -149,
                              16, 4252}));
}

// ---- the CPU twin ----

int Reflect(int i, int n)
{
    // Mirrors about the edge sample without repeating it: -1 becomes 1 and n becomes n - 2.
    i = i < 0 ? -i : i;
    i = i >= n ? 2 * n - 2 - i : i;
    // One reflection is not enough on tiny planes. For n = 1, index -1 goes to 1 and then back to
    // -1, and for n = 2, index 3 goes to -1; the clamp brings both to 0.
    return std::min(std::max(i, 0), n - 1);
}

// Position in the source, in pixels, from which an output pixel is taken; it may lie outside the
// frame or between pixels.
struct SourcePos {
    float sx;
    float sy;
};

// Maps an output pixel to its source, so the homography runs from output to input: h[2] = 1 reads
// from x + 1 and moves the picture left.
SourcePos SourceOf(const float* h, int x, int y)
{
    const float fx = static_cast<float>(x);
    const float fy = static_cast<float>(y);
    // The last coefficient is taken as 1 and h[8] is not read, so a homography has to be passed
    // already normalised.
    const float d = h[6] * fx + h[7] * fy + 1.0f;
    return {(h[0] * fx + h[1] * fy + h[2]) / d, (h[3] * fx + h[4] * fy + h[5]) / d};
}

// One plane (rows of stride samples) warped as the kernel does.
std::vector<uint16_t> TwinPlane(const uint16_t* plane, int w, int hgt, int stride, const float* h)
{
    // Starting from a copy makes skipped pixels and the padding keep their values, while all taps
    // read the unmodified input plane.
    std::vector<uint16_t> out(plane, plane + static_cast<size_t>(hgt) * stride);
    for (int y = 0; y < hgt; ++y) {
        for (int x = 0; x < w; ++x) {
            const SourcePos p = SourceOf(h, x, y);
            // The cast truncates toward zero rather than flooring, so a position between -1 and 0
            // lands on pixel 0 and still counts as inside the frame.
            const int x0 = static_cast<int>(p.sx);
            const int y0 = static_cast<int>(p.sy);
            if (x0 < 0 || x0 >= w || y0 < 0 || y0 >= hgt) {
                continue;  // keeps its value
            }
            // The phase is the number of whole eighths past x0, from 0 to 7: 12.4 gives 99 - 96 =
            // 3. For -0.375 the difference is -3 with x0 = 0, and the absolute value keeps the
            // table index from going negative.
            const int px = std::abs(static_cast<int>(p.sx * 8.0f) - 8 * x0);
            const int py = std::abs(static_cast<int>(p.sy * 8.0f) - 8 * y0);
            const int16_t* row = g_lanczosWarpWeights[8 * py + px];
            // An int is wide enough: the absolute weights of row 36 add up to 6636, and times
            // 65535 that is about 435 million.
            int acc = 0;
            for (int i = 0; i < 4; ++i) {
                for (int j = 0; j < 4; ++j) {
                    // Reflection is applied per tap, so pixels at the border use all 16 weights
                    // and the row's sum stays the right divisor.
                    acc += row[4 * i + j] *
                           plane[static_cast<size_t>(Reflect(y0 - 1 + i, hgt)) * stride + Reflect(x0 - 1 + j, w)];
                }
            }
            const int sum = row[16];
            // Dividing by the row's own sum keeps flat areas unchanged: for a constant v this is
            // (v x sum + sum / 2) / sum = v. The added half rounds to nearest for positive values;
            // negative results are clamped to 0 below anyway.
            const int value = sum != 0 ? (acc + sum / 2) / sum : 0;
            // The negative outer weights can push a result below 0 or above 65535 next to a strong
            // edge; without the clamp the cast would wrap around.
            out[static_cast<size_t>(y) * stride + x] = static_cast<uint16_t>(std::min(std::max(value, 0), 65535));
        }
    }
    return out;
}

// Within 1e-3 of an eighth: where a rounding of the division may pick the neighbouring phase.
bool NearPhaseEdge(const float* h, int x, int y)
{
    const SourcePos p = SourceOf(h, x, y);
    auto near = [](float v) {
        // Distance from the nearest whole eighth, on either side. A position exactly on an eighth
        // counts as near too, since a slightly smaller quotient would truncate to the phase below.
        const double e = 8.0 * v;
        return std::fabs(e - std::round(e)) < 1e-3;
    };
    return near(p.sx) || near(p.sy);
}

// Shared by all tests in the process and never reseeded, so the data a test sees depends on how
// many numbers were drawn before it.
uint32_t g_seed = 12345;
uint32_t NextRandom()
{
    // A linear congruential step modulo 2^32. The low bits of such a generator repeat after short
    // periods, so the lowest 8 are dropped and 24 remain.
    g_seed = g_seed * 1664525u + 1013904223u;
    return g_seed >> 8;
}
float Uniform(float lo, float hi)
{
    // The remainder runs from 0 to 1000000 inclusive, so both ends of the range can be drawn.
    return lo + (hi - lo) * static_cast<float>(NextRandom() % 1000001u) / 1000000.0f;
}

// Plane geometry in samples, not bytes. Three planes lie behind one another, h x stride samples
// apart.
struct Frame {
    int w;
    int h;
    int stride;
};

// Each test runs once per memory model of the test host, chosen by the parameter.
class RgbWarpTest : public PoolGpuTest, public ::testing::WithParamInterface<testhost::Coherence> {
protected:
    testhost::MemorySettings Settings() const override { return PoolSettings(GetParam()); }

    // Three planes of random 14-bit samples (padding too) in the pool, and the views over them.
    uint16_t* MakeFrame(const Frame& f)
    {
        const size_t samples = static_cast<size_t>(3) * f.h * f.stride;
        auto* planes = reinterpret_cast<uint16_t*>(Alloc(static_cast<int>(samples * 2)));
        // The padding is filled as well, so that a write past the width shows up as a changed
        // sample.
        for (size_t k = 0; k < samples; ++k) {
            planes[k] = static_cast<uint16_t>(NextRandom() & 0x3FFF);
        }
        EXPECT_EQ(InitPicWithMemU16(&input_, planes, static_cast<int>(samples * 2), f.w, f.h, f.stride, 3), 0);
        // Both views cover the same memory, so Warp works in place; tests have to copy the planes
        // before calling it if they need the input afterwards.
        output_ = input_;
        return planes;
    }

    // Runs the whole warp on the frame last made by MakeFrame. The frame index ends up in the
    // names of the dump and push-back files.
    int Warp(const float* h, int frameIndex = 1)
    {
        const WarpBlock block = {};
        return RunRGBWarp(&input_, &output_, h, &block, frameIndex, 0);
    }

    Pic input_ = {};
    Pic output_ = {};
};

// Snapshot of plane memory, needed because the warp overwrites its input.
std::vector<uint16_t> Copy(const uint16_t* p, size_t n)
{
    return std::vector<uint16_t>(p, p + n);
}

TEST_P(RgbWarpTest, IdentityReproducesEveryPixelBordersIncluded)
{
    // An odd width and height with a wider stride; the comparison covers the padding as well as
    // the pixels.
    const Frame f = {37, 23, 40};
    uint16_t* planes = MakeFrame(f);
    const size_t n = static_cast<size_t>(3) * f.h * f.stride;
    const std::vector<uint16_t> before = Copy(planes, n);
    // Every source position is whole, so each pixel uses row 0 and comes back as (4096 v + 2048) /
    // 4096 = v.
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    ASSERT_EQ(Warp(identity), 0);
    EXPECT_EQ(Copy(planes, n), before);
    EXPECT_EQ(GetGpuClMemCount(), startCount_) << "the warp's buffers were released";
}

TEST_P(RgbWarpTest, WholePixelShiftMovesLeftAndKeepsTheLastColumn)
{
    const Frame f = {29, 11, 32};
    uint16_t* planes = MakeFrame(f);
    const std::vector<uint16_t> before = Copy(planes, static_cast<size_t>(3) * f.h * f.stride);
    const float shift[9] = {1, 0, 1, 0, 1, 0, 0, 0, 1};
    ASSERT_EQ(Warp(shift), 0);
    for (int k = 0; k < 3; ++k) {
        for (int y = 0; y < f.h; ++y) {
            const size_t row = (static_cast<size_t>(k) * f.h + y) * f.stride;
            for (int x = 0; x < f.w; ++x) {
                // The source of column 28 is x = 29, which equals the width and is therefore off
                // the frame, so that column keeps its value instead of taking a reflected one.
                const int from = x < f.w - 1 ? x + 1 : x;
                ASSERT_EQ(planes[row + x], before[row + from]) << k << " " << x << "," << y;
            }
        }
    }
}

// One frame and homography for the comparison with the twin; the name also selects extra steps for
// two of the cases.
struct WarpCase {
    const char* name;
    Frame frame;
    bool random;       // a seeded random homography, else `h`
    float h[9];
};

// Pixels whose source phase lies within 1e-3 of an eighth may differ (the device's division is
// not bound to round as the host's); every other pixel is exact. Returns how many pixels lie
// near a phase edge.
int ExpectTwin(const std::vector<uint16_t>& before, const uint16_t* after, const Frame& f, const float* h,
                const char* name)
{
    int near = 0;
    for (int y = 0; y < f.h; ++y) {
        for (int x = 0; x < f.w; ++x) {
            // Counted once per position, not per plane, because the three planes share the same
            // source positions.
            near += NearPhaseEdge(h, x, y) ? 1 : 0;
        }
    }
    for (int k = 0; k < 3; ++k) {
        // Each plane is warped by the twin separately, since rows are reflected within a plane and
        // must not reach into the next one.
        const size_t offset = static_cast<size_t>(k) * f.h * f.stride;
        const std::vector<uint16_t> twin = TwinPlane(before.data() + offset, f.w, f.h, f.stride, h);
        for (int y = 0; y < f.h; ++y) {
            for (int x = 0; x < f.w; ++x) {
                const size_t i = static_cast<size_t>(y) * f.stride + x;
                if (after[offset + i] == twin[i]) {
                    continue;
                }
                EXPECT_TRUE(NearPhaseEdge(h, x, y)) << name << " plane " << k << " at " << x << "," << y << ": "
                                                    << after[offset + i] << " vs twin " << twin[i];
                // Leaves after the first real mismatch so that a broken warp does not print one
                // failure per pixel. The function returns a value, so a fatal ASSERT could not be
                // used here.
                if (!NearPhaseEdge(h, x, y)) {
                    return near;
                }
            }
            // Padding untouched.
            for (int x = f.w; x < f.stride; ++x) {
                const size_t i = static_cast<size_t>(y) * f.stride + x;
                EXPECT_EQ(after[offset + i], before[offset + i]) << name << " padding " << x << "," << y;
                if (after[offset + i] != before[offset + i]) {
                    return near;
                }
            }
        }
    }
    return near;
}

TEST_P(RgbWarpTest, AgreesWithItsCpuTwin)
{
    // The fixed cases aim at the borders. With a shift of -0.375, column 0 truncates to pixel 0
    // with phase 3; the two-by-two and one-column frames need the final clamp in Reflect.
    const WarpCase cases[] = {
        {"random 64x48", {64, 48, 64}, true, {}},
        {"random odd sizes, stride != width", {1001, 601, 1024}, true, {}},
        {"random narrow", {13, 7, 16}, true, {}},
        {"half-pixel shift", {40, 20, 48}, false, {1, 0, 0.5f, 0, 1, -0.5f, 0, 0, 1}},
        {"out of frame keeps values", {40, 20, 48}, false, {1, 0, 12.25f, 0, 1, -6.5f, 0, 0, 1}},
        {"source just left of 0", {24, 12, 32}, false, {1, 0, -0.375f, 0, 1, -0.625f, 0, 0, 1}},
        {"two by two", {2, 2, 2}, false, {1, 0, 0.5f, 0, 1, 0.25f, 0, 0, 1}},
        {"one column", {1, 5, 1}, false, {1, 0, 0.125f, 0, 1, 0.5f, 0, 0, 1}},
        {"overshoot", {16, 8, 16}, false, {1.01f, 0, 0.4f, 0, 1, 0.3f, 0, 0, 1}},
    };
    for (const WarpCase& c : cases) {
        float h[9];
        std::copy(c.h, c.h + 9, h);
        if (c.random) {
            // +-3 px, up to 0.3 degrees, a slight tilt.
            const float angle = Uniform(-0.3f, 0.3f) * static_cast<float>(M_PI) / 180.0f;
            const float scale = Uniform(0.995f, 1.005f);
            h[0] = scale * std::cos(angle);
            h[1] = -scale * std::sin(angle);
            h[2] = Uniform(-3.0f, 3.0f);
            h[3] = scale * std::sin(angle);
            h[4] = scale * std::cos(angle);
            h[5] = Uniform(-3.0f, 3.0f);
            // In the 1001 x 601 frame the divisor moves at most 0.002 + 0.0012 = 0.0032 away from
            // 1, enough to shift the far corner by a few pixels without the divisor coming near 0.
            h[6] = Uniform(-2e-6f, 2e-6f);
            h[7] = Uniform(-2e-6f, 2e-6f);
            h[8] = 1.0f;
        }
        uint16_t* planes = MakeFrame(c.frame);
        const size_t n = static_cast<size_t>(3) * c.frame.h * c.frame.stride;
        if (std::string(c.name) == "overshoot") {
            // A bright edge: values at the ceiling beside zeros ring beyond 0..65535.
            for (size_t k = 0; k < n; ++k) {
                // Runs of three samples at 65535 alternate with runs of three zeros, replacing the
                // 14-bit data from MakeFrame.
                planes[k] = (k / 3) % 2 == 0 ? 65535 : 0;
            }
        }
        // Taken after the overshoot pattern is written, as the twin has to start from what the
        // device reads.
        const std::vector<uint16_t> before = Copy(planes, n);
        ASSERT_EQ(Warp(h), 0) << c.name;
        const int near = ExpectTwin(before, planes, c.frame, h, c.name);
        if (c.random) {
            // With evenly spread phases each axis is near an edge for about 0.2 % of the
            // positions, so about 0.4 % of pixels are expected against a limit of 1 % plus 2.
            // Fixed shifts are exempt: a shift of 0.5 puts every position exactly on an eighth.
            EXPECT_LE(near, c.frame.w * c.frame.h / 100 + 2) << c.name << ": few pixels near a phase edge";
        }
        if (std::string(c.name) == "out of frame keeps values") {
            // Columns whose source lies beyond the right edge, rows whose source lies above the top.
            for (int y = 0; y < c.frame.h; ++y) {
                for (int x = 0; x < c.frame.w; ++x) {
                    // Column 28 is the first one off the frame: 28 + 12.25 truncates to 40, the
                    // width. These pixels are compared without any tolerance for phase edges.
                    if (x + 12 >= c.frame.w || y < 6) {  // sy = y - 6.5 truncates to 0 from y = 6
                        const size_t i = static_cast<size_t>(y) * c.frame.stride + x;
                        ASSERT_EQ(planes[i], before[i]) << x << "," << y;
                    }
                }
            }
        }
    }
}

TEST_P(RgbWarpTest, PushBackReplacesTheWarpedPlanes)
{
    char root[] = "/tmp/orvane_warp_XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    // Set before DevicePath is called, so that the input folder is created under the temporary
    // root.
    SetDeviceRootForTest(root);
    const std::string dir = DevicePath("/data/vendor/camera/img/input/");
    ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
    const Frame f = {10, 4, 16};
    uint16_t* planes = MakeFrame(f);
    std::vector<std::vector<uint16_t>> files(3);
    for (int k = 0; k < 3; ++k) {
        // The files are packed, 10 samples per row, while the planes have rows 16 apart.
        files[k].resize(static_cast<size_t>(f.w) * f.h);
        for (size_t i = 0; i < files[k].size(); ++i) {
            // Gives the planes the ranges 0..39, 1000..1039 and 2000..2039, so a swapped plane or
            // a wrong row pitch is visible in the values.
            files[k][i] = static_cast<uint16_t>(1000 * k + i);
        }
        // The suffix 2 has to match the frame index passed to Warp below.
        const std::string path = dir + "rgbChWarpout" + std::to_string(k) + "_2.dat";
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(files[k].data(), 2, files[k].size(), file), files[k].size());
        std::fclose(file);
    }
    const std::vector<uint16_t> before = Copy(planes, static_cast<size_t>(3) * f.h * f.stride);
    {
        // The property is limited to this scope so that it does not stay set for later tests.
        ScopedProperty pushBack("vendor.debug.kovra.slfpushBackWarp.raw", "1");
        const float shift[9] = {1, 0, 0.5f, 0, 1, 0, 0, 0, 1};
        // A non-fatal check, so the device root is reset and the folder removed even when the warp
        // fails.
        EXPECT_EQ(Warp(shift, 2), 0);
    }
    SetDeviceRootForTest(nullptr);
    (void)std::system((std::string("rm -rf ") + root).c_str());
    for (int k = 0; k < 3; ++k) {
        for (int y = 0; y < f.h; ++y) {
            for (int x = 0; x < f.stride; ++x) {
                const size_t i = (static_cast<size_t>(k) * f.h + y) * f.stride + x;
                // Pixels come from the packed file row, y x 10 + x, and the padding keeps its old
                // samples.
                const uint16_t expected = x < f.w ? files[k][static_cast<size_t>(y) * f.w + x] : before[i];
                ASSERT_EQ(planes[i], expected) << k << " " << x << "," << y;
            }
        }
    }
}

// A file that cannot be opened gives an empty vector, which the callers catch by checking the
// size.
std::vector<uint16_t> ReadSamples(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<uint16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// The input dump takes plane k at k x H x S with rows S apart (stride != width here), the output
// dump the warped planes; both previews land under one name.
TEST_P(RgbWarpTest, DumpsTakeThePlanesAtTheirStride)
{
    char dir[] = "/tmp/orvane_warpdump_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The dump folder is a global, so it is saved here and put back before the checks that may end
    // the test early.
    const std::string savedDir = g_dumpDir;
    g_dumpDir = std::string(dir) + "/";
    const Frame f = {10, 4, 16};
    uint16_t* planes = MakeFrame(f);
    const std::vector<uint16_t> before = Copy(planes, static_cast<size_t>(3) * f.h * f.stride);
    {
        // Both properties are switched on for this one warp and go back when the scope ends.
        ScopedProperty gate("vendor.debug.orvane.openDump", "1");
        ScopedProperty dump("vendor.Kovra.LongFrmSlf.dumpimg", "1");
        const float shift[9] = {1, 0, 1, 0, 1, 0, 0, 0, 1};
        EXPECT_EQ(Warp(shift, 1), 0);
    }
    g_dumpDir = savedDir;
    for (int k = 0; k < 3; ++k) {
        const std::vector<uint16_t> in = ReadSamples(std::string(dir) + "/rgbChWarpin" + std::to_string(k) + "_1.dat");
        const std::vector<uint16_t> out =
            ReadSamples(std::string(dir) + "/rgbChWarpout" + std::to_string(k) + "_1.dat");
        // The dumps hold packed rows: 10 x 4 = 40 samples per plane, without the 6 padding samples
        // of each row.
        ASSERT_EQ(in.size(), static_cast<size_t>(f.w) * f.h) << k;
        ASSERT_EQ(out.size(), static_cast<size_t>(f.w) * f.h) << k;
        for (int y = 0; y < f.h; ++y) {
            for (int x = 0; x < f.w; ++x) {
                const size_t i = (static_cast<size_t>(k) * f.h + y) * f.stride + x;
                // Since the warp runs in place, this holds only if the input dump is written
                // before the planes are overwritten.
                EXPECT_EQ(in[static_cast<size_t>(y) * f.w + x], before[i]) << k << " " << x << "," << y;
                EXPECT_EQ(out[static_cast<size_t>(y) * f.w + x], planes[i]) << k << " " << x << "," << y;
            }
        }
    }
    std::ifstream preview(std::string(dir) + "/rgb_warp_1.ppm", std::ios::binary);
    EXPECT_TRUE(preview.good());
    (void)std::system((std::string("rm -rf ") + dir).c_str());
}

TEST_P(RgbWarpTest, FailuresReportTheirStep)
{
    const Frame f = {16, 8, 16};
    uint16_t* planes = MakeFrame(f);
    const size_t n = static_cast<size_t>(3) * f.h * f.stride;
    const std::vector<uint16_t> before = Copy(planes, n);
    const float shift[9] = {1, 0, 1, 0, 1, 0, 0, 0, 1};

    testhost::MemoryFaults faults;
    // A count of 0 makes the very first allocation fail.
    faults.failMallocAfter = 0;  // the scratch plane
    testhost::SetMemoryFaults(faults);
    ClearLog();
    EXPECT_EQ(Warp(shift), -1000);
    EXPECT_TRUE(LogContains("Malloc for middleWarpBuffer fail."));
    EXPECT_TRUE(LogContains("rgbWarp.Initilize fail."));
    EXPECT_EQ(Copy(planes, n), before) << "planes untouched";

    // Starting again from a fresh set of faults lets the scratch plane be allocated, so the run
    // gets as far as the cache invalidation.
    faults = testhost::MemoryFaults();
    faults.failInvalidateAfter = 0;
    testhost::SetMemoryFaults(faults);
    ClearLog();
    EXPECT_EQ(Warp(shift), -994);
    EXPECT_TRUE(LogContains("INvalidateCache failed!"));
    EXPECT_TRUE(LogContains("rgbWarp.RunRgbLanczosWarpNoMirror fail."));
    testhost::SetMemoryFaults(testhost::MemoryFaults());
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
    // The blocks still alive must be exactly those the fixture handed out itself.
    EXPECT_EQ(GetLiveBlockCount(), blocks_.size()) << "the scratch plane was freed";

    // A null homography or an empty picture is refused before anything is made.
    EXPECT_EQ(Warp(nullptr), -995);
    // A copy of the view with the width cleared; the homography and the output stay valid, so the
    // refusal is due to the empty input.
    Pic empty = input_;
    empty.width = 0;
    const WarpBlock block = {};
    EXPECT_EQ(RunRGBWarp(&empty, &output_, shift, &block, 1, 0), -995);
}

// The warp kernel on its own, out of place: one launch reads three packed planes (pitch W, plane
// k at k x H x W) and writes three planes of stride S (plane k at k x H x S), each equal to its
// plane's twin; the padding keeps what it held. Sizes off the launch's rounding (W not a multiple
// of 8, H not of 6) and planes of different ranges, so a plane read from the wrong offset shows.
TEST_P(RgbWarpTest, KernelWarpsThreePackedPlanesIntoStridedOnes)
{
    const Frame f = {45, 29, 52};
    const float h[9] = {0.998f, -0.012f, 1.3f, 0.011f, 1.002f, -0.8f, 1e-5f, -2e-5f, 1.0f};
    const size_t packed = static_cast<size_t>(f.w) * f.h;
    const size_t strided = static_cast<size_t>(f.stride) * f.h;
    // Six bytes per pixel: three planes of two-byte samples.
    auto* src = reinterpret_cast<uint16_t*>(Alloc(static_cast<int>(6 * packed)));
    auto* dst = reinterpret_cast<uint16_t*>(Alloc(static_cast<int>(6 * strided)));
    for (int k = 0; k < 3; ++k) {
        for (size_t i = 0; i < packed; ++i) {
            // The planes take the separate ranges 0..16383, 20000..36383 and 40000..56383.
            src[k * packed + i] = static_cast<uint16_t>(k * 20000 + NextRandom() % 16384);
        }
    }
    // The marker 0xEEEE is 61166, above every source sample.
    std::fill(dst, dst + 3 * strided, uint16_t{0xEEEE});
    MakeFrame(f);  // the views the warp object reads its sizes from
    const WarpBlock block = {};
    RGBWarp warp(&input_, &output_, h, &block, 1, 0);
    // Has to run before the kernel call, which takes the warp object's clLut.
    ASSERT_EQ(warp.Initilize(), 0);
    ClMemObj srcMem;
    ClMemObj dstMem;
    ASSERT_EQ(srcMem.CreateClMemObj(reinterpret_cast<char*>(src), static_cast<unsigned>(6 * packed), true), 0);
    ASSERT_EQ(dstMem.CreateClMemObj(reinterpret_cast<char*>(dst), static_cast<unsigned>(6 * strided), true), 0);
    ASSERT_EQ(warp.RgbLanczosWarpCH(&srcMem, &dstMem, dstMem.GetShift(), &warp.clLut, f.w, f.stride,
                                    GetOpenclHandle()),
              0);
    // The kernel must have finished, and then the CPU's cached view be dropped, before dst is
    // read; with non-coherent memory the CPU could otherwise still see the fill value.
    ASSERT_EQ(clFinish(Queue()), CL_SUCCESS);
    ASSERT_TRUE(InvalidateCache(dst));
    for (int k = 0; k < 3; ++k) {
        // The twin gets the width as its stride because the source planes are packed.
        const std::vector<uint16_t> twin = TwinPlane(src + k * packed, f.w, f.h, f.w, h);
        for (int y = 0; y < f.h; ++y) {
            for (int x = 0; x < f.stride; ++x) {
                const uint16_t got = dst[k * strided + static_cast<size_t>(y) * f.stride + x];
                if (x >= f.w) {
                    ASSERT_EQ(got, 0xEEEE) << "padding, plane " << k << " at " << x << "," << y;
                } else if (!NearPhaseEdge(h, x, y)) {
                    // Where the source is off the frame, the twin holds the source plane's own
                    // sample, so the kernel has to write that value and not leave the marker.
                    // Pixel (44, 0) is such a case: its source x is about 45.19 with a width of
                    // 45.
                    ASSERT_EQ(got, twin[static_cast<size_t>(y) * f.w + x]) << "plane " << k << " at " << x << "," << y;
                }
            }
        }
    }
    EXPECT_EQ(ReleaseMemCl(srcMem), 0);
    EXPECT_EQ(ReleaseMemCl(dstMem), 0);
}

// The plane copy: rows of any length from unaligned offsets, nothing written past a row.
TEST_P(RgbWarpTest, PlaneCopyWritesRowsAndNothingBeyond)
{
    const int rows = 5;
    const int rowBytes = 37;  // two full chunks and a tail of 5
    const int srcPitch = 64;
    const int dstPitch = 48;
    // The 16 spare bytes leave room for the unaligned starts, 5 bytes into the source and 3 into
    // the destination.
    unsigned char* src = Alloc(srcPitch * rows + 16);
    unsigned char* dst = Alloc(dstPitch * rows + 16);
    for (int i = 0; i < srcPitch * rows + 16; ++i) {
        // As 7 is odd, any 256 consecutive bytes are all different, so a copy that is off by a few
        // bytes cannot pass.
        src[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    std::fill(dst, dst + dstPitch * rows + 16, 0xEE);
    ClMemObj srcMem;
    ClMemObj dstMem;
    ASSERT_EQ(srcMem.CreateClMemObj(reinterpret_cast<char*>(src), srcPitch * rows + 16, true), 0);
    // The buffer begins 3 bytes into the block, so the bytes in front of it can be checked as
    // well.
    ASSERT_EQ(dstMem.CreateClMemObj(reinterpret_cast<char*>(dst + 3), dstPitch * rows, true), 0);
    ASSERT_EQ(RgbLanczosWarpMemcpyGPU(&srcMem, srcMem.GetShift() + 5, &dstMem, rowBytes, rows, srcPitch, dstPitch,
                                      GetOpenclHandle()),
              0);
    ASSERT_EQ(clFinish(Queue()), CL_SUCCESS);
    ASSERT_TRUE(InvalidateCache(dst));
    for (int i = 0; i < dstPitch * rows + 16; ++i) {
        // Byte 53 is 50 bytes past the start, hence row 1, column 2, and must equal src[5 + 64 +
        // 2]. The first 3 bytes get row -1, and those from 243 on get row 5, so both must keep the
        // fill value.
        const int rel = i - 3;
        const int y = rel >= 0 ? rel / dstPitch : -1;
        const int x = rel >= 0 ? rel % dstPitch : -1;
        const bool copied = y >= 0 && y < rows && x < rowBytes;
        const unsigned char expected = copied ? src[5 + y * srcPitch + x] : 0xEE;
        ASSERT_EQ(dst[i], expected) << "byte " << i;
    }
    EXPECT_EQ(ReleaseMemCl(srcMem), 0);
    EXPECT_EQ(ReleaseMemCl(dstMem), 0);
}

// Runs every test of the fixture twice and names the runs after the memory model.
INSTANTIATE_TEST_SUITE_P(Memory, RgbWarpTest,
                         ::testing::Values(testhost::Coherence::kCoherent, testhost::Coherence::kNonCoherent),
                         [](const ::testing::TestParamInfo<testhost::Coherence>& info) {
                             return std::string(info.param == testhost::Coherence::kCoherent ? "Coherent"
                                                                                             : "NonCoherent");
                         });

}  // namespace
