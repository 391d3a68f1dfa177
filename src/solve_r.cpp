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

// An element of a list as lsqr.R's checks accept it: a number (an integer
// or double vector of length 1 without a class, not NA) in [lower, upper],
// whole when asked; false for anything else, which lsqr.R then checks and
// words itself.
bool control_number(SEXP e, double lower, double upper, bool whole,
                    double* out) {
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
bool control_flag(SEXP e, bool* out) {
  if (TYPEOF(e) != LGLSXP || OBJECT(e) || XLENGTH(e) != 1 ||
      LOGICAL(e)[0] == NA_LOGICAL) {
    return false;
  }
  *out = LOGICAL(e)[0] == TRUE;
  return true;
}

// The element `name` of a list of R's own making (NULL when R gave NULL);
// a name missing from the list is R's bug.
SEXP element(SEXP list, const char* name, const char* list_name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) == STRSXP) {
    for (R_xlen_t i = 0; i < XLENGTH(list); ++i) {
      if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) {
        return VECTOR_ELT(list, i);
      }
    }
  }
  Rf_error("internal: `%s` has no element `%s`", list_name, name);
}

// n zeroed lengths from R's transient memory.
std::ptrdiff_t* lengths(int n) {
  std::ptrdiff_t* p = reinterpret_cast<std::ptrdiff_t*>(
      R_alloc(static_cast<std::size_t>(n > 0 ? n : 1),
              sizeof(std::ptrdiff_t)));
  for (int i = 0; i < n; ++i) p[i] = 0;
  return p;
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

// pr->base from the control (its method set by the caller), the damping
// as the driver decided it.
void fill_settings(const Control& c, Problem* pr) {
  SolveSettings& base = pr->base;
  base.damp = pr->damping.iteration;
  base.wantse = c.wantse;
  base.atol = c.atol;
  base.btol = c.btol;
  base.conlim = c.conlim;
  base.itnlim = c.itnlim;
  base.passes = c.passes;
  base.finite_estimates = true;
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

const char* const kControlNames[10] = {"damp",  "atol",    "btol",
                                       "conlim", "itnlim", "se",
                                       "scale", "verbose", "passes", "M"};

Control read_control(SEXP control) {
  if (TYPEOF(control) != VECSXP) {
    Rf_error("internal: `control` must be a named list");
  }
  Control c;
  const double inf = R_PosInf;
  double itnlim = 0.0, passes = 2.0;
  auto get = [control](const char* name) {
    return element(control, name, "control");
  };
  c.sound = control_number(get("damp"), 0.0, inf, false, &c.damp) &&
            std::isfinite(c.damp) &&
            control_number(get("atol"), 0.0, inf, false, &c.atol) &&
            control_number(get("btol"), 0.0, inf, false, &c.btol) &&
            control_number(get("conlim"), 0.0, inf, false, &c.conlim) &&
            control_number(get("itnlim"), 0.0, 2147483647.0, true, &itnlim) &&
            control_flag(get("se"), &c.wantse) &&
            control_flag(get("scale"), &c.scale) &&
            control_flag(get("verbose"), &c.verbose) &&
            control_number(get("passes"), 1.0, 2.0, true, &passes) &&
            c.atol < 1.0 && c.btol < 1.0;
  c.itnlim = static_cast<int>(itnlim);
  c.passes = static_cast<int>(passes);
  return c;
}

const char* const kTrackNames[3] = {"history", "every", "callback"};

Tracking read_tracking(SEXP track) {
  if (TYPEOF(track) != VECSXP) {
    Rf_error("internal: `track` must be a named list");
  }
  Tracking t;
  double history = 0.0, every = 1.0;
  if (!control_number(element(track, "history", "track"), 0.0, 2.0, true,
                      &history) ||
      !control_number(element(track, "every", "track"), 1.0, 2147483647.0,
                      true, &every)) {
    Rf_error("internal: `track` must hold history 0, 1 or 2 and every, a "
             "whole number >= 1");
  }
  t.history = static_cast<int>(history);
  t.every = static_cast<int>(every);
  SEXP f = list_get(track, "callback");
  if (f != R_NilValue && !Rf_isFunction(f)) {
    Rf_error("internal: `track$callback` must be a function or NULL");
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
  return read_start(x0, threads, pr);
}

SEXP read_start(SEXP x0, int threads, Problem* pr) {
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
  s->functions = is_function_form(a);
  if (s->functions) {
    SEXP dim = VECTOR_ELT(a, 1);
    if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[0] < 0 ||
        INTEGER(dim)[1] < 0 || !Rf_isFunction(VECTOR_ELT(a, 2)) ||
        !Rf_isFunction(VECTOR_ELT(a, 3))) {
      Rf_error("internal: an operator must be list(5L, dim, Ax, Aty, NULL) "
               "with dim two integers >= 0");
    }
    s->pr.m = INTEGER(dim)[0];
    s->pr.n = INTEGER(dim)[1];
  } else {
    s->form = read_form(a, s->t.for_products);
    if (s->form.check.fault != Fault::kNone) {
      return fault_result(s->form.check);
    }
    s->pr.m = s->form.view.m;
    s->pr.n = s->form.view.n;
  }
  return read_rhs(b, x0, s->t.for_products, &s->pr);
}

void scale_columns(const MatrixView& a, double max_abs, const Control& c,
                   Problem* pr) {
  Products& p = pr->products;
  p.a = a;
  const double unit = safe_scale(std::fmax(max_abs, c.damp));
  double* colfac = nullptr;
  if (c.scale) {
    colfac = doubles(pr->n);
    double* scratch = doubles(2 * static_cast<std::ptrdiff_t>(pr->n));
    if (pr->column_norms != nullptr) {
      pr->column_norms(a, unit, colfac, scratch, pr->column_norms_context);
    } else {
      column_norms(a, unit, colfac, scratch);
    }
    column_factors(pr->n, unit, colfac);
  } else if (unit != 1.0) {
    colfac = doubles(pr->n);
    for (int j = 0; j < pr->n; ++j) colfac[j] = unit;
    pr->unit = unit;
  }
  p.colfac = colfac;
  pr->colfac = colfac;
  // With M the damping rows stack below A, so that damp weighs x, not M x.
  pr->damping = decide_damping(c.damp, pr->unit, c.scale,
                               pr->x0 != nullptr || pr->factor != R_NilValue);
  // The stacked operator's m + n rows are counted in an int (lsqr.R says
  // so before it calls).
  if (pr->damping.stacked > 0.0 &&
      static_cast<double>(a.m) + a.n > 2147483647.0) {
    Rf_error("internal: m + n rows of A stacked on damp I exceed 2^31 - 1");
  }
  p.stacked_damp = pr->damping.stacked;
  pr->op = &p;
  fill_settings(c, pr);
}

void use_functions(RFunctions* f, const Control& c, Problem* pr) {
  pr->damping = decide_damping(c.damp, 1.0, false,
                               pr->x0 != nullptr || pr->factor != R_NilValue);
  f->stacked_damp = pr->damping.stacked;
  pr->functions = f;
  pr->op = f;
  fill_settings(c, pr);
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
    pr->history_list = VECTOR_ELT(out, 11);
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

// Calls the callback with the state of a paused solve; whether it asks to
// stop (the R wrapper returns TRUE or FALSE).
bool callback_stops(const Problem& pr, const ColumnWork& w, const double* x) {
  const SolveState& st = w.state;
  const char* names[] = {"itn",    "column", "x",     "rnorm",
                         "arnorm", "anorm",  "acond", "xnorm"};
  SEXP state = PROTECT(Rf_allocVector(VECSXP, 8));
  SEXP nm = Rf_allocVector(STRSXP, 8);
  Rf_setAttrib(state, R_NamesSymbol, nm);
  for (int q = 0; q < 8; ++q) SET_STRING_ELT(nm, q, Rf_mkChar(names[q]));
  SET_VECTOR_ELT(state, 0, Rf_ScalarInteger(st.itn));
  SET_VECTOR_ELT(state, 1, Rf_ScalarInteger(w.column + 1));
  SEXP xs = Rf_allocVector(REALSXP, pr.n);
  SET_VECTOR_ELT(state, 2, xs);
  if (pr.n > 0) {
    std::memcpy(REAL(xs), x, static_cast<std::size_t>(pr.n) * sizeof(double));
  }
  double row[kHistoryColumns] = {st.rnorm, st.arnorm, st.anorm, st.acond,
                                 st.xnorm_tested};
  to_problem_units(pr, w.sb, row);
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

typedef std::chrono::steady_clock Clock;

// What R sees of the solves while they run, and what it does between
// them: R's transient memory, the faults of R functions raised, the
// history and iterates appended to the result, the callback asked,
// interrupts honoured and progress lines printed. Trivially destructible:
// an R error may unwind its frame.
class RHooks : public ScheduleHooks {
 public:
  RHooks(Problem* pr, bool verbose, const char* name)
      : pr_(pr), verbose_(verbose), name_(name), t0_(Clock::now()) {
    if (pr->preconditioned != nullptr && pr->pauses) {
      iterate_ = doubles(2 * static_cast<std::ptrdiff_t>(pr->n));
    }
  }

  void* allocate(std::size_t bytes) override {
    return R_alloc(bytes > 0 ? bytes : 1, 1);
  }
  void after_run() override {
    if (pr_->functions != nullptr && pr_->functions->failed()) {
      pr_->functions->raise();
    }
  }
  void history_rows(int column, const double* rows, int count) override {
    append_values(pr_->history_list, column, pr_->history_len + column, rows,
                  static_cast<std::ptrdiff_t>(count) * kHistoryColumns);
  }
  bool paused(const ColumnWork& w, const double* x) override {
    if (iterate_ != nullptr) {
      // The iterate of A M^-1 y = b as x = M^-1 y.
      preconditioned_iterate(*pr_->preconditioned, x, iterate_,
                             iterate_ + pr_->n);
      x = iterate_;
    }
    if (pr_->iterates != R_NilValue) {
      append_values(pr_->iterates, w.column, pr_->iterates_len + w.column, x,
                    pr_->n);
    }
    return pr_->track.callback != R_NilValue && !w.state.finished &&
           callback_stops(*pr_, w, x);
  }
  void between_rounds(const ColumnWork* work, int, int done) override {
    R_CheckUserInterrupt();
    const double now =
        std::chrono::duration<double>(Clock::now() - t0_).count();
    if (verbose_ && done < pr_->k &&
        (last_line_ < 0.0 || now - last_line_ >= 0.5)) {
      report(work, done, now);
      last_line_ = now;
    }
  }

 private:
  void report(const ColumnWork* work, int done, double now) const {
    char line[200];
    if (pr_->k == 1) {
      const double back = 1.0 / work[0].sb;
      const SolveState& st = work[0].state;
      std::snprintf(line, sizeof line,
                    "%s: itn %d, norm(r) %.6g, norm(A'r) %.6g, "
                    "cond(A) %.3g, %.2f s",
                    name_, st.itn, st.rnorm * back,
                    st.arnorm / pr_->unit * back, st.acond, now);
    } else {
      std::snprintf(line, sizeof line,
                    "%s: %d of %d right-hand sides solved, %.2f s", name_,
                    done, pr_->k, now);
    }
    say(line);
  }

  Problem* pr_;
  bool verbose_;
  const char* name_;
  Clock::time_point t0_;
  double last_line_ = -1.0;
  double* iterate_ = nullptr;  // 2 n, with M and pauses
};

}  // namespace

void run_solves(Problem* pr, const Threads& t, const Control& c,
                const char* name) {
  pr->history = pr->track.history;
  pr->every = pr->track.every;
  pr->pauses = pr->track.pauses();
  RHooks hooks(pr, c.verbose, name);
  // R functions are called on R's thread, and A M^-1's scratch serves
  // one call at a time: columns one after the other, or with M in
  // lockstep (one call for all).
  const LinearOperator* walked =
      pr->preconditioned != nullptr ? &pr->preconditioned->inner() : pr->op;
  Products* own = walked == &pr->products ? &pr->products : nullptr;
  run_columns(pr, own, t.requested, t.for_products,
              pr->functions == nullptr && pr->preconditioned == nullptr,
              hooks);
  shape_tracks(pr->history_list, pr->history_len, pr->k, kHistoryColumns);
  shape_tracks(pr->iterates, pr->iterates_len, pr->k, pr->n);
}

SEXP solve_call(SEXP a, SEXP b, SEXP x0, SEXP control, SEXP threads,
                SEXP track, Method method) {
  SolveCall s;
  SEXP fault = read_problem(a, b, x0, control, threads, &s);
  if (fault != R_NilValue) return fault;
  // The method named in the control list, else the entry's own.
  SEXP name = list_get(control, "method");
  if (name != R_NilValue) {
    const MethodEntry* named =
        TYPEOF(name) == STRSXP && XLENGTH(name) == 1
            ? method_named(CHAR(STRING_ELT(name, 0)))
            : nullptr;
    if (named == nullptr) {
      Rf_error("internal: `control$method` must name a method of the table");
    }
    method = named->method;
  }
  const MethodEntry& entry = method_entry(method);
  Control& c = s.c;
  if (!entry.standard_errors) c.wantse = false;
  if (!entry.one_pass) c.passes = 2;
  Problem& pr = s.pr;
  pr.base.method = method;
  pr.track = read_tracking(track);
  // A right preconditioner: A M^-1 has no walk for both products.
  pr.factor = list_get(control, "M");
  if (pr.factor != R_NilValue) c.passes = 2;
  int protected_count = 0;
  if (s.functions) {
    SEXP cont = PROTECT(R_MakeUnwindCont());
    ++protected_count;
    // In R's transient memory, like every other object of the solve.
    RFunctions* f = new (R_alloc(1, sizeof(RFunctions)))
        RFunctions(pr.m, pr.n, VECTOR_ELT(a, 2), VECTOR_ELT(a, 3),
                   s.t.for_products, cont);
    use_functions(f, c, &pr);
  } else {
    scale_columns(s.form.view, s.form.check.max_abs, c, &pr);
  }
  if (pr.factor != R_NilValue) {
    pr.preconditioned = right_preconditioned(pr.factor, *pr.op, pr.k);
    pr.op = pr.preconditioned;
  }
  SEXP out = PROTECT(allocate_results(&pr, c.wantse));
  run_solves(&pr, s.t, c, entry.name);
  if (pr.preconditioned != nullptr) {
    preconditioned_solutions(*pr.preconditioned, pr.k, pr.x, pr.xnorm,
                             pr.finite);
  }
  UNPROTECT(protected_count + 1);
  return out;
}

}  // namespace nuro
