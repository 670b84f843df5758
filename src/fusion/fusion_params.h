// The process-wide OpenCL views of the E-short fusion's GPU stages: the planes of the reference
// and of the warped E-short frames, the ghost maps, masks and tables, the mask-dilation buffers
// and the Gaussian-blur records the stages create. One instance at a time: the first GPU stage of
// a fusion creates it (GetFusionParams), the driver destroys it after every fusion
// (DestroyFusionParams, after the queue has drained), so no GPU object or queued kernel of one
// request reaches the next, nor another handle's memory.
//
// The instance is shared by every handle: a fusion holds GetFusionParamsMutex() from its first
// GPU stage to its clean-up.
#pragma once
#include <CL/cl.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "fusion/dre_types.h"

struct GaussianBlurParams;

constexpr int kFusionGhostSlots = 3;
constexpr int kRgbPlanes = 3;

// A tracked host buffer, its OpenCL view and the pointer's byte offset in its allocation.
struct FusionClSlot {
    void* host;
    cl_mem mem;
    uint32_t offset;
};

struct DREFusionParams {
    uint16_t* rgbChWarp[kSlFrames][kRgbPlanes];
    cl_mem clRgbChWarp[kSlFrames][kRgbPlanes];
    uint32_t warpOffset[kSlFrames][kRgbPlanes];
    uint32_t warpStride[kSlFrames];
    uint16_t* rgbChRef[kRgbPlanes];
    cl_mem clRgbChRef[kRgbPlanes];
    uint32_t refOffset[kRgbPlanes];
    uint32_t refStride;
    cl_mem clGhostMap[kFusionGhostSlots];
    uint32_t ghostMapOffset[kFusionGhostSlots];
    cl_mem clGhostMapBlur[kFusionGhostSlots];
    uint32_t ghostMapBlurOffset[kFusionGhostSlots];
    FusionClSlot clMaskOverExposure;
    FusionClSlot clWeightFusionMask;
    FusionClSlot clMaskUnderExposure;  // passes from the mask stage to the fusion, which releases it
    FusionClSlot clGhostMask;
    FusionClSlot clWeightAlphaRef;
    FusionClSlot clWeightBetaRef;
    FusionClSlot clWeightTable;
    FusionClSlot clSigmaLut;
    FusionClSlot clSelectedWeight;
    FusionClSlot clGrayDataRef;
    cl_mem clMaskHole;
    uint32_t maskHoleOffset;
    FusionClSlot clDilMaxMaskDn0;  // host buffers owned by the instance
    FusionClSlot clDilMaxMaskDn1;
    uint32_t width;
    uint32_t height;
    uint32_t stride;
    std::vector<GaussianBlurParams*> blurList;  // owned, in creation order

    // A new blur record appended to the list (its buffers are made on first use), or null.
    GaussianBlurParams* CreateGaussianBlurParam(int width, int height, int strideIn, int strideOut, int kLength,
                                                float sigma);
    // Releases and deletes every blur record; the list is left empty. Returns 0.
    int ClearGaussianBlurParams();
    // Releases both dilation buffers' cl_mem and frees their host buffers: 0 or -990.
    int ReleaseDilMaxParams();
    // The destruction step: dilation buffers, blur records, the under-exposure mask's cl_mem.
    void ReleaseFusionParams();
};

// The instance, created (zeroed) when none exists; null when it cannot be created.
DREFusionParams* GetFusionParams();
// Releases and deletes the instance, if any, once the OpenCL queue has drained: kernels the stages
// left queued may still use its buffers and the fusion's host buffers, so a caller destroys it
// before it frees those.
void DestroyFusionParams();
// Tests: called by DestroyFusionParams just before it waits for the queue (null: none).
using FusionDrainHook = void (*)();
void SetFusionDrainHookForTest(FusionDrainHook hook);
// Held by a fusion from its first GPU stage to its clean-up.
std::mutex& GetFusionParamsMutex();
// True while an instance exists (tests).
bool FusionParamsExist();
