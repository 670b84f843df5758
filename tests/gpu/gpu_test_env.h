// Shared set-up of the GPU tests: the session's runtime with the kernel file and the OpenCL
// handle (started once, kept to the end of the run), and a fixture over the test host's pool.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/mem_pool.h"
#include "gpu/kernel_launch.h"
#include "gpu/opencl_handle.h"
#include "gpu/rvt_session.h"
#include "host/test_host.h"
#include "support/test_support.h"

// True once the runtime and the handle are up; a missing device fails the test.
inline bool GpuReady()
{
    static const bool ready = [] {
        std::string kernelFile = KernelDir() + "orvane.cl";
        return InitRvtRuntime("ORVANE", kernelFile.c_str()) && InitRVTOpenCLHandle();
    }();
    return ready;
}

inline cl_command_queue Queue()
{
    return GetOpenclHandle()->cmdQueueGPU;
}

inline testhost::MemorySettings PoolSettings(testhost::Coherence coherence, uint32_t leadingGap = 0,
                                             uint32_t alignment = 4096)
{
    testhost::MemorySettings settings;
    settings.coherence = coherence;
    settings.leadingGap = leadingGap;
    settings.alignment = alignment;
    settings.fillByte = 0xAB;
    return settings;
}

// Pool memory from the test host through the library's tracked pool. Every test frees its blocks
// and releases its buffers; TearDown ends the "request".
class PoolGpuTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(GpuReady());
        ASSERT_TRUE(testhost::ResetMemory(Settings()));
        SetMemAllocator(testhost::Allocator());
        startCount_ = GetGpuClMemCount();
        ClearLog();
    }
    void TearDown() override
    {
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        for (void* block : blocks_) {  // what a failed test left behind
            if (testhost::IbufAt(block) != nullptr) {
                FreeWithTag(block, "GpuTest");
            }
        }
        CleanOpenclResource();
        EXPECT_EQ(GetLiveBlockCount(), 0u);
        testhost::ResetHost();
    }
    virtual testhost::MemorySettings Settings() const { return PoolSettings(testhost::Coherence::kCoherent); }

    // A pool block, freed at the end of the test.
    unsigned char* Alloc(int size)
    {
        auto* block = static_cast<unsigned char*>(MallocWithTag(size, "GpuTest"));
        EXPECT_NE(block, nullptr);
        blocks_.push_back(block);
        return block;
    }

    int startCount_ = 0;
    std::vector<void*> blocks_;
};

// A plain device buffer of `count` elements and its reads and writes.
template <typename T>
cl_mem DeviceBuffer(size_t count)
{
    cl_int status = CL_SUCCESS;
    cl_mem mem = clCreateBuffer(GetOpenclHandle()->context, CL_MEM_READ_WRITE, count * sizeof(T), nullptr, &status);
    EXPECT_EQ(status, CL_SUCCESS);
    return mem;
}

template <typename T>
void WriteDevice(cl_mem mem, const std::vector<T>& values)
{
    ASSERT_EQ(clEnqueueWriteBuffer(Queue(), mem, CL_TRUE, 0, values.size() * sizeof(T), values.data(), 0, nullptr,
                                   nullptr),
              CL_SUCCESS);
}

template <typename T>
std::vector<T> ReadDevice(cl_mem mem, size_t count)
{
    std::vector<T> values(count);
    EXPECT_EQ(clEnqueueReadBuffer(Queue(), mem, CL_TRUE, 0, count * sizeof(T), values.data(), 0, nullptr, nullptr),
              CL_SUCCESS);
    return values;
}
