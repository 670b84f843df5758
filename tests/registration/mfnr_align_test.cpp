// The alignment driver over simulated requests: the front end's calls in their order, grey images
// with known motion written where the GPU step writes them, then the closing release. Slots,
// out-of-fusion marks and the E-short pair's chaining; failing frames; a reference frame after
// frame 0; the per-request brightness switch; releases, also under allocation failures; dumps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/device_root.h"
#include "common/log.h"
#include "klt_test_util.h"
#include "pipeline/algo_context.h"
#include "registration/align_params.h"
#include "registration/mfnr_align.h"

namespace {

using klt_test::KltPoolTest;
using klt_test::Texture;

const HMatrix kIdentity = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};

// ---- plane-projective maps in double ----

struct Mat3 {
    // Row-major: row i, column k is m[3 * i + k], the same layout as HMatrix.
    double m[9];
};

// Mul(a, b) is the map that applies b first and a second.
Mat3 Mul(const Mat3& a, const Mat3& b)
{
    Mat3 r = {};
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k) {
            for (int j = 0; j < 3; ++j) {
                r.m[3 * i + k] += a.m[3 * i + j] * b.m[3 * j + k];
            }
        }
    }
    return r;
}

Mat3 Inverse(const Mat3& a)
{
    // This is the adjugate, not divided by the determinant. The scale does not matter because
    // Apply divides by the third coordinate: doubling, diag(2, 2, 1), gives diag(2, 2, 4), which
    // takes x = 10 to 20 / 4 = 5. The input must not be singular.
    const double* m = a.m;
    Mat3 r = {{m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
               m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
               m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]}};
    return r;
}

Mat3 ToMat3(const HMatrix& h)
{
    Mat3 r;
    for (int i = 0; i < 9; ++i) {
        r.m[i] = h.h[i];
    }
    return r;
}

void Apply(const Mat3& h, double x, double y, double* ox, double* oy)
{
    // The caller has to keep w away from zero; the motions built here have 0, 0, 1 as their last
    // row, so w is 1 for them.
    const double w = h.m[6] * x + h.m[7] * y + h.m[8];
    *ox = (h.m[0] * x + h.m[1] * y + h.m[2]) / w;
    *oy = (h.m[3] * x + h.m[4] * y + h.m[5]) / w;
}

// Rotation (degrees) and translation about (cx, cy).
Mat3 Motion(double cx, double cy, double degrees, double tx, double ty)
{
    const double a = degrees * M_PI / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    // The rotation centre lands on (cx + tx, cy + ty): the terms in cx and cy cancel the shift
    // that a rotation about the origin would add.
    return Mat3{{c, -s, cx - c * cx + s * cy + tx, s, c, cy - s * cx - c * cy + ty, 0.0, 0.0, 1.0}};
}

// Largest corner displacement between two maps of a width x height image.
double CornerError(const Mat3& a, const Mat3& b, int width, int height)
{
    // For affine maps the distance between the two results is largest at a corner, so four points
    // are enough to bound the whole image.
    const double corners[4][2] = {{0, 0}, {width - 1.0, 0}, {0, height - 1.0}, {width - 1.0, height - 1.0}};
    double worst = 0.0;
    for (const auto& c : corners) {
        double ax, ay, bx, by;
        Apply(a, c[0], c[1], &ax, &ay);
        Apply(b, c[0], c[1], &bx, &by);
        worst = std::max(worst, std::hypot(ax - bx, ay - by));
    }
    return worst;
}

// ---- a simulated request ----

struct TestFrame {
    int frameClass;
    Mat3 motion;         // reference-frame grey positions to this frame's
    bool noise = false;  // an unrelated image instead of the moved texture
};

constexpr int kRegInfoBytes = sizeof(StMfnrRegInfo);
// Fill byte of the registration record. A field never written still shows it; read as a 32-bit
// word it is 0x5A5A5A5A.
constexpr unsigned char kSentinel = 0x5A;

// Runs a request against one context: NewContext, SetOrder, then RunFrame for each frame in order,
// with Close at the end. RunRequest does the middle steps in one go. The registration record
// starts full of the sentinel byte, so tests can tell written fields from untouched ones.
class MfnrAlign : public KltPoolTest {
protected:
    void SetUp() override
    {
        KltPoolTest::SetUp();
        NewContext();
    }
    void TearDown() override
    {
        Close();
        isp_.reset();
        KltPoolTest::TearDown();
    }

    // A zeroed context, as InitKovra leaves it, for a width x height frame.
    void NewContext(int width = 640, int height = 360)
    {
        // An earlier context is closed before it is replaced; its blocks would otherwise stay live
        // and spoil the block counts of the allocation test.
        if (isp_ != nullptr) {
            Close();
        }
        isp_ = std::make_unique<StSoftIspParam>();
        run0_ = std::make_unique<KovraRunInfoT>();
        width_ = width;
        height_ = height;
        StSoftIspParam& isp = *isp_;
        isp.geometry.inWidth = width;
        isp.geometry.inHeight = height;
        isp.geometry.inStride = width;
        isp.rawInfo.bitWidth = 10;
        MfnrCfgParams& cfg = Cfg();
        ASSERT_EQ(InitMfnrCfgDefaults(&cfg), 0);
        CheckMfnrCfgParams(&cfg);
        cfg.tc.step_factor = 16.0f;  // converged tracking
        // The same limits at every ISO entry make the result independent of the ISO a test passes.
        // Tests that need a tighter translation limit overwrite it in the same way before the
        // request.
        for (int k = 0; k < kMfnrIsoEntries; ++k) {
            cfg.exceptionHandler.thresh_translate[k] = 32.0f;
            cfg.exceptionHandler.thresh_rotate[k] = 0.05f;
            cfg.exceptionHandler.thresh_zoom[k] = 0.001f;
            cfg.exceptionHandler.thresh_num_feature[k] = 20;
        }
        // Filled last, so that everything the record holds afterwards was written by the alignment
        // itself.
        std::memset(&isp.kovraStatInfo.regInfo, kSentinel, kRegInfoBytes);
    }

    void SetOrder(const std::vector<TestFrame>& frames, int ref)
    {
        // Has to run before RunFrame, which takes the reference index from here. The lists come
        // out in ascending order: classes normal, E-short, E-short, normal give two E-short
        // entries, 1 and 2.
        FrameOrderT& order = isp_->frameOrder;
        std::memset(&order, 0, sizeof(order));
        for (size_t i = 0; i < frames.size(); ++i) {
            const int c = frames[i].frameClass;
            order.frameClass[i] = c;
            if (c == kFrameEShort) {
                order.eShortFrmIdx[order.numEShortFrm++] = static_cast<int>(i);
            } else if (c == kFrameLong) {
                order.longFrmIdx[order.numLongFrm++] = static_cast<int>(i);
            }
        }
        order.indexRefFrm = ref;
        run0_->frameNum = static_cast<int>(frames.size());
    }

    // The grey image of a frame, rendered once per motion.
    const std::vector<unsigned char>& Image(const TestFrame& f)
    {
        for (const Rendered& r : rendered_) {
            // The stride and height are part of the key because NewContext may change the frame
            // size while the cache stays. Motions are compared by their bytes; a mismatch costs
            // only another rendering.
            if (std::memcmp(&r.frame.motion, &f.motion, sizeof(Mat3)) == 0 && r.frame.noise == f.noise &&
                r.stride == GreyStride() && r.height == GreyH()) {
                return r.image;
            }
        }
        // Adding to the end of a deque does not move its elements, so references handed out
        // earlier stay valid.
        rendered_.push_back({f, GreyStride(), GreyH(), Render(f)});
        return rendered_.back().image;
    }

    std::vector<unsigned char> Render(const TestFrame& f) const
    {
        const int w = GreyW(), h = GreyH();
        if (f.noise) {
            // The motion of a noise frame is ignored: the image has nothing in common with the
            // texture, so there is nothing to register.
            return klt_test::Noise(GreyStride(), h, 99);
        }
        // The motion maps reference positions to this frame's, so each pixel is taken back through
        // the inverse to find the texture position it shows.
        const Mat3 inv = Inverse(f.motion);
        // Columns from the width up to the stride stay zero.
        std::vector<unsigned char> img(static_cast<size_t>(GreyStride()) * h, 0);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                double u, v;
                Apply(inv, x, y, &u, &v);
                const double value = std::round(texture_.At(u, v));
                img[static_cast<size_t>(y) * GreyStride() + x] =
                    static_cast<unsigned char>(std::min(255.0, std::max(0.0, value)));
            }
        }
        return img;
    }

    // The front end's calls for frame i: the two set-ups, the grey image, ProcessYuvAlign.
    int RunFrame(const std::vector<TestFrame>& frames, int i, int iso = 100, int expoTime = 10)
    {
        StSoftIspParam& isp = *isp_;
        const int ref = isp.frameOrder.indexRefFrm;
        KovraRunInfoT& run = *run0_;
        run.frameIdx = i;
        run.isoSpeed = iso;
        run.expoTime = expoTime;
        isp.curFrameIdx = i;
        // A contrast that names its frame: frame 3 carries 1003, which a test looks for in the
        // record.
        isp.curContrast = 1000u + static_cast<uint32_t>(i);
        // The images are set up once, at frame 0, and the reference at its own frame. With
        // reference 1, frame 0 therefore runs before any reference exists.
        if (i == 0) {
            const int ret = KovraMfnrInit(&isp, &run, kMfnrInitImages);
            if (ret < 0) {
                return ret;
            }
        }
        if (i == ref) {
            isp.rawInfo.isoSpeed = iso;
            isp.rawInfo.expoTime = expoTime;
            const int ret = KovraMfnrInit(&isp, &run, kMfnrInitReference);
            if (ret < 0) {
                return ret;
            }
            // These two tables only have to exist here: their content is not written, and
            // ImagesReleased expects the closing release to have freed and cleared them. The
            // requests with refused allocations reach this point as well.
            isp.deGammaLut = static_cast<uint16_t*>(MallocWithTag(2048, "CalcDeGammaTable"));
            isp.deGtmLut = static_cast<uint16_t*>(MallocWithTag(2048, "CalcDeGtmLut"));
        }
        // Started before the grey image is written, as the selection then runs beside that step.
        // The counter goes up only if a selection is really held by the handle.
        if (selectAhead_) {
            StartAlignSelectionAhead(&isp, &run);
            if (Mfnr().kltHandle != nullptr && Mfnr().kltHandle->selectionAhead != nullptr) {
                ++selectionsAhead_;
            }
        }
        // The reference image and the frame to match live in different pictures; the wrong one
        // would compare a frame with itself or with an old image.
        Pic& grey = i == ref ? Mfnr().greyRef : Mfnr().greyMatch;
        // The plane may be null when its allocation was refused; ProcessYuvAlign then reports the
        // missing image by its status.
        if (grey.plane[0] != nullptr) {
            const std::vector<unsigned char>& img = Image(frames[i]);
            std::memcpy(grey.plane[0], img.data(), img.size());
        }
        return ProcessYuvAlign(&run, &isp);
    }

    // Every frame until the first negative status, as the pipeline does.
    std::vector<int> RunRequest(const std::vector<TestFrame>& frames, int ref, int iso = 100, int expoTime = 10)
    {
        SetOrder(frames, ref);
        std::vector<int> statuses;
        for (size_t i = 0; i < frames.size(); ++i) {
            statuses.push_back(RunFrame(frames, static_cast<int>(i), iso, expoTime));
            // Only a negative status ends the request. The warning 1003 is positive, so the frames
            // after it still run. A result shorter than the frame list means the request stopped
            // early.
            if (statuses.back() < 0) {
                break;
            }
        }
        return statuses;
    }

    // The closing steps of every request.
    void Close()
    {
        // Can follow a request whose last frame has already released the images: releasing them
        // twice does nothing.
        ImgMemoryFree(&Mfnr());
        UninitKovra(isp_.get());
    }

    StMfnrParam& Mfnr() { return isp_->alignArea.mfnr; }
    MfnrCfgParams& Cfg() { return isp_->xmlCfgParams.mfnrCfgParams; }
    StMfnrRegInfo& Reg() { return isp_->kovraStatInfo.regInfo; }
    const unsigned char* RegBytes() { return reinterpret_cast<const unsigned char*>(&Reg()); }
    // Copies a matrix from a byte offset in the packed record, so no reference to an unaligned
    // float is formed.
    HMatrix At(size_t offset)
    {
        HMatrix h;
        std::memcpy(&h, RegBytes() + offset, sizeof(h));
        return h;
    }
    // Slot s belongs to frame s + 1, while the out-of-fusion marks are indexed by the frame
    // itself. Frame 0 has no slot.
    HMatrix Slot(int s) { return At(offsetof(StMfnrRegInfo, hMatrix) + s * sizeof(HMatrix)); }
    HMatrix EShort12() { return At(offsetof(StMfnrRegInfo, hMatrixEShort12)); }
    bool Untouched(size_t offset, size_t bytes)
    {
        // True only if every byte still has the sentinel; one changed byte is enough to show a
        // write.
        for (size_t k = 0; k < bytes; ++k) {
            if (RegBytes()[offset + k] != kSentinel) {
                return false;
            }
        }
        return true;
    }
    // 36 bytes are the nine floats of one matrix.
    bool SlotUntouched(int s) { return Untouched(offsetof(StMfnrRegInfo, hMatrix) + s * sizeof(HMatrix), 36); }
    int OutOfFusion(int i) { return Reg().outOfFusion[i]; }
    // Packed fields at odd addresses: read by value.
    int32_t Word(size_t offset)
    {
        int32_t v;
        std::memcpy(&v, RegBytes() + offset, sizeof(v));
        return v;
    }
    // The worst corner distance in grey pixels, so bounds such as 0.3 are fractions of a grey
    // pixel.
    double Error(const HMatrix& h, const Mat3& truth) { return CornerError(ToMat3(h), truth, GreyW(), GreyH()); }
    bool ImagesReleased()
    {
        StMfnrParam& m = Mfnr();
        // Covers everything a finished request must have given back: the five pictures, the
        // tracking handle, the brightness table and the two tables hung on the context.
        return m.greyRef.plane[0] == nullptr && m.greyMatch.plane[0] == nullptr && m.greyEShort1.plane[0] == nullptr &&
               m.greyEShort2.plane[0] == nullptr && m.workU16.plane[0] == nullptr && m.kltHandle == nullptr &&
               m.brightnessNormalize.lut == nullptr && isp_->deGammaLut == nullptr && isp_->deGtmLut == nullptr;
    }

    int GreyW() const { return width_ / 2; }
    int GreyH() const { return height_ / 2; }
    // Rounded up to a multiple of 64: a grey width of 320 stays 320, 100 becomes 128 and 480
    // becomes 512.
    int GreyStride() const { return (GreyW() + 63) & ~63; }
    Mat3 Move(double degrees, double tx, double ty) const
    {
        // Rotates about the middle of the grey image, (160, 90) for the default 640 x 360 frame,
        // so a small angle moves the corners by only a few pixels.
        return Motion(GreyW() / 2.0, GreyH() / 2.0, degrees, tx, ty);
    }
    Mat3 Still() const { return Move(0, 0, 0); }

    std::unique_ptr<StSoftIspParam> isp_;
    std::unique_ptr<KovraRunInfoT> run0_;
    bool selectAhead_ = false;  // start the selections ahead as the front end does
    int selectionsAhead_ = 0;
    int width_ = 0;
    int height_ = 0;
    struct Rendered {
        TestFrame frame;
        int stride;
        int height;
        std::vector<unsigned char> image;
    };
    Texture texture_{7};
    std::deque<Rendered> rendered_;
};

// Reference 0, E-short frames 1 and 2, a normal frame 3.
TEST_F(MfnrAlign, RegistersEveryFrameAndChainsTheEShortPairAtTheLastFrame)
{
    const std::vector<TestFrame> frames = {{kFrameNormal, Still()},
                                           {kFrameEShort, Move(1.0, 3.0, -2.0)},
                                           {kFrameEShort, Move(0.0, 5.0, 1.0)},
                                           {kFrameNormal, Move(0.0, -3.0, 2.0)}};
    SetOrder(frames, 0);

    ASSERT_EQ(RunFrame(frames, 0), 0);
    EXPECT_EQ(Mfnr().regValid, 1);
    EXPECT_EQ(Mfnr().runEShort, 1);
    EXPECT_EQ(Mfnr().eShortIdx1, 1);
    EXPECT_EQ(Mfnr().eShortIdx2, 2);
    EXPECT_EQ(Mfnr().greyRef.width, GreyW());
    EXPECT_EQ(Mfnr().greyRef.stride, GreyStride());
    // This is the thresh_num_feature of 20 written by NewContext, carried through to the tracking
    // handle.
    EXPECT_EQ(Mfnr().kltHandle->minPointNum, 20);
    const StTracePointSet& trace = isp_->dreInput.tracePointSet;
    EXPECT_EQ(trace.pointCount, 16 * 16 * 3);
    EXPECT_EQ(trace.halfStride, GreyStride());
    EXPECT_EQ(Mfnr().kltHandle->tracePoints, trace.points);
    // The record was all sentinel bytes before, so the 1 and the 0 were written during frame 0:
    // the reference counts as merged, and no frame has been processed yet.
    EXPECT_EQ(Word(offsetof(StMfnrRegInfo, mergedFrames)), 1);
    EXPECT_EQ(Word(offsetof(StMfnrRegInfo, processedFrames)), 0);
    EXPECT_EQ(OutOfFusion(0), 0);

    ASSERT_EQ(RunFrame(frames, 1), 0);
    EXPECT_LT(Error(Slot(0), frames[1].motion), 0.3);
    EXPECT_EQ(OutOfFusion(1), 0);
    // Frame 1's image is kept aside, because the pair can only be registered once frame 2 has
    // arrived and greyMatch is reused in between.
    EXPECT_EQ(std::memcmp(Mfnr().greyEShort1.plane[0], Image(frames[1]).data(), Image(frames[1]).size()), 0);

    // Cleared so that the line looked for can only come from frame 2's call.
    ClearLog();
    ASSERT_EQ(RunFrame(frames, 2), 0);
    EXPECT_TRUE(LogContains("skip registration index 2"));
    EXPECT_TRUE(SlotUntouched(1)) << "frame 2 is not registered at its own call";
    // The count of slot 1, which is frame 2, one 32-bit word after that of slot 0.
    EXPECT_TRUE(Untouched(offsetof(StMfnrRegInfo, trackedCount) + 4, 4));
    EXPECT_EQ(std::memcmp(Mfnr().greyEShort2.plane[0], Image(frames[2]).data(), Image(frames[2]).size()), 0);

    // Taken before the last call, so that the chained matrix is checked against slot 0 as it stood
    // when frame 1 was registered.
    const HMatrix slot0 = Slot(0);
    ASSERT_EQ(RunFrame(frames, 3), 0);
    EXPECT_LT(Error(Slot(2), frames[3].motion), 0.3);
    EXPECT_EQ(OutOfFusion(3), 0);
    // Frame 2's mark is decided only in this last call, when the pair is registered and chained.
    EXPECT_EQ(OutOfFusion(2), 0);
    const HMatrix h12 = EShort12();
    // The pair's true map goes from frame 1 back to the reference and on to frame 2, so the
    // inverse of frame 1's motion is on the right.
    EXPECT_LT(Error(h12, Mul(frames[2].motion, Inverse(frames[1].motion))), 0.3);
    EXPECT_EQ(std::memcmp(&Mfnr().longFusionParams.hMatrixEShort12Copy, &h12, sizeof(HMatrix)), 0);
    // Slot 1 = H12 x slot 0 (reference to frame 1, then frame 1 to frame 2), divided by h8.
    const Mat3 product = Mul(ToMat3(h12), ToMat3(slot0));
    Mat3 expected = product;
    for (double& v : expected.m) {
        // The product is defined only up to a scale; dividing by its last entry brings that entry
        // to 1, the form in which the slot is stored.
        v /= product.m[8];
    }
    const HMatrix slot1 = Slot(1);
    for (int k = 0; k < 9; ++k) {
        // The tolerance grows with the entry: about 6e-4 for a translation of 5, and 1e-4 for
        // entries near 0.
        EXPECT_NEAR(slot1.h[k], expected.m[k], 1e-4 * (1.0 + std::fabs(expected.m[k]))) << k;
    }
    // Looser than the 0.3 of a direct registration, because the errors of two estimates add up.
    EXPECT_LT(Error(slot1, frames[2].motion), 0.5);
    EXPECT_EQ(Word(offsetof(StMfnrRegInfo, contrast) + 3 * 4), 1003);
    // Four frames use slots 0 to 2; the ten that follow must keep the sentinel.
    EXPECT_TRUE(Untouched(offsetof(StMfnrRegInfo, hMatrix) + 3 * sizeof(HMatrix), 10 * sizeof(HMatrix)));
    EXPECT_TRUE(ImagesReleased());
    EXPECT_EQ(isp_->mfnrOutput.mergedFrames, 1);
}

// Motion where the two chaining orders are more than a pixel apart: only H12 x slot(e1) lands
// on frame 2's motion.
TEST_F(MfnrAlign, ChainsTheSecondEShortFrameThroughTheFirst)
{
    const std::vector<TestFrame> frames = {
        {kFrameNormal, Still()}, {kFrameEShort, Move(5.0, 0.0, 0.0)}, {kFrameEShort, Move(0.0, 16.0, -10.0)}};
    const Mat3 h12Truth = Mul(frames[2].motion, Inverse(frames[1].motion));
    // The reversed order equals frame 2's motion with its translation turned by the 5 degrees of
    // frame 1. The shift (16, -10) is 18.9 pixels long, so the two orders end about 1.6 pixels
    // apart, enough to tell them apart.
    const Mat3 wrongOrder = Mul(frames[1].motion, h12Truth);
    ASSERT_GT(CornerError(wrongOrder, frames[2].motion, GreyW(), GreyH()), 1.0);

    EXPECT_EQ(RunRequest(frames, 0), (std::vector<int>{0, 0, 0}));
    EXPECT_LT(Error(Slot(0), frames[1].motion), 0.3);
    EXPECT_LT(Error(EShort12(), h12Truth), 0.5);
    EXPECT_LT(Error(Slot(1), frames[2].motion), 0.5);
    // The bound of 0.5 above and this one cannot both hold for the reversed order, so a swapped
    // product fails here.
    EXPECT_GT(Error(Slot(1), wrongOrder), 0.5);
    EXPECT_EQ(OutOfFusion(1), 0);
    EXPECT_EQ(OutOfFusion(2), 0);
}

struct ChainedBoundCase {
    const char* name;
    TestFrame eShort1;
    TestFrame eShort2;
    float threshTranslate;
    // Whether frame 1 is itself expected out of the fusion; frame 2 is in both cases.
    int eShort1Out;
};

class MfnrAlignChainedBounds : public MfnrAlign, public ::testing::WithParamInterface<ChainedBoundCase> {};

// The second E-short frame stands on the first: out of the fusion with it, and out when the
// chained matrix fails a bound that the pair's own matrix passes. 1003 at the last frame; the
// pair's matrix is still stored.
TEST_P(MfnrAlignChainedBounds, TheSecondEShortFrameLeavesTheFusion)
{
    const ChainedBoundCase& c = GetParam();
    // Set at each ISO entry, after NewContext has written its limit of 32.
    for (int k = 0; k < kMfnrIsoEntries; ++k) {
        Cfg().exceptionHandler.thresh_translate[k] = c.threshTranslate;
    }
    const std::vector<TestFrame> frames = {{kFrameNormal, Still()}, c.eShort1, c.eShort2};
    // Frame 1's own failure still returns 0; the 1003 appears only at the last frame, where the
    // pair is evaluated.
    EXPECT_EQ(RunRequest(frames, 0), (std::vector<int>{0, 0, 1003}));
    EXPECT_EQ(OutOfFusion(1), c.eShort1Out);
    EXPECT_EQ(OutOfFusion(2), 1);
    EXPECT_FALSE(Untouched(offsetof(StMfnrRegInfo, hMatrixEShort12), sizeof(HMatrix)));
    EXPECT_TRUE(LogContains("Warning: Frame index 2 is out of fusion !"));
    EXPECT_TRUE(ImagesReleased());
}

// Parameter values are built without a fixture, so Motion is given the centre (160, 90) that Move
// would use for 640 x 360. In the first case the pair's own step is (-1, 1), within the limit of
// 4, while the chained translation is (5, 1). In the second the step of 3 passes and the chained 6
// does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, MfnrAlignChainedBounds,
    ::testing::Values(
        // Frame 1 beyond the limit, frame 2 close to it.
        ChainedBoundCase{"FirstOutOfFusion", {kFrameEShort, Motion(160, 90, 0.0, 6.0, 0.0)}, {kFrameEShort, Motion(160, 90, 0.0, 5.0, 1.0)},
                         4.0f, 1},
        // Each step 3 px, the two together 6 px: only the chained matrix is beyond 4 px.
        ChainedBoundCase{"ChainedBeyondTheLimit", {kFrameEShort, Motion(160, 90, 0.0, 3.0, 0.0)},
                         {kFrameEShort, Motion(160, 90, 0.0, 6.0, 0.0)}, 4.0f, 0}),
    [](const ::testing::TestParamInfo<ChainedBoundCase>& info) { return std::string(info.param.name); });

// A request with one E-short frame registers every frame to the reference frame.
TEST_F(MfnrAlign, OneEShortFrameIsRegisteredLikeAnyOther)
{
    const std::vector<TestFrame> frames = {
        {kFrameNormal, Still()}, {kFrameEShort, Move(0.0, 2.0, 1.0)}, {kFrameNormal, Move(0.0, -1.0, 3.0)}};
    const std::vector<int> statuses = RunRequest(frames, 0);
    EXPECT_EQ(statuses, (std::vector<int>{0, 0, 0}));
    // A pair needs two E-short frames. With one, frame 1 is registered to the reference at its own
    // call and the pair's matrix stays unwritten.
    EXPECT_EQ(Mfnr().runEShort, 0);
    EXPECT_LT(Error(Slot(0), frames[1].motion), 0.3);
    EXPECT_LT(Error(Slot(1), frames[2].motion), 0.3);
    EXPECT_TRUE(Untouched(offsetof(StMfnrRegInfo, hMatrixEShort12), sizeof(HMatrix)));
}

struct FailingFrameCase {
    const char* name;
    TestFrame frame2;
    // The request's translation limit. It must leave room for frames 1 and 3, which move by at
    // most 1.5 pixels on either axis.
    float threshTranslate;
};

class MfnrAlignFailingFrame : public MfnrAlign, public ::testing::WithParamInterface<FailingFrameCase> {};

TEST_P(MfnrAlignFailingFrame, LeavesTheFusionAndTheRequestGoesOn)
{
    const FailingFrameCase& c = GetParam();
    for (int k = 0; k < kMfnrIsoEntries; ++k) {
        Cfg().exceptionHandler.thresh_translate[k] = c.threshTranslate;
    }
    const std::vector<TestFrame> frames = {
        {kFrameNormal, Still()}, {kFrameNormal, Move(0.0, 1.0, -1.0)}, c.frame2, {kFrameNormal, Move(0.0, -1.5, 1.0)}};
    const std::vector<int> statuses = RunRequest(frames, 0);
    // A frame that cannot be used is marked, not reported: its status is 0, so the frames after it
    // still run.
    EXPECT_EQ(statuses, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(OutOfFusion(1), 0);
    EXPECT_EQ(OutOfFusion(2), 1);
    EXPECT_EQ(OutOfFusion(3), 0);
    EXPECT_FALSE(SlotUntouched(1)) << "a failed frame's slot is still written";
    // Frame 3 is registered to the reference and not to its predecessor, so the failed frame 2
    // does not affect it.
    EXPECT_LT(Error(Slot(2), frames[3].motion), 0.3);
    EXPECT_TRUE(LogContains("Warning: Frame index 2 is out of fusion !"));
    EXPECT_TRUE(ImagesReleased());
}

// The first case moves frame 2 by 5 pixels against a limit of 3. The second keeps the wide limit
// of 32 and gives noise instead, so the failure must come from the tracking or from the matrix it
// produces.
INSTANTIATE_TEST_SUITE_P(
    Cases, MfnrAlignFailingFrame,
    ::testing::Values(FailingFrameCase{"BeyondTheTranslationLimit",
                                       {kFrameNormal, Motion(160, 90, 0.0, 5.0, 0.0)}, 3.0f},
                      FailingFrameCase{"UnrelatedImage", {kFrameNormal, Motion(160, 90, 0, 0, 0), true}, 32.0f}),
    [](const ::testing::TestParamInfo<FailingFrameCase>& info) { return std::string(info.param.name); });

struct EShortFailureCase {
    const char* name;
    TestFrame eShort2;
};

class MfnrAlignEShortFailure : public MfnrAlign, public ::testing::WithParamInterface<EShortFailureCase> {};

// The pair's check fails: 1003 at the last frame, frame 2 out of the fusion, nothing stored.
TEST_P(MfnrAlignEShortFailure, GivesTheWarningAtTheLastFrame)
{
    // With a limit of 4, frame 1 at (1, 0.5) passes. Frame 2 at (8, 0.5) is 7 pixels from frame 1,
    // so the pair's own matrix is refused, unlike in the chained cases, where it passes.
    for (int k = 0; k < kMfnrIsoEntries; ++k) {
        Cfg().exceptionHandler.thresh_translate[k] = 4.0f;
    }
    const std::vector<TestFrame> frames = {
        {kFrameNormal, Still()}, {kFrameEShort, Move(0.0, 1.0, 0.5)}, GetParam().eShort2};
    const std::vector<int> statuses = RunRequest(frames, 0);
    EXPECT_EQ(statuses, (std::vector<int>{0, 0, 1003}));
    EXPECT_EQ(OutOfFusion(1), 0);
    EXPECT_EQ(OutOfFusion(2), 1);
    // A refused pair matrix is kept out of the record; in the chained cases, where only the
    // chained result fails, it is stored.
    EXPECT_TRUE(Untouched(offsetof(StMfnrRegInfo, hMatrixEShort12), sizeof(HMatrix)));
    const HMatrix zero = {};
    // The copy for the long fusion still has the zeros of the fresh context, so neither place
    // received the refused matrix.
    EXPECT_EQ(std::memcmp(&Mfnr().longFusionParams.hMatrixEShort12Copy, &zero, sizeof(HMatrix)), 0);
    EXPECT_TRUE(LogContains("klt_homography_process return Warnning,ret:1003"));
    EXPECT_TRUE(ImagesReleased());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MfnrAlignEShortFailure,
    ::testing::Values(EShortFailureCase{"BeyondTheTranslationLimit", {kFrameEShort, Motion(160, 90, 0.0, 8.0, 0.5)}},
                      EShortFailureCase{"UnrelatedImage", {kFrameEShort, Motion(160, 90, 0, 0, 0), true}}),
    [](const ::testing::TestParamInfo<EShortFailureCase>& info) { return std::string(info.param.name); });

// Reference frame 1 with an E-short frame 0: frame 0 cannot be registered and writes no slot.
TEST_F(MfnrAlign, FramesBeforeTheReferenceFrameStayOutOfFusion)
{
    const std::vector<TestFrame> frames = {{kFrameEShort, Move(0.0, -2.0, 1.0)},
                                           {kFrameNormal, Still()},
                                           {kFrameEShort, Move(0.0, 2.0, 2.0)},
                                           {kFrameNormal, Move(0.0, 1.0, -2.0)}};
    SetOrder(frames, 1);
    // RunFrame sets up the reference only at frame 1, so at this call there is nothing to register
    // frame 0 against.
    ASSERT_EQ(RunFrame(frames, 0), 0);
    EXPECT_EQ(OutOfFusion(0), 1);
    EXPECT_TRUE(LogContains("frame index 0 comes before the reference frame 1"));
    EXPECT_EQ(Mfnr().eShortIdx1, 0) << "never moved onto the reference frame";
    EXPECT_EQ(Mfnr().eShortAroundRef, 1);
    ASSERT_EQ(RunFrame(frames, 1), 0);
    ASSERT_EQ(RunFrame(frames, 2), 0);
    EXPECT_EQ(RunFrame(frames, 3), 1003) << "frame 2 stands on frame 0, which is out of the fusion";
    // Slot -1 would be the last 36 bytes before the matrices; slot 0 belongs to the reference.
    EXPECT_TRUE(Untouched(offsetof(StMfnrRegInfo, hMatrix) - sizeof(HMatrix), sizeof(HMatrix)));
    EXPECT_TRUE(SlotUntouched(0));
    // The tracked count of slot 0 must stay unwritten like its matrix.
    EXPECT_TRUE(Untouched(offsetof(StMfnrRegInfo, trackedCount), 4));
    EXPECT_EQ(OutOfFusion(0), 1);
    EXPECT_EQ(OutOfFusion(1), 0);
    EXPECT_LT(Error(Slot(2), frames[3].motion), 0.3);
    // Frame 0 has no registration to the reference frame, so frame 2, registered to frame 0, has
    // none either: it leaves the fusion with frame 0 and its slot is the identity.
    const HMatrix h12 = EShort12();
    EXPECT_LT(Error(h12, Mul(frames[2].motion, Inverse(frames[0].motion))), 0.3);
    // The pair itself was registered and is not trivial, so the identity in slot 1 comes from
    // frame 0 being out and not from a failed pair.
    EXPECT_NE(std::memcmp(&h12, &kIdentity, sizeof(HMatrix)), 0);
    const HMatrix slot1 = Slot(1);
    // Compared by bytes: an identity written on purpose has no rounding.
    EXPECT_EQ(std::memcmp(&slot1, &kIdentity, sizeof(HMatrix)), 0);
    EXPECT_EQ(OutOfFusion(2), 1);
    EXPECT_TRUE(ImagesReleased());
}

// ---- the reference frame's set-up ----

struct BrightCase {
    int iso;
    int expoTime;
    float modeValue;
    // Expected run flag of the request's brightness curve, 1 for on and 0 for off.
    int run;
};

class MfnrAlignBright : public MfnrAlign, public ::testing::WithParamInterface<BrightCase> {};

// A bright scene switches the brightness curve off for its own request; the next request has
// the tuning's run again.
TEST_P(MfnrAlignBright, SwitchesNormalisationOffForThatRequestOnly)
{
    const BrightCase& c = GetParam();
    const std::vector<TestFrame> frames = {{kFrameNormal, Still()}, {kFrameNormal, Still()}};
    SetOrder(frames, 0);
    run0_->ev[0] = -1000;
    run0_->modeValue = c.modeValue;
    isp_->rawInfo.isoSpeed = c.iso;
    isp_->rawInfo.expoTime = c.expoTime;
    // Only the two set-up calls are needed, since the switch is decided there and no frame has to
    // be processed.
    ASSERT_EQ(KovraMfnrInit(isp_.get(), run0_.get(), kMfnrInitImages), 0);
    ASSERT_EQ(KovraMfnrInit(isp_.get(), run0_.get(), kMfnrInitReference), 0);
    const BrightnessNormalizeParams& bn = Mfnr().brightnessNormalize;
    EXPECT_EQ(bn.paramsCFG.run, c.run);
    // The curve's table exists exactly when the curve is on; a switched-off request must not hold
    // one.
    EXPECT_EQ(bn.lut != nullptr, c.run == 1);
    // The top of the 10-bit range set in NewContext.
    EXPECT_EQ(bn.maxValue, 1023);
    EXPECT_EQ(bn.blackLevel, 0);
    EXPECT_FLOAT_EQ(bn.refGain, 2.0f);
    EXPECT_EQ(Mfnr().regValid, 1);
    // The switch acts on the request's own copy of the settings. Had it changed the tuning, the
    // second request below would find the curve off as well.
    EXPECT_EQ(Cfg().brightnessNormalizeCfg.run, 1) << "the tuning is not changed";
    EXPECT_EQ(Cfg().noiseProfile.gain, 0.0f);

    // The next request of the handle: InitKovra clears the alignment area.
    Close();
    // Cleared only after Close: the area holds the pointers to the request's blocks, and clearing
    // first would lose them.
    std::memset(&isp_->alignArea, 0, sizeof(isp_->alignArea));
    // 100 / 10 = 10, far below the limit of 3000, so the curve must be on again whatever the first
    // request did.
    isp_->rawInfo.isoSpeed = 100;
    isp_->rawInfo.expoTime = 10;
    ASSERT_EQ(KovraMfnrInit(isp_.get(), run0_.get(), kMfnrInitImages), 0);
    ASSERT_EQ(KovraMfnrInit(isp_.get(), run0_.get(), kMfnrInitReference), 0);
    EXPECT_EQ(Mfnr().brightnessNormalize.paramsCFG.run, 1);
    EXPECT_NE(Mfnr().brightnessNormalize.lut, nullptr);
}

// The curve goes off only if ISO divided by exposure time is above 3000, modeValue is 0 and the
// exposure time is not 0. Each row after the first two breaks one of these conditions.
INSTANTIATE_TEST_SUITE_P(Cases, MfnrAlignBright,
                         ::testing::Values(BrightCase{6400, 2, 0.0f, 0},   // 3200 > 3000
                                           BrightCase{6002, 2, 0.0f, 0},   // 3001
                                           BrightCase{6000, 2, 0.0f, 1},   // 3000 is not above
                                           BrightCase{6400, 2, 1.0f, 1},   // byte 7488 set
                                           BrightCase{6400, 0, 0.0f, 1})); // no exposure time

TEST_F(MfnrAlign, ReferenceSetUpTakesTheNoiseGainOnACopy)
{
    isp_->rawInfo.isoSpeed = 800;
    isp_->rawInfo.expoTime = 50;
    ASSERT_EQ(KovraMfnrInit(isp_.get(), run0_.get(), kMfnrInitReference), 0);
    // The expected table is worked out from a copy with the gain filled in, as the set-up does it;
    // the tuning's own gain must still read 0 at the end.
    NoiseProfile noise = Cfg().noiseProfile;
    noise.gain = 0.07476806640625f;
    float table[kNoiseLutSize];
    CalcNoiseLut(800, 50, &noise, 10, table);
    for (int i = 0; i < kMfnrNoiseTableSize; ++i) {
        // The first 16 entries are zero. The others are scaled by 1024, cut at 65535 to fit 16
        // bits and truncated: 0.5 is stored as 512, and 64.0 would be 65536 and becomes 65535.
        const uint16_t expected = i < 16 ? 0 : static_cast<uint16_t>(std::min(table[i] * 1024.0f, 65535.0f));
        ASSERT_EQ(Mfnr().noiseTable[i], expected) << i;
    }
    // Makes sure the comparison was not between two tables of zeros.
    EXPECT_GT(Mfnr().noiseTable[255], 0);
    EXPECT_EQ(Cfg().noiseProfile.gain, 0.0f);
}

TEST_F(MfnrAlign, FailedOrRefusedSetUpsReportTheirStatus)
{
    // Only the image and the reference modes exist; another mode gives -999, while a missing
    // context gives -995.
    EXPECT_EQ(KovraMfnrInit(isp_.get(), run0_.get(), 2), -999);
    EXPECT_TRUE(LogContains("mode is error in KovraMfnrInit() "));
    EXPECT_EQ(KovraMfnrInit(nullptr, run0_.get(), 0), -995);
    run0_->frameNum = 2;
    EXPECT_EQ(ProcessYuvAlign(run0_.get(), isp_.get()), -995) << "no images yet";
    EXPECT_TRUE(LogContains("alignment images missing at frame index 0"));
    // With two frames the valid indices are 0 and 1.
    isp_->curFrameIdx = 2;
    EXPECT_EQ(ProcessYuvAlign(run0_.get(), isp_.get()), -995) << "beyond the request";

    isp_->rawInfo.isoSpeed = 100;
    isp_->rawInfo.expoTime = 10;
    ASSERT_EQ(KovraMfnrInit(isp_.get(), run0_.get(), kMfnrInitReference), 0);
    EXPECT_EQ(Mfnr().regValid, 1);
    // A set-up that fails after one that worked must not leave the earlier result in place: the
    // valid flag, the tracking handle and the trace points are all expected to be gone.
    isp_->rawInfo.bitWidth = 0;
    EXPECT_EQ(KovraMfnrInit(isp_.get(), run0_.get(), kMfnrInitReference), -995);
    EXPECT_EQ(Mfnr().regValid, 0);
    EXPECT_EQ(Mfnr().kltHandle, nullptr);
    EXPECT_EQ(isp_->dreInput.tracePointSet.points, nullptr);
}

TEST_F(MfnrAlign, ImgMemoryFreeTwiceOrOnAnEmptyContextDoesNothing)
{
    const int frees = testhost::Counters().freeCalls;
    ImgMemoryFree(&Mfnr());
    ImgMemoryFree(nullptr);
    // Nothing was allocated, so the count of free calls must not move, for a null argument either.
    EXPECT_EQ(testhost::Counters().freeCalls, frees);

    isp_->rawInfo.isoSpeed = 100;
    isp_->rawInfo.expoTime = 10;
    ASSERT_EQ(KovraMfnrInit(isp_.get(), run0_.get(), kMfnrInitImages), 0);
    ASSERT_EQ(KovraMfnrInit(isp_.get(), run0_.get(), kMfnrInitReference), 0);
    ImgMemoryFree(&Mfnr());
    EXPECT_TRUE(ImagesReleased());
    const int after = testhost::Counters().freeCalls;
    // The first call cleared the pointers it released, so the second finds nothing to free.
    ImgMemoryFree(&Mfnr());
    EXPECT_EQ(testhost::Counters().freeCalls, after);
    // ImgMemoryFree leaves some blocks to the context; only after UninitKovra is the count of live
    // blocks zero.
    UninitKovra(isp_.get());
    EXPECT_EQ(testhost::Counters().liveBlocks, 0);
}

// Every allocation of a request refused in turn: the request stops or goes on, and the closing
// steps leave no block.
TEST_F(MfnrAlign, NoBlockIsLeftWithAnAllocationFailureAtEachAllocation)
{
    int failures = 0;
    // k moves the refusal one allocation further each round. The loop ends at the first k that the
    // request does not reach, so 400 is only an upper limit.
    for (int k = 0; k < 400; ++k) {
        NewContext(320, 240);
        Cfg().tc.divnum_x = 8;  // fewer features: the same calls, faster
        Cfg().tc.divnum_y = 8;
        const std::vector<TestFrame> frames = {{kFrameNormal, Still()},
                                               {kFrameEShort, Move(0.0, 1.0, 1.0)},
                                               {kFrameEShort, Move(0.0, 2.0, -1.0)}};
        testhost::MemoryFaults faults;
        faults.failMallocAfter = k;
        // Set after NewContext and taken back before Close, so refusals can hit only the request
        // itself.
        testhost::SetMemoryFaults(faults);
        // The counter runs on across the rounds, so only its change tells whether this round
        // refused something.
        const int refusedBefore = testhost::Counters().failedAllocations;
        const std::vector<int> statuses = RunRequest(frames, 0);
        const bool refused = testhost::Counters().failedAllocations > refusedBefore;
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        // A request that stopped early or failed at frame 0 is acceptable only if an allocation
        // was refused.
        if (statuses.size() < frames.size() || statuses[0] < 0) {
            EXPECT_TRUE(refused) << k;
        }
        if (!statuses.empty() && statuses[0] < 0) {
            // After a failed set-up the flag must be 0, or later steps would rely on images or a
            // handle that do not exist.
            EXPECT_EQ(Mfnr().regValid, 0) << k;
        }
        Close();
        ASSERT_EQ(testhost::Counters().liveBlocks, 0) << "allocation " << k;
        // No refusal means the request needed at most k allocations and ran in full, so it must
        // give the normal statuses.
        if (!refused) {
            EXPECT_EQ(statuses, (std::vector<int>{0, 0, 0})) << k;
            break;
        }
        ++failures;
    }
    // Shows that the refusals took effect; if none did, the loop would end at k = 0 and prove
    // nothing.
    EXPECT_GT(failures, 10);
}

TEST_F(MfnrAlign, DumpsTheGreyImagesWhenDumpsAreOn)
{
    namespace fs = std::filesystem;
    // A writable array, because mkdtemp replaces the six X characters in place.
    char pattern[] = "/tmp/orvane_align_dump_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    SetDeviceRootForTest(root.c_str());
    const std::string dir = root + "/data/vendor/camera/img/output/";
    // The directory is created under the temporary root, which stands in front of the device path
    // while the test runs.
    fs::create_directories(dir);
    NewContext(200, 100);  // grey 100 x 50, stride 128
    const std::vector<TestFrame> frames = {{kFrameNormal, Still()}, {kFrameNormal, Still(), true}};
    {
        // The property is held in its own block, so it covers the request and nothing after it.
        const ScopedProperty gate("vendor.debug.orvane.openDump", "1");
        RunRequest(frames, 0);
    }
    const std::string header = "P6\n100 50\n255\n";
    for (const char* name : {"align1-7greyref0.ppm", "align1-8greymatch1.ppm"}) {
        ASSERT_TRUE(fs::exists(dir + name)) << name;
        // Three bytes per pixel for the real width of 100, not the stride of 128: 14 header bytes
        // and 15000 of data, 15014 in all.
        EXPECT_EQ(fs::file_size(dir + name), header.size() + 100u * 50u * 3u) << name;
    }
    // The root is put back before its directory is deleted, so later tests do not point at a
    // missing place.
    SetDeviceRootForTest(nullptr);
    fs::remove_all(root);
}

// ---- the E-short pair and the bounds ----

struct PairCase {
    int numEShort;
    // The indices written to the order's E-short list, as given and without sorting, so that a
    // list out of order can be tried.
    std::vector<int> list;
    int ref;
    int frameNum;
    int runEShort;
    int e1;
    int e2;
    int aroundRef;
};

TEST(MfnrAlignPair, TheLastTwoEShortFramesOfTheRequest)
{
    // The expected fields come last: pair flag, first and second index, and whether the pair lies
    // around the reference. With three E-short frames 1, 2 and 4 the pair is 2 and 4; a refused
    // list leaves all four at 0.
    const PairCase cases[] = {
        {1, {1}, 0, 3, 0, 0, 0, 0},
        {2, {1, 2}, 0, 3, 1, 1, 2, 0},
        {3, {1, 2, 4}, 0, 5, 1, 2, 4, 0},
        {2, {0, 2}, 1, 4, 1, 0, 2, 1},
        {2, {1, 5}, 0, 4, 0, 0, 0, 0},  // beyond the request
        {2, {2, 1}, 0, 4, 0, 0, 0, 0},  // out of order
    };
    for (const PairCase& c : cases) {
        // A new context for each case, so a pair found in one cannot show up in the next.
        auto isp = std::make_unique<StSoftIspParam>();
        auto run = std::make_unique<KovraRunInfoT>();
        isp->frameOrder.numEShortFrm = c.numEShort;
        for (size_t k = 0; k < c.list.size(); ++k) {
            isp->frameOrder.eShortFrmIdx[k] = c.list[k];
        }
        isp->frameOrder.indexRefFrm = c.ref;
        run->frameNum = c.frameNum;
        StMfnrParam& m = isp->alignArea.mfnr;
        EXPECT_EQ(InitAlignParams(&m, isp.get(), run.get()), 0);
        EXPECT_EQ(m.runEShort, c.runEShort) << c.numEShort << " " << c.list.back();
        EXPECT_EQ(m.eShortIdx1, c.e1);
        EXPECT_EQ(m.eShortIdx2, c.e2);
        EXPECT_EQ(m.eShortAroundRef, c.aroundRef);
        // The alignment parameters only point at the record inside the context, so they must not
        // outlive it.
        EXPECT_EQ(m.regInfo, &isp->kovraStatInfo.regInfo);
    }
}

class AlignBounds : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(&reg_, 0, sizeof(reg_));
        mfnr_.regInfo = &reg_;
        // 8, 0.25 and 0.5 are exact in binary, so entries such as 1.25 lie precisely on their
        // limit and the test of equality is not blurred by rounding.
        mfnr_.threshTranslate = 8.0f;
        mfnr_.threshRotate = 0.25f;
        mfnr_.threshZoom = 0.5f;
        ClearLog();
    }
    float Ghost(int i) const
    {
        float v;
        // Read by bytes, since the packed field may be unaligned.
        std::memcpy(&v, reinterpret_cast<const unsigned char*>(&reg_) + offsetof(StMfnrRegInfo, ghostPercent) + 4 * i,
                    sizeof(v));
        return v;
    }
    StMfnrRegInfo reg_;
    StMfnrParam mfnr_ = {};
};

// Each of the six bounded entries: at its limit it passes; beyond it, NaN and infinities fail.
TEST_F(AlignBounds, NonFiniteAndOutOfBoundsEntriesFail)
{
    struct Entry {
        int index;
        float atLimit;
        float beyond;
    };
    // Entries 5 and 2 are held to the translation limit of 8, entries 6 and 7 to the zoom limit of
    // 0.5, and entries 0 and 4 to a distance of 0.25 from 1. Both signs are tried in each group.
    const Entry entries[] = {{5, 8.0f, 8.5f},  {2, -8.0f, -8.5f}, {6, 0.5f, 0.51f},
                             {7, -0.5f, -0.6f}, {0, 1.25f, 1.3f},  {4, 0.75f, 0.7f}};
    // A comparison with NaN is false, so a check written as "greater than the limit fails" would
    // let it pass; it is tried on each bounded entry.
    const float bad[] = {NAN, INFINITY, -INFINITY};
    for (const Entry& e : entries) {
        HMatrix h = kIdentity;
        h.h[e.index] = e.atLimit;
        EXPECT_TRUE(HMatrixWithinLimits(&h, &mfnr_)) << e.index;
        // The mark is reset before each call, so a value left by the previous one cannot decide
        // the result.
        reg_.outOfFusion[3] = 0;
        EXPECT_EQ(CheckHMatrixContrast(0, &mfnr_, &h, 0, 3, kFrameNormal), 0);
        EXPECT_EQ(reg_.outOfFusion[3], 0) << e.index;
        std::vector<float> values = {e.beyond, bad[0], bad[1], bad[2]};
        for (float v : values) {
            h.h[e.index] = v;
            EXPECT_FALSE(HMatrixWithinLimits(&h, &mfnr_)) << e.index << " " << v;
            reg_.outOfFusion[3] = 0;
            // The status stays 0 even for a bad matrix; the mark in the record is the only sign.
            EXPECT_EQ(CheckHMatrixContrast(0, &mfnr_, &h, 0, 3, kFrameNormal), 0);
            EXPECT_EQ(reg_.outOfFusion[3], 1) << e.index << " " << v;
        }
    }
    HMatrix h = kIdentity;
    h.h[1] = NAN;  // not a bounded entry
    EXPECT_TRUE(HMatrixWithinLimits(&h, &mfnr_));
    EXPECT_TRUE(LogContains("the image registration of  frame index 3 is  incorrect ! "));
}

TEST_F(AlignBounds, TrackerWarningsAndTheRegistrationMask)
{
    // A tracker warning marks the frame without the "incorrect" line; a long frame marks the
    // long flag.
    EXPECT_EQ(CheckHMatrixContrast(1003, &mfnr_, &kIdentity, 0, 2, kFrameLong), 0);
    EXPECT_EQ(reg_.outOfFusion[2], 1);
    EXPECT_EQ(mfnr_.longOutOfFusion, 1);
    EXPECT_FALSE(LogContains("incorrect"));
    // The mask mode is still off here, so the ghost share is left alone.
    EXPECT_EQ(Ghost(2), 0.0f);

    // Mask mode: the mask is filled and the ghost share set; without a mask, -989.
    HMatrix far = kIdentity;
    far.h[2] = 100.0f;
    mfnr_.regMaskMode = 1;
    mfnr_.regMaskWidth = 4;
    mfnr_.regMaskHeight = 3;
    EXPECT_EQ(CheckHMatrixContrast(0, &mfnr_, &far, 0, 4, kFrameNormal), -989);
    std::vector<unsigned char> mask(12, 0);
    mfnr_.regMask = mask.data();
    EXPECT_EQ(CheckHMatrixContrast(0, &mfnr_, &far, 0, 4, kFrameNormal), 0);
    // All 4 x 3 cells are set to 255, which matches the ghost share of 1.0: the whole frame counts
    // as ghost.
    EXPECT_EQ(mask, std::vector<unsigned char>(12, 255));
    EXPECT_EQ(Ghost(4), 1.0f);
    EXPECT_EQ(reg_.outOfFusion[4], 1);
    // A frame index of 14 is refused with -995 although the mask and the matrix are the same as in
    // the call before.
    EXPECT_EQ(CheckHMatrixContrast(0, &mfnr_, &far, 0, 14, kFrameNormal), -995);
}

TEST(AlignMatrix, ProductIsRowMajorWithTheFirstOnTheLeft)
{
    const HMatrix s = {{1, 2, 3, 4, 5, 6, 7, 8, 9}};
    const HMatrix h = {{0, 1, 0, 0, 0, 1, 1, 0, 0}};  // a permutation: columns rotate
    HMatrix out;
    // The first row is (1, 2, 3) times the permutation, which gives (3, 1, 2). With the factors
    // swapped it would be the second row of s, (4, 5, 6), so the order shows at once.
    MultiplyHMatrix(&s, &h, &out);
    const HMatrix expected = {{3, 1, 2, 6, 4, 5, 9, 7, 8}};
    EXPECT_EQ(std::memcmp(&out, &expected, sizeof(HMatrix)), 0);
    HMatrix inPlace = s;
    // The output may be one of the inputs; entries written early must not be read back as input.
    MultiplyHMatrix(&inPlace, &h, &inPlace);
    EXPECT_EQ(std::memcmp(&inPlace, &expected, sizeof(HMatrix)), 0);
}

TEST(AlignMatrix, SmallMovementNeedsEveryBoundStrictly)
{
    const float limits[6] = {0.5f, 0.5f, 0.5f, 4.0f, 0.01f, 0.002f};  // ratios, translate, rotate, zoom
    HMatrix h = kIdentity;
    // The scaled limit is 0.5 x 4 = 2 pixels, so 1.9 is small movement and 2.0 is not.
    h.h[2] = 1.9f;
    EXPECT_TRUE(CheckSmallMovement(&h, limits, 0));
    h.h[2] = 2.0f;  // ratio 1 x translate, not below
    EXPECT_FALSE(CheckSmallMovement(&h, limits, 0));
    // With the flag set the ratio is left out and the limit is 4, so the same 2.0 passes.
    EXPECT_TRUE(CheckSmallMovement(&h, limits, 1)) << "unscaled limits when frame e1 is out of fusion";
    h.h[2] = NAN;
    EXPECT_FALSE(CheckSmallMovement(&h, limits, 1));
    const float zero[6] = {};
    // Even the identity fails with zero limits, because 0 is not below 0.
    EXPECT_FALSE(CheckSmallMovement(&kIdentity, zero, 1)) << "the context's values are never filled";
}


// ---- pinned results of whole requests ----

// FNV-1a over bytes: the pinned requests keep every bit of their results.
uint64_t Fnv(const void* data, size_t bytes, uint64_t h = 14695981039346656037ull)
{
    // Each byte is folded in before the multiplication, and the product wraps at 64 bits, as
    // unsigned arithmetic defines. The third argument lets a hash go on over another block.
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t k = 0; k < bytes; ++k) {
        h = (h ^ p[k]) * 1099511628211ull;
    }
    return h;
}

struct PinnedCase {
    const char* name;
    std::vector<int> classes;  // per frame
    int ref;
    std::vector<int> statuses;
    // A slot that was never written is expected to read 0x5A5A5A5A, the sentinel as a word.
    std::vector<int> tracked;  // per slot, the frames other than the reference
    std::vector<int> inliers;
    uint64_t regInfoHash;      // the whole StMfnrRegInfo
    uint64_t traceHash;        // the trace points of the E-short pair
};

class MfnrAlignPinned : public MfnrAlign, public ::testing::WithParamInterface<PinnedCase> {
protected:
    void RunPinned(const PinnedCase& c);
};

// Six frames with hand shake, registered as the request road does: homographies, counts, marks
// and the E-short pair's trace points stay bit for bit what they were, also with the feature
// selections started ahead of their registration calls (beside the simulated GPU step).
TEST_P(MfnrAlignPinned, RequestResultsStayBitIdentical)
{
    const PinnedCase& c = GetParam();
    // Both passes are held to the same pinned values: starting a selection early may change when
    // it is done, but not a bit of the result.
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "selections ahead" : "selections in their calls");
        selectAhead_ = ahead;
        selectionsAhead_ = 0;
        // The line count below is per pass, so the lines of the first pass must go.
        ClearLog();
        RunPinned(c);
        // The reference frame's selection and the E-short pair's.
        const int selections = 2;
        // A selection that was started ahead and then repeated in its registration call would add
        // lines here.
        EXPECT_EQ(LogLines("features detected").size(), static_cast<size_t>(selections));
        EXPECT_EQ(selectionsAhead_, ahead ? selections : 0);
    }
}

void MfnrAlignPinned::RunPinned(const PinnedCase& c)
{
    // The new context also refills the record with the sentinel, so both passes hash from the same
    // starting bytes.
    NewContext(960, 540);
    const double moves[6][3] = {{0.0, 0.0, 0.0}, {0.4, 3.3, -2.1}, {-0.3, -4.6, 1.7},
                                {0.2, 2.2, 3.9}, {-0.5, 6.1, -1.3}, {0.6, -2.8, -3.4}};
    std::vector<TestFrame> frames;
    for (size_t i = 0; i < c.classes.size(); ++i) {
        // The list is rotated so that the reference gets the still entry. With reference 1, frame
        // 0 takes entry (0 + 6 - 1) % 6 = 5 and frame 1 entry 0; the added 6 keeps the index from
        // going below zero.
        const double* m = moves[(i + 6 - c.ref) % 6];
        frames.push_back({c.classes[i], Move(m[0], m[1], m[2])});
    }
    SetOrder(frames, c.ref);
    std::vector<int> statuses;
    uint64_t traceHash = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        statuses.push_back(RunFrame(frames, static_cast<int>(i)));
        if (i + 1 == frames.size()) {
            const StTracePointSet& trace = isp_->dreInput.tracePointSet;
            // Hashed after the last frame has released the images but before the context is
            // closed: the trace points outlive the images.
            traceHash = Fnv(trace.points, sizeof(float) * trace.pointCount * trace.valuesPerPoint);
        }
    }
    EXPECT_EQ(statuses, c.statuses);
    std::vector<int> tracked, inliers;
    // One slot fewer than frames, so six frames give five counts.
    for (size_t s = 0; s + 1 < frames.size(); ++s) {
        tracked.push_back(Word(offsetof(StMfnrRegInfo, trackedCount) + 4 * s));
        inliers.push_back(Word(offsetof(StMfnrRegInfo, inlierCount) + 4 * s));
    }
    EXPECT_EQ(tracked, c.tracked);
    EXPECT_EQ(inliers, c.inliers);
    // The hash also covers the sentinel bytes of fields that were not written, so a stray write
    // anywhere in the record changes it.
    EXPECT_EQ(Fnv(&Reg(), sizeof(StMfnrRegInfo)), c.regInfoHash);
    EXPECT_EQ(traceHash, c.traceHash);
    EXPECT_TRUE(ImagesReleased());
}

// Inliers never exceed the tracked points of the same slot in these rows. With reference 1, slot 0
// belongs to the reference itself, so its two counts stay at the sentinel.
INSTANTIATE_TEST_SUITE_P(
    Requests, MfnrAlignPinned,
    ::testing::Values(
        // The road's burst: four normal frames, the E-short pair last.
        PinnedCase{"EShortPairLast", {0, 0, 0, 0, 1, 1}, 0, {0, 0, 0, 0, 0, 0}, {518, 528, 532, 517, 525},
                   {518, 528, 531, 516, 525}, 4635591496249317320ull, 4646536409617393327ull},
        // The pair around a reference frame 1: frame 0 comes before the reference and stays out
        // of the fusion, and the second E-short frame with it.
        PinnedCase{"EShortPairAroundReference", {1, 0, 1, 0, 0, 0}, 1, {0, 0, 0, 0, 0, 1003},
                   {0x5A5A5A5A, 529, 528, 532, 517}, {0x5A5A5A5A, 529, 528, 531, 516}, 1419071961382639394ull,
                   6759471608341921795ull},
        // The pair in the middle, a normal frame between its two frames.
        PinnedCase{"EShortPairApart", {0, 1, 0, 1, 0, 0}, 0, {0, 0, 0, 0, 0, 0}, {518, 528, 527, 517, 515},
                   {518, 528, 527, 516, 515}, 3839454470732494092ull, 17050420123269768969ull}),
    [](const ::testing::TestParamInfo<PinnedCase>& info) { return std::string(info.param.name); });

}  // namespace
