// R glue shared by the solvers: a matrix as lsqr.R hands it over, read in
// place and checked in one native pass (matrix_check.h), the report of a
// fault for R to word, and scratch memory from R's transient allocator.
#ifndef NURO_MATRIX_R_H
#define NURO_MATRIX_R_H

#include <R.h>
#include <Rinternals.h>

#include <cstddef>

#include "sparse/matrix.h"
#include "sparse/matrix_check.h"

namespace nuro {

// How lsqr.R hands over a matrix: list(kind, dim, p, idx, x).
enum FormKind {
  kFormColumns = 1,  // dgCMatrix: p = @p (n + 1), idx = @i, x = @x
  kFormRows = 2,     // dgRMatrix: p = @p (m + 1), idx = @j, x = @x
  kFormPacked = 3,   // row-packed list: idx = iw (integer), x = rw
  kFormDense = 4,    // dense: x = the m * n values (double or integer)
};

// The forms' kinds (contract$lsq$forms), with the operator of R functions
// (operator_r.h).
SEXP form_table();

// The faults of a check by code (contract$lsq$faults): the names that
// R words, Fault::kNone left out.
SEXP fault_table();

struct Form {
  MatrixView view;
  MatrixCheck check;
};

// Reads and checks the form list(kind, dim, p, idx, x) on `threads`
// threads; the matrix is read in place (only the row offsets of a
// row-packed list are built, into R's transient memory).
Form read_form(SEXP a, int threads);

// list(fault, position, value, what): what lsqr.R turns into an error
// message; `what` names the argument ("A", "b", "x0", "x").
SEXP fault_result(const MatrixCheck& c, const char* what = "A");

// The check of a double argument: every value finite.
MatrixCheck check_values(SEXP x, int threads);

// n doubles (at least one) from R's transient memory, freed when the .Call
// returns or is unwound.
double* doubles(std::ptrdiff_t n);

}  // namespace nuro

#endif  // NURO_MATRIX_R_H
