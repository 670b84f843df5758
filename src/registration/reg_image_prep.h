// Registration-image preparation: a 16-bit luminance image equalised by its histogram into 8
// bits, then smoothed by a 5x5 binomial [1 4 6 4 1] filter whose kernel shortens to [1 2 1] / 4
// and [1 1] / 2 at the two outer samples of each row and column.
//
// Source rows are `stride` samples apart, destination and work rows `stride` bytes; width x
// height samples are used.
#pragma once
#include <cstdint>

// range = (maxValue - blackLevel) & 0xFFFF; each sample's index v - blackLevel clamped to
// 0..range; output = min(cumulative count x 255 / (width x height), 255), truncated. Returns 0,
// -1000 (histogram or index image refused, no message), -989 ("memset_s return error, %s ") or
// -995 (missing image, empty size, stride below the width); the destination is written only on 0.
int HistEqualization(const uint16_t* src, unsigned char* dst, int width, int height, int stride, int maxValue,
                     int blackLevel);

// Separable 5x5 binomial smoothing, source -> work (rows) -> destination (columns); the
// destination may be the source. Width and height of at least 4; smaller images are left as
// they are. Interior samples run 16 at a time.
void BinomialFilter5x5U8(const unsigned char* src, unsigned char* dst, unsigned char* work, int width, int height,
                         int stride);
// The same rules one sample at a time.
void BinomialFilter5x5U8Scalar(const unsigned char* src, unsigned char* dst, unsigned char* work, int width,
                               int height, int stride);

// HistEqualization, then on success BinomialFilter5x5U8 in place on the destination with the
// work image; returns the status of HistEqualization.
int HistEqualizationBlur(const uint16_t* src, unsigned char* dst, int width, int height, int stride, int maxValue,
                         int blackLevel, unsigned char* work);
