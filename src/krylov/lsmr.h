// The LSMR iteration of
//
//   D. C.-L. Fong and M. A. Saunders (2011), LSMR: An iterative algorithm
//   for sparse least-squares problems, SIAM Journal on Scientific
//   Computing 33(5), 2950-2971,
//
// over the same operators (linear_operator.h), state (state.h) and
// bidiagonalization (bidiag.h) as LSQR: a row of the method table
// (methods.h), with the subproblem min ||B_k' (beta_1 e_1 - B_k y)|| solved by
// two QR factorisations, so that ||A' r_k|| decreases monotonically. Each
// iteration costs one product with A, one with A', and passes over three
// vectors of n. Every routine works on plain pointers and sizes.
#ifndef NURO_KRYLOV_LSMR_H
#define NURO_KRYLOV_LSMR_H

#include "krylov/state.h"
#include "sparse/linear_operator.h"

namespace nuro {

// Starts an LSMR solve: beta u = b, alpha v = A' u, h = v, hbar = 0, x = 0.
// Returns true when the solve is over already (alpha beta = 0: istop 0).
bool lsmr_start(const LinearOperator& op, const SolveSettings& s,
                SolveState* st, const SolveVectors& vec);
// One LSMR iteration; returns true when a stopping test holds.
bool lsmr_step(const LinearOperator& op, const SolveSettings& s,
               SolveState* st, const SolveVectors& vec);
// One LSMR iteration (two passes) of each of `count` solves that are
// neither finished nor held, at most LinearOperator::kMostTasks, their
// products sharing each walk of A; each solve gets the bits of
// lsmr_step().
void lsmr_lockstep(const LinearOperator& op, int count,
                   const SolveSettings* const* s, SolveState* const* st,
                   const SolveVectors* const* vec);

}  // namespace nuro

#endif  // NURO_KRYLOV_LSMR_H
