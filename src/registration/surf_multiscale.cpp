/*
 * Finds blob-like points in an 8-bit image at several filter sizes and gives each point an upright
 * descriptor, mostly in integer arithmetic. GetSurfFeature drives the work: it lays the integral
 * image, a layer table and the response maps into the caller's work area, fills the maps from the
 * integral image, then searches each middle layer for maxima against the layers below and above.
 * Descriptors are sampled from the image itself, not from the maps. The integral image must be
 * complete before any map is filled, and the three maps of a search before that search.
 * SurfMultiScaleWorkBytes has to count the same pieces that GetSurfFeature carves.
 */
#include "registration/surf_multiscale.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "common/log.h"
#include "common/real_to_int.h"
#include "common/securec.h"
#include "registration/surf_detector.h"

namespace {

constexpr int32_t kGaussQuarter[10][10] = {
    {62, 142, 295, 562, 974, 1542, 2227, 2933, 3525, 3864},
    {142, 324, 675, 1284, 2227, 3525, 5089, 6703, 8054, 8829},
    {295, 675, 1407, 2676, 4642, 7348, 10609, 13973, 16790, 18405},
    {562, 1284, 2676, 5089, 8829, 13973, 20175, 26574, 31932, 35003},
    {974, 2227, 4642, 8829, 15317, 24243, 35003, 46105, 55399, 60727},
    {1542, 3525, 7348, 13973, 24243, 38369, 55399, 72970, 87681, 96114},
    {2227, 5089, 10609, 20175, 35003, 55399, 79988, 105357, 126598, 138773},
    {2933, 6703, 13973, 26574, 46105, 72970, 105357, 138773, 166750, 182787},
    {3525, 8054, 16790, 31932, 55399, 87681, 126598, 166750, 200367, 219637},
    {3864, 8829, 18405, 35003, 60727, 96114, 138773, 182787, 219637, 240761},
};

struct GaussTable {
    int32_t w[kSurfGaussSide * kSurfGaussSide];
    GaussTable()
    {
        for (int i = 0; i < kSurfGaussSide; ++i) {
            for (int j = 0; j < kSurfGaussSide; ++j) {
                // The quarter is mirrored about both axes: row 12 reads quarter row min(12, 7) =
                // 7, and rows 9 and 10 share the largest weights.
                w[i * kSurfGaussSide + j] = kGaussQuarter[std::min(i, 19 - i)][std::min(j, 19 - j)];
            }
        }
    }
};

// Clamps instead of wrapping, so an extreme response or coordinate keeps its sign when it is
// stored in 32 bits.
int32_t Saturate(int64_t v) { return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(v, INT32_MIN), INT32_MAX)); }

// Rounds towards minus infinity where plain division rounds towards zero: -300 / 256 gives -1 with
// a remainder, so the result is -2. Window origins left of or above the image need this to stay on
// the same pixel grid as positive ones.
int64_t FloorDiv(int64_t a, int64_t b)
{
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Sums a w x h rectangle with four reads, whatever its size. The integral image has a zero row and
// column in front, so x0 + w may equal the image width. Nothing is checked here; callers keep the
// box inside. Widening the first term makes the whole expression 64-bit.
int64_t Box(const int32_t* ii, int st, int x0, int y0, int w, int h)
{
    return int64_t{ii[(y0 + h) * st + x0 + w]} - ii[y0 * st + x0 + w] - ii[(y0 + h) * st + x0] + ii[y0 * st + x0];
}

int32_t At(const SurfMsLayer* l, int r, int c) { return l->map[r * l->width + c]; }

// Strictly greater than its 26 neighbours.
bool IsExtremum(const SurfMsLayer* below, const SurfMsLayer* mid, const SurfMsLayer* above, int r, int c)
{
    const int32_t v = At(mid, r, c);
    for (const SurfMsLayer* l : {below, mid, above}) {
        for (int dr = -1; dr <= 1; ++dr) {
            for (int dc = -1; dc <= 1; ++dc) {
                // Using >= rejects ties too, so a plateau of equal responses yields no point. The
                // caller keeps r and c at least one cell away from the map edges.
                if ((l != mid || dr != 0 || dc != 0) && At(l, r + dr, c + dc) >= v) {
                    return false;
                }
            }
        }
    }
    return true;
}

using Wide = __int128;

// Expands along the first row. The 128-bit type is needed because second differences of 32-bit
// responses can reach about 2^33, and a product of three of them about 2^99.
Wide Det3(const Wide m[3][3])
{
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Cramer's rule for H o = -g, offsets in 1/256 of a step; false when dropped.
bool SolveOffsets(const int64_t H[3][3], const int64_t g[3], int64_t off[3])
{
    Wide m[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            m[i][j] = H[i][j];
        }
    }
    // Dividing by det / 256 makes each quotient come out in 1/256 steps without a fraction type.
    // With H = diag(-1000, -1000, -1000) and g = (250, 0, 0), det is -10^9, shifted to -3906250;
    // the first numerator is -250000000 and the offset 64, a quarter step. A positive determinant
    // below 256 shifts to 0 and is dropped.
    const Wide det = Det3(m) >> 8;
    if (det == 0) {
        return false;
    }
    for (int k = 0; k < 3; ++k) {
        Wide mk[3][3];
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                // Column k is replaced by -g, as Cramer's rule asks, while the other columns stay.
                mk[i][j] = j == k ? -Wide{g[i]} : m[i][j];
            }
        }
        const Wide o = Det3(mk) / det;
        // An offset of more than one step means the peak belongs to another cell or layer, so the
        // point is dropped rather than moved there.
        if (o < -256 || o > 256) {
            return false;
        }
        off[k] = static_cast<int64_t>(o);
    }
    return true;
}

// Refines a maximum into a point; false when dropped.
bool Interpolate(const SurfMsLayer* b, const SurfMsLayer* m, const SurfMsLayer* a, int r, int c, SurfMsPoint* p)
{
    const int64_t v = At(m, r, c);
    // Central differences in column, row and layer order; the Hessian below uses the same order,
    // so off[0], off[1] and off[2] are x, y and scale. The first operand is widened so that no
    // difference overflows 32 bits.
    const int64_t g[3] = {(int64_t{At(m, r, c + 1)} - At(m, r, c - 1)) / 2,
                          (int64_t{At(m, r + 1, c)} - At(m, r - 1, c)) / 2,
                          (int64_t{At(a, r, c)} - At(b, r, c)) / 2};
    const int64_t dxx = int64_t{At(m, r, c + 1)} + At(m, r, c - 1) - 2 * v;
    const int64_t dyy = int64_t{At(m, r + 1, c)} + At(m, r - 1, c) - 2 * v;
    const int64_t dss = int64_t{At(a, r, c)} + At(b, r, c) - 2 * v;
    const int64_t dxy =
        (int64_t{At(m, r + 1, c + 1)} - At(m, r + 1, c - 1) - At(m, r - 1, c + 1) + At(m, r - 1, c - 1)) / 4;
    const int64_t dxs = (int64_t{At(a, r, c + 1)} - At(a, r, c - 1) - At(b, r, c + 1) + At(b, r, c - 1)) / 4;
    const int64_t dys = (int64_t{At(a, r + 1, c)} - At(a, r - 1, c) - At(b, r + 1, c) + At(b, r - 1, c)) / 4;
    const int64_t H[3][3] = {{dxx, dxy, dxs}, {dxy, dyy, dys}, {dxs, dys, dss}};
    int64_t off[3];
    if (!SolveOffsets(H, g, off)) {
        return false;
    }
    const int step = m->step;
    const int size = m->filterSize;
    const int Y = (size / 2) / step;
    // This is the centre of the filter box, top-left plus (size - 1) / 2, in 1/256 px. For step 1,
    // size 15 and c = 20, Y is 7 and the box starts at 13, giving 256 * 13 + 1920 - 128 = 5120,
    // which is pixel 20.
    p->rawX = Saturate(int64_t{256} * step * (c - Y) + 128 * size - 128);
    p->rawY = Saturate(int64_t{256} * step * (r - Y) + 128 * size - 128);
    p->x = Saturate(p->rawX + step * off[0]);
    p->y = Saturate(p->rawY + step * off[1]);
    p->response = static_cast<int32_t>(v);
    // Layer sizes are evenly spaced within an octave, so the gap to the layer below serves for
    // both directions. The 128 rounds: size 15 over size 9 with offset 128 gives 15 + ((6 * 128 +
    // 128) >> 8) = 18.
    p->scale = Saturate(size + (((size - b->filterSize) * off[2] + 128) >> 8));
    return true;
}

// Maxima of the middle layer above t, in row and column order, appended up to the cap.
void SearchLayer(const SurfMsLayer* b, const SurfMsLayer* m, const SurfMsLayer* a, int width, int height, int32_t t,
                 SurfMsPoint* points, int* count)
{
    const int step = m->step;
    // The layer above has the largest filter and so the widest zero margin, which sets the border
    // for all three. One more cell keeps the neighbours inside computed responses. For width 100,
    // step 1 and an upper filter of 21, the border is 10 and columns 11 to 88 are searched; the
    // second bound keeps c + 1 inside the map.
    const int border = (a->filterSize / 2) / step;
    const int lastRow = std::min((height - 1) / step - (border + 1), m->height - 2);
    const int lastCol = std::min((width - 1) / step - (border + 1), m->width - 2);
    for (int r = border + 1; r <= lastRow; ++r) {
        for (int c = border + 1; c <= lastCol; ++c) {
            // Checked before the slot is touched, because Interpolate writes straight into
            // points[*count]. A dropped candidate leaves the count alone and its slot is used
            // again.
            if (*count >= kSurfMaxPoints) {
                return;
            }
            if (At(m, r, c) <= t || !IsExtremum(b, m, a, r, c)) {
                continue;
            }
            if (Interpolate(b, m, a, r, c, &points[*count])) {
                ++*count;
            }
        }
    }
}

// One extra layer below and one above, so that the first and last middle layers also have both
// neighbours.
int LayerCount(int layers) { return layers + 2; }

// Each piece of the work area starts 16-byte aligned.
size_t Carve(size_t bytes) { return (bytes + 15) & ~size_t{15}; }

// Octave 0 gives 9, 15, 21, 27 and octave 1 gives 18, 30, 42, 54. Every size stays a multiple of
// 3, which the three-lobe filters rely on.
int LayerSize(int l, int octave) { return (l == 0 ? 9 : 6 * (l - 1) + 15) << octave; }

}  // namespace

const int32_t* SurfGaussianTable()
{
    // Built once on the first call; the returned pointer stays valid for the rest of the program
    // and must not be freed.
    static const GaussTable table;
    return table.w;
}

// Returns 0 for arguments it refuses, which GetSurfFeature treats as a failure. The leading 15
// bytes pay for aligning an arbitrary start address. For 640 x 480 with one octave and two middle
// layers the sum is 15 + 1233296 + 128 + 4 * 1228800 = 6148639.
size_t SurfMultiScaleWorkBytes(int width, int height, int octaves, int layers)
{
    if (width <= 0 || height <= 0 || octaves <= 0 || layers <= 0 || octaves > 16) {
        return 0;
    }
    size_t bytes = 15 + Carve(static_cast<size_t>(width + 1) * (height + 1) * sizeof(int32_t));
    bytes += Carve(static_cast<size_t>(octaves) * LayerCount(layers) * sizeof(SurfMsLayer));
    for (int k = 0; k < octaves; ++k) {
        bytes += LayerCount(layers) * Carve(static_cast<size_t>(width >> k) * (height >> k) * sizeof(int32_t));
    }
    return bytes;
}

int SurfMsIntegral(const SurfMsImage* image, int32_t* integral)
{
    const int w = image->width;
    const int st = w + 1;
    // Only the top border row is cleared here; the left border is written as each row starts. Rows
    // {1, 2} and {3, 4} become {0, 0, 0}, {0, 1, 3} and {0, 4, 10}.
    if (memset_s(integral, st * sizeof(int32_t), 0, st * sizeof(int32_t)) != 0) {
        return -989;
    }
    for (int y = 0; y < image->height; ++y) {
        const uint8_t* row = image->data + static_cast<ptrdiff_t>(y) * image->stride;
        int32_t run = 0;
        integral[(y + 1) * st] = 0;
        for (int x = 0; x < w; ++x) {
            run += row[x];
            integral[(y + 1) * st + x + 1] = integral[y * st + x + 1] + run;
        }
    }
    return 0;
}

void SurfMsLayerResponses(const int32_t* ii, int width, int height, SurfMsLayer* layer)
{
    const int z = layer->filterSize;
    const int step = layer->step;
    const int g = z / 3;
    const int m = z - 2 * ((4 * z + 9) / 18);
    const int64_t P = int64_t{g} * g * g * g;
    const int64_t n = int64_t{g} * m;
    // Q and R normalise by lobe area: up to truncation Q is 2^20 / n^2 and R is 0.81 * 2^20 / P.
    // After the shift by 16 the result is 16 times (Dxx Dyy - 0.81 Dxy^2) on area-normalised sums,
    // which is why GetSurfFeature multiplies the threshold by 16. For z = 9, g is 3, m is 5, Q is
    // 4660 and R is 10485.
    const int64_t w = (n * n * P * 100) >> 4;
    const int64_t Q = P * 6553600 / w;
    const int64_t R = n * n * 5308416 / w;
    const int Y = (z / 2) / step;
    const int st = width + 1;
    for (int r = 0; r < layer->height; ++r) {
        for (int c = 0; c < layer->width; ++c) {
            const int x0 = step * (c - Y);
            const int y0 = step * (r - Y);
            int32_t& out = layer->map[r * layer->width + c];
            if (x0 < 0 || y0 < 0 || x0 + z > width || y0 + z > height) {
                out = 0;
                continue;
            }
            const int cx = x0 + z / 2;
            const int cy = y0 + z / 2;
            // Subtracting the middle lobe three times gives it weight -2 against +1 for the outer
            // two, so with z = 3g a flat area sums to zero.
            const int64_t dyy = Box(ii, st, cx - m / 2, y0, m, z) - 3 * Box(ii, st, cx - m / 2, cy - g / 2, m, g);
            const int64_t dxx = Box(ii, st, x0, cy - m / 2, z, m) - 3 * Box(ii, st, cx - g / 2, cy - m / 2, g, m);
            const int64_t dxy = Box(ii, st, cx - g, cy - g, g, g) + Box(ii, st, cx + 1, cy + 1, g, g) -
                                Box(ii, st, cx + 1, cy - g, g, g) - Box(ii, st, cx - g, cy + 1, g, g);
            // 64-bit products: Q Dxx Dyy and R Dxy^2 pass 32 bits at every size.
            const int64_t v = ((Q * dxx * dyy) >> 16) - ((R * dxy * dxy) >> 16);
            out = Saturate(v);
        }
    }
}

int GenerateDiscriptorSimple(const SurfMsPoint* points, int32_t* descriptors, const SurfMsParams* params,
                             const SurfMsImage* image, int count)
{
    (void)params;
    if (count <= 0) {
        return 0;
    }
    const size_t bytes = static_cast<size_t>(count) * kSurfDescLen * sizeof(int32_t);
    if (memset_s(descriptors, bytes, 0, bytes) != 0) {
        return -989;
    }
    int maxStep = 0;
    for (int i = 0; i < count; ++i) {
        // Cell side in pixels, 2/15 of the filter size rounded to nearest: scale 15 gives 2. The
        // largest one sizes a single patch buffer shared by all points, so this formula must match
        // the one in the loop below.
        maxStep = std::max(maxStep, static_cast<int>(static_cast<float>(points[i].scale) * 0.13333334f + 0.5f));
    }
    if (maxStep <= 0) {
        return 0;
    }
    const int side = 21 * maxStep;
    auto* patch = static_cast<uint8_t*>(g_surfAlloc(static_cast<size_t>(side) * side));
    if (patch == nullptr) {
        LOGE("GETFEATURE_SURF: malloc failed!");
        return -1000;
    }
    const int32_t* W = SurfGaussianTable();
    for (int p = 0; p < count; ++p) {
        const int s = static_cast<int>(static_cast<float>(points[p].scale) * 0.13333334f + 0.5f);
        // A point without a usable cell size keeps its cleared descriptor, so point and descriptor
        // indices still agree.
        if (s <= 0) {
            continue;
        }
        const int n = 21 * s;
        // Half the window, 21 * s / 2 px, is 21 * s * 128 in 1/256 px. With x = 25600 (pixel 100)
        // and s = 2 this gives (25600 - 5376 + 256) / 256 = 80.
        const int px0 = static_cast<int>(FloorDiv(int64_t{points[p].x} - int64_t{21} * s * 128 + 256, 256));
        const int py0 = static_cast<int>(FloorDiv(int64_t{points[p].y} - int64_t{21} * s * 128 + 256, 256));
        for (int i = 0; i < n; ++i) {
            // Clamping repeats the border pixels where the window leaves the image, so points near
            // an edge still get a full patch.
            const int64_t yy = std::min<int64_t>(std::max<int64_t>(int64_t{py0} + i, 0), image->height - 1);
            const uint8_t* row = image->data + yy * image->stride;
            for (int j = 0; j < n; ++j) {
                patch[i * n + j] = row[std::min<int64_t>(std::max<int64_t>(int64_t{px0} + j, 0), image->width - 1)];
            }
        }
        // Reciprocal of the cell area in 16-bit fixed point. For s = 2 it is 16384, and a cell sum
        // of 400 becomes (400 * 16384 + 32768) >> 16 = 100.
        const int64_t inv = 65536 / (s * s);
        int G[21][21];
        for (int i = 0; i < 21; ++i) {
            for (int j = 0; j < 21; ++j) {
                int64_t sum = 0;
                for (int u = 0; u < s; ++u) {
                    for (int v = 0; v < s; ++v) {
                        sum += patch[(i * s + u) * n + j * s + v];
                    }
                }
                G[i][j] = static_cast<int>((sum * inv + 32768) >> 16);
            }
        }
        int64_t acc[kSurfDescLen] = {};
        for (int i = 0; i < 20; ++i) {
            for (int j = 0; j < 20; ++j) {
                const int64_t wt = W[i * kSurfGaussSide + j];
                const int64_t dx = (G[i][j + 1] + G[i + 1][j + 1] - G[i][j] - G[i + 1][j]) * wt;
                const int64_t dy = (G[i + 1][j] + G[i + 1][j + 1] - G[i][j] - G[i][j + 1]) * wt;
                // Each of the 4 x 4 sub-regions covers 5 x 5 gradients and owns four sums: i = 7,
                // j = 12 falls in sub-region 1 * 4 + 2 = 6 and adds to values 24 to 27.
                int64_t* sub = acc + 4 * ((i / 5) * 4 + j / 5);
                sub[0] += dx;
                sub[1] += dy;
                sub[2] += dx < 0 ? -dx : dx;
                sub[3] += dy < 0 ? -dy : dy;
            }
        }
        double sq = 0.0;
        for (int64_t v : acc) {
            const double q = static_cast<double>(v) / 256.0;
            sq += q * q;
        }
        // The small constant keeps a flat patch, whose sums are all zero, from dividing zero by
        // zero; its descriptor is zero.
        const double norm = std::sqrt(sq) + 1.1920929e-7;
        int32_t* d = descriptors + kSurfDescLen * p;
        for (int k = 0; k < kSurfDescLen; ++k) {
            d[k] = static_cast<int32_t>(static_cast<double>(acc[k]) * 32768.0 / norm);
        }
    }
    g_surfFree(patch);
    return 0;
}

int GetSurfFeature(const SurfMsImage* image, SurfMsOutput* out, const SurfMsParams* params)
{
    if (image == nullptr || out == nullptr || params == nullptr || image->data == nullptr || params->work == nullptr ||
        image->stride < image->width) {
        return -989;
    }
    const int W = image->width;
    const int H = image->height;
    const size_t need = SurfMultiScaleWorkBytes(W, H, params->octaves, params->layers);
    if (need == 0 || params->workBytes < need) {
        LOGE("registration_surf: work area too small (%zu of %zu bytes)", params->workBytes, need);
        return -1000;
    }
    // Moves the start up to the next 16-byte boundary: an address ending in 5 advances by 11, an
    // aligned one by 0.
    uint8_t* work = params->work + ((16 - reinterpret_cast<uintptr_t>(params->work) % 16) % 16);
    auto* integral = reinterpret_cast<int32_t*>(work);
    work += Carve(static_cast<size_t>(W + 1) * (H + 1) * sizeof(int32_t));
    if (SurfMsIntegral(image, integral) != 0) {
        return -989;
    }
    const int perOctave = LayerCount(params->layers);
    auto* table = reinterpret_cast<SurfMsLayer*>(work);
    work += Carve(static_cast<size_t>(params->octaves) * perOctave * sizeof(SurfMsLayer));
    for (int k = 0; k < params->octaves; ++k) {
        for (int l = 0; l < perOctave; ++l) {
            SurfMsLayer* layer = &table[k * perOctave + l];
            *layer = SurfMsLayer{reinterpret_cast<int32_t*>(work), LayerSize(l, k), 1 << k, W >> k, H >> k, {0, 0}};
            work += Carve(static_cast<size_t>(layer->width) * layer->height * sizeof(int32_t));
            // Every octave reads the full-size integral image; only the filter size and the
            // sampling step grow.
            SurfMsLayerResponses(integral, W, H, layer);
        }
    }
    const int32_t t = RealToInt(static_cast<double>(params->threshold) * 16.0 + 0.5);
    int count = 0;
    for (int k = 0; k < params->octaves; ++k) {
        const SurfMsLayer* o = &table[k * perOctave];
        for (int l = 1; l <= params->layers; ++l) {
            if (o[l].width < 3 || o[l].height < 3) {
                continue;
            }
            // Octaves share one count and one cap, so the finer ones, searched first, take the
            // slots first.
            SearchLayer(&o[l - 1], &o[l], &o[l + 1], W, H, t, out->points, &count);
        }
    }
    // Stored before the descriptors are made, so points and count are set even when that last step
    // fails.
    out->count = count;
    LOGI("registration_surf: key_points number:%d\n", count);
    return GenerateDiscriptorSimple(out->points, out->descriptors, params, image, count);
}
