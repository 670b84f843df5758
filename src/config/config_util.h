// Small helpers shared by the tuning readers: clamps and table-driven key reads.
#pragma once
#include <climits>
#include <cstddef>
#include <limits>

#include "common/log.h"
#include "common/real_to_int.h"
#include "config/xml_config.h"

// Log lines under a function name of the caller's choosing (steps that report for a group).
#define CFG_LOGE(func, fmt, ...) LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] " fmt, func, __LINE__, ##__VA_ARGS__)
#define CFG_LOGW(func, fmt, ...) LogPrint(LOG_PRIO_WARN, kLogTag, "[%-22s - %-4d] " fmt, func, __LINE__, ##__VA_ARGS__)
#define CFG_LOGI(func, fmt, ...) LogPrint(LOG_PRIO_INFO, kLogTag, "[%-22s - %-4d] " fmt, func, __LINE__, ##__VA_ARGS__)

constexpr float kNoFloatLimit = std::numeric_limits<float>::infinity();

inline int ClampInt(int value, int low, int high)
{
    return value < low ? low : (value > high ? high : value);
}

// Below low gives low, at or above high gives high; a NaN stays as it is.
inline float ClampFloat(float value, float low, float high)
{
    if (value < low) {
        return low;
    }
    return value >= high ? high : value;
}

inline void ClampInts(int* values, int count, int low, int high)
{
    for (int i = 0; i < count; ++i) {
        values[i] = ClampInt(values[i], low, high);
    }
}

inline void ClampFloats(float* values, int count, float low, float high)
{
    for (int i = 0; i < count; ++i) {
        values[i] = ClampFloat(values[i], low, high);
    }
}

// One key read through a list getter: exactly one of ints and floats is set.
struct CfgListKey {
    const char* key;
    int* ints;
    float* floats;
    int count;
};

inline CfgListKey IntKey(const char* key, int* values, int count = 1)
{
    return {key, values, nullptr, count};
}

inline CfgListKey FloatKey(const char* key, float* values, int count = 1)
{
    return {key, nullptr, values, count};
}

inline bool ReadListKey(const CXmlConfig& config, const CfgListKey& entry)
{
    return entry.ints ? config.GetIntArray(entry.key, entry.ints, entry.count)
                      : config.GetFloatArray(entry.key, entry.floats, entry.count);
}

// Reads every key of the table; true when all were found. Absent keys keep what they hold.
template <size_t N>
bool ReadListKeys(const CXmlConfig& config, const CfgListKey (&table)[N])
{
    bool allFound = true;
    for (const CfgListKey& entry : table) {
        allFound = ReadListKey(config, entry) && allFound;
    }
    return allFound;
}
