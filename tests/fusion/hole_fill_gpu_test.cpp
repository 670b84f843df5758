// The fusion's hole filling on PoCL: the fill's kernels against their CPU twins bit for bit, the
// window means, a flat fused blob around a hole in both memory modes, and the refusals and
// failure statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "common/mem_pool.h"
#include "common/pic.h"
#include "filter/box_filter.h"
#include "fusion/fusion_params.h"
#include "fusion/hole_fill.h"
#include "fusion/mef_hole_fill.h"
#include "gpu/gpu_test_env.h"
#include "host/host_memory.h"
#include "host/test_host.h"
#include "support/test_support.h"

namespace {

// Checks how holes in a fused picture are filled, first step by step and then as a whole. The
// kernel tests put seeded random data into device buffers, run one step, read the result back and
// compare it with the same arithmetic on the CPU, written out in the test or taken from a library
// function. HoleFillBlobTest builds on this fixture and runs FillFusionHoleGPU on a synthetic
// frame, where a failing call must also give back its device buffers. The parameter selects
// coherent or non-coherent host memory, and TearDown destroys the fusion parameters before the
// base class takes down the environment they were used in.
class HoleFillTest : public PoolGpuTest, public ::testing::WithParamInterface<testhost::Coherence> {
protected:
    testhost::MemorySettings Settings() const override { return PoolSettings(GetParam()); }
    void TearDown() override
    {
        DestroyFusionParams();
        PoolGpuTest::TearDown();
    }
    // The size is passed on in bytes as an int, so count x sizeof(T) has to stay below 2 GiB.
    template <typename T>
    T* Pool(size_t count)
    {
        return reinterpret_cast<T*>(Alloc(static_cast<int>(count * sizeof(T))));
    }
};

template <typename T>
std::vector<T> Random(size_t n, uint32_t mod, uint32_t seed)
{
    // The standard fixes the output of mt19937, so a seed gives the same data on every platform
    // and a failure can be repeated. Values run from 0 to mod - 1; 65536 covers the full 16-bit
    // range.
    std::mt19937 rng(seed);
    std::vector<T> v(n);
    for (T& x : v) {
        x = static_cast<T>(rng() % mod);
    }
    return v;
}

// ---- kernels against their twins ----

TEST_P(HoleFillTest, BlockMeansUpSamplingBoxAndBlendMatchTheirTwins)
{
    OpenclHandle* handle = GetOpenclHandle();
    const int w = 72;
    const int h = 40;
    const int s = 80;
    const int w8 = w / 8;
    const int h8 = h / 8;
    // Much wider than the 9 columns of the small picture, so mixing up width and stride cannot go
    // unnoticed.
    const int s8 = 64;
    // Block means, u8 and u16.
    {
        const auto src8 = Random<uint8_t>(static_cast<size_t>(h) * s, 256, 1);
        const auto src16 = Random<uint16_t>(static_cast<size_t>(h) * s, 65536, 2);
        cl_mem a8 = DeviceBuffer<uint8_t>(src8.size() + 16);
        cl_mem a16 = DeviceBuffer<uint16_t>(src16.size());
        cl_mem out = DeviceBuffer<uint16_t>(static_cast<size_t>(s8) * h8 + 8);
        // Sixteen leading bytes shift the picture, so the kernel matches only if it honours the
        // input offset of 16.
        std::vector<uint8_t> padded(16, 0);
        padded.insert(padded.end(), src8.begin(), src8.end());
        WriteDevice(a8, padded);
        WriteDevice(a16, src16);
        ASSERT_EQ(MeanDownSampleDiv8GPU(a8, out, 16, 0, w, h, s, "clMeanDownSampleU8Div8", handle), 0);
        const auto got8 = ReadDevice<uint8_t>(out, static_cast<size_t>(s8) * h8);
        // Offsets count bytes: 16 bytes are 8 samples of 16 bits, which is why got16 is read from
        // index 8. The u8 result has to be read back before this call, since both write to the
        // same buffer.
        ASSERT_EQ(MeanDownSampleDiv8GPU(a16, out, 0, 16, w, h, s, "clMeanDownSampleU16Div8", handle), 0);
        const auto got16 = ReadDevice<uint16_t>(out, static_cast<size_t>(s8) * h8 + 8);
        for (int y = 0; y < h8; ++y) {
            for (int x = 0; x < w8; ++x) {
                uint32_t sum8 = 0;
                uint32_t sum16 = 0;
                for (int j = 0; j < 8; ++j) {
                    for (int i = 0; i < 8; ++i) {
                        sum8 += src8[(8 * y + j) * s + 8 * x + i];
                        sum16 += src16[(8 * y + j) * s + 8 * x + i];
                    }
                }
                // Adding 32, half of the 64 samples, rounds to nearest: a sum of 95 gives 1 and 96
                // gives 2.
                ASSERT_EQ(got8[y * s8 + x], (sum8 + 32) / 64) << x << "," << y;
                ASSERT_EQ(got16[8 + y * s8 + x], (sum16 + 32) / 64) << x << "," << y;
            }
        }
        clReleaseMemObject(a8);
        clReleaseMemObject(a16);
        clReleaseMemObject(out);
    }
    // Nearest up-sampling by 8 (u8) and by 2 (u16) into a wider stride.
    {
        const auto small8 = Random<uint8_t>(static_cast<size_t>(s8) * h8, 256, 3);
        const auto small16 = Random<uint16_t>(static_cast<size_t>(s8) * h8, 65536, 4);
        cl_mem in8 = DeviceBuffer<uint8_t>(small8.size());
        cl_mem in16 = DeviceBuffer<uint16_t>(small16.size());
        cl_mem out8 = DeviceBuffer<uint8_t>(static_cast<size_t>(s) * h);
        cl_mem out16 = DeviceBuffer<uint16_t>(static_cast<size_t>(s) * h);
        WriteDevice(in8, small8);
        WriteDevice(in16, small16);
        // The 7 stands in the padding columns 72 to 79 and must survive, as the kernel may write
        // only the 9 x 8 = 72 picture columns.
        WriteDevice(out8, std::vector<uint8_t>(static_cast<size_t>(s) * h, 7));
        ASSERT_EQ(UpSampleGPU(in8, out8, 0, 0, w8, h8, s8, s, 8, "clUpSampleU8X8", handle), 0);
        ASSERT_EQ(UpSampleGPU(in16, out16, 0, 0, w8, h8, s8, s, 2, "clUpSampleU16X2", handle), 0);
        const auto got8 = ReadDevice<uint8_t>(out8, static_cast<size_t>(s) * h);
        const auto got16 = ReadDevice<uint16_t>(out16, static_cast<size_t>(s) * h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < s; ++x) {
                const uint8_t want = x < w ? small8[(y / 8) * s8 + x / 8] : 7;
                ASSERT_EQ(got8[y * s + x], want) << x << "," << y;
            }
        }
        // Doubling yields only 18 x 10 samples here, so just that corner of the larger buffer is
        // compared.
        for (int y = 0; y < 2 * h8; ++y) {
            for (int x = 0; x < 2 * w8; ++x) {
                ASSERT_EQ(got16[y * s + x], small16[(y / 2) * s8 + x / 2]) << x << "," << y;
            }
        }
        clReleaseMemObject(in8);
        clReleaseMemObject(in16);
        clReleaseMemObject(out8);
        clReleaseMemObject(out16);
    }
    // 3 x 3 box mean against the CPU's replicated-border box filter.
    {
        const size_t n = static_cast<size_t>(h) * s;
        auto* src = Pool<uint16_t>(n);
        auto* want = Pool<uint16_t>(n);
        const auto values = Random<uint16_t>(n, 65536, 5);
        std::copy(values.begin(), values.end(), src);
        // The picture is made 69 x 39 inside an 80-column buffer. Its last column is followed by
        // random samples, not padding zeros, so a kernel that read past the border instead of
        // repeating it would give other means.
        ASSERT_EQ(BoxfilterU16(src, want, w - 3, h - 1, s, 1), 0);
        cl_mem in = DeviceBuffer<uint16_t>(n);
        cl_mem out = DeviceBuffer<uint16_t>(n);
        WriteDevice(in, values);
        ASSERT_EQ(BoxfilterU16GPU(in, out, 0, 0, w - 3, h - 1, s, handle), 0);
        const auto got = ReadDevice<uint16_t>(out, n);
        for (int y = 0; y < h - 1; ++y) {
            for (int x = 0; x < w - 3; ++x) {
                ASSERT_EQ(got[y * s + x], want[y * s + x]) << x << "," << y;
            }
        }
        clReleaseMemObject(in);
        clReleaseMemObject(out);
    }
    // The blend of three planes by one weight plane.
    {
        const size_t n = static_cast<size_t>(h) * s;
        const auto data = Random<uint16_t>(3 * n, 65536, 6);
        const auto ref = Random<uint16_t>(3 * n, 65536, 7);
        const auto weight = Random<uint8_t>(n, 256, 8);
        cl_mem d = DeviceBuffer<uint16_t>(3 * n);
        cl_mem r = DeviceBuffer<uint16_t>(3 * n);
        cl_mem a = DeviceBuffer<uint8_t>(n);
        WriteDevice(d, data);
        WriteDevice(r, ref);
        WriteDevice(a, weight);
        // The second buffer is both reference and result, so got is read from r while the host
        // copy ref still holds the input.
        ASSERT_EQ(AlphaBlending(d, r, a, 0, 0, 0, w, h, s, handle), 0);
        const auto got = ReadDevice<uint16_t>(r, 3 * n);
        for (int k = 0; k < 3; ++k) {
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < s; ++x) {
                    const size_t i = k * n + static_cast<size_t>(y) * s + x;
                    const uint32_t wgt = weight[static_cast<size_t>(y) * s + x];
                    // Weights end at 255, so at least 1/256 of the reference always remains. With
                    // reference 1000, data 2000 and weight 128 the result is (128 x 1000 + 128 x
                    // 2000) >> 8 = 1500.
                    const uint16_t want =
                        x < w ? static_cast<uint16_t>(((256 - wgt) * ref[i] + wgt * data[i]) >> 8) : ref[i];
                    ASSERT_EQ(got[i], want) << k << " at " << x << "," << y;
                }
            }
        }
        clReleaseMemObject(d);
        clReleaseMemObject(r);
        clReleaseMemObject(a);
    }
}

TEST_P(HoleFillTest, ErosionAndDilationMatchTheirTwinAtEveryRadius)
{
    OpenclHandle* handle = GetOpenclHandle();
    const int w = 61;
    const int h = 33;
    const int s = 64;
    std::mt19937 rng(12);
    std::vector<uint8_t> mask(static_cast<size_t>(h) * s, 0);
    for (uint8_t& m : mask) {
        // Four fifths of the pixels are set. At radius 1 a window of nine is then full in about 13
        // percent of the cases, which gives erosion both results to tell apart.
        m = rng() % 5 == 0 ? 0 : 255;
    }
    cl_mem in = DeviceBuffer<uint8_t>(mask.size());
    cl_mem out = DeviceBuffer<uint8_t>(mask.size());
    WriteDevice(in, mask);
    for (int r : {1, 2, 3, 4, 5, 8}) {
        for (int mode : {0, 1}) {
            ASSERT_EQ(ErosionDilationU8GPU(in, out, 0, 0, w, h, s, r, mode, handle), 0);
            const auto got = ReadDevice<uint8_t>(out, mask.size());
            // Erosion needs the full window, even at the border where part of it lies outside the
            // picture. At radius 1 a corner sees only 4 of the 9 pixels needed and is cleared.
            // Dilation needs a single set pixel. At radius 8 the window has 17 x 17 = 289 pixels,
            // more than an 8-bit counter holds.
            const int need = mode == 0 ? (2 * r + 1) * (2 * r + 1) : 1;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    int count = 0;
                    for (int j = std::max(y - r, 0); j <= std::min(y + r, h - 1); ++j) {
                        for (int i = std::max(x - r, 0); i <= std::min(x + r, w - 1); ++i) {
                            count += mask[j * s + i] != 0;
                        }
                    }
                    ASSERT_EQ(got[y * s + x], count >= need ? 255 : 0) << "r " << r << " mode " << mode << " at " << x
                                                                     << "," << y;
                }
            }
        }
    }
    // The gap between 5 and 8 is deliberate in the check: radii 6 and 7 are refused just like 0
    // and 9.
    for (int r : {0, 6, 7, 9}) {
        EXPECT_EQ(ErosionDilationU8GPU(in, out, 0, 0, w, h, s, r, 0, handle), -30);
    }
    EXPECT_TRUE(LogContains("Invalid Parameter radius:6"));
    clReleaseMemObject(in);
    clReleaseMemObject(out);
}

TEST_P(HoleFillTest, HoleMaskWindowFillAndSurfaceBlurMatchTheirTwins)
{
    OpenclHandle* handle = GetOpenclHandle();
    const int w = 70;
    const int h = 30;
    const int s = 80;
    const size_t n = static_cast<size_t>(h) * s;
    std::mt19937 rng(21);
    // The hole and refined masks.
    {
        std::vector<uint8_t> hole(n);
        std::vector<uint8_t> over(n);
        std::vector<uint8_t> refine(n);
        std::vector<uint16_t> weight(n);
        for (size_t i = 0; i < n; ++i) {
            // Only exactly 255 means hole. The other values, 0 or an arbitrary byte, make sure
            // that a merely non-zero pixel is not taken for one.
            hole[i] = rng() % 3 == 0 ? 255 : static_cast<uint8_t>(rng() % 2 == 0 ? 0 : rng());
            over[i] = static_cast<uint8_t>(rng() % 2 == 0 ? 255 : 0);
            refine[i] = static_cast<uint8_t>(rng());
            // Weights go beyond 1024, which stands for 1.0, so the limit is reached: (1099 x 255 +
            // 512) >> 10 = 274 becomes 255.
            weight[i] = static_cast<uint16_t>(rng() % 1100);
        }
        cl_mem mHole = DeviceBuffer<uint8_t>(n);
        cl_mem mOver = DeviceBuffer<uint8_t>(n);
        cl_mem mDil = DeviceBuffer<uint8_t>(n);
        cl_mem mRefine = DeviceBuffer<uint8_t>(n);
        cl_mem mWeight = DeviceBuffer<uint16_t>(n);
        WriteDevice(mHole, hole);
        WriteDevice(mOver, over);
        WriteDevice(mDil, std::vector<uint8_t>(n, 7));
        WriteDevice(mRefine, refine);
        WriteDevice(mWeight, weight);
        ASSERT_EQ(HoleCreateMaskGPU(mHole, mOver, mDil, mRefine, mWeight, 0, 0, 0, 0, 0, w, h, s, handle), 0);
        const auto dil = ReadDevice<uint8_t>(mDil, n);
        const auto ref = ReadDevice<uint8_t>(mRefine, n);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < s; ++x) {
                const size_t i = static_cast<size_t>(y) * s + x;
                // Hole pixels are taken out of the over-exposure mask, so what remains set are the
                // over-exposed pixels around the hole.
                const uint8_t wantDil = x < w ? (hole[i] == 255 ? 0 : over[i]) : 7;
                // The refined mask is scaled in place, so the expectation uses the host copy from
                // before the call. A weight of 1024 leaves it unchanged.
                const uint8_t wantRefine =
                    x < w ? static_cast<uint8_t>(std::min((weight[i] * refine[i] + 512u) >> 10, 255u)) : refine[i];
                ASSERT_EQ(dil[i], wantDil) << x << "," << y;
                ASSERT_EQ(ref[i], wantRefine) << x << "," << y;
            }
        }
        for (cl_mem m : {mHole, mOver, mDil, mRefine, mWeight}) {
            clReleaseMemObject(m);
        }
    }
    // The window fill of three planes; windows without samples (mean 0) keep the reference.
    // Items of sixteen pixels: windows of 24 end inside an item, windows of 6 inside every one.
    for (const int window : {16, 24, 6}) {
        SCOPED_TRACE(window);
        // Rounding up keeps a partial window at the right and bottom edges. For 70 x 30 and
        // windows of 24 this gives 3 x 2 windows, the last column covering pixels 48 to 69.
        const int gx = (w + window - 1) / window;
        const int gy = (h + window - 1) / window;
        const auto ref = Random<uint16_t>(3 * n, 65536, 22);
        std::vector<uint16_t> means = Random<uint16_t>(static_cast<size_t>(3) * gx * gy, 3000, 23);
        // Random means are rarely 0, so the second window of plane 0 is forced to be one without
        // samples.
        means[1] = 0;
        std::vector<uint8_t> hole(n);
        for (uint8_t& b : hole) {
            // The modulus 255 leaves 0 to 254, so the second branch never creates a hole by
            // chance.
            b = rng() % 2 == 0 ? 255 : static_cast<uint8_t>(rng() % 255);
        }
        cl_mem mRef = DeviceBuffer<uint16_t>(3 * n);
        cl_mem mMean = DeviceBuffer<uint16_t>(means.size());
        cl_mem mHole = DeviceBuffer<uint8_t>(n);
        cl_mem mCh = DeviceBuffer<uint16_t>(3 * n);
        WriteDevice(mRef, ref);
        WriteDevice(mMean, means);
        WriteDevice(mHole, hole);
        WriteDevice(mCh, std::vector<uint16_t>(3 * n, 9));
        ASSERT_EQ(FillHoleWindowGPU(mRef, mMean, mHole, mCh, 0, 0, 0, 0, w, h, s, gx, gy, window, handle), 0);
        // The size is odd in each round and must be refused. The output is read only afterwards,
        // so a refused call that wrote something would be caught as well.
        EXPECT_EQ(FillHoleWindowGPU(mRef, mMean, mHole, mCh, 0, 0, 0, 0, w, h, s, gx, gy, window + 1, handle), -50);
        const auto got = ReadDevice<uint16_t>(mCh, 3 * n);
        for (int k = 0; k < 3; ++k) {
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < s; ++x) {
                    const size_t i = static_cast<size_t>(y) * s + x;
                    // Means are stored plane by plane, then row by row. With windows of 16 (gx =
                    // 5, gy = 2), pixel (40, 20) of plane 1 uses index (1 x 2 + 1) x 5 + 2 = 17.
                    const uint16_t m = x < w ? means[(k * gy + y / window) * gx + x / window] : 0;
                    const uint16_t want = x >= w ? 9 : (hole[i] == 255 && m != 0 ? m : ref[k * n + i]);
                    ASSERT_EQ(got[k * n + i], want) << k << " at " << x << "," << y;
                }
            }
        }
        for (cl_mem m : {mRef, mMean, mHole, mCh}) {
            clReleaseMemObject(m);
        }
    }
    // The surface blur, radius 2 and 0 and a copy at -1; the guide thresholds.
    EXPECT_EQ(GuideBlurThreshold(14), 1638);
    EXPECT_EQ(GuideBlurThreshold(12), 408);
    {
        const auto src = Random<uint16_t>(n, 65536, 24);
        // Guide values below 1200 differ by less than 408 for some neighbours and by more for
        // others, so the threshold really selects.
        const auto guide = Random<uint16_t>(n, 1200, 25);
        cl_mem mSrc = DeviceBuffer<uint16_t>(n);
        cl_mem mGuide = DeviceBuffer<uint16_t>(n);
        cl_mem mDst = DeviceBuffer<uint16_t>(n + 8);
        WriteDevice(mSrc, src);
        WriteDevice(mGuide, guide);
        for (int radius : {2, 0, -1}) {
            const int thr = 408;  // the CPU surface blur's threshold at 12 bits
            // The result starts 16 bytes, or 8 samples, into the buffer. The kernel is given the
            // threshold itself, whereas the CPU function below is given the bit depth of 12.
            ASSERT_EQ(GuideBlurGPU(mSrc, mGuide, mDst, 0, 0, 16, w, h, s, radius, thr, handle), 0);
            const auto got = ReadDevice<uint16_t>(mDst, n + 8);
            std::vector<uint16_t> want(n, 0);
            SurfaceBlurU16(src.data(), guide.data(), want.data(), w, h, s, radius, 12);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const size_t c = static_cast<size_t>(y) * s + x;
                    ASSERT_EQ(got[8 + c], want[c]) << "radius " << radius << " at " << x << "," << y;
                }
            }
        }
        for (cl_mem m : {mSrc, mGuide, mDst}) {
            clReleaseMemObject(m);
        }
    }
}

// ---- the CPU box mean in bands ----

TEST_P(HoleFillTest, CpuBoxMeanInBandsGivesBoxfilterU8sBytesAndLeavesThePadding)
{
    const struct {
        int w, h, s, radius, bands;
    } cases[] = {
        {70, 200, 80, 20, 8},  // four bands (the most) of 50 rows, margins cut at both edges
        {64, 97, 64, 3, 3},    // three bands of 32 or 33 rows
        {48, 81, 48, 20, 8},   // too few rows for two bands: one call
        {40, 30, 40, 0, 3},    // radius 0 copies
        {50, 120, 56, 5, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.h);
        const size_t n = static_cast<size_t>(c.h) * c.s;
        std::mt19937 rng(c.h);
        std::vector<uint8_t> src(n);
        for (uint8_t& b : src) {
            // A third of the bytes is 255 and most of the rest 0, with some arbitrary values
            // between, so the means vary along band borders.
            b = rng() % 3 == 0 ? 255 : static_cast<uint8_t>(rng() % 4 == 0 ? rng() : 0);
        }
        // Both outputs start at 9 and are compared over the full stride, which covers the padding
        // columns too.
        std::vector<uint8_t> want(n, 9);
        std::vector<uint8_t> got(n, 9);
        ASSERT_EQ(BoxfilterU8(src.data(), want.data(), c.w, c.h, c.s, c.s, c.radius), 0);
        ASSERT_EQ(BoxfilterU8Bands(src.data(), got.data(), c.w, c.h, c.s, c.radius, c.bands), 0);
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(got[i], want[i]) << "at " << i % c.s << "," << i / c.s;
        }
    }
    std::vector<uint8_t> plane(64 * 20, 1);
    EXPECT_EQ(BoxfilterU8Bands(plane.data(), plane.data(), 64, 20, 32, 2, 4), -995) << "stride below the width";
}

// ---- window means ----

TEST(HoleWindowMeans, DivisionCountFirstEmptyWindowsAndTheLastRowAndColumn)
{
    // 100 and 101 in the first window: (201 + 2) / 2 = 101.
    const int w = 8;
    const int h = 8;
    // Only plane 0 receives sample values; planes 1 and 2 stay at zero for the last check.
    std::vector<uint16_t> ref(3 * w * h, 0);
    std::vector<uint8_t> mask(w * h, 0);
    ref[0] = 100;
    ref[1] = 101;
    mask[0] = 255;
    mask[1] = 255;
    // The last column and row hold samples that must never count.
    for (int y = 0; y < h; ++y) {
        // These mask pixels fall into otherwise empty windows. Were they counted, means[1] would
        // be near 60000 instead of 0.
        mask[y * w + w - 1] = 255;
        ref[y * w + w - 1] = 60000;
    }
    for (int x = 0; x < w; ++x) {
        mask[(h - 1) * w + x] = 255;
        ref[(h - 1) * w + x] = 60000;
    }
    // Starting at 0xFFFF proves that the zeros for empty windows are written and not left over.
    std::vector<uint16_t> means(3 * 4, 0xFFFF);
    HoleWindowMeans(ref.data(), mask.data(), means.data(), w, h, w, 3, 4);
    EXPECT_EQ(means[0], 101);
    EXPECT_EQ(means[1], 0) << "a window without samples";
    EXPECT_EQ(means[2], 0);
    EXPECT_EQ(means[3], 0);
    // Since a window with samples cannot yield 0, that value is free to mark an empty one, and
    // FillHoleWindowGPU relies on it to keep the reference there.
    EXPECT_EQ(means[4], 1) << "plane 1: zeros give (0 + 2) / 2, a valid window is at least 1";
}

// ---- the whole fill ----

struct Blob {
    StFusionEShortParam fusion = {};
    // Start of the three planes, which the fill changes in place; the tests read the result from
    // here.
    uint16_t* ref = nullptr;
};

// Supplies the frame for the whole fill and reads the outcome from the same memory. MakeBlob takes
// new buffers on each call, so a test that loops over cases never starts from a hole filled
// earlier.
class HoleFillBlobTest : public HoleFillTest {
protected:
    // A 256 x 192 frame: a flat fused blob at 12000 over 160 x 128 (over-exposed), inside it a
    // 64 x 64 hole left at 4095, weights 1024, the rest at 2000.
    void MakeBlob(int window, int erosionR)
    {
        const int w = 256;
        const int h = 192;
        const int s = 256;
        const size_t n = static_cast<size_t>(h) * s;
        b_.ref = Pool<uint16_t>(3 * n);
        auto* grey = Pool<uint16_t>(n);
        auto* weight = Pool<uint16_t>(n);
        auto* over = Pool<uint8_t>(n);
        auto* hole = Pool<uint8_t>(n);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < s; ++x) {
                const size_t i = static_cast<size_t>(y) * s + x;
                const bool inBlob = x >= 48 && x < 208 && y >= 32 && y < 160;
                const bool inHole = x >= 96 && x < 160 && y >= 64 && y < 128;
                const uint16_t v = inHole ? 4095 : (inBlob ? 12000 : 2000);
                for (int k = 0; k < 3; ++k) {
                    b_.ref[k * n + i] = v;
                }
                // Limited to the 12-bit maximum, the grey value is 4095 in the blob and in the
                // hole alike, so only the masks tell the two apart.
                grey[i] = std::min<uint16_t>(v, 4095);
                weight[i] = 1024;
                // The hole lies inside this area and is marked in both masks. Taking it out leaves
                // the ring of blob pixels that supplies the fill colour.
                over[i] = inBlob ? 255 : 0;
                hole[i] = inHole ? 255 : 0;
            }
        }
        StFusionEShortParam& f = b_.fusion;
        // The size is in bytes: three planes of n samples at two bytes each.
        ASSERT_EQ(InitPicWithMemU16(&f.rgbChRef, b_.ref, static_cast<int>(6 * n), w, h, s, 3), 0);
        f.width = w;
        f.height = h;
        f.stride = s;
        f.bitWidth = 12;
        f.weightFusionMask = weight;
        f.grayDataRef = grey;
        StHoleFillParam& fill = f.holeFillParam;
        fill.enable = 1;
        fill.widowSize = window;
        fill.erosionR = erosionR;
        fill.surfaceBlurR = 35;
        fill.boxFilterR = 20;
        fill.maxValueTh = 32766;
        fill.grayMax = grey;
        fill.maskOverExpo = over;
        fill.maskHole = hole;
    }
    uint16_t At(int k, int x, int y) const
    {
        return b_.ref[k * b_.fusion.height * b_.fusion.stride + y * b_.fusion.stride + x];
    }
    Blob b_;
};

TEST_P(HoleFillBlobTest, HoleCentreTakesTheBlobsColour)
{
    // With windows of 64, pixel (128, 96) lies in the one covering columns 128 to 191 and rows 64
    // to 127. Its left half is hole, but columns 160 to 191 belong to the blob, so the window has
    // samples at 12000.
    MakeBlob(64, 3);
    ASSERT_EQ(FillFusionHoleGPU(&b_.fusion, &b_.fusion.holeFillParam), 0);
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
    for (int k = 0; k < 3; ++k) {
        // The window mean adds one: (sum + count) / count = 12001 over the flat blob, so the
        // centre is (4095 + 255 x 12001) >> 8 = 11970.
        EXPECT_EQ(At(k, 128, 96), (4095 + 255 * 12001) >> 8) << "plane " << k;
        EXPECT_EQ(At(k, 20, 20), 2000) << "far from the hole";
        EXPECT_EQ(At(k, 60, 40), 12000) << "the blob outside the refined hole";
    }
}

TEST_P(HoleFillBlobTest, RefusalsAndFailures)
{
    struct Case {
        const char* name;
        int window;
        int erosionR;
        int width;
        // Each number is the count of calls that still succeed before one fails, and -1 switches
        // that fault off. The third entry concerns flushes and the fourth invalidations, so {-1,
        // -1, -1, 2} fails the third invalidation.
        testhost::MemoryFaults faults;
        int want;
    };
    const Case cases[] = {
        {"erosion radius 6", 64, 6, 256, {}, -990},
        {"odd window", 63, 3, 256, {}, -990},
        {"window 0", 0, 3, 256, {}, -1000},
        {"width not a multiple of 8", 64, 3, 252, {}, -995},
        {"failed invalidation after the refinement", 64, 3, 256, {-1, -1, -1, 2}, -994},
        {"failed invalidation in the refinement", 64, 3, 256, {-1, -1, -1, 0}, -990},
        {"failed flush", 64, 3, 256, {-1, -1, 0, -1}, -990},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeBlob(c.window, c.erosionR);
        b_.fusion.width = c.width;
        // Taken after MakeBlob, whose own allocations must not count towards the call under test.
        const int mallocs = testhost::Counters().mallocCalls;
        testhost::SetMemoryFaults(c.faults);
        EXPECT_EQ(FillFusionHoleGPU(&b_.fusion, &b_.fusion.holeFillParam), c.want);
        // Faults are lifted at once, so that they cannot hit the checks or the next round's
        // MakeBlob.
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        // These two statuses belong to arguments refused up front. The -990 and -994 cases may
        // allocate first, so for them only the balance of device buffers is checked.
        if (c.want == -1000 || c.want == -995) {
            EXPECT_EQ(testhost::Counters().mallocCalls, mallocs) << "nothing allocated";
        }
        EXPECT_EQ(GetGpuClMemCount(), startCount_);
        // After -994 the refinement is already done and the content of the hole is left open; with
        // every other status it must be untouched.
        if (c.want != -994) {
            EXPECT_EQ(At(0, 128, 96), 4095) << "the hole unfilled";
        }
    }
    MakeBlob(64, 3);
    // The width of 1000 is a multiple of 8 and 750 is not. Both exceed the 256 x 192 buffers, so
    // the refusal has to come before any pixel is accessed.
    b_.fusion.height = 750;
    b_.fusion.width = 1000;
    EXPECT_EQ(FillFusionHoleGPU(&b_.fusion, &b_.fusion.holeFillParam), -995) << "750 rows";
    EXPECT_EQ(FillFusionHoleGPU(nullptr, &b_.fusion.holeFillParam), -995);
    b_.fusion.holeFillParam.maskHole = nullptr;
    EXPECT_EQ(FillFusionHoleGPU(&b_.fusion, &b_.fusion.holeFillParam), -995);
}

const auto kModes = ::testing::Values(testhost::Coherence::kCoherent, testhost::Coherence::kNonCoherent);
// GoogleTest appends this to the test name, so it must be unique for each parameter and hold only
// letters, digits or underscores.
std::string ModeName(const ::testing::TestParamInfo<testhost::Coherence>& info)
{
    return info.param == testhost::Coherence::kCoherent ? "Coherent" : "NonCoherent";
}
INSTANTIATE_TEST_SUITE_P(Memory, HoleFillTest, kModes, ModeName);
// A derived fixture forms a suite of its own and does not take over the instantiation of its base,
// so it needs this second line to run at all.
INSTANTIATE_TEST_SUITE_P(Memory, HoleFillBlobTest, kModes, ModeName);

}  // namespace
