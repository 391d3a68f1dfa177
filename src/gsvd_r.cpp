// R glue of the generalized SVD: the exported by-reference entry zdggsvd_
// (LAPACK's dggsvd behind integer job codes) and the .Call entries behind
// gsvd(), which run the R-free core of gsvd.cpp on a worker thread so that
// the call stays interruptible (see worker.h).
//
// R's LAPACK header passes the hidden lengths of character arguments only
// when USE_FC_LEN_T is defined before the first R header is read (nuro.h
// includes R.h), so it comes first.
#define USE_FC_LEN_T
#include "nuro.h"

#include <R_ext/Lapack.h>

#include <cstring>

#include "gsvd/gsvd.h"
#include "lists_r.h"
#include "worker.h"

#ifdef NURO_HAVE_DGGSVD
namespace nuro {

// The job characters, one pair per option: position 2 * option + code - 1
// holds the character for code 1 ("N", do not compute the matrix) or code 2
// (compute U, V or Q).
constexpr char job_table[] = "NUNVNQ";

// True when a job code selects an entry of its pair in job_table.
inline bool valid_job_code(int code) { return code == 1 || code == 2; }

// The job character of option 0 (U), 1 (V) or 2 (Q) for a valid code.
inline char job_character(int option, int code) {
  return job_table[2 * option + code - 1];
}

}  // namespace nuro

// zdggsvd_: U' A Q = D1 [0 R] and V' B Q = D2 [0 R] by LAPACK's dggsvd.
// Every argument is by reference; arguments 4 to 23 carry LAPACK's names and
// meanings and are handed to dggsvd as the same addresses, in the same order.
//
//   ijobu  int, in: 1 leaves U alone ("N"), 2 computes it ("U").
//   ijobv  int, in: 1 leaves V alone ("N"), 2 computes it ("V").
//   ijobq  int, in: 1 leaves Q alone ("N"), 2 computes it ("Q").
//   m      int, in: rows of A.
//   n      int, in: columns of A and of B.
//   p      int, in: rows of B.
//   k, l   int, out: with k + l the rank of [A; B], the sizes of the blocks
//          of D1, D2 and R.
//   a      double[lda * n], in/out: A on entry, (part of) R on exit.
//   lda    int, in: leading dimension of a, at least max(1, m).
//   b      double[ldb * n], in/out: B on entry, destroyed (and, when
//          m < k + l, the last block of R) on exit.
//   ldb    int, in: leading dimension of b, at least max(1, p).
//   alpha  double[n], out: the cosines of the pairs (1 for the first k).
//   beta   double[n], out: the sines of the pairs (0 for the first k).
//   u      double[ldu * m], out: U when ijobu is 2, untouched otherwise.
//   ldu    int, in: leading dimension of u, at least max(1, m) for code 2.
//   v      double[ldv * p], out: V when ijobv is 2, untouched otherwise.
//   ldv    int, in: leading dimension of v, at least max(1, p) for code 2.
//   q      double[ldq * n], out: Q when ijobq is 2, untouched otherwise.
//   ldq    int, in: leading dimension of q, at least max(1, n) for code 2.
//   work   double[max(3n, m, p) + n], scratch.
//   iwork  int[n], out: how LAPACK would sort alpha (see its documentation).
//   info   int, out: 0 on success, -i when argument i is invalid, 1 when the
//          Jacobi-type iteration did not converge; exactly as dggsvd set it.
//
// A job code other than 1 or 2 has no character in the table. Such a call is
// refused before LAPACK sees it: info is set to minus the position (1, 2 or
// 3) of the first bad code, in LAPACK's way of naming a bad argument, and no
// other argument is read or written.
extern "C" void zdggsvd_(const int* ijobu, const int* ijobv, const int* ijobq,
                         int* m, int* n, int* p, int* k, int* l, double* a,
                         int* lda, double* b, int* ldb, double* alpha,
                         double* beta, double* u, int* ldu, double* v,
                         int* ldv, double* q, int* ldq, double* work,
                         int* iwork, int* info) {
  const int codes[] = {*ijobu, *ijobv, *ijobq};
  char jobs[3];
  for (int option = 0; option < 3; ++option) {
    if (!nuro::valid_job_code(codes[option])) {
      *info = -(option + 1);
      return;
    }
    jobs[option] = nuro::job_character(option, codes[option]);
  }
  F77_CALL(dggsvd)(&jobs[0], &jobs[1], &jobs[2], m, n, p, k, l, a, lda, b,
                   ldb, alpha, beta, u, ldu, v, ldv, q, ldq, work, iwork, info
                   FCONE FCONE FCONE);
}

#endif  // NURO_HAVE_DGGSVD

namespace {

// One decomposition handed to the worker: the problem, and where R's
// thread copies A and B from before the start.
struct GsvdTask : nuro::DetachedTask {
  nuro::GsvdProblem problem;
  const double* a_source = nullptr;
  const double* b_source = nullptr;
  bool copied = false;

  void run() noexcept override { nuro::gsvd_run(problem); }
  void cancel() noexcept override {
    problem.cancelled.store(true, std::memory_order_relaxed);
  }

  // About n^2 (m + p + n) flops, a fraction of a second at 2^25.
  bool worth_a_thread() const noexcept override {
    const double m = problem.m, n = problem.n, p = problem.p;
    return n * n * (m + p + n) > kThreadWork;
  }
  static constexpr double kThreadWork = 33554432.0;  // 2^25

  // The copies of A and B that the worker owns. An allocation failure is
  // reported, never thrown past this frame.
  void copy_inputs() noexcept {
    const std::size_t a_len = static_cast<std::size_t>(problem.m) * problem.n;
    const std::size_t b_len = static_cast<std::size_t>(problem.p) * problem.n;
    try {
      problem.a.assign(a_source, a_source + a_len);
      problem.b.assign(b_source, b_source + b_len);
      copied = true;
    } catch (...) {
      copied = false;
    }
  }
};

// A new task, or nullptr when it cannot be made (its members' constructors
// may throw, which must not reach R).
GsvdTask* new_task() noexcept {
  try {
    return new GsvdTask;
  } catch (...) {
    return nullptr;
  }
}

const char* method_name(int method) {
  switch (method) {
    case nuro::kGsvdCsd:
      return "csd";
    case nuro::kGsvdDggsvd3:
      return "dggsvd3";
    case nuro::kGsvdDggsvd:
      return "dggsvd";
    default:
      return "auto";
  }
}

// R's thread, before the start: LAPACK's workspace queries (so that any
// argument LAPACK refuses is refused here, as an R error), then the copies.
void prepare_gsvd(nuro::DetachedTask* base) {
  GsvdTask* task = static_cast<GsvdTask*>(base);
  const int planned = nuro::gsvd_plan(task->problem);
  if (planned == nuro::kGsvdUnavailable) {
    if (task->problem.method == nuro::kGsvdAuto) {
      Rf_error("the LAPACK this package was built with has neither dggsvd3 "
               "nor dggsvd");
    }
    Rf_error("LAPACK's %s is not available in the LAPACK this package was "
             "built with", method_name(task->problem.method));
  }
  if (planned == nuro::kGsvdTooLarge) {
    Rf_error("LAPACK's workspace for this pair exceeds the largest 32-bit "
             "integer");
  }
  task->copy_inputs();
  if (!task->copied) Rf_error("cannot allocate the copies of `A` and `B`");
}

// A double matrix of rows x cols, filled with zeros or copied from `from`.
SEXP new_matrix(int rows, int cols, const double* from) {
  SEXP x = Rf_allocMatrix(REALSXP, rows, cols);
  const std::size_t len = static_cast<std::size_t>(rows) * cols;
  if (len == 0) return x;
  if (from != nullptr) {
    std::memcpy(REAL(x), from, len * sizeof(double));
  } else {
    std::memset(REAL(x), 0, len * sizeof(double));
  }
  return x;
}

SEXP new_vector(const std::vector<double>& from, std::size_t first,
                std::size_t count) {
  SEXP x = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(count));
  if (count > 0) {
    std::memcpy(REAL(x), from.data() + first, count * sizeof(double));
  }
  return x;
}

// Stores `value` as element *at of the list `res`, named `name`, and
// returns it (protected from then on, as part of `res`).
SEXP put(SEXP res, SEXP res_names, int* at, const char* name, SEXP value) {
  SET_VECTOR_ELT(res, *at, value);
  SET_STRING_ELT(res_names, *at, Rf_mkChar(name));
  ++*at;
  return value;
}

// Raises the R error for a decomposition that did not succeed.
void stop_on_status(const nuro::GsvdProblem& g) {
  switch (g.status) {
    case nuro::kGsvdOk:
      return;
    case nuro::kGsvdNoConvergence:
      Rf_error("LAPACK's %s did not converge (info = %d): the Jacobi-type "
               "iteration reached its cycle limit.",
               method_name(g.method_used), g.info);
    case nuro::kGsvdNoMemory:
      Rf_error("cannot allocate LAPACK's workspace for this pair");
    case nuro::kGsvdNotFinite:
      Rf_error("The decomposition of this pair is not finite in double "
               "precision, even with `A` and `B` scaled by powers of two: "
               "they lie too far apart in scale (or too close to the limits "
               "of double precision).");
    default:
      Rf_error("the generalized SVD failed (status %d)", g.status);
  }
}

// R's thread, after the finish: the result list. With r = k + l,
//   D1 (m x r): alpha[i] at (i, i), i < min(m, r);
//   D2 (p x r): beta[k + i] at (i, k + i), i < l;
//   R0 (r x n): [0 R], with n - r leading zero columns;
//   values: alpha[k + i] / beta[k + i], i < l.
SEXP collect_gsvd(nuro::DetachedTask* base) {
  const nuro::GsvdProblem& g = static_cast<GsvdTask*>(base)->problem;
  stop_on_status(g);
  const int m = g.m, n = g.n, p = g.p, k = g.k, l = g.l, r = g.k + g.l;
  const int count = 10 + g.want_u + g.want_v + g.want_q;
  SEXP res = PROTECT(Rf_allocVector(VECSXP, count));
  SEXP res_names = PROTECT(Rf_allocVector(STRSXP, count));
  int at = 0;
  put(res, res_names, &at, "alpha", new_vector(g.alpha, 0, r));
  put(res, res_names, &at, "beta", new_vector(g.beta, 0, r));
  put(res, res_names, &at, "k", Rf_ScalarInteger(k));
  put(res, res_names, &at, "l", Rf_ScalarInteger(l));
  SEXP values = put(res, res_names, &at, "values", Rf_allocVector(REALSXP, l));
  for (int i = 0; i < l; ++i)
    REAL(values)[i] = g.alpha[k + i] / g.beta[k + i];
  if (g.want_u) put(res, res_names, &at, "U", new_matrix(m, m, g.u.data()));
  if (g.want_v) put(res, res_names, &at, "V", new_matrix(p, p, g.v.data()));
  if (g.want_q) put(res, res_names, &at, "Q", new_matrix(n, n, g.q.data()));
  put(res, res_names, &at, "R", new_matrix(r, r, g.r.data()));
  SEXP d1 = put(res, res_names, &at, "D1", new_matrix(m, r, nullptr));
  for (int i = 0; i < m && i < r; ++i)
    REAL(d1)[i + static_cast<R_xlen_t>(i) * m] = g.alpha[i];
  SEXP d2 = put(res, res_names, &at, "D2", new_matrix(p, r, nullptr));
  for (int i = 0; i < l; ++i)
    REAL(d2)[i + static_cast<R_xlen_t>(k + i) * p] = g.beta[k + i];
  SEXP r0 = put(res, res_names, &at, "R0", new_matrix(r, n, nullptr));
  if (r > 0) {
    std::memcpy(REAL(r0) + static_cast<R_xlen_t>(n - r) * r, g.r.data(),
                static_cast<std::size_t>(r) * r * sizeof(double));
  }
  put(res, res_names, &at, "method", Rf_mkString(method_name(g.method_used)));
  Rf_setAttrib(res, R_NamesSymbol, res_names);
  UNPROTECT(2);
  return res;
}

// A base double matrix from R; its dimensions go to rows and cols.
void double_matrix(SEXP x, const char* name, int* rows, int* cols) {
  if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) {
    Rf_error("`%s` must be a double matrix", name);
  }
  *rows = Rf_nrows(x);
  *cols = Rf_ncols(x);
}

// A logical vector of `len` values, none NA.
void logical_flags(SEXP x, const char* name, R_xlen_t len) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != len) {
    Rf_error("`%s` must be a logical vector of length %d", name,
             static_cast<int>(len));
  }
  for (R_xlen_t i = 0; i < len; ++i) {
    if (LOGICAL(x)[i] == NA_LOGICAL) Rf_error("`%s` must not be NA", name);
  }
}

// Sizes that LAPACK indexes with 32-bit integers.
void check_entries(double rows, double cols, const char* what) {
  if (rows * cols > 2147483647.0) {
    Rf_error("%s would have more than 2^31 - 1 entries", what);
  }
}

}  // namespace

// nuro_gsvd: the generalized SVD behind gsvd(), on a worker thread that
// R's thread waits for while it checks for interrupts.
//
//   a       double matrix, m x n: A (read; the worker uses a copy).
//   b       double matrix, p x n: B (read; the worker uses a copy).
//   jobs    logical[3]: whether to compute U, V and Q.
//   sort    logical[1]: whether to put the finite values in decreasing order,
//           permuting U, V, Q and R to match.
//   method  integer[1]: 0 for the CS route where it applies and LAPACK's
//           GSVD otherwise, 1 for dggsvd, 2 for dggsvd3.
//
// Returns the list alpha, beta, k, l, values, U, V, Q (those requested), R,
// D1, D2, R0 and method (the route taken: "csd", "dggsvd3" or "dggsvd").
// Errors: arguments of the wrong kind, a route missing from this LAPACK,
// no convergence, or a result that is not finite.
SEXP nuro_gsvd(SEXP a, SEXP b, SEXP jobs, SEXP sort, SEXP method) {
  int m = 0, n = 0, p = 0, nb = 0;
  double_matrix(a, "A", &m, &n);
  double_matrix(b, "B", &p, &nb);
  if (nb != n) Rf_error("`B` must have as many columns as `A`");
  logical_flags(jobs, "jobs", 3);
  logical_flags(sort, "sort", 1);
  if (TYPEOF(method) != INTSXP || XLENGTH(method) != 1 ||
      INTEGER(method)[0] < nuro::kGsvdAuto ||
      INTEGER(method)[0] > nuro::kGsvdDggsvd3) {
    Rf_error("`method` must be 0L, 1L or 2L");
  }
  const bool want_u = LOGICAL(jobs)[0], want_v = LOGICAL(jobs)[1],
             want_q = LOGICAL(jobs)[2];
  check_entries(m, want_u ? m : 0, "U");
  check_entries(p, want_v ? p : 0, "V");
  check_entries(n, n, "Q (and R)");

  SEXP cont = PROTECT(R_MakeUnwindCont());
  GsvdTask* task = new_task();
  if (task == nullptr) Rf_error("cannot allocate the GSVD task");
  nuro::GsvdProblem& g = task->problem;
  g.m = m;
  g.n = n;
  g.p = p;
  g.want_u = want_u;
  g.want_v = want_v;
  g.want_q = want_q;
  g.sorted = LOGICAL(sort)[0];
  g.method = INTEGER(method)[0];
  task->a_source = REAL(a);
  task->b_source = REAL(b);
  SEXP res = nuro::run_detached(
      task, cont, prepare_gsvd, collect_gsvd,
      "gsvd(): waiting for an interrupted decomposition to finish on its "
      "worker thread before this one starts (press Ctrl-C to stop waiting)");
  UNPROTECT(1);
  return res;
}

// nuro_gsvd_contract: the routes as R names them, read when the package
// loads (R/contract.R): `methods` the codes that gsvd()'s `method` may
// request (auto, dggsvd, dggsvd3), and `available` which routes this
// build's LAPACK provides (dggsvd, dggsvd3, csd), a named logical vector.
// No arguments.
SEXP nuro_gsvd_contract() {
  static const nuro::NamedCode requests[] = {{"auto", nuro::kGsvdAuto},
                                             {"dggsvd", nuro::kGsvdDggsvd},
                                             {"dggsvd3", nuro::kGsvdDggsvd3}};
  static const nuro::NamedCode routes[] = {{"dggsvd", nuro::kGsvdDggsvd},
                                           {"dggsvd3", nuro::kGsvdDggsvd3},
                                           {"csd", nuro::kGsvdCsd}};
  SEXP values[2];
  values[0] = PROTECT(nuro::code_table(requests));
  values[1] = PROTECT(nuro::code_table(routes));
  SEXP available = PROTECT(Rf_coerceVector(values[1], LGLSXP));
  for (int i = 0; i < 3; ++i) {
    LOGICAL(available)[i] = nuro::gsvd_method_available(routes[i].code);
  }
  values[1] = available;
  const char* const names[] = {"methods", "available"};
  SEXP out = nuro::named_list(names, values, 2);
  UNPROTECT(3);
  return out;
}
