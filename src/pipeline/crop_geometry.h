// Crop and zoom geometry: the clamps of a crop rectangle to its source, the mapping of the face
// rectangles into the zoomed output (ZoomRectExpand, frame 0), and helpers without a caller on
// the request road (centred zoom crop, zoom margin, padded crop, rescaled crop, cropping 16-bit
// planes in place). Rectangles are x, y, width, height; planes are addressed in samples.
#pragma once
#include <cstdint>

#include "pipeline/orvane_api.h"

// Clamp the rectangle into a srcWidth x srcHeight source (top, left, width, height, each with a
// warning): 1 when anything was clamped, else 0. CheckCropParam1 (the crop) also fails with 1
// when no positive width and height remain.
int CheckCropParam1(int srcHeight, int srcWidth, KovraRectT* rect);
int CheckCropParam(int srcHeight, int srcWidth, KovraRectT* rect);

// rect scaled by target / source per axis (float), each value truncated towards zero; all zero
// for a non-positive source size.
void ScaleRect(const KovraRectT* rect, int srcWidth, int srcHeight, KovraRectT* out, int dstWidth, int dstHeight);

// Frame 0 with faces: the crop is clamped, then every face of the record is moved into the crop's
// coordinates, clamped and scaled by input size over crop size and written back (left, top,
// right, bottom). 0, or -995 when the crop or a face fails its clamp.
int ZoomRectExpand(KovraRunInfoT* runInfo);

// Without a caller.
void CalcZoomCropRect(int height, int width, KovraRectT* out, float zoomRatio);
int GetZoomMarginRatio(float* marginRatio, float zoomRatio);
int CalcZoomPaddedRect(int sizeA, int sizeB, KovraRectT* rect, int* paddedSize, int* scaledB, float marginRatio);
void ScaleZoomRect(const KovraRectT* rect, int srcWidth, int srcHeight, KovraRectT* out, int dstWidth, int dstHeight);
// The crop (x, y, width, height) of a srcWidth x srcHeight plane into dst, which may be src:
// 0, -995 (odd source size, crop outside the source), -1000, -989.
int CropMono(const uint16_t* src, uint16_t* dst, int srcHeight, int srcWidth, int x, int y, int width, int height);
// Crops 16-bit NV12 in place: luma, then chroma moved behind the cropped luma.
int CropYuv(uint16_t* data, int srcWidth, int srcHeight, int x, int y, int width, int height);
