// R glue shared by the solvers: the steps of a solve for the columns of b
// (see solve_r.h).
#include "solve_r.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace nuro {

namespace {

// A power of two that brings a magnitude into [1, 2) when it lies outside
// [2^-250, 2^250], where the squares and products of the norms that LSQR
// forms (||A|| ||b||, 1 / rho^2, ...) stay far from overflow and
// underflow; 1 otherwise, and for 0. The factor stays within 2^+-1000 (a
// subnormal magnitude is brought up to at least 2^-74), so that it and its
// inverse are normal numbers and multiplying by either is exact.
double safe_scale(double magnitude) {
  if (!(magnitude > 0.0) || !std::isfinite(magnitude)) return 1.0;
  if (magnitude >= std::ldexp(1.0, -250) && magnitude <= std::ldexp(1.0, 250)) {
    return 1.0;
  }
  const int e = std::ilogb(magnitude);
  return std::ldexp(1.0, e > 1000 ? -e : std::min(-e, 1000));
}

// The largest column factor of scale = TRUE. A column whose norm lies
// below 2^-1000 (a subnormal one: 1e-310) would need a factor beyond the
// double range to reach norm 1; it is scaled by 2^1000 instead, exactly,
// which leaves it far from underflow, if short of unit norm.
constexpr double kLargestColumnFactor = 0x1p1000;

// Element k of the control list as lsqr.R's checks accept it: a number
// (an integer or double vector of length 1 without a class, not NA) in
// [lower, upper], whole when asked; false for anything else, which lsqr.R
// then checks and words itself.
bool control_number(SEXP list, int k, double lower, double upper, bool whole,
                    double* out) {
  const SEXP e = VECTOR_ELT(list, k);
  if ((TYPEOF(e) != INTSXP && TYPEOF(e) != REALSXP) || OBJECT(e) ||
      XLENGTH(e) != 1) {
    return false;
  }
  double x;
  if (TYPEOF(e) == INTSXP) {
    if (INTEGER(e)[0] == NA_INTEGER) return false;
    x = INTEGER(e)[0];
  } else {
    x = REAL(e)[0];
    if (std::isnan(x)) return false;
  }
  if (x < lower || x > upper || (whole && x != std::floor(x))) return false;
  *out = x;
  return true;
}

// TRUE or FALSE: a logical vector of length 1 without a class, not NA.
bool control_flag(SEXP list, int k, bool* out) {
  const SEXP e = VECTOR_ELT(list, k);
  if (TYPEOF(e) != LGLSXP || OBJECT(e) || XLENGTH(e) != 1 ||
      LOGICAL(e)[0] == NA_LOGICAL) {
    return false;
  }
  *out = LOGICAL(e)[0] == TRUE;
  return true;
}

// n zeroed lengths from R's transient memory.
std::ptrdiff_t* lengths(int n) {
  std::ptrdiff_t* p = reinterpret_cast<std::ptrdiff_t*>(
      R_alloc(static_cast<std::size_t>(n > 0 ? n : 1),
              sizeof(std::ptrdiff_t)));
  for (int i = 0; i < n; ++i) p[i] = 0;
  return p;
}

// One slot of the solver: a column of b in progress.
struct Slot {
  int column = -1;  // -1 when idle
  double sb = 1.0;  // power-of-two scale of that column of b
  double* y0 = nullptr;
};

// Loads column c of b (and of x0) into a slot, scaled, for its solve.
void load_column(const Problem& pr, int c, Slot* slot, SolveSettings* s,
                 SolveState* st, const SolveVectors& vec) {
  const int m = pr.m, n = pr.n, rows = pr.op->rows();
  const double* bc = pr.b + static_cast<std::ptrdiff_t>(c) * m;
  const double bmax = pr.b_max != nullptr ? pr.b_max[c] : max_abs(bc, m);
  slot->column = c;
  slot->sb = safe_scale(bmax);
  for (int i = 0; i < m; ++i) vec.u[i] = bc[i] * slot->sb;
  for (int i = m; i < rows; ++i) vec.u[i] = 0.0;
  *s = pr.base;
  *st = SolveState();
  // From a start, unless b is zero (x = 0 is then the solution).
  if (pr.x0 != nullptr && bmax > 0.0) {
    // y0 = C^-1 (sb x0): the start in the variables of the solve.
    const double* xc =
        pr.x0 + (pr.x0_per_column ? static_cast<std::ptrdiff_t>(c) * n : 0);
    const double* cf = pr.colfac;
    for (int j = 0; j < n; ++j) {
      const double xs = xc[j] * slot->sb;
      slot->y0[j] = cf != nullptr ? xs / cf[j] : xs;
    }
    s->y0 = slot->y0;
    s->bnorm0 = pr.op->rows_norm(vec.u);
  }
}

// Moves the finished solve of a slot into the results, in the units of
// the problem.
void store_column(const Problem& pr, Slot* slot, const SolveSettings& s,
                  const SolveState& st, const SolveVectors& vec) {
  const int n = pr.n, c = slot->column;
  const double* cf = pr.colfac;
  const double back = 1.0 / slot->sb;
  double* xc = pr.x + static_cast<std::ptrdiff_t>(c) * n;
  int finite = 1;
  for (int j = 0; j < n; ++j) {
    xc[j] = (cf != nullptr ? cf[j] * vec.x[j] : vec.x[j]) * back;
    if (!std::isfinite(xc[j])) finite = 0;
  }
  if (pr.se != nullptr) {
    double* sc = pr.se + static_cast<std::ptrdiff_t>(c) * n;
    for (int j = 0; j < n; ++j) {
      sc[j] = (cf != nullptr ? cf[j] * vec.se[j] : vec.se[j]) * back;
      if (!std::isfinite(sc[j])) finite = 0;
    }
  }
  // The recurrence estimates the norm of the solve's own unknowns; from a
  // start, or under a column scaling, the returned x is measured instead.
  const bool measured = s.y0 != nullptr || (cf != nullptr && pr.unit == 1.0);
  pr.istop[c] = st.istop;
  pr.itn[c] = st.itn;
  pr.anorm[c] = st.anorm / pr.unit;
  pr.acond[c] = st.acond;
  pr.rnorm[c] = (st.itn == 0 ? st.beta : st.rnorm) * back;
  pr.arnorm[c] = st.arnorm / pr.unit * back;
  pr.xnorm[c] = measured ? dnrm2(n, xc, 1) : st.xnorm * pr.unit * back;
  pr.finite[c] = finite;
  slot->column = -1;
}

void say(const char* line) {
  SEXP text = PROTECT(Rf_mkString(line));
  SEXP call = PROTECT(Rf_lang2(Rf_install("message"), text));
  Rf_eval(call, R_BaseEnv);
  UNPROTECT(2);
}

typedef std::chrono::steady_clock Clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The cross index of A (see Products), from R's transient memory,
// built on `threads` threads.
void build_cross_index(Products* p, int threads) {
  const std::ptrdiff_t ni = products_index_ints(p->a, threads);
  int* ints = reinterpret_cast<int*>(
      R_alloc(static_cast<std::size_t>(ni > 0 ? ni : 1), sizeof(int)));
  prepare_products(p, threads, ints,
                         doubles(products_index_doubles(p->a)));
}

// On one thread a matrix held by column is walked as held for the first
// kCrossAfter iterations of a call. A call that goes on past them builds
// the cross index (five to ten iterations' worth of work) and walks A by
// row, which is up to 1.7 times as fast when the rows outnumber the
// columns kCrossRowsPerColumn times or more: the random accesses of both
// products then fall on the short vector. Short solves do not pay for the
// index, nor do matrices of other shapes, where the walk by row gains 10%
// or less.
constexpr int kCrossAfter = 32;
constexpr double kCrossRowsPerColumn = 2.0;

// pr->base from the control; the iteration's own damping unless the
// damping rows are stacked into the operator.
void fill_settings(const Control& c, bool stacked, Problem* pr) {
  SolveSettings& base = pr->base;
  base.method = pr->method;
  base.damp = stacked ? 0.0 : pr->damp * pr->unit;
  base.wantse = c.wantse;
  base.atol = c.atol;
  base.btol = c.btol;
  base.conlim = c.conlim;
  base.itnlim = c.itnlim;
  base.passes = c.passes;
}

}  // namespace

Threads read_threads(SEXP threads) {
  if (TYPEOF(threads) != INTSXP || XLENGTH(threads) < 1 ||
      XLENGTH(threads) > 2) {
    Rf_error("internal: `threads` must be one or two integers");
  }
  Threads t;
  t.requested = std::max(INTEGER(threads)[0], 1);
  t.for_products =
      XLENGTH(threads) > 1 ? std::max(INTEGER(threads)[1], 1) : t.requested;
  return t;
}

Control read_control(SEXP control) {
  if (TYPEOF(control) != VECSXP || XLENGTH(control) != 10) {
    Rf_error("internal: `control` must be a list of 10");
  }
  Control c;
  const double inf = R_PosInf;
  double itnlim = 0.0, passes = 2.0;
  c.sound = control_number(control, 0, 0.0, inf, false, &c.damp) &&
            std::isfinite(c.damp) &&
            control_number(control, 1, 0.0, inf, false, &c.atol) &&
            control_number(control, 2, 0.0, inf, false, &c.btol) &&
            control_number(control, 3, 0.0, inf, false, &c.conlim) &&
            control_number(control, 4, 0.0, 2147483647.0, true, &itnlim) &&
            control_flag(control, 5, &c.wantse) &&
            control_flag(control, 6, &c.scale) &&
            control_flag(control, 7, &c.verbose) &&
            control_number(control, 8, 1.0, 2.0, true, &passes) &&
            control_flag(control, 9, &c.lanes);
  c.itnlim = static_cast<int>(itnlim);
  c.passes = static_cast<int>(passes);
  return c;
}

Tracking read_tracking(SEXP track) {
  if (TYPEOF(track) != VECSXP || XLENGTH(track) != 3) {
    Rf_error("internal: `track` must be a list of 3");
  }
  Tracking t;
  double history = 0.0, every = 1.0;
  if (!control_number(track, 0, 0.0, 2.0, true, &history) ||
      !control_number(track, 1, 1.0, 2147483647.0, true, &every)) {
    Rf_error("internal: `track` must start with 0, 1 or 2 and a whole "
             "number >= 1");
  }
  t.history = static_cast<int>(history);
  t.every = static_cast<int>(every);
  SEXP f = VECTOR_ELT(track, 2);
  if (f != R_NilValue && !Rf_isFunction(f)) {
    Rf_error("internal: element 3 of `track` must be a function or NULL");
  }
  t.callback = f;
  return t;
}

SEXP read_rhs(SEXP b, SEXP x0, int threads, Problem* pr) {
  if (TYPEOF(b) != REALSXP || (pr->m > 0 && XLENGTH(b) % pr->m != 0)) {
    Rf_error("internal: `b` must be a double vector or matrix with m rows");
  }
  pr->k = pr->m > 0 ? static_cast<int>(XLENGTH(b) / pr->m)
                    : (Rf_isMatrix(b) ? Rf_ncols(b) : 1);
  pr->b = REAL(b);
  const MatrixCheck bcheck = check_values(b, threads);
  if (bcheck.fault != Fault::kNone) return fault_result(bcheck, "b");
  if (Rf_isNull(x0)) return R_NilValue;
  if (TYPEOF(x0) != REALSXP ||
      (XLENGTH(x0) != pr->n &&
       XLENGTH(x0) != static_cast<R_xlen_t>(pr->n) * pr->k)) {
    Rf_error("internal: `x0` must hold n or n * k doubles");
  }
  pr->x0 = REAL(x0);
  pr->x0_per_column = pr->k > 1 && XLENGTH(x0) != pr->n;
  const MatrixCheck xcheck = check_values(x0, threads);
  if (xcheck.fault != Fault::kNone) return fault_result(xcheck, "x0");
  return R_NilValue;
}

SEXP read_problem(SEXP a, SEXP b, SEXP x0, SEXP control, SEXP threads,
                  SolveCall* s) {
  s->t = read_threads(threads);
  s->c = read_control(control);
  if (!s->c.sound) return fault_result(MatrixCheck(), "control");
  s->form = read_form(a, s->t.for_products);
  if (s->form.check.fault != Fault::kNone) {
    return fault_result(s->form.check);
  }
  s->pr.m = s->form.view.m;
  s->pr.n = s->form.view.n;
  return read_rhs(b, x0, s->t.for_products, &s->pr);
}

void scale_columns(const MatrixView& a, double max_abs, const Control& c,
                   Problem* pr) {
  Products& p = pr->products;
  p.a = a;
  p.simd = c.lanes;
  pr->damp = c.damp;
  const double unit = safe_scale(std::fmax(max_abs, pr->damp));
  double* colfac = nullptr;
  if (c.scale) {
    colfac = doubles(pr->n);
    double* scratch = doubles(2 * static_cast<std::ptrdiff_t>(pr->n));
    if (pr->column_norms != nullptr) {
      pr->column_norms(a, unit, colfac, scratch, pr->column_norms_context);
    } else {
      column_norms(a, unit, colfac, scratch);
    }
    for (int j = 0; j < pr->n; ++j) {
      colfac[j] = colfac[j] > 0.0
                      ? std::fmin(unit / colfac[j], kLargestColumnFactor)
                      : 1.0;
    }
  } else if (unit != 1.0) {
    colfac = doubles(pr->n);
    for (int j = 0; j < pr->n; ++j) colfac[j] = unit;
    pr->unit = unit;
  }
  p.colfac = colfac;
  pr->colfac = colfac;
  // Damping rows are stacked below A where the iteration's own damping
  // cannot stand for them: under a column scaling, or from a start.
  const bool stacked = pr->damp > 0.0 && (c.scale || pr->x0 != nullptr);
  // The stacked operator's m + n rows are counted in an int (lsqr.R says
  // so before it calls).
  if (stacked && static_cast<double>(a.m) + a.n > 2147483647.0) {
    Rf_error("internal: m + n rows of A stacked on damp I exceed 2^31 - 1");
  }
  p.stacked_damp = stacked ? pr->damp : 0.0;
  pr->op = &p;
  fill_settings(c, stacked, pr);
}

void use_functions(RFunctions* f, const Control& c, Problem* pr) {
  pr->damp = c.damp;
  const bool stacked = pr->damp > 0.0 && pr->x0 != nullptr;
  f->stacked_damp = stacked ? pr->damp : 0.0;
  pr->functions = f;
  pr->op = f;
  fill_settings(c, stacked, pr);
}

SEXP allocate_results(Problem* pr, bool wantse) {
  const char* names[] = {"x",     "se",     "istop",  "itn",     "anorm",
                         "acond", "rnorm",  "arnorm", "xnorm",   "finite",
                         "r1norm", "history", "iterates"};
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 13));
  SEXP nm = Rf_allocVector(STRSXP, 13);
  Rf_setAttrib(out, R_NamesSymbol, nm);
  for (int q = 0; q < 13; ++q) SET_STRING_ELT(nm, q, Rf_mkChar(names[q]));
  SET_VECTOR_ELT(out, 0, Rf_allocMatrix(REALSXP, pr->n, pr->k));
  if (wantse) SET_VECTOR_ELT(out, 1, Rf_allocMatrix(REALSXP, pr->n, pr->k));
  SET_VECTOR_ELT(out, 2, Rf_allocVector(INTSXP, pr->k));
  SET_VECTOR_ELT(out, 3, Rf_allocVector(INTSXP, pr->k));
  for (int q = 4; q < 9; ++q) {
    SET_VECTOR_ELT(out, q, Rf_allocVector(REALSXP, pr->k));
  }
  SET_VECTOR_ELT(out, 9, Rf_allocVector(LGLSXP, pr->k));
  SET_VECTOR_ELT(out, 10, Rf_allocVector(REALSXP, pr->k));
  if (pr->track.history > 0) {
    SET_VECTOR_ELT(out, 11, Rf_allocVector(VECSXP, pr->k));
    pr->history = VECTOR_ELT(out, 11);
    pr->history_len = lengths(pr->k);
  }
  if (pr->track.history == 2) {
    SET_VECTOR_ELT(out, 12, Rf_allocVector(VECSXP, pr->k));
    pr->iterates = VECTOR_ELT(out, 12);
    pr->iterates_len = lengths(pr->k);
  }
  pr->x = REAL(VECTOR_ELT(out, 0));
  pr->se = wantse ? REAL(VECTOR_ELT(out, 1)) : nullptr;
  pr->istop = INTEGER(VECTOR_ELT(out, 2));
  pr->itn = INTEGER(VECTOR_ELT(out, 3));
  pr->anorm = REAL(VECTOR_ELT(out, 4));
  pr->acond = REAL(VECTOR_ELT(out, 5));
  pr->rnorm = REAL(VECTOR_ELT(out, 6));
  pr->arnorm = REAL(VECTOR_ELT(out, 7));
  pr->xnorm = REAL(VECTOR_ELT(out, 8));
  pr->finite = LOGICAL(VECTOR_ELT(out, 9));
  pr->r1norm = REAL(VECTOR_ELT(out, 10));
  UNPROTECT(1);
  return out;
}

namespace {

// The slots of the solver and their vectors, from R's transient memory.
struct Slots {
  int count = 0;
  Slot* slot = nullptr;
  SolveSettings* set = nullptr;
  SolveState* state = nullptr;
  SolveVectors* vec = nullptr;
};

// History rows kept natively per slot before R's thread collects them.
constexpr int kHistoryChunk = 256;

Slots allocate_slots(const Problem& pr, int count, bool wantse) {
  Slots s;
  s.count = count;
  s.slot = reinterpret_cast<Slot*>(R_alloc(count, sizeof(Slot)));
  s.set = reinterpret_cast<SolveSettings*>(
      R_alloc(count, sizeof(SolveSettings)));
  s.state =
      reinterpret_cast<SolveState*>(R_alloc(count, sizeof(SolveState)));
  s.vec =
      reinterpret_cast<SolveVectors*>(R_alloc(count, sizeof(SolveVectors)));
  const int rows = pr.op->rows();
  const bool own_products = pr.op == &pr.products;
  const std::ptrdiff_t scratch_rows =
      own_products ? products_scratch_rows(pr.products) : 0;
  const std::ptrdiff_t scratch_cols =
      own_products ? products_scratch_cols(pr.products) : 0;
  const std::ptrdiff_t scratch_blocks =
      own_products && pr.base.passes == 1
          ? products_scratch_blocks(pr.products)
          : 0;
  for (int q = 0; q < count; ++q) {
    new (s.slot + q) Slot();
    new (s.set + q) SolveSettings();
    new (s.state + q) SolveState();
    SolveVectors* v = new (s.vec + q) SolveVectors();
    v->u = doubles(rows);
    v->v = doubles(pr.n);
    v->w = doubles(pr.n);
    v->x = doubles(pr.n);
    v->se = wantse ? doubles(pr.n) : nullptr;
    if (pr.method == Method::kLsmr) v->hbar = doubles(pr.n);
    if (pr.track.history > 0) {
      v->history_cap = kHistoryChunk;
      v->history = doubles(static_cast<std::ptrdiff_t>(kHistoryChunk) *
                           kHistoryColumns);
    }
    if (scratch_rows > 0) {
      // The row sums of a matrix held by column start from zero and are
      // left zero by every product.
      v->scratch.rows = doubles(scratch_rows);
      std::memset(v->scratch.rows, 0, scratch_rows * sizeof(double));
    }
    if (scratch_cols > 0) v->scratch.cols = doubles(scratch_cols);
    if (scratch_blocks > 0) v->scratch.blocks = doubles(scratch_blocks);
    if (pr.x0 != nullptr) {
      s.slot[q].y0 = doubles(pr.n);
      v->neg = doubles(pr.n);
    }
  }
  return s;
}

// Appends `count` doubles to the growing vector at element c of `list`
// (used length *len), doubling its capacity when it is full.
void append_values(SEXP list, int c, std::ptrdiff_t* len,
                   const double* values, std::ptrdiff_t count) {
  SEXP cur = VECTOR_ELT(list, c);
  const std::ptrdiff_t need = *len + count;
  const std::ptrdiff_t cap = cur == R_NilValue ? 0 : XLENGTH(cur);
  if (need > cap) {
    const std::ptrdiff_t grown_cap =
        std::max<std::ptrdiff_t>(std::max<std::ptrdiff_t>(need, 2 * cap), 64);
    SEXP grown = PROTECT(Rf_allocVector(REALSXP, grown_cap));
    if (*len > 0) {
      std::memcpy(REAL(grown), REAL(cur),
                  static_cast<std::size_t>(*len) * sizeof(double));
    }
    SET_VECTOR_ELT(list, c, grown);
    UNPROTECT(1);
    cur = grown;
  }
  if (count > 0) {
    std::memcpy(REAL(cur) + *len, values,
                static_cast<std::size_t>(count) * sizeof(double));
  }
  *len = need;
}

// A history row (rnorm, arnorm, anorm, acond, xnorm) in the units of the
// problem, as store_column() gives the final estimates.
void to_problem_units(const Problem& pr, double sb, double* row) {
  const double back = 1.0 / sb;
  row[0] = row[0] * back;
  row[1] = row[1] / pr.unit * back;
  row[2] = row[2] / pr.unit;
  row[4] = row[4] * pr.unit * back;
}

// Moves the history rows of a slot into the column's vector.
void collect_history(const Problem& pr, const Slot& slot, SolveState* st,
                     const SolveVectors& vec) {
  if (pr.history == R_NilValue || st->history_len == 0) return;
  for (int r = 0; r < st->history_len; ++r) {
    to_problem_units(pr, slot.sb, vec.history + r * kHistoryColumns);
  }
  append_values(pr.history, slot.column, pr.history_len + slot.column,
                vec.history,
                static_cast<std::ptrdiff_t>(st->history_len) *
                    kHistoryColumns);
  st->history_len = 0;
}

// The current iterate in the units of the problem, into out (n): the
// start plus the correction so far, as solve_finish() and store_column()
// form the solution.
void current_solution(const Problem& pr, const Slot& slot,
                      const SolveSettings& s, const SolveVectors& vec,
                      double* out) {
  const double back = 1.0 / slot.sb;
  const double* cf = pr.colfac;
  for (int j = 0; j < pr.n; ++j) {
    const double xs = s.y0 != nullptr ? s.y0[j] + vec.x[j] : vec.x[j];
    out[j] = (cf != nullptr ? cf[j] * xs : xs) * back;
  }
}

// Calls the callback with the state of a paused solve; whether it asks to
// stop (the R wrapper returns TRUE or FALSE).
bool callback_stops(const Problem& pr, const Slot& slot,
                    const SolveState& st, const double* x) {
  const char* names[] = {"itn",    "column", "x",     "rnorm",
                         "arnorm", "anorm",  "acond", "xnorm"};
  SEXP state = PROTECT(Rf_allocVector(VECSXP, 8));
  SEXP nm = Rf_allocVector(STRSXP, 8);
  Rf_setAttrib(state, R_NamesSymbol, nm);
  for (int q = 0; q < 8; ++q) SET_STRING_ELT(nm, q, Rf_mkChar(names[q]));
  SET_VECTOR_ELT(state, 0, Rf_ScalarInteger(st.itn));
  SET_VECTOR_ELT(state, 1, Rf_ScalarInteger(slot.column + 1));
  SEXP xs = Rf_allocVector(REALSXP, pr.n);
  SET_VECTOR_ELT(state, 2, xs);
  if (pr.n > 0) {
    std::memcpy(REAL(xs), x, static_cast<std::size_t>(pr.n) * sizeof(double));
  }
  double row[kHistoryColumns] = {st.rnorm, st.arnorm, st.anorm, st.acond,
                                 st.xnorm_tested};
  to_problem_units(pr, slot.sb, row);
  for (int q = 0; q < kHistoryColumns; ++q) {
    SET_VECTOR_ELT(state, 3 + q, Rf_ScalarReal(row[q]));
  }
  SEXP call = PROTECT(Rf_lang2(pr.track.callback, state));
  SEXP r = Rf_eval(call, R_GlobalEnv);
  const bool stop = TYPEOF(r) == LGLSXP && XLENGTH(r) == 1 &&
                    LOGICAL(r)[0] == TRUE;
  UNPROTECT(2);
  return stop;
}

// At a pause (itn a multiple of `every`): the iterate kept, the callback
// asked; a solve that it stops is finished with kStopByCallback.
void at_pause(const Problem& pr, const Slot& slot, const SolveSettings& s,
              SolveState* st, const SolveVectors& vec, double* x) {
  if (!pr.track.pauses() || st->itn != st->pause_at) return;
  st->pause_at = st->pause_at + pr.track.every;
  current_solution(pr, slot, s, vec, x);
  if (pr.iterates != R_NilValue) {
    append_values(pr.iterates, slot.column, pr.iterates_len + slot.column, x,
                  pr.n);
  }
  if (pr.track.callback != R_NilValue && !st->finished &&
      callback_stops(pr, slot, *st, x)) {
    st->finished = true;
    st->istop = kStopByCallback;
  }
}

// ||b - A x|| of the solution in a slot (after solve_finish), measured
// with one more product: u := A x - sb b on the rows of A, the stacked
// damping rows zeroed after it, and the operator's own norm of its rows
// (zeros do not change it).
double measured_residual(const Problem& pr, const Slot& slot,
                         const SolveVectors& vec) {
  const int m = pr.m, rows = pr.op->rows();
  const double* bc = pr.b + static_cast<std::ptrdiff_t>(slot.column) * m;
  for (int i = 0; i < m; ++i) vec.u[i] = bc[i] * slot.sb;
  for (int i = m; i < rows; ++i) vec.u[i] = 0.0;
  pr.op->forward(-1.0, vec.x, vec.u, vec.scratch);
  for (int i = m; i < rows; ++i) vec.u[i] = 0.0;
  return pr.op->rows_norm(vec.u) * (1.0 / slot.sb);
}

// The growing vectors cut to their lengths and shaped: a history of
// kHistoryColumns rows and one column per iteration, iterates of n rows.
void shape_tracks(SEXP list, const std::ptrdiff_t* len, int k, int rows) {
  if (list == R_NilValue) return;
  for (int c = 0; c < k; ++c) {
    SEXP cur = VECTOR_ELT(list, c);
    SEXP cut = PROTECT(cur == R_NilValue ? Rf_allocVector(REALSXP, 0)
                                          : Rf_xlengthgets(cur, len[c]));
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = rows;
    INTEGER(dim)[1] = rows > 0 ? static_cast<int>(len[c] / rows) : 0;
    Rf_setAttrib(cut, R_DimSymbol, dim);
    SET_VECTOR_ELT(list, c, cut);
    UNPROTECT(2);
  }
}

void report_progress(const Problem& pr, const Slots& s, int done,
                     double now, const char* name) {
  char line[200];
  if (pr.k == 1) {
    const double back = 1.0 / s.slot[0].sb;
    std::snprintf(line, sizeof line,
                  "%s: itn %d, norm(r) %.6g, norm(A'r) %.6g, "
                  "cond(A) %.3g, %.2f s",
                  name, s.state[0].itn, s.state[0].rnorm * back,
                  s.state[0].arnorm / pr.unit * back, s.state[0].acond, now);
  } else {
    std::snprintf(line, sizeof line,
                  "%s: %d of %d right-hand sides solved, %.2f s", name, done,
                  pr.k, now);
  }
  say(line);
}

}  // namespace

void run_solves(Problem* prp, const Threads& t, const Control& c,
                const char* name) {
  Problem& pr = *prp;
  Products& p = pr.products;
  const bool own_products = pr.op == &p;
  // R functions are called on R's thread: one column at a time.
  const int slots = pr.functions == nullptr && pr.k >= t.requested &&
                            t.requested > 1
                        ? t.requested
                        : 1;
  p.team = slots > 1 ? 1 : t.for_products;
  // One walk of A per iteration reads A as it is held: no cross index.
  const bool one_pass = c.passes == 1 && p.one_pass() != OnePass::kNone;
  const bool has_entries = own_products && pr.m > 0 && pr.n > 0 && !one_pass;
  if (p.team > 1 && has_entries) build_cross_index(&p, p.team);
  bool cross_pending = p.cross.ptr == nullptr && has_entries &&
                       p.a.storage == Storage::kColumns &&
                       p.a.m >= kCrossRowsPerColumn * static_cast<double>(p.a.n);
  const Slots s = allocate_slots(pr, slots, c.wantse);
  double* iterate = pr.track.pauses() ? doubles(pr.n) : nullptr;

  const Clock::time_point t0 = Clock::now();
  double last_line = -1.0;
  int next = 0, done = 0, finished_itn = 0;
  for (;;) {
    int active = 0;
    for (int q = 0; q < slots; ++q) {
      if (s.slot[q].column < 0 && next < pr.k) {
        load_column(pr, next++, s.slot + q, s.set + q, s.state + q, s.vec[q]);
        if (pr.track.pauses()) s.state[q].pause_at = pr.track.every;
      }
      active += s.slot[q].column >= 0 ? 1 : 0;
    }
    if (active == 0) break;
    // Idle slots hold finished states, which the workers pass over.
    for (int q = 0; q < slots; ++q) {
      if (s.slot[q].column < 0) s.state[q].started = s.state[q].finished = true;
    }
    const double budget =
        cross_pending ? kCrossAfter * p.work() : kPollWork;
    advance_solves(*pr.op, s.set, s.state, s.vec, slots, budget, slots);
    if (pr.functions != nullptr && pr.functions->failed()) {
      pr.functions->raise();
    }
    int made = finished_itn;
    for (int q = 0; q < slots; ++q) {
      if (s.slot[q].column < 0) continue;
      made += s.state[q].itn;
      collect_history(pr, s.slot[q], s.state + q, s.vec[q]);
      at_pause(pr, s.slot[q], s.set[q], s.state + q, s.vec[q], iterate);
      if (!s.state[q].finished) continue;
      finished_itn += s.state[q].itn;
      solve_finish(*pr.op, s.set[q], s.state + q, s.vec[q],
                   pr.m_data > 0 ? pr.m_data : pr.m, pr.damp > 0.0);
      pr.r1norm[s.slot[q].column] = measured_residual(pr, s.slot[q], s.vec[q]);
      if (pr.functions != nullptr && pr.functions->failed()) {
        pr.functions->raise();
      }
      store_column(pr, s.slot + q, s.set[q], s.state[q], s.vec[q]);
      ++done;
    }
    if (cross_pending && made >= kCrossAfter && done < pr.k) {
      build_cross_index(&p, t.requested);
      cross_pending = false;
    }
    R_CheckUserInterrupt();
    const double now = seconds_since(t0);
    if (c.verbose && done < pr.k &&
        (last_line < 0.0 || now - last_line >= 0.5)) {
      report_progress(pr, s, done, now, name);
      last_line = now;
    }
  }
  shape_tracks(pr.history, pr.history_len, pr.k, kHistoryColumns);
  shape_tracks(pr.iterates, pr.iterates_len, pr.k, pr.n);
}

SEXP solve_call(SEXP a, SEXP b, SEXP x0, SEXP control, SEXP threads,
                SEXP track, Method method, const char* name) {
  const Threads t = read_threads(threads);
  Control c = read_control(control);
  if (!c.sound) return fault_result(MatrixCheck(), "control");
  if (method == Method::kLsmr) {
    // LSMR forms no standard-error estimates and walks A twice.
    c.wantse = false;
    c.passes = 2;
  }
  Problem pr;
  pr.method = method;
  pr.track = read_tracking(track);
  if (is_function_form(a)) {
    SEXP dim = VECTOR_ELT(a, 1);
    if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[0] < 0 ||
        INTEGER(dim)[1] < 0 || !Rf_isFunction(VECTOR_ELT(a, 2)) ||
        !Rf_isFunction(VECTOR_ELT(a, 3))) {
      Rf_error("internal: an operator must be list(5L, dim, Ax, Aty, NULL) "
               "with dim two integers >= 0");
    }
    pr.m = INTEGER(dim)[0];
    pr.n = INTEGER(dim)[1];
    SEXP fault = read_rhs(b, x0, t.for_products, &pr);
    if (fault != R_NilValue) return fault;
    SEXP cont = PROTECT(R_MakeUnwindCont());
    // In R's transient memory, like every other object of the solve.
    RFunctions* f = new (R_alloc(1, sizeof(RFunctions)))
        RFunctions(pr.m, pr.n, VECTOR_ELT(a, 2), VECTOR_ELT(a, 3),
                   t.for_products, cont);
    use_functions(f, c, &pr);
    SEXP out = PROTECT(allocate_results(&pr, c.wantse));
    run_solves(&pr, t, c, name);
    UNPROTECT(2);
    return out;
  }
  const Form form = read_form(a, t.for_products);
  if (form.check.fault != Fault::kNone) return fault_result(form.check);
  pr.m = form.view.m;
  pr.n = form.view.n;
  SEXP fault = read_rhs(b, x0, t.for_products, &pr);
  if (fault != R_NilValue) return fault;
  scale_columns(form.view, form.check.max_abs, c, &pr);
  SEXP out = PROTECT(allocate_results(&pr, c.wantse));
  run_solves(&pr, t, c, name);
  UNPROTECT(1);
  return out;
}

}  // namespace nuro
