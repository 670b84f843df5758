/*
 * Tracks a list of features from a reference image into a second image with a pyramidal KLT
 * search. The tracking call first settles the window size and level count, then obtains the
 * reference pyramids by reusing the context's own, adopting ones built ahead, taking the pyramid
 * kept from an earlier call, or computing them. It builds the second image's pyramid and lets four
 * tasks draw feature indices from one shared dispenser. Each feature is followed from the coarsest
 * level to the finest, and its record in the list is overwritten in place. The second pyramid is
 * then kept in the context or freed.
 */
#include "registration/klt_track.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <utility>

#include "common/log.h"
#include "common/mem_pool.h"
#include "common/neon.h"
#include "common/thread/dynamic_scheduling.h"
#include "common/thread/worker_pool.h"
#include "filter/filter_support.h"
#include "registration/klt_pyramid.h"

namespace {

constexpr int kTrackTasks = 4;
// The windows each task needs: x gradient, y gradient, reference samples and tracked samples.
constexpr int kScratchWindows = 4;
// The window side that gets the lane form: 8 columns in one vector step and 3 one by one.
constexpr int kVectorWindow = 11;
constexpr int kLanes = 8;

// ---- bilinear windows ----

struct Bilinear {
    int ix;
    int iy;
    int32_t tl;
    int32_t tr;
    int32_t bl;
    int32_t br;
};

// The caller has checked that (x, y) lies inside the level.
Bilinear WeightsAt(float x, float y)
{
    // The weights are fixed point with 16384 standing for 1. For (2.25, 3.5) the pixel is (2, 3)
    // and the weights are 6144, 2048, 6144 and 2048. Each is truncated, so their sum can fall
    // slightly short of 16384. Casting to int equals rounding down only because the coordinates
    // are not negative.
    Bilinear b;
    b.ix = static_cast<int>(x);
    b.iy = static_cast<int>(y);
    const float fx = x - static_cast<float>(b.ix);
    const float fy = y - static_cast<float>(b.iy);
    b.tl = static_cast<int32_t>((16384.0f - 16384.0f * fx) * (1.0f - fy));
    b.tr = static_cast<int32_t>(16384.0f * fx * (1.0f - fy));
    b.bl = static_cast<int32_t>((16384.0f - 16384.0f * fx) * fy);
    b.br = static_cast<int32_t>(16384.0f * fx * fy);
    return b;
}

// Window of side n centred on the weights' pixel: out = (weighted sum + round) >> shift.
template <typename T>
void SampleWindow(const T* level, int stride, int n, const Bilinear& b, int32_t round, int shift, int16_t* out)
{
    // The samples use n + 1 columns and n + 1 rows of the level, from hw before the centre pixel
    // to hw + 1 after it. Nothing is checked here; callers test the position with WindowInside
    // first.
    const int hw = n / 2;
    for (int j = 0; j < n; ++j) {
        const T* top = level + static_cast<ptrdiff_t>(b.iy - hw + j) * stride + (b.ix - hw);
        const T* bottom = top + stride;
        for (int k = 0; k < n; ++k) {
            const int32_t sum = b.tl * top[k] + b.tr * top[k + 1] + b.bl * bottom[k] + b.br * bottom[k + 1];
            out[j * n + k] = static_cast<int16_t>((sum + round) >> shift);
        }
    }
}

inline int16x8_t LoadLanes(const unsigned char* p)
{
    // Pixels widened to 16 bits stay within 0 to 255, so reading them as signed changes nothing
    // and both overloads can feed the same signed arithmetic.
    return vreinterpretq_s16_u16(vmovl_u8(vld1_u8(p)));
}

inline int16x8_t LoadLanes(const int16_t* p)
{
    return vld1q_s16(p);
}

// The shift is a template parameter because the shift intrinsic needs a compile-time constant. The
// largest weight, 16384, fits int16, and the narrowing keeps the low 16 bits just as the scalar
// cast does, so both forms give equal samples.
template <int kShift>
inline int16x4_t WeighLanes(int16x4_t t0, int16x4_t t1, int16x4_t b0, int16x4_t b1, const Bilinear& b, int32_t round)
{
    int32x4_t s = vmull_s16(t0, vdup_n_s16(static_cast<int16_t>(b.tl)));
    s = vmlal_s16(s, t1, vdup_n_s16(static_cast<int16_t>(b.tr)));
    s = vmlal_s16(s, b0, vdup_n_s16(static_cast<int16_t>(b.bl)));
    s = vmlal_s16(s, b1, vdup_n_s16(static_cast<int16_t>(b.br)));
    return vmovn_s32(vshrq_n_s32(vaddq_s32(s, vdupq_n_s32(round)), kShift));
}

// Eight samples of a row at a time, the remaining columns one by one.
template <int kShift, typename T>
void SampleWindowLanes(const T* level, int stride, int n, const Bilinear& b, int32_t round, int16_t* out)
{
    const int hw = n / 2;
    for (int j = 0; j < n; ++j) {
        const T* top = level + static_cast<ptrdiff_t>(b.iy - hw + j) * stride + (b.ix - hw);
        const T* bottom = top + stride;
        int16_t* row = out + j * n;
        int k = 0;
        for (; k + kLanes <= n; k += kLanes) {
            const int16x8_t t0 = LoadLanes(top + k);
            const int16x8_t t1 = LoadLanes(top + k + 1);
            const int16x8_t b0 = LoadLanes(bottom + k);
            const int16x8_t b1 = LoadLanes(bottom + k + 1);
            const int16x4_t lo =
                WeighLanes<kShift>(vget_low_s16(t0), vget_low_s16(t1), vget_low_s16(b0), vget_low_s16(b1), b, round);
            const int16x4_t hi = WeighLanes<kShift>(vget_high_s16(t0), vget_high_s16(t1), vget_high_s16(b0),
                                                    vget_high_s16(b1), b, round);
            vst1q_s16(row + k, vcombine_s16(lo, hi));
        }
        // With n = 11 this handles columns 8 to 10. A further vector step would write past the
        // row's end in the window.
        for (; k < n; ++k) {
            const int32_t sum = b.tl * top[k] + b.tr * top[k + 1] + b.bl * bottom[k] + b.br * bottom[k + 1];
            row[k] = static_cast<int16_t>((sum + round) >> kShift);
        }
    }
}

// Each rounding term is half of its divisor. Image samples keep 6 fraction bits, as 16384 >> 8 is
// 64: grey 100 becomes 6400, and 255 becomes 16320, which still fits int16. Gradient samples keep
// 3 fraction bits, as 16384 >> 11 is 8. The shifts in the sums below cancel these factors, so the
// constants have to change together.
constexpr int32_t kImageRound = 128;
constexpr int kImageShift = 8;
constexpr int32_t kGradRound = 1024;
constexpr int kGradShift = 11;

// ---- window sums (32-bit, wrapping like the device's registers) ----

struct MatrixSums {
    // Unsigned because wrapping is defined for unsigned addition, while signed overflow is not. A
    // signed sum is recovered by casting back to int32_t.
    uint32_t xx;
    uint32_t xy;  // signed sum
    uint32_t yy;
};

MatrixSums GradientSums(const int16_t* gx, const int16_t* gy, int count)
{
    MatrixSums s = {0, 0, 0};
    for (int i = 0; i < count; ++i) {
        // Each product is shifted before it is added. Shifting the total instead would keep low
        // bits that are dropped here and give other results than the lane form.
        s.xx += static_cast<uint32_t>((gx[i] * gx[i]) >> 4);
        s.xy += static_cast<uint32_t>((gx[i] * gy[i]) >> 4);
        s.yy += static_cast<uint32_t>((gy[i] * gy[i]) >> 4);
    }
    return s;
}

// Adds eight products to four running sums, shifting each product first as the scalar loops do. A
// shift4or5 other than 4 means 5; the branches exist because the intrinsic takes only a constant
// shift.
inline uint32x4_t AddShiftedProducts(uint32x4_t acc, int16x8_t a, int16x8_t b, int shift4or5)
{
    int32x4_t lo = vmull_s16(vget_low_s16(a), vget_low_s16(b));
    int32x4_t hi = vmull_s16(vget_high_s16(a), vget_high_s16(b));
    if (shift4or5 == 4) {
        lo = vshrq_n_s32(lo, 4);
        hi = vshrq_n_s32(hi, 4);
    } else {
        lo = vshrq_n_s32(lo, 5);
        hi = vshrq_n_s32(hi, 5);
    }
    return vaddq_u32(acc, vaddq_u32(vreinterpretq_u32_s32(lo), vreinterpretq_u32_s32(hi)));
}

inline uint32_t AddLanes(uint32x4_t v)
{
    // Addition modulo 2^32 does not depend on order, so the four lanes plus the scalar tail equal
    // the plain loop's sum even after wrapping.
    return vgetq_lane_u32(v, 0) + vgetq_lane_u32(v, 1) + vgetq_lane_u32(v, 2) + vgetq_lane_u32(v, 3);
}

MatrixSums GradientSumsLanes(const int16_t* gx, const int16_t* gy, int count)
{
    uint32x4_t xx = vdupq_n_u32(0);
    uint32x4_t xy = vdupq_n_u32(0);
    uint32x4_t yy = vdupq_n_u32(0);
    int i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        const int16x8_t a = vld1q_s16(gx + i);
        const int16x8_t b = vld1q_s16(gy + i);
        xx = AddShiftedProducts(xx, a, a, 4);
        xy = AddShiftedProducts(xy, a, b, 4);
        yy = AddShiftedProducts(yy, b, b, 4);
    }
    // An 11 x 11 window has 121 samples: fifteen vector steps cover 120 and the scalar form adds
    // the last one. For a multiple of eight the tail adds zero.
    MatrixSums tail = GradientSums(gx + i, gy + i, count - i);
    return MatrixSums{AddLanes(xx) + tail.xx, AddLanes(xy) + tail.xy, AddLanes(yy) + tail.yy};
}

struct ErrorSums {
    uint32_t x;
    uint32_t y;
};

ErrorSums ErrorVectorSums(const int16_t* ref, const int16_t* tracked, const int16_t* gx, const int16_t* gy, int count)
{
    ErrorSums s = {0, 0};
    for (int i = 0; i < count; ++i) {
        // The cast back to 16 bits wraps like the vector subtraction in the lane form, which keeps
        // the two forms equal.
        const int d = static_cast<int16_t>(ref[i] - tracked[i]);
        s.x += static_cast<uint32_t>((d * gx[i]) >> 5);
        s.y += static_cast<uint32_t>((d * gy[i]) >> 5);
    }
    return s;
}

ErrorSums ErrorVectorSumsLanes(const int16_t* ref, const int16_t* tracked, const int16_t* gx, const int16_t* gy,
                               int count)
{
    uint32x4_t ex = vdupq_n_u32(0);
    uint32x4_t ey = vdupq_n_u32(0);
    int i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        const int16x8_t d = vsubq_s16(vld1q_s16(ref + i), vld1q_s16(tracked + i));
        ex = AddShiftedProducts(ex, d, vld1q_s16(gx + i), 5);
        ey = AddShiftedProducts(ey, d, vld1q_s16(gy + i), 5);
    }
    ErrorSums tail = ErrorVectorSums(ref + i, tracked + i, gx + i, gy + i, count - i);
    return ErrorSums{AddLanes(ex) + tail.x, AddLanes(ey) + tail.y};
}

// ---- one feature ----

// The window of half side hw at (x, y) and its right and lower neighbours lie inside W x H.
bool WindowInside(float x, float y, int hw, int W, int H)
{
    // For W = 100 and hw = 5, x may run from 5 to about 93.999. There the last sample's right
    // neighbour is column 93 + 5 + 1 = 99, the last one; at x = 94 it would be column 100. A NaN
    // fails the comparisons and counts as outside, so it does not reach the integer casts in
    // WeightsAt.
    const float h = static_cast<float>(hw);
    return x - h >= 0.0f && static_cast<float>(W) - (x + h) >= 1.001f && y - h >= 0.0f &&
           static_cast<float>(H) - (y + h) >= 1.001f;
}

void SetRecord(KLTFeature* f, float x, float y, int32_t val)
{
    f->x = x;
    f->y = y;
    f->val = val;
}

// One set of interchangeable steps for a window. Both sets below must produce identical values, so
// that the choice affects speed and not the tracked positions.
struct WindowForm {
    void (*sampleImage)(const unsigned char*, int, int, const Bilinear&, int32_t, int16_t*);
    void (*sampleGrad)(const int16_t*, int, int, const Bilinear&, int16_t*);
    MatrixSums (*gradientSums)(const int16_t*, const int16_t*, int);
    ErrorSums (*errorSums)(const int16_t*, const int16_t*, const int16_t*, const int16_t*, int);
};

void SampleImageGeneral(const unsigned char* level, int stride, int n, const Bilinear& b, int32_t round, int16_t* out)
{
    SampleWindow(level, stride, n, b, round, kImageShift, out);
}

void SampleGradGeneral(const int16_t* level, int stride, int n, const Bilinear& b, int16_t* out)
{
    SampleWindow(level, stride, n, b, kGradRound, kGradShift, out);
}

void SampleImageLanes(const unsigned char* level, int stride, int n, const Bilinear& b, int32_t round, int16_t* out)
{
    SampleWindowLanes<kImageShift>(level, stride, n, b, round, out);
}

void SampleGradLanes(const int16_t* level, int stride, int n, const Bilinear& b, int16_t* out)
{
    SampleWindowLanes<kGradShift>(level, stride, n, b, kGradRound, out);
}

constexpr WindowForm kGeneralForm = {SampleImageGeneral, SampleGradGeneral, GradientSums, ErrorVectorSums};
constexpr WindowForm kLaneForm = {SampleImageLanes, SampleGradLanes, GradientSumsLanes, ErrorVectorSumsLanes};

// Loops until the shared dispenser runs dry, so a task that gets quick features simply takes more
// of them. Tasks write records without a lock, which relies on the dispenser giving out each index
// once.
void TrackFeaturesInline(void* task, int)
{
    auto* t = static_cast<TrackTask*>(task);
    int lo = 0;
    int hi = 0;
    while (t->dispenser->GetNext(&lo, &hi)) {
        for (int i = lo; i < hi; ++i) {
            KltTrackFeature(t, i, true);
        }
    }
}

// An odd side gives the window a centre pixel: 8 becomes 9, 11 stays 11, and 0 or a negative value
// becomes 3.
int FixWindowSide(int v)
{
    return v < 0 ? 3 : std::max(v | 1, 3);
}

// Frees with nPyramidLevels as the plane count, so it has to run before that field is changed for
// a new image size.
void ReleaseReferencePyramids(KLTTrackingContext* tc)
{
    KLTFreePyramid(reinterpret_cast<void**>(tc->pyramidImage), tc->nPyramidLevels);
    KLTFreePyramid(reinterpret_cast<void**>(tc->pyramidGradX), tc->nPyramidLevels);
    KLTFreePyramid(reinterpret_cast<void**>(tc->pyramidGradY), tc->nPyramidLevels);
    tc->pyramidImage = nullptr;
    tc->pyramidGradX = nullptr;
    tc->pyramidGradY = nullptr;
    tc->pyramidsAllocated = 0;
}

void ComputeGradientLevels(unsigned char* const* image, int width, int height, int ss, int levels, int16_t** gradX,
                           int16_t** gradY)
{
    for (int i = 0; i < levels; ++i) {
        int w = 0;
        int h = 0;
        KLTPyramidLevelSize(width, height, ss, i, &w, &h);
        ComputeGradientsParallel(image[i], w, h, gradX[i], gradY[i]);
    }
}

void ReleaseKeptPyramid(KLTTrackingContext* tc)
{
    KLTFreePyramid(reinterpret_cast<void**>(tc->keptPyramid), tc->keptLevels);
    tc->keptPyramid = nullptr;
    tc->keptLevels = 0;
}

// The kept pyramid stands for the reference image only when the caller said so and it has the
// reference pyramid's shape; either way it is used at most once.
bool TakeKeptPyramid(KLTTrackingContext* tc, int width, int height, int levels)
{
    const bool usable = tc->useKeptPyramid == 1 && tc->keptPyramid != nullptr && tc->keptWidth == width &&
                        tc->keptHeight == height && tc->keptLevels == levels;
    tc->useKeptPyramid = 0;
    if (usable) {
        // The displaced planes of the reference pyramid land in keptPyramid and are freed by the
        // release below. That is correct because keptLevels was just found equal to their level
        // count.
        std::swap(tc->pyramidImage, tc->keptPyramid);
    }
    ReleaseKeptPyramid(tc);
    return usable;
}

}  // namespace

// Sums the absolute differences between the stored reference window and the window at (x, y), in
// whole grey levels. Samples carry 6 fraction bits, which the final shift removes: a difference of
// 2 grey levels at 121 samples gives 128 x 121 = 15488, and 15488 >> 6 = 242. The caller must have
// checked that the window at (x, y) lies inside the level. A window without samples gives 0.
float SubpixelWindowResidueU8(const unsigned char* level, int stride, int windowWidth, int windowHeight,
                              const int16_t* refWindow, float x, float y)
{
    if (windowWidth < 1 || windowHeight < 1) {
        return 0.0f;
    }
    const Bilinear b = WeightsAt(x, y);
    const unsigned char* origin =
        level + static_cast<ptrdiff_t>(b.iy - windowHeight / 2) * stride + (b.ix - windowWidth / 2);
    uint32_t sum = 0;
    for (int j = 0; j < windowHeight; ++j) {
        const unsigned char* top = origin + static_cast<ptrdiff_t>(j) * stride;
        const unsigned char* bottom = top + stride;
        for (int k = 0; k < windowWidth; ++k) {
            const int32_t s = b.tl * top[k] + b.tr * top[k + 1] + b.bl * bottom[k] + b.br * bottom[k + 1];
            const int d = static_cast<int16_t>(refWindow[j * windowWidth + k] - (s >> kImageShift));
            sum += static_cast<uint32_t>(std::abs(d));
        }
    }
    return static_cast<float>(sum >> 6);
}

// Follows one feature from the coarsest level down to level 0, refining at each level the position
// found on the one above. (x1, y1) is the reference position and (x2, y2) the tracked one, both
// scaled up at the start of each level. A record whose val is already negative, such as an empty
// slot, is left untouched. On success the record holds the new position and the residue as val;
// otherwise it holds -1, -1 and a status.
void KltTrackFeature(const TrackTask* task, int index, bool vectorForm)
{
    const KLTTrackingContext* tc = task->context;
    KLTFeature* f = task->features->feature[index];
    if (f->val < 0) {
        return;
    }
    const int n = tc->windowWidth;
    const int hw = n / 2;
    const int area = n * n;
    const int levels = tc->nPyramidLevels;
    const int ss = tc->subsampling;
    const float ssf = static_cast<float>(ss);
    const float r = 1.0f / ssf;
    const WindowForm& form = (vectorForm && n == kVectorWindow) ? kLaneForm : kGeneralForm;
    // The task's scratch is split into four consecutive windows of area samples. It is reused for
    // each feature the task draws, so nothing in it outlasts this call.
    int16_t* gxWin = task->scratch;
    int16_t* gyWin = gxWin + area;
    int16_t* refWin = gyWin + area;
    int16_t* trackWin = refWin + area;

    float x1 = f->x;
    float y1 = f->y;
    float levelW = static_cast<float>(task->width);
    float levelH = static_cast<float>(task->height);
    // Scales down once per level, one step past the coarsest, because the level loop starts by
    // scaling up. With 3 levels and subsampling 4, x = 320 becomes 5 here and then 20, 80 and 320
    // at levels 2, 1 and 0.
    for (int i = 0; i < levels; ++i) {
        x1 *= r;
        y1 *= r;
        levelW *= r;
        levelH *= r;
    }
    // The search starts from no displacement. What a level finds stays in (x2, y2) and is enlarged
    // with it for the next level.
    float x2 = x1;
    float y2 = y1;
    const float zoneX0 = static_cast<float>(tc->borderX);
    // Computed in 64 bits so that subtracting an extreme border value cannot overflow.
    const float zoneX1 = static_cast<float>(static_cast<int64_t>(task->width) - 1 - tc->borderX);
    const float zoneY0 = static_cast<float>(tc->borderY);
    const float zoneY1 = static_cast<float>(static_cast<int64_t>(task->height) - 1 - tc->borderY);

    for (int i = levels - 1; i >= 0; --i) {
        x1 *= ssf;
        y1 *= ssf;
        x2 *= ssf;
        y2 *= ssf;
        levelW *= ssf;
        levelH *= ssf;
        int planeW = 0;
        int planeH = 0;
        KLTPyramidLevelSize(task->width, task->height, ss, i, &planeW, &planeH);
        // The scaled float size and the real plane size can differ by rounding; the smaller one
        // keeps the window inside the plane. 2147483520 is the largest float below 2^31, so the
        // cast to int stays defined.
        const int W = std::min(static_cast<int>(std::min(levelW, 2147483520.0f)), planeW);
        const int H = std::min(static_cast<int>(std::min(levelH, 2147483520.0f)), planeH);
        if (!WindowInside(x1, y1, hw, W, H)) {
            SetRecord(f, -1.0f, -1.0f, kKltLost);
            return;
        }
        // The reference position is fixed within a level, so its samples, gradients and matrix are
        // computed once and reused by each iteration below.
        const Bilinear refAt = WeightsAt(x1, y1);
        form.sampleImage(task->refPyramid[i], planeW, n, refAt, kImageRound, refWin);
        form.sampleGrad(task->refGradX[i], planeW, n, refAt, gxWin);
        form.sampleGrad(task->refGradY[i], planeW, n, refAt, gyWin);
        const MatrixSums m = form.gradientSums(gxWin, gyWin, area);
        // Turns the sums into means in plain gradient units. A gradient of 10 is sampled as 80; 80
        // x 80 >> 4 is 400, 121 of them make 48400, and 48400 >> 2 divided by 121 is 100, the
        // square of 10.
        const float gxx = static_cast<float>(m.xx >> 2) / static_cast<float>(area);
        const float gyy = static_cast<float>(m.yy >> 2) / static_cast<float>(area);
        // The cast to signed comes before the shift, so a negative sum keeps its sign: -48400
        // becomes -12100 and the mean -100.
        const float gxy = static_cast<float>(static_cast<int32_t>(m.xy) >> 2) / static_cast<float>(area);
        const float det = gxx * gyy - gxy * gxy;

        int32_t status;
        // A flat window, or one whose gradients all point the same way, gives a determinant near
        // 0, as with gxx = 100 and gyy = gxy = 0. The displacement cannot be solved from such a
        // window.
        if (det < tc->min_determinant) {
            status = kKltSmallDeterminant;
        } else {
            const float s = tc->step_factor / static_cast<float>(area);
            const float invDet = 1.0f / det;
            float pdx = 0.0f;
            float pdy = 0.0f;
            int k = 0;
            for (;;) {
                // Each step moves the position, so the window is tested again before it is
                // sampled; the sampling itself has no bounds check.
                if (!WindowInside(x2, y2, hw, W, H)) {
                    SetRecord(f, -1.0f, -1.0f, kKltLost);
                    return;
                }
                // The tracked window is truncated (round 0) while the reference window is rounded.
                // The residue function truncates in the same way, so the search and the final
                // judgement compare the same samples.
                form.sampleImage(task->pyramid[i], planeW, n, WeightsAt(x2, y2), 0, trackWin);
                const ErrorSums e = form.errorSums(refWin, trackWin, gxWin, gyWin, area);
                // The remaining shift cancels the sample scales: 64 x 8 = 512 is 2^9, split into
                // >> 5 per product and >> 4 here. A difference of 2 grey levels on a gradient of
                // 10 gives 128 x 80 >> 5 = 320 per sample, 38720 over 121 samples and 2420 here,
                // which is 121 x 20.
                const float ex = static_cast<float>(static_cast<int32_t>(e.x) >> 4);
                const float ey = static_cast<float>(static_cast<int32_t>(e.y) >> 4);
                // Solves the 2 x 2 system by Cramer's rule. Continuing the example with gxx = gyy
                // = 100 and gxy = 0, dx is step_factor x 20 x 100 / 10000, or 0.2 times
                // step_factor.
                const float dx = (s * ex * gyy - s * ey * gxy) * invDet;
                const float dy = (s * ey * gxx - s * ex * gxy) * invDet;
                x2 += dx;
                y2 += dy;
                ++k;
                // The step is judged together with the previous one, so a position that jumps back
                // and forth also ends the loop: 0.3 followed by -0.3 adds up to 0. In the first
                // pass the previous step is 0 and the step counts alone. At least one step is
                // taken, whatever max_iterations holds.
                if (!(k < tc->max_iterations &&
                      (std::fabs(dx + pdx) >= tc->min_displacement || std::fabs(dy + pdy) >= tc->min_displacement))) {
                    break;
                }
                pdx = dx;
                pdy = dy;
            }
            // The last step has not been tested yet, because the loop tests before it samples and
            // not after it moves.
            if (!WindowInside(x2, y2, hw, W, H)) {
                SetRecord(f, -1.0f, -1.0f, kKltLost);
                return;
            }
            const float residue = SubpixelWindowResidueU8(task->pyramid[i], planeW, n, n, refWin, x2, y2);
            const int32_t whole = static_cast<int32_t>(residue);
            // max_residue is a mean per sample. With a limit of 2 and 121 samples, a residue of
            // 242 passes and 243 is too large. A passing residue is stored as a val of 0 or more,
            // which is how later code tells a tracked feature from a lost one.
            status = static_cast<float>(whole) > tc->max_residue * static_cast<float>(area) ? kKltLargeResidue : whole;
        }
        // The zone is given in full-resolution coordinates but tested on each level. Leaving it
        // does not end the search, so the verdict of a coarse level is provisional and the next
        // level's record replaces it.
        const bool inZone = x2 >= zoneX0 && x2 <= zoneX1 && y2 >= zoneY0 && y2 <= zoneY1;
        const bool failed = status == kKltSmallDeterminant || status == kKltLargeResidue;
        // The zone is tested first: a feature that both failed and lies outside the zone is
        // recorded as lost and not with its failure status.
        if (!inZone) {
            SetRecord(f, -1.0f, -1.0f, kKltLost);
        } else if (failed) {
            SetRecord(f, -1.0f, -1.0f, status);
        } else {
            SetRecord(f, x2, y2, status);
        }
        // A failure ends the search at this level; finer levels are not tried from a position that
        // could not be established.
        if (failed) {
            return;
        }
    }
}

void TrackFeaturesWorker(void* task, int taskIndex)
{
    (void)SetThreadAffinity(FilterThreadId(), kAffinityBigCores);
    TrackFeaturesInline(task, taskIndex);
}

// Returns 0 even when features are lost, since that shows in their records. Errors are -995 for
// unusable input, -1000 for memory, or the status of a failed pyramid build. The normalised window
// sides, a reduced level count and the reference pyramids stay in the context for later calls.
int KltTrackFeatures(KLTTrackingContext* context, const unsigned char* refImage, const unsigned char* image,
                     int stride, int width, int height, KLTFeatureList* features)
{
    const char* name = __FUNCTION__;
    ALGO_LOGD("Entering.");
    if (context == nullptr || refImage == nullptr || image == nullptr || features == nullptr ||
        (features->nFeatures > 0 && features->feature == nullptr) || width < 1 || height < 1 || stride < width ||
        context->subsampling < 1) {
        FILTER_LOGE(name, "invalid input");
        ALGO_LOGD("Leaving .");
        return -995;
    }
    KLTTrackingContext* tc = context;
    const int ss = tc->subsampling;
    // Pyramids kept for another image size cannot hold this one.
    if (tc->pyramidsAllocated == 1 && (tc->pyramidWidth != width || tc->pyramidHeight != height)) {
        ReleaseReferencePyramids(tc);
    }
    // The level count is adjusted only while no planes are held, since the planes are later freed
    // by that count.
    if (tc->pyramidsAllocated != 1) {
        if (tc->nPyramidLevels < 1) {
            tc->nPyramidLevels = 1;
        }
        // A narrow image cannot have every level asked for: it is tracked with fewer.
        const int usable = KLTUsablePyramidLevels(width, height, ss, tc->nPyramidLevels);
        if (usable >= 1 && usable < tc->nPyramidLevels) {
            FILTER_LOGI(name, "image %d x %d takes %d pyramid levels, not %d\n", width, height, usable,
                        tc->nPyramidLevels);
            tc->nPyramidLevels = usable;
        }
    }
    const int levels = tc->nPyramidLevels;
    int coarseW = 0;
    int coarseH = 0;
    KLTPyramidLevelSize(width, height, ss, levels - 1, &coarseW, &coarseH);
    // Also catches the case where no level count is usable, in which the block above leaves
    // nPyramidLevels as it was.
    if (levels < 1 || coarseW < 1 || coarseH < 1) {
        FILTER_LOGE(name, "image %d x %d too small for %d levels of subsampling %d", width, height, levels, ss);
        ALGO_LOGD("Leaving .");
        return -995;
    }
    tc->windowWidth = FixWindowSide(tc->windowWidth);
    tc->windowHeight = FixWindowSide(tc->windowHeight);
    const int n = tc->windowWidth;

    // The flag is read here but not set, so the caller decides whether the next call may reuse
    // these pyramids for the same reference image.
    bool rebuild = tc->refPyramidValid != 1;
    bool prebuilt = false;
    if (tc->ready.image != nullptr) {
        // Only the shape is compared. That the pyramids show this reference image was established
        // when the selection ahead was taken.
        prebuilt = rebuild && tc->ready.width == width && tc->ready.height == height && tc->ready.levels == levels;
        if (prebuilt) {
            // Whatever the context still holds is released before its pointers are replaced; the
            // ready slot is then emptied so that the planes have one owner.
            ReleaseReferencePyramids(tc);
            tc->pyramidImage = tc->ready.image;
            tc->pyramidGradX = tc->ready.gradX;
            tc->pyramidGradY = tc->ready.gradY;
            tc->pyramidsAllocated = 1;
            tc->pyramidWidth = width;
            tc->pyramidHeight = height;
            tc->ready = KltReadyPyramids{};
            if (tc->useKeptPyramid == 1) {
                (void)TakeKeptPyramid(tc, width, height, 0);  // released: it is not needed now
            }
        } else {
            KltFreeReadyPyramids(&tc->ready);
        }
    }
    if (tc->pyramidsAllocated != 1) {
        tc->pyramidsAllocated = 1;
        tc->pyramidImage = KLTCreatePyramidU8(width, height, ss, levels);
        // Each allocation is tried only when the one before it succeeded, so the single test of
        // pyramidGradY below covers all three.
        tc->pyramidGradX = tc->pyramidImage == nullptr ? nullptr : KLTCreatePyramidI16(width, height, ss, levels);
        tc->pyramidGradY = tc->pyramidGradX == nullptr ? nullptr : KLTCreatePyramidI16(width, height, ss, levels);
        if (tc->pyramidGradY == nullptr) {
            ReleaseReferencePyramids(tc);
            FILTER_LOGE(name, "MALLOC failed!");
            ALGO_LOGD("Leaving .");
            return -1000;
        }
        tc->pyramidWidth = width;
        tc->pyramidHeight = height;
        rebuild = true;  // fresh planes belong to no image yet
    }
    if (rebuild && prebuilt) {
        FILTER_LOGI(name, "tc->nPyramidLevels: %d, %d\n", levels, ss);
    } else if (rebuild) {
        // The kept pyramid saves computing the image levels but has no gradients, so these are
        // computed below in either case.
        const int ret = TakeKeptPyramid(tc, width, height, levels)
                            ? 0
                            : KLTComputePyramid(refImage, stride, width, height, ss, levels, tc->pyramidImage);
        if (ret != 0) {
            ReleaseReferencePyramids(tc);
            FILTER_LOGE(name, "MALLOC failed!");
            ALGO_LOGD("Leaving .");
            return ret;
        }
        FILTER_LOGI(name, "tc->nPyramidLevels: %d, %d\n", levels, ss);
        ComputeGradientLevels(tc->pyramidImage, width, height, ss, levels, tc->pyramidGradX, tc->pyramidGradY);
    }

    // Allocated anew for each call, because ownership may pass to the context at the end.
    unsigned char** other = KLTCreatePyramidU8(width, height, ss, levels);
    if (other == nullptr) {
        FILTER_LOGE(name, "MALLOC failed!");
        ALGO_LOGD("Leaving .");
        return -1000;
    }
    int ret = KLTComputePyramid(image, stride, width, height, ss, levels, other);
    if (ret != 0) {
        KLTFreePyramid(reinterpret_cast<void**>(other), levels);
        FILTER_LOGE(name, "MALLOC failed!");
        ALGO_LOGD("Leaving .");
        return ret;
    }
    CDynamicScheduling dispenser;
    if (!dispenser.Init(0, features->nFeatures, 1, 0)) {
        KLTFreePyramid(reinterpret_cast<void**>(other), levels);
        ALGO_LOGD("Leaving .");
        return -995;
    }
    // Four tasks x four windows x n x n samples x 2 bytes gives 32 n n, which is 3872 bytes for n
    // = 11. The limit on the size admits sides up to 8191, which also keeps n x n within int.
    const int64_t scratchBytes = static_cast<int64_t>(n) * n * 32;
    auto* scratch = scratchBytes > INT_MAX ? nullptr
                                           : static_cast<int16_t*>(MallocWithTag(static_cast<int>(scratchBytes), name));
    if (scratch == nullptr) {
        KLTFreePyramid(reinterpret_cast<void**>(other), levels);
        FILTER_LOGE(name, "MALLOC failed!");
        ALGO_LOGD("Leaving .");
        return -1000;
    }
    TrackTask tasks[kTrackTasks];
    void* args[kTrackTasks];
    for (int k = 0; k < kTrackTasks; ++k) {
        // Each task gets its own slice of the scratch block: for n = 11, task 2 starts at sample 2
        // x 4 x 121 = 968. The pyramids are shared and only read.
        tasks[k] = TrackTask{tc,
                             tc->pyramidImage,
                             tc->pyramidGradX,
                             tc->pyramidGradY,
                             other,
                             scratch + static_cast<ptrdiff_t>(k) * kScratchWindows * n * n,
                             width,
                             height,
                             features,
                             k,
                             &dispenser};
        args[k] = &tasks[k];
    }
    // The tasks, their scratch and the dispenser are released or go out of scope after this call,
    // so it must not return before the last band has finished.
    RunFilterBands(TrackFeaturesWorker, TrackFeaturesInline, args, kTrackTasks);
    FreeWithTag(scratch, name);
    // A request that holds for one call. The pyramid moves to the context with its shape, so that
    // a later call can use this image as its reference; an older kept pyramid is released first.
    if (tc->keepTrackedPyramid == 1) {
        ReleaseKeptPyramid(tc);
        tc->keptPyramid = other;
        tc->keptLevels = levels;
        tc->keptWidth = width;
        tc->keptHeight = height;
        tc->keepTrackedPyramid = 0;
        ALGO_LOGD("Leaving .");
        return 0;
    }
    KLTFreePyramid(reinterpret_cast<void**>(other), levels);
    ALGO_LOGD("Leaving .");
    return 0;
}

// Builds the reference pyramids and gradients into a separate holder, leaving the settings
// unchanged. Its level count must be chosen as KltTrackFeatures chooses it, or the shapes differ
// there and the result is discarded. On an error the holder is left empty.
int KltBuildReadyPyramids(const KLTTrackingContext* settings, const unsigned char* refImage, int stride, int width,
                          int height, KltReadyPyramids* out)
{
    if (out == nullptr) {
        return -995;
    }
    *out = KltReadyPyramids{};
    if (settings == nullptr || refImage == nullptr || width < 1 || height < 1 || stride < width ||
        settings->subsampling < 1) {
        return -995;
    }
    const int ss = settings->subsampling;
    int levels = std::max(settings->nPyramidLevels, 1);
    const int usable = KLTUsablePyramidLevels(width, height, ss, levels);
    if (usable >= 1 && usable < levels) {
        levels = usable;
    }
    int coarseW = 0;
    int coarseH = 0;
    KLTPyramidLevelSize(width, height, ss, levels - 1, &coarseW, &coarseH);
    if (coarseW < 1 || coarseH < 1) {
        return -995;
    }
    // Set before the allocations because the clean-up after a failure needs it as the plane count.
    out->levels = levels;
    out->image = KLTCreatePyramidU8(width, height, ss, levels);
    out->gradX = out->image == nullptr ? nullptr : KLTCreatePyramidI16(width, height, ss, levels);
    out->gradY = out->gradX == nullptr ? nullptr : KLTCreatePyramidI16(width, height, ss, levels);
    if (out->gradY == nullptr) {
        KltFreeReadyPyramids(out);
        return -1000;
    }
    const int ret = KLTComputePyramid(refImage, stride, width, height, ss, levels, out->image);
    if (ret != 0) {
        KltFreeReadyPyramids(out);
        return ret;
    }
    ComputeGradientLevels(out->image, width, height, ss, levels, out->gradX, out->gradY);
    out->width = width;
    out->height = height;
    return 0;
}

void KltFreeReadyPyramids(KltReadyPyramids* pyramids)
{
    if (pyramids == nullptr) {
        return;
    }
    // The count is read from the struct, so the reset must follow the three frees. The reset also
    // means that a second call has no old planes left to free.
    KLTFreePyramid(reinterpret_cast<void**>(pyramids->image), pyramids->levels);
    KLTFreePyramid(reinterpret_cast<void**>(pyramids->gradX), pyramids->levels);
    KLTFreePyramid(reinterpret_cast<void**>(pyramids->gradY), pyramids->levels);
    *pyramids = KltReadyPyramids{};
}
