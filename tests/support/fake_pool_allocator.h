// A malloc-based host allocator for tests of pool users: one malloc and one IBuf per block, so
// AddressSanitizer guards every pool block (unlike blocks carved from one big mapping); the live
// blocks and the host calls' tags recorded. Install() puts it into the tracked pool.
#pragma once
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/mem_pool.h"

namespace fake_pool {

struct Block {
    IBuf ibuf;  // first: the callbacks get the block from the IBuf address
    void* address;
    uint32_t size;
};

struct State {
    std::mutex mutex;
    std::map<void*, Block*> blocks;
    std::vector<std::string> mallocTags;
    std::vector<std::string> freeTags;
    int failAfter = -1;  // allocations that still succeed; -1 for all
};

inline State& GetState()
{
    static State state;
    return state;
}

inline void* BlockAddress(IBuf* self)
{
    return reinterpret_cast<Block*>(self)->address;
}

inline uint32_t BlockSize(IBuf* self)
{
    return reinterpret_cast<Block*>(self)->size;
}

inline void* Malloc(int size, const char* tag, malloc_param_v1*)
{
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.mallocTags.push_back(tag ? tag : "");
    if (state.failAfter == 0 || size < 1) {
        return nullptr;
    }
    if (state.failAfter > 0) {
        --state.failAfter;
    }
    Block* block = new Block();
    block->address = malloc(static_cast<size_t>(size));
    block->size = static_cast<uint32_t>(size);
    block->ibuf.getAddress = BlockAddress;
    block->ibuf.getSize = BlockSize;
    state.blocks[block->address] = block;
    return block->address;
}

inline void* MallocGralloc(int, int, int, const char*, malloc_param_v1*)
{
    return nullptr;
}

inline void Free(void* address, const char* tag, malloc_param_v1*)
{
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.freeTags.push_back(tag ? tag : "");
    auto it = state.blocks.find(address);
    if (it != state.blocks.end()) {
        free(it->second->address);
        delete it->second;
        state.blocks.erase(it);
    }
}

inline IBuf* GetIbuf(void* address)
{
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.blocks.find(address);
    return it == state.blocks.end() ? nullptr : &it->second->ibuf;
}

// Installs the fake into the pool and forgets earlier calls.
inline void Install()
{
    State& state = GetState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.mallocTags.clear();
        state.freeTags.clear();
        state.failAfter = -1;
    }
    MemAllocatorT allocator = {Malloc, MallocGralloc, Free, GetIbuf};
    SetMemAllocator(&allocator);
}

inline size_t LiveBlocks()
{
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.blocks.size();
}

inline uint32_t SizeOf(const void* address)
{
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.blocks.find(const_cast<void*>(address));
    return it == state.blocks.end() ? 0 : it->second->size;
}

inline void FailAfter(int allocations)
{
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.failAfter = allocations;
}

// The next n allocations succeed, the later ones fail, for the life of the object.
class ScopedAllocFailure {
public:
    explicit ScopedAllocFailure(int n) { FailAfter(n); }
    ~ScopedAllocFailure() { FailAfter(-1); }
    ScopedAllocFailure(const ScopedAllocFailure&) = delete;
    ScopedAllocFailure& operator=(const ScopedAllocFailure&) = delete;
};

inline std::vector<std::string> FreeTags()
{
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.freeTags;
}

inline std::vector<std::string> MallocTags()
{
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.mallocTags;
}

}  // namespace fake_pool
