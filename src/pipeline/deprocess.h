// Undoing the ISP on the input frames. The host's NV12 frames are tone-mapped by a global tone
// curve (Q12 gains gtmBps at the levels of the library's breakpoint table) and gamma-encoded
// (gammaBps). At the reference frame the CPU builds the two tables that undo these curves; for
// every frame the GPU kernel "DeProcessFrameKernel" turns the frame into linear interleaved RGB
// and a 2x2-reduced 8-bit grey image for the registration.
//
// The kernel, per 2x2 block (one chroma pair), for each of its four pixels:
//   Y, U, V clamped to maxValue; R' G' B' = BT.601 full range (Q10: 1436, 352, 731, 1815), with
//   the chroma offset (maxValue + 1) / 2, each clamped to [0, maxValue];
//   c = deGammaLut[c'];  k = min(c x gainTo14, 16383);  out = min((c x deGtmLut[k] + 2048) >> 12,
//   maxValue), per channel. That is a function of c' alone: the host composes it into one table
//   of 2^bw entries (CalcDeProcessLut) for each conversion and the kernel looks each sample up
//   once. A work-item converts kDeProcessBlocksPerItem blocks of a row pair.
// Grey of the block: with the brightness normalisation running (run flag set), the linear luma
// m = mean of (306 R + 601 G + 117 B + 512) >> 10 over the four pixels (rounded), then
// e = ((max(m - black, 0) x gainValue + 2^(bw-1)) >> bw) + black and grey = table[clamp(e, 0,
// brightnessMax)]. Without it, grey = min((sum of the four Y + 2^(bw-7)) >> (bw - 6), 255): the
// encoded luma, unnormalised. Gain, black level and table touch the grey image only.
#pragma once
#include <cstdint>

#include "pipeline/algo_context.h"

constexpr int kDeGtmLutSize = 16384;  // 14-bit levels
constexpr int kDeGammaLevels = 1024;  // the 10-bit work tables

// The library's tone-curve breakpoints: input levels on a 14-bit scale.
extern const int32_t g_gtmBreakPoints[kTableSize];

// de-gamma table of 2^bw entries from the 257 12-bit gammaBps values: entry i is the bw-bit
// linear value of the encoded value i. 0; -989 for a null table; -999 for bw outside 8..16;
// -995 for null curve values; -1000 when a work table is not allocated.
int CalcDeGammaTable(const int32_t* gammaBps, int bw, uint16_t* deGammaLut);

// Inverse tone gains of kDeGtmLutSize entries (Q12) from the record's gtmBps and breakpoint
// copies; gains saturate at 65535. 0; -995 for a null table or record; -1000 when the work table
// is not allocated.
int CalcDeGtmLut(const StSoftIspParam* record, uint16_t* deGtmLut);

// 2x2 blocks per work-item of "DeProcessFrameKernel": the fastest of 1, 4 and 8 on the CPU
// OpenCL device (the bench's BM_DeProcess4000x3000 measures them).
constexpr int kDeProcessBlocksPerItem = 8;

// The linear value of one encoded sample: min((c x deGtmLut[min(c x gainTo14, 16383)] + 2048)
// >> 12, maxValue) with c = deGammaLut[encoded], encoded in 0..maxValue.
int DeProcessLinear(int encoded, const uint16_t* deGammaLut, const uint16_t* deGtmLut, int maxValue, int gainTo14);
// That value for every code 0..maxValue into deProcessLut (maxValue + 1 entries).
void CalcDeProcessLut(const uint16_t* deGammaLut, const uint16_t* deGtmLut, int maxValue, int gainTo14,
                      uint16_t* deProcessLut);
// Bench and tests: another number of blocks per work-item (below 1: the default).
void SetDeProcessBlocksPerItem(int blocks);

// Runs "DeProcessFrameKernel" over a width x height frame (16-bit NV12: luma rows, chroma rows
// from sliceHeight, stride samples apart) into RGB (height rows of stride x 3 samples) and the
// grey image (height / 2 rows of greyStride bytes). Every pointer lies in a tracked block or a
// registered input frame. With run 0 the brightness table may be null (a one-entry table is
// handed to the kernel instead). 0 or -990.
int DeProcessAndNV12ToRGBAndDownScale2X2GPU(uint16_t* srcYuv, uint16_t* dstRgb, unsigned char* dstGrey,
                                            uint16_t* deGtmLut, uint16_t* deGammaLut, unsigned char* brightnessLut,
                                            int width, int height, int sliceHeight, int stride, int greyStride,
                                            int maxValue, int gainTo14, int blackLevel, int brightnessMax,
                                            int gainValue, int bitWidth, int run);

// Runs "ShiftRgbRowsKernel" in place over the height rows of interleaved RGB (stride x 3 samples
// a row, width x 3 of them image samples): image samples shifted up by `shift` bits (kept to 16
// bits), padding zeroed. rgb lies in a tracked block. 0 or -990.
int ShiftRgbRowsGpu(uint16_t* rgb, int width, int height, int stride, int shift);
