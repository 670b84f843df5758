// One base buffer per pool buffer, sub-buffers cut from it: how the OpenCL handle
// (opencl_handle.h) and the framework adapter (framework_ocl_adapter.h) wrap a block of the host's
// pool without a copy. Each caller keeps its bases in a map of its own (keyed by pool buffer id, and owner where it has
// several),
// under its own lock, and imports a missing base its own way.
#pragma once
#include <CL/cl.h>

#include <cstdint>

// Where a block lies in its pool buffer, as its IBuf tells.
struct PoolPlace {
    int fd;             // the pool buffer's shared descriptor
    uint32_t bufferId;  // the pool buffer's id
    uint32_t offset;    // the block's offset inside it
    uint32_t poolSize;  // the pool buffer's size
    uint32_t size;      // the block's size
};

// A base just imported by importBase: itself, or null after logging "<caller>, Error: <importName>
// failed status=%d" (a null base without an error gives -38), a failed import's buffer released.
cl_mem CheckImportedBase(cl_mem base, cl_int* status, const char* caller, const char* importName);

// The block's buffer once its pool buffer's base is known. A base just imported (newBase) for a
// block at offset 0 is the result itself, the caller's alone; otherwise a region {offset, size}
// of the base is cut. Null on failure ("clCreateSubBuffer failed!", *status the error), a new base
// released again.
cl_mem CutPoolBlock(cl_mem base, bool newBase, const PoolPlace& place, cl_int* status);

// Logs "insert new base clMem<%d, %p>, shareFD:%d".
void LogNewPoolBase(const PoolPlace& place, cl_mem base);

// What a block at offset 0 of a pool buffer without a base gets.
enum class FirstBlockUse {
    kWholeImport,  // the whole import, which stays out of the map
    kKeepBase,     // a region of the import, which is entered in the map for the blocks after it
};

// The block's buffer: a region of its pool buffer's base (`bases` at `key`), or of a base imported with
// importBase(cl_int* status) and then entered in `bases`; a block at offset 0 of a pool buffer
// without a base as `firstBlock` says. Null on failure with *status the error; the map is then
// unchanged.
template <typename BaseMap, typename ImportBase>
cl_mem PoolBlockClMem(BaseMap& bases, const typename BaseMap::key_type& key, const PoolPlace& place,
                      ImportBase importBase, const char* caller, const char* importName, cl_int* status,
                      FirstBlockUse firstBlock = FirstBlockUse::kWholeImport)
{
    cl_mem base = nullptr;
    bool newBase = false;
    auto found = bases.find(key);
    if (found != bases.end()) {
        base = found->second;
    } else {
        *status = CL_SUCCESS;
        base = CheckImportedBase(importBase(status), status, caller, importName);
        if (base == nullptr) {
            return nullptr;
        }
        newBase = true;
    }
    const bool keepBase = newBase && firstBlock == FirstBlockUse::kKeepBase;
    cl_mem block = CutPoolBlock(base, newBase && !keepBase, place, status);
    if (block == nullptr && keepBase) {
        clReleaseMemObject(base);
    }
    if (block != nullptr && newBase && block != base) {
        bases[key] = base;
        LogNewPoolBase(place, base);
    }
    return block;
}
