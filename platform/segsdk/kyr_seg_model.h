// The segmentation stand-in's model file: a small parameter set for its mask rule, sealed with a
// checksum so that a truncated or damaged file is refused.
//
//   bytes 0..7   "KYRSEGM1"
//   8..11        format version (1), little-endian
//   12..15       payload bytes P
//   16..16+P-1   payload: five int32 parameters, then weight bytes (the model's bulk, unread)
//   16+P..+3     FNV-1a (32-bit) of bytes 0..16+P-1
//
// The mask rule, per mask cell (the input block [x0, x1) x [y0, y1) with x0 = mx x W / mw,
// x1 = (mx + 1) x W / mw, rows likewise):
//   body = 255 when the block's mean luma (rounded down) + bodyMargin >= the image's mean luma
//          (rounded down), else 0;
//   skin = 255 when the chroma pair at row ((y0 + y1) / 2) / 2, columns ((x0 + x1) / 2) & ~1
//          and the one after lies inside [skinUMin, skinUMax] x [skinVMin, skinVMax], else 0.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int kKyrSegModelVersion = 1;
constexpr int kKyrSegModelWeights = 256;

struct KyrSegModel {
    int32_t bodyMargin;
    int32_t skinUMin;
    int32_t skinUMax;
    int32_t skinVMin;
    int32_t skinVMax;
};

KyrSegModel KyrSegDefaultModel();
// The file bytes of a model (weights from a fixed pattern).
std::vector<unsigned char> KyrSegModelWrite(const KyrSegModel& model);
// False for anything but a complete file of the format above.
bool KyrSegModelParse(const unsigned char* data, size_t size, KyrSegModel* model);

// The rule above over an 8-bit NV12 image of width x height into masks of maskWidth x
// maskHeight (1 <= mask size <= image size).
void KyrSegApplyModel(const KyrSegModel& model, const unsigned char* nv12, int width, int height, int maskWidth,
                      int maskHeight, unsigned char* body, unsigned char* skin);
