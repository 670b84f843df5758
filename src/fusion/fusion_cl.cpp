/*
 * Bridges pool memory and OpenCL for the fusion stages. A host pointer may sit inside a larger
 * allocation, so it is wrapped from the allocation's start and its byte offset is handed back for
 * the kernel to add.
 */
#include "fusion/fusion_cl.h"

#include <vector>

#include "common/mem_pool.h"

cl_int WrapFusionBuffer(OpenclHandle* handle, void* host, size_t bytes, cl_mem* mem, uint32_t* offset)
{
    *mem = nullptr;
    *offset = 0;
    if (handle == nullptr || host == nullptr) {
        return CL_INVALID_MEM_OBJECT;
    }
    const uint32_t shift = GetMemShift(host);
    cl_int status = CL_SUCCESS;
    // Stepping back by shift reaches the start of the allocation; the caller must pass *offset
    // along with the view.
    ConvertToClmem(handle, static_cast<char*>(host) - shift, bytes, mem, &status);
    if (status == CL_SUCCESS && *mem == nullptr) {
        status = CL_INVALID_MEM_OBJECT;
    }
    *offset = shift;
    return status;
}

int LaunchFusionKernel(OpenclHandle* handle, const char* name, size_t gx, size_t gy, const size_t* local,
                       std::initializer_list<KernelArg> args)
{
    const std::vector<KernelArg> list(args);
    const size_t global[2] = {gx, gy};
    NDRangeInfo ndr = {2, false, false, nullptr, global, local};
    return Call(handle, name, &ndr, list.data(), static_cast<unsigned>(list.size()));
}

bool AllocFusionPair(int bytesA, int bytesB, const char* tag, void** a, void** b)
{
    *a = MallocWithTag(bytesA, tag);
    *b = MallocWithTag(bytesB, tag);
    if (*a != nullptr && *b != nullptr) {
        return true;
    }
    // One of the two may have succeeded, so it is returned to the pool and both pointers end up
    // null.
    for (void** block : {a, b}) {
        if (*block != nullptr) {
            FreeWithTag(*block, tag);
            *block = nullptr;
        }
    }
    return false;
}
