/*
 * Writes image buffers, curves and raw memory to files for debugging, and reads 16-bit PPM
 * pictures back. The 8-bit picture writers check their arguments, describe the picture as a lambda
 * and end in WritePpm8, which opens the file, fills a pool buffer and writes it. The row-based raw
 * dumps meet in the void-pointer form of WriteBufToFile. Some writers do nothing while the
 * openDump property reads 0 and others write regardless, so a caller has to know which kind it
 * uses. Scratch memory comes from the tagged pool and goes back under the same tag.
 */
#include "common/dump.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "common/device_root.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "common/thread/worker_pool.h"

// Composed once during static initialisation, so a root set later through SetDeviceRootForTest
// does not reach it. WriteDeviceDump builds its path at each call instead.
std::string g_dumpDir = DevicePath("/data/vendor/camera/img/output/");

const std::map<std::string, int> g_dumpSwitchNames = {
    {"vendor.debug.kovra.pushBackDRC.dumping", 0}, {"vendor.debug.kovra.DREpushBack.raw", 0},
    {"vendor.Kovra.DRE.dumpimg", 0},               {"vendor.Kovra.LongFrmSlf.dumpimg", 0},
    {"vendor.Kovra.EShortSlf.dumpimg", 0},         {"vendor.Kovra.dumpimg", 0},
    {"vendor.Kovra.aitone.dumpimg", 0},            {"vendor.AIDRC.SlightDrc.dumpimg", 0},
    {"vendor.AIDRC.GetInputImg.dumpimg", 0},       {"vendor.AIDRC.AiDrcOutput.dumpimg", 0},
    {"vendor.AIDRC.DRCMapIn.dumpimg", 0},          {"vendor.AIDRC.Detail.dumpimg", 0},
    {"vendor.AIDRC.Detail.pushback", 0},           {"vendor.AIDRC.AfterLsc.dumpimg", 0},
    {"vendor.AIDRC.NetWork.pushback", 0},
};

namespace {

CMultiThreadParam g_dumpThreadParam;

constexpr const char* kOpenDumpProperty = "vendor.debug.orvane.openDump";
constexpr const char* kOutputDir = "/data/vendor/camera/img/output/";
constexpr const char* kInputDir = "/data/vendor/camera/img/input/";
constexpr int kPlotSize = 512;
constexpr int kPpmLineMax = 1024;
constexpr int kPpmMaxValueLine = 20;

int DumpGateValue()
{
    // Starting from 0 keeps the gate shut if GetIntProperty leaves the value alone. Nothing is
    // cached here; the property is asked again for each dump.
    int value = 0;
    GetIntProperty(&value, kOpenDumpProperty);
    return value;
}

// The general gate; an open gate logs its value under the writer's name.
bool DumpGateOpen(const char* func, int line)
{
    int value = DumpGateValue();
    if (value == 0) {
        return false;
    }
    LogPrint(LOG_PRIO_INFO, kLogTag, "[%-22s - %-4d] initAlgo bypassDump = %d", func, line, value);
    return true;
}
// A macro so that __FUNCTION__ and __LINE__ expand in the writer and the log names the writer, not
// the helper. The other macros of this kind below exist for the same reason.
#define DUMP_GATE_OPEN() DumpGateOpen(__FUNCTION__, __LINE__)

bool FitsInt(long long value)
{
    return value > 0 && value <= INT_MAX;
}

// A pool block of bytes; null when the size is not positive or does not fit the pool's int.
void* AllocBytes(long long bytes, const char* tag)
{
    // The product arrives as long long, so an oversized picture is refused before the cast could
    // cut it: 30000 x 30000 RGB pixels need 2,700,000,000 bytes, more than INT_MAX.
    return FitsInt(bytes) ? MallocWithTag(static_cast<int>(bytes), tag) : nullptr;
}

// fopen's modes "wb", "ab+" and "rb"; files created here are private to the owner.
FILE* OpenDumpFile(const char* path, const char* mode)
{
    if (path == nullptr) {
        return nullptr;
    }
    // Close-on-exec keeps the descriptor out of programs the process may start.
    int flags = O_CLOEXEC;
    if (strcmp(mode, "rb") == 0) {
        flags |= O_RDONLY;
    } else if (strcmp(mode, "ab+") == 0) {
        flags |= O_RDWR | O_CREAT | O_APPEND;
    } else {
        // Any mode other than the two named above ends here and truncates an existing file.
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
    }
    int fd = open(path, flags, 0600);
    if (fd < 0) {
        return nullptr;
    }
    FILE* file = fdopen(fd, mode);
    if (file == nullptr) {
        // fdopen takes over the descriptor only when it succeeds; without this close a failure
        // would leak it.
        close(fd);
    }
    return file;
}

bool WriteBytes(FILE* file, const void* data, long long bytes)
{
    // A count of zero or less succeeds without looking at data, so null is allowed then.
    return bytes <= 0 || fwrite(data, 1, static_cast<size_t>(bytes), file) == static_cast<size_t>(bytes);
}

// Closes the file; true when everything before and the close succeeded.
bool CloseFile(FILE* file, bool ok)
{
    // fclose stands on the left so that it always runs. With ok first, the short circuit would
    // leave the file open after a failed write.
    return (fclose(file) == 0) && ok;
}

// Most callers go on to use bitDepth - 8 as a shift count, so their lowest value of 8 keeps it
// from going negative and 32 limits it to 24.
bool BitDepthFits(int bitDepth, int lowest, int highest, const char* func, int line)
{
    if (bitDepth < lowest || bitDepth > highest) {
        LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] Error:bitDepth = %d is out of range.", func, line, bitDepth);
        return false;
    }
    return true;
}
#define BIT_DEPTH_FITS(bitDepth, lowest, highest) BitDepthFits(bitDepth, lowest, highest, __FUNCTION__, __LINE__)

bool DataPresent(const void* data, const char* func, int line)
{
    if (data == nullptr) {
        LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] data is nullptr in %s.", func, line, func);
        return false;
    }
    return true;
}
#define DATA_PRESENT(data) DataPresent(data, __FUNCTION__, __LINE__)

// The standard 8-bit conversion.
inline unsigned char To8Bit(uint32_t value, unsigned shift)
{
    // The clamp catches samples above the declared depth. At 10 bits the shift is 2: 1023 gives
    // 255 and 512 gives 128, while a stray 4095 gives 1023 and is cut to 255.
    return static_cast<unsigned char>(std::min<uint32_t>(value >> shift, 255u));
}

inline long long At(int x, int y, int stride)
{
    // Stride counts elements of the buffer, not bytes, and y is widened first so that the product
    // of two ints cannot overflow.
    return static_cast<long long>(y) * stride + x;
}

// How a picture ended, so that each writer can log it in its own words. kFillFailed means the fill
// chose to write nothing; the file has been created or truncated by then.
enum class PpmStatus { kWritten, kOpenFailed, kMallocFailed, kFillFailed, kWriteFailed };

// Opens the file, fills a pool buffer of width x height RGB pixels and writes the 8-bit P6
// picture. fill(rgb) returns false to write nothing.
template <typename Fill>
PpmStatus WritePpm8(const char* path, int width, int height, const char* tag, Fill fill)
{
    // Opened before memory is asked for, so a bad path is reported ahead of a bad size, and a
    // refused size leaves an empty file behind.
    FILE* file = OpenDumpFile(path, "wb");
    if (file == nullptr) {
        return PpmStatus::kOpenFailed;
    }
    long long bytes = static_cast<long long>(width) * height * 3;
    unsigned char* rgb = static_cast<unsigned char*>(AllocBytes(bytes, tag));
    if (rgb == nullptr) {
        fclose(file);
        return PpmStatus::kMallocFailed;
    }
    PpmStatus status = PpmStatus::kFillFailed;
    bool ok = true;
    if (fill(rgb)) {
        ok = fprintf(file, "P6\n%d %d\n255\n", width, height) > 0 && WriteBytes(file, rgb, bytes);
        status = PpmStatus::kWritten;
    }
    // Reached with or without a fill, so the file is closed in both cases. A failed header, data
    // write or close replaces the earlier status.
    if (!CloseFile(file, ok)) {
        status = PpmStatus::kWriteFailed;
    }
    FreeWithTag(rgb, tag);
    return status;
}

// A fill that sets every pixel with pixel(x, y, rgb).
template <typename Pixel>
auto PerPixel(int width, int height, Pixel pixel)
{
    // Captures by value, because the lambda is used after PerPixel has returned. Output rows are
    // packed at width * 3 bytes; any stride of the source is the business of pixel.
    return [=](unsigned char* rgb) {
        for (int y = 0; y < height; ++y) {
            unsigned char* row = rgb + static_cast<long long>(y) * width * 3;
            for (int x = 0; x < width; ++x) {
                pixel(x, y, row + x * 3);
            }
        }
        return true;
    };
}

inline void Grey(unsigned char* rgb, unsigned char value)
{
    rgb[0] = value;
    rgb[1] = value;
    rgb[2] = value;
}

// Lines of the writers that report the malloc failure as "MALLOC failed.".
void LogMallocFailed(PpmStatus status, const char* func, int line)
{
    if (status == PpmStatus::kMallocFailed) {
        LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] MALLOC failed.", func, line);
    }
}
#define LOG_MALLOC_FAILED(status) LogMallocFailed(status, __FUNCTION__, __LINE__)

// Lines of save_uint16_ppm and save_uint16_rgb_ppm: the "over" line only after a good write.
void LogSaveResult(PpmStatus status, const char* overName, const char* path, const char* func, int line)
{
    switch (status) {
        case PpmStatus::kWritten:
            LogPrint(LOG_PRIO_INFO, kLogTag, "[%-22s - %-4d] %s save to [%s] over", func, line, overName, path);
            break;
        case PpmStatus::kMallocFailed:
            LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] Error:malloc failed in %s", func, line, func);
            break;
        case PpmStatus::kOpenFailed:
            LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] Error:can not open file %s.", func, line, path);
            break;
        // Takes in kFillFailed as well, but the fills of these two writers come from PerPixel and
        // return true, so in practice this is a write failure.
        default:
            LogPrint(LOG_PRIO_ERROR, kLogTag, "[%-22s - %-4d] Error:write file %s failed.", func, line, path);
            break;
    }
}

// The three planes as interleaved RGB: stride x height pixels in a pool buffer.
unsigned short* InterleavePlanes(const unsigned short* r, const unsigned short* g, const unsigned short* b, int stride,
                                 int height, const char* tag)
{
    long long pixels = static_cast<long long>(stride) * height;
    // Three samples of two bytes per pixel: stride 4000 and height 3000 need 72,000,000 bytes. The
    // caller frees the block under the same tag.
    unsigned short* rgb = static_cast<unsigned short*>(AllocBytes(pixels * 3 * 2, tag));
    if (rgb == nullptr) {
        return nullptr;
    }
    // Copies the row padding too, so the interleaved picture keeps the stride of the planes and
    // callers pass it on unchanged.
    for (long long i = 0; i < pixels; ++i) {
        rgb[i * 3] = r[i];
        rgb[i * 3 + 1] = g[i];
        rgb[i * 3 + 2] = b[i];
    }
    return rgb;
}

inline uint32_t Magnitude(int64_t value)
{
    // The 64-bit parameter lets the lowest int32 value be negated: -2147483648 becomes 2147483648,
    // which fits uint32_t.
    return static_cast<uint32_t>(value < 0 ? -value : value);
}

// Signed samples: m from |v| by the bit depth, grey when positive, red otherwise.
template <typename T>
void SaveSignedPpm(const char* func, int line, const char* path, const T* data, int width, int height, int stride,
                   int bitDepth)
{
    auto pixel = [=](int x, int y, unsigned char* rgb) {
        int64_t v = data[At(x, y, stride)];
        uint64_t m = Magnitude(v);
        // Scales the magnitude to 8 bits in either direction. At 10 bits, -512 becomes 512 >> 2 =
        // 128 and shows as red (128, 0, 0); at 4 bits, 7 becomes 7 << 4 = 112 and shows as grey.
        // Zero comes out black. The 64-bit m holds the widest left shift, which is 7.
        m = (bitDepth >= 8) ? (m >> (bitDepth - 8)) : (m << (8 - bitDepth));
        unsigned char c = static_cast<unsigned char>(std::min<uint64_t>(m, 255u));
        rgb[0] = c;
        rgb[1] = (v > 0) ? c : 0;
        rgb[2] = (v > 0) ? c : 0;
    };
    LogMallocFailed(WritePpm8(path, width, height, func, PerPixel(width, height, pixel)), func, line);
}

// Its own inverse: 0x1234 becomes 0x3412 and a second call restores it, which PpmSave depends on.
void SwapBytes(unsigned short* data, long long count)
{
    for (long long i = 0; i < count; ++i) {
        data[i] = static_cast<unsigned short>((data[i] >> 8) | (data[i] << 8));
    }
}

// Raw buffer to a phone path under the device root.
void WriteDeviceDump(const void* data, int width, int height, int stride, const char* dir, const char* file)
{
    // Width and stride both count units of six bytes here, and both byte sizes must fit the int
    // parameters of WriteBufToFile.
    long long rowBytes = static_cast<long long>(width) * 6;
    long long strideBytes = static_cast<long long>(stride) * 6;
    if (!FitsInt(rowBytes) || !FitsInt(strideBytes)) {
        LOGE("Error:size = %lld.", rowBytes);
        return;
    }
    std::string path = DevicePath(std::string(dir) + file);
    // Append is 0, so each dump replaces the previous file. The flag tested by the caller is not
    // enough for a file to appear, since WriteBufToFile asks the openDump gate as well.
    WriteBufToFile(data, static_cast<int>(rowBytes), height, static_cast<int>(strideBytes), path.c_str(), 0, 1);
}

bool FlagSet(const std::string& name)
{
    int flag = 0;
    // Only the value 1 switches a flag on; a non-zero return from GetDebugFlag counts as off.
    return GetDebugFlag(&flag, name.c_str()) == 0 && flag == 1;
}

}  // namespace

// ---- 8-bit PPM writers ----

void save_uint16_ppm(const char* path, const unsigned short* data, int width, int height, int stride, int bitDepth)
{
    // The gate is asked first, so while it is shut bad arguments are not logged either.
    if (!DUMP_GATE_OPEN() || !DATA_PRESENT(data) || !BIT_DEPTH_FITS(bitDepth, 8, 32)) {
        return;
    }
    unsigned shift = static_cast<unsigned>(bitDepth - 8);
    auto pixel = [=](int x, int y, unsigned char* rgb) { Grey(rgb, To8Bit(data[At(x, y, stride)], shift)); };
    PpmStatus status = WritePpm8(path, width, height, __FUNCTION__, PerPixel(width, height, pixel));
    LogSaveResult(status, "saveUint16Ppm", path, __FUNCTION__, __LINE__);
}

void save_uint16_rgb_ppm(const char* path, const unsigned short* rgb, int width, int height, int stride, int bitDepth,
                         bool swapRB)
{
    if (!DUMP_GATE_OPEN() || !DATA_PRESENT(rgb) || !BIT_DEPTH_FITS(bitDepth, 8, 32)) {
        return;
    }
    unsigned shift = static_cast<unsigned>(bitDepth - 8);
    // With the swap, first is 2 and 2 - first is 0, which exchanges the outer channels and leaves
    // the middle one alone. Without it the indices are 0 and 2.
    int first = swapRB ? 2 : 0;
    auto pixel = [=](int x, int y, unsigned char* out) {
        // Stride is in pixels of three samples here, hence the factor after At.
        const unsigned short* in = rgb + At(x, y, stride) * 3;
        out[0] = To8Bit(in[first], shift);
        out[1] = To8Bit(in[1], shift);
        out[2] = To8Bit(in[2 - first], shift);
    };
    PpmStatus status = WritePpm8(path, width, height, __FUNCTION__, PerPixel(width, height, pixel));
    LogSaveResult(status, "saveUint16RgbPpm", path, __FUNCTION__, __LINE__);
}

void save_uint16_rgb_ppm(const char* path, const unsigned short* r, const unsigned short* g, const unsigned short* b,
                         int width, int height, int stride, int bitDepth)
{
    // Reads the gate without logging it, because the interleaved overload called below logs it.
    if (DumpGateValue() == 0 || !DATA_PRESENT(r) || !DATA_PRESENT(g) || !DATA_PRESENT(b)) {
        return;
    }
    unsigned short* rgb = InterleavePlanes(r, g, b, stride, height, __FUNCTION__);
    if (rgb == nullptr) {
        LOGE("Error:malloc failed in %s", __FUNCTION__);
        return;
    }
    // The bit depth is checked inside this call. It returns normally on refusal, so the free below
    // is reached in that case too.
    save_uint16_rgb_ppm(path, rgb, width, height, stride, bitDepth, false);
    FreeWithTag(rgb, __FUNCTION__);
}

// Draws the same picture as save_uint16_ppm, but of the possible outcomes only a malloc failure
// gets a log line.
void SaveUint16Ppm(const char* path, const unsigned short* data, int width, int height, int stride, int bitDepth)
{
    if (!DUMP_GATE_OPEN() || !DATA_PRESENT(data) || !BIT_DEPTH_FITS(bitDepth, 8, 32)) {
        return;
    }
    unsigned shift = static_cast<unsigned>(bitDepth - 8);
    auto pixel = [=](int x, int y, unsigned char* rgb) { Grey(rgb, To8Bit(data[At(x, y, stride)], shift)); };
    LOG_MALLOC_FAILED(WritePpm8(path, width, height, __FUNCTION__, PerPixel(width, height, pixel)));
}

void SaveUint16RgbPpm(const char* path, const unsigned short* rgb, int width, int height, int stride, int bitDepth)
{
    if (!DUMP_GATE_OPEN() || !DATA_PRESENT(rgb) || !BIT_DEPTH_FITS(bitDepth, 8, 32)) {
        return;
    }
    unsigned shift = static_cast<unsigned>(bitDepth - 8);
    auto pixel = [=](int x, int y, unsigned char* out) {
        const unsigned short* in = rgb + At(x, y, stride) * 3;
        out[0] = To8Bit(in[0], shift);
        out[1] = To8Bit(in[1], shift);
        out[2] = To8Bit(in[2], shift);
    };
    LOG_MALLOC_FAILED(WritePpm8(path, width, height, __FUNCTION__, PerPixel(width, height, pixel)));
}

void SaveUint16RgbPpm(const char* path, const unsigned short* r, const unsigned short* g, const unsigned short* b,
                      int width, int height, int stride, int bitDepth)
{
    // An open gate is logged twice for one picture: here and in the interleaved overload.
    if (!DUMP_GATE_OPEN() || !DATA_PRESENT(r) || !DATA_PRESENT(g) || !DATA_PRESENT(b)) {
        return;
    }
    unsigned short* rgb = InterleavePlanes(r, g, b, stride, height, __FUNCTION__);
    if (rgb == nullptr) {
        LOGE("MALLOC failed.");
        return;
    }
    SaveUint16RgbPpm(path, rgb, width, height, stride, bitDepth);
    FreeWithTag(rgb, __FUNCTION__);
}

void SaveUint16RgbPpmOrder(const char* path, const unsigned short* planes, int width, int height, int stride,
                           int bitDepth)
{
    if (!DUMP_GATE_OPEN() || !DATA_PRESENT(planes)) {
        return;
    }
    // The planes lie one behind another, padding included. With stride 640 and height 480 the
    // second starts at sample 307200 and the third at 614400.
    long long planeSize = static_cast<long long>(height) * stride;
    unsigned short* rgb =
        InterleavePlanes(planes, planes + planeSize, planes + 2 * planeSize, stride, height, __FUNCTION__);
    if (rgb == nullptr) {
        LOGE("MALLOC failed.");
        return;
    }
    SaveUint16RgbPpm(path, rgb, width, height, stride, bitDepth);
    FreeWithTag(rgb, __FUNCTION__);
}

void SaveUint8Ppm(const char* path, const unsigned char* data, int width, int height, int stride)
{
    if (!DUMP_GATE_OPEN() || !DATA_PRESENT(data)) {
        return;
    }
    auto pixel = [=](int x, int y, unsigned char* rgb) { Grey(rgb, data[At(x, y, stride)]); };
    LOG_MALLOC_FAILED(WritePpm8(path, width, height, __FUNCTION__, PerPixel(width, height, pixel)));
}

void SaveUint8PpmGain(const char* path, const unsigned char* data, int width, int height, int stride, float gain)
{
    // This writer does not ask the openDump gate, so it writes whenever it is called with data.
    if (!DATA_PRESENT(data)) {
        return;
    }
    auto pixel = [=](int x, int y, unsigned char* rgb) {
        float value = data[At(x, y, stride)] * gain;
        // The range is tested before the cast, because converting a float outside the range of
        // unsigned char is undefined. With gain 1.5, 100 gives 150 and 200 gives 300, which is cut
        // to 255. A NaN fails both comparisons and becomes 0.
        Grey(rgb, (value >= 255.0f) ? 255 : ((value > 0.0f) ? static_cast<unsigned char>(value) : 0));
    };
    LOG_MALLOC_FAILED(WritePpm8(path, width, height, __FUNCTION__, PerPixel(width, height, pixel)));
}

void SaveUint32Ppm(const char* path, const uint32_t* data, int width, int height, int stride, int bitDepth)
{
    // No gate here either. At the full 32 bits the shift is 24, so the picture shows the top byte
    // of each sample.
    if (!DATA_PRESENT(data) || !BIT_DEPTH_FITS(bitDepth, 8, 32)) {
        return;
    }
    unsigned shift = static_cast<unsigned>(bitDepth - 8);
    auto pixel = [=](int x, int y, unsigned char* rgb) { Grey(rgb, To8Bit(data[At(x, y, stride)], shift)); };
    LOG_MALLOC_FAILED(WritePpm8(path, width, height, __FUNCTION__, PerPixel(width, height, pixel)));
}

void SaveInt16Ppm(const char* path, const int16_t* data, int width, int height, int stride, int bitDepth)
{
    // Depths below 8 are allowed, unlike in the unsigned writers, because SaveSignedPpm shifts
    // small samples up.
    if (!DATA_PRESENT(data) || !BIT_DEPTH_FITS(bitDepth, 1, 32)) {
        return;
    }
    // Passes its own name on, which serves both as the pool tag and as the name in the log.
    SaveSignedPpm(__FUNCTION__, __LINE__, path, data, width, height, stride, bitDepth);
}

void SaveInt32Ppm(const char* path, const int32_t* data, int width, int height, int stride, int bitDepth)
{
    if (!DATA_PRESENT(data) || !BIT_DEPTH_FITS(bitDepth, 1, 32)) {
        return;
    }
    SaveSignedPpm(__FUNCTION__, __LINE__, path, data, width, height, stride, bitDepth);
}

void SaveFloat32Ppm(const char* path, const float* data, int width, int height, int stride, int bitDepth, int gain)
{
    if (!DATA_PRESENT(data) || !BIT_DEPTH_FITS(bitDepth, 8, 32)) {
        return;
    }
    unsigned shift = static_cast<unsigned>(bitDepth - 8);
    auto pixel = [=](int x, int y, unsigned char* rgb) {
        // Turns the float into fixed point with 7 fraction bits, so 1.0 becomes 128. The bounds
        // are tested before the conversion because a float outside the range of uint32_t cannot be
        // converted; negative values and NaN become 0.
        float scaled = data[At(x, y, stride)] * 128.0f;
        uint32_t value = (scaled >= 4294967296.0f) ? UINT32_MAX
                                                   : ((scaled > 0.0f) ? static_cast<uint32_t>(scaled) : 0u);
        // The shift comes before the gain, so bits lost to the shift are not brought back by it.
        // At bitDepth 10, 1.0 gives 128 >> 2 = 32, and gain 4 lifts that to 128. The 64-bit
        // product cannot overflow, and a negative gain ends at 0.
        long long product = static_cast<long long>(gain) * (value >> shift);
        Grey(rgb, static_cast<unsigned char>(std::clamp<long long>(product, 0, 255)));
    };
    LOG_MALLOC_FAILED(WritePpm8(path, width, height, __FUNCTION__, PerPixel(width, height, pixel)));
}

void SaveUint8FpPpm(const char* path, const unsigned char* data, int width, int height, int stride, int pointCount,
                    const int* xs, const int* ys)
{
    if (!DATA_PRESENT(data)) {
        return;
    }
    // Missing coordinates drop only the marks; the picture is still written.
    if (pointCount > 0 && (xs == nullptr || ys == nullptr)) {
        pointCount = 0;
    }
    auto fill = [=](unsigned char* rgb) {
        // The grey picture goes in first, since the marks are painted over it.
        PerPixel(width, height, [=](int x, int y, unsigned char* out) { Grey(out, data[At(x, y, stride)]); })(rgb);
        auto red = [=](long long x, long long y) {
            // Clips pixel by pixel, so a mark at the border is drawn in part. The coordinates are
            // 64-bit, which keeps cx + 3 from overflowing for a point near INT_MAX.
            if (x >= 0 && x < width && y >= 0 && y < height) {
                unsigned char* out = rgb + (y * width + x) * 3;
                out[0] = 255;
                out[1] = 0;
                out[2] = 0;
            }
        };
        for (int i = 0; i < pointCount; ++i) {
            long long cx = xs[i];
            long long cy = ys[i];
            // Draws a hollow 7 x 7 square. The point (10, 20) gets rows 17 and 23 over columns 7
            // to 13 here, and the loop after this one adds columns 7 and 13 for the five rows
            // between, so corners are painted once.
            for (long long x = cx - 3; x <= cx + 3; ++x) {
                red(x, cy - 3);
                red(x, cy + 3);
            }
            for (long long y = cy - 2; y <= cy + 2; ++y) {
                red(cx - 3, y);
                red(cx + 3, y);
            }
        }
        return true;
    };
    PpmStatus status = WritePpm8(path, width, height, __FUNCTION__, fill);
    if (status == PpmStatus::kOpenFailed) {
        printf("Error:can not open file %s.", path ? path : "(null)");
    }
    LOG_MALLOC_FAILED(status);
}

void SaveTableUint16Ppm(const char* path, const unsigned short* table, int step, int maxValue)
{
    if (!DUMP_GATE_OPEN() || !DATA_PRESENT(table)) {
        return;
    }
    // A negative step would make the index below point in front of the table.
    if (step < 0) {
        LOGE("Error:step = %d.", step);
        return;
    }
    constexpr int bytes = kPlotSize * kPlotSize * 3;
    // Set through the by-reference capture, so that the code after WritePpm8 can tell this cause
    // apart and log it.
    bool memsetFailed = false;
    auto fill = [&](unsigned char* rgb) {
        // Gives the black background: the loop below paints only the curve, and the rest of the
        // pool block has to be cleared.
        if (memset_s(rgb, bytes, 0, bytes) != EOK) {
            memsetFailed = true;
            return false;
        }
        for (int x = 0; x < kPlotSize; ++x) {
            // Spreads step entries over the 512 columns. With 1024, column x reads entry 2x and
            // the last one reads 1022; with 256, each entry covers two columns. The table must
            // hold at least that many entries.
            long long v = table[static_cast<long long>(x) * step / kPlotSize];
            // Scales to the plot height. An entry equal to maxValue gives 512, one above the top
            // row, so only the part of its line at 510 and 511 is visible. A maxValue of 0 would
            // divide by zero, so the curve lies on the bottom edge instead.
            long long d = (maxValue == 0) ? 0 : v * kPlotSize / maxValue;
            for (long long k = -2; k <= 2; ++k) {
                if (d + k >= 0 && d + k < kPlotSize) {
                    // Row 0 of a picture is at the top, so the height is flipped: height 0 goes to
                    // row 511. Together with the loop over k the curve is up to five pixels thick.
                    Grey(rgb + ((kPlotSize - 1 - (d + k)) * kPlotSize + x) * 3, 255);
                }
            }
        }
        return true;
    };
    PpmStatus status = WritePpm8(path, kPlotSize, kPlotSize, __FUNCTION__, fill);
    if (status == PpmStatus::kOpenFailed) {
        LOGE("Error:can not open file %s. \n", path ? path : "(null)");
    } else if (memsetFailed) {
        LOGE("memset_s error.");
    }
    LOG_MALLOC_FAILED(status);
}

void PrintAfterGamma(const unsigned short* planes, const char* path, int width, int height, int stride, int channels,
                     int bitDepth)
{
    if (!DATA_PRESENT(planes)) {
        return;
    }
    if (channels != 3) {
        LOGE("Error:channels = %d, only 3 is supported.", channels);
        return;
    }
    // The limit is 16 rather than 32 because the results are stored as 16-bit samples.
    if (!BIT_DEPTH_FITS(bitDepth, 8, 16)) {
        return;
    }
    long long planeSize = static_cast<long long>(height) * stride;
    long long samples = planeSize * channels;
    unsigned short* out = static_cast<unsigned short*>(AllocBytes(samples * 2, __FUNCTION__));
    if (out == nullptr) {
        LOGE("MALLOC error! \n");
        return;
    }
    float maxValue = static_cast<float>((1 << bitDepth) - 1);
    for (long long i = 0; i < samples; ++i) {
        // Brings samples to 0..1 and cuts those above the declared depth to 1, so the result below
        // cannot exceed maxValue.
        float x = std::clamp(planes[i] / maxValue, 0.0f, 1.0f);
        // The exponent is 1 / 2.2, which lifts the dark tones: at 10 bits, 512 / 1023 is about
        // 0.5005, its power about 0.7301, and the stored sample 746. The cast drops the fraction.
        out[i] = static_cast<unsigned short>(static_cast<int>(powf(x, 0.45454544f) * maxValue));
    }
    // The converted copy has the layout of the input, so the plane offsets carry over. The
    // openDump gate is applied inside this call, and no file appears while it reads 0.
    SaveUint16RgbPpm(path, out, out + planeSize, out + 2 * planeSize, width, height, stride, bitDepth);
    FreeWithTag(out, __FUNCTION__);
}

// ---- raw dumps ----

void WriteBufToFile(const void* data, int rowBytes, int rows, int strideBytes, const char* path, int append,
                    int enable)
{
    // The gate stands first, so an open gate is logged even when enable is 0.
    if (!DUMP_GATE_OPEN() || !enable) {
        return;
    }
    if (data == nullptr) {
        LOGI("buf = %p", data);
        return;
    }
    FILE* file = OpenDumpFile(path, append ? "ab+" : "wb");
    if (file == nullptr) {
        LOGI("%s open error!", path ? path : "(null)");
        return;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    bool ok = true;
    // Writes row by row to leave out the padding: with rowBytes 1920 and strideBytes 2048, row 2
    // is read from byte 4096 and lands at 3840 in a new file. The first short write ends the loop.
    // With no rows, or rowBytes of zero or less, the file is still created but stays empty.
    for (int r = 0; r < rows && rowBytes > 0 && ok; ++r) {
        ok = fwrite(bytes + static_cast<long long>(r) * strideBytes, 1, static_cast<size_t>(rowBytes), file) ==
             static_cast<size_t>(rowBytes);
    }
    // fflush is on the left so that it also runs after a short write, and its failure counts as a
    // failed dump.
    ok = fflush(file) == 0 && ok;
    if (!CloseFile(file, ok)) {
        LOGE("fwrite to [%s] failed \n", path);
        return;
    }
    LOGI("fwrite to [%s] over \n", path);
}

void WriteBufToFile(const uint16_t* data, int rowSamples, int rows, int pitchSamples, const char* path, int append)
{
    // Widened before doubling: 1,100,000,000 samples make 2,200,000,000 bytes, which is caught
    // below and not wrapped into a negative int.
    const int64_t rowBytes = 2 * static_cast<int64_t>(rowSamples);
    const int64_t pitchBytes = 2 * static_cast<int64_t>(pitchSamples);
    if (rowBytes > INT32_MAX || pitchBytes > INT32_MAX) {
        LOGE("row of %d samples refused for %s", rowSamples, path ? path : "(null)");
        return;
    }
    WriteBufToFile(static_cast<const void*>(data), static_cast<int>(rowBytes), rows, static_cast<int>(pitchBytes), path,
                   append, 1);
}

// Fixes enable at 1, yet the openDump gate still decides whether a file is written.
void WriteBufToFileEnabled(const void* data, int rowBytes, int rows, int strideBytes, const char* path, int append)
{
    WriteBufToFile(data, rowBytes, rows, strideBytes, path, append, 1);
}

int SaveBuffer(const void* data, size_t length, const char* path)
{
    if (!DUMP_GATE_OPEN()) {
        // A shut gate counts as success, so a return of 0 does not prove that a file exists. Null
        // data gives -995, and a failed open, write or close gives -994.
        return 0;
    }
    if (data == nullptr) {
        LOGE("Error: saving data is null.\n");
        return -995;
    }
    FILE* file = OpenDumpFile(path, "wb");
    if (file == nullptr) {
        LOGE("Error: failed to save data, can not open raw data file.\n");
        return -994;
    }
    // A length of zero is a success that leaves an empty file.
    bool ok = length == 0 || fwrite(data, 1, length, file) == length;
    if (!CloseFile(file, ok)) {
        LOGE("Error: failed to save data, can not write raw data file.\n");
        return -994;
    }
    return 0;
}

void SaveUint16Raw(const char* path, const int16_t* data, int width, int height, int stride)
{
    if (!DATA_PRESENT(data)) {
        return;
    }
    FILE* file = OpenDumpFile(path, "wb");
    if (file == nullptr) {
        return;
    }
    long long samples = static_cast<long long>(width) * height;
    int16_t* packed = static_cast<int16_t*>(AllocBytes(samples * 2, __FUNCTION__));
    if (packed == nullptr) {
        LOGE("MALLOC failed.");
        fclose(file);
        return;
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Packs the rows without their padding: with width 4 and stride 6, output row 1 starts
            // at sample 4 and is read from sample 6. The whole block can then go out in a single
            // write.
            packed[static_cast<long long>(y) * width + x] = data[At(x, y, stride)];
        }
    }
    WriteBytes(file, packed, samples * 2);
    fclose(file);
    FreeWithTag(packed, __FUNCTION__);
}

int WriteUint16File(const char* path, const void* data, int count)
{
    FILE* file = OpenDumpFile(path, "wb");
    if (file == nullptr) {
        return 0;
    }
    // Count is in elements of two bytes. Null data or a count of zero or less leaves an empty
    // file.
    if (data != nullptr && count > 0) {
        fwrite(data, 2, static_cast<size_t>(count), file);
    }
    return fclose(file);
}

void DumpModuleResult(const void* data, int width, int height, int stride, const char* tag, const char* name)
{
    // The tag completes the property name, so each module has a switch of its own. The null tests
    // must come first, as a std::string cannot be built from null.
    if (tag == nullptr || name == nullptr || !FlagSet(std::string("vendor.debug.kovra.print.") + tag)) {
        return;
    }
    WriteDeviceDump(data, width, height, stride, kOutputDir, (std::string(name) + ".dat").c_str());
}

void DumpNetResult(const void* netResult, const void* deGained, int width, int height, int stride)
{
    static const char* const kDirs[] = {kOutputDir, kInputDir};
    // Runs parallel to kDirs: the first flag writes to the output folder and the second to the
    // input folder. They are independent, so both buffers may be written twice, once or not at
    // all.
    const bool enabled[] = {FlagSet("vendor.Kovra.netResult"), FlagSet("vendor.Kovra.netPushBackEnable")};
    for (int i = 0; i < 2; ++i) {
        if (enabled[i]) {
            WriteDeviceDump(netResult, width, height, stride, kDirs[i], "netResultBlcU16.dat");
            WriteDeviceDump(deGained, width, height, stride, kDirs[i], "netResultBlcU16deGain.dat");
        }
    }
}

// ---- 16-bit PPM ----

void PpmSave(const char* path, unsigned short* data, int width, int height, bool swapBytes)
{
    if (!DATA_PRESENT(data)) {
        return;
    }
    FILE* file = OpenDumpFile(path, "wb");
    if (file == nullptr) {
        printf("Error:can not open file %s. \n", path ? path : "(null)");
        return;
    }
    long long samples = static_cast<long long>(width) * height * 3;
    // A maximum of 65535 makes each sample two bytes wide, and PPM stores the high byte first. On
    // a little-endian machine swapBytes therefore has to be true for other readers to see the
    // right values.
    fprintf(file, "P6\n%d %d\n65535\n", width, height);
    if (samples > 0) {
        if (swapBytes) {
            // Swaps in the caller's own buffer to avoid a copy, and the second swap after the
            // write restores it. Nothing else may use the buffer during the call.
            SwapBytes(data, samples);
        }
        WriteBytes(file, data, samples * 2);
        if (swapBytes) {
            SwapBytes(data, samples);
        }
    }
    fclose(file);
}

// On success the caller owns *data, a pool block allocated under the tag "PpmLoad". On a later
// failure *data stays null, though width and height may already be set.
int PpmLoad(const char* path, unsigned short** data, unsigned* width, unsigned* height, bool swapBytes)
{
    if (data == nullptr || width == nullptr || height == nullptr) {
        LOGE("Error:output is nullptr.");
        return -995;
    }
    *data = nullptr;
    FILE* file = OpenDumpFile(path, "rb");
    if (file == nullptr) {
        printf("Error:can not open file %s. \n", path ? path : "(null)");
        return -994;
    }
    char line[kPpmLineMax] = {0};
    int linesRead = 0;
    // Skips comment lines and stops at the second other line, so line then holds the picture size.
    // The first of the two, normally "P6", is counted but not compared.
    while (linesRead < 2 && fgets(line, sizeof(line), file) != nullptr) {
        if (line[0] != '#') {
            ++linesRead;
        }
    }
    int w = 0;
    int h = 0;
    if (linesRead < 2 || sscanf_s(line, "%d %d\n", &w, &h) != 2 || w < 0 || h < 0) {
        // A missing or malformed size becomes 0 x 0, which the size test below refuses with -995,
        // so bad headers need no exit of their own.
        w = 0;
        h = 0;
    }
    // Three channels of two bytes each: 1920 x 1080 needs 12,441,600 bytes. The file is taken as
    // 16-bit whatever maximum it states.
    long long size = static_cast<long long>(w) * h * 6;
    if (!FitsInt(size)) {
        LOGE("Error:size = %lld.", size);
        fclose(file);
        return -995;
    }
    *width = static_cast<unsigned>(w);
    *height = static_cast<unsigned>(h);
    unsigned short* buffer = static_cast<unsigned short*>(MallocWithTag(static_cast<int>(size), "PpmLoad"));
    if (buffer == nullptr) {
        LOGE("MALLOC failed.");
        fclose(file);
        return -1000;
    }
    int status = 0;
    char maxValueLine[kPpmMaxValueLine] = {0};
    // Consumes the line with the maximum value, so the position after it is where the pixels
    // start. A comment between the size and this line is not skipped.
    long pointCurrent = (fgets(maxValueLine, sizeof(maxValueLine), file) != nullptr) ? ftell(file) : -1;
    if (pointCurrent < 0) {
        LOGE("Error:pointCurrent = %ld.", pointCurrent);
        status = -994;
    } else {
        fseek(file, 0, SEEK_END);
        // Measures what is left before reading, then returns to the pixels, without which fread
        // would start at the end of the file. Extra bytes after the picture are accepted.
        long remaining = ftell(file) - pointCurrent;
        fseek(file, pointCurrent, SEEK_SET);
        if (remaining < size) {
            LOGE("Error:size error,%lld > %ld. \n", size, remaining);
            status = -994;
        } else if (fread(buffer, 1, static_cast<size_t>(size), file) != static_cast<size_t>(size)) {
            LOGE("Error:read file %s failed.", path);
            status = -994;
        }
    }
    fclose(file);
    if (status != 0) {
        // The block was not handed out yet, so it has to be freed here or it would be lost.
        FreeWithTag(buffer, "PpmLoad");
        return status;
    }
    if (swapBytes) {
        // The count is in samples, hence half the byte size.
        SwapBytes(buffer, size / 2);
    }
    *data = buffer;
    return 0;
}

// ---- other ----

int GetTimeString(char* text)
{
    time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    // The buffer must have room for 256 bytes. tm_year counts from 1900 and tm_mon from 0, hence
    // the additions, and zero padding keeps the text at 15 characters for four-digit years, so
    // that names sort by time.
    if (text == nullptr || sprintf_s(text, 256, "%d%02d%02d_%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec) < 0) {
        LOGE("sprintf_s error.");
        return -989;
    }
    return 0;
}

// Sorts in place, ascending. Null or fewer than two values return untouched.
void BubbleSortInt(int* values, int count)
{
    if (values == nullptr || count < 2) {
        return;
    }
    for (int pass = 0; pass < count - 1; ++pass) {
        bool swapped = false;
        // Walks from the end so that the smallest remaining value moves to position pass, and
        // positions before it are final. For 3, 1, 2 the first pass gives 1, 3, 2 and the second
        // gives 1, 2, 3.
        for (int j = count - 1; j > pass; --j) {
            if (values[j] < values[j - 1]) {
                std::swap(values[j], values[j - 1]);
                swapped = true;
            }
        }
        // A pass without a swap proves the order, so sorted input costs a single pass. Equal
        // values are not swapped and cannot keep the loop going.
        if (!swapped) {
            break;
        }
    }
}
