/*
 * Finds the rectangle of a reference image that a second frame covers, then resamples the frame
 * into it. MotionEstimation inverts H and maps the frame's corners through the inverse to get a
 * first rectangle, then shrinks it with H itself, which runs the other way, from reference to
 * frame. The warps take the area as given and rely on its even start and size, since BlockWarp
 * writes 2 x 2 pixels at a time. The margins are filled after the warp when they mirror its
 * result, and before it when they are copied from the source.
 */
#include "registration/motion_warp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/log.h"
#include "common/securec.h"

namespace {

// With both inverse terms at this limit, the corner of a 4000 x 3000 frame moves the denominator
// by about 0.7, so it stays between 0.3 and 1.7 and cannot cross zero.
constexpr double kMaxPerspective = 0.0001;
constexpr int kCoordLimit = 1 << 28;  // mapped corners saturate here: the span sums stay in int

bool AllFinite(const float* v, int n)
{
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(v[i])) {
            return false;
        }
    }
    return true;
}

// A mapped corner as a whole pixel, rounded (0.5 added) or truncated toward zero; saturated.
int CornerCoord(float v, bool round)
{
    // The cast truncates toward zero, so with rounding 2.6 becomes 3 and 2.4 becomes 2, but -1.2
    // becomes 0, because -0.7 loses its fraction.
    double d = round ? static_cast<double>(v) + 0.5 : static_cast<double>(v);
    // The negated test is also true for NaN, which therefore ends at the lower limit instead of
    // reaching the cast, where it would be undefined.
    if (!(d > -kCoordLimit)) {
        return -kCoordLimit;
    }
    return d < kCoordLimit ? static_cast<int>(d) : kCoordLimit;
}

// The inverse of H as adj(H) / det(H); false when H, det or the inverse is not finite or det is 0.
bool InvertHomography(const HMatrix* H, HMatrix* G)
{
    const float* h = H->h;
    if (!AllFinite(h, 9)) {
        return false;
    }
    const float det = h[0] * (h[4] * h[8] - h[5] * h[7]) + h[3] * (h[2] * h[7] - h[1] * h[8]) +
                      h[6] * (h[1] * h[5] - h[2] * h[4]);
    if (det == 0.0f || !std::isfinite(det)) {
        return false;
    }
    const float adj[9] = {
        h[4] * h[8] - h[5] * h[7], h[2] * h[7] - h[1] * h[8], h[1] * h[5] - h[2] * h[4],
        h[5] * h[6] - h[3] * h[8], h[0] * h[8] - h[2] * h[6], h[2] * h[3] - h[0] * h[5],
        h[3] * h[7] - h[4] * h[6], h[1] * h[6] - h[0] * h[7], h[0] * h[4] - h[1] * h[3],
    };
    // G is filled before the last check, so its content counts only when the function returns
    // true. A tiny det passes the zero test but can still overflow these quotients.
    for (int i = 0; i < 9; ++i) {
        G->h[i] = adj[i] / det;
    }
    return AllFinite(G->h, 9);
}

int CheckHMatrix(const HMatrix* H, HMatrix* G)
{
    // The order of the tests matters: G's perspective terms are read only once the inversion has
    // succeeded.
    if (!InvertHomography(H, G) || std::fabs(static_cast<double>(G->h[6])) > kMaxPerspective ||
        std::fabs(static_cast<double>(G->h[7])) > kMaxPerspective) {
        LOGI("IMG_REGISTRATION: Incorrect h!\n");
        return kMotionRefused;
    }
    return 0;
}

// The second and third of four values; refused when they are equal.
int MiddleSpan(const int v[4], int* lo, int* hi)
{
    // Sorted, the four corners give two left and two right values, and the middle pair is the
    // inner edge of each side. For 3, 98, -2, 101 the span is 3 to 98, which a slightly rotated
    // frame fills along both edges.
    int s[4] = {v[0], v[1], v[2], v[3]};
    std::sort(s, s + 4);
    *lo = s[1];
    *hi = s[2];
    return s[1] == s[2] ? kMotionRefused : 0;
}

int CalcMotionAreaX(const int xs[4], int* x1, int* x2)
{
    if (MiddleSpan(xs, x1, x2) != 0) {
        LOGI("IMG_REGISTRATION: calculate motion area error!");
        return kMotionRefused;
    }
    return 0;
}

int CalcMotionAreaY(const int ys[4], int* y1, int* y2)
{
    if (MiddleSpan(ys, y1, y2) != 0) {
        LOGI("IMG_REGISTRATION: calculate motion area error!");
        return kMotionRefused;
    }
    return 0;
}

// Intersection of [0, n - 1] and [a, b] as start and length; false when they do not overlap.
bool OverlapSpan(int n, int a, int b, int* start, int* length)
{
    int s[4] = {0, n - 1, a, b};
    std::sort(s, s + 4);
    // The spans share a pixel exactly when their hull is shorter than their lengths added up; this
    // expects a <= b. With n = 100, the span 99 to 120 gives 121 < 122 and an overlap of one
    // pixel, while 100 to 120 gives 121 < 121 and is refused. The saturated corners keep these
    // sums within about 2^29.
    if (!(s[3] - s[0] + 1 < n + (b - a) + 1)) {
        return false;
    }
    *start = s[1];
    *length = s[2] - s[1] + 1;
    return true;
}

int CheckMotionArea(int width, int height, const MotionArea* area)
{
    const int dw = width - area->width;
    const int dh = height - area->height;
    // A loss of exactly 300 is accepted and 301 is refused. The size tested is the one before the
    // corner shrinking, so pixels lost there do not count.
    if (dw > kMotionMaxShift || dh > kMotionMaxShift) {
        printf("   Global Motion of width_shift: %d, height_shift: %d\n", dw, dh);
        LOGI("IMG_REGISTRATION: the global motion between two frames is too large!\n");
        return kMotionRefused;
    }
    return 0;
}

// Rounds a size down to a multiple of 8 for an even start; for an odd start cuts (size - 1)
// down and moves the start right past the cut so that it becomes even.
void AlignSpan(int* start, int* size)
{
    // An empty span is left alone; CheckResultArea then refuses it by its size test.
    if (*size <= 0) {
        return;
    }
    if ((*start & 1) == 0) {
        *size &= ~7;
        return;
    }
    // Taking size - 1 makes the cut 1 to 8, so there is room to move an odd start. Start 5 and
    // size 20 give a cut of 4, size 16 and start 8: columns 8 to 23 lie inside the old 5 to 24.
    // The shift is odd and never larger than the cut, so the new end cannot pass the old one.
    const int cut = *size - ((*size - 1) & ~7);
    *size -= cut;
    *start += 2 * ((cut + 1) / 2) - 1;
}

// A source coordinate split into a clamped whole part and a 7-bit fraction.
void SplitSource(float s, int limit, int* whole, int* frac)
{
    // Values too large for the cast, and NaN, are settled here: NaN and large negatives go to 0,
    // large positives to the limit.
    if (!(s > -kCoordLimit && s < kCoordLimit)) {
        *whole = s > 0 ? limit : 0;
        *frac = 0;
        return;
    }
    // 10.75 gives whole 10 and fraction 96, that is 0.75 x 128. The fraction stays in 0 to 127 and
    // is kept even when the whole part is clamped.
    const int t = static_cast<int>(s);
    *frac = std::abs(static_cast<int>((s - static_cast<float>(t)) * 128.0f));
    *whole = std::min(std::max(t, 0), limit);
}

inline uint8_t Bilinear(const uint8_t* p, int stride, int fx, int fy)
{
    // The weights add up to 128 but the shift is 6, so each row result is twice the pixel value,
    // at most 510, and keeps one extra bit. With 100, 110 and fx = 64 it is 210.
    const int top = ((128 - fx) * p[0] + fx * p[1] + 32) >> 6;
    const int bottom = ((128 - fx) * p[stride] + fx * p[stride + 1] + 32) >> 6;
    // The shift of 8 removes the 7 weight bits and that extra bit, so 210 in both rows gives 105
    // and the maximum stays 255.
    return static_cast<uint8_t>((top * (128 - fy) + fy * bottom + 128) >> 8);
}

// Warps the area of src into dst. Source positions are clamped so that the 2 x 2 block's
// neighbours (up to ix + 2, iy + 2) stay inside the width x height frame.
void BlockWarp(const YuvPlanes* src, const YuvPlanes* dst, const HMatrix* H, const MotionArea* area, int width,
               int height, int stride, bool semiPlanar)
{
    // Smaller frames would make the clamp limits below negative and the source reads start before
    // the plane.
    if (width < 3 || height < 3) {
        return;
    }
    const float* h = H->h;
    const int limX = width - 3;
    const int limY = height - 3;
    const int cStride = semiPlanar ? stride : YuvChromaStride(stride);
    const uint8_t* sy0 = src->plane[0];
    uint8_t* dy0 = dst->plane[0];
    const bool chroma = dst->plane[1] != nullptr && src->plane[1] != nullptr;
    const bool chromaV = !semiPlanar && dst->plane[2] != nullptr && src->plane[2] != nullptr;
    const int x0 = area->x;
    const int xEnd = area->x + area->width;
    for (int Y = area->y; Y < area->y + area->height; Y += 2) {
        // The denominator is taken at the area's first column, and its steps are counted from
        // there, not from column 0.
        float den = 1.0f + h[6] * static_cast<float>(x0) + h[7] * static_cast<float>(Y);
        float r = 1.0f;
        for (int X = x0; X < xEnd; X += 2) {
            // The reciprocal is taken before den moves on, so r belongs to the first column of its
            // group of 8. With x0 = 16, columns 16 to 23 use the denominator at 16 and the next
            // group the one at 24. The numerators below still use the exact X.
            if ((X - x0) % 8 == 0) {
                r = 1.0f / den;
                den += 8.0f * h[6];
            }
            const float fX = static_cast<float>(X);
            const float fY = static_cast<float>(Y);
            int ix;
            int iy;
            int fx;
            int fy;
            SplitSource(r * (h[0] * fX + h[1] * fY + h[2]), limX, &ix, &fx);
            SplitSource(r * (h[3] * fX + h[4] * fY + h[5]), limY, &iy, &fy);
            const uint8_t* s = sy0 + static_cast<ptrdiff_t>(iy) * stride + ix;
            uint8_t* d = dy0 + static_cast<ptrdiff_t>(Y) * stride + X;
            // The four pixels share one fraction and step one source pixel per output pixel, so
            // local scale and rotation are ignored inside the block. Both the column X + 1 and the
            // row Y + 1 are written, hence the need for an even area.
            d[0] = Bilinear(s, stride, fx, fy);
            d[1] = Bilinear(s + 1, stride, fx, fy);
            d[stride] = Bilinear(s + stride, stride, fx, fy);
            d[stride + 1] = Bilinear(s + stride + 1, stride, fx, fy);
            if (!chroma) {
                continue;
            }
            // Adding 1 before halving picks the nearest chroma row, with halves rounded up: luma
            // row 7 takes chroma row 4, and row 6 takes row 3.
            const ptrdiff_t srcRow = static_cast<ptrdiff_t>((iy + 1) / 2) * cStride;
            const ptrdiff_t dstRow = static_cast<ptrdiff_t>(Y / 2) * cStride;
            if (semiPlanar) {
                // Doubling after the division keeps the byte offset even, so the pair starts at
                // its first component.
                const uint8_t* sc = src->plane[1] + srcRow + ((ix + 1) / 2) * 2;
                uint8_t* dc = dst->plane[1] + dstRow + (X / 2) * 2;
                dc[0] = sc[0];
                dc[1] = sc[1];
            } else {
                dst->plane[1][dstRow + X / 2] = src->plane[1][srcRow + (ix + 1) / 2];
                if (chromaV) {
                    dst->plane[2][dstRow + X / 2] = src->plane[2][srcRow + (ix + 1) / 2];
                }
            }
        }
    }
}

// Mirrors one row's margins: columns left of x about x, columns from e to n - 1 from
// max(e - 1 - k, x); sources are kept inside [x, e - 1].
void MirrorRow(uint8_t* row, int x, int e, int n)
{
    // The edge column itself is not repeated: with x = 4, column 3 takes 5 and column 0 takes 8.
    // The min keeps a margin wider than the area from reading past its last column.
    for (int j = 0; j < x; ++j) {
        row[j] = row[std::min(2 * x - j, e - 1)];
    }
    // Here the edge is repeated: column e takes e - 1 and column e + 1 takes e - 2.
    for (int k = 0; e + k < n; ++k) {
        row[e + k] = row[std::max(e - 1 - k, x)];
    }
}

// Copies row `from` over row `to`; false when the copy fails.
bool CopyRow(uint8_t* plane, int rowBytes, int to, int from)
{
    return memcpy_s(plane + static_cast<ptrdiff_t>(to) * rowBytes, rowBytes,
                    plane + static_cast<ptrdiff_t>(from) * rowBytes, rowBytes) == 0;
}

}  // namespace

void MapHomography(const HMatrix* H, float X, float Y, float* u, float* v)
{
    const float* h = H->h;
    // No test for zero is made; the division then gives infinity or NaN. The shrinking loops are
    // written so that NaN counts as outside.
    const float d = h[6] * X + h[7] * Y + 1.0f;
    *u = (h[0] * X + h[1] * Y + h[2]) / d;
    *v = (h[3] * X + h[4] * Y + h[5]) / d;
}

// The result is 0 or 1, not kMotionRefused. Halves are rounded down, so for width 101 an area of
// 51 passes and 50 does not.
int CheckAreaBounds(int width, int height, int x, int y, int areaWidth, int areaHeight)
{
    return x >= width || y >= height || areaWidth <= width / 2 || areaHeight <= height / 2;
}

int CheckResultMin(const HMatrix* H, int* x, int* y, int* areaWidth, int* areaHeight)
{
    // One budget serves both loops. Each loop needs a passing evaluation to end, so at most 48 of
    // the 50 can shrink the area.
    int budget = kMotionBudget;
    for (;;) {  // top-left corner
        if (budget-- == 0) {
            LOGI("IMG_REGISTRATION: calculate motion area error!");
            return kMotionRefused;
        }
        float u;
        float v;
        MapHomography(H, static_cast<float>(*x), static_cast<float>(*y), &u, &v);
        // Each failing axis moves its start by one pixel and gives up one pixel of size, so the
        // right and bottom edges stay fixed. For a pure shift that puts the corner at u = -2.5,
        // three steps bring it to 0.5.
        const bool uBad = !(u >= 0.0f);
        const bool vBad = !(v >= 0.0f);
        *x += uBad;
        *areaWidth -= uBad;
        *y += vBad;
        *areaHeight -= vBad;
        if (!uBad && !vBad) {
            break;
        }
    }
    // This loop starts from the corner already moved above. Each of the two corners is checked on
    // one axis alone, the one its edge limits.
    for (;;) {  // bottom-left x and top-right y
        if (budget-- == 0) {
            LOGI("IMG_REGISTRATION: calculate motion area error!");
            return kMotionRefused;
        }
        float u;
        float v;
        float unused;
        MapHomography(H, static_cast<float>(*x), static_cast<float>(*y + *areaHeight), &u, &unused);
        MapHomography(H, static_cast<float>(*x + *areaWidth), static_cast<float>(*y), &unused, &v);
        const bool uBad = !(u >= 0.0f);
        const bool vBad = !(v >= 0.0f);
        *x += uBad;
        *areaWidth -= uBad;
        *y += vBad;
        *areaHeight -= vBad;
        if (!uBad && !vBad) {
            break;
        }
    }
    return 0;
}

int CheckResultMax(const HMatrix* H, int* x, int* y, int* areaWidth, int* areaHeight, int width, int height)
{
    const float lx = static_cast<float>(width - 2);
    const float ly = static_cast<float>(height - 2);
    int budget = kMotionBudget;
    // The start stays fixed here and only the sizes shrink. Both phases draw on the same budget,
    // so a large correction in the first leaves less for the second.
    for (int phase = 0; phase < 2; ++phase) {
        for (;;) {
            if (budget-- == 0) {
                LOGI("IMG_REGISTRATION: calculate motion area error!");
                return kMotionRefused;
            }
            float u;
            float v;
            float unused;
            if (phase == 0) {  // bottom-right corner
                MapHomography(H, static_cast<float>(*x + *areaWidth), static_cast<float>(*y + *areaHeight), &u, &v);
            } else {  // top-right x and bottom-left y
                MapHomography(H, static_cast<float>(*x + *areaWidth), static_cast<float>(*y), &u, &unused);
                MapHomography(H, static_cast<float>(*x), static_cast<float>(*y + *areaHeight), &unused, &v);
            }
            // Negated so that NaN counts as outside; a position exactly on the limit passes.
            const bool uBad = !(u <= lx);
            const bool vBad = !(v <= ly);
            *areaWidth -= uBad;
            *areaHeight -= vBad;
            if (!uBad && !vBad) {
                break;
            }
        }
    }
    // An area from MotionEstimation already ends inside the frame, so this cut acts on areas given
    // by other callers.
    if (*x + *areaWidth > width) {
        *areaWidth = width - *x;
    }
    if (*y + *areaHeight > height) {
        *areaHeight = height - *y;
    }
    return 0;
}

int CheckResultArea(int width, int height, int* x, int* y, int* areaWidth, int* areaHeight)
{
    // Alignment comes first because it can take up to 8 pixels, and the size test must see what is
    // left. For width 640 the smallest accepted width is 328, the first multiple of 8 above 320.
    AlignSpan(x, areaWidth);
    AlignSpan(y, areaHeight);
    if (!(*x < width && *y < height && *areaWidth > static_cast<int>(static_cast<unsigned>(width) / 2u) &&
          *areaHeight > static_cast<int>(static_cast<unsigned>(height) / 2u))) {
        LOGI("IMG_REGISTRATION: calculate motion area error!");
        return kMotionRefused;
    }
    return 0;
}

int MotionEstimation(const HMatrix* H, int width, int height, MotionArea* area)
{
    HMatrix G;
    if (H == nullptr || area == nullptr || CheckHMatrix(H, &G) != 0) {
        return kMotionRefused;
    }
    // The corners run top-left, top-right, bottom-left, bottom-right, so the lowest bit of the
    // index tells left from right and i < 2 tells top from bottom.
    const float cx[4] = {0.0f, static_cast<float>(width - 1), 0.0f, static_cast<float>(width - 1)};
    const float cy[4] = {0.0f, 0.0f, static_cast<float>(height - 1), static_cast<float>(height - 1)};
    int xs[4];
    int ys[4];
    for (int i = 0; i < 4; ++i) {
        const float d = G.h[6] * cx[i] + G.h[7] * cy[i] + 1.0f;
        const float u = (G.h[0] * cx[i] + G.h[1] * cy[i] + G.h[2]) / d;
        const float v = (G.h[3] * cx[i] + G.h[4] * cy[i] + G.h[5]) / d;
        // The different treatment pulls fractional edges inward: a left edge at 2.6 becomes 3, a
        // right edge at 98.6 becomes 98.
        xs[i] = CornerCoord(u, (i & 1) == 0);  // left corners rounded, right ones truncated
        ys[i] = CornerCoord(v, i < 2);         // top corners rounded, bottom ones truncated
    }
    int x1;
    int x2;
    int y1;
    int y2;
    if (CalcMotionAreaX(xs, &x1, &x2) != 0 || CalcMotionAreaY(ys, &y1, &y2) != 0) {
        return kMotionRefused;
    }
    // All further work is done on this local copy, because the shrinking steps change their
    // arguments even when they refuse.
    MotionArea a;
    if (!OverlapSpan(width, x1, x2, &a.x, &a.width) || !OverlapSpan(height, y1, y2, &a.y, &a.height)) {
        LOGI("IMG_REGISTRATION: calculate motion area error!\n");
        return kMotionRefused;
    }
    if (CheckMotionArea(width, height, &a) != 0) {
        return kMotionRefused;
    }
    // For a 640 x 480 frame and a pure shift of 10 columns, the area arrives here as 630 x 480 at
    // the origin. CheckResultMin leaves it, CheckResultMax takes two steps to 628 x 478, where the
    // far corner maps to (638, 478), and the alignment gives 624 x 472.
    int ret = CheckResultMin(H, &a.x, &a.y, &a.width, &a.height);
    if (ret == 0) {
        ret = CheckResultMax(H, &a.x, &a.y, &a.width, &a.height, width, height);
    }
    if (ret == 0) {
        ret = CheckResultArea(width, height, &a.x, &a.y, &a.width, &a.height);
    }
    if (ret != 0) {
        return ret;
    }
    *area = a;
    return 0;
}

void MirrorMarginRows(int x, int stride, const YuvPlanes* planes, int areaWidth, int y, int areaRows)
{
    const int e = x + areaWidth;
    for (int r = y; r < y + areaRows; ++r) {
        // The row length passed is the stride, so the padding right of the picture is filled too.
        MirrorRow(planes->plane[0] + static_cast<ptrdiff_t>(r) * stride, x, e, stride);
    }
    if (x <= 1) {
        return;
    }
    const int cStride = YuvChromaStride(stride);
    for (int p = 1; p < 3; ++p) {
        if (planes->plane[p] == nullptr) {
            continue;
        }
        for (int c = y / 2; c < y / 2 + areaRows / 2; ++c) {
            uint8_t* row = planes->plane[p] + static_cast<ptrdiff_t>(c) * cStride;
            const int cx = x / 2;
            const int ce = e / 2;
            // With an even x, x - k equals 2 * cx - k, so this is the luma mirroring in halved
            // columns: for x = 8, column 0 takes 8 and column 3 takes 5.
            for (int k = 0; k < cx; ++k) {
                row[k] = row[std::min(x - k, ce - 1)];
            }
            for (int k = 0; ce + k < cStride; ++k) {
                row[ce + k] = row[std::max(ce - 1 - k, cx)];
            }
        }
    }
}

int FillBlankYuV420(const YuvPlanes* dst, int x, int y, int areaWidth, int areaHeight, int height, int stride)
{
    if (dst == nullptr || dst->plane[0] == nullptr || areaWidth <= 0 || areaHeight <= 0) {
        return -989;
    }
    // The side margins must come first: the rows copied below are whole strides, so the corners of
    // the image are filled from margins already mirrored.
    MirrorMarginRows(x, stride, dst, areaWidth, y, areaHeight);
    const int cStride = YuvChromaStride(stride);
    const int last = y + areaHeight - 1;
    bool ok = true;
    for (int i = 0; i < y; ++i) {
        // A failed copy is remembered but the loops go on, so the remaining rows are still filled
        // before -989 is returned.
        ok &= CopyRow(dst->plane[0], stride, i, std::min(2 * y - i, last));
    }
    for (int p = 1; p < 3 && y > 1; ++p) {
        for (int k = 0; dst->plane[p] != nullptr && k < y / 2; ++k) {
            ok &= CopyRow(dst->plane[p], cStride, k, std::min(y - k, y / 2 + areaHeight / 2 - 1));
        }
    }
    // As at the right side, the edge row is repeated: the first row below the area equals its last
    // row.
    for (int k = 0; last + 1 + k < height; ++k) {
        ok &= CopyRow(dst->plane[0], stride, last + 1 + k, std::max(last - k, y));
    }
    const int c0 = y / 2 + areaHeight / 2;
    for (int p = 1; p < 3; ++p) {
        for (int k = 0; dst->plane[p] != nullptr && c0 + k <= height / 2 - 1; ++k) {
            ok &= CopyRow(dst->plane[p], cStride, c0 + k, std::max(c0 - 1 - k, y / 2));
        }
    }
    return ok ? 0 : -989;
}

int AffineTransformYuV420(const YuvPlanes* src, const YuvPlanes* dst, const HMatrix* H, const MotionArea* area,
                          int width, int height, int stride)
{
    if (src == nullptr || dst == nullptr || H == nullptr || area == nullptr || src->plane[0] == nullptr ||
        dst->plane[0] == nullptr) {
        return -989;
    }
    // The mirroring reads the warped pixels from dst, so the warp has to run first.
    BlockWarp(src, dst, H, area, width, height, stride, false);
    const int ret = FillBlankYuV420(dst, area->x, area->y, area->width, area->height, height, stride);
    if (ret != 0) {
        LOGE("FillBlank3 error");
    }
    return ret;
}

int FillBlankFromSource(const YuvPlanes* dst, const YuvPlanes* src, int x, int y, int areaWidth, int areaHeight,
                        int width, int height, int stride)
{
    if (dst == nullptr || src == nullptr || dst->plane[0] == nullptr || src->plane[0] == nullptr) {
        return -989;
    }
    const bool chroma = dst->plane[1] != nullptr && src->plane[1] != nullptr;
    const int right = x + areaWidth;
    bool ok = true;
    auto copy = [&ok](uint8_t* d, const uint8_t* s, int n) {
        // An area that touches the left edge or ends at the stride leaves a margin of zero bytes,
        // which is skipped rather than handed to memcpy_s.
        if (n > 0) {
            ok &= memcpy_s(d, n, s, n) == 0;
        }
    };
    for (int r = 0; r < height; ++r) {
        const ptrdiff_t lo = static_cast<ptrdiff_t>(r) * stride;
        const ptrdiff_t co = static_cast<ptrdiff_t>(r / 2) * stride;
        // Each chroma row serves two luma rows and is copied on the even one. With height 5, row 4
        // has no chroma row, as 4 / 2 is not below 2.
        const bool withChroma = chroma && (r & 1) == 0 && r / 2 < height / 2;
        if (r < y || r >= y + areaHeight) {
            copy(dst->plane[0] + lo, src->plane[0] + lo, stride);
            if (withChroma) {
                copy(dst->plane[1] + co, src->plane[1] + co, width);
            }
            continue;
        }
        copy(dst->plane[0] + lo, src->plane[0] + lo, x);
        copy(dst->plane[0] + lo + right, src->plane[0] + lo + right, stride - right);
        if (withChroma) {
            // Interleaved chroma has two bytes for every two columns, so an even x is the same
            // byte offset in both planes.
            copy(dst->plane[1] + co, src->plane[1] + co, x);
            copy(dst->plane[1] + co + right, src->plane[1] + co + right, stride - right);
        }
    }
    return ok ? 0 : -989;
}

int AffineTransformYuV420Sp(const YuvPlanes* src, const YuvPlanes* dst, const HMatrix* H, const MotionArea* area,
                            int width, int height, int stride)
{
    if (H == nullptr || area == nullptr) {
        return -989;
    }
    // This call also checks src, dst and their luma planes, which BlockWarp uses without testing.
    // It writes outside the area and the warp inside, so neither overwrites the other.
    const int ret = FillBlankFromSource(dst, src, area->x, area->y, area->width, area->height, width, height, stride);
    if (ret != 0) {
        return ret;
    }
    BlockWarp(src, dst, H, area, width, height, stride, true);
    return 0;
}
