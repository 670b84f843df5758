/*
 * Blurs 8-bit planes with taps computed from sigma, choosing both the kernel and the working size
 * from kLength. GaussianBlurU8 and GaussianBlurStride check their arguments and pass dense planes
 * on to GaussianBlurSmallKernel or GaussianBlurBigKernel, which own the temporary pool blocks.
 * Both of these end in GaussianBlurNxNU8, which picks the member that filters; the big one hands
 * it a length already divided by the scale. MemberTaps and ScaleFor serve the size check and the
 * dispatch alike, so a change to either moves both together.
 */
#include "filter/gaussian_sigma.h"

#include <cstdint>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "filter/filter_support.h"
#include "filter/gaussian.h"
#include "filter/gaussian_taps.h"
#include "resample/resample.h"
#include "resample/scale_blocks.h"

namespace {

// Equals the widest member MemberTaps knows. Raising it without adding a member would send lengths
// to GaussianBlurNxNU8 that it refuses.
constexpr int kMaxSmallLength = 13;
// 55 / 4 is 13, still the widest member; 56 / 4 would be 14, which has none.
constexpr int kMaxBigLength = 55;

// Taps of the member for a full-size kLength, 0 when there is none.
int MemberTaps(int kLength)
{
    if (kLength <= 5) {
        return 5;
    }
    if (kLength <= 7) {
        return 7;
    }
    // Clearing the low bit pairs an even length with the odd one above it: 10 and 11 both give 10
    // and so 11 taps. From 14 on nothing matches.
    switch (kLength & ~1) {
        case 8:
            return 9;
        case 10:
            return 11;
        case 12:
            return 13;
        default:
            return 0;
    }
}

// The scale a kLength runs at (1, 2 or 4), 0 when it is refused.
int ScaleFor(int kLength)
{
    // Zero and negative lengths land here as well and end at the 5-tap member.
    if (kLength <= kMaxSmallLength) {
        return 1;
    }
    // 27 / 2 is 13, but 28 / 2 would be 14 and have no member, so 28 moves on to scale 4 and
    // length 7.
    if (kLength <= 27) {
        return 2;
    }
    return kLength <= kMaxBigLength ? 4 : 0;
}

// Whether the plane holds the member kLength picks at its scale; a kLength without a member
// passes (the step that refuses it says so).
bool PlaneFits(int width, int height, int kLength, const char* name)
{
    const int s = ScaleFor(kLength);
    // The length is divided just as GaussianBlurBigKernel divides it, so the member tested is the
    // one that will run: kLength 30 gives scale 4, length 7 and 7 taps.
    const int taps = s == 0 ? 0 : MemberTaps(s == 1 ? kLength : kLength / s);
    // N - 1 samples let one reflection about an edge land inside the plane. For kLength 30 that is
    // 6 reduced samples a side, so 24 at full size; 23 / 4 is 5 and fails.
    if (taps == 0 || (width / s >= taps - 1 && height / s >= taps - 1)) {
        return true;
    }
    FILTER_LOGE(name, "plane %dx%d too small for kLength %d: %d taps need %d samples either way at scale %d", width,
                height, kLength, taps, taps - 1, s);
    return false;
}

// A sigma member over the tap core: taps from sigma, then the two passes.
int SigmaMember(int radius, const unsigned char* src, unsigned char* dst, unsigned char* buf, int width, int height,
                int strideIn, int strideOut, float sigma, const char* name)
{
    const int taps = 2 * radius + 1;
    // The unsigned cast of width below relies on this test: a negative width has to be turned away
    // while it is still an int.
    if (src == nullptr || dst == nullptr || buf == nullptr || width < taps - 1 || height < taps - 1 ||
        strideIn < width || strideOut < width) {
        FILTER_LOGE(name, "Error:Bad Parameter,please check it\n");
        return -995;
    }
    // Room for the longer of the two kernels built here, radius 3; a larger radius would need a
    // larger array.
    uint16_t kernel[7] = {};
    int ret = GetGaussianKernel(taps, kernel, sigma);
    if (ret != 0) {
        FILTER_LOGE(name, "%s error!", name);
        return ret;
    }
    return GaussianBlurTapsU8(radius, src, dst, buf, static_cast<uint32_t>(width), height, strideIn, strideOut,
                              kernel);
}

// The size serves as both capacity and count, so the caller must pass no more than the plane
// really holds.
int ClearPlane(unsigned char* plane, int64_t bytes)
{
    return memset_s(plane, static_cast<size_t>(bytes), 0, static_cast<size_t>(bytes));
}

// The checks every entry makes: 0, or -995 / -999 after the line under the caller's name.
int CheckBlurArgs(const unsigned char* src, const unsigned char* dst, int width, int height, int stride, int kLength,
                  const char* name)
{
    if (src == nullptr || dst == nullptr || width < 1 || height < 1 || stride < width) {
        FILTER_LOGE(name, "Error:Bad Parameter,please check it\n");
        return -995;
    }
    // A kLength above 55 gets 0 here, because PlaneFits lets it through; GaussianBlurBigKernel is
    // then the one to refuse it.
    return PlaneFits(width, height, kLength, name) ? 0 : -999;
}

// A zeroed pool block in *block: 0, -1000 after allocLine, or -989 (the block is already freed).
int ClearedBlock(int64_t bytes, const char* allocLine, const char* name, unsigned char** block)
{
    *block = static_cast<unsigned char*>(FilterPoolAlloc(bytes, name));
    if (*block == nullptr) {
        FILTER_LOGE(name, "%s", allocLine);
        return -1000;
    }
    if (ClearPlane(*block, bytes) != EOK) {
        // Freed and then nulled, so that a caller whose own cleanup covers the same pointer does
        // not release the block twice.
        FreeWithTag(*block, name);
        *block = nullptr;
        FILTER_LOGE(name, "memset_s error");
        return -989;
    }
    return 0;
}

}  // namespace

int GaussianBlur5x5U8(const unsigned char* src, unsigned char* dst, unsigned char* buf, int width, int height,
                      int strideIn, int strideOut, int kLength, float sigma)
{
    // GaussianBlurNxNU8 picks this member only for lengths up to 5, so the test matters to direct
    // callers.
    if (kLength > 5) {
        LOGE("kernel length should be <= 5!");
        return -999;
    }
    return SigmaMember(2, src, dst, buf, width, height, strideIn, strideOut, sigma, __FUNCTION__);
}

// kLength is ignored but stays in the signature, so that the function fits the Member pointer type
// in GaussianBlurNxNU8.
int GaussianBlur7x7U8(const unsigned char* src, unsigned char* dst, unsigned char* buf, int width, int height,
                      int strideIn, int strideOut, int, float sigma)
{
    return SigmaMember(3, src, dst, buf, width, height, strideIn, strideOut, sigma, __FUNCTION__);
}

int GaussianBlurNxNU8(const unsigned char* src, unsigned char* dst, unsigned char* buf, int width, int height,
                      int strideIn, int strideOut, int kLength, float sigma)
{
    using Member = int (*)(const unsigned char*, unsigned char*, unsigned char*, int, int, int, int, int, float);
    Member member = nullptr;
    switch (MemberTaps(kLength)) {
        case 5:
            member = GaussianBlur5x5U8;
            break;
        case 7:
            member = GaussianBlur7x7U8;
            break;
        case 9:
            member = GaussianBlur9x9U8;
            break;
        case 11:
            member = GaussianBlur11x11U8;
            break;
        case 13:
            member = GaussianBlur13x13U8;
            break;
        default:
            return -999;
    }
    // The member receives kLength itself, not its tap count: a length of 6 reaches the 7-tap
    // member as 6.
    return member(src, dst, buf, width, height, strideIn, strideOut, kLength, sigma);
}

int GaussianBlurSmallKernel(const unsigned char* src, unsigned char* dst, int width, int height, int kLength,
                            float sigma)
{
    const char* tag = __FUNCTION__;
    if (kLength > kMaxSmallLength) {
        LOGE("kernel size is out of range!");
        return -999;
    }
    int ret = CheckBlurArgs(src, dst, width, height, width, kLength, tag);
    if (ret != 0) {
        return ret;
    }
    unsigned char* buff = nullptr;
    ret = ClearedBlock(static_cast<int64_t>(width) * height, "puc_buff MALLOC failed!", tag, &buff);
    if (ret != 0) {
        return ret;
    }
    // The status is held in ret while the work plane is freed, so the block goes back on failure
    // too.
    ret = GaussianBlurNxNU8(src, dst, buff, width, height, width, width, kLength, sigma);
    FreeWithTag(buff, tag);
    if (ret != 0) {
        LOGE("%s error!", tag);
    }
    return ret;
}

int GaussianBlurBigKernel(const unsigned char* src, unsigned char* dst, int width, int height, int kLength,
                          float sigma)
{
    const char* tag = __FUNCTION__;
    if (kLength <= kMaxSmallLength || kLength > kMaxBigLength) {
        LOGE("kernel size is too small or too large!");
        return -999;
    }
    int ret = CheckBlurArgs(src, dst, width, height, width, kLength, tag);
    if (ret != 0) {
        return ret;
    }
    const int s = ScaleFor(kLength);
    // Integer division drops the remainder: a width of 101 at scale 4 gives 25 reduced columns,
    // which come back as 100.
    const int w = width / s;
    const int h = height / s;
    const int64_t lowBytes = static_cast<int64_t>(w) * h;
    unsigned char* orgImgDs = nullptr;
    unsigned char* blurImg = nullptr;
    unsigned char* buff = nullptr;
    // Captures by reference, so each call frees what the three pointers hold at that moment. The
    // success path leaves through it as well, with code 0.
    auto fail = [&](int code) {
        FreeWithTag(orgImgDs, tag);
        FreeWithTag(blurImg, tag);
        FreeWithTag(buff, tag);
        return code;
    };
    ret = ClearedBlock(lowBytes, "puc_org_img_ds MALLOC failed!", tag, &orgImgDs);
    if (ret != 0) {
        return fail(ret);
    }
    // The last use of src: everything after this works on the reduced copy, so clearing dst later
    // cannot disturb the input.
    if (s == 2) {
        MeanDownSampleX4U8(src, orgImgDs, width, height, width, w);
    } else {
        MeanDownSampleX16U8(src, orgImgDs, width, height, width, w);
    }
    blurImg = static_cast<unsigned char*>(FilterPoolAlloc(lowBytes, tag));
    if (blurImg == nullptr) {
        LOGE("puc_blur_img MALLOC failed!");
        return fail(-1000);
    }
    ret = ClearedBlock(lowBytes, "puc_buff MALLOC failed!", tag, &buff);
    if (ret != 0) {
        return fail(ret);
    }
    // sigma x 1 / 2 at scale 2, sigma x 2 / 4 at scale 4: both halve it.
    const float lowSigma = sigma * (s == 2 ? 1.0f : 2.0f) / static_cast<float>(s);
    // kLength / s lies between 7 (14 / 2, 28 / 4) and 13 (27 / 2, 55 / 4), so a member exists for
    // every length that gets here.
    ret = GaussianBlurNxNU8(orgImgDs, blurImg, buff, w, h, w, w, kLength / s, lowSigma);
    if (ret != 0) {
        LOGE("%s error!", tag);
        return fail(ret);
    }
    FreeWithTag(buff, tag);
    // Without this reset, the fail calls below would free the work plane a second time.
    buff = nullptr;
    // dst is first touched here, once the blur has succeeded, so earlier failures leave it as it
    // was. The zeros remain where up-scaling does not reach, such as column 100 of a plane 101
    // wide.
    if (ClearPlane(dst, static_cast<int64_t>(width) * height) != EOK) {
        LOGE("memset_s error");
        return fail(-989);
    }
    if (s == 2) {
        UpscaleX4U8Blinear(blurImg, dst, w, h, w, width);
    } else {
        UpscaleX16U8Blinear(blurImg, dst, w, h, w, width);
    }
    return fail(0);
}

int GaussianBlurU8(const unsigned char* src, unsigned char* dst, int width, int height, int kLength, float sigma)
{
    // Checking here puts this function's name in the log line; the function chosen below repeats
    // the same checks for its direct callers.
    int ret = CheckBlurArgs(src, dst, width, height, width, kLength, __FUNCTION__);
    if (ret != 0) {
        return ret;
    }
    return kLength > kMaxSmallLength ? GaussianBlurBigKernel(src, dst, width, height, kLength, sigma)
                                     : GaussianBlurSmallKernel(src, dst, width, height, kLength, sigma);
}

int GaussianBlurStride(const unsigned char* src, unsigned char* dst, int width, int height, int stride, int kLength,
                       float sigma)
{
    const char* tag = __FUNCTION__;
    int ret = CheckBlurArgs(src, dst, width, height, stride, kLength, tag);
    if (ret != 0) {
        return ret;
    }
    const int64_t bytes = static_cast<int64_t>(width) * height;
    auto* in = static_cast<unsigned char*>(FilterPoolAlloc(bytes, tag));
    auto* out = static_cast<unsigned char*>(FilterPoolAlloc(bytes, tag));
    auto done = [&](int code) {
        FreeWithTag(in, tag);
        FreeWithTag(out, tag);
        return code;
    };
    // Both blocks are requested before either is tested, so one may be held while the other is
    // missing; done covers both.
    if (in == nullptr || out == nullptr) {
        LOGE("MALLOC failed: %s ", tag);
        return done(-1000);
    }
    // Widened so that y * s is computed in 64 bits: row 32768 at stride 65536 already exceeds the
    // int range.
    const int64_t s = stride;
    // Packs the rows by copying width bytes from each. The whole input is taken before dst is
    // written, so src and dst may be the same plane.
    for (int y = 0; y < height; ++y) {
        if (memcpy_s(in + y * static_cast<int64_t>(width), static_cast<size_t>(width), src + y * s,
                     static_cast<size_t>(width)) != EOK) {
            LOGE("memcpy_s error");
            return done(-989);
        }
    }
    ret = kLength > kMaxSmallLength ? GaussianBlurBigKernel(in, out, width, height, kLength, sigma)
                                    : GaussianBlurSmallKernel(in, out, width, height, kLength, sigma);
    if (ret != 0) {
        LOGE("return error,ret:%d", ret);
        return done(ret);
    }
    // Reached only after a successful blur. At reduced scale the zeroed remainder of out is copied
    // too, so those samples of dst become 0.
    for (int y = 0; y < height; ++y) {
        if (memcpy_s(dst + y * s, static_cast<size_t>(width), out + y * static_cast<int64_t>(width),
                     static_cast<size_t>(width)) != EOK) {
            LOGE("memcpy_s error");
            return done(-989);
        }
    }
    return done(0);
}
