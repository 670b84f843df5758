/*
 * Reports the result of a named section to the dispatcher through two callbacks held in the
 * record. It asks for the section's info, copies the section record out of it, adds the result and
 * passes the copy on. Every obstacle ends the call quietly, at most with a log line, so the caller
 * never learns whether a notification went out.
 */
#include "pipeline/dispatcher.h"

#include "common/log.h"
#include "common/securec.h"

void DispatcherNotify(const StSoftIspParam* record, const char* sectionName, int result)
{
    if (record == nullptr || record->hasDispatchOps == 0) {
        return;
    }
    const DispatchOpsT& ops = record->dispatchOps;
    if (ops.GetDispatchNotifyInfo == nullptr || ops.NotifyDispatcherSection == nullptr) {
        LOGW("%s dispatcher callbacks GetDispatchNotifyInfo=%p NotifyDispatcherSection=%p, do not notify", sectionName,
             reinterpret_cast<void*>(ops.GetDispatchNotifyInfo), reinterpret_cast<void*>(ops.NotifyDispatcherSection));
        return;
    }
    int debugNotifyResult = 0;
    GetIntProperty(&debugNotifyResult, "vendor.debug.orvane.debugNotifyResultErr");
    if (debugNotifyResult == 1) {
        // The debug property replaces even a successful result, which lets the dispatcher's error
        // handling be exercised.
        result = -1;
        LOGE("DispatcherNotify debugNotifyResult = %d notifyResult=%d", debugNotifyResult, result);
    }
    DispatchNotifyInfoT* info = ops.GetDispatchNotifyInfo(ops.handle, sectionName);
    if (info == nullptr) {
        LOGE("notifyInfo from GetDispatchNotifyInfo is nullptr, do not notify");
        return;
    }
    const uint8_t hasRecord = info->hasRecord;
    const uint8_t enable = info->enable;
    unsigned char* section = info->sectionRecord;
    if (hasRecord == 0 || enable == 0 || section == nullptr) {
        LOGW("%s notifyInfo hasRecord: %d, enable: %d", sectionName, hasRecord, enable);
        return;
    }
    DispatchNotifyRecordT notifyRecord = {};
    if (memcpy_s(notifyRecord.section, sizeof(notifyRecord.section), section, kDispatchSectionRecordSize) != EOK) {
        LOGE("memcpy_s error!");
        return;
    }
    // Only the low byte is sent: -1 arrives as 255 and -995 as 29.
    notifyRecord.notifyResult = static_cast<uint8_t>(result & 0xFF);
    ops.NotifyDispatcherSection(ops.handle, &notifyRecord);
}
