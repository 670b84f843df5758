// Plane conversions split over the worker pool in fixed stripes: float samples to 14-bit
// integers, a 16-bit Bayer raw into its four colour planes with a 2 x 2 binned plane, and the
// block means of three stacked 16-bit colour planes, plain or after a per-channel de-gain.
//
// Stripes: with R rows of work, task t of four covers rows t (R / 4) up to (t + 1) (R / 4), the
// last task up to R. The drivers give every task the same argument record and wait for all of
// them in order; each task writes only its own rows or plane. The stripe bodies can be called
// alone with their stripe index.
//
// Layouts (strides count samples unless named):
//   stacked colour planes: three planes of height rows, plane k starting at k x height x stride;
//   down-sampled planes by a factor n (2 for mode 3, 1 for any other mode): width / n by
//   height / n samples, rows padded to (width / n) rounded up to 64, plane k starting at
//   k x (height / n) x that stride (a three-plane 16-bit Pic);
//   Bayer split: four dense planes of (width / 2) x (height / 2), stacked in the order (even row,
//   even column), (even row, odd column), (odd row, even column), (odd row, odd column), and a
//   separate binned plane of the same size.
// The drivers do not check that the destinations are large enough: the caller sizes them.
#pragma once
#include <cstdint>

constexpr int kStripeTasks = 4;
constexpr int kRgbModeHalf = 3;  // the mode whose factor is 2

// Padded row stride of a plane of `width` samples.
constexpr int StripeRowStride(int width) { return (width + 63) / 64 * 64; }

// ---- float to 14 bits ----
// Source rows hold width x channels floats (dense); destination row r starts at
// r x channels x dstStride. v becomes trunc(v x scale x 16383 + 0.5) limited to 0 .. 16383, the
// limit applied before the conversion (NaN gives 0).
struct FloatToQ14Args {
    const float* src;
    uint16_t* dst;
    int width;
    int height;
    int dstStride;  // pixels
    int channels;
    int scale;
};
void FloatToQ14Mt(const float* src, uint16_t* dst, int width, int height, int dstStride, int channels, int scale);
void FloatToQ14Stripe(const float* src, uint16_t* dst, int width, int height, int dstStride, int channels, int scale,
                      int index);
void FloatToQ14Task(void* args, int index);

// ---- Bayer split and 2 x 2 binning ----
// Every complete 2 x 2 cell (i, j) goes to position (i, j) of the four planes; the binned plane
// gets (p + q + r + s + 2) >> 2. Stripe t takes the row pairs from t (height / 4) to
// (t + 1) (height / 4), both rounded down to even, the last up to the last complete pair.
// 0, or -995 for a null plane (logged, no task started).
struct BinningSplitArgs {
    const uint16_t* src;
    uint16_t* planes;
    uint16_t* binned;
    int width;
    int height;
};
int BinningSplitRaw(const uint16_t* src, uint16_t* planes, uint16_t* binned, int width, int height);
void BinningSplitNeonMt(const uint16_t* src, uint16_t* planes, uint16_t* binned, int width, int height, int index);
void BinningSplitTask(void* args, int index);

// ---- block means of stacked colour planes ----
// R = 3 x (height / n) output rows counted across the planes; output row r of plane k is the
// n x n block mean (S + n n / 2) / (n n) of source rows k x height + r n .. + n - 1.
struct MeanDownSampleRgbArgs {
    const uint16_t* src;
    uint16_t* dst;
    int width;
    int height;
    int srcStride;
    int factor;
};
void MeanDownSampleRgbMt(const uint16_t* src, uint16_t* dst, int width, int height, int srcStride, int mode);
void MeanDownSampleRgbStripe(const uint16_t* src, uint16_t* dst, int width, int height, int srcStride, int factor,
                             int index);
void MeanDownSampleRgbTask(void* args, int index);

// ---- de-gain, clip and block means ----
// Three tasks, task a over colour plane a: the integer gain trunc(2048 / gain a) (limited to
// INT_MAX), every sample v mapped to min((v x gain + 1024) >> 11, 2^bits - 1) in 64 bits, then
// the n x n block means of the mapped values. A gain that is not finite or not above 0 leaves its
// plane unwritten (logged). Bit depths above 16 clip at 65535, below 1 at 0.
struct DeGainMeanDownSampleArgs {
    const uint16_t* src;
    uint16_t* dst;
    int width;
    int height;
    int srcStride;
    int factor;
    int upper;
    float gains[3];
};
void DeGainMeanDownSampleRgbMt(const uint16_t* src, uint16_t* dst, int width, int height, int srcStride, int mode,
                               int bits, float gain0, float gain1, float gain2);
// One plane: output rows (width / n) rounded up to 64 apart.
void DeGainMeanDownSamplePlane(const uint16_t* src, uint16_t* dst, int width, int height, int srcStride, int factor,
                               int upper, int gain);
void DeGainMeanDownSampleTask(void* args, int index);
