// The test host's offline IPE: a Raw2YuvClient that serves the library's IPE requests like the
// camera's image engine, on the memory behind the graphic buffers (the device side of the pool).
//
// Its input is the camera's YUV, already tone- and gamma-encoded, so the rendering only re-aligns
// the bits into the layout the library reads back (16-bit samples, 10 significant bits at the
// top) and resamples to the requested output size (nearest neighbour; chroma by pairs). It reads
// the input at the input buffer's own stride and slice height and writes at the output buffer's;
// the padding of the output is not touched.
//
// Both requests of the road use the same formats; the host tells them apart by its own template
// entries, which it puts in the per-frame record's host table (entry 0: the back end's 10-bit
// input at the top of each sample; entry 1: the reference frame at its own bit depth, at the
// bottom). A request whose template does not carry the host's mark is refused.
//
//     testhost::ResetIpe();
//     initInfo.raw2yuvClient = testhost::IpeClient();
//     runInfo.hostTable = table; runInfo.hostTableCount = 2;  // table from MakeIpeHostTable
//     ... run the library ...
//     auto calls = testhost::IpeCalls();
#pragma once
#include <cstdint>
#include <vector>

#include "pipeline/host_interface.h"

namespace testhost {

constexpr int kIpeTemplateEntryBytes = 240;
constexpr uint8_t kIpeTemplateMark = 0xA5;  // byte 84 of the host's template entries

// One template entry: the mark, f1 = significant bits of the input samples, f2 = 1 when they sit
// at the top of the 16-bit word.
void MakeIpeTemplate(unsigned char* entry, int inputBits, bool inputAtTop);
// Two entries (480 bytes): the back end's, then the reference frame's at referenceBits.
void MakeIpeHostTable(unsigned char* table, int referenceBits);

struct IpeSettings {
    int startResult = 0;    // what startIPE returns (non-zero: the call fails)
    int processResult = 0;  // non-zero: processIPE fails without rendering
    int stopResult = 0;
    // processIPE sleeps this long first: keeps the library's reference task running while the
    // test makes its next calls (a window, never a measured time).
    int processDelayMs = 0;
};

enum class IpeCallKind { kStart, kProcess, kStop };

struct IpeCall {
    IpeCallKind kind;
    int physicalId;                      // start and stop; the request's for process
    std::vector<unsigned char> request;  // kProcess: the 240 bytes received
    int result;
};

// The host's client object (process-wide).
Raw2YuvClient* IpeClient();
// Drops the call record, leaves the started state and installs the settings.
void ResetIpe(const IpeSettings& settings = IpeSettings());
void SetIpeSettings(const IpeSettings& settings);
std::vector<IpeCall> IpeCalls();
// True while a startIPE has no matching stopIPE.
bool IpeStarted();

}  // namespace testhost
