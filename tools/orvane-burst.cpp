// orvane-burst: makes a burst folder as a camera would deliver it, from a scene of known
// radiance (see burst/maker.h for the folder's files and burst/description.h for its text).
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "burst/maker.h"

namespace {

using burst::BurstOptions;

// Only text: the defaults quoted here are not read by the parser, so keep them in step with
// BurstOptions, and the option names with kValueOptions and ParseArguments.
const char kUsage[] =
    "usage: orvane-burst [options] <output folder>\n"
    "Renders a scene of known radiance through a simulated camera and writes the burst folder:\n"
    "burst.txt (the description of the burst and of every frame), frame_NN.nv12 (16-bit NV12),\n"
    "frame_NN.png (what the camera shows) and radiance.pfm (the reference frame's linear view).\n"
    "\n"
    "Scene\n"
    "  --scene NAME|FILE      window, chart, ramp, detail, dots, or a PFM / OpenEXR radiance map\n"
    "                         (default window); radiance 1.0 is full scale at EV 0\n"
    "  --radiance-scale S     multiplies the radiance map (default 1)\n"
    "  --samples N            anti-aliasing: N x N points per pixel, 1 to 8 (default 2)\n"
    "Frames\n"
    "  --size WxH             frame size, even (default 512x384)\n"
    "  --stride N             row pitch in samples (default: width rounded up to 64, plus 64)\n"
    "  --slice-height N       luma rows before the chroma rows (default: height rounded up to\n"
    "                         16, plus 16); padding samples hold 65535\n"
    "  --bits 10|12|14        significant bits of the 16-bit samples (default 12)\n"
    "  --out-size WxH         output size the host asks for (default: the frame size)\n"
    "Exposure\n"
    "  --plan EV[@ISO],...    one entry per frame: milli-EV, optionally its own ISO\n"
    "                         (default 0,0,0,0,-3000,-3000: four normal frames, two E-short)\n"
    "  --ref N                reference frame, 0 or 1 (default 0)\n"
    "  --iso N                ISO of the frames (default 100)\n"
    "  --exposure US          exposure time of an EV 0 frame at that ISO, microseconds; the\n"
    "                         records carry the shutter as 1/s (20000 us: 50)\n"
    "                         (default 20000)\n"
    "Sensor and ISP\n"
    "  --noise S              scales shot and read noise, 0 for none (default 1)\n"
    "  --full-well E          electrons of full scale at ISO 100 (default 4500)\n"
    "  --read-noise E         read noise in electrons (default 2)\n"
    "  --black N              black level on a 10-bit scale (default 64)\n"
    "  --awb R,G,B            white-balance gains (default 1.9,1,1.6)\n"
    "  --ccm 9 VALUES         colour matrix, row by row, comma separated\n"
    "                         (default 1.6,-0.45,-0.15,-0.25,1.45,-0.2,-0.05,-0.55,1.6)\n"
    "  --gamma P              gamma power of the ISP's curves (default 2.2)\n"
    "  --tone-lift L          shadow gain of the tone curve, 0 (none) to 3 (default 1)\n"
    "Motion and content\n"
    "  --motion PX            hand shake amplitude in pixels, 0 for a tripod (default 2)\n"
    "  --no-object            no moving object (default: a disc crosses the view)\n"
    "  --object-step PX       the object's travel per frame (default: width / 50)\n"
    "  --face L,T,R,B         a face rectangle in the reference frame; up to 10\n"
    "  --camera-id N          camera id of the records (default 0)\n"
    "Other\n"
    "  --seed N               noise and motion seed (default 1)\n"
    "  --no-preview           no PNG previews\n"
    "  --quiet                no progress lines\n"
    "  --help                 this text\n";

// Accepts a text only if all of it is one finite number. The target may be overwritten even when
// the result is false.
bool Number(const std::string& text, double* value)
{
    // strtod sets errno on a range error but never clears it, so an old value would reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    *value = strtod(text.c_str(), &end);
    // Each test catches a different input: no digits at all, as in an empty text; something left
    // over, as in "2px"; out of range, as in 1e999; and "inf" or "nan", which strtod itself
    // accepts.
    return end != text.c_str() && *end == '\0' && errno == 0 && std::isfinite(*value);
}

// Base 10 is fixed, so "010" is ten, and "0x10" fails because parsing stops at the x.
bool Integer(const std::string& text, long long* value)
{
    errno = 0;
    char* end = nullptr;
    *value = strtoll(text.c_str(), &end, 10);
    return end != text.c_str() && *end == '\0' && errno == 0;
}

bool Int(const std::string& text, int* value)
{
    // Parsing into the wider type allows the range test before narrowing. The range is symmetric,
    // so -2147483648 is refused. The target stays untouched on failure.
    long long v = 0;
    if (!Integer(text, &v) || v < -2147483647LL || v > 2147483647LL) {
        return false;
    }
    *value = static_cast<int>(v);
    return true;
}

// getline reports no empty part after a final separator: "1,2," gives two parts and "1,,2" three,
// the middle one empty. An empty text gives none.
std::vector<std::string> SplitOn(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator)) {
        parts.push_back(part);
    }
    return parts;
}

// N comes from the target array, so --awb demands exactly three values and --ccm nine. Values
// before a bad one are already stored when it returns false.
template <size_t N>
bool Numbers(const std::string& text, std::array<double, N>* values)
{
    const std::vector<std::string> parts = SplitOn(text, ',');
    if (parts.size() != N) {
        return false;
    }
    for (size_t i = 0; i < N; ++i) {
        if (!Number(parts[i], &(*values)[i])) {
            return false;
        }
    }
    return true;
}

bool Size(const std::string& text, int* width, int* height)
{
    const std::vector<std::string> parts = SplitOn(text, 'x');
    // The count of x is needed because SplitOn drops an empty last part: "512x384x" would
    // otherwise pass as two parts. Sign and evenness of the sizes are not checked here.
    return std::count(text.begin(), text.end(), 'x') == 1 && parts.size() == 2 && Int(parts[0], width) &&
           Int(parts[1], height);
}

// Reads entries such as "0,-3000@200": frame 0 at EV 0 with no ISO of its own, frame 1 at -3000
// milli-EV and ISO 200.
bool Plan(const std::string& text, std::vector<burst::PlannedFrame>* plan)
{
    // Drops the default plan, and that of an earlier --plan, so the last one given replaces rather
    // than extends.
    plan->clear();
    for (const std::string& entry : SplitOn(text, ',')) {
        const std::vector<std::string> parts = SplitOn(entry, '@');
        burst::PlannedFrame frame;
        // parts is empty for a blank entry, as in "0,,0", and must be tested before parts[0] is
        // read. Without an @ part, frame.iso keeps the default of PlannedFrame.
        if (parts.empty() || parts.size() > 2 || !Int(parts[0], &frame.ev) ||
            (parts.size() == 2 && (!Int(parts[1], &frame.iso) || frame.iso < 1))) {
            return false;
        }
        plan->push_back(frame);
    }
    return !plan->empty();
}

// Each --face adds one more rectangle, unlike options that overwrite their value.
bool Face(const std::string& text, std::vector<burst::FaceEntry>* faces)
{
    std::array<double, 4> v{};
    if (!Numbers(text, &v)) {
        return false;
    }
    burst::FaceEntry face;
    // The id is the list size before the push, so faces are numbered 0, 1, 2 in command-line
    // order.
    face.id = static_cast<int32_t>(faces->size());
    // The cast drops the fraction toward zero: 10.9 becomes 10.
    face.left = static_cast<int32_t>(v[0]);
    face.top = static_cast<int32_t>(v[1]);
    face.right = static_cast<int32_t>(v[2]);
    face.bottom = static_cast<int32_t>(v[3]);
    faces->push_back(face);
    return true;
}

struct Settings {
    BurstOptions options;
    std::string folder;
    bool quiet = false;
    bool help = false;
};

// Options that take a value: each parses it into the settings.
struct ValueOption {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything; they reach
    // the settings only through s. Returning false makes ParseArguments report a bad value.
    bool (*apply)(const std::string& value, Settings* s);
};

bool SetDouble(const std::string& v, double* target)
{
    return Number(v, target);
}

// Adding a row is enough for a new option with a value. Rows that use Int or SetDouble check only
// that the text is such a number, not that it suits the option.
const ValueOption kValueOptions[] = {
    {"--scene", [](const std::string& v, Settings* s) { return !(s->options.scene = v).empty(); }},
    {"--radiance-scale", [](const std::string& v, Settings* s) { return SetDouble(v, &s->options.radianceScale); }},
    {"--samples", [](const std::string& v, Settings* s) { return Int(v, &s->options.samples); }},
    {"--size", [](const std::string& v, Settings* s) { return Size(v, &s->options.width, &s->options.height); }},
    {"--stride", [](const std::string& v, Settings* s) { return Int(v, &s->options.stride); }},
    {"--slice-height", [](const std::string& v, Settings* s) { return Int(v, &s->options.sliceHeight); }},
    {"--bits", [](const std::string& v, Settings* s) { return Int(v, &s->options.bitWidth); }},
    {"--out-size",
     [](const std::string& v, Settings* s) { return Size(v, &s->options.outWidth, &s->options.outHeight); }},
    {"--plan", [](const std::string& v, Settings* s) { return Plan(v, &s->options.plan); }},
    {"--ref", [](const std::string& v, Settings* s) { return Int(v, &s->options.refFrame); }},
    {"--iso", [](const std::string& v, Settings* s) { return Int(v, &s->options.iso); }},
    {"--exposure", [](const std::string& v, Settings* s) { return Int(v, &s->options.expoTime); }},
    {"--noise", [](const std::string& v, Settings* s) { return SetDouble(v, &s->options.sensor.noiseScale); }},
    {"--full-well", [](const std::string& v, Settings* s) { return SetDouble(v, &s->options.sensor.fullWell); }},
    {"--read-noise", [](const std::string& v, Settings* s) { return SetDouble(v, &s->options.sensor.readNoise); }},
    {"--black", [](const std::string& v, Settings* s) { return Int(v, &s->options.sensor.blackLevel10); }},
    {"--awb", [](const std::string& v, Settings* s) { return Numbers(v, &s->options.awb); }},
    {"--ccm", [](const std::string& v, Settings* s) { return Numbers(v, &s->options.ccm); }},
    {"--gamma", [](const std::string& v, Settings* s) { return SetDouble(v, &s->options.gammaPower); }},
    {"--tone-lift", [](const std::string& v, Settings* s) { return SetDouble(v, &s->options.toneLift); }},
    {"--motion", [](const std::string& v, Settings* s) { return SetDouble(v, &s->options.motion); }},
    {"--object-step", [](const std::string& v, Settings* s) { return SetDouble(v, &s->options.objectStep); }},
    {"--face", [](const std::string& v, Settings* s) { return Face(v, &s->options.faces); }},
    {"--camera-id",
     [](const std::string& v, Settings* s) {
         int id = 0;
         // The sign is tested before the cast, since -1 would turn into the unsigned id
         // 4294967295.
         if (!Int(v, &id) || id < 0) {
             return false;
         }
         s->options.cameraId = static_cast<uint32_t>(id);
         return true;
     }},
    {"--seed",
     [](const std::string& v, Settings* s) {
         long long seed = 0;
         // Parsed as a signed 64-bit number, so seeds run from 0 to 9223372036854775807, half the
         // range of the field's cast type.
         if (!Integer(v, &seed) || seed < 0) {
             return false;
         }
         s->options.seed = static_cast<uint64_t>(seed);
         return true;
     }},
};

// Works from left to right, so a repeated option normally overrides the earlier one. It prints its
// own message before returning false, which is why main adds none.
bool ParseArguments(int argc, char** argv, Settings* s)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            // Returns at once, so help needs no output folder and later arguments aren't looked
            // at. A bad argument before it still fails first.
            s->help = true;
            return true;
        }
        if (arg == "--no-object") {
            s->options.object = false;
            continue;
        }
        if (arg == "--no-preview") {
            s->options.previews = false;
            continue;
        }
        if (arg == "--quiet") {
            s->quiet = true;
            continue;
        }
        // rfind with position 0 tests the prefix only. A single-dash argument other than -h is not
        // an option here and falls through to the folder.
        if (arg.rfind("--", 0) == 0) {
            const ValueOption* option = nullptr;
            for (const ValueOption& o : kValueOptions) {
                if (arg == o.name) {
                    option = &o;
                }
            }
            if (option == nullptr) {
                fprintf(stderr, "orvane-burst: unknown option %s (see --help)\n", arg.c_str());
                return false;
            }
            if (i + 1 >= argc) {
                fprintf(stderr, "orvane-burst: %s needs a value\n", arg.c_str());
                return false;
            }
            // The increment consumes the value, so "-3000" or even a text starting with "--" is
            // taken as a value and not as the next option. The message below then finds it at
            // argv[i].
            if (!option->apply(argv[++i], s)) {
                fprintf(stderr, "orvane-burst: bad value '%s' for %s (see --help)\n", argv[i], arg.c_str());
                return false;
            }
            continue;
        }
        // A second plain argument is an error rather than a replacement, which also catches an
        // unquoted path with a blank in it.
        if (!s->folder.empty()) {
            fprintf(stderr, "orvane-burst: one output folder only (%s and %s)\n", s->folder.c_str(), arg.c_str());
            return false;
        }
        s->folder = arg;
    }
    if (s->folder.empty()) {
        fprintf(stderr, "orvane-burst: no output folder (see --help)\n");
        return false;
    }
    return true;
}

void PrintLine(const std::string& line)
{
    printf("%s\n", line.c_str());
}

}  // namespace

// Exit codes: 0 for success or help, 1 when MakeBurst fails, 2 for bad arguments. Errors go to
// stderr, help and progress to stdout.
int main(int argc, char** argv)
{
    Settings settings;
    if (!ParseArguments(argc, argv, &settings)) {
        return 2;
    }
    // Tested before the folder is used, because after --help the folder may still be empty.
    if (settings.help) {
        fputs(kUsage, stdout);
        return 0;
    }
    std::string error;
    // With --quiet a null pointer is passed instead of PrintLine as the progress callback.
    if (!burst::MakeBurst(settings.options, settings.folder, &error, settings.quiet ? nullptr : PrintLine)) {
        fprintf(stderr, "orvane-burst: %s\n", error.c_str());
        return 1;
    }
    if (!settings.quiet) {
        printf("burst written to %s/burst.txt\n", settings.folder.c_str());
    }
    return 0;
}
