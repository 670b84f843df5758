/*
 * Diagonalises a small symmetric matrix by repeatedly zeroing one large off-diagonal entry.
 * JacobiEigen takes the pivot from the tables through FindJacobiPivot, rotates the two indices in
 * A, W and V, and has UpdateJacobiPivots refresh the tables before the next search. The caller
 * must have laid out and filled the tables first, with JacobiPivotsIn and InitJacobiPivots. The
 * diagonal of A is never read or written here; W carries it throughout.
 */
#include "registration/jacobi_eigen.h"

#include <cmath>
#include <cstddef>

namespace {

constexpr float kJacobiStop = 2.220446e-16f;  // 2^-52

// Needs k below n - 1, since the entry right of the diagonal is read before the loop;
// RecomputeIndex guards this.
void RecomputeRow(const float* A, int astride, int k, JacobiPivots* pivots, int n)
{
    const float* row = A + static_cast<ptrdiff_t>(k) * astride;
    int arg = k + 1;
    float best = std::fabs(row[arg]);
    for (int j = k + 2; j < n; ++j) {
        float v = std::fabs(row[j]);
        if (v > best) {
            best = v;
            arg = j;
        }
    }
    pivots->rowMax[k] = best;
    pivots->rowArg[k] = arg;
}

void RecomputeColumn(const float* A, int astride, int k, JacobiPivots* pivots)
{
    int arg = 0;
    float best = std::fabs(A[k]);
    for (int i = 1; i < k; ++i) {
        float v = std::fabs(A[static_cast<ptrdiff_t>(i) * astride + k]);
        if (v > best) {
            best = v;
            arg = i;
        }
    }
    pivots->colMax[k] = best;
    pivots->colArg[k] = arg;
}

void RecomputeIndex(const float* A, int astride, int index, JacobiPivots* pivots, int n)
{
    if (index < n - 1) {
        RecomputeRow(A, astride, index, pivots, n);
    }
    if (index > 0) {
        RecomputeColumn(A, astride, index, pivots);
    }
}

inline void Rotate(float* a, float* b, float cs, float sn)
{
    float x = *a;
    float y = *b;
    *a = x * cs - y * sn;
    *b = x * sn + y * cs;
}

}  // namespace

JacobiPivots JacobiPivotsIn(void* block, int n)
{
    // Rounds the address up to a multiple of 4, skipping at most 3 bytes: an address ending in 5
    // moves to 8, one ending in 8 stays.
    uintptr_t start = (reinterpret_cast<uintptr_t>(block) + 3u) & ~static_cast<uintptr_t>(3u);
    JacobiPivots pivots;
    pivots.rowMax = reinterpret_cast<float*>(start);
    pivots.rowArg = reinterpret_cast<int32_t*>(pivots.rowMax + n);
    pivots.colMax = reinterpret_cast<float*>(pivots.rowArg + n);
    pivots.colArg = reinterpret_cast<int32_t*>(pivots.colMax + n);
    return pivots;
}

void InitJacobiPivots(const float* A, int astride, JacobiPivots* pivots, int n)
{
    for (int k = 0; k < n; ++k) {
        RecomputeIndex(A, astride, k, pivots, n);
    }
}

void UpdateJacobiPivots(const float* A, int astride, int k, int l, JacobiPivots* pivots, int n)
{
    RecomputeIndex(A, astride, k, pivots, n);
    RecomputeIndex(A, astride, l, pivots, n);
}

void FindJacobiPivot(int* k, int* l, const JacobiPivots* pivots, int n)
{
    int row = 0;
    float best = pivots->rowMax[0];
    for (int i = 1; i < n - 1; ++i) {
        if (pivots->rowMax[i] > best) {
            best = pivots->rowMax[i];
            row = i;
        }
    }
    int column = pivots->rowArg[row];
    for (int i = 1; i < n; ++i) {
        if (pivots->colMax[i] > best) {
            row = pivots->colArg[i];
            column = i;
            best = pivots->colMax[i];
        }
    }
    *k = row;
    *l = column;
}

void JacobiEigen(float* A, int astride, float* W, float* V, int vstride, JacobiPivots* pivots, int n,
                 int budget)
{
    if (budget < 1 || n < 2) {
        return;
    }
    auto at = [A, astride](int i, int j) -> float& { return A[static_cast<ptrdiff_t>(i) * astride + j]; };
    for (int iter = 0; iter < budget; ++iter) {
        int k = 0;
        int l = 1;
        FindJacobiPivot(&k, &l, pivots, n);
        float p = at(k, l);
        if (std::fabs(p) <= kJacobiStop) {
            return;
        }
        // Half the diagonal difference and the pivot fix the angle. For W[k] = W[l] = 2 and p = 1,
        // y is 0, t is 1 and cs = sn = 0.707; the shift p * p / t is 1, giving eigenvalues 1 and
        // 3. Since p is not zero here, neither t nor s can be.
        float y = (W[l] - W[k]) * 0.5f;
        float t = std::fabs(y) + static_cast<float>(std::hypot(static_cast<double>(p), static_cast<double>(y)));
        float s = static_cast<float>(std::hypot(static_cast<double>(p), static_cast<double>(t)));
        float cs = t / s;
        float sn = p / s;
        t = (p * p) / t;
        // With the larger diagonal value at k the shift changes sign, so that value still grows: 3
        // and 1 with p = 1 become 3.414 and 0.586.
        if (y < 0) {
            sn = -sn;
            t = -t;
        }
        at(k, l) = 0;
        W[k] -= t;
        W[l] += t;
        // Three loops keep every access inside the upper triangle: for i below k both entries lie
        // in row i, between k and l one lies in row k and the other in column l, and beyond l they
        // lie in rows k and l.
        for (int i = 0; i < k; ++i) {
            Rotate(&at(i, k), &at(i, l), cs, sn);
        }
        for (int i = k + 1; i < l; ++i) {
            Rotate(&at(k, i), &at(i, l), cs, sn);
        }
        for (int i = l + 1; i < n; ++i) {
            Rotate(&at(k, i), &at(l, i), cs, sn);
        }
        if (V != nullptr) {
            float* vk = V + static_cast<ptrdiff_t>(k) * vstride;
            float* vl = V + static_cast<ptrdiff_t>(l) * vstride;
            for (int i = 0; i < n; ++i) {
                Rotate(&vk[i], &vl[i], cs, sn);
            }
        }
        // Each entry the rotation changed lies in a row or column of k or l, so refreshing these
        // two indices takes in all new values.
        UpdateJacobiPivots(A, astride, k, l, pivots, n);
    }
}
