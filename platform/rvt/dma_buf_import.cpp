// Memory import on a CPU OpenCL device: the descriptor is mapped and the mapping wrapped with
// CL_MEM_USE_HOST_PTR, so the device works on the memory behind the descriptor itself. A memory
// already mapped for a live buffer (the same file, at least as long) is not mapped again: the
// buffers share the mapping, which the last one's destructor callback removes.
#include <sys/mman.h>
#include <sys/stat.h>

#include <mutex>
#include <vector>

#include "android/android_platform.h"
#include "rvt/rvt.h"

namespace RVT {
namespace {

struct Mapping {
    dev_t device;
    ino_t inode;
    void* address;
    size_t size;
    int users;  // live buffers over it
};

struct Mappings {
    std::mutex mutex;
    std::vector<Mapping*> live;
};

// Never destroyed: buffers may be released from exit-time destructors.
Mappings& AllMappings()
{
    static Mappings* mappings = new Mappings;
    return *mappings;
}

// A user of a mapping of the file's first `size` bytes: an existing one, else a new one; null
// when mmap fails.
Mapping* UseMapping(int fd, const struct stat& info, size_t size)
{
    Mappings& m = AllMappings();
    std::lock_guard<std::mutex> lock(m.mutex);
    for (Mapping* mapping : m.live) {
        if (mapping->device == info.st_dev && mapping->inode == info.st_ino && mapping->size >= size) {
            mapping->users++;
            return mapping;
        }
    }
    void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        return nullptr;
    }
    auto* mapping = new Mapping{info.st_dev, info.st_ino, address, size, 1};
    m.live.push_back(mapping);
    return mapping;
}

void DropMapping(Mapping* mapping)
{
    Mappings& m = AllMappings();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (--mapping->users > 0) {
        return;
    }
    for (size_t i = 0; i < m.live.size(); ++i) {
        if (m.live[i] == mapping) {
            m.live.erase(m.live.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    munmap(mapping->address, mapping->size);
    delete mapping;
}

void CL_CALLBACK Unmap(cl_mem, void* userData)
{
    DropMapping(static_cast<Mapping*>(userData));
}

// True when the list names exactly one import type and it is dma-buf.
bool IsDmaBufImport(const int64_t* properties)
{
    if (properties == nullptr) {
        return false;
    }
    bool dmaBuf = false;
    for (const int64_t* p = properties; *p != 0; p += 2) {
        if (p[0] != kImportTypeArm || p[1] != kImportTypeDmaBufArm || dmaBuf) {
            return false;
        }
        dmaBuf = true;
    }
    return dmaBuf;
}

cl_mem Fail(cl_int* errcodeRet, cl_int status, const char* why)
{
    __android_log_print(6, "RVT", "dma-buf import failed: %s (%d)", why, status);
    if (errcodeRet != nullptr) {
        *errcodeRet = status;
    }
    return nullptr;
}

}  // namespace

cl_mem ImportDmaBufMemory(cl_context context, cl_mem_flags flags, const int64_t* properties, void* memory,
                          size_t size, cl_int* errcodeRet)
{
    if (!IsDmaBufImport(properties)) {
        return Fail(errcodeRet, CL_INVALID_PROPERTY, "import type");
    }
    if ((flags & (CL_MEM_USE_HOST_PTR | CL_MEM_ALLOC_HOST_PTR | CL_MEM_COPY_HOST_PTR)) != 0) {
        return Fail(errcodeRet, CL_INVALID_VALUE, "host pointer flags");
    }
    if (memory == nullptr) {
        return Fail(errcodeRet, CL_INVALID_VALUE, "no descriptor");
    }
    if (size == 0) {
        return Fail(errcodeRet, CL_INVALID_BUFFER_SIZE, "size 0");
    }
    int fd = *static_cast<const int*>(memory);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
        return Fail(errcodeRet, CL_INVALID_VALUE, "descriptor");
    }
    // Pages past the end of the file would fault on access.
    if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) < size) {
        return Fail(errcodeRet, CL_INVALID_VALUE, "size beyond the descriptor's memory");
    }
    Mapping* mapping = UseMapping(fd, info, size);
    if (mapping == nullptr) {
        return Fail(errcodeRet, CL_INVALID_VALUE, "mmap");
    }
    cl_int status = CL_SUCCESS;
    cl_mem mem = clCreateBuffer(context, flags | CL_MEM_USE_HOST_PTR, size, mapping->address, &status);
    if (status != CL_SUCCESS || mem == nullptr) {
        DropMapping(mapping);
        return Fail(errcodeRet, status != CL_SUCCESS ? status : CL_OUT_OF_RESOURCES, "clCreateBuffer");
    }
    status = clSetMemObjectDestructorCallback(mem, Unmap, mapping);
    if (status != CL_SUCCESS) {
        clReleaseMemObject(mem);
        DropMapping(mapping);
        return Fail(errcodeRet, status, "destructor callback");
    }
    if (errcodeRet != nullptr) {
        *errcodeRet = CL_SUCCESS;
    }
    return mem;
}

}  // namespace RVT
