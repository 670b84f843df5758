// Multi-scale SURF features: Gaussian table, layers, maxima and the simple descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "registration/surf_detector.h"
#include "registration/surf_multiscale.h"

namespace {

// Owns the buffers of one detection. The output and parameter structs only point into them, so the
// results stay readable as long as this object lives.
struct MsRun {
    std::vector<uint8_t> work;
    std::vector<SurfMsPoint> points = std::vector<SurfMsPoint>(kSurfMaxPoints);
    std::vector<int32_t> desc = std::vector<int32_t>(kSurfMaxPoints * kSurfDescLen, -5);
    SurfMsOutput out = {};
    SurfMsParams params = {};
    int Run(const std::vector<uint8_t>& img, int w, int h, float threshold, int octaves, int layers)
    {
        // The size must come from the same width, height, octaves and layers as the call, since a
        // work area that is too small is refused.
        work.assign(SurfMultiScaleWorkBytes(w, h, octaves, layers), 0);
        params = SurfMsParams{threshold, octaves, layers, 20, work.data(), work.size()};
        // A count of -1 shows whether the call wrote the count at all, even when the result is
        // zero points.
        out = SurfMsOutput{points.data(), desc.data(), -1};
        const SurfMsImage image = {w, h, w, img.data()};
        return GetSurfFeature(&image, &out, &params);
    }
};

std::vector<uint8_t> Blob(int w, int h, double cx, double cy, double sigma)
{
    std::vector<uint8_t> img(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            // The background is 30 and the peak 230; at a distance of one sigma the value is 30 +
            // 200 x 0.607 = 151.
            img[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(30 + 200 * std::exp(-r2 / (2 * sigma * sigma)));
        }
    }
    return img;
}

TEST(SurfGaussianTable, QuarterAndSymmetries)
{
    const int32_t* t = SurfGaussianTable();
    EXPECT_EQ(t[0], 62);
    // One of the four middle entries, each 0.5 from the centre in both directions: 246352 x
    // exp(-0.5 / 21.78) = 240761.
    EXPECT_EQ(t[9 * 20 + 9], 240761);
    EXPECT_EQ(t[4 * 20 + 7], 46105);
    for (int i = 0; i < 20; ++i) {
        for (int j = 0; j < 20; ++j) {
            // With 20 entries per side the centre falls between 9 and 10, at 9.5, so index i
            // mirrors to 19 - i. The three checks cover the vertical and horizontal mirror and the
            // exchange of rows and columns.
            ASSERT_EQ(t[i * 20 + j], t[(19 - i) * 20 + j]);
            ASSERT_EQ(t[i * 20 + j], t[i * 20 + 19 - j]);
            ASSERT_EQ(t[i * 20 + j], t[j * 20 + i]);
            const double g = 246352.0 * std::exp(-((i - 9.5) * (i - 9.5) + (j - 9.5) * (j - 9.5)) / (2 * 3.3 * 3.3));
            ASSERT_NEAR(t[i * 20 + j], g, 1.0) << i << "," << j;
        }
    }
}

TEST(GetSurfFeature, FlatImageGivesNoPoint)
{
    MsRun run;
    const std::vector<uint8_t> img(200 * 160, 77);
    // Even the threshold 0 must give no point, as a constant image has no response above it.
    ASSERT_EQ(run.Run(img, 200, 160, 0.0f, 2, 2), 0);
    EXPECT_EQ(run.out.count, 0);
}

TEST(GetSurfFeature, BlobIsFoundAtItsCentre)
{
    MsRun run;
    const std::vector<uint8_t> img = Blob(200, 160, 100.0, 80.0, 3.0);
    ASSERT_EQ(run.Run(img, 200, 160, 10.0f, 1, 2), 0);
    // An ASSERT, because the search below would otherwise dereference a point that was never
    // filled.
    ASSERT_GE(run.out.count, 1);
    // One blob may give maxima in more than one place, so only the strongest is compared with the
    // centre.
    const auto best = std::max_element(run.points.begin(), run.points.begin() + run.out.count,
                                       [](const SurfMsPoint& a, const SurfMsPoint& b) { return a.response < b.response; });
    // Positions are in 1/256 pixel.
    EXPECT_NEAR(best->x / 256.0, 100.0, 1.0);
    EXPECT_NEAR(best->y / 256.0, 80.0, 1.0);
    EXPECT_GE(best->scale, 9);
    // Its descriptor has unit length in 2^-23 (the norm is taken over v / 256, the values x 32768).
    const int32_t* d = run.desc.data() + kSurfDescLen * (best - run.points.begin());
    // Entries reach about 2^23 and their squares 2^46, too large for 32 bits but exact in a
    // double.
    double n2 = 0;
    for (int k = 0; k < kSurfDescLen; ++k) {
        n2 += static_cast<double>(d[k]) * d[k];
    }
    EXPECT_NEAR(std::sqrt(n2), 8388608.0, 64.0);
}

TEST(GetSurfFeature, WorkAreaTooSmallIsRefused)
{
    std::vector<uint8_t> img(64 * 64, 1);
    // One byte short of the required size, so the check is tested right at its limit.
    std::vector<uint8_t> work(SurfMultiScaleWorkBytes(64, 64, 1, 2) - 1);
    SurfMsPoint pts[4];
    int32_t desc[4 * kSurfDescLen];
    SurfMsOutput out = {pts, desc, 0};
    const SurfMsParams params = {1.0f, 1, 2, 20, work.data(), work.size()};
    const SurfMsImage image = {64, 64, 64, img.data()};
    EXPECT_EQ(GetSurfFeature(&image, &out, &params), -1000);
}

TEST(GenerateDiscriptorSimple, ScaleBelowFourKeepsAZeroDescriptor)
{
    const std::vector<uint8_t> img = Blob(64, 64, 20.0, 20.0, 3.0);
    const SurfMsImage image = {64, 64, 64, img.data()};
    // The two points differ only in their scale, 3 and 9, so the scale alone decides which
    // descriptor stays zero.
    const SurfMsPoint pts[2] = {{0, 0, 20 * 256, 20 * 256, 100, 3}, {0, 0, 20 * 256, 20 * 256, 100, 9}};
    // The -1 fill means that the zeros of the first descriptor must have been written by the call.
    std::vector<int32_t> desc(2 * kSurfDescLen, -1);
    SurfMsParams params = {};
    ASSERT_EQ(GenerateDiscriptorSimple(pts, desc.data(), &params, &image, 2), 0);
    EXPECT_TRUE(std::all_of(desc.begin(), desc.begin() + kSurfDescLen, [](int32_t v) { return v == 0; }));
    EXPECT_TRUE(std::any_of(desc.begin() + kSurfDescLen, desc.end(), [](int32_t v) { return v != 0; }));
}

TEST(SurfMsLayerResponses, LargeFiltersOnHighContrastStayInRange)
{
    // 0/255 stripes: the 27 and 51 filters' products pass 32 bits; the responses saturate cleanly.
    const int w = 160, h = 160;
    std::vector<uint8_t> img(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Squares of 9 px alternate in both directions: (9, 0) is 255 and (9, 9) is 0 again.
            img[static_cast<size_t>(y) * w + x] = ((x / 9 + y / 9) % 2) ? 255 : 0;
        }
    }
    // The integral image has one more row and column than the image. Its largest possible sum, 160
    // x 160 x 255 = 6528000, fits in 32 bits; the trouble lies in the later products.
    std::vector<int32_t> ii(static_cast<size_t>(w + 1) * (h + 1));
    const SurfMsImage image = {w, h, w, img.data()};
    ASSERT_EQ(SurfMsIntegral(&image, ii.data()), 0);
    for (int z : {27, 51}) {
        // The fill of 7 makes the zero expected at the corner a value the call has to write.
        std::vector<int32_t> map(static_cast<size_t>(w) * h, 7);
        SurfMsLayer layer = {map.data(), z, 1, w, h, {0, 0}};
        SurfMsLayerResponses(ii.data(), w, h, &layer);
        EXPECT_EQ(map[0], 0);  // box outside the image
        EXPECT_TRUE(std::any_of(map.begin(), map.end(), [](int32_t v) { return v != 0; })) << z;
    }
}

TEST(GetSurfFeature, MoreThan1600MaximaKeepTheFirstInSearchOrder)
{
    const int w = 640, h = 640;
    std::mt19937 rng(3);
    std::vector<uint8_t> img(static_cast<size_t>(w) * h);
    for (auto& v : img) {
        // Independent noise at every pixel, with the threshold at 0, gives far more maxima than
        // the cap.
        v = static_cast<uint8_t>(rng());
    }
    MsRun run;
    ASSERT_EQ(run.Run(img, w, h, 0.0f, 1, 1), 0);
    ASSERT_EQ(run.out.count, kSurfMaxPoints);
    // One middle layer: the kept points are the first maxima row by row, column by column.
    for (int i = 1; i < kSurfMaxPoints; ++i) {
        const auto& a = run.points[i - 1];
        const auto& b = run.points[i];
        // Strictly rising by row, then by column, which also rules out the same point being kept
        // twice.
        ASSERT_TRUE(a.rawY < b.rawY || (a.rawY == b.rawY && a.rawX < b.rawX)) << i;
    }
    // The cap is reached before the search enters the lower half, so the later maxima were dropped
    // and not the weaker ones.
    EXPECT_LT(run.points[kSurfMaxPoints - 1].rawY / 256, h / 2);
}

}  // namespace
