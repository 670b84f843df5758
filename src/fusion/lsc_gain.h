// Lens-shading gains on the CPU: samplers over the coarse gain grids, per-pixel gains of a Bayer
// raw, division of a long frame by them (the statement of the GPU division kernels) and their
// multiplication into raw cells, plus two small image routines of the long-frame path.
//
// Grid layouts, all int32:
//   49 x 37: values[4][37][49], reciprocal widths[48], reciprocal heights[36] (Q15, 32767 / size),
//            widths[48], heights[36] in pixels.
//   65 x 49: values[4][49][65], reciprocal widths[64], reciprocal heights[48], widths[64],
//            heights[48].
//   padded:  19 x 15 nodes per channel (a 17 x 13 grid with a one-node border), four channels.
#pragma once
#include <cstdint>

constexpr int kLsc49Cols = 49;
constexpr int kLsc49Rows = 37;
constexpr int kLsc49Nodes = kLsc49Cols * kLsc49Rows;  // 1813 per channel
constexpr int kLsc65Cols = 65;
constexpr int kLsc65Rows = 49;
constexpr int kLsc65Nodes = kLsc65Cols * kLsc65Rows;  // 3185 per channel
constexpr int kLscPadCols = 19;
constexpr int kLscPadRows = 15;
constexpr int kLscPadNodes = kLscPadCols * kLscPadRows;  // 285 per channel
constexpr int kLscChannels = 4;

// Offsets (in ints) of the arrays after the node values.
constexpr int kLsc49RecipW = kLscChannels * kLsc49Nodes;
constexpr int kLsc49RecipH = kLsc49RecipW + kLsc49Cols - 1;
constexpr int kLsc49CellW = kLsc49RecipH + kLsc49Rows - 1;
constexpr int kLsc49CellH = kLsc49CellW + kLsc49Cols - 1;
constexpr int kLsc49Ints = kLsc49CellH + kLsc49Rows - 1;
constexpr int kLsc65RecipW = kLscChannels * kLsc65Nodes;
constexpr int kLsc65RecipH = kLsc65RecipW + kLsc65Cols - 1;
constexpr int kLsc65CellW = kLsc65RecipH + kLsc65Rows - 1;
constexpr int kLsc65CellH = kLsc65CellW + kLsc65Cols - 1;
constexpr int kLsc65Ints = kLsc65CellH + kLsc65Rows - 1;
constexpr int kLscPadInts = kLscChannels * kLscPadNodes;

// Grid channel of a pixel for the pattern code.
int LscChannelOfPixel(int x, int y, int patternCode);

// Bilinear sample inside cell (cellX, cellY) at offset (dx, dy); the node value itself at (0, 0).
int LscGridBilinear49(int cellX, int cellY, int dx, int dy, int recipW, int recipH, int channel, const int* grid49);
int LscGridBilinear65(int cellX, int cellY, int dx, int dy, int recipW, int recipH, int channel, const int* grid65);

void CatmullRomWeights(float* w0, float* w1, float* w2, float* w3, float t);

// Catmull-Rom over the 4 x 4 padded nodes from (col, row), fraction dx / cellW, dy / cellH.
int LscGridBicubic(int col, int row, int dx, int dy, int channel, int cellW, int cellH, const int* grid19);
// The same with the cell size of column col and row row of the 49 x 37 grid.
int LscGridBicubicByCell(int col, int row, int dx, int dy, int channel, const int* grid49, const int* grid19);

// Every third node of the 49 x 37 grid with a linearly extrapolated border.
void PadLscGrid(const int* grid49, int* grid19);
// A 65 x 49 grid over a W x H image, each node the bicubic sample of the padded grid.
void BuildLscGrid65(int W, int H, const int* grid49, const int* grid19, int* grid65);

// Per-pixel gains (rows step samples apart).
void LscHwUseRawInfo(int16_t* gain, int W, int H, int step, int patternCode, const int* grid49);
// The same, then rows H up to H rounded up to 16 repeat row H - 1: 0 or -989.
int InterpLscGain(int16_t* gain, int W, int H, int step, int patternCode, const int* grid49);

// Divides R and B by their Q10 gains and G by the sum of the two green gains (Q11), limited to
// 2^bitWidth - 1; a gain <= 0 leaves its sample as it is. Interleaved (R, G, B per pixel, rows
// 3 x stride samples) or planar (planes H x stride apart).
void DivLSC(uint16_t* image, int W, int H, int stride, const uint16_t* gainImage, int gainStride, int patternCode,
            int bitWidth, bool interleaved);

// The output pixel holds the three gains on entry (R, B Q10, G Q11) and the gained raw cell on exit.
void MulLscGainToRgb(uint16_t* rgbOut, int W, int H, int outStride, const uint16_t* raw, int rawStride, int patternCode,
                     int bitWidth, int cellShift);
struct LscGainRecord {
    int32_t width;
    int32_t height;
    int32_t rawStride;
    int32_t outStride;
    int32_t maxValue;
    const uint16_t* raw;
    const uint16_t* gain;  // not read: the gains travel in the output
    uint16_t* out;
    int32_t patternCode;
};
void MulLscGainToRgb(const LscGainRecord* record);

struct RgbFloatImage {
    int32_t unread;
    int32_t width;
    int32_t height;
    float blackLevel[3];
    const float* input;  // three floats a pixel
    float* output;
};
// (in - black) / (1 - black) per channel, limited to 0..1.
void NormalizeRgbBlackLevelF(RgbFloatImage* image);

// out = (w(L) a + gainB b (255 - w(L))) / 255, w 255 below luma 80 falling to 0 at 140; without a
// the output is b. Luma and out rows are W rounded up to 64 apart, the u16 images likewise.
void BlendByLumaWeight(const uint16_t* b, const uint16_t* a, const uint8_t* luma, int32_t* out, int W, int H,
                       int gainB);
// Where cond > 2^condShift: image limited to the window maximum of maxSrc, then raised to
// min((window minimum of minSrc x cond) >> 9, 16383).
void ClampToWindowRange(const uint16_t* maxSrc, const uint16_t* minSrc, uint16_t* image, const uint16_t* cond, int W,
                        int H, int stride, int condShift, int radius);
