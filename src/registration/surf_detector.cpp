/*
 * Finds blob-like points in an 8-bit image and describes each by sums of brightness differences
 * around it. SurfInitParams copies the image into a context, on which SurfDetect builds the
 * integral image, then the response map, then a candidate list in block order. The candidate
 * counts per quadrant drive the thresholds that thin this list into the caller's set. SurfDescribe
 * then reads the context's image again, so the buffers must live until it has finished.
 * SurfDetectAndDescribe runs the whole sequence and frees the buffers at its end.
 */
#include "registration/surf_detector.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "common/log.h"
#include "common/securec.h"

// A block obtained through g_surfAlloc is returned through g_surfFree, so the two must be changed
// together and not while a context still holds buffers.
SurfAllocFn g_surfAlloc = std::malloc;
SurfFreeFn g_surfFree = std::free;

namespace {

constexpr int kTargetPerQuadrant = 375;
// The search for a level ends when the count is within 351 to 399.
constexpr int kTargetTolerance = 25;
constexpr int kAdaptRounds = 64;  // the adjustment stops here when equal responses block it
constexpr int kHalfCap = 2804;
constexpr int64_t kThresholdMax = int64_t{1} << 30;

int32_t SaturateInt32(int64_t v)
{
    return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(v, INT32_MIN), INT32_MAX));
}

// floor(a / 2^s) for a signed value.
int64_t FloorShift(int64_t a, int s) { return a >= 0 ? a >> s : -((((int64_t{1} << s) - 1) - a) >> s); }

// Sum of the w x h pixels whose top-left pixel is (x0, y0), from four corners of the integral
// image. The arithmetic is unsigned, so table entries that wrapped past 2^32 still cancel out and
// the box sum is right as long as it fits an int.
int BoxSum(const SurfIntegral* ii, int x0, int y0, int w, int h)
{
    const uint32_t* s = ii->data;
    const int st = ii->stride;
    const uint32_t v = s[(y0 + h) * st + x0 + w] - s[y0 * st + x0 + w] - s[(y0 + h) * st + x0] + s[y0 * st + x0];
    return static_cast<int>(v);
}

int32_t ResponseAt(const SurfResponseMap* m, int x, int y) { return m->data[y * m->stride + x]; }

// A neighbour of equal response also disqualifies the point, so a plateau yields no maximum. The
// caller must keep (x, y) at least one pixel inside the map.
bool IsLocalMax(const SurfResponseMap* m, int x, int y)
{
    const int32_t r = ResponseAt(m, x, y);
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            if ((dx != 0 || dy != 0) && ResponseAt(m, x + dx, y + dy) >= r) {
                return false;
            }
        }
    }
    return true;
}

// Newton step of the 3 x 3 neighbourhood in 1/64 px; false when dropped.
bool SubPixelOffset(const SurfResponseMap* m, int x, int y, int* ox, int* oy)
{
    // Widened to 64 bits because the second differences and their products can exceed 32 bits.
    const int64_t r = ResponseAt(m, x, y);
    const int64_t l = ResponseAt(m, x - 1, y);
    const int64_t rt = ResponseAt(m, x + 1, y);
    const int64_t t = ResponseAt(m, x, y - 1);
    const int64_t b = ResponseAt(m, x, y + 1);
    const int64_t dxx = rt + l - 2 * r;
    const int64_t dyy = b + t - 2 * r;
    const int64_t dxy = (ResponseAt(m, x + 1, y + 1) - int64_t{ResponseAt(m, x - 1, y + 1)} +
                         ResponseAt(m, x - 1, y - 1) - ResponseAt(m, x + 1, y - 1)) / 4;
    const int64_t gx = (rt - l) / 2;
    const int64_t gy = (b - t) / 2;
    const int64_t det = dxx * dyy - dxy * dxy;
    // A determinant this small would make det64 zero and the divisions below invalid.
    if (det > -64 && det < 64) {
        return false;
    }
    // Dividing the determinant by 64 beforehand puts the quotients in 1/64 px. With centre 1000,
    // left 900, right 960, top and bottom 900 and no mixed term, dxx = -140, dyy = -200 and gx =
    // 30, so det64 = 437 and offX = 6000 / 437 = 13, about a fifth of a pixel to the right.
    const int64_t det64 = det / 64;
    const int64_t offX = (dxy * gy - dyy * gx) / det64;
    const int64_t offY = (dxy * gx - dxx * gy) / det64;
    // A step of more than one pixel means the extremum does not belong to this sample.
    if (offX > 64 || offX < -64 || offY > 64 || offY < -64) {
        return false;
    }
    *ox = static_cast<int>(offX);
    *oy = static_cast<int>(offY);
    return true;
}

// The seven strongest candidates of a block, strongest first.
struct BlockList {
    // Sorted by falling response; only the first `filled` entries hold candidates.
    SurfCandidate entry[kSurfBlockKeep];
    int filled;
};

void ResetBlockList(BlockList* list)
{
    for (SurfCandidate& e : list->entry) {
        // The lowest possible response lets any candidate go in front of an unused slot.
        e = SurfCandidate{0, 0, 0, INT32_MIN, 0};
    }
    list->filled = 0;
}

// A new candidate displaces the weakest; an equal one goes in front of the kept one.
void InsertCandidate(BlockList* list, const SurfCandidate& c)
{
    int p = 0;
    while (p < kSurfBlockKeep && list->entry[p].response > c.response) {
        ++p;
    }
    if (p == kSurfBlockKeep) {
        return;
    }
    // Moving from the end upwards reads each entry before it is overwritten; the last one falls
    // out.
    for (int i = kSurfBlockKeep - 1; i > p; --i) {
        list->entry[i] = list->entry[i - 1];
    }
    list->entry[p] = c;
    list->filled = std::min(list->filled + 1, kSurfBlockKeep);
}

// x is in 1/64 px. At width 640 the right half begins at column 334; a maximum at 334 refined
// slightly to the left truncates to 333 and counts as left.
bool RightHalf(int32_t x, int width) { return x / 64 - 14 >= width / 2; }

// Uses the same strict comparison as SurfKeepPoints, so the count predicts how many points of the
// quadrant pass at this level.
int CountAbove(const SurfContext* ctx, const SurfCandidate* c, int n, int quadrant, int64_t level)
{
    int k = 0;
    for (int i = 0; i < n; ++i) {
        k += SurfCandidateQuadrant(ctx, &c[i]) == quadrant && c[i].response > level;
    }
    return k;
}

// A request for zero bytes becomes one byte, because malloc(0) may return null and an empty image
// would then look like a failed allocation.
void* SurfAllocate(size_t bytes) { return g_surfAlloc(bytes > 0 ? bytes : 1); }

void SurfRelease(void** block)
{
    if (*block != nullptr) {
        g_surfFree(*block);
        *block = nullptr;
    }
}

}  // namespace

// The order of the arguments matters, since 128 is added before truncation towards zero: a
// difference of 300 gives 428 / 256 = 1, while -300 gives -172 / 256 = 0. Differences from -383 to
// 127 contribute nothing. The subtraction is done in 64 bits so that it cannot overflow.
int32_t DescriptorDistance(const int32_t* p, const int32_t* q)
{
    int64_t sum = 0;
    for (int k = 0; k < kSurfDescLen; ++k) {
        const float diff = static_cast<float>(static_cast<int64_t>(p[k]) - q[k] + 128) * (1.0f / 256.0f);
        const int64_t d = static_cast<int64_t>(diff);
        sum += d * d;
    }
    return SaturateInt32(sum);
}

int SurfInitParams(const SurfImage* image, SurfContext* ctx)
{
    if (ctx == nullptr) {
        LOGE("surf_tensilica: invalid input!");
        return -995;
    }
    // Cleared first: a refused image leaves nothing for SurfReleaseParams to free.
    *ctx = SurfContext{};
    if (image == nullptr || image->data == nullptr || image->width < 0 || image->height < 0) {
        LOGE("surf_tensilica: invalid input!");
        return -995;
    }
    // The remainder at the right and bottom is dropped: 650 x 500 becomes 640 x 448. GetIpoints
    // relies on the height being a multiple of 64.
    const int width = image->width & ~31;
    const int height = image->height & ~63;
    if ((height / 64) * 2 * (width / 32) > kSurfMaxBlocks) {
        LOGE("surf_tensilica: size of image is too large!");
        return -995;
    }
    ctx->width = width;
    ctx->height = height;
    ctx->stride = width;
    // Each set-up restarts all four thresholds, so adapted values carry over only between
    // SurfDetect calls on the same context.
    for (int32_t& t : ctx->threshold) {
        t = kSurfStartThreshold;
    }
    const size_t pixels = static_cast<size_t>(width) * height;
    ctx->image = SurfPlaneU8{width, height, width, static_cast<uint8_t*>(SurfAllocate(pixels))};
    const size_t sums = static_cast<size_t>(width + 1) * (height + 1);
    ctx->integral = SurfIntegral{width + 1, height + 1, width + 1,
                                 static_cast<uint32_t*>(SurfAllocate(sums * sizeof(uint32_t)))};
    // Checking both at once is enough, as SurfReleaseParams skips the null one and frees the
    // other.
    if (ctx->image.data == nullptr || ctx->integral.data == nullptr) {
        printf("surf_tensilica: malloc failed!\n");
        SurfReleaseParams(ctx);
        return -1000;
    }
    for (int r = 0; r < height; ++r) {
        // Source rows are image->width apart, the copy's rows only the rounded width.
        std::copy(image->data + static_cast<size_t>(r) * image->width,
                  image->data + static_cast<size_t>(r) * image->width + width, ctx->image.data + static_cast<size_t>(r) * width);
    }
    // SurfIntegralImage builds on this zero row and never writes it.
    std::fill(ctx->integral.data, ctx->integral.data + width + 1, 0u);
    ctx->responses = SurfResponseMap{static_cast<int32_t*>(SurfAllocate(pixels * sizeof(int32_t))),
                                     kSurfFilterSize, 1, width, height, width};
    if (ctx->responses.data == nullptr) {
        printf("surf_tensilica: malloc failed!\n");
        SurfReleaseParams(ctx);
        return -1000;
    }
    // The border where the filter does not fit is never computed and keeps these zeros. For an
    // empty image the result of memset_s is disregarded.
    if (memset_s(ctx->responses.data, pixels * sizeof(int32_t), 0, pixels * sizeof(int32_t)) != 0 && pixels > 0) {
        SurfReleaseParams(ctx);
        return -989;
    }
    return 0;
}

void SurfReleaseParams(SurfContext* ctx)
{
    if (ctx == nullptr) {
        return;
    }
    // SurfRelease clears only these copies of the pointers, so the context's own are reset below;
    // that makes a second call harmless.
    void* blocks[3] = {ctx->image.data, ctx->integral.data, ctx->responses.data};
    for (void*& b : blocks) {
        SurfRelease(&b);
    }
    ctx->image.data = nullptr;
    ctx->integral.data = nullptr;
    ctx->responses.data = nullptr;
}

void SurfIntegralImage(SurfContext* ctx)
{
    const int w = ctx->width;
    const int st = ctx->integral.stride;
    uint32_t* s = ctx->integral.data;
    for (int y = 0; y < ctx->height; ++y) {
        const uint8_t* row = ctx->image.data + static_cast<size_t>(y) * ctx->image.stride;
        uint32_t run = 0;
        s[(y + 1) * st] = 0;
        for (int x = 0; x < w; ++x) {
            // Each entry is the entry above plus the sum of the current row so far, so one pass is
            // enough.
            run += row[x];
            s[(y + 1) * st + x + 1] = s[y * st + x + 1] + run;
        }
    }
}

// Weighs box sums into second derivatives and stores their determinant. For a = 21 the lobes are g
// = 7 and l = 11, the mixed squares have side m = 9, and the weights come to wdd = 449 x 2 = 898
// and wxy = 384 x 2 = 768, in units of 1/1024. The doubling makes up for the halved sums in the
// loop.
void SurfComputeResponses(SurfContext* ctx, int a)
{
    const int g = a / 3;
    const int border = (4 * a + 9) / 18;
    const int l = a - 2 * border;
    int wdd = static_cast<int>(34560.0 / (g * l) + 0.5);
    wdd <<= a == 27 ? 2 : (a == 21 ? 1 : 0);
    wdd = static_cast<uint16_t>(wdd);
    const int g2 = (2 * a + 9) / 18;
    const int h2 = g2 - a % 2;
    const int m = (a - g2 - h2) / 2;
    int wxy = static_cast<int>(31104.0 / (m * m) + 0.5);
    wxy <<= a > 20 ? 1 : 0;
    wxy = static_cast<uint16_t>(wxy);
    // The farthest reach of any box from the centre, 10 for a = 21. The loops keep this distance
    // from the edges, so no box leaves the integral image; a smaller image gets no responses.
    const int radius = std::max(std::max(3 * g / 2, l / 2), m);
    const SurfIntegral* ii = &ctx->integral;
    SurfResponseMap* map = &ctx->responses;
    map->filterSize = a;
    for (int cy = radius; cy < ctx->height - radius; ++cy) {
        for (int cx = radius; cx < ctx->width - radius; ++cx) {
            const int64_t outerY = BoxSum(ii, cx - l / 2, cy - 3 * g / 2, l, 3 * g);
            const int64_t midY = BoxSum(ii, cx - l / 2, cy - g / 2, l, g);
            const int64_t outerX = BoxSum(ii, cx - 3 * g / 2, cy - l / 2, 3 * g, l);
            const int64_t midX = BoxSum(ii, cx - g / 2, cy - l / 2, g, l);
            int64_t dyy;
            int64_t dxx;
            if (a == 21) {
                // Three times the middle lobe cancels a flat area: at brightness 100 the outer box
                // sums to 23100 and the middle to 7700, giving 11550 - 11550 = 0.
                dyy = (outerY >> 1) - 3 * midY / 2;
                dxx = (outerX >> 1) - 3 * midX / 2;
            } else {
                dyy = outerY - 3 * midY;
                dxx = outerX - 3 * midX;
            }
            const int64_t pos = int64_t{BoxSum(ii, cx - m, cy - m, m, m)} + BoxSum(ii, cx + 1, cy + 1, m, m);
            const int64_t neg = int64_t{BoxSum(ii, cx + 1, cy - m, m, m)} + BoxSum(ii, cx - m, cy + 1, m, m);
            const int64_t dxy = a > 20 ? (pos >> 1) - (neg >> 1) : pos - neg;
            // Adding 512 before the shift by 10 rounds to the nearest integer, and the floor shift
            // does so for negative values too: -1000 x 898 becomes -877.
            const int64_t sxx = FloorShift(wdd * dxx + 512, 10);
            const int64_t syy = FloorShift(wdd * dyy + 512, 10);
            const int64_t sxy = FloorShift(wxy * dxy + 512, 10);
            // The determinant is positive for bright and dark blobs alike and negative where the
            // two curvatures have opposite signs.
            map->data[cy * map->stride + cx] = SaturateInt32(sxx * syy - sxy * sxy);
        }
    }
}

int SurfCandidateQuadrant(const SurfContext* ctx, const SurfCandidate* c)
{
    // Must agree with the block numbering in GetIpoints; the lower bound of 1 avoids a division by
    // zero on narrow images.
    const int perRow = std::max(ctx->width / 32 - 3, 1);
    const int band = c->block / perRow;
    // The same test as on r0 in GetIpoints: at height 448, bands 0 to 6 are top and 7 to 12
    // bottom.
    const bool bottom = band * 32 > ctx->height / 2 - 32;
    return (bottom ? 2 : 0) + (RightHalf(c->x, ctx->width) ? 1 : 0);
}

// Scans the map in 32 x 32 tiles, ranks the maxima of each tile and appends them tile by tile. The
// output is therefore in rising block number, the order that block counters and block matching
// depend on. The array must have room for kSurfBlockKeep entries per tile.
void GetIpoints(SurfContext* ctx, SurfCandidate* candidates, int* count)
{
    const SurfResponseMap* map = &ctx->responses;
    const int width = ctx->width;
    const int height = ctx->height;
    int n = 0;
    int left = 0;
    int right = 0;
    for (int r0 = 0; r0 <= height - 64; r0 += 32) {
        const bool bottom = r0 > height / 2 - 32;
        for (int c0 = 0; c0 <= width - 128; c0 += 32) {
            const int quadrant = (bottom ? 2 : 0) + (c0 + 46 >= width / 2 ? 1 : 0);
            const int32_t threshold = ctx->threshold[quadrant];
            BlockList list;
            ResetBlockList(&list);
            for (int row = r0 + 15; row <= r0 + 46; ++row) {
                for (int col = c0 + 46; col <= c0 + 77; ++col) {
                    const int32_t resp = ResponseAt(map, col, row);
                    int ox;
                    int oy;
                    // The tests run from cheap to costly, and ox and oy are set only once the last
                    // one succeeds.
                    if (resp < threshold || !IsLocalMax(map, col, row) || !SubPixelOffset(map, col, row, &ox, &oy)) {
                        continue;
                    }
                    // Taken from the unrefined pixel, so a sub-pixel shift cannot move the point
                    // to another block. At width 640 a tile at r0 = 64, c0 = 96 gets 17 x 2 + 3 =
                    // 37.
                    const int block = (width / 32 - 3) * ((row - 15) / 32) + (col - 46) / 32;
                    InsertCandidate(&list, SurfCandidate{64 * col + ox, 64 * row + oy, kSurfFilterSize, resp,
                                                         static_cast<uint16_t>(block)});
                }
            }
            for (int i = list.filled - 1; i >= 0; --i) {  // weakest first
                candidates[n++] = list.entry[i];
                (RightHalf(list.entry[i].x, width) ? right : left) += 1;
            }
        }
        // The last band of the top half, at r0 = 192 for height 448. Its end stores the top counts
        // and restarts the counters for the bottom half.
        if (r0 == height / 2 - 32) {
            ctx->quadCount[kSurfTopLeft] = left;
            ctx->quadCount[kSurfTopRight] = right;
            left = 0;
            right = 0;
        }
    }
    ctx->quadCount[kSurfBottomLeft] = left;
    ctx->quadCount[kSurfBottomRight] = right;
    *count = n;
}

int SurfCapQuadCounts(SurfContext* ctx)
{
    for (int half = 0; half < 4; half += 2) {
        const int sum = ctx->quadCount[half] + ctx->quadCount[half + 1];
        if (sum > kHalfCap) {
            // Takes the same amount from both sides and leaves 2803 or 2804: a sum of 3000 gives a
            // cut of 98 each and 2804 remain. Only the counts change here; SurfDetect shortens the
            // list to the returned total.
            const int cut = (sum - (kHalfCap - 1)) / 2;
            ctx->quadCount[half] -= cut;
            ctx->quadCount[half + 1] -= cut;
        }
    }
    return ctx->quadCount[0] + ctx->quadCount[1] + ctx->quadCount[2] + ctx->quadCount[3];
}

// Sets two things per quadrant: the threshold the next detection on this context starts from, and
// the selection level for the current candidates.
void SurfAdaptThresholds(SurfContext* ctx, const SurfCandidate* candidates, int count, int32_t selection[4])
{
    for (int q = 0; q < 4; ++q) {
        const int n = ctx->quadCount[q];
        const int64_t t = ctx->threshold[q];
        if (n <= 400) {
            // With 400 or fewer, every candidate of positive response is kept. Below 350 the
            // stored threshold also drops by an eighth, from 38800 to 33950, which takes effect
            // only at the next detection.
            selection[q] = 0;
            if (n < 350) {
                ctx->threshold[q] = static_cast<int32_t>(t - t / 8);
            }
            continue;
        }
        int64_t level = std::min(t + t / 8, kThresholdMax);
        int above = CountAbove(ctx, candidates, count, q, level);
        for (int round = 0; round < kAdaptRounds && std::abs(above - kTargetPerQuadrant) >= kTargetTolerance; ++round) {
            // Steps are an eighth of the current level, so a step up and one down do not cancel
            // (1000 goes to 1125, then to 985) and the search reaches new levels. The minimum of 1
            // keeps small levels moving.
            const int64_t step = std::max<int64_t>(level / 8, 1);
            level = above < kTargetPerQuadrant ? level - step : level + step;
            level = std::min(std::max<int64_t>(level, INT32_MIN / 2), kThresholdMax);
            above = CountAbove(ctx, candidates, count, q, level);
        }
        ctx->threshold[q] = static_cast<int32_t>(level);
        selection[q] = static_cast<int32_t>(level);
    }
}

void SurfKeepPoints(const SurfContext* ctx, const SurfCandidate* candidates, int count, const int32_t selection[4],
                    SurfFeatureSet* set)
{
    int kept = 0;
    for (int i = 0; i < count && kept < kSurfMaxPoints; ++i) {
        const SurfCandidate& c = candidates[i];
        // Dropping equal responses matches CountAbove.
        if (c.response <= selection[SurfCandidateQuadrant(ctx, &c)]) {
            continue;
        }
        set->points[3 * kept] = c.x;
        set->points[3 * kept + 1] = c.y;
        set->points[3 * kept + 2] = c.scale;
        if (c.block < kSurfMaxBlocks) {
            // Counts must start at zero, which SurfDetect ensures. GetIpoints delivers at most
            // seven candidates per block, so the byte cannot overflow.
            set->blockCount[c.block] += 1;
        }
        ++kept;
    }
    set->count = kept;
}

// Each step needs the result of the one before. The set's count is written only by SurfKeepPoints,
// so an earlier failure leaves it unchanged.
int SurfDetect(SurfContext* ctx, SurfFeatureSet* set)
{
    if (ctx == nullptr || set == nullptr || ctx->responses.data == nullptr) {
        return -989;
    }
    SurfIntegralImage(ctx);
    SurfComputeResponses(ctx, kSurfFilterSize);
    const int blocks = std::max(ctx->height / 32 - 1, 0) * std::max(ctx->width / 32 - 3, 0);
    // Room for the most GetIpoints can deliver: 640 x 448 has 13 x 17 = 221 blocks, hence 1547
    // candidates. The extra one keeps the size above zero.
    auto* candidates = static_cast<SurfCandidate*>(SurfAllocate(sizeof(SurfCandidate) * (blocks * kSurfBlockKeep + 1)));
    if (candidates == nullptr) {
        printf("surf_tensilica: malloc failed!\n");
        return -1000;
    }
    int n = 0;
    GetIpoints(ctx, candidates, &n);
    // When a half was capped, this drops candidates from the end of the list, which are those of
    // the lowest bands.
    n = std::min(n, SurfCapQuadCounts(ctx));
    int32_t selection[4];
    SurfAdaptThresholds(ctx, candidates, n, selection);
    if (memset_s(set->blockCount, sizeof(set->blockCount), 0, sizeof(set->blockCount)) != 0) {
        g_surfFree(candidates);
        return -989;
    }
    SurfKeepPoints(ctx, candidates, n, selection, set);
    g_surfFree(candidates);
    printf("Reference Key points count=%d\n", set->count);
    return 0;
}

// Averages a 21 x 21 grid of s x s pixel cells around the point, takes 20 x 20 differences between
// neighbouring cells and sums them over 4 x 4 regions. When the cell size or image is empty, the
// descriptor stays all zero.
void SurfPointDescriptor(const SurfPlaneU8* image, int32_t x, int32_t y, int32_t scale, int32_t* desc)
{
    std::fill(desc, desc + kSurfDescLen, 0);
    // Cell side in pixels: scale 21 gives 2.8 + 0.5, truncated to 3.
    const int s = static_cast<int>(static_cast<float>(scale) * 0.13333334f + 0.5f);
    if (s <= 0 || image->width <= 0 || image->height <= 0) {
        return;
    }
    // 672 is 10.5 cells in 1/64 px, half the grid. For x = 6400 (column 100) and s = 3 the grid
    // starts at column 69 and its 63 columns are centred on 100.
    const int px0 = static_cast<int>(FloorShift(int64_t{x} - 672 * s + 64, 6));
    const int py0 = static_cast<int>(FloorShift(int64_t{y} - 672 * s + 64, 6));
    const int64_t inv = 65536 / (s * s);
    int G[21][21];
    for (int i = 0; i < 21; ++i) {
        for (int j = 0; j < 21; ++j) {
            int64_t sum = 0;
            for (int u = 0; u < s; ++u) {
                // Clamping repeats the edge pixels where the grid reaches beyond the image.
                const int py = std::min(std::max(py0 + i * s + u, 0), image->height - 1);
                const uint8_t* row = image->data + static_cast<size_t>(py) * image->stride;
                for (int v = 0; v < s; ++v) {
                    sum += row[std::min(std::max(px0 + j * s + v, 0), image->width - 1)];
                }
            }
            // Cell mean by a rounded 16-bit reciprocal: nine pixels of 100 give (900 x 7281 +
            // 32768) >> 16 = 100.
            G[i][j] = s == 1 ? static_cast<int>(sum) : static_cast<int>((sum * inv + 32768) >> 16);
        }
    }
    for (int i = 0; i < 20; ++i) {
        for (int j = 0; j < 20; ++j) {
            const int dx = G[i][j + 1] + G[i + 1][j + 1] - G[i][j] - G[i + 1][j];
            const int dy = G[i + 1][j] + G[i + 1][j + 1] - G[i][j] - G[i][j + 1];
            // Each region covers 5 x 5 differences and owns four values: i = 7, j = 12 falls in
            // row 1, column 2, starting at index 24.
            int32_t* sub = desc + 4 * ((i / 5) * 4 + j / 5);
            sub[0] += dx;
            sub[1] += dy;
            sub[2] += std::abs(dx);
            sub[3] += std::abs(dy);
        }
    }
    int64_t total = 0;
    for (int k = 0; k < kSurfDescLen; ++k) {
        total += std::abs(desc[k]);
    }
    // The factor is negative and shrinks as the total grows, which evens out contrast. The added 1
    // avoids dividing by zero on a flat patch. A total of 4095 gives f = -524288, so an entry of
    // 100 becomes -6400.
    const int64_t f = static_cast<int32_t>(INT64_C(-2147483648) / (total + 1));
    for (int k = 0; k < kSurfDescLen; ++k) {
        desc[k] = static_cast<int32_t>(FloorShift(desc[k] * f, 13));
    }
}

int SurfDescribe(const SurfContext* ctx, SurfFeatureSet* set)
{
    if (ctx == nullptr || set == nullptr || ctx->image.data == nullptr) {
        return -989;
    }
    // The set's arrays must hold set->count points; SurfKeepPoints limits that to kSurfMaxPoints.
    for (int i = 0; i < set->count; ++i) {
        SurfPointDescriptor(&ctx->image, set->points[3 * i], set->points[3 * i + 1], set->points[3 * i + 2],
                            set->descriptors + kSurfDescLen * i);
    }
    return 0;
}

int SurfDetectAndDescribe(const SurfImage* image, SurfFeatureSet* set, SurfContext* ctx)
{
    int ret = SurfInitParams(image, ctx);
    if (ret == 0) {
        ret = SurfDetect(ctx, set);
    }
    if (ret == 0) {
        ret = SurfDescribe(ctx, set);
    }
    // Runs after a failure too: set-up leaves either null or owned pointers, and a null context is
    // ignored. Afterwards the context still holds the quadrant counts and thresholds, but no
    // buffers.
    SurfReleaseParams(ctx);
    return ret;
}
