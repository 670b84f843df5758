// The gain-map up-sampling with detail enhancement (UpsampleGainMapMeanDeGPU and its steps) on
// quarter-size fixtures: against the CPU twin of the whole chain, a constant map kept, a smooth
// analytic gain reproduced without block steps, no halo at a grey step, the tables, and the
// refinement -> up-sampling -> application chain on a constant map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/dump.h"
#include "common/mem_pool.h"
#include "drc/aidrc_driver.h"
#include "drc/deshoot.h"
#include "drc/drc_apply.h"
#include "drc/drc_twins.h"
#include "drc/gainmap_upsample.h"
#include "drc/refine_gainmap.h"
#include "pipeline/backend_test_util.h"
#include "support/test_support.h"

namespace {

using backendtest::Lcg;
using drctwin::Plane;
using testhost::Coherence;

// Depth of the dark grey plane. LightenOf needs it to place a sample in the 14-bit table: at 12
// bits a sample is scaled by 4 before the lookup.
constexpr int kBitWidthDark = 12;

// Half greys and the quarter map of a width x height image.
struct UpFixture {
    // Full-size width, height and row stride in samples; the half and quarter planes take their
    // sizes and strides from g.
    int w, h, s;
    DrcPlaneGeometry g;
    Plane guide;  // imgYD4
    Plane low;    // imgGray, 12 bits
    Plane quarter;
};

using HalfFn = std::function<int(int x, int y)>;
using QuarterFn = std::function<int(int x, int y)>;

// Builds the fixture from two per-pixel functions. Only the image area is written, so the padding
// at the end of each row stays 0.
UpFixture MakeUp(int w, int h, const HalfFn& lowAt, const QuarterFn& mapAt)
{
    UpFixture f;
    f.w = w;
    f.h = h;
    // The stride rounds the width up to a multiple of 64: 1002 gives 1065 / 64 = 16 and so 1024,
    // 75 gives 128, and 64 stays 64.
    f.s = (w + 63) / 64 * 64;
    f.g = DrcGeometryOf(w, h);
    f.guide.assign(f.g.H(), 0);
    f.low.assign(f.g.H(), 0);
    f.quarter.assign(f.g.Q(), 0);
    for (int y = 0; y < f.g.hh; ++y) {
        for (int x = 0; x < f.g.hw; ++x) {
            // The clamp to 12 bits also keeps the guide's shift by 4 within 16 bits: 4095 << 4 is
            // 65520.
            const int v = std::clamp(lowAt(x, y), 0, 4095);
            f.low[static_cast<size_t>(y) * f.g.halfStride + x] = static_cast<uint16_t>(v);
            f.guide[static_cast<size_t>(y) * f.g.halfStride + x] = static_cast<uint16_t>(v << 4);
        }
    }
    for (int y = 0; y < f.g.qh; ++y) {
        for (int x = 0; x < f.g.qw; ++x) {
            f.quarter[static_cast<size_t>(y) * f.g.qStride + x] =
                static_cast<uint16_t>(std::clamp(mapAt(x, y), 0, 65535));
        }
    }
    return f;
}

// The settings of one run, given alike to Run and UpTwin so that both sides compute the same case.
// A test changes only the fields it is about.
struct UpSwitches {
    bool deShoot = true;
    int detailGainInt = 256;
    float detailEps = 0.01f;
    float interception = 1.0f;
    int ndrDarkGain = 0;  // not 0: the digital-gain form with this gain
    int bitWidthDark = kBitWidthDark;
    bool lendWork = false;  // the application's work block lent to the up-sampling, as the driver does
};

// The 8-bit gain plane of the digital-gain form: every ratio-table region.
uint8_t GainMaskAt(size_t i)
{
    // 7 is odd, so any 256 consecutive indices give every byte value once. Run and UpTwin both
    // index the padded plane with i, which makes their masks identical.
    return static_cast<uint8_t>(i * 7 % 256);
}

// CPU reference of the chain: lighten the grey, double the quarter map, filter it by the guide,
// form the dark image, de-shoot, add the detail back, then double to full size and smooth. Each
// step reads buffers the previous ones wrote, so the order must follow the GPU's.
void UpTwin(const UpFixture& f, const UpSwitches& sw, Plane* full)
{
    const DrcPlaneGeometry& g = f.g;
    const int hs = g.halfStride;
    std::vector<uint16_t> lut(kLightenLutSize);
    FillLightenLut(lut.data(), sw.interception);
    // Starting from a copy gives the row padding the guide's values; the loop below replaces the
    // image columns alone. The lightened plane is used only as the de-shoot's guide.
    Plane grayTemp = f.guide;
    for (int y = 0; y < g.hh; ++y) {
        for (int x = 0; x < g.hw; ++x) {
            grayTemp[static_cast<size_t>(y) * hs + x] =
                LightenOf(lut.data(), f.low[static_cast<size_t>(y) * hs + x], sw.bitWidthDark);
        }
    }
    // Working planes at half size, padding included. gain carries the map through the whole
    // half-size part and is the input of the last doubling.
    Plane gain(g.H(), 0), grayTmp(g.H(), 0), A(g.H(), 0), B(g.H(), 0);
    std::vector<float> ca(g.H(), 0.0f), cb(g.H(), 0.0f);
    std::vector<uint32_t> input(g.H(), 0);
    // The target is twice the quarter size, not hw x hh, so the scale is exactly 2 even when the
    // half width is odd.
    drctwin::Up2(f.quarter.data(), g.qw, g.qh, g.qStride, gain.data(), 2 * g.qw, 2 * g.qh, hs);
    drctwin::GuidedCoeffs(gain.data(), f.guide.data(), ca.data(), cb.data(), kGuidedUpsampleEps, g.hw, g.hh, hs);
    // grayTmp is still zero before this call and is what the de-shoot and the detail steps work on
    // afterwards, so the filter has to be applied ahead of them.
    drctwin::GuidedApply(f.guide.data(), gain.data(), f.low.data(), ca.data(), cb.data(), grayTmp.data(), g.hw, g.hh,
                         hs);
    // Both forms fill input, which DetailAddBack takes below. The digital-gain form also needs the
    // 8-bit mask and the ratio table; the other form works from the gain alone.
    if (sw.ndrDarkGain != 0) {
        std::vector<uint8_t> mask(g.H()), ratio(kRatioLutSize);
        for (size_t i = 0; i < mask.size(); ++i) {
            mask[i] = GainMaskAt(i);
        }
        FillRatioLut(ratio.data());
        drctwin::DarkNdr(gain.data(), mask.data(), ratio.data(), input.data(), sw.ndrDarkGain, g.hw, g.hh, hs);
    } else {
        drctwin::DarkHdr(gain.data(), input.data(), 1, g.hw, g.hh, hs);
    }
    if (sw.deShoot) {
        DeshootParam p;
        InitDeshootParam(&p, 14);
        // ASSERT_EQ compiles only in a function returning void, so the finished map has to leave
        // through full instead of a return value. The de-shoot edits grayTmp in place, ahead of
        // the detail coefficients taken from it.
        ASSERT_EQ(DeShoot(&p, grayTmp.data(), grayTemp.data(), g.hw, g.hh, hs, 14), 0);
    }
    drctwin::DetailCoeffs(grayTmp.data(), A.data(), B.data(), DetailEpsInt(sw.detailEps), g.hw, g.hh, hs);
    drctwin::DetailAddBack(grayTmp.data(), A.data(), B.data(), gain.data(), input.data(), sw.detailGainInt, g.hw,
                           g.hh, hs);
    const size_t F = static_cast<size_t>(f.s) * f.h;
    Plane a(F, 0), b(F, 0);
    drctwin::Up2(gain.data(), g.hw, g.hh, hs, a.data(), f.w, f.h, f.s);
    // The passes swap source and target: 0, 2 and 4 write b, 1 and 3 write a. With five passes the
    // last result is in b; an even number would leave it in a.
    for (int pass = 0; pass < 5; ++pass) {
        if (pass % 2 == 0) {
            drctwin::Box3(a.data(), b.data(), f.w, f.h, f.s);
        } else {
            drctwin::Box3(b.data(), a.data(), f.w, f.h, f.s);
        }
    }
    *full = b;
}

// Each test runs once per memory coherence mode, given as the test parameter.
class UpsampleTest : public backendtest::PoolTest {
protected:
    // Copies a whole plane, padding included, into pool memory that the driver step can use.
    uint16_t* Pool(const Plane& values)
    {
        uint16_t* p = AllocOf<uint16_t>(values.size());
        std::copy(values.begin(), values.end(), p);
        return p;
    }
    // Runs the driver step on the fixture; the full map in *full.
    int Run(const UpFixture& f, const UpSwitches& sw, Plane* full)
    {
        // Zero initialisation leaves every pointer not set below null, so applyWork is null unless
        // the case lends it.
        DrcMem mem = {};
        DrcFrameParam hdr = {};
        hdr.use_de_shoot = sw.deShoot ? 1 : 0;
        hdr.lime.detailGainInt = sw.detailGainInt;
        hdr.lime.detailEps = sw.detailEps;
        hdr.lime.upsample_interception = sw.interception;
        mem.imgYD4 = Pool(f.guide);
        mem.imgGray = Pool(f.low);
        mem.drcMapDs = Pool(f.quarter);
        const size_t F = static_cast<size_t>(f.s) * f.h;
        mem.drcMap = Pool(Plane(F, 0));
        mem.gainMap = AllocOf<uint8_t>(f.g.H());
        if (sw.lendWork) {
            // The lent block is three full-size planes: 3 * 1024 * 750 = 2304000 samples at 1002 x
            // 750, but only 3 * 64 * 32 = 6144 at 64 x 32.
            mem.applyWork = Pool(Plane(3 * F, 0));
        }
        DgainFusionProcessParams dgain = {};
        // The digital-gain form is chosen by inDrc together with a gain. dgain is declared outside
        // this block because hdr keeps a pointer to it until the driver call. The low grey of this
        // form is the same plane as imgGray, which lets UpTwin use f.low for both forms.
        if (sw.ndrDarkGain != 0) {
            dgain.inDrc = 1;
            hdr.dgain = sw.ndrDarkGain;
            hdr.dgainFusionProcessParams = &dgain;
            mem.imgYLowDGainD4 = Pool(f.low);
            for (size_t i = 0; i < f.g.H(); ++i) {
                mem.gainMap[i] = GainMaskAt(i);
            }
        }
        const int ret = UpsampleGainMapMeanDeGPU(&hdr, &mem, f.w, f.h, f.s, sw.bitWidthDark);
        // The copy takes the row padding too and happens whatever the step returned, so callers
        // check the return value before they look at the map.
        full->assign(mem.drcMap, mem.drcMap + F);
        return ret;
    }
};

int Textured(int x, int y)
{
    // Stays between 600 and 2380, well inside 12 bits: up to 22 * 40 of fine texture plus 900 on
    // alternate 9 x 5 tiles. At (9, 0) it is 600 + 17 * 40 + 900 = 2180.
    return 600 + ((x * 7 + y * 13) % 23) * 40 + ((x / 9 + y / 5) % 2) * 900;
}

TEST_P(UpsampleTest, ChainMatchesItsTwin)
{
    // 1002 x 750 keeps the work planes in drcMap until the box passes; 64 x 32 (row padding wider
    // than the image) takes a block of its own. A lent work block holds the rest at 1002 x 750 and
    // is too small at 64 x 32.
    struct Case {
        bool deShoot;
        int ndr;
        int w, h;
        bool lend;
    };
    // The cases cross the de-shoot, the digital-gain form and the lent block with both sizes, so
    // each way of placing the work planes is held against the same twin.
    for (const Case& c : {Case{true, 0, 1002, 750, false}, Case{false, 0, 1002, 750, false},
                          Case{true, 2, 1002, 750, false}, Case{true, 0, 1002, 750, true},
                          Case{true, 2, 1002, 750, true}, Case{true, 0, 64, 32, false},
                          Case{true, 2, 64, 32, true}}) {
        const bool deShoot = c.deShoot;
        UpSwitches sw;
        sw.lendWork = c.lend;
        sw.deShoot = deShoot;
        // Differs from the default of 256 that the other tests keep, so the comparison also covers
        // a changed detail gain.
        sw.detailGainInt = 320;
        sw.ndrDarkGain = c.ndr;
        // The map repeats a ramp from 1500 to 2999 whose wraps are sharp drops, which gives the
        // filter edges unrelated to the grey.
        const UpFixture f =
            MakeUp(c.w, c.h, Textured, [](int x, int y) { return 1500 + (x * 11 + y * 5) % 1500; });
        Plane gpu, cpu;
        ASSERT_EQ(Run(f, sw, &gpu), 0);
        UpTwin(f, sw, &cpu);
        // Two measures: worst bounds the size of a deviation, differ how many pixels have one. Row
        // padding is left out of both.
        int worst = 0;
        size_t differ = 0;
        for (int y = 0; y < f.h; ++y) {
            for (int x = 0; x < f.w; ++x) {
                const size_t i = static_cast<size_t>(y) * f.s + x;
                // The 16-bit samples are promoted to int, so the difference can be negative before
                // abs.
                const int d = std::abs(gpu[i] - cpu[i]);
                worst = std::max(worst, d);
                differ += d != 0;
            }
        }
        // The guided filter is in floats (its twin does the same operations): at most 1 on its
        // output, which the integer steps after it carry on.
        EXPECT_LE(worst, 2) << deShoot;
        // Fewer than 1% of the pixels may differ. The division is in integers: the limit is 7515
        // at 1002 x 750 and 20 at 64 x 32, so at most 19 there.
        EXPECT_LT(differ, static_cast<size_t>(f.w) * f.h / 100) << deShoot;
    }
}

// A constant has no covariance with the guide, so none of the grey's texture may show up in the
// map, even where the grey jumps by 900. The 1 allowed is for rounding.
TEST_P(UpsampleTest, ConstantMapStaysConstant)
{
    for (int w : {1002, 4000}) {
        const int h = w == 1002 ? 750 : 3000;
        const UpFixture f = MakeUp(w, h, Textured, [](int, int) { return 2048; });
        Plane full;
        ASSERT_EQ(Run(f, UpSwitches(), &full), 0);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                ASSERT_NEAR(full[static_cast<size_t>(y) * f.s + x], 2048, 1) << w << ": " << x << "," << y;
            }
        }
    }
}

// Quarter sample positions of full-size pixels: (X + 0.5) / 4 - 0.5.
double SmoothGain(double qx)
{
    // Swings between 1024 and 3072 with a period of 80 quarter samples, which is 320 full-size
    // pixels.
    return 2048.0 * (1.0 + 0.5 * std::sin(2.0 * M_PI * qx / 80.0));
}

TEST_P(UpsampleTest, SmoothGainIsReproducedWithoutBlockSteps)
{
    for (int w : {1002, 4000}) {
        const int h = w == 1002 ? 750 : 3000;
        // The grey varies by only 2 codes, so the guide adds next to nothing and the result shows
        // the interpolation itself.
        const UpFixture f = MakeUp(w, h, [](int x, int y) { return 1500 + (x + y) % 3; },
                                   [](int x, int) { return static_cast<int>(std::lround(SmoothGain(x))); });
        Plane full;
        ASSERT_EQ(Run(f, UpSwitches(), &full), 0);
        double worstErr = 0.0, worstCurve = 0.0;
        // The gain depends on x alone, so a sample of the rows is enough.
        for (int y = 0; y < h; y += 37) {
            const uint16_t* row = full.data() + static_cast<size_t>(y) * f.s;
            // The border of 16 pixels keeps edge handling out of the measurement. The right limit
            // comes from 4 * qw, the columns the quarter map covers, which need not equal w.
            for (int x = 16; x < 4 * f.g.qw - 16; ++x) {
                // Pixel centres are mapped to quarter positions: x = 16 lies at 16.5 / 4 - 0.5 =
                // 3.625.
                const double want = SmoothGain((x + 0.5) / 4.0 - 0.5);
                worstErr = std::max(worstErr, std::abs(row[x] - want) / want);
                // The relative second difference shows a kink between neighbouring pixels that the
                // error bound would let pass. The sine itself reaches about 0.0004 and rounding to
                // integers about 0.002 at the lowest gain, so 0.005 leaves room for both but not
                // for a step of 6 codes at 1024.
                const double curve = std::abs(row[x + 1] - 2.0 * row[x] + row[x - 1]) / row[x];
                worstCurve = std::max(worstCurve, curve);
            }
        }
        EXPECT_LT(worstErr, 0.01) << w;
        EXPECT_LT(worstCurve, 0.005) << w;
    }
}

TEST_P(UpsampleTest, NoHaloAtAGreyStep)
{
    const int w = 1002, h = 750;
    const int edgeHalf = 250;  // half-size column of the step, full-size column 500
    // Grey and gain step at the same place: half column 250 and quarter column 125 both begin at
    // full-size column 500. The dark side has the high gain, as a tone map would give.
    const UpFixture f = MakeUp(w, h, [&](int x, int) { return x < edgeHalf ? 500 : 3000; },
                               [&](int x, int) { return 2 * x < edgeHalf ? 4096 : 1536; });
    Plane full;
    ASSERT_EQ(Run(f, UpSwitches(), &full), 0);
    const int edge = 2 * edgeHalf;
    for (int y = 20; y < h - 20; y += 50) {
        const uint16_t* row = full.data() + static_cast<size_t>(y) * f.s;
        for (int x = 0; x < w; ++x) {
            // The transition itself is exempt, 8 pixels to each side, since doubling and five box
            // passes spread the edge. Beyond that band an overshoot counts as a halo.
            if (std::abs(x - edge) <= 8) {
                continue;
            }
            // 3% of the plateau is about 123 codes on the dark side and 46 on the bright side.
            const double plateau = x < edge ? 4096.0 : 1536.0;
            ASSERT_LE(std::abs(row[x] - plateau), 0.03 * plateau) << x << "," << y;
        }
    }
}

// drcMapDs is left null by the zero initialisation while the other planes are valid, so the error
// code can only come from the missing map.
TEST_P(UpsampleTest, NullQuarterMapIsRefusedBeforeAnyAllocation)
{
    DrcMem mem = {};
    DrcFrameParam hdr = {};
    const UpFixture f = MakeUp(64, 32, Textured, [](int, int) { return 2048; });
    mem.imgYD4 = Pool(f.guide);
    mem.imgGray = Pool(f.low);
    mem.drcMap = Pool(Plane(static_cast<size_t>(f.s) * f.h, 0));
    // Taken after the fixture's own planes are allocated, so a difference would come from the call
    // alone.
    const int before = testhost::Counters().mallocCalls;
    EXPECT_EQ(UpsampleGainMapMeanDeGPU(&hdr, &mem, f.w, f.h, f.s, kBitWidthDark), -995);
    EXPECT_EQ(testhost::Counters().mallocCalls, before);
}

// A constant map through the three GPU stages on a smooth scene: refinement (with the de-shoot),
// up-sampling and application keep it within 1 and the output at the unity tone.
TEST_P(UpsampleTest, ConstantMapSurvivesRefinementUpsamplingAndApplication)
{
    const int w = 1002, h = 750;
    const int s = (w + 63) / 64 * 64;
    const DrcPlaneGeometry g = DrcGeometryOf(w, h);
    // A linear ramp from 800 to about 2176, inside 12 bits. Being linear, its mean over a block
    // equals its value at the block's centre.
    auto grey = [](double x, double y) { return 800.0 + x + y / 2.0; };  // 12-bit, full-size pixels
    // Samples the ramp at the centre of a factor x factor block. For factor 4 at (0, 0) the centre
    // is (1.5, 1.5), giving 802.25 and so 802; for factor 2 it is 800.75 and so 801.
    auto mean = [&](int factor, int x, int y) {
        return static_cast<uint16_t>(std::lround(grey(factor * x + (factor - 1) / 2.0, factor * y + (factor - 1) / 2.0)));
    };
    Plane quarterGrey(g.Q(), 0), quarterMap(g.Q(), 0), net(512 * 512, 0), half(g.H(), 0), halfGuide(g.H(), 0);
    for (int y = 0; y < g.qh; ++y) {
        for (int x = 0; x < g.qw; ++x) {
            quarterGrey[static_cast<size_t>(y) * g.qStride + x] = mean(4, x, y);
            quarterMap[static_cast<size_t>(y) * g.qStride + x] = 2048;
        }
    }
    for (int j = 0; j < 512; ++j) {
        for (int i = 0; i < 512; ++i) {
            // Centre of net cell (i, j) in quarter samples. The next line turns it into a
            // full-size position, 4 * qx + 1.5, and multiplies by 4 to bring the 12-bit grey to 14
            // bits. Any offset here would make the net's grey disagree with quarterGrey.
            const double qx = (i + 0.5) * g.qw / 512.0 - 0.5, qy = (j + 0.5) * g.qh / 512.0 - 0.5;
            net[static_cast<size_t>(j) * 512 + i] = static_cast<uint16_t>(std::lround(4.0 * grey(4 * qx + 1.5, 4 * qy + 1.5)));
        }
    }
    for (int y = 0; y < g.hh; ++y) {
        for (int x = 0; x < g.hw; ++x) {
            half[static_cast<size_t>(y) * g.halfStride + x] = mean(2, x, y);
            // The same relation as in MakeUp: the guide is the 12-bit half grey shifted up by 4.
            halfGuide[static_cast<size_t>(y) * g.halfStride + x] = static_cast<uint16_t>(mean(2, x, y) << 4);
        }
    }
    DrcMem mem = {};
    DrcFrameParam hdr = {};
    hdr.use_de_shoot = 1;
    hdr.lime.detailGainInt = 256;
    hdr.lime.detailEps = 0.01f;
    hdr.lime.upsample_interception = 1.0f;
    hdr.quarterWidth = g.qw;
    hdr.quarterHeight = g.qh;
    hdr.quarterStride = g.qStride;
    mem.imgGrayDarkD16 = Pool(quarterGrey);
    mem.drcMapDs = Pool(quarterMap);
    // Starts at zero, is handed to the refinement through mem and is read again by
    // FillGuideImageDrc. The cast only changes the signedness of the samples.
    mem.drcGuideD16 = reinterpret_cast<int16_t*>(Pool(Plane(g.Q(), 0)));
    // Refinement goes first because mem carries the quarter map on to the up-sampling and the
    // guide on to the application.
    ASSERT_EQ(RefineGainmapGPU(&mem, &hdr, Pool(net), g.qw, g.qh, g.qStride), 0);
    mem.imgYD4 = Pool(halfGuide);
    mem.imgGray = Pool(half);
    const size_t plane = static_cast<size_t>(s) * h;
    mem.drcMap = Pool(Plane(plane, 0));
    mem.gainMap = AllocOf<uint8_t>(g.H());
    ASSERT_EQ(UpsampleGainMapMeanDeGPU(&hdr, &mem, w, h, s, kBitWidthDark), 0);

    // The application's input is planar: channel c starts at c * plane. All three channels hold
    // the same grey.
    Plane rgb(3 * plane, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) {
                rgb[c * plane + static_cast<size_t>(y) * s + x] = static_cast<uint16_t>(std::lround(grey(x, y)));
            }
        }
    }
    DeCpuParam de = {};
    de.width = w;
    de.height = h;
    de.stride = s;
    // The output range is 14 bits, 16383 at most, while the dark input ends at 4095, its 12-bit
    // maximum.
    de.bits = 14;
    de.maxValue = 16383;
    de.maxU16 = 65535;
    de.maxValueThDark = 4095;
    de.drcMap = mem.drcMap;
    de.rgbData = Pool(rgb);
    de.guideImageDrc = Pool(Plane(plane, 0));
    de.tempData = Pool(Plane(3 * plane, 0));
    de.imageDrc = Pool(Plane(plane, 0));
    de.imageY = Pool(Plane(plane, 0));
    // Brings the quarter-size guide to full size, so it has to come after the refinement and
    // before the application.
    FillGuideImageDrc(mem.drcGuideD16, de.guideImageDrc, g.qw, g.qh, g.qStride, w, h, s);
    ASSERT_EQ(YVFusionAndCorrectDrcLumaGpu(&de, nullptr), 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * s + x;
            // de.drcMap is the memory the up-sampling wrote, so this checks the map as it stands
            // after both stages.
            ASSERT_NEAR(de.drcMap[i], 2048, 1) << x << "," << y;
            // At unity tone only the depth changes, from 12 to 14 bits: 800 becomes 3200. The grey
            // is rounded before the multiplication because the input was, so 800.5 counts as 801
            // and gives 3204.
            const int want = 4 * static_cast<int>(std::lround(grey(x, y)));
            // The output is interleaved, unlike the planar input: three samples per pixel, 3 * s
            // per row. The + 1 picks the middle channel.
            ASSERT_NEAR(de.rgbData[3 * static_cast<size_t>(y) * s + 3 * x + 1], want, 1) << x << "," << y;
        }
    }
}

// The de-shoot's guide the GPU forms is the lighten table over the dark grey, LightenOf's, at each
// bit width (the table indexed above, at and below 14 bits) and at half widths that are not a
// whole number of the kernel's items.
TEST_P(UpsampleTest, LightenGuideIsTheTableOverTheDarkGrey)
{
    namespace fs = std::filesystem;
    fs::create_directories(g_dumpDir);
    // Directory and name are joined as plain strings, so g_dumpDir has to end in its own
    // separator.
    const std::string path = g_dumpDir + "detail_enhance_imgGrayTemp_OPENCL.dat";
    for (const auto& [w, h] : {std::pair{75, 22}, std::pair{1002, 750}}) {
        // The three depths take the three index paths: a 12-bit sample is multiplied by 4, a
        // 14-bit one is used as it is and a 16-bit one is divided by 4. The samples themselves
        // stay below 4096 throughout.
        for (int bits : {12, 14, 16}) {
            const UpFixture f = MakeUp(w, h, [](int x, int y) { return (x * 131 + y * 977) % 4096; },
                                       [](int, int) { return 2048; });
            UpSwitches sw;
            // A value other than 1 is needed here: at 1 the table is the identity and a skipped
            // lookup could go unnoticed.
            sw.interception = 0.5f;
            sw.bitWidthDark = bits;
            // Removes an earlier dump, so the file read below can only come from this run.
            fs::remove(path);
            {
                // Both properties are needed for the dump. The inner block ends their scope before
                // the file is read.
                ScopedProperty gate("vendor.debug.orvane.openDump", "1");
                ScopedProperty detail("vendor.ORVANE.AIDRC.Detail.dumpimg", "1");
                Plane full;
                ASSERT_EQ(Run(f, sw, &full), 0);
            }
            std::ifstream in(path, std::ios::binary);
            ASSERT_TRUE(in.good()) << path;
            std::vector<uint16_t> lut(kLightenLutSize);
            FillLightenLut(lut.data(), sw.interception);
            // The dump has no row padding: its rows are hw samples long, while f.low has rows of
            // halfStride. The comparison below therefore uses two different indices.
            Plane got(static_cast<size_t>(f.g.hw) * f.g.hh);
            in.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size() * 2));
            ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(got.size() * 2));
            // Mismatches are counted, so a wrong table gives one message per size and depth
            // instead of one per pixel.
            int wrong = 0;
            for (int y = 0; y < f.g.hh; ++y) {
                for (int x = 0; x < f.g.hw; ++x) {
                    const uint16_t want =
                        LightenOf(lut.data(), f.low[static_cast<size_t>(y) * f.g.halfStride + x], bits);
                    wrong += got[static_cast<size_t>(y) * f.g.hw + x] != want;
                }
            }
            EXPECT_EQ(wrong, 0) << w << "x" << h << " at " << bits << " bits";
            fs::remove(path);
        }
    }
}

// The detail dumps go under the dump directory, not the working directory.
TEST_P(UpsampleTest, DetailDumpsLandInTheDumpDirectory)
{
    namespace fs = std::filesystem;
    fs::create_directories(g_dumpDir);
    const char* names[] = {"detail_enhance_img_gray_tmp_out_before_OPENCL.dat", "DeShoot_imageTmp_out.dat",
                           "drc3-8drcMap_DetailEnhanceSecondGpuProcess.dat"};
    for (const char* name : names) {
        fs::remove(g_dumpDir + name);
        // A leftover of the same name in the working directory would fail the check that nothing
        // lands there, so both places are cleared first.
        fs::remove(name);
    }
    {
        ScopedProperty gate("vendor.debug.orvane.openDump", "1");
        ScopedProperty detail("vendor.ORVANE.AIDRC.Detail.dumpimg", "1");
        const UpFixture f = MakeUp(64, 32, Textured, [](int, int) { return 2048; });
        Plane full;
        // The default switches keep the de-shoot on, and one of the three expected dumps comes
        // from that step.
        ASSERT_EQ(Run(f, UpSwitches(), &full), 0);
    }
    for (const char* name : names) {
        EXPECT_TRUE(fs::exists(g_dumpDir + name)) << name;
        EXPECT_FALSE(fs::exists(name)) << name;
        fs::remove(g_dumpDir + name);
    }
}

// The ratio is 255 up to 80 and 0 from 140 on, with a straight fall between: at 110 it is 255 * 30
// / 60 = 127.5, cut to 127.
TEST(GainMapTables, RatioAndLightenTables)
{
    uint8_t ratio[kRatioLutSize];
    FillRatioLut(ratio);
    EXPECT_EQ(ratio[0], 255);
    EXPECT_EQ(ratio[79], 255);
    EXPECT_EQ(ratio[80], 255);
    EXPECT_EQ(ratio[110], 127);
    EXPECT_EQ(ratio[140], 0);
    EXPECT_EQ(ratio[255], 0);
    std::vector<uint16_t> lut(kLightenLutSize);
    FillLightenLut(lut.data(), 1.0f);
    // With an interception of 1 the table is the identity. The stride of 97 samples it over its
    // whole length.
    for (int i = 0; i < kLightenLutSize; i += 97) {
        ASSERT_EQ(lut[i], i);
    }
    FillLightenLut(lut.data(), 0.5f);
    EXPECT_NEAR(lut[100], 200, 2);  // about i / k for small i
    // The top entry stays at 16383, so lightening raises the dark end without exceeding 14 bits.
    EXPECT_EQ(lut[16383], 16383);
    // The 12-bit sample indexes the 14-bit table at its own place, clamped.
    FillLightenLut(lut.data(), 1.0f);
    // The table is the identity again, so the results show the index: 1000 * 4 = 4000, 32000 * 4 =
    // 128000 held at 16383, and 40000 / 4 = 10000.
    EXPECT_EQ(LightenOf(lut.data(), 1000, 12), 4000);
    EXPECT_EQ(LightenOf(lut.data(), 32000, 12), 16383);
    EXPECT_EQ(LightenOf(lut.data(), 40000, 16), 10000);
}

// Runs every TEST_P above on coherent and on non-coherent memory; the table test needs no device
// memory and runs once.
INSTANTIATE_TEST_SUITE_P(Memory, UpsampleTest, ::testing::Values(Coherence::kCoherent, Coherence::kNonCoherent),
                         backendtest::CoherenceName);

}  // namespace
