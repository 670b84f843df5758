/*
 * Builds an 8-bit ghost mask by comparing two three-plane 16-bit images, and measures how much of
 * the frame it marks. ProcessRGBGhostDetection drives the work: it weighs each channel's
 * difference against the expected noise and keeps the strongest weight of the three. It then
 * widens the mask in turn with a guided filter over each image, a quarter-size median, maximum and
 * mean chain, and a 3x3 box. Each result is merged back by maximum, so a later step can raise a
 * mask value but not lower it. Scratch memory comes from pool blocks that are released on leaving
 * the function, and failures travel up as status codes.
 */
#include "fusion/ghost_rgb.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "filter/guided_filter.h"
#include "filter/mask_morphology.h"
#include "filter/rank_filter.h"
#include "resample/resample.h"

namespace {

// The radius counts samples of the quarter-size planes, so 2 here reaches about 8 samples at full
// size.
constexpr int kGuideRadius = 2;
constexpr float kGuideEps = 0.1f;
constexpr int kQuarter = 4;

// The three planes lie back to back in plane[0], each height * stride samples long, with the
// stride counted in samples and not in bytes.
const uint16_t* PlaneU16(const Pic* pic, int k)
{
    return static_cast<const uint16_t*>(pic->plane[0]) + static_cast<size_t>(k) * pic->height * pic->stride;
}

// Size of one plane including row padding. Callers also pass it to Take as an element count, where
// it is multiplied by the sample size. A negative dimension counts as 0 instead of wrapping to a
// huge size_t.
size_t Bytes(int height, int stride)
{
    return static_cast<size_t>(std::max(height, 0)) * static_cast<size_t>(std::max(stride, 0));
}

// Pool blocks of one step, all freed together.
class Blocks {
public:
    // Only the tag's pointer is kept, so the string must outlive the object; __FUNCTION__ does.
    // The same tag is used to allocate and to free.
    explicit Blocks(const char* tag) : tag_(tag) {}
    ~Blocks()
    {
        for (void* b : blocks_) {
            FreeWithTag(b, tag_);
        }
    }
    Blocks(const Blocks&) = delete;
    Blocks& operator=(const Blocks&) = delete;
    template <typename T>
    T* Take(size_t count)
    {
        // An empty plane still asks for one byte, so a null result means failure and not a size of
        // zero.
        const size_t bytes = std::max<size_t>(count * sizeof(T), 1);
        // MallocWithTag is given an int, so a larger size is refused here before the cast could
        // turn it negative.
        if (bytes > static_cast<size_t>(INT32_MAX)) {
            return nullptr;
        }
        void* b = MallocWithTag(static_cast<int>(bytes), tag_);
        // Only blocks that were obtained are recorded, so a caller may take several, test them
        // together and return early; the destructor frees those that succeeded.
        if (b != nullptr) {
            blocks_.push_back(b);
        }
        return static_cast<T*>(b);
    }

private:
    const char* tag_;
    std::vector<void*> blocks_;
};

// Raises dst to src sample by sample. Only the first width samples of a row are touched; the
// padding up to stride keeps its content.
void MergeMax(uint8_t* dst, const uint8_t* src, int width, int height, int stride)
{
    for (int y = 0; y < height; ++y) {
        uint8_t* d = dst + static_cast<size_t>(y) * stride;
        const uint8_t* s = src + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            d[x] = std::max(d[x], s[x]);
        }
    }
}

}  // namespace

// Writes the mean mask value divided by 255, a fraction from 0 to 1 and not a figure out of 100: a
// 2x2 map with a single 255 gives 0.25. An unusable map gives 0, and a null percent makes the call
// do nothing.
void CalcGhostPercent(const uint8_t* map, float* percent, int width, int height, int stride)
{
    if (percent == nullptr) {
        return;
    }
    if (map == nullptr || width <= 0 || height <= 0 || stride < width) {
        *percent = 0.0f;
        return;
    }
    uint64_t sum = 0;
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = map + static_cast<size_t>(y) * stride;
        int x = 0;
        for (; x + 16 <= width; x += 16) {
            // Sixteen samples add up to at most 4080, so a 32-bit partial sum is ample; the 64-bit
            // total takes over per group.
            uint32_t s = 0;
            for (int i = 0; i < 16; ++i) {
                s += row[x + i];
            }
            sum += s;
        }
        for (; x < width; ++x) {
            sum += row[x];
        }
    }
    const double den = static_cast<double>(width) * static_cast<double>(height) * 255.0;
    *percent = static_cast<float>(static_cast<double>(sum) / den);
}

// 3x3 mean whose window is cut at the plane's edge, so the divisor is the number of samples really
// covered: 4 in a corner, 6 along an edge, 9 inside. Results are truncated. The caller supplies
// copy with height * stride bytes and columnSums with stride + 8 entries.
int BoxfilterGhostDetectionUint8(const uint8_t* src, uint8_t* dst, int width, int height, int stride, uint8_t* copy,
                                 uint16_t* columnSums)
{
    if (src == nullptr || dst == nullptr || copy == nullptr || columnSums == nullptr || width < 3 || height < 3 ||
        stride < width) {
        LOGE("Error:Bad Parameter in %s,please check it\n", __FUNCTION__);
        return -995;
    }
    const size_t bytes = Bytes(height, stride);
    // Reading goes through the copy from here on, so dst may be the same plane as src.
    if (memcpy_s(copy, bytes, src, bytes) != EOK) {
        LOGE("memcpy_s error!");
        return -989;
    }
    const size_t sumBytes = (static_cast<size_t>(stride) + 8) * sizeof(uint16_t);
    if (memset_s(columnSums, sumBytes, 0, sumBytes) != EOK) {
        LOGE("memset_s error!");
        return -989;
    }
    auto row = [&](int y) { return copy + static_cast<size_t>(y) * stride; };
    // Column sums of rows y - 1 .. y + 1 cut to the plane, updated as y moves down.
    for (int x = 0; x < width; ++x) {
        // Row 0 has no row above it, so its sums start with rows 0 and 1 only; the minimum height
        // of 3 guarantees that both exist.
        columnSums[x] = static_cast<uint16_t>(row(0)[x] + row(1)[x]);
    }
    for (int y = 0; y < height; ++y) {
        // Row y + 1 enters and row y - 2 leaves. Row 1 adds row 2 and drops nothing, row 2 adds
        // row 3 and drops row 0, and the last row only drops. The sum briefly holds four rows, at
        // most 1020, which fits 16 bits.
        if (y > 0 && y + 1 < height) {
            for (int x = 0; x < width; ++x) {
                columnSums[x] = static_cast<uint16_t>(columnSums[x] + row(y + 1)[x]);
            }
        }
        if (y > 1) {
            for (int x = 0; x < width; ++x) {
                columnSums[x] = static_cast<uint16_t>(columnSums[x] - row(y - 2)[x]);
            }
        }
        const bool edgeRow = y == 0 || y == height - 1;
        uint8_t* out = dst + static_cast<size_t>(y) * stride;
        const uint16_t* c = columnSums;
        out[0] = static_cast<uint8_t>(edgeRow ? (c[0] + c[1]) >> 2 : (c[0] + c[1]) / 6);
        const unsigned inner = edgeRow ? 6u : 9u;
        for (int x = 1; x + 1 < width; ++x) {
            out[x] = static_cast<uint8_t>((static_cast<unsigned>(c[x - 1]) + c[x] + c[x + 1]) / inner);
        }
        const int l = width - 1;
        out[l] = static_cast<uint8_t>(edgeRow ? (c[l - 1] + c[l]) >> 2 : (c[l - 1] + c[l]) / 6);
    }
    return 0;
}

void BuildLightenLut(uint8_t* lut, float k)
{
    const float a = 0.0038910506f;
    const float b = static_cast<float>((1.0 - static_cast<double>(k)) * 65537.0 / 4294967296.0);
    for (int v = 0; v < kLightenLutEntries; ++v) {
        const float fv = static_cast<float>(v);
        const float t = fv * a / (k + fv * b);
        lut[v] = static_cast<uint8_t>(std::min(std::max(t, 0.0f), 255.0f));
    }
}

// Box mean of radius r, written back into plane. Unlike the 3x3 version it repeats the border
// samples, so the divisor is the same everywhere. An empty plane returns 0 at once.
int BoxfilterMfnr(uint8_t* plane, int width, int height, int stride, int r)
{
    if (width <= 0 || height <= 0) {
        return 0;
    }
    Blocks blocks(__FUNCTION__);
    const size_t bytes = Bytes(height, stride);
    uint8_t* copy = blocks.Take<uint8_t>(bytes);
    uint32_t* cols = blocks.Take<uint32_t>(static_cast<size_t>(width));
    if (copy == nullptr || cols == nullptr) {
        LOGE("MALLOC failed: %s", __FUNCTION__);
        LOGE("BoxfilterMfnr return error: %d", -1000);
        return -1000;
    }
    if (memcpy_s(copy, bytes, plane, bytes) != EOK) {
        LOGE("memcpy_s error!");
        LOGE("BoxfilterMfnr return error: %d", -989);
        return -989;
    }
    // A negative radius counts as 0, which makes n = 1 and leaves the plane as it was.
    const int rr = std::max(r, 0);
    const uint32_t n = static_cast<uint32_t>(2 * rr + 1) * static_cast<uint32_t>(2 * rr + 1);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint32_t s = 0;
            // Vertical sums come first and are then summed across, so the work per sample grows
            // with the window's side and not with its area. They must read the copy, because the
            // rows above have already been overwritten in plane.
            for (int dy = -rr; dy <= rr; ++dy) {
                s += copy[static_cast<size_t>(std::clamp(y + dy, 0, height - 1)) * stride + x];
            }
            cols[x] = s;
        }
        uint8_t* out = plane + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            uint32_t s = 0;
            for (int dx = -rr; dx <= rr; ++dx) {
                s += cols[std::clamp(x + dx, 0, width - 1)];
            }
            // Adding n / 2 rounds to nearest: with r = 1, a sum of 13 gives 1 and a sum of 14
            // gives 2.
            out[x] = static_cast<uint8_t>((s + n / 2) / n);
        }
    }
    return 0;
}

LongGhostScalars LongGhostDetectScalars(const StGhostDetectParam* param)
{
    LongGhostScalars s;
    // LongGhostWeight shifts the product with sig down by 13, so a param factor of 2048 makes that
    // threshold equal to sig. The cap keeps this value within 16 bits, and with a 16-bit sig the
    // product still fits 32 bits.
    s.factor = param->factor < 16384 ? 4u * param->factor : 65535u;
    // A gain of 256 leaves dark_level unchanged, and the 128 rounds. Working in 64 bits lets the
    // clamp see the true value, with negative results becoming 0.
    const int64_t dark = (static_cast<int64_t>(param->darkLevelGain) * param->dark_level + 128) >> 8;
    s.thrB = static_cast<uint32_t>(std::clamp<int64_t>(dark, 0, 65535));
    const int64_t cc = static_cast<int64_t>(param->cGain) * param->c;
    s.cc = static_cast<uint32_t>(std::clamp<int64_t>(cc, 0, 65535));
    return s;
}

// Maps a sample difference to 0..255. Nothing counts up to a threshold; beyond it the weight
// follows u^2 / (p + u^2), with p growing with the noise. For sig 64, factor 4096, cc 1024 and
// thrB 0, a difference of 3 gives d = 96, thr = 32, u = 64 and p = 4096, hence 16384 / 128 = 128,
// half weight.
uint8_t LongGhostWeight(uint32_t diff, uint32_t sig, const LongGhostScalars& s)
{
    // Differences are scaled by 32 to gain fractional bits against the thresholds; from 1024 up
    // they all count as 32760.
    const uint32_t d = diff < 1024 ? diff * 32 : 32760u;
    const uint32_t thrA = (sig * s.factor) >> 13;
    const uint32_t thr = std::max(thrA, s.thrB);
    const uint64_t u = d > thr ? d - thr : 0;
    const uint64_t p = static_cast<uint64_t>(sig) * ((static_cast<uint64_t>(sig) * s.cc) >> 10);
    // The noise part is at least 1, so identical samples do not divide by zero. It also keeps den
    // above u^2 / 64, which holds the quotient below 256.
    const uint64_t den = (p > 127 ? p >> 6 : 1) + ((u * u) >> 6);
    const uint64_t weight = ((4 * u * u) / den) & 65535u;
    return static_cast<uint8_t>(std::min<uint64_t>(weight, 255));
}

// Noise level expected at sample value v: a quarter of the table's sigma, scaled by noiseGain with
// 256 as one. A sigma of 400 at gain 256 gives 100.
uint16_t LongGhostNoise(const StGhostDetectParam* param, uint16_t v, int bitWidth)
{
    const uint32_t sigma = InterpLutU16(v, bitWidth, param->noiseSigma);
    return static_cast<uint16_t>(((sigma >> 2) * static_cast<uint32_t>(param->noiseGain)) >> 8);
}

// Smooths the mask at quarter size so that it follows the brightness edges of rgb, then enlarges
// it into out at full size. mask is only read. offset is the black level removed from the guide,
// and k shapes the curve that brings the guide to 8 bits.
int DilationGuideFilter(const uint8_t* mask, uint8_t* out, const Pic* rgb, int offset, float k)
{
    const int w = rgb->width;
    const int h = rgb->height;
    const int stride = rgb->stride;
    const int w4 = w / kQuarter;
    const int h4 = h / kQuarter;
    const int q = GhostQuarterStride(w);
    Blocks blocks(__FUNCTION__);
    uint16_t* guide = blocks.Take<uint16_t>(Bytes(h, stride));
    uint16_t* guideDn = blocks.Take<uint16_t>(Bytes(h4 + 1, q));
    uint8_t* guide8 = blocks.Take<uint8_t>(Bytes(h4 + 1, q));
    uint8_t* maskDn = blocks.Take<uint8_t>(Bytes(h4 + 1, q));
    uint8_t* lut = blocks.Take<uint8_t>(kLightenLutEntries);
    if (guide == nullptr || guideDn == nullptr || guide8 == nullptr || maskDn == nullptr || lut == nullptr) {
        LOGE("Error: Malloc failed in %s\n", __FUNCTION__);
        return -1000;
    }
    for (int y = 0; y < h; ++y) {
        const size_t o = static_cast<size_t>(y) * stride;
        for (int x = 0; x < w; ++x) {
            // The brightest channel serves as guide, so an edge present in a single colour still
            // counts. Samples below the offset become 0 instead of wrapping in the unsigned type.
            const int m = std::max({PlaneU16(rgb, 0)[o + x], PlaneU16(rgb, 1)[o + x], PlaneU16(rgb, 2)[o + x]});
            guide[o + x] = static_cast<uint16_t>(std::max(m - offset, 0));
        }
    }
    BuildLightenLut(lut, k);
    MeanDownSampleU16(guide, guideDn, w, h, stride, q, kQuarter);
    if (w >= kQuarter && h >= kQuarter) {
        for (int y = 0; y < h4; ++y) {
            for (int x = 0; x < w4; ++x) {
                guide8[static_cast<size_t>(y) * q + x] = lut[guideDn[static_cast<size_t>(y) * q + x]];
            }
        }
    }
    MeanDownSampleU8(mask, maskDn, w, h, stride, q, kQuarter);
    // maskDn is both input and output of the filter.
    const int ret = GuidedFilterU8(maskDn, guide8, maskDn, w4, h4, q, kGuideRadius, kGuideEps);
    if (ret != 0) {
        return ret;
    }
    const size_t outBytes = Bytes(h, stride);
    // Cleared first, so samples that the enlargement does not reach, such as a remainder when a
    // side is no multiple of 4, hold 0 and leave the caller's mask unchanged when merged.
    if (memset_s(out, outBytes, 0, outBytes) != EOK) {
        LOGE("memset_s error!");
        return -989;
    }
    UpSampleNearestU8(maskDn, out, w4, h4, q, stride, kQuarter);
    return 0;
}

// Spreads and softens the mask at quarter size into out. ref supplies only the geometry; its
// samples are not read.
int EroDioDark(const StGhostDetectParam* param, int darkUnit, const Pic* ref, const uint8_t* mask, uint8_t* out)
{
    LOGI("%s() IN!\n", __FUNCTION__);
    const int w = ref->width;
    const int h = ref->height;
    const int stride = ref->stride;
    const int w4 = w / kQuarter;
    const int h4 = h / kQuarter;
    const int q = GhostQuarterStride(w);
    Blocks blocks(__FUNCTION__);
    uint8_t* small = blocks.Take<uint8_t>(Bytes(h4 + 1, q));
    uint8_t* median = blocks.Take<uint8_t>(Bytes(h4 + 1, q));
    uint8_t* work = blocks.Take<uint8_t>(Bytes(h4 + 1, q));
    if (small == nullptr || median == nullptr || work == nullptr) {
        LOGE("Error: Malloc failed in %s\n", __FUNCTION__);
        return -1000;
    }
    // Here the value only decides whether the step runs. With a darkUnit of 32, a darkFactor of 7
    // gives 0 and switches it off, while 8 gives 1 and switches it on.
    const int64_t threshDark = (static_cast<int64_t>(param->darkFactor) * darkUnit) >> 8;
    const size_t outBytes = Bytes(h, stride);
    if (param->thresh_binary == 256 || threshDark == 0) {
        LOGI("thresh_dark is %d ,thresh_binary is %d\n", static_cast<int>(threshDark), param->thresh_binary);
        // A skipped step must still deliver a zero plane, because the caller merges out whatever
        // path was taken.
        if (memset_s(out, outBytes, 0, outBytes) != EOK) {
            LOGE("memset_s error!");
            return -989;
        }
        return 0;
    }
    MeanDownSampleU8(mask, small, w, h, stride, q, kQuarter);
    // The median goes first so that a lone marked sample is dropped before the next step could
    // spread it.
    int ret = MedianFilter3x3(small, median, work, w4, h4, q);
    if (ret != 0) {
        LOGE("run median_filter_3x3 failed!");
        return ret;
    }
    ret = DilMax(median, median, w4, h4, q, param->morphRadius);
    if (ret != 0) {
        LOGE("DilMax return error,ret:%d\n", ret);
        return ret;
    }
    ret = BoxfilterMfnr(median, w4, h4, q, param->morphRadius);
    if (ret != 0) {
        return ret;
    }
    if (memset_s(out, outBytes, 0, outBytes) != EOK) {
        LOGE("memset_s error!");
        return -989;
    }
    UpSampleNearestU8(median, out, w4, h4, q, stride, kQuarter);
    return 0;
}

// The loops use the geometry of param->rgbChRef while buffers and merges use imageA's, so the two
// must agree, and imageB's planes must be laid out alike. param->ghostMask needs height * stride
// bytes, and its earlier content is discarded.
int ProcessRGBGhostDetection(StGhostDetectParam* param, Pic* imageA, Pic* imageB, float* ghostPercent)
{
    LOGI("Enter %s\n", __FUNCTION__);
    const int w = param->rgbChRef.width;
    const int h = param->rgbChRef.height;
    const int stride = param->rgbChRef.stride;
    const size_t mapBytes = Bytes(imageA->height, imageA->stride);
    Blocks blocks(__FUNCTION__);
    uint8_t* channelMap = blocks.Take<uint8_t>(mapBytes);
    if (channelMap == nullptr) {
        LOGE("malloc fail!");
        return -1000;
    }
    auto fail = [&](int status) {
        LOGI("Exit %s\n", __FUNCTION__);
        return status;
    };
    uint8_t* ghost = param->ghostMask;
    if (memset_s(ghost, mapBytes, 0, mapBytes) != EOK) {
        LOGE("memset_s error!");
        return fail(-989);
    }
    const LongGhostScalars scalars = LongGhostDetectScalars(param);
    // The noise table of the GPU twin has 2^bitWidth entries: larger samples take the last.
    const uint16_t lutLast = static_cast<uint16_t>((1u << std::clamp(param->bitWidth, 1, 16)) - 1);
    for (int k = 0; k < 3; ++k) {
        if (memset_s(channelMap, mapBytes, 0, mapBytes) != EOK) {
            LOGE("memset_s error!");
            LOGE("%s() line = %d, return error!", "RGBGhostDetect", __LINE__);
            return fail(-989);
        }
        const uint16_t* a = PlaneU16(imageA, k);
        const uint16_t* b = PlaneU16(imageB, k);
        for (int y = 0; y < h; ++y) {
            const size_t o = static_cast<size_t>(y) * stride;
            for (int x = 0; x < w; ++x) {
                const uint16_t va = a[o + x];
                const uint16_t vb = b[o + x];
                const uint32_t diff = va > vb ? va - vb : vb - va;
                // Noise is looked up at the darker of the two samples, limited to the table's last
                // index: at bitWidth 10 a sample of 1500 reads as 1023. The difference itself is
                // not limited this way.
                const uint16_t sig = LongGhostNoise(param, std::min<uint16_t>(std::min(va, vb), lutLast), param->bitWidth);
                channelMap[o + x] = LongGhostWeight(diff, sig, scalars);
            }
        }
        MergeMax(ghost, channelMap, imageA->width, imageA->height, imageA->stride);
    }
    uint8_t* buffer1 = blocks.Take<uint8_t>(mapBytes);
    uint8_t* buffer2 = blocks.Take<uint8_t>(mapBytes);
    if (buffer1 == nullptr || buffer2 == nullptr) {
        LOGE("Error: Malloc failed in %s\n", __FUNCTION__);
        return fail(-1000);
    }
    // Both passes read the same unwidened mask into separate buffers. Merging waits until both are
    // done, otherwise the second would widen the first one's result again.
    int ret = DilationGuideFilter(ghost, buffer1, imageB, param->blackLevel, kLightenKOther);
    if (ret == 0) {
        ret = DilationGuideFilter(ghost, buffer2, imageA, param->blackLevel, kLightenKReference);
    }
    if (ret != 0) {
        LOGI("DilationGuideFilter Error! ret = %d\n", ret);
        LOGE("GhostDetectionDilationGuideFilter Error! ret = %d\n", ret);
        return fail(ret);
    }
    MergeMax(ghost, buffer1, imageA->width, imageA->height, imageA->stride);
    MergeMax(ghost, buffer2, imageA->width, imageA->height, imageA->stride);
    // One thirty-second of the sample range: 32 for 10 bits, 1 for 5 bits, and 1 for any width
    // outside 5..16.
    const int darkUnit = param->bitWidth >= 5 && param->bitWidth <= 16 ? 1 << (param->bitWidth - 5) : 1;
    ret = EroDioDark(param, darkUnit, imageA, ghost, buffer1);
    if (ret < 0) {
        LOGE("EroDioDark return ret = %d\n", ret);
        return fail(ret);
    }
    MergeMax(ghost, buffer1, imageA->width, imageA->height, imageA->stride);
    uint16_t* sums = blocks.Take<uint16_t>(static_cast<size_t>(imageA->stride) + 8);
    if (sums == nullptr) {
        return fail(-1000);
    }
    // buffer2 is free to serve as the filter's working copy, since its guided result has already
    // been merged.
    ret = BoxfilterGhostDetectionUint8(ghost, buffer1, imageA->width, imageA->height, imageA->stride, buffer2, sums);
    if (ret != 0) {
        return fail(ret);
    }
    MergeMax(ghost, buffer1, imageA->width, imageA->height, imageA->stride);
    // Measured after the last merge, so the fraction describes the mask that the caller receives.
    CalcGhostPercent(ghost, ghostPercent, imageA->width, imageA->height, imageA->stride);
    // Both images are given up only here, after every step has succeeded; the error returns above
    // leave them undestroyed. A caller must not use their planes after a return of 0.
    DestroyPicU16(imageB);
    DestroyPicU16(imageA);
    LOGI("Exit %s\n", __FUNCTION__);
    return 0;
}
