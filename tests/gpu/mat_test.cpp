// The OpenCL buffer holder and the Mat image over the test host's pool.
#include <type_traits>

#include "gpu/mat.h"
#include "gpu_test_env.h"

namespace {

using testhost::Coherence;

static_assert(!std::is_copy_constructible_v<Mat> && !std::is_copy_assignable_v<Mat>, "a Mat copy would free twice");

// Returns the size the OpenCL runtime reports for the buffer, so a test can tell the covered range
// from the length it asked for. If the query fails, the expectation reports it and the result
// stays 0.
size_t SizeOf(cl_mem mem)
{
    size_t size = 0;
    EXPECT_EQ(clGetMemObjectInfo(mem, CL_MEM_SIZE, sizeof(size), &size, nullptr), CL_SUCCESS);
    return size;
}

// Writes base + i into count uints at the holder's data and waits.
void FillThrough(const ClMemObj& obj, int count, unsigned base)
{
    size_t global[1] = {static_cast<size_t>(count)};
    // ASSERT in a void helper leaves only the helper, so a caller carries on after a failure here.
    // The shift goes to the kernel with the buffer because the holder's data need not begin at the
    // buffer's first byte.
    ASSERT_EQ(RunKernel(GetOpenclHandle(), "clFillIndexU32", 1, global, nullptr, false, obj.GetMem(), obj.GetShift(),
                        count, base),
              0);
    // Callers read host memory right after this. Without the wait the kernel could still be
    // queued.
    ASSERT_EQ(clFinish(Queue()), CL_SUCCESS);
}

class ClMemObjTest : public PoolGpuTest {
protected:
    // Coherent memory lets these tests read kernel results through the host pointer without an
    // invalidate. The gap of 4096 bytes keeps the first block away from the start of its pool
    // buffer.
    testhost::MemorySettings Settings() const override { return PoolSettings(Coherence::kCoherent, 4096); }
};

TEST_F(ClMemObjTest, HolderInsideABlockCoversTheBlockWithTheDataShift)
{
    auto* block = reinterpret_cast<char*>(Alloc(8192));
    ASSERT_NE(block, nullptr);
    ClMemObj obj;
    EXPECT_EQ(obj.GetMem(), nullptr);
    EXPECT_EQ(obj.GetShift(), 0);
    // The pointer lies 256 bytes into the block and asks for 1024 bytes, yet the holder covers all
    // 8192 bytes of the block and records the 256 as its shift.
    ASSERT_EQ(obj.CreateClMemObj(block + 256, 1024, true), 0);
    EXPECT_EQ(obj.GetShift(), 256);
    EXPECT_EQ(SizeOf(obj.GetMem()), 8192u);
    FillThrough(obj, 16, 3);
    EXPECT_EQ(reinterpret_cast<uint32_t*>(block + 256)[0], 3u);
    // Element 15 holds base + 15 = 3 + 15 = 18. Reading at block + 256 also shows that the kernel
    // applied the shift.
    EXPECT_EQ(reinterpret_cast<uint32_t*>(block + 256)[15], 18u);

    cl_mem first = obj.GetMem();
    // A holder that already has a buffer refuses a second one and keeps the first, so its handle
    // isn't overwritten while still owned.
    EXPECT_EQ(obj.CreateClMemObj(block, 1024, false), CL_INVALID_MEM_OBJECT);
    EXPECT_TRUE(LogContains("The cl mem obj has been created already."));
    EXPECT_EQ(obj.GetMem(), first);
    EXPECT_EQ(ReleaseMemCl(obj), 0);
    EXPECT_EQ(obj.GetMem(), nullptr);
    EXPECT_EQ(obj.GetShift(), 0);
    EXPECT_EQ(ReleaseMemCl(obj), 0);  // empty holder: nothing to do
    EXPECT_EQ(GetGpuClMemCount(), startCount_);

    ClMemObj none;
    // The casts choose between the host pointer overload and the IBuf overload, which a bare
    // nullptr could not do.
    EXPECT_EQ(none.CreateClMemObj(static_cast<char*>(nullptr), 4, false), CL_INVALID_VALUE);
    EXPECT_EQ(none.CreateClMemObj(static_cast<IBuf*>(nullptr), 4, false), CL_INVALID_VALUE);
    EXPECT_EQ(none.CreateClMem(nullptr, 4, CL_MEM_READ_WRITE), CL_INVALID_VALUE);
}

TEST_F(ClMemObjTest, FailedFlushRefusesTheBuffer)
{
    auto* block = reinterpret_cast<char*>(Alloc(4096));
    testhost::MemoryFaults faults;
    // With 0 the very first flush fails. Creation with true as its last argument depends on that
    // flush, so it must return an error and leave the holder empty.
    faults.failFlushAfter = 0;
    testhost::SetMemoryFaults(faults);
    ClMemObj obj;
    EXPECT_EQ(obj.CreateClMemObj(block, 4096, true), CL_INVALID_MEM_OBJECT);
    EXPECT_TRUE(LogContains("FlushCache"));
    EXPECT_EQ(obj.GetMem(), nullptr);
    testhost::SetMemoryFaults(testhost::MemoryFaults());
}

TEST_F(ClMemObjTest, ReleasingSeveralBuffersReleasesEachAndReportsTheLastFailure)
{
    cl_int status = 0;
    std::vector<int> host(64);
    cl_mem a = CreatClBuffer(GetOpenclHandle()->context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, 64, host.data(), &status);
    // Both buffers wrap the same vector. The first covers bytes 0 to 63 and the second starts 16
    // ints later, at byte 64, so the two ranges don't overlap.
    cl_mem b = CreatClBuffer(GetOpenclHandle()->context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, 64, host.data() + 16, &status);
    cl_mem none = nullptr;
    // The null in the middle sets the error, but b after it is still released, and that later
    // success doesn't wipe out the error.
    EXPECT_EQ(ReleaseMemCl(&a, &none, &b), CL_INVALID_MEM_OBJECT);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
}

// After a failed conversion the holder may import the pool buffer from its start only when that
// is where the block lies.
struct FallbackCase {
    // Bytes between the start of the pool buffer and the first block in it.
    uint32_t leadingGap;
    bool allowed;
};

class HolderFallback : public PoolGpuTest, public ::testing::WithParamInterface<FallbackCase> {
protected:
    testhost::MemorySettings Settings() const override
    {
        return PoolSettings(Coherence::kCoherent, GetParam().leadingGap);
    }
};

TEST_P(HolderFallback, OnlyForABlockAtTheStartOfItsPoolBuffer)
{
    auto* block = reinterpret_cast<char*>(Alloc(8192));
    ASSERT_NE(block, nullptr);
    auto* other = reinterpret_cast<char*>(Alloc(8192));
    // A known pattern in a second block shows up any kernel write that lands outside the first
    // one.
    memset(other, 0x11, 8192);
    // The sub-buffer path needs the buffer id; the whole-buffer import does not.
    testhost::MemoryFaults faults;
    // Without this slot the sub-buffer path can't work, which leaves the whole-buffer import as
    // the only way to get a buffer.
    faults.missingIbufSlots = testhost::IbufSlot(offsetof(IBuf, getBufferId));
    testhost::SetMemoryFaults(faults);
    ClMemObj obj;
    int ret = obj.CreateClMemObj(block + 512, 4096, false);
    // Faults are cleared before the assertions, because a failing ASSERT returns at once and would
    // leave them set.
    testhost::SetMemoryFaults(testhost::MemoryFaults());
    if (GetParam().allowed) {
        ASSERT_EQ(ret, 0);
        // With a gap of 0 the block and the pool buffer start together, so the data lies 512 bytes
        // into the import. The kernel then writes 900 to 900 + 63 = 963.
        EXPECT_EQ(obj.GetShift(), 512);
        FillThrough(obj, 64, 900);
        EXPECT_EQ(reinterpret_cast<uint32_t*>(block + 512)[0], 900u);
        EXPECT_EQ(reinterpret_cast<uint32_t*>(block + 512)[63], 963u);
        EXPECT_EQ(ReleaseMemCl(obj), 0);
    } else {
        // With a gap of 4096 the import would start 4096 bytes before the block, so a shift of 512
        // would point at the wrong memory. The holder must refuse and stay empty.
        EXPECT_EQ(ret, CL_INVALID_VALUE);
        EXPECT_EQ(obj.GetMem(), nullptr);
        EXPECT_TRUE(LogContains("[GPU]:convert"));
    }
    for (int i = 0; i < 8192; i++) {
        ASSERT_EQ(static_cast<unsigned char>(other[i]), 0x11) << i;
    }
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
}

INSTANTIATE_TEST_SUITE_P(Offsets, HolderFallback,
                         ::testing::Values(FallbackCase{0, true}, FallbackCase{4096, false}));

// ---- Mat ----

class MatTest : public PoolGpuTest {
protected:
    testhost::MemorySettings Settings() const override { return PoolSettings(Coherence::kNonCoherent, 4096); }
};

TEST_F(MatTest, GeometryAndSizes)
{
    unsigned char memory[192];
    Mat wrapped(memory, 3, 4, 5, 8, 2);
    // Size is channels * height * stride * element size: 3 * 4 * 8 * 2 = 192. The width of 5 plays
    // no part in it.
    EXPECT_EQ(wrapped.size, 192);
    EXPECT_TRUE(wrapped.external);
    EXPECT_EQ(wrapped.GetChannels(), 3);
    EXPECT_EQ(wrapped.GetStride(), 8);

    Mat empty;
    EXPECT_EQ(empty.GetType(), -1);
    EXPECT_EQ(empty.data, nullptr);

    const int mallocs = testhost::Counters().mallocCalls;
    Mat flat(1, 0, 4, 4, 0);
    EXPECT_EQ(flat.Create(), -995);
    EXPECT_TRUE(LogContains("The buffer size is not valibale, c:1, h:0, w:4, s:4"));
    // Beyond what a pool block can hold: refused, not wrapped around.
    Mat huge(4, 65536, 65536, 65536, 4);
    // The element count is 4 * 65536 * 65536 = 2^34, whose low 32 bits are all zero, so a 32-bit
    // product would come out as 0.
    EXPECT_EQ(huge.Create(), -995);
    // Neither refused Create reached the allocator, so the size is checked before any memory is
    // requested.
    EXPECT_EQ(testhost::Counters().mallocCalls, mallocs);
    Mat unknown(1, 2, 2, 2, 12);
    EXPECT_EQ(unknown.Create(), -1000);
    EXPECT_EQ(unknown.data, nullptr);
    Mat bigWrap(memory, 4, 65536, 65536, 65536, 4);
    // A constructor has no return code, so a size of 0 is how the oversized wrap shows.
    EXPECT_EQ(bigWrap.size, 0);

    EXPECT_EQ(Mat::GetElemSize(6), 8);
    EXPECT_EQ(Mat::GetElemSize(8), 2);
    EXPECT_EQ(Mat::GetElemSize(10), 0);
    EXPECT_EQ(Mat::GetElemSize(-1), 0);
}

TEST_F(MatTest, OwnedMemoryGoesBackToThePoolOnce)
{
    {
        Mat image(1, 8, 8, 8, 3);
        ASSERT_EQ(image.Create(), 0);
        EXPECT_EQ(image.size, 128);
        EXPECT_FALSE(image.external);
        EXPECT_EQ(GetLiveBlockCount(), 1u);
        ASSERT_EQ(image.Create(2, 8, 8, 8, 0), 0);  // replaces the first block
        EXPECT_TRUE(LogContains("The original buffer is not nullptr"));
        // One live block after the second Create means the first was given back and not just
        // forgotten.
        EXPECT_EQ(GetLiveBlockCount(), 1u);
        EXPECT_NE(image.GetClMem().GetMem(), nullptr);
        image.Release();
        EXPECT_EQ(image.data, nullptr);
        // Release drops the memory but keeps the geometry, which is what lets the Create without
        // arguments below allocate again.
        EXPECT_EQ(image.GetChannels(), 2);
        EXPECT_EQ(GetLiveBlockCount(), 0u);
        // This block is left for the destructor at the end of the scope, and the live count after
        // it checks that path.
        ASSERT_EQ(image.Create(), 0);
    }
    EXPECT_EQ(GetLiveBlockCount(), 0u);
    EXPECT_EQ(testhost::Counters().unknownFrees, 0);
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
}

// Non-coherent memory: CreateClMem(true) flushes the CPU's data to the device, and the kernel's
// result is seen on the CPU only after InvalidateCache.
TEST_F(MatTest, KernelRunsOverAMatInPlace)
{
    const int width = 50, height = 20, stride = 64;
    Mat image(1, height, width, stride, 3);
    ASSERT_EQ(image.Create(), 0);
    auto* pixels = static_cast<uint16_t*>(image.data);
    // The padding columns are filled too, so a kernel write beyond the width can be detected. The
    // largest value, 20 * 64 - 1 = 1279, still fits 16 bits when doubled.
    for (int i = 0; i < height * stride; i++) {
        pixels[i] = static_cast<uint16_t>(i);
    }
    ASSERT_TRUE(image.CreateClMem(true));
    ClMemObj& obj = image.GetClMem();
    ASSERT_NE(obj.GetMem(), nullptr);
    size_t global[2] = {width, height};
    // 50 and 20 are not multiples of 16, so the run also covers a global size that the work-group
    // size doesn't divide.
    size_t local[2] = {16, 16};
    ASSERT_EQ(RunKernel(GetOpenclHandle(), "clScaleU16", 2, global, local, false, obj.GetMem(), obj.GetShift(),
                        obj.GetMem(), obj.GetShift(), width, height, stride, static_cast<unsigned short>(2)),
              0);
    ASSERT_EQ(clFinish(Queue()), CL_SUCCESS);
    EXPECT_EQ(pixels[1], 1);  // the CPU copy is stale until the invalidate
    ASSERT_TRUE(image.InvalidateCache());
    int wrong = 0;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < stride; x++) {
            int i = y * stride + x;
            // In row 1, column 49 has i = 113 and must read 226, while column 50 is padding and
            // must still read 114.
            wrong += pixels[i] != (x < width ? i * 2 : i);
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(image.FlushCache());
}

TEST_F(MatTest, MatOverAnIbufUsesItsCacheCalls)
{
    IBuf* ibuf = testhost::CreateBuffer(4096);
    ASSERT_NE(ibuf, nullptr);
    testhost::BlockInfo info;
    ASSERT_TRUE(testhost::InfoOf(ibuf, &info));
    // The refused whole-buffer import below depends on this block not being at the start of its
    // pool buffer.
    ASSERT_NE(info.offset, 0u);
    Mat image(ibuf, 1, 16, 64, 64, 0);
    EXPECT_EQ(image.data, info.address);
    EXPECT_TRUE(image.external);
    EXPECT_TRUE(image.InvalidateCache());
    // The info is a snapshot, so it is fetched again to see the new invalidate count.
    ASSERT_TRUE(testhost::InfoOf(ibuf, &info));
    EXPECT_EQ(info.invalidates, 1);
    // The whole-buffer import would start before this block: refused.
    EXPECT_EQ(ConvertIbufToClmem(GetOpenclHandle(), ibuf), nullptr);
    // The Mat's buffer starts at the block's data.
    ClMemObj& obj = image.GetClMem();
    ASSERT_NE(obj.GetMem(), nullptr);
    EXPECT_EQ(obj.GetShift(), 0);
    FillThrough(obj, 32, 70);
    ASSERT_TRUE(image.InvalidateCache());
    EXPECT_EQ(static_cast<uint32_t*>(image.data)[0], 70u);
    EXPECT_EQ(static_cast<uint32_t*>(image.data)[31], 101u);
    // The Mat lives until the end of the test, after its IBuf is destroyed below, so the OpenCL
    // buffer over that memory is released by hand first.
    EXPECT_EQ(ReleaseMemCl(image.clMemObj), 0);
    Mat missing(static_cast<IBuf*>(nullptr), 1, 1, 1, 1, 0);
    EXPECT_EQ(missing.data, nullptr);
    EXPECT_TRUE(LogContains("Input data is NULL"));
    EXPECT_TRUE(testhost::DestroyBuffer(ibuf));
}

}  // namespace
