/*
 * Three edge-preserving filters that model the output as a linear function a x guide + b fitted in
 * a square window, then average a and b over the same window size before applying them. The two
 * fixed-point filters share SlideReplicated, which hands window sums to a lambda that turns them
 * into coefficients. The 8-bit one runs it again to average a and b, while the 16-bit and float
 * ones leave that averaging to box filters. Each public function allocates outer work planes,
 * calls one core and writes dst only after that core returned 0, which is what lets dst be the
 * same plane as an input.
 */
#include "filter/guided_filter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/log.h"
#include "common/mem_pool.h"
#include "filter/box_iter.h"
#include "filter/filter_support.h"

namespace {

inline int Clamp(int v, int lo, int hi)
{
    return std::min(std::max(v, lo), hi);
}

// Slides a replicated (2r + 1)^2 window over the plane row by row, keeping the 2r + 1 column
// sums of the current row in ring. columnSum(x, rows, span) sums column x over the span rows
// rows[]; emit(x, y, window) receives the window sums. Win needs Add and Sub of a Col.
template <typename Col, typename Win, typename ColumnSum, typename Emit>
void SlideReplicated(int width, int height, int r, Col* ring, ColumnSum columnSum, Emit emit)
{
    const int span = 2 * r + 1;
    // The array size limits r to 7: r = 8 would need 17 entries and there are 15. Nothing is
    // checked here, so the public functions must have refused larger radii already.
    int rows[2 * kGuidedSelfMaxRadius + 1];
    // Neighbouring values of y read the same rows again, so emit must write to planes that
    // columnSum never reads.
    for (int y = 0; y < height; ++y) {
        for (int k = 0; k < span; ++k) {
            rows[k] = Clamp(y - r + k, 0, height - 1);
        }
        // The window is rebuilt at the start of a row. Nothing carries over from the row above,
        // and every later x costs one new column sum of span samples.
        Win win{};
        for (int k = 0; k < span; ++k) {
            // Columns left of the plane clamp to 0, so at x = 0 column 0 is counted r + 1 times.
            // With r = 1 and at least two columns, the ring starts as columns 0, 0, 1.
            ring[k] = columnSum(Clamp(k - r, 0, width - 1), rows, span);
            win.Add(ring[k]);
        }
        emit(0, y, win);
        for (int x = 1; x < width; ++x) {
            // The slot of the column that leaves, x - 1 - r before clamping. With r = 1, x = 1
            // takes slot 0 and drops column -1; the column 2 stored there leaves at x = 4, when
            // the slot is 0 again. The old sum has to be subtracted before entering overwrites it.
            const int slot = (x - 1) % span;
            const Col entering = columnSum(Clamp(x + r, 0, width - 1), rows, span);
            win.Sub(ring[slot]);
            win.Add(entering);
            ring[slot] = entering;
            emit(x, y, win);
        }
    }
}

// ---- 8-bit guided filter ----

// A column of the first pass: sums of I and p (16-bit), of I^2 and I p (32-bit).
struct GfColumn {
    // Sixteen bits suffice up to radius 5: 11 samples of 255 add up to 2805, and 11 of -128 to
    // -1408. The sums of products reach 11 x 65025 = 715275 and need 32 bits.
    int16_t n;
    int16_t m;
    int32_t o;
    int32_t l;
};
static_assert(sizeof(GfColumn) == 12, "the ring slot of the first pass");

// The sums are integers, so Sub removes exactly what Add put in and no error builds up along a
// row.
struct GfWindow {
    int64_t n, m, o, l;
    void Add(const GfColumn& c) { n += c.n; m += c.m; o += c.o; l += c.l; }
    void Sub(const GfColumn& c) { n -= c.n; m -= c.m; o -= c.o; l -= c.l; }
};

// A column holds at most 11 signed 16-bit coefficients, a magnitude of 360448 at most, so 32 bits
// cannot overflow.
struct AbColumn {
    int32_t a;
    int32_t b;
};

struct AbWindow {
    int64_t a, b;
    void Add(const AbColumn& c) { a += c.a; b += c.b; }
    void Sub(const AbColumn& c) { a -= c.a; b -= c.b; }
};

// Also caps r at half of each dimension, so r = 5 needs at least 10 columns and 10 rows. The core
// receives dst and src only for the null tests made here; it reads p and writes qPlane instead.
int CheckParamsGF(const unsigned char* dst, const unsigned char* guide, const unsigned char* src, int width,
                  int height, int stride, int r)
{
    if (dst == nullptr || guide == nullptr || src == nullptr || width < 1 || height < 1 || stride < width || r < 0 ||
        r > kGuidedU8MaxRadius || r > width / 2 || r > height / 2) {
        LOGE("params Error!");
        return -994;
    }
    return 0;
}

// q = the filtered p into qPlane.
int GfMemCore2Mfnr(const unsigned char* guide, const int8_t* p, int8_t* qPlane, const unsigned char* dst,
                   const unsigned char* src, int width, int height, int stride, int r, float eps)
{
    const char* tag = __FUNCTION__;
    if (CheckParamsGF(dst, guide, src, width, height, stride, r) != 0) {
        LOGE("CheckParamsGF error!");
        return -994;
    }
    const int span = 2 * r + 1;
    const int64_t area = static_cast<int64_t>(width) * height;
    auto* ring = static_cast<GfColumn*>(FilterPoolAlloc(span * static_cast<int64_t>(sizeof(GfColumn)), tag));
    auto* ab = static_cast<int16_t*>(FilterPoolAlloc(2 * area * static_cast<int64_t>(sizeof(int16_t)), tag));
    auto* ring2 = static_cast<AbColumn*>(FilterPoolAlloc(span * static_cast<int64_t>(sizeof(AbColumn)), tag));
    if (ring == nullptr || ab == nullptr || ring2 == nullptr) {
        FreeWithTag(ring, tag);
        FreeWithTag(ab, tag);
        FreeWithTag(ring2, tag);
        LOGE("Memory Allocating Error!");
        return -1000;
    }
    // The a and b planes are packed at width, unlike guide, p and qPlane, which are addressed with
    // stride. Mixing the two pitches would read the wrong rows.
    int16_t* aPlane = ab;
    int16_t* bPlane = ab + area;
    const int64_t s = stride;
    const int64_t k = static_cast<int64_t>(span) * span;
    // For eps = 0.1 this is 163.84, truncated to 163. An eps below 1/128 gives less than 1 and
    // therefore 0, and a NaN also ends at 0 because the comparison fails. The upper cap keeps the
    // 64-bit products below from overflowing.
    const float e0f = eps * eps * 16384.0f;
    const int64_t e0 = e0f >= 1.0f ? static_cast<int64_t>(std::min(e0f, 2147483647.0f)) : 0;

    auto firstColumn = [&](int x, const int* rows, int n) {
        GfColumn c{0, 0, 0, 0};
        for (int j = 0; j < n; ++j) {
            const int i = guide[rows[j] * s + x];
            const int pv = p[rows[j] * s + x];
            c.n = static_cast<int16_t>(c.n + i);
            c.m = static_cast<int16_t>(c.m + pv);
            c.o += i * i;
            c.l += i * pv;
        }
        return c;
    };
    // Works on sums instead of means: cross is K^2 times the covariance of guide and p, spread K^2
    // times the variance of the guide, so no precision is lost before the one division. The factor
    // 65025 is 255^2, which brings e0 to the scale of squared 8-bit samples.
    auto coefficients = [&](int x, int y, const GfWindow& w) {
        const int64_t cross = k * w.l - w.n * w.m;
        const int64_t spread = k * w.o - w.n * w.n;
        int64_t pNum;
        int64_t q;
        if (r == 1) {
            pNum = cross * 256;
            q = spread + ((k * k * e0 * 65025) >> 14);
        } else if (r == 2) {
            pNum = cross * 32;
            q = spread + k * ((k * e0 * 65025) >> 14);
        } else {
            pNum = cross;
            q = spread + 4 * k * k * e0;
        }
        // q is 0 when the guide is flat in the window and the regularising term is 0. Then a
        // becomes 0 and the output there rests on b alone.
        const int16_t a = static_cast<int16_t>(q == 0 ? 0 : pNum / q);
        const int64_t idx = static_cast<int64_t>(y) * width + x;
        aPlane[idx] = a;
        // Example for r = 1 with p = 20 throughout and a = 0: m = 180, 180 x 1024 / 9 = 20480, and
        // 20480 / 255 gives b = 80.
        bPlane[idx] = static_cast<int16_t>((w.m * 1024 - w.n * a) / k / 255);
    };
    SlideReplicated<GfColumn, GfWindow>(width, height, r, ring, firstColumn, coefficients);

    auto secondColumn = [&](int x, const int* rows, int n) {
        AbColumn c{0, 0};
        for (int j = 0; j < n; ++j) {
            c.a += aPlane[static_cast<int64_t>(rows[j]) * width + x];
            c.b += bPlane[static_cast<int64_t>(rows[j]) * width + x];
        }
        return c;
    };
    auto output = [&](int x, int y, const AbWindow& w) {
        const int64_t i = guide[y * s + x];
        // Continuing that example, nine b of 80 sum to 720, 255 x 720 / 9 = 20400, and the shift
        // by 10 gives 19. The division truncates toward zero but the shift rounds down, so p = -20
        // with b = -80 gives -20.
        const int16_t q = static_cast<int16_t>(((255 * w.b + i * w.a) / k) >> 10);
        qPlane[y * s + x] = static_cast<int8_t>(std::min<int>(std::max<int>(q, -128), 127));
    };
    SlideReplicated<AbColumn, AbWindow>(width, height, r, ring2, secondColumn, output);

    FreeWithTag(ring, tag);
    FreeWithTag(ab, tag);
    FreeWithTag(ring2, tag);
    return 0;
}

// ---- 16-bit self-guided filter ----

struct SelfColumn {
    // Sixteen bits hold a column just up to radius 7 and 12-bit samples: 15 x 4095 = 61425,
    // whereas 17 rows could reach 69615 and wrap. The squares total at most 15 x 4095^2 =
    // 251535375, which fits 32 bits.
    uint16_t h;
    uint32_t g;
};

struct SelfWindow {
    int64_t h, g;
    void Add(const SelfColumn& c) { h += c.h; g += c.g; }
    void Sub(const SelfColumn& c) { h -= c.h; g -= c.g; }
};

// a and b from the reduced plane v (in place over aPlane and bPlane), then their box means.
int GfCoreSelfU16(const int16_t* v, int16_t* aPlane, int16_t* bPlane, int width, int height, int stride, int bits,
                  int r, double eps)
{
    const char* tag = __FUNCTION__;
    const int m = std::min(bits, 12);
    const int64_t e = (static_cast<int64_t>(1) << m) - 1;
    const int span = 2 * r + 1;
    const int64_t count = static_cast<int64_t>(span) * span;
    // Taken from radius 5 on, if width x height samples of value e still sum to a signed 32-bit
    // number. At e = 4095 a 1024 x 512 plane gives 2146959360 and qualifies. Otherwise integral
    // stays null and is passed on as such.
    const bool integralPath = r >= 5 && static_cast<int64_t>(width) * e * height <= INT32_MAX;
    auto* ring = static_cast<SelfColumn*>(FilterPoolAlloc(span * static_cast<int64_t>(sizeof(SelfColumn)), tag));
    int32_t* integral = nullptr;
    if (ring != nullptr && integralPath) {
        integral = static_cast<int32_t*>(
            FilterPoolAlloc(static_cast<int64_t>(stride) * height * static_cast<int64_t>(sizeof(int32_t)), tag));
    }
    if (ring == nullptr || (integralPath && integral == nullptr)) {
        FreeWithTag(ring, tag);
        LOGE("[HDR+] malloc failed: %s", tag);
        return -1000;
    }
    const int64_t s = stride;
    const float ie = static_cast<float>(count * e);
    const float rf = ie * ie * static_cast<float>(eps);
    // With r = 1, e = 255 and eps = 0.01, ie is 2295 and rf about 52670.25, so bigR is 52670.
    // Products below 1, negative or NaN give 0. The upper branch avoids converting a float that
    // does not fit, and leaves room for adding u.
    const uint64_t bigR = rf >= 1.0f ? (rf < 1.8e19f ? static_cast<uint64_t>(rf) : UINT64_MAX / 4) : 0;
    // Scales b back to the range of the source. Up to 12 bits the shift is 10; at 15 bits it is 7,
    // so a window mean of 100 with a = 0 gives 1024 x 100 / 128 = 800, which is 100 x 2^3. The
    // largest b there, 4095 x 8 = 32760, still fits a signed 16-bit sample.
    const int jShift = m - bits + 10;
    const int64_t j = count << jShift;

    auto column = [&](int x, const int* rows, int n) {
        SelfColumn c{0, 0};
        for (int k = 0; k < n; ++k) {
            const uint32_t val = static_cast<uint16_t>(v[rows[k] * s + x]);
            c.h = static_cast<uint16_t>(c.h + val);
            c.g += val * val;
        }
        return c;
    };
    auto coefficients = [&](int x, int y, const SelfWindow& w) {
        // Never negative, because the column sums are exact and count x g is at least h^2 for real
        // samples; that makes the unsigned cast valid.
        const uint64_t u = static_cast<uint64_t>(count * w.g - w.h * w.h);
        // Dividing by 256 here and multiplying u by 4 below makes a close to 1024 u / (u + R). For
        // u = R = 52670, d = 411 and a = 512, about one half. Small sums use d = 1 to avoid a
        // division by zero.
        const uint64_t d = u + bigR > 255 ? (u + bigR) >> 8 : 1;
        // Truncation in d lets a exceed 1024: eight zeros and one 7 with R = 0 give u = 392, d = 1
        // and a = 1568. The 1024 - a below therefore has to be computed signed.
        const uint16_t a = static_cast<uint16_t>(4 * u / d);
        aPlane[y * s + x] = static_cast<int16_t>(a);
        bPlane[y * s + x] = static_cast<int16_t>(j == 0 ? 0 : (1024 - static_cast<int64_t>(a)) * w.h / j);
    };
    SlideReplicated<SelfColumn, SelfWindow>(width, height, r, ring, column, coefficients);
    FreeWithTag(ring, tag);

    // Both means are taken in place and share the one integral buffer, so they must run one after
    // the other, and integral can be freed only after the second.
    int ret = BoxfilterS16(aPlane, aPlane, integral, width, height, stride, r, static_cast<int>(e));
    if (ret == 0) {
        ret = BoxfilterS16(bPlane, bPlane, integral, width, height, stride, r, static_cast<int>(e));
    }
    FreeWithTag(integral, tag);
    if (ret != 0) {
        LOGE("boxfilterS16 return error, %s \n", tag);
    }
    return ret;
}

// ---- float guided filter ----

void Multiply(const float* a, const float* b, float* out, int64_t n)
{
    for (int64_t i = 0; i < n; ++i) {
        out[i] = a[i] * b[i];
    }
}

// mean a and mean b of the guided filter.
int GuidedFilterCoreF(const float* guide, const float* src, float* meanA, float* meanB, int width, int height,
                      int stride, int r, float eps)
{
    const char* tag = __FUNCTION__;
    // Counts the padding between width and stride too, so the products and coefficients below are
    // formed for padding samples as well.
    const int64_t n = static_cast<int64_t>(stride) * height;
    float* planes[5] = {};
    bool ok = true;
    for (float*& plane : planes) {
        plane = static_cast<float*>(FilterPoolAlloc(n * static_cast<int64_t>(sizeof(float)), tag));
        ok = ok && plane != nullptr;
    }
    auto freeAll = [&]() {
        for (float* plane : planes) {
            FreeWithTag(plane, tag);
        }
    };
    if (!ok) {
        freeAll();
        LOGE("Malloc failed.");
        return -1000;
    }
    float* meanP = planes[0];
    float* meanI = planes[1];
    float* meanIp = planes[2];
    float* meanII = planes[3];
    float* b = planes[4];
    int ret = BoxfilterIterF(src, meanP, width, height, stride, r);
    if (ret == 0) {
        ret = BoxfilterIterF(guide, meanI, width, height, stride, r);
    }
    if (ret == 0) {
        Multiply(guide, src, meanIp, n);
        // The same plane is input and output here, as for mean II below, so BoxfilterIterF has to
        // keep supporting that.
        ret = BoxfilterIterF(meanIp, meanIp, width, height, stride, r);
    }
    if (ret == 0) {
        Multiply(guide, guide, meanII, n);
        ret = BoxfilterIterF(meanII, meanII, width, height, stride, r);
    }
    if (ret == 0) {
        float* a = meanIp;  // each a is written after its own mean Ip is read
        for (int64_t i = 0; i < n; ++i) {
            const float cov = std::fma(-meanP[i], meanI[i], meanIp[i]);
            const float var = std::fma(-meanI[i], meanI[i], meanII[i]);
            // With mean p = 3, mean I = 2, mean Ip = 7, mean II = 5 and eps = 1, cov = 1, var = 1,
            // a = 0.5 and b = 2. Rounding can push var slightly below zero; the max stops that
            // from shrinking the divisor below eps.
            a[i] = cov / (std::max(var, 0.0f) + eps);
            b[i] = std::fma(-a[i], meanI[i], meanP[i]);
        }
        ret = BoxfilterIterF(a, meanA, width, height, stride, r);
    }
    if (ret == 0) {
        ret = BoxfilterIterF(b, meanB, width, height, stride, r);
    }
    if (ret != 0) {
        LOGE("boxfilterIterF return error,ret:%d\n", ret);
    }
    freeAll();
    return ret;
}

}  // namespace

// Centres src on zero into p, lets the core filter p into q, and adds 128 back. The core still
// reads the guide in its second pass, so the result has to wait in q in case dst is the guide.
int GuidedFilterU8(unsigned char* dst, const unsigned char* guide, const unsigned char* src, int width, int height,
                   int stride, int r, float eps)
{
    const char* tag = __FUNCTION__;
    // A bad size becomes a request for zero bytes; the bytes == 0 test in the failure branch then
    // tells it apart from an exhausted pool.
    const int64_t bytes = width > 0 && height > 0 && stride >= width ? static_cast<int64_t>(stride) * height : 0;
    auto* p = static_cast<int8_t*>(FilterPoolAlloc(bytes, tag));
    auto* q = static_cast<int8_t*>(FilterPoolAlloc(bytes, tag));
    if (p == nullptr || q == nullptr) {
        FreeWithTag(p, tag);
        FreeWithTag(q, tag);
        if (bytes == 0) {
            LOGE("params Error!");
            return -994;
        }
        LOGE("Error: Malloc failed in %s\n", tag);
        return -1000;
    }
    const int64_t s = stride;
    // A null src is only skipped here. CheckParamsGF refuses it with -994 before the core reads
    // the unfilled p.
    if (src != nullptr) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                p[y * s + x] = static_cast<int8_t>(src[y * s + x] - 128);
            }
        }
    }
    int ret = GfMemCore2Mfnr(guide, p, q, dst, src, width, height, stride, r, eps);
    if (ret != 0) {
        LOGE("ERROR: %s failed in %s line %d,error code:%d !\n", "guided_filter", tag, __LINE__, ret);
    } else {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                dst[y * s + x] = static_cast<unsigned char>(q[y * s + x] + 128);
            }
        }
    }
    FreeWithTag(p, tag);
    FreeWithTag(q, tag);
    return ret;
}

int GuidedfilterSelfU16(uint16_t* dst, const uint16_t* src, int width, int height, int stride, int bits, int r,
                        double eps)
{
    const char* tag = __FUNCTION__;
    if (dst == nullptr || src == nullptr || width < 1 || height < 1 || stride < width || r < 0 ||
        r > kGuidedSelfMaxRadius || bits < 0 || bits > kGuidedSelfMaxBits) {
        LOGE("[HDR+] invalid parameter: %s", tag);
        return -995;
    }
    const int64_t n = static_cast<int64_t>(stride) * height;
    int16_t* planes[3] = {};
    bool ok = true;
    for (int16_t*& plane : planes) {
        plane = static_cast<int16_t*>(FilterPoolAlloc(n * static_cast<int64_t>(sizeof(int16_t)), tag));
        ok = ok && plane != nullptr;
    }
    auto freeAll = [&]() {
        for (int16_t* plane : planes) {
            FreeWithTag(plane, tag);
        }
    };
    if (!ok) {
        freeAll();
        LOGE("[HDR+] malloc failed: %s", tag);
        return -1000;
    }
    const int m = std::min(bits, 12);
    const int e = (1 << m) - 1;
    const int64_t s = stride;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Samples above the declared range saturate instead of wrapping: with bits = 10, a
            // 2000 becomes 1023.
            planes[0][y * s + x] = static_cast<int16_t>(std::min(src[y * s + x] >> (bits - m), e));
        }
    }
    int ret = GfCoreSelfU16(planes[0], planes[1], planes[2], width, height, stride, bits, r, eps);
    if (ret != 0) {
        LOGE("gfCoreSelfU16 return error,ret:%d\n", ret);
        freeAll();
        return ret;
    }
    const int64_t top = (static_cast<int64_t>(1) << bits) - 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int64_t meanA = planes[1][y * s + x];
            const int64_t meanB = planes[2][y * s + x];
            // Multiplies by the full source sample, not the reduced one, so detail in the low bits
            // survives where a is large. Where a is 0 it does not: at 15 bits a flat 1003 is
            // reduced to 125 and comes back as 1000.
            const int64_t out = meanB + meanA * src[y * s + x] / 1024;
            dst[y * s + x] = static_cast<uint16_t>(std::min(std::max<int64_t>(out, 0), top));
        }
    }
    freeAll();
    return 0;
}

// Does not test r itself; a radius that BoxfilterIterF refuses comes back as its status.
int GuidedfilterF(float* dst, const float* guide, const float* src, int width, int height, int stride, int r,
                  float eps)
{
    const char* tag = __FUNCTION__;
    if (dst == nullptr || guide == nullptr || src == nullptr || width < 1 || height < 1 || stride < width) {
        LOGE("Error:Bad Parameter,please check it\n");
        return -995;
    }
    const int64_t n = static_cast<int64_t>(stride) * height;
    auto* meanA = static_cast<float*>(FilterPoolAlloc(n * static_cast<int64_t>(sizeof(float)), tag));
    auto* meanB = static_cast<float*>(FilterPoolAlloc(n * static_cast<int64_t>(sizeof(float)), tag));
    if (meanA == nullptr || meanB == nullptr) {
        FreeWithTag(meanA, tag);
        FreeWithTag(meanB, tag);
        LOGE("malloc failed: %s", tag);
        return -1000;
    }
    int ret = GuidedFilterCoreF(guide, src, meanA, meanB, width, height, stride, r, eps);
    if (ret != 0) {
        LOGE("guidedFilterCoreF return error,ret:%d\n", ret);
    } else {
        // Runs over the padding as well, so dst is written across the full stride, unlike in the
        // two fixed-point filters. Reading guide[i] before storing dst[i] keeps dst == guide
        // valid.
        for (int64_t i = 0; i < n; ++i) {
            dst[i] = std::fma(meanA[i], guide[i], meanB[i]);
        }
    }
    FreeWithTag(meanA, tag);
    FreeWithTag(meanB, tag);
    return ret;
}
