// Headerless raw sample files (debug inputs and outputs): width x height samples in row order,
// unsigned 16-bit or single-precision float, little-endian, written and read whole. The path is
// the caller's, used as given.
//
// Results: 1 written or read, 0 failed with an error line: null data or path, a width or height
// below 1, a file that cannot be opened, fewer bytes written or read than the samples take
// (2 or 4 x width x height; a longer file has only its start read), or a failed close. A file
// that cannot be opened leaves the buffer unchanged; a short one may have filled its start.
#pragma once
#include <cstdint>

int SaveRawData(const uint16_t* data, int width, int height, const char* path);
int SaveRawDataFloat(const float* data, int width, int height, const char* path);
int LoadRawData(uint16_t* buffer, int width, int height, const char* path);
int LoadRawDataFloat(float* buffer, int width, int height, const char* path);
