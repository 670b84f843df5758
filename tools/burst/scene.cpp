/*
 * Computes the linear radiance seen at a point of a view and averages it into an image for each
 * frame. MakeScene or MakeMapScene first fills a Scene with a built-in name or a loaded map.
 * RenderView then takes every sample point back to the reference frame through the inverted
 * motion, tests it against the moving disc, and otherwise asks SceneRadiance, which reads the map
 * if there is one and else calls the named drawing function. The drawing functions depend on
 * nothing but position and size, so row bands can run in parallel without locks, and all frames of
 * a burst see the same scene.
 */
#include "burst/scene.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "burst/motion.h"
#include "burst/parallel.h"

namespace burst {

namespace {

// ---- texture ----

double Hash(int64_t ix, int64_t iy, uint32_t salt)
{
    // Negative cell numbers wrap to large unsigned values, so points outside the view hash as well
    // as those inside. The salt keeps uses of the same cell apart.
    uint64_t h = static_cast<uint64_t>(ix) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(iy) * 0xC2B2AE3D27D4EB4Full ^
                 (static_cast<uint64_t>(salt) << 32);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0);
}

// The slope is 0 at t = 0 and t = 1, so neighbouring noise cells meet without a crease.
double Smooth(double t)
{
    return t * t * (3.0 - 2.0 * t);
}

// Lattice noise in [0, 1) with cells of `cell` pixels.
double ValueNoise(double x, double y, double cell, uint32_t salt)
{
    const double fx = x / cell;
    const double fy = y / cell;
    // floor, not a cast: a cast would round -0.5 to 0 and make the cells on both sides of zero
    // share a number, with a negative fraction.
    const double x0 = std::floor(fx);
    const double y0 = std::floor(fy);
    const double tx = Smooth(fx - x0);
    const double ty = Smooth(fy - y0);
    const int64_t ix = static_cast<int64_t>(x0);
    const int64_t iy = static_cast<int64_t>(y0);
    const double a = Hash(ix, iy, salt);
    const double b = Hash(ix + 1, iy, salt);
    const double c = Hash(ix, iy + 1, salt);
    const double d = Hash(ix + 1, iy + 1, salt);
    return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}

// The weights add up to 1, so the sum keeps the range of ValueNoise; the finest cells, 3 pixels
// wide, count the most.
double Texture(double x, double y)
{
    return 0.5 * ValueNoise(x, y, 3.0, 1) + 0.3 * ValueNoise(x, y, 9.0, 2) + 0.2 * ValueNoise(x, y, 27.0, 3);
}

void Set(float rgb[3], double r, double g, double b)
{
    rgb[0] = static_cast<float>(r);
    rgb[1] = static_cast<float>(g);
    rgb[2] = static_cast<float>(b);
}

void SetGrey(float rgb[3], double level)
{
    Set(rgb, level, level, level);
}

// Half-open, so boxes that share an edge never both claim a point. A hit also proves the box has a
// positive size, which lets callers divide by its width and height.
bool Inside(double x, double y, double left, double top, double right, double bottom)
{
    return x >= left && x < right && y >= top && y < bottom;
}

// ---- the elements of the built-in scenes ----

double SrgbToLinear(int value)
{
    const double c = value / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The 24 patches of a colour rendition chart (8-bit sRGB), row by row.
const unsigned char kChartSrgb[24][3] = {
    {115, 82, 68},   {194, 150, 130}, {98, 122, 157},  {87, 108, 67},   {133, 128, 177}, {103, 189, 170},
    {214, 126, 44},  {80, 91, 166},   {193, 90, 99},   {94, 60, 108},   {157, 188, 64},  {224, 163, 46},
    {56, 61, 150},   {70, 148, 73},   {175, 54, 60},   {231, 199, 31},  {187, 86, 149},  {8, 133, 161},
    {243, 243, 242}, {200, 200, 200}, {160, 160, 160}, {122, 122, 121}, {85, 85, 85},    {52, 52, 52},
};

// A 6 x 4 chart in the box; false outside it. Patches fill 80 % of their cells.
bool Chart(double x, double y, double left, double top, double right, double bottom, double light, float rgb[3])
{
    if (!Inside(x, y, left, top, right, bottom)) {
        return false;
    }
    const double cellW = (right - left) / 6.0;
    const double cellH = (bottom - top) / 4.0;
    // The min guards against rounding just inside the right edge, where the quotient could come
    // out as 6 and index past the row.
    const int col = std::min(5, static_cast<int>((x - left) / cellW));
    const int row = std::min(3, static_cast<int>((y - top) / cellH));
    const double fx = (x - left) / cellW - col;
    const double fy = (y - top) / cellH - row;
    // The gap between patches is 0.1 of a cell on each side and nearly black, scaled by the same
    // light as the patches.
    if (fx < 0.1 || fx >= 0.9 || fy < 0.1 || fy >= 0.9) {
        SetGrey(rgb, 0.006 * light);
        return true;
    }
    const unsigned char* c = kChartSrgb[row * 6 + col];
    Set(rgb, light * SrgbToLinear(c[0]), light * SrgbToLinear(c[1]), light * SrgbToLinear(c[2]));
    return true;
}

// 16 grey steps from 2^-11 to 2^4 across the box, `rows` rows of 16 / rows steps.
bool Steps(double x, double y, double left, double top, double right, double bottom, int rows, float rgb[3])
{
    if (!Inside(x, y, left, top, right, bottom)) {
        return false;
    }
    // rows must divide 16, or fewer than 16 steps are drawn; the scenes pass 1 and 2.
    const int perRow = 16 / rows;
    const int row = std::min(rows - 1, static_cast<int>((y - top) / ((bottom - top) / rows)));
    const int col = std::min(perRow - 1, static_cast<int>((x - left) / ((right - left) / perRow)));
    // With 2 rows there are 8 steps in each: the second row starts at 2^(8 - 11) = 0.125,
    // following 2^-4 at the end of the first.
    SetGrey(rgb, std::ldexp(1.0, row * perRow + col - 11));
    return true;
}

// Groups of bars with periods of 2, 3, 4, 6 and 8 pixels: vertical bars above the middle of the
// box, horizontal ones below.
bool Bars(double x, double y, double left, double top, double right, double bottom, float rgb[3])
{
    if (!Inside(x, y, left, top, right, bottom)) {
        return false;
    }
    static const double kPeriods[5] = {2, 3, 4, 6, 8};
    const int group = std::min(4, static_cast<int>((x - left) / ((right - left) / 5.0)));
    const double t = y < (top + bottom) / 2 ? x : y;
    // Adding 0.5 moves bar edges onto pixel borders: with period 2, pixel 0 spans 0 to 1 and is
    // dark, pixel 1 spans 1 to 2 and is bright. Bars are counted from the view's origin, not from
    // the box, so moving the box doesn't shift their phase.
    const double phase = std::floor((t + 0.5) / (kPeriods[group] / 2.0));
    SetGrey(rgb, static_cast<int64_t>(phase) % 2 == 0 ? 0.03 : 0.3);
    return true;
}

// The first element that claims the point paints it and returns, so the order of the tests is the
// order of depth. Every path inside the window's outer frame returns, and the wall is what remains
// at the end.
void Window(double x, double y, int w, int h, float rgb[3])
{
    const double left = 0.52 * w, right = 0.95 * w, top = 0.05 * h, bottom = 0.55 * h;
    const double frame = std::max(2.0, 0.015 * h);
    if (Inside(x, y, left - frame, top - frame, right + frame, bottom + frame)) {
        const double midX = (left + right) / 2;
        const double midY = 0.30 * h;
        // The crossbars reach half a frame width to each side of their middle line, which makes
        // them as thick as the border.
        if (!Inside(x, y, left, top, right, bottom) || std::fabs(x - midX) < frame / 2 ||
            std::fabs(y - midY) < frame / 2) {
            Set(rgb, 0.012, 0.011, 0.010);
            return;
        }
        // The sun, clipped in every frame, and its halo on the sky.
        const double sunX = 0.84 * w, sunY = 0.15 * h, sunR = 0.035 * h;
        const double d = std::hypot(x - sunX, y - sunY);
        if (d < sunR) {
            Set(rgb, 300.0, 285.0, 255.0);
            return;
        }
        // Skyline: blocks of random height with rows of lit and dark windows.
        const double block = 0.04 * w;
        const int64_t b = static_cast<int64_t>(std::floor(x / block));
        // A roof stands 0.10 to 0.24 of the window's height above its lower edge. At h = 384 the
        // window spans 19.2 to 211.2, so roofs lie between about 165 and 192, well below the sun.
        const double roof = bottom - (0.10 + 0.14 * Hash(b, 0, 7)) * (bottom - top);
        if (y >= roof) {
            const double cellW = std::max(3.0, 0.012 * w);
            const double cellH = std::max(4.0, 0.02 * h);
            const double cx = std::fmod(x, cellW) / cellW;
            // Rows are counted down from the block's own roof, columns from x = 0. y >= roof keeps
            // the remainder from going negative.
            const double cy = std::fmod(y - roof, cellH) / cellH;
            if (cx > 0.3 && cx < 0.8 && cy > 0.3 && cy < 0.8) {
                // Hashing the cell number gives all points of one window the same state; about 40
                // % are lit.
                const bool lit = Hash(static_cast<int64_t>(x / cellW), static_cast<int64_t>((y - roof) / cellH), 9) > 0.6;
                lit ? Set(rgb, 1.6, 1.3, 0.9) : Set(rgb, 0.06, 0.06, 0.07);
                return;
            }
            // The second hash argument is 1 here and 0 for the roof, so a block's brightness
            // doesn't follow its height.
            const double shade = 0.8 + 0.4 * Hash(b, 1, 7);
            Set(rgb, 0.32 * shade, 0.30 * shade, 0.28 * shade);
            return;
        }
        const double t = (y - top) / (bottom - top);
        // Runs from 2.5 at the top to 6 at the bottom. Full cloud reaches at most 1.3 * 6 = 7.8
        // before the halo: far above full scale at EV 0, but under it at an eighth of the
        // exposure.
        const double level = 2.5 + 3.5 * t;
        // d is at least sunR here, so the halo is 8 at the sun's rim and falls to 8 / e, about
        // 2.9, at 0.08 * h beyond it.
        const double halo = 8.0 * std::exp(-std::pow((d - sunR) / (0.08 * h), 2));
        // Noise up to 0.55 is clear sky, from 0.75 on full cloud, with a linear blend between.
        const double cloud = std::clamp((ValueNoise(x, y, 0.08 * w, 5) - 0.55) / 0.2, 0.0, 1.0);
        const double sky[3] = {0.55 * level, 0.75 * level, 1.0 * level};
        const double white = 1.3 * level;
        Set(rgb, sky[0] + (white - sky[0]) * cloud + halo, sky[1] + (white - sky[1]) * cloud + 0.95 * halo,
            sky[2] + (white - sky[2]) * cloud + 0.85 * halo);
        return;
    }
    if (Chart(x, y, 0.05 * w, 0.06 * h, 0.45 * w, 0.40 * h, 0.5, rgb) ||
        Steps(x, y, 0.05 * w, 0.60 * h, 0.95 * w, 0.70 * h, 1, rgb) ||
        Bars(x, y, 0.05 * w, 0.76 * h, 0.95 * w, 0.95 * h, rgb)) {
        return;
    }
    // The room: a dim, textured wall, lit more near the window.
    const double near = 1.0 + 1.5 * std::exp(-std::max(0.0, left - x) / (0.25 * w));
    const double level = (0.02 + 0.05 * Texture(x, y)) * near;
    Set(rgb, level, 0.85 * level, 0.7 * level);
}

void ChartScene(double x, double y, int w, int h, float rgb[3])
{
    if (Chart(x, y, 0.04 * w, 0.04 * h, 0.96 * w, 0.70 * h, 0.6, rgb) ||
        Steps(x, y, 0.04 * w, 0.74 * h, 0.96 * w, 0.96 * h, 2, rgb)) {
        return;
    }
    SetGrey(rgb, 0.02);
}

void RampScene(double x, double y, int w, int h, float rgb[3])
{
    if (Steps(x, y, 0.0, 0.0, w, 0.5 * h, 1, rgb)) {
        return;
    }
    // The exponent runs from -11 to 4 without steps, the same span as the steps above; the clamp
    // holds the end values beyond the view's sides.
    SetGrey(rgb, std::ldexp(1.0, -11) * std::pow(2.0, 15.0 * std::clamp((x + 0.5) / w, 0.0, 1.0)));
}

void DetailScene(double x, double y, int w, int h, float rgb[3])
{
    if (x < 0.5 * w) {
        // Zone plate: the local frequency reaches half a cycle per pixel at the plate's edge.
        const double cx = 0.25 * w, cy = 0.5 * h;
        const double edge = std::min(0.25 * w, 0.5 * h);
        const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        // The phase changes by pi * r / edge per pixel, so at r = edge it is pi, half a cycle. At
        // 512 x 384 edge is 128. The level stays within 0.05 to 0.45.
        SetGrey(rgb, 0.05 + 0.4 * (0.5 + 0.5 * std::cos(M_PI * r2 / (2.0 * edge))));
        return;
    }
    if (!Bars(x, y, 0.5 * w, 0.0, w, h, rgb)) {
        SetGrey(rgb, 0.1);
    }
}

// DotsScene and DotCentres both take their grid from here and repeat the offsets 0.3 and 0.7;
// change them together, or the listed centres no longer match the drawn dots.
double DotSpacing(int width, int height)
{
    return std::max(16.0, std::min(width, height) / 8.0);
}

void DotsScene(double x, double y, int w, int h, float rgb[3])
{
    double level = 0.06;
    const double spacing = DotSpacing(w, h);
    // The nearest centre; the others are many deviations away.
    const double i = std::round((x - 0.5 * spacing - 0.3) / spacing);
    // At 512 x 384 the spacing is 48, so the first centre is (24.3, 24.7). The indices have no
    // limits: dots go on outside the view, where a moved camera may look.
    const double j = std::round((y - 0.5 * spacing - 0.7) / spacing);
    const double cx = 0.5 * spacing + 0.3 + i * spacing;
    const double cy = 0.5 * spacing + 0.7 + j * spacing;
    const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
    level += 0.8 * std::exp(-d2 / (2 * kDotSigma * kDotSigma));
    SetGrey(rgb, level);
}

using SceneFn = void (*)(double x, double y, int w, int h, float rgb[3]);

struct NamedScene {
    const char* name;
    SceneFn draw;
};

// The one list of built-in scenes: lookup, SceneNames and MakeScene's error text all follow it, so
// a new scene needs just its function and an entry here.
const NamedScene kScenes[] = {
    {"window", Window}, {"chart", ChartScene}, {"ramp", RampScene}, {"detail", DetailScene}, {"dots", DotsScene},
};

SceneFn FindScene(const std::string& name)
{
    for (const NamedScene& s : kScenes) {
        if (name == s.name) {
            return s.draw;
        }
    }
    return nullptr;
}

void MapRadiance(const Scene& scene, double x, double y, float rgb[3])
{
    const FloatImage& map = scene.map;
    // The halves convert between pixel centres and pixel edges: at scale 2 with no offset, x = 0
    // lands at 0.5, midway between map pixels 0 and 1. Clamping repeats the map's border outside
    // it.
    const double mx = std::clamp(scene.mapOffsetX + (x + 0.5) * scene.mapScale - 0.5, 0.0, map.width - 1.0);
    const double my = std::clamp(scene.mapOffsetY + (y + 0.5) * scene.mapScale - 0.5, 0.0, map.height - 1.0);
    const int x0 = std::min(static_cast<int>(mx), map.width - 1);
    const int y0 = std::min(static_cast<int>(my), map.height - 1);
    // In the last column x1 equals x0, so the blend never reads past the map.
    const int x1 = std::min(x0 + 1, map.width - 1);
    const int y1 = std::min(y0 + 1, map.height - 1);
    const double tx = mx - x0;
    const double ty = my - y0;
    for (int c = 0; c < 3; ++c) {
        const double top = map.At(x0, y0)[c] + (map.At(x1, y0)[c] - map.At(x0, y0)[c]) * tx;
        const double low = map.At(x0, y1)[c] + (map.At(x1, y1)[c] - map.At(x0, y1)[c]) * tx;
        rgb[c] = static_cast<float>(top + (low - top) * ty);
    }
}

}  // namespace

std::vector<std::string> SceneNames()
{
    std::vector<std::string> names;
    for (const NamedScene& s : kScenes) {
        names.push_back(s.name);
    }
    return names;
}

// On failure *scene is left as it was. On success it is reset first, since a map left from earlier
// use would win over the name in SceneRadiance.
bool MakeScene(const std::string& name, int width, int height, Scene* scene, std::string* error)
{
    if (FindScene(name) == nullptr) {
        std::string known;
        for (const std::string& n : SceneNames()) {
            known += (known.empty() ? "" : ", ") + n;
        }
        *error = "no scene '" + name + "': neither a built-in scene (" + known + ") nor a radiance map file";
        return false;
    }
    *scene = Scene();
    scene->name = name;
    scene->width = width;
    scene->height = height;
    return true;
}

// The scene is built in a local and moved out at the end, so a failed read leaves *scene
// untouched.
bool MakeMapScene(const std::string& path, double radianceScale, int width, int height, Scene* scene,
                  std::string* error)
{
    Scene result;
    if (!ReadRadianceMap(path, &result.map, error)) {
        return false;
    }
    // Infinite, NaN and negative values become 0; a single NaN would otherwise spread to every
    // pixel blended from it.
    for (float& v : result.map.rgb) {
        v = std::isfinite(v) ? std::max(0.0f, static_cast<float>(v * radianceScale)) : 0.0f;
    }
    result.name = path;
    result.width = width;
    result.height = height;
    // Cover the view: the map's smaller relative side fits, the other is cropped about the centre.
    result.mapScale = std::min(static_cast<double>(result.map.width) / width,
                               static_cast<double>(result.map.height) / height);
    // A 2000 x 1000 map in a 512 x 384 view: the scale is min(3.91, 2.60) = 2.60, the view covers
    // about 1333 map columns, and the offsets are about 333 and 0.
    result.mapOffsetX = (result.map.width - width * result.mapScale) / 2;
    result.mapOffsetY = (result.map.height - height * result.mapScale) / 2;
    *scene = std::move(result);
    return true;
}

void SceneRadiance(const Scene& scene, double x, double y, float rgb[3])
{
    if (!scene.map.rgb.empty()) {
        MapRadiance(scene, x, y, rgb);
        return;
    }
    SceneFn draw = FindScene(scene.name);
    // A name that isn't in the table draws black instead of failing, as there is no error to
    // return here.
    if (draw == nullptr) {
        SetGrey(rgb, 0.0);
        return;
    }
    draw(x, y, scene.width, scene.height, rgb);
}

std::vector<std::array<double, 2>> DotCentres(int width, int height)
{
    std::vector<std::array<double, 2>> centres;
    const double spacing = DotSpacing(width, height);
    for (double y = 0.5 * spacing + 0.7; y < height; y += spacing) {
        for (double x = 0.5 * spacing + 0.3; x < width; x += spacing) {
            centres.push_back({x, y});
        }
    }
    return centres;
}

// Returns false, with the view untouched, when samples is below 1 or the motion can't be inverted.
bool RenderView(const Scene& scene, const FrameDescription& frame, int samples, FloatImage* view)
{
    Homography toReference;
    if (samples < 1 || !InvertHomography(frame.motion, &toReference)) {
        return false;
    }
    // Sized before the threads start, because the bands write straight into its rows.
    ResizeImage(view, scene.width, scene.height);
    const MovingObject& object = frame.object;
    auto band = [&](int firstRow, int endRow) {
        const double weight = 1.0 / (samples * samples);
        for (int y = firstRow; y < endRow; ++y) {
            for (int x = 0; x < scene.width; ++x) {
                double sum[3] = {0, 0, 0};
                for (int sy = 0; sy < samples; ++sy) {
                    for (int sx = 0; sx < samples; ++sx) {
                        // Points are spread evenly about the pixel's centre: with samples = 2 they
                        // lie at -0.25 and +0.25, with 1 at the centre itself.
                        const double px = x + (sx + 0.5) / samples - 0.5;
                        const double py = y + (sy + 0.5) / samples - 0.5;
                        // Fallback for a point that maps to infinity: MapPoint then leaves these
                        // alone and the scene is read at the unmoved position.
                        double rx = px;
                        double ry = py;
                        MapPoint(toReference, px, py, &rx, &ry);
                        float rgb[3];
                        // The disc is tested in reference coordinates, so the camera's motion
                        // moves and distorts it together with the scene behind it.
                        if (object.present && std::hypot(rx - object.centerX, ry - object.centerY) < object.radius) {
                            std::copy(object.radiance.begin(), object.radiance.end(), rgb);
                        } else {
                            SceneRadiance(scene, rx, ry, rgb);
                        }
                        for (int c = 0; c < 3; ++c) {
                            sum[c] += rgb[c];
                        }
                    }
                }
                float* out = view->At(x, y);
                for (int c = 0; c < 3; ++c) {
                    out[c] = static_cast<float>(sum[c] * weight);
                }
            }
        }
    };
    // Returns after all threads have joined, which keeps the locals that band captures by
    // reference alive long enough. Bands write separate rows.
    ForEachBand(scene.height, 1, band);
    return true;
}

}  // namespace burst
