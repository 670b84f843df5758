// The RGB Lanczos warp of an E-short frame onto the reference, in place on the GPU: the three
// planes are copied into a three-plane scratch ("clRgbLanczosWarpMemcpy"), then resampled from it
// back into the frame in one launch ("clRgbLanczosWarpCh": each work item one pixel of all three
// planes, which share its source position and table row) through the frame's homography, 4 x 4
// taps weighted by g_lanczosWarpWeights. The one in-order queue keeps the copy complete before
// the planes are overwritten. Positions that fall outside the frame keep their own value.
//
// Debug: "vendor.Kovra.LongFrmSlf.dumpimg" dumps the planes before and after the warp;
// "vendor.debug.kovra.slfpushBackWarp.raw" replaces the warped planes by the files
// "<device>/data/vendor/camera/img/input/rgbChWarpout<k>_<n>.dat".
#pragma once
#include <cstdint>

#include "fusion/dre_types.h"
#include "gpu/mat.h"

constexpr int kLanczosPhases = 8;                     // sub-pixel phases per axis
constexpr int kLanczosRows = kLanczosPhases * kLanczosPhases;
constexpr int kLanczosTaps = 16;                      // 4 x 4, row-major from (x0 - 1, y0 - 1)
constexpr int kLanczosRowLength = kLanczosTaps + 1;   // the taps, then their sum
constexpr int kLanczosTableBytes = kLanczosRows * kLanczosRowLength * 2;

// Row 8 py + px: Q12 weights 4096 x L(i - 1 - py/8) x L(j - 1 - px/8) for tap 4i + j, L the
// Lanczos kernel of radius 2, magnitudes raised by 0.001 and truncated; entry 16 their sum.
extern const int16_t g_lanczosWarpWeights[kLanczosRows][kLanczosRowLength];

// One warp of one frame; lives inside RunRGBWarp.
class RGBWarp {
public:
    RGBWarp(const Pic* input, const Pic* output, const float* homography, const WarpBlock* warpBlock, int frameIndex,
            uint8_t flag);
    ~RGBWarp();
    RGBWarp(const RGBWarp&) = delete;
    RGBWarp& operator=(const RGBWarp&) = delete;

    // Scratch plane and the three OpenCL buffers: 0, -1000 or -990.
    int Initilize();
    // The three planes from src (pitch W, planes H x W apart) into dst at dstOffset (pitch stride,
    // planes H x stride apart): 0, -30 or -990.
    int RgbLanczosWarpCH(ClMemObj* src, ClMemObj* dst, int dstOffset, ClMemObj* lut, int width, int stride,
                         OpenclHandle* handle);
    void DumpLanczosWarpInput();
    void DumpLanczosWarpOutput();

    const Pic* input;
    const Pic* output;
    uint16_t* middleWarpBuffer = nullptr;  // 3 x height x stride samples, owned
    const float* homography;
    WarpBlock warpBlock;
    int32_t frameIndex;
    uint8_t flag;
    ClMemObj rgbChMatch;
    ClMemObj clLut;
    ClMemObj clMiddleWarpBuffer;
    ClMemObj unusedHolder;
};

// 0, or the failing step's status: -1000 (scratch), -990 (a buffer, a copy, a warp or the final
// clFinish), -994 (the output's cache invalidation). warpBlock and flag are not read.
int RunRGBWarp(const Pic* input, const Pic* output, const float* homography, const WarpBlock* warpBlock,
               int frameIndex, uint8_t flag);
// The three planes in one copy and one warp: 0, -990 or -994.
int RunRgbLanczosWarpNoMirror(RGBWarp* warp);
// rows rows of rowBytes bytes from src at srcOffset (srcPitch apart) to dst at its own shift
// (dstPitch apart); offsets and pitches in bytes. 0 or -990.
int RgbLanczosWarpMemcpyGPU(ClMemObj* src, int srcOffset, ClMemObj* dst, int rowBytes, int rows, int srcPitch,
                            int dstPitch, OpenclHandle* handle);
