// The planar image record of the registration and fusion code: up to four planes of one element
// type, one after another in a single buffer, either from the tracked pool (own = 1) or over
// memory the caller holds (own = 0). Each function family fixes the element type: U8, U16, S32.
// Also a few integer utilities (shifts with defined rounding, a byte median, a clamped
// interpolation).
#pragma once
#include <cstdint>

constexpr int kPicMaxPlanes = 4;

struct Pic {
    int own;                     // 1: plane 0 is a pool block to return on release
    void* plane[kPicMaxPlanes];  // plane k starts k x height x stride elements after plane 0
    int width;
    int height;
    int stride;  // elements from one row to the next
    int planeNum;
};

// Allocate height x stride x planeNum elements from the pool: 0, -1000 (allocation failed or the
// size does not fit an int), -995 (more than four planes or a negative extent).
int InitPicU8(Pic* pic, int width, int height, int stride, int planeNum);
int InitPicU16(Pic* pic, int width, int height, int stride, int planeNum);
int InitPicS32(Pic* pic, int width, int height, int stride, int planeNum);

// Wrap caller memory of memoryBytes bytes: 0, -1000 (not enough memory), -995 (null memory, more
// than four planes or a negative extent).
int InitPicWithMemU8(Pic* pic, void* memory, int memoryBytes, int width, int height, int stride, int planeNum);
int InitPicWithMemU16(Pic* pic, void* memory, int memoryBytes, int width, int height, int stride, int planeNum);
int InitPicWithMemS32(Pic* pic, void* memory, int memoryBytes, int width, int height, int stride, int planeNum);

// Zero the geometry and return an owned buffer to the pool; safe to call twice.
void DestroyPicU8(Pic* pic);
void DestroyPicU16(Pic* pic);
void DestroyPicS32(Pic* pic);

// Every element from plane 0 on (padding included) becomes the low 8 bits of
// value >> (bitDepth - 8). 0, or -995 for different stride, height or plane count, a null
// record or a bit depth outside 8 to 16.
int PicConvertU16ToU8(const Pic* source, Pic* destination, int bitDepth);

// floor(a / 2^s), s from 0 to 31 (64-bit form: 0 to 30).
int RightShiftFloor(int a, int s);
int64_t RightShiftFloor64(int64_t a, int s);
// a x 2^s; negative values are multiplied, never shifted.
int LeftShiftSigned(int a, int s);
// a / 2^s rounded half away from zero, s at least 1 (64-bit form: 1 to 32).
int RoundShift(int a, int s);
int64_t RoundShift64(int64_t a, int s);
// values[count / 2] after sorting the smallest count / 2 + 1 values to the front in place;
// 0 for an empty or null array.
unsigned char MedianU8(unsigned char* values, int count);
// y0 at x0, y1 at x1, linear between, x clamped into the range; y0 when x0 equals x1.
int LinearInterpClamp(int x, int x0, int x1, int y0, int y1);
const void* IdentityPointer(const void* pointer);
