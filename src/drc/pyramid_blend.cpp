/*
 * Blends two luma planes band by band and writes the result over the first. YuvDrcBlending_Pyr has
 * CalcWeightPyr turn a weight image into two weight planes, then FusionPyramid sizes and clears
 * one PyramidHandle and calls ConstructPyramid once per image. Both calls add weighted band
 * differences and weights to the same sums, so these must start at zero and hold both images
 * before ReconstructLaplacianPyramid divides them and collapses the levels from coarse to fine.
 * Scalar and NEON row steps have to give equal results.
 */
#include "drc/pyramid_blend.h"

#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/neon.h"
#include "common/securec.h"
#include "fusion/binomial_filter_u16.h"

namespace {

constexpr int kMinLevelSize = 4;
constexpr float kSigmaFloor = 6e-5f;

// 65 becomes 128 and 64 stays 64. CalcMemorySize and Upsample both derive the pitch of a coarse
// level with this function; if one of them changed alone, Upsample would step through the lower
// level with the wrong row distance.
int Round64(int v)
{
    return (v + 63) / 64 * 64;
}

size_t PlaneSize(int height, int pitch)
{
    return static_cast<size_t>(height) * static_cast<size_t>(pitch);
}

// x / 2^k toward zero.
template <int K>
int32_t DivPow2(int32_t x)
{
    // x >> 31 is all ones for a negative x, so 2^K - 1 is added to negative values alone. For -5
    // and K = 2 that is (-5 + 3) >> 2 = -1, where a bare shift would give -2.
    return (x + ((x >> 31) & ((1 << K) - 1))) >> K;
}

template <int K>
int32x4_t DivPow2(int32x4_t x)
{
    const int32x4_t bias = vandq_s32(vshrq_n_s32(x, 31), vdupq_n_s32((1 << K) - 1));
    return vshrq_n_s32(vaddq_s32(x, bias), K);
}

// Five-tap and border taps over values read as T (int16 for u16 planes, int32 for sums).
template <typename T>
T Tap5(T a, T b, T c, T d, T e)
{
    // The weights 1 4 6 4 1 add up to 16, so flat non-negative areas keep their value; 8 is the
    // rounding half. For 10 10 26 10 10 the sum is 256 + 8 and the result 16.
    return static_cast<T>(DivPow2<4>(static_cast<int32_t>(a) + 4 * b + 6 * c + 4 * d + e + 8));
}
template <typename T>
T Tap3(T a, T b, T c)
{
    return static_cast<T>(DivPow2<2>(static_cast<int32_t>(a) + 2 * b + c + 2));
}
template <typename T>
T Tap2(T a, T b)
{
    return static_cast<T>(DivPow2<1>(static_cast<int32_t>(a) + b + 1));
}

// Needs w of at least 4, so that the four border cases are different samples. out must not be s:
// the five-tap loop still reads s[x - 2] and s[x - 1] after writing those positions of out.
template <typename T>
void BlurRowScalar(const T* s, T* out, int w)
{
    out[0] = Tap2(s[0], s[1]);
    out[1] = Tap3(s[0], s[1], s[2]);
    for (int x = 2; x <= w - 3; ++x) {
        out[x] = Tap5(s[x - 2], s[x - 1], s[x], s[x + 1], s[x + 2]);
    }
    out[w - 2] = Tap3(s[w - 3], s[w - 2], s[w - 1]);
    out[w - 1] = Tap2(s[w - 2], s[w - 1]);
}

// Vertical pass of row y from the horizontally smoothed plane t (pitch stride).
template <typename T, typename Column5>
void BlurColumnRow(const T* t, T* out, int w, int y, int h, int stride, Column5 column5)
{
    auto row = [&](int r) { return t + static_cast<int64_t>(r) * stride; };
    // The border forms mirror the row pass, so no row outside the plane is read. The inner rows go
    // to column5, which lets u16 planes use the NEON step and int32 planes the scalar one.
    if (y == 0 || y == h - 1) {
        const T* a = row(y == 0 ? 0 : h - 2);
        const T* b = row(y == 0 ? 1 : h - 1);
        for (int x = 0; x < w; ++x) {
            out[x] = Tap2(a[x], b[x]);
        }
    } else if (y == 1 || y == h - 2) {
        const T* a = row(y - 1);
        const T* b = row(y);
        const T* c = row(y + 1);
        for (int x = 0; x < w; ++x) {
            out[x] = Tap3(a[x], b[x], c[x]);
        }
    } else {
        column5(row(y - 2), row(y - 1), row(y), row(y + 1), row(y + 2), out, w);
    }
}

template <typename T>
void Column5Scalar(const T* a, const T* b, const T* c, const T* d, const T* e, T* out, int w)
{
    for (int x = 0; x < w; ++x) {
        out[x] = Tap5(a[x], b[x], c[x], d[x], e[x]);
    }
}

// Separable smoothing of a plane of T; tmp one plane of height x stride.
template <typename T, typename Row, typename Column5>
void BlurPlane(const T* src, T* dst, T* tmp, int w, int h, int stride, Row blurRow, Column5 column5)
{
    // The whole horizontal pass ends in tmp before the vertical pass writes dst. That allows src
    // to equal dst, as both upsampling functions use it, while tmp must be a separate plane.
    for (int y = 0; y < h; ++y) {
        blurRow(src + static_cast<int64_t>(y) * stride, tmp + static_cast<int64_t>(y) * stride, w);
    }
    for (int y = 0; y < h; ++y) {
        BlurColumnRow(tmp, dst + static_cast<int64_t>(y) * stride, w, y, h, stride, column5);
    }
}

void Column5U16(const int16_t* a, const int16_t* b, const int16_t* c, const int16_t* d, const int16_t* e,
                int16_t* out, int w)
{
    // The planes are unsigned but the taps work on int16. Samples up to 32767 mean the same in
    // both views; a larger one enters the sums as a negative number.
    const uint16_t* const rows[5] = {reinterpret_cast<const uint16_t*>(a), reinterpret_cast<const uint16_t*>(b),
                                     reinterpret_cast<const uint16_t*>(c), reinterpret_cast<const uint16_t*>(d),
                                     reinterpret_cast<const uint16_t*>(e)};
    PyrBlurColumnU16(rows, reinterpret_cast<uint16_t*>(out), w);
}

void RowU16(const int16_t* s, int16_t* out, int w)
{
    PyrBlurRowU16(reinterpret_cast<const uint16_t*>(s), reinterpret_cast<uint16_t*>(out), w);
}

// (a + 4 b + 6 c + 4 d + e + 8) / 16 toward zero on four signed lanes.
int16x4_t Tap5Lanes(int16x4_t a, int16x4_t b, int16x4_t c, int16x4_t d, int16x4_t e)
{
    // The widening adds keep the sum exact in 32 bits. The narrowing at the end drops the upper
    // half without saturation, which loses nothing because weights adding up to 16 bring the
    // quotient back into the int16 range.
    int32x4_t s = vaddl_s16(a, e);
    s = vaddq_s32(s, vshlq_n_s32(vaddl_s16(b, d), 2));
    s = vmlal_n_s16(s, c, 6);
    s = vaddq_s32(s, vdupq_n_s32(8));
    return vmovn_s32(DivPow2<4>(s));
}

int16x8_t Tap5Vec(int16x8_t a, int16x8_t b, int16x8_t c, int16x8_t d, int16x8_t e)
{
    return vcombine_s16(
        Tap5Lanes(vget_low_s16(a), vget_low_s16(b), vget_low_s16(c), vget_low_s16(d), vget_low_s16(e)),
        Tap5Lanes(vget_high_s16(a), vget_high_s16(b), vget_high_s16(c), vget_high_s16(d), vget_high_s16(e)));
}

// Decimation: every second sample of every second row from (0, 0).
void Decimate(const uint16_t* src, int srcPitch, uint16_t* dst, int w, int h, int dstPitch)
{
    // w and h are the halved sizes rounded up, so the last read stays inside: 5 columns give w = 3
    // and reads at 0, 2 and 4. src has to be smoothed beforehand, or detail too fine for the
    // coarse level would alias into it.
    for (int y = 0; y < h; ++y) {
        const uint16_t* s = src + static_cast<int64_t>(2 * y) * srcPitch;
        uint16_t* d = dst + static_cast<int64_t>(y) * dstPitch;
        for (int x = 0; x < w; ++x) {
            d[x] = s[2 * x];
        }
    }
}

// Each sample of the coarse level into the 2x2 block of the finer one (within its w x h).
template <typename T>
void Replicate(const T* low, int lowPitch, T* dst, int w, int h, int stride)
{
    // For w = 5 the coarse columns 0 0 1 1 2 are read, and rows repeat the same way. The caller
    // smooths the blocks this leaves.
    for (int y = 0; y < h; ++y) {
        const T* s = low + static_cast<int64_t>(y / 2) * lowPitch;
        T* d = dst + static_cast<int64_t>(y) * stride;
        for (int x = 0; x < w; ++x) {
            d[x] = s[x / 2];
        }
    }
}

uint16_t Nearest(float v)
{
    return static_cast<uint16_t>(std::clamp(std::lround(v), 0L, 65535L));
}

// The centre is on a 0..255 scale and the entries on 0..1023; both are brought to 0..1, the unit
// of sigma. With centre 128, sigma 0.1 and scale 1, entry 411 lies 0.1002 off the centre and
// becomes 1024 * exp(-0.502) = 620. The floor on sigma prevents a division by zero.
void GaussTable(int center, float sigma, float scale, uint16_t* table)
{
    const float s = std::max(sigma, kSigmaFloor);
    const float c = static_cast<float>(center) / 255.0f;
    for (int i = 0; i < kPyrWeightFull; ++i) {
        const float x = c - static_cast<float>(i) / 1023.0f;
        table[i] = Nearest(scale * 1024.0f * std::exp(-(x * x) / (2.0f * s * s)));
    }
}

// Centre of a table on the 1024 scale, limited to its last entry.
int TableCentre(int center)
{
    // 128 gives 514; 255 gives 1024 and is limited to 1023. The centre must not be negative, since
    // the result indexes the weight tables.
    return std::min(static_cast<int>(std::lround(static_cast<float>(center) * 1024.0f / 255.0f)), 1023);
}

// BinomialBlurU16 returns without writing when a side is below 4, which would leave old data in
// the pyramid. Checking the levels beforehand turns that into an error the caller sees.
bool LevelsFit(const PyramidHandle& h)
{
    for (int l = 0; l < h.nLev; ++l) {
        if (h.levelWidth[l] < kMinLevelSize || h.levelHeight[l] < kMinLevelSize) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- row steps ----

void PyrBlurRowU16Scalar(const uint16_t* s, uint16_t* out, int width)
{
    BlurRowScalar(reinterpret_cast<const int16_t*>(s), reinterpret_cast<int16_t*>(out), width);
}

void PyrBlurRowU16(const uint16_t* s, uint16_t* out, int width)
{
    const auto* p = reinterpret_cast<const int16_t*>(s);
    auto* o = reinterpret_cast<int16_t*>(out);
    o[0] = Tap2(p[0], p[1]);
    o[1] = Tap3(p[0], p[1], p[2]);
    int x = 2;
    // The furthest load ends at x + 9, which this bound keeps inside the row. For width 16 one
    // vector covers 2..9, the scalar loop 10..13, and the border forms 0, 1, 14 and 15.
    for (; x + 8 <= width - 2; x += 8) {
        vst1q_s16(o + x, Tap5Vec(vld1q_s16(p + x - 2), vld1q_s16(p + x - 1), vld1q_s16(p + x), vld1q_s16(p + x + 1),
                                 vld1q_s16(p + x + 2)));
    }
    for (; x <= width - 3; ++x) {
        o[x] = Tap5(p[x - 2], p[x - 1], p[x], p[x + 1], p[x + 2]);
    }
    o[width - 2] = Tap3(p[width - 3], p[width - 2], p[width - 1]);
    o[width - 1] = Tap2(p[width - 2], p[width - 1]);
}

void PyrBlurColumnU16Scalar(const uint16_t* const rows[5], uint16_t* out, int width)
{
    Column5Scalar(reinterpret_cast<const int16_t*>(rows[0]), reinterpret_cast<const int16_t*>(rows[1]),
                  reinterpret_cast<const int16_t*>(rows[2]), reinterpret_cast<const int16_t*>(rows[3]),
                  reinterpret_cast<const int16_t*>(rows[4]), reinterpret_cast<int16_t*>(out), width);
}

void PyrBlurColumnU16(const uint16_t* const rows[5], uint16_t* out, int width)
{
    const int16_t* r[5];
    for (int k = 0; k < 5; ++k) {
        r[k] = reinterpret_cast<const int16_t*>(rows[k]);
    }
    auto* o = reinterpret_cast<int16_t*>(out);
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        vst1q_s16(o + x, Tap5Vec(vld1q_s16(r[0] + x), vld1q_s16(r[1] + x), vld1q_s16(r[2] + x), vld1q_s16(r[3] + x),
                                 vld1q_s16(r[4] + x)));
    }
    for (; x < width; ++x) {
        o[x] = Tap5(r[0][x], r[1][x], r[2][x], r[3][x], r[4][x]);
    }
}

void PyrAccumulateRowScalar(int32_t* lap, uint16_t* wsum, const uint16_t* g, const uint16_t* up, const uint16_t* w,
                            int count)
{
    for (int x = 0; x < count; ++x) {
        // The subtraction wraps in 16 bits and is then read as signed: g = 100 and up = 130 give
        // 65506, which is -30, and weight 1024 changes the sum by -30720. A null up counts as 0,
        // the case of the coarsest level. The unsigned addition makes an overflow wrap as in the
        // NEON version instead of being undefined.
        const int16_t l = static_cast<int16_t>(static_cast<uint16_t>(g[x] - (up != nullptr ? up[x] : 0)));
        lap[x] = static_cast<int32_t>(static_cast<uint32_t>(lap[x]) + static_cast<uint32_t>(l * w[x]));
        wsum[x] = static_cast<uint16_t>(wsum[x] + w[x]);
    }
}

void PyrAccumulateRow(int32_t* lap, uint16_t* wsum, const uint16_t* g, const uint16_t* up, const uint16_t* w,
                      int count)
{
    int x = 0;
    for (; x + 8 <= count; x += 8) {
        uint16x8_t gv = vld1q_u16(g + x);
        if (up != nullptr) {
            gv = vsubq_u16(gv, vld1q_u16(up + x));
        }
        const int16x8_t l = vreinterpretq_s16_u16(gv);
        const uint16x8_t wv = vld1q_u16(w + x);
        // l x w as 32-bit: the product of a signed 16-bit and an unsigned 16-bit value.
        const int32x4_t wLo = vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(wv)));
        const int32x4_t wHi = vreinterpretq_s32_u32(vmovl_u16(vget_high_u16(wv)));
        const int32x4_t pLo = vmulq_s32(vmovl_s16(vget_low_s16(l)), wLo);
        const int32x4_t pHi = vmulq_s32(vmovl_s16(vget_high_s16(l)), wHi);
        vst1q_s32(lap + x, vaddq_s32(vld1q_s32(lap + x), pLo));
        vst1q_s32(lap + x + 4, vaddq_s32(vld1q_s32(lap + x + 4), pHi));
        vst1q_u16(wsum + x, vaddq_u16(vld1q_u16(wsum + x), wv));
    }
    // The tail goes through the scalar step, which matches the lanes above. A null up has to stay
    // null here; offset by x it would pass the null test and be read.
    PyrAccumulateRowScalar(lap + x, wsum + x, g + x, up != nullptr ? up + x : nullptr, w + x, count - x);
}

void BinomialBlurU16(const uint16_t* src, uint16_t* dst, uint16_t* tmp, unsigned width, int height, int stride)
{
    const int w = static_cast<int>(width);
    if (src == nullptr || dst == nullptr || tmp == nullptr || w < kMinLevelSize || height < kMinLevelSize) {
        return;
    }
    BlurPlane(reinterpret_cast<const int16_t*>(src), reinterpret_cast<int16_t*>(dst),
              reinterpret_cast<int16_t*>(tmp), w, height, stride, RowU16, Column5U16);
}

void Upsample(const uint16_t* low, uint16_t* dst, uint16_t* work, int width, int height, int stride)
{
    // low must have been stored with this pitch. work holds two planes: the first takes the
    // repeated samples and is smoothed in place, the second is the smoothing's tmp. The padding of
    // dst is not written.
    const int lowPitch = Round64((width + 1) / 2);
    Replicate(low, lowPitch, work, width, height, stride);
    BinomialBlurU16(work, work, work + PlaneSize(height, stride), static_cast<unsigned>(width), height, stride);
    for (int y = 0; y < height; ++y) {
        std::copy_n(work + static_cast<int64_t>(y) * stride, width, dst + static_cast<int64_t>(y) * stride);
    }
}

// ---- sizes and weights ----

int CalcMemorySize(PyramidHandle* handle, unsigned width, unsigned height, int stride, int nLev)
{
    if (handle == nullptr) {
        return -995;
    }
    if (memset_s(handle, sizeof(*handle), 0, sizeof(*handle)) != EOK) {
        LOGE("memset_s fail");
        return -989;
    }
    if (nLev < 0 || nLev > kPyrMaxLevels || width < 1 || height < 1 || stride < static_cast<int>(width) ||
        width > 65536 || height > 65536) {
        return -995;
    }
    handle->nLev = nLev;
    LOGI("[HDR+] nLev: %d", nLev);
    size_t total = 0;
    int w = static_cast<int>(width);
    int h = static_cast<int>(height);
    for (int l = 0; l < nLev; ++l) {
        // Level 0 keeps the caller's stride, since the images are copied in as they are. A width
        // of 500 runs on as 250 with pitch 256, 125 with 128 and 63 with 64.
        const int pitch = l == 0 ? stride : Round64(w);
        handle->levelWidth[l] = w;
        handle->levelHeight[l] = h;
        handle->levelPitch[l] = pitch;
        total += PlaneSize(h, pitch);
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    const size_t h0 = height;
    // In bytes: three u16 planes of level 0 plus a half-height part. 512 x 512 gives 1572864 +
    // 294912 = 1867776, which FusionPyramid raises to its minimum of four planes, 2097152.
    const size_t scratch = 6 * static_cast<size_t>(stride) * h0 +
                           ((h0 + 1) / 2) * (((static_cast<size_t>(width) + 64) / 2) / 32 * 32) * 4;
    handle->lapBytes = static_cast<uint32_t>(4 * total);
    handle->weightBytes = static_cast<uint32_t>(2 * total);
    handle->scratchBytes = static_cast<uint32_t>(scratch);
    return 0;
}

void BuildPyrWeightTables(const DrcBlendingParams& params, uint16_t* p, uint16_t* l)
{
    GaussTable(params.centerPelq, params.sigmaPelq, 1.0f, p);
    const int cP = TableCentre(params.centerPelq);
    // From its centre upward p stays at the peak, while l is flat below its own centre. Between
    // the two centres the larger value wins: with p centred at 200 and l at 100 these are entries
    // 402 to 802. If cL is not below cP, l has no effect on p.
    std::fill(p + cP + 1, p + kPyrWeightFull, p[cP]);
    GaussTable(params.centerLite, params.sigmaLite, params.ratioLite, l);
    const int cL = TableCentre(params.centerLite);
    std::fill(l, l + cL, l[cL]);
    for (int i = cL; i < cP; ++i) {
        p[i] = std::max(p[i], l[i]);
    }
}

int CalcWeightPyr(const uint16_t* /*drcY*/, const uint16_t* weightY, unsigned width, int height, unsigned stride,
                  PyrWeightPlanes weights, const DrcBlendingParams* params)
{
    const int w = static_cast<int>(width);
    if (weightY == nullptr || weights[0] == nullptr || weights[1] == nullptr || params == nullptr || w < 1 ||
        height < 1 || stride < width) {
        return -995;
    }
    uint16_t p[kPyrWeightFull];
    uint16_t l[kPyrWeightFull];
    BuildPyrWeightTables(*params, p, l);
    const size_t plane = PlaneSize(height, static_cast<int>(stride));
    auto mapped = MakeUniquePtr<uint16_t>(plane);
    auto tmp = MakeUniquePtr<uint16_t>(plane);
    if (mapped == nullptr || tmp == nullptr) {
        LOGE("malloc fail");
        return -1000;
    }
    MapWeightByLut(weightY, mapped.get(), w, height, static_cast<int>(stride), p);
    BinomialFilter5x5U16(mapped.get(), weights[0], tmp.get(), w, height, static_cast<int>(stride),
                         static_cast<int>(stride));
    for (int y = 0; y < height; ++y) {
        const uint16_t* first = weights[0] + static_cast<int64_t>(y) * stride;
        uint16_t* second = weights[1] + static_cast<int64_t>(y) * stride;
        for (int x = 0; x < w; ++x) {
            // Taken from the smoothed plane so that the pair adds up to the full weight: 300
            // leaves 724. At full first weight the floor leaves 1, so the ISP plane still counts a
            // little.
            second[x] = std::max<uint16_t>(1, static_cast<uint16_t>(kPyrWeightFull - first[x]));
        }
    }
    return 0;
}

void MapWeightByLut(const uint16_t* src, uint16_t* dst, int width, int height, int stride, const uint16_t* lut)
{
    if (src == nullptr || dst == nullptr || lut == nullptr) {
        return;
    }
    // A 14-bit sample indexes the table with its upper 10 bits, so 8000 reads entry 500. The floor
    // of 1 keeps the far tails of the Gaussian from giving a weight of 0.
    for (int y = 0; y < height; ++y) {
        const uint16_t* in = src + static_cast<int64_t>(y) * stride;
        uint16_t* out = dst + static_cast<int64_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            // Samples above 14 bits would index past the table.
            out[x] = std::max<uint16_t>(1, lut[std::min(in[x] >> 4, kPyrWeightFull - 1)]);
        }
    }
}

// ---- pyramid ----

int ConstructPyramid(const uint16_t* image, PyramidHandle* handle, int width, unsigned height, unsigned stride,
                     const uint16_t* weight)
{
    // The handle must have been sized for exactly this image, as its sizes and pitches drive the
    // offsets below. Its sums are added to, so what they hold on entry stays in the result.
    if (image == nullptr || handle == nullptr || weight == nullptr || handle->scratch == nullptr ||
        handle->nLev < 1 || handle->levelWidth[0] != width || handle->levelHeight[0] != static_cast<int>(height) ||
        handle->levelPitch[0] != static_cast<int>(stride) || !LevelsFit(*handle)) {
        return -995;
    }
    const int n = handle->nLev;
    const size_t total = handle->weightBytes / 2;
    auto gw = MakeUniquePtr<uint16_t>(total);
    auto gi = MakeUniquePtr<uint16_t>(total);
    if (gw == nullptr || gi == nullptr) {
        LOGE("malloc fail");
        return -1000;
    }
    const size_t plane0 = PlaneSize(static_cast<int>(height), static_cast<int>(stride));
    if (memcpy_s(gw.get(), total * 2, weight, plane0 * 2) != EOK || memcpy_s(gi.get(), total * 2, image, plane0 * 2) != EOK) {
        LOGE("memcpy_s fail");
        return -989;
    }
    // Scratch: the smoothing's plane, then the two planes of Upsample's work, then its result.
    auto* scratch = static_cast<uint16_t*>(handle->scratch);
    uint16_t* smooth = scratch;
    uint16_t* work = scratch + plane0;
    uint16_t* up = scratch + 3 * plane0;
    size_t offsets[kPyrMaxLevels];
    size_t offset = 0;
    for (int l = 0; l < n; ++l) {
        offsets[l] = offset;
        offset += PlaneSize(handle->levelHeight[l], handle->levelPitch[l]);
    }
    for (int l = 0; l + 1 < n; ++l) {
        const int w = handle->levelWidth[l];
        const int h = handle->levelHeight[l];
        const int p = handle->levelPitch[l];
        // Weights go through the same reduction as the image, so that each band is weighted at its
        // own resolution. smooth is overwritten for each plane, which is why decimation follows at
        // once.
        for (uint16_t* pyr : {gw.get(), gi.get()}) {
            BinomialBlurU16(pyr + offsets[l], smooth, work, static_cast<unsigned>(w), h, p);
            Decimate(smooth, p, pyr + offsets[l + 1], handle->levelWidth[l + 1], handle->levelHeight[l + 1],
                     handle->levelPitch[l + 1]);
        }
    }
    // Runs after the reduction is complete, because level l needs the plane of level l + 1. A
    // level stores what the upsampled coarser one misses; the coarsest is taken whole. A flat
    // image of 800 gives 0 at the finer levels and 800 at the top.
    for (int l = 0; l < n; ++l) {
        const int w = handle->levelWidth[l];
        const int h = handle->levelHeight[l];
        const int p = handle->levelPitch[l];
        const bool top = l == n - 1;
        if (!top) {
            Upsample(gi.get() + offsets[l + 1], up, work, w, h, p);
        }
        for (int y = 0; y < h; ++y) {
            const size_t row = static_cast<size_t>(y) * p;
            PyrAccumulateRow(handle->lapLevel[l] + row, handle->weightLevel[l] + row, gi.get() + offsets[l] + row,
                             top ? nullptr : up + row, gw.get() + offsets[l] + row, w);
        }
    }
    return 0;
}

namespace {

// Level sum over its weight sum, 0 where the weight sum is 0, added to acc.
void AddLevelQuotient(int32_t* acc, const int32_t* sum, const uint16_t* wsum, int count)
{
    // The quotient is the weighted mean of the two bands, cut toward zero. Details 40 with weight
    // 300 and -20 with weight 724 sum to -2480, and over 1024 that adds -2.
    for (int x = 0; x < count; ++x) {
        acc[x] += wsum[x] != 0 ? sum[x] / static_cast<int32_t>(wsum[x]) : 0;
    }
}

void UpsampleI32(const int32_t* low, int lowPitch, int32_t* dst, int32_t* tmp, int w, int h, int pitch)
{
    // Has to filter as Upsample does, borders included: the bands are differences to that
    // prediction, and another filter would not give the image back. int32 leaves room for negative
    // partial results.
    Replicate(low, lowPitch, dst, w, h, pitch);
    BlurPlane(dst, dst, tmp, w, h, pitch, BlurRowScalar<int32_t>, Column5Scalar<int32_t>);
}

int ReconstructLaplacianPyramid(const PyramidHandle& handle, uint16_t* drcY)
{
    const int n = handle.nLev;
    const int h0 = handle.levelHeight[0];
    const int p0 = handle.levelPitch[0];
    const size_t plane0 = PlaneSize(h0, p0);
    auto work = MakeUniquePtr<int32_t>(4 * plane0);
    if (work == nullptr) {
        LOGE("malloc fail");
        LOGE("ReconstructLaplacianPyramid error");
        return -1000;
    }
    int32_t* r = work.get();              // the current level's result
    int32_t* next = work.get() + plane0;  // the finer level being built
    int32_t* tmp = work.get() + 2 * plane0;
    {
        const int l = n - 1;
        const int w = handle.levelWidth[l];
        const int p = handle.levelPitch[l];
        for (int y = 0; y < handle.levelHeight[l]; ++y) {
            const size_t row = static_cast<size_t>(y) * p;
            std::fill_n(r + row, w, 0);
            AddLevelQuotient(r + row, handle.lapLevel[l] + row, handle.weightLevel[l] + row, w);
        }
    }
    // r holds the finished level l + 1; next receives its upsampled form plus the band of level l,
    // and the swap makes that the input of the following turn. With a single level r is already
    // the result.
    for (int l = n - 2; l >= 0; --l) {
        const int w = handle.levelWidth[l];
        const int h = handle.levelHeight[l];
        const int p = handle.levelPitch[l];
        if (w < kMinLevelSize || h < kMinLevelSize) {
            return -995;
        }
        UpsampleI32(r, handle.levelPitch[l + 1], next, tmp, w, h, p);
        for (int y = 0; y < h; ++y) {
            const size_t row = static_cast<size_t>(y) * p;
            AddLevelQuotient(next + row, handle.lapLevel[l] + row, handle.weightLevel[l] + row, w);
        }
        std::swap(r, next);
    }
    for (int y = 0; y < h0; ++y) {
        const int32_t* src = r + static_cast<size_t>(y) * p0;
        uint16_t* dst = drcY + static_cast<size_t>(y) * p0;
        for (int x = 0; x < handle.levelWidth[0]; ++x) {
            // Limiting waits until the end; doing it per level would cut off negative or high
            // partial sums that finer bands still correct.
            dst[x] = static_cast<uint16_t>(std::clamp(src[x], 0, kDrcOutMax));
        }
    }
    return 0;
}

}  // namespace

// drcY is read by the first ConstructPyramid and written in the last step of the reconstruction,
// so an error return leaves it unchanged.
int FusionPyramid(uint16_t* drcY, const uint16_t* ispY, int width, int height, int stride, PyrWeightPlanes weights,
                  const DrcBlendingParams* /*params*/)
{
    LOGI("Enter %s", __FUNCTION__);
    if (drcY == nullptr || ispY == nullptr || weights[0] == nullptr || weights[1] == nullptr || width < 1 ||
        height < 1) {
        return -995;
    }
    PyramidHandle handle;
    if (CalcMemorySize(&handle, static_cast<unsigned>(width), static_cast<unsigned>(height), stride, kPyrLevels) !=
        0) {
        LOGE("CalcMemorySize error");
        return -995;
    }
    if (!LevelsFit(handle)) {
        LOGE("pyramid of %d x %d refused", width, height);
        return -995;
    }
    auto lap = MakeUniquePtr<int32_t>(handle.lapBytes / 4);
    auto wsum = MakeUniquePtr<uint16_t>(handle.weightBytes / 2);
    // The scratch holds four level-0 planes of u16 (smoothing, Upsample's two, its result).
    const size_t scratchSamples = std::max<size_t>(handle.scratchBytes / 2, 4 * PlaneSize(height, stride));
    auto scratch = MakeUniquePtr<uint16_t>(scratchSamples);
    if (lap == nullptr || wsum == nullptr || scratch == nullptr) {
        LOGE("malloc fail");
        return -1000;
    }
    // ConstructPyramid adds into these planes, so left-over contents would enter the blend.
    if (memset_s(lap.get(), handle.lapBytes, 0, handle.lapBytes) != EOK ||
        memset_s(wsum.get(), handle.weightBytes, 0, handle.weightBytes) != EOK) {
        LOGE("memset_s fail");
        LOGE("InitPyramidHandle error: %d", -989);
        return -989;
    }
    handle.lapBase = lap.get();
    handle.weightBase = wsum.get();
    handle.scratch = scratch.get();
    size_t offset = 0;
    for (int l = 0; l < handle.nLev; ++l) {
        handle.lapLevel[l] = lap.get() + offset;
        handle.weightLevel[l] = wsum.get() + offset;
        offset += PlaneSize(handle.levelHeight[l], handle.levelPitch[l]);
    }
    // weights[0] belongs to drcY and weights[1] to ispY. Both calls share the handle, and after
    // them its sums hold both images.
    int ret = ConstructPyramid(drcY, &handle, width, static_cast<unsigned>(height), static_cast<unsigned>(stride),
                               weights[0]);
    if (ret == 0) {
        ret = ConstructPyramid(ispY, &handle, width, static_cast<unsigned>(height), static_cast<unsigned>(stride),
                               weights[1]);
    }
    if (ret != 0) {
        LOGE("ConstructPyramid error");
        return ret;
    }
    return ReconstructLaplacianPyramid(handle, drcY);
}

int YuvDrcBlending_Pyr(DrcBlendingInfo* info, uint16_t* drcY, uint16_t* ispY, uint16_t* weightY, unsigned width,
                       unsigned height, unsigned stride)
{
    LOGI("Enter: %s", __FUNCTION__);
    LOGI("height: %d, width: %d, stride: %d", height, width, stride);
    if (info == nullptr || info->drcBlendingParams == nullptr || drcY == nullptr || ispY == nullptr ||
        weightY == nullptr || width < 1 || height < 1 || stride < width) {
        return -999;
    }
    const size_t plane = static_cast<size_t>(height) * stride;
    auto first = MakeUniquePtr<uint16_t>(plane);
    if (first == nullptr) {
        LOGE("malloc fail");
        return -1000;
    }
    auto second = MakeUniquePtr<uint16_t>(plane);
    if (second == nullptr) {
        LOGE("malloc fail");
        return -1000;
    }
    uint16_t* const weights[2] = {first.get(), second.get()};
    // A failure in either step is folded into -999, whatever its own code; -1000 stands for the
    // two allocations above. first and second own the weight planes and outlive both calls.
    if (CalcWeightPyr(drcY, weightY, width, static_cast<int>(height), stride, weights, info->drcBlendingParams) !=
        0) {
        LOGE("CalcWeightPyr error");
        return -999;
    }
    if (FusionPyramid(drcY, ispY, static_cast<int>(width), static_cast<int>(height), static_cast<int>(stride),
                      weights, info->drcBlendingParams) != 0) {
        return -999;
    }
    LOGI("Exit %s", __FUNCTION__);
    return 0;
}
