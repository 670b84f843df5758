// Block means and fixed bilinear up-scalers against scalar references written from their rules,
// over sizes that exercise the vector loops and their tails.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "resample/scale_blocks.h"
#include "support/test_support.h"

namespace {

using Plane = std::vector<unsigned char>;

// The bytes past the image width are random as well, so padding is not a uniform value. The
// generator comes by reference: successive calls continue one seeded sequence, which makes a
// source and its output background differ while a failing run stays repeatable.
Plane RandomPlane(int stride, int height, std::mt19937& rng)
{
    Plane plane(static_cast<size_t>(stride) * height);
    for (auto& v : plane) {
        v = static_cast<unsigned char>(rng());
    }
    return plane;
}

// Starting from the output's earlier bytes leaves padding and spare rows as they were, so
// comparing whole buffers also catches a write outside the means.
Plane RefMeanX4(const Plane& in, int w, int h, int ss, int ds, const Plane& init)
{
    Plane out = init;
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < w / 2; ++x) {
            auto at = [&](int dx, int dy) { return in[(2 * y + dy) * ss + 2 * x + dx]; };
            // Rounding happens twice, first per horizontal pair and then between the two pairs,
            // and that is not the same as one rounded mean. For 0, 1 over 0, 0 this gives upper =
            // 1, lower = 0 and a result of 1, while (0 + 1 + 0 + 0 + 2) >> 2 would give 0.
            int upper = (at(0, 0) + at(1, 0) + 1) >> 1;
            int lower = (at(0, 1) + at(1, 1) + 1) >> 1;
            out[y * ds + x] = static_cast<unsigned char>((upper + lower + 1) >> 1);
        }
    }
    return out;
}

Plane RefMean4x4(const Plane& in, int w, int h, int ss, int ds, const Plane& init)
{
    Plane out = init;
    for (int y = 0; y < h / 4; ++y) {
        for (int x = 0; x < w / 4; ++x) {
            int sum = 0;
            for (int i = 0; i < 16; ++i) {
                // i walks the block row by row: i = 6 is row 1, column 2.
                sum += in[(4 * y + i / 4) * ss + 4 * x + i % 4];
            }
            // Here the sum is rounded once. Its largest value, 16 * 255 + 8 = 4088, shifts down to
            // 255, so the cast loses nothing.
            out[y * ds + x] = static_cast<unsigned char>((sum + 8) >> 4);
        }
    }
    return out;
}

// Output position K of 2n along one axis: one input sample at the two ends, else the pair (i, i + 1)
// weighted 3:1 (odd K) or 1:3 (even K).
struct Tap2 {
    int i;
    // When set, i is the sole contributor and i + 1 may lie outside the input, so callers must not
    // read it.
    bool single;
    // The weights of a pair add up to 4, which fixes the shifts in RefUpX2.
    int wi, wj;
};
// For n = 3 the positions 0 to 5 give: sample 0 alone, (0, 1) at 3:1, (0, 1) at 1:3, (1, 2) at
// 3:1, (1, 2) at 1:3, sample 2 alone. The largest paired i is n - 2, so i + 1 stays in range. With
// n = 1 both positions are ends and no pair is formed.
Tap2 AxisX2(int k, int n)
{
    if (k == 0) {
        return {0, true, 1, 0};
    }
    if (k == 2 * n - 1) {
        return {n - 1, true, 1, 0};
    }
    int i = (k - 1) / 2;
    return k % 2 == 1 ? Tap2{i, false, 3, 1} : Tap2{i, false, 1, 3};
}

Plane RefUpX2(const Plane& in, int w, int h, int ss, int ds, const Plane& init)
{
    Plane out = init;
    for (int y = 0; y < 2 * h; ++y) {
        Tap2 ty = AxisX2(y, h);
        for (int x = 0; x < 2 * w; ++x) {
            Tap2 tx = AxisX2(x, w);
            auto at = [&](int dx, int dy) { return static_cast<int>(in[(ty.i + dy) * ss + tx.i + dx]); };
            int v;
            // The case split keeps the missing neighbour at an end from being read. Each
            // interpolated axis contributes a factor of 4, so one axis needs + 2 and >> 2, and two
            // axes need + 8 and >> 4. The two-axis case keeps full precision until its single
            // rounding.
            if (tx.single && ty.single) {
                v = at(0, 0);
            } else if (ty.single) {
                v = (tx.wi * at(0, 0) + tx.wj * at(1, 0) + 2) >> 2;
            } else if (tx.single) {
                v = (ty.wi * at(0, 0) + ty.wj * at(0, 1) + 2) >> 2;
            } else {
                v = (ty.wi * (tx.wi * at(0, 0) + tx.wj * at(1, 0)) + ty.wj * (tx.wi * at(0, 1) + tx.wj * at(1, 1)) +
                     8) >> 4;
            }
            out[y * ds + x] = static_cast<unsigned char>(v);
        }
    }
    return out;
}

// The x4 rule step by step, every copy over the whole line as the rule states it.
Plane RefUpX4(const Plane& in, int w, int h, int ss, int ds, const Plane& init)
{
    Plane out = init;
    auto I = [&](int x, int y) { return static_cast<int>(in[y * ss + x]); };
    auto O = [&](int x, int y) -> unsigned char& { return out[y * ds + x]; };
    // Integer division drops the fraction, unlike the rounded inside cells: p = 0, q = 3 gives 0,
    // 1, 2 for steps 1, 2, 3.
    auto quarter = [](int p, int q, int step) {
        return step == 1 ? (3 * p + q) / 4 : (step == 2 ? (p + q) / 2 : (p + 3 * q) / 4);
    };
    // Fills one output column down to row 4h - 3 and leaves the last two rows alone; later steps
    // must supply them. With h = 1 it writes just rows 0 and 1.
    auto column = [&](int xo, int xi) {
        for (int y = 0; y < h; ++y) {
            O(xo, 4 * y) = static_cast<unsigned char>(I(xi, y));
        }
        for (int y = 0; y + 1 < h; ++y) {
            for (int s = 1; s <= 3; ++s) {
                O(xo, 4 * y + s) = static_cast<unsigned char>(quarter(I(xi, y), I(xi, y + 1), s));
            }
        }
        O(xo, 4 * h - 3) = static_cast<unsigned char>(I(xi, h - 1));
    };
    // The horizontal counterpart stops at column 4w - 3, so the two rightmost columns wait for the
    // right-hand step.
    auto row = [&](int yo, int yi) {
        for (int x = 0; x < w; ++x) {
            O(4 * x, yo) = static_cast<unsigned char>(I(x, yi));
        }
        for (int x = 0; x + 1 < w; ++x) {
            for (int s = 1; s <= 3; ++s) {
                O(4 * x + s, yo) = static_cast<unsigned char>(quarter(I(x, yi), I(x + 1, yi), s));
            }
        }
        O(4 * w - 3, yo) = static_cast<unsigned char>(I(w - 1, yi));
    };
    // The order of the border steps decides who owns the corners. The left columns go first, and
    // their copy may carry background bytes in the last two rows, which the bottom rows then
    // replace.
    column(0, 0);
    for (int y = 0; y < 4 * h; ++y) {
        O(1, y) = O(0, y);
    }
    // Row 0 is copied into row 1 after the left columns are done, so the cells at (0, 1) and (1,
    // 1) end as the corner sample and not as a vertical quarter step.
    row(0, 0);
    for (int x = 0; x < 4 * w; ++x) {
        O(x, 1) = O(x, 0);
    }
    row(4 * h - 2, h - 1);
    for (int x = 0; x < 4 * w; ++x) {
        O(x, 4 * h - 1) = O(x, 4 * h - 2);
    }
    // The right columns come last and win over the top and bottom rows. At row 1 they therefore
    // hold a quarter step between the first two input rows, unlike the left corner.
    column(4 * w - 2, w - 1);
    // The column step stops at row 4h - 3, so the bottom right corner is completed here before the
    // whole column is copied to its neighbour.
    for (int y = 4 * h - 3; y < 4 * h; ++y) {
        O(4 * w - 2, y) = static_cast<unsigned char>(I(w - 1, h - 1));
    }
    for (int y = 0; y < 4 * h; ++y) {
        O(4 * w - 1, y) = O(4 * w - 2, y);
    }
    // Distances are counted in eighths of a cell, so the four products add up to 64. For i = 1, j
    // = 2 they are 15, 25, 9 and 15.
    const int weights[4] = {7, 5, 3, 1};
    // Each cell covers output rows 4y + 2 to 4y + 5 and the matching columns. The last one ends at
    // 4h - 3 and 4w - 3, so the border is never overwritten, and an input one sample wide or high
    // has no cells.
    for (int y = 0; y + 1 < h; ++y) {
        for (int x = 0; x + 1 < w; ++x) {
            for (int i = 0; i < 4; ++i) {
                for (int j = 0; j < 4; ++j) {
                    int v = weights[i];
                    int u = weights[j];
                    int sum = v * u * I(x, y) + v * (8 - u) * I(x + 1, y) + (8 - v) * u * I(x, y + 1) +
                              (8 - v) * (8 - u) * I(x + 1, y + 1);
                    O(4 * x + 2 + j, 4 * y + 2 + i) = static_cast<unsigned char>((sum + 32) >> 6);
                }
            }
        }
    }
    return out;
}

struct Size {
    int w, h;
};
// Widths around the vector steps (8 and 16 inputs, 256-cell chunks) and their tails.
const Size kSizes[] = {{1, 1}, {1, 5}, {5, 1}, {2, 2}, {3, 2}, {7, 3}, {8, 8},  {9, 4},   {15, 6},
                       {16, 5}, {17, 7}, {31, 3}, {32, 9}, {33, 4}, {63, 5}, {65, 8}, {130, 6}, {258, 3}};

std::string Name(const Size& s)
{
    return std::to_string(s.w) + "x" + std::to_string(s.h);
}

TEST(MeanDownSample, TwoByTwoAndFourByFourMeansFollowTheirRules)
{
    std::mt19937 rng(11);
    for (const Size& s : kSizes) {
        for (int scale : {2, 4}) {
            // A remainder of 2 makes one more whole pair at scale 2: s.w = 5 gives w = 12 and six
            // outputs. At scale 4 it gives w = 22, still five outputs with two columns left over.
            const int w = s.w * scale + (s.w % 3);  // some partial blocks
            const int h = s.h * scale + (s.h % 2);
            const int ss = w + 5;
            const int ds = w / scale + 3;
            Plane in = RandomPlane(ss, h, rng);
            // One row more than the output needs, so a write below the last row shows up in the
            // comparison.
            Plane init = RandomPlane(ds, h / scale + 1, rng);
            Plane out = init;
            if (scale == 2) {
                MeanDownSampleX4U8(in.data(), out.data(), w, h, ss, ds);
                EXPECT_EQ(out, RefMeanX4(in, w, h, ss, ds, init)) << w << "x" << h;
            } else {
                MeanDownSampleX16U8Core(in.data(), out.data(), w, h, ss, ds);
                EXPECT_EQ(out, RefMean4x4(in, w, h, ss, ds, init)) << w << "x" << h;
            }
        }
    }
}

TEST(MeanDownSample, OddPlaneWritesOnlyWholePairsAndSmallOnesNothing)
{
    // 5 x 3: two outputs in one row; the fifth column and the third row take no part.
    Plane in = {10, 20, 30, 41, 99,  //
                12, 22, 33, 40, 99,  //
                99, 99, 99, 99, 99};
    Plane out(8, 0xEE);
    MeanDownSampleX4U8(in.data(), out.data(), 5, 3, 5, 4);
    // (((10+20+1)>>1) + ((12+22+1)>>1) + 1) >> 1 = (15 + 17 + 1) >> 1 = 16; (36 + 37 + 1) >> 1 = 37.
    EXPECT_EQ(out, (Plane{16, 37, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));

    Plane untouched(8, 0xEE);
    // Empty, negative and one-sample sizes hold no whole pair in at least one direction, and the
    // call must return with the output untouched.
    for (Size s : {Size{0, 4}, Size{4, 0}, Size{-1, 4}, Size{1, 4}, Size{4, 1}}) {
        out.assign(8, 0xEE);
        MeanDownSampleX4U8(in.data(), out.data(), s.w, s.h, 5, 4);
        EXPECT_EQ(out, untouched) << Name(s);
    }
    MeanDownSampleX4U8(nullptr, out.data(), 4, 2, 4, 4);
    EXPECT_EQ(out, untouched);
}

TEST(Upscale, BothScalersFollowTheirRulesAndKeepTheStridePadding)
{
    std::mt19937 rng(5);
    for (const Size& s : kSizes) {
        for (int scale : {2, 4}) {
            // The source padding is random too, so a scaler that reads past the width is likely to
            // give values the reference does not.
            const int ss = s.w + 3;
            const int ds = scale * s.w + 7;
            Plane in = RandomPlane(ss, s.h, rng);
            Plane init = RandomPlane(ds, scale * s.h, rng);
            Plane out = init;
            if (scale == 2) {
                ASSERT_EQ(UpscaleX4U8BlinearACC(in.data(), out.data(), s.w, s.h, ss, ds), 0);
                EXPECT_EQ(out, RefUpX2(in, s.w, s.h, ss, ds, init)) << Name(s);
            } else {
                ASSERT_EQ(UpscaleX16U8BlinearACC(in.data(), out.data(), s.w, s.h, ss, ds), 0);
                EXPECT_EQ(out, RefUpX4(in, s.w, s.h, ss, ds, init)) << Name(s);
            }
        }
    }
}

// With one sample there is no neighbour in either direction, and the strides are exactly as wide
// as the data, so the result comes from the end rules alone.
TEST(Upscale, OneSampleGivesABlockOfIt)
{
    const unsigned char v = 173;
    Plane two(4, 0), four(16, 0);
    ASSERT_EQ(UpscaleX4U8BlinearACC(&v, two.data(), 1, 1, 1, 2), 0);
    EXPECT_EQ(two, Plane(4, v));
    ASSERT_EQ(UpscaleX16U8BlinearACC(&v, four.data(), 1, 1, 1, 4), 0);
    EXPECT_EQ(four, Plane(16, v));
}

TEST(Upscale, HandWorkedTwoByTwo)
{
    // a b / p q = 0 64 / 128 255.
    Plane in = {0, 64, 128, 255};
    Plane two(16, 0);
    ASSERT_EQ(UpscaleX4U8BlinearACC(in.data(), two.data(), 2, 2, 2, 4), 0);
    // Row 1, column 1: (9*0 + 3*64 + 3*128 + 255 + 8) >> 4 = 52; column 2: (0 + 576 + 128 + 765 + 8) >> 4 = 92.
    EXPECT_EQ(two[4 + 1], 52);
    EXPECT_EQ(two[4 + 2], 92);
    // Row 0: 0, (0 + 64 + 2) >> 2 = 16, (0 + 192 + 2) >> 2 = 48, 64.
    EXPECT_EQ(Plane(two.begin(), two.begin() + 4), (Plane{0, 16, 48, 64}));

    Plane four(64, 0);
    ASSERT_EQ(UpscaleX16U8BlinearACC(in.data(), four.data(), 2, 2, 2, 8), 0);
    // Inside, row 2, column 2: (49*0 + 7*64 + 7*128 + 255 + 32) >> 6 = 25.
    EXPECT_EQ(four[2 * 8 + 2], 25);
    // Row 0: 0, (3*0+64)/4 = 16, 32, 48, 64 at column 4 and 5 (4w - 3), then 64 from column 6 on.
    EXPECT_EQ(Plane(four.begin(), four.begin() + 8), (Plane{0, 16, 32, 48, 64, 64, 64, 64}));
}

TEST(Upscale, RefusesBadArgumentsWithoutWriting)
{
    // The two scalers need different output strides, 2w and 4w at least, so each case carries one
    // for each.
    struct Case {
        const char* what;
        int w, h, ss, ds2, ds4;
        bool nullSrc, nullDst;
    };
    const Case cases[] = {
        {"zero width", 0, 2, 4, 8, 16, false, false},
        {"zero height", 2, 0, 4, 8, 16, false, false},
        {"source stride 0", 2, 2, 0, 8, 16, false, false},
        {"source stride below the width", 4, 2, 3, 8, 16, false, false},
        {"output stride 0", 2, 2, 4, 0, 0, false, false},
        {"output stride below the enlarged width", 4, 2, 4, 7, 15, false, false},
        {"null source", 2, 2, 4, 8, 16, true, false},
        {"null destination", 2, 2, 4, 8, 16, false, true},
    };
    Plane in(64, 9);
    for (const Case& c : cases) {
        Plane out(256, 0xEE);
        const unsigned char* src = c.nullSrc ? nullptr : in.data();
        unsigned char* dst = c.nullDst ? nullptr : out.data();
        // The log is emptied before each call so that a message left by the previous one cannot
        // satisfy the checks.
        ClearLog();
        EXPECT_EQ(UpscaleX4U8BlinearACC(src, dst, c.w, c.h, c.ss, c.ds2), -995) << c.what;
        EXPECT_TRUE(LogContains("UpscaleX4U8BlinearACC")) << c.what;
        EXPECT_TRUE(LogContains("input params is invalid")) << c.what;
        ClearLog();
        EXPECT_EQ(UpscaleX16U8BlinearACC(src, dst, c.w, c.h, c.ss, c.ds4), -995) << c.what;
        EXPECT_TRUE(LogContains("UpscaleX16U8BlinearACC")) << c.what;
        // Checked after both calls, so it covers a write by either scaler. In the null destination
        // case the buffer is never handed over.
        EXPECT_EQ(out, Plane(256, 0xEE)) << c.what;
    }
    ClearLog();
    // The temporary plane lives until the end of the full expression, so its pointer is valid
    // during the call. The stride is one short of 4 * 4 = 16 and must appear in the message.
    EXPECT_EQ(UpscaleX16U8BlinearACC(in.data(), Plane(64).data(), 4, 2, 4, 15), -995);
    EXPECT_TRUE(LogContains("input params is invalid, strideOut:15"));
}

}  // namespace
