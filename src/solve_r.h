// R glue shared by the solvers behind lsqr() (and any other iteration over
// the same operators): the steps of a .Call that solves for the columns of
// b, each a function of its own, so that every route (a matrix read in
// place, functions supplied by the user, rows spread over processes)
// reads, checks, solves and reports in the same way.
//
//   read_threads   the thread counts resolved in R
//   read_rhs       b and x0, checked against the operator's shape
//   read_problem   all of the above, and the matrix (or R functions)
//   read_control   the scalars of the solve
//   scale_columns  the column factors and the damping (krylov/driver.h)
//   allocate_results, run_solves   the results and the solves into them
//   solve_call     all of them in turn, for a .Call entry
// The units, the damping and the scheduling of the columns are the
// driver's (krylov/driver.h); the glue only reads arguments and writes
// results.
#ifndef NURO_SOLVE_R_H
#define NURO_SOLVE_R_H

#include <R.h>
#include <Rinternals.h>

#include "krylov/driver.h"
#include "lists_r.h"
#include "matrix_r.h"
#include "operator_r.h"
#include "precondition_r.h"
#include "sparse/products.h"

namespace nuro {

struct Threads {
  int requested = 1;     // for the columns of b side by side
  int for_products = 1;  // the cap of the products (small problems get few)
};

// The names of the control list, in the order R's checks take them; served
// to R as contract$lsq$control (nuro_lsq_contract), so that R builds the
// list by these names and a new control is added here and read below.
// "M", the last, is optional: the factor list of a right preconditioner
// (precondition.R), or NULL.
extern const char* const kControlNames[10];

// The scalars of control = list(damp =, atol =, btol =, conlim =,
// itnlim =, se =, scale =, verbose =, passes =), read by name, as the
// caller gave them, checked here in one go (the checks of lsqr.R cost
// several iterations of a small solve; a tolerance of 1 or more is
// refused); `sound` false when one is not what lsqr.R's checks accept,
// which then words the error.
struct Control {
  bool sound = true;
  double damp = 0.0, atol = 0.0, btol = 0.0, conlim = 0.0;
  int itnlim = 0;
  bool wantse = false, scale = false, verbose = false;
  int passes = 2;  // walks of A per iteration (SolveSettings::passes)
};

// Column norms of f A into norm[0..n-1] (scratch: 2 n doubles), for a
// matrix whose rows are not all in a (see Problem::column_norms).
typedef void (*ColumnNorms)(const MatrixView& a, double f, double* norm,
                            double* scratch, void* context);

// The names of the track list (contract$lsq$track).
extern const char* const kTrackNames[3];

// What R asks to see of a solve while it runs: track = list(history =,
// every =, callback =), checked in R. history 1 keeps the estimates of every
// iteration, 2 also the iterate x every `every` iterations; callback is
// NULL or an R function(state) called every `every` iterations, which
// returns TRUE to stop the solve (istop kStopByCallback).
struct Tracking {
  int history = 0;
  int every = 1;
  SEXP callback = R_NilValue;
  bool pauses() const { return history == 2 || callback != R_NilValue; }
};

// Everything a solve needs that is the same for every column: the
// driver's problem, and where it comes from in R.
struct Problem : ColumnProblem {
  Products products;  // the matrix read in place, when there is one
  const RFunctions* functions = nullptr;  // A as R functions, or none
  // control$M: the factor list of a right preconditioner, or R_NilValue;
  // once set up, op is `preconditioned`, A M^-1.
  SEXP factor = R_NilValue;
  const RightPreconditioned* preconditioned = nullptr;
  Tracking track;
  // Where op holds some of the problem's rows only: the column norms over
  // all rows (unset: those of the rows at hand).
  ColumnNorms column_norms = nullptr;
  void* column_norms_context = nullptr;
  // Per column: a growing double vector of history rows and one of
  // iterates (lists of k, in the result), and their used lengths.
  SEXP history_list = R_NilValue, iterates = R_NilValue;
  std::ptrdiff_t *history_len = nullptr, *iterates_len = nullptr;
};

Threads read_threads(SEXP threads);
Control read_control(SEXP control);
Tracking read_tracking(SEXP track);

// Reads b (m values, or m x k) and x0 (NULL, n values, or n x k) into pr,
// whose m and n are set; returns the fault list of an unsound b or x0 (see
// fault_result), else R_NilValue.
SEXP read_rhs(SEXP b, SEXP x0, int threads, Problem* pr);
// The x0 part of read_rhs() alone (pr's n and k set): where the columns
// of A lie in several processes, n is that of the whole problem, known
// once they have agreed.
SEXP read_start(SEXP x0, int threads, Problem* pr);

// What a solve's .Call reads from its arguments: A is a matrix form
// (`form`) or R functions (`functions`, list(5L, dim, Ax, Aty, NULL)).
struct SolveCall {
  Threads t;
  Control c;
  Form form;
  bool functions = false;
  Problem pr;
};

// Reads the thread counts, the control, the matrix form `a` (checked) or
// the shape of an operator of R functions, then b and x0 (read_rhs) into
// s; returns the fault list of the first unsound one of the control (what
// = "control", for R to word), a, b and x0, else R_NilValue.
SEXP read_problem(SEXP a, SEXP b, SEXP x0, SEXP control, SEXP threads,
                  SolveCall* s);

// Sets up pr->products on the matrix `a` (largest magnitude max_abs):
// a uniform power-of-two column factor when A (with damp) is badly scaled,
// or the column scaling when asked for, and the damping rows stacked below
// A where the iteration's own damping cannot stand for them; fills
// pr->base from the control.
void scale_columns(const MatrixView& a, double max_abs, const Control& c,
                   Problem* pr);

// Sets up the solve of pr on the R functions f: the damping rows stacked
// into f where the iteration's own damping cannot stand for them (from a
// start), and pr->base from the control. No column scaling.
void use_functions(RFunctions* f, const Control& c, Problem* pr);

// The result list(x, se, istop, itn, anorm, acond, rnorm, arnorm, xnorm,
// finite, r1norm, history, iterates) for pr's shape, unprotected; pr's
// result pointers point into it. history and iterates are NULL unless
// asked for, else lists of k, filled by run_solves().
SEXP allocate_results(Problem* pr, bool wantse);

// Solves every column of b into the results, `name` heading the progress
// lines of a verbose solve. Columns run side by side on one thread each
// when there are enough of them, else one after the other with threaded
// products. Interrupts are honoured between runs of iterations.
void run_solves(Problem* pr, const Threads& t, const Control& c,
                const char* name);

// The body of a .Call entry behind lsqr() and lsmr() (see nuro_lsqr in
// lsqr_r.cpp for the arguments), solving by the method that control$method
// names in the method table (contract$lsq$methods), else by `method`; its
// name heads the progress lines.
SEXP solve_call(SEXP a, SEXP b, SEXP x0, SEXP control, SEXP threads,
                SEXP track, Method method);

}  // namespace nuro

#endif  // NURO_SOLVE_R_H
