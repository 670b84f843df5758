/*
 * Copies consecutive blocks of a file into the rows of a buffer that may have padding between
 * them.
 */
#include "fusion/read_buf_from_file.h"

#include <cstdio>

#include "common/log.h"

int ReadBufFromFile(void* buf, int rowBytes, int rows, int pitch, const char* path, long offset, bool enable)
{
    // Tested first, so a disabled call succeeds even with a null buffer or path.
    if (!enable) {
        return 0;
    }
    if (buf == nullptr || path == nullptr || rowBytes < 0 || rows < 0) {
        LOGE("Error:can not read file %s into %p: %d rows of %d bytes. \n", path != nullptr ? path : "(null)", buf,
             rows, rowBytes);
        return -995;
    }
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        LOGE("Error:can not open file %s. \n", path);
        return -994;
    }
    int ret = 0;
    if (std::fseek(file, offset, SEEK_SET) != 0) {
        LOGE("Error:can not seek file %s to %ld. \n", path, offset);
        ret = -994;
    }
    unsigned char* row = static_cast<unsigned char*>(buf);
    // The file has no padding: with rowBytes 200 and pitch 256, row 2 comes from offset + 400 and
    // lands at byte 512. A failed seek skips the loop, and the file is still closed.
    for (int r = 0; r < rows && ret == 0; ++r) {
        const size_t got = std::fread(row, 1, static_cast<size_t>(rowBytes), file);
        if (got != static_cast<size_t>(rowBytes)) {
            LOGE("Error:short read from [%s]: row %d of %d has %zu of %d bytes. \n", path, r, rows, got, rowBytes);
            ret = -994;
        }
        row += pitch;
    }
    std::fclose(file);
    if (ret == 0) {
        LOGI("fread from [%s] over \n", path);
    }
    return ret;
}
