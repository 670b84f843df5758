// The library's one task-framework session: made on first use, started with the kernel file by
// initAlgo, stopped by destroyAlgo. Tasks are RVT::CTask<void> or RVT::CTask<RetStatus> made with
// GetRvtSession().
#pragma once
#include <cstdint>
#include <memory>

#include "rvt/rvt.h"

// A task body's status, 0 for success.
using RetStatus = int32_t;
static_assert(sizeof(RetStatus) == 4, "RetStatus is 4 bytes");

// The process-wide session (never null).
std::shared_ptr<RVT::ISession> GetRvtSession();

// The phone folder (under the device root) where the runtime keeps the built program's binary.
constexpr const char* kProgramCacheFolder = "/data/vendor/camera/cache/";

// Sets the session options (the program cache folder, then name, devices 6, priority 1, workers 4,
// kernel file with build 1) and starts the runtime, which builds the program from the kept binary
// when it matches; false for a null argument or a failed start ("runtime init failed!").
bool InitRvtRuntime(const char* sessionName, const char* kernelPath);
// One user of the runtime less; the last one's stop also clears the OpenCL handle, whose
// context, queue and program went with the runtime.
void UninitRvtRuntime();
// Options name, devices 6, priority 3 and the runtime without a kernel file; 0 or -1.
int InitRvtSession(const char* sessionName);
