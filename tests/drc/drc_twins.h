// CPU twins of the gain-map kernels (the up-sampling, the box filter, the refinement and the
// application), one function per kernel over whole planes, written from the design note at the
// head of the DRC block of src/gpu/kernels/drc.cl:
//   Up2              pretreat and upsample: centre-aligned bilinear x2, (9a + 3b + 3c + d + 8) >> 4
//   GuidedCoeffs     part4: radius-2 box guided filter coefficients, eps 429.48, floats
//   GuidedApply      part2: q = mean(a) I + mean(b); imgGrayTmp = min((low q + 256) >> 9, 16383)
//   DarkHdr/DarkNdr  the dark-region gain
//   DetailCoeffs     gf part1: self-guided radius 1 in Q12
//   DetailAddBack    gf part2: target = s + d g / 256, gain x target / I
//   Box3             3 x 3 in-image mean, (sum + n / 2) / n
//   RefineResult     resultY = min((grey map + 256) >> 9, 16383)
//   ResizeNet        bilinear, source (x + 0.5) scale - 0.5, Q8 weights
//   CorrectQuarter   the de-shoot's luma bounded by the network's, gain = luma 512 / grey
//   Apply            YVFusion, CorrectDrcLuma, CalcDrcMap, yuv2rgb, rb_change
// Integer twins are bit-exact; the float ones do the kernels' operations in the same order.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace drctwin {

using Plane = std::vector<uint16_t>;

// Computes one output sample from the nearest source sample a, its horizontal and vertical
// neighbours b and c, and the diagonal one d. Output centres lie a quarter of a source pixel from
// the nearest centre, so the weights are 3/4 and 1/4 on each axis, or 9, 3, 3 and 1 sixteenths.
inline uint16_t Up2At(const uint16_t* src, int sw, int sh, int ss, int X, int Y)
{
    const int x0 = std::min(X >> 1, sw - 1);
    const int y0 = std::min(Y >> 1, sh - 1);
    // An odd X leans to the right neighbour and an even one to the left: X = 3 uses columns 1 and
    // 2, X = 2 uses 1 and 0. At the border the neighbour clamps to the edge sample.
    const int x1 = std::clamp((X & 1) ? x0 + 1 : x0 - 1, 0, sw - 1);
    const int y1 = std::clamp((Y & 1) ? y0 + 1 : y0 - 1, 0, sh - 1);
    const uint32_t a = src[y0 * ss + x0];
    const uint32_t b = src[y0 * ss + x1];
    const uint32_t c = src[y1 * ss + x0];
    const uint32_t d = src[y1 * ss + x1];
    return static_cast<uint16_t>((9u * a + 3u * b + 3u * c + d + 8u) >> 4);
}

// dw x dh outputs (the columns and rows past 2 sw, 2 sh clamp to the last source ones).
inline void Up2(const uint16_t* src, int sw, int sh, int ss, uint16_t* dst, int dw, int dh, int ds)
{
    for (int Y = 0; Y < dh; ++Y) {
        for (int X = 0; X < dw; ++X) {
            dst[Y * ds + X] = Up2At(src, sw, sh, ss, X, Y);
        }
    }
}

// A window of 5 x 5, cut at the image border: 25 samples inside, 9 in a corner.
constexpr int kGfRadius = 2;

// Fits p as a linear function of the guide g in each window, with one pass for the means and a
// second for the variance and covariance about them. The order of the float additions is part of
// the result, so the loops should not be rearranged.
inline void GuidedCoeffs(const uint16_t* p, const uint16_t* g, float* a, float* b, float eps, int hw, int hh, int hs)
{
    // p counts as valid only up to an even size, and reads beyond that repeat its last column or
    // row. With hw = 5 the last column read is 3, and a size of 1 still leaves one column.
    const int pw = std::max(2 * (hw / 2), 1);
    const int ph = std::max(2 * (hh / 2), 1);
    for (int y = 0; y < hh; ++y) {
        const int y0 = std::max(y - kGfRadius, 0);
        const int y1 = std::min(y + kGfRadius, hh - 1);
        for (int x = 0; x < hw; ++x) {
            const int x0 = std::max(x - kGfRadius, 0);
            const int x1 = std::min(x + kGfRadius, hw - 1);
            const float n = static_cast<float>((x1 - x0 + 1) * (y1 - y0 + 1));
            float sI = 0.0f;
            float sP = 0.0f;
            for (int j = y0; j <= y1; ++j) {
                for (int i = x0; i <= x1; ++i) {
                    sI += static_cast<float>(g[j * hs + i]);
                    sP += static_cast<float>(p[std::min(j, ph - 1) * hs + std::min(i, pw - 1)]);
                }
            }
            const float mI = sI / n;
            const float mP = sP / n;
            float vI = 0.0f;
            float cIP = 0.0f;
            for (int j = y0; j <= y1; ++j) {
                for (int i = x0; i <= x1; ++i) {
                    const float dI = static_cast<float>(g[j * hs + i]) - mI;
                    const float dP = static_cast<float>(p[std::min(j, ph - 1) * hs + std::min(i, pw - 1)]) - mP;
                    vI += dI * dI;
                    cIP += dI * dP;
                }
            }
            // In a flat window the covariance is 0, so a is 0 and b is the plain mean of p. A
            // positive eps also keeps this from dividing 0 by 0.
            const float av = (cIP / n) / (vI / n + eps);
            a[y * hs + x] = av;
            b[y * hs + x] = mP - av * mI;
        }
    }
}

// Averages the coefficients of the windows around each pixel, so GuidedCoeffs must have filled the
// whole of a and b first. gain must not share memory with g or low if those are needed afterwards.
inline void GuidedApply(const uint16_t* g, uint16_t* gain, const uint16_t* low, const float* a, const float* b,
                        uint16_t* grayTmp, int hw, int hh, int hs)
{
    for (int y = 0; y < hh; ++y) {
        const int y0 = std::max(y - kGfRadius, 0);
        const int y1 = std::min(y + kGfRadius, hh - 1);
        for (int x = 0; x < hw; ++x) {
            const int x0 = std::max(x - kGfRadius, 0);
            const int x1 = std::min(x + kGfRadius, hw - 1);
            const float n = static_cast<float>((x1 - x0 + 1) * (y1 - y0 + 1));
            float sa = 0.0f;
            float sb = 0.0f;
            for (int j = y0; j <= y1; ++j) {
                for (int i = x0; i <= x1; ++i) {
                    sa += a[j * hs + i];
                    sb += b[j * hs + i];
                }
            }
            const float q = (sa / n) * static_cast<float>(g[y * hs + x]) + sb / n;
            // Rounds to nearest and clamps before the cast, since converting a negative or too
            // large float to an unsigned integer is undefined.
            const uint32_t v = static_cast<uint32_t>(std::clamp(std::floor(q + 0.5f), 0.0f, 65535.0f));
            gain[y * hs + x] = static_cast<uint16_t>(v);
            // A gain of 512 is 1.0. The largest product, 65535 x 65535, still fits in 32 bits with
            // the 256 added.
            grayTmp[y * hs + x] = static_cast<uint16_t>(std::min((low[y * hs + x] * v + 256u) >> 9, 16383u));
        }
    }
}

inline uint32_t DarkGain(uint32_t gain, int darkGain)
{
    // A negative factor counts as 0. The product fits in 32 bits for factors up to 65537, and
    // 40000 x 2 saturates at 65535.
    return std::min(gain * static_cast<uint32_t>(std::max(darkGain, 0)), 65535u);
}

inline void DarkHdr(const uint16_t* gain, uint32_t* input, int darkGain, int hw, int hh, int hs)
{
    for (int y = 0; y < hh; ++y) {
        for (int x = 0; x < hw; ++x) {
            input[y * hs + x] = DarkGain(gain[y * hs + x], darkGain);
        }
    }
}

inline void DarkNdr(const uint16_t* gain, const uint8_t* mask, const uint8_t* ratio, uint32_t* input, int darkGain,
                    int hw, int hh, int hs)
{
    for (int y = 0; y < hh; ++y) {
        for (int x = 0; x < hw; ++x) {
            // The mask value is an index into ratio, so the table needs an entry for each value
            // the mask can hold.
            const uint32_t r = ratio[mask[y * hs + x]];
            const uint32_t g = gain[y * hs + x];
            // A ratio of 255 takes the dark gain in full and 0 keeps the plain one. With g = 512,
            // darkGain = 2 and r = 51, a fifth of the way from 512 to 1024 gives 614.
            input[y * hs + x] = (DarkGain(g, darkGain) * r + g * (255u - r) + 127u) / 255u;
        }
    }
}

inline void DetailCoeffs(const uint16_t* g, uint16_t* A, uint16_t* B, int eps, int hw, int hh, int hs)
{
    for (int y = 0; y < hh; ++y) {
        for (int x = 0; x < hw; ++x) {
            // The sums are 64-bit because the square of one 16-bit sample nearly fills 32 bits,
            // and n * ss multiplies a sum of nine by nine again.
            uint64_t n = 0, s = 0, ss = 0;
            for (int j = std::max(y - 1, 0); j <= std::min(y + 1, hh - 1); ++j) {
                for (int i = std::max(x - 1, 0); i <= std::min(x + 1, hw - 1); ++i) {
                    const uint64_t v = g[j * hs + i];
                    s += v;
                    ss += v * v;
                    ++n;
                }
            }
            const uint64_t m = (s + n / 2) / n;
            // n * ss is never below s * s, so the unsigned difference cannot wrap.
            const uint64_t var = (n * ss - s * s) / (n * n);
            // The floor of 1 on eps avoids a division by zero in flat windows and keeps a below
            // 4096, so 4096 - a stays positive. A variance of 300 with eps = 100 gives 3072, or
            // 0.75.
            const uint64_t a = (var << 12) / (var + static_cast<uint64_t>(std::max(eps, 1)));
            const uint64_t b = ((4096 - a) * m + 2048) >> 12;
            A[y * hs + x] = static_cast<uint16_t>(a);
            B[y * hs + x] = static_cast<uint16_t>(std::min<uint64_t>(b, 65535));
        }
    }
}

// Splits the grey value into a smooth part s and a detail d, scales the detail and turns the new
// grey value into a change of gain. A and B must be complete, since each pixel averages them over
// its neighbours.
inline void DetailAddBack(const uint16_t* g, const uint16_t* A, const uint16_t* B, uint16_t* gainOut,
                          const uint32_t* input, int detailGainInt, int hw, int hh, int hs)
{
    for (int y = 0; y < hh; ++y) {
        for (int x = 0; x < hw; ++x) {
            int n = 0, sa = 0, sb = 0;
            for (int j = std::max(y - 1, 0); j <= std::min(y + 1, hh - 1); ++j) {
                for (int i = std::max(x - 1, 0); i <= std::min(x + 1, hw - 1); ++i) {
                    sa += A[j * hs + i];
                    sb += B[j * hs + i];
                    ++n;
                }
            }
            const int64_t I = g[y * hs + x];
            const int64_t ma = (sa + n / 2) / n;
            const int64_t mb = (sb + n / 2) / n;
            const int64_t s = ((ma * I + 2048) >> 12) + mb;
            const int64_t d = I - s;
            // A detail gain of 256 is 1.0 and gives back I, so the gain is unchanged for 14-bit
            // input. With I = 1000, s = 900 and a detail gain of 384, the detail grows from 100 to
            // 150 and the target is 1050.
            const int64_t target = std::clamp<int64_t>(s + ((d * detailGainInt + 128) >> 8), 0, 16383);
            const uint64_t gain = input[y * hs + x];
            // In the same example a gain of 512 becomes 538. A grey value of 0 has no ratio to
            // take, so its gain passes through with just the 16-bit limit.
            const uint64_t out = I > 0 ? std::min<uint64_t>((gain * target + I / 2) / I, 65535)
                                       : std::min<uint64_t>(gain, 65535);
            gainOut[y * hs + x] = static_cast<uint16_t>(out);
        }
    }
}

// src and dst must be different buffers, since a row already written would still be read for the
// next one.
inline void Box3(const uint16_t* src, uint16_t* dst, int w, int h, int s)
{
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint32_t n = 0, sum = 0;
            for (int j = std::max(y - 1, 0); j <= std::min(y + 1, h - 1); ++j) {
                for (int i = std::max(x - 1, 0); i <= std::min(x + 1, w - 1); ++i) {
                    sum += src[j * s + i];
                    ++n;
                }
            }
            // The divisor is the number of samples inside the image. A corner with 1, 2, 2 and 2
            // gives (7 + 2) / 4 = 2.
            dst[y * s + x] = static_cast<uint16_t>((sum + n / 2) / n);
        }
    }
}

// Applies a Q9 gain, where 512 is 1.0, with halves rounded up: 1001 at gain 256 is 500.5 and gives
// 501. The limit has to fit in 16 bits, as the result is cut to that.
inline uint16_t Gained(uint32_t v, uint32_t map, uint32_t limit)
{
    return static_cast<uint16_t>(std::min((v * map + 256u) >> 9, limit));
}

inline void RefineResult(const uint16_t* map, const uint16_t* grey, uint16_t* out, int w, int h, int s)
{
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            out[y * s + x] = Gained(grey[y * s + x], map[y * s + x], 16383);
        }
    }
}

inline void ResizeNet(const uint16_t* src, int sw, int sh, int ss, uint16_t* dst, int w, int h, int s)
{
    // The scale comes from the picture widths and not the strides, so padding never enters the
    // interpolation.
    const float scaleX = static_cast<float>(sw) / static_cast<float>(w);
    const float scaleY = static_cast<float>(sh) / static_cast<float>(h);
    for (int y = 0; y < h; ++y) {
        // When enlarging, the first centres fall before the source: at scale 0.5, row 0 maps to
        // -0.25 and is held at 0. At scale 2 it maps to 0.5, halfway between rows 0 and 1.
        const float fy = std::max((static_cast<float>(y) + 0.5f) * scaleY - 0.5f, 0.0f);
        const int y0 = std::min(static_cast<int>(fy), sh - 1);
        const int y1 = std::min(y0 + 1, sh - 1);
        // The fraction is truncated to 1/256 steps. The cap of 256 keeps the unsigned 256 - wy
        // from wrapping.
        const uint32_t wy = std::min(static_cast<uint32_t>((fy - static_cast<float>(y0)) * 256.0f), 256u);
        for (int x = 0; x < w; ++x) {
            const float fx = std::max((static_cast<float>(x) + 0.5f) * scaleX - 0.5f, 0.0f);
            const int x0 = std::min(static_cast<int>(fx), sw - 1);
            const int x1 = std::min(x0 + 1, sw - 1);
            const uint32_t wx = std::min(static_cast<uint32_t>((fx - static_cast<float>(x0)) * 256.0f), 256u);
            const uint32_t top = src[y0 * ss + x0] * (256u - wx) + src[y0 * ss + x1] * wx;
            const uint32_t bot = src[y1 * ss + x0] * (256u - wx) + src[y1 * ss + x1] * wx;
            // Both Q8 weights come off in one shift of 16 with a single rounding. Even four
            // samples of 65535 stay within 32 bits.
            dst[y * s + x] = static_cast<uint16_t>((top * (256u - wy) + bot * wy + 32768u) >> 16);
        }
    }
}

inline void CorrectQuarter(const uint16_t* net, const uint16_t* guideMap, const uint16_t* resultY,
                           const uint16_t* grey, uint16_t* map, uint16_t* drcGray, int w, int h, int s)
{
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int i = y * s + x;
            const uint32_t g = grey[i];
            const uint32_t m = guideMap[i];
            // r0 is the luma that the guide map alone would give, the baseline that resultY is
            // compared with.
            const uint32_t r0 = Gained(g, m, 16383);
            const uint32_t ry = resultY[i];
            uint32_t gain = m;
            uint32_t luma = r0;
            // Where resultY equals the baseline nothing was corrected, and a grey of 0 cannot be
            // divided by, so both keep the guide map's gain.
            if (ry != r0 && g > 0) {
                const uint32_t n = net[i];
                // The correction may move the luma from r0 towards the network's value but not
                // past it or the other way. With r0 = 1000 and n = 1200, a ry of 1500 gives 1200
                // and one of 900 gives 1000.
                luma = std::clamp(ry, std::min(r0, n), std::max(r0, n));
                // An unchanged luma keeps m itself, since working back would lose precision: grey
                // 100 at gain 513 gives 100, which would come back as 512. For a luma of 1200 over
                // a grey of 800 the gain is 768.
                gain = luma == r0 ? m : std::min((luma * 512u + g / 2) / g, 65535u);
            }
            map[i] = static_cast<uint16_t>(gain);
            drcGray[i] = static_cast<uint16_t>(luma);
        }
    }
}

// The application: rgb (three planes in, interleaved out), map rewritten.
inline void Apply(std::vector<uint16_t>& rgb, std::vector<uint16_t>& map, const std::vector<uint16_t>& guide, int w,
                  int h, int s, int maxDark, int vWeight)
{
    const size_t plane = static_cast<size_t>(h) * s;
    Plane imageY(plane, 0);
    const uint32_t md = static_cast<uint32_t>(std::max(maxDark, 0));
    const uint32_t v = static_cast<uint32_t>(std::clamp(vWeight, 0, 256));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * s + x;
            // The cap at md affects just the luma estimate. The last pass applies the gain to the
            // uncapped samples.
            const uint32_t r = std::min<uint32_t>(rgb[i], md);
            const uint32_t g = std::min<uint32_t>(rgb[plane + i], md);
            const uint32_t b = std::min<uint32_t>(rgb[2 * plane + i], md);
            // The weights add up to 512, so a grey pixel keeps its value.
            const uint32_t luma = (153u * r + 301u * g + 58u * b + 256u) >> 9;
            const uint32_t mx = std::max(r, std::max(g, b));
            // vWeight blends from the weighted luma at 0 to the largest channel at 256. With v =
            // 64, a maximum of 2000 and a luma of 1000 give 1250.
            imageY[i] = static_cast<uint16_t>(std::min((v * mx + (256u - v) * luma + 128u) >> 8, md));
        }
    }
    // Corrected gains go to a copy because the windows of later pixels still read the old map.
    // Writing in place would make the result depend on the scan order.
    Plane newMap = map;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint32_t n = 0, sg = 0, sd = 0;
            for (int j = std::max(y - 2, 0); j <= std::min(y + 2, h - 1); ++j) {
                for (int i = std::max(x - 2, 0); i <= std::min(x + 2, w - 1); ++i) {
                    const size_t k = static_cast<size_t>(j) * s + i;
                    sg += guide[k];
                    sd += Gained(imageY[k], map[k], 16383);
                    ++n;
                }
            }
            const size_t k = static_cast<size_t>(y) * s + x;
            const int mg = static_cast<int>((sg + n / 2) / n);
            const int mdv = static_cast<int>((sd + n / 2) / n);
            // The tolerated difference is a sixteenth of the guide's local mean plus 4, so dark
            // areas are not corrected for noise of a few codes.
            const int t = (mg >> 4) + 4;
            const int diff = mg - mdv;
            // The pixel's own value is limited at 16 bits and not 14, unlike the window sum, so a
            // bright pixel is not pulled down before the correction.
            const int d0 = Gained(imageY[k], map[k], 65535);
            int cur = d0;
            if (mg > 0 && std::abs(diff) > t) {
                // Half of the excess over the tolerance is applied. With mg = 1600 and mdv = 1400,
                // t is 104 and the value rises by (200 - 104) / 2 = 48.
                cur = std::clamp(cur + (diff > 0 ? diff - t : diff + t) / 2, 0, 65535);
            }
            // Gains are recomputed just for corrected pixels, so the others escape a rounding
            // trip. For imageY = 1000 and a map of 700, d0 = 1367 rises by 48 to 1415 and the gain
            // becomes 724.
            if (cur != d0 && imageY[k] > 0) {
                newMap[k] = static_cast<uint16_t>(std::min((static_cast<uint32_t>(cur) * 512u + imageY[k] / 2u) /
                                                               imageY[k],
                                                           65535u));
            }
        }
    }
    map = newMap;
    // The layout changes from planes to interleaved, so writing into rgb itself would destroy
    // samples not yet read. Positions the loop skips, such as row padding, keep their old
    // contents.
    std::vector<uint16_t> out = rgb;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * s + x;
            for (int c = 0; c < 3; ++c) {
                // One gain serves the three channels, which keeps their ratios apart from rounding
                // and the 14-bit cap. With s = 16, the G sample of x = 2, y = 1 lands at 48 + 6 +
                // 1 = 55.
                out[3 * static_cast<size_t>(y) * s + 3 * x + c] = Gained(rgb[c * plane + i], map[i], 16383);
            }
        }
    }
    rgb = out;
}

}  // namespace drctwin
