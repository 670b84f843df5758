// Fixed bilinear up-samplers against the centre-aligned formulas: the float twins within 1e-6
// of a double reference, the border of the 4x form with its quarter steps and crossing order.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "resample/resample.h"
#include "resample/scale_blocks.h"
#include "resample_test_util.h"

using namespace resample_test;

namespace {

// Lies outside the [0, 1] range of the samples, so an interpolated value cannot pass for padding.
// It is exact in float and double, so untouched cells compare without error.
constexpr float kPadF = -7.0f;

// Samples in [0, 1], where float keeps 1e-6.
std::vector<float> UnitSamples(size_t n, uint32_t seed)
{
    std::vector<float> v = RandomSamples<float>(n, seed);
    for (float& s : v) {
        s /= 255.0f;
    }
    return v;
}

// By 2: output k at input (k - 0.5) / 2, edges clamped.
std::vector<double> RefX2(const std::vector<float>& in, int w, int h, int ss, int ds)
{
    std::vector<double> out(static_cast<size_t>(ds) * 2 * h, kPadF);
    // For n = 2 the positions 0 to 3 fall at -0.25, 0.25, 0.75 and 1.25: the outer two clamp to
    // samples 0 and 1, the inner two blend the pair with t = 0.25 and 0.75. Clamping sets both
    // indices to the same sample, so nothing past the end is read, also when n = 1.
    auto axis = [](int k, int n, int* i0, int* i1, double* t) {
        double f = (k - 0.5) / 2.0;
        if (f <= 0) {
            *i0 = *i1 = 0;
            *t = 0;
        } else if (f >= n - 1) {
            *i0 = *i1 = n - 1;
            *t = 0;
        } else {
            *i0 = static_cast<int>(f);
            *i1 = *i0 + 1;
            *t = f - *i0;
        }
    };
    for (int y = 0; y < 2 * h; ++y) {
        int y0, y1;
        double ty;
        axis(y, h, &y0, &y1, &ty);
        for (int x = 0; x < 2 * w; ++x) {
            int x0, x1;
            double tx;
            axis(x, w, &x0, &x1, &tx);
            auto at = [&](int r, int c) { return static_cast<double>(in[static_cast<size_t>(r) * ss + c]); };
            // The blend runs along the row first and then between rows, in double, so the
            // reference's own rounding stays far below the tolerance of 1e-6.
            double top = (1 - tx) * at(y0, x0) + tx * at(y0, x1);
            double bottom = (1 - tx) * at(y1, x0) + tx * at(y1, x1);
            out[static_cast<size_t>(y) * ds + x] = (1 - ty) * top + ty * bottom;
        }
    }
    return out;
}

// Border line by quarter steps, the last sample repeated.
double BorderValue(const std::vector<double>& line, int pos)
{
    const int k = pos / 4;
    const int f = pos % 4;
    const double p = line[k];
    const double q = k + 1 < static_cast<int>(line.size()) ? line[k + 1] : p;
    return ((4 - f) * p + f * q) / 4.0;
}

// By 4: the border rows and columns (rows over the left columns, right columns over the rows),
// the inside at eighth phases of each cell.
std::vector<double> RefX4(const std::vector<float>& in, int w, int h, int ss, int ds)
{
    std::vector<double> out(static_cast<size_t>(ds) * 4 * h, kPadF);
    auto at = [&](int r, int c) { return static_cast<double>(in[static_cast<size_t>(r) * ss + c]); };
    auto rowLine = [&](int r) {
        std::vector<double> l;
        for (int c = 0; c < w; ++c) l.push_back(at(r, c));
        return l;
    };
    auto colLine = [&](int c) {
        std::vector<double> l;
        for (int r = 0; r < h; ++r) l.push_back(at(r, c));
        return l;
    };
    for (int y = 0; y < 4 * h; ++y) {
        for (int x = 0; x < 4 * w; ++x) {
            double v = kPadF;
            const bool right = x >= 4 * w - 2;
            const bool left = x < 2;
            const bool topRows = y < 2;
            const bool bottomRows = y >= 4 * h - 2;
            // The order of these tests settles the corners: right columns first, then the rows,
            // then the left columns. At row 1 the right corner therefore holds a vertical quarter
            // step, while the left corner holds the value from row 0.
            if (right) {
                v = BorderValue(colLine(w - 1), y);
            } else if (topRows || bottomRows) {
                v = BorderValue(rowLine(topRows ? 0 : h - 1), x);
            } else if (left) {
                v = BorderValue(colLine(0), y);
            } else if (h >= 2) {
                // Cells start two outputs in: y = 2 to 5 are phases 0 to 3 of cell 0, and y = 6
                // opens cell 1. The last inside row, 4h - 3, belongs to cell h - 2, so cy + 1 is
                // still a valid row.
                const int cy = (y - 2) / 4, i = (y - 2) % 4;
                const int cx = (x - 2) / 4, j = (x - 2) % 4;
                // The weight of the nearer index falls through 7/8, 5/8, 3/8 and 1/8, placing the
                // outputs symmetrically between the two samples.
                const double vy = (7 - 2 * i) / 8.0, ux = (7 - 2 * j) / 8.0;
                v = vy * ux * at(cy, cx) + vy * (1 - ux) * at(cy, cx + 1) + (1 - vy) * ux * at(cy + 1, cx) +
                    (1 - vy) * (1 - ux) * at(cy + 1, cx + 1);
            }
            out[static_cast<size_t>(y) * ds + x] = v;
        }
    }
    return out;
}

// A failed ASSERT leaves this helper but not the calling test, which goes on to its next check or
// size. The size check comes first because the loop indexes want by the length of got.
void ExpectWithin(const std::vector<float>& got, const std::vector<double>& want, double tol)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], tol) << "index " << i;
    }
}

struct Size {
    int w, h;
};
// Sizes with a side of 1 have no inside cells in the 4x form, so there the border rules supply the
// whole result.
const Size kSizes[] = {{1, 1}, {1, 4}, {5, 1}, {2, 2}, {7, 5}, {16, 9}};

TEST(UpscaleFloat, X4AgainstTheCentredFormula)
{
    for (Size s : kSizes) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
        const int ss = s.w + 2, ds = 2 * s.w + 3;
        std::vector<float> src = UnitSamples(static_cast<size_t>(ss) * s.h, s.w * 10 + s.h);
        std::vector<float> dst(static_cast<size_t>(ds) * 2 * s.h, kPadF);
        UpscaleX4F32Blinear(src.data(), dst.data(), s.w, s.h, ss, ds);
        // The buffers are compared in full, so the three padding columns must still hold kPadF.
        ExpectWithin(dst, RefX2(src, s.w, s.h, ss, ds), 1e-6);
    }
}

TEST(UpscaleFloat, X16AndItsBorderAgainstTheFormula)
{
    for (Size s : kSizes) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
        const int ss = s.w + 2, ds = 4 * s.w + 3;
        std::vector<float> src = UnitSamples(static_cast<size_t>(ss) * s.h, s.w * 20 + s.h);
        std::vector<float> dst(static_cast<size_t>(ds) * 4 * s.h, kPadF);
        UpscaleX16F32Blinear(src.data(), dst.data(), s.w, s.h, ss, ds);
        const std::vector<double> want = RefX4(src, s.w, s.h, ss, ds);
        ExpectWithin(dst, want, 1e-6);

        // The border member alone writes the outer two rows and columns and nothing else.
        std::vector<float> border(dst.size(), kPadF);
        UpscaleX16F32BlinearBorder(src.data(), border.data(), s.w, s.h, ss, ds);
        // The complete result has already been checked, so a mismatch here points to the border
        // routine: a missing edge cell, or an inside cell it should have left alone.
        for (int y = 0; y < 4 * s.h; ++y) {
            for (int x = 0; x < 4 * s.w; ++x) {
                const size_t i = static_cast<size_t>(y) * ds + x;
                const bool edge = x < 2 || x >= 4 * s.w - 2 || y < 2 || y >= 4 * s.h - 2;
                ASSERT_NEAR(border[i], edge ? want[i] : kPadF, 1e-6) << x << "," << y;
            }
        }
    }
}

TEST(UpscaleBytes, EqualTheCheckedForms)
{
    for (Size s : kSizes) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
        const int ss = s.w + 3;
        std::vector<unsigned char> src = RandomSamples<unsigned char>(static_cast<size_t>(ss) * s.h, s.w * 5 + s.h);
        // f is the enlargement along each side, while the function names count the area: X4 goes
        // with 2 and X16 with 4.
        for (int f : {2, 4}) {
            const int ds = f * s.w + 6;
            std::vector<unsigned char> checked(static_cast<size_t>(ds) * f * s.h, 0xA5);
            // Both outputs begin with the same fill, so the untouched padding is equal in the
            // final comparison, and a write there by just one form would show.
            std::vector<unsigned char> plain(checked.size(), 0xA5);
            if (f == 2) {
                ASSERT_EQ(UpscaleX4U8BlinearACC(src.data(), checked.data(), s.w, s.h, ss, ds), 0);
                UpscaleX4U8Blinear(src.data(), plain.data(), s.w, s.h, ss, ds);
            } else {
                ASSERT_EQ(UpscaleX16U8BlinearACC(src.data(), checked.data(), s.w, s.h, ss, ds), 0);
                UpscaleX16U8Blinear(src.data(), plain.data(), s.w, s.h, ss, ds);
                // The border member writes exactly the checked form's outer two rows and columns.
                std::vector<unsigned char> border(checked.size(), 0xA5);
                UpscaleX16U8BlinearBorder(src.data(), border.data(), s.w, s.h, ss, ds);
                for (int y = 0; y < 4 * s.h; ++y) {
                    // x runs through the padding as well. The x < 4 * s.w term classes those
                    // columns as not edge, so they must keep the fill value.
                    for (int x = 0; x < ds; ++x) {
                        const size_t i = static_cast<size_t>(y) * ds + x;
                        const bool edge = x < 4 * s.w && (x < 2 || x >= 4 * s.w - 2 || y < 2 || y >= 4 * s.h - 2);
                        ASSERT_EQ(border[i], edge ? checked[i] : 0xA5) << x << "," << y;
                    }
                }
            }
            EXPECT_EQ(plain, checked) << "factor " << f;
        }
    }
}

TEST(UpscaleBorder, BytesTruncateTheQuarterSteps)
{
    // One source row 0, 3, 255: quarter steps (3 x 0 + 3) / 4 = 0, 3 / 2 = 1, 9 / 4 = 2, then
    // 3, (9 + 255) / 4 = 66, 129, (3 + 765) / 4 = 192, 255 repeated.
    const std::vector<unsigned char> src = {0, 3, 255, 0, 3, 255};
    // The two source rows are equal, so a vertical step changes nothing and the outer rows must
    // all match one expected line. Rounding instead of truncating would turn its 0, 1, 2 after the
    // first sample into 1, 2, 2.
    std::vector<unsigned char> dst(12 * 8, 0xA5);
    UpscaleX16U8BlinearBorder(src.data(), dst.data(), 3, 2, 3, 12);
    const std::vector<unsigned char> row = {0, 0, 1, 2, 3, 66, 129, 192, 255, 255, 255, 255};
    for (int y : {0, 1, 6, 7}) {
        EXPECT_EQ(std::vector<unsigned char>(dst.begin() + 12 * y, dst.begin() + 12 * y + 12), row) << y;
    }
    // Inside rows: columns 0, 1 and 10, 11 only.
    for (int y = 2; y < 6; ++y) {
        EXPECT_EQ(dst[12 * y], 0);
        EXPECT_EQ(dst[12 * y + 1], 0);
        EXPECT_EQ(dst[12 * y + 10], 255);
        EXPECT_EQ(dst[12 * y + 11], 255);
        // The middle columns belong to the inside step, which is not run here, so the fill value
        // has to survive.
        for (int x = 2; x < 10; ++x) {
            EXPECT_EQ(dst[12 * y + x], 0xA5);
        }
    }
}

}  // namespace
