// Homography checks, motion area and the 4:2:0 warps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "registration/motion_warp.h"
#include "support/test_support.h"

namespace {

HMatrix Identity() { return HMatrix{{1, 0, 0, 0, 1, 0, 0, 0, 1}}; }

// The matrix maps an output position to the source position it is read from, in row-major order. A
// positive tx therefore reads further right in the source, and the picture moves left.
HMatrix Translation(float tx, float ty) { return HMatrix{{1, 0, tx, 0, 1, ty, 0, 0, 1}}; }

bool SameArea(const MotionArea& a, const MotionArea& b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// A three-plane or semi-planar 4:2:0 frame in exact-size buffers (the sanitizers see overruns).
struct Frame {
    int width;
    int height;
    int stride;
    // When set, u holds the interleaved chroma at the luma stride and v stays empty.
    bool semiPlanar;
    std::vector<uint8_t> luma;
    std::vector<uint8_t> u;
    std::vector<uint8_t> v;

    // The seed makes the content repeatable. Tests give source and destination different seeds, so
    // an output that was not written does not pass as a match.
    Frame(int w, int h, int s, bool sp, uint32_t seed) : width(w), height(h), stride(s), semiPlanar(sp)
    {
        std::mt19937 rng(seed);
        luma.resize(static_cast<size_t>(h) * s);
        u.resize(static_cast<size_t>(h / 2) * ChromaStride());
        if (!sp) {
            v.resize(u.size());
        }
        // The fill covers the stride padding too, which lets tests compare bytes beyond the
        // visible width.
        for (auto* p : {&luma, &u, &v}) {
            for (auto& b : *p) {
                b = static_cast<uint8_t>(rng());
            }
        }
    }
    int ChromaStride() const { return semiPlanar ? stride : YuvChromaStride(stride); }
    // The pointers refer to the vectors of this frame, so they hold only while it lives and its
    // buffers are not resized. Without chroma both chroma pointers are null, which requests a
    // luma-only warp when the frame is the destination.
    YuvPlanes Planes(bool withChroma = true)
    {
        YuvPlanes p = {{luma.data(), nullptr, nullptr}};
        if (withChroma) {
            p.plane[1] = u.data();
            p.plane[2] = semiPlanar ? nullptr : v.data();
        }
        return p;
    }
};

// Although 1000 and 800 are multiples of 8, the result is one block smaller. That agrees with the
// furthest positions 998 and 798 used further down: rounded down to 8 they give 992 and 792. The
// -1 start values show that the fields really are written.
TEST(MotionEstimation, IdentityGivesTheAlignedFrameArea)
{
    HMatrix H = Identity();
    MotionArea area = {-1, -1, -1, -1};
    ASSERT_EQ(MotionEstimation(&H, 1000, 800, &area), 0);
    EXPECT_TRUE(SameArea(area, MotionArea{0, 0, 992, 792}));
}

// The limit is inclusive: a shift of 300 passes and 301 returns 1003 without touching the area.
// The message shows the magnitude, so -301 also prints 301.
TEST(MotionEstimation, GlobalMotionLimitIs300Pixels)
{
    struct Case {
        float tx;
        bool refusedByShift;
    } cases[] = {{301.0f, true}, {-301.0f, true}, {300.0f, false}, {-300.0f, false}};
    for (const Case& c : cases) {
        HMatrix H = Translation(c.tx, 0.0f);
        MotionArea area = {7, 7, 7, 7};
        // The shift message goes to standard output and not to the log, so it has to be captured
        // around the call. The capture ends before any assertion can leave the loop.
        testing::internal::CaptureStdout();
        const int ret = MotionEstimation(&H, 1000, 800, &area);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.refusedByShift) {
            EXPECT_EQ(ret, 1003) << c.tx;
            EXPECT_EQ(out, "   Global Motion of width_shift: 301, height_shift: 0\n") << c.tx;
            EXPECT_TRUE(SameArea(area, MotionArea{7, 7, 7, 7}));
        } else {
            EXPECT_EQ(out, "") << c.tx;
            ASSERT_EQ(ret, 0) << c.tx;
            // The area maps inside the frame and ends within a block of 8 of its right limit.
            float u0, v0, u1, v1;
            // Under a pure translation two opposite corners bound the mapped area, so the other
            // two need no check.
            MapHomography(&H, area.x, area.y, &u0, &v0);
            MapHomography(&H, area.x + area.width, area.y + area.height, &u1, &v1);
            EXPECT_GE(u0, 0.0f);
            EXPECT_LE(u1, 998.0f);
            // Which limit applies depends on the sign. With +300 the source side ends the area, so
            // u1 lies just below 998. With -300 the area runs to the right end of the output frame
            // while u1 stays near 700, and the second condition holds.
            EXPECT_TRUE(u1 > 998.0f - 8.0f - 2.0f || area.x + area.width > 1000 - 8 - 1) << c.tx;
            // An even start falls on a whole chroma sample in 4:2:0.
            EXPECT_EQ(area.x % 2, 0);
            EXPECT_EQ(area.width % 8, 0);
        }
    }
}

TEST(MotionEstimation, RefusesBadMatricesWithTheAreaUntouched)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The perspective term 0.0002 is refused here, while 0.00005 passes in the next test. In the
    // singular case row two is twice row one. In the last case no entry is unusual by itself, but
    // the determinant is 1e-60, below the float range.
    const struct {
        const char* name;
        HMatrix H;
    } cases[] = {
        {"inverse perspective", HMatrix{{1, 0, 0, 0, 1, 0, 0.0002f, 0, 1}}},
        {"inverse perspective y", HMatrix{{1, 0, 0, 0, 1, 0, 0, -0.0002f, 1}}},
        {"singular", HMatrix{{1, 2, 3, 2, 4, 6, 0, 0, 1}}},
        {"zero", HMatrix{{0, 0, 0, 0, 0, 0, 0, 0, 0}}},
        {"nan", HMatrix{{1, 0, nan, 0, 1, 0, 0, 0, 1}}},
        {"inf", HMatrix{{1, 0, 0, 0, inf, 0, 0, 0, 1}}},
        {"inverse overflows", HMatrix{{1e-30f, 0, 0, 0, 1e-30f, 0, 0, 0, 1}}},
    };
    for (const auto& c : cases) {
        MotionArea area = {3, 4, 5, 6};
        // Without clearing, the message logged for an earlier case would satisfy the check for a
        // later one.
        ClearLog();
        EXPECT_EQ(MotionEstimation(&c.H, 1000, 800, &area), 1003) << c.name;
        EXPECT_TRUE(LogContains("CheckHMatrix") && LogContains("IMG_REGISTRATION: Incorrect h!")) << c.name;
        EXPECT_TRUE(SameArea(area, MotionArea{3, 4, 5, 6})) << c.name;
    }
}

// The perspective term changes the divisor across the frame, from 1 at the left to about 1.05 at x
// = 992. Edges no longer stay parallel, so the four corners are checked.
TEST(MotionEstimation, SmallInversePerspectiveIsAccepted)
{
    HMatrix H = {{1, 0, 0, 0, 1, 0, 0.00005f, 0, 1}};
    MotionArea area = {};
    ASSERT_EQ(MotionEstimation(&H, 1000, 800, &area), 0);
    for (int corner = 0; corner < 4; ++corner) {
        float u, v;
        // Bit 0 of the counter picks the right side and bit 1 the bottom, so 0 to 3 visits the
        // four corners.
        MapHomography(&H, area.x + (corner & 1) * area.width, area.y + (corner >> 1) * area.height, &u, &v);
        EXPECT_GE(u, 0.0f);
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(u, 998.0f);
        EXPECT_LE(v, 798.0f);
    }
}

TEST(CheckResultArea, AlignsAndRefusesNarrowAreas)
{
    // Sizes round down to a multiple of 8. With an odd start the surplus is added to the start: x
    // = 3 and width 21 become x = 8 and width 16, and the right end stays at 24. With an even
    // start the far end gives way instead.
    const struct {
        int w, h, x, y, aw, ah;
        int ret, ex, ey, eaw, eah;
    } cases[] = {
        {30, 30, 3, 2, 21, 21, 0, 8, 2, 16, 16},   // odd x: width 16, x + 5
        {30, 30, 2, 3, 17, 21, 0, 2, 8, 16, 16},   // odd y too
        {30, 30, 2, 2, 23, 23, 0, 2, 2, 16, 16},   // even start: rounded down
        {1000, 800, 0, 0, 500, 792, 1003, 0, 0, 496, 792},  // narrower than half
        {1000, 800, 0, 0, 992, 400, 1003, 0, 0, 992, 400},  // exactly half is too low
    };
    for (const auto& c : cases) {
        int x = c.x, y = c.y, aw = c.aw, ah = c.ah;
        // The position and size are updated in place, even on refusal: width 500 comes back as 496
        // together with 1003.
        EXPECT_EQ(CheckResultArea(c.w, c.h, &x, &y, &aw, &ah), c.ret) << c.x << "," << c.aw;
        EXPECT_EQ(x, c.ex);
        EXPECT_EQ(y, c.ey);
        EXPECT_EQ(aw, c.eaw);
        EXPECT_EQ(ah, c.eah);
    }
    // Called directly, the bounds check does no rounding: 500 of 1000 is exactly half and fails,
    // while 504 passes.
    EXPECT_NE(CheckAreaBounds(1000, 800, 0, 0, 500, 792), 0);
    EXPECT_EQ(CheckAreaBounds(1000, 800, 0, 0, 504, 792), 0);
}

TEST(CheckResultMinMax, BudgetRunsOutOnLargeShifts)
{
    // 60 px past the frame needs more than 50 single-pixel steps.
    HMatrix H = Translation(60.0f, 0.0f);
    int x = 0, y = 0, aw = 1000, ah = 800;
    ClearLog();
    EXPECT_EQ(CheckResultMax(&H, &x, &y, &aw, &ah, 1000, 800), 1003);
    EXPECT_TRUE(LogContains("CheckResultMax"));
    HMatrix back = Translation(-60.0f, 0.0f);
    x = 0, y = 0, aw = 1000, ah = 800;
    EXPECT_EQ(CheckResultMin(&back, &x, &y, &aw, &ah), 1003);
    EXPECT_TRUE(LogContains("CheckResultMin"));
    // A shift of -3 fits the budget. The near edge moves three steps from 0 to 3 and the width
    // drops to 997, which keeps the right end at 1000.
    HMatrix small = Translation(-3.0f, 0.0f);
    x = 0, y = 0, aw = 1000, ah = 800;
    EXPECT_EQ(CheckResultMin(&small, &x, &y, &aw, &ah), 0);
    EXPECT_EQ(x, 3);
    EXPECT_EQ(aw, 997);
}

// The identity warp reproduces the frame inside the area, for each layout.
TEST(AffineTransform, IdentityReproducesTheArea)
{
    const HMatrix H = Identity();
    const MotionArea area = {0, 0, 992, 792};
    // Layout 0 is three-plane, 1 is semi-planar, and 2 is three-plane with a luma-only
    // destination.
    for (int layout = 0; layout < 3; ++layout) {
        const bool sp = layout == 1;
        const bool lumaOnly = layout == 2;
        Frame src(1000, 800, 1024, sp, 11);
        Frame dst(1000, 800, 1024, sp, 12);
        // This copy shows afterwards that a luma-only warp left the destination chroma alone.
        const std::vector<uint8_t> dstU = dst.u;
        YuvPlanes s = src.Planes();
        YuvPlanes d = dst.Planes(!lumaOnly);
        const int ret = sp ? AffineTransformYuV420Sp(&s, &d, &H, &area, 1000, 800, 1024)
                           : AffineTransformYuV420(&s, &d, &H, &area, 1000, 800, 1024);
        ASSERT_EQ(ret, 0) << layout;
        int bad = 0;
        for (int r = 0; r < area.height; ++r) {
            bad += std::memcmp(&dst.luma[r * 1024], &src.luma[r * 1024], area.width) != 0;
        }
        const int cs = src.ChromaStride();
        // An interleaved row carries U and V for every second pixel, hence as many bytes as the
        // area is wide. A separate plane has half of that.
        const int cw = sp ? area.width : area.width / 2;
        for (int r = 0; r < area.height / 2 && !lumaOnly; ++r) {
            bad += std::memcmp(&dst.u[r * cs], &src.u[r * cs], cw) != 0;
            if (!sp) {
                bad += std::memcmp(&dst.v[r * cs], &src.v[r * cs], cw) != 0;
            }
        }
        EXPECT_EQ(bad, 0) << layout;
        if (lumaOnly) {
            EXPECT_EQ(dst.u, dstU);
        }
        if (sp) {  // outside the area the unwarped frame
            // The 32 bytes from column 992 are the last 8 pixels plus 24 bytes of stride padding,
            // so the copy spans the full stride. The 8 rows below the area are compared the same
            // way.
            for (int r = 0; r < 800; ++r) {
                ASSERT_EQ(std::memcmp(&dst.luma[r * 1024 + 992], &src.luma[r * 1024 + 992], 32), 0) << r;
            }
            ASSERT_EQ(std::memcmp(&dst.luma[792 * 1024], &src.luma[792 * 1024], 8 * 1024), 0);
        }
    }
}

TEST(AffineTransform, TranslationWarpsWithBilinearWeights)
{
    // Half a pixel right: each output is the rounded mean of two source neighbours.
    const HMatrix H = Translation(2.5f, 2.0f);
    Frame src(64, 32, 64, false, 3);
    Frame dst(64, 32, 64, false, 4);
    // The largest source column read is 55 + 3 = 58 and the largest row 25, so clamping does not
    // affect this result.
    const MotionArea area = {0, 0, 56, 24};
    YuvPlanes s = src.Planes();
    YuvPlanes d = dst.Planes();
    ASSERT_EQ(AffineTransformYuV420(&s, &d, &H, &area, 64, 32, 64), 0);
    for (int Y = 0; Y < 24; ++Y) {
        for (int X = 0; X < 56; ++X) {
            const int p0 = src.luma[(Y + 2) * 64 + X + 2];
            const int p1 = src.luma[(Y + 2) * 64 + X + 3];
            // The first step keeps one extra bit, which the second removes with rounding. For 10
            // and 13 top is 1504 >> 6 = 23, and (23 * 128 + 128) >> 8 gives 12, the mean 11.5
            // rounded up. The vertical shift is whole, so one row supplies the full weight of 128.
            const int top = (64 * p0 + 64 * p1 + 32) >> 6;
            ASSERT_EQ(dst.luma[Y * 64 + X], (top * 128 + 128) >> 8) << X << "," << Y;
        }
    }
    // Chroma is the nearest sample at ((iy + 1) / 2, (ix + 1) / 2).
    const int cs = src.ChromaStride();
    for (int c = 0; c < 12; ++c) {
        for (int k = 0; k < 28; ++k) {
            // The fraction of the shift is dropped for chroma. For k = 5 the luma position is 12,
            // and 13 / 2 reads sample 6.
            ASSERT_EQ(dst.u[c * cs + k], src.u[(2 * c + 3) / 2 * cs + (2 * k + 3) / 2]);
            ASSERT_EQ(dst.v[c * cs + k], src.v[(2 * c + 3) / 2 * cs + (2 * k + 3) / 2]);
        }
    }
}

TEST(AffineTransform, SourcePositionsAreClampedIntoTheFrame)
{
    // An area that maps far outside the source: every block reads the clamped edge.
    const struct {
        float tx, ty;
        // The far limit is the frame size minus 3. The second pixel of a block then reads column
        // 62, and its bilinear neighbour is 63, the last one.
        int col, row;
    } cases[] = {{5000.0f, 5000.0f, 61, 29}, {-5000.0f, -5000.0f, 0, 0}};
    for (const auto& c : cases) {
        for (bool sp : {false, true}) {
            const HMatrix H = Translation(c.tx, c.ty);
            Frame src(64, 32, 64, sp, 5);
            Frame dst(64, 32, 64, sp, 6);
            const MotionArea area = {0, 0, 64, 32};
            YuvPlanes s = src.Planes();
            YuvPlanes d = dst.Planes();
            ASSERT_EQ(sp ? AffineTransformYuV420Sp(&s, &d, &H, &area, 64, 32, 64)
                         : AffineTransformYuV420(&s, &d, &H, &area, 64, 32, 64),
                      0);
            EXPECT_EQ(dst.luma[0], src.luma[c.row * 64 + c.col]);
            // Clamping applies to the start of a block, and pixels inside keep their offset. The
            // last output pixel therefore reads one column and one row beyond the clamped
            // position.
            EXPECT_EQ(dst.luma[31 * 64 + 63], src.luma[(c.row + 1) * 64 + c.col + 1]);
        }
    }
}

TEST(FillBlankYuV420, MirrorsAboutTheAreaEdges)
{
    Frame f(40, 24, 64, false, 8);
    const int x = 4, y = 4, aw = 16, ah = 8;  // e = 20, stride above 2e
    const int e = x + aw;
    // Expected values come from a copy, because the call rewrites the margins in place.
    const std::vector<uint8_t> before = f.luma;
    const std::vector<uint8_t> beforeU = f.u;
    YuvPlanes p = f.Planes();
    ASSERT_EQ(FillBlankYuV420(&p, x, y, aw, ah, 24, 64), 0);
    auto src = [&](int r, int c) { return before[r * 64 + c]; };
    for (int r = y; r < y + ah; ++r) {
        for (int j = 0; j < x; ++j) {
            // The left mirror does not repeat the edge column: with x = 4, column 3 takes column 5
            // and column 0 takes column 8.
            EXPECT_EQ(f.luma[r * 64 + j], src(r, 2 * x - j));
        }
        for (int k = 0; e + k < 64; ++k) {
            // The right mirror does repeat the edge: column 20 takes 19 and column 35 takes 4.
            // From column 36 on the mirror would leave the area, so column 4 is held up to the
            // stride, past the visible width of 40.
            EXPECT_EQ(f.luma[r * 64 + e + k], src(r, std::max(e - 1 - k, x))) << k;
        }
    }
    for (int i = 0; i < y; ++i) {  // rows above copy the mirrored rows
        // Whole rows of the result are compared, so the rows copied above and below must already
        // have their side margins filled. Filling the sides after the copy would need separate
        // work on these rows.
        EXPECT_EQ(std::memcmp(&f.luma[i * 64], &f.luma[(2 * y - i) * 64], 64), 0) << i;
    }
    for (int k = 0; y + ah + k < 24; ++k) {
        // Row 12 repeats row 11 and row 19 takes row 4, which is then held for the rows left.
        EXPECT_EQ(std::memcmp(&f.luma[(y + ah + k) * 64], &f.luma[std::max(y + ah - 1 - k, y) * 64], 64), 0) << k;
    }
    const int cs = f.ChromaStride();  // 64: chroma margins run past 2 (e / 2) too
    for (int c = y / 2; c < y / 2 + ah / 2; ++c) {
        for (int k = 0; e / 2 + k < cs; ++k) {
            EXPECT_EQ(f.u[c * cs + e / 2 + k], beforeU[c * cs + std::max(e / 2 - 1 - k, x / 2)]) << k;
        }
        for (int k = 0; k < x / 2; ++k) {
            // The left chroma mirror is about x / 2 = 2, so the source is 2 * 2 - k: column 0
            // takes 4 and column 1 takes 3.
            EXPECT_EQ(f.u[c * cs + k], beforeU[c * cs + x - k]);
        }
    }
}

}  // namespace
