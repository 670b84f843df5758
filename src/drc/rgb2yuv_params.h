// The record the DRC stage fills for the output back end (176 bytes): the image geometry, the
// bypass bytes, the host's IPE client and allocator, the run information's camera values, and
// the two images: the interleaved 14-bit RGB in and the 10-bit NV12 result out.
#pragma once
#include <cstddef>
#include <cstdint>

#include "pipeline/host_interface.h"

struct XmlCfgParams;

constexpr int kRgb2YuvParamsSize = 176;

struct Rgb2YuvParams {
    int32_t width;
    int32_t height;
    int32_t stride;       // pixels, of the RGB and of the 10-bit NV12
    int32_t sliceHeight;  // luma rows of the graphic buffer handed to the IPE
    uint8_t bypassHdr;
    uint8_t bypassCCM;    // 1: the colour matrix was applied already
    int32_t processMode;
    Raw2YuvClient* raw2yuvClient;
    char* message;        // the statistics' 256-byte message text
    MemAllocatorT* memAllocator;
    XmlCfgParams* xmlCfgParams;
    int32_t cameraID;
    void* inputSettingBuffer;
    int32_t metaSize;
    int32_t runInfoWord;  // run info +7484
    int32_t awbGain[3];
    int32_t* ccm;
    int32_t iso;
    int32_t expoTime;
    uint16_t* yuvResult;  // height luma rows then height / 2 chroma rows, stride apart; 10 bits
    uint16_t* rgbData;    // height rows of stride x 3 samples, 14 bits
    int32_t ipeValues[3]; // run info +2240
    uint8_t* ipePending;
    uint8_t lastByte;
    uint8_t reserved[23];
};
static_assert(sizeof(Rgb2YuvParams) == kRgb2YuvParamsSize, "Rgb2YuvParams layout");
static_assert(offsetof(Rgb2YuvParams, bypassHdr) == 16, "Rgb2YuvParams layout");
static_assert(offsetof(Rgb2YuvParams, processMode) == 20, "Rgb2YuvParams layout");
static_assert(offsetof(Rgb2YuvParams, raw2yuvClient) == 24, "Rgb2YuvParams layout");
static_assert(offsetof(Rgb2YuvParams, cameraID) == 56, "Rgb2YuvParams layout");
static_assert(offsetof(Rgb2YuvParams, inputSettingBuffer) == 64, "Rgb2YuvParams layout");
static_assert(offsetof(Rgb2YuvParams, awbGain) == 80, "Rgb2YuvParams layout");
static_assert(offsetof(Rgb2YuvParams, ccm) == 96, "Rgb2YuvParams layout");
static_assert(offsetof(Rgb2YuvParams, yuvResult) == 112, "Rgb2YuvParams layout");
static_assert(offsetof(Rgb2YuvParams, rgbData) == 120, "Rgb2YuvParams layout");
static_assert(offsetof(Rgb2YuvParams, ipeValues) == 128, "Rgb2YuvParams layout");
static_assert(offsetof(Rgb2YuvParams, ipePending) == 144, "Rgb2YuvParams layout");
static_assert(offsetof(Rgb2YuvParams, lastByte) == 152, "Rgb2YuvParams layout");
