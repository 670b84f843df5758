/*
 * Blurs a strided plane by choosing a scale and a pass from kLength, then running that pass either
 * on the caller's planes or on reduced copies. GaussianBlurStrideOpt does the checks, owns the
 * pool blocks and builds the taps; MemberFor maps the scaled length to a tap count and a backend,
 * and RunMember makes the call. At reduced size the order is down-sample, blur, up-scale, and dst
 * is touched only by the last step. At full size the pass writes dst directly.
 */
#include "filter/gaussian_stride.h"

#include <cstdint>

#include "common/log.h"
#include "common/mem_pool.h"
#include "filter/filter_support.h"
#include "filter/gaussian.h"
#include "filter/gaussian_gpu.h"
#include "filter/gaussian_taps.h"
#include "resample/scale_blocks.h"

namespace {

const char* const kTag = "GaussianBlurStrideOpt";

enum class Backend { kCpu, kGpu };

// taps selects the pass in RunMember, while backend only decides whether the stride comparison in
// GaussianBlurStrideOpt applies. Moving a kernel to the other backend means changing MemberFor and
// RunMember together.
struct Member {
    int taps;
    Backend backend;
};

// By blur length K (K <= 13): an even K takes the next odd kernel.
Member MemberFor(int k)
{
    // Only full-size calls end here, since a reduced length is at least 7 (14 / 2 or 28 / 4).
    if (k <= 5) {
        return {5, Backend::kCpu};
    }
    if (k <= 7) {
        return {7, Backend::kGpu};
    }
    if (k <= 9) {
        return {9, Backend::kCpu};
    }
    if (k <= 11) {
        return {11, Backend::kCpu};
    }
    return {13, Backend::kGpu};
}

void FreeAll(unsigned char* a, unsigned char* b, unsigned char* c)
{
    FreeWithTag(a, kTag);
    FreeWithTag(b, kTag);
    FreeWithTag(c, kTag);
}

// The member on one plane; the CPU members return nothing.
int RunMember(const Member& m, const unsigned char* in, unsigned char* out, unsigned char* buff, int w, int h,
              int strideIn, int strideOut, const uint16_t* taps)
{
    // The CPU passes log a refusal but return nothing, so their cases report 0 regardless. The
    // pointer, size and stride checks in GaussianBlurStrideOpt must therefore cover whatever those
    // passes refuse.
    switch (m.taps) {
        case 5:
            GaussianBlur5x5U8WithKernel(in, out, buff, w, h, strideIn, strideOut, taps);
            return 0;
        case 7:
            return GaussianBlur7x7U8Opt(in, out, buff, w, h, strideIn, taps);
        case 9:
            GaussianBlur9x9U8WithKernel(in, out, buff, w, h, strideIn, strideOut, taps);
            return 0;
        case 11:
            GaussianBlur11x11U8WithKernel(in, out, buff, w, h, strideIn, strideOut, taps);
            return 0;
        default: {
            int ret = GaussianBlur13x13U8Opt(in, out, buff, w, h, strideIn, taps);
            if (ret != 0) {
                LOGE("GaussianBlur13x13U8Opt fail.");
            }
            return ret;
        }
    }
}

}  // namespace

int GaussianBlurStrideOpt(const unsigned char* src, unsigned char* dst, int width, int height, int strideIn,
                          int strideOut, int kLength, float sigma)
{
    if (src == nullptr || dst == nullptr) {
        LOGE("invalidate parameter!");
        return -995;
    }
    // This bound keeps k at 13 or less. 56 / 4 would be 14, which MemberFor would still map to the
    // 13-tap kernel.
    if (kLength >= 56) {
        LOGE("kLength no support!\n");
        return -999;
    }
    const int s = kLength < 14 ? 1 : (kLength <= 27 ? 2 : 4);
    const float passedSigma = s == 1 ? sigma : sigma * (s == 2 ? 1.0f : 2.0f) / static_cast<float>(s);
    const int k = s == 1 ? kLength : kLength / s;
    const Member member = MemberFor(k);
    const int w = width / s;
    const int h = height / s;
    // Zero and negative sizes fail here too, as taps - 1 is at least 4. For kLength 40 the scale
    // is 4 and k is 10, so 11 taps need 10 reduced samples, or 40 at full size.
    if (w < member.taps - 1 || h < member.taps - 1) {
        LOGE("invalidate size width:%d height:%d kLength:%d, %d taps need %d samples at scale %d", width, height,
             kLength, member.taps, member.taps - 1, s);
        return -999;
    }
    if (strideIn < width || strideOut < width) {
        LOGE("invalidate stride strideIn:%d strideOut:%d width:%d", strideIn, strideOut, width);
        return -995;
    }
    // The GPU members write dst with the one stride they take.
    if (s == 1 && member.backend == Backend::kGpu && strideOut != strideIn) {
        LOGE("strideOut:%d differs from strideIn:%d for the %d-tap GPU blur", strideOut, strideIn, member.taps);
        return -999;
    }
    // Row pitch shared by both reduced planes and, at reduced size, used to size the work plane.
    const int pitch = ReducedPitch(w);
    unsigned char* orgImgDs = nullptr;
    unsigned char* blurImg = nullptr;
    if (s > 1) {
        const int64_t bytes = static_cast<int64_t>(pitch) * h;
        orgImgDs = static_cast<unsigned char*>(FilterPoolAlloc(bytes, kTag));
        if (orgImgDs == nullptr) {
            LOGE("pucOrgImgDs MALLOC failed!\n");
            return -1000;
        }
        if (s == 2) {
            MeanDownSampleX4U8(src, orgImgDs, width, height, strideIn, pitch);
        } else {
            MeanDownSampleX16U8Core(src, orgImgDs, width, height, strideIn, pitch);
        }
        blurImg = static_cast<unsigned char*>(FilterPoolAlloc(bytes, kTag));
        if (blurImg == nullptr) {
            // The reduced source is the only block held at this point, because the work plane is
            // allocated later.
            FreeWithTag(orgImgDs, kTag);
            LOGE("pucBlurImg MALLOC failed!\n");
            return -1000;
        }
    }
    // At full size the rows are counted at strideIn, the stride the GPU passes are given. The CPU
    // passes pack their rows to width, which fits because strideIn is at least width.
    const int64_t buffBytes = s == 1 ? static_cast<int64_t>(strideIn) * height : static_cast<int64_t>(pitch) * h;
    unsigned char* buff = static_cast<unsigned char*>(FilterPoolAlloc(buffBytes, kTag));
    if (buff == nullptr) {
        FreeAll(orgImgDs, blurImg, nullptr);
        LOGE("pucBuff MALLOC failed!\n");
        return -1000;
    }
    uint16_t taps[13] = {};
    int ret = GetGaussianKernel(member.taps, taps, passedSigma);
    if (ret != 0) {
        FreeAll(orgImgDs, blurImg, buff);
        LOGE("%s error!\n", __FUNCTION__);
        return ret;
    }
    if (s == 1) {
        ret = RunMember(member, src, dst, buff, width, height, strideIn, strideOut, taps);
    } else {
        // Input and output share one pitch here, so strideOut plays no part until the up-scaling.
        ret = RunMember(member, orgImgDs, blurImg, buff, w, h, pitch, pitch, taps);
    }
    if (ret != 0) {
        FreeAll(orgImgDs, blurImg, buff);
        return ret;
    }
    FreeWithTag(buff, kTag);
    // No reduced planes exist at scale 1, so the work plane just freed was the only block.
    if (s == 1) {
        return 0;
    }
    // Failures before this point leave dst unchanged at reduced size. Unlike
    // GaussianBlurBigKernel, this function does not clear dst first.
    ret = s == 2 ? UpscaleX4U8BlinearACC(blurImg, dst, w, h, pitch, strideOut)
                 : UpscaleX16U8BlinearACC(blurImg, dst, w, h, pitch, strideOut);
    if (ret != 0) {
        LOGE("Upscale fail.");
        // An up-scaling failure is reported as this one status whatever the call returned, and
        // control goes on to the frees below.
        ret = -995;
    }
    FreeAll(orgImgDs, blurImg, nullptr);
    return ret;
}
