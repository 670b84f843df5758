// KLT homography registration: known homographies recovered from half-size grey pairs, the slot
// conventions of the registration results, selection only on the first call, too few points,
// background priority and face registration on a patch that moves against the background, the
// size groups and pyramid levels of the set-up, the point ordering and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/device_root.h"
#include "common/log.h"
#include "klt_test_util.h"
#include "registration/jacobi_eigen.h"
#include "registration/klt_homography.h"

namespace {

using klt_test::KltPoolTest;
using klt_test::Texture;

// Renders textured grey image pairs under a known motion, registers them and compares the
// recovered homography with the truth. The fixture holds a handle, the three images and a byte
// buffer that stands for the statistics record; a test calls Init, loads the reference, then calls
// Register, which loads the match image and runs the registration. Results come back twice, as the
// returned matrix and in slot frameIdx - 1 of the record. Further tests drive the point sorting,
// the background selection, the robust fit and the debug dumps directly on small hand-made data.
constexpr int kW = 960;  // grey images of a 1920 x 1080 frame
constexpr int kH = 540;
constexpr int kStride = 960;
constexpr int kStatRegInfoOffset = 1645;  // where the statistics record carries the results

const HMatrix kIdentity = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};

// Row-major: m[2] and m[5] are the translation, m[6] and m[7] the perspective terms.
struct Mat3 {
    double m[9];
};

void Apply(const Mat3& h, double x, double y, double* ox, double* oy)
{
    // Dividing by w makes the result independent of the matrix's overall scale. There is no guard
    // against w = 0, so the motions used must stay mild over the image.
    const double w = h.m[6] * x + h.m[7] * y + h.m[8];
    *ox = (h.m[0] * x + h.m[1] * y + h.m[2]) / w;
    *oy = (h.m[3] * x + h.m[4] * y + h.m[5]) / w;
}

// Returns the adjugate, without the division by the determinant. That is enough for Apply, where
// the common factor cancels: diag(2, 2, 1) gives diag(2, 2, 4), which maps x to 2x / 4 = x / 2. Do
// not compare its entries with those of a normalised inverse.
Mat3 Inverse(const Mat3& a)
{
    const double* m = a.m;
    Mat3 r;
    r.m[0] = m[4] * m[8] - m[5] * m[7];
    r.m[1] = m[2] * m[7] - m[1] * m[8];
    r.m[2] = m[1] * m[5] - m[2] * m[4];
    r.m[3] = m[5] * m[6] - m[3] * m[8];
    r.m[4] = m[0] * m[8] - m[2] * m[6];
    r.m[5] = m[2] * m[3] - m[0] * m[5];
    r.m[6] = m[3] * m[7] - m[4] * m[6];
    r.m[7] = m[1] * m[6] - m[0] * m[7];
    r.m[8] = m[0] * m[4] - m[1] * m[3];
    return r;
}

// Rotation by `degrees` and scale about (cx, cy), then translation, and a little perspective.
Mat3 MotionAbout(double cx, double cy, double degrees, double scale, double tx, double ty, double px = 0.0,
                 double py = 0.0)
{
    const double a = degrees * M_PI / 180.0;
    const double c = std::cos(a) * scale, s = std::sin(a) * scale;
    // The constant terms move the centre to the origin and back, so without perspective (cx, cy)
    // lands exactly on (cx + tx, cy + ty). The perspective terms act about the image origin, not
    // about the centre.
    return Mat3{{c, -s, cx - c * cx + s * cy + tx, s, c, cy - s * cx - c * cy + ty, px, py, 1.0}};
}

// The same about the image centre.
Mat3 Motion(double degrees, double scale, double tx, double ty, double px = 0.0, double py = 0.0)
{
    return MotionAbout(kW / 2.0, kH / 2.0, degrees, scale, tx, ty, px, py);
}

Mat3 ToMat3(const HMatrix& h)
{
    Mat3 r;
    for (int i = 0; i < 9; ++i) {
        r.m[i] = h.h[i];
    }
    return r;
}

// Largest corner displacement between two mappings of the grey image.
double CornerError(const HMatrix& estimate, const Mat3& truth)
{
    const double corners[4][2] = {{0, 0}, {kW - 1.0, 0}, {0, kH - 1.0}, {kW - 1.0, kH - 1.0}};
    // The worst corner is taken, not the mean, because small errors in rotation, scale or
    // perspective grow with the distance from the middle and show most there.
    double worst = 0.0;
    for (const auto& c : corners) {
        double ex, ey, tx, ty;
        Apply(ToMat3(estimate), c[0], c[1], &ex, &ey);
        Apply(truth, c[0], c[1], &tx, &ty);
        worst = std::max(worst, std::hypot(ex - tx, ey - ty));
    }
    return worst;
}

unsigned char Clamp8(double v)
{
    // The clamp must come before the cast: converting a double outside the range of unsigned char
    // is undefined. Texture values may overshoot 0..255 without harm.
    return static_cast<unsigned char>(std::min(255.0, std::max(0.0, std::round(v))));
}

// Reference: texture `bg`, with `fg` inside `patch` when given. Match: the background moved by
// hBg and the patch (drawn on top) moved by hPatch, so both map reference positions to match ones.
struct Scene {
    const Texture* bg;
    // Null means no patch at all, and the rectangle is then not looked at.
    const Texture* fg = nullptr;
    KltSearchRect patch = {0, 0, 0, 0};
};

std::vector<unsigned char> RenderRef(const Scene& s)
{
    std::vector<unsigned char> img(static_cast<size_t>(kStride) * kH);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            const bool in = s.fg != nullptr && x >= s.patch.xMin && x <= s.patch.xMax && y >= s.patch.yMin &&
                            y <= s.patch.yMax;
            img[static_cast<size_t>(y) * kStride + x] = Clamp8((in ? s.fg : s.bg)->At(x, y));
        }
    }
    return img;
}

std::vector<unsigned char> RenderMatch(const Scene& s, const Mat3& hBg, const Mat3& hPatch)
{
    // Rendering goes backwards, from each match pixel to its place in the reference. Moving
    // reference pixels forwards would leave holes and double hits.
    const Mat3 invBg = Inverse(hBg), invPatch = Inverse(hPatch);
    std::vector<unsigned char> img(static_cast<size_t>(kStride) * kH);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            double u, v;
            double value;
            Apply(invPatch, x, y, &u, &v);
            // The rectangle is tested in reference coordinates, after undoing the patch's motion,
            // so its outline moves and turns with it. Testing the patch before the background puts
            // it on top.
            if (s.fg != nullptr && u >= s.patch.xMin && u <= s.patch.xMax && v >= s.patch.yMin && v <= s.patch.yMax) {
                value = s.fg->At(u, v);
            } else {
                Apply(invBg, x, y, &u, &v);
                value = s.bg->At(u, v);
            }
            img[static_cast<size_t>(y) * kStride + x] = Clamp8(value);
        }
    }
    return img;
}

class ScopedTimingLines {
public:
    // The switch is shared by the whole process. The destructor puts it back even when a failed
    // ASSERT leaves the test early.
    ScopedTimingLines() : saved_(GetLogSwitches()->printTime) { GetLogSwitches()->printTime = 1; }
    ~ScopedTimingLines() { GetLogSwitches()->printTime = saved_; }

private:
    uint8_t saved_;
};

MfnrTcParams ConvergingTc()
{
    MfnrTcParams tc = klt_test::DefaultTc();
    tc.step_factor = 16.0f;  // full Newton steps
    return tc;
}

struct RegOutcome {
    int ret = 0;
    // Starts as the identity, so a test can tell that a failed fit left no estimate in it.
    HMatrix h = kIdentity;
};

class KltHomography : public KltPoolTest {
protected:
    void SetUp() override
    {
        KltPoolTest::SetUp();
        // The filler makes any write into the record visible, both in the slot that is expected to
        // change and around it.
        stat_.assign(4096, 0xA5);
        handle_ = static_cast<KltHomographyHandle*>(MallocWithTag(sizeof(KltHomographyHandle), "test"));
        ASSERT_NE(handle_, nullptr);
        ASSERT_EQ(InitPicU8(&ref_, kW, kH, kStride, 1), 0);
        ASSERT_EQ(InitPicU8(&match_, kW, kH, kStride, 1), 0);
        // The work image needs four planes; the refusal test shows that three are turned down.
        ASSERT_EQ(InitPicU16(&work_, kW, kH, kStride, 4), 0);
    }
    void TearDown() override
    {
        // This also runs after tests that already released the handle or whose set-up failed, so
        // the release must accept a handle whose pointers are null. It gives back what the handle
        // holds; the handle itself is freed next under its own tag.
        KltHomographyUninit(handle_);
        FreeWithTag(handle_, "test");
        DestroyPicU8(&ref_);
        DestroyPicU8(&match_);
        DestroyPicU16(&work_);
        KltPoolTest::TearDown();
    }

    void Init(const MfnrTcParams& tc, int minPointNum = 20)
    {
        const MfnrSizeParams sizes = {};  // no group: the built-in vector
        const RansacParams ransac = {150, 3.0f, 0.9995f};
        // The set-up takes the full frame size, while the images registered are half of it in both
        // directions.
        ASSERT_EQ(KltHomographyInit(handle_, &tc, &sizes, &ransac, 2 * kW, 2 * kH), 0);
        // Has to follow the set-up, which has no parameter for it.
        handle_->minPointNum = minPointNum;
    }

    static void Load(Pic* pic, const std::vector<unsigned char>& img)
    {
        // Copies the image as one block, which is right because the rendered rows and the plane
        // use the same stride. The vector must not be larger than the plane.
        std::memcpy(pic->plane[0], img.data(), img.size());
    }

    RegOutcome Register(const std::vector<unsigned char>& match, int frameIdx, uint8_t backgroundPriority = 0,
                        const KltSearchRect& rect = {0, 0, 0, 0})
    {
        // The reference image is not touched here: a test loads it once and can then register
        // several match images against it.
        Load(&match_, match);
        RegOutcome out;
        // The fourth value switches face registration off, which is what allows the null face
        // outputs in the call. The last one is the background priority.
        const KltFeatureParams params = {frameIdx, 100, 1.0f, 0, backgroundPriority};
        out.ret = KltHomographyProcess(handle_, &ref_, &match_, &work_, &out.h, &params, RegInfo(), &rect, nullptr,
                                       nullptr);
        return out;
    }

    // The offset is odd, so the pointer is not aligned for the matrix or the counts. It is handed
    // to the registration; the tests themselves read through memcpy.
    StMfnrRegInfo* RegInfo() { return reinterpret_cast<StMfnrRegInfo*>(stat_.data() + kStatRegInfoOffset); }
    HMatrix SlotMatrix(int slot)
    {
        HMatrix h;
        std::memcpy(&h, stat_.data() + kStatRegInfoOffset + offsetof(StMfnrRegInfo, hMatrix) + slot * sizeof(HMatrix),
                    sizeof(h));
        return h;
    }
    // Packed fields at odd addresses: read by value.
    int32_t Tracked(int slot) { return Word(offsetof(StMfnrRegInfo, trackedCount) + 4 * slot); }
    int32_t Inliers(int slot) { return Word(offsetof(StMfnrRegInfo, inlierCount) + 4 * slot); }
    int32_t Word(size_t offset)
    {
        int32_t v;
        std::memcpy(&v, stat_.data() + kStatRegInfoOffset + offset, 4);
        return v;
    }
    // Number of feature slots from the tuning in the handle. It can be called only between set-up
    // and release, since tc is null afterwards.
    int N() const { return handle_->tc->divnum_x * handle_->tc->divnum_y * handle_->tc->fnum_block; }
    std::vector<MatchPoint> RefPoints() const
    {
        // Copies the records instead of the pointers, so a snapshot stays as it was when the next
        // frame rewrites the handle's points.
        std::vector<MatchPoint> out;
        for (int i = 0; i < N(); ++i) {
            out.push_back(*handle_->refPoints[i]);
        }
        return out;
    }
    // Bytes of the statistics buffer outside one slot's three entries.
    std::vector<unsigned char> OutsideSlot(int slot) const
    {
        // Works on a copy in which the slot's two counts and its matrix are zeroed. Two such
        // copies are equal exactly when nothing else in the record changed in between.
        std::vector<unsigned char> bytes = stat_;
        const size_t base = kStatRegInfoOffset;
        std::fill_n(bytes.begin() + base + offsetof(StMfnrRegInfo, trackedCount) + 4 * slot, 4, 0);
        std::fill_n(bytes.begin() + base + offsetof(StMfnrRegInfo, inlierCount) + 4 * slot, 4, 0);
        std::fill_n(bytes.begin() + base + offsetof(StMfnrRegInfo, hMatrix) + sizeof(HMatrix) * slot, sizeof(HMatrix),
                    0);
        return bytes;
    }
    static int Lines(const std::string& needle) { return static_cast<int>(LogLines(needle).size()); }

    std::vector<unsigned char> stat_;
    KltHomographyHandle* handle_ = nullptr;
    Pic ref_ = {};
    Pic match_ = {};
    Pic work_ = {};
};

TEST_F(KltHomography, RecoversKnownHomographiesAndSelectsOnlyOnTheFirstCall)
{
    // The test counts log lines, the [ORVANE_TIME] one among them, so timing output is switched on
    // while it runs.
    const ScopedTimingLines timing;
    Init(ConvergingTc());
    const Texture tex(41);
    const Scene scene{&tex};
    Load(&ref_, RenderRef(scene));
    // Taken before the first call for slot 2, the one that frame index 3 writes.
    const std::vector<unsigned char> before = OutsideSlot(2);

    // The perspective is small but not negligible: at the corner (959, 539) w is about 1.0014, a
    // shift of more than a pixel in x, beyond the half pixel allowed below.
    const Mat3 h1 = Motion(0.4, 1.004, 5.5, -3.25, 2e-6, -1e-6);
    const RegOutcome first = Register(RenderMatch(scene, h1, h1), 3);
    ASSERT_EQ(first.ret, 0);
    EXPECT_LT(CornerError(first.h, h1), 0.5);
    EXPECT_GT(Tracked(2), N() / 2);
    EXPECT_GT(Inliers(2), 100);
    EXPECT_LE(Inliers(2), Tracked(2));
    const HMatrix slot = SlotMatrix(2);
    EXPECT_EQ(std::memcmp(&slot, &first.h, sizeof(HMatrix)), 0);
    EXPECT_TRUE(OutsideSlot(2) == before) << "only slot frameIdx - 1 is written";
    EXPECT_EQ(Lines("features detected"), 1);
    EXPECT_EQ(handle_->refFeaturesReady, 1);
    EXPECT_EQ(handle_->tc->refPyramidValid, 1);
    EXPECT_EQ(Lines("tc->nPyramidLevels"), 1) << "the reference pyramid is built";
    EXPECT_EQ(Lines("[ORVANE_TIME]===KltHomographyProcess"), 1);
    const std::vector<MatchPoint> refAfterFirst = RefPoints();

    // A different motion against the same stored reference. If the features or the pyramid were
    // taken from the previous match image, this matrix could not come out right.
    const Mat3 h2 = Motion(-0.3, 0.997, -7.0, 4.5);
    const RegOutcome second = Register(RenderMatch(scene, h2, h2), 4);
    ASSERT_EQ(second.ret, 0);
    EXPECT_LT(CornerError(second.h, h2), 0.5);
    EXPECT_EQ(Lines("features detected"), 1) << "the second call reuses the stored features";
    EXPECT_EQ(Lines("tc->nPyramidLevels"), 1) << "and the reference pyramid and gradients";
    const std::vector<MatchPoint> refAfterSecond = RefPoints();
    // Compares the reference half of the records, which must survive between frames. The match
    // half belongs to the current frame and is left out.
    for (int i = 0; i < N(); ++i) {
        EXPECT_EQ(refAfterSecond[i].refX, refAfterFirst[i].refX) << i;
        EXPECT_EQ(refAfterSecond[i].refY, refAfterFirst[i].refY) << i;
        EXPECT_EQ(refAfterSecond[i].refVal, refAfterFirst[i].refVal) << i;
    }
    EXPECT_GT(Tracked(3), N() / 2);
    const HMatrix slot3 = SlotMatrix(3);
    EXPECT_EQ(std::memcmp(&slot3, &second.h, sizeof(HMatrix)), 0);
}

TEST_F(KltHomography, LowTextureFrameWarnsKeepsTheIdentityAndCountsTheUsablePairs)
{
    // A minimum of 100 pairs is more than the textured square of 90 x 90 pixels is expected to
    // yield, so the fit gives up although the tracking itself works.
    Init(ConvergingTc(), 100);
    const Texture tex(43);
    // Flat grey has no gradient, so features can come only from the square and its edge.
    std::vector<unsigned char> ref(static_cast<size_t>(kStride) * kH, 128);
    for (int y = 200; y < 290; ++y) {
        for (int x = 400; x < 490; ++x) {
            ref[static_cast<size_t>(y) * kStride + x] = Clamp8(tex.At(x, y));
        }
    }
    Load(&ref_, ref);
    std::vector<unsigned char> match(ref.size(), 128);
    for (int y = 200; y < 290; ++y) {
        for (int x = 400; x < 490; ++x) {
            // Moves the square by 3 to the right and 2 down: pixel (400, 200) lands on (403, 202).
            match[static_cast<size_t>(y + 2) * kStride + x + 3] = ref[static_cast<size_t>(y) * kStride + x];
        }
    }
    const RegOutcome r = Register(match, 5);
    // 1003 is a warning, not a refusal: the slot is still filled, with the identity and the
    // counts, and the error line of a failed call must be absent.
    EXPECT_EQ(r.ret, 1003);
    EXPECT_EQ(std::memcmp(&r.h, &kIdentity, sizeof(HMatrix)), 0);
    const HMatrix slot = SlotMatrix(4);
    EXPECT_EQ(std::memcmp(&slot, &kIdentity, sizeof(HMatrix)), 0);
    EXPECT_GT(Tracked(4), 0);
    EXPECT_LT(Tracked(4), 100);
    // No fit was made, so the inlier count carries the number of usable pairs instead of the pairs
    // that agree with a model.
    EXPECT_EQ(Inliers(4), Tracked(4)) << "every tracked pair is usable";
    EXPECT_TRUE(LogContains("Global registration failed, frame index:5"));
    EXPECT_FALSE(LogContains("ERROR: FeatureMatcher_block_KLT_c failed"));
}

// A patch moving against the background, in the reference image's rectangle. The order by
// residue over score decides which pairs PROSAC samples first: a patch that tracked better than
// the background would be found first, so this one turns.
class KltHomographyPatch : public KltHomography {
protected:
    // Leaves the match image in a member because one test passes it through Register and the other
    // loads it itself.
    void Build()
    {
        Load(&ref_, RenderRef(scene_));
        matchImage_ = RenderMatch(scene_, hBg_, hPatch_);
    }
    // Both textures must be declared before scene_: members are initialised in this order, and the
    // scene keeps their addresses.
    const Texture bg_{47};
    const Texture fg_{53};
    // The rectangle is given as xMin, xMax, yMin, yMax, so its middle is ((300 + 620) / 2, (140 +
    // 400) / 2) = (460, 270).
    const Scene scene_{&bg_, &fg_, {300, 620, 140, 400}};
    const Mat3 hBg_ = Motion(0.25, 1.002, 3.5, 2.25);
    // Turning about its centre (460, 270): its features track worse than the background's and
    // do not lead the quality order.
    const Mat3 hPatch_ = MotionAbout(460.0, 270.0, 1.5, 1.0, -8.0, 6.0);
    std::vector<unsigned char> matchImage_;
};

TEST_F(KltHomographyPatch, BackgroundPriorityKeepsTheBackgroundHomographyAndFillsTheTracePoints)
{
    MfnrTcParams tc = ConvergingTc();
    tc.multipleBackPoint = 2;
    Init(tc);
    Build();
    // Six floats for each feature slot, the size of a match record. The filler -7 would show up in
    // the comparison below if a slot were not written.
    std::vector<float> trace(static_cast<size_t>(N()) * 6, -7.0f);
    StTracePointSet set = {0, N(), 6, kW, kH, kStride, trace.data()};
    // The handle only borrows the buffer and the set. Both are locals of this test and are gone
    // when TearDown releases the handle.
    handle_->tracePoints = trace.data();
    handle_->traceSet = &set;

    const RegOutcome r = Register(matchImage_, 2, 1, scene_.patch);
    ASSERT_EQ(r.ret, 0);
    EXPECT_LT(CornerError(r.h, hBg_), 0.5);
    EXPECT_EQ(set.traceValid, 1);
    const std::vector<MatchPoint> points = RefPoints();
    // The trace buffer must equal the reference records byte for byte, including the features that
    // were lost.
    EXPECT_EQ(std::memcmp(trace.data(), points.data(), trace.size() * sizeof(float)), 0);
    EXPECT_GT(Inliers(1), 100);
}

TEST_F(KltHomographyPatch, FaceRegistrationFitsTheRectangleAndRestoresTheFrameMatrix)
{
    Init(ConvergingTc());
    Build();
    Load(&match_, matchImage_);
    RegOutcome r;
    // Zeros and -1 are values that a successful face fit does not leave behind, so the checks
    // below see real output.
    HMatrix face = {};
    int32_t faceCounts[2] = {-1, -1};
    const KltFeatureParams params = {6, 100, 1.0f, 1, 0};
    // Called directly because Register passes null face outputs, which are refused when face
    // registration is on.
    r.ret = KltHomographyProcess(handle_, &ref_, &match_, &work_, &r.h, &params, RegInfo(),
                                 &scene_.patch, &face, faceCounts);
    ASSERT_EQ(r.ret, 0);
    EXPECT_LT(CornerError(r.h, hBg_), 0.5) << "the frame's matrix is the global fit";
    const HMatrix slot = SlotMatrix(5);
    EXPECT_EQ(std::memcmp(&slot, &r.h, sizeof(HMatrix)), 0);
    double fx, fy;
    // The patch turns about this point, so just its translation remains there: (460 - 8, 270 + 6)
    // = (452, 276). The background's motion would move the point right and down by a few pixels
    // instead.
    Apply(ToMat3(face), 460.0, 270.0, &fx, &fy);
    EXPECT_NEAR(fx, 452.0, 0.5);
    EXPECT_NEAR(fy, 276.0, 0.5);
    // The first count is that of the whole frame, the same number as in the record; the second one
    // belongs to the fit inside the rectangle.
    EXPECT_EQ(faceCounts[0], Tracked(5));
    EXPECT_GT(faceCounts[1], 20);
    EXPECT_TRUE(LogContains("Enter face registration part, frame index: 6"));
}

TEST_F(KltHomography, RefusesBadInputWithoutTouchingTheResults)
{
    Init(ConvergingTc());
    const std::vector<unsigned char> before = stat_;
    HMatrix h = kIdentity;
    const KltSearchRect rect = {0, 0, 0, 0};
    // Pic copies are shallow: this one and otherSize use the fixture's planes, so they must not be
    // destroyed here.
    Pic narrowWork = work_;
    narrowWork.planeNum = 3;
    Pic otherSize = match_;
    otherSize.width = kW - 2;
    KltHomographyHandle bare = {};
    // Each row spoils one thing in an otherwise valid call. Results go to slot frameIdx - 1, so
    // index 0 would write in front of the first slot; 15 lies past the last one.
    struct Case {
        const char* name;
        KltHomographyHandle* handle;
        const Pic* match;
        const Pic* work;
        KltFeatureParams params;
        const KltSearchRect* rect;
    } cases[] = {
        {"frame index 0 has no slot", handle_, &match_, &work_, {0, 100, 1.0f, 0, 0}, &rect},
        {"frame index 15 has no slot", handle_, &match_, &work_, {15, 100, 1.0f, 0, 0}, &rect},
        {"face registration without face outputs", handle_, &match_, &work_, {1, 100, 1.0f, 1, 0}, &rect},
        {"background priority without a rectangle", handle_, &match_, &work_, {1, 100, 1.0f, 0, 1}, nullptr},
        {"handle never set up", &bare, &match_, &work_, {1, 100, 1.0f, 0, 0}, &rect},
        {"no handle", nullptr, &match_, &work_, {1, 100, 1.0f, 0, 0}, &rect},
        {"work image too small", handle_, &match_, &narrowWork, {1, 100, 1.0f, 0, 0}, &rect},
        {"images of different sizes", handle_, &otherSize, &work_, {1, 100, 1.0f, 0, 0}, &rect},
    };
    for (const Case& c : cases) {
        ClearLog();
        EXPECT_EQ(KltHomographyProcess(c.handle, &ref_, c.match, c.work, &h, &c.params, RegInfo(), c.rect, nullptr,
                                       nullptr),
                  -995)
            << c.name;
        EXPECT_TRUE(LogContains("ERROR: FeatureMatcher_block_KLT_c failed in KltHomographyProcess")) << c.name;
    }
    EXPECT_TRUE(stat_ == before);
    EXPECT_EQ(std::memcmp(&h, &kIdentity, sizeof(HMatrix)), 0);
}

// ---- set-up ----

TEST_F(KltHomography, SetUpTakesTheSizeGroupAndAddsLevelsForLargeFrames)
{
    // The log line gives the levels before the extra ones for large frames are added: 2048 wide
    // logs 4 and ends with 5, 4096 wide ends with 6. In the small frame the border drops from 8 x
    // 7 = 56 to 4 x 7 = 28 together with one level.
    struct Case {
        const char* name;
        int width, height;
        int levels;
        const char* logLine;
    } cases[] = {
        {"full HD", 1920, 1080, 4, "modified value: 56, 56, pyramid levels: 4 "},
        {"2048 wide", 2048, 1080, 5, "modified value: 56, 56, pyramid levels: 4 "},
        {"4096 wide", 4096, 2160, 6, "modified value: 56, 56, pyramid levels: 4 "},
        {"small frame shrinks the border", 200, 150, 3, "modified value: 28, 28, pyramid levels: 3 "},
    };
    const MfnrTcParams tc = klt_test::DefaultTc();
    const MfnrSizeParams sizes = {};
    const RansacParams ransac = {77, 2.5f, 0.99f};
    for (const Case& c : cases) {
        ClearLog();
        ASSERT_EQ(KltHomographyInit(handle_, &tc, &sizes, &ransac, c.width, c.height), 0) << c.name;
        EXPECT_EQ(handle_->tc->nPyramidLevels, c.levels) << c.name;
        EXPECT_EQ(handle_->tc->windowWidth, 11) << c.name;
        EXPECT_TRUE(LogContains(c.logLine)) << c.name;
        EXPECT_TRUE(LogContains("SizeTCParams use default params")) << c.name;
        EXPECT_EQ(handle_->ransacMaxIters, 77);
        EXPECT_EQ(handle_->ransacThreshold, 2.5f);
        EXPECT_EQ(handle_->ransacConfidence, 0.99f);
        EXPECT_EQ(handle_->refFeaturesReady, 0);
        // Both arrays must be filled over their full fixed length, so that code can use any slot
        // up to 768 without a null check.
        for (int i = 0; i < 768; ++i) {
            ASSERT_NE(handle_->refPoints[i], nullptr);
            ASSERT_NE(handle_->workPoints[i], nullptr);
        }
        // The pointers have to be null afterwards, since the same handle is set up again in the
        // next round and released once more in TearDown.
        KltHomographyUninit(handle_);
        EXPECT_EQ(handle_->tc, nullptr);
        EXPECT_EQ(handle_->refPoints, nullptr);
    }
}

TEST(KltSizeGroups, FirstGroupWhoseThresholdIsAtMostTheSmallerSide)
{
    MfnrSizeParams sizes = {};
    sizes.sizeParamCount = 3;
    // The groups must be listed from large to small. The first match wins, so an ascending list
    // would give large frames the values of the smallest group.
    const int thresholds[3] = {2000, 1000, 500};
    for (int g = 0; g < 3; ++g) {
        sizes.sizeParamMinSide[g] = thresholds[g];
        // Each value names its group and position: group 1 holds 13, 14, 15, 16, so a mix of
        // groups or a shifted entry is noticed.
        for (int k = 0; k < 4; ++k) {
            sizes.sizeParamValues[g][k] = 10 * g + k + 3;
        }
    }
    // 4000 x 1500 has the smaller side 1500, below 2000 but not below 1000, hence group 1. 1000 x
    // 1000 shows that equality is enough, 999 that one pixel less moves on. 640 x 400 is below
    // every threshold and gets the last group.
    struct Case {
        int width, height, group;
    } cases[] = {{3000, 2500, 0}, {4000, 1500, 1}, {1500, 2000, 1}, {640, 400, 2}, {1000, 1000, 1}, {999, 2000, 2}};
    for (const Case& c : cases) {
        int32_t v[4];
        GetSizeTCParams(&sizes, c.width, c.height, v);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(v[k], 10 * c.group + k + 3) << c.width << "x" << c.height;
        }
    }
    // The thresholds and values are still filled in, but a count of 0 makes the function ignore
    // them and give the built-in vector.
    sizes.sizeParamCount = 0;
    int32_t v[4];
    GetSizeTCParams(&sizes, 1920, 1080, v);
    EXPECT_EQ(std::vector<int32_t>(v, v + 4), (std::vector<int32_t>{11, 11, 11, 4}));
}

TEST_F(KltHomography, SetUpReleasesEverythingWhenThePoolRefuses)
{
    const MfnrTcParams tc = klt_test::DefaultTc();
    const MfnrSizeParams sizes = {};
    const RansacParams ransac = {150, 3.0f, 0.9995f};
    testhost::MemoryFaults faults;
    faults.failMallocAfter = 0;
    testhost::SetMemoryFaults(faults);
    EXPECT_EQ(KltHomographyInit(handle_, &tc, &sizes, &ransac, 1920, 1080), -1000);
    testhost::SetMemoryFaults(testhost::MemoryFaults());
    // Null pointers after the failure are needed by TearDown, which calls the release on this
    // handle as well.
    EXPECT_EQ(handle_->tc, nullptr);
    EXPECT_EQ(handle_->refPoints, nullptr);
    EXPECT_TRUE(LogContains("Error: malloc in Function KltHomographyInit"));
    EXPECT_EQ(KltHomographyInit(nullptr, &tc, &sizes, &ransac, 1920, 1080), -1000);
}

TEST(KltPreSmooth, RadiusFollowsTheIsoWithAWindowOf11)
{
    // The rows fit (iso - 100) x 11 / 900 rounded down and held within 0..11: 500 gives 4400 / 900
    // = 4, 999 gives 10, and from 1000 on it stays 11.
    const std::pair<int, int> cases[] = {{50, 0}, {100, 0}, {101, 0}, {200, 1}, {500, 4},
                                         {999, 10}, {1000, 11}, {1001, 11}, {6400, 11}};
    for (const auto& c : cases) {
        EXPECT_EQ(KltPreSmoothRadius(c.first, 11), c.second) << c.first;
    }
}

// ---- point ordering and point sets ----

std::vector<float> Records(const std::vector<float>& keys)
{
    std::vector<float> r;
    for (size_t i = 0; i < keys.size(); ++i) {
        const float id = static_cast<float>(i);
        // Builds one six-float record per key, with the key in the last column. The other five
        // columns derive from the record's index, so a record that was torn apart while sorting
        // can be recognised.
        r.insert(r.end(), {id, id + 0.25f, id + 0.5f, id + 0.75f, -id, keys[i]});
    }
    return r;
}

std::vector<float> Column(const std::vector<float>& records, int c)
{
    std::vector<float> out;
    // Steps through the flat array one record at a time, starting at column c.
    for (size_t i = c; i < records.size(); i += 6) {
        out.push_back(records[i]);
    }
    return out;
}

TEST(QuickSortMatchPoints, FollowsTheFixedStepsAndMovesWholeRecords)
{
    std::vector<float> r = Records({3, 1, 2});
    QuickSortMatchPoints(r.data(), 3);
    EXPECT_EQ(Column(r, 5), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(Column(r, 0), (std::vector<float>{1, 2, 0}));
    for (int i = 0; i < 3; ++i) {
        const float id = r[6 * i];
        EXPECT_EQ(r[6 * i + 3], id + 0.75f);
        EXPECT_EQ(r[6 * i + 4], -id);
    }
    // Equal keys land in the order these exact steps give: records 3, 1, 2, 0.
    r = Records({2, 1, 2, 1});
    QuickSortMatchPoints(r.data(), 4);
    // A stable sort would give 1, 3, 0, 2. The order of equal keys decides which pairs are sampled
    // first, so replacing the sort by another correct one can still change registration results.
    EXPECT_EQ(Column(r, 0), (std::vector<float>{3, 1, 2, 0}));

    std::vector<float> one = Records({5});
    const std::vector<float> copy = one;
    QuickSortMatchPoints(one.data(), 1);
    EXPECT_EQ(one, copy);
    QuickSortMatchPoints(nullptr, 0);
}

TEST(QuickSortMatchPoints, SortsLargeSetsAndEndsOnKeysThatDoNotCompare)
{
    std::mt19937 rng(5);
    std::vector<float> keys(500);
    for (float& k : keys) {
        // Just 37 different keys for 500 records force many ties. Multiples of 0.125 are exact in
        // float, so the comparisons for equality below are sound.
        k = static_cast<float>(rng() % 37) * 0.125f;
    }
    std::vector<float> r = Records(keys);
    QuickSortMatchPoints(r.data(), 500);
    const std::vector<float> sorted = Column(r, 5);
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
    std::vector<float> ids = Column(r, 0);
    std::sort(ids.begin(), ids.end());
    // The sorted ids must be 0 to 499, which rules out lost and doubled records. The key looked up
    // by id then shows that key and id travelled together.
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(ids[i], static_cast<float>(i));
        EXPECT_EQ(keys[static_cast<int>(r[6 * i])], r[6 * i + 5]);
    }

    const float nan = std::nanf("");
    // Comparisons with NaN are false, so no order can be expected. What must hold is that the sort
    // ends, stays inside the array and keeps all seven records.
    r = Records({nan, 2, nan, 1, 3, nan, nan});
    QuickSortMatchPoints(r.data(), 7);
    ids = Column(r, 0);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<float>{0, 1, 2, 3, 4, 5, 6}));
}

// Gives the functions under test the array of pointers they expect. The pointers lead into this
// object's own records, so the vector must not grow later, and a copy of the object would still
// point into the source.
struct PointSet {
    std::vector<MatchPoint> records;
    std::vector<MatchPoint*> pointers;
    explicit PointSet(const std::vector<MatchPoint>& r) : records(r)
    {
        for (MatchPoint& p : records) {
            pointers.push_back(&p);
        }
    }
};

TEST(BackgroundPriority, SubjectPairsFirstThenBackgroundRepeatedUpToN)
{
    // Records 0..9 at x = 10 i; tracked: all but 3 and 7.
    std::vector<MatchPoint> base;
    for (int i = 0; i < 10; ++i) {
        const float tracked = (i == 3 || i == 7) ? -1.0f : 5.0f;
        base.push_back({10.0f * i, 50.0f, 9.0f, 10.0f * i + 1, 51.0f, tracked});
    }
    // For the range 35 to 65 the subject is records 4, 5 and 6 (x = 40, 50, 60). The five
    // background records follow twice, which would make 3 + 10 = 13 pairs, so the second pass
    // stops after 0 and 1 at the limit of N = 10. The subject itself is not repeated, whatever the
    // multiple.
    struct Case {
        const char* name;
        KltSearchRect rect;
        int multiple;
        std::vector<int> expected;  // record indices of workPoints[0..pointNum)
    } cases[] = {
        {"no subject, once", {500, 600, 0, 100}, 1, {0, 1, 2, 4, 5, 6, 8, 9}},
        {"no subject, repeated as far as N allows", {500, 600, 0, 100}, 2, {0, 1, 2, 4, 5, 6, 8, 9, 0, 1}},
        {"subject then background twice", {35, 65, 0, 100}, 2, {4, 5, 6, 0, 1, 2, 8, 9, 0, 1}},
        {"every feature inside: the subject once", {0, 100, 0, 100}, 3, {0, 1, 2, 4, 5, 6, 8, 9}},
        {"bounds included", {20, 40, 50, 50}, 1, {2, 4, 0, 1, 5, 6, 8, 9}},
        {"all-zero rectangle", {0, 0, 0, 0}, 1, {0, 1, 2, 4, 5, 6, 8, 9}},
    };
    for (const Case& c : cases) {
        PointSet ref(base);
        PointSet work(std::vector<MatchPoint>(10, MatchPoint{-9, -9, -9, -9, -9, -9}));
        std::vector<MatchPoint> background(10);
        const int count = CollectBackgroundPriorityPoints(ref.pointers.data(), 10, &c.rect, c.multiple,
                                                          background.data(), work.pointers.data());
        ASSERT_EQ(count, static_cast<int>(c.expected.size())) << c.name;
        for (int k = 0; k < count; ++k) {
            EXPECT_EQ(std::memcmp(&work.records[k], &base[c.expected[k]], sizeof(MatchPoint)), 0) << c.name << " " << k;
        }
    }
    // With the all-zero rectangle only a feature at exactly (0, 0) is a subject.
    base[5].refX = 0.0f;
    base[5].refY = 0.0f;
    PointSet ref(base);
    PointSet work(std::vector<MatchPoint>(10));
    std::vector<MatchPoint> background(10);
    const KltSearchRect zero = {0, 0, 0, 0};
    ASSERT_EQ(CollectBackgroundPriorityPoints(ref.pointers.data(), 10, &zero, 1, background.data(),
                                              work.pointers.data()),
              8);
    EXPECT_EQ(std::memcmp(&work.records[0], &base[5], sizeof(MatchPoint)), 0);
}

// ---- the robust fit on its own ----

class HomographyFit : public KltPoolTest {
protected:
    void SetUp() override
    {
        KltPoolTest::SetUp();
        // The fit is run on a zeroed handle without any set-up; the minimum number of pairs is the
        // one field given a value.
        handle_.minPointNum = 8;
    }
    KltHomographyHandle handle_ = {};
    StRansacParams params_ = {150, 3.0f, 0.9995f, 2500};
};

TEST_F(HomographyFit, UsesOnlyTrackedPairsAndRefits)
{
    const Mat3 truth = Motion(1.0, 1.01, 4.0, -2.0);
    std::vector<MatchPoint> records;
    std::mt19937 rng(3);
    for (int i = 0; i < 60; ++i) {
        const float x = static_cast<float>(rng() % kW), y = static_cast<float>(rng() % kH);
        double mx, my;
        Apply(truth, x, y, &mx, &my);
        // Every fourth pair is lost: 15 of 60, which leaves the 45 inliers expected below. Tracked
        // values run from 0 to 6, so pairs with the value 0 have to be used as well.
        const bool lost = i % 4 == 3;
        // Lost records carry positions that contradict the motion.
        records.push_back({x, y, 10.0f + static_cast<float>(i), lost ? 5.0f : static_cast<float>(mx),
                           lost ? 900.0f : static_cast<float>(my), lost ? -1.0f : static_cast<float>(i % 7)});
    }
    PointSet set(records);
    HMatrix h = kIdentity;
    int32_t inliers = -1;
    ASSERT_EQ(GetHomograhpyMatrixByMatchPoints(&handle_, &h, set.pointers.data(), 60, &params_, &inliers), 0);
    EXPECT_EQ(inliers, 45);
    // The tracked positions are exact up to float rounding, so the limit is far tighter than in
    // the tests on rendered images.
    EXPECT_LT(CornerError(h, truth), 0.01);
    EXPECT_TRUE(LogContains("corner_count_inlier: 45"));
}

// Tracked pairs as a real frame gives them: most within a tenth of a pixel, a cluster in one
// corner off by 1.2 px (still inside the robust fit's threshold), a few lost far away. The
// inliers of PROSAC's hypothesis keep the cluster and the refit over them is pulled towards it;
// the final fit leaves it out.
TEST_F(HomographyFit, FinalFitLeavesOutPairsFarBeyondTheSpreadOfTheOthers)
{
    const Mat3 truth = Motion(0.5, 1.004, 3.0, -2.0, 2e-6, -1e-6);
    std::vector<MatchPoint> records;
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 0.08);
    std::vector<float> within;  // every pair within the threshold of the truth, as PROSAC keeps them
    for (int i = 0; i < 260; ++i) {
        // Of the 260 pairs 33 are in the cluster and 20 are lost, with 2 in both groups (i = 96
        // and 200), which leaves 209 ordinary ones.
        const bool cluster = i % 8 == 0;
        const bool lost = i % 13 == 5;
        const float x = cluster ? static_cast<float>(700 + rng() % 250) : static_cast<float>(rng() % kW);
        const float y = cluster ? static_cast<float>(380 + rng() % 150) : static_cast<float>(rng() % kH);
        double mx, my;
        Apply(truth, x, y, &mx, &my);
        mx += cluster ? 1.2 : (lost ? 40.0 : noise(rng));
        my += lost ? -25.0 : noise(rng);
        // Lost pairs also get a positive value here, unlike in the test above, so the fit has to
        // reject them by their position and not by a flag.
        records.push_back({x, y, 100.0f, static_cast<float>(mx), static_cast<float>(my), 1.0f + (i % 5)});
        if (!lost) {
            within.insert(within.end(), {x, y, static_cast<float>(mx), static_cast<float>(my)});
        }
    }
    const int n = static_cast<int>(records.size());
    PointSet set(records);
    HMatrix h = kIdentity;
    int32_t inliers = -1;
    ASSERT_EQ(GetHomograhpyMatrixByMatchPoints(&handle_, &h, set.pointers.data(), n, &params_, &inliers), 0);
    const int clean = static_cast<int>(std::count_if(records.begin(), records.end(), [&](const MatchPoint& p) {
        double tx, ty;
        Apply(truth, p.refX, p.refY, &tx, &ty);
        // Half a pixel lies well between the noise, with a deviation of 0.08, and the cluster's
        // 1.2, so this counts the ordinary pairs without relying on the fit.
        return std::hypot(p.matchX - tx, p.matchY - ty) < 0.5;
    }));
    EXPECT_EQ(inliers, clean);
    EXPECT_LT(CornerError(h, truth), 0.1);

    // The witness: one refit over every pair within the threshold is off by far more.
    const int m = static_cast<int>(within.size() / 4);
    std::vector<float> p1, p2;
    for (int i = 0; i < m; ++i) {
        p1.insert(p1.end(), {within[4 * i], within[4 * i + 1]});
        p2.insert(p2.end(), {within[4 * i + 2], within[4 * i + 3]});
    }
    const PointPairSet all = {p1.data(), p2.data(), m};
    HMatrix witness = kIdentity;
    std::vector<unsigned char> scratch(JacobiScratchBytes(9) + 16);
    // The plain refit must miss the truth by more than 0.3 px, three times the limit that the
    // final fit has to meet. Otherwise the data would not prove that leaving out the cluster
    // matters.
    ASSERT_EQ(RefineHomography(&all, &witness, scratch.data()), 0);
    EXPECT_GT(CornerError(witness, truth), 0.3);
}

// Too few pairs within the limit: no round is taken and the model stays.
TEST(RefitOnInliers, KeepsTheModelWhenTooFewPairsAgree)
{
    std::vector<float> p1 = {0, 0, 100, 0, 0, 100, 100, 100, 50, 50};
    std::vector<float> p2 = {30, 30, 130, 30, 30, 130, 130, 130, 80, 80};
    const PointPairSet sorted = {p1.data(), p2.data(), 5};
    std::vector<float> q1(10), q2(10);
    // Buffers for the pairs that agree with the model. The count starts at 0 and must still be 0
    // when no round is taken.
    PointPairSet set = {q1.data(), q2.data(), 0};
    std::vector<unsigned char> masks(10);
    std::vector<float> work(5);
    std::vector<unsigned char> scratch(JacobiScratchBytes(9) + 16);
    HMatrix model = kIdentity;  // 30 px off for every pair
    // The return value is the number of rounds taken. Each pair is 30 px off in x and in y, far
    // beyond the limit of 3, so not even the required 4 pairs agree.
    EXPECT_EQ(RefitOnInliers(&sorted, 3.0f, 4, masks.data(), work.data(), scratch.data(), &set, &model), 0);
    EXPECT_EQ(std::memcmp(&model, &kIdentity, sizeof(HMatrix)), 0);
    EXPECT_EQ(set.count, 0);

    HMatrix shifted = kIdentity;
    shifted.h[2] = 30.0f;
    shifted.h[5] = 30.0f;
    // The same data with a start model that fits: now all five pairs agree, at least one round
    // runs and the model stays at the shift of 30.
    EXPECT_GE(RefitOnInliers(&sorted, 3.0f, 4, masks.data(), work.data(), scratch.data(), &set, &shifted), 1);
    EXPECT_EQ(set.count, 5);
    EXPECT_NEAR(shifted.h[2], 30.0f, 1e-3f);
}

TEST_F(HomographyFit, TooFewPairsWarnAndLeaveTheMatrix)
{
    std::vector<MatchPoint> records(6, MatchPoint{1, 2, 3, 4, 5, 6});
    // One lost pair leaves 5 usable ones, below the minimum of 8. The count is reported even
    // though no fit is made.
    records[2].matchVal = -1.0f;
    PointSet set(records);
    HMatrix h = kIdentity;
    int32_t inliers = -1;
    EXPECT_EQ(GetHomograhpyMatrixByMatchPoints(&handle_, &h, set.pointers.data(), 6, &params_, &inliers), 1003);
    EXPECT_EQ(inliers, 5);
    EXPECT_TRUE(LogContains("Warning: feature num is under 8,matchnum is 5 !"));
    inliers = -1;
    // A null array is accepted together with a count of 0 and gives the same warning status, with
    // the count set to 0.
    EXPECT_EQ(GetHomograhpyMatrixByMatchPoints(&handle_, &h, nullptr, 0, &params_, &inliers), 1003);
    EXPECT_EQ(inliers, 0);
    EXPECT_EQ(std::memcmp(&h, &kIdentity, sizeof(HMatrix)), 0);
}

// ---- debug dumps ----

TEST(KltDumps, WarpPlanesAndGhostMapUnderTheirNamesWhenDumpsAreOn)
{
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/orvane_klt_dump_XXXXXX";
    // Replaces the X characters in place, so the pattern has to be a writable array and not a
    // string literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    // Puts the device's absolute paths under the temporary directory. The setting outlives the
    // test unless it is reset at the end.
    SetDeviceRootForTest(root.c_str());
    const std::string dir = root + "/data/vendor/camera/img/output/";
    fs::create_directories(dir);
    // Four planes of two rows with three samples each, two used and one padding. A sample's value
    // is its index, so a dumped byte tells where it came from.
    uint16_t samples[4 * 2 * 3];
    for (int i = 0; i < 24; ++i) {
        samples[i] = static_cast<uint16_t>(i);
    }
    Pic planes = {};
    ASSERT_EQ(InitPicWithMemU16(&planes, samples, sizeof(samples), 2, 2, 3, 4), 0);
    const unsigned char ghost[6] = {1, 2, 3, 4, 5, 6};
    auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };

    DumpWarpPlanes(&planes, 7, 2, 2, 3);
    EXPECT_FALSE(fs::exists(dir + "temporal_avg[7]_klt_homography_warp_raw_ppData[0].dat")) << "dumps off";
    {
        // The property holds for this block alone, so the dumps are off again when the files are
        // read.
        const ScopedProperty gate("vendor.debug.orvane.openDump", "1");
        DumpWarpPlanes(&planes, 7, 2, 2, 3);
        DumpGhostMap(ghost, 7, 2, 2, 3);
    }
    for (int k = 0; k < 4; ++k) {
        const std::vector<unsigned char> bytes =
            read(dir + "temporal_avg[7]_klt_homography_warp_raw_ppData[" + std::to_string(k) + "].dat");
        ASSERT_EQ(bytes.size(), 8u) << k;  // two rows of two samples, stride dropped
        EXPECT_EQ(bytes[0], 6 * k) << k;
        // The second row starts one stride later, at sample 6k + 3. Its low byte is byte 4 of the
        // file because the first row takes two samples of two bytes.
        EXPECT_EQ(bytes[4], 6 * k + 3) << k;
    }
    // The values 3 and 6 sit in the padding column and must not reach the file.
    EXPECT_EQ(read(dir + "temporal_avg[7]_ghost_detection_pGhostMap0.dat"), (std::vector<unsigned char>{1, 2, 4, 5}));
    SetDeviceRootForTest(nullptr);
    fs::remove_all(root);
}

}  // namespace
