/*
 * Settles who releases a base buffer when an import or a cut fails, and makes sure a null result
 * comes with an error status.
 */
#include "gpu/pool_cl_mem.h"

#include "common/log.h"

cl_mem CheckImportedBase(cl_mem base, cl_int* status, const char* caller, const char* importName)
{
    if (base != nullptr && *status == CL_SUCCESS) {
        return base;
    }
    // Only a null base gets here with CL_SUCCESS, which the caller would misread.
    if (*status == CL_SUCCESS) {
        *status = CL_INVALID_MEM_OBJECT;
    }
    LOGE("%s, Error: %s failed status=%d", caller, importName, *status);
    if (base != nullptr) {
        clReleaseMemObject(base);
    }
    return nullptr;
}

cl_mem CutPoolBlock(cl_mem base, bool newBase, const PoolPlace& place, cl_int* status)
{
    // No cut is needed at offset 0, but the result then spans the whole import, not just
    // place.size bytes.
    if (place.offset == 0 && newBase) {
        *status = CL_SUCCESS;
        return base;
    }
    // A base kept in a map is never handed out itself: a region at origin 0 has an owner of its own.
    cl_buffer_region region = {place.offset, place.size};
    *status = CL_SUCCESS;
    cl_mem block = clCreateSubBuffer(base, 0, CL_BUFFER_CREATE_TYPE_REGION, &region, status);
    if (block != nullptr && *status == CL_SUCCESS) {
        return block;
    }
    LOGE("clCreateSubBuffer failed!");
    if (block != nullptr) {
        clReleaseMemObject(block);
    }
    // A base passed as new has no other owner; one meant for a map comes with false and stays the
    // caller's to release.
    if (newBase) {
        clReleaseMemObject(base);
    }
    if (*status == CL_SUCCESS) {
        *status = CL_INVALID_MEM_OBJECT;
    }
    return nullptr;
}

void LogNewPoolBase(const PoolPlace& place, cl_mem base)
{
    LOGI("insert new base clMem<%d, %p>, shareFD:%d", static_cast<int>(place.bufferId), static_cast<void*>(base),
         place.fd);
}
