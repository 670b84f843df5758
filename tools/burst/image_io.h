// Image files of the burst tools: linear radiance maps (PFM, OpenEXR) and 8-bit PNG previews.
// Every reader and writer returns false with a one-line reason in *error; nothing throws.
#pragma once
#include <string>
#include <vector>

namespace burst {

// Linear RGB, interleaved, rows top to bottom.
struct FloatImage {
    int width = 0;
    int height = 0;
    std::vector<float> rgb;  // width x height x 3

    float* At(int x, int y) { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
    const float* At(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

void ResizeImage(FloatImage* image, int width, int height);

// "PF" (colour) and "Pf" (grey, read as three equal channels), either byte order.
bool ReadPfm(const std::string& path, FloatImage* image, std::string* error);
// Colour PFM, little-endian.
bool WritePfm(const std::string& path, const FloatImage& image, std::string* error);

// R, G and B of an OpenEXR file (missing channels read as 0, a luminance-only file as grey);
// the data window becomes the image.
bool ReadExr(const std::string& path, FloatImage* image, std::string* error);

// By content: PFM when the file starts with "PF" or "Pf", OpenEXR by its magic number.
bool ReadRadianceMap(const std::string& path, FloatImage* image, std::string* error);

// 8-bit PNG, channels 1 (grey) or 3 (RGB), rows rowBytes apart.
bool WritePng(const std::string& path, int width, int height, int channels, const unsigned char* pixels,
              size_t rowBytes, std::string* error);

}  // namespace burst
