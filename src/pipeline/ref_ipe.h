// The host's offline IPE on the request road: the one driver of an IPE request (RunOfflineIPE),
// the reference frame's rendering into imageSegYuv with its publication to the host
// (RefFrameOfflineIPE, the body of refOfflineIPETask), the front end's two reference-frame steps
// around it (the graphic-buffer copy of the input frame and the start of the task), the NV12 dump
// and the checks of the host's graphic buffers.
//
// Graphic buffers are requested at the size they are filled with and used at the layout the host
// gave them (IBuf stride and slice height): the IPE reads its input and writes its output at that
// layout, whatever stride the request names.
#pragma once
#include <cstddef>
#include <cstdint>

#include "pipeline/algo_context.h"

constexpr int kIpeGraphicFormat = 1022;  // 16-bit samples
constexpr int kIpeFormatFirst = 2;       // the job's format pair
constexpr int kIpeFormatSecond = 32;
constexpr int kIpeSampleShift = 6;       // rendered samples hold 10 bits at the top
constexpr int kIpeRequestSize = 240;
constexpr int kIpeTemplateWordBytes = 24;
constexpr int kIpeBackEndTemplate = 0;   // host-table entries
constexpr int kIpeReferenceTemplate = 1;

// The job a caller fills for RunOfflineIPE.
struct OfflineIpeParamT {
    void* outputBuffer;  // tracked graphic buffer receiving the rendering
    int32_t outputFormat[2];
    void* inputBuffer;   // tracked graphic buffer holding the 16-bit NV12 input
    int32_t inputFormat[2];
    int32_t inputWidth;
    int32_t inputHeight;
    int32_t inputStride;
    int32_t outputWidth;
    int32_t outputHeight;
    int32_t outputStride;
    int32_t physicalId;
    int32_t cameraId;    // printed only
    void* metadata;      // pInputSettingBuffer of the run info
    int32_t requestFlag;
    uint8_t templateByte;                         // byte 84 of the template entry
    uint8_t templateWords[kIpeTemplateWordBytes]; // bytes 88 .. 111 of the template entry
};

// The request handed to processIPE (little-endian, 240 bytes).
struct OfflineIpeRequestT {
    void* inputYUVGraphicBuf;
    int32_t inputWidth;
    int32_t inputHeight;
    int32_t inputStride;
    int32_t inputFormat[2];  // the job's pair reversed
    int32_t pad28;
    void* outputYUVGraphicBuf;
    int32_t outWidth;
    int32_t outHeight;
    int32_t outStride;
    int32_t outputFormat[2];  // reversed
    int32_t pad60;
    int32_t physicalId;
    int32_t pad68;
    void* metedata;
    int32_t requestFlag;
    uint8_t templateByte;
    uint8_t pad85[3];
    uint8_t templateWords[8];
    int32_t f1;
    int32_t f2;
    int32_t scene;
    int32_t effect;
    uint8_t zero[128];
};
static_assert(sizeof(OfflineIpeRequestT) == kIpeRequestSize, "OfflineIpeRequestT layout");
static_assert(offsetof(OfflineIpeRequestT, inputFormat) == 20, "OfflineIpeRequestT layout");
static_assert(offsetof(OfflineIpeRequestT, outputYUVGraphicBuf) == 32, "OfflineIpeRequestT layout");
static_assert(offsetof(OfflineIpeRequestT, outputFormat) == 52, "OfflineIpeRequestT layout");
static_assert(offsetof(OfflineIpeRequestT, physicalId) == 64, "OfflineIpeRequestT layout");
static_assert(offsetof(OfflineIpeRequestT, metedata) == 72, "OfflineIpeRequestT layout");
static_assert(offsetof(OfflineIpeRequestT, requestFlag) == 80, "OfflineIpeRequestT layout");
static_assert(offsetof(OfflineIpeRequestT, templateByte) == 84, "OfflineIpeRequestT layout");
static_assert(offsetof(OfflineIpeRequestT, templateWords) == 88, "OfflineIpeRequestT layout");
static_assert(offsetof(OfflineIpeRequestT, f1) == 96, "OfflineIpeRequestT layout");
static_assert(offsetof(OfflineIpeRequestT, effect) == 108, "OfflineIpeRequestT layout");
static_assert(offsetof(OfflineIpeRequestT, zero) == 112, "OfflineIpeRequestT layout");

// A graphic buffer's IBuf and the layout the host gave it.
struct IpeBufferLayout {
    IBuf* ibuf;
    int stride;       // samples
    int sliceHeight;  // rows of the luma plane
};

// The layout of the tracked graphic buffer that starts at buffer; 0 when it holds a 16-bit NV12
// frame of width x height (stride >= width, slice height >= height, getSize covering the last
// chroma row), else -1000.
int GetIpeBufferLayout(void* buffer, int width, int height, IpeBufferLayout* layout);

// The host's refYuv holds an 8-bit NV12 frame of width x height at its own stride and slice
// height: both large enough and the byte size covering the last row written.
bool RefYuvHoldsFrame(const ORVANEDispatcherBufferInfo* info, int width, int height);

// The job's template byte and words from entry kIpeBackEndTemplate or kIpeReferenceTemplate of the
// host table this request copied. 0; -995 when the request's table holds no such entry.
int FillIpeTemplate(const StSoftIspParam* record, int entry, OfflineIpeParamT* job);

// One IPE request: startIPE, processIPE, stopIPE on the record's client (stopIPE on every path
// after a successful start), one session at a time across every handle. The input is flushed to
// memory before and the output invalidated after the IPE runs. 0; -995 (null arguments, no IBuf
// or graphic handle, a host call failed); -994 (cache maintenance failed). A failing stopIPE is
// only a warning.
int RunOfflineIPE(StSoftIspParam* record, OfflineIpeParamT* job);

// Front end, reference frame: copies the input frame into srcYuvCopyUptr, a graphic buffer
// requested at stride x slice height (tag "OrvanePreprocess"). The frame is the one the pointer
// chain (byte 11860) of the reference frame's own record designates (frame 0's record, copied at
// frame 0, leads to frame 0 when the reference is frame 1); it must be srcYuvData, the frame
// checked as imageSrcYuv's. 0; -995 (chain or geometry); -1000 (no buffer, or one too small); -989.
int CopyRefSrcYuv(StSoftIspParam* record, const KovraRunInfoT* refInfo);

// Front end, reference frame: refOfflineIPEStatus = 0, then RefFrameOfflineIPE as a new task of
// refOfflineIPETask (replacing the slot's task) with the caller's dispatcher buffer info,
// metadata and camera and the copy's face count. Without a slot holder, or when the task cannot
// be submitted, the body runs on the calling thread and its status is returned. 0; -995 when the
// record has dispatch operations but the caller's record no dispatcher buffer info.
int StartRefOfflineIPE(StSoftIspParam* record, const KovraRunInfoT* callerInfo, const KovraRunInfoT* infoCopy);

// Renders srcYuvCopyUptr at the output geometry into imageSegYuv (10 bits at the bottom) and,
// when no segmentation follows and the record has dispatch operations, publishes an 8-bit copy
// in bufferInfo's refYuv with "ORVANE_REFYUV_SEGMASK". Writes *status only on failure: -1000
// (buffers, the rendering's layout, refYuv missing or of another size), -999 (the IPE failed),
// -995 (refYuv's layout, no imageSegYuv), -994 (clearing refYuv failed).
void RefFrameOfflineIPE(StSoftIspParam* record, ORVANEDispatcherBufferInfo* bufferInfo, void* metadata, int cameraID,
                        int faceNum, RetStatus* status);

// NV12 dump (gated by "vendor.debug.orvane.openDump" and bit 0 of enable): height rows of rowBytes
// from data, stride apart, then height / 2 rows from data + slice x stride.
void WriteIPEBufToFile(const char* data, int rowBytes, int height, int stride, int slice, const char* fileName,
                       int append, int enable);
