// Lens-shading division of a long frame on the GPU: the frame (interleaved R, G, B) is divided by
// its gains and split into three planes, the planes are limited to 14 bits, and the result can
// be dumped or replaced by a pushed-back file. DivLSC (lsc_gain.h) plus a de-interleave is the
// CPU twin of the division.
#pragma once
#include <cstdint>

#include "common/pic.h"
#include "gpu/mat.h"

struct DivLscFrameParam {
    Pic* output;  // three u16 planes; its width, height and stride are the frame's
    int32_t lscWidth;
    int32_t lscHeight;
    // Byte offset of the gain image (16-bit, lscWidth samples a row, lscHeight rows) from the
    // frame's data in clInput.
    int32_t kernelParam;
    int32_t dumpIndex;
    uint8_t patternCode;  // 5 to 8: quad Bayer
    ClMemObj clOutput;
    ClMemObj clInput;

    // 0, -995 (frame and gains of different sizes, or gains of an odd size) or -990.
    int SpecialFrameDivLscCore();
    // Every output sample at most 16383: 0 or -990.
    int ClipValueCore();
    // Push-back and dump of the output planes (taken as packed) under their switches.
    void DumpDivLscResult();
};
