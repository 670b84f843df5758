// Gaussian and Laplacian pyramids, both sets: the filter against its line rules (the -9 block
// among them), Gaussian levels as decimated filters, constant images, exact reconstruction with a
// weight of 1, zero weight sums, saturation of large weights, the handle's layout, the refused
// sizes and level counts, and memory failures that leave nothing behind.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "resample/pyramid.h"
#include "resample_test_util.h"
#include "support/test_support.h"

using namespace resample_test;

namespace {

// The line rules, written out per position.
std::vector<int64_t> RefLine(const std::vector<int64_t>& s)
{
    // Half the divisor is added before each division, which then cuts towards zero: -9 beside -9
    // at an end gives -17 / 2 = -8. A line of 4 has no five-tap position, as its two inner samples
    // both use the 1 2 1 rule. The line needs at least 2 samples, since the ends read a neighbour.
    const int n = static_cast<int>(s.size());
    std::vector<int64_t> o(n);
    for (int i = 0; i < n; ++i) {
        if (i == 0) {
            o[i] = (s[0] + s[1] + 1) / 2;
        } else if (i == n - 1) {
            o[i] = (s[n - 2] + s[n - 1] + 1) / 2;
        } else if (i == 1 || i == n - 2) {
            o[i] = (s[i - 1] + 2 * s[i] + s[i + 1] + 2) / 4;
        } else {
            o[i] = (s[i - 2] + 4 * s[i - 1] + 6 * s[i] + 4 * s[i + 1] + s[i + 2] + 8) / 16;
        }
    }
    return o;
}

// Rows are filtered first and their rounded results feed the columns; the other order could round
// differently. out starts as a copy of p, so the columns from w to stride keep the source's
// values.
template <typename T>
std::vector<T> RefFilter(const std::vector<T>& p, int w, int h, int stride)
{
    std::vector<T> out = p;
    std::vector<std::vector<int64_t>> rows(h);
    for (int y = 0; y < h; ++y) {
        std::vector<int64_t> line(p.begin() + y * stride, p.begin() + y * stride + w);
        rows[y] = RefLine(line);
    }
    for (int x = 0; x < w; ++x) {
        std::vector<int64_t> col(h);
        for (int y = 0; y < h; ++y) {
            col[y] = rows[y][x];
        }
        const std::vector<int64_t> f = RefLine(col);
        for (int y = 0; y < h; ++y) {
            out[y * stride + x] = static_cast<T>(f[y]);
        }
    }
    return out;
}

TEST(PyramidFilter, NegativeBlockTruncatesTowardsZero)
{
    // An arithmetic shift rounds down: -17 >> 1, -34 >> 2 and -136 >> 4 are all -9, and the block
    // would stay as it was. The value -9 thus tells the two kinds of division apart in all three
    // line rules.
    std::vector<int32_t> block(25, -9), scratch(25, 0), out(25, 0);
    PyramidFilterS32(block.data(), out.data(), scratch.data(), 5, 5, 5);
    EXPECT_EQ(scratch, std::vector<int32_t>(25, -8)) << "rows: -17 / 2, -34 / 4, -136 / 16";
    EXPECT_EQ(out, std::vector<int32_t>(25, -7)) << "columns: -15 / 2, -30 / 4, -120 / 16";
    std::vector<int16_t> b16(25, -9), s16(25, 0);
    // Source and destination are one buffer here, while scratch stays a separate one for the row
    // results.
    PyramidFilterS16(b16.data(), b16.data(), s16.data(), 5, 5, 5);
    EXPECT_EQ(b16, std::vector<int16_t>(25, -7)) << "in place";
}

TEST(PyramidFilter, BothTypesFollowTheLineRulesAndShortLinesAreLeft)
{
    // 4 is the shortest side that is filtered. The stride adds three columns of padding, which
    // must come out as they went in; the destinations start as copies of the source so that they
    // match RefFilter there.
    for (const auto& size : {std::pair<int, int>{4, 4}, {5, 4}, {4, 9}, {13, 7}, {32, 33}}) {
        const int w = size.first, h = size.second, stride = w + 3;
        std::vector<int32_t> s32(stride * h);
        std::vector<int16_t> s16(stride * h);
        const auto r = RandomSamples<int16_t>(s32.size(), w * h);
        for (size_t i = 0; i < s32.size(); ++i) {
            // The product is at most about 1.31e9 in size and fits an int32_t, but the five-tap
            // sum can reach 16 times that, so the 32-bit filter has to add in a wider type.
            s32[i] = r[i] * 40000;
            s16[i] = r[i];
        }
        std::vector<int32_t> o32 = s32, sc32(s32.size());
        std::vector<int16_t> o16 = s16, sc16(s16.size());
        PyramidFilterS32(s32.data(), o32.data(), sc32.data(), w, h, stride);
        PyramidFilterS16(s16.data(), o16.data(), sc16.data(), w, h, stride);
        EXPECT_EQ(o32, RefFilter(s32, w, h, stride)) << w << "x" << h;
        EXPECT_EQ(o16, RefFilter(s16, w, h, stride)) << w << "x" << h;
    }
    // One side below 4 is enough for the filter to return with neither destination nor scratch
    // written.
    for (const auto& size : {std::pair<int, int>{3, 8}, {8, 3}, {1, 1}}) {
        std::vector<int32_t> src(64, 5), dst(64, 1), sc(64, 2);
        PyramidFilterS32(src.data(), dst.data(), sc.data(), size.first, size.second, 8);
        EXPECT_EQ(dst, std::vector<int32_t>(64, 1));
        EXPECT_EQ(sc, std::vector<int32_t>(64, 2));
    }
}

// ---- dense set ----

struct DensePyramid {
    // planes owns the levels and ptrs is the pointer array the functions take. A copied
    // DensePyramid would still point into the planes of the original, so it has to be used in
    // place.
    std::vector<std::vector<int32_t>> planes;
    std::vector<int32_t*> ptrs;
    DensePyramid(int w, int h, int count, int32_t fill = 0)
    {
        for (int k = 0; k < count; ++k) {
            int lw = 0, lh = 0;
            PyramidLevelSize(w, h, k, &lw, &lh);
            planes.emplace_back(static_cast<size_t>(lw) * lh, fill);
        }
        for (auto& p : planes) {
            ptrs.push_back(p.data());
        }
    }
};

template <typename T>
struct Levels {
    std::vector<std::vector<T>> planes;
    std::vector<T*> ptrs;
    Levels(int w, int h, int count, T fill, bool padded)
    {
        for (int k = 0; k < count; ++k) {
            int lw = 0, lh = 0;
            PyramidLevelSize(w, h, k, &lw, &lh);
            planes.emplace_back(static_cast<size_t>(padded ? PyramidPaddedWidth(lw) : lw) * lh, fill);
        }
        for (auto& p : planes) {
            ptrs.push_back(p.data());
        }
    }
};

TEST(DensePyramid, GaussianLevelsAreDecimatedFilters)
{
    const int w = 21, h = 14, count = 3;
    Levels<uint16_t> g(w, h, count, 0, false);
    const std::vector<uint16_t> img = RandomSamples<uint16_t>(g.planes[0].size(), 3);
    std::copy(img.begin(), img.end(), g.planes[0].begin());
    ASSERT_EQ(ConstructGaussianPyramid(g.ptrs.data(), count, w, h), 0);
    int lw = w, lh = h;
    for (int k = 1; k < count; ++k) {
        // The reference filters the level the code itself produced, so an error shows at the level
        // where it arises. Sizes round up, 21 x 14 to 11 x 7 to 6 x 4, and the samples kept are
        // those at even coordinates.
        const std::vector<uint16_t> f = RefFilter(g.planes[k - 1], lw, lh, lw);
        const int nw = (lw + 1) / 2, nh = (lh + 1) / 2;
        for (int y = 0; y < nh; ++y) {
            for (int x = 0; x < nw; ++x) {
                ASSERT_EQ(g.planes[k][y * nw + x], f[2 * y * lw + 2 * x]) << k;
            }
        }
        lw = nw;
        lh = nh;
    }
    EXPECT_EQ(LiveBlocks(), 0u);
}

TEST(DensePyramid, ConstantImageAndExactReconstruction)
{
    struct Case {
        int w, h, count;
    };
    for (const Case& c : {Case{16, 16, 3}, Case{13, 9, 2}, Case{37, 29, 4}, Case{5, 7, 1}, Case{4, 4, 2}}) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " levels " << c.count);
        const int stride = c.w + 2;
        // Constant: every Laplacian level 0 but the last, which holds the constant.
        std::vector<uint16_t> flat(stride * c.h, 1234);
        DensePyramid lap(c.w, c.h, c.count, 77);
        ASSERT_EQ(ConstructLaplacianPyramid(flat.data(), lap.ptrs.data(), c.count, c.w, c.h, stride), 0);
        for (int k = 0; k < c.count; ++k) {
            // A flat level survives the filter, (16 * 1234 + 8) / 16 = 1234, so the difference
            // from its enlarged coarser level is 0. The last level has no coarser one and keeps
            // the image itself. The 77 the levels were filled with shows that the zeros were
            // really written.
            EXPECT_EQ(lap.planes[k], std::vector<int32_t>(lap.planes[k].size(), k == c.count - 1 ? 1234 : 0)) << k;
        }
        // Random image, weight 1: the image comes back, clamped to 16383.
        const std::vector<uint16_t> img = RandomSamples<uint16_t>(stride * c.h, c.w);
        ASSERT_EQ(ConstructLaplacianPyramid(img.data(), lap.ptrs.data(), c.count, c.w, c.h, stride), 0);
        DensePyramid acc(c.w, c.h, c.count);
        Levels<uint16_t> ones(c.w, c.h, c.count, 1, false), sums(c.w, c.h, c.count, 0, false);
        // With weight 1 the accumulators receive the Laplacian levels unchanged and the sums
        // become 1. Reconstruction adds back the same enlarged level that construction subtracted,
        // so its rounding cancels and exact equality can be demanded.
        AccumulatePyramidS32(lap.ptrs.data(), acc.ptrs.data(), ones.ptrs.data(), sums.ptrs.data(), c.count, c.w, c.h);
        std::vector<uint16_t> out(c.w * c.h, 0);
        ASSERT_EQ(ReconstructLaplacianPyramid(acc.ptrs.data(), sums.ptrs.data(), out.data(), c.count, c.w, c.h), 0);
        for (int y = 0; y < c.h; ++y) {
            for (int x = 0; x < c.w; ++x) {
                ASSERT_EQ(out[y * c.w + x], std::min<uint16_t>(img[y * stride + x], 16383)) << x << "," << y;
            }
        }
    }
    EXPECT_EQ(LiveBlocks(), 0u);
}

TEST(DensePyramid, ZeroWeightSumsAddNothingAndLargeWeightsSaturate)
{
    const int w = 8, h = 8, count = 2;
    DensePyramid acc(w, h, count, 0);
    Levels<uint16_t> sums(w, h, count, 2, false);
    // The accumulators hold values times weights, so with a weight sum of 2 they are filled with
    // twice the value wanted. Where the sum is 0 the level contributes nothing, whatever the
    // accumulator holds: the result is 500 from the top level alone, and 500 + 100 elsewhere.
    std::fill(acc.planes[1].begin(), acc.planes[1].end(), 2 * 500);  // top level 500
    std::fill(acc.planes[0].begin(), acc.planes[0].end(), 2 * 100);  // level 0 adds 100 ...
    for (int i = 0; i < 64; i += 3) {
        acc.planes[0][i] = 999999;  // ... except where its weight sum is 0
        sums.planes[0][i] = 0;
    }
    std::vector<uint16_t> out(64);
    ASSERT_EQ(ReconstructLaplacianPyramid(acc.ptrs.data(), sums.ptrs.data(), out.data(), count, w, h), 0);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(out[i], i % 3 == 0 ? 500 : 600) << i;
    }

    // 2^30 * 65535 is about 7.0e13, far past 32 bits, so the product needs a wider type before the
    // total is held at the limits of int32_t. The second sample does the same with the negative
    // sign.
    DensePyramid lap(w, h, 1, 1 << 30), big(w, h, 1, INT32_MAX - 5);
    lap.planes[0][1] = -(1 << 30);
    big.planes[0][1] = INT32_MIN + 5;
    Levels<uint16_t> weights(w, h, 1, 65535, false), full(w, h, 1, 65530, false);
    AccumulatePyramidS32(lap.ptrs.data(), big.ptrs.data(), weights.ptrs.data(), full.ptrs.data(), 1, w, h);
    EXPECT_EQ(big.planes[0][0], INT32_MAX);
    EXPECT_EQ(big.planes[0][1], INT32_MIN);
    EXPECT_EQ(full.planes[0][0], 65535) << "weight sums stop at 65535";
    // Saturated accumulators with a weight sum of 1 reconstruct without overflow (clamped).
    DensePyramid top(w, h, 2, INT32_MAX);
    Levels<uint16_t> one(w, h, 2, 1, false);
    ASSERT_EQ(ReconstructLaplacianPyramid(top.ptrs.data(), one.ptrs.data(), out.data(), 2, w, h), 0);
    EXPECT_EQ(out, std::vector<uint16_t>(64, 16383));
}

TEST(DensePyramid, RefusedSizesTakeNothing)
{
    std::vector<uint16_t> img(64 * 64, 1);
    DensePyramid lap(64, 64, 8);
    Levels<uint16_t> g(64, 64, 8, 0, false);
    struct Case {
        int w, h, count;
    };
    // 7 levels of 64 filter a level of 2; 3 wide cannot be filtered; no levels at all.
    for (const Case& c : {Case{64, 64, 7}, Case{3, 20, 2}, Case{20, 3, 2}, Case{8, 8, 0}}) {
        // Installed anew for each case, so that the tag list counts this case's allocations alone:
        // the sizes have to be refused before memory is taken.
        fake_pool::Install();
        EXPECT_EQ(ConstructLaplacianPyramid(img.data(), lap.ptrs.data(), c.count, c.w, c.h, c.w), -995);
        EXPECT_EQ(ReconstructLaplacianPyramid(lap.ptrs.data(), g.ptrs.data(), img.data(), c.count, c.w, c.h), -995);
        if (c.count > 1) {
            EXPECT_EQ(ConstructGaussianPyramid(g.ptrs.data(), c.count, c.w, c.h), -995);
        }
        EXPECT_EQ(fake_pool::MallocTags().size(), 0u);
    }
    // Six levels filter levels 0 to 4, with sides 64, 32, 16, 8 and 4. Level 5 has side 2, which
    // is allowed because the last level is not filtered again.
    EXPECT_EQ(ConstructLaplacianPyramid(img.data(), lap.ptrs.data(), 6, 64, 64, 64), 0) << "level 4 is 4 x 4";
    EXPECT_EQ(Upsample(lap.ptrs[1], lap.ptrs[0], 3, 8), -995);
    fake_pool::Install();
}

TEST(DensePyramid, RefusedMemoryReturnsEverything)
{
    const int w = 19, h = 11, count = 3;
    const std::vector<uint16_t> img = RandomSamples<uint16_t>(w * h, 9);
    DensePyramid lap(w, h, count), acc(w, h, count);
    Levels<uint16_t> ones(w, h, count, 1, false), sums(w, h, count, 1, false), g(w, h, count, 0, false);
    std::vector<uint16_t> out(w * h);
    // One budget is shared by the three calls, so as allowed grows the refusal can move from the
    // first into the later ones. Which of them fails is left open; required are a result of 0 or
    // -1000 and no block left over.
    for (int allowed = 0; allowed < 12; ++allowed) {
        ScopedAllocFailure fail(allowed);
        const int a = ConstructLaplacianPyramid(img.data(), lap.ptrs.data(), count, w, h, w);
        const int b = ReconstructLaplacianPyramid(acc.ptrs.data(), sums.ptrs.data(), out.data(), count, w, h);
        const int c = ConstructGaussianPyramid(g.ptrs.data(), count, w, h);
        EXPECT_TRUE(a == 0 || a == -1000) << allowed;
        EXPECT_TRUE(b == 0 || b == -1000) << allowed;
        EXPECT_TRUE(c == 0 || c == -1000) << allowed;
        EXPECT_EQ(LiveBlocks(), 0u) << allowed;
    }
    ScopedAllocFailure fail(0);
    ClearLog();
    EXPECT_EQ(ConstructLaplacianPyramid(img.data(), lap.ptrs.data(), count, w, h, w), -1000);
    EXPECT_TRUE(LogContains("MALOOC failed"));
}

// ---- handle set ----

TEST(PyramidHandleSet, LayoutOfOneAndOfSeveralLevels)
{
    PyramidHandle hd;
    ASSERT_EQ(InitPyramidHandle(&hd, 100, 30, 128, 1), 0);
    EXPECT_EQ(hd.nLev, 1);
    EXPECT_EQ(hd.accBytes, 4 * 128 * 30);
    EXPECT_EQ(hd.weightSumBytes, 2 * 128 * 30);
    EXPECT_EQ(hd.accLevels[0], hd.acc);
    EXPECT_EQ(hd.weightSumLevels[0], hd.weightSum);
    EXPECT_EQ(hd.accLevels[1], nullptr);
    // The scratch has 6 bytes for each sample of the padded level 0 and 4 for each of the 64 x 15
    // samples a next level would have, although this handle has a single level.
    EXPECT_EQ(fake_pool::SizeOf(hd.scratch), 6u * 128 * 30 + 4u * 15 * 64);
    ASSERT_EQ(UninitPyramidHandle(&hd), 0);
    EXPECT_EQ(hd.acc, nullptr);
    EXPECT_EQ(hd.nLev, 0);

    ASSERT_EQ(InitPyramidHandle(&hd, 130, 41, 192, 3), 0);
    // The sides halve rounding up, 130 x 41, 65 x 21 and 33 x 11, and the rows are padded to 192,
    // 128 and 64. The levels lie one after another in a single block, and the pointer differences
    // below count samples, not bytes.
    const int64_t s = 192 * 41 + 128 * 21 + 64 * 11;
    EXPECT_EQ(hd.accBytes, 4 * s);
    EXPECT_EQ(hd.accLevels[1] - hd.accLevels[0], 192 * 41);
    EXPECT_EQ(hd.accLevels[2] - hd.accLevels[1], 128 * 21);
    EXPECT_EQ(hd.weightSumLevels[2] - hd.weightSumLevels[1], 128 * 21);
    // ConstructPyramid adds to these buffers, so a fresh handle must start from zeros.
    for (int64_t i = 0; i < s; ++i) {
        ASSERT_EQ(hd.acc[i], 0);
        ASSERT_EQ(hd.weightSum[i], 0);
    }
    ASSERT_EQ(UninitPyramidHandle(&hd), 0);
    EXPECT_EQ(LiveBlocks(), 0u);
}

TEST(PyramidHandleSet, RefusalsComeBeforeAnyAllocation)
{
    struct Case {
        const char* what;
        int w, h, stride, nLev;
    };
    // The stride has to be exactly the padded width: 128 for a width of 100, 64 for a width of 64.
    // A level that is filtered needs both sides at 4 or more; 6 x 20 with three levels would
    // filter level 1 of 3 x 10.
    const Case cases[] = {{"sixteen levels", 4000, 4000, 4032, 16}, {"no level", 64, 64, 64, 0},
                          {"stride of the width", 100, 20, 100, 2}, {"stride padded too far", 64, 20, 128, 2},
                          {"level 1 of 3 x 10 filtered", 6, 20, 64, 3}, {"3 wide", 3, 20, 64, 2}};
    for (const Case& c : cases) {
        fake_pool::Install();
        PyramidHandle hd = {};
        EXPECT_EQ(InitPyramidHandle(&hd, c.w, c.h, c.stride, c.nLev), -995) << c.what;
        EXPECT_EQ(fake_pool::MallocTags().size(), 0u) << c.what;
    }
    PyramidHandle hd;
    ASSERT_EQ(InitPyramidHandle(&hd, 6, 20, 64, 2), 0) << "only the last level may be below 4";
    std::vector<uint8_t> img(64 * 20, 9);
    EXPECT_EQ(ConstructPyramid(img.data(), &hd, 6, 20, 64, img.data()), 0);
    EXPECT_EQ(ConstructPyramid(img.data(), &hd, 6, 16, 64, img.data()), -995) << "another size than the handle's";
    std::vector<uint8_t> out(64 * 20);
    EXPECT_EQ(ReconstructLaplacianPyramidU8(hd.accLevels, hd.weightSumLevels, out.data(), 2, 6, 20, 60), -995);
    ASSERT_EQ(UninitPyramidHandle(&hd), 0);
    // The void pieces write nothing for such sizes.
    std::vector<uint8_t> l0(64 * 8, 50), l1(64 * 4, 7), l2(64 * 2, 7), scratch(2 * 64 * 8);
    uint8_t* levels[3] = {l0.data(), l1.data(), l2.data()};
    // These functions return nothing, so a refusal shows only in the levels left at 7. Three
    // levels would filter level 1 of 3 x 4. Two levels would be accepted, and the second call is
    // refused for its stride of 60 instead of 64.
    ConstructGaussianPyramidU8(levels, scratch.data(), 3, 6, 8, 64);
    EXPECT_EQ(l1, std::vector<uint8_t>(64 * 4, 7));
    ConstructGaussianPyramidU8(levels, scratch.data(), 2, 6, 8, 60);
    EXPECT_EQ(l1, std::vector<uint8_t>(64 * 4, 7)) << "stride other than the padded width";
    fake_pool::Install();
}

// One image with a weight map; the accumulators read back as the Laplacian levels times the
// weights' Gaussian levels.
TEST(PyramidHandleSet, ConstantImageWeightOneAndZeroWeights)
{
    struct Case {
        int w, h, nLev;
    };
    for (const Case& c : {Case{64, 32, 3}, Case{37, 21, 4}, Case{100, 9, 2}, Case{5, 5, 1}}) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " nLev " << c.nLev);
        const int stride = PyramidPaddedWidth(c.w);
        PyramidHandle hd;
        ASSERT_EQ(InitPyramidHandle(&hd, c.w, c.h, stride, c.nLev), 0);
        const std::vector<uint8_t> flat(stride * c.h, 200), ones(stride * c.h, 1);
        ASSERT_EQ(ConstructPyramid(flat.data(), &hd, c.w, c.h, stride, ones.data()), 0);
        for (int k = 0; k < c.nLev; ++k) {
            int lw = 0, lh = 0;
            PyramidLevelSize(c.w, c.h, k, &lw, &lh);
            const int s = k == 0 ? stride : PyramidPaddedWidth(lw);
            for (int y = 0; y < lh; ++y) {
                for (int x = 0; x < lw; ++x) {
                    ASSERT_EQ(hd.accLevels[k][y * s + x], k == c.nLev - 1 ? 200 : 0) << k;
                    ASSERT_EQ(hd.weightSumLevels[k][y * s + x], 1) << k;
                }
            }
        }
        ASSERT_EQ(UninitPyramidHandle(&hd), 0);

        ASSERT_EQ(InitPyramidHandle(&hd, c.w, c.h, stride, c.nLev), 0);
        const std::vector<uint8_t> img = RandomSamples<uint8_t>(stride * c.h, c.w + c.h);
        const std::vector<uint8_t> zeros(stride * c.h, 0);
        ASSERT_EQ(ConstructPyramid(img.data(), &hd, c.w, c.h, stride, ones.data()), 0);
        // The second image has weight 0 everywhere, so neither the accumulators nor the sums
        // change, and the first image must come back exactly although another was added after it.
        ASSERT_EQ(ConstructPyramid(flat.data(), &hd, c.w, c.h, stride, zeros.data()), 0) << "adds nothing";
        // The fill of 3 marks the padding: the columns from w to stride must still hold it after
        // the reconstruction.
        std::vector<uint8_t> out(stride * c.h, 3);
        ASSERT_EQ(ReconstructLaplacianPyramidU8(hd.accLevels, hd.weightSumLevels, out.data(), c.nLev, c.w, c.h,
                                                stride),
                  0);
        for (int y = 0; y < c.h; ++y) {
            for (int x = 0; x < stride; ++x) {
                ASSERT_EQ(out[y * stride + x], x < c.w ? img[y * stride + x] : 3) << x << "," << y;
            }
        }
        ASSERT_EQ(UninitPyramidHandle(&hd), 0);
    }
    EXPECT_EQ(LiveBlocks(), 0u);
}

TEST(PyramidHandleSet, LargeWeightsSaturate)
{
    const int w = 4, h = 4, stride = 64;
    std::vector<int16_t> lap(stride * h, 32767);
    lap[1] = -32768;
    // 255 * 32767 is about 8.4 million, well over the room of 1000 left below INT32_MAX. The
    // negative sample does the same at the other end, and the weight sum 65500 + 255 stops at
    // 65535.
    std::vector<int32_t> acc(stride * h, INT32_MAX - 1000);
    acc[1] = INT32_MIN + 1000;
    std::vector<uint8_t> weight(stride * h, 255);
    std::vector<uint16_t> sums(stride * h, 65500);
    int16_t* l[1] = {lap.data()};
    int32_t* a[1] = {acc.data()};
    uint8_t* wt[1] = {weight.data()};
    uint16_t* s[1] = {sums.data()};
    AccumulatePyramidS16(l, a, wt, s, 1, w, h, stride);
    EXPECT_EQ(acc[0], INT32_MAX);
    EXPECT_EQ(acc[1], INT32_MIN);
    EXPECT_EQ(sums[0], 65535);
    EXPECT_EQ(acc[w], INT32_MAX - 1000) << "the row padding is not touched";
}

TEST(PyramidHandleSet, RefusedMemoryReturnsEverything)
{
    const int w = 70, h = 20, stride = 128, nLev = 3;
    const std::vector<uint8_t> img = RandomSamples<uint8_t>(stride * h, 1), ones(stride * h, 1);
    std::vector<uint8_t> out(stride * h);
    // allowed moves the refusal through the allocations of InitPyramidHandle, which needs at least
    // three, and then into the calls after it, which run only if the step before succeeded.
    for (int allowed = 0; allowed < 8; ++allowed) {
        PyramidHandle hd = {};
        int ret;
        {
            ScopedAllocFailure fail(allowed);
            ret = InitPyramidHandle(&hd, w, h, stride, nLev);
            if (ret == 0) {
                ret = ConstructPyramid(img.data(), &hd, w, h, stride, ones.data());
            }
            if (ret == 0) {
                ret = ReconstructLaplacianPyramidU8(hd.accLevels, hd.weightSumLevels, out.data(), nLev, w, h, stride);
            }
        }
        EXPECT_TRUE(ret == 0 || ret == -1000) << allowed;
        // A failed Init must give back what it took and leave null pointers, because the Uninit
        // below runs in every case and could otherwise free a block a second time.
        if (allowed < 3) {
            EXPECT_EQ(hd.acc, nullptr);
            EXPECT_EQ(hd.scratch, nullptr);
        }
        UninitPyramidHandle(&hd);
        EXPECT_EQ(LiveBlocks(), 0u) << allowed;
    }
}

// The sizes are passed height first, then width. A result of 1 means done; 0 means that a side is
// odd and that no sample was written.
TEST(PyramidDownSample, EvenSizesGiveTheMeansOddOnesNothing)
{
    const int w = 6, h = 4;
    const std::vector<uint16_t> src = RandomSamples<uint16_t>(w * h, 2);
    std::vector<uint16_t> dst(6, 1);
    EXPECT_EQ(PyramidDownSampleU16(src.data(), dst.data(), h, w - 1), 0);
    EXPECT_EQ(PyramidDownSampleU16(src.data(), dst.data(), h - 1, w), 0);
    EXPECT_EQ(dst, std::vector<uint16_t>(6, 1));
    EXPECT_EQ(PyramidDownSampleU16(src.data(), dst.data(), h, w), 1);
    std::vector<float> fs(src.begin(), src.end()), fd(6, 1.0f);
    EXPECT_EQ(PyramidDownSampleF32(fs.data(), fd.data(), h, 3), 0);
    EXPECT_EQ(fd, std::vector<float>(6, 1.0f));
    EXPECT_EQ(PyramidDownSampleF32(fs.data(), fd.data(), h, w), 1);
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 3; ++j) {
            const uint32_t p = src[2 * i * w + 2 * j], q = src[2 * i * w + 2 * j + 1], r = src[(2 * i + 1) * w + 2 * j],
                           t = src[(2 * i + 1) * w + 2 * j + 1];
            // The added 2 rounds the integer mean to nearest, so 1, 1, 1 and 3 give 8 >> 2 = 2.
            // The samples are widened to 32 bits because four of 65535 do not fit in 16. The float
            // version takes the plain mean, 1.5 for the same four.
            EXPECT_EQ(dst[i * 3 + j], (p + q + r + t + 2) >> 2);
            EXPECT_EQ(fd[i * 3 + j], (fs[2 * i * w + 2 * j] + fs[2 * i * w + 2 * j + 1] + fs[(2 * i + 1) * w + 2 * j] +
                                      fs[(2 * i + 1) * w + 2 * j + 1]) *
                                         0.25f);
        }
    }
    // 0 counts as even, so the call is not refused, and there is no sample to write.
    EXPECT_EQ(PyramidDownSampleU16(src.data(), dst.data(), h, 0), 1) << "a width of 0 is done";
}

}  // namespace
