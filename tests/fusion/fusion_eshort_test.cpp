// The E-short fusion on PoCL: each kernel against its CPU twin bit for bit (the selected-weight
// blur replaced by a known transform, so both kernels see the same inputs as their twins), the
// whole stage against the CPU reference within the blurs' difference, the refusals and failure
// statuses; the channel maximum and mean on vectors against their scalar forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include "common/mem_pool.h"
#include "common/pic.h"
#include "filter/gaussian_gpu.h"
#include "fusion/fusion_eshort.h"
#include "fusion/fusion_params.h"
#include "gpu/gpu_test_env.h"
#include "host/host_memory.h"
#include "host/test_host.h"
#include "support/test_support.h"

namespace {

// The selected weight's stand-in blur: dst = 255 - src, read back and written on the queue.
int InvertBlur(cl_mem src, int srcOffset, cl_mem dst, int dstOffset, GaussianBlurParams* params)
{
    // The size covers whole rows of strideIn, padding included, so the padding is inverted along
    // with the pixels.
    const size_t n = static_cast<size_t>(params->height) * params->strideIn;
    std::vector<unsigned char> bytes(n);
    // Both transfers block: the loop needs the bytes to have arrived, and the vector is destroyed
    // on return, so the write must have finished with it by then.
    if (clEnqueueReadBuffer(Queue(), src, CL_TRUE, srcOffset, n, bytes.data(), 0, nullptr, nullptr) != CL_SUCCESS) {
        return -990;
    }
    for (unsigned char& b : bytes) {
        b = static_cast<unsigned char>(255 - b);
    }
    return clEnqueueWriteBuffer(Queue(), dst, CL_TRUE, dstOffset, n, bytes.data(), 0, nullptr, nullptr) == CL_SUCCESS
               ? 0
               : -990;
}

// Its -994 differs from the -990 of the stage's refusals, so a test can tell that the blur's
// status was passed through unchanged.
int FailingBlur(cl_mem, int, cl_mem, int, GaussianBlurParams*)
{
    return -994;
}

// Tuning words of one case.
struct Words {
    // Make stores these in dGhostParams[3] to [6]. The select and mix words go to selectParams[0]
    // to [5] in the order declared here, with sigma written through the float member of the word.
    int dLo, dHi, sLo, sHi;
    int selLo, selHi, blurLength;
    float sigma;
    int mixLo, mixHi;
};

// The first range is one wide (512 to 513), while the second and the select range have equal ends,
// so even the ordinary case exercises zero-width ranges.
const Words kSample = {512, 513, 10240, 10240, 900, 900, 15, 5.0f, 0, 3840};

// Runs each test on pool memory in a coherent and a non-coherent mode, so that a flush or
// invalidation the stage leaves out can show up as wrong data in the second.
class FusionTest : public PoolGpuTest, public ::testing::WithParamInterface<testhost::Coherence> {
protected:
    testhost::MemorySettings Settings() const override { return PoolSettings(GetParam()); }
    void TearDown() override
    {
        SetFusionSelectBlur(nullptr);
        DestroyFusionParams();
        PoolGpuTest::TearDown();
    }
    template <typename T>
    T* Pool(size_t count)
    {
        // The count is in elements and the allocation in bytes passed as an int, so count *
        // sizeof(T) has to stay within the int range.
        return reinterpret_cast<T*>(Alloc(static_cast<int>(count * sizeof(T))));
    }

    // A random fusion record of w x h (mask stride s, frame strides s + 32 and s + 64).
    void Make(int w, int h, int s, const Words& words, uint32_t seed)
    {
        // The values are taken straight from the generator with a modulo, so one seed gives the
        // same record everywhere. Adding or moving a draw changes all the data after it.
        std::mt19937 rng(seed);
        const size_t n = static_cast<size_t>(h) * s;
        f_ = {};
        f_.width = w;
        f_.height = h;
        f_.stride = s;
        f_.numFrame = 2;
        f_.bitWidth = 12;
        // Reference samples stay below 4096 to agree with the bitWidth of 12; the three planes lie
        // one after another in a single block.
        auto* ref = Pool<uint16_t>(3 * n);
        for (size_t i = 0; i < 3 * n; ++i) {
            ref[i] = static_cast<uint16_t>(rng() % 4096);
        }
        // 6 * n is the size in bytes: three planes of two-byte samples. A failed ASSERT here
        // leaves only Make, and the calling test carries on with a half-built record.
        ASSERT_EQ(InitPicWithMemU16(&f_.rgbChRef, ref, static_cast<int>(6 * n), w, h, s, 3), 0);
        for (int k = 0; k < 2; ++k) {
            // With s = 128 the frames get strides 160 and 192, so a kernel that indexed a frame
            // with the reference's stride, or with the other frame's, would read different pixels
            // and fail.
            const int ws = s + 32 * (k + 1);
            const size_t wn = static_cast<size_t>(h) * ws;
            auto* warp = Pool<uint16_t>(3 * wn);
            for (size_t i = 0; i < 3 * wn; ++i) {
                // Frame samples reach 32766, well past the 12-bit reference, so the blends also
                // see large differences between the two frames.
                warp[i] = static_cast<uint16_t>(rng() % 32767);
            }
            ASSERT_EQ(InitPicWithMemU16(&f_.rgbChWarp[k], warp, static_cast<int>(6 * wn), w, h, ws, 3), 0);
            f_.ghostMap[k] = Pool<uint8_t>(n);
            f_.ghostMapBlur[k] = Pool<uint16_t>(n);
        }
        for (size_t i = 0; i < n; ++i) {
            // Ghost maps mostly 0 or 255 with some values between; both set at a few pixels.
            const uint32_t r = rng() % 8;
            // Of eight equally likely draws, four give 0, two give 255 and two give a random byte.
            f_.ghostMap[0][i] = r < 4 ? 0 : (r < 6 ? 255 : static_cast<uint8_t>(rng()));
            f_.ghostMap[1][i] = (rng() % 3 == 0) ? static_cast<uint8_t>(rng()) : 0;
            // Blurred maps spread over and beyond every clamp edge.
            f_.ghostMapBlur[0][i] = static_cast<uint16_t>(rng() % 65536);
            // One time in three the second map lies within 4 of the first, which exercises small
            // differences of either sign. The cast keeps the low 16 bits, so a first value of 0
            // with an offset of -4 becomes 65532.
            f_.ghostMapBlur[1][i] = static_cast<uint16_t>(rng() % 3 == 0 ? f_.ghostMapBlur[0][i] + (rng() % 9) - 4
                                                                         : rng() % 65536);
        }
        f_.maskUnderExposure = Pool<uint8_t>(n);
        f_.weightFusionMask = Pool<uint16_t>(n);
        for (size_t i = 0; i < n; ++i) {
            f_.maskUnderExposure[i] = static_cast<uint8_t>(rng());
            // The modulo of 1025 makes both ends of the range 0 to 1024 possible.
            f_.weightFusionMask[i] = static_cast<uint16_t>(rng() % 1025);
        }
        f_.dGhostParams[3].i = words.dLo;
        f_.dGhostParams[4].i = words.dHi;
        f_.dGhostParams[5].i = words.sLo;
        f_.dGhostParams[6].i = words.sHi;
        f_.selectParams[0].i = words.selLo;
        f_.selectParams[1].i = words.selHi;
        f_.selectParams[2].i = words.blurLength;
        f_.selectParams[3].f = words.sigma;
        f_.selectParams[4].i = words.mixLo;
        f_.selectParams[5].i = words.mixHi;
        // On the road the dilation leaves this mask on the GPU, which the stage does not flush.
        ASSERT_TRUE(FlushCache(f_.maskUnderExposure));
    }

    // Copies the three reference planes as one run from plane[0], padding included. This works
    // because Make lays them out without gaps; the result is plane k at offset k * height *
    // stride.
    std::vector<uint16_t> RefPlanes() const
    {
        const auto* p = static_cast<const uint16_t*>(f_.rgbChRef.plane[0]);
        return std::vector<uint16_t>(p, p + 3 * static_cast<size_t>(f_.height) * f_.stride);
    }

    // Holds raw pointers into the pool, so copying the record shares the pixels. A test that needs
    // its own input must copy the buffers and redirect the pointers.
    StFusionEShortParam f_ = {};
};

// ---- each kernel against its twin ----

TEST_P(FusionTest, KernelsMatchTheirTwins)
{
    // Besides the sample's words, the cases cover equal ends, reversed ends, negative limits and
    // products too large for 32 bits, where a kernel and its CPU twin would most easily part.
    const Words cases[] = {
        kSample,
        {100, 100, 0, 0, 0, 0, 15, 5.0f, 10, 10},                  // every range raised to 1
        {3000, -2000, 20000, -5000, 400, 2500, 15, 5.0f, 3840, 0},  // reversed ranges, mix [4] > [5]
        {-4000, 4000, 30000, 30000, 60000, 60000, 15, 5.0f, 100, 20000},
        {30000, -30000, 40000, -60000, 9000, 11000, 15, 5.0f, 0, 3840},  // products beyond 32 bits
    };
    SetFusionSelectBlur(InvertBlur);
    uint32_t seed = 1;
    // Items of sixteen pixels: the last one of a row 4, 12 or 8 pixels short.
    const int widths[] = {100, 108, 120};
    // Each width runs with each set of words, 15 rounds in all. Round 7, for instance, takes
    // cases[7 % 5], the reversed ranges, with widths[7 / 5], which is 108.
    for (int c = 0; c < 3 * static_cast<int>(std::size(cases)); ++c) {
        const Words& words = cases[c % std::size(cases)];
        const int width = widths[c / std::size(cases)];
        SCOPED_TRACE(seed);
        SCOPED_TRACE(width);
        Make(width, 24, 128, words, seed++);
        const size_t n = static_cast<size_t>(f_.height) * f_.stride;
        // The copy shares the frames and ghost maps with the GPU run. Only the reference and the
        // under-exposure mask get separate storage, since the stage overwrites both.
        StFusionEShortParam twin = f_;
        std::vector<uint16_t> twinRef = RefPlanes();
        ASSERT_EQ(InitPicWithMemU16(&twin.rgbChRef, twinRef.data(), static_cast<int>(twinRef.size() * 2), f_.width,
                                    f_.height, f_.stride, 3),
                  0);
        std::vector<uint8_t> under(f_.maskUnderExposure, f_.maskUnderExposure + n);
        twin.maskUnderExposure = under.data();
        std::vector<uint8_t> selected(n, 0);
        // The first twin yields the selected weight before blurring, which is later compared with
        // what the kernel left in the mask.
        GetEShortDGhostData(&twin, selected.data());

        ASSERT_EQ(FusionEShortGPU(&f_), 0);
        EXPECT_EQ(GetGpuClMemCount(), startCount_) << "every buffer of the stage released";
        // The stand-in blur left 255 - kernel 1's weight in the under-exposure mask.
        for (int y = 0; y < static_cast<int>(f_.height); ++y) {
            for (int x = 0; x < static_cast<int>(f_.width); ++x) {
                const size_t i = static_cast<size_t>(y) * f_.stride + x;
                // InvertBlur wrote 255 - weight, so a second inversion recovers the kernel's
                // weight. Only pixels inside the width are compared here, not the padding.
                ASSERT_EQ(255 - f_.maskUnderExposure[i], selected[i]) << "selected weight at " << x << "," << y;
            }
        }
        // Repeats InvertBlur's transform on the CPU. The second twin then mixes with the same
        // blurred weight as the second kernel, and any mismatch below belongs to the mix itself.
        std::vector<uint8_t> blurred(n);
        for (size_t i = 0; i < n; ++i) {
            blurred[i] = static_cast<uint8_t>(255 - selected[i]);
        }
        RunDGhostMix(&twin, selected.data(), blurred.data());
        const std::vector<uint16_t> got = RefPlanes();
        for (int k = 0; k < 3; ++k) {
            for (int y = 0; y < static_cast<int>(f_.height); ++y) {
                // This loop runs to the stride, unlike the weight check above: bytes past the
                // width must match too, so the kernel may not write into the padding anything its
                // twin does not.
                for (int x = 0; x < static_cast<int>(f_.stride); ++x) {
                    const size_t i = k * n + static_cast<size_t>(y) * f_.stride + x;
                    ASSERT_EQ(got[i], twinRef[i]) << "plane " << k << " at " << x << "," << y;
                }
            }
        }
    }
}

TEST_P(FusionTest, WeightMaskChangesNothingAndDoubleGhostsKeepTheReference)
{
    SetFusionSelectBlur(InvertBlur);
    // Width and stride are both 64, so there is no padding and the flat index i used below visits
    // real pixels only.
    Make(64, 16, 64, kSample, 5);
    const size_t n = static_cast<size_t>(f_.height) * f_.stride;
    // Sets both maps to 255 at every third pixel. There each frame's blend gives its whole weight
    // to the reference, so the mix of the two must return the reference value.
    for (size_t i = 0; i < n; i += 3) {
        f_.ghostMap[0][i] = 255;
        f_.ghostMap[1][i] = 255;
    }
    // The stage writes its result over the reference and its weight over the under-exposure mask,
    // so both are saved for a second run from equal inputs.
    const std::vector<uint16_t> before = RefPlanes();
    const std::vector<uint8_t> under(f_.maskUnderExposure, f_.maskUnderExposure + n);
    ASSERT_EQ(FusionEShortGPU(&f_), 0);
    const std::vector<uint16_t> first = RefPlanes();
    for (int k = 0; k < 3; ++k) {
        for (size_t i = 0; i < n; i += 3) {
            ASSERT_EQ(first[k * n + i], before[k * n + i]) << "ghost 255 in both maps at " << i;
        }
    }
    // Again from the same inputs with another weight mask.
    std::memcpy(f_.rgbChRef.plane[0], before.data(), before.size() * 2);
    std::memcpy(f_.maskUnderExposure, under.data(), n);
    // The restored pixels were written by the CPU. In non-coherent memory they must be flushed, or
    // the device could read the first run's results instead.
    ASSERT_TRUE(FlushCache(f_.rgbChRef.plane[0]));
    ASSERT_TRUE(FlushCache(f_.maskUnderExposure));
    for (size_t i = 0; i < n; ++i) {
        // Mirrors the weight within 0 to 1024, so every entry other than 512 changes while all of
        // them stay in range.
        f_.weightFusionMask[i] = static_cast<uint16_t>(1024 - f_.weightFusionMask[i]);
    }
    ASSERT_EQ(FusionEShortGPU(&f_), 0);
    EXPECT_TRUE(RefPlanes() == first);
}

// ---- the whole stage against the CPU reference ----

TEST_P(FusionTest, WholeStageFollowsTheCpuReference)
{
    Make(128, 64, 128, kSample, 9);
    const size_t n = static_cast<size_t>(f_.height) * f_.stride;
    StFusionEShortParam cpu = f_;
    // The CPU run needs its own reference and mask because both runs work in place; the frames and
    // ghost maps stay shared.
    auto* cpuRef = Pool<uint16_t>(3 * n);
    std::memcpy(cpuRef, f_.rgbChRef.plane[0], 6 * n);
    ASSERT_EQ(InitPicWithMemU16(&cpu.rgbChRef, cpuRef, static_cast<int>(6 * n), f_.width, f_.height, f_.stride, 3), 0);
    auto* cpuUnder = Pool<uint8_t>(n);
    std::memcpy(cpuUnder, f_.maskUnderExposure, n);
    cpu.maskUnderExposure = cpuUnder;
    const std::vector<uint16_t> before = RefPlanes();
    ASSERT_EQ(FusionEShort(&cpu), 0);
    ASSERT_EQ(FusionEShortGPU(&f_), 0);
    const std::vector<uint16_t> got = RefPlanes();
    int worstWeight = 0;
    for (int y = 0; y < static_cast<int>(f_.height); ++y) {
        for (int x = 0; x < static_cast<int>(f_.width); ++x) {
            const size_t i = static_cast<size_t>(y) * f_.stride + x;
            // After either run the under-exposure mask holds the blurred selected weight, so this
            // is how far the two blurs differ at the pixel.
            const int dw = std::abs(f_.maskUnderExposure[i] - cpuUnder[i]);
            worstWeight = std::max(worstWeight, dw);
            for (int k = 0; k < 3; ++k) {
                // The mixed weight moves by at most dw + 1: the plane by that share of |e1 - e0|.
                const int g0 = f_.ghostMap[0][i];
                const int g1 = f_.ghostMap[1][i];
                const int r = before[k * n + i];
                const auto* w0 = static_cast<const uint16_t*>(f_.rgbChWarp[0].plane[k]);
                const auto* w1 = static_cast<const uint16_t*>(f_.rgbChWarp[1].plane[k]);
                // Rebuilds the first frame's blend with the original reference, rounded by the
                // 128. A ghost value of 255 gives back r: for r = 1000, (255000 + 128) / 255 =
                // 1000. A value of 0 gives the frame's sample.
                const int e0 = ((255 - g0) * w0[static_cast<size_t>(y) * f_.rgbChWarp[0].stride + x] + g0 * r + 128) / 255;
                const int e1 = ((255 - g1) * w1[static_cast<size_t>(y) * f_.rgbChWarp[1].stride + x] + g1 * r + 128) / 255;
                // The last 1 allows for rounding. With dw = 2 and blends 1000 apart the bound is 3
                // * 1000 / 255 + 1 = 12; where the blends are equal, the results may differ by 1
                // at most.
                const int bound = (dw + 1) * std::abs(e1 - e0) / 255 + 1;
                ASSERT_LE(std::abs(got[k * n + i] - cpuRef[k * n + i]), bound) << k << " at " << x << "," << y;
            }
        }
    }
    // The bound above grows with dw, so without this limit two very different blurs could still
    // pass.
    EXPECT_LE(worstWeight, 2) << "blurred selected weights of the GPU and the CPU";
}

// ---- refusals and failures ----

TEST_P(FusionTest, RefusalsAndFailures)
{
    EXPECT_EQ(FusionEShortGPU(nullptr), -995);
    // The changes are lambdas without captures, which convert to plain function pointers and let
    // the table stay constant.
    struct Case {
        const char* name;
        void (*change)(StFusionEShortParam*);
        SelectBlurFn blur;
        int want;
    };
    const Case cases[] = {
        {"one frame", [](StFusionEShortParam* f) { f->numFrame = 1; }, nullptr, -990},
        {"width not a multiple of 4", [](StFusionEShortParam* f) { f->width = 62; }, nullptr, -990},
        {"blur's own status", [](StFusionEShortParam*) {}, FailingBlur, -994},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is rebuilt for each case, and the change comes after it because Make resets
        // every field first.
        Make(64, 16, 64, kSample, 3);
        c.change(&f_);
        SetFusionSelectBlur(c.blur);
        const std::vector<uint16_t> before = RefPlanes();
        EXPECT_EQ(FusionEShortGPU(&f_), c.want);
        EXPECT_EQ(GetGpuClMemCount(), startCount_) << "no cl_mem left";
        EXPECT_TRUE(RefPlanes() == before) << "the reference untouched";
        // A failed call still leaves the fusion parameters in existence, with no blur entry in
        // their list; TearDown destroys them.
        EXPECT_TRUE(FusionParamsExist());
        EXPECT_TRUE(GetFusionParams()->blurList.empty());
    }
    SetFusionSelectBlur(InvertBlur);
    // A failed flush stops the stage at once with -990; a failed invalidation gives -994.
    const struct {
        testhost::MemoryFaults faults;
        int want;
    } faults[] = {{{-1, -1, 0, -1}, -990}, {{-1, -1, -1, 0}, -994}};
    for (const auto& fault : faults) {
        // Make must come before the faults are set, since it flushes the under-exposure mask
        // itself and would meet the flush fault in place of the stage.
        Make(64, 16, 64, kSample, 4);
        const std::vector<uint16_t> before = RefPlanes();
        testhost::SetMemoryFaults(fault.faults);
        EXPECT_EQ(FusionEShortGPU(&f_), fault.want);
        // Faults are cleared at once so that the next round's Make can flush again.
        testhost::SetMemoryFaults(testhost::MemoryFaults());
        EXPECT_EQ(GetGpuClMemCount(), startCount_);
        // Only the flush failure promises an untouched reference. By the time an invalidation
        // fails the kernels may have written their results, so nothing is claimed about the pixels
        // then.
        if (fault.want == -990) {
            EXPECT_TRUE(RefPlanes() == before) << "unflushed planes not overwritten by the device's copy";
        }
    }
    // Width 4002 is refused before the first kernel.
    ClearLog();
    Make(4002, 8, 4032, kSample, 6);
    EXPECT_EQ(FusionEShortGPU(&f_), -990);
    EXPECT_TRUE(LogContains("invalidate input width:4002"));
    EXPECT_EQ(GetGpuClMemCount(), startCount_);
}

// ---- channel combinations ----

TEST(ChannelCombination, VectorFormsEqualTheScalarForms)
{
    std::mt19937 rng(11);
    // Widths 1 to 17 pass below, at and just beyond 8 and 16 samples, so a vector loop's full
    // steps and its leftover pixels are both reached.
    for (int width = 1; width <= 17; ++width) {
        const int height = 3;
        const int stride = width + 5;
        const size_t n = static_cast<size_t>(height) * stride;
        std::vector<uint16_t> planes(3 * n);
        for (uint16_t& v : planes) {
            // About a quarter of the samples are 65535, and the range is not cut down for 12 or 14
            // bits, so both forms must also agree on samples above the nominal maximum.
            v = static_cast<uint16_t>(rng() % 4 == 0 ? 65535 : rng() % 65536);
        }
        Pic pic = {};
        pic.width = width;
        pic.height = height;
        pic.stride = stride;
        pic.planeNum = 3;
        for (int k = 0; k < 3; ++k) {
            pic.plane[k] = planes.data() + k * n;
        }
        for (int bits : {12, 14, 16}) {
            // Both outputs start at 7 and are compared whole, so a vector store that runs past the
            // width into the five padding samples shows up against the scalar form.
            std::vector<uint16_t> vec(n, 7);
            std::vector<uint16_t> ref(n, 7);
            MaxOfChannelsU16(&pic, vec.data(), bits);
            MaxOfChannelsU16Scalar(&pic, ref.data(), bits);
            EXPECT_EQ(vec, ref) << "max, width " << width << " bits " << bits;
            MeanOfChannelsU16(&pic, vec.data(), bits);
            MeanOfChannelsU16Scalar(&pic, ref.data(), bits);
            EXPECT_EQ(vec, ref) << "mean, width " << width << " bits " << bits;
        }
    }
    // The largest sums divide exactly: 3 x 65535 / 3.
    std::vector<uint16_t> top(3 * 8, 65535);
    Pic pic = {0, {top.data(), top.data() + 8, top.data() + 16}, 8, 1, 8, 3};
    std::vector<uint16_t> out(8);
    // The sum, 196605, does not fit in 16 bits, so a mean that added in 16-bit lanes would fail
    // here.
    MeanOfChannelsU16(&pic, out.data(), 16);
    EXPECT_EQ(out, std::vector<uint16_t>(8, 65535));
}

TEST_P(FusionTest, FusionWeightUsesMeanInModeOneElseMaximum)
{
    std::vector<uint16_t> planes = {300, 0, 900, 0, 600, 0};  // two pixels, three planes of 2
    Pic pic = {0, {planes.data(), planes.data() + 2, planes.data() + 4}, 2, 1, 2, 3};
    // The ramp passes values through unchanged, so the output shows directly which channel
    // combination was taken.
    const RampLutPoints points = {0, 1024, 0, 1024};  // identity up to 1024
    std::vector<uint16_t> out(2);
    ASSERT_EQ(GetFusionWeightEShort(out.data(), &pic, &points, 2, 1, 2, 12, 1), 0);
    EXPECT_EQ(out[0], 600);  // (300 + 900 + 600) / 3
    // Only the last argument changes, from 1 to 0, and the first pixel moves from the mean 600 to
    // the maximum 900.
    ASSERT_EQ(GetFusionWeightEShort(out.data(), &pic, &points, 2, 1, 2, 12, 0), 0);
    EXPECT_EQ(out[0], 900);
    EXPECT_EQ(out[1], 0);
}

const auto kModes = ::testing::Values(testhost::Coherence::kCoherent, testhost::Coherence::kNonCoherent);
// GoogleTest puts this text into the test's name, so it must be unique for each mode and use only
// letters, digits or underscores.
std::string ModeName(const ::testing::TestParamInfo<testhost::Coherence>& info)
{
    return info.param == testhost::Coherence::kCoherent ? "Coherent" : "NonCoherent";
}
INSTANTIATE_TEST_SUITE_P(Memory, FusionTest, kModes, ModeName);

}  // namespace
