/*
 * Resizes images by weighting neighbouring samples first down the columns and then along the row.
 * The public overloads come from one macro per sample type and lead to InterpMonoImpl, which does
 * the arithmetic for one plane; colour input is split into three planes, run through it channel by
 * channel and joined again. Load and Store hide the sample type, so the filter works in float
 * throughout. Every buffer comes from the pool under a tag and is released with the same tag
 * before the return.
 */
#include "resample/interp_separable.h"

#include <climits>
#include <cmath>
#include <type_traits>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/real_to_int.h"
#include "resample/half_float.h"

// A macro and not a function, so that __LINE__ names the line of the call.
#define INTERP_LOGE(name, fmt, ...) \
    LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] " fmt, name, __LINE__, ##__VA_ARGS__)

namespace {

// The product is formed in 64 bits so that the comparison sees the true size: 30000 x 30000 floats
// are 3600000000 bytes and are requested as -1, which ends as an ordinary allocation failure for
// the caller.
void* PoolBlock(int64_t count, size_t elementSize, const char* tag)
{
    const int64_t bytes = count * static_cast<int64_t>(elementSize);
    // The pool refuses sizes of 0 or less (and logs them); larger than an int cannot be asked.
    return MallocWithTag(bytes > INT_MAX ? -1 : static_cast<int>(bytes), tag);
}

// The 16-bit integer types fit a float exactly, so nothing is lost on the way in.
template <typename T>
float Load(T v)
{
    if constexpr (std::is_same_v<T, HalfFloat>) {
        return HalfToFloat(v.bits);
    } else {
        return static_cast<float>(v);
    }
}

// Integers wrap and do not saturate: 40000 stored as int16_t reads back as -25536. Callers that
// need a limit must apply it before this point.
template <typename T>
T Store(float v)
{
    if constexpr (std::is_same_v<T, HalfFloat>) {
        return HalfFloat{FloatToHalf(v)};
    } else if constexpr (std::is_same_v<T, float>) {
        return v;
    } else {
        return static_cast<T>(static_cast<uint16_t>(RealToInt(v)));  // low 16 bits
    }
}

// Filters one plane. For each output row, the source rows around y are collapsed into row, one
// value per source column, and the output samples are then taken from row alone. Buf is the type
// kept between the passes, so an integer Buf drops fractions before the horizontal pass sees them.
template <typename Src, typename Dst, typename Buf>
int InterpMonoImpl(const Src* src, int srcWidth, int srcHeight, Dst* dst, int dstWidth, int dstHeight, int taps,
                   InterpWeightFn weight, int allowNegative)
{
    auto* row = static_cast<Buf*>(PoolBlock(srcWidth, sizeof(Buf), "InterpMono"));
    if (row == nullptr) {
        INTERP_LOGE("InterpMono", "ERROR: %s(), line = %d, mem malloc error!", "InterpMono", __LINE__);
        return -1000;
    }
    // The test only avoids a division by zero; with no output rows the loop below does not run.
    const float sy = dstHeight > 0 ? static_cast<float>(srcHeight) / static_cast<float>(dstHeight) : 0.0f;
    const float sx = dstWidth > 0 ? static_cast<float>(srcWidth) / static_cast<float>(dstWidth) : 0.0f;
    const float half = static_cast<float>(taps / 2);
    // Pixel centres are aligned: 4 rows stretched to 8 give sy = 0.5 and positions -0.25, 0.25,
    // 0.75 and so on. The position is advanced by adding sy, and computing it afresh for each row
    // would round differently and could change the output.
    float y = std::fma(sy, 0.5f, -0.5f);
    for (int oy = 0; oy < dstHeight; ++oy, y += sy) {
        if (srcWidth >= 1) {
            // First of the taps rows around y. With four taps, y = 2.3 gives ceil(0.3) = 1, so
            // rows 1 to 4 are used; with two taps it gives rows 2 and 3.
            const int top = static_cast<int>(std::ceil(y - half));
            for (int j = 0; j < srcWidth; ++j) {
                float s = 0.0f;
                float v = 0.0f;
                for (int k = 0; k < taps; ++k) {
                    const int r = top + k;
                    // A tap outside the image is left out of both sums, so the division by s makes
                    // up for it. With two taps and y = -0.25, row -1 is skipped, row 0 gets weight
                    // 1.75 and is divided by 1.75, and so comes out unchanged.
                    if (r < 0 || r >= srcHeight) {
                        continue;
                    }
                    const float w = weight(y - (static_cast<float>(top) + static_cast<float>(k)));
                    s += w;
                    v += w * Load(src[static_cast<int64_t>(r) * srcWidth + j]);
                }
                // The threshold keeps a vanishing or negative weight sum, or a NaN, out of the
                // division.
                row[j] = static_cast<double>(s) > 1e-6 ? Store<Buf>(v / s) : Store<Buf>(0.0f);
            }
        }
        Dst* out = dst + static_cast<int64_t>(oy) * dstWidth;
        float x = std::fma(sx, 0.5f, -0.5f);
        for (int ox = 0; ox < dstWidth; ++ox, x += sx) {
            // The same tap choice as in the vertical pass, now over the columns of row.
            const int left = static_cast<int>(std::ceil(x - half));
            float s = 0.0f;
            float v = 0.0f;
            for (int k = 0; k < taps; ++k) {
                const int c = left + k;
                if (c < 0 || c >= srcWidth) {
                    continue;
                }
                const float w = weight(x - (static_cast<float>(left) + static_cast<float>(k)));
                s += w;
                v += w * Load(row[c]);
            }
            float result = static_cast<double>(s) > 1e-6 ? v / s : 0.0f;
            // Written as a negated comparison so that NaN becomes 0 as well. Only the final value
            // is clamped: negative values from the vertical pass stay in row and still count in
            // the horizontal sum.
            if (allowNegative == 0 && !(result > 0.0f)) {
                result = 0.0f;
            }
            out[ox] = Store<Dst>(result);
        }
    }
    FreeWithTag(row, "InterpMono");
    return 0;
}

// Three channels through three planes each way; mono runs one plane.
template <typename Src, typename Dst, typename Mono>
int InterpColorImpl(const Src* src, int srcWidth, int srcHeight, Dst* dst, int dstWidth, int dstHeight,
                    const char* mallocMessage, Mono mono)
{
    // Pixel counts are held in 64 bits because width times height may exceed an int.
    const int64_t srcCount = static_cast<int64_t>(srcWidth) * srcHeight;
    const int64_t dstCount = static_cast<int64_t>(dstWidth) * dstHeight;
    Src* in[3] = {};
    Dst* out[3] = {};
    // All six blocks are requested before the flag is tested, so one test and one release cover
    // any combination of failures.
    bool missing = false;
    for (auto& p : in) {
        p = static_cast<Src*>(PoolBlock(srcCount, sizeof(Src), "InterpColor"));
        missing = missing || p == nullptr;
    }
    for (auto& p : out) {
        p = static_cast<Dst*>(PoolBlock(dstCount, sizeof(Dst), "InterpColor"));
        missing = missing || p == nullptr;
    }
    auto freeAll = [&] {
        for (int k = 0; k < 3; ++k) {
            FreeWithTag(in[k], "InterpColor");
            FreeWithTag(out[k], "InterpColor");
        }
    };
    if (missing) {
        INTERP_LOGE("InterpColor", "%s", mallocMessage);
        freeAll();
        return -1000;
    }
    for (int64_t i = 0; i < srcCount; ++i) {
        for (int k = 0; k < 3; ++k) {
            in[k][i] = src[3 * i + k];
        }
    }
    // Results go to the out planes first. dst is written only after all three channels have
    // succeeded, so a failure leaves it as it was.
    for (int k = 0; k < 3; ++k) {
        const int ret = mono(in[k], out[k]);
        if (ret != 0) {
            INTERP_LOGE("InterpColor", "Run InterpMono failed.");
            freeAll();
            return ret;
        }
    }
    for (int64_t i = 0; i < dstCount; ++i) {
        for (int k = 0; k < 3; ++k) {
            dst[3 * i + k] = out[k][i];
        }
    }
    freeAll();
    return 0;
}

// Binds the taps, weight and row type into the callback that InterpColorImpl runs once per
// channel; the splitting and joining code therefore needs to know none of them.
template <typename Src, typename Dst, typename Buf>
int InterpColorSet(const Src* src, int srcWidth, int srcHeight, Dst* dst, int dstWidth, int dstHeight, int taps,
                   InterpWeightFn weight, int allowNegative)
{
    return InterpColorImpl(src, srcWidth, srcHeight, dst, dstWidth, dstHeight, "MALLOC failed.",
                           [&](const Src* plane, Dst* result) {
                               return InterpMonoImpl<Src, Dst, Buf>(plane, srcWidth, srcHeight, result, dstWidth,
                                                                    dstHeight, taps, weight, allowNegative);
                           });
}

// Bicubic and Bilinear: the entry's name, taps and weight over the set's two interpolators.
template <typename Src, typename Dst, typename Buf>
int Resize(const char* name, const Src* src, int channels, int srcWidth, int srcHeight, Dst* dst, int dstWidth,
           int dstHeight, int allowNegative, int taps, InterpWeightFn weight)
{
    // With a channel count other than 1 or 3, ret stays 0 and failed stays null. Both supported
    // branches set failed, so the message below never prints a null name.
    int ret = 0;
    const char* failed = nullptr;
    if (channels == 1) {
        ret = InterpMonoImpl<Src, Dst, Buf>(src, srcWidth, srcHeight, dst, dstWidth, dstHeight, taps, weight,
                                            allowNegative);
        failed = "InterpMono";
    } else if (channels == 3) {
        ret = InterpColorSet<Src, Dst, Buf>(src, srcWidth, srcHeight, dst, dstWidth, dstHeight, taps, weight,
                                            allowNegative);
        failed = "InterpColor";
    }
    if (ret < 0) {
        INTERP_LOGE(name, "ERROR: %s failed in %s line %d,error code:%d !\n", failed, name, __LINE__, ret);
        return ret;
    }
    return 0;
}

}  // namespace

// The two pieces meet at 0 for t = 1, which keeps the curve continuous. Halfway between samples
// the weights are 0.59375 at distance 0.5 and -0.09375 at 1.5, and the four taps add up to 1.
// Regrouping the fused steps would change the rounding.
float BicubicWeight(float x)
{
    const float t = std::fabs(x);
    const float t2 = t * t;
    const float t3 = t2 * t;
    if (t <= 1.0f) {
        return std::fma(t3, 1.25f, std::fma(t2, -2.25f, 1.0f));
    }
    if (t <= 2.0f) {
        return std::fma(t3, -0.75f, std::fma(t, -6.0f, std::fma(t2, 3.75f, 3.0f)));
    }
    return 0.0f;
}

// Two neighbouring taps at distances d and 1 - d always weigh 3 together, so the caller's division
// by the sum is essential: d = 0.25 gives 1.75 and 1.25, that is 7/12 and 5/12.
float BilinearWeight(float x)
{
    const float t = std::fabs(x);
    return t <= 2.0f ? 2.0f - t : 0.0f;
}

// Defines the four entry points for one combination of types; overload resolution on the src and
// dst pointers picks the set. Bicubic fixes four taps and Bilinear two, while InterpMono and
// InterpColor leave taps and weight to the caller.
#define ORVANE_INTERP_SET(Src, Dst, Buf)                                                                            \
    int Bicubic(const Src* src, int channels, int srcWidth, int srcHeight, Dst* dst, int dstWidth, int dstHeight, \
                int allowNegative)                                                                                \
    {                                                                                                             \
        return Resize<Src, Dst, Buf>("Bicubic", src, channels, srcWidth, srcHeight, dst, dstWidth, dstHeight,     \
                                     allowNegative, 4, BicubicWeight);                                            \
    }                                                                                                             \
    int Bilinear(const Src* src, int channels, int srcWidth, int srcHeight, Dst* dst, int dstWidth, int dstHeight, \
                 int allowNegative)                                                                               \
    {                                                                                                             \
        return Resize<Src, Dst, Buf>("Bilinear", src, channels, srcWidth, srcHeight, dst, dstWidth, dstHeight,    \
                                     allowNegative, 2, BilinearWeight);                                           \
    }                                                                                                             \
    int InterpMono(const Src* src, int srcWidth, int srcHeight, Dst* dst, int dstWidth, int dstHeight, int taps,  \
                   InterpWeightFn weight, int allowNegative)                                                      \
    {                                                                                                             \
        return InterpMonoImpl<Src, Dst, Buf>(src, srcWidth, srcHeight, dst, dstWidth, dstHeight, taps, weight,    \
                                             allowNegative);                                                      \
    }                                                                                                             \
    int InterpColor(const Src* src, int srcWidth, int srcHeight, Dst* dst, int dstWidth, int dstHeight, int taps, \
                    InterpWeightFn weight, int allowNegative)                                                     \
    {                                                                                                             \
        return InterpColorSet<Src, Dst, Buf>(src, srcWidth, srcHeight, dst, dstWidth, dstHeight, taps, weight,    \
                                             allowNegative);                                                      \
    }

ORVANE_INTERP_SET(uint16_t, int16_t, float)
ORVANE_INTERP_SET(float, float, float)
ORVANE_INTERP_SET(int16_t, int16_t, int16_t)

#undef ORVANE_INTERP_SET

int InterpMono(const HalfFloat* src, int srcWidth, int srcHeight, HalfFloat* dst, int dstWidth, int dstHeight,
               int allowNegative)
{
    // The float row avoids rounding to half precision between the passes; only the final sample is
    // rounded.
    return InterpMonoImpl<HalfFloat, HalfFloat, float>(src, srcWidth, srcHeight, dst, dstWidth, dstHeight, 2,
                                                       BilinearWeight, allowNegative);
}

// Does its own dispatch instead of using Resize, since the half-float InterpMono has taps and
// weight built in. As there, an unsupported channel count leaves ret at 0 and dst unwritten.
int Bilinear(const HalfFloat* src, int channels, int srcWidth, int srcHeight, HalfFloat* dst, int dstWidth,
             int dstHeight, int allowNegative)
{
    int ret = 0;
    const char* failed = "InterpMono";
    if (channels == 1) {
        ret = InterpMono(src, srcWidth, srcHeight, dst, dstWidth, dstHeight, allowNegative);
    } else if (channels == 3) {
        failed = "InterpColor";
        ret = InterpColorImpl(src, srcWidth, srcHeight, dst, dstWidth, dstHeight, "MALLOC fialed.",
                              [&](const HalfFloat* plane, HalfFloat* result) {
                                  return InterpMono(plane, srcWidth, srcHeight, result, dstWidth, dstHeight,
                                                    allowNegative);
                              });
    }
    if (ret < 0) {
        INTERP_LOGE("Bilinear", "ERROR: %s failed in %s line %d,error code:%d !\n", failed, "Bilinear", __LINE__, ret);
        return ret;
    }
    return 0;
}
