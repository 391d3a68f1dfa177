// The LSQR iteration of
//
//   C. C. Paige and M. A. Saunders (1982), LSQR: An algorithm for sparse
//   linear equations and sparse least squares, ACM Transactions on
//   Mathematical Software 8(1), 43-71,
//
// written once over an abstract operator (linear_operator.h), for the
// exported by-reference entry lsqr_ (on a row-packed matrix, one thread)
// and for lsqr() in R (on the products of products.h, or any other
// operator), in lsqr.cpp. Every routine works on plain pointers and sizes.
#ifndef NURO_LSQR_H
#define NURO_LSQR_H

#include <cstddef>

#include "sparse/linear_operator.h"
#include "krylov/lsmr.h"
#include "base/poll.h"

namespace nuro {

// LSQR on the row-packed matrix (iw, rw); `check` is called between
// iterations to let the caller stop a long run (nullptr: never).
void lsqr(int m, int n, double damp, bool wantse, const int* iw,
          const double* rw, double* u, double* v, double* w, double* x,
          double* se, const double* atol, const double* btol, double conlim,
          const int* itnlim, int* nout, int* istop, int* itn, double* anorm,
          double* acond, double* rnorm, double* arnorm, double* xnorm,
          InterruptCheck check);

// ---------------------------------------------------------------------------
// The solver behind lsqr(): one right-hand side, resumable between
// iterations so that R's thread can check for interrupts and print
// progress while workers run the products.

// The iteration of a solve: LSQR, or LSMR (lsmr.h) over the same operator.
enum class Method { kLsqr, kLsmr };

struct SolveSettings {
  Method method = Method::kLsqr;
  double damp = 0.0;     // damping applied by the iteration (not stacked)
  bool wantse = false;
  double atol = 0.0, btol = 0.0, conlim = 0.0;
  int itnlim = 0;
  // Start from y0 (n values; nullptr: from 0). The iteration then solves
  // for the correction from the residual of y0, and its tests measure the
  // residual against `bnorm0` (the norm of the right-hand side of the
  // problem without a start) and ||y0 + correction||.
  const double* y0 = nullptr;
  double bnorm0 = 0.0;
  // 2: each iteration walks A twice, one product after the other, with
  // the rounding of lsqr_. 1: once, where the operator offers a walk for
  // both products (LinearOperator::one_pass); its rounding differs.
  int passes = 2;
};

// All scalars of one solve (see lsqr_ for their meaning).
struct SolveState {
  int istop = 0, itn = 0;
  bool started = false, finished = false, damped = false, scale_v = false;
  double ctol = 0.0;
  double alfa = 0.0, beta = 0.0, bnorm = 0.0, rhobar = 0.0, phibar = 0.0;
  double psi = 0.0, res2 = 0.0, dnorm = 0.0, cs2 = -1.0, sn2 = 0.0;
  double zeta = 0.0, xnorm1 = 0.0;
  double anorm = 0.0, acond = 0.0, rnorm = 0.0, arnorm = 0.0, xnorm = 0.0;
  double y0norm = 0.0, y0dot = 0.0;  // with a start y0
  // One pass: the factor still to be applied to u (u holds beta u), and
  // along columns the beta of the next iteration, formed with this one.
  double du = 1.0, beta_next = 0.0;
  double xnorm_tested = 0.0;  // ||x|| in the stopping tests (y0 + x)
  double work = 0.0;  // elementary steps of one iteration, for polling
  // advance_solves() holds a solve once itn reaches pause_at (> 0), or
  // once its history rows fill the buffer, so that R's thread can look at
  // it between iterations.
  int pause_at = 0, history_len = 0;
  LsmrScalars lsmr;  // the scalars of an LSMR solve
};

struct SolveVectors {
  double* u = nullptr;   // rows(): the right-hand side on entry
  double* v = nullptr;   // n
  double* w = nullptr;   // n
  double* x = nullptr;   // n: the correction, the solution at the end
  double* se = nullptr;  // n, when wantse
  double* neg = nullptr;  // n scratch, when starting from y0
  ProductScratch scratch;
  double* hbar = nullptr;  // n: LSMR's second direction
  // kHistoryColumns doubles per iteration for history_cap iterations
  // (nullptr: no history kept).
  double* history = nullptr;
  int history_cap = 0;
};

// A history row: rnorm, arnorm, anorm, acond and xnorm_tested after an
// iteration, in the units of the solve.
constexpr int kHistoryColumns = 5;

// Starts a solve: the first bidiagonalization step. Returns true when the
// solve is over already (istop 0).
bool solve_start(const LinearOperator& op, const SolveSettings& s, SolveState* st,
                 const SolveVectors& vec);
// One iteration; returns true when a stopping test holds.
bool solve_step(const LinearOperator& op, const SolveSettings& s, SolveState* st,
                const SolveVectors& vec);
// Scales the standard errors (divisor from m_data, n and damping) and
// adds y0 to x.
void solve_finish(const LinearOperator& op, const SolveSettings& s,
                  SolveState* st, const SolveVectors& vec, int m_data,
                  bool damped_problem);

// Runs `count` solves side by side (a solve not started yet first forms
// the residual of its start y0, when it has one, and starts), each on one
// thread of `threads`, for at most `work` elementary steps each (at least
// one iteration), so that the caller can check for interrupts between
// calls. With count 1 the solve runs on the calling thread and its
// products on the products' own team. A solve is held at its pause and
// when its history buffer is full (see SolveState), and its iterations
// are run by LSQR or LSMR as its settings say. Returns the number of
// solves still running.
int advance_solves(const LinearOperator& op, const SolveSettings* s,
                   SolveState* st, const SolveVectors* vec, int count,
                   double work, int threads);

// Stop code of one iteration, shared by LSQR and LSMR: 5 at the iteration
// limit, else 0, then each test in turn (condition, ||A'r|| relative to
// ||A|| ||r||, ||r|| relative to ||b|| and ||A|| ||x||), a later one
// overriding an earlier one; test3 = 1 / acond, r the residual test
// relative to 1 + ||A|| ||x|| / ||b||.
int stop_code(int itn, int itnlim, double test1, double test2, double test3,
              double r, double rtol, double atol, double ctol);

// u := (b - A x) on the operator's rows, with x and b given: the residual
// of a start, formed as forward(1, -x) on u = b (the negation exact).
// neg is n scratch doubles.
void start_residual(const LinearOperator& op, const double* x, double* neg,
                    double* u, const ProductScratch& s);

}  // namespace nuro

#endif  // NURO_LSQR_H
