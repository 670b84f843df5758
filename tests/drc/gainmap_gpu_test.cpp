// The gain-map kernels on PoCL against their CPU twins (tests/drc/drc_twins.h and the CPU
// de-shoot): the box filter and its double and triple passes, the pretreat's x2, the de-shoot, the
// quarter-size refinement and the application, bit for bit, in both memory models; and the cache
// faults of the refinement and the application.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "common/mem_pool.h"
#include "drc/boxfilter_gpu.h"
#include "drc/deshoot.h"
#include "drc/drc_apply.h"
#include "drc/drc_cl_wrap.h"
#include "drc/gainmap_upsample.h"
#include "drc/refine_gainmap.h"
#include "drc/drc_twins.h"
#include "gpu/mat.h"
#include "pipeline/backend_test_util.h"

namespace {

using backendtest::Lcg;
using drctwin::Plane;
using testhost::Coherence;

// Planes live in pool memory so that CPU and device can share them, and the cl_mem objects wrapped
// round them are collected in mems_. A test can therefore wrap planes inline, in the middle of a
// call, without releasing anything itself.
class GainMapGpuTest : public backendtest::PoolTest {
protected:
    uint16_t* Pool(size_t count) { return AllocOf<uint16_t>(count); }
    uint16_t* Pool(const Plane& values)
    {
        uint16_t* p = Pool(values.size());
        std::copy(values.begin(), values.end(), p);
        return p;
    }
    // The device's copy on the CPU.
    static Plane Read(uint16_t* p, size_t count)
    {
        // The kernels must have finished before the cache is invalidated. In the other order the
        // CPU could load old samples again while the device is still writing, and a correct kernel
        // would fail the comparison.
        EXPECT_EQ(clFinish(Queue()), CL_SUCCESS);
        EXPECT_TRUE(InvalidateCache(p));
        return Plane(p, p + count);
    }
    // count is in 16-bit samples, hence count * 2 bytes. The offset travels with the memory object
    // because the plane need not start at the object's beginning. The object stays valid until
    // TearDown, so callers must not release it.
    ClPlane Wrap(uint16_t* p, size_t count)
    {
        ClPlane plane = {nullptr, 0};
        EXPECT_EQ(WrapDrcPlane("test", p, count * 2, &plane.mem, &plane.offset), CL_SUCCESS);
        mems_.push_back(plane.mem);
        return plane;
    }
    // The wrappers refer to pool blocks, so they are released before the base class takes down
    // what lies under them.
    void TearDown() override
    {
        for (cl_mem& m : mems_) {
            ReleaseMemCl(&m);
        }
        backendtest::PoolTest::TearDown();
    }
    std::vector<cl_mem> mems_;
};

// The generator is seeded, so the same seed and size give the same plane again and a mismatch can
// be reproduced. A bound of 65536 covers the whole 16-bit range.
Plane Random(size_t n, uint32_t seed, int below)
{
    Lcg lcg(seed);
    Plane p(n);
    for (auto& v : p) {
        v = static_cast<uint16_t>(lcg.Below(below));
    }
    return p;
}

// Rows of x samples of the planes compared (padding excluded).
void ExpectRowsEqual(const Plane& got, const Plane& want, int w, int h, int s, const char* what)
{
    // Both loops stop after five mismatches. A kernel that is wrong everywhere would otherwise
    // report millions of samples.
    int bad = 0;
    for (int y = 0; y < h && bad < 5; ++y) {
        for (int x = 0; x < w && bad < 5; ++x) {
            const size_t i = static_cast<size_t>(y) * s + x;
            if (got[i] != want[i]) {
                ADD_FAILURE() << what << " differs at (" << x << ", " << y << "): " << got[i] << " vs " << want[i];
                ++bad;
            }
        }
    }
}

// ---- box filter ----

TEST_P(GainMapGpuTest, BoxFilterMatchesItsTwinAtAnyWidth)
{
    for (int width : {4000, 4003, 1}) {
        const int height = 5;
        // The pitch is the width rounded up to a multiple of 64 samples: 4000 and 4003 both give
        // 4032, and 1 gives 64. Each width here thus leaves padding in which a stray write can be
        // seen.
        const int stride = (width + 63) / 64 * 64;
        const size_t n = static_cast<size_t>(stride) * height;
        const Plane in = Random(n, 7u + width, 65536);
        uint16_t* src = Pool(in);
        // The output starts at 0, which is what the padding check below relies on: a sample there
        // that is no longer 0 was written by the kernel.
        uint16_t* dst = Pool(Plane(n, 0));
        const ClPlane a = Wrap(src, n);
        const ClPlane b = Wrap(dst, n);
        ASSERT_EQ(BoxfilterGpuProcess(a, b, GetOpenclHandle(), width, height, stride), 0);
        Plane want(n, 0);
        drctwin::Box3(in.data(), want.data(), width, height, stride);
        ExpectRowsEqual(Read(dst, n), want, width, height, stride, "box");
        // The padding past the width is not written.
        const Plane got = Read(dst, n);
        for (int x = width; x < stride; ++x) {
            ASSERT_EQ(got[x], 0) << width;
        }
    }
}

// The double pass gives two single passes' result, borders included: widths with and without a
// vector tail, a single column, heights below and at the window of the double pass.
TEST_P(GainMapGpuTest, DoubleBoxPassEqualsTwoPasses)
{
    // 4000 divides evenly by any vector length up to 32, while 4003 leaves three samples over. The
    // small sizes leave little or no interior, so border handling decides nearly the whole result.
    for (const auto& [width, height] : {std::pair{4000, 7}, std::pair{4003, 5}, std::pair{37, 3}, std::pair{1, 6},
                                        std::pair{29, 1}, std::pair{130, 2}}) {
        SCOPED_TRACE(width);
        const int stride = (width + 63) / 64 * 64;
        const size_t n = static_cast<size_t>(stride) * height;
        const Plane in = Random(n, 3u + width, 65536);
        uint16_t* src = Pool(in);
        uint16_t* dst = Pool(Plane(n, 0));
        ASSERT_EQ(BoxfilterTwiceGpuProcess(Wrap(src, n), Wrap(dst, n), GetOpenclHandle(), width, height, stride), 0);
        // The twin stores a rounded 16-bit plane between the passes. The combined kernel must
        // round at the same point: summing over the wider window and rounding once at the end
        // could differ by a step.
        Plane once(n, 0), twice(n, 0);
        drctwin::Box3(in.data(), once.data(), width, height, stride);
        drctwin::Box3(once.data(), twice.data(), width, height, stride);
        const Plane got = Read(dst, n);
        ExpectRowsEqual(got, twice, width, height, stride, "double box");
        for (int x = width; x < stride; ++x) {
            ASSERT_EQ(got[x], 0);
        }
    }
}

// The triple pass gives three single passes' result, borders included: heights with and without
// item rows whose window lies inside, widths with and without a vector tail, down to one column
// and one row.
TEST_P(GainMapGpuTest, TripleBoxPassEqualsThreePasses)
{
    for (const auto& [width, height] : {std::pair{4000, 13}, std::pair{4003, 11}, std::pair{4000, 7},
                                        std::pair{37, 3}, std::pair{1, 6}, std::pair{29, 1}, std::pair{130, 2},
                                        std::pair{16, 9}, std::pair{19, 15}}) {
        SCOPED_TRACE(testing::Message() << width << "x" << height);
        const int stride = (width + 63) / 64 * 64;
        const size_t n = static_cast<size_t>(stride) * height;
        const Plane in = Random(n, 5u + width, 65536);
        uint16_t* src = Pool(in);
        uint16_t* dst = Pool(Plane(n, 0));
        ASSERT_EQ(BoxfilterThriceGpuProcess(Wrap(src, n), Wrap(dst, n), GetOpenclHandle(), width, height, stride), 0);
        // Two planes serve three passes. The last one reads b and writes over a, so source and
        // destination stay apart and a ends up holding the third result.
        Plane a(n, 0), b(n, 0);
        drctwin::Box3(in.data(), a.data(), width, height, stride);
        drctwin::Box3(a.data(), b.data(), width, height, stride);
        drctwin::Box3(b.data(), a.data(), width, height, stride);
        const Plane got = Read(dst, n);
        ExpectRowsEqual(got, a, width, height, stride, "triple box");
        for (int y = 0; y < height; ++y) {
            for (int x = width; x < stride; ++x) {
                ASSERT_EQ(got[static_cast<size_t>(y) * stride + x], 0);
            }
        }
    }
}

// The pretreat's x2 (items of four quarter samples) is the twin's at quarter widths with and
// without a vector tail, down to one sample.
TEST_P(GainMapGpuTest, PretreatIsTheTwinsUpsampling)
{
    // In items of four, 250 samples leave 2 after 62 items, 17 leave 1 after four, and a width of
    // 1 fills no item at all.
    for (const auto& [qw, qh] : {std::pair{250, 187}, std::pair{17, 5}, std::pair{6, 3}, std::pair{1, 1}}) {
        SCOPED_TRACE(testing::Message() << qw << "x" << qh);
        UpsGainMapDeParam param = {};
        param.quarterWidth = qw;
        param.quarterHeight = qh;
        param.quarterStride = (qw + 63) / 64 * 64;
        // The half-size pitch is rounded on its own and is not simply twice the quarter pitch. A
        // width of 250 gives 256 and 512, but 17 gives 64 for both, since 34 samples still fit in
        // 64.
        param.halfStride = (2 * qw + 63) / 64 * 64;
        const size_t qn = static_cast<size_t>(param.quarterStride) * qh;
        const size_t hn = static_cast<size_t>(param.halfStride) * 2 * qh;
        const Plane quarter = Random(qn, 11u + qw, 65536);
        uint16_t* half = Pool(Plane(hn, 0));
        const ClPlane q = Wrap(Pool(quarter), qn);
        const ClPlane h = Wrap(half, hn);
        UpsGainMapDeGpuParam gpu = {};
        // The quarter plane stands in every input field, so each of them holds a real memory
        // object. The expected output depends on the quarter samples alone, and the result goes to
        // clDrcMapGray.
        gpu.clDrcMapDs = gpu.clLightenLut = gpu.clImgGrayLow = gpu.clImgGray = q.mem;
        gpu.offDrcMapDs = gpu.offImgGrayLow = gpu.offImgGray = q.offset;
        gpu.clDrcMapGray = h.mem;
        gpu.offDrcMapGray = h.offset;
        ASSERT_EQ(GuidedPretreatGpuProcess(&param, &gpu, GetOpenclHandle()), 0);
        Plane want(hn, 0);
        drctwin::Up2(quarter.data(), qw, qh, param.quarterStride, want.data(), 2 * qw, 2 * qh, param.halfStride);
        ExpectRowsEqual(Read(half, hn), want, 2 * qw, 2 * qh, param.halfStride, "pretreat");
    }
}

// A flat plane must come through unchanged right up to the corners, which holds only if the
// weights add up to one there too. Dividing a corner's four samples by a full count of nine would
// turn 2048 into 910. The width of 4003 brings in the tail samples as well.
TEST_P(GainMapGpuTest, BoxFilterKeepsAConstantPlane)
{
    const int width = 4003, height = 4, stride = 4032;
    const size_t n = static_cast<size_t>(stride) * height;
    uint16_t* src = Pool(Plane(n, 2048));
    uint16_t* dst = Pool(Plane(n, 0));
    ASSERT_EQ(BoxfilterGpuProcess(Wrap(src, n), Wrap(dst, n), GetOpenclHandle(), width, height, stride), 0);
    ExpectRowsEqual(Read(dst, n), Plane(n, 2048), width, height, stride, "constant");
}

// The CPU 8-bit box filter (not on the road): in-image windows, a negative radius gives 0.
TEST_P(GainMapGpuTest, CpuBoxFilterAveragesTheInImageWindow)
{
    const int w = 5, h = 4, stride = 8;
    std::vector<unsigned char> src(static_cast<size_t>(stride) * h, 0), dst(src.size(), 0);
    // The loop runs over the whole pitch, so the padding holds values too. A window that reached
    // past the width would pick them up and change the mean.
    for (int i = 0; i < stride * h; ++i) {
        src[i] = static_cast<unsigned char>(i * 13 % 251);
    }
    ASSERT_EQ(Boxfilter(src.data(), dst.data(), w, h, stride, 1), 0);
    // With this fill the four samples are 0, 13, 104 and 117. Their sum of 234 plus 2 for
    // rounding, divided by 4, gives 59.
    EXPECT_EQ(dst[0], (src[0] + src[1] + src[stride] + src[stride + 1] + 2) / 4);  // a corner: 4 samples
    // Sample (2, 1), whose nine neighbours all lie inside the 5 x 4 image.
    const int c = stride + 2;
    int sum = 0;
    for (int j = -1; j <= 1; ++j) {
        for (int i = -1; i <= 1; ++i) {
            sum += src[c + j * stride + i];
        }
    }
    // The nine samples add up to 1170, and (1170 + 4) / 9 gives 130. Adding 4, half of nine
    // rounded down, makes the division round to nearest.
    EXPECT_EQ(dst[c], (sum + 4) / 9);
    ASSERT_EQ(Boxfilter(src.data(), dst.data(), w, h, stride, -1), 0);
    // The call before left 130 here, so a 0 shows that the negative radius really writes its
    // result and does not just return.
    EXPECT_EQ(dst[c], 0);
}

// ---- de-shoot ----

struct ShootCase {
    const char* name;
    int width, height;
    int kind;  // 0 edges, 1 saturated guide, 2 flat guide, 3 bright plane
};

// img and guide of a case at 14 bits.
void ShootFixture(const ShootCase& c, int stride, Plane* img, Plane* guide)
{
    const size_t n = static_cast<size_t>(stride) * c.height;
    img->assign(n, 0);
    guide->assign(n, 0);
    // The seed depends on the kind alone, so a case gets the same samples whenever it is built
    // with the same size, whatever bit depth the test goes on to use.
    Lcg lcg(11u + c.kind);
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            const size_t i = static_cast<size_t>(y) * stride + x;
            int g = 0;
            int v = 0;
            switch (c.kind) {
                case 0:  // a guide with steps; the image with halos against them
                    // The guide steps through three levels, 400, 3400 and 6400, plus up to 199 of
                    // noise. At x = 5, y = 0 the index is (1 + 0) % 3 = 1, so g lies in 3400 to
                    // 3599.
                    g = ((x / 5 + y / 4) % 3) * 3000 + 400 + lcg.Below(200);
                    // In every fifth column the image stands 1500 to 1899 above the guide, and
                    // elsewhere between 300 below and 99 above. These narrow peaks are absent from
                    // the guide and give the de-shoot something to remove.
                    v = g + ((x % 5 == 0) ? 1500 : -300) + lcg.Below(400);
                    break;
                case 1:
                    g = 16383 - lcg.Below(100);
                    v = lcg.Below(16384);
                    break;
                case 2:
                    g = 300;
                    v = 2000 + lcg.Below(6000);
                    break;
                default:
                    // The guide is a checkerboard of 9000 and 10200. The image stays within 12000
                    // to 15999, wholly above the dark level of 9829 on which
                    // SurfaceBlurNeverRaisesABrightPixel depends.
                    g = 9000 + ((x + y) % 2) * 1200;
                    v = 12000 + lcg.Below(4000);
                    break;
            }
            (*guide)[i] = static_cast<uint16_t>(std::clamp(g, 0, 16383));
            (*img)[i] = static_cast<uint16_t>(std::clamp(v, 0, 16383));
        }
    }
}

// The comparison has two stages: first the scratch plane against RemoveShoot alone, then the image
// against the full DeShoot. A mismatch in the first stage points to the RemoveShoot pass, one in
// the second alone to the steps after it.
TEST_P(GainMapGpuTest, DeShootOnTheGpuEqualsTheCpuDeShoot)
{
    const ShootCase cases[] = {
        {"edges", 37, 23, 0}, {"saturated", 29, 9, 1}, {"flat", 33, 7, 2}, {"bright", 41, 11, 3}, {"one", 1, 5, 0},
    };
    // GPU and CPU take their thresholds from this one block, so a difference between them comes
    // from the arithmetic and not from the settings.
    DeshootParam param;
    InitDeshootParam(&param, 14);
    for (const ShootCase& c : cases) {
        const int stride = 64;
        Plane img, guide;
        ShootFixture(c, stride, &img, &guide);
        const size_t n = img.size();
        uint16_t* gImg = Pool(img);
        uint16_t* gGuide = Pool(guide);
        uint16_t* gTmp = Pool(Plane(n, 0));
        UpsGainMapDeGpuParam gpu = {};
        const ClPlane a = Wrap(gImg, n), b = Wrap(gGuide, n), t = Wrap(gTmp, n);
        // The field names say little about the roles here: clImgGrayTmp is the image and is
        // changed in place, clGrayTemp is the guide, and clRefine receives the result of the
        // RemoveShoot pass.
        gpu.clImgGrayTmp = a.mem;
        gpu.offImgGrayTmp = a.offset;
        gpu.clGrayTemp = b.mem;
        gpu.offGrayTemp = b.offset;
        gpu.clRefine = t.mem;
        gpu.offRefine = t.offset;
        ASSERT_EQ(DeShootNewGpu(&param, &gpu, c.width, c.height, stride, 14), 0) << c.name;
        // DeShoot works in place, so it gets a copy. img must keep the input for the RemoveShoot
        // twin and for the "leaves the plane" checks below.
        Plane want = img;
        Plane wantTmp(n, 0);
        ASSERT_EQ(RemoveShoot(img.data(), guide.data(), wantTmp.data(), c.width, c.height, stride, param.removeShootTh,
                              param.removeShootLumaTh, 14), 0);
        ExpectRowsEqual(Read(gTmp, n), wantTmp, c.width, c.height, stride, "RemoveShoot pass");
        ASSERT_EQ(DeShoot(&param, want.data(), guide.data(), c.width, c.height, stride, 14), 0);
        const Plane got = Read(gImg, n);
        ExpectRowsEqual(got, want, c.width, c.height, stride, c.name);
        // Comparing with the input says more than comparing with the twin, which would also agree
        // if both sides changed the plane in the same way.
        if (c.kind == 1) {
            ExpectRowsEqual(got, img, c.width, c.height, stride, "a saturated guide leaves the plane");
        }
        if (c.kind == 2) {  // 80 <= K < 500: every counted neighbour is equal, nothing moves
            ExpectRowsEqual(got, img, c.width, c.height, stride, "a flat guide leaves the plane");
        }
        // GPU and CPU would also agree if neither changed anything. This check keeps the edge case
        // from passing for that reason.
        if (c.kind == 0) {
            EXPECT_NE(got, img) << "the edge fixture must exercise the de-shoot";
        }
    }
}

// Planes wide enough for the kernels' vector items (16 samples inside the image), at 14 bits and
// at 16 bits, where the weight sums leave 32 bits and the items take the scalar form.
TEST_P(GainMapGpuTest, DeShootVectorItemsEqualTheCpuDeShoot)
{
    // No width is a multiple of 16: 203 leaves 11 samples after twelve items, 131 leaves 3, 150
    // leaves 6 and 97 leaves 1. Vector items and the remainder of a row are thus both compared,
    // within a pitch of 256.
    const ShootCase cases[] = {
        {"edges", 203, 13, 0}, {"saturated", 131, 7, 1}, {"flat", 150, 6, 2}, {"bright", 97, 9, 3},
    };
    // The fixture's samples end at 16383 at both depths. What changes with bits is the parameter
    // block and the depth handed to the GPU and CPU routines.
    for (int bits : {14, 16}) {
        DeshootParam param;
        InitDeshootParam(&param, static_cast<unsigned>(bits));
        for (const ShootCase& c : cases) {
            SCOPED_TRACE(bits);
            const int stride = 256;
            Plane img, guide;
            ShootFixture(c, stride, &img, &guide);
            const size_t n = img.size();
            uint16_t* gImg = Pool(img);
            uint16_t* gGuide = Pool(guide);
            uint16_t* gTmp = Pool(Plane(n, 0));
            UpsGainMapDeGpuParam gpu = {};
            const ClPlane a = Wrap(gImg, n), b = Wrap(gGuide, n), t = Wrap(gTmp, n);
            gpu.clImgGrayTmp = a.mem;
            gpu.offImgGrayTmp = a.offset;
            gpu.clGrayTemp = b.mem;
            gpu.offGrayTemp = b.offset;
            gpu.clRefine = t.mem;
            gpu.offRefine = t.offset;
            ASSERT_EQ(DeShootNewGpu(&param, &gpu, c.width, c.height, stride, bits), 0) << c.name;
            Plane wantTmp(n, 0);
            ASSERT_EQ(RemoveShoot(img.data(), guide.data(), wantTmp.data(), c.width, c.height, stride,
                                  param.removeShootTh, param.removeShootLumaTh, bits),
                      0);
            ExpectRowsEqual(Read(gTmp, n), wantTmp, c.width, c.height, stride, "RemoveShoot pass");
            Plane want = img;
            ASSERT_EQ(DeShoot(&param, want.data(), guide.data(), c.width, c.height, stride, bits), 0);
            ExpectRowsEqual(Read(gImg, n), want, c.width, c.height, stride, c.name);
        }
    }
}

TEST_P(GainMapGpuTest, SurfaceBlurNeverRaisesABrightPixel)
{
    const ShootCase c = {"bright", 41, 11, 3};
    const int stride = 64;
    Plane img, guide;
    ShootFixture(c, stride, &img, &guide);
    Plane out(img.size(), 0);
    ASSERT_EQ(SurfaceBlurNew(img.data(), guide.data(), out.data(), c.width, c.height, stride, 2, 511, 14), 0);
    // An output equal to the input would satisfy the upper bound at every pixel. At least one
    // pixel must therefore really come out lower.
    bool lowered = false;
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            const size_t i = static_cast<size_t>(y) * stride + x;
            ASSERT_LE(out[i], img[i]) << x << "," << y;  // all above darkLevel 9829
            lowered = lowered || out[i] < img[i];
        }
    }
    EXPECT_TRUE(lowered);
}

// ---- refinement ----

struct QuarterFixture {
    int w, h, s;
    // grey and map are s x h samples with padding, whereas net is 512 x 512 without padding,
    // whatever the quarter size. The refinement has to resize it.
    Plane grey, map, net;
};

QuarterFixture MakeQuarter(int w, int h)
{
    QuarterFixture f;
    f.w = w;
    f.h = h;
    f.s = (w + 63) / 64 * 64;
    const size_t n = static_cast<size_t>(f.s) * h;
    f.grey.assign(n, 0);
    f.map.assign(n, 0);
    f.net.assign(512 * 512, 0);
    Lcg lcg(3u);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * f.s + x;
            // Stripes six samples wide, with grey and gain stepping in opposite directions. With
            // 512 as a gain of 1.0, a dark sample gives 500 x 5200 / 512 = 5078 and a bright one
            // 2600 x 1200 / 512 = 6093. The two lumas come close, and the steps at the stripe
            // edges leave the de-shoot something to change.
            f.grey[i] = static_cast<uint16_t>((x / 6 % 2 ? 2600 : 500) + lcg.Below(60));
            f.map[i] = static_cast<uint16_t>(x / 6 % 2 ? 1200 + lcg.Below(100) : 5200 + lcg.Below(300));
        }
    }
    for (int i = 0; i < 512 * 512; ++i) {
        // A ramp along each row, from about 3000 in the first column to about 7088 in the last,
        // the same in each row apart from noise below 50.
        f.net[i] = static_cast<uint16_t>(3000 + (i % 512) * 8 + lcg.Below(50));
    }
    return f;
}

// The CPU chain in the order the refinement must follow: map and grey give the luma resultY, the
// optional de-shoot cleans it in place with the grey as guide, and the network plane is resized to
// guideY. CorrectQuarter then derives the new map and the grey guide from all of these, so it has
// to come last.
void RefineTwin(const QuarterFixture& f, bool deShoot, Plane* map, Plane* drcGray)
{
    const size_t n = f.grey.size();
    Plane resultY(n, 0), guideY(n, 0);
    drctwin::RefineResult(f.map.data(), f.grey.data(), resultY.data(), f.w, f.h, f.s);
    if (deShoot) {
        DeshootParam p;
        InitDeshootParam(&p, 14);
        // An ASSERT in a helper leaves the helper and not the test. The outputs would then still
        // be empty, so anything that follows in the test must not be relied on after this failure.
        ASSERT_EQ(DeShoot(&p, resultY.data(), f.grey.data(), f.w, f.h, f.s, 14), 0);
    }
    drctwin::ResizeNet(f.net.data(), 512, 512, 512, guideY.data(), f.w, f.h, f.s);
    map->assign(n, 0);
    drcGray->assign(n, 0);
    drctwin::CorrectQuarter(guideY.data(), f.map.data(), resultY.data(), f.grey.data(), map->data(),
                            drcGray->data(), f.w, f.h, f.s);
}

// In the host's non-coherent mode this also shows the copied guide map reaching the device: the
// kernels read it only through the flush after the copy.
TEST_P(GainMapGpuTest, RefinementMatchesItsTwin)
{
    for (bool deShoot : {true, false}) {
        for (int w : {61, 250}) {
            const QuarterFixture f = MakeQuarter(w, 19);
            DrcMem mem = {};
            DrcFrameParam hdr = {};
            hdr.use_de_shoot = deShoot ? 1 : 0;
            mem.imgGrayDarkD16 = Pool(f.grey);
            mem.drcMapDs = Pool(f.map);
            // The guide plane is declared as signed but holds unsigned 16-bit samples, so it is
            // cast here and cast back when it is read below.
            mem.drcGuideD16 = reinterpret_cast<int16_t*>(Pool(Plane(f.grey.size(), 0)));
            uint16_t* drcY = Pool(f.net);
            const int runs = GetDeShootGpuRunCount();
            ASSERT_EQ(RefineGainmapGPU(&mem, &hdr, drcY, f.w, f.h, f.s), 0);
            // The counter shows that the de-shoot ran on the GPU exactly once when asked for and
            // not at all otherwise. Equal planes alone could not tell a GPU run from a CPU one.
            EXPECT_EQ(GetDeShootGpuRunCount(), runs + (deShoot ? 1 : 0));
            Plane map, gray;
            RefineTwin(f, deShoot, &map, &gray);
            const size_t n = f.grey.size();
            // The outputs are read directly, without the Read helper. RefineGainmapGPU has to
            // return with its work finished and the planes valid for the CPU, and in non-coherent
            // mode a missed invalidation can show up here as old samples.
            const Plane gotMap(mem.drcMapDs, mem.drcMapDs + n);
            const Plane gotGray(reinterpret_cast<uint16_t*>(mem.drcGuideD16),
                                reinterpret_cast<uint16_t*>(mem.drcGuideD16) + n);
            ExpectRowsEqual(gotMap, map, f.w, f.h, f.s, "refined map");
            ExpectRowsEqual(gotGray, gray, f.w, f.h, f.s, "drcGray");
            if (deShoot) {
                EXPECT_NE(map, f.map) << "the fixture must make the de-shoot change the map";
            } else {
                EXPECT_EQ(map, f.map) << "without the de-shoot the map passes";
            }
        }
    }
}

// The check answers 1 for unusable input and 0 for usable input, unlike the negative status codes
// of the refinement itself. One variable stands for all seven planes that are set, and imgRefine
// keeps its null from the initialiser.
TEST_P(GainMapGpuTest, RefinementInputCheck)
{
    RefineGainMapCpuParam in = {};
    uint16_t v = 0;
    in.imgGrayDark = in.drcMapDs = in.drcY = in.guideMap = in.guideDrcY = in.drcGray = in.resultY = &v;
    EXPECT_EQ(CheckRefineGainMapIn(&in, GetOpenclHandle()), 0);  // imgRefine may be null
    in.guideMap = nullptr;
    EXPECT_EQ(CheckRefineGainMapIn(&in, GetOpenclHandle()), 1);
    EXPECT_EQ(CheckRefineGainMapIn(nullptr, GetOpenclHandle()), 1);
}

TEST_P(GainMapGpuTest, RefinementFailsWhenAnInvalidationFails)
{
    const QuarterFixture f = MakeQuarter(61, 9);
    DrcMem mem = {};
    DrcFrameParam hdr = {};
    mem.imgGrayDarkD16 = Pool(f.grey);
    mem.drcMapDs = Pool(f.map);
    mem.drcGuideD16 = reinterpret_cast<int16_t*>(Pool(Plane(f.grey.size(), 0)));
    uint16_t* drcY = Pool(f.net);
    // The value is the number of invalidations that still succeed, so 0 makes the first one fail
    // and 2 the third. Each of the three must come back as -990 and not be passed over.
    for (int after : {0, 1, 2}) {
        testhost::MemoryFaults faults;
        faults.failInvalidateAfter = after;
        testhost::SetMemoryFaults(faults);
        EXPECT_EQ(RefineGainmapGPU(&mem, &hdr, drcY, f.w, f.h, f.s), -990) << after;
        // The fault setting is global, so it is cleared right after the call and cannot reach
        // later work. The planes are reused between rounds without being refilled, which is fine
        // because the status alone is checked.
        testhost::SetMemoryFaults(testhost::MemoryFaults());
    }
}

// ---- application ----

struct FullFixture {
    int w, h, s;
    // rgb holds three planes of s x h samples one after the other, so channel c of sample i is at
    // c * s * h + i. map and guide are one such plane each.
    Plane rgb, map, guide;
};

// A smooth scene whose guide agrees with the gained luma; the inconsistent form adds a bright
// square and a band where the guide wants more light.
FullFixture MakeFull(int w, int h, int maxDark, bool consistentGuide)
{
    FullFixture f;
    f.w = w;
    f.h = h;
    f.s = (w + 63) / 64 * 64;
    const size_t plane = static_cast<size_t>(f.s) * h;
    f.rgb.assign(3 * plane, 0);
    f.map.assign(plane, 0);
    f.guide.assign(plane, 0);
    Lcg lcg(5u);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * f.s + x;
            // The limits are strict and use integer division. At 37 x 21 the square covers columns
            // 13 to 17 and rows 8 and 9.
            const bool square = !consistentGuide && x > w / 3 && x < w / 2 && y > h / 3 && y < h / 2;
            // Dividing by w keeps the brightness range similar at every size: the last column of
            // the top row is 1020 at width 37 and 1039 at width 1002.
            const int base = square ? 30000 : 300 + (20 * x + 10 * y) * 37 / w;
            for (int c = 0; c < 3; ++c) {
                // The channels get 2/3, 3/3 and 4/3 of the base. In the square that is about
                // 20000, 30000 and 40000, so the third channel exceeds the 32766 which the tests
                // use as maxDark and exercises that limit.
                f.rgb[c * plane + i] = static_cast<uint16_t>(std::min(base * (c + 2) / 3 + lcg.Below(40), 65535));
            }
            // With 512 as 1.0, the square is left almost unchanged at 500 to 519, while the rest
            // is raised by a factor of 4 to about 4.5.
            f.map[i] = static_cast<uint16_t>(square ? 500 + lcg.Below(20) : 2048 + (x + y) % 7 * 40);
        }
    }
    // The guide: the gained luma of the Y/V fusion (vWeight 64) in 4 x 4 block means.
    Plane rgb = f.rgb, map = f.map;
    Plane y(plane, 0);
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            const size_t k = static_cast<size_t>(j) * f.s + i;
            const uint32_t r = std::min<uint32_t>(rgb[k], maxDark), g = std::min<uint32_t>(rgb[plane + k], maxDark),
                           b = std::min<uint32_t>(rgb[2 * plane + k], maxDark);
            // The weights 153, 301 and 58 add up to 512, so the shift by 9 forms a weighted mean
            // and 256 rounds it. For r, g, b of 200, 300 and 400 the result is 281.
            const uint32_t l = (153 * r + 301 * g + 58 * b + 256) >> 9;
            // A quarter of the largest channel and three quarters of the luma: 400 and 281 give
            // (25600 + 53952 + 128) >> 8 = 311. The 64 is fixed here, so a guide can agree only
            // with an application that is run with vWeight 64.
            const uint32_t yv = std::min<uint32_t>((64 * std::max(r, std::max(g, b)) + 192 * l + 128) >> 8, maxDark);
            y[k] = drctwin::Gained(yv, map[k], 65535);
        }
    }
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            uint32_t sum = 0, n = 0;
            // The blocks are aligned to multiples of four and cut off at the image edge. At width
            // 37 the last column forms blocks one sample wide, so n is counted and not taken as
            // 16; it is at least 1, and the division below is always defined.
            for (int jj = j / 4 * 4; jj < std::min(j / 4 * 4 + 4, h); ++jj) {
                for (int ii = i / 4 * 4; ii < std::min(i / 4 * 4 + 4, w); ++ii) {
                    sum += y[static_cast<size_t>(jj) * f.s + ii];
                    ++n;
                }
            }
            uint32_t v = (sum + n / 2) / n;
            // At width 37 the band starts at column 25. A mean of 4000 becomes 6200 there, far
            // enough from the gained luma that the map has to move.
            if (!consistentGuide && i > w * 2 / 3) {
                v = v * 3 / 2 + 200;  // a band where the guide wants more light
            }
            f.guide[static_cast<size_t>(j) * f.s + i] = static_cast<uint16_t>(std::min<uint32_t>(v, 16383));
        }
    }
    return f;
}

struct ApplyRun {
    int status;
    Plane rgb, map;
};

// The planes belong to this function and are freed when it returns, while de holds plain pointers
// to them. The results are therefore copied into the ApplyRun first, and the fixture itself is
// never changed.
ApplyRun RunApply(GainMapGpuTest* t, const FullFixture& f, int maxDark, int vWeight)
{
    (void)t;
    const size_t plane = static_cast<size_t>(f.s) * f.h;
    DeCpuParam de = {};
    de.width = f.w;
    de.height = f.h;
    de.stride = f.s;
    // bits and maxValue must agree: 16383 is the largest 14-bit value.
    de.bits = 14;
    de.maxValue = 16383;
    de.maxU16 = 65535;
    de.vWeight = vWeight;
    de.maxValueThDark = maxDark;
    PoolUniquePtr<unsigned short> rgb = MakeUniquePtr<unsigned short>(3 * plane);
    PoolUniquePtr<unsigned short> map = MakeUniquePtr<unsigned short>(plane);
    PoolUniquePtr<unsigned short> guide = MakeUniquePtr<unsigned short>(plane);
    // The scratch plane for the RGB data needs room for three planes, like rgb. The two luma
    // planes need one each.
    PoolUniquePtr<unsigned short> temp = MakeUniquePtr<unsigned short>(3 * plane);
    PoolUniquePtr<unsigned short> imageDrc = MakeUniquePtr<unsigned short>(plane);
    PoolUniquePtr<unsigned short> imageY = MakeUniquePtr<unsigned short>(plane);
    std::copy(f.rgb.begin(), f.rgb.end(), rgb.get());
    std::copy(f.map.begin(), f.map.end(), map.get());
    std::copy(f.guide.begin(), f.guide.end(), guide.get());
    de.rgbData = rgb.get();
    de.drcMap = map.get();
    de.guideImageDrc = guide.get();
    de.tempData = temp.get();
    de.imageDrc = imageDrc.get();
    de.imageY = imageY.get();
    const int32_t words[4] = {0, 1, 0, 0};
    ApplyRun run;
    run.status = YVFusionAndCorrectDrcLumaGpu(&de, words);
    // rgb and map serve as both input and output. They are read without any cache call here, since
    // the application has to make them valid for the CPU before it reports success.
    run.rgb.assign(rgb.get(), rgb.get() + 3 * plane);
    run.map.assign(map.get(), map.get() + plane);
    return run;
}

TEST_P(GainMapGpuTest, ApplicationMatchesItsTwin)
{
    const int maxDark = 32766;
    for (bool consistent : {true, false}) {
        // 1003 x 13: vector and scalar rows of the correction and a tail of 3 samples a row.
        for (const auto& [w, h] : {std::pair{37, 21}, std::pair{130, 21}, std::pair{1002, 750}, std::pair{1003, 13}}) {
            const FullFixture f = MakeFull(w, h, maxDark, consistent);
            const ApplyRun run = RunApply(this, f, maxDark, 64);
            ASSERT_EQ(run.status, 0);
            Plane rgb = f.rgb, map = f.map;
            drctwin::Apply(rgb, map, f.guide, f.w, f.h, f.s, maxDark, 64);
            ExpectRowsEqual(run.map, map, f.w, f.h, f.s, "map");
            ExpectRowsEqual(run.rgb, rgb, 3 * f.w, f.h, 3 * f.s, "rgb");
            if (consistent) {
                int moved = 0;
                for (int y = 0; y < f.h; ++y) {
                    for (int x = 0; x < f.w; ++x) {
                        const size_t i = static_cast<size_t>(y) * f.s + x;
                        // map is the twin's plane, already found equal to the GPU's above, so the
                        // count holds for both. A difference of 1 is allowed for rounding.
                        moved += std::abs(map[i] - f.map[i]) > 1;
                    }
                }
                EXPECT_EQ(moved, 0) << "a consistent map passes";
            } else {
                EXPECT_NE(map, f.map) << "the inconsistent band must move the map";
            }
        }
    }
}

TEST_P(GainMapGpuTest, ApplicationReportsAFailedRgbInvalidation)
{
    const FullFixture f = MakeFull(37, 9, 32766, true);
    testhost::MemoryFaults faults;
    faults.failInvalidateAfter = 1;  // drcMap's passes, rgbData's fails
    testhost::SetMemoryFaults(faults);
    const ApplyRun run = RunApply(this, f, 32766, 64);
    testhost::SetMemoryFaults(testhost::MemoryFaults());
    EXPECT_EQ(run.status, -990);
    // A second run without faults must succeed, which shows that the failed one left nothing
    // behind that blocks later calls.
    const ApplyRun good = RunApply(this, f, 32766, 64);
    EXPECT_EQ(good.status, 0);
}

// Each TEST_P of this fixture runs once per memory mode through this line, including the CPU-only
// ones. A new TEST_P on the fixture gets both modes without further registration.
INSTANTIATE_TEST_SUITE_P(Memory, GainMapGpuTest, ::testing::Values(Coherence::kCoherent, Coherence::kNonCoherent),
                         backendtest::CoherenceName);

}  // namespace
