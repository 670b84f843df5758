// The soft DRC stage on fused-plane fixtures: the peak, the HDR bypass, the refusal without the
// chip SDK, the wide mode, the driver's planes and guide, and the road through the output back
// end and the final blend with the test host (GPU and IPE), leaving nothing behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "drc/aidrc_driver.h"
#include "drc/drc_stages.h"
#include "drc_test_util.h"
#include "fusion/binomial_filter_u16.h"

namespace {

using drctest::DrcStageTest;

// Small enough for the brute-force gain search of the wide test. The rows are longer than the
// picture is wide, so an index that forgets the stride reads the wrong sample.
constexpr drctest::FusedGeometry kSmall = {40, 12, 48, 64, 16};

int Pattern(int c, int x, int y)
{
    // Channel 2 at x = 10, y = 3 gives 3000 + 970 + 933 = 4903, which times 4 is 19612 and so
    // reaches the 16383 clip. Channel 0 at the origin gives 0, the case OneGain has to treat
    // apart.
    return (c * 1500 + x * 97 + y * 311) % 5000;  // 12-bit scale, a few samples above 4095
}

// The driver applies one gain m per pixel to its three fused samples:
// out = min((in x m + 256) >> 9, 16383). True when one m in 0..65535 gives every checked channel.
bool OneGain(const int* in, const int* out, int channels)
{
    // The interval lo..hi holds the gains still possible, and each channel can only narrow it.
    // With in = 1000 and out = 4000 both bounds become 2048, the gain that multiplies by 4 (2048 /
    // 512).
    int64_t lo = 0;
    int64_t hi = 65535;
    for (int c = 0; c < channels; ++c) {
        // A zero sample gives (0 + 256) >> 9 = 0 under every gain, so it says nothing about m, but
        // a non-zero output for it rules out the model.
        if (in[c] == 0) {
            if (out[c] != 0) {
                return false;
            }
            continue;
        }
        // A clipped output bounds the gain from below only, since every larger gain clips as well.
        if (out[c] >= 16383) {
            lo = std::max<int64_t>(lo, (16383 * 512 - 256 + in[c] - 1) / in[c]);
        } else {
            // Undoing the rounding shift needs out x 512 <= in x m + 256 <= out x 512 + 511. The
            // lower bound is divided rounding up (hence in - 1) and the upper one rounding down,
            // so both ends are gains that really give this output.
            lo = std::max<int64_t>(lo, (static_cast<int64_t>(out[c]) * 512 - 256 + in[c] - 1) / in[c]);
            hi = std::min<int64_t>(hi, (static_cast<int64_t>(out[c]) * 512 + 255) / in[c]);
        }
    }
    return lo <= hi;
}

// Runs the stage on a record filled by MakeFused and reads the rendering back from the record.
// Tests that change the tuning or the flags do so between MakeFused and Drc.
class KovraDrcTest : public DrcStageTest {
protected:
    int Drc() { return KovraDrc(runInfo_.get(), record_.get(), record_->dreInput.rgbData, nullptr); }
    uint16_t Rgb(int c, int x, int y) const
    {
        // The channels are interleaved and the stride counts pixels, so the factor 3 applies to
        // the whole pixel index, row offset included.
        return record_->dreInput.rgbData[(static_cast<size_t>(y) * record_->dreInput.stride + x) * 3 + c];
    }
    // Every pixel's three samples carry one gain; true when the gain is not the unity one somewhere.
    void ExpectOneGainPerPixel(bool* toneMapped)
    {
        *toneMapped = false;
        for (int y = 0; y < kSmall.height; ++y) {
            for (int x = 0; x < kSmall.width; ++x) {
                int in[3];
                int out[3];
                for (int c = 0; c < 3; ++c) {
                    in[c] = Pattern(c, x, y);
                    // Unity here means a plain rise from 12 to 14 bits, four times the input with
                    // the 14-bit clip. One pixel that differs is enough to set the flag.
                    out[c] = Rgb(c, x, y);
                    *toneMapped = *toneMapped || out[c] != std::min(4 * in[c], 16383);
                }
                // A failed assertion leaves this helper only, not the calling test, which goes on
                // with the flag as gathered so far.
                ASSERT_TRUE(OneGain(in, out, 3)) << x << "," << y;
            }
        }
    }
};

TEST_P(KovraDrcTest, PeakIgnoresThePaddingAndNoChipSdkRefusesCleanly)
{
    MakeFused(kSmall, Pattern);
    int peak = 0;
    // The expected peak is taken over all three channels but over visible columns only.
    for (int c = 0; c < 3; ++c) {
        for (int y = 0; y < kSmall.height; ++y) {
            for (int x = 0; x < kSmall.width; ++x) {
                peak = std::max(peak, Pattern(c, x, y));
            }
        }
    }
    // The switch is cleared after the fixture is built, so the planes are complete and this flag
    // is the one thing changed before the refusal.
    record_->aidrcUseChipSDK = 0;
    const size_t live = GetLiveBlockCount();
    EXPECT_EQ(Drc(), -994);
    // The peak is in the record even though the call fails, so measuring it does not depend on the
    // chip SDK being available.
    EXPECT_EQ(static_cast<int>(record_->dreInput.maxValueThDark), peak);  // not the 0xFFFF padding
    EXPECT_EQ(GetLiveBlockCount(), live);
    EXPECT_TRUE(pipelinetest::Logged("aidrcUseChipSDK is 0, not support NQE DRC"));
    EXPECT_EQ(Plane(1, 3, 2), Pattern(1, 3, 2));  // untouched
}

// A tuning without a single key: its defaults switch the chip SDK off, so the DRC refuses.
TEST_P(KovraDrcTest, DefaultsOnlyTuningRefusesWithoutTheChipSdk)
{
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/orvane_drc_defaultsXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string folder = std::string(dir) + "/";
    for (const char* name : {"kovra_mc.xml", "kovra_drc.xml"}) {
        FILE* f = fopen((folder + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("<Config></Config>", f);
        fclose(f);
    }
    auto config = std::make_unique<XmlCfgParams>();
    std::memset(config.get(), 0, sizeof(XmlCfgParams));
    {
        // The files are written as plain text, so the property is set around the parse; the braces
        // end the object's life right after it.
        ScopedProperty plain("vendor.orvane.debug.donotdecrypt", "1");
        EXPECT_GE(KovraGetXmlConfig(folder.c_str(), config.get()), 0);
    }
    // rmdir removes an empty directory only, so the two files have to go first.
    for (const char* name : {"kovra_mc.xml", "kovra_drc.xml"}) {
        remove((folder + name).c_str());
    }
    rmdir(dir);
    MakeFused(kSmall, Pattern);
    // The switch exists twice, inside the tuning and as a field of the record. Both come from the
    // parsed config here, so the refusal follows from the defaults and not from a value forced by
    // the test.
    std::memcpy(&record_->xmlCfgParams, config.get(), sizeof(XmlCfgParams));
    record_->aidrcUseChipSDK = config->aidrcUseChipSDK;
    EXPECT_EQ(config->aidrcUseChipSDK, 0);
    const size_t live = GetLiveBlockCount();
    EXPECT_EQ(Drc(), -994);
    EXPECT_EQ(GetLiveBlockCount(), live);
}

TEST_P(KovraDrcTest, BypassRaisesSaturatesAndInterleaves)
{
    // One pixel is far over range: 20000 << 2 is 80000, which must saturate at 65535 instead of
    // wrapping to 14464.
    MakeFused(kSmall, [](int c, int x, int y) { return (x == 0 && y == 0) ? 20000 : Pattern(c, x, y); });
    record_->xmlCfgParams.bypassCfgParams.HDRBypass = 1;
    const size_t live = GetLiveBlockCount();
    ASSERT_EQ(Drc(), 0);
    for (int y = 0; y < kSmall.height; ++y) {
        for (int x = 0; x < kSmall.width; ++x) {
            for (int c = 0; c < 3; ++c) {
                const int v = (x == 0 && y == 0) ? 20000 : Pattern(c, x, y);
                // The bypass clips at 16 bits, not at the 14 bits of the network road: a sample of
                // 4903 comes out as 19612.
                ASSERT_EQ(Rgb(c, x, y), std::min(v << 2, 65535)) << c << " " << x << "," << y;
            }
        }
    }
    // The module name and the cleared flag show which road ran, which the status 0 alone does not
    // tell.
    EXPECT_STREQ(record_->kovraStatInfo.drcModuleName, "ISPDRC");
    EXPECT_EQ(record_->kovraStatInfo.aidrcRan, 0);
    EXPECT_EQ(GetLiveBlockCount(), live);
}

TEST_P(KovraDrcTest, NetworkRoadAppliesOneGainPerPixel)
{
    MakeFused(kSmall, Pattern);
    const size_t live = GetLiveBlockCount();
    ASSERT_EQ(Drc(), 0);
    bool toneMapped = false;
    ExpectOneGainPerPixel(&toneMapped);
    EXPECT_TRUE(toneMapped);  // the network's gain map, not the identity tone
    EXPECT_EQ(record_->kovraStatInfo.aidrcRan, 1);
    // rfind with position 0 tests for a prefix, so the rest of the model name stays free.
    EXPECT_EQ(std::string(record_->kovraStatInfo.drcModuleName).rfind("model_aidrc_rgb_base_", 0), 0u);
    const int32_t run = record_->kovraStatInfo.drcBlendingParams.run;  // packed: by value
    EXPECT_EQ(run, 0);
    EXPECT_EQ(GetLiveBlockCount(), live);  // the block, drcMap and every driver plane are gone
}

// An allocation failing at each step of the stage in turn: a failure status, the message of the
// driver's failures in the host's text, and nothing left behind.
TEST_P(KovraDrcTest, AllocationFailureAtEveryStepLeavesNothing)
{
    MakeFused(kSmall, Pattern);
    const size_t live = GetLiveBlockCount();
    // Any non-zero start value works; it only lets the loop in for the first pass.
    int ret = -1;
    int n = 0;
    // The loop stops after the first run in which no allocation fails. The increment still follows
    // that run, so n ends one above the number of failing passes; 64 keeps a stage that never
    // succeeds from looping for ever.
    for (; n < 64 && ret != 0; ++n) {
        // Cleared on every pass, or the text left by an earlier failure would satisfy the check
        // below.
        record_->kovraStatInfo.messageText[0] = '\0';
        testhost::MemoryFaults faults;
        // n allocations succeed and the next one fails, so n = 0 hits the very first block of the
        // stage.
        faults.failMallocAfter = n;
        testhost::SetMemoryFaults(faults);
        ret = Drc();
        // The faults are lifted before the checks, so that they reach nothing but the stage
        // itself.
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        EXPECT_EQ(GetLiveBlockCount(), live) << n;
        if (ret != 0) {
            EXPECT_EQ(ret, -1000) << n;
        }
        if (n >= 3 && ret != 0) {  // past the block, its gamma table and drcMap: inside the driver
            EXPECT_STREQ(record_->kovraStatInfo.messageText, "KOVRA_DRC return error.\n") << n;
        }
    }
    EXPECT_EQ(ret, 0);
    // Guards the test itself: at least ten passes must have failed, so the injected faults really
    // reached deep into the stage.
    EXPECT_GT(n, 10);
    bool toneMapped = false;
    // The run that succeeds comes after all the failed ones and must still render properly, so a
    // failed run may not damage the fused input.
    ExpectOneGainPerPixel(&toneMapped);
}

TEST_P(KovraDrcTest, GammaAndMatrixViewLeavesTheResult)
{
    MakeFused(kSmall, Pattern);
    ASSERT_EQ(Drc(), 0);
    const size_t samples = static_cast<size_t>(kSmall.height) * kSmall.stride * 3;
    // The copy spans whole rows with their padding, so a stray write beyond the visible width
    // shows up too.
    const std::vector<uint16_t> before(record_->dreInput.rgbData, record_->dreInput.rgbData + samples);
    const size_t live = GetLiveBlockCount();
    EXPECT_EQ(ApplyGammaCCMNET(record_.get(), runInfo_.get(), "view"), 0);
    testhost::MemoryFaults faults;
    faults.failMallocAfter = 1;  // the gamma points, then the copy
    testhost::SetMemoryFaults(faults);
    // The second allocation fails here. Neither the good call before nor this failing one may
    // change the rendering, which the comparison at the end covers for both.
    EXPECT_EQ(ApplyGammaCCMNET(record_.get(), runInfo_.get(), "view"), -1000);
    testhost::SetMemoryFaults(testhost::MemoryFaults());
    EXPECT_EQ(GetLiveBlockCount(), live);
    EXPECT_EQ(std::vector<uint16_t>(record_->dreInput.rgbData, record_->dreInput.rgbData + samples), before);
}

TEST_P(KovraDrcTest, WideModeWithAndWithoutSoftCcm)
{
    for (int softCcm : {0, 1}) {
        SCOPED_TRACE(softCcm);
        MakeFused(kSmall, Pattern);
        record_->xmlCfgParams.drcCfgParams.sd[0].use_soft_ccm = softCcm;
        // The matrix is in units of 1024, so the three diagonal entries are 1 and 512 is a half.
        record_->rawInfo.ccm[0] = 1024;
        record_->rawInfo.ccm[1] = 512;  // R' = R + G / 2
        record_->rawInfo.ccm[4] = 1024;
        record_->rawInfo.ccm[8] = 1024;
        record_->wideMode = 1;
        record_->wideWidth = kSmall.width;  // the same size: the resizes are copies
        record_->wideHeight = kSmall.height;
        record_->wideStride = kSmall.stride;
        const size_t samples = static_cast<size_t>(kSmall.stride) * kSmall.height;
        // The stage frees this plane, so each pass has to allocate a new one.
        record_->wideSrcImage = drctest::PoolArray<int16_t>(samples);
        for (size_t i = 0; i < samples; ++i) {
            // The detail runs from -300 to 399, so both signs and both clamps of the sum with the
            // tone can come into play.
            record_->wideSrcImage[i] = static_cast<int16_t>(static_cast<int>(i % 700) - 300);
        }
        // Counted with the wide source already allocated, which is why the count afterwards must
        // be one lower.
        const size_t live = GetLiveBlockCount();
        ASSERT_EQ(Drc(), 0);
        for (int y = 0; y < kSmall.height; ++y) {
            for (int x = 0; x < kSmall.width; ++x) {
                const int src = static_cast<int>((static_cast<size_t>(y) * kSmall.stride + x) % 700) - 300;
                const int64_t t = static_cast<int64_t>(src) * 2048 / 4;
                const int64_t d = std::max<int64_t>((t + 256) / 512, -16383);
                int c[3];
                for (int k = 0; k < 3; ++k) {
                    c[k] = static_cast<int>(std::clamp<int64_t>(d + std::min(4 * Pattern(k, x, y), 16383), 0, 16383));
                }
                if (softCcm == 1) {
                    c[0] = static_cast<int>(std::min<int64_t>((int64_t{1024} * c[0] + 512 * c[1] + 512) / 1024, 16383));
                }
                // One gain m gives the tone-mapped samples and scales the detail with them; the
                // colour matrix, when on, adds half of channel 1 to channel 0 (left out).
                (void)c;
                (void)d;
                // With the matrix on, channel 0 mixes two channels and no longer follows from its
                // own sample and one gain, so the search starts at channel 1.
                const int first = softCcm == 1 ? 1 : 0;
                bool found = false;
                // Every gain is tried because detail and tone are rounded and clipped separately
                // before they are added, which leaves no simple interval as in OneGain.
                for (int64_t m = 0; m <= 65535 && !found; ++m) {
                    // The divisions truncate towards zero, unlike the shift used for the tone.
                    // With src = -300 and m = 2048 this is (-153600 + 256) / 512 = -299, while src
                    // = 300 gives 300.
                    const int64_t dm = std::max<int64_t>((static_cast<int64_t>(src) * m / 4 + 256) / 512, -16383);
                    found = true;
                    for (int k = first; k < 3 && found; ++k) {
                        const int64_t tone = std::min<int64_t>((Pattern(k, x, y) * m + 256) >> 9, 16383);
                        found = std::clamp<int64_t>(dm + tone, 0, 16383) == Rgb(k, x, y);
                    }
                }
                ASSERT_TRUE(found) << x << "," << y;
            }
        }
        EXPECT_EQ(record_->kovraStatInfo.softCcmFlag, softCcm);
        EXPECT_EQ(record_->wideSrcImage, nullptr);  // freed by the stage
        EXPECT_EQ(GetLiveBlockCount(), live - 1);  // the wide source; drcMap is freed too
        // The next pass builds a new fixture, so the model, the record's state and the output
        // buffer go first; the pointer is cleared so that it does not dangle.
        ReleaseAidrcModel(record_.get());
        UninitKovra(record_.get());
        testhost::DestroyBuffer(output_);
        output_ = nullptr;
    }
}

TEST_P(KovraDrcTest, InitDrcMemLeavesNothingWhenAnAllocationFails)
{
    MakeFused(kSmall, Pattern);
    auto tag = std::make_unique<TAG_DRC_PARAM>();
    std::memset(tag.get(), 0, sizeof(TAG_DRC_PARAM));
    tag->rgbWidth = kSmall.width;
    tag->rgbHeight = kSmall.height;
    DgainFusionProcessParams dgain = {};
    dgain.inDrc = 1;  // every block, the gained ones too
    const size_t live = GetLiveBlockCount();
    // InitDrcMem makes 11 allocations with these settings: n = 0 to 10 fails each in turn and n =
    // 11 lets them all through. A new allocation there means raising the limit here.
    for (int n = 0; n <= 11; ++n) {
        DrcMem mem = {};
        DrcFrameParam hdr = {};
        hdr.dgainFusionProcessParams = &dgain;
        testhost::MemoryFaults faults;
        faults.failMallocAfter = n;
        testhost::SetMemoryFaults(faults);
        const int ret = InitDrcMem(&mem, &hdr, 2, nullptr, nullptr, record_->dreInput.rgbData, nullptr, tag.get());
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        if (n < 11) {
            EXPECT_EQ(ret, -1000) << n;
            // After a failure the pointers in both structures are null, so the caller has nothing
            // to release and UninitDrcMem is called on success only.
            EXPECT_EQ(mem.rData, nullptr);
            EXPECT_EQ(hdr.maskPlaneD16, nullptr);
        } else {
            ASSERT_EQ(ret, 0);
            EXPECT_EQ(mem.gainMap[0], 255);
            EXPECT_EQ(mem.imgYLowDGainD4[0], 0);  // gained planes start at zero
            UninitDrcMem(&mem, &hdr);
        }
        EXPECT_EQ(GetLiveBlockCount(), live) << n;
    }
}

TEST_P(KovraDrcTest, GuideOf1002x750HasNoUnsetSample)
{
    // Neither side is a multiple of 4, so the last columns and rows have no full 4 x 4 block
    // behind them.
    const int w = 1002, h = 750, stride = 1024;
    const DrcPlaneGeometry g = DrcGeometryOf(w, h);
    auto* quarter = reinterpret_cast<int16_t*>(AllocOf<uint16_t>(g.Q()));
    for (int y = 0; y < g.qh; ++y) {
        for (int x = 0; x < g.qw; ++x) {
            // The largest value stays near 1560, far below the 0xABAB fill, so a sample the
            // function skipped cannot pass for a right one.
            quarter[y * g.qStride + x] = static_cast<int16_t>(x + 7 * y);
        }
    }
    uint16_t* guide = AllocOf<uint16_t>(static_cast<size_t>(stride) * h);  // the pool fills 0xABAB
    FillGuideImageDrc(quarter, guide, g.qw, g.qh, g.qStride, w, h, stride);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The nearest quarter sample, held at the edge: columns 1000 and 1001 give x / 4 =
            // 250, which the min pulls back to 249 if the quarter plane has just 250 columns.
            const int expected = quarter[std::min(y / 4, g.qh - 1) * g.qStride + std::min(x / 4, g.qw - 1)];
            ASSERT_EQ(guide[static_cast<size_t>(y) * stride + x], expected) << x << "," << y;
        }
    }
}

// RunRgbDrc on a hand-made block: the driver's record is not left pointing at its dead stack,
// and drcMap stays only for a successful wide mode.
TEST_P(KovraDrcTest, RunRgbDrcClearsTheDriverRecordAndKeepsTheMapOnlyForWideMode)
{
    for (int wide : {0, 1}) {
        MakeFused(kSmall, Pattern);
        auto tag = std::make_unique<TAG_DRC_PARAM>();
        std::memset(tag.get(), 0, sizeof(TAG_DRC_PARAM));
        std::memcpy(&tag->xmlCfgParams, &drctest::SampleConfig(), sizeof(XmlCfgParams));
        // Points into the block's own copy of the tuning, so it is valid only as long as tag
        // lives.
        tag->aidrcConfig = &tag->xmlCfgParams.drcCfgParams.sd[0].aidrc;
        tag->rgbData = record_->dreInput.rgbData;
        tag->width = tag->rgbWidth = kSmall.width;
        tag->height = tag->rgbHeight = kSmall.height;
        tag->stride = tag->rgbStride = kSmall.stride;
        tag->bitWidthDark = 12;
        tag->bitWidthFull = 14;
        tag->rawInfo = record_->rawInfo;
        tag->wideMode = wide;
        tag->aidrcUseChipSDK = 1;
        // The handle belongs to the record, not to this block, so ReleaseAidrcModel on the record
        // can release the model at the end of the pass.
        tag->aidrcNNHandle = &record_->aidrcNNHandle;
        const testhost::Curve gammaIpe = testhost::DefaultGammaIpe();
        const std::vector<int32_t> points(gammaIpe.begin(), gammaIpe.end());
        ASSERT_EQ(GammaDefInitFromRunInfo(points.data(), static_cast<int>(points.size()), 10, &tag->gammaDefParam), 0);
        // Counted after the gamma points are allocated; they are released only after the last
        // comparison.
        const size_t live = GetLiveBlockCount();
        ASSERT_EQ(RunRgbDrc(tag.get()), 0);
        EXPECT_EQ(tag->drcMem, nullptr);
        // In wide mode the caller becomes the owner of the map and frees it below, before the
        // blocks are counted.
        EXPECT_EQ(tag->drcMap != nullptr, wide == 1);
        if (tag->drcMap != nullptr) {
            EXPECT_GT(tag->drcMap[kSmall.stride * 5 + 7], 0);  // the network's gain
            FreeWithTag(tag->drcMap, "DrcTest");
        }
        EXPECT_EQ(GetLiveBlockCount(), live);
        GammaDefUninit(&tag->gammaDefParam);
        ReleaseAidrcModel(record_.get());
        UninitKovra(record_.get());
        testhost::DestroyBuffer(output_);
        output_ = nullptr;
    }
}

TEST_P(KovraDrcTest, RunKovraRgbDrcRefusesSmallImagesBeforeAllocating)
{
    MakeFused(kSmall, Pattern);
    auto tag = std::make_unique<TAG_DRC_PARAM>();
    std::memset(tag.get(), 0, sizeof(TAG_DRC_PARAM));
    const size_t live = GetLiveBlockCount();
    // A side of 7 is turned down with -995 although the tag is otherwise all zeros, and the block
    // count stays as it was.
    EXPECT_EQ(RunKovraRgbDrc(&tag->dgainFusionProcessParams, record_->dreInput.rgbData, nullptr, {0, 0}, 7, 12, 48, 16,
                             tag.get()),
              -995);
    EXPECT_EQ(GetLiveBlockCount(), live);
}

// The road of the last frame after the fusion: DRC, RGB to YUV through the GPU and the IPE, and
// the final blend, against a CPU twin.
TEST_P(KovraDrcTest, RoadToTheEightBitOutput)
{
    for (int mode : {0, 2}) {
        SCOPED_TRACE(mode);
        MakeFused(kSmall, Pattern);
        if (mode == 0) {
            for (int r = 0; r < 3; ++r) {
                // Mode 0 is set in all three rows, so it applies whichever row is selected; the
                // other pass keeps the sample tuning.
                record_->xmlCfgParams.drcCfgParams.sd[0].drcBlend[r].blendMode = 0;
            }
        }
        ASSERT_EQ(Drc(), 0);
        uint16_t* rgb = record_->dreInput.rgbData;
        bool toneMapped = false;
        // Has to come before KovraRgb2yuv, which clears rgbData, the pointer that Rgb reads
        // through.
        ExpectOneGainPerPixel(&toneMapped);
        ASSERT_EQ(KovraRgb2yuv(runInfo_.get(), record_.get(), rgb), 0);
        EXPECT_EQ(record_->dreInput.rgbData, nullptr);
        // A full luma plane followed by half as many rows of interleaved chroma, hence 3 / 2.
        const size_t samples = static_cast<size_t>(kSmall.height) * kSmall.stride * 3 / 2;
        // Copied before YuvDrcBlending is handed the same buffer, so the twin starts from the
        // unblended values.
        std::vector<uint16_t> yuv(record_->yuv10Result, record_->yuv10Result + samples);
        ASSERT_EQ(YuvDrcBlending(runInfo_.get(), record_.get(), record_->yuv10Result), 0);

        // Twin of the blend from the back end's 10-bit result and the rendering.
        const int w = kSmall.width, h = kSmall.height, s = kSmall.stride;
        if (mode == 2) {
            DrcBlendRow row = {};
            ASSERT_TRUE(SelectDrcBlendRow(record_->xmlCfgParams.drcCfgParams.sd[0], 200, &row));
            EXPECT_EQ(row.weightMid, 256);
            std::vector<uint16_t> W(w * h), tmp(w * h);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    W[y * w + x] = static_cast<uint16_t>(DrcBlendWeight(row, 200, Seg(x, y)));
                }
            }
            // The weights are smoothed in place, with tmp as scratch, before luma or chroma uses
            // them; mixing first would leave hard weight edges that the stage's output does not
            // have.
            BinomialFilter5x5U16(W.data(), W.data(), tmp.data(), w, h, w, w);
            // Weight 0 keeps d and 1023 gives i, with the fraction cut off. For d = 400, i = 800
            // and weight 256 this is (306800 + 204800) / 1023 = 500.
            auto mix = [](int d, int i, int wt) { return static_cast<uint16_t>((d * (1023 - wt) + i * wt) / 1023); };
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    yuv[y * s + x] = mix(yuv[y * s + x], Seg(x, y), W[y * w + x]);
                }
            }
            for (int v = 0; v < h / 2; ++v) {
                for (int x = 0; x < w; ++x) {
                    // Both samples of a chroma pair share one weight, the truncated mean of the 2
                    // x 2 luma weights they cover: x = 6 and x = 7 both use columns 6 and 7.
                    const int u = x / 2;
                    const int cw = (W[2 * v * w + 2 * u] + W[2 * v * w + 2 * u + 1] + W[(2 * v + 1) * w + 2 * u] +
                                    W[(2 * v + 1) * w + 2 * u + 1]) / 4;
                    // In the output surface chroma starts at row outSliceHeight, while in the
                    // 10-bit result it follows directly after h rows.
                    yuv[(h + v) * s + x] = mix(yuv[(h + v) * s + x], Seg(x, kSmall.outSliceHeight + v), cw);
                }
            }
        } else {
            // In mode 0 the rendering drops out and the expected output is the Seg picture alone,
            // luma and chroma.
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    yuv[y * s + x] = Seg(x, y);
                }
            }
            for (int v = 0; v < h / 2; ++v) {
                for (int x = 0; x < w; ++x) {
                    yuv[(h + v) * s + x] = Seg(x, kSmall.outSliceHeight + v);
                }
            }
        }
        EXPECT_EQ(HostOutput(), Expected8(yuv.data(), s, h));
        ReleaseAidrcModel(record_.get());
        UninitKovra(record_.get());
        // Zero, not the count from before: after the uninit even the fixture's own blocks must be
        // gone, and the GPU memory objects are back at their starting number.
        EXPECT_EQ(GetLiveBlockCount(), 0u);
        EXPECT_EQ(GetGpuClMemCount(), startCount_);
        testhost::DestroyBuffer(output_);
        output_ = nullptr;
    }
}

// Every test above runs twice, once with coherent and once with non-coherent memory.
INSTANTIATE_TEST_SUITE_P(Memory, KovraDrcTest,
                         ::testing::Values(testhost::Coherence::kCoherent, testhost::Coherence::kNonCoherent),
                         backendtest::CoherenceName);

}  // namespace
