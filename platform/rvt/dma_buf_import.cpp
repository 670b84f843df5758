// Memory import on a CPU OpenCL device: the descriptor is mapped and the mapping wrapped with
// CL_MEM_USE_HOST_PTR, so the device works on the memory behind the descriptor itself. The
// mapping is removed by the buffer's destructor callback.
#include <sys/mman.h>
#include <sys/stat.h>

#include "android/android_platform.h"
#include "rvt/rvt.h"

namespace RVT {
namespace {

struct Mapping {
    void* address;
    size_t size;
};

void CL_CALLBACK Unmap(cl_mem, void* userData)
{
    auto* mapping = static_cast<Mapping*>(userData);
    munmap(mapping->address, mapping->size);
    delete mapping;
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
    void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        return Fail(errcodeRet, CL_INVALID_VALUE, "mmap");
    }
    cl_int status = CL_SUCCESS;
    cl_mem mem = clCreateBuffer(context, flags | CL_MEM_USE_HOST_PTR, size, address, &status);
    if (status != CL_SUCCESS || mem == nullptr) {
        munmap(address, size);
        return Fail(errcodeRet, status != CL_SUCCESS ? status : CL_OUT_OF_RESOURCES, "clCreateBuffer");
    }
    auto* mapping = new Mapping{address, size};
    status = clSetMemObjectDestructorCallback(mem, Unmap, mapping);
    if (status != CL_SUCCESS) {
        clReleaseMemObject(mem);
        munmap(address, size);
        delete mapping;
        return Fail(errcodeRet, status, "destructor callback");
    }
    if (errcodeRet != nullptr) {
        *errcodeRet = CL_SUCCESS;
    }
    return mem;
}

}  // namespace RVT
