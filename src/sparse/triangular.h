// Solves with a triangular matrix held by R, read in place: T^-1 v and
// T^-T u for a matrix compressed by column (a dtCMatrix, or the R of a
// sparse QR), a dense column-major one (a dtrMatrix), or a diagonal (a
// Diagonal), upper or lower, with a unit or a stored diagonal. They apply
// a right preconditioner M of least squares (A M^-1 y = b, x = M^-1 y)
// inside the products of an iteration.
//
// The arithmetic of each solve is fixed (the column form for T^-1, the
// dot form for T^-T, see triangular.cpp), and the threaded dense solve
// follows it element by element, so that the bits never depend on the
// thread count.
#ifndef NURO_TRIANGULAR_H
#define NURO_TRIANGULAR_H

#include <cstddef>

namespace nuro {

enum class TriangularStorage {
  kColumns,   // compressed by column: ptr (n + 1), idx (0-based rows), val
  kDense,     // column-major: T(i, j) at val[i + j * ld]
  kDiagonal,  // val holds the n diagonal entries (none when unit)
};

struct Triangular {
  TriangularStorage storage = TriangularStorage::kDiagonal;
  int n = 0;
  bool upper = true;
  bool unit = false;  // a unit diagonal, not stored
  const int* ptr = nullptr;
  const int* idx = nullptr;
  const double* val = nullptr;
  std::ptrdiff_t ld = 0;  // kDense: the leading dimension, >= n
};

// What check_triangular() can find wrong, in the order of the codes R
// words (precondition_r.cpp serves their names).
enum class TriangularFault {
  kNone = 0,
  kPointers,        // ptr not 0, nondecreasing, ending at the entry count
  kIndexRange,      // a row index outside 0 .. n - 1
  kIndexOrder,      // row indices not strictly increasing in a column
  kOutside,         // an entry on the other side of the diagonal
  kDiagonalMissing, // a stored diagonal entry absent
  kDiagonalStored,  // a diagonal entry stored in a unit-diagonal matrix
  kZeroDiagonal,    // a zero on the diagonal: T is singular
  kNotFinite,       // an entry that is NaN or infinite
};

struct TriangularCheck {
  TriangularFault fault = TriangularFault::kNone;
  std::ptrdiff_t position = 0;  // 1-based: the entry, or the column
};

// Checks that t is what the solves below assume: a well-formed,
// nonsingular triangle of finite values; entries of a dense matrix's
// other triangle (and its diagonal when unit) are not read. The count of
// stored entries of a compressed matrix is `entries`.
TriangularCheck check_triangular(const Triangular& t, std::ptrdiff_t entries);

// v := T^-1 v (transposed false) or v := T^-T v (transposed true), in
// place, on up to `threads` threads; t must have passed the check.
void triangular_solve(const Triangular& t, bool transposed, double* v,
                      int threads);

// A right preconditioner M = S P' for the triangle S = T (or S = T' when
// `transposed`, as for a Cholesky factor L of P' A'A P, M = L' P') and the
// permutation P whose column k is e_perm[k] (`perm`: n 0-based indices;
// none: P = I), as for the R of a pivoted QR A P = Q R, M = R P'. Then
// M^-1 y = P (S^-1 y) and M^-T u = S^-T (P' u).
struct RightFactor {
  Triangular t;
  bool transposed = false;  // M holds T' rather than T
  const int* perm = nullptr;
};

// v := M^-1 v (inverse_transpose false) or v := M^-T v, with n scratch
// doubles (unused without a permutation), on up to `threads` threads.
void solve_m(const RightFactor& f, bool inverse_transpose, double* v,
             double* scratch, int threads);

}  // namespace nuro

#endif  // NURO_TRIANGULAR_H
