// orvane-hdr: the camera service's part for one burst. Loads libswOrvane.so, starts a handle
// with the tuning and kernel folders, hands every frame of the burst to processAlgo, ends the
// handle, and writes the 8-bit NV12 result, a PNG of it and the request's statistics. The host
// side (memory pool, IPE, dispatcher) is the test host.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "android/android_platform.h"
#include "android/properties.h"
#include "burst/description.h"
#include "burst/image_io.h"
#include "burst/maker.h"
#include "hdr/report.h"
#include "host/request_buffers.h"
#include "host/test_host.h"
#include "pipeline/orvane_api.h"

namespace {

namespace fs = std::filesystem;

// Exit codes.
constexpr int kExitDone = 0;        // result written, fusion skipped (-988), or no output asked for
constexpr int kExitUsage = 1;       // bad command line
constexpr int kExitInput = 2;       // burst, tuning or kernel folder, description, frame file, property
constexpr int kExitLibrary = 3;     // the library cannot be loaded or lacks an entry point
constexpr int kExitAlgo = 4;        // initAlgo, processAlgo or destroyAlgo returned an error
constexpr int kExitOutput = 5;      // the result could not be written

// Negative like a failure, so it also breaks the frame loop in Run; the check near the end of Run
// exempts it from the error exit, so the program still ends with kExitDone.
constexpr int kSkippedStatus = -988;
// The log lines the timing report reads: one request's, with room to spare.
constexpr size_t kTimingCaptureBytes = size_t{8} << 20;
// Compared with the algoType in the statistics the library returns, not with the burst
// description, so Run knows it only after the request has run.
constexpr uint32_t kAlgoTypeNoOutput = 3;  // the request asks for no output image
constexpr const char* kDescriptionFile = "burst.txt";
constexpr const char* kKernelFile = "orvane.cl";

// The three ORVANE_HDR_ names are joined to the neighbouring literals by the compiler, so the
// build must define them as quoted strings.
const char kUsage[] =
    "usage: orvane-hdr [options] <burst folder>\n"
    "Runs one request of libswOrvane.so over a burst folder (burst.txt and its 16-bit NV12 frame\n"
    "files, as orvane-burst writes them), as the camera service does: initAlgo, one processAlgo\n"
    "per frame with a progress line each, destroyAlgo. Prints the request status in words and the\n"
    "statistics record the library returns, and writes into the output folder:\n"
    "  result.nv12       the 8-bit NV12 result, rows without padding (only when the library\n"
    "                    wrote one: status 0 and an algo_type other than 3)\n"
    "  result.png        an RGB view of it (BT.601 full range)\n"
    "  statistics.json   the statistics record as JSON (always)\n"
    "\n"
    "Options\n"
    "  --out DIR          output folder, made when missing (default: <burst folder>/result)\n"
    "  --library FILE     the library to load (default: " ORVANE_HDR_LIBRARY ")\n"
    "  --tuning DIR       tuning folder handed as configFilePath\n"
    "                     (default: " ORVANE_HDR_TUNING_DIR ")\n"
    "  --kernels DIR      folder of orvane.cl handed as clFilePath\n"
    "                     (default: " ORVANE_HDR_KERNEL_DIR ")\n"
    "  --prop NAME=VALUE  sets a debug property before the library starts; repeatable\n"
    "                     (for example vendor.debug.orvane.totalMemAllocatorSize=1)\n"
    "  --prop-file FILE   sets the properties of a file of NAME=VALUE lines ('#' comments)\n"
    "  --json             prints the statistics as JSON on standard output; every other line\n"
    "                     goes to standard error\n"
    "  --timing           prints the request's timing from the library's [ORVANE_TIME] lines\n"
    "  --log-level N      library log lines of at least this Android priority go to standard\n"
    "                     error: 3 debug, 4 info, 5 warning, 6 error, 7 none\n"
    "                     (default: ORVANE_LOG_LEVEL, else 5)\n"
    "  --quiet            no progress lines\n"
    "  --help             this text\n"
    "\n"
    "Exit status\n"
    "  0  the request ran: the result was written, or the library skipped the E-short fusion and\n"
    "     returned -988 with no output image, or the burst's algo_type 3 asked for no output\n"
    "     (said so on the status line; nothing is written but statistics.json)\n"
    "  1  bad command line\n"
    "  2  bad input: missing burst, tuning or kernel folder, malformed description, a frame file\n"
    "     of the wrong size, a refused property\n"
    "  3  the library cannot be loaded or lacks initAlgo, processAlgo or destroyAlgo\n"
    "  4  the library returned an error status (initAlgo, processAlgo or destroyAlgo), or ended\n"
    "     the request without a result and without -988 (a bypassed request)\n"
    "  5  the output folder or a result file could not be written\n";

// Filled by ParseOptions and passed on as const. An empty out stands for the result folder inside
// the burst folder, which Run works out.
struct Options {
    std::string burst;
    std::string out;
    std::string library = ORVANE_HDR_LIBRARY;
    std::string tuning = ORVANE_HDR_TUNING_DIR;
    std::string kernels = ORVANE_HDR_KERNEL_DIR;
    // Each entry has been checked to hold an '=' that is not its first character; SetProperties
    // relies on that when it splits them.
    std::vector<std::string> props;
    std::vector<std::string> propFiles;
    bool json = false;
    bool timing = false;
    bool quiet = false;
    int logLevel = 0;  // 0: the stand-in's default
};

// main changes it before calling Run, so no status line can reach standard output ahead of the
// JSON.
FILE* g_info = stdout;  // status and progress lines; standard error with --json

// Hands the code back so that callers can report and leave in one statement. The message goes
// through "%s", so a percent sign in a path is printed as it stands.
int Fail(int code, const std::string& message)
{
    fprintf(stderr, "orvane-hdr: %s\n", message.c_str());
    return code;
}

// 0 with the options, or an exit code (the help text gives kExitDone through *help).
int ParseOptions(int argc, char** argv, Options* o, bool* help)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the option and moves i past it, so the loop does not read it
        // again as an option or a folder. The value may itself begin with a dash: "--out --json"
        // names a folder called --json. With nothing left it returns false and leaves i alone.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            *help = true;
            // Parsing stops here, so later arguments are not checked and a missing burst folder is
            // no error. A bad argument before --help still fails first.
            return 0;
        } else if (arg == "--json") {
            o->json = true;
        } else if (arg == "--timing") {
            o->timing = true;
        } else if (arg == "--quiet") {
            o->quiet = true;
        } else if (arg == "--out" || arg == "--library" || arg == "--tuning" || arg == "--kernels" ||
                   arg == "--prop" || arg == "--prop-file" || arg == "--log-level") {
            if (!value(&v)) {
                return Fail(kExitUsage, arg + " needs a value (see --help)");
            }
            if (arg == "--out") {
                o->out = v;
            } else if (arg == "--library") {
                o->library = v;
            } else if (arg == "--tuning") {
                o->tuning = v;
            } else if (arg == "--kernels") {
                o->kernels = v;
            } else if (arg == "--prop") {
                // The search for '=' comes first because front() must not be called on an empty
                // string; an empty value has no '=' and is refused by the first half. "A=" passes
                // and sets an empty value, "=1" is refused.
                if (v.find('=') == std::string::npos || v.front() == '=') {
                    return Fail(kExitUsage, "--prop takes NAME=VALUE, not \"" + v + "\"");
                }
                o->props.push_back(v);
            } else if (arg == "--prop-file") {
                o->propFiles.push_back(v);
            } else {
                char* end = nullptr;
                const long level = strtol(v.c_str(), &end, 10);
                // No digits leave end at the start, and trailing text such as "5x" leaves it on
                // the 'x'; both are refused. A number too large for long is clamped by strtol and
                // fails the range test. As 0 is out of range, it stays free to mean that no level
                // was given.
                if (end == v.c_str() || *end != '\0' || level < 2 || level > 8) {
                    return Fail(kExitUsage, "--log-level takes a priority 2 to 8, not \"" + v + "\"");
                }
                o->logLevel = static_cast<int>(level);
            }
        } else if (!arg.empty() && arg[0] == '-') {
            // A lone "-" lands here too. An empty argument does not: given first, it leaves the
            // burst folder empty and the check after the loop reports it as missing.
            return Fail(kExitUsage, "unknown option " + arg + " (see --help)");
        } else if (o->burst.empty()) {
            o->burst = arg;
        } else {
            return Fail(kExitUsage, "one burst folder only, got a second: " + arg);
        }
    }
    if (o->burst.empty()) {
        return Fail(kExitUsage, "no burst folder given (see --help)");
    }
    return 0;
}

// An empty path would turn into "/", the root folder; Run calls this after CheckFolders, which has
// already refused an empty folder name.
std::string WithSlash(const std::string& path)
{
    return (!path.empty() && path.back() == '/') ? path : path + "/";
}

// Property files are applied first and --prop values after them, each group in command line order.
// Run calls this before LoadLibrary, so the values are in place before any code of the library
// runs. The first refusal stops the rest, and properties set up to then stay set.
int SetProperties(const Options& o)
{
    for (const std::string& file : o.propFiles) {
        if (OrvanePropertyLoadFile(file.c_str()) < 0) {
            return Fail(kExitInput, "cannot read the property file " + file);
        }
    }
    for (const std::string& prop : o.props) {
        // Splits at the first '=', so "a=b=c" sets a to "b=c". ParseOptions guarantees the '=';
        // without it eq + 1 would wrap to 0 and the whole text would become the value.
        const size_t eq = prop.find('=');
        const std::string name = prop.substr(0, eq);
        const std::string value = prop.substr(eq + 1);
        if (OrvanePropertySet(name.c_str(), value.c_str()) != 0) {
            return Fail(kExitInput, "the property " + name + " refuses the value \"" + value +
                                        "\" (at most 91 characters)");
        }
    }
    return 0;
}

// Used for the size check in ReadBurst and for the load in Run. Frame numbers count from 0 here,
// while the progress lines count from 1.
std::string FrameError(const burst::BurstDescription& d, size_t frame, const std::string& what)
{
    return "frame " + std::to_string(frame) + ": " + what + " (" + std::to_string(d.width) + "x" +
           std::to_string(d.height) + ", stride " + std::to_string(burst::EffectiveStride(d)) + ", slice height " +
           std::to_string(burst::EffectiveSliceHeight(d)) + ", 16-bit NV12)";
}

// The burst folder, its description and the path of every frame file, each of the size the
// description gives (*frameSamples 16-bit samples). The samples are read later, straight into
// the host's input buffers.
int ReadBurst(const Options& o, burst::BurstDescription* d, std::vector<std::string>* frameFiles, size_t* frameSamples)
{
    // With an error code the filesystem calls do not throw; a path that cannot be examined simply
    // counts as not being there.
    std::error_code code;
    if (!fs::is_directory(o.burst, code)) {
        return Fail(kExitInput, "no burst folder at " + o.burst);
    }
    const std::string description = (fs::path(o.burst) / kDescriptionFile).string();
    if (!fs::is_regular_file(description, code)) {
        return Fail(kExitInput, "the burst folder " + o.burst + " has no " + kDescriptionFile);
    }
    std::string error;
    if (!burst::ReadDescription(description, d, &error)) {
        return Fail(kExitInput, "malformed burst description: " + error);
    }
    // Later code depends on both halves: HostRequest reads record 0 and Run reads the record of
    // the last frame, so one frame at least is needed. The loops go by the size of frames while
    // the reports are given frameCount, so the two must agree.
    if (d->frameCount < 1 || static_cast<int>(d->frames.size()) != d->frameCount) {
        return Fail(kExitInput, "malformed burst description: " + description + " describes no frames");
    }
    // Kept as a signed 64-bit value so that zero or a negative size can be caught before the cast
    // to size_t. Each sample takes two bytes, so a file of 24 bytes holds 12 samples.
    const int64_t bytes = burst::FrameFileBytes(*d);
    if (bytes <= 0) {
        return Fail(kExitInput, "malformed burst description: " + description + " gives no frame size");
    }
    *frameSamples = static_cast<size_t>(bytes / 2);
    frameFiles->clear();
    for (size_t i = 0; i < d->frames.size(); ++i) {
        // A relative name is looked up in the burst folder; an absolute one replaces the folder,
        // as the path operator does.
        const std::string file = (fs::path(o.burst) / d->frames[i].file).string();
        // The call clears code on success and sets it on failure, so the test below speaks of this
        // file alone. Each size is checked before a host buffer is made or the library is loaded,
        // so a short last frame fails early.
        const uintmax_t size = fs::file_size(file, code);
        if (code || size != static_cast<uintmax_t>(bytes)) {
            const std::string what = code ? "cannot open " + file
                                          : file + " holds " + std::to_string(size) +
                                                " bytes, the description asks for " + std::to_string(bytes);
            return Fail(kExitInput, FrameError(*d, i, what));
        }
        frameFiles->push_back(file);
    }
    return 0;
}

// Checks that the folders and the kernel file exist, not what they contain. Run does this before
// loading the library, so a wrong path ends in kExitInput and not in an error from initAlgo.
int CheckFolders(const Options& o)
{
    std::error_code code;
    if (!fs::is_directory(o.tuning, code)) {
        return Fail(kExitInput, "no tuning folder at " + o.tuning);
    }
    if (!fs::is_directory(o.kernels, code)) {
        return Fail(kExitInput, "no kernel folder at " + o.kernels);
    }
    if (!fs::is_regular_file(fs::path(o.kernels) / kKernelFile, code)) {
        return Fail(kExitInput, "the kernel folder " + o.kernels + " has no " + kKernelFile);
    }
    return 0;
}

// The entry points as LoadLibrary finds them. dlsym gives untyped addresses, so the compiler
// cannot check these signatures against the library; they have to be kept in step with it by hand.
// The int argument is the size of the structure passed before it.
struct Library {
    void* handle = nullptr;
    int (*initAlgo)(KovraInitInfoT*, int, void**) = nullptr;
    int (*processAlgo)(KovraTotalRunInfo*, int, void**) = nullptr;
    int (*destroyAlgo)(void**) = nullptr;
};

// RTLD_NOW resolves the undefined functions while loading, so a missing one shows up here as
// kExitLibrary and not in the middle of a request. RTLD_LOCAL keeps the library's symbols from
// serving libraries loaded later.
int LoadLibrary(const std::string& path, Library* lib)
{
    // Never unloaded: the library keeps process-wide state until exit.
    lib->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (lib->handle == nullptr) {
        // dlerror clears its message when read, so it is called once and the result kept; it may
        // return null, which must not be joined to a string.
        const char* reason = dlerror();
        return Fail(kExitLibrary, "cannot load " + path + ": " + (reason != nullptr ? reason : "unknown reason"));
    }
    lib->initAlgo = reinterpret_cast<decltype(lib->initAlgo)>(dlsym(lib->handle, "initAlgo"));
    lib->processAlgo = reinterpret_cast<decltype(lib->processAlgo)>(dlsym(lib->handle, "processAlgo"));
    lib->destroyAlgo = reinterpret_cast<decltype(lib->destroyAlgo)>(dlsym(lib->handle, "destroyAlgo"));
    if (lib->initAlgo == nullptr || lib->processAlgo == nullptr || lib->destroyAlgo == nullptr) {
        return Fail(kExitLibrary, path + " lacks initAlgo, processAlgo or destroyAlgo");
    }
    return 0;
}

// The host side of one request: input buffers, the output buffer, the publication buffers, the
// metadata and one record per frame, all alive until the request ends (the library's reference
// tasks read the reference frame after its call).
class HostRequest {
public:
    // The order matters: the records are filled first because the output size is read from record
    // 0, then the buffers are made, then each record is bound to them. A failed allocation is not
    // reported here; callers must ask Ready().
    HostRequest(const burst::BurstDescription& d, size_t frameSamples)
    {
        const int count = static_cast<int>(d.frames.size());
        records_.resize(count);
        for (int i = 0; i < count; ++i) {
            records_[i] = std::make_unique<KovraRunInfoT>();
            burst::FillRunInfo(d, i, records_[i].get());
        }
        // The one output buffer takes its size from frame 0; the output sizes in the other records
        // are not looked at.
        const KovraRunInfoT& first = *records_[0];
        outWidth_ = first.outWidth;
        outHeight_ = first.outHeight;
        outStride_ = first.outStride;
        outSlice_ = first.outSliceHeight;
        hostTable_ = burst::HostTableBytes(d);
        // A negative size is raised to 0 first, since the cast would turn -1 into the largest
        // size_t and the allocation would fail.
        metadata_.assign(static_cast<size_t>(std::max(d.metadataSize, 0)), 0);
        testhost::CreateEmptyRequestBuffers(outWidth_, outHeight_, outStride_, outSlice_, 0,
                                            std::vector<size_t>(count, frameSamples), &buffers_);
        frameSamples_ = frameSamples;
        for (int i = 0; i < count; ++i) {
            // This frame's allocation failed. Its record stays unbound, and Ready() then returns
            // false, so Run stops before using it.
            if (buffers_.inputs[i] == nullptr) {
                continue;
            }
            KovraRunInfoT& r = *records_[i];
            // The third argument is true from outputFromFrame on: with a value of 2 in a burst of
            // four, frames 0 and 1 pass false, 2 and 3 pass true.
            testhost::BindRequestBuffers(&buffers_, i, i >= d.outputFromFrame, d.dispatcherInfo, &r);
            // The records hold plain pointers into these two vectors, which must not be resized
            // from here on. All records share the same two blocks.
            r.pInputSettingBuffer = metadata_.data();
            r.hostTable = hostTable_.data();
        }
    }
    // A copy would need records of its own, bound to its own vectors; the pointers set in the
    // constructor lead to this object's storage.
    HostRequest(const HostRequest&) = delete;
    HostRequest& operator=(const HostRequest&) = delete;

    // Must be true before LoadFrame or Result is called, as both use the buffers without a null
    // check.
    bool Ready() const
    {
        if (buffers_.output == nullptr) {
            return false;
        }
        for (IBuf* input : buffers_.inputs) {
            if (input == nullptr) {
                return false;
            }
        }
        return true;
    }
    int FrameCount() const { return static_cast<int>(records_.size()); }
    // The object keeps ownership, so the pointer is good until it is destroyed. The index is not
    // checked.
    KovraRunInfoT* Record(int frame) { return records_[frame].get(); }

    // Reads frame file i straight into input buffer i and syncs it to the device.
    bool LoadFrame(int frame, const std::string& file, std::string* error)
    {
        IBuf* input = buffers_.inputs[frame];
        if (!burst::ReadFrameFileInto(file, frameSamples_, static_cast<uint16_t*>(input->getAddress(input)), error)) {
            return false;
        }
        // The CPU has just written the samples, so the sync has to follow the read; a failed read
        // returns before it.
        testhost::SyncToDevice(input);
        return true;
    }

    // The 8-bit NV12 result without padding: width x height luma bytes, then the chroma rows.
    std::vector<unsigned char> Result() const
    {
        // Must come before the first read, so that the CPU sees what the device wrote.
        testhost::SyncToCpu(buffers_.output);
        const auto* bytes = static_cast<const unsigned char*>(buffers_.output->getAddress(buffers_.output));
        std::vector<unsigned char> nv12;
        // Half as many chroma bytes as luma bytes: a 4x2 image takes 8 + 4 = 12. The cast comes
        // first so that the product is not computed in int.
        nv12.reserve(static_cast<size_t>(outWidth_) * outHeight_ * 3 / 2);
        for (int y = 0; y < outHeight_; ++y) {
            const unsigned char* row = bytes + static_cast<size_t>(y) * outStride_;
            nv12.insert(nv12.end(), row, row + outWidth_);
        }
        // Chroma starts after outSlice_ rows, not after outHeight_. With stride 1920, height 1080
        // and slice height 1088 it begins at byte 2088960; using the height would give 2073600,
        // inside the padding rows.
        const unsigned char* chroma = bytes + static_cast<size_t>(outSlice_) * outStride_;
        // There are half as many chroma rows, but each is as wide as a luma row because it holds U
        // and V bytes in turn.
        for (int y = 0; y < outHeight_ / 2; ++y) {
            const unsigned char* row = chroma + static_cast<size_t>(y) * outStride_;
            nv12.insert(nv12.end(), row, row + outWidth_);
        }
        return nv12;
    }
    int OutWidth() const { return outWidth_; }
    int OutHeight() const { return outHeight_; }

private:
    size_t frameSamples_ = 0;
    int outWidth_ = 0;
    int outHeight_ = 0;
    int outStride_ = 0;
    int outSlice_ = 0;
    std::vector<unsigned char> hostTable_;
    std::vector<unsigned char> metadata_;
    testhost::RequestBuffers buffers_;
    std::vector<std::unique_ptr<KovraRunInfoT>> records_;
};

// RGB of a tightly packed 8-bit NV12 image.
std::vector<unsigned char> Nv12ToRgb(const std::vector<unsigned char>& nv12, int width, int height)
{
    std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
    const unsigned char* chroma = nv12.data() + static_cast<size_t>(width) * height;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double luma = nv12[static_cast<size_t>(y) * width + x];
            // Each 2x2 block of pixels shares one U and V pair. Halving y picks the chroma row and
            // clearing the lowest bit of x picks the start of the pair: at width 8, the pixel x =
            // 5, y = 3 reads bytes 1 * 8 + 4 = 12 and 13. Width and height are expected to be
            // even.
            const unsigned char* uv = chroma + static_cast<size_t>(y / 2) * width + (x & ~1);
            double r = 0, g = 0, b = 0;
            testhost::YuvToRgb(luma, uv[0], uv[1], 8, &r, &g, &b);
            unsigned char* out = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            out[0] = static_cast<unsigned char>(testhost::RoundClamp(r, 255));
            out[1] = static_cast<unsigned char>(testhost::RoundClamp(g, 255));
            out[2] = static_cast<unsigned char>(testhost::RoundClamp(b, 255));
        }
    }
    return rgb;
}

// Replaces an existing file. False can also mean that part of the data was written; the partial
// file is left in place.
bool WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // as well, since buffered bytes may fail to reach the disk only at this point.
    return fclose(file) == 0 && ok;
}

double Milliseconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// The camera motion the burst maker applied, for comparison with the registration.
void PrintKnownMotion(const burst::BurstDescription& d)
{
    // Prints nothing when each frame has exactly the identity, as a table of identities would tell
    // the reader nothing.
    bool moved = false;
    for (const burst::FrameDescription& f : d.frames) {
        moved = moved || f.motion != burst::kIdentity;
    }
    if (!moved) {
        return;
    }
    fprintf(g_info, "Camera motion the burst maker applied (full-size pixels, reference to frame)\n");
    for (size_t i = 0; i < d.frames.size(); ++i) {
        // The nine values are printed row by row. The shifts h[2] and h[5] are in pixels and need
        // two decimals; the perspective terms h[6] and h[7] are tiny and get six.
        const burst::Homography& h = d.frames[i].motion;
        fprintf(g_info, "  %5zu  [%.4f %.4f %.2f; %.4f %.4f %.2f; %.6f %.6f %.3f]\n", i, h[0], h[1], h[2], h[3], h[4],
                h[5], h[6], h[7], h[8]);
    }
}

// Runs the whole request. The checks form a chain in which each step is skipped once ret is set,
// so the first failure decides the exit code. Once initAlgo has succeeded, each way out has to
// pass through destroyAlgo.
int Run(const Options& o)
{
    if (o.logLevel != 0) {
        OrvaneLogSetStderrLevel(o.logLevel);
    }
    burst::BurstDescription d;
    std::vector<std::string> frameFiles;
    size_t frameSamples = 0;
    int ret = ReadBurst(o, &d, &frameFiles, &frameSamples);
    if (ret == 0) {
        ret = CheckFolders(o);
    }
    if (ret == 0) {
        ret = SetProperties(o);
    }
    const std::string outDir = o.out.empty() ? (fs::path(o.burst) / "result").string() : o.out;
    std::error_code code;
    // create_directories returns false for a folder that already exists, so its result is dropped
    // by the comma and is_directory decides.
    if (ret == 0 && (fs::create_directories(outDir, code), !fs::is_directory(outDir, code))) {
        ret = Fail(kExitOutput, "cannot make the output folder " + outDir);
    }
    Library lib;
    if (ret == 0) {
        ret = LoadLibrary(o.library, &lib);
    }
    if (ret != 0) {
        return ret;
    }
    // Results of an earlier run must not pass for this one's.
    for (const char* stale : {"result.nv12", "result.png", "statistics.json"}) {
        // Reached only after the checks and the load have succeeded, so a mistyped option does not
        // cost the user the earlier results. A file that is not there is no error, and other files
        // in the folder are kept.
        fs::remove(fs::path(outDir) / stale, code);
    }

    testhost::ResetHost();
    // Started before initAlgo so that lines logged while the handle starts are captured too.
    if (o.timing) {
        OrvaneLogCaptureStart(kTimingCaptureBytes);  // the timing report reads the library's lines
    }
    // The structure below takes bare c_str() pointers, so these strings need names and must live
    // as long as the library may read them; passing a temporary would leave the pointers dangling.
    const std::string tuning = WithSlash(o.tuning);
    const std::string kernels = WithSlash(o.kernels);
    KovraInitInfoT init = {};
    init.configFilePath = tuning.c_str();
    init.clFilePath = kernels.c_str();
    init.memAllocator = const_cast<MemAllocatorT*>(testhost::Allocator());
    init.raw2yuvClient = testhost::IpeClient();
    init.dispatchOps = testhost::DispatchOps();

    fprintf(g_info, "burst %s: %d frames %dx%d, %d-bit, reference frame %d\n", o.burst.c_str(), d.frameCount,
            d.width, d.height, d.bitWidth, d.refFrame);
    // The host's buffers hold the frames before the library starts, as a camera service's do.
    std::unique_ptr<HostRequest> hostRequest = std::make_unique<HostRequest>(d, frameSamples);
    if (!hostRequest->Ready()) {
        return Fail(kExitAlgo, "the host pool could not hold the frames");
    }
    // The index ties frameFiles to the input buffers; both follow the order of the description's
    // frames.
    for (int i = 0; i < hostRequest->FrameCount(); ++i) {
        std::string error;
        if (!hostRequest->LoadFrame(i, frameFiles[i], &error)) {
            return Fail(kExitInput, FrameError(d, static_cast<size_t>(i), error));
        }
    }
    // The calls get the address of the handle, so the library can set or change it; the same
    // variable has to be passed to all three.
    void* handle = nullptr;
    const int initStatus = lib.initAlgo(&init, kKovraInitInfoSize, &handle);
    // A negative status ends the run. A positive one is only reported, and the request goes on.
    if (initStatus < 0) {
        return Fail(kExitAlgo, "initAlgo failed: " + hdr::StatusWords(initStatus));
    }
    if (initStatus > 0) {
        fprintf(g_info, "initAlgo: %s\n", hdr::StatusWords(initStatus).c_str());
    }

    int status = 0;
    // The loop replaces it at least once, because ReadBurst refuses a burst without frames; that
    // makes it a valid index afterwards.
    int lastFrame = -1;
    std::vector<double> frameMs;
    KovraStatInfoT stat = {};
    // True when the version text in the last record is not empty, which is taken as the sign that
    // the library filled in the statistics.
    bool haveStat = false;
    bool wroteResult = false;
    bool noOutputAsked = false;
    {
        HostRequest& request = *hostRequest;
        for (int i = 0; i < request.FrameCount(); ++i) {
            const auto start = std::chrono::steady_clock::now();
            status = lib.processAlgo(request.Record(i), kKovraRunInfoSize, &handle);
            // Measured before the progress line is printed, so output does not count as frame
            // time.
            frameMs.push_back(Milliseconds(start));
            lastFrame = i;
            if (!o.quiet) {
                // The description holds ev in thousandths: -2000 prints as -2.00.
                fprintf(g_info, "frame %d/%d  EV %+6.2f  ISO %4d  %8.1f ms  status %d\n", i + 1, request.FrameCount(),
                        d.frames[i].ev / 1000.0, d.frames[i].iso, frameMs.back(), status);
            }
            // Any negative status, kSkippedStatus included, ends the request, and the remaining
            // frames are not handed over. A positive status lets it go on.
            if (status < 0) {
                break;
            }
        }
        // The statistics are written into the record of the call that ended the request.
        haveStat = request.Record(lastFrame)->processTrace.version[0] != '\0';
        // Copied because the record is freed with hostRequest while the reports below still need
        // the values. It copies the size of KovraStatInfoT, so processTrace must share that
        // layout.
        memcpy(&stat, &request.Record(lastFrame)->processTrace, sizeof(stat));
        // The library wrote an image only when the whole request returned 0 and its algoType asks
        // for output; a request it did not run (bypassed) leaves no statistics and no image.
        const bool ran = haveStat && status == 0 && lastFrame == request.FrameCount() - 1;
        // Depends on ran, so a request that ended early or with a non-zero status is not excused
        // by its algoType.
        noOutputAsked = ran && stat.algoType == kAlgoTypeNoOutput;
        if (ran && !noOutputAsked) {
            const std::vector<unsigned char> nv12 = request.Result();
            const std::string nv12Path = (fs::path(outDir) / "result.nv12").string();
            const std::string pngPath = (fs::path(outDir) / "result.png").string();
            std::string error;
            const std::vector<unsigned char> rgb = Nv12ToRgb(nv12, request.OutWidth(), request.OutHeight());
            // The PNG is tried only after the NV12 file is written. WriteBytes gives no error
            // text, so an empty error in the message below points to the NV12 file.
            if (!WriteBytes(nv12Path, nv12) ||
                !burst::WritePng(pngPath, request.OutWidth(), request.OutHeight(), 3, rgb.data(),
                                 static_cast<size_t>(request.OutWidth()) * 3, &error)) {
                // This return leaves before the common destroyAlgo call further down, so the
                // handle is ended here.
                lib.destroyAlgo(&handle);
                return Fail(kExitOutput, "cannot write the result into " + outDir + (error.empty() ? "" : ": " + error));
            }
            fprintf(g_info, "result: %s (8-bit NV12 %dx%d) and %s\n", nv12Path.c_str(), request.OutWidth(),
                    request.OutHeight(), pngPath.c_str());
            wroteResult = true;
        }
    }
    // Frees the records and host buffers; from here on only the copy in stat may be read.
    hostRequest.reset();
    // The result is kept and judged after the reports, so a failure here does not cost the user
    // the statistics.
    const int destroyStatus = lib.destroyAlgo(&handle);

    fprintf(g_info, "status: %s\n", hdr::StatusWords(status).c_str());
    if (status == kSkippedStatus) {
        fprintf(g_info, "no result image was written: the library skipped the E-short fusion; the registration "
                        "results below are the library's own\n");
    }
    if (noOutputAsked) {
        fprintf(g_info, "no result image was written: algo_type %u asks the library for no output\n",
                kAlgoTypeNoOutput);
    }
    // Does not depend on status: a skipped or failed request is reported too, as long as its last
    // record holds statistics.
    if (haveStat) {
        const std::string json = hdr::StatisticsJson(stat, d.frameCount);
        if (!WriteBytes((fs::path(outDir) / "statistics.json").string(),
                        std::vector<unsigned char>(json.begin(), json.end()))) {
            return Fail(kExitOutput, "cannot write " + outDir + "/statistics.json");
        }
        // The JSON goes to standard output by printf because g_info is standard error in this
        // mode.
        if (o.json) {
            printf("%s\n", json.c_str());
        } else {
            fprintf(g_info, "%s", hdr::FormatStatistics(stat, d.frameCount).c_str());
        }
        if (!o.json) {
            PrintKnownMotion(d);
        }
        fprintf(g_info, "statistics: %s/statistics.json\n", outDir.c_str());
    } else {
        // With a status of 0 this case still ends in kExitAlgo, through the last check below.
        fprintf(g_info, "no output: the library wrote no statistics, so it did not run the request "
                        "(vendor.orvane.bypassAlgo=1 does this)\n");
    }
    // Read after destroyAlgo, so lines logged while the handle ends are included. frameMs has one
    // entry per call made, fewer than the burst's frames when the loop broke off.
    if (o.timing) {
        std::vector<std::string> texts;
        for (const CapturedLogLine& line : OrvaneLogCaptureLines()) {
            texts.push_back(line.text);
        }
        fprintf(g_info, "%s", hdr::FormatTiming(hdr::ParseTimingLines(texts), frameMs).c_str());
    }
    // Tested first, so when the request failed as well, this is the error the user sees.
    if (destroyStatus != 0) {
        return Fail(kExitAlgo, "destroyAlgo failed: " + hdr::StatusWords(destroyStatus));
    }
    if (status < 0 && status != kSkippedStatus) {
        return Fail(kExitAlgo, "the request failed at frame " + std::to_string(lastFrame) + ": " +
                                   hdr::StatusWords(status));
    }
    // Catches what the checks above let through: a bypassed request, or a last status above 0.
    if (!wroteResult && status != kSkippedStatus && !noOutputAsked) {
        return Fail(kExitAlgo, "the request ended without a result");
    }
    return kExitDone;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    bool help = false;
    const int ret = ParseOptions(argc, argv, &options, &help);
    // Tested before ret because ParseOptions returns 0 for help as well, with the options possibly
    // incomplete and no burst folder.
    if (help) {
        fputs(kUsage, stdout);
        return kExitDone;
    }
    if (ret != 0) {
        return ret;
    }
    // Has to come before Run, which starts printing status lines. Errors do not depend on it, as
    // Fail writes to standard error in any case.
    if (options.json) {
        g_info = stderr;
    }
    return Run(options);
}
