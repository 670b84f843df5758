/*
 * Builds, checks and applies the small parameter file behind the body and skin masks. The writer
 * and the parser share the header constants, the little-endian layout and the checksum, so a
 * change to the format has to be made on both sides at once. Parameters come from the built-in
 * defaults or from a parsed file, and the mask rule then needs only them and one NV12 image. No
 * state is kept between calls.
 */
#include "kyr_seg_model.h"

#include <cstring>

namespace {

constexpr char kMagic[8] = {'K', 'Y', 'R', 'S', 'E', 'G', 'M', '1'};
constexpr size_t kHeaderBytes = 16;
constexpr size_t kParamCount = 5;
// Five int32 values take 20 bytes; with the 16-byte header and the 4-byte checksum, the smallest
// file the parser accepts is 40 bytes.
constexpr size_t kParamBytes = kParamCount * 4;

uint32_t Fnv1a(const unsigned char* data, size_t size)
{
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) {
        // The xor comes before the multiply, as FNV-1a requires, and unsigned wraparound supplies
        // the modulo 2^32.
        hash = (hash ^ data[i]) * 16777619u;
    }
    return hash;
}

void PutU32(std::vector<unsigned char>& out, uint32_t value)
{
    for (int k = 0; k < 4; ++k) {
        out.push_back(static_cast<unsigned char>(value >> (8 * k)));
    }
}

uint32_t GetU32(const unsigned char* p)
{
    // Each byte is widened to unsigned before its shift, because a top byte of 0x80 or more
    // shifted by 24 would not fit a signed int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

KyrSegModel KyrSegDefaultModel()
{
    return KyrSegModel{0, 77, 127, 133, 173};
}

std::vector<unsigned char> KyrSegModelWrite(const KyrSegModel& model)
{
    std::vector<unsigned char> out(kMagic, kMagic + sizeof(kMagic));
    PutU32(out, kKyrSegModelVersion);
    // 20 parameter bytes plus 256 weight bytes give a payload of 276 and a whole file of 296
    // bytes.
    PutU32(out, static_cast<uint32_t>(kParamBytes + kKyrSegModelWeights));
    const int32_t params[kParamCount] = {model.bodyMargin, model.skinUMin, model.skinUMax, model.skinVMin,
                                         model.skinVMax};
    for (int32_t value : params) {
        PutU32(out, static_cast<uint32_t>(value));
    }
    for (int i = 0; i < kKyrSegModelWeights; ++i) {
        out.push_back(static_cast<unsigned char>((i * 37 + 11) & 0xFF));
    }
    // Has to come last, since the checksum covers the header and payload already in out but not
    // itself.
    PutU32(out, Fnv1a(out.data(), out.size()));
    return out;
}

bool KyrSegModelParse(const unsigned char* data, size_t size, KyrSegModel* model)
{
    // The size test stands before the reads at fixed offsets, which would otherwise run past a
    // short buffer.
    if (data == nullptr || model == nullptr || size < kHeaderBytes + kParamBytes + 4 ||
        std::memcmp(data, kMagic, sizeof(kMagic)) != 0 || GetU32(data + 8) != kKyrSegModelVersion) {
        return false;
    }
    const size_t payload = GetU32(data + 12);
    // An exact match refuses trailing bytes as well as missing ones, and it has to hold before
    // payload is used as an offset to the checksum. The subtraction cannot wrap, because size is
    // at least 40 here.
    if (payload < kParamBytes || payload != size - kHeaderBytes - 4 ||
        GetU32(data + kHeaderBytes + payload) != Fnv1a(data, kHeaderBytes + payload)) {
        return false;
    }
    int32_t params[kParamCount];
    for (size_t k = 0; k < kParamCount; ++k) {
        params[k] = static_cast<int32_t>(GetU32(data + kHeaderBytes + 4 * k));
    }
    *model = KyrSegModel{params[0], params[1], params[2], params[3], params[4]};
    return true;
}

void KyrSegApplyModel(const KyrSegModel& model, const unsigned char* nv12, int width, int height, int maskWidth,
                      int maskHeight, unsigned char* body, unsigned char* skin)
{
    const int64_t pixels = static_cast<int64_t>(width) * height;
    int64_t total = 0;
    for (int64_t i = 0; i < pixels; ++i) {
        total += nv12[i];
    }
    const int64_t mean = total / pixels;
    const unsigned char* chroma = nv12 + pixels;
    for (int my = 0; my < maskHeight; ++my) {
        // Multiplying before dividing makes neighbouring blocks share their edges without gap or
        // overlap: 10 rows in 4 cells give the edges 0, 2, 5, 7, 10. No block is empty as long as
        // the mask is no larger than the image, which the division below relies on.
        const int y0 = static_cast<int>(static_cast<int64_t>(my) * height / maskHeight);
        const int y1 = static_cast<int>(static_cast<int64_t>(my + 1) * height / maskHeight);
        for (int mx = 0; mx < maskWidth; ++mx) {
            const int x0 = static_cast<int>(static_cast<int64_t>(mx) * width / maskWidth);
            const int x1 = static_cast<int>(static_cast<int64_t>(mx + 1) * width / maskWidth);
            int64_t sum = 0;
            for (int y = y0; y < y1; ++y) {
                for (int x = x0; x < x1; ++x) {
                    sum += nv12[static_cast<int64_t>(y) * width + x];
                }
            }
            const int64_t blockMean = sum / (static_cast<int64_t>(y1 - y0) * (x1 - x0));
            const int64_t at = static_cast<int64_t>(my) * maskWidth + mx;
            body[at] = blockMean + model.bodyMargin >= mean ? 255 : 0;
            // The chroma row of the block's centre; an image of one row has none: no skin.
            const int row = (y0 + y1) / 2 / 2;
            // Clearing the low bit lands on the U byte of the interleaved pair: a block over
            // columns 4 to 10 has its centre at 7, so U is read at 6 and V at 7.
            const int column = ((x0 + x1) / 2) & ~1;
            bool inside = false;
            if (row < height / 2 && column + 1 < width) {
                const int u = chroma[static_cast<int64_t>(row) * width + column];
                const int v = chroma[static_cast<int64_t>(row) * width + column + 1];
                inside = u >= model.skinUMin && u <= model.skinUMax && v >= model.skinVMin && v <= model.skinVMax;
            }
            skin[at] = inside ? 255 : 0;
        }
    }
}
