// R glue shared by the solvers: matrix forms and their faults (see
// matrix_r.h).
#include "matrix_r.h"

#include "lists_r.h"
#include "operator_r.h"

namespace nuro {

namespace {

// Reads only the first value of element k. k counts from 0, while the message adds 1 to count as R
// does: k = 0 is reported as element 1.
int int_element(SEXP list, int k) {
  SEXP e = VECTOR_ELT(list, k);
  if (TYPEOF(e) != INTSXP || XLENGTH(e) < 1) {
    Rf_error("internal: element %d of the matrix form must be an integer",
             k + 1);
  }
  return INTEGER(e)[0];
}

}  // namespace

// A malformed list raises an R error and does not return, whereas a fault in the matrix data comes
// back in f.check, so callers must test check.fault before using the view. The view points into
// the vectors of `a`, which must stay reachable as long as the form is in use.
Form read_form(SEXP a, int threads) {
  if (TYPEOF(a) != VECSXP || XLENGTH(a) != 5) {
    Rf_error("internal: the matrix form must be a list of 5");
  }
  Form f;
  MatrixView& v = f.view;
  const int kind = int_element(a, 0);
  SEXP dim = VECTOR_ELT(a, 1);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[0] < 0 ||
      INTEGER(dim)[1] < 0) {
    Rf_error("internal: the matrix form needs two dimensions");
  }
  v.m = INTEGER(dim)[0];
  v.n = INTEGER(dim)[1];
  SEXP p = VECTOR_ELT(a, 2), idx = VECTOR_ELT(a, 3), x = VECTOR_ELT(a, 4);
  if (kind == kFormDense) {
    // Formed in double because m * n can pass the int range: 50000 x 50000 is 2.5e9, above
    // 2147483647.
    const double len = static_cast<double>(v.m) * v.n;
    if ((TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) ||
        static_cast<double>(XLENGTH(x)) != len) {
      Rf_error("internal: a dense matrix needs its m * n values");
    }
    // Integer values keep a storage kind of their own, which spares a converted copy.
    if (TYPEOF(x) == REALSXP) {
      v.storage = Storage::kDense;
      v.dense = REAL(x);
      f.check = check_dense(v.dense, XLENGTH(x), threads);
    } else {
      v.storage = Storage::kDenseInt;
      v.dense_int = INTEGER(x);
      f.check = check_dense_int(v.dense_int, XLENGTH(x), threads);
    }
    return f;
  }
  if (TYPEOF(idx) != INTSXP || TYPEOF(x) != REALSXP) {
    Rf_error("internal: a sparse matrix needs integer indices and double "
             "values");
  }
  if (kind == kFormPacked) {
    v.storage = Storage::kRows;
    // Widened before the 1 is added, so that m = 2147483647 does not overflow.
    int* ptr = reinterpret_cast<int*>(
        R_alloc(static_cast<std::size_t>(v.m) + 1, sizeof(int)));
    f.check = check_row_packed(v.m, v.n, INTEGER(idx), XLENGTH(idx),
                                     REAL(x), XLENGTH(x), ptr, threads);
    v.lines.lines = v.m;
    v.lines.span = v.n;
    v.lines.ptr = ptr;
    // The column indices follow the first m integers: with m = 3 they begin at INTEGER(idx)[3].
    // They stay 1-based as stored, hence base 1 below.
    v.lines.idx = INTEGER(idx) + v.m;
    v.lines.base = 1;
    v.lines.val = REAL(x);
    return f;
  }
  if (kind != kFormColumns && kind != kFormRows) {
    Rf_error("internal: unknown matrix form %d", kind);
  }
  if (TYPEOF(p) != INTSXP) Rf_error("internal: `p` must be an integer");
  const bool by_column = kind == kFormColumns;
  v.storage = by_column ? Storage::kColumns : Storage::kRows;
  Lines& L = v.lines;
  // A line is a column or a row, depending on the kind: a 5 x 3 matrix gives 3 lines of span 5 by
  // column, 5 lines of span 3 by row.
  L.lines = by_column ? v.n : v.m;
  L.span = by_column ? v.m : v.n;
  L.ptr = INTEGER(p);
  L.idx = INTEGER(idx);
  L.base = 0;
  L.val = REAL(x);
  // An empty `p` is reported as a fault in the data, before anything could read its first pointer.
  if (XLENGTH(p) < 1) {
    f.check.fault = Fault::kPointerLength;
    f.check.position = 0.0;
    return f;
  }
  f.check = check_lines(L, XLENGTH(p), XLENGTH(idx), XLENGTH(x), true,
                              threads);
  return f;
}

SEXP form_table() {
  static const NamedCode kForms[] = {{"columns", kFormColumns},
                                     {"rows", kFormRows},
                                     {"packed", kFormPacked},
                                     {"dense", kFormDense},
                                     {"functions", kFormFunctions}};
  return code_table(kForms);
}

SEXP fault_table() {
  // Fault is a scoped enum, hence the casts. A fault added there needs a row here too, or R has no
  // name for its code.
  static const NamedCode kFaults[] = {
      {"pointer length", static_cast<int>(Fault::kPointerLength)},
      {"pointer start", static_cast<int>(Fault::kPointerStart)},
      {"pointer order", static_cast<int>(Fault::kPointerOrder)},
      {"pointer end", static_cast<int>(Fault::kPointerEnd)},
      {"value length", static_cast<int>(Fault::kValueLength)},
      {"index range", static_cast<int>(Fault::kIndexRange)},
      {"index order", static_cast<int>(Fault::kIndexOrder)},
      {"negative count", static_cast<int>(Fault::kCountNegative)},
      {"too many entries", static_cast<int>(Fault::kCountsTooMany)},
      {"index count", static_cast<int>(Fault::kIndexCount)},
      {"not finite", static_cast<int>(Fault::kNotFinite)}};
  return code_table(kFaults);
}

// The result is returned unprotected, so a caller that allocates again must protect it first.
SEXP fault_result(const MatrixCheck& c, const char* what) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
  // Each new scalar is stored in the protected list before the next allocation, so it needs no
  // PROTECT of its own.
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(static_cast<int>(c.fault)));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(c.position));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(c.value));
  SET_VECTOR_ELT(out, 3, Rf_mkString(what));
  const char* fields[] = {"fault", "position", "value", "what"};
  for (int q = 0; q < 4; ++q) SET_STRING_ELT(names, q, Rf_mkChar(fields[q]));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}

// `x` must already be known to be a double vector: nuro_lsqr_ranks tests the type of x0 before it
// calls this.
MatrixCheck check_values(SEXP x, int threads) {
  return check_dense(REAL(x), XLENGTH(x), threads);
}

// The values are not initialised; nuro_lsqr_ranks, for one, zeroes its row scratch itself.
double* doubles(std::ptrdiff_t n) {
  return reinterpret_cast<double*>(
      R_alloc(static_cast<std::size_t>(n > 0 ? n : 1), sizeof(double)));
}

}  // namespace nuro
