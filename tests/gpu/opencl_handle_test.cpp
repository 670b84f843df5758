// The OpenCL handle: platform kind, pool memory as base buffers and sub-buffers, tracking and the
// end-of-request clean-up, on the test host's memfd pool.
#include <cstddef>
#include <cstring>

#include "gpu/mat.h"
#include "gpu_test_env.h"

namespace {

using testhost::Coherence;

// One block of the pool, its IBuf and what the host says about it.
struct Block {
    unsigned char* data = nullptr;
    IBuf* ibuf = nullptr;
    // Filled by testhost::InfoOf; the tests compare its bufferId and offset with what OpenCL
    // reports for the converted buffer.
    testhost::BlockInfo info;
};

// The lookup is checked with EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value. A failed lookup is therefore reported, but the test goes on with the block
// as it is.
Block Describe(unsigned char* data)
{
    Block block;
    block.data = data;
    block.ibuf = testhost::IbufAt(block.data);
    EXPECT_TRUE(testhost::InfoOf(block.ibuf, &block.info));
    return block;
}

// Converts the block that data points into. GetMemShift gives the distance from the block's start,
// so an address inside the block, such as a.data + 100, is first moved back by it.
cl_int Convert(unsigned char* data, cl_mem* mem)
{
    char* start = reinterpret_cast<char*>(data) - GetMemShift(data);
    // 1 is neither CL_SUCCESS nor one of OpenCL's negative error codes, so the comparison below
    // also shows that the call wrote its status on every path, refusals included.
    cl_int status = 1;
    cl_int ret = ConvertToClmem(GetOpenclHandle(), start, 0, mem, &status);
    EXPECT_EQ(ret, status);
    return ret;
}

// Writes base + i into count uints at byteShift of mem and waits.
void FillIndex(cl_mem mem, int byteShift, int count, unsigned base)
{
    size_t global[1] = {static_cast<size_t>(count)};
    size_t local[1] = {64};
    // An ASSERT in this helper leaves only the helper, not the calling test. The caller then goes
    // on, and its own check of the memory fails as well.
    ASSERT_EQ(RunKernel(GetOpenclHandle(), "clFillIndexU32", 1, global, local, false, mem, byteShift, count, base), 0);
    // The enqueued kernel may still be running when RunKernel returns. Reading the memory before
    // the queue is finished would race with it.
    ASSERT_EQ(clFinish(Queue()), CL_SUCCESS);
}

// The sum is unsigned, so it wraps instead of overflowing. With base 7 the memory must read 7, 8,
// 9 and so on; a count of 0 passes without a read.
bool HoldsIndex(const void* memory, int count, unsigned base)
{
    const auto* values = static_cast<const uint32_t*>(memory);
    for (int i = 0; i < count; i++) {
        if (values[i] != base + static_cast<unsigned>(i)) {
            return false;
        }
    }
    return true;
}

// Used on ranges that a kernel must not touch: the tests expect 0xAB in every byte of a block that
// nothing has written yet.
bool AllBytes(const void* memory, size_t size, unsigned char value)
{
    const auto* bytes = static_cast<const unsigned char*>(memory);
    for (size_t i = 0; i < size; i++) {
        if (bytes[i] != value) {
            return false;
        }
    }
    return true;
}

// OpenCL gives null here for a buffer that is not a sub-buffer, so a non-null result tells a
// region of a base from the base itself. A failed query also leaves null.
cl_mem ParentOf(cl_mem mem)
{
    cl_mem parent = nullptr;
    EXPECT_EQ(clGetMemObjectInfo(mem, CL_MEM_ASSOCIATED_MEMOBJECT, sizeof(parent), &parent, nullptr), CL_SUCCESS);
    return parent;
}

// The origin in bytes inside the parent. A buffer without a parent reports 0 too, so an expected
// offset of 0 proves a region only together with ParentOf.
size_t OffsetOf(cl_mem mem)
{
    size_t offset = 0;
    EXPECT_EQ(clGetMemObjectInfo(mem, CL_MEM_OFFSET, sizeof(offset), &offset, nullptr), CL_SUCCESS);
    return offset;
}

size_t SizeOf(cl_mem mem)
{
    size_t size = 0;
    EXPECT_EQ(clGetMemObjectInfo(mem, CL_MEM_SIZE, sizeof(size), &size, nullptr), CL_SUCCESS);
    return size;
}

// ---- the handle ----

TEST(OpenclHandle, CpuDeviceIsTheThirdPlatformKindOverTheImportEntryPoint)
{
    ASSERT_TRUE(GpuReady());
    int platform = 0;
    ASSERT_EQ(GetPlatform(GetOpenclHandle()->context, &platform), CL_SUCCESS);
    EXPECT_EQ(platform, PLATFORM_CPU);
    OpenclHandle* handle = GetOpenclHandle();
    EXPECT_NE(handle->program, nullptr);
    EXPECT_EQ(handle->clImportMemoryARM_func, &RVT::ImportDmaBufMemory);
    EXPECT_EQ(handle->createMemFromFd, &CreateClMemFromFdArm);
    // A value set beforehand shows that a failed query leaves the caller's platform untouched
    // instead of writing a default.
    platform = 5;
    ClearLog();
    EXPECT_NE(GetPlatform(nullptr, &platform), CL_SUCCESS);
    EXPECT_EQ(platform, 5);
    EXPECT_TRUE(LogContains("clGetContextInfo CL_CONTEXT_DEVICES failed!"));
    // A second start keeps the handle usable.
    ASSERT_TRUE(InitRVTOpenCLHandle());
    EXPECT_EQ(handle->createMemFromFd, &CreateClMemFromFdArm);
}

TEST(OpenclHandle, PlatformKindFromVendorThenDeviceType)
{
    struct Case {
        const char* vendor;
        cl_device_type type;
        int platform;
    };
    // The vendor is compared first, as a whole string and with its case: "ARM" wins even with a
    // CPU device type, while "arm", "ARM Ltd" and "QUALCOMM " with its trailing blank do not
    // match. Only then does the type count, and as a bit field: CL_DEVICE_TYPE_CPU combined with
    // CL_DEVICE_TYPE_DEFAULT is still the CPU platform.
    const Case cases[] = {
        {"ARM", CL_DEVICE_TYPE_GPU, PLATFORM_ARM},
        {"QUALCOMM", CL_DEVICE_TYPE_GPU, PLATFORM_QCOM},
        {"ARM", CL_DEVICE_TYPE_CPU, PLATFORM_ARM},
        {"ARM Ltd", CL_DEVICE_TYPE_GPU, PLATFORM_UNSUPPORTED},
        {"arm", CL_DEVICE_TYPE_GPU, PLATFORM_UNSUPPORTED},
        {"Qualcomm", CL_DEVICE_TYPE_GPU, PLATFORM_UNSUPPORTED},
        {"QUALCOMM ", CL_DEVICE_TYPE_ACCELERATOR, PLATFORM_UNSUPPORTED},
        {"AuthenticAMD", CL_DEVICE_TYPE_CPU, PLATFORM_CPU},
        {"", CL_DEVICE_TYPE_CPU | CL_DEVICE_TYPE_DEFAULT, PLATFORM_CPU},
    };
    for (const Case& c : cases) {
        // The quotes in the message make an empty vendor or a trailing blank visible.
        EXPECT_EQ(PlatformOfDevice(c.vendor, c.type), c.platform) << "'" << c.vendor << "'";
    }
}

// What the fake create function was given, kept for the checks after the call.
struct QcomCall {
    cl_mem_flags flags;
    size_t size;
    QcomIonHostPtr record;
};
// A global, because FakeCreateBuffer is a plain function and has no other way to hand its
// arguments to the test.
QcomCall g_qcomCall;

cl_mem FakeCreateBuffer(cl_context, cl_mem_flags flags, size_t size, void* hostPtr, cl_int* status)
{
    g_qcomCall.flags = flags;
    g_qcomCall.size = size;
    // The record is copied, not its address kept, since the host pointer need not stay valid after
    // the create call returns.
    memcpy(&g_qcomCall.record, hostPtr, sizeof(QcomIonHostPtr));
    *status = CL_SUCCESS;
    // A marker that the test only compares; it must never reach a real OpenCL call.
    return reinterpret_cast<cl_mem>(0x1234);
}

TEST(OpenclHandle, QualcommImportPassesTheIonHostPointerRecord)
{
    SetQcomCreateBufferForTest(FakeCreateBuffer);
    int hostByte = 0;
    // Starts as an error so that CL_SUCCESS afterwards shows the import passed the fake's status
    // on.
    cl_int status = -1;
    cl_mem mem = CreateClMemFromFdQcom(nullptr, &hostByte, 37, 65536, &status);
    // The hook is global state, so it is cleared right after the one call that needs it and later
    // tests do not reach the fake.
    SetQcomCreateBufferForTest(nullptr);
    EXPECT_EQ(mem, reinterpret_cast<cl_mem>(0x1234));
    EXPECT_EQ(status, CL_SUCCESS);
    EXPECT_EQ(g_qcomCall.flags, 0x20000009u);
    EXPECT_EQ(g_qcomCall.size, 65536u);
    EXPECT_EQ(g_qcomCall.record.allocationType, 0x40A8u);
    EXPECT_EQ(g_qcomCall.record.hostCachePolicy, 0x40A5u);
    EXPECT_EQ(g_qcomCall.record.ionFiledesc, 37);
    EXPECT_EQ(g_qcomCall.record.ionHostptr, &hostByte);
    // The driver reads the record by byte offset. A field added or moved must stop the build here,
    // because at run time it would hand over a wrong descriptor or pointer.
    static_assert(offsetof(QcomIonHostPtr, ionFiledesc) == 8 && offsetof(QcomIonHostPtr, ionHostptr) == 16,
                  "ION host-pointer record layout");
}

// ---- conversions, in both memory models ----

class PoolConversion : public PoolGpuTest, public ::testing::WithParamInterface<Coherence> {
protected:
    // With the 4096 given here the first block does not start at offset 0 of its pool buffer,
    // which the first test below relies on. PoolRequests leaves the argument out, and its first
    // block does.
    testhost::MemorySettings Settings() const override { return PoolSettings(GetParam(), 4096); }
};

// Checks the sharing of the base first, then writes through one region and looks at both the
// device's and the CPU's view of the memory, inside and outside the written range.
TEST_P(PoolConversion, BlocksOfOnePoolBufferShareOneBaseAndKernelWritesReachTheHost)
{
    Block a = Describe(Alloc(8192));
    Block b = Describe(Alloc(8192));
    // The blocks must lie in the same pool buffer, otherwise two bases would be correct and the
    // checks below would mean nothing.
    ASSERT_EQ(a.info.bufferId, b.info.bufferId);
    ASSERT_NE(a.info.offset, 0u);
    ASSERT_NE(b.info.offset, 0u);

    cl_mem memA = nullptr;
    cl_mem memB = nullptr;
    // The address lies 100 bytes into the block, yet the region must begin at the block's own
    // offset, as OffsetOf confirms below.
    ASSERT_EQ(Convert(a.data + 100, &memA), CL_SUCCESS);
    ASSERT_EQ(Convert(b.data, &memB), CL_SUCCESS);
    EXPECT_EQ(GetBaseClMemCount(), 1u);
    EXPECT_EQ(LogLines("insert new base clMem").size(), 1u);
    EXPECT_EQ(ParentOf(memA), ParentOf(memB));
    EXPECT_EQ(OffsetOf(memA), a.info.offset);
    EXPECT_EQ(SizeOf(memB), 8192u);
    // The two regions are counted, the base they are cut from is not.
    EXPECT_EQ(GetGpuClMemCount(), startCount_ + 2);

    // The kernel writes through b's sub-buffer at a data offset of 256 bytes.
    const int count = 200;
    FillIndex(memB, 256, count, 7);
    void* device = static_cast<unsigned char*>(testhost::DeviceView(b.ibuf)) + 256;
    EXPECT_TRUE(HoldsIndex(device, count, 7));
    // In the non-coherent model the CPU keeps its old bytes until the cache is invalidated. In the
    // coherent one the kernel's output must show without that call, so none is made.
    if (GetParam() == Coherence::kNonCoherent) {
        EXPECT_TRUE(AllBytes(b.data + 256, count * 4, 0xAB));  // not before the invalidate
        // The address may lie inside the block; it does not have to be the block's start.
        ASSERT_TRUE(InvalidateCache(b.data + 256));
    }
    EXPECT_TRUE(HoldsIndex(b.data + 256, count, 7));
    EXPECT_TRUE(AllBytes(b.data, 256, 0xAB));
    // The tail starts at 256 + 800 = 1056 and is 7136 bytes long. Together with the 256 bytes
    // before the data it shows that nothing was written outside the range.
    EXPECT_TRUE(AllBytes(b.data + 256 + count * 4, 8192 - 256 - count * 4, 0xAB));
    // A region with a wrong origin would land in the neighbouring block, so a's device view is
    // checked as well.
    EXPECT_TRUE(AllBytes(testhost::DeviceView(a.ibuf), 8192, 0xAB));

    // A release also clears the caller's handle, which keeps a second release from reaching a dead
    // object.
    EXPECT_EQ(ReleaseClMem(&memA), CL_SUCCESS);
    EXPECT_EQ(memA, nullptr);
    EXPECT_EQ(ReleaseClMem(&memB), CL_SUCCESS);
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
}

TEST_P(PoolConversion, KernelReadsWhatTheCpuFlushed)
{
    Block src = Describe(Alloc(4096));
    Block dst = Describe(Alloc(4096));
    auto* in = reinterpret_cast<uint16_t*>(src.data);
    for (int i = 0; i < 2048; i++) {
        // The product is cut to 16 bits: i = 1771 gives 65527, and i = 1772 gives 65564, stored as
        // 28. The input therefore covers small and large values again and again.
        in[i] = static_cast<uint16_t>(i * 37);
    }
    // Without the flush a kernel on the non-coherent model would read the block's old content, as
    // the CPU's writes have not reached the device view.
    ASSERT_TRUE(FlushCache(src.data));
    ClMemObj srcObj;
    ClMemObj dstObj;
    ASSERT_EQ(srcObj.CreateClMemObj(reinterpret_cast<char*>(src.data), 4096, false), 0);
    ASSERT_EQ(dstObj.CreateClMemObj(reinterpret_cast<char*>(dst.data), 4096, false), 0);
    // The rows are 64 elements apart but only 40 are processed, and 30 rows of 64 two-byte
    // elements take 3840 of the block's 4096 bytes. Neither 40 nor 30 is a multiple of its local
    // size.
    const int width = 40, height = 30, stride = 64;
    size_t global[2] = {static_cast<size_t>(width), static_cast<size_t>(height)};
    size_t local[2] = {16, 8};
    ASSERT_EQ(RunKernel(GetOpenclHandle(), "clScaleU16", 2, global, local, false, srcObj.GetMem(), srcObj.GetShift(),
                        dstObj.GetMem(), dstObj.GetShift(), width, height, stride, static_cast<unsigned short>(3)),
              0);
    ASSERT_EQ(clFinish(Queue()), CL_SUCCESS);
    // The counterpart of the flush: it has to come after clFinish, otherwise the CPU could pick up
    // the output before the kernel has written it.
    ASSERT_TRUE(InvalidateCache(dst.data));
    const auto* out = reinterpret_cast<const uint16_t*>(dst.data);
    int wrong = 0;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < stride; x++) {
            int i = y * stride + x;
            // The result saturates instead of wrapping. Element 591, in row 9 at x = 15, holds
            // 21867; three times that is 65601, so 65535 is expected. The columns from 40 to 63
            // are padding and must keep their 0xAB bytes.
            uint16_t expected = x < width ? static_cast<uint16_t>(std::min(in[i] * 3, 65535)) : 0xABAB;
            // Mismatches are summed up so that a broken kernel gives one failure and not one for
            // each element.
            wrong += out[i] != expected;
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(ReleaseMemCl(srcObj), 0);
    EXPECT_EQ(ReleaseMemCl(dstObj), 0);
}

INSTANTIATE_TEST_SUITE_P(Memory, PoolConversion, ::testing::Values(Coherence::kCoherent, Coherence::kNonCoherent));

// ---- requests in a row ----

class PoolRequests : public PoolGpuTest {
protected:
    testhost::MemorySettings Settings() const override { return PoolSettings(Coherence::kCoherent); }
};

TEST_F(PoolRequests, TwoRequestsOfConversionsAndCleanUpReleaseEverythingOnce)
{
    // The second round shows that the clean-up leaves a state in which memory can be imported and
    // kernels built again.
    for (int request = 0; request < 2; request++) {
        ClearLog();
        // z lands at offset 0 of a fresh pool buffer, a after it.
        Block z = Describe(Alloc(4096));
        Block a = Describe(Alloc(4096));
        ASSERT_EQ(z.info.offset, 0u);
        ASSERT_EQ(a.info.bufferId, z.info.bufferId);
        cl_mem memA = nullptr;
        cl_mem memZ = nullptr;
        // The block behind z is converted first on purpose, so that the base already exists when
        // offset 0 is asked for.
        ASSERT_EQ(Convert(a.data, &memA), CL_SUCCESS) << "request " << request;
        ASSERT_EQ(Convert(z.data, &memZ), CL_SUCCESS) << "request " << request;
        // With a base in place, offset 0 gets a region of its own, not the base.
        EXPECT_EQ(ParentOf(memZ), ParentOf(memA));
        EXPECT_EQ(OffsetOf(memZ), 0u);
        EXPECT_EQ(SizeOf(memZ), 4096u);
        // The base value differs between the rounds, 0 and then 100, so data left from the first
        // request cannot pass. 1024 uints fill the 4096-byte block completely.
        FillIndex(memZ, 0, 1024, 100u * request);
        FillIndex(memA, 0, 1024, 5000);
        EXPECT_TRUE(HoldsIndex(z.data, 1024, 100u * request));
        EXPECT_TRUE(HoldsIndex(a.data, 1024, 5000));
        // Both regions go before the clean-up. One still alive would be logged as "not release",
        // which is checked below.
        EXPECT_EQ(ReleaseClMem(&memZ), CL_SUCCESS);
        EXPECT_EQ(ReleaseClMem(&memA), CL_SUCCESS);
        // Ends the request: it releases the base, exactly once, and empties the kernel cache, but
        // leaves the handle itself ready for use.
        EXPECT_EQ(CleanOpenclResource(), 0);
        EXPECT_EQ(LogLines("release clBase Mem").size(), 1u);
        EXPECT_FALSE(LogContains("clReleaseMemObject return failed!"));
        EXPECT_FALSE(LogContains("not release"));
        EXPECT_EQ(GetBaseClMemCount(), 0u);
        EXPECT_EQ(GetKernelCacheSize(), 0u);
        // The import routine stays for the next request.
        EXPECT_EQ(GetOpenclHandle()->createMemFromFd, &CreateClMemFromFdArm);
        FreeWithTag(z.data, "GpuTest");  // the next request gets a fresh pool buffer
        FreeWithTag(a.data, "GpuTest");
    }
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
    EXPECT_EQ(GetTrackedClMemCount(), 0u);
}

// A pool buffer is imported once: its first block, at offset 0, gets a region of the base the
// map keeps, and later conversions of it and of the blocks after it cut regions of that base.
TEST_F(PoolRequests, FirstBlockAtOffsetZeroGetsARegionOfTheBaseKeptForTheNextOnes)
{
    Block z = Describe(Alloc(4096));
    Block a = Describe(Alloc(4096));
    ASSERT_EQ(z.info.offset, 0u);
    ASSERT_EQ(a.info.bufferId, z.info.bufferId);
    ClearLog();
    // Each round converts, writes and releases the same block, with start values 0, 10 and 20, so
    // every region is shown to reach the memory and not just to exist.
    for (int call = 0; call < 3; ++call) {
        cl_mem mem = nullptr;
        ASSERT_EQ(Convert(z.data, &mem), CL_SUCCESS);
        EXPECT_NE(ParentOf(mem), nullptr);
        EXPECT_EQ(OffsetOf(mem), 0u);
        EXPECT_EQ(SizeOf(mem), 4096u);
        FillIndex(mem, 0, 1024, 10u * call);
        EXPECT_TRUE(HoldsIndex(z.data, 1024, 10u * call));
        EXPECT_EQ(ReleaseClMem(&mem), CL_SUCCESS);
    }
    cl_mem memA = nullptr;
    ASSERT_EQ(Convert(a.data, &memA), CL_SUCCESS);
    EXPECT_EQ(OffsetOf(memA), a.info.offset);
    EXPECT_EQ(ReleaseClMem(&memA), CL_SUCCESS);
    // Four conversions, three of z and one of a, with a single import.
    EXPECT_EQ(LogLines("insert new base clMem").size(), 1u);
    // The base stays although all regions cut from it are released. What holds it is the pool
    // blocks, which are still allocated.
    EXPECT_EQ(GetBaseClMemCount(), 1u);
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
}

// The base goes with the last pool block cut from it, not before; a block never converted does
// not hold it. The request's clean-up then has nothing left to release.
TEST_F(PoolRequests, BaseGoesWithTheLastPoolBlockCutFromIt)
{
    Block z = Describe(Alloc(4096));
    Block a = Describe(Alloc(4096));
    Block never = Describe(Alloc(4096));
    ASSERT_EQ(a.info.bufferId, z.info.bufferId);
    ASSERT_EQ(never.info.bufferId, z.info.bufferId);
    cl_mem memZ = nullptr;
    cl_mem memA = nullptr;
    ASSERT_EQ(Convert(z.data, &memZ), CL_SUCCESS);
    ASSERT_EQ(Convert(a.data, &memA), CL_SUCCESS);
    cl_mem again = nullptr;
    // The second conversion must not add a second hold on the base, or the single free of this
    // block below would leave the base behind.
    ASSERT_EQ(Convert(a.data, &again), CL_SUCCESS) << "a block converted twice counts once";
    EXPECT_EQ(ReleaseClMem(&again), CL_SUCCESS);
    EXPECT_EQ(ReleaseClMem(&memZ), CL_SUCCESS);
    ClearLog();
    FreeWithTag(z.data, "GpuTest");
    // The other converted block still holds the base after the first one is freed.
    EXPECT_EQ(GetBaseClMemCount(), 1u);
    FreeWithTag(a.data, "GpuTest");
    // The third block is still allocated at this point but was never converted, so it does not
    // delay the release.
    EXPECT_EQ(GetBaseClMemCount(), 0u);
    EXPECT_EQ(LogLines("release clBase Mem").size(), 1u);
    // The region made from a is still open. OpenCL keeps the parent's memory alive for it, so the
    // order of freeing the block and releasing the region is free here.
    EXPECT_EQ(GetGpuClMemCount(), startCount_ + 1);
    EXPECT_EQ(ReleaseClMem(&memA), CL_SUCCESS) << "a buffer cut from the base outlives it";
    ClearLog();
    EXPECT_EQ(CleanOpenclResource(), 0);
    EXPECT_TRUE(LogLines("release clBase Mem").empty());
    FreeWithTag(never.data, "GpuTest");
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
}

TEST_F(PoolRequests, BuffersLeftAliveAreReportedOnceAndStayCounted)
{
    Block a = Describe(Alloc(4096));
    cl_mem mem = nullptr;
    ASSERT_EQ(Convert(a.data, &mem), CL_SUCCESS);
    // Called with a region still open: it logs the region and stops tracking it, but does not
    // release it, so the caller's handle stays valid.
    EXPECT_EQ(FreeBaseClMem(), CL_SUCCESS);
    EXPECT_EQ(LogLines("not release").size(), 1u);
    EXPECT_EQ(GetTrackedClMemCount(), 0u);
    // The count is not corrected for the forgotten buffer, which is what lets ShowClMemLeak report
    // it afterwards.
    EXPECT_EQ(GetGpuClMemCount(), startCount_ + 1);
    ClearLog();
    int flag = 1;
    // A set flag with a count above zero logs the leak; with the flag at 0 the same count logs
    // nothing.
    ShowClMemLeak(&flag);
    EXPECT_TRUE(LogContains("there is Memory leak in clMem, the Num of leaks is"));
    ClearLog();
    flag = 0;
    ShowClMemLeak(&flag);
    EXPECT_TRUE(LogLines().empty());
    // Untracked now: its release leaves the count alone.
    EXPECT_EQ(ReleaseClMem(&mem), CL_SUCCESS);
    // The surplus of one stays even after the real release, so a later check must compare with a
    // starting value and not with zero.
    EXPECT_EQ(GetGpuClMemCount(), startCount_ + 1);
}

// Two handles' buffers over one pool buffer: each owner has its own base, and one owner's clean-up
// releases and reports only its own, so the other's buffers stay tracked and counted.
TEST_F(PoolRequests, CleanUpOfOneOwnerLeavesTheOthersBuffers)
{
    // An owner is known by its address alone. The values 0 and 1 are never read, but the variables
    // must exist as long as they are set as owner.
    const int ownerA = 0;
    const int ownerB = 1;
    Block first = Describe(Alloc(4096));  // offset 0: the base of the pool buffer is made later
    Block a = Describe(Alloc(4096));
    Block b = Describe(Alloc(4096));
    ASSERT_EQ(a.info.bufferId, b.info.bufferId);
    cl_mem memA = nullptr;
    cl_mem memB = nullptr;
    SetClMemOwner(&ownerA);
    ASSERT_EQ(Convert(a.data, &memA), CL_SUCCESS);
    SetClMemOwner(&ownerB);
    EXPECT_EQ(GetClMemOwner(), &ownerB);
    ASSERT_EQ(Convert(b.data, &memB), CL_SUCCESS);
    EXPECT_EQ(GetBaseClMemCount(), 2u) << "a base per owner";
    EXPECT_NE(ParentOf(memA), ParentOf(memB));
    ClearLog();
    // The clean-up works for the owner set at the moment of the call, here the second one.
    EXPECT_EQ(CleanOpenclResource(), 0);  // owner B's request closes with its buffer still alive
    EXPECT_EQ(LogLines("not release").size(), 1u);
    EXPECT_EQ(LogLines("release clBase Mem").size(), 1u);
    EXPECT_EQ(GetBaseClMemCount(), 1u);
    EXPECT_EQ(GetTrackedClMemCount(), 1u) << "owner A's buffer is still tracked";
    // Owner A's buffer still works and its release is counted.
    FillIndex(memA, 0, 1024, 7);
    EXPECT_TRUE(HoldsIndex(a.data, 1024, 7));
    // The owner is switched back first, so that the clean-up below drops the first owner's base
    // and not the one already gone.
    SetClMemOwner(&ownerA);
    EXPECT_EQ(ReleaseClMem(&memA), CL_SUCCESS);
    ClearLog();
    EXPECT_EQ(CleanOpenclResource(), 0);
    EXPECT_FALSE(LogContains("not release"));
    EXPECT_EQ(GetBaseClMemCount(), 0u);
    EXPECT_EQ(GetGpuClMemCount(), startCount_ + 1) << "only owner B's forgotten buffer";
    // Its tracking ended with its owner's clean-up, so this frees the object but no longer changes
    // the count.
    EXPECT_EQ(ReleaseClMem(&memB), CL_SUCCESS);
    // The owner must be reset before the test ends, because both addresses belong to local
    // variables.
    SetClMemOwner(nullptr);
    FreeWithTag(first.data, "GpuTest");
    FreeWithTag(a.data, "GpuTest");
    FreeWithTag(b.data, "GpuTest");
}

TEST_F(PoolRequests, ReleaseOfNullAndOfUntrackedBuffers)
{
    cl_mem none = nullptr;
    // A pointer to a null handle and a null pointer give the same error, and neither call reaches
    // a real object.
    EXPECT_EQ(ReleaseClMem(&none), CL_INVALID_MEM_OBJECT);
    EXPECT_EQ(ReleaseClMem(nullptr), CL_INVALID_MEM_OBJECT);
    // Created without tracking. The release must work all the same and must not push the count
    // below its start.
    cl_mem plain = DeviceBuffer<int>(16);
    EXPECT_EQ(ReleaseClMem(&plain), CL_SUCCESS);
    EXPECT_EQ(plain, nullptr);
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
    cl_int status = 1;
    std::vector<int> host(16);
    // The buffer uses the vector's 16 ints, 64 bytes, as its storage, so the vector has to outlive
    // it. Buffers created this way are counted from the start.
    cl_mem tracked = CreatClBuffer(GetOpenclHandle()->context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, 64,
                                   host.data(), &status);
    EXPECT_EQ(status, CL_SUCCESS);
    EXPECT_EQ(GetGpuClMemCount(), startCount_ + 1);
    CL_RELEASE_MEM(tracked, &status);
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
}

// The last runtime stop releases the context, queue and program: the handle lets them go too, so
// a later use fails cleanly instead of reaching released objects. A new start fills it again.
TEST_F(PoolRequests, LastRuntimeStopClearsTheHandleUntilTheNextStart)
{
    const int users = RVT::GetRuntimeUsers(GetRvtSession());
    // With no user the loops below would do nothing, and the checks for a cleared handle would
    // have no meaning.
    ASSERT_GE(users, 1);
    size_t global[1] = {64};
    cl_mem device = DeviceBuffer<uint32_t>(64);
    ASSERT_EQ(RunKernel(GetOpenclHandle(), "clFillIndexU32", 1, global, nullptr, false, device, 0, 64, 1u), 0);
    ASSERT_EQ(clFinish(Queue()), CL_SUCCESS);
    clReleaseMemObject(device);
    // A cached kernel has to exist before the stop, otherwise the later check for an empty cache
    // would prove nothing.
    ASSERT_EQ(GetKernelCacheSize(), 1u);

    // The runtime is counted by its users; only the stop that takes the count to zero releases the
    // OpenCL objects.
    for (int i = 0; i < users; i++) {
        UninitRvtRuntime();
    }
    ASSERT_EQ(RVT::GetRuntimeUsers(GetRvtSession()), 0);
    const OpenclHandle* handle = GetOpenclHandle();
    EXPECT_EQ(handle->context, nullptr);
    EXPECT_EQ(handle->cmdQueueGPU, nullptr);
    EXPECT_EQ(handle->program, nullptr);
    EXPECT_EQ(handle->clImportMemoryARM_func, nullptr);
    EXPECT_EQ(handle->createMemFromFd, nullptr);
    EXPECT_EQ(GetKernelCacheSize(), 0u);  // its kernels belonged to the released program

    Block a = Describe(Alloc(4096));
    cl_mem mem = nullptr;
    // If the import routine were still set, the calls inside could run on released objects. The
    // expectation above has already reported that case, so they are skipped.
    if (handle->createMemFromFd == nullptr) {
        EXPECT_EQ(Convert(a.data, &mem), CL_INVALID_VALUE);
        EXPECT_EQ(mem, nullptr);
        EXPECT_NE(RunKernel(GetOpenclHandle(), "clFillIndexU32", 1, global, nullptr, false, mem, 0, 64, 1u), 0);
    }
    EXPECT_EQ(GetGpuClMemCount(), startCount_);

    const std::string kernelFile = KernelDir() + "orvane.cl";
    // As many starts as there were stops, so the user count is back at its old value for the tests
    // that follow.
    for (int i = 0; i < users; i++) {
        ASSERT_TRUE(InitRvtRuntime("ORVANE", kernelFile.c_str()));
    }
    // The handle is filled only once the runtime has its context, queue and program again. The
    // block allocated while it was stopped can then be converted.
    ASSERT_TRUE(InitRVTOpenCLHandle());
    ASSERT_EQ(Convert(a.data, &mem), CL_SUCCESS);
    FillIndex(mem, 0, 1024, 77);
    EXPECT_TRUE(HoldsIndex(a.data, 1024, 77));
    EXPECT_EQ(ReleaseClMem(&mem), CL_SUCCESS);
}

// ---- refused conversions ----

TEST_F(PoolRequests, RefusedInputsLeaveNoTrace)
{
    Block a = Describe(Alloc(4096));
    cl_mem mem = nullptr;
    cl_int status = 0;
    EXPECT_EQ(ConvertToClmem(GetOpenclHandle(), nullptr, 0, &mem, &status), CL_INVALID_VALUE);
    EXPECT_EQ(status, CL_INVALID_VALUE);
    int stack = 0;
    // A stack address belongs to no pool block, so it must be refused before any import is tried.
    EXPECT_EQ(ConvertToClmem(GetOpenclHandle(), reinterpret_cast<char*>(&stack), 4, &mem, &status), CL_INVALID_VALUE);
    EXPECT_TRUE(LogContains("is not allocator from graphicbuffer!"));
    EXPECT_EQ(ConvertIbufToClmem(GetOpenclHandle(), nullptr), nullptr);

    // No import routine: -30, not a call through null.
    OpenclHandle* handle = GetOpenclHandle();
    // The handle is shared by all tests. Nothing between here and the restore may leave the test
    // early, so the checks in between use EXPECT and not ASSERT.
    CreateMemFromFdFn saved = handle->createMemFromFd;
    handle->createMemFromFd = nullptr;
    EXPECT_EQ(Convert(a.data, &mem), CL_INVALID_VALUE);
    EXPECT_EQ(ConvertIbufToClmem(handle, a.ibuf), nullptr);
    handle->createMemFromFd = saved;
    EXPECT_EQ(mem, nullptr);
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
    EXPECT_EQ(GetBaseClMemCount(), 0u);
}

// The slot is the byte offset of a callback in IBuf, as offsetof gives it; expected is the status
// the conversion must return when that callback is null.
struct MissingSlotCase {
    size_t slot;
    cl_int expected;
};

class MissingIbufCallback : public PoolGpuTest, public ::testing::WithParamInterface<MissingSlotCase> {
protected:
    testhost::MemorySettings Settings() const override { return PoolSettings(Coherence::kCoherent, 4096); }
};

TEST_P(MissingIbufCallback, GivesTheStatusWithoutACall)
{
    // The block is allocated and described while all callbacks are present, so only the conversion
    // meets the missing one.
    Block a = Describe(Alloc(4096));
    testhost::MemoryFaults faults;
    faults.missingIbufSlots = testhost::IbufSlot(GetParam().slot);
    testhost::SetMemoryFaults(faults);
    cl_mem mem = nullptr;
    EXPECT_EQ(Convert(a.data, &mem), GetParam().expected);
    EXPECT_EQ(mem, nullptr);
    // ConvertIbufToClmem is checked for the shared descriptor and the offset only; the test makes
    // no statement about it for the other three callbacks.
    if (GetParam().slot == offsetof(IBuf, getSharedFD) || GetParam().slot == offsetof(IBuf, getOffset)) {
        EXPECT_EQ(ConvertIbufToClmem(GetOpenclHandle(), a.ibuf), nullptr);
    }
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
    EXPECT_EQ(GetBaseClMemCount(), 0u);
    // The faults are global to the test host and would otherwise reach the next test.
    testhost::SetMemoryFaults(testhost::MemoryFaults());
}

// A missing getSharedFD is the one case with CL_INVALID_MEM_OBJECT; the other four give
// CL_INVALID_VALUE.
INSTANTIATE_TEST_SUITE_P(Slots, MissingIbufCallback,
                         ::testing::Values(MissingSlotCase{offsetof(IBuf, getSharedFD), CL_INVALID_MEM_OBJECT},
                                           MissingSlotCase{offsetof(IBuf, getBufferId), CL_INVALID_VALUE},
                                           MissingSlotCase{offsetof(IBuf, getOffset), CL_INVALID_VALUE},
                                           MissingSlotCase{offsetof(IBuf, getPoolSize), CL_INVALID_VALUE},
                                           MissingSlotCase{offsetof(IBuf, getSize), CL_INVALID_VALUE}));

// Sub-buffer origins must suit the device's base-address alignment (128 bytes here).
class MisalignedBlock : public PoolGpuTest {
protected:
    // The two 64s put the first block at an offset that is a multiple of 64 but not of 128.
    testhost::MemorySettings Settings() const override { return PoolSettings(Coherence::kCoherent, 64, 64); }
};

TEST_F(MisalignedBlock, OriginOffTheDeviceAlignmentIsTheDriversError)
{
    Block a = Describe(Alloc(256));
    // Guards the setup: an offset of 64 or 192 leaves 64 here, while 128 would be aligned and the
    // conversion would rightly succeed.
    ASSERT_EQ(a.info.offset % 128, 64u);
    cl_mem mem = nullptr;
    EXPECT_EQ(Convert(a.data, &mem), CL_MISALIGNED_SUB_BUFFER_OFFSET);
    EXPECT_TRUE(LogContains("clCreateSubBuffer failed!"));
    EXPECT_EQ(mem, nullptr);
    // Nor does the holder fall back to the pool buffer's start.
    ClMemObj obj;
    EXPECT_EQ(obj.CreateClMemObj(reinterpret_cast<char*>(a.data), 256, false), CL_MISALIGNED_SUB_BUFFER_OFFSET);
    EXPECT_EQ(obj.GetMem(), nullptr);
    // The base needed for the attempt is not kept after the region failed, so the refusal leaves
    // neither a map entry nor a count.
    EXPECT_EQ(GetBaseClMemCount(), 0u);
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
}

}  // namespace
