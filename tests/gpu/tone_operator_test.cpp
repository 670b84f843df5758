// The tone operator of the network stand-ins: reproducible, NaN-free, the unity curve, mid-grey,
// knee and peak on flat patches, monotone on a ramp, black to -1, and its text statement.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nn_model.h"

namespace {

// Joins params to a fixed one-input, one-output statement, so each test varies only the size and
// the tone parameters. The input has six channels per pixel and the output one.
nnmodel::Model ToneModel(int width, int height, const std::string& params)
{
    const std::string text = "input in f32 " + std::to_string(width) + " " + std::to_string(height) +
                             " 6\noutput out f32 " + std::to_string(width) + " " + std::to_string(height) +
                             " 1\ntone out:0 in:0 " + params + "\n";
    nnmodel::Model model;
    std::string error;
    // A fatal ASSERT needs a void function, so a parse failure is only recorded here and the
    // caller still gets the model.
    EXPECT_TRUE(nnmodel::ParseModelText(text, &model, &error)) << error;
    return model;
}

std::vector<float> RunTone(const nnmodel::Model& model, const std::vector<float>& input)
{
    // 7 lies outside the output range of -1 to 1, so an element the run leaves unwritten fails the
    // callers' checks.
    std::vector<float> output(nnmodel::ElementCount(model.outputs[0]), 7.0f);
    const void* in[] = {input.data()};
    void* out[] = {output.data()};
    nnmodel::RunModel(model, in, out);
    return output;
}

// Maps 0..1 to the -1..1 range of the network: 0 gives -1, 0.5 gives 0 and 1 gives 1.
float Code(double v)
{
    return static_cast<float>(2.0 * v - 1.0);
}

// Base layout input of radiance X (1 = normal white): full-range view X / 4, normal view min(X, 1).
void SetPixel(std::vector<float>* input, size_t pixel, double x)
{
    float* p = input->data() + pixel * 6;
    // Only this channel separates radiances above white: X = 2 gives 0 here, while the normal view
    // below stays at 1, as it does for X = 1.
    p[0] = Code(x / 4.0);
    p[1] = Code(std::min(x, 1.0));
    p[2] = p[3] = p[4] = p[5] = 0.0f;
}

// The flat-patch test relies on these numbers: it decodes with gamma 2.2, expects 0.5 to stay put
// and uses 0.7 as the shadow exponent.
const char* const kTone = "layout=base skin=3 clo=0.7 gain=1.2 radius=4 eps=0.01 lift=0.1 gamma=2.2 knee=0.5";

TEST(ToneOperator, TwoRunsAreBitIdenticalAndFinite)
{
    const int w = 48, h = 40;
    const nnmodel::Model model = ToneModel(w, h, kTone);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> wide(-1e30f, 1e30f), unit(-1.0f, 1.0f);
    std::vector<float> input(static_cast<size_t>(w) * h * 6);
    for (size_t i = 0; i < input.size(); ++i) {
        // As 7 and the six channels share no factor, the huge values move through every channel:
        // pixel 0 channel 0, pixel 1 channel 1, and so on. Squaring 1e30 overflows a float, which
        // tests the finite check.
        input[i] = i % 7 == 0 ? wide(rng) : unit(rng);
    }
    const std::vector<float> a = RunTone(model, input);
    const std::vector<float> b = RunTone(model, input);
    // Comparing bytes also tells -0 from 0, but identical NaNs would pass, hence the loop that
    // follows.
    ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
    for (float v : a) {
        ASSERT_TRUE(std::isfinite(v));
        ASSERT_GE(v, -1.0f);
        ASSERT_LE(v, 1.0f);
    }
}

TEST(ToneOperator, UnityEncodesTheNormalView)
{
    const int w = 64, h = 16;
    const nnmodel::Model model =
        ToneModel(w, h, "layout=base skin=none clo=1 gain=1 radius=12 eps=0.01 highlight=0 gamma=2.2");
    std::vector<float> input(static_cast<size_t>(w) * h * 6);
    std::vector<double> x(static_cast<size_t>(w) * h);
    for (int i = 0; i < w * h; ++i) {
        // 37 is odd and w * h is 1024, so each of the 1024 exponent steps occurs once, and
        // neighbours in a row differ by at least half a stop.
        x[i] = std::pow(2.0, -14.0 + 16.0 * ((i * 37) % (w * h)) / (w * h));  // 2^-14 .. 4, scattered
        SetPixel(&input, i, x[i]);
    }
    const std::vector<float> out = RunTone(model, input);
    for (int i = 0; i < w * h; ++i) {
        // Just above 0.98 the radiance comes from the full view through the median ratio, whose
        // histogram step is 0.2 %: those are not the unity curve's to judge.
        if (x[i] >= 0.98 && x[i] < 1.02) {
            continue;
        }
        // Above white the expected output is 1; X = 0.25 gives about 0.065.
        const double want = 2.0 * std::pow(std::min(x[i], 1.0), 1.0 / 2.2) - 1.0;
        ASSERT_NEAR(out[i], want, 1e-5) << "X = " << x[i];
    }
}

TEST(ToneOperator, MidGreyKneeAndPeakOnFlatPatches)
{
    const int w = 128, h = 32;
    const double values[4] = {0.05, 0.18, 0.5, 2.0};
    const nnmodel::Model model = ToneModel(w, h, kTone);
    std::vector<float> input(static_cast<size_t>(w) * h * 6);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            SetPixel(&input, static_cast<size_t>(y) * w + x, values[x / 32]);
        }
    }
    const std::vector<float> out = RunTone(model, input);
    auto tone = [&](int patch) {
        // Samples the patch centre, for example column 48 for patch 1. That is 16 pixels from the
        // patch edge, well beyond the radius of 4.
        const double o = out[static_cast<size_t>(16) * w + patch * 32 + 16];
        return std::pow((o + 1.0) / 2.0, 2.2);
    };
    EXPECT_NEAR(tone(1), 0.18, 0.18 * 0.02);
    EXPECT_NEAR(tone(2), 0.5, 0.5 * 0.01);   // the knee stays
    EXPECT_NEAR(tone(3), 1.0, 1e-4);         // the peak reaches white
    // The power law pivots on mid-grey: 0.05 is expected to rise to about 0.073.
    EXPECT_NEAR(tone(0), 0.18 * std::pow(0.05 / 0.18, 0.7), 1e-3);  // shadows lifted by cLo
}

TEST(ToneOperator, MonotoneAlongASmoothRamp)
{
    const int w = 256, h = 8;
    const nnmodel::Model model = ToneModel(w, h, kTone);
    std::vector<float> input(static_cast<size_t>(w) * h * 6);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Runs from 0.001 to 3 in equal ratios of about 3.2 % per column, passing white near
            // column 220, so the ramp also covers the change from the normal view to the full one.
            SetPixel(&input, static_cast<size_t>(y) * w + x, 0.001 * std::pow(3000.0, x / (w - 1.0)));
        }
    }
    const std::vector<float> out = RunTone(model, input);
    for (int y = 0; y < h; ++y) {
        for (int x = 1; x < w; ++x) {
            // Equal neighbours are allowed, since the curve may flatten at white.
            ASSERT_GE(out[static_cast<size_t>(y) * w + x], out[static_cast<size_t>(y) * w + x - 1]) << x << "," << y;
        }
    }
}

TEST(ToneOperator, BlackGivesMinusOne)
{
    for (const char* params : {kTone, "layout=rgb skin=5 clo=0.7 gain=1.2 radius=12 lift=0.1"}) {
        const nnmodel::Model model = ToneModel(32, 32, params);
        // Sets all six channels to -1, so both layouts read zero radiance. The exact comparison
        // requires that neither lift nor gain raises black.
        const std::vector<float> out = RunTone(model, std::vector<float>(32 * 32 * 6, -1.0f));
        for (float v : out) {
            ASSERT_EQ(v, -1.0f) << params;
        }
    }
}

TEST(ToneOperator, TextStatementRefusesBadParameters)
{
    struct Case {
        const char* params;
        bool ok;
    } cases[] = {
        {"layout=rgb skin=5", true},
        {"layout=hdr", false},
        {"skin=6", false},  // the input has six channels
        {"radius=2.5", false},
        {"radius=300", false},
        {"eps=0", false},
        {"gamma=-1", false},
        {"knee=1.5", false},
        {"highlight=2", false},
        {"colour=1", false},
    };
    for (const Case& c : cases) {
        // The shape stays at 8 x 8 x 6 and each refused case carries one parameter, so that
        // parameter alone decides the result.
        const std::string text = std::string("input in f32 8 8 6\noutput out f32 8 8 1\ntone out:0 in:0 ") + c.params;
        nnmodel::Model model;
        std::string error;
        EXPECT_EQ(nnmodel::ParseModelText(text, &model, &error), c.ok) << c.params << ": " << error;
    }
    // The rgb layout reads five channels.
    nnmodel::Model model;
    std::string error;
    EXPECT_FALSE(nnmodel::ParseModelText("input in f32 8 8 4\noutput out f32 8 8 1\ntone out:0 in:0 layout=rgb",
                                         &model, &error));
}

}  // namespace
