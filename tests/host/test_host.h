// The camera-service stand-in that the tests and the command-line host hand to the library.
// Each side of the host lives in its own files and is declared in namespace testhost:
//   host/host_memory.h   the camera memory pool: MemAllocatorT callbacks, IBuf objects, host-made
//                        frames, the non-coherent mode, fault switches and counters.
//   host/dispatcher_host.h  the dispatcher: DispatchOpsT callbacks that record every call and
//                        can refuse or be missing.
//   host/ipe_host.h      the offline IPE: a Raw2YuvClient rendering the library's requests,
//                        its template entries and fault switches.
//   host/colour_model.h  the camera's colour model: tone curve, gamma and YUV of its frames.
//   host/request_buffers.h  the buffers of one request: inputs, output and publication buffers.
// Every part is process-wide (the library holds plain function pointers into it) and never calls
// back into the library.
#pragma once
#include "host/colour_model.h"
#include "host/dispatcher_host.h"
#include "host/host_memory.h"
#include "host/ipe_host.h"

namespace testhost {

// Puts every part of the host back to its start state (the memory pool, the dispatcher and the
// IPE with default settings). The library must hold nothing of the host any more.
void ResetHost();

}  // namespace testhost
