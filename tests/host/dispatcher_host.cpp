/*
 * Builds a table of callbacks from one mutex-guarded state and logs what those callbacks are
 * asked. ResetDispatcher clears the log, writes the section bytes and installs settings;
 * DispatchOps then rebuilds the table and returns a pointer into the state. The callbacks read the
 * settings at each call, so SetDispatcherSettings also changes the answers given through a table
 * already handed out. DispatchCalls and NotifyResults read the log back as copies.
 */
#include "host/dispatcher_host.h"

#include <pthread.h>

#include <cstring>
#include <mutex>

namespace testhost {
namespace {

struct DispatcherState {
    std::mutex mutex;
    DispatcherSettings settings;
    std::vector<DispatchCall> calls;
    DispatchNotifyInfoT info = {};
    // All zero until the first ResetDispatcher writes the counting bytes.
    unsigned char section[kDispatchSectionRecordSize] = {};
    DispatchOpsT ops = {};
};

DispatcherState& State()
{
    static DispatcherState* state = new DispatcherState();  // outlives late callers
    return *state;
}

std::string CallingThreadName()
{
    char name[16] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

DispatchNotifyInfoT* GetDispatchNotifyInfo(void* handle, const char* sectionName)
{
    DispatcherState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Logged before the refusal check, so a refused request still shows up in DispatchCalls.
    s.calls.push_back({DispatchCallKind::kGetNotifyInfo, handle, sectionName != nullptr ? sectionName : "(null)", {},
                       CallingThreadName()});
    if (s.settings.refuseInfo) {
        return nullptr;
    }
    // The answer is one shared object, rewritten from the current settings by the next request
    // that is not refused.
    s.info.hasRecord = s.settings.hasRecord;
    s.info.enable = s.settings.enable;
    s.info.sectionRecord = s.settings.nullSectionRecord ? nullptr : s.section;
    return &s.info;
}

int NotifyDispatcherSection(void* handle, DispatchNotifyRecordT* record)
{
    DispatcherState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    DispatchCall call{DispatchCallKind::kNotifySection, handle, "", {}, CallingThreadName()};
    // A null record is still logged, with an empty byte vector that NotifyResults skips by its
    // size check.
    if (record != nullptr) {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(record);
        call.record.assign(bytes, bytes + sizeof(DispatchNotifyRecordT));
    }
    s.calls.push_back(std::move(call));
    return s.settings.notifyReturn;
}

void FillOps(DispatcherState& s)
{
    std::memset(&s.ops, 0, sizeof(s.ops));
    s.ops.handle = &s;
    s.ops.RegisterDispatcherSection = nullptr;
    s.ops.NotifyDispatcherSection = s.settings.missingNotify ? nullptr : NotifyDispatcherSection;
    s.ops.GetDispatchNotifyInfo = s.settings.missingGetInfo ? nullptr : GetDispatchNotifyInfo;
}

}  // namespace

void ResetDispatcher(const DispatcherSettings& settings)
{
    DispatcherState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
    s.settings = settings;
    for (int i = 0; i < kDispatchSectionRecordSize; ++i) {
        s.section[i] = static_cast<unsigned char>(i);
    }
    FillOps(s);
}

// Unlike ResetDispatcher this keeps the log, so a test can change the answers midway and still see
// the earlier calls.
void SetDispatcherSettings(const DispatcherSettings& settings)
{
    DispatcherState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.settings = settings;
    FillOps(s);
}

DispatchOpsT* DispatchOps()
{
    DispatcherState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    FillOps(s);
    return &s.ops;
}

// Takes no lock: the array's address is fixed for the life of the process, though ResetDispatcher
// rewrites its bytes.
const unsigned char* SectionRecord() { return State().section; }

std::vector<DispatchCall> DispatchCalls()
{
    DispatcherState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

std::vector<uint8_t> NotifyResults()
{
    std::vector<uint8_t> results;
    // Walks a copy, so the mutex is not held during the loop.
    for (const DispatchCall& call : DispatchCalls()) {
        if (call.kind == DispatchCallKind::kNotifySection && call.record.size() == sizeof(DispatchNotifyRecordT)) {
            results.push_back(call.record[offsetof(DispatchNotifyRecordT, notifyResult)]);
        }
    }
    return results;
}

}  // namespace testhost
