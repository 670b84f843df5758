// The process-wide OpenCL handle (context, queue and program of the task-framework session), the
// memory-import routine chosen from the device, and the tracked cl_mem objects made over the
// host's pool memory: one base buffer per pool buffer and owner, imported once and kept until the
// request's clean-up or the release of the last pool block cut from it (cl_block_release.h),
// sub-buffers cut from it for every block, the first one at offset 0 included (pool_cl_mem.h).
//
// One mutex (GetOpenclMutex) guards the tracked buffers, the base-buffer map and the kernel cache.
#pragma once
#include <CL/cl.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "gpu/cl_leak.h"
#include "pipeline/host_interface.h"
#include "rvt/rvt.h"

// Wraps a pool buffer given by its shared descriptor; host pointer = the pool buffer's CPU start.
using CreateMemFromFdFn = cl_mem (*)(cl_context context, void* hostPtr, int fd, size_t size, cl_int* status);

struct OpenclHandle {
    cl_context context;
    cl_command_queue cmdQueueGPU;
    cl_program program;
    RVT::ImportMemoryArmFn clImportMemoryARM_func;  // ARM and CPU devices, else null
    CreateMemFromFdFn createMemFromFd;              // chosen once by InitRVTOpenCLHandle
};

// Platform kinds of GetPlatform.
constexpr int PLATFORM_ARM = 1;
constexpr int PLATFORM_QCOM = 2;
constexpr int PLATFORM_CPU = 3;  // a CPU OpenCL device: dma-buf import through the session
constexpr int PLATFORM_UNSUPPORTED = -1;

// The Qualcomm ION host-pointer import.
constexpr cl_mem_flags kMemExtHostPtrQcom = 1u << 29;
constexpr cl_uint kMemIonHostPtrQcom = 0x40A8;
constexpr cl_uint kMemHostWritebackQcom = 0x40A5;
struct QcomIonHostPtr {
    cl_uint allocationType;
    cl_uint hostCachePolicy;
    int ionFiledesc;
    void* ionHostptr;
};

OpenclHandle* GetOpenclHandle();
std::mutex& GetOpenclMutex();

bool InitRVTOpenCLHandle();
cl_int GetPlatform(cl_context context, int* platform);
// The kind of a device: the vendor compared whole and case-sensitively, then the device type.
int PlatformOfDevice(const char* vendor, cl_device_type type);

// The two import routines.
cl_mem CreateClMemFromFdQcom(cl_context context, void* hostPtr, int fd, size_t size, cl_int* status);
cl_mem CreateClMemFromFdArm(cl_context context, void* hostPtr, int fd, size_t size, cl_int* status);
// Tests: the buffer creation the Qualcomm routine calls (null: clCreateBuffer).
using CreateBufferFn = cl_mem (*)(cl_context, cl_mem_flags, size_t, void*, cl_int*);
void SetQcomCreateBufferForTest(CreateBufferFn createBuffer);

// The buffer of the pool allocation that starts at hostPtr (its IBuf's whole range): a sub-buffer
// of the pool buffer's base, which the first allocation converted imports and enters.
cl_int ConvertToClmem(OpenclHandle* handle, char* hostPtr, size_t bytes, cl_mem* out, cl_int* status);
// An import of the IBuf's pool buffer from its start, the IBuf's size long; refused (null) for an
// IBuf that does not lie at offset 0, which that import would miss.
cl_mem ConvertIbufToClmem(OpenclHandle* handle, IBuf* ibuf);
cl_mem ConvertIbufToClmemInside(OpenclHandle* handle, IBuf* ibuf);
// clCreateBuffer, tracked.
cl_mem CreatClBuffer(cl_context context, cl_mem_flags flags, size_t size, void* hostPtr, cl_int* status);

// The handle whose request makes and releases OpenCL buffers on this thread (null: none); the
// entry points set it for their call. Tracked buffers and base buffers carry the owner current
// when they were made, and FreeBaseClMem releases only the current owner's: a request closing on
// one thread leaves another handle's buffers alone. The kernel cache is shared by all.
void SetClMemOwner(const void* owner);
const void* GetClMemOwner();

// Untracks and releases *mem; clears it on success. -38 for a null holder.
cl_int ReleaseClMem(cl_mem* mem);
void CL_RELEASE_MEM(cl_mem mem, cl_int* status);
// Releases the current owner's base buffers and forgets (and reports) its tracked buffers still
// alive.
cl_int FreeBaseClMem();
// End of a request: the current owner's base buffers and the cached kernels go; the handle keeps
// its import routine.
int CleanOpenclResource();
int ReleaseProgram(OpenclHandle* handle);
// The runtime is down: the cached kernels and every member of the handle go, so that a later
// conversion or launch fails cleanly until InitRVTOpenCLHandle fills it again.
void ClearOpenclHandle();

// Tests and tools.
int GetGpuClMemCount();
size_t GetBaseClMemCount();
size_t GetTrackedClMemCount();
