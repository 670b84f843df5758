// The phone's fixed paths ("/vendor/...", "/odm/...", "/data/vendor/camera/...") are opened
// under one prefix: empty on the phone, a folder of the build tree elsewhere. Paths the host
// hands in are used as given and never pass through here.
#pragma once
#include <string>

// The phone path composed under the device root.
std::string DevicePath(const std::string& phonePath);
// The root in force (ORVANE_DEVICE_ROOT unless a test overrode it).
std::string DeviceRoot();
// Tests only: another root; null restores the built-in one. Never read from the environment.
void SetDeviceRootForTest(const char* root);
