// SURF registration driver and the kd-tree matching road.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "host/host_memory.h"
#include "klt_test_util.h"
#include "pool_fixture.h"
#include "registration/surf_detector.h"
#include "registration/surf_point_match.h"
#include "registration/surf_registration.h"
#include "support/test_support.h"

namespace {

// Ground truth that the tests share: Pair renders its match frame through the inverse of this
// matrix, and the fits, the pair sets and the refined points are measured against it. It is close
// to the identity but has a shift, a slight turn and a slight perspective: (0, 0) lands on (6,
// -4). Changing an entry moves the rendered frames and the expected values together.
const HMatrix kTruth = {{1.004f, -0.012f, 6.0f, 0.011f, 0.998f, -4.0f, 2e-6f, -1e-6f, 1.0f}};

// Applies a row-major 3 x 3 matrix to (x, y, 1) and divides by the third coordinate, so a matrix
// and its multiples map alike. The divisor d must not be zero; for kTruth at (1023, 767) it is 1 +
// 0.002046 - 0.000767 = 1.001279.
void Map(const HMatrix& H, double x, double y, double* u, double* v)
{
    const double d = H.h[6] * x + H.h[7] * y + H.h[8];
    *u = (H.h[0] * x + H.h[1] * y + H.h[2]) / d;
    *v = (H.h[3] * x + H.h[4] * y + H.h[5]) / d;
}

// Reference and match luma of one texture; the match shows reference position p at kTruth(p).
struct Pair {
    int w;
    int h;
    // Luma is packed without row padding, so w serves as the stride wherever these buffers are
    // passed on.
    std::vector<uint8_t> ref;
    std::vector<uint8_t> match;
    // The match buffer takes its size from ref.size(), which works because ref is declared, and so
    // built, before match. With flat set, both frames become one constant level and carry no
    // features.
    Pair(int width, int height, bool flat = false) : w(width), h(height), ref(size_t(width) * height), match(ref.size())
    {
        // Every Pair builds its texture from the same argument, so two pairs of equal size show
        // the same scene. The kept-block test depends on this when it matches one pair's stored
        // features against another pair's frame.
        const klt_test::Texture tex(21);
        HMatrix inv;
        // Inverse of kTruth by the adjugate (double).
        const float* m = kTruth.h;
        const double a[9] = {m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
                             m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
                             m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
        // Dividing by the last entry leaves the mapping unchanged and makes inv.h[8] exactly 1.
        for (int i = 0; i < 9; ++i) {
            inv.h[i] = static_cast<float>(a[i] / a[8]);
        }
        // Stretches the texture contrast 2.5 times around 128 and clamps to a byte before the
        // cast: a texture value of 140 becomes 158, while 190 would give 283 and is stored as 255.
        auto shade = [&](double x, double y) {
            const double v = flat ? 120.0 : 128.0 + 2.5 * (tex.At(x, y) - 128.0);
            return static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::round(v))));
        };
        // The match pixel at (x, y) is the texture at the inverse-mapped position, which puts
        // reference point p at kTruth(p). The match frame is evaluated from the texture and not
        // resampled from ref, so it also has content where the inverse leaves the reference frame.
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                double u, v;
                Map(inv, x, y, &u, &v);
                ref[size_t(y) * w + x] = shade(x, y);
                match[size_t(y) * w + x] = shade(u, v);
            }
        }
    }
};

// Owns the result buffers of one registration call and a request that points into them. Because
// req holds the addresses of this object's own members, a copied SurfRun would still write into
// the first one; build it in place. The Pair and the dst planes are referenced too and must
// outlive the run.
struct SurfRun {
    // Two floats, x then y, for each of up to kSurfMaxPoints points. Both vectors must stay
    // declared before pairs, whose initializer takes their data pointers.
    std::vector<float> p1 = std::vector<float>(2 * kSurfMaxPoints);
    std::vector<float> p2 = std::vector<float>(2 * kSurfMaxPoints);
    PointPairSet pairs = {p1.data(), p2.data(), 0};
    // Starts as the identity, so a test can tell that no fit was written.
    HMatrix H = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    // -1 marks an area that was not written; the refusal tests look for it.
    MotionArea area = {-1, -1, -1, -1};
    // Zeroed, so whatever the constructor does not set stays null or 0: no caller block, no stored
    // features, no parameter record, direction 0, no keep flag and no histogram matching. Tests
    // switch these on after construction.
    SurfRegRequest req = {};
    SurfRun(Pair& p, int ratio, const YuvPlanes* dst)
    {
        req.ref = YuvPlanes{{p.ref.data(), nullptr, nullptr}};
        req.match = YuvPlanes{{p.match.data(), nullptr, nullptr}};
        req.width = p.w;
        req.height = p.h;
        req.stride = p.w;
        req.ratio = ratio;
        // Format 2 goes with three separate planes, as in the SurfCheckAndWarp test. The chroma
        // pointers are null here, so these runs supply luma alone.
        req.chromaFormat = 2;
        req.dst = dst;
        req.area = &area;
        req.pairs = &pairs;
        req.H = &H;
    }
    // The call with standard output captured; `out` receives it.
    int Run(std::string* out = nullptr)
    {
        testing::internal::CaptureStdout();
        const int ret = RegistrationSurf(&req);
        fflush(stdout);
        // Reading the text also ends the capture. GoogleTest allows one stdout capture at a time,
        // so this has to happen before the next Run starts its own.
        const std::string text = testing::internal::GetCapturedStdout();
        if (out != nullptr) {
            *out = text;
        }
        return ret;
    }
};

// Largest distance, over the four frame corners, of H's image from `truth`'s.
double CornerError(const HMatrix& H, const HMatrix& truth, int w, int h)
{
    double worst = 0;
    // Bit 0 of c selects the right edge and bit 1 the bottom edge: for 1024 x 768, c = 1 is (1023,
    // 0) and c = 3 is (1023, 767). A small error in turn or scale grows with distance, so it shows
    // far better at the corners than near the origin.
    for (int c = 0; c < 4; ++c) {
        const double x = (c & 1) ? w - 1 : 0;
        const double y = (c & 2) ? h - 1 : 0;
        double u, v, tu, tv;
        Map(H, x, y, &u, &v);
        Map(truth, x, y, &tu, &tv);
        worst = std::max(worst, std::hypot(u - tu, v - tv));
    }
    return worst;
}

// kTruth's inverse, scaled to h8 = 1.
HMatrix InverseTruth()
{
    const float* m = kTruth.h;
    // Adjugate of the row-major matrix, the same formula as in Pair. The division by a[8] below
    // replaces the one by the determinant, as the overall scale of a homography is free.
    const double a[9] = {m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
                         m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
                         m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
    HMatrix inv;
    for (int i = 0; i < 9; ++i) {
        inv.h[i] = static_cast<float>(a[i] / a[8]);
    }
    return inv;
}

// Every test here checks that no pool block outlives the call.
class RegistrationSurfTest : public reg_test::PoolTest {};

TEST_F(RegistrationSurfTest, RecoversAKnownHomographyAndWarps)
{
    const struct {
        int ratio;
        int direction;
    } cases[] = {{2, 0}, {4, 0}, {0, 1}, {3, 0}};  // 0 means 4; 3 takes the 2 x 2 mean
    Pair p(1024, 768);
    const HMatrix inverse = InverseTruth();
    for (const auto& c : cases) {
        std::vector<uint8_t> out(p.ref.size(), 0);
        const YuvPlanes dst = {{out.data(), nullptr, nullptr}};
        SurfRun run(p, c.ratio, &dst);
        // A nonzero direction asks for the mapping from match to reference, hence the comparison
        // with the inverse below.
        run.req.direction = c.direction;
        ASSERT_EQ(run.Run(), 0) << c.ratio;
        EXPECT_GT(run.req.refCount, 4);
        EXPECT_GT(run.req.matchCount, 4);
        EXPECT_LT(CornerError(run.H, c.direction != 0 ? inverse : kTruth, p.w, p.h), 2.0) << c.ratio;
        // The pair set is the fit's inliers, reference first whatever the direction.
        ASSERT_GE(run.pairs.count, 5);
        EXPECT_EQ(run.req.pairCount, run.pairs.count);
        // Measured against kTruth for both directions, since p1 holds reference points and p2
        // match points in either case.
        for (int i = 0; i < run.pairs.count; ++i) {
            double u, v;
            Map(kTruth, run.p1[2 * i], run.p1[2 * i + 1], &u, &v);
            EXPECT_LT(std::hypot(u - run.p2[2 * i], v - run.p2[2 * i + 1]), 6.0) << i;
        }
        // The warp comparison applies to direction 0 alone.
        if (c.direction != 0) {
            continue;
        }
        // Inside the area the warp brings the match frame back onto the reference.
        ASSERT_GT(run.area.width, p.w / 2);
        double err = 0;
        int n = 0;
        // An 8-pixel margin keeps samples off the edge of the area, and the step of 7 in both axes
        // reads about one pixel in 49. err / n is then the mean absolute luma difference.
        for (int y = run.area.y + 8; y < run.area.y + run.area.height - 8; y += 7) {
            for (int x = run.area.x + 8; x < run.area.x + run.area.width - 8; x += 7) {
                err += std::abs(int(out[size_t(y) * p.w + x]) - int(p.ref[size_t(y) * p.w + x]));
                ++n;
            }
        }
        EXPECT_LT(err / n, 6.0) << c.ratio;
    }
}

TEST_F(RegistrationSurfTest, NarrowFramesRunAtFullResolutionInACallerBlock)
{
    // The block is sized for the request's ratio 4, the frame is processed at ratio 1: the
    // sizes follow the ratio used, so the full-size image fits (the sanitizers watch the end).
    Pair p(300, 2000);
    SurfRun run(p, 4, nullptr);
    std::vector<uint8_t> block(static_cast<size_t>(SurfRefBlockBytes(p.w, p.h, 4)));
    // At ratio 1 the stored image takes w x h = 600000 bytes behind kRefImageAt; a block sized for
    // a quarter-size image would be too short.
    EXPECT_GE(block.size(), static_cast<size_t>(kRefImageAt) + size_t(p.w) * p.h);
    run.req.refBlock = block.data();
    ClearLog();
    ASSERT_EQ(run.Run(), 0);
    EXPECT_TRUE(LogContains("[GETFEATURE_SURF_IVP], input downscale ratio 1"));
    EXPECT_LT(CornerError(run.H, kTruth, p.w, p.h), 2.0);
    // The block now holds the frame's own features at full resolution.
    SurfSetHeader hd;
    // Copied out because the block is a plain byte buffer, and reading the header through a cast
    // pointer would assume its type and alignment.
    std::memcpy(&hd, block.data() + kRefHeaderAt, sizeof(hd));
    EXPECT_EQ(hd.filled, kSurfSetFilled);
    EXPECT_EQ(hd.count, run.req.refCount);
    EXPECT_EQ(hd.width, p.w);
    EXPECT_EQ(hd.height, p.h);
    // At ratio 1 the reduced image equals the input byte for byte. One memcmp over the frame
    // suffices because the test frame has no row padding.
    EXPECT_EQ(std::memcmp(block.data() + kRefImageAt, p.ref.data(), p.ref.size()), 0);
}

TEST_F(RegistrationSurfTest, TexturelessReferenceIsRefused)
{
    Pair p(640, 480, true);
    SurfRun run(p, 2, nullptr);
    ClearLog();
    EXPECT_EQ(run.Run(), 1003);
    EXPECT_TRUE(LogContains("GETFEATURE_SURF: wrong input image for first frame!"));
    // The area still holds the marker from SurfRun, so the refusal came without writing it.
    EXPECT_EQ(run.area.width, -1);
    EXPECT_EQ(run.req.pairCount, 0);
}

// The steps share one block and depend on their order: the first run fills it, the next three
// reuse it, and the last two replace its contents. The block is sized for ratio 2, whose 512 x 384
// image needs more room than the 256 x 192 one of the ratio 4 run at the end.
TEST_F(RegistrationSurfTest, KeptReferenceBlockIsDetectedOnce)
{
    Pair p(1024, 768);
    std::vector<uint8_t> block(static_cast<size_t>(SurfRefBlockBytes(p.w, p.h, 2)), 0);
    // Reference detection prints this line to standard output, so finding it in the captured text,
    // or not, tells whether the reference was detected again.
    const std::string refLine = "surf feature num of REF:";
    // A block that never held features is detected even with the keep flag.
    SurfRun first(p, 2, nullptr);
    first.req.refBlock = block.data();
    first.req.keepRef = 1;
    std::string out;
    ASSERT_EQ(first.Run(&out), 0);
    EXPECT_NE(out.find(refLine), std::string::npos);
    // Kept: the stored features are matched again, with the same result.
    SurfRun second(p, 2, nullptr);
    second.req.refBlock = block.data();
    second.req.keepRef = 1;
    ASSERT_EQ(second.Run(&out), 0);
    EXPECT_EQ(out.find(refLine), std::string::npos);
    EXPECT_EQ(second.req.refCount, first.req.refCount);
    // Compared bit for bit, without a tolerance: the same stored features and the same match frame
    // must give an identical matrix.
    EXPECT_EQ(std::memcmp(&second.H, &first.H, sizeof(HMatrix)), 0);
    // The features are the reference's: a textureless reference frame is never looked at.
    Pair flat(1024, 768, true);
    SurfRun third(p, 2, nullptr);
    // Had this frame been detected, the run would have been refused with 1003, as in the
    // textureless test. Success with the first run's matrix shows that the block was used.
    third.req.ref.plane[0] = flat.ref.data();
    third.req.refBlock = block.data();
    third.req.keepRef = 1;
    ASSERT_EQ(third.Run(&out), 0);
    EXPECT_EQ(std::memcmp(&third.H, &first.H, sizeof(HMatrix)), 0);
    // Histogram matching on a kept block that has no histogram: it is built from the block's
    // reduced reference, and a darker match frame still registers.
    Pair dark(1024, 768);
    // Darkens to three fifths, 200 to 120 for instance. The product is computed as int, so 255 * 3
    // = 765 does not wrap before the division. The geometry is unchanged and kTruth stays the
    // expected result.
    for (uint8_t& v : dark.match) {
        v = static_cast<uint8_t>(v * 3 / 5);
    }
    SurfRun fourth(dark, 2, nullptr);
    fourth.req.ref.plane[0] = flat.ref.data();
    fourth.req.refBlock = block.data();
    fourth.req.keepRef = 1;
    fourth.req.histMatch = 1;
    ASSERT_EQ(fourth.Run(&out), 0);
    EXPECT_EQ(out.find(refLine), std::string::npos);
    EXPECT_LT(CornerError(fourth.H, kTruth, p.w, p.h), 2.0);
    // Without the flag, or for another ratio, the reference is detected again.
    const struct {
        int keep;
        int ratio;
    } again[] = {{0, 2}, {1, 4}};
    // The first case redetects at ratio 2 and leaves a valid ratio 2 set behind, so in the second
    // case the keep flag is set on a filled block and the different ratio is what forces
    // detection.
    for (const auto& c : again) {
        SurfRun run(p, c.ratio, nullptr);
        run.req.refBlock = block.data();
        run.req.keepRef = c.keep;
        ASSERT_EQ(run.Run(&out), 0);
        EXPECT_NE(out.find(refLine), std::string::npos) << c.keep << c.ratio;
    }
}

TEST_F(RegistrationSurfTest, AllocationFailuresLeaveNothingBehind)
{
    Pair p(640, 480);
    std::vector<uint8_t> block(static_cast<size_t>(SurfRefBlockBytes(p.w, p.h, 4)), 0);
    const struct {
        int failAfter;
        bool callerBlock;
    } cases[] = {{0, false}, {1, false}, {0, true}};
    for (const auto& c : cases) {
        SurfRun run(p, 4, nullptr);
        // With a caller block the reference data needs no allocation of its own, so this case puts
        // the failure on what the call still allocates itself.
        run.req.refBlock = c.callerBlock ? block.data() : nullptr;
        testhost::MemoryFaults faults;
        faults.failMallocAfter = c.failAfter;
        testhost::SetMemoryFaults(faults);
        ClearLog();
        EXPECT_EQ(run.Run(), -1000) << c.failAfter;
        // Cleared straight after the call, before the assertions, because a failing ASSERT leaves
        // the test at once and would carry the fault setting into later tests.
        testhost::SetMemoryFaults(testhost::MemoryFaults{});
        const auto lines = LogLines("malloc failed");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].prio, LOG_PRIO_ERROR);
        // Checked per case, so a leak is tied to the failure point that caused it and not just
        // noticed when the fixture ends.
        EXPECT_EQ(testhost::Counters().liveBlocks, 0);
    }
}

TEST_F(RegistrationSurfTest, BadRequestsAreRefusedWithoutATrace)
{
    EXPECT_EQ(RegistrationSurf(nullptr), -989);
    Pair p(64, 64);
    // Each entry spoils one field of an otherwise valid request, so the refusal can be put down to
    // that field. The lambdas capture nothing, which lets them convert to plain function pointers.
    const struct {
        const char* name;
        void (*spoil)(SurfRegRequest*);
    } cases[] = {
        {"no reference", [](SurfRegRequest* r) { r->ref.plane[0] = nullptr; }},
        {"no match frame", [](SurfRegRequest* r) { r->match.plane[0] = nullptr; }},
        {"no matrix", [](SurfRegRequest* r) { r->H = nullptr; }},
        {"stride below width", [](SurfRegRequest* r) { r->stride = r->width - 1; }},
        {"empty frame", [](SurfRegRequest* r) { r->height = 0; }},
    };
    for (const auto& c : cases) {
        SurfRun run(p, 4, nullptr);
        c.spoil(&run.req);
        ClearLog();
        EXPECT_EQ(run.Run(), -989) << c.name;
        EXPECT_TRUE(LogContains("RegistrationSurf: invalid request")) << c.name;
    }
    // A full-resolution frame of more than 2048 detector blocks: the detector's refusal.
    Pair tall(399, 6000, true);
    // A width of 399 is below the 400-pixel limit, so the frame is processed at ratio 1 in spite
    // of the requested 4. The frame is flat as well, yet the result is -995 and not 1003: the size
    // check comes before the texture check.
    SurfRun run(tall, 4, nullptr);
    ClearLog();
    EXPECT_EQ(run.Run(), -995);
    EXPECT_TRUE(LogContains("surf_tensilica: size of image is too large!"));
}

TEST_F(RegistrationSurfTest, SurfParametersSteerTheFit)
{
    Pair p(1024, 768);
    const struct {
        SurfParams params;
        int ret;
        const char* line;
    } cases[] = {
        // RANSAC off: the raw block matches, no fit (H stays the identity).
        {{0, 15, 5, 0}, 0, nullptr},
        // More inliers asked for than there are matches.
        {{0, 15, 2000, 1}, 1003, "registration_surf ivp: few match pairs after 1st NN and 2nd NN filtering"},
    };
    for (const auto& c : cases) {
        SurfRun run(p, 2, nullptr);
        // The request keeps a pointer, so the parameter record has to live until Run returns;
        // cases does.
        run.req.params = &c.params;
        ClearLog();
        EXPECT_EQ(run.Run(), c.ret);
        if (c.line != nullptr) {
            EXPECT_TRUE(LogContains(c.line));
            continue;
        }
        // Without the fit, H keeps the identity from SurfRun, while the pairs from block matching
        // are still counted and reported.
        EXPECT_FALSE(LogContains("before ransac"));
        EXPECT_EQ(run.H.h[0], 1.0f);
        EXPECT_EQ(run.H.h[2], 0.0f);
        EXPECT_GT(run.req.pairCount, 4);
    }
}

TEST(SurfCheckAndWarp, ChecksThenWarpsInTheRequestedLayout)
{
    const int w = 256, h = 128, stride = 256, cs = YuvChromaStride(stride);
    std::vector<uint8_t> y(stride * h), u(cs * h / 2), v(cs * h / 2), uv(stride * h / 2);
    for (size_t i = 0; i < y.size(); ++i) {
        // The row term is needed: with a stride of 256, i * 7 alone repeats in every row modulo
        // 256, and a vertical shift would leave the plane looking the same.
        y[i] = static_cast<uint8_t>(i * 7 + i / stride * 3);
    }
    for (size_t i = 0; i < u.size(); ++i) {
        u[i] = static_cast<uint8_t>(i * 5);
        v[i] = static_cast<uint8_t>(i * 11);
    }
    for (size_t i = 0; i < uv.size(); ++i) {
        uv[i] = static_cast<uint8_t>(i * 13);
    }
    const YuvPlanes three = {{y.data(), u.data(), v.data()}};
    const YuvPlanes semi = {{y.data(), uv.data(), nullptr}};
    // Shifts by 4.5 px across and 2 px down, so the horizontal part falls between pixels.
    const HMatrix shift = {{1, 0, 4.5f, 0, 1, 2, 0, 0, 1}};
    for (int format : {2, 1}) {
        const YuvPlanes& src = format == 2 ? three : semi;
        // c1 has room for either layout, a U plane or an interleaved UV plane. Bytes that a layout
        // does not use stay 0 in both result sets and compare equal.
        std::vector<uint8_t> y1(y.size(), 0), c1(u.size() + uv.size(), 0), d1(u.size(), 0);
        std::vector<uint8_t> y2 = y1, c2 = c1, d2 = d1;
        const YuvPlanes out1 = {{y1.data(), c1.data(), format == 2 ? d1.data() : nullptr}};
        const YuvPlanes out2 = {{y2.data(), c2.data(), format == 2 ? d2.data() : nullptr}};
        MotionArea area = {-1, -1, -1, -1};
        ASSERT_EQ(SurfCheckAndWarp(&shift, &src, &out1, w, h, stride, format, &area), 0) << format;
        MotionArea want = {};
        // The expected result is built from the separate steps, first the area and then the warp
        // for the layout, and the combined call has to reproduce it exactly.
        ASSERT_EQ(MotionEstimation(&shift, w, h, &want), 0);
        EXPECT_EQ(std::memcmp(&area, &want, sizeof(area)), 0);
        ASSERT_EQ(format == 2 ? AffineTransformYuV420(&src, &out2, &shift, &want, w, h, stride)
                              : AffineTransformYuV420Sp(&src, &out2, &shift, &want, w, h, stride),
                  0);
        EXPECT_EQ(y1, y2) << format;
        EXPECT_EQ(c1, c2) << format;
        EXPECT_EQ(d1, d2) << format;
        // A refused matrix writes neither the area nor the planes.
        const HMatrix bad = {{1, 0, std::nanf(""), 0, 1, 0, 0, 0, 1}};
        // Filled with 9 so that any other value written by the refused call would show; the area
        // gets its marker back for the same reason.
        std::fill(y1.begin(), y1.end(), 9);
        area = MotionArea{-1, -1, -1, -1};
        EXPECT_EQ(SurfCheckAndWarp(&bad, &src, &out1, w, h, stride, format, &area), 1003);
        EXPECT_EQ(area.width, -1);
        EXPECT_TRUE(std::all_of(y1.begin(), y1.end(), [](uint8_t b) { return b == 9; }));
        // No area record: the warp still runs.
        EXPECT_EQ(SurfCheckAndWarp(&shift, &src, &out1, w, h, stride, format, nullptr), 0);
        // y1 held only 9s before this call, so equality with y2 shows that the warp ran in full
        // without an area record.
        EXPECT_EQ(y1, y2);
    }
}

TEST(FilterDuplicateMatches, OnlyTheCloserOfAGroupStaysUnderTheRatioRule)
{
    // The closer pair of a group survives if 0.45 squared times the farther distance is above its
    // own. With two equal distances of 100 the bound is 20.25, so both are dropped.
    const struct {
        int32_t d0, d1;
        int kept;
        float keptX;
    } cases[] = {
        {100, 1000, 1, 5.0f},  // 0.45^2 x 1000 = 202.5 > 100
        {1000, 100, 1, 7.0f},  // the later one is closer
        {100, 400, 0, 0.0f},   // 81 is not above 100
        {100, 100, 0, 0.0f},
    };
    for (const auto& c : cases) {
        // Pairs 0 and 1 share a reference point; pair 2 is alone.
        std::vector<float> p1 = {10, 10, 10, 10, 50, 60};
        std::vector<float> p2 = {5, 5, 7, 7, 9, 9};
        PointPairSet set = {p1.data(), p2.data(), 3};
        SurfPairMatch m[3] = {{0, 4, c.d0}, {1, 4, c.d1}, {2, 8, 3000}};
        EXPECT_EQ(FilterDuplicateMatches(&set, m), c.kept + 1) << c.d0 << "," << c.d1;
        // Survivors are moved to the front of the arrays in place. With one kept, the lone pair
        // sits at index 1, so its x is p1[2]; with none kept it moves to index 0.
        if (c.kept == 1) {
            EXPECT_EQ(p2[0], c.keptX);
            EXPECT_EQ(p1[2], 50.0f);  // the lone pair follows
        } else {
            EXPECT_EQ(p1[0], 50.0f);
        }
    }
}

TEST(FeatureMatcher, MultiScaleFeaturesKeepInliersOfTheHomography)
{
    Pair p(512, 384);
    // Runs the multi-scale detector on one image. The returned record points into the caller's pts
    // and desc vectors, so these must neither be resized nor destroyed while it is in use. The
    // work buffer is sized for 1 octave and 2 layers, and the parameters below must ask for the
    // same.
    auto features = [](const std::vector<uint8_t>& img, int w, int h, std::vector<uint8_t>* work,
                       std::vector<SurfMsPoint>* pts, std::vector<int32_t>* desc) {
        work->assign(SurfMultiScaleWorkBytes(w, h, 1, 2), 0);
        pts->resize(kSurfMaxPoints);
        desc->resize(size_t(kSurfMaxPoints) * kSurfDescLen);
        SurfMsOutput out = {pts->data(), desc->data(), 0};
        const SurfMsParams params = {250.0f, 1, 2, 20, work->data(), work->size()};
        const SurfMsImage image = {w, h, w, img.data()};
        EXPECT_EQ(GetSurfFeature(&image, &out, &params), 0);
        return out;
    };
    std::vector<uint8_t> w1, w2;
    std::vector<SurfMsPoint> pt1, pt2;
    std::vector<int32_t> d1, d2;
    const SurfMsOutput ref = features(p.ref, p.w, p.h, &w1, &pt1, &d1);
    const SurfMsOutput query = features(p.match, p.w, p.h, &w2, &pt2, &d2);
    ASSERT_GT(ref.count, 20);
    // Room for one pair per query feature, two floats each.
    std::vector<float> a(2 * query.count), b(2 * query.count);
    PointPairSet set = {a.data(), b.data(), 0};
    ASSERT_EQ(FeatureMatcher(&ref, &query, 0.65f, &set), 0);
    ASSERT_GE(set.count, 5);
    for (int i = 0; i < set.count; ++i) {
        double u, v;
        Map(kTruth, a[2 * i], a[2 * i + 1], &u, &v);
        EXPECT_LT(std::hypot(u - b[2 * i], v - b[2 * i + 1]), 10.0) << i;
    }
}

TEST_F(RegistrationSurfTest, HistogramMatchingAlignsADarkerMatchFrame)
{
    Pair p(1024, 768);
    for (uint8_t& v : p.match) {
        v = static_cast<uint8_t>(v * 3 / 5);
    }
    SurfRun run(p, 2, nullptr);
    run.req.histMatch = 1;
    testing::internal::CaptureStdout();
    ASSERT_EQ(RegistrationSurf(&run.req), 0);
    testing::internal::GetCapturedStdout();
    double u, v, tu, tv;
    // Checks the corner farthest from the origin, where errors in scale, turn and perspective add
    // up most.
    Map(run.H, 1023, 767, &u, &v);
    Map(kTruth, 1023, 767, &tu, &tv);
    EXPECT_NEAR(u, tu, 2.0);
    EXPECT_NEAR(v, tv, 2.0);
}

TEST_F(RegistrationSurfTest, StoredFeaturesOfTheSameSceneAreAMonotoneScene)
{
    Pair p(320, 1400);  // full resolution: the stored set is the frame's own
    std::vector<uint8_t> block(kStoredBlockBytes + 64, 0);
    {
        std::vector<int32_t> pts(3 * kSurfMaxPoints), desc(size_t(kSurfDescLen) * kSurfMaxPoints);
        SurfFeatureSet set = {pts.data(), desc.data(), 0, {}};
        SurfImage image = {p.w, p.h, p.ref.data()};
        SurfContext ctx;
        testing::internal::CaptureStdout();
        ASSERT_EQ(SurfDetectAndDescribe(&image, &set, &ctx), 0);
        testing::internal::GetCapturedStdout();
        std::memcpy(block.data(), &set.count, 4);
        // A point takes 12 bytes, three int32 values, and a descriptor 256 bytes. The sections sit
        // at fixed offsets, so their positions do not depend on the count, which is stored in the
        // first 4 bytes.
        std::memcpy(block.data() + kStoredPointsAt, pts.data(), 12 * set.count);
        std::memcpy(block.data() + kStoredDescAt, desc.data(), 256 * set.count);
        std::memcpy(block.data() + kStoredCountersAt, set.blockCount, kSurfMaxBlocks);
        ASSERT_GT(set.count, 4);
    }
    SurfRun run(p, 4, nullptr);
    run.req.storedFeatures = block.data();
    ClearLog();
    testing::internal::CaptureStdout();
    const int ret = RegistrationSurf(&run.req);
    testing::internal::GetCapturedStdout();
    const auto lines = LogLines("detect points num :");
    ASSERT_EQ(lines.size(), 1u);
    // Takes the number after the first colon that follows "num"; stoi skips the blank in front of
    // it.
    const int n = std::stoi(lines[0].text.substr(lines[0].text.find(':', lines[0].text.find("num")) + 1));
    EXPECT_GT(n, 4);
    // The pair count is read from the log and not assumed, and the scene message must appear
    // exactly when it exceeds the limit. Below the limit the return value is left open.
    EXPECT_EQ(LogContains("detect monobase scene!"), n > kMonotoneScenePairs);
    if (n > kMonotoneScenePairs) {
        EXPECT_EQ(ret, 1003);
    }
}

TEST(SurfSetUp, SizesAndParameterTable)
{
    // The integer /16*16 rounds down to a multiple of 16. For 1000 x 750 = 750000 pixels, 750000 +
    // 935503 = 1685503 becomes 1685488; adding 400000 + 31 gives 2085519, which ends as 2085504.
    EXPECT_EQ(SurfRefBlockBytes(4000, 3000, 4), ((750000 + 935503) / 16 * 16 + 400000 + 31) / 16 * 16);
    EXPECT_EQ(SurfScratchBytes(4000, 3000, 4), ((1000 * 68 + 68) * 751 + 2 * 1000 * 750 + 524951) / 16 * 16);
    // Sized with the ratio the road uses: 1 below 400 px, 2 for a ratio without its own mean.
    EXPECT_EQ(SurfRefBlockBytes(300, 2000, 4), ((600000 + 935503) / 16 * 16 + 30000 + 31) / 16 * 16);
    EXPECT_EQ(SurfScratchBytes(300, 2000, 0), ((300 * 68 + 68) * 2001 + 2 * 600000 + 524951) / 16 * 16);
    EXPECT_EQ(SurfRefBlockBytes(1024, 768, 3), ((196608 + 935503) / 16 * 16 + 102400 + 31) / 16 * 16);
    SurfParams defaults = {-1, -1, -1, -1};
    SurfParamsDefaults(&defaults);
    EXPECT_EQ(defaults.ransacThreshold, 15);
    EXPECT_EQ(defaults.minInliers, 5);
    EXPECT_EQ(defaults.ransacOn, 1);
    SurfMatchParams match;
    // A nonzero fill makes the zero check on the reserved bytes meaningful: they pass only if the
    // initializer cleared them.
    std::memset(&match, 0xab, sizeof(match));
    ASSERT_EQ(SurfMatchParamsInit(&match), 0);
    EXPECT_EQ(match.ratio, 0.45f);
    for (uint8_t b : match.reserved) {
        EXPECT_EQ(b, 0);
    }
    // Sizes on both sides of a limit: 1600 still gets the low threshold and 1601 the higher one;
    // 204800 is the last size with an entry. Past it, threshold and ratio keep the -1 set before
    // the call, while octaves, layers and grid are filled in all the same.
    const struct {
        int size;
        float threshold, ratio;
    } cases[] = {{1600, 50.0f, 0.65f}, {1601, 250.0f, 0.45f}, {204800, 250.0f, 0.40f}, {204801, -1.0f, -1.0f}};
    for (const auto& c : cases) {
        SurfMsParams params = {-1.0f, 0, 0, 0, nullptr, 0};
        float ratio = -1.0f;
        SurfMsParamsForSize(c.size, &params, &ratio);
        EXPECT_EQ(params.threshold, c.threshold) << c.size;
        EXPECT_EQ(ratio, c.ratio);
        EXPECT_EQ(params.octaves, 1);
        EXPECT_EQ(params.layers, 2);
        EXPECT_EQ(params.grid, 20);
    }
}

TEST(HistogramMatchTable, MapsToTheClosestCumulativeLevel)
{
    // Two images of the same content, one with every level halved.
    std::vector<uint8_t> a(256 * 4), b(256 * 4);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<uint8_t>(i % 256);
        b[i] = static_cast<uint8_t>((i % 256) / 2);
    }
    int32_t ca[256], cb[256];
    CumulativeHistogram(a.data(), static_cast<int>(a.size()), ca);
    CumulativeHistogram(b.data(), static_cast<int>(b.size()), cb);
    EXPECT_EQ(ca[255], 1024);
    uint8_t table[256];
    // Maps levels of b onto levels of a. In a each level occurs 4 times, so the count up to t is
    // 4(t + 1); in b levels 0 to 127 occur 8 times, giving 8(v + 1). They agree at t = 2v + 1:
    // level 10 has count 88 and maps to 21.
    HistogramMatchTable(cb, ca, table);
    for (int v = 0; v < 128; ++v) {
        EXPECT_EQ(table[v], 2 * v + 1) << v;
    }
    // Levels that do not occur map to the lowest level of the closest count.
    EXPECT_EQ(table[200], 255);
}

TEST(PointRefine, PatchSearchAndScaledFit)
{
    Pair p(320, 240);
    // Match positions off by up to 2 px from the truth are moved onto it.
    std::vector<float> a, b;
    for (int y = 30; y < 220; y += 40) {
        for (int x = 30; x < 300; x += 40) {
            double u, v;
            Map(kTruth, x, y, &u, &v);
            a.insert(a.end(), {float(x), float(y)});
            // Rounds the true position and then displaces it. For (30, 30) the truth is about
            // (35.76, 26.27); it rounds to (36, 26) and is stored as (35, 24).
            b.insert(b.end(), {float(std::lround(u) + (x % 3) - 1), float(std::lround(v) - (y % 5 == 0 ? 2 : 0))});
        }
    }
    PointPairSet set = {a.data(), b.data(), static_cast<int32_t>(a.size() / 2)};
    std::vector<float> want = b;
    // Updates the match positions in place, so b holds the refined values afterwards; the
    // reference positions in a are the fixed side.
    RefinePointsByPatch(p.ref.data(), p.match.data(), p.w, p.h, p.w, &set);
    for (int i = 0; i < set.count; ++i) {
        double u, v;
        Map(kTruth, a[2 * i], a[2 * i + 1], &u, &v);
        EXPECT_LE(std::abs(b[2 * i] - u), 1.0) << i;
        EXPECT_LE(std::abs(b[2 * i + 1] - v), 1.0) << i;
    }
    // The scaling path: half-size coordinates doubled, then fitted.
    std::vector<float> c, d;
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 6; ++x) {
            double u, v;
            Map(kTruth, 200.0 * x, 200.0 * y, &u, &v);  // samples must lie ~141 px apart
            c.insert(c.end(), {100.0f * x, 100.0f * y});
            d.insert(d.end(), {float(u / 2), float(v / 2)});
        }
    }
    PointPairSet half = {c.data(), d.data(), 30};
    HMatrix H = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    // No images are passed, so this call is about scaling and fitting. The factor 2 turns (100,
    // 100) back into (200, 200) and doubles its partner likewise, so the result must be kTruth at
    // full size and not its half-size form.
    ASSERT_EQ(PointRefine(nullptr, nullptr, 0, 0, 0, &half, 2.0f, 4.0f, 0, 0, &H), 0);
    double u, v, tu, tv;
    Map(H, 500, 400, &u, &v);
    Map(kTruth, 500, 400, &tu, &tv);
    EXPECT_NEAR(u, tu, 0.1);
    EXPECT_NEAR(v, tv, 0.1);
    // A homography has eight free values and a pair supplies two equations, so three pairs cannot
    // fix it.
    PointPairSet few = {c.data(), d.data(), 3};
    ClearLog();
    EXPECT_EQ(PointRefine(nullptr, nullptr, 0, 0, 0, &few, 1.0f, 4.0f, 0, 0, &H), 1003);
}

TEST(MatchSquarePatch, FindsTheShiftForAnyOddSide)
{
    // The match image is the reference moved by (+1, -2): the patch at (x, y) is found at
    // (x + 1, y - 2).
    const int w = 64, h = 48;
    const klt_test::Texture tex(5);
    // The strips of the match image that the shifted copy does not reach stay 0. The patch centre
    // (30, 24) is far enough inside for even side 21 to miss them at the true offset.
    std::vector<uint8_t> ref(w * h), match(w * h, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            ref[y * w + x] = static_cast<uint8_t>(std::min(255.0, std::max(0.0, 128 + 3 * (tex.At(x, y) - 128))));
        }
    }
    for (int y = 0; y + 2 < h; ++y) {
        for (int x = 1; x < w; ++x) {
            match[y * w + x] = ref[(y + 2) * w + x - 1];
        }
    }
    for (int side : {3, 5, 11, 21}) {
        // 9 lies outside the offsets expected here, so it reveals whether the outputs were
        // written.
        int dx = 9, dy = 9;
        ASSERT_TRUE(MatchSquarePatch(ref.data(), match.data(), w, h, w, side, 30, 24, 30, 24, &dx, &dy)) << side;
        EXPECT_EQ(dx, 1) << side;
        EXPECT_EQ(dy, -2) << side;
    }
    // Even or empty sides, and a reference patch that leaves the image, are refused untouched.
    const struct {
        int side, rx, ry;
    } refused[] = {{4, 30, 24}, {0, 30, 24}, {-3, 30, 24}, {11, 4, 24}, {11, 30, 43}};
    // The last two cases have side 11, so the patch reaches 5 pixels from its centre: 4 - 5 = -1
    // is left of the image, and 43 + 5 = 48 is one row below the last.
    for (const auto& c : refused) {
        int dx = 9, dy = 9;
        EXPECT_FALSE(MatchSquarePatch(ref.data(), match.data(), w, h, w, c.side, c.rx, c.ry, 30, 24, &dx, &dy));
        EXPECT_EQ(dx, 9);
        EXPECT_EQ(dy, 9);
    }
    // On a flat pair every offset ties: the first (rows outer) wins; next to the border the
    // offsets whose patch leaves the image are skipped.
    const std::vector<uint8_t> flat(w * h, 77);
    int dx = 9, dy = 9;
    ASSERT_TRUE(MatchSquarePatch(flat.data(), flat.data(), w, h, w, 5, 30, 24, 30, 24, &dx, &dy));
    EXPECT_EQ(dx, -2);
    EXPECT_EQ(dy, -2);
    // With side 5 the patch reaches 2 pixels. From centre 3, offset -2 would start it at -1, so -1
    // is the first that fits, in both axes.
    ASSERT_TRUE(MatchSquarePatch(flat.data(), flat.data(), w, h, w, 5, 30, 24, 3, 3, &dx, &dy));
    EXPECT_EQ(dx, -1);
    EXPECT_EQ(dy, -1);
    // From x = -3 even an offset of +2 leaves the centre at -1, so no candidate fits and the
    // search reports failure.
    EXPECT_FALSE(MatchSquarePatch(flat.data(), flat.data(), w, h, w, 5, 30, 24, -3, 3, &dx, &dy));
}

}  // namespace
