// The driver of the Krylov solves: units, workspaces and the column
// scheduler (see driver.h).
#include "krylov/driver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "base/kernels.h"
#include "base/parallel.h"
#include "base/poll.h"
#include "krylov/bidiag.h"
#include "krylov/lsqr.h"
#include "sparse/matrix_check.h"

namespace nuro {

// The squares and products of the norms that LSQR forms (||A|| ||b||,
// 1 / rho^2, ...) stay far from overflow and underflow for magnitudes in
// [2^-250, 2^250]. The factor stays within 2^+-1000 (a subnormal magnitude
// is brought up to at least 2^-74), so that it and its inverse are normal
// numbers and multiplying by either is exact.
double safe_scale(double magnitude) {
  if (!(magnitude > 0.0) || !std::isfinite(magnitude)) return 1.0;
  if (magnitude >= std::ldexp(1.0, -250) && magnitude <= std::ldexp(1.0, 250)) {
    return 1.0;
  }
  const int e = std::ilogb(magnitude);
  return std::ldexp(1.0, e > 1000 ? -e : std::min(-e, 1000));
}

namespace {

// The largest column factor of scale = TRUE. A column whose norm lies
// below 2^-1000 (a subnormal one: 1e-310) would need a factor beyond the
// double range to reach norm 1; it is scaled by 2^1000 instead, exactly,
// which leaves it far from underflow, if short of unit norm.
constexpr double kLargestColumnFactor = 0x1p1000;

}  // namespace

void column_factors(int n, double unit, double* norm) {
  for (int j = 0; j < n; ++j) {
    norm[j] = norm[j] > 0.0 ? std::fmin(unit / norm[j], kLargestColumnFactor)
                            : 1.0;
  }
}

double* Workspace::doubles(std::ptrdiff_t n) {
  return static_cast<double*>(
      allocate(static_cast<std::size_t>(n > 0 ? n : 1) * sizeof(double)));
}

void to_problem_units(const ColumnProblem& pr, double sb, double* row) {
  const double back = 1.0 / sb;
  row[0] = row[0] * back;
  row[1] = row[1] / pr.unit * back;
  row[2] = row[2] / pr.unit;
  row[4] = row[4] * pr.unit * back;
}

void solve_finish(const LinearOperator& op, const SolveSettings& s,
                  SolveState* st, const SolveVectors& vec, int m_data,
                  bool damped_problem) {
  const int n = op.cols();
  if (s.wantse && st->itn > 0) {
    scale_standard_errors(m_data, n, damped_problem, st->rnorm, vec.se);
  }
  if (damped_problem && st->istop == 2) st->istop = 3;
  if (s.y0 != nullptr) {
    double* x = vec.x;
    const double* y0 = s.y0;
    parallel_elements(n, op.threads(), [=](std::ptrdiff_t b, std::ptrdiff_t e) {
      for (std::ptrdiff_t i = b; i < e; ++i) x[i] = y0[i] + x[i];
    });
  }
  // Whole on every process where the operator spread their columns.
  op.gather_columns(vec.x);
  if (s.wantse) op.gather_columns(vec.se);
}

namespace {

// Whether a solve waits for the calling thread: at its pause, or with its
// history buffer full.
bool held(const SolveState& st, const SolveVectors& vec) {
  return (st.pause_at > 0 && st.itn >= st.pause_at) ||
         (vec.history != nullptr && st.history_len >= vec.history_cap);
}

void record_history(SolveState* st, const SolveVectors& vec) {
  if (vec.history == nullptr) return;
  double* row = vec.history + static_cast<std::ptrdiff_t>(st->history_len) *
                                  kHistoryColumns;
  row[0] = st->rnorm;
  row[1] = st->arnorm;
  row[2] = st->anorm;
  row[3] = st->acond;
  row[4] = st->xnorm_tested;
  st->history_len = st->history_len + 1;
}

// Starts the solve of a workspace: the residual of its start y0, when it
// has one, then the method's start. Returns the work spent.
double start_solve(const LinearOperator& op, const MethodEntry& method,
                   ColumnWork& w) {
  if (w.set.y0 != nullptr) {
    start_residual(op, w.set.y0, w.vec.neg, w.vec.u, w.vec.scratch);
  }
  const int pause_at = w.state.pause_at;  // set by the caller
  method.start(op, w.set, &w.state, w.vec);
  w.state.started = true;
  w.state.pause_at = pause_at;
  return w.state.work / 2.0;
}

}  // namespace

int advance_solves(const LinearOperator& op, ColumnWork* work, int count,
                   double steps, int threads) {
  parallel_blocks(count, 1, threads, [&](std::ptrdiff_t c, std::ptrdiff_t) {
    ColumnWork& w = work[c];
    const MethodEntry& method = method_entry(w.set.method);
    double spent = 0.0;
    if (!w.state.started) spent += start_solve(op, method, w);
    while (!w.state.finished && spent < steps && !held(w.state, w.vec)) {
      method.step(op, w.set, &w.state, w.vec);
      record_history(&w.state, w.vec);
      spent += w.state.work;
    }
  });
  int running = 0;
  for (int c = 0; c < count; ++c) running += work[c].state.finished ? 0 : 1;
  return running;
}

int advance_lockstep(const LinearOperator& op, ColumnWork* work, int count,
                     double steps) {
  const MethodEntry& method = method_entry(work[0].set.method);
  double spent = 0.0;
  for (int c = 0; c < count; ++c) {
    if (!work[c].state.started) spent += start_solve(op, method, work[c]);
  }
  for (;;) {
    const SolveSettings* s[LinearOperator::kMostTasks];
    SolveState* st[LinearOperator::kMostTasks];
    const SolveVectors* vec[LinearOperator::kMostTasks];
    int active = 0;
    double round = 0.0;
    for (int c = 0; c < count && active < LinearOperator::kMostTasks; ++c) {
      ColumnWork& w = work[c];
      if (w.state.finished || held(w.state, w.vec)) continue;
      s[active] = &w.set;
      st[active] = &w.state;
      vec[active] = &w.vec;
      round += w.state.work;
      ++active;
    }
    if (active == 0 || spent >= steps) break;
    method.lockstep(op, active, s, st, vec);
    for (int c = 0; c < active; ++c) record_history(st[c], *vec[c]);
    spent += round;
  }
  int running = 0;
  for (int c = 0; c < count; ++c) running += work[c].state.finished ? 0 : 1;
  return running;
}

namespace {

// History rows kept per column before the calling thread collects them.
constexpr int kHistoryChunk = 256;

// The workspaces of `count` columns.
ColumnWork* allocate_columns(const ColumnProblem& pr, const Products* own,
                             int count, Workspace& ws) {
  ColumnWork* work = static_cast<ColumnWork*>(
      ws.allocate(static_cast<std::size_t>(count) * sizeof(ColumnWork)));
  const int rows = pr.op->rows();
  const MethodEntry& method = method_entry(pr.base.method);
  const std::ptrdiff_t scratch_rows = own ? products_scratch_rows(*own) : 0;
  const std::ptrdiff_t scratch_cols = own ? products_scratch_cols(*own) : 0;
  const std::ptrdiff_t scratch_blocks =
      own && pr.base.passes == 1 ? products_scratch_blocks(*own) : 0;
  for (int q = 0; q < count; ++q) {
    ColumnWork* w = new (work + q) ColumnWork();
    SolveVectors& v = w->vec;
    v.u = ws.doubles(rows);
    v.v = ws.doubles(pr.n);
    v.w = ws.doubles(pr.n);
    v.x = ws.doubles(pr.n);
    v.se = pr.base.wantse ? ws.doubles(pr.n) : nullptr;
    for (int o = 0; o < method.own_vectors; ++o) v.own[o] = ws.doubles(pr.n);
    if (pr.history > 0) {
      v.history_cap = kHistoryChunk;
      v.history = ws.doubles(static_cast<std::ptrdiff_t>(kHistoryChunk) *
                             kHistoryColumns);
    }
    if (scratch_rows > 0) {
      // The row sums of a matrix held by column start from zero and are
      // left zero by every product.
      v.scratch.rows = ws.doubles(scratch_rows);
      std::memset(v.scratch.rows, 0, scratch_rows * sizeof(double));
    }
    if (scratch_cols > 0) v.scratch.cols = ws.doubles(scratch_cols);
    if (scratch_blocks > 0) v.scratch.blocks = ws.doubles(scratch_blocks);
    if (pr.x0 != nullptr) {
      w->y0 = ws.doubles(pr.n);
      v.neg = ws.doubles(pr.n);
    }
  }
  return work;
}

// Loads column c of b (and of x0) into a workspace, scaled, for its solve.
void load_column(const ColumnProblem& pr, int c, ColumnWork* w) {
  const int m = pr.m, n = pr.n, rows = pr.op->rows();
  const double* bc = pr.b + static_cast<std::ptrdiff_t>(c) * m;
  const double bmax = pr.b_max != nullptr ? pr.b_max[c] : max_abs(bc, m);
  w->column = c;
  w->sb = safe_scale(bmax);
  for (int i = 0; i < m; ++i) w->vec.u[i] = bc[i] * w->sb;
  for (int i = m; i < rows; ++i) w->vec.u[i] = 0.0;
  w->set = pr.base;
  w->state = SolveState();
  if (pr.pauses) w->state.pause_at = pr.every;
  // From a start, unless b is zero (x = 0 is then the solution).
  if (pr.x0 != nullptr && bmax > 0.0) {
    // y0 = C^-1 (sb x0): the start in the variables of the solve.
    const double* xc =
        pr.x0 + (pr.x0_per_column ? static_cast<std::ptrdiff_t>(c) * n : 0);
    const double* cf = pr.colfac;
    for (int j = 0; j < n; ++j) {
      const double xs = xc[j] * w->sb;
      w->y0[j] = cf != nullptr ? xs / cf[j] : xs;
    }
    w->set.y0 = w->y0;
    w->set.bnorm0 = pr.op->rows_norm(w->vec.u);
  }
}

// Moves the finished solve of a workspace into the results, in the units
// of the problem.
void store_column(const ColumnProblem& pr, ColumnWork* w) {
  const int n = pr.n, c = w->column;
  const double* cf = pr.colfac;
  const double back = 1.0 / w->sb;
  const SolveState& st = w->state;
  double* xc = pr.x + static_cast<std::ptrdiff_t>(c) * n;
  int finite = 1;
  for (int j = 0; j < n; ++j) {
    xc[j] = (cf != nullptr ? cf[j] * w->vec.x[j] : w->vec.x[j]) * back;
    if (!std::isfinite(xc[j])) finite = 0;
  }
  if (pr.se != nullptr) {
    double* sc = pr.se + static_cast<std::ptrdiff_t>(c) * n;
    for (int j = 0; j < n; ++j) {
      sc[j] = (cf != nullptr ? cf[j] * w->vec.se[j] : w->vec.se[j]) * back;
      if (!std::isfinite(sc[j])) finite = 0;
    }
  }
  // The recurrence estimates the norm of the solve's own unknowns; from a
  // start, or under a column scaling, the returned x is measured instead.
  const bool measured =
      w->set.y0 != nullptr || (cf != nullptr && pr.unit == 1.0);
  pr.istop[c] = st.istop;
  pr.itn[c] = st.itn;
  pr.anorm[c] = st.anorm / pr.unit;
  pr.acond[c] = st.acond;
  pr.rnorm[c] = (st.itn == 0 ? st.beta : st.rnorm) * back;
  pr.arnorm[c] = st.arnorm / pr.unit * back;
  pr.xnorm[c] = measured ? dnrm2(n, xc, 1) : st.xnorm * pr.unit * back;
  pr.finite[c] = finite;
  w->column = -1;
}

// Hands the history rows of a workspace over, in the problem's units.
void collect_history(const ColumnProblem& pr, ColumnWork* w,
                     ScheduleHooks& hooks) {
  SolveState& st = w->state;
  if (w->vec.history == nullptr || st.history_len == 0) return;
  for (int r = 0; r < st.history_len; ++r) {
    to_problem_units(pr, w->sb, w->vec.history + r * kHistoryColumns);
  }
  hooks.history_rows(w->column, w->vec.history, st.history_len);
  st.history_len = 0;
}

// The current iterate in the units of the problem, into out (n): the
// start plus the correction so far, as solve_finish() and store_column()
// form the solution.
void current_solution(const ColumnProblem& pr, const ColumnWork& w,
                      double* out) {
  const double back = 1.0 / w.sb;
  const double* cf = pr.colfac;
  for (int j = 0; j < pr.n; ++j) {
    const double xs =
        w.set.y0 != nullptr ? w.set.y0[j] + w.vec.x[j] : w.vec.x[j];
    out[j] = (cf != nullptr ? cf[j] * xs : xs) * back;
  }
}

// At a pause (itn a multiple of `every`): the hooks see the iterate; a
// solve that they stop is finished with kStopByCallback.
void at_pause(const ColumnProblem& pr, ColumnWork* w, double* x,
              ScheduleHooks& hooks) {
  if (!pr.pauses || w->state.itn != w->state.pause_at) return;
  w->state.pause_at = w->state.pause_at + pr.every;
  current_solution(pr, *w, x);
  const bool was_finished = w->state.finished;
  if (hooks.paused(*w, x) && !was_finished) {
    w->state.finished = true;
    w->state.istop = kStopByCallback;
  }
}

// ||b - A x|| of the solution in a workspace (after solve_finish),
// measured with one more product: u := A x - sb b on the rows of A, the
// stacked damping rows zeroed after it, and the operator's own norm of its
// rows (zeros do not change it).
double measured_residual(const ColumnProblem& pr, const ColumnWork& w) {
  const int m = pr.m, rows = pr.op->rows();
  const double* bc = pr.b + static_cast<std::ptrdiff_t>(w.column) * m;
  for (int i = 0; i < m; ++i) w.vec.u[i] = bc[i] * w.sb;
  for (int i = m; i < rows; ++i) w.vec.u[i] = 0.0;
  pr.op->forward(-1.0, w.vec.x, w.vec.u, w.vec.scratch);
  for (int i = m; i < rows; ++i) w.vec.u[i] = 0.0;
  return pr.op->rows_norm(w.vec.u) * (1.0 / w.sb);
}

// The cross index of A (see Products), built on `threads` threads.
void build_cross_index(Products* p, int threads, Workspace& ws) {
  const std::ptrdiff_t ni = products_index_ints(p->a, threads);
  int* ints = static_cast<int*>(
      ws.allocate(static_cast<std::size_t>(ni > 0 ? ni : 1) * sizeof(int)));
  prepare_products(p, threads, ints, ws.doubles(products_index_doubles(p->a)));
}

// Whether the columns of b run in lockstep: two or more of them, by a
// method that can, on a matrix whose products the driver walks itself,
// with or without M (not R functions or other processes), two passes per
// iteration. On a dense matrix, not where they could run side by side
// (`apart`) two or more per thread: measured on 7 threads, 8 columns in
// lockstep took 5.4 to 6.5 times one column's iteration against 7.7 to
// 10.5 side by side, and 16 columns 10.3 to 20.3 against 11.7 to 13.4. A
// compressed matrix is walked with the columns' vectors interleaved
// (products_lanes.h), which beats side by side at any k.
bool lockstep_pays(const ColumnProblem& pr, const Products* own, bool apart,
                   int requested) {
  if (pr.k < 2 || own == nullptr) return false;
  const bool lanes = products_lane_groups(*own, pr.k) > 0;
  if (!lanes && apart && pr.k >= 2 * requested) return false;
  if (method_entry(pr.base.method).lockstep == nullptr) return false;
  return pr.base.passes == 2;
}

}  // namespace

void run_columns(ColumnProblem* prp, Products* own, int requested,
                 int for_products, bool side_by_side, ScheduleHooks& hooks) {
  ColumnProblem& pr = *prp;
  const bool apart = side_by_side && pr.k >= requested && requested > 1;
  const bool lockstep = lockstep_pays(pr, own, apart, requested);
  const int slots = lockstep ? std::min(pr.k, LinearOperator::kMostTasks)
                    : apart  ? requested
                             : 1;
  if (own != nullptr) own->team = apart && !lockstep ? 1 : for_products;
  // One walk of A per iteration reads A as it is held: no cross index.
  const bool one_pass = own != nullptr && pr.base.passes == 1 &&
                        own->one_pass() != OnePass::kNone;
  const bool has_entries = own != nullptr && pr.m > 0 && pr.n > 0 && !one_pass;
  if (has_entries && own->team > 1) build_cross_index(own, own->team, hooks);
  // On one thread a matrix held by column is walked as held for the first
  // kCrossAfter iterations of a call. A call that goes on past them builds
  // the cross index (five to ten iterations' worth of work) and walks A by
  // row, which is up to 1.7 times as fast when the rows outnumber the
  // columns kCrossRowsPerColumn times or more: the random accesses of both
  // products then fall on the short vector. Short solves do not pay for the
  // index, nor do matrices of other shapes, where the walk by row gains 10%
  // or less.
  bool cross_pending =
      has_entries && own->cross.ptr == nullptr && cross_pays(own->a);
  ColumnWork* w = allocate_columns(pr, own, slots, hooks);
  if (lockstep && products_lane_groups(*own, slots) > 0) {
    // Columns in lockstep walk A with their vectors interleaved, so the
    // vector of random accesses is k times as long: the walk by row, which
    // keeps it the short one, pays from the first iteration.
    own->lanes = hooks.doubles(products_scratch_lanes(*own, slots));
    own->lane_groups = products_lane_groups(*own, slots);
    if (cross_pending) build_cross_index(own, requested, hooks);
    cross_pending = false;
  }
  double* iterate = pr.pauses ? hooks.doubles(pr.n) : nullptr;

  int next = 0, done = 0, finished_itn = 0;
  for (;;) {
    int active = 0;
    for (int q = 0; q < slots; ++q) {
      if (w[q].column < 0 && next < pr.k) load_column(pr, next++, w + q);
      active += w[q].column >= 0 ? 1 : 0;
    }
    if (active == 0) break;
    // Idle workspaces hold finished states, which the workers pass over.
    for (int q = 0; q < slots; ++q) {
      if (w[q].column < 0) w[q].state.started = w[q].state.finished = true;
    }
    const double budget =
        cross_pending ? kCrossAfter * own->work() : kPollWork;
    if (lockstep) {
      advance_lockstep(*pr.op, w, slots, budget);
    } else {
      advance_solves(*pr.op, w, slots, budget, slots);
    }
    hooks.after_run();
    int made = finished_itn;
    for (int q = 0; q < slots; ++q) {
      if (w[q].column < 0) continue;
      made += w[q].state.itn;
      collect_history(pr, w + q, hooks);
      at_pause(pr, w + q, iterate, hooks);
      if (!w[q].state.finished) continue;
      finished_itn += w[q].state.itn;
      solve_finish(*pr.op, w[q].set, &w[q].state, w[q].vec,
                   pr.m_data > 0 ? pr.m_data : pr.m,
                   pr.damping.problem > 0.0);
      pr.r1norm[w[q].column] = measured_residual(pr, w[q]);
      hooks.after_run();
      store_column(pr, w + q);
      ++done;
    }
    if (cross_pending && made >= kCrossAfter && done < pr.k) {
      build_cross_index(own, requested, hooks);
      cross_pending = false;
    }
    hooks.between_rounds(w, slots, done);
  }
}

}  // namespace nuro
