// The driver of the Krylov solves behind lsqr() and lsmr(): the problem's
// units (a power-of-two scale per column of b, a uniform or per-column
// factor of A), the damping decided once (damping.h), and the column
// scheduler, which solves the k columns of b side by side (one thread
// each) or one after the other (threaded products), each column in a
// workspace of its own, its iterations run by the method table
// (methods.h). R-free: what R must see or do while the solves run (their
// histories, iterates, a callback, interrupts, progress lines, the faults
// of R functions) goes through ScheduleHooks, memory through Workspace.
#ifndef NURO_KRYLOV_DRIVER_H
#define NURO_KRYLOV_DRIVER_H

#include <cstddef>

#include "krylov/damping.h"
#include "krylov/methods.h"
#include "krylov/state.h"
#include "krylov/stop.h"
#include "sparse/linear_operator.h"
#include "sparse/products.h"

namespace nuro {

// A power of two that brings a magnitude into [1, 2) when it lies outside
// [2^-250, 2^250]; 1 otherwise, and for 0 (see driver.cpp).
double safe_scale(double magnitude);

// The column factors of scale = TRUE from the column norms of unit A
// (in place): unit / norm, capped at 2^1000; 1 for a zero column.
void column_factors(int n, double unit, double* norm);

// Everything the solves of the columns of b share, and where their
// results go.
struct ColumnProblem {
  const LinearOperator* op = nullptr;  // what the iteration runs on
  const double* colfac = nullptr;      // the column factors of op, or none
  int m = 0, n = 0, k = 0;
  const double* b = nullptr;   // m x k
  const double* x0 = nullptr;  // nullptr, n values, or n x k
  bool x0_per_column = false;
  double unit = 1.0;  // uniform power-of-two column factor, or 1
  Damping damping;
  SolveSettings base;  // the settings of every column (method included)
  // Where op holds some of the problem's rows only (the others lie in
  // other processes): the rows of the whole problem and the largest
  // magnitude of each column of the whole b (k values). Unset, they are
  // those of the rows at hand.
  int m_data = 0;
  const double* b_max = nullptr;
  // What is tracked: history 1 keeps the estimates of every iteration, 2
  // also the iterate every `every` iterations; `pauses` holds the solves
  // every `every` iterations for ScheduleHooks::paused().
  int history = 0, every = 1;
  bool pauses = false;
  // Results: n x k and k values.
  double *x = nullptr, *se = nullptr;
  int *istop = nullptr, *itn = nullptr, *finite = nullptr;
  double *anorm = nullptr, *acond = nullptr, *rnorm = nullptr,
         *arnorm = nullptr, *xnorm = nullptr, *r1norm = nullptr;
};

// The workspace of one column in progress.
struct ColumnWork {
  int column = -1;  // -1 when idle
  double sb = 1.0;  // power-of-two scale of that column of b
  double* y0 = nullptr;  // n: the start in the solve's units, when given
  SolveSettings set;
  SolveState state;
  SolveVectors vec;
};

// Memory for the solves; it outlives them (R's transient memory in R).
class Workspace {
 public:
  virtual void* allocate(std::size_t bytes) = 0;
  double* doubles(std::ptrdiff_t n);

 protected:
  ~Workspace() = default;
};

// What the caller does while the solves run, on the calling thread
// between runs of iterations. A hook may unwind the driver's frames (an R
// error or interrupt): they hold plain structs only.
class ScheduleHooks : public Workspace {
 public:
  // After every run of iterations and every measured residual: the
  // operator's faults raised.
  virtual void after_run() {}
  // `count` history rows of a column, in the problem's units.
  virtual void history_rows(int /*column*/, const double* /*rows*/,
                            int /*count*/) {}
  // At a pause: the iterate x (n, the problem's units); true stops the
  // solve (istop kStopByCallback).
  virtual bool paused(const ColumnWork& /*w*/, const double* /*x*/) {
    return false;
  }
  // After each round: `done` of k columns solved.
  virtual void between_rounds(const ColumnWork* /*work*/, int /*slots*/,
                              int /*done*/) {}

 protected:
  ~ScheduleHooks() = default;
};

// A history row (rnorm, arnorm, anorm, acond, xnorm) of a column scaled by
// sb, in the problem's units, as the final estimates are given.
void to_problem_units(const ColumnProblem& pr, double sb, double* row);

// Runs `count` solves side by side (a solve not started yet first forms
// the residual of its start y0, when it has one, and starts), each on one
// thread of `threads`, for at most `work` elementary steps each (at least
// one iteration), so that the caller can check for interrupts between
// calls. With count 1 the solve runs on the calling thread and its
// products on the products' own team. A solve is held at its pause and
// when its history buffer is full, and its iterations are run by the
// method its settings name. Returns the number of solves still running.
int advance_solves(const LinearOperator& op, ColumnWork* work, int count,
                   double steps, int threads);

// The same for the solves of `count` workspaces in lockstep, by their
// method's lockstep iteration (methods.h): each iteration of all that are
// neither finished nor held shares its walks of A, on the operator's own
// team; `steps` counts the work of all of them.
int advance_lockstep(const LinearOperator& op, ColumnWork* work, int count,
                     double steps);

// Scales the standard errors (divisor from m_data, n and the problem's
// damping), adds y0 to x and gathers x and se where the operator spread
// their columns over processes.
void solve_finish(const LinearOperator& op, const SolveSettings& s,
                  SolveState* st, const SolveVectors& vec, int m_data,
                  bool damped_problem);

// Solves every column of b into pr's results. `own`: the products of the
// matrix that pr->op is, or that it wraps (A M^-1, whose products of
// several solves share own's walks), or nullptr (the driver then leaves
// the walk of A to the operator); columns run side by side on one thread each when
// there are `requested` > 1 of them or more and `side_by_side`, else one
// after the other with products on `for_products` threads.
void run_columns(ColumnProblem* pr, Products* own, int requested,
                 int for_products, bool side_by_side, ScheduleHooks& hooks);

}  // namespace nuro

#endif  // NURO_KRYLOV_DRIVER_H
