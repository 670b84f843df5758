// Shared pieces of the filter tests: the malloc-based fake allocator (AddressSanitizer guards
// every pool block), the pool workers for the whole run, and test planes.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "common/mem_pool.h"
#include "common/thread/worker_pool.h"
#include "support/fake_pool_allocator.h"
#include "support/scoped_no_workers.h"

namespace filter_test {

using fake_pool::LiveBlocks;
using fake_pool::ScopedAllocFailure;

// The tracked pool over the fake allocator and five pool workers for the whole run.
class FilterEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        fake_pool::Install();
        ASSERT_EQ(multi_thread_init_opt(), 0);
    }
    void TearDown() override
    {
        while (MultiThreadWorkerCount() > 0) {
            multi_thread_deinit_opt();
        }
        SetMemAllocator(nullptr);
    }
};
inline ::testing::Environment* const g_filterEnvironment =
    ::testing::AddGlobalTestEnvironment(new FilterEnvironment);

// ---- planes ----

enum class Pattern { kConstant, kSpike, kRandom };
constexpr Pattern kPatterns[] = {Pattern::kConstant, Pattern::kSpike, Pattern::kRandom};

inline const char* PatternName(Pattern p)
{
    return p == Pattern::kConstant ? "constant" : (p == Pattern::kSpike ? "spike" : "random");
}

template <typename T>
T RandomValue(std::mt19937& rng, T lo, T hi)
{
    if constexpr (std::is_floating_point<T>::value) {
        return std::uniform_real_distribution<T>(lo, hi)(rng);
    } else {
        return static_cast<T>(std::uniform_int_distribution<int64_t>(lo, hi)(rng));
    }
}

// A height x stride plane: the width x height samples follow the pattern (constant: hi;
// spike: one hi sample on lo; random: lo..hi); the padding past the width is random.
template <typename T>
std::vector<T> MakePlane(int width, int height, int stride, Pattern pattern, T lo, T hi, std::mt19937& rng)
{
    std::vector<T> plane(static_cast<size_t>(stride) * height);
    for (T& v : plane) {
        v = RandomValue(rng, lo, hi);
    }
    if (pattern == Pattern::kRandom) {
        return plane;
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            plane[static_cast<size_t>(y) * stride + x] = pattern == Pattern::kConstant ? hi : lo;
        }
    }
    if (pattern == Pattern::kSpike) {
        int x = std::uniform_int_distribution<int>(0, width - 1)(rng);
        int y = std::uniform_int_distribution<int>(0, height - 1)(rng);
        plane[static_cast<size_t>(y) * stride + x] = hi;
    }
    return plane;
}

// The width x height samples of a strided plane, packed.
template <typename T>
std::vector<T> Crop(const std::vector<T>& plane, int width, int height, int stride)
{
    std::vector<T> out(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        std::copy_n(plane.begin() + static_cast<ptrdiff_t>(y) * stride, width,
                    out.begin() + static_cast<ptrdiff_t>(y) * width);
    }
    return out;
}

// The padding past the width of every row, packed.
template <typename T>
std::vector<T> Padding(const std::vector<T>& plane, int width, int height, int stride)
{
    std::vector<T> out;
    for (int y = 0; y < height; ++y) {
        out.insert(out.end(), plane.begin() + static_cast<ptrdiff_t>(y) * stride + width,
                   plane.begin() + static_cast<ptrdiff_t>(y + 1) * stride);
    }
    return out;
}

// Index of the first difference, or -1.
template <typename T>
long FirstDifference(const std::vector<T>& a, const std::vector<T>& b)
{
    if (a.size() != b.size()) {
        return 0;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i])) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

}  // namespace filter_test
