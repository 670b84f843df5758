// Eigen decomposition of a small symmetric matrix by Jacobi rotations. The pivot is found from
// kept tables of the largest off-diagonal magnitude of every row and column of the upper
// triangle; only the tables of the two rotated indices are recomputed after a rotation.
// Only the upper triangle of A is read and written.
#pragma once
#include <cstdint>

// Four tables of n entries. On equal magnitudes the first index wins.
struct JacobiPivots {
    float* rowMax;    // row k < n-1: largest |A[k][j]| over j > k
    int32_t* rowArg;  // that j
    float* colMax;    // column k > 0: largest |A[i][k]| over i < k
    int32_t* colArg;  // that i
};

// Bytes the tables take for n x n; a block holding them needs 3 more for the alignment.
constexpr int JacobiPivotBytes(int n) { return 16 * n; }
constexpr int JacobiScratchBytes(int n) { return JacobiPivotBytes(n) + 3; }

// Lays the tables out in `block` from its first 4-byte boundary.
JacobiPivots JacobiPivotsIn(void* block, int n);

// Fills every table entry from A (rows 0..n-2, columns 1..n-1).
void InitJacobiPivots(const float* A, int astride, JacobiPivots* pivots, int n);

// Recomputes the row and column entries of indices k and then l over the current A.
void UpdateJacobiPivots(const float* A, int astride, int k, int l, JacobiPivots* pivots, int n);

// The pivot (k < l) of the largest kept magnitude: rows first, a column replaces it only when
// strictly larger.
void FindJacobiPivot(int* k, int* l, const JacobiPivots* pivots, int n);

// Diagonalises A in place with at most `budget` rotations. Before the call W holds the diagonal
// of A, V (rows, may be null) the identity and the tables InitJacobiPivots' values; after it W
// holds the eigenvalues and row i of V the eigenvector of W[i]. Stops early when the pivot's
// magnitude is at most 2^-52; returns at once for a budget below 1.
void JacobiEigen(float* A, int astride, float* W, float* V, int vstride, JacobiPivots* pivots, int n,
                 int budget);
