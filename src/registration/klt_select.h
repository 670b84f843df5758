// KLT good-feature selection on an 8-bit grey image.
//
// The image inside the context's border is cut into divnum_x x divnum_y blocks; every block
// gives up to fnum_block features, strongest first, each at least minFeatureDistance (inside
// the block) from those already taken there. The score of a position is
//   s = gxx + gyy - 2 |gxy| - |gxx - gyy|   (truncated to 16 bits),
// a square-root-free lower estimate of twice the smaller eigenvalue of the structure matrix,
// whose entries are box means of radius windowWidth / 2 of the gradient products. Only every
// second pixel in each direction is scored, and a score must exceed min_eigenvalue.
//
// Work split: the gradient products in four row bands on the worker pool, the block search in
// one band of block rows (four or fewer rows) or four. Results do not depend on scheduling.
#pragma once
#include <cstdint>

#include "registration/klt_context.h"

// Selects features into every slot of the list: the candidates of band 0 first, each band's in
// the order found, then empty slots (-1, -1, -1). `imgTmp` holds four int16 planes of w x h
// (scratch). The window fields of the context are normalised and written back. Returns 0 or the
// negative status of KltSelectGoodFeaturesCore.
int KltSelectGoodFeatures(KLTTrackingContext* context, const unsigned char* image, int16_t* imgTmp, int stride,
                          int width, int height, KLTFeatureList* features);
// The work of the above: 0, -995 (a missing or unusable argument), -1000 (work memory), -989 (a
// checked copy or fill), or the status of a failed box filter.
int KltSelectGoodFeaturesCore(KLTTrackingContext* context, const unsigned char* image, int16_t* imgTmp, int stride,
                              int width, int height, KLTFeatureList* features);

// ---- gradient products ----

// gx x gx, gx x gy and gy x gy for rows 1 to height - 2 of the dense image (rows `width`
// apart) into three int16 planes of the same layout, in four row bands on the pool.
void SelectFeaturesGradParallel(const unsigned char* image, int width, int height, int16_t* gxx, int16_t* gxy,
                                int16_t* gyy);

// One row, above/row/below the image rows y - 1, y, y + 1: for 1 <= x <= width - 2
//   vx = A[x+1] + B[x+1] + 2 (M[x+1] - M[x-1]) - A[x-1] - B[x-1],
//   vy = B[x-1] + B[x+1] + 2 (B[x] - A[x]) - A[x-1] - A[x+1],
//   g = clamp((v * 16384 + 32768) >> 16, -128, 127),
// and 0 in columns 0 and width - 1. The vector form computes 16 columns at a time and gives
// exactly the scalar form's values.
void GradientProductRowScalar(const unsigned char* above, const unsigned char* row, const unsigned char* below,
                              int width, int16_t* gxx, int16_t* gxy, int16_t* gyy);
void GradientProductRow(const unsigned char* above, const unsigned char* row, const unsigned char* below, int width,
                        int16_t* gxx, int16_t* gxy, int16_t* gyy);

struct GradientProductTask {
    const unsigned char* image;
    int width;
    int firstRow;
    int endRow;  // exclusive
    int16_t* gxx;
    int16_t* gxy;
    int16_t* gyy;
};
// Pool task body over one row band (pins its worker to the large cores).
void GradientProductWorker(void* task, int taskIndex);

// ---- block search ----

// One band of block rows. The blocks start at columns x0, x0 + bw, ... up to
// width - x0 - bw and at rows firstRow, firstRow + bh, ... up to lastRow.
struct SelectBand {
    int y0;              // first block row of the image; not read by the task
    int x0;              // first block column
    int blockWidth;      // bw
    int blockHeight;     // bh
    int height;
    int width;
    const int16_t* gxx;  // filtered planes, rows `width` apart
    const int16_t* gxy;
    const int16_t* gyy;
    int firstRow;        // first block-row start of the band
    int lastRow;         // last block-row start, inclusive
    int sampleSpacing;   // 1: every second pixel in both directions
    int fnumBlock;
    int minEigenvalue;
    int minDistance;
    unsigned char* mask;  // bw x bh
    int16_t* score;       // bw x bh
    int found;            // out: candidates written
    int32_t* candidates;  // out: {x, y, score} per candidate
    int capacity;         // candidates the list holds; the band stops when it is full
};
// Pool task body over one band (pins its worker to the large cores).
void CalFeatureCaller(void* band, int taskIndex);
// The same search on the calling thread, without pinning it.
void CalFeatureBand(SelectBand* band);
