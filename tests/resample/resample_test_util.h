// Shared pieces of the resampling tests: the malloc-based fake allocator for the whole run (so
// AddressSanitizer guards every pool block), timing lines switched on for a scope, and planes of
// random samples with a distinct padding value.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <type_traits>
#include <vector>

#include "common/log.h"
#include "common/mem_pool.h"
#include "support/fake_pool_allocator.h"

namespace resample_test {

using fake_pool::LiveBlocks;
using fake_pool::ScopedAllocFailure;

class ResampleEnvironment : public ::testing::Environment {
public:
    void SetUp() override { fake_pool::Install(); }
    void TearDown() override { SetMemAllocator(nullptr); }
};
inline ::testing::Environment* const g_resampleEnvironment =
    ::testing::AddGlobalTestEnvironment(new ResampleEnvironment);

class ScopedTimingLines {
public:
    ScopedTimingLines() : saved_(GetLogSwitches()->printTime) { GetLogSwitches()->printTime = 1; }
    ~ScopedTimingLines() { GetLogSwitches()->printTime = saved_; }
    ScopedTimingLines(const ScopedTimingLines&) = delete;
    ScopedTimingLines& operator=(const ScopedTimingLines&) = delete;

private:
    uint8_t saved_;
};

// count samples, uniformly random over the type's range (floats in [0, 255]).
template <typename T>
std::vector<T> RandomSamples(size_t count, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<T> v(count);
    for (T& s : v) {
        if constexpr (std::is_floating_point<T>::value) {
            s = std::uniform_real_distribution<T>(0, 255)(rng);
        } else {
            s = static_cast<T>(std::uniform_int_distribution<int64_t>(std::numeric_limits<T>::min(),
                                                                       std::numeric_limits<T>::max())(rng));
        }
    }
    return v;
}

}  // namespace resample_test
