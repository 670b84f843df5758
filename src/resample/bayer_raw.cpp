/*
 * Converts Bayer raw data between sample formats, phases and layouts, and interpolates it to
 * interleaved three-channel images. The float path can run RawUint16ToFloat, RawToRgb,
 * RgbFloatToUint16 and last ToRGB, because the demosaic orders its outer channels by column parity
 * and ToRGB needs the same pattern code to put them in order. ChangePattern2Bggr and
 * RecoverPattern shift a plane in place, in opposite directions, through RephaseRows. The pattern
 * table is constant and no state is kept between calls; temporary blocks come from the tagged pool
 * and are released before return. Strides count samples, or whole pixels for interleaved RGB.
 */
#include "resample/bayer_raw.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "resample/interp_separable.h"

namespace {

struct PatternInfo {
    int blueX;  // -1: no layout
    int blueY;
    // Samples after which the layout repeats in both directions; set even for entries without a
    // layout.
    int period;
};

// Indexed by pattern code. The block layouts repeat the first four with offsets and period scaled
// by the block side: code 0 has blue at (0, 1), code 5 at (0, 2), code 10 at (0, 4). RawToRgb
// relies on this order when it subtracts 5 from a code.
constexpr PatternInfo kPatterns[14] = {
    {0, 1, 2}, {1, 1, 2}, {0, 0, 2}, {1, 0, 2},                // GRBG RGGB BGGR GBRG
    {-1, -1, 4},                                               // none
    {0, 2, 4}, {2, 2, 4}, {0, 0, 4}, {2, 0, 4},                // 2 x 2 blocks
    {-1, -1, 8},                                               // none
    {0, 4, 8}, {4, 4, 8}, {0, 0, 8}, {4, 0, 8},                // 4 x 4 blocks
};

void LogUnsupported()
{
    LOGE("Error: unsupported bayer pattern.\n");
}

bool GoodBits(int bits)
{
    return bits >= 1 && bits <= 16;
}

// Needs GoodBits first: up to 16 bits the shift stays within int and the result is exact in a
// float, e.g. 10 bits give 1023.
float MaxOfBits(int bits)
{
    return static_cast<float>((1 << bits) - 1);
}

// A size above INT_MAX is handed on as -1, so the narrowing to int cannot turn it into a smaller
// positive size.
void* PoolBlock(int64_t bytes, const char* tag)
{
    return MallocWithTag(bytes > INT_MAX ? -1 : static_cast<int>(bytes), tag);
}

// Re-phasing shifts of a code 0 to 3.
void Shifts(uint8_t code, int* dy, int* dx)
{
    *dy = 1 - code / 2;
    *dx = code % 2;
}

// Three rows and columns are the least the re-phasing can work with, since a lost edge is refilled
// from the line two steps away, which has the same colour phase.
bool GoodPhasePlane(const uint16_t* raw, uint8_t code, int width, int height, const char* name)
{
    if (raw == nullptr || code > 3 || width < 3 || height < 3) {
        LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] invalid input raw:%p code:%d width:%d height:%d\n", name,
                 __LINE__, static_cast<const void*>(raw), code, width, height);
        return false;
    }
    return true;
}

// Trunc of a double towards zero, saturated to int64 (NaN 0).
int64_t TruncSat(double v)
{
    if (std::isnan(v)) {
        return 0;
    }
    // The bound lies just under 2^63, because converting a double outside the int64 range is
    // undefined behaviour.
    if (v >= 9.2e18) {
        return INT64_MAX;
    }
    if (v <= -9.2e18) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(v);
}

}  // namespace

// For a code without a layout (4, 9, or 14 and up) both outputs stay unwritten, so the caller has
// to preset them to notice it.
void GetBChannelOffset(uint8_t code, int* xOffset, int* yOffset)
{
    if (code >= 14 || kPatterns[code].blueX < 0) {
        LogUnsupported();
        return;
    }
    *xOffset = kPatterns[code].blueX;
    *yOffset = kPatterns[code].blueY;
}

// Unlike GetBChannelOffset, codes 4 and 9 succeed here with 4 and 8; only codes from 14 up leave
// the output unwritten.
void GetPatternStride(uint8_t code, int* stride)
{
    if (code >= 14) {
        LogUnsupported();
        return;
    }
    *stride = kPatterns[code].period;
}

bool IsQuadBayerPattern(uint8_t code)
{
    return code >= 5 && code <= 8;
}

namespace {

// What both re-phasings share: code 2 is BGGR already; otherwise the plane is checked, one row
// of scratch taken (tagged with the caller's name) and body(buffer, dy, dx, rowBytes) run; its
// status is returned once the scratch is freed.
template <typename Body>
int RephaseRows(uint16_t* raw, uint8_t code, int width, int height, const char* name, Body body)
{
    // Tested before the plane check, so code 2 returns 0 whatever the pointer and size are.
    if (code == 2) {
        return 0;
    }
    if (!GoodPhasePlane(raw, code, width, height, name)) {
        return -995;
    }
    const size_t rowBytes = static_cast<size_t>(width) * sizeof(uint16_t);
    auto* buffer = static_cast<uint16_t*>(PoolBlock(static_cast<int64_t>(rowBytes), name));
    if (buffer == nullptr) {
        return -1000;
    }
    int dy = 0;
    int dx = 0;
    Shifts(code, &dy, &dx);
    const int ret = body(buffer, dy, dx, rowBytes);
    if (ret == -989) {
        LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] memcpy_s error!", name, __LINE__);
    }
    // The tag must be the one used for the allocation, which is why the caller's name is passed
    // through.
    FreeWithTag(buffer, name);
    return ret;
}

}  // namespace

// Moves the plane up by dy and left by dx so that the blue sample of codes 0 to 3 lands on (0, 0).
// Code 1 has blue at (1, 1), so sample (1, 1) becomes (0, 0) and the first row and column are
// lost.
int ChangePattern2Bggr(uint16_t* raw, uint8_t code, int width, int height, int stride)
{
    auto row = [&](int r) { return raw + static_cast<int64_t>(r) * stride; };
    return RephaseRows(raw, code, width, height, __FUNCTION__, [&](uint16_t* buffer, int dy, int dx, size_t rowBytes) {
        const size_t moved = rowBytes - dx * sizeof(uint16_t);
        // Top to bottom, so row r + 1 is read before it is overwritten. The scratch row is needed
        // because with dy 0 source and destination are the same row, and memcpy_s refuses
        // overlapping ranges.
        for (int r = 0; r < height - dy; ++r) {
            if (memcpy_s(buffer, rowBytes, row(r + dy), rowBytes) != 0 ||
                memcpy_s(row(r), rowBytes, buffer + dx, moved) != 0) {
                return -989;
            }
        }
        // The last row received nothing. Row height - 3 is already shifted and has the same phase,
        // so it is repeated there; the column fill below then completes its last sample.
        if (dy == 1) {
            std::copy_n(row(height - 3), width - dx, row(height - 1));
        }
        if (dx == 1) {
            for (int r = 0; r < height; ++r) {
                row(r)[width - 1] = row(r)[width - 3];
            }
        }
        return 0;
    });
}

// Moves a BGGR plane down and right, back to the phase of `code`. The edge samples that
// ChangePattern2Bggr filled in drop out, but the first row and column it discarded are only
// approximated from row 2 and column 2, so a round trip is not exact there.
int RecoverPattern(uint16_t* raw, uint8_t code, int width, int height, int stride)
{
    auto row = [&](int r) { return raw + static_cast<int64_t>(r) * stride; };
    return RephaseRows(raw, code, width, height, __FUNCTION__, [&](uint16_t* buffer, int dy, int dx, size_t rowBytes) {
        const size_t moved = rowBytes - dx * sizeof(uint16_t);
        // Bottom to top, the reverse of ChangePattern2Bggr, because each row is written below its
        // source.
        for (int r = height - 1 - dy; r >= 0; --r) {
            if (memcpy_s(buffer, rowBytes, row(r), moved) != 0 ||
                memcpy_s(row(r + dy) + dx, rowBytes - dx * sizeof(uint16_t), buffer, moved) != 0) {
                return -989;
            }
        }
        // Row 0 must be filled before column 0: this copy starts at dx, and the loop below
        // supplies the remaining corner sample.
        if (dy == 1 && memcpy_s(row(0) + dx, moved, row(2), moved) != 0) {
            return -989;
        }
        if (dx == 1) {
            for (int r = 0; r < height; ++r) {
                row(r)[0] = row(r)[2];
            }
        }
        return 0;
    });
}

// Output channel 0 is the colour found in even columns, channel 1 green, channel 2 the colour of
// odd columns. Whether channel 0 is blue or red thus depends on the code: blue for 0 and 2, red
// for 1 and 3.
int BilinearDemosaic(const float* raw, float* rgb, int width, int height, uint8_t code)
{
    if (raw == nullptr || rgb == nullptr || code > 3 || width < 2 || height < 2) {
        LOGE("invalid input raw:%p rgb:%p code:%d width:%d height:%d\n", static_cast<const void*>(raw),
             static_cast<void*>(rgb), code, width, height);
        return -995;
    }
    const int64_t n = static_cast<int64_t>(width) * height;
    float* planes[3] = {};
    bool missing = false;
    for (float*& p : planes) {
        p = static_cast<float*>(PoolBlock(n * static_cast<int64_t>(sizeof(float)), "BilinearDemosaic"));
        missing = missing || p == nullptr;
    }
    auto freeAll = [&] {
        for (float* p : planes) {
            FreeWithTag(p, "BilinearDemosaic");
        }
    };
    if (missing) {
        freeAll();
        LOGE("Error: MALLOC failed.\n");
        return -1000;
    }
    // Each plane starts as a copy of the raw data, so the measured sample survives in the one
    // plane the loop below leaves untouched at that site.
    for (float* p : planes) {
        std::copy_n(raw, n, p);
    }
    float* even = planes[0];
    float* green = planes[1];
    float* odd = planes[2];
    // Reflects without repeating the edge: -1 becomes 1 and size becomes size - 2. Both keep the
    // parity, so a mirrored neighbour has the colour of the one it replaces. Needs a size of at
    // least 2.
    auto mirror = [](int i, int size) { return i < 0 ? 1 : (i >= size ? size - 2 : i); };
    auto at = [&](int y, int x) { return raw[static_cast<int64_t>(mirror(y, height)) * width + mirror(x, width)]; };
    // Colour sites lie where row and column parity agree (codes 1, 2) or differ (0, 3).
    const int colourParity = (code == 1 || code == 2) ? 0 : 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int64_t i = static_cast<int64_t>(y) * width + x;
            float* own = (x % 2 == 0) ? even : odd;    // the colour of this column's parity
            float* other = (x % 2 == 0) ? odd : even;
            // At a colour site the other colour sits on the four diagonals and green on the four
            // direct neighbours; own[i] already holds the sample.
            if (((x + y) & 1) == colourParity) {
                other[i] = (at(y - 1, x - 1) + at(y - 1, x + 1) + at(y + 1, x - 1) + at(y + 1, x + 1)) * 0.25f;
                green[i] = (at(y - 1, x) + at(y + 1, x) + at(y, x - 1) + at(y, x + 1)) * 0.25f;
            } else {
                // At a green site the left and right neighbours lie in columns of the other
                // parity, those above and below in this column, so each pair gives one colour.
                other[i] = (at(y, x - 1) + at(y, x + 1)) * 0.5f;
                own[i] = (at(y - 1, x) + at(y + 1, x)) * 0.5f;
            }
        }
    }
    for (int64_t i = 0; i < n; ++i) {
        rgb[3 * i] = even[i];
        rgb[3 * i + 1] = green[i];
        rgb[3 * i + 2] = odd[i];
    }
    freeAll();
    return 0;
}

// Codes 0 to 3 go straight to BilinearDemosaic. Codes 5 to 8 are averaged over their 2 x 2 blocks,
// demosaiced at half size and enlarged again. The channel order is that of BilinearDemosaic in
// either case.
int RawToRgb(const float* raw, float* rgb, int width, int height, uint8_t code)
{
    if (code <= 3) {
        const int ret = BilinearDemosaic(raw, rgb, width, height, code);
        if (ret != 0) {
            LOGE("Run bilinear_demosaic failed.");
        }
        return ret;
    }
    if (code > 8) {
        LogUnsupported();
        return -995;
    }
    // Even sides are needed for whole 2 x 2 blocks. A side of 2 passes here, but its half of 1 is
    // refused by BilinearDemosaic with -995.
    if (code == 4 || raw == nullptr || rgb == nullptr || width < 2 || height < 2 || width % 2 != 0 ||
        height % 2 != 0) {
        LOGE("invalid input raw:%p rgb:%p code:%d width:%d height:%d\n", static_cast<const void*>(raw),
             static_cast<void*>(rgb), code, width, height);
        return -995;
    }
    const int hw = width / 2;
    const int hh = height / 2;
    const int64_t n = static_cast<int64_t>(hw) * hh;
    auto* binned = static_cast<float*>(PoolBlock(n * static_cast<int64_t>(sizeof(float)), "RawToRgb"));
    auto* small = static_cast<float*>(PoolBlock(3 * n * static_cast<int64_t>(sizeof(float)), "RawToRgb"));
    auto freeAll = [&] {
        FreeWithTag(binned, "RawToRgb");
        FreeWithTag(small, "RawToRgb");
    };
    if (binned == nullptr || small == nullptr) {
        freeAll();
        LOGE("Error: MALLOC failed.\n");
        return -1000;
    }
    for (int y = 0; y < hh; ++y) {
        const float* r0 = raw + static_cast<int64_t>(2 * y) * width;
        const float* r1 = r0 + width;
        for (int x = 0; x < hw; ++x) {
            binned[static_cast<int64_t>(y) * hw + x] = 0.25f * (r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]);
        }
    }
    // Averaging halves the blue offset, so code 5 with blue at (0, 2) becomes code 0 with blue at
    // (0, 1).
    int ret = BilinearDemosaic(binned, small, hw, hh, static_cast<uint8_t>(code - 5));
    if (ret != 0) {
        LOGE("Run bilinear_demosaic failed.");
    } else {
        ret = Bilinear(small, 3, hw, hh, rgb, width, height, 0);
        if (ret != 0) {
            LOGE("Run Bilinear failed.");
        }
    }
    freeAll();
    return ret;
}

// Works in place on the demosaic's channel order. Codes with blue in even columns (0, 2, 5, 7)
// have channels 0 and 2 exchanged, the others keep theirs; running it twice would undo the
// exchange.
int ToRGB(uint16_t* rgb, int width, int height, int stride, uint8_t code)
{
    static const int kOrders[2][3] = {{2, 1, 0}, {0, 1, 2}};
    int order = 0;
    switch (code) {
    case 0: case 2: case 5: case 7:
        order = 0;
        break;
    case 1: case 3: case 6: case 8:
        order = 1;
        break;
    default:
        LOGE("Not Support BayerPattern %d \n", code);
        return -994;
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint16_t* pixel = rgb + 3 * (static_cast<int64_t>(y) * stride + x);
            // The pixel is assembled apart because writing channel 0 directly would destroy the
            // value channel 2 still needs.
            uint16_t permuted[3];
            for (int k = 0; k < 3; ++k) {
                permuted[k] = pixel[kOrders[order][k]];
            }
            if (memcpy_s(pixel, sizeof(permuted), permuted, sizeof(permuted)) != 0) {
                LOGE("memcpy_s error!");
                return -989;
            }
        }
    }
    return 0;
}

// Both planes are dense, without a stride. Samples above the range of `bits` are held at 1, and a
// negative side counts as empty.
int RawUint16ToFloat(const uint16_t* src, float* dst, int width, int height, int bits)
{
    if (src == nullptr || dst == nullptr) {
        LOGE("Error: buffer is null.\n");
        return -995;
    }
    if (!GoodBits(bits)) {
        LOGE("Error: bits %d outside 1 to 16.\n", bits);
        return -995;
    }
    const float scale = 1.0f / MaxOfBits(bits);
    const int64_t n = static_cast<int64_t>(std::max(width, 0)) * std::max(height, 0);
    for (int64_t i = 0; i < n; ++i) {
        dst[i] = std::clamp(src[i] * scale, 0.0f, 1.0f);
    }
    return 0;
}

// Success is 1 here and a null source gives 0, so the status cannot be tested like that of
// RawUint16ToFloat.
int RawFloatToUint16(const float* src, uint16_t* dst, int width, int height, int bits)
{
    if (src == nullptr) {
        LOGE("Error: buffer is null.\n");
        return 0;
    }
    if (!GoodBits(bits)) {
        LOGE("Error: bits %d outside 1 to 16.\n", bits);
        return -995;
    }
    const float top = MaxOfBits(bits);
    const int64_t n = static_cast<int64_t>(std::max(width, 0)) * std::max(height, 0);
    for (int64_t i = 0; i < n; ++i) {
        // Adding 0.5 before truncation rounds halves up: 0.5 at 10 bits is 511.5 and becomes 512.
        // The int64 step lets out-of-range values reach the clamp intact.
        const int64_t v = TruncSat(static_cast<double>(src[i] * top) + 0.5);
        dst[i] = static_cast<uint16_t>(std::clamp<int64_t>(v, 0, static_cast<int64_t>(top)));
    }
    return 1;
}

// The source has a stride in pixels while the output is dense. There is no clamp, so samples
// beyond the range of `bits` come out above 1.
void RgbUint16ToFloat(const uint16_t* src, float* dst, int width, int height, int srcStride, int bits)
{
    if (src == nullptr || dst == nullptr || !GoodBits(bits)) {
        return;
    }
    const float scale = 1.0f / MaxOfBits(bits);
    for (int y = 0; y < height; ++y) {
        const uint16_t* in = src + 3 * static_cast<int64_t>(y) * srcStride;
        float* out = dst + 3 * static_cast<int64_t>(y) * width;
        for (int i = 0; i < 3 * width; ++i) {
            out[i] = in[i] * scale;
        }
    }
}

// `bits` sets only the scale; the cap is upperLimit. With 10 bits, gain 4 and limit 1023, an input
// of 0.5 scales to 2046 and is stored as 1023.
void RgbFloatToUint16(const float* src, uint16_t* dst, int width, int height, int srcStride, int dstStride, int bits,
                      int gain, int upperLimit)
{
    if (src == nullptr || dst == nullptr || !GoodBits(bits)) {
        return;
    }
    const float top = MaxOfBits(bits);
    const float g = static_cast<float>(gain);
    for (int y = 0; y < height; ++y) {
        const float* in = src + 3 * static_cast<int64_t>(y) * srcStride;
        uint16_t* out = dst + 3 * static_cast<int64_t>(y) * dstStride;
        for (int i = 0; i < 3 * width; ++i) {
            const int64_t v = TruncSat(static_cast<double>(in[i] * top * g) + 0.5);
            out[i] = static_cast<uint16_t>(std::min<int64_t>(v, upperLimit));
        }
    }
}

void SplitRgbFloatAtLevel(const float* src, uint16_t* low, uint16_t* high, int width, int height, int level,
                          int shift)
{
    if (src == nullptr || low == nullptr || high == nullptr || shift < 0 || shift > 31) {
        return;
    }
    const float l = static_cast<float>(level);
    const int64_t n = 3 * static_cast<int64_t>(std::max(width, 0)) * std::max(height, 0);
    for (int64_t i = 0; i < n; ++i) {
        const int64_t f = TruncSat(static_cast<double>(src[i] * l) + 0.5);
        // Up to `level` a value goes wholly to `low`; the part above goes to `high` without its
        // lowest `shift` bits. With level 1000 and shift 2, an input of 1.5 gives 1500, so low is
        // 1000 and high is 500 >> 2 = 125.
        const int64_t excess = std::max<int64_t>(f - level, 0);
        low[i] = static_cast<uint16_t>(f - excess);
        high[i] = static_cast<uint16_t>(excess >> shift);
    }
}

void ClipRgbToBits(uint16_t* image, int width, int height, int stride, int bits, int interleaved)
{
    if (image == nullptr || !GoodBits(bits)) {
        return;
    }
    const uint16_t top = static_cast<uint16_t>((1 << bits) - 1);
    auto clip = [top](uint16_t* p, int count) {
        for (int i = 0; i < count; ++i) {
            p[i] = std::min(p[i], top);
        }
    };
    for (int y = 0; y < height; ++y) {
        if (interleaved != 0) {
            clip(image + 3 * static_cast<int64_t>(y) * stride, 3 * width);
        } else {
            for (int k = 0; k < 3; ++k) {
                // Planar images hold three planes of height x stride samples one after another, so
                // plane k starts at row k * height. Padding beyond the width is left alone.
                clip(image + (static_cast<int64_t>(k) * height + y) * stride, width);
            }
        }
    }
}

// `length` counts 16-bit words of packed input; 5 words hold 8 samples of 10 bits. Output comes in
// whole groups of 8, so dst needs room for the rounded-up count: 7 words write 16 samples.
int Raw10To16(const uint16_t* src, uint16_t* dst, int length)
{
    LOGI("Enter %s \n", __FUNCTION__);
    if (src == nullptr || dst == nullptr) {
        return -995;
    }
    auto unpack = [](const unsigned char* bytes, uint16_t* out) {
        for (int k = 0; k < 8; ++k) {
            const int bit = 10 * k;
            // A sample starts at bit 0, 2, 4 or 6 of its byte, so two bytes always contain it.
            // Sample 1 starts at bit 10: byte 1, shifted by 2. Sample 7 uses bytes 8 and 9, the
            // last of the group.
            const unsigned pair = bytes[bit / 8] | (static_cast<unsigned>(bytes[bit / 8 + 1]) << 8);
            out[k] = static_cast<uint16_t>((pair >> (bit % 8)) & 0x3FFu);
        }
    };
    const auto* bytes = reinterpret_cast<const unsigned char*>(src);
    const int groups = std::max(length, 0) / 5;
    for (int g = 0; g < groups; ++g) {
        unpack(bytes + 10 * static_cast<int64_t>(g), dst + 8 * static_cast<int64_t>(g));
    }
    const int rest = std::max(length, 0) % 5;
    if (rest != 0) {
        // The tail is padded with zeros to a full group so that unpack does not read beyond the
        // source; samples past the input's end come out as 0.
        unsigned char scratch[10];
        if (memset_s(scratch, sizeof(scratch), 0, sizeof(scratch)) != 0) {
            LOGE("memset_s error");
            return -989;
        }
        std::copy_n(bytes + 10 * static_cast<int64_t>(groups), 2 * rest, scratch);
        unpack(scratch, dst + 8 * static_cast<int64_t>(groups));
    }
    LOGI("Exit %s \n", __FUNCTION__);
    return 0;
}

namespace {

// `four` holds the quarter planes and `one` the mosaic, whichever way the data flows. Loop bounds
// come from `four` alone, so its size and stride must be set before a split too, and the mosaic
// must cover twice that size.
template <typename T>
void SplitOrMerge(const Pic* four, const Pic* one, bool split)
{
    if (four == nullptr || one == nullptr) {
        return;
    }
    T* bayer = static_cast<T*>(one->plane[0]);
    for (int k = 0; k < 4; ++k) {
        T* plane = static_cast<T*>(four->plane[k]);
        for (int i = 0; i < four->height; ++i) {
            for (int j = 0; j < four->width; ++j) {
                // Bit 1 of k selects the row and bit 0 the column in each 2 x 2 cell, so plane 2
                // takes odd rows and even columns.
                T& sample = bayer[static_cast<int64_t>(2 * i + (k >> 1)) * one->stride + 2 * j + (k & 1)];
                T& part = plane[static_cast<int64_t>(i) * four->stride + j];
                if (split) {
                    part = sample;
                } else {
                    sample = part;
                }
            }
        }
    }
}

}  // namespace

void SplitBayerU16(const Pic* bayer, Pic* planes)
{
    SplitOrMerge<uint16_t>(planes, bayer, true);
}

void MergeBayerU16(const Pic* planes, Pic* bayer)
{
    SplitOrMerge<uint16_t>(planes, bayer, false);
}

void MergeBayerU8(const Pic* planes, Pic* bayer)
{
    SplitOrMerge<unsigned char>(planes, bayer, false);
}
