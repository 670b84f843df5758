// Box means and value-spreading morphology on 8- and 16-bit planes.
//
// Box means replace every sample by the rounded mean (S + n / 2) / n of the square window of
// radius r around it. The clipped members cut the window at the plane's edges and average the
// n samples inside; the replicated members clamp coordinates to the nearest edge and always
// average the full (2r + 1)^2 window. Division is unsigned for unsigned planes and truncates
// toward zero for signed ones. Interior samples are computed in vector lanes with the
// multiply-and-shift of GetDivisionMultiplier; the results equal the division.
//
// Source and destination may be the same plane (the source is copied first). Strides count
// elements and must be at least the width. Radii: 0 to 127 for 8-bit and signed 16-bit planes,
// 0 to 90 for unsigned 16-bit planes ((2r + 1)^2 x 65535 < 2^31); the clipped members need at
// least 2r + 1 rows and columns.
//
// Statuses: 0; -995 bad argument; -1000 a pool block could not be had; -989 a checked copy or
// fill failed.
#pragma once
#include <cstdint>

constexpr int kBoxMaxRadius = 127;
constexpr int kBoxMaxRadiusU16 = 90;
constexpr int kBoxColSumPad = 8;  // zero entries after the last column of a column-sum row
constexpr int kBoxBandNum = 4;    // bands of the 16-bit members

// For 2 <= n <= 2^31: (x * multiplier) >> (32 + shift) == floor(x / n) for 0 <= x < 2^31.
// n below 2 has no such pair: both outputs are 0 and callers divide instead.
void GetDivisionMultiplier(unsigned n, unsigned* multiplier, unsigned* shift);

// ---- clipped border, one running pass ----
int BoxfilterU8(const unsigned char* pSrc, unsigned char* pDst, int width, int height, int dstStride, int srcStride,
                int radius);
int BoxFilteringUint8(const unsigned char* src, unsigned char* dst, int width, int height, int radius);

// ---- clipped border, the middle rows in four bands on the worker pool ----
// colSums: the caller's 4 x (width + 8) entries, one column-sum row per band; cleared here.
int BoxFilteringU16(const uint16_t* src, uint16_t* dst, int width, int height, int radius, int32_t* colSums);
int BoxFilteringS16(const int16_t* src, int16_t* dst, int width, int height, int radius, int32_t* colSums);
int BoxFilteringU16(const uint16_t* src, uint16_t* dst, int width, int height, int srcStride, int dstStride,
                    int radius, int32_t* colSums);
int BoxFilteringS16(const int16_t* src, int16_t* dst, int width, int height, int srcStride, int dstStride,
                    int radius, int32_t* colSums);

// One band of a 16-bit member: rows [firstRow, endRow) of the middle rows. A band with task
// index 0 continues from the column sums the calling thread left in its row; the others build
// theirs from rows firstRow - radius to firstRow + radius.
struct BoxBandArgs {
    const void* src;
    void* dst;
    int width;
    int srcStride;  // strided tasks only; the packed tasks use width
    int dstStride;
    int firstRow;
    int endRow;
    int radius;
    int32_t* colSums;  // the band's width + 8 entries
};
// Pool tasks (argument record, task index); they pin their worker to the large cores.
void BoxFilteringU16Task(void* args, int taskIndex);
void BoxFilteringS16Task(void* args, int taskIndex);
void BoxFilteringU16StrideTask(void* args, int taskIndex);
void BoxFilteringS16StrideTask(void* args, int taskIndex);

// ---- replicated border (any plane of at least one sample; one stride for both planes) ----
int BoxfilterIterS16(const int16_t* src, int16_t* dst, int width, int height, int stride, int radius);
// (The 8-argument BoxfilterU16 of the guided filters is in box_iter.h.)
int BoxfilterU16(const uint16_t* src, uint16_t* dst, int width, int height, int stride, int radius);
// The same two under another name with the log lines of the chosen family: kBoxMem
// (" %s malloc boxMem failed", "Function:%s, memcpy_s failed, err = %d", the two above),
// kIterBoxMem or kIterBOXmem (" %s malloc boxMem failed" or " %s malloc BOXmem failed", then
// "memcpy_s return error, %s"; the iterated box means of box_iter.h).
enum class BoxReplicatedLines { kBoxMem, kIterBoxMem, kIterBOXmem };
int BoxReplicatedS16(const int16_t* src, int16_t* dst, int width, int height, int stride, int radius,
                     const char* name, BoxReplicatedLines lines);
int BoxReplicatedU16(const uint16_t* src, uint16_t* dst, int width, int height, int stride, int radius,
                     const char* name, BoxReplicatedLines lines);

// ---- value spreading ----
// In place: every sample whose window (columns x +- kWidth, rows y +- kHeight, cut to the
// plane) holds a sample equal to value becomes value; the others keep theirs. Radii 0 to 255,
// width >= 2 kWidth + 1, height >= 2 kHeight + 1. Counts are 16-bit, exact for every radius.
int ErosionDilationFunctionOpt(unsigned char* image, int width, int height, int stride, int kWidth, int kHeight,
                               unsigned char value);
// Writes image row `row` from the count row (matches per column in the vertical window).
void ErosionDilationRowOpt(unsigned char* image, const unsigned char* copy, const uint16_t* counts, int kWidth,
                           unsigned char value, int row, int width, int stride);

// The counting code of the value spreading (also behind ErosionDilation of mask_morphology.h).
// counts[x] += (add[x] == value) - (sub[x] == value); either row may be null.
void UpdateMatchCounts(uint16_t* counts, const unsigned char* add, const unsigned char* sub, int width,
                       unsigned char value);
// One result row: out[x] = value where counts[x - kWidth .. x + kWidth], cut to the row, hold a
// match, else in[x]. counts holds width + 8 entries, those after the row zero; any kWidth >= 0.
// lanes: the middle columns eight at a time (the same results).
void SpreadRow(unsigned char* out, const unsigned char* in, const uint16_t* counts, int kWidth, unsigned char value,
               int width, bool lanes);
