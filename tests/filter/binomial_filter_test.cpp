// The fixed binomial blurs against the border table applied line by line, and the band task of
// the 16-bit mean blur driven by the test (ring priming, slot order, pool bands).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/thread/worker_pool.h"
#include "filter/binomial_filter.h"
#include "filter/filter_support.h"
#include "filter_test_util.h"

using namespace filter_test;

namespace {

// The border table over one line.
std::vector<uint32_t> Line(const std::vector<uint32_t>& p)
{
    // Needs at least two samples, since index 0 reads p[1]. The border cases are tested first, so
    // a line of 4 takes just the two- and three-tap rows, and the five-tap kernel first appears at
    // index 2 of a line of 5.
    const int n = static_cast<int>(p.size());
    std::vector<uint32_t> out(p.size());
    for (int i = 0; i < n; ++i) {
        if (i == 0) {
            out[i] = (p[0] + p[1] + 1) >> 1;
        } else if (i == n - 1) {
            out[i] = (p[n - 2] + p[n - 1] + 1) >> 1;
        } else if (i == 1 || i == n - 2) {
            out[i] = (p[i - 1] + 2 * p[i] + p[i + 1] + 2) >> 2;
        } else {
            // The weights add up to 16 and the 8 rounds to nearest. With 16-bit samples the sum
            // peaks at 16 x 65535 + 8 = 1048568, so uint32_t holds it.
            out[i] = (p[i - 2] + 4 * p[i - 1] + 6 * p[i] + 4 * p[i + 1] + p[i + 2] + 8) >> 4;
        }
    }
    return out;
}

// Rows first, then columns, with a rounding after each pass; one combined 2D sum would round
// differently. dst comes in by value and is overwritten only inside the width, so bytes between w
// and strideOut keep the caller's fill and can be compared too.
std::vector<unsigned char> RefU8(const std::vector<unsigned char>& src, int w, int h, int strideIn, int strideOut,
                                 std::vector<unsigned char> dst)
{
    std::vector<std::vector<uint32_t>> rows(h);
    for (int y = 0; y < h; ++y) {
        rows[y] = Line(std::vector<uint32_t>(src.begin() + y * strideIn, src.begin() + y * strideIn + w));
    }
    for (int x = 0; x < w; ++x) {
        std::vector<uint32_t> column(h);
        for (int y = 0; y < h; ++y) {
            column[y] = rows[y][x];
        }
        auto out = Line(column);
        for (int y = 0; y < h; ++y) {
            dst[y * strideOut + x] = static_cast<unsigned char>(out[y]);
        }
    }
    return dst;
}

TEST(BinomialFilter5x5U8StrideTest, EqualsTheBorderTableRowsThenColumns)
{
    std::mt19937 rng(2);
    struct Size {
        int w, h, strideIn, strideOut;
    };
    // Strides at and above the width are covered: 4 x 4 has no five-tap position, 5 x 7 has one
    // per row, and 64 x 5 has one per column.
    for (Size z : {Size{4, 4, 4, 4}, Size{5, 7, 9, 6}, Size{37, 21, 40, 48}, Size{64, 5, 64, 70}}) {
        auto src = MakePlane<unsigned char>(z.w, z.h, z.strideIn, Pattern::kRandom, 0, 255, rng);
        std::vector<unsigned char> dst(static_cast<size_t>(z.strideOut) * z.h, 0x5A), buffer(z.w * z.h);
        // Built from dst before the filter runs, so the 0x5A fill is part of the expected plane.
        const auto expected = RefU8(src, z.w, z.h, z.strideIn, z.strideOut, dst);
        BinomialFilter5x5U8Stride(src.data(), dst.data(), buffer.data(), z.w, z.h, z.strideIn, z.strideOut);
        EXPECT_EQ(dst, expected) << z.w << "x" << z.h;  // padding past the width kept
    }
    // In place with one stride equals two planes.
    const int w = 23, h = 9, s = 25;
    // dst starts as a copy of src so that its two padding columns match those of the in-place
    // plane; with another fill the whole-plane comparison would fail on bytes the filter leaves
    // alone.
    auto src = MakePlane<unsigned char>(w, h, s, Pattern::kRandom, 0, 255, rng);
    std::vector<unsigned char> dst(src), inPlace(src), buffer(w * h);
    BinomialFilter5x5U8Stride(src.data(), dst.data(), buffer.data(), w, h, s, s);
    BinomialFilter5x5U8Stride(inPlace.data(), inPlace.data(), buffer.data(), w, h, s, s);
    EXPECT_EQ(inPlace, dst);
}

TEST(BinomialFilter5x5U8StrideTest, FourByFourWeightsAndConstantPlanes)
{
    // On 4 x 4 every line takes 1 1 / 1 2 1 / 1 2 1 / 1 1: an impulse at (1, 1) gives 2/4 x 2/4
    // around it after two rounded passes.
    std::vector<unsigned char> src(16, 0), dst(16, 9), buffer(16);
    src[1 * 4 + 1] = 160;
    BinomialFilter5x5U8Stride(src.data(), dst.data(), buffer.data(), 4, 4, 4, 4);
    // From the impulse of 160 at x = 1: (160 + 1) >> 1 = 80, (320 + 2) >> 2 = 80, (160 + 2) >> 2 =
    // 40, and 0 at the far end.
    const std::vector<unsigned char> rows = {80, 80, 40, 0};  // row 1 after the row pass
    std::vector<unsigned char> expected(16);
    const unsigned char colWeights[4][4] = {{1, 1, 0, 0}, {1, 2, 1, 0}, {0, 1, 2, 1}, {0, 0, 1, 1}};
    const int colShift[4] = {1, 2, 2, 1};
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            // After the row pass only row 1 is non-zero, so the column sum shrinks to its weight
            // for row 1. For y = 1, x = 0 that is 2 x 80 = 160, and (160 + 2) >> 2 = 40; for y = 2
            // it is (80 + 2) >> 2 = 20.
            const int v = colWeights[y][1] * rows[x];
            expected[y * 4 + x] = static_cast<unsigned char>((v + (1 << (colShift[y] - 1))) >> colShift[y]);
        }
    }
    EXPECT_EQ(dst, expected);
    // Each set of weights sums to its divisor, so a flat plane must come back unchanged, also at
    // 255, where (16 x 255 + 8) >> 4 is still 255.
    for (unsigned char v : {0, 1, 128, 255}) {
        std::vector<unsigned char> flat(13 * 6, v), out(13 * 6, 0), work(13 * 6);
        BinomialFilter5x5U8Stride(flat.data(), out.data(), work.data(), 13, 6, 13, 13);
        EXPECT_EQ(out, flat) << int(v);
    }
}

TEST(BinomialFilter5x5U8StrideTest, PlanesBelowFourByFourAreNotWritten)
{
    // One call each for width 3, height 3, an input stride of 7 under a width of 8, and a null
    // work buffer. Source and target fills differ (100 and 7), so a write would show.
    std::vector<unsigned char> src(64, 100), dst(64, 7), buffer(64);
    BinomialFilter5x5U8Stride(src.data(), dst.data(), buffer.data(), 3, 8, 8, 8);
    BinomialFilter5x5U8Stride(src.data(), dst.data(), buffer.data(), 8, 3, 8, 8);
    BinomialFilter5x5U8Stride(src.data(), dst.data(), buffer.data(), 8, 8, 7, 8);
    BinomialFilter5x5U8Stride(src.data(), dst.data(), nullptr, 8, 8, 8, 8);
    EXPECT_EQ(dst, std::vector<unsigned char>(64, 7));
}

// ---- 16-bit mean blur bands ----
// The task's body is called directly on the test thread (the task itself would pin it to the
// large cores); the pool test runs the task itself on the workers.

struct MeanPlanes {
    // Both source planes share strideIn; strideOut belongs to the target, which each test
    // allocates itself.
    int w, h, strideIn, strideOut;
    std::vector<uint16_t> a, b;
};

MeanPlanes MakeMeanPlanes(int w, int h, int strideIn, int strideOut, std::mt19937& rng)
{
    MeanPlanes p{w, h, strideIn, strideOut, {}, {}};
    p.a = MakePlane<uint16_t>(w, h, strideIn, Pattern::kRandom, 0, 65535, rng);
    p.b = MakePlane<uint16_t>(w, h, strideIn, Pattern::kRandom, 0, 65535, rng);
    return p;
}

// H(r): the border table over the rounded mean of row r.
std::vector<uint32_t> RefH(const MeanPlanes& p, int row)
{
    std::vector<uint32_t> m(p.w);
    for (int x = 0; x < p.w; ++x) {
        // Widened before adding: 65535 + 65535 + 1 = 131071 does not fit 16 bits, while the
        // shifted result, 65535, does.
        m[x] = (static_cast<uint32_t>(p.a[row * p.strideIn + x]) + p.b[row * p.strideIn + x] + 1) >> 1;
    }
    return Line(m);
}

// The vertical kernel has no border variant here, so y must lie between 2 and h - 3.
uint16_t RefOut(const MeanPlanes& p, int y, int x)
{
    const uint32_t v = RefH(p, y - 2)[x] + 4 * RefH(p, y - 1)[x] + 6 * RefH(p, y)[x] + 4 * RefH(p, y + 1)[x] +
                       RefH(p, y + 2)[x] + 8;
    return static_cast<uint16_t>(v >> 4);
}

// The band holds raw pointers into the vectors, which must outlive it and keep their storage. ring
// needs 5 x width entries, end is exclusive, and the plane height is not passed on, so the caller
// must keep row end + 2 inside the plane.
MeanBinomialFilterBand Band(MeanPlanes& p, std::vector<uint16_t>& dst, std::vector<uint16_t>& ring, int start,
                            int end)
{
    return MeanBinomialFilterBand{p.a.data(), p.b.data(), dst.data(), ring.data(), p.w,
                                  start,      end,        p.strideIn, p.strideOut};
}

TEST(MeanBinomialFilterTaskTest, BandRowsEqualTheKernelOverFilteredMeanRows)
{
    std::mt19937 rng(12);
    for (int w : {4, 5, 11, 29}) {
        auto p = MakeMeanPlanes(w, 16, w + 3, w + 1, rng);
        std::vector<uint16_t> dst(static_cast<size_t>(p.strideOut) * p.h, 0x1234), ring(5 * w, 0);
        // Rows 3 to 10 are written and rows 1 to 13 read, within the 16 available.
        auto band = Band(p, dst, ring, 3, 11);
        std::vector<uint16_t> scalarDst(dst), scalarRing(ring);
        // The copy shares the sources but needs its own target and ring; otherwise the second run
        // would overwrite the first and the comparisons below would prove nothing.
        auto scalarBand = band;
        scalarBand.dst = scalarDst.data();
        scalarBand.ring = scalarRing.data();
        MeanBinomialFilter5x5U16Band(&band, 1, true);
        MeanBinomialFilter5x5U16Band(&scalarBand, 1, false);
        for (int y = 0; y < p.h; ++y) {
            for (int x = 0; x < p.strideOut; ++x) {
                const bool written = y >= 3 && y < 11 && x < w;
                EXPECT_EQ(dst[y * p.strideOut + x], written ? RefOut(p, y, x) : 0x1234) << w << ": " << x << "," << y;
            }
        }
        EXPECT_EQ(scalarDst, dst);
        // The ring must match as well, because a following band with task index 0 starts from what
        // it holds.
        EXPECT_EQ(scalarRing, ring);
    }
}

TEST(MeanBinomialFilterTaskTest, MeanRoundingAndConstantPlanes)
{
    const int w = 9, h = 9;
    MeanPlanes p{w, h, w, w, std::vector<uint16_t>(w * h, 1), std::vector<uint16_t>(w * h, 2)};
    std::vector<uint16_t> dst(w * h, 0), ring(5 * w);
    auto band = Band(p, dst, ring, 2, 6);  // reads rows 0 to 8
    MeanBinomialFilter5x5U16Band(&band, 3, true);
    for (int y = 2; y < 6; ++y) {
        for (int x = 0; x < w; ++x) {
            EXPECT_EQ(dst[y * w + x], 2);  // (1 + 2 + 1) >> 1
        }
    }
    // The top of the range: the mean is (131070 + 1) >> 1 = 65535 and the kernel gives (16 x 65535
    // + 8) >> 4 = 65535, so an intermediate wrapping at 16 bits would show.
    p.a.assign(w * h, 65535);
    p.b.assign(w * h, 65535);
    MeanBinomialFilter5x5U16Band(&band, 3, true);
    for (int y = 2; y < 6; ++y) {
        for (int x = 0; x < w; ++x) {
            EXPECT_EQ(dst[y * w + x], 65535);
        }
    }
}

TEST(MeanBinomialFilterTaskTest, RingSlotsAfterABand)
{
    std::mt19937 rng(6);
    const int w = 12;
    auto p = MakeMeanPlanes(w, 20, w, w, rng);
    auto slot = [&](const std::vector<uint16_t>& ring, int s) {
        return std::vector<uint32_t>(ring.begin() + s * w, ring.begin() + (s + 1) * w);
    };
    std::vector<uint16_t> dst(w * 20), ring(5 * w);
    // Five rows: the ring is in slot order for a band starting at rowEnd.
    auto five = Band(p, dst, ring, 4, 9);
    MeanBinomialFilter5x5U16Band(&five, 2, true);
    for (int s = 0; s < 5; ++s) {
        // The band begins with rows 2 to 6 in slots 0 to 4, and each finished row replaces the
        // oldest slot. After five rows every slot has been replaced once, so slot s holds row 7 +
        // s.
        EXPECT_EQ(slot(ring, s), RefH(p, 9 - 2 + s)) << "slot " << s;
    }
    // ... so a band with task index 0 may continue from it.
    std::vector<uint16_t> single(dst);
    auto next = Band(p, dst, ring, 9, 14);
    MeanBinomialFilter5x5U16Band(&next, 0, true);
    for (int y = 9; y < 14; ++y) {
        for (int x = 0; x < w; ++x) {
            EXPECT_EQ(dst[y * w + x], RefOut(p, y, x));
        }
    }
    // Seven rows: row rowEnd - 2 in slot 2.
    auto seven = Band(p, dst, ring, 5, 12);
    MeanBinomialFilter5x5U16Band(&seven, 1, true);
    // Row r sits in slot (r - 3) mod 5 for a band starting at row 5. Rows 13 and 14 have reused
    // slots 0 and 1, which leaves row 10, the oldest, in slot 2.
    EXPECT_EQ(slot(ring, 2), RefH(p, 10));
}

TEST(MeanBinomialFilterTaskTest, TaskZeroOnAZeroRing)
{
    std::mt19937 rng(7);
    const int w = 10;
    auto p = MakeMeanPlanes(w, 12, w, w, rng);
    std::vector<uint16_t> dst(w * 12, 0xFFFF), ring(5 * w, 0);
    // Task index 0 takes the ring as it finds it. Row 2 therefore sees five zero rows, and row 3
    // sees just row 5, loaded after row 2, with weight 1. The 0xFFFF fill shows that the zeros
    // were written.
    auto band = Band(p, dst, ring, 2, 4);
    MeanBinomialFilter5x5U16Band(&band, 0, true);
    const auto h5 = RefH(p, 5);
    for (int x = 0; x < w; ++x) {
        EXPECT_EQ(dst[2 * w + x], 0);
        EXPECT_EQ(dst[3 * w + x], (h5[x] + 8) >> 4);
    }
}

TEST(MeanBinomialFilterTaskTest, PoolBandsEqualOneBand)
{
    std::mt19937 rng(13);
    const int w = 37, h = 48;
    auto p = MakeMeanPlanes(w, h, w + 5, w + 2, rng);
    const int first = 2, end = h - 3;  // the last band reads row end + 2
    std::vector<uint16_t> whole(static_cast<size_t>(p.strideOut) * h, 0), ring(5 * w);
    auto one = Band(p, whole, ring, first, end);
    MeanBinomialFilter5x5U16Band(&one, 1, true);

    // Four bands; band 0's ring filled by the caller with its five rows, as a driver would.
    std::vector<uint16_t> split(whole.size(), 0);
    std::vector<std::vector<uint16_t>> rings(4, std::vector<uint16_t>(5 * w));
    // Band 0 does not prime its ring, so rows 0 to 4 must be in slots 0 to 4 before the run. The
    // other three rings stay zero, as bands with a non-zero index load their own rows.
    for (int k = 0; k < 5; ++k) {
        const auto row = RefH(p, first - 2 + k);
        std::copy(row.begin(), row.end(), rings[0].begin() + k * w);
    }
    MeanBinomialFilterBand bands[4];
    void* args[4];
    // 43 rows make 10 per band and the last band takes the remainder: 2-12, 12-22, 22-32 and
    // 32-45, ends exclusive. The written rows are disjoint and each band has its own ring, so the
    // order in which they finish does not matter.
    const int rowsPerBand = (end - first) / 4;
    for (int k = 0; k < 4; ++k) {
        const int start = first + k * rowsPerBand;
        bands[k] = Band(p, split, rings[k], start, k == 3 ? end : start + rowsPerBand);
        args[k] = &bands[k];
    }
    auto unpinned = [](void* arg, int k) {
        MeanBinomialFilter5x5U16Band(static_cast<const MeanBinomialFilterBand*>(arg), k, true);
    };
    RunFilterBands(MeanBinomialFilter5x5U16Task, unpinned, args, 4);
    EXPECT_EQ(split, whole);
}

TEST(MeanBinomialFilterTaskTest, BandsItCannotServeWriteNothing)
{
    std::mt19937 rng(1);
    auto p = MakeMeanPlanes(8, 10, 8, 8, rng);
    std::vector<uint16_t> dst(80, 7), ring(40, 0);
    auto narrow = Band(p, dst, ring, 3, 6);
    narrow.width = 3;
    MeanBinomialFilter5x5U16Band(&narrow, 1, true);
    // Starting at row 1 would need row -1 for the kernel; the other fields are acceptable, so the
    // start row alone decides.
    auto early = Band(p, dst, ring, 1, 4);
    MeanBinomialFilter5x5U16Band(&early, 1, true);
    auto missing = Band(p, dst, ring, 3, 6);
    missing.src1 = nullptr;
    MeanBinomialFilter5x5U16Band(&missing, 1, true);
    MeanBinomialFilter5x5U16Band(nullptr, 1, true);
    EXPECT_EQ(dst, std::vector<uint16_t>(80, 7));
    // An untouched ring shows that the refusal comes before the priming.
    EXPECT_EQ(ring, std::vector<uint16_t>(40, 0));
}

}  // namespace
