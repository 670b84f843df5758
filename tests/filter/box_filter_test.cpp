// Box means against plain references written from the formula: the clipped mean
// (S + floor(n / 2)) / n over the window's samples inside the plane, and the replicated mean over
// the full window with clamped coordinates.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/log.h"
#include "filter/box_filter.h"
#include "filter_test_util.h"
#include "support/test_support.h"

using namespace filter_test;

namespace {

// ---- references ----

template <typename T>
std::vector<T> RefClippedBox(const std::vector<T>& src, int w, int h, int stride, int r)
{
    // One extra row and column hold zeros and are never written, so a window that touches the top
    // or left edge needs no special case: with x0 = 0 or y0 = 0 the lookup reads a zero.
    const size_t iw = static_cast<size_t>(w) + 1;
    std::vector<int64_t> table(iw * (h + 1), 0);
    int64_t* integral = table.data();  // integral[y * iw + x]: the sum over [0, x) x [0, y)
    const T* in = src.data();
    for (int y = 0; y < h; ++y) {
        int64_t rowSum = 0;
        // A prefix entry is the entry straight above plus the running sum of the current row, so
        // the table is built in one pass without subtractions.
        for (int x = 0; x < w; ++x) {
            rowSum += in[static_cast<size_t>(y) * stride + x];
            integral[(y + 1) * iw + x + 1] = integral[y * iw + x + 1] + rowSum;
        }
    }
    std::vector<T> out(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        // Both ranges are half open after clipping. With h = 5 and r = 1, y = 0 gives y0 = 0 and
        // y1 = 2, and y = 4 gives 3 and 5, so a corner window has n = 4 and an inner one n = 9.
        const size_t y0 = static_cast<size_t>(std::max(0, y - r));
        const size_t y1 = static_cast<size_t>(std::min(h - 1, y + r)) + 1;
        for (int x = 0; x < w; ++x) {
            const size_t x0 = static_cast<size_t>(std::max(0, x - r));
            const size_t x1 = static_cast<size_t>(std::min(w - 1, x + r)) + 1;
            // n has to be signed: dividing a negative s by a size_t would convert s to unsigned
            // and spoil the means of int16_t planes.
            int64_t n = static_cast<int64_t>((y1 - y0) * (x1 - x0));
            int64_t s = integral[y1 * iw + x1] - integral[y1 * iw + x0] - integral[y0 * iw + x1] + integral[y0 * iw + x0];
            out[static_cast<size_t>(y) * w + x] = static_cast<T>((s + n / 2) / n);  // truncates toward zero
        }
    }
    return out;
}

// Visits the whole window again for each sample, with no running sums or tables, so it shares no
// shortcut with the members it judges. The result is packed (stride w) whatever the source stride
// is, which is why callers crop the member's output before comparing.
template <typename T>
std::vector<T> RefReplicatedBox(const std::vector<T>& src, int w, int h, int stride, int r)
{
    std::vector<T> out(static_cast<size_t>(w) * h);
    // The divisor is the same at the borders as inside, because clamped coordinates still yield
    // (2r + 1)^2 samples; r = 1 divides by 9 even in a corner.
    int64_t area = static_cast<int64_t>(2 * r + 1) * (2 * r + 1);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int64_t s = 0;
            for (int dy = -r; dy <= r; ++dy) {
                // Rows outside the plane repeat the nearest edge row: at y = 0 with r = 1, dy = -1
                // and dy = 0 both read row 0, so that row counts twice.
                int yy = std::min(std::max(y + dy, 0), h - 1);
                for (int dx = -r; dx <= r; ++dx) {
                    int xx = std::min(std::max(x + dx, 0), w - 1);
                    s += src[static_cast<size_t>(yy) * stride + xx];
                }
            }
            out[static_cast<size_t>(y) * w + x] = static_cast<T>((s + area / 2) / area);
        }
    }
    return out;
}

// ---- the members under one signature: (src, dst, width, height, srcStride, dstStride, radius) ----

template <typename T>
using BoxRun = std::function<int(const T*, T*, int, int, int, int, int)>;

// Adapter that lets one check loop drive functions whose parameter lists differ. The lambdas below
// put the arguments in each function's own order and drop those it does not take.
template <typename T>
struct Member {
    const char* name;
    // Returns the member's own status; the checks expect 0 for success.
    BoxRun<T> run;
    bool strided;      // takes strides (else packed rows)
    bool oneStride;    // source and destination share one stride
};

// Scratch shared by the tests that call from a single thread. A pointer from ColSums holds only
// until the next ColSums call, which may reallocate, so code that runs members concurrently must
// bring its own buffer.
std::vector<int32_t> g_colSums;

int32_t* ColSums(int width)
{
    // The fill is deliberately not zero: a member that counted on cleared scratch instead of
    // resetting it would add 12345 into its sums and miss the reference.
    g_colSums.assign(static_cast<size_t>(kBoxBandNum) * (width + kBoxColSumPad), 12345);
    return g_colSums.data();
}

const Member<unsigned char> kU8Members[] = {
    {"BoxfilterU8",
     [](const unsigned char* s, unsigned char* d, int w, int h, int ss, int ds, int r) {
         // BoxfilterU8 takes the destination stride before the source stride, the reverse of the
         // order used here, so the two are swapped. CheckClipped uses different strides, so a
         // mix-up would show.
         return BoxfilterU8(s, d, w, h, ds, ss, r);
     },
     true, false},
    {"BoxFilteringUint8",
     [](const unsigned char* s, unsigned char* d, int w, int h, int, int, int r) {
         // Packed rows only, so both strides are dropped; that is right only because CheckClipped
         // sets them to w when strided is false.
         return BoxFilteringUint8(s, d, w, h, r);
     },
     false, false},
};

// The 16-bit members work in column sums supplied by the caller. ColSums(w) runs anew on each
// call, so no run starts from sums left by an earlier one.
const Member<uint16_t> kU16Members[] = {
    {"BoxFilteringU16",
     [](const uint16_t* s, uint16_t* d, int w, int h, int, int, int r) {
         return BoxFilteringU16(s, d, w, h, r, ColSums(w));
     },
     false, false},
    {"BoxFilteringU16 strided",
     [](const uint16_t* s, uint16_t* d, int w, int h, int ss, int ds, int r) {
         // The strided 16-bit overload takes the source stride first, unlike BoxfilterU8.
         return BoxFilteringU16(s, d, w, h, ss, ds, r, ColSums(w));
     },
     true, false},
};

const Member<int16_t> kS16Members[] = {
    {"BoxFilteringS16",
     [](const int16_t* s, int16_t* d, int w, int h, int, int, int r) {
         return BoxFilteringS16(s, d, w, h, r, ColSums(w));
     },
     false, false},
    {"BoxFilteringS16 strided",
     [](const int16_t* s, int16_t* d, int w, int h, int ss, int ds, int r) {
         return BoxFilteringS16(s, d, w, h, ss, ds, r, ColSums(w));
     },
     true, false},
};

struct Size {
    int width;
    int height;
};

// Odd and even sizes around the vector steps (4, 8, 16) and the band split (H - 2r - 1 below 4).
const Size kSizes[] = {{1, 1},   {2, 2},   {3, 3},    {4, 7},   {7, 4},    {5, 5},   {8, 8},
                       {9, 9},   {11, 6},  {15, 16},  {17, 17}, {31, 33},   {64, 64}, {100, 37},
                       {37, 90}, {255, 9}, {301, 21}};
// A radius is used only where its window fits both sides, so large radii meet few sizes: 31 needs
// 63 samples and runs on 64 x 64 alone, while 1 x 1 sees just radius 0.
const int kRadii[] = {0, 1, 2, 3, 4, 7, 8, 16, 31};

// Runs one member over the sizes, radii and patterns, both into a separate plane and in place, and
// compares it with RefClippedBox. A failed ASSERT leaves this function only, so the calling test
// still goes on to its next member.
template <typename T>
void CheckClipped(const Member<T>& member, T lo, T hi, int maxRadius)
{
    // A fixed seed makes a failure repeatable. The generator runs on through the loops, so adding
    // a size or radius changes the data of the combinations after it.
    std::mt19937 rng(1234);
    for (const Size& size : kSizes) {
        for (int r : kRadii) {
            // A window larger than the plane is an error for the clipped members, not a case to
            // compute; RefusesWhatTheSchemeCannotTake covers it.
            if (2 * r + 1 > std::min(size.width, size.height) || r > maxRadius) {
                continue;
            }
            for (Pattern pattern : kPatterns) {
                for (bool inPlace : {false, true}) {
                    const int w = size.width;
                    const int h = size.height;
                    // Source and destination get unequal strides, for example 18 and 21 at w = 15,
                    // so a member that uses one for the other fails. In place there is a single
                    // buffer, and both must be w + 3.
                    const int srcStride = member.strided ? w + 3 : w;
                    const int dstStride = member.strided && !inPlace ? w + 6 : srcStride;
                    SCOPED_TRACE(std::string(member.name) + " " + std::to_string(w) + "x" + std::to_string(h) +
                                 " r=" + std::to_string(r) + " " + PatternName(pattern) + (inPlace ? " in place" : ""));
                    std::vector<T> src = MakePlane<T>(w, h, srcStride, pattern, lo, hi, rng);
                    std::vector<T> expected = RefClippedBox(src, w, h, srcStride, r);
                    // A separate destination starts with random samples, so output that was never
                    // written does not pass by chance. The in-place destination is a copy, which
                    // leaves src intact.
                    std::vector<T> dst = inPlace ? src : MakePlane<T>(w, h, dstStride, Pattern::kRandom, lo, hi, rng);
                    // Taken before the run: the samples between w and the stride must come back
                    // unchanged, which exposes vector stores that run past the end of a row.
                    std::vector<T> padding = Padding(dst, w, h, dstStride);
                    const T* in = inPlace ? dst.data() : src.data();
                    ASSERT_EQ(member.run(in, dst.data(), w, h, srcStride, dstStride, r), 0);
                    std::vector<T> got = Crop(dst, w, h, dstStride);
                    long diff = FirstDifference(got, expected);
                    // FirstDifference gives -1 for equal planes. The streamed part is evaluated
                    // only on failure, so got[-1] is never read. Both planes are packed, hence x =
                    // diff % w and y = diff / w; the unary plus prints an 8-bit sample as a
                    // number, not a character.
                    ASSERT_EQ(diff, -1) << "at x=" << diff % w << " y=" << diff / w << " got " << +got[diff]
                                        << " expected " << +expected[diff];
                    ASSERT_EQ(Padding(dst, w, h, dstStride), padding);
                    // Each run must give back the pool blocks it took, or the count would grow
                    // from one combination to the next.
                    ASSERT_EQ(LiveBlocks(), 0u);
                }
            }
        }
    }
}

}  // namespace

// ---- the division multiplier ----

TEST(DivisionMultiplier, GivesTheNamedPairs)
{
    // Expected pairs follow one rule: shift is the largest q with 2^q < n, and multiplier is 2^(32
    // + q) / n rounded up. For n = 9, 8 < 9 <= 16 gives q = 3 and m = (2^35 + 8) / 9. The field is
    // 64 bits wide so that a value too large for the unsigned result would not be cut off
    // unnoticed.
    struct Case {
        unsigned n;
        unsigned shift;
        uint64_t multiplier;
    };
    const Case cases[] = {
        {2, 0, 1ull << 31},
        {4, 1, 1ull << 31},
        {9, 3, ((1ull << 35) + 8) / 9},
        {25, 4, ((1ull << 36) + 24) / 25},
        {1000, 9, ((1ull << 41) + 999) / 1000},
        {65025, 15, ((1ull << 47) + 65024) / 65025},
        {1u << 31, 30, 1ull << 31},
    };
    for (const Case& c : cases) {
        unsigned m = 0;
        unsigned q = 0;
        GetDivisionMultiplier(c.n, &m, &q);
        EXPECT_EQ(q, c.shift) << c.n;
        EXPECT_EQ(m, c.multiplier) << c.n;
    }
}

// f(x) = (x m) >> (32 + q) is monotone and never below floor(x / n), so it is exact below 2^31
// exactly when it is not too large at the top of each block of n values; the excess grows with
// the block, so the last full block below 2^31 and 2^31 - 1 itself decide. The sums the filters
// form (up to 256 n) are checked one by one as well.
TEST(DivisionMultiplier, ExactBelowTwoToThe31ForEveryDivisorTo65025)
{
    const uint64_t top = (1ull << 31) - 1;
    for (unsigned n = 2; n <= 65025; ++n) {
        unsigned m = 0;
        unsigned q = 0;
        GetDivisionMultiplier(n, &m, &q);
        // x is 64 bits wide, so the product is too; with x below 2^31 and m below 2^32 it stays
        // under 2^63.
        auto f = [&](uint64_t x) { return (x * m) >> (32 + q); };
        // These two lines pin q to 2^q < n <= 2^(q + 1), so a power of two takes the smaller
        // shift: n = 4 gives 1, not 2.
        ASSERT_LT(1ull << q, n);
        ASSERT_LE(n, 1ull << (q + 1));
        // For n = 9 there are 238609294 full blocks. The last one ends at 2147483645, which must
        // give 238609293, and top = 2147483647 must give 238609294.
        uint64_t blocks = (top + 1) / n;
        ASSERT_EQ(f(blocks * n - 1), blocks - 1) << n;
        ASSERT_EQ(f(top), top / n) << n;
        uint64_t badK = 0;
        // Each multiple is checked from both sides: for n = 9 and k = 3, 26 must give 2 and 27
        // must give 3. The loop records the first bad k and leaves the assertion to the end, so
        // there is one per divisor instead of 256.
        for (uint64_t k = 1; k <= 256 && badK == 0; ++k) {
            if (f(k * n - 1) != k - 1 || f(k * n) != k) {
                badK = k;
            }
        }
        ASSERT_EQ(badK, 0u) << n;
    }
}

TEST(DivisionMultiplier, OneHasNoPair)
{
    // Starting from 7 proves that the function writes both results. No q satisfies 2^q < 1, so a
    // divisor of 1 is reported as the pair 0, 0 and its callers must handle it apart.
    unsigned m = 7;
    unsigned q = 7;
    GetDivisionMultiplier(1, &m, &q);
    EXPECT_EQ(m, 0u);
    EXPECT_EQ(q, 0u);
}

// ---- clipped members against the reference ----

TEST(BoxClipped, EightBitMembersMatchTheFormula)
{
    for (const auto& member : kU8Members) {
        // The template argument is spelled out because deduction would see T as unsigned char from
        // the member and as int from the bounds, and would not compile.
        CheckClipped<unsigned char>(member, 0, 255, kBoxMaxRadius);
    }
}

TEST(BoxClipped, UnsignedSixteenBitMembersMatchTheFormula)
{
    for (const auto& member : kU16Members) {
        // Unsigned 16-bit planes have a lower radius limit of their own, since a window of samples
        // near 65535 fills a 32-bit sum sooner.
        CheckClipped<uint16_t>(member, 0, 65535, kBoxMaxRadiusU16);
    }
}

TEST(BoxClipped, SignedSixteenBitMembersMatchTheFormula)
{
    for (const auto& member : kS16Members) {
        CheckClipped<int16_t>(member, -32768, 32767, kBoxMaxRadius);
    }
}

// The largest radii: full windows of 65025 samples (8-bit and signed planes) and 32761 samples of
// 65535 (unsigned 16-bit), where the sums come closest to the limits of their lanes.
TEST(BoxClipped, LargestRadiiStayExact)
{
    std::mt19937 rng(99);
    for (Pattern pattern : {Pattern::kConstant, Pattern::kRandom}) {
        {
            // The plane is just larger than the window of 2r + 1, so w - 2r = 9 columns by h - 2r
            // = 3 rows have full windows and the other samples have clipped ones. Both kinds are
            // met at the largest radius without a huge plane.
            const int w = 2 * kBoxMaxRadius + 9;
            const int h = 2 * kBoxMaxRadius + 3;
            auto src = MakePlane<unsigned char>(w, h, w, pattern, 0, 255, rng);
            std::vector<unsigned char> dst(src.size());
            ASSERT_EQ(BoxfilterU8(src.data(), dst.data(), w, h, w, w, kBoxMaxRadius), 0);
            EXPECT_EQ(dst, RefClippedBox(src, w, h, w, kBoxMaxRadius));
            ASSERT_EQ(BoxFilteringUint8(src.data(), dst.data(), w, h, kBoxMaxRadius), 0);
            EXPECT_EQ(dst, RefClippedBox(src, w, h, w, kBoxMaxRadius));
        }
        {
            const int w = 2 * kBoxMaxRadiusU16 + 12;
            const int h = 2 * kBoxMaxRadiusU16 + 6;
            // The low bound of 60000 keeps random sums near the limit too: at radius 90 a full
            // window lies between 1965660000 and 2146992135, just under 2^31 = 2147483648.
            auto src = MakePlane<uint16_t>(w, h, w, pattern, 60000, 65535, rng);
            std::vector<uint16_t> dst(src.size());
            ASSERT_EQ(BoxFilteringU16(src.data(), dst.data(), w, h, kBoxMaxRadiusU16, ColSums(w)), 0);
            EXPECT_EQ(dst, RefClippedBox(src, w, h, w, kBoxMaxRadiusU16));
        }
        // The constant plane takes both ends of the range. A full window of -32768 sums to -65025
        // x 32768 = -2130739200, still above -2^31. With the random pattern, extreme is not used
        // and the two passes draw different planes.
        for (int16_t extreme : {int16_t(-32768), int16_t(32767)}) {
            const int w = 2 * kBoxMaxRadius + 5;
            const int h = 2 * kBoxMaxRadius + 7;
            auto src = pattern == Pattern::kConstant ? std::vector<int16_t>(static_cast<size_t>(w) * h, extreme)
                                                     : MakePlane<int16_t>(w, h, w, pattern, -32768, 32767, rng);
            std::vector<int16_t> dst(src.size());
            ASSERT_EQ(BoxFilteringS16(src.data(), dst.data(), w, h, kBoxMaxRadius, ColSums(w)), 0);
            EXPECT_EQ(dst, RefClippedBox(src, w, h, w, kBoxMaxRadius));
        }
    }
}

TEST(BoxClipped, SignedMeansTruncateTowardZero)
{
    // One sample of -5 (or -14) in a 3 x 3 zero plane: the centre's full window sums to it.
    for (auto [sample, mean] : {std::pair<int16_t, int16_t>{-5, 0}, {-14, -1}, {14, 2}}) {
        // Only the centre sample is checked, because its window holds all nine samples: (-5 + 4) /
        // 9 gives 0, (-14 + 4) / 9 = -10 / 9 gives -1, and (14 + 4) / 9 gives 2. Rounding down
        // would give -1 and -2 for the first two.
        std::vector<int16_t> src(9, 0);
        src[0] = sample;
        std::vector<int16_t> dst(9, 99);
        ASSERT_EQ(BoxFilteringS16(src.data(), dst.data(), 3, 3, 1, ColSums(3)), 0);
        EXPECT_EQ(dst[4], mean) << sample;
    }
    // A plane of -1: every window sums to -n, and (-n + n / 2) / n truncates to 0.
    std::vector<int16_t> src(81, -1);
    // The windows hold 4, 6 or 9 samples here. In a corner (-4 + 2) / 4 truncates to 0, inside (-9
    // + 4) / 9 does as well; the fill of 5 shows that the zeros were written.
    std::vector<int16_t> dst(81, 5);
    ASSERT_EQ(BoxFilteringS16(src.data(), dst.data(), 9, 9, 1, ColSums(9)), 0);
    EXPECT_EQ(dst, std::vector<int16_t>(81, 0));
}

// ---- banding ----

// The middle rows of the 16-bit members run in four bands on the pool; without workers the
// same bands run on the calling thread. Both give the reference plane.
TEST(BoxBands, PoolAndCallingThreadGiveTheSamePlanes)
{
    std::mt19937 rng(7);
    // The small heights put H - 2r - 1 around the band count: at r = 1 heights 3, 7 and 8 give 0,
    // 4 and 5, and at r = 3 heights 7 and 8 give 0 and 1. The two larger planes give the bands
    // many rows.
    const Size sizes[] = {{40, 3}, {40, 7}, {40, 8}, {64, 61}, {333, 150}};
    for (const Size& size : sizes) {
        for (int r : {1, 2, 3, 5}) {
            const int w = size.width;
            const int h = size.height;
            if (2 * r + 1 > h) {
                continue;
            }
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " r=" + std::to_string(r));
            auto u = MakePlane<uint16_t>(w, h, w + 2, Pattern::kRandom, 0, 65535, rng);
            auto s = MakePlane<int16_t>(w, h, w + 2, Pattern::kRandom, -32768, 32767, rng);
            std::vector<uint16_t> uPool(u.size());
            std::vector<uint16_t> uInline(u.size());
            std::vector<int16_t> sPool(s.size());
            std::vector<int16_t> sInline(s.size());
            // These two calls run with the pool as it stands; the same calls are repeated below
            // without workers.
            ASSERT_EQ(BoxFilteringU16(u.data(), uPool.data(), w, h, w + 2, w + 2, r, ColSums(w)), 0);
            ASSERT_EQ(BoxFilteringS16(s.data(), sPool.data(), w, h, w + 2, w + 2, r, ColSums(w)), 0);
            {
                // The inner block confines the worker-free state to the repeated calls, and the
                // count is asserted first so that the comparison cannot silently pit the pool
                // against itself.
                ScopedNoWorkers noWorkers;
                ASSERT_EQ(MultiThreadWorkerCount(), 0);
                ASSERT_EQ(BoxFilteringU16(u.data(), uInline.data(), w, h, w + 2, w + 2, r, ColSums(w)), 0);
                ASSERT_EQ(BoxFilteringS16(s.data(), sInline.data(), w, h, w + 2, w + 2, r, ColSums(w)), 0);
            }
            // Whole buffers are compared, padding included: both started as zeros, so a stray
            // write past w in one run would show. The reference comparison after it catches an
            // error that both runs share.
            EXPECT_EQ(uPool, uInline);
            EXPECT_EQ(sPool, sInline);
            EXPECT_EQ(Crop(uPool, w, h, w + 2), RefClippedBox(u, w, h, w + 2, r));
            EXPECT_EQ(Crop(sPool, w, h, w + 2), RefClippedBox(s, w, h, w + 2, r));
        }
    }
}

// Several callers banding at once share five workers; none may hold part of them while waiting
// for the rest.
TEST(BoxBands, ConcurrentCallersAllFinish)
{
    const int w = 48;
    const int h = 40;
    std::mt19937 rng(8);
    auto src = MakePlane<uint16_t>(w, h, w, Pattern::kRandom, 0, 65535, rng);
    const auto expected = RefClippedBox(src, w, h, w, 2);
    // One int per thread, so the callers can count without a lock. The slots are read only after
    // the joins.
    std::vector<int> bad(4, 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while threads run. The rest is
        // captured by reference, which holds because the threads are joined before these locals go
        // out of scope.
        callers.emplace_back([&, t]() {
            // Each caller owns its column sums; through ColSums the threads would refill and
            // reallocate one shared vector under each other.
            std::vector<int32_t> colSums(static_cast<size_t>(kBoxBandNum) * (w + kBoxColSumPad));
            std::vector<uint16_t> dst(src.size());
            for (int i = 0; i < 30; ++i) {
                // A bad status or plane is only counted here and asserted once on the main thread.
                // The 30 rounds make it likely that the callers overlap in the pool.
                if (BoxFilteringU16(src.data(), dst.data(), w, h, 2, colSums.data()) != 0 || dst != expected) {
                    ++bad[t];
                }
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

// ---- replicated members ----

TEST(BoxReplicated, MatchTheClampedWindowFormula)
{
    std::mt19937 rng(5);
    const Size sizes[] = {{1, 1}, {2, 3}, {3, 2}, {5, 5}, {9, 7}, {16, 16}, {33, 20}, {64, 48}};
    for (const Size& size : sizes) {
        // Unlike the clipped members, these accept a window larger than the plane: with r = 20 on
        // 1 x 1, the one sample is counted 41 x 41 = 1681 times and must come back unchanged.
        for (int r : {0, 1, 2, 3, 7, 20}) {
            if (r > 3 && size.width * size.height > 400) {
                continue;  // the reference is O(r^2) per sample
            }
            for (Pattern pattern : kPatterns) {
                for (bool inPlace : {false, true}) {
                    const int w = size.width;
                    const int h = size.height;
                    const int stride = w + 5;
                    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " r=" + std::to_string(r) + " " +
                                 PatternName(pattern) + (inPlace ? " in place" : ""));
                    auto u = MakePlane<uint16_t>(w, h, stride, pattern, 0, 65535, rng);
                    auto s = MakePlane<int16_t>(w, h, stride, pattern, -32768, 32767, rng);
                    auto uExpected = RefReplicatedBox(u, w, h, stride, r);
                    auto sExpected = RefReplicatedBox(s, w, h, stride, r);
                    // u and s keep the source in both modes. In place the destination starts as a
                    // copy and is passed as source too; otherwise it starts as 7s.
                    std::vector<uint16_t> uDst = inPlace ? u : std::vector<uint16_t>(u.size(), 7);
                    std::vector<int16_t> sDst = inPlace ? s : std::vector<int16_t>(s.size(), 7);
                    ASSERT_EQ(BoxfilterU16(inPlace ? uDst.data() : u.data(), uDst.data(), w, h, stride, r), 0);
                    ASSERT_EQ(BoxfilterIterS16(inPlace ? sDst.data() : s.data(), sDst.data(), w, h, stride, r), 0);
                    ASSERT_EQ(Crop(uDst, w, h, stride), uExpected);
                    ASSERT_EQ(Crop(sDst, w, h, stride), sExpected);
                    ASSERT_EQ(LiveBlocks(), 0u);
                }
            }
        }
    }
}

TEST(BoxReplicated, CornerSampleCountsRPlusOneSquaredTimes)
{
    // With r = 1 clamping makes dst[0] meet the corner four times, dst[1] twice and dst[6], the
    // sample at (1, 1), once. The means are 3604 / 9 = 400, 1804 / 9 = 200 and 904 / 9 = 100.
    std::vector<uint16_t> src(25, 0);
    src[0] = 900;
    std::vector<uint16_t> dst(25);
    ASSERT_EQ(BoxfilterU16(src.data(), dst.data(), 5, 5, 5, 1), 0);
    EXPECT_EQ(dst[0], (900 * 4 + 4) / 9);
    EXPECT_EQ(dst[1], (900 * 2 + 4) / 9);
    EXPECT_EQ(dst[6], (900 + 4) / 9);
}

// ---- edge cases of the argument range ----

TEST(BoxClipped, RadiusZeroReturnsTheSource)
{
    // A window of one sample means a divisor of 1, for which GetDivisionMultiplier has no usable
    // pair, so radius 0 needs an exact copy by another route in the clipped and replicated members
    // alike.
    std::mt19937 rng(3);
    const int w = 37;
    const int h = 11;
    auto u8 = MakePlane<unsigned char>(w, h, w, Pattern::kRandom, 0, 255, rng);
    auto u16 = MakePlane<uint16_t>(w, h, w, Pattern::kRandom, 0, 65535, rng);
    auto s16 = MakePlane<int16_t>(w, h, w, Pattern::kRandom, -32768, 32767, rng);
    std::vector<unsigned char> d8(u8.size());
    std::vector<uint16_t> d16(u16.size());
    std::vector<int16_t> ds16(s16.size());
    ASSERT_EQ(BoxfilterU8(u8.data(), d8.data(), w, h, w, w, 0), 0);
    EXPECT_EQ(d8, u8);
    ASSERT_EQ(BoxFilteringUint8(u8.data(), d8.data(), w, h, 0), 0);
    EXPECT_EQ(d8, u8);
    ASSERT_EQ(BoxFilteringU16(u16.data(), d16.data(), w, h, 0, ColSums(w)), 0);
    EXPECT_EQ(d16, u16);
    ASSERT_EQ(BoxFilteringS16(s16.data(), ds16.data(), w, h, 0, ColSums(w)), 0);
    EXPECT_EQ(ds16, s16);
    ASSERT_EQ(BoxfilterU16(u16.data(), d16.data(), w, h, w, 0), 0);
    EXPECT_EQ(d16, u16);
    ASSERT_EQ(BoxfilterIterS16(s16.data(), ds16.data(), w, h, w, 0), 0);
    EXPECT_EQ(ds16, s16);
}

// Calls the members cannot take: -995 with the bad-parameter line, the destination untouched.
TEST(BoxClipped, RefusesWhatTheSchemeCannotTake)
{
    struct Case {
        const char* what;
        int width;
        int height;
        int srcStride;
        int dstStride;
        int radius;
        bool nullSrc;
        bool nullDst;
    };
    // The radius 128 case uses a 300 x 300 plane, where its window of 257 fits, so only the radius
    // limit can refuse it. For INT_MAX, 2r + 1 does not fit an int, so the check must not depend
    // on that sum.
    const Case cases[] = {
        {"null source", 16, 16, 16, 16, 1, true, false},
        {"null destination", 16, 16, 16, 16, 1, false, true},
        {"negative width", -16, 16, 16, 16, 1, false, false},
        {"negative height", 16, -16, 16, 16, 1, false, false},
        {"negative radius", 16, 16, 16, 16, -1, false, false},
        {"narrower than the window", 4, 16, 16, 16, 2, false, false},
        {"lower than the window", 16, 4, 16, 16, 2, false, false},
        {"empty plane", 0, 0, 16, 16, 0, false, false},
        {"radius above 127", 300, 300, 300, 300, 128, false, false},
        {"huge radius", 16, 16, 16, 16, INT_MAX, false, false},
        {"source stride below width", 16, 16, 15, 16, 1, false, false},
        {"destination stride below width", 16, 16, 16, 15, 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t size = 300 * 300;
        std::vector<unsigned char> s8(size, 1);
        // Sources hold 1 and destinations 2, so even one written sample breaks the comparisons at
        // the end of the loop.
        std::vector<unsigned char> d8(size, 2);
        std::vector<uint16_t> s16(size, 1);
        std::vector<uint16_t> d16(size, 2);
        std::vector<int16_t> ss16(size, 1);
        std::vector<int16_t> ds16(size, 2);
        const unsigned char* src8 = c.nullSrc ? nullptr : s8.data();
        unsigned char* dst8 = c.nullDst ? nullptr : d8.data();
        const uint16_t* src16 = c.nullSrc ? nullptr : s16.data();
        uint16_t* dst16 = c.nullDst ? nullptr : d16.data();
        const int16_t* srcS16 = c.nullSrc ? nullptr : ss16.data();
        int16_t* dstS16 = c.nullDst ? nullptr : ds16.data();
        // The packed member has no strides to get wrong.
        const bool strideOnly = c.width == 16 && c.height == 16 && c.radius == 1 && !c.nullSrc && !c.nullDst;
        ClearLog();
        EXPECT_EQ(BoxfilterU8(src8, dst8, c.width, c.height, c.dstStride, c.srcStride, c.radius), -995);
        EXPECT_TRUE(LogContains("Error:Bad Parameter in BoxfilterU8,please check it"));
        // For the two stride cases the packed member sees a legal 16 x 16 call with radius 1; it
        // would succeed and overwrite d8, which must still hold 2s below.
        if (!strideOnly) {
            EXPECT_EQ(BoxFilteringUint8(src8, dst8, c.width, c.height, c.radius), -995);
        }
        EXPECT_EQ(BoxFilteringU16(src16, dst16, c.width, c.height, c.srcStride, c.dstStride, c.radius, ColSums(300)),
                  -995);
        EXPECT_EQ(BoxFilteringS16(srcS16, dstS16, c.width, c.height, c.srcStride, c.dstStride, c.radius, ColSums(300)),
                  -995);
        // This text has no function name in it, so the line logged by BoxfilterU8 above cannot
        // satisfy it; it must come from one of the other members.
        EXPECT_TRUE(LogContains("Error:Bad Parameter,please check it"));
        EXPECT_EQ(d8, std::vector<unsigned char>(size, 2));
        EXPECT_EQ(d16, std::vector<uint16_t>(size, 2));
        EXPECT_EQ(ds16, std::vector<int16_t>(size, 2));
        EXPECT_EQ(LiveBlocks(), 0u);
    }
    // The unsigned 16-bit members stop at 90: (2r + 1)^2 x 65535 must stay below 2^31.
    std::vector<uint16_t> s16(200 * 200, 65535);
    std::vector<uint16_t> d16(200 * 200, 2);
    // The plane has room for the window of 183, so the sum limit alone decides: 183^2 x 65535 =
    // 2194701615 is above 2^31, while radius 90 gives 181^2 x 65535 = 2146992135, which is below
    // it.
    EXPECT_EQ(BoxFilteringU16(s16.data(), d16.data(), 200, 200, 91, ColSums(200)), -995);
    EXPECT_EQ(BoxfilterU16(s16.data(), d16.data(), 200, 200, 200, 91), -995);
    EXPECT_EQ(d16, std::vector<uint16_t>(200 * 200, 2));
}

TEST(BoxReplicated, RefusesBadArguments)
{
    std::vector<int16_t> src(64, 1);
    std::vector<int16_t> dst(64, 2);
    // One argument is bad in each call: null source, null destination, negative radius, radius
    // over the limit, stride below width, zero width. A window wider than the 8 x 8 plane is no
    // error here, so 128 is refused for its size alone.
    EXPECT_EQ(BoxfilterIterS16(nullptr, dst.data(), 8, 8, 8, 1), -995);
    EXPECT_EQ(BoxfilterIterS16(src.data(), nullptr, 8, 8, 8, 1), -995);
    EXPECT_EQ(BoxfilterIterS16(src.data(), dst.data(), 8, 8, 8, -1), -995);
    EXPECT_EQ(BoxfilterIterS16(src.data(), dst.data(), 8, 8, 8, 128), -995);
    EXPECT_EQ(BoxfilterIterS16(src.data(), dst.data(), 8, 8, 7, 1), -995);
    EXPECT_EQ(BoxfilterIterS16(src.data(), dst.data(), 0, 8, 8, 1), -995);
    EXPECT_EQ(dst, std::vector<int16_t>(64, 2));
}

// ---- pool failures ----

TEST(BoxFailures, PoolBlockMissingGivesMinus1000AndLeaksNothing)
{
    std::vector<unsigned char> p8(64 * 16, 9);
    std::vector<uint16_t> p16(64 * 16, 9);
    std::vector<int16_t> ps16(64 * 16, 9);
    std::vector<unsigned char> d8(64 * 16);
    {
        // With 0 the first pool request already fails, and later ones in the scope fail as well,
        // so both members can be tried under one guard.
        ScopedAllocFailure fail(0);  // the column-sum row
        ClearLog();
        EXPECT_EQ(BoxfilterU8(p8.data(), d8.data(), 64, 16, 64, 64, 1), -1000);
        // Sizes are logged in whole KB: the row for 64 columns is below 1024 bytes and shows as 0,
        // the 64 x 16 byte copy below shows as 1, and the same plane in 16-bit samples as 2.
        EXPECT_TRUE(LogContains("Error:malloc failed in BoxfilterU8,size = 0 KB"));
        EXPECT_EQ(BoxFilteringUint8(p8.data(), d8.data(), 64, 16, 1), -1000);
        EXPECT_TRUE(LogContains("Error:MALLOC failed in BoxFilteringUint8,size = 0 KB"));
    }
    {
        // An in-place call needs a second block. Letting the first request through makes the copy
        // fail while the column sums are held, so the error path has to free them. The next member
        // gets a guard of its own because this one has used up its single success.
        ScopedAllocFailure fail(1);  // the private copy
        ClearLog();
        EXPECT_EQ(BoxfilterU8(p8.data(), p8.data(), 64, 16, 64, 64, 1), -1000);
        EXPECT_TRUE(LogContains("Error:malloc failed in BoxfilterU8, size=1 KB"));
    }
    EXPECT_EQ(LiveBlocks(), 0u);
    {
        ScopedAllocFailure fail(1);
        EXPECT_EQ(BoxFilteringUint8(p8.data(), p8.data(), 64, 16, 1), -1000);
    }
    EXPECT_EQ(LiveBlocks(), 0u);
    {
        ScopedAllocFailure fail(0);
        ClearLog();
        // Column sums come from the caller here, so the private copy is already the first pool
        // request and a guard of 0 reaches it.
        EXPECT_EQ(BoxFilteringU16(p16.data(), p16.data(), 64, 16, 1, ColSums(64)), -1000);
        EXPECT_TRUE(LogContains("Error:MALLOC failed, size=2 KB"));
        EXPECT_EQ(BoxFilteringS16(ps16.data(), ps16.data(), 64, 16, 64, 64, 1, ColSums(64)), -1000);
        ClearLog();
        EXPECT_EQ(BoxfilterU16(p16.data(), p16.data(), 64, 16, 64, 1), -1000);
        EXPECT_TRUE(LogContains(" BoxfilterU16 malloc boxMem failed"));
        EXPECT_EQ(BoxfilterIterS16(ps16.data(), ps16.data(), 64, 16, 64, 1), -1000);
    }
    // The in-place calls above failed before writing, so the caller's samples must be intact after
    // an allocation error.
    EXPECT_EQ(p8, std::vector<unsigned char>(64 * 16, 9));
    EXPECT_EQ(p16, std::vector<uint16_t>(64 * 16, 9));
    EXPECT_EQ(LiveBlocks(), 0u);
}

TEST(BoxFailures, NullColumnSumsFailTheFillAndFreeTheCopy)
{
    std::vector<uint16_t> p16(32 * 8, 4);
    ClearLog();
    // Called in place, so the private copy exists by the time clearing the null column sums fails;
    // the -989 path has to release it, as the LiveBlocks check at the end confirms.
    EXPECT_EQ(BoxFilteringU16(p16.data(), p16.data(), 32, 8, 1, nullptr), -989);
    EXPECT_TRUE(LogContains("Function:BoxFilteringU16, memset_s failed, err = 22"));
    std::vector<int16_t> ps16(32 * 8, 4);
    std::vector<int16_t> d(32 * 8, 1);
    EXPECT_EQ(BoxFilteringS16(ps16.data(), d.data(), 32, 8, 32, 32, 1, nullptr), -989);
    EXPECT_EQ(d, std::vector<int16_t>(32 * 8, 1));
    EXPECT_EQ(LiveBlocks(), 0u);
}

// ---- lines ----

TEST(BoxLines, BoxfilterU8TimesItselfAndNotesInPlaceCalls)
{
    // The log switches are shared by the whole process, so the old value is kept and put back at
    // the end for the tests that follow.
    uint8_t saved = GetLogSwitches()->printTime;
    GetLogSwitches()->printTime = 1;
    // A constant plane is its own clipped mean, since (3n + n / 2) / n = 3 for any window size n,
    // so the in-place result can be checked without a reference.
    std::vector<unsigned char> plane(32 * 8, 3);
    ClearLog();
    ASSERT_EQ(BoxfilterU8(plane.data(), plane.data(), 32, 8, 32, 32, 1), 0);
    EXPECT_TRUE(LogContains("Notation BoxfilterU8: pSrc == pDst"));
    EXPECT_TRUE(LogContains("[ORVANE_TIME]===orvane_BoxfilterU8"));
    EXPECT_EQ(plane, std::vector<unsigned char>(32 * 8, 3));
    ClearLog();
    EXPECT_EQ(BoxfilterU8(nullptr, plane.data(), 32, 8, 32, 32, 1), -995);
    // A refused call returns without a timing line, even with the switch on.
    EXPECT_FALSE(LogContains("[ORVANE_TIME]"));
    GetLogSwitches()->printTime = saved;
}
