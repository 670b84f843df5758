// What orvane-hdr tells the user about a request: the status in words, the statistics record in
// a readable form and as JSON, and the whole-request timing taken from the library's own
// "[ORVANE_TIME]" log lines.
#pragma once
#include <string>
#include <vector>

#include "pipeline/orvane_api.h"

namespace hdr {

// "no output: the two E-short frames could not be fused (-988)"; unknown codes say so.
std::string StatusWords(int status);

// The statistics record, one section per subject (request, frames, frame order, registration,
// fusion, colour, tone), for the first frameCount frames (clamped to 1 .. kMaxFrameNum).
std::string FormatStatistics(const KovraStatInfoT& stat, int frameCount);
// The same fields as one JSON object (no trailing newline).
std::string StatisticsJson(const KovraStatInfoT& stat, int frameCount);

// One "[ORVANE_TIME]===name=== cost: X ms" line of the library.
struct TimingEntry {
    std::string name;  // section name, blanks trimmed
    double ms = 0;
};
// The timing entries of a list of log texts, in order; other texts are skipped.
std::vector<TimingEntry> ParseTimingLines(const std::vector<std::string>& texts);
// A table: the request-level totals first, then every section with its calls and summed cost.
// wallMs: the host's own clock over the processAlgo calls.
std::string FormatTiming(const std::vector<TimingEntry>& entries, const std::vector<double>& frameWallMs);

}  // namespace hdr
