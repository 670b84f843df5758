// The host's callback interfaces: its memory allocator, its buffer objects, its offline IPE
// client and its dispatcher. They lie outside the library; these records fix what the library
// calls and what it relies on. Laid out byte for byte as the host provides them.
#pragma once
#include <cstddef>
#include <cstdint>

struct malloc_param_v1;  // host allocation parameters; the library always passes null

struct IBuf;

// The host's allocator (four callbacks, in this order). Calls come from any library thread,
// under the tracked pool's lock: the host must not call back into the library from them.
struct MemAllocatorT {
    void* (*malloc)(int size, const char* tag, malloc_param_v1* param);
    void* (*malloc_gralloc)(int width, int height, int format, const char* tag, malloc_param_v1* param);
    void (*free)(void* address, const char* tag, malloc_param_v1* param);
    IBuf* (*get_ibuf)(void* address);  // the IBuf of the block that starts at address
};
static_assert(sizeof(MemAllocatorT) == 32, "MemAllocatorT layout");

// The three-callback form handed to the OpenCL layer and the model engines.
struct qra_algo_mem_allocator_t {
    void* (*malloc)(int size, const char* tag, malloc_param_v1* param);
    void (*free)(void* address, const char* tag, malloc_param_v1* param);
    IBuf* (*get_ibuf)(void* address);
};
static_assert(sizeof(qra_algo_mem_allocator_t) == 24, "qra_algo_mem_allocator_t layout");

// The host's buffer object: a table of callbacks, each taking the object first.
struct IBuf {
    void* (*getAddress)(IBuf* self);                        // 0: CPU address
    void* reserved8;                                        // 8
    uint32_t (*getSize)(IBuf* self);                        // 16: size in bytes
    int (*getSharedFD)(IBuf* self);                         // 24: shared descriptor, 1 or more
    bool (*invalidateCache)(IBuf* self);                    // 32: memory -> CPU
    bool (*flushCache)(IBuf* self);                         // 40: CPU -> memory
    void* (*getGraphicBuffer)(IBuf* self);                  // 48: handle for the host IPE
    void* reserved56;                                       // 56
    void* reserved64;                                       // 64
    uint32_t (*getOffset)(IBuf* self);                      // 72: offset inside its pool buffer
    uint32_t (*getPoolSize)(IBuf* self);                    // 80: size of that pool buffer
    uint32_t (*getBufferId)(IBuf* self);                    // 88: id of that pool buffer
    uint32_t (*getDevIOVA)(IBuf* self, uint32_t device);    // 96: device address, 0 on failure
    int (*getStride)(IBuf* self);                           // 104: graphic buffer row stride, samples
    int (*getSliceHeight)(IBuf* self);                      // 112: rows of its luma plane
};
static_assert(offsetof(IBuf, getAddress) == 0, "IBuf slot");
static_assert(offsetof(IBuf, getSize) == 16, "IBuf slot");
static_assert(offsetof(IBuf, getSharedFD) == 24, "IBuf slot");
static_assert(offsetof(IBuf, invalidateCache) == 32, "IBuf slot");
static_assert(offsetof(IBuf, flushCache) == 40, "IBuf slot");
static_assert(offsetof(IBuf, getGraphicBuffer) == 48, "IBuf slot");
static_assert(offsetof(IBuf, getOffset) == 72, "IBuf slot");
static_assert(offsetof(IBuf, getPoolSize) == 80, "IBuf slot");
static_assert(offsetof(IBuf, getBufferId) == 88, "IBuf slot");
static_assert(offsetof(IBuf, getDevIOVA) == 96, "IBuf slot");
static_assert(offsetof(IBuf, getStride) == 104, "IBuf slot");
static_assert(offsetof(IBuf, getSliceHeight) == 112, "IBuf slot");

// The host's offline IPE. The three operations are called in this order for one request, each
// returning 0 on success. The request record is defined with the reference-frame IPE.
struct OfflineIpeRequestT;
class Raw2YuvClient {
public:
    virtual ~Raw2YuvClient() = default;
    virtual int startIPE(int physicalId) = 0;
    virtual int processIPE(OfflineIpeRequestT* request) = 0;
    virtual int stopIPE(int physicalId) = 0;
};

// The host's dispatcher (64 bytes, copied at start-up). The notification records are defined
// with the dispatcher notification.
struct DispatchNotifyRecordT;
struct DispatchNotifyInfoT;
struct DispatchOpsT {
    void* handle;
    void* RegisterDispatcherSection;  // never called, only logged
    int (*NotifyDispatcherSection)(void* handle, DispatchNotifyRecordT* record);
    DispatchNotifyInfoT* (*GetDispatchNotifyInfo)(void* handle, const char* sectionName);
    uint8_t reserved[32];
};
static_assert(sizeof(DispatchOpsT) == 64, "DispatchOpsT layout");
