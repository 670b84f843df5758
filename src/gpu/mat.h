// The OpenCL buffer holder ClMemObj (a buffer and where the holder's data starts in it) and the
// image class Mat, whose memory comes from the tracked pool or the caller and whose OpenCL buffer
// is made on first use.
#pragma once
#include <CL/cl.h>

#include <cstdint>

#include "common/log.h"
#include "common/mem_pool.h"
#include "gpu/opencl_handle.h"
#include "pipeline/host_interface.h"

struct ClMemObj {
    cl_mem mem = nullptr;
    int32_t shift = 0;  // byte offset of the data from the start of mem

    cl_mem GetMem() const { return mem; }
    int GetShift() const { return shift; }
    void SetShift(int value) { shift = value; }

    // The buffer of the pool block that holds data (shift = data's offset in it). When the block
    // cannot be converted, a block at offset 0 of its pool buffer is imported on its own.
    int CreateClMemObj(char* data, unsigned bytes, bool flush);
    // A buffer that starts at the IBuf's data (shift 0): the import of its pool buffer for an IBuf
    // at offset 0, else the IBuf's sub-buffer.
    int CreateClMemObj(IBuf* ibuf, unsigned bytes, bool flush);
    // A new tracked clCreateBuffer over host memory.
    int CreateClMem(void* host, int bytes, cl_mem_flags flags);
};

// Releases through ReleaseClMem; the holder is emptied whatever the status.
int ReleaseMemCl(ClMemObj& obj);
int ReleaseMemCl(cl_mem* mem);

// Releases every argument; the status of the last one that failed, or 0.
template <typename... Rest>
int ReleaseMemCl(cl_mem* first, cl_mem* second, Rest... rest)
{
    int status = ReleaseMemCl(first);
    if (status != 0) {
        LOGE("[GPU] release mem return error, status = %d\n", status);
    }
    int restStatus = ReleaseMemCl(second, rest...);
    if (restStatus != 0) {
        LOGE("[GPU] ReleaseMemClreturn error, status = %d\n", restStatus);
        status = restStatus;
    }
    return status;
}

// Invalidates the CPU cache of each host pointer in turn (InvalidateCache); false at the first
// null pointer or failed invalidation, true when all succeed.
inline bool InvalidateCachePtr()
{
    return true;
}
template <typename... Rest>
bool InvalidateCachePtr(void* first, Rest... rest)
{
    if (first == nullptr) {
        LOGE("invalidate input ptr:%p", first);
        return false;
    }
    if (!InvalidateCache(first)) {
        LOGE("InvalidateCache ptr:%p failed!", first);
        return false;
    }
    return InvalidateCachePtr(rest...);
}

// Element size of a Mat type (0 for an unknown type).
int MatElemSize(int type);

class Mat {
public:
    Mat();
    // Wraps caller memory (external).
    Mat(void* data, int c, int h, int w, int s, int type);
    // Geometry only; Create allocates.
    Mat(int c, int h, int w, int s, int type);
    // The IBuf's memory (external, size 0).
    Mat(IBuf* ibuf, int c, int h, int w, int s, int type);
    virtual ~Mat();
    Mat(const Mat&) = delete;
    Mat& operator=(const Mat&) = delete;

    // Allocates c x h x s elements from the pool: 0, -995 for a bad geometry, -1000.
    int Create();
    int Create(int c, int h, int w, int s, int type);
    int Create(void* data, int c, int h, int w, int s, int type, bool external);
    void Release();

    bool CreateClMem(bool sync);
    bool CreateClBuffer(cl_mem_flags flags);
    ClMemObj& GetClMem();
    bool InvalidateCache();
    bool FlushCache();

    int GetChannels() const { return c; }
    int GetHeight() const { return h; }
    int GetWidth() const { return w; }
    int GetStride() const { return s; }
    int GetType() const { return type; }
    static int GetElemSize(int type) { return MatElemSize(type); }

    void* data = nullptr;
    IBuf* ibuf = nullptr;
    int32_t size = 0;  // bytes: c x h x s x element size
    int32_t type = -1;
    ClMemObj clMemObj;
    int32_t c = 0;
    int32_t h = 0;
    int32_t w = 0;
    int32_t s = 0;
    bool external = false;

private:
    void DropMemory();
};
