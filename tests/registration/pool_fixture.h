// The registration tests' fixture: a fresh test-host pool per test as the library's allocator;
// no block may be left at the end.
#pragma once
#include <gtest/gtest.h>

#include "common/mem_pool.h"
#include "host/host_memory.h"
#include "support/test_support.h"

namespace reg_test {

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetMemAllocator(testhost::Allocator());
        ClearLog();
    }
    void TearDown() override
    {
        EXPECT_EQ(testhost::Counters().liveBlocks, 0);
        SetMemAllocator(nullptr);
    }
    testhost::ScopedHostMemory memory_;
};

}  // namespace reg_test
