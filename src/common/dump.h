// Debug dumps of intermediate images and buffers: 8-bit PPM pictures (P6) for viewing, raw
// buffers for exact comparison, a curve plot, 16-bit PPM save and load, the time stamp used in
// dump names and the dump directory. Gated writers return quietly unless the property
// "vendor.debug.orvane.openDump" is non-zero (read at every call). Failures only log; no
// writer changes a stage's result. Strides count elements (pixels of three samples for
// interleaved RGB). New files are created with mode 0600.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// The dump directory ("/data/vendor/camera/img/output/" under the device root), built at load.
extern std::string g_dumpDir;
// The stages' dump switch property names (nothing reads this map).
extern const std::map<std::string, int> g_dumpSwitchNames;

// ---- 8-bit PPM writers ----
// Samples of bitDepth significant bits become min(v >> (bitDepth - 8), 255); a bit depth
// outside 8 to 32 is refused (16 for the gamma print).
// Gated.
void save_uint16_ppm(const char* path, const unsigned short* data, int width, int height, int stride, int bitDepth);
void save_uint16_rgb_ppm(const char* path, const unsigned short* rgb, int width, int height, int stride, int bitDepth,
                         bool swapRB);
void save_uint16_rgb_ppm(const char* path, const unsigned short* r, const unsigned short* g, const unsigned short* b,
                         int width, int height, int stride, int bitDepth);
void SaveUint16Ppm(const char* path, const unsigned short* data, int width, int height, int stride, int bitDepth);
void SaveUint16RgbPpm(const char* path, const unsigned short* rgb, int width, int height, int stride, int bitDepth);
void SaveUint16RgbPpm(const char* path, const unsigned short* r, const unsigned short* g, const unsigned short* b,
                      int width, int height, int stride, int bitDepth);
// Three planes of height x stride samples one after another.
void SaveUint16RgbPpmOrder(const char* path, const unsigned short* planes, int width, int height, int stride,
                           int bitDepth);
void SaveUint8Ppm(const char* path, const unsigned char* data, int width, int height, int stride);
// A 512 x 512 plot of table[(x * step) / 512] scaled by 512 / maxValue, in white.
void SaveTableUint16Ppm(const char* path, const unsigned short* table, int step, int maxValue);
// Not gated.
void SaveUint8PpmGain(const char* path, const unsigned char* data, int width, int height, int stride, float gain);
void SaveUint32Ppm(const char* path, const uint32_t* data, int width, int height, int stride, int bitDepth);
// Positive samples grey, zero and negative ones red; bit depths from 1 to 32.
void SaveInt16Ppm(const char* path, const int16_t* data, int width, int height, int stride, int bitDepth);
void SaveInt32Ppm(const char* path, const int32_t* data, int width, int height, int stride, int bitDepth);
void SaveFloat32Ppm(const char* path, const float* data, int width, int height, int stride, int bitDepth, int gain);
// The plane in grey with a red 7 x 7 square outline around every point.
void SaveUint8FpPpm(const char* path, const unsigned char* data, int width, int height, int stride, int pointCount,
                    const int* xs, const int* ys);
// Gamma-encodes three planes of height x stride samples (channels must be 3) and writes them
// with the planar SaveUint16RgbPpm.
void PrintAfterGamma(const unsigned short* planes, const char* path, int width, int height, int stride, int channels,
                     int bitDepth);

// ---- raw dumps ----
// rows blocks of rowBytes bytes, strideBytes apart in the source; needs the gate and enable. The
// "over" line follows a complete write only; a failed one logs "fwrite to [path] failed".
void WriteBufToFile(const void* data, int rowBytes, int rows, int strideBytes, const char* path, int append,
                    int enable);
// The same in 16-bit samples: rows of rowSamples samples, pitchSamples apart (always enabled).
void WriteBufToFile(const uint16_t* data, int rowSamples, int rows, int pitchSamples, const char* path, int append);
void WriteBufToFileEnabled(const void* data, int rowBytes, int rows, int strideBytes, const char* path, int append);
// Gated: 0 (also with the gate off), -995 null data, -994 file not opened or not written.
int SaveBuffer(const void* data, size_t length, const char* path);
// Packs width samples per row, stride dropped.
void SaveUint16Raw(const char* path, const int16_t* data, int width, int height, int stride);
// count samples of two bytes; 0 when the file cannot be opened, else the result of closing it.
int WriteUint16File(const char* path, const void* data, int count);
// A three-channel 16-bit result to "<output dir><name>.dat" when "vendor.debug.kovra.print.<tag>"
// is set (and the gate is on).
void DumpModuleResult(const void* data, int width, int height, int stride, const char* tag, const char* name);
void DumpNetResult(const void* netResult, const void* deGained, int width, int height, int stride);

// ---- 16-bit PPM ----
// Interleaved RGB; swapBytes stores the high byte first (the caller's buffer is unchanged).
void PpmSave(const char* path, unsigned short* data, int width, int height, bool swapBytes);
// Reads a 16-bit P6 file into a pool buffer (tag "PpmLoad") that the caller frees. 0, or -994
// (file not opened, short or unreadable), -995 (bad size), -1000 (allocation); on failure
// *data is null.
int PpmLoad(const char* path, unsigned short** data, unsigned* width, unsigned* height, bool swapBytes);

// ---- other ----
// Local time as "YYYYMMDD_hhmmss" into text (at least 256 bytes): 0 or -989.
int GetTimeString(char* text);
// Ascending, by bubble passes from the end towards the front.
void BubbleSortInt(int* values, int count);
