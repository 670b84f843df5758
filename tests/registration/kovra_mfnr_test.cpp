// The raw multi-frame driver over a small synthetic raw burst of known shifts: registration,
// warp, ghost detection and accumulation to 14 bits; the still-camera and bypass paths; the
// scaling without merged frames; the warps with the identity, sub-pixel and degenerate matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "klt_test_util.h"
#include "pipeline/algo_context.h"
#include "registration/kovra_mfnr.h"
#include "registration/mfnr_align.h"
#include "resample/bayer_raw.h"

namespace {

using klt_test::KltPoolTest;
using klt_test::Texture;

// The raw mosaic is 640 x 360, so each of its four colour planes, and the grid the shifts are
// counted in, is 320 x 180.
constexpr int kW = 640;
constexpr int kH = 360;
constexpr int kBits = 10;
// Offsets of the four Bayer planes over the texture, and the black levels.
constexpr int kPlaneOffset[4] = {100, 40, 20, 110};

// Holds one context and its output buffer. A test calls SetUpRequest once, adjusts the raw path if
// it needs to, then calls RunFrame with index 0, 1, 2 and so on; results are read from output_,
// Reg() and Mfnr().
class KovraMfnrTest : public KltPoolTest {
protected:
    void SetUp() override
    {
        KltPoolTest::SetUp();
        isp_ = std::make_unique<StSoftIspParam>();
        run_ = std::make_unique<KovraRunInfoT>();
        StSoftIspParam& isp = *isp_;
        isp.geometry.inWidth = kW;
        isp.geometry.inHeight = kH;
        isp.geometry.inStride = kW;
        isp.rawInfo.bitWidth = kBits;
        MfnrCfgParams& cfg = isp.xmlCfgParams.mfnrCfgParams;
        ASSERT_EQ(InitMfnrCfgDefaults(&cfg), 0);
        CheckMfnrCfgParams(&cfg);
        // The overrides come after CheckMfnrCfgParams, so they stand exactly as written here.
        cfg.tc.step_factor = 16.0f;
        // Every ISO entry gets the same limits, so the outcome does not depend on which entry the
        // request's ISO selects.
        for (int k = 0; k < kMfnrIsoEntries; ++k) {
            cfg.exceptionHandler.thresh_translate[k] = 32.0f;
            cfg.exceptionHandler.thresh_rotate[k] = 0.05f;
            cfg.exceptionHandler.thresh_zoom[k] = 0.001f;
            cfg.exceptionHandler.thresh_num_feature[k] = 20;
        }
        output_.assign(static_cast<size_t>(kW) * kH, 0);
    }
    void TearDown() override
    {
        // The three releases take pointers into *isp_, so they have to run before the context is
        // destroyed.
        RawPathMemoryFree(&Mfnr());
        ImgMemoryFree(&Mfnr());
        UninitKovra(isp_.get());
        isp_.reset();
        KltPoolTest::TearDown();
    }

    StMfnrParam& Mfnr() { return isp_->alignArea.mfnr; }
    StMfnrRegInfo& Reg() { return isp_->kovraStatInfo.regInfo; }

    // A raw frame showing the texture moved by (dx, dy) half-size pixels.
    std::vector<uint16_t> RawFrame(double dx, double dy) const
    {
        std::vector<uint16_t> raw(static_cast<size_t>(kW) * kH);
        for (int y = 0; y < kH / 2; ++y) {
            for (int x = 0; x < kW / 2; ++x) {
                // One texture sample makes one 2 x 2 cell. A value of 100.2 gives t = 301 and the
                // four samples 401, 341, 321 and 411. Reading at (x - dx, y - dy) moves the
                // content by (+dx, +dy).
                const int t = static_cast<int>(std::lround(texture_.At(x - dx, y - dy) * 3.0));
                for (int k = 0; k < 4; ++k) {
                    const int v = std::min(std::max(t + kPlaneOffset[k], 0), 1023);
                    // Plane k sits at row k >> 1 and column k & 1 of the cell: plane 2 is the odd
                    // row and even column.
                    raw[static_cast<size_t>(2 * y + (k >> 1)) * kW + 2 * x + (k & 1)] = static_cast<uint16_t>(v);
                }
            }
        }
        return raw;
    }

    // Frame 0 sets up the alignment context as the YUV driver does, then every frame runs.
    void SetUpRequest(int frames)
    {
        StSoftIspParam& isp = *isp_;
        // The cleared order leaves every frame in class 0 with no E-short frames, so no pair is
        // formed.
        std::memset(&isp.frameOrder, 0, sizeof(isp.frameOrder));
        isp.frameOrder.indexRefFrm = 0;
        run_->frameNum = frames;
        run_->isoSpeed = 100;
        run_->expoTime = 10;
        isp.rawInfo.isoSpeed = 100;
        isp.rawInfo.expoTime = 10;
        isp.curFrameIdx = 0;
        ASSERT_EQ(KovraMfnrInit(&isp, run_.get(), kMfnrInitImages), 0);
        ASSERT_EQ(KovraMfnrInit(&isp, run_.get(), kMfnrInitReference), 0);
        StMfnrParam& m = Mfnr();
        // These fields are set after both set-up calls. RunFrame calls InitAlignParams again for
        // each frame, and the tests rely on them still standing then.
        m.regMaskMode = 1;
        StMfnrRawPath& raw = m.raw;
        raw.mfnrEnable = 1;
        raw.bayerPattern = 0;
        raw.bitWidth = kBits;
        for (int k = 0; k < 4; ++k) {
            raw.blackLevel[k] = 64;
        }
        // The picture is a view over output_, which the fixture owns; the size is in bytes, hence
        // the factor 2.
        ASSERT_EQ(InitPicWithMemU16(&raw.output, output_.data(), static_cast<int>(output_.size() * 2), kW, kH, kW, 1),
                  0);
    }

    int RunFrame(int i, std::vector<uint16_t>* frame)
    {
        StSoftIspParam& isp = *isp_;
        isp.curFrameIdx = i;
        run_->frameIdx = i;
        // InitAlignParams comes before the frame index and the raw view are written, so what is
        // set below is what RunKovraMfnr sees. The raw view points into the caller's vector, which
        // must stay alive for the call.
        InitAlignParams(&Mfnr(), &isp, run_.get());
        Mfnr().curFrameIdx = i;
        // A fatal assertion needs a void function, and this one returns the driver's status, so
        // EXPECT is used.
        EXPECT_EQ(InitPicWithMemU16(&Mfnr().raw.rawFrame, frame->data(), static_cast<int>(frame->size() * 2), kW, kH,
                                    kW, 1),
                  0);
        return RunKovraMfnr(&Mfnr());
    }

    HMatrix Slot(int s) const
    {
        // The matrix is copied out by bytes, because the registration record is packed and its
        // floats may be unaligned.
        HMatrix h;
        std::memcpy(&h, &isp_->kovraStatInfo.regInfo.hMatrix[s], sizeof(h));
        return h;
    }

    Texture texture_{11};
    std::unique_ptr<StSoftIspParam> isp_;
    std::unique_ptr<KovraRunInfoT> run_;
    std::vector<uint16_t> output_;
};

uint16_t Scaled(int sum, int frames)
{
    // The expected output for a sum over some frames: capped at full scale, then scaled to 16383
    // with rounding. For a sum of 1200 over 3 frames u is 3069, and (1200 x 16383 + 1534) / 3069
    // gives 6406. The product is 64-bit because full scale passes 32 bits from 129 frames on.
    const int u = 1023 * frames;
    return static_cast<uint16_t>((static_cast<int64_t>(std::min(sum, u)) * 16383 + u / 2) / u);
}

TEST_F(KovraMfnrTest, ShiftedBurstIsRegisteredAndAccumulatedToFourteenBits)
{
    SetUpRequest(3);
    // Whole-cell shifts make each moved frame hold exactly the reference's samples at the moved
    // place, which is what allows the exact comparison further down.
    const double shifts[3][2] = {{0, 0}, {4, -3}, {-2, 5}};
    std::vector<std::vector<uint16_t>> frames;
    for (const auto& s : shifts) {
        frames.push_back(RawFrame(s[0], s[1]));
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(RunFrame(i, &frames[i]), 0) << "frame " << i;
    }
    for (int i = 1; i < 3; ++i) {
        // Frame i has its matrix in slot i - 1. Entries 2 and 5 of the row-major matrix are the
        // translation, in cells of the half-size grid.
        const HMatrix h = Slot(i - 1);
        EXPECT_NEAR(h.h[2], shifts[i][0], 0.2) << i;
        EXPECT_NEAR(h.h[5], shifts[i][1], 0.2) << i;
        EXPECT_EQ(Reg().outOfFusion[i], 0) << i;
        // Copied to a local first: the gtest macros bind their arguments by reference, which a
        // packed field does not allow.
        const float ghost = Reg().ghostPercent[i];
        EXPECT_LT(ghost, 0.01f) << i;
    }
    const int32_t merged = Reg().mergedFrames;
    EXPECT_EQ(merged, 3);
    EXPECT_EQ(Mfnr().raw.bitWidth, 14);
    // Going from 10 to 14 bits multiplies by 16, so the black level of 64 becomes 1024.
    EXPECT_EQ(Mfnr().raw.blackLevel[0], 64 * 16);
    // Inside: three copies of the reference, scaled from 3 x 1023 to 16383.
    int checked = 0;
    // The largest shift is 5 cells, or 10 raw pixels, so a margin of 20 keeps clear of places a
    // moved frame does not cover. The odd steps 7 and 5 alternate the parity of rows and columns,
    // so all four colours are visited.
    for (int y = 20; y < kH - 20; y += 7) {
        for (int x = 20; x < kW - 20; x += 5) {
            const size_t o = static_cast<size_t>(y) * kW + x;
            ASSERT_EQ(output_[o], Scaled(3 * frames[0][o], 3)) << x << "," << y;
            ++checked;
        }
    }
    EXPECT_GT(checked, 1000);
    EXPECT_EQ(Mfnr().raw.refBayer.plane[0], nullptr) << "the path's images are released at the last frame";
    EXPECT_EQ(Mfnr().regMask, nullptr);
}

TEST_F(KovraMfnrTest, MovingObjectKeepsTheReference)
{
    SetUpRequest(3);
    // Three equal frames, so the square painted into frame 2 is the only difference in the burst.
    std::vector<std::vector<uint16_t>> frames(3, RawFrame(0, 0));
    // Frame 2 has an object the reference lacks, cells (100..140, 60..100).
    for (int y = 120; y < 200; ++y) {
        for (int x = 200; x < 280; ++x) {
            frames[2][static_cast<size_t>(y) * kW + x] = 1000;
        }
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(RunFrame(i, &frames[i]), 0) << "frame " << i;
    }
    const float ghost1 = Reg().ghostPercent[1];
    const float ghost2 = Reg().ghostPercent[2];
    EXPECT_LT(ghost1, 0.001f);
    // The object covers 40 x 40 of 320 x 180 cells, about 2.8 percent; the bounds leave room for a
    // mask somewhat smaller or quite a bit larger.
    EXPECT_GT(ghost2, 0.02f);
    EXPECT_LT(ghost2, 0.2f);
    // Inside the object the ghost mask kept the reference: three reference frames' worth.
    for (int y = 140; y < 180; y += 3) {
        // The checked square starts 20 pixels inside the object's edge, so the exact outline of
        // the mask does not matter.
        for (int x = 220; x < 260; x += 3) {
            const size_t o = static_cast<size_t>(y) * kW + x;
            ASSERT_EQ(output_[o], Scaled(3 * frames[0][o], 3)) << x << "," << y;
        }
    }
    const StRawInfo& info = isp_->rawInfo;
    EXPECT_EQ(info.isoSpeed, info.refIsoSpeed) << "the first pair restored from the reference's";
}

TEST_F(KovraMfnrTest, StillCameraGivesIdentitySlots)
{
    SetUpRequest(3);
    Mfnr().raw.isTripod = 1;
    std::vector<uint16_t> frame = RawFrame(0, 0);
    // Garbage in the two slots and marks of 1 make sure the identity and the zeros checked below
    // were really written by the run.
    std::memset(&Reg().hMatrix[0], 0x7F, sizeof(HMatrix) * 2);
    Reg().outOfFusion[0] = 1;
    Reg().outOfFusion[1] = 1;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(RunFrame(i, &frame), 0);
    }
    for (int s = 0; s < 2; ++s) {
        const HMatrix h = Slot(s);
        // Indices 0, 4 and 8 are the diagonal.
        for (int k = 0; k < 9; ++k) {
            EXPECT_EQ(h.h[k], k % 4 == 0 ? 1.0f : 0.0f) << s << " " << k;
        }
        EXPECT_EQ(Reg().outOfFusion[s], 0);
    }
}

TEST_F(KovraMfnrTest, BypassRaisesToFourteenBits)
{
    SetUpRequest(1);
    StMfnrRawPath& raw = Mfnr().raw;
    raw.mfnrEnable = 0;
    raw.bypassIndex = 0;
    // Filled with 7 so that the 1024 expected at both ends can only come from the bypass. The
    // vector belongs to the test and must outlive the run.
    std::vector<uint16_t> weights(static_cast<size_t>(320) * (kH / 2), 7);
    raw.weightImage = weights.data();
    std::vector<uint16_t> frame = RawFrame(0, 0);
    frame[5] = 1023;
    ASSERT_EQ(RunFrame(0, &frame), 0);
    // The bypass shifts and does not stretch to full scale: 1023 becomes 16368, not 16383.
    EXPECT_EQ(output_[5], 1023 << 4);
    EXPECT_EQ(output_[777], frame[777] << 4);
    EXPECT_EQ(raw.bitWidth, 14);
    EXPECT_EQ(raw.blackLevel[3], 64 * 16);
    EXPECT_EQ(weights.front(), 1024);
    EXPECT_EQ(weights.back(), 1024);
    EXPECT_EQ(Mfnr().greyRef.plane[0], nullptr) << "the alignment images are released";
}

TEST_F(KovraMfnrTest, NoMergedFrameScalesAsOne)
{
    SetUpRequest(1);
    StMfnrParam& m = Mfnr();
    StMfnrRawPath& raw = m.raw;
    // KovraMfnrImpl is called directly here, so the test allocates the accumulation image itself
    // and fills it with known sums.
    ASSERT_EQ(InitPicU16(&raw.accumBayer, kW / 2, kH / 2, 320, 4), 0);
    auto* acc = static_cast<uint16_t*>(raw.accumBayer.plane[0]);
    const size_t n = static_cast<size_t>(320) * (kH / 2) * 4;
    for (size_t i = 0; i < n; ++i) {
        acc[i] = static_cast<uint16_t>(i % 3000);
    }
    m.frameNum = 1;
    // With no merged frame the scaling has to divide by one frame, not by zero.
    Reg().mergedFrames = 0;
    Reg().processedFrames = 1;  // nothing left to register
    EXPECT_EQ(KovraMfnrImpl(0, &m), 1003) << "one frame: the ghost check refuses";
    EXPECT_EQ(output_[0], Scaled(0, 1));
    // Plane 1 starts at index 320 x 180 = 57600, and 57600 % 3000 = 600, which scales to 9609.
    EXPECT_EQ(output_[1], Scaled((320 * (kH / 2)) % 3000, 1)) << "plane 1 at (0, 0)";
    // Row 1, column 1 is plane 3: 172800 % 3000 = 1800, above the one-frame full scale of 1023.
    EXPECT_EQ(output_[kW + 1], 16383) << "sums above 1023 are capped";
}

// ---- warps ----

class RawWarpTest : public KltPoolTest {};

// Pixel storage with a picture view over it. The view holds pointers into data, so a copied object
// still refers to the source's storage until its view is set again.
struct Planes {
    std::vector<uint16_t> data;
    Pic pic = {};
    Planes(int w, int h, int s, int n) : data(static_cast<size_t>(n) * h * s)
    {
        EXPECT_EQ(InitPicWithMemU16(&pic, data.data(), static_cast<int>(data.size() * 2), w, h, s, n), 0);
    }
};

TEST_F(RawWarpTest, LanczosWarpIdentityIsExactAndInPlaceEqualsTwoBuffers)
{
    const int w = 37, h = 23, s = 40;
    Planes src(w, h, s, 3);
    std::mt19937 rng(4);
    for (uint16_t& v : src.data) {
        v = static_cast<uint16_t>(rng() % 16384);
    }
    Planes dst(w, h, s, 3);
    const HMatrix identity = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    ASSERT_EQ(HomographyWarpLanczos(&src.pic, &dst.pic, &identity), 0);
    for (int k = 0; k < 3; ++k) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const size_t o = (static_cast<size_t>(k) * h + y) * s + x;
                // The stride of 40 is wider than the 37 columns; only real columns are compared,
                // the padding is not.
                ASSERT_EQ(dst.data[o], src.data[o]);
            }
        }
    }
    const HMatrix moved = {{1.01f, 0.02f, 1.3f, -0.01f, 0.99f, -0.6f, 1e-4f, 0, 1}};
    ASSERT_EQ(HomographyWarpLanczos(&src.pic, &dst.pic, &moved), 0);
    // The copy's view still points into src.data. Without the new set-up below, the in-place warp
    // would overwrite src and the comparison would read untouched samples.
    Planes inPlace = src;
    inPlace.pic.plane[0] = inPlace.data.data();
    ASSERT_EQ(InitPicWithMemU16(&inPlace.pic, inPlace.data.data(), static_cast<int>(inPlace.data.size() * 2), w, h, s,
                                3),
              0);
    // With one buffer as source and target, the warp must still use the original value of each
    // sample it reads, or these results would differ from the two-buffer ones.
    ASSERT_EQ(HomographyWarpLanczos(&inPlace.pic, &inPlace.pic, &moved), 0);
    for (int k = 0; k < 3; ++k) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const size_t o = (static_cast<size_t>(k) * h + y) * s + x;
                ASSERT_EQ(inPlace.data[o], dst.data[o]) << k << " " << x << "," << y;
            }
        }
    }
    // Half a pixel to the right in a flat plane stays flat (the weights divide by their sum).
    Planes flat(w, h, s, 3);
    std::fill(flat.data.begin(), flat.data.end(), 5000);
    const HMatrix half = {{1, 0, 0.5f, 0, 1, 0.5f, 0, 0, 1}};
    ASSERT_EQ(HomographyWarpLanczos(&flat.pic, &dst.pic, &half), 0);
    EXPECT_EQ(dst.data[10 * s + 10], 5000);
}

TEST_F(RawWarpTest, DegenerateMatricesKeepTheOwnSample)
{
    const int w = 24, h = 12, s = 32;
    Planes frame(w, h, s, 4);
    Planes ref(w, h, s, 4);
    Planes out(w, h, s, 4);
    std::fill(frame.data.begin(), frame.data.end(), 700);
    std::fill(ref.data.begin(), ref.data.end(), 300);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Denominator 0 along x = 10; a NaN and an infinite entry everywhere.
    const HMatrix cases[] = {{{1, 0, 0, 0, 1, 0, -0.1f, 0, 1}},
                             {{nan, 0, 0, 0, 1, 0, 0, 0, 1}},
                             {{1, 0, inf, 0, 1, 0, 0, 0, 1}},
                             {{1e30f, 0, 0, 0, 1e30f, 0, 0, 0, 1}}};
    // The last case is finite, but at x = 10 it gives a position of 1e31, which no int can hold.
    // HomographyWarp falls back to the reference, 300; the Lanczos warp has no reference and keeps
    // the frame's 700.
    for (const HMatrix& hm : cases) {
        ASSERT_EQ(HomographyWarp(&frame.pic, &ref.pic, &out.pic, &hm), 0);
        EXPECT_EQ(out.data[5 * s + 10], 300) << "no position: the reference's sample";
        ASSERT_EQ(HomographyWarpLanczos(&frame.pic, &out.pic, &hm), 0);
        EXPECT_EQ(out.data[5 * s + 10], 700) << "the own sample";
    }
    // Inside positions still take the frame's sample.
    ASSERT_EQ(HomographyWarp(&frame.pic, &ref.pic, &out.pic, &cases[0]), 0);
    // At x = 2 the denominator is 0.8, so (2, 5) reads from (2.5, 6.25), well inside the 24 x 12
    // frame.
    EXPECT_EQ(out.data[5 * s + 2], 700);
}

TEST_F(RawWarpTest, FillBlankInterpolatesTheBandAndMirrorsTheMargins)
{
    const int w = 24, h = 8;
    std::vector<uint16_t> srcData(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The value tells the cell, the column parity and the row parity apart, so mixing two
            // colours would show in the last digits.
            srcData[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(100 * (x / 2) + (x & 1) + 10 * (y & 1));
        }
    }
    std::vector<uint16_t> outData(srcData.size(), 0);
    Pic src = {};
    Pic out = {};
    ASSERT_EQ(InitPicWithMemU16(&src, srcData.data(), static_cast<int>(srcData.size() * 2), w, h, w, 1), 0);
    ASSERT_EQ(InitPicWithMemU16(&out, outData.data(), static_cast<int>(outData.size() * 2), w, h, w, 1), 0);
    // Half a cell to the right: each colour sample halfway between its two neighbours.
    const HMatrix h0 = {{1, 0, 0.5f, 0, 1, 0, 0, 0, 1}};
    // The band is columns 4 to 15 and rows 0 to 3: 16 and 4 are exclusive ends, as the checks on
    // column 16 and row 4 show.
    const FillBlankRect rect = {4, 0, 16, 4};
    ASSERT_EQ(FillBlank3(&src, &out, &h0, &rect), 0);
    EXPECT_EQ(outData[4], 250) << "cell 2 from cells 2 and 3";
    EXPECT_EQ(outData[5], 251);
    EXPECT_EQ(outData[w + 4], 260);
    EXPECT_EQ(outData[2], outData[4]) << "cell 1 mirrors cell 2";
    EXPECT_EQ(outData[0], outData[6]) << "cell 0 mirrors cell 3";
    EXPECT_EQ(outData[16], outData[14]) << "cell 8 mirrors cell 7";
    EXPECT_EQ(outData[4 * w], 0) << "rows below the band are left";
    const HMatrix bad = {{std::numeric_limits<float>::quiet_NaN(), 0, 0, 0, 1, 0, 0, 0, 1}};
    EXPECT_EQ(FillBlank3(&src, &out, &bad, &rect), -995);
}

}  // namespace
