// The statistics record of a request and the closing steps that complete it: version text,
// configuration and request values, the copy into the caller's processTrace, the counter reset,
// the GPU hint, the OpenCL clean-up and the release of both soft-ISP records. Also the rule by
// which stages report a message into the statistics' message text.
#pragma once
#include <cstdint>

#include "pipeline/algo_context.h"

constexpr const char* kVersionLine = "ZKCompute.ORVANE.AP Version: 0.5.9";
// The message text of a tuning load that warned.
constexpr const char* kTuningWarning = "Waring: xml is error!\n";
constexpr int kMessageScratchSize = 1024;

// The message rule: formats into a zeroed 1024-byte scratch buffer and copies the result into
// text (256 bytes, "%s") only when formatting succeeded and it has at most 255 characters;
// otherwise text keeps its content. The scratch text is then logged at error level ("%s\n")
// under func and line. A null text only logs. Returns 0 when copied, -1 otherwise. The copy is
// made under a lock: the calling thread and the segmentation task report into one text.
int ReportStatMessage(const char* func, int line, char* text, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
#define REPORT_STAT_MESSAGE(text, fmt, ...) ReportStatMessage(__FUNCTION__, __LINE__, text, fmt, ##__VA_ARGS__)

// Status, mode, frame order, version text and bypass bytes into record 0's statistics: 0 or -989.
int WriteExifInfo(StSoftIspParam* record0, int32_t status);
// The request's values from run-info copy 0 (and the empty second records): 0 or -989.
int WriteStatInfo(const KovraRunInfoT* copy0, StSoftIspParam* record0, const KovraRunInfoT* copy1,
                  const StSoftIspParam* record1);

// Closes a request, whatever its outcome: statistics into runInfo->processTrace (left untouched
// when they fail; kept in the record alone for a null runInfo; once copied, the message text is
// cleared for the next request), counters reset, GPU hint low, OpenCL clean-up, both records
// released. Returns
// 0, -989 (statistics) or -994 (OpenCL clean-up). status is the request status so far.
int EndProcessAlgo(KovraRunInfoT* runInfo, KovraRunInfoT* copy0, StSoftIspParam* record0, KovraRunInfoT* copy1,
                   StSoftIspParam* record1, const int32_t* status);
