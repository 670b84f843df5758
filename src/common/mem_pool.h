// The tracked memory pool: every image buffer and work array of the library is a block of the
// host's camera memory pool, allocated through the host's callbacks, recorded in one
// process-wide map, mapped back from any inner pointer (GetMemShift) and reported when leaked.
// The pool's lock is held across the host's callbacks: they must not call back into the pool.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "pipeline/host_interface.h"

// ---- installation and queries ----
// Copies the host's four callbacks into the pool's own records; null uninstalls them.
void SetMemAllocator(const MemAllocatorT* allocator);
void SetMemPoolDebugFlag(const int* flag);
int GetMemPoolDebugFlag();
qra_algo_mem_allocator_t* GetAllocator();
MemAllocatorT* GetAllocatorGralloc();
void SetAllocator(qra_algo_mem_allocator_t* allocator);

// ---- allocation and release ----
// A host block that overlaps a live block (the same start included) is refused, logged and
// never handed back to the host: the live block still uses that memory.
void* MallocWithTag(int size, const char* tag);
void* MallocGrallocWithTag(int width, int height, int format, const char* tag);
// Releases the block holding address (any pointer inside it); unknown pointers free nothing.
void FreeWithTag(void* address, const char* tag);
void* QRAMalloc(int size, const char* tag);
void* QRAMallocGralloc(int width, int height, int format);
void QRAFree(void* address, const char* tag);
void TotalMemAllocatorSize(const char* tag);

// ---- pointer lookup ----
// Offset of the pointer inside the live block or registered input frame that holds it; 0 for
// a block start or an unknown pointer.
uint32_t GetMemShift(const void* pointer);
IBuf* GetIBufByAddr(const void* address);
uint32_t ConvertVAddr2IOAddr(void* pointer, uint32_t device);

// ---- input frames of the current call ----
// A frame registered over memory already listed (a frame that failed earlier) replaces every
// entry it overlaps. Entries are keyed by frame index and owner (the handle whose call
// registered the frame): a release removes only its owner's entry, so handles on other threads
// keep theirs.
void AddInputYUVBufToList(IBuf* ibuf, int frameIndex, const void* owner = nullptr);
void ReleaseInputYUVBufFromList(int frameIndex, const void* owner = nullptr);

// ---- cache maintenance through the block's IBuf ----
bool InvalidateCache(void* pointer);
bool FlushCache(void* pointer);

// ---- leak report (destroyAlgo) ----
void ShowMemoryLeak();
// Number of live tracked blocks (tests and tools).
size_t GetLiveBlockCount();

// ---- owning arrays over the pool ----
template <typename T>
using PoolUniquePtr = std::unique_ptr<T[], std::function<void(T*)>>;

// Instances: unsigned char, unsigned short, short, int, unsigned int, float. A byte count that
// does not fit the pool's int size gives an empty owner.
template <typename T>
PoolUniquePtr<T> MakeUniquePtr(unsigned long count);
// Graphic-buffer form (format 1022 in the library).
PoolUniquePtr<unsigned short> MakeUniquePtr(int width, int height, int format);

// ---- plain heap wrappers and relays (not tracked) ----
void* AlgoMalloc(uint32_t size);
void AlgoFree(void* pointer);
void* AlgoCalloc(uint32_t count, uint32_t size);
void* AlgoRealloc(void* pointer, size_t size);
int AlgoMemcmp(const void* a, const void* b, size_t length);
void* AllocWithSoftIspTag(uint32_t size, const qra_algo_mem_allocator_t* allocator);
void FreeWithSoftIspTag(void* pointer, const qra_algo_mem_allocator_t* allocator);
