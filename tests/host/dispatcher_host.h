// The test host's dispatcher: a DispatchOpsT whose callbacks record every GetDispatchNotifyInfo
// and NotifyDispatcherSection call, answer with a notify record the test sets up, and can refuse
// (no notify info) or be missing. Process-wide (the library copies the record at initAlgo); the
// callbacks may come from any thread and never call back into the library.
//
//     testhost::ResetDispatcher();
//     initInfo.dispatchOps = testhost::DispatchOps();
//     ... run the library ...
//     auto calls = testhost::DispatchCalls();
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/orvane_api.h"

namespace testhost {

struct DispatcherSettings {
    bool refuseInfo = false;     // GetDispatchNotifyInfo returns null
    uint8_t hasRecord = 1;
    uint8_t enable = 1;
    bool nullSectionRecord = false;  // the notify info carries no section record pointer
    int notifyReturn = 0;        // NotifyDispatcherSection's result
    bool missingGetInfo = false;     // null GetDispatchNotifyInfo in DispatchOps()
    bool missingNotify = false;      // null NotifyDispatcherSection in DispatchOps()
};

enum class DispatchCallKind { kGetNotifyInfo, kNotifySection };

struct DispatchCall {
    DispatchCallKind kind;
    void* handle;
    std::string section;  // kGetNotifyInfo: the section name asked for
    std::vector<unsigned char> record;  // kNotifySection: the 49 bytes received
    std::string thread;                 // the calling thread's name
};

// Drops the call record and installs the settings.
void ResetDispatcher(const DispatcherSettings& settings = DispatcherSettings());
void SetDispatcherSettings(const DispatcherSettings& settings);
// The host's record, its callbacks following the missing-callback settings; the handle is the
// address of the host's dispatcher state.
DispatchOpsT* DispatchOps();
// The 48-byte section record the host hands out (bytes 0, 1, 2, ...).
const unsigned char* SectionRecord();
std::vector<DispatchCall> DispatchCalls();
// The notifyResult bytes of the NotifyDispatcherSection calls, in order.
std::vector<uint8_t> NotifyResults();

}  // namespace testhost
