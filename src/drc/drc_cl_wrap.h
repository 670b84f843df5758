// Host planes of the DRC's GPU steps as OpenCL buffers: the pool buffer's view plus the data's
// byte offset in it (never a sub-buffer at the data itself); and the launch shape of the DRC's
// vector kernels.
#pragma once
#include <CL/cl.h>

#include <cstddef>

// Flushes the CPU cache of p, stores its offset and wraps its pool block. 0, or the failure
// status (a null p or buffer gives CL_INVALID_MEM_OBJECT) after logging
// "[GPU]: convert <name> error. status = %d".
cl_int WrapDrcPlane(const char* name, void* p, size_t bytes, cl_mem* mem, int* offset);

// Groups of the DRC's vector kernels on the CPU device: items (several samples of a row each)
// by item rows. The global size is rounded up to whole groups; the kernels guard their bounds.
constexpr size_t kDrcGroupItems = 16;
constexpr size_t kDrcGroupRows = 4;

struct DrcLaunch {
    size_t global[2];
    size_t local[2];
};

DrcLaunch DrcLaunchOf(size_t items, size_t rows);
