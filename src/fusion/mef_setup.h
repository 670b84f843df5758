// The MEF hole-fill record and its set-up, the DRE debug dumps and push-back switches, and a few
// small mask, Bayer and 3 x 3 matrix helpers of the same paths.
#pragma once
#include <cstdint>

#include "common/pic.h"
#include "fusion/dre_types.h"

struct MefHoleFillParam {
    uint32_t width;
    uint32_t height;
    uint32_t stride;
    uint32_t bitWidth;
    Pic planes;        // compact copy of the input planes (stride = width)
    uint16_t* weight;  // fusion weight map, 1024 = 1.0
    StHoleFillParam holeFill;
};

constexpr int kMefHoleFillWords = 8;

// Reads the three push-back and dump flags in order; the first failing read's status, else 0.
int PushBackAndDump(int* pushBackDrc, int* pushBackRaw, int* dumpImg);
int DumpDreFile(int* pushBackDrc, int* pushBackRaw, int* dumpImg);

// The network result planes (3 x height rows of width samples, stride apart), and the D-gain
// planes when dgainFlag is 1, under the dump directory.
void DumpDreNetResult(const uint16_t* rgb, const uint16_t* rgbDGain, int width, int height, int stride, int dgainFlag);
struct StSoftIspParam;
// The reference and D-gain RGB of the soft-ISP record under the push-back and long-frame switches.
void DumpDreInput(const StSoftIspParam* ctx);

// Under "vendor.Kovra.EShortSlf.dumpimg": the frame's ghost map and its warped planes.
void DumpEShortGhostMap(const StRgbSLFParam* rgbSLF, const StRgbSlfFrame* frame, int frameNumber);
// Under "vendor.Kovra.LongFrmSlf.dumpimg": the reference and D-gain RGB after a long fusion.
void DumpLongFusionResult(const StRgbESLFParam* rgbESLF);

// Bytes equal to 255 in the packed mask; true when at least threshold.
bool CheckMaskHoleNum(const uint8_t* mask, int width, int height, int threshold);
// 255 where the input is above threshold, else 0 (rows packed).
void ThresholdMaskU16(uint8_t* out, const uint16_t* in, int width, int height, int threshold);
// Splits the leading (width / 2) x (height / 2) mosaic of buf into quarter planes behind it and
// enlarges the green one by 4 into out.
void BayerQuarterGreenGuide(uint16_t* buf, uint16_t* out, int width, int height, int outStride);

// Fills the embedded record from the eight MEF words; with enable set makes maskOverExpo (255
// where the channel maximum is above 0.98 of the range). 0 or -1000.
int InitMefHoleFill(StHoleFillParam* holeFill, const int32_t* config, const uint16_t* channelMax, uint8_t* maskHole,
                    int width, int height, int bitWidth, int threshold, uint16_t* grayMax);
// Compact planes from rows of width rounded up to 64, the fusion weights from the two ramp ends
// (fractions of the range) over the channel maximum, the hole-fill record from the eight MEF
// words. 0, -1000 or -989; on failure the record holds no buffer.
int InitRunMefHoleFill(const int32_t* config, uint8_t* maskHole, const uint16_t* input, int width, int height,
                       MefHoleFillParam* mef, int bitWidth, const float* rampEnds, uint16_t* grayMax);
void UninitRunMefHoleFill(MefHoleFillParam* mef);

// (column, row) of red, green, green, blue in the 2 x 2 cell; unknown ids give RGGB.
void GetBayerPatternOffsets(int patternId, int* offsets);

// The two frames of the MEF hole data: with two E-short frames the given indices, else with two
// short frames the first two short indices (stored); their images from the record's per-frame
// pointer array. 1 when both images exist and the registration kept inliers for both frames
// (slot index - 1, the first slot for frame 0); else 0 (also without two such frames).
int GetEshortDataHole(const StSoftIspParam* ctx, uint16_t** image1, uint16_t** image2, int* index1, int* index2);

// Rows of three floats.
float MatrixDeterminant(const float* m, int n);
void MatrixAdjugate3x3(const float* m, float* out);
void MatrixMultiply3x3(const float* a, const float* b, float* out);
