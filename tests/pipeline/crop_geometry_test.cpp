// Crop and zoom geometry: the crop clamps, the face mapping of frame 0 and the helpers without a
// caller, with the cropping of 16-bit planes compared against a plain copy of the window.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "common/mem_pool.h"
#include "pipeline/crop_geometry.h"
#include "pipeline_test_util.h"
#include "support/test_support.h"

namespace {

bool Same(const KovraRectT& a, const KovraRectT& b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// One call with its expected outcome. A result of 1 means that the rectangle was changed or is
// empty; a null warning marks the case where no message is looked up.
struct CropCase {
    const char* name;
    KovraRectT in;
    int result;
    KovraRectT out;
    const char* warning;
};

TEST(CropGeometry, CheckCropParam1)
{
    // The source is 120 wide and 60 high. A crop at x = 30 keeps 120 - 30 = 90 columns, and one at
    // y = 20 keeps 60 - 20 = 40 rows. Starting at 130 leaves 120 - 130 = -10, which is reported as
    // empty and stays negative in the rectangle.
    const std::vector<CropCase> cases = {
        {"inside", {10, 5, 100, 50}, 0, {10, 5, 100, 50}, nullptr},
        {"negative left", {-2, 0, 100, 50}, 1, {0, 0, 100, 50}, "Warning:Crop left offet is negative.\n"},
        {"negative top", {0, -3, 100, 50}, 1, {0, 0, 100, 50}, "Warning:Crop top offet is negative.\n"},
        {"too wide", {30, 0, 100, 50}, 1, {30, 0, 90, 50}, "Warning:Crop width is greater than source width.\n"},
        {"too high", {0, 20, 100, 50}, 1, {0, 20, 100, 40}, "Warning:Crop height is greater than source height.\n"},
        {"starts beyond the source", {130, 0, 10, 10}, 1, {130, 0, -10, 10}, "Warning:Crop size -10x10 is empty.\n"},
        {"zero width", {0, 0, 0, 10}, 1, {0, 0, 0, 10}, "Warning:Crop size 0x10 is empty.\n"},
    };
    for (const CropCase& c : cases) {
        SCOPED_TRACE(c.name);
        KovraRectT rect = c.in;
        ClearLog();
        // The height comes before the width in this call, unlike in the rectangle.
        EXPECT_EQ(CheckCropParam1(60, 120, &rect), c.result);
        EXPECT_TRUE(Same(rect, c.out));
        if (c.warning != nullptr) {
            std::vector<CapturedLogLine> lines = pipelinetest::LoggedLines(c.warning);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].prio, 5);
            EXPECT_NE(lines[0].text.find("CheckCropParam1"), std::string::npos);
        }
    }
    // The face check keeps the plain clamps.
    KovraRectT face = {0, 0, 0, 10};
    // The same empty rectangle gives 0 here, while CheckCropParam1 reports a zero width with 1.
    EXPECT_EQ(CheckCropParam(60, 120, &face), 0);
}

TEST(CropGeometry, ScaleRect)
{
    KovraRectT out;
    const KovraRectT rect = {10, 10, 20, 20};
    // The horizontal factor is 400 / 100 = 4 and the vertical one 300 / 100 = 3, so x and width
    // grow by 4, y and height by 3.
    ScaleRect(&rect, 100, 100, &out, 400, 300);
    EXPECT_TRUE(Same(out, {40, 30, 80, 60}));
    ScaleRect(&rect, 3, 3, &out, 1, 1);
    EXPECT_TRUE(Same(out, {3, 3, 6, 6}));  // 10 x (1/3) truncated
    // A source width of zero has no factor; the whole result is zero, including the vertical
    // values that could have been scaled.
    ScaleRect(&rect, 0, 100, &out, 400, 300);
    EXPECT_TRUE(Same(out, {0, 0, 0, 0}));
}

TEST(CropGeometry, ZoomRectExpandMapsFacesIntoTheOutput)
{
    auto info = pipelinetest::MakeRunInfo(nullptr);
    info->yuvWidth = 200;
    info->yuvHeight = 100;
    info->zoomRect = {50, 25, 100, 50};  // a 2x zoom of the centre
    info->faceNum = 2;
    // Edges are inclusive, so the width is 79 - 60 + 1 = 20. Relative to the crop the face starts
    // at 10, and the factor 200 / 100 = 2 gives a start of 20, a size of 40 and a right edge of 20
    // + 40 - 1 = 59.
    info->face[0].faceRect = {60, 35, 79, 54};    // 20 x 20 at (10, 10) of the crop
    // The offsets 40 - 50 and 20 - 25 are negative and become 0, but the size of 20 x 10 is kept.
    // Doubled, the face ends at 39 and 19.
    info->face[1].faceRect = {40, 20, 59, 29};    // left of the crop: x clamps to 0
    ASSERT_EQ(ZoomRectExpand(info.get()), 0);
    const FaceRectT& a = info->face[0].faceRect;
    EXPECT_EQ(a.left, 20);
    EXPECT_EQ(a.top, 20);
    EXPECT_EQ(a.right, 59);
    EXPECT_EQ(a.bottom, 59);
    const FaceRectT& b = info->face[1].faceRect;
    EXPECT_EQ(b.left, 0);
    EXPECT_EQ(b.top, 0);
    EXPECT_EQ(b.right, 39);
    EXPECT_EQ(b.bottom, 19);

    // A crop that leaves nothing of the frame fails instead of dividing by its width.
    info->zoomRect = {250, 0, 50, 50};
    ClearLog();
    EXPECT_EQ(ZoomRectExpand(info.get()), -995);
    EXPECT_TRUE(pipelinetest::Logged("Warning:src crop error.\n"));

    // A face running past the frame fails its own clamp.
    info->zoomRect = {0, 0, 200, 100};
    info->faceNum = 1;
    // The face is set afresh because the first call replaced the old coordinates with mapped ones.
    // It is 101 wide from x = 150 and so runs past 200.
    info->face[0].faceRect = {150, 10, 250, 40};
    ClearLog();
    EXPECT_EQ(ZoomRectExpand(info.get()), -995);
    EXPECT_TRUE(pipelinetest::Logged("Warning:CheckCropParam face error.\n"));
}

// Edges at the ends of the int range map in 64 bits: sizes beyond the frame fail, far offsets
// clamp (under UBSan an int overflow would stop the test).
TEST(CropGeometry, ZoomRectExpandWithEdgesAtTheEndsOfTheIntRange)
{
    auto info = pipelinetest::MakeRunInfo(nullptr);
    info->yuvWidth = 200;
    info->yuvHeight = 100;
    info->zoomRect = {8, 8, 100, 50};
    info->faceNum = 1;
    // The first width is INT_MAX + 5 + 1 = 2147483653, already more than an int can hold. The
    // other two stretch a width and a height across the entire range.
    const FaceRectT refused[] = {{-5, 10, INT_MAX, 40}, {INT_MIN, 10, INT_MAX, 40}, {10, INT_MIN, 40, INT_MAX}};
    for (const FaceRectT& face : refused) {
        info->face[0].faceRect = face;
        EXPECT_EQ(ZoomRectExpand(info.get()), -995) << face.left << " " << face.right;
    }
    // The size is an ordinary 10 x 10; only the offset is extreme. Horizontally it maps to 0..19.
    // Vertically 10 - 8 = 2 doubles to 4, and 4 + 20 - 1 gives 23.
    info->face[0].faceRect = {INT_MIN, 10, INT_MIN + 9, 19};  // far left: x clamps to 0
    ASSERT_EQ(ZoomRectExpand(info.get()), 0);
    const FaceRectT& mapped = info->face[0].faceRect;
    EXPECT_EQ(mapped.left, 0);
    EXPECT_EQ(mapped.top, 4);
    EXPECT_EQ(mapped.right, 19);
    EXPECT_EQ(mapped.bottom, 23);
}

TEST(CropGeometry, HelpersWithoutACaller)
{
    KovraRectT out;
    // Height comes first. Each side is divided by the zoom, enlarged by 4 and rounded down, and
    // the result is centred: (4000 - 2000) / 2 = 1000 and (3000 - 1504) / 2 = 748.
    CalcZoomCropRect(3000, 4000, &out, 2.0f);
    EXPECT_TRUE(Same(out, {1000, 748, 2000, 1504}));  // 2004 -> 2000, 1504 stays
    CalcZoomCropRect(100, 100, &out, 1.0f);
    EXPECT_TRUE(Same(out, {2, 2, 96, 96}));  // min(100, 104) = 100 -> 96

    float margin = -1.0f;
    // The pairs sit on both sides of the two thresholds: the larger margin starts at exactly 3.0,
    // the smaller one at exactly 1.5. The initial -1 would expose a call that leaves the output
    // unset.
    const std::vector<std::pair<float, float>> margins = {{3.0f, 0.1f}, {2.9f, 0.05f}, {1.5f, 0.05f}, {1.49f, 0.0f}};
    for (const auto& m : margins) {
        EXPECT_EQ(GetZoomMarginRatio(&margin, m.first), 0);
        EXPECT_FLOAT_EQ(margin, m.second) << m.first;
    }

    KovraRectT rect = {100, 50, 200, 101};
    int padded = 0;
    int scaled = 0;
    ASSERT_EQ(CalcZoomPaddedRect(1000, 500, &rect, &padded, &scaled, 0.1f), 0);
    EXPECT_EQ(padded, 1200);  // (1200 + 15) & ~15
    EXPECT_EQ(scaled, 600);
    // m = 0.1: dx = 20, dy = 10; 101 + 20 = 121 -> 120
    EXPECT_TRUE(Same(rect, {80, 40, 240, 120}));
    // A width of zero is refused. The rectangle must survive this call unchanged, because the next
    // one scales it by 2 and 3 to get 160, 120, 480 and 360.
    EXPECT_EQ(CalcZoomPaddedRect(0, 500, &rect, &padded, &scaled, 0.1f), -995);

    ScaleZoomRect(&rect, 400, 200, &out, 800, 600);
    EXPECT_TRUE(Same(out, {160, 120, 480, 360}));
    const KovraRectT corner = {0, 0, 50, 50};
    ScaleZoomRect(&corner, 400, 200, &out, 800, 600);
    EXPECT_TRUE(Same(out, {0, 0, 0, 0}));
}

// The planes in these tests are ordinary vectors, so a block left in the pool at the end could
// only come from the cropping functions.
class CropPlaneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testhost::ResetHost();
        SetMemAllocator(testhost::Allocator());
    }
    void TearDown() override
    {
        EXPECT_EQ(GetLiveBlockCount(), 0u);
        SetMemAllocator(nullptr);
        testhost::ResetHost();
    }
};

// Every sample holds its own index, so a wrong value in a crop directly names the source position
// it came from. This holds for counts up to 65536.
std::vector<uint16_t> Ramp(int count)
{
    std::vector<uint16_t> v(count);
    for (int i = 0; i < count; ++i) {
        v[i] = static_cast<uint16_t>(i);
    }
    return v;
}

TEST_F(CropPlaneTest, CropMono)
{
    const int w = 8;
    const int h = 6;
    std::vector<uint16_t> src = Ramp(w * h);
    std::vector<uint16_t> dst(w * h, 0xFFFF);
    // The source height precedes the width here, while the window is given as x, y, width, height.
    // Output rows are packed at the crop width of 4 and do not keep the source stride.
    ASSERT_EQ(CropMono(src.data(), dst.data(), h, w, 2, 1, 4, 3), 0);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(dst[r * 4 + c], src[(r + 1) * w + c + 2]);
        }
    }
    EXPECT_EQ(dst[12], 0xFFFF);  // nothing beyond the crop
    ASSERT_EQ(CropMono(src.data(), dst.data(), h, w, 0, 0, w, h), 0);
    EXPECT_EQ(dst, src);
    ASSERT_EQ(CropMono(src.data(), src.data(), h, w, 0, 0, w, h), 0);  // in place, whole
    EXPECT_EQ(src, Ramp(w * h));

    // The 4 x 2 window would fit; the odd height of 5 alone is the reason to refuse.
    EXPECT_EQ(CropMono(src.data(), dst.data(), 5, w, 0, 0, 4, 2), -995);   // odd source height
    EXPECT_EQ(CropMono(src.data(), dst.data(), h, w, 6, 0, 4, 2), -995);   // beyond the right edge
    EXPECT_EQ(CropMono(src.data(), dst.data(), h, w, 0, -1, 4, 2), -995);
    EXPECT_EQ(CropMono(src.data(), dst.data(), h, w, 0, 0, 0, 2), -995);
}

TEST_F(CropPlaneTest, CropYuvMovesChromaBehindLuma)
{
    const int w = 8;
    const int h = 8;
    std::vector<uint16_t> yuv = Ramp(w * h * 3 / 2);
    // The crop works in place, so the expected samples have to come from a copy.
    const std::vector<uint16_t> original = yuv;
    // Luma takes 4 x 4 = 16 samples and chroma follows at index 16. Source chroma starts after 64
    // luma samples and has half the rows, so y = 2 becomes chroma row 1. The column offset stays 2
    // because U and V alternate within a row.
    ASSERT_EQ(CropYuv(yuv.data(), w, h, 2, 2, 4, 4), 0);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(yuv[r * 4 + c], original[(r + 2) * w + c + 2]);
        }
    }
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(yuv[16 + r * 4 + c], original[w * h + (r + 1) * w + c + 2]);
        }
    }
    std::vector<uint16_t> whole = original;
    ASSERT_EQ(CropYuv(whole.data(), w, h, 0, 0, w, h), 0);
    EXPECT_EQ(whole, original);
}

}  // namespace
