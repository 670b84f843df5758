/*
 * Builds, fills and releases the buffers of one request and points per-frame records at them.
 * CreateRequestBuffers sizes everything through CreateEmptyRequestBuffers and then copies the
 * samples in; BindRequestBuffers comes afterwards, once per frame. The records receive plain
 * pointers into the RequestBuffers object, so it has to outlive their use and its vectors must not
 * be resized in between. A buffer the pool could not supply stays null and keeps its slot, so
 * frame indices remain valid.
 */
#include "host/request_buffers.h"

#include <cstring>

#include "host/host_memory.h"

namespace testhost {

RequestBuffers::~RequestBuffers()
{
    for (IBuf* input : inputs) {
        if (input != nullptr) {
            DestroyBuffer(input);
        }
    }
    if (output != nullptr) {
        DestroyBuffer(output);
    }
}

void CreateEmptyRequestBuffers(int outWidth, int outHeight, int outStride, int outSliceHeight,
                               unsigned char outputFill, const std::vector<size_t>& frameSamples,
                               RequestBuffers* buffers)
{
    // Luma rows plus half as many chroma rows, one byte per sample: stride 64 and slice height 32
    // give 3072 bytes.
    buffers->refYuv.assign(static_cast<size_t>(outStride) * outSliceHeight * 3 / 2, 0);
    // One byte per 4x4 block of the output; 1920 by 1080 gives 480 by 270.
    buffers->refBodyMask.assign(static_cast<size_t>(outWidth / 4) * (outHeight / 4), 0);
    ORVANEDispatcherBufferInfo& info = buffers->bufferInfo;
    info.refYuv = buffers->refYuv.data();
    info.refYuvSize = static_cast<uint32_t>(buffers->refYuv.size());
    info.refYuvWidth = outWidth;
    info.refYuvHeight = outHeight;
    info.refYuvStride = outStride;
    info.refYuvSliceHeight = outSliceHeight;
    info.refBodyMask = buffers->refBodyMask.data();
    info.refBodyMaskSize = static_cast<uint32_t>(buffers->refBodyMask.size());
    info.refBodyMaskWidth = outWidth / 4;
    info.refBodyMaskHeight = outHeight / 4;
    info.refBodyMaskStride = outWidth / 4;
    const uint32_t outputBytes = static_cast<uint32_t>(outStride) * outSliceHeight * 3 / 2;
    // Expects an object that holds no pool buffers yet, since earlier handles are overwritten here
    // without being destroyed.
    buffers->output = CreateBuffer(outputBytes);
    if (buffers->output != nullptr) {
        memset(buffers->output->getAddress(buffers->output), outputFill, outputBytes);
        SyncToDevice(buffers->output);
    }
    const size_t count = frameSamples.size();
    buffers->inputs.assign(count, nullptr);
    buffers->framePointers.assign(count, nullptr);
    for (size_t i = 0; i < count; ++i) {
        IBuf* input = CreateBuffer(static_cast<uint32_t>(frameSamples[i] * sizeof(uint16_t)));
        if (input == nullptr) {
            continue;
        }
        buffers->inputs[i] = input;
        buffers->framePointers[i] = input->getAddress(input);
    }
}

void CreateRequestBuffers(int outWidth, int outHeight, int outStride, int outSliceHeight, unsigned char outputFill,
                          const std::vector<std::vector<uint16_t>>& frames, RequestBuffers* buffers)
{
    std::vector<size_t> samples;
    for (const std::vector<uint16_t>& frame : frames) {
        samples.push_back(frame.size());
    }
    CreateEmptyRequestBuffers(outWidth, outHeight, outStride, outSliceHeight, outputFill, samples, buffers);
    for (size_t i = 0; i < frames.size(); ++i) {
        IBuf* input = buffers->inputs[i];
        if (input != nullptr) {
            memcpy(input->getAddress(input), frames[i].data(), frames[i].size() * sizeof(uint16_t));
            // The copy goes through the CPU address, so the device side needs this sync to see the
            // samples.
            SyncToDevice(input);
        }
    }
}

void BindRequestBuffers(RequestBuffers* buffers, int frame, bool withOutput, bool withDispatcherInfo,
                        KovraRunInfoT* record)
{
    record->imageSrcYuv = buffers->inputs[frame];
    // Takes the address of the slot, not the pointer in it, so the pointers of later frames follow
    // it in memory. frame must be a valid index.
    record->srcFrameChain = &buffers->framePointers[frame];
    record->imageOutYuv = withOutput ? buffers->output : nullptr;
    record->dispatcherBufferInfo = withDispatcherInfo ? &buffers->bufferInfo : nullptr;
}

}  // namespace testhost
