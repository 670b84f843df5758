// The library's boundary: the three entry points and every record the host hands in or reads
// back, laid out byte for byte (offsets pinned below). The per-frame record is packed to 4 (its
// 8-byte members may sit at offsets that are multiples of 4); the statistics record is packed
// to 1. Bytes without a name are not interpreted by the library; the ones it copies or hands on
// pass through unchanged.
#pragma once
#include <cstddef>
#include <cstdint>

#include "drc/drc_types.h"
#include "pipeline/host_interface.h"
#include "registration/mfnr_types.h"

// Fixes the binary contract between the host and the library, so nearly everything here is layout
// backed by compile-time checks. The host fills an init record for initAlgo and then a per-frame
// record for processAlgo, and passes the same kind of handle pointer to all three entry points.
// The per-frame record works in both directions: it brings geometry, curves, faces and buffer
// objects in, and it carries the reference choice, the human parsing buffers and the embedded
// statistics out. Field order, array lengths and packing are therefore shared with separately
// built host code and cannot change on one side alone.
constexpr int kKovraInitInfoSize = 40;
constexpr int kKovraRunInfoSize = 12104;
// The odd size matters because the record is embedded in the per-frame one: it starts at 3388 and
// ends at 3388 + 3447 = 6835, where the next reserved bytes begin without padding.
constexpr int kKovraStatInfoSize = 3447;

// Sizes the per-frame arrays of the statistics and FrameOrderT, so a new value shifts every later
// offset of both: 14 classes of 4 bytes are what put numNormalFrm at 56.
constexpr int kMaxFrameNum = 14;         // frames of a request, at most
// Two more than kMaxFrameNum, so entries 14 and 15 belong to no frame. Loops over frames must stop
// at the frame count and not at this length.
constexpr int kEvNum = 16;               // exposure values, one per frame index
// Shapes both big records: 10 faces of 60 bytes fill 2260 to 2859 of the per-frame record, and 10
// rectangles of 16 bytes fill 766 to 925 of the statistics.
constexpr int kMaxFaceNum = 10;
// Equal to 2^8 + 1, the largest point count that GammaDefInitFromRunInfo accepts. As 32-bit
// entries one table takes 1028 bytes, which is the distance between neighbouring tables in the
// per-frame record.
constexpr int kTableSize = 257;          // ISP gamma and tone tables
// The host's table arrives as void*, so entries are reached by byte offset: entry 3 starts at 3 *
// 240 = 720.
constexpr int kHostTableEntryBytes = 240;
constexpr int kMessageTextSize = 256;    // statistics message text, terminator included
constexpr int kVersionTextSize = 80;

constexpr int32_t KOVRA_CLOSED = 1;      // algoStatus: the request is abandoned

// ---- init record (initAlgo) ----
struct KovraInitInfoT {
    // Because the separator is already at the end, a file name can be appended directly; a path
    // without it would run the directory and file names together.
    const char* configFilePath;  // tuning directory, ending in "/"; at most 480 characters
    const char* clFilePath;      // kernel directory, ending in "/"
    MemAllocatorT* memAllocator;
    Raw2YuvClient* raw2yuvClient;
    // The 64 bytes behind this pointer are copied at start-up, so callbacks the host changes
    // afterwards do not reach the library. A null pointer means there are no dispatcher callbacks
    // to use.
    DispatchOpsT* dispatchOps;   // may be null
};
// Five pointers make 40 bytes only when a pointer has 8, so this check also stops a 32-bit build.
static_assert(sizeof(KovraInitInfoT) == kKovraInitInfoSize, "KovraInitInfoT layout");
static_assert(offsetof(KovraInitInfoT, clFilePath) == 8, "KovraInitInfoT layout");
static_assert(offsetof(KovraInitInfoT, memAllocator) == 16, "KovraInitInfoT layout");
static_assert(offsetof(KovraInitInfoT, raw2yuvClient) == 24, "KovraInitInfoT layout");
static_assert(offsetof(KovraInitInfoT, dispatchOps) == 32, "KovraInitInfoT layout");

#pragma pack(push, 4)

// x, y, width, height (zoomRect and the crop helpers).
struct KovraRectT {
    int32_t x;
    int32_t y;
    // Extent and not an edge: the first column past the rectangle is x + width. This differs from
    // FaceRectT, whose right and bottom still belong to the face.
    int32_t width;
    int32_t height;
};
static_assert(sizeof(KovraRectT) == 16, "KovraRectT layout");

// Left, top, right, bottom, inclusive.
struct FaceRectT {
    int32_t left;
    int32_t top;
    // Inclusive, so the width is right - left + 1: left 10 and right 19 cover 10 pixels, which a
    // KovraRectT writes as x 10, width 10. Converting without the 1 loses a column and a row.
    int32_t right;
    int32_t bottom;
};

struct FaceInfoT {
    int32_t faceId;
    // The coordinate system changes during a request. Once frame 0 has written the rectangles
    // back, they must no longer be compared with zoomRect or other input-pixel values.
    FaceRectT faceRect;  // input pixels; written back in output coordinates at frame 0
    uint8_t reserved[40];
};
static_assert(sizeof(FaceInfoT) == 60, "FaceInfoT layout");
static_assert(offsetof(FaceInfoT, faceRect) == 4, "FaceInfoT layout");

// A mask image of the human parsing.
struct HumanMaskImgT {
    unsigned char* data;
    int32_t width;
    int32_t height;
    // Distance between rows of the mask, which may exceed width; pixel (x, y) has to be addressed
    // through stride and not through width.
    int32_t stride;
    int32_t maskValidFlag;  // body mask: 1 when the segmentation produced a mask
};
static_assert(sizeof(HumanMaskImgT) == 24, "HumanMaskImgT layout");

// One face's segmentation window in output pixels and its mask.
struct FaceSegInfoT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
    // Height comes before width here, the reverse of HumanMaskImgT, so an initializer or copy by
    // position would swap the two. The mask has its own size, separate from the window given by
    // the four edges.
    int32_t labelHeight;
    int32_t labelWidth;
    // Keeps mask at offset 32; without these 8 bytes the pointer would move to 24 and the list
    // entries would no longer be 40 bytes apart.
    uint8_t reserved[8];
    unsigned char* mask;
};
static_assert(sizeof(FaceSegInfoT) == 40, "FaceSegInfoT layout");
static_assert(offsetof(FaceSegInfoT, mask) == 32, "FaceSegInfoT layout");

// Written by the library: buffers allocated at frame 0 of a request with faces.
struct HumanParInfoT {
    // The buffers are allocated only at frame 0 of a request with faces, so for a request without
    // faces these pointers must not be taken as set by that request.
    HumanMaskImgT dstBodyMaskImg;
    HumanMaskImgT dstSkinMaskImg;
    void* sparseLandmarkList;  // not allocated by the library
    void* denseLandmarkList;   // 67600 bytes
    void* poseList;            // 120 bytes
    // Ten entries of 40 bytes, 400 in all, matching kMaxFaceNum. An index into the list has to
    // stay below both ten and faceSegCount.
    FaceSegInfoT* faceSegList; // ten entries
    // Ends the record at 84 bytes thanks to the packing of 4. Natural alignment would pad it to 88
    // and push segReadyFlag from 7592 to 7596.
    uint32_t faceSegCount;
};
static_assert(sizeof(HumanParInfoT) == 84, "HumanParInfoT layout");
static_assert(offsetof(HumanParInfoT, dstSkinMaskImg) == 24, "HumanParInfoT layout");
static_assert(offsetof(HumanParInfoT, sparseLandmarkList) == 48, "HumanParInfoT layout");
static_assert(offsetof(HumanParInfoT, denseLandmarkList) == 56, "HumanParInfoT layout");
static_assert(offsetof(HumanParInfoT, poseList) == 64, "HumanParInfoT layout");
static_assert(offsetof(HumanParInfoT, faceSegList) == 72, "HumanParInfoT layout");

// The host's record of the images published through "ORVANE_REFYUV_SEGMASK".
struct ORVANEDispatcherBufferInfo {
    unsigned char* refYuv;  // reference frame, 8-bit NV12
    // For 8-bit NV12 the luma plane is followed by chroma of half its size, so the planes span
    // stride * slice height * 3 / 2 bytes: 1920 * 1088 gives 3133440. The visible width and height
    // do not give this number when rows are padded.
    uint32_t refYuvSize;    // bytes
    int32_t refYuvWidth;
    int32_t refYuvHeight;
    int32_t refYuvStride;
    int32_t refYuvSliceHeight;
    // Sits at 28, which is not a multiple of 8. Natural alignment would move it to 32 and shift
    // every mask field after it.
    unsigned char* refBodyMask;
    uint32_t refBodyMaskSize;
    int32_t refBodyMaskWidth;
    int32_t refBodyMaskHeight;
    int32_t refBodyMaskStride;
    uint32_t reserved;
};
static_assert(sizeof(ORVANEDispatcherBufferInfo) == 56, "ORVANEDispatcherBufferInfo layout");
static_assert(offsetof(ORVANEDispatcherBufferInfo, refYuvSize) == 8, "ORVANEDispatcherBufferInfo layout");
static_assert(offsetof(ORVANEDispatcherBufferInfo, refYuvSliceHeight) == 24, "ORVANEDispatcherBufferInfo layout");
static_assert(offsetof(ORVANEDispatcherBufferInfo, refBodyMask) == 28, "ORVANEDispatcherBufferInfo layout");
static_assert(offsetof(ORVANEDispatcherBufferInfo, refBodyMaskSize) == 36, "ORVANEDispatcherBufferInfo layout");
static_assert(offsetof(ORVANEDispatcherBufferInfo, refBodyMaskStride) == 48, "ORVANEDispatcherBufferInfo layout");

#pragma pack(pop)

// ---- frame classes (written at frame 0, copied into the statistics) ----
constexpr int32_t kFrameNormal = 0;
// The zero value is the normal class, so a zero-filled list reads as normal frames. An entry
// without a class has to be set to kFrameNone explicitly.
constexpr int32_t kFrameEShort = 1;
constexpr int32_t kFrameShort = 2;
constexpr int32_t kFrameLong = 3;
constexpr int32_t kFrameNone = -1;
// Smaller than kMaxFrameNum: an index list has room for ten frames while a request may have 14.
// Code that walks or fills a list must keep its index below ten, whatever the frame count.
constexpr int kFrameOrderListSize = 10;

// Describes the same grouping twice, per frame in frameClass and per class in the counts and index
// lists, so a change to one frame's class has to update both views. For classes normal, short,
// normal the counts are 2 normal and 1 short, normalFrmIdx starts 0, 2 and shortFrmIdx starts 1.
struct FrameOrderT {
    int32_t frameClass[kMaxFrameNum];  // one of the classes above, per frame index
    int32_t numNormalFrm;
    int32_t numEShortFrm;
    int32_t numShortFrm;
    int32_t numLongFrm;
    int32_t normalFrmIdx[kFrameOrderListSize];  // frame indices of each class, in frame order
    // The lists run normal, long, short, E-short, while the counts above run normal, E-short,
    // short, long. Pairing them by position would match the long list with the E-short count, so
    // always pair them by name.
    int32_t longFrmIdx[kFrameOrderListSize];
    int32_t shortFrmIdx[kFrameOrderListSize];
    int32_t eShortFrmIdx[kFrameOrderListSize];
    // Both values are valid indices in every request, since a request has at least two frames.
    int32_t indexRefFrm;  // 0 or 1
};
static_assert(sizeof(FrameOrderT) == 236, "FrameOrderT layout");
static_assert(offsetof(FrameOrderT, numNormalFrm) == 56, "FrameOrderT layout");
static_assert(offsetof(FrameOrderT, numEShortFrm) == 60, "FrameOrderT layout");
static_assert(offsetof(FrameOrderT, numShortFrm) == 64, "FrameOrderT layout");
static_assert(offsetof(FrameOrderT, numLongFrm) == 68, "FrameOrderT layout");
static_assert(offsetof(FrameOrderT, normalFrmIdx) == 72, "FrameOrderT layout");
static_assert(offsetof(FrameOrderT, longFrmIdx) == 112, "FrameOrderT layout");
static_assert(offsetof(FrameOrderT, shortFrmIdx) == 152, "FrameOrderT layout");
static_assert(offsetof(FrameOrderT, eShortFrmIdx) == 192, "FrameOrderT layout");
static_assert(offsetof(FrameOrderT, indexRefFrm) == 232, "FrameOrderT layout");

// ---- statistics, copied into processTrace at the end of every request ----
// The "second record" fields come from soft-ISP record 1 and run-info copy 1, which no stage
// fills: they carry zeros.
#pragma pack(push, 1)
struct KovraStatInfoT {
    // With a packing of 1 the fields follow each other without gaps, and many 32-bit ones fall on
    // odd offsets, such as ccm at 1289. Access through the record is fine, but an ordinary int32_t
    // or float pointer to such a field breaks the alignment its type promises; use memcpy for
    // that. Adding 3388 to an offset here gives its place in the per-frame record.
    char version[kVersionTextSize];           // 0
    uint8_t bypassCfg[18];                    // 80: the configuration's BypassCfgParams
    // Only 8 of the word's 32 bits survive: a flag of 1 is stored as 1, but 256 would be stored as
    // 0.
    uint8_t segReadyByte;                     // 98: low byte of run-info word 7592
    uint8_t reserved99[3];
    uint8_t algoType;                         // 102
    uint8_t framesReceived;                   // 103
    uint8_t reserved104[22];
    char messageText[kMessageTextSize];       // 126
    int32_t awbGain[3];                       // 382
    // Holds 0 to 65535, while the per-frame record has a 32-bit isoSpeed. The host supplies one
    // value per frame record, and the statistics have a slot for each frame index.
    uint16_t isoSpeed[kMaxFrameNum];          // 394
    uint16_t isoSpeed2[kMaxFrameNum];         // 422
    uint16_t expoTime[kMaxFrameNum];          // 450
    uint16_t expoTime2[kMaxFrameNum];         // 478
    // Eight bytes per frame starting at 506, so the array is not aligned to 8 even when the
    // enclosing record is. 14 values take 112 bytes and end at 618, where ev begins.
    uint64_t contrastValue[kMaxFrameNum];     // 506
    int32_t ev[kEvNum];                       // 618
    int32_t ev2[kEvNum];                      // 682
    int32_t sceneValue;                       // 746
    int32_t sdType;                           // 750
    uint8_t reserved754[4];
    int32_t sceneIndex;                       // 758
    int32_t faceNum;                          // 762
    FaceRectT faceRect[kMaxFaceNum];          // 766
    uint8_t reserved926[363];
    int32_t ccm[9];                           // 1289
    uint16_t gammaSamples[16];                // 1325
    uint16_t gammaLast;                       // 1357
    uint8_t reserved1359[24];
    // Sixteen bits are needed because the largest rotation, 270, does not fit in one byte.
    uint16_t resRotation;                     // 1383
    float zoomRatio;                          // 1385
    float zoomRatio2;                         // 1389
    KovraRectT zoomRect;                      // 1393
    FrameOrderT frameOrder;                   // 1409
    // The packing of 1 places this nested record but does not change its inside, which is fixed
    // where its type is declared. It must come to 790 bytes, 1645 to 2435, or the checks below
    // fail.
    StMfnrRegInfo regInfo;                    // 1645
    int32_t regMergedFrames2;                 // 2435
    int32_t trackedCount2[kMaxFrameNum];      // 2439
    int32_t inlierCount2[kMaxFrameNum];
    // One byte per frame, unlike the two 32-bit count arrays before it, so the 14 flags take 14
    // bytes and end at 2565.
    uint8_t outOfFusion2[kMaxFrameNum];       // 2551
    int32_t processMode;                      // 2565
    uint8_t reserved2569[6];
    float dreStatValue;                       // 2575: a value of the fusion input
    uint8_t reserved2579[364];
    uint8_t dreLongFusionInfo[108];           // 2943
    int32_t dreNumEShortFrm;                  // 3051
    int32_t dreMaxValueThDark;
    int32_t dreRunCheckRegistration;
    int32_t dreHoleFillEnable;
    float dreExposureGainDiff[2];
    int32_t eShortFusionSkipped;              // 3075: 1 = the E-short fusion was skipped
    float dreHoleRatio[2];                    // 3079
    // The AI-DRC block (words of 4 bytes from 3087; the DRC stores them with memcpy).
    int32_t aidrcStatWord0;                   // 3087: word 0, a context word
    // This byte and the three reserved ones behind it make up word 1, which keeps word 2 at 3087 +
    // 8 = 3095. On a little-endian machine a 4-byte store of 1 leaves 1 in the flag and clears the
    // reserved bytes.
    uint8_t softCcmFlag;                      // 3091: word 1, 1 when the colour matrix was applied
    uint8_t reserved3092[3];
    int32_t aidrcFaceNum;                     // 3095: word 2
    int32_t blackIndex;                       // 3099: word 3
    uint8_t reserved3103[16];                 // words 4 to 7
    int32_t sAvg;                             // 3119: word 8, mean saturation 0..255
    // Fixed point with 256 as one: 256 is full weight, 128 is one half and 64 one quarter.
    int32_t vWeight;                          // 3123: word 9, luma fusion weight out of 256
    float gtmDivisor;                         // 3127: word 10
    int32_t gtmMinScale;                      // 3131: word 11
    // The 4-byte word grid ends here, at 3087 + 12 * 4 = 3135. The single bytes that follow put
    // faceAvg at 3137, so later fields cannot be addressed by a word number from 3087.
    uint8_t aidrcRan;                         // 3135
    uint8_t maskValidFlag;                    // 3136
    float faceAvg[4];                         // 3137
    float faceArea[4];                        // 3153
    uint8_t isInputGrayImgYVFusion;           // 3169
    char drcModuleName[64];                   // 3170
    float inputHigh[2];                       // 3234
    uint8_t fillSkinMask[2];                  // 3242
    int32_t fillSkinMaskValue;                // 3244
    int32_t lumaMaxRatio;                     // 3248
    int32_t colorMaxRatio;                    // 3252
    int32_t binX;                             // 3256
    int32_t binY;
    int32_t binZ;
    float s0;                                 // 3268
    float s1;
    int32_t detailGains[12];                  // 3276
    uint8_t useAEType;                        // 3324
    int32_t aeTargetType;                     // 3325
    uint8_t reserved3329[40];
    // Takes 68 bytes, 3369 to 3436, with its run member 20 bytes in. Its layout comes from the DRC
    // header, so an edit there shifts the end of this record.
    DrcBlendingParams drcBlendingParams;      // 3369; its run at 3389
    uint8_t reserved3437[4];
    uint8_t closeByte;                        // 3441: cleared at closing
    uint8_t reserved3442;
    // The last four bytes of the record, 3443 to 3446. A field added after it would change the
    // size and with it everything that follows the statistics in the per-frame record.
    int32_t status;                           // 3443: the request status
};
#pragma pack(pop)
// The size check alone would miss two fields of equal size trading places, which is why the
// offsets are pinned too. Fields between two pinned ones, such as dreMaxValueThDark and
// dreRunCheckRegistration, are held only by their combined size, so their order must be kept by
// hand.
static_assert(sizeof(KovraStatInfoT) == kKovraStatInfoSize, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, bypassCfg) == 80, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, segReadyByte) == 98, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, algoType) == 102, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, framesReceived) == 103, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, messageText) == 126, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, awbGain) == 382, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, isoSpeed) == 394, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, isoSpeed2) == 422, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, expoTime) == 450, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, expoTime2) == 478, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, contrastValue) == 506, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, ev) == 618, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, ev2) == 682, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, sceneValue) == 746, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, sdType) == 750, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, sceneIndex) == 758, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, faceNum) == 762, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, faceRect) == 766, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, ccm) == 1289, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, gammaSamples) == 1325, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, gammaLast) == 1357, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, resRotation) == 1383, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, zoomRatio) == 1385, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, zoomRatio2) == 1389, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, zoomRect) == 1393, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, frameOrder) == 1409, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, regInfo) == 1645, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, regMergedFrames2) == 2435, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, trackedCount2) == 2439, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, outOfFusion2) == 2551, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, processMode) == 2565, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, dreStatValue) == 2575, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, dreLongFusionInfo) == 2943, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, dreNumEShortFrm) == 3051, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, eShortFusionSkipped) == 3075, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, dreHoleRatio) == 3079, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, aidrcStatWord0) == 3087, "KovraStatInfoT layout");
// Written as 3087 + 4 * n so that n is the word number from the AI-DRC comments; sAvg, for
// example, is word 8 and lies at 3119.
static_assert(offsetof(KovraStatInfoT, softCcmFlag) == 3087 + 4 * 1, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, aidrcFaceNum) == 3087 + 4 * 2, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, blackIndex) == 3087 + 4 * 3, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, sAvg) == 3087 + 4 * 8, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, vWeight) == 3087 + 4 * 9, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, gtmDivisor) == 3087 + 4 * 10, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, gtmMinScale) == 3087 + 4 * 11, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, aidrcRan) == 3135, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, maskValidFlag) == 3136, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, faceAvg) == 3137, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, faceArea) == 3153, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, isInputGrayImgYVFusion) == 3169, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, drcModuleName) == 3170, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, inputHigh) == 3234, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, fillSkinMask) == 3242, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, lumaMaxRatio) == 3248, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, colorMaxRatio) == 3252, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, binX) == 3256, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, s0) == 3268, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, detailGains) == 3276, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, useAEType) == 3324, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, aeTargetType) == 3325, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, drcBlendingParams) == 3369, "KovraStatInfoT layout");
// Reaches into the nested type, so moving run inside DrcBlendingParams stops the build here even
// if that record keeps its size.
static_assert(offsetof(KovraStatInfoT, drcBlendingParams) + offsetof(DrcBlendingParams, run) == 3389,
              "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, closeByte) == 3441, "KovraStatInfoT layout");
static_assert(offsetof(KovraStatInfoT, status) == 3443, "KovraStatInfoT layout");

// ---- the per-frame record (processAlgo) ----
#pragma pack(push, 4)
struct KovraRunInfoT {
    uint32_t algoType;             // 0: 0 to 3; 3 skips RGB to YUV and the blending
    uint32_t cameraID;             // 4: 0, 1, 2, 4 or 6
    // KOVRA_CLOSED has the value 1, so this must be compared with the constant and not read as a
    // flag where 1 means success.
    int32_t algoStatus;            // 8: KOVRA_CLOSED abandons the request
    int32_t reserved12;
    uint32_t isVividColor;         // 16: 0, 1 or 2
    float zoomRatio;               // 20: above 1e-5
    int32_t frameIdx;              // 24
    int32_t frameNum;              // 28: 2 to 14
    // Thousandths of an exposure step: -2000 is two stops below zero. As the comparison is exact,
    // -2000 and -1999 count as different exposures.
    int32_t ev[kEvNum];            // 32: milli-EV, compared for equality
    uint32_t resRotation;          // 96: 0, 90, 180 or 270
    KovraRectT zoomRect;           // 100: crop of the zoomed view, input pixels
    int32_t isoSpeed;              // 116
    int32_t expoTime;              // 120
    uint16_t blackLevel[4];        // 124
    // With 10 fractional bits 1024 stands for 1.0 and -512 for -0.5. Row r, column c is at index 3
    // * r + c, so the identity matrix has 1024 at 0, 4 and 8 and zero elsewhere.
    int32_t ccm[9];                // 132: row-major, Q10
    uint32_t awbGain[3];           // 168
    int32_t dreInputTable[kTableSize];  // 180: copied unread into the fusion input
    int32_t gamma[kTableSize];     // 1208: ISP gamma curve
    // GammaDefInitFromRunInfo takes a curve only when its point count is 2^d + 1, so 129 and 257
    // are accepted while 128 returns -999. Entries of gamma from this index on are not part of the
    // curve.
    int32_t gammaNum;              // 2236: entries of that curve
    int32_t ipeValues[3];          // 2240: handed to the host IPE request
    int32_t finalSdResult;         // 2252
    // Being unsigned, a host value of -1 reads as 4294967295, so one comparison with kMaxFaceNum
    // rejects both negative and oversized counts. It bounds the valid entries of face.
    uint32_t faceNum;              // 2256: 0 to 10
    FaceInfoT face[kMaxFaceNum];   // 2260
    int32_t faceValues[kMaxFaceNum];  // 2860: dumped and replayed only
    uint8_t reserved2900[80];
    // Lies at 2980, a multiple of 4 but not of 8. Without the packing it would move to 2984 and
    // take all later fields with it.
    uint64_t contrastValue;        // 2980
    int32_t sdType;                // 2988
    int32_t sceneValue;            // 2992
    void* pInputSettingBuffer;     // 2996: host metadata for the IPE; must not be null
    int32_t metaSize;              // 3004
    uint8_t reserved3008[380];
    // Embedded by value, so the library writes into host memory and the record must stay valid and
    // writable until the call has stored its results. The statistics type has alignment 1, which
    // lets the reserved bytes start at 6835.
    KovraStatInfoT processTrace;   // 3388: written with the statistics of the request
    uint8_t reserved6835[649];
    int32_t ipeValue7484;          // 7484
    float modeValue;               // 7488: read only where it is zero or not
    uint8_t reserved7492[12];
    int32_t refFrameIndex;         // 7504
    HumanParInfoT humanParInfo;    // 7508
    int32_t segReadyFlag;          // 7592
    uint8_t reserved7596[8];
    float luxIndex;                // 7604
    IBuf* imageSrcYuv;             // 7608: this frame, NV12 16-bit; must not be null
    uint8_t reserved7616[16];
    IBuf* imageOutYuv;             // 7632: receives the 8-bit NV12 result
    int32_t geometryWord7640;      // 7640
    uint8_t reserved7644[28];
    int32_t yuvWidth;              // 7672
    int32_t yuvHeight;             // 7676
    // The source samples are 16 bits wide, so a stride of 4096 samples is 8192 bytes per row.
    // Mixing the two units skips or repeats half rows.
    int32_t yuvStride;             // 7680: samples
    // In NV12 the chroma rows follow the luma plane, so their start depends on this value and not
    // on yuvHeight: stride 4096 with 3072 rows puts chroma at sample 12582912.
    int32_t yuvSliceHeight;        // 7684
    int32_t yuvFormat;             // 7688
    int32_t outWidth;              // 7692
    int32_t outHeight;             // 7696
    // The result has 8-bit samples, so here a stride has the same value in samples and in bytes,
    // unlike the 16-bit source.
    int32_t outStride;             // 7700
    int32_t outSliceHeight;        // 7704
    int32_t geometryWord7708;      // 7708
    // The significant bits inside a 16-bit sample; the largest codes are 1023, 4095 and 16383 for
    // 10, 12 and 14 bits.
    int32_t yuvSrcBitwidth;        // 7712: 10, 12 or 14
    int32_t geometryWord7716;      // 7716
    // The three tables from here have different ranges: 12-bit values here, 10-bit values in
    // gammaIpe and up to 2^14 in gtmBps. An entry cannot be moved from one to another without
    // rescaling.
    uint32_t gammaBps[kTableSize]; // 7720: each at most 4095
    uint32_t gammaIpe[kTableSize]; // 8748: each below 1024
    // Entry 256 is at 9776 + 256 * 4 = 10800. Whatever the host puts there is replaced, so this
    // part of an input table needs writable memory too.
    uint32_t gtmBps[kTableSize];   // 9776: each 1 to 16384; the last (byte 10800) is written 4096 at every frame
    int32_t gtmBreakPoints[kTableSize];  // 10804: written, the built-in tone table
    uint8_t reserved11832[4];
    // At 11836, again only a multiple of 4. The byte extent is hostTableCount *
    // kHostTableEntryBytes, so 5 entries span 1200 bytes.
    void* hostTable;               // 11836: entries of 240 bytes
    int32_t hostTableCount;        // 11844
    ORVANEDispatcherBufferInfo* dispatcherBufferInfo;  // 11848
    int32_t sceneId;               // 11856: replayed only
    void* srcFrameChain;           // 11860: host pointer chain to the 16-bit source frame
    uint8_t reserved11868[236];
};
#pragma pack(pop)
static_assert(sizeof(KovraRunInfoT) == kKovraRunInfoSize, "KovraRunInfoT layout");
// Fails if the packing is lost, since the pointers and 64-bit members would then raise the
// alignment to 8. The host may place the record at any address that is a multiple of 4.
static_assert(alignof(KovraRunInfoT) == 4, "KovraRunInfoT is packed to 4");
static_assert(offsetof(KovraRunInfoT, cameraID) == 4, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, algoStatus) == 8, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, isVividColor) == 16, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, zoomRatio) == 20, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, frameIdx) == 24, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, frameNum) == 28, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, ev) == 32, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, resRotation) == 96, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, zoomRect) == 100, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, isoSpeed) == 116, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, expoTime) == 120, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, blackLevel) == 124, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, ccm) == 132, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, awbGain) == 168, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, dreInputTable) == 180, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, gamma) == 1208, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, gammaNum) == 2236, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, ipeValues) == 2240, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, finalSdResult) == 2252, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, faceNum) == 2256, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, face) == 2260, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, faceValues) == 2860, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, contrastValue) == 2980, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, sdType) == 2988, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, sceneValue) == 2992, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, pInputSettingBuffer) == 2996, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, metaSize) == 3004, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, processTrace) == 3388, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, ipeValue7484) == 7484, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, modeValue) == 7488, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, refFrameIndex) == 7504, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, humanParInfo) == 7508, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, segReadyFlag) == 7592, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, luxIndex) == 7604, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, imageSrcYuv) == 7608, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, imageOutYuv) == 7632, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, geometryWord7640) == 7640, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, yuvWidth) == 7672, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, yuvHeight) == 7676, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, yuvStride) == 7680, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, yuvSliceHeight) == 7684, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, yuvFormat) == 7688, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, outWidth) == 7692, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, outSliceHeight) == 7704, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, geometryWord7708) == 7708, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, yuvSrcBitwidth) == 7712, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, geometryWord7716) == 7716, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, gammaBps) == 7720, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, gammaIpe) == 8748, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, gtmBps) == 9776, "KovraRunInfoT layout");
// Pins the entry that the library overwrites, so a change to kTableSize or to the element type
// cannot move that write unnoticed.
static_assert(offsetof(KovraRunInfoT, gtmBps) + (kTableSize - 1) * sizeof(uint32_t) == 10800, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, gtmBreakPoints) == 10804, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, hostTable) == 11836, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, hostTableCount) == 11844, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, dispatcherBufferInfo) == 11848, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, sceneId) == 11856, "KovraRunInfoT layout");
static_assert(offsetof(KovraRunInfoT, srcFrameChain) == 11860, "KovraRunInfoT layout");

// processAlgo's argument: exactly one per-frame record.
using KovraTotalRunInfo = KovraRunInfoT;

// ---- dispatcher records (DispatchOpsT, host_interface.h) ----
#pragma pack(push, 1)
struct DispatchNotifyInfoT {
    uint8_t hasRecord;
    uint8_t enable;
    unsigned char* sectionRecord;  // the host's 48-byte section record
};
constexpr int kDispatchSectionRecordSize = 48;
// Carries its own 48-byte copy of the section where DispatchNotifyInfoT only points to the host's,
// with the result appended as byte 48. NotifyDispatcherSection receives a pointer to this record.
struct DispatchNotifyRecordT {
    unsigned char section[kDispatchSectionRecordSize];  // copy of the host's section record
    // Unsigned, so failure reads back as 255; comparing the field with -1 would never match.
    uint8_t notifyResult;  // 0x00 success, 0xFF failure
};
#pragma pack(pop)
static_assert(sizeof(DispatchNotifyInfoT) == 10, "DispatchNotifyInfoT layout");
static_assert(offsetof(DispatchNotifyInfoT, sectionRecord) == 2, "DispatchNotifyInfoT layout");
static_assert(sizeof(DispatchNotifyRecordT) == 49, "DispatchNotifyRecordT layout");
static_assert(offsetof(DispatchNotifyRecordT, notifyResult) == 48, "DispatchNotifyRecordT layout");

// ---- entry points (unmangled, exported) ----
extern "C" {
// With C linkage the symbol carries no parameter types, so a host built against a different
// signature still links and then passes wrong arguments. The handle goes by address, which lets
// this call hand one back for the later calls.
int initAlgo(KovraInitInfoT* initInfo, int size, void** algoHandle);
// Takes a record for one frame, identified by frameIdx and frameNum, so a request of 5 frames
// needs 5 records. The pointer is not const because results are written into the same record.
int processAlgo(KovraTotalRunInfo* runInfo, int size, void** algoHandle);
// Takes the address of the handle, as the other two entry points do, and not the handle itself.
int destroyAlgo(void** algoHandle);
}
