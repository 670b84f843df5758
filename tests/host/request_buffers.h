// The host's buffers of one request: an input buffer per frame holding its 16-bit samples, the
// output buffer, and the publication buffers the dispatcher record points at. Used by the
// end-to-end tests and the command-line host.
#pragma once
#include <cstdint>
#include <vector>

#include "pipeline/orvane_api.h"

namespace testhost {

struct RequestBuffers {
    RequestBuffers() = default;
    ~RequestBuffers();  // destroys the buffers still held
    RequestBuffers(const RequestBuffers&) = delete;
    RequestBuffers& operator=(const RequestBuffers&) = delete;

    std::vector<unsigned char> refYuv;
    std::vector<unsigned char> refBodyMask;
    ORVANEDispatcherBufferInfo bufferInfo = {};
    IBuf* output = nullptr;        // null when the pool gave none
    std::vector<IBuf*> inputs;     // one per frame, null when the pool gave none
    std::vector<void*> framePointers;
};

// Sizes the publication buffers for an NV12 output of that size, makes the output buffer (every
// byte outputFill, synced to the device) and one input buffer per frame (its samples copied in,
// synced to the device).
void CreateRequestBuffers(int outWidth, int outHeight, int outStride, int outSliceHeight, unsigned char outputFill,
                          const std::vector<std::vector<uint16_t>>& frames, RequestBuffers* buffers);
// The same with input buffers of frameSamples[i] 16-bit samples left for the caller to fill (and
// sync to the device): a host that reads its frames straight into them.
void CreateEmptyRequestBuffers(int outWidth, int outHeight, int outStride, int outSliceHeight,
                               unsigned char outputFill, const std::vector<size_t>& frameSamples,
                               RequestBuffers* buffers);

// Points a frame's record at its input buffer and frame chain, at the output buffer (or null
// without withOutput) and at the dispatcher record (or null without withDispatcherInfo).
void BindRequestBuffers(RequestBuffers* buffers, int frame, bool withOutput, bool withDispatcherInfo,
                        KovraRunInfoT* record);

}  // namespace testhost
