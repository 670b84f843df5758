/*
 * Converts images on the CPU between RGB, YUV and NV12, changes bit depths and resamples chroma.
 * The matrix routines form a Q9 sum with Dot, add 256 to round, shift with Floor9 and clamp;
 * RGB2YUV instead works in single precision. The chroma routines come from one macro that hands U
 * and then V to a plane helper, whose loop direction lets it work inside a single buffer. The NV12
 * routines copy the frame with CopyFrame, visit it with ForEachNv12Pixel and free the copy.
 * Nothing is kept between calls, so no routine depends on another having run first.
 */
#include "resample/colour_convert.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/pic.h"
#include "common/securec.h"

namespace {

void PrintRunning(const char* name)
{
    printf("RUNNING: %s\n", name);
}

// Products in 64 bits: the coefficients are the caller's.
int64_t Dot(const int32_t* row, int a, int b, int c)
{
    return static_cast<int64_t>(row[0]) * a + static_cast<int64_t>(row[1]) * b + static_cast<int64_t>(row[2]) * c;
}

// Rounds towards minus infinity, so -1 gives -1 and not 0. The clamp keeps the narrowing to int
// well defined when large coefficients push the 64-bit sum past its range.
int Floor9(int64_t x)
{
    return static_cast<int>(std::clamp<int64_t>(RightShiftFloor64(x, 9), INT_MIN, INT_MAX));
}

int Floor10(int x)
{
    return RightShiftFloor(x, 10);
}

// Halves round up, so 3 and 4 give 4. The sum is formed in 32 bits, where two 16-bit samples plus
// 1 cannot overflow.
template <typename T>
T Mean(T a, T b)
{
    return static_cast<T>((static_cast<uint32_t>(a) + b + 1) >> 1);
}

bool GoodBitDepth(int bitDepth)
{
    return bitDepth >= 1 && bitDepth <= 16;
}

// ---- chroma changes over one plane ----

template <typename T>
void Plane444To422(T* p, int width, int height)
{
    if (width < 2 || height < 1) {
        return;
    }
    // An odd last column has no partner and is dropped: width 5 gives two samples a row, from
    // columns 0 to 3.
    const int64_t half = width / 2;
    // Rows and samples must run forward: each write lands at or before the samples being read, so
    // the packed output never covers input still to come.
    for (int64_t i = 0; i < height; ++i) {
        const T* in = p + i * width;
        T* out = p + i * half;
        for (int64_t k = 0; k < half; ++k) {
            out[k] = Mean(in[2 * k], in[2 * k + 1]);
        }
    }
}

template <typename T>
void Plane422To420(T* p, int width, int height)
{
    if (width < 2 || height < 2) {
        return;
    }
    const int64_t len = width / 2;
    // Output row i comes from rows 2i and 2i + 1, so going forward overwrites only rows already
    // used. With an odd height the last row is dropped.
    for (int64_t i = 0; i < height / 2; ++i) {
        const T* a = p + 2 * i * len;
        const T* b = a + len;
        T* out = p + i * len;
        for (int64_t k = 0; k < len; ++k) {
            out[k] = Mean(a[k], b[k]);
        }
    }
}

template <typename T>
void Plane420To422(T* p, int width, int height)
{
    const int64_t rowsIn = height / 2;
    if (width < 2 || rowsIn < 1) {
        return;
    }
    const int64_t len = width / 2;
    const int64_t last = rowsIn - 1;
    // The plane grows in place, so rows run from the bottom up: row r reads no row below itself,
    // and the rows still to be built need only rows above r. Going forward, row 1 would be
    // overwritten before row 2 is copied from it.
    for (int64_t r = height - 1; r >= 0; --r) {
        T* out = p + r * len;
        // The last row is copied even when it is odd, as it has no lower neighbour. For height 4,
        // rows 3 and 2 copy input row 1, row 1 averages input rows 0 and 1, and row 0 stays.
        if (r % 2 == 0 || r == height - 1) {
            const T* in = p + std::min(r / 2, last) * len;
            for (int64_t k = len - 1; k >= 0; --k) {
                out[k] = in[k];
            }
        } else {
            const T* a = p + std::min((r - 1) / 2, last) * len;
            // The limit matters for odd heights: with height 5 there are two input rows, and row 3
            // would otherwise read input row 2, which does not exist.
            const T* b = p + std::min((r + 1) / 2, last) * len;
            for (int64_t k = len - 1; k >= 0; --k) {
                out[k] = Mean(a[k], b[k]);
            }
        }
    }
}

template <typename T>
void Plane422To444(T* p, int width, int height)
{
    const int64_t len = width / 2;
    if (len < 1 || height < 1) {
        return;
    }
    // Both loops run backwards because each row widens within the same buffer; the input of the
    // earlier rows lies wholly before the row being written.
    for (int64_t r = height - 1; r >= 0; --r) {
        const T* in = p + r * len;
        T* out = p + r * width;
        for (int64_t x = width - 1; x >= 0; --x) {
            // An odd width leaves its last column without an input sample, so the index is
            // limited: width 5 has inputs 0 and 1, and column 4 takes input 1 instead of index 2.
            const int64_t a = std::min(x / 2, len - 1);
            if (x % 2 == 0 || x == width - 1) {
                out[x] = in[a];
            } else {
                out[x] = Mean(in[a], in[std::min(x / 2 + 1, len - 1)]);
            }
        }
    }
}

// ---- NV12 ----

// Samples of the frame: height luma rows and height / 2 chroma rows.
int64_t FrameSamples(int height, int stride)
{
    return static_cast<int64_t>(stride) * (height + height / 2);
}

// The pool temporary holding a copy of the frame; null after logging when it cannot be had
// (*status -1000) or the copy failed (-989).
template <typename T>
T* CopyFrame(const void* nv12, int64_t tempBytes, int height, int stride, const char* tag, int* status)
{
    // The allocator takes an int, so the 64-bit size is checked before narrowing. A size below 1
    // takes the same -1000 path as a failed allocation.
    void* temp = tempBytes >= 1 && tempBytes <= INT_MAX ? MallocWithTag(static_cast<int>(tempBytes), tag) : nullptr;
    if (temp == nullptr) {
        *status = -1000;
        return nullptr;
    }
    // The temporary can be larger than the frame when the height is odd; only the frame's own
    // samples are read from the source.
    const int64_t frameBytes = std::max<int64_t>(FrameSamples(height, stride), 0) * static_cast<int64_t>(sizeof(T));
    if (memcpy_s(temp, static_cast<size_t>(tempBytes), nv12, static_cast<size_t>(std::min(frameBytes, tempBytes))) !=
        0) {
        FreeWithTag(temp, tag);
        *status = -989;
        return nullptr;
    }
    *status = 0;
    // The caller owns the copy and must release it with the same tag.
    return static_cast<T*>(temp);
}

// Calls pixel(x, y, Y, U, V) for every pixel of a frame that has chroma.
template <typename T, typename Pixel>
void ForEachNv12Pixel(const T* frame, int width, int height, int stride, Pixel pixel)
{
    // A height of 1 has no chroma row, and a stride below the width would make a row's reads run
    // into the next one.
    if (width < 1 || height < 2 || stride < width) {
        return;
    }
    const T* uv = frame + static_cast<int64_t>(stride) * height;
    const int lastUvRow = height / 2 - 1;
    for (int y = 0; y < height; ++y) {
        const T* luma = frame + static_cast<int64_t>(y) * stride;
        // Two luma rows share one chroma row. With height 5 there are two chroma rows, so row 4
        // reuses row 1 instead of reading past the frame.
        const T* chroma = uv + static_cast<int64_t>(std::min(y / 2, lastUvRow)) * stride;
        for (int x = 0; x < width; ++x) {
            // Pixels 2 and 3 both use U at 2 and V at 3. When the last column is even and the
            // stride equals the width, the limit keeps the V read inside the row.
            pixel(x, y, luma[x], chroma[x & ~1], chroma[std::min(x | 1, stride - 1)]);
        }
    }
}

// Q10 weights around a chroma midpoint of kOffset. For 10 bits, y 512, u 512 and v 612 give v =
// 100, so red is 512 + 141 = 653, green 512 - 72 = 440 and blue 512.
template <int kOffset, int kTop>
void Nv12Pixel(int y, int u, int v, uint16_t* rgb)
{
    u -= kOffset;
    v -= kOffset;
    rgb[0] = static_cast<uint16_t>(std::clamp(y + Floor10(1441 * v + 512), 0, kTop));
    // The division truncates towards zero, unlike the floor used for red and blue. With u = 0 and
    // v = -1 the sum is -222, which gives 0 here but would give -1 with Floor10, so exchanging the
    // two changes results.
    rgb[1] = static_cast<uint16_t>(std::clamp(y - (353 * u + 734 * v + 512) / 1024, 0, kTop));
    rgb[2] = static_cast<uint16_t>(std::clamp(y + Floor10(1822 * u + 512), 0, kTop));
}

}  // namespace

// Sets up nothing; the conversions work without it.
void Rgb2yuvInit()
{
    PrintRunning(__FUNCTION__);
}

int RAW12TO10BIT(uint16_t* plane, int width, int height, int* bitDepth)
{
    PrintRunning(__FUNCTION__);
    *bitDepth = 10;
    if (width < 1 || height < 1) {
        return 0;
    }
    const int64_t n = static_cast<int64_t>(width) * height;
    for (int64_t i = 0; i < n; ++i) {
        // The two low bits are cut without rounding, so 4095 gives 1023 and 12-bit input needs no
        // clamp.
        plane[i] = static_cast<uint16_t>(plane[i] >> 2);
    }
    return 0;
}

namespace {

// Applies op in place to one plane after another. The three planes must be distinct, since a plane
// passed twice is converted twice.
template <typename Op>
int ThreePlanes(uint16_t* r, uint16_t* g, uint16_t* b, int width, int height, Op op)
{
    if (width < 1 || height < 1) {
        return 0;
    }
    const int64_t n = static_cast<int64_t>(width) * height;
    for (uint16_t* plane : {r, g, b}) {
        for (int64_t i = 0; i < n; ++i) {
            plane[i] = op(plane[i]);
        }
    }
    return 0;
}

}  // namespace

int RGB8TO10BIT(uint16_t* r, uint16_t* g, uint16_t* b, int width, int height, int* bitDepth)
{
    PrintRunning(__FUNCTION__);
    *bitDepth = 10;
    // A plain shift, so full scale 255 becomes 1020 and not 1023.
    return ThreePlanes(r, g, b, width, height, [](uint16_t v) { return static_cast<uint16_t>(v << 2); });
}

int RGB10TO8BIT(uint16_t* r, uint16_t* g, uint16_t* b, int width, int height, int* bitDepth)
{
    PrintRunning(__FUNCTION__);
    *bitDepth = 8;
    // Adding 2 rounds to nearest, which takes 1023 to 256; the limit brings that back to 255.
    return ThreePlanes(r, g, b, width, height,
                       [](uint16_t v) { return static_cast<uint16_t>(std::min((v + 2) >> 2, 255)); });
}

int RGB2YUV_U8(const uint8_t* r, const uint8_t* g, const uint8_t* b, uint8_t* y, uint8_t* u, uint8_t* v, int width,
               int height, const ColorConvCoefT* coef)
{
    PrintRunning(__FUNCTION__);
    if (width < 1 || height < 1) {
        return 0;
    }
    const int64_t n = static_cast<int64_t>(width) * height;
    const int32_t* m = coef->m;
    const int32_t* o = coef->o;
    for (int64_t i = 0; i < n; ++i) {
        // The 256 is half of the Q9 unit. With a row summing to 512 and zero offset, grey 100
        // gives (51200 + 256) >> 9 = 100. Output planes must not alias the inputs, because y[i] is
        // stored before r[i], g[i] and b[i] are read again.
        y[i] = static_cast<uint8_t>(std::clamp<int64_t>(o[0] + Floor9(Dot(m, r[i], g[i], b[i]) + 256), 0, 255));
        u[i] = static_cast<uint8_t>(std::clamp<int64_t>(int64_t{o[1]} + Floor9(Dot(m + 3, r[i], g[i], b[i]) + 256) + 128, 0, 255));
        v[i] = static_cast<uint8_t>(std::clamp<int64_t>(int64_t{o[2]} + Floor9(Dot(m + 6, r[i], g[i], b[i]) + 256) + 128, 0, 255));
    }
    return 0;
}

int YUV2RGB_U8(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* r, uint8_t* g, uint8_t* b, int width,
               int height, const ColorConvCoefT* coef)
{
    if (width < 1 || height < 1) {
        return 0;
    }
    const int64_t n = static_cast<int64_t>(width) * height;
    const int32_t* m = coef->m;
    for (int64_t i = 0; i < n; ++i) {
        const int cu = u[i] - 128;
        const int cv = v[i] - 128;
        // Here too the outputs must be separate from the inputs: y[i] is read again for green and
        // blue after r[i] has been stored.
        r[i] = static_cast<uint8_t>(std::clamp(Floor9(Dot(m, y[i], cu, cv) + 256), 0, 255));
        g[i] = static_cast<uint8_t>(std::clamp(Floor9(Dot(m + 3, y[i], cu, cv) + 256), 0, 255));
        b[i] = static_cast<uint8_t>(std::clamp(Floor9(Dot(m + 6, y[i], cu, cv) + 256), 0, 255));
    }
    return 0;
}

int YUV2RGB(const PlaneTripleT* in, PlaneTripleT* out, int width, int height, int stride, int bitDepth,
            const ColorConvCoefT* coef)
{
    LOGI("RUNNING: %s\n", __FUNCTION__);
    // The depth check keeps the shifts below valid and lets top fit a 16-bit sample. A rejected
    // depth still returns 0, so the caller cannot tell that nothing was written.
    if (width < 1 || height < 1 || !GoodBitDepth(bitDepth)) {
        return 0;
    }
    const int half = 1 << (bitDepth - 1);
    const int top = (1 << bitDepth) - 1;
    const int32_t* m = coef->m;
    for (int yy = 0; yy < height; ++yy) {
        for (int x = 0; x < width; ++x) {
            const int64_t i = static_cast<int64_t>(yy) * stride + x;
            // All three samples are read before the first write, so out may name the same planes
            // as in.
            const int luma = in->plane[0][i];
            const int cu = in->plane[1][i] - half;
            const int cv = in->plane[2][i] - half;
            for (int k = 0; k < 3; ++k) {
                out->plane[k][i] = static_cast<uint16_t>(std::clamp(Floor9(Dot(m + 3 * k, luma, cu, cv) + 256), 0, top));
            }
        }
    }
    return 0;
}

int RGB2YUV(const PlaneTripleT* in, PlaneTripleT* out, int width, int height, int stride, int bitDepth,
            const ColorConvCoefT* coef)
{
    LOGI("RUNNING: %s\n", __FUNCTION__);
    if (width < 1 || height < 1 || !GoodBitDepth(bitDepth)) {
        return 0;
    }
    const int64_t half = 1 << (bitDepth - 1);
    const int64_t top = (1 << bitDepth) - 1;
    const int32_t* o = coef->o;
    // Half away from zero, in double.
    auto roundAway = [](float c) -> int64_t {
        const double a = c;
        // The cast truncates, so the negative side is mirrored: 2.5 gives 3 and -2.5 gives -3. In
        // single precision the largest value below 0.5 plus 0.5 would round up to 1.
        return a > 0 ? static_cast<int64_t>(a + 0.5) : -static_cast<int64_t>(0.5 - a);
    };
    for (int yy = 0; yy < height; ++yy) {
        for (int x = 0; x < width; ++x) {
            const int64_t i = static_cast<int64_t>(yy) * stride + x;
            const float r = in->plane[0][i];
            const float g = in->plane[1][i];
            const float b = in->plane[2][i];
            // The chain starts from 0.5 and the sum is never negative, so the later truncation
            // rounds to nearest. Each fma rounds once; splitting or reordering them can change the
            // last bit.
            const float luma = std::fma(0.114f, b, std::fma(0.587f, g, std::fma(0.299f, r, 0.5f)));
            const float cb = -0.168736f * r - 0.331264f * g + 0.5f * b;
            const float cr = 0.5f * r - 0.418688f * g - 0.081312f * b;
            out->plane[0][i] = static_cast<uint16_t>(std::clamp<int64_t>(o[0] + static_cast<int64_t>(luma), 0, top));
            // The clamp is needed even with zero offsets: 8-bit pure blue has cb = 127.5, which
            // rounds to 128 and reaches 256, stored as 255.
            out->plane[1][i] = static_cast<uint16_t>(std::clamp<int64_t>(half + roundAway(cb) + o[1], 0, top));
            out->plane[2][i] = static_cast<uint16_t>(std::clamp<int64_t>(half + roundAway(cr) + o[2], 0, top));
        }
    }
    return 0;
}

// The sample type selects the helper's instantiation. Size checks sit in the helpers, so a size
// too small to convert still prints the line and returns 0.
#define ORVANE_CHROMA_ROUTINE(name, type, planeFn)                     \
    int name(type* /* y: not read */, type* u, type* v, int width, int height) \
    {                                                                  \
        PrintRunning(#name);                                           \
        planeFn(u, width, height);                                     \
        planeFn(v, width, height);                                     \
        return 0;                                                      \
    }

// Every routine takes the luma size, so going from 4:4:4 to 4:2:0 means YUV444TO422 and then
// YUV422TO420 with the same width and height.
ORVANE_CHROMA_ROUTINE(YUV444TO422, uint16_t, Plane444To422)
ORVANE_CHROMA_ROUTINE(YUV444TO422_U8, uint8_t, Plane444To422)
ORVANE_CHROMA_ROUTINE(YUV422TO420, uint16_t, Plane422To420)
ORVANE_CHROMA_ROUTINE(YUV422TO420_U8, uint8_t, Plane422To420)
ORVANE_CHROMA_ROUTINE(YUV420TO422, uint16_t, Plane420To422)
ORVANE_CHROMA_ROUTINE(YUV420TO422_U8, uint8_t, Plane420To422)
ORVANE_CHROMA_ROUTINE(YUV422TO444, uint16_t, Plane422To444)
ORVANE_CHROMA_ROUTINE(YUV422TO444_U8, uint8_t, Plane422To444)

#undef ORVANE_CHROMA_ROUTINE

int NV12ToRgbPlanar(const void* nv12, uint8_t* out, int width, int height, int stride)
{
    // One and a half bytes per luma sample, computed in 64 bits so that CopyFrame can reject a
    // size beyond INT_MAX. Stride 4 and height 5 give 30 bytes for a 28-byte frame.
    const int64_t tempBytes = 3 * static_cast<int64_t>(stride) * height / 2;
    int status = 0;
    uint8_t* frame = CopyFrame<uint8_t>(nv12, tempBytes, height, stride, "NV12ToRgbPlanar", &status);
    if (frame == nullptr) {
        if (status == -1000) {
            LOGE("NV12ToRgbPlanar Malloc failed!\n");
        } else {
            LOGE("memcpy_s error.");
        }
        return status;
    }
    const int64_t plane = static_cast<int64_t>(width) * height;
    ForEachNv12Pixel(frame, width, height, stride, [&](int x, int y, int luma, int u, int v) {
        u -= 128;
        v -= 128;
        const int64_t at = static_cast<int64_t>(y) * width + x;
        out[at] = static_cast<uint8_t>(std::clamp(luma + Floor10(1403 * v + 512), 0, 255));
        // Green is floored here, unlike in Nv12Pixel: u = 0 and v = -1 give -202, which becomes -1
        // and raises green by 1.
        out[plane + at] = static_cast<uint8_t>(std::clamp(luma - Floor10(345 * u + 714 * v + 512), 0, 255));
        out[2 * plane + at] = static_cast<uint8_t>(std::clamp(luma + Floor10(1774 * u + 512), 0, 255));
    });
    FreeWithTag(frame, "NV12ToRgbPlanar");
    return 0;
}

namespace {

// NV12ToRgb10 and NV12ToRgb14: rows of the output start rowPitch x 3 samples apart.
template <int kOffset, int kTop>
int Nv12ToRgb16(const void* nv12, uint16_t* out, int width, int height, int stride, int rowPitch, const char* tag)
{
    // One and a half samples of two bytes make 3 x stride x height. Clearing the low bit keeps
    // whole samples: stride 5 and height 5 give 74 bytes, enough for the frame's 70.
    const int64_t tempBytes = (3 * static_cast<int64_t>(stride) * height) & ~int64_t{1};
    int status = 0;
    uint16_t* frame = CopyFrame<uint16_t>(nv12, tempBytes, height, stride, tag, &status);
    if (frame == nullptr) {
        if (status == -1000) {
            // The logged size counts samples, half the byte size requested, and is clamped to fit
            // %d.
            LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] img_size:%d!\n", tag, __LINE__,
                     static_cast<int>(std::clamp<int64_t>(3 * static_cast<int64_t>(stride) * height / 2, INT_MIN,
                                                          INT_MAX)));
            LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] NV12ToRgb Malloc failed!\n", tag, __LINE__);
        } else {
            LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] memcpy_s error!", tag, __LINE__);
        }
        return status;
    }
    ForEachNv12Pixel(frame, width, height, stride, [&](int x, int y, int luma, int u, int v) {
        Nv12Pixel<kOffset, kTop>(luma, u, v, out + 3 * (static_cast<int64_t>(rowPitch) * y + x));
    });
    FreeWithTag(frame, tag);
    return 0;
}

}  // namespace

int NV12ToRgb10(const void* nv12, uint16_t* out, int width, int height, int stride)
{
    TimedSection section;
    TimedSectionBegin(&section, "NV12ToRgb10");
    const int ret = Nv12ToRgb16<512, 1023>(nv12, out, width, height, stride, width, "NV12ToRgb10");
    if (ret != 0) {
        // Each exit closes the section once, with a different call for failure than for success.
        TimedSectionCloseTrace(&section);
        return ret;
    }
    TimedSectionEnd(&section, __FUNCTION__, __LINE__);
    return 0;
}

int NV12ToRgb14(const void* nv12, uint16_t* out, int width, int height, int stride)
{
    // Passing stride as the row pitch makes the output rows as wide as the input's, so the buffer
    // must be sized from stride and not from width.
    return Nv12ToRgb16<8192, 16383>(nv12, out, width, height, stride, stride, "NV12ToRgb14");
}
