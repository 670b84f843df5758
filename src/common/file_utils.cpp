/*
 * Wraps file access, buffer address and cache calls, and heap allocation in argument checks that
 * turn bad input into an error value and, in many cases, a log line. The whole-file calls take a
 * path through a text check for directory steps, then open, transfer and close within one call,
 * while FileOpen hands the open stream to its caller. The buffer calls look up an IBuf through the
 * caller's allocator table and then call through that IBuf's own function pointers. No state is
 * kept here between calls.
 */
#include "common/file_utils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"

namespace {

constexpr uint32_t kIovaDevice = 13;

bool EndsWith(const char* text, size_t length, const char* tail)
{
    // The length test must come first: the subtraction is unsigned and would wrap for a text
    // shorter than the tail. For "/a/.." (5) and "/.." (3) the comparison starts at offset 2 and
    // matches.
    size_t tailLength = strlen(tail);
    return length >= tailLength && memcmp(text + length - tailLength, tail, tailLength) == 0;
}

// A "." or ".." step anywhere: "./" and "../" inside, "/." and "/.." at the end, or the whole path.
bool HasDirectoryStep(const char* path)
{
    size_t length = strlen(path);
    // One search for "./" also finds "../", which contains it. The tail and whole-path tests are
    // needed for steps with no slash after them.
    return strstr(path, "./") != nullptr || EndsWith(path, length, "/.") || EndsWith(path, length, "/..") ||
           strcmp(path, ".") == 0 || strcmp(path, "..") == 0;
}

// The older rule: refused when null or holding a directory step; no leading slash needed.
bool IsRelativePath(const char* path)
{
    if (path == nullptr || HasDirectoryStep(path)) {
        ALGO_LOGE("it is not absulate path");
        return true;
    }
    return false;
}

// Needs a non-null path, so FileOpen tests for null before calling it. The leading slash is not
// tested here; FileOpen does that separately.
bool IsAbsulatePath(const char* path)
{
    if (HasDirectoryStep(path)) {
        LOGE("It is not absulate path");
        return false;
    }
    return true;
}

// Gives the log calls a printable string, since the path check also refuses null and passing null
// to %s is undefined.
const char* PathText(const char* path)
{
    return path != nullptr ? path : "(null)";
}

}  // namespace

// Returns 0 both for an empty file and for a path that is null or cannot be queried, so 0 alone
// does not tell them apart.
size_t GetFileSize(const char* path)
{
    struct stat info;
    if (path == nullptr || stat(path, &info) != 0) {
        return 0;
    }
    return static_cast<size_t>(info.st_size);
}

// On success the caller owns the stream and must close it. Null covers refused arguments as well
// as a failed fopen, and only the refusals are logged.
FILE* FileOpen(const char* path, const char* mode)
{
    if (path == nullptr || mode == nullptr) {
        LOGE("Input params is nullptr in %s\n", "FileOpen");
        return nullptr;
    }
    if (!IsAbsulatePath(path)) {
        LOGE("IsAbsulatePath: %s failed!", path);
        return nullptr;
    }
    if (path[0] != '/') {
        LOGE("path = %s resource file fopen fail\n", path);
        return nullptr;
    }
    return fopen(path, mode);
}

int FileClose(FILE* file)
{
    return file != nullptr ? fclose(file) : EOF;
}

// Reads exactly length bytes from the start of the file. A longer file still succeeds with its
// remainder ignored; a shorter one gives FILE_UTILS_ERR_SHORT, with the bytes that were read left
// in buffer. FILE_UTILS_ERR_PATH also covers bad arguments and a failed open.
uint32_t ReadFile(const char* path, void* buffer, int length)
{
    if (IsRelativePath(path)) {
        ALGO_LOGE("file %s is Relative path", PathText(path));
        return FILE_UTILS_ERR_PATH;
    }
    if (length < 0 || (buffer == nullptr && length > 0)) {
        ALGO_LOGE("read file %s: buffer %p length %d invalid", path, buffer, length);
        return FILE_UTILS_ERR_PATH;
    }
    FILE* file = fopen(path, "rb");
    if (file == nullptr) {
        ALGO_LOGE("open file Error:%s!", path);
        return FILE_UTILS_ERR_PATH;
    }
    // A length of 0 skips fread, so a null buffer is allowed then, but the file must still open.
    size_t count = length > 0 ? fread(buffer, 1, static_cast<size_t>(length), file) : 0;
    fclose(file);
    if (count != static_cast<size_t>(length)) {
        ALGO_LOGE("read file Error:%s! size = %d, read = %d", path, length, static_cast<int>(count));
        return FILE_UTILS_ERR_SHORT;
    }
    ALGO_LOGD("read %s success.", path);
    return FILE_UTILS_OK;
}

// Mode "wb" empties an existing file on opening, so after a short write the old content is already
// gone.
uint32_t WriteFile(const char* path, const void* data, int length)
{
    if (IsRelativePath(path)) {
        ALGO_LOGE("file %s is Relative path", PathText(path));
        return FILE_UTILS_ERR_PATH;
    }
    if (length < 0 || (data == nullptr && length > 0)) {
        ALGO_LOGE("write file %s: data %p length %d invalid", path, data, length);
        return FILE_UTILS_ERR_PATH;
    }
    FILE* file = fopen(path, "wb");
    if (file == nullptr) {
        ALGO_LOGE("open file[%s] Error:%s!", path, strerror(errno));
        return FILE_UTILS_ERR_PATH;
    }
    size_t count = length > 0 ? fwrite(data, 1, static_cast<size_t>(length), file) : 0;
    // Buffered bytes that cannot reach the file are a short write too.
    if (fclose(file) != 0) {
        count = 0;
    }
    if (count != static_cast<size_t>(length)) {
        ALGO_LOGE("write file Error:%s! size = %d, write = %d", path, length, static_cast<int>(count));
        return FILE_UTILS_ERR_SHORT;
    }
    ALGO_LOGD("wirte %s success.", path);
    return FILE_UTILS_OK;
}

int IsFileValid(const char* path)
{
    if (IsRelativePath(path)) {
        ALGO_LOGE("file %s is Relative path", PathText(path));
        return 0;
    }
    // F_OK asks only whether the path exists, not whether it can be read, and a directory passes
    // too.
    if (access(path, F_OK) == 0) {
        return 1;
    }
    if (errno == EACCES) {
        ALGO_LOGE("file %s access failed!", path);
    } else if (errno == ENOENT) {
        ALGO_LOGE("file %s not exist!", path);
    }
    return 0;
}

// Returns 0 when the lookup fails or the IBuf has no getDevIOVA, so callers must treat 0 as no
// address.
uint32_t GetIOVA(const qra_algo_mem_allocator_t* allocator, void* address)
{
    if (allocator == nullptr || address == nullptr) {
        ALGO_LOGE("allocator[%p] add[%p]", static_cast<const void*>(allocator), address);
        return 0;
    }
    IBuf* ibuf = allocator->get_ibuf != nullptr ? allocator->get_ibuf(address) : nullptr;
    if (ibuf == nullptr) {
        ALGO_LOGE("ibuf is nullptr");
        return 0;
    }
    ALGO_LOGD("ibuf[%p] add[%p] size[%d]", static_cast<void*>(ibuf), address,
              ibuf->getSize != nullptr ? static_cast<int>(ibuf->getSize(ibuf)) : 0);
    // A zero offset only adds a log line; the address is still requested below.
    if (ibuf->getOffset != nullptr && ibuf->getOffset(ibuf) == 0) {
        ALGO_LOGD("addr[%p] ibuf[%p] is sys allc", address, static_cast<void*>(ibuf));
    }
    return ibuf->getDevIOVA != nullptr ? ibuf->getDevIOVA(ibuf, kIovaDevice) : 0;
}

namespace {

bool BufferCacheOperation(const qra_algo_mem_allocator_t* allocator, void* address, bool flush)
{
    if (allocator == nullptr || address == nullptr) {
        ALGO_LOGE("allocator[%p] add[%p]", static_cast<const void*>(allocator), address);
        return false;
    }
    IBuf* ibuf = allocator->get_ibuf != nullptr ? allocator->get_ibuf(address) : nullptr;
    if (ibuf == nullptr) {
        ALGO_LOGE("ibuf is nullptr");
        return false;
    }
    // Both operations share one signature, so the choice is made once and a single null test
    // covers whichever was picked.
    bool (*operation)(IBuf*) = flush ? ibuf->flushCache : ibuf->invalidateCache;
    if (operation == nullptr) {
        ALGO_LOGE("ibuf->%s is nullptr", flush ? "flushCache" : "invalidateCache");
        return false;
    }
    return operation(ibuf);
}

}  // namespace

bool FlushCache(const qra_algo_mem_allocator_t* allocator, void* address)
{
    return BufferCacheOperation(allocator, address, true);
}

bool InvalidateCache(const qra_algo_mem_allocator_t* allocator, void* address)
{
    return BufferCacheOperation(allocator, address, false);
}

void* GuardedMalloc(int size)
{
    return size < 1 ? nullptr : malloc(static_cast<size_t>(size));
}

// The two factors go to calloc separately as size_t. Multiplied as int, 65536 x 65536 would
// overflow a 32-bit int before the allocator saw it.
void* GuardedCalloc(int count, int size)
{
    return (count < 1 || size < 1) ? nullptr : calloc(static_cast<size_t>(count), static_cast<size_t>(size));
}

// The pointer is passed by value, so the caller's copy still holds the old address afterwards and
// must not be used or freed again.
void GuardedFree(void* pointer)
{
    if (pointer != nullptr) {
        free(pointer);
    }
}
