// De-interleaving and interleaving against the layout formulas: every sample of columns
// 0 to width - 1 moves bit for bit, padding of the two-buffer form stays, the in-place form
// equals the two-buffer one and undoes the other direction.
#include <gtest/gtest.h>

#include <climits>
#include <limits>
#include <thread>
#include <vector>

#include "resample/deinterlace.h"
#include "resample_test_util.h"
#include "support/test_support.h"

using namespace resample_test;

namespace {

// Fills output buffers before a call, so a padding column that no longer holds it shows a stray
// write.
constexpr unsigned short kPad = 0xBEEF;

// The stride counts pixels, not samples, which is why the factor 3 covers the row offset as well
// as x. With x 2, y 1, k 1 and stride 6 the index is 3 x (6 + 2) + 1 = 25.
size_t Interleaved(int x, int y, int k, int stride)
{
    return 3 * (static_cast<size_t>(y) * stride + x) + k;
}

// Planes lie stride x height samples apart, so row padding is part of each plane. With x 2, y 1, k
// 1, stride 6 and height 2 the index is 12 + 6 + 2 = 20.
size_t Planar(int x, int y, int k, int stride, int height)
{
    return static_cast<size_t>(k) * stride * height + static_cast<size_t>(y) * stride + x;
}

// Planar image from the formula; padding kPad.
std::vector<unsigned short> RefPlanar(const std::vector<unsigned short>& in, int w, int h, int stride)
{
    // The same size as the input, padding included, so a test can compare whole vectors and check
    // converted samples and padding at once.
    std::vector<unsigned short> out(in.size(), kPad);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int k = 0; k < 3; ++k) {
                out[Planar(x, y, k, stride, h)] = in[Interleaved(x, y, k, stride)];
            }
        }
    }
    return out;
}

// Equal in columns 0 to width - 1 of every row of both layouts' planes (planar view).
void ExpectPlanesEqual(const std::vector<unsigned short>& a, const std::vector<unsigned short>& b, int w, int h,
                       int stride)
{
    for (int k = 0; k < 3; ++k) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // A failed ASSERT_EQ returns from this helper only; the calling test carries on
                // with its next statement.
                ASSERT_EQ(a[Planar(x, y, k, stride, h)], b[Planar(x, y, k, stride, h)])
                    << "k " << k << " x " << x << " y " << y;
            }
        }
    }
}

// The stride is in pixels and is never below the width in the cases built here.
struct Geometry {
    int width;
    int height;
    int stride;
};

std::vector<Geometry> Geometries()
{
    std::vector<Geometry> cases;
    // Each width runs once with tight rows and once with five padding columns, for example strides
    // 17 and 22 for width 17. The two variants also differ in height, 3 and 2.
    for (int w = 1; w <= 17; ++w) {
        cases.push_back({w, 3, w});
        cases.push_back({w, 2, w + 5});
    }
    return cases;
}

class DeInterlaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_pool::Install();
        ClearLog();
    }
    // Runs after every test, so the refusal and failure paths must also leave no pool block
    // behind.
    void TearDown() override { EXPECT_EQ(LiveBlocks(), 0u); }
};

TEST_F(DeInterlaceTest, TwoBuffersFollowTheLayoutAndLeaveThePadding)
{
    for (const Geometry& g : Geometries()) {
        SCOPED_TRACE(testing::Message() << g.width << "x" << g.height << " stride " << g.stride);
        // The cast comes before the stride and height are multiplied in, so the product is formed
        // in size_t.
        const size_t n = 3 * static_cast<size_t>(g.stride) * g.height;
        std::vector<unsigned short> in = RandomSamples<unsigned short>(n, g.width * 31 + g.stride);
        std::vector<unsigned short> planar(n, kPad);
        ASSERT_EQ(DeInterlace(in.data(), planar.data(), g.width, g.height, g.stride), 0);
        // RefPlanar starts from kPad, so this whole-vector comparison also fails if a padding
        // sample was written.
        EXPECT_EQ(planar, RefPlanar(in, g.width, g.height, g.stride));

        // Interlace into padding: columns width..stride - 1 of every row untouched.
        std::vector<unsigned short> back(n, kPad);
        ASSERT_EQ(Interlace(planar.data(), back.data(), g.width, g.height, g.stride), 0);
        for (int y = 0; y < g.height; ++y) {
            for (int x = 0; x < g.stride; ++x) {
                for (int k = 0; k < 3; ++k) {
                    const size_t i = Interleaved(x, y, k, g.stride);
                    ASSERT_EQ(back[i], x < g.width ? in[i] : kPad) << "x " << x << " y " << y << " k " << k;
                }
            }
        }
    }
}

TEST_F(DeInterlaceTest, InPlaceEqualsTwoBuffersAndRoundTrips)
{
    for (const Geometry& g : Geometries()) {
        SCOPED_TRACE(testing::Message() << g.width << "x" << g.height << " stride " << g.stride);
        const size_t n = 3 * static_cast<size_t>(g.stride) * g.height;
        std::vector<unsigned short> in = RandomSamples<unsigned short>(n, g.width * 7 + g.stride);
        std::vector<unsigned short> planar(n, kPad);
        ASSERT_EQ(DeInterlace(in.data(), planar.data(), g.width, g.height, g.stride), 0);

        // Works on a copy, because the untouched input is needed again as the reference for the
        // round trip.
        std::vector<unsigned short> buffer = in;
        ASSERT_EQ(DeInterlace(buffer.data(), nullptr, g.width, g.height, g.stride), 0);
        // Padding is left out of this comparison: the in-place buffer began with random samples
        // there, the two-buffer output with kPad.
        ExpectPlanesEqual(buffer, planar, g.width, g.height, g.stride);

        // Takes the planar result of the call above as its input, so the two directions together
        // must restore every sample in columns below the width.
        ASSERT_EQ(Interlace(buffer.data(), nullptr, g.width, g.height, g.stride), 0);
        for (int y = 0; y < g.height; ++y) {
            for (int x = 0; x < g.width; ++x) {
                for (int k = 0; k < 3; ++k) {
                    ASSERT_EQ(buffer[Interleaved(x, y, k, g.stride)], in[Interleaved(x, y, k, g.stride)]);
                }
            }
        }
    }
    EXPECT_EQ(fake_pool::MallocTags().size(), fake_pool::FreeTags().size());
}

TEST_F(DeInterlaceTest, ThreeConcurrentInPlaceCallsEqualSerialOnes)
{
    const int w = 203;
    const int h = 61;
    const int stride = 208;
    const size_t n = 3 * static_cast<size_t>(stride) * h;
    std::vector<std::vector<unsigned short>> serial;
    std::vector<std::vector<unsigned short>> concurrent;
    // Each image has its own seed, 100 to 102, so samples mixed up between calls would show. The
    // copy is taken before the serial conversion overwrites the original.
    for (uint32_t seed = 0; seed < 3; ++seed) {
        serial.push_back(RandomSamples<unsigned short>(n, 100 + seed));
        concurrent.push_back(serial.back());
    }
    for (auto& image : serial) {
        ASSERT_EQ(DeInterlace(image.data(), nullptr, w, h, stride), 0);
    }
    // Starts at a value other than success, so a status that was never stored fails the check
    // below.
    RetStatus status[3] = {-1, -1, -1};
    // Each thread writes only its own image and its own status element; the test thread is the
    // third caller, with index 0.
    std::thread a([&] { status[1] = DeInterlace(concurrent[1].data(), nullptr, w, h, stride); });
    std::thread b([&] { status[2] = DeInterlace(concurrent[2].data(), nullptr, w, h, stride); });
    status[0] = DeInterlace(concurrent[0].data(), nullptr, w, h, stride);
    // Both joins must come before the statuses and images are read, and before the locals captured
    // by reference go out of scope.
    a.join();
    b.join();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(status[i], 0);
        ExpectPlanesEqual(concurrent[i], serial[i], w, h, stride);
    }
}

TEST_F(DeInterlaceTest, TimingLineOnSuccessOnly)
{
    ScopedTimingLines timing;
    std::vector<unsigned short> planar(3 * 4 * 2, kPad);
    // DeInterlace takes a null source as nothing to do and returns 0, whereas Interlace refuses
    // one with -995. The early return leaves the output alone, asks for no temporary and logs no
    // time.
    EXPECT_EQ(DeInterlace(nullptr, planar.data(), 4, 2, 4), 0);
    EXPECT_EQ(planar, std::vector<unsigned short>(planar.size(), kPad));
    EXPECT_TRUE(LogLines("ORVANE_TIME").empty());
    EXPECT_TRUE(fake_pool::MallocTags().empty());

    std::vector<unsigned short> image = RandomSamples<unsigned short>(planar.size(), 5);
    ASSERT_EQ(DeInterlace(image.data(), nullptr, 4, 2, 4), 0);
    ASSERT_EQ(LogLines("===DeInterlace").size(), 1u);
    // Searching backwards from position 0 can only match at the start, so the result is 0 for a
    // line that begins with this prefix and npos otherwise.
    EXPECT_EQ(LogLines("===DeInterlace")[0].text.rfind("[DeInterlace ", 0), 0u);
    ASSERT_EQ(Interlace(image.data(), nullptr, 4, 2, 4), 0);
    // "===Interlace" does not occur inside "===DeInterlace", so the earlier call's line is not
    // counted here.
    EXPECT_EQ(LogLines("===Interlace").size(), 1u);
    // One temporary per in-place call, released under the name of the function that took it and in
    // call order.
    EXPECT_EQ(fake_pool::FreeTags(), (std::vector<std::string>{"DeInterlace", "Interlace"}));
}

TEST_F(DeInterlaceTest, NothingToConvert)
{
    // In place, width 0 and a positive height: the buffer stays, nothing is allocated.
    std::vector<unsigned short> image = RandomSamples<unsigned short>(3 * 6 * 2, 9);
    const std::vector<unsigned short> before = image;
    EXPECT_EQ(DeInterlace(image.data(), nullptr, 0, 2, 6), 0);
    EXPECT_EQ(Interlace(image.data(), nullptr, 0, 2, 6), 0);
    EXPECT_EQ(image, before);
    EXPECT_TRUE(fake_pool::MallocTags().empty());

    // Two buffers, height 0: nothing written.
    std::vector<unsigned short> planar(image.size(), kPad);
    EXPECT_EQ(DeInterlace(image.data(), planar.data(), 6, 0, 6), 0);
    EXPECT_EQ(planar, std::vector<unsigned short>(planar.size(), kPad));

    // In place, height 0: the pool refuses the empty temporary.
    EXPECT_EQ(DeInterlace(image.data(), nullptr, 6, 0, 6), -1000);
    EXPECT_TRUE(LogContains("MALLOC failed: DeInterlace"));
    EXPECT_EQ(image, before);
}

TEST_F(DeInterlaceTest, RefusedArguments)
{
    std::vector<unsigned short> image = RandomSamples<unsigned short>(3 * 8 * 2, 11);
    const std::vector<unsigned short> before = image;
    std::vector<unsigned short> other(image.size(), kPad);

    // Stride 7 is below width 8. The check applies to both forms and must come before the in-place
    // form asks for its temporary, as the empty tag list at the end shows.
    EXPECT_EQ(DeInterlace(image.data(), other.data(), 8, 2, 7), -995);
    EXPECT_EQ(DeInterlace(image.data(), nullptr, 8, 2, 7), -995);
    EXPECT_EQ(Interlace(image.data(), other.data(), 8, 2, 7), -995);
    // A null source is an error in this direction, with or without a destination.
    EXPECT_EQ(Interlace(nullptr, other.data(), 8, 2, 8), -995);
    EXPECT_EQ(Interlace(nullptr, nullptr, 8, 2, 8), -995);
    EXPECT_EQ(image, before);
    EXPECT_EQ(other, std::vector<unsigned short>(other.size(), kPad));
    EXPECT_TRUE(fake_pool::MallocTags().empty());
}

TEST_F(DeInterlaceTest, TemporaryRefused)
{
    std::vector<unsigned short> image = RandomSamples<unsigned short>(3 * 8 * 2, 13);
    const std::vector<unsigned short> before = image;
    {
        // Both in-place calls are refused while this object lives. The braces end it before the
        // oversized call below, which then has to fail by its own size check.
        ScopedAllocFailure fail(0);
        EXPECT_EQ(DeInterlace(image.data(), nullptr, 8, 2, 8), -1000);
        EXPECT_TRUE(LogContains("MALLOC failed: DeInterlace"));
        EXPECT_EQ(Interlace(image.data(), nullptr, 8, 2, 8), -1000);
        EXPECT_TRUE(LogContains("MALLOC failed: Interlace"));
    }
    EXPECT_EQ(image, before);

    // 6 x stride x height above INT_MAX: refused before the pool is asked.
    ClearLog();
    // Starts the pool over, so the empty tag list below speaks for the oversized call alone.
    fake_pool::Install();
    // 6 x 20000 x 20000 is 2,400,000,000, above 2,147,483,647. The image holds only 48 samples, so
    // the refusal must also come before any of them is touched.
    EXPECT_EQ(DeInterlace(image.data(), nullptr, 20000, 20000, 20000), -1000);
    EXPECT_TRUE(LogContains("MALLOC failed: DeInterlace"));
    EXPECT_TRUE(fake_pool::MallocTags().empty());
    EXPECT_EQ(image, before);
}

}  // namespace
