// How a matrix held by R is seen by the R-free cores: in place, as its
// owner stores it (compressed by column or by row, dense, or row-packed).
// Shared by the checks (matrix_check.h) and the products (products.h).
#ifndef NURO_MATRIX_H
#define NURO_MATRIX_H

namespace nuro {

// How the caller holds an m x n matrix.
enum class Storage {
  kColumns,   // compressed by column (a dgCMatrix): lines are columns
  kRows,      // compressed by row (a dgRMatrix, or a row-packed list):
              // lines are rows
  kDense,     // column-major doubles (a base matrix, a dgeMatrix)
  kDenseInt,  // column-major 32-bit integers (an integer base matrix)
};

// A compressed matrix: `lines` lines, line k holding the entries
// ptr[k] .. ptr[k + 1] - 1, entry l at other index idx[l] - base (0-based
// from there) with value val[l]. Within a line the entries stand in the
// order that the products follow.
struct Lines {
  int lines = 0;
  int span = 0;  // the range of the other index: 0 .. span - 1
  const int* ptr = nullptr;
  const int* idx = nullptr;
  int base = 0;
  const double* val = nullptr;
};

struct MatrixView {
  Storage storage = Storage::kRows;
  int m = 0, n = 0;
  Lines lines;                    // kColumns, kRows
  const double* dense = nullptr;  // kDense: a(i, j) at dense[i + j * m]
  const int* dense_int = nullptr;  // kDenseInt, the same layout
};

}  // namespace nuro

#endif  // NURO_MATRIX_H
