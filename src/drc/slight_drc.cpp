/*
 * Adjusts the tone and local detail of a single-plane 16-bit image in place. RunSlightDrc splits
 * the image through a bilateral grid into a smooth base and a signed detail, builds a gain table
 * indexed by the base value, and recombines both with that gain and a detail strength that varies
 * with the base level. InitSlightDrc fills in defaults but neither the geometry nor the bit depth,
 * which the caller has to set before RunSlightDrc.
 */
#include "drc/slight_drc.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"

namespace {

// Grid fractions carry 12 bits: 4096 is one whole cell and 1024 a quarter of it.
constexpr int kGridQ = 12;
constexpr int64_t kGridOne = 1 << kGridQ;

// Blur weights by |dx|, |dy| (row: 0,0 / 0,1 / 1,0 / 1,1) and |dz|.
constexpr float kBlurWeights[4][6] = {
    {0.8f, 0.4f, 0.2f, 0.1f, 0.0f, 0.0f},
    {0.32f, 0.16f, 0.08f, 0.04f, 0.0f, 0.0f},
    {0.32f, 0.16f, 0.08f, 0.04f, 0.0f, 0.0f},
    {0.16f, 0.08f, 0.04f, 0.02f, 0.0f, 0.0f},
};

// An axis with binX bins has binX + 1 nodes, 0..binX. z runs fastest: with 16 x 16 x 8 bins a step
// in z moves 1 entry, in y 9 and in x 9 x 17 = 153.
struct GridShape {
    int binX, binY, binZ;
    size_t Index(int x, int y, int z) const
    {
        return static_cast<size_t>(z) + static_cast<size_t>(binZ + 1) * (y + static_cast<size_t>(binY + 1) * x);
    }
};

// Cell of a sample along one axis: the nearest centre at multiples of the cell size.
int SplatCell(int pos, int cell, int bins)
{
    // With cell = 32, positions 0..15 go to node 0, 16..47 to node 1 and 48 to node 2. The cap
    // catches the remainder when the size is not a multiple of the bins: width 100 with 16 bins
    // has cells of 6, and column 99 would land on node 17.
    const int c = pos < cell / 2 ? 0 : (pos - cell / 2) / cell + 1;
    return std::min(c, bins);
}

// f = 0 gives a and f = 4096 gives b. With a == b the result is a for any f, which the callers
// rely on at the far border.
int64_t Lerp(int64_t a, int64_t b, int64_t f)
{
    return (a * (kGridOne - f) + b * f) >> kGridQ;
}

// The grid value at a sample, trilinear in Q12 between the corners (x0, x1) x (y0, y1) x (z0, z1).
inline int64_t SliceGrid(const int32_t* g, const GridShape& s, int x0, int x1, int y0, int y1, int z0, int z1, int64_t fx,
                  int64_t fy, int64_t fz)
{
    int64_t byZ[2];
    const int zs[2] = {z0, z1};
    for (int k = 0; k < 2; ++k) {
        const int z = zs[k];
        const int64_t row0 = Lerp(g[s.Index(x0, y0, z)], g[s.Index(x1, y0, z)], fx);
        const int64_t row1 = Lerp(g[s.Index(x0, y1, z)], g[s.Index(x1, y1, z)], fx);
        byZ[k] = Lerp(row0, row1, fy);
    }
    return Lerp(byZ[0], byZ[1], fz);
}

}  // namespace

// Samples are accumulated into cells by position and brightness, the cells are blurred, and the
// base is the blurred sum over the blurred count, read back between nodes. Samples of very
// different brightness sit in distant z cells and hardly mix, so edges stay in the base. grid
// points to three consecutive ints, and the image is only read.
int BilateralGridFilter(const uint16_t* image, uint16_t* base, int16_t* detail, const int* grid, int width,
                        int height, int stride, int bitDepth)
{
    if (image == nullptr || base == nullptr || detail == nullptr || grid == nullptr || bitDepth < 1 ||
        bitDepth > 16 || width < 1 || height < 1 || stride < width) {
        return -995;
    }
    const GridShape s = {grid[0], grid[1], grid[2]};
    // No more bins than pixels or than the 256 brightness levels, so that the cell sizes computed
    // below are at least 1 and can be divided by.
    if (s.binX < 1 || s.binY < 1 || s.binZ < 1 || s.binX > std::min(width, 256) || s.binY > std::min(height, 256) ||
        s.binZ > 256) {
        LOGE("grid %d x %d x %d refused for %d x %d", s.binX, s.binY, s.binZ, width, height);
        return -995;
    }
    // Two extra entries per axis more than cover the nodes 0..bins. At the limit of 256 bins per
    // axis, 20 x 258^3 = 343470240 bytes still fits the int taken by the allocator.
    const size_t cells = static_cast<size_t>(s.binX + 2) * (s.binY + 2) * (s.binZ + 2);
    const size_t bytes = 20 * cells;
    auto* block = static_cast<int32_t*>(MallocWithTag(static_cast<int>(bytes), __FUNCTION__));
    if (block == nullptr) {
        LOGE("malloc failed!\n");
        return -1000;
    }
    // The splat loop adds to counts and sums, so they have to start at zero.
    if (memset_s(block, bytes, 0, bytes) != EOK) {
        LOGE("memset_s return error, %s \n", __FUNCTION__);
        FreeWithTag(block, __FUNCTION__);
        return -989;
    }
    int32_t* counts = block;
    int32_t* sums = block + cells;
    int32_t* blurCounts = block + 2 * cells;
    int32_t* blurSums = block + 3 * cells;
    const int cellW = width / s.binX;
    const int cellH = height / s.binY;
    const int v = 256 / s.binZ;
    const int maxVal = (1 << bitDepth) - 1;

    for (int row = 0; row < height; ++row) {
        const uint16_t* src = image + static_cast<int64_t>(row) * stride;
        const int yc = SplatCell(row, cellH, s.binY);
        for (int col = 0; col < width; ++col) {
            // Brightness is reduced to 8 bits: the 14-bit maximum 16383 >> 6 is 255, and larger
            // samples are capped there.
            const int d = std::min(src[col] >> 6, 255);
            const size_t i = s.Index(SplatCell(col, cellW, s.binX), yc, SplatCell(d, v, s.binZ));
            counts[i] += 1;
            sums[i] += d;
        }
    }

    for (int x = 0; x <= s.binX; ++x) {
        for (int y = 0; y <= s.binY; ++y) {
            for (int z = 0; z <= s.binZ; ++z) {
                float sumAcc = 0.0f;
                float countAcc = 0.0f;
                for (int dx = -1; dx <= 1; ++dx) {
                    for (int dy = -1; dy <= 1; ++dy) {
                        const int nx = x + dx;
                        const int ny = y + dy;
                        // Neighbours outside the grid are left out of both sums alike, so the
                        // later division needs no extra normalising at the borders.
                        if (nx < 0 || nx > s.binX || ny < 0 || ny > s.binY) {
                            continue;
                        }
                        const float* w = kBlurWeights[(dx != 0 ? 2 : 0) + (dy != 0 ? 1 : 0)];
                        // The weights for |dz| of 4 and 5 are zero, so the blur reaches three
                        // brightness cells each way.
                        for (int dz = -5; dz <= 5; ++dz) {
                            const int nz = z + dz;
                            if (nz < 0 || nz > s.binZ) {
                                continue;
                            }
                            const size_t n = s.Index(nx, ny, nz);
                            const float weight = w[dz < 0 ? -dz : dz];
                            sumAcc += weight * static_cast<float>(sums[n]);
                            countAcc += weight * static_cast<float>(counts[n]);
                        }
                    }
                }
                const size_t i = s.Index(x, y, z);
                blurSums[i] = static_cast<int32_t>(sumAcc);
                blurCounts[i] = static_cast<int32_t>(countAcc);
            }
        }
    }

    // The columns' corners and fractions, the same for every row.
    std::vector<int> x0s(static_cast<size_t>(width)), x1s(static_cast<size_t>(width));
    std::vector<int64_t> fxs(static_cast<size_t>(width));
    for (int col = 0; col < width; ++col) {
        // Past the last node both corners become binX; the fraction may then exceed 4096, which is
        // harmless because equal corners cancel it in Lerp.
        const int x0 = std::min(col / cellW, s.binX);
        x0s[col] = x0;
        x1s[col] = std::min(x0 + 1, s.binX);
        // With cellW = 32, column 40 has x0 = 1 and a fraction of 8 x 4096 / 32 = 1024.
        fxs[col] = (static_cast<int64_t>(col) * kGridOne - static_cast<int64_t>(x0) * cellW * kGridOne) / cellW;
    }
    for (int row = 0; row < height; ++row) {
        const uint16_t* src = image + static_cast<int64_t>(row) * stride;
        uint16_t* b = base + static_cast<int64_t>(row) * stride;
        int16_t* dt = detail + static_cast<int64_t>(row) * stride;
        const int y0 = std::min(row / cellH, s.binY);
        const int64_t fy = (static_cast<int64_t>(row - y0 * cellH) * kGridOne) / cellH;
        const int y1 = std::min(y0 + 1, s.binY);
        for (int col = 0; col < width; ++col) {
            const int d = std::min(src[col] >> 6, 255);
            const int x0 = x0s[col];
            const int64_t fx = fxs[col];
            const int z0 = std::min(d / v, s.binZ);
            const int64_t fz = (static_cast<int64_t>(d - v * z0) * kGridOne) / v;
            const int x1 = x1s[col];
            const int z1 = std::min(z0 + 1, s.binZ);
            const int64_t sum = SliceGrid(blurSums, s, x0, x1, y0, y1, z0, z1, fx, fy, fz);
            const int64_t count = SliceGrid(blurCounts, s, x0, x1, y0, y1, z0, z1, fx, fy, fz);
            // The factor 64 undoes the >> 6 of the splat and comes before the division to keep
            // precision: 1001 / 10 gives 6406 instead of 6400. The max avoids dividing by zero
            // where the blurred count truncated to nothing.
            const int64_t value = (sum * 64) / std::max<int64_t>(count, 1);
            const int baseValue = static_cast<int>(std::clamp<int64_t>(value, 0, maxVal));
            b[col] = static_cast<uint16_t>(baseValue);
            // Base plus detail restores the sample as long as the difference fits a signed 16-bit
            // value, as it does for 14-bit samples.
            dt[col] = static_cast<int16_t>(static_cast<uint16_t>(src[col] - baseValue));
        }
    }
    FreeWithTag(block, __FUNCTION__);
    return 0;
}

// The table holds output over input for a cubic tone curve through (0, 0) and (1, 1) with end
// slopes shape[0] and shape[1], scaled by 1023. It needs 1 << bitDepth entries. Slopes 2 and 1
// give 2 + 0.5 x (-2 + 0.5) = 1.25 at mid range, stored as 1278.
int CalcGlobalGain(const uint16_t* /*image*/, uint16_t* table, const float* shape, int /*width*/, int /*height*/,
                   int /*stride*/, int bitDepth)
{
    const float s0 = shape[0];
    const float s1 = shape[1];
    const int maxVal = (1 << bitDepth) - 1;
    for (int i = 0; i <= maxVal; ++i) {
        const float x = maxVal > 0 ? static_cast<float>(i) / static_cast<float>(maxVal) : 0.0f;
        const float gain = (s0 + x * ((3.0f - 2.0f * s0 - s1) + x * (s0 + s1 - 2.0f))) * 1023.0f;
        // The clamp comes first because converting a negative or too large float to uint16_t is
        // undefined.
        table[i] = static_cast<uint16_t>(std::clamp(gain, 0.0f, 65535.0f));
    }
    return 0;
}

// A null params is accepted and still returns 0.
int InitSlightDrc(SlightDrcParams* params)
{
    LOGI("[HDR+] enter %s \n", __FUNCTION__);
    if (params == nullptr) {
        return 0;
    }
    params->binX = 16;
    params->binY = 16;
    params->binZ = 8;
    // Slopes of 1 make the gain table a flat 1023, and the detail gains below are percentages, so
    // the defaults leave the image nearly unchanged: 1000 becomes 999.
    params->s0 = 1.0f;
    params->s1 = 1.0f;
    for (int i = 0; i < kSlightDrcDetailGains; ++i) {
        params->posDetailGain[i] = 100;
        params->negDetailGain[i] = 100;
    }
    params->dreRatio = 1.0f;
    params->reCalcPercent = 10;
    LOGI("Slight param: binX = %d, binY = %d, binZ = %d\n", params->binX, params->binY, params->binZ);
    LOGI("Slight param: s0 = %f, s1 = %f\n", params->s0, params->s1);
    return 0;
}

// The image is overwritten only in the last loop, so a refused geometry, a failed allocation or a
// failed filter leaves it as it was.
int RunSlightDrc(uint16_t* image, SlightDrcParams* params)
{
    LOGI("[HDR+] enter %s \n", __FUNCTION__);
    if (image == nullptr || params == nullptr) {
        return -995;
    }
    const int width = params->width;
    const int height = params->height;
    const int stride = params->stride;
    const int bitDepth = params->bitDepth;
    // At least 3 bits are needed because seg below is maxVal / 5: 7 / 5 = 1, while 2 bits would
    // give 0 and a division by zero.
    if (width < 1 || height < 1 || stride < width || bitDepth < 3 || bitDepth > 16) {
        LOGE("slight drc geometry refused: %d x %d stride %d, %d bits", width, height, stride, bitDepth);
        return -995;
    }
    int dump = 0;
    GetDebugFlag(&dump, "vendor.AIDRC.SlightDrc.dumpimg");
    const size_t plane = static_cast<size_t>(height) * stride;
    // Two 16-bit planes, base and detail, followed by the 16-bit gain table. The size is checked
    // before the cast because the allocator takes an int.
    const size_t bytes = plane * 4 + (static_cast<size_t>(1) << bitDepth) * 2;
    auto* block = bytes <= INT32_MAX ? static_cast<uint16_t*>(MallocWithTag(static_cast<int>(bytes), __FUNCTION__))
                                     : nullptr;
    if (block == nullptr) {
        LOGE("Error: malloc failed in %s line %d.\n", __FUNCTION__, __LINE__);
        return -1000;
    }
    uint16_t* base = block;
    auto* detail = reinterpret_cast<int16_t*>(block + plane);
    uint16_t* table = block + 2 * plane;
    // The filter reads binX, binY and binZ through this one pointer, so they have to stay adjacent
    // and in this order in the struct; s0 and s1 are passed the same way below.
    const int ret = BilateralGridFilter(image, base, detail, &params->binX, width, height, stride, bitDepth);
    if (ret != 0) {
        LOGE("Error: Fail in BilateralGridFilter.\n");
        FreeWithTag(block, __FUNCTION__);
        return ret;
    }
    const int maxVal = (1 << bitDepth) - 1;
    if (dump == 1) {
        SaveUint16Ppm("/data/vendor/camera/img/output/slight_drc_input.ppm", image, width, height, stride, bitDepth);
        SaveUint16Ppm("/data/vendor/camera/img/output/slight_drc_bilateral_base.ppm", base, width, height, stride,
                      bitDepth);
    }
    CalcGlobalGain(image, table, &params->s0, width, height, stride, bitDepth);
    if (dump == 1) {
        SaveTableUint16Ppm("/data/vendor/camera/img/output/slight_drc_global_gain.ppm", table, maxVal + 1, 65535);
    }
    const int seg = maxVal / 5;
    for (int row = 0; row < height; ++row) {
        uint16_t* img = image + static_cast<int64_t>(row) * stride;
        const uint16_t* b = base + static_cast<int64_t>(row) * stride;
        const int16_t* dt = detail + static_cast<int64_t>(row) * stride;
        for (int col = 0; col < width; ++col) {
            const int64_t h = b[col];
            const int64_t d = dt[col];
            // h cannot run past the table, since the filter clamps the base to maxVal.
            const int64_t t = table[h];
            // Six knots spaced seg apart; for 14 bits seg is 3276. The cap at 4 keeps knots[m + 1]
            // at index 5 or below, since 16383 / 3276 is already 5.
            const int m = static_cast<int>(std::min<int64_t>(h / seg, 4));
            const int* knots = d > 0 ? params->posDetailGain : params->negDetailGain;
            // With h = 5000, m is 1, and knots of 100 and 150 give 100 + 50 x 1724 / 3276 = 126
            // percent.
            const int64_t k = knots[m] + (static_cast<int64_t>(knots[m + 1] - knots[m]) * (h - seg * m)) / seg;
            // The detail takes the tone gain as well as its own strength. With h = 5000, d = 200,
            // k = 126 and t = 1023: (200 x 1288 + 5115000 + 512) / 1024 = 5247. The 512 rounds to
            // nearest, and a strongly negative detail is caught by the clamp to 0.
            const int64_t out = (d * (k * t / 100) + h * t + 512) / 1024;
            img[col] = static_cast<uint16_t>(std::clamp<int64_t>(out, 0, maxVal));
        }
    }
    if (dump == 1) {
        SaveUint16Ppm("/data/vendor/camera/img/output/slight_drc_result.ppm", image, width, height, stride, bitDepth);
        WriteBufToFile(image, width * 2, height, stride * 2, "/data/vendor/camera/img/output/slight_drc_result.dat",
                       0, 1);
    }
    save_uint16_ppm((g_dumpDir + "drc3-1slightdrc_result.ppm").c_str(), image, width, height, stride, 14);
    FreeWithTag(block, __FUNCTION__);
    return 0;
}
