/*
 * Wraps host bytes or pool blocks as OpenCL buffers that a shared pointer releases. Both
 * conversions first reload the context and import function from the session, so a restarted
 * runtime is noticed at the next call and the bases of the old context are dropped before the map
 * is used again. Pool blocks then go through the base map under the mutex, while plain buffers
 * need the mutex only to read the context. A failure gives an empty pointer and an error in the
 * status.
 */
#include "gpu/framework_ocl_adapter.h"

#include "common/log.h"
#include "gpu/pool_cl_mem.h"
#include "gpu/rvt_session.h"

namespace ZKC {
namespace {

// Takes over the one reference that mem came with and adds none, so the caller must not release it
// as well.
ClMemShared Own(cl_mem mem)
{
    return ClMemShared(mem, [](cl_mem owned) { clReleaseMemObject(owned); });
}

ClMemShared Fail(cl_int* status, cl_int value)
{
    *status = value;
    return ClMemShared();
}

// Expects a non-null ibuf. The conversion calls these five without a further check.
bool HasPoolCallbacks(const IBuf* ibuf)
{
    return ibuf->getSharedFD != nullptr && ibuf->getBufferId != nullptr && ibuf->getOffset != nullptr &&
           ibuf->getPoolSize != nullptr && ibuf->getSize != nullptr;
}

}  // namespace

RVTOCLAdpter* RVTOCLAdpter::GetInstance()
{
    static RVTOCLAdpter adapter;
    return &adapter;
}

// A failure here is only logged and the object stays usable, since each conversion loads the
// interface again.
RVTOCLAdpter::RVTOCLAdpter()
{
    baseMap_.max_load_factor(1.0f);
    if (RVT::GetOCLInterface(GetRvtSession()) == nullptr) {
        LOGE("Get RVT OCLInterface Failed!");
        return;
    }
    if (!LoadOCLInterface()) {
        LOGE("LoadOCLInterface Failed!");
    }
}

RVTOCLAdpter::~RVTOCLAdpter() = default;  // bases stay: the runtime may be gone at exit

bool RVTOCLAdpter::LoadOCLInterface()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return LoadLocked();
}

bool RVTOCLAdpter::LoadLocked()
{
    RVT::IOCLInterface* interface = RVT::GetOCLInterface(GetRvtSession());
    cl_context context = interface != nullptr ? interface->GetContext() : nullptr;
    RVT::ImportMemoryArmFn import = interface != nullptr ? interface->GetImportMemoryARM() : nullptr;
    // Compared before context_ is overwritten. A missing interface gives a null context, which
    // also differs from a stored one and drops its bases.
    if (context != context_) {
        // Bases of another context must not be cut for this one.
        ReleaseBasesLocked();
    }
    context_ = context;
    clImportMemoryARM_ = import;
    if (context_ == nullptr || clImportMemoryARM_ == nullptr) {
        LOGE("LoadOCLInterface Failed!");
        return false;
    }
    return true;
}

ClMemShared RVTOCLAdpter::CreateClMem(void* host, size_t size, cl_int* status)
{
    cl_int local = CL_SUCCESS;
    status = status != nullptr ? status : &local;
    cl_context context = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!LoadLocked()) {
            return Fail(status, CL_INVALID_CONTEXT);
        }
        context = context_;
    }
    const cl_mem_flags flags = CL_MEM_READ_WRITE | (host != nullptr ? CL_MEM_COPY_HOST_PTR : CL_MEM_ALLOC_HOST_PTR);
    *status = CL_SUCCESS;
    cl_mem mem = clCreateBuffer(context, flags, size, host, status);
    if (mem == nullptr || *status != CL_SUCCESS) {
        LOGE("%s, Error: clCreateBuffer failed status=%d", __FUNCTION__, *status);
        if (mem != nullptr) {
            clReleaseMemObject(mem);
        }
        // A null buffer reported with CL_SUCCESS becomes CL_OUT_OF_RESOURCES, so an empty result
        // does not come with a success status.
        return Fail(status, *status != CL_SUCCESS ? *status : CL_OUT_OF_RESOURCES);
    }
    return Own(mem);
}

ClMemShared RVTOCLAdpter::ConverIBufToClMem(IBuf* ibuf, cl_int* status)
{
    cl_int local = CL_SUCCESS;
    status = status != nullptr ? status : &local;
    // Held to the end, because the import reads context_ and the import function, and the base map
    // may change.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!LoadLocked()) {
        return Fail(status, CL_INVALID_VALUE);
    }
    if (ibuf == nullptr || !HasPoolCallbacks(ibuf)) {
        LOGW("ibuf %p is invalid!", static_cast<void*>(ibuf));
        return Fail(status, CL_INVALID_VALUE);
    }
    int fd = ibuf->getSharedFD(ibuf);
    // Descriptor 0 is refused like the negative ones.
    if (fd < 1) {
        LOGE("mempool shareFD[%d] is invalid, return nullptr", fd);
        return Fail(status, CL_INVALID_MEM_OBJECT);
    }
    const PoolPlace place = {fd, ibuf->getBufferId(ibuf), ibuf->getOffset(ibuf), ibuf->getPoolSize(ibuf),
                             ibuf->getSize(ibuf)};
    // Imports the whole pool buffer, not just the block, so that later blocks of the same pool can
    // be cut from it. The zero ends the property list.
    auto importBase = [this, &place](cl_int* importStatus) -> cl_mem {
        const int64_t properties[] = {RVT::kImportTypeArm, RVT::kImportTypeDmaBufArm, 0};
        int descriptor = place.fd;
        return clImportMemoryARM_(context_, CL_MEM_READ_WRITE, properties, &descriptor, place.poolSize,
                                  importStatus);
    };
    // The result owns its buffer; a base of the map keeps the map's own reference.
    cl_mem block = PoolBlockClMem(baseMap_, place.bufferId, place, importBase, __FUNCTION__, "importMemFn", status);
    return block != nullptr ? Own(block) : Fail(status, *status);
}

void RVTOCLAdpter::ReleaseBaseClMem()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ReleaseBasesLocked();
}

// The caller holds the mutex. Clearing the map afterwards leaves no released handle to cut from.
void RVTOCLAdpter::ReleaseBasesLocked()
{
    for (const auto& entry : baseMap_) {
        clReleaseMemObject(entry.second);
    }
    baseMap_.clear();
}

size_t RVTOCLAdpter::GetBaseClMemCount()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return baseMap_.size();
}

}  // namespace ZKC
