// Shared pieces of the filter tests: a malloc-backed host allocator (AddressSanitizer guards
// every pool block, unlike blocks carved from a big mapping), the pool workers for the whole
// run, and test planes.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "common/mem_pool.h"
#include "common/thread/worker_pool.h"

namespace filter_test {

struct PoolBlock {
    IBuf ibuf;  // first: the callbacks get the block from the IBuf address
    void* address;
    uint32_t size;
};

struct PoolState {
    std::mutex mutex;
    std::map<void*, PoolBlock*> blocks;
    int failAfter = -1;  // allocations that still succeed; -1: all
};

inline PoolState& State()
{
    static PoolState state;
    return state;
}

inline void* BlockAddress(IBuf* self)
{
    return reinterpret_cast<PoolBlock*>(self)->address;
}

inline uint32_t BlockSize(IBuf* self)
{
    return reinterpret_cast<PoolBlock*>(self)->size;
}

inline void* PoolMalloc(int size, const char*, malloc_param_v1*)
{
    PoolState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.failAfter == 0 || size < 1) {
        return nullptr;
    }
    if (state.failAfter > 0) {
        --state.failAfter;
    }
    PoolBlock* block = new PoolBlock();
    block->address = malloc(static_cast<size_t>(size));
    block->size = static_cast<uint32_t>(size);
    block->ibuf.getAddress = BlockAddress;
    block->ibuf.getSize = BlockSize;
    state.blocks[block->address] = block;
    return block->address;
}

inline void* PoolMallocGralloc(int, int, int, const char*, malloc_param_v1*)
{
    return nullptr;
}

inline void PoolFree(void* address, const char*, malloc_param_v1*)
{
    PoolState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.blocks.find(address);
    if (it != state.blocks.end()) {
        free(it->second->address);
        delete it->second;
        state.blocks.erase(it);
    }
}

inline IBuf* PoolGetIbuf(void* address)
{
    PoolState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.blocks.find(address);
    return it == state.blocks.end() ? nullptr : &it->second->ibuf;
}

inline const MemAllocatorT* Allocator()
{
    static const MemAllocatorT allocator = {PoolMalloc, PoolMallocGralloc, PoolFree, PoolGetIbuf};
    return &allocator;
}

inline int LiveBlocks()
{
    PoolState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return static_cast<int>(state.blocks.size());
}

// The next n allocations succeed, the later ones fail, for the life of the object.
class ScopedAllocFailure {
public:
    explicit ScopedAllocFailure(int n) { Set(n); }
    ~ScopedAllocFailure() { Set(-1); }
    ScopedAllocFailure(const ScopedAllocFailure&) = delete;
    ScopedAllocFailure& operator=(const ScopedAllocFailure&) = delete;

private:
    static void Set(int n)
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().failAfter = n;
    }
};

// The tracked pool over the allocator above and five pool workers for the whole run.
class FilterEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        SetMemAllocator(Allocator());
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

// No pool worker for the life of the object: banded filters run every band on the calling
// thread.
class ScopedNoWorkers {
public:
    ScopedNoWorkers()
    {
        while (MultiThreadWorkerCount() > 0) {
            multi_thread_deinit_opt();
            ++stops_;
        }
    }
    ~ScopedNoWorkers()
    {
        for (int i = 0; i < stops_; ++i) {
            EXPECT_EQ(multi_thread_init_opt(), 0);
        }
    }
    ScopedNoWorkers(const ScopedNoWorkers&) = delete;
    ScopedNoWorkers& operator=(const ScopedNoWorkers&) = delete;

private:
    int stops_ = 0;
};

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
