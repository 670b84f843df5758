// The per-request tone parameters of the AI DRC (DrcFrameParam): frame facts, operation flags,
// configuration switches and the LIME, local and global tone-mapping, slight-DRC and extra rows
// chosen for the light level and the scene, blended with the face block's rows by a face weight.
#pragma once
#include "drc/drc_param.h"

// Words of the statistics' AI-DRC block (DrcFrameParam.aidrcStatInfo); stored with memcpy, the
// record is packed.
constexpr int kAidrcStatCtxWord = 0;
constexpr int kAidrcStatSoftCcm = 1;
constexpr int kAidrcStatFaceNum = 2;
constexpr int kAidrcStatBlackIndex = 3;
constexpr int kAidrcStatSAvg = 8;
constexpr int kAidrcStatVWeight = 9;
constexpr int kAidrcStatGtmDivisor = 10;
constexpr int kAidrcStatGtmMinScale = 11;
void StoreAidrcStatWord(uint8_t* block, int word, int32_t value);
void StoreAidrcStatWord(uint8_t* block, int word, float value);

// Fills pHdr from the block and the configuration copy: 0, -989, -995 (a block without levels).
int InitRhdrParam(DrcFrameParam* pHdr, int width, int height, int stride, TAG_DRC_PARAM* tag);

// The LIME, LTM and GTM rows of one block for a light level and scene: 0 or -995.
int HdrGetCfgParams(const DrcSdParams* block, LimeCfgParams* lime, LtmCfgParams* ltm, GtmCfgParams* gtm, int iso,
                    int shutter, int finalSdResult);

// Operation flags after the network input is ready.
void InitOperation(DrcMem* drcMem, DrcFrameParam* pHdr, int width, int height, int stride, TAG_DRC_PARAM* tag);

// Not on the request road: InitOperation's flags without its log line (0), and the integer line
// through (x0, y0) and (x1, y1) at x clamped between x0 and x1 (y0 when x0 equals x1).
int InitOperationCopy(DrcMem* drcMem, DrcFrameParam* pHdr, TAG_DRC_PARAM* tag);
int InterpolateClampInt(int x, int x0, int x1, int y0, int y1);

// The slight-DRC row for a light level: count rows with ascending keys, interpolated between the
// two keys around the level from binX on; defaults without rows. Always 0.
int GetSlightDrcParams(const SlightDrcParams* rows, const int* keys, int count, int iso, int expoTime,
                       SlightDrcParams* out);

// 0 without faces or below face_ratio[0], 1 at or above face_ratio[1], linear between; the
// ratio is the largest face's area per 10000 of width x height (0 for an empty image).
float DrcFaceWeight(const FaceInfoT* faces, int faceNum, int width, int height, const float faceRatio[2],
                    float* ratioOut);
