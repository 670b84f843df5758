// Layouts of the registration records: the results block that the host reads at byte 1645 of the
// statistics, the trace points, the tracker state and per-call parameters, and the two parameter
// blocks of the long-frame fusion.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "registration/klt_homography.h"
#include "registration/mfnr_types.h"

namespace {

// The host's view: packed, 790 bytes.
static_assert(sizeof(StMfnrRegInfo) == 790, "");
// Natural alignment would round the size up to 792, since 790 is not a multiple of 4, and would
// move the 4-byte arrays at 674 and 730.
static_assert(alignof(StMfnrRegInfo) == 1, "");
static_assert(offsetof(StMfnrRegInfo, mergedFrames) == 0, "");
static_assert(offsetof(StMfnrRegInfo, processedFrames) == 4, "");
static_assert(offsetof(StMfnrRegInfo, trackedCount) == 8, "");
// The offsets form a running sum of 14-entry arrays: 8 + 56 = 64, 64 + 56 = 120, 120 + 504 = 624,
// then one 36-byte matrix up to 660. Changing the number of entries shifts whatever follows.
static_assert(offsetof(StMfnrRegInfo, inlierCount) == 64, "");
static_assert(offsetof(StMfnrRegInfo, hMatrix) == 120, "");
static_assert(offsetof(StMfnrRegInfo, hMatrixEShort12) == 624, "");
static_assert(offsetof(StMfnrRegInfo, outOfFusion) == 660, "");
// 660 + 14 single-byte flags gives 674, so the 4-byte entries from here on are not 4-byte aligned.
// Take a copy rather than a plain pointer to one of them.
static_assert(offsetof(StMfnrRegInfo, ghostPercent) == 674, "");
static_assert(offsetof(StMfnrRegInfo, contrast) == 730, "");
static_assert(offsetof(StMfnrRegInfo, rawFrameWord) == 786, "");
// Offsets alone would accept a shorter array followed by a filler field, so the array sizes are
// pinned as well.
static_assert(sizeof(StMfnrRegInfo::trackedCount) == 14 * 4 && sizeof(StMfnrRegInfo::hMatrix) == 14 * 36 &&
                  sizeof(StMfnrRegInfo::outOfFusion) == 14 && sizeof(StMfnrRegInfo::ghostPercent) == 14 * 4 &&
                  sizeof(StMfnrRegInfo::contrast) == 14 * 4,
              "");

static_assert(offsetof(StTracePointSet, traceValid) == 0 && offsetof(StTracePointSet, pointCount) == 4 &&
                  offsetof(StTracePointSet, valuesPerPoint) == 8 && offsetof(StTracePointSet, halfWidth) == 12 &&
                  offsetof(StTracePointSet, halfHeight) == 16 && offsetof(StTracePointSet, halfStride) == 20 &&
                  offsetof(StTracePointSet, points) == 24,
              "");

// Tracker state in the order of its fields.
static_assert(offsetof(KltHomographyHandle, refPoints) < offsetof(KltHomographyHandle, workPoints) &&
                  offsetof(KltHomographyHandle, workPoints) < offsetof(KltHomographyHandle, tc) &&
                  offsetof(KltHomographyHandle, tc) < offsetof(KltHomographyHandle, width) &&
                  offsetof(KltHomographyHandle, width) < offsetof(KltHomographyHandle, height) &&
                  offsetof(KltHomographyHandle, height) < offsetof(KltHomographyHandle, refImage) &&
                  offsetof(KltHomographyHandle, refImage) < offsetof(KltHomographyHandle, matchImage) &&
                  offsetof(KltHomographyHandle, matchImage) < offsetof(KltHomographyHandle, imgTmp) &&
                  offsetof(KltHomographyHandle, imgTmp) < offsetof(KltHomographyHandle, iso) &&
                  offsetof(KltHomographyHandle, iso) < offsetof(KltHomographyHandle, weight) &&
                  offsetof(KltHomographyHandle, weight) < offsetof(KltHomographyHandle, refFeaturesReady) &&
                  offsetof(KltHomographyHandle, refFeaturesReady) < offsetof(KltHomographyHandle, ransacMaxIters) &&
                  offsetof(KltHomographyHandle, ransacMaxIters) < offsetof(KltHomographyHandle, ransacThreshold) &&
                  offsetof(KltHomographyHandle, ransacThreshold) < offsetof(KltHomographyHandle, ransacConfidence) &&
                  offsetof(KltHomographyHandle, ransacConfidence) < offsetof(KltHomographyHandle, minPointNum) &&
                  offsetof(KltHomographyHandle, minPointNum) < offsetof(KltHomographyHandle, tracePoints) &&
                  offsetof(KltHomographyHandle, tracePoints) < offsetof(KltHomographyHandle, traceSet),
              "");

// The two switches take one byte each, at 12 and 13. Widening the first to an int would push the
// second to 16 and stop the build.
static_assert(offsetof(KltFeatureParams, frameIdx) == 0 && offsetof(KltFeatureParams, iso) == 4 &&
                  offsetof(KltFeatureParams, weight) == 8 && offsetof(KltFeatureParams, faceRegistration) == 12 &&
                  offsetof(KltFeatureParams, backgroundPriority) == 13,
              "");
// xMax comes before yMin, so a positional initialiser written in x, y, x, y order would still
// compile but swap two limits.
static_assert(sizeof(KltSearchRect) == 16 && offsetof(KltSearchRect, xMax) == 4 && offsetof(KltSearchRect, yMin) == 8,
              "");

static_assert(offsetof(MfnrGhostAppendParams, ghostDark) == 2 && offsetof(MfnrGhostAppendParams, ghostC) == 4 &&
                  offsetof(MfnrGhostAppendParams, appendValues) == 8,
              "");
// These are anchors spread through the block. Adding, removing or resizing a field ahead of an
// anchor moves it and breaks the build, but swapping two fields of equal size between anchors goes
// unnoticed.
static_assert(offsetof(MfnrLongFusionParams, wellExpoLong) == 8 && offsetof(MfnrLongFusionParams, gainOne) == 16 &&
                  offsetof(MfnrLongFusionParams, rowValues7to10) == 52 &&
                  offsetof(MfnrLongFusionParams, rowValue11) == 72 &&
                  offsetof(MfnrLongFusionParams, rowFlags15to17) == 104 &&
                  offsetof(MfnrLongFusionParams, rowValues18to21) == 116 &&
                  offsetof(MfnrLongFusionParams, onlyLongDebug) == 168 &&
                  offsetof(MfnrLongFusionParams, rowValue23) == 172,
              "");

TEST(MfnrRecords, RegInfoBytesLandWhereTheHostReadsThem)
{
    StMfnrRegInfo info;
    std::memset(&info, 0, sizeof(info));
    // Four different byte values show the byte order: the low byte 0x04 must come first, at 8 + 48
    // = 56, so the test expects a little-endian target.
    info.trackedCount[12] = 0x01020304;
    // The last element of the last matrix starts at 120 + 13 * 36 + 32 = 620 and ends just before
    // the next field at 624.
    info.hMatrix[13].h[8] = 1.0f;
    info.outOfFusion[13] = 1;
    info.contrast[0] = 0xAABBCCDDu;
    // With -1 the four bytes are 0xFF in any order, so the check at 789 proves only that the word
    // reaches the last byte of the record.
    info.rawFrameWord = -1;
    std::vector<unsigned char> bytes(sizeof(info));
    std::memcpy(bytes.data(), &info, sizeof(info));
    EXPECT_EQ(bytes[8 + 12 * 4], 0x04);
    float h8;
    // Copying the four bytes avoids reading a float through a byte pointer, which would break the
    // aliasing rules and could be misaligned.
    std::memcpy(&h8, bytes.data() + 120 + 13 * 36 + 32, 4);
    EXPECT_EQ(h8, 1.0f);
    EXPECT_EQ(bytes[673], 1);
    EXPECT_EQ(bytes[730], 0xDD);
    EXPECT_EQ(bytes[789], 0xFF);
}

}  // namespace
