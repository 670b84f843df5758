// The compute framework's OpenCL adapter: wraps host bytes or a host pool block (its IBuf) as an
// OpenCL buffer of the task-framework session's context, owned by a shared pointer that releases
// it. Pool blocks are imported through the session's memory import entry point: one base buffer
// per pool buffer, region sub-buffers cut from it (pool_cl_mem.h, shared with the OpenCL handle).
// These buffers are not tracked by the OpenCL layer (opencl_handle.h). Only the framework matrix
// (framework_mat.h) uses the adapter.
//
// The adapter's mutex guards its context, its import entry point and the base map.
#pragma once
#include <CL/cl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>

#include "pipeline/host_interface.h"
#include "rvt/rvt.h"

namespace ZKC {

// An owned cl_mem; the last owner releases it.
using ClMemShared = std::shared_ptr<std::remove_pointer_t<cl_mem>>;

class OCLAdpterInterface {
public:
    virtual ~OCLAdpterInterface() = default;
    virtual ClMemShared CreateClMem(void* host, size_t size, cl_int* status) = 0;
    virtual ClMemShared ConverIBufToClMem(IBuf* ibuf, cl_int* status) = 0;
};

class RVTOCLAdpter : public OCLAdpterInterface {
public:
    // Made on first use, destroyed at process exit.
    static RVTOCLAdpter* GetInstance();

    // Takes the context and the import entry point of the session's OpenCL interface; false when
    // either is missing. A context that changed (the runtime was restarted) drops the bases of
    // the old one.
    bool LoadOCLInterface();
    // A new read-write buffer: a copy of size bytes at host, or an allocated one for a null host.
    // Empty on failure, *status the OpenCL error.
    ClMemShared CreateClMem(void* host, size_t size, cl_int* status) override;
    // The block's buffer: a region {offset, size} of its pool buffer's base. The base itself is
    // handed out only when it was imported for a block at offset 0; a base kept in the map for
    // later blocks is never handed out. Empty on failure: *status -30 (no interface, invalid
    // IBuf), -38 (no descriptor) or the OpenCL error.
    ClMemShared ConverIBufToClMem(IBuf* ibuf, cl_int* status) override;

    // Releases the base buffers of the map (blocks handed out keep theirs alive); the end of a
    // request's use of the pool buffers.
    void ReleaseBaseClMem();
    size_t GetBaseClMemCount();

private:
    RVTOCLAdpter();
    ~RVTOCLAdpter() override;
    RVTOCLAdpter(const RVTOCLAdpter&) = delete;
    RVTOCLAdpter& operator=(const RVTOCLAdpter&) = delete;

    bool LoadLocked();
    void ReleaseBasesLocked();

    std::mutex mutex_;
    cl_context context_ = nullptr;
    RVT::ImportMemoryArmFn clImportMemoryARM_ = nullptr;
    std::unordered_map<uint32_t, cl_mem> baseMap_;  // pool buffer id -> base over the pool buffer
};

}  // namespace ZKC
