/*
 * Builds the record that MEF hole filling works on, beside debug dumps and small mask, Bayer and
 * matrix helpers. InitRunMefHoleFill copies the padded RGB planes into one compact block and takes
 * their channel maximum; that temporary map yields the fusion weights through a ramp table and,
 * when hole filling is enabled, the over-exposure mask. UninitRunMefHoleFill frees what the record
 * owns, while the hole mask and grayMax stay with the caller. GetEshortDataHole separately picks
 * the pair of short frames.
 */
#include "fusion/mef_setup.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/device_root.h"
#include "common/dump.h"
#include "common/log.h"
#include "common/mem_pool.h"
#include "common/securec.h"
#include "fusion/fusion_eshort.h"
#include "fusion/ramp_lut.h"
#include "pipeline/algo_context.h"
#include "resample/resample.h"

#include <string>

// The first failing read ends the loop, so flags later in the table keep the values they had
// before the call.
int PushBackAndDump(int* pushBackDrc, int* pushBackRaw, int* dumpImg)
{
    LOGI("Enter %s\n", __func__);
    const struct {
        int* flag;
        const char* name;
    } flags[3] = {{pushBackDrc, "vendor.debug.kovra.pushBackDRC.dumping"},
                  {pushBackRaw, "vendor.debug.kovra.DREpushBack.raw"},
                  {dumpImg, "vendor.Kovra.DRE.dumpimg"}};
    for (const auto& f : flags) {
        const int ret = GetDebugFlag(f.flag, f.name);
        if (ret != 0) {
            LOGE("Error:failed to run GetDebugFlag.\n");
            return ret;
        }
    }
    return 0;
}

int DumpDreFile(int* pushBackDrc, int* pushBackRaw, int* dumpImg)
{
    LOGI("Enter %s\n", __func__);
    const int ret = PushBackAndDump(pushBackDrc, pushBackRaw, dumpImg);
    if (ret != 0) {
        LOGE("Error:failed to run PushBackAndDump.\n");
    }
    return ret;
}

// The three colour planes lie one below the other and are dumped as one image of 3 x height rows.
// Sizes are in bytes: width 100 and stride 128 give rows of 200 bytes with a pitch of 256.
void DumpDreNetResult(const uint16_t* rgb, const uint16_t* rgbDGain, int width, int height, int stride, int dgainFlag)
{
    const std::string base = g_dumpDir + "LOAD_ONLINE_BACK";
    WriteBufToFile(rgb, 2 * width, 3 * height, 2 * stride, (base + "_netResult.dat").c_str(), 0, 1);
    if (dgainFlag == 1) {
        WriteBufToFile(rgbDGain, 2 * width, 3 * height, 2 * stride, (base + "_rgbDataDGain.dat").c_str(), 0, 1);
    }
}

// The two properties are independent: with both set, the same planes are written to the camera's
// input directory and to the dump directory.
void DumpDreInput(const StSoftIspParam* ctx)
{
    const StDreInput& in = ctx->dreInput;
    const int w = static_cast<int>(in.width);
    const int h = static_cast<int>(in.height);
    const int s = static_cast<int>(in.stride);
    auto write = [&](const uint16_t* data, const std::string& path) {
        WriteBufToFile(data, 2 * w, 3 * h, 2 * s, path.c_str(), 0, 1);
    };
    int pushBack = 0;
    GetIntProperty(&pushBack, "vendor.debug.kovra.DREpushBack.raw");
    if (pushBack != 0) {
        const std::string dir = DevicePath("/data/vendor/camera/img/input/");
        write(in.rgbData, dir + "rgb_slf_short_in.dat");
        write(in.rgbDataDGain, dir + "rgb_slf_dgain_in.dat");
    }
    int longDump = 0;
    GetIntProperty(&longDump, "vendor.Kovra.LongFrmSlf.dumpimg");
    if (longDump != 0) {
        write(in.rgbData, g_dumpDir + "rgb_slf_short_in.dat");
        write(in.rgbDataDGain, g_dumpDir + "rgb_slf_dgain_in.dat");
        if (ctx->dgainFusionProcessParams.dgain >= 2) {
            SaveUint16RgbPpmOrder((g_dumpDir + "rgbDataBeforeDRE.ppm").c_str(), in.rgbDataDGain, w, h, s, 16);
        }
    }
}

void DumpEShortGhostMap(const StRgbSLFParam* rgbSLF, const StRgbSlfFrame* frame, int frameNumber)
{
    int enable = 0;
    GetIntProperty(&enable, "vendor.Kovra.EShortSlf.dumpimg");
    if (enable != 1) {
        return;
    }
    const int w = static_cast<int>(rgbSLF->width);
    const int h = static_cast<int>(rgbSLF->height);
    const std::string number = std::to_string(frameNumber);
    // The ghost map has its own pitch, the width rounded up to 64, and not rgbSLF->stride: a width
    // of 100 gives 128.
    SaveUint8Ppm((g_dumpDir + "ghostMap_" + number + ".ppm").c_str(), rgbSLF->ghostMap, w, h, (w + 63) / 64 * 64);
    const Pic& warp = frame->warpPic;
    SaveUint16RgbPpm((g_dumpDir + "long_no_ghost_" + number + ".ppm").c_str(),
                     static_cast<const uint16_t*>(warp.plane[0]), static_cast<const uint16_t*>(warp.plane[1]),
                     static_cast<const uint16_t*>(warp.plane[2]), warp.width, warp.height, warp.stride,
                     rgbSLF->bitWidth);
}

void DumpLongFusionResult(const StRgbESLFParam* rgbESLF)
{
    int enable = 0;
    GetIntProperty(&enable, "vendor.Kovra.LongFrmSlf.dumpimg");
    if (enable != 1) {
        return;
    }
    const int w = static_cast<int>(rgbESLF->width);
    const int h = static_cast<int>(rgbESLF->height);
    const int s = static_cast<int>(rgbESLF->stride);
    const uint16_t* ref = rgbESLF->eShortParam.refImage;
    const uint16_t* dgain = rgbESLF->rgbDataDGain;
    for (const char* name : {"slfrgb_long_fusion_result.dat", "fusion_out_rgb_0.dat", "rgb_longfusion.dat"}) {
        WriteBufToFile(ref, 2 * w, 3 * h, 2 * s, (g_dumpDir + name).c_str(), 0, 1);
    }
    for (const char* name : {"slfrgb_long_fusion_Dgain.dat", "rgbDataDGain_longfusion.dat"}) {
        WriteBufToFile(dgain, 2 * w, 3 * h, 2 * s, (g_dumpDir + name).c_str(), 0, 1);
    }
    SaveUint16RgbPpmOrder((g_dumpDir + "fusion_out_rgb_0.ppm").c_str(), ref, w, h, s, 16);
    if (rgbESLF->dgainFusionCopy[0] > 1) {
        SaveUint16RgbPpmOrder((g_dumpDir + "result_rgb_slf_Dgain_input.ppm").c_str(), dgain, w, h, s,
                              static_cast<int>(rgbESLF->longParam.bitWidth));
    }
    // The reference planes were already rendered at 16 bits above; this picture differs in the bit
    // width passed, not in the samples.
    SaveUint16RgbPpmOrder((g_dumpDir + "rgb_longfusion.ppm").c_str(), ref, w, h, s, 14);
}

bool CheckMaskHoleNum(const uint8_t* mask, int width, int height, int threshold)
{
    // Negative sizes count as zero. An empty mask has count 0, so the result is then true just for
    // a threshold of 0 or less.
    const size_t n = static_cast<size_t>(std::max(width, 0)) * std::max(height, 0);
    const int count = static_cast<int>(std::count(mask, mask + n, static_cast<uint8_t>(255)));
    LOGI("[DRE] CheckMaskHoleNum, pixel num of hole mask = %d. \n", count);
    return count >= threshold;
}

void ThresholdMaskU16(uint8_t* out, const uint16_t* in, int width, int height, int threshold)
{
    const size_t n = static_cast<size_t>(std::max(width, 0)) * std::max(height, 0);
    for (size_t i = 0; i < n; ++i) {
        // The comparison is strict: with threshold 100, a sample of 100 gives 0 and 101 gives 255.
        out[i] = in[i] > threshold ? 255 : 0;
    }
}

// buf is input and scratch at once and must have room behind the mosaic for three quarter planes.
// For width 16 and height 8 the mosaic takes 8 x 4 = 32 samples and the planes 3 x 4 x 2 = 24, so
// 56 in all.
void BayerQuarterGreenGuide(uint16_t* buf, uint16_t* out, int width, int height, int outStride)
{
    const int mosaicW = width / 2;
    const int qW = width / 4;
    const int qH = height / 4;
    const size_t quarter = static_cast<size_t>(qW) * qH;
    uint16_t* planes = buf + static_cast<size_t>(mosaicW) * (height / 2);
    for (int i = 0; i < qH; ++i) {
        const uint16_t* even = buf + static_cast<size_t>(2 * i) * mosaicW;
        const uint16_t* odd = even + mosaicW;
        for (int j = 0; j < qW; ++j) {
            const size_t q = static_cast<size_t>(i) * qW + j;
            planes[q] = even[2 * j];
            // The greens are read from the off-diagonal places, so the cell must start with red or
            // blue. Their mean is rounded down: 5 and 8 give 6.
            planes[quarter + q] = static_cast<uint16_t>((even[2 * j + 1] + odd[2 * j]) >> 1);
            planes[2 * quarter + q] = odd[2 * j + 1];
        }
    }
    UpSampleNearestU16(planes + quarter, out, qW, qH, qW, outStride, 4);
}

// Config words go in by position: the first seven fill the fields in the order of the words array
// and the eighth becomes holePixelTh, so that order must match the configuration. maskHole and
// grayMax are stored as borrowed pointers, maskOverExpo is allocated here for the record, and
// channelMax is not kept.
int InitMefHoleFill(StHoleFillParam* holeFill, const int32_t* config, const uint16_t* channelMax, uint8_t* maskHole,
                    int width, int height, int bitWidth, int threshold, uint16_t* grayMax)
{
    (void)threshold;  // the count threshold travels in the eighth word
    int32_t* words[7] = {&holeFill->enable,  &holeFill->holeTh,        &holeFill->widowSize,  &holeFill->erosionR,
                         &holeFill->holeFillWord4, &holeFill->surfaceBlurR, &holeFill->boxFilterR};
    for (int k = 0; k < 7; ++k) {
        *words[k] = config[k];
    }
    holeFill->maxValueTh = 65535;
    holeFill->holePixelTh = config[7];
    holeFill->width = static_cast<uint16_t>(width);
    holeFill->height = static_cast<uint16_t>(height);
    holeFill->stride = static_cast<uint16_t>(width);
    holeFill->bitWidth = static_cast<uint16_t>(bitWidth);
    holeFill->grayMax = grayMax;
    holeFill->maskHole = maskHole;
    // Cleared before the early return and the allocation, so a disabled or failed record holds
    // null instead of an old pointer.
    holeFill->maskOverExpo = nullptr;
    if (holeFill->enable == 0) {
        return 0;
    }
    const size_t n = static_cast<size_t>(std::max(width, 0)) * std::max(height, 0);
    auto* mask = static_cast<uint8_t*>(MallocWithTag(static_cast<int>(n), "InitMefHoleFill"));
    if (mask == nullptr) {
        LOGE("malloc failed.");
        LOGE("InitMefHoleFill run failed, return");
        return -1000;
    }
    // 98 percent of full scale, cut to an integer. For 10 bits, 0.98 x 1023 = 1002.54 gives 1002,
    // and the strict test below marks samples from 1003 on.
    const int level = static_cast<int>(0.98 * ((1 << std::min(std::max(bitWidth, 0), 16)) - 1));
    for (size_t i = 0; i < n; ++i) {
        mask[i] = channelMax[i] > level ? 255 : 0;
    }
    holeFill->maskOverExpo = mask;
    return 0;
}

namespace {

// A temporary table with one entry per 16-bit value replaces a ramp division per pixel.
// mef->weight must already have width x height samples. With 10 bits and ends 0.5 and 0.75 the
// ramp runs from 511 to 767, so a maximum of 639 gets 1024 x 128 / 256 = 512.
int GetFusionWeight(MefHoleFillParam* mef, const uint16_t* channelMax, const float* rampEnds, int bitWidth)
{
    auto* table = static_cast<uint16_t*>(MallocWithTag(kRampLutEntries * 2, "GetFusionWeight"));
    if (table == nullptr) {
        LOGE("[SLF] MALLOC failed: %s", __func__);
        return -1000;
    }
    const int range = (1 << std::min(std::max(bitWidth, 0), 16)) - 1;
    RampLutPoints points = {static_cast<uint16_t>(static_cast<int>(rampEnds[0] * range)),
                            static_cast<uint16_t>(static_cast<int>(rampEnds[1] * range)), 0, 1024};
    FillRampLutU16(table, &points, kRampLutEntries - 1);
    const size_t n = static_cast<size_t>(mef->width) * mef->height;
    for (size_t i = 0; i < n; ++i) {
        mef->weight[i] = table[channelMax[i]];
    }
    FreeWithTag(table, "GetFusionWeight");
    return 0;
}

}  // namespace

// The steps are chained through ret: after a failure the later ones are skipped and the cleanup at
// the end runs. A successful record is released with UninitRunMefHoleFill.
int InitRunMefHoleFill(const int32_t* config, uint8_t* maskHole, const uint16_t* input, int width, int height,
                       MefHoleFillParam* mef, int bitWidth, const float* rampEnds, uint16_t* grayMax)
{
    mef->width = static_cast<uint32_t>(width);
    mef->height = static_cast<uint32_t>(height);
    mef->stride = static_cast<uint32_t>(width);
    mef->bitWidth = static_cast<uint32_t>(bitWidth);
    const size_t plane = static_cast<size_t>(width) * height;
    // One block holds all three planes, 3 x 2 = 6 bytes per pixel, so plane 0 is the address to
    // free.
    auto* planes = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(6 * plane), "InitRunMefHoleFill"));
    auto* channelMax = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(2 * plane), "InitRunMefHoleFill"));
    mef->weight = static_cast<uint16_t*>(MallocWithTag(static_cast<int>(2 * plane), "InitRunMefHoleFill"));
    mef->planes = Pic{0, {planes, planes + plane, planes + 2 * plane, nullptr}, width, height, width, 3};
    int ret = 0;
    if (planes == nullptr || channelMax == nullptr || mef->weight == nullptr) {
        LOGE("MALLOC failed, return");
        ret = -1000;
    }
    // Input pitch in samples, not bytes: a width of 100 gives 128. Input plane k starts k x height
    // such rows down; the copy drops the padding.
    const size_t pitch = (static_cast<size_t>(width) + 63) / 64 * 64;
    const size_t rowBytes = static_cast<size_t>(width) * 2;
    for (int k = 0; ret == 0 && k < 3; ++k) {
        for (int y = 0; y < height; ++y) {
            uint16_t* dst = planes + k * plane + static_cast<size_t>(y) * width;
            const uint16_t* src = input + (static_cast<size_t>(k) * height + y) * pitch;
            if (memcpy_s(dst, rowBytes, src, rowBytes) != 0) {
                ret = -989;
                break;
            }
        }
    }
    if (ret == 0) {
        MaxOfChannelsU16(&mef->planes, channelMax, 16);
        ret = GetFusionWeight(mef, channelMax, rampEnds, bitWidth);
        if (ret != 0) {
            LOGE("GetFusionWeight return error, ret:%d\n", ret);
        }
    }
    int32_t words[kMefHoleFillWords] = {};
    if (ret == 0 && memcpy_s(words, sizeof(words), config, sizeof(words)) != 0) {
        ret = -989;
    }
    if (ret == 0) {
        ret = InitMefHoleFill(&mef->holeFill, words, channelMax, maskHole, width, height, bitWidth, words[7], grayMax);
    }
    // The weights and the over-exposure mask are finished by now, so the map is freed on success
    // too.
    FreeWithTag(channelMax, "InitRunMefHoleFill");
    if (ret != 0) {
        FreeWithTag(planes, "InitRunMefHoleFill");
        FreeWithTag(mef->weight, "InitRunMefHoleFill");
        mef->weight = nullptr;
        // The plane pointers lead into the block just freed, so they are cleared to keep the
        // record from pointing there.
        for (void*& p : mef->planes.plane) {
            p = nullptr;
        }
    }
    return ret;
}

// For a record that InitRunMefHoleFill completed. The hole mask and grayMax are left alone because
// the record merely borrows them.
void UninitRunMefHoleFill(MefHoleFillParam* mef)
{
    FreeWithTag(mef->weight, "UninitRunMefHoleFill");
    FreeWithTag(mef->holeFill.maskOverExpo, "UninitRunMefHoleFill");
    FreeWithTag(mef->planes.plane[0], "UninitRunMefHoleFill");
    mef->weight = nullptr;
    mef->holeFill.maskOverExpo = nullptr;
    for (void*& p : mef->planes.plane) {
        p = nullptr;
    }
}

// Writes eight ints. Id 5 puts red at column 1, row 0, the greens at (0, 0) and (1, 1), and blue
// at (0, 1).
void GetBayerPatternOffsets(int patternId, int* offsets)
{
    static const int kLayouts[4][8] = {
        {1, 0, 0, 0, 1, 1, 0, 1},  // 5 GRBG
        {0, 0, 1, 0, 0, 1, 1, 1},  // 6 RGGB
        {1, 1, 1, 0, 0, 1, 0, 0},  // 7 BGGR
        {0, 1, 0, 0, 1, 1, 1, 0},  // 8 GBRG
    };
    // Id 4 wraps to 255 and id 9 gives 4; both fail the single comparison below and take entry 1,
    // RGGB.
    const unsigned index = static_cast<uint8_t>(patternId - 5);
    const int* layout = kLayouts[index < 4 ? index : 1];
    std::copy(layout, layout + 8, offsets);
}

float MatrixDeterminant(const float* m, int n)
{
    if (n <= 1) {
        return m[0];
    }
    if (n == 2) {
        // Rows stay three floats apart for n = 2 as well, so this is the upper left part of a 3 x
        // 3 matrix.
        return m[0] * m[4] - m[1] * m[3];
    }
    // Cofactor expansion along the first row of the 3 x 3.
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
           m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// Divided by the determinant, the result is the inverse of m. out must not overlap m, which is
// still being read while out is written.
void MatrixAdjugate3x3(const float* m, float* out)
{
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Cofactor of (j, i): the transpose.
            const int r0 = (j + 1) % 3;
            const int r1 = (j + 2) % 3;
            const int c0 = (i + 1) % 3;
            const int c1 = (i + 2) % 3;
            // The cyclic indices carry the cofactor's sign, so no factor of -1 appears. For i = 0,
            // j = 1 this is m[7] x m[2] - m[8] x m[1], the negated minor.
            out[3 * i + j] = m[3 * r0 + c0] * m[3 * r1 + c1] - m[3 * r0 + c1] * m[3 * r1 + c0];
        }
    }
}

void MatrixMultiply3x3(const float* a, const float* b, float* out)
{
    // Built in a local array so that out may be the same matrix as a or b.
    float r[9];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
        }
    }
    std::copy(r, r + 9, out);
}

namespace {

// The frame's registration result: its homography slot (frame - 1; the reference's slot, 0 for
// frame 0) holds a fit when the registration kept inliers for it.
bool FrameRegistered(const StSoftIspParam* ctx, int frameIndex)
{
    // Frames 0 and 1 share slot 0, and frame 3 reads slot 2.
    const int slot = std::max(frameIndex - 1, 0);
    if (slot >= kMfnrMaxFrames) {
        return false;
    }
    int32_t inliers = 0;
    const uint8_t* base = reinterpret_cast<const uint8_t*>(&ctx->kovraStatInfo.regInfo);
    // Copying the count from its byte offset needs neither the alignment nor the declared type of
    // StMfnrRegInfo.
    std::memcpy(&inliers, base + offsetof(StMfnrRegInfo, inlierCount) + sizeof(int32_t) * slot, sizeof(inliers));
    return inliers != 0;
}

uint16_t* FrameImage(const StSoftIspParam* ctx, int frameIndex)
{
    return frameIndex >= 0 && frameIndex < kPerFramePointers ? static_cast<uint16_t*>(ctx->framePtrs[frameIndex])
                                                             : nullptr;
}

}  // namespace

// The indices are input with two or more E-short frames, so the caller must have set them;
// otherwise the first two short frames overwrite them. Images are stored before the registration
// test, so they may be set even when 0 is returned and count just with a result of 1.
int GetEshortDataHole(const StSoftIspParam* ctx, uint16_t** image1, uint16_t** image2, int* index1, int* index2)
{
    if (ctx == nullptr || image1 == nullptr || image2 == nullptr || index1 == nullptr || index2 == nullptr) {
        LOGE("input param error");
        return 0;
    }
    const FrameOrderT& order = ctx->frameOrder;
    if (order.numEShortFrm < 2) {
        if (order.numShortFrm < 2) {
            LOGW("eshort and short num < 2 frame, return ");
            return 0;
        }
        *index1 = order.shortFrmIdx[0];
        *index2 = order.shortFrmIdx[1];
    }
    *image1 = FrameImage(ctx, *index1);
    *image2 = FrameImage(ctx, *index2);
    if (*image1 == nullptr || *image2 == nullptr || !FrameRegistered(ctx, *index1) ||
        !FrameRegistered(ctx, *index2)) {
        LOGE("eshort frame no match, return !");
        return 0;
    }
    return 1;
}
