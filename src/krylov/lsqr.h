// The LSQR iteration of
//
//   C. C. Paige and M. A. Saunders (1982), LSQR: An algorithm for sparse
//   linear equations and sparse least squares, ACM Transactions on
//   Mathematical Software 8(1), 43-71,
//
// written once over an abstract operator (linear_operator.h): a row of the
// method table (methods.h) for lsqr() in R, and the loop of the exported
// by-reference entry lsqr_ (on a row-packed matrix, one thread). Every
// routine works on plain pointers and sizes.
#ifndef NURO_KRYLOV_LSQR_H
#define NURO_KRYLOV_LSQR_H

#include "base/poll.h"
#include "krylov/state.h"
#include "sparse/linear_operator.h"

namespace nuro {

// LSQR on the row-packed matrix (iw, rw); `check` is called between
// iterations to let the caller stop a long run (nullptr: never).
void lsqr(int m, int n, double damp, bool wantse, const int* iw,
          const double* rw, double* u, double* v, double* w, double* x,
          double* se, const double* atol, const double* btol, double conlim,
          const int* itnlim, int* nout, int* istop, int* itn, double* anorm,
          double* acond, double* rnorm, double* arnorm, double* xnorm,
          InterruptCheck check);

// Starts an LSQR solve (the bidiagonalization's start); returns true when
// the solve is over already (istop 0).
bool lsqr_start(const LinearOperator& op, const SolveSettings& s,
                SolveState* st, const SolveVectors& vec);
// One LSQR iteration; returns true when a stopping test holds.
bool lsqr_step(const LinearOperator& op, const SolveSettings& s,
               SolveState* st, const SolveVectors& vec);

// One LSQR iteration (passes = 2) of each of `count` solves that are
// neither finished nor held, at most LinearOperator::kMostTasks, their
// products sharing each walk of A; each solve gets the bits of
// lsqr_step().
void lsqr_lockstep(const LinearOperator& op, int count,
                   const SolveSettings* const* s, SolveState* const* st,
                   const SolveVectors* const* vec);

// Turns the accumulated squared directions into standard errors: se_i :=
// sqrt(se_i) * rnorm / sqrt(d), with d = m for a damped problem, m - n for
// an over-determined undamped one, and 1 otherwise.
void scale_standard_errors(int m, int n, bool damped, double rnorm,
                           double* se);

}  // namespace nuro

#endif  // NURO_KRYLOV_LSQR_H
