// Kernels of the one program by name: the process-wide kernel cache, the typed argument record
// and the two launchers, Call (launch record + argument array) and RunKernel (arguments listed in
// the call). A launch holds the kernel's own lock from its first argument through the enqueue, so
// launches of one name from several threads cannot mix their arguments, and keeps its own
// reference to the kernel, so the end of a request cannot pull it away mid-launch.
//
// Where the device has no non-uniform work-groups, a global size that is not a multiple of the
// local size is raised to the next multiple: every kernel guards its own bounds.
#pragma once
#include <CL/cl.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "gpu/opencl_handle.h"

// Argument kinds and the byte size each gives clSetKernelArg.
enum KernelArgType : int32_t {
    KERNEL_ARG_MEM = 1,     // cl_mem or any pointer-sized value, 8
    KERNEL_ARG_CHAR = 2,    // 1
    KERNEL_ARG_UCHAR = 3,   // 1
    KERNEL_ARG_SHORT = 4,   // 2
    KERNEL_ARG_USHORT = 5,  // 2
    KERNEL_ARG_INT = 6,     // 4
    KERNEL_ARG_UINT = 7,    // 4
    KERNEL_ARG_FLOAT = 8,   // 4
};

struct KernelArg {
    int32_t type;
    alignas(8) unsigned char value[8];  // the value at the start
};

struct NDRangeInfo {
    uint32_t workDim;      // 1 to 3
    bool profiling;        // launch with an event and wait for it
    bool finish;           // clFinish after the launch instead of clFlush
    const size_t* offset;  // or null
    const size_t* global;
    const size_t* local;   // or null: the driver chooses
};

// Byte size of an argument kind; 0 for a kind outside the table.
size_t KernelArgSize(int32_t type);

template <typename T>
constexpr int32_t KernelArgTypeOf()
{
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, cl_mem> || std::is_pointer_v<U>) {
        return KERNEL_ARG_MEM;
    } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, signed char>) {
        return KERNEL_ARG_CHAR;
    } else if constexpr (std::is_same_v<U, unsigned char>) {
        return KERNEL_ARG_UCHAR;
    } else if constexpr (std::is_same_v<U, short>) {
        return KERNEL_ARG_SHORT;
    } else if constexpr (std::is_same_v<U, unsigned short>) {
        return KERNEL_ARG_USHORT;
    } else if constexpr (std::is_same_v<U, int>) {
        return KERNEL_ARG_INT;
    } else if constexpr (std::is_same_v<U, unsigned int>) {
        return KERNEL_ARG_UINT;
    } else if constexpr (std::is_same_v<U, float>) {
        return KERNEL_ARG_FLOAT;
    } else {
        static_assert(sizeof(T) == 0, "no kernel argument kind for this type");
        return 0;
    }
}

template <typename T>
KernelArg MakeKernelArg(T value)
{
    KernelArg arg = {KernelArgTypeOf<T>(), {}};
    static_assert(sizeof(T) <= sizeof(arg.value), "kernel argument too large");
    memcpy(arg.value, &value, sizeof(T));
    return arg;
}

// ---- kernel cache ----
cl_kernel GetKernelByName(OpenclHandle* handle, const char* kernelName);
void ReleaseKernelList(OpenclHandle* handle);
// Every kernel name of the handle's program into the cache (names already there are kept), so
// that no launch has to make one; initAlgo calls it. 0 or the OpenCL error.
int CreateAllKernels(OpenclHandle* handle);
size_t GetKernelCacheSize();
// Kernels made by a lookup or launch because the cache had none of the name, since the process
// started (CreateAllKernels' own are not counted).
size_t GetKernelsMadeOnDemand();
// Tests: called by every launch by name once it holds its own reference to the kernel, before
// the first argument (null: none).
using KernelLeaseHook = void (*)();
void SetKernelLeaseHookForTest(KernelLeaseHook hook);

// ---- launch ----
cl_int SetKernelArgs(cl_kernel kernel, const KernelArg* args, unsigned count);
void GetKernelExecTime(const char* kernelName, cl_event event, float* ms);
int Call(OpenclHandle* handle, const char* kernelName, NDRangeInfo* ndr, const KernelArg* args, unsigned count);

// RunKernel's body over an argument array.
int RunKernelArgs(OpenclHandle* handle, const char* kernelName, unsigned workDim, size_t* global, size_t* local,
                  bool tune, const KernelArg* args, unsigned count);

// Launches kernelName with the listed arguments, typed by their C++ types (buffers as cl_mem).
// Tune mode searches the fastest local size of a 2-D kernel (development only; raises the
// caller's global sizes in place).
template <typename... Args>
int RunKernel(OpenclHandle* handle, const char* kernelName, unsigned workDim, size_t* global, size_t* local,
              bool tune, Args... args)
{
    std::array<KernelArg, sizeof...(Args)> list = {MakeKernelArg(args)...};
    return RunKernelArgs(handle, kernelName, workDim, global, local, tune, list.data(),
                         static_cast<unsigned>(list.size()));
}

// The older form: the kernel itself, two buffers and seven ints.
int RunKernel(OpenclHandle* handle, cl_kernel kernel, unsigned workDim, size_t* global, size_t* local, bool tune,
              cl_mem src, cl_mem dst, int arg0, int arg1, int arg2, int arg3, int arg4, int arg5, int arg6);
