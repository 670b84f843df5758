/*
 * Finds and fills over-exposed areas that the shorter frames cannot repair, in two independent
 * paths. CalcMefHoleMask averages the greens of two raw frames, warps them onto the reference,
 * compares brightness and cleans the two resulting masks by erosion and dilation.
 * MefFillFusionHole takes a finished hole mask, turns it into a soft blending weight, replaces
 * holes in each plane by a local mean, smooths the result and blends it back. Most steps work
 * through scratch buffers that are freed before returning, and an error code stops the steps after
 * it. Strides count samples, not bytes.
 */
#include "fusion/mef_hole_fill.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "filter/box_iter.h"
#include "filter/mask_morphology.h"
#include "fusion/hole_fill.h"
#include "gpu/mat.h"
#include "gpu/opencl_handle.h"
#include "resample/resample.h"

namespace {

int Clamp(int v, int lo, int hi)
{
    return std::min(std::max(v, lo), hi);
}

int Align64(int v)
{
    return (v + 63) / 64 * 64;
}

// Scratch mask, eroded, dilated into valid, box-filtered into alpha; valid then takes the
// over-exposure mask.
int RefineMask(const StHoleFillParam* hf, uint8_t* valid, uint8_t* alpha, int W, int H, int S)
{
    // The size includes the padding at the end of each row, so the copies below can take the whole
    // plane in one go.
    const size_t bytes = static_cast<size_t>(H) * S;
    auto* scratch = static_cast<uint8_t*>(MallocWithTag(static_cast<int>(bytes), "RefineMask"));
    if (scratch == nullptr) {
        LOGE("malloc failed");
        return -1000;
    }
    int ret = 0;
    // The erosion changes its buffer in place. It gets a copy because maskHole is read again
    // later, both to exclude holes from the samples and to choose the pixels to fill.
    if (memcpy_s(scratch, bytes, hf->maskHole, bytes) != 0) {
        LOGE("memcpy_s error!");
        ret = -989;
    }
    if (ret == 0) {
        ret = ErosionStride(scratch, W, H, S, hf->erosionR, hf->erosionR);
    }
    if (ret == 0) {
        // The dilation uses the box filter's radius, so the soft edge the filter makes lies mostly
        // outside the eroded holes and does not thin out their inside.
        ret = FastDilation(scratch, valid, W, H, S, hf->boxFilterR);
    }
    if (ret == 0) {
        ret = BoxFilterU8Cpu(valid, alpha, W, H, S, hf->boxFilterR);
    }
    // Until here valid held the dilated mask the box filter reads, so this copy has to come after
    // alpha is made.
    if (ret == 0 && memcpy_s(valid, bytes, hf->maskOverExpo, bytes) != 0) {
        LOGE("memcpy_s error!");
        ret = -989;
    }
    FreeWithTag(scratch, "RefineMask");
    return ret;
}

}  // namespace

// Returns 0, -1000 when memory is short, -989 when a copy fails, or the code of the failing
// helper. Planes are finished one after another in place, so after an error in plane 1, plane 0 is
// already filled.
int MefFillFusionHole(MefHoleFillParam* mef)
{
    LOGI("[DRE] enter %s \n", __func__);
    const int W = static_cast<int>(mef->width);
    const int H = static_cast<int>(mef->height);
    const int S = static_cast<int>(mef->stride);
    const StHoleFillParam* hf = &mef->holeFill;
    const size_t n = static_cast<size_t>(H) * S;
    auto* chan = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(2 * n), "MefFillFusionHole"));
    auto* alpha = static_cast<uint8_t*>(MallocWithTag(static_cast<int>(n), "MefFillFusionHole"));
    auto* valid = static_cast<uint8_t*>(MallocWithTag(static_cast<int>(n), "MefFillFusionHole"));
    int ret = 0;
    if (chan == nullptr || alpha == nullptr || valid == nullptr) {
        LOGE("MALLOC failed");
        ret = -1000;
    }
    if (ret == 0) {
        ret = RefineMask(hf, valid, alpha, W, H, S);
        if (ret != 0) {
            LOGE("Refine Mask failed ");
        }
    }
    if (ret == 0) {
        // The pass covers padding as well. Afterwards valid is 255 where a pixel is over-exposed
        // but not a hole: those are the samples the fill colour is averaged from.
        for (size_t i = 0; i < n; ++i) {
            if (hf->maskHole[i] == 255) {
                valid[i] = 0;
            }
            // A weight of 1024 stands for 1.0, and 512 is added for rounding. With alpha 255, a
            // weight of 512 gives 131072 >> 10 = 128 and a weight of 1024 gives 255. The cap keeps
            // larger weights from wrapping in 8 bits.
            alpha[i] = static_cast<uint8_t>(std::min((mef->weight[i] * alpha[i] + 512) >> 10, 255));
        }
    }
    for (int k = 0; ret == 0 && k < mef->planes.planeNum; ++k) {
        auto* plane = static_cast<uint16_t*>(mef->planes.plane[k]);
        // Filling and smoothing work on this copy, because the blend below still needs the
        // untouched plane.
        if (memcpy_s(chan, 2 * n, plane, 2 * n) != 0) {
            LOGE("memcpy_s error!");
            ret = -989;
            break;
        }
        HoleRect last = {};
        FillHoleWindowCpu(chan, valid, &last, W, H, S, hf);
        // Input and output may both be chan: FastSurfaceBlur reads its input in the first
        // reduction and writes the output in its last step. The guide is grayMax for every plane,
        // so all of them are smoothed along the same edges.
        ret = FastSurfaceBlur(chan, hf->grayMax, chan, W, H, S, hf->surfaceBlurR, static_cast<int>(mef->bitWidth));
        if (ret != 0) {
            LOGE(" FastSurfaceBlur failed: %s", __func__);
            break;
        }
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                const size_t i = static_cast<size_t>(y) * S + x;
                // alpha 0 leaves the pixel exactly as it was. alpha 128 with plane 16000 and chan
                // 8000 gives 12000. Since alpha ends at 255 and not 256, the old value keeps a
                // share of at least 1/256.
                plane[i] = static_cast<uint16_t>(((256 - alpha[i]) * plane[i] + alpha[i] * chan[i]) >> 8);
            }
        }
    }
    FreeWithTag(chan, "MefFillFusionHole");
    FreeWithTag(alpha, "MefFillFusionHole");
    FreeWithTag(valid, "MefFillFusionHole");
    return ret;
}

// Works in square windows of widowSize: the mean of the valid samples in a window is written to
// that window's hole pixels. The caller must have cleared validMask at the holes, or the values
// being replaced would enter their own mean.
void FillHoleWindowCpu(uint16_t* plane, const uint8_t* validMask, HoleRect* lastWindow, int W, int H, int S,
                       const StHoleFillParam* holeFill)
{
    const int w = holeFill->widowSize;
    if (w < 1) {
        return;  // no window to step by
    }
    const uint8_t* hole = holeFill->maskHole;
    for (int y0 = 0; y0 < H; y0 += w) {
        const int yEnd = std::min(y0 + w, H - 1);
        // One sampling step for both axes, from the window's height.
        const int step = yEnd - y0 >= 40 ? (yEnd - y0) / 20 : 1;
        for (int x0 = 0; x0 < W; x0 += w) {
            const int xEnd = std::min(x0 + w, W - 1);
            uint64_t sum = 0;
            uint64_t count = 0;
            // Large windows are sampled on a grid to save time: 64 rows give a step of 3 and so 22
            // sampled rows, while fewer than 40 rows give a step of 1. The filling below still
            // visits each pixel.
            for (int y = y0; y < yEnd; y += step) {
                for (int x = x0; x < xEnd; x += step) {
                    const size_t i = static_cast<size_t>(y) * S + x;
                    if (validMask[i] == 255) {
                        sum += plane[i];
                        ++count;
                    }
                }
            }
            // A window without a valid sample has no mean; its holes keep their values, and the
            // division by zero is avoided.
            if (count > 0) {
                // The result is the floored mean plus one: a sum of 1000 over 4 samples gives 251.
                // The cap is needed because a mean of 65535 would otherwise become 65536 and wrap
                // to 0.
                const uint16_t mean = static_cast<uint16_t>(std::min<uint64_t>((sum + count) / count, 65535));
                for (int y = y0; y < yEnd; ++y) {
                    for (int x = x0; x < xEnd; ++x) {
                        const size_t i = static_cast<size_t>(y) * S + x;
                        if (hole[i] == 255) {
                            plane[i] = mean;
                        }
                    }
                }
            }
            *lastWindow = HoleRect{x0, y0, xEnd, yEnd};
        }
    }
}

// Averages the neighbours whose guide value is close to the centre's, so edges in the guide are
// kept. From radius 1 on, output must not overlap input or guide, as later pixels read neighbours
// that were already passed.
void SurfaceBlurU16(const uint16_t* input, const uint16_t* guide, uint16_t* output, int W, int H, int S, int radius,
                    int bitWidth)
{
    if (radius < 0) {
        for (int y = 0; y < H; ++y) {
            // Copies W samples of 2 bytes per row and leaves the padding alone. memmove allows
            // input and output to be the same plane.
            std::memmove(output + static_cast<size_t>(y) * S, input + static_cast<size_t>(y) * S, 2 * W);
        }
        return;
    }
    const int thr = GuideBlurThreshold(Clamp(bitWidth, 0, 16));
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const int g0 = guide[static_cast<size_t>(y) * S + x];
            uint64_t sum = 0;
            uint32_t count = 0;
            for (int dy = -radius; dy <= radius; ++dy) {
                // Positions outside the image are clamped, so border samples count several times:
                // at x = 0 with radius 2 the columns read are 0, 0, 0, 1, 2.
                const size_t row = static_cast<size_t>(Clamp(y + dy, 0, H - 1)) * S;
                for (int dx = -radius; dx <= radius; ++dx) {
                    const size_t i = row + Clamp(x + dx, 0, W - 1);
                    // The comparison is on the guide while the sum is over the input. With a
                    // positive threshold the centre always passes, as its difference is 0.
                    if (std::abs(guide[i] - g0) < thr) {
                        sum += input[i];
                        ++count;
                    }
                }
            }
            const size_t at = static_cast<size_t>(y) * S + x;
            // Half the count is added for rounding: sum 10 over 4 samples gives 12 / 4 = 3. If no
            // sample passed, the input value is kept.
            output[at] = count != 0 ? static_cast<uint16_t>((sum + count / 2) / count) : input[at];
        }
    }
}

// Blurs at one eighth of the size, where a large radius is cheap, then returns to full size in
// three doublings with a box filter after each to soften the blocks. Returns -1000 when memory is
// short, or the box filter's code.
int FastSurfaceBlur(const uint16_t* input, const uint16_t* guide, uint16_t* output, int W, int H, int S, int radius,
                    int bitWidth)
{
    // The divisions round down. With W and H multiples of 8 each level is exactly twice the one
    // before, such as 500, 1000, 2000 and 4000 columns.
    const int w8 = W / 8;
    const int h8 = H / 8;
    const int r8 = Align64(w8);
    const int a4 = Align64(W / 4);
    const int a3 = Align64(W / 2);
    // Three 1/8 images, then two buffers for the x2 steps (each up-sampling into one and the box
    // filter into the other), each as large as the biggest level.
    const size_t small = static_cast<size_t>(r8) * h8;
    // The full-size level is not always the largest, because the smaller ones have strides padded
    // to 64. For 16 x 16 with stride 16 the full level takes 256 samples, but the half level takes
    // 64 * 8 = 512.
    const size_t level = std::max({static_cast<size_t>(a4) * (H / 4), static_cast<size_t>(a3) * (H / 2),
                                   static_cast<size_t>(S) * H});
    const size_t samples = 3 * small + 2 * level;
    // The allocator is given its size as an int, so a byte count above 0x7FFFFFFF is refused
    // before the cast could change it.
    if (samples * 2 > 0x7FFFFFFF) {
        LOGE("Memory Allocating Error!");
        return -1000;
    }
    auto* scratch = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(samples * 2), "FastSurfaceBlur"));
    if (scratch == nullptr) {
        LOGE("Memory Allocating Error!");
        return -1000;
    }
    std::memset(scratch, 0, samples * 2);
    uint16_t* smallIn = scratch;
    uint16_t* smallGuide = smallIn + small;
    uint16_t* smallOut = smallGuide + small;
    uint16_t* up = smallOut + small;
    uint16_t* boxed = up + level;
    MeanDownSampleU16(input, smallIn, W, H, S, r8, 8);
    MeanDownSampleU16(guide, smallGuide, W, H, S, r8, 8);
    // The radius shrinks with the image: 40 becomes 5. Values from 1 to 7 become 0, which leaves
    // each small pixel as its own average.
    SurfaceBlurU16(smallIn, smallGuide, smallOut, w8, h8, r8, radius / 8, bitWidth);
    struct Step {
        int w;
        int h;
        int stride;
    };
    const Step steps[3] = {{W / 4, H / 4, a4}, {W / 2, H / 2, a3}, {W, H, S}};
    const uint16_t* src = smallOut;
    Step from = {w8, h8, r8};
    int ret = 0;
    for (int k = 0; k < 3 && ret == 0; ++k) {
        // From the second step on, src is boxed and the enlargement goes to up; the filter then
        // reads up and writes boxed or output. Swapping these roles would overwrite samples still
        // to be read.
        UpSampleNearestU16(src, up, from.w, from.h, from.stride, steps[k].stride, 2);
        uint16_t* dst = k == 2 ? output : boxed;
        ret = BoxfilterU16(up, dst, nullptr, steps[k].w, steps[k].h, steps[k].stride, 1, 16383);
        src = boxed;
        from = steps[k];
    }
    FreeWithTag(scratch, "FastSurfaceBlur");
    return ret;
}

// Plain mean over a window clipped at the image borders, reading from a copy so that src and dst
// may be the same. Each pixel sums its whole window, so the cost grows with the square of the
// radius.
int BoxFilterU8Cpu(const uint8_t* src, uint8_t* dst, int W, int H, int S, int radius)
{
    const size_t bytes = static_cast<size_t>(H) * S;
    auto* scratch = static_cast<uint8_t*>(MallocWithTag(static_cast<int>(bytes), "BoxFilterU8Cpu"));
    if (scratch == nullptr) {
        return -1000;
    }
    if (memcpy_s(scratch, bytes, src, bytes) != 0) {
        LOGE("run memcpy_s failed!");
        FreeWithTag(scratch, "BoxFilterU8Cpu");
        return -989;
    }
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const size_t at = static_cast<size_t>(y) * S + x;
            // A negative radius gives an all-zero result inside the image; used as alpha, this
            // means nothing is blended.
            if (radius < 0) {
                dst[at] = 0;
                continue;
            }
            const int ya = std::max(y - radius, 0);
            const int yb = std::min(y + radius, H - 1);
            const int xa = std::max(x - radius, 0);
            const int xb = std::min(x + radius, W - 1);
            uint64_t sum = 0;
            for (int yy = ya; yy <= yb; ++yy) {
                for (int xx = xa; xx <= xb; ++xx) {
                    sum += scratch[static_cast<size_t>(yy) * S + xx];
                }
            }
            // The divisor is the number of pixels really in the window, so borders do not darken.
            // In a corner with radius 2 it is 3 * 3 = 9, and three pixels of 255 give (765 + 4) /
            // 9 = 85.
            const uint64_t n = static_cast<uint64_t>(yb - ya + 1) * (xb - xa + 1);
            const uint64_t divisor = n < 2 ? 1 : n;
            dst[at] = static_cast<uint8_t>(std::min<uint64_t>((sum + divisor / 2) / divisor, 255));
        }
    }
    FreeWithTag(scratch, "BoxFilterU8Cpu");
    return 0;
}

// Reduces the raw image by 4 each way. A 4 x 4 block consists of four 2 x 2 groups, one per
// channel, and the eight samples of channels 1 and 2 are averaged into one output pixel.
void QuadBayerGreenMean(const uint16_t* raw, uint16_t* out, int rawWidth, int outWidth, int outHeight,
                        const BayerChannelPos* pos)
{
    for (int i = 0; i < outHeight; ++i) {
        for (int j = 0; j < outWidth; ++j) {
            // Starting at 4 rounds the later shift by 3, a division by 8: a sample total of 804
            // gives 808 >> 3 = 101.
            uint32_t sum = 4;
            for (int g = 1; g <= 2; ++g) {
                for (int dy = 0; dy < 2; ++dy) {
                    // pos gives the group's place as 0 or 1, doubled here to samples. With x 1 and
                    // y 0, block (i, j) reads rows 4i and 4i + 1 and columns 4j + 2 and 4j + 3.
                    const size_t row = static_cast<size_t>(4 * i + 2 * pos->y[g] + dy) * rawWidth;
                    for (int dx = 0; dx < 2; ++dx) {
                        sum += raw[row + 4 * j + 2 * pos->x[g] + dx];
                    }
                }
            }
            out[static_cast<size_t>(i) * outWidth + j] = static_cast<uint16_t>(sum >> 3);
        }
    }
}

namespace {

// Rounded half away from zero; limit for values that are not positions at all.
int RoundPosition(float v, int limit)
{
    // Written as a negated comparison so that NaN fails it too. Infinite and huge values also stop
    // here, before the conversion to int, where they would have no defined result.
    if (!(std::fabs(v) < 1.0e9f)) {
        return limit;
    }
    return static_cast<int>(std::lround(v));
}

}  // namespace

// Walks over the target and fetches each pixel from its source position, so the result has no
// gaps. h maps target to source and holds eight values, the ninth being fixed at 1. src and dst
// must be different buffers.
void MefWarpNearestU16(const uint16_t* src, uint16_t* dst, int W, int H, const float* h)
{
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const float fx = static_cast<float>(x);
            const float fy = static_cast<float>(y);
            // A zero denominator gives an infinite factor, and the positions then become infinite
            // or NaN. RoundPosition turns both into the last column or row.
            const float inv = 1.0f / (h[6] * fx + h[7] * fy + 1.0f);
            const float sx = (h[0] * fx + h[1] * fy + h[2]) * inv;
            const float sy = (h[3] * fx + h[4] * fy + h[5]) * inv;
            int u = RoundPosition(sx, W - 1);
            int v = RoundPosition(sy, H - 1);
            // A column outside the image, negative ones included, is replaced by the last column,
            // and the rows are treated alike. This keeps the read below inside src.
            if (!(u >= 0 && u < W - 1)) {
                u = W - 1;
            }
            if (!(v >= 0 && v < H - 1)) {
                v = H - 1;
            }
            dst[static_cast<size_t>(y) * W + x] = src[static_cast<size_t>(v) * W + u];
        }
    }
}

void MefOverExpMasks(const uint16_t* refBayer, const uint16_t* warped1, const uint16_t* warped2, uint8_t* oneChMask,
                     uint8_t* threeChMask, int qW, int qH, const BayerChannelPos* pos, float ratio, int bitWidth)
{
    // The clipping level is 96 percent of the range, cut to an integer: 14 bits give 15728 and 10
    // bits give 983.
    const int b = static_cast<int>(static_cast<double>(int64_t{1} << Clamp(bitWidth, 0, 30)) * 0.96);
    // The reference has one plain 2 x 2 Bayer cell per mask pixel, so its rows are 2 * qW samples
    // long, half the width of the raw frames the warped images came from.
    const size_t refStride = static_cast<size_t>(2) * qW;
    for (int i = 0; i < qH; ++i) {
        for (int j = 0; j < qW; ++j) {
            auto at = [&](int k) { return static_cast<int>(refBayer[(2 * i + pos->y[k]) * refStride + 2 * j + pos->x[k]]); };
            const size_t q = static_cast<size_t>(i) * qW + j;
            const int m = std::max(at(1), at(2));
            const int c0 = at(0);
            const int c3 = at(3);
            // Both other frames, scaled by ratio, must stay below the reference's brighter green.
            // With m 15900 and ratio 4, a value of 3900 passes as 15600, while 4000 fails as
            // 16000.
            const bool candidate = warped1[q] * ratio < m && warped2[q] * ratio < m;
            // Both masks need the brighter green clipped. Channels 0 and 3 then decide: both
            // clipped sets threeChMask, neither sets oneChMask, and with just one of them clipped
            // the pixel is in neither mask.
            threeChMask[q] = candidate && m >= b && c0 >= b && c3 >= b ? 255 : 0;
            oneChMask[q] = candidate && m >= b && c0 < b && c3 < b ? 255 : 0;
        }
    }
}

namespace {

// The mask (full size, stride width) dilated on the GPU into a copy, copied back.
int MefDilationSpGpu(uint8_t* mask, int width, int height, int radius)
{
    const size_t bytes = static_cast<size_t>(width) * height;
    auto* dst = static_cast<uint8_t*>(MallocWithTag(static_cast<int>(bytes), "MefDilationSpGpu"));
    if (dst == nullptr) {
        LOGE("Memory Allocating Error!");
        return -1000;
    }
    int ret = 0;
    ClMemObj src;
    ClMemObj out;
    OpenclHandle* handle = GetOpenclHandle();
    if (memcpy_s(dst, bytes, mask, bytes) != 0) {
        LOGE("memset_s error!");
        ret = -989;
    } else if (handle == nullptr) {
        LOGE("Input nullptr:pGpuHandle = %p.", static_cast<void*>(handle));
        ret = -990;
    } else if (!FlushCache(mask) || !FlushCache(dst)) {
        // Both buffers are flushed because both were written by the CPU: mask by the caller and
        // dst by the copy above.
        LOGE("FlushCache failed!");
        ret = INT32_MIN;
    } else {
        const struct {
            ClMemObj* obj;
            uint8_t* data;
            const char* name;
        } views[2] = {{&src, mask, "param.clMaskSrc"}, {&out, dst, "param.clMaskDst"}};
        for (const auto& v : views) {
            const int status = v.obj->CreateClMemObj(reinterpret_cast<char*>(v.data), static_cast<unsigned>(bytes), false);
            if (status != 0) {
                LOGE("[GPU]:%s(), LINE:%d, convert %s error. status = %d", __func__, __LINE__, v.name, status);
                ret = -990;
                break;
            }
        }
    }
    if (ret == 0) {
        const int status = ErosionDilationU8GPU(src.GetMem(), out.GetMem(), src.GetShift(), out.GetShift(), width, height,
                                                width, radius, 1, handle);
        if (status != 0) {
            LOGE("run ErosionDilationU8GPU failed! status:%d", status);
            ret = -990;
        }
    }
    if (ret == 0) {
        // The wait must come before the invalidation and the copy back, or the CPU could take an
        // unfinished result. The invalidation is tried even after a failed wait, and its failure
        // turns -990 into -994.
        const cl_int finish = clFinish(handle->cmdQueueGPU);
        const bool invalidated = InvalidateCache(dst);
        if (finish != CL_SUCCESS) {
            LOGE("clFinish return error. status =%d \n", finish);
            ret = invalidated ? -990 : -994;
        } else if (!invalidated) {
            LOGE("INvalidateCache failed!");
            ret = -994;
        } else if (memcpy_s(mask, bytes, dst, bytes) != 0) {
            LOGE("memset_s error!");
            ret = -989;
        }
    }
    // The views are released on every path, and before dst is freed, since one of them lies over
    // that memory. A release error is reported when nothing failed earlier; by then mask already
    // holds the new result.
    const int released = ReleaseMemCl(src);
    const int releasedOut = ReleaseMemCl(out);
    if (ret == 0 && (released != 0 || releasedOut != 0)) {
        LOGE("ERROR: ReleaseMemCl failed, error code:%d !\n", released != 0 ? released : releasedOut);
        ret = -990;
    }
    FreeWithTag(dst, "MefDilationSpGpu");
    return ret;
}

}  // namespace

// mask holds a qW x qH image on entry and a 2 * hW x 2 * hH image on exit, so its buffer must be
// large enough for the latter. The erosion removes specks before the dilation widens what is left.
int MaskOpenOperation(uint8_t* mask, int qW, int qH, int hW, int hH, int dilationRadius, int erosionRadius)
{
    const size_t half = static_cast<size_t>(hW) * hH;
    auto* scratch = static_cast<uint8_t*>(MallocWithTag(static_cast<int>(half), "MaskOpenOperation"));
    if (scratch == nullptr) {
        LOGE("malloc buffer error, return");
        return -1000;
    }
    UpSampleNearestX4U8(mask, scratch, qW, qH, qW, hW);
    // The erosion runs at half size and the dilation at full size, so the radii have different
    // units: an erosion radius of 3 spans 6 full-size pixels, a dilation radius of 3 spans 3.
    int ret = Erosion(scratch, hW, hH, erosionRadius, erosionRadius);
    if (ret != 0) {
        LOGE("Erosion run error, return!!!");
    } else {
        // Writing over mask is possible because its small image was already carried into scratch.
        UpSampleNearestU8(scratch, mask, hW, hH, hW, 2 * hW, 2);
        ret = MefDilationSpGpu(mask, 2 * hW, 2 * hH, dilationRadius);
        if (ret != 0) {
            LOGE("DilationSp run error, return!!!");
        }
    }
    FreeWithTag(scratch, "MaskOpenOperation");
    return ret;
}

// refRaw is half as wide and half as high as raw1 and raw2, which are W x H. masks must hold 2 * W
// * H bytes and is not touched until both masks are finished.
int CalcMefHoleMask(const uint16_t* refRaw, const uint16_t* raw1, const uint16_t* raw2, uint8_t* masks, int W, int H,
                    const float* h1, const float* h2, double ratio, const MaskOpenRadius* radius,
                    const BayerChannelPos* pos, int bitWidth)
{
    const int qW = W / 4;
    const int qH = H / 4;
    const size_t quarter = static_cast<size_t>(qW) * qH;
    const size_t full = static_cast<size_t>(W) * H;
    // Four quarter-size images of 2 bytes per sample in one block, hence 8 * quarter bytes:
    // 6000000 for a 4000 x 3000 frame.
    auto* images = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(8 * quarter), "CalcMefHoleMask"));
    auto* fullMasks = static_cast<uint8_t*>(MallocWithTag(static_cast<int>(full), "CalcMefHoleMask"));
    auto* fullMasks2 = static_cast<uint8_t*>(MallocWithTag(static_cast<int>(full), "CalcMefHoleMask"));
    int ret = 0;
    if (images == nullptr || fullMasks == nullptr || fullMasks2 == nullptr) {
        LOGE("malloc buffer error, return!!!");
        ret = -1000;
    }
    if (ret == 0) {
        uint16_t* green1 = images;
        uint16_t* green2 = green1 + quarter;
        uint16_t* warped1 = green2 + quarter;
        uint16_t* warped2 = warped1 + quarter;
        // The full-size buffers first hold quarter-size masks, packed at their start;
        // MaskOpenOperation enlarges them in place.
        uint8_t* threeCh = fullMasks;
        uint8_t* oneCh = fullMasks2;
        QuadBayerGreenMean(raw1, green1, W, qW, qH, pos);
        QuadBayerGreenMean(raw2, green2, W, qW, qH, pos);
        MefWarpNearestU16(green1, warped1, qW, qH, h1);
        MefWarpNearestU16(green2, warped2, qW, qH, h2);
        MefOverExpMasks(refRaw, warped1, warped2, oneCh, threeCh, qW, qH, pos, static_cast<float>(ratio), bitWidth);
        ret = MaskOpenOperation(threeCh, qW, qH, W / 2, H / 2, radius->threeChDilation, radius->threeChErosion);
        if (ret != 0) {
            LOGE("run threeChOverExpHoleMask MaskOpenOperation failed, ret = %d", ret);
        } else {
            ret = MaskOpenOperation(oneCh, qW, qH, W / 2, H / 2, radius->oneChDilation, radius->oneChErosion);
            if (ret != 0) {
                LOGE("run oneChOverExpHoleMask MaskOpenOperation failed, ret = %d", ret);
            }
        }
        // The three-channel mask goes first and the one-channel mask follows directly, W * H bytes
        // later. Callers must read them in this order.
        if (ret == 0 && (memcpy_s(masks, full, threeCh, full) != 0 || memcpy_s(masks + full, full, oneCh, full) != 0)) {
            LOGE("memcpy_s error!");
            ret = -989;
        }
    }
    FreeWithTag(images, "CalcMefHoleMask");
    FreeWithTag(fullMasks, "CalcMefHoleMask");
    FreeWithTag(fullMasks2, "CalcMefHoleMask");
    return ret;
}
