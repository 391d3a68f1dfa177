// Checks of a matrix held by R, in one pass over its arrays
// (matrix_check.cpp): the structure of compressed storage, the row counts
// of a row-packed matrix, and finite values, with the first fault found.
// Entries are checked in parallel blocks of lines; the first fault is that
// of the first block with one, so the report does not depend on the threads.
#ifndef NURO_MATRIX_CHECK_H
#define NURO_MATRIX_CHECK_H

#include <cstddef>

#include "sparse/matrix.h"

namespace nuro {

// The first fault that a check finds, with the position (from 1) and the
// value it concerns; kNone when the matrix is sound.
enum class Fault {
  kNone,
  kPointerLength,  // the pointer array does not hold lines + 1 entries
  kPointerStart,   // ptr[0] is not 0
  kPointerOrder,   // ptr decreases at `position`
  kPointerEnd,     // ptr[lines] differs from the number of indices
  kValueLength,    // the values are not one per index
  kIndexRange,     // index `position` lies outside 0 .. span - 1
  kIndexOrder,     // index `position` does not increase within its line
  kCountNegative,  // row count `position` is negative (row-packed)
  kCountsTooMany,  // rows plus counts pass the 32-bit range (row-packed)
  kIndexCount,     // iw does not hold m counts plus one index per entry
  kNotFinite,      // value `position` is NA, NaN or infinite
};

struct MatrixCheck {
  Fault fault = Fault::kNone;
  double position = 0.0;  // from 1, within the array concerned
  double value = 0.0;
  double max_abs = 0.0;   // largest magnitude of the values (sound only)
};

// Checks compressed storage in one pass over ptr, idx and val: ptr holds
// lines + 1 nondecreasing offsets from 0 to nnz = idx_len = val_len, every
// index lies in range, indices increase strictly within each line when
// `increasing`, and every value is finite. Lines run in parallel blocks.
MatrixCheck check_lines(const Lines& a, std::ptrdiff_t ptr_len,
                        std::ptrdiff_t idx_len, std::ptrdiff_t val_len,
                        bool increasing, int threads);

// Checks a row-packed matrix: iw holds m row counts (>= 0) followed by one
// column index (1..n) per entry, rw one finite value per entry; fills
// ptr[0..m] with the row offsets (ptr from the caller, m + 1 ints).
MatrixCheck check_row_packed(int m, int n, const int* iw,
                             std::ptrdiff_t iw_len, const double* rw,
                             std::ptrdiff_t rw_len, int* ptr, int threads);

// Checks that the len values of a dense matrix are finite (integer: not
// NA) and finds their largest magnitude.
MatrixCheck check_dense(const double* a, std::ptrdiff_t len, int threads);
MatrixCheck check_dense_int(const int* a, std::ptrdiff_t len, int threads);

// Largest magnitude of n values (finite by then).
double max_abs(const double* x, std::ptrdiff_t n);

}  // namespace nuro

#endif  // NURO_MATRIX_CHECK_H
