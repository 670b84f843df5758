/*
 * Prepares the input of a 512 x 512 network, runs the model and hands its result on. RunAiDrc
 * drives the sequence: PrepareNetInputData resamples the quarter-size luma and colours and the
 * skin mask, PackNetInputData derives the scaling maxima and fills the interleaved input tensor,
 * then the model runs and RunAiDrcOutput takes over. A nonzero return from a step ends the
 * sequence and goes to the caller. The resampled planes are stored as luma, blue, green, red, an
 * order that the preparing, measuring and packing code all depend on. Work buffers are owning pool
 * blocks, so the early returns release them too.
 */
#include "drc/aidrc_net.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/device_root.h"
#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "drc/aidrc_output.h"
#include "filter/mask_morphology.h"
#include "gpu/npu_engine.h"
#include "resample/resample.h"

namespace {

constexpr int kNet = 512;
constexpr const char* kPrepareTag = "PrepareNetInputData";

// Deleter for pool memory. It carries the tag because the block has to be handed back under the
// tag it was taken with.
struct PoolFree {
    const char* tag;
    void operator()(void* p) const
    {
        if (p != nullptr) {
            FreeWithTag(p, tag);
        }
    }
};
template <typename T>
using PoolBlock = std::unique_ptr<T, PoolFree>;

// Returns an empty pointer for a zero count and for sizes above INT32_MAX, because the pool takes
// its size as an int. Callers therefore treat an empty request like a failed allocation. The
// result owns a whole array although its type is that of a single object, so elements are reached
// through get().
template <typename T>
PoolBlock<T> TakeBlock(size_t count, const char* tag)
{
    const size_t bytes = count * sizeof(T);
    T* p = bytes == 0 || bytes > static_cast<size_t>(INT32_MAX)
               ? nullptr
               : static_cast<T*>(MallocWithTag(static_cast<int>(bytes), tag));
    return PoolBlock<T>(p, PoolFree{tag});
}

// Gives 1 when the fusion does not run in this stage, so callers can multiply by the result
// without a test of their own.
int DigitalGain(const TAG_DRC_PARAM* tag)
{
    return tag->dgainFusionProcessParams.inDrc == 1 ? tag->dgain : 1;
}

// One quarter plane into the 512 grid, mixed with its gained copy where the mask asks for it.
void PreparePlane(const uint16_t* base, const uint16_t* gained, const uint8_t* mask, int g, int width, int height,
                  int stride, uint32_t* temp, uint32_t* out)
{
    if (gained != nullptr && mask != nullptr) {
        // Weight of the gained plane by mask value: 255 below 80, 0 from 140 up, and linear
        // between. A mask value of 110 gives 30 * 255 / 60 = 127. The table spares a division by
        // 60 per pixel.
        int weight[256];
        for (int i = 0; i < 256; ++i) {
            const int m = std::min(i, 140);
            weight[i] = m < 80 ? 255 : (140 - m) * 255 / 60;
        }
        for (int y = 0; y < height; ++y) {
            const size_t row = static_cast<size_t>(y) * stride;
            for (int x = 0; x < width; ++x) {
                const int64_t w = weight[mask[row + x]];
                // The base is multiplied by g to bring it to the scale of the gained plane before
                // mixing. With weight 127, gained 1000, g 4 and base 200 the result is (127000 +
                // 102400) / 255 = 899.
                const int64_t v = (w * gained[row + x] + static_cast<int64_t>(g) * base[row + x] * (255 - w)) / 255;
                temp[row + x] = static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(v, 0), UINT32_MAX));
            }
        }
    } else {
        for (int y = 0; y < height; ++y) {
            const size_t row = static_cast<size_t>(y) * stride;
            // Without a gained plane or a mask the samples are just widened to 32 bits, the type
            // the resampler reads.
            std::copy(base + row, base + row + width, temp + row);
        }
    }
    ResizeToNetPlane(temp, width, height, stride, out);
}

// A stride smaller than the width cannot be a row pitch, so the width is used in its place. The
// returned data may be null; the caller checks it.
uint8_t* MaskOf(const HumanParInfoT* info, int* width, int* height, int* pitch)
{
    const HumanMaskImgT& skin = info->dstSkinMaskImg;
    *width = skin.width;
    *height = skin.height;
    *pitch = skin.stride >= skin.width ? skin.stride : skin.width;
    return skin.data;
}

// Step 2: the skin plane in 0..1.
int PrepareSkinPlane(TAG_DRC_PARAM* tag, float* skinPlane)
{
    // Without a segmentation result the plane keeps what the caller put there, unless the debug
    // push-back replaces it. RunAiDrc clears the plane beforehand, so the usual outcome is no skin
    // at all.
    if (tag->segReadyFlag != 1 || tag->humanParInfo == nullptr) {
        const int ret = PushBackOn(skinPlane, 512, 512);
        if (ret != 0) {
            LOGE("Error:failed to run GetDebugFlag.\n");
        }
        return ret;
    }
    int sw = 0, sh = 0, pitch = 0;
    const uint8_t* mask = MaskOf(tag->humanParInfo, &sw, &sh, &pitch);
    // A mask without a positive size gives 0 bytes, TakeBlock then returns an empty pointer, and
    // the function ends with -1000.
    const size_t bytes = sw > 0 && sh > 0 ? static_cast<size_t>(sw) * static_cast<size_t>(sh) : 0;
    // The fill step below writes into the mask, so it works on this tightly packed copy and the
    // segmentation result stays as it was.
    PoolBlock<unsigned char> copy = TakeBlock<unsigned char>(bytes, kPrepareTag);
    PoolBlock<unsigned char> resized = TakeBlock<unsigned char>(kNetPlaneSamples, kPrepareTag);
    if (mask == nullptr || copy == nullptr || resized == nullptr) {
        LOGE("MALLOC skinMaskFilled failed");
        return -1000;
    }
    // Row by row: the mask's rows are pitch bytes apart.
    for (int y = 0; y < sh; ++y) {
        if (memcpy_s(copy.get() + static_cast<size_t>(y) * sw, bytes - static_cast<size_t>(y) * sw,
                     mask + static_cast<size_t>(y) * pitch, static_cast<size_t>(sw)) != EOK) {
            LOGE("memcpy_s failed");
            return -989;
        }
    }
    const FillSkinMaskCfg& fill = tag->aidrcConfig->fillSkinMask;
    // The settings are recorded even when both modes are 0 and no fill takes place.
    tag->kovraStatInfo.fillSkinMask[0] = fill.mouthMode;
    tag->kovraStatInfo.fillSkinMask[1] = fill.eyeMode;
    tag->kovraStatInfo.fillSkinMaskValue = fill.dilationDiv;
    if (fill.mouthMode != 0 || fill.eyeMode != 0) {
        const int ret = FillSkinMask(tag, copy.get(), sw, sh);
        if (ret != 0) {
            LOGE("FillSkinMask returned %d", ret);
            return ret;
        }
    }
    ResizeBilinearU8(copy.get(), resized.get(), sw, sh, sw, kNet, kNet, kNet);
    for (int i = 0; i < kNetPlaneSamples; ++i) {
        skinPlane[i] = static_cast<float>(resized.get()[i]) * (1.0f / 255.0f);
    }
    return 0;
}

// Linear between (x0, y0) and (x1, y1), flat outside. Equal x0 and x1 make a step: the two returns
// catch every ordinary x, so the division by zero is not reached.
float Interp(float x, float x0, float x1, float y0, float y1)
{
    if (x <= x0) {
        return y0;
    }
    if (x >= x1) {
        return y1;
    }
    return y0 + (y1 - y0) * (x - x0) / (x1 - x0);
}

// Maps 0..m to -1..1 and limits larger values to 1: 250 with m = 1000 gives -0.5. The negated
// comparison also catches a NaN maximum, which like zero or a negative one gives -1.
float Normalise(uint32_t v, float m)
{
    if (!(m > 0.0f)) {
        return -1.0f;
    }
    return std::min(std::max(static_cast<float>(v) / m, 0.0f), 1.0f) * 2.0f - 1.0f;
}

// base + (max(M, calc) - base) a, from D (dreRatio >= 0) or M.
float BlendMax(float calc, float maxValueD, float maxValueM, float dreRatio)
{
    // A dreRatio of 0 gives weight 1 and so max(M, calc); a magnitude of 1 or more gives the base
    // alone. With D 1000, M 600 and calc 800, a ratio of 0.5 gives 1000 - 200 * 0.5 = 900, and
    // -0.5 gives 600 + 200 * 0.5 = 700.
    const float a = std::min(std::max(1.0f - std::fabs(dreRatio), 0.0f), 1.0f);
    const float base = dreRatio >= 0.0f ? maxValueD : maxValueM;
    return base + (std::max(maxValueM, calc) - base) * a;
}

// The value as a rounded share of full in 255ths. It is not limited, so a value above full gives
// more than 255.
int RatioOf(float value, float full)
{
    return full > 0.0f ? static_cast<int>(value * 255.0f / full + 0.5f) : 0;
}

}  // namespace

// Bilinear resampling with sample i taken at i * size / 512, without a half-pixel shift. Width and
// height must be at least 2, because two neighbouring rows and columns are read for each output
// sample; RunAiDrc checks this.
void ResizeToNetPlane(const uint32_t* src, int width, int height, int stride, uint32_t* dst)
{
    for (int i = 0; i < kNet; ++i) {
        const float sy = static_cast<float>(height) * i / kNet;
        // Stopping at height - 2 keeps the row below inside the plane. The fraction can then pass
        // 1 and is limited: for height 4 and i = 511, sy is 3.99, y0 is 2 and fy becomes 1, which
        // selects the last row.
        const int y0 = std::min(static_cast<int>(sy), height - 2);
        const float fy = std::min(sy - y0, 1.0f);
        const uint32_t* r0 = src + static_cast<size_t>(y0) * stride;
        const uint32_t* r1 = r0 + stride;
        for (int j = 0; j < kNet; ++j) {
            const float sx = static_cast<float>(width) * j / kNet;
            const int x0 = std::min(static_cast<int>(sx), width - 2);
            const float fx = std::min(sx - x0, 1.0f);
            const float top = r0[x0] * (1.0f - fx) + r0[x0 + 1] * fx;
            const float bottom = r1[x0] * (1.0f - fx) + r1[x0 + 1] * fx;
            const float v = top * (1.0f - fy) + bottom * fy;
            // The float constant rounds to 2^32, which does not fit the integer type, so values
            // from there up are caught before the conversion.
            dst[static_cast<size_t>(i) * kNet + j] =
                v >= 4294967295.0f ? UINT32_MAX : static_cast<uint32_t>(std::max(v, 0.0f));
        }
    }
}

int PrepareNetInputData(TAG_DRC_PARAM* tag, DrcMem* drcMem, uint32_t* netPlanes, float* skinPlane, uint32_t* temp,
                        int width, int height, int stride)
{
    const bool mix = tag->dgainFusionProcessParams.inDrc == 1;
    const int g = DigitalGain(tag);
    // Luma, blue, green, red: PackInputTensor and CalcNetMaxima find the planes by this order. The
    // gained list below must stay in step with it.
    const uint16_t* bases[4] = {drcMem->imgGrayDarkD16, drcMem->imgRGBDarkD16[0], drcMem->imgRGBDarkD16[1],
                                drcMem->imgRGBDarkD16[2]};
    const uint16_t* gained[4] = {drcMem->imgYDGainD16, drcMem->imgRGBDGainD16[0], drcMem->imgRGBDGainD16[1],
                                 drcMem->imgRGBDGainD16[2]};
    for (int k = 0; k < 4; ++k) {
        if (bases[k] == nullptr) {
            LOGE("Error: MALLOC Failed.\n");
            return -995;
        }
        // All four planes pass through the same temp buffer, which needs stride * height samples.
        // The gained plane is withheld when mixing is off, so PreparePlane takes its plain copy
        // path.
        PreparePlane(bases[k], mix ? gained[k] : nullptr, drcMem->maskD16, g, width, height, stride, temp,
                     netPlanes + static_cast<size_t>(k) * kNetPlaneSamples);
    }
    return PrepareSkinPlane(tag, skinPlane);
}

// Handles at most the first 10 faces, in list order, on one shared mask. Where faces overlap, a
// later one sees the values written by an earlier one, both in its mean and as the pixels it may
// overwrite. Missing face data is not an error.
int FillSkinMask(TAG_DRC_PARAM* tag, unsigned char* skin, int skinWidth, int skinHeight)
{
    const HumanParInfoT* info = tag->humanParInfo;
    if (info == nullptr || info->faceSegList == nullptr) {
        return 0;
    }
    const uint32_t count = std::min<uint32_t>(info->faceSegCount, 10);
    for (uint32_t i = 0; i < count; ++i) {
        const int ret = FillOneFace(tag, &info->faceSegList[i], skin, skinWidth, skinHeight);
        if (ret != 0) {
            LOGE("FillOneFace returned %d", ret);
            return ret;
        }
    }
    return 0;
}

// Fills the mouth and eye areas of one face in the skin mask. The face box is in full-size
// coordinates and the mask is addressed at a quarter of them. The label map is pasted into a
// window aligned to 4, reduced to quarter size, split into a mouth and an eye map, and those
// select the mask pixels to overwrite. A face that is unusable or too small returns 0 and leaves
// the mask alone.
int FillOneFace(TAG_DRC_PARAM* tag, const FaceSegInfoT* face, unsigned char* skin, int skinWidth, int skinHeight)
{
    const FillSkinMaskCfg& fill = tag->aidrcConfig->fillSkinMask;
    const int W = tag->rgbWidth;
    const int H = tag->rgbHeight;
    int left = face->left, top = face->top, right = face->right, bottom = face->bottom;
    int lw = face->labelWidth, lh = face->labelHeight;
    const unsigned char* labels = face->mask;
    if (labels == nullptr || lw < 1 || lh < 1 || W < 4 || H < 4) {
        return 0;
    }
    // Declared outside the branch because labels may point into this block until the paste loop
    // has finished.
    PoolBlock<unsigned char> scaled(nullptr, PoolFree{"FillOneFace"});
    if (tag->wideMode != 0) {
        const int64_t ww = tag->wideWidth, wh = tag->wideHeight;
        // Rejects a zero size, and a label map that would shrink below one row or column: H * lh /
        // wh is less than 1 when wh exceeds H * lh.
        if (ww == 0 || wh == 0 || wh > static_cast<int64_t>(H) * lh || ww > static_cast<int64_t>(W) * lw) {
            return 0;
        }
        // Converts a coordinate from the wide frame to the full-size image and limits it to the
        // image size. With 4000 and 1920 as the two widths, 960 becomes 2000. The 64-bit product
        // cannot overflow for 32-bit sizes.
        auto scale = [](int v, int64_t to, int64_t from) {
            const uint64_t s = static_cast<uint64_t>(static_cast<uint32_t>(v)) * static_cast<uint64_t>(to) /
                               static_cast<uint64_t>(from);
            return static_cast<int>(std::min<uint64_t>(s, static_cast<uint64_t>(to)));
        };
        left = scale(left, W, ww);
        right = scale(right, W, ww);
        top = scale(top, H, wh);
        bottom = scale(bottom, H, wh);
        const int nw = static_cast<int>(W * static_cast<int64_t>(lw) / ww);
        const int nh = static_cast<int>(H * static_cast<int64_t>(lh) / wh);
        scaled = TakeBlock<unsigned char>(static_cast<size_t>(std::max(nw, 0)) * std::max(nh, 0), "FillOneFace");
        if (scaled == nullptr) {
            LOGE("MALLOC faceSegData failed in %s", __FUNCTION__);
            return -1000;
        }
        ResizeBilinearU8(labels, scaled.get(), lw, lh, lw, nw, nh, nw);
        labels = scaled.get();
        lw = nw;
        lh = nh;
    }
    // The box grows outwards to multiples of 4 so that its edges fall on whole mask pixels: left
    // 13 becomes 12 and right 50 becomes 52, a window 40 wide and 10 mask pixels across.
    const int sl = std::min(std::max(left & ~3, 0), W);
    const int st = std::min(std::max(top & ~3, 0), H);
    const int sr = std::min(std::max((right + 3) & ~3, 0), W);
    const int sb = std::min(std::max((bottom + 3) & ~3, 0), H);
    const int U = std::max(sr - sl, 0), V = std::max(sb - st, 0);
    const int qW = U / 4, qH = V / 4;
    if (qW < 1 || qH < 1) {
        return 0;
    }
    const size_t pasted = static_cast<size_t>(U) * V;
    const size_t quarter = static_cast<size_t>(qW) * qH;
    // One block holds the pasted window of U * V bytes followed by three quarter-size maps: the
    // reduced labels, the mouth and the eye.
    PoolBlock<unsigned char> buffer = TakeBlock<unsigned char>(pasted + 3 * quarter, "FillOneFace");
    if (buffer == nullptr) {
        LOGE("MALLOC buffer failed in %s", __FUNCTION__);
        return -1000;
    }
    // The label map need not cover the whole window; pixels it does not reach must read as label
    // 0.
    if (memset_s(buffer.get(), pasted + 3 * quarter, 0, pasted + 3 * quarter) != EOK) {
        LOGE("memset_s failed in %s", __FUNCTION__);
        return -989;
    }
    // The label map at its place in the snapped window; what falls outside is dropped.
    const int dy = top - st, dx = left - sl;
    for (int r = 0; r < lh; ++r) {
        const int y = r + dy;
        if (y < 0 || y >= V) {
            continue;
        }
        for (int c = 0; c < lw; ++c) {
            const int x = c + dx;
            if (x >= 0 && x < U) {
                buffer.get()[static_cast<size_t>(y) * U + x] = labels[static_cast<size_t>(r) * lw + c];
            }
        }
    }
    unsigned char* small = buffer.get() + pasted;
    unsigned char* mouth = small + quarter;
    unsigned char* eye = mouth + quarter;
    ResizeBilinearU8(buffer.get(), small, U, V, U, qW, qH, qW);
    // The face's region of the skin mask, limited to the mask.
    const int x0 = sl / 4, y0 = st / 4;
    const int x1 = std::min(sr / 4, skinWidth), y1 = std::min(sb / 4, skinHeight);
    uint64_t sum = 0, count = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const unsigned char v = skin[static_cast<size_t>(y) * skinWidth + x];
            sum += v;
            // Only nonzero pixels are counted, so holes in the mask do not pull the mean down. It
            // is taken before any filling of this face, so mouth and eye share the same value.
            count += v != 0 ? 1 : 0;
        }
    }
    const int mean = static_cast<int>(static_cast<float>(sum) / static_cast<float>(std::max<uint64_t>(count, 1)));
    for (size_t i = 0; i < quarter; ++i) {
        const unsigned char label = small[i];
        // A mode of 0 leaves its map empty, so the later steps find nothing to fill for it.
        mouth[i] = fill.mouthMode != 0 && label >= 10 && label <= 12 ? 255 : 0;
        eye[i] = fill.eyeMode != 0 && (label == 4 || label == 5) ? 255 : 0;
    }
    const int divisor = std::max(fill.dilationDiv, 1);
    // The radius grows with the face: a 100 x 64 quarter window has a geometric mean side of 80,
    // and a divisor of 20 gives radius 4. It is at least 1, and the divisor is held to at least 1
    // against division by zero.
    const int radius = std::max(1, static_cast<int>(std::sqrt(static_cast<double>(qW) * qH) / divisor));
    for (unsigned char* m : {mouth, eye}) {
        const int ret = ErosionDilation(m, qW, qH, qW, radius, radius, 255);
        if (ret != 0) {
            LOGE("erosion_dilation returned %d", ret);
            return ret;
        }
    }
    const struct {
        const unsigned char* mask;
        int mode;
    } fills[] = {{mouth, fill.mouthMode}, {eye, fill.eyeMode}};
    for (const auto& f : fills) {
        if (f.mode == 0) {
            continue;
        }
        // Mode 1 paints with the mean skin value of this face, any other nonzero mode with full
        // skin.
        const unsigned char value = static_cast<unsigned char>(f.mode == 1 ? std::min(mean, 255) : 255);
        // The window can reach past the skin mask, whose size is independent of the image size, so
        // both loops also stop at the mask's edge.
        for (int y = 0; y < qH && y0 + y < skinHeight; ++y) {
            for (int x = 0; x < qW && x0 + x < skinWidth; ++x) {
                if (f.mask[static_cast<size_t>(y) * qW + x] != 0) {
                    skin[static_cast<size_t>(y0 + y) * skinWidth + x0 + x] = value;
                }
            }
        }
    }
    return 0;
}

// Estimates a robust maximum: the mean level of the brightest ratio / 10000 of the samples, so
// that a few outliers do not set the scale. The result never exceeds maxValue, and a ratio of 0 or
// less gives 0.
uint32_t ReCalcMaxValue(const uint32_t* plane, uint32_t maxValue, int ratio)
{
    uint32_t histogram[256];
    if (memset_s(histogram, sizeof(histogram), 0, sizeof(histogram)) != EOK) {
        LOGE("memset_s error!");
        return maxValue;
    }
    // Every second row and column is read, 256 x 256 = 65536 samples, which is the total used for
    // target below. Changing the step means changing that number.
    for (int y = 0; y < kNet; y += 2) {
        for (int x = 0; x < kNet; x += 2) {
            const uint64_t v = plane[static_cast<size_t>(y) * kNet + x];
            const uint64_t bin = maxValue == 0 ? 0 : std::min<uint64_t>(v * 255 / maxValue, 255);
            ++histogram[bin];
        }
    }
    // Number of bright samples to average; a ratio of 100 (1 percent) gives 655.
    const uint64_t target = static_cast<uint64_t>(std::max(ratio, 0)) * 65536 / 10000;
    uint64_t count = 0, sum = 0;
    for (int bin = 255; bin >= 0; --bin) {
        if (count + histogram[bin] >= target) {
            // The bin that completes the target contributes just the samples still missing, so the
            // average covers exactly target samples.
            sum += static_cast<uint64_t>(bin) * (target - count);
            count = target;
            break;
        }
        count += histogram[bin];
        sum += static_cast<uint64_t>(bin) * histogram[bin];
    }
    // Mean bin, rounded, converted back to a sample value. If all 655 samples lie in bin 200 and
    // maxValue is 1023, this is (200 * 1023 + 128) / 255 = 802.
    const uint64_t level = target == 0 ? 0 : ((sum + target / 2) / target * maxValue + 128) / 255;
    return static_cast<uint32_t>(std::min<uint64_t>(level, maxValue));
}

// Weight for the skin channel: the product of one factor for the skin area in the largest face and
// one for its brightness. Without a face, or with input that cannot be used, it is 1, which leaves
// the skin plane unscaled.
float GetFaceMaskRatio(TAG_DRC_PARAM* tag, const uint32_t* luma, const float* skin, int maxValueM)
{
    LOGI("[HDR+] enter %s \n", __FUNCTION__);
    if (tag->faceNum < 1 || tag->faceInfo == nullptr) {
        LOGI("[HDR+] Face Num = %d", tag->faceNum);
        return 1.0f;
    }
    if (luma == nullptr || skin == nullptr || tag->width < 1 || tag->height < 1) {
        LOGE("[HDR+] The input is error!");
        return 1.0f;
    }
    const FaceInfoT* best = &tag->faceInfo[0];
    // Starting below zero lets a face of zero area be chosen; on equal areas the earlier face
    // stays.
    int64_t bestArea = -1;
    for (int i = 0; i < tag->faceNum; ++i) {
        const FaceRectT& r = tag->faceInfo[i].faceRect;
        const int64_t area = static_cast<int64_t>(r.right - r.left) * (r.bottom - r.top);
        if (area > bestArea) {
            bestArea = area;
            best = &tag->faceInfo[i];
        }
    }
    // On the 512 grid, inside it (the loop below is inclusive).
    auto grid = [](int v, int size) {
        return static_cast<int>(std::min<int64_t>(std::max<int64_t>(static_cast<int64_t>(v) * kNet / size, 0),
                                                  kNet - 1));
    };
    const FaceRectT& r = best->faceRect;
    const int x0 = grid(r.left, tag->width), x1 = grid(r.right, tag->width);
    const int y0 = grid(r.top, tag->height), y1 = grid(r.bottom, tag->height);
    const uint64_t product = static_cast<uint64_t>(static_cast<int64_t>(x1 - x0)) *
                             static_cast<uint64_t>(static_cast<int64_t>(maxValueM)) *
                             static_cast<uint64_t>(static_cast<int64_t>(y1 - y0));
    // Also rejects a box with swapped edges, so the loops below run at least once.
    if (maxValueM <= 0 || x1 < x0 || y1 < y0 || product >= (uint64_t(1) << 35)) {
        LOGW("[HDR+] The value is too big: %d %d %d %d %d %d!", maxValueM, x0, x1, y0, y1, 4);
        return 1.0f;
    }
    float S = 0.0f;
    int64_t L = 0;
    const uint32_t M = static_cast<uint32_t>(maxValueM);
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            const size_t i = static_cast<size_t>(y) * kNet + x;
            S += skin[i];
            L += static_cast<int64_t>(static_cast<float>(std::min(luma[i], M) >> 4) * skin[i]);
        }
    }
    // L holds luma / 16 weighted by skin, so dividing by M * S / 4096 gives the skin-weighted mean
    // luma on a scale where M is 256; a face at half of M comes out near 128. A very small scale,
    // as with no skin in the box, gives 0 and avoids the division.
    const float scale = static_cast<float>(maxValueM) * S / 4096.0f;
    const float faceAvg = scale >= 0.001f ? static_cast<float>(L) / scale : 0.0f;
    // Skin area in thousandths of the 512 x 512 grid, which has 262144 samples.
    const float faceRatio = S * 1000.0f / 262144.0f;
    const AidrcConfig& cfg = *tag->aidrcConfig;
    const float area = Interp(faceRatio, cfg.faceArea[0], cfg.faceArea[1], cfg.faceArea[2], cfg.faceArea[3]);
    const float bright = Interp(faceAvg, cfg.faceAvg[0], cfg.faceAvg[1], cfg.faceAvg[2], cfg.faceAvg[3]);
    LOGI("[HDR+] faceAvg:%f, faceRatio:%f, ratio_final:%f!", faceAvg, faceRatio, area * bright);
    LOGI("[HDR+] exit %s \n", __FUNCTION__);
    return area * bright;
}

float PelqGetGain(float luxIndex)
{
    float gain;
    if (luxIndex < 215.0f) {
        gain = 1.0f;
    } else if (luxIndex > 260.0f) {
        gain = 1.7f;
    } else {
        // The line meets both flat parts: about 1.0 at 215 and 1.7 at 260, with 1.35 midway at
        // 237.5.
        gain = 0.015555557f * luxIndex - 2.3444448f;
    }
    LOGI("DRC luxIndex %f pelqGain = %f ", luxIndex, gain);
    LOGI("DRC luxIndex %f pelqGain = %f ", luxIndex, gain);
    return gain;
}

// Derives the scales by which Normalise divides the planes, and records some of them in the
// statistics. D is the gained dark limit, M the exposure-corrected full range and S the same with
// 3 bits less; maxGray and maxRgb blend D or M with a maximum measured from the planes.
void CalcNetMaxima(TAG_DRC_PARAM* tag, const DrcFrameParam* pHdr, const uint32_t* netPlanes, NetMaxima* m)
{
    const float g = static_cast<float>(DigitalGain(tag));
    // The lower limit of 3 keeps the shift by bits - 3 valid and the upper limit of 30 keeps 1 <<
    // bits inside an int.
    const int bits = std::min(std::max(tag->bitWidthDark, 3), 30);
    // refFrameEv counts thousandths of a stop: 1000 gives a factor of 2. With 14 bits, EV 0 and
    // gain 1, M is 16383 and S is 2047.
    const float E = std::exp2(static_cast<float>(tag->refFrameEv) * 0.001f);
    m->maxValueD = static_cast<float>(tag->maxValueThDark) * g;
    m->maxValueM = E * static_cast<float>((1 << bits) - 1) * g;
    m->maxValueS = E * static_cast<float>((1 << (bits - 3)) - 1) * g;
    const AidrcConfig& cfg = *tag->aidrcConfig;
    tag->kovraStatInfo.inputHigh[0] = cfg.inputHigh[0];
    tag->kovraStatInfo.inputHigh[1] = cfg.inputHigh[1];
    const uint32_t maxD = m->maxValueD >= 4294967295.0f ? UINT32_MAX : static_cast<uint32_t>(std::max(m->maxValueD, 0.0f));
    const float calcGray = static_cast<float>(ReCalcMaxValue(netPlanes, maxD, tag->reCalcPercent));
    LOGI("Gray aidrc maxValueCalc = %f, maxValueD = %f, maxValueM = %f, dreRatio = %f", calcGray, m->maxValueD,
         m->maxValueM, tag->dreRatio);
    m->maxGray = BlendMax(calcGray, m->maxValueD, m->maxValueM, tag->dreRatio);
    LOGI("FINAL aidrc gray maxValueD = %f", m->maxGray);
    // The plain maximum of the luma plane is stored just for this mode; otherwise maxPlane0 keeps
    // its earlier value.
    if (pHdr != nullptr && pHdr->use_overExpoProt != 0) {
        tag->maxPlane0 = static_cast<int32_t>(
            std::min<uint32_t>(*std::max_element(netPlanes, netPlanes + kNetPlaneSamples), INT32_MAX));
    }
    const float full = static_cast<float>(tag->maxValueThDark) * g;
    tag->kovraStatInfo.lumaMaxRatio = RatioOf(m->maxGray, full);
    float calcRgb = 0.0f;
    for (int k = 0; k < 3; ++k) {  // luma, blue, green
        calcRgb = std::max(calcRgb, static_cast<float>(ReCalcMaxValue(
                                        netPlanes + static_cast<size_t>(k) * kNetPlaneSamples, maxD, tag->reCalcPercent)));
    }
    LOGI("RGB aidrc maxValueCalc = %f, maxValueD = %f, maxValueM = %f, dreRatio = %f", calcRgb, m->maxValueD,
         m->maxValueM, tag->dreRatio);
    m->maxRgb = BlendMax(calcRgb, m->maxValueD, m->maxValueM, tag->dreRatio);
    LOGI("FINAL aidrc gray maxValueD = %f", m->maxRgb);
    tag->kovraStatInfo.colorMaxRatio = RatioOf(m->maxRgb, full);
    // This scaling must follow both BlendMax calls, which use M without it. From here on the
    // packing and the face weight see the scaled M.
    if (tag->algoType <= 2) {
        const float lux = PelqGetGain(tag->luxIndex);
        m->maxValueM *= lux;
        m->maxValueS *= lux;
    }
}

// Writes one group of inCh floats per pixel. The model name picks the layout, and the channel
// check comes before the first write, so on -995 the tensor is untouched.
int PackInputTensor(const char* modelName, const uint32_t* netPlanes, const float* skinPlane, float faceWeight,
                    const NetMaxima& m, float* tensor, int inCh)
{
    enum Layout { kPortrait, kFore, kRgb, kBase };
    Layout layout = kBase;
    if (strcmp(modelName, "model_aidrc_portrait") == 0) {
        layout = kPortrait;
    } else if (strcmp(modelName, "model_aidrc_fore") == 0) {
        layout = kFore;
    } else if (strstr(modelName, "model_aidrc_rgb") != nullptr) {
        layout = kRgb;
        LOGI("model_aidrc_rgb netInputChannel:%d", inCh);
    }
    const int channels = layout == kRgb ? 6 : 4;
    if (inCh < channels) {
        LOGE("input tensor of %d channels, the layout needs %d", inCh, channels);
        return -995;
    }
    const uint32_t* Y = netPlanes;
    const uint32_t* B = netPlanes + kNetPlaneSamples;
    const uint32_t* G = B + kNetPlaneSamples;
    const uint32_t* R = G + kNetPlaneSamples;
    // The portrait layout takes the skin plane unweighted, whatever faceWeight is.
    const float k = layout == kPortrait ? 1.0f : faceWeight;
    for (int i = 0; i < kNetPlaneSamples; ++i) {
        float* px = tensor + static_cast<size_t>(i) * inCh;
        const float s = skinPlane[i] * k;
        switch (layout) {
        case kRgb:
            // The same luma is given at two scales: the small maximum spreads dark tones and
            // saturates bright ones, the large one keeps the whole range. With S 2047 and M 16383,
            // a luma of 1000 gives about -0.02 here and -0.88 in the next channel.
            px[0] = Normalise(Y[i], m.maxValueS);
            px[1] = Normalise(Y[i], m.maxValueM);
            px[2] = Normalise(B[i], m.maxRgb);
            px[3] = Normalise(G[i], m.maxRgb);
            px[4] = Normalise(R[i], m.maxRgb);
            // Skin goes in as a weight from 0 up and is not mapped to -1..1 like the other
            // channels.
            px[5] = s;
            break;
        case kFore:
            px[0] = Normalise(Y[i], m.maxGray);
            px[1] = Normalise(Y[i], m.maxValueM);
            px[2] = Normalise(Y[i], m.maxValueM);
            px[3] = s;
            break;
        case kPortrait:
        case kBase:
            px[0] = Normalise(Y[i], m.maxGray);
            px[1] = Normalise(Y[i], m.maxValueM);
            px[2] = Normalise(Y[i], m.maxValueS);
            px[3] = s;
            break;
        }
        // No channel keeps the previous request's values.
        std::fill(px + channels, px + inCh, 0.0f);
    }
    return 0;
}

int PackNetInputData(TAG_DRC_PARAM* tag, const DrcFrameParam* pHdr, const uint32_t* netPlanes,
                     const float* skinPlane)
{
    AidrcNNHandle* handle = tag->aidrcNNHandle;
    LOGI("AIDRC is using model: %s path: %s", tag->modelName, tag->xmlCfgParams.aidrcNetCfgParams.modelPath);
    LOGI("refFrameEv: %d", tag->refFrameEv);
    // Both model buffers are checked before any work, though just the first is written here; the
    // handle itself was checked by RunAiDrc.
    if (handle->npuInData1 == nullptr) {
        LOGE("MALLOC ptrAidrcSrc failed");
        return -1000;
    }
    if (handle->npuInData2 == nullptr) {
        LOGE("MALLOC ptrAidrcDst failed");
        return -1000;
    }
    NetMaxima m;
    CalcNetMaxima(tag, pHdr, netPlanes, &m);
    LOGI("aidrcUseChipSDK=%d modelName=%s", tag->aidrcUseChipSDK, tag->modelName);
    const bool portrait = strcmp(tag->modelName, "model_aidrc_portrait") == 0;
    // Needs the finished maxima, since the luma is limited and scaled by maxValueM, so
    // CalcNetMaxima has to run first.
    const float k = portrait ? 1.0f : GetFaceMaskRatio(tag, netPlanes, skinPlane, static_cast<int>(m.maxValueM));
    return PackInputTensor(tag->modelName, netPlanes, skinPlane, k, m, handle->npuInData1, handle->inCh);
}

int RunAiDrc(const std::shared_ptr<NQEEngine>& /*engine*/, TAG_DRC_PARAM* tag, DrcMem* drcMem, DrcFrameParam* pHdr,
             int width, int height, int stride)
{
    LOGI("Enter %s", __FUNCTION__);
    if (tag == nullptr || drcMem == nullptr || pHdr == nullptr || tag->aidrcConfig == nullptr) {
        LOGE("input param error");
        return -995;
    }
    if (tag->aidrcUseChipSDK == 0) {
        LOGW("aidrcUseChipSDK id %d, not support NQE DRC", 0);
        return -999;
    }
    AidrcNNHandle* handle = tag->aidrcNNHandle;
    // The model loaded beside the fusion must be the one the driver chose.
    if (handle == nullptr || strncmp(handle->modelName, tag->modelName, sizeof(tag->modelName)) != 0) {
        LOGE("loaded model %s is not the chosen model %s", handle != nullptr ? handle->modelName : "(none)",
             tag->modelName);
        return -995;
    }
    // The bilinear resampling reads a right and a lower neighbour, so a plane under 2 x 2 cannot
    // be used.
    if (width < 2 || height < 2 || stride < width) {
        LOGE("quarter size %d x %d stride %d too small", width, height, stride);
        return -995;
    }
    int dumpFlag = 0;
    GetDebugFlag(&dumpFlag, "vendor.AIDRC.AiDrcOutput.dumpimg");
    const bool dump = dumpFlag == 1;
    PoolBlock<uint32_t> netPlanes = TakeBlock<uint32_t>(4 * static_cast<size_t>(kNetPlaneSamples), kPrepareTag);
    PoolBlock<float> skinPlane = TakeBlock<float>(kNetPlaneSamples, kPrepareTag);
    PoolBlock<uint32_t> temp =
        TakeBlock<uint32_t>(static_cast<size_t>(height) * static_cast<size_t>(stride), kPrepareTag);
    if (netPlanes == nullptr || skinPlane == nullptr || temp == nullptr) {
        LOGE("Error: MALLOC Failed.\n");
        return -1000;
    }
    // PrepareSkinPlane may return success without writing the plane, when there is neither a
    // segmentation result nor a push-back file, and the zeros then stand for no skin.
    if (memset_s(skinPlane.get(), kNetPlaneSamples * sizeof(float), 0, kNetPlaneSamples * sizeof(float)) != EOK) {
        LOGE("memset_s return error, %s \n", kPrepareTag);
        return -989;
    }
    int ret = PrepareNetInputData(tag, drcMem, netPlanes.get(), skinPlane.get(), temp.get(), width, height, stride);
    // Needed just for resampling, so it is released before the model runs. netPlanes has to stay,
    // because RunAiDrcOutput still reads it.
    temp.reset();
    if (ret != 0) {
        LOGE("PrepareNetInputData return %d", ret);
        LOGI("Exit %s", __FUNCTION__);
        return ret;
    }
    ret = PackNetInputData(tag, pHdr, netPlanes.get(), skinPlane.get());
    if (ret != 0) {
        LOGE("PackNetInputData return %d", ret);
        LOGI("Exit %s", __FUNCTION__);
        return ret;
    }
    // The skin weights are in the input tensor by now, and no later step reads this plane.
    skinPlane.reset();
    ret = RunAidrcModelOnChipSDK(handle);
    if (ret != 0) {
        LOGE("RunAidrcModelOnChipSDK failed");
        LOGI("Exit %s", __FUNCTION__);
        return ret;
    }
    if (dump) {
        // Sizes are in bytes: 2048 is one row of 512 floats, and kNet * inCh such rows cover the
        // whole interleaved tensor.
        WriteBufToFile(handle->npuInData1, 2048, kNet * handle->inCh, 2048,
                       (g_dumpDir + "aidrcnet_input_sdk.dat").c_str(), 0, 1);
        WriteBufToFile(handle->npuInData2, 2048, kNet, 2048, (g_dumpDir + "aidrcnet_output_sdk.dat").c_str(), 0, 1);
    }
    ret = RunAiDrcOutput(handle->npuInData2, netPlanes.get(), tag, drcMem, pHdr, width, height, stride, dump);
    LOGI("Exit %s", __FUNCTION__);
    return ret;
}

// Debug aid that replaces the plane by raw floats from a file when the property is 1. A property
// that is off or a file that cannot be opened leaves the plane as it was and still returns 0.
int PushBackOn(float* plane, int width, int height)
{
    int pushBack = 0;
    const int ret = GetDebugFlag(&pushBack, "vendor.debug.kovra.pushback.raw");
    if (ret != 0) {
        LOGE("Error:failed to run GetDebugFlag.\n");
        return ret;
    }
    if (pushBack != 1 || plane == nullptr || width < 1 || height < 1) {
        return 0;
    }
    const size_t samples = static_cast<size_t>(width) * static_cast<size_t>(height);
    FILE* file = fopen(DevicePath("/data/vendor/camera/img/skin_mask.dat").c_str(), "rb");
    if (file == nullptr) {
        return 0;
    }
    const size_t got = fread(plane, sizeof(float), samples, file);
    fclose(file);
    // A file that is too short clears the whole plane, so that no half-read mask is used.
    if (got != samples) {
        std::fill_n(plane, samples, 0.0f);
    }
    // A pushed-back plane is read as weights: keep them finite and in range.
    for (size_t i = 0; i < samples; ++i) {
        const float v = plane[i];
        plane[i] = std::isfinite(v) ? std::min(std::max(v, 0.0f), 1.0f) : 0.0f;
    }
    return 0;
}

void FloatToU16Scaled(const float* src, uint16_t* dst, int width, int height, int bits)
{
    if (src == nullptr || dst == nullptr || width < 1 || height < 1) {
        return;
    }
    // Limits the shift and the result to 16 bits; with 0 bits top is 0 and all samples become 0.
    const int b = std::min(std::max(bits, 0), 16);
    const double top = static_cast<double>((1 << b) - 1);
    const size_t samples = static_cast<size_t>(width) * static_cast<size_t>(height);
    for (size_t i = 0; i < samples; ++i) {
        // Adding 0.5 before truncation rounds to nearest: 0.5 at 10 bits is 511.5 + 0.5 and gives
        // 512.
        const double v = static_cast<double>(src[i]) * top + 0.5;
        // NaN gives 0; the comparisons keep the conversion defined for any finite or infinite v.
        dst[i] = static_cast<uint16_t>(v >= top ? top : (v > 0.0 ? static_cast<double>(static_cast<int>(v)) : 0.0));
    }
}

void U16ToFloatUnit(const uint16_t* src, float* dst, int width, int height, int bits)
{
    if (src == nullptr || dst == nullptr || width < 1 || height < 1) {
        return;
    }
    const int b = std::min(std::max(bits, 0), 16);
    const int top = (1 << b) - 1;
    // With 0 bits there is no range to divide by, so the scale is 0 and the output is all 0. At 10
    // bits 512 becomes about 0.5005, and samples above 1023 are limited to 1.
    const float scale = top > 0 ? 1.0f / static_cast<float>(top) : 0.0f;
    const size_t samples = static_cast<size_t>(width) * static_cast<size_t>(height);
    for (size_t i = 0; i < samples; ++i) {
        dst[i] = std::min(std::max(static_cast<float>(src[i]) * scale, 0.0f), 1.0f);
    }
}
