/*
 * Turns a host pointer into an OpenCL buffer over its whole pool block plus a byte offset, and
 * rounds kernel launch sizes up to whole work groups.
 */
#include "drc/drc_cl_wrap.h"

#include "common/log.h"
#include "common/mem_pool.h"
#include "gpu/opencl_handle.h"

cl_int WrapDrcPlane(const char* name, void* p, size_t bytes, cl_mem* mem, int* offset)
{
    cl_int status = CL_INVALID_MEM_OBJECT;
    OpenclHandle* handle = GetOpenclHandle();
    if (p != nullptr && handle != nullptr) {
        FlushCache(p);
        *offset = static_cast<int>(GetMemShift(p));
        status = CL_SUCCESS;
        // The view starts offset bytes before p, so its size grows by the same amount and kernels
        // must add the offset.
        ConvertToClmem(handle, static_cast<char*>(p) - *offset, bytes + static_cast<size_t>(*offset), mem, &status);
        if (status == CL_SUCCESS && *mem == nullptr) {
            status = CL_INVALID_MEM_OBJECT;
        }
    }
    if (status != CL_SUCCESS) {
        LOGE("[GPU]: convert %s error. status = %d \n", name, status);
    }
    return status;
}

DrcLaunch DrcLaunchOf(size_t items, size_t rows)
{
    // Rounds v up to a multiple of m: 17 items become 32.
    auto up = [](size_t v, size_t m) { return (v + m - 1) / m * m; };
    return {{up(items, kDrcGroupItems), up(rows, kDrcGroupRows)}, {kDrcGroupItems, kDrcGroupRows}};
}
