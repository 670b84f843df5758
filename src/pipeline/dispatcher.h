// Notifications to the host's dispatcher: the library tells the host that an intermediate result
// it publishes (section "ORVANE_REFYUV_SEGMASK") is ready (0) or has failed (-1).
#pragma once
#include <cstdint>

#include "pipeline/algo_context.h"

constexpr const char* kRefYuvSegMaskSection = "ORVANE_REFYUV_SEGMASK";

// Asks the host for the section's notify record and, when the host has one and enables it, sends
// the result's low byte with a copy of the host's section record. Silent without dispatch
// operations; a missing callback counts as no dispatcher. The property
// "vendor.debug.orvane.debugNotifyResultErr" = 1 reports every result as -1.
void DispatcherNotify(const StSoftIspParam* record, const char* sectionName, int result);
