// Gaussian blurs of 8-bit planes on the GPU: the two blocking separable blurs (7 and 13 taps) over
// host planes in pool memory, and the long-kernel blur of a plane that is already an OpenCL buffer
// (block-mean reduction, the 7- or 13-tap passes at low resolution, bilinear return), which only
// flushes the queue. Its work buffers live in a caller-owned record released by ReleaseBlurParams
// after the caller's clFinish.
//
// Kernels (filter.cl, resample.cl): "clGaussianR3H", "clGaussianR3V", "clGaussianR6H",
// "clGaussianR6V", "clDownscaleX4Avg", "clMeanDownSample", "clUpscaleX4BilinearU8",
// "clUpscaleX16BilinearU8"; each computes what its CPU twin computes (gaussian_taps.h,
// resample/scale_blocks.h), bit for bit.
#pragma once
#include <CL/cl.h>

#include <cstdint>

// Work buffers of one GaussianBlurStrideGPU call. The caller fills the sizes, kLength and sigma and
// clears the rest; on success the three host buffers and their OpenCL buffers stay here until
// ReleaseBlurParams.
struct GaussianBlurParams {
    unsigned char* pucOrgImgDs;       // reduced source, P x height' bytes (P = width' rounded to 64)
    cl_mem clDownScaleBuffer;         // over pucOrgImgDs's pool block
    int orgImgDsShift;                // byte offset of pucOrgImgDs in that block
    unsigned char* pucBlurImg;        // blurred reduced plane
    cl_mem clDownScaleBlurBuffer;
    int blurImgShift;
    unsigned char* pucBuff;           // between the horizontal and the vertical pass
    cl_mem clmilddleBlurBuffer;
    int buffShift;
    int width;
    int height;
    int strideIn;
    int strideOut;
    int kLength;
    float sigma;                      // at full resolution
};

// Releases the three OpenCL buffers and returns the three host buffers to the pool, clearing their
// fields, then sets kLength and sigma to 0 (sizes, strides and offsets stay). 0, or -990 when a
// buffer release failed (the fields are cleared all the same). A null record holds nothing: 0.
int ReleaseBlurParams(GaussianBlurParams* params);

struct OpenclHandle;

// Blocking separable blurs of host planes in pool memory (each wrapped from the start of its pool
// block, the plane's offset passed to the kernels): rows src -> buf, columns buf -> dst, all with
// the one stride; taps as for the CPU twins (7 or 13, only the first 4 or 7 read). The three planes
// are flushed before the launches and dst invalidated after clFinish. 0; -995 for a null plane,
// taps or handle, a plane under N - 1 samples either way or a stride below the width; -994 for a
// failed flush; -990 when a wrap, a launch, the finish, the invalidate or a release failed.
int GaussianBlur7x7U8Opt(const unsigned char* src, unsigned char* dst, unsigned char* buf, int width, int height,
                         int stride, const uint16_t* taps);
int GaussianBlur13x13U8Opt(const unsigned char* src, unsigned char* dst, unsigned char* buf, int width, int height,
                           int stride, const uint16_t* taps);

// Long-kernel blur of an 8-bit plane held in OpenCL buffers (byte offsets given; src may be dst):
// kLength 14..27 reduces 2:1, 28 and above 4:1 (sizes must be multiples of the scale), the 7- or
// 13-tap passes run at kLength / scale with half the sigma, and the result returns bilinearly
// into the top-left scale x width' by scale x height' of dst. The queue is only flushed: dst is
// valid after the caller's clFinish, which must come before ReleaseBlurParams. A record that
// still holds buffers is emptied first (after a clFinish).
// 0 with the buffers in the record; -995 null input, record or handle, a negative offset, or a
// stride below the width; -999 unsupported size or kLength (a plane smaller than the blur needs
// included); -1000 allocation; -994 flush (buffers left in the record); -990 a GPU step; or
// GetGaussianKernel's status. Every failure after the first launch finishes the queue before it
// releases the record.
int GaussianBlurStrideGPU(cl_mem clSrc, int srcOffset, cl_mem clDst, int dstOffset, GaussianBlurParams* params);

// The reduction and the return path of GaussianBlurStrideGPU: block means by scale 2
// ("clDownscaleX4Avg") or 4 ("clMeanDownSample") into a plane of pitch (width / scale) rounded up
// to 64; bilinear x2 ("clUpscaleX4BilinearU8") or x4 ("clUpscaleX16BilinearU8") of a
// width' x height' plane. Return the launch status; -30 for a null buffer or handle.
int DownscaleAvgGPU(cl_mem clSrc, cl_mem clDst, int srcOffset, int dstOffset, int width, int height, int strideIn,
                    int scale, OpenclHandle* handle);
int UpscaleBlinearGPU(cl_mem clSrc, cl_mem clDst, int srcOffset, int dstOffset, int width, int height, int srcPitch,
                      int dstStride, int scale, OpenclHandle* handle);

// Row pitch of a reduced plane: width rounded up to 64.
inline int ReducedPitch(int width)
{
    return (width + 63) / 64 * 64;
}
