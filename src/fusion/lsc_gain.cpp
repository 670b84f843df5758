/*
 * Carries lens-shading gains from a coarse 49 x 37 grid to single pixels, and divides RGB images
 * by such gains or multiplies raw cells with them. The bilinear path walks grid cells along with
 * the pixels and yields a gain image in Bayer order, the layout DivLSC reads. The bicubic path
 * needs PadLscGrid first, since BuildLscGrid65 takes node values from the padded grid and only
 * cell sizes from the 49 x 37 one. No state is kept between calls, and the caller owns and sizes
 * the buffers. The last routines, for black level, luma blending and window limiting, use no grid.
 */
#include "fusion/lsc_gain.h"

#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "common/securec.h"
#include "resample/bayer_raw.h"

namespace {

// Lets one bilinear core serve both grid sizes; nodes is also the distance in ints from one
// channel's values to the next.
struct GridShape {
    int cols;
    int rows;
    int nodes;
};
constexpr GridShape kShape49 = {kLsc49Cols, kLsc49Rows, kLsc49Nodes};
constexpr GridShape kShape65 = {kLsc65Cols, kLsc65Rows, kLsc65Nodes};

int ClampInt(int v, int lo, int hi)
{
    return std::min(std::max(v, lo), hi);
}

// Bilinear sample from the two products (offset x reciprocal) in Q15; cells and indices limited
// to the grid. 64-bit products keep hostile grids defined.
int BilinearCore(const GridShape& g, int cellX, int cellY, int64_t fx, int64_t fy, int channel, const int* grid)
{
    // The last usable cell is cols - 2, because the sample also reads the node one column right
    // and one row below.
    cellX = ClampInt(cellX, 0, g.cols - 2);
    cellY = ClampInt(cellY, 0, g.rows - 2);
    const int* v = grid + static_cast<size_t>(ClampInt(channel, 0, kLscChannels - 1)) * g.nodes;
    auto at = [&](int row, int col) { return static_cast<int64_t>(v[std::min(row * g.cols + col, g.nodes - 1)]); };
    const int64_t t0 = at(cellY, cellX);
    // Adding 16384, half of 1 << 15, rounds the Q15 product to nearest. Nodes 1000 and 1100 in a
    // 100 pixel cell at offset 50: the reciprocal is 327, fx is 16350, the step is 50 and top
    // becomes 1050.
    const int64_t top = t0 + ((fx * (at(cellY, cellX + 1) - t0) + 16384) >> 15);
    const int64_t b0 = at(cellY + 1, cellX);
    const int64_t bottom = b0 + ((fx * (at(cellY + 1, cellX + 1) - b0) + 16384) >> 15);
    return static_cast<int>(top + ((fy * (bottom - top) + 16384) >> 15));
}

// Blue offset in the 2 x 2 cell (quad codes halved) and the cell shift.
void CellLayout(int patternCode, int* bx, int* by, int* shift)
{
    int x = 0;
    int y = 0;
    GetBChannelOffset(static_cast<uint8_t>(patternCode), &x, &y);
    const bool quad = patternCode >= 5 && patternCode <= 8;
    // The 2 x 2 cell logic needs an offset of 0 or 1 per axis, so a quad offset of 2 pixels
    // becomes 1. The callers then treat quad and plain patterns alike except for the shift.
    if (quad) {
        x /= 2;
        y /= 2;
    }
    *bx = x & 1;
    *by = y & 1;
    *shift = quad ? 2 : 1;
}

uint16_t Limit(float v, float maxv)
{
    // Written as a negated comparison so that NaN also ends as 0; converting NaN or a negative
    // float to uint16_t would be undefined. Values above 0 lose their fraction, they are not
    // rounded.
    if (!(v > 0.0f)) {
        return 0;
    }
    return static_cast<uint16_t>(std::min(v, maxv));
}

}  // namespace

// The low bits of x and y pick one of four positions, and the pattern code picks the row of the
// table. Code 0 at pixel (1, 0) gives index 1 and so channel 0. Codes outside 0..2, the quad ones
// included, share the last row.
int LscChannelOfPixel(int x, int y, int patternCode)
{
    static const int kTable[4][4] = {{1, 0, 2, 3}, {0, 1, 3, 2}, {2, 3, 1, 0}, {3, 2, 0, 1}};
    const int index = (x & 1) + 2 * (y & 1);
    const int row = patternCode >= 0 && patternCode <= 2 ? patternCode : 3;
    return kTable[row][index];
}

// Reciprocals are 32767 / size, so an offset of a full cell stays just below 1.0 in Q15. The
// product is widened to 64 bits before it is formed.
int LscGridBilinear49(int cellX, int cellY, int dx, int dy, int recipW, int recipH, int channel, const int* grid49)
{
    return BilinearCore(kShape49, cellX, cellY, static_cast<int64_t>(dx) * recipW, static_cast<int64_t>(dy) * recipH,
                        channel, grid49);
}

int LscGridBilinear65(int cellX, int cellY, int dx, int dy, int recipW, int recipH, int channel, const int* grid65)
{
    return BilinearCore(kShape65, cellX, cellY, static_cast<int64_t>(dx) * recipW, static_cast<int64_t>(dy) * recipH,
                        channel, grid65);
}

// The four weights sum to 1, so a flat grid stays flat. At t = 0 they are 0, 1, 0, 0, which
// returns the second node exactly; at t = 0.5 they are -0.0625, 0.5625, 0.5625, -0.0625. The
// negative outer weights mean a result can overshoot its neighbours.
void CatmullRomWeights(float* w0, float* w1, float* w2, float* w3, float t)
{
    const float t2 = t * t;
    const float t3 = t2 * t;
    *w0 = (2.0f * t2 - t3 - t) / 2.0f;
    *w1 = (3.0f * t3 - 5.0f * t2) / 2.0f + 1.0f;
    *w2 = (-3.0f * t3 + 4.0f * t2 + t) / 2.0f;
    *w3 = (t3 - t2) / 2.0f;
}

int LscGridBicubic(int col, int row, int dx, int dy, int channel, int cellW, int cellH, const int* grid19)
{
    // A cell of size 0 gets fraction 0, which selects its start node and avoids the division.
    const float tx = cellW != 0 ? static_cast<float>(dx) / static_cast<float>(cellW) : 0.0f;
    const float ty = cellH != 0 ? static_cast<float>(dy) / static_cast<float>(cellH) : 0.0f;
    float wx[4];
    float wy[4];
    CatmullRomWeights(&wx[0], &wx[1], &wx[2], &wx[3], tx);
    CatmullRomWeights(&wy[0], &wy[1], &wy[2], &wy[3], ty);
    const int* v = grid19 + static_cast<size_t>(ClampInt(channel, 0, kLscChannels - 1)) * kLscPadNodes;
    // The border shifts every node by one, so padded index (col, row) is the node before the
    // cell's own top left corner. That corner is then the second of four in both directions, where
    // the weight is 1 at offset 0.
    const int base = col + kLscPadCols * row;
    float sum = 0.0f;
    for (int k = 0; k < 4; ++k) {
        float rowSum = 0.0f;
        for (int j = 0; j < 4; ++j) {
            // The clamp acts on the flat index, not on row and column: it keeps reads inside the
            // channel, but a col beyond the grid runs on into the next row.
            rowSum += wx[j] * static_cast<float>(v[ClampInt(base + kLscPadCols * k + j, 0, kLscPadNodes - 1)]);
        }
        // Each row sum drops its fraction before the vertical pass, and the final cast drops it
        // again. Changing either to rounding shifts the gains slightly.
        sum += wy[k] * std::trunc(rowSum);
    }
    return static_cast<int>(sum);
}

int LscGridBicubicByCell(int col, int row, int dx, int dy, int channel, const int* grid49, const int* grid19)
{
    // Only the size lookup is limited to the 48 x 36 cells; col and row go on unchanged as the
    // first padded node.
    const int cellW = grid49[kLsc49CellW + ClampInt(col, 0, kLsc49Cols - 2)];
    const int cellH = grid49[kLsc49CellH + ClampInt(row, 0, kLsc49Rows - 2)];
    return LscGridBicubic(col, row, dx, dy, channel, cellW, cellH, grid19);
}

void PadLscGrid(const int* grid49, int* grid19)
{
    constexpr int kStep = 3;
    constexpr int kInCols = kLscPadCols - 2;  // 17
    constexpr int kInRows = kLscPadRows - 2;  // 13
    for (int c = 0; c < kLscChannels; ++c) {
        const int* src = grid49 + static_cast<size_t>(c) * kLsc49Nodes;
        int* dst = grid19 + static_cast<size_t>(c) * kLscPadNodes;
        auto at = [dst](int r, int x) -> int& { return dst[r * kLscPadCols + x]; };
        for (int r = 0; r < kInRows; ++r) {
            for (int x = 0; x < kInCols; ++x) {
                // Steps of 3 over 17 columns reach source columns 0 to 48, and over 13 rows source
                // rows 0 to 36, so both outer edges of the grid are kept.
                at(r + 1, x + 1) = src[kStep * r * kLsc49Cols + kStep * x];
            }
        }
        const int last = kLscPadCols - 1;
        const int bottom = kLscPadRows - 1;
        for (int r = 1; r < bottom; ++r) {
            // Continues the slope of the two nearest inner nodes: 1000 at the edge and 1040 inside
            // give 960. Bicubic samples in the outer cells need this extra node.
            at(r, 0) = 2 * at(r, 1) - at(r, 2);
            at(r, last) = 2 * at(r, last - 1) - at(r, last - 2);
        }
        for (int x = 1; x < last; ++x) {
            at(0, x) = 2 * at(1, x) - at(2, x);
            at(bottom, x) = 2 * at(bottom - 1, x) - at(bottom - 2, x);
        }
        // Corners extrapolate along the diagonal from inner nodes only, so they don't depend on
        // the edge loops above.
        at(0, 0) = 2 * at(1, 1) - at(2, 2);
        at(0, last) = 2 * at(1, last - 1) - at(2, last - 2);
        at(bottom, 0) = 2 * at(bottom - 1, 1) - at(bottom - 2, 2);
        at(bottom, last) = 2 * at(bottom - 1, last - 1) - at(bottom - 2, last - 2);
    }
}

namespace {

// Pixel start of every third cell boundary of the 49 x 37 grid along one axis: the padded grid's
// node positions (count + 1 entries).
void CoarseEdges(const int* sizes, int cells, int* edges)
{
    int pos = 0;
    for (int i = 0; i <= cells / 3; ++i) {
        edges[i] = pos;
        for (int k = 0; k < 3 && 3 * i + k < cells; ++k) {
            // Negative sizes count as 0, which keeps the edges from ever decreasing; FindCell's
            // search relies on that order.
            pos += std::max(sizes[3 * i + k], 0);
        }
    }
}

// Coarse cell holding pixel p and the offset in it.
void FindCell(const int* edges, int cells, int p, int* cell, int* offset, int* size)
{
    int c = 0;
    // Cells of size 0 are passed over, since their end equals their start. A position at the far
    // image edge stays in the last cell with offset equal to size, so the fraction there is 1.
    while (c < cells - 1 && p >= edges[c + 1]) {
        ++c;
    }
    *cell = c;
    *offset = p - edges[c];
    *size = edges[c + 1] - edges[c];
}

}  // namespace

void BuildLscGrid65(int W, int H, const int* grid49, const int* grid19, int* grid65)
{
    const int cellsX = kLsc65Cols - 1;
    const int cellsY = kLsc65Rows - 1;
    for (int i = 0; i < cellsX; ++i) {
        // The last cell takes the remainder so that the widths add up to W. For W = 4000 the first
        // 63 cells are 62 wide and the last is 94. Below 64 pixels all but the last are 0 wide and
        // get reciprocal 0.
        const int size = i < cellsX - 1 ? W / cellsX : W - (cellsX - 1) * (W / cellsX);
        grid65[kLsc65CellW + i] = size;
        grid65[kLsc65RecipW + i] = size != 0 ? 32767 / size : 0;
    }
    for (int i = 0; i < cellsY; ++i) {
        const int size = i < cellsY - 1 ? H / cellsY : H - (cellsY - 1) * (H / cellsY);
        grid65[kLsc65CellH + i] = size;
        grid65[kLsc65RecipH + i] = size != 0 ? 32767 / size : 0;
    }
    constexpr int kCoarseX = (kLsc49Cols - 1) / 3;  // 16
    constexpr int kCoarseY = (kLsc49Rows - 1) / 3;  // 12
    int edgesX[kCoarseX + 1];
    int edgesY[kCoarseY + 1];
    // Three fine cells make one coarse cell, matching the nodes PadLscGrid keeps. These edges and
    // the new node positions are both in pixels, so the 49 x 37 cell sizes must describe the same
    // W x H image.
    CoarseEdges(grid49 + kLsc49CellW, kLsc49Cols - 1, edgesX);
    CoarseEdges(grid49 + kLsc49CellH, kLsc49Rows - 1, edgesY);
    int py = 0;
    for (int r = 0; r < kLsc65Rows; ++r) {
        int cy = 0;
        int oy = 0;
        int sy = 0;
        FindCell(edgesY, kCoarseY, py, &cy, &oy, &sy);
        int px = 0;
        for (int c = 0; c < kLsc65Cols; ++c) {
            int cx = 0;
            int ox = 0;
            int sx = 0;
            FindCell(edgesX, kCoarseX, px, &cx, &ox, &sx);
            for (int ch = 0; ch < kLscChannels; ++ch) {
                grid65[ch * kLsc65Nodes + r * kLsc65Cols + c] = LscGridBicubic(cx, cy, ox, oy, ch, sx, sy, grid19);
            }
            // There is one node more than there are cells, so the last node has no width to add.
            if (c < cellsX) {
                px += grid65[kLsc65CellW + c];
            }
        }
        if (r < cellsY) {
            py += grid65[kLsc65CellH + r];
        }
    }
}

void LscHwUseRawInfo(int16_t* gain, int W, int H, int step, int patternCode, const int* grid49)
{
    LOGI("Enter %s", __func__);
    const int* recipW = grid49 + kLsc49RecipW;
    const int* recipH = grid49 + kLsc49RecipH;
    const int* cellW = grid49 + kLsc49CellW;
    const int* cellH = grid49 + kLsc49CellH;
    int cellRow = 0;
    int rowStart = 0;
    int rowEnd = cellH[0];
    for (int y = 0; y < H; ++y) {
        // Rows only move forward, so the cell index advances with y and needs no search. A while
        // loop is used because a cell may be 0 high; rows beyond the summed heights stay in the
        // last cell and extrapolate.
        while (y >= rowEnd && cellRow < kLsc49Rows - 2) {
            rowStart = rowEnd;
            ++cellRow;
            rowEnd += cellH[cellRow];
        }
        const int64_t fy = static_cast<int64_t>(recipH[cellRow]) * (y - rowStart);
        int cellCol = 0;
        int colStart = 0;
        int colEnd = cellW[0];
        for (int x = 0; x < W; ++x) {
            while (x >= colEnd && cellCol < kLsc49Cols - 2) {
                colStart = colEnd;
                ++cellCol;
                colEnd += cellW[cellCol];
            }
            const int64_t fx = static_cast<int64_t>(recipW[cellCol]) * (x - colStart);
            const int channel = LscChannelOfPixel(x, y, patternCode);
            gain[static_cast<size_t>(y) * step + x] =
                static_cast<int16_t>(BilinearCore(kShape49, cellCol, cellRow, fx, fy, channel, grid49));
        }
    }
    LOGI("Exit %s", __func__);
}

int InterpLscGain(int16_t* gain, int W, int H, int step, int patternCode, const int* grid49)
{
    LOGI("Enter %s", __func__);
    LscHwUseRawInfo(gain, W, H, step, patternCode, grid49);
    if (H > 0 && W > 0) {
        // Rounds up to a multiple of 16: H = 1000 gives 1008, so 8 rows are added. The buffer must
        // hold the padded rows, not just H.
        const int padded = (H + 15) / 16 * 16;
        const int16_t* last = gain + static_cast<size_t>(H - 1) * step;
        const size_t bytes = static_cast<size_t>(W) * sizeof(int16_t);
        for (int y = H; y < padded; ++y) {
            if (memcpy_s(gain + static_cast<size_t>(y) * step, bytes, last, bytes) != 0) {
                LOGE("memcpy_s return error, %s \n", __func__);
                return -989;
            }
        }
    }
    LOGI("Exit %s", __func__);
    return 0;
}

void DivLSC(uint16_t* image, int W, int H, int stride, const uint16_t* gainImage, int gainStride, int patternCode,
            int bitWidth, bool interleaved)
{
    int bx = 0;
    int by = 0;
    int s = 1;
    CellLayout(patternCode, &bx, &by, &s);
    LOGI("lscGain : %p; height: %d; width: %d; stride: %d; b_x_offset: %d; b_y_offset: %d;   \n",
         static_cast<const void*>(gainImage), H, W, stride, bx, by);
    const float maxv = bitWidth > 0 ? static_cast<float>((1 << std::min(bitWidth, 16)) - 1) : 0.0f;
    const size_t plane = static_cast<size_t>(H) * stride;
    auto g = [&](int row, int col) { return static_cast<int>(gainImage[static_cast<size_t>(row) * gainStride + col]); };
    for (int y = 0; y < H; ++y) {
        // Finds the top row of the 2 x 2 gain cell for this pixel. Row 5 maps to gain row 4 with
        // shift 1, and to row 2 for quad codes, whose 4 x 4 pixel blocks share one cell. Whole
        // cells are read, so an odd H needs one gain row more.
        const int cy = 2 * (y >> s);
        for (int x = 0; x < W; ++x) {
            const int cx = 2 * (x >> s);
            // Red lies diagonally opposite blue, and the greens fill the other two places. Their
            // gains are summed, not averaged, which the scale of 2048 makes up for: 800 with green
            // gains 2048 and 2048 becomes 800 x 2048 / 4096 = 400.
            const int gains[3] = {g(cy + 1 - by, cx + 1 - bx), g(cy + 1 - by, cx + bx) + g(cy + by, cx + 1 - bx),
                                  g(cy + by, cx + bx)};
            static const float kScale[3] = {1024.0f, 2048.0f, 1024.0f};
            const size_t at = static_cast<size_t>(y) * stride + x;
            for (int c = 0; c < 3; ++c) {
                uint16_t& v = interleaved ? image[3 * at + c] : image[c * plane + at];
                if (maxv <= 0.0f) {
                    v = 0;
                } else if (gains[c] > 0) {
                    v = Limit(static_cast<float>(v) * kScale[c] / static_cast<float>(gains[c]), maxv);
                }
            }
        }
    }
}

namespace {

void MulCore(uint16_t* rgbOut, int W, int H, int outStride, const uint16_t* raw, int rawStride, int patternCode,
             int maxValue, int s)
{
    int bx = 0;
    // The cell shift comes from the caller here, so the one CellLayout derives is dropped.
    int by = 0;
    int unused = 0;
    CellLayout(patternCode, &bx, &by, &unused);
    const float maxv = static_cast<float>(maxValue);
    auto r = [&](int row, int col) { return static_cast<float>(raw[static_cast<size_t>(row) * rawStride + col]); };
    for (int y = 0; y < H; ++y) {
        const int cy = 2 * (y >> s);
        for (int x = 0; x < W; ++x) {
            const int cx = 2 * (x >> s);
            uint16_t* px = rgbOut + 3 * (static_cast<size_t>(y) * outStride + x);
            if (maxValue < 1) {
                px[0] = px[1] = px[2] = 0;
                continue;
            }
            const float red = r(cy + 1 - by, cx + 1 - bx);
            const float greens = r(cy + 1 - by, cx + bx) + r(cy + by, cx + 1 - bx);
            const float blue = r(cy + by, cx + bx);
            // The gains are overwritten by the result, so a second call on the same buffer would
            // take pixel values for gains. A raw value of 500 with gain 2048 gives 1000; the two
            // greens are summed and divided by 2048 to match.
            px[0] = Limit(red * px[0] / 1024.0f, maxv);
            px[1] = Limit(greens * px[1] / 2048.0f, maxv);
            px[2] = Limit(blue * px[2] / 1024.0f, maxv);
        }
    }
}

bool IsQuad(int patternCode)
{
    return patternCode >= 5 && patternCode <= 8;
}

}  // namespace

void MulLscGainToRgb(uint16_t* rgbOut, int W, int H, int outStride, const uint16_t* raw, int rawStride, int patternCode,
                     int bitWidth, int cellShift)
{
    const int maxValue = bitWidth > 0 ? (1 << std::min(bitWidth, 16)) - 1 : 0;
    // With cellShift 1 the raw is read at output scale, or one cell per 4 x 4 block for quad
    // codes; with 0 every output pixel has its own raw cell.
    MulCore(rgbOut, W, H, outStride, raw, rawStride, patternCode, maxValue,
            IsQuad(patternCode) ? 2 * cellShift : cellShift);
}

void MulLscGainToRgb(const LscGainRecord* record)
{
    MulCore(record->out, record->width, record->height, record->outStride, record->raw, record->rawStride,
            record->patternCode, record->maxValue, IsQuad(record->patternCode) ? 2 : 1);
}

void NormalizeRgbBlackLevelF(RgbFloatImage* image)
{
    const size_t pixels = static_cast<size_t>(std::max(image->width, 0)) * std::max(image->height, 0);
    for (size_t i = 0; i < pixels; ++i) {
        for (int k = 0; k < 3; ++k) {
            const float bl = image->blackLevel[k];
            // The black level must be below 1 in each channel, as 1 - bl is the divisor. An input
            // of 0.5 with black 0.0625 gives about 0.467.
            const float v = (image->input[3 * i + k] - bl) / (1.0f - bl);
            image->output[3 * i + k] = std::min(std::max(v, 0.0f), 1.0f);
        }
    }
}

void BlendByLumaWeight(const uint16_t* b, const uint16_t* a, const uint8_t* luma, int32_t* out, int W, int H,
                       int gainB)
{
    int weight[256];
    for (int l = 0; l < 256; ++l) {
        // The ramp meets both ends without a jump: 80 gives 15300 / 60 = 255, 110 gives 127 and
        // 140 gives 0.
        weight[l] = l < 80 ? 255 : (l <= 140 ? (35700 - 255 * l) / 60 : 0);
    }
    const int pitch = (W + 63) / 64 * 64;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const size_t at = static_cast<size_t>(y) * pitch + x;
            if (a == nullptr) {
                // Without a, neither gainB nor the luma image is used.
                out[at] = b[at];
                continue;
            }
            const int64_t w = weight[luma[at]];
            out[at] = static_cast<int32_t>((w * a[at] + static_cast<int64_t>(gainB) * b[at] * (255 - w)) / 255);
        }
    }
}

void ClampToWindowRange(const uint16_t* maxSrc, const uint16_t* minSrc, uint16_t* image, const uint16_t* cond, int W,
                        int H, int stride, int condShift, int radius)
{
    // A shift of 16 or more exceeds every 16-bit cond value, so the image then stays as it is.
    const int64_t threshold = int64_t{1} << ClampInt(condShift, 0, 32);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const size_t at = static_cast<size_t>(y) * stride + x;
            if (cond[at] <= threshold) {
                continue;
            }
            int mx = 0;
            int mn = 65535;
            for (int dy = -radius; dy <= radius; ++dy) {
                const int yy = ClampInt(y + dy, 0, H - 1);
                for (int dx = -radius; dx <= radius; ++dx) {
                    // Coordinates beyond the image repeat its edge samples. The image must not
                    // share memory with maxSrc or minSrc, or changed pixels would enter later
                    // windows.
                    const size_t n = static_cast<size_t>(yy) * stride + ClampInt(x + dx, 0, W - 1);
                    mx = std::max(mx, static_cast<int>(maxSrc[n]));
                    mn = std::min(mn, static_cast<int>(minSrc[n]));
                }
            }
            int v = std::min(static_cast<int>(image[at]), mx);
            // A cond of 512 means a factor of 1: minimum 100 with cond 1024 gives 200. This floor
            // is applied last, so it wins when it lies above the window maximum.
            const int low = std::min((mn * static_cast<int>(cond[at])) >> 9, 16383);
            image[at] = static_cast<uint16_t>(std::max(v, low));
        }
    }
}
