/*
 * Puts phone paths under a root that is fixed at compile time and can be replaced at run time,
 * with one mutex guarding the replacement.
 */
#include "common/device_root.h"

#include <mutex>

#ifndef ORVANE_DEVICE_ROOT
#define ORVANE_DEVICE_ROOT ""
#endif

namespace {
std::mutex g_deviceRootMutex;
// Null means no override. A plain pointer is ready before dynamic initialisers run, and g_dumpDir
// in dump.cpp calls DevicePath from one.
std::string* g_deviceRootOverride = nullptr;
}  // namespace

std::string DeviceRoot()
{
    std::lock_guard<std::mutex> lock(g_deviceRootMutex);
    return g_deviceRootOverride ? *g_deviceRootOverride : std::string(ORVANE_DEVICE_ROOT);
}

std::string DevicePath(const std::string& phonePath)
{
    std::string root = DeviceRoot();
    // Phone paths bring their own leading slash: the root "/tmp/dev/" and "/odm/x" give
    // "/tmp/dev/odm/x".
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    return root + phonePath;
}

void SetDeviceRootForTest(const char* root)
{
    std::lock_guard<std::mutex> lock(g_deviceRootMutex);
    delete g_deviceRootOverride;
    g_deviceRootOverride = root ? new std::string(root) : nullptr;
}
