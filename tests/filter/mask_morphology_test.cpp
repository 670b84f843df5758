// Mask morphology against brute force written from the rules: ErosionDilation as its two
// one-dimensional passes with windows cut to the plane (any radius), the mask dilations and
// erosions by direct window scans, the counting erosion, the grey minimum and maximum with
// clamped coordinates, the reduced forms as reduce, filter, enlarge, and the table lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "filter/mask_morphology.h"
#include "filter_test_util.h"
#include "resample/resample.h"
#include "support/test_support.h"

using namespace filter_test;

namespace {

using Plane = std::vector<unsigned char>;

// Row-major lookup by stride, so columns from w up to stride reach the row padding. The cast to
// size_t comes before the multiplication, which keeps large offsets out of int. There is no bounds
// check here: callers cut or clamp coordinates first.
unsigned char& At(Plane& p, int stride, int x, int y)
{
    return p[static_cast<size_t>(y) * stride + x];
}
unsigned char At(const Plane& p, int stride, int x, int y)
{
    return p[static_cast<size_t>(y) * stride + x];
}

// The two passes as stated: along rows from the plane, then along columns from that result.
Plane RefErosionDilation(Plane p, int w, int h, int stride, int rx, int ry, unsigned char v)
{
    // One pass reads p and writes work, so a sample set in this pass cannot spread further within
    // it. Writing straight into p would let one match run along the whole row.
    auto pass = [&](bool rows, int r) {
        Plane work = p;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // A sample that already equals v needs no scan, and work holds it from the copy.
                if (At(p, stride, x, y) == v) {
                    continue;
                }
                for (int d = -r; d <= r; ++d) {
                    int xx = rows ? x + d : x;
                    int yy = rows ? y : y + d;
                    // Coordinates outside the plane are skipped rather than clamped, which cuts
                    // the window at the edges and keeps padding from counting as a match.
                    if (xx >= 0 && xx < w && yy >= 0 && yy < h && At(p, stride, xx, yy) == v) {
                        At(work, stride, x, y) = v;
                        break;
                    }
                }
            }
        }
        // Handing the result back to p is what chains the passes: the column pass spreads the
        // matches the row pass has just made.
        p = work;
    };
    // With both radii 1, a lone match at (3, 2) first fills columns 2 to 4 of row 2, then each of
    // those spreads to rows 1 to 3, giving a 3 x 3 block.
    pass(true, rx);
    pass(false, ry);
    return p;
}

// Tells whether a sample of the window around (x, y) satisfies pred. The loop ends are cut to the
// plane, so padding is not read. A negative radius makes a start larger than its end, and the
// empty window answers false.
bool AnyIn(const Plane& p, int w, int h, int stride, int x, int y, int rx, int ry,
           const std::function<bool(unsigned char)>& pred)
{
    for (int yy = std::max(0, y - ry); yy <= std::min(h - 1, y + ry); ++yy) {
        for (int xx = std::max(0, x - rx); xx <= std::min(w - 1, x + rx); ++xx) {
            if (pred(At(p, stride, xx, yy))) {
                return true;
            }
        }
    }
    return false;
}

// Grows the nonzero samples by the window. Neighbours are looked up in the input and results go to
// a copy, so growth stops at one radius and padding stays as it was. keepSet decides whether a
// sample set beforehand keeps its value, such as 7, or becomes 255; samples newly reached get 255
// either way.
Plane RefDilation(const Plane& in, int w, int h, int stride, int rx, int ry, bool keepSet)
{
    Plane out = in;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            unsigned char v = At(in, stride, x, y);
            if (v != 0) {
                At(out, stride, x, y) = keepSet ? v : 255;
            } else if (AnyIn(in, w, h, stride, x, y, rx, ry, [](unsigned char s) { return s != 0; })) {
                At(out, stride, x, y) = 255;
            }
        }
    }
    return out;
}

Plane RefErosion(const Plane& in, int w, int h, int stride, int rx, int ry)
{
    Plane out = in;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // A nonzero sample is cleared when its window holds a zero. Places outside the plane
            // do not count as zeros, so a fully set plane keeps its border.
            if (At(in, stride, x, y) != 0 &&
                AnyIn(in, w, h, stride, x, y, rx, ry, [](unsigned char s) { return s == 0; })) {
                At(out, stride, x, y) = 0;
            }
        }
    }
    return out;
}

// Coordinates clamped into the plane, every sample of the full square.
Plane RefMinMax(const Plane& in, int w, int h, int stride, int r, bool takeMax)
{
    Plane out = in;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Start from the value that cannot win: 0 for a maximum, 255 for a minimum.
            int m = takeMax ? 0 : 255;
            for (int dy = -r; dy <= r; ++dy) {
                for (int dx = -r; dx <= r; ++dx) {
                    // Clamping repeats edge samples: at x = 0 with r = 1 the columns read are 0, 0
                    // and 1. Repeats change neither a minimum nor a maximum, so for r >= 0 the
                    // result equals that of a window cut to the plane.
                    int s = At(in, stride, std::clamp(x + dx, 0, w - 1), std::clamp(y + dy, 0, h - 1));
                    m = takeMax ? std::max(m, s) : std::min(m, s);
                }
            }
            At(out, stride, x, y) = static_cast<unsigned char>(m);
        }
    }
    return out;
}

// A plane of 0 and 255 (about one in `sparsity` set) with grey levels mixed in.
Plane MaskPlane(int h, int stride, int sparsity, std::mt19937& rng)
{
    // The padding is filled too, so a filter that reads past the width can meet set samples there
    // and differ from the reference.
    Plane p(static_cast<size_t>(stride) * h);
    for (unsigned char& v : p) {
        int roll = std::uniform_int_distribution<int>(0, sparsity - 1)(rng);
        // With sparsity 12, about one sample in twelve is 255, one in twelve is 7 and the other
        // ten are 0. The 7 tells a test for nonzero apart from a test for 255.
        v = roll == 0 ? 255 : (roll == 1 ? 7 : 0);
    }
    return p;
}

// Each test starts with an empty log, so a matched line comes from that test, and must end with no
// pool block still live, whichever path its calls took.
class MaskMorphology : public ::testing::Test {
protected:
    void SetUp() override { ClearLog(); }
    void TearDown() override { EXPECT_EQ(LiveBlocks(), 0u); }
};

TEST_F(MaskMorphology, ErosionDilationMatchesTheTwoPassesForEveryRadius)
{
    std::mt19937 rng(5);
    struct Size {
        int w, h;
    };
    // Single samples, single rows and single columns are included, and several sizes are smaller
    // than the largest radius of 5, so windows get cut on both sides at once.
    const Size sizes[] = {{1, 1}, {1, 9}, {9, 1}, {5, 4}, {13, 11}, {40, 23}};
    for (Size s : sizes) {
        const int stride = s.w + 5;
        for (int rx = 0; rx <= 5; ++rx) {
            for (int ry = 0; ry <= 5; ++ry) {
                // MaskPlane produces both values. When 7 is spread, a 255 is an ordinary sample
                // that may be overwritten, so the match has to be by equality and not by being
                // set.
                for (unsigned char v : {255, 7}) {
                    SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " r " << rx << "," << ry << " v " << int(v));
                    Plane p = MaskPlane(s.h, stride, 12, rng);
                    Plane want = RefErosionDilation(p, s.w, s.h, stride, rx, ry, v);
                    ASSERT_EQ(ErosionDilation(p.data(), s.w, s.h, stride, rx, ry, v), 0);
                    // The whole buffer is compared, padding included. The reference leaves padding
                    // alone, so a write beyond the width fails here.
                    ASSERT_EQ(p, want);
                }
            }
        }
    }
}

TEST_F(MaskMorphology, ErosionDilationRadiiBeyondThePlane)
{
    std::mt19937 rng(6);
    struct Case {
        int w, h, rx, ry;
    };
    // Windows wider or taller than the plane (the DRC's radius may be), and negative radii.
    const Case cases[] = {{13, 11, 50, 0}, {13, 11, 0, 40}, {13, 11, 12, 10}, {13, 11, 13, 11},
                          {33, 20, 100, 100}, {40, 30, 25, 3}, {40, 30, 3, 18}, {13, 11, -2, 2}, {13, 11, 2, -5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " r " << c.rx << "," << c.ry);
        const int stride = c.w + 3;
        Plane p = MaskPlane(c.h, stride, 60, rng);
        // A negative radius is expected to act as 0. For the radii (-2, 2) the row pass changes
        // nothing and the column pass still spreads by two.
        Plane want = RefErosionDilation(p, c.w, c.h, stride, std::max(c.rx, 0), std::max(c.ry, 0), 255);
        ASSERT_EQ(ErosionDilation(p.data(), c.w, c.h, stride, c.rx, c.ry, 255), 0);
        ASSERT_EQ(p, want);
    }
}

TEST_F(MaskMorphology, ErosionDilationSpikeAndEdges)
{
    const int w = 6, h = 5;
    Plane p(w * h, 0);
    At(p, w, 3, 2) = 255;
    // The stride equals the width here, so a spread running off the left edge of row 4 would land
    // in column 5 of row 3 and be seen.
    At(p, w, 0, 4) = 255;  // column 0 spreads to columns 0 and 1 only
    ASSERT_EQ(ErosionDilation(p.data(), w, h, w, 1, 1, 255), 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The spike at (3, 2) covers columns 2 to 4 and rows 1 to 3. The sample at (0, 4)
            // covers columns 0 and 1 and rows 3 and 4, cut on the left and at the bottom. The two
            // areas do not overlap.
            bool block = x >= 2 && x <= 4 && y >= 1 && y <= 3;
            bool corner = x <= 1 && y >= 3;
            EXPECT_EQ(At(p, w, x, y), block || corner ? 255 : 0) << x << "," << y;
        }
    }
}

TEST_F(MaskMorphology, ErosionDilationRefusals)
{
    Plane p(20 * 10, 0);
    p[0] = 255;
    // The number of pool requests so far. It must be the same after the three parameter refusals,
    // which shows that they return before asking for memory.
    const size_t asked = fake_pool::MallocTags().size();
    EXPECT_EQ(ErosionDilation(p.data(), 20, 10, 19, 1, 1, 255), -995);  // stride below the width
    EXPECT_EQ(ErosionDilation(nullptr, 20, 10, 20, 1, 1, 255), -995);
    EXPECT_EQ(ErosionDilation(p.data(), -1, 10, 20, 1, 1, 255), -995);
    EXPECT_EQ(fake_pool::MallocTags().size(), asked);
    // This neighbour of the 255 in p[0] would have been set had a refused call done any filtering.
    EXPECT_EQ(p[1], 0);
    // A height of 0 is answered differently from a negative width: it yields the allocation code
    // -1000 and the malloc line, not -995.
    EXPECT_EQ(ErosionDilation(p.data(), 20, 0, 20, 1, 1, 255), -1000);
    EXPECT_TRUE(LogContains("malloc memory error!"));

    // A column of 65535 rows still counts exactly with a window past both ends; one more row
    // could hold 65536 matches, which the 16-bit counts cannot.
    Plane column(65536, 0);
    column[40000] = 255;
    EXPECT_EQ(ErosionDilation(column.data(), 1, 65536, 1, 0, 70000, 255), -995);
    EXPECT_EQ(column[0], 0);
    // A radius of 70000 from row 40000 reaches both ends, so all 65535 rows turn to 255. The last
    // element lies beyond the height passed and has to stay 0.
    ASSERT_EQ(ErosionDilation(column.data(), 1, 65535, 1, 0, 70000, 255), 0);
    EXPECT_EQ(std::count(column.begin(), column.begin() + 65535, 255), 65535);
    EXPECT_EQ(column[65535], 0);
}

TEST_F(MaskMorphology, MaskDilationsAndErosions)
{
    std::mt19937 rng(7);
    struct Case {
        int w, h, rx, ry;
    };
    // Radius 20 covers the whole 17 x 12 plane from any sample. Radius -1 empties the window, so
    // nothing spreads or erodes, though DilationSp still turns a 7 into 255.
    const Case cases[] = {{1, 1, 1, 1}, {9, 7, 0, 0}, {9, 7, 1, 2}, {17, 12, 3, 1}, {17, 12, 20, 20}, {9, 7, -1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " r " << c.rx << "," << c.ry);
        const int stride = c.w + 2;
        const Plane sparse = MaskPlane(c.h, stride, 15, rng);
        const Plane dense = MaskPlane(c.h, stride, 2, rng);

        Plane p = sparse;
        ASSERT_EQ(DilationSp(p.data(), c.w, c.h, stride, c.rx, c.ry), 0);
        EXPECT_EQ(p, RefDilation(sparse, c.w, c.h, stride, c.rx, c.ry, false));

        p = sparse;
        // A start value no real count can have, so a call that leaves the count unwritten is
        // noticed.
        int count = -1;
        ASSERT_EQ(Dilation(p.data(), c.w, c.h, stride, c.rx, c.ry, &count), 0);
        const Plane want = RefDilation(sparse, c.w, c.h, stride, c.rx, c.ry, true);
        EXPECT_EQ(p, want);
        // Only the w x h samples are counted. Padding holds nonzero values as well, and counting
        // it would give a larger number.
        int set = 0;
        for (int y = 0; y < c.h; ++y) {
            for (int x = 0; x < c.w; ++x) {
                set += At(want, stride, x, y) != 0;
            }
        }
        EXPECT_EQ(count, set);

        p = dense;
        ASSERT_EQ(ErosionStride(p.data(), c.w, c.h, stride, c.rx, c.ry), 0);
        EXPECT_EQ(p, RefErosion(dense, c.w, c.h, stride, c.rx, c.ry));
        // Erosion takes no stride, so its input is packed to the width first and its expected
        // result is cropped in the same way.
        Plane packed = Crop(dense, c.w, c.h, stride);
        ASSERT_EQ(Erosion(packed.data(), c.w, c.h, c.rx, c.ry), 0);
        EXPECT_EQ(packed, Crop(RefErosion(dense, c.w, c.h, stride, c.rx, c.ry), c.w, c.h, stride));
    }
}

TEST_F(MaskMorphology, DilationKeepsValuesAndCounts)
{
    Plane p(5 * 4, 0);
    // With radius 0 nothing spreads, which isolates how the two forms treat a sample already set:
    // DilationSp makes the 7 a 255, Dilation leaves it and counts it once.
    At(p, 5, 2, 1) = 7;
    Plane sp = p;
    ASSERT_EQ(DilationSp(sp.data(), 5, 4, 5, 0, 0), 0);
    EXPECT_EQ(At(sp, 5, 2, 1), 255);
    int count = -1;
    ASSERT_EQ(Dilation(p.data(), 5, 4, 5, 0, 0, &count), 0);
    EXPECT_EQ(At(p, 5, 2, 1), 7);
    EXPECT_EQ(count, 1);
    // With nothing set, even a radius of 2 changes nothing, and the count left at 1 by the
    // previous call must be overwritten with 0.
    Plane zero(5 * 4, 0);
    ASSERT_EQ(Dilation(zero.data(), 5, 4, 5, 2, 2, &count), 0);
    EXPECT_EQ(zero, Plane(5 * 4, 0));
    EXPECT_EQ(count, 0);
}

TEST_F(MaskMorphology, FastDilationIsReduceDilateEnlarge)
{
    std::mt19937 rng(8);
    const int w = 70, h = 45, stride = 72;
    Plane src = MaskPlane(h, stride, 90, rng);
    for (int radius : {0, 9, 30}) {
        SCOPED_TRACE(radius);
        // Both dst and want begin as 0x11, so a sample that one side writes and the other leaves
        // alone shows up as a difference.
        Plane dst(static_cast<size_t>(stride) * h, 0x11);
        ASSERT_EQ(FastDilation(src.data(), dst.data(), w, h, stride, radius), 0);
        // The divisions round down: 70 x 45 becomes 8 x 5, which covers 64 x 40 samples of the
        // source.
        const int w8 = w / 8, h8 = h / 8, pitch = 64;
        Plane small(static_cast<size_t>(pitch) * h8);
        MeanDownSampleU8(src.data(), small.data(), w, h, stride, pitch, 8);
        // The radius is turned into reduced samples and raised by one: 0, 9 and 30 become 1, 2 and
        // 4. Even radius 0 therefore spreads by one reduced sample, which stands for eight of the
        // full plane.
        small = RefDilation(small, w8, h8, pitch, radius / 8 + 1, radius / 8 + 1, false);
        Plane want(static_cast<size_t>(stride) * h, 0x11);
        UpSampleNearestU8(small.data(), want.data(), w8, h8, pitch, stride, 8);
        EXPECT_EQ(dst, want);
    }
}

TEST_F(MaskMorphology, ErosionMicroCountsOddPixels)
{
    // All set, r = 1, threshold 9: only pixels with the whole 3 x 3 inside survive; a corner's
    // cut window holds four pixels.
    const int w = 5, h = 4, stride = 6;
    Plane full(stride * h, 255);
    Plane out(stride * h, 0x33);
    ASSERT_EQ(ErosionMicro(full.data(), out.data(), w, h, stride, 1, 9), 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            bool inner = x >= 1 && x <= 3 && y >= 1 && y <= 2;
            EXPECT_EQ(At(out, stride, x, y), inner ? 255 : 0) << x << "," << y;
        }
    }
    // Counting against brute force, odd values only (254 does not count), into src when dst is null.
    std::mt19937 rng(9);
    Plane p(static_cast<size_t>(stride) * h);
    for (unsigned char& v : p) {
        v = static_cast<unsigned char>(std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? 255 : 254);
    }
    // Radius 0 sees one sample, so thresholds 3 and 6 clear the whole plane. Radius 7 sees all 20
    // samples from anywhere in it.
    for (int r : {0, 1, 2, 7}) {
        for (int threshold : {1, 3, 6}) {
            Plane src = p;
            ASSERT_EQ(ErosionMicro(src.data(), nullptr, w, h, stride, r, threshold), 0);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    int n = 0;
                    for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy) {
                        for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx) {
                            // The low bit is the count: 255 adds one and 254 adds nothing. Reading
                            // from p matters, since src has already been overwritten with the
                            // result.
                            n += At(p, stride, xx, yy) & 1;
                        }
                    }
                    ASSERT_EQ(At(src, stride, x, y), n >= threshold ? 255 : 0) << r << " " << threshold;
                }
            }
        }
    }
    // A negative radius: an empty window.
    Plane neg = p;
    // The empty window counts 0. Threshold 0 is met, since 0 >= 0, so the plane becomes 255;
    // threshold 1 in the next call is not, so it becomes 0.
    ASSERT_EQ(ErosionMicro(neg.data(), nullptr, w, h, stride, -1, 0), 0);
    EXPECT_EQ(Crop(neg, w, h, stride), Plane(w * h, 255));
    ASSERT_EQ(ErosionMicro(neg.data(), nullptr, w, h, stride, -1, 1), 0);
    EXPECT_EQ(Crop(neg, w, h, stride), Plane(w * h, 0));
}

TEST_F(MaskMorphology, GreyMinimumAndMaximum)
{
    // The only 0 at (0, 0), r = 1: (0, 0), (1, 0), (0, 1) and (1, 1) become 0.
    Plane ones(6 * 5, 9);
    ones[0] = 0;
    Plane out(6 * 5, 0x44);
    ASSERT_EQ(EroMin(ones.data(), out.data(), 6, 5, 6, 1), 0);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 6; ++x) {
            EXPECT_EQ(At(out, 6, x, y), x <= 1 && y <= 1 ? 0 : 9) << x << "," << y;
        }
    }
    std::mt19937 rng(10);
    const int w = 19, h = 13, stride = 21;
    const Plane src = MakePlane<unsigned char>(w, h, stride, Pattern::kRandom, 0, 255, rng);
    for (int r : {0, 1, 2, 4, 30}) {
        SCOPED_TRACE(r);
        for (bool takeMax : {false, true}) {
            // EroMin and DilMax are overloaded, with a further form taking a scale. The casts pick
            // the six-argument form; without them the conditional has no single function type to
            // choose.
            auto fn = takeMax ? static_cast<int (*)(const unsigned char*, unsigned char*, int, int, int, int)>(DilMax)
                              : static_cast<int (*)(const unsigned char*, unsigned char*, int, int, int, int)>(EroMin);
            const Plane want = RefMinMax(src, w, h, stride, r, takeMax);
            // Starting from a copy of src gives dst the same padding as want, so the full
            // comparison also proves the padding untouched.
            Plane dst = src;
            ASSERT_EQ(fn(src.data(), dst.data(), w, h, stride, r), 0);
            EXPECT_EQ(dst, want);
            // Source and destination may be the same buffer. A filter that read samples it had
            // already replaced would spread the extreme beyond r.
            Plane inPlace = src;
            ASSERT_EQ(fn(inPlace.data(), inPlace.data(), w, h, stride, r), 0);
            EXPECT_EQ(inPlace, want);
        }
    }
    Plane copy(src.size(), 0);
    // A negative radius is expected to copy the plane. RefMinMax cannot supply the answer: its
    // loops would be empty and leave the start value.
    ASSERT_EQ(EroMin(src.data(), copy.data(), w, h, stride, -1), 0);
    EXPECT_EQ(Crop(copy, w, h, stride), Crop(src, w, h, stride));
}

TEST_F(MaskMorphology, ScaledFormsAreReduceFilterEnlarge)
{
    std::mt19937 rng(11);
    const int w = 50, h = 37, stride = 52;
    const Plane src = MakePlane<unsigned char>(w, h, stride, Pattern::kRandom, 0, 255, rng);
    for (int scale : {1, 2, 4, 7}) {
        for (bool takeMax : {false, true}) {
            SCOPED_TRACE(testing::Message() << "scale " << scale << (takeMax ? " max" : " min"));
            const int sw = w / scale, sh = h / scale;
            // The pitch is the reduced width rounded up to a multiple of 64: for scale 2, (25 +
            // 63) / 64 * 64 = 64.
            const int pitch = (sw + 63) / 64 * 64;
            Plane small(static_cast<size_t>(pitch) * sh, 0);
            MeanDownSampleU8(src.data(), small.data(), w, h, stride, pitch, scale);
            // The radius of 2 applies to reduced samples and is not divided by the scale, so at
            // scale 4 it reaches about eight samples of the full plane.
            small = RefMinMax(small, sw, sh, pitch, 2, takeMax);
            Plane want(src.size(), 0x55);
            UpSampleNearestU8(small.data(), want.data(), sw, sh, pitch, stride, scale);
            Plane dst(src.size(), 0x55);
            const int ret = takeMax ? DilMax(src.data(), dst.data(), w, h, stride, 2, scale)
                                    : EroMin(src.data(), dst.data(), w, h, stride, 2, scale);
            ASSERT_EQ(ret, 0);
            EXPECT_EQ(dst, want);
        }
    }
    Plane dst(src.size(), 0x55);
    const size_t asked = fake_pool::MallocTags().size();
    // A scale below 1 must be refused before dst is written or the pool is asked for memory, as
    // the two checks after the loop confirm.
    for (int scale : {0, -2}) {
        EXPECT_EQ(EroMin(src.data(), dst.data(), w, h, stride, 2, scale), -995);
        EXPECT_EQ(DilMax(src.data(), dst.data(), w, h, stride, 2, scale), -995);
    }
    EXPECT_EQ(dst, Plane(src.size(), 0x55));
    EXPECT_EQ(fake_pool::MallocTags().size(), asked);
}

// Each member with a failure injected at each of its pool blocks: its code, its line, nothing kept.
TEST_F(MaskMorphology, FailedAllocations)
{
    const int w = 32, h = 24, stride = 32;
    std::mt19937 rng(12);
    const Plane base = MaskPlane(h, stride, 5, rng);
    struct Case {
        const char* name;
        std::function<int(Plane&)> run;
        std::vector<const char*> lines;  // the line when block k fails (nullptr: none); one per block
    };
    const Case cases[] = {
        {"ErosionDilation", [&](Plane& p) { return ErosionDilation(p.data(), w, h, stride, 2, 2, 255); },
         {"malloc memory error!"}},
        {"DilationSp", [&](Plane& p) { return DilationSp(p.data(), w, h, stride, 1, 1); },
         {"Memory Allocating Error!"}},
        {"Dilation", [&](Plane& p) { int n; return Dilation(p.data(), w, h, stride, 1, 1, &n); },
         {"Memory Allocating Error!"}},
        {"Erosion", [&](Plane& p) { return Erosion(p.data(), w, h, 1, 1); }, {"Memory Allocating Error!"}},
        {"ErosionStride", [&](Plane& p) { return ErosionStride(p.data(), w, h, stride, 1, 1); },
         {"Memory Allocating Error!"}},
        {"ErosionMicro", [&](Plane& p) { return ErosionMicro(p.data(), nullptr, w, h, stride, 1, 3); }, {nullptr}},
        {"EroMin", [&](Plane& p) { return EroMin(p.data(), p.data(), w, h, stride, 1); }, {"MALLOC failed: EroMin"}},
        {"DilMax", [&](Plane& p) { return DilMax(p.data(), p.data(), w, h, stride, 1); }, {"MALLOC failed: DilMax"}},
        {"EroMin scaled", [&](Plane& p) { return EroMin(base.data(), p.data(), w, h, stride, 1, 2); },
         {"Error: Malloc failed in EroMin", "return error,ret:-1000"}},
        {"DilMax scaled", [&](Plane& p) { return DilMax(base.data(), p.data(), w, h, stride, 1, 2); },
         {"Error: Malloc failed in DilMax", "return error,ret:-1000"}},
        {"FastDilation", [&](Plane& p) { return FastDilation(base.data(), p.data(), w, h, stride, 8); },
         {"[FastDilation", "[DilationSp"}},
    };
    for (const Case& c : cases) {
        // Each entry of lines stands for one pool block, in order of request, so the list must
        // follow the function's allocations. FastDilation shows the nested case: its first block
        // is reported under its own name, its second under DilationSp.
        for (size_t ok = 0; ok < c.lines.size(); ++ok) {
            SCOPED_TRACE(testing::Message() << c.name << ", block " << ok << " refused");
            ClearLog();
            Plane p = base;
            {
                // The inner scope ends the injected failure before the checks below run.
                ScopedAllocFailure fail(static_cast<int>(ok));
                EXPECT_EQ(c.run(p), -1000);
            }
            EXPECT_EQ(LiveBlocks(), 0u);
            if (c.lines[ok] != nullptr) {
                EXPECT_TRUE(LogContains(c.lines[ok]));
            } else {
                EXPECT_TRUE(LogLines(c.name).empty());
            }
            // A failed call must leave the caller's plane as it was, including for the functions
            // that work in place.
            EXPECT_EQ(p, base);
        }
    }
}

TEST(InterpLutU16, TableInterpolation)
{
    uint16_t table[256];
    for (int i = 0; i < 256; ++i) {
        // The largest entry is 255 * 255 = 65025, which fits 16 bits. Steps of 2i + 1 differ from
        // entry to entry, so using the wrong neighbour changes the result.
        table[i] = static_cast<uint16_t>(i * i);  // non-decreasing, growing steps
    }
    // Index 255 has no next entry to interpolate towards, so the last entry is returned as it is.
    // Below, 4 >> 2 selects entry 1 with no remainder.
    EXPECT_EQ(InterpLutU16(1023, 10, table), table[255]);
    EXPECT_EQ(InterpLutU16(4, 10, table), table[1]);
    // Against the formula, for every bit depth.
    for (int bits = 8; bits <= 16; ++bits) {
        const int s = bits - 8;
        for (uint32_t v = 0; v < 65536; v += 37) {
            // v runs over the full 16-bit range even for small depths, so the index is masked
            // while the remainder keeps the excess: at 8 bits, 300 gives d = 44 and f = 256.
            const uint32_t d = (v >> s) & 255;
            uint32_t want = table[255];
            if (d != 255) {
                const uint32_t f = (v - (d << s)) & 0xFFFF;
                const uint32_t step = (table[d + 1] - table[d]) & 0xFFFF;
                // Rounded linear interpolation, wrapped to 16 bits. At 10 bits v = 6 gives s = 2,
                // d = 1, f = 2 and step 4 - 1 = 3, so the result is 1 + ((2 * 3 + 2) >> 2) = 3.
                want = (table[d] + ((f * step + ((1u << s) >> 1)) >> s)) & 0xFFFF;
            }
            ASSERT_EQ(InterpLutU16(static_cast<uint16_t>(v), bits, table), want) << bits << " " << v;
        }
    }
    // Bit depths outside 8..16 take the nearest of them.
    for (uint32_t v = 0; v < 65536; v += 101) {
        const uint16_t u = static_cast<uint16_t>(v);
        ASSERT_EQ(InterpLutU16(u, 4, table), InterpLutU16(u, 8, table));
        ASSERT_EQ(InterpLutU16(u, -3, table), InterpLutU16(u, 8, table));
        ASSERT_EQ(InterpLutU16(u, 20, table), InterpLutU16(u, 16, table));
    }
}

}  // namespace
