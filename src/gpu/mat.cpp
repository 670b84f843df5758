/*
 * Ties CPU memory to OpenCL buffers and keeps the two lifetimes in step. A Mat gets host memory
 * from the pool, a caller or an IBuf, and its ClMemObj is filled later, when CreateClMem,
 * CreateClBuffer or GetClMem first asks for it. ClMemObj keeps the buffer together with a byte
 * shift, because a conversion may cover a whole pool block while the data starts further in.
 * Geometry becomes bytes through MatBytes, and DropMemory undoes everything: OpenCL buffer first,
 * then the host memory if the Mat owns it.
 */
#include "gpu/mat.h"

#include <climits>

#include "common/mem_pool.h"

namespace {

// c x h x s x element size in 64 bits; -1 when negative or beyond a pool block's int size.
int64_t MatBytes(int c, int h, int s, int type)
{
    // The cast widens the whole product: 1 x 50000 x 50000 of type 0 is 2500000000, which an int
    // could not hold and which is above INT32_MAX, so the result is -1. Width takes no part, as
    // the stride s already covers a row.
    int64_t bytes = static_cast<int64_t>(c) * h * s * MatElemSize(type);
    return (c < 0 || h < 0 || s < 0 || bytes > INT32_MAX) ? -1 : bytes;
}

}  // namespace

// ---- ClMemObj -------------------------------------------------------------------------------

int ClMemObj::CreateClMemObj(char* data, unsigned bytes, bool flush)
{
    OpenclHandle* handle = GetOpenclHandle();
    if (handle == nullptr) {
        LOGE("Input pGpuHandle is nullptr.");
        return CL_INVALID_VALUE;
    }
    if (data == nullptr) {
        LOGE("Input cpuBuf is nullptr.");
        return CL_INVALID_VALUE;
    }
    // A filled holder is refused, since overwriting mem would lose the reference it holds; empty
    // it with ReleaseMemCl first.
    if (mem != nullptr) {
        LOGE("The cl mem obj has been created already.");
        return CL_INVALID_MEM_OBJECT;
    }
    // The flush comes before the conversion so that CPU writes have left the cache by the time a
    // kernel can read the buffer.
    if (flush && !FlushCache(data)) {
        LOGE("FlushCache %p fail.", static_cast<void*>(data));
        return CL_INVALID_MEM_OBJECT;
    }
    // Stepping back by shift gives the start of the block, and kernels add shift to find the data
    // again: data 256 bytes into its block gives shift 256 and a conversion from data - 256.
    shift = static_cast<int32_t>(GetMemShift(data));
    cl_int status = CL_SUCCESS;
    ConvertToClmem(handle, data - shift, bytes, &mem, &status);
    if (status == CL_SUCCESS && mem != nullptr) {
        return 0;
    }
    // Both fields are reset so that a failure below leaves an empty holder, which a later call may
    // fill.
    mem = nullptr;
    shift = 0;
    // Fallback: an import of the pool buffer from its start, which is the block itself only when
    // the block lies at offset 0.
    IBuf* ibuf = GetIBufByAddr(data);
    char* blockStart =
        (ibuf != nullptr && ibuf->getAddress != nullptr) ? static_cast<char*>(ibuf->getAddress(ibuf)) : nullptr;
    bool atStart = ibuf != nullptr && ibuf->getOffset != nullptr && ibuf->getOffset(ibuf) == 0 && blockStart != nullptr;
    if (!atStart) {
        LOGE("[GPU]:convert %p error. status = %d", static_cast<void*>(data), status);
        // The conversion can report success and still give no buffer; CL_INVALID_MEM_OBJECT then
        // stands in, so a failure does not return 0.
        return status != CL_SUCCESS ? status : CL_INVALID_MEM_OBJECT;
    }
    mem = ConvertIbufToClmem(handle, ibuf);
    if (mem == nullptr) {
        LOGE("ConvertIbufToClmem failed!");
        return CL_INVALID_VALUE;
    }
    // The import starts at blockStart, so the shift is measured from there and replaces the one
    // reset above.
    shift = static_cast<int32_t>(data - blockStart);
    return 0;
}

int ClMemObj::CreateClMemObj(IBuf* ibuf, unsigned bytes, bool flush)
{
    if (ibuf == nullptr) {
        LOGE("Input cpuBuf is nullptr.");
        return CL_INVALID_VALUE;
    }
    OpenclHandle* handle = GetOpenclHandle();
    if (handle == nullptr) {
        LOGE("Input pGpuHandle is nullptr.");
        return CL_INVALID_VALUE;
    }
    if (mem != nullptr) {
        LOGE("The cl mem obj has been created already.");
        return CL_INVALID_MEM_OBJECT;
    }
    // With flush asked for, an IBuf that has no flushCache callback counts as a failed flush.
    if (flush && (ibuf->flushCache == nullptr || !ibuf->flushCache(ibuf))) {
        LOGE("FlushCache %p fail.", static_cast<void*>(ibuf));
        return CL_INVALID_MEM_OBJECT;
    }
    shift = 0;
    // An IBuf at a non-zero offset is converted by address, because importing its pool buffer
    // would start at the pool buffer's beginning and shift 0 would then point at other data.
    if (ibuf->getOffset != nullptr && ibuf->getOffset(ibuf) != 0 && ibuf->getAddress != nullptr) {
        // Inside a shared pool buffer: the sub-buffer of the allocation.
        cl_int status = CL_SUCCESS;
        ConvertToClmem(handle, static_cast<char*>(ibuf->getAddress(ibuf)), bytes, &mem, &status);
        if (status != CL_SUCCESS || mem == nullptr) {
            LOGE("[GPU]:convert %p error. status = %d", static_cast<void*>(ibuf), status);
            mem = nullptr;
            return status != CL_SUCCESS ? status : CL_INVALID_MEM_OBJECT;
        }
        return 0;
    }
    mem = ConvertIbufToClmem(handle, ibuf);
    if (mem == nullptr) {
        LOGE("ConvertIbufToClmem failed!");
        return CL_INVALID_VALUE;
    }
    return 0;
}

int ClMemObj::CreateClMem(void* host, int bytes, cl_mem_flags flags)
{
    OpenclHandle* handle = GetOpenclHandle();
    if (handle == nullptr) {
        LOGE("Input pGpuHandle is nullptr.");
        return CL_INVALID_VALUE;
    }
    if (host == nullptr) {
        LOGE("Input cpuBuf is nullptr.");
        return CL_INVALID_VALUE;
    }
    // A negative count must stop here: cast to size_t below, -1 would become the largest possible
    // size.
    if (bytes <= 0) {
        LOGE("[GPU]:create %p error. status = %d", host, CL_INVALID_BUFFER_SIZE);
        return CL_INVALID_BUFFER_SIZE;
    }
    cl_int status = CL_SUCCESS;
    mem = CreatClBuffer(handle->context, flags, static_cast<size_t>(bytes), host, &status);
    if (status != CL_SUCCESS) {
        LOGE("[GPU]:create %p error. status = %d", host, status);
        mem = nullptr;
        return status;
    }
    shift = 0;
    return 0;
}

int ReleaseMemCl(cl_mem* mem)
{
    int status = ReleaseClMem(mem);
    if (status != 0) {
        LOGE("[GPU] release mem return error, status = %d\n", status);
    }
    return status;
}

int ReleaseMemCl(ClMemObj& obj)
{
    // An empty holder counts as released, so releasing twice is harmless and a Mat that had no
    // OpenCL buffer can be destroyed.
    if (obj.mem == nullptr) {
        return 0;
    }
    int status = ReleaseMemCl(&obj.mem);
    obj.mem = nullptr;
    obj.shift = 0;
    return status;
}

// ---- Mat ------------------------------------------------------------------------------------

int MatElemSize(int type)
{
    // Indexed by type: type 6 gives 8 bytes, type 9 gives 4, and type 10 or -1 falls outside the
    // table and gives 0.
    static const int sizes[] = {1, 1, 2, 2, 4, 4, 8, 8, 2, 4};
    return (type >= 0 && type < static_cast<int>(sizeof(sizes) / sizeof(sizes[0]))) ? sizes[type] : 0;
}

Mat::Mat() = default;

Mat::Mat(void* data, int c, int h, int w, int s, int type)
    : data(data), type(type), c(c), h(h), w(w), s(s), external(true)
{
    // A geometry that MatBytes refuses leaves size 0, while the dimensions keep the values passed
    // in.
    int64_t bytes = MatBytes(c, h, s, type);
    if (bytes < 0) {
        LOGE("The buffer size is not valibale, c:%d, h:%d, w:%d, s:%d", c, h, w, s);
        bytes = 0;
    }
    size = static_cast<int32_t>(bytes);
}

Mat::Mat(int c, int h, int w, int s, int type) : type(type), c(c), h(h), w(w), s(s) {}

Mat::Mat(IBuf* ibuf, int c, int h, int w, int s, int type)
    : ibuf(ibuf), type(type), c(c), h(h), w(w), s(s), external(true)
{
    if (ibuf == nullptr || ibuf->getAddress == nullptr) {
        LOGE("Input data is NULL");
        return;
    }
    data = ibuf->getAddress(ibuf);
}

Mat::~Mat()
{
    DropMemory();
    c = 0;
    h = 0;
    w = 0;
    s = 0;
}

void Mat::DropMemory()
{
    // The OpenCL buffer may lie over the host memory, so it is released before that memory is
    // freed. External memory stays with its owner and just the pointer is forgotten.
    ReleaseMemCl(clMemObj);
    if (!external) {
        FreeWithTag(data, "Release");
    }
    data = nullptr;
    ibuf = nullptr;
}

int Mat::Create()
{
    const int64_t bytes = MatBytes(c, h, s, type);
    // Zero dimensions pass MatBytes, so they are refused here, along with a zero width, which the
    // byte count would not reveal.
    if (c <= 0 || h <= 0 || w <= 0 || s <= 0 || bytes < 0) {
        LOGE("The buffer size is not valibale, c:%d, h:%d, w:%d, s:%d", c, h, w, s);
        return -995;
    }
    if (data != nullptr) {
        LOGW("The original buffer is not nullptr");
        DropMemory();
    }
    size = static_cast<int32_t>(bytes);
    data = MallocWithTag(size, "Create");
    if (data == nullptr) {
        LOGE("Malloc fail.");
        return -1000;
    }
    // Cleared only after the old memory is gone, because DropMemory reads the previous value to
    // decide whether to free it.
    external = false;
    return 0;
}

int Mat::Create(int c, int h, int w, int s, int type)
{
    this->c = c;
    this->h = h;
    this->w = w;
    this->s = s;
    this->type = type;
    return Create();
}

int Mat::Create(void* data, int c, int h, int w, int s, int type, bool external)
{
    if (this->data != nullptr) {
        LOGW("The original buffer is not nullptr.");
        DropMemory();
    }
    this->c = c;
    this->h = h;
    this->w = w;
    this->s = s;
    this->type = type;
    this->data = data;
    // Passing false hands the memory to this Mat, whose DropMemory will give it to FreeWithTag, so
    // it must then come from the tracked pool.
    this->external = external;
    int64_t bytes = MatBytes(c, h, s, type);
    size = static_cast<int32_t>(bytes < 0 ? 0 : bytes);
    return 0;
}

void Mat::Release()
{
    DropMemory();
}

bool Mat::CreateClMem(bool sync)
{
    // The sync flag works in two directions: on creation it flushes CPU writes out for the device,
    // while on an existing buffer it invalidates the CPU cache so that the CPU reads what the
    // device wrote.
    if (clMemObj.mem == nullptr) {
        int ret = ibuf ? clMemObj.CreateClMemObj(ibuf, static_cast<unsigned>(size), sync)
                       : clMemObj.CreateClMemObj(static_cast<char*>(data), static_cast<unsigned>(size), sync);
        if (ret != 0) {
            LOGE("Create cl mem fail, errcode: %d", ret);
            return false;
        }
        return true;
    }
    if (sync) {
        return InvalidateCache();
    }
    return true;
}

bool Mat::CreateClBuffer(cl_mem_flags flags)
{
    // An existing buffer is kept as it is, and flags then has no effect.
    if (clMemObj.mem != nullptr) {
        return true;
    }
    int ret = clMemObj.CreateClMem(data, size, flags);
    if (ret != 0) {
        LOGE("Create cl mem fail, errcode: %d", ret);
        return false;
    }
    return true;
}

ClMemObj& Mat::GetClMem()
{
    // On failure the reference still comes back, with mem null, so callers have to test GetMem
    // before using it.
    if (clMemObj.mem == nullptr && !CreateClMem(true)) {
        LOGE("Create cl mem fail");
    }
    return clMemObj;
}

bool Mat::InvalidateCache()
{
    if (ibuf != nullptr) {
        return ibuf->invalidateCache != nullptr && ibuf->invalidateCache(ibuf);
    }
    // The leading :: reaches the pool's free function, which the member of the same name would
    // otherwise hide.
    return ::InvalidateCache(data);
}

bool Mat::FlushCache()
{
    if (ibuf != nullptr) {
        return ibuf->flushCache != nullptr && ibuf->flushCache(ibuf);
    }
    return ::FlushCache(data);
}
