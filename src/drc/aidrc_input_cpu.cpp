/*
 * Turns three full-size 16-bit colour planes into the half- and quarter-size planes a network
 * stage reads, with plain CPU loops. The entry point checks its arguments, may scale the input in
 * place, averages it into half-size colours and derives a grey plane from those. The shifted luma
 * and the quarter planes come from that grey and those colours, so grey must be final before they
 * are built. The optional low-gain branch runs last because it reads the fusion weight that the
 * grey step stores in the frame record. The half-size colours are working data: their block is
 * released on every path that passed the argument check.
 */
#include "drc/aidrc_input_cpu.h"

#include <algorithm>
#include <cstdlib>

#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "drc/aidrc_driver.h"
#include "drc/aidrc_input.h"
#include "drc/drc_frame_param.h"
#include "resample/resample.h"

namespace {

constexpr const char* kTag = "GetInputImgForAidrc";
constexpr const char* kMaxRgbTag = "Rgb2GrayDarkForAidrc";
constexpr int kMaxLowGainBits = 16;

struct Planes3 {
    uint16_t* p[3];
};

// The three planes lie back to back, stride * height samples apart: with stride 8 and height 4
// they start at samples 0, 32 and 64. Passing another height or stride than the buffer was laid
// out with would move the second and third plane.
Planes3 PlanarOf(uint16_t* base, int height, int stride)
{
    const size_t plane = static_cast<size_t>(stride) * static_cast<size_t>(height);
    return {{base, base + plane, base + 2 * plane}};
}

int64_t Clamp64(int64_t v, int64_t lo, int64_t hi)
{
    return std::min(std::max(v, lo), hi);
}

// v = min((gain v + 128) >> 8, limit) on each of the three planes; limit below 1 writes the limit.
void ApplyQ8Gains(const Planes3& rgb, const int32_t* gains, int width, int height, int stride, int limit)
{
    // A limit below 1 must not reach the cast as a negative number, so it becomes 0 and the whole
    // plane is cleared.
    const int64_t top = std::max(limit, 0);
    for (int k = 0; k < 3; ++k) {
        for (int y = 0; y < height; ++y) {
            uint16_t* row = rgb.p[k] + static_cast<size_t>(y) * stride;
            // The product is taken in 64 bits because a 32-bit gain times a 16-bit sample can
            // overflow an int. A gain of 384 (1.5 in Q8) on a sample of 100 gives (38400 + 128) >>
            // 8 = 150.
            for (int x = 0; x < width; ++x) {
                // A negative gain gives 0, not a wrapped sample.
                const int64_t v = limit < 1 ? top : Clamp64((int64_t{gains[k]} * row[x] + 128) >> 8, 0, top);
                row[x] = static_cast<uint16_t>(v);
            }
        }
    }
}

// Reads columns up to 2 hw - 1 and rows up to 2 hh - 1, so hw and hh may be at most half the full
// size; an odd last row or column is left out. The + 2 rounds to nearest: 1, 2, 3 and 4 sum to 10
// and give 12 >> 2 = 3.
void ColourMeans(const Planes3& rgb, int stride, uint16_t* const out[3], int hw, int hh, int halfStride)
{
    for (int k = 0; k < 3; ++k) {
        for (int y = 0; y < hh; ++y) {
            const uint16_t* a = rgb.p[k] + static_cast<size_t>(2 * y) * stride;
            const uint16_t* b = a + stride;
            uint16_t* o = out[k] + static_cast<size_t>(y) * halfStride;
            for (int x = 0; x < hw; ++x) {
                o[x] = static_cast<uint16_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2u) >> 2);
            }
        }
    }
}

// The weights sum to 512, which the shift by 9 divides out again, so a grey pixel keeps its value:
// 1000 in all three colours gives 1000.
int64_t LumaOf(uint32_t r, uint32_t g, uint32_t b)
{
    return (153 * int64_t{r} + 301 * int64_t{g} + 58 * int64_t{b} + 256) >> 9;
}

// (v max + (256 - v) y + 128) / 256 in 0..limit.
int64_t Fuse(int vWeight, uint32_t maxRgb, int64_t y, int64_t limit)
{
    // Weight 0 keeps y and weight 256 takes maxRgb. With weight 64, maxRgb 1000 and y 600 the
    // result is (64000 + 115200 + 128) / 256 = 700.
    return Clamp64((int64_t{vWeight} * maxRgb + int64_t{256 - vWeight} * y + 128) / 256, 0, limit);
}

// Grey (and with maxRgb the per-pixel maximum and the summed saturation) of the half planes.
uint64_t GreyOf(uint16_t* const rgb[3], uint16_t* grey, uint16_t* maxRgb, int hw, int hh, int halfStride,
                int maxValue, int bitWidth)
{
    // Shift that brings a sample of bitWidth bits down to 8 bits, for instance 6 for 14 bits. The
    // limits keep the shift count valid for any bitWidth.
    const int s8 = std::min(std::max(bitWidth - 8, 0), 31);
    uint64_t satSum = 0;
    for (int y = 0; y < hh; ++y) {
        const size_t row = static_cast<size_t>(y) * halfStride;
        for (int x = 0; x < hw; ++x) {
            const size_t i = row + static_cast<size_t>(x);
            const uint32_t R = rgb[0][i], G = rgb[1][i], B = rgb[2][i];
            grey[i] = static_cast<uint16_t>(maxValue < 1 ? 0 : std::min<int64_t>(LumaOf(R, G, B), maxValue));
            // Without a maximum plane the saturation is not needed either, and the function
            // returns 0.
            if (maxRgb == nullptr) {
                continue;
            }
            maxRgb[i] = static_cast<uint16_t>(std::max({R, G, B}));
            // A sample above the nominal bit width would exceed a byte after the shift, so it is
            // limited to 255.
            const uint32_t r8 = std::min(R >> s8, 255u), g8 = std::min(G >> s8, 255u), b8 = std::min(B >> s8, 255u);
            const uint32_t mx = std::max({r8, g8, b8}), mn = std::min({r8, g8, b8});
            // Saturation is 255 minus the rounded 255 * min / max: for 200 and 50 it is 255 -
            // 12850 / 200 = 191, and for equal colours it is 0. Black counts as unsaturated, which
            // also avoids dividing by zero.
            satSum += mx == 0 ? 0 : 255 - (255 * mn + mx / 2) / mx;
        }
    }
    return satSum;
}

void QuarterOf(const uint16_t* half, uint16_t* quarter, const DrcPlaneGeometry& g)
{
    MeanDownSampleU16(half, quarter, g.hw, g.hh, g.halfStride, g.qStride, 2);
}

void DumpHalf(const uint16_t* plane, const DrcPlaneGeometry& g, const char* name)
{
    WriteBufToFile(plane, 2 * g.hw, g.hh, 2 * g.halfStride, (g_dumpDir + name).c_str(), 0, 1);
}

// Called with withDGain true before the white-balance gains and with false after them, so the
// low-gain dump and the PPM show the unscaled input.
void DumpInput(const DrcMem* m, int width, int height, int stride, bool withDGain)
{
    WriteBufToFile(m->rgbData, 6 * width, height, 6 * stride, (g_dumpDir + "drc1-3get_img_rgb_data_in.dat").c_str(),
                   0, 1);
    if (!withDGain) {
        return;
    }
    if (m->rgbDataDGain != nullptr) {
        WriteBufToFile(m->rgbDataDGain, 6 * width, height, 6 * stride,
                       (g_dumpDir + "drc1-3get_img_rgbDataDGain_in.dat").c_str(), 0, 1);
    }
    const size_t plane = static_cast<size_t>(stride) * static_cast<size_t>(height);
    SaveUint16RgbPpm((g_dumpDir + "drc1-3rgb_hdr_input.ppm").c_str(), m->rgbData, m->rgbData + plane,
                     m->rgbData + 2 * plane, width, height, stride, 16);
}

void DumpOutputs(const DrcMem* m, const DrcPlaneGeometry& g)
{
    const struct {
        const uint16_t* plane;
        const char* name;
    } quarters[] = {{m->imgYd16, "drc1-6getimg_img_y_d16_out.yuv"},
                    {m->imgRGBDarkD16[2], "drc1-6getimg_img_blue_d16_out.yuv"},
                    {m->imgRGBDarkD16[1], "drc1-6getimg_img_green_d16_out.yuv"},
                    {m->imgGrayDarkD16, "drc1-6getimg_imgGrayDarkD16_out.yuv"}};
    for (const auto& q : quarters) {
        WriteBufToFile(q.plane, 2 * g.qw, g.qh, 2 * g.qStride, (g_dumpDir + q.name).c_str(), 0, 1);
    }
    // This plane is optional: InputsValid demands it just when the low-gain branch is on.
    if (m->imgYLowDGainD4 != nullptr) {
        DumpHalf(m->imgYLowDGainD4, g, "drc1-6getimg_imgYLowDGainD4_out.yuv");
    }
    DumpHalf(m->imgYD4, g, "drc1-6getimg_img_y_d4_out.yuv");
}

// The low-gain planes from rgbDataDGain; the work block is four half planes (R, G, B, max).
int LowGainPlanes(DrcMem* m, const DrcFrameParam* pHdr, int width, int height, int stride, int lowBits,
                  const DrcPlaneGeometry& g)
{
    (void)width;
    const size_t H = g.H();
    // At least one byte: an image under 2 x 2 has empty planes but is no allocation failure.
    const size_t bytes = std::max<size_t>(4 * H * sizeof(uint16_t), 1);
    auto* block = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(bytes), kTag));
    if (block == nullptr) {
        LOGE("[HDR+] malloc failed for imgRedDGainD4. \n");
        return -1000;
    }
    uint16_t* colours[3] = {block, block + H, block + 2 * H};
    uint16_t* maxRgb = block + 3 * H;
    ColourMeans(PlanarOf(m->rgbDataDGain, height, stride), stride, colours, g.hw, g.hh, g.halfStride);
    // For 10 bits this is 1023. InputsValid has already held lowBits to 1..16, so the shift is
    // valid and the limit fits a sample.
    const int64_t lowMax = (int64_t{1} << lowBits) - 1;
    // When the fusion branch ran, this is the weight it has just stored; otherwise it is whatever
    // the frame record already held.
    const int vWeight = pHdr->vWeight;
    for (int y = 0; y < g.hh; ++y) {
        const size_t row = static_cast<size_t>(y) * g.halfStride;
        for (int x = 0; x < g.hw; ++x) {
            const size_t i = row + static_cast<size_t>(x);
            const uint32_t R = colours[0][i], G = colours[1][i], B = colours[2][i];
            const uint32_t mx = std::max({R, G, B});
            int64_t yLow = std::min(LumaOf(R, G, B), lowMax);
            if (vWeight != 0) {
                // The mix is limited to the full sample range and not to lowMax, so it can exceed
                // lowMax: luma 1023, maximum 4000 and weight 128 give 2512.
                yLow = Fuse(vWeight, mx, yLow, 65535);
            }
            m->imgYLowDGainD4[i] = static_cast<uint16_t>(yLow);
            maxRgb[i] = static_cast<uint16_t>(mx);
            m->gainMap[i] = static_cast<uint8_t>(mx >> 8);
        }
    }
    QuarterOf(m->imgYLowDGainD4, m->imgYDGainD16, g);
    for (int k = 0; k < 3; ++k) {
        QuarterOf(colours[2 - k], m->imgRGBDGainD16[k], g);  // B, G, R
    }
    MeanDownSampleU8(m->gainMap, m->maskD16, g.hw, g.hh, g.halfStride, g.qStride, 2);
    FreeWithTag(block, kTag);
    return 0;
}

// A null parameter record means off. Code that reads the bit width or limit from the record relies
// on this test having passed first.
bool LowGainOn(const DrcFrameParam* pHdr)
{
    return pHdr->dgainFusionProcessParams != nullptr && pHdr->dgainFusionProcessParams->inDrc == 1;
}

// Everything the steps write exists and the low-gain width fits a sample.
bool InputsValid(const DrcMem* m, const DrcFrameParam* pHdr, const TAG_DRC_PARAM* param, int width, int height,
                 int stride)
{
    if (m == nullptr || pHdr == nullptr || param == nullptr || param->aidrcConfig == nullptr ||
        m->rgbData == nullptr || m->rData == nullptr || m->gData == nullptr || m->bData == nullptr ||
        m->imgGray == nullptr || m->imgGrayDarkD16 == nullptr || m->imgYD4 == nullptr || m->imgYd16 == nullptr ||
        m->imgRGBDarkD16[0] == nullptr || m->imgRGBDarkD16[1] == nullptr || m->imgRGBDarkD16[2] == nullptr) {
        LOGE("INVALID PARAMETER.\n");
        return false;
    }
    // The planes were made for the record's size.
    if (width < 0 || height < 0 || stride < width || width > param->rgbWidth || height > param->rgbHeight) {
        LOGE("geometry %d x %d stride %d does not fit the planes of %d x %d", width, height, stride, param->rgbWidth,
             param->rgbHeight);
        return false;
    }
    // The low-gain planes may be null while the branch is off, so they are checked after this
    // exit.
    if (!LowGainOn(pHdr)) {
        return true;
    }
    const int lowBits = pHdr->dgainFusionProcessParams->bitWidth;
    if (lowBits < 1 || lowBits > kMaxLowGainBits) {
        LOGE("low-gain bit width %d not supported", lowBits);
        return false;
    }
    if (m->rgbDataDGain == nullptr || m->imgYLowDGainD4 == nullptr || m->imgYDGainD16 == nullptr ||
        m->imgRGBDGainD16[0] == nullptr || m->imgRGBDGainD16[1] == nullptr || m->imgRGBDGainD16[2] == nullptr ||
        m->gainMap == nullptr || m->maskD16 == nullptr) {
        LOGE("INVALID PARAMETER.\n");
        return false;
    }
    return true;
}

}  // namespace

int GetInputImgForAidrc(DrcMem* drcMem, DrcFrameParam* pHdr, ST_FUNC_ENABLE funcEnable, int width, int height,
                        int stride, int bitWidth, int /*maxValueThDark*/, int bitWidthDark, TAG_DRC_PARAM* param)
{
    LOGI("[HDR+] enter %s \n", __FUNCTION__);
    // This return comes before the release at the end, so on -995 the colour block still belongs
    // to the caller and its pointers are unchanged.
    if (!InputsValid(drcMem, pHdr, param, width, height, stride)) {
        return -995;
    }
    DrcMem* m = drcMem;
    int dumpFlag = 0;
    GetDebugFlag(&dumpFlag, "vendor.AIDRC.GetInputImg.dumpimg");
    const bool dump = dumpFlag == 1;
    const bool fusion = param->aidrcConfig->isInputGrayImgYVFusion == 1;
    const bool lowGain = LowGainOn(pHdr);
    const int maxValue = param->maxValueThDark;
    const DrcPlaneGeometry g = DrcGeometryOf(width, height);
    if (dump) {
        DumpInput(m, width, height, stride, true);
    }

    // The gains are written back into the input planes, so running the stage twice on the same
    // buffers would apply them twice.
    if (funcEnable.bits == 1 && height >= 1) {
        ApplyQ8Gains(PlanarOf(m->rgbData, height, stride), pHdr->awbGain, width, height, stride, maxValue);
        if (lowGain) {
            ApplyQ8Gains(PlanarOf(m->rgbDataDGain, height, stride), pHdr->awbGain, width, height, stride,
                         pHdr->dgainFusionProcessParams->word1);
        }
    }
    if (dump) {
        DumpInput(m, width, height, stride, false);
    }

    uint16_t* colours[3] = {m->rData, m->gData, m->bData};
    if (g.hw >= 1 && g.hh >= 1) {
        ColourMeans(PlanarOf(m->rgbData, height, stride), stride, colours, g.hw, g.hh, g.halfStride);
    }
    if (dump) {
        DumpHalf(m->rData, g, "drc1-3get_imgRedD4_data.dat");
    }

    // From here on a failure is carried in ret and does not return, so that control still reaches
    // the release of the colour block.
    int ret = 0;
    if (fusion) {
        const size_t bytes = std::max<size_t>(g.H() * sizeof(uint16_t), 1);
        auto* maxRgb = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(bytes), kMaxRgbTag));
        if (maxRgb == nullptr) {
            LOGE("melloc failed\n");
            LOGE("[HDR+] failed in Rgb2Luma. \n");
            ret = -1000;
        } else {
            const uint64_t satSum = GreyOf(colours, m->imgGray, maxRgb, g.hw, g.hh, g.halfStride, maxValue, bitWidth);
            const uint64_t count = static_cast<uint64_t>(g.hw) * static_cast<uint64_t>(g.hh);
            // The mean lies in 0..255; empty half planes give 0 so that there is no division by
            // zero.
            const int sAvg = count == 0 ? 0 : static_cast<int>(satSum / count);
            const GtmCfgParams& gtm = pHdr->gtm;
            const int vWeight = CalcVWeight(sAvg, gtm.v[kGtmSAvgLow], gtm.v[kGtmSAvgHigh], gtm.v[kGtmVWeightAtLow],
                                            gtm.v[kGtmVWeightAtHigh]);
            for (int y = 0; y < g.hh; ++y) {
                const size_t row = static_cast<size_t>(y) * g.halfStride;
                for (int x = 0; x < g.hw; ++x) {
                    const size_t i = row + static_cast<size_t>(x);
                    // Fusion overwrites the grey plane in place. It needs the mean saturation of
                    // the whole image, hence a second pass after GreyOf.
                    m->imgGray[i] =
                        static_cast<uint16_t>(Fuse(vWeight, maxRgb[i], m->imgGray[i], std::max(maxValue, 0)));
                }
            }
            // Must be stored before LowGainPlanes runs, which mixes its own luma with this weight.
            pHdr->vWeight = vWeight;
            if (pHdr->aidrcStatInfo != nullptr) {
                StoreAidrcStatWord(pHdr->aidrcStatInfo, kAidrcStatVWeight, static_cast<int32_t>(vWeight));
            }
            LOGI("sAvg = %d, vWeight = %d", sAvg, vWeight);
            FreeWithTag(maxRgb, kMaxRgbTag);
        }
    } else {
        GreyOf(colours, m->imgGray, nullptr, g.hw, g.hh, g.halfStride, maxValue, bitWidth);
    }

    if (ret == 0) {
        // Moves the grey from the dark bit width to the output bit width: from 14 to 16 bits 1000
        // becomes 1000 << 2 = 4000, and from 14 to 10 bits it becomes 1000 >> 4 = 62.
        const bool shiftUp = bitWidth > bitWidthDark;
        // A shift of 31 or more empties every sample either way.
        const int shift = std::min(std::abs(bitWidth - bitWidthDark), 31);
        // Largest output sample, 4095 for 12 bits. A width outside 1..16 falls back to 65535, so
        // the cast to 16 bits cannot wrap.
        const int64_t outMax = bitWidth >= 1 && bitWidth <= 16 ? (int64_t{1} << bitWidth) - 1 : 65535;
        for (int y = 0; y < g.hh; ++y) {
            const size_t row = static_cast<size_t>(y) * g.halfStride;
            for (int x = 0; x < g.hw; ++x) {
                const int64_t v = m->imgGray[row + static_cast<size_t>(x)];
                m->imgYD4[row + static_cast<size_t>(x)] =
                    static_cast<uint16_t>(std::min(shiftUp ? (v << shift) : (v >> shift), outMax));
            }
        }
        QuarterOf(m->imgYD4, m->imgYd16, g);
        QuarterOf(m->imgGray, m->imgGrayDarkD16, g);
        for (int k = 0; k < 3; ++k) {
            uint16_t* q = m->imgRGBDarkD16[k];
            QuarterOf(colours[2 - k], q, g);  // B, G, R
            for (int y = 0; y < g.qh; ++y) {
                uint16_t* row = q + static_cast<size_t>(y) * g.qStride;
                for (int x = 0; x < g.qw; ++x) {
                    // The grey was limited when it was made, but the half-size colours were not,
                    // so the limit is applied to their quarter planes here.
                    row[x] = static_cast<uint16_t>(std::min<int>(row[x], std::max(maxValue, 0)));
                }
            }
        }
        if (lowGain) {
            ret = LowGainPlanes(m, pHdr, width, height, stride, pHdr->dgainFusionProcessParams->bitWidth, g);
        }
    }
    if (ret == 0 && dump) {
        DumpOutputs(m, g);
    }
    // Must come after the last reader of colours, which includes the quarter planes above; the
    // local array still holds the old addresses afterwards.
    FreeWithTag(m->rData, kTag);
    // gData and bData lie in the freed block.
    m->rData = nullptr;
    m->gData = nullptr;
    m->bData = nullptr;
    return ret;
}
