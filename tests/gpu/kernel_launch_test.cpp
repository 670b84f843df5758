// Kernel cache and launches on the CPU OpenCL device, against the kernels' CPU formulas.
#include <atomic>
#include <cstring>

#include "gpu_test_env.h"

namespace {

// These tests make their own device buffers and need no pool. TearDown empties the kernel cache
// after each test, so the exact cache sizes expected below count from zero, and ClearLog keeps log
// checks from matching lines of an earlier test.
class KernelLaunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(GpuReady());
        ClearLog();
    }
    void TearDown() override { ReleaseKernelList(GetOpenclHandle()); }
};

// Marks elements that no kernel wrote. The fills below use small bases, so no expected value of
// theirs reaches this number.
constexpr uint32_t kGuard = 0xDEADBEEF;

// Fills count uints of a buffer of count + guard elements with base + i through Call.
std::vector<uint32_t> FillWithCall(int count, size_t local, unsigned base, int* status)
{
    // The 64 extra elements catch writes past count. A global size of 1000 rounded up to a
    // multiple of 64 gives 1024 items, and the 24 surplus ones would land in elements 1000 to
    // 1023.
    const size_t total = static_cast<size_t>(count) + 64;
    cl_mem mem = DeviceBuffer<uint32_t>(total);
    // The whole buffer is filled, not just the tail, so an element that the kernel skipped inside
    // the range shows up as well.
    WriteDevice(mem, std::vector<uint32_t>(total, kGuard));
    KernelArg args[] = {MakeKernelArg(mem), MakeKernelArg(0), MakeKernelArg(count), MakeKernelArg(base)};
    const size_t global[1] = {static_cast<size_t>(count)};
    // A local of 0 goes on as a real array holding 0, not as a null pointer, and the launch has to
    // accept that too.
    const size_t localSize[1] = {local};
    NDRangeInfo ndr = {1, false, true, nullptr, global, localSize};
    *status = Call(GetOpenclHandle(), "clFillIndexU32", &ndr, args, 4);
    // The read happens even when the launch failed, and the values then say nothing about the
    // kernel. Callers check status first.
    std::vector<uint32_t> values = ReadDevice<uint32_t>(mem, total);
    clReleaseMemObject(mem);
    return values;
}

TEST_F(KernelLaunch, CacheHandsOutOneKernelPerNameUntilTheEndOfTheRequest)
{
    cl_kernel first = GetKernelByName(GetOpenclHandle(), "clFillIndexU32");
    ASSERT_NE(first, nullptr);
    // The same pointer must come back, and the cache size of 1 shows that the second lookup added
    // no entry.
    EXPECT_EQ(GetKernelByName(GetOpenclHandle(), "clFillIndexU32"), first);
    EXPECT_EQ(GetKernelCacheSize(), 1u);
    EXPECT_EQ(GetKernelByName(GetOpenclHandle(), ""), nullptr);
    EXPECT_TRUE(LogContains("kernelName is empty"));
    EXPECT_EQ(GetKernelByName(nullptr, "clFillIndexU32"), nullptr);
    // This drops the cache's kernels, so first must not be used from here on. TearDown makes the
    // same call again on the emptied cache.
    ReleaseKernelList(GetOpenclHandle());
    EXPECT_EQ(GetKernelCacheSize(), 0u);
}

// Every kernel name of the program, each once; a second call keeps what is there; a launch
// afterwards makes none.
TEST_F(KernelLaunch, CreateAllKernelsMakesEveryKernelOfTheProgramAndLaunchesMakeNone)
{
    cl_program program = GetOpenclHandle()->program;
    size_t kernelCount = 0;
    ASSERT_EQ(clGetProgramInfo(program, CL_PROGRAM_NUM_KERNELS, sizeof(kernelCount), &kernelCount, nullptr),
              CL_SUCCESS);
    // With a single kernel in the program, the lookup below would already fill the cache and the
    // test could not tell whether CreateAllKernels did anything.
    ASSERT_GT(kernelCount, 1u);
    // Made before CreateAllKernels so that it meets a name that is already cached. The pointer
    // comparison further down shows that the entry was kept and not made anew.
    cl_kernel early = GetKernelByName(GetOpenclHandle(), "clFillIndexU32");
    ASSERT_NE(early, nullptr);

    ASSERT_EQ(CreateAllKernels(GetOpenclHandle()), CL_SUCCESS);
    EXPECT_EQ(GetKernelCacheSize(), kernelCount);
    // The logged number equals the program's kernel count even though one kernel was already in
    // the cache, so it is not the number newly made by this call.
    EXPECT_TRUE(LogContains("kernels made at init: " + std::to_string(kernelCount)));
    ASSERT_EQ(CreateAllKernels(GetOpenclHandle()), CL_SUCCESS);
    EXPECT_EQ(GetKernelCacheSize(), kernelCount);
    EXPECT_EQ(GetKernelByName(GetOpenclHandle(), "clFillIndexU32"), early) << "a cached kernel was replaced";

    // The counter is compared with its value before the launch, because earlier tests in the same
    // process may have raised it.
    const size_t madeBefore = GetKernelsMadeOnDemand();
    ClearLog();
    int status = 0;
    const std::vector<uint32_t> values = FillWithCall(100, 0, 7, &status);
    ASSERT_EQ(status, CL_SUCCESS);
    // The last element is base + i = 7 + 99 = 106.
    EXPECT_EQ(values[99], 106u);
    EXPECT_EQ(GetKernelsMadeOnDemand(), madeBefore);
    EXPECT_FALSE(LogContains("made at its first use"));

    // A copy of the handle, so that clearing the program leaves the session's shared handle intact
    // for the tests that follow.
    OpenclHandle noProgram = *GetOpenclHandle();
    noProgram.program = nullptr;
    EXPECT_EQ(CreateAllKernels(&noProgram), CL_INVALID_PROGRAM);
    EXPECT_EQ(CreateAllKernels(nullptr), CL_INVALID_PROGRAM);
}

TEST_F(KernelLaunch, MissingKernelGivesInvalidKernel)
{
    cl_mem mem = DeviceBuffer<uint32_t>(4);
    KernelArg args[] = {MakeKernelArg(mem)};
    const size_t global[1] = {4};
    NDRangeInfo ndr = {1, false, false, nullptr, global, nullptr};
    EXPECT_EQ(Call(GetOpenclHandle(), "clNoSuchKernel", &ndr, args, 1), CL_INVALID_KERNEL);
    EXPECT_TRUE(LogContains("Error: clCreateKernel clNoSuchKernel status="));
    EXPECT_TRUE(LogContains("run GetKernelByName failed!"));
    // RunKernel takes a writable size array, since its tune mode changes the sizes in place. The
    // const array above serves the launch record.
    size_t runGlobal[1] = {4};
    EXPECT_EQ(RunKernel(GetOpenclHandle(), "clNoSuchKernel", 1, runGlobal, nullptr, false, mem), CL_INVALID_KERNEL);
    EXPECT_EQ(GetKernelCacheSize(), 0u);
    // The cast picks the overload that takes a kernel instead of a name. That form has a fixed
    // argument list of two buffers and seven further values, so the call has to fill all of them
    // even though it fails on the null kernel.
    EXPECT_EQ(RunKernel(GetOpenclHandle(), static_cast<cl_kernel>(nullptr), 1, runGlobal, nullptr, false, mem, mem, 0,
                        0, 0, 0, 0, 0, 0),
              CL_INVALID_KERNEL);
    clReleaseMemObject(mem);
}

// Each call has one thing wrong and is otherwise complete, so a result of CL_INVALID_VALUE points
// to that one check. An empty name belongs to this group, while an unknown name gives
// CL_INVALID_KERNEL.
TEST_F(KernelLaunch, BadLaunchRecordsFailBeforeAnyLookup)
{
    cl_mem mem = DeviceBuffer<uint32_t>(4);
    KernelArg args[] = {MakeKernelArg(mem)};
    const size_t global[1] = {4};
    NDRangeInfo ndr = {1, false, false, nullptr, global, nullptr};
    NDRangeInfo noGlobal = {1, false, false, nullptr, nullptr, nullptr};
    // The global array has one element, so the launch must refuse the dimension count before it
    // reads sizes for the other three.
    NDRangeInfo fourDims = {4, false, false, nullptr, global, nullptr};
    EXPECT_EQ(Call(GetOpenclHandle(), "clFillIndexU32", &ndr, args, 0), CL_INVALID_VALUE);
    EXPECT_EQ(Call(GetOpenclHandle(), "clFillIndexU32", nullptr, args, 1), CL_INVALID_VALUE);
    EXPECT_EQ(Call(GetOpenclHandle(), "clFillIndexU32", &ndr, nullptr, 1), CL_INVALID_VALUE);
    EXPECT_EQ(Call(GetOpenclHandle(), "clFillIndexU32", &noGlobal, args, 1), CL_INVALID_VALUE);
    EXPECT_EQ(Call(GetOpenclHandle(), "clFillIndexU32", &fourDims, args, 1), CL_INVALID_VALUE);
    EXPECT_EQ(Call(nullptr, "clFillIndexU32", &ndr, args, 1), CL_INVALID_VALUE);
    EXPECT_EQ(Call(GetOpenclHandle(), "", &ndr, args, 1), CL_INVALID_VALUE);
    // The empty cache is the proof that no lookup took place: the kernel name is a valid one in
    // all calls but the last, and a lookup would have left an entry.
    EXPECT_EQ(GetKernelCacheSize(), 0u);
    EXPECT_FALSE(LogContains("clCreateKernel"));
    clReleaseMemObject(mem);
}

TEST_F(KernelLaunch, WrongArgumentKindIsRefusedAndTheOthersAreStillSet)
{
    cl_kernel kernel = GetKernelByName(GetOpenclHandle(), "clFillIndexU32");
    ASSERT_NE(kernel, nullptr);
    cl_mem mem = DeviceBuffer<uint32_t>(8);
    KernelArg args[] = {MakeKernelArg(mem), MakeKernelArg(0), MakeKernelArg(8), MakeKernelArg(5u)};
    // The highest valid kind is 8, so 9 is the first one past the end. The argument's value stays
    // correct and only its kind is refused.
    args[2].type = 9;
    EXPECT_EQ(SetKernelArgs(kernel, args, 4), CL_INVALID_VALUE);
    // Only the refused one is missing.
    const int count = 8;
    // Arguments stay set on a kernel object, so supplying number 2 by hand completes the set. Had
    // SetKernelArgs stopped at the refused one, number 3 would be unset and the enqueue below
    // would fail.
    ASSERT_EQ(clSetKernelArg(kernel, 2, sizeof(int), &count), CL_SUCCESS);
    const size_t global[1] = {8};
    ASSERT_EQ(clEnqueueNDRangeKernel(Queue(), kernel, 1, nullptr, global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
    std::vector<uint32_t> values = ReadDevice<uint32_t>(mem, 8);
    for (uint32_t i = 0; i < 8; i++) {
        EXPECT_EQ(values[i], 5 + i);
    }
    // Zero arguments are fine here, whereas Call refuses a count of 0.
    EXPECT_EQ(SetKernelArgs(kernel, args, 0), CL_SUCCESS);

    NDRangeInfo ndr = {1, false, true, nullptr, global, nullptr};
    // The kernel still holds a full set of arguments from above, yet Call must not launch with
    // them once one argument is refused. The -30 in the log is CL_INVALID_VALUE.
    EXPECT_EQ(Call(GetOpenclHandle(), "clFillIndexU32", &ndr, args, 4), CL_INVALID_VALUE);
    EXPECT_TRUE(LogContains("clSetKernelArg return error ret:-30"));
    clReleaseMemObject(mem);
}

TEST_F(KernelLaunch, EveryArgumentKindReachesTheKernel)
{
    cl_mem out = DeviceBuffer<int32_t>(7);
    size_t global[1] = {1};
    // The values are chosen so that a wrong width or sign changes the result: 200 read as a signed
    // char would be -56, 60000 as a short would be -5536, and -70000 does not fit in 16 bits.
    ASSERT_EQ(RunKernel(GetOpenclHandle(), "clStoreArgs", 1, global, nullptr, false, out, static_cast<char>(-5),
                        static_cast<unsigned char>(200), static_cast<short>(-300), static_cast<unsigned short>(60000),
                        -70000, 4000000000u, 1.5f),
              0);
    std::vector<int32_t> values = ReadDevice<int32_t>(out, 7);
    EXPECT_EQ(values[0], -5);
    EXPECT_EQ(values[1], 200);
    EXPECT_EQ(values[2], -300);
    EXPECT_EQ(values[3], 60000);
    EXPECT_EQ(values[4], -70000);
    EXPECT_EQ(static_cast<uint32_t>(values[5]), 4000000000u);
    // The kernel stores the float's bits in an int slot without converting them, so they are
    // copied back instead of cast.
    float g = 0;
    memcpy(&g, &values[6], sizeof(g));
    EXPECT_EQ(g, 1.5f);
    clReleaseMemObject(out);
    static_assert(KernelArgTypeOf<cl_mem>() == 1 && KernelArgTypeOf<signed char>() == 2 &&
                      KernelArgTypeOf<unsigned char>() == 3 && KernelArgTypeOf<short>() == 4 &&
                      KernelArgTypeOf<unsigned short>() == 5 && KernelArgTypeOf<int>() == 6 &&
                      KernelArgTypeOf<unsigned int>() == 7 && KernelArgTypeOf<float>() == 8,
                  "argument kinds");
    // Size in bytes by argument kind. A buffer is passed as a handle, 8 bytes on a 64-bit build,
    // and the numbers just outside the range, 0 and 9, give 0.
    EXPECT_EQ(KernelArgSize(1), 8u);
    EXPECT_EQ(KernelArgSize(3), 1u);
    EXPECT_EQ(KernelArgSize(5), 2u);
    EXPECT_EQ(KernelArgSize(8), 4u);
    EXPECT_EQ(KernelArgSize(0), 0u);
    EXPECT_EQ(KernelArgSize(9), 0u);
}

// Global sizes that are not a multiple of the local size: every element right, nothing past the end.
TEST_F(KernelLaunch, UnevenGlobalSizeIsRoundedAndGuardedIn1D)
{
    struct Case {
        int count;
        size_t local;
    };
    // 1000 / 64 rounds up to 1024, 1 / 16 to 16 and 129 / 128 to 256, the case with the most
    // surplus items. 512 / 64 divides evenly and needs no rounding.
    for (Case c : {Case{1000, 64}, Case{1, 16}, Case{129, 128}, Case{512, 64}}) {
        int status = -1;
        std::vector<uint32_t> values = FillWithCall(c.count, c.local, 11, &status);
        ASSERT_EQ(status, 0) << c.count;
        int wrong = 0;
        for (int i = 0; i < c.count; i++) {
            // Mismatches are counted, so a broken kernel gives one failure per case instead of one
            // per element.
            wrong += values[i] != 11u + i;
        }
        for (size_t i = c.count; i < values.size(); i++) {
            wrong += values[i] != kGuard;
        }
        EXPECT_EQ(wrong, 0) << c.count << " / " << c.local;
    }
}

TEST_F(KernelLaunch, UnevenGlobalSizeIsRoundedAndGuardedIn2D)
{
    // With a local size of 8 x 4 the range 37 x 19 rounds up to 40 x 20. The surplus columns 37 to
    // 39 fall in the stride's padding and the surplus row 19 in the two spare rows, so stray
    // writes stay inside the buffer and are seen.
    const int width = 37, height = 19, stride = 48, rows = height + 2;
    std::vector<uint16_t> src(stride * rows);
    for (size_t i = 0; i < src.size(); i++) {
        // Takes bits 16 to 31 of the product, which scatters the samples over the 16-bit range.
        // Times 5, samples up to 13107 fit and larger ones clamp to 65535, so both branches of the
        // formula are covered.
        src[i] = static_cast<uint16_t>((i * 2654435761u) >> 16);
    }
    cl_mem srcMem = DeviceBuffer<uint16_t>(src.size());
    cl_mem dstMem = DeviceBuffer<uint16_t>(src.size());
    WriteDevice(srcMem, src);
    WriteDevice(dstMem, std::vector<uint16_t>(src.size(), 0x5A5A));
    size_t global[2] = {width, height};
    size_t local[2] = {8, 4};
    ASSERT_EQ(RunKernel(GetOpenclHandle(), "clScaleU16", 2, global, local, false, srcMem, 0, dstMem, 0, width, height,
                        stride, static_cast<unsigned short>(5)),
              0);
    EXPECT_EQ(global[0], 37u);  // the caller's sizes stay as given
    EXPECT_EQ(global[1], 19u);
    std::vector<uint16_t> dst = ReadDevice<uint16_t>(dstMem, src.size());
    int wrong = 0;
    for (int y = 0; y < rows; y++) {
        for (int x = 0; x < stride; x++) {
            size_t i = static_cast<size_t>(y) * stride + x;
            uint16_t expected =
                (x < width && y < height) ? static_cast<uint16_t>(std::min<uint32_t>(src[i] * 5u, 65535u)) : 0x5A5A;
            wrong += dst[i] != expected;
        }
    }
    EXPECT_EQ(wrong, 0);
    clReleaseMemObject(srcMem);
    clReleaseMemObject(dstMem);
}

TEST_F(KernelLaunch, FailedProfilingLaunchPrintsTheGivenLocalSizesOnly)
{
    cl_mem mem = DeviceBuffer<uint32_t>(16);
    KernelArg args[] = {MakeKernelArg(mem), MakeKernelArg(0), MakeKernelArg(16), MakeKernelArg(0u)};
    const size_t global[1] = {1 << 20};
    // Equal to the global size, so the sizes divide evenly and the failure comes from the
    // work-group limit.
    const size_t local[1] = {1 << 20};  // above the device's work-group limit
    NDRangeInfo ndr = {1, true, false, nullptr, global, local};
    int status = Call(GetOpenclHandle(), "clFillIndexU32", &ndr, args, 4);
    EXPECT_NE(status, 0);
    // One dimension prints one number, 1 << 20 = 1048576. Sizes for unused dimensions must not
    // appear, since the array has no elements for them.
    EXPECT_TRUE(LogContains("clEnqueueNDRangeKernel return error:" + std::to_string(status) + ".:(1048576)."));
    // The same record without profiling must fail with the same status, but this path logs the
    // kernel's name.
    ndr.profiling = false;
    EXPECT_EQ(Call(GetOpenclHandle(), "clFillIndexU32", &ndr, args, 4), status);
    EXPECT_TRUE(LogContains("clFillIndexU32 clEnqueueNDRangeKernel return error"));
    clReleaseMemObject(mem);
}

TEST_F(KernelLaunch, ProfilingLaunchReturnsAfterTheKernel)
{
    // The buffer may use this vector as its storage, so the vector must neither move nor go away
    // before the buffer is released at the end.
    std::vector<uint32_t> host(4096, kGuard);
    cl_mem mem = clCreateBuffer(GetOpenclHandle()->context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR,
                                host.size() * 4, host.data(), nullptr);
    ASSERT_NE(mem, nullptr);
    KernelArg args[] = {MakeKernelArg(mem), MakeKernelArg(0), MakeKernelArg(4096), MakeKernelArg(1u)};
    const size_t global[1] = {4096};
    NDRangeInfo ndr = {1, true, false, nullptr, global, nullptr};
    ASSERT_EQ(Call(GetOpenclHandle(), "clFillIndexU32", &ndr, args, 4), 0);
    std::vector<uint32_t> values = ReadDevice<uint32_t>(mem, 4096);
    EXPECT_EQ(values[0], 1u);
    EXPECT_EQ(values[4095], 4096u);
    clReleaseMemObject(mem);
}

TEST_F(KernelLaunch, TuneModeSearchesLocalSizesOfA2DKernel)
{
    const int width = 5, height = 3, stride = 16;
    cl_mem src = DeviceBuffer<uint16_t>(stride * 8);
    cl_mem dst = DeviceBuffer<uint16_t>(stride * 8);
    size_t global[2] = {width, height};
    ASSERT_EQ(RunKernel(GetOpenclHandle(), "clScaleU16", 2, global, nullptr, true, src, 0, dst, 0, width, height, stride,
                        static_cast<unsigned short>(1)),
              0);
    // The search sums up in one line, while the timed launches add at least one line of their own.
    // Pixel results are not compared here; the source buffer is never filled.
    EXPECT_EQ(LogLines("kernel clScaleU16, optim localWorksize:(").size(), 1u);
    EXPECT_FALSE(LogLines("kernel exec time: clScaleU16").empty());
    EXPECT_GE(global[0], 5u);  // raised in place to the last tried multiples
    EXPECT_GE(global[1], 3u);

    // Nothing to search along a global x of 0.
    ClearLog();
    // With no candidate to time, the summary reports a local size of (1, 1) and the time
    // 10000000000.0, and the call still succeeds.
    size_t empty[2] = {0, 3};
    EXPECT_EQ(RunKernel(GetOpenclHandle(), "clScaleU16", 2, empty, nullptr, true, src, 0, dst, 0, width, height, stride,
                        static_cast<unsigned short>(1)),
              0);
    EXPECT_TRUE(LogContains("kernel clScaleU16, optim localWorksize:(1, 1), time:10000000000.0"));

    // A 1-D kernel gets one timed launch.
    ClearLog();
    size_t line[1] = {16};
    // dst is reused as a uint buffer: it holds 128 x 2 = 256 bytes, far more than the 8 uints to
    // be filled.
    EXPECT_EQ(RunKernel(GetOpenclHandle(), "clFillIndexU32", 1, line, nullptr, true, dst, 0, 8, 0u), 0);
    EXPECT_FALSE(LogContains("optim localWorksize"));
    clReleaseMemObject(src);
    clReleaseMemObject(dst);
}

TEST_F(KernelLaunch, OlderFormLaunchesTheGivenKernel)
{
    // The strides differ, so swapping them would show. A local size of 16 x 2 rounds 30 x 7 up to
    // 32 x 8, and row 7 would begin at byte 7 * 40 = 280, just past the end of dst, so the kernel
    // must skip the surplus items itself.
    const int width = 30, height = 7, srcStride = 32, dstStride = 40;
    std::vector<unsigned char> src(srcStride * height);
    for (size_t i = 0; i < src.size(); i++) {
        src[i] = static_cast<unsigned char>(i * 7);
    }
    cl_mem srcMem = DeviceBuffer<unsigned char>(src.size());
    cl_mem dstMem = DeviceBuffer<unsigned char>(dstStride * height);
    WriteDevice(srcMem, src);
    WriteDevice(dstMem, std::vector<unsigned char>(dstStride * height, 1));
    // The cache owns this kernel. The test launches it twice but does not release it; TearDown
    // does.
    cl_kernel kernel = GetKernelByName(GetOpenclHandle(), "clAddU8");
    ASSERT_NE(kernel, nullptr);
    size_t global[2] = {width, height};
    size_t local[2] = {16, 2};
    ASSERT_EQ(RunKernel(GetOpenclHandle(), kernel, 2, global, local, false, srcMem, dstMem, width, height, srcStride,
                        dstStride, 0, 0, 100),
              0);
    std::vector<unsigned char> dst = ReadDevice<unsigned char>(dstMem, dstStride * height);
    int wrong = 0;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < dstStride; x++) {
            // The addition clamps: 155 + 100 = 255 is the last sum that fits. Columns 30 to 39
            // must keep the 1 written beforehand.
            int expected = x < width ? std::min(src[y * srcStride + x] + 100, 255) : 1;
            wrong += dst[y * dstStride + x] != expected;
        }
    }
    EXPECT_EQ(wrong, 0);

    // Its tune mode searches every 2-D kernel, with the lines that name none.
    ClearLog();
    // A separate array, because tuning raises the sizes in place.
    size_t tuneGlobal[2] = {5, 3};
    ASSERT_EQ(RunKernel(GetOpenclHandle(), kernel, 2, tuneGlobal, nullptr, true, srcMem, dstMem, 5, 3, srcStride,
                        dstStride, 0, 0, 100),
              0);
    EXPECT_EQ(LogLines("kernel optim localWorksize:(").size(), 1u);
    EXPECT_FALSE(LogLines("kernel exec time:").empty());
    // The trailing space matters: the form launched by name puts a space and the kernel's name
    // after the colon, and that line must not appear here.
    EXPECT_TRUE(LogLines("kernel exec time: ").empty());
    clReleaseMemObject(srcMem);
    clReleaseMemObject(dstMem);
}

// Task bodies launch the same kernel name beside each other; each must get its own arguments.
TEST_F(KernelLaunch, OneKernelNameFromTwoTaskThreadsAtOnce)
{
    constexpr int kRounds = 150;
    constexpr int kCount = 777;
    // The body returns the number of wrong elements, or -1 for a failed launch, so 0 means
    // success. It returns a value, so gtest's ASSERT macros, which return nothing, cannot be used
    // in it directly.
    auto body = [](unsigned base) -> RetStatus {
        cl_mem mem = DeviceBuffer<uint32_t>(kCount);
        int wrong = 0;
        for (int round = 0; round < kRounds; round++) {
            size_t global[1] = {kCount};
            size_t local[1] = {32};
            // Rounds are 1000 apart and fill 777 elements, so a leftover from another round never
            // matches. The first task ends at 1048576 + 149000 + 776 = 1198352, far below the
            // second one's start at 1 << 28, so swapped arguments show as well.
            unsigned value = base + round * 1000;
            if (RunKernel(GetOpenclHandle(), "clFillIndexU32", 1, global, local, false, mem, 0, kCount, value) != 0) {
                return -1;
            }
            std::vector<uint32_t> values = ReadDevice<uint32_t>(mem, kCount);
            for (int i = 0; i < kCount; i++) {
                wrong += values[i] != value + i;
            }
        }
        clReleaseMemObject(mem);
        return wrong;
    };
    // The lambdas refer to body on this stack frame, so both tasks have to finish before the test
    // returns.
    auto first = std::make_shared<RVT::CTask<RetStatus>>(GetRvtSession(), [&] { return body(1u << 20); });
    auto second = std::make_shared<RVT::CTask<RetStatus>>(GetRvtSession(), [&] { return body(1u << 28); });
    ASSERT_EQ(first->Submit(), 0);
    // Both tasks are submitted before either is waited for; waiting in between would run them one
    // after the other and test nothing shared.
    ASSERT_EQ(second->Submit(), 0);
    first->WaitFinish();
    second->WaitFinish();
    EXPECT_EQ(first->GetResult(), 0);
    EXPECT_EQ(second->GetResult(), 0);
}

// Another handle's end of request empties the cache while a launch holds its kernel: the hook
// runs inside that window every time, so a launch without its own reference would lose the kernel.
TEST_F(KernelLaunch, EmptyingTheCacheInsideALaunchKeepsItsKernel)
{
    // Removes the hook on every way out, including the early return of a failed ASSERT, so that it
    // does not empty the cache during later tests.
    struct ScopedHook {
        explicit ScopedHook(KernelLeaseHook hook) { SetKernelLeaseHookForTest(hook); }
        ~ScopedHook() { SetKernelLeaseHookForTest(nullptr); }
    };
    // Static, so the hook lambda can use it without a capture. It keeps its value if the test is
    // repeated in the same process, hence the reset below.
    static std::atomic<int> hookCalls{0};
    hookCalls = 0;
    ScopedHook hook([] {
        hookCalls++;
        ReleaseKernelList(GetOpenclHandle());
    });
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        cl_mem mem = DeviceBuffer<uint32_t>(256);
        size_t global[1] = {256};
        const unsigned base = 1000u * static_cast<unsigned>(round);
        ASSERT_EQ(RunKernel(GetOpenclHandle(), "clFillIndexU32", 1, global, nullptr, false, mem, 0, 256, base), 0);
        // The hook emptied the cache after the lookup, and the launch must not put its kernel
        // back. The next launch therefore has to make the kernel again.
        EXPECT_EQ(GetKernelCacheSize(), 0u);
        std::vector<uint32_t> values = ReadDevice<uint32_t>(mem, 256);
        EXPECT_EQ(values[0], base);
        EXPECT_EQ(values[255], base + 255);
        clReleaseMemObject(mem);

        // The same check through Call, with a local size that needs rounding: 100 goes up to 128,
        // and element 100 must still hold the guard.
        int status = 1;
        std::vector<uint32_t> called = FillWithCall(100, 32, base + 7, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(called[99], base + 7 + 99);
        EXPECT_EQ(called[100], kGuard);
        EXPECT_EQ(GetKernelCacheSize(), 0u);
    }
    // Three rounds with two launches each, one through RunKernel and one through Call. A lower
    // count would mean that a launch passed without the hook, and its results would prove nothing.
    EXPECT_EQ(hookCalls.load(), 6);
}

}  // namespace
