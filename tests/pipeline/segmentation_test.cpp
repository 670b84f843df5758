// The segmentation task against the SDK stand-in loaded from the device root: the 8-bit
// reference and the body mask reach the host's buffers, the SDK gets the records and sizes of
// the rendering, every SDK function failing in turn (release_handle only after a handle was
// made), model files that are missing, empty or short, the host's buffers checked before
// anything is written, reference frame 1, and the model file reader.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "backend_test_util.h"
#include "common/device_root.h"
#include "common/mem_pool.h"
#include "fusion/read_buf_from_file.h"
#include "pipeline/segmentation.h"
#include "pipeline_test_util.h"
#include "segsdk/kyr_seg_model.h"
#include "segsdk/kyr_seg_sdk.h"
#include "support/test_support.h"

namespace {

using backendtest::Geometry;
using pipelinetest::Logged;

// The output is 128 x 96 samples inside a layout of stride 136 and slice height 100. Width differs
// from stride and height from slice, so code that mixes them up produces a visible shift.
constexpr Geometry kGeometry = {160, 120, 160, 120, 128, 96, 136, 100};  // masks follow the output
// A quarter of the output in each direction: 128 / 4 = 32 and 96 / 4 = 24.
constexpr int kMaskW = 32;
constexpr int kMaskH = 24;
// The host's layout differs from the rendering's on purpose: stride 144 against 136 and slice 104
// against 100. A copy that used the source layout for the destination would put bytes where the
// sentinel is expected.
constexpr int kRefStride = 144;
constexpr int kRefSlice = 104;
constexpr int kMaskStride = 40;
// Host buffers start out filled with this value, so padding and refused publications can be
// checked byte by byte.
constexpr unsigned char kSentinel = 0x5A;
constexpr uint8_t kNotifyFailed = 0xFF;

// The stand-in's controls, from the library the segmentation loads.
struct SdkControls {
    void (*setFaults)(const KyrSegFaults*);
    KyrSegCounters (*counters)();
    void (*resetCounters)();
};

// The library is opened once, on first use, and never closed, so the controls stay valid when a
// test moves the device root. They act on the instance the segmentation loads as long as both
// paths lead to the same library file, which is why the temporary root links to it and does not
// copy it.
const SdkControls& Sdk()
{
    static const SdkControls controls = [] {
        SdkControls c = {};
        void* library = dlopen(DevicePath(kSegSdkPath).c_str(), RTLD_NOW);
        // A lambda that returns a value cannot use ASSERT. On failure the pointers stay null, and
        // SetUp stops the test on them before they are called.
        EXPECT_NE(library, nullptr) << dlerror();
        if (library != nullptr) {
            c.setFaults = reinterpret_cast<void (*)(const KyrSegFaults*)>(dlsym(library, "KyrSegSetFaults"));
            c.counters = reinterpret_cast<KyrSegCounters (*)()>(dlsym(library, "KyrSegGetCounters"));
            c.resetCounters = reinterpret_cast<void (*)()>(dlsym(library, "KyrSegResetCounters"));
        }
        return c;
    }();
    return controls;
}

void SetFaults(const KyrSegFaults& faults)
{
    Sdk().setFaults(&faults);
}

KyrSegCounters Counters()
{
    return Sdk().counters();
}

// A device root of the test's own: the real SDK library linked in, a model file of its choice.
class TempDeviceRoot {
public:
    TempDeviceRoot()
    {
        char pattern[] = "/tmp/orvane_segroot_XXXXXX";
        root_ = mkdtemp(pattern);
        MakeDirs(root_ + "/odm/lib64");
        MakeDirs(root_ + "/odm/etc/camera/cnnmodel/KOVRA_V2");
    }
    ~TempDeviceRoot()
    {
        SetDeviceRootForTest(nullptr);
        // This removes the symbolic link only, not the library it points to. When the case created
        // no link or model, unlink merely fails and nothing else happens.
        unlink((root_ + kSegSdkPath).c_str());
        unlink((root_ + kSegModelPath).c_str());
        // Deepest directory first, because rmdir only removes empty ones; the empty string at the
        // end stands for the root itself.
        for (const char* dir : {"/odm/etc/camera/cnnmodel/KOVRA_V2", "/odm/etc/camera/cnnmodel", "/odm/etc/camera",
                                "/odm/etc", "/odm/lib64", "/odm", ""}) {
            rmdir((root_ + dir).c_str());
        }
    }
    void LinkSdk(const std::string& realLibrary)
    {
        ASSERT_EQ(symlink(realLibrary.c_str(), (root_ + kSegSdkPath).c_str()), 0);
    }
    // An empty vector still creates a file of length zero, which is a different case from not
    // calling this at all.
    void WriteModel(const std::vector<unsigned char>& bytes)
    {
        std::ofstream out(root_ + kSegModelPath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    void Use() const { SetDeviceRootForTest(root_.c_str()); }

private:
    // Creates each parent in turn: for /tmp/a/odm/lib64 the loop tries /, /tmp, /tmp/a and
    // /tmp/a/odm, and the last call makes the full path. Errors for directories that already exist
    // are ignored.
    static void MakeDirs(const std::string& path)
    {
        for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) {
            mkdir(path.substr(0, at).c_str(), 0700);
        }
        mkdir(path.c_str(), 0700);
    }
    std::string root_;
};

class SegmentationTest : public ::testing::Test {
protected:
    // Several tests call TearDown and SetUp themselves to give each case of a table fresh buffers,
    // counters and faults, so everything a case can change has to be set again here.
    void SetUp() override
    {
        testhost::ResetHost();
        ASSERT_TRUE(testhost::ResetMemory());
        SetMemAllocator(testhost::Allocator());
        ASSERT_NE(Sdk().setFaults, nullptr);
        SetFaults(KyrSegFaults());
        Sdk().resetCounters();
        // Resolved while the default root is in force, so that a temporary root can link to the
        // real library later.
        realSdk_ = DevicePath(kSegSdkPath);

        record_ = backendtest::MakeRecord(kGeometry, 10);
        record_->xmlCfgParams.bypassCfgParams.SemanticSegBypass = 0;
        backendtest::InstallDispatcher(record_.get());
        // 136 x (100 + 50) = 20400 samples of two bytes: the luma slice followed by the
        // half-height chroma plane, padding included.
        const size_t samples = static_cast<size_t>(kGeometry.outStride) * (kGeometry.outSlice + kGeometry.outSlice / 2);
        record_->imageSegYuv = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(samples * 2), "test"));
        ASSERT_NE(record_->imageSegYuv, nullptr);
        FillRendering(samples);

        info_ = std::make_unique<KovraRunInfoT>();
        std::memset(info_.get(), 0, sizeof(KovraRunInfoT));
        info_->faceNum = 2;
        // The run info points at the fixture's own record, so a change to buffers_ takes effect in
        // the next call without being handed over again.
        info_->dispatcherBufferInfo = &buffers_;
        HumanParInfoT& hp = info_->humanParInfo;
        for (HumanMaskImgT* mask : {&hp.dstBodyMaskImg, &hp.dstSkinMaskImg}) {
            mask->data = static_cast<unsigned char*>(MallocWithTag(kMaskW * kMaskH, "InitHumanParInfo"));
            mask->width = kMaskW;
            mask->height = kMaskH;
        }
        // 144 x 104 x 3 / 2 = 22464 bytes, exactly the size that the host layout calls for.
        refYuv_.assign(static_cast<size_t>(kRefStride) * kRefSlice * 3 / 2, kSentinel);
        refMask_.assign(static_cast<size_t>(kMaskStride) * kMaskH, kSentinel);
        buffers_ = {};
        buffers_.refYuv = refYuv_.data();
        buffers_.refYuvSize = static_cast<uint32_t>(refYuv_.size());
        buffers_.refYuvWidth = kGeometry.outWidth;
        buffers_.refYuvHeight = kGeometry.outHeight;
        buffers_.refYuvStride = kRefStride;
        buffers_.refYuvSliceHeight = kRefSlice;
        buffers_.refBodyMask = refMask_.data();
        buffers_.refBodyMaskSize = static_cast<uint32_t>(refMask_.size());
        buffers_.refBodyMaskWidth = kMaskW;
        buffers_.refBodyMaskHeight = kMaskH;
        buffers_.refBodyMaskStride = kMaskStride;
        // Has to follow FillRendering, since the expected images are derived from those samples.
        ExpectedImages();
        ClearLog();
    }
    // The masks are freed through the run info and the rendering through the record. A test that
    // replaces or frees one of them must leave these pointers either valid or null, or the block
    // count below will not reach zero.
    void TearDown() override
    {
        SetFaults(KyrSegFaults());
        SetDeviceRootForTest(nullptr);
        HumanParInfoT& hp = info_->humanParInfo;
        FreeWithTag(hp.dstBodyMaskImg.data, "test");
        FreeWithTag(hp.dstSkinMaskImg.data, "test");
        FreeWithTag(record_->imageSegYuv, "test");
        EXPECT_EQ(GetLiveBlockCount(), 0u);
        // Every handle created during the test must have been released, on the failure paths as
        // well.
        EXPECT_EQ(Counters().liveHandles, 0);
        testhost::ResetHost();
    }

    // A bright block on a dim ramp (the body), skin-coloured chroma on its left half.
    void FillRendering(size_t samples)
    {
        uint16_t* seg = record_->imageSegYuv;
        for (size_t i = 0; i < samples; ++i) {
            seg[i] = 0xFFFF;  // padding: never read
        }
        const Geometry& g = kGeometry;
        for (int y = 0; y < g.outHeight; ++y) {
            for (int x = 0; x < g.outWidth; ++x) {
                const bool body = x >= 40 && x < 100 && y >= 20 && y < 90;
                // The samples have 10 bits. The block ranges from 800 to 854 and the ramp ends at
                // 100 + 254 + 95 = 449, so after the shift to 8 bits the body is at least 200 and
                // the background at most 112.
                seg[y * g.outStride + x] = static_cast<uint16_t>(body ? 800 + (x % 7) * 9 : 100 + 2 * x + y);
            }
        }
        for (int v = 0; v < g.outHeight / 2; ++v) {
            for (int x = 0; x < g.outWidth; x += 2) {
                // Chroma rows are half as many as luma rows: v from 10 to 44 covers luma rows 20
                // to 89, the full height of the block, while x stops at 70, half of its width.
                const bool skin = x >= 40 && x < 70 && v >= 10 && v < 45;
                // The chroma plane starts after the whole slice, at row 100 and not at row 96,
                // with two interleaved components per pair of columns. The factor 4 cancels the
                // later shift, so the skin area reads 100 and 150 in 8 bits.
                seg[(g.outSlice + v) * g.outStride + x] = static_cast<uint16_t>(skin ? 100 * 4 : 512 + x);
                seg[(g.outSlice + v) * g.outStride + x + 1] = static_cast<uint16_t>(skin ? 150 * 4 : 512 - v);
            }
        }
    }

    // The 8-bit reference and the stand-in's masks of it.
    void ExpectedImages()
    {
        const Geometry& g = kGeometry;
        const uint16_t* seg = record_->imageSegYuv;
        yuv8_.assign(static_cast<size_t>(g.outWidth) * g.outHeight * 3 / 2, 0);
        for (int y = 0; y < g.outHeight; ++y) {
            for (int x = 0; x < g.outWidth; ++x) {
                // For example, a sample of 800 becomes 200. Rows are packed at the width, so row 1
                // starts at byte 128 and the chroma plane at 128 x 96 = 12288.
                yuv8_[y * g.outWidth + x] = static_cast<unsigned char>(seg[y * g.outStride + x] >> 2);
            }
        }
        for (int v = 0; v < g.outHeight / 2; ++v) {
            for (int x = 0; x < g.outWidth; ++x) {
                yuv8_[g.outWidth * g.outHeight + v * g.outWidth + x] =
                    static_cast<unsigned char>(seg[(g.outSlice + v) * g.outStride + x] >> 2);
            }
        }
        body_.assign(kMaskW * kMaskH, 0);
        skin_.assign(kMaskW * kMaskH, 0);
        KyrSegApplyModel(KyrSegDefaultModel(), yuv8_.data(), g.outWidth, g.outHeight, kMaskW, kMaskH, body_.data(),
                         skin_.data());
    }

    RetStatus Run()
    {
        // A value that no expectation uses, so a run that never stores its status cannot pass for
        // a success.
        RetStatus status = -12345;
        AiParsing(info_.get(), record_.get(), &status);
        return status;
    }

    // Goes over the whole buffer, not just the image. With the slice at 104, rows 96 to 103 lie
    // between luma and chroma and must keep the sentinel, as must columns 128 to 143 and the rows
    // after chroma row 151.
    void ExpectRefYuvPublished() const
    {
        const Geometry& g = kGeometry;
        for (size_t i = 0; i < refYuv_.size(); ++i) {
            const int row = static_cast<int>(i / kRefStride);
            const int x = static_cast<int>(i % kRefStride);
            int expected = kSentinel;
            if (x < g.outWidth && row < g.outHeight) {
                expected = yuv8_[row * g.outWidth + x];
            } else if (x < g.outWidth && row >= kRefSlice && row - kRefSlice < g.outHeight / 2) {
                expected = yuv8_[g.outWidth * g.outHeight + (row - kRefSlice) * g.outWidth + x];
            }
            ASSERT_EQ(refYuv_[i], expected) << "row " << row << " x " << x;
        }
    }
    // The mask is packed at 32 bytes per row in body_ and spread at 40 in the host's buffer; the 8
    // bytes between the rows must not be written.
    void ExpectMaskPublished() const
    {
        for (size_t i = 0; i < refMask_.size(); ++i) {
            const int row = static_cast<int>(i / kMaskStride);
            const int x = static_cast<int>(i % kMaskStride);
            const int expected = x < kMaskW ? body_[row * kMaskW + x] : kSentinel;
            ASSERT_EQ(refMask_[i], expected) << "row " << row << " x " << x;
        }
    }
    bool Untouched(const std::vector<unsigned char>& buffer) const
    {
        for (unsigned char b : buffer) {
            if (b != kSentinel) {
                return false;
            }
        }
        return true;
    }

    std::string realSdk_;
    std::unique_ptr<StSoftIspParam> record_;
    std::unique_ptr<KovraRunInfoT> info_;
    ORVANEDispatcherBufferInfo buffers_ = {};
    // buffers_ holds raw pointers into refYuv_ and refMask_. Anything that resizes these vectors
    // has to store the new address there.
    std::vector<unsigned char> refYuv_;
    std::vector<unsigned char> refMask_;
    std::vector<unsigned char> yuv8_;
    std::vector<unsigned char> body_;
    std::vector<unsigned char> skin_;
};

TEST_F(SegmentationTest, PublishesTheReferenceAndTheBodyMaskOfTheRendering)
{
    EXPECT_EQ(Run(), 0);
    ExpectRefYuvPublished();
    ExpectMaskPublished();
    const HumanParInfoT& hp = info_->humanParInfo;
    // The library's own copy is packed, without the host's stride, so it can be compared with the
    // expected mask as one run of bytes.
    EXPECT_EQ(std::vector<unsigned char>(hp.dstBodyMaskImg.data, hp.dstBodyMaskImg.data + kMaskW * kMaskH), body_);
    EXPECT_EQ(std::vector<unsigned char>(hp.dstSkinMaskImg.data, hp.dstSkinMaskImg.data + kMaskW * kMaskH), skin_);
    // The rule really finds the block and the skin: neither mask is uniform.
    EXPECT_NE(std::count(body_.begin(), body_.end(), 255), 0);
    EXPECT_NE(std::count(body_.begin(), body_.end(), 0), 0);
    EXPECT_NE(std::count(skin_.begin(), skin_.end(), 255), 0);
    EXPECT_EQ(hp.dstBodyMaskImg.width, kMaskW);
    EXPECT_EQ(hp.dstBodyMaskImg.height, kMaskH);
    EXPECT_EQ(info_->segReadyFlag, 1);
    // Follows faceNum, which the fixture sets to 2.
    EXPECT_EQ(hp.faceSegCount, 2u);
    // Exactly one notification, and its value is 0; a second one would make the vector longer and
    // fail the comparison.
    EXPECT_EQ(testhost::NotifyResults(), std::vector<uint8_t>{0});

    // What the SDK was handed: the rendering's geometry, masks of a quarter of it.
    const KyrSegCounters c = Counters();
    EXPECT_EQ(c.entryCalls, 1);
    EXPECT_EQ(c.lastTableSize, 48);
    EXPECT_EQ(c.lastVersion[0], 2);
    EXPECT_EQ(c.lastVersion[1], 0);
    EXPECT_EQ(c.lastVersion[2], 52);
    EXPECT_EQ(c.logLevel, 4);
    EXPECT_EQ(c.createCalls, 1);
    EXPECT_EQ(c.releaseCalls, 1);
    EXPECT_EQ(c.segmentCalls, 1);
    EXPECT_EQ(c.lastCount, 1);
    // The expected size comes from the same serializer that writes the model bytes in the other
    // tests, so it follows the format if that changes.
    EXPECT_EQ(c.lastModelSize, static_cast<int64_t>(KyrSegModelWrite(KyrSegDefaultModel()).size()));
    EXPECT_EQ(c.lastModelOption, 0);  // landscape
    EXPECT_EQ(c.lastInput.width, 128);
    EXPECT_EQ(c.lastInput.height, 96);
    EXPECT_EQ(c.lastInput.width2, 128);
    EXPECT_EQ(c.lastInput.height2, 96);
    EXPECT_EQ(c.lastInput.planeCount, 1);
    // 18432 bytes: the SDK gets the packed 8-bit image, without the padding of the rendering or of
    // the host's buffer.
    EXPECT_EQ(c.lastInput.size, 128 * 96 * 3 / 2);
    EXPECT_EQ(c.lastOutput.maskWidth, kMaskW);
    EXPECT_EQ(c.lastOutput.maskHeight, kMaskH);
    EXPECT_EQ(c.lastOutput.kind, 9);
    EXPECT_EQ(c.lastOutput.bodyBytes, kMaskW * kMaskH);
    EXPECT_EQ(c.lastOutput.skinBytes, kMaskW * kMaskH);
    const unsigned char* bodyMask = hp.dstBodyMaskImg.data;  // packed member: read by value
    const unsigned char* skinMask = hp.dstSkinMaskImg.data;
    EXPECT_EQ(c.lastOutput.bodyMask, bodyMask);
    EXPECT_EQ(c.lastOutput.skinMask, skinMask);
}

TEST_F(SegmentationTest, RotationIsHandedOverAsTheSdkCountsIt)
{
    const struct {
        uint32_t resRotation;
        int sdk;
    } cases[] = {{0, 0}, {90, 270}, {180, 180}, {270, 90}, {45, 0}, {360, 0}};
    // The SDK counts the other way round, so 90 becomes 360 - 90 = 270, and 180 stays. Angles that
    // are not one of the four quarter turns, such as 45 or 360, count as 0.
    for (const auto& c : cases) {
        EXPECT_EQ(SegRotation(c.resRotation), c.sdk) << c.resRotation;
    }
    info_->resRotation = 90;
    EXPECT_EQ(Run(), 0);
    const KyrSegCounters c = Counters();
    EXPECT_EQ(c.lastInput.rotation, 270);
    EXPECT_EQ(c.lastOutput.rotation, 270);
    // The model query receives the unrotated size together with the angle, and its answer becomes
    // the model option handed to create_handle.
    EXPECT_EQ(c.lastQuery[0], 128);
    EXPECT_EQ(c.lastQuery[1], 96);
    EXPECT_EQ(c.lastQuery[2], 270);
    EXPECT_EQ(c.lastModelOption, 1);  // upright once turned
}

// Each SDK function failing in turn: the status, where it stops, and release_handle only for a
// handle that exists.
TEST_F(SegmentationTest, EachSdkFunctionFailingInTurn)
{
    // The two published flags tell how far a run got. The reference goes out after the handle is
    // made and before segment_image, the body mask only after segment_image has succeeded.
    struct Case {
        const char* name;
        std::function<void(KyrSegFaults&)> fault;
        const char* line;
        int segResult;
        int creates;
        int releases;
        bool refYuvPublished;
        bool maskPublished;
    };
    const Case cases[] = {
        {"entry", [](KyrSegFaults& f) { f.entryStatus = kKyrSegErrInjected; }, "get_sdk_functions failed!  status = -7",
         -994, 0, 0, false, false},
        {"set_log_level", [](KyrSegFaults& f) { f.logLevelStatus = kKyrSegErrInjected; },
         "set_log_level failed!  status = -7", -994, 0, 0, false, false},
        {"get_version", [](KyrSegFaults& f) { f.nullVersion = true; }, "segment get_version = (null)", 0, 1, 1, true,
         true},
        {"model option", [](KyrSegFaults& f) { f.modelOption = 5; }, "create_handle failed!  status = -5", -994, 1, 0,
         false, false},
        {"create_handle", [](KyrSegFaults& f) { f.createStatus = kKyrSegErrInjected; },
         "create_handle failed!  status = -7", -994, 1, 0, false, false},
        {"no segment_image", [](KyrSegFaults& f) { f.entryWithoutSegment = true; }, "Error: segment_image is nullptr!",
         -994, 1, 1, true, false},
        {"segment_image", [](KyrSegFaults& f) { f.segmentStatus = kKyrSegErrInjected; },
         "segment_image failed!  status = -7", -994, 1, 1, true, false},
        {"release_handle", [](KyrSegFaults& f) { f.releaseStatus = kKyrSegErrInjected; },
         "release_handle failed : status = -7", -994, 1, 1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KyrSegFaults faults;
        c.fault(faults);
        SetFaults(faults);
        // Called directly and not through Run, because Run reports failures as kSegFailed and
        // would hide the individual status.
        EXPECT_EQ(GetBodyAndFaceSegKYR(record_.get(), info_.get()), c.segResult);
        EXPECT_TRUE(Logged(c.line));
        const KyrSegCounters counters = Counters();
        EXPECT_EQ(counters.createCalls, c.creates);
        EXPECT_EQ(counters.releaseCalls, c.releases);
        EXPECT_EQ(counters.liveHandles, 0);
        EXPECT_EQ(!Untouched(refYuv_), c.refYuvPublished);
        EXPECT_EQ(!Untouched(refMask_), c.maskPublished);
        // The ready flag goes with the published mask and not with the result: when release_handle
        // fails, the status is -994 although the mask is already out and the flag is 1.
        EXPECT_EQ(info_->segReadyFlag, c.maskPublished ? 1 : 0);
        // Gives the next case untouched buffers and zeroed counters. The framework's own TearDown
        // then matches the last SetUp made here.
        TearDown();
        SetUp();
    }
}

TEST_F(SegmentationTest, FailedSegmentationIsReportedAndNotifiedButNotFatal)
{
    KyrSegFaults faults;
    faults.segmentStatus = kKyrSegErrInjected;
    SetFaults(faults);
    // The inner status -994 is not passed on: the caller sees kSegFailed, the host a failed
    // notification and the record a message text.
    EXPECT_EQ(Run(), kSegFailed);
    EXPECT_EQ(testhost::NotifyResults(), std::vector<uint8_t>{kNotifyFailed});
    EXPECT_STREQ(record_->kovraStatInfo.messageText, "ERROR in GetBodyAndFaceSeg!");
    EXPECT_TRUE(Logged("AiParseBodyAndFaceSeg is faled, ret = 1003"));
}

TEST_F(SegmentationTest, ModelFilesThatAreMissingEmptyOrShort)
{
    const std::vector<unsigned char> model = KyrSegModelWrite(KyrSegDefaultModel());
    // Missing and empty files both read as length 0 and stop at -998 before any handle is
    // attempted. A file with contents is handed to the SDK, which refuses it in create_handle, so
    // the status is then -994.
    struct Case {
        const char* name;
        bool writeModel;
        std::vector<unsigned char> bytes;
        int result;
        const char* line;
    };
    const Case cases[] = {
        {"missing", false, {}, -998, "KYRsegModelLength= 0"},
        {"empty", true, {}, -998, "KYRsegModelLength= 0"},
        {"short", true, std::vector<unsigned char>(model.begin(), model.end() - 9), -994,
         "create_handle failed!  status = -2"},
        {"damaged", true,
         [&] {
             std::vector<unsigned char> bytes = model;
             // A single flipped bit with the length unchanged, so the refusal has to come from the
             // contents of the model.
             bytes[30] ^= 1;
             return bytes;
         }(),
         -994, "create_handle failed!  status = -2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDeviceRoot root;
        root.LinkSdk(realSdk_);
        if (c.writeModel) {
            root.WriteModel(c.bytes);
        }
        root.Use();
        // This loop does not go through SetUp again, so counters and log are cleared by hand. The
        // buffers need no refill, because no case gets as far as publishing.
        Sdk().resetCounters();
        ClearLog();
        EXPECT_EQ(GetBodyAndFaceSegKYR(record_.get(), info_.get()), c.result);
        EXPECT_TRUE(Logged(c.line));
        EXPECT_EQ(Counters().releaseCalls, 0);
        EXPECT_TRUE(Untouched(refYuv_));
        EXPECT_EQ(GetLiveBlockCount(), 3u);  // the two masks and the rendering
    }
}

TEST_F(SegmentationTest, MissingSdkLibraryFailsTheSegmentation)
{
    TempDeviceRoot root;
    // The model is present, so the missing library is the only thing that can fail.
    root.WriteModel(KyrSegModelWrite(KyrSegDefaultModel()));
    root.Use();
    EXPECT_EQ(GetBodyAndFaceSegKYR(record_.get(), info_.get()), -994);
    EXPECT_TRUE(Logged("dlopen dlsym failed path:"));
    EXPECT_TRUE(Logged("SegCreate failed!"));
    // The counters are read through the handle the test itself keeps open. Having that library
    // loaded does not help the segmentation, since the path under its own root does not exist.
    EXPECT_EQ(Counters().entryCalls, 0);
}

TEST_F(SegmentationTest, MasksFollowTheRenderingAndAHeldMaskTooSmallIsRefused)
{
    // Held masks smaller than the rendering's quarter: refused before the model is read.
    info_->humanParInfo.dstSkinMaskImg.width = kMaskW - 1;
    EXPECT_EQ(GetBodyAndFaceSegKYR(record_.get(), info_.get()), -995);
    EXPECT_TRUE(Logged("buffer in humanParInfo is NULL!"));
    EXPECT_EQ(Counters().entryCalls, 0);
    EXPECT_TRUE(Untouched(refYuv_));

    // No masks held: made at the rendering's quarter and left for the human-parsing release.
    HumanParInfoT& hp = info_->humanParInfo;
    FreeWithTag(hp.dstBodyMaskImg.data, "test");
    FreeWithTag(hp.dstSkinMaskImg.data, "test");
    hp.dstBodyMaskImg = {};
    hp.dstSkinMaskImg = {};
    // Together with the cleared pointers this describes a request whose masks have not been made
    // yet; the call sets the flag to 1 when it creates them.
    record_->humanParInfoFlag = 0;
    EXPECT_EQ(GetBodyAndFaceSegKYR(record_.get(), info_.get()), 0);
    const unsigned char* made = hp.dstBodyMaskImg.data;
    ASSERT_NE(made, nullptr);
    testhost::BlockInfo block;
    ASSERT_TRUE(testhost::InfoOf(testhost::IbufAt(made), &block));
    // 32 x 24 = 768 bytes; the tag shows that the segmentation itself made the block and not the
    // fixture.
    EXPECT_EQ(block.size, static_cast<uint32_t>(kMaskW * kMaskH));
    EXPECT_EQ(block.tag, "GetBodyAndFaceSegKYR");
    EXPECT_EQ(hp.dstBodyMaskImg.width, kMaskW);
    EXPECT_EQ(hp.dstSkinMaskImg.height, kMaskH);
    EXPECT_EQ(record_->humanParInfoFlag, 1);
    const unsigned char* owned = record_->humanParInfo.dstBodyMaskImg.data;  // freed from there
    EXPECT_EQ(owned, made);
    ExpectMaskPublished();

    // A mask missing while the library holds one: refused, nothing lost.
    hp.dstBodyMaskImg.data = nullptr;
    EXPECT_EQ(GetBodyAndFaceSegKYR(record_.get(), info_.get()), -995);
    EXPECT_TRUE(Logged("humanParInfo mask missing while the library holds"));

    // A rendering below 4 x 4 has no mask at all.
    FreeWithTag(record_->humanParInfo.dstBodyMaskImg.data, "test");
    record_->humanParInfo.dstBodyMaskImg = {};
    // 3 / 4 is 0 in whole numbers, so the mask would have no rows.
    record_->geometry.outHeight = 3;
    EXPECT_EQ(GetBodyAndFaceSegKYR(record_.get(), info_.get()), -995);
}

// The host's publication buffers are checked whole before a byte is written.
TEST_F(SegmentationTest, RefYuvMustHoldTheFrameAtItsOwnLayout)
{
    // Each case breaks one condition and leaves the others satisfied, so a check that is dropped
    // makes its own case fail.
    const struct {
        const char* name;
        std::function<void(ORVANEDispatcherBufferInfo&)> change;
    } cases[] = {
        {"no buffer", [](ORVANEDispatcherBufferInfo& b) { b.refYuv = nullptr; }},
        {"other width", [](ORVANEDispatcherBufferInfo& b) { b.refYuvWidth = 126; }},
        {"stride below width", [](ORVANEDispatcherBufferInfo& b) { b.refYuvStride = 120; }},
        {"slice below height",
         [](ORVANEDispatcherBufferInfo& b) {
             b.refYuvSliceHeight = 90;
             b.refYuvStride = 200;
             // 27000 bytes are more than the 18432 of the packed frame, but a slice of 90 rows
             // cannot hold 96 luma rows: the last six would run into the chroma plane.
             b.refYuvSize = 200 * 90 * 3 / 2;  // the 3/2 rule alone passes
         }},
        {"size below stride x slice x 3/2",
         [](ORVANEDispatcherBufferInfo& b) { b.refYuvSize = kRefStride * kRefSlice * 3 / 2 - 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change(buffers_);
        // The slice case claims 27000 bytes while the vector has 22464. Growing it keeps the claim
        // true, and the pointer is taken again because the resize may move the data; a pointer
        // nulled by the case stays null.
        if (buffers_.refYuvSize > refYuv_.size()) {
            refYuv_.resize(buffers_.refYuvSize, kSentinel);
            buffers_.refYuv = buffers_.refYuv != nullptr ? refYuv_.data() : nullptr;
        }
        EXPECT_EQ(GetBodyAndFaceSegKYR(record_.get(), info_.get()), -994);
        EXPECT_TRUE(Logged("HUMANDEBUG param error refYuv="));
        EXPECT_TRUE(Untouched(refYuv_));
        EXPECT_EQ(Counters().segmentCalls, 0);
        // The buffer is checked after the handle has been made, so the refusal still has to
        // release it.
        EXPECT_EQ(Counters().releaseCalls, 1);
        TearDown();
        SetUp();
    }
}

TEST_F(SegmentationTest, RefBodyMaskMustHoldTheMaskAtItsOwnStride)
{
    // The last row needs no padding after it, so the smallest size accepted is 23 x 40 + 32 = 952
    // bytes. The plain product 32 x 24 = 768 ignores the stride and is refused.
    const struct {
        const char* name;
        std::function<void(ORVANEDispatcherBufferInfo&)> change;
        bool accepted;
    } cases[] = {
        {"other width", [](ORVANEDispatcherBufferInfo& b) { b.refBodyMaskWidth = kMaskW + 1; }, false},
        {"other height", [](ORVANEDispatcherBufferInfo& b) { b.refBodyMaskHeight = kMaskH - 1; }, false},
        {"stride below width", [](ORVANEDispatcherBufferInfo& b) { b.refBodyMaskStride = kMaskW - 1; }, false},
        {"width x height but not the last row",
         [](ORVANEDispatcherBufferInfo& b) { b.refBodyMaskSize = kMaskW * kMaskH; }, false},
        {"exactly to the last row",
         [](ORVANEDispatcherBufferInfo& b) { b.refBodyMaskSize = (kMaskH - 1) * kMaskStride + kMaskW; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change(buffers_);
        // Unlike the reference, the mask buffer is checked after the SDK has run, so a refused
        // mask leaves a reference that is already published.
        EXPECT_EQ(GetBodyAndFaceSegKYR(record_.get(), info_.get()), c.accepted ? 0 : -994);
        if (c.accepted) {
            ExpectMaskPublished();
        } else {
            EXPECT_TRUE(Logged("HUMANDEBUG error refBodyMask="));
            EXPECT_TRUE(Untouched(refMask_));
            ExpectRefYuvPublished();  // published before the SDK ran
        }
        TearDown();
        SetUp();
    }
}

TEST_F(SegmentationTest, NoPublicationRecordOrNoDispatcher)
{
    // A missing publication record is an error only while the record has dispatch operations; the
    // second half clears that flag and the same null pointer is accepted.
    info_->dispatcherBufferInfo = nullptr;
    EXPECT_EQ(Run(), kSegFailed);
    EXPECT_TRUE(Logged("dispatcherBufferInfo is nullptr"));
    EXPECT_EQ(testhost::NotifyResults(), std::vector<uint8_t>{kNotifyFailed});

    // Without dispatch operations nothing is published, but the masks are made.
    TearDown();
    SetUp();
    record_->hasDispatchOps = 0;
    info_->dispatcherBufferInfo = nullptr;
    EXPECT_EQ(Run(), 0);
    EXPECT_TRUE(testhost::DispatchCalls().empty());
    const HumanParInfoT& hp = info_->humanParInfo;
    EXPECT_EQ(std::vector<unsigned char>(hp.dstBodyMaskImg.data, hp.dstBodyMaskImg.data + kMaskW * kMaskH), body_);
}

TEST_F(SegmentationTest, AFailedReferenceIpeStopsBeforeThePublication)
{
    // The status of an earlier stage, set here by hand. It is looked at when the handle already
    // exists, hence the one release expected below.
    record_->refOfflineIPEStatus = -999;
    EXPECT_EQ(GetBodyAndFaceSegKYR(record_.get(), info_.get()), -994);
    EXPECT_TRUE(Logged("RefFrameOfflineIPE cale error!"));
    EXPECT_TRUE(Untouched(refYuv_));
    EXPECT_EQ(Counters().releaseCalls, 1);
}

TEST_F(SegmentationTest, ReferenceFrameOnePublishesTheReferenceWithoutSegmenting)
{
    // On this path the SDK is never entered, so no mask is made and the ready flag stays 0, yet
    // the host still gets its reference and a success notification.
    record_->frameOrder.indexRefFrm = 1;
    EXPECT_EQ(Run(), 0);
    ExpectRefYuvPublished();
    EXPECT_TRUE(Untouched(refMask_));
    EXPECT_EQ(testhost::NotifyResults(), std::vector<uint8_t>{0});
    EXPECT_EQ(Counters().entryCalls, 0);
    EXPECT_EQ(info_->segReadyFlag, 0);

    // A failed publication there is reported like a failed segmentation.
    TearDown();
    SetUp();
    record_->frameOrder.indexRefFrm = 1;
    // Half the rendering's width, so the size check refuses the buffer before a byte is copied.
    buffers_.refYuvWidth = 64;
    EXPECT_EQ(Run(), kSegFailed);
    EXPECT_EQ(testhost::NotifyResults(), std::vector<uint8_t>{kNotifyFailed});
    EXPECT_TRUE(Untouched(refYuv_));
}

// The stand-in itself writes no mask cell beyond the room it is told: a mask smaller than its
// size is refused, the memory untouched.
TEST(SegSdkStandIn, MaskSmallerThanItsSizeIsRefused)
{
    void* library = dlopen(DevicePath(kSegSdkPath).c_str(), RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    using Entry = int (*)(KyrSegFunctions*, int, int, int, int);
    auto entry = reinterpret_cast<Entry>(dlsym(library, "_kyr_segbase_sdk_get_funcstions"));
    ASSERT_NE(entry, nullptr);
    KyrSegFunctions table = {};
    // The caller provides the table and states its size; the entry function fills it in, and the
    // other calls go through it.
    ASSERT_EQ(entry(&table, sizeof(table), 1, 0, 0), kKyrSegOk);
    const std::vector<unsigned char> model = KyrSegModelWrite(KyrSegDefaultModel());
    KyrSegConfig config = {};
    config.modelData = model.data();
    config.modelSize = static_cast<int64_t>(model.size());
    config.cacheDir = "";
    config.licensePath = "";
    void* handle = nullptr;
    ASSERT_EQ(table.create_handle(&config, &handle), kKyrSegOk);

    constexpr int kW = 16;
    constexpr int kH = 8;
    std::vector<unsigned char> image(kW * kH * 3 / 2, 100);
    KyrSegImage input = {};
    input.height = input.height2 = kH;
    input.width = input.width2 = kW;
    input.planeCount = 1;
    input.data = image.data();
    input.size = static_cast<int64_t>(image.size());
    // The image is 16 x 8 and the mask a quarter of that in each direction, 4 x 2 cells.
    const int cells = 4 * 2;
    // Seven bytes of room are refused and eight accepted. Only the body mask is short, yet neither
    // mask may be written. The same handle serves both rounds, so a refusal must leave it usable.
    for (const int64_t room : {int64_t(cells - 1), int64_t(cells)}) {
        std::vector<unsigned char> body(cells, kSentinel);
        std::vector<unsigned char> skin(cells, kSentinel);
        KyrSegResult output = {};
        output.maskWidth = 4;
        output.maskHeight = 2;
        output.kind = kKyrSegResultKind;
        output.bodyMask = body.data();
        output.bodyBytes = room;
        output.skinMask = skin.data();
        output.skinBytes = cells;
        const int status = table.segment_image(handle, &input, &output, 1);
        if (room < cells) {
            EXPECT_EQ(status, kKyrSegErrArgument);
            EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](unsigned char v) { return v == kSentinel; }));
            EXPECT_TRUE(std::all_of(skin.begin(), skin.end(), [](unsigned char v) { return v == kSentinel; }));
        } else {
            EXPECT_EQ(status, kKyrSegOk);
            EXPECT_EQ(body[0], 255);
        }
    }
    EXPECT_EQ(table.release_handle(handle), kKyrSegOk);
}

TEST_F(SegmentationTest, WithoutFacesOrArgumentsNothingIsSegmented)
{
    info_->faceNum = 0;
    // No faces is a normal outcome and not a failure: the status is 0 and the SDK is not entered.
    EXPECT_EQ(AiParseBodyAndFaceSeg(info_.get(), record_.get()), 0);
    EXPECT_EQ(Counters().entryCalls, 0);

    RetStatus status = 0;
    // Even with a null argument the host is told of the failure, so that it does not wait for a
    // result.
    AiParsing(nullptr, record_.get(), &status);
    EXPECT_EQ(status, -995);
    EXPECT_TRUE(Logged("AiParsing input param error"));
    EXPECT_EQ(testhost::NotifyResults(), std::vector<uint8_t>{kNotifyFailed});
}

TEST_F(SegmentationTest, SegmentationDumps)
{
    ScopedProperty openDump("vendor.debug.orvane.openDump", "1");
    ScopedProperty segInfo("vendor.debug.kovra.dump.segInfo", "1");
    FaceSegInfoT faces[kMaxFaceNum] = {};
    // The four leading numbers of each face are written in the order first, third, second, fourth,
    // so 4, 8, 20, 24 appears in the text file as 4 20 8 24.
    faces[0] = {4, 8, 20, 24, 0, 0, {}, nullptr};
    faces[1] = {40, 16, 60, 40, 0, 0, {}, nullptr};
    info_->humanParInfo.faceSegList = faces;
    const std::string dir = DevicePath("/data/vendor/camera/img/output/");
    // The directory has to exist before the dumps are written. It lies under the default device
    // root, which this test shares with others.
    std::string command = "mkdir -p '" + dir + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(Run(), 0);

    std::ifstream input(dir + "seg_input_w_128_h_96.yuv", std::ios::binary);
    std::vector<unsigned char> written((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, yuv8_);
    // The name gives the height before the width, 24x32 for a mask 32 wide.
    std::ifstream body(dir + "seg_body_size-uint8x24x32.dat", std::ios::binary);
    std::vector<unsigned char> bodyBytes((std::istreambuf_iterator<char>(body)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bodyBytes, body_);
    // The face list, named by rotation, size and time.
    command = "cat '" + dir + "'SP_faceinfo_000_128_96_*.txt | head -3 | tr '\\n' '|' > '" + dir + "faceinfo.out'";
    // The file name contains a time, so it is found by a wildcard. The first three lines, the
    // count and the two faces, are joined with bars so that one getline reads them all.
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream faceInfo(dir + "faceinfo.out");
    std::string text;
    std::getline(faceInfo, text);
    EXPECT_EQ(text, "2|4 20 8 24|40 60 16 40|");
    // The output directory is not private to the test, and a face list left behind would match the
    // wildcard on the next run.
    command = "rm -f '" + dir + "'SP_faceinfo_* '" + dir + "'seg_* '" + dir + "'ref_img_* '" + dir +
              "'kovra_segYUV_* '" + dir + "faceinfo.out'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

// ---- the model file reader ----

class ReadBufFromFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/orvane_readbuf_XXXXXX";
        // mkstemp creates the file and opens it. Only the unique name is wanted here, so the
        // descriptor is closed at once and the contents are written through a stream.
        const int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = pattern;
        for (int i = 0; i < 40; ++i) {
            // The 40 values run from 1 to 118 and are all different, and none equals the 0xEE that
            // the tests use as filler, so each byte in a result can be traced to its place in the
            // file.
            bytes_.push_back(static_cast<unsigned char>(i * 3 + 1));
        }
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
        ClearLog();
    }
    void TearDown() override { unlink(path_.c_str()); }
    std::string path_;
    std::vector<unsigned char> bytes_;
};

TEST_F(ReadBufFromFileTest, RowsFromTheOffsetAtThePitch)
{
    std::vector<unsigned char> buffer(30, 0xEE);
    // Width 6, three rows, pitch 10, starting at byte 4. Rows are contiguous in the file and
    // spaced out only in memory: row 1 comes from file byte 10 and lands at buffer byte 10,
    // followed by four bytes of filler.
    EXPECT_EQ(ReadBufFromFile(buffer.data(), 6, 3, 10, path_.c_str(), 4, true), 0);
    for (int row = 0; row < 3; ++row) {
        for (int x = 0; x < 10; ++x) {
            const int expected = x < 6 ? bytes_[4 + row * 6 + x] : 0xEE;
            EXPECT_EQ(buffer[row * 10 + x], expected) << row << " " << x;
        }
    }
    EXPECT_TRUE(Logged("fread from [" + path_ + "] over"));
}

TEST_F(ReadBufFromFileTest, ShortAndFailedReadsAreReported)
{
    std::vector<unsigned char> buffer(64, 0xEE);
    // Three rows of 16 from byte 4: the third row has 4 bytes left.
    EXPECT_EQ(ReadBufFromFile(buffer.data(), 16, 3, 16, path_.c_str(), 4, true), -994);
    EXPECT_TRUE(Logged("short read from [" + path_ + "]: row 2 of 3 has 4 of 16 bytes"));
    EXPECT_FALSE(Logged("over"));
    // The 36 bytes that were there, 16 + 16 + 4, stay in the buffer although the call fails, so a
    // caller must go by the status and not by the contents.
    EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + 36),
              std::vector<unsigned char>(bytes_.begin() + 4, bytes_.end()));

    // An offset of 41 is past the end of the 40-byte file, which counts as a failed read like a
    // missing file does. Null pointers get a status of their own, -995.
    EXPECT_EQ(ReadBufFromFile(buffer.data(), 1, 1, 1, path_.c_str(), 41, true), -994);
    EXPECT_EQ(ReadBufFromFile(buffer.data(), 4, 1, 4, "/nonexistent/orvane/file", 0, true), -994);
    EXPECT_TRUE(Logged("Error:can not open file /nonexistent/orvane/file."));
    EXPECT_EQ(ReadBufFromFile(nullptr, 4, 1, 4, path_.c_str(), 0, true), -995);
    EXPECT_EQ(ReadBufFromFile(buffer.data(), 4, 1, 4, nullptr, 0, true), -995);

    // Disabled: nothing read, nothing checked.
    std::vector<unsigned char> untouched(8, 0xEE);
    // With the last argument false even a path that does not exist gives 0, so success alone does
    // not mean that the buffer was filled.
    EXPECT_EQ(ReadBufFromFile(untouched.data(), 8, 1, 8, "/nonexistent/orvane/file", 0, false), 0);
    EXPECT_EQ(untouched, std::vector<unsigned char>(8, 0xEE));
}

TEST_F(ReadBufFromFileTest, FileLength)
{
    EXPECT_EQ(GetFileLength(path_.c_str()), bytes_.size());
    // Failure is reported as length 0, the same as for an empty file, which is why the
    // segmentation treats a missing and an empty model alike.
    EXPECT_EQ(GetFileLength("/nonexistent/orvane/file"), 0u);
    EXPECT_EQ(GetFileLength(nullptr), 0u);
}

}  // namespace
