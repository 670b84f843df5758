/*
 * Starts and stops the task-framework runtime on one shared session. InitRvtRuntime and
 * InitRvtSession both write their options to that session before starting the runtime, and
 * UninitRvtRuntime stops it and empties the OpenCL handle when the stop returns 0.
 */
#include "gpu/rvt_session.h"

#include <cstdio>
#include <mutex>

#include "common/device_root.h"
#include "common/log.h"
#include "gpu/opencl_handle.h"

std::shared_ptr<RVT::ISession> GetRvtSession()
{
    static std::mutex mutex;
    // A pointer that is never deleted, so no static destructor ends the session while other exit
    // code may still use it.
    static std::shared_ptr<RVT::ISession>* session = nullptr;  // kept to process exit
    std::lock_guard<std::mutex> lock(mutex);
    if (session == nullptr) {
        session = new std::shared_ptr<RVT::ISession>(RVT::CreateSession());
    }
    // The lock covers creation and this copy only; calls on the session itself run outside it.
    return *session;
}

bool InitRvtRuntime(const char* sessionName, const char* kernelPath)
{
    if (sessionName == nullptr || kernelPath == nullptr) {
        return false;
    }
    std::shared_ptr<RVT::ISession> session = GetRvtSession();
    // Before the five options, so they stay the session's last five.
    session->SetOption(RVT::SessionOption::PROGRAM_CACHE, DevicePath(kProgramCacheFolder).c_str(), 0);
    session->SetOption(RVT::SessionOption::NAME, sessionName, 0);
    session->SetOption(RVT::SessionOption::DEVICE_MASK, 6);
    session->SetOption(RVT::SessionOption::PRIORITY, 1);
    session->SetOption(RVT::SessionOption::WORKERS, 4);
    session->SetOption(RVT::SessionOption::KERNEL_FILE, kernelPath, 1);
    // A failed start leaves the options above set on the session.
    if (RVT::InitRuntime(session) != 0) {
        puts("runtime init failed!");
        return false;
    }
    return true;
}

void UninitRvtRuntime()
{
    // Any result but 0 leaves the handle filled for the users that remain.
    if (RVT::UninitRuntime(GetRvtSession()) == 0) {
        ClearOpenclHandle();
    }
}

int InitRvtSession(const char* sessionName)
{
    if (sessionName == nullptr) {
        return -1;
    }
    std::shared_ptr<RVT::ISession> session = GetRvtSession();
    session->SetOption(RVT::SessionOption::NAME, sessionName, 0);
    session->SetOption(RVT::SessionOption::DEVICE_MASK, 6);
    session->SetOption(RVT::SessionOption::PRIORITY, 3);
    if (RVT::InitRuntime(session) != 0) {
        ALGO_LOGE("runtime init failed!\n");
        return -1;
    }
    return 0;
}
