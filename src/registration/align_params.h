// Alignment parameters of one request, chosen at the reference frame from the MFNR tuning: the
// homography-check limits and ghost parameters interpolated by ISO, the noise table, the append
// parameters of the long-frame fusion chosen by ISO and exposure time, and the brightness curve
// of the registration images with its two CPU appliers. Also four image helpers of the raw path
// (green extraction, contrast check, 8-bit mean, square rotation).
#pragma once
#include <cstdint>

#include "config/dre_config.h"
#include "config/mfnr_config.h"
#include "registration/mfnr_types.h"

// ---- ISO interpolation ----

// The value at `iso` of a row over an ascending ISO table: row value 0 at or below the first
// entry, row value 7 above the last, else the blend of the bracketing entries k - 1 and k,
// computed as the smaller value plus |difference| x (iso's distance from the smaller value's ISO)
// / (ISO[k] - ISO[k - 1]) in float (the mean when both ISO entries are equal).
float InterpolateByIso(int iso, const int isoTable[kMfnrIsoEntries], const float values[kMfnrIsoEntries]);
// Integer rows: converted to float, blended, truncated toward zero.
int InterpolateByIsoInt(int iso, const int isoTable[kMfnrIsoEntries], const int values[kMfnrIsoEntries]);

// threshTranslate, threshRotate, threshZoom, threshNumFeature and threshContrast of the context.
void GetExceptionLimitsByIso(int iso, const ExceptionHandlerParams* table, StMfnrParam* mfnr);
void GetGhostParamsByIso(int iso, float* factor, float* darkLevel, float* c, const GhostParams* table);
// factor x 1024, dark level x 128, c x 16, truncated toward zero (saturated to int16).
void StoreGhostAppendParams(float factor, float darkLevel, float c, MfnrGhostAppendParams* ghost);

// ---- noise table ----

constexpr int kNoiseLutSize = 256;

// Noise level per 8-bit code value from the noise profile at min(iso, 4000), shaped below a
// knee that moves with the exposure time (32 up to 30 ms, 45 from 200 ms).
void CalcNoiseLut(int iso, int expoTime, const NoiseProfile* profile, int bits, float table[kNoiseLutSize]);

// ---- append parameters ----
// The table is the MFNR copy of a DRE long-fusion block: longFusionCount rows (at most 13),
// longFusionLevel[0..2] the exposure-time thresholds T1 > T2 > T3, longFusionLevel[3] the ISO of
// rows 0 to 3 (told apart by exposure time: row 0 at T1, 1 at T2, 2 at T3, 3 at T3 / 4) and
// longFusionLevel[j] the ISO of row j for j >= 4.

constexpr int kMfnrAppendRowValues = kDreLongFusionWords;  // 24
constexpr int kMfnrAppendMaxRows = kDreLongFusionRows;     // 13

struct MfnrAppendRow {
    int32_t value[kMfnrAppendRowValues];
};

// Exposure-time bracket among rows 0 to 3: (upper, lower) and the weight of the lower row,
// (0, 1) from T2 up, (2, 3) below T3, else (1, 2). A zero threshold difference gives weight 0.
float GetAppendParamsBracket(const DreLongFusionBlock* table, int expoTime, int* upper, int* lower);
// a = a x w + b x (1 - w) (w clamped to 0..1, truncated; value 23 rounded) for values 1, 2, 4 to
// 14 and 18 to 23; values 0, 3 and 15 to 17 keep a's.
void InterpMfnrAppendParams(MfnrAppendRow* a, const MfnrAppendRow* b, float w);
// The row of the request before clamping: the defaults for a table without rows ("[HDR+] mfnr
// append_params use default params"), else the row chosen or blended by ISO and exposure time.
void GetMfnrAppendParams(const DreLongFusionBlock* table, int iso, int expoTime, MfnrAppendRow* row);
// The inclusive clamps of the context's values; values 15 to 17 become flags (1 when non-zero),
// value 0 stays as it is.
void ClampMfnrAppendParams(MfnrAppendRow* row);
// Weight of the EV difference |ev0 - ev1| (milli-EV) from the clamped values 12, 13 and 14.
int GetEvDiffWeight(int ev0, int ev1, const MfnrAppendRow* row);
// Places a clamped row and the EV weight into the two blocks of the long-frame fusion (the
// ghost block's three ghost parameters and the fusion block's other words are left alone).
void StoreMfnrAppendParams(const MfnrAppendRow* row, int evWeight, MfnrGhostAppendParams* ghost,
                           MfnrLongFusionParams* longFusion);
// All of the above for one request.
void SelectMfnrAppendParams(const DreLongFusionBlock* table, int iso, int expoTime, int ev0, int ev1,
                            MfnrGhostAppendParams* ghost, MfnrLongFusionParams* longFusion);

// ---- brightness normalisation ----

// With run = 1: maxValue = 2^bits - 1, blackLevel & 0xFFFF, refGain = 2^(-ev / 1000) and the
// 2^bits-byte table (a pool block replacing any earlier one): 0 below the black level, then
// 255 x ((i - black) / (maxValue - black))^power rounded, when the black level is below
// maxValue (else all zero). Returns 0 (also at once when run is not 1), -1000 ("malloc memory
// error!"), -989 ("memset_s error!", table freed) or -995 (no record, bits outside 1..16).
int InitBrightnessNormalize(BrightnessNormalizeParams* bn, int bits, int blackLevel, int ev);

// refRatio of the reference frame: ISO over exposure time; 0 for an exposure time below 1.
float CalcBrightnessRefRatio(int isoSpeed, int expoTime);
// frameGain of another frame: refGain x expoTime x refRatio / isoSpeed; refGain itself when the
// ISO is below 1 or the reference ratio is unknown (0).
float CalcBrightnessFrameGain(const BrightnessNormalizeParams* bn, int isoSpeed, int expoTime);

// Grey image of the raw path: e = ((max(v - black, 0) x G + 2^(bits - 1)) >> bits) + black with
// G = trunc(frameGain x 2^bits), unsigned 32-bit; dst = lut[min(e, maxValue)]. Rows `stride`
// samples (source) and bytes (destination) apart. 0 (nothing done for an empty size), -995 for a
// missing image, table or record, bits outside 1..16, a stride below the width.
int RunGamma(const uint16_t* src, unsigned char* dst, int width, int height, int stride,
             const BrightnessNormalizeParams* bn, int bits);
// dst = lut[min(v, maxValue)]; results as RunGamma.
int ApplyBrightnessLut(const uint16_t* src, unsigned char* dst, int width, int height, int stride,
                       const BrightnessNormalizeParams* bn);

// ---- helpers of the raw path ----

// One output per 2 x 2 cell of a width x height Bayer image: (a + b) >> 1 of its two green
// samples, (0, 0)-(1, 1) for patterns 0 and 3, (0, 1)-(1, 0) for 1 and 2. 0, or -995 for another
// pattern or a missing image.
int ExtractBayerGreenHalf(uint16_t* dst, const uint16_t* src, int pattern, int height, int width, int srcStride,
                          int dstStride);
// 0 when the contrast lost against the reference, in percent, is at most the threshold; else
// "the frame index %d is blur,diff_percent is %d ! " and 1003.
int CheckContrast(int64_t contrast, int64_t refContrast, int threshold, int frameIdx);
// Rounded mean of an 8-bit image; 0 for an empty one.
int MeanValueU8(const unsigned char* data, int stride, int width, int height);
// Rotates an n x n 8-bit image (rows `stride` apart; source and destination may be the same) by
// 90, 180 or 270 degrees clockwise; any other angle copies. 0, -1000, -989 or -995 (bad input).
int ImgRotation(const unsigned char* src, unsigned char* dst, int n, int stride, int angle);
