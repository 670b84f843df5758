// The GPU NV12 conversions over the test host's memfd pool, in both memory models: both kernels
// byte for byte against their CPU twins (NV12ToRgb10 for the RGB, the block mean through the
// gamma table or the shift for the Y image), a 1921 x 1081 frame written to its last row and
// column, the flag and the fixed-point gain as the kernel sees them, and the refusals with every
// buffer released.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gpu/gpu_test_env.h"
#include "resample/colour_convert.h"
#include "resample/nv12_to_rgb_gpu.h"

namespace {

using testhost::Coherence;
using U16 = std::vector<uint16_t>;
using Bytes = std::vector<uint8_t>;

// Prefills the RGB image and its twin alike, so a padding sample matches only if the kernel left
// it as it was.
constexpr uint16_t kSentinel = 0xBEEF;

// An image at `shift` bytes into a pool block of its own.
template <typename T>
struct PoolImage {
    // Points into a block taken with the fixture's Alloc. The struct frees nothing, and copies of
    // it refer to the same memory.
    T* data = nullptr;
    // Counts elements of T, not bytes.
    size_t count = 0;
};

// The stride is in samples and applies to the luma and chroma rows of the frame alike.
struct Geometry {
    int w, h, stride;
};

// Shared by the parameterised suite and the refusal suite: Make puts a vector into pool memory for
// a GPU call, and Get copies the result back out for comparison.
class Nv12GpuTest : public PoolGpuTest {
protected:
    template <typename T>
    PoolImage<T> Make(size_t count, const std::vector<T>& values, int shift = 256)
    {
        // The offset is in bytes, so 24 samples of 16 bits take 48 + 256 = 304 bytes. It has to
        // keep T aligned, and values must hold at least count elements because the copy reads that
        // many.
        unsigned char* block = Alloc(static_cast<int>(count * sizeof(T)) + shift);
        PoolImage<T> image{reinterpret_cast<T*>(block + shift), count};
        // CPU side only: the function's flush (or the kernel's output) moves it.
        memcpy(image.data, values.data(), count * sizeof(T));
        return image;
    }
    template <typename T>
    static std::vector<T> Get(const PoolImage<T>& image)
    {
        return std::vector<T>(image.data, image.data + image.count);
    }
};

class Nv12Gpu : public Nv12GpuTest, public ::testing::WithParamInterface<Coherence> {
protected:
    // Takes the memory model from the test parameter, so each test of this suite runs in coherent
    // and in non-coherent memory.
    testhost::MemorySettings Settings() const override { return PoolSettings(GetParam(), 4096); }
};

U16 RandomFrame(const Geometry& g, std::mt19937& rng, int top = 1100)
{
    // h luma rows are followed by h / 2 chroma rows of the same stride: a 7x5 frame with stride 9
    // has 7 rows, 63 samples. Row padding gets random values too.
    U16 f(static_cast<size_t>(g.stride) * (g.h + g.h / 2));
    for (uint16_t& s : f) {
        // With the default top, samples reach 1099, so the input also holds values above 1023.
        s = static_cast<uint16_t>(rng() % top);
    }
    return f;
}

// NV12ToRgb10's dense rows laid out at rgbStride; other samples kSentinel.
U16 RgbTwin(const U16& frame, const Geometry& g, int rgbStride)
{
    // The CPU function writes its rows back to back, w pixels each, whatever stride the GPU output
    // uses.
    U16 dense(3 * static_cast<size_t>(g.w) * g.h);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
    EXPECT_EQ(NV12ToRgb10(frame.data(), dense.data(), g.w, g.h, g.stride), 0);
    U16 out(3 * static_cast<size_t>(rgbStride) * g.h, kSentinel);
    if (g.w < 2 || g.h < 2) {
        return out;  // no work item
    }
    // Moves each dense row to its place at the wider stride. With w 7 and rgbStride 9, row 1 goes
    // from sample 21 to sample 27, and the gap keeps the sentinel.
    for (int y = 0; y < g.h; ++y) {
        std::copy_n(dense.begin() + 3 * static_cast<size_t>(y) * g.w, 3 * g.w, out.begin() + 3 * static_cast<size_t>(y) * rgbStride);
    }
    return out;
}

// CPU model of the Y image: one byte per 2x2 luma block. Halving rounds down, so an odd last
// column or row yields no output; a 7x5 frame gives 3x2 bytes.
Bytes YTwin(const U16& frame, const Geometry& g, int yStride, const Bytes& gamma, int gammaSize, int gain, int flag,
            int shift)
{
    // The same fill as the Y image gets before the call, so padding can be compared in coherent
    // memory.
    Bytes out(static_cast<size_t>(yStride) * (g.h / 2), 0x5A);
    for (int j = 0; j < g.h / 2; ++j) {
        for (int i = 0; i < g.w / 2; ++i) {
            const uint16_t* top = frame.data() + static_cast<size_t>(2 * j) * g.stride + 2 * i;
            // Adding 2 before the shift rounds to nearest: samples 1, 2, 2, 2 give (7 + 2) >> 2 =
            // 2, where plain truncation gives 1.
            const int m = (top[0] + top[1] + top[g.stride] + top[g.stride + 1] + 2) >> 2;
            uint8_t v;
            if (flag != 0) {
                // Fixed-point scaling with half a unit added for rounding; at shift 0 that half is
                // 0. With m 100, gain 1536 and shift 10 it is (153600 + 512) >> 10 = 150. The
                // product is formed in 64 bits so a large gain does not overflow.
                const int64_t scaled = (static_cast<int64_t>(m) * gain + ((1 << shift) >> 1)) >> shift;
                // gammaSize is the last valid index, not the entry count, so the table needs
                // gammaSize + 1 bytes. A negative gain ends at entry 0.
                v = gamma[std::clamp<int64_t>(scaled, 0, gammaSize)];
            } else {
                v = static_cast<uint8_t>(std::min(m >> 2, 255));
            }
            out[static_cast<size_t>(j) * yStride + i] = v;
        }
    }
    return out;
}

// Rows of 3 x rgbStride samples: the converted samples equal, and in coherent memory the
// padding kept.
void ExpectRgb(const U16& got, const U16& want, const Geometry& g, int rgbStride, bool coherent)
{
    ASSERT_EQ(got.size(), want.size());
    for (int y = 0; y < g.h; ++y) {
        const size_t row = 3 * static_cast<size_t>(y) * rgbStride;
        // In non-coherent memory the prefill was written on the CPU side only, so no fixed content
        // is expected in the padding and the comparison stops at the width.
        const size_t len = coherent ? 3 * static_cast<size_t>(rgbStride) : 3 * static_cast<size_t>(g.w);
        for (size_t i = 0; i < len; ++i) {
            ASSERT_EQ(got[row + i], want[row + i]) << g.w << "x" << g.h << " row " << y << " sample " << i;
        }
    }
}

void ExpectY(const Bytes& got, const Bytes& want, const Geometry& g, int yStride, bool coherent)
{
    ASSERT_EQ(got.size(), want.size());
    for (int j = 0; j < g.h / 2; ++j) {
        // As for the RGB, padding counts only in coherent memory; the picture itself is w / 2
        // bytes wide.
        const int len = coherent ? yStride : g.w / 2;
        for (int i = 0; i < len; ++i) {
            ASSERT_EQ(got[static_cast<size_t>(j) * yStride + i], want[static_cast<size_t>(j) * yStride + i])
                << g.w << "x" << g.h << " Y row " << j << " column " << i;
        }
    }
}

// From a single 2x2 block up to a large frame, with odd widths and heights whose last column or
// row has no complete block.
const Geometry kGeometries[] = {{2, 2, 2}, {6, 4, 8}, {7, 5, 9}, {5, 3, 5}, {9, 2, 12}, {1921, 1081, 1924}};

TEST_P(Nv12Gpu, ConversionMatchesItsTwin)
{
    // The fixed seed restarts for each memory model, so both see the same frames, while the
    // generator runs on between geometries.
    std::mt19937 rng(11);
    const bool coherent = GetParam() == Coherence::kCoherent;
    for (const Geometry& g : kGeometries) {
        const U16 frame = RandomFrame(g, rng);
        PoolImage<uint16_t> src = Make(frame.size(), frame);
        PoolImage<uint16_t> rgb = Make(3 * static_cast<size_t>(g.stride) * g.h,
                                       U16(3 * static_cast<size_t>(g.stride) * g.h, kSentinel));
        ASSERT_EQ(NV12ToRgb10GPU(src.data, rgb.data, g.w, g.h, g.stride), 0) << g.w << "x" << g.h;
        ExpectRgb(Get(rgb), RgbTwin(frame, g, g.stride), g, g.stride, coherent);
    }
    // Checked once after the loop, so a buffer left over from any geometry still shows.
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
}

TEST_P(Nv12Gpu, ConversionWithYMatchesItsTwin)
{
    std::mt19937 rng(12);
    const bool coherent = GetParam() == Coherence::kCoherent;
    struct Tone {
        float gain;
        int shift, flag, gammaSize;
    };
    // The fixed-point gains are 1536, 12, 2 and -64. Flag -3 shows that any non-zero value selects
    // the table, the third tone takes the plain shift, and the negative gain drives the index to
    // its lower clamp.
    const Tone tones[] = {{1.5f, 10, 1, 1023}, {0.75f, 4, -3, 200}, {2.0f, 0, 0, 255}, {-1.0f, 6, 1, 64}};
    for (const Geometry& g : kGeometries) {
        for (const Tone& t : tones) {
            // Output strides are derived from the width, not from the source stride: a 7x5 frame
            // with source stride 9 gets 10 for RGB and 8 for Y.
            const int rgbStride = g.w + 3;
            const int yStride = g.w / 2 + 5;
            const U16 frame = RandomFrame(g, rng);
            // One entry more than gammaSize, because the clamp lets the index reach gammaSize
            // itself.
            Bytes gamma(static_cast<size_t>(t.gammaSize) + 1);
            for (uint8_t& b : gamma) {
                b = static_cast<uint8_t>(rng());
            }
            PoolImage<uint16_t> src = Make(frame.size(), frame);
            PoolImage<uint16_t> rgb = Make(3 * static_cast<size_t>(rgbStride) * g.h,
                                           U16(3 * static_cast<size_t>(rgbStride) * g.h, kSentinel));
            PoolImage<uint8_t> y = Make(static_cast<size_t>(yStride) * (g.h / 2), Bytes(static_cast<size_t>(yStride) * (g.h / 2), 0x5A));
            // Placed 128 bytes into its block instead of the default 256, so the table's offset
            // differs from the images'.
            PoolImage<uint8_t> table = Make(gamma.size(), gamma, 128);
            // The twins have no input matching 77 and -5, so the expected result does not depend
            // on either argument.
            ASSERT_EQ(NV12ToRgb10AndDownScale2X2YGPU(src.data, g.w, g.h, g.stride, 77, rgb.data, rgbStride, y.data,
                                                     t.gain, yStride, t.gammaSize, -5, table.data, t.flag, t.shift),
                      0);
            ExpectRgb(Get(rgb), RgbTwin(frame, g, rgbStride), g, rgbStride, coherent);
            // Conversion to int truncates toward zero; 0.75 at shift 4 gives 16 x 0.75 = 12.
            const int fixed = static_cast<int>(static_cast<float>(1 << t.shift) * t.gain);
            ExpectY(Get(y), YTwin(frame, g, yStride, gamma, t.gammaSize, fixed, t.flag, t.shift), g, yStride, coherent);
            if (g.w > 1000) {
                break;  // one tone is enough for the large frame
            }
        }
    }
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
}

TEST_P(Nv12Gpu, FlagAndFixedPointGainReachTheKernel)
{
    const Geometry g = {4, 2, 4};
    // Every luma 4000: (4000 x 1536 + 512) >> 10 = 6000 (1535 would give 5996).
    U16 frame(static_cast<size_t>(g.stride) * 3, 512);
    // The first 8 samples are the 4x2 luma plane; the remaining 4 stay at 512 as the single chroma
    // row.
    std::fill(frame.begin(), frame.begin() + 8, 4000);
    Bytes gamma(8192);
    for (size_t i = 0; i < gamma.size(); ++i) {
        // Neighbouring entries differ, so a slightly wrong index gives another byte: entry 6000
        // holds 227, entry 5996 holds 223.
        gamma[i] = static_cast<uint8_t>(i % 251);
    }
    // 5 instead of 1, so a kernel that compared the flag with 1 would fail.
    for (int flag : {5, 0}) {
        PoolImage<uint16_t> src = Make(frame.size(), frame);
        PoolImage<uint16_t> rgb = Make(24, U16(24, 0));
        PoolImage<uint8_t> y = Make(2, Bytes(2, 0));
        PoolImage<uint8_t> table = Make(gamma.size(), gamma);
        ASSERT_EQ(NV12ToRgb10AndDownScale2X2YGPU(src.data, g.w, g.h, g.stride, 0, rgb.data, g.w, y.data, 1.5f, 2,
                                                 8191, 0, table.data, flag, 10),
                  0);
        const Bytes want = flag != 0 ? Bytes{6000 % 251, 6000 % 251} : Bytes{255, 255};  // min(4000 >> 2, 255)
        EXPECT_EQ(Get(y), want) << flag;
    }
}

// The name generator puts the memory model into the test name in place of a bare index.
INSTANTIATE_TEST_SUITE_P(Memory, Nv12Gpu, ::testing::Values(Coherence::kCoherent, Coherence::kNonCoherent),
                         [](const ::testing::TestParamInfo<Coherence>& info) {
                             return info.param == Coherence::kCoherent ? std::string("Coherent")
                                                                       : std::string("NonCoherent");
                         });

// ---- refusals ----

class Nv12GpuFailures : public Nv12GpuTest {
protected:
    void SetUp() override
    {
        // The base set-up has to come first, since Make allocates from the pool. The buffers fit a
        // 4x2 frame: 12 samples in, 24 RGB samples, 2 Y bytes, and 256 table entries for a last
        // index of 255.
        Nv12GpuTest::SetUp();
        frame_ = Make(12, U16(12, 512));
        rgb_ = Make(24, U16(24, 0));
        y_ = Make(2, Bytes(2, 0));
        gamma_ = Make(256, Bytes(256, 1));
    }
    // Fixes every argument but the four pointers at accepted values, so a test can spoil one image
    // and know which one caused the refusal.
    int RunY(const void* src, void* rgb, void* y, const void* gamma)
    {
        return NV12ToRgb10AndDownScale2X2YGPU(src, 4, 2, 4, 0, rgb, 4, y, 1.0f, 2, 255, 0, gamma, 1, 8);
    }
    PoolImage<uint16_t> frame_, rgb_;
    PoolImage<uint8_t> y_, gamma_;
};

TEST_F(Nv12GpuFailures, NullImages)
{
    EXPECT_EQ(NV12ToRgb10GPU(nullptr, rgb_.data, 4, 2, 4), -995);
    EXPECT_EQ(NV12ToRgb10GPU(frame_.data, nullptr, 4, 2, 4), -995);
    EXPECT_TRUE(LogContains("Input error nv12:"));
    // Only the three images are checked for null up front with -995; a null gamma table gets as
    // far as its wrap and returns -990.
    EXPECT_EQ(RunY(nullptr, rgb_.data, y_.data, gamma_.data), -995);
    EXPECT_EQ(RunY(frame_.data, nullptr, y_.data, gamma_.data), -995);
    EXPECT_EQ(RunY(frame_.data, rgb_.data, nullptr, gamma_.data), -995);
    EXPECT_TRUE(LogContains("Input error srcNV12:"));
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
}

TEST_F(Nv12GpuFailures, FailedFlushReleasesEverything)
{
    testhost::MemoryFaults faults;
    // 0 makes the very first flush fail, which both functions must report as -999.
    faults.failFlushAfter = 0;
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(NV12ToRgb10GPU(frame_.data, rgb_.data, 4, 2, 4), -999);
    EXPECT_EQ(RunY(frame_.data, rgb_.data, y_.data, gamma_.data), -999);
    // With 1 the first flush succeeds and the second fails, so the release is also checked with
    // the work half prepared.
    faults.failFlushAfter = 1;  // the frame, then the gamma table
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(RunY(frame_.data, rgb_.data, y_.data, gamma_.data), -999);
    EXPECT_TRUE(LogContains("FlushCache failed!"));
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
}

TEST_F(Nv12GpuFailures, ImageOutsideThePoolFailsItsWrap)
{
    // Ordinary heap memory, which does not come from the fixture's Alloc, so the wrap has nothing
    // in the pool to refer to.
    U16 heapRgb(24, 0);
    std::vector<uint8_t> heapY(2, 0);
    EXPECT_EQ(NV12ToRgb10GPU(frame_.data, heapRgb.data(), 4, 2, 4), -990);
    EXPECT_TRUE(LogContains("convert clRgb error"));
    EXPECT_TRUE(LogContains("Gpu process error."));
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
    // Without this, the message checks below could be met by lines from the call above.
    ClearLog();
    // Only the Y image is outside the pool here, and the count at the end shows that no buffer
    // from this call stays behind.
    EXPECT_EQ(RunY(frame_.data, rgb_.data, heapY.data(), gamma_.data), -990);
    EXPECT_TRUE(LogContains("convert clRgb2Y error"));
    EXPECT_TRUE(LogContains("Exit NV12ToRgb10AndDownScale2X2YGPU"));
    EXPECT_EQ(RunY(frame_.data, rgb_.data, y_.data, nullptr), -990);  // no gamma table to wrap
    EXPECT_TRUE(LogContains("convert clGammaTable error"));
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
    // The failed call must not have written to the image it could not wrap.
    EXPECT_EQ(heapRgb, U16(24, 0));
}

TEST_F(Nv12GpuFailures, BadGeometry)
{
    EXPECT_EQ(NV12ToRgb10GPU(frame_.data, rgb_.data, 4, 2, 3), -995);  // stride below the width
    EXPECT_EQ(NV12ToRgb10GPU(frame_.data, rgb_.data, -4, 2, 4), -995);
    // The same arguments as RunY except for the shift, 31 instead of 8, so the shift alone causes
    // the refusal.
    EXPECT_EQ(NV12ToRgb10AndDownScale2X2YGPU(frame_.data, 4, 2, 4, 0, rgb_.data, 4, y_.data, 1.0f, 2, 255, 0,
                                             gamma_.data, 1, 31),
              -995);  // 2^31 does not fit
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
}

}  // namespace
