// The older single-threaded KLT selection and tracking, kept beside the pool-based road
// (klt_select.h, klt_track.h), with its own pyramid, gradient and box-filter routines and three
// small image routines. Nothing on the request road calls them.
//
// The names differ from the road's by letter case only: the road uses KltSelectGoodFeatures,
// KltTrackFeatures and KLTComputePyramid; this file holds KLTSelectGoodFeatures,
// KLTTrackFeatures and KltComputePyramid.
//
// They work on the same KLTTrackingContext and KLTFeatureList and give the same feature values:
// the selection scores, block search and spacing are the road's (CalFeatureBand over one band of
// all block rows), the tracking of one feature is KltTrackFeature's general form. Differences:
// - selection box-filters the gradient products with BoxFilter below on the calling thread, fills
//   the list in block order and does not write the normalised windows back;
// - tracking makes every pyramid level from a radius-1 BoxFilter sampled at
//   (ss / 2 + ss x, ss / 2 + ss y) for any subsampling, builds the reference pyramid once (until
//   refPyramidValid is cleared) and tracks the features in list order on the calling thread.
// The reference pyramids in the context have the road's layout (w(i) x (h(i) + 1), spare row
// cleared, size recorded), so either tracker can follow the other on one context.
#pragma once
#include <cstdint>

#include "registration/klt_context.h"

// Logs the request and the result around _KLTSelectGoodFeatures.
int KLTSelectGoodFeatures(KLTTrackingContext* context, const unsigned char* image, int stride, int width, int height,
                          KLTFeatureList* features);
// Every slot of the list: the first candidates in block order, then empty slots. 0, -995 (a
// missing or unusable argument, an image below a box window), -1000 (work memory), -989 (a
// checked copy or fill).
int _KLTSelectGoodFeatures(KLTTrackingContext* context, const unsigned char* image, int stride, int width,
                           int height, KLTFeatureList* features);

// Tracks every valid feature of the list from refImage into image (both width x height, rows
// `stride` bytes apart); other features keep their records, and so do those not reached when a
// feature's windows cannot be had (-1000). The window width is normalised and written back, a
// level count below 1 becomes 1. 0; -995 a missing or unusable argument (also an image whose
// levels cannot be made); -1000 memory (pyramids allocated here are released and
// pyramidsAllocated stays 0); or a failed pyramid step's status.
int KLTTrackFeatures(KLTTrackingContext* context, const unsigned char* refImage, const unsigned char* image,
                     int stride, int width, int height, KLTFeatureList* features);

// Fills the caller's level array (arrayBytes bytes, 16 per level) with `levels` cleared planes of
// w(i) x (h(i) + 1) samples, w(i + 1) = w(i) / ss. 0; -995 an empty level or bad argument; -989
// the array is too small or a clear failed; -1000 the pool refused (levels made are released and
// their entries cleared).
int KltCreatePyramid(int width, int height, int subsampling, int levels, unsigned char** pyramid, int arrayBytes);
int KltCreatePyramid(int width, int height, int subsampling, int levels, int16_t** pyramid, int arrayBytes);

// Level 0 is the image; level j the radius-1 box mean of level j - 1 sampled at
// (ss / 2 + ss x, ss / 2 + ss y), w / ss x h / ss. 0, -995, -989 (a checked copy or fill), -1000
// (work memory or a level too small for the box mean).
int KltComputePyramid(const unsigned char* image, int stride, int width, int height, int subsampling, int levels,
                      unsigned char** pyramid);

// The road's Scharr gradients (KltGradientRow) for rows 1 .. h - 2, columns 1 .. w - 2, on the
// calling thread; nothing for a side below 3.
void ComputeGradientsS16(const unsigned char* level, int width, int height, int16_t* gradX, int16_t* gradY);

// Clipped box mean of radius r (rows `width` apart, dst may be src): the window shrinks at the
// edges, (sum + n / 2) / n over the n samples inside, truncating towards zero. 0; -995 a missing
// plane or a side below 2 r + 1 (or r outside 0 .. 32767); -1000 when its two int32 planes
// cannot be had.
int BoxFilter(const unsigned char* src, unsigned char* dst, int width, int height, int radius);
int BoxFilter(const int16_t* src, int16_t* dst, int width, int height, int radius);

void ConvertToFloatImage(const unsigned char* src, int width, int height, float* dst);
// 5 x 5 binomial means (1 4 6 4 1 on both axes) for rows 2 .. h - 3 and columns 2 .. w - 3:
// (sum + 127) >> 8, and sum / 256 + 0.49609375 for floats; other samples are not written.
void KltSmooth5x5U8(const unsigned char* src, int width, int height, unsigned char* dst);
void KltSmooth5x5F32(const float* src, int width, int height, float* dst);
