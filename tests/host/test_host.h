// The camera-service stand-in that the tests and the command-line host hand to the library.
// Each side of the host lives in its own files and is declared in namespace testhost:
//   host/host_memory.h   the camera memory pool: MemAllocatorT callbacks, IBuf objects, host-made
//                        frames, the non-coherent mode, fault switches and counters.
//   host/dispatcher_host.h  the dispatcher: DispatchOpsT callbacks that record every call and
//                        can refuse or be missing.
// Every part is process-wide (the library holds plain function pointers into it) and never calls
// back into the library.
#pragma once
#include "host/dispatcher_host.h"
#include "host/host_memory.h"

namespace testhost {

// Puts every part of the host back to its start state (the memory pool and the dispatcher with
// default settings). The library must hold nothing of the host any more.
void ResetHost();

}  // namespace testhost
