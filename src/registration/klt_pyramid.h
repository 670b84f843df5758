// Image pyramids of the KLT tracker and the gradient planes of their levels.
//
// A pyramid is an array of L level pointers. Level 0 is a dense copy of the image (w x h); level
// i + 1 is w(i) / ss x h(i) / ss (integer division, ss the subsampling). Every level plane holds
// w(i) x (h(i) + 1) samples with rows w(i) apart: one spare row after the last, cleared at
// allocation. Image levels are 8-bit, gradient levels int16. All planes come from the tracked
// pool.
#pragma once
#include <cstdint>

class CDynamicScheduling;

// Size of level `level` by the integer rule; 0 x 0 for a subsampling below 1.
void KLTPyramidLevelSize(int width, int height, int subsampling, int level, int* levelWidth, int* levelHeight);

// How many of `levels` levels a width x height image can have: a level is added only while the
// one before it is large enough for the mean that makes it (at least 2 x 4 for a subsampling of
// 2, at least max(3, ss) on both sides otherwise). 0 for an empty image, a subsampling below 1
// or levels below 1.
int KLTUsablePyramidLevels(int width, int height, int subsampling, int levels);

// A new pyramid (level array and cleared levels), or null when the pool refuses, a clear fails
// or a size is unusable (levels below 1, subsampling below 1, an empty level).
unsigned char** KLTCreatePyramidU8(int width, int height, int subsampling, int levels);
int16_t** KLTCreatePyramidI16(int width, int height, int subsampling, int levels);

// Fills every level of a pyramid made for these sizes: level 0 from the image (rows `stride`
// bytes apart), each further level from the one before, by the 3x3 mean decimated 2:1 for a
// subsampling of 2 and by a 3x3 box mean sampled at (ss / 2 + ss x, ss / 2 + ss y) otherwise.
// Returns 0, -995 (bad argument), -989 (a checked copy or fill failed), -1000 (no work memory)
// or the failed filter's status.
int KLTComputePyramid(const unsigned char* image, int stride, int width, int height, int subsampling, int levels,
                      unsigned char** pyramid);

// Scharr gradients of one image level (rows `width` apart) into two int16 planes of the same
// layout, for 1 <= x <= width - 2 and 1 <= y <= height - 2, arithmetic shift:
//   gx = ((M[x+1] - M[x-1]) * 10 + (A[x+1] + B[x+1] - A[x-1] - B[x-1]) * 3) >> 1,
//   gy = ((B[x] - A[x]) * 10 + (B[x-1] + B[x+1] - A[x-1] - A[x+1]) * 3) >> 1,
// A, M, B the rows y - 1, y, y + 1. Row 0 is cleared; the last row and the two edge columns are
// not written. The rows are shared out one at a time to four pool tasks; a height of 2 or less
// computes nothing.
void ComputeGradientsParallel(const unsigned char* image, int width, int height, int16_t* gradX, int16_t* gradY);

// One row of the rule above, columns 1 to width - 2.
void KltGradientRow(const unsigned char* above, const unsigned char* row, const unsigned char* below, int width,
                    int16_t* gradX, int16_t* gradY);

// The record of one gradient task.
struct GradientRowsTask {
    const unsigned char* image;
    int width;
    int height;
    int16_t* gradX;
    int16_t* gradY;
    CDynamicScheduling* rows;  // shared by the four tasks
};
// Pool task body (pins its worker to the large cores); task 0 also clears row 0.
void GradientRowsWorker(void* task, int taskIndex);
