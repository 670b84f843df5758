// Small file operations that refuse paths with directory steps ("./", "../", a trailing "/."
// or "/.."), the older framework's file and cache calls over an allocator record, and heap
// wrappers that refuse non-positive sizes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "pipeline/host_interface.h"

// Status codes of the older calls.
constexpr uint32_t FILE_UTILS_OK = 0;
constexpr uint32_t FILE_UTILS_ERR_PATH = 0x8000000C;   // path refused or file not opened
constexpr uint32_t FILE_UTILS_ERR_SHORT = 0x8000000D;  // fewer bytes transferred than asked

// Size of the file in bytes from stat; 0 when stat fails.
size_t GetFileSize(const char* path);

// Opens an absolute path without directory steps; null when refused or not opened.
FILE* FileOpen(const char* path, const char* mode);
int FileClose(FILE* file);

// Older calls: relative paths are accepted, directory steps are not.
uint32_t ReadFile(const char* path, void* buffer, int length);
uint32_t WriteFile(const char* path, const void* data, int length);
int IsFileValid(const char* path);

// Cache and device-address calls on the address's own buffer object (device 13).
uint32_t GetIOVA(const qra_algo_mem_allocator_t* allocator, void* address);
bool FlushCache(const qra_algo_mem_allocator_t* allocator, void* address);
bool InvalidateCache(const qra_algo_mem_allocator_t* allocator, void* address);

void* GuardedMalloc(int size);
void* GuardedCalloc(int count, int size);
void GuardedFree(void* pointer);
