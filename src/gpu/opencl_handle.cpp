/*
 * Turns memory-pool allocations into OpenCL buffers and keeps the books on them, beside one
 * process-wide handle filled from the RVT session. InitRVTOpenCLHandle picks the import routine
 * for the device; ConvertToClmem then imports a whole pool buffer as a base for the current owner
 * and takes the block's buffer from it, while ConvertIbufToClmem imports one allocation directly.
 * A base goes away through FreeBaseClMem for its owner, or through ReleaseClBasesOfBlock when its
 * last block is freed. The owner is kept per thread, so a thread has to set it before it converts
 * or cleans up. One mutex guards the maps, and functions ending in NoLock expect it to be held.
 */
#include "gpu/opencl_handle.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <utility>

#include "common/log.h"
#include "common/mem_pool.h"
#include "gpu/cl_block_release.h"
#include "gpu/kernel_launch.h"
#include "gpu/pool_cl_mem.h"
#include "gpu/rvt_session.h"

namespace {

// The value kept per tracked buffer. The owner lets FreeBaseClMem drop the records of one handle
// and leave those of the others.
struct TrackedClMem {
    void* hostPtr;      // the pool address it was made for
    const void* owner;  // the handle current on the thread that made it
};

// (owner, pool buffer id): each handle has its own bases.
using BaseKey = std::pair<const void*, uint32_t>;

// The base maps change together: for each key, blocksOfBase equals the number of basesOfBlock
// entries naming that key. Breaking this would release a base too early or keep it too long.
struct OpenclGlobals {
    std::mutex mutex;
    std::map<cl_mem, TrackedClMem> clMemList;  // tracked buffers
    // Not the same as clMemList.size(): FreeBaseClMem erases left-over records without lowering
    // this count, so buffers that were not released still show in ShowClMemLeak.
    std::atomic<int32_t> gpuClMemCount{0};     // live tracked buffers, never reset
    // Base over the whole pool buffer, kept for the request (FreeBaseClMem) or until the last
    // pool block cut from it is freed (ReleaseClBasesOfBlock).
    std::map<BaseKey, cl_mem> baseClMemMap;
    // A multimap because several owners can convert the same block, each from a base of its own.
    std::multimap<uintptr_t, BaseKey> basesOfBlock;  // pool block start -> the bases it was cut from
    std::map<BaseKey, int> blocksOfBase;             // blocks cut from each base, counted once each
};

// Null until the thread calls SetClMemOwner; work done before that is booked under the null owner.
thread_local const void* t_clMemOwner = nullptr;

// Built on first use and never destroyed: task threads may still release buffers at exit.
OpenclGlobals& InitOpenclGlobals()
{
    // C++ runs the initialisation of a local static once even when several threads arrive
    // together, so no lock is needed here.
    static OpenclGlobals* globals = new OpenclGlobals;
    return *globals;
}

OpenclHandle g_RVTOpenclHandle = {};
// Null selects the real clCreateBuffer. It is atomic because it is set without the mutex.
std::atomic<CreateBufferFn> g_qcomCreateBuffer{nullptr};

// 0, -38 without a descriptor callback, -30 without another one.
cl_int ReadPoolPlace(IBuf* ibuf, PoolPlace* place)
{
    // The callbacks are all checked before the first one is called, so place is either filled
    // completely or left untouched.
    if (ibuf->getSharedFD == nullptr) {
        LOGE("ibuf %p has no getSharedFD", static_cast<void*>(ibuf));
        return CL_INVALID_MEM_OBJECT;
    }
    if (ibuf->getBufferId == nullptr || ibuf->getOffset == nullptr || ibuf->getPoolSize == nullptr ||
        ibuf->getSize == nullptr) {
        LOGE("ibuf %p lacks getBufferId, getOffset, getPoolSize or getSize", static_cast<void*>(ibuf));
        return CL_INVALID_VALUE;
    }
    place->fd = ibuf->getSharedFD(ibuf);
    place->bufferId = ibuf->getBufferId(ibuf);
    place->offset = ibuf->getOffset(ibuf);
    place->poolSize = ibuf->getPoolSize(ibuf);
    place->size = ibuf->getSize(ibuf);
    return CL_SUCCESS;
}

void NoteBlockOfBaseNoLock(OpenclGlobals& g, const void* start, const BaseKey& key)
{
    // Converting the same block twice for one owner adds one entry, not two. Two different blocks
    // of one base bring its count to 2, and the base then lasts until both are freed.
    auto range = g.basesOfBlock.equal_range(reinterpret_cast<uintptr_t>(start));
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == key) {
            return;
        }
    }
    g.basesOfBlock.emplace(reinterpret_cast<uintptr_t>(start), key);
    g.blocksOfBase[key]++;
}

cl_int ReleaseBaseNoLock(OpenclGlobals& g, std::map<BaseKey, cl_mem>::iterator base)
{
    const int id = static_cast<int>(base->first.second);
    LOGI("release clBase Mem: <%d %p>", id, static_cast<void*>(base->second));
    const cl_int status = clReleaseMemObject(base->second);
    if (status != CL_SUCCESS) {
        LOGE("clReleaseMemObject return failed! <%d %p>", id, static_cast<void*>(base->second));
    }
    // Uses the key stored in the base's own map node, so it must run before that node is erased.
    // Both entries go even when the release failed, so the base is not released a second time.
    g.blocksOfBase.erase(base->first);
    g.baseClMemMap.erase(base);
    return status;
}

void TrackNoLock(OpenclGlobals& g, cl_mem mem, void* hostPtr)
{
    g.clMemList[mem] = TrackedClMem{hostPtr, t_clMemOwner};
    g.gpuClMemCount++;
}

// Drops a tracked buffer; the pool address it was made for, or null when it was not tracked.
void* UntrackNoLock(OpenclGlobals& g, cl_mem mem)
{
    auto found = g.clMemList.find(mem);
    // A buffer that was not tracked leaves the count alone, so releasing a foreign one cannot push
    // it down.
    if (found == g.clMemList.end()) {
        return nullptr;
    }
    // Can itself be null, for a buffer CreatClBuffer made without a host pointer. The callers only
    // log the value.
    void* hostPtr = found->second.hostPtr;
    g.clMemList.erase(found);
    g.gpuClMemCount--;
    return hostPtr;
}

// Returns what it stores, so a caller can report the same code through its return value and
// through an optional status pointer in one statement.
cl_int SetStatus(cl_int* status, cl_int value)
{
    if (status != nullptr) {
        *status = value;
    }
    return value;
}

}  // namespace

void SetClMemOwner(const void* owner)
{
    t_clMemOwner = owner;
}

const void* GetClMemOwner()
{
    return t_clMemOwner;
}

// The address stays the same for the life of the process; InitRVTOpenCLHandle and
// ClearOpenclHandle replace the contents behind it.
OpenclHandle* GetOpenclHandle()
{
    return &g_RVTOpenclHandle;
}

std::mutex& GetOpenclMutex()
{
    return InitOpenclGlobals().mutex;
}

cl_int GetPlatform(cl_context context, int* platform)
{
    cl_device_id device = nullptr;
    // There is room for one device only. OpenCL reports an error when the result does not fit, so
    // a context with several devices ends here.
    cl_int status = clGetContextInfo(context, CL_CONTEXT_DEVICES, sizeof(device), &device, nullptr);
    if (status != CL_SUCCESS) {
        LOGE("clGetContextInfo CL_CONTEXT_DEVICES failed!");
        return status;
    }
    char vendor[128] = {};
    status = clGetDeviceInfo(device, CL_DEVICE_VENDOR, sizeof(vendor), vendor, nullptr);
    if (status != CL_SUCCESS) {
        LOGE("clGetDeviceInfo CL_DEVICE_VENDOR failed!");
        return status;
    }
    // Guarantees a terminator for the strcmp calls in PlatformOfDevice, even if the vendor string
    // fills the array.
    vendor[sizeof(vendor) - 1] = '\0';
    if (platform == nullptr) {
        return CL_INVALID_VALUE;
    }
    cl_device_type type = 0;
    status = clGetDeviceInfo(device, CL_DEVICE_TYPE, sizeof(type), &type, nullptr);
    if (status != CL_SUCCESS) {
        LOGE("clGetDeviceInfo CL_DEVICE_TYPE failed!");
        return status;
    }
    *platform = PlatformOfDevice(vendor, type);
    if (*platform == PLATFORM_CPU) {
        LOGI("CPU device of vendor %s: dma-buf import through the session", vendor);
    }
    return CL_SUCCESS;
}

int PlatformOfDevice(const char* vendor, cl_device_type type)
{
    // The vendor decides before the type, and the comparison is exact and case-sensitive. A CPU
    // device with vendor "ARM" is therefore PLATFORM_ARM, and only CPU devices of other vendors
    // become PLATFORM_CPU.
    if (strcmp(vendor, "ARM") == 0) {
        return PLATFORM_ARM;
    }
    if (strcmp(vendor, "QUALCOMM") == 0) {
        return PLATFORM_QCOM;
    }
    // The device type is a bit field, so the CPU bit is tested with a mask instead of comparing
    // the whole value.
    return (type & CL_DEVICE_TYPE_CPU) != 0 ? PLATFORM_CPU : PLATFORM_UNSUPPORTED;
}

bool InitRVTOpenCLHandle()
{
    if (RVT::GetOCLInterface(GetRvtSession()) == nullptr) {
        LOGE("GetOCLInterface Failed!!!");
        return false;
    }
    // Filled aside and stored only when complete: a failed start leaves another live handle's
    // state alone.
    OpenclHandle fresh = {};
    fresh.cmdQueueGPU = RVT::GetOCLInterface(GetRvtSession())->GetCommandQueue();
    fresh.context = RVT::GetOCLInterface(GetRvtSession())->GetContext();
    fresh.program = RVT::GetOCLInterface(GetRvtSession())->GetProgram();
    int platform = PLATFORM_UNSUPPORTED;
    if (GetPlatform(fresh.context, &platform) != CL_SUCCESS) {
        LOGE("GetPlatform Failed!");
        return false;
    }
    LOGI("Platform = %d ", platform);
    if (platform != PLATFORM_ARM && platform != PLATFORM_QCOM && platform != PLATFORM_CPU) {
        LOGE("UnSupport Platform!");
        return false;
    }
    if (fresh.cmdQueueGPU == nullptr || fresh.program == nullptr || fresh.context == nullptr) {
        LOGE("GetOCLInterface Failed!!!");
        return false;
    }
    // The Qualcomm routine goes through clCreateBuffer and needs no extra entry point. The other
    // two platforms share the Arm import function, without which the start fails.
    if (platform == PLATFORM_QCOM) {
        fresh.createMemFromFd = CreateClMemFromFdQcom;
    } else {
        fresh.clImportMemoryARM_func = RVT::GetOCLInterface(GetRvtSession())->GetImportMemoryARM();
        if (fresh.clImportMemoryARM_func == nullptr) {
            LOGE("GetOCLInterface Failed!!!");
            return false;
        }
        LOGI("clImportMemoryARM_func:%p", reinterpret_cast<void*>(fresh.clImportMemoryARM_func));
        fresh.createMemFromFd = CreateClMemFromFdArm;
    }
    {
        // The conversions read the handle under this same mutex, so they see either the old
        // contents or the complete new ones.
        std::lock_guard<std::mutex> lock(GetOpenclMutex());
        g_RVTOpenclHandle = fresh;
    }
    LOGI("g_RVTOpenclHandle:%p, oclCtx.cmdQueueGPU:%p, program:%p, oclCtx.context:%p ",
         static_cast<void*>(&g_RVTOpenclHandle), static_cast<void*>(fresh.cmdQueueGPU),
         static_cast<void*>(fresh.program), static_cast<void*>(fresh.context));
    return true;
}

void SetQcomCreateBufferForTest(CreateBufferFn createBuffer)
{
    // Passing null brings back the real clCreateBuffer.
    g_qcomCreateBuffer = createBuffer;
}

cl_mem CreateClMemFromFdQcom(cl_context context, void* hostPtr, int fd, size_t size, cl_int* status)
{
    QcomIonHostPtr record = {};
    record.allocationType = kMemIonHostPtrQcom;
    record.hostCachePolicy = kMemHostWritebackQcom;
    record.ionFiledesc = fd;
    record.ionHostptr = hostPtr;
    // With the Qualcomm extension flag the host pointer argument is the address of a record
    // describing the ION memory, not the memory itself, which is why &record is passed below.
    const cl_mem_flags flags = kMemExtHostPtrQcom | CL_MEM_USE_HOST_PTR | CL_MEM_READ_WRITE;
    CreateBufferFn createBuffer = g_qcomCreateBuffer.load();
    if (createBuffer == nullptr) {
        createBuffer = clCreateBuffer;
    }
    return createBuffer(context, flags, size, &record, status);
}

cl_mem CreateClMemFromFdArm(cl_context context, void* hostPtr, int fd, size_t size, cl_int* status)
{
    (void)hostPtr;
    // The routine is given no handle, so the entry point comes from the global one, and
    // InitRVTOpenCLHandle must have filled it on this path.
    RVT::ImportMemoryArmFn import = g_RVTOpenclHandle.clImportMemoryARM_func;
    if (import == nullptr) {
        LOGE("no memory import entry point");
        SetStatus(status, CL_INVALID_VALUE);
        return nullptr;
    }
    // Name and value pairs closed by a 0, as the Arm import extension expects. For a dma-buf the
    // extension takes the address of the descriptor, hence the local copy below.
    const int64_t properties[] = {RVT::kImportTypeArm, RVT::kImportTypeDmaBufArm, 0};
    int descriptor = fd;
    return import(context, CL_MEM_READ_WRITE, properties, &descriptor, size, status);
}

// Finds the pool's record for the address, reads where the block lies, and lets PoolBlockClMem
// produce its buffer from the owner's base. The return value and *status carry the same code.
// Failures before PoolBlockClMem leave *out as it was; a failure inside it sets *out to null.
cl_int ConvertToClmem(OpenclHandle* handle, char* hostPtr, size_t bytes, cl_mem* out, cl_int* status)
{
    (void)bytes;  // the buffer covers the whole allocation
    qra_algo_mem_allocator_t* allocator = GetAllocator();
    if (handle == nullptr || out == nullptr || hostPtr == nullptr || allocator == nullptr ||
        allocator->get_ibuf == nullptr) {
        LOGE("invalid param: buffer: %p", static_cast<void*>(hostPtr));
        return SetStatus(status, CL_INVALID_VALUE);
    }
    IBuf* ibuf = allocator->get_ibuf(hostPtr);
    if (ibuf == nullptr) {
        LOGW("buffer %p is not allocator from graphicbuffer!", static_cast<void*>(hostPtr));
        return SetStatus(status, CL_INVALID_VALUE);
    }
    OpenclGlobals& g = InitOpenclGlobals();
    // Held from reading the place to tracking the result, so two threads converting blocks of one
    // pool buffer for the same owner cannot both import it.
    std::lock_guard<std::mutex> lock(g.mutex);
    PoolPlace place = {};
    cl_int ret = ReadPoolPlace(ibuf, &place);
    if (ret != CL_SUCCESS) {
        return SetStatus(status, ret);
    }
    // A descriptor of 0 is refused together with the negative ones.
    if (place.fd < 1) {
        LOGE("mempool shareFD[ %d ] is invalid, return nullptr", place.fd);
        return SetStatus(status, CL_INVALID_MEM_OBJECT);
    }
    auto importBase = [handle, hostPtr, &place](cl_int* importStatus) -> cl_mem {
        if (handle->createMemFromFd == nullptr) {
            LOGE("no memory import routine for buffer %p", static_cast<void*>(hostPtr));
            *importStatus = CL_INVALID_VALUE;
            return nullptr;
        }
        // Imports the pool buffer and not just the block: for a block at offset 4096 the start is
        // hostPtr - 4096 and the length is poolSize.
        return handle->createMemFromFd(handle->context, hostPtr - place.offset, place.fd, place.poolSize,
                                       importStatus);
    };
    // Each handle has bases of its own, released with its clean-up or with the last block cut
    // from them: a pool buffer is imported once, not around every call.
    const BaseKey baseKey(t_clMemOwner, place.bufferId);
    cl_mem result = PoolBlockClMem(g.baseClMemMap, baseKey, place, importBase, __FUNCTION__, "Convert2ClMem", &ret,
                                   FirstBlockUse::kKeepBase);
    *out = result;
    if (result == nullptr) {
        return SetStatus(status, ret);
    }
    // Noted only after a success, under the address that ReleaseClBasesOfBlock will later look up
    // when the block is freed.
    NoteBlockOfBaseNoLock(g, hostPtr, baseKey);
    LOGI("Create cl mem:%p, hostPrt:%p", static_cast<void*>(result), static_cast<void*>(hostPtr));
    TrackNoLock(g, result, hostPtr);
    return SetStatus(status, CL_SUCCESS);
}

// Imports the allocation by itself, without a base. FreeBaseClMem therefore does not release the
// result; the caller has to, with ReleaseClMem or CL_RELEASE_MEM.
cl_mem ConvertIbufToClmem(OpenclHandle* handle, IBuf* ibuf)
{
    if (handle == nullptr || ibuf == nullptr) {
        LOGE("invalid param: buffer: %p", static_cast<void*>(ibuf));
        return nullptr;
    }
    if (ibuf->getSharedFD == nullptr || ibuf->getSize == nullptr || ibuf->getAddress == nullptr ||
        ibuf->getOffset == nullptr) {
        LOGE("ibuf %p lacks getSharedFD, getSize, getAddress or getOffset", static_cast<void*>(ibuf));
        return nullptr;
    }
    int fd = ibuf->getSharedFD(ibuf);
    int size = static_cast<int>(ibuf->getSize(ibuf));
    if (fd < 1 || size <= 0) {
        LOGE("invalid param: buffer size: %d buffer shareFD:%d", size, fd);
        return nullptr;
    }
    char* address = static_cast<char*>(ibuf->getAddress(ibuf));
    uint32_t offset = ibuf->getOffset(ibuf);
    if (offset != 0) {
        // The import starts at the pool buffer's start: it would not hold this allocation.
        LOGE("ibuf %p lies at offset %u of its pool buffer, convert refused", static_cast<void*>(ibuf), offset);
        return nullptr;
    }
    OpenclGlobals& g = InitOpenclGlobals();
    std::lock_guard<std::mutex> lock(g.mutex);
    if (handle->createMemFromFd == nullptr) {
        LOGE("no memory import routine for buffer %p", static_cast<void*>(address));
        return nullptr;
    }
    cl_int status = CL_SUCCESS;
    cl_mem mem = handle->createMemFromFd(handle->context, address, fd, static_cast<size_t>(size), &status);
    if (status != CL_SUCCESS || mem == nullptr) {
        LOGE("buffer %p convert failed!!!", static_cast<void*>(address));
        return nullptr;
    }
    TrackNoLock(g, mem, address);
    LOGI("Create cl mem:%p, hostPrt:%p", static_cast<void*>(mem), static_cast<void*>(address));
    return mem;
}

// Goes by the allocation's host address through ConvertToClmem. Unlike ConvertIbufToClmem it
// therefore accepts an allocation at a non-zero offset and uses the owner's base.
cl_mem ConvertIbufToClmemInside(OpenclHandle* handle, IBuf* ibuf)
{
    qra_algo_mem_allocator_t* allocator = GetAllocator();
    if (ibuf == nullptr || allocator == nullptr || allocator->get_ibuf == nullptr) {
        LOGE("invalid param: ibuf: %p", static_cast<void*>(ibuf));
        return nullptr;
    }
    void* address = ibuf->getAddress ? ibuf->getAddress(ibuf) : nullptr;
    if (address == nullptr) {
        LOGW("buffer %p is not allocator from graphicbuffer!", address);
        return nullptr;
    }
    cl_mem mem = nullptr;
    cl_int status = CL_SUCCESS;
    // A missing callback may give 0 here, because ConvertToClmem ignores the size it is passed.
    size_t size = ibuf->getSize ? ibuf->getSize(ibuf) : 0;
    cl_int ret = ConvertToClmem(handle, static_cast<char*>(address), size, &mem, &status);
    if (ret != CL_SUCCESS) {
        LOGE("ConvertIbufToClmem error. ibuf=%p, ret=%d", static_cast<void*>(ibuf), ret);
        return nullptr;
    }
    return mem;
}

cl_mem CreatClBuffer(cl_context context, cl_mem_flags flags, size_t size, void* hostPtr, cl_int* status)
{
    OpenclGlobals& g = InitOpenclGlobals();
    std::lock_guard<std::mutex> lock(g.mutex);
    LOGI("cl_mem buffer create MALLOC count %d\n", g.gpuClMemCount.load() + 1);
    cl_int ret = CL_SUCCESS;
    cl_mem mem = clCreateBuffer(context, flags, size, hostPtr, &ret);
    SetStatus(status, ret);
    LOGI("Create cl mem:%p, hostPtr:%p", static_cast<void*>(mem), hostPtr);
    // Only a buffer that was really made is tracked; a failed creation leaves the count unchanged,
    // although the log above already showed the next number.
    if (ret == CL_SUCCESS && mem != nullptr) {
        TrackNoLock(g, mem, hostPtr);
    }
    return mem;
}

cl_int ReleaseClMem(cl_mem* mem)
{
    if (mem == nullptr || *mem == nullptr) {
        LOGE("CL_INVALID_MEM_OBJECT, clPtr is nullptr.\n");
        return CL_INVALID_MEM_OBJECT;
    }
    OpenclGlobals& g = InitOpenclGlobals();
    std::lock_guard<std::mutex> lock(g.mutex);
    // Untracked before the release and whatever its result. The caller's pointer, by contrast, is
    // cleared only when OpenCL accepted the release.
    void* hostPtr = UntrackNoLock(g, *mem);
    LOGI("Release cl mem:%p, hostPtr:%p. g_gpuClMemCount:%d", static_cast<void*>(*mem), hostPtr,
         g.gpuClMemCount.load());
    cl_int status = clReleaseMemObject(*mem);
    if (status == CL_SUCCESS) {
        *mem = nullptr;
    }
    return status;
}

// Takes the handle by value, so the caller's copy stays set and must not be used again. A null
// handle is ignored, and *status is left alone.
void CL_RELEASE_MEM(cl_mem mem, cl_int* status)
{
    if (mem == nullptr) {
        return;
    }
    OpenclGlobals& g = InitOpenclGlobals();
    std::lock_guard<std::mutex> lock(g.mutex);
    cl_int ret = clReleaseMemObject(mem);
    if (ret != CL_SUCCESS) {
        LOGE("%s, Error: clReleaseMemObject(%p) status=%d\n", __FUNCTION__, static_cast<void*>(mem), ret);
        // Written only on failure: a status that starts as CL_SUCCESS can be passed to a row of
        // these calls and still holds an error at the end.
        SetStatus(status, ret);
    }
    void* hostPtr = UntrackNoLock(g, mem);
    LOGI("Release cl mem:%p, hostPtr:%p. g_gpuClMemCount:%d", static_cast<void*>(mem), hostPtr,
         g.gpuClMemCount.load());
}

// Cleans up for the calling thread's current owner only, so SetClMemOwner must have named the
// right handle first. It takes the mutex itself and must not be called with it held.
cl_int FreeBaseClMem()
{
    LOGI("Enter:%s", __FUNCTION__);
    OpenclGlobals& g = InitOpenclGlobals();
    std::lock_guard<std::mutex> lock(g.mutex);
    cl_int result = CL_SUCCESS;
    for (auto it = g.baseClMemMap.begin(); it != g.baseClMemMap.end();) {
        // Fetched before the release, which erases the current entry and makes its iterator
        // unusable.
        auto next = std::next(it);
        if (it->first.first == t_clMemOwner) {
            const cl_int status = ReleaseBaseNoLock(g, it);
            // Keeps going after a failure and returns the last error met, or CL_SUCCESS when there
            // was none.
            result = status != CL_SUCCESS ? status : result;
        }
        it = next;
    }
    // The owner's block notes have to go too. Left behind, they would later be counted against a
    // new base imported under the same key.
    for (auto it = g.basesOfBlock.begin(); it != g.basesOfBlock.end();) {
        it = it->second.first == t_clMemOwner ? g.basesOfBlock.erase(it) : std::next(it);
    }
    for (auto it = g.clMemList.begin(); it != g.clMemList.end();) {
        if (it->second.owner != t_clMemOwner) {
            ++it;
            continue;
        }
        LOGE("g_clMemList[%p], buffer addr: %p not release", static_cast<void*>(it->first), it->second.hostPtr);
        // Only the record is dropped. The buffer is not released here, and gpuClMemCount still
        // includes it.
        it = g.clMemList.erase(it);
    }
    LOGI("Exit:%s", __FUNCTION__);
    return result;
}

// Gives up the freed block for each owner that converted it, not just the calling thread's. The
// address must be the one that was converted, and a block that was never converted finds no entry
// and changes nothing.
void ReleaseClBasesOfBlock(const void* block)
{
    OpenclGlobals& g = InitOpenclGlobals();
    std::lock_guard<std::mutex> lock(g.mutex);
    auto range = g.basesOfBlock.equal_range(reinterpret_cast<uintptr_t>(block));
    for (auto it = range.first; it != range.second;) {
        // Copied, because the next statement destroys the entry it comes from.
        const BaseKey key = it->second;
        it = g.basesOfBlock.erase(it);
        auto count = g.blocksOfBase.find(key);
        // With three blocks cut from a base, the first two frees leave 2 and 1 and move on; the
        // third reaches 0 and releases the base.
        if (count == g.blocksOfBase.end() || --count->second > 0) {
            continue;
        }
        auto base = g.baseClMemMap.find(key);
        // ReleaseBaseNoLock erases the count along with the base, so the count is erased by hand
        // only when there is no base.
        if (base != g.baseClMemMap.end()) {
            ReleaseBaseNoLock(g, base);
        } else {
            g.blocksOfBase.erase(count);
        }
    }
}

int CleanOpenclResource()
{
    // A failure here is only logged, so that the kernels are still released; the return value
    // reflects ReleaseProgram alone.
    if (FreeBaseClMem() != CL_SUCCESS) {
        LOGE("FreeBaseClMem FAIL!");
    }
    return ReleaseProgram(GetOpenclHandle());
}

int ReleaseProgram(OpenclHandle* handle)
{
    if (handle == nullptr) {
        LOGE("[GPU]: ReleaseProgram input pCtxAlgo is nullptr.\n");
        return CL_INVALID_CONTEXT;
    }
    // Releases the handle's kernels and nothing else: the program, context and queue fields keep
    // their values.
    ReleaseKernelList(handle);
    LOGI("g_resourceGpuKernel = %d \n", 0);
    return 0;
}

void ClearOpenclHandle()
{
    // Must come before the reset, as the kernels are released through the handle's contents. Bases
    // and tracked buffers are not touched here; FreeBaseClMem deals with those.
    ReleaseKernelList(GetOpenclHandle());
    std::lock_guard<std::mutex> lock(GetOpenclMutex());
    g_RVTOpenclHandle = {};
}

void ShowClMemLeak(const int* debugFlag)
{
    if (debugFlag == nullptr || *debugFlag == 0) {
        return;
    }
    // Reads the atomic count without the mutex, so buffers other threads are making or releasing
    // at that moment may or may not be included.
    int32_t count = InitOpenclGlobals().gpuClMemCount.load();
    if (count != 0) {
        LOGW("there is Memory leak in clMem, the Num of leaks is %d", count);
    } else {
        LOGI("ALL memory used in clMem be Free");
    }
}

int GetGpuClMemCount()
{
    return InitOpenclGlobals().gpuClMemCount.load();
}

size_t GetBaseClMemCount()
{
    OpenclGlobals& g = InitOpenclGlobals();
    std::lock_guard<std::mutex> lock(g.mutex);
    // Counts the bases of all owners together, not just the current one's.
    return g.baseClMemMap.size();
}

size_t GetTrackedClMemCount()
{
    OpenclGlobals& g = InitOpenclGlobals();
    std::lock_guard<std::mutex> lock(g.mutex);
    // Can be lower than GetGpuClMemCount: if one owner has two unreleased buffers and
    // FreeBaseClMem runs for it, the list loses both while the count still includes 2.
    return g.clMemList.size();
}
