/*
 * Moves linear radiance images between files and a float RGB buffer, and writes 8-bit PNG files.
 * ReadRadianceMap picks the format from the first four bytes and passes the path on to the PFM or
 * OpenEXR reader, which opens the file anew. Both readers check the size in the file before
 * ResizeImage allocates the pixels. A PFM that ends early leaves the image resized and partly
 * filled, so its content counts only after a true result.
 */
#include "burst/image_io.h"

#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include <ImfArray.h>
#include <ImfRgbaFile.h>

namespace burst {

namespace {

using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;

// The deleter runs only on a non-null handle, so a failed fopen needs no special care here. It
// also drops the result of fclose, which is why the writers release the handle and close it
// themselves.
FilePtr OpenFile(const std::string& path, const char* mode)
{
    return FilePtr(fopen(path.c_str(), mode), fclose);
}

// The result is false in every case, so callers can return the call itself. A null error just
// drops the text.
bool Fail(std::string* error, const std::string& text)
{
    if (error != nullptr) {
        *error = text;
    }
    return false;
}

bool HostIsLittleEndian()
{
    // The value 1 is stored as bytes 01 00 on a little-endian host and as 00 01 on a big-endian
    // one, so its first byte tells the order.
    const uint16_t probe = 1;
    unsigned char first = 0;
    memcpy(&first, &probe, 1);
    return first == 1;
}

float SwapFloat(float value)
{
    unsigned char bytes[4];
    memcpy(bytes, &value, 4);
    std::swap(bytes[0], bytes[3]);
    std::swap(bytes[1], bytes[2]);
    memcpy(&value, bytes, 4);
    return value;
}

// One whitespace-separated header token of a PFM file; the byte after it is consumed.
bool ReadToken(FILE* file, std::string* token)
{
    token->clear();
    int c = fgetc(file);
    while (c != EOF && isspace(c)) {
        c = fgetc(file);
    }
    while (c != EOF && !isspace(c)) {
        token->push_back(static_cast<char>(c));
        // Stops at the 65th character, so a binary file without blanks cannot fill memory.
        if (token->size() > 64) {
            return false;
        }
        c = fgetc(file);
    }
    // A token that runs into the end of the file is refused, since more must follow each header
    // token. After the scale token one blank is gone and the file stands at the first pixel byte.
    return !token->empty() && c != EOF;
}

constexpr int kMaxSide = 65536;
// 2^27 pixels take 1.5 GiB as three floats each. 16384 x 8192 just fits, while 65536 x 65536
// passes the side limit and fails here.
constexpr long long kMaxPixels = 1LL << 27;

bool ParsePositive(const std::string& text, int* value)
{
    char* end = nullptr;
    const long v = strtol(text.c_str(), &end, 10);
    // Refuses text without digits and text with a tail such as "12x". strtol saturates on
    // overflow, so a huge number still lands above kMaxSide.
    if (end == text.c_str() || *end != '\0' || v <= 0 || v > kMaxSide) {
        return false;
    }
    *value = static_cast<int>(v);
    return true;
}

bool SizeFits(int width, int height)
{
    // The product is taken in long long because two sides of 65536 give 2^32, too much for an int.
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide &&
           static_cast<long long>(width) * height <= kMaxPixels;
}

}  // namespace

void ResizeImage(FloatImage* image, int width, int height)
{
    image->width = width;
    image->height = height;
    // assign overwrites old content too, so a reused image starts out all zero.
    image->rgb.assign(static_cast<size_t>(width) * height * 3, 0.0f);
}

bool ReadPfm(const std::string& path, FloatImage* image, std::string* error)
{
    FilePtr file = OpenFile(path, "rb");
    if (!file) {
        return Fail(error, "cannot open " + path);
    }
    std::string magic, widthText, heightText, scaleText;
    if (!ReadToken(file.get(), &magic) || (magic != "PF" && magic != "Pf")) {
        return Fail(error, path + ": not a PFM file");
    }
    int width = 0;
    int height = 0;
    if (!ReadToken(file.get(), &widthText) || !ReadToken(file.get(), &heightText) ||
        !ParsePositive(widthText, &width) || !ParsePositive(heightText, &height) || !SizeFits(width, height)) {
        return Fail(error, path + ": bad PFM size");
    }
    char* end = nullptr;
    if (!ReadToken(file.get(), &scaleText)) {
        return Fail(error, path + ": bad PFM scale");
    }
    const double scale = strtod(scaleText.c_str(), &end);
    if (end == scaleText.c_str() || *end != '\0' || scale == 0.0 || !std::isfinite(scale)) {
        return Fail(error, path + ": bad PFM scale");
    }
    const int channels = magic == "PF" ? 3 : 1;
    // In PFM a negative scale means little-endian data. With -1.0 on a little-endian host both
    // sides are true and nothing is swapped; with 1.0 they differ and each float is. The scale's
    // magnitude is not applied to the values.
    const bool swap = (scale < 0) != HostIsLittleEndian();
    std::vector<float> row(static_cast<size_t>(width) * channels);
    ResizeImage(image, width, height);
    // Rows are stored bottom to top.
    for (int y = height - 1; y >= 0; --y) {
        if (fread(row.data(), sizeof(float), row.size(), file.get()) != row.size()) {
            return Fail(error, path + ": PFM data ends early");
        }
        for (int x = 0; x < width; ++x) {
            float* out = image->At(x, y);
            for (int c = 0; c < 3; ++c) {
                float v = row[static_cast<size_t>(x) * channels + (channels == 3 ? c : 0)];
                out[c] = swap ? SwapFloat(v) : v;
            }
        }
    }
    return true;
}

bool WritePfm(const std::string& path, const FloatImage& image, std::string* error)
{
    FilePtr file = OpenFile(path, "wb");
    if (!file) {
        return Fail(error, "cannot create " + path);
    }
    // The scale of -1.0 declares little-endian floats, so the loop below must swap them on a
    // big-endian host.
    bool ok = fprintf(file.get(), "PF\n%d %d\n-1.0\n", image.width, image.height) > 0;
    const size_t rowFloats = static_cast<size_t>(image.width) * 3;
    std::vector<float> row(rowFloats);
    for (int y = image.height - 1; ok && y >= 0; --y) {
        const float* in = image.At(0, y);
        for (size_t i = 0; i < rowFloats; ++i) {
            row[i] = HostIsLittleEndian() ? in[i] : SwapFloat(in[i]);
        }
        ok = fwrite(row.data(), sizeof(float), rowFloats, file.get()) == rowFloats;
    }
    // fclose flushes the buffered data, so its result counts as a write result. It stands left of
    // the && so that the file is closed after a failed write as well, and release keeps the
    // deleter from closing it twice.
    ok = fclose(file.release()) == 0 && ok;
    return ok ? true : Fail(error, "cannot write " + path);
}

bool ReadExr(const std::string& path, FloatImage* image, std::string* error)
{
    try {
        Imf::RgbaInputFile file(path.c_str());
        const Imath::Box2i window = file.dataWindow();
        // The window's corners are inclusive, hence the + 1.
        const int width = window.max.x - window.min.x + 1;
        const int height = window.max.y - window.min.y + 1;
        if (!SizeFits(width, height)) {
            return Fail(error, path + ": bad OpenEXR data window");
        }
        Imf::Array2D<Imf::Rgba> pixels(height, width);
        // OpenEXR addresses pixels by window coordinates, so the base is moved back until the
        // window's first pixel falls on pixels[0][0]. With a minimum of (10, 20) and a width of
        // 100 the base lies 2010 entries earlier, and pixel (10, 20) adds 10 + 20 x 100 again.
        file.setFrameBuffer(&pixels[0][0] - window.min.x - static_cast<ptrdiff_t>(window.min.y) * width, 1,
                            width);
        file.readPixels(window.min.y, window.max.y);
        const bool greyOnly = (file.channels() & Imf::WRITE_RGB) == 0 && (file.channels() & Imf::WRITE_Y) != 0;
        ResizeImage(image, width, height);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const Imf::Rgba& p = pixels[y][x];
                float* out = image->At(x, y);
                out[0] = p.r;
                out[1] = greyOnly ? static_cast<float>(p.r) : static_cast<float>(p.g);
                out[2] = greyOnly ? static_cast<float>(p.r) : static_cast<float>(p.b);
            }
        }
    } catch (const std::exception& e) {
        // OpenEXR reports bad files by exceptions; they are turned into the false result here.
        return Fail(error, path + ": " + e.what());
    }
    return true;
}

bool ReadRadianceMap(const std::string& path, FloatImage* image, std::string* error)
{
    // The inner block closes the file before a reader opens the same path.
    unsigned char magic[4] = {0, 0, 0, 0};
    {
        FilePtr file = OpenFile(path, "rb");
        if (!file) {
            return Fail(error, "cannot open " + path);
        }
        if (fread(magic, 1, 4, file.get()) != 4) {
            return Fail(error, path + ": too short for a radiance map");
        }
    }
    if (magic[0] == 'P' && (magic[1] == 'F' || magic[1] == 'f')) {
        return ReadPfm(path, image, error);
    }
    static const unsigned char kExrMagic[4] = {0x76, 0x2f, 0x31, 0x01};
    if (memcmp(magic, kExrMagic, 4) == 0) {
        return ReadExr(path, image, error);
    }
    return Fail(error, path + ": neither PFM nor OpenEXR");
}

bool WritePng(const std::string& path, int width, int height, int channels, const unsigned char* pixels,
              size_t rowBytes, std::string* error)
{
    if (width <= 0 || height <= 0 || (channels != 1 && channels != 3) || pixels == nullptr) {
        return Fail(error, path + ": nothing to write");
    }
    FilePtr file = OpenFile(path, "wb");
    if (!file) {
        return Fail(error, "cannot create " + path);
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        // libpng accepts a null png here, so one branch serves both failed allocations.
        png_destroy_write_struct(&png, nullptr);
        return Fail(error, path + ": cannot start the PNG writer");
    }
    std::vector<png_bytep> rows(height);
    for (int y = 0; y < height; ++y) {
        // libpng's row type is not const, but writing leaves the rows unchanged. rowBytes may
        // exceed the packed width, so padded images work.
        rows[y] = const_cast<png_bytep>(pixels + static_cast<size_t>(y) * rowBytes);
    }
    // libpng reports its errors by long jump; nothing with a destructor is made after this point.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return Fail(error, "cannot write " + path);
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, width, height, 8, channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // The last bytes may reach the disk only at the close, so a full disk can show up here first.
    if (fclose(file.release()) != 0) {
        return Fail(error, "cannot write " + path);
    }
    return true;
}

}  // namespace burst
