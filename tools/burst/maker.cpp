/*
 * Turns burst options into a folder with one NV12 file per frame, the reference view's radiance
 * and the description. PlanBurst settles the values that can be known in advance; LoadScene and
 * RenderFrame then work from the description alone. MakeBurst runs these steps in order, frame by
 * frame, and adds each frame's contrast once its samples exist, which is why burst.txt comes last.
 * The frame file functions keep samples little-endian on disk whatever the host.
 */
#include "burst/maker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>

#include "burst/motion.h"
#include "host/colour_model.h"
#include "pipeline/deprocess.h"
#include "pipeline/frame_order.h"

namespace burst {

namespace {

constexpr int kMaxSide = 16384;
constexpr uint32_t kIpeMark = 0xA5;  // the test host's template mark (host/ipe_host.h)

// Writes through error without a null test, so callers of this file's functions must pass a valid
// string.
bool Fail(std::string* error, const std::string& text)
{
    *error = text;
    return false;
}

int RoundUp(int value, int step)
{
    // Integer division drops the remainder: 1000 with step 64 gives 1063 / 64 = 16 steps, so 1024,
    // and 1024 itself stays. Meant for values from 0 up.
    return (value + step - 1) / step * step;
}

std::vector<uint32_t> ToVector(const testhost::Curve& curve)
{
    return std::vector<uint32_t>(curve.begin(), curve.end());
}

// The bounding box of a reference-frame rectangle in a frame with the given motion.
FaceEntry MoveFace(const FaceEntry& face, const Homography& motion)
{
    double minX = 1e18, minY = 1e18, maxX = -1e18, maxY = -1e18;
    const double corners[4][2] = {{static_cast<double>(face.left), static_cast<double>(face.top)},
                                  {static_cast<double>(face.right), static_cast<double>(face.top)},
                                  {static_cast<double>(face.left), static_cast<double>(face.bottom)},
                                  {static_cast<double>(face.right), static_cast<double>(face.bottom)}};
    // All four corners are mapped because a rotation or perspective can make any of them the
    // extreme one. The box is not clipped to the frame, so it may reach past the edges or below 0.
    for (const auto& corner : corners) {
        double x = corner[0];
        double y = corner[1];
        MapPoint(motion, corner[0], corner[1], &x, &y);
        minX = std::min(minX, x);
        minY = std::min(minY, y);
        maxX = std::max(maxX, x);
        maxY = std::max(maxY, y);
    }
    FaceEntry moved = face;
    moved.left = static_cast<int32_t>(std::lround(minX));
    moved.top = static_cast<int32_t>(std::lround(minY));
    moved.right = static_cast<int32_t>(std::lround(maxX));
    moved.bottom = static_cast<int32_t>(std::lround(maxY));
    return moved;
}

bool CheckOptions(const BurstOptions& o, std::string* error)
{
    // The sides must be even because NV12 stores one chroma pair per 2 x 2 pixels.
    if (o.width < 16 || o.height < 16 || o.width > kMaxSide || o.height > kMaxSide || o.width % 2 != 0 ||
        o.height % 2 != 0) {
        return Fail(error, "the frame size must be even and 16 to " + std::to_string(kMaxSide));
    }
    if (o.bitWidth != 10 && o.bitWidth != 12 && o.bitWidth != 14) {
        return Fail(error, "the bit depth must be 10, 12 or 14");
    }
    // 0 asks PlanBurst for its default. A negative value fails as smaller than the width or
    // height, and the extra 1024 leaves room for padding at the largest side.
    if ((o.stride != 0 && (o.stride < o.width || o.stride > kMaxSide + 1024)) ||
        (o.sliceHeight != 0 && (o.sliceHeight < o.height || o.sliceHeight > kMaxSide + 1024))) {
        return Fail(error, "the stride must be at least the width and the slice height at least the height");
    }
    if (o.outWidth < 0 || o.outHeight < 0 || o.outWidth % 2 != 0 || o.outHeight % 2 != 0 || o.outWidth > kMaxSide ||
        o.outHeight > kMaxSide) {
        return Fail(error, "the output size must be even and at most " + std::to_string(kMaxSide));
    }
    if (o.plan.size() < 2 || o.plan.size() > static_cast<size_t>(kMaxFrameNum)) {
        return Fail(error, "a burst has 2 to " + std::to_string(kMaxFrameNum) + " frames");
    }
    if (o.refFrame < 0 || o.refFrame > 1 || o.refFrame >= static_cast<int>(o.plan.size())) {
        return Fail(error, "the reference frame must be frame 0 or frame 1");
    }
    if (o.iso < 1 || o.iso > 1000000 || o.expoTime < 1) {
        return Fail(error, "the ISO and the exposure time must be above 0");
    }
    for (const PlannedFrame& p : o.plan) {
        if (p.iso < 0 || p.iso > 1000000 || p.ev < -16000 || p.ev > 16000) {
            return Fail(error, "a planned frame needs an EV of -16000 to 16000 and an ISO above 0");
        }
    }
    if (o.faces.size() > static_cast<size_t>(kMaxFaceNum)) {
        return Fail(error, "at most " + std::to_string(kMaxFaceNum) + " faces");
    }
    // The range tests here and below are written negated so that a NaN, for which every comparison
    // is false, is refused.
    if (!(o.toneLift >= 0 && o.toneLift <= 3) || !(o.gammaPower >= 1 && o.gammaPower <= 4)) {
        return Fail(error, "the tone lift must be 0 to 3 and the gamma power 1 to 4");
    }
    for (double g : o.awb) {
        if (!(g > 0.1 && g < 8)) {
            return Fail(error, "white-balance gains must lie between 0.1 and 8");
        }
    }
    for (double c : o.ccm) {
        if (!(std::fabs(c) < 2.4)) {
            return Fail(error, "colour-matrix entries must lie between -2.4 and 2.4");
        }
    }
    if (o.samples < 1 || o.samples > 8 || !(o.motion >= 0 && o.motion <= 64) || !(o.sensor.noiseScale >= 0) ||
        !(o.sensor.fullWell > 0) || !(o.sensor.readNoise >= 0) || !(o.sensor.adcNoise >= 0) ||
        o.sensor.blackLevel10 < 0 || o.sensor.blackLevel10 > 512 || !(o.radianceScale > 0)) {
        return Fail(error, "a sensor, motion or rendering setting is out of range");
    }
    return true;
}

// The library's classification must make the reference frame a normal one.
bool CheckExposures(const BurstDescription& burst, std::string* error)
{
    // The exposures are judged by the library's own ordering, run on a record filled for frame 0.
    // That frame exists because CheckOptions demands at least two, but the description's frames
    // must all be in place before this call.
    KovraRunInfoT record;
    FillRunInfo(burst, 0, &record);
    FrameOrderT order{};
    char message[kMessageTextSize] = {0};
    if (GetFrameOrder(&record, &order, message) != 0) {
        return Fail(error, "the exposure plan has more than four different EVs");
    }
    if (order.indexRefFrm != burst.refFrame || order.frameClass[burst.refFrame] != kFrameNormal) {
        return Fail(error, "the reference frame's EV is not the normal exposure of the plan");
    }
    return true;
}

}  // namespace

// The description is built in a local and moved to out at the end, so a refused plan leaves out
// untouched.
bool PlanBurst(const BurstOptions& o, BurstDescription* out, std::string* error)
{
    if (!CheckOptions(o, error)) {
        return false;
    }
    BurstDescription b;
    b.frameCount = static_cast<int32_t>(o.plan.size());
    b.refFrame = o.refFrame;
    b.cameraId = o.cameraId;
    b.width = o.width;
    b.height = o.height;
    // The defaults leave padding in both directions, so stride and width differ: a width of 4000
    // gives 4032 + 64 = 4096, and a height of 3000 gives 3008 + 16 = 3024 rows.
    b.stride = o.stride != 0 ? o.stride : RoundUp(o.width, 64) + 64;
    b.sliceHeight = o.sliceHeight != 0 ? o.sliceHeight : RoundUp(o.height, 16) + 16;
    b.bitWidth = o.bitWidth;
    b.outWidth = o.outWidth != 0 ? o.outWidth : o.width;
    b.outHeight = o.outHeight != 0 ? o.outHeight : o.height;
    // The output gets rounding without the extra step, so 4000 becomes 4032 and a width of 4096
    // has no padding.
    b.outStride = RoundUp(b.outWidth, 64);
    b.outSliceHeight = RoundUp(b.outHeight, 16);
    b.zoomRect = {0, 0, o.width, o.height};
    b.luxIndex = 100.0f;
    b.metadataSize = 512;
    // The words are two template words, f1, f2, scene and effect. The first entry thus has f1 = 10
    // and f2 = 1, the second has the burst's bit depth as f1 and f2 = 0.
    b.hostTable = {{kIpeMark, {0, 0, 10, 1, 0, 0}}, {kIpeMark, {0, 0, o.bitWidth, 0, 0, 0}}};
    b.scene = o.scene;
    b.sceneScale = o.radianceScale;
    b.samples = o.samples;
    b.seed = o.seed;
    b.radiance = "radiance.pfm";

    // The curves depend on the options alone, so they are computed once and copied into each
    // frame.
    const std::vector<uint32_t> gammaBps = ToVector(testhost::PowerGammaCurve(12, o.gammaPower));
    const std::vector<uint32_t> gammaIpe = ToVector(testhost::PowerGammaCurve(10, o.gammaPower));
    const std::vector<uint32_t> gtmBps = ToVector(testhost::DefaultGtmBps(g_gtmBreakPoints, o.toneLift));
    const uint16_t black = SensorBlackLevel(o.sensor, o.bitWidth);
    // 0 selects a fiftieth of the width, 80 pixels at a width of 4000.
    const double objectStep = o.objectStep != 0 ? o.objectStep : o.width / 50.0;
    for (int i = 0; i < b.frameCount; ++i) {
        const PlannedFrame& p = o.plan[i];
        FrameDescription f;
        char name[32];
        snprintf(name, sizeof(name), "frame_%02d.nv12", i);
        f.file = name;
        f.ev = p.ev;
        // An ISO of 0 in the plan takes the burst's. The exposure time and the noise below use the
        // settled value, so this comes first.
        f.iso = p.iso != 0 ? p.iso : o.iso;
        // The camera records the shutter as its reciprocal in seconds (50 for 1/50 s): the
        // library's exposure ratios, light levels and noise rows read it that way.
        const double expoUs = o.expoTime * std::pow(2.0, p.ev / 1000.0) * o.iso / f.iso;
        // A higher frame ISO shortens the exposure so that the EV still holds. With 20000 us at
        // ISO 100, a frame at -1000 milli-EV gets 10000 us, so 1/100 s; at ISO 200 it gets 5000
        // us, so 1/200 s.
        const double shutter = 1e6 / expoUs;
        // These bounds keep the rounded reciprocal within 1 to 65535: 0.5 rounds up to 1, and
        // anything below 65535.5 rounds to 65535 at most.
        if (!(shutter >= 0.5 && shutter < 65535.5)) {
            return Fail(error, "frame " + std::to_string(i) + "'s exposure time falls outside 1/65535 s to 2 s");
        }
        f.expoTime = static_cast<int32_t>(std::lround(shutter));
        f.blackLevel = {black, black, black, black};
        for (int c = 0; c < 3; ++c) {
            // Q10 means 1024 stands for 1.0, so a gain of 1.9 becomes 1945.6 and is stored as
            // 1946.
            f.awbGain[c] = static_cast<uint32_t>(std::lround(o.awb[c] * 1024));
        }
        for (int k = 0; k < 9; ++k) {
            f.ccm[k] = static_cast<int32_t>(std::lround(o.ccm[k] * 1024));
        }
        f.gammaBps = gammaBps;
        f.gammaIpe = gammaIpe;
        f.gtmBps = gtmBps;
        f.gamma.assign(gammaIpe.begin(), gammaIpe.end());
        // Motions map reference coordinates to a frame's own, so the reference frame must keep the
        // identity.
        f.motion = i == o.refFrame ? kIdentity : ShakeMotion(o.width, o.height, o.motion, o.seed, i);
        if (o.object) {
            f.object = ObjectAt(o.width, o.height, i, o.refFrame, objectStep);
        }
        // The options give the faces in reference coordinates; each frame gets them moved by its
        // own motion, which must be set by now.
        for (const FaceEntry& face : o.faces) {
            f.faces.push_back(MoveFace(face, f.motion));
        }
        SensorNoise(o.sensor, f.iso, o.bitWidth, &f.noiseShot, &f.noiseRead);
        b.frames.push_back(f);
    }
    if (!CheckExposures(b, error)) {
        return false;
    }
    *out = std::move(b);
    return true;
}

bool LoadScene(const BurstDescription& burst, Scene* scene, std::string* error)
{
    const std::vector<std::string> names = SceneNames();
    std::error_code code;
    // A built-in name wins over a file of the same name. Text that is neither goes to MakeScene as
    // well, and a failed lookup counts as no file because the error code form of exists does not
    // throw. Only a map takes sceneScale.
    if (std::find(names.begin(), names.end(), burst.scene) != names.end() ||
        !std::filesystem::exists(burst.scene, code)) {
        return MakeScene(burst.scene, burst.width, burst.height, scene, error);
    }
    return MakeMapScene(burst.scene, burst.sceneScale, burst.width, burst.height, scene, error);
}

bool RenderFrame(const Scene& scene, const BurstDescription& burst, int frame, FloatImage* view,
                 std::vector<uint16_t>* nv12, std::string* error)
{
    if (frame < 0 || frame >= static_cast<int>(burst.frames.size())) {
        return Fail(error, "no frame " + std::to_string(frame));
    }
    // A sample count below 1 in the description is treated as 1.
    if (!RenderView(scene, burst.frames[frame], std::max(1, burst.samples), view)) {
        return Fail(error, "frame " + std::to_string(frame) + "'s motion cannot be inverted");
    }
    std::vector<double> linear;
    // EncodeFrame runs only if the exposure succeeded. view stays with the caller, and MakeBurst
    // saves the reference frame's.
    return ExposeFrame(*view, burst.frames[frame], burst.bitWidth, burst.seed, frame, &linear, error) &&
           EncodeFrame(linear, burst, frame, nv12, error);
}

bool WriteFrameFile(const std::string& path, const std::vector<uint16_t>& samples, std::string* error)
{
    // The bytes are split by hand so that the file is little-endian on any host: 0x1234 is written
    // as 34 12.
    std::vector<unsigned char> bytes(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        bytes[2 * i] = static_cast<unsigned char>(samples[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<unsigned char>(samples[i] >> 8);
    }
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return Fail(error, "cannot create " + path);
    }
    bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    ok = fclose(file) == 0 && ok;
    return ok ? true : Fail(error, "cannot write " + path);
}

// out must have room for the given number of samples; the file must match that count exactly
// before anything is read, so a longer file is refused too.
bool ReadFrameFileInto(const std::string& path, size_t samples, uint16_t* out, std::string* error)
{
    std::error_code code;
    const uintmax_t size = std::filesystem::file_size(path, code);
    if (code) {
        return Fail(error, "cannot open " + path);
    }
    if (size != samples * 2) {
        return Fail(error, path + " holds " + std::to_string(size) + " bytes, the description asks for " +
                               std::to_string(samples * 2));
    }
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return Fail(error, "cannot open " + path);
    }
    const bool ok = fread(out, 2, samples, file) == samples;
    fclose(file);
    if (!ok) {
        return Fail(error, "cannot read " + path);
    }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // The file is little-endian, so a big-endian host swaps each sample in place.
    for (size_t i = 0; i < samples; ++i) {
        out[i] = static_cast<uint16_t>((out[i] >> 8) | (out[i] << 8));
    }
#endif
    return true;
}

bool ReadFrameFile(const std::string& path, size_t samples, std::vector<uint16_t>* out, std::string* error)
{
    // The vector is resized before the file is looked at, so it keeps the new size even when the
    // read fails.
    out->resize(samples);
    return ReadFrameFileInto(path, samples, out->data(), error);
}

bool MakeBurst(const BurstOptions& options, const std::string& folder, std::string* error,
               void (*progress)(const std::string& line))
{
    BurstDescription burst;
    Scene scene;
    // Planning and loading come before the folder is made, so bad options leave nothing on disk.
    if (!PlanBurst(options, &burst, error) || !LoadScene(burst, &scene, error)) {
        return false;
    }
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    // create_directories also returns false for a folder that already exists, so its result is
    // ignored and the error code and the folder itself are tested.
    if (code || !std::filesystem::is_directory(folder)) {
        return Fail(error, "cannot make the folder " + folder);
    }
    const std::filesystem::path dir(folder);
    for (int i = 0; i < burst.frameCount; ++i) {
        FloatImage view;
        std::vector<uint16_t> nv12;
        FrameDescription& f = burst.frames[i];
        // A failure ends the run at once; files of earlier frames stay in the folder.
        if (!RenderFrame(scene, burst, i, &view, &nv12, error) ||
            !WriteFrameFile((dir / f.file).string(), nv12, error)) {
            return false;
        }
        // f refers into burst, so the contrast measured here reaches the description written at
        // the end.
        f.contrast = LumaContrast(nv12, burst);
        if (options.previews) {
            std::vector<unsigned char> rgb;
            PreviewRgb8(nv12, burst, &rgb);
            // Swaps the extension: frame_00.nv12 gets the preview frame_00.png.
            const std::string png = (dir / (f.file.substr(0, f.file.rfind('.')) + ".png")).string();
            if (!WritePng(png, burst.width, burst.height, 3, rgb.data(), static_cast<size_t>(burst.width) * 3, error)) {
                return false;
            }
        }
        // Only the reference view is saved, under the name PlanBurst put into the description.
        if (i == burst.refFrame && !WritePfm((dir / burst.radiance).string(), view, error)) {
            return false;
        }
        // progress may be null. It is called once a frame's files are written, and the line is
        // valid only as long as the callback's argument lives.
        if (progress != nullptr) {
            char line[160];
            snprintf(line, sizeof(line), "frame %d: %s  EV %+.2f  ISO %d  1/%d s", i, f.file.c_str(), f.ev / 1000.0,
                     f.iso, f.expoTime);
            progress(line);
        }
    }
    return WriteDescription((dir / "burst.txt").string(), burst, error);
}

}  // namespace burst
