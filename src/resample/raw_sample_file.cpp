/*
 * Writes and reads headerless sample planes through two shared helpers, one for each direction.
 * The typed entry points pick the sample size and pass their own name for the log. A helper checks
 * the pointer, then the size, then opens the file, so a call rejected by the first two checks
 * touches neither disk nor buffer.
 */
#include "resample/raw_sample_file.h"

#include <cstdio>

#include "common/log.h"

// The name is a parameter because __FUNCTION__ inside a helper would name the helper; __LINE__
// still gives the line of the failing check.
#define RAW_LOGE(name, fmt, ...) \
    LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] " fmt, name, __LINE__, ##__VA_ARGS__)

namespace {

bool GoodSize(int width, int height, const char* name)
{
    if (width < 1 || height < 1) {
        RAW_LOGE(name, "Error: invalid size %d x %d.\n", width, height);
        return false;
    }
    return true;
}

// Widening comes before multiplying: 50000 x 50000 x 2 is 5,000,000,000, beyond int. Sizes must
// have passed GoodSize, since a negative one would convert to a huge count.
size_t Bytes(int width, int height, size_t sampleBytes)
{
    return static_cast<size_t>(width) * static_cast<size_t>(height) * sampleBytes;
}

int Save(const void* data, int width, int height, const char* path, size_t sampleBytes, const char* name)
{
    if (data == nullptr) {
        RAW_LOGE(name, "Error: saving data is null.\n");
        return 0;
    }
    if (!GoodSize(width, height, name)) {
        return 0;
    }
    // Opening with "wb" empties an existing file, so a later write failure leaves partial data in
    // place of the old contents.
    FILE* file = path != nullptr ? fopen(path, "wb") : nullptr;
    if (file == nullptr) {
        if (sampleBytes == sizeof(float)) {  // the float line has no path
            RAW_LOGE(name, "Error:failed to save data, can not open raw data file.\n");
        } else {
            RAW_LOGE(name, "Error: failed to save data, can not open raw data file:%s.\n",
                     path != nullptr ? path : "(null)");
        }
        return 0;
    }
    const size_t bytes = Bytes(width, height, sampleBytes);
    const size_t written = fwrite(data, 1, bytes, file);
    // Closing flushes buffered samples, so a full disk may show up only here. It runs before the
    // count is compared, so a short write still releases the file.
    const bool closed = fclose(file) == 0;
    if (written != bytes || !closed) {
        RAW_LOGE(name, "Error: failed to save data, wrote %zu of %zu bytes to %s (close %s).\n", written, bytes, path,
                 closed ? "ok" : "failed");
        return 0;
    }
    return 1;
}

int Load(void* buffer, int width, int height, const char* path, size_t sampleBytes, const char* name)
{
    if (buffer == nullptr) {
        RAW_LOGE(name, "Error: loading buffer is null.\n");
        return 0;
    }
    if (!GoodSize(width, height, name)) {
        return 0;
    }
    FILE* file = path != nullptr ? fopen(path, "rb") : nullptr;
    if (file == nullptr) {
        RAW_LOGE(name, "Error: failed to load data: can not open raw data file:%s.\n", path != nullptr ? path : "(null)");
        return 0;
    }
    const size_t bytes = Bytes(width, height, sampleBytes);
    const size_t read = fread(buffer, 1, bytes, file);
    fclose(file);
    if (read != bytes) {
        RAW_LOGE(name, "Error: failed to load data: read %zu of %zu bytes from %s.\n", read, bytes, path);
        return 0;
    }
    return 1;
}

}  // namespace

int SaveRawData(const uint16_t* data, int width, int height, const char* path)
{
    return Save(data, width, height, path, sizeof(uint16_t), __FUNCTION__);
}

int SaveRawDataFloat(const float* data, int width, int height, const char* path)
{
    return Save(data, width, height, path, sizeof(float), __FUNCTION__);
}

int LoadRawData(uint16_t* buffer, int width, int height, const char* path)
{
    return Load(buffer, width, height, path, sizeof(uint16_t), __FUNCTION__);
}

int LoadRawDataFloat(float* buffer, int width, int height, const char* path)
{
    return Load(buffer, width, height, path, sizeof(float), __FUNCTION__);
}
