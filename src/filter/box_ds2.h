// 3x3 mean with 2:1 decimation: the next level of an 8-bit image pyramid. Output (i, j) of the
// floor(W / 2) x floor(H / 2) result is the rounded mean (S + n / 2) / n of the 3x3 window
// centred on source column 2j + 1 and row 2i + 1, cut to the image (n = 9 inside, 6 in the last
// column or row of an even width or height, 4 in their corner). Rows are packed; source and
// destination may be the same memory. Images of at least 1001 x 1001 run their row pass in three
// bands on the worker pool.
//
// Statuses: 0; -995 bad argument (radius must be 1, sample rate 2, width >= 2, height >= 4,
// buffer not null); -1000 a pool block could not be had; -989 a checked copy or fill failed.
#pragma once
#include <cstdint>

constexpr int kDs2BandNum = 3;
constexpr int kDs2MinWidth = 2;   // smallest source the mean accepts
constexpr int kDs2MinHeight = 4;
constexpr int kDs2BandMinSide = 1001;  // both sides at least this: banded row pass

// buffer: the caller's 3 x (width + 8) column sums, one row per band; cleared here.
int BoxFilter3x3Ds2U8(const unsigned char* pSrc, unsigned char* pDst, int width, int height, int radius,
                      int sampleRate, uint16_t* buffer);
// A second implementation with the same checks and results.
int BoxFilter3x3Ds2U8Alt(const unsigned char* pSrc, unsigned char* pDst, int width, int height, int radius,
                         int sampleRate, uint16_t* buffer);

// The row pass over the odd centre rows firstRow, firstRow + 2, ... below endRow; colSums holds
// the column sums of rows firstRow - 1 to firstRow + 1 on entry and moves two rows per row.
void BoxFilter3x3Ds2U8Rows(const unsigned char* src, unsigned char* dst, int width, int firstRow, int endRow,
                           int radius, uint16_t* colSums);

struct Ds2BandArgs {
    const unsigned char* src;  // the source or its private copy
    unsigned char* dst;
    int width;
    int height;
    int firstRow;  // first centre row (odd)
    int endRow;    // exclusive
    int radius;
    uint16_t* colSums;  // the band's width + 8 entries, cleared
};
// Pool task of one band: adds rows firstRow - 1 to firstRow + 1, then the row pass.
void BoxFilter3x3Ds2U8Task(void* args, int taskIndex);
