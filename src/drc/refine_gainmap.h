// The network stage's last step: the quarter-size gain map corrected on the GPU against the
// network's own luma (refined luma, optional de-shoot, luma correction), and the grey guide the
// driver up-samples later.
//
//   CheckRefineGainMapIn -> RefineGainMapGpuInit -> RefineAidrcResultGpu (resultY = the grey after
//   the gain) -> [DeShootGpu on resultY] -> CorrectDrcLumaGpu (drcMapDs and drcGray) ->
//   RefineGainMapGpuRelease, always.
#pragma once
#include <CL/cl.h>

#include <cstdint>

#include "drc/drc_param.h"

struct OpenclHandle;

constexpr int kRefineNetSize = 512;

struct RefineGainMapCpuParam {
    uint16_t* imgGrayDark;  // quarter grey of the fused RGB
    uint16_t* drcMapDs;     // quarter gain map, refined in place
    uint16_t* drcY;         // the network's 512 x 512 tone-mapped luma
    uint16_t* guideMap;     // work: the gain map before the correction
    uint16_t* imgRefine;    // work of the de-shoot (null without it)
    uint16_t* guideDrcY;    // work: drcY at the quarter size
    uint16_t* drcGray;      // out: the corrected tone-mapped quarter luma
    uint16_t* resultY;      // work: the grey after the gain
    int netWidth, netHeight, netStride;
    int width, height, stride;
};

struct RefineGainMapGpuParam {
    cl_mem ptrClImgGrayDark, ptrClDrcMap, ptrClDrcY, ptrClGuideMap, ptrClImgRefine, ptrClGuideDrcY, ptrClDrcGray,
        ptrClResultY;
    int offImgGrayDark, offDrcMap, offDrcY, offGuideMap, offImgRefine, offGuideDrcY, offDrcGray, offResultY;
};

// 0 when every plane but imgRefine is there, else 1.
int CheckRefineGainMapIn(const RefineGainMapCpuParam* in, OpenclHandle* handle);
int RefineGainMapGpuInit(const RefineGainMapCpuParam* in, RefineGainMapGpuParam* gpu, OpenclHandle* handle);
// 0 or -990.
int RefineAidrcResultGpu(const RefineGainMapCpuParam* in, RefineGainMapGpuParam* gpu, OpenclHandle* handle);
// 0, -989 or -990 (a launch, the queue finish, a cache call).
int CorrectDrcLumaGpu(const RefineGainMapCpuParam* in, RefineGainMapGpuParam* gpu, OpenclHandle* handle,
                      unsigned unityShift);
int RefineGainMapGpuRelease(RefineGainMapGpuParam* gpu);

// drcY: the network's 512 x 512 tone-mapped luma (pitch 512, a pool block). width, height, stride:
// the quarter size of DrcMem's planes. Refines drcMem->drcMapDs in place and writes
// drcMem->drcGuideD16. 0, -995, -1000, -989 or -990.
int RefineGainmapGPU(DrcMem* drcMem, DrcFrameParam* pHdr, uint16_t* drcY, int width, int height, int stride);
