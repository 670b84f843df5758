// The decimating 3x3 mean against the formula: output (i, j) is the rounded mean of the 3x3
// window centred on source (2j + 1, 2i + 1), cut to the image.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "filter/box_ds2.h"
#include "filter_test_util.h"
#include "support/test_support.h"

using namespace filter_test;

namespace {

// Neighbouring windows share a column or row: width 7 gives columns 0-2, 2-4 and 4-6. An odd side
// is covered by full windows, while an even side leaves two samples for its last window.
std::vector<unsigned char> RefDs2(const std::vector<unsigned char>& src, int w, int h)
{
    const int ow = w / 2;
    const int oh = h / 2;
    std::vector<unsigned char> out(static_cast<size_t>(ow) * oh);
    for (int i = 0; i < oh; ++i) {
        for (int j = 0; j < ow; ++j) {
            int s = 0;
            int n = 0;
            // Only the far end needs clipping, as a window starts at 2i and 2j, which are never
            // negative.
            for (int y = 2 * i; y <= std::min(2 * i + 2, h - 1); ++y) {
                for (int x = 2 * j; x <= std::min(2 * j + 2, w - 1); ++x) {
                    s += src[static_cast<size_t>(y) * w + x];
                    ++n;
                }
            }
            // n is 9, 6 or 4, depending on how many sides are cut, so the rounding term is 4, 3 or
            // 2. Dividing by a fixed 9 would darken the last row and column of even-sized images.
            out[static_cast<size_t>(i) * ow + j] = static_cast<unsigned char>((s + n / 2) / n);
        }
    }
    return out;
}

using Ds2Fn = int (*)(const unsigned char*, unsigned char*, int, int, int, int, uint16_t*);

// Pairs a function with the name used in failure traces, so both implementations go through the
// same checks.
struct Implementation {
    const char* name;
    Ds2Fn run;
};
const Implementation kImplementations[] = {{"BoxFilter3x3Ds2U8", BoxFilter3x3Ds2U8},
                                           {"BoxFilter3x3Ds2U8Alt", BoxFilter3x3Ds2U8Alt}};

// Exactly the three work rows (the pyramid builder passes 3 x width + 384 entries).
std::vector<uint16_t> WorkBuffer(int width)
{
    // Three rows of width + 8 entries, for instance 216 for width 64. The non-zero fill exposes
    // code that expects a cleared buffer.
    return std::vector<uint16_t>(3 * (static_cast<size_t>(width) + 8), 0xBEEF);
}

// Runs one implementation; in place the result is read from the front of the source plane.
std::vector<unsigned char> RunDs2(const Implementation& impl, const std::vector<unsigned char>& src, int w, int h,
                               bool inPlace, int* status)
{
    std::vector<uint16_t> buffer = WorkBuffer(w);
    const size_t outSize = static_cast<size_t>(w / 2) * (h / 2);
    if (inPlace) {
        // Works on a copy, because the callers still need src unchanged to compute the reference.
        std::vector<unsigned char> plane = src;
        *status = impl.run(plane.data(), plane.data(), w, h, 1, 2, buffer.data());
        // The output is packed with w / 2 bytes per row from the start of the plane, so cutting it
        // to outSize drops just the leftover source bytes.
        plane.resize(outSize);
        return plane;
    }
    // The fill makes an output byte that was skipped likely to differ from the reference.
    std::vector<unsigned char> dst(outSize, 0xA5);
    *status = impl.run(src.data(), dst.data(), w, h, 1, 2, buffer.data());
    return dst;
}

struct Size {
    int width;
    int height;
};

}  // namespace

TEST(BoxDs2, MatchesTheFormula)
{
    std::mt19937 rng(11);
    // Odd and even sides, the smallest image (2 x 4), and widths around the 16- and 32-column
    // vector steps of the two implementations.
    const Size sizes[] = {{2, 4},   {3, 4},   {2, 5},   {7, 7},   {8, 8},   {7, 8},    {8, 7},   {16, 6},
                          {17, 9},  {18, 10}, {33, 12}, {34, 35}, {47, 48}, {50, 11},  {64, 64}, {100, 51},
                          {255, 33}, {301, 20}};
    for (const Implementation& impl : kImplementations) {
        for (const Size& size : sizes) {
            for (Pattern pattern : kPatterns) {
                for (bool inPlace : {false, true}) {
                    SCOPED_TRACE(std::string(impl.name) + " " + std::to_string(size.width) + "x" +
                                 std::to_string(size.height) + " " + PatternName(pattern) +
                                 (inPlace ? " in place" : ""));
                    auto src = MakePlane<unsigned char>(size.width, size.height, size.width, pattern, 0, 255, rng);
                    // Starts at a value that is not success, so the 0 checked below has to come
                    // from the call.
                    int status = -1;
                    auto got = RunDs2(impl, src, size.width, size.height, inPlace, &status);
                    ASSERT_EQ(status, 0);
                    ASSERT_EQ(got, RefDs2(src, size.width, size.height));
                    // Checked after each run, so a block left behind is reported with the size,
                    // pattern and mode that caused it.
                    ASSERT_EQ(LiveBlocks(), 0u);
                }
            }
        }
    }
}

TEST(BoxDs2, WindowsAtTheEdges)
{
    // Width 7: three outputs with full windows; width 8: four, the last over columns 6 and 7.
    std::vector<unsigned char> src(8 * 4);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 8; ++x) {
            // The value spells out its position: 62 is column 6, row 2. The sums expected below
            // can be read straight from the coordinates.
            src[y * 8 + x] = static_cast<unsigned char>(10 * x + y);
        }
    }
    // Two rows of four outputs, so output (i, j) is at i * 4 + j: dst[7] is (1, 3) and dst[5] is
    // (1, 1). Their values come to 272 / 4 = 68 and 198 / 6 = 33.
    std::vector<unsigned char> dst(4 * 2);
    std::vector<uint16_t> buffer = WorkBuffer(8);
    ASSERT_EQ(BoxFilter3x3Ds2U8(src.data(), dst.data(), 8, 4, 1, 2, buffer.data()), 0);
    // Output (1, 3): columns 6, 7 of rows 2, 3 (four samples).
    EXPECT_EQ(dst[7], (62 + 72 + 63 + 73 + 2) / 4);
    // Output (0, 3): columns 6, 7 of rows 0 to 2 (six samples).
    EXPECT_EQ(dst[3], (60 + 70 + 61 + 71 + 62 + 72 + 3) / 6);
    // Output (1, 1): columns 2 to 4 of rows 2, 3 (six samples).
    EXPECT_EQ(dst[5], (22 + 32 + 42 + 23 + 33 + 43 + 3) / 6);
}

// Both sides at least 1001: the row pass runs in three bands on the pool; without workers the
// bands run on the calling thread. Every run gives the reference.
TEST(BoxDs2, BandedRunsMatchTheCallingThreadAndTheFormula)
{
    std::mt19937 rng(13);
    // The first size has full windows throughout; the second has an even width, so its last output
    // column averages two source columns. Outputs are 500 x 500 and 501 x 501.
    const Size sizes[] = {{1001, 1001}, {1002, 1003}};
    for (const Size& size : sizes) {
        auto src = MakePlane<unsigned char>(size.width, size.height, size.width, Pattern::kRandom, 0, 255, rng);
        auto expected = RefDs2(src, size.width, size.height);
        for (const Implementation& impl : kImplementations) {
            SCOPED_TRACE(std::string(impl.name) + " " + std::to_string(size.width) + "x" + std::to_string(size.height));
            int status = -1;
            auto pooled = RunDs2(impl, src, size.width, size.height, false, &status);
            ASSERT_EQ(status, 0);
            EXPECT_EQ(pooled, expected);
            auto inPlace = RunDs2(impl, src, size.width, size.height, true, &status);
            ASSERT_EQ(status, 0);
            EXPECT_EQ(inPlace, expected);
            // Stays in force to the end of this loop pass, so it must come after the two pooled
            // runs; the next implementation has its workers back.
            ScopedNoWorkers noWorkers;
            auto calling = RunDs2(impl, src, size.width, size.height, false, &status);
            ASSERT_EQ(status, 0);
            EXPECT_EQ(calling, pooled);
        }
    }
    EXPECT_EQ(LiveBlocks(), 0u);
}

TEST(BoxDs2, RefusesWhatItCannotTake)
{
    std::vector<unsigned char> src(64 * 64, 7);
    std::vector<unsigned char> dst(32 * 32, 1);
    std::vector<uint16_t> buffer = WorkBuffer(64);
    for (const Implementation& impl : kImplementations) {
        SCOPED_TRACE(impl.name);
        // The log is cleared before a call whose message is checked, or a line left by an earlier
        // call could satisfy the search.
        ClearLog();
        EXPECT_EQ(impl.run(src.data(), dst.data(), 64, 64, 1, 3, buffer.data()), -995);
        EXPECT_TRUE(LogContains("unequal than 2 is not supportted yet."));
        // Holds the arguments that vary; the step of 2 and the work buffer are the same for the
        // whole table.
        struct Case {
            const char* what;
            const unsigned char* src;
            unsigned char* dst;
            int width;
            int height;
            int radius;
        };
        // Each entry departs from an accepted call (64 x 64, radius 1) in one argument, so the
        // refusal can be put down to that argument.
        const Case cases[] = {
            {"null source", nullptr, dst.data(), 64, 64, 1},
            {"null destination", src.data(), nullptr, 64, 64, 1},
            {"negative radius", src.data(), dst.data(), 64, 64, -1},
            {"radius 2", src.data(), dst.data(), 64, 64, 2},
            {"radius 0", src.data(), dst.data(), 64, 64, 0},
            {"negative width", src.data(), dst.data(), -64, 64, 1},
            {"width 1", src.data(), dst.data(), 1, 64, 1},
            {"height 3", src.data(), dst.data(), 64, 3, 1},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            ClearLog();
            EXPECT_EQ(impl.run(c.src, c.dst, c.width, c.height, c.radius, 2, buffer.data()), -995);
            EXPECT_TRUE(LogContains("Error:Bad Parameter,please check it"));
        }
        ClearLog();
        // A null work buffer is logged as a failed allocation but returns -995, the bad-parameter
        // code, not the -1000 of a pool block that could not be had.
        EXPECT_EQ(impl.run(src.data(), dst.data(), 64, 64, 1, 2, nullptr), -995);
        EXPECT_TRUE(LogContains("Error:malloc failed ,size = 0 KB"));
        // After all the refused calls the target still has its fill, so none of them wrote before
        // checking.
        EXPECT_EQ(dst, std::vector<unsigned char>(32 * 32, 1));
    }
}

TEST(BoxDs2, PoolBlockMissingGivesMinus1000)
{
    std::vector<unsigned char> src(40 * 20, 7);
    std::vector<uint16_t> buffer = WorkBuffer(40);
    for (const Implementation& impl : kImplementations) {
        std::vector<unsigned char> dst(20 * 10, 1);
        {
            // The number is how many allocations succeed before one fails. With separate planes no
            // private copy is taken, so the bottom-row block is the first request.
            ScopedAllocFailure fail(0);  // the bottom-row block
            ClearLog();
            EXPECT_EQ(impl.run(src.data(), dst.data(), 40, 20, 1, 2, buffer.data()), -1000);
            EXPECT_TRUE(LogContains("allocate buffer is failed. size:200"));
        }
        {
            ScopedAllocFailure fail(1);  // the private copy succeeds, the bottom-row block not
            // In place the source copy is requested first, so letting one allocation through makes
            // the second fail. The copy must then be given back, which the block count at the end
            // of the loop checks.
            std::vector<unsigned char> plane = src;
            EXPECT_EQ(impl.run(plane.data(), plane.data(), 40, 20, 1, 2, buffer.data()), -1000);
        }
        {
            ScopedAllocFailure fail(0);  // the private copy
            std::vector<unsigned char> plane = src;
            ClearLog();
            EXPECT_EQ(impl.run(plane.data(), plane.data(), 40, 20, 1, 2, buffer.data()), -1000);
            EXPECT_TRUE(LogContains("Error:malloc failed, size=0 KB"));
            // The copy is taken before the first write, so a failure here leaves the caller's
            // image intact.
            EXPECT_EQ(plane, src);
        }
        EXPECT_EQ(LiveBlocks(), 0u);
    }
}
