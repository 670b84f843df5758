// Small OpenCL helpers the fusion's mask and ghost stages share: wrapping a pool host pointer as
// a view of its whole allocation with the pointer's byte offset, and launching a named kernel
// through Call with a plain argument list.
#pragma once
#include <CL/cl.h>

#include <cstdint>
#include <initializer_list>

#include "gpu/kernel_launch.h"
#include "gpu/mat.h"

// *mem = the allocation holding host (view from its start), *offset = host's byte offset in it.
// The OpenCL status; a null host or view gives CL_INVALID_MEM_OBJECT.
cl_int WrapFusionBuffer(OpenclHandle* handle, void* host, size_t bytes, cl_mem* mem, uint32_t* offset);

// Two pool blocks under tag, or none: true with both set, false with both null.
bool AllocFusionPair(int bytesA, int bytesB, const char* tag, void** a, void** b);

// Call with a 2-D range, no profiling, no finish; local null lets the driver choose.
int LaunchFusionKernel(OpenclHandle* handle, const char* name, size_t gx, size_t gy, const size_t* local,
                       std::initializer_list<KernelArg> args);

template <typename T>
KernelArg Arg(T value)
{
    return MakeKernelArg(value);
}
