// Fixed-point SURF detection, threshold adaptation, selection and descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "registration/surf_detector.h"

namespace {

// Caller-side arrays of a feature set.
struct FeatureStore {
    // Three values per point: x, y and the filter size.
    std::vector<int32_t> points = std::vector<int32_t>(3 * kSurfMaxPoints, -7);
    std::vector<int32_t> desc = std::vector<int32_t>(kSurfDescLen * kSurfMaxPoints, -7);
    // The set points into the two vectors above, which are built before the constructor body runs.
    // A copied store would still point into the original's vectors, so use it in place and do not
    // resize them.
    SurfFeatureSet set = {};
    FeatureStore()
    {
        set.points = points.data();
        set.descriptors = desc.data();
    }
};

// Blurred random texture: many well-separated maxima.
std::vector<uint8_t> Texture(int w, int h, uint32_t seed)
{
    // A fixed seed gives the same image on every run, so the point counts checked later are
    // repeatable.
    std::mt19937 rng(seed);
    std::vector<float> a(static_cast<size_t>(w) * h);
    for (float& v : a) {
        v = static_cast<float>(rng() % 256);
    }
    std::vector<uint8_t> out(a.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float s = 0;
            int n = 0;
            for (int dy = -3; dy <= 3; ++dy) {
                for (int dx = -3; dx <= 3; ++dx) {
                    // Coordinates outside the image repeat the edge pixel, so each mean is taken
                    // over 49 samples, at the borders too.
                    const int yy = std::min(std::max(y + dy, 0), h - 1);
                    const int xx = std::min(std::max(x + dx, 0), w - 1);
                    s += a[static_cast<size_t>(yy) * w + xx];
                    ++n;
                }
            }
            // Averaging 49 independent values cuts their spread to about a seventh; the factor 6
            // around 128 brings most of it back. A mean of 140 becomes 200, and one of 150 would
            // be 260 and is held at 255.
            out[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, (s / n - 128) * 6 + 128)));
        }
    }
    return out;
}

TEST(SurfInitParams, BlockLimitIs2048)
{
    const struct {
        int w, h, ret;
    } cases[] = {{2048, 1024, 0}, {2048, 1088, -995}, {2070, 1087, 0}};
    for (const auto& c : cases) {
        std::vector<uint8_t> img(static_cast<size_t>(c.w) * c.h, 9);
        SurfImage image = {c.w, c.h, img.data()};
        // A refused image leaves the context clear: releasing it frees nothing stale.
        SurfContext ctx;
        std::memset(&ctx, 0xab, sizeof(ctx));
        EXPECT_EQ(SurfInitParams(&image, &ctx), c.ret) << c.w << "x" << c.h;
        if (c.ret == 0) {
            // The width drops to a multiple of 32 and the height to a multiple of 64.
            EXPECT_EQ(ctx.width, c.w & ~31);
            EXPECT_EQ(ctx.height, c.h & ~63);
            EXPECT_EQ(ctx.threshold[3], kSurfStartThreshold);
        }
        SurfReleaseParams(&ctx);
    }
}

TEST(SurfDetect, FlatImageGivesNoPoint)
{
    std::vector<uint8_t> img(512 * 256, 117);
    SurfImage image = {512, 256, img.data()};
    SurfContext ctx;
    FeatureStore fs;
    // The detection prints its count to standard output; the capture lets the exact text be
    // compared.
    testing::internal::CaptureStdout();
    ASSERT_EQ(SurfDetectAndDescribe(&image, &fs.set, &ctx), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Reference Key points count=0\n");
    EXPECT_EQ(fs.set.count, 0);
}

// The box layout is symmetric about the centre: a round blob peaks there.
TEST(SurfResponses, BlobPeaksAtItsCentre)
{
    // The width is a multiple of 32 and the height of 64, so initialisation trims nothing and the
    // response map has w entries per row, as the index arithmetic below assumes.
    const int w = 256, h = 192, cx = 101, cy = 90;
    std::vector<uint8_t> img(static_cast<size_t>(w) * h, 40);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            img[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(40 + 200 * std::exp(-r2 / (2 * 3.0 * 3.0)));
        }
    }
    SurfImage image = {w, h, img.data()};
    SurfContext ctx;
    ASSERT_EQ(SurfInitParams(&image, &ctx), 0);
    // The order is fixed: the integral image needs the initialised context, and the responses are
    // computed from the integral image.
    SurfIntegralImage(&ctx);
    SurfComputeResponses(&ctx, kSurfFilterSize);
    const int32_t* r = ctx.responses.data;
    const auto best = std::max_element(r, r + w * h) - r;
    // The index of the maximum is y x w + x, so the remainder is the column and the quotient the
    // row: 23141 is column 101, row 90.
    EXPECT_EQ(best % w, cx);
    EXPECT_EQ(best / w, cy);
    EXPECT_GT(r[best], kSurfStartThreshold);
    // This test initialised the context itself, so it also has to release it.
    SurfReleaseParams(&ctx);
}

TEST(SurfDetect, TexturedImageGivesPointsInBlocks)
{
    const int w = 640, h = 384;
    const std::vector<uint8_t> img = Texture(w, h, 5);
    SurfImage image = {w, h, img.data()};
    SurfContext ctx;
    FeatureStore fs;
    testing::internal::CaptureStdout();
    ASSERT_EQ(SurfDetectAndDescribe(&image, &fs.set, &ctx), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_GT(fs.set.count, 100);
    int counted = 0;
    for (int b = 0; b < kSurfMaxBlocks; ++b) {
        EXPECT_LE(fs.set.blockCount[b], kSurfBlockKeep);
        counted += fs.set.blockCount[b];
    }
    // The block counters must account for every point, because the block matcher finds a block's
    // points through them.
    EXPECT_EQ(counted, fs.set.count);
    for (int i = 0; i < fs.set.count; ++i) {
        const int32_t* d = fs.set.descriptors + kSurfDescLen * i;
        int64_t l1 = 0;
        for (int k = 0; k < kSurfDescLen; ++k) {
            l1 += std::abs(d[k]);
            if (k % 4 >= 2) {  // the magnitude sums, negative after the sign reversal
                ASSERT_LE(d[k], 0) << i;
            }
        }
        // Descriptors are scaled so that their absolute values add up to 2^18 = 262144; the
        // tolerance takes up the rounding of the single entries.
        EXPECT_NEAR(static_cast<double>(l1), 262144.0, 64.0) << i;
        EXPECT_EQ(fs.set.points[3 * i + 2], kSurfFilterSize);
    }
}

TEST(SurfDetect, PeriodicPatternEndsItsAdjustment)
{
    // Identical dots every 8 px: every block offers seven equal responses, about 900 per
    // quadrant, which no threshold brings near 375. The detection still returns.
    const int w = 1024, h = 512;
    std::vector<uint8_t> img(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Each dot is centred on pixel 4 of its 8 px cell, and the squared distance limit of 4
            // gives it 13 pixels.
            const int dx = x % 8 - 4, dy = y % 8 - 4;
            img[static_cast<size_t>(y) * w + x] = dx * dx + dy * dy <= 4 ? 230 : 30;
        }
    }
    SurfImage image = {w, h, img.data()};
    SurfContext ctx;
    FeatureStore fs;
    testing::internal::CaptureStdout();
    ASSERT_EQ(SurfDetectAndDescribe(&image, &fs.set, &ctx), 0);
    testing::internal::GetCapturedStdout();
    // The equal responses all stay above the threshold: the 1600 cap takes the first.
    EXPECT_EQ(fs.set.count, kSurfMaxPoints);
}

// A context with the quadrant layout of a 1024 x 512 image.
SurfContext QuadContext()
{
    // Everything not set below is zero, quadCount included, so a quadrant a test does not fill
    // counts as empty.
    SurfContext ctx = {};
    ctx.width = 1024;
    ctx.height = 512;
    for (int32_t& t : ctx.threshold) {
        t = kSurfStartThreshold;
    }
    return ctx;
}

// n candidates in the top-left quadrant (x at column 100, block 0).
std::vector<SurfCandidate> TopLeft(int n, int32_t (*response)(int))
{
    std::vector<SurfCandidate> c(n);
    for (int i = 0; i < n; ++i) {
        // Positions are in 1/64 pixel. Column 100 and row 20 lie left of 512 and above 256, which
        // puts them in the top-left quadrant.
        c[i] = SurfCandidate{64 * 100, 64 * 20, kSurfFilterSize, response(i), 0};
    }
    return c;
}

TEST(SurfAdaptThresholds, QuadrantConvergesTowards375)
{
    SurfContext ctx = QuadContext();
    // The responses are 200, 400 up to 80200, all different, so the kept count can be steered in
    // steps of one. Keeping 351 to 399 of them needs a threshold from 400 to 10199.
    const auto c = TopLeft(401, [](int i) { return 200 * (i + 1); });
    // The quadrant counter must agree with the candidates passed in; the adaptation gets both.
    ctx.quadCount[kSurfTopLeft] = 401;
    int32_t sel[4];
    SurfAdaptThresholds(&ctx, c.data(), 401, sel);
    int kept = 0;
    for (const auto& k : c) {
        kept += k.response > sel[kSurfTopLeft];
    }
    EXPECT_LE(std::abs(kept - 375), 24);
    // The adapted value is also stored in the context, where it is the starting point for the next
    // adaptation.
    EXPECT_EQ(ctx.threshold[kSurfTopLeft], sel[kSurfTopLeft]);
    // The quiet quadrants keep everything and lower their stored threshold by an eighth.
    EXPECT_EQ(sel[kSurfTopRight], 0);
    EXPECT_EQ(ctx.threshold[kSurfTopRight], kSurfStartThreshold - kSurfStartThreshold / 8);
}

TEST(SurfAdaptThresholds, EqualResponsesEndTheAdjustment)
{
    const struct {
        int32_t threshold;
        int32_t response;
    } cases[] = {{kSurfStartThreshold, 50000}, {5, 3}, {0, 1}, {7, 0}};
    for (const auto& cs : cases) {
        SurfContext ctx = QuadContext();
        ctx.threshold[kSurfTopLeft] = cs.threshold;
        // TopLeft takes a plain function pointer, so the lambda can't capture; a static variable
        // is how the case's response reaches it.
        static int32_t r;
        r = cs.response;
        const auto c = TopLeft(450, [](int) { return r; });
        ctx.quadCount[kSurfTopLeft] = 450;
        int32_t sel[4];
        SurfAdaptThresholds(&ctx, c.data(), 450, sel);  // returns: the rounds are bounded
        FeatureStore fs;
        SurfKeepPoints(&ctx, c.data(), 450, sel, &fs.set);
        // Both outcomes are accepted. 450 is below the cap of 1600, so no other count can come
        // from the cap.
        EXPECT_TRUE(fs.set.count == 0 || fs.set.count == 450) << cs.threshold;
    }
}

TEST(SurfKeepPoints, FirstSixteenHundredInOrderStay)
{
    SurfContext ctx = QuadContext();
    std::vector<SurfCandidate> c(1700);
    for (int i = 0; i < 1700; ++i) {
        // The responses rise with the index, so a selection by strength would drop the first 100
        // candidates, while one by order drops the last 100. The checks below tell the two apart.
        c[i] = SurfCandidate{64 * (60 + i % 900), 64 * (20 + i / 900), kSurfFilterSize, 1000 + i,
                             static_cast<uint16_t>(i % 29)};
    }
    const int32_t sel[4] = {0, 0, 0, 0};
    FeatureStore fs;
    SurfKeepPoints(&ctx, c.data(), 1700, sel, &fs.set);
    ASSERT_EQ(fs.set.count, kSurfMaxPoints);
    for (int i = 0; i < kSurfMaxPoints; ++i) {
        ASSERT_EQ(fs.set.points[3 * i], c[i].x) << i;
        ASSERT_EQ(fs.set.points[3 * i + 1], c[i].y) << i;
    }
    // Block 0 receives the indices 0, 29, 58 up to 1595, which is 1600 / 29 rounded up: 56.
    // Candidates past the cap must not be counted.
    EXPECT_EQ(fs.set.blockCount[0], (kSurfMaxPoints + 28) / 29);
}

TEST(SurfCapQuadCounts, HalvesAbove2804AreLowered)
{
    SurfContext ctx = QuadContext();
    // The first two quadrants hold 3000, which is 196 over 2804, and each gives up half of that,
    // 98. The other two add up to exactly 2804 and stay, so the limit itself is allowed.
    ctx.quadCount[0] = 2000;
    ctx.quadCount[1] = 1000;
    ctx.quadCount[2] = 1400;
    ctx.quadCount[3] = 1404;
    const int n = SurfCapQuadCounts(&ctx);
    EXPECT_EQ(ctx.quadCount[0], 2000 - 98);
    EXPECT_EQ(ctx.quadCount[1], 1000 - 98);
    EXPECT_EQ(ctx.quadCount[2], 1400);
    EXPECT_EQ(n, 1902 + 902 + 2804);
}

TEST(SurfPointDescriptor, BordersClampAndSmallScalesStayZero)
{
    const int w = 128, h = 128;
    const std::vector<uint8_t> img = Texture(w, h, 2);
    SurfPlaneU8 plane = {w, h, w, const_cast<uint8_t*>(img.data())};
    int32_t d[kSurfDescLen];
    SurfPointDescriptor(&plane, 64 * 2, 64 * 3, 3, d);  // scale below 4: step 0
    EXPECT_TRUE(std::all_of(d, d + kSurfDescLen, [](int32_t v) { return v == 0; }));
    // Positions in 1/64 pixel: column and row -40, 0, 127 and 400 of a 128 px image, so two lie
    // outside and two on its edge.
    for (int32_t pos : {-64 * 40, 0, 64 * 127, 64 * 400}) {  // the patch clamps into the image
        SurfPointDescriptor(&plane, pos, pos, kSurfFilterSize, d);
        int64_t l1 = 0;
        for (int32_t v : d) {
            l1 += std::abs(v);
        }
        // A patch clamped onto a single pixel has no gradient and nothing to normalise, so a zero
        // sum is valid beside the usual 2^18.
        EXPECT_TRUE(l1 == 0 || std::abs(l1 - 262144) <= 64) << pos;
    }
}

}  // namespace
