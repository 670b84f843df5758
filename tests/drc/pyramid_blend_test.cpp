// The Laplacian-pyramid fusion of the network stage: the vector rows against their scalar
// formulas, exact reconstruction of identical images, the weight tables at their edges, the
// caller's stride, empty weights, and the blend's result on flat images.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "drc/pyramid_blend.h"
#include "net_stage_test_util.h"

namespace {

using netstage::NetStageTest;
constexpr int kSide = 512;

// Values run from 0 to top - 1, so a top of 1025 yields weights up to and including 1024, and
// 65536 covers the whole 16-bit range. The generator is passed by reference, so successive rows
// differ while a fixed seed repeats the run.
std::vector<uint16_t> RandomRow(std::mt19937& rng, int n, int top)
{
    std::vector<uint16_t> v(static_cast<size_t>(n));
    for (auto& x : v) {
        x = static_cast<uint16_t>(rng() % static_cast<unsigned>(top));
    }
    return v;
}

TEST(PyramidRows, VectorRowsGiveTheScalarFormulas)
{
    std::mt19937 rng(9);
    // Several widths are not multiples of 4 or 8, so the samples left over after whole vectors are
    // compared as well as the vectors themselves.
    for (int width : {4, 5, 11, 12, 13, 19, 37, 512}) {
        for (int top : {16384, 65536}) {  // also values that read as negative 16-bit samples
            const auto s = RandomRow(rng, width, top);
            std::vector<uint16_t> a(width), b(width);
            PyrBlurRowU16(s.data(), a.data(), width);
            PyrBlurRowU16Scalar(s.data(), b.data(), width);
            ASSERT_EQ(a, b) << width;
            std::vector<std::vector<uint16_t>> rows;
            for (int k = 0; k < 5; ++k) {
                rows.push_back(RandomRow(rng, width, top));
            }
            const uint16_t* const r[5] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data(),
                                          rows[4].data()};
            PyrBlurColumnU16(r, a.data(), width);
            PyrBlurColumnU16Scalar(r, b.data(), width);
            ASSERT_EQ(a, b) << width;
            const auto g = RandomRow(rng, width, top), up = RandomRow(rng, width, top), w = RandomRow(rng, width, 1025);
            std::vector<int32_t> lapA(width), lapB(width);
            // Both accumulators start from the same random contents. A row function that overwrote
            // its target instead of adding to it would then part from its counterpart.
            for (int i = 0; i < width; ++i) {
                lapA[i] = lapB[i] = static_cast<int32_t>(rng());
            }
            std::vector<uint16_t> wsA = RandomRow(rng, width, top), wsB = wsA;
            PyrAccumulateRow(lapA.data(), wsA.data(), g.data(), up.data(), w.data(), width);
            PyrAccumulateRowScalar(lapB.data(), wsB.data(), g.data(), up.data(), w.data(), width);
            ASSERT_EQ(lapA, lapB);
            ASSERT_EQ(wsA, wsB);
            // With a null up row the function takes its other branch. These calls add onto the
            // results of the first pair, which are known to be equal here.
            PyrAccumulateRow(lapA.data(), wsA.data(), g.data(), nullptr, w.data(), width);
            PyrAccumulateRowScalar(lapB.data(), wsB.data(), g.data(), nullptr, w.data(), width);
            ASSERT_EQ(lapA, lapB);
        }
    }
    // The smoothing's own values: borders two- and three-tap, signed division toward zero.
    const uint16_t s[6] = {0, 16, 32, 0xFFF0, 4, 100};
    uint16_t o[6];
    PyrBlurRowU16Scalar(s, o, 6);
    EXPECT_EQ(o[0], 8);                  // (0 + 16 + 1) / 2
    EXPECT_EQ(o[1], 16);                 // (0 + 32 + 32 + 2) / 4
    // 0xFFF0 counts as -16: 16 + 128 - 96 + 16 + 100 + 8 = 172, and 172 / 16 truncates to 10. Read
    // as unsigned, the same sample would give 24586.
    EXPECT_EQ(static_cast<int16_t>(o[3]), (16 + 4 * 32 + 6 * -16 + 4 * 4 + 100 + 8) / 16);
    EXPECT_EQ(o[5], 52);                 // (4 + 100 + 1) / 2
}

// Centres are given on a 0 to 255 scale and land in the 1024-entry tables at round(centre x 1024 /
// 255), so 100 becomes index 402.
DrcBlendingParams Params(int centerPelq, int centerLite)
{
    DrcBlendingParams p = {};
    p.run = 1;
    p.centerPelq = centerPelq;
    p.centerLite = centerLite;
    p.sigmaPelq = 0.2f;
    p.sigmaLite = 0.15f;
    p.ratioLite = 0.8f;
    return p;
}

// Random numbers are drawn for the 512 visible samples of a row and not for its padding, so one
// seed gives the same picture at any stride. The padding keeps the pad value as a sentinel.
std::vector<uint16_t> Image(unsigned seed, int stride, uint16_t pad = 0xFFFF)
{
    std::mt19937 rng(seed);
    std::vector<uint16_t> img(static_cast<size_t>(kSide) * stride, pad);
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            // Shading and noise each reach at most 8191, so the sum stays within 14 bits. The
            // explicit int argument is needed because the generator's unsigned type would not
            // match the literal.
            img[static_cast<size_t>(y) * stride + x] =
                static_cast<uint16_t>(std::min<int>(16383, (x * 31 + y * 17) % 16384 / 2 + rng() % 8192));
        }
    }
    return img;
}

TEST_F(NetStageTest, PyramidOfTwoIdenticalImagesIsTheImage)
{
    for (int stride : {512, 576}) {
        std::vector<uint16_t> a = Image(1, stride);
        // The fusion writes its result over its first argument, so this copy serves both as the
        // second image and as the expected result.
        const std::vector<uint16_t> isp = a;
        const std::vector<uint16_t> weightY = Image(2, stride);
        DrcBlendingParams params = Params(100, 60);
        std::vector<uint16_t> w0(a.size()), w1(a.size());
        uint16_t* const weights[2] = {w0.data(), w1.data()};
        // The weights must be computed before the fusion: the planes start at zero, and zero
        // weights make the fused image zero.
        ASSERT_EQ(CalcWeightPyr(a.data(), weightY.data(), kSide, kSide, stride, weights, &params), 0);
        ASSERT_EQ(FusionPyramid(a.data(), isp.data(), kSide, kSide, stride, weights, &params), 0);
        // Whole buffers are compared, so at stride 576 this also shows that the padding kept its
        // sentinel.
        ASSERT_EQ(a, isp) << stride;
    }
}

TEST_F(NetStageTest, PyramidAtStride576GivesTheResultOfStride512)
{
    DrcBlendingParams params = Params(128, 40);
    std::vector<uint16_t> results[2];
    const int strides[2] = {512, 576};
    for (int k = 0; k < 2; ++k) {
        const int stride = strides[k];
        std::vector<uint16_t> drc = Image(3, stride), isp = Image(4, stride), weightY = Image(5, stride);
        std::vector<uint16_t> w0(drc.size()), w1(drc.size());
        uint16_t* const weights[2] = {w0.data(), w1.data()};
        ASSERT_EQ(CalcWeightPyr(drc.data(), weightY.data(), kSide, kSide, stride, weights, &params), 0);
        ASSERT_EQ(FusionPyramid(drc.data(), isp.data(), kSide, kSide, stride, weights, &params), 0);
        for (int y = 0; y < kSide; ++y) {
            // Only the visible 512 samples of each row are gathered, which makes the two strides
            // comparable element by element.
            results[k].insert(results[k].end(), drc.begin() + static_cast<ptrdiff_t>(y) * stride,
                              drc.begin() + static_cast<ptrdiff_t>(y) * stride + kSide);
            for (int x = kSide; x < stride; ++x) {
                ASSERT_EQ(drc[static_cast<size_t>(y) * stride + x], 0xFFFF) << "padding written";
            }
        }
    }
    EXPECT_EQ(results[0], results[1]);
}

TEST_F(NetStageTest, PyramidWithZeroWeightSumsGivesZero)
{
    // CalcWeightPyr is left out on purpose, so both weight planes stay zero and there is nothing
    // to normalise by. The result is defined as 0, not as either input.
    std::vector<uint16_t> drc = Image(6, kSide), isp = Image(7, kSide);
    std::vector<uint16_t> w0(drc.size(), 0), w1(drc.size(), 0);
    uint16_t* const weights[2] = {w0.data(), w1.data()};
    DrcBlendingParams params = Params(128, 40);
    ASSERT_EQ(FusionPyramid(drc.data(), isp.data(), kSide, kSide, kSide, weights, &params), 0);
    for (uint16_t v : drc) {
        ASSERT_EQ(v, 0);
    }
}

TEST(PyramidWeights, CentresOf255AndTheLiteTableOnlyAboveItsCentre)
{
    uint16_t p[1024], l[1024];
    // Centres at the top: the tables' centre index is their last entry.
    BuildPyrWeightTables(Params(255, 255), p, l);
    EXPECT_EQ(p[1023], 1024);
    // The lite table peaks at its ratio: 0.8 x 1024 = 819.2, rounded to 819.
    EXPECT_EQ(l[1023], static_cast<uint16_t>(std::lround(0.8 * 1024)));
    EXPECT_EQ(l[0], l[1023]);  // flat below the centre
    // cL >= cP: the lite table does not touch P, whatever it holds.
    uint16_t p2[1024], l2[1024];
    DrcBlendingParams a = Params(100, 200), b = a;
    b.ratioLite = 1.0f;
    b.sigmaLite = 0.6f;
    BuildPyrWeightTables(a, p, l);
    BuildPyrWeightTables(b, p2, l2);
    EXPECT_TRUE(std::equal(p, p + 1024, p2));
    // The changed ratio and sigma must show in the lite table, otherwise the equality of the P
    // tables above would prove nothing.
    EXPECT_FALSE(std::equal(l, l + 1024, l2));
    const int cP = static_cast<int>(std::lround(100 * 1024 / 255.0));
    for (int i = cP; i < 1024; ++i) {
        ASSERT_EQ(p[i], p[cP]) << "flat above the centre";
    }
    // cL < cP: P is raised to L between the centres.
    BuildPyrWeightTables(Params(200, 50), p, l);
    // Here cL is 201 and the other centre lies at 803, so index 201 is the lower end of the raised
    // range.
    const int cL = static_cast<int>(std::lround(50 * 1024 / 255.0));
    EXPECT_EQ(p[cL], std::max(p[cL], l[cL]));
    EXPECT_GE(p[cL], l[cL]);
}

TEST_F(NetStageTest, PyrBlendOfFlatImagesFarFromTheCentresTakesTheIspLuma)
{
    netstage::NetStage s;
    // The fixture's info block points at s.blend, so parameters assigned here are the ones the
    // blend reads through s.info.
    s.blend = Params(255, 255);
    s.blend.sigmaPelq = 0.01f;
    s.blend.sigmaLite = 0.01f;
    std::vector<uint16_t> drc(kSide * kSide, 8000), isp(kSide * kSide, 2000), weightY(kSide * kSide, 0);
    ASSERT_EQ(YuvDrcBlending_Pyr(&s.info, drc.data(), isp.data(), weightY.data(), kSide, kSide, kSide), 0);
    // Weights 1 and 1023: (8000 + 1023 x 2000) / 1024, truncated.
    for (uint16_t v : drc) {
        // 2054000 / 1024 is 2005.86, so 2005 is expected. Flat inputs carry no detail, which
        // leaves the weighted mean alone to set the value.
        ASSERT_EQ(v, (8000 + 1023 * 2000) / 1024);
    }
    // Centres of 255 read no entry past the tables (ASan) and give a valid weight.
    s.blend = Params(255, 255);
    // Full-scale luma meets centres at the tables' end. The drc plane now holds the previous
    // result, so only the return code is checked.
    std::vector<uint16_t> bright(kSide * kSide, 16383);
    ASSERT_EQ(YuvDrcBlending_Pyr(&s.info, drc.data(), isp.data(), bright.data(), kSide, kSide, kSide), 0);
    // A null ISP image is reported as -999.
    EXPECT_EQ(YuvDrcBlending_Pyr(&s.info, drc.data(), nullptr, bright.data(), kSide, kSide, kSide), -999);
}

}  // namespace
