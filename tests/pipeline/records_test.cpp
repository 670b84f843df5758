// The host records seen byte for byte: a value stored at a record's byte offset is what the
// member reads, and the sizes are the host's.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "pipeline/algo_context.h"
#include "pipeline/orvane_api.h"
#include "pipeline/run_info_dump.h"

namespace {

// Proves the byte layout of the host records by writing raw bytes and reading them back through
// the members. Blank lays a zeroed record over a byte vector, PutAt stores a value at a numeric
// offset, and the test then expects the named member to return that value. Because the rest of the
// storage is zero, a member that has moved reads zero or a torn value. The pointer from Blank
// stays usable only until Blank is called again on the same vector, so each record is checked
// before the next is laid out.
template <typename Record>
Record* Blank(std::vector<unsigned char>& storage)
{
    // The eight spare bytes keep a write of up to eight bytes inside the vector even when it
    // starts at the record's last byte. The assign also wipes what an earlier field or record left
    // there.
    storage.assign(sizeof(Record) + 8, 0);
    return reinterpret_cast<Record*>(storage.data());
}

template <typename T>
void PutAt(std::vector<unsigned char>& bytes, size_t offset, T value)
{
    // memcpy is used because many offsets are not multiples of the value's size, where a store
    // through a typed pointer would be undefined. It does not resize the vector, so a record
    // pointer taken before the call stays valid.
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

TEST(HostRecords, Sizes)
{
    EXPECT_EQ(sizeof(KovraInitInfoT), 40u);
    EXPECT_EQ(sizeof(KovraRunInfoT), 12104u);
    EXPECT_EQ(sizeof(HumanParInfoT), 84u);
    EXPECT_EQ(sizeof(ORVANEDispatcherBufferInfo), 56u);
    EXPECT_EQ(sizeof(KovraStatInfoT), 3447u);
    EXPECT_EQ(sizeof(FrameOrderT), 236u);
    EXPECT_EQ(sizeof(StMfnrRegInfo), 790u);
    EXPECT_EQ(sizeof(DrcBlendingParams), 68u);
    EXPECT_EQ(sizeof(DispatchNotifyInfoT), 10u);
    EXPECT_EQ(sizeof(DispatchNotifyRecordT), 49u);
    EXPECT_EQ(sizeof(RunInfoDumpRecord), 39032u);
    // The run record holds eight-byte members at offsets such as 2980 and 2996, which are
    // multiples of four but not of eight, so its alignment has to stay 4. The statistics record
    // has members at odd offsets such as 1289 and needs alignment 1. Natural alignment would
    // insert padding and shift the members that follow.
    EXPECT_EQ(alignof(KovraRunInfoT), 4u);
    EXPECT_EQ(alignof(KovraStatInfoT), 1u);
}

// One row of the table: the name goes into the failure message, the offset says where the test
// writes, and read returns the member by value, widened to 64 bits, so one loop can serve members
// of different integer types.
struct IntAt {
    const char* name;
    size_t offset;
    std::function<int64_t(const KovraRunInfoT&)> read;
};

TEST(HostRecords, RunInfoFieldsAtTheirBytes)
{
    // Sums in the offsets show the array steps: face[9].faceRect.bottom is 2260 + 9 * 60 + 16 =
    // 2816, with 60 bytes for each face. Neighbouring rows also fix array lengths: gammaBps[256]
    // lies at 7720 + 1024 = 8744 and gammaIpe[0] at 8748, so gammaBps has exactly 257 words. A
    // change of one element count shifts every later row.
    const std::vector<IntAt> fields = {
        {"algoType", 0, [](const KovraRunInfoT& r) { return r.algoType; }},
        {"cameraID", 4, [](const KovraRunInfoT& r) { return r.cameraID; }},
        {"algoStatus", 8, [](const KovraRunInfoT& r) { return r.algoStatus; }},
        {"isVividColor", 16, [](const KovraRunInfoT& r) { return r.isVividColor; }},
        {"frameIdx", 24, [](const KovraRunInfoT& r) { return r.frameIdx; }},
        {"frameNum", 28, [](const KovraRunInfoT& r) { return r.frameNum; }},
        {"ev[15]", 92, [](const KovraRunInfoT& r) { return r.ev[15]; }},
        {"resRotation", 96, [](const KovraRunInfoT& r) { return r.resRotation; }},
        {"zoomRect.height", 112, [](const KovraRunInfoT& r) { return r.zoomRect.height; }},
        {"isoSpeed", 116, [](const KovraRunInfoT& r) { return r.isoSpeed; }},
        {"expoTime", 120, [](const KovraRunInfoT& r) { return r.expoTime; }},
        {"ccm[8]", 164, [](const KovraRunInfoT& r) { return r.ccm[8]; }},
        {"awbGain[2]", 176, [](const KovraRunInfoT& r) { return r.awbGain[2]; }},
        {"gamma[0]", 1208, [](const KovraRunInfoT& r) { return r.gamma[0]; }},
        {"gammaNum", 2236, [](const KovraRunInfoT& r) { return r.gammaNum; }},
        {"finalSdResult", 2252, [](const KovraRunInfoT& r) { return r.finalSdResult; }},
        {"faceNum", 2256, [](const KovraRunInfoT& r) { return r.faceNum; }},
        {"face[1].faceRect.left", 2260 + 60 + 4, [](const KovraRunInfoT& r) { return r.face[1].faceRect.left; }},
        {"face[9].faceRect.bottom", 2260 + 9 * 60 + 16,
         [](const KovraRunInfoT& r) { return r.face[9].faceRect.bottom; }},
        {"sdType", 2988, [](const KovraRunInfoT& r) { return r.sdType; }},
        {"sceneValue", 2992, [](const KovraRunInfoT& r) { return r.sceneValue; }},
        {"metaSize", 3004, [](const KovraRunInfoT& r) { return r.metaSize; }},
        {"processTrace.status", 3388 + 3443, [](const KovraRunInfoT& r) { return r.processTrace.status; }},
        {"refFrameIndex", 7504, [](const KovraRunInfoT& r) { return r.refFrameIndex; }},
        {"humanParInfo.dstBodyMaskImg.width", 7516,
         [](const KovraRunInfoT& r) { return r.humanParInfo.dstBodyMaskImg.width; }},
        {"yuvWidth", 7672, [](const KovraRunInfoT& r) { return r.yuvWidth; }},
        {"yuvHeight", 7676, [](const KovraRunInfoT& r) { return r.yuvHeight; }},
        {"yuvStride", 7680, [](const KovraRunInfoT& r) { return r.yuvStride; }},
        {"yuvSliceHeight", 7684, [](const KovraRunInfoT& r) { return r.yuvSliceHeight; }},
        {"outWidth", 7692, [](const KovraRunInfoT& r) { return r.outWidth; }},
        {"outSliceHeight", 7704, [](const KovraRunInfoT& r) { return r.outSliceHeight; }},
        {"yuvSrcBitwidth", 7712, [](const KovraRunInfoT& r) { return r.yuvSrcBitwidth; }},
        {"gammaBps[256]", 7720 + 1024, [](const KovraRunInfoT& r) { return r.gammaBps[256]; }},
        {"gammaIpe[0]", 8748, [](const KovraRunInfoT& r) { return r.gammaIpe[0]; }},
        {"gtmBps[256] (the written 4096 word)", 10800, [](const KovraRunInfoT& r) { return r.gtmBps[256]; }},
        {"gtmBreakPoints[0]", 10804, [](const KovraRunInfoT& r) { return r.gtmBreakPoints[0]; }},
        {"hostTableCount", 11844, [](const KovraRunInfoT& r) { return r.hostTableCount; }},
        {"sceneId", 11856, [](const KovraRunInfoT& r) { return r.sceneId; }},
    };
    std::vector<unsigned char> bytes;
    for (const IntAt& field : fields) {
        const KovraRunInfoT* record = Blank<KovraRunInfoT>(bytes);
        // The value depends on the offset, so a mismatch hints at where the read landed: gammaNum
        // at 2236 gets 74565 + 2236 = 76801. These values need more than 16 bits, so a member
        // narrowed to a short would fail as well.
        PutAt<int32_t>(bytes, field.offset, 0x12345 + static_cast<int32_t>(field.offset));
        EXPECT_EQ(field.read(*record), 0x12345 + static_cast<int64_t>(field.offset)) << field.name;
    }
}

TEST(HostRecords, RunInfoPointersAndWideValues)
{
    std::vector<unsigned char> bytes;
    const KovraRunInfoT* record = Blank<KovraRunInfoT>(bytes);
    int marker = 0;
    PutAt<void*>(bytes, 2996, &marker);
    PutAt<void*>(bytes, 7608, &marker);
    PutAt<void*>(bytes, 7632, &marker);
    PutAt<void*>(bytes, 11836, &marker);
    PutAt<void*>(bytes, 11848, &marker);
    // 7508 is where humanParInfo starts inside the run record, and 72 is the place of faceSegList
    // within it, which gives byte 7580.
    PutAt<void*>(bytes, 7508 + 72, &marker);
    // All eight bytes differ, so a member that is too narrow, shifted or read in two swapped
    // halves cannot give the same number.
    PutAt<uint64_t>(bytes, 2980, 0x0102030405060708ull);
    PutAt<float>(bytes, 20, 2.5f);
    // blackLevel starts at 124 with two bytes per entry, so entry 3 is at 124 + 6 = 130.
    PutAt<uint16_t>(bytes, 124 + 6, 77);
    EXPECT_EQ(static_cast<void*>(record->pInputSettingBuffer), &marker);
    EXPECT_EQ(static_cast<void*>(record->imageSrcYuv), &marker);
    EXPECT_EQ(static_cast<void*>(record->imageOutYuv), &marker);
    EXPECT_EQ(static_cast<void*>(record->hostTable), &marker);
    EXPECT_EQ(static_cast<void*>(record->dispatcherBufferInfo), &marker);
    EXPECT_EQ(static_cast<void*>(record->humanParInfo.faceSegList), &marker);
    // EXPECT_EQ takes its arguments by reference, and a reference to a member at an unaligned
    // address is not allowed. The unary plus makes a temporary copy for it to bind to; keep it
    // when adding members of packed records.
    EXPECT_EQ(+record->contrastValue, 0x0102030405060708ull);
    EXPECT_EQ(+record->zoomRatio, 2.5f);
    EXPECT_EQ(+record->blackLevel[3], 77);
}

TEST(HostRecords, StatInfoFieldsAtTheirBytes)
{
    struct At {
        const char* name;
        size_t offset;
        std::function<int64_t(const KovraStatInfoT&)> read;
    };
    // The nested records follow each other without gaps: frameOrder starts at 1409 and takes 236
    // bytes, so regInfo starts at 1645; its 790 bytes end at 2435, where regMergedFrames2 begins.
    // A size change in either one moves the rows behind it.
    const std::vector<At> fields = {
        {"awbGain[0]", 382, [](const KovraStatInfoT& s) { return s.awbGain[0]; }},
        {"ev[0]", 618, [](const KovraStatInfoT& s) { return s.ev[0]; }},
        {"sceneValue", 746, [](const KovraStatInfoT& s) { return s.sceneValue; }},
        {"sdType", 750, [](const KovraStatInfoT& s) { return s.sdType; }},
        {"sceneIndex", 758, [](const KovraStatInfoT& s) { return s.sceneIndex; }},
        {"faceNum", 762, [](const KovraStatInfoT& s) { return s.faceNum; }},
        {"faceRect[9].bottom", 766 + 9 * 16 + 12, [](const KovraStatInfoT& s) { return s.faceRect[9].bottom; }},
        {"ccm[0]", 1289, [](const KovraStatInfoT& s) { return s.ccm[0]; }},
        {"frameOrder.indexRefFrm", 1409 + 232, [](const KovraStatInfoT& s) { return s.frameOrder.indexRefFrm; }},
        {"regInfo.mergedFrames", 1645, [](const KovraStatInfoT& s) { return s.regInfo.mergedFrames; }},
        {"regInfo.contrast[13]", 1645 + 730 + 52, [](const KovraStatInfoT& s) { return s.regInfo.contrast[13]; }},
        {"regInfo.rawFrameWord", 1645 + 786, [](const KovraStatInfoT& s) { return s.regInfo.rawFrameWord; }},
        {"regMergedFrames2", 2435, [](const KovraStatInfoT& s) { return s.regMergedFrames2; }},
        {"processMode", 2565, [](const KovraStatInfoT& s) { return s.processMode; }},
        {"eShortFusionSkipped", 3075, [](const KovraStatInfoT& s) { return s.eShortFusionSkipped; }},
        {"drcBlendingParams.run", 3389, [](const KovraStatInfoT& s) { return s.drcBlendingParams.run; }},
        {"aeTargetType", 3325, [](const KovraStatInfoT& s) { return s.aeTargetType; }},
        {"status", 3443, [](const KovraStatInfoT& s) { return s.status; }},
    };
    std::vector<unsigned char> bytes;
    for (const At& field : fields) {
        const KovraStatInfoT* record = Blank<KovraStatInfoT>(bytes);
        PutAt<int32_t>(bytes, field.offset, 0x2345 + static_cast<int32_t>(field.offset));
        EXPECT_EQ(field.read(*record), 0x2345 + static_cast<int64_t>(field.offset)) << field.name;
    }
    // A fresh blank is needed because the loop left the value of its last field in the storage.
    // The members below are not 32-bit integers, so they are written with their own types.
    const KovraStatInfoT* record = Blank<KovraStatInfoT>(bytes);
    PutAt<uint16_t>(bytes, 394 + 2, 321);
    PutAt<uint16_t>(bytes, 450 + 26, 654);
    // Bit 40 lies outside the low 32 bits, so this entry passes only if the member is really 64
    // bits wide.
    PutAt<uint64_t>(bytes, 506 + 8, 1ull << 40);
    PutAt<uint16_t>(bytes, 1325 + 30, 999);
    PutAt<uint16_t>(bytes, 1357, 1023);
    PutAt<uint16_t>(bytes, 1383, 270);
    PutAt<float>(bytes, 1385, 3.5f);
    // Within regInfo the matrices start at byte 120; one matrix is nine floats, 36 bytes, and h[8]
    // is 32 bytes into it. Slot 1 is therefore at 1645 + 120 + 36 + 32 = 1833.
    PutAt<float>(bytes, 1645 + 120 + 36 + 32, 0.25f);  // slot 1, h8
    bytes[103] = 6;
    bytes[102] = 3;
    bytes[126] = 'E';
    bytes[3441] = 9;
    EXPECT_EQ(+record->isoSpeed[1], 321);
    EXPECT_EQ(+record->expoTime[13], 654);
    EXPECT_EQ(+record->contrastValue[1], 1ull << 40);
    EXPECT_EQ(+record->gammaSamples[15], 999);
    EXPECT_EQ(+record->gammaLast, 1023);
    EXPECT_EQ(+record->resRotation, 270);
    EXPECT_EQ(+record->zoomRatio, 3.5f);
    EXPECT_EQ(+record->regInfo.hMatrix[1].h[8], 0.25f);
    EXPECT_EQ(+record->framesReceived, 6);
    EXPECT_EQ(+record->algoType, 3);
    EXPECT_EQ(record->messageText[0], 'E');
    EXPECT_EQ(+record->closeByte, 9);
}

TEST(HostRecords, SmallRecordsAtTheirBytes)
{
    std::vector<unsigned char> bytes;
    int marker = 0;
    // The same vector serves all four records in turn. Each Blank call ends the use of the
    // previous pointer, so the expectations for a record must stay above the next call.
    const ORVANEDispatcherBufferInfo* buffer = Blank<ORVANEDispatcherBufferInfo>(bytes);
    PutAt<void*>(bytes, 28, &marker);
    PutAt<uint32_t>(bytes, 36, 4096);
    PutAt<int32_t>(bytes, 48, 640);
    PutAt<int32_t>(bytes, 24, 480);
    EXPECT_EQ(static_cast<void*>(buffer->refBodyMask), &marker);
    EXPECT_EQ(buffer->refBodyMaskSize, 4096u);
    EXPECT_EQ(buffer->refBodyMaskStride, 640);
    EXPECT_EQ(buffer->refYuvSliceHeight, 480);

    const DispatchNotifyInfoT* info = Blank<DispatchNotifyInfoT>(bytes);
    bytes[0] = 1;
    bytes[1] = 1;
    // The pointer directly follows the two flag bytes, at offset 2, which gives the total of 10
    // bytes checked in Sizes.
    PutAt<void*>(bytes, 2, &marker);
    EXPECT_EQ(info->hasRecord, 1);
    EXPECT_EQ(info->enable, 1);
    EXPECT_EQ(static_cast<void*>(info->sectionRecord), &marker);

    const FrameOrderT* order = Blank<FrameOrderT>(bytes);
    // eShortFrmIdx starts at 192 with four-byte entries, so entry 1 is at 196.
    PutAt<int32_t>(bytes, 192 + 4, 5);
    PutAt<int32_t>(bytes, 60, 2);
    EXPECT_EQ(order->eShortFrmIdx[1], 5);
    EXPECT_EQ(order->numEShortFrm, 2);

    const HumanParInfoT* human = Blank<HumanParInfoT>(bytes);
    PutAt<void*>(bytes, 56, &marker);
    PutAt<uint32_t>(bytes, 80, 3);
    EXPECT_EQ(human->denseLandmarkList, &marker);
    EXPECT_EQ(human->faceSegCount, 3u);
}

}  // namespace
