// R glue of the preconditioners (see precondition_r.h): the triangular
// solves, the sparse sketch and its QR factor behind precondition.R, and the contract
// that names their lists and faults.
#include "precondition_r.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "lists_r.h"
#include "matrix_r.h"
#include "nuro.h"
#include "base/householder.h"
#include "base/kernels.h"
#include "sparse/sketch.h"

namespace nuro {

namespace {

// The storages of a factor, as precondition.R names them.
const NamedCode kStorages[] = {
    {"columns", static_cast<int>(TriangularStorage::kColumns)},
    {"dense", static_cast<int>(TriangularStorage::kDense)},
    {"diagonal", static_cast<int>(TriangularStorage::kDiagonal)},
};

// The faults of check_triangular(), by code (kNone is 0).
const char* const kFaults[] = {"pointers",         "index range",
                               "index order",      "outside",
                               "diagonal missing", "diagonal stored",
                               "zero diagonal",    "not finite"};

// The elements of a factor's list, in the order precondition.R builds it.
const char* const kFactorNames[] = {"storage",    "n", "upper", "unit",
                                    "transposed", "p", "i",     "x",
                                    "ld",         "perm"};

int int_of(SEXP list, const char* name) {
  SEXP e = list_get(list, name);
  if (TYPEOF(e) != INTSXP || XLENGTH(e) != 1 || INTEGER(e)[0] == NA_INTEGER) {
    Rf_error("internal: `%s` of a factor must be one integer", name);
  }
  return INTEGER(e)[0];
}

bool flag_of(SEXP list, const char* name) {
  SEXP e = list_get(list, name);
  if (TYPEOF(e) != LGLSXP || XLENGTH(e) != 1 ||
      LOGICAL(e)[0] == NA_LOGICAL) {
    Rf_error("internal: `%s` of a factor must be TRUE or FALSE", name);
  }
  return LOGICAL(e)[0] == TRUE;
}

const int* ints_of(SEXP list, const char* name, R_xlen_t length) {
  SEXP e = list_get(list, name);
  if (TYPEOF(e) != INTSXP || (length >= 0 && XLENGTH(e) != length)) {
    Rf_error("internal: `%s` of a factor must be integers of its length",
             name);
  }
  return INTEGER(e);
}

// A number of a list or argument: one integer or double, else an internal
// error (R always passes these as it built them).
double number_of(SEXP e, const char* name) {
  if (TYPEOF(e) == INTSXP && XLENGTH(e) == 1 && INTEGER(e)[0] != NA_INTEGER) {
    return INTEGER(e)[0];
  }
  if (TYPEOF(e) == REALSXP && XLENGTH(e) == 1 && !std::isnan(REAL(e)[0])) {
    return REAL(e)[0];
  }
  Rf_error("internal: `%s` must be one number", name);
}

// A thread count: a whole number, at least 1 (larger counts are capped).
int team_of(SEXP threads) {
  const double t = number_of(threads, "threads");
  return t >= 1.0 && t <= 1024.0 ? static_cast<int>(t) : 1;
}

// The check of a permutation: n distinct indices in 0 .. n - 1.
bool is_permutation(const int* perm, int n) {
  int* seen = reinterpret_cast<int*>(R_alloc(n > 0 ? n : 1, sizeof(int)));
  std::memset(seen, 0, sizeof(int) * static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    if (perm[k] < 0 || perm[k] >= n || seen[perm[k]]) return false;
    seen[perm[k]] = 1;
  }
  return true;
}

}  // namespace

TriangularCheck read_right_factor(SEXP m, RightFactor* f) {
  Triangular& t = f->t;
  const int storage = int_of(m, "storage");
  if (storage < 0 || storage > 2) Rf_error("internal: unknown factor storage");
  t.storage = static_cast<TriangularStorage>(storage);
  t.n = int_of(m, "n");
  if (t.n < 0) Rf_error("internal: a factor needs n >= 0");
  t.upper = flag_of(m, "upper");
  t.unit = flag_of(m, "unit");
  f->transposed = flag_of(m, "transposed");
  SEXP x = list_get(m, "x");
  if (TYPEOF(x) != REALSXP) Rf_error("internal: `x` of a factor must be double");
  t.val = REAL(x);
  std::ptrdiff_t entries = XLENGTH(x);
  switch (t.storage) {
    case TriangularStorage::kColumns:
      t.ptr = ints_of(m, "p", static_cast<R_xlen_t>(t.n) + 1);
      t.idx = ints_of(m, "i", XLENGTH(x));
      break;
    case TriangularStorage::kDense: {
      t.ld = int_of(m, "ld");
      if (t.ld < t.n || static_cast<double>(XLENGTH(x)) <
                            static_cast<double>(t.ld) * t.n) {
        Rf_error("internal: a dense factor needs ld >= n and ld * n values");
      }
      break;
    }
    case TriangularStorage::kDiagonal:
      if (!t.unit && XLENGTH(x) != t.n) {
        Rf_error("internal: a diagonal factor needs n values");
      }
      break;
  }
  SEXP perm = list_get(m, "perm");
  f->perm = nullptr;
  if (perm != R_NilValue) {
    f->perm = ints_of(m, "perm", t.n);
    if (!is_permutation(f->perm, t.n)) {
      Rf_error("internal: `perm` of a factor must be a permutation of 0..n-1");
    }
  }
  return check_triangular(t, entries);
}

SEXP triangular_fault(const TriangularCheck& c) {
  const char* names[] = {"fault", "position"};
  SEXP values[2];
  values[0] = PROTECT(Rf_mkString(kFaults[static_cast<int>(c.fault) - 1]));
  values[1] = PROTECT(Rf_ScalarReal(static_cast<double>(c.position)));
  SEXP out = named_list(names, values, 2);
  UNPROTECT(2);
  return out;
}

RightPreconditioned* right_preconditioned(SEXP m, const LinearOperator& op,
                                          int lanes) {
  RightFactor* f = new (R_alloc(1, sizeof(RightFactor))) RightFactor();
  const TriangularCheck check = read_right_factor(m, f);
  if (check.fault != TriangularFault::kNone || f->t.n != op.cols()) {
    Rf_error("internal: `M` must be a sound factor of the columns of A");
  }
  lanes = std::max(1, std::min(lanes, LinearOperator::kMostTasks));
  double* scratch =
      doubles(2 * static_cast<std::ptrdiff_t>(op.cols()) * lanes);
  return new (R_alloc(1, sizeof(RightPreconditioned)))
      RightPreconditioned(op, *f, scratch, lanes);
}

void preconditioned_solutions(const RightPreconditioned& op, int k, double* x,
                              double* xnorm, int* finite) {
  const int n = op.cols();
  double* scratch = doubles(n);
  for (int c = 0; c < k; ++c) {
    double* xc = x + static_cast<std::ptrdiff_t>(c) * n;
    solve_m(op.factor(), false, xc, scratch, op.threads());
    xnorm[c] = dnrm2(n, xc, 1);
    for (int j = 0; j < n; ++j) {
      if (!std::isfinite(xc[j])) finite[c] = 0;
    }
  }
}

void preconditioned_iterate(const RightPreconditioned& op, const double* y,
                            double* out, double* scratch) {
  const int n = op.cols();
  if (n > 0) std::memcpy(out, y, sizeof(double) * static_cast<std::size_t>(n));
  solve_m(op.factor(), false, out, scratch, op.threads());
}

}  // namespace nuro

// nuro_precondition_contract(): the tables precondition.R reads when the
// package loads: the storage codes of a factor, the names of its list and
// the faults of its check.
extern "C" SEXP nuro_precondition_contract() {
  const char* names[] = {"storages", "factor", "faults"};
  SEXP values[3];
  values[0] = PROTECT(nuro::code_table(nuro::kStorages));
  values[1] = PROTECT(nuro::name_table(nuro::kFactorNames));
  values[2] = PROTECT(nuro::name_table(nuro::kFaults));
  SEXP out = nuro::named_list(names, values, 3);
  UNPROTECT(3);
  return out;
}

// nuro_triangular_solve(m, v, transposed, threads): M^-1 v or M^-T v.
//   m           a factor list (see read_right_factor), checked here
//   v           double matrix, n x k, finite (checked in R)
//   transposed  TRUE for M^-T
//   threads     integer >= 1
// Returns the n x k solutions, or list(fault, position) for an unsound m.
extern "C" SEXP nuro_triangular_solve(SEXP m, SEXP v, SEXP transposed,
                                      SEXP threads) {
  nuro::RightFactor f;
  const nuro::TriangularCheck check = nuro::read_right_factor(m, &f);
  if (check.fault != nuro::TriangularFault::kNone) {
    return nuro::triangular_fault(check);
  }
  const int n = f.t.n;
  if (TYPEOF(v) != REALSXP || (n > 0 && XLENGTH(v) % n != 0)) {
    Rf_error("internal: `v` must be a double matrix with n rows");
  }
  const int k = n > 0 ? static_cast<int>(XLENGTH(v) / n) : 0;
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, k));
  if (XLENGTH(v) > 0) {
    std::memcpy(REAL(out), REAL(v), sizeof(double) * XLENGTH(v));
  }
  double* scratch = nuro::doubles(n);
  const int team = nuro::team_of(threads);
  if (TYPEOF(transposed) != LGLSXP || XLENGTH(transposed) != 1) {
    Rf_error("internal: `transposed` must be TRUE or FALSE");
  }
  const bool inverse_transpose = LOGICAL(transposed)[0] == TRUE;
  for (int c = 0; c < k; ++c) {
    nuro::solve_m(f, inverse_transpose,
                  REAL(out) + static_cast<std::ptrdiff_t>(c) * n, scratch,
                  team);
  }
  UNPROTECT(1);
  return out;
}

// nuro_sketch(a, shape, threads): the sparse embedding S A.
//   a        a matrix form list(kind, dim, p, idx, x), checked here
//   shape    list(rows, per_row, seed): rows >= per_row >= 1 integers, seed
//            a whole double in [0, 2^53]
//   threads  integer >= 1
// Returns the rows x n sketch, or the fault list of an unsound a.
extern "C" SEXP nuro_sketch(SEXP a, SEXP shape, SEXP threads) {
  const int team = nuro::team_of(threads);
  const nuro::Form form = nuro::read_form(a, team);
  if (form.check.fault != nuro::Fault::kNone) {
    return nuro::fault_result(form.check);
  }
  nuro::SketchShape s;
  const double rows = nuro::number_of(nuro::list_get(shape, "rows"), "rows");
  const double per_row =
      nuro::number_of(nuro::list_get(shape, "per_row"), "per_row");
  const double seed = nuro::number_of(nuro::list_get(shape, "seed"), "seed");
  if (!(per_row >= 1.0) || !(rows >= per_row) || rows > 2147483647.0 ||
      per_row != std::floor(per_row) || rows != std::floor(rows) ||
      static_cast<double>(form.view.n) * rows > 2147483647.0 ||
      static_cast<double>(form.view.m) * per_row > 2147483647.0 ||
      !(seed >= 0.0) ||
      seed > 9007199254740992.0 || seed != std::floor(seed)) {
    Rf_error("internal: a sketch needs rows >= per_row >= 1 and a whole seed");
  }
  s.rows = static_cast<int>(rows);
  s.per_row = static_cast<int>(per_row);
  s.seed = static_cast<std::uint64_t>(seed);
  const nuro::MatrixView& A = form.view;
  int* targets = reinterpret_cast<int*>(
      R_alloc(static_cast<std::size_t>(A.m > 0 ? A.m : 1) * s.per_row,
              sizeof(int)));
  nuro::sketch_targets(s, A.m, targets, team);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, s.rows, A.n));
  nuro::sketch_matrix(s, A, targets, REAL(out), team);
  UNPROTECT(1);
  return out;
}

// nuro_householder_qr(x, damp, threads): the R of the QR factorisation of
// x stacked on damp I, by blocked Householder reflections (no pivoting).
//   x        double matrix, r x n, with r >= n unless damp > 0
//   damp     one number >= 0, finite
//   threads  integer >= 1
// Returns the n x n upper triangle R, zeros below its diagonal.
extern "C" SEXP nuro_householder_qr(SEXP x, SEXP damp, SEXP threads) {
  const int team = nuro::team_of(threads);
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(x) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 ||
      static_cast<double>(INTEGER(dim)[0]) * INTEGER(dim)[1] !=
          static_cast<double>(XLENGTH(x))) {
    Rf_error("internal: `x` must be a double matrix");
  }
  const int r = INTEGER(dim)[0], n = INTEGER(dim)[1];
  const double d = nuro::number_of(damp, "damp");
  if (!(d >= 0.0) || !std::isfinite(d)) {
    Rf_error("internal: `damp` must be finite and >= 0");
  }
  const double rows = static_cast<double>(r) + (d > 0.0 ? n : 0);
  if (rows < n || rows * n > 2147483647.0) {
    Rf_error("internal: a QR needs rows >= columns and below 2^31 values");
  }
  const int m = static_cast<int>(rows);
  const std::size_t rr = static_cast<std::size_t>(r);
  double* a = nuro::doubles(static_cast<std::ptrdiff_t>(m) * n);
  for (int j = 0; j < n; ++j) {
    double* aj = a + static_cast<std::ptrdiff_t>(j) * m;
    if (r > 0) std::memcpy(aj, REAL(x) + j * rr, sizeof(double) * rr);
    if (m > r) {
      std::memset(aj + r, 0, sizeof(double) * static_cast<std::size_t>(n));
      aj[r + j] = d;
    }
  }
  double* tau = nuro::doubles(n);
  double* work = nuro::doubles(static_cast<std::ptrdiff_t>(
      nuro::householder_work_doubles(m, n)));
  nuro::householder_qr(m, n, a, m, tau, work, team, R_CheckUserInterrupt);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, n));
  for (int j = 0; j < n; ++j) {
    double* oj = REAL(out) + static_cast<std::ptrdiff_t>(j) * n;
    const double* aj = a + static_cast<std::ptrdiff_t>(j) * m;
    for (int i = 0; i < n; ++i) oj[i] = i <= j ? aj[i] : 0.0;
  }
  UNPROTECT(1);
  return out;
}
