// The GPU Gaussian blurs over the test host's memfd pool, in both memory models: every kernel
// byte for byte against its CPU twin, the long-kernel GPU blur against the CPU dispatcher, the
// dispatcher against the chain of its parts, the refusals, and what the record holds.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "filter/gaussian.h"
#include "filter/gaussian_gpu.h"
#include "filter/gaussian_stride.h"
#include "filter/gaussian_taps.h"
#include "gpu/gpu_test_env.h"
#include "gpu/mat.h"
#include "resample/scale_blocks.h"

namespace {

using testhost::Coherence;
using Bytes = std::vector<unsigned char>;

// Keeps the low byte of each draw. With the fixed seeds in the tests, a failing case gets the same
// bytes again on the next run.
Bytes Random(size_t n, std::mt19937& rng)
{
    Bytes b(n);
    for (auto& v : b) {
        v = static_cast<unsigned char>(rng());
    }
    return b;
}

std::vector<uint16_t> Taps(int n, float sigma)
{
    std::vector<uint16_t> taps(static_cast<size_t>(n));
    EXPECT_EQ(GetGaussianKernel(n, taps.data(), sigma), 0);
    return taps;
}

// Counts the recorded allocations that carry a tag, over the whole recording so far. To get the
// number made by one call, take the count before and after and subtract.
int MallocsTagged(const std::string& tag)
{
    int count = 0;
    for (const testhost::MemoryCall& call : testhost::Calls()) {
        count += call.kind == testhost::CallKind::kMalloc && call.tag == tag;
    }
    return count;
}

// A plane of rows x stride bytes at `shift` bytes into a pool block of its own.
struct PoolPlane {
    // Start of the allocation. This pointer is the one wrapped as a cl_mem, while the CPU
    // functions are given data, which lies shift bytes further on.
    unsigned char* block = nullptr;
    unsigned char* data = nullptr;
    int stride = 0;
    int rows = 0;
    int shift = 0;
    // Size of the plane alone. The shift in front is not included, so code that needs the whole
    // block has to add it.
    size_t Bytes() const { return static_cast<size_t>(stride) * rows; }
};

class BlurGpuTest : public PoolGpuTest {
protected:
    // Allocates a block with room for the shift in front of the plane. The nonzero default means
    // that a kernel which ignored its byte offset would read or write the wrong place.
    PoolPlane Make(int stride, int rows, int shift = 192)
    {
        PoolPlane p;
        p.block = Alloc(stride * rows + shift);
        p.data = p.block + shift;
        p.stride = stride;
        p.rows = rows;
        p.shift = shift;
        return p;
    }
    // CPU side only: the library's cache calls (or the test's) move it to the device.
    static void Put(const PoolPlane& p, const ::Bytes& values) { memcpy(p.data, values.data(), p.Bytes()); }
    static ::Bytes Get(const PoolPlane& p) { return ::Bytes(p.data, p.data + p.Bytes()); }
    // Wraps the block from its start, so the kernels must be given p.shift as an offset to reach
    // the plane. The size includes the shift, or the last bytes of the plane would fall outside
    // the buffer. The caller owns the result and gives it back through ReleaseMemCl.
    cl_mem Wrap(const PoolPlane& p)
    {
        cl_mem mem = nullptr;
        cl_int status = CL_SUCCESS;
        EXPECT_EQ(ConvertToClmem(GetOpenclHandle(), reinterpret_cast<char*>(p.block), p.Bytes() + p.shift, &mem,
                                 &status),
                  CL_SUCCESS);
        // The library works out the offset from a plain pointer by itself, and it must agree with
        // the shift used here.
        EXPECT_EQ(static_cast<int>(GetMemShift(p.data)), p.shift);
        return mem;
    }
};

// Runs its tests once per memory model. In the non-coherent one, a missing flush or invalidate can
// leave the CPU and the device looking at different bytes.
class BlurGpu : public BlurGpuTest, public ::testing::WithParamInterface<Coherence> {
protected:
    testhost::MemorySettings Settings() const override { return PoolSettings(GetParam(), 4096); }
};

// ---- the kernels against their twins ----

TEST_P(BlurGpu, BlockingBlursMatchTheTapBlursPassByPass)
{
    std::mt19937 rng(17);
    struct Size {
        int w, h, pad;
    };
    // Items make sixteen outputs of a row: short last items (37, 101, 13), a last whole item
    // whose right neighbours are mirrored (64), the last vector item flush with the right edge
    // for radius 3 (35) and 6 (38), and rows longer than one group of items (4133).
    const Size sizes[] = {{0, 0, 0},   {37, 23, 3}, {101, 50, 27}, {64, 31, 0},
                          {13, 40, 9}, {35, 19, 4}, {38, 17, 1},   {4133, 13, 7}};
    for (int radius : {3, 6}) {
        const int n = 2 * radius + 1;
        std::vector<uint16_t> wide(n);
        for (auto& t : wide) {
            t = static_cast<uint16_t>(rng());
        }
        for (const std::vector<uint16_t>& taps : {Taps(n, 0.0f), Taps(n, 2.2f), wide}) {
            for (Size s : sizes) {
                // A zero size stands for the smallest plane the radius accepts, 2 x radius a side,
                // because the same list serves both radii.
                const int w = s.w == 0 ? 2 * radius : s.w;
                const int h = s.h == 0 ? 2 * radius : s.h;
                const int stride = w + s.pad;
                // These blurs take a single stride for source, destination and buffer, so the
                // three planes share it.
                PoolPlane src = Make(stride, h), dst = Make(stride, h), buf = Make(stride, h);
                const ::Bytes in = Random(src.Bytes(), rng);
                const ::Bytes dstInit = Random(dst.Bytes(), rng);
                Put(src, in);
                Put(dst, dstInit);
                // Random bytes in the buffer keep leftovers of an earlier case from passing as a
                // correct row pass.
                Put(buf, Random(buf.Bytes(), rng));
                const int ret = radius == 3 ? GaussianBlur7x7U8Opt(src.data, dst.data, buf.data, w, h, stride, taps.data())
                                            : GaussianBlur13x13U8Opt(src.data, dst.data, buf.data, w, h, stride,
                                                                     taps.data());
                ASSERT_EQ(ret, 0) << n << " taps " << w << "x" << h;
                ::Bytes want = dstInit;
                ::Bytes rows(static_cast<size_t>(w) * h);
                // The CPU twin is the reference. Its row buffer is packed with stride w, whereas
                // the GPU's buffer uses the plane's stride, so the row passes have to be compared
                // line by line.
                ASSERT_EQ(GaussianBlurTapsU8(radius, in.data(), want.data(), rows.data(), w, h, stride, stride,
                                             taps.data()),
                          0);
                EXPECT_EQ(Get(dst), want) << n << " taps " << w << "x" << h;  // padding kept
                // The destination could be read straight after the call, because the blur makes
                // its result visible to the CPU itself. The intermediate buffer has to be
                // invalidated here before the CPU reads it.
                ASSERT_TRUE(InvalidateCache(buf.data));
                for (int y = 0; y < h; ++y) {
                    ASSERT_EQ(0, memcmp(buf.data + y * stride, rows.data() + y * w, w))
                        << "row pass, " << n << " taps " << w << "x" << h << " row " << y;
                }
            }
        }
    }
    // The cl_mem objects a blocking blur creates for its planes must be gone when it returns, so
    // the count is back at its starting value.
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
}

TEST_P(BlurGpu, BlockingBlursInPlaceKeepThePadding)
{
    std::mt19937 rng(19);
    for (int radius : {3, 6}) {
        const int w = 45, h = 29, stride = 64;
        const std::vector<uint16_t> taps = Taps(2 * radius + 1, 1.7f);
        PoolPlane plane = Make(stride, h), buf = Make(stride, h);
        const ::Bytes in = Random(plane.Bytes(), rng);
        Put(plane, in);
        const int ret = radius == 3 ? GaussianBlur7x7U8Opt(plane.data, plane.data, buf.data, w, h, stride, taps.data())
                                    : GaussianBlur13x13U8Opt(plane.data, plane.data, buf.data, w, h, stride,
                                                             taps.data());
        ASSERT_EQ(ret, 0);
        ::Bytes want = in;
        ::Bytes rows(static_cast<size_t>(w) * h);
        // The reference runs with separate planes. Its output starts as a copy of the input,
        // because the padding of a plane blurred in place is the input's own padding.
        ASSERT_EQ(GaussianBlurTapsU8(radius, in.data(), want.data(), rows.data(), w, h, stride, stride, taps.data()),
                  0);
        EXPECT_EQ(Get(plane), want) << 2 * radius + 1 << " taps";
    }
}

TEST_P(BlurGpu, ReductionAndReturnKernelsMatchTheirTwins)
{
    std::mt19937 rng(23);
    OpenclHandle* handle = GetOpenclHandle();
    for (int s : {2, 4}) {
        for (int reduced : {1, 5, 13, 37}) {
            // The remainder adds columns that do not fill a block: for s = 4 and reduced = 13 the
            // width is 53, one past 52. The height below has one spare row in the same way.
            const int width = s * reduced + (reduced % s);  // a partial block at the end of some
            const int height = s * (reduced % 7 + 1) + 1;
            const int strideIn = width + 11;
            const int pitch = ReducedPitch(width / s);
            PoolPlane src = Make(strideIn, height), dst = Make(pitch, height / s);
            const ::Bytes in = Random(src.Bytes(), rng);
            const ::Bytes init = Random(dst.Bytes(), rng);
            Put(src, in);
            Put(dst, init);
            // These functions take cl_mem objects, so the test looks after the caches. The
            // destination is flushed as well, because the CPU has just written its initial bytes
            // and the padding is compared later.
            ASSERT_TRUE(FlushCache(src.data));
            ASSERT_TRUE(FlushCache(dst.data));
            cl_mem srcMem = Wrap(src), dstMem = Wrap(dst);
            ASSERT_EQ(DownscaleAvgGPU(srcMem, dstMem, src.shift, dst.shift, width, height, strideIn, s, handle), 0);
            // The kernel is merely queued when the call returns. It has to finish before the
            // invalidate, or the CPU could load bytes from before the kernel's write.
            ASSERT_EQ(clFinish(Queue()), CL_SUCCESS);
            ASSERT_TRUE(InvalidateCache(dst.data));
            ::Bytes want = init;
            if (s == 2) {
                MeanDownSampleX4U8(in.data(), want.data(), width, height, strideIn, pitch);
            } else {
                MeanDownSampleX16U8Core(in.data(), want.data(), width, height, strideIn, pitch);
            }
            // Comparing the whole plane includes the bytes between the reduced width and the
            // pitch, which have to keep their initial values.
            EXPECT_EQ(Get(dst), want) << "mean by " << s << " of " << width << "x" << height;
            EXPECT_EQ(ReleaseMemCl(&srcMem, &dstMem), 0);
        }
        // Widths and heights of 1 and 2 have few or no neighbours to interpolate between, so the
        // edge handling decides most of the output.
        for (int w : {1, 2, 3, 13, 31}) {
            for (int h : {1, 2, 5, 17}) {
                const int pitch = ReducedPitch(w);
                const int dstStride = s * w + 5;
                PoolPlane src = Make(pitch, h), dst = Make(dstStride, s * h);
                const ::Bytes in = Random(src.Bytes(), rng);
                const ::Bytes init = Random(dst.Bytes(), rng);
                Put(src, in);
                Put(dst, init);
                ASSERT_TRUE(FlushCache(src.data));
                ASSERT_TRUE(FlushCache(dst.data));
                cl_mem srcMem = Wrap(src), dstMem = Wrap(dst);
                ASSERT_EQ(UpscaleBlinearGPU(srcMem, dstMem, src.shift, dst.shift, w, h, pitch, dstStride, s, handle), 0);
                ASSERT_EQ(clFinish(Queue()), CL_SUCCESS);
                ASSERT_TRUE(InvalidateCache(dst.data));
                ::Bytes want = init;
                ASSERT_EQ(s == 2 ? UpscaleX4U8BlinearACC(in.data(), want.data(), w, h, pitch, dstStride)
                                 : UpscaleX16U8BlinearACC(in.data(), want.data(), w, h, pitch, dstStride),
                          0);
                EXPECT_EQ(Get(dst), want) << "up by " << s << " of " << w << "x" << h;
                EXPECT_EQ(ReleaseMemCl(&srcMem, &dstMem), 0);
            }
        }
    }
}

// ---- the long-kernel GPU blur ----

struct StrideCase {
    // The blur length picks the scale, 2 up to 27 and 4 from 28 on, and the quotient is the tap
    // count on the reduced plane. The lengths listed give 7 or 13: 14 / 2 = 7, 27 / 2 = 13, 28 / 4
    // = 7, 55 / 4 = 13.
    int kLength;
    int width, height;
};
// Sizes that are multiples of the scale, odd reduced widths among them.
const StrideCase kStrideCases[] = {{14, 26, 30},  {14, 130, 64}, {15, 26, 30}, {15, 130, 64}, {27, 26, 30},
                                   {27, 130, 64}, {28, 52, 52},  {28, 100, 60}, {55, 52, 52}, {55, 100, 60}};

TEST_P(BlurGpu, StrideGpuEqualsTheCpuDispatcherAndKeepsItsBuffers)
{
    std::mt19937 rng(31);
    for (const StrideCase& c : kStrideCases) {
        const int strideIn = c.width + 32, strideOut = c.width + 48;
        const float sigma = 3.0f;
        PoolPlane src = Make(strideIn, c.height), dst = Make(strideOut, c.height);
        const ::Bytes in = Random(src.Bytes(), rng);
        const ::Bytes init = Random(dst.Bytes(), rng);
        Put(src, in);
        Put(dst, init);
        ASSERT_TRUE(FlushCache(src.data));
        ASSERT_TRUE(FlushCache(dst.data));
        cl_mem srcMem = Wrap(src), dstMem = Wrap(dst);
        // The record starts zeroed. Its pointers say which buffers it holds, and the call empties
        // a record that still holds some, so stray values there would be taken for live buffers.
        GaussianBlurParams p = {};
        p.width = c.width;
        p.height = c.height;
        p.strideIn = strideIn;
        p.strideOut = strideOut;
        p.kLength = c.kLength;
        p.sigma = sigma;
        ASSERT_EQ(GaussianBlurStrideGPU(srcMem, src.shift, dstMem, dst.shift, &p), 0) << c.kLength;
        // A result of 0 means the chain has been queued. The buffers in the record are still in
        // use by the device until the queue has finished.
        ASSERT_EQ(clFinish(Queue()), CL_SUCCESS);
        ASSERT_TRUE(InvalidateCache(dst.data));
        EXPECT_NE(p.pucOrgImgDs, nullptr);
        EXPECT_NE(p.pucBlurImg, nullptr);
        EXPECT_NE(p.pucBuff, nullptr);
        EXPECT_NE(p.clDownScaleBuffer, nullptr);
        EXPECT_NE(p.clDownScaleBlurBuffer, nullptr);
        EXPECT_NE(p.clmilddleBlurBuffer, nullptr);
        // Two objects wrap the source and destination and three belong to the record. They outlive
        // the call, and ReleaseBlurParams gives them back below.
        EXPECT_EQ(GetGpuClMemCount(), startCount_ + 2 + 3);

        // The CPU dispatcher gets planes of its own with the same input and the same initial
        // destination, so padding and image can be compared in one go.
        PoolPlane cpuSrc = Make(strideIn, c.height), cpuDst = Make(strideOut, c.height);
        Put(cpuSrc, in);
        Put(cpuDst, init);
        ASSERT_EQ(GaussianBlurStrideOpt(cpuSrc.data, cpuDst.data, c.width, c.height, strideIn, strideOut, c.kLength,
                                        sigma),
                  0);
        EXPECT_EQ(Get(dst), Get(cpuDst)) << "kLength " << c.kLength << " " << c.width << "x" << c.height;

        EXPECT_EQ(ReleaseBlurParams(&p), 0);
        EXPECT_EQ(p.pucOrgImgDs, nullptr);
        EXPECT_EQ(p.pucBlurImg, nullptr);
        EXPECT_EQ(p.pucBuff, nullptr);
        EXPECT_EQ(p.clDownScaleBuffer, nullptr);
        EXPECT_EQ(p.clDownScaleBlurBuffer, nullptr);
        EXPECT_EQ(p.clmilddleBlurBuffer, nullptr);
        EXPECT_EQ(p.kLength, 0);
        EXPECT_EQ(p.sigma, 0.0f);
        // Releasing an emptied record again must succeed and change nothing, so cleanup code may
        // call it twice.
        EXPECT_EQ(ReleaseBlurParams(&p), 0);
        EXPECT_EQ(ReleaseMemCl(&srcMem, &dstMem), 0);
        EXPECT_EQ(GetGpuClMemCount(), startCount_);
    }
}

TEST_P(BlurGpu, StrideGpuInPlace)
{
    std::mt19937 rng(37);
    for (int kLength : {15, 55}) {
        const int w = 100, h = 60, stride = 128;
        PoolPlane plane = Make(stride, h), cpuSrc = Make(stride, h), cpuDst = Make(stride, h);
        const ::Bytes in = Random(plane.Bytes(), rng);
        Put(plane, in);
        Put(cpuSrc, in);
        // The CPU destination starts as the input because the GPU run writes into its own source,
        // whose padding stays.
        Put(cpuDst, in);
        ASSERT_TRUE(FlushCache(plane.data));
        cl_mem mem = Wrap(plane);
        // The fields are set by position: three buffers with their cl_mem and a number each, then
        // width, height, input stride, output stride, kLength and sigma.
        GaussianBlurParams p = {nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, 0,
                                w,       h,       stride, stride, kLength, 2.5f};
        ASSERT_EQ(GaussianBlurStrideGPU(mem, plane.shift, mem, plane.shift, &p), 0);
        ASSERT_EQ(clFinish(Queue()), CL_SUCCESS);
        ASSERT_TRUE(InvalidateCache(plane.data));
        ASSERT_EQ(GaussianBlurStrideOpt(cpuSrc.data, cpuDst.data, w, h, stride, stride, kLength, 2.5f), 0);
        EXPECT_EQ(Get(plane), Get(cpuDst)) << kLength;
        EXPECT_EQ(ReleaseBlurParams(&p), 0);
        EXPECT_EQ(ReleaseMemCl(&mem), 0);
    }
}

TEST_P(BlurGpu, StrideGpuRefusesBeforeAllocating)
{
    // The plane has 8 rows although the cases claim up to 1000. That works because the calls must
    // be refused before anything is read or written.
    PoolPlane plane = Make(1024, 8);
    cl_mem mem = Wrap(plane);
    struct Case {
        const char* what;
        int width, height, strideIn, strideOut, kLength;
        int status;
        const char* line;
    };
    // The size limits apply after the reduction. 1001 is not a multiple of 2 and 1002 is not one
    // of 4. Length 55 at scale 4 means 13 taps, which need 12 samples, and 40 / 4 = 10; length 14
    // at scale 2 means 7 taps, which need 6, and 10 / 2 = 5.
    const Case cases[] = {
        {"kLength 13", 64, 64, 64, 64, 13, -999, "kLength:13"},
        {"1001 wide at scale 2", 1001, 64, 1024, 1024, 14, -999, "width:1001 height:64 scaleFact:2"},
        {"1002 x 1000 at scale 4", 1002, 1000, 1024, 1024, 30, -999, "width:1002 height:1000 scaleFact:4"},
        {"reduced plane under 12 samples", 40, 96, 64, 64, 55, -999, "scaleFact:4"},
        {"reduced plane under 6 samples", 10, 64, 64, 64, 14, -999, "scaleFact:2"},
        {"reduced width 0", 0, 64, 64, 64, 20, -999, "scaleFact:2"},
        {"input stride below the width", 64, 64, 60, 64, 27, -995, "invalidate stride"},
        {"output stride below the width", 64, 64, 64, 60, 27, -995, "invalidate stride"},
    };
    for (const Case& c : cases) {
        GaussianBlurParams p = {};
        p.width = c.width;
        p.height = c.height;
        p.strideIn = c.strideIn;
        p.strideOut = c.strideOut;
        p.kLength = c.kLength;
        p.sigma = 2.0f;
        ClearLog();
        EXPECT_EQ(GaussianBlurStrideGPU(mem, plane.shift, mem, plane.shift, &p), c.status) << c.what;
        EXPECT_TRUE(LogContains(c.line)) << c.what;
        EXPECT_EQ(p.pucOrgImgDs, nullptr) << c.what;
        EXPECT_EQ(p.pucBuff, nullptr) << c.what;
    }
    // This record is valid, so the refusals below come from the null pointers and negative offsets
    // alone.
    GaussianBlurParams p = {nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, 0, 64, 64, 64, 64, 27, 2.0f};
    EXPECT_EQ(GaussianBlurStrideGPU(nullptr, 0, mem, 0, &p), -995);
    EXPECT_EQ(GaussianBlurStrideGPU(mem, 0, nullptr, 0, &p), -995);
    EXPECT_EQ(GaussianBlurStrideGPU(mem, 0, mem, 0, nullptr), -995);
    EXPECT_EQ(GaussianBlurStrideGPU(mem, -1, mem, 0, &p), -995);
    EXPECT_EQ(GaussianBlurStrideGPU(mem, 0, mem, -64, &p), -995);
    // The count covers the table and the pointer checks together: not one refused call got as far
    // as allocating.
    EXPECT_EQ(MallocsTagged("GaussianBlurStrideGPU"), 0);
    ClearLog();
    // The reduction and enlargement functions answer -30, OpenCL's CL_INVALID_VALUE, where the
    // blur itself uses -995 for a null argument.
    EXPECT_EQ(DownscaleAvgGPU(mem, nullptr, 0, 0, 64, 64, 64, 2, GetOpenclHandle()), -30);
    EXPECT_EQ(UpscaleBlinearGPU(nullptr, mem, 0, 0, 32, 32, 64, 64, 2, GetOpenclHandle()), -30);
    EXPECT_EQ(DownscaleAvgGPU(mem, mem, 0, 0, 64, 64, 64, 4, nullptr), -30);
    EXPECT_TRUE(LogContains("Input nullptr, clSrc:"));
    EXPECT_EQ(ReleaseMemCl(&mem), 0);
}

TEST_P(BlurGpu, StrideGpuFailedFlushLeavesTheBuffersToTheRecord)
{
    PoolPlane plane = Make(64, 64);
    cl_mem mem = Wrap(plane);
    GaussianBlurParams p = {nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, 0, 64, 64, 64, 64, 27, 2.0f};
    // The number of flushes that succeed before one fails. With 0, 1 and 2 the failure falls on
    // the first, second and third flush of a call.
    for (int okFlushes : {0, 1, 2}) {
        testhost::MemoryFaults faults;
        faults.failFlushAfter = okFlushes;
        testhost::SetMemoryFaults(faults);
        ClearLog();
        EXPECT_EQ(GaussianBlurStrideGPU(mem, plane.shift, mem, plane.shift, &p), -994) << okFlushes;
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        EXPECT_TRUE(LogContains("FlushCache failed!"));
        EXPECT_NE(p.pucBuff, nullptr);
        // The blocks are allocated but this cl_mem was never created, so a failed call can leave a
        // partly filled record, and ReleaseBlurParams has to cope with that.
        EXPECT_EQ(p.clmilddleBlurBuffer, nullptr);
        // One block is the plane and three are the record's. The same record goes through the loop
        // three times and the count stays at 4, so a call frees what the previous one left before
        // it allocates.
        EXPECT_EQ(GetLiveBlockCount(), 1u + 3u);  // the record's buffers are still live: nothing leaks
    }
    EXPECT_EQ(ReleaseBlurParams(&p), 0);
    EXPECT_EQ(GetLiveBlockCount(), 1u);
    EXPECT_EQ(ReleaseMemCl(&mem), 0);
}

// ---- the blocking blurs' faults ----

TEST_P(BlurGpu, BlockingBlurRefusalsAndCacheFailures)
{
    const int w = 40, h = 20;
    PoolPlane src = Make(w, h), dst = Make(w, h), buf = Make(w, h);
    const std::vector<uint16_t> taps = Taps(13, 0.0f);
    ClearLog();
    EXPECT_EQ(GaussianBlur13x13U8Opt(src.data, dst.data, nullptr, w, h, w, taps.data()), -995);
    EXPECT_TRUE(LogContains("input Nullptr buffer:"));
    EXPECT_EQ(GaussianBlur7x7U8Opt(nullptr, dst.data, buf.data, w, h, w, taps.data()), -995);
    // The smallest side is the tap count minus one: 11 columns are one short of the 12 that 13
    // taps need, and 5 rows are one short of the 6 that 7 taps need.
    EXPECT_EQ(GaussianBlur13x13U8Opt(src.data, dst.data, buf.data, 11, h, w, taps.data()), -995);
    EXPECT_EQ(GaussianBlur7x7U8Opt(src.data, dst.data, buf.data, w, 5, w, taps.data()), -995);
    EXPECT_EQ(GaussianBlur7x7U8Opt(src.data, dst.data, buf.data, w, h, w - 1, taps.data()), -995);
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
    // The refusals come before any cache work, so no flush has been counted yet.
    EXPECT_EQ(testhost::Counters().flushCalls, 0);

    for (int okFlushes : {0, 1, 2}) {
        testhost::MemoryFaults faults;
        faults.failFlushAfter = okFlushes;
        testhost::SetMemoryFaults(faults);
        ClearLog();
        EXPECT_EQ(GaussianBlur7x7U8Opt(src.data, dst.data, buf.data, w, h, w, taps.data()), -994) << okFlushes;
        EXPECT_TRUE(LogContains("FlushCache failed!"));
        testhost::SetMemoryFaults(testhost::MemoryFaults());
    }
    testhost::MemoryFaults faults;
    // The first invalidate fails, which is after the flushes have succeeded. The status is
    // therefore -990, not the -994 of a failed flush.
    faults.failInvalidateAfter = 0;
    testhost::SetMemoryFaults(faults);
    ClearLog();
    EXPECT_EQ(GaussianBlur13x13U8Opt(src.data, dst.data, buf.data, w, h, w, taps.data()), -990);
    EXPECT_TRUE(LogContains("INvalidateCache failed!"));
    EXPECT_TRUE(LogContains("GPU process fail."));
    testhost::SetMemoryFaults(testhost::MemoryFaults());
    EXPECT_EQ(GetGpuClMemCount(), startCount_);

    // Buffers that cannot be wrapped: the never-created ones fail their release too.
    faults = testhost::MemoryFaults();
    // Taking away the getSharedFD entry of the buffer interface means a block can be allocated but
    // not wrapped as a cl_mem.
    faults.missingIbufSlots = testhost::IbufSlot(offsetof(IBuf, getSharedFD));
    testhost::SetMemoryFaults(faults);
    ClearLog();
    EXPECT_EQ(GaussianBlur7x7U8Opt(src.data, dst.data, buf.data, w, h, w, taps.data()), -990);
    testhost::SetMemoryFaults(testhost::MemoryFaults());
    EXPECT_TRUE(LogContains("convert memTempBuf error"));
    EXPECT_TRUE(LogContains("GPU process fail."));
    // However far a failed call got, the wrappers it did create must have been released.
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
}

// ---- the CPU dispatcher ----

struct DispatchCase {
    // What the dispatcher should choose for a blur length: the reduction scale and the number of
    // taps applied on the reduced plane.
    int kLength;
    int scale;
    int taps;
};
// Full size: sigma as given; reduced: sigma / 2, blur length kLength / scale, an even one taking
// the next odd kernel.
const DispatchCase kDispatch[] = {{0, 1, 5},   {-1, 1, 5},  {5, 1, 5},   {9, 1, 9},   {13, 1, 13},
                                  {14, 2, 7},  {16, 2, 9},  {20, 2, 11}, {27, 2, 13}, {28, 4, 7},
                                  {36, 4, 9},  {55, 4, 13}};

// The dispatcher's chain from its parts, all on the CPU.
Bytes Chain(const Bytes& in, const Bytes& init, int w, int h, int strideIn, int strideOut, const DispatchCase& c,
            float sigma)
{
    // The output starts from the initial destination because the chain may write less than the
    // full plane. What it leaves alone must match too.
    Bytes out = init;
    const int s = c.scale;
    const std::vector<uint16_t> taps = Taps(c.taps, s == 1 ? sigma : sigma / 2);
    if (s == 1) {
        Bytes rows(static_cast<size_t>(w) * h);
        EXPECT_EQ(GaussianBlurTapsU8(c.taps / 2, in.data(), out.data(), rows.data(), w, h, strideIn, strideOut,
                                     taps.data()),
                  0);
        return out;
    }
    // The division drops the remainder: 122 x 90 at scale 4 becomes 30 x 22, which is enlarged to
    // 120 x 88. The last two columns and two rows are then never written.
    const int rw = w / s, rh = h / s, pitch = ReducedPitch(rw);
    Bytes reduced(static_cast<size_t>(pitch) * rh), blurred(reduced.size()), rows(reduced.size());
    if (s == 2) {
        MeanDownSampleX4U8(in.data(), reduced.data(), w, h, strideIn, pitch);
    } else {
        MeanDownSampleX16U8Core(in.data(), reduced.data(), w, h, strideIn, pitch);
    }
    // The blur runs on the reduced size, with the pitch as both strides. It writes to a separate
    // plane, and the enlargement reads that one.
    EXPECT_EQ(GaussianBlurTapsU8(c.taps / 2, reduced.data(), blurred.data(), rows.data(), rw, rh, pitch, pitch,
                                 taps.data()),
              0);
    EXPECT_EQ(s == 2 ? UpscaleX4U8BlinearACC(blurred.data(), out.data(), rw, rh, pitch, strideOut)
                     : UpscaleX16U8BlinearACC(blurred.data(), out.data(), rw, rh, pitch, strideOut),
              0);
    return out;
}

TEST_P(BlurGpu, DispatcherPicksMemberScaleAndSigma)
{
    std::mt19937 rng(41);
    const int w = 122, h = 90, stride = 136;  // not multiples of 4: the last columns and rows stay
    const float sigma = 4.0f;
    for (const DispatchCase& c : kDispatch) {
        PoolPlane src = Make(stride, h), dst = Make(stride, h);
        const Bytes in = Random(src.Bytes(), rng);
        const Bytes init = Random(dst.Bytes(), rng);
        Put(src, in);
        Put(dst, init);
        // The recording also holds the allocations of earlier cases, so the count before the call
        // is subtracted afterwards.
        const int mallocs = MallocsTagged("GaussianBlurStrideOpt");
        ASSERT_EQ(GaussianBlurStrideOpt(src.data, dst.data, w, h, stride, stride, c.kLength, sigma), 0) << c.kLength;
        // At full size one buffer is needed, for the row pass. With a reduction there are three:
        // the reduced plane, its blurred copy and the row pass.
        EXPECT_EQ(MallocsTagged("GaussianBlurStrideOpt") - mallocs, c.scale == 1 ? 1 : 3) << c.kLength;
        // Random input makes the choice visible: another tap count, scale or sigma would give
        // different bytes.
        EXPECT_EQ(Get(dst), Chain(in, init, w, h, stride, stride, c, sigma)) << "kLength " << c.kLength;
    }
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
}

TEST_P(BlurGpu, DispatcherLeavesTheColumnsPastTheReducedArea)
{
    std::mt19937 rng(43);
    // 1001 / 2 = 500 reduced columns come back as 1000, so column 1000 is the one left over.
    const int w = 1001, h = 40, stride = 1024;
    PoolPlane src = Make(stride, h), dst = Make(stride, h);
    const Bytes in = Random(src.Bytes(), rng);
    Bytes init(dst.Bytes(), 0x5A);
    Put(src, in);
    Put(dst, init);
    ASSERT_EQ(GaussianBlurStrideOpt(src.data, dst.data, w, h, stride, stride, 20, 3.0f), 0);
    const Bytes out = Get(dst);
    EXPECT_EQ(out, Chain(in, init, w, h, stride, stride, {20, 2, 11}, 3.0f));
    int written = 0;
    for (int y = 0; y < h; ++y) {
        EXPECT_EQ(out[y * stride + 1000], 0x5A) << "row " << y;
        for (int x = 0; x < 1000; ++x) {
            written += out[y * stride + x] != 0x5A;
        }
    }
    // A blurred sample can happen to equal the marker 0x5A, so the test asks for more than nine
    // tenths of the 40000 samples to differ, not the full number.
    EXPECT_GT(written, 1000 * h * 9 / 10);
}

TEST_P(BlurGpu, DispatcherRefusalsAllocateNothing)
{
    PoolPlane src = Make(256, 128), dst = Make(256, 128);
    struct Case {
        const char* what;
        bool nullSrc, nullDst;
        int w, h, strideIn, strideOut, kLength;
        int status;
        const char* line;
    };
    // The second case has two faults and reports the pointer, so pointers are checked before the
    // length. Sizes are judged after the reduction: 20 / 4 = 5 columns are too few for 7 taps, 44
    // / 4 = 11 rows for 13. The last case fails because the 13-tap GPU blur takes a single stride.
    const Case cases[] = {
        {"kLength 56", false, false, 200, 100, 256, 256, 56, -999, "kLength no support!"},
        {"null source, kLength 56", true, false, 200, 100, 256, 256, 56, -995, "invalidate parameter!"},
        {"null destination", false, true, 200, 100, 256, 256, 9, -995, "invalidate parameter!"},
        {"9 taps on 7 columns", false, false, 7, 100, 256, 256, 9, -999, "invalidate size"},
        {"5 taps on 3 rows", false, false, 100, 3, 256, 256, 0, -999, "invalidate size"},
        {"7 taps on 5 reduced columns", false, false, 20, 100, 256, 256, 28, -999, "invalidate size"},
        {"13 taps on 11 reduced rows", false, false, 200, 44, 256, 256, 55, -999, "invalidate size"},
        {"reduced width 0", false, false, 1, 100, 256, 256, 20, -999, "invalidate size"},
        {"input stride below the width", false, false, 200, 100, 199, 256, 9, -995, "invalidate stride"},
        {"output stride below the width", false, false, 200, 100, 256, 199, 20, -995, "invalidate stride"},
        {"GPU member with two strides", false, false, 200, 100, 256, 240, 13, -999, "differs from strideIn"},
    };
    // The destination is never filled, so its present bytes are saved as the state a refused call
    // must preserve.
    const Bytes before(dst.data, dst.data + dst.Bytes());
    for (const Case& c : cases) {
        ClearLog();
        EXPECT_EQ(GaussianBlurStrideOpt(c.nullSrc ? nullptr : src.data, c.nullDst ? nullptr : dst.data, c.w, c.h,
                                        c.strideIn, c.strideOut, c.kLength, 2.0f),
                  c.status)
            << c.what;
        EXPECT_TRUE(LogContains(c.line)) << c.what;
        EXPECT_EQ(Get(dst), before) << c.what;
    }
    EXPECT_EQ(MallocsTagged("GaussianBlurStrideOpt"), 0);
    // Two strides are fine on the CPU members.
    EXPECT_EQ(GaussianBlurStrideOpt(src.data, dst.data, 200, 100, 256, 240, 9, 2.0f), 0);
}

TEST_P(BlurGpu, DispatcherFailedGpuBlurFreesItsBuffers)
{
    PoolPlane src = Make(64, 64), dst = Make(64, 64);
    // The count is taken with both planes allocated, so any rise after the failures is a buffer
    // the dispatcher did not free.
    const size_t live = GetLiveBlockCount();
    testhost::MemoryFaults faults;
    faults.missingIbufSlots = testhost::IbufSlot(offsetof(IBuf, getSharedFD));
    testhost::SetMemoryFaults(faults);
    ClearLog();
    // Lengths 13 and 7 fail in the GPU blur at full size, with one buffer held. Length 14 fails in
    // the 7-tap blur on the reduced plane, when three buffers are held.
    EXPECT_EQ(GaussianBlurStrideOpt(src.data, dst.data, 64, 64, 64, 64, 13, 2.0f), -990);
    EXPECT_TRUE(LogContains("GaussianBlur13x13U8Opt fail."));
    EXPECT_EQ(GaussianBlurStrideOpt(src.data, dst.data, 64, 64, 64, 64, 7, 2.0f), -990);
    EXPECT_EQ(GaussianBlurStrideOpt(src.data, dst.data, 64, 64, 64, 64, 14, 2.0f), -990);
    testhost::SetMemoryFaults(testhost::MemoryFaults());
    EXPECT_EQ(GetLiveBlockCount(), live);
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
}

// Runs each parameterised test once per memory model. The generator supplies readable suffixes,
// which googletest requires to be unique and limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Memory, BlurGpu, ::testing::Values(Coherence::kCoherent, Coherence::kNonCoherent),
                         [](const ::testing::TestParamInfo<Coherence>& info) {
                             return info.param == Coherence::kCoherent ? std::string("Coherent")
                                                                       : std::string("NonCoherent");
                         });

// ---- failures after the reduction is queued, on a full-size plane ----

// Every block in a pool buffer of its own, unmapped when freed: a kernel still running on a
// released buffer would fault.
class BlurGpuOwnBuffers : public BlurGpuTest {
protected:
    testhost::MemorySettings Settings() const override
    {
        testhost::MemorySettings settings = PoolSettings(Coherence::kCoherent);
        settings.packing = testhost::Packing::kOwnBuffer;
        return settings;
    }
    // The fill buffer is released first, before the base class takes down its own state.
    void TearDown() override
    {
        if (busy_ != nullptr) {
            clReleaseMemObject(busy_);
        }
        BlurGpuTest::TearDown();
    }
    // Queues a long fill ahead of what follows; the event completes when the queue has drained
    // that far.
    cl_event QueueWork()
    {
        const size_t bytes = 64u << 20;
        // The 64 MiB buffer is created on first use and kept for later calls, until TearDown
        // releases it.
        if (busy_ == nullptr) {
            busy_ = DeviceBuffer<unsigned char>(bytes);
        }
        const unsigned char pattern = 3;
        cl_event event = nullptr;
        EXPECT_EQ(clEnqueueFillBuffer(Queue(), busy_, &pattern, 1, 0, bytes, 0, nullptr, &event), CL_SUCCESS);
        // Submits the fill to the device without waiting for it, so the caller goes on while the
        // work is probably still running. The returned event belongs to the caller and is released
        // by Done.
        clFlush(Queue());
        return event;
    }
    // Asks for the state at this moment and does not wait, so a true result means that something
    // before it waited for the queue. It releases the event, so call it once per event.
    static bool Done(cl_event event)
    {
        // Starting from CL_QUEUED makes a failed query count as not finished.
        cl_int status = CL_QUEUED;
        EXPECT_EQ(clGetEventInfo(event, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), &status, nullptr),
                  CL_SUCCESS);
        clReleaseEvent(event);
        return status == CL_COMPLETE;
    }
    cl_mem busy_ = nullptr;
};

TEST_F(BlurGpuOwnBuffers, UnsupportedLengthsFailAfterTheReductionWithNothingLive)
{
    const int w = 4000, h = 3000, stride = 4032;
    // With a shift of 0 the planes start at the beginning of their blocks, which matches the zero
    // offsets passed below.
    PoolPlane src = Make(stride, h, 0), dst = Make(stride, h, 0);
    memset(src.data, 100, src.Bytes());
    cl_mem srcMem = Wrap(src), dstMem = Wrap(dst);
    // Both lengths pass the first checks, but 20 / 2 = 10 and 60 / 4 = 15 are tap counts the GPU
    // blur does not have. The failure comes after the reduction has been queued.
    for (int kLength : {20, 60}) {
        GaussianBlurParams p = {nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, 0,
                                w,       h,       stride, stride, kLength, 3.0f};
        ClearLog();
        cl_event ahead = QueueWork();
        EXPECT_EQ(GaussianBlurStrideGPU(srcMem, 0, dstMem, 0, &p), -999) << kLength;
        // The reduction may still be using the record's buffers when the call fails. They must not
        // be freed until the queue has drained, and then the fill queued ahead of it is complete
        // as well.
        EXPECT_TRUE(Done(ahead)) << "the record was released before the queue drained";
        EXPECT_TRUE(LogContains("Not support kLength:" + std::to_string(kLength <= 27 ? kLength / 2 : kLength / 4)));
        // The two remaining blocks are the source and the destination.
        EXPECT_EQ(GetLiveBlockCount(), 2u);
        EXPECT_EQ(GetGpuClMemCount(), startCount_ + 2);
        EXPECT_EQ(p.pucOrgImgDs, nullptr);
        EXPECT_EQ(p.clDownScaleBuffer, nullptr);
    }
    EXPECT_EQ(clFinish(Queue()), CL_SUCCESS);

    // A record used again without a release: the call empties it first.
    GaussianBlurParams p = {nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, 0,
                            w,       h,       stride, stride, 27, 3.0f};
    ASSERT_EQ(GaussianBlurStrideGPU(srcMem, 0, dstMem, 0, &p), 0);
    // Going from 27 to 55 changes the scale from 2 to 4, so the buffers held from the first call
    // have the wrong size for the second.
    p.kLength = 55;
    cl_event ahead = QueueWork();
    ASSERT_EQ(GaussianBlurStrideGPU(srcMem, 0, dstMem, 0, &p), 0);
    EXPECT_TRUE(Done(ahead)) << "the held buffers were released before the queue drained";
    // Three buffers and not six: those of the first call were released before new ones were made.
    EXPECT_EQ(GetLiveBlockCount(), 2u + 3u);
    EXPECT_EQ(GetGpuClMemCount(), startCount_ + 2 + 3);
    // ReleaseBlurParams sets kLength to 0, so the caller's settings must survive when the call
    // empties the record by itself.
    EXPECT_EQ(p.kLength, 55);
    ASSERT_EQ(clFinish(Queue()), CL_SUCCESS);
    // The sample lies well inside the image. The queue has finished and this fixture uses coherent
    // memory, so it is read without an invalidate.
    EXPECT_EQ(dst.data[1000 * stride + 2000], 100);  // a constant plane stays constant
    EXPECT_EQ(ReleaseBlurParams(&p), 0);
    EXPECT_EQ(GetLiveBlockCount(), 2u);
    EXPECT_EQ(ReleaseMemCl(&srcMem, &dstMem), 0);
}

}  // namespace
