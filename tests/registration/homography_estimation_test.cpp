// Robust homography estimation: the generator, sample selection, the linear fit and its Jacobi
// solver, PROSAC, RANSAC and the refit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/mem_pool.h"
#include "host/host_memory.h"
#include "pool_fixture.h"
#include "registration/homography_estimation.h"
#include "registration/jacobi_eigen.h"
#include "registration/mwc_random.h"
#include "support/test_support.h"

namespace {

using reg_test::PoolTest;

// Maps (X, Y) through the row-major matrix and divides by the third coordinate w, so w must not be
// 0 at the point. For the matrix of TruthMatrix, w grows from 1 at the origin to 1.0168 at (960,
// 720), so the whole frame maps without trouble.
void Apply(const double H[9], double X, double Y, double* x, double* y)
{
    double w = H[6] * X + H[7] * Y + H[8];
    *x = (H[0] * X + H[1] * Y + H[2]) / w;
    *y = (H[3] * X + H[4] * Y + H[5]) / w;
}

// Widens the stored floats first so the mapping itself runs in double. What a comparison then
// shows is the error held in the matrix, not rounding added by the test.
void Apply(const HMatrix& m, double X, double Y, double* x, double* y)
{
    double H[9];
    std::copy(m.h, m.h + 9, H);
    Apply(H, X, Y, x, y);
}

// Largest distance between the two mappings of the frame's corners.
double CornerError(const HMatrix& fitted, const double truth[9], double width, double height)
{
    const double corners[4][2] = {{0, 0}, {width, 0}, {0, height}, {width, height}};
    double worst = 0;
    for (const auto& c : corners) {
        double x0, y0, x1, y1;
        Apply(truth, c[0], c[1], &x0, &y0);
        Apply(fitted, c[0], c[1], &x1, &y1);
        worst = std::max(worst, std::hypot(x1 - x0, y1 - y0));
    }
    return worst;
}

// Holds 100 to 108, values that a float stores exactly and that no fit scaled to h8 = 1 can
// produce. A test that finds them again knows the model was not written.
HMatrix Sentinel()
{
    HMatrix m;
    for (int i = 0; i < 9; ++i) {
        m.h[i] = 100.0f + static_cast<float>(i);
    }
    return m;
}

// Compares bytes rather than values, so even a changed sign of zero counts as a difference.
bool SameMatrix(const HMatrix& a, const HMatrix& b)
{
    return std::memcmp(&a, &b, sizeof(HMatrix)) == 0;
}

// Pairs from a known homography: the first ones inliers with Gaussian noise, the rest gross
// outliers moved 15 to 60 px off the truth.
struct Scene {
    // Coordinates are interleaved: pair i sits at 2i (x) and 2i + 1 (y) in both vectors, and
    // inlier has one entry per pair.
    std::vector<float> p1, p2;
    std::vector<bool> inlier;
    // The set borrows the vectors' storage, so it is valid only while the scene lives and its
    // vectors are not resized. Tests that filter a set keep a second, untouched scene to look the
    // surviving pairs up in.
    PointPairSet Set() { return {p1.data(), p2.data(), static_cast<int>(inlier.size())}; }
    // Original index of the kept pair whose points1 position is (x, y); -1 when none.
    int IndexOf(float x, float y) const
    {
        // Exact float comparison is enough here because kept pairs are expected to be moved, not
        // recomputed. If two pairs shared a position, the lower index would be returned.
        for (size_t i = 0; i < inlier.size(); ++i) {
            if (p1[2 * i] == x && p1[2 * i + 1] == y) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
};

constexpr double kWidth = 960;
constexpr double kHeight = 720;

void TruthMatrix(double H[9])
{
    // A rotation by 1 degree with scale 1.01, a shift and a slight perspective part. The last
    // element is 1, the same scaling the fits use. The origin, for example, maps to (12.3, -7.8).
    const double a = 1.0 * M_PI / 180.0;
    const double z = 1.01;
    const double m[9] = {z * std::cos(a), -z * std::sin(a), 12.3, z * std::sin(a), z * std::cos(a), -7.8,
                         1e-5, 1e-5, 1.0};
    std::copy(m, m + 9, H);
}

Scene MakeScene(int n, int outliers, double noise, unsigned seed)
{
    double H[9];
    TruthMatrix(H);
    // A fixed seed makes a scene repeatable. The standard fixes the output of mt19937 but not that
    // of the distributions, so coordinates may differ between standard libraries, and tests should
    // not depend on exact ones.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> ux(20, kWidth - 20), uy(20, kHeight - 20);
    // The smallest outlier shift, 15 px, is five times the 3 px threshold the tests use, so an
    // outlier cannot pass as an inlier of the true matrix.
    std::uniform_real_distribution<double> angle(0, 2 * M_PI), far(15, 60);
    std::normal_distribution<double> gauss(0, noise);
    Scene s;
    for (int i = 0; i < n; ++i) {
        double X = ux(rng), Y = uy(rng), x, y;
        Apply(H, X, Y, &x, &y);
        // Inliers fill the low indices: with n = 200 and 60 outliers, pairs 0 to 139 are good. The
        // order matters for PROSAC, whose early hypotheses sample from the front of the set.
        bool good = i < n - outliers;
        if (good) {
            // With zero noise nothing is drawn from the generator and the pairs stay exact up to
            // the rounding to float below.
            x += noise > 0 ? gauss(rng) : 0;
            y += noise > 0 ? gauss(rng) : 0;
        } else {
            double a = angle(rng), r = far(rng);
            x += r * std::cos(a);
            y += r * std::sin(a);
        }
        s.p1.push_back(static_cast<float>(X));
        s.p1.push_back(static_cast<float>(Y));
        s.p2.push_back(static_cast<float>(x));
        s.p2.push_back(static_cast<float>(y));
        s.inlier.push_back(good);
    }
    return s;
}

// Every kept pair must be an inlier of the scene; returns how many were kept.
int ExpectOnlyInliersKept(const Scene& original, const PointPairSet& kept)
{
    for (int j = 0; j < kept.count; ++j) {
        int i = original.IndexOf(kept.points1[2 * j], kept.points1[2 * j + 1]);
        EXPECT_GE(i, 0) << "kept pair " << j << " is not from the set";
        // EXPECT_GE does not stop the function, so this test keeps an index of -1 out of the
        // lookups below.
        if (i >= 0) {
            EXPECT_TRUE(original.inlier[i]) << "outlier " << i << " kept";
            // Pairs are identified by points1 alone. Checking points2 as well shows that both
            // arrays were filtered in step.
            EXPECT_EQ(kept.points2[2 * j], original.p2[2 * i]);
        }
    }
    return kept.count;
}

// ---- generator ----

TEST(MwcRandom, SequenceFromTheSeedMatchesTable)
{
    // State after each step from all ones: s = (s mod 2^32) * 4164903690 + floor(s / 2^32).
    const uint64_t states[8] = {0xf83f630a07c09cf5ull, 0x07848374bac3439cull, 0xb51b67cd99ae7b8cull,
                                0x9507151537275f45ull, 0x357bcc5240637cc7ull, 0x3e705245af98a118ull,
                                0xaa47568e059ae535ull, 0x056f71558902c9a0ull};
    // Each draw is the low 32 bits of the new state modulo the range. The first low word,
    // 0x07c09cf5, is 130063605, which leaves 5 modulo 200.
    const uint32_t draws200[8] = {5, 4, 140, 173, 31, 112, 101, 80};
    // Two states start from the same seed, one stepped by MwcNext and one by MwcDraw. Both tables
    // matching shows that a draw advances the state exactly one step.
    uint64_t s = kMwcSeed;
    uint64_t t = kMwcSeed;
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(MwcNext(&s), static_cast<uint32_t>(states[i])) << i;
        EXPECT_EQ(s, states[i]) << i;
        EXPECT_EQ(MwcDraw(&t, 200), draws200[i]) << i;
    }
}

// ---- degeneracy and selection ----

TEST(CheckDegenerateSample, Table)
{
    // The four points are stored as x, y in turn. A result of 1 means the sample is usable and 0
    // means it is degenerate, the reverse of what the function's name suggests.
    struct Case {
        const char* name;
        float pts[8];
        int expect;
    };
    // The cross and spread figures below use the first three points, measured from the third. For
    // (95, 1) and (10, 0) the cross product is 10 in size and the absolute components add up to 95
    // + 1 + 10 = 106, giving a limit of 10.6. With 80 in place of 95 the limit falls to 9.1 and
    // the sample passes.
    const Case cases[] = {
        {"square", {0, 0, 100, 0, 100, 100, 0, 100}, 1},
        {"skewed quadrilateral", {10, 5, 120, -3, 130, 110, -4, 95}, 1},
        {"three on a line", {0, 0, 50, 50, 100, 100, 0, 100}, 0},
        {"last three on a line", {0, 100, 0, 0, 50, 0, 100, 0}, 0},
        {"nearly on a line", {95, 1, 10, 0, 0, 0, 40, 90}, 0},   // cross 10 <= 0.1 x spread 106
        {"just off a line", {80, 1, 10, 0, 0, 0, 40, 90}, 1},    // cross 10 > 0.1 x spread 91
        {"fractions truncate to a point", {0.2f, 0.3f, 0.9f, 0.1f, 0.5f, 0.7f, 90, 40}, 0},
        {"all equal", {7, 7, 7, 7, 7, 7, 7, 7}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckDegenerateSample(c.pts), c.expect) << c.name;
    }
}

TEST(GetSelectionSet, DrawsDistinctSpreadIndicesAndFailsOnBadSets)
{
    Scene scene = MakeScene(40, 0, 0.0, 3);
    PointPairSet set = scene.Set();
    uint64_t s = kMwcSeed;
    int sample[4];
    // The minimum distance is passed squared: 5184 stands for 72 px.
    ASSERT_TRUE(GetSelectionSet(&set, &s, 40, 5184, sample));
    for (int a = 0; a < 4; ++a) {
        EXPECT_GE(sample[a], 0);
        EXPECT_LT(sample[a], 40);
        for (int b = a + 1; b < 4; ++b) {
            EXPECT_NE(sample[a], sample[b]);
            // Differences are cut to whole pixels before squaring, so 72.9 counts as 72.
            // Truncation only shortens a distance, so the real spacing is at least as large.
            double dx = std::trunc(scene.p1[2 * sample[a]] - scene.p1[2 * sample[b]]);
            double dy = std::trunc(scene.p1[2 * sample[a] + 1] - scene.p1[2 * sample[b] + 1]);
            EXPECT_GE(dx * dx + dy * dy, 5184);
        }
    }
    // The same state and range give the same sample.
    uint64_t again = kMwcSeed;
    int sample2[4];
    ASSERT_TRUE(GetSelectionSet(&set, &again, 40, 5184, sample2));
    EXPECT_TRUE(std::equal(sample, sample + 4, sample2));
    EXPECT_EQ(s, again);

    // An empty range has to fail before the first draw, which is why the state must still equal
    // the seed.
    uint64_t empty = kMwcSeed;
    EXPECT_FALSE(GetSelectionSet(&set, &empty, 0, 0, sample)) << "no range";
    EXPECT_EQ(empty, kMwcSeed);
    uint64_t packed = kMwcSeed;
    // A squared distance of 2^30 means 32768 px, far beyond anything in a 960 x 720 frame, so no
    // second point can be accepted. Returning at all shows that the retries are bounded.
    EXPECT_FALSE(GetSelectionSet(&set, &packed, 40, 1 << 30, sample)) << "nothing far enough apart";
}

// ---- vector sums against their scalar formulas ----

class VectorForms : public ::testing::TestWithParam<int> {};

// Float addition is not associative, so a vector form that adds its terms in another order can
// differ from the scalar one in the last bits. The comparisons are on bytes so that such a
// difference shows up.
TEST_P(VectorForms, MatchScalarFormulasBitForBit)
{
    const int n = GetParam();
    Scene scene = MakeScene(n, n / 3, 0.7, 100 + n);
    PointPairSet set = scene.Set();

    FitMoments vec, ref;
    ComputeFitMoments(set.points1, set.points2, n, &vec);
    ComputeFitMomentsScalar(set.points1, set.points2, n, &ref);
    EXPECT_EQ(std::memcmp(&vec, &ref, sizeof(FitMoments)), 0);

    float scale[4];
    for (int c = 0; c < 4; ++c) {
        scale[c] = ref.dev[c] > 0 ? static_cast<float>(n) / ref.dev[c] : 1.5f;  // one pair has no spread
    }
    float Mv[81], Ms[81];
    // Both matrices start with the same marker, so the byte comparison also covers elements that
    // neither form should write.
    std::fill(Mv, Mv + 81, -3.0f);
    std::fill(Ms, Ms + 81, -3.0f);
    BuildNormalMatrix(set.points1, set.points2, n, ref.mean, scale, Mv);
    BuildNormalMatrixScalar(set.points1, set.points2, n, ref.mean, scale, Ms);
    EXPECT_EQ(std::memcmp(Mv, Ms, sizeof(Mv)), 0);
    EXPECT_EQ(Mv[9 * 1 + 0], -3.0f) << "lower triangle left alone";
    // Elements (0, 2) and (3, 5) hold the same sum because the x and y equations of a pair
    // contribute equal blocks, three columns apart.
    EXPECT_EQ(std::memcmp(&Mv[0 * 9 + 2], &Mv[3 * 9 + 5], sizeof(float)), 0) << "sum of X' appears twice";

    HMatrix truth;
    double H[9];
    TruthMatrix(H);
    for (int i = 0; i < 9; ++i) {
        truth.h[i] = static_cast<float>(H[i]);
    }
    // Masks start at 9 and errors at -1, so an entry that was never written fails the checks below
    // instead of passing by luck.
    std::vector<unsigned char> mv(n, 9), ms(n, 9);
    float ev = -1, es = -1;
    int gv = MarkInliers(&set, &truth, 3.0f, mv.data(), &ev);
    int gs = MarkInliersScalar(&set, &truth, 3.0f, ms.data(), &es);
    EXPECT_EQ(gv, gs);
    EXPECT_EQ(mv, ms);
    EXPECT_EQ(std::memcmp(&ev, &es, sizeof(float)), 0);
    int marked = 0;
    for (int i = 0; i < n; ++i) {
        EXPECT_LE(mv[i], 1);
        marked += mv[i];
        if (scene.inlier[i] == false) {
            EXPECT_EQ(mv[i], 0) << "outlier " << i;
        }
    }
    EXPECT_EQ(marked, gv);
}

// The counts lie below, on and just past multiples of 4 and 8, so full groups as well as leftover
// pairs are exercised. 1 also covers the case without spread.
INSTANTIATE_TEST_SUITE_P(Counts, VectorForms, ::testing::Values(1, 2, 3, 4, 5, 7, 8, 9, 13, 200));

// ---- Jacobi eigenvalues against an independent solver ----

// Householder reduction to tridiagonal form, then bisection on Sturm counts, in double.
std::vector<double> ReferenceEigenvalues(std::vector<double> a, int n)
{
    // The matrix arrives by value and is reduced in place, so the caller's copy stays intact. Both
    // triangles must be filled in, since the products below run over whole rows.
    auto A = [&a, n](int i, int j) -> double& { return a[static_cast<size_t>(i) * n + j]; };
    for (int k = 0; k + 2 < n; ++k) {
        double alpha = 0;
        for (int i = k + 1; i < n; ++i) {
            alpha += A(i, k) * A(i, k);
        }
        alpha = std::sqrt(alpha);
        // The column is already zero below the diagonal. Going on would give v = 0 and h = 0, and
        // the division by h would fail.
        if (alpha == 0) {
            continue;
        }
        // Alpha takes the sign opposite to the leading element, so the subtraction below adds
        // magnitudes and loses no digits. For a column (3, 4), alpha is -5, v is (8, 4) and h is
        // 40, and the reflection turns the column into (-5, 0).
        if (A(k + 1, k) > 0) {
            alpha = -alpha;
        }
        std::vector<double> v(n, 0.0);
        v[k + 1] = A(k + 1, k) - alpha;
        for (int i = k + 2; i < n; ++i) {
            v[i] = A(i, k);
        }
        double h = 0;
        for (double x : v) {
            h += x * x;
        }
        h *= 0.5;
        std::vector<double> p(n, 0.0), q(n);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                p[i] += A(i, j) * v[j];
            }
            p[i] /= h;
        }
        // Removing this multiple of v from p lets the two-sided reflection be applied as one
        // symmetric rank-two update, A - v q' - q v', without forming the reflector matrix.
        double kk = 0;
        for (int i = 0; i < n; ++i) {
            kk += v[i] * p[i];
        }
        kk /= 2 * h;
        for (int i = 0; i < n; ++i) {
            q[i] = p[i] - kk * v[i];
        }
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                A(i, j) -= v[i] * q[j] + q[i] * v[j];
            }
        }
    }
    std::vector<double> d(n), e(n, 0.0);
    double lo = 0, hi = 0;
    for (int i = 0; i < n; ++i) {
        d[i] = A(i, i);
        if (i + 1 < n) {
            e[i] = A(i + 1, i);
        }
    }
    // Gershgorin bounds: every eigenvalue lies within the off-diagonal sum of some diagonal
    // element. Since lo and hi start at 0 the interval may be wider than needed, which costs
    // bisection only a few steps.
    for (int i = 0; i < n; ++i) {
        double r = std::fabs(e[i]) + (i > 0 ? std::fabs(e[i - 1]) : 0);
        lo = std::min(lo, d[i] - r);
        hi = std::max(hi, d[i] + r);
    }
    // Counts the eigenvalues below x as the number of negative pivots met when eliminating T - xI.
    // A pivot of exactly 0 is replaced by 1e-300 to keep the division finite. With diagonal (2,
    // 2), off-diagonal 1 and x = 2, the pivots are 0 and about -1e300, so the count is 1, matching
    // the eigenvalues 1 and 3.
    auto below = [&](double x) {
        int c = 0;
        double q = d[0] - x;
        for (int i = 0;; ++i) {
            if (q < 0) {
                ++c;
            }
            if (i + 1 == n) {
                break;
            }
            q = d[i + 1] - x - e[i] * e[i] / (q != 0 ? q : 1e-300);
        }
        return c;
    };
    std::vector<double> w(n);
    for (int k = 0; k < n; ++k) {
        double a0 = lo, b0 = hi;
        // A fixed 200 halvings go well past the precision of a double. Once the midpoint stops
        // moving, further rounds change nothing, so no tolerance is needed.
        for (int it = 0; it < 200; ++it) {
            // More than k eigenvalues below mid means that the one with zero-based index k is
            // among them, so the upper end moves down; otherwise the lower end moves up.
            double mid = 0.5 * (a0 + b0);
            (below(mid) > k ? b0 : a0) = mid;
        }
        w[k] = 0.5 * (a0 + b0);
    }
    return w;  // ascending
}

void CheckAgainstReference(const std::vector<float>& A0, int budget, const char* what)
{
    const int n = 9;
    std::vector<float> A = A0, W(n), V(n * n, 0.0f);
    // The solver updates W and V rather than setting them up, so the caller must start W with the
    // diagonal and V with the identity.
    for (int k = 0; k < n; ++k) {
        W[k] = A[k * n + k];
        V[k * n + k] = 1.0f;
    }
    // One byte more than the solver asks for, because the block is handed over from its second
    // byte. The size must therefore already include room for aligning the tables inside it.
    unsigned char scratch[JacobiScratchBytes(9) + 1];
    JacobiPivots pivots = JacobiPivotsIn(scratch + 1, n);  // an unaligned block start
    ASSERT_EQ(reinterpret_cast<uintptr_t>(pivots.rowMax) % 4, 0u);
    InitJacobiPivots(A.data(), n, &pivots, n);
    JacobiEigen(A.data(), n, W.data(), V.data(), n, &pivots, n, budget);

    std::vector<double> full(A0.begin(), A0.end());
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < i; ++j) {
            full[i * n + j] = full[j * n + i];  // the solver reads the upper triangle only
        }
    }
    std::vector<double> ref = ReferenceEigenvalues(full, n);
    // Only this copy is sorted. W must keep its own order, since row i of V belongs to W[i].
    std::vector<double> got(W.begin(), W.end());
    std::sort(got.begin(), got.end());
    // Tolerances scale with the largest eigenvalue magnitude, so one bound serves matrices of any
    // size: a span of 2000 allows an error of 0.2.
    double span = 0;
    for (double r : ref) {
        span = std::max(span, std::fabs(r));
    }
    for (int k = 0; k < n; ++k) {
        EXPECT_NEAR(got[k], ref[k], 1e-4 * span) << what << " eigenvalue " << k;
    }
    // Row i of V is a unit eigenvector of W[i].
    for (int i = 0; i < n; ++i) {
        // The residual is the largest component of A v - W[i] v. The norm is checked too, because
        // a zero vector would have no residual at all.
        double norm = 0, residual = 0;
        for (int r = 0; r < n; ++r) {
            double av = 0;
            for (int c = 0; c < n; ++c) {
                av += full[r * n + c] * V[i * n + c];
            }
            residual = std::max(residual, std::fabs(av - W[i] * V[i * n + r]));
            norm += static_cast<double>(V[i * n + r]) * V[i * n + r];
        }
        EXPECT_NEAR(norm, 1.0, 1e-4) << what << " vector " << i;
        EXPECT_LT(residual, 1e-3 * span) << what << " vector " << i;
    }
}

TEST(JacobiEigen, RandomSymmetricMatricesMatchIndependentSolver)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<float> A(81);
        for (int i = 0; i < 9; ++i) {
            for (int j = i; j < 9; ++j) {
                // Odd trials are 1000 times larger, to show that the solver's accuracy does not
                // hang on the size of the elements.
                A[i * 9 + j] = u(rng) * (trial % 2 ? 1000.0f : 1.0f);
                A[j * 9 + i] = -7.0f;  // never read
            }
        }
        CheckAgainstReference(A, 81 * kRefineRotationFactor, ("uniform trial " + std::to_string(trial)).c_str());
    }
}

TEST(JacobiEigen, NormalMatricesOfTheFitMatchIndependentSolver)
{
    for (int trial = 0; trial < 10; ++trial) {
        // Sizes run from 6 to 69 pairs. Random points in such numbers do have spread, so the
        // division by dev below needs no guard like the one in VectorForms.
        const int n = 6 + 7 * trial;
        Scene scene = MakeScene(n, 0, 0.5, 500 + trial);
        FitMoments m;
        ComputeFitMoments(scene.p1.data(), scene.p2.data(), n, &m);
        float scale[4];
        for (int c = 0; c < 4; ++c) {
            scale[c] = static_cast<float>(n) / m.dev[c];
        }
        std::vector<float> M(81, 0.0f);
        BuildNormalMatrix(scene.p1.data(), scene.p2.data(), n, m.mean, scale, M.data());
        CheckAgainstReference(M, 81 * kRefineRotationFactor, ("normal trial " + std::to_string(trial)).c_str());
    }
}

TEST(JacobiEigen, BudgetAndPivotRules)
{
    // A budget below 1 leaves everything as it was.
    float A[9] = {2, 1, 0, 0, 3, 0.5f, 0, 0, 4};
    float W[3] = {2, 3, 4};
    float V[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    unsigned char scratch[JacobiScratchBytes(3)];
    JacobiPivots pv = JacobiPivotsIn(scratch, 3);
    // The tables hold the largest element right of the diagonal for each row and above it for each
    // column. Row 0 has its 1 in column 1, and column 2 has its 0.5 in row 1.
    InitJacobiPivots(A, 3, &pv, 3);
    EXPECT_EQ(pv.rowArg[0], 1);
    EXPECT_EQ(pv.rowMax[0], 1.0f);
    EXPECT_EQ(pv.colArg[2], 1);
    EXPECT_EQ(pv.colMax[2], 0.5f);
    JacobiEigen(A, 3, W, V, 3, &pv, 3, 0);
    EXPECT_EQ(A[1], 1.0f);
    EXPECT_EQ(W[0], 2.0f);

    // One rotation zeroes the largest element; the tables follow it.
    JacobiEigen(A, 3, W, V, 3, &pv, 3, 1);
    EXPECT_EQ(A[1], 0.0f);
    EXPECT_NEAR(W[0] + W[1], 5.0f, 1e-6f);
    // The rotation turns the block (2, 1; 1, 3) into about 1.38 and 3.62, keeping the sum of 5. It
    // also splits the 0.5 in column 2 into about 0.26 in row 0 and 0.43 in row 1, so the next
    // pivot is (1, 2).
    int k = -1, l = -1;
    FindJacobiPivot(&k, &l, &pv, 3);
    EXPECT_EQ(k, 1);
    EXPECT_EQ(l, 2);

    // Ties: the first row wins; a column replaces it only when strictly larger.
    float T[16] = {0, 2, 0, 2, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0};
    unsigned char s4[JacobiScratchBytes(4)];
    JacobiPivots p4 = JacobiPivotsIn(s4, 4);
    InitJacobiPivots(T, 4, &p4, 4);
    EXPECT_EQ(p4.rowArg[0], 1);
    EXPECT_EQ(p4.colArg[3], 0);
    FindJacobiPivot(&k, &l, &p4, 4);
    EXPECT_EQ(k, 0);
    EXPECT_EQ(l, 1);
    // Only the table is changed here, not T. The new answer shows that the search trusts the
    // tables, so they must be kept current after each rotation.
    p4.colMax[3] = 2.5f;
    FindJacobiPivot(&k, &l, &p4, 4);
    EXPECT_EQ(k, 0);
    EXPECT_EQ(l, 3);

    // A diagonal matrix stops at once: its pivot is 0.
    float D[9] = {5, 0, 0, 0, 1, 0, 0, 0, 3};
    float WD[3] = {5, 1, 3};
    InitJacobiPivots(D, 3, &pv, 3);
    // A null V asks for eigenvalues alone.
    JacobiEigen(D, 3, WD, nullptr, 3, &pv, 3, 100);
    EXPECT_EQ(WD[1], 1.0f);
}

// ---- the linear fit ----

TEST(EstimateHomography, FourCornersOntoSkewedQuadrilateralAreExact)
{
    const float p1[8] = {0, 0, 100, 0, 100, 100, 0, 100};
    const float p2[8] = {10, 5, 120, -3, 130, 110, -4, 95};
    // Both rotation limits must solve four exact pairs: the one named for samples and the one
    // named for the refit.
    for (int factor : {kSampleRotationFactor, kRefineRotationFactor}) {
        HMatrix m = Sentinel();
        unsigned char scratch[kProsacScratchBytes];
        EstimateHomography(p1, p2, 4, &m, factor, scratch);
        EXPECT_NEAR(m.h[8], 1.0f, 1e-6f);
        for (int i = 0; i < 4; ++i) {
            double x, y;
            Apply(m, p1[2 * i], p1[2 * i + 1], &x, &y);
            EXPECT_NEAR(x, p2[2 * i], 1e-3) << "factor " << factor << " corner " << i;
            EXPECT_NEAR(y, p2[2 * i + 1], 1e-3) << "factor " << factor << " corner " << i;
        }
        HMatrix own = Sentinel();
        EstimateHomography(p1, p2, 4, &own, factor, nullptr);
        EXPECT_TRUE(SameMatrix(own, m)) << "own scratch gives the same fit";
    }
}

TEST(EstimateHomography, DegenerateOrUnusableFitsLeaveTheModel)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<float> p1, p2;
        int factor;
    };
    const std::vector<float> quad = {10, 5, 120, -3, 130, 110, -4, 95};
    // When one coordinate is the same in all pairs its deviation is 0, and the scale, count
    // divided by deviation, has no finite value. The remaining rows fail through their input
    // values or through the finished matrix.
    const Case cases[] = {
        {"no points", {}, {}, 2},
        {"all X equal", {5, 0, 5, 10, 5, 20, 5, 30, 5, 45}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 1}, 30},
        {"all y equal", {0, 0, 100, 0, 100, 100, 0, 100}, {1, 7, 2, 7, 3, 7, 4, 7}, 30},
        {"NaN coordinate", {0, 0, 100, 0, nan, 100, 0, 100}, quad, 2},
        {"infinite coordinate", {0, 0, 100, 0, 100, 100, 0, 100}, {10, 5, inf, -3, 130, 110, -4, 95}, 2},
        // No rotations on a centred square: the eigenvector is a unit vector without h8, so
        // h8 comes out exactly 0 and its reciprocal would be infinite.
        {"h8 of zero", {-1, -1, 1, -1, 1, 1, -1, 1}, {-30, -30, 30, -30, 30, 30, -30, 30}, 0},
        // Points on one line fix no plane transform: the fit comes out singular.
        {"four collinear pairs", {0, 0, 10, 10, 20, 20, 30, 30}, {5, 1, 15, 11, 25, 21, 35, 31}, 2},
        {"four collinear pairs, refit", {0, 0, 10, 10, 20, 20, 30, 30}, {5, 1, 15, 11, 25, 21, 35, 31}, 30},
    };
    for (const Case& c : cases) {
        HMatrix m = Sentinel();
        EstimateHomography(c.p1.data(), c.p2.data(), static_cast<int>(c.p1.size() / 2), &m, c.factor, nullptr);
        EXPECT_TRUE(SameMatrix(m, Sentinel())) << c.name;
        PointPairSet set = {const_cast<float*>(c.p1.data()), const_cast<float*>(c.p2.data()),
                            static_cast<int>(c.p1.size() / 2)};
        // The refit returns 0 even when it rejects the fit, so the return value does not tell a
        // caller whether the model was written. The null set below is the case that gives a
        // nonzero result.
        if (c.factor == kRefineRotationFactor) {
            EXPECT_EQ(RefineHomography(&set, &m, nullptr), 0) << c.name;
            EXPECT_TRUE(SameMatrix(m, Sentinel())) << c.name;
        }
    }
    HMatrix m = Sentinel();
    EXPECT_NE(RefineHomography(nullptr, &m, nullptr), 0);
}

// ---- PROSAC ----

constexpr StRansacParams kRoadParams = {150, 3.0f, 0.9995f, (720 / 10) * (720 / 10)};

TEST_F(PoolTest, ProsacAndRefitRecoverTheHomographyAndDropEveryOutlier)
{
    const Scene original = MakeScene(200, 60, 0.3, 7);  // 140 inliers first, then 60 outliers
    Scene scene = original;
    PointPairSet set = scene.Set();
    HMatrix untouched = Sentinel();
    ASSERT_EQ(ProsacEstimation(&set, &untouched, &kRoadParams), 0);
    EXPECT_TRUE(SameMatrix(untouched, Sentinel())) << "PROSAC does not write the model";
    // 133 is 95% of the 140 inliers. A hypothesis comes from four noisy pairs, so a few good pairs
    // may fall outside the threshold.
    EXPECT_GE(ExpectOnlyInliersKept(original, set), 133);
    EXPECT_EQ(LogLines("fin iter:").size(), 1u);
    EXPECT_TRUE(LogContains("maxGoodCount:" + std::to_string(set.count)));

    HMatrix fitted = Sentinel();
    unsigned char scratch[kProsacScratchBytes];
    ASSERT_EQ(RefineHomography(&set, &fitted, scratch), 0);
    double truth[9];
    TruthMatrix(truth);
    EXPECT_LT(CornerError(fitted, truth, kWidth, kHeight), 0.5);
    EXPECT_NEAR(fitted.h[8], 1.0f, 1e-6f);
    // All three allocations belong to PROSAC; with scratch supplied by the caller, the refit adds
    // none.
    EXPECT_EQ(testhost::Counters().mallocCalls, 3);
}

TEST_F(PoolTest, ProsacHypothesesWithTheSameRangeDrawTheSameSample)
{
    // count 10: hypotheses 2, 3 and 4 all draw from the whole set.
    const Scene original = MakeScene(10, 3, 0.3, 21);
    Scene scene = original;
    PointPairSet set = scene.Set();
    const int iters = 5;
    const int minDistance = 100;
    // One row of 10 mask bytes and one count per hypothesis; hypothesis h writes from h * 10.
    std::vector<unsigned char> mask(iters * 10, 0);
    std::vector<uint16_t> counts(iters, 0);
    unsigned char scratch[kProsacScratchBytes];
    for (int h = 0; h < iters; ++h) {
        // Each hypothesis starts again from the seed, so its sample depends only on the range it
        // draws from. Equal ranges must then give equal rows.
        uint64_t s = kMwcSeed;
        ASSERT_EQ(ProsacHypothesis(&set, &s, h, minDistance, mask.data(), counts.data(), scratch, 3.0f), 0) << h;
        EXPECT_NE(s, kMwcSeed);
    }
    for (int h = 3; h < iters; ++h) {
        EXPECT_TRUE(std::equal(mask.begin() + 20, mask.begin() + 30, mask.begin() + h * 10)) << h;
        EXPECT_EQ(counts[h], counts[2]);
    }
    // Every hypothesis counts over all pairs, not only its range.
    int best = 0;
    // The strict comparison keeps the earliest of equal counts, the same rule PROSAC follows, so
    // best can be compared with its log line.
    for (int h = 0; h < iters; ++h) {
        EXPECT_EQ(counts[h], std::count(mask.begin() + h * 10, mask.begin() + h * 10 + 10, 1));
        if (counts[h] > counts[best]) {
            best = h;
        }
    }

    // Hypothesis 0 samples among the first 8 of 12 exact pairs and still counts all 12.
    Scene exact = MakeScene(12, 0, 0.0, 22);
    PointPairSet all = exact.Set();
    std::vector<unsigned char> row(12, 0);
    uint16_t count0 = 0;
    uint64_t s = kMwcSeed;
    ASSERT_EQ(ProsacHypothesis(&all, &s, 0, minDistance, row.data(), &count0, scratch, 3.0f), 0);
    EXPECT_EQ(count0, 12);

    StRansacParams params = {iters, 3.0f, 0.9995f, minDistance};
    ASSERT_EQ(ProsacEstimation(&set, nullptr, &params), 0);
    EXPECT_TRUE(LogContains("fin iter:" + std::to_string(best) + ", maxGoodCount:" + std::to_string(counts[best])));
    ASSERT_EQ(set.count, counts[best]);
    // i walks the original pairs and j the kept ones; j advances only where the winning mask is
    // set.
    int j = 0;
    for (int i = 0; i < 10; ++i) {
        if (mask[best * 10 + i]) {
            EXPECT_EQ(set.points1[2 * j], original.p1[2 * i]) << "kept pairs keep their order";
            EXPECT_EQ(set.points2[2 * j + 1], original.p2[2 * i + 1]);
            ++j;
        }
    }
}

TEST_F(PoolTest, ProsacTiesGoToTheEarliestHypothesis)
{
    // The pairs are exact, so a hypothesis from any well-spread sample explains all 30 and ties
    // are certain to matter.
    Scene scene = MakeScene(30, 0, 0.0, 5);
    PointPairSet set = scene.Set();
    StRansacParams params = {12, 3.0f, 0.9995f, 2304};
    ASSERT_EQ(ProsacEstimation(&set, nullptr, &params), 0);
    EXPECT_EQ(set.count, 30);
    EXPECT_TRUE(LogContains("fin iter:0, maxGoodCount:30"));
}

TEST_F(PoolTest, ProsacWithoutUsableSamplesKeepsNothingAndWarns)
{
    struct Case {
        const char* name;
        std::vector<float> p1;
        int minDistance;
    };
    std::vector<float> line, packed, three = {0, 0, 500, 0, 0, 400};
    // The line has a point every 50 px, so only its collinearity rules it out. The packed points
    // span 8 by 9 px, a squared distance of at most 145 against the required 2304.
    for (int i = 0; i < 20; ++i) {
        line.insert(line.end(), {10.0f + 40.0f * i, 20.0f + 30.0f * i});
        packed.insert(packed.end(), {300.0f + (i % 5) * 2.0f, 200.0f + (i / 5) * 3.0f});
    }
    const Case cases[] = {
        {"collinear", line, 0},
        {"inside the minimum distance", packed, 2304},
        {"three pairs", three, 0},
    };
    for (const Case& c : cases) {
        ClearLog();
        // The second points are the first shifted by 3 px, so a valid mapping exists and the
        // failure comes from choosing samples, not from bad matches.
        std::vector<float> p1 = c.p1, p2 = c.p1;
        for (float& v : p2) {
            v += 3.0f;
        }
        PointPairSet set = {p1.data(), p2.data(), static_cast<int>(p1.size() / 2)};
        StRansacParams params = {20, 3.0f, 0.9995f, c.minDistance};
        // Without a usable sample PROSAC empties the set, whereas a failed selection in RANSAC
        // leaves the count as it was.
        EXPECT_EQ(ProsacEstimation(&set, nullptr, &params), 1003) << c.name;
        EXPECT_EQ(set.count, 0) << c.name;
        EXPECT_TRUE(LogContains("fin iter:0, maxGoodCount:0")) << c.name;
        EXPECT_EQ(testhost::Counters().liveBlocks, 0) << c.name;
    }
}

TEST_F(PoolTest, ProsacRefusesEmptySetsAndIterationLimitsWithTheSetUntouched)
{
    struct Case {
        const char* name;
        int count;
        int maxIters;
        // The number of allocations allowed before one is refused: 0 refuses the first, 2 the
        // third, and -1 refuses none.
        int failMallocAfter;
    };
    const Case cases[] = {
        {"empty set", 0, 150, -1},
        {"no iterations", 50, 0, -1},
        {"negative iterations", 50, -4, -1},
        {"negative count", -3, 150, -1},
        {"mask refused", 50, 150, 0},
        {"scratch refused", 50, 150, 2},
    };
    for (const Case& c : cases) {
        ClearLog();
        testhost::MemoryFaults faults;
        faults.failMallocAfter = c.failMallocAfter;
        testhost::SetMemoryFaults(faults);
        const Scene original = MakeScene(50, 10, 0.3, 9);
        Scene scene = original;
        PointPairSet set = scene.Set();
        set.count = c.count;
        const StRansacParams params = {c.maxIters, 3.0f, 0.9995f, 100};
        // Invalid counts and iteration limits share the status and the log message of a refused
        // allocation, so a caller cannot tell them apart.
        EXPECT_EQ(ProsacEstimation(&set, nullptr, &params), -1000) << c.name;
        EXPECT_TRUE(LogContains("malloc memory error")) << c.name;
        EXPECT_EQ(set.count, c.count) << c.name;
        EXPECT_EQ(scene.p1, original.p1) << c.name;
        EXPECT_EQ(scene.p2, original.p2) << c.name;
        EXPECT_EQ(testhost::Counters().liveBlocks, 0) << c.name;
        testhost::SetMemoryFaults(testhost::MemoryFaults());
    }
    EXPECT_EQ(ProsacEstimation(nullptr, nullptr, &kRoadParams), -989);
    // Inlier counts are 16-bit: larger sets are refused before anything is allocated.
    std::vector<float> big(2 * 65536, 1.0f);
    // 65536 is one more than a 16-bit count can hold. Both pointers may share one array because
    // the call must return before using it.
    PointPairSet huge = {big.data(), big.data(), 65536};
    const int calls = testhost::Counters().mallocCalls;
    EXPECT_EQ(ProsacEstimation(&huge, nullptr, &kRoadParams), -989);
    EXPECT_EQ(huge.count, 65536);
    EXPECT_EQ(testhost::Counters().mallocCalls, calls);
}

// ---- RANSAC ----

int ExpectedIterations(int count, int good, float confidence)
{
    // Iterations needed to draw four inliers at once with the given confidence. For 140 good of
    // 200, q is 0.7 and 1 - q^4 is 0.7599; log(0.0005) / log(0.7599) is about 27.7, which rounds
    // to 28. The count of good pairs must be above 0, or the divisor becomes log(1) = 0.
    float q = 1.0f - static_cast<float>(count - good) / static_cast<float>(count);
    float denom = static_cast<float>(1.0 - std::pow(static_cast<double>(q), 4.0));
    float num = std::log(1.0f - confidence);
    return static_cast<int>(std::trunc(static_cast<double>(num / std::log(denom)) + 0.5));
}

TEST(Ransac, RecoversTheHomographyWithAnAdaptiveIterationCount)
{
    const Scene original = MakeScene(200, 60, 0.3, 7);
    Scene scene = original;
    PointPairSet set = scene.Set();
    std::vector<unsigned char> work(RansacWorkBytes(200), 0xA5);  // masks arrive dirty
    HMatrix model = Sentinel();
    StRansacParams params = {1000, 3.0f, 0.9995f, 0};
    int iterations = -1;
    ASSERT_EQ(RansacEstimation(&set, &model, &params, work.data(), &iterations), 0);
    EXPECT_FALSE(SameMatrix(model, Sentinel()));
    EXPECT_GE(ExpectOnlyInliersKept(original, set), 133);
    // The count drops from 1000 to what the final inlier share asks for (28 at 70%).
    EXPECT_GE(iterations, ExpectedIterations(200, set.count, 0.9995f));
    EXPECT_LT(iterations, 60);

    double truth[9];
    TruthMatrix(truth);
    HMatrix fitted = model;
    // The refit takes its scratch from the work area, starting 400 bytes in, twice the number of
    // pairs. RANSAC has returned by then, so that space is free to reuse.
    ASSERT_EQ(RefineHomography(&set, &fitted, work.data() + 400), 0);
    EXPECT_LT(CornerError(fitted, truth, kWidth, kHeight), 0.5);

    // The iteration count never grows: a small start is kept.
    scene = original;
    // The first run filtered the set, so both the pairs and the count must be restored before
    // running again.
    set = scene.Set();
    params.maxIters = 3;
    ASSERT_EQ(RansacEstimation(&set, &model, &params, work.data(), &iterations), 0);
    EXPECT_EQ(iterations, 3);
}

TEST(Ransac, StopsAfterTheFirstModelThatExplainsEveryPair)
{
    Scene scene = MakeScene(50, 0, 0.0, 13);
    PointPairSet set = scene.Set();
    std::vector<unsigned char> work(RansacWorkBytes(50), 0);
    HMatrix model = Sentinel();
    // The limit of a million makes the early stop visible: with every pair an inlier, the
    // iteration formula asks for no further rounds.
    StRansacParams params = {1000000, 3.0f, 0.9995f, 0};
    int iterations = -1;
    ASSERT_EQ(RansacEstimation(&set, &model, &params, work.data(), &iterations), 0);
    EXPECT_EQ(iterations, 1);
    EXPECT_EQ(set.count, 50);
    double truth[9];
    TruthMatrix(truth);
    EXPECT_LT(CornerError(model, truth, kWidth, kHeight), 0.05);
}

TEST(Ransac, FailedSelectionReturnsAtOnceWithTheSetUnchanged)
{
    std::vector<float> p1, p2;
    for (int i = 0; i < 20; ++i) {
        p1.insert(p1.end(), {300.0f + i * 5.0f, 200.0f + (i % 3) * 4.0f});  // all within 141 px
        p2.insert(p2.end(), {310.0f + i * 5.0f, 190.0f + (i % 3) * 4.0f});
    }
    const std::vector<float> before = p1;
    // With 20 pairs the points lie too close together, although the parameters carry a minimum
    // distance of 0. With 3 or 0 pairs there are not four to choose.
    for (int count : {20, 3, 0}) {
        PointPairSet set = {p1.data(), p2.data(), count};
        std::vector<unsigned char> work(RansacWorkBytes(20), 0);
        HMatrix model = Sentinel();
        StRansacParams params = {100, 3.0f, 0.9995f, 0};
        testing::internal::CaptureStdout();
        EXPECT_EQ(RansacEstimation(&set, &model, &params, work.data()), 1003) << count;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Ransac GetSelectionSet failed\n") << count;
        EXPECT_EQ(set.count, count);
        EXPECT_EQ(p1, before);
        EXPECT_TRUE(SameMatrix(model, Sentinel()));
    }
}

TEST(Ransac, NoImprovingHypothesisKeepsNothing)
{
    // Five pairs, every one moved its own way: no 4-pair model explains a fifth.
    std::vector<float> p1 = {0, 0, 400, 0, 400, 400, 0, 400, 200, 700};
    std::vector<float> p2 = {0, 0, 400, 0, 400, 400, 0, 400, 260, 610};
    // With 0 iterations nothing is tried at all. With 40, a model that fits just its own four
    // pairs, such as the identity here, does not count as an improvement; it leaves the fifth pair
    // about 108 px off.
    for (int maxIters : {0, 40}) {
        std::vector<float> a = p1, b = p2;
        PointPairSet set = {a.data(), b.data(), 5};
        std::vector<unsigned char> work(RansacWorkBytes(5), 1);
        HMatrix model = Sentinel();
        StRansacParams params = {maxIters, 3.0f, 0.9995f, 0};
        // Finding no improving model is still reported as success, so callers have to look at the
        // count, which is 0 here.
        EXPECT_EQ(RansacEstimation(&set, &model, &params, work.data()), 0) << maxIters;
        EXPECT_EQ(set.count, 0) << maxIters;
        EXPECT_TRUE(SameMatrix(model, Sentinel())) << maxIters;
    }
}

}  // namespace
