// De-shoot: removes the over- and undershoot that a gain map leaves along edges of a 16-bit
// luma-like plane, guided by the grey plane before the gain. Two passes: RemoveShoot (a pixel
// that contradicts the guide against its neighbours becomes their weighted mean) and
// SurfaceBlurNew (an edge-preserving radius-2 blur that never raises a bright pixel).
//
// On the GPU ("kernel_de_shoot", "kernel_raw_surface_blur_r2" through RemoveShootProcess) for the
// gain-map refinement (DeShootGpu) and the up-sampling (DeShootNewGpu); the CPU functions are
// the kernels' reference and are not on the road.
#pragma once
#include <CL/cl.h>

#include <cstdint>

struct OpenclHandle;
struct RefineGainMapCpuParam;
struct RefineGainMapGpuParam;
struct UpsGainMapDeGpuParam;

struct DeshootParam {
    int sfRadis;            // 2
    int sfLumaTh;           // max / 32
    int removeShootTh;      // max / 25
    int removeShootLumaTh;  // max / 32
};

struct RemoveShootParam {
    int width, height, stride;
    int removeShootTh, removeShootLumaTh;
    int sfLumaTh;
    int bits;
    int satLevel;     // max x 250 / 256
    int darkLevel;    // max x 0.6
    int maxValue;
    int brightLevel;  // max x 0.9
    cl_mem clImg, clGuide, clTmp;
    int offImg, offGuide, offTmp;
    const uint16_t* img;  // host pointers, for the record only
    const uint16_t* guide;
    const uint16_t* tmp;
};

constexpr int kSurfaceBlurLowK = 80;
constexpr int kSurfaceBlurHighK = 500;

// The thresholds for data of `bits` bits (max = 2^bits - 1). The logging form is not on the road.
void InitDeshootParam(DeshootParam* param, unsigned bits);
void InitDeshootParamLogged(DeshootParam* param, unsigned bits);

// Length of the weight table for a luma threshold: min(trunc(t x 2.5 + 1), max).
int DeshootTableLength(int lumaTh, int maxValue);
// The record's levels for `bits` bits.
void FillShootLevels(RemoveShootParam* p, int bits);

// CPU reference. 0 or -1000.
int RemoveShoot(const uint16_t* img, const uint16_t* guide, uint16_t* dst, int width, int height, int stride, int th,
                int lumaTh, int bits);
int SurfaceBlurNew(const uint16_t* src, const uint16_t* guide, uint16_t* dst, int width, int height, int stride,
                   int radius, int lumaTh, int bits);
// RemoveShoot into a work plane, SurfaceBlurNew back into img. 0 or -1000.
int DeShoot(const DeshootParam* param, uint16_t* img, const uint16_t* guide, int width, int height, int stride,
            int bits);

// Both kernels in order: 0 or the failing kernel's OpenCL status.
int RemoveShootProcess(RemoveShootParam* p, OpenclHandle* handle);

// img = resultY, guide = imgGrayDark, tmp = imgRefine at the quarter size. 0, -989 or -990.
int DeShootGpu(const DeshootParam* param, const RefineGainMapCpuParam* in, const RefineGainMapGpuParam* gpu,
               OpenclHandle* handle, int bits);
// img = clImgGrayTmp, guide = clGrayTemp, tmp = clRefine at the given (half) size. 0, -994 or the
// kernel status.
int DeShootNewGpu(const DeshootParam* param, const UpsGainMapDeGpuParam* gpu, int width, int height, int stride,
                  int bits);

// Completed GPU de-shoot runs of DeShootGpu (any thread).
int GetDeShootGpuRunCount();
