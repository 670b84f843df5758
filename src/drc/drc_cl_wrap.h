// Host planes of the DRC's GPU steps as OpenCL buffers: the pool buffer's view plus the data's
// byte offset in it (never a sub-buffer at the data itself).
#pragma once
#include <CL/cl.h>

#include <cstddef>

// Flushes the CPU cache of p, stores its offset and wraps its pool block. 0, or the failure
// status (a null p or buffer gives CL_INVALID_MEM_OBJECT) after logging
// "[GPU]: convert <name> error. status = %d".
cl_int WrapDrcPlane(const char* name, void* p, size_t bytes, cl_mem* mem, int* offset);
