// The long-frame GPU ghost detection on PoCL against its CPU twin (ProcessRGBGhostDetection),
// bit for bit, at two sizes and every box radius, in both host memory modes; the set-up with its
// half-size mode; the refusals and the failures that must leave the fraction unwritten; the CPU
// median pieces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/dump.h"
#include "common/mem_pool.h"
#include "filter/guided_filter.h"
#include "filter/mask_morphology.h"
#include "filter/rank_filter.h"
#include "resample/resample.h"
#include "fusion/ghost_rgb.h"
#include "fusion/fusion_cl.h"
#include "fusion/ghost_rgb_gpu.h"
#include "gpu/mat.h"
#include "gpu/gpu_test_env.h"
#include "host/host_memory.h"
#include "host/test_host.h"
#include "support/test_support.h"

namespace {

// The fixture's tests run on memory from the pool of PoolGpuTest, once for each coherence mode.
// MakePair writes a synthetic pair there, hangs the pair and the output map on the parameter
// record, and keeps vector copies of both images. A test then runs the GPU chain on the record,
// and either Twin repeats the work on the copies or the test rebuilds the stages from CPU
// functions to compare with. MakePair therefore has to come before Twin and before map_, refCopy_
// or warpCopy_ are read. Counts of OpenCL buffers and live blocks show whether a run, passing or
// failing, gave back what it took.
class GhostRgbGpuTest : public PoolGpuTest, public ::testing::WithParamInterface<testhost::Coherence> {
protected:
    testhost::MemorySettings Settings() const override { return PoolSettings(GetParam()); }

    template <typename T>
    T* Pool(size_t count)
    {
        // The byte count is narrowed to int, so a request has to stay below 2^31. An image of 1001
        // x 601 takes 3 planes x 601 rows x 1024 x 2 bytes = 3,692,544.
        return reinterpret_cast<T*>(Alloc(static_cast<int>(count * sizeof(T))));
    }

    static StGhostDetectParam Params(int morphRadius)
    {
        StGhostDetectParam p = {};
        // The scalars carry four times this factor, 16384, and the weight uses sigma x 16384 /
        // 8192 as its threshold, which is where twice sigma comes from.
        p.factor = 4096;  // noise threshold twice sigma
        p.dark_level = 10;
        p.darkLevelGain = 256;
        p.c = 16;
        p.cGain = 1;
        p.noiseGain = 256;
        p.darkFactor = 64;
        p.thresh_binary = 128;
        p.morphRadius = morphRadius;
        p.bitWidth = 14;
        for (int i = 0; i < kNoiseSigmaEntries; ++i) {
            // Neighbouring entries differ, so a lookup that picks another entry on one side can
            // change the weight there and break the match.
            p.noiseSigma[i] = static_cast<uint16_t>(800 + 3 * i);
        }
        return p;
    }

    // Reference and other frame of w x h (stride rounded up to 64) in pool memory: a smooth
    // scene with noise, the other frame with two moved blocks and a bright stripe.
    void MakePair(int w, int h, StGhostDetectParam* p, unsigned seed)
    {
        // Width 1001 gives stride 1024 and 200 gives 256, so those maps have padding, while 640 is
        // already a multiple of 64 and has none.
        const int s = (w + 63) / 64 * 64;
        const size_t n = static_cast<size_t>(h) * s;
        ref_ = Pool<uint16_t>(3 * n);
        warp_ = Pool<uint16_t>(3 * n);
        // The fixed seed makes a mismatch repeatable. Each pixel draws once for the reference and
        // then once for the other frame, so changing the order of draws changes every scene.
        std::mt19937 rng(seed);
        for (int k = 0; k < 3; ++k) {
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const size_t o = (static_cast<size_t>(k) * h + y) * s + x;
                    // At 1001 x 601 the brightest reference value is 1500 + 9000 + 3000 + 800 + 7
                    // = 14307, so the ramp stays within 14 bits without clipping.
                    const int base = 1500 + 9 * x + 5 * y + 400 * k;
                    ref_[o] = static_cast<uint16_t>(std::min(base + static_cast<int>(rng() % 8), 16383));
                    int v = base + static_cast<int>(rng() % 8);
                    // The comparisons are strict, so the block is 39 x 29 pixels. With the stripe,
                    // 333 x 12 at width 1001, that marks 5127 of 601,601 pixels, about 0.0085,
                    // which is why the chain test can ask for a fraction above 0.005.
                    if ((x > w / 4 && x < w / 4 + 40 && y > h / 3 && y < h / 3 + 30) || (x > 2 * w / 3 && y < 12)) {
                        v += 3000 + 500 * k;
                    }
                    warp_[o] = static_cast<uint16_t>(std::min(v, 16383));
                }
            }
        }
        // ASSERT_EQ compiles only in a function returning void, so the record is filled through a
        // pointer. The size is in bytes: 3 planes x 2 bytes x n.
        ASSERT_EQ(InitPicWithMemU16(&p->rgbChRef, ref_, static_cast<int>(6 * n), w, h, s, 3), 0);
        ASSERT_EQ(InitPicWithMemU16(&p->rgbChWarp, warp_, static_cast<int>(6 * n), w, h, s, 3), 0);
        map_ = Pool<uint8_t>(n);
        // A fill that is neither 0 nor 255 keeps an unwritten map from passing for a clean or a
        // fully marked one.
        std::memset(map_, 0xAB, n);
        p->ghostMask = map_;
        // The copies are taken before any detection runs, so the CPU side reads the input as it
        // was generated.
        refCopy_.assign(ref_, ref_ + 3 * n);
        warpCopy_.assign(warp_, warp_ + 3 * n);
    }

    // The CPU twin's map on copies of the pair.
    std::vector<uint8_t> Twin(const StGhostDetectParam& gpu, float* percent)
    {
        // The record is copied for its settings only. Its mask and reference image are pointed
        // elsewhere below, otherwise the CPU run would write over the GPU map it is compared with.
        StGhostDetectParam cpu = gpu;
        const Pic& r = gpu.rgbChRef;
        const size_t n = static_cast<size_t>(r.height) * r.stride;
        std::vector<uint8_t> map(n, 0);
        Pic a = {};
        Pic b = {};
        EXPECT_EQ(InitPicWithMemU16(&a, refCopy_.data(), static_cast<int>(6 * n), r.width, r.height, r.stride, 3), 0);
        EXPECT_EQ(InitPicWithMemU16(&b, warpCopy_.data(), static_cast<int>(6 * n), r.width, r.height, r.stride, 3),
                  0);
        cpu.ghostMask = map.data();
        // The reference goes into the record before the call, because ProcessRGBGhostDetection
        // resets the two images it is handed.
        cpu.rgbChRef = a;
        EXPECT_EQ(ProcessRGBGhostDetection(&cpu, &a, &b, percent), 0);
        return map;
    }

    uint16_t* ref_ = nullptr;
    uint16_t* warp_ = nullptr;
    uint8_t* map_ = nullptr;
    std::vector<uint16_t> refCopy_;
    std::vector<uint16_t> warpCopy_;
};

TEST_P(GhostRgbGpuTest, ChainMatchesTheCpuTwinBitForBit)
{
    // Together the cases use each radius from 1 to 5. 640 x 480 divides evenly by 4, while 1001 x
    // 601 leaves one column and one row outside the quarter-size grid of 250 x 150.
    struct {
        int w, h, radius;
    } const cases[] = {{640, 480, 2}, {1001, 601, 3}, {200, 120, 1}, {200, 120, 4}, {200, 120, 5}};
    for (const auto& c : cases) {
        StGhostDetectParam p = Params(c.radius);
        MakePair(c.w, c.h, &p, static_cast<unsigned>(c.w + c.radius));
        // The two fractions start at different values, so if neither side wrote its own they would
        // still not compare equal.
        float gpuPercent = -1.0f;
        ASSERT_EQ(ProcessRGBGhostDetectionGPU(&p, &p.rgbChRef, GetOpenclHandle(), &gpuPercent, 0), 0) << c.w;
        float cpuPercent = -2.0f;
        const std::vector<uint8_t> twin = Twin(p, &cpuPercent);
        const int s = p.rgbChRef.stride;
        int mismatches = 0;
        for (int y = 0; y < c.h; ++y) {
            for (int x = 0; x < c.w; ++x) {
                // The counter moves only where the bytes differ, since && stops before it
                // otherwise. Differences beyond the fifth are counted but not printed, which keeps
                // a broken run readable.
                if (map_[y * s + x] != twin[y * s + x] && mismatches++ < 5) {
                    ADD_FAILURE() << c.w << "x" << c.h << " r" << c.radius << " at " << x << "," << y << ": "
                                  << int(map_[y * s + x]) << " vs " << int(twin[y * s + x]);
                }
            }
        }
        EXPECT_EQ(mismatches, 0);
        EXPECT_FLOAT_EQ(gpuPercent, cpuPercent);
        EXPECT_GT(gpuPercent, 0.005f) << "the moved blocks are found";
        EXPECT_LT(gpuPercent, 0.5f);
        // The centre of the moved block: its first column is w / 4 + 1 and its first row h / 3 +
        // 1, so this point is well inside at each size.
        EXPECT_EQ(map_[(c.h / 3 + 15) * s + c.w / 4 + 20], 255);
        for (void* b : p.workBuffers) {
            EXPECT_EQ(b, nullptr) << "work buffers freed";
        }
    }
    EXPECT_EQ(GetGpuClMemCount(), startCount_) << "every buffer released";
}

TEST_P(GhostRgbGpuTest, BoxRadiusOutsideOneToFiveFailsAfterMedianAndMaximum)
{
    StGhostDetectParam p = Params(6);
    MakePair(128, 64, &p, 9);
    float percent = -1.0f;
    // The log is emptied first, so the lines searched for below can only come from this call.
    ClearLog();
    EXPECT_EQ(ProcessRGBGhostDetectionGPU(&p, &p.rgbChRef, GetOpenclHandle(), &percent, 0), -990);
    EXPECT_TRUE(LogContains("invalid parameter radius:6"));
    EXPECT_TRUE(LogContains("BoxfilterU8Gpu failed"));
    EXPECT_FALSE(LogContains("DilMax failed")) << "the median and the maximum ran";
    EXPECT_EQ(percent, -1.0f);
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
}

TEST_P(GhostRgbGpuTest, FailedInvalidationLeavesTheFractionUnwritten)
{
    StGhostDetectParam p = Params(2);
    MakePair(128, 64, &p, 10);
    testhost::MemoryFaults faults;
    // Zero lets no invalidation through, so the first one fails. The result then cannot be read
    // back reliably, and the caller's fraction has to keep its old value.
    faults.failInvalidateAfter = 0;
    testhost::SetMemoryFaults(faults);
    float percent = -1.0f;
    EXPECT_EQ(ProcessRGBGhostDetectionGPU(&p, &p.rgbChRef, GetOpenclHandle(), &percent, 0), -990);
    EXPECT_EQ(percent, -1.0f);
    // The faults stay set until replaced, so they are cleared here before anything else uses the
    // memory.
    testhost::SetMemoryFaults(testhost::MemoryFaults());
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
}

TEST_P(GhostRgbGpuTest, RefusalsAreNegative)
{
    StGhostDetectParam empty = {};
    float percent = -1.0f;
    EXPECT_EQ(GhostDetectionGpu(&empty, GetOpenclHandle(), &percent), -995) << "a failure is never positive";
    uint8_t* mask = Pool<uint8_t>(64);
    cl_mem mem = nullptr;
    uint32_t offset = 0;
    ASSERT_EQ(WrapFusionBuffer(GetOpenclHandle(), mask, 64, &mem, &offset), CL_SUCCESS);
    // The same buffer is passed as source and destination, and the call returns -30, which is
    // CL_INVALID_VALUE. The CPU DilMax, in contrast, is run in place further down.
    EXPECT_EQ(DilMaxGPU(GetOpenclHandle(), mem, mem, 0, 0, 8, 8, 8, 2), -30);
    EXPECT_EQ(ReleaseMemCl(&mem), 0);
}

TEST_P(GhostRgbGpuTest, HalfModeHalvesTheImagesAndKeepsTheFullMap)
{
    const int w = 256, h = 128, s = 256;
    const size_t n = static_cast<size_t>(h) * s;
    uint16_t* ref = Pool<uint16_t>(3 * n);
    uint16_t* other = Pool<uint16_t>(3 * n);
    for (size_t i = 0; i < 3 * n; ++i) {
        ref[i] = 2000;
        other[i] = 4000;  // twice as bright: gain 2 brings it to the reference
    }
    // A moved block in the other frame, at full-size (128..160, 64..96).
    for (int k = 0; k < 3; ++k) {
        for (int y = 64; y < 96; ++y) {
            for (int x = 128; x < 160; ++x) {
                // After division by the gain the block holds 6000 against 2000 in the reference,
                // while the rest of the frame matches exactly.
                other[(static_cast<size_t>(k) * h + y) * s + x] = 12000;
            }
        }
    }
    StRgbSLFParam rgbSLF = {};
    rgbSLF.bitWidth = 14;
    for (float& g : rgbSLF.exposureGain.gainCurrent) {
        g = 2.0f;
    }
    StRgbSlfFrame frame = {};
    ASSERT_EQ(InitPicWithMemU16(&frame.refPic, ref, static_cast<int>(6 * n), w, h, s, 3), 0);
    ASSERT_EQ(InitPicWithMemU16(&frame.warpPic, other, static_cast<int>(6 * n), w, h, s, 3), 0);
    // The record has to be the one inside rgbSLF: the later RGBGhostDetectionGpu call receives
    // only rgbSLF and finds the prepared images through it.
    StGhostDetectParam& gp = rgbSLF.ghostDetectParam;
    gp = Params(2);
    ASSERT_EQ(InitRGBGhostDetectionOpt(&rgbSLF, &frame, &gp, 3), 0);
    EXPECT_EQ(gp.rgbChRef.width, w / 2);
    EXPECT_EQ(gp.rgbChRef.height, h / 2);
    EXPECT_EQ(gp.rgbChRef.stride, 128);
    EXPECT_EQ(static_cast<const uint16_t*>(gp.rgbChWarp.plane[0])[0], 2000) << "de-gained to the reference";
    ASSERT_NE(rgbSLF.ghostMap, nullptr);
    EXPECT_EQ(gp.ghostMask, rgbSLF.ghostMap);
    // The marker shows which bytes the run touches. The half map takes 64 rows x 128 = 8192 bytes
    // of the 32,768 allocated.
    std::memset(rgbSLF.ghostMap, 0x5A, n);
    ASSERT_EQ(RGBGhostDetectionGpu(&rgbSLF, GetOpenclHandle(), 1, 0), 0);
    EXPECT_EQ(gp.rgbChRef.width, 0) << "images released";
    EXPECT_EQ(gp.sampleBuffers[0], nullptr);
    const uint8_t* map = rgbSLF.ghostMap;
    // The half-size map, rows of the half image's stride, inside the full-size allocation.
    EXPECT_EQ(map[40 * 128 + 72], 255);
    EXPECT_EQ(map[5 * 128 + 5], 0);
    // Row 64 is the first one after the half map, so a clear that used the full height would be
    // caught here.
    EXPECT_EQ(map[(h / 2) * 128 + 5], 0x5A) << "cleared over the half image only";
    EXPECT_EQ(map[n - 1], 0x5A) << "the rest of the full-size map is left";
    // The block alone is 16 x 16 of 128 x 64 pixels, 256 / 8192 = 0.031.
    EXPECT_GT(rgbSLF.ghostPercent, 0.02f);
    // The detection releases the images but leaves the map to the caller, who frees it with the
    // tag of the set-up function.
    FreeWithTag(rgbSLF.ghostMap, "InitRGBGhostDetectionOpt");
}


std::vector<uint8_t> ReadBytes(const std::string& path)
{
    // A file that cannot be opened yields an empty vector, so a missing dump fails the comparison
    // instead of stopping the test.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Packed rows of w bytes of a plane with the given stride.
std::vector<uint8_t> Packed(const uint8_t* plane, int w, int h, int stride)
{
    // The dumps hold rows without padding, so 1001 of each 1024 bytes are kept before comparing.
    std::vector<uint8_t> out;
    for (int y = 0; y < h; ++y) {
        out.insert(out.end(), plane + static_cast<size_t>(y) * stride, plane + static_cast<size_t>(y) * stride + w);
    }
    return out;
}

TEST_P(GhostRgbGpuTest, EveryStepMatchesItsCpuPiece)
{
    const int w = 1001, h = 601;
    StGhostDetectParam p = Params(3);
    MakePair(w, h, &p, 21);
    const int s = p.rgbChRef.stride;
    // The quarter grid is 250 x 150 and covers 1000 x 600 pixels. Column 1000 and row 600 get
    // nothing from the quarter-size stages.
    const int w4 = w / 4, h4 = h / 4, q = GhostQuarterStride(w);
    char dir[] = "/tmp/orvane_longghost_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string savedDir = g_dumpDir;
    g_dumpDir = std::string(dir) + "/";
    float percent = -1.0f;
    {
        // Both properties hold for this block only, so dumping is on for this single run.
        ScopedProperty gate("vendor.debug.orvane.openDump", "1");
        ScopedProperty dump("vendor.Kovra.LongFrmSlf.dumpimg", "1");
        ASSERT_EQ(ProcessRGBGhostDetectionGPU(&p, &p.rgbChRef, GetOpenclHandle(), &percent, 0), 0);
    }
    g_dumpDir = savedDir;
    auto file = [&](const char* name) { return ReadBytes(std::string(dir) + "/" + name + ".dat"); };

    // Channel weights merged by maximum.
    const LongGhostScalars scalars = LongGhostDetectScalars(&p);
    std::vector<uint8_t> mask(static_cast<size_t>(h + 1) * s, 0);
    for (int k = 0; k < 3; ++k) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const size_t o = (static_cast<size_t>(k) * h + y) * s + x;
                const uint16_t a = refCopy_[o];
                const uint16_t b = warpCopy_[o];
                // Sigma is looked up at the darker of the two values, limited to the 14-bit
                // maximum.
                const uint16_t sig = LongGhostNoise(&p, std::min<uint16_t>(std::min(a, b), 16383), 14);
                uint8_t& m = mask[static_cast<size_t>(y) * s + x];
                // The larger value comes first in the subtraction, so the difference is never
                // negative. The mask starts at zero and keeps the strongest of the three channels.
                m = std::max(m, LongGhostWeight(a > b ? a - b : b - a, sig, scalars));
            }
        }
    }
    EXPECT_EQ(file("ghostMapTmp_00"), Packed(mask.data(), w, h, s));
    // Guides, the quarter mask and the two guided filters.
    auto guide = [&](const std::vector<uint16_t>& planes, float k) {
        std::vector<uint16_t> g(static_cast<size_t>(h) * s, 0);
        for (size_t i = 0; i < g.size(); ++i) {
            // g.size() is the size of one plane, so the three indices address the same pixel in
            // each channel.
            g[i] = std::max({planes[i], planes[g.size() + i], planes[2 * g.size() + i]});
        }
        std::vector<uint16_t> dn(static_cast<size_t>(h4 + 1) * q, 0);
        MeanDownSampleU16(g.data(), dn.data(), w, h, s, q, 4);
        std::vector<uint8_t> lut(kLightenLutEntries);
        BuildLightenLut(lut.data(), k);
        std::vector<uint8_t> out(dn.size(), 0);
        for (size_t i = 0; i < dn.size(); ++i) {
            // Means of 14-bit values reach at most 16383, and the table has to cover that range.
            // The spare row, still zero, is mapped too.
            out[i] = lut[dn[i]];
        }
        return out;
    };
    const std::vector<uint8_t> guideOther = guide(warpCopy_, kLightenKOther);
    const std::vector<uint8_t> guideRef = guide(refCopy_, kLightenKReference);
    EXPECT_EQ(file("grayImgDn_00"), Packed(guideOther.data(), w4, h4, q));
    std::vector<uint8_t> maskDn(static_cast<size_t>(h4 + 1) * q, 0);
    MeanDownSampleU8(mask.data(), maskDn.data(), w, h, s, q, 4);
    std::vector<uint8_t> gfOther = maskDn;
    std::vector<uint8_t> gfRef = maskDn;
    // Both filters take the same quarter mask and differ only in their guide; neither works on the
    // other's output.
    ASSERT_EQ(GuidedFilterU8(gfOther.data(), guideOther.data(), maskDn.data(), w4, h4, q, 2, 0.1f), 0);
    ASSERT_EQ(GuidedFilterU8(gfRef.data(), guideRef.data(), maskDn.data(), w4, h4, q, 2, 0.1f), 0);
    EXPECT_EQ(file("grayImgDn_01"), Packed(gfOther.data(), w4, h4, q));
    EXPECT_EQ(file("grayImgDn_02"), Packed(gfRef.data(), w4, h4, q));
    for (int y = 0; y < 4 * h4; ++y) {
        for (int x = 0; x < 4 * w4; ++x) {
            const size_t d = static_cast<size_t>(y / 4) * q + x / 4;
            uint8_t& m = mask[static_cast<size_t>(y) * s + x];
            // Each quarter value spreads over a 4 x 4 block, and the maximum means the filters can
            // raise the mask but never lower it.
            m = std::max({m, gfOther[d], gfRef[d]});
        }
    }
    EXPECT_EQ(file("pGhostMask_sum_0_after"), Packed(mask.data(), w, h, s));
    // Erode and dilate at quarter size.
    MeanDownSampleU8(mask.data(), maskDn.data(), w, h, s, q, 4);
    EXPECT_EQ(file("mask_dn_after_er_before"), Packed(maskDn.data(), w4, h4, q));
    std::vector<uint8_t> median(maskDn.size(), 0);
    std::vector<uint8_t> work(maskDn.size(), 0);
    ASSERT_EQ(MedianFilter3x3(maskDn.data(), median.data(), work.data(), w4, h4, q), 0);
    EXPECT_EQ(file("mask_dn_after_er"), Packed(median.data(), w4, h4, q));
    // From here the steps work in place on the same vector, so each dump has to be compared before
    // the next step overwrites it.
    ASSERT_EQ(DilMax(median.data(), median.data(), w4, h4, q, 3), 0);
    EXPECT_EQ(file("DilMax_GPU"), Packed(median.data(), w4, h4, q));
    ASSERT_EQ(BoxfilterMfnr(median.data(), w4, h4, q, 3), 0);
    EXPECT_EQ(file("mask_dn_after_boxfilter"), Packed(median.data(), w4, h4, q));
    for (int y = 0; y < 4 * h4; ++y) {
        for (int x = 0; x < 4 * w4; ++x) {
            uint8_t& m = mask[static_cast<size_t>(y) * s + x];
            m = std::max(m, median[static_cast<size_t>(y / 4) * q + x / 4]);
        }
    }
    EXPECT_EQ(file("ero_dio_dark"), Packed(mask.data(), w, h, s));
    // The 3 x 3 box kept by maximum.
    std::vector<uint8_t> box(mask.size(), 0);
    std::vector<uint8_t> copy(mask.size(), 0);
    std::vector<uint16_t> sums(s + 8, 0);
    ASSERT_EQ(BoxfilterGhostDetectionUint8(mask.data(), box.data(), w, h, s, copy.data(), sums.data()), 0);
    for (size_t i = 0; i < box.size(); ++i) {
        // A 3 x 3 mean would weaken isolated peaks, so the larger of mean and mask is kept.
        box[i] = std::max(box[i], mask[i]);
    }
    EXPECT_EQ(file("ghostMap_0"), Packed(box.data(), w, h, s));
    EXPECT_EQ(Packed(map_, w, h, s), Packed(box.data(), w, h, s));
    (void)std::system((std::string("rm -rf ") + dir).c_str());
}

TEST_P(GhostRgbGpuTest, SetUpFailureReleasesEverything)
{
    const int w = 64, h = 32, s = 64;
    const size_t n = static_cast<size_t>(h) * s;
    uint16_t* planes = Pool<uint16_t>(3 * n);
    std::fill(planes, planes + 3 * n, 1000);
    StRgbSLFParam rgbSLF = {};
    rgbSLF.bitWidth = 14;
    StRgbSlfFrame frame = {};
    ASSERT_EQ(InitPicWithMemU16(&frame.refPic, planes, static_cast<int>(6 * n), w, h, s, 3), 0);
    // Both pictures view the same planes, which is enough here because only allocation and release
    // are tested.
    frame.warpPic = frame.refPic;
    const size_t live = GetLiveBlockCount();
    // The value is the number of allocations that still succeed. With 0 the map itself is not
    // obtained; with 1 or 2 it is, and a later request fails.
    for (int after : {0, 1, 2}) {
        StGhostDetectParam gp = Params(2);
        testhost::MemoryFaults faults;
        faults.failMallocAfter = after;
        testhost::SetMemoryFaults(faults);
        const int ret = InitRGBGhostDetectionOpt(&rgbSLF, &frame, &gp, 1);
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        EXPECT_EQ(ret, -1000) << after;
        EXPECT_EQ(gp.sampleBuffers[0], nullptr) << after;
        EXPECT_EQ(gp.sampleBuffers[1], nullptr) << after;
        // A map that was obtained stays with rgbSLF even when the set-up fails, so the test frees
        // it before comparing the block count.
        if (after > 0) {
            FreeWithTag(rgbSLF.ghostMap, "InitRGBGhostDetectionOpt");
        }
        EXPECT_EQ(GetLiveBlockCount(), live) << after;
    }
}

const auto kModes = ::testing::Values(testhost::Coherence::kCoherent, testhost::Coherence::kNonCoherent);
std::string ModeName(const ::testing::TestParamInfo<testhost::Coherence>& info)
{
    // GoogleTest requires these names to be unique and made of letters, digits or underscores.
    return info.param == testhost::Coherence::kCoherent ? "Coherent" : "NonCoherent";
}
INSTANTIATE_TEST_SUITE_P(Memory, GhostRgbGpuTest, kModes, ModeName);

TEST(MedianPieces, MedianOfBytesAndTheSeparableMedian)
{
    // This test is outside the fixture, so it installs the allocator itself and removes it before
    // this object goes out of scope.
    testhost::ScopedHostMemory memory;
    SetMemAllocator(testhost::Allocator());
    uint8_t values[] = {5, 1, 4, 2, 3};
    EXPECT_EQ(MedianOfBytes(values, 5), 3);
    uint8_t two[] = {9, 7};
    // With an even count the upper middle is taken: sorted 7, 9 gives index 2 / 2 = 1, which is 9.
    EXPECT_EQ(MedianOfBytes(two, 2), 9);
    // A lone spike goes; border rows are copied; border columns take the column median.
    const int w = 5, h = 4, s = 8;
    std::vector<uint8_t> src(static_cast<size_t>(h) * s, 10);
    src[1 * s + 2] = 250;
    src[0 * s + 0] = 99;
    src[2 * s + 0] = 77;
    std::vector<uint8_t> dst(src.size(), 0);
    EXPECT_EQ(medianFilter3x3(src.data(), dst.data(), w, h, s), 0);
    // Each column median around the spike is 10 (10, 250, 10 in its own column), so the median
    // across the columns is 10 as well.
    EXPECT_EQ(dst[1 * s + 2], 10);
    EXPECT_EQ(dst[0], 99) << "first row copied";
    EXPECT_EQ(dst[1 * s + 0], 77) << "median of 99, 10, 77 down the first column";
    EXPECT_EQ(dst[2 * s + 0], 10);
    SetMemAllocator(nullptr);
}

}  // namespace
