// The framework OpenCL adapter and the framework matrix's conversion to OpenCL buffers over the
// test host's camera pool, with kernels run on the device.
#include <cstring>
#include <vector>

#include "common/framework_mat.h"
#include "common/log.h"
#include "gpu/framework_ocl_adapter.h"
#include "gpu_test_env.h"

namespace {

using testhost::Coherence;
using ZKC::ClMemShared;
using ZKC::Mat;
using ZKC::RVTOCLAdpter;

constexpr uint16_t kTypeU32 = 0x0401;  // 4-byte depth, one channel
constexpr uint16_t kTypeU16 = 0x0201;

size_t SizeOf(cl_mem mem)
{
    size_t size = 0;
    EXPECT_EQ(clGetMemObjectInfo(mem, CL_MEM_SIZE, sizeof(size), &size, nullptr), CL_SUCCESS);
    return size;
}

// A sub-buffer reports the buffer it was cut from and a root buffer reports null, which lets the
// tests tell a region from the base itself.
cl_mem ParentOf(cl_mem mem)
{
    cl_mem parent = nullptr;
    EXPECT_EQ(clGetMemObjectInfo(mem, CL_MEM_ASSOCIATED_MEMOBJECT, sizeof(parent), &parent, nullptr), CL_SUCCESS);
    return parent;
}

size_t OffsetOf(cl_mem mem)
{
    size_t offset = 0;
    EXPECT_EQ(clGetMemObjectInfo(mem, CL_MEM_OFFSET, sizeof(offset), &offset, nullptr), CL_SUCCESS);
    return offset;
}

// dst[i] = base + i for count uints from shift bytes into mem.
void Fill(cl_mem mem, int shift, int count, unsigned base)
{
    size_t global[1] = {static_cast<size_t>(count)};
    // One work item per uint. The shift is in bytes, so a caller can aim at part of a larger
    // buffer.
    ASSERT_EQ(RunKernel(GetOpenclHandle(), "clFillIndexU32", 1, global, nullptr, false, mem, shift, count, base), 0);
    // Waits for the kernel, so the callers may read the memory through the CPU pointer straight
    // away.
    ASSERT_EQ(clFinish(Queue()), CL_SUCCESS);
}

void ExpectFilled(const unsigned char* bytes, int count, unsigned base)
{
    std::vector<uint32_t> values(static_cast<size_t>(count));
    // Copies the bytes out first, so the block needs no particular alignment or type.
    memcpy(values.data(), bytes, values.size() * sizeof(uint32_t));
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(values[i], base + static_cast<unsigned>(i)) << i;
    }
}

// Gives each test a fresh camera pool and an adapter without stored bases. Blocks from Block() are
// returned in TearDown, while matrices free their own memory when they go out of scope.
class FrameworkClTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(GpuReady());
        ASSERT_TRUE(testhost::ResetMemory(Settings()));
        ASSERT_TRUE(pool_.RegisterAllocator(testhost::QraAllocator()));
        adapter_ = RVTOCLAdpter::GetInstance();
        // The adapter is a single instance shared by all tests; clearing its map makes the base
        // counts start from 0 and drops buffers over earlier pool memory.
        adapter_->ReleaseBaseClMem();
        ClearLog();
    }
    void TearDown() override
    {
        // Faults are lifted first so that the clean-up below runs against a working host.
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        for (void* block : blocks_) {
            pool_.DeAllocate(block, "FwTest", nullptr);
        }
        // Still null when SetUp stopped before fetching the adapter.
        if (adapter_ != nullptr) {
            adapter_->ReleaseBaseClMem();
        }
        CleanOpenclResource();  // the kernels the tests launched
        // Checked after the blocks have been returned and the bases and kernels released, so
        // whatever is left was leaked by the test.
        EXPECT_EQ(testhost::Counters().liveBlocks, 0);
        testhost::ResetHost();
    }
    virtual testhost::MemorySettings Settings() const { return PoolSettings(Coherence::kCoherent); }

    unsigned char* Block(uint32_t size)
    {
        auto* block = static_cast<unsigned char*>(pool_.Allocate(size, "FwTest", nullptr));
        EXPECT_NE(block, nullptr);
        blocks_.push_back(block);
        return block;
    }
    // Asks the test host, not the adapter, so the offsets the adapter used can be checked against
    // an independent source.
    uint32_t OffsetInPool(const void* block)
    {
        testhost::BlockInfo info;
        EXPECT_TRUE(testhost::InfoOf(testhost::IbufAt(block), &info));
        return info.offset;
    }
    // Flush count of the block as seen by the test host; tests compare it before and after a call.
    int Flushes(const void* block)
    {
        testhost::BlockInfo info;
        EXPECT_TRUE(testhost::InfoOf(testhost::IbufAt(block), &info));
        return info.flushes;
    }

    ZKC::ZuCameraMMPoolAllocator pool_;
    RVTOCLAdpter* adapter_ = nullptr;
    std::vector<void*> blocks_;
};

TEST_F(FrameworkClTest, CreateClMemCopiesOrAllocates)
{
    std::vector<uint32_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    cl_int status = -1;
    ClMemShared copy = adapter_->CreateClMem(bytes.data(), bytes.size() * 4, &status);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(status, CL_SUCCESS);
    bytes[0] = 99;  // a copy: the buffer keeps the old bytes
    EXPECT_EQ(ReadDevice<uint32_t>(copy.get(), 8), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    ClMemShared fresh = adapter_->CreateClMem(nullptr, 4096, &status);
    ASSERT_NE(fresh, nullptr);
    cl_mem_flags flags = 0;
    ASSERT_EQ(clGetMemObjectInfo(fresh.get(), CL_MEM_FLAGS, sizeof(flags), &flags, nullptr), CL_SUCCESS);
    EXPECT_EQ(flags, static_cast<cl_mem_flags>(CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR));
    EXPECT_EQ(SizeOf(fresh.get()), 4096u);
    Fill(fresh.get(), 0, 16, 5);
    // Writing through a kernel and reading back shows that the fresh buffer can be used by the
    // device.
    EXPECT_EQ(ReadDevice<uint32_t>(fresh.get(), 2), (std::vector<uint32_t>{5, 6}));

    EXPECT_EQ(adapter_->CreateClMem(nullptr, 0, &status), nullptr);
    EXPECT_EQ(status, CL_INVALID_BUFFER_SIZE);
    EXPECT_TRUE(LogContains("CreateClMem, Error: clCreateBuffer failed status=-61"));
    EXPECT_EQ(adapter_->CreateClMem(nullptr, 0, nullptr), nullptr);  // no status wanted
}

// An IBuf with a descriptor the adapter must refuse.
int g_badFd = 0;
IBuf BadFdIbuf()
{
    // Apart from the descriptor the slots describe a plausible 4096-byte buffer, so a refusal
    // comes from the descriptor. The lambdas capture nothing, which is why its value is a global.
    IBuf ibuf{};
    ibuf.getSharedFD = [](IBuf*) { return g_badFd; };
    ibuf.getBufferId = [](IBuf*) -> uint32_t { return 1; };
    ibuf.getOffset = [](IBuf*) -> uint32_t { return 0; };
    ibuf.getPoolSize = [](IBuf*) -> uint32_t { return 4096; };
    ibuf.getSize = [](IBuf*) -> uint32_t { return 4096; };
    return ibuf;
}

TEST_F(FrameworkClTest, InvalidBuffersAreRefusedWithTheirStatus)
{
    cl_int status = 0;
    EXPECT_EQ(adapter_->ConverIBufToClMem(nullptr, &status), nullptr);
    EXPECT_EQ(status, CL_INVALID_VALUE);
    EXPECT_TRUE(LogContains("is invalid!"));

    IBuf bad = BadFdIbuf();
    // Zero is refused as well as negative values.
    for (int fd : {0, -1}) {
        g_badFd = fd;
        ClearLog();
        EXPECT_EQ(adapter_->ConverIBufToClMem(&bad, &status), nullptr);
        EXPECT_EQ(status, CL_INVALID_MEM_OBJECT);
        EXPECT_TRUE(LogContains("mempool shareFD[" + std::to_string(fd) + "] is invalid, return nullptr"));
    }
    // A missing slot must be noticed before it is called; the null status shows that the caller
    // need not ask for one.
    bad.getPoolSize = nullptr;
    EXPECT_EQ(adapter_->ConverIBufToClMem(&bad, nullptr), nullptr);

    // A descriptor the import cannot map.
    g_badFd = 1000000;
    // Restores the slot cleared above. The descriptor is positive, so it passes the range check
    // and fails in the import itself.
    bad = BadFdIbuf();
    ClearLog();
    EXPECT_EQ(adapter_->ConverIBufToClMem(&bad, &status), nullptr);
    EXPECT_NE(status, CL_SUCCESS);
    EXPECT_TRUE(LogContains("ConverIBufToClMem, Error: importMemFn failed status="));
    // None of the refused buffers may leave an entry in the map.
    EXPECT_EQ(adapter_->GetBaseClMemCount(), 0u);
}

TEST_F(FrameworkClTest, BaseInTheMapIsNeverHandedOutItself)
{
    unsigned char* first = Block(4096);
    unsigned char* second = Block(4096);
    unsigned char* third = Block(4096);
    // The checks below depend on the three blocks lying next to each other in one pool buffer.
    ASSERT_EQ(OffsetInPool(first), 0u);
    ASSERT_EQ(OffsetInPool(second), 4096u);
    ASSERT_EQ(OffsetInPool(third), 8192u);

    cl_int status = -1;
    // The first import is for a non-zero offset: the base over the whole pool buffer goes into the
    // map, and the caller gets a region of it.
    ClMemShared atSecond = adapter_->ConverIBufToClMem(pool_.GetIbuf(second), &status);
    ASSERT_NE(atSecond, nullptr);
    EXPECT_EQ(status, CL_SUCCESS);
    EXPECT_EQ(adapter_->GetBaseClMemCount(), 1u);
    cl_mem base = ParentOf(atSecond.get());
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(OffsetOf(atSecond.get()), 4096u);
    EXPECT_EQ(SizeOf(atSecond.get()), 4096u);
    EXPECT_TRUE(LogContains("insert new base clMem<"));

    // Offset 0 of a pool buffer whose base the map holds: a region at origin 0, with an owner of its own.
    ClMemShared atFirst = adapter_->ConverIBufToClMem(pool_.GetIbuf(first), &status);
    ASSERT_NE(atFirst, nullptr);
    EXPECT_NE(atFirst.get(), base);
    EXPECT_EQ(ParentOf(atFirst.get()), base);
    EXPECT_EQ(OffsetOf(atFirst.get()), 0u);
    Fill(atFirst.get(), 0, 1024, 100);
    // Reading through the CPU pointer proves that the region really lies over the first block and
    // is not a copy.
    ExpectFilled(first, 1024, 100);
    // Once both regions are gone the map is the remaining holder of the base.
    atFirst.reset();
    atSecond.reset();

    // The base is still alive for the next block of the pool buffer.
    ClMemShared atThird = adapter_->ConverIBufToClMem(pool_.GetIbuf(third), &status);
    ASSERT_NE(atThird, nullptr);
    EXPECT_EQ(ParentOf(atThird.get()), base);
    Fill(atThird.get(), 0, 1024, 7);
    ExpectFilled(third, 1024, 7);
    EXPECT_EQ(adapter_->GetBaseClMemCount(), 1u);
}

TEST_F(FrameworkClTest, FirstImportAtOffsetZeroIsTheCallersAlone)
{
    unsigned char* first = Block(4096);
    unsigned char* second = Block(8192);
    cl_int status = -1;
    // With no base in the map and offset 0, no region is needed: the caller receives the base and
    // the map stays empty.
    ClMemShared whole = adapter_->ConverIBufToClMem(pool_.GetIbuf(first), &status);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(ParentOf(whole.get()), nullptr);  // the base itself, over the pool buffer
    testhost::BlockInfo info;
    ASSERT_TRUE(testhost::InfoOf(pool_.GetIbuf(first), &info));
    // The size is that of the whole pool buffer, not of the 4096-byte block.
    EXPECT_EQ(SizeOf(whole.get()), info.poolSize);
    EXPECT_EQ(adapter_->GetBaseClMemCount(), 0u);
    whole.reset();

    // The earlier import was not kept, so this one has to import the pool buffer again, and being
    // at a non-zero offset it stores the base.
    ClMemShared sub = adapter_->ConverIBufToClMem(pool_.GetIbuf(second), &status);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(adapter_->GetBaseClMemCount(), 1u);
    Fill(sub.get(), 0, 2048, 1);
    ExpectFilled(second, 2048, 1);
}

TEST_F(FrameworkClTest, MatrixBufferSharesThePoolMemoryWithItsSubMatrices)
{
    unsigned char* lead = Block(4096);  // the matrix lies at a non-zero offset of its pool buffer
    (void)lead;
    // 64 x 4 elements of 4 bytes make the 1024 bytes checked below.
    Mat mat(64, 4, kTypeU32, &pool_);
    ASSERT_EQ(mat.size, 1024u);
    // Covers the second half of the matrix without copying, so both share one allocation.
    Mat tail(mat, 512, size_t{512}, kTypeU32, false);  // made before the conversion
    ASSERT_TRUE(mat.Alloc());
    ASSERT_TRUE(tail.Alloc());
    EXPECT_NE(OffsetInPool(mat.data), 0u);

    cl_mem mem = mat.ConvertToClMem(false);
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(mat.GetClMem(), mem);
    Fill(mem, 0, 256, 1000);
    ExpectFilled(mat.data, 256, 1000);

    EXPECT_EQ(tail.ConvertToClMem(false), mem);  // the base's buffer; the data is 512 bytes in
    // The shared buffer starts at the base matrix, so the kernel must be given the sub-matrix's
    // offset of 512 bytes.
    Fill(tail.GetClMem(), tail.offset, 128, 5);
    ExpectFilled(tail.data, 128, 5);
    // The first 128 uints keep their values; a kernel that ignored the offset would have
    // overwritten them.
    ExpectFilled(mat.data, 128, 1000);

    const int flushes = Flushes(mat.data);
    EXPECT_EQ(mat.ConvertToClMem(true), mem);  // later calls only flush
    EXPECT_EQ(Flushes(mat.data), flushes + 1);
    EXPECT_EQ(tail.ConvertToClMem(true), mem);
    // The flush asked for through the sub-matrix is counted on the base's block, because the
    // memory belongs to it.
    EXPECT_EQ(Flushes(mat.data), flushes + 2);
}

TEST_F(FrameworkClTest, SubMatrixConvertsItsBaseFirst)
{
    Mat mat(256, kTypeU32, &pool_);
    ASSERT_TRUE(mat.Alloc());
    Mat head(mat, 0, 8, 4, kTypeU32, false);
    ASSERT_TRUE(head.Alloc());
    // Only the sub-matrix is converted here; the base must gain the same buffer as a side effect.
    cl_mem mem = head.ConvertToClMem(false);
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(mat.GetClMem(), mem);
    // One owner is the base matrix and the other the sub-matrix, so either may go first.
    EXPECT_EQ(head.clMemObj.use_count(), 2);
}

TEST_F(FrameworkClTest, CopiedSubMatrixConvertsItsOwnMemory)
{
    Mat mat(1024, kTypeU32, &pool_);
    ASSERT_TRUE(mat.Alloc());
    cl_mem baseMem = mat.ConvertToClMem(false);
    ASSERT_NE(baseMem, nullptr);
    Fill(baseMem, 0, 256, 0);
    // The last argument asks for a copy of 256 bytes starting at byte 256, which is uint 64, so
    // the copied values begin at 64.
    Mat copy(mat, 256, size_t{256}, kTypeU32, true);  // shares the base's cl_mem until Alloc
    ASSERT_TRUE(copy.Alloc());
    ExpectFilled(copy.data, 64, 64);
    // Alloc gives the copy memory of its own and must drop the shared cl_mem, or kernels would
    // write into the base instead.
    EXPECT_EQ(copy.GetClMem(), nullptr);
    cl_mem own = copy.ConvertToClMem(false);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, baseMem);
    Fill(own, 0, 64, 9000);
    ExpectFilled(copy.data, 64, 9000);
    ExpectFilled(mat.data + 256, 64, 64);  // the base is untouched
}

TEST_F(FrameworkClTest, HeapMatrixIsCopiedIntoANewBuffer)
{
    Mat mat(16, kTypeU32, ZKC::GetMMAllocator(ZKC::kMMAllocatorHeap));
    // Heap memory has no camera buffer behind it, so nothing can be imported. The bytes must be in
    // place before the conversion, which copies them once.
    ASSERT_TRUE(mat.Alloc());
    const uint32_t values[4] = {11, 22, 33, 44};
    memcpy(mat.data, values, sizeof(values));
    cl_mem mem = mat.ConvertToClMem(true);
    ASSERT_NE(mem, nullptr);
    EXPECT_TRUE(LogContains("invalid ibuf, try to copy create a clmen"));
    EXPECT_EQ(ReadDevice<uint32_t>(mem, 4), (std::vector<uint32_t>{11, 22, 33, 44}));
}

TEST_F(FrameworkClTest, FailedConversionsGiveNull)
{
    Mat mat(4096, kTypeU32, &pool_);
    ASSERT_TRUE(mat.Alloc());
    Mat sub(mat, 64, size_t{64}, kTypeU32, false);
    ASSERT_TRUE(sub.Alloc());
    testhost::MemoryFaults faults;
    // Removes the slot that returns the descriptor, which makes the import of a valid block fail.
    faults.missingIbufSlots = testhost::IbufSlot(offsetof(IBuf, getSharedFD));
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(mat.ConvertToClMem(false), nullptr);
    auto lines = LogLines("convert clmem failed, with convert!");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].prio, LOG_PRIO_ERROR);
    // The sub-matrix depends on its base, so the failure of the base has to reach it as null.
    EXPECT_EQ(sub.ConvertToClMem(false), nullptr);
    EXPECT_TRUE(LogContains("to clMem failed!"));
    testhost::SetMemoryFaults(testhost::MemoryFaults());
    // A failed attempt must not be remembered; this call converts the base too, as the next check
    // shows.
    EXPECT_NE(sub.ConvertToClMem(false), nullptr);  // works once the host answers again
    EXPECT_EQ(mat.GetClMem(), sub.GetClMem());
}

// The same fixture on a pool where CPU and device do not see each other's writes without cache
// maintenance.
class FrameworkClNonCoherentTest : public FrameworkClTest {
protected:
    testhost::MemorySettings Settings() const override { return PoolSettings(Coherence::kNonCoherent); }
};

// The device reads what the CPU wrote only after a flush; the flag is honoured on the first call.
TEST_F(FrameworkClNonCoherentTest, FlushOnTheFirstConversionMovesTheCpuBytes)
{
    constexpr int kCount = 512;
    std::vector<uint16_t> expected(kCount);
    for (bool flush : {true, false}) {
        SCOPED_TRACE(flush);
        Mat mat(kCount, 1, kTypeU16, &pool_);
        ASSERT_TRUE(mat.Alloc());
        auto* samples = reinterpret_cast<uint16_t*>(mat.data);
        for (int i = 0; i < kCount; ++i) {
            samples[i] = static_cast<uint16_t>(i * 3);
            // The kernel doubles each sample; the largest result is 511 x 6 = 3066, well inside 16
            // bits.
            expected[static_cast<size_t>(i)] = static_cast<uint16_t>(i * 6);
        }
        // A new matrix is made in each round, so this is the first conversion and the flag cannot
        // rely on an earlier flush.
        cl_mem src = mat.ConvertToClMem(flush);
        ASSERT_NE(src, nullptr);
        cl_mem dst = DeviceBuffer<uint16_t>(kCount);
        size_t global[2] = {kCount, 1};
        ASSERT_EQ(RunKernel(GetOpenclHandle(), "clScaleU16", 2, global, nullptr, false, src, 0, dst, 0, kCount, 1,
                            kCount, static_cast<unsigned short>(2)),
                  0);
        std::vector<uint16_t> result = ReadDevice<uint16_t>(dst, kCount);
        if (flush) {
            EXPECT_EQ(result, expected);
        } else {
            EXPECT_NE(result, expected);  // the device side still holds the fill bytes
        }
        // The buffer is a plain cl_mem without an owning wrapper, so it is released by hand in
        // each round.
        clReleaseMemObject(dst);
    }
}

}  // namespace
